// The main window of the client: frameless and of fixed size, its own background picture, one
// content page at a time in the page area, a toolbar that is a local page talking to the window
// through the script object "toolbarObject", a tray icon, USB arrival and removal, the
// updater's broadcast and the reminder of certificates that expire. The whole start sequence
// runs in the constructor, before the window is shown.
#pragma once

#include <windows.h>

#include <QMainWindow>
#include <QMap>
#include <QString>

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "keyclient/ClientParts.h"
#include "update/common/FileLogger.h"
#include "vort/ui/WindowTimer.h"

class EnvIns;
class HomeWidget;
class InfoWidget;
class ToolWidget;
class QLabel;
class QPushButton;
class QSystemTrayIcon;
class QToolButton;
class QWebView;

namespace vort::ui {
class BroadcastReceiver;
class DeviceNotifier;
}  // namespace vort::ui

class VORTPLF;

namespace keyclient {
// What main does with the window before running the event loop: full opacity, the frameless
// hint as its only window flag, a translucent background, shown.
void ShowMainWindow(VORTPLF& window);
}  // namespace keyclient

class VORTPLF : public QMainWindow {
    Q_OBJECT
public:
    // The toolbar's page identifiers and their values.
    enum PageValue { kHome = 0, kEnvCheck = 1, kProblem = 2, kInfo = 3, kToolCenter = 4, kAppCenter = 5, kDownCenter = 6 };

    explicit VORTPLF(keyclient::ClientParts parts = {}, QWidget* parent = nullptr);
    ~VORTPLF() override;

    // Non-client hit test at window coordinates: true with *result 2 (caption) in the drag strip
    // (x < 860, y < 40); false for the default handling (the window buttons included).
    bool hitTest(int x, int y, long* result) const;

    // The device-change message (DBT_* in wParam).
    void onDeviceChange(WPARAM wParam);
    // A broadcast message; true when it was "UPDATER_VORT" (handed to the environment page).
    bool onBroadcast(UINT message, WPARAM wParam, LPARAM lParam);

    // The log-on: keeps the token and starts the 60-second refresh timer.
    void startTokenRefresh(const std::string& token);
    // Shows the application page as the log-on brings it up.
    void showApplicationPage();
    // The log-on's token without the refresh timer (the log-on's list failed), and its gateway.
    void setLogonToken(const std::string& token);
    void setGatewayUrl(const std::string& url) { gatewayUrl_ = url; }
    const std::string& gatewayUrl() const { return gatewayUrl_; }
    // The daily log.
    vort::update::FileLogger& logger() { return *logger_; }
    // The usage report's network check is over.
    void clearOnlinePages() { *onlinePages_ = false; }
    // The online-pages flag as the usage report's thread holds it (it outlives the window).
    std::shared_ptr<std::atomic<bool>> onlinePagesFlag() const { return onlinePages_; }

    // The certificate reminder of the start sequence.
    void showCertReminder();

    // What the window holds (read by tests).
    const QMap<QString, int>& pageNames() const { return pageNames_; }
    HomeWidget* homePage() const { return home_; }
    EnvIns* envPage() const { return env_; }
    InfoWidget* faqPage() const { return faq_; }
    InfoWidget* productPage() const { return product_; }
    ToolWidget* toolPage() const { return tool_; }
    ToolWidget* appPage() const { return app_; }
    QWebView* footerView() const { return footer_; }
    QPushButton* logonButton() const { return logonPBtn_; }
    QLabel* versionLabel() const { return label_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    int refreshTimerId() const { return refreshTimerId_; }
    const std::string& logonToken() const { return token_; }
    bool applicationPageFlag() const { return appPageFlag_; }
    bool onlinePages() const { return *onlinePages_; }

public slots:
    void creatJsObject();
    void on_minPBtn_clicked();
    void on_closePBtn_clicked();
    void on_AppTBtn_clicked();
    void on_InfoTBtn_clicked();
    void on_HomeTBtn_clicked();
    void on_EvnchkTBtn_clicked();
    void on_ToolTBtn_clicked();
    void on_logonPBtn_clicked();
    void on_InfoTBtn_6_clicked();
    void on_downloadTBtn_clicked();
    void on_test_clicked();
    void on_toolbtn_clicked(QString eventid);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void buildForm();
    std::array<QWidget*, 6> pages() const;
    void selectPage(QWidget* page);
    void createTray();
    // Logs the token out at the gateway and stops the refresh timer.
    void logOutAndStopTimer();
    // Closing: logs out while a token is held (with or without the refresh timer) and forgets it.
    void logOutAtClose();

    keyclient::ClientParts parts_;
    HomeWidget* home_ = nullptr;
    EnvIns* env_ = nullptr;
    InfoWidget* product_ = nullptr;
    InfoWidget* faq_ = nullptr;
    ToolWidget* tool_ = nullptr;
    ToolWidget* app_ = nullptr;
    bool appPageFlag_ = false;
    int refreshTimerId_ = 0;
    std::string token_;
    std::string gatewayUrl_;
    std::shared_ptr<keyclient::TokenClient> tokenClient_;
    std::unique_ptr<vort::update::FileLogger> logger_;
    std::shared_ptr<std::atomic<bool>> onlinePages_ = std::make_shared<std::atomic<bool>>(false);
    QMap<QString, int> pageNames_;
    QSystemTrayIcon* tray_ = nullptr;
    vort::ui::WindowTimer refreshTimer_;
    std::unique_ptr<vort::ui::DeviceNotifier> devices_;
    std::unique_ptr<vort::ui::BroadcastReceiver> updater_;
    UINT updaterMessage_ = 0;

    // The form.
    QWidget* centralWidget_ = nullptr;
    QWebView* footer_ = nullptr;
    QToolButton* minPBtn_ = nullptr;
    QToolButton* closePBtn_ = nullptr;
    QPushButton* logonPBtn_ = nullptr;
    QLabel* label_ = nullptr;
};
