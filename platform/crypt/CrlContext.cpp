// CRL contexts over OpenSSL's CRL decoder, CRLs kept with open stores, their digests and time
// validity, and the signature check of signed certificate, CRL and request encodings.
#include "CertInternal.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using namespace vort::crypt::cert;

namespace {

// Hands back FALSE so that a BOOL function can set the error and leave in one return statement.
BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// Joins the two halves into one 100-nanosecond count, so times compare as plain integers: high 1
// and low 5 give 4294967301.
uint64_t Ticks(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

// Reads the ASN.1 time as UTC, scales its Unix seconds to 100-nanosecond ticks and shifts them to
// FILETIME's 1601 origin. 1970-01-01 00:00:00 gives exactly kEpoch, and one second later gives
// kEpoch + 10000000. On a null or unparsable time it returns false and leaves the output
// untouched.
bool ToFileTime(const ASN1_TIME* t, FILETIME& out) {
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    constexpr uint64_t kEpoch = 116444736000000000ull;
    uint64_t ticks = static_cast<uint64_t>(timegm(&tm)) * 10000000ull + kEpoch;
    out.dwLowDateTime = static_cast<DWORD>(ticks);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

// One CRL: the context handed out is its first member; it lives while contexts of it are held.
struct CrlElement {
    // Must stay the first member: ElementOf turns a context pointer back into its element by a
    // plain cast.
    CRL_CONTEXT ctx{};
    CRL_INFO info{};
    Bytes der;
    Bytes issuer;
    std::string sigOid;
    Bytes sigParams;
    // Owns the serial number bytes that the entries point into, one element per entry at the same
    // index.
    std::vector<Bytes> serials;
    std::vector<CRL_ENTRY> entries;
    // Starts at 1 for whoever receives the new context. CertDuplicateCRLContext adds a reference,
    // and the CertFreeCRLContext call that brings the count to 0 deletes the element.
    std::atomic<int> refs{1};
    uint64_t storeId = 0;  // its records' number in a persistent store's file
};

// Valid only for contexts that Decode built, since the cast relies on a CrlElement surrounding the
// context. The const is dropped because callers change the reference count and the store id.
CrlElement* ElementOf(PCCRL_CONTEXT c) {
    return reinterpret_cast<CrlElement*>(const_cast<CRL_CONTEXT*>(c));
}

// Parses the encoding with OpenSSL, then copies what the CryptoAPI structures need into one
// element, which owns all the memory they point to. The OpenSSL object is gone when this returns.
// The result carries one reference that belongs to the caller; null means the encoding was not
// accepted.
CrlElement* Decode(const BYTE* p, DWORD n) {
    const unsigned char* q = p;
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(d2i_X509_CRL(nullptr, &q, static_cast<long>(n)),
                                                             X509_CRL_free);
    // The decoder moves q past what it consumed, so this also refuses input with bytes left over
    // after the CRL.
    if (!crl || q != p + n) return nullptr;
    auto e = std::make_unique<CrlElement>();
    e->der.assign(p, p + n);
    unsigned char* name = nullptr;
    int len = i2d_X509_NAME(X509_CRL_get_issuer(crl.get()), &name);
    if (len <= 0) return nullptr;
    e->issuer.assign(name, name + len);
    OPENSSL_free(name);
    const X509_ALGOR* alg = nullptr;
    X509_CRL_get0_signature(crl.get(), nullptr, &alg);
    char oid[128] = {};
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    // The final 1 asks for the dotted numeric form rather than a name, which is what pszObjId
    // carries.
    if (obj) OBJ_obj2txt(oid, sizeof oid, obj, 1);
    e->sigOid = oid;
    if (!ToFileTime(X509_CRL_get0_lastUpdate(crl.get()), e->info.ThisUpdate)) return nullptr;
    // nextUpdate is optional in a CRL. When it is absent, NextUpdate stays zero, which
    // CertVerifyCRLTimeValidity takes as no end date; when present but unreadable, the whole CRL
    // is refused.
    if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get()); next && !ToFileTime(next, e->info.NextUpdate))
        return nullptr;
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
    int count = revoked ? sk_X509_REVOKED_num(revoked) : 0;
    // Both vectors get their final size before the loop, because entries keep raw pointers into
    // the serials. Growing either one later could leave pointers dangling.
    e->serials.resize(static_cast<size_t>(count));
    e->entries.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
        const ASN1_INTEGER* sn = X509_REVOKED_get0_serialNumber(r);
        Bytes& s = e->serials[static_cast<size_t>(i)];
        s.assign(sn->data, sn->data + sn->length);
        // OpenSSL holds the integer with its most significant byte first, while CryptoAPI integer
        // blobs start with the least significant: 01 02 03 becomes 03 02 01.
        std::reverse(s.begin(), s.end());
        CRL_ENTRY& entry = e->entries[static_cast<size_t>(i)];
        entry.SerialNumber.cbData = static_cast<DWORD>(s.size());
        entry.SerialNumber.pbData = s.data();
        ToFileTime(X509_REVOKED_get0_revocationDate(r), entry.RevocationDate);
    }
    e->info.dwVersion = static_cast<DWORD>(X509_CRL_get_version(crl.get()));
    // From here on the structures are pointed at the element's own buffers, which must not be
    // changed or resized while the context is in use.
    e->info.SignatureAlgorithm.pszObjId = e->sigOid.data();
    e->info.Issuer.cbData = static_cast<DWORD>(e->issuer.size());
    e->info.Issuer.pbData = e->issuer.data();
    e->info.cCRLEntry = static_cast<DWORD>(count);
    e->info.rgCRLEntry = count ? e->entries.data() : nullptr;
    e->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    e->ctx.pbCrlEncoded = e->der.data();
    e->ctx.cbCrlEncoded = static_cast<DWORD>(e->der.size());
    e->ctx.pCrlInfo = &e->info;
    return e.release();
}

// Hashes the complete encoding, signature included, so two CRLs share a digest only when their
// bytes are the same. The store functions use the SHA-1 form as the identity of a CRL.
Bytes Digest(const CrlElement* e, const EVP_MD* md) {
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    EVP_Digest(e->der.data(), e->der.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

StoreImpl* StoreOf(HCERTSTORE s) { return static_cast<StoreImpl*>(s); }

// Public key of a CERT_PUBLIC_KEY_INFO, through its SubjectPublicKeyInfo encoding.
EVP_PKEY* KeyOf(const CERT_PUBLIC_KEY_INFO* info) {
    // The key is rebuilt as DER and handed to OpenSSL's own parser, so no key type needs separate
    // handling here. Null comes back for missing fields, a bad object identifier or a key OpenSSL
    // can't read; otherwise the caller must free the result.
    if (info == nullptr || info->Algorithm.pszObjId == nullptr || info->PublicKey.pbData == nullptr) return nullptr;
    ASN1_OBJECT* obj = OBJ_txt2obj(info->Algorithm.pszObjId, 1);
    if (obj == nullptr) return nullptr;
    unsigned char* oidDer = nullptr;
    int oidLen = i2d_ASN1_OBJECT(obj, &oidDer);
    ASN1_OBJECT_free(obj);
    if (oidLen <= 0) return nullptr;
    // The algorithm's content is the encoded object identifier followed by the parameters, which
    // are appended as they are and so must already be DER. With cbData 0 nothing is added.
    Bytes algContent(oidDer, oidDer + oidLen);
    OPENSSL_free(oidDer);
    algContent.insert(algContent.end(), info->Algorithm.Parameters.pbData,
                      info->Algorithm.Parameters.pbData + info->Algorithm.Parameters.cbData);
    // Wraps content in a tag and a DER length. Below 128 the length is a single byte; above that,
    // a byte 0x80 plus the number of length bytes comes first. 200 bytes of content give 81 C8,
    // and 300 give 82 01 2C.
    auto der = [](uint8_t tag, const Bytes& c) {
        Bytes out{tag};
        size_t n = c.size();
        if (n < 0x80) {
            out.push_back(static_cast<uint8_t>(n));
        } else {
            Bytes len;
            for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(0x80 | len.size()));
            out.insert(out.end(), len.begin(), len.end());
        }
        out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    // A BIT STRING's content begins with the number of unused bits in its last byte, ahead of the
    // key bytes.
    Bytes bits{static_cast<uint8_t>(info->PublicKey.cUnusedBits)};
    bits.insert(bits.end(), info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
    Bytes bitString = der(0x03, bits);
    // The outer SEQUENCE holds the algorithm SEQUENCE and then the key's BIT STRING, in that
    // order.
    Bytes spki = der(0x30, [&] {
        Bytes c = der(0x30, algContent);
        c.insert(c.end(), bitString.begin(), bitString.end());
        return c;
    }());
    const unsigned char* p = spki.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

}  // namespace

namespace vort::crypt::cert {

// Decodes the bytes afresh, so the store's element shares no memory or reference count with the
// context the bytes came from. Setting hCertStore is what later lets CertDeleteCRLFromStore find
// the store. The caller owns the one reference; on null no last error is set here.
PCCRL_CONTEXT NewStoreCrl(StoreImpl* s, const BYTE* der, DWORD len) {
    if (der == nullptr || len == 0) return nullptr;
    CrlElement* e = Decode(der, len);
    if (e == nullptr) return nullptr;
    e->ctx.hCertStore = s;
    return &e->ctx;
}

// Returns a reference so that the id can be assigned as well as read, as the replace path in
// CertAddCRLContextToStore does.
uint64_t& CrlStoreId(PCCRL_CONTEXT crl) { return ::ElementOf(crl)->storeId; }

}  // namespace vort::crypt::cert

// The encoding type is ignored. The context copies the bytes, so the caller may release its buffer
// at once, and its hCertStore stays null, which marks it as belonging to no store.
PCCRL_CONTEXT WINAPI CertCreateCRLContext(DWORD, const BYTE* pbCrlEncoded, DWORD cbCrlEncoded) {
    if (pbCrlEncoded == nullptr || cbCrlEncoded == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    CrlElement* e = Decode(pbCrlEncoded, cbCrlEncoded);
    if (e == nullptr) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    return &e->ctx;
}

// Returns the same pointer with one more reference, not a copy, so each call needs its own
// CertFreeCRLContext.
PCCRL_CONTEXT WINAPI CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext) {
    if (pCrlContext != nullptr) ++ElementOf(pCrlContext)->refs;
    return pCrlContext;
}

BOOL WINAPI CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) {
    if (pCrlContext != nullptr) {
        CrlElement* e = ElementOf(pCrlContext);
        // The decrement and the test use one atomic result, so only one of several threads
        // releasing at once can see 0 and delete.
        if (--e->refs == 0) delete e;
    }
    return TRUE;
}

// Computes the digest on each call; nothing is cached. With a null pvData it only reports the
// size. A buffer that is too small gets the needed size and ERROR_MORE_DATA: asking for SHA-1 with
// 16 bytes sets *pcbData to 20.
BOOL WINAPI CertGetCRLContextProperty(PCCRL_CONTEXT pCrlContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
    if (pCrlContext == nullptr || pcbData == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    Bytes value;
    if (dwPropId == CERT_SHA1_HASH_PROP_ID)
        value = Digest(ElementOf(pCrlContext), EVP_sha1());
    else if (dwPropId == CERT_MD5_HASH_PROP_ID)
        value = Digest(ElementOf(pCrlContext), EVP_md5());
    else
        return Fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    if (pvData == nullptr) {
        *pcbData = static_cast<DWORD>(value.size());
        return TRUE;
    }
    if (*pcbData < value.size()) {
        *pcbData = static_cast<DWORD>(value.size());
        return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
    }
    memcpy(pvData, value.data(), value.size());
    *pcbData = static_cast<DWORD>(value.size());
    return TRUE;
}

BOOL WINAPI CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                                     PCCRL_CONTEXT* ppStoreContext) {
    // Cleared before any check, so the caller never sees a stale pointer after a failure.
    if (ppStoreContext) *ppStoreContext = nullptr;
    if (hCertStore == nullptr || pCrlContext == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES)
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    // Held to the end, so the duplicate search, the list change and the save act as one step for
    // other users of this lock.
    std::lock_guard<std::recursive_mutex> g(Lock());
    StoreImpl* s = StoreOf(hCertStore);
    if (s->readOnly) return Fail(static_cast<DWORD>(E_ACCESSDENIED));
    const Bytes digest = Digest(ElementOf(pCrlContext), EVP_sha1());
    auto& list = s->crls.list;
    for (size_t i = 0; i < list.size(); ++i) {
        if (Digest(ElementOf(list[i]), EVP_sha1()) != digest) continue;
        switch (dwAddDisposition) {
        case CERT_STORE_ADD_NEW: return Fail(static_cast<DWORD>(CRYPT_E_EXISTS));
        // Leaves the switch, and the break after it leaves the loop, so a second copy of the same
        // CRL is appended below.
        case CERT_STORE_ADD_ALWAYS: break;
        case CERT_STORE_ADD_REPLACE_EXISTING:
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES: {
            // The same encoding: the store's file stays as it is.
            PCCRL_CONTEXT copy = NewStoreCrl(s, pCrlContext->pbCrlEncoded, pCrlContext->cbCrlEncoded);
            if (copy == nullptr) return Fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
            // The new context takes over the old one's number, so it still stands for the same
            // records in the store's file.
            CrlStoreId(copy) = CrlStoreId(list[i]);
            // Drops only the store's reference. A caller still holding the old context can go on
            // using it, but it is no longer in the list.
            CertFreeCRLContext(list[i]);
            list[i] = copy;
            if (ppStoreContext) *ppStoreContext = CertDuplicateCRLContext(list[i]);
            return TRUE;
        }
        default:  // the same CRL is there already
            if (ppStoreContext) *ppStoreContext = CertDuplicateCRLContext(list[i]);
            return TRUE;
        }
        break;
    }
    // The store keeps a context of its own naming the store; a system store writes it to its file.
    PCCRL_CONTEXT copy = NewStoreCrl(s, pCrlContext->pbCrlEncoded, pCrlContext->cbCrlEncoded);
    if (copy == nullptr) return Fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    // Goes into the list before the save, and the failure path takes it out again, so a CRL that
    // could not be saved does not remain in the store.
    list.push_back(copy);
    if (!SaveCrlChange(s, StoreChange::Add, copy)) {
        // Read before the clean-up calls, which might replace the last error.
        const DWORD err = GetLastError();
        list.pop_back();
        CertFreeCRLContext(copy);
        return Fail(err);
    }
    // The list keeps the original reference, and the caller gets a second one to free.
    if (ppStoreContext) *ppStoreContext = CertDuplicateCRLContext(copy);
    return TRUE;
}

// Uses up the caller's reference whether the deletion succeeds or fails, so the context must not
// be used afterwards unless another reference is held.
BOOL WINAPI CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext) {
    if (pCrlContext == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    std::lock_guard<std::recursive_mutex> g(Lock());
    StoreImpl* s = StoreOf(pCrlContext->hCertStore);
    if (s == nullptr) {  // not from a store: nothing to delete
        CertFreeCRLContext(pCrlContext);
        return TRUE;
    }
    if (s->readOnly) {
        CertFreeCRLContext(pCrlContext);
        return Fail(static_cast<DWORD>(E_ACCESSDENIED));
    }
    auto& list = s->crls.list;
    // Looks for the very same context pointer, not an equal encoding, so a context replaced in the
    // meantime counts as deleted already.
    auto it = std::find(list.begin(), list.end(), pCrlContext);
    if (it == list.end()) {  // deleted already
        CertFreeCRLContext(pCrlContext);
        return TRUE;
    }
    // The index is remembered because a failed save puts the CRL back at the same place, which
    // keeps the order for enumerations.
    const size_t at = static_cast<size_t>(it - list.begin());
    // The list's reference passes to this variable when the entry is erased, so the context stays
    // alive for the save and a possible reinsertion.
    PCCRL_CONTEXT kept = list[at];
    list.erase(list.begin() + static_cast<long>(at));
    if (!SaveCrlChange(s, StoreChange::Delete, kept)) {
        // The CRL stays where it was, as on disk.
        const DWORD err = GetLastError();
        list.insert(list.begin() + static_cast<long>(at), kept);
        CertFreeCRLContext(pCrlContext);
        return Fail(err);
    }
    CertFreeCRLContext(kept);          // the store's own
    CertFreeCRLContext(pCrlContext);   // the caller's
    return TRUE;
}

BOOL WINAPI CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                     DWORD cbCrlEncoded, DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext) {
    if (ppCrlContext) *ppCrlContext = nullptr;
    PCCRL_CONTEXT c = CertCreateCRLContext(dwCertEncodingType, pbCrlEncoded, cbCrlEncoded);
    if (c == nullptr) return FALSE;
    // The store makes its own copy, so the temporary context is freed whatever the result. The
    // last error is carried across that free for the caller.
    BOOL ok = CertAddCRLContextToStore(hCertStore, c, dwAddDisposition, ppCrlContext);
    DWORD err = GetLastError();
    CertFreeCRLContext(c);
    SetLastError(err);
    return ok;
}

// Returns the next match after pPrevCrlContext with a reference the caller must free. The previous
// context's reference is used up on every path, which lets a caller loop by passing each result
// back in.
PCCRL_CONTEXT WINAPI CertFindCRLInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                        const void* pvFindPara, PCCRL_CONTEXT pPrevCrlContext) {
    if (hCertStore == nullptr) {
        CertFreeCRLContext(pPrevCrlContext);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(Lock());
    const auto& list = StoreOf(hCertStore)->crls.list;
    size_t start = 0;
    if (pPrevCrlContext != nullptr) {
        // If the previous context is no longer in the list, the search starts at the end and
        // finishes with CRYPT_E_NOT_FOUND instead of starting over.
        start = list.size();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == pPrevCrlContext) start = i + 1;
        CertFreeCRLContext(pPrevCrlContext);
    }
    // Stays empty when no CRL is given for CRL_FIND_EXISTING. A SHA-1 digest has 20 bytes, so
    // nothing matches then.
    Bytes wanted;
    if (dwFindType == CRL_FIND_EXISTING && pvFindPara != nullptr)
        wanted = Digest(ElementOf(static_cast<PCCRL_CONTEXT>(pvFindPara)), EVP_sha1());
    for (size_t i = start; i < list.size(); ++i) {
        const CRL_INFO* info = list[i]->pCrlInfo;
        bool match = false;
        switch (dwFindType) {
        case CRL_FIND_ANY: match = true; break;
        case CRL_FIND_ISSUED_BY: {
            auto issuer = static_cast<PCCERT_CONTEXT>(pvFindPara);
            // A null certificate matches any CRL. Otherwise the certificate's subject must equal
            // the CRL's issuer byte for byte, and comparing the sizes first keeps memcmp within
            // both buffers.
            match = issuer == nullptr ||
                    (issuer->pCertInfo->Subject.cbData == info->Issuer.cbData &&
                     memcmp(issuer->pCertInfo->Subject.pbData, info->Issuer.pbData, info->Issuer.cbData) == 0);
            break;
        }
        case CRL_FIND_EXISTING: match = Digest(ElementOf(list[i]), EVP_sha1()) == wanted; break;
        default: SetLastError(static_cast<DWORD>(E_INVALIDARG)); return nullptr;
        }
        if (match) return CertDuplicateCRLContext(list[i]);
    }
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}

// Start with a null previous context and pass each result back in. The closing null has the last
// error CRYPT_E_NOT_FOUND.
PCCRL_CONTEXT WINAPI CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext) {
    return CertFindCRLInStore(hCertStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CRL_FIND_ANY, nullptr,
                              pPrevCrlContext);
}

// Returns -1 before the validity period, 1 after it and 0 inside, with both ends included. With
// ThisUpdate 100 and NextUpdate 200, time 99 gives -1, 100 and 200 give 0, and 201 gives 1. With
// NextUpdate 0, 201 gives 0 as well.
LONG WINAPI CertVerifyCRLTimeValidity(LPFILETIME pTimeToVerify, PCRL_INFO pCrlInfo) {
    if (pCrlInfo == nullptr) return 0;
    FILETIME now;
    if (pTimeToVerify == nullptr) GetSystemTimeAsFileTime(&now);
    const uint64_t t = Ticks(pTimeToVerify ? *pTimeToVerify : now);
    if (t < Ticks(pCrlInfo->ThisUpdate)) return -1;
    const uint64_t next = Ticks(pCrlInfo->NextUpdate);
    if (next != 0 && t > next) return 1;
    return 0;
}

BOOL WINAPI CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY, DWORD, const BYTE* pbEncoded, DWORD cbEncoded,
                                            PCERT_PUBLIC_KEY_INFO pPublicKey) {
    if (pbEncoded == nullptr || cbEncoded == 0 || pPublicKey == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(KeyOf(pPublicKey), EVP_PKEY_free);
    if (!key) return Fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    const long n = static_cast<long>(cbEncoded);
    // OpenSSL's verify calls return 1 for a good signature, 0 for a wrong one and a negative value
    // when the check itself failed, so only 1 counts as success at the end.
    int verified = -1;
    const unsigned char* p = pbEncoded;
    // The kind of encoding is found by trying each decoder in turn: CRL, certificate, then
    // request. The pointer is set back to the first byte before each new attempt, since the
    // decoders take it by address and may move it.
    if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, n)) {
        verified = X509_CRL_verify(crl, key.get());
        X509_CRL_free(crl);
    } else if (p = pbEncoded; X509* cert = d2i_X509(nullptr, &p, n)) {
        verified = X509_verify(cert, key.get());
        X509_free(cert);
    } else if (p = pbEncoded; X509_REQ* req = d2i_X509_REQ(nullptr, &p, n)) {
        verified = X509_REQ_verify(req, key.get());
        X509_REQ_free(req);
    } else {
        return Fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    }
    return verified == 1 ? TRUE : Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
}

BOOL WINAPI CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD, void*,
                                     PCRL_ENTRY* ppCrlEntry) {
    if (ppCrlEntry == nullptr || pCert == nullptr || pCrlContext == nullptr || pCert->pCertInfo == nullptr ||
        pCrlContext->pCrlInfo == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    *ppCrlEntry = nullptr;
    // TRUE means only that the search was carried out; the answer is in *ppCrlEntry, where null
    // means no entry was found. A found entry points into the CRL context's own memory, so it can
    // be used only while that context is held.
    const PCRL_INFO crl = pCrlContext->pCrlInfo;
    // Serial numbers are unique only within one issuer, so a CRL from another issuer can say
    // nothing about this certificate and its entries are not searched.
    if (!CertCompareCertificateName(X509_ASN_ENCODING, &pCert->pCertInfo->Issuer, &crl->Issuer)) return TRUE;
    for (DWORD i = 0; i < crl->cCRLEntry; ++i)
        if (CertCompareIntegerBlob(&crl->rgCRLEntry[i].SerialNumber, &pCert->pCertInfo->SerialNumber)) {
            *ppCrlEntry = &crl->rgCRLEntry[i];
            break;
        }
    return TRUE;
}

// Walks the CRLs in order and stops at the first entry with the certificate's serial number. FALSE
// has two meanings, told apart by the last error: CRYPT_E_REVOKED for a match, E_INVALIDARG for a
// bad argument. With cCrlInfo 0 the result is TRUE.
BOOL WINAPI CertVerifyCRLRevocation(DWORD, PCERT_INFO pCertId, DWORD cCrlInfo, PCRL_INFO rgpCrlInfo[]) {
    if (pCertId == nullptr || (cCrlInfo != 0 && rgpCrlInfo == nullptr)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    for (DWORD c = 0; c < cCrlInfo; ++c) {
        const PCRL_INFO crl = rgpCrlInfo[c];
        // Checked only when the loop gets here, so a match in an earlier CRL is reported before a
        // null later in the array is noticed.
        if (crl == nullptr) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return FALSE;
        }
        for (DWORD i = 0; i < crl->cCRLEntry; ++i)
            if (CertCompareIntegerBlob(&crl->rgCRLEntry[i].SerialNumber, &pCertId->SerialNumber)) {
                SetLastError(static_cast<DWORD>(CRYPT_E_REVOKED));
                return FALSE;
            }
    }
    return TRUE;
}
