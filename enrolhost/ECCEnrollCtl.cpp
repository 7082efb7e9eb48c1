// MR_ECCEnroll's methods: each checks its required texts, calls one operation of its SM2 engine
// and hands the result over. A failed operation still gives S_OK: its code is in the numeric
// result where there is one and always in MRGetErrorCode. S_FALSE means a required text was null
// (nothing called, the result left as passed) or MRShowPWDlg was cancelled.
#include "enrolhost/ECCEnrollCtl.h"

#include <string>

#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollResults.h"
#include "enrolhost/InputPinDlg.h"
#include "enrolhost/QORECCEnroll.h"

using enrolhost::ArgText;
using enrolhost::Guarded;
using enrolhost::PutResultText;

namespace {

// Puts a COM face on one SM2 engine object that lives as long as the control. A call passes its
// null checks, turns its BSTRs into strings with ArgText inside Guarded, runs an engine operation
// and writes the outcome through PutCode, PutOnSuccess or PutResultText. Because the methods share
// m_pEngine, what one call leaves there, such as an error code, is what a later call reads.
// Failures of the encryption-certificate installs also go to the debug file through m_pLog.
constexpr char kSource[] = "QORECCEnrollCtl";
constexpr char16_t kVersion[] = u"2.0.1.8";

// The engine call is usually written as this function's argument, so it has already run when the
// null test is made: E_POINTER here means that the code could not be delivered, not that nothing
// happened.
HRESULT PutCode(ULONG code, ULONG* out) {
    if (out == nullptr) return E_POINTER;
    *out = code;
    return S_OK;
}

// A text result written only after a successful operation.
HRESULT PutOnSuccess(uint32_t code, const std::u16string& text, BSTR* out) {
    // A failure leaves *out as the caller passed it and still returns S_OK, so the caller should
    // set its BSTR to null beforehand and ask MRGetErrorCode why no text came.
    if (code != 0) return S_OK;
    return PutResultText(text, out);
}

}  // namespace

// The log name becomes the path D:\enrolhost.log. CDebugLog writes nothing while that file is
// missing, so constructing the log here costs no file access.
CQORECCEnrollCtl::CQORECCEnrollCtl()
    : m_pLog(std::make_unique<QORIPC::CDebugLog>("enrolhost.log")),
      m_pEngine(std::make_unique<QORIPC::CQORECCEnroll>()) {}

CQORECCEnrollCtl::~CQORECCEnrollCtl() {
    // Resetting by hand fixes the order, engine first and log second, whatever the order in which
    // the header declares the two members.
    m_pEngine.reset();
    m_pLog.reset();
}

// The failure lines of the encryption-certificate methods. The keys never reach the debug file:
// the encrypted session key and private key are written as their lengths, the P7B (public) as it is.
void CQORECCEnrollCtl::LogEncCertFailure(const char* function, BSTR sessionKey, BSTR privateKey, BSTR p7b,
                                         uint32_t code) {
    // MRInstallEncCertStandEx has no session key and passes null, which leaves this line out. The
    // number is the byte count after conversion to the system code page.
    if (sessionKey != nullptr)
        m_pLog->WriteNumber("加密的会话密钥", static_cast<int64_t>(enrolhost::AnsiText(ArgText(sessionKey)).size()),
                            kSource, function, __LINE__);
    m_pLog->WriteNumber("加密的私钥", static_cast<int64_t>(enrolhost::AnsiText(ArgText(privateKey)).size()), kSource,
                        function, __LINE__);
    // The temporary string from AnsiText lives until the end of the full statement, so its c_str()
    // stays valid while Write runs.
    m_pLog->Write("P7B", enrolhost::AnsiText(ArgText(p7b)).c_str(), kSource, function, __LINE__);
    // The code is widened from unsigned 32 bits to 64, so it is printed as a positive number:
    // 0x80000001 appears as 2147483649. The function name is the calling method's, but the line
    // number is the one in this helper.
    m_pLog->WriteNumber("安装加密证书失败", code, kSource, function, __LINE__);
}

HRESULT CQORECCEnrollCtl::MREnumUSBKeyName(BSTR bstrUSBKeyType, USHORT usIndex, BSTR* pVal) {
    if (bstrUSBKeyType == nullptr) return S_FALSE;
    return Guarded([&] {
        std::u16string name;
        uint32_t code = m_pEngine->EnumUSBKeyName(ArgText(bstrUSBKeyType), usIndex, name);
        // A failed lookup and an empty name look the same to the caller: S_OK with *pVal
        // unwritten. MRGetErrorCode tells them apart.
        if (code != 0 || name.empty()) return S_OK;
        return PutResultText(name, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRSetUSBKeyType(BSTR bstrApplicationName, BSTR bstrUSBKeyType, BSTR bstrKeyName,
                                          ULONG* pVal) {
    // The application name is not among the required texts, so a null one goes on to the engine
    // through ArgText.
    if (bstrUSBKeyType == nullptr || bstrKeyName == nullptr) return S_FALSE;
    return Guarded([&] {
        return PutCode(m_pEngine->SetUSBKeyType(ArgText(bstrApplicationName), ArgText(bstrUSBKeyType),
                                                ArgText(bstrKeyName), 1),
                       pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRCreatePKCS10(BSTR bstrCertSubject, USHORT usIsDoubleCert, USHORT usKeyLength,
                                         USHORT usKeySpec, BSTR* pVal) {
    if (bstrCertSubject == nullptr) return S_FALSE;
    return Guarded([&] {
        // Only the signing key of a double-certificate request keeps the key pair it finds.
        uint32_t flag = (usIsDoubleCert == 1 && usKeySpec == 1) ? 0 : 1;
        std::u16string request;
        // The flag is 0 only for usIsDoubleCert 1 together with usKeySpec 1. The pairs 1 and 2, or
        // 0 and 1, both give 1. The engine does not see usIsDoubleCert itself, only this flag.
        uint32_t code = m_pEngine->CreatePKCS10(ArgText(bstrCertSubject), usKeyLength, usKeySpec, flag, request);
        return PutOnSuccess(code, request, pVal);
    });
}

// The code belongs to the engine, which the other methods share, so read it straight after the
// call in question, before another operation can replace it.
HRESULT CQORECCEnrollCtl::MRGetErrorCode(ULONG* pVal) { return PutCode(m_pEngine->GetErrorCode(), pVal); }

HRESULT CQORECCEnrollCtl::MRGetErrorMsg(BSTR* pVal) {
    return Guarded([&] {
        std::u16string message;
        m_pEngine->GetErrorMsg(message);
        return PutResultText(message, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRInstallEncCert(BSTR bstrEncryptedSessionKey, BSTR bstrSessionKeyType,
                                           BSTR bstrEncryptedPrivateKey, BSTR bstrP7B, USHORT usKeySpec, ULONG* pVal) {
    // Only null pointers are refused here. An empty but non-null BSTR passes, and judging its
    // content is left to the engine.
    if (bstrEncryptedSessionKey == nullptr || bstrSessionKeyType == nullptr || bstrEncryptedPrivateKey == nullptr ||
        bstrP7B == nullptr)
        return S_FALSE;
    return Guarded([&] {
        uint32_t code = m_pEngine->InstallEncCert(ArgText(bstrEncryptedSessionKey), ArgText(bstrSessionKeyType),
                                                  ArgText(bstrEncryptedPrivateKey), ArgText(bstrP7B), usKeySpec);
        // The failure is logged before the code is delivered, so the lines are written even if
        // pVal turns out to be null.
        if (code != 0)
            LogEncCertFailure("CQORECCEnrollCtl::MRInstallEncCert", bstrEncryptedSessionKey, bstrEncryptedPrivateKey,
                              bstrP7B, code);
        return PutCode(code, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRInstallSignCert(BSTR bstrP7B, USHORT usKeySpec, ULONG* pVal) {
    if (bstrP7B == nullptr) return S_FALSE;
    // Unlike the encryption-certificate installs, a failure here adds no line to m_pLog; the code
    // in *pVal and MRGetErrorCode are what the caller has.
    return Guarded([&] { return PutCode(m_pEngine->InstallSignCert(ArgText(bstrP7B), usKeySpec), pVal); });
}

HRESULT CQORECCEnrollCtl::MRGetSignedData(BSTR bstrRadomData, BSTR* pVal) {
    if (bstrRadomData == nullptr) return S_FALSE;
    return Guarded([&] {
        std::u16string signature;
        uint32_t code = m_pEngine->GetSignedData(ArgText(bstrRadomData), signature);
        return PutOnSuccess(code, signature, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRGetVersion(BSTR* pVal) {
    return Guarded([&] { return PutResultText(kVersion, pVal); });
}

HRESULT CQORECCEnrollCtl::MRCreateUSBKEYApplication(USHORT usIsCreateFlag, BSTR bstrApplicationName,
                                                    BSTR bstrAdminPIN, ULONG ulAdminPinRetryCount, BSTR bstrUserPin,
                                                    ULONG ulUserPinRetryCount, ULONG* pVal) {
    // Both PINs are required, while a null application name is accepted. The retry counts go to
    // the engine unchecked.
    if (bstrAdminPIN == nullptr || bstrUserPin == nullptr) return S_FALSE;
    return Guarded([&] {
        return PutCode(m_pEngine->CreateUSBKEYApplication(usIsCreateFlag, ArgText(bstrApplicationName),
                                                          ArgText(bstrAdminPIN), ulAdminPinRetryCount,
                                                          ArgText(bstrUserPin), ulUserPinRetryCount),
                       pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRGetSignedCert(BSTR* pVal) {
    return Guarded([&] {
        // The text starts empty and is delivered whatever the engine reports. If the engine leaves
        // it alone, the caller gets an empty text with S_OK, where MRCreatePKCS10 would leave
        // *pVal untouched.
        std::u16string certificate;
        m_pEngine->GetSignedCert(certificate);
        return PutResultText(certificate, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRFormatUSBKey(ULONG* pVal) {
    return Guarded([&] { return PutCode(m_pEngine->FormatUSBKey(), pVal); });
}

HRESULT CQORECCEnrollCtl::MRDeleteCertificate(BSTR bstrCertSN, USHORT usDel, ULONG* pVal) {
    // A null serial number is not refused: the engine gets what ArgText makes of it, and usDel is
    // passed on unchanged.
    return Guarded([&] { return PutCode(m_pEngine->DeleteCertificate(ArgText(bstrCertSN), usDel), pVal); });
}

HRESULT CQORECCEnrollCtl::MRFindPKCS10(BSTR bstrCertSubject, BSTR bstrCertSN, BSTR* pVal) {
    return Guarded([&] {
        std::u16string request;
        m_pEngine->FindPKCS10(ArgText(bstrCertSubject), ArgText(bstrCertSN), request);
        return PutResultText(request, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRGetUSBKeyName(BSTR* pVal) {
    return Guarded([&] {
        std::u16string name;
        m_pEngine->GetUSBKeyName(name);
        return PutResultText(name, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRSetRootCertDN(BSTR bstrCertRootDN, ULONG* pVal) {
    return Guarded([&] { return PutCode(m_pEngine->SetRootCertDN(ArgText(bstrCertRootDN)), pVal); });
}

HRESULT CQORECCEnrollCtl::MRSetCertTime(BSTR bstrStartTime, BSTR bstrEndTime, ULONG* pVal) {
    return Guarded(
        [&] { return PutCode(m_pEngine->SetCertTime(ArgText(bstrStartTime), ArgText(bstrEndTime)), pVal); });
}

HRESULT CQORECCEnrollCtl::MRGetAppName(BSTR* pVal) {
    return Guarded([&] {
        std::u16string name;
        m_pEngine->GetAppName(name);
        return PutResultText(name, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRSetContainerName(BSTR bName, SHORT* pVal) {
    // The result is written directly rather than through PutCode, so the pointer is tested first.
    // Here E_POINTER does mean that the engine was not called.
    if (pVal == nullptr) return E_POINTER;
    return Guarded([&] {
        *pVal = static_cast<SHORT>(m_pEngine->SetContainerName(ArgText(bName)));
        return S_OK;
    });
}

HRESULT CQORECCEnrollCtl::MRGetCSPCount(SHORT* pVal) {
    // Tested before the call for the same reason as in MRSetContainerName. The cast below has 16
    // signed bits to fill, so a count above 32767 would show as negative: 40000 becomes -25536.
    if (pVal == nullptr) return E_POINTER;
    return Guarded([&] {
        *pVal = static_cast<SHORT>(m_pEngine->GetCSPCount());
        return S_OK;
    });
}

HRESULT CQORECCEnrollCtl::MRGetCSPNameex(SHORT uIndex, BSTR* pVal) {
    return Guarded([&] {
        std::u16string name;
        // The index arrives signed because of the interface's type. The cast turns -1 into 65535,
        // so the engine sees a large index, never a negative one.
        m_pEngine->GetCSPNameex(static_cast<uint16_t>(uIndex), name);
        return PutResultText(name, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRGetKeyLen(SHORT uIndex, BSTR* pVal) {
    return Guarded([&] {
        std::u16string length;
        m_pEngine->GetKeyLen(static_cast<uint16_t>(uIndex), length);
        return PutResultText(length, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRSetCspType(SHORT uType) {
    return Guarded([&] {
        // There is no numeric result here, so S_OK says only that the call was made;
        // MRGetErrorCode has to be asked for the outcome.
        m_pEngine->SetCspType(static_cast<uint16_t>(uType));
        return S_OK;
    });
}

HRESULT CQORECCEnrollCtl::MRDecryptData(BSTR bstrCertSN, BSTR bstrEncKey, BSTR bstrEncData, BSTR* pVal) {
    return Guarded([&] {
        std::u16string plain;
        // The same engine operation as in MRDecryptDataEx, with the algorithm fixed to kSgdSm1Ecb.
        // A change to how DecryptData is called must be made in both methods.
        m_pEngine->DecryptData(ArgText(bstrCertSN), QORIPC::kSgdSm1Ecb, ArgText(bstrEncKey), ArgText(bstrEncData),
                               plain);
        return PutResultText(plain, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRExportCert(SHORT uType, BSTR* pVal) {
    return Guarded([&] {
        std::u16string certificate;
        // The last argument is the only difference from MRExportCertAll, which passes 1.
        m_pEngine->ExportCert(static_cast<uint16_t>(uType), certificate, 0);
        return PutResultText(certificate, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRCheckKey(BSTR bstrSoPin, BSTR bstrAppName, ULONG ulFreeSize, ULONG* pVal) {
    return Guarded([&] {
        return PutCode(m_pEngine->CheckKey(ArgText(bstrSoPin), ArgText(bstrAppName), ulFreeSize), pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRDecryptDataEx(BSTR bstrCertSN, BSTR bstrEncKey, LONG Alg, BSTR bstrEncData, BSTR* pVal) {
    return Guarded([&] {
        std::u16string plain;
        // Alg is signed in the interface, and the cast keeps its bits: -2147483647 reaches the
        // engine as 0x80000001. An unknown value is not filtered here.
        m_pEngine->DecryptData(ArgText(bstrCertSN), static_cast<uint32_t>(Alg), ArgText(bstrEncKey),
                               ArgText(bstrEncData), plain);
        return PutResultText(plain, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRAddUSBKeyType(BSTR KeyType, BSTR DevName, BSTR SKFDllName, BSTR KeyDllName, BSTR UserID) {
    return Guarded([&] {
        m_pEngine->AddUSBKeyType(ArgText(KeyType), ArgText(DevName), ArgText(SKFDllName), ArgText(KeyDllName),
                                 ArgText(UserID));
        return S_OK;
    });
}

HRESULT CQORECCEnrollCtl::MRInstallEncCertStand(BSTR bstrEncryptedSessionKey, BSTR bstrSessionKeyType,
                                                BSTR bstrEncryptedPrivateKey, BSTR bstrP7B, USHORT usKeySpec,
                                                ULONG* pVal) {
    // The same four texts are required as in MRInstallEncCert, and the arguments keep their order;
    // only the engine operation and the logged method name differ.
    if (bstrEncryptedSessionKey == nullptr || bstrSessionKeyType == nullptr || bstrEncryptedPrivateKey == nullptr ||
        bstrP7B == nullptr)
        return S_FALSE;
    return Guarded([&] {
        uint32_t code = m_pEngine->InstallEncCertStand(ArgText(bstrEncryptedSessionKey), ArgText(bstrSessionKeyType),
                                                       ArgText(bstrEncryptedPrivateKey), ArgText(bstrP7B), usKeySpec);
        if (code != 0)
            LogEncCertFailure("CQORECCEnrollCtl::MRInstallEncCertStand", bstrEncryptedSessionKey,
                              bstrEncryptedPrivateKey, bstrP7B, code);
        return PutCode(code, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRInstallEncCertStandEx(BSTR bstrEncryptedPrivateKey, BSTR bstrP7B, USHORT usKeySpec,
                                                  ULONG* pVal) {
    if (bstrEncryptedPrivateKey == nullptr || bstrP7B == nullptr) return S_FALSE;
    return Guarded([&] {
        // The key pair comes in the standard envelope alone: no session key, session key type "0".
        uint32_t code =
            m_pEngine->InstallEncCertStand(u"", u"0", ArgText(bstrEncryptedPrivateKey), ArgText(bstrP7B), usKeySpec);
        // Null stands for the session key, so the log gets no line for a value the caller never
        // supplied.
        if (code != 0)
            LogEncCertFailure("CQORECCEnrollCtl::MRInstallEncCertStandEx", nullptr, bstrEncryptedPrivateKey, bstrP7B,
                              code);
        return PutCode(code, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRGetLogMsg(BSTR* pVal) {
    return Guarded([&] {
        std::u16string text;
        m_pEngine->GetLogMsg(text);
        return PutResultText(text, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRClearLogMsg() {
    return Guarded([&] {
        // Acts on the engine's log text, the one MRGetLogMsg reads. The debug file behind m_pLog
        // is not touched by this method.
        m_pEngine->ClearLogMsg();
        return S_OK;
    });
}

HRESULT CQORECCEnrollCtl::MRClearUSBKeyType() {
    return Guarded([&] {
        m_pEngine->ClearKeyType();
        return S_OK;
    });
}

HRESULT CQORECCEnrollCtl::MRSetPin(BSTR bstrPin, ULONG* pVal) {
    if (bstrPin == nullptr) return S_FALSE;
    return Guarded([&] { return PutCode(m_pEngine->SetPin(ArgText(bstrPin)), pVal); });
}

HRESULT CQORECCEnrollCtl::MRExportCertAll(SHORT uType, BSTR* pVal) {
    return Guarded([&] {
        std::u16string certificate;
        // Passes 1 where MRExportCert passes 0. As there, the text is handed over without a look
        // at the engine's result, so check MRGetErrorCode when it is empty.
        m_pEngine->ExportCert(static_cast<uint16_t>(uType), certificate, 1);
        return PutResultText(certificate, pVal);
    });
}

// The engine never hands the kept PIN out: an empty text (and its code in MRGetErrorCode).
HRESULT CQORECCEnrollCtl::MRGetPin(BSTR* pVal) {
    return Guarded([&] {
        std::u16string pin;
        m_pEngine->GetPin(pin);
        return PutResultText(pin, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRGetKeySN(BSTR KeyP11FileName, BSTR certSN, BSTR* pVal) {
    if (KeyP11FileName == nullptr || certSN == nullptr) return S_FALSE;
    return Guarded([&] {
        std::u16string serial;
        m_pEngine->GetKeySN(ArgText(KeyP11FileName), ArgText(certSN), serial);
        return PutResultText(serial, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRDelContainer(BSTR containerName, ULONG* pVal) {
    if (containerName == nullptr) return S_FALSE;
    return Guarded([&] { return PutCode(m_pEngine->DelContainer(ArgText(containerName)), pVal); });
}

HRESULT CQORECCEnrollCtl::MRShowPWDlg(BSTR Title, BSTR* pVal) {
    return Guarded([&] {
        CInputPINDlg2 dialog;
        dialog.m_strTitle = ArgText(Title);
        if (dialog.DoModal() != IDOK) {
            // A cancelled dialog still writes an empty text, so the caller's variable is defined.
            // If that write fails, its error takes precedence over S_FALSE. S_FALSE counts as
            // success for SUCCEEDED, so a caller must compare with it to notice a cancel.
            HRESULT hr = PutResultText(u"", pVal);
            return FAILED(hr) ? hr : S_FALSE;
        }
        // The PIN goes back to the caller only. The engine does not receive it here; that takes a
        // separate call to MRSetPin.
        return PutResultText(dialog.m_strPIN, pVal);
    });
}

HRESULT CQORECCEnrollCtl::MRFormatUSBKeyEx(LONG* pVal) {
    // Tested before formatting starts, so a null pointer leaves the key untouched; in
    // MRFormatUSBKey the pointer is looked at only afterwards. The signed result shows codes from
    // 0x80000000 upward as negative numbers.
    if (pVal == nullptr) return E_POINTER;
    return Guarded([&] {
        *pVal = static_cast<LONG>(m_pEngine->FormatUSBKeyEx());
        return S_OK;
    });
}
