/*
 * Builds and reads PKCS #10 certificate requests in two steps. The first class codes the part to
 * be signed, made of version, subject, public key and attributes; the caller signs that DER, and
 * the second class joins it with the algorithm and the signature. The second class leaves the
 * outer structure to the functions shared with certificates and passes them a check that decodes
 * the inner part with the first class. Attributes sit in two parallel arrays under one count: a
 * record with code and value, and the raw DER for forms that have no single string value.
 */
#include "sealcodec/C_QOR_CertReq.h"

#include "sealcodec/C_QOR_Cert.h"
#include "sealcodec/QOR_Records.h"

#include <openssl/asn1.h>

#include <cstdlib>
#include <memory>

using namespace qor::der;
using qor::Out;

namespace {

// Lets unique_ptr release the OpenSSL object on each way out of the loop in Decode.
struct ObjDeleter {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};

struct AttrSpec {
    long code;
    unsigned char oidLast;  // 1.2.840.113549.1.9.<last>
    unsigned char tag;      // string type of the value
};
// Encode looks up the code to get the identifier's last arc and the value's tag. The last arcs are
// all below 128, so each fits in the single byte that Encode appends to kPkcs9.
const AttrSpec kAttrs[] = {{1, 7, 0x13}, {2, 2, 0x16}, {3, 8, 0x13}, {4, 63, 0x04}, {5, 62, 0x04}};
const unsigned char kPkcs9[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09};

// SetPublicKey ignores keys with other codes, and Encode builds nothing for them.
bool PublicKeyCode(long code) { return code == 1 || code == 4 || code == 1024 || code == 4096; }

// String types whose content becomes the attribute value. A SET, the standard form around
// attribute values, is not among them and takes the raw route in Decode.
bool ValueTag(unsigned char tag)
{
    return tag == 0x04 || tag == 0x13 || tag == 0x14 || tag == 0x16 || tag == 0x1C || tag == 0x1E;
}

struct InfoParts {
    Elem whole, version, subject, spki, attributes;
};

// The four fields must come in this order with nothing after them, and the attributes element must
// be present even when empty. The parts point into der, which has to outlive them.
bool SplitInfo(const unsigned char* der, long len, InfoParts& t)
{
    if (!ReadHeader(der, len, t.whole) || t.whole.tag != kSequence) return false;
    Reader r(t.whole.content, t.whole.contentLen);
    return r.next(kInteger, t.version) && r.next(kSequence, t.subject) && r.next(kSequence, t.spki) &&
           r.next(kContext0, t.attributes) && r.atEnd();
}

long CheckCertReqInfo(const unsigned char* der, long len)
{
    InfoParts t;
    // SplitInfo tolerates bytes after the element, so the full length is compared here: the part
    // to be signed must be exactly one element.
    if (!SplitInfo(der, len, t) || t.whole.total() != len) return QOR_ERR_DER;
    C_QOR_CertReqInfo probe;
    // More attributes than the slots hold is still a request.
    long rc = probe.Decode(len, const_cast<unsigned char*>(der));
    return (rc == QOR_OK || rc == QOR_ERR_FULL) ? QOR_OK : QOR_ERR_DER;
}

}  // namespace

// ---- C_QOR_CertReqInfo ------------------------------------------------------------------------

C_QOR_CertReqInfo::C_QOR_CertReqInfo()
    : version(0), subject(nullptr), signAlgo(0), publicKeyFlag(0), publicKey(nullptr), attrCount(0), attrs{},
      rawAttrs{}
{
}

C_QOR_CertReqInfo::C_QOR_CertReqInfo(const C_QOR_CertReqInfo& o) : C_QOR_CertReqInfo() { CopyFrom(o); }

C_QOR_CertReqInfo& C_QOR_CertReqInfo::operator=(const C_QOR_CertReqInfo& o)
{
    if (this != &o) {
        Clear();
        CopyFrom(o);
    }
    return *this;
}

C_QOR_CertReqInfo::~C_QOR_CertReqInfo() { Clear(); }

void C_QOR_CertReqInfo::Clear()
{
    subject = BufferFree(subject);
    publicKey = KeyFree(publicKey);
    for (auto& a : attrs) a = AttributeFree(a);
    for (auto& a : rawAttrs) a = BufferFree(a);
    attrCount = 0;
    version = signAlgo = publicKeyFlag = 0;
}

// Expects empty fields, as after Clear or the default constructor, because it overwrites pointers
// without freeing them. Slots keep their positions, so a record and its raw form stay paired.
void C_QOR_CertReqInfo::CopyFrom(const C_QOR_CertReqInfo& o)
{
    version = o.version;
    subject = BufferDup(o.subject);
    signAlgo = o.signAlgo;
    publicKeyFlag = o.publicKeyFlag;
    publicKey = KeyDup(o.publicKey);
    for (int i = 0; i < QOR_REQ_MAX_ATTRS; ++i) {
        if (!o.attrs[i]) continue;
        attrs[i] = AttributeNew();
        if (!attrs[i]) continue;
        attrs[i]->attrType = o.attrs[i]->attrType;
        attrs[i]->attrValue = BufferDup(o.attrs[i]->attrValue);
        rawAttrs[i] = BufferDup(o.rawAttrs[i]);
    }
    attrCount = o.attrCount;
}

// The argument is dropped. The version stays 0, the value PKCS #10 gives its first version, unless
// Decode or a copy brings another.
long C_QOR_CertReqInfo::SetVersion(long) { return QOR_OK; }
long C_QOR_CertReqInfo::GetVersion() { return version; }

long C_QOR_CertReqInfo::SetSignAlgo(long code)
{
    signAlgo = static_cast<int32_t>(code);
    return QOR_OK;
}

long C_QOR_CertReqInfo::GetSignAlgo() { return signAlgo; }
long C_QOR_CertReqInfo::SetName(buffer_struct* v) { return BufferSetField(&subject, v); }
buffer_struct* C_QOR_CertReqInfo::GetName() { return subject; }

long C_QOR_CertReqInfo::SetPublicKey(key_struct* key, int flag)
{
    // The new key is completed before the old one is released, so running out of memory leaves the
    // old key in place, and the pointer from GetPublicKey may be passed back in.
    if (!key) return QOR_ERR_PARAM;
    if (!PublicKeyCode(key->keyType)) return QOR_OK;  // other codes are ignored
    key_struct* k = KeyNew(key->keyType);
    if (!k) return QOR_ERR_MEMORY;
    const unsigned char* params = nullptr;
    long paramsLen = 0;
    if ((key->keyValue && !(k->keyValue = BufferDup(key->keyValue))) ||
        (KeyGetParams(key, &params, &paramsLen) && !KeySetParams(k, params, paramsLen, paramsLen == 0))) {
        KeyFree(k);
        return QOR_ERR_MEMORY;
    }
    KeyFree(publicKey);
    publicKey = k;
    publicKeyFlag = flag;
    return QOR_OK;
}

key_struct* C_QOR_CertReqInfo::GetPublicKey() { return publicKey; }

long C_QOR_CertReqInfo::AddAttribute(attribute_struct* attr)
{
    if (!attr || !attr->attrValue) return QOR_ERR_PARAM;
    if (attrCount >= QOR_REQ_MAX_ATTRS) return QOR_ERR_FULL;
    attribute_struct* copy = AttributeNew();
    if (!copy) return QOR_OK;
    copy->attrType = attr->attrType;
    if (!(copy->attrValue = BufferDup(attr->attrValue))) {
        AttributeFree(copy);
        return QOR_OK;
    }
    AttributeFree(attrs[attrCount]);
    // A raw form left in this slot would be written by Encode in place of an empty value, so it
    // goes together with the old record.
    rawAttrs[attrCount] = BufferFree(rawAttrs[attrCount]);
    attrs[attrCount++] = copy;
    return QOR_OK;
}

long C_QOR_CertReqInfo::GetAttrCount() { return attrCount; }

// Counts from 1, and the record stays owned by this object. For an attribute held in raw form it
// carries the code, while the bytes stay internal.
attribute_struct* C_QOR_CertReqInfo::GetAttribute(long index)
{
    return (index >= 1 && index <= attrCount && index <= QOR_REQ_MAX_ATTRS) ? attrs[index - 1] : nullptr;
}

long C_QOR_CertReqInfo::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        // A request without its subject or key is not built (0 rather than a failure code).
        if (!subject || !subject->data || subject->len <= 0 || !publicKey || !PublicKeyCode(publicKey->keyType) ||
            !publicKey->keyValue || !publicKey->keyValue->data || publicKey->keyValue->len <= 0)
            return 0;
        Out body;
        if (Append(body, [&](unsigned char* p) { return EncodeInteger(version, p); }) < 0) return QOR_ERR_DER;
        long rc = qor::AppendName(subject, body);
        if (rc != QOR_OK) return rc;
        if ((rc = qor::AppendPublicKey(publicKey, publicKeyFlag, signAlgo, body)) != QOR_OK) return rc;
        Out set;
        for (int i = 0; i < attrCount && i < QOR_REQ_MAX_ATTRS; ++i) {
            const attribute_struct* a = attrs[i];
            // An attribute read in a form that has no value here (values in a SET OF, such as
            // extensionRequest) is written back as it was read.
            const buffer_struct* raw = rawAttrs[i];
            // The raw form is used just when there is no value, so a value filled in later through
            // GetAttribute takes precedence.
            if (a && raw && raw->data && raw->len > 0 && (!a->attrValue || a->attrValue->len <= 0)) {
                qor::AppendBytes(set, raw->data, raw->len);
                continue;
            }
            if (!a || !a->attrValue || !a->attrValue->data || a->attrValue->len <= 0) continue;
            // A code that matches no row writes nothing for its attribute, and the encoding goes
            // on.
            for (const AttrSpec& s : kAttrs) {
                if (s.code != a->attrType) continue;
                Out oid(kPkcs9, kPkcs9 + sizeof kPkcs9);
                oid.push_back(s.oidLast);
                // The value stands directly after the identifier, without a SET around it.
                Out one = Wrap(kOid, oid);
                qor::AppendWrapped(one, s.tag, Out(a->attrValue->data, a->attrValue->data + a->attrValue->len));
                qor::AppendWrapped(set, kSequence, one);
            }
        }
        // Written even without attributes, as an empty element, because SplitInfo requires it when
        // the request is read.
        qor::AppendWrapped(body, kContext0, set);
        return Emit(Wrap(kSequence, body), out);
    });
}

// Replaces the fields one after another, so an error midway leaves the earlier ones new and the
// later ones old. The signature algorithm is not touched.
long C_QOR_CertReqInfo::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_ERR_PARAM;
        InfoParts t;
        if (!SplitInfo(der, len, t)) return QOR_ERR_DER;
        long v = 0, rc;
        if ((rc = DecodeInteger(t.version.start, t.version.total(), &v)) != QOR_OK) return rc;
        version = static_cast<int32_t>(v);
        if ((rc = qor::NameToBuffer(t.subject, &subject)) != QOR_OK) return rc;
        long flag = 0;
        if ((rc = qor::PublicKeyFromElem(t.spki, &publicKey, &flag)) != QOR_OK) return rc;
        publicKeyFlag = static_cast<int32_t>(flag);
        for (auto& a : attrs) a = AttributeFree(a);
        for (auto& a : rawAttrs) a = BufferFree(a);
        attrCount = 0;
        Reader r(t.attributes.content, t.attributes.contentLen);
        Elem attr, oid, value;
        while (!r.atEnd()) {
            if (!r.next(kSequence, attr)) return QOR_ERR_DER;
            Reader ar(attr.content, attr.contentLen);
            if (!ar.next(kOid, oid)) return QOR_ERR_DER;
            // d2i_ASN1_OBJECT moves the pointer it is given, so it gets a copy and oid.start stays
            // as it was.
            const unsigned char* p = oid.start;
            std::unique_ptr<ASN1_OBJECT, ObjDeleter> obj(d2i_ASN1_OBJECT(nullptr, &p, oid.total()));
            if (!obj) return QOR_ERR_DER;
            if (attrCount >= QOR_REQ_MAX_ATTRS) return QOR_ERR_FULL;  // the first sixteen are kept
            attribute_struct* rec = AttributeNew();
            if (!rec) return QOR_ERR_MEMORY;
            // Stored and counted at once: the object owns the record, and an early return below
            // needs no cleanup.
            attrs[attrCount++] = rec;
            rec->attrType = static_cast<int32_t>(AttributeCodeFromOid(obj.get()));
            // True for exactly one element after the identifier. An OID followed by a bare 0x13
            // string gives a value; an OID followed by a SET also has one element, but its tag
            // sends the whole attribute to rawAttrs.
            bool one = ar.next(value) && ar.atEnd();
            if (one && ValueTag(value.tag)) {
                if ((rc = BufferSetBytes(&rec->attrValue, value.content, value.contentLen)) != QOR_OK) return rc;
            } else if ((rc = BufferSetBytes(&rawAttrs[attrCount - 1], attr.start, attr.total())) != QOR_OK) {
                return rc;
            }
        }
        return QOR_OK;
    });
}

// ---- C_QOR_CertReq ----------------------------------------------------------------------------

C_QOR_CertReq::C_QOR_CertReq() : signAlgo(0), certReqInfo(nullptr), signature(nullptr) {}

C_QOR_CertReq::C_QOR_CertReq(const C_QOR_CertReq& o)
    : signAlgo(o.signAlgo), certReqInfo(BufferDup(o.certReqInfo)), signature(BufferDup(o.signature))
{
}

// Both buffers are freed before the copies are made, so the self check is required.
C_QOR_CertReq& C_QOR_CertReq::operator=(const C_QOR_CertReq& o)
{
    if (this != &o) {
        BufferFree(certReqInfo);
        BufferFree(signature);
        signAlgo = o.signAlgo;
        certReqInfo = BufferDup(o.certReqInfo);
        signature = BufferDup(o.signature);
    }
    return *this;
}

C_QOR_CertReq::~C_QOR_CertReq()
{
    BufferFree(certReqInfo);
    BufferFree(signature);
}

long C_QOR_CertReq::SetSignAlgo(long code)
{
    signAlgo = static_cast<int32_t>(code);
    return QOR_OK;
}

long C_QOR_CertReq::GetSignAlgo() { return signAlgo; }
// Takes the DER that C_QOR_CertReqInfo::Encode produced, the same bytes the caller signed. Its
// content is checked in Encode, not here.
long C_QOR_CertReq::SetCertReqInfo(buffer_struct* v) { return BufferSetField(&certReqInfo, v); }
buffer_struct* C_QOR_CertReq::GetCertReqInfo() { return certReqInfo; }
long C_QOR_CertReq::SetSigned(buffer_struct* v) { return BufferSetField(&signature, v); }
buffer_struct* C_QOR_CertReq::GetSigned() { return signature; }

long C_QOR_CertReq::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        return qor::EncodeSigned(CheckCertReqInfo, certReqInfo, signAlgo, signature, out);
    });
}

// The inner part is kept as DER; to reach its fields, pass the buffer from GetCertReqInfo to
// C_QOR_CertReqInfo::Decode.
long C_QOR_CertReq::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        return qor::DecodeSigned(CheckCertReqInfo, len, der, &signAlgo, &certReqInfo, &signature);
    });
}
