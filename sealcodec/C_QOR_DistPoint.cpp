/*
 * Converts a DistributionPoint between DER and the fields of an object, and keeps a list of up to
 * sixteen points as finished DER. The list neither parses the fields of its points nor builds
 * them: it copies each point's bytes in and out. Name and reason coding sits in free functions in
 * namespace qor, which the point class calls on its own members. Parts that DER carries under an
 * IMPLICIT context tag are held in memory under their universal tag, so encoding overwrites the
 * first byte one way and decoding overwrites it back.
 */
#include "sealcodec/C_QOR_DistPoint.h"

#include "sealcodec/QOR_Records.h"

#include <cstdlib>
#include <cstring>

using namespace qor::der;
using qor::Out;

namespace qor {

// The highest reason sits at the lowest bit, so a higher reason first shifts the earlier ones up.
// From 0 and 0, reason 3 gives register 1 and highest 3; reason 1 then sets bit 2, giving binary
// 101; reason 5 shifts that by 2 and sets bit 0, giving binary 10101 and highest 5.
void ReasonSet(int32_t& reg, int32_t& highest, long r)
{
    // A reason outside 1 to 7 changes nothing, and SetReason still returns QOR_OK for it.
    if (r < 1 || r > 7) return;
    auto bits = static_cast<uint32_t>(reg);
    if (r > highest) {
        // A negative highest counts as 0. Shifting a 32-bit value by 32 or more is undefined in
        // C++, so such a shift is replaced by an empty register; the branch for lower reasons has
        // the same limit.
        long shift = r - (highest > 0 ? highest : 0);
        bits = shift >= 32 ? 0u : bits << shift;
        bits |= 1u;
        highest = static_cast<int32_t>(r);
    } else if (highest - r < 32) {
        bits |= 1u << (highest - r);
    }
    reg = static_cast<int32_t>(bits);
}

long ReasonGet(int32_t reg, int32_t highest, long r)
{
    // A reason above the highest one was never set, and testing that first keeps the shift count
    // from going negative.
    if (r < 1 || r > 7 || r > highest || highest - r >= 32) return 0;
    // With register binary 10101 and highest 5, reason 3 reads bit 2 and gives 1, while reason 4
    // reads bit 1 and gives 0.
    return (static_cast<uint32_t>(reg) >> (highest - r)) & 1u;
}

void AppendDistPointName(const distpointname_struct* name, Out& out)
{
    if (!name) return;
    if (name->choice == 1 && name->fullName && name->fullName->data && name->fullName->len > 0) {
        // fullName [0] IMPLICIT GeneralNames inside the explicit [0].
        Out inner(name->fullName->data, name->fullName->data + name->fullName->len);
        // The stored name starts with the SEQUENCE tag. An IMPLICIT tag takes its place in the
        // same single octet, so the length bytes stay valid; the change is made on the copy, not
        // on the record.
        inner[0] = 0xA0;
        AppendWrapped(out, 0xA0, inner);
    } else if (name->choice == 2 && name->relativeName) {
        // nameRelativeToCRLIssuer [1] IMPLICIT RelativeDistinguishedName: one SET of every slot.
        Out rdn;
        for (int slot = 0; slot < 10; ++slot) {
            const nameofdn_struct* v = *DnSlot(name->relativeName, slot);
            if (!v) continue;
            Out one;
            AppendDnSlotAttribute(slot, v, one);  // SET { SEQUENCE { ... } }
            Elem set;
            // AppendDnSlotAttribute wraps every attribute in its own SET. Only the content of that
            // SET is kept, so that all attributes end up side by side in the one SET that [1]
            // stands for.
            ReadHeader(one.data(), static_cast<long>(one.size()), set);
            AppendBytes(rdn, set.content, set.contentLen);
        }
        AppendWrapped(out, 0xA0, Wrap(0xA1, rdn));
    }
}

// Builds the result in a fresh record and swaps it in only after everything has parsed, so *name
// is untouched on failure. The old *name is freed, so it must be null or a record the caller owns.
long DecodeDistPointName(const Elem& outer, distpointname_struct** name)
{
    if (outer.tag != 0xA0) return QOR_ERR_DER;
    Elem inner;
    // The CHOICE must fill the explicit [0] exactly and carry a context tag; trailing bytes after
    // it are an error.
    if (!ReadHeader(outer.content, outer.contentLen, inner) || inner.total() != outer.contentLen ||
        (inner.tag & 0xC0) != 0x80)
        return QOR_ERR_DER;
    distpointname_struct* n = DistPointNameNew();
    if (!n) return QOR_ERR_MEMORY;
    long rc = QOR_OK;
    switch (inner.tag & 0x1F) {
    case 0:
        n->choice = 1;
        rc = BufferSetBytes(&n->fullName, inner.start, inner.total());
        // Puts the SEQUENCE tag back in place of the IMPLICIT [0], which is the form
        // AppendDistPointName expects to find.
        if (rc == QOR_OK) n->fullName->data[0] = kSequence;
        break;
    case 1: {
        n->choice = 2;
        if (!(n->relativeName = DnRecordNew())) {
            rc = QOR_ERR_MEMORY;
            break;
        }
        // The SET header was replaced by [1], so the attributes follow one another directly and
        // each is handed to the slot record.
        Reader r(inner.content, inner.contentLen);
        Elem atv;
        while (rc == QOR_OK && !r.atEnd()) {
            if (!r.next(kSequence, atv)) rc = QOR_ERR_DER;
            else rc = DnRecordTakeAttribute(n->relativeName, atv);
        }
        break;
    }
    default:
        break;  // another choice: the record says 0
    }
    if (rc != QOR_OK) {
        DistPointNameFree(n);
        return rc;
    }
    DistPointNameFree(*name);
    *name = n;
    return QOR_OK;
}

}  // namespace qor

// ---- C_QOR_DistPoint --------------------------------------------------------------------------

C_QOR_DistPoint::C_QOR_DistPoint() : distPointName(nullptr), reasons(0), highestReason(0), crlIssuer(nullptr) {}

C_QOR_DistPoint::C_QOR_DistPoint(const C_QOR_DistPoint& o)
    : distPointName(DistPointNameDup(o.distPointName)), reasons(o.reasons), highestReason(o.highestReason),
      crlIssuer(BufferDup(o.crlIssuer))
{
}

C_QOR_DistPoint& C_QOR_DistPoint::operator=(const C_QOR_DistPoint& o)
{
    // The old members are freed before the other object's are copied, so self-assignment would
    // read freed memory without this test.
    if (this != &o) {
        DistPointNameFree(distPointName);
        BufferFree(crlIssuer);
        distPointName = DistPointNameDup(o.distPointName);
        reasons = o.reasons;
        highestReason = o.highestReason;
        crlIssuer = BufferDup(o.crlIssuer);
    }
    return *this;
}

C_QOR_DistPoint::~C_QOR_DistPoint()
{
    DistPointNameFree(distPointName);
    BufferFree(crlIssuer);
}

long C_QOR_DistPoint::SetDistPointName(distpointname_struct* name)
{
    if (!name) return QOR_ERR_PARAM;
    // The copy is made before the old name is released, so running out of memory leaves the old
    // name in place.
    distpointname_struct* copy = DistPointNameDup(name);
    if (!copy) return QOR_ERR_MEMORY;
    DistPointNameFree(distPointName);
    distPointName = copy;
    return QOR_OK;
}

distpointname_struct* C_QOR_DistPoint::GetDistPointName() { return distPointName; }
long C_QOR_DistPoint::SetIssuer(buffer_struct* v) { return BufferSetField(&crlIssuer, v); }
buffer_struct* C_QOR_DistPoint::GetIssuer() { return crlIssuer; }

long C_QOR_DistPoint::SetReason(long r)
{
    qor::ReasonSet(reasons, highestReason, r);
    return QOR_OK;
}

long C_QOR_DistPoint::GetReason(long r) { return qor::ReasonGet(reasons, highestReason, r); }

long C_QOR_DistPoint::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        Out body;
        qor::AppendDistPointName(distPointName, body);
        if (reasons != 0) {
            // The element is appended under its universal tag first; its start is remembered so
            // the tag byte can be overwritten with [1] IMPLICIT. The highest reason serves as the
            // number of bits in the BIT STRING.
            size_t at = body.size();
            if (Append(body, [&](unsigned char* p) { return EncodeBitFlags(static_cast<uint32_t>(reasons), highestReason, p); }) < 0)
                return QOR_ERR_DER;
            body[at] = 0x81;
        }
        if (crlIssuer && crlIssuer->data && crlIssuer->len > 0) {
            size_t at = body.size();
            qor::AppendBytes(body, crlIssuer->data, crlIssuer->len);
            // The stored issuer begins with a SEQUENCE tag, which becomes constructed [2]
            // IMPLICIT.
            body[at] = 0xA2;
        }
        return Emit(Wrap(kSequence, body), out);
    });
}

long C_QOR_DistPoint::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_ERR_PARAM;
        Elem whole;
        if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
        // Tags are rewritten on a private copy; the caller's bytes stay as they are.
        Out copy(whole.content, whole.content + whole.contentLen);
        Reader r(copy.data(), static_cast<long>(copy.size()));
        int last = -1;
        Elem e;
        while (!r.atEnd()) {
            if (!r.next(e) || (e.tag & 0xC0) != 0x80) return QOR_ERR_DER;
            int number = e.tag & 0x1F;
            // Context numbers must rise strictly, which rejects both repeated fields and fields
            // out of order: [2] after [0] is accepted, [0] after [1] is not.
            if (number <= last || number > 2) return QOR_ERR_DER;
            last = number;
            long rc = QOR_OK;
            if (number == 0) {
                rc = qor::DecodeDistPointName(e, &distPointName);
            } else if (number == 1) {
                auto* p = const_cast<unsigned char*>(e.start);
                // DecodeBitFlags is given an ordinary BIT STRING, so the tag is restored first.
                // The reader has already moved past this element, so the write does not disturb
                // the loop.
                p[0] = kBitString;
                long flags = 0, bits = 0;
                rc = DecodeBitFlags(p, e.total(), &flags, &bits);
                if (rc == QOR_OK) {
                    reasons = static_cast<int32_t>(flags);
                    highestReason = static_cast<int32_t>(bits);
                }
            } else {
                auto* p = const_cast<unsigned char*>(e.start);
                // Stores the issuer as a GeneralNames SEQUENCE, the same form SetIssuer takes.
                p[0] = kSequence;
                rc = BufferSetBytes(&crlIssuer, p, e.total());
            }
            if (rc != QOR_OK) return rc;
        }
        return QOR_OK;
    });
}

// ---- C_QOR_CRLDistPoints ----------------------------------------------------------------------

C_QOR_CRLDistPoints::C_QOR_CRLDistPoints() : count(0), points{} {}

C_QOR_CRLDistPoints::C_QOR_CRLDistPoints(const C_QOR_CRLDistPoints& o) : count(o.count), points{}
{
    for (int i = 0; i < QOR_DISTPOINTS_MAX; ++i) points[i] = BufferDup(o.points[i]);
}

C_QOR_CRLDistPoints& C_QOR_CRLDistPoints::operator=(const C_QOR_CRLDistPoints& o)
{
    if (this != &o) {
        Clear();
        for (int i = 0; i < QOR_DISTPOINTS_MAX; ++i) points[i] = BufferDup(o.points[i]);
        count = o.count;
    }
    return *this;
}

C_QOR_CRLDistPoints::~C_QOR_CRLDistPoints() { Clear(); }

void C_QOR_CRLDistPoints::Clear()
{
    for (auto& p : points) p = BufferFree(p);
    count = 0;
}

long C_QOR_CRLDistPoints::AddDistPoint(buffer_struct* point)
{
    if (!point || !point->data || point->len <= 0) return QOR_ERR_PARAM;
    // The full check comes before the copy, and count rises only once the copy is stored, so a
    // failed call leaves the list unchanged.
    if (count < 0 || count >= QOR_DISTPOINTS_MAX) return QOR_ERR_FULL;
    buffer_struct* copy = BufferDup(point);
    if (!copy) return QOR_ERR_MEMORY;
    BufferFree(points[count]);
    points[count++] = copy;
    return QOR_OK;
}

long C_QOR_CRLDistPoints::GetDistPointCount() { return count; }

buffer_struct* C_QOR_CRLDistPoints::GetDistPoint(long index)
{
    // The index starts at 1 and is checked against the table size rather than the count; an empty
    // slot gives null.
    return (index >= 1 && index <= QOR_DISTPOINTS_MAX) ? points[index - 1] : nullptr;
}

long C_QOR_CRLDistPoints::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        Out body;
        for (int i = 0; i < count && i < QOR_DISTPOINTS_MAX; ++i)
            if (points[i]) qor::AppendBytes(body, points[i]->data, points[i]->len);
        return Emit(Wrap(kSequence, body), out);
    });
}

long C_QOR_CRLDistPoints::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_ERR_PARAM;
        Elem whole, e;
        if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
        Reader r(whole.content, whole.contentLen);
        int32_t n = 0;
        while (!r.atEnd()) {
            if (!r.next(kSequence, e)) return QOR_ERR_DER;
            if (n >= QOR_DISTPOINTS_MAX) {
                count = n;  // the first sixteen are kept
                return QOR_ERR_FULL;
            }
            long rc = BufferSetBytes(&points[n], e.start, e.total());
            if (rc != QOR_OK) return rc;
            ++n;
        }
        // Slots past the new end may still hold points of an earlier list. If five were held and
        // two are read, slots 2 to 4 are released here before the count becomes 2.
        for (int i = n; i < QOR_DISTPOINTS_MAX; ++i) points[i] = BufferFree(points[i]);
        count = n;
        return QOR_OK;
    });
}
