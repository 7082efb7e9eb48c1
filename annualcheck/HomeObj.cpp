// The script object and the inspection workflow.
#include "annualcheck/HomeObj.h"

#include <windows.h>
#include <shellapi.h>

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include "annualcheck/AnnualShell.h"
#include "vort/com/ControlHost.h"
#include "vort/ui/UiService.h"

using namespace annualcheck;

namespace {

// Runs one annual inspection for the page script, step by step as its slots are called.
// CheckedCard finds the key's provider and certificate serial and asks the server for the state;
// the later steps reuse those members, so it has to come first. Status, apply and download replies
// are read into the shared data_, from which most getters answer, and the outcome travels as an
// emitted code that the dialog maps to a page. The slots that return int always return 0, so the
// value tells the script nothing.
constexpr char kTitle[] = "提示";
constexpr char kInsertKey[] = "请确认是否插入KEY?";
constexpr char kNoKeyForInspection[] = "没有可用于年检的KEY！";
constexpr char kCannotInspect[] = "当前key不能使用该工具进行年检，请到受理点咨询[错误码：101]！";
constexpr char kConfirm[] = "请确认是否对此KEY进行年检？";
constexpr char kPinError[] = "key不能年检，可能是由于驱动版本过低或者PIN码输入错误[错误码：102]";
constexpr char kInspectionFailed[] = "此key年检失败，请去受理点办理[错误码：103]";

QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())); }

}  // namespace

// HTTP setup and the server base must precede CheckAnnualVersion, which posts. Nobody is connected
// to the signals yet, so a code 13 from here goes unheard, though the upgrade address is stored.
HomeObj::HomeObj(QObject* parent) : QObject(parent) {
    http_.Init();
    // The hosts belong to hosts_; these pointers stay good as it grows because each host is a
    // separate heap object.
    keyControl_ = &hosts_.Make(kKeyControlClsid);
    containerControl_ = &hosts_.Make(kContainerControlClsid);
    cspName_ = kDefaultCsp;
    serverBase_ = ReadServerBase();
    qDebug().noquote() << "server base:" << Q(serverBase_);
    CheckAnnualVersion();
    CheckCspVersion();
    data_.price = "0";
}

HomeObj::~HomeObj() = default;

std::string HomeObj::Post(const char* command, const std::string& body) {
    return PostCommand(http_, serverBase_, command, body);
}

void HomeObj::Box(const char* utf8Text) {
    vort::ui::DialogRequest box;
    box.kind = vort::ui::kMessageBox;
    box.caption = kTitle;
    box.text = utf8Text;
    box.flags = MB_OK;
    vort::ui::UiService::Instance().Show(box);
}

void HomeObj::CheckAnnualVersion() {
    const std::string reply = Post("queryAnnualVersion", "");
    qDebug().noquote() << Q(reply);
    WriteLogLine(reply);
    VersionInfo info;
    if (ReadVersionReply(reply, info) == 0) return;
    WriteLogLine("ok.....");
    if (info.clientVersion > 1000) {
        // Stored before the signal, because the upgrade page is requested from within the emit and
        // GetUrlAddr must already have the address. A version of 1000 does not get here, 1001
        // does.
        upgradeUrl_ = info.url;
        emit TestSignal(13);
    }
}

// Both strings come from data_, so what the last reply left there is what gets reported. The slots
// run in emit order: DisplayErr asks for signId21.html, then DisplayMsg for signId7.html.
void HomeObj::ErrorPath() {
    emit ErrorInfo(Q(data_.errorCode), Q(data_.errorMsg));
    emit TestSignal(7);
}

void HomeObj::Dispatch(const std::string& codeText, Column column, const std::string& again) {
    const int code = CodeNumber(codeText);
    // Error is the default, so codes outside the table, 5 or 8 for example, take the error path.
    // Codes 2 and 4 depend on the caller: from QueryStatus a 4 shows signId4.html, from
    // CheckedCard it is an error.
    enum { Emit, Error, ShowBox } action = Error;
    if (code == 1 || code == 3 || code == 6 || (code >= 9 && code <= 13) || code == 20) action = Emit;
    else if (code == 2 || code == 4) action = column == Column::QueryStatus ? Emit : Error;
    else if (code == 21) action = ShowBox;
    if (action == Emit) {
        emit TestSignal(code);
        return;
    }
    // Reads `again` into data_ before its texts are used. CheckedCard passes the apply reply here,
    // so that one is read last, after the queryStatus reply that supplied the code.
    ReadStatusReply(again, data_);
    if (action == ShowBox) {
        Box(data_.statusText.c_str());
        emit TestSignal(21);
        return;
    }
    ErrorPath();
}

int HomeObj::CheckedCard() {
    EnsureControlLogFile();
    UpdateKeyImage(hosts_);
    KeyDriverEntry record{};
    FindKeyDriver(&record);
    // An unreadable device list leaves the record empty as well, so both cases end in the same
    // prompt.
    if (record.provider[0] == 0) {
        WriteLogLine("no ukey or  no recognition");
        Box(kInsertKey);
        return 0;
    }
    cspName_ = record.provider;
    // Set before the calls below: ExportKeyPublicKeyHex opens the provider of this name.
    CurrentCspName() = record.provider;
    noSerial_ = false;
    qDebug() << "CheckCard.......";
    WriteLogLine("CheckCard......");
    const std::string publicKey = ExportKeyPublicKeyHex();
    bool storeOpened = false;
    certSerial_ = FindKeyCertSerial(hosts_, &storeOpened);
    if (!storeOpened) {
        // Without the store nothing can be said about the key: nothing is sent for it.
        WriteLogLine("certsn = ");
        Box(kNoKeyForInspection);
        return 0;
    }
    if (certSerial_.empty()) noSerial_ = true;
    // FindKeyCertSerial may have replaced the shared name with the provider of the certificate it
    // found; the version check and the later key calls must use that one.
    cspName_ = CurrentCspName();
    qDebug().noquote() << Q(publicKey);
    // Only a name containing the default provider's is held to a minimum version; others skip the
    // check and the page for code 0.
    if (cspName_.find(kDefaultCsp) != std::string::npos) {
        if (!CheckCspVersion()) {
            emit TestSignal(30);
            return 0;
        }
        emit TestSignal(0);
    }
    // Without a usable certificate the server is asked for the serial by the key's first container
    // name; an empty answer ends the run below.
    if (noSerial_) {
        containerName_ = FirstContainerName(cspName_);
        const std::string body = FormBody({{"pkey", containerName_}});
        WriteLogLine(body);
        const std::string reply = Post("queryCertSnByPkey", body);
        WriteLogLine("queryCertSnByPkey httpreturn:" + reply);
        certSerial_ = ReadSerialReply(reply);
    }
    WriteLogLine("certsn = " + certSerial_);
    if (certSerial_.empty()) {
        Box(kNoKeyForInspection);
        return 0;
    }
    const std::string applyReply = Post("apply", FormBody({{"certsn", certSerial_}}));
    WriteLogLine("apply httpreturn:" + applyReply);
    if (ReadApplyReply(applyReply, data_) == 0) {
        Box(kCannotInspect);
        return 0;
    }
    WriteLogLine("ceshishis");
    const std::string reply = Post("queryStatus", FormBody({{"certsn", certSerial_}}));
    WriteLogLine("queryStatus httpreturn:" + reply);
    const std::string code = ReadStatusReply(reply, data_);
    qDebug().noquote() << Q(reply) << Q(data_.statusText);
    if (CodeNumber(code) == 1) qDebug().noquote() << Q(applyReply);
    Dispatch(code, Column::CheckedCard, applyReply);
    return 0;
}

int HomeObj::Yearlyinspection() {
    vort::ui::DialogRequest box;
    box.kind = vort::ui::kMessageBox;
    box.caption = kTitle;
    box.text = kConfirm;
    // The second button is the default, so pressing Enter at once answers No.
    box.flags = MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON2;
    if (vort::ui::UiService::Instance().Show(box).button != IDYES) {
        emit TestSignal(0);
        return 0;
    }
    const std::string reply = Post(
        "applyCert", FormBody({{"certsn", certSerial_}, {"endtime", data_.expiryDate}, {"starttime", data_.effectiveDate}}));
    qDebug().noquote() << Q(reply);
    // A missing answer goes straight to code 2; passed through Dispatch, a 2 from this command
    // would take the error path.
    if (reply.empty()) {
        emit TestSignal(2);
        return 0;
    }
    const std::string code = ReadStatusReply(reply, data_);
    qDebug().noquote() << Q(reply) << Q(data_.statusText);
    Dispatch(code, Column::ApplyCert, reply);
    return 0;
}

int HomeObj::Submitapplication() {
    qDebug() << "CheckCard.......";
    emit TestSignal(4);
    return 0;
}

int HomeObj::Payment() {
    qDebug().noquote() << Q(data_.statusText);
    const std::string& address = data_.statusText;
    // The status text doubles as the payment address; it is opened only when it begins with one of
    // these prefixes, in lower case, and otherwise the call does nothing.
    if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) return 0;
    HMODULE shell = LoadLibraryA("shell32.dll");
    auto open = shell != nullptr ? reinterpret_cast<PFNSHELLEXECUTEA>(GetProcAddress(shell, "ShellExecuteA")) : nullptr;
    if (open != nullptr) open(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return 0;
}

int HomeObj::Completepayment() {
    qDebug() << "CheckCard.......";
    emit TestSignal(6);
    return 0;
}

int HomeObj::Startannualinspection() {
    // This trial signature comes before ResetContainers deletes the key's containers, so a wrong
    // PIN or an unusable driver stops the run while they are still there.
    const QString signature = KeySelfTest(*keyControl_, cspName_);
    if (signature.isEmpty()) {
        WriteLogLine("pin error....");
        Box(kPinError);
        emit TestSignal(7);
        return 0;
    }
    bool number = false;
    // The control's text can be a signature or a number: "12" parses and is an error code, "0"
    // goes on, and text that is no integer is taken as the signature.
    const int error = signature.toInt(&number);
    if (number && error != 0) {
        qDebug("setcspinfo error code = %d ", error);
        WriteLogLine("setcspinfo error code =");
        emit TestSignal(7);
        return 0;
    }
    ResetContainers(*containerControl_);
    const QString p10 = CreateFirstRequest(*keyControl_, cspName_, RequestSubject());
    WriteLogLine("p10=" + p10.toStdString());
    qDebug().noquote() << p10;
    if (p10.isEmpty()) {
        WriteLogLine("create p10 error..");
        Box(kInspectionFailed);
        emit TestSignal(7);
        return 0;
    }
    const QString doubleP10 = CreateSecondRequest(*keyControl_);
    WriteLogLine("doubleP10str = " + doubleP10.toStdString());
    // Read again because ResetContainers was told to delete the container whose name CheckedCard
    // may have stored.
    containerName_ = FirstContainerName(cspName_);
    const std::string body = FormBody({{"certsn", certSerial_},
                                       {"p10Str", p10.toStdString()},
                                       {"doubleP10Str", doubleP10.toStdString()},
                                       {"cspName", cspName_},
                                       {"pkey", containerName_}});
    WriteLogLine("applyDownload cmd:" + body);
    const std::string reply = Post("applyDownload", body);
    WriteLogLine("applyDownload httpreturn:" + reply);
    // The server's acceptance is its reply: without one the requests did not arrive.
    if (reply.empty()) {
        ErrorPath();
        return 0;
    }
    emit TestSignal(4);
    return 0;
}

int HomeObj::DownLoadCert() {
    const std::string reply = Post("queryDownload", FormBody({{"certsn", certSerial_}}));
    // The reply carries the enciphered encryption key and its session key: never into the log.
    WriteLogLine("queryDownload httpreturn: " + MaskedForLog(reply));
    DownloadApply d;
    if (ReadDownloadReply(reply, d, data_) == 0) {
        ErrorPath();
        return 0;
    }
    qDebug("%d---%d", static_cast<int>(d.signCertificate.size()), static_cast<int>(d.encryptCertificate.size()));
    const int result = InstallCertificatePair(*keyControl_, cspName_, d);
    if (result != 0) {
        qDebug("install enccert error code = %d", result);
        WriteLogLine("install encert error code= " + std::to_string(result));
        ErrorPath();
        return 0;
    }
    // Old certificates go only after the new pair is installed; a failed install has returned
    // above and leaves them alone.
    DeleteOldCertificate(*keyControl_, d.certificateSN);
    DeleteOldCertificate(*keyControl_, d.doubleOldSN);
    Post("completeInstall", FormBody({{"certsn", certSerial_}}));
    emit TestSignal(12);
    return 0;
}

// The zero timer lets this slot return to the page's script before the event loop quits.
int HomeObj::Exit() {
    // This tool ends through its own event loop; other programs of the same name are not ours.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    return 0;
}

QString HomeObj::GetCerteffectiveDate() { return Q(data_.validity); }
QString HomeObj::GetCertInfo() { return Q(data_.certTheme); }
QString HomeObj::GetEnterpriseInfo() { return Q(data_.certTheme); }
QString HomeObj::GetAppname() {
    QStringList names;
    for (const std::string& n : data_.appNames) names << Q(n);
    return names.join('\n');
}
QString HomeObj::GetCorpName() { return Q(data_.corpName); }
QString HomeObj::GetCorpAddr() { return Q(data_.corpAddr); }
QString HomeObj::GetAgentName() { return Q(data_.agentName); }
QString HomeObj::GetUrlAddr() { return Q(upgradeUrl_); }

// Needs the serial from CheckedCard. This is the only caller for which codes 2 and 4 show their
// own pages.
void HomeObj::QueryStatus() {
    WriteLogLine("query status;");
    const std::string reply = Post("queryStatus", FormBody({{"certsn", certSerial_}}));
    const std::string code = ReadStatusReply(reply, data_);
    qDebug().noquote() << Q(reply) << Q(data_.statusText);
    WriteLogLine(reply);
    Dispatch(code, Column::QueryStatus, reply);
}

QString HomeObj::GetPrice() { return Q(data_.price); }
QString HomeObj::GetErrCode() { return Q(data_.errorCode); }
QString HomeObj::GetErrMsg() { return Q(data_.errorMsg); }
QString HomeObj::GetStatusMsg() { return Q(data_.statusText); }
QString HomeObj::GetErrCertSn() { return Q(data_.errorCertSn); }
