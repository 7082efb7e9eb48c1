/*
 * Builds and reads tag-length-value elements in heap buffers owned by the two classes. On the
 * building side the named forms other than Null end in Encode, which replaces the output; Append,
 * Insert and Enclose first park that output in the temporary buffer, so it can be put back on
 * failure, and anything kept there is lost. On the reading side ReadHeader checks the bounds,
 * Decode copies the content out, and the typed readers then test the tag and convert. A walk
 * through nested elements adds each returned step to its offset. Results go with an error code
 * that later operations overwrite, so it has to be read straight after the call.
 */
#include "cryptoClass/QV_ASN1.h"

#include "cryptoClass/QV_ErrorCode.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

// Header of one TLV: header octets, content octets, and their sum.
struct TlvHeader {
    std::uint32_t head = 0;
    std::uint32_t content = 0;
    // Held in 64 bits because a four-octet length plus its header can pass the 32-bit range: 6 +
    // 0xFFFFFFFF would wrap to 5 and slip through the bounds test.
    std::uint64_t total = 0;
};

// Stands for an unknown number of readable bytes. The bounds tests in ReadHeader then always pass,
// so the caller must guarantee that the whole header, up to six octets, is readable.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// Reads the header of the TLV at p, with avail bytes readable there. Definite lengths of one to
// four length octets only. With wholeElement the content must fit in avail as well.
// Returns 0 or -6001.
std::uint32_t ReadHeader(const unsigned char* p, std::uint64_t avail, bool wholeElement,
                         TlvHeader& h)
{
    // The tag and the first length octet are needed before anything can be decided; this test must
    // stay ahead of the read of p[1].
    if (avail < 2)
        return QVERR_DATA_INVALID;
    const unsigned char first = p[1];
    if (first < 0x80) {
        h.head = 2;
        h.content = first;
    } else {
        // The low seven bits count the length octets that follow. For 30 82 01 2C, n is 2, value
        // becomes 0x012C = 300, head is 4 and total is 304.
        const unsigned n = first & 0x7F;
        if (n == 0 || n > 4)  // indefinite form, or longer than 32 bits
            return QVERR_DATA_INVALID;
        // Makes sure that the length octets themselves are readable before the loop touches them;
        // the content is tested separately below.
        if (avail < 2u + n)
            return QVERR_DATA_INVALID;
        std::uint32_t value = 0;
        for (unsigned i = 0; i < n; ++i)
            value = (value << 8) | p[2 + i];
        h.head = 2 + n;
        h.content = value;
    }
    h.total = std::uint64_t(h.head) + h.content;
    // Without wholeElement a length reaching past avail is accepted, so such a caller must compare
    // total with its own limit, as CQV_ASN1::Check does.
    if (wholeElement && h.total > avail)
        return QVERR_DATA_INVALID;
    return 0;
}

// Length octets of a content length: short form below 128, else 0x80 + n and n octets.
unsigned LengthOctets(std::uint32_t length, unsigned char out[5])
{
    if (length < 0x80) {
        out[0] = static_cast<unsigned char>(length);
        return 1;
    }
    unsigned n = 0;
    // Counts the significant octets, so the length takes the fewest possible: 300 gives n = 2 and
    // the octets 82 01 2C, and the result 3 is the number of octets written. Four octets plus the
    // leading one fill out exactly.
    for (std::uint32_t v = length; v != 0; v >>= 8)
        ++n;
    out[0] = static_cast<unsigned char>(0x80 + n);
    for (unsigned i = 0; i < n; ++i)
        out[1 + i] = static_cast<unsigned char>(length >> (8 * (n - 1 - i)));
    return 1 + n;
}

// Owned buffers are plain arrays: allocation failures become codes, not exceptions.
unsigned char* NewBytes(std::uint64_t n)
{
    // Callers pass sizes that already include the zero terminator. Refusing more than 32 bits here
    // is what makes their later casts of the total to a 32-bit length lossless.
    if (n > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    return new (std::nothrow) unsigned char[static_cast<std::size_t>(n)];
}

// Resets pointer and length together, so the pair stays consistent and a second release does
// nothing.
void Release(unsigned char*& p, std::uint32_t& length)
{
    delete[] p;
    p = nullptr;
    length = 0;
}

// Replaces (p, length) by a copy of data: 0, or -6021 (left empty). Null or empty data leaves it
// empty and gives 0.
std::uint32_t CopyInto(unsigned char*& p, std::uint32_t& length, const unsigned char* data,
                       std::uint32_t n)
{
    // The old buffer goes before data is read, so data must not point into the buffer being
    // replaced.
    Release(p, length);
    if (data == nullptr || n == 0)
        return 0;
    // One byte more than the length holds a zero terminator that the stored length does not count.
    // The sum is formed in 64 bits so that the largest n cannot wrap to 0.
    unsigned char* copy = NewBytes(std::uint64_t(n) + 1);
    if (copy == nullptr)
        return QVERR_MEMORY;
    std::memcpy(copy, data, n);
    copy[n] = 0;
    p = copy;
    length = n;
    return 0;
}

// The bounded length getters share one body: which = 0 total, 1 content, 2 header.
std::uint32_t LengthField(const unsigned char* tlv, std::uint64_t avail, bool wholeElement,
                          int which, std::uint32_t& code)
{
    code = 0;
    // An error code comes back as the value too, and as an unsigned number it looks like a huge
    // length. Callers tell the two apart by the error code, not by the value.
    if (tlv == nullptr)
        return code = QVERR_PARAM;
    TlvHeader h;
    if (std::uint32_t rc = ReadHeader(tlv, avail, wholeElement, h))
        return code = rc;
    // Matters for the pointer-only getters: with a real avail of 32 bits, ReadHeader has already
    // kept the total within that range.
    if (h.total > std::numeric_limits<std::uint32_t>::max())
        return code = QVERR_DATA_INVALID;
    switch (which) {
    case 0: return static_cast<std::uint32_t>(h.total);
    case 1: return h.content;
    default: return h.head;
    }
}

}  // namespace

// ---- CQV_ASN1 -------------------------------------------------------------------------------

CQV_ASN1::CQV_ASN1()
    : m_dwDataLen(0), m_pbData(nullptr), m_dwTempLen(0), m_pbTemp(nullptr), m_dwErrorCode(0)
{
}

// Delegating to the default constructor first sets both pointers to null; the assignment releases
// the old buffers and would otherwise delete garbage.
CQV_ASN1::CQV_ASN1(const CQV_ASN1& other) : CQV_ASN1()
{
    *this = other;
}

CQV_ASN1& CQV_ASN1::operator=(const CQV_ASN1& other)
{
    if (this == &other)
        return *this;
    // The buffers are copied deeply, so each object frees its own. If this first copy fails, the
    // output is left empty and the temporary buffer keeps its earlier bytes; the failure shows
    // only in the error code.
    std::uint32_t rc = CopyInto(m_pbData, m_dwDataLen, other.m_pbData, other.m_dwDataLen);
    if (rc == 0)
        rc = CopyInto(m_pbTemp, m_dwTempLen, other.m_pbTemp, other.m_dwTempLen);
    m_dwErrorCode = rc ? rc : other.m_dwErrorCode;
    return *this;
}

CQV_ASN1::~CQV_ASN1()
{
    FreeASN1Data();
    FreeTemp();
}

void CQV_ASN1::FreeASN1Data() { Release(m_pbData, m_dwDataLen); }

// Null or empty data is no error here: it clears the output and gives 0. The bytes are not checked
// for being a valid encoding.
std::uint32_t CQV_ASN1::SetASN1Data(unsigned char* data, std::uint32_t length)
{
    return m_dwErrorCode = CopyInto(m_pbData, m_dwDataLen, data, length);
}

void CQV_ASN1::FreeTemp() { Release(m_pbTemp, m_dwTempLen); }

std::uint32_t CQV_ASN1::SetTemp(unsigned char* data, std::uint32_t length)
{
    return m_dwErrorCode = CopyInto(m_pbTemp, m_dwTempLen, data, length);
}

std::uint32_t CQV_ASN1::GetErrorCode() { return m_dwErrorCode; }

// Empty content is refused with the old output kept, while a failed allocation drops the old
// output. Append, Insert and Enclose move the output away beforehand for that reason.
int CQV_ASN1::Encode(unsigned char tag, unsigned char* content, std::uint32_t length)
{
    m_dwErrorCode = 0;
    if (content == nullptr || length == 0) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    unsigned char lengthOctets[5];
    const unsigned n = LengthOctets(length, lengthOctets);
    // One tag octet, the length octets and the content: 300 content bytes give 1 + 3 + 300 = 304.
    // NewBytes refuses totals that would not fit m_dwDataLen.
    const std::uint64_t total = 1 + std::uint64_t(n) + length;
    // The new TLV is built before the old output goes, so content may point into it.
    unsigned char* out = NewBytes(total + 1);
    if (out == nullptr) {
        FreeASN1Data();
        m_dwErrorCode = QVERR_MEMORY;
        return 0;
    }
    out[0] = tag;
    std::memcpy(out + 1, lengthOctets, n);
    std::memcpy(out + 1 + n, content, length);
    out[total] = 0;
    FreeASN1Data();
    m_pbData = out;
    m_dwDataLen = static_cast<std::uint32_t>(total);
    return 1;
}

namespace {

// Joins two pieces into one new zero-terminated buffer; null when it cannot be allocated.
unsigned char* Join(const unsigned char* a, std::uint32_t aLen, const unsigned char* b,
                    std::uint32_t bLen, std::uint32_t& outLen)
{
    const std::uint64_t total = std::uint64_t(aLen) + bLen;
    unsigned char* out = NewBytes(total + 1);
    if (out == nullptr)
        return nullptr;
    // The length tests keep memcpy from being called with a null pointer, which happens when a
    // piece is added to an empty output.
    if (aLen)
        std::memcpy(out, a, aLen);
    if (bLen)
        std::memcpy(out + aLen, b, bLen);
    out[total] = 0;
    outLen = static_cast<std::uint32_t>(total);
    return out;
}

}  // namespace

// Common body of Append and Insert. It is no member, so the private error code comes in as a
// reference. The steps are: park the output, encode the piece, join both in the wanted order, drop
// the parked bytes.
static int AddPiece(CQV_ASN1& self, std::uint32_t& code, unsigned char tag, unsigned char* content,
                    std::uint32_t length, bool behind)
{
    // The current output moves to the temporary buffer; every failure moves it back.
    self.FreeTemp();
    // Only the pointer moves, so content that points into the old output stays valid until the
    // join is done.
    self.m_pbTemp = self.m_pbData;
    self.m_dwTempLen = self.m_dwDataLen;
    self.m_pbData = nullptr;
    self.m_dwDataLen = 0;
    // Releases a piece that Encode may have left in the output before putting the parked buffer
    // back; without that the piece would leak.
    auto restore = [&self]() {
        self.FreeASN1Data();
        self.m_pbData = self.m_pbTemp;
        self.m_dwDataLen = self.m_dwTempLen;
        self.m_pbTemp = nullptr;
        self.m_dwTempLen = 0;
    };

    const unsigned char* piece = content;
    std::uint32_t pieceLen = length;
    if (tag != 0) {
        if (!self.Encode(tag, content, length)) {
            const std::uint32_t rc = self.GetErrorCode();
            restore();
            code = rc;
            return 0;
        }
        // The encoded piece now sits in the output buffer, so that buffer may be freed only after
        // Join has copied from it.
        piece = self.m_pbData;
        pieceLen = self.m_dwDataLen;
    } else if (content == nullptr || length == 0) {
        // Encode tests its own input, so the raw form for tag 0 has to refuse null or empty
        // content here.
        restore();
        code = QVERR_PARAM;
        return 0;
    }

    std::uint32_t joinedLen = 0;
    unsigned char* joined =
        behind ? Join(self.m_pbTemp, self.m_dwTempLen, piece, pieceLen, joinedLen)
               : Join(piece, pieceLen, self.m_pbTemp, self.m_dwTempLen, joinedLen);
    // The parked output is still untouched at this point, so restoring it undoes the whole step.
    if (joined == nullptr) {
        restore();
        code = QVERR_MEMORY;
        return 0;
    }
    self.FreeASN1Data();
    self.m_pbData = joined;
    self.m_dwDataLen = joinedLen;
    self.FreeTemp();
    code = 0;
    return 1;
}

int CQV_ASN1::Append(unsigned char tag, unsigned char* content, std::uint32_t length)
{
    return AddPiece(*this, m_dwErrorCode, tag, content, length, true);
}

int CQV_ASN1::Insert(unsigned char tag, unsigned char* content, std::uint32_t length)
{
    return AddPiece(*this, m_dwErrorCode, tag, content, length, false);
}

int CQV_ASN1::Enclose(unsigned char tag)
{
    m_dwErrorCode = 0;
    if (m_pbData == nullptr || m_dwDataLen == 0) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    // Parking the output lets Encode read it as content, and keeps it alive if Encode fails and
    // frees its own output buffer. An output of 02 01 05 enclosed with tag 0x30 becomes 30 03 02
    // 01 05.
    FreeTemp();
    m_pbTemp = m_pbData;
    m_dwTempLen = m_dwDataLen;
    m_pbData = nullptr;
    m_dwDataLen = 0;
    if (!Encode(tag, m_pbTemp, m_dwTempLen)) {
        const std::uint32_t rc = m_dwErrorCode;
        m_pbData = m_pbTemp;  // keep what was built
        m_dwDataLen = m_dwTempLen;
        m_pbTemp = nullptr;
        m_dwTempLen = 0;
        m_dwErrorCode = rc;
        return 0;
    }
    FreeTemp();
    return 1;
}

int CQV_ASN1::Integer(int value)
{
    // Two's complement, most significant byte first, in the fewest bytes that keep the sign.
    const std::uint32_t v = static_cast<std::uint32_t>(value);
    unsigned char bytes[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    // Skips a leading octet while the next one carries the same sign. 128 is 00 00 00 80 and stops
    // at start = 2, giving 00 80, since a lone 80 would read as -128; -1 shrinks to a single FF.
    // The limit of 3 leaves one octet for 0.
    unsigned start = 0;
    while (start < 3 && ((bytes[start] == 0x00 && bytes[start + 1] < 0x80) ||
                         (bytes[start] == 0xFF && bytes[start + 1] >= 0x80)))
        ++start;
    return Encode(QV_ASN1_INTEGER, bytes + start, 4 - start);
}

int CQV_ASN1::Version(std::uint32_t value) { return Integer(static_cast<int>(value)); }

// The bytes go in unchanged as two's complement, so a first octet of 0x80 or more makes the number
// negative. MultiByteInt is the form for unsigned magnitudes.
int CQV_ASN1::BigInteger(void* content, std::uint32_t length)
{
    return Encode(QV_ASN1_INTEGER, static_cast<unsigned char*>(content), length);
}

int CQV_ASN1::MultiByteInt(unsigned char* magnitude, std::uint32_t length)
{
    m_dwErrorCode = 0;
    if (magnitude == nullptr || length == 0) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    std::uint32_t n = 0;
    unsigned char zero = 0;
    // Built in a buffer of its own because the extra octet needs room in front of the magnitude.
    // Encode copies it, so it is deleted whatever the result. The magnitude 80 01 becomes the
    // content 00 80 01, which stays positive.
    unsigned char* content = Join(&zero, 1, magnitude, length, n);
    if (content == nullptr) {
        m_dwErrorCode = QVERR_MEMORY;
        return 0;
    }
    const int rc = Encode(QV_ASN1_INTEGER, content, n);
    delete[] content;
    return rc;
}

// Adds no count of unused bits: the caller's content must already begin with that octet, 0x00 for
// whole bytes.
int CQV_ASN1::BitString(unsigned char* content, std::uint32_t length)
{
    return Encode(QV_ASN1_BITSTRING, content, length);
}

int CQV_ASN1::OctetString(unsigned char* content, std::uint32_t length)
{
    return Encode(QV_ASN1_OCTETSTRING, content, length);
}

int CQV_ASN1::BMPString(unsigned char* content, std::uint32_t length)
{
    return Encode(QV_ASN1_BMPSTRING, content, length);
}

int CQV_ASN1::Sequence(unsigned char* content, std::uint32_t length)
{
    return Encode(QV_ASN1_SEQUENCE, content, length);
}

int CQV_ASN1::Set(unsigned char* content, std::uint32_t length)
{
    return Encode(QV_ASN1_SET, content, length);
}

int CQV_ASN1::Context(unsigned char* content, std::uint32_t length)
{
    return Encode(QV_ASN1_CONTEXT, content, length);
}

// The number is added to the constructed tag [0], so n = 3 gives A3. It must not exceed 30, since
// 31 in the low bits announces a tag of several octets.
int CQV_ASN1::Context(unsigned char n, unsigned char* content, std::uint32_t length)
{
    return Encode(static_cast<unsigned char>(QV_ASN1_CONTEXT + n), content, length);
}

// Written by hand because Encode refuses empty content. The result is 05 00, with a third byte as
// the uncounted terminator.
int CQV_ASN1::Null()
{
    m_dwErrorCode = 0;
    unsigned char* out = NewBytes(3);
    if (out == nullptr) {
        FreeASN1Data();
        m_dwErrorCode = QVERR_MEMORY;
        return 0;
    }
    out[0] = QV_ASN1_NULL;
    out[1] = 0x00;
    out[2] = 0;
    FreeASN1Data();
    m_pbData = out;
    m_dwDataLen = 2;
    return 1;
}

// Parses the text into subidentifiers and passes them to Encode. Text refused during parsing
// leaves the earlier output in place, as nothing is replaced before Encode runs.
int CQV_ASN1::ObjectID(char* dotted)
{
    m_dwErrorCode = 0;
    if (dotted == nullptr) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    // The text must start with the first arc (0, 1 or 2) and a point.
    if (dotted[0] < '0' || dotted[0] > '2' || dotted[1] != '.') {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    std::vector<unsigned char> work;
    try {
        // Four octets per character are more than any text needs, since a single digit gives one
        // octet and an arc at most five. The buffer therefore does not grow later.
        work.reserve(4 * std::strlen(dotted));
    } catch (const std::bad_alloc&) {
        m_dwErrorCode = QVERR_MEMORY;
        return 0;
    }
    auto writeSubidentifier = [&work](std::uint32_t value) {
        // Base 128, most significant group first, 0x80 on every octet but the last.
        unsigned char groups[5];
        unsigned n = 0;
        // The groups come out lowest first and are written in reverse. 840 splits into 0x48 and 6
        // and is written as 86 48. The loop runs at least once, so an arc of 0 still yields one
        // octet; 32 bits need at most five groups.
        do {
            groups[n++] = static_cast<unsigned char>(value & 0x7F);
            value >>= 7;
        } while (value != 0);
        while (n > 1)
            work.push_back(static_cast<unsigned char>(groups[--n] | 0x80));
        work.push_back(groups[0]);
    };

    const std::uint32_t firstArc = static_cast<std::uint32_t>(dotted[0] - '0');
    bool firstWritten = false;
    std::uint32_t arc = 0;
    bool hasDigits = false;
    try {
        // Starts behind the first arc and its point. The closing zero is treated like a point, so
        // the last arc is written before the loop ends.
        for (const char* c = dotted + 2;; ++c) {
            if (*c >= '0' && *c <= '9') {
                arc = arc * 10 + static_cast<std::uint32_t>(*c - '0');
                hasDigits = true;
            } else if (*c == '.' || *c == '\0') {
                if (hasDigits) {  // an empty arc is skipped
                    // The first two arcs share one subidentifier: 1.2 gives 1 * 40 + 2 = 42, the
                    // octet 2A.
                    writeSubidentifier(firstWritten ? arc : firstArc * 40 + arc);
                    firstWritten = true;
                }
                arc = 0;
                hasDigits = false;
                if (*c == '\0')
                    break;
            } else {
                return 0;  // not an arc: result 0, code stays 0
            }
        }
    } catch (const std::bad_alloc&) {
        m_dwErrorCode = QVERR_MEMORY;
        return 0;
    }
    // Reached by text without a second arc, such as "1.", where no digits followed the point.
    if (work.empty()) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    return Encode(QV_ASN1_OID, work.data(), static_cast<std::uint32_t>(work.size()));
}

// Malformed headers and length mismatches both give 0 with the code left at 0; only null or empty
// input sets a code. The decoder's Check does report a malformed header.
int CQV_ASN1::Check(unsigned char* encoding, std::uint32_t length)
{
    m_dwErrorCode = 0;
    if (encoding == nullptr || length == 0) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    TlvHeader h;
    if (ReadHeader(encoding, length, false, h) != 0)
        return 0;
    // Content reaching past the end, as well as trailing bytes, fails this comparison, so the
    // header can be read without wholeElement.
    return h.total == length ? 1 : 0;
}

std::uint32_t CQV_ASN1::getLength(unsigned char* tlv, std::uint32_t length)
{
    return LengthField(tlv, length, true, 0, m_dwErrorCode);
}

std::uint32_t CQV_ASN1::getContentLength(unsigned char* tlv, std::uint32_t length)
{
    return LengthField(tlv, length, true, 1, m_dwErrorCode);
}

std::uint32_t CQV_ASN1::getHeadLength(unsigned char* tlv, std::uint32_t length)
{
    return LengthField(tlv, length, true, 2, m_dwErrorCode);
}

std::uint32_t CQV_ASN1::getLength(unsigned char* tlv)
{
    return LengthField(tlv, kUnbounded, false, 0, m_dwErrorCode);
}

std::uint32_t CQV_ASN1::getContentLength(unsigned char* tlv)
{
    return LengthField(tlv, kUnbounded, false, 1, m_dwErrorCode);
}

std::uint32_t CQV_ASN1::getHeadLength(unsigned char* tlv)
{
    return LengthField(tlv, kUnbounded, false, 2, m_dwErrorCode);
}

// ---- CQV_ASN1Decode -------------------------------------------------------------------------

CQV_ASN1Decode::CQV_ASN1Decode()
    : m_dwTag(0), m_dwContentLen(0), m_pbContent(nullptr), m_dwErrorCode(0), m_dwTempLen(0),
      m_pbTemp(nullptr)
{
}

CQV_ASN1Decode::CQV_ASN1Decode(const CQV_ASN1Decode& other) : CQV_ASN1Decode()
{
    *this = other;
}

// The tag and, on success, the error code are taken over with the buffers. After a failed copy the
// tag is still the other object's, so the error code has to be read before the content is used.
CQV_ASN1Decode& CQV_ASN1Decode::operator=(const CQV_ASN1Decode& other)
{
    if (this == &other)
        return *this;
    std::uint32_t rc = CopyInto(m_pbContent, m_dwContentLen, other.m_pbContent, other.m_dwContentLen);
    if (rc == 0)
        rc = CopyInto(m_pbTemp, m_dwTempLen, other.m_pbTemp, other.m_dwTempLen);
    m_dwTag = other.m_dwTag;
    m_dwErrorCode = rc ? rc : other.m_dwErrorCode;
    return *this;
}

CQV_ASN1Decode::~CQV_ASN1Decode()
{
    FreeASN1Data();
    FreeTemp();
}

void CQV_ASN1Decode::FreeASN1Data() { Release(m_pbContent, m_dwContentLen); }

// Replaces only the content; m_dwTag keeps the value of the last successful Decode.
std::uint32_t CQV_ASN1Decode::SetASN1Data(unsigned char* data, std::uint32_t length)
{
    return m_dwErrorCode = CopyInto(m_pbContent, m_dwContentLen, data, length);
}

void CQV_ASN1Decode::FreeTemp() { Release(m_pbTemp, m_dwTempLen); }

std::uint32_t CQV_ASN1Decode::SetTemp(unsigned char* data, std::uint32_t length)
{
    return m_dwErrorCode = CopyInto(m_pbTemp, m_dwTempLen, data, length);
}

std::uint32_t CQV_ASN1Decode::GetErrorCode() { return m_dwErrorCode; }

// Reads one octet without a length, so at least one byte must be there. The error code is not
// touched.
unsigned char CQV_ASN1Decode::getType(unsigned char* tlv) { return tlv ? tlv[0] : 0; }

std::uint32_t CQV_ASN1Decode::getLength(unsigned char* tlv, std::uint32_t length)
{
    return LengthField(tlv, length, true, 0, m_dwErrorCode);
}

std::uint32_t CQV_ASN1Decode::getContentLength(unsigned char* tlv, std::uint32_t length)
{
    return LengthField(tlv, length, true, 1, m_dwErrorCode);
}

std::uint32_t CQV_ASN1Decode::getHeadLength(unsigned char* tlv, std::uint32_t length)
{
    return LengthField(tlv, length, true, 2, m_dwErrorCode);
}

// Bytes left over behind a well-formed element give 0 with the code at 0, which tells them from a
// malformed or truncated one.
int CQV_ASN1Decode::Check(unsigned char* encoding, std::uint32_t length)
{
    if (encoding == nullptr || length == 0) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    return getLength(encoding, length) == length ? 1 : 0;
}

// Trailing bytes behind the element are allowed, so it can be called at any position of a larger
// encoding. The input must not lie in this object's own content buffer, which is freed before the
// header is read.
int CQV_ASN1Decode::Decode(unsigned char* tlv, std::uint32_t length)
{
    m_dwErrorCode = 0;
    FreeASN1Data();
    if (tlv == nullptr || length == 0) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    TlvHeader h;
    if (std::uint32_t rc = ReadHeader(tlv, length, true, h)) {
        m_dwErrorCode = rc;
        return 0;
    }
    // The extra byte means that even an empty element such as 05 00 leaves a non-null m_pbContent
    // with length 0.
    unsigned char* copy = NewBytes(std::uint64_t(h.content) + 1);
    if (copy == nullptr) {
        m_dwErrorCode = QVERR_MEMORY;
        return 0;
    }
    if (h.content)
        std::memcpy(copy, tlv + h.head, h.content);
    copy[h.content] = 0;
    m_pbContent = copy;
    m_dwContentLen = h.content;
    // Set only on success; after a failed Decode the tag is still that of the element before,
    // while the content is empty.
    m_dwTag = tlv[0];
    return 1;
}

// A first octet with its high bit set is not sign-extended: the content FF gives 255, whereas
// Integer writes FF for -1. The decoded content stays in the object even when the tag or size is
// refused.
int CQV_ASN1Decode::Version(unsigned char* tlv, std::uint32_t length, std::uint32_t* value)
{
    if (!Decode(tlv, length))
        return 0;
    if (value == nullptr) {
        m_dwErrorCode = QVERR_PARAM;
        return 0;
    }
    // Only one to four content octets fit the value.
    if (m_dwTag != QV_ASN1_INTEGER || m_dwContentLen == 0 || m_dwContentLen > 4) {
        m_dwErrorCode = QVERR_DATA_INVALID;
        return 0;
    }
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < m_dwContentLen; ++i)
        v = (v << 8) | m_pbContent[i];
    *value = v;
    return 1;
}

// The content keeps its leading octet with the count of unused bits; the bit data begins at
// m_pbContent + 1.
int CQV_ASN1Decode::BitString(unsigned char* tlv, std::uint32_t length)
{
    if (!Decode(tlv, length))
        return 0;
    if (m_dwTag != QV_ASN1_BITSTRING) {
        m_dwErrorCode = QVERR_DATA_INVALID;
        return 0;
    }
    return 1;
}

// Leaves the inner elements undecoded in m_pbContent. When the tag differs the result is 0, yet
// the tag and content just decoded remain in the object.
int CQV_ASN1Decode::Sequence(unsigned char* tlv, std::uint32_t length)
{
    if (!Decode(tlv, length))
        return 0;
    if (m_dwTag != QV_ASN1_SEQUENCE) {
        m_dwErrorCode = QVERR_DATA_INVALID;
        return 0;
    }
    return 1;
}

std::string CQV_ASN1Decode::ObjectID(unsigned char* tlv, std::uint32_t length)
{
    if (!Decode(tlv, length))
        return std::string();
    if (m_dwTag != QV_ASN1_OID || m_dwContentLen == 0) {
        m_dwErrorCode = QVERR_DATA_INVALID;
        return std::string();
    }
    const unsigned char* c = m_pbContent;
    const std::uint32_t n = m_dwContentLen;
    // Only a first subidentifier of one octet below 120 (first arc 0, 1 or 2) is read; a last
    // octet with 0x80 set would be a truncated subidentifier.
    if (c[0] / 40 >= 3 || (c[n - 1] & 0x80) != 0) {
        m_dwErrorCode = QVERR_DATA_INVALID;
        return std::string();
    }
    char piece[32];
    // Undoes the joining of the first two arcs: 0x2A is 42, so 42 / 40 = 1 and 42 % 40 = 2 give
    // "1.2.".
    std::snprintf(piece, sizeof piece, "%u.%u.", unsigned(c[0] / 40), unsigned(c[0] % 40));
    std::string text = piece;
    std::uint32_t value = 0;
    for (std::uint32_t i = 1; i < n; ++i) {
        if (c[i] & 0x80) {
            // An octet with 0x80 set has more to follow, so the sum is shifted to make room for
            // the next seven bits. 86 48 gives 6 << 7 = 768, then 768 + 72 = 840.
            value = (value + (c[i] & 0x7F)) << 7;
        } else {
            value += c[i];
            std::snprintf(piece, sizeof piece, "%u.", unsigned(value));
            text += piece;
            value = 0;
        }
    }
    // There is always a point to remove: the text begins with "a.b." and the test of the last
    // octet above ensures that the loop ends on a finished arc.
    text.pop_back();  // the final point
    return text;
}

// Returns a distance from offset, not an absolute position, so the caller adds it. For 30 03 02 01
// 05 at offset 0, stepping in gives 2 and stepping over gives 5; at offset 2 both give 3.
static std::uint32_t StepPosition(unsigned char* base, std::uint32_t length, std::uint32_t offset,
                                  std::uint32_t* tag, bool intoConstructed, std::uint32_t& code)
{
    code = 0;
    if (base == nullptr)
        return code = QVERR_PARAM;
    // Reaching the end of the encoding is reported as invalid data too, so a walk should compare
    // its offset with length before the next step. The test also keeps length - offset from
    // wrapping.
    if (offset >= length)
        return code = QVERR_DATA_INVALID;
    const unsigned char* p = base + offset;
    TlvHeader h;
    if (std::uint32_t rc = ReadHeader(p, length - offset, true, h))
        return code = rc;
    if (tag != nullptr)
        *tag = p[0];
    // Only the tags 0x30 and 0xA0 are entered. Other constructed elements, such as a SET or [1],
    // are stepped over, and their content has to be reached through getHeadLength.
    if (intoConstructed && (p[0] == QV_ASN1_SEQUENCE || p[0] == QV_ASN1_CONTEXT))
        return h.head;
    return static_cast<std::uint32_t>(h.total);  // fits: total <= length - offset
}

std::uint32_t CQV_ASN1Decode::getSubPosition(unsigned char* base, std::uint32_t length,
                                             std::uint32_t offset, std::uint32_t* tag)
{
    return StepPosition(base, length, offset, tag, true, m_dwErrorCode);
}

std::uint32_t CQV_ASN1Decode::getNextPosition(unsigned char* base, std::uint32_t length,
                                              std::uint32_t offset, std::uint32_t* tag)
{
    return StepPosition(base, length, offset, tag, false, m_dwErrorCode);
}
