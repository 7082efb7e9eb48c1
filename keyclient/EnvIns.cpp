// The environment page. Checks run on the GUI thread and block it while they fetch and probe;
// each shows its outcome only on the page (never a message box, never the log). The page is
// outside input only in what it asks for: onCheck() and onRepair(1..5).
#include "keyclient/EnvIns.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QPainter>
#include <QPixmap>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <cstdio>
#include <cstring>

#include "keyclient/DownloadLists.h"
#include "keyclient/EnvInsScript.h"
#include "keyclient/OldDriver.h"
#include "keyclient/Pages.h"
#include "keyclient/check/HttpFunctions.h"
#include "keyclient/check/KeyClientCheck.h"
#include "keyclient/check/SystemServices.h"
#include "update/common/UpdaterVort.h"
#include "update/common/SignedList.h"
#include "vort/MachineRoot.h"
#include "vort/ui/UiService.h"

namespace {

constexpr char kClientListUrlPath[] = "/keyclient/keyclientFileList.xml";
constexpr char kClientList[] = "files/keyclientFileList.xml";

struct ItemIcons {
    const char* good;
    const char* warning;
};
// Indexed by item number less one, like switches_ and offered_: 1 client files, 2 network, 3 key
// driver, 4 web controls, 5 root certificate. showIcon(3, false) therefore takes the warning
// picture of the third row.
const ItemIcons kIcons[5] = {
    {"images/EnvIns/File-safe.png", "images/EnvIns/File-waring.png"},
    {"images/EnvIns/Net-safe.png", "images/EnvIns/Net-waring.png"},
    {"images/EnvIns/Driver-safe.png", "images/EnvIns/Driver-waring.png"},
    {"images/EnvIns/ocx-safe.png", "images/EnvIns/ocx-waring.png"},
    {"images/EnvIns/Cert-safe.png", "images/EnvIns/Cert-waring.png"},
};

constexpr char kFilesGood[] = "文件完整!";
constexpr char kFilesBad[] = "文件不完整或非最新版本，请关闭并重新启动本软件!";
constexpr char kFilesBadAtStart[] = "文件不完整或非最新版本，请关闭并重新启动本软件";
constexpr char kDriverGood[] = "驱动程序正常!";
constexpr char kNoKey[] = "UsbKey没插入!";
constexpr char kDriverBad[] = "驱动程序出错!";
constexpr char kNetworkGood[] = "网络正常!";
constexpr char kNetworkBad[] = "网络不可用!";
constexpr char kControlsMissing[] = "系统缺少插件或者插件不是最新版本!";
constexpr char kControlsGood[] = "插件完整!";
constexpr char kControlsOutdated[] = "网页插件有更新,点修复按钮更新!";
constexpr char kRootGood[] = "根证书正常!";
constexpr char kRootBad[] = "根证书读取失败!";

// The values of QMessageBox::Yes and QMessageBox::No. msgbox() answers in them, while the dialog
// service answers with the Windows button codes.
constexpr int kQtYes = 0x4000, kQtNo = 0x10000;

}  // namespace

EnvIns::EnvIns(keyclient::EnvironmentParts parts, QWidget* parent, const std::string& programFolder)
    : QWidget(parent), parts_(std::move(parts)), programFolder_(programFolder) {
    setObjectName("EnvIns");
    resize(920, 410);
    setMinimumSize(798, 350);
    setMaximumSize(920, 520);
    logger_ = std::make_unique<vort::update::FileLogger>(vort::update::FileLogger::Variant::Keyclient, "EnvIns",
                                                         std::string(), programFolder_);
    // "Update" stands before "Update\\vort" because CreateDirectoryA does not make missing
    // parents. The names are relative to the current directory, and folders that exist already are
    // passed over.
    for (const char* folder : {"cert", "driver", "activex", "files", "Update", "Update\\vort"})
        CreateDirectoryA(folder, nullptr);
    // The queue works through this page as its host: it calls back into the showIcon, showText,
    // checkEnable, message and thread-starting methods further down.
    queue_ = std::make_unique<keyclient::RepairQueue>(*this, std::string());
    uninstaller_ = new QProcess(this);
    connect(uninstaller_, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &EnvIns::processFinished);

    view_ = new QWebView(this);
    view_->setObjectName("webView");
    view_->setGeometry(0, 0, 920, 420);
    keyclient::SetUpWebView(view_);
    // The signal comes each time the page's script world is reset, and an object added earlier is
    // lost with it, so EnvInsObject is added again every time. The connection is made before
    // load() so that the first page has it too.
    connect(view_->page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, &EnvIns::creatJsObject);
    connect(view_, &QWebView::loadFinished, this, &EnvIns::onPageLoaded);
    view_->load(keyclient::PageFileUrl("Res\\ClientInfoWeb\\EnvIns.html"));
}

EnvIns::~EnvIns() {
    // The view stops its load when it goes with the widget's children: nothing reaches this
    // widget from it any more.
    view_->disconnect(this);
    // Without a removal there has been no wait, and nothing is left that could call back.
    if (!removalWait_) return;
    // The wait may be blocked on a text or a question for this widget: its pending calls are
    // dropped (which lets it go on) until it has seen the request to stop.
    removalWait_->disconnect(this);
    // The wait can stand in a blocking call that only this thread could serve. Removing the posted
    // call releases it, and since it may have posted another one meanwhile, the loop removes again
    // every 20 ms until the thread has ended.
    removalWait_->requestInterruption();
    while (!removalWait_->wait(20)) QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    // Qt aborts the process when a running thread object is destroyed, so this comes only after
    // wait() has succeeded.
    removalWait_.reset();
}

void EnvIns::creatJsObject() { view_->page()->mainFrame()->addToJavaScriptWindowObject("EnvInsObject", this); }

// The picture is stretched to the widget's present size; when it cannot be loaded the plain
// background stays.
void EnvIns::paintEvent(QPaintEvent*) {
    QPixmap back("Res/EnvIns/back.jpg");
    if (back.isNull()) return;
    QPainter painter(this);
    painter.drawPixmap(QRect(0, 0, width(), height()), back);
}

// Page output goes through here so that its order holds: statements kept before the load are
// replayed in the order given, and of two texts for one item the later one wins.
void EnvIns::runStatement(const QString& statement) {
    if (!pageLoaded_) {
        beforeLoad_.push_back(statement);
        return;
    }
    view_->page()->mainFrame()->evaluateJavaScript(statement);
}

// The start-up checks run before the page has loaded: what they showed reaches it now. A page
// that failed to load takes them as it is (its functions may be missing).
void EnvIns::onPageLoaded() {
    // Only the first load has statements to replay; a later loadFinished changes nothing.
    if (pageLoaded_) return;
    // The flag is set and the list swapped out before the replay, because an evaluated statement
    // may call back into a slot that shows something. That call then runs directly instead of
    // growing the vector being walked.
    pageLoaded_ = true;
    std::vector<QString> kept;
    kept.swap(beforeLoad_);
    for (const QString& statement : kept) view_->page()->mainFrame()->evaluateJavaScript(statement);
}

// item counts from 1 and must lie in 1..5, as the table is indexed without a check.
void EnvIns::showIcon(int item, bool good) {
    const ItemIcons& icons = kIcons[item - 1];
    runStatement(keyclient::SetIconStatement(item, QString::fromUtf8(good ? icons.good : icons.warning)));
}

void EnvIns::showText(int item, const char* utf8) {
    runStatement(keyclient::ShowDesStatement(item, QString::fromUtf8(utf8)));
}

// offered_ mirrors the page's buttons, and autoCheck() takes its verdict from it. It is set even
// while the statement still waits for the page to load, so the verdict does not depend on the
// page.
void EnvIns::showRepair(int item, bool show) {
    runStatement(keyclient::ShowRepairStatement(item, show));
    offered_.at(item - 1) = show;
}

// --- the checks ---------------------------------------------------------------------------------

bool EnvIns::checkFiles(Run run) {
    // The list is fetched afresh every time and kept only when the publisher signed it; without
    // it the file check fails as for a missing list.
    DeleteFileA(kClientList);
    DeleteFileA((std::string(kClientList) + ".p7s").c_str());
    const vort::update::Publisher publisher;
    std::string reason;
    // A refused list does not end the check: CheckFile still runs, fails without the list, and so
    // the page shows an outcome in every case.
    if (!keyclient::FetchSignedList(keyclient::UpdateServerUrl(kClientListUrlPath), kClientList, publisher, &reason).ok())
        logger_->LogVerbose("client file list not taken: %s", reason.c_str());
    int errorCode = 0, statusCode = 0;
    const bool good = CheckFile(&errorCode, &statusCode) == 1;
    logger_->LogVerbose("CheckFile: %d, errorCode %d, statusCode %d", good ? 1 : 0, errorCode, statusCode);
    if (good) {
        showIcon(1, true);
        showText(1, kFilesGood);
        return true;
    }
    showIcon(1, false);
    showText(1, run == Run::StartUp ? kFilesBadAtStart : kFilesBad);
    // Only the full check offers the button; at start-up the caller learns of the failure from the
    // -1 of checkStartFiles().
    if (run == Run::Full) showRepair(1, true);
    return false;
}

// Besides showing the outcome, this sets the flag that the download thread reads later. A working
// driver sets it, so a fresh download is announced as one replacing an old driver; a failing one
// clears it, and the download is announced as one for a missing driver.
void EnvIns::checkDriver() {
    int errorCode = 0, statusCode = 0;
    if (CheckKeyDriver(&errorCode, &statusCode) == 1) {
        showIcon(3, true);
        showText(3, kDriverGood);
        *oldDriver_ = true;
        return;
    }
    showIcon(3, false);
    // The first call only tells good from bad; this one also brings the name of the key's setup
    // program. The buffer is zeroed and at most 511 characters are taken, so the name ends
    // properly even when it fills the buffer.
    char name[512] = {};
    CheckKeyDriverEx(&errorCode, &statusCode, name);
    setupName_.assign(name, strnlen(name, sizeof name - 1));
    // An empty name is read as no key inserted, and then there is nothing to repair, so the button
    // is withdrawn.
    if (setupName_.empty()) {
        showText(3, kNoKey);
        showRepair(3, false);
    } else {
        showText(3, kDriverBad);
        showRepair(3, true);
    }
    *oldDriver_ = false;
}

void EnvIns::checkNetwork(Run run) {
    int errorCode = 0, statusCode = 0;
    if (CheckNetWork(&errorCode, &statusCode) == 1) {
        showIcon(2, true);
        showText(2, kNetworkGood);
        return;
    }
    showIcon(2, false);
    showText(2, kNetworkBad);
    // Only the automatic run offers this button, and through offered_ it makes autoCheck() return
    // 0. In a full run the icon and the text are the whole outcome.
    if (run == Run::Automatic) showRepair(2, true);
}

// Two stages: are the controls installed, and are they as new as the server's list. The second is
// asked only when the network answers, so installed controls count as complete while the client is
// offline.
void EnvIns::checkControls() {
    int errorCode = 0, statusCode = 0;
    if (CheckOcx(&errorCode, &statusCode) != 1) {
        showIcon(4, false);
        showText(4, kControlsMissing);
        showRepair(4, true);
        return;
    }
    // The good outcome is shown first and replaced below when the comparison with the server's
    // list returns 0.
    showIcon(4, true);
    showText(4, kControlsGood);
    if (CheckNetWork(&errorCode, &statusCode) == 1 && CheckOcxFromXml(&errorCode, &statusCode) == 0) {
        showIcon(4, false);
        showText(4, kControlsOutdated);
        showRepair(4, true);
    } else {
        showRepair(4, false);
    }
}

void EnvIns::checkRoot(Run run) {
    int errorCode = 0, statusCode = 0;
    if (CheckRootCert(&errorCode, &statusCode) == 1) {
        showIcon(5, true);
        showText(5, kRootGood);
        return;
    }
    showIcon(5, false);
    showText(5, kRootBad);
    // In an automatic run the button is withdrawn rather than offered. A bad root certificate then
    // shows its warning, but does not by itself turn the result of autoCheck() to 0.
    showRepair(5, run == Run::Full);
}

// An operation given in parts_ replaces the page's own check completely, its return value
// included.
int EnvIns::checkStartFiles() {
    if (parts_.checkStartFiles) return parts_.checkStartFiles();
    return checkFiles(Run::StartUp) ? 0 : -1;
}

// switches_[n - 1] turns item n on. A failed file check ends the run, so the other items keep what
// they showed before.
void EnvIns::Btn_CheckSystemClick() {
    if (switches_[0] && !checkFiles(Run::Full)) return;
    if (switches_[2]) checkDriver();
    if (switches_[1]) checkNetwork(Run::Full);
    if (switches_[3]) checkControls();
    if (switches_[4]) checkRoot(Run::Full);
}

// The result is drawn from the buttons on offer, not from the checks' outcomes. Item 1 is neither
// checked nor withdrawn here, so a file repair still on offer from an earlier full check gives 0
// even when items 2 to 5 are well.
int EnvIns::autoCheck() {
    if (parts_.autoCheck) return parts_.autoCheck();
    // A switch that is off keeps its item as it is, repair button included.
    for (int item : {2, 3, 4, 5})
        if (switches_.at(item - 1)) showRepair(item, false);
    if (switches_[2]) checkDriver();
    if (switches_[1]) checkNetwork(Run::Automatic);
    if (switches_[3]) checkControls();
    if (switches_[4]) checkRoot(Run::Automatic);
    for (bool offered : offered_)
        if (offered) return 0;
    return 1;
}

void EnvIns::startFileUpdate() {
    if (parts_.startFileUpdate) {
        parts_.startFileUpdate();
        return;
    }
    // The host is read again for each request, so a changed setting takes effect without a
    // restart.
    std::string host;
    GetUpdateServerHost(host);
    queue_->setUpdateHost(host);
    queue_->request(keyclient::TASK_UPDATE_KEYCLIENT);
}

void EnvIns::OnUpdaterMsg(WPARAM wParam, LPARAM lParam) {
    if (parts_.onUpdaterMsg) {
        parts_.onUpdaterMsg(wParam, lParam);
        return;
    }
    // The queue keeps its own copy of the flag, so it is brought up to date before the message is
    // handled; a check may have changed it since the last one.
    queue_->oldDriver = *oldDriver_;
    queue_->onUpdaterMsg(wParam);
}

// Looks for the built-in Administrators group among the groups of the process token. Every failure
// on the way answers false, which callers treat as not being an administrator.
bool EnvIns::isAdministrator(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    // The reply is read in place as TOKEN_GROUPS, which holds pointers, hence the alignment. A
    // token whose groups need more than 1024 bytes makes the query fail, and the answer is then
    // false.
    alignas(8) BYTE buffer[1024];
    DWORD length = 0;
    const bool read = GetTokenInformation(token, TokenGroups, buffer, sizeof buffer, &length) != FALSE;
    CloseHandle(token);
    if (!read) return false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Two sub-authorities, 32 and 544, below the NT authority form S-1-5-32-544, the group's
    // identifier on every Windows system whatever its local name. AllocateAndInitializeSid
    // requires the matching FreeSid below.
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins))
        return false;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer);
    bool found = false;
    for (DWORD i = 0; i < groups->GroupCount && !found; ++i) found = EqualSid(groups->Groups[i].Sid, admins) != FALSE;
    FreeSid(admins);
    return found;
}

// The call also refreshes keyName_ and keySetupName_, which removeOldDriver() needs later to find
// the uninstaller and to set up the wait.
bool EnvIns::isDriverDownloadCurrent() { return keyclient::isDriverDownloadCurrent(keyName_, keySetupName_); }

// --- slots --------------------------------------------------------------------------------------

void EnvIns::onCheck() { Btn_CheckSystemClick(); }

// The number comes from the page's script; values outside 1..5 are ignored.
void EnvIns::onRepair(int index) {
    switch (index) {
    case 1: on_btn_FileFix_clicked(); break;
    case 2: on_btn_NetFix_clicked(); break;
    case 3: on_btn_DriverFix_clicked(); break;
    case 4: on_btn_OcxFix_clicked(); break;
    case 5: on_btn_RootCertsFix_clicked(); break;
    default: break;
    }
}

// Collects the repairs that are due and hands them to the queue in one request. Items 3 and 4 need
// administrator rights; without them the user is told, and the switch goes off and stays off for
// later checks too.
void EnvIns::Btn_FixSystemClick() {
    if (parts_.repairAll) {
        parts_.repairAll();
        return;
    }
    // The client files are part of every repair-all, so their switch is turned on and their task
    // is added below without a condition.
    switches_[0] = true;
    if (switches_[2] && !isAdministrator()) {
        showMessage("修复驱动请以管理员权限运行程序!");
        switches_[2] = false;
    }
    if (switches_[3] && !isAdministrator()) {
        showMessage("修复插件请以管理员权限运行程序!");
        switches_[3] = false;
    }
    std::vector<int> tasks;
    int errorCode = 0, statusCode = 0;
    // The controls are queued only when the server can be reached and its list shows them as
    // outdated.
    if (switches_[3] && CheckNetWork(&errorCode, &statusCode) == 1 && CheckOcxFromXml(&errorCode, &statusCode) == 0)
        tasks.push_back(keyclient::TASK_UPDATE_ACTIVEX);
    if (switches_[2]) {
        char name[512] = {};
        // Three cases follow. A failing driver with a setup name is queued; a failing one without
        // a name means no key, and only the text is shown; a working one is queued as an old
        // driver when the network answers and the downloaded setup program is not current. The
        // network is probed first because the last question fetches the driver list.
        const bool driverGood = CheckKeyDriverEx(&errorCode, &statusCode, name) == 1;
        setupName_.assign(name, strnlen(name, sizeof name - 1));
        if (!driverGood && !setupName_.empty()) {
            tasks.push_back(keyclient::TASK_UPDATE_UKEYDRIVER);
        } else if (!driverGood) {
            showText(3, kNoKey);
            showRepair(3, false);
        } else if (CheckNetWork(&errorCode, &statusCode) == 1 && !isDriverDownloadCurrent() && !setupName_.empty()) {
            *oldDriver_ = true;
            tasks.push_back(keyclient::TASK_UPDATE_UKEYDRIVER);
        }
    }
    if (switches_[4]) tasks.push_back(keyclient::TASK_UPDATE_ROOTCERT);
    tasks.push_back(keyclient::TASK_UPDATE_KEYCLIENT);
    std::string host;
    GetUpdateServerHost(host);
    queue_->setUpdateHost(host);
    queue_->oldDriver = *oldDriver_;
    queue_->requestAll(tasks);
}

// --- the repair queue's host --------------------------------------------------------------------

void EnvIns::showIcon(int item, const std::string& path) {
    // Takes any picture path, unlike the overload with a bool. Pass a std::string: a plain string
    // literal would convert to bool and choose the other overload without a warning.
    runStatement(keyclient::SetIconStatement(item, QString::fromStdString(path)));
}

void EnvIns::showText(int item, const std::string& utf8) { showText(item, utf8.c_str()); }

void EnvIns::checkEnable(bool enable) { runStatement(keyclient::CheckEnableStatement(enable)); }

void EnvIns::showMessage(const std::string& utf8) {
    vort::ui::DialogRequest box;
    box.kind = vort::ui::kMessageBox;
    box.text = utf8;
    box.flags = MB_OK;
    vort::ui::UiService::Instance().Show(box);
}

void EnvIns::inform(const std::string& titleUtf8, const std::string& utf8) {
    vort::ui::DialogRequest box;
    box.kind = vort::ui::kMessageBox;
    box.caption = titleUtf8;
    box.text = utf8;
    box.flags = MB_OK | MB_ICONINFORMATION;
    vort::ui::UiService::Instance().Show(box);
}

// Yes is the default button, and every answer other than IDYES counts as no.
bool EnvIns::askYesNo(const std::string& utf8) {
    vort::ui::DialogRequest box;
    box.kind = vort::ui::kMessageBox;
    box.text = utf8;
    box.flags = MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON1;
    return vort::ui::UiService::Instance().Show(box).button == IDYES;
}

bool EnvIns::runCommandLine(const std::vector<std::string>& argv) {
    // argv[0] is the program. The process handle is closed at once and nobody waits, so true means
    // started, not finished or successful.
    HANDLE process = keyclient::StartProgramWithArguments(argv);
    if (process == nullptr) {
        logger_->LogVerbose("cannot start %s: %lu", argv.empty() ? "" : argv[0].c_str(),
                            static_cast<unsigned long>(GetLastError()));
        return false;
    }
    CloseHandle(process);
    return true;
}

void EnvIns::startDriverListThread() { keyclient::driverListThread(this); }

void EnvIns::startControlListThread() { keyclient::controlListThread(this); }

// Uninstalls the old driver, then lets the copier install the new one. The uninstall records are
// looked up by the key name that the last isDriverDownloadCurrent() call stored.
void EnvIns::removeOldDriver() {
    const std::vector<UninstallEntry> records = keyclient::ReadUninstallRecords("UninstallDrivers.xml", keyName_);
    const keyclient::OldDriverRemoval removal = keyclient::FindOldDriverUninstaller(records, GetOsBits());
    logger_->LogVerbose("%s", removal.why.c_str());
    // Without an uninstaller to wait for, the new driver is installed at once.
    if (removal.argv.empty()) {
        // A failed hand-off is broadcast with the same code as a failed download, so it is handled
        // on the same path as that one.
        if (!queue_->handOffToCopier("update/vortdriver.xml", false)) vort::update::BroadcastUpdater(WM_UPDATER_VORT_FAIL);
        return;
    }
    QStringList arguments;
    // Starts at 1 because argv[0] is the program itself. The records are in the system code page,
    // hence the local 8-bit conversion.
    for (size_t i = 1; i < removal.argv.size(); ++i) arguments << QString::fromLocal8Bit(removal.argv[i].c_str());
    // Detached: the uninstaller goes on when the client ends before it.
    uninstaller_->setProgram(QString::fromLocal8Bit(removal.argv[0].c_str()));
    uninstaller_->setArguments(arguments);
    if (!uninstaller_->startDetached()) {
        logger_->LogVerbose("the uninstaller %s cannot start: the new driver is installed at once", removal.argv[0].c_str());
        if (!queue_->handOffToCopier("update/vortdriver.xml", false)) vort::update::BroadcastUpdater(WM_UPDATER_VORT_FAIL);
        return;
    }
    if (removalWait_ && removalWait_->isRunning()) return;  // one removal at a time
    // The assignment destroys the previous wait, which is allowed only because the test above has
    // shown it is no longer running. The log callback holds a copy of the folder and opens its own
    // FileLogger, so it needs nothing of this widget.
    removalWait_ = std::make_unique<keyclient::OldDriverWait>(
        removal.waitPath, keySetupName_, removalTickMs_, [this] { return queue_->handOffToCopier("update/vortdriver.xml", false); },
        [folder = programFolder_](const std::string& line) {
            vort::update::FileLogger(vort::update::FileLogger::Variant::Keyclient, "EnvIns", std::string(), folder)
                .LogVerbose("%s", vort::ui::ToAnsi(line).c_str());
        });
    // The blocking connection runs msgbox() on the widget's thread and hands its answer back to
    // the wait, which stands still meanwhile. Emitted from the widget's own thread it would
    // deadlock.
    connect(removalWait_.get(), &keyclient::OldDriverWait::msgbox_signal, this, &EnvIns::msgbox, Qt::BlockingQueuedConnection);
    connect(removalWait_.get(), &keyclient::OldDriverWait::lblsettext_signal, this, &EnvIns::lblsettext,
            Qt::BlockingQueuedConnection);
    // Started only after both signals are connected, so that no early question or text is lost.
    removalWait_->start();
}

void EnvIns::quit() { QCoreApplication::exit(0); }

// The text is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands.
void EnvIns::log(const std::string& utf8) { logger_->LogVerbose("%s", vort::ui::ToAnsi(utf8).c_str()); }

void EnvIns::processFinished(int, QProcess::ExitStatus) {}

int EnvIns::msgbox(QString title, QString text) {
    vort::ui::DialogRequest box;
    box.kind = vort::ui::kMessageBox;
    box.caption = title.toStdString();
    box.text = text.toStdString();
    box.flags = MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON1;
    return vort::ui::UiService::Instance().Show(box).button == IDYES ? kQtYes : kQtNo;
}

// The wait's progress belongs to the driver, so it goes to item 3.
void EnvIns::lblsettext(QString str) { runStatement(keyclient::ShowDesStatement(3, str)); }

// Carries out the repair of one item, unless parts_ supplies its own. The cases for the driver and
// the controls only set a repair going, so their text asks the user to check again afterwards; the
// root certificate repair knows its result at once.
void EnvIns::repair(int item) {
    if (parts_.repair) {
        parts_.repair(item);
        return;
    }
    switch (item) {
    case 1:
        startFileUpdate();
        showRepair(1, false);
        break;
    case 3: {
        runStatement("showRepairFromQt(3,0)");
        // The statement above goes past showRepair(), so the mark is cleared by hand here;
        // otherwise autoCheck() could still count the button as offered.
        offered_[2] = false;
        showText(3, "修复完成后，请重新检测！");
        // The authority's driver download page on the update server, the key's setup program
        // named as one path segment.
        std::string host;
        GetUpdateServerHost(host);
        // The host becomes part of an address opened in the browser, so one that is not acceptable
        // ends the repair before the address is built.
        if (!keyclient::RepairQueue::IsAcceptableHost(host)) {
            logger_->LogVerbose("update server host refused: %s", host.c_str());
            break;
        }
        QString name = QString::fromStdString(vort::ui::FromAnsi(setupName_));
        // Percent-encoding turns a slash into %2F, so "a/b.exe" stays one segment, but it leaves
        // dots alone: "." or ".." would be resolved as a step in the path. Such a name is emptied.
        if (name == "." || name == "..") name.clear();
        const QUrl page("http://" + QString::fromStdString(host) + "/download/EXEdownload/" +
                            QString::fromLatin1(QUrl::toPercentEncoding(name)),
                        QUrl::StrictMode);
        if (!page.isValid() || !QDesktopServices::openUrl(page))
            logger_->LogVerbose("the driver download page cannot be opened");
        break;
    }
    case 4: {
        OutputDebugStringA("ocx fix...");
        showRepair(4, false);
        showText(4, "修复完成后，请重新检测！");
        // The package runs only when the publisher signed it.
        const vort::update::Publisher publisher;
        // Verify comes first, and its failure keeps the program from starting. Success here means
        // only that the package was started, so the text set above stays; a failure replaces it.
        if (publisher.Verify("setup.exe") != 0 || !runCommandLine({"setup.exe"})) {
            logger_->LogVerbose("setup.exe not run: its signature does not verify or it cannot start");
            showIcon(4, false);
            showText(4, "控件修复失败!");
        }
        break;
    }
    case 5: {
        // A missing library or function is a failed repair.
        int result = -1;
        if (HMODULE lib = LoadLibraryA("VORTRootCerts.dll")) {
            // The function must run before FreeLibrary, since its address is void once the library
            // is unloaded.
            if (auto fix = reinterpret_cast<int (*)()>(GetProcAddress(lib, "MR_FixRootCerts"))) result = fix();
            FreeLibrary(lib);
        }
        // Only 0 counts as success and withdraws the button; after a failure the button stays as
        // it was, so the repair can be tried again.
        if (result == 0) {
            showIcon(5, true);
            showText(5, "根证书安装完成");
            showRepair(5, false);
        } else {
            showIcon(5, false);
            showText(5, "根证书安装异常");
        }
        OutputDebugStringA("rootcerts fix...");
        break;
    }
    default:
        break;
    }
}

void EnvIns::on_btn_DriverFix_clicked() { repair(3); }

void EnvIns::on_btn_OcxFix_clicked() { repair(4); }

void EnvIns::on_btn_NetFix_clicked() { OutputDebugStringA("net fix..."); }

void EnvIns::on_btn_RootCertsFix_clicked() { repair(5); }

void EnvIns::on_btn_FileFix_clicked() { repair(1); }
