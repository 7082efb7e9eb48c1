// CQV_CodeChange and CLdapCodeChange: see QV_CodeChange.h. The UTF-8 conversions go through
// iconv over the whole text, so every UTF-8 form (two-byte Latin letters, four-byte characters
// beyond the basic plane) is read and written as the standard says, and a text that ends in the
// middle of a character fails instead of being read past its end.
#include "QV_CodeChange.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "CryptoCtrlErrors.h"

using cryptoctl::kDataInvalid;
using cryptoctl::kMemory;
using cryptoctl::kParam;

namespace {

// Sentinel code that makes SetSystemError ask GetLastError for the real one; the converters pass
// it straight after a Windows conversion call has failed.
constexpr DWORD kLastErrorCode = 88888888;
constexpr char kGbk[] = "CP936";
constexpr char kUtf16[] = "UTF-16LE";

constexpr char kTxtEmpty[] = "输入参数为空!";
constexpr char kTxtNoMemory[] = "分配内存失败!";
constexpr char kTxtNoBegin[] = "证书头格式错误!";
constexpr char kTxtNoEnd[] = "证书尾格式错误!";
constexpr char kTxtEmptyBody[] = "返回值为空!";

// The line breaks belong to the markers: the begin marker matches only with "\r\n" after it and
// the searched end marker only with "\r\n" before it. The lengths are taken with sizeof less the
// terminator, so they follow the text when it is edited.
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----\r\n";
constexpr std::size_t kBeginLength = sizeof kBegin - 1;  // 29
constexpr char kEndSearched[] = "\r\n-----END CERTIFICATE-----";
constexpr std::size_t kEndSearchedLength = sizeof kEndSearched - 1;  // 27
constexpr char kEndWritten[] = "\r\n-----END CERTIFICATE-----\r\n";
constexpr std::size_t kEndWrittenLength = sizeof kEndWritten - 1;  // 29
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Out length that marks a failure of the PEM and certificate methods; a caller reading it as a
// signed 32-bit number sees -1.
constexpr std::uint32_t kAllBits = 0xFFFFFFFFu;

// Converts the whole input; with replace, a character the target lacks becomes "?" (the input
// being UTF-16LE: one unit, or a surrogate pair, is skipped). Invalid or truncated input: false.
bool Convert(const char* to, const char* from, const char* text, std::size_t length, bool replace, std::string& out) {
    out.clear();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* in = const_cast<char*>(text);
    std::size_t inLeft = length;
    // Only a working size, not a limit on the result: a longer result comes out in several rounds
    // through the same buffer.
    std::vector<char> buf(length * 2 + 16);
    bool ok = true;
    while (inLeft > 0) {
        char* outp = buf.data();
        std::size_t outLeft = buf.size();
        // iconv moves in and inLeft past what it converted, and outLeft tells how much of buf is
        // unused. The bytes produced are appended before the result is looked at, because a call
        // that stops with an error may still have converted the characters before it.
        const std::size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
        out.append(buf.data(), buf.size() - outLeft);
        // Any result but -1 means the whole input has been consumed. E2BIG means only that buf is
        // full, so the next round goes on from the moved input pointer.
        if (r != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // The input pointer stands on the character that could not be converted. In UTF-16LE the
        // second byte is the high half of the unit, so 0xD8 to 0xDB there marks the first unit of
        // a surrogate pair: U+1F600 is stored as 3D D8 00 DE, and all four bytes give way to a
        // single "?".
        if (errno == EILSEQ && replace && inLeft >= 2) {
            std::size_t skip = 2;
            const unsigned char hi = static_cast<unsigned char>(in[1]);
            if (hi >= 0xD8 && hi <= 0xDB && inLeft >= 4) skip = 4;
            out.push_back('?');
            in += skip;
            inLeft -= skip;
            // Puts the descriptor back into its initial state, so that the conversion resumes
            // cleanly after the skipped character.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        ok = false;  // EILSEQ: not a character; EINVAL: the input ends inside one
        break;
    }
    iconv_close(cd);
    return ok;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// Needs a character that IsHex accepts. The low four bits of a letter count from 1 in both cases:
// "A" is 0x41, giving 1 + 9 = 10, and "f" is 0x66, giving 6 + 9 = 15.
int HexValue(char c) { return c <= '9' ? c - '0' : (c & 0x0F) + 9; }

int Base64Value(char c) {
    // strchr also finds the terminator of the alphabet, so a zero character would get the value 64
    // without this test. The padding "=" is not in the alphabet and gets 0, which adds no bits to
    // the group being decoded.
    const char* p = c != 0 ? std::strchr(kAlphabet, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - kAlphabet) : 0;  // outside the alphabet: 0
}

// The first occurrence of needle in the text's first length bytes, or npos.
std::size_t Find(const char* text, std::size_t length, const char* needle, std::size_t needleLength) {
    if (needleLength > length) return std::string::npos;
    // The bound is written as a sum and the longer needle is refused above, so no unsigned
    // subtraction can wrap and memcmp stays inside the given length. The text needs no terminator.
    for (std::size_t i = 0; i + needleLength <= length; ++i)
        if (std::memcmp(text + i, needle, needleLength) == 0) return i;
    return std::string::npos;
}

// UTF-16 units of a zero-terminated text.
std::size_t UnitCount(const WCHAR* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// Wide text through the C runtime (the process's locale): characters to UTF-16 units and back.
bool MbsToUnits(const char* text, std::size_t length, std::u16string& out) {
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < length) {
        wchar_t wc = 0;
        const std::size_t r = std::mbrtowc(&wc, text + i, length - i, &state);
        // -1 is an invalid sequence, -2 a character cut off by the end of the text; either one
        // fails the whole conversion.
        if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) return false;
        // mbrtowc returns 0 for a zero character, although that takes one byte of input. Counting
        // it as 1 carries an embedded zero over into the output and keeps the loop moving.
        const std::size_t used = r == 0 ? 1 : r;
        const std::uint32_t cp = static_cast<std::uint32_t>(wc);
        // Characters beyond the basic plane need two units. U+1F600 less 0x10000 is 0xF600: its
        // upper bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += used;
    }
    return true;
}

bool UnitsToMbs(const WCHAR* text, std::size_t units, std::string& out) {
    std::mbstate_t state{};
    char buf[MB_LEN_MAX];
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t cp = text[i];
        // Joins a surrogate pair back into one character before the C runtime sees it: 0xD83D
        // 0xDE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its partner goes
        // to wcrtomb as it stands, and a refusal there fails the conversion.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        const std::size_t r = std::wcrtomb(buf, static_cast<wchar_t>(cp), &state);
        if (r == static_cast<std::size_t>(-1)) return false;
        out.append(buf, r);
    }
    return true;
}

}  // namespace

namespace cryptoctl::codepage {

bool GbkToUtf8(const char* text, std::size_t length, std::string& out) { return Convert("UTF-8", kGbk, text, length, false, out); }

// Goes through UTF-16LE so that the replacement in the second step can skip by units of known
// size. The first step is strict: bytes that are not UTF-8 fail, and only a character missing from
// GBK turns into "?".
bool Utf8ToGbk(const char* text, std::size_t length, std::string& out) {
    std::string units;
    if (!Convert(kUtf16, "UTF-8", text, length, false, units)) return false;
    return Convert(kGbk, kUtf16, units.data(), units.size(), true, out);
}

}  // namespace cryptoctl::codepage

using namespace cryptoctl::codepage;

// ---- CQV_CodeChange -----------------------------------------------------------------------------------

CQV_CodeChange::CQV_CodeChange() = default;

CQV_CodeChange::~CQV_CodeChange() {
    FreeError();
    FreeBuffer();
}

// Ends the life of the pointer the last conversion returned. The members are reset, so calling it
// again does nothing.
void CQV_CodeChange::FreeBuffer() {
    std::free(m_pOutput);
    m_pOutput = nullptr;
    m_dwOutputLength = 0;
}

// Also invalidates a pointer obtained earlier from GetErrorMsg, which returns null until the next
// error text is stored.
void CQV_CodeChange::FreeError() {
    std::free(m_pErrorText);
    m_pErrorText = nullptr;
    m_nErrorCode = 0;
}

// The old text is released before the new one is copied, so the argument has to be other memory
// than the text GetErrorMsg returns. With a null or empty text the given code is ignored and
// kParam stored instead.
std::int32_t CQV_CodeChange::SetError(const char* text, std::int32_t code) {
    FreeError();
    if (text == nullptr || text[0] == 0) {
        m_nErrorCode = kParam;
        return m_nErrorCode;
    }
    m_pErrorText = strdup(text);
    m_nErrorCode = code;
    return code;
}

const char* CQV_CodeChange::SetSystemError(DWORD code) {
    FreeBuffer();
    FreeError();
    if (code == kLastErrorCode) code = GetLastError();
    char text[512] = {};
    // The system's messages may hold placeholders such as %1; since no arguments are supplied, the
    // flag leaves them in the text unexpanded.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    // A code the system has no message for gets an empty text, while the code itself is stored all
    // the same.
    m_pErrorText = strdup(n > 0 ? text : "");
    m_nErrorCode = static_cast<std::int32_t>(code);
    return m_pErrorText;
}

// Every successful conversion of this class ends here. The previous output is released first, so
// data must not point into it; callers pass a local string or vector, or the caller's own text.
// The out length is written only on success.
void* CQV_CodeChange::TakeOutput(const void* data, std::size_t length, std::uint32_t* outLength) {
    FreeBuffer();
    // Keeps the length within 32 bits, with room for the two terminating bytes added below.
    if (length > 0xFFFFFFF0u) {
        SetError(kTxtNoMemory, kMemory);
        return nullptr;
    }
    // Two zero bytes follow the data: a terminator for byte texts and for UTF-16 texts alike.
    m_pOutput = static_cast<unsigned char*>(std::calloc(length + 2, 1));
    if (m_pOutput == nullptr) {
        SetError(kTxtNoMemory, kMemory);
        return nullptr;
    }
    // A length of zero is valid and gives a non-null pointer to an empty text, so null from here
    // means only a failed allocation or an excessive length.
    if (length > 0) std::memcpy(m_pOutput, data, length);
    m_dwOutputLength = static_cast<std::uint32_t>(length);
    if (outLength != nullptr) *outLength = m_dwOutputLength;
    return m_pOutput;
}

// An empty input to a conversion sets only the code: the error text stays as it was.
bool CQV_CodeChange::EmptyInput(std::uint32_t* outLength) {
    FreeBuffer();
    m_nErrorCode = kParam;
    if (outLength != nullptr) *outLength = 0;
    return true;
}

// The conversion is complete in a local string before TakeOutput releases the old output, so the
// input may be the previous result of this same object. The comma expressions record the failure
// and then return null; after a failed conversion the out length is not written, so the pointer is
// what tells success.
char* CQV_CodeChange::AnsiToUtf8(const char* text, std::uint32_t length, std::uint32_t* outLength) {
    if (text == nullptr || length == 0) return EmptyInput(outLength), nullptr;
    FreeError();
    std::string out;
    if (!GbkToUtf8(text, length, out)) return SetSystemError(ERROR_NO_UNICODE_TRANSLATION), nullptr;
    return static_cast<char*>(TakeOutput(out.data(), out.size(), outLength));
}

char* CQV_CodeChange::Utf8ToAnsi(const char* text, std::uint32_t length, std::uint32_t* outLength) {
    if (text == nullptr || length == 0) return EmptyInput(outLength), nullptr;
    FreeError();
    std::string out;
    if (!Utf8ToGbk(text, length, out)) return SetSystemError(ERROR_NO_UNICODE_TRANSLATION), nullptr;
    return static_cast<char*>(TakeOutput(out.data(), out.size(), outLength));
}

WCHAR* CQV_CodeChange::AnsiToUnicode(const char* text, std::uint32_t length, std::uint32_t* outLength) {
    // Cleared before the input is checked, unlike in AnsiToUtf8: an empty input here leaves its
    // code with no text at all.
    FreeError();
    // The Windows call takes a signed int, hence the upper limit; a longer input is answered like
    // an empty one.
    if (text == nullptr || length == 0 || length > INT_MAX) return EmptyInput(outLength), nullptr;
    // The first call only measures and the second one fills. Because an explicit length is passed,
    // the count covers no terminator and zeros inside the text are converted as well; TakeOutput
    // adds the closing zero unit.
    const int units = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    if (units <= 0) return SetSystemError(kLastErrorCode), nullptr;
    std::vector<WCHAR> wide(static_cast<std::size_t>(units));
    if (MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide.data(), units) != units)
        return SetSystemError(kLastErrorCode), nullptr;
    return static_cast<WCHAR*>(TakeOutput(wide.data(), wide.size() * sizeof(WCHAR), outLength));
}

char* CQV_CodeChange::UnicodeToAnsiLen(const WCHAR* text, std::uint32_t lengthBytes, std::uint32_t* outLength) {
    FreeError();
    // An odd last byte is dropped: 7 bytes are read as 3 units. A zero first unit counts as empty
    // input, while zeros further on are converted with the rest.
    const std::uint32_t units = lengthBytes / 2;
    if (text == nullptr || units == 0 || text[0] == 0 || units > INT_MAX) return EmptyInput(outLength), nullptr;
    const int n = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return SetSystemError(kLastErrorCode), nullptr;
    std::string out(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(units), out.data(), n, nullptr, nullptr) != n)
        return SetSystemError(kLastErrorCode), nullptr;
    return static_cast<char*>(TakeOutput(out.data(), out.size(), outLength));
}

char* CQV_CodeChange::UnicodeToAnsi(const WCHAR* text, std::uint32_t* outLength) {
    if (text == nullptr || text[0] == 0) {
        FreeError();
        return EmptyInput(outLength), nullptr;
    }
    const std::size_t units = UnitCount(text);
    // Keeps the doubled byte count passed on below within 32 bits.
    if (units > INT_MAX / 2) return EmptyInput(outLength), nullptr;
    return UnicodeToAnsiLen(text, static_cast<std::uint32_t>(units * 2), outLength);
}

WCHAR* CQV_CodeChange::MbsToWcs(const char* text, std::uint32_t length, std::uint32_t* outLength) {
    FreeError();
    if (text == nullptr || length == 0) return EmptyInput(outLength), nullptr;
    std::u16string units;
    if (!MbsToUnits(text, length, units)) return SetSystemError(ERROR_NO_UNICODE_TRANSLATION), nullptr;
    return static_cast<WCHAR*>(TakeOutput(units.data(), units.size() * sizeof(WCHAR), outLength));
}

char* CQV_CodeChange::WcsToMbs(const WCHAR* text, std::uint32_t* outLength) {
    FreeError();
    if (text == nullptr || text[0] == 0) return EmptyInput(outLength), nullptr;
    std::string out;
    if (!UnitsToMbs(text, UnitCount(text), out)) return SetSystemError(ERROR_NO_UNICODE_TRANSLATION), nullptr;
    return static_cast<char*>(TakeOutput(out.data(), out.size(), outLength));
}

std::int32_t CQV_CodeChange::GetStrLength(const char* text, int mode) {
    FreeError();
    // The negative code serves as the return value too, so a caller has to test for it before
    // using the result as a length.
    if (text == nullptr || text[0] == 0) return m_nErrorCode = kParam;
    const std::size_t bytes = std::strlen(text);
    if ((mode & 0xFF) == 0) return static_cast<std::int32_t>(bytes);
    // A lead byte of the system code page and the byte after it are one character.
    std::int32_t count = 0;
    // The loop header counts characters while the body moves by bytes. The bytes D6 D0 41 give 2
    // characters here and 3 in byte mode; a lead byte that ends the text counts as one character.
    for (std::size_t i = 0; i < bytes; ++count) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        i += (c >= 0x81 && c <= 0xFE && i + 1 < bytes) ? 2 : 1;
    }
    return count;
}

std::int32_t CQV_CodeChange::GetWStrLength(const WCHAR* text) {
    FreeError();
    if (text == nullptr || text[0] == 0) return m_nErrorCode = kParam;
    // Counts units, so a character stored as a surrogate pair counts as two.
    return static_cast<std::int32_t>(UnitCount(text));
}

std::string CQV_CodeChange::UrlDecode(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
            // "%2B" gives 2 << 4 | 11 = 0x2B, a literal "+" that is not turned into a space. The
            // condition above tests the first digit before the second, so a "%" at the end of the
            // text stops at the terminator and nothing after it is read.
            out.push_back(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);  // also a "%" without two hexadecimal digits after it
        }
    }
    return out;
}

// ---- Base64 and PEM -----------------------------------------------------------------------------------

std::uint32_t CQV_CodeChange::Base64Size(std::uint32_t n) const {
    // For 100 bytes and lines of 64: q is 4 x 34 = 136, with 2 breaks of two bytes, so 140. The
    // terminator is not counted. For 48 bytes it gives 66 although EncodeBase64 writes 64, since
    // no break follows the last line. The 64-bit arithmetic keeps n + 2 from wrapping.
    const std::uint64_t q = 4 * ((static_cast<std::uint64_t>(n) + 2) / 3);
    const std::uint64_t breaks = m_dwLineLength != 0 ? q / m_dwLineLength : 0;
    return static_cast<std::uint32_t>(q + 2 * breaks);
}

// An upper bound that rounds up to whole groups and does not deduct padding: 5 to 8 characters all
// give 6.
std::uint32_t CQV_CodeChange::ByteSize(std::uint32_t n) { return static_cast<std::uint32_t>(3 * ((static_cast<std::uint64_t>(n) + 3) / 4)); }

std::uint32_t CQV_CodeChange::ByteSize2(std::uint32_t n) { return ByteSize(n); }

std::uint32_t CQV_CodeChange::Base64SizeEx(std::uint32_t n) const {
    const std::uint64_t q = 4 * ((static_cast<std::uint64_t>(n) + 2) / 3);
    const std::uint64_t breaks = m_dwLineLength != 0 ? q / m_dwLineLength : 0;
    // Roomier than Base64Size: three bytes a break, two breaks more, and two extra bytes. 100
    // bytes with lines of 64 give 136 + 3 x 4 + 2 = 150.
    return static_cast<std::uint32_t>(q + 3 * (breaks + 2) + 2);
}

std::uint32_t CQV_CodeChange::TripleSize(std::uint32_t n) const {
    // Three bytes for each input byte and one more, then three for each full line of that: 100
    // bytes with lines of 64 give 301 + 3 x 4 = 313.
    const std::uint64_t t = 3 * static_cast<std::uint64_t>(n) + 1;
    return static_cast<std::uint32_t>(t + 3 * (m_dwLineLength != 0 ? t / m_dwLineLength : 0));
}

char* CQV_CodeChange::EncodeBase64(const unsigned char* data, std::uint32_t length, std::uint32_t* outLength,
                                   int lineBreak) {
    // The old output goes before the input is read, so data must not be an earlier result of this
    // object. The same holds for the other Base64 and PEM converters.
    FreeBuffer();
    if (data == nullptr || length == 0) {
        if (outLength != nullptr) *outLength = 0;
        return SetError(kTxtEmpty, kParam), nullptr;
    }
    FreeError();
    std::string out;
    out.reserve(Base64Size(length));
    std::size_t written = 0;
    for (std::uint32_t i = 0; i < length; i += 3) {
        // written counts Base64 characters without the breaks. The break is put before a group
        // rather than after one, so the text never ends with one: with lines of 64, 48 bytes give
        // a single line and 49 give 64 characters, "\r\n" and 4 more.
        if (lineBreak != 0 && m_dwLineLength != 0 && written != 0 && written % m_dwLineLength == 0) out += "\r\n";
        const std::uint32_t rest = length - i;
        // Missing bytes of the last group are read as zero and never fetched from the input; "="
        // then stands for the characters they would have filled. The bytes 4D 61 give "TWE=".
        const unsigned b0 = data[i], b1 = rest > 1 ? data[i + 1] : 0, b2 = rest > 2 ? data[i + 2] : 0;
        out.push_back(kAlphabet[b0 >> 2]);
        out.push_back(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(rest > 1 ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=');
        out.push_back(rest > 2 ? kAlphabet[b2 & 63] : '=');
        written += 4;
    }
    return static_cast<char*>(TakeOutput(out.data(), out.size(), outLength));
}

unsigned char* CQV_CodeChange::DecodeBase64(const char* text, std::uint32_t length, std::uint32_t* outLength) {
    FreeBuffer();
    if (text == nullptr || length == 0 || text[0] == 0) {
        if (outLength != nullptr) *outLength = 0;
        return SetError(kTxtEmpty, kParam), nullptr;
    }
    FreeError();
    // The characters without line breaks; a last group of two or three is read as if padded.
    std::string chars;
    chars.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r' && text[i] != '\n') chars.push_back(text[i]);
    // A lone character left over carries six bits, too few for a byte, and is dropped. Two or
    // three left over are padded instead: "TWE" becomes "TWE=".
    if (chars.size() % 4 == 1) chars.pop_back();
    while (chars.size() % 4 != 0) chars.push_back('=');
    std::string out;
    out.reserve(ByteSize(static_cast<std::uint32_t>(chars.size())));
    for (std::size_t i = 0; i + 4 <= chars.size(); i += 4) {
        const int v0 = Base64Value(chars[i]), v1 = Base64Value(chars[i + 1]);
        const int v2 = Base64Value(chars[i + 2]), v3 = Base64Value(chars[i + 3]);
        // "TWE=" has the values 19, 22, 4 and 0: the first byte is 76 | 1 = 0x4D and the second 96
        // | 1 = 0x61. The third is left out, because a "=" in either of the last two places
        // suppresses it.
        out.push_back(static_cast<char>((v0 << 2) | (v1 >> 4)));
        if (chars[i + 2] != '=') out.push_back(static_cast<char>(((v1 & 15) << 4) | (v2 >> 2)));
        if (chars[i + 3] != '=' && chars[i + 2] != '=') out.push_back(static_cast<char>(((v2 & 3) << 6) | v3));
    }
    return static_cast<unsigned char*>(TakeOutput(out.data(), out.size(), outLength));
}

int CQV_CodeChange::CheckPemMarkers(const char* text, std::uint32_t length, int* kind) {
    int k = 0;
    if (text != nullptr) {
        // Tests presence alone; the order of the markers matters only in PemToBase64.
        if (Find(text, length, kBegin, kBeginLength) != std::string::npos) k |= 1;
        if (Find(text, length, kEndSearched, kEndSearchedLength) != std::string::npos) k |= 2;
    }
    if (kind != nullptr) *kind = k;
    return k == 3 ? 1 : 0;
}

char* CQV_CodeChange::Base64ToPem(const char* text, std::uint32_t length, std::uint32_t* outLength) {
    FreeBuffer();
    if (text == nullptr || length == 0) {
        if (outLength != nullptr) *outLength = 0;
        return SetError(kTxtEmpty, kParam), nullptr;
    }
    FreeError();
    std::string out;
    out.reserve(length + kBeginLength + kEndWrittenLength);
    // The text goes between the markers unchanged; its line breaks are whatever EncodeBase64 or
    // the caller put there.
    out.append(kBegin, kBeginLength).append(text, length).append(kEndWritten, kEndWrittenLength);
    char* p = static_cast<char*>(TakeOutput(out.data(), out.size(), outLength));
    if (p == nullptr && outLength != nullptr) *outLength = kAllBits;
    return p;
}

char* CQV_CodeChange::PemToBase64(const char* text, std::uint32_t length, std::uint32_t* outLength) {
    FreeBuffer();
    if (text == nullptr || length == 0) {
        if (outLength != nullptr) *outLength = 0;
        return SetError(kTxtEmpty, kParam), nullptr;
    }
    FreeError();
    const std::size_t begin = Find(text, length, kBegin, kBeginLength);
    if (begin == std::string::npos) {
        if (outLength != nullptr) *outLength = kAllBits;
        return SetError(kTxtNoBegin, kDataInvalid), nullptr;
    }
    const std::size_t end = Find(text, length, kEndSearched, kEndSearchedLength);
    if (end == std::string::npos) {
        if (outLength != nullptr) *outLength = kAllBits;
        return SetError(kTxtNoEnd, kDataInvalid), nullptr;
    }
    const std::size_t start = begin + kBeginLength;
    // Without a body, the "\r\n" after the begin marker is also the one before the end marker, so
    // end lies two bytes before start. An end marker standing ahead of the begin marker lands here
    // too. Without this test the unsigned length below would wrap.
    if (end <= start) {
        if (outLength != nullptr) *outLength = 0;
        return SetError(kTxtEmptyBody, kDataInvalid), nullptr;
    }
    // Line breaks inside the body are kept; DecodeBase64 drops them later.
    return static_cast<char*>(TakeOutput(text + start, end - start, outLength));
}

char* CQV_CodeChange::EncodeBase64Cert(const unsigned char* data, std::uint32_t length, std::uint32_t* outLength,
                                       int pem, int lineBreak) {
    std::uint32_t n = 0;
    char* text = EncodeBase64(data, length, &n, lineBreak);
    if (text == nullptr || n == 0) {
        if (outLength != nullptr) *outLength = kAllBits;
        return nullptr;
    }
    if (pem == 0) {
        if (outLength != nullptr) *outLength = n;
        return text;
    }
    std::string body;
    try {
        // The copy is needed because text points into this object's output, which Base64ToPem
        // releases before it reads its input.
        body.assign(text, n);
    } catch (const std::bad_alloc&) {
        SetError(kTxtNoMemory, kMemory);
        return nullptr;
    }
    char* wrapped = Base64ToPem(body.data(), n, outLength);
    // Replaces the -1 that Base64ToPem sets, so a caller can tell a failed wrapping (-2) from a
    // failed encoding (-1).
    if (wrapped == nullptr && outLength != nullptr) *outLength = kAllBits - 1;  // -2
    return wrapped;
}

// The body is decoded from a copy: the caller's text is left as it was given.
unsigned char* CQV_CodeChange::DecodeBase64Cert(const char* text, std::uint32_t length, std::uint32_t* outLength,
                                                int pem) {
    // Declared outside the branch because text points into it until DecodeBase64 has finished;
    // that call releases the output PemToBase64 left behind.
    std::string body;
    if (pem != 0) {
        const char* b = PemToBase64(text, length, outLength);
        if (b == nullptr) return nullptr;
        // Takes the length from the member, since the caller may have passed no out length.
        body.assign(b, m_dwOutputLength);
        text = body.data();
        length = static_cast<std::uint32_t>(body.size());
    }
    unsigned char* bytes = DecodeBase64(text, length, outLength);
    // A body that decodes to nothing is reported as a failure through the out length alone: the
    // pointer returned is then still non-null.
    if ((bytes == nullptr || m_dwOutputLength == 0) && outLength != nullptr) *outLength = kAllBits;
    return bytes;
}

// ---- CLdapCodeChange ----------------------------------------------------------------------------------

CLdapCodeChange::~CLdapCodeChange() { std::free(m_pOutput); }

// Counterpart of the other class's TakeOutput without an error record. Called with null and 0 it
// serves as a reset, leaving an empty output and a GetLength of 0.
void* CLdapCodeChange::TakeOutput(const void* data, std::size_t length) {
    std::free(m_pOutput);
    m_pOutput = nullptr;
    m_dwOutputLength = 0;
    if (length > 0xFFFFFFF0u) return nullptr;
    m_pOutput = static_cast<unsigned char*>(std::calloc(length + 2, 1));
    if (m_pOutput == nullptr) return nullptr;
    if (length > 0) std::memcpy(m_pOutput, data, length);
    m_dwOutputLength = static_cast<std::uint32_t>(length);
    return m_pOutput;
}

char* CLdapCodeChange::AnsiToUtf8(const char* text, std::uint32_t length) {
    std::string out;
    // The reset keeps GetLength from reporting the previous result after a failure, and the comma
    // expression still returns null to the caller.
    if (text == nullptr || length == 0 || !GbkToUtf8(text, length, out)) return static_cast<char*>(TakeOutput(nullptr, 0)), nullptr;
    return static_cast<char*>(TakeOutput(out.data(), out.size()));
}

char* CLdapCodeChange::Utf8ToAnsi(const char* text, std::uint32_t length) {
    std::string out;
    if (text == nullptr || length == 0 || !Utf8ToGbk(text, length, out)) return static_cast<char*>(TakeOutput(nullptr, 0)), nullptr;
    return static_cast<char*>(TakeOutput(out.data(), out.size()));
}

WCHAR* CLdapCodeChange::AnsiToUnicode(const char* text, std::uint32_t length, std::uint32_t* outLength) {
    if (outLength != nullptr) *outLength = 0;
    // Unlike the two conversions above, this one releases the old output before reading its input,
    // so text must not be an earlier result of the same object. UnicodeToAnsi does likewise.
    TakeOutput(nullptr, 0);
    if (text == nullptr || length == 0 || length > INT_MAX) return nullptr;
    const int units = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    if (units <= 0) return nullptr;
    std::vector<WCHAR> wide(static_cast<std::size_t>(units));
    if (MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide.data(), units) != units) return nullptr;
    WCHAR* p = static_cast<WCHAR*>(TakeOutput(wide.data(), wide.size() * sizeof(WCHAR)));
    if (p != nullptr && outLength != nullptr) *outLength = m_dwOutputLength;
    return p;
}

char* CLdapCodeChange::UnicodeToAnsi(const WCHAR* text, std::uint32_t* outLength) {
    if (outLength != nullptr) *outLength = 0;
    TakeOutput(nullptr, 0);
    if (text == nullptr || text[0] == 0) return nullptr;
    // With -1 as length the call reads up to the terminator and counts it in n, so n is at least 1
    // on success. For "AB" n is 3: the string is cut to 2 characters, GetLength gives 2, and the
    // out length is 3 again.
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    std::string out(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr) != n) return nullptr;
    out.pop_back();  // the converted terminator; the output keeps its own
    char* p = static_cast<char*>(TakeOutput(out.data(), out.size()));
    if (p != nullptr && outLength != nullptr) *outLength = m_dwOutputLength + 1;
    return p;
}
