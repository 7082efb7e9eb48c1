// Bounded DER header reading and writing used inside the library (not exported).
#pragma once

#include <cstddef>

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

}  // namespace qor::der
