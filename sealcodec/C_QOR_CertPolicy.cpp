/*
 * Builds and reads the DER value of a certificatePolicies extension in two layers. One class holds
 * a single policy as a record of identifier arcs and qualifiers, allocated once an identifier is
 * set or a qualifier added, and turns it into DER and back. The other keeps a list of finished DER
 * items and wraps them in one SEQUENCE without looking inside them, so what the first encodes is
 * what the second is given. To have a qualifier written, a caller adds it, sets its type and fills
 * in the matching content; a type without its content is skipped. The record helpers own the
 * nested pointers and allocate with calloc and free.
 */
#include "sealcodec/C_QOR_CertPolicy.h"

#include "sealcodec/QOR_ExtUtil.h"
#include "sealcodec/QOR_Records.h"

#include <cstdlib>
#include <cstring>

using namespace qor::der;
using qor::Out;

namespace {

// Content bytes without tag and length: AppendQualifier wraps them in an OID element, and
// ReadQualifier hands them to OidIs to tell the two qualifier kinds apart.
const unsigned char kOidCps[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01};
const unsigned char kOidUserNotice[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02};
constexpr unsigned char kVisibleString = 0x1A, kBmpString = 0x1E;

// Reading takes these four string types for the organization and for the explicit text. The record
// keeps the bytes but not the tag.
bool DisplayText(unsigned char tag)
{
    return tag == kUtf8String || tag == kIa5String || tag == kVisibleString || tag == kBmpString;
}

// ---- records -----------------------------------------------------------------------------------

usernotice_struct* UserNoticeFree(usernotice_struct* n)
{
    if (n) {
        free(n->noticeRef);
        free(n->explicitText);
        free(n);
    }
    // The null result lets a caller free and clear a pointer, or free and report failure, in one
    // statement, as UserNoticeDup does. The other two Free helpers follow the same pattern.
    return nullptr;
}

policyqualifier_struct* QualifierFree(policyqualifier_struct* q)
{
    if (q) {
        free(q->cpsUri);
        UserNoticeFree(q->userNotice);
        free(q);
    }
    return nullptr;
}

policyinfo_struct* PolicyInfoNew()
{
    auto* p = static_cast<policyinfo_struct*>(calloc(1, sizeof(policyinfo_struct)));
    // Zero is a valid arc, so the zeros from calloc cannot stand for an unused place; each arc is
    // set to -1 instead. The count and the qualifier pointers stay zero.
    if (p)
        for (auto& a : p->policyArcs) a = -1;
    return p;
}

policyinfo_struct* PolicyInfoFree(policyinfo_struct* p)
{
    if (p) {
        // Walks the whole array rather than qualifierCount, which works because unused slots are
        // null and QualifierFree accepts null.
        for (auto& q : p->qualifiers) q = QualifierFree(q);
        free(p);
    }
    return nullptr;
}

usernotice_struct* UserNoticeDup(const usernotice_struct* s)
{
    auto* n = static_cast<usernotice_struct*>(calloc(1, sizeof(usernotice_struct)));
    if (!n) return nullptr;
    if (s->noticeRef) {
        // Plain malloc is enough here, since the assignment below fills the whole structure, and
        // that structure holds no pointers of its own.
        n->noticeRef = static_cast<noticeref_struct*>(malloc(sizeof(noticeref_struct)));
        if (!n->noticeRef) return UserNoticeFree(n);
        *n->noticeRef = *s->noticeRef;
    }
    if (s->explicitText) {
        // Copied by length, not up to the first zero: a two-byte text such as 00 41 00 42 has
        // length 4, while strlen would give 0.
        n->explicitText = qor::TextDup(reinterpret_cast<const unsigned char*>(s->explicitText),
                                       static_cast<size_t>(s->explicitTextLen));
        if (!n->explicitText) return UserNoticeFree(n);
        n->explicitTextLen = s->explicitTextLen;
    }
    return n;
}

policyqualifier_struct* QualifierDup(const policyqualifier_struct* s)
{
    auto* q = static_cast<policyqualifier_struct*>(calloc(1, sizeof(policyqualifier_struct)));
    if (!q) return nullptr;
    q->type = s->type;
    // A failed copy releases the half-built record, so the caller gets either a complete copy or
    // null.
    if (s->cpsUri && !(q->cpsUri = qor::TextDup(s->cpsUri))) return QualifierFree(q);
    if (s->userNotice && !(q->userNotice = UserNoticeDup(s->userNotice))) return QualifierFree(q);
    return q;
}

policyinfo_struct* PolicyInfoDup(const policyinfo_struct* s)
{
    if (!s) return nullptr;
    policyinfo_struct* p = PolicyInfoNew();
    if (!p) return nullptr;
    memcpy(p->policyArcs, s->policyArcs, sizeof p->policyArcs);
    for (int i = 0; i < s->qualifierCount && i < QOR_POLICY_MAX_QUALIFIERS; ++i) {
        if (s->qualifiers[i] && !(p->qualifiers[i] = QualifierDup(s->qualifiers[i]))) return PolicyInfoFree(p);
        // The count follows the position, not the number of copies made. An empty slot between two
        // qualifiers stays in place, and indexes mean the same in the copy as in the source.
        p->qualifierCount = i + 1;
    }
    return p;
}

// ---- encoding ----------------------------------------------------------------------------------

void AppendText(Out& out, unsigned char tag, const char* text, size_t n)
{
    qor::AppendWrapped(out, tag, Out(text, text + n));
}

// Appends one UserNotice element to out. A notice with neither part becomes an empty SEQUENCE,
// while one with an unusable reference appends nothing; ReadUserNotice accepts both as an empty
// notice.
long AppendUserNotice(const usernotice_struct* n, Out& out)
{
    Out content;
    if (const noticeref_struct* ref = n->noticeRef) {
        // The limit of 199 keeps the scan inside the array even if the terminator is absent, so it
        // cannot run on into numberCount.
        size_t orgLen = strnlen(ref->organization, QOR_NOTICE_ORG_SIZE - 1);
        // A reference without organization or numbers leaves the whole notice out.
        if (orgLen == 0 || ref->numberCount <= 0) return QOR_OK;
        Out refContent, numbers;
        AppendText(refContent, kIa5String, ref->organization, orgLen);
        // Clamped to the array size: a numberCount of 20 writes the first 16 numbers.
        int count = ref->numberCount < QOR_NOTICE_MAX_NUMBERS ? ref->numberCount : QOR_NOTICE_MAX_NUMBERS;
        for (int i = 0; i < count; ++i)
            if (Append(numbers, [&](unsigned char* p) { return EncodeInteger(ref->noticeNumbers[i], p); }) < 0)
                return QOR_ERR_DER;
        // The numbers need their own SEQUENCE after the organization, and the reference as a whole
        // must precede the text, because the reading side expects exactly this order.
        qor::AppendWrapped(refContent, kSequence, numbers);
        qor::AppendWrapped(content, kSequence, refContent);
    }
    if (n->explicitText) AppendText(content, kVisibleString, n->explicitText, static_cast<size_t>(n->explicitTextLen));
    qor::AppendWrapped(out, kSequence, content);
    return QOR_OK;
}

long AppendQualifier(const policyqualifier_struct* q, Out& out)
{
    Out content;
    if (q->type == 1 && q->cpsUri) {
        qor::AppendWrapped(content, kOid, Out(kOidCps, kOidCps + sizeof kOidCps));
        AppendText(content, kIa5String, q->cpsUri, strlen(q->cpsUri));
    } else if (q->type == 2 && q->userNotice) {
        qor::AppendWrapped(content, kOid, Out(kOidUserNotice, kOidUserNotice + sizeof kOidUserNotice));
        // The identifier is already in content at this point. If the notice is left out, the
        // qualifier still goes out with the identifier alone, the form ReadUserNotice checks for
        // first.
        long rc = AppendUserNotice(q->userNotice, content);
        if (rc < 0) return rc;
    } else {
        return QOR_OK;
    }
    qor::AppendWrapped(out, kSequence, content);
    return QOR_OK;
}

// ---- decoding ----------------------------------------------------------------------------------

long ReadNoticeRef(const Elem& e, noticeref_struct* ref)
{
    Reader r(e.content, e.contentLen);
    Elem org, numbers, n;
    if (!r.next(org) || !DisplayText(org.tag)) return QOR_ERR_DER;
    // A longer organization is cut, not refused: 250 bytes are stored as the first 199 plus the
    // terminator.
    long orgLen = org.contentLen < QOR_NOTICE_ORG_SIZE - 1 ? org.contentLen : QOR_NOTICE_ORG_SIZE - 1;
    memcpy(ref->organization, org.content, static_cast<size_t>(orgLen));
    ref->organization[orgLen] = 0;
    if (!r.next(kSequence, numbers) || !r.atEnd()) return QOR_ERR_DER;
    Reader list(numbers.content, numbers.contentLen);
    while (!list.atEnd()) {
        long v = 0;
        if (!list.next(kInteger, n) || !qor::ContentToLong(n, &v)) return QOR_ERR_DER;
        // Unlike a long organization, a seventeenth number is an error. The count starts at 0
        // because ReadUserNotice passes a zeroed record.
        if (ref->numberCount >= QOR_NOTICE_MAX_NUMBERS) return QOR_ERR_FULL;
        ref->noticeNumbers[ref->numberCount++] = static_cast<int32_t>(v);
    }
    return QOR_OK;
}

long ReadUserNotice(Reader& qualifier, usernotice_struct* notice)
{
    Elem un, e;
    if (qualifier.atEnd()) return QOR_OK;  // written as the identifier alone: an empty notice
    if (!qualifier.next(kSequence, un)) return QOR_ERR_DER;
    Reader r(un.content, un.contentLen);
    // Both parts are optional, so the tag decides: a SEQUENCE can only be the reference, since the
    // accepted texts have string tags. Peeking leaves a text unread for the step below.
    if (r.peek(e) && e.tag == kSequence) {
        r.next(e);
        notice->noticeRef = static_cast<noticeref_struct*>(calloc(1, sizeof(noticeref_struct)));
        if (!notice->noticeRef) return QOR_ERR_MEMORY;
        long rc = ReadNoticeRef(e, notice->noticeRef);
        if (rc != QOR_OK) return rc;
    }
    if (r.atEnd()) return QOR_OK;
    if (!r.next(e) || !DisplayText(e.tag) || !r.atEnd()) return QOR_ERR_DER;
    notice->explicitText = qor::TextDup(e.content, static_cast<size_t>(e.contentLen));
    if (!notice->explicitText) return QOR_ERR_MEMORY;
    notice->explicitTextLen = static_cast<int32_t>(e.contentLen);
    return QOR_OK;
}

// Fills a zeroed record that the policy already owns. On failure it may stay half filled, and the
// caller must not free it separately.
long ReadQualifier(const Elem& e, policyqualifier_struct* q)
{
    if (e.tag != kSequence) return QOR_ERR_DER;
    Reader r(e.content, e.contentLen);
    Elem id, value;
    if (!r.next(kOid, id)) return QOR_ERR_DER;
    if (qor::OidIs(id, kOidCps, sizeof kOidCps)) {
        q->type = 1;
        if (!r.next(kIa5String, value)) return QOR_ERR_DER;
        q->cpsUri = qor::TextDup(value.content, static_cast<size_t>(value.contentLen));
        return q->cpsUri ? QOR_OK : QOR_ERR_MEMORY;
    }
    if (qor::OidIs(id, kOidUserNotice, sizeof kOidUserNotice)) {
        q->type = 2;
        q->userNotice = static_cast<usernotice_struct*>(calloc(1, sizeof(usernotice_struct)));
        if (!q->userNotice) return QOR_ERR_MEMORY;
        return ReadUserNotice(r, q->userNotice);
    }
    return QOR_OK;  // another qualifier: kept as type 0
}

}  // namespace

// ---- C_QOR_PolicyInfo --------------------------------------------------------------------------

C_QOR_PolicyInfo::C_QOR_PolicyInfo() : info(nullptr) {}

C_QOR_PolicyInfo::C_QOR_PolicyInfo(const C_QOR_PolicyInfo& other) : info(PolicyInfoDup(other.info)) {}

C_QOR_PolicyInfo& C_QOR_PolicyInfo::operator=(const C_QOR_PolicyInfo& other)
{
    if (this != &other) {
        // The old record goes before the copy is made, so self-assignment has to be excluded
        // first. If the copy fails, the object is left without a record, like a new one.
        PolicyInfoFree(info);
        info = PolicyInfoDup(other.info);
    }
    return *this;
}

C_QOR_PolicyInfo::~C_QOR_PolicyInfo() { PolicyInfoFree(info); }

// Called by the two methods that may start a record, SetPolicyOID and AddQaul. The other setters
// return QOR_OK and do nothing while there is no record.
long C_QOR_PolicyInfo::EnsureRecord()
{
    if (!info) info = PolicyInfoNew();
    return info ? QOR_OK : QOR_ERR_MEMORY;
}

// Indexes count from 1: with three qualifiers, 1 to 3 are valid and map to slots 0 to 2. Without a
// record the result is null as well.
policyqualifier_struct* C_QOR_PolicyInfo::Qualifier(long index)
{
    if (!info || index < 1 || index > info->qualifierCount) return nullptr;
    return info->qualifiers[index - 1];
}

// Takes the address of an array of 12 and replaces the whole identifier. With a count of 4, the
// first four arcs are stored and the other eight become -1.
long C_QOR_PolicyInfo::SetPolicyOID(long (*arcs)[12], long count)
{
    if (!arcs || count <= 0 || count > 12) return QOR_ERR_PARAM;
    if (EnsureRecord() != QOR_OK) return QOR_ERR_MEMORY;
    for (int i = 0; i < 12; ++i) info->policyArcs[i] = i < count ? static_cast<int32_t>((*arcs)[i]) : -1;
    return QOR_OK;
}

long C_QOR_PolicyInfo::GetPolicyOID(long (*arcs)[12], long* count)
{
    if (!info) return QOR_OK;
    // The number of arcs is not stored but found by dropping the -1 places from the end: 2, 5, 29,
    // 32, 0 followed by seven times -1 gives 5. Without a record neither output is written.
    long n = 12;
    while (n > 0 && info->policyArcs[n - 1] == -1) --n;
    if (arcs)
        for (int i = 0; i < 12; ++i) (*arcs)[i] = info->policyArcs[i];
    if (count) *count = n;
    return QOR_OK;
}

long C_QOR_PolicyInfo::GetQaulCount() { return info ? info->qualifierCount : 0; }

// Appends an empty qualifier of type 0, whose index is the new GetQaulCount. Nothing is encoded
// for it until SetQaulType and the matching content setter have been called.
long C_QOR_PolicyInfo::AddQaul()
{
    if (EnsureRecord() != QOR_OK) return QOR_ERR_MEMORY;
    if (info->qualifierCount >= QOR_POLICY_MAX_QUALIFIERS) return QOR_ERR_FULL;
    auto* q = static_cast<policyqualifier_struct*>(calloc(1, sizeof(policyqualifier_struct)));
    if (!q) return QOR_ERR_MEMORY;
    QualifierFree(info->qualifiers[info->qualifierCount]);
    info->qualifiers[info->qualifierCount++] = q;
    return QOR_OK;
}

// Changes the type alone. Content set for the other type stays in the record, but AppendQualifier
// writes just the content that belongs to the current type.
long C_QOR_PolicyInfo::SetQaulType(long index, long type)
{
    if (type != 1 && type != 2) return QOR_ERR_PARAM;
    if (!info) return QOR_OK;
    policyqualifier_struct* q = Qualifier(index);
    if (!q) return QOR_ERR_FULL;
    q->type = static_cast<int32_t>(type);
    return QOR_OK;
}

long C_QOR_PolicyInfo::GetQaulType(long index, long* type)
{
    if (!info) return QOR_OK;
    policyqualifier_struct* q = Qualifier(index);
    if (!q) return QOR_ERR_FULL;
    if (type) *type = q->type;
    return QOR_OK;
}

long C_QOR_PolicyInfo::SetQaulCPSuri(long index, char* uri)
{
    if (!info) return QOR_OK;
    policyqualifier_struct* q = Qualifier(index);
    if (!q) return QOR_ERR_FULL;
    if (!uri) return QOR_ERR_PARAM;
    // Copying before freeing keeps the old address when memory runs out, and lets a caller pass
    // back the pointer it got from GetQaulCPSuri.
    char* copy = qor::TextDup(uri);
    if (!copy) return QOR_ERR_MEMORY;
    free(q->cpsUri);
    q->cpsUri = copy;
    return QOR_OK;
}

// The pointer stays owned by the record and ends with it, or with the next SetQaulCPSuri on the
// same index.
char* C_QOR_PolicyInfo::GetQaulCPSuri(long index)
{
    policyqualifier_struct* q = Qualifier(index);
    return q ? q->cpsUri : nullptr;
}

// Updates the parts that are passed: a null text or a null ref leaves that part as it was, so the
// two can be set in separate calls. The type is not changed here.
long C_QOR_PolicyInfo::SetQaulUserNotice(long index, char* text, noticeref_struct* ref)
{
    if (!info) return QOR_OK;
    policyqualifier_struct* q = Qualifier(index);
    if (!q) return QOR_ERR_FULL;
    if (!q->userNotice) {
        q->userNotice = static_cast<usernotice_struct*>(calloc(1, sizeof(usernotice_struct)));
        if (!q->userNotice) return QOR_ERR_MEMORY;
    }
    usernotice_struct* n = q->userNotice;
    if (text) {
        char* copy = qor::TextDup(text);
        if (!copy) return QOR_ERR_MEMORY;
        free(n->explicitText);
        n->explicitText = copy;
        n->explicitTextLen = static_cast<int32_t>(strlen(copy));
    }
    if (ref) {
        if (!n->noticeRef) {
            n->noticeRef = static_cast<noticeref_struct*>(calloc(1, sizeof(noticeref_struct)));
            if (!n->noticeRef) return QOR_ERR_MEMORY;
        }
        *n->noticeRef = *ref;
        // The caller's array may lack a terminator, so the last byte is forced to zero to keep the
        // record's 199-byte limit.
        n->noticeRef->organization[QOR_NOTICE_ORG_SIZE - 1] = 0;
    }
    return QOR_OK;
}

long C_QOR_PolicyInfo::GetQaulUserNotice(long index, char* text, noticeref_struct* ref)
{
    if (!info) return QOR_OK;
    if (index < 1 || index > info->qualifierCount) return QOR_ERR_FULL;
    policyqualifier_struct* q = Qualifier(index);
    if (!q || !q->userNotice) return QOR_OK;
    const usernotice_struct* n = q->userNotice;
    long textLen = n->explicitText ? n->explicitTextLen : 0;
    if (ref) {
        if (n->noticeRef) *ref = *n->noticeRef;
        else memset(ref, 0, sizeof *ref);
    }
    // Sizing call: a text of 3 bytes gives 4. The reference has already been copied by now, so one
    // call can return both the size and the reference.
    if (!text) return textLen + 1;
    if (textLen > 0) memcpy(text, n->explicitText, static_cast<size_t>(textLen));
    text[textLen] = 0;
    return QOR_OK;
}

long C_QOR_PolicyInfo::Encode(unsigned char* out)
try {
    if (!info) return 0;
    long arcs[12];
    for (int i = 0; i < 12; ++i) arcs[i] = info->policyArcs[i];
    // A policy without an identifier is not built, and the result is 0 rather than an error code.
    if (qor::ArcCount(arcs) == 0 || arcs[0] < 0) return 0;
    Out content, qualifiers;
    long rc = qor::AppendOidArcs(arcs, content);
    if (rc < 0) return rc;
    for (int i = 0; i < info->qualifierCount && i < QOR_POLICY_MAX_QUALIFIERS; ++i) {
        if (!info->qualifiers[i]) continue;
        rc = AppendQualifier(info->qualifiers[i], qualifiers);
        if (rc < 0) return rc;
    }
    qor::AppendWrapped(content, kSequence, qualifiers);
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

long C_QOR_PolicyInfo::Decode(long len, unsigned char* der)
try {
    if (!der || len <= 0) return QOR_ERR_PARAM;
    // The old record is dropped before parsing. After an error the object holds what was read up
    // to that point, not its former content.
    info = PolicyInfoFree(info);
    info = PolicyInfoNew();
    if (!info) return QOR_ERR_MEMORY;
    Elem whole, id, list, e;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    Reader r(whole.content, whole.contentLen);
    long arcs[12];
    if (!r.next(kOid, id) || qor::OidElemToArcs(id, arcs) < 0) return QOR_ERR_DER;
    for (int i = 0; i < 12; ++i) info->policyArcs[i] = static_cast<int32_t>(arcs[i]);
    if (!r.next(kSequence, list)) return QOR_ERR_DER;
    Reader items(list.content, list.contentLen);
    while (!items.atEnd()) {
        if (!items.next(e)) return QOR_ERR_DER;
        if (info->qualifierCount >= QOR_POLICY_MAX_QUALIFIERS) return QOR_ERR_FULL;
        auto* q = static_cast<policyqualifier_struct*>(calloc(1, sizeof(policyqualifier_struct)));
        if (!q) return QOR_ERR_MEMORY;
        int slot = info->qualifierCount;
        QualifierFree(info->qualifiers[slot]);
        info->qualifiers[slot] = q;
        // The new qualifier is attached and counted before it is read, so the record owns it on
        // the early return below and frees it later.
        info->qualifierCount = slot + 1;
        long rc = ReadQualifier(e, q);
        if (rc != QOR_OK) return rc;
    }
    return QOR_OK;
} catch (...) {
    return QOR_ERR_MEMORY;
}

// ---- C_QOR_CertPolicy --------------------------------------------------------------------------

C_QOR_CertPolicy::C_QOR_CertPolicy() : count(0)
{
    for (auto& p : policies) p = nullptr;
}

// The delegated constructor sets the slots to null first; the assignment starts with Clear, which
// would otherwise free uninitialized pointers.
C_QOR_CertPolicy::C_QOR_CertPolicy(const C_QOR_CertPolicy& other) : C_QOR_CertPolicy() { *this = other; }

C_QOR_CertPolicy& C_QOR_CertPolicy::operator=(const C_QOR_CertPolicy& other)
{
    if (this == &other) return *this;
    Clear();
    for (int i = 0; i < other.count; ++i) {
        policies[count] = BufferDup(other.policies[i]);
        // The count moves on after a successful copy, so an item that could not be copied is left
        // out and the next one takes its slot. The list has no gaps.
        if (policies[count]) ++count;
    }
    return *this;
}

C_QOR_CertPolicy::~C_QOR_CertPolicy() { Clear(); }

void C_QOR_CertPolicy::Clear()
{
    for (auto& p : policies) p = BufferFree(p);
    count = 0;
}

// Stores a copy, so the caller keeps its own buffer. The limit here is 10 while Decode fills up to
// 12 slots; after decoding 10 or more items, adding gives QOR_ERR_FULL.
long C_QOR_CertPolicy::AddPolicy(buffer_struct* policy)
{
    if (!policy || !policy->data || policy->len <= 0) return QOR_ERR_PARAM;
    if (count >= QOR_CERTPOLICY_MAX_ADD) return QOR_ERR_FULL;
    buffer_struct* copy = BufferDup(policy);
    if (!copy) return QOR_ERR_MEMORY;
    BufferFree(policies[count]);
    policies[count++] = copy;
    return QOR_OK;
}

long C_QOR_CertPolicy::GetPolicyCount() { return count; }

// Counts from 1, gives null outside the range, and leaves the buffer owned by this object.
buffer_struct* C_QOR_CertPolicy::GetPolicy(long index)
{
    return (index >= 1 && index <= count) ? policies[index - 1] : nullptr;
}

long C_QOR_CertPolicy::Encode(unsigned char* out)
try {
    Out content;
    for (int i = 0; i < count; ++i)
        if (policies[i]) qor::AppendBytes(content, policies[i]->data, policies[i]->len);
    return Emit(Wrap(kSequence, content), out);
} catch (...) {
    return QOR_ERR_MEMORY;
}

// Splits the SEQUENCE into its items and stores each with its header, ready for
// C_QOR_PolicyInfo::Decode. An error ends the loop instead of returning, because the release of
// unused slots and the new count must follow in every case once the loop has begun.
long C_QOR_CertPolicy::Decode(long len, unsigned char* der)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem whole, e;
    if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
    Reader r(whole.content, whole.contentLen);
    int n = 0;
    long rc = QOR_OK;
    while (!r.atEnd()) {
        if (!r.next(e) || e.tag != kSequence) {
            rc = QOR_ERR_DER;
            break;
        }
        // A thirteenth item ends the reading with QOR_ERR_FULL, and the first twelve remain
        // available.
        if (n >= QOR_CERTPOLICY_SLOTS) {
            rc = QOR_ERR_FULL;
            break;
        }
        if (BufferSetBytes(&policies[n], e.start, e.total()) != QOR_OK) {
            rc = QOR_ERR_MEMORY;
            break;
        }
        ++n;
    }
    // Slots past the items read are released, so the count always tells what is held.
    for (int i = n; i < QOR_CERTPOLICY_SLOTS; ++i) policies[i] = BufferFree(policies[i]);
    count = n;
    return rc;
}
