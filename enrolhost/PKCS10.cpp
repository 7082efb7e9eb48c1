// PKCS#10 requests through CryptoAPI: the subject text in attribute-OID form encoded with
// CertStrToNameW (relative names in reverse text order), the public key as the CSP exports it,
// an optional extension request with the certificate template name, signed by the CSP.
#include "enrolhost/PKCS10.h"

#include <vector>

#include "enrolhost/CallTracer.h"
#include "enrolhost/Certificate.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/Tools.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

const char* const kSource = "PKCS10";
const char16_t* const kFile = u"" __FILE__;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kNameType = 0x36000002;  // OID names, reversed, "," only, no quoting, no "+"

// The pointer is valid only while s lives unchanged.
LPCWSTR W(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

}  // namespace

CPKCS10::CPKCS10() : m_pLog(new CDebugLog("enrolhost.log")) { EnableCallTracing(); }

CPKCS10::~CPKCS10() {
    // The key handle goes before the context it was created in.
    if (m_hCryptKey) CryptDestroyKey(m_hCryptKey);
    if (m_hCryptProv) CryptReleaseContext(m_hCryptProv, 0);
    delete m_pLog;
}

BOOL CPKCS10::genKeyPair(HCRYPTPROV prov, uint16_t keyLength, uint16_t keySpec, HCRYPTKEY& key) {
    static const char* const kFn = "QORIPC::CPKCS10::genKeyPair";
    // CryptGenKey takes the key length in bits in the upper 16 bits of its flags: 1024 is 0x0400,
    // hence 0x04000000, and 3072 is 0x0C00, hence 0x0C000000. A length outside the table is not
    // refused but gets the provider's default.
    DWORD flags;
    switch (keyLength) {
    case 256: flags = 0x01000000; break;
    case 512: flags = 0x02000000; break;
    case 1024: flags = 0x04000000; break;
    case 2048: flags = 0x08000000; break;
    case 3072: flags = 0x0C000000; break;
    case 4096: flags = 0x10000000; break;
    default: flags = 0; break;  // the CSP's default length
    }
    if (m_bExportable) flags |= CRYPT_EXPORTABLE;
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "genKeyPair is Exportable : %s", m_bExportable ? "TRUE" : "FALSE");
    if (CryptGenKey(prov, keySpec, flags, &key)) return TRUE;
    // The error is saved before logging, which may change it, and put back afterwards because the
    // callers read GetLastError once this returns FALSE. key is zeroed so that no later cleanup
    // destroys an invalid handle.
    const DWORD err = GetLastError();
    key = 0;
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "CryptGenKey(hProv, %d, %lu, hKey,lasterror=%lu)", keySpec,
                     static_cast<unsigned long>(flags), static_cast<unsigned long>(err));
    SetLastError(err);
    return FALSE;
}

// Encodes in two layers: the template name as a BMP string, then a list of one extension holding
// those bytes, which becomes the attribute's value. attribute.rgValue must already point to a
// blob; on success its pbData is LocalAlloc memory that the caller frees.
uint32_t CPKCS10::addTemplateToRequest(CERT_REQUEST_INFO&, const std::u16string& templateName, CRYPT_ATTRIBUTE& attribute) {
    static const char* const kFn = "QORIPC::CPKCS10::addTemplateToRequest";
    // A copy, because pbData is a non-const pointer.
    std::u16string name = templateName;
    CERT_NAME_VALUE value{};
    value.dwValueType = CERT_RDN_BMP_STRING;
    value.Value.pbData = reinterpret_cast<BYTE*>(name.data());
    value.Value.cbData = 0;  // up to the terminating zero
    BYTE* encodedName = nullptr;
    DWORD nameLength = 0;
    if (!CryptEncodeObjectEx(kEncoding, X509_UNICODE_NAME_VALUE, &value, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &encodedName,
                             &nameLength)) {
        // Taken before the traced repeat, which may change the last error. The repeat uses its own
        // outputs and frees them, so encodedName is not affected.
        const DWORD err = GetLastError();
        TraceAgain(u"CryptEncodeObjectEx", TraceArgs({TraceNum(kEncoding), TraceNum(24), TracePtr(&value)}), kFile, __LINE__,
                   [&] {
                       BYTE* p = nullptr;
                       DWORD n = 0;
                       BOOL r = CryptEncodeObjectEx(kEncoding, X509_UNICODE_NAME_VALUE, &value, CRYPT_ENCODE_ALLOC_FLAG,
                                                    nullptr, &p, &n);
                       if (p) LocalFree(p);
                       return r;
                   });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "编码对象CryptEncodeObjectEx（X509_UNICODE_NAME_VALUE）失败 : %lu",
                         static_cast<unsigned long>(err));
        return err;
    }
    char oid[] = szOID_ENROLL_CERTTYPE_EXTENSION;
    // FALSE marks the extension as not critical. It points at encodedName without copying, so that
    // buffer has to last until the outer encoding is done.
    CERT_EXTENSION extension{oid, FALSE, {nameLength, encodedName}};
    CERT_EXTENSIONS extensions{1, &extension};
    uint32_t status = 0;
    if (!CryptEncodeObjectEx(kEncoding, X509_EXTENSIONS_STRUCT, &extensions, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                             &attribute.rgValue->pbData, &attribute.rgValue->cbData)) {
        status = GetLastError();
        // The caller frees any non-null pbData, so it must not keep an undefined value after a
        // failure.
        attribute.rgValue->pbData = nullptr;
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "编码对象 CryptEncodeObjectEx（X509_EXTENSIONS）失败 : %lu",
                         static_cast<unsigned long>(status));
    }
    LocalFree(encodedName);
    return status;
}

// Builds, signs and Base64-encodes one request; the other overload and FindPKCS10 end here too.
// With m_bGenKey equal to 1 it creates the container and key pair itself, otherwise it signs with
// the context already open in m_hCryptProv. It returns 0 or the error code of the step that
// failed, and writes request only at the end.
uint32_t CPKCS10::CreateP10Req(const std::u16string& cspName, const std::u16string& subject,
                               const std::u16string& containerName, uint16_t keySpec, uint16_t keyLength,
                               const std::u16string& templateName, uint8_t signatureChoice, std::u16string& request) {
    static const char* const kFn = "QORIPC::CPKCS10::CreateP10Req";
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "申请证书的容器类型 : %lu,容器名：%s", static_cast<unsigned long>(keySpec),
                     AnsiText(containerName).c_str());
    std::u16string oidSubject;
    ParseDNToAttributes(subject, oidSubject);
    // Returns the code it logs, so a failure can be logged and returned in one statement. The line
    // is a parameter because __LINE__ inside the lambda would give the lambda's own line.
    auto log = [&](const char* format, DWORD err, int line) {
        AppendLogMessage(m_pLog, kSource, kFn, line, format, static_cast<unsigned long>(err));
        return err;
    };
    DWORD nameLength = 0;
    // The first call, without a buffer, only asks for the size; the second fills the buffer and
    // updates nameLength.
    if (!CertStrToNameW(kEncoding, W(oidSubject), kNameType, nullptr, nullptr, &nameLength, nullptr)) {
        const DWORD err = GetLastError();
        TraceAgain(u"CertStrToNameW", TraceArgs({TraceNum(kEncoding), CallTraceValue(oidSubject.c_str()), TraceNum(kNameType)}),
                   kFile, __LINE__, [&] {
                       DWORD n = 0;
                       return CertStrToNameW(kEncoding, W(oidSubject), kNameType, nullptr, nullptr, &n, nullptr);
                   });
        return log("编码证书主题失败 CertStrToName: %lu", err, __LINE__);
    }
    std::vector<BYTE> name(nameLength);
    if (!CertStrToNameW(kEncoding, W(oidSubject), kNameType, nullptr, name.data(), &nameLength, nullptr))
        return log("编码证书主题信息失败 CertStrToName: %lu", GetLastError(), __LINE__);

    CERT_REQUEST_INFO info{};
    info.dwVersion = CERT_REQUEST_V1;
    // Points into name, which therefore has to stay alive and unresized until the request is
    // signed.
    info.Subject = {nameLength, name.data()};
    char attributeOid[] = szOID_RSA_certExtensions;
    CRYPT_ATTR_BLOB attributeValue{0, nullptr};
    CRYPT_ATTRIBUTE attribute{attributeOid, 1, &attributeValue};
    // Frees the encoded extension on each way out of the function, early returns included. It
    // cannot be freed sooner, because info refers to it until the last signing call.
    struct FreeValue {
        CRYPT_ATTR_BLOB& v;
        ~FreeValue() {
            if (v.pbData) LocalFree(v.pbData);
        }
    } freeValue{attributeValue};
    if (!templateName.empty()) {
        if (uint32_t status = addTemplateToRequest(info, templateName, attribute))
            return log("添加临时名字失败 : %lu", status, __LINE__);
        // The attribute is attached only when there is a template name; otherwise the count stays
        // 0 and the request has no attributes.
        info.cAttribute = 1;
        info.rgAttribute = &attribute;
    }
    if (m_bGenKey == 1) {
        // Handles of an earlier request are released and zeroed first; otherwise they would leak,
        // or after a failure below be released again by the destructor.
        if (m_hCryptKey) CryptDestroyKey(m_hCryptKey);
        if (m_hCryptProv) CryptReleaseContext(m_hCryptProv, 0);
        m_hCryptKey = 0;
        m_hCryptProv = 0;
        if (!CryptAcquireContextW(&m_hCryptProv, W(containerName), W(cspName), PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            DWORD err = GetLastError();
            m_hCryptProv = 0;
            // Only a container that already exists leads to deletion and a second attempt; other
            // errors end the request with the existing keys untouched.
            if (err != static_cast<DWORD>(NTE_EXISTS)) {
                log("创建密钥容器失败 : %lu", err, __LINE__);
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "CSP : %s", AnsiText(cspName).c_str());
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "密钥容器 : %s", AnsiText(containerName).c_str());
                return err;
            }
            // The name is taken: the old key pair goes with its container.
            HCRYPTPROV gone = 0;
            // Deleting a key set yields no usable handle, so gone is not released.
            if (!CryptAcquireContextW(&gone, W(containerName), W(cspName), PROV_RSA_FULL, CRYPT_DELETEKEYSET)) {
                err = GetLastError();
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                                 "删除密钥容器失败 CryptAcquireContext(m_hCryptProv, %s, %s, PROV_RSA_FULL, "
                                 "CRYPT_DELETEKEYSET): %lu",
                                 AnsiText(containerName).c_str(), AnsiText(cspName).c_str(), static_cast<unsigned long>(err));
                return err;
            }
            if (!CryptAcquireContextW(&m_hCryptProv, W(containerName), W(cspName), PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
                err = GetLastError();
                m_hCryptProv = 0;
                AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                                 "创建密钥容器失败 CryptAcquireContext(m_hCryptProv, %s, %s, PROV_RSA_FULL, %lu) : %lu",
                                 AnsiText(containerName).c_str(), AnsiText(cspName).c_str(), 8ul,
                                 static_cast<unsigned long>(err));
                return err;
            }
        }
        if (!genKeyPair(m_hCryptProv, keyLength, keySpec, m_hCryptKey)) return log("生成密钥对失败 : %lu", GetLastError(), __LINE__);
    }
    DWORD keyInfoLength = 0;
    // keySpec selects which key pair of the container is exported, and the same value is used for
    // signing, so the request carries the public half of the key that signs it.
    if (!CryptExportPublicKeyInfo(m_hCryptProv, keySpec, kEncoding, nullptr, &keyInfoLength)) {
        const DWORD err = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "导出公钥失败 CryptExportPublicKeyInfo(%d, MY_ENCODING_TYPE, NULL): %lu",
                         keySpec, static_cast<unsigned long>(err));
        return err;
    }
    std::vector<BYTE> keyInfo(keyInfoLength);
    // The structure sits at the start of the buffer and its pointers lead to the data behind it.
    // The assignment to info copies only those pointers, so keyInfo must outlive the signing.
    auto* publicKey = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(keyInfo.data());
    if (!CryptExportPublicKeyInfo(m_hCryptProv, keySpec, kEncoding, publicKey, &keyInfoLength)) {
        const DWORD err = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "公钥信息导出失败 CryptExportPublicKeyInfo(%d, MY_ENCODING_TYPE) : %lu",
                         keySpec, static_cast<unsigned long>(err));
        return err;
    }
    info.SubjectPublicKeyInfo = *publicKey;
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "strSubjectName长度 : %lu", static_cast<unsigned long>(nameLength));
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "OID : %s",
                     publicKey->Algorithm.pszObjId ? publicKey->Algorithm.pszObjId : "");
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "算法长度 : %lu",
                     static_cast<unsigned long>(publicKey->Algorithm.Parameters.cbData));
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "PubKey长度1 : %lu", static_cast<unsigned long>(publicKey->PublicKey.cbData));
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "PubKey长度1 : %lu",
                     static_cast<unsigned long>(publicKey->PublicKey.cUnusedBits));
    char sha1Rsa[] = szOID_RSA_SHA1RSA, sha1[] = szOID_OIWSEC_sha1;
    // Both choices use SHA-1: 1 names the combined SHA-1 with RSA signature algorithm, any other
    // value the plain SHA-1 hash algorithm. The identifiers are local arrays because pszObjId is
    // not const.
    CRYPT_ALGORITHM_IDENTIFIER algorithm{signatureChoice == 1 ? sha1Rsa : sha1, {0, nullptr}};
    DWORD signedLength = 0;
    if (!CryptSignAndEncodeCertificate(m_hCryptProv, keySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &algorithm,
                                       nullptr, nullptr, &signedLength)) {
        const DWORD err = GetLastError();
        TraceAgain(u"CryptSignAndEncodeCertificate",
                   TraceArgs({TraceNum(m_hCryptProv), TraceNum(keySpec), TraceNum(kEncoding), TraceNum(4), TracePtr(&info)}),
                   kFile, __LINE__, [&] {
                       DWORD n = 0;
                       return CryptSignAndEncodeCertificate(m_hCryptProv, keySpec, kEncoding,
                                                            X509_CERT_REQUEST_TO_BE_SIGNED, &info, &algorithm, nullptr,
                                                            nullptr, &n);
                   });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "签名编码失败 CryptSignAndEncodeCertificate(%d,MY_ENCODING_TYPE, X509_CERT_REQUEST_TO_BE_SIGNED) : %lu",
                         keySpec, static_cast<unsigned long>(err));
        return err;
    }
    // signedLength from the sizing call is an upper bound. The second call sets the real length,
    // and that one is passed to the encoder rather than the vector's size.
    std::vector<BYTE> signedRequest(signedLength);
    if (!CryptSignAndEncodeCertificate(m_hCryptProv, keySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &algorithm,
                                       nullptr, signedRequest.data(), &signedLength)) {
        const DWORD err = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "编码请求文件失败 CryptSignAndEncodeCertificate(m_hCryptProv, %d, MY_ENCODING_TYPE, "
                         "X509_CERT_REQUEST_TO_BE_SIGNED) : %lu",
                         keySpec, static_cast<unsigned long>(err));
        return err;
    }
    CBase64Coder coder;
    const char16_t* text = coder.Encode(signedRequest.data(), signedLength);
    request = text ? text : u"";
    AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "%s", AnsiText(request).c_str());
    return 0;
}

// Makes a request for the key behind an existing certificate: the serial number read from the
// certificate finds the container, and cspName and containerName receive what was found. With mode
// 1 a new key pair is generated in that container first; otherwise the existing pair signs.
uint32_t CPKCS10::CreateP10Req(const std::u16string& certBase64, const std::u16string& subject, uint16_t keyLength,
                               uint16_t keySpec, uint8_t mode, std::u16string& cspName, std::u16string& containerName,
                               std::u16string& request) {
    static const char* const kFn = "QORIPC::CPKCS10::CreateP10Req";
    CBase64Coder coder;
    uint32_t n = 0;
    const uint8_t* bytes = coder.Decode(certBase64.c_str(), &n);
    CCertificate cert;
    if (bytes) cert.LoadFromBlob(bytes, n, nullptr);
    const char16_t* serialText = cert.GetSerialNumberText(0);
    // The null check is needed because a string must not be built from a null pointer.
    const std::u16string serial = serialText ? serialText : u"";
    uint16_t foundSpec = 0, foundLength = 0;
    // CryptFindKey is given these same members for its results, so the old handles must be
    // released before the call.
    if (m_hCryptKey) CryptDestroyKey(m_hCryptKey);
    if (m_hCryptProv) CryptReleaseContext(m_hCryptProv, 0);
    m_hCryptKey = 0;
    m_hCryptProv = 0;
    uint32_t status = CTools::CryptFindKey(serial, cspName, containerName, foundSpec, foundLength, m_hCryptProv, m_hCryptKey);
    // A search that succeeds without delivering both handles is turned into NTE_NO_KEY, since the
    // steps below need an open context and key.
    if (status == 0 && (!m_hCryptProv || !m_hCryptKey)) status = static_cast<DWORD>(NTE_NO_KEY);  // nothing to sign with
    if (status) {
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "由序列号查找证书失败 : %lu", static_cast<unsigned long>(status));
        return status;
    }
    if (mode == 1) {
        CryptDestroyKey(m_hCryptKey);
        m_hCryptKey = 0;
        if (!genKeyPair(m_hCryptProv, keyLength, keySpec, m_hCryptKey)) {
            const DWORD err = GetLastError();
            AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "密钥对产生失败 : %lu", static_cast<unsigned long>(err));
            return err;
        }
    }
    // Keeps the call below from closing the handles just found and creating a container. The flag
    // stays 0 afterwards, so a later direct call on this object also uses the open context unless
    // the flag is set to 1 again.
    m_bGenKey = 0;
    // The key spec must name the pair that will sign: the requested one after a new generation,
    // else the one found. keyLength has no effect here, because it is used only when a key is
    // generated.
    return CreateP10Req(cspName, subject, containerName, mode == 1 ? keySpec : foundSpec, keyLength, u"", 1, request);
}

// The same path as the certificate overload, but the caller supplies the serial number and the
// existing key pair is kept. The request gets no template and uses signature choice 1.
uint32_t CPKCS10::FindPKCS10(const std::u16string& subject, const std::u16string& certSN, std::u16string& cspName,
                             std::u16string& containerName, std::u16string& request) {
    static const char* const kFn = "QORIPC::CPKCS10::FindPKCS10";
    uint16_t foundSpec = 0, foundLength = 0;
    // Key first, then context, both zeroed, so that a failed search leaves nothing for the
    // destructor to release twice.
    if (m_hCryptKey) CryptDestroyKey(m_hCryptKey);
    if (m_hCryptProv) CryptReleaseContext(m_hCryptProv, 0);
    m_hCryptKey = 0;
    m_hCryptProv = 0;
    uint32_t status = CTools::CryptFindKey(certSN, cspName, containerName, foundSpec, foundLength, m_hCryptProv, m_hCryptKey);
    if (status == 0 && (!m_hCryptProv || !m_hCryptKey)) status = static_cast<DWORD>(NTE_NO_KEY);
    if (status) return status;
    m_bGenKey = 0;
    status = CreateP10Req(cspName, subject, containerName, foundSpec, foundLength, u"", 1, request);
    if (status) AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "P10申请失败 : %lu", static_cast<unsigned long>(status));
    return status;
}

}  // namespace QORIPC
