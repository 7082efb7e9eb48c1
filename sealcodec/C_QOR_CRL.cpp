/*
 * Builds and reads X.509 revocation lists in DER on two levels: the signed envelope as three
 * parts, and the inner list field by field. Decoding first splits the bytes into element views,
 * then checks each revoked entry but keeps it as bytes; an entry becomes an object when it is
 * asked for or when the list is encoded. The envelope class passes CheckTbsCertList to its
 * helpers, and that check leaves its decoded list in a per-thread slot. A following decode of the
 * same bytes on that thread takes the result over by swapping pointers.
 */
#include "sealcodec/C_QOR_CRL.h"

#include "sealcodec/C_QOR_Cert.h"
#include "sealcodec/QOR_Records.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

using namespace qor::der;
using qor::Out;

namespace {

// Lets unique_ptr release an OpenSSL object, which must go through its own free function and not
// through delete.
struct ExtDeleter {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

bool IsTime(const Elem& e) { return e.tag == kUtcTime || e.tag == kGeneralizedTime; }

// The elements point into the DER they were read from and own nothing, so they hold only while
// those bytes stay in place. extensions means something only when hasExtensions is set.
struct EntryParts {
    Elem whole, serial, date, extensions;
    bool hasExtensions = false;
};

struct ListParts {
    Elem whole, version, sigAlg, issuer, thisUpdate, nextUpdate, extensions;  // extensions: inside [0]
    Elem revoked;  // the SEQUENCE OF entries, when split
    bool hasVersion = false, hasNext = false, hasExtensions = false;
    std::vector<EntryParts> entries;
};

// One revoked entry's parts; false when it is not an entry.
bool SplitEntry(const Elem& entry, EntryParts& p)
{
    if (entry.tag != kSequence) return false;
    p.whole = entry;
    Reader er(entry.content, entry.contentLen);
    // The tag is read freely and tested afterwards, because either time form may stand here.
    if (!er.next(kInteger, p.serial) || !er.next(p.date) || !IsTime(p.date)) return false;
    // Optional. Whatever else follows the date leaves the reader short of its end, and the entry
    // is refused.
    if (er.next(kSequence, p.extensions)) p.hasExtensions = true;
    return er.atEnd();
}

// withEntries false: the revoked list is stepped over, not split.
bool SplitList(const unsigned char* der, long len, ListParts& t, bool withEntries = true)
{
    if (!ReadHeader(der, len, t.whole) || t.whole.tag != kSequence) return false;
    Reader r(t.whole.content, t.whole.contentLen);
    // The version is optional. This relies on next leaving the reader where it is when the tag
    // differs, so that the algorithm is read from the same place.
    if (r.next(kInteger, t.version)) t.hasVersion = true;
    if (!r.next(kSequence, t.sigAlg) || !r.next(kSequence, t.issuer) || !r.next(t.thisUpdate) ||
        !IsTime(t.thisUpdate))
        return false;
    Elem e;
    // nextUpdate is optional too; its time tag alone tells it from the SEQUENCE of revoked entries
    // that may come in its place.
    if (r.peek(e) && IsTime(e)) {
        r.next(t.nextUpdate);
        t.hasNext = true;
    }
    // The read stands before the withEntries test on purpose: the list must be consumed in either
    // case, or the reader would not reach the extensions.
    if (r.next(kSequence, e) && withEntries) {
        // A first pass only counts, so that the vector is allocated once even for a long list. A
        // broken element ends the count early, and the second pass then reports it.
        size_t count = 0;
        for (Reader c(e.content, e.contentLen); !c.atEnd(); ++count)
            if (Elem one; !c.next(one)) break;
        t.entries.reserve(count);
        t.revoked = e;
        Reader list(e.content, e.contentLen);
        Elem entry;
        while (!list.atEnd()) {
            EntryParts p;
            if (!list.next(entry) || !SplitEntry(entry, p)) return false;
            t.entries.push_back(p);
        }
    }
    // The tag is explicit: [0] must hold exactly one SEQUENCE and nothing after it.
    if (r.next(kContext0, e)) {
        Reader x(e.content, e.contentLen);
        if (!x.next(kSequence, t.extensions) || !x.atEnd()) return false;
        t.hasExtensions = true;
    }
    return r.atEnd();
}

long ReplaceTime(datetime_struct** field, const datetime_struct* time)
{
    // A null time is no error and keeps the present value.
    if (!time) return QOR_OK;
    // The copy is made before the old value is freed: when memory runs out the field is unchanged,
    // and the field's own pointer may be passed in.
    datetime_struct* copy = DateTimeDup(time);
    if (!copy) return QOR_ERR_MEMORY;
    free(*field);
    *field = copy;
    return QOR_OK;
}

// Stores a copy, so the caller keeps ext. The count rises only with a stored copy, which keeps
// slots 0 to count - 1 filled and the rest null.
long AddToSlots(certextension_struct** slots, int32_t& count, const certextension_struct* ext)
{
    if (count >= QOR_CRL_MAX_EXTS) return QOR_ERR_FULL;
    certextension_struct* copy = CertExtensionDup(ext);
    if (copy) slots[count++] = copy;
    return QOR_OK;
}

// Reads a SEQUENCE OF Extension into the six slots (emptied first); -6 past the sixth.
long ReadExtensions(const Elem& list, certextension_struct** slots, int32_t& count)
{
    for (int i = 0; i < QOR_CRL_MAX_EXTS; ++i) slots[i] = CertExtensionFree(slots[i]);
    count = 0;
    Reader r(list.content, list.contentLen);
    Elem e;
    while (!r.atEnd()) {
        if (!r.next(kSequence, e)) return QOR_ERR_DER;
        certextension_struct* rec = CertExtensionNew();
        if (!rec) return QOR_ERR_MEMORY;
        bool known = false;
        // Tries the direct reading first; only an extension it does not know takes the longer way
        // through OpenSSL below.
        long rc = qor::KnownExtensionFromElem(e, rec, &known);
        // The element's own error goes before the full table: a malformed seventh extension gives
        // its decoding error, a well-formed one QOR_ERR_FULL. Here rec is in no slot yet, so each
        // error exit has to free it.
        if (rc != QOR_OK || count >= QOR_CRL_MAX_EXTS) {
            CertExtensionFree(rec);
            return rc != QOR_OK ? rc : QOR_ERR_FULL;  // the first six are kept
        }
        if (known) {
            slots[count++] = rec;
            continue;
        }
        X509_EXTENSION* raw = nullptr;
        if ((rc = qor::ExtensionFromElem(e, &raw)) != QOR_OK) {
            CertExtensionFree(rec);
            return rc;
        }
        // From here the OpenSSL object is released on every way out, the early return included.
        std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(raw);
        if ((rc = DecodeExtensionEntry(ext.get(), rec)) != QOR_OK) {
            CertExtensionFree(rec);
            return rc;
        }
        slots[count++] = rec;
    }
    return QOR_OK;
}

// What ReadExtensions would answer for the list, without making the records: the same codes in
// the same order (an element that is no Extension, the seventh, an unknown one OpenSSL refuses).
long CheckExtensions(const Elem& list)
{
    // Must change together with ReadExtensions. MakeEntry drops every code but the memory one when
    // it builds an entry, so an error this check misses would not reach the caller.
    int32_t count = 0;
    Reader r(list.content, list.contentLen);
    Elem e, value;
    while (!r.atEnd()) {
        if (!r.next(kSequence, e)) return QOR_ERR_DER;
        long code = 0;
        bool critical = false;
        long rc = qor::ExtensionPartsFromElem(e, &code, &critical, &value);
        // Same precedence as in ReadExtensions: first the element's error, then the limit.
        if (rc != QOR_OK || count >= QOR_CRL_MAX_EXTS) return rc != QOR_OK ? rc : QOR_ERR_FULL;
        // Parsed only to learn whether OpenSSL accepts it; the object is dropped at once.
        if (code == QOR_CODE_UNKNOWN) {
            X509_EXTENSION* raw = nullptr;
            if ((rc = qor::ExtensionFromElem(e, &raw)) != QOR_OK) return rc;
            X509_EXTENSION_free(raw);
        }
        ++count;
    }
    return QOR_OK;
}

// What decoding the entry into a C_QOR_REVOKEDCERT would answer, without making it.
long CheckEntry(const EntryParts& p)
{
    if (p.serial.contentLen == 0) return QOR_ERR_DER;  // as DecodeSerial
    // A scratch value: only the result code of the time matters here.
    datetime_struct date{};
    long rc = DecodeTime(p.date.start, p.date.total(), &date);
    // One return for two cases: a bad date gives its error, and an entry without extensions ends
    // with rc, which is QOR_OK by then.
    if (rc != QOR_OK || !p.hasExtensions) return rc;
    return CheckExtensions(p.extensions);
}

// The list that the check of C_QOR_CRL decoded last on this thread, kept for the decoding of
// the same bytes by C_QOR_TBSCertList that usually follows: a list is decoded once, not twice.
struct CheckedList {
    // The exact input bytes serve as the key. They are compared by content, so the caller may pass
    // another buffer with the same bytes.
    std::vector<unsigned char> der;
    std::unique_ptr<C_QOR_TBSCertList> list;
    // Which optional parts the bytes held. The decoded list alone cannot tell, and Decode must
    // leave some of the target's fields alone when a part was absent.
    bool hasVersion = false, hasNext = false, hasExtensions = false;
};
// One per thread, so no lock is needed. It holds a whole decoded list until that is taken over,
// replaced by the next check, or the thread ends.
thread_local CheckedList t_checked;

long CheckTbsCertList(const unsigned char* der, long len)
{
    ListParts t;
    // This shallow split only supplies the optional-part flags, as the probe splits the entries
    // itself. The SEQUENCE must also fill the input exactly.
    if (!SplitList(der, len, t, false) || t.whole.total() != len) return QOR_ERR_DER;
    auto probe = std::make_unique<C_QOR_TBSCertList>();
    // More extensions than the slots hold is still a list.
    long rc = probe->Decode(len, const_cast<unsigned char*>(der));
    // Emptied only after the probe has run, since its Decode may itself take over the kept result
    // when the same bytes are checked again.
    t_checked = CheckedList();
    // Only a complete decode is kept. A list with too many extensions passes the check but is
    // decoded anew later, so that its caller gets QOR_ERR_FULL. The bytes are stored before the
    // list: if that copy throws, the list pointer stays null and nothing matches.
    if (rc == QOR_OK) {
        t_checked.der.assign(der, der + len);
        t_checked.list = std::move(probe);
        t_checked.hasVersion = t.hasVersion;
        t_checked.hasNext = t.hasNext;
        t_checked.hasExtensions = t.hasExtensions;
    }
    return (rc == QOR_OK || rc == QOR_ERR_FULL) ? QOR_OK : QOR_ERR_DER;
}

}  // namespace

// ---- C_QOR_REVOKEDCERT ------------------------------------------------------------------------

C_QOR_REVOKEDCERT::C_QOR_REVOKEDCERT(long v)
    : version(static_cast<int32_t>(v)), serialNumber(nullptr), revocationDate(nullptr), extCount(0), exts{}
{
}

C_QOR_REVOKEDCERT::C_QOR_REVOKEDCERT(const C_QOR_REVOKEDCERT& o) : C_QOR_REVOKEDCERT(o.version) { CopyFrom(o); }

C_QOR_REVOKEDCERT& C_QOR_REVOKEDCERT::operator=(const C_QOR_REVOKEDCERT& o)
{
    if (this != &o) {
        Clear();
        CopyFrom(o);
    }
    return *this;
}

C_QOR_REVOKEDCERT::~C_QOR_REVOKEDCERT() { Clear(); }

// Goes through all six slots, not just the counted ones, and nulls what it frees, so a second call
// does no harm. version stays as it was.
void C_QOR_REVOKEDCERT::Clear()
{
    serialNumber = BufferFree(serialNumber);
    serialAsRead = false;
    free(revocationDate);
    revocationDate = nullptr;
    for (auto& e : exts) e = CertExtensionFree(e);
    extCount = 0;
}

// Overwrites the pointers without freeing them: the fields must be empty, either fresh from the
// constructor or after Clear.
void C_QOR_REVOKEDCERT::CopyFrom(const C_QOR_REVOKEDCERT& o)
{
    version = o.version;
    serialNumber = BufferDup(o.serialNumber);
    serialAsRead = o.serialAsRead;
    revocationDate = DateTimeDup(o.revocationDate);
    for (int i = 0; i < QOR_CRL_MAX_EXTS; ++i) exts[i] = CertExtensionDup(o.exts[i]);
    extCount = o.extCount;
}

long C_QOR_REVOKEDCERT::SetSerialNumber(buffer_struct* v)
{
    // A newly set serial is no longer one held as read, so Encode must not treat it as such. An
    // argument without bytes leaves the mark alone.
    if (v && v->data && v->len > 0) serialAsRead = false;
    return BufferSetField(&serialNumber, v);
}
buffer_struct* C_QOR_REVOKEDCERT::GetSerialNumber() { return serialNumber; }
long C_QOR_REVOKEDCERT::SetRevokedTime(datetime_struct* t) { return ReplaceTime(&revocationDate, t); }
datetime_struct* C_QOR_REVOKEDCERT::GetRevokedTime() { return revocationDate; }
long C_QOR_REVOKEDCERT::GetExsCount() { return extCount; }

long C_QOR_REVOKEDCERT::AddExsion(certextension_struct* ext)
{
    if (!ext || !ext->extnValue) return QOR_ERR_PARAM;
    // With version 0 the extension is passed over and the call still succeeds. The version is the
    // list's at the time the entry was made; raising it on the list later reaches the entry only
    // when the list is encoded.
    if (version != 1) return QOR_OK;
    return AddToSlots(exts, extCount, ext);
}

certextension_struct* C_QOR_REVOKEDCERT::GetExsion(long index)
{
    // Counts from 1: index 1 is exts[0]. An index past the filled slots but within six gives null,
    // as unused slots are null.
    return (index >= 1 && index <= QOR_CRL_MAX_EXTS) ? exts[index - 1] : nullptr;
}

// ---- C_QOR_TBSCertList ------------------------------------------------------------------------

// The decoded entries as bytes: a copy of the list's SEQUENCE OF entries, where each entry
// starts, and the list's version when they were read (the version entries are made with).
struct C_QOR_TBSCertList::EntryViews {
    // A copy of its own, because the caller's DER need not outlive Decode.
    std::vector<unsigned char> der;
    // Offsets rather than pointers, so they stay right when the whole struct is copied. If the
    // first entry takes 20 bytes, the second starts at 20.
    std::vector<uint32_t> offsets;
    int32_t version = 0;
};

C_QOR_TBSCertList::C_QOR_TBSCertList()
    : revoked(nullptr), views(nullptr), revokedCount(0), thisUpdate(nullptr), nextUpdate(nullptr), version(0), signAlgo(0),
      issuer(nullptr), extCount(0), exts{}
{
}

C_QOR_TBSCertList::C_QOR_TBSCertList(const C_QOR_TBSCertList& o) : C_QOR_TBSCertList() { CopyFrom(o); }

C_QOR_TBSCertList& C_QOR_TBSCertList::operator=(const C_QOR_TBSCertList& o)
{
    if (this != &o) {
        // CopyFrom frees nothing, so all that is owned has to go first. The test for
        // self-assignment matters: without it the source would be emptied before it is copied.
        ClearRevoked();
        ClearExtensions();
        free(thisUpdate);
        free(nextUpdate);
        thisUpdate = nextUpdate = nullptr;
        issuer = BufferFree(issuer);
        CopyFrom(o);
    }
    return *this;
}

C_QOR_TBSCertList::~C_QOR_TBSCertList()
{
    ClearRevoked();
    ClearExtensions();
    free(thisUpdate);
    free(nextUpdate);
    BufferFree(issuer);
}

void C_QOR_TBSCertList::ClearRevoked()
{
    // Entries come from new and the pointer array from calloc or realloc, hence delete for the one
    // and free for the other. Null slots pass through delete without effect.
    for (int32_t i = 0; i < revokedCount; ++i) delete revoked[i];
    free(revoked);
    revoked = nullptr;
    revokedCount = 0;
    delete views;
    views = nullptr;
}

// Makes the decoded entry at index (from 0) from its bytes, as decoding made every entry before:
// the fields up to one that does not decode are kept. Null when memory runs out.
C_QOR_REVOKEDCERT* C_QOR_TBSCertList::MakeEntry(int32_t index)
{
    // Entries appended by AddRevokedCert lie past the offsets; they are objects from the start and
    // need no making.
    if (!views || index < 0 || static_cast<size_t>(index) >= views->offsets.size()) return nullptr;
    const uint32_t at = views->offsets[static_cast<size_t>(index)];
    Elem entry;
    EntryParts p;
    if (!ReadHeader(views->der.data() + at, static_cast<long>(views->der.size() - at), entry) || !SplitEntry(entry, p))
        return nullptr;  // checked by Decode: not reached
    // Uses the version kept from decoding and not the list's present one, which SetVersion or
    // GetExsCount may have changed since.
    auto* e = new (std::nothrow) C_QOR_REVOKEDCERT(views->version);
    if (!e) return nullptr;
    long rc = qor::NoThrow([&]() -> long {
        long r = DecodeSerial(p.serial.start, p.serial.total(), &e->serialNumber, &e->serialAsRead);
        if (r != QOR_OK) return r;
        if (!(e->revocationDate = static_cast<datetime_struct*>(calloc(1, sizeof(datetime_struct)))))
            return QOR_ERR_MEMORY;
        if ((r = DecodeTime(p.date.start, p.date.total(), e->revocationDate)) != QOR_OK) return r;
        if (!p.hasExtensions) return QOR_OK;
        // An entry that came with extensions counts as version 1 whatever the list says, so
        // AddExsion works on it.
        e->version = 1;
        return ReadExtensions(p.extensions, e->exts, e->extCount);
    });
    // Only a lack of memory discards the object and leaves the slot null for another try. After
    // any other code the entry stays with what was read, such as the first six of seven
    // extensions.
    if (rc == QOR_ERR_MEMORY) {
        delete e;
        return nullptr;
    }
    revoked[index] = e;
    return e;
}

bool C_QOR_TBSCertList::MakeAllEntries()
{
    if (!views) return true;
    // Slots already filled are skipped, so objects the caller has changed are kept. After a
    // failure the views remain and the call can be repeated.
    for (int32_t i = 0; i < revokedCount; ++i)
        if (!revoked[i] && !MakeEntry(i)) return false;
    // With no null slot left, the bytes have no further use.
    delete views;
    views = nullptr;
    return true;
}

void C_QOR_TBSCertList::ClearExtensions()
{
    for (auto& e : exts) e = CertExtensionFree(e);
    extCount = 0;
}

// Expects empty fields, like the copy in C_QOR_REVOKEDCERT: old pointers are overwritten, not
// freed.
void C_QOR_TBSCertList::CopyFrom(const C_QOR_TBSCertList& o)
{
    version = o.version;
    signAlgo = o.signAlgo;
    issuer = BufferDup(o.issuer);
    thisUpdate = DateTimeDup(o.thisUpdate);
    nextUpdate = DateTimeDup(o.nextUpdate);
    for (int i = 0; i < QOR_CRL_MAX_EXTS; ++i) exts[i] = CertExtensionDup(o.exts[i]);
    extCount = o.extCount;
    if (o.revokedCount > 0) {
        // Zeroed memory matters: a null slot means an entry that exists only as bytes.
        revoked = static_cast<C_QOR_REVOKEDCERT**>(calloc(static_cast<size_t>(o.revokedCount), sizeof(*revoked)));
        if (!revoked) return;
        if (o.views) {
            // Entries not yet made are copied as their bytes.
            views = new (std::nothrow) EntryViews;
            // Copying the vectors may throw, which NoThrow turns into a code; a half-copied struct
            // is dropped.
            if (!views || qor::NoThrow([&]() -> long { *views = *o.views; return QOR_OK; }) != QOR_OK) {
                delete views;
                views = nullptr;
            }
        }
        for (int32_t i = 0; i < o.revokedCount; ++i) {
            // Made entries are copied as objects even when views exist, since the caller may have
            // changed them after decoding.
            if (o.revoked[i]) {
                revoked[i] = new (std::nothrow) C_QOR_REVOKEDCERT(*o.revoked[i]);
                if (!revoked[i]) break;
            } else if (!views) {
                break;
            }
            // Raised one at a time, so the count never covers a null slot that has no bytes behind
            // it.
            revokedCount = i + 1;
        }
    }
}

long C_QOR_TBSCertList::SetVersion(long v)
{
    if (v == 0 || v == 1) version = static_cast<int32_t>(v);
    return QOR_OK;
}

long C_QOR_TBSCertList::GetVersion() { return version; }

long C_QOR_TBSCertList::SetSignAlgo(long code)
{
    signAlgo = static_cast<int32_t>(code);
    return QOR_OK;
}

long C_QOR_TBSCertList::GetSignAlgo() { return signAlgo; }
long C_QOR_TBSCertList::SetIssuerName(buffer_struct* v) { return BufferSetField(&issuer, v); }
buffer_struct* C_QOR_TBSCertList::GetIssuerName() { return issuer; }
long C_QOR_TBSCertList::SetThisUpTime(datetime_struct* t) { return ReplaceTime(&thisUpdate, t); }
long C_QOR_TBSCertList::SetNextUpTime(datetime_struct* t) { return ReplaceTime(&nextUpdate, t); }
datetime_struct* C_QOR_TBSCertList::GetThisUpTime() { return thisUpdate; }
datetime_struct* C_QOR_TBSCertList::GetNextUpTime() { return nextUpdate; }

long C_QOR_TBSCertList::AddRevokedCert()
{
    return qor::NoThrow([&]() -> long {
        // The cap is far below the int32_t maximum, so revokedCount + 1 cannot overflow.
        if (revokedCount >= 0x7FFFFFF) return QOR_ERR_MEMORY;
        auto* entry = new (std::nothrow) C_QOR_REVOKEDCERT(version);
        if (!entry) return QOR_ERR_MEMORY;
        auto* grown = static_cast<C_QOR_REVOKEDCERT**>(
            realloc(revoked, sizeof(*revoked) * static_cast<size_t>(revokedCount + 1)));
        // A failed realloc leaves the old array valid, so only the new entry has to go. When it
        // succeeds, just the pointer array may move: entries handed out earlier keep their
        // address.
        if (!grown) {
            delete entry;
            return QOR_ERR_MEMORY;
        }
        revoked = grown;
        revoked[revokedCount++] = entry;
        return QOR_OK;
    });
}

long C_QOR_TBSCertList::GetRevokedCertCount() { return revokedCount; }

C_QOR_REVOKEDCERT* C_QOR_TBSCertList::GetRevokedCert(long index)
{
    if (index < 1 || index > revokedCount) return nullptr;
    // The first request for a decoded entry fills its slot, so this getter changes the list, and
    // threads that share one need a lock. The list owns the entry: Decode, assignment or
    // destruction ends its life.
    C_QOR_REVOKEDCERT* e = revoked[index - 1];
    return e ? e : MakeEntry(static_cast<int32_t>(index - 1));
}

long C_QOR_TBSCertList::GetExsCount()
{
    // A new list starts at version 0, where AddExsion adds nothing. Calling this or SetVersion(1)
    // first opens the list for extensions, and Encode then writes the version.
    version = 1;
    return extCount;
}

long C_QOR_TBSCertList::AddExsion(certextension_struct* ext)
{
    if (!ext || !ext->extnValue) return QOR_ERR_PARAM;
    if (version != 1) return QOR_OK;
    return AddToSlots(exts, extCount, ext);
}

certextension_struct* C_QOR_TBSCertList::GetExsion(long index)
{
    return (index >= 1 && index <= QOR_CRL_MAX_EXTS) ? exts[index - 1] : nullptr;
}

long C_QOR_TBSCertList::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        // The code below reads fields from objects, so entries still held as bytes must be made
        // first.
        if (!MakeAllEntries()) return QOR_ERR_MEMORY;
        Out body;
        long rc;
        // Version 0 is expressed by leaving the INTEGER out.
        if (version != 0 && Append(body, [&](unsigned char* p) { return EncodeInteger(version, p); }) < 0)
            return QOR_ERR_DER;
        if ((rc = qor::AppendSignAlg(signAlgo, body)) != QOR_OK) return rc;
        if ((rc = qor::AppendName(issuer, body)) != QOR_OK) return rc;
        if (!thisUpdate) return QOR_ERR_PARAM;
        if ((rc = qor::AppendCertTime(thisUpdate, body)) != QOR_OK) return rc;
        if (nextUpdate && (rc = qor::AppendCertTime(nextUpdate, body)) != QOR_OK) return rc;
        // With no entries the whole element is left out; an empty SEQUENCE is not written.
        if (revokedCount > 0) {
            Out list;
            for (int32_t i = 0; i < revokedCount; ++i) {
                C_QOR_REVOKEDCERT* e = revoked[i];
                // Entries take on the list's version here, for good: a later AddExsion on them
                // follows it.
                e->version = version;
                // One unfinished entry fails the whole call, for example one from AddRevokedCert
                // whose serial or date was never set.
                if (!e->serialNumber || !e->serialNumber->data || e->serialNumber->len <= 0 || !e->revocationDate)
                    return QOR_ERR_PARAM;
                // Each level is completed before it is wrapped, because a DER header states the
                // length of its content: extensions go into the entry, entries into the list, the
                // list into the body.
                Out entry;
                if (Append(entry, [&](unsigned char* p) { return EncodeSerial(e->serialNumber, e->serialAsRead, p); }) < 0)
                    return QOR_ERR_DER;
                if ((rc = qor::AppendCertTime(e->revocationDate, entry)) != QOR_OK) return rc;
                if (version == 1 && e->extCount > 0) {
                    Out entryExts;
                    for (int k = 0; k < e->extCount && k < QOR_CRL_MAX_EXTS; ++k)
                        if (e->exts[k] && (rc = qor::AppendExtension(e->exts[k], entryExts)) != QOR_OK) return rc;
                    qor::AppendWrapped(entry, kSequence, entryExts);
                }
                qor::AppendWrapped(list, kSequence, entry);
            }
            qor::AppendWrapped(body, kSequence, list);
        }
        if (version == 1 && extCount > 0) {
            Out list;
            for (int k = 0; k < extCount && k < QOR_CRL_MAX_EXTS; ++k) {
                const certextension_struct* e = exts[k];
                // An extension with an empty value is skipped, not reported.
                if (!e || !e->extnValue || e->extnValue->len <= 0) continue;
                // A decoded extension whose identifier the table lacks cannot be written again.
                if ((rc = qor::AppendExtension(e, list)) != QOR_OK) return rc;
            }
            // Written only if an extension was really added, since all of them may have been
            // skipped above.
            if (!list.empty()) qor::AppendWrapped(body, kContext0, Wrap(kSequence, list));
        }
        Out whole = Wrap(kSequence, body);
        return Emit(whole, out);
    });
}

long C_QOR_TBSCertList::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_ERR_PARAM;
        CheckedList& c = t_checked;
        // Entries take the list's version at the time they are read: the kept result serves only
        // where that version is the same.
        if (c.list && c.der.size() == static_cast<size_t>(len) && memcmp(c.der.data(), der, c.der.size()) == 0 &&
            (c.hasVersion || version == c.list->version)) {
            // The same result as decoding again, fields left alone where decoding leaves them.
            C_QOR_TBSCertList& from = *c.list;
            if (c.hasVersion) version = from.version;
            signAlgo = from.signAlgo;
            // Swapping moves the decoded values in without copying. The target's old ones land in
            // the kept list and are freed with it below.
            std::swap(issuer, from.issuer);
            std::swap(thisUpdate, from.thisUpdate);
            if (c.hasNext) std::swap(nextUpdate, from.nextUpdate);
            // Must come before the swaps, so that the kept list receives null pointers and a zero
            // count.
            ClearRevoked();
            std::swap(revoked, from.revoked);
            std::swap(views, from.views);
            std::swap(revokedCount, from.revokedCount);
            ClearExtensions();
            if (c.hasExtensions) {
                std::swap(exts, from.exts);
                std::swap(extCount, from.extCount);
            }
            // The kept list has given its contents away and can serve only once; the next decode
            // of these bytes takes the full path.
            t_checked = CheckedList();
            return QOR_OK;
        }
        ListParts t;
        // From here the fields are replaced one after another: when a later part fails, the
        // earlier ones already hold the new values. A bad thisUpdate, for example, leaves the new
        // issuer beside the old entries.
        if (!SplitList(der, len, t)) return QOR_ERR_DER;
        long rc;
        if (t.hasVersion) {
            long v = 0;
            if ((rc = DecodeInteger(t.version.start, t.version.total(), &v)) != QOR_OK) return rc;
            // Has to be set before the entries are read, as their views record it.
            version = static_cast<int32_t>(v);
        }
        long code = 0;
        if ((rc = qor::SignAlgFromElem(t.sigAlg, &code)) != QOR_OK) return rc;
        signAlgo = static_cast<int32_t>(code);
        if ((rc = qor::NameToBuffer(t.issuer, &issuer)) != QOR_OK) return rc;
        // An existing struct is written over in place, while the takeover above exchanges it, so a
        // pointer from GetThisUpTime must not be kept across Decode.
        if (!thisUpdate && !(thisUpdate = static_cast<datetime_struct*>(calloc(1, sizeof(datetime_struct)))))
            return QOR_ERR_MEMORY;
        if ((rc = DecodeTime(t.thisUpdate.start, t.thisUpdate.total(), thisUpdate)) != QOR_OK) return rc;
        if (t.hasNext) {
            if (!nextUpdate && !(nextUpdate = static_cast<datetime_struct*>(calloc(1, sizeof(datetime_struct)))))
                return QOR_ERR_MEMORY;
            if ((rc = DecodeTime(t.nextUpdate.start, t.nextUpdate.total(), nextUpdate)) != QOR_OK) return rc;
        }
        ClearRevoked();
        if (!t.entries.empty()) {
            // The entries are checked here and kept as bytes; each becomes an object when asked for.
            revoked = static_cast<C_QOR_REVOKEDCERT**>(calloc(t.entries.size(), sizeof(*revoked)));
            if (!revoked) return QOR_ERR_MEMORY;
            views = new EntryViews;
            views->version = version;
            // Only the content is copied, without the header of the SEQUENCE OF, so offset 0 is
            // the first entry.
            views->der.assign(t.revoked.content, t.revoked.content + t.revoked.contentLen);
            views->offsets.reserve(t.entries.size());
            for (const EntryParts& p : t.entries) {
                views->offsets.push_back(static_cast<uint32_t>(p.whole.start - t.revoked.content));
                // Counted before the check: if the third entry fails, the count is 3 and
                // GetRevokedCert(3) still gives its readable fields.
                ++revokedCount;
                if ((rc = CheckEntry(p)) != QOR_OK) return rc;
            }
        }
        // Unlike an absent nextUpdate, absent extensions clear what the object held before.
        if (!t.hasExtensions) {
            ClearExtensions();
            return QOR_OK;
        }
        // Runs last, so with a seventh extension the call returns QOR_ERR_FULL while everything
        // else has been decoded.
        return ReadExtensions(t.extensions, exts, extCount);
    });
}

// ---- C_QOR_CRL --------------------------------------------------------------------------------

C_QOR_CRL::C_QOR_CRL() : signAlgo(0), certListInfo(nullptr), signature(nullptr) {}

C_QOR_CRL::C_QOR_CRL(const C_QOR_CRL& o)
    : signAlgo(o.signAlgo), certListInfo(BufferDup(o.certListInfo)), signature(BufferDup(o.signature))
{
}

C_QOR_CRL& C_QOR_CRL::operator=(const C_QOR_CRL& o)
{
    if (this != &o) {
        BufferFree(certListInfo);
        BufferFree(signature);
        signAlgo = o.signAlgo;
        certListInfo = BufferDup(o.certListInfo);
        signature = BufferDup(o.signature);
    }
    return *this;
}

C_QOR_CRL::~C_QOR_CRL()
{
    BufferFree(certListInfo);
    BufferFree(signature);
}

long C_QOR_CRL::SetSignAlgo(long code)
{
    signAlgo = static_cast<int32_t>(code);
    return QOR_OK;
}

long C_QOR_CRL::GetSignAlgo() { return signAlgo; }
long C_QOR_CRL::SetCRLCertListInfo(buffer_struct* v) { return BufferSetField(&certListInfo, v); }
// Hands out the object's own buffer, not a copy; the destructor frees it, so the caller must not.
buffer_struct* C_QOR_CRL::GetCRLCertListInfo() { return certListInfo; }
long C_QOR_CRL::SetSigned(buffer_struct* v) { return BufferSetField(&signature, v); }
buffer_struct* C_QOR_CRL::GetSigned() { return signature; }

long C_QOR_CRL::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        // Encoding uses the same check of the inner list as decoding.
        return qor::EncodeSigned(CheckTbsCertList, certListInfo, signAlgo, signature, out);
    });
}

long C_QOR_CRL::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        // The check leaves the decoded list behind for this thread. Passing the bytes of
        // certListInfo to C_QOR_TBSCertList::Decode next, with no other check in between, lets it
        // reuse that work.
        return qor::DecodeSigned(CheckTbsCertList, len, der, &signAlgo, &certListInfo, &signature);
    });
}
