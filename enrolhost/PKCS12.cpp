// PFX export through a memory store: the chain (key-provider information removed), the installed
// certificate with it, then PFXExportCertStoreEx with the private keys; a key that cannot be
// exported fails the export. The password never reaches a log.
#include "enrolhost/PKCS12.h"

#include <openssl/crypto.h>

#include "enrolhost/CallTracer.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"

namespace QORIPC {

using namespace enrolhost;

namespace {

const char* const kSource = "PKCS12";
const char16_t* const kFile = u"" __FILE__;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Both export calls share this value, so the size asked for and the bytes written follow the same
// settings. REPORT_NO_PRIVATE_KEY is not part of it: the chain certificates carry no key and would
// make the export fail.
constexpr DWORD kExportFlags = EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY;

// Doubles each percent sign so that a subject name survives printf-style formatting as plain text:
// "5% Ltd" becomes "5%% Ltd".
std::string Literal(const std::u16string& text) {
    std::string out;
    for (char c : AnsiText(text)) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

// The log belongs to this object and is deleted with it; copying is forbidden because two copies
// would delete the same log.
CPKCS12::CPKCS12() : m_pLog(new CDebugLog("enrolhost.log")) { EnableCallTracing(); }

CPKCS12::~CPKCS12() { delete m_pLog; }

// Works in a fixed order: find the certificate, fill the memory store, export, delete from "MY",
// encode. A failure that jumps to done before the deletion leaves the certificate in "MY", and pfx
// keeps the caller's value because it is written only in the last step.
uint32_t CPKCS12::CreatePFX(std::vector<CCertificate>& chainCerts, const std::u16string& certSN,
                            const std::u16string& password, uint16_t, std::u16string& pfx) {
    static const char* const kFn = "QORIPC::CPKCS12::CreatePFX";
    // Returns the code it logs, so a caller can log and set its status in one expression.
    // GetLastError() is evaluated as an argument, before the logging can overwrite it, and the
    // line is passed in so that the log names the failing place and not this lambda.
    auto log = [&](const char* format, DWORD err, int line) {
        AppendLogMessage(m_pLog, kSource, kFn, line, format, static_cast<unsigned long>(err));
        return err;
    };
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    if (!my)
        return log("打开个人证书库失败 CertOpenStore(CERT_STORE_PROV_SYSTEM, MY_ENCODING_TYPE, 0, "
                   "CERT_SYSTEM_STORE_CURRENT_USER, MY): %lu",
                   GetLastError(), __LINE__);
    PCCERT_CONTEXT installed = nullptr;
    // Each call frees the context passed to it. Leaving by break therefore keeps one reference in
    // installed, which this function must release; running to the end leaves null, reported
    // further down as CRYPT_E_NOT_FOUND.
    while ((installed = CertEnumCertificatesInStore(my, installed)) != nullptr) {
        CCertificate c(installed);
        const char16_t* serial = c.GetSerialNumberText(0);
        if (serial && certSN == serial) break;
    }
    // These variables stand ahead of the first goto because C++ does not allow a jump past an
    // initialised declaration in the same scope. Later ones sit in blocks of their own for the
    // same reason.
    uint32_t status = 0;
    BYTE* image = nullptr;
    CRYPT_DATA_BLOB blob{0, nullptr};
    HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!memory) {
        status = log("创建内存证书库失败 CertOpenStore(CERT_STORE_PROV_MEMORY, MY_ENCODING_TYPE, 0, "
                     "CERT_STORE_CREATE_NEW_FLAG, NULL): %lu",
                     GetLastError(), __LINE__);
        goto done;
    }
    for (CCertificate& cert : chainCerts) {
        PCCERT_CONTEXT added = nullptr;
        if (!CertAddCertificateContextToStore(memory, cert.GetContext(), CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
            status = log("在内存证书库中添加证书失败 CertAddCertificateContextToStore(CERT_STORE_ADD_REPLACE_EXISTING): %lu",
                         GetLastError(), __LINE__);
            break;
        }
        // Null data deletes the property, and CRYPT_E_NOT_FOUND just means there was none to
        // delete. The change is made to the memory store's copy, so the certificate in chainCerts
        // keeps its own properties.
        if (!CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr) &&
            GetLastError() != static_cast<DWORD>(CRYPT_E_NOT_FOUND)) {
            status = log("设置证书属性CertSetCertificateContextProperty CERT_KEY_PROV_INFO_PROP_ID失效失败 : %lu",
                         GetLastError(), __LINE__);
            CertFreeCertificateContext(added);
            break;
        }
        CCertificate copy(added);
        const char16_t* subject = copy.GetSubjectName();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__, "%s", Literal(subject ? subject : u"").c_str());
        CertFreeCertificateContext(added);
    }
    // This must follow the chain loop. If the chain holds the same certificate, its
    // REPLACE_EXISTING step would otherwise replace this entry with one stripped of the
    // key-provider information through which the export finds the private key.
    if (!installed || !CertAddCertificateContextToStore(memory, installed, CERT_STORE_ADD_ALWAYS, nullptr)) {
        const DWORD err = installed ? GetLastError() : static_cast<DWORD>(CRYPT_E_NOT_FOUND);
        status = log("在内存证书库中添加证书失败CertAddCertificateContextToStore(CERT_STORE_ADD_ALWAYS) : %lu", err, __LINE__);
        goto done;
    }
    // With pbData null this call only computes the size into cbData.
    if (!PFXExportCertStoreEx(memory, &blob, reinterpret_cast<LPCWSTR>(password.c_str()), nullptr, kExportFlags)) {
        // Saved at once, because the tracing below makes further calls that can change the last
        // error. The repeated export uses a blob of its own and leaves the outer one alone.
        const DWORD err = GetLastError();
        TraceAgain(u"PFXExportCertStoreEx",
                   TraceArgs({TracePtr(memory), TracePtr(&blob), CallTraceValue::Secret(CT_WSTR), TracePtr(nullptr),
                              TraceNum(kExportFlags)}),
                   kFile, __LINE__, [&] {
                       CRYPT_DATA_BLOB b{0, nullptr};
                       return PFXExportCertStoreEx(memory, &b, reinterpret_cast<LPCWSTR>(password.c_str()), nullptr,
                                                   kExportFlags);
                   });
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "PFX导出失败 PFXExportCertStoreEx(%s,NULL, EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY): "
                         "%lu",
                         "", static_cast<unsigned long>(err));
        status = err;
        goto done;
    }
    image = static_cast<BYTE*>(LocalAlloc(LPTR, blob.cbData ? blob.cbData : 1));
    if (!image) {
        status = log("内存分配失败 : %lu", GetLastError(), __LINE__);
        goto done;
    }
    blob.pbData = image;
    // With pbData set, the same call now fills the buffer and puts the written size into cbData,
    // which the Base64 step and the wiping both use.
    if (!PFXExportCertStoreEx(memory, &blob, reinterpret_cast<LPCWSTR>(password.c_str()), nullptr, kExportFlags)) {
        status = GetLastError();
        AppendLogMessage(m_pLog, kSource, kFn, __LINE__,
                         "PFX文件导出失败 PFXExportCertStoreEx(%s, NULL, EXPORT_PRIVATE_KEYS | "
                         "REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY): %lu",
                         "", static_cast<unsigned long>(status));
        goto done;
    }
    {
        // Deletion waits until the PFX bytes exist, since the certificate could not be exported
        // from here again afterwards. Clearing installed keeps the cleanup from freeing the
        // context a second time.
        PCCERT_CONTEXT gone = installed;
        installed = nullptr;  // released by the deletion, whether it succeeds or not
        if (!CertDeleteCertificateFromStore(gone)) {
            const DWORD err = GetLastError();
            TraceOnly(u"CertDeleteCertificateFromStore", TraceArgs({TracePtr(gone)}), 0, kFile, __LINE__);
            status = log("PFX生成后删除证书失败CertDeleteCertificateFromStore : %lu", err, __LINE__);
            goto done;
        }
    }
    {
        CBase64Coder coder;
        const char16_t* text = coder.Encode(blob.pbData, blob.cbData);
        pfx = text ? text : u"";
    }
done:
    // Success and failure both end here, so each resource is tested before its release. The image
    // holds the exported private key and is wiped first, as LocalFree does not clear memory;
    // OPENSSL_cleanse is a wipe the compiler will not drop.
    if (image) {
        OPENSSL_cleanse(image, blob.cbData);
        LocalFree(image);
    }
    if (memory) CertCloseStore(memory, 0);
    if (installed) CertFreeCertificateContext(installed);
    CertCloseStore(my, 0);
    return status;
}

}  // namespace QORIPC
