/*
 * Converts between bytes and Base64 text with the platform's Crypt functions, and adds, finds and
 * removes the marker lines of a certificate. An object owns one result buffer, which SetResult
 * replaces, so a returned pointer is valid only until the next conversion, Free or the end of the
 * object. Encode and Decode ask the platform first for the size and then for the data; the
 * certificate members build on them. Success does not reset the error code, so callers must judge
 * by the return value first. The length functions at the end are plain arithmetic and use no
 * state.
 */
#include "cryptoClass/stdBase64MS.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// 27 + 2 + 2 + 25 + 2 bytes: both markers and the three line ends.
constexpr std::uint32_t kMarkerOverhead = kBegin.size() + 2 + 2 + kEnd.size() + 2;  // 58

// The size is 64 bits wide so that a caller's 32-bit length plus 1 cannot wrap to 0. 4294967295 +
// 1 is refused here instead of giving an empty buffer. The zeroed bytes also serve as terminator.
unsigned char* NewZeroed(std::uint64_t n)
{
    if (n > UINT32_MAX)
        return nullptr;
    return new (std::nothrow) unsigned char[static_cast<std::size_t>(n)]();
}

// Position of needle in the first length bytes of text, from start on; npos when absent.
std::size_t Find(const char* text, std::uint32_t length, std::string_view needle, std::size_t start = 0)
{
    // The view is bounded by length, so the text needs no terminating zero and bytes behind it are
    // not searched.
    return std::string_view(text, length).find(needle, start);
}

// Begin marker, CR LF, body, CR LF, end marker, CR LF.
unsigned char* Wrap(const char* body, std::uint32_t length, std::uint32_t& outLength)
{
    const std::uint64_t total = std::uint64_t(length) + kMarkerOverhead;
    // The extra byte is the terminating zero, which outLength does not count: a body of 64 bytes
    // gives a length of 122 in a buffer of 123. A total beyond 32 bits fails here, so the later
    // cast loses nothing.
    unsigned char* out = NewZeroed(total + 1);
    if (out == nullptr)
        return nullptr;
    char* p = reinterpret_cast<char*>(out);
    std::memcpy(p, kBegin.data(), kBegin.size());
    p += kBegin.size();
    std::memcpy(p, "\r\n", 2);
    p += 2;
    std::memcpy(p, body, length);
    p += length;
    std::memcpy(p, "\r\n", 2);
    p += 2;
    std::memcpy(p, kEnd.data(), kEnd.size());
    p += kEnd.size();
    std::memcpy(p, "\r\n", 2);
    outLength = static_cast<std::uint32_t>(total);
    return out;
}

}  // namespace

stdBase64MS::stdBase64MS() : m_nErrorCode(0), m_pResult(nullptr), m_dwResultLen(0) {}

stdBase64MS::~stdBase64MS() { Free(); }

void stdBase64MS::Free() { SetResult(nullptr, 0); }

// Takes ownership of data, which must come from new[]. Null data empties the result and forces the
// length to 0.
void stdBase64MS::SetResult(unsigned char* data, std::uint32_t length)
{
    // The new result is made before the old one goes: a caller may pass the old one as input.
    delete[] m_pResult;
    m_pResult = data;
    m_dwResultLen = data ? length : 0;
}

int stdBase64MS::GetErrorCode() { return m_nErrorCode; }

char* stdBase64MS::Encode(const unsigned char* data, std::uint32_t length, std::uint32_t* outLength,
                          std::uint32_t flags)
{
    // Bad arguments leave the previous result in place. The failures further down discard it, so
    // an old pointer must not be used after them.
    if (data == nullptr || length == 0) {
        m_nErrorCode = static_cast<int>(QVERR_PARAM);
        return nullptr;
    }
    DWORD size = 0;
    // With a null buffer the platform only reports the size it needs, including the terminating
    // zero.
    if (!CryptBinaryToStringA(data, length, flags, nullptr, &size) || size == 0) {
        m_nErrorCode = static_cast<int>(GetLastError());
        SetResult(nullptr, 0);
        return nullptr;
    }
    unsigned char* text = NewZeroed(std::uint64_t(size) + 1);
    if (text == nullptr) {
        m_nErrorCode = static_cast<int>(QVERR_MEMORY);
        SetResult(nullptr, 0);
        return nullptr;
    }
    // Goes in as the buffer's capacity and comes back as the count of characters written.
    DWORD written = size;
    if (!CryptBinaryToStringA(data, length, flags, reinterpret_cast<char*>(text), &written)) {
        m_nErrorCode = static_cast<int>(GetLastError());
        delete[] text;
        SetResult(nullptr, 0);
        return nullptr;
    }
    // The second call gives the characters written, without the terminating zero.
    std::uint32_t n = written <= size ? written : size;
    // Cuts at the first zero byte, so the length is right whether or not the count includes the
    // terminator.
    n = static_cast<std::uint32_t>(strnlen(reinterpret_cast<char*>(text), n));
    // Drops the one line end the platform puts after the text: three bytes "abc" give "YWJj" plus
    // CR LF, and 6 becomes 4. Line breaks inside the text stay.
    if (n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n')
        n -= 2;
    text[n] = 0;
    SetResult(text, n);
    if (outLength != nullptr)
        *outLength = n;
    return reinterpret_cast<char*>(m_pResult);
}

std::string stdBase64MS::EncodeToString(const unsigned char* data, std::uint32_t length,
                                        std::uint32_t flags)
{
    std::uint32_t n = 0;
    const char* text = Encode(data, length, &n, flags);
    // The string is a copy and outlives later calls, but the object's own result has been replaced
    // too. A failure gives an empty string.
    return text ? std::string(text, n) : std::string();
}

unsigned char* stdBase64MS::Decode(const char* text, std::uint32_t length, std::uint32_t* outLength,
                                   std::uint32_t flags)
{
    if (text == nullptr || text[0] == '\0' || length == 0) {
        m_nErrorCode = static_cast<int>(QVERR_PARAM);
        return nullptr;
    }
    DWORD size = 0;
    if (!CryptStringToBinaryA(text, length, flags, nullptr, &size, nullptr, nullptr) || size == 0) {
        m_nErrorCode = static_cast<int>(GetLastError());
        SetResult(nullptr, 0);
        return nullptr;
    }
    // One byte more than the data holds a zero, so decoded text can be read as a C string.
    // outLength does not count it.
    unsigned char* bytes = NewZeroed(std::uint64_t(size) + 1);
    if (bytes == nullptr) {
        m_nErrorCode = static_cast<int>(QVERR_MEMORY);
        SetResult(nullptr, 0);
        return nullptr;
    }
    DWORD written = size;
    if (!CryptStringToBinaryA(text, length, flags, bytes, &written, nullptr, nullptr)) {
        m_nErrorCode = static_cast<int>(GetLastError());
        delete[] bytes;
        SetResult(nullptr, 0);
        return nullptr;
    }
    const std::uint32_t n = written <= size ? written : size;
    bytes[n] = 0;
    SetResult(bytes, n);
    if (outLength != nullptr)
        *outLength = n;
    return m_pResult;
}

unsigned char* stdBase64MS::DecodeString(std::string text, std::uint32_t* outLength,
                                         std::uint32_t flags)
{
    if (text.empty()) {
        m_nErrorCode = static_cast<int>(QVERR_PARAM);
        return nullptr;
    }
    return Decode(text.c_str(), static_cast<std::uint32_t>(text.size()), outLength, flags);
}

char* stdBase64MS::EncodeCert(const unsigned char* data, std::uint32_t length,
                              std::uint32_t* outLength, int pem, std::uint32_t flags)
{
    if (data == nullptr || length == 0) {
        m_nErrorCode = static_cast<int>(QVERR_PARAM);
        return nullptr;
    }
    std::uint32_t n = 0;
    char* base64 = Encode(data, length, &n, flags);
    if (base64 == nullptr)
        return nullptr;
    if (!pem) {
        if (outLength != nullptr)
            *outLength = n;
        return base64;
    }
    // The Base64 text is the object's own result here. That works because Wrap copies it into a
    // new buffer before SetResult frees it.
    return WrapAsResult(base64, n, outLength);
}

// Gives the body as offsets, begin inclusive and end exclusive. With CR LF and the begin marker at
// offset 0 the body starts at 29. Text before the marker is skipped.
bool stdBase64MS::FindBody(const char* text, std::uint32_t length, std::uint32_t* begin,
                           std::uint32_t* end)
{
    std::size_t start;
    // CR LF is tried first over the whole text, and a bare LF only when that fails.
    std::size_t at = Find(text, length, std::string(kBegin) + "\r\n");
    if (at != std::string_view::npos) {
        start = at + kBegin.size() + 2;
    } else {
        at = Find(text, length, std::string(kBegin) + "\n");
        if (at == std::string_view::npos)
            return false;
        start = at + kBegin.size() + 1;
    }
    // The search starts at the body, so an end marker in front of it is not found. CR LF comes
    // first again, as a match on the LF alone would leave a CR at the end of the body.
    std::size_t stop = Find(text, length, "\r\n" + std::string(kEnd), start);
    if (stop == std::string_view::npos) {
        stop = Find(text, length, "\n" + std::string(kEnd), start);
        if (stop == std::string_view::npos)
            return false;
    }
    *begin = static_cast<std::uint32_t>(start);
    *end = static_cast<std::uint32_t>(stop);
    return true;
}

bool stdBase64MS::LocateBody(const char* text, std::uint32_t length, std::uint32_t* begin,
                             std::uint32_t* end, std::int32_t* outLength)
{
    // A body of no characters counts as not found. This failure drops the result and reports -1,
    // but leaves the error code as it was.
    if (FindBody(text, length, begin, end) && *end > *begin)
        return true;
    SetResult(nullptr, 0);
    if (outLength != nullptr)
        *outLength = -1;
    return false;
}

char* stdBase64MS::WrapAsResult(const char* base64, std::uint32_t length, std::uint32_t* outLength)
{
    std::uint32_t total = 0;
    unsigned char* wrapped = Wrap(base64, length, total);
    if (wrapped == nullptr) {
        m_nErrorCode = static_cast<int>(QVERR_MEMORY);
        SetResult(nullptr, 0);
        return nullptr;
    }
    SetResult(wrapped, total);
    if (outLength != nullptr)
        *outLength = total;
    return reinterpret_cast<char*>(m_pResult);
}

unsigned char* stdBase64MS::DecodeCert(char* text, std::uint32_t length, std::int32_t* outLength,
                                       int pem, std::uint32_t flags)
{
    if (text == nullptr || text[0] == '\0' || length == 0) {
        m_nErrorCode = static_cast<int>(QVERR_PARAM);
        return nullptr;
    }
    if (!pem) {
        // Without markers the whole text is decoded with the caller's flags. A failure on this
        // path does not touch outLength, unlike the marker path, which sets it to -1.
        std::uint32_t n = 0;
        unsigned char* bytes = Decode(text, length, &n, flags);
        if (bytes == nullptr || n == 0)
            return nullptr;
        if (outLength != nullptr)
            *outLength = static_cast<std::int32_t>(n);
        return bytes;
    }
    std::uint32_t begin = 0, end = 0;
    if (!LocateBody(text, length, &begin, &end, outLength))
        return nullptr;
    // The body is decoded from a copy of its own; the caller's text stays as it was.
    const std::string body(text + begin, end - begin);
    std::uint32_t n = 0;
    // The markers are already gone, so plain Base64 is asked for and the caller's flags are not
    // used.
    unsigned char* bytes = Decode(body.c_str(), static_cast<std::uint32_t>(body.size()), &n,
                                  CRYPT_STRING_BASE64);
    if (bytes == nullptr) {
        if (outLength != nullptr)
            *outLength = -1;
        return nullptr;
    }
    if (outLength != nullptr)
        *outLength = static_cast<std::int32_t>(n);
    return bytes;
}

char* stdBase64MS::WrapCertMarkers(const char* base64, std::uint32_t length,
                                   std::uint32_t* outLength)
{
    if (base64 == nullptr || base64[0] == '\0' || length == 0) {
        m_nErrorCode = static_cast<int>(QVERR_PARAM);
        return nullptr;
    }
    // The body goes in unchanged: neither its characters nor its line lengths are checked, and
    // existing markers are not noticed.
    return WrapAsResult(base64, length, outLength);
}

char* stdBase64MS::StripCertMarkers(const char* text, std::uint32_t length, std::int32_t* outLength)
{
    if (text == nullptr || text[0] == '\0' || length == 0) {
        m_nErrorCode = static_cast<int>(QVERR_PARAM);
        return nullptr;
    }
    std::uint32_t begin = 0, end = 0;
    if (!LocateBody(text, length, &begin, &end, outLength))
        return nullptr;
    const std::uint32_t n = end - begin;
    unsigned char* body = NewZeroed(std::uint64_t(n) + 1);
    if (body == nullptr) {
        m_nErrorCode = static_cast<int>(QVERR_MEMORY);
        SetResult(nullptr, 0);
        return nullptr;
    }
    // Copied before SetResult runs, since the text may be the object's current result. The body
    // stays Base64 and keeps its inner line breaks.
    std::memcpy(body, text + begin, n);
    SetResult(body, n);
    if (outLength != nullptr)
        *outLength = static_cast<std::int32_t>(n);
    return reinterpret_cast<char*>(m_pResult);
}

int stdBase64MS::CheckCertMarkers(const char* text, std::uint32_t length, int* state)
{
    if (text == nullptr || text[0] == '\0' || length == 0) {
        m_nErrorCode = static_cast<int>(QVERR_PARAM);
        return 0;
    }
    const bool hasBegin = Find(text, length, kBegin) != std::string_view::npos;
    const bool hasEnd = Find(text, length, kEnd) != std::string_view::npos;
    // 1 stands for the begin marker, 2 for the end marker and 3 for both. Order and line ends are
    // not looked at, so a result of 1 does not promise that FindBody succeeds.
    const int s = hasBegin ? (hasEnd ? 3 : 1) : (hasEnd ? 2 : 0);
    if (state != nullptr)
        *state = s;
    return s == 3 ? 1 : 0;
}

int stdBase64MS::GetCertFormat(const char* data, std::uint32_t length, int* kind)
{
    // Certificate data may be DER bytes: only a null pointer or a length of 0 is empty.
    if (data == nullptr || length == 0) {
        m_nErrorCode = static_cast<int>(QVERR_PARAM);
        return 0;
    }
    int k;
    // Only the first bytes decide. The top six bits of 0x30 are 001100, which is 12 and so the
    // letter M in Base64, hence kind 1 for bare Base64 text. Five dashes give kind 2 and the rest
    // kind 3.
    if (data[0] == '0')
        k = 0;  // 0x30, the tag of a DER SEQUENCE
    else if (data[0] == 'M' || data[0] == 'm')
        k = 1;
    else if (length >= 5 && std::memcmp(data, "-----", 5) == 0)
        k = 2;
    else
        k = 3;
    if (kind != nullptr)
        *kind = k;
    // 0 means DER but also bad arguments. In the second case kind is not written and the error
    // code is set.
    return k == 0 ? 0 : 1;
}

std::uint32_t stdBase64MS::GetBase64Length(std::uint32_t n)
{
    // Every started group of 3 bytes takes 4 characters, and each full 64 characters add a CR LF.
    // For n = 100: b = 136, plus 2 * 2, gives 140. The sums are 32 bits wide, so n must be small
    // enough for the result to fit.
    const std::uint32_t b = 4 * ((n + 2) / 3);
    return b + 2 * (b / 64);
}

// An upper bound that rounds up and ignores padding: 136 characters give 102, though they may
// stand for 100 bytes.
std::uint32_t stdBase64MS::GetBinaryLength(std::uint32_t n) { return 3 * ((n + 3) / 4); }

std::uint32_t stdBase64MS::GetPemLength(std::uint32_t n)
{
    const std::uint32_t b = 4 * ((n + 2) / 3);
    // For n = 100: b = 136, plus 3 * (2 + 2) + 2, gives 150. The 58 bytes that Wrap adds are not
    // part of this sum.
    return b + 3 * (b / 64 + 2) + 2;
}

std::uint32_t stdBase64MS::GetDecodedLength(std::uint32_t n) { return GetBinaryLength(n); }

std::uint32_t stdBase64MS::GetHexTextLength(std::uint32_t n)
{
    // Three characters for each byte and one more, then 3 for each full 64 characters: n = 100
    // gives 301 + 3 * 4 = 313.
    const std::uint32_t a = 3 * n + 1;
    return a + 3 * (a / 64);
}
