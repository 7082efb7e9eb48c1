// CharString: the views, conversions and formatting members. Compiled for the system code page,
// so the Chinese words of the views are GBK bytes.
#include "keycd/charstring/CharString.h"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// The end marker starts at 0 in every constructor but the copy constructor, which takes it over
// from the other CharString. A plain CharBuffer carries no marker, so building from one also
// starts at 0.
CharString::CharString() : m_nEndFlag(0) {}
CharString::CharString(const CharString& other) : CharBuffer(other), m_nEndFlag(other.m_nEndFlag) {}
CharString::CharString(const char* text) : CharBuffer(text), m_nEndFlag(0) {}
CharString::CharString(const CharBuffer& other) : CharBuffer(other), m_nEndFlag(0) {}
CharString::~CharString() = default;
CharString& CharString::operator=(const CharString& other) {
    assign(other);
    m_nEndFlag = other.m_nEndFlag;
    return *this;
}
// Only the text changes; the end marker set on this object stays, unlike in the assignment from
// another CharString.
CharString& CharString::operator=(const char* text) {
    assign(text);
    return *this;
}

// The result is gathered in a local string and stored last, so the input may be this object's own
// bytes. Bytes 0A FF with separator ',' and title "key" give "key: [0A, FF], 2字节".
char* CharString::ToHexString(const unsigned char* bytes, int len, bool prefix0x, char separator, const char* title) {
    if (bytes == nullptr || len <= 0) {
        FreeBuffer();
        return nullptr;
    }
    std::string out;
    char one[8];
    for (int i = 0; i < len; ++i) {
        if (i > 0) {
            out.push_back(separator);
            out.push_back(' ');
        }
        std::snprintf(one, sizeof one, prefix0x ? "0x%02X" : "%02X", bytes[i]);
        out += one;
    }
    if (title != nullptr) out = std::string(title) + ": [" + out + "]";
    out += ", " + std::to_string(len) + "字节";
    return SetBuffer(out.c_str());
}

char* CharString::ToString(long number) { return SetBuffer(std::to_string(number).c_str()); }
// A null pointer is accepted only with length 0, where an empty literal takes its place because a
// string should not be built from null.
char* CharString::ToString(const char* title, const unsigned char* bytes, int len) {
    if (len < 0 || (bytes == nullptr && len > 0)) {
        FreeBuffer();
        return nullptr;
    }
    std::string out = std::string(title == nullptr ? "" : title) + ": [" +
                      std::string(reinterpret_cast<const char*>(bytes == nullptr ? reinterpret_cast<const unsigned char*>("") : bytes), len) +
                      "], " + std::to_string(len) + "字节";
    // The length is passed along because the raw bytes may contain zeros, at which a plain C
    // string would end.
    return SetBuffer(out.data(), static_cast<int>(out.size()));
}
char* CharString::BoolToString(bool value) { return SetBuffer(value ? "TRUE" : "FALSE"); }
char* CharString::TimeToString(const SYSTEMTIME& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return SetBuffer(text);
}
// Rewrites the object from its own bytes, so the old text must stay in place until the loop is
// done. For "AB", mode 0 gives "0x41 0x42 " with the trailing space kept; a mode other than 0 or 1
// gives "4142".
char* CharString::GetFormat(int mode) {
    const char* format = mode == 0 ? "0x%02X " : (mode == 1 ? "%02X " : "%02X");
    std::string out;
    char one[8];
    for (int i = 0; i < m_nLength; ++i) {
        // Without the cast a byte above 0x7F could be sign-extended and print as FFFFFF80 instead
        // of 80.
        std::snprintf(one, sizeof one, format, static_cast<unsigned char>(m_pData[i]));
        out += one;
    }
    return SetBuffer(out.c_str());
}

// Rounds by printing to the wanted number of decimals and reading the text back: 3.14159 with 2
// digits becomes "3.14", then 3.14. Digits are clamped to 0..15.
double CharString::ToDouble(double value, int digits) {
    if (digits < 0) digits = 0;
    if (digits > 15) digits = 15;
    // The largest double has 309 digits before the point; with a sign, the point, 15 decimals and
    // the terminator that is 327 bytes, so 400 is enough.
    char text[400];
    std::snprintf(text, sizeof text, "%0.*f", digits, value);
    return std::strtod(text, nullptr);
}
char* CharString::DoubleToString(double value, int digits) {
    if (digits < 0) digits = 0;
    if (digits > 15) digits = 15;
    char text[400];
    std::snprintf(text, sizeof text, "%0.*f", digits, value);
    return SetBuffer(text);
}
double CharString::StringToDouble(const char* text) { return text == nullptr ? 0.0 : std::strtod(text, nullptr); }
char CharString::HexToChar(int value) {
    // Out of range yields the zero byte, not the character '0'.
    if (value < 0 || value > 15) return 0;
    return static_cast<char>(value < 10 ? '0' + value : 'A' + value - 10);
}
int CharString::HexToChar2(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Builds the value digit by digit from the left: "0x1F" loses its prefix, then 1 and 1 * 16 + 15 =
// 31 give "31". A bare "0x" keeps its prefix, since nothing follows it, and fails at the 'x'.
char* CharString::FromBase(const char* text, int base) {
    std::string s(text == nullptr ? "" : text);
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.erase(0, 2);
    if (s.empty()) {
        FreeBuffer();
        return nullptr;
    }
    unsigned long long v = 0;
    for (char c : s) {
        int d = HexToChar2(c);
        // The limit is tested before multiplying, because unsigned arithmetic would wrap silently
        // afterwards. The test for a negative d must come first, as d then enters unsigned
        // arithmetic.
        if (d < 0 || d >= base || v > (ULLONG_MAX - d) / base) {
            FreeBuffer();
            return nullptr;
        }
        v = v * base + d;
    }
    return SetBuffer(std::to_string(v).c_str());
}
char* CharString::ToBase(const char* text, int base) {
    std::string s(text == nullptr ? "" : text);
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || v > (ULLONG_MAX - (c - '0')) / 10) {
            // An emptied string marks failure, so bad digits and overflow leave through the same
            // exit as empty input.
            s.clear();
            break;
        }
        v = v * 10 + (c - '0');
    }
    if (s.empty()) {
        FreeBuffer();
        return nullptr;
    }
    std::string out;
    // Remainders come out lowest digit first and are therefore inserted at the front: 10 in base 2
    // yields 0, 1, 0, 1 and reads "1010". The body runs at least once so that zero gives "0"
    // rather than an empty text.
    do {
        out.insert(out.begin(), HexToChar(static_cast<int>(v % base)));
        v /= base;
    } while (v != 0);
    return SetBuffer(out.c_str());
}
char* CharString::HexToAlgorism(const char* text) { return FromBase(text, 16); }
char* CharString::EightToAlgorism(const char* text) { return FromBase(text, 8); }
char* CharString::BinaryToAlgorism(const char* text) { return FromBase(text, 2); }
char* CharString::AlgorismToHex(const char* text) { return ToBase(text, 16); }
char* CharString::AlgorismToEight(const char* text) { return ToBase(text, 8); }
char* CharString::AlgorismToBinary(const char* text) { return ToBase(text, 2); }

char* CharString::Hex(const unsigned char* bytes, int len, const char* digitFormat) {
    if (bytes == nullptr || len <= 0) {
        FreeBuffer();
        return nullptr;
    }
    std::string out;
    // Room for three characters and the terminator; digitFormat has to stay within that, and the
    // callers here use two digits.
    char one[4];
    for (int i = 0; i < len; ++i) {
        std::snprintf(one, sizeof one, digitFormat, bytes[i]);
        out += one;
    }
    return SetBuffer(out.c_str());
}
char* CharString::Digit2Text(unsigned char byte) { return Hex(&byte, 1, "%02X"); }
char* CharString::BinaryToText(const unsigned char* bytes, int len) { return Hex(bytes, len, "%02X"); }
char* CharString::BinaryToText2(const unsigned char* bytes, int len) { return Hex(bytes, len, "%02x"); }
// The order is reversed whatever the byte order of the machine: 01 02 03 becomes 03 02 01.
void CharString::bigendian(const unsigned char* in, int len, unsigned char* out) {
    if (in == nullptr || out == nullptr || len <= 0) return;
    std::string copy(reinterpret_cast<const char*>(in), len);  // in and out may be the same bytes
    for (int i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(copy[len - 1 - i]);
}

char* CharString::ToErrorString(long code, const char* text) {
    std::string out = "错误代码=[" + std::to_string(code) + "]";
    if (text != nullptr) out += std::string("，错误信息=[") + text + "]";
    return SetBuffer(out.c_str());
}
char* CharString::ToErrorString(long code, long code2, const char* text) {
    std::string out = "错误代码=[" + std::to_string(code) + "," + std::to_string(code2) + "]";
    if (text != nullptr) out += std::string("，错误信息=[") + text + "]";
    return SetBuffer(out.c_str());
}

// Numbers are joined without a separator, so 1, 23 and the marker 0 give "123". The first number
// is never compared with the marker. Each further argument, the marker included, must be passed as
// a long, such as 0L, and the marker must be present or reading runs past the arguments.
char* CharString::ToLongString(long first, ...) {
    std::string out = std::to_string(first);
    va_list args;
    va_start(args, first);
    for (long n = va_arg(args, long); n != m_nEndFlag; n = va_arg(args, long)) out += std::to_string(n);
    va_end(args);
    return SetBuffer(out.c_str());
}
// The list must end in a null char pointer; a null first argument ends it at once.
char* CharString::ToMoreString(const char* first, ...) {
    std::string out;
    va_list args;
    va_start(args, first);
    for (const char* t = first; t != nullptr; t = va_arg(args, const char*)) out += t;
    va_end(args);
    return SetBuffer(out.c_str());
}
// Adds to the present text instead of replacing it; with a count of 0 or less only the character
// is added.
char* CharString::AppendBuffer2(char c, int count) {
    AppendBuffer(c);
    for (int i = 0; i < count; ++i) AppendBuffer(m_szEnter);
    return m_pData;
}

int CharString::ToFormatStringV(int size, const char* format, va_list args) {
    // The old text goes before formatting starts, so neither format nor an argument may point into
    // this object's own buffer.
    FreeBuffer();
    if (format == nullptr || *format == 0 || size <= 0) return kEmptyInput;
    try {
        va_list measure;
        // Measuring uses up an argument list, so it runs on a copy and leaves args intact for the
        // real pass.
        va_copy(measure, args);
        int needed = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        // The text and its terminator must fit the scratch size; a longer one is refused before
        // anything is written.
        if (needed < 0 || needed >= size) return kEmptyInput;
        std::string scratch(static_cast<size_t>(size), '\0');
        std::vsnprintf(scratch.data(), scratch.size(), format, args);
        // An empty result, such as "%s" with "", is still a success: the object simply stays empty
        // and 0 is returned.
        if (needed > 0) SetBuffer(scratch.data(), needed);
        return 0;
    } catch (...) {
        FreeBuffer();
        return kException;
    }
}
int CharString::ToFormatString(int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = ToFormatStringV(size, format, args);
    va_end(args);
    return r;
}
int CharString::ToFormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = ToFormatStringV(m_nFormatLength, format, args);
    va_end(args);
    return r;
}
int CharString::MessageBoxPrintf(const char* caption, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = ToFormatStringV(m_nFormatLength, format, args);
    va_end(args);
    // The box appears only after successful formatting. An empty text leaves m_pData null, hence
    // the empty literal.
    return r != 0 ? r : ::MessageBoxA(nullptr, m_pData == nullptr ? "" : m_pData, caption, MB_OK);
}
int CharString::MessageBoxPrintf(HWND owner, UINT icon, const char* caption, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = ToFormatStringV(m_nFormatLength, format, args);
    va_end(args);
    return r != 0 ? r : ::MessageBoxA(owner, m_pData == nullptr ? "" : m_pData, caption, MB_OK | icon);
}

char* CharString::strEnc(const char* text) {
    int n = GetCharLength(text);
    if (n == 0) {
        FreeBuffer();
        return nullptr;
    }
    std::string out(text, n);
    // The shift grows with the position and wraps at 256: "AB" becomes 65 + 5 = 'F' and 66 + 1 + 5
    // = 'H'. strDec must use the same offset for each index.
    for (int i = 0; i < n; ++i) out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) + i + 5);
    return SetBuffer(out.data(), n);
}
char* CharString::strDec(const char* text) {
    int n = GetCharLength(text);
    if (n == 0) {
        FreeBuffer();
        return nullptr;
    }
    std::string out(text, n);
    for (int i = 0; i < n; ++i) out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) - i - 5);
    return SetBuffer(out.data(), n);
}
