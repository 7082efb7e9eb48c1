// DER (X.690) coding of the few constructs the library builds by hand: CQV_ASN1 builds an
// encoding one TLV at a time into a buffer it owns, CQV_ASN1Decode reads the TLV at a position,
// copies its content out and converts INTEGER, BIT STRING, OBJECT IDENTIFIER and SEQUENCE.
// Single-octet tags (numbers up to 30), definite lengths of at most four length octets.
//
// Reading: every member that reads an encoding is given the number of bytes available at the
// position it reads, and refuses (-6001) any header or content that would run past them. Data
// from outside (time-stamp replies, blobs) is only ever read through those forms. The encoder's
// pointer-only length getters read a header alone, for encodings the caller built itself.
//
// Codes (GetErrorCode): 0; -6002 null or empty input; -6021 allocation failed; -6001 malformed
// or truncated input, or an element of the wrong kind; the platform's last error after a failed
// CryptEncodeObject/CryptDecodeObject.
#pragma once

#include <cstdint>
#include <string>

struct _FILETIME;

// X.690 tags used by the library.
inline constexpr unsigned char QV_ASN1_INTEGER = 0x02;
inline constexpr unsigned char QV_ASN1_BITSTRING = 0x03;
inline constexpr unsigned char QV_ASN1_OCTETSTRING = 0x04;
inline constexpr unsigned char QV_ASN1_NULL = 0x05;
inline constexpr unsigned char QV_ASN1_OID = 0x06;
inline constexpr unsigned char QV_ASN1_BMPSTRING = 0x1E;
inline constexpr unsigned char QV_ASN1_SEQUENCE = 0x30;
inline constexpr unsigned char QV_ASN1_SET = 0x31;
inline constexpr unsigned char QV_ASN1_CONTEXT = 0xA0;  // context-specific constructed [0]

class CQV_ASN1 {
public:
    CQV_ASN1();
    CQV_ASN1(const CQV_ASN1& other);
    CQV_ASN1& operator=(const CQV_ASN1& other);
    virtual ~CQV_ASN1();

    void FreeASN1Data();
    // Replaces the output by a copy of the bytes; 0, or -6021.
    std::uint32_t SetASN1Data(unsigned char* data, std::uint32_t length);
    void FreeTemp();
    std::uint32_t SetTemp(unsigned char* data, std::uint32_t length);
    std::uint32_t GetErrorCode();

    // The named forms replace the output by one TLV; results are 1 or 0.
    int Encode(unsigned char tag, unsigned char* content, std::uint32_t length);
    // One TLV (or, for tag 0, the raw bytes) behind / in front of the output. On failure the
    // output is what it was before.
    int Append(unsigned char tag, unsigned char* content, std::uint32_t length);
    int Insert(unsigned char tag, unsigned char* content, std::uint32_t length);
    // Wraps the whole output into one TLV.
    int Enclose(unsigned char tag);
    int Integer(int value);
    // As Integer, the value taken as a signed 32-bit number.
    int Version(std::uint32_t value);
    int BigInteger(void* content, std::uint32_t length);
    // INTEGER of an unsigned big-endian magnitude: always a 0x00 octet in front.
    int MultiByteInt(unsigned char* magnitude, std::uint32_t length);
    int BitString(unsigned char* content, std::uint32_t length);
    int OctetString(unsigned char* content, std::uint32_t length);
    int BMPString(unsigned char* content, std::uint32_t length);
    int Sequence(unsigned char* content, std::uint32_t length);
    int Set(unsigned char* content, std::uint32_t length);
    int Context(unsigned char* content, std::uint32_t length);
    int Context(unsigned char n, unsigned char* content, std::uint32_t length);
    int Null();
    // OBJECT IDENTIFIER of a dotted text such as "1.2.840.113549.2.5".
    int ObjectID(char* dotted);

    // 1 when the bytes are exactly one TLV (the tag octet is not examined).
    int Check(unsigned char* encoding, std::uint32_t length);
    // Total, content and header length of the TLV at tlv, whose bytes end length bytes on: an
    // element that does not fit gives -6001, returned as the value (null gives -6002).
    std::uint32_t getLength(unsigned char* tlv, std::uint32_t length);
    std::uint32_t getContentLength(unsigned char* tlv, std::uint32_t length);
    std::uint32_t getHeadLength(unsigned char* tlv, std::uint32_t length);
    // The same for an encoding this process built; only the header is read.
    std::uint32_t getLength(unsigned char* tlv);
    std::uint32_t getContentLength(unsigned char* tlv);
    std::uint32_t getHeadLength(unsigned char* tlv);

    // The platform's encoding of a structure (CryptEncodeObject) into the output; null on
    // failure, with the platform's last error as the code.
    unsigned char* CryptEncodeObjectData(unsigned char* structure, std::uint32_t* outLength,
                                         const char* structType, std::uint32_t encodingType);
    // DER UTCTime of a time (PKCS_UTC_TIME, 1950 to 2049).
    unsigned char* UTCTimeEncode(_FILETIME* time, std::uint32_t* outLength);

    // The encoding built so far (owned by the object, valid until its next operation), and the
    // buffer SetTemp fills.
    std::uint32_t m_dwDataLen;
    unsigned char* m_pbData;
    std::uint32_t m_dwTempLen;
    unsigned char* m_pbTemp;

private:
    std::uint32_t m_dwErrorCode;
};

class CQV_ASN1Decode {
public:
    CQV_ASN1Decode();
    CQV_ASN1Decode(const CQV_ASN1Decode& other);
    CQV_ASN1Decode& operator=(const CQV_ASN1Decode& other);
    virtual ~CQV_ASN1Decode();

    // For the content and temporary buffers.
    void FreeASN1Data();
    std::uint32_t SetASN1Data(unsigned char* data, std::uint32_t length);
    void FreeTemp();
    std::uint32_t SetTemp(unsigned char* data, std::uint32_t length);
    std::uint32_t GetErrorCode();

    // Identifier octet of the TLV at tlv; 0 for a null pointer.
    unsigned char getType(unsigned char* tlv);
    // As CQV_ASN1's bounded getters: length is the number of bytes available at tlv.
    std::uint32_t getLength(unsigned char* tlv, std::uint32_t length);
    std::uint32_t getContentLength(unsigned char* tlv, std::uint32_t length);
    std::uint32_t getHeadLength(unsigned char* tlv, std::uint32_t length);
    // 1 when length is the total length of the TLV at the start of encoding.
    int Check(unsigned char* encoding, std::uint32_t length);

    // Tag, content length and a copy of the content of the TLV at tlv (length bytes available).
    int Decode(unsigned char* tlv, std::uint32_t length);
    // INTEGER of 1 to 4 content octets, read as an unsigned big-endian number.
    int Version(unsigned char* tlv, std::uint32_t length, std::uint32_t* value);
    int BitString(unsigned char* tlv, std::uint32_t length);
    int Sequence(unsigned char* tlv, std::uint32_t length);
    // Dotted text of an OBJECT IDENTIFIER; empty on failure.
    std::string ObjectID(unsigned char* tlv, std::uint32_t length);

    // The platform's decoding of an encoding (CryptDecodeObject, with the given flags) into the
    // content buffer; null on failure.
    unsigned char* CryptDecodeObjectData(unsigned char* encoding, std::uint32_t length,
                                         std::uint32_t* outLength, const char* structType,
                                         std::uint32_t flags, std::uint32_t encodingType);

    // Positions inside an encoding of length bytes at base. getSubPosition steps into a
    // SEQUENCE or [0] (returns its header length) and over anything else; getNextPosition always
    // steps over. The element must lie within the encoding; on failure the code is returned.
    std::uint32_t getSubPosition(unsigned char* base, std::uint32_t length, std::uint32_t offset,
                                 std::uint32_t* tag);
    std::uint32_t getNextPosition(unsigned char* base, std::uint32_t length, std::uint32_t offset,
                                  std::uint32_t* tag);

    // The last decoded element: identifier octet, content length and a copy of the content
    // (zero-terminated, owned by the object until its next decoding).
    std::uint32_t m_dwTag;
    std::uint32_t m_dwContentLen;
    unsigned char* m_pbContent;

private:
    std::uint32_t m_dwErrorCode;

public:
    std::uint32_t m_dwTempLen;
    unsigned char* m_pbTemp;
};
