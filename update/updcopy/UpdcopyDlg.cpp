/*
 * Runs the copy thread and turns what it reports into window changes and questions. The thread
 * calls Post and the two progress setters, and each queues its work onto the GUI thread, so
 * widgets are touched only there. Status text takes another way: the thread stores it in shared_
 * and a timer here reads it. A run that is over leaves through Finish, which joins the thread and
 * quits the event loop; closing during a run goes through CloseByUser, which broadcasts the
 * failure and ends the process.
 */
#include "update/updcopy/UpdcopyDlg.h"

#include <windows.h>

#include <QApplication>
#include <QCloseEvent>
#include <QMetaObject>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

#include "update/common/Launch.h"
#include "update/common/UpdaterVort.h"
#include "vort/ui/UiService.h"

using namespace vort::updcopy;

namespace {

std::string Ansi(const char* utf8) { return vort::ui::ToAnsi(utf8); }

}  // namespace

CUpdcopyDlg::CUpdcopyDlg(CopyOptions options, vort::update::FileLogger& log)
    : QWidget(nullptr), options_(std::move(options)), log_(log) {
    setObjectName("CUpdcopyDlg");
    setWindowTitle(QString::fromUtf8("更新中"));
    setFixedSize(336, 90);  // 224 by 55 dialog units of "宋体" 9
    QFont font(QString::fromUtf8("宋体"));
    font.setPointSize(9);
    setFont(font);
    progress_ = new QProgressBar(this);  // 1000
    progress_->setGeometry(10, 16, 315, 22);
    progress_->setTextVisible(false);
    status_ = new QLabel(this);  // 1001
    status_->setObjectName("status");
    status_->setGeometry(10, 50, 315, 18);
    status_->setAlignment(Qt::AlignCenter);
}

CUpdcopyDlg::~CUpdcopyDlg() { thread_.Detach(); }

void CUpdcopyDlg::Start() {
    if (vort::ui::UiService::DisplayAvailable()) {
        raise();
        activateWindow();
    }
    timer_.Start(1000, [this] { status_->setText(QString::fromUtf8(vort::ui::FromAnsi(shared_.Status()).c_str())); });
    log_.LogVerbose("update OnInitDialog");
    // The thread works on this window's options_, shared_ and log_ by reference, so the window
    // must outlive it; Finish joins it before quitting.
    thread_.Start([this] { CopyThread(options_, shared_, *this, log_); });
}

// Returns to the copy thread at once. The answer to WM_UPDATER_ASK_KILL comes back through
// shared_.agreed, and since only WM_UPDATER_INFO is delayed, a question can overtake an earlier
// notice.
void CUpdcopyDlg::Post(UINT message, WPARAM wParam) {
    QMetaObject::invokeMethod(
        this,
        [this, message, wParam] {
            if (message == WM_UPDATER_ASK_KILL) {
                OnAskKill();
            } else if (message == WM_UPDATER_INFO) {
                // The window waits 100 ms before acting on the message.
                QTimer::singleShot(100, this, [this, wParam] { OnUpdaterInfo(wParam); });
            }
        },
        Qt::QueuedConnection);
}

void CUpdcopyDlg::SetProgressRange(int low, int high) {
    QMetaObject::invokeMethod(this, [this, low, high] { progress_->setRange(low, high); }, Qt::QueuedConnection);
}

// With three entries the range is 0 to 4: the bar starts at 1 and moves to 2, 3 and 4 as the
// entries are handled, so it is full before registering and running begin.
void CUpdcopyDlg::SetProgressPos(int pos) {
    QMetaObject::invokeMethod(this, [this, pos] { progress_->setValue(pos); }, Qt::QueuedConnection);
}

void CUpdcopyDlg::OnUpdaterInfo(WPARAM wParam) {
    if (finishing_) return;  // the window is closing: nothing more is shown
    switch (wParam) {
    case CMD_CLOSE: Finish(); break;
    case CMD_DISK_FULL: MessageBoxA(nullptr, Ansi("磁盘空间不够，启动磁盘清理程序").c_str(), "", MB_OK); break;
    case CMD_FILE_IN_USE:
        MessageBoxA(nullptr, Ansi("更新文件被使用中，需要完全退出主程序才可以继续更新").c_str(), "", MB_OK);
        break;
    case CMD_SUCCESS_PROMPT_QUIT:
        if (options_.mode == "active" &&
            MessageBoxA(nullptr, Ansi("更新完成, 是否重新开启主程序").c_str(), Ansi("更新").c_str(), MB_YESNO) == IDYES)
            StartNoWait("keyclient.exe");
        Finish();
        break;
    default: break;
    }
}

void CUpdcopyDlg::OnAskKill() {
    int answer = MessageBoxA(nullptr, Ansi("强制结束Mirelon客户端以便更新程序能够继续运行么").c_str(), "", MB_YESNO);
    if (answer != IDYES) {
        CloseByUser();
        return;
    }
    // Releases the copy thread from its wait. It starts a new count of kInUseRetries, which gives
    // the programs below time to end before it would ask again.
    shared_.agreed = true;
    for (const char* name : {"keyclient.exe", "VortInfoMgr.exe"})
        StartNoWait(std::string("taskkill /F /im \"") + name + "\"");
}

void CUpdcopyDlg::Finish() {
    if (finishing_) return;
    // Set before the join so that a later message or close request does nothing. Joining on the
    // GUI thread cannot deadlock on the window calls, because the copy thread queues them without
    // waiting.
    finishing_ = true;
    // With no entries (or after the end message) the copy thread is done or about to be.
    thread_.Join();
    QApplication::quit();
}

void CUpdcopyDlg::CloseByUser() {
    if (finishing_) return;
    if (!thread_.Running()) {
        Finish();
        return;
    }
    if (shared_.SendEnd(WM_UPDATER_VORT_FAIL)) log_.LogVerbose("window closed before the end of the run");
    // The copy thread may be waiting for a program; what was copied so far stays in place.
    ::_exit(0);
}

void CUpdcopyDlg::closeEvent(QCloseEvent* e) {
    // Refusing the event keeps Qt from closing the window by itself, so CloseByUser decides how
    // the program ends.
    e->ignore();
    CloseByUser();
}
