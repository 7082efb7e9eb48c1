// The methods of MR_EnrollNew: most are one debug line and one facade operation; the object itself
// signs and exports with a store certificate the user chooses (dialog 202), looks certificates up
// by serial number, deletes a CSP's key containers and sets a CSP's signature PIN.
//
// At the boundary (EnrollTypeLib.h): a null text is empty text, a text result passes through the
// system code page; the HRESULT is S_FALSE for a non-zero code. A memory shortage inside a method
// gives E_OUTOFMEMORY; nothing is thrown across the boundary.
#include "enrolhost/EnrollNewCtl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "enrolhost/Certificate.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollResults.h"
#include "enrolhost/SelecetSecurityCert.h"

using namespace enrolhost;
using QORIPC::CDebugLog;

namespace {

// Tags the lines this file writes to the log. ENROLLNEW_FN joins the class prefix to the method
// name by literal concatenation, so its argument has to be a string literal and not a variable.
const char* const kSource = "QOREnrollNew";
#define ENROLLNEW_FN(name) "CQOREnrollNew::" name

// A signature PIN in the system code page fills at most this many bytes before its terminator.
constexpr size_t kMaxSignaturePin = 24;

// Converts one BSTR argument. The methods call it inside the body run by Guarded, so a failed
// allocation during the conversion ends as an HRESULT and does not leave the method as an
// exception.
std::u16string Text(BSTR text) { return ArgText(text); }

// PutResultText, with a failure to make the BSTR raised to the method's guard.
BSTR ResultText(const std::u16string& text) {
    // The BSTR goes to the caller through *result, and from then on the caller owns it. Throwing
    // on failure lets the methods assign the return value directly, with no HRESULT check after
    // each conversion.
    BSTR result = nullptr;
    if (FAILED(PutResultText(text, &result))) throw std::bad_alloc();
    return result;
}

// S_FALSE is a success code, so SUCCEEDED() holds for both outcomes and a caller has to compare
// with S_OK or read the code itself. For example, code 5 gives S_FALSE and code 0 gives S_OK.
HRESULT CodeResult(uint32_t code) { return code ? S_FALSE : S_OK; }

// A null log or a null text means no line at all, which MRGetLogMsg relies on. The function name
// and line number are passed in because __LINE__ used here would point at this helper and not at
// the calling method.
void EntryLine(CDebugLog* log, const char* text, const char* function, int line) {
    if (log && text) log->Write(text, nullptr, kSource, function, line);
}

// A method with a text result: the result is nulled, the entry line written, the operation run
// and its text (empty after most failures) returned.
template <class Op>
HRESULT TextMethod(CDebugLog* log, const char* text, const char* function, int line, BSTR* result, Op&& op) {
    // Tested before the guard and before the log, so a call without a result pointer runs no
    // operation and leaves no line.
    if (!result) return E_POINTER;
    return Guarded([&] {
        *result = nullptr;
        // Written before the operation runs, so the log shows the attempt even when the operation
        // throws.
        EntryLine(log, text, function, line);
        std::u16string out;
        // The operation gives its text through the reference and its code as the return value.
        // Both reach the caller: the text in *result and the code as S_OK or S_FALSE. If the BSTR
        // cannot be made afterwards, the operation's effects stand and *result stays null.
        const uint32_t code = op(out);
        *result = ResultText(out);
        return CodeResult(code);
    });
}

// A method with a code result.
template <class Op>
HRESULT CodeMethod(CDebugLog* log, const char* text, const char* function, int line, ULONG* result, Op&& op) {
    // Same pattern as TextMethod for a numeric result. Here *result is first written after the
    // operation returns, so an exception leaves the caller's variable as it was.
    if (!result) return E_POINTER;
    return Guarded([&] {
        EntryLine(log, text, function, line);
        // The code is used twice: its full value goes to *result, and whether it is zero decides
        // the HRESULT.
        const uint32_t code = op();
        *result = code;
        return CodeResult(code);
    });
}

// The attribute lets the compiler check literal formats against their arguments. The formats taken
// from SweepTexts are known only at run time and escape that check, so their placeholders have to
// be matched to the arguments by hand.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf writes at most 2047 bytes plus the terminator, so a longer line is cut and never
    // overruns the buffer. The cut counts bytes, not characters.
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Brings serial numbers to one form for comparison, so "\t0A3F " becomes "0a3f". Only the ends are
// trimmed: "0A 3F" keeps its inner space and does not equal "0a3f". Folding covers A to Z alone,
// so the result does not depend on the locale.
std::u16string TrimmedLower(const std::u16string& text) {
    auto space = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    size_t begin = 0, end = text.size();
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    // For empty or all-blank text begin and end meet, and the substring is empty.
    std::u16string out = text.substr(begin, end - begin);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// Opens the current user's personal certificate store for reading. The handle belongs to the
// caller, who has to close it with CertCloseStore; null means the store could not be opened.
HCERTSTORE OpenMyReadOnly() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
}

// Selects which of the two key-provider names LookUpBySerial returns, so that both lookups by
// serial number share one walk of the store.
enum class ProviderField { Provider, Container };

// The key-provider or key-container name of the first "MY" certificate whose serial number text
// matches, both trimmed and lower-cased; false when none does or the store cannot be opened.
bool LookUpBySerial(const std::u16string& serial, ProviderField field, std::u16string& found) {
    HCERTSTORE store = OpenMyReadOnly();
    if (!store) return false;
    // Normalised once before the loop, because only the certificate's side changes from one step
    // to the next.
    const std::u16string wanted = TrimmedLower(serial);
    bool matched = false;
    // Each enumeration call frees the context passed in as the previous one. Going on to the next
    // certificate therefore needs no explicit release, and when the walk runs to its end the last
    // context is already freed.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
        CCertificate cert(c);
        const char16_t* text = cert.GetSerialNumberText(0);
        // A certificate without serial text is compared as empty text, so a null pointer never
        // reaches the string constructor.
        if (TrimmedLower(text ? text : u"") != wanted) continue;
        const char16_t* value = field == ProviderField::Provider ? cert.GetKeyProviderName() : cert.GetKeyContainerName();
        // Copies the name into the caller's string before the context is released below.
        found = value ? value : u"";
        // Set even when the certificate has no provider or container name. The callers then return
        // empty text, which is a different outcome from finding no certificate.
        matched = true;
        // Leaving the loop early means that no further enumeration call will free this context, so
        // it is released by hand.
        CertFreeCertificateContext(c);
        break;
    }
    CertCloseStore(store, 0);
    return matched;
}

// The texts of one container sweep (MRDeleteContainerByCSP and MRDelContainerNotHaveCert).
struct SweepTexts {
    // The function name is used as it stands; the other five texts are printf formats. The
    // provider and deleted texts take one %s, the acquireError and enumError texts one %lu, and
    // the deleteError text a %s followed by a %lu. A changed text has to keep these placeholders
    // and their order.
    const char* function;
    const char* provider;      // "... 供应商：%s"
    const char* acquireError;  // "... CryptAcquireContext Error:%lu"
    const char* enumError;     // "... CryptGetProvParam Error:%lu"
    const char* deleted;       // "... 删除容器 成功 :%s"
    const char* deleteError;   // "... 删除容器 %s Error:%lu"
};

}  // namespace

CQOREnrollNew::CQOREnrollNew()
    : m_pLog(std::make_unique<CDebugLog>("enrolhost.log")), m_pEnrollCtrl(std::make_unique<QORIPC::CQOREnrollCtrl>()) {}

CQOREnrollNew::~CQOREnrollNew() {
    // The facade is destroyed while the log still exists. The explicit resets fix this order
    // whatever the order in which the class declares its members.
    m_pEnrollCtrl.reset();
    m_pLog.reset();
}

// ---- Requests and PFX ----------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRCreateDoulbePKCS10(BSTR bstrCSPName, BSTR bstrCertSubject, USHORT usKeyLength,
                                                             USHORT usPrikeyCount, BSTR* result) {
    // The lambda may capture by reference because TextMethod runs it before returning. The BSTR
    // arguments are converted inside it, so the conversion happens after the null check on result
    // and under the guard. The other one-line methods are built the same way.
    return TextMethod(m_pLog.get(), "申请双证书P10", ENROLLNEW_FN("MRCreateDoulbePKCS10"), __LINE__, result, [&](std::u16string& out) {
        return m_pEnrollCtrl->CreateDoulbePKCS10(Text(bstrCSPName), Text(bstrCertSubject), usKeyLength, usPrikeyCount, out);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRCreateEncPfx(USHORT usKeyLength, BSTR bstrEncryptedSessionKey,
                                                       BSTR bstrSessionKeyType, BSTR bstrEncryptedPrivateKey, BSTR bstrP7B,
                                                       BSTR bstrPassWord, USHORT usKeySpec, BSTR* result) {
    return TextMethod(m_pLog.get(), "获取加密证书PFX", ENROLLNEW_FN("MRCreateEncPfx"), __LINE__, result, [&](std::u16string& out) {
        return m_pEnrollCtrl->CreateEncPfx(usKeyLength, Text(bstrEncryptedSessionKey), Text(bstrSessionKeyType),
                                           Text(bstrEncryptedPrivateKey), Text(bstrP7B), Text(bstrPassWord), usKeySpec, out);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRCreateP10FromCert(BSTR bstrOldCert, BSTR bstrCertSubject, BSTR* result) {
    return TextMethod(m_pLog.get(), "由证书申请P10", ENROLLNEW_FN("MRCreateP10FromCert"), __LINE__, result, [&](std::u16string& out) {
        return m_pEnrollCtrl->CreateP10FromCert(Text(bstrOldCert), Text(bstrCertSubject), out);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRCreateP10FromSignCert(BSTR bstrOldCert, BSTR bstrNewCertSubject,
                                                                USHORT usKeyLength, USHORT usKeySpec, BSTR* result) {
    return TextMethod(m_pLog.get(), "由签名证书申请P10", ENROLLNEW_FN("MRCreateP10FromSignCert"), __LINE__, result,
                      [&](std::u16string& out) {
                          return m_pEnrollCtrl->CreateP10FromSignCert(Text(bstrOldCert), Text(bstrNewCertSubject),
                                                                      usKeyLength, usKeySpec, out);
                      });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRCreatePKCS10(BSTR bstrCSPName, BSTR bstrCertSubject, USHORT usKeyLength,
                                                       USHORT usKeySpec, BSTR* result) {
    return TextMethod(m_pLog.get(), "申请P10", ENROLLNEW_FN("MRCreatePKCS10"), __LINE__, result, [&](std::u16string& out) {
        // The same facade operation serves MRCreateTempPKCS10. Here the caller chooses provider,
        // subject, key length and key type, and the last argument is 0 where the temporary request
        // passes 1.
        return m_pEnrollCtrl->CreatePKCS10(Text(bstrCSPName), Text(bstrCertSubject), usKeyLength, usKeySpec, out, 0);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRCreateSignPfx(BSTR bstrP7B, BSTR bstrPassWord, USHORT usKeySpec, BSTR* result) {
    return TextMethod(m_pLog.get(), "获取签名证书PFX", ENROLLNEW_FN("MRCreateSignPfx"), __LINE__, result, [&](std::u16string& out) {
        return m_pEnrollCtrl->CreateSignPfx(Text(bstrP7B), Text(bstrPassWord), usKeySpec, out);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRCreateTempPKCS10(BSTR* result) {
    return TextMethod(m_pLog.get(), "获取临时P10", ENROLLNEW_FN("MRCreateTempPKCS10"), __LINE__, result, [&](std::u16string& out) {
        // Takes nothing from the caller: the software provider, the subject, the 1024-bit length
        // and the key-exchange type are all fixed here.
        return m_pEnrollCtrl->CreatePKCS10(QORIPC::kSoftwareCspName, u"cn=tempSubject", 1024, AT_KEYEXCHANGE, out, 1);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRDecryptKey(BSTR bstrCSPName, BSTR bstrKeyContainerName, BSTR bstrKey,
                                                     BSTR* result) {
    return TextMethod(m_pLog.get(), "解密密钥", ENROLLNEW_FN("MRDecryptKey"), __LINE__, result, [&](std::u16string& out) {
        return m_pEnrollCtrl->DecryptKey(Text(bstrCSPName), Text(bstrKeyContainerName), Text(bstrKey), out);
    });
}

// ---- Certificates and containers -------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRDeleteCertificate(BSTR bstrCertSN, USHORT usDel, ULONG* result) {
    return CodeMethod(m_pLog.get(), "删除证书", ENROLLNEW_FN("MRDeleteCertificate"), __LINE__, result,
                      [&] { return m_pEnrollCtrl->DeleteCertificate(Text(bstrCertSN), usDel); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRDeleteKeyContainerName(BSTR bstrCSPName, BSTR bstrKeyContainerName,
                                                                 ULONG* result) {
    return CodeMethod(m_pLog.get(), "删除密钥容器", ENROLLNEW_FN("MRDeleteKeyContainerName"), __LINE__, result, [&] {
        return m_pEnrollCtrl->DeleteKeyContainerName(Text(bstrCSPName), Text(bstrKeyContainerName));
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRFindPKCS10(BSTR bstrCertSubject, BSTR bstrCertSN, BSTR* result) {
    return TextMethod(m_pLog.get(), "由证书查找获取P10", ENROLLNEW_FN("MRFindPKCS10"), __LINE__, result, [&](std::u16string& out) {
        return m_pEnrollCtrl->FindPKCS10(Text(bstrCertSubject), Text(bstrCertSN), out);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetContainerName(BSTR* result) {
    return TextMethod(m_pLog.get(), "获取密钥容器名", ENROLLNEW_FN("MRGetContainerName"), __LINE__, result,
                      [&](std::u16string& out) { return m_pEnrollCtrl->GetContainerName(out); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetCSPName(BSTR* result) {
    return TextMethod(m_pLog.get(), "获取CSP名", ENROLLNEW_FN("MRGetCSPName"), __LINE__, result,
                      [&](std::u16string& out) { return m_pEnrollCtrl->GetCSPName(out); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetErrorCode(ULONG* result) {
    // The stored code is this method's result, so S_FALSE says that a non-zero code was read, not
    // that reading it went wrong.
    return CodeMethod(m_pLog.get(), "获取错误码", ENROLLNEW_FN("MRGetErrorCode"), __LINE__, result,
                      [&] { return m_pEnrollCtrl->GetErrorCode(); });
}

// Dialog 202 set up from the facade's filters: the root DN as issuer, the current CSP, the dates.
static void PrepareStoreDialog(QORIPC::CQOREnrollCtrl& facade, CSelecetSecurityCert& dialog) {
    // Shared by MRGetSignedData and MRExportCert. The code returned by GetCSPName is ignored here,
    // and both callers save m_dwErrorCode before this function and put it back after it. A new
    // caller that must leave the facade's last error alone has to do the same.
    std::u16string csp;
    facade.GetCSPName(csp);
    // The filters are copied from the facade at this moment, so dates or a root DN set later
    // affect only the next dialog.
    dialog.SetIssuerFilter(facade.m_strRootCertDN);
    dialog.m_strCSPName = csp;
    dialog.m_strStartDate = facade.m_strCertStartTime;
    dialog.m_strEndDate = facade.m_strCertEndTime;
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetSignedData(BSTR bstrRadomData, BSTR* result) {
    if (!result) return E_POINTER;
    return Guarded([&] {
        *result = nullptr;
        // Written out in full because TextMethod has no place for the dialog. The order is the
        // same: null the result, write the entry line, do the work, then make the BSTR.
        EntryLine(m_pLog.get(), "签名数据", ENROLLNEW_FN("MRGetSignedData"), __LINE__);
        // The facade's own state stays as it is: the choice is not one of its operations.
        const uint32_t lastError = m_pEnrollCtrl->m_dwErrorCode;
        CSelecetSecurityCert dialog;
        PrepareStoreDialog(*m_pEnrollCtrl, dialog);
        // Put back before the dialog opens, so the saved value already stands while the user is
        // choosing.
        m_pEnrollCtrl->m_dwErrorCode = lastError;
        std::u16string signature;
        uint32_t code = 0;
        // Cancelling skips the whole block: the code stays 0 and the signature empty, so the
        // caller gets S_OK with empty text. A caller tells a cancelled choice from a signature by
        // the text, not by the HRESULT.
        if (dialog.DoModal() == IDOK) {
            std::u16string error;
            // Signs with the certificate chosen in the dialog, so it can run only after DoModal
            // has returned IDOK.
            code = dialog.SignData(Text(bstrRadomData), signature, error);
            m_pLog->WriteNumber("签名数据返回值", code, kSource, ENROLLNEW_FN("MRGetSignedData"), __LINE__);
            // The provider, the container and the certificate are recorded whatever SignData
            // returned, so a failed signature still changes the current selection.
            QORIPC::CurrentCSPName() = dialog.m_strCSPName;
            m_pEnrollCtrl->m_strContainerName = dialog.m_strContainerName;
            // This is what MRGetSignedCert hands out afterwards, so a script calls MRGetSignedData
            // first and then fetches the certificate.
            QORIPC::CurrentSignedCert() = dialog.m_strCertBase64;
            // Drops whatever SignData may have left behind, so a non-zero code comes with empty
            // text and not with part of a signature.
            if (code) signature.clear();
        }
        *result = ResultText(signature);
        return CodeResult(code);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetVersion(BSTR* result) {
    return TextMethod(m_pLog.get(), "获取版本", ENROLLNEW_FN("MRGetVersion"), __LINE__, result,
                      [&](std::u16string& out) { return m_pEnrollCtrl->GetVersion(out); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetTempPublickey(BSTR* result) {
    return TextMethod(m_pLog.get(), "获取临时公约", ENROLLNEW_FN("MRGetTempPublickey"), __LINE__, result,
                      [&](std::u16string& out) { return m_pEnrollCtrl->GetTempPublickey(out); });
}

// ---- Installations -------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRInstallDoubleCert(BSTR bstrCSPName, USHORT usKeyLength, BSTR bstrSessionKeyType,
                                                            BSTR bstrEncryptSessionKey1, BSTR bstrEncryptPriKey1,
                                                            BSTR bstrP7B1, BSTR bstrEncryptSessionKey2,
                                                            BSTR bstrEncryptPriKey2, BSTR bstrP7B2, USHORT usOneContainer,
                                                            ULONG* result) {
    return CodeMethod(m_pLog.get(), "安装双证书", ENROLLNEW_FN("MRInstallDoubleCert"), __LINE__, result, [&] {
        return m_pEnrollCtrl->InstallDoubleCert(Text(bstrCSPName), usKeyLength, Text(bstrSessionKeyType),
                                                Text(bstrEncryptSessionKey1), Text(bstrEncryptPriKey1), Text(bstrP7B1),
                                                Text(bstrEncryptSessionKey2), Text(bstrEncryptPriKey2), Text(bstrP7B2),
                                                usOneContainer);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRInstallDoubleCertRA(BSTR bstrCSPName, BSTR bstrKeyContainerName,
                                                              USHORT usKeyLength, BSTR bstrSignCertP7B,
                                                              BSTR bstrEncryptPriKey, BSTR bstrEncryptCertP7B,
                                                              USHORT usContainerCount, ULONG* result) {
    return CodeMethod(m_pLog.get(), "RA安装双证书", ENROLLNEW_FN("MRInstallDoubleCertRA"), __LINE__, result, [&] {
        return m_pEnrollCtrl->InstallDoubleCertRA(Text(bstrCSPName), Text(bstrKeyContainerName), usKeyLength,
                                                  Text(bstrSignCertP7B), Text(bstrEncryptPriKey), Text(bstrEncryptCertP7B),
                                                  usContainerCount);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRInstallEncCert(BSTR bstrCSPName, USHORT usKeyLength,
                                                         BSTR bstrEncryptedSessionKey, BSTR bstrSessionKeyType,
                                                         BSTR bstrEncryptedPrivateKey, BSTR bstrP7B, USHORT usKeySpec,
                                                         ULONG* result) {
    return CodeMethod(m_pLog.get(), "安装加密证书", ENROLLNEW_FN("MRInstallEncCert"), __LINE__, result, [&] {
        // The last two arguments are fixed here and are not open to the script; MRInstallSignCert
        // and MRSetKMCCert fix their last argument in the same way.
        return m_pEnrollCtrl->InstallEncCert(Text(bstrCSPName), usKeyLength, Text(bstrEncryptedSessionKey),
                                             Text(bstrSessionKeyType), Text(bstrEncryptedPrivateKey), Text(bstrP7B),
                                             usKeySpec, 2, 0);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRInstallSignCert(BSTR bstrCSPName, BSTR bstrP7B, USHORT usKeySpec, ULONG* result) {
    return CodeMethod(m_pLog.get(), "安装签名证书", ENROLLNEW_FN("MRInstallSignCert"), __LINE__, result,
                      [&] { return m_pEnrollCtrl->InstallSignCert(Text(bstrCSPName), Text(bstrP7B), usKeySpec, 1); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetCSPInfo(USHORT usKeyLength, BSTR bstrCSPName, ULONG* result) {
    return CodeMethod(m_pLog.get(), "设置CSP信息", ENROLLNEW_FN("MRSetCSPInfo"), __LINE__, result, [&]() -> uint32_t {
        // A null name returns 0 without reaching the facade, so nothing changes and the caller
        // gets S_OK. An empty but non-null BSTR does go to SetCSPInfo, so null and empty differ
        // here, unlike in the methods that pass Text() straight on. The explicit uint32_t return
        // type is needed because the two returns would otherwise deduce different types.
        if (!bstrCSPName) return 0;
        return m_pEnrollCtrl->SetCSPInfo(usKeyLength, Text(bstrCSPName));
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetDoubleCert(BSTR bstrSignKey, BSTR bstrSignP7B, BSTR bstrEncryptKey,
                                                        BSTR bstrEncryptP7B, ULONG* result) {
    return CodeMethod(m_pLog.get(), "安装双证书", ENROLLNEW_FN("MRSetDoubleCert"), __LINE__, result, [&] {
        return m_pEnrollCtrl->SetDoubleCert(Text(bstrSignKey), Text(bstrSignP7B), Text(bstrEncryptKey), Text(bstrEncryptP7B));
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetDoubleCert2(BSTR bstrSignKey, BSTR bstrSignP7B, BSTR bstrEncryptSessionKey,
                                                         BSTR bstrEncryptKey, BSTR bstrEncryptP7B, ULONG* result) {
    return CodeMethod(m_pLog.get(), "安装双证书2", ENROLLNEW_FN("MRSetDoubleCert2"), __LINE__, result, [&] {
        return m_pEnrollCtrl->SetDoubleCert2(Text(bstrSignKey), Text(bstrSignP7B), Text(bstrEncryptSessionKey),
                                             Text(bstrEncryptKey), Text(bstrEncryptP7B));
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetKMCCert(BSTR bstrEncryptedSessionKey, BSTR bstrEncryptedPrivateKey,
                                                     BSTR bstrP7B, USHORT usCalgrsa, ULONG* result) {
    return CodeMethod(m_pLog.get(), "安装KMC证书", ENROLLNEW_FN("MRSetKMCCert"), __LINE__, result, [&] {
        return m_pEnrollCtrl->SetKMCCert(Text(bstrEncryptedSessionKey), Text(bstrEncryptedPrivateKey), Text(bstrP7B),
                                         usCalgrsa, 1);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetRootCertDN(BSTR bstrCertRootDN, ULONG* result) {
    return CodeMethod(m_pLog.get(), "设置根证书DN", ENROLLNEW_FN("MRSetRootCertDN"), __LINE__, result, [&]() -> uint32_t {
        // As in MRSetCSPInfo, null leaves the setting alone, while empty text is passed on to the
        // facade as a value.
        if (!bstrCertRootDN) return 0;
        return m_pEnrollCtrl->SetRootCertDN(Text(bstrCertRootDN));
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRUpdateCert(BSTR bstrOldCert, BSTR bstrCSPName, BSTR bstrNewP7B, ULONG* result) {
    return CodeMethod(m_pLog.get(), "更新证书", ENROLLNEW_FN("MRUpdateCert"), __LINE__, result,
                      [&] { return m_pEnrollCtrl->UpdateCert(Text(bstrOldCert), Text(bstrCSPName), Text(bstrNewP7B)); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRUpdateSignCert(BSTR bstrCSPName, BSTR bstrCertSN, BSTR bstrP7B, USHORT usKeySpec,
                                                         ULONG* result) {
    return CodeMethod(m_pLog.get(), "更新签名证书", ENROLLNEW_FN("MRUpdateSignCert"), __LINE__, result, [&] {
        return m_pEnrollCtrl->UpdateSignCert(Text(bstrCSPName), Text(bstrCertSN), Text(bstrP7B), usKeySpec);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRDeleteUSBCert(BSTR bstrCSPName, BSTR bstrCertSN, ULONG* result) {
    return CodeMethod(m_pLog.get(), "删除USBKey中的所有证书（输入的证书除外）", ENROLLNEW_FN("MRDeleteUSBCert"), __LINE__, result,
                      [&] { return m_pEnrollCtrl->DeleteUSBCert(Text(bstrCSPName), Text(bstrCertSN)); });
}

// ---- PKCS#11 keys --------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetP11FileName(BSTR bstrP11FileName, ULONG* result) {
    return CodeMethod(m_pLog.get(), "设置USBKey使用的P11库的文件名", ENROLLNEW_FN("MRSetP11FileName"), __LINE__, result,
                      [&] { return m_pEnrollCtrl->SetP11FileName(Text(bstrP11FileName)); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRUnLockUSBKey(SHORT slotID, BSTR bstrAdminPIN, BSTR bstrNewUserPIN, ULONG* result) {
    // The entry line is fixed text, so neither PIN is written to the log here. Keep argument
    // values out of it, here and in MRSetUSBKeyPIN.
    return CodeMethod(m_pLog.get(), "USBKey解锁", ENROLLNEW_FN("MRUnLockUSBKey"), __LINE__, result,
                      [&] { return m_pEnrollCtrl->UnLockUSBKey(slotID, Text(bstrAdminPIN), Text(bstrNewUserPIN)); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetUSBKeyPIN(SHORT slotID, BSTR bstrOldPIN, BSTR bstrNewPIN, SHORT isUserPIN,
                                                       ULONG* result) {
    return CodeMethod(m_pLog.get(), "修改USBKey的PIN码", ENROLLNEW_FN("MRSetUSBKeyPIN"), __LINE__, result, [&] {
        return m_pEnrollCtrl->SetUSBKeyPIN(slotID, Text(bstrOldPIN), Text(bstrNewPIN), isUserPIN);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetUSBKeyDevCount(ULONG* result) {
    // Not a CodeMethod, because the number returned and the code are two different values. With
    // two devices and code 0 the caller gets *result 2 and S_OK; sent through CodeMethod, the
    // count 2 would turn into S_FALSE.
    if (!result) return E_POINTER;
    return Guarded([&] {
        EntryLine(m_pLog.get(), "获取所有的USBKEY设备", ENROLLNEW_FN("MRGetUSBKeyDevCount"), __LINE__);
        // Starts at 0, so an operation that fails without setting the count reports no devices.
        uint32_t count = 0;
        const uint32_t code = m_pEnrollCtrl->GetUSBKeyDevCount(count);
        *result = count;
        return CodeResult(code);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetUSBKeyDevInfo(BSTR* result) {
    return TextMethod(m_pLog.get(), "获取所有的USBKEY设备信息", ENROLLNEW_FN("MRGetUSBKeyDevInfo"), __LINE__, result,
                      [&](std::u16string& out) { return m_pEnrollCtrl->GetUSBKeyDevInfo(out); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetUSBKeyID(SHORT slotID, BSTR* result) {
    return TextMethod(m_pLog.get(), "获取USBKeyID", ENROLLNEW_FN("MRGetUSBKeyID"), __LINE__, result,
                      [&](std::u16string& out) { return m_pEnrollCtrl->GetUSBKEYID(slotID, out); });
}

// ---- Settings, the CSP list and the log -----------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetCertTime(BSTR bstrStartTime, BSTR bstrEndTime, ULONG* /*result*/) {
    return Guarded([&] {
        EntryLine(m_pLog.get(), "设置证书时间", ENROLLNEW_FN("MRSetCertTime"), __LINE__);
        // The dates are kept as text in the facade and reach the dialog through
        // PrepareStoreDialog. Null or empty text replaces an earlier date with empty text.
        m_pEnrollCtrl->m_strCertStartTime = Text(bstrStartTime);
        m_pEnrollCtrl->m_strCertEndTime = Text(bstrEndTime);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetContainerName(BSTR bName, ULONG* result) {
    return CodeMethod(m_pLog.get(), "设置容器名称", ENROLLNEW_FN("MRSetContainerName"), __LINE__, result,
                      [&] { return m_pEnrollCtrl->SetContainerName(Text(bName)); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetCSPCount(SHORT* result) {
    if (!result) return E_POINTER;
    return Guarded([&] {
        EntryLine(m_pLog.get(), "获取容器数目", ENROLLNEW_FN("MRGetCSPCount"), __LINE__);
        // Here the count itself decides the HRESULT: a count of 3 gives *result 3 and S_FALSE, and
        // a count of 0 gives S_OK. Callers should read the number and not compare the HRESULT with
        // S_OK.
        const uint32_t count = m_pEnrollCtrl->GetCSPCount();
        *result = static_cast<SHORT>(count);
        return CodeResult(count);
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetCSPNameex(SHORT uIndex, BSTR* result) {
    return TextMethod(m_pLog.get(), "获取容器名称", ENROLLNEW_FN("MRGetCSPNameex"), __LINE__, result,
                      [&](std::u16string& out) { return m_pEnrollCtrl->GetCSPNameex(uIndex, out); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetKeyLen(SHORT uIndex, BSTR* result) {
    return TextMethod(m_pLog.get(), "获取密钥长度", ENROLLNEW_FN("MRGetKeyLen"), __LINE__, result,
                      [&](std::u16string& out) { return m_pEnrollCtrl->GetKeyLen(uIndex, out); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetCspType(SHORT uType) {
    return Guarded([&] {
        EntryLine(m_pLog.get(), "设置csp类型", ENROLLNEW_FN("MRSetCspType"), __LINE__);
        // There is no result parameter, so S_FALSE is the only sign of a non-zero code that this
        // call gives.
        return CodeResult(m_pEnrollCtrl->SetCspType(uType));
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetLogMsg(BSTR* result) {
    // The null log and text make EntryLine do nothing, so reading the messages does not add one of
    // its own.
    return TextMethod(nullptr, nullptr, nullptr, 0, result,
                      [&](std::u16string& out) { return m_pEnrollCtrl->GetLogMsg(out); });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRClearLogMsg() {
    m_pEnrollCtrl->ClearLogMsg();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetCSPNameBySN(BSTR sn, BSTR* result) {
    if (!result) return E_POINTER;
    return Guarded([&] {
        std::u16string name;
        // Works on the certificate store directly, without the facade and without a log line. The
        // method returns S_OK whether or not a certificate matches.
        if (LookUpBySerial(Text(sn), ProviderField::Provider, name)) *result = ResultText(name);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetContainerNameBySN(BSTR sn, BSTR* result) {
    if (!result) return E_POINTER;
    return Guarded([&] {
        std::u16string name;
        if (LookUpBySerial(Text(sn), ProviderField::Container, name)) *result = ResultText(name);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRExportCert(LONG CertType, BSTR* result) {
    if (!result) return E_POINTER;
    return Guarded([&] {
        *result = nullptr;
        EntryLine(m_pLog.get(), "导出证书", ENROLLNEW_FN("MRExportCert"), __LINE__);
        // Saved and restored around the dialog's preparation as in MRGetSignedData, so exporting a
        // certificate leaves the facade's last error unchanged.
        const uint32_t lastError = m_pEnrollCtrl->m_dwErrorCode;
        CSelecetSecurityCert dialog;
        PrepareStoreDialog(*m_pEnrollCtrl, dialog);
        m_pEnrollCtrl->m_dwErrorCode = lastError;
        // The type filter comes on top of the issuer, provider and date filters. It has to be set
        // before DoModal, which is where the dialog does its work.
        dialog.m_bFilterByCertType = true;
        dialog.m_nCertType = static_cast<int>(CertType);
        std::u16string cert;
        // Cancelling leaves cert empty, and the caller gets empty text with S_OK.
        if (dialog.DoModal() == IDOK) {
            cert = dialog.m_strCertBase64;
            m_pLog->Write("导出证书返回值", AnsiText(cert).c_str(), kSource, ENROLLNEW_FN("MRExportCert"), __LINE__);
            // Records the chosen provider and container as MRGetSignedData does, but leaves
            // CurrentSignedCert alone: after an export, MRGetSignedCert still returns the
            // certificate of the last signature.
            QORIPC::CurrentCSPName() = dialog.m_strCSPName;
            m_pEnrollCtrl->m_strContainerName = dialog.m_strContainerName;
        }
        *result = ResultText(cert);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetPrivateKeyExportable(ULONG isExportable) {
    return Guarded([&] {
        // Any non-zero value is logged as exportable, while the facade receives the number as it
        // was given.
        m_pLog->Write("设置RSA私钥导出类型：", isExportable ? "可导出" : "不可导出", kSource,
                      ENROLLNEW_FN("MRSetPrivateKeyExportable"), __LINE__);
        m_pEnrollCtrl->SetPrivateKeyExportable(isExportable);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRGetSignedCert(BSTR* result) {
    if (!result) return E_POINTER;
    // Returns the certificate that MRGetSignedData recorded last. It is read from
    // CurrentSignedCert() and not from a member of this object.
    return Guarded([&] {
        *result = ResultText(QORIPC::CurrentSignedCert());
        return S_OK;
    });
}

// ---- Container sweeps and the signature PIN --------------------------------------------------------

// Deletes the CSP's key containers (those that keep() allows); the code of the last failure.
// The texts of the lines come from `texts`; codes are logged as narrow() shows them.
template <class Keep, class Shown>
static uint32_t SweepContainers(CDebugLog* log, const SweepTexts& texts, const std::u16string& csp, Keep&& keep,
                                Shown&& shown) {
    // The CryptoAPI calls below are the ANSI variants, so the provider name is converted once here
    // and used both for the enumeration and for every deletion.
    const std::string cspA = AnsiText(csp);
    // The line number is passed in, so each log entry points at the step that wrote it and not at
    // this lambda.
    auto line = [&](const std::string& message, int at) { log->Write(message.c_str(), nullptr, kSource, texts.function, at); };
    uint32_t result = 0;
    line(Format(texts.provider, cspA.c_str()), __LINE__);
    HCRYPTPROV prov = 0;
    // A verify context opens the provider without opening a particular key container, which is
    // enough for listing names. The container argument has to be null for it.
    if (!CryptAcquireContextA(&prov, nullptr, cspA.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        // Read before the log is written, because the file and system calls behind a log line can
        // overwrite the thread's last error. The other failure branches keep the same order.
        result = GetLastError();
        line(Format(texts.acquireError, shown(result)), __LINE__);
        return result;
    }
    std::vector<std::string> names;
    DWORD longest = 0;
    // With a null buffer the call only asks how large a buffer the names need. If even this fails,
    // nothing is listed or deleted, and the provider's code becomes the result.
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST)) {
        result = GetLastError();
        line(Format(texts.enumError, shown(result)), __LINE__);
    } else {
        // Every call is given the buffer's full size; a name longer than the first answer said
        // grows the buffer instead of ending the walk.
        std::vector<BYTE> buffer(static_cast<size_t>(longest) + 1);
        // CRYPT_FIRST starts the enumeration and CRYPT_NEXT continues it. The switch sits in the
        // loop's step expression, so a continue in the body passes through it as well.
        for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
            // Set again for every call because CryptGetProvParam overwrites it with the size of
            // the name it returned. Without this, a short name would make the buffer look too
            // small for a longer one after it.
            DWORD length = static_cast<DWORD>(buffer.size());
            BOOL ok = CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer.data(), &length, flags);
            // Retries once, with the same flag, when the provider asks for at least as much as was
            // offered. If the first answer was 10, the buffer holds 11 bytes; a provider now
            // asking for 40 gets a buffer of 41. The error with a smaller length is not retried
            // and ends the walk.
            if (!ok && GetLastError() == ERROR_MORE_DATA && length >= buffer.size()) {
                buffer.resize(static_cast<size_t>(length) + 1);
                length = static_cast<DWORD>(buffer.size());
                ok = CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer.data(), &length, flags);
            }
            if (!ok) {
                // Only a failure on the first name counts as an error. A later one is taken as the
                // end of the list, since that is how the enumeration reports that no names are
                // left.
                if (flags == CRYPT_FIRST) {
                    result = GetLastError();
                    line(Format(texts.enumError, shown(result)), __LINE__);
                }
                break;
            }
            // Takes the bytes up to the first zero but never more than the returned length, so the
            // name is right whether or not the provider counts or writes a terminator.
            std::string name(reinterpret_cast<const char*>(buffer.data()), strnlen(reinterpret_cast<const char*>(buffer.data()), length));
            // keep() runs during the walk, so any question to the user is answered before the
            // first container is deleted. A true result means that the container stays.
            if (keep(name)) continue;
            names.push_back(name);
        }
        // Deletion waits until the walk is over, so the set of containers does not change under
        // the provider's enumeration.
        for (const std::string& name : names) {
            HCRYPTPROV gone = 0;
            // With CRYPT_DELETEKEYSET a successful call deletes the container and leaves no usable
            // handle in gone, so there is nothing to release afterwards.
            if (CryptAcquireContextA(&gone, name.c_str(), cspA.c_str(), PROV_RSA_FULL, CRYPT_DELETEKEYSET)) {
                line(Format(texts.deleted, name.c_str()), __LINE__);
            } else {
                // A failure does not stop the sweep, and a later success does not clear it. If the
                // second of three deletions fails with 5 and the third succeeds, the result is 5;
                // if both fail, the third one's code is returned.
                result = GetLastError();
                line(Format(texts.deleteError, name.c_str(), shown(result)), __LINE__);
            }
        }
    }
    // Reached after a failed enumeration as well as after the deletions. The early return above
    // needs no release because no provider was acquired there.
    CryptReleaseContext(prov, 0);
    return result;
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRDeleteContainerByCSP(BSTR cspname, SHORT* result) {
    if (!result) return E_POINTER;
    return Guarded([&] {
        *result = 0;
        static const SweepTexts texts = {ENROLLNEW_FN("MRDeleteContainerByCSP"), "删除密钥容器 供应商：%s",
                                         "删除密钥容器 CryptAcquireContext Error:%lu",
                                         "删除密钥容器 CryptGetProvParam Error:%lu", "删除密钥容器 删除容器 成功 :%s",
                                         "删除密钥容器 删除容器 %s Error:%lu"};
        // The 16-bit result's value, sign-extended, is what the lines show.
        auto shown = [](uint32_t code) { return static_cast<unsigned long>(static_cast<uint32_t>(static_cast<int32_t>(ShortResult(code)))); };
        const std::u16string csp = Text(cspname);
        // Set by MayDelete through the reference. A refusal is no failure inside SweepContainers,
        // so it has to be carried out of the sweep separately.
        bool refused = false;
        // Turns the question round: MayDelete answers whether the container may go, and
        // SweepContainers asks whether it stays.
        auto kept = [&](const std::string& name) { return !MayDelete(csp, name, refused); };
        uint32_t code = SweepContainers(m_pLog.get(), texts, csp, kept, shown);
        // A real failure takes precedence over a refusal. If one deletion fails with 5 and another
        // container was refused, the code stays 5; with refusals alone it becomes ERROR_CANCELLED,
        // even when other containers were deleted.
        if (!code && refused) code = static_cast<uint32_t>(ERROR_CANCELLED);
        *result = ShortResult(code);
        // Judged from the 16-bit value the caller sees and not from the full code, so S_OK always
        // goes with *result 0. The cast to uint16_t keeps a negative result from being
        // sign-extended; -1 becomes 65535 and gives S_FALSE.
        return CodeResult(static_cast<uint16_t>(*result));
    });
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRDelContainerNotHaveCert(BSTR bstrCSPName, ULONG* result) {
    if (!result) return E_POINTER;
    return Guarded([&] {
        *result = 0;
        static const SweepTexts texts = {ENROLLNEW_FN("MRDelContainerNotHaveCert"), "删除没有证书的密钥容器 供应商：%s",
                                         "删除没有证书的密钥容器 CryptAcquireContext Error:%lu",
                                         "删除没有证书的密钥容器 CryptGetProvParam Error:%lu",
                                         "删除没有证书的密钥容器 删除容器 成功 :%s",
                                         "删除没有证书的密钥容器 删除容器 %s Error:%lu"};
        const std::u16string csp = Text(bstrCSPName);
        // Marks only containers without a matching certificate that the user chose to keep.
        // Containers kept because of their certificate do not set it, so a sweep that keeps only
        // those still returns 0.
        bool refused = false;
        auto referenced = [&](const std::string& name) {
            // The certificate check comes first, so no consent is asked for a container that would
            // be kept anyway.
            if (!isHaveCert(csp, WideText(name))) return !MayDelete(csp, name, refused);
            m_pLog->Write(Format("删除没有证书的密钥容器 有证书 容器 %s", name.c_str()).c_str(), nullptr, kSource,
                          ENROLLNEW_FN("MRDelContainerNotHaveCert"), __LINE__);
            return true;
        };
        // The result is a ULONG here, so the log shows the code at full width, unlike
        // MRDeleteContainerByCSP with its 16-bit result.
        auto shown = [](uint32_t code) { return static_cast<unsigned long>(code); };
        uint32_t code = SweepContainers(m_pLog.get(), texts, csp, referenced, shown);
        if (!code && refused) code = static_cast<uint32_t>(ERROR_CANCELLED);
        *result = code;
        return CodeResult(code);
    });
}

// A container of a sweep is deleted when this object made it or the user agrees; a refusal keeps
// it and marks the sweep (ERROR_CANCELLED when nothing else failed).
bool CQOREnrollNew::MayDelete(const std::u16string& cspName, const std::string& container, bool& refused) {
    if (m_pEnrollCtrl->m_Consent.Allowed(cspName, WideText(container), enrolhost::CContainerConsent::Use::Delete))
        return true;
    // Only ever set, never cleared, so one refusal marks the whole sweep whatever is agreed to
    // later. The caller has to start with false.
    refused = true;
    return false;
}

// Tells whether a certificate in the user's store refers to the container.
// MRDelContainerNotHaveCert calls it once for each enumerated container, so the store is opened
// and walked anew every time.
bool CQOREnrollNew::isHaveCert(const std::u16string& cspName, const std::u16string& containerName) {
    HCERTSTORE store = OpenMyReadOnly();
    if (!store) return false;
    bool found = false;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
        CCertificate cert(c);
        const char16_t* provider = cert.GetKeyProviderName();
        const char16_t* container = cert.GetKeyContainerName();
        // Null names become empty text, so the comparison and the log line below can use both
        // strings without further checks.
        const std::u16string certCsp = provider ? provider : u"";
        const std::u16string certContainer = container ? container : u"";
        // The provider has to match exactly, including case, but the container only has to occur
        // inside the certificate's container name. A container "key1" thus also matches a
        // certificate that names "key10". The looser test can only make the sweep keep more
        // containers, not delete more.
        const bool match = certCsp == cspName && certContainer.find(containerName) != std::u16string::npos;
        // Every comparison is logged, up to and including the match, so a sweep writes about one
        // line for each pair of container and certificate. The narrow temporaries live until the
        // whole call has finished, which keeps their c_str() pointers valid inside Format.
        m_pLog->Write(Format("删除没有证书的密钥容器 有证书 %s 容器 %s,比较的容器名 %s %s", AnsiText(certCsp).c_str(),
                             AnsiText(certContainer).c_str(), AnsiText(containerName).c_str(),
                             match ? "比较一致" : "比较不一致")
                          .c_str(),
                      nullptr, kSource, ENROLLNEW_FN("isHaveCert"), __LINE__);
        if (match) {
            CertFreeCertificateContext(c);
            found = true;
            break;
        }
    }
    CertCloseStore(store, 0);
    return found;
}

HRESULT STDMETHODCALLTYPE CQOREnrollNew::MRSetPassWord(BSTR cspname, BSTR pin, SHORT* result) {
    if (!result) return E_POINTER;
    return Guarded([&] {
        static const char* const kFn = ENROLLNEW_FN("MRSetPassWord");
        *result = 0;
        const std::string csp = AnsiText(Text(cspname));
        const PinText narrow(Text(pin));
        // A reference and not a copy, so this method makes no second string holding the PIN. It is
        // valid only while narrow is in scope, which covers the provider call below.
        const std::string& pinText = narrow.text;
        auto line = [&](const std::string& message, int at) { m_pLog->Write(message.c_str(), nullptr, kSource, kFn, at); };
        line(Format("设置密码 供应商：%s", csp.c_str()), __LINE__);
        uint32_t code = 0;
        HCRYPTPROV prov = 0;
        // Checked before the provider is opened, so an overlong PIN never reaches it. The limit
        // counts bytes in the system code page: 24 one-byte characters pass, while 13 two-byte
        // characters make 26 bytes and are refused. The log line gives the limit and not the PIN.
        if (pinText.size() > kMaxSignaturePin) {
            // A longer PIN would be cut to one the user did not type.
            code = ERROR_INVALID_PARAMETER;
            line(Format("设置密码 PIN长度超过%zu字节", kMaxSignaturePin), __LINE__);
        } else if (!CryptAcquireContextA(&prov, nullptr, csp.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
            code = GetLastError();
            line(Format("设置密码 CryptAcquireContext Error:%lu", static_cast<unsigned long>(code)), __LINE__);
        } else {
            // The provider takes the PIN as zero-terminated text with no length argument, which is
            // why c_str() is passed.
            if (CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pinText.c_str()), 0)) {
                line(Format("设置密码成功 cpsname=%s", csp.c_str()), __LINE__);
            } else {
                // Read before the log line and before CryptReleaseContext, since either of them
                // can replace the thread's last error.
                code = GetLastError();
                line(Format("设置密码 CryptSetProvParam Error:%lu", static_cast<unsigned long>(code)), __LINE__);
            }
            // Serves both outcomes of setting the PIN. The two branches above never obtained a
            // provider handle, so they have nothing to release.
            CryptReleaseContext(prov, 0);
        }
        *result = ShortResult(code);
        // As in MRDeleteContainerByCSP, the HRESULT follows the 16-bit value handed to the caller.
        return CodeResult(static_cast<uint16_t>(*result));
    });
}
