// stdCert: the held certificate, its time checks, the root list, certificate types and the
// checks of certificates and CRLs against roots.
#include "cryptoClass/stdCert.h"

#include "cryptoClass/CertTimeText.h"
#include "cryptoClass/QV_ErrorCode.h"
#include "cryptoClass/stdFileStream.h"

namespace {

// Turns DER bytes, files or handed-in contexts into one held certificate, and judges certificates
// and CRLs by time and signature. A user certificate passes AcceptUserCert before TakeCert stores
// a reference to it; a root passes GetCertType and the root time mode before it reaches
// m_pRootList. Fail records a failure as a code and a text, and the checks clear both with Reset
// on entry, so a caller must read them before the next call. The signature checks use the issuer
// the caller passes in and do not search m_pRootList.
constexpr DWORD kEncoding = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
// AcceptUserCert and AddRootCert compare kNotYetValid with results of CheckTime, so the constant
// and the returned code must come from the same signed 32-bit conversion.
constexpr long kParam = static_cast<std::int32_t>(QVERR_PARAM);
constexpr long kNotYetValid = static_cast<std::int32_t>(QVERR_NOT_YET_VALID);
constexpr long kExpired = static_cast<std::int32_t>(QVERR_EXPIRED);

}  // namespace

stdCert::stdCert()
    : m_nCertErrorCode(0),
      m_pTempCert(nullptr),
      m_pCertContext(nullptr),
      m_hCertStore(nullptr),
      m_hProv(0),
      m_bProvOwned(0),
      m_dwValidUserCertTimeMode(1),
      m_dwValidRootCertTimeMode(0),
      m_pCertExt(new stdCertExt()),
      m_pRootList(new stdRootCertCollection()) {
    m_pCertExt->InitDefaultCompareCertExt();
}

// The provider handle stays with the source object: the copy starts with m_hProv 0 and not owned,
// so the handle cannot be released twice.
stdCert::stdCert(const stdCert& other)
    : stdCertBasic(other),
      m_strSpare(other.m_strSpare),
      m_nCertErrorCode(other.m_nCertErrorCode),
      m_strErrorMsg(other.m_strErrorMsg),
      m_pTempCert(other.m_pTempCert ? CertDuplicateCertificateContext(other.m_pTempCert) : nullptr),
      m_pCertContext(other.m_pCertContext ? CertDuplicateCertificateContext(other.m_pCertContext) : nullptr),
      m_hCertStore(other.m_hCertStore ? CertDuplicateStore(other.m_hCertStore) : nullptr),
      m_hProv(0),
      m_bProvOwned(0),
      m_dwValidUserCertTimeMode(other.m_dwValidUserCertTimeMode),
      m_dwValidRootCertTimeMode(other.m_dwValidRootCertTimeMode),
      m_pCertExt(new stdCertExt(*other.m_pCertExt)),
      m_pRootList(new stdRootCertCollection(*other.m_pRootList)) {}

stdCert& stdCert::operator=(const stdCert& other) {
    if (this != &other) {
        // The copy takes its references before this object changes. After the swaps it holds the
        // old certificates, store, extension table and root list, and its destructor releases
        // them. Pointers handed out earlier by GetCertExtPtr or GetRootCertList are therefore dead
        // after an assignment.
        stdCert copy(other);
        stdCertBasic::operator=(other);
        std::swap(m_strSpare, copy.m_strSpare);
        std::swap(m_nCertErrorCode, copy.m_nCertErrorCode);
        std::swap(m_strErrorMsg, copy.m_strErrorMsg);
        std::swap(m_pTempCert, copy.m_pTempCert);
        std::swap(m_pCertContext, copy.m_pCertContext);
        std::swap(m_hCertStore, copy.m_hCertStore);
        std::swap(m_dwValidUserCertTimeMode, copy.m_dwValidUserCertTimeMode);
        std::swap(m_dwValidRootCertTimeMode, copy.m_dwValidRootCertTimeMode);
        std::swap(m_pCertExt, copy.m_pCertExt);
        std::swap(m_pRootList, copy.m_pRootList);
    }
    return *this;
}

stdCert::~stdCert() {
    delete m_pCertExt;
    delete m_pRootList;
    // The contexts go before the store, because CERT_CLOSE_STORE_CHECK_FLAG makes the close report
    // contexts that are still open.
    if (m_pTempCert) CertFreeCertificateContext(m_pTempCert);
    if (m_pCertContext) CertFreeCertificateContext(m_pCertContext);
    if (m_hCertStore) CertCloseStore(m_hCertStore, CERT_CLOSE_STORE_CHECK_FLAG);
    if (m_hProv && m_bProvOwned) CryptReleaseContext(m_hProv, 0);
}

long stdCert::Fail(long code, const char* text) {
    m_nCertErrorCode = static_cast<std::int32_t>(code);
    m_strErrorMsg = text;
    return code;
}

// GetLastError is read while the argument is built, before Fail assigns the text and could disturb
// it. A code such as 0x80092004 becomes -2146885628 here, and GetErrorCode turns it back into
// 0x80092004.
long stdCert::FailLast(const char* text) { return Fail(static_cast<std::int32_t>(GetLastError()), text); }

void stdCert::Reset() {
    m_nCertErrorCode = 0;
    m_strErrorMsg.clear();
}

// Reads m_nCertErrorCode, not the m_nErrorCode that the inherited field readers set; a failure
// inside those does not show here unless a method of this class passes it to Fail.
unsigned long stdCert::GetErrorCode() { return static_cast<std::uint32_t>(m_nCertErrorCode); }
std::string stdCert::GetErrorMsg() { return m_strErrorMsg; }
stdCertExt* stdCert::GetCertExtPtr() { return m_pCertExt; }
stdRootCertCollection* stdCert::GetRootStoreListPtr() { return m_pRootList; }
stdCertCollection* stdCert::GetRootCertList() { return m_pRootList; }
// Type 1 makes the inherited NameText write "ST=" for "S=" and drop the blank after commas.
void stdCert::SetRDNType(unsigned long type) { m_dwRDNType = static_cast<std::uint32_t>(type); }
unsigned long stdCert::GetRDNType() { return m_dwRDNType; }
unsigned long stdCert::GetValidUserCertTimeMode() { return m_dwValidUserCertTimeMode; }
void stdCert::SetValidUserCertTimeMode(unsigned long mode) { m_dwValidUserCertTimeMode = static_cast<std::uint32_t>(mode); }
unsigned long stdCert::GetValidRootCertTimeMode() { return m_dwValidRootCertTimeMode; }
void stdCert::SetValidRootCertTimeMode(unsigned long mode) { m_dwValidRootCertTimeMode = static_cast<std::uint32_t>(mode); }

void stdCert::FreeThisCert() {
    if (m_pCertContext != nullptr && m_pCertContext->pbCertEncoded != nullptr) {
        CertFreeCertificateContext(m_pCertContext);
        // Null makes GetCertContext report QVERR_NOT_INITIALIZED and keeps the destructor from
        // freeing the context again. The store in m_hCertStore stays open.
        m_pCertContext = nullptr;
    }
}

void stdCert::TakeCert(const CERT_CONTEXT* found) {
    if (m_pCertContext) CertFreeCertificateContext(m_pCertContext);
    // The object holds a reference of its own, so the caller still has to free the one it passed
    // in.
    m_pCertContext = CertDuplicateCertificateContext(found);
}

void stdCert::ReleaseStore() {
    if (m_hCertStore) CertCloseStore(m_hCertStore, CERT_CLOSE_STORE_CHECK_FLAG);
    m_hCertStore = nullptr;
}

void stdCert::TakeStore(HCERTSTORE store) {
    // Duplicating before the release keeps the store alive when the caller passes the handle that
    // is already held.
    HCERTSTORE dup = CertDuplicateStore(store);
    ReleaseStore();
    m_hCertStore = dup;
}

const CERT_CONTEXT* stdCert::GetCertContext() {
    Reset();
    if (m_pCertContext == nullptr) {
        Fail(static_cast<std::int32_t>(QVERR_NOT_INITIALIZED), "证书对象未初始化!");
        return nullptr;
    }
    return m_pCertContext;
}

long stdCert::CheckTime(const CERT_CONTEXT* cert, unsigned long mode) {
    Reset();
    // A null certificate is refused even under mode 0, which otherwise skips the time check.
    if (cert == nullptr) return Fail(kParam, "输入证书对象为空!");
    if (mode == 0) return 0;
    long result = 0;
    // A null time means the present moment. The result is -1 before NotBefore, 0 inside the period
    // and 1 after NotAfter; the two tests below turn the sign into a code.
    VerifyCertTimeValidity(cert, &result, nullptr);
    if (result < 0) return Fail(kNotYetValid, "证书还未生效!");
    if (result > 0) return Fail(kExpired, "证书已经过期!");
    return 0;
}

long stdCert::VerifyUserCertTime(const CERT_CONTEXT* cert) { return CheckTime(cert, m_dwValidUserCertTimeMode); }
long stdCert::VerifyRootCertTime(const CERT_CONTEXT* cert) { return CheckTime(cert, m_dwValidRootCertTimeMode); }

long stdCert::AcceptUserCert(const CERT_CONTEXT* cert) {
    Reset();
    if (cert == nullptr) return Fail(kParam, "输入证书对象为空!");
    if (m_dwValidUserCertTimeMode != 0) {
        long code = VerifyUserCertTime(cert);
        // A certificate whose period has not begun is let through, while an expired one is
        // refused. The general text replaces the one from CheckTime, but the code stays.
        if (code != 0 && code != kNotYetValid) {
            m_strErrorMsg = "无效的证书有效期!";
            return code;
        }
    }
    return 0;
}

long stdCert::SetCert(const CERT_CONTEXT* cert) {
    // The check comes first, so a refused certificate leaves the one held before in place.
    long code = AcceptUserCert(cert);
    if (code != 0) return code;
    TakeCert(cert);
    return 0;
}

const CERT_CONTEXT* stdCert::CreateCert(unsigned char* der, unsigned long length) {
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
    long code = SetCert(made);
    // SetCert has taken its own reference if it accepted the certificate, so this one is released
    // on both outcomes.
    CertFreeCertificateContext(made);
    if (code != 0) return nullptr;
    // Ending through GetCertContext also clears the not-yet-valid code that AcceptUserCert may
    // have left behind. The returned pointer belongs to this object and must not be freed by the
    // caller.
    return GetCertContext();
}

namespace {

// The whole file through a file stream; false with the stream's code when it yields nothing.
bool ReadWhole(const char* path, std::string& bytes, long& code) {
    stdFileStream file;
    unsigned length = 0;
    char* data = file.ReadFileData(&length, path, 0, 0);
    if (data == nullptr || length == 0) {
        code = file.GetErrorCode();
        return false;
    }
    bytes.assign(data, length);
    return true;
}

}  // namespace

const CERT_CONTEXT* stdCert::CreateCertByFile(char* path) {
    Reset();
    if (path == nullptr || path[0] == '\0') {
        Fail(kParam, "输入证书文件名为空");
        return nullptr;
    }
    std::string bytes;
    long code = 0;
    if (!ReadWhole(path, bytes, code)) {
        Fail(code, "读取证书文件数据失败");
        return nullptr;
    }
    return CreateCert(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
}

const CERT_CONTEXT* stdCert::CreateTempCert(unsigned char* der, unsigned long length) {
    Reset();
    if (der == nullptr || length == 0) {
        Fail(kParam, "输入证书数据为空!");
        return nullptr;
    }
    if (m_pTempCert) CertFreeCertificateContext(m_pTempCert);
    // The member is overwritten even on failure, so it cannot keep the context freed above. The
    // result belongs to this object and lasts until the next call; no time check is made and
    // m_pCertContext is untouched.
    m_pTempCert = CertCreateCertificateContext(kEncoding, der, length);
    if (m_pTempCert == nullptr) FailLast("创建证书失败!");
    return m_pTempCert;
}

// Returns 1 when a type was found and 0 on failure. The type is 0 for no CA, 1 for a CA whose
// issuer and subject differ, 2 for a self-named CA whose signature does not verify with the given
// issuer, and 3 for other self-named CAs.
int stdCert::GetCertType(const CERT_CONTEXT* cert, unsigned long* type, int checkSignature,
                         const CERT_CONTEXT* issuer) {
    Reset();
    auto put = [type](unsigned long t) {
        if (type) *type = t;
        return 1;
    };
    unsigned long length = 0;
    unsigned char* value = nullptr;
    int critical = 0;
    // A null certificate or one without basic constraints counts as type 0 with result 1, so
    // callers must look at the type as well as the result.
    if (cert == nullptr || !GetCertExtension(cert, szOID_BASIC_CONSTRAINTS2, &length, &value, &critical))
        return put(0);
    int ca = 0;
    if (!GetSubjectType(cert, &ca)) return 0;
    if (!ca) return put(0);
    if (!CertCompareCertificateName(kEncoding, &cert->pCertInfo->Issuer, &cert->pCertInfo->Subject)) return put(1);
    if (checkSignature && issuer != nullptr) {
        // The flag goes in as a request and comes back cleared if the signature verifies. A flag
        // still set therefore gives type 2, a cleared one type 3.
        DWORD flags = CERT_STORE_SIGNATURE_FLAG;
        if (!CertVerifySubjectCertificateContext(cert, issuer, &flags)) {
            FailLast("证书公钥验证签名失败!");
            return 0;
        }
        return put(flags & CERT_STORE_SIGNATURE_FLAG ? 2 : 3);
    }
    return put(3);
}

long stdCert::AddRootCert(const CERT_CONTEXT* cert) {
    Reset();
    if (cert == nullptr) return Fail(kParam, "输入根证书对象为空!");
    unsigned long type = 0;
    // No signature check is asked for, so type 2 cannot occur here: type 0 is refused, and types 1
    // and 3 go on to the time check.
    if (!GetCertType(cert, &type, 0, nullptr) || type == 0)
        return Fail(static_cast<std::int32_t>(QVERR_DATA_INVALID), "不是根证书对象!");
    if (m_dwValidRootCertTimeMode != 0) {
        long code = VerifyRootCertTime(cert);
        if (code != 0 && code != kNotYetValid) return code;
    }
    // Clears the code of a not-yet-valid root that was let through, so that a successful add ends
    // with code 0.
    Reset();
    if (m_pRootList->Add(cert, 1) != 0)
        return Fail(static_cast<std::int32_t>(m_pRootList->GetErrorCode()), "添加根证书对象失败!");
    return 0;
}

long stdCert::AddRootCert(stdCertCollection* certs) {
    Reset();
    if (certs == nullptr) return Fail(kParam, "输入根证书数组为空!");
    // Null items are skipped and a refused one does not stop the loop. The result is 0 whatever
    // the single adds returned; the stored code is that of the last item tried.
    for (long i = 0; i < certs->Count(); ++i)
        if (const CERT_CONTEXT* c = certs->GetItem(i)) AddRootCert(c);
    return 0;
}

long stdCert::AddRootCert(unsigned char* der, unsigned long length) {
    Reset();
    if (der == nullptr || length == 0) return Fail(kParam, "输入参数数据为空!");
    const CERT_CONTEXT* made = CertCreateCertificateContext(kEncoding, der, length);
    if (made == nullptr) return FailLast("创建根证书失败!");
    long code = AddRootCert(made);
    CertFreeCertificateContext(made);
    return code;
}

long stdCert::AddRootCertByFile(char* path) {
    Reset();
    if (path == nullptr || path[0] == '\0') return Fail(kParam, "输入根证书文件名为空!");
    std::string bytes;
    long code = 0;
    if (!ReadWhole(path, bytes, code)) return Fail(code, "读取根证书文件数据失败!");
    return AddRootCert(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
}

void stdCert::ClearRootCertList() { m_pRootList->Clear(); }
const CERT_CONTEXT* stdCert::GetRootCertContext(long index) { return m_pRootList->GetItem(index); }
long stdCert::GetRootCertCount() { return m_pRootList->Count(); }

int stdCert::RootCertVerifyCert(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer, unsigned long checks) {
    Reset();
    if (cert == nullptr) {
        Fail(kParam, "输入证书对象为空!");
        return 0;
    }
    // Other bits in checks are dropped. With neither bit set nothing is tested and the result is
    // 1.
    DWORD flags = checks & (CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG);
    const CERT_CONTEXT* by = (flags & CERT_STORE_SIGNATURE_FLAG) ? issuer : nullptr;
    if (!CertVerifySubjectCertificateContext(cert, by, &flags)) {
        FailLast("验证证书有效性失败!");
        return 0;
    }
    // The bits still set name the checks that failed: 1 is the signature, 2 the validity period, 3
    // both. An expired certificate with a good signature leaves 2 and ends with code -2.
    switch (flags) {
    case 0: return 1;
    case 3: Fail(-3, "验证证书签名和有效期失败!"); break;
    case 1: Fail(-1, "验证证书签名失败!"); break;
    default: Fail(-2, "验证证书有效期失败!"); break;
    }
    return 0;
}

long stdCert::RootCertVerifyCRL(const CRL_CONTEXT* crl, long timeMode, char* timeText, const CERT_CONTEXT* issuer) {
    Reset();
    if (crl == nullptr) return Fail(kParam, "输入CRL对象为空!");
    FILETIME moment{};
    bool withTime = false;
    // Mode 1 tests against the present, mode 2 against timeText, or the present if that is empty;
    // other modes skip the time test.
    if (timeMode == 1) {
        moment = certtime::Now();
        withTime = true;
    } else if (timeMode == 2) {
        if (timeText == nullptr || timeText[0] == '\0') {
            moment = certtime::Now();
        } else if (long code = GetFileTime(timeText, moment); code != 0) {
            return code;
        }
        withTime = true;
    }
    // Time is judged before the issuer is looked at, so an expired CRL with a null issuer reports
    // the expiry.
    if (withTime) {
        LONG r = CertVerifyCRLTimeValidity(&moment, crl->pCrlInfo);
        if (r < 0) return Fail(kNotYetValid, "验证CRL有效期失败!  CRL未到使用期!");
        if (r > 0) return Fail(kExpired, "验证CRL有效期失败!  CRL超期!");
    }
    if (issuer == nullptr) return Fail(kParam, "由于根证书为空，无法验证CRL签名!");
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT needs no stored key container, which is enough for checking with a
    // public key.
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return FailLast("获得提供者句柄失败!");
    BOOL ok = CryptVerifyCertificateSignature(prov, kEncoding, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                              &issuer->pCertInfo->SubjectPublicKeyInfo);
    // Read before the release below, which may change the thread's last error.
    DWORD err = GetLastError();
    CryptReleaseContext(prov, 0);
    if (!ok) return Fail(static_cast<std::int32_t>(err), "根证书验证CRL签名失败!");
    return 0;
}

long stdCert::GetFileTime(char* text, FILETIME& result) {
    Reset();
    std::string message;
    long code = certtime::ParseDateTime(text, result, &message);
    if (code != 0) return Fail(code, message.c_str());
    return 0;
}
