// Certificate contexts: decoding into CERT_INFO, duplicate and free, comparison, OID/ALG_ID maps.
#include "CertInternal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace vort::crypt::cert {

using certder::Reader;
using certder::Tlv;
using certder::View;

// Turns DER certificates into reference-counted CERT_CONTEXT objects and provides the comparison
// and OID lookups around them. A new certificate is copied into a CertElement, decoded by
// DecodeCertificate into owned buffers and offsets, then wired so that its CERT_INFO points at
// that storage. Each context handed out adds one reference to the element and one to its store,
// and Release takes both back. The exported calls take this one process-wide recursive mutex
// before they touch those counts or a store, while decoding runs outside it.
std::recursive_mutex& Lock() {
    static std::recursive_mutex m;
    return m;
}

namespace {

// Reads exactly n characters with no bounds check, so the caller must have checked the length
// first. A sign or space fails, since only '0' to '9' pass.
bool Digits(const uint8_t* p, int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        out = out * 10 + (p[i] - '0');
    }
    return true;
}

// The blob borrows the vector's storage, so it goes stale once the vector is resized or destroyed.
// An empty vector gives a null pointer with length 0.
void SetBlob(CRYPT_INTEGER_BLOB& b, Bytes& v) {
    b.cbData = static_cast<DWORD>(v.size());
    b.pbData = v.empty() ? nullptr : v.data();
}

// The first content byte of a BIT STRING counts the unused bits in the last byte, so content 04 A0
// yields unused = 4 and out = {A0}. A lone count byte must be 0, because there is no data byte for
// the unused bits to be in.
bool BitString(const Tlv& t, Bytes& out, DWORD& unused) {
    if (t.content.n < 1 || t.content.p[0] > 7) return false;
    unused = t.content.p[0];
    if (t.content.n == 1 && unused != 0) return false;
    out.assign(t.content.p + 1, t.content.p + t.content.n);
    return true;
}

}  // namespace

// Accepts only times that end in Z and converts them to 100 ns ticks since 1601. The length checks
// come before any digit is read, which is what makes the unchecked reads in Digits valid.
bool AsnTimeToFileTime(uint8_t tag, View c, FILETIME& out) {
    int year = 0, mon, day, hour, min, sec;
    const uint8_t* p = c.p;
    if (tag == certder::kUtcTime) {
        if (c.n != 13 || p[12] != 'Z' || !Digits(p, 2, year)) return false;
        // Two-digit years pivot at 50: "49" becomes 2049 and "50" becomes 1950.
        year += year < 50 ? 2000 : 1900;
        p += 2;
    } else if (tag == certder::kGeneralizedTime) {
        if (c.n < 15 || p[c.n - 1] != 'Z' || !Digits(p, 4, year)) return false;
        // Anything past 15 characters must be a fraction with at least one character between '.'
        // and 'Z'. The fraction is not carried into the result, which has whole seconds.
        if (c.n > 15 && (p[14] != '.' || c.n == 16)) return false;
        p += 4;
    } else {
        return false;
    }
    if (!Digits(p, 2, mon) || !Digits(p + 2, 2, day) || !Digits(p + 4, 2, hour) || !Digits(p + 6, 2, min) ||
        !Digits(p + 8, 2, sec))
        return false;
    // A seconds value of 60 passes for leap seconds and rolls into the next minute through the
    // arithmetic below. The 1601 floor keeps the sum from going negative before it is cast to
    // unsigned.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60 || year < 1601)
        return false;
    int64_t days = certder::DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
    int64_t unixSec = days * 86400 + hour * 3600 + min * 60 + sec;
    // 11644473600 is the number of seconds from 1601-01-01 to 1970-01-01, so 1970-01-01 00:00:00
    // gives 116444736000000000 ticks.
    uint64_t ft = static_cast<uint64_t>(unixSec + 11644473600LL) * 10000000ULL;
    out.dwLowDateTime = static_cast<DWORD>(ft & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(ft >> 32);
    return true;
}

// Walks the certificate in its fixed field order and fills d with copies, plus offsets into der
// for the names and key info. No pointers are set in d.info here; Wire does that later. On failure
// d may be partly filled and should be discarded.
bool DecodeCertificate(const Bytes& der, DecodedCert& d, DWORD* err) {
    *err = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    Tlv cert, tbs, t;
    if (der.empty() || !certder::ReadSingle(View{der.data(), der.size()}, cert) || cert.tag != certder::kSequence)
        return false;
    Reader cr(cert.content);
    if (!cr.Expect(certder::kSequence, tbs)) return false;
    Tlv outerAlg, sig;
    if (!cr.Expect(certder::kSequence, outerAlg) || !cr.Expect(certder::kBitString, sig) || !cr.AtEnd()) return false;

    Reader r(tbs.content);
    d.info.dwVersion = CERT_V1;
    // The version is optional and sits inside an explicit [0] wrapper. The encoded values 0 to 2
    // match CERT_V1 to CERT_V3, so the byte is stored unchanged.
    if (r.Peek(certder::kContext0)) {
        Tlv v, vi;
        if (!r.Next(v) || !certder::ReadSingle(v.content, vi) || vi.tag != certder::kInteger || vi.content.n != 1 ||
            vi.content.p[0] > 2)
            return false;
        d.info.dwVersion = vi.content.p[0];
    }
    if (!r.Expect(certder::kInteger, t) || t.content.n == 0 || t.content.n > 64) return false;
    d.serialLsb.assign(t.content.p, t.content.p + t.content.n);
    // DER stores integers most significant byte first, while CRYPT_INTEGER_BLOB wants the least
    // significant first: 01 02 03 becomes 03 02 01. A leading sign byte of 00 therefore ends up
    // last.
    std::reverse(d.serialLsb.begin(), d.serialLsb.end());
    if (!r.Expect(certder::kSequence, t) || !certder::ReadAlgorithm(t.content, d.sigAlgOid, d.sigAlgParams)) return false;
    Tlv issuer, validity, subject, spki;
    if (!r.Expect(certder::kSequence, issuer) || !r.Expect(certder::kSequence, validity) ||
        !r.Expect(certder::kSequence, subject) || !r.Expect(certder::kSequence, spki))
        return false;
    {
        Reader vr(validity.content);
        Tlv nb, na;
        if (!vr.Next(nb) || !vr.Next(na) || !vr.AtEnd() || !AsnTimeToFileTime(nb.tag, nb.content, d.info.NotBefore) ||
            !AsnTimeToFileTime(na.tag, na.content, d.info.NotAfter))
            return false;
    }
    {
        Reader kr(spki.content);
        Tlv alg, key;
        if (!kr.Expect(certder::kSequence, alg) || !certder::ReadAlgorithm(alg.content, d.keyAlgOid, d.keyAlgParams) ||
            !kr.Expect(certder::kBitString, key) || !kr.AtEnd() ||
            !BitString(key, d.publicKey, d.info.SubjectPublicKeyInfo.PublicKey.cUnusedBits))
            return false;
    }
    // The unique IDs are implicitly tagged, so the content is the BIT STRING body itself, with its
    // unused-bits byte first and no inner tag to unwrap.
    if (r.Peek(0x81)) {
        if (!r.Next(t) || !BitString(t, d.issuerUid, d.info.IssuerUniqueId.cUnusedBits)) return false;
    }
    if (r.Peek(0x82)) {
        if (!r.Next(t) || !BitString(t, d.subjectUid, d.info.SubjectUniqueId.cUnusedBits)) return false;
    }
    if (r.Peek(certder::kContext3)) {
        Tlv wrap, list;
        if (!r.Next(wrap) || !certder::ReadSingle(wrap.content, list) || list.tag != certder::kSequence) return false;
        Reader lr(list.content);
        while (!lr.AtEnd()) {
            Tlv ext, oid, val;
            if (!lr.Expect(certder::kSequence, ext)) return false;
            Reader er(ext.content);
            std::string text;
            if (!er.Expect(certder::kOid, oid) || !certder::OidToText(oid.content, text)) return false;
            // The critical flag is optional and counts as FALSE when absent; any nonzero byte
            // counts as TRUE.
            BOOL critical = FALSE;
            if (er.Peek(certder::kBoolean)) {
                Tlv b;
                if (!er.Next(b) || b.content.n != 1) return false;
                critical = b.content.p[0] != 0;
            }
            if (!er.Expect(certder::kOctetString, val) || !er.AtEnd()) return false;
            // extOids, extValues and exts grow in step, and Wire pairs them by index. Pointers
            // can't be set yet, because a later push_back may move the strings and buffers.
            d.extOids.push_back(text);
            d.extValues.push_back(val.content.bytes());
            CERT_EXTENSION e{};
            e.fCritical = critical;
            d.exts.push_back(e);
        }
    }
    if (!r.AtEnd()) return false;

    // The offsets are measured from the start of der, so they are only meaningful against that
    // same encoding. They span the whole element, tag and length included.
    const uint8_t* base = der.data();
    d.issuerOff = static_cast<size_t>(issuer.whole.p - base);
    d.issuerLen = issuer.whole.n;
    d.subjectOff = static_cast<size_t>(subject.whole.p - base);
    d.subjectLen = subject.whole.n;
    d.spkiOff = static_cast<size_t>(spki.whole.p - base);
    d.spkiLen = spki.whole.n;
    *err = 0;
    return true;
}

// Points the CERT_INFO of an element at its own storage (after the element stops moving).
static void Wire(CertElement* e) {
    // Every pointer set below leads into e itself, so the element must already be at its final
    // address, and its strings and vectors must not change afterwards.
    DecodedCert& d = e->dec;
    BYTE* base = e->der.data();
    SetBlob(d.info.SerialNumber, d.serialLsb);
    d.info.SignatureAlgorithm.pszObjId = d.sigAlgOid.data();
    SetBlob(d.info.SignatureAlgorithm.Parameters, d.sigAlgParams);
    d.info.Issuer.pbData = base + d.issuerOff;
    d.info.Issuer.cbData = static_cast<DWORD>(d.issuerLen);
    d.info.Subject.pbData = base + d.subjectOff;
    d.info.Subject.cbData = static_cast<DWORD>(d.subjectLen);
    d.info.SubjectPublicKeyInfo.Algorithm.pszObjId = d.keyAlgOid.data();
    SetBlob(d.info.SubjectPublicKeyInfo.Algorithm.Parameters, d.keyAlgParams);
    // Bit blobs get only their length and pointer here; cUnusedBits was already filled in during
    // decoding.
    d.info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(d.publicKey.size());
    d.info.SubjectPublicKeyInfo.PublicKey.pbData = d.publicKey.empty() ? nullptr : d.publicKey.data();
    d.info.IssuerUniqueId.cbData = static_cast<DWORD>(d.issuerUid.size());
    d.info.IssuerUniqueId.pbData = d.issuerUid.empty() ? nullptr : d.issuerUid.data();
    d.info.SubjectUniqueId.cbData = static_cast<DWORD>(d.subjectUid.size());
    d.info.SubjectUniqueId.pbData = d.subjectUid.empty() ? nullptr : d.subjectUid.data();
    for (size_t i = 0; i < d.exts.size(); ++i) {
        d.exts[i].pszObjId = d.extOids[i].data();
        SetBlob(d.exts[i].Value, d.extValues[i]);
    }
    d.info.cExtension = static_cast<DWORD>(d.exts.size());
    d.info.rgExtension = d.exts.empty() ? nullptr : d.exts.data();

    e->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    e->ctx.pbCertEncoded = base;
    e->ctx.cbCertEncoded = static_cast<DWORD>(e->der.size());
    e->ctx.pCertInfo = &d.info;
}

// Returns an element owned by the caller, or null with the last error set. It has no store yet,
// and the caller must assign one before HandOut, which dereferences e->store.
CertElement* NewElement(const BYTE* der, DWORD len) {
    if (der == nullptr || len == 0) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_EOD));
        return nullptr;
    }
    auto e = std::make_unique<CertElement>();
    e->der.assign(der, der + len);
    DWORD err = 0;
    if (!DecodeCertificate(e->der, e->dec, &err)) {
        SetLastError(err);
        return nullptr;
    }
    Wire(e.get());
    return e.release();
}

// The cast relies on ctx being at the very start of CertElement, so it is valid only for contexts
// that came from HandOut.
CertElement* ElementOf(PCCERT_CONTEXT ctx) {
    return reinterpret_cast<CertElement*>(const_cast<CERT_CONTEXT*>(ctx));
}

// Must run under Lock(). The same address is returned each time, so duplicates differ only in the
// counts.
PCCERT_CONTEXT HandOut(CertElement* e) {
    ++e->refs;
    ++e->store->refs;
    e->ctx.hCertStore = e->store;
    return &e->ctx;
}

// The cached provider handle is released only when releaseCachedProv says the element owns it.
void DestroyElement(CertElement* e) {
    if (e->cachedProv != 0 && e->releaseCachedProv) CryptReleaseContext(e->cachedProv, 0);
    delete e;
}


void Release(PCCERT_CONTEXT ctx) {
    CertElement* e = ElementOf(ctx);
    // Read the store pointer first, since the element may be deleted before the store count is
    // dropped. An element still in its store survives at zero references, and the store goes last.
    StoreImpl* s = e->store;
    --e->refs;
    if (e->refs == 0 && !e->inStore) DestroyElement(e);
    if (--s->refs == 0) DestroyStore(s);
}

Bytes Sha1Of(const Bytes& der) {
    Bytes h(20);
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), h.data(), &n, EVP_sha1(), nullptr);
    return h;
}

// Returns an empty string for null, empty or unconvertible input. The first call measures and the
// second converts; the length passed leaves out the terminator, so the result holds no trailing
// NUL.
std::string WideToAnsi(const WCHAR* w) {
    std::string out;
    if (w == nullptr) return out;
    size_t n = 0;
    while (w[n] != 0) ++n;
    if (n == 0) return out;
    int need = WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (need <= 0) return out;
    out.resize(static_cast<size_t>(need));
    WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(n), out.data(), need, nullptr, nullptr);
    return out;
}

}  // namespace vort::crypt::cert

using namespace vort::crypt::cert;

PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                                   DWORD cbCertEncoded) {
    // Only the certificate half of the encoding type is tested, so X509_ASN_ENCODING combined with
    // PKCS_7_ASN_ENCODING passes, but PKCS_7_ASN_ENCODING alone fails.
    if (GET_CERT_ENCODING_TYPE(dwCertEncodingType) != X509_ASN_ENCODING) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    CertElement* e = NewElement(pbCertEncoded, cbCertEncoded);
    if (e == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> g(Lock());
    // A context of its own: a private memory store that goes away with the last context.
    auto* s = new StoreImpl();
    e->store = s;
    // Marks the element as held by the store, so Release won't delete it on its own when its count
    // reaches zero.
    e->inStore = true;
    StoreAppend(s, e);
    return HandOut(e);
}

// No copy is made: the caller gets the same pointer with one more reference, and each one needs
// its own CertFreeCertificateContext.
PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> g(Lock());
    return HandOut(ElementOf(pCertContext));
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) return TRUE;
    std::lock_guard<std::recursive_mutex> g(Lock());
    Release(pCertContext);
    return TRUE;
}

// For example, {01 80 00} equals {01 80}, because trimming leaves two bytes in both. A null data
// pointer counts as length 0 and so equals a blob of zero bytes only.
BOOL WINAPI CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB a, PCRYPT_INTEGER_BLOB b) {
    // Least significant byte first. Serial numbers are compared as magnitudes: the most
    // significant zero bytes (such as the sign byte of an INTEGER) do not count.
    auto trim = [](PCRYPT_INTEGER_BLOB x) {
        DWORD n = x->pbData == nullptr ? 0 : x->cbData;
        while (n > 0 && x->pbData[n - 1] == 0) --n;
        return n;
    };
    if (a == nullptr || b == nullptr) return FALSE;
    DWORD na = trim(a), nb = trim(b);
    return na == nb && (na == 0 || std::memcmp(a->pbData, b->pbData, na) == 0);
}

// Names match only when their encodings are identical byte for byte, so a difference in letter
// case or string type makes them unequal. Two empty names are equal.
BOOL WINAPI CertCompareCertificateName(DWORD, PCERT_NAME_BLOB a, PCERT_NAME_BLOB b) {
    if (a == nullptr || b == nullptr) return FALSE;
    return a->cbData == b->cbData && (a->cbData == 0 || std::memcmp(a->pbData, b->pbData, a->cbData) == 0);
}

// Issuer and serial number together identify a certificate, so no other field is compared.
BOOL WINAPI CertCompareCertificate(DWORD enc, PCERT_INFO a, PCERT_INFO b) {
    if (a == nullptr || b == nullptr) return FALSE;
    return CertCompareCertificateName(enc, &a->Issuer, &b->Issuer) &&
           CertCompareIntegerBlob(&a->SerialNumber, &b->SerialNumber);
}

namespace {
struct OidAlg {
    const char* oid;
    ALG_ID alg;
};
// Hash, signature, key and cipher OIDs; signature OIDs give their hash algorithm. The first row
// of an ALG_ID is the one CertAlgIdToOID returns.
const OidAlg kOidAlgs[] = {
    {"1.2.840.113549.2.5", CALG_MD5},
    {"1.3.14.3.2.26", CALG_SHA1},
    {"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
    {"2.16.840.1.101.3.4.2.2", CALG_SHA_384},
    {"2.16.840.1.101.3.4.2.3", CALG_SHA_512},
    {"1.2.840.113549.2.2", CALG_MD2},
    {"1.2.840.113549.2.4", CALG_MD4},
    {"1.2.840.113549.1.1.1", CALG_RSA_KEYX},
    {"1.2.840.113549.1.1.1", CALG_RSA_SIGN},
    {"1.2.840.113549.1.1.4", CALG_MD5},
    {"1.2.840.113549.1.1.5", CALG_SHA1},
    {"1.3.14.3.2.29", CALG_SHA1},
    {"1.2.840.113549.1.1.11", CALG_SHA_256},
    {"1.2.840.113549.1.1.12", CALG_SHA_384},
    {"1.2.840.113549.1.1.13", CALG_SHA_512},
    {"1.2.840.113549.1.1.2", CALG_MD2},
    {"1.2.840.113549.1.1.3", CALG_MD4},
    {"1.2.840.113549.3.2", CALG_RC2},
    {"1.2.840.113549.3.4", CALG_RC4},
    {"1.3.14.3.2.7", CALG_DES},
    {"1.2.840.113549.3.7", CALG_3DES},
    {"2.16.840.1.101.3.4.1.2", CALG_AES_128},
    {"2.16.840.1.101.3.4.1.22", CALG_AES_192},
    {"2.16.840.1.101.3.4.1.42", CALG_AES_256},
};
}  // namespace

// The first matching row wins: 1.2.840.113549.1.1.1 gives CALG_RSA_KEYX, and the CALG_RSA_SIGN row
// serves only the reverse lookup. An unknown or null OID gives 0.
ALG_ID WINAPI CertOIDToAlgId(LPCSTR pszObjId) {
    if (pszObjId == nullptr) return 0;
    for (const OidAlg& r : kOidAlgs)
        if (std::strcmp(r.oid, pszObjId) == 0) return r.alg;
    return 0;
}

// The mapping does not round-trip for signature OIDs: 1.2.840.113549.1.1.5 maps to CALG_SHA1,
// which comes back as 1.3.14.3.2.26. The result points to a static string that the caller must not
// free, and is null for an unknown algorithm.
LPCSTR WINAPI CertAlgIdToOID(DWORD dwAlgId) {
    for (const OidAlg& r : kOidAlgs)
        if (r.alg == dwAlgId) return r.oid;
    return nullptr;
}
