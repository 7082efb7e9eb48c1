/*
 * Builds, stores and parses X.509 GeneralName values in DER, one at a time and as a list. A single
 * name keeps a type number beside separate heap fields for the kinds it can hold; the type set by
 * SetType or by a successful Decode decides which field SetName, GetName and Encode work on, so it
 * must be set first. The list keeps each name as a complete encoded element, without parsing its
 * content, and joins the elements under one SEQUENCE when encoding. Both classes own their buffers
 * and duplicate them on copy.
 */
#include "sealcodec/C_QOR_GeneralName.h"

#include "sealcodec/QOR_Records.h"

#include <cstdlib>
#include <cstring>

using namespace qor::der;
using qor::Out;

namespace {

// Sizes the arcs array in Decode and is the limit that UnpackArcs and SetOtherName enforce, so all
// three must keep using this one constant.
constexpr int kMaxArcs = 12;

// Returns null so that a caller can free and reset a pointer in one assignment, and so that
// OtherNameDup can return the result directly when it fails.
otherName_st2* OtherNameFree(otherName_st2* o)
{
    if (o) {
        free(o->arcs);
        free(o->value);
        free(o);
    }
    return nullptr;
}

// A copy with its own arcs and value; null when memory runs out.
otherName_st2* OtherNameDup(const long* arcs, long arcCount, const unsigned char* value, long valueLen)
{
    // Zeroed memory keeps both pointers null until they are allocated, so OtherNameFree can clean
    // up a half-built copy. An empty arc list or value simply stays null with a length of zero.
    auto* o = static_cast<otherName_st2*>(calloc(1, sizeof(otherName_st2)));
    if (!o) return nullptr;
    if (arcCount > 0) {
        o->arcs = static_cast<long*>(malloc(sizeof(long) * static_cast<size_t>(arcCount)));
        if (!o->arcs) return OtherNameFree(o);
        memcpy(o->arcs, arcs, sizeof(long) * static_cast<size_t>(arcCount));
        o->arcCount = arcCount;
    }
    if (valueLen > 0) {
        o->value = static_cast<unsigned char*>(malloc(static_cast<size_t>(valueLen)));
        if (!o->value) return OtherNameFree(o);
        memcpy(o->value, value, static_cast<size_t>(valueLen));
        o->valueLen = valueLen;
    }
    return o;
}

// Packs the arcs into type-id content bytes; the number of arcs packed, -1 when an arc cannot be
// expressed (a negative first subidentifier or one beyond 32 bits).
long PackArcs(const long* arcs, long count, Out& out)
{
    // The first negative arc ends the list, so the returned count can be smaller than the count
    // passed in.
    long used = 0;
    while (used < count && arcs[used] >= 0) ++used;
    if (used == 0) return 0;
    // Writes one subidentifier in base 128, high digit first, with the top bit set on every byte
    // but the last. 840 is 6 * 128 + 72, so digits holds 72, 6 and the output is 0x86 0x48. The
    // do-while makes zero still produce one byte, and five digits cover 32 bits.
    auto put = [&](unsigned long v) {
        unsigned char digits[5];
        int n = 0;
        do {
            digits[n++] = static_cast<unsigned char>(v & 0x7F);
            v >>= 7;
        } while (v);
        for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<unsigned char>(digits[k] | (k ? 0x80 : 0)));
    };
    // The first two arcs share one subidentifier: 1.2 becomes 1 * 40 + 2 = 42. A lone arc is
    // packed as if a zero followed it.
    long first = arcs[0] * 40 + (used > 1 ? arcs[1] : 0);
    if (arcs[0] > 0xFFFFFFFFL / 40 || first < 0 || first > 0xFFFFFFFFL) return QOR_ERR_DER;
    put(static_cast<unsigned long>(first));
    for (long i = 2; i < used; ++i) {
        if (arcs[i] > 0xFFFFFFFFL) return QOR_ERR_DER;
        put(static_cast<unsigned long>(arcs[i]));
    }
    return used;
}

// Unpacks type-id content into at most 12 arcs; the arc count or -1.
long UnpackArcs(const unsigned char* p, long len, long* arcs)
{
    long count = 0, pos = 0;
    while (pos < len) {
        unsigned long v = 0;
        bool done = false;
        int bytes = 0;
        while (pos < len) {
            unsigned char b = p[pos++];
            // Tested before the shift, so v can never grow past 32 bits; a subidentifier longer
            // than five bytes is refused as well.
            if (++bytes > 5 || v > (0xFFFFFFFFUL >> 7)) return QOR_ERR_DER;
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) {
                done = true;
                break;
            }
        }
        // The content ended while the continuation bit was still set, so the last subidentifier is
        // cut short.
        if (!done) return QOR_ERR_DER;
        if (count == 0) {
            // Undoes the packing of the first two arcs. 42 gives 1 and 2; from 80 upward the first
            // arc must be 2, so 85 gives 2 and 5.
            if (v < 80) {
                arcs[0] = static_cast<long>(v / 40);
                arcs[1] = static_cast<long>(v % 40);
            } else {
                arcs[0] = 2;
                arcs[1] = static_cast<long>(v - 80);
            }
            count = 2;
        } else {
            if (count >= kMaxArcs) return QOR_ERR_DER;
            arcs[count++] = static_cast<long>(v);
        }
    }
    return count;
}

// Reads a length at p (DER short or long form) within [p, end); false when it does not fit.
bool ReadLength(const unsigned char*& p, const unsigned char* end, long& len)
{
    if (p >= end) return false;
    unsigned char first = *p++;
    if (first < 0x80) {
        len = first;
    } else {
        // The low seven bits tell how many length bytes follow: 0x82 0x01 0x00 gives 256. A count
        // of zero is the indefinite form, which DER does not allow.
        int n = first & 0x7F;
        if (n == 0 || n > 4 || end - p < n) return false;
        len = 0;
        for (int i = 0; i < n; ++i) len = (len << 8) | *p++;
    }
    // On success p stands on the first content byte and len bytes are there to read, which lets
    // callers advance by len without another check.
    return len >= 0 && len <= end - p;
}

}  // namespace

// ---- C_QOR_GeneralName ------------------------------------------------------------------------

C_QOR_GeneralName::C_QOR_GeneralName()
    : type(-1), rfc822Name(nullptr), dNSName(nullptr), URI(nullptr), iPAddress(nullptr),
      directoryName(nullptr), otherName(nullptr)
{
}

// Delegating to the default constructor first makes every pointer null, the state CopyFrom relies
// on.
C_QOR_GeneralName::C_QOR_GeneralName(const C_QOR_GeneralName& other) : C_QOR_GeneralName()
{
    CopyFrom(other);
}

C_QOR_GeneralName& C_QOR_GeneralName::operator=(const C_QOR_GeneralName& other)
{
    if (this != &other) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

C_QOR_GeneralName::~C_QOR_GeneralName() { Clear(); }

// Stores the result of each free back into its field, so the object can be filled again or
// destroyed afterwards.
void C_QOR_GeneralName::Clear()
{
    rfc822Name = BufferFree(rfc822Name);
    dNSName = BufferFree(dNSName);
    URI = BufferFree(URI);
    iPAddress = BufferFree(iPAddress);
    directoryName = BufferFree(directoryName);
    otherName = OtherNameFree(otherName);
    type = -1;
}

// Overwrites the pointers without freeing them, so the object must be empty; assignment calls
// Clear first for that reason.
void C_QOR_GeneralName::CopyFrom(const C_QOR_GeneralName& o)
{
    type = o.type;
    rfc822Name = BufferDup(o.rfc822Name);
    dNSName = BufferDup(o.dNSName);
    URI = BufferDup(o.URI);
    iPAddress = BufferDup(o.iPAddress);
    directoryName = BufferDup(o.directoryName);
    if (o.otherName)
        otherName = OtherNameDup(o.otherName->arcs, o.otherName->arcCount, o.otherName->value,
                                 o.otherName->valueLen);
}

// Maps a type to the address of its field, so callers can replace the buffer as well as read it.
// The numbers equal the context tag numbers on the wire. Type 8 gives null because otherName is
// not a plain buffer, and so does the unset type -1.
buffer_struct** C_QOR_GeneralName::Holder(long t)
{
    switch (t) {
    case 1: return &rfc822Name;
    case 2: return &dNSName;
    case 4: return &directoryName;
    case 6: return &URI;
    case 7: return &iPAddress;
    default: return nullptr;
    }
}

// Changes the selection only: a value stored under an earlier type stays in its own field. An
// unsupported type leaves the current one in place.
long C_QOR_GeneralName::SetType(long t)
{
    if (!Holder(t) && t != 8) return QOR_ERR_UNKNOWN;
    type = t;
    return QOR_OK;
}

long C_QOR_GeneralName::GetType() { return type; }

long C_QOR_GeneralName::SetName(buffer_struct* name)
{
    if (!name || !name->data) return QOR_ERR_PARAM;
    // Type 8 reports success without storing anything; its content is set through SetOtherName.
    if (type == 8) return QOR_OK;
    buffer_struct** h = Holder(type);
    if (!h) return QOR_ERR_UNKNOWN;
    return BufferSetField(h, name);
}

// The returned buffer still belongs to this object, so the caller must not free it. Null means
// that the type has no buffer field or that the field is empty.
buffer_struct* C_QOR_GeneralName::GetName()
{
    buffer_struct** h = Holder(type);
    return h ? *h : nullptr;
}

long C_QOR_GeneralName::SetOtherName(otherName_st2* other)
{
    if (type != 8 || !other) return QOR_ERR_DER;
    // OtherNameDup copies by these counts without checking them, so a positive count with a null
    // pointer has to be stopped here.
    if (other->arcCount < 0 || other->arcCount > kMaxArcs || (other->arcCount > 0 && !other->arcs) ||
        other->valueLen < 0 || (other->valueLen > 0 && !other->value))
        return QOR_ERR_PARAM;
    // The copy is made before the old value is freed, so running out of memory keeps the old
    // value, and passing in the object's own otherName works too.
    otherName_st2* copy = OtherNameDup(other->arcs, other->arcCount, other->value, other->valueLen);
    if (!copy) return QOR_ERR_MEMORY;
    OtherNameFree(otherName);
    otherName = copy;
    return QOR_OK;
}

otherName_st2* C_QOR_GeneralName::GetOthername() { return otherName; }

long C_QOR_GeneralName::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        Out element;
        switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: {
            buffer_struct* h = *Holder(type);
            Out content;
            if (h) qor::AppendBytes(content, h->data, h->len);
            // The tag is the context class bit plus the type, so type 2 gives 0x82. An unset field
            // is encoded with empty content.
            element = Wrap(static_cast<unsigned char>(0x80 | type), content);
            break;
        }
        case 4: {
            Out name;
            long rc = qor::AppendName(directoryName, name);
            if (rc != QOR_OK) return QOR_ERR_DER;
            // 0xA4 is 0x80 plus the constructed bit 0x20 plus 4. The directory name is wrapped
            // whole, keeping its own header, because a Name is a CHOICE and cannot be tagged
            // implicitly.
            element = Wrap(0xA4, name);
            break;
        }
        case 8: {
            Out arcs, value;
            // Without a value the arcs are left out too: the identifier and the octet string are
            // both written empty.
            bool have = otherName && otherName->value && otherName->valueLen > 0;
            long used = 0;
            if (have) {
                used = PackArcs(otherName->arcs, otherName->arcCount, arcs);
                if (used < 0) return used;
                qor::AppendBytes(value, otherName->value, otherName->valueLen);
            }
            Out body = Wrap(kOid, arcs);
            // A ten-arc identifier (such as the user principal name) carries its value as UTF8String.
            qor::AppendWrapped(body, kContext0, Wrap(used == 10 ? kUtf8String : kOctetString, value));
            element = Wrap(kContext0, body);
            break;
        }
        default:
            return 0;
        }
        return Emit(element, out);
    });
}

long C_QOR_GeneralName::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        // Empty input counts as success and leaves the object as it was.
        if (!der || len <= 0) return QOR_OK;
        Elem e;
        if (!ReadHeader(der, len, e)) return QOR_ERR_DER;
        // Drops the constructed bit so that one switch serves both forms, 0xA4 becoming 0x84.
        // Cases that need the constructed form test e.tag again.
        unsigned char tag = e.tag & static_cast<unsigned char>(~0x20);
        if (tag < 0x80 || tag > 0x88) return QOR_ERR_DER;
        switch (tag) {
        case 0x80: {
            if (e.tag != 0xA0) return QOR_ERR_DER;
            const unsigned char* p = e.content;
            const unsigned char* end = e.content + e.contentLen;
            long n = 0;
            if (p >= end) return QOR_ERR_DER;
            ++p;  // the identifier's tag
            if (!ReadLength(p, end, n)) return QOR_ERR_DER;
            long arcs[kMaxArcs];
            long count = UnpackArcs(p, n, arcs);
            if (count < 0) return QOR_ERR_DER;
            // UnpackArcs takes the pointer by value, so the identifier's content has to be stepped
            // over here.
            p += n;
            if (p >= end) return QOR_ERR_DER;
            ++p;  // the explicit [0]
            if (!ReadLength(p, end, n)) return QOR_ERR_DER;
            if (p >= end) return QOR_ERR_DER;
            ++p;  // the value's string tag
            if (!ReadLength(p, end, n)) return QOR_ERR_DER;
            otherName_st2* copy = OtherNameDup(arcs, count, p, n);
            if (!copy) return QOR_ERR_MEMORY;
            // The old value goes only once parsing and copying have succeeded, so a failure before
            // this point leaves field and type unchanged.
            OtherNameFree(otherName);
            otherName = copy;
            type = 8;
            return QOR_OK;
        }
        case 0x81:
        case 0x82:
        case 0x86:
        case 0x87: {
            // The low bits of the tag are the type number itself, 0x86 giving 6, which Holder then
            // maps to the field.
            long t = tag & 0x0F;
            long rc = BufferSetBytes(Holder(t), e.content, e.contentLen);
            if (rc != QOR_OK) return rc;
            type = t;
            return QOR_OK;
        }
        case 0x84: {
            if (e.tag != 0xA4) return QOR_ERR_DER;
            Elem name;
            // The inner name must fill the [4] wrapper exactly; trailing bytes are an error.
            if (!ReadHeader(e.content, e.contentLen, name) || name.total() != e.contentLen) return QOR_ERR_DER;
            long rc = qor::NameToBuffer(name, &directoryName);
            if (rc != QOR_OK) return rc;
            type = 4;
            return QOR_OK;
        }
        default:  // x400Address, ediPartyName, registeredID: read past and not kept
            type = QOR_CODE_UNKNOWN;
            return QOR_OK;
        }
    });
}

// ---- C_QOR_GeneralName_s ----------------------------------------------------------------------

C_QOR_GeneralName_s::C_QOR_GeneralName_s() : count(0), items{} {}

C_QOR_GeneralName_s::C_QOR_GeneralName_s(const C_QOR_GeneralName_s& o) : count(o.count), items{}
{
    // Walks every slot rather than just the first count, since each one needs its own buffer for
    // the two lists to be destroyed independently.
    for (int i = 0; i < QOR_GENERALNAME_MAX; ++i) items[i] = BufferDup(o.items[i]);
}

C_QOR_GeneralName_s& C_QOR_GeneralName_s::operator=(const C_QOR_GeneralName_s& o)
{
    if (this != &o) {
        Clear();
        for (int i = 0; i < QOR_GENERALNAME_MAX; ++i) items[i] = BufferDup(o.items[i]);
        count = o.count;
    }
    return *this;
}

C_QOR_GeneralName_s::~C_QOR_GeneralName_s() { Clear(); }

void C_QOR_GeneralName_s::Clear()
{
    for (auto& i : items) i = BufferFree(i);
    count = 0;
}

long C_QOR_GeneralName_s::GetGeneralNameCount() { return count; }

// Expects one complete encoded GeneralName, tag included, and appends a copy; the caller keeps its
// own buffer. The bytes are not parsed here, and Encode writes them out as they are.
long C_QOR_GeneralName_s::AddGeneralName(buffer_struct* name)
{
    if (count < 0 || count >= QOR_GENERALNAME_MAX) return QOR_ERR_FULL;
    if (!name || !name->data || name->len <= 0) return QOR_ERR_PARAM;
    buffer_struct* copy = BufferDup(name);
    if (!copy) return QOR_ERR_MEMORY;
    // A Decode that stopped on a bad element may have filled slots beyond count, so whatever is in
    // this slot is released before it is reused.
    BufferFree(items[count]);
    items[count++] = copy;
    return QOR_OK;
}

buffer_struct* C_QOR_GeneralName_s::GetGeneralName(long index)
{
    // Indexes start at 1, so index 1 reads items[0]. The bound is the size of the array, not
    // count, and the list keeps ownership of the buffer.
    return (index >= 1 && index <= QOR_GENERALNAME_MAX) ? items[index - 1] : nullptr;
}

long C_QOR_GeneralName_s::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        Out body;
        for (long i = 0; i < count && i < QOR_GENERALNAME_MAX; ++i)
            if (items[i]) qor::AppendBytes(body, items[i]->data, items[i]->len);
        return Emit(Wrap(kSequence, body), out);
    });
}

long C_QOR_GeneralName_s::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_ERR_PARAM;
        Elem whole;
        if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
        Reader r(whole.content, whole.contentLen);
        long n = 0;
        Elem e;
        while (!r.atEnd()) {
            // Each element must carry a context-specific tag: 0x82 & 0xC0 is 0x80 and passes,
            // while a SEQUENCE tag 0x30 gives 0 and is refused.
            if (!r.next(e) || (e.tag & 0xC0) != 0x80) return QOR_ERR_DER;
            if (n >= QOR_GENERALNAME_MAX) {
                count = n;  // the first ten are kept
                return QOR_ERR_FULL;
            }
            // Stores the element from its tag on, header included, which is the form that Encode
            // joins and that C_QOR_GeneralName::Decode reads.
            long rc = BufferSetBytes(&items[n], e.start, e.total());
            if (rc != QOR_OK) return rc;
            ++n;
        }
        // Releases what a longer earlier list left behind: after five names, decoding two frees
        // the third to the fifth.
        for (long i = n; i < QOR_GENERALNAME_MAX; ++i) items[i] = BufferFree(items[i]);
        count = n;
        return QOR_OK;
    });
}

// ---- derived lists ----------------------------------------------------------------------------

C_QOR_AltName::C_QOR_AltName() = default;
// Defaulted copying runs the copy operations of the base and the members, so any deep copy of
// buffers has to be done there.
C_QOR_AltName::C_QOR_AltName(const C_QOR_AltName& other) = default;
C_QOR_AltName& C_QOR_AltName::operator=(const C_QOR_AltName& other) = default;
C_QOR_AltName::~C_QOR_AltName() = default;

C_QOR_CRLEntry_CERTISSUER::C_QOR_CRLEntry_CERTISSUER() = default;
// As with the list above, a raw owning pointer added to this class would need a hand-written copy,
// since the default would copy just the pointer.
C_QOR_CRLEntry_CERTISSUER::C_QOR_CRLEntry_CERTISSUER(const C_QOR_CRLEntry_CERTISSUER& other) = default;
C_QOR_CRLEntry_CERTISSUER& C_QOR_CRLEntry_CERTISSUER::operator=(const C_QOR_CRLEntry_CERTISSUER& other) = default;
C_QOR_CRLEntry_CERTISSUER::~C_QOR_CRLEntry_CERTISSUER() = default;
