/*
 * Converts X.509 certificates between DER and editable records, in two layers, and does the same
 * for single key records. C_QOR_CertInfo holds the fields of a TBSCertificate; its Encode produces
 * the bytes that C_QOR_Cert then carries, unparsed, beside an algorithm and a signature. Both
 * directions of C_QOR_Cert go through EncodeSigned and DecodeSigned, which run
 * CheckTbsCertificate, and so a trial C_QOR_CertInfo::Decode, over those bytes. The version steers
 * much of C_QOR_CertInfo: unique identifiers need version 1 or 2 and extensions need 2, so it has
 * to be set before they are added. Getters that return pointers lend the object's own storage,
 * which ends with the object or when the field is replaced.
 */
#include "sealcodec/C_QOR_Cert.h"

#include "sealcodec/QOR_Records.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qor::der;
using qor::Out;

namespace {

// Lets a unique_ptr release the OpenSSL extension on every way out of the decode loop, early error
// returns included.
struct ExtDeleter {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// The elements of a TBSCertificate, located and checked for their tags.
struct TbsParts {
    // These elements point into the DER that was split and own nothing, so they must not outlive
    // that buffer.
    Elem whole, version, serial, sigAlg, issuer, notBefore, notAfter, subject, spki;
    Elem issuerUID, subjectUID, extensions;  // extensions: the SEQUENCE inside [3]
    // The optional elements above mean something only when their flag here is true.
    bool hasVersion = false, hasIssuerUID = false, hasSubjectUID = false, hasExtensions = false;
};

bool IsTime(const Elem& e) { return e.tag == kUtcTime || e.tag == kGeneralizedTime; }

// Checks the framing only: tags, order and nesting, not the values inside. Bytes after the outer
// SEQUENCE are not looked at here, which is why CheckTbsCertificate compares the total length
// itself.
bool SplitTbs(const unsigned char* der, long len, TbsParts& t)
{
    if (!ReadHeader(der, len, t.whole) || t.whole.tag != kSequence) return false;
    Reader r(t.whole.content, t.whole.contentLen);
    Elem e, validity;
    // The [0] wrapper is optional, so it is peeked at first; when it is absent the reader must
    // still stand at the serial number.
    if (r.peek(e) && e.tag == kContext0) {
        r.next(e);
        Reader v(e.content, e.contentLen);
        if (!v.next(kInteger, t.version) || !v.atEnd()) return false;
        t.hasVersion = true;
    }
    if (!r.next(kInteger, t.serial) || !r.next(kSequence, t.sigAlg) || !r.next(kSequence, t.issuer) ||
        !r.next(kSequence, validity))
        return false;
    Reader v(validity.content, validity.contentLen);
    if (!v.next(t.notBefore) || !IsTime(t.notBefore) || !v.next(t.notAfter) || !IsTime(t.notAfter) ||
        !v.atEnd())
        return false;
    if (!r.next(kSequence, t.subject) || !r.next(kSequence, t.spki)) return false;
    // Each optional field is tried once in its fixed order, which relies on a failed match leaving
    // the reader where it was. A field out of place stays unread: with [3] before [1], the [1] is
    // left over and the atEnd test at the bottom fails.
    if (r.next(0x81, t.issuerUID)) t.hasIssuerUID = true;
    if (r.next(0x82, t.subjectUID)) t.hasSubjectUID = true;
    if (r.next(0xA3, e)) {
        Reader x(e.content, e.contentLen);
        if (!x.next(kSequence, t.extensions) || !x.atEnd()) return false;
        t.hasExtensions = true;
    }
    return r.atEnd();
}

// The bits of a unique identifier: [n] IMPLICIT BIT STRING content after the unused-bit count.
long UidBytes(const Elem& e, buffer_struct** target)
{
    // The first content byte counts the unused bits of the last byte, so it must exist and lie in
    // 0 to 7. It is not part of the identifier: content 00 AB CD stores AB CD.
    if (e.contentLen < 1 || e.content[0] > 7) return QOR_ERR_DER;
    // An identifier with no bits is valid, and it leaves the target untouched.
    if (e.contentLen == 1) return QOR_OK;
    return BufferSetBytes(target, e.content + 1, e.contentLen - 1);
}

void AppendUid(unsigned char tag, const buffer_struct* uid, Out& out)
{
    if (!uid || !uid->data || uid->len <= 0) return;
    // The braces make a buffer holding one byte of value 0, the unused-bit count that UidBytes
    // expects in front. Parentheses would make an empty buffer, and the first identifier byte
    // would be taken for the count.
    Out content{0};
    qor::AppendBytes(content, uid->data, uid->len);
    qor::AppendWrapped(out, tag, content);
}

}  // namespace

// ---- C_QOR_CertInfo ---------------------------------------------------------------------------

C_QOR_CertInfo::C_QOR_CertInfo()
    : version(0), signAlgo(0), publicKeyFlag(0), serialNumber(nullptr), issuer(nullptr),
      subject(nullptr), validity(nullptr), publicKey(nullptr), issuerUID(nullptr),
      subjectUID(nullptr), extCount(0), exts{}, selfExtCount(0), selfExts{}
{
}

// Delegating to the default constructor sets the pointers to null first, the empty state that
// CopyFrom needs.
C_QOR_CertInfo::C_QOR_CertInfo(const C_QOR_CertInfo& other) : C_QOR_CertInfo() { CopyFrom(other); }

C_QOR_CertInfo& C_QOR_CertInfo::operator=(const C_QOR_CertInfo& other)
{
    if (this != &other) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

C_QOR_CertInfo::~C_QOR_CertInfo() { Clear(); }

// Walks all slots rather than the first extCount, and stores the result of each free back into its
// slot. GetExsion and GetSelfExt hand out slots without looking at the counts, so a stale pointer
// left here would reach callers.
void C_QOR_CertInfo::ClearExtensions()
{
    for (auto& e : exts) e = CertExtensionFree(e);
    for (auto& e : selfExts) e = SelfDefExtFree(e);
    extCount = selfExtCount = 0;
}

// Leaves the object as if newly constructed, ready for CopyFrom or for new setters, and not just
// fit for destruction.
void C_QOR_CertInfo::Clear()
{
    serialNumber = BufferFree(serialNumber);
    serialAsRead = false;
    issuer = BufferFree(issuer);
    subject = BufferFree(subject);
    free(validity);
    validity = nullptr;
    publicKey = KeyFree(publicKey);
    issuerUID = BufferFree(issuerUID);
    subjectUID = BufferFree(subjectUID);
    ClearExtensions();
    version = signAlgo = publicKeyFlag = 0;
}

// Overwrites every pointer without freeing it, so the target has to be empty or its old records
// leak. Both callers see to that, one by constructing, the other by calling Clear.
void C_QOR_CertInfo::CopyFrom(const C_QOR_CertInfo& o)
{
    version = o.version;
    signAlgo = o.signAlgo;
    publicKeyFlag = o.publicKeyFlag;
    serialNumber = BufferDup(o.serialNumber);
    serialAsRead = o.serialAsRead;
    issuer = BufferDup(o.issuer);
    subject = BufferDup(o.subject);
    validity = ValidityDup(o.validity);
    publicKey = KeyDup(o.publicKey);
    issuerUID = BufferDup(o.issuerUID);
    subjectUID = BufferDup(o.subjectUID);
    for (int i = 0; i < QOR_CERT_MAX_EXTS; ++i) {
        exts[i] = CertExtensionDup(o.exts[i]);
        selfExts[i] = SelfDefExtDup(o.selfExts[i]);
    }
    extCount = o.extCount;
    selfExtCount = o.selfExtCount;
}

// Takes the value as X.509 encodes it, one below the usual name: 0 is v1, 1 is v2 and 2 is v3.
long C_QOR_CertInfo::SetVersion(long v)
{
    if (v < 0 || v > 2) return QOR_ERR_PARAM;
    version = static_cast<int32_t>(v);
    return QOR_OK;
}

long C_QOR_CertInfo::GetVersion() { return version; }

long C_QOR_CertInfo::SetSignAlgo(long code)
{
    signAlgo = static_cast<int32_t>(code);
    return QOR_OK;
}

long C_QOR_CertInfo::GetSignAlgo() { return signAlgo; }
long C_QOR_CertInfo::SetSerialNumber(buffer_struct* v)
{
    // serialAsRead is set by DecodeSerial and handed to EncodeSerial along with the bytes. A
    // serial supplied by the caller did not come from there, so the mark is dropped; a null or
    // empty argument leaves it alone.
    if (v && v->data && v->len > 0) serialAsRead = false;
    return BufferSetField(&serialNumber, v);
}
buffer_struct* C_QOR_CertInfo::GetSerialNumber() { return serialNumber; }
long C_QOR_CertInfo::SetIssuer(buffer_struct* v) { return BufferSetField(&issuer, v); }
buffer_struct* C_QOR_CertInfo::GetIssuer() { return issuer; }
long C_QOR_CertInfo::SetSubject(buffer_struct* v) { return BufferSetField(&subject, v); }
buffer_struct* C_QOR_CertInfo::GetSubject() { return subject; }

// Null is accepted and changes nothing. Otherwise the copy is complete before the old record is
// freed, so passing the pointer from GetValidity works too.
long C_QOR_CertInfo::SetValidity(validity_struct* v)
{
    if (!v) return QOR_OK;
    validity_struct* copy = ValidityDup(v);
    if (!copy) return QOR_ERR_MEMORY;
    free(validity);
    validity = copy;
    return QOR_OK;
}

validity_struct* C_QOR_CertInfo::GetValidity() { return validity; }

long C_QOR_CertInfo::SetPublicKey(key_struct* key, int flag)
{
    if (!key) return QOR_ERR_PARAM;
    long code = key->keyType;
    // Only these four key codes can be stored; any other is refused before anything is allocated,
    // and the current key stays.
    if (code != 1 && code != 4 && code != 1024 && code != 4096) return QOR_ERR_UNKNOWN;
    key_struct* k = KeyNew(code);
    if (!k) return QOR_ERR_MEMORY;
    const unsigned char* params = nullptr;
    long paramsLen = 0;
    // The new record is built completely, value first and then parameters, before publicKey is
    // touched. A failed copy therefore frees just the new record, and key may even be the pointer
    // that GetPublickey returned.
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

key_struct* C_QOR_CertInfo::GetPublickey(long* flag)
{
    if (flag) *flag = publicKeyFlag;
    return publicKey;
}

// Version 0 has no unique identifiers, so SetVersion must come first; a new object starts at 0 and
// would be refused here.
long C_QOR_CertInfo::SetIssuerUID(buffer_struct* v)
{
    if (version != 1 && version != 2) return QOR_ERR_UNIQUEID;
    return BufferSetField(&issuerUID, v);
}

long C_QOR_CertInfo::SetSubjectUID(buffer_struct* v)
{
    if (version != 1 && version != 2) return QOR_ERR_UNIQUEID;
    return BufferSetField(&subjectUID, v);
}

// Lowering the version hides the identifiers without freeing them, and going back to 1 or 2 makes
// them visible again. Encode applies the same rule.
buffer_struct* C_QOR_CertInfo::GetIssuerUID() { return (version == 1 || version == 2) ? issuerUID : nullptr; }
buffer_struct* C_QOR_CertInfo::GetSubjectUID() { return (version == 1 || version == 2) ? subjectUID : nullptr; }

// Asking for the count also turns the record into version 2, the one version in which AddExsion
// stores and Encode writes extensions. Calling this is therefore not neutral: it changes what is
// encoded next.
long C_QOR_CertInfo::GetExsCount()
{
    version = 2;
    return extCount;
}

long C_QOR_CertInfo::AddExsion(certextension_struct* ext)
{
    if (!ext || !ext->extnValue) return QOR_ERR_PARAM;
    // Outside version 2 the extension is dropped and the call still returns QOR_OK, so the result
    // alone does not show that it was stored.
    if (version != 2) return QOR_OK;
    if (extCount >= QOR_CERT_MAX_EXTS) return QOR_ERR_FULL;
    certextension_struct* copy = CertExtensionDup(ext);
    if (copy) exts[extCount++] = copy;
    return QOR_OK;
}

// Indexes start at 1: index 1 reads exts[0]. Indexes out of range give null, and so do slots that
// were never filled.
certextension_struct* C_QOR_CertInfo::GetExsion(long index)
{
    return (index >= 1 && index <= QOR_CERT_MAX_EXTS) ? exts[index - 1] : nullptr;
}

long C_QOR_CertInfo::GetSelfExtCont()
{
    version = 2;
    return selfExtCount;
}

long C_QOR_CertInfo::AddSelfExt(selfdefext_struct* ext)
{
    if (!ext || !ext->extnID || !ext->extnValue) return QOR_ERR_PARAM;
    if (version != 2) return QOR_OK;
    // A full list is refused, and so is a slot that already holds a record, since overwriting it
    // would lose the only pointer to that record.
    if (selfExtCount >= QOR_CERT_MAX_EXTS || selfExts[selfExtCount]) return QOR_ERR_FULL;
    selfdefext_struct* copy = SelfDefExtDup(ext);
    if (!copy) return QOR_ERR_DER;
    selfExts[selfExtCount++] = copy;
    return QOR_OK;
}

selfdefext_struct* C_QOR_CertInfo::GetSelfExt(long index)
{
    return (index >= 1 && index <= QOR_CERT_MAX_EXTS) ? selfExts[index - 1] : nullptr;
}

// Builds the body field by field in the order SplitTbs expects, and wraps it in a SEQUENCE at the
// end. Issuer, subject, validity, key and serial number must be present; unique identifiers and
// extensions are left out when they are empty or the version does not allow them.
long C_QOR_CertInfo::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        if (!issuer || !subject || !validity || !publicKey) return QOR_ERR_PARAM;
        // A TBSCertificate without serialNumber is not one: refuse rather than write it.
        if (!serialNumber || !serialNumber->data || serialNumber->len <= 0) return QOR_ERR_PARAM;
        Out body;
        Out ver;
        if (Append(ver, [&](unsigned char* p) { return EncodeInteger(version, p); }) < 0) return QOR_ERR_DER;
        qor::AppendWrapped(body, kContext0, ver);
        if (Append(body, [&](unsigned char* p) { return EncodeSerial(serialNumber, serialAsRead, p); }) < 0)
            return QOR_ERR_DER;
        long rc = qor::AppendSignAlg(signAlgo, body);
        if (rc != QOR_OK) return rc;
        if ((rc = qor::AppendName(issuer, body)) != QOR_OK) return rc;
        Out times;
        if ((rc = qor::AppendCertTime(&validity->notBefore, times)) != QOR_OK ||
            (rc = qor::AppendCertTime(&validity->notAfter, times)) != QOR_OK)
            return rc;
        qor::AppendWrapped(body, kSequence, times);
        if ((rc = qor::AppendName(subject, body)) != QOR_OK) return rc;
        if ((rc = qor::AppendPublicKey(publicKey, publicKeyFlag, signAlgo, body)) != QOR_OK) return rc;
        if (version == 1 || version == 2) {
            AppendUid(0x81, issuerUID, body);
            AppendUid(0x82, subjectUID, body);
        }
        if (version == 2) {
            Out list;
            // Entries without a value, or whose type has no identifier to write, are skipped
            // without failing the whole certificate. All of exts goes before all of selfExts, so
            // the order between the two lists is not kept: a self-defined extension read ahead of
            // a known one is written after it.
            for (int i = 0; i < extCount && i < QOR_CERT_MAX_EXTS; ++i) {
                const certextension_struct* e = exts[i];
                if (!e || !e->extnValue || e->extnValue->len <= 0 || !ExtensionOidForWriting(e->extnType))
                    continue;
                if ((rc = qor::AppendExtension(e, list)) != QOR_OK) return rc;
            }
            for (int i = 0; i < selfExtCount && i < QOR_CERT_MAX_EXTS; ++i) {
                const selfdefext_struct* e = selfExts[i];
                if (!e || !e->extnValue || e->extnValue->len <= 0) continue;
                if ((rc = qor::AppendSelfDefExtension(e, list)) != QOR_OK) return rc;
            }
            // X.509 requires at least one entry in an extension list, so with nothing to write the
            // [3] field is omitted altogether.
            if (!list.empty()) qor::AppendWrapped(body, 0xA3, Wrap(kSequence, list));
        }
        return Emit(Wrap(kSequence, body), out);
    });
}

long C_QOR_CertInfo::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!der || len <= 0) return QOR_ERR_PARAM;
        TbsParts t;
        // The framing is checked in full before any field changes. Errors found later, in the
        // values, return at once and leave the fields decoded up to then replaced.
        if (!SplitTbs(der, len, t)) return QOR_ERR_DER;
        long rc;
        long v = 0;
        // Without a [0] field v stays 0, which is the default version v1.
        if (t.hasVersion && (rc = DecodeInteger(t.version.start, t.version.total(), &v)) != QOR_OK) return rc;
        version = static_cast<int32_t>(v);
        if ((rc = DecodeSerial(t.serial.start, t.serial.total(), &serialNumber, &serialAsRead)) != QOR_OK) return rc;
        long code = 0;
        if ((rc = qor::SignAlgFromElem(t.sigAlg, &code)) != QOR_OK) return rc;
        signAlgo = static_cast<int32_t>(code);
        if ((rc = qor::NameToBuffer(t.issuer, &issuer)) != QOR_OK) return rc;
        if ((rc = qor::NameToBuffer(t.subject, &subject)) != QOR_OK) return rc;
        long flag = 0;
        if ((rc = qor::PublicKeyFromElem(t.spki, &publicKey, &flag)) != QOR_OK) return rc;
        publicKeyFlag = static_cast<int32_t>(flag);
        // A validity record from an earlier call is reused and its two times are filled in place.
        if (!validity) {
            validity = static_cast<validity_struct*>(calloc(1, sizeof(validity_struct)));
            if (!validity) return QOR_ERR_MEMORY;
        }
        if ((rc = DecodeTime(t.notBefore.start, t.notBefore.total(), &validity->notBefore)) != QOR_OK ||
            (rc = DecodeTime(t.notAfter.start, t.notAfter.total(), &validity->notAfter)) != QOR_OK)
            return rc;
        if (t.hasIssuerUID && (rc = UidBytes(t.issuerUID, &issuerUID)) != QOR_OK) return rc;
        if (t.hasSubjectUID && (rc = UidBytes(t.subjectUID, &subjectUID)) != QOR_OK) return rc;
        if (!t.hasExtensions) return QOR_OK;
        // The loop appends at the current counts, so both lists must be empty here, or extensions
        // from an earlier certificate would mix with the new ones.
        ClearExtensions();
        Reader r(t.extensions.content, t.extensions.contentLen);
        Elem e;
        while (!r.atEnd()) {
            if (!r.next(kSequence, e)) return QOR_ERR_DER;
            // Two stages per extension. KnownExtensionFromElem gets the first try and, on success,
            // its record goes straight into exts. If it does not recognise the element, this
            // record is dropped and the element is decoded again through OpenSSL.
            certextension_struct* fast = CertExtensionNew();
            if (!fast) return QOR_ERR_MEMORY;
            bool isKnown = false;
            if ((rc = qor::KnownExtensionFromElem(e, fast, &isKnown)) != QOR_OK || isKnown) {
                if (rc != QOR_OK || extCount >= QOR_CERT_MAX_EXTS) {
                    CertExtensionFree(fast);
                    return rc != QOR_OK ? rc : QOR_ERR_FULL;  // the first 16 are kept
                }
                exts[extCount++] = fast;
                continue;
            }
            CertExtensionFree(fast);
            // A self-defined extension: its identifier is kept as text.
            X509_EXTENSION* raw = nullptr;
            if ((rc = qor::ExtensionFromElem(e, &raw)) != QOR_OK) return rc;
            std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(raw);
            // Whether the extension is known shows only after decoding, so a record of each kind
            // is prepared; one is stored and the other freed.
            certextension_struct* rec = CertExtensionNew();
            selfdefext_struct* self = SelfDefExtNew();
            if (!rec || !self) {
                CertExtensionFree(rec);
                SelfDefExtFree(self);
                return QOR_ERR_MEMORY;
            }
            rc = DecodeExtensionEntryEx(ext.get(), rec, self);
            // Read before the branches below, which may free rec.
            bool known = rec->extnType != QOR_CODE_UNKNOWN;
            if (rc != QOR_OK) {
                CertExtensionFree(rec);
                SelfDefExtFree(self);
                return rc;
            }
            if (known) {
                SelfDefExtFree(self);
                if (extCount >= QOR_CERT_MAX_EXTS) {
                    CertExtensionFree(rec);
                    return QOR_ERR_FULL;  // the first 16 are kept
                }
                exts[extCount++] = rec;
            } else {
                CertExtensionFree(rec);
                // The two lists fill up independently, so a certificate may carry 16 known and 16
                // self-defined extensions before either limit is hit.
                if (selfExtCount >= QOR_CERT_MAX_EXTS) {
                    SelfDefExtFree(self);
                    return QOR_ERR_FULL;
                }
                selfExts[selfExtCount++] = self;
            }
        }
        return QOR_OK;
    });
}

// ---- signed structures ------------------------------------------------------------------------

namespace qor {

// The check that C_QOR_Cert passes to EncodeSigned and DecodeSigned. It demands that the SEQUENCE
// fill len exactly, then decodes into a throwaway object to test the values as well. Failures
// other than a full list are reported as QOR_ERR_DER, whatever Decode returned.
long CheckTbsCertificate(const unsigned char* der, long len)
{
    C_QOR_CertInfo probe;
    TbsParts t;
    if (!SplitTbs(der, len, t) || t.whole.total() != len) return QOR_ERR_DER;
    // More extensions than the lists hold is still a certificate.
    long rc = probe.Decode(len, const_cast<unsigned char*>(der));
    return (rc == QOR_OK || rc == QOR_ERR_FULL) ? QOR_OK : QOR_ERR_DER;
}

// Returns QOR_OK without writing when the body or the signature is missing or empty, so a caller
// has to tell that result from a real encoding.
long EncodeSigned(TbsCheck check, const buffer_struct* tbs, long signAlgo, const buffer_struct* sig,
                  unsigned char* out)
{
    if (!tbs || !tbs->data || tbs->len <= 0 || !sig || !sig->data || sig->len <= 0) return QOR_OK;
    if (check(tbs->data, tbs->len) != QOR_OK) return QOR_ERR_DER;
    // The body goes in byte for byte and is never rebuilt from its fields, because the signature
    // covers exactly these bytes and any change in encoding would invalidate it.
    Out body(tbs->data, tbs->data + tbs->len);
    long rc = AppendSignAlg(signAlgo, body);
    if (rc != QOR_OK) return rc;
    if (der::Append(body, [&](unsigned char* p) { return EncodeBitString(sig, 0, p); }) < 0)
        return QOR_ERR_DER;
    return der::Emit(der::Wrap(der::kSequence, body), out);
}

// Takes a SEQUENCE of exactly three parts: body, algorithm and signature bits. The outputs are not
// written until the structure, the body and the algorithm have all been accepted.
long DecodeSigned(TbsCheck check, long len, const unsigned char* der, int32_t* signAlgo,
                  buffer_struct** tbs, buffer_struct** sig)
{
    if (!der || len <= 0) return QOR_ERR_PARAM;
    Elem whole, t, alg, bits;
    if (!ReadHeader(der, len, whole) || whole.tag != der::kSequence) return QOR_ERR_DER;
    Reader r(whole.content, whole.contentLen);
    if (!r.next(der::kSequence, t) || !r.next(der::kSequence, alg) ||
        !r.next(der::kBitString, bits) || !r.atEnd())
        return QOR_ERR_DER;
    if (bits.contentLen < 1 || bits.content[0] > 7) return QOR_ERR_DER;
    if (check(t.start, t.total()) != QOR_OK) return QOR_ERR_DER;
    long code = 0;
    long rc = SignAlgFromElem(alg, &code);
    if (rc != QOR_OK) return rc;
    // Starting at t.start keeps the tag and length of the body, since the signature is computed
    // over the whole element and C_QOR_CertInfo::Decode expects it too.
    if ((rc = BufferSetBytes(tbs, t.start, t.total())) != QOR_OK) return rc;
    *signAlgo = static_cast<int32_t>(code);
    // Skips the unused-bit count: a content of 257 bytes yields a 256-byte signature.
    return BufferSetBytes(sig, bits.content + 1, bits.contentLen - 1);
}

}  // namespace qor

// ---- C_QOR_Cert -------------------------------------------------------------------------------

C_QOR_Cert::C_QOR_Cert() : signAlgo(0), certInfo(nullptr), signature(nullptr) {}

C_QOR_Cert::C_QOR_Cert(const C_QOR_Cert& o)
    : signAlgo(o.signAlgo), certInfo(BufferDup(o.certInfo)), signature(BufferDup(o.signature))
{
}

C_QOR_Cert& C_QOR_Cert::operator=(const C_QOR_Cert& o)
{
    if (this != &o) {
        BufferFree(certInfo);
        BufferFree(signature);
        signAlgo = o.signAlgo;
        certInfo = BufferDup(o.certInfo);
        signature = BufferDup(o.signature);
    }
    return *this;
}

C_QOR_Cert::~C_QOR_Cert()
{
    BufferFree(certInfo);
    BufferFree(signature);
}

long C_QOR_Cert::SetSignAlgo(long code)
{
    signAlgo = static_cast<int32_t>(code);
    return QOR_OK;
}

long C_QOR_Cert::GetSignAlgo() { return signAlgo; }
// The body is not examined here; a buffer that is no TBSCertificate is reported by Encode.
long C_QOR_Cert::SetCertInfo(buffer_struct* v) { return BufferSetField(&certInfo, v); }
buffer_struct* C_QOR_Cert::GetCertInfo() { return certInfo; }
long C_QOR_Cert::SetSigned(buffer_struct* v) { return BufferSetField(&signature, v); }
buffer_struct* C_QOR_Cert::GetSigned() { return signature; }

long C_QOR_Cert::Encode(unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        return qor::EncodeSigned(qor::CheckTbsCertificate, certInfo, signAlgo, signature, out);
    });
}

long C_QOR_Cert::Decode(long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        return qor::DecodeSigned(qor::CheckTbsCertificate, len, der, &signAlgo, &certInfo, &signature);
    });
}

// ---- C_QOR_KEY --------------------------------------------------------------------------------

C_QOR_KEY::C_QOR_KEY() = default;
C_QOR_KEY::C_QOR_KEY(const C_QOR_KEY&) = default;
C_QOR_KEY& C_QOR_KEY::operator=(const C_QOR_KEY&) = default;
C_QOR_KEY::~C_QOR_KEY() = default;

// Writes a SEQUENCE of the key code and one value. KeyValueKind decides which member holds that
// value: kind 1 uses the buffer in keyValue and writes an OCTET STRING, kind 2 uses keyNumber and
// writes an INTEGER.
long C_QOR_KEY::Encode(key_struct* key, unsigned char* out)
{
    return qor::NoThrow([&]() -> long {
        if (!key) return QOR_ERR_PARAM;
        int kind = KeyValueKind(key->keyType);
        if (kind == 0) return QOR_ERR_UNKNOWN;
        Out body;
        if (Append(body, [&](unsigned char* p) { return EncodeInteger(key->keyType, p); }) < 0)
            return QOR_ERR_DER;
        long n = kind == 1 ? Append(body, [&](unsigned char* p) { return EncodeOctetString(key->keyValue, p); })
                           : Append(body, [&](unsigned char* p) { return EncodeInteger(key->keyNumber, p); });
        if (n < 0) return QOR_ERR_DER;
        return Emit(Wrap(kSequence, body), out);
    });
}

// With *key null a new record is allocated and passes to the caller, who releases it with
// FREE_KEY. Otherwise the record already there is refilled in place.
long C_QOR_KEY::Decode(key_struct** key, long len, unsigned char* der)
{
    return qor::NoThrow([&]() -> long {
        if (!key || !der || len <= 0) return QOR_ERR_PARAM;
        Elem whole, codeElem, value;
        if (!ReadHeader(der, len, whole) || whole.tag != kSequence) return QOR_ERR_DER;
        // An empty SEQUENCE succeeds without a key, so *key may still be null after QOR_OK.
        if (whole.contentLen == 0) return QOR_OK;
        Reader r(whole.content, whole.contentLen);
        long code = 0;
        if (!r.next(kInteger, codeElem) || DecodeInteger(codeElem.start, codeElem.total(), &code) != QOR_OK)
            return QOR_ERR_DER;
        if (!r.next(value) || !r.atEnd()) return QOR_ERR_DER;
        // The value's form must be the one its code keeps, or the record could not be freed safely.
        int kind = KeyValueKind(code);
        if (value.tag == kInteger) {
            if (kind != 2) return QOR_ERR_UNKNOWN;
        } else if (value.tag == kOctetString) {
            if (kind != 1) return QOR_ERR_UNKNOWN;
        } else {
            return QOR_ERR_UNKNOWN;
        }
        key_struct* k = *key;
        bool fresh = !k;
        if (fresh && !(k = KeyNew(code))) return QOR_ERR_MEMORY;
        // This has to run while keyType still holds the old code, because that code tells whether
        // keyValue is a buffer to free. Once the new code is stored, a number could be freed as if
        // it were a pointer, or a buffer leaked.
        if (!fresh && KeyValueKind(k->keyType) != 2) k->keyValue = BufferFree(k->keyValue);
        k->keyValue = nullptr;
        k->keyType = static_cast<int32_t>(code);
        long rc;
        if (kind == 2) {
            long v = 0;
            rc = DecodeInteger(value.start, value.total(), &v);
            k->keyNumber = static_cast<int32_t>(v);
        } else {
            rc = BufferSetBytes(&k->keyValue, value.content, value.contentLen);
        }
        // Only a record made here is freed on failure, since the caller has not seen it. A reused
        // one stays with the caller, already carrying the new code.
        if (rc != QOR_OK && fresh) {
            KeyFree(k);
            return rc;
        }
        *key = k;
        return rc;
    });
}

// Returns null for a null key and for a code of unknown kind, where it isn't clear which member
// would have to be copied.
key_struct* C_QOR_KEY::Dup_KEY(key_struct* key)
{
    if (!key || KeyValueKind(key->keyType) == 0) return nullptr;
    return KeyDup(key);
}

// Takes the address of the caller's pointer so that the result of KeyFree can replace it. A null
// address is accepted, and the call reports QOR_OK either way.
long C_QOR_KEY::FREE_KEY(key_struct** key)
{
    if (key) *key = KeyFree(*key);
    return QOR_OK;
}
