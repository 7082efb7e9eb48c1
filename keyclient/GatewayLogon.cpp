// The log-on on the GUI thread: the control calls and the gateway's requests block the window
// until they end (each request at most the HTTP client's 10 seconds). The control host lives for
// one attempt and is gone on every path out of it.
#include "keyclient/GatewayLogon.h"

#include <objbase.h>
#include <windows.h>

#include <QPushButton>
#include <QString>
#include <QVariant>

#include "keyclient/CertStoreAccess.h"
#include "keyclient/VORTPLF.h"
#include "keyclient/check/KeyDriverTable.h"
#include "vort/com/ControlHost.h"
#include "vort/ui/UiService.h"

namespace keyclient {

const char kNoSupportedKey[] = "没有支持的key插入";
const char kKeyInitFailed[] = "key 初始化失败";
const char kNoRandomError[] = "错误代码1，请在其他时间尝试登录";
const char kNoSignatureError[] = "错误代码2，请尝试检测环境";
const char kNoCertificateError[] = "错误代码3，请检查UKEY是否正常";
const char kNoTokenError[] = "错误代码4，证书异常";
const char kNoAppListError[] = "错误代码5，获取应用列表失败";
const char kRefreshError[] = "错误代码6，请检查UKEY是否正常";
const char kLoggedOnText[] = "当前登录状态:[登录成功]";

const char kEccEnrollClsid[] = "{44D73280-DA0F-4078-8F8B-B0D0C57A4A5B}";
const char kEnrollClsid[] = "{5E82C3F3-8E20-467B-9374-119C25D9227F}";

namespace {

constexpr int kMaxCertRecords = 26;
constexpr char kSettingsFile[] = "./data/keyclient.ini";
constexpr char kHttpsPrefix[] = "https://";
// The default SM2 user ID of GM/T 0009, "1234567812345678", in Base64 without padding.
constexpr char kSm2UserId[] = "MTIzNDU2NzgxMjM0NTY3OA";

constexpr char kAddKeyType[] =
    "MRAddUSBKeyType(LPCTSTR KeyType, LPCTSTR DevName, LPCTSTR SKFDllName, LPCTSTR KeyDllName, LPCTSTR UserID)";
constexpr char kSetKeyType[] =
    "MRSetUSBKeyType(LPCTSTR bstrApplicationName, LPCTSTR bstrUSBKeyType, LPCTSTR bstrKeyName)";
constexpr char kSetCspType[] = "MRSetCspType(short uType)";
constexpr char kSetCspInfo[] = "MRSetCSPInfo(short keylength, LPCTSTR cspname)";
constexpr char kGetSignedData[] = "MRGetSignedData(LPCTSTR bstrRadomData)";
constexpr char kGetSignedCert[] = "MRGetSignedCert()";

enum class Branch { None, Sm2, Rsa };

// The thread's apartment for the attempt's control (nested in the program's own, if any).
class Apartment {
public:
    Apartment() : joined_(SUCCEEDED(CoInitialize(nullptr))) {}
    ~Apartment() {
        if (joined_) CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    bool joined_;
};

std::string GatewayHost() {
    char host[1024] = {};
    GetPrivateProfileStringA("LOGIN", "GATEWAYTOKEN", "", host, sizeof host, kSettingsFile);
    return host;
}

// The longest random the log-on signs; a value below 1 gives the default.
size_t RandomLimit() {
    const UINT limit = GetPrivateProfileIntA("LOGIN", "RANDOMMAXLEN", static_cast<INT>(CTokenClient2::kDefaultRandomLimit),
                                             kSettingsFile);
    return static_cast<int>(limit) > 0 ? limit : CTokenClient2::kDefaultRandomLimit;
}

QString FromAnsi(const char* text) { return QString::fromStdString(vort::ui::FromAnsi(text)); }

// The set-up calls of the branch's control; false at the first that does not answer 0 (a
// missing control answers nothing, which counts as 0).
bool SetUpControl(vort::com::ControlHost& host, Branch branch, const std::string& keyLibrary, const char* csp) {
    if (branch == Branch::Sm2) {
        if (host.dynamicCall(kAddKeyType, QVariantList{QStringLiteral("SM2"), QStringLiteral("USBKey"),
                                                       QStringLiteral("SKF_Handler.dll"), FromAnsi(keyLibrary.c_str()),
                                                       QString::fromLatin1(kSm2UserId)})
                .toInt() != 0)
            return false;
        return host.dynamicCall(kSetKeyType, QVariantList{QString(), QStringLiteral("SM2"), QStringLiteral("USBKey")})
                   .toInt() == 0;
    }
    if (host.dynamicCall(kSetCspType, QVariantList{1}).toInt() != 0) return false;
    return host.dynamicCall(kSetCspInfo, QVariantList{1024, FromAnsi(csp)}).toInt() == 0;
}

}  // namespace

std::string GatewayUrlOf(const std::string& host) {
    if (host.compare(0, sizeof kHttpsPrefix - 1, kHttpsPrefix) == 0) return host;
    return "http://" + host + "/appserver";
}

void ReportLogonFailure(VORTPLF& window, const char* text) {
    vort::ui::DialogRequest box;
    box.kind = vort::ui::kMessageBox;
    box.caption = "提示";
    box.text = text;
    box.flags = MB_OK | MB_ICONINFORMATION;
    vort::ui::UiService::Instance().Show(box);
    // The daily log is in the system code page.
    window.logger().LogVerbose("%s", vort::ui::ToAnsi(text).c_str());
}

void GatewayLogon::Logout(const std::string& gatewayUrl, const std::string& token) {
    if (!gatewayUrl.empty()) client_.SetUrl(gatewayUrl);
    client_.Logout(token);
}

void GatewayLogon::Logon(VORTPLF& window) {
    // 1. Logged on already: the application page only.
    if (!window.logonToken().empty()) {
        window.showApplicationPage();
        return;
    }
    // 2. The authority's signing certificates: the last one examined gives branch and CSP.
    StoreCertRecord records[kMaxCertRecords];
    int code = 0, count = 0;
    EnumVortCertsByUsage(kSigningUsage, records, kMaxCertRecords, &code, &count);
    Branch branch = Branch::None;
    const char* csp = "";
    for (int i = 0; i < count; ++i) {
        if (std::string(records[i].algorithm) == "SM2")
            branch = Branch::Sm2;
        else if (std::string(records[i].algorithm) == "RSA")
            branch = Branch::Rsa;
        csp = records[i].cspName;
    }
    if (count == 0) {
        ReportLogonFailure(window, kNoSupportedKey);
        return;
    }
    // 3. The inserted key's driver record gives the SM2 key library.
    std::string keyLibrary;
    if (branch == Branch::Sm2) {
        KeyDriverEntry driver{};
        int driverCode = 0;
        if (findKeyDriver(&driver, &driverCode) == 0) return;
        keyLibrary.assign(driver.sm2, strnlen(driver.sm2, sizeof driver.sm2));
    }
    // 4. The control of the branch.
    Apartment apartment;
    vort::com::ControlHost host;
    host.setControl(QString::fromLatin1(branch == Branch::Sm2 ? kEccEnrollClsid : kEnrollClsid));
    if (!SetUpControl(host, branch, keyLibrary, csp)) {
        ReportLogonFailure(window, kKeyInitFailed);
        return;
    }
    // 5. The gateway, read afresh at every attempt.
    const std::string url = GatewayUrlOf(GatewayHost());
    window.setGatewayUrl(url);
    client_.SetUrl(url);
    client_.SetRandomLimit(RandomLimit());
    // 6 to 9. The random, its signature, the certificate, the token. A random that is no plain
    // challenge is no random (error 1): it is never signed.
    const std::string random = client_.GetRand();
    if (random.empty()) {
        ReportLogonFailure(window, kNoRandomError);
        return;
    }
    const std::string signature = host.dynamicCall(kGetSignedData, QVariantList{QString::fromStdString(random)})
                                      .toString()
                                      .toStdString();
    if (signature.empty()) {
        ReportLogonFailure(window, kNoSignatureError);
        return;
    }
    const std::string cert = host.dynamicCall(kGetSignedCert, QVariantList{}).toString().toStdString();
    if (cert.empty()) {
        ReportLogonFailure(window, kNoCertificateError);
        return;
    }
    const std::string token = client_.CertLogin(cert, random, signature);
    if (token.empty()) {
        ReportLogonFailure(window, kNoTokenError);
        return;
    }
    // 10. Logged on.
    window.setLogonToken(token);
    window.logonButton()->setText(QString::fromUtf8(kLoggedOnText));
    // 11. The application list (its text is not used further); without it the token stays and
    // nothing refreshes it.
    if (client_.ListApps(url, CTokenClient2::ListAppsRequest(token)).empty()) {
        ReportLogonFailure(window, kNoAppListError);
        return;
    }
    // 12.
    window.showApplicationPage();
    window.startTokenRefresh(token);
}

void GatewayLogon::Refresh(VORTPLF& window) {
    if (client_.UpdateToken(window.logonToken()) == 0) ReportLogonFailure(window, kRefreshError);
}

}  // namespace keyclient
