// Records owned by the certificate classes and the DER pieces they share.
#include "sealcodec/QOR_Records.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qor::der;

// ---- buffers ----------------------------------------------------------------------------------

buffer_struct* BufferDup(const buffer_struct* source)
{
    // A record with no data or a length of zero or less is copied through BufferNew(0), not
    // returned as null, so callers holding a non-null source take a null result to mean that
    // memory ran out.
    if (!source) return nullptr;
    long n = (source->data && source->len > 0) ? source->len : 0;
    buffer_struct* b = BufferNew(n);
    if (b && n > 0) memcpy(b->data, source->data, static_cast<size_t>(n));
    return b;
}

// Copies v into the field, handing the record already there to BufferCopy. A null or empty v keeps
// the old value and still reports success, so this call cannot clear a field.
long BufferSetField(buffer_struct** field, const buffer_struct* v)
{
    if (!field) return QOR_ERR_PARAM;
    if (!v || !v->data || v->len <= 0) return QOR_OK;
    buffer_struct* t = BufferCopy(*field, v);
    if (!t) {
        *field = nullptr;  // BufferResize has released the record
        return QOR_ERR_MEMORY;
    }
    *field = t;
    return QOR_OK;
}

// Builds the new buffer before releasing the old one, so a failure leaves the field as it was and
// data may point into the buffer being replaced. Unlike BufferSetField, n = 0 replaces the old
// value by an empty buffer.
long BufferSetBytes(buffer_struct** field, const unsigned char* data, long n)
{
    if (!field || n < 0) return QOR_ERR_PARAM;
    buffer_struct* b = BufferNew(n);
    if (!b) return QOR_ERR_MEMORY;
    if (n > 0) memcpy(b->data, data, static_cast<size_t>(n));
    BufferFree(*field);
    *field = b;
    return QOR_OK;
}

// ---- records ----------------------------------------------------------------------------------

namespace {

// Copies the struct by plain assignment, which suits records that own no memory; a pointer member
// would end up shared by both copies. The result comes from malloc and is released with free.
template <typename T>
T* DupPlain(const T* source)
{
    if (!source) return nullptr;
    auto* t = static_cast<T*>(malloc(sizeof(T)));
    if (t) *t = *source;
    return t;
}

}  // namespace

datetime_struct* DateTimeDup(const datetime_struct* source) { return DupPlain(source); }
validity_struct* ValidityDup(const validity_struct* source) { return DupPlain(source); }

// Tells how a key record holds its value: 1 for bytes in keyValue, 2 for the number in keyNumber,
// 0 for an unlisted code. KeyFree and KeyDup both go by the answer, so a new code has to be
// entered here before KeyDup accepts it. Code 255 gives 0, and KeyDup tests for it separately.
int KeyValueKind(long code)
{
    switch (code) {
    case 1: case 2: case 4: case 8: case 145: case 1024: case 2048: case 4096: case 8192:
        return 1;
    case 16: case 32: case 64: case 128: case 146: case 256: case 512: case 16384: case 32768:
        return 2;
    default:
        return 0;
    }
}

long EncodeSerial(const buffer_struct* value, bool asRead, unsigned char* out)
{
    // A first byte of 0x80 or more makes the INTEGER negative. With asRead set its bytes go out
    // unchanged: the value 80 01 becomes 02 02 80 01, and the returned length is 2 for the header
    // plus 2. Without a target only that length is returned.
    if (asRead && value && value->data && value->len > 0 && (value->data[0] & 0x80)) {
        if (out) memcpy(PutHeader(out, kInteger, value->len), value->data, static_cast<size_t>(value->len));
        return HeaderSize(value->len) + value->len;
    }
    return EncodeIntegerBytes(value, out);
}

// Counterpart of EncodeSerial: the flag reported through asRead is the one to pass back there when
// the same bytes must be written again. It is left untouched when decoding fails or the input is
// empty.
long DecodeSerial(const unsigned char* der, long len, buffer_struct** value, bool* asRead)
{
    long rc = DecodeIntegerBytes(der, len, value);
    Elem e;
    // The sign is taken from the raw content, because the header is read a second time here
    // instead of looking at the buffer that DecodeIntegerBytes made.
    if (rc == QOR_OK && asRead && der && len > 0)
        *asRead = ReadHeader(der, len, e) && e.contentLen > 0 && (e.content[0] & 0x80);  // negative
    return rc;
}

key_struct* KeyNew(long code)
{
    auto* k = static_cast<key_struct*>(calloc(1, sizeof(key_struct)));
    if (k) k->keyType = static_cast<int32_t>(code);
    return k;
}

// Returns null so that a failing function can release and report in one step with "return
// KeyFree(k)".
key_struct* KeyFree(key_struct* key)
{
    if (key) {
        // Public keys decoded from an unknown algorithm (255) hold bytes as well.
        if (KeyValueKind(key->keyType) != 2) BufferFree(key->keyValue);
        // The reserved block is released by a single free, so whatever is stored there has to be
        // one malloc block without inner pointers.
        free(key->reserved);
        free(key);
    }
    return nullptr;
}

namespace {

// The reserved block of a key record that carries its algorithm parameters.
struct KeyParamsBlock {
    // Compared by KeyGetParams before len and der are used; a reserved block with another mark
    // counts as having no parameters.
    char magic[4];
    int32_t len;  // 0: the parameters element was absent
    // Start of the parameter bytes, which run on past the struct; KeySetParams allocates len bytes
    // more than sizeof(KeyParamsBlock) for them.
    unsigned char der[1];
};
constexpr char kKeyParamsMagic[4] = {'Q', 'K', 'P', '1'};

}  // namespace

// Stores either one parameters element or the fact that there was none. The two must stay apart:
// absent = true records length 0, while an empty der with absent = false is refused.
bool KeySetParams(key_struct* key, const unsigned char* der, long len, bool absent)
{
    if (!key || len < 0 || (!absent && (!der || len == 0))) return false;
    if (absent) len = 0;
    // The new block is complete before the old one is freed, so a failed allocation leaves the key
    // with its former parameters.
    auto* b = static_cast<KeyParamsBlock*>(malloc(sizeof(KeyParamsBlock) + static_cast<size_t>(len)));
    if (!b) return false;
    memcpy(b->magic, kKeyParamsMagic, sizeof b->magic);
    b->len = static_cast<int32_t>(len);
    if (len > 0) memcpy(b->der, der, static_cast<size_t>(len));
    free(key->reserved);
    key->reserved = b;
    return true;
}

// False means that nothing was recorded and the encoder keeps its NULL default; true with a length
// of 0 means that the element was absent. The returned pointer lies inside the key's own block and
// ends with the next KeySetParams or KeyFree.
bool KeyGetParams(const key_struct* key, const unsigned char** der, long* len)
{
    if (!key || !key->reserved) return false;
    const auto* b = static_cast<const KeyParamsBlock*>(key->reserved);
    if (memcmp(b->magic, kKeyParamsMagic, sizeof b->magic) != 0) return false;
    if (der) *der = b->der;
    if (len) *len = b->len;
    return true;
}

key_struct* KeyDup(const key_struct* source)
{
    if (!source) return nullptr;
    int kind = KeyValueKind(source->keyType);
    // Code 255 passes although it has no kind, because keys read with an unknown algorithm carry
    // it along with their bytes. For other unlisted codes the copy is refused, so null does not
    // always mean a lack of memory.
    if (kind == 0 && source->keyType != QOR_CODE_UNKNOWN) return nullptr;
    key_struct* k = KeyNew(source->keyType);
    if (!k) return nullptr;
    if (kind == 2) {
        k->keyNumber = source->keyNumber;
    } else if (source->keyValue) {
        k->keyValue = BufferDup(source->keyValue);
        if (!k->keyValue) return KeyFree(k);
    }
    const unsigned char* params = nullptr;
    long paramsLen = 0;
    // A stored length of 0 has to be turned back into the absent flag, since KeySetParams refuses
    // an empty element otherwise.
    if (KeyGetParams(source, &params, &paramsLen) && !KeySetParams(k, params, paramsLen, paramsLen == 0))
        return KeyFree(k);
    return k;
}

certextension_struct* CertExtensionDup(const certextension_struct* source)
{
    if (!source) return nullptr;
    certextension_struct* e = CertExtensionNew();
    if (!e) return nullptr;
    e->extnType = source->extnType;
    e->critical = source->critical;
    // If the copy fails, extnValue is null and the half-filled record is released as a whole.
    if (source->extnValue && !(e->extnValue = BufferDup(source->extnValue))) return CertExtensionFree(e);
    return e;
}

selfdefext_struct* SelfDefExtDup(const selfdefext_struct* source)
{
    if (!source) return nullptr;
    selfdefext_struct* e = SelfDefExtNew();
    if (!e) return nullptr;
    e->critical = source->critical;
    if ((source->extnID && !(e->extnID = BufferDup(source->extnID))) ||
        (source->extnValue && !(e->extnValue = BufferDup(source->extnValue))))
        return SelfDefExtFree(e);
    return e;
}

dnrecord_struct* DnRecordNew() { return static_cast<dnrecord_struct*>(calloc(1, sizeof(dnrecord_struct))); }

dnrecord_struct* DnRecordFree(dnrecord_struct* record)
{
    if (record) {
        for (int i = 0; i < 10; ++i) free(*qor::DnSlot(record, i));
        free(record);
    }
    return nullptr;
}

dnrecord_struct* DnRecordDup(const dnrecord_struct* source)
{
    if (!source) return nullptr;
    dnrecord_struct* r = DnRecordNew();
    if (!r) return nullptr;
    // DnSlot takes a non-const record; the source is still just read through this pointer.
    auto* src = const_cast<dnrecord_struct*>(source);
    for (int i = 0; i < 10; ++i) {
        nameofdn_struct* s = *qor::DnSlot(src, i);
        if (!s) continue;
        nameofdn_struct* d = DupPlain(s);
        if (!d) return DnRecordFree(r);
        // The whole array was copied as it stood, so the last byte is set to make sure that the
        // text in the copy ends within it.
        d->value[QOR_DN_VALUE_SIZE - 1] = 0;
        *qor::DnSlot(r, i) = d;
    }
    return r;
}

distpointname_struct* DistPointNameNew()
{
    return static_cast<distpointname_struct*>(calloc(1, sizeof(distpointname_struct)));
}

distpointname_struct* DistPointNameFree(distpointname_struct* name)
{
    if (name) {
        BufferFree(name->fullName);
        DnRecordFree(name->relativeName);
        free(name);
    }
    return nullptr;
}

// Copies the member that choice selects: 1 takes fullName, 2 takes relativeName. An empty fullName
// stays null in the copy, and for another choice value the number alone is carried over.
distpointname_struct* DistPointNameDup(const distpointname_struct* source)
{
    if (!source) return nullptr;
    distpointname_struct* n = DistPointNameNew();
    if (!n) return nullptr;
    n->choice = source->choice;
    if (source->choice == 1 && source->fullName && source->fullName->len > 0 &&
        !(n->fullName = BufferDup(source->fullName)))
        return DistPointNameFree(n);
    if (source->choice == 2 && source->relativeName &&
        !(n->relativeName = DnRecordDup(source->relativeName)))
        return DistPointNameFree(n);
    return n;
}

attribute_struct* AttributeNew() { return static_cast<attribute_struct*>(calloc(1, sizeof(attribute_struct))); }

attribute_struct* AttributeFree(attribute_struct* attr)
{
    if (attr) {
        BufferFree(attr->attrValue);
        free(attr);
    }
    return nullptr;
}

// Code 49 is answered here before the shared table is asked, so a writer that calls
// ExtensionOidFromCode directly would bypass this entry.
const char* ExtensionOidForWriting(long code)
{
    if (code == 49) return "1.3.6.1.4.1.311.20.2.2";
    return ExtensionOidFromCode(code);
}

// ---- DER pieces -------------------------------------------------------------------------------

namespace qor {

namespace {

// These deleters pair each OpenSSL object with its own free routine, so the early error returns
// below need no cleanup code.
struct NameDeleter {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct AlgDeleter {
    void operator()(X509_ALGOR* a) const { X509_ALGOR_free(a); }
};
struct PubDeleter {
    void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
};
struct ExtDeleter {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct ObjDeleter {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct TypeDeleter {
    void operator()(ASN1_TYPE* t) const { ASN1_TYPE_free(t); }
};
struct StringDeleter {
    void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};

// Appends what an OpenSSL i2d routine writes for obj.
template <typename T, typename F>
long AppendI2d(const T* obj, F i2d, Out& out)
{
    // The first call, with a null target, just measures. The second writes through p, a separate
    // pointer, because i2d routines move it past the bytes they write.
    int n = i2d(const_cast<T*>(obj), nullptr);
    if (n <= 0) return QOR_ERR_DER;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    unsigned char* p = out.data() + at;
    // A different length on the second call cuts out back to its former size, so on failure the
    // caller's earlier output is intact.
    if (i2d(const_cast<T*>(obj), &p) != n) {
        out.resize(at);
        return QOR_ERR_DER;
    }
    return n;
}

}  // namespace

long AppendName(const buffer_struct* name, Out& out)
{
    if (!name || !name->data || name->len <= 0) return QOR_ERR_PARAM;
    const unsigned char* p = name->data;
    std::unique_ptr<X509_NAME, NameDeleter> n(d2i_X509_NAME(nullptr, &p, name->len));
    if (!n) return QOR_ERR_DER;
    // AppendI2d returns a length, while this function and its neighbours report QOR_OK, hence the
    // mapping of every non-negative result.
    long r = AppendI2d(n.get(), i2d_X509_NAME, out);
    return r < 0 ? r : QOR_OK;
}

namespace {

// Value types a Name attribute may have (those OpenSSL's Name reader takes).
bool NameValueTag(const Elem& v)
{
    // The tags accepted without a length test come first. UniversalString uses 4 bytes for a
    // character and BMPString 2, so a BMPString with 3 content bytes is refused.
    switch (v.tag) {
    case 0x03: case 0x0C: case 0x12: case 0x13: case 0x14: case 0x16: case 0x30: return true;
    case 0x1C: return v.contentLen % 4 == 0;  // UniversalString
    case 0x1E: return v.contentLen % 2 == 0;  // BMPString
    default: return false;
    }
}

// A Name: SEQUENCE OF non-empty SET OF SEQUENCE { OBJECT IDENTIFIER, value }.
bool IsName(const Elem& e)
{
    if (e.tag != kSequence) return false;
    Reader rdns(e.content, e.contentLen);
    Elem rdn, atv, oid, value;
    // An empty Name passes, since the loop then does not run at all.
    while (!rdns.atEnd()) {
        // The empty SET needs its own test: the inner loop would simply skip it and let it
        // through.
        if (!rdns.next(0x31, rdn) || rdn.contentLen == 0) return false;
        Reader atvs(rdn.content, rdn.contentLen);
        while (!atvs.atEnd()) {
            if (!atvs.next(kSequence, atv)) return false;
            Reader parts(atv.content, atv.contentLen);
            // The closing atEnd check holds each attribute to exactly an identifier and one value.
            if (!parts.next(kOid, oid) || !qor::ValidOidDer(oid.content, oid.contentLen) ||
                !parts.next(value) || !NameValueTag(value) || !parts.atEnd())
                return false;
        }
    }
    return true;
}

}  // namespace

long NameToBuffer(const Elem& e, buffer_struct** target)
{
    // A Name read and written again by OpenSSL keeps its bytes: checking the structure and
    // taking the bytes is the same result without the round trip.
    if (!IsName(e)) return QOR_ERR_DER;
    // The copy starts at the tag and covers the header as well, so AppendName can parse the buffer
    // as a complete element.
    return BufferSetBytes(target, e.start, e.total());
}

long AppendSignAlg(long code, Out& out)
{
    std::unique_ptr<X509_ALGOR, AlgDeleter> alg(X509_ALGOR_new());
    if (!alg) return QOR_ERR_MEMORY;
    long rc = SignAlgToX509(code, alg.get());
    if (rc != QOR_OK) return rc;
    rc = AppendI2d(alg.get(), i2d_X509_ALGOR, out);
    return rc < 0 ? rc : QOR_OK;
}

namespace {

// AlgorithmIdentifier: SEQUENCE { OBJECT IDENTIFIER, optional parameters }; *hasParams tells
// whether the parameters are there (a NULL must be empty).
bool AlgorithmParts(const Elem& e, Elem& oid, Elem* params = nullptr, bool* hasParams = nullptr)
{
    if (e.tag != kSequence) return false;
    Reader r(e.content, e.contentLen);
    Elem p;
    char text[128];
    // OidTextFromDer serves as the check of the identifier; the text it produces is dropped.
    if (!r.next(kOid, oid) || !qor::OidTextFromDer(oid.content, oid.contentLen, text, sizeof text)) return false;
    // Has to be asked before the next read, which moves the reader past the parameters.
    bool has = !r.atEnd();
    if (has && (!r.next(p) || (p.tag == kNull && p.contentLen != 0))) return false;
    // Without parameters this hands out an Elem that was never read, so the caller must look at
    // *hasParams before using it.
    if (params) *params = p;
    if (hasParams) *hasParams = has;
    return r.atEnd();
}

}  // namespace

long SignAlgFromElem(const Elem& e, long* code)
{
    Elem oid;
    // The parameters are checked for their form, but the code comes from the identifier alone.
    if (!AlgorithmParts(e, oid)) return QOR_ERR_DER;
    *code = qor::SignAlgCodeFromDer(oid.content, oid.contentLen);
    return QOR_OK;
}

long AppendPublicKey(const key_struct* key, long flag, long signAlg, Out& out)
{
    if (!key) return QOR_ERR_PARAM;
    long code = key->keyType;
    // Just these four codes can be written. A key read with an unknown algorithm (255) can
    // therefore be kept and duplicated, but ends here with QOR_ERR_UNKNOWN.
    if (code != 1 && code != 4 && code != 1024 && code != 4096) return QOR_ERR_UNKNOWN;
    X509_PUBKEY* raw = nullptr;
    long rc = PublicKeyAlgToX509(code, flag, signAlg, key->keyValue, &raw);
    // Ownership is taken before rc is looked at, so an object left behind by a failed call is
    // released too.
    std::unique_ptr<X509_PUBKEY, PubDeleter> pub(raw);
    if (rc != QOR_OK) return rc;
    // Parameters read with the key replace the NULL that the table writes: an EC key is of no
    // use without its curve, a DSA key without its domain.
    const unsigned char* params = nullptr;
    long paramsLen = 0;
    if (KeyGetParams(key, &params, &paramsLen)) {
        X509_ALGOR* alg = nullptr;
        // alg points into pub and is not owned here; changing it changes what i2d_X509_PUBKEY
        // writes below.
        if (!X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, pub.get()) || !alg) return QOR_ERR_DER;
        const ASN1_OBJECT* obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
        // X509_ALGOR_set0 frees the identifier that alg holds and takes over the one it is given,
        // so the present identifier has to be duplicated rather than passed back.
        std::unique_ptr<ASN1_OBJECT, ObjDeleter> own(OBJ_dup(obj));
        if (!own) return QOR_ERR_MEMORY;
        int type = V_ASN1_UNDEF;  // absent
        std::unique_ptr<ASN1_STRING, StringDeleter> value;
        if (paramsLen > 0) {
            // One whole element with a value (the end-of-contents octets 00 00 are none), written
            // again as it was read: OpenSSL puts the bytes of an "other" value out as they stand.
            const unsigned char* q = params;
            std::unique_ptr<ASN1_TYPE, TypeDeleter> read(d2i_ASN1_TYPE(nullptr, &q, paramsLen));
            if (!read || q != params + paramsLen || read->type == V_ASN1_EOC) return QOR_ERR_DER;
            value.reset(ASN1_STRING_type_new(V_ASN1_OTHER));
            if (!value || !ASN1_STRING_set(value.get(), params, static_cast<int>(paramsLen))) return QOR_ERR_MEMORY;
            type = V_ASN1_OTHER;
        }
        // On success alg owns both pointers, which is why they are released from their holders
        // just after; on failure the holders still free them. With a stored length of 0 the type
        // stays V_ASN1_UNDEF and value is null, which leaves the parameters out.
        if (!X509_ALGOR_set0(alg, own.get(), type, value.get())) return QOR_ERR_MEMORY;
        own.release();
        value.release();
    }
    rc = AppendI2d(pub.get(), i2d_X509_PUBKEY, out);
    return rc < 0 ? rc : QOR_OK;
}

long PublicKeyFromElem(const Elem& e, key_struct** key, long* flag)
{
    // SEQUENCE { AlgorithmIdentifier, BIT STRING }, read here: no OpenSSL key object is made
    // only to be thrown away.
    if (e.tag != kSequence) return QOR_ERR_DER;
    Reader r(e.content, e.contentLen);
    Elem alg, oid, params, bits;
    bool hasParams = false;
    // The first content byte of a BIT STRING counts the unused bits in the last byte, so it must
    // be 0 to 7, and 0 when no bytes follow: content 00 is accepted, a lone 03 is refused.
    if (!r.next(kSequence, alg) || !AlgorithmParts(alg, oid, &params, &hasParams) || !r.next(kBitString, bits) ||
        !r.atEnd() ||
        bits.contentLen < 1 || bits.content[0] > 7 || (bits.contentLen == 1 && bits.content[0] != 0))
        return QOR_ERR_DER;
    long f = 0;
    buffer_struct* bytes = nullptr;
    // The count byte is skipped, so 66 content bytes yield 65 key bytes.
    long code = qor::PublicKeyAlgFromDer(oid.content, oid.contentLen, bits.content + 1,
                                         static_cast<int>(bits.contentLen - 1), &f, &bytes);
    if (code < 0) {
        BufferFree(bytes);
        return code;
    }
    key_struct* k = KeyNew(code);
    if (!k) {
        BufferFree(bytes);
        return QOR_ERR_MEMORY;
    }
    // From here the bytes belong to k, so the later error path calls KeyFree and must not free
    // bytes as well.
    k->keyValue = bytes;
    // Parameters other than NULL are kept to be written again (the encoder's default is NULL).
    if (!hasParams || params.tag != kNull) {
        // The element is kept with its header, as AppendPublicKey parses it again with
        // d2i_ASN1_TYPE. Absent parameters are recorded too; otherwise the encoder would write
        // NULL in their place.
        bool kept = hasParams ? KeySetParams(k, params.start, params.total(), false)
                              : KeySetParams(k, nullptr, 0, true);
        if (!kept) {
            KeyFree(k);
            return QOR_ERR_MEMORY;
        }
    }
    // The old key is released once the new one is complete, so on every error the caller's key and
    // flag are unchanged.
    KeyFree(*key);
    *key = k;
    if (flag) *flag = f;
    return QOR_OK;
}

long AppendCertTime(const datetime_struct* t, Out& out)
{
    if (!t || !TimeIsValid(t)) return QOR_ERR_PARAM;
    // UTCTime has a two-digit year that covers 1950 to 2049: 2049 gives form 1, while 2050 and
    // 1949 give form 2, GeneralizedTime.
    long form = (t->year >= 1950 && t->year <= 2049) ? 1 : 2;
    return der::Append(out, [&](unsigned char* p) { return EncodeTime(t, form, p); }) < 0
               ? QOR_ERR_PARAM
               : QOR_OK;
}

namespace {

long AppendFilledExtension(ASN1_OBJECT* obj, long critical, const buffer_struct* value, Out& out)
{
    std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(X509_EXTENSION_new());
    if (!ext) return QOR_ERR_MEMORY;
    // OpenSSL copies obj into the extension, so the caller keeps its own object and frees it.
    if (!X509_EXTENSION_set_object(ext.get(), obj) ||
        !X509_EXTENSION_set_critical(ext.get(), critical ? 1 : 0))
        return QOR_ERR_MEMORY;
    // A null or empty value leaves the new octet string as it is, so the extension is written with
    // an empty extnValue instead of failing.
    long rc = SetAsn1String(X509_EXTENSION_get_data(ext.get()), value);
    if (rc != QOR_OK) return rc;
    rc = AppendI2d(ext.get(), i2d_X509_EXTENSION, out);
    return rc < 0 ? rc : QOR_OK;
}

}  // namespace

long AppendExtension(const certextension_struct* rec, Out& out)
{
    if (!rec) return QOR_ERR_PARAM;
    const char* oid = ExtensionOidForWriting(rec->extnType);
    if (!oid) return QOR_ERR_UNKNOWN;
    // The second argument 1 limits OBJ_txt2obj to dotted numbers, so the text is not looked up as
    // an object name.
    std::unique_ptr<ASN1_OBJECT, ObjDeleter> obj(OBJ_txt2obj(oid, 1));
    if (!obj) return QOR_ERR_MEMORY;
    return AppendFilledExtension(obj.get(), rec->critical, rec->extnValue, out);
}

long AppendSelfDefExtension(const selfdefext_struct* rec, Out& out)
{
    X509_EXTENSION* raw = nullptr;
    long rc = EncodeSelfDefExtEntry(rec, &raw);
    // Takes over raw before rc is tested, so that the error return releases it as well.
    std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(raw);
    if (rc != QOR_OK) return rc;
    rc = AppendI2d(ext.get(), i2d_X509_EXTENSION, out);
    return rc < 0 ? rc : QOR_OK;
}

long ExtensionPartsFromElem(const Elem& e, long* code, bool* critical, Elem* value)
{
    // Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
    if (e.tag != kSequence) return QOR_ERR_DER;
    Reader r(e.content, e.contentLen);
    Elem oid, flag;
    if (!r.next(kOid, oid) || !qor::ValidOidDer(oid.content, oid.contentLen)) return QOR_ERR_DER;
    *critical = false;
    // critical is optional. This relies on a read for another tag leaving the reader in place, so
    // that the OCTET STRING can still be read below.
    if (r.next(0x01, flag)) {
        if (flag.contentLen != 1) return QOR_ERR_DER;
        *critical = flag.content[0] != 0;
    }
    // The value handed back points into the bytes of e and is valid as long as they are.
    if (!r.next(0x04, *value) || !r.atEnd()) return QOR_ERR_DER;
    *code = qor::ExtensionCodeFromDer(oid.content, oid.contentLen);
    return QOR_OK;
}

long KnownExtensionFromElem(const Elem& e, certextension_struct* rec, bool* known)
{
    *known = false;
    long code = 0;
    bool critical = false;
    Elem value;
    long rc = ExtensionPartsFromElem(e, &code, &critical, &value);
    // An unknown identifier is not an error: the result is QOR_OK with *known false and rec
    // untouched, so the caller has to test both.
    if (rc != QOR_OK || code == QOR_CODE_UNKNOWN) return rc;
    *known = true;
    rec->extnType = static_cast<int32_t>(code);
    rec->critical = critical ? 1 : 0;
    // Empty content leaves rec->extnValue as it came in.
    if (value.contentLen <= 0) return QOR_OK;
    return BufferSetBytes(&rec->extnValue, value.content, value.contentLen);
}

long ExtensionFromElem(const Elem& e, X509_EXTENSION** ext)
{
    const unsigned char* p = e.start;
    X509_EXTENSION* x = d2i_X509_EXTENSION(nullptr, &p, e.total());
    if (!x) return QOR_ERR_DER;
    // The parser must have used up the element exactly. *ext is written on success alone; the
    // caller then owns it, and what it pointed to before is not released.
    if (p != e.start + e.total()) {
        X509_EXTENSION_free(x);
        return QOR_ERR_DER;
    }
    *ext = x;
    return QOR_OK;
}

// ---- the ten-slot record ----------------------------------------------------------------------

namespace {

const unsigned char kOidC[] = {0x55, 0x04, 0x06};
const unsigned char kOidST[] = {0x55, 0x04, 0x08};
const unsigned char kOidL[] = {0x55, 0x04, 0x07};
const unsigned char kOidO[] = {0x55, 0x04, 0x0A};
const unsigned char kOidOU[] = {0x55, 0x04, 0x0B};
const unsigned char kOidCN[] = {0x55, 0x04, 0x03};
const unsigned char kOidE[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};

// The position in this table is the attribute index used by DnSlotAttribute and
// DnRecordTakeAttribute, so a change of order has to be made in their maps as well.
const DnAttribute kDnAttributes[] = {
    {"C", kOidC, 3, 3},   {"S", kOidST, 3, 3},  {"L", kOidL, 3, 3}, {"O", kOidO, 3, 3},
    {"OU", kOidOU, 3, 3}, {"CN", kOidCN, 3, 3}, {"E", kOidE, 9, 9},
};

// ASN.1 printable test: letters, digits, space and ' ( ) + , - . / : = ?
bool PrintableChar(unsigned char c)
{
    // strchr also finds the terminating zero, so a zero byte counts as printable;
    // AppendDnSlotAttribute does not pass one, because its text ends before the first zero.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr(" '()+,-./:=?", c) != nullptr;
}

}  // namespace

int DnAttributeIndex(const unsigned char* oid, long oidLen)
{
    for (int i = 0; i < 7; ++i) {
        const DnAttribute& a = kDnAttributes[i];
        // The length is tested first so that memcmp does not read past a short identifier.
        if (oidLen >= a.compareLen && memcmp(oid, a.oid, static_cast<size_t>(a.compareLen)) == 0)
            return i;
    }
    return -1;
}

const DnAttribute& DnAttributeAt(int index) { return kDnAttributes[index]; }

// Gives the ten members one numbering: 0 to 3 for C, ST, L and O, 4 to 7 for the four OU members,
// 8 for CN and 9 for E. slot is not range-checked, so it must be 0 to 9.
nameofdn_struct** DnSlot(dnrecord_struct* r, int slot)
{
    nameofdn_struct** slots[] = {&r->C, &r->ST, &r->L, &r->O, &r->OU1, &r->OU2,
                                 &r->OU3, &r->OU4, &r->CN, &r->E};
    return slots[slot];
}

int DnSlotAttribute(int slot)
{
    // Maps a slot to its table index: slot 6 (OU3) gives 4, "OU", and slot 8 gives 5, "CN".
    // kSlotOf in DnRecordTakeAttribute goes the other way and has to agree.
    static const int kMap[10] = {0, 1, 2, 3, 4, 4, 4, 4, 5, 6};
    return kMap[slot];
}

void AppendDnSlotAttribute(int slot, const nameofdn_struct* v, Out& out)
{
    const DnAttribute& a = kDnAttributes[DnSlotAttribute(slot)];
    Out atv = der::Wrap(der::kOid, Out(a.oid, a.oid + a.oidLen));
    // Type 2 writes an empty OCTET STRING and ignores the text of the slot.
    if (v->type == 2) {
        AppendWrapped(atv, der::kOctetString, Out());
    } else {
        size_t n = strnlen(v->value, QOR_DN_VALUE_SIZE);
        const auto* s = reinterpret_cast<const unsigned char*>(v->value);
        bool high = false, printable = true;
        for (size_t i = 0; i < n; ++i) {
            if (s[i] >= 0x80) high = true;
            if (!PrintableChar(s[i])) printable = false;
        }
        // One byte of 0x80 or more makes the value a T61String. Otherwise "Unit 7" becomes a
        // PrintableString, and "a@b" an IA5String because @ is outside the printable set.
        unsigned char tag = high ? 0x14 : (printable ? 0x13 : 0x16);
        AppendWrapped(atv, tag, Out(s, s + n));
    }
    // Each slot becomes a SET of its own holding one attribute, so the slots are not joined into a
    // multi-valued set.
    Out rdn = der::Wrap(der::kSequence, atv);
    AppendWrapped(out, 0x31, rdn);
}

long DnRecordTakeAttribute(dnrecord_struct* record, const Elem& atv)
{
    if (atv.tag != der::kSequence) return QOR_ERR_DER;
    der::Reader r(atv.content, atv.contentLen);
    Elem oid, value;
    if (!r.next(der::kOid, oid) || !r.next(value) || !r.atEnd()) return QOR_ERR_DER;
    int attr = DnAttributeIndex(oid.content, oid.contentLen);
    // Attributes without a slot are passed over with success, so a Name that holds others can
    // still be read.
    if (attr < 0) return QOR_OK;
    nameofdn_struct** slot = nullptr;
    if (attr == 4) {
        // Each OU takes the first free slot from 4 to 7, so they are kept in the order of reading.
        for (int s = 4; s <= 7 && !slot; ++s)
            if (!*DnSlot(record, s)) slot = DnSlot(record, s);
        if (!slot) return QOR_OK;  // a fifth OU has no place
    } else {
        // Other attributes have one fixed slot, so a second CN overwrites the text of the first.
        static const int kSlotOf[7] = {0, 1, 2, 3, 4, 8, 9};
        slot = DnSlot(record, kSlotOf[attr]);
    }
    bool fresh = !*slot;
    if (fresh) {
        *slot = static_cast<nameofdn_struct*>(calloc(1, sizeof(nameofdn_struct)));
        if (!*slot) return QOR_ERR_MEMORY;
    }
    if (value.tag == 0x1E) return QOR_OK;  // BMPString: new slot stays empty, old one unchanged
    // The slot holds 127 bytes of text and its NUL; a longer value is cut there.
    long n = value.contentLen < QOR_DN_VALUE_SIZE - 1 ? value.contentLen : QOR_DN_VALUE_SIZE - 1;
    // A value of 200 bytes is copied up to byte 126, and the zero goes to index 127, the last
    // place of the array.
    memcpy((*slot)->value, value.content, static_cast<size_t>(n));
    (*slot)->value[n] = 0;
    (*slot)->type = 1;
    return QOR_OK;
}

}  // namespace qor
