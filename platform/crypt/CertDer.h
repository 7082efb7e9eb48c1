// Small DER reader and writer used by the certificate, store and message code of this library.
// Reading works on views into the caller's bytes and never allocates per element; every length is
// checked against what remains, only definite lengths and one-byte tags are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vort::crypt::certder {

using Bytes = std::vector<uint8_t>;

// Universal and context tags used here.
enum : uint8_t {
    kBoolean = 0x01,
    kInteger = 0x02,
    kBitString = 0x03,
    kOctetString = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kUtf8String = 0x0C,
    kSequence = 0x30,
    kSet = 0x31,
    kUtcTime = 0x17,
    kGeneralizedTime = 0x18,
    kContext0 = 0xA0,
    kContext1 = 0xA1,
    kContext3 = 0xA3,
};

struct View {
    const uint8_t* p = nullptr;
    size_t n = 0;

    bool empty() const { return n == 0; }
    Bytes bytes() const { return Bytes(p, p + n); }
};

// One element: its tag, its content and the whole encoding (tag, length and content).
struct Tlv {
    uint8_t tag = 0;
    View content;
    View whole;
};

// Reader over a view: Next takes one element off the front.
class Reader {
public:
    Reader() = default;
    explicit Reader(View v) : rest_(v) {}
    Reader(const uint8_t* p, size_t n) : rest_{p, n} {}

    bool AtEnd() const { return rest_.n == 0; }
    // Takes the next element; false on a malformed or truncated encoding.
    bool Next(Tlv& out);
    // Takes the next element if it has the given tag.
    bool Expect(uint8_t tag, Tlv& out);
    // True if the next element has this tag (without taking it).
    bool Peek(uint8_t tag) const;

private:
    View rest_;
};

// Reads exactly one element that fills the whole view.
bool ReadSingle(View v, Tlv& out);

// One BER element that fills the whole view, written as DER where the forms differ in what
// messages carry: indefinite lengths become definite, constructed OCTET STRINGs (content in
// pieces) become one primitive OCTET STRING. Everything else is copied byte for byte (signed
// parts keep their exact bytes; the DER reader judges them). False on a truncated or malformed
// encoding, or one nested deeper than a message ever is.
bool BerToDer(View ber, Bytes& der);

// Dotted text of an OBJECT IDENTIFIER content; false when malformed.
bool OidToText(View content, std::string& out);
// Content bytes of a dotted OID text; false when the text is not a valid OID.
bool OidFromText(const char* text, Bytes& out);

// The content of an AlgorithmIdentifier: the OID as dotted text and the parameters (their whole
// element, empty when absent); false when malformed.
bool ReadAlgorithm(View content, std::string& oid, Bytes& params);

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar), for ASN.1 times.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

// Writer helpers: each returns a complete element.
Bytes Encode(uint8_t tag, const uint8_t* content, size_t n);
inline Bytes Encode(uint8_t tag, const Bytes& content) { return Encode(tag, content.data(), content.size()); }
Bytes Concat(std::initializer_list<const Bytes*> parts);
void Append(Bytes& to, const Bytes& from);
// SET OF: elements sorted by their encodings as DER asks.
Bytes EncodeSetOf(std::vector<Bytes> elements, uint8_t tag = kSet);
// OBJECT IDENTIFIER element from dotted text (empty result when the text is invalid).
Bytes EncodeOid(const char* text);

}  // namespace vort::crypt::certder
