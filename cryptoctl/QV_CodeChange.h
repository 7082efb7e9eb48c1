// Text converters of the crypto control: CQV_CodeChange, the general one (system code page GBK,
// UTF-8 and UTF-16, Base64 and PEM, lengths, percent-unescaping), with a code and text of its
// last failure; and CLdapCodeChange, the directory client's lighter one without error state.
//
// Each object owns one output buffer: a conversion releases the previous output, fills a new one
// and returns a pointer into it, valid until the next conversion on the same object or its
// destruction. Callers never free it.
//
// UTF-8 is converted whole by iconv, in the standard forms (one to four bytes per character);
// input that is not UTF-8 or GBK, or ends in the middle of a character, is a failure
// (ERROR_NO_UNICODE_TRANSLATION), never read past its length. A character that GBK lacks becomes
// "?", as the system's wide-to-multibyte conversion gives it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class CQV_CodeChange {
public:
    CQV_CodeChange();
    virtual ~CQV_CodeChange();
    CQV_CodeChange(const CQV_CodeChange&) = delete;
    CQV_CodeChange& operator=(const CQV_CodeChange&) = delete;

    // Out lengths are optional; they count bytes without the terminating zero.
    char* AnsiToUtf8(const char* text, std::uint32_t length, std::uint32_t* outLength = nullptr);
    char* Utf8ToAnsi(const char* text, std::uint32_t length, std::uint32_t* outLength = nullptr);
    // UTF-16 units (out length 2 x units), followed by a zero unit.
    WCHAR* AnsiToUnicode(const char* text, std::uint32_t length, std::uint32_t* outLength = nullptr);
    char* UnicodeToAnsi(const WCHAR* text, std::uint32_t* outLength = nullptr);
    char* UnicodeToAnsiLen(const WCHAR* text, std::uint32_t lengthBytes, std::uint32_t* outLength = nullptr);
    // As AnsiToUnicode and UnicodeToAnsi, converted by the C runtime in the process's C locale.
    WCHAR* MbsToWcs(const char* text, std::uint32_t length, std::uint32_t* outLength = nullptr);
    char* WcsToMbs(const WCHAR* text, std::uint32_t* outLength = nullptr);
    // Characters of the system code page (low byte of mode not 0) or bytes; -6002 for an empty text.
    std::int32_t GetStrLength(const char* text, int mode);
    std::int32_t GetWStrLength(const WCHAR* text);
    // "+" a space, "%" and two hexadecimal digits that byte; a "%" without them stays as it is.
    static std::string UrlDecode(const char* text);

    void SetLineLength(std::uint32_t count) { m_dwLineLength = count; }
    char* EncodeBase64(const unsigned char* data, std::uint32_t length, std::uint32_t* outLength, int lineBreak);
    unsigned char* DecodeBase64(const char* text, std::uint32_t length, std::uint32_t* outLength);
    // 1 when both certificate markers are present; kind 3 both, 1 begin only, 2 end only, 0 none.
    int CheckPemMarkers(const char* text, std::uint32_t length, int* kind);
    char* Base64ToPem(const char* text, std::uint32_t length, std::uint32_t* outLength);
    char* PemToBase64(const char* text, std::uint32_t length, std::uint32_t* outLength);
    char* EncodeBase64Cert(const unsigned char* data, std::uint32_t length, std::uint32_t* outLength, int pem,
                           int lineBreak);
    unsigned char* DecodeBase64Cert(const char* text, std::uint32_t length, std::uint32_t* outLength, int pem);

    std::int32_t GetErrorCode() const { return m_nErrorCode; }
    const char* GetErrorMsg() const { return m_pErrorText; }
    // Stores a copy of the text and the code (an empty text: no text and -6002); returns the code.
    std::int32_t SetError(const char* text, std::int32_t code);
    // Releases the output and the old error and stores the Windows code (88888888: the thread's
    // last error) with the system's text for it; returns the text.
    const char* SetSystemError(DWORD code);
    void FreeBuffer();
    void FreeError();

    // Buffer sizes for an input of n bytes (line length L, q = 4 x ceil(n / 3)); a line length of
    // 0 counts no line breaks.
    std::uint32_t Base64Size(std::uint32_t n) const;
    static std::uint32_t ByteSize(std::uint32_t n);
    static std::uint32_t ByteSize2(std::uint32_t n);
    std::uint32_t Base64SizeEx(std::uint32_t n) const;
    std::uint32_t TripleSize(std::uint32_t n) const;

private:
    // Replaces the output by a copy of the bytes and a terminating zero unit; null with -6021.
    void* TakeOutput(const void* data, std::size_t length, std::uint32_t* outLength);
    bool EmptyInput(std::uint32_t* outLength);

    unsigned char* m_pOutput = nullptr;
    std::uint32_t m_dwOutputLength = 0;
    char* m_pErrorText = nullptr;
    std::int32_t m_nErrorCode = 0;
    std::uint32_t m_dwLineLength = 64;
};

class CLdapCodeChange {
public:
    CLdapCodeChange() = default;
    virtual ~CLdapCodeChange();
    CLdapCodeChange(const CLdapCodeChange&) = delete;
    CLdapCodeChange& operator=(const CLdapCodeChange&) = delete;

    // Zero-terminated results; null for an empty input or one that does not convert.
    char* AnsiToUtf8(const char* text, std::uint32_t length);
    char* Utf8ToAnsi(const char* text, std::uint32_t length);
    // Out length in bytes (2 x units); a zero unit follows.
    WCHAR* AnsiToUnicode(const char* text, std::uint32_t length, std::uint32_t* outLength);
    // Out length includes the terminating zero.
    char* UnicodeToAnsi(const WCHAR* text, std::uint32_t* outLength);
    static std::string UrlDecode(const char* text) { return CQV_CodeChange::UrlDecode(text); }
    std::uint32_t GetLength() const { return m_dwOutputLength; }

private:
    void* TakeOutput(const void* data, std::size_t length);

    unsigned char* m_pOutput = nullptr;
    std::uint32_t m_dwOutputLength = 0;
};

namespace cryptoctl::codepage {

// The conversions both classes make: true with the converted bytes, false when the input does
// not convert (invalid or truncated sequences).
bool GbkToUtf8(const char* text, std::size_t length, std::string& out);
bool Utf8ToGbk(const char* text, std::size_t length, std::string& out);

}  // namespace cryptoctl::codepage
