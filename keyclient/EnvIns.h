// The environment page: the local page "Res\ClientInfoWeb\EnvIns.html" in a web view, driven one
// statement at a time, with the widget itself in the page's script as "EnvInsObject". It runs the
// five checks (1 client files, 2 network, 3 key driver, 4 web controls, 5 root certificate) over
// the check library and keeps, per item, a check switch and a repair-offered flag.
//
// What the main window asks of the page (start-up file check, automatic check, file update,
// updater messages) can be replaced by keyclient::EnvironmentParts; an operation not given there
// is the page's own: the file update, the updater messages, the repair of item 1 and the repair of
// everything run the repair and update task queue (keyclient::RepairQueue) with the widget as its
// host; item 3 opens the driver download page, items 4 and 5 run the signed "setup.exe" and the
// outside library's repair. An older driver's removal is waited for on a thread of its own
// (keyclient::OldDriverWait) that reaches the page and the user over blocking queued connections.
#pragma once

#include <windows.h>

#include <QProcess>
#include <QString>
#include <QWidget>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "keyclient/ClientParts.h"
#include "keyclient/OldDriver.h"
#include "keyclient/RepairQueue.h"
#include "update/common/FileLogger.h"

class QWebView;

class EnvIns : public QWidget, public keyclient::RepairHost {
    Q_OBJECT
public:
    // programFolder: the daily log's folder (empty: the program's own).
    EnvIns(keyclient::EnvironmentParts parts, QWidget* parent, const std::string& programFolder = std::string());
    ~EnvIns() override;

    // The start-up file check: 0 when the client files are complete and current, -1 otherwise.
    int checkStartFiles();
    void startFileUpdate();
    // Items 3, 2, 4 and 5: 1 when no repair is offered on the page, 0 when one is.
    int autoCheck();
    void OnUpdaterMsg(WPARAM wParam, LPARAM lParam);

    // Whether the process token lists BUILTIN\Administrators (false when the token of `process`
    // cannot be opened or read).
    static bool isAdministrator(HANDLE process = GetCurrentProcess());

    // Whether the inserted key's driver setup program lies downloaded and current (keeps the
    // key's NAME and SETUPNAME).
    bool isDriverDownloadCurrent();

    // Evaluates one statement in the page's main frame; the result is ignored. Statements made
    // before the page has loaded are kept and evaluated in their order once it has.
    void runStatement(const QString& statement);

    // Items are numbered 1 to 5.
    bool checkSwitch(int item) const { return switches_.at(item - 1); }
    void setCheckSwitch(int item, bool on) { switches_.at(item - 1) = on; }
    bool repairOffered(int item) const { return offered_.at(item - 1); }
    void setRepairOffered(int item, bool on) { offered_.at(item - 1) = on; }
    // The inserted key's SETUPNAME as the driver check found it (system code page).
    const std::string& setupName() const { return setupName_; }
    // NAME and SETUPNAME as the download test found them.
    const std::string& keyName() const { return keyName_; }
    const std::string& keySetupName() const { return keySetupName_; }
    bool oldDriver() const { return *oldDriver_; }
    // The flag as the download threads read it; it outlives the widget.
    std::shared_ptr<std::atomic<bool>> oldDriverFlag() const { return oldDriver_; }
    int taskNumber() const { return task_; }
    void setTaskNumber(int task) { task_ = task; }
    bool firstFileSuccess() const { return firstFileSuccess_; }
    void setFirstFileSuccess(bool on) { firstFileSuccess_ = on; }
    const std::string& programFolder() const { return programFolder_; }
    QWebView* webView() const { return view_; }
    // Whether the page has loaded (statements reach it at once from then on).
    bool pageLoaded() const { return pageLoaded_; }
    QProcess* uninstaller() const { return uninstaller_; }
    // The wait for an older driver's removal (null before the first).
    keyclient::OldDriverWait* removalWait() const { return removalWait_.get(); }
    keyclient::RepairQueue& repairQueue() { return *queue_; }

    // The repair queue's host (see keyclient::RepairHost).
    void showIcon(int item, const std::string& path) override;
    void showText(int item, const std::string& utf8) override;
    void showWarning(int item) override { showIcon(item, false); }
    void showGood(int item) override { showIcon(item, true); }
    void checkEnable(bool enable) override;
    void runFullCheck() override { Btn_CheckSystemClick(); }
    void showMessage(const std::string& utf8) override;
    void inform(const std::string& titleUtf8, const std::string& utf8) override;
    bool askYesNo(const std::string& utf8) override;
    bool runCommandLine(const std::vector<std::string>& argv) override;
    void startDriverListThread() override;
    void startControlListThread() override;
    void removeOldDriver() override;
    void quit() override;
    void log(const std::string& utf8) override;
    // The repair of everything (out of the page's reach).
    void repairAll() { Btn_FixSystemClick(); }

public slots:
    void onRepair(int index);
    void onCheck();

protected slots:
    void creatJsObject();
    void onPageLoaded();

private slots:
    void Btn_CheckSystemClick();
    void Btn_FixSystemClick();
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    int msgbox(QString title, QString text);
    void lblsettext(QString str);
    void on_btn_DriverFix_clicked();
    void on_btn_OcxFix_clicked();
    void on_btn_NetFix_clicked();
    void on_btn_RootCertsFix_clicked();
    void on_btn_FileFix_clicked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    enum class Run { Full, Automatic, StartUp };
    bool checkFiles(Run run);
    void checkDriver();
    void checkNetwork(Run run);
    void checkControls();
    void checkRoot(Run run);
    void showIcon(int item, bool good);
    void showText(int item, const char* utf8);
    void showRepair(int item, bool show);
    void repair(int item);

    keyclient::EnvironmentParts parts_;
    std::string programFolder_;
    QWebView* view_ = nullptr;
    bool pageLoaded_ = false;
    std::vector<QString> beforeLoad_;  // statements made before the page loaded, in order
    std::unique_ptr<vort::update::FileLogger> logger_;
    std::array<bool, 5> switches_{{true, true, true, true, true}};
    std::array<bool, 5> offered_{};
    std::string setupName_;
    std::string keyName_, keySetupName_;
    std::shared_ptr<std::atomic<bool>> oldDriver_ = std::make_shared<std::atomic<bool>>(false);
    int task_ = -1;  // none until the first task starts
    bool firstFileSuccess_ = true;
    QProcess* uninstaller_ = nullptr;
    std::unique_ptr<keyclient::RepairQueue> queue_;
    std::unique_ptr<keyclient::OldDriverWait> removalWait_;
public:
    // One second of the wait for an older driver's removal (tests shorten it).
    int removalTickMs_ = 1000;
};
