// Bounded DER header reading and writing used inside the library (not exported).
#pragma once

#include "sealcodec/QOR_Types.h"

#include <cstddef>
#include <vector>

namespace qor::der {

constexpr unsigned char kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04,
                        kNull = 0x05, kOid = 0x06, kUtf8String = 0x0C, kIa5String = 0x16,
                        kUtcTime = 0x17, kGeneralizedTime = 0x18, kSequence = 0x30,
                        kContext0 = 0xA0;

// One element seen through a view of its bytes.
struct Elem {
    unsigned char tag = 0;              // the identifier octet (low tag numbers only)
    const unsigned char* start = nullptr;
    const unsigned char* content = nullptr;
    long headerLen = 0;
    long contentLen = 0;
    long total() const { return headerLen + contentLen; }
};

// Reads the header at p with avail bytes available. Definite lengths only, at most four
// length bytes. Fills e and returns true when the header bytes are present; *fits tells
// whether the content lies within avail too. Without fits the content must lie within avail.
bool ReadHeader(const unsigned char* p, long avail, Elem& e, bool* fits = nullptr);

// Size of a header for a content of len bytes, and writing it; Put returns the next position.
long HeaderSize(long contentLen);
unsigned char* PutHeader(unsigned char* out, unsigned char tag, long contentLen);

// A sequential reader over the content of a constructed element.
class Reader {
public:
    Reader(const unsigned char* p, long len) : p_(p), end_(p + (len > 0 ? len : 0)) {}
    bool atEnd() const { return p_ >= end_; }
    long remaining() const { return static_cast<long>(end_ - p_); }
    const unsigned char* pos() const { return p_; }
    // Looks at the next complete element without consuming it.
    bool peek(Elem& e) const { return ReadHeader(p_, remaining(), e); }
    // Takes the next complete element.
    bool next(Elem& e) {
        if (!peek(e)) return false;
        p_ += e.total();
        return true;
    }
    // Takes the next complete element when it has the given tag.
    bool next(unsigned char tag, Elem& e) {
        Elem t;
        if (!peek(t) || t.tag != tag) return false;
        e = t;
        p_ += t.total();
        return true;
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
};

// Growable output of the record encoders: parts are appended, then wrapped in their header.
using Out = std::vector<unsigned char>;

// Appends what a size-then-write encoder produces; its negative result is passed on.
template <typename Encoder>
long Append(Out& out, Encoder encode)
{
    long n = encode(nullptr);
    if (n <= 0) return n < 0 ? n : -1;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    if (encode(out.data() + at) != n) return -1;
    return n;
}

// Two-call protocol over a size-then-write encoder: *len gets the length, out (when given) the
// bytes. A missing value stays QOR_ERR_PARAM; any other failure is QOR_ERR_DER.
template <typename Encoder>
long MeasureAndWrite(Encoder encode, unsigned char* out, long* len)
{
    long n = encode(nullptr);
    if (n <= 0) return n == QOR_ERR_PARAM ? QOR_ERR_PARAM : QOR_ERR_DER;
    if (out && encode(out) != n) return QOR_ERR_DER;
    *len = n;
    return QOR_OK;
}

// The content wrapped in a header of the tag.
Out Wrap(unsigned char tag, const Out& content);

// Hands the built element to a size-then-write caller: its length, written to out when given.
long Emit(const Out& element, unsigned char* out);

// The outer SEQUENCE of a held encoding of len bytes; avail is how much of its content is there
// (a content running past the end is read up to the end). False when it is no SEQUENCE.
bool ReadOuterSequence(const unsigned char* der, long len, Elem& outer, long& avail);

}  // namespace qor::der

namespace qor {

// Byte strings held inline in the seal records: the record owns data, allocated len + 1 bytes and
// zero-terminated, so even an empty value held this way has data.
bool AssignBytes(buffer_struct& b, const unsigned char* data, long len);
// The classes' byte setters: null data or a non-positive length leaves the field as it was.
void AssignGivenBytes(buffer_struct& b, const unsigned char* data, long len);
void ReleaseBytes(buffer_struct& b);
// Moves a buffer made by an element decoder into an inline one and frees its record.
void TakeBuffer(buffer_struct& b, buffer_struct* from);
bool CopyBytes(buffer_struct& to, const buffer_struct& from);

// The encoded form a seal or a seal signature holds: encode with encodeLen bytes and a trailing
// zero, and base64Text, the last Base64 text given or made.
// Frees the encoding and the text, leaving both empty.
void ReleaseEncoding(unsigned char*& encode, int32_t& encodeLen, char*& base64Text);
// Replaces the encoding by a copy of der; null, empty or over-long input leaves it as it was.
void SetEncoding(unsigned char*& encode, int32_t& encodeLen, const unsigned char* der, long len);
// Keeps the one-line Base64 text in its multi-line form and replaces the encoding by what it
// decodes to (a text that does not decode leaves the encoding as it was).
void SetEncodingBase64(unsigned char*& encode, int32_t& encodeLen, char*& base64Text,
                       unsigned char* text);
// The encoding as one-line Base64, kept in base64Text; null when there is none.
unsigned char* GetEncodingBase64(unsigned char* encode, int32_t encodeLen, char*& base64Text);
// Copies another holder's encoding and text into empty ones; what cannot be allocated stays empty.
void CopyEncoding(unsigned char*& encode, int32_t& encodeLen, char*& base64Text,
                  const unsigned char* fromEncode, int32_t fromLen, const char* fromText);
// The first element inside the outer SEQUENCE of the encoding, exactly as held (so the bytes are
// those that were signed). Two-call protocol: a null out only sets *len.
long GetFirstInnerElement(const unsigned char* encode, int32_t encodeLen, unsigned char* out, long* len);

}  // namespace qor
