// The launcher. A downloaded copier replaces the installed one only when the signed list kept
// beside the copy list verifies against the publisher and names update.exe with the new copier's
// MD5, and the copier's own signature verifies; an unverified one is left where it is and the
// installed copier runs instead.
#include "update/starter/StarterDlg.h"

#include <windows.h>


#include <QApplication>

#include <cstdio>

#include "update/common/Launch.h"
#include "update/common/SignedList.h"
#include "update/common/UpdateList.h"
#include "update/common/UpdaterVort.h"
#include "vort/ui/UiService.h"

namespace {

// Relative to the working folder, so main() has to enter the program folder first. MainFunc takes
// the mere presence of this list as a pending update.
constexpr const char* kPendingList = "update/vortmain.xml";

std::string Ansi(const char* utf8) { return vort::ui::ToAnsi(utf8); }

// Succeeds for folders as well as files; INVALID_FILE_ATTRIBUTES is the one answer taken as
// absent.
bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// The update server host of "./data/network.ini".
std::string ServerHost() {
    // A missing URL leaves the host name empty and a missing PORT gives 80; URL=localhost with
    // PORT=8080 becomes "localhost:8080".
    char url[260] = {0};
    GetPrivateProfileStringA("SERVICE2", "URL", "", url, sizeof url, "./data/network.ini");
    int port = static_cast<int>(GetPrivateProfileIntA("SERVICE2", "PORT", 80, "./data/network.ini"));
    char host[300];
    std::snprintf(host, sizeof host, "%s:%d", url, port);
    return host;
}

}  // namespace

CStarterDlg::CStarterDlg() : QWidget(nullptr) {
    setObjectName("CStarterDlg");
    setWindowTitle("starter");
    setFixedSize(306, 185);  // 204 by 114 dialog units of "宋体" 9
    picture_ = new QLabel(this);  // bitmap 129
    // Picture and text stack to the window's height: 137 + 48 = 185. Both labels are children of
    // the window, which deletes them.
    picture_->setGeometry(0, 0, 306, 137);
    picture_->setStyleSheet("background-color: rgb(40, 90, 140);");
    text_ = new QLabel(this);  // 1000
    text_->setObjectName("text");
    text_->setGeometry(0, 137, 306, 48);
    text_->setAlignment(Qt::AlignCenter);
    text_->setText(QString::fromUtf8("正在启动证书客户端，请稍后"));
}

CStarterDlg::~CStarterDlg() = default;

void CStarterDlg::Start() {
    log_ = std::make_unique<vort::update::FileLogger>(vort::update::FileLogger::Variant::Starter, "NULL",
                                                      "Log\\starter.log");
    // Created before the timer starts, so a broadcast from the repair run that MainFunc may launch
    // finds the receiver in place. The handler captures this, hence the receiver is a member and
    // goes with the window.
    ear_ = std::make_unique<vort::ui::BroadcastReceiver>([this](UINT message, WPARAM wParam, LPARAM) {
        if (message == vort::update::UpdaterMessage()) OnUpdaterVort(wParam);
    });
    timer_.Start(0, [this] {
        // Stopped before the step, so that no further tick can run it again.
        timer_.Stop();
        MainFunc();
    });
}

void CStarterDlg::MainFunc() {
    // Start() has normally made the logger; this covers a direct call of MainFunc().
    if (!log_) log_ = std::make_unique<vort::update::FileLogger>(vort::update::FileLogger::Variant::Starter, "NULL",
                                                                 "Log\\starter.log");
    CreateDirectoryA("update", nullptr);
    log_->LogVerbose("MainFunc()");
    if (Exists(kPendingList)) {
        log_->LogVerbose("vortmain.xml is have");
        HandOver(kPendingList);
        End();
        log_->LogVerbose("EndDialog");
        return;
    }
    // Without a pending list the client is started. Only a failed start goes on to the repair
    // question, and after either answer the window stays open to show broadcasts.
    if (vort::update::LaunchAndSettle("keyclient.exe")) {
        End();
        return;
    }
    if (MessageBoxA(nullptr, Ansi("无法开启Vivevuva客户端，可通过升级修复").c_str(), Ansi("客户端问题").c_str(),
                    MB_YESNO) == IDYES) {
        const std::string host = ServerHost();
        vort::update::LaunchAndSettle("updfetch.exe -nvort -whttp://" + host + "/keyclient/keyclientFileList.xml -bhttp://" +
                                      host + "/keyclient/ -tdata/keyclientFileList.xml -fupdate/vortmain.xml");
    }
}

void CStarterDlg::OnUpdaterVort(WPARAM code) {
    switch (code) {
    case WM_UPDATER_VORT_SUCCESS: text_->setText(QString::fromUtf8("目前已经是最新版本了!")); break;
    case WM_UPDATER_VORT_FAIL: text_->setText(QString::fromUtf8("下载更新包失败，您可以稍后再次尝试")); break;
    case WM_UPDATER_VORT_LIST_READY: text_->setText(QString::fromUtf8("正在进行下载更新包")); break;
    case WM_UPDATER_VORT_PROMPT_OVERWRITE:
        text_->setText(QString::fromUtf8("更新包下载结束, 进行更新中"));
        // With No the list is not touched here, so a later start that still finds it hands over
        // then.
        if (MessageBoxA(nullptr, Ansi("是否退出本客户端完成系统更新").c_str(), Ansi("更新").c_str(), MB_YESNO) == IDYES) {
            HandOver(kPendingList);
            End();
        }
        break;
    default: break;
    }
}

void CStarterDlg::HandOver(const std::string& listPath) {
    // PlaceNewCopier decides which copier is run; with "./update.exe" the command becomes
    // "./update.exe -nvort -wupdate/vortmain.xml".
    const std::string copier = vort::update::PlaceNewCopier(listPath, *log_);
    const std::string command = copier + " -nvort -w" + listPath;
    log_->LogVerbose("RunExe:%s", command.c_str());
    vort::update::LaunchAndSettle(command);
}

void CStarterDlg::End() {
    ended_ = true;
    close();
    QApplication::quit();
}
