// Base64 coding through the platform's CryptBinaryToStringA / CryptStringToBinaryA, and the
// certificate PEM markers: wrap, strip, detect, and tell DER, Base64 and PEM data apart.
// With CRYPT_STRING_BASE64 the text is lines of 64 characters separated by CR LF, with no line
// end after the last line; the markers are followed by CR LF.
//
// Each operation that produces a result replaces the previous one; the result (zero-terminated)
// belongs to the object until its next operation or its destruction. The error code is that of
// the last failure: a success does not reset it. Missing markers are reported through an out
// length of -1 alone.
#pragma once

#include <cstdint>
#include <string>

class stdBase64MS {
public:
    stdBase64MS();
    stdBase64MS(const stdBase64MS&) = delete;
    stdBase64MS& operator=(const stdBase64MS&) = delete;
    virtual ~stdBase64MS();

    void Free();

    char* Encode(const unsigned char* data, std::uint32_t length, std::uint32_t* outLength,
                 std::uint32_t flags);
    std::string EncodeToString(const unsigned char* data, std::uint32_t length, std::uint32_t flags);
    unsigned char* Decode(const char* text, std::uint32_t length, std::uint32_t* outLength,
                          std::uint32_t flags);
    unsigned char* DecodeString(std::string text, std::uint32_t* outLength, std::uint32_t flags);

    // Base64 of a certificate; with pem set, between the BEGIN and END CERTIFICATE lines.
    char* EncodeCert(const unsigned char* data, std::uint32_t length, std::uint32_t* outLength,
                     int pem, std::uint32_t flags);
    // Bytes of a Base64 or (pem set) PEM certificate text; markers with CR LF or LF. The
    // caller's text is left as it is.
    unsigned char* DecodeCert(char* text, std::uint32_t length, std::int32_t* outLength, int pem,
                              std::uint32_t flags);
    char* WrapCertMarkers(const char* base64, std::uint32_t length, std::uint32_t* outLength);
    char* StripCertMarkers(const char* text, std::uint32_t length, std::int32_t* outLength);
    // state: 3 both markers (result 1), 1 begin only, 2 end only, 0 none (result 0).
    int CheckCertMarkers(const char* text, std::uint32_t length, int* state);
    // kind: 0 DER (result 0), 1 Base64, 2 PEM, 3 other (result 1: needs decoding).
    int GetCertFormat(const char* data, std::uint32_t length, int* kind);

    static std::uint32_t GetBase64Length(std::uint32_t n);
    static std::uint32_t GetBinaryLength(std::uint32_t n);
    static std::uint32_t GetPemLength(std::uint32_t n);
    static std::uint32_t GetDecodedLength(std::uint32_t n);
    static std::uint32_t GetHexTextLength(std::uint32_t n);

    int GetErrorCode();

private:
    // Replaces the result (the new one may be null).
    void SetResult(unsigned char* data, std::uint32_t length);
    // Finds the body between the markers within length: false when a marker is missing.
    static bool FindBody(const char* text, std::uint32_t length, std::uint32_t* begin,
                         std::uint32_t* end);
    // As FindBody; a missing or empty body also clears the result and sets *outLength to -1.
    bool LocateBody(const char* text, std::uint32_t length, std::uint32_t* begin, std::uint32_t* end,
                    std::int32_t* outLength);
    // Puts the Base64 text between the markers as the new result.
    char* WrapAsResult(const char* base64, std::uint32_t length, std::uint32_t* outLength);

    int m_nErrorCode;
    unsigned char* m_pResult;
    std::uint32_t m_dwResultLen;
};
