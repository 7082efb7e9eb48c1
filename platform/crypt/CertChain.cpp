// Certificate time validity, the subject-and-issuer check, and chains built from the current
// user's "ROOT" store (trust anchors) and "CA" store (intermediates) with OpenSSL's verifier.
// The verifier is run to the end of the chain so that every element gets its own status; the
// usage the caller asks for is checked against the extended key usages along the chain.
// Revocation, when asked for, is read from the CRLs the stores hold; nothing is fetched. A CRL
// counts when its issuer's key signed it or a separate CRL key of the CA that issued the issuer.
#include "CertInternal.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace vort::crypt::cert;

namespace {

BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

uint64_t Ticks(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

FILETIME Now() {
    FILETIME f;
    GetSystemTimeAsFileTime(&f);
    return f;
}

time_t ToTimeT(const FILETIME& f) {
    constexpr uint64_t kEpoch = 116444736000000000ull;  // 1970-01-01 in FILETIME ticks
    uint64_t t = Ticks(f);
    return t <= kEpoch ? 0 : static_cast<time_t>((t - kEpoch) / 10000000ull);
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// An SM2 signature is made over the signer's Z value, which depends on a user ID: certificates
// signed with SM2 are checked with the standard's default ID (GM/T 0009), as they are issued.
X509Ptr Parse(const BYTE* p, DWORD n) {
    const unsigned char* q = p;
    X509Ptr x(d2i_X509(nullptr, &q, static_cast<long>(n)));
    if (x && X509_get_signature_nid(x.get()) == NID_SM2_with_SM3) {
        static const char kDefaultId[] = "1234567812345678";
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        if (id != nullptr && ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kDefaultId), 16) == 1)
            X509_set0_distinguishing_id(x.get(), id);
        else
            ASN1_OCTET_STRING_free(id);
    }
    return x;
}

// Every certificate of a store, parsed.
void AddStore(HCERTSTORE store, std::vector<X509Ptr>& out) {
    if (store == nullptr) return;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        X509Ptr x = Parse(c->pbCertEncoded, c->cbCertEncoded);
        if (x) out.push_back(std::move(x));
    }
}

void AddSystemStore(const char* name, std::vector<X509Ptr>& out) {
    HCERTSTORE s = CertOpenSystemStoreA(0, name);
    if (s == nullptr) return;
    AddStore(s, out);
    CertCloseStore(s, 0);
}

DWORD TrustErrorOf(int err) {
    switch (err) {
    case X509_V_OK: return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_INVALID_PURPOSE: return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION: return CERT_TRUST_INVALID_EXTENSION;
    default: return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    }
}

// Errors per depth, collected while the verifier goes on to the end.
struct Collected {
    std::map<int, DWORD> errors;
};
int g_exIndex = -1;

int Collect(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* c = static_cast<Collected*>(X509_STORE_CTX_get_ex_data(ctx, g_exIndex));
        if (c) c->errors[X509_STORE_CTX_get_error_depth(ctx)] |= TrustErrorOf(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

// The extended key usages a certificate allows, as dotted OIDs; false when it has no such
// extension (any usage) or allows any usage.
bool UsagesOf(X509* x, std::set<std::string>& out) {
    int crit = 0;
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &crit, nullptr));
    if (eku == nullptr) return false;
    bool any = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        char oid[128];
        if (OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku, i), 1) <= 0) continue;
        if (std::strcmp(oid, "2.5.29.37.0") == 0) any = true;
        out.insert(oid);
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return !any;
}

// Whether the chain is good for the usage asked for: the usages a chain allows are those every
// certificate in it allows (a certificate without the extension allows any).
bool FitsUsage(STACK_OF(X509)* chain, X509* leaf, const CERT_USAGE_MATCH& want) {
    if (want.Usage.cUsageIdentifier == 0) return true;
    bool limited = false;
    std::set<std::string> allowed;
    const int n = chain ? sk_X509_num(chain) : 0;
    for (int i = 0; i < n || (n == 0 && i == 0); ++i) {
        X509* x = n > 0 ? sk_X509_value(chain, i) : leaf;
        std::set<std::string> mine;
        if (!UsagesOf(x, mine)) continue;
        if (!limited) {
            allowed = mine;
            limited = true;
        } else {
            std::set<std::string> both;
            for (const std::string& u : allowed)
                if (mine.count(u)) both.insert(u);
            allowed.swap(both);
        }
    }
    if (!limited) return true;
    bool all = true, some = false;
    for (DWORD i = 0; i < want.Usage.cUsageIdentifier; ++i) {
        const char* oid = want.Usage.rgpszUsageIdentifier ? want.Usage.rgpszUsageIdentifier[i] : nullptr;
        bool has = oid != nullptr && allowed.count(oid) != 0;
        all = all && has;
        some = some || has;
    }
    return want.dwType == USAGE_MATCH_TYPE_OR ? some : all;
}

// ---- revocation -------------------------------------------------------------------------------

struct CrlFree {
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;

// Every CRL of a store that OpenSSL decodes; one that does not is skipped.
void AddStoreCrls(HCERTSTORE store, std::vector<CrlPtr>& out) {
    if (store == nullptr) return;
    PCCRL_CONTEXT c = nullptr;
    while ((c = CertEnumCRLsInStore(store, c)) != nullptr) {
        const unsigned char* p = c->pbCrlEncoded;
        CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(c->cbCrlEncoded)));
        if (crl && p == c->pbCrlEncoded + c->cbCrlEncoded) out.push_back(std::move(crl));
    }
}

void AddSystemStoreCrls(const char* name, std::vector<CrlPtr>& out) {
    HCERTSTORE s = CertOpenSystemStoreA(0, name);
    if (s == nullptr) return;
    AddStoreCrls(s, out);
    CertCloseStore(s, 0);
}

// An extension this check knows what to do with (critical or not).
bool HandledCrlExtension(int nid) { return nid == NID_crl_number || nid == NID_authority_key_identifier; }
bool HandledEntryExtension(int nid) { return nid == NID_crl_reason || nid == NID_invalidity_date; }

bool HasUnhandledCritical(const STACK_OF(X509_EXTENSION)* exts, bool (*handled)(int)) {
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
        if (X509_EXTENSION_get_critical(ext) && !handled(OBJ_obj2nid(X509_EXTENSION_get_object(ext)))) return true;
    }
    return false;
}

constexpr DWORD kRevocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// What revocation is read from: the CRLs, and the certificates among which the holder of a
// separate CRL key is looked for.
struct RevocationSources {
    std::vector<CrlPtr> crls;
    std::vector<X509*> certs;  // not owned
};

// notBefore <= t < notAfter; a time that does not read (X509_cmp_time's 0) is not valid.
bool TimeValid(X509* x, time_t t) {
    return X509_cmp_time(X509_get0_notBefore(x), &t) < 0 && X509_cmp_time(X509_get0_notAfter(x), &t) > 0;
}

// t lies between thisUpdate and nextUpdate, and neither the CRL nor an entry carries a critical
// extension this check does not handle (a delta CRL's indicator, an issuing distribution point,
// an indirect CRL's certificate issuer are of those).
bool CrlCurrentAndUnderstood(X509_CRL* crl, time_t t) {
    const ASN1_TIME* thisUpdate = X509_CRL_get0_lastUpdate(crl);
    const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl);
    if (thisUpdate == nullptr || X509_cmp_time(thisUpdate, &t) > 0) return false;
    if (nextUpdate != nullptr && X509_cmp_time(nextUpdate, &t) < 0) return false;
    if (HasUnhandledCritical(X509_CRL_get0_extensions(crl), HandledCrlExtension)) return false;
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i)
        if (HasUnhandledCritical(X509_REVOKED_get0_extensions(sk_X509_REVOKED_value(revoked, i)),
                                 HandledEntryExtension))
            return false;
    return true;
}

// The issuer's own key signed the CRL, and the issuer may sign CRLs (cRLSign when it states
// key usages).
bool SignedByIssuer(X509_CRL* crl, X509* issuer) {
    if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) && !(X509_get_key_usage(issuer) & KU_CRL_SIGN)) return false;
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key != nullptr && X509_CRL_verify(crl, key) == 1;
}

// The revocation bits of a certificate from the CRLs that `usable` accepts: revoked when one of
// them names its serial number; unknown (and offline, as nothing is fetched) when none is usable.
DWORD StatusFrom(X509* cert, const std::vector<CrlPtr>& crls, const std::function<bool(X509_CRL*)>& usable) {
    bool any = false;
    for (const CrlPtr& crl : crls) {
        if (!usable(crl.get())) continue;
        any = true;
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_get0_by_serial(crl.get(), &entry, X509_get_serialNumber(cert)) == 1) return CERT_TRUST_IS_REVOKED;
    }
    return any ? 0 : kRevocationUnknown;
}

// A CRL of the issuer, current and understood.
bool CrlOf(X509_CRL* crl, X509* issuer, time_t t) {
    return X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) == 0 && CrlCurrentAndUnderstood(crl, t);
}

// A CRL signed with a separate CRL key of the issuing CA (RFC 5280 6.3.3 (f)): the key's
// certificate names the issuer as its subject, was issued by the CA that issued the issuer (one
// of `parents`, whose key verifies it), states the cRLSign key usage, is valid at t, and the
// CA's own CRLs say it is not revoked. Those CRLs count only when signed by the CA's own key, so
// the search goes no deeper.
bool SignedBySeparateKey(X509_CRL* crl, X509* issuer, const std::vector<X509*>& parents,
                         const RevocationSources& src, time_t t) {
    for (X509* signer : src.certs) {
        if (X509_NAME_cmp(X509_get_subject_name(signer), X509_get_subject_name(issuer)) != 0) continue;
        EVP_PKEY* key = X509_get0_pubkey(signer);
        if (key == nullptr) continue;
        if (!(X509_get_extension_flags(signer) & EXFLAG_KUSAGE) || !(X509_get_key_usage(signer) & KU_CRL_SIGN)) continue;
        if (!TimeValid(signer, t) || X509_CRL_verify(crl, key) != 1) continue;
        for (X509* parent : parents) {
            EVP_PKEY* parentKey = X509_get0_pubkey(parent);
            if (parentKey == nullptr || X509_check_issued(parent, signer) != X509_V_OK) continue;
            if (X509_verify(signer, parentKey) != 1) continue;
            auto byParentKey = [&](X509_CRL* c) { return CrlOf(c, parent, t) && SignedByIssuer(c, parent); };
            if (StatusFrom(signer, src.crls, byParentKey) == 0) return true;
        }
    }
    return false;
}

// The revocation bits of one certificate from the CRLs of its issuer that can tell its status at
// time t: current and understood, signed by the issuer's key or by a separate CRL key of the CA
// that issued the issuer. `parents` are the certificates that may have issued the issuer (the
// issuer itself for a root).
DWORD RevocationStatus(X509* cert, X509* issuer, const std::vector<X509*>& parents, const RevocationSources& src,
                       time_t t) {
    if (issuer == nullptr) return kRevocationUnknown;
    return StatusFrom(cert, src.crls, [&](X509_CRL* crl) {
        return CrlOf(crl, issuer, t) &&
               (SignedByIssuer(crl, issuer) || SignedBySeparateKey(crl, issuer, parents, src, t));
    });
}

// The subject's revocation bits from the CRLs of the issuer's own store, the store's
// certificates giving the issuer's issuers and the holders of separate CRL keys.
DWORD StoreRevocationStatus(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer) {
    X509Ptr s = Parse(subject->pbCertEncoded, subject->cbCertEncoded);
    X509Ptr i = Parse(issuer->pbCertEncoded, issuer->cbCertEncoded);
    if (!s || !i) return kRevocationUnknown;
    RevocationSources src;
    std::vector<X509Ptr> certs;
    AddStore(issuer->hCertStore, certs);
    AddStoreCrls(issuer->hCertStore, src.crls);
    std::vector<X509*> parents;
    if (X509_self_signed(i.get(), 1) == 1) parents.push_back(i.get());
    for (const X509Ptr& c : certs) {
        src.certs.push_back(c.get());
        EVP_PKEY* key = X509_get0_pubkey(c.get());
        if (key != nullptr && X509_check_issued(c.get(), i.get()) == X509_V_OK && X509_verify(i.get(), key) == 1)
            parents.push_back(c.get());
    }
    return RevocationStatus(s.get(), i.get(), parents, src, ToTimeT(Now()));
}

// One allocation behind a chain context handed out.
struct ChainBlock {
    CERT_CHAIN_CONTEXT ctx{};  // first member: the handed-out pointer points here
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simplePtr = nullptr;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> elementPtrs;
};

}  // namespace

LONG WINAPI CertVerifyTimeValidity(LPFILETIME pTimeToVerify, PCERT_INFO pCertInfo) {
    if (pCertInfo == nullptr) return 0;
    FILETIME t = pTimeToVerify ? *pTimeToVerify : Now();
    if (Ticks(t) < Ticks(pCertInfo->NotBefore)) return -1;
    if (Ticks(t) > Ticks(pCertInfo->NotAfter)) return 1;
    return 0;
}

BOOL WINAPI CertVerifySubjectCertificateContext(PCCERT_CONTEXT pSubject, PCCERT_CONTEXT pIssuer, DWORD* pdwFlags) {
    if (pSubject == nullptr || pdwFlags == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
    DWORD flags = *pdwFlags;
    if (flags & ~(CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_REVOCATION_FLAG))
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    if ((flags & (CERT_STORE_SIGNATURE_FLAG | CERT_STORE_REVOCATION_FLAG)) && pIssuer == nullptr)
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    if ((flags & CERT_STORE_TIME_VALIDITY_FLAG) && CertVerifyTimeValidity(nullptr, pSubject->pCertInfo) == 0)
        flags &= ~static_cast<DWORD>(CERT_STORE_TIME_VALIDITY_FLAG);
    if (flags & CERT_STORE_SIGNATURE_FLAG) {
        X509Ptr s = Parse(pSubject->pbCertEncoded, pSubject->cbCertEncoded);
        X509Ptr i = Parse(pIssuer->pbCertEncoded, pIssuer->cbCertEncoded);
        EVP_PKEY* key = i ? X509_get0_pubkey(i.get()) : nullptr;
        if (s && key && X509_verify(s.get(), key) == 1) flags &= ~static_cast<DWORD>(CERT_STORE_SIGNATURE_FLAG);
    }
    // Revocation from the CRLs of the issuer's store: cleared when one says the subject is not
    // revoked; kept when one lists it; kept with CERT_STORE_NO_CRL_FLAG when none can tell.
    if (flags & CERT_STORE_REVOCATION_FLAG) {
        const DWORD status = StoreRevocationStatus(pSubject, pIssuer);
        if (status == 0)
            flags &= ~static_cast<DWORD>(CERT_STORE_REVOCATION_FLAG);
        else if (status != CERT_TRUST_IS_REVOKED)
            flags |= CERT_STORE_NO_CRL_FLAG;
    }
    *pdwFlags = flags;
    return TRUE;
}

BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                                    HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, LPVOID,
                                    PCCERT_CHAIN_CONTEXT* ppChainContext) {
    if (ppChainContext != nullptr) *ppChainContext = nullptr;
    if (hChainEngine != nullptr || pCertContext == nullptr || ppChainContext == nullptr ||
        (pChainPara != nullptr && pChainPara->cbSize < sizeof(DWORD)))
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    X509Ptr leaf = Parse(pCertContext->pbCertEncoded, pCertContext->cbCertEncoded);
    if (!leaf) return Fail(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));

    std::vector<X509Ptr> roots, others;
    AddSystemStore("ROOT", roots);
    AddSystemStore("CA", others);
    AddStore(hAdditionalStore, others);

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                         [](STACK_OF(X509)* s) { sk_X509_free(s); });
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!store || !untrusted || !vctx) return Fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    for (auto& r : roots) X509_STORE_add_cert(store.get(), r.get());
    for (auto& o : others) sk_X509_push(untrusted.get(), o.get());
    static std::once_flag once;
    std::call_once(once, [] { g_exIndex = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    if (X509_STORE_CTX_init(vctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return Fail(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    Collected collected;
    X509_STORE_CTX_set_ex_data(vctx.get(), g_exIndex, &collected);
    X509_STORE_CTX_set_verify_cb(vctx.get(), Collect);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
    const time_t at = ToTimeT(pTime ? *pTime : Now());
    X509_VERIFY_PARAM_set_time(param, at);
    X509_verify_cert(vctx.get());

    auto* block = new ChainBlock();
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(vctx.get());
    int n = chain ? sk_X509_num(chain) : 0;
    DWORD chainErrors = 0;
    block->elements.resize(n > 0 ? static_cast<size_t>(n) : 1);
    for (int i = 0; i < n || i == 0; ++i) {
        CERT_CHAIN_ELEMENT& el = block->elements[static_cast<size_t>(i)];
        el.cbSize = sizeof el;
        if (i == 0) {
            el.pCertContext = CertDuplicateCertificateContext(pCertContext);
        } else {
            X509* x = sk_X509_value(chain, i);
            unsigned char* der = nullptr;
            int len = i2d_X509(x, &der);
            el.pCertContext = len > 0 ? CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(len)) : nullptr;
            OPENSSL_free(der);
        }
        auto it = collected.errors.find(i);
        el.TrustStatus.dwErrorStatus = it != collected.errors.end() ? it->second : 0;
        X509* x = n > 0 ? sk_X509_value(chain, i) : leaf.get();
        if (X509_check_issued(x, x) == X509_V_OK) el.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
        if (i + 1 < n) el.TrustStatus.dwInfoStatus |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
        chainErrors |= el.TrustStatus.dwErrorStatus;
        if (n == 0) break;
    }
    // Revocation of the certificates asked for, each against its issuer in the chain (a root
    // against itself; the last certificate of a partial chain has no issuer to ask).
    constexpr DWORD kRevocationFlags = CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                                       CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    if (dwFlags & kRevocationFlags) {
        RevocationSources src;
        for (const char* name : {"CA", "ROOT", "MY"}) AddSystemStoreCrls(name, src.crls);
        AddStoreCrls(hAdditionalStore, src.crls);
        for (const auto& r : roots) src.certs.push_back(r.get());
        for (const auto& o : others) src.certs.push_back(o.get());
        const int count = n > 0 ? n : 1;
        int last = (dwFlags & CERT_CHAIN_REVOCATION_CHECK_CHAIN) ? count - 1 : 0;
        if (!(dwFlags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_END_CERT))) {
            last = count - 1;  // CHAIN_EXCLUDE_ROOT
            X509* top = n > 0 ? sk_X509_value(chain, n - 1) : leaf.get();
            if (count > 1 && X509_check_issued(top, top) == X509_V_OK) last = count - 2;
        }
        for (int i = 0; i <= last; ++i) {
            X509* x = n > 0 ? sk_X509_value(chain, i) : leaf.get();
            X509* issuer = i + 1 < n ? sk_X509_value(chain, i + 1) : nullptr;
            if (issuer == nullptr && X509_check_issued(x, x) == X509_V_OK) issuer = x;
            // The CA that issued the issuer: the next element, or the issuer itself for a root.
            std::vector<X509*> parents;
            if (i + 2 < n)
                parents.push_back(sk_X509_value(chain, i + 2));
            else if (issuer != nullptr && X509_self_signed(issuer, 1) == 1)
                parents.push_back(issuer);
            const DWORD status = RevocationStatus(x, issuer, parents, src, at);
            block->elements[static_cast<size_t>(i)].TrustStatus.dwErrorStatus |= status;
            chainErrors |= status;
        }
    }
    // The usage the caller asked for (CERT_CHAIN_PARA.RequestedUsage), when the structure has it.
    if (pChainPara != nullptr && pChainPara->cbSize >= sizeof(CERT_CHAIN_PARA) &&
        !FitsUsage(chain, leaf.get(), pChainPara->RequestedUsage)) {
        block->elements[0].TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        chainErrors |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    }
    for (auto& el : block->elements) block->elementPtrs.push_back(&el);
    block->simple.cbSize = sizeof block->simple;
    block->simple.TrustStatus.dwErrorStatus = chainErrors;
    block->simple.cElement = static_cast<DWORD>(block->elements.size());
    block->simple.rgpElement = block->elementPtrs.data();
    block->simplePtr = &block->simple;
    block->ctx.cbSize = sizeof block->ctx;
    block->ctx.TrustStatus.dwErrorStatus = chainErrors;
    block->ctx.cChain = 1;
    block->ctx.rgpChain = &block->simplePtr;
    *ppChainContext = &block->ctx;
    return TRUE;
}

void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    if (pChainContext == nullptr) return;
    auto* block = reinterpret_cast<ChainBlock*>(const_cast<CERT_CHAIN_CONTEXT*>(pChainContext));
    for (auto& el : block->elements)
        if (el.pCertContext) CertFreeCertificateContext(el.pCertContext);
    delete block;
}
