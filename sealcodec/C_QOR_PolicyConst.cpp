/*
 * Holds the values of the policy constraints and policy mappings extensions and converts them to
 * and from DER. The constraints are two optional numbers with -1 for absent. The mappings are
 * records of two OIDs kept as arc arrays: AddMapping creates an empty one, and the side setters
 * then fill it by an index that starts at 1. Encoding a list measures each mapping, makes room and
 * writes it, and decoding links a record into the list once it has been read completely.
 */
#include "sealcodec/C_QOR_PolicyConst.h"

#include "sealcodec/QOR_ExtUtil.h"
#include "sealcodec/QOR_Records.h"

#include <cstdlib>
#include <cstring>

using namespace qor::der;
using qor::Out;

namespace {

bool ContextSpecific(unsigned char tag) { return (tag & 0xC0) == 0x80; }

// Clears the side before writing, so that a three-arc identifier does not keep the last two arcs
// of an earlier five-arc one. Bad arguments are refused before that and leave the side unchanged.
long SetSide(long* side, long (*arcs)[12], long n)
{
    if (!arcs || n < 0 || n > 12) return QOR_ERR_PARAM;
    qor::ArcsClear(side);
    for (long i = 0; i < n; ++i) side[i] = (*arcs)[i];
    return QOR_OK;
}

// Copies all twelve arcs, used or not, and reports the number in use through n when it is given. A
// null arcs counts as success and leaves n unset.
long GetSide(const long* side, long (*arcs)[12], long* n)
{
    if (!arcs) return QOR_OK;
    for (int i = 0; i < 12; ++i) (*arcs)[i] = side[i];
    if (n) *n = qor::ArcCount(side);
    return QOR_OK;
}

}  // namespace

policymap_struct* PolicyMapNew()
{
    auto* m = static_cast<policymap_struct*>(malloc(sizeof(policymap_struct)));
    // Filling every byte with FF makes each long -1, the mark for no arc, so both sides start
    // empty.
    if (m) memset(m, 0xFF, sizeof *m);
    return m;
}

policymap_struct* PolicyMapFree(policymap_struct* map)
{
    free(map);
    return nullptr;
}

// ---- C_QOR_PolicyConst -------------------------------------------------------------------------

C_QOR_PolicyConst::C_QOR_PolicyConst() : maximum(10), inhibitPolicyMapping(-1), requireExplicitPolicy(-1) {}
C_QOR_PolicyConst::C_QOR_PolicyConst(const C_QOR_PolicyConst& other) = default;
C_QOR_PolicyConst& C_QOR_PolicyConst::operator=(const C_QOR_PolicyConst& other) = default;
C_QOR_PolicyConst::~C_QOR_PolicyConst() = default;

// The bound is tested when a setter runs, so it has to be raised first: with the initial 10,
// SetReqPolicy(11) is refused until SetMaxValue(11) has been called. Numbers already held or
// decoded are not compared with it.
long C_QOR_PolicyConst::SetMaxValue(long v)
{
    if (v <= 0 || v > 0x7FFFFFFFL) return QOR_ERR_PARAM;
    maximum = static_cast<int32_t>(v);
    return QOR_OK;
}

long C_QOR_PolicyConst::SetPolicyMapping(long v)
{
    if (v < 0 || v > maximum) return QOR_ERR_PARAM;
    inhibitPolicyMapping = static_cast<int32_t>(v);
    return QOR_OK;
}

long C_QOR_PolicyConst::SetReqPolicy(long v)
{
    if (v < 0 || v > maximum) return QOR_ERR_PARAM;
    requireExplicitPolicy = static_cast<int32_t>(v);
    return QOR_OK;
}

long C_QOR_PolicyConst::GetPolicyMapping() { return inhibitPolicyMapping; }
long C_QOR_PolicyConst::GetReqPolicy() { return requireExplicitPolicy; }

long C_QOR_PolicyConst::Encode(unsigned char* out)
try {
    Out content;
    // Zero is a real value and is written; only the absent mark, -1, is left out. With both absent
    // the result is an empty SEQUENCE.
    if (requireExplicitPolicy >= 0) qor::AppendTaggedInteger(content, 0x80, requireExplicitPolicy);
    if (inhibitPolicyMapping >= 0) qor::AppendTaggedInteger(content, 0x81, inhibitPolicyMapping);
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_PolicyConst::Decode(long len, unsigned char* der)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem whole, e;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    // Both go back to absent once the outer header is accepted, so a field missing from the new
    // value does not keep its old number.
    requireExplicitPolicy = inhibitPolicyMapping = -1;
    Reader r(whole.content, whole.contentLen);
    while (!r.atEnd()) {
        long v = 0;
        if (!r.next(e) || !ContextSpecific(e.tag)) return QOR_ERR_DER;
        int number = e.tag & 0x1F;
        // Higher context tags are passed over without an error. The order is not checked, and a
        // repeated tag overwrites the earlier value.
        if (number > 1) continue;
        if (!qor::ContentToLong(e, &v)) return QOR_ERR_DER;
        (number == 0 ? requireExplicitPolicy : inhibitPolicyMapping) = static_cast<int32_t>(v);
    }
    return QOR_OK;
}

// ---- C_QOR_PolicyMaps --------------------------------------------------------------------------

C_QOR_PolicyMaps::C_QOR_PolicyMaps() : count(0)
{
    for (auto& m : mappings) m = nullptr;
}

// The default constructor must run first: the assignment begins with Clear, which frees whatever
// the slots point to.
C_QOR_PolicyMaps::C_QOR_PolicyMaps(const C_QOR_PolicyMaps& other) : C_QOR_PolicyMaps() { *this = other; }

C_QOR_PolicyMaps& C_QOR_PolicyMaps::operator=(const C_QOR_PolicyMaps& other)
{
    if (this == &other) return *this;
    Clear();
    for (int i = 0; i < other.count; ++i) {
        // A mapping whose record cannot be allocated is dropped, and the next one takes its slot.
        // The records hold plain numbers and no pointers, so a struct assignment copies them
        // fully.
        if (!other.mappings[i] || !(mappings[count] = PolicyMapNew())) continue;
        *mappings[count++] = *other.mappings[i];
    }
    return *this;
}

C_QOR_PolicyMaps::~C_QOR_PolicyMaps() { Clear(); }

// Nulls the slots as well as the count. Elsewhere the count rises only together with a stored
// record, so slots below it can be used without a null test.
void C_QOR_PolicyMaps::Clear()
{
    for (auto& m : mappings) m = PolicyMapFree(m);
    count = 0;
}

long C_QOR_PolicyMaps::AddMapping()
{
    if (count >= QOR_POLICYMAPS_MAX) return QOR_ERR_FULL;
    policymap_struct* m = PolicyMapNew();
    if (!m) return QOR_ERR_MEMORY;
    PolicyMapFree(mappings[count]);
    mappings[count++] = m;
    return QOR_OK;
}

long C_QOR_PolicyMaps::GetMappingCount() { return count; }

long C_QOR_PolicyMaps::SetIssDomainID(long index, long (*arcs)[12], long n)
{
    // The mapping must already exist: index 1 on an empty list fails.
    if (index < 1 || index > count) return QOR_ERR_FULL;
    return SetSide(mappings[index - 1]->issuerDomainPolicy, arcs, n);
}

long C_QOR_PolicyMaps::SetSubDomainID(long index, long (*arcs)[12], long n)
{
    if (index < 1 || index > count) return QOR_ERR_FULL;
    return SetSide(mappings[index - 1]->subjectDomainPolicy, arcs, n);
}

long C_QOR_PolicyMaps::GetIssDomainID(long index, long (*arcs)[12], long* n)
{
    if (index < 1 || index > count) return QOR_ERR_FULL;
    return GetSide(mappings[index - 1]->issuerDomainPolicy, arcs, n);
}

long C_QOR_PolicyMaps::GetSubDomainID(long index, long (*arcs)[12], long* n)
{
    if (index < 1 || index > count) return QOR_ERR_FULL;
    return GetSide(mappings[index - 1]->subjectDomainPolicy, arcs, n);
}

long C_QOR_PolicyMaps::EncMapping(long index, unsigned char* out)
try {
    if (index < 1 || index > count) return QOR_ERR_FULL;
    const policymap_struct* m = mappings[index - 1];
    // A mapping with a side not filled in yet has length 0, which Encode takes as a sign to skip
    // it and not as an error.
    if (qor::ArcCount(m->issuerDomainPolicy) == 0 || qor::ArcCount(m->subjectDomainPolicy) == 0 ||
        m->issuerDomainPolicy[0] < 0 || m->subjectDomainPolicy[0] < 0)
        return 0;
    Out content;
    long rc = qor::AppendOidArcs(m->issuerDomainPolicy, content);
    if (rc == QOR_OK) rc = qor::AppendOidArcs(m->subjectDomainPolicy, content);
    if (rc != QOR_OK) return rc;
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_PolicyMaps::Encode(unsigned char* out)
try {
    Out content;
    for (long i = 1; i <= count; ++i) {
        long n = EncMapping(i, nullptr);
        if (n == 0) continue;  // a mapping with an empty side is left out
        if (n < 0) return n;
        size_t at = content.size();
        // Growing the vector may move its storage, so the write address is taken afterwards from
        // the saved offset. The second pass must give the measured length, because the room was
        // made for exactly that.
        content.resize(at + static_cast<size_t>(n));
        if (EncMapping(i, content.data() + at) != n) return QOR_ERR_DER;
    }
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_PolicyMaps::DecMapping(policymap_struct* map, unsigned char* der, long len)
{
    Elem whole, iss, sub;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    Reader r(whole.content, whole.contentLen);
    // A mapping is exactly two OIDs, issuer side first, with nothing after them.
    if (!r.next(kOid, iss) || !r.next(kOid, sub) || !r.atEnd()) return QOR_ERR_DER;
    if (qor::OidElemToArcs(iss, map->issuerDomainPolicy) < 0 || qor::OidElemToArcs(sub, map->subjectDomainPolicy) < 0)
        return QOR_ERR_DER;
    return QOR_OK;
}

long C_QOR_PolicyMaps::Decode(long len, unsigned char* der)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem whole, e;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    if (whole.contentLen == 0) return QOR_OK;  // nothing carried: the mappings stay
    // From here on the old mappings are gone; if a later entry fails, those read before it stay.
    Clear();
    Reader r(whole.content, whole.contentLen);
    while (!r.atEnd()) {
        if (!r.next(e)) return QOR_ERR_DER;
        if (count >= QOR_POLICYMAPS_MAX) return QOR_ERR_FULL;
        policymap_struct* m = PolicyMapNew();
        if (!m) return QOR_ERR_MEMORY;
        long rc = DecMapping(m, const_cast<unsigned char*>(e.start), e.total());
        // The record is not in the list yet, so Clear would not find it and it has to be freed
        // here.
        if (rc != QOR_OK) {
            PolicyMapFree(m);
            return rc;
        }
        mappings[count++] = m;
    }
    return QOR_OK;
}
