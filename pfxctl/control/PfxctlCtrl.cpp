/*
 * Carries out the calls a page makes on the control: null text arguments become empty strings, the
 * work goes to the pfxcore and pfxctl functions, and the outcome returns as a number or a BSTR.
 * Two results outlive their call. ShowCertList stores the records and the chosen index that the
 * GetSelect methods read through Chosen, and SignData stores the signature that GetSignData
 * returns, so each must run before its readers. Purges by serial or extension, signing and
 * DeleteProviders ask through m_consent, while ImportPfx and DeleteVORTOutDateCert use message
 * boxes of their own.
 */
#include "PfxctlCtrl.h"

#include "ControlLog.h"
#include "MachineId.h"
#include "PfxImport.h"
#include "ProviderRepair.h"
#include "SelectDlg.h"

using namespace vort::com;

namespace {

constexpr const char kTitleOk[] = "正确";
constexpr const char kTitleError[] = "错误";
constexpr const char kInstalled[] = "已经成功安装证书";
constexpr const char kStoreAddFailed[] = "证书注入错误";
constexpr const char kAskRepair[] = "导入证书失败,是否修复系统，并重新导入?\r\n按\"是\"继续,按\"否\"退出";
constexpr const char kKeyOpenFailed[] = "打开注册表路径失败!";
constexpr const char kDeleteFailed[] = "删除子项失败(可能杀毒软件或应用程序没权限)";
constexpr const char kUnknown[] = "未知原因CSP证书注入失败";
constexpr const char kNoCert[] = "未找到可用vort证书";
constexpr const char kBadPfx[] = "文件格式错误或密码错误";
constexpr const char kStoreNotOpened[] = "存储区打开失败!\r\n按\"是\"继续下一步,按\"否\"退出";
constexpr const char kAboutTitle[] = "关于 Pfxctl Control";
constexpr const char kAboutText[] = "Pfxctl Control 1.0 版\r\n文件证书控件";
constexpr const char kConsentObject[] = "文件证书控件";
constexpr const char kConsentProviders[] = "删除本机上不在白名单中的加密服务提供者（CSP）注册";

// The certificates a purge would delete, as its question names them.
std::string DeletionAction(const std::vector<PCCERT_CONTEXT>& doomed) {
    std::string serials;
    // The separator goes before every serial but the first, so serials 01 and 02 read "01、02".
    // Naming each one makes the question differ between different sets of certificates.
    for (PCCERT_CONTEXT c : doomed) serials += (serials.empty() ? "" : "、") + pfxctl::CertSerialText(c);
    return "从“个人”证书存储区删除" + std::to_string(doomed.size()) + "张证书（序列号 " + serials + "）";
}

// The name is cut to fit 1023 characters and the terminator.
std::string SubjectText(PCCERT_CONTEXT c) {
    char text[1024] = {};
    CertNameToStrA(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR, text, sizeof text);
    return text;
}

}  // namespace

// The text is passed as a C string, so it ends at its first zero byte. The caller owns the
// returned BSTR.
BSTR pfxctl::Text(const std::string& ansi) {
    BSTR b = BstrFromAnsi(ansi.c_str());
    return b != nullptr ? b : SysAllocString(u"");
}

// No C++ exception may cross the COM boundary, so whatever is thrown becomes E_OUTOFMEMORY and the
// out pointer is cleared.
HRESULT CPfxctlCtrl::Create(IUnknown* outer, REFIID riid, void** ppv) {
    try {
        return ObjectBase::Create<CPfxctlCtrl>(outer, riid, ppv, Aggregation::Never);
    } catch (...) {
        if (ppv != nullptr) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
}

// The lookup result is dereferenced unchecked: the type library must describe DIID__DPfxctl.
const InterfaceInfo& CPfxctlCtrl::DispatchTable() { return *pfxctl::PfxctlTypeLib().FindInterface(pfxctl::DIID__DPfxctl); }

// All three identifiers give the same IDispatch pointer, which keeps the object's COM identity the
// same however it is asked for.
void* CPfxctlCtrl::FindInterface(REFIID riid) {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch) || IsEqualGUID(riid, pfxctl::DIID__DPfxctl))
        return static_cast<IDispatch*>(this);
    return nullptr;
}

// The pointer leads into m_records and holds only until the next ShowCertList, which clears that
// vector.
const pfxctl::CertListRecord* CPfxctlCtrl::Chosen() const {
    return m_nSelected >= 0 && static_cast<size_t>(m_nSelected) < m_records.size()
               ? &m_records[static_cast<size_t>(m_nSelected)]
               : nullptr;
}

void CPfxctlCtrl::AboutBox() { MessageBoxA(nullptr, kAboutText, kAboutTitle, MB_OK); }

// Imports, and on a bad provider type offers to repair the provider registrations and imports
// again. Own results are 0 for installed, -4 for a failed store add, -5 for a refused repair, and
// -1 or -2 for a repair that failed; other codes of the import pass through unchanged.
long CPfxctlCtrl::ImportPfx(LPCSTR sBase64) {
    const std::string text = sBase64 != nullptr ? sBase64 : "";
    pfxctl::WriteControlLog("ImportPfx", 219, "开始导入");
    long r = pfxcore::ImportPfxToStore(text);
    // Only kBadProviderType comes round again, and each round asks the user anew, so refusing is
    // what ends a repeated failure.
    for (;;) {
        if (r == pfxcore::kInstalled) {
            MessageBoxA(nullptr, kInstalled, kTitleOk, MB_OK);
            return 0;
        }
        if (r == pfxcore::kStoreAddFailed) {
            MessageBoxA(nullptr, kStoreAddFailed, kTitleError, MB_OK);
            return -4;
        }
        if (r != pfxcore::kBadProviderType) break;
        if (MessageBoxA(nullptr, kAskRepair, kTitleError, MB_YESNO) != IDYES) return -5;
        // A repair result other than the two tested below leads to the second import.
        const long repair = pfxcore::RepairProviderKeys(pfxcore::PfxctlWhitelist());
        if (repair == pfxcore::kProviderKeyNotOpened) {
            MessageBoxA(nullptr, kKeyOpenFailed, kTitleError, MB_OK);
            return -1;
        }
        if (repair == pfxcore::kDeleteFailed) {
            MessageBoxA(nullptr, kDeleteFailed, kTitleError, MB_OK);
            return -2;
        }
        r = pfxcore::ImportPfxToStore(text);
    }
    // A code outside these three shows no box but is still logged and returned.
    const char* message = r == pfxcore::kKeyNotOpened         ? kUnknown
                          : r == pfxcore::kNoKeyedCertificate ? kNoCert
                          : r == pfxcore::kPfxNotOpened       ? kBadPfx
                                                              : nullptr;
    if (message != nullptr) MessageBoxA(nullptr, message, kTitleError, MB_OK);
    pfxctl::WriteControlLog("ImportPfx", 294, "导入失败,返回值 = " + std::to_string(r));
    return r;
}

// Whether a drive was read is not passed on; a page sees an empty string when no serial was held.
BSTR CPfxctlCtrl::GetHardSerial() {
    std::string serial;
    pfxctl::ReadDiskSerial(serial);
    OutputDebugStringA(serial.c_str());
    pfxctl::WriteControlLog("GetHardSerial", 319, serial);
    return pfxctl::Text(serial);
}

// The text keeps the newline ReadAdapterMac appends, so a page that compares addresses has to
// allow for it, and the log entry contains it too.
BSTR CPfxctlCtrl::GetMacAddr() {
    std::string mac;
    pfxctl::ReadAdapterMac(mac);
    OutputDebugStringA(mac.c_str());
    pfxctl::WriteControlLog("GetMacAddr", 334, mac);
    return pfxctl::Text(mac);
}

// Makes the same pfxcore call as GetExtentionByID but leaves no log entry.
BSTR CPfxctlCtrl::GetExtention(LPCSTR sBase64, LPCSTR sExtentionID) {
    std::string text;
    pfxcore::ReadPfxExtension(text, sBase64 != nullptr ? sBase64 : "", sExtentionID != nullptr ? sExtentionID : "");
    return pfxctl::Text(text);
}

BSTR CPfxctlCtrl::GetExtentionByID(LPCSTR sPfxBase64, LPCSTR sExtentionID) {
    std::string text;
    pfxcore::ReadPfxExtension(text, sPfxBase64 != nullptr ? sPfxBase64 : "", sExtentionID != nullptr ? sExtentionID : "");
    pfxctl::WriteControlLog("GetExtentionByID", 363, text);
    return pfxctl::Text(text);
}

// Lets the user pick a certificate and keeps the choice for the GetSelect methods. The result is 0
// whether or not one was picked, so a page learns of a cancel only from their empty texts.
long CPfxctlCtrl::ShowCertList() {
    // The old choice is dropped before the dialog opens, so a cancel leaves nothing chosen.
    m_nSelected = -1;
    m_records.clear();
    std::vector<pfxctl::CertListRecord> records = pfxctl::CollectSelectableCerts();
    keyctl::CertRowSet rows;
    rows.lAlg = 1;
    rows.sigEnc = 1;
    // Rows are added in the order of the records, because the index the dialog reports is later
    // used on the records.
    for (const pfxctl::CertListRecord& r : records) {
        keyctl::CertRow row;
        row.issuerSubject = r.issuer;
        row.validFrom = r.notBefore;
        row.validTo = r.notAfter;
        row.commonName = r.displayName;
        row.certType = r.algClass;
        row.certKind = r.usage;
        row.provider = r.csp;
        row.cert = r.base64;
        rows.rows.push_back(std::move(row));
    }
    keyctl::SelectDlgOptions options;
    options.refreshButton = false;
    options.hideList = false;
    options.limitMark = false;  // OK without a mark chooses nothing
    options.logRows = false;
    options.providerColumn = true;
    keyctl::SelectDlg dialog(nullptr, options);
    LONG position = -1;
    dialog.SetCertRows(&rows, &position);
    if (dialog.DoModal() == IDOK) {
        const LONG index = dialog.GetSelectedIndex();
        // An index outside the list becomes -1. The check must come before the move below, which
        // takes the records away from the local vector.
        m_nSelected = index >= 0 && static_cast<size_t>(index) < records.size() ? index : -1;
        m_records = std::move(records);
    }
    return 0;
}

// These getters give an empty string when nothing is chosen, which looks the same as a chosen
// record with an empty field.
BSTR CPfxctlCtrl::GetSelectSN() { return pfxctl::Text(Chosen() != nullptr ? Chosen()->serial : ""); }
BSTR CPfxctlCtrl::GetSelectGSNum() { return pfxctl::Text(Chosen() != nullptr ? Chosen()->taxNumber : ""); }
BSTR CPfxctlCtrl::GetSelectNotBefore() { return pfxctl::Text(Chosen() != nullptr ? Chosen()->notBefore : ""); }
BSTR CPfxctlCtrl::GetSelectNotAfter() { return pfxctl::Text(Chosen() != nullptr ? Chosen()->notAfter : ""); }
BSTR CPfxctlCtrl::GetSelectCert() { return pfxctl::Text(Chosen() != nullptr ? Chosen()->base64 : ""); }

// The record holds no subject used here; it is parsed again from the stored certificate at each
// call.
BSTR CPfxctlCtrl::GetSelectSubject() {
    return pfxctl::Text(Chosen() != nullptr ? pfxctl::FillCertInfoRecord(Chosen()->base64).subject : "");
}

// The extension is looked up by the chosen serial number, not read from the certificate text held
// in the record.
BSTR CPfxctlCtrl::GetSelectExtenByID(LPCSTR szOID) {
    if (Chosen() == nullptr) return pfxctl::Text("");
    return pfxctl::Text(pfxctl::FindExtensionBySerial(Chosen()->serial, szOID != nullptr ? szOID : ""));
}

// PurgeBySerial receives the question as a callback, because the certificates to be named are
// known only once it has searched.
long CPfxctlCtrl::CertpurgeBySN(LPCSTR sCertSN) {
    return pfxctl::PurgeBySerial(sCertSN != nullptr ? sCertSN : "", [this](const std::vector<PCCERT_CONTEXT>& doomed) {
        return m_consent.Allowed(kConsentObject, DeletionAction(doomed));
    });
}

// Only result 1 leads to the question: Yes returns 1 and No returns -3. Other results go back
// without a box.
long CPfxctlCtrl::DeleteVORTOutDateCert() {
    const long r = pfxctl::DeleteExpiredVortCerts();
    if (r != 1) return r;
    return MessageBoxA(nullptr, kStoreNotOpened, kTitleError, MB_YESNO) == IDYES ? 1 : -3;
}

// Same question as in CertpurgeBySN, with the certificates selected by an extension and its value.
long CPfxctlCtrl::CertpurgeByExtention(LPCSTR sExtentionID, LPCSTR sExtention) {
    return pfxctl::PurgeByExtension(sExtentionID != nullptr ? sExtentionID : "", sExtention != nullptr ? sExtention : "",
                                    [this](const std::vector<PCCERT_CONTEXT>& doomed) {
                                        return m_consent.Allowed(kConsentObject, DeletionAction(doomed));
                                    });
}

long CPfxctlCtrl::SignData(LPCSTR sBase64, LPCSTR sSrc) {
    bool touched = false;
    std::string signature;
    // The software key has no PIN that would stand for the user's agreement: once per certificate.
    auto confirm = [this](PCCERT_CONTEXT signer) {
        return m_consent.Allowed(kConsentObject, "用证书“" + SubjectText(signer) + "”（序列号 " +
                                                     pfxctl::CertSerialText(signer) + "）的私钥对网页给出的数据签名");
    };
    // The callback names the signer's subject and serial, so the agreement concerns one particular
    // certificate.
    const long r = pfxctl::SignWithMatchingCert(sBase64 != nullptr ? sBase64 : "", sSrc != nullptr ? sSrc : "", signature,
                                                touched, confirm);
    // When touched stays false the previous signature is kept, and GetSignData goes on returning
    // it; a page should look at the result first.
    if (touched) m_strSignData = signature;
    return r;
}

BSTR CPfxctlCtrl::GetSignData() { return pfxctl::Text(m_strSignData); }

// Runs the repair that ImportPfx also uses, but asks through m_consent instead of the import's own
// box.
long CPfxctlCtrl::DeleteProviders() {
    // Refused: nothing is deleted, reported as the provider key not opened.
    if (!m_consent.Allowed(kConsentObject, kConsentProviders)) return pfxcore::kProviderKeyNotOpened;
    return pfxcore::RepairProviderKeys(pfxcore::PfxctlWhitelist());
}

BSTR CPfxctlCtrl::GetVersion() { return pfxctl::Text(pfxctl::kVersionText); }

HRESULT CPfxctlPropPage::Create(IUnknown* outer, REFIID riid, void** ppv) {
    try {
        return ObjectBase::Create<CPfxctlPropPage>(outer, riid, ppv, Aggregation::Never);
    } catch (...) {
        if (ppv != nullptr) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
}

// Only IUnknown is answered; a request for a property page interface gets null.
void* CPfxctlPropPage::FindInterface(REFIID riid) {
    return IsEqualGUID(riid, IID_IUnknown) ? static_cast<IUnknown*>(this) : nullptr;
}
