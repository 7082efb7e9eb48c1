/*
 * Keeps two certificate extension values in small integers and converts them to and from DER. The
 * extended usage is a mask over a fixed table of purpose OIDs, which Encode and Decode both walk.
 * The plain usage is a number plus a bit count, because a BIT STRING must know how many of its
 * bits are meant. Setters combine with what is already held, while a successful Decode replaces
 * it.
 */
#include "sealcodec/C_QOR_KeyUsage.h"

#include "sealcodec/QOR_ExtUtil.h"
#include "sealcodec/QOR_Records.h"

#include <cstring>

using namespace qor::der;
using qor::Out;

namespace {

struct Purpose {
    int32_t bit;
    unsigned char oid[10];
    size_t oidLen;
};

// 1.3.6.1.5.5.7.3.x and the two Microsoft purposes, in the order they are written.
const Purpose kPurposes[] = {
    {1, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}, 8},
    {2, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02}, 8},
    {4, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x03}, 8},
    {8, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x04}, 8},
    {16, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08}, 8},
    {32, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x02}, 10},
    {64, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0A, 0x03, 0x04}, 10},
};

// Accepts exactly one table bit, so a combination such as 3 (1 and 2 together) is refused and
// callers set purposes one by one.
bool KnownPurpose(long bit)
{
    for (const auto& p : kPurposes)
        if (p.bit == bit) return true;
    return false;
}

constexpr int kMaxKeyUsageBytes = 4;  // the value is held in 32 bits

}  // namespace

// ---- C_QOR_ExtKeyUsage -------------------------------------------------------------------------

C_QOR_ExtKeyUsage::C_QOR_ExtKeyUsage() : mask(0) {}
C_QOR_ExtKeyUsage::C_QOR_ExtKeyUsage(const C_QOR_ExtKeyUsage& other) = default;
C_QOR_ExtKeyUsage& C_QOR_ExtKeyUsage::operator=(const C_QOR_ExtKeyUsage& other) = default;
C_QOR_ExtKeyUsage::~C_QOR_ExtKeyUsage() = default;

long C_QOR_ExtKeyUsage::SetExtUsage(long bit)
{
    if (KnownPurpose(bit)) mask |= static_cast<int32_t>(bit);
    return QOR_OK;
}

long C_QOR_ExtKeyUsage::GetExtUsage(long bit) { return (KnownPurpose(bit) && (mask & bit)) ? 1 : 0; }

long C_QOR_ExtKeyUsage::Encode(unsigned char* out)
try {
    Out content;
    // The table order decides the output, not the order of the SetExtUsage calls. An empty mask
    // gives an empty SEQUENCE.
    for (const auto& p : kPurposes)
        if (mask & p.bit) qor::AppendWrapped(content, kOid, Out(p.oid, p.oid + p.oidLen));
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_ExtKeyUsage::Decode(long len, unsigned char* der)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem whole, e;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    // Cleared after the outer header is accepted: a wrong outer element keeps the old mask, a bad
    // entry further on leaves the purposes read so far.
    mask = 0;
    Reader r(whole.content, whole.contentLen);
    while (!r.atEnd()) {
        if (!r.next(kOid, e)) return QOR_ERR_DER;
        // An OID outside the table sets no bit, so it is lost when the value is encoded again.
        for (const auto& p : kPurposes)
            if (qor::OidIs(e, p.oid, p.oidLen)) mask |= p.bit;
    }
    return QOR_OK;
}

// ---- C_QOR_KeyUsage ----------------------------------------------------------------------------

C_QOR_KeyUsage::C_QOR_KeyUsage() : value(0), bitCount(0) {}
C_QOR_KeyUsage::C_QOR_KeyUsage(const C_QOR_KeyUsage& other) = default;
C_QOR_KeyUsage& C_QOR_KeyUsage::operator=(const C_QOR_KeyUsage& other) = default;
C_QOR_KeyUsage::~C_QOR_KeyUsage() = default;

long C_QOR_KeyUsage::SetUsage(long n)
{
    if (n < 1 || n > 9) return QOR_OK;
    auto v = static_cast<uint32_t>(value);
    // A higher usage makes room below the bits held. Usage 1 gives value 1, count 1; usage 3 then
    // gives (1 << 2) | 1 = 101b, count 3; usage 2 then sets 1 << (3 - 2), giving 111b.
    if (n > bitCount) {
        v = (v << (n - bitCount)) | 1u;
        bitCount = static_cast<int32_t>(n);
    } else {
        v |= 1u << (bitCount - n);
    }
    value = static_cast<int32_t>(v);
    return QOR_OK;
}

long C_QOR_KeyUsage::GetUsage(long n)
{
    if (n < 1 || n > 9 || n > bitCount) return 0;
    return ((static_cast<uint32_t>(value) >> (bitCount - n)) & 1u) ? 1 : 0;
}

long C_QOR_KeyUsage::Encode(unsigned char* out)
{
    if (bitCount <= 0) return 0;
    // Whole bytes when the count is a multiple of eight (never eight unused bits).
    long bytes = (bitCount % 8 == 0) ? bitCount / 8 : bitCount / 8 + 1;
    long unused = bytes * 8 - bitCount;
    // Widened to 64 bits so that moving a full 32-bit value up by as much as seven loses nothing.
    // Value 101b with count 3 has five unused bits and goes out as 03 02 05 A0.
    uint64_t shifted = static_cast<uint64_t>(static_cast<uint32_t>(value)) << unused;
    long total = 2 + 1 + bytes;
    if (out) {
        unsigned char* p = PutHeader(out, kBitString, bytes + 1);
        *p++ = static_cast<unsigned char>(unused);
        for (long i = bytes - 1; i >= 0; --i) *p++ = static_cast<unsigned char>(shifted >> (8 * i));
    }
    return total;
}

long C_QOR_KeyUsage::Decode(long len, unsigned char* der)
{
    // Absent input counts as success and leaves the held usages alone.
    if (!der || len <= 0) return QOR_OK;
    Elem e;
    if (!ReadHeader(der, len, e) || e.tag != kBitString || e.contentLen < 1) return QOR_ERR_DER;
    long bytes = e.contentLen - 1;
    unsigned unused = e.content[0];
    if (unused > 7 || bytes > kMaxKeyUsageBytes || (bytes == 0 && unused != 0)) return QOR_ERR_DER;
    uint64_t v = 0;
    for (long i = 0; i < bytes; ++i) v = (v << 8) | e.content[1 + i];
    // Undoes the shift of Encode: A0 with five unused bits becomes 101b, count 3. Trailing zero
    // bits of the input stay in the count, so they are written back.
    value = static_cast<int32_t>(static_cast<uint32_t>(v >> unused));
    bitCount = static_cast<int32_t>(bytes * 8 - unused);
    return QOR_OK;
}
