/*
 * Keeps two certificate contexts that belong together, the held one of the base class for signing
 * and m_pOtherCert for encryption, and finds such pairs in Windows system stores. The searches
 * choose a first certificate by serial number, subject, filter or user selection, then walk a
 * store for its partner and assign the roles by key usage. Contexts kept in m_pOtherCert and
 * m_CertList are references owned by the object, so they are duplicated on the way in and released
 * when replaced. Other methods list or count filtered certificates, delete them from a store or
 * add one. Failures are recorded through the base class as a code with a text.
 */
#include "cryptoClass/stdCertPair.h"

#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/StringUtil.h"

#include <cstring>

namespace {

constexpr DWORD kEncoding = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
// The codes pass through a 32-bit signed type so that they come out as negative results, distinct
// from counts.
constexpr long kParam = static_cast<std::int32_t>(QVERR_PARAM);
constexpr long kDataInvalid = static_cast<std::int32_t>(QVERR_DATA_INVALID);
constexpr long kNotFound = static_cast<std::int32_t>(QVERR_CERT_NOT_FOUND);
constexpr unsigned long kEnumFlags = 0x1044;  // a private key, an end entity, an issuer "VORT"

}  // namespace

stdCertPair::stdCertPair() : m_pOtherCert(nullptr) {}

// Each context is duplicated, so both objects can release their references independently.
stdCertPair::stdCertPair(const stdCertPair& other)
    : stdCert(other), m_pOtherCert(other.m_pOtherCert ? CertDuplicateCertificateContext(other.m_pOtherCert) : nullptr) {
    for (const CERT_CONTEXT* c : other.m_CertList) m_CertList.push_back(CertDuplicateCertificateContext(c));
}

stdCertPair& stdCertPair::operator=(const stdCertPair& other) {
    if (this != &other) {
        // The copy is made before anything here changes. After the swaps it holds the old
        // references, and its destructor releases them at the end of the block.
        stdCertPair copy(other);
        stdCert::operator=(other);
        std::swap(m_pOtherCert, copy.m_pOtherCert);
        std::swap(m_CertList, copy.m_CertList);
    }
    return *this;
}

stdCertPair::~stdCertPair() {
    FreeOtherCert();
    FreeCertArray();
}

long stdCertPair::FreeCertArray() {
    for (const CERT_CONTEXT* c : m_CertList) CertFreeCertificateContext(c);
    m_CertList.clear();
    return 0;
}

void stdCertPair::FreeOtherCert() {
    if (m_pOtherCert) CertFreeCertificateContext(m_pOtherCert);
    m_pOtherCert = nullptr;
}

// The returned pointer is borrowed: the object keeps the reference, and the pointer must not be
// used after the other certificate is replaced unless the caller duplicates it.
const CERT_CONTEXT* stdCertPair::GetOtherCertContext() {
    Reset();
    if (m_pOtherCert == nullptr) {
        Fail(static_cast<std::int32_t>(QVERR_NOT_INITIALIZED), "证书对象未初始化!");
        return nullptr;
    }
    return m_pOtherCert;
}

long stdCertPair::SetOtherCert(const CERT_CONTEXT* cert) {
    long code = AcceptUserCert(cert);
    if (code != 0) return code;
    // Duplicating before freeing matters when the argument is the present other certificate, whose
    // last reference might otherwise be gone.
    const CERT_CONTEXT* dup = CertDuplicateCertificateContext(cert);
    FreeOtherCert();
    m_pOtherCert = dup;
    return 0;
}

const CERT_CONTEXT* stdCertPair::CreateOtherCert(unsigned char* der, unsigned long length) {
    Reset();
    if (der == nullptr || length == 0) {
        Fail(kParam, "输入证书数据为空!");
        return nullptr;
    }
    const CERT_CONTEXT* made = CertCreateCertificateContext(kEncoding, der, length);
    if (made == nullptr) {
        FailLast("创建证书失败!");
        return nullptr;
    }
    long code = SetOtherCert(made);
    // SetOtherCert has taken its own reference on success, so this one is released either way.
    CertFreeCertificateContext(made);
    if (code != 0) return nullptr;
    return GetOtherCertContext();
}

const CERT_CONTEXT* stdCertPair::CreateOtherCertByFile(char* path) {
    // The file is read as for the held certificate, then made the other certificate.
    const CERT_CONTEXT* saved = m_pCertContext ? CertDuplicateCertificateContext(m_pCertContext) : nullptr;
    const std::uint32_t mode = m_dwValidUserCertTimeMode;
    m_dwValidUserCertTimeMode = 0;
    const CERT_CONTEXT* read = CreateCertByFile(path);
    m_dwValidUserCertTimeMode = mode;
    // The result may be the very context in m_pCertContext, so it is duplicated before the held
    // one is released.
    const CERT_CONTEXT* made = read ? CertDuplicateCertificateContext(read) : nullptr;
    if (m_pCertContext) CertFreeCertificateContext(m_pCertContext);
    m_pCertContext = saved;
    if (made == nullptr) return nullptr;
    long code = SetOtherCert(made);
    CertFreeCertificateContext(made);
    if (code != 0) return nullptr;
    return GetOtherCertContext();
}

unsigned long stdCertPair::Count() { return static_cast<unsigned long>(m_CertList.size()); }

// Rebuilds m_CertList with the certificates that pass the filter, the optional value test and the
// time choice. A time choice of 1 keeps those inside their validity period, 0 those outside it, a
// negative one skips the test, and 2 or more keeps none. An empty or null value switches off the
// value test.
long stdCertPair::Enumerate(HCERTSTORE store, unsigned long kind, char* value, unsigned long flags,
                            stdCertCollection* roots, int timeChoice) {
    CertFilterData data = Filter(flags, roots);
    FreeCertArray();
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        if (CheckCertFilter(c, &data, 0, 0) != 1) continue;
        if (kind != 0 && value != nullptr && value[0] != '\0' && VerifyCertInfo(c, value, kind) != 1) continue;
        if (timeChoice >= 0) {
            long result = 0;
            VerifyCertTimeValidity(c, &result, nullptr);
            const bool inside = result == 0;
            if (!((timeChoice == 1 && inside) || (timeChoice == 0 && !inside))) continue;
        }
        // The next enumeration call frees the context it is given, so the list needs a reference
        // of its own.
        m_CertList.push_back(CertDuplicateCertificateContext(c));
    }
    return static_cast<long>(m_CertList.size());
}

long stdCertPair::EnumCertCount(void* store, unsigned long kind, char* value, unsigned long flags,
                                stdCertCollection* roots) {
    Reset();
    if (store == nullptr) return Fail(kParam, "输入证书库对象为空!");
    return Enumerate(store, kind, value, flags, roots, -1);
}

long stdCertPair::EnumCertCount(char* storeName, unsigned long kind, char* value, unsigned long flags,
                                stdCertCollection* roots) {
    return EnumCertCount2(storeName, -1, kind, value, flags, roots);
}

long stdCertPair::EnumCertCount2(char* storeName, int timeChoice, unsigned long kind, char* value,
                                 unsigned long flags, stdCertCollection* roots) {
    Reset();
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) return FailLast("打开用户证书存储区失败!");
    // Only -1 may switch off the time test. Any value other than -1, 0 and 1 becomes 2, which
    // matches nothing; passed on as it is, -2 would count as negative and skip the test.
    long count = Enumerate(store, kind, value, flags, roots, timeChoice == -1 ? -1 : (timeChoice == 0 || timeChoice == 1 ? timeChoice : 2));
    // The listed contexts outlive this close: the flag merely makes the call report contexts still
    // in use, and that result is not examined.
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return count;
}

// CertCompareCertificate looks at issuer and serial number. As the issuers must be equal here,
// partners are certificates with different serial numbers, and a certificate is never its own
// partner.
bool stdCertPair::Partners(const CERT_CONTEXT* a, const CERT_CONTEXT* b) {
    const CERT_INFO* x = a->pCertInfo;
    const CERT_INFO* y = b->pCertInfo;
    return CertCompareCertificate(kEncoding, a->pCertInfo, b->pCertInfo) != TRUE &&
           CertCompareCertificateName(kEncoding, &a->pCertInfo->Issuer, &b->pCertInfo->Issuer) == TRUE &&
           CertCompareCertificateName(kEncoding, &a->pCertInfo->Subject, &b->pCertInfo->Subject) == TRUE &&
           CompareFileTime(&x->NotBefore, &y->NotBefore) == 0 && CompareFileTime(&x->NotAfter, &y->NotAfter) == 0;
}

void stdCertPair::SetBoth(const CERT_CONTEXT* sign, const CERT_CONTEXT* encrypt) {
    TakeCert(sign);
    const CERT_CONTEXT* dup = CertDuplicateCertificateContext(encrypt);
    FreeOtherCert();
    m_pOtherCert = dup;
}

// The caller must hold its own reference to the certificate, because the other certificate is
// freed at the start and SetBoth replaces the held one. A null store means the store the context
// came from.
const CERT_CONTEXT* stdCertPair::FindOtherDoubleCert(const CERT_CONTEXT* cert, void* store, long flags,
                                                     stdCertCollection* roots) {
    Reset();
    if (cert == nullptr) {
        Fail(kParam, "输入证书对象为空!");
        return nullptr;
    }
    FreeOtherCert();
    HCERTSTORE walk = store != nullptr ? store : cert->hCertStore;
    if (walk == nullptr || !IsHaveDoubleCert(cert, walk)) {
        Fail(kDataInvalid, "不是一个双证书!");
        return nullptr;
    }
    CertFilterData data = Filter(static_cast<unsigned long>(flags), roots);
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(walk, c)) != nullptr) {
        if (CheckCertFilter(c, &data, 0, 0) != 1 || !Partners(c, cert)) continue;
        // The usage of the partner settles both roles: 0x80 makes it the signature certificate and
        // the given one the encryption certificate, 0x30 the reverse. With another value the roles
        // cannot be told apart, and the search fails.
        const unsigned long usage = GetCertKeyUsageInt(c);
        if (usage == 0x80) {
            SetBoth(c, cert);
        } else if (usage == 0x30) {
            SetBoth(cert, c);
        } else {
            CertFreeCertificateContext(c);
            Fail(kNotFound, "枚举第二个证书失败!");
            return nullptr;
        }
        // Leaving the walk early means no further enumeration call will free this context.
        CertFreeCertificateContext(c);
        break;
    }
    // If the walk met no partner, the other certificate is still null and this call reports the
    // failure.
    return GetOtherCertContext();
}

const CERT_CONTEXT* stdCertPair::FindOtherCertByFirstCert(const CERT_CONTEXT* cert, int keyClass, char* storeName) {
    Reset();
    if (cert == nullptr) {
        Fail(kParam, "输入证书对象为空!");
        return nullptr;
    }
    // The argument may be the held or the other certificate, both released next, so a reference is
    // taken first.
    const CERT_CONTEXT* given = CertDuplicateCertificateContext(cert);
    if (m_pCertContext) CertFreeCertificateContext(m_pCertContext);
    m_pCertContext = nullptr;
    FreeOtherCert();
    // Class 255 needs no store: the one certificate fills both roles.
    if (keyClass == 255) {
        SetBoth(given, given);
        CertFreeCertificateContext(given);
        return GetOtherCertContext();
    }
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) {
        CertFreeCertificateContext(given);
        FailLast("打开用户证书库失败!");
        return nullptr;
    }
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        if (!Partners(c, given)) continue;
        BYTE usage = 0;
        // The call also returns FALSE when the certificate has no key usage; 0 then matches
        // neither role.
        if (!CertGetIntendedKeyUsage(kEncoding, c->pCertInfo, &usage, 1)) usage = 0;
        // Class 1 says the given certificate signs, so a partner with 0x30 is wanted; class 2 says
        // it encrypts, so one with 0x80 is. The walk runs to the end, and a later match replaces
        // an earlier one.
        if (usage == 0x30 && keyClass == 1) SetBoth(given, c);
        if (usage == 0x80 && keyClass == 2) SetBoth(c, given);
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    CertFreeCertificateContext(given);
    return GetOtherCertContext();
}

// The held certificate was just chosen: pair it, or let it fill both roles.
long stdCertPair::PairWithChosen(stdCertCollection* roots) {
    // A usage other than exactly 0x80 or 0x30 marks no single role, so the certificate becomes its
    // own counterpart and no partner is searched.
    const unsigned long usage = GetCertKeyUsageInt(m_pCertContext);
    if (usage != 0x80 && usage != 0x30) {
        const CERT_CONTEXT* dup = CertDuplicateCertificateContext(m_pCertContext);
        FreeOtherCert();
        m_pOtherCert = dup;
        return 0;
    }
    // SetBoth may replace the held certificate during the search, so the search works on a
    // separate reference.
    const CERT_CONTEXT* chosen = CertDuplicateCertificateContext(m_pCertContext);
    const CERT_CONTEXT* other = FindOtherDoubleCert(chosen, m_hCertStore, 0, roots);
    CertFreeCertificateContext(chosen);
    if (other != nullptr) return 0;
    return static_cast<std::int32_t>(m_nCertErrorCode);
}

long stdCertPair::SelectDoubleCert(char* storeNames, unsigned long flags, stdCertCollection* roots, char* title) {
    Reset();
    if (SelectCertFromStore(storeNames, flags, roots, title) == nullptr) return m_nCertErrorCode;
    // The roots screen only the selection; the partner search gets none.
    return PairWithChosen(nullptr);
}

// Chooses the way by the number of certificates passing the filter: none is an error, one fills
// both roles, two are tried as a pair, and more are left to the user's selection.
long stdCertPair::EnumDoubleCert(char* storeName, unsigned long kind, char* value, unsigned long flags,
                                 stdCertCollection* roots) {
    Reset();
    FreeOtherCert();
    // Bit 1 is added only when roots are given: 0x1044 then becomes 0x1045.
    const unsigned long screen = kEnumFlags | (roots != nullptr ? 1 : 0);
    const long count = EnumCertCount(storeName, kind, value, screen, roots);
    // A store that cannot be opened is a failure, not a count.
    if (m_nCertErrorCode != 0) return m_nCertErrorCode;
    if (count <= 0) return Fail(kDataInvalid, "指定证书库中没有证书!");
    // Returns 1 for a choice made and otherwise the error code, which the callers below hand on.
    auto chooseOne = [&]() -> long {
        if (SelectCertFromStore(storeName, flags | 0x10, roots, const_cast<char*>("选择一个证书")) == nullptr)
            return m_nCertErrorCode;
        return 1;
    };
    if (count == 1) {
        if (FindCert(storeName, static_cast<long>(kind), value, static_cast<long>(screen), roots) == nullptr) {
            long chosen = chooseOne();
            if (chosen != 1) return chosen;
        }
        const CERT_CONTEXT* dup = CertDuplicateCertificateContext(m_pCertContext);
        FreeOtherCert();
        m_pOtherCert = dup;
        Reset();
        return 0;
    }
    if (count == 2) {
        if (FindCert(storeName, static_cast<long>(kind), value, static_cast<long>(screen | 0x8), roots) != nullptr) {
            const unsigned long usage = GetCertKeyUsageInt(m_pCertContext);
            if (usage != 0x80 && usage != 0x30) {
                SelectDoubleCert(storeName, flags, roots, const_cast<char*>("选择双证书"));
                return 0;
            }
        } else {
            long chosen = chooseOne();
            if (chosen != 1) return chosen;
        }
        if (PairWithChosen(roots) == 0) return 0;
        // The failed search has already cleared the other certificate; dropping the held one too
        // leaves no half pair behind.
        if (m_pCertContext) CertFreeCertificateContext(m_pCertContext);
        m_pCertContext = nullptr;
        return Fail(kNotFound, "枚举第二个证书失败!");
    }
    return SelectDoubleCert(storeName, flags, roots, const_cast<char*>("选择双证书"));
}

long stdCertPair::InitDoubleCertBySN(char* serial, char* storeName, unsigned long flags, stdCertCollection* roots) {
    Reset();
    FreeOtherCert();
    const CERT_CONTEXT* found = FindCertBySN(serial, storeName, flags, roots);
    if (found == nullptr) return m_nCertErrorCode;
    // The found certificate may be the held one, which pairing can replace, so a reference is kept
    // over the search.
    const CERT_CONTEXT* dup = CertDuplicateCertificateContext(found);
    // With a null store the partner is looked for in the store of the found context. The caller's
    // flags apply to the first search only; the roots go to both.
    const CERT_CONTEXT* other = FindOtherDoubleCert(dup, nullptr, 0, roots);
    CertFreeCertificateContext(dup);
    return other != nullptr ? 0 : m_nCertErrorCode;
}

long stdCertPair::InitDoubleCertByDN(char* subject, char* storeName, unsigned long flags, stdCertCollection* roots) {
    Reset();
    FreeOtherCert();
    const CERT_CONTEXT* found = FindCertByDN(subject, 1, storeName, static_cast<long>(flags), roots);
    if (found == nullptr) return m_nCertErrorCode;
    // As in InitDoubleCertBySN, the search needs a reference that does not depend on the held
    // certificate.
    const CERT_CONTEXT* dup = CertDuplicateCertificateContext(found);
    const CERT_CONTEXT* other = FindOtherDoubleCert(dup, nullptr, 0, roots);
    CertFreeCertificateContext(dup);
    return other != nullptr ? 0 : m_nCertErrorCode;
}

// Matches by substring, so a short issuer text can select certificates of several issuers. Two
// deletions give six texts in the list and the result 2. The list is emptied only once the store
// is open.
long stdCertPair::RemoveByIssuer(std::list<std::string>& removed, char* storeName, char* issuer, bool expiredOnly) {
    Reset();
    // An empty issuer text is contained in every issuer: it would empty the store.
    if (issuer == nullptr || issuer[0] == '\0') return Fail(kParam, "输入颁发者为空!");
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) return FailLast("打开用户证书存储区失败!");
    removed.clear();
    long deleted = 0;
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        // The texts are read before the deletion, which ends the life of the context.
        const std::string sn = GetCertSN(c);
        const std::string subject = GetCertSubject(c);
        const std::string issuerText = GetCertIssuer(c);
        if (issuerText.find(issuer) == std::string::npos) continue;
        if (expiredOnly) {
            long result = 0;
            VerifyCertTimeValidity(c, &result, nullptr);
            // Result 0 means inside the validity period, as in Enumerate; such a certificate
            // stays.
            if (result == 0) continue;
        }
        removed.push_back(sn);
        removed.push_back(subject);
        removed.push_back(issuerText);
        // The call frees the context even when it fails, so c is neither freed nor passed to the
        // enumeration afterwards. Starting again from null is sure to end, since each restart
        // follows a deletion.
        if (!CertDeleteCertificateFromStore(c)) {
            long code = FailLast("CertDeleteCertificateFromStore()失败!");
            CertCloseStore(store, 0);
            return code;
        }
        ++deleted;
        c = nullptr;  // the walk starts again
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return deleted;
}

long stdCertPair::ReMoveCert(std::list<std::string>& removed, char* storeName, char* issuer) {
    return RemoveByIssuer(removed, storeName, issuer, false);
}

long stdCertPair::ReMoveCert_EndTime(std::list<std::string>& removed, char* storeName, char* issuer) {
    return RemoveByIssuer(removed, storeName, issuer, true);
}

long stdCertPair::ReMoveCert(char* serial, char* storeName) {
    Reset();
    // The serial number must match as a whole, unlike the issuer text above: "0a1b" is looked for
    // as "0A1B". A null argument counts as an empty text.
    const std::string wanted = StrToUpper(serial ? serial : "");
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) return FailLast("打开用户证书存储区失败!");
    long deleted = 0;
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        if (GetCertSN(c) != wanted) continue;
        if (!CertDeleteCertificateFromStore(c)) {
            long code = FailLast("CertDeleteCertificateFromStore()失败!");
            CertCloseStore(store, 0);
            return code;
        }
        // The walk goes on after a hit, because serial numbers are unique only within one issuer.
        ++deleted;
        c = nullptr;
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return deleted;
}

// Uses up the caller's reference, on failure too; a caller that needs the context afterwards must
// duplicate it first.
long stdCertPair::ReMoveCert(const CERT_CONTEXT* cert) {
    Reset();
    if (!CertDeleteCertificateFromStore(cert)) return FailLast("CertDeleteCertificateFromStore()失败!");
    return 1;
}

long stdCertPair::AddCertToSystemStore(const CERT_CONTEXT* cert, char* storeName, unsigned long disposition) {
    Reset();
    if (cert == nullptr) return Fail(kParam, "输入证书对象为空!");
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    if (store == nullptr) return FailLast("打开用户证书存储区失败!");
    BOOL ok = CertAddCertificateContextToStore(store, cert, disposition, nullptr);
    // The error is read before the store is closed, as that call could overwrite it.
    DWORD err = GetLastError();
    CertCloseStore(store, 0);
    if (!ok) return Fail(static_cast<std::int32_t>(err), "添加证书到证书存储区失败!");
    return 0;
}
