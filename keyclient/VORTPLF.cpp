// The main window. There is no native non-client hit test here: hitTest answers as the window
// procedure would, and a press in the caption strip starts the system's move of the window.
// Device changes come from the platform's device notifier and the updater's broadcast from the
// broadcast receiver, both on the GUI thread, in place of the window's native messages.
#include "keyclient/VORTPLF.h"

#include <dbt.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QWebFrame>
#include <QWebView>
#include <QWindow>

#include "keyclient/CertReminder.h"
#include "keyclient/CertStoreAccess.h"
#include "keyclient/EnvIns.h"
#include "keyclient/Pages.h"
#include "keyclient/ProductTexts.h"
#include "update/common/UpdaterVort.h"
#include "vort/ui/BroadcastReceiver.h"
#include "vort/ui/DeviceNotifier.h"
#include "vort/ui/UiService.h"

// The resource bundle lives in a static library: it is brought in by name.
static void InitVortplfResources() { Q_INIT_RESOURCE(VORTPLF); }

namespace keyclient {

// A second copy of the log-on token, reachable without the window. Wherever the window sets or
// clears token_ it must do the same here, or the two disagree.
std::string& LogonTokenCopy() {
    static std::string token;
    return token;
}

// Changing the window flags hides a widget, so show() has to come last.
void ShowMainWindow(VORTPLF& window) {
    window.setWindowOpacity(1.0);
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.show();
}

}  // namespace keyclient

namespace {

constexpr int kPageX = 0, kPageY = 40, kPageWidth = 920, kPageHeight = 410;
constexpr int kRefreshIntervalMs = 60000;
// The value of HTCAPTION, the native hit-test answer for a title bar.
constexpr long kHitCaption = 2;
constexpr int kBalloonMs = 60000;

const char kLoggedOutText[] = "当前登录状态[未登录] 点击登录";
const char kReminderTitle[] = "VORT:下列证书已过期或即将到期";

// The one argument fills each %1: "min" yields min_normal.png, min_hover.png and min_pushed.png.
QString ButtonStyle(const char* name) {
    return QString("QToolButton{background-color:transparent;}\n"
                   "QToolButton{image: url(:/VORTPLF/Res/home/%1_normal.png);}\n"
                   "QToolButton:hover{image: url(:/VORTPLF/Res/home/%1_hover.png);}\n"
                   "QToolButton:pressed{image: url(:/VORTPLF/Res/home/%1_pushed.png);}\n")
        .arg(name);
}

QToolButton* WindowButton(QWidget* parent, const char* objectName, const char* image) {
    auto* b = new QToolButton(parent);
    b->setObjectName(objectName);
    b->setFixedSize(20, 40);
    b->setIconSize(QSize(20, 35));
    b->setStyleSheet(ButtonStyle(image));
    // Qt draws a tool button's bevel under a transparent background (black here) and leaves the
    // style sheet's image out; a raised-on-hover button with the normal picture as its icon
    // looks as the pictures intend.
    b->setAutoRaise(true);
    b->setIcon(QIcon(QString(":/VORTPLF/Res/home/%1_normal.png").arg(image)));
    return b;
}

}  // namespace

// The order of the steps matters: the form comes before anything that sets its labels, the pages
// before the notifiers whose callbacks use env_, and the tray before the reminder that is shown
// through it. The home page is selected before the checks, so that their result can replace it.
VORTPLF::VORTPLF(keyclient::ClientParts parts, QWidget* parent)
    : QMainWindow(parent), parts_(std::move(parts)), tokenClient_(parts_.tokenClient) {
    // Must run before buildForm, which already loads the window icon and the button pictures from
    // the bundle.
    InitVortplfResources();
    // 2. The form and the page names.
    buildForm();
    // The index stored here is the number on_toolbtn_clicked switches on, so this order must agree
    // with its constants kHome to kDownCenter.
    const char* names[] = {"home", "envchk", "problem", "info", "toolcenter", "appcenter", "downcenter"};
    for (int i = 0; i < 7; ++i) pageNames_.insert(names[i], i);
    // 3. The daily log, the version label, the log-on button's style.
    logger_ = std::make_unique<vort::update::FileLogger>(vort::update::FileLogger::Variant::Keyclient, "NULL",
                                                         std::string(), parts_.programFolder);
    label_->setText(QString::fromUtf8(keyclient::kCompanyName) + "  " + "程序版本" + keyclient::kVersionText);
    appPageFlag_ = false;
    logonPBtn_->setStyleSheet("QPushButton {background-color:transparent;color:rgb(255,255,255);} \t\t\t\t\t\t\t\t  "
                              "QPushButton:hover {color:rgb(0,0,170);} \t\t\t\t\t\t\t\t  QPushButton:pressed "
                              "{color:rgb(0,170,0);} ");
    // 4. The pages, each in the page area.
    home_ = new HomeWidget(this);
    env_ = new EnvIns(parts_.environment, this, parts_.programFolder);
    faq_ = new InfoWidget(this);
    faq_->loadFile("Res\\ClientInfoWeb\\FAQ_offline.html");
    product_ = new InfoWidget(this);
    product_->loadFile("Res\\ClientInfoWeb\\ProductDesctiption.html");
    tool_ = new ToolWidget(1, this);
    app_ = new ToolWidget(2, this);
    // The pages are stacked on the same rectangle, and visibility alone decides which one is seen.
    for (QWidget* page : pages()) {
        page->setGeometry(kPageX, kPageY, kPageWidth, kPageHeight);
        page->setVisible(page == home_);
    }
    // 5. USB arrival and removal, and the updater's broadcast.
    devices_ = std::make_unique<vort::ui::DeviceNotifier>([this](WPARAM w) { onDeviceChange(w); });
    // Set before the receiver exists, because onBroadcast compares each message with it.
    updaterMessage_ = vort::update::UpdaterMessage();
    updater_ = std::make_unique<vort::ui::BroadcastReceiver>(
        [this](UINT m, WPARAM w, LPARAM l) { onBroadcast(m, w, l); });
    // 6. The toolbar page.
    connect(footer_->page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, &VORTPLF::creatJsObject);
    // Loaded only after the signal is connected, so that the script object is in place for the
    // first load too.
    footer_->load(keyclient::PageFileUrl("Res\\ClientInfoWeb\\Footer.html"));
    // 7. No refresh timer, the tray icon, local pages.
    refreshTimerId_ = 0;
    createTray();
    *onlinePages_ = false;
    // 8. The usage report.
    if (parts_.startUsageReport) parts_.startUsageReport(this);
    // 9.
    selectPage(home_);
    logonPBtn_->hide();
    // 10. The client files, then the automatic check.
    if (env_->checkStartFiles() == -1) {
        // When the file check answers -1, the update takes the place of the automatic check and
        // the home page stays in front.
        env_->startFileUpdate();
    } else if (env_->autoCheck() != 1) {
        // Any result other than 1 brings the environment page forward.
        selectPage(env_);
    }
    // 11.
    showCertReminder();
}

// Logging out comes first, while the token client and the token still exist. The notifier and the
// receiver are then dropped explicitly, since their callbacks hold this window and must not fire
// while its members are being destroyed.
VORTPLF::~VORTPLF() {
    logOutAtClose();
    devices_.reset();
    updater_.reset();
}

void VORTPLF::buildForm() {
    setObjectName("VORTPLFClass");
    setWindowModality(Qt::ApplicationModal);
    resize(920, 580);
    setMinimumSize(798, 510);
    setMaximumSize(920, 580);
    setWindowIcon(QIcon(":/VORTPLF/Res/home/keyclient.ico"));
    setWindowTitle(QString::fromUtf8(keyclient::kCompanyName));

    centralWidget_ = new QWidget(this);
    centralWidget_->setObjectName("centralWidget");
    setCentralWidget(centralWidget_);

    auto* footerBox = new QWidget(centralWidget_);
    footerBox->setObjectName("horizontalLayoutWidget");
    // The toolbar starts where the page area ends: 40 + 410 = 450.
    footerBox->setGeometry(0, 450, 921, 91);
    auto* footerLayout = new QHBoxLayout(footerBox);
    footerLayout->setObjectName("horizontalLayout");
    footerLayout->setSpacing(0);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footer_ = new QWebView(footerBox);
    footer_->setObjectName("webView");
    keyclient::SetUpWebView(footer_);
    // The toolbar lies on the window's background picture.
    QPalette clear = footer_->palette();
    // The web view fills itself with the page palette's base brush and by default claims to paint
    // every pixel. Both have to change, or the background picture would not show through.
    clear.setBrush(QPalette::Base, Qt::transparent);
    footer_->page()->setPalette(clear);
    footer_->setAttribute(Qt::WA_OpaquePaintEvent, false);
    footerLayout->addWidget(footer_);

    auto* buttonBox = new QWidget(centralWidget_);
    buttonBox->setObjectName("horizontalLayoutWidget_4");
    buttonBox->setGeometry(850, 0, 61, 42);
    auto* buttonLayout = new QHBoxLayout(buttonBox);
    buttonLayout->setObjectName("horizontalLayout_5");
    buttonLayout->setSpacing(6);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    minPBtn_ = WindowButton(buttonBox, "minPBtn", "min");
    closePBtn_ = WindowButton(buttonBox, "closePBtn", "close");
    buttonLayout->addWidget(minPBtn_);
    buttonLayout->addWidget(closePBtn_);

    logonPBtn_ = new QPushButton(centralWidget_);
    logonPBtn_->setObjectName("logonPBtn");
    logonPBtn_->setGeometry(0, 560, 191, 23);
    logonPBtn_->setText("当前登录状态[未登录]  点击登录");

    label_ = new QLabel(centralWidget_);
    label_->setObjectName("label");
    label_->setGeometry(620, 560, 292, 16);
    label_->setStyleSheet("color: rgb(255, 255, 255);\nfont: 10pt \"宋体\";");

    connect(minPBtn_, &QToolButton::clicked, this, &VORTPLF::on_minPBtn_clicked);
    connect(closePBtn_, &QToolButton::clicked, this, &VORTPLF::on_closePBtn_clicked);
    connect(logonPBtn_, &QPushButton::clicked, this, &VORTPLF::on_logonPBtn_clicked);
}

// A new page has to be added here, or the constructor would not place it and selectPage would not
// hide it.
std::array<QWidget*, 6> VORTPLF::pages() const { return {home_, env_, faq_, product_, tool_, app_}; }

// Clears the application-page flag for every page, app_ included; showApplicationPage therefore
// sets it after calling this.
void VORTPLF::selectPage(QWidget* page) {
    for (QWidget* p : pages())
        if (p != page) p->hide();
    page->show();
    appPageFlag_ = false;
}

void VORTPLF::createTray() {
    // A value supplied in the parts overrides the system's answer. If no tray is available tray_
    // stays null, which the reminder and the close button both test for.
    const bool available = parts_.trayAvailable ? *parts_.trayAvailable : QSystemTrayIcon::isSystemTrayAvailable();
    if (!available) return;
    tray_ = new QSystemTrayIcon(QIcon(":/VORTPLF/Res/home/keyclient.ico"), this);
    tray_->setToolTip(QString::fromUtf8(keyclient::kDisplayName));
    tray_->show();
}

// Does nothing when no certificate is due or there is no tray icon, even if a showBalloon
// replacement is set. The text arrives in ANSI and goes through UTF-8 to become a QString.
void VORTPLF::showCertReminder() {
    const std::string text = CertReminderText(ListVortSigningCerts(), ReminderNow());
    if (text.empty() || tray_ == nullptr) return;
    const QString message = QString::fromStdString(vort::ui::FromAnsi(text));
    if (parts_.showBalloon)
        parts_.showBalloon(kReminderTitle, message);
    else
        tray_->showMessage(kReminderTitle, message, QSystemTrayIcon::Information, kBalloonMs);
}

// The strip is 860 wide and 40 high: (859, 39) is caption, while (860, 39) and (859, 40) are not.
// The result is left untouched when the answer is false, so callers must look at the return value
// first.
bool VORTPLF::hitTest(int x, int y, long* result) const {
    if (x < 860 && y < 40) {
        *result = kHitCaption;
        return true;
    }
    return false;
}

void VORTPLF::mousePressEvent(QMouseEvent* event) {
    long hit = 0;
    // The window handle is null until the native window has been created. If there is none, or the
    // platform refuses the move, the press goes on to the base class as an ordinary one.
    if (event->button() == Qt::LeftButton && hitTest(event->pos().x(), event->pos().y(), &hit) && windowHandle() &&
        windowHandle()->startSystemMove()) {
        event->accept();
        return;
    }
    QMainWindow::mousePressEvent(event);
}

void VORTPLF::paintEvent(QPaintEvent*) {
    // Read from a path relative to the current directory at each paint and stretched to the
    // window. When the picture cannot be loaded nothing is painted.
    QPixmap back("Res/home/back.jpg");
    if (back.isNull()) return;
    QPainter painter(this);
    painter.drawPixmap(QRect(0, 0, width(), height()), back);
}

// An arrival or a changed device tree runs the automatic check again and shows the environment
// page unless the result is 1. A removal matters only while a token is held.
void VORTPLF::onDeviceChange(WPARAM wParam) {
    if (wParam == DBT_DEVNODES_CHANGED || wParam == DBT_DEVICEARRIVAL) {
        if (env_->autoCheck() != 1) selectPage(env_);
    } else if (wParam == DBT_DEVICEREMOVECOMPLETE && !token_.empty()) {
        // The removal of any USB device logs the user out.
        if (appPageFlag_) selectPage(home_);
        // The token is cleared only after this call, which passes it to Logout.
        logOutAndStopTimer();
        token_.clear();
        keyclient::LogonTokenCopy().clear();
        logonPBtn_->setText(kLoggedOutText);
    }
}

// Reports whether the message was the updater's; any other message is left alone.
bool VORTPLF::onBroadcast(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != updaterMessage_) return false;
    env_->OnUpdaterMsg(wParam, lParam);
    return true;
}

// Leaves token_ as it is, so the caller has to clear it and the shared copy afterwards. Without a
// token client only the timer is stopped.
void VORTPLF::logOutAndStopTimer() {
    if (tokenClient_) tokenClient_->Logout(gatewayUrl_, token_);
    refreshTimer_.Stop();
    refreshTimerId_ = 0;
}

// Reached from the close button and again from the destructor. The first call leaves the timer id
// at 0 and the token empty, so the second returns at once and the user is not logged out twice.
void VORTPLF::logOutAtClose() {
    // A token held without the refresh timer (the log-on's list failed) is given back as well.
    if (refreshTimerId_ == 0 && token_.empty()) return;
    logOutAndStopTimer();
    token_.clear();
    keyclient::LogonTokenCopy().clear();
}

void VORTPLF::setLogonToken(const std::string& token) {
    token_ = token;
    keyclient::LogonTokenCopy() = token;
}

// The token is stored before the timer starts, so that a refresh finds it. An interval of 0 or
// less in the parts means the default of 60000 ms.
void VORTPLF::startTokenRefresh(const std::string& token) {
    setLogonToken(token);
    refreshTimer_.Start(parts_.tokenRefreshMs > 0 ? parts_.tokenRefreshMs : kRefreshIntervalMs, [this] {
        if (tokenClient_ && refreshTimerId_ != 0) tokenClient_->Refresh(*this);
    });
    // Only a mark that refreshing is on, not a system timer id. The callback tests it, so a tick
    // that finds 0 refreshes nothing, and logOutAtClose reads it too.
    refreshTimerId_ = 1;
}

void VORTPLF::showApplicationPage() {
    selectPage(app_);
    // Set after selectPage, which clears it. While it is set, removing a device during a log-on
    // also leads back to the home page.
    appPageFlag_ = true;
}

// A page load clears the script window and the objects added to it, so this runs on each such
// signal and not just once.
void VORTPLF::creatJsObject() { footer_->page()->mainFrame()->addToJavaScriptWindowObject("toolbarObject", this); }

void VORTPLF::on_minPBtn_clicked() { showMinimized(); }

void VORTPLF::on_closePBtn_clicked() {
    if (tray_ != nullptr) {
        // Hidden and deleted now, so that the icon does not linger while the program ends; the
        // null pointer keeps later code off it.
        tray_->hide();
        delete tray_;
        tray_ = nullptr;
    }
    logOutAtClose();
    // Only asks the event loop to return, so the log-out is done before it.
    QCoreApplication::exit(0);
}

// Shows a notice and leaves the current page in front; showApplicationPage is what brings up app_.
void VORTPLF::on_AppTBtn_clicked() {
    vort::ui::DialogRequest box;
    box.kind = vort::ui::kMessageBox;
    box.caption = "此版块正在建设中";
    box.text = "正在建设中,请持续关注!";
    box.flags = MB_OK | MB_ICONINFORMATION;
    vort::ui::UiService::Instance().Show(box);
}

void VORTPLF::on_InfoTBtn_clicked() {
    // Loaded anew at each click, so the user gets the start of the page even after following links
    // in it.
    product_->loadFile("Res\\ClientInfoWeb\\ProductDesctiption.html");
    selectPage(product_);
}

void VORTPLF::on_HomeTBtn_clicked() { selectPage(home_); }

void VORTPLF::on_EvnchkTBtn_clicked() { selectPage(env_); }

void VORTPLF::on_ToolTBtn_clicked() { selectPage(tool_); }

// A click without a token client has no effect.
void VORTPLF::on_logonPBtn_clicked() {
    if (tokenClient_) tokenClient_->Logon(*this);
}

void VORTPLF::on_InfoTBtn_6_clicked() {
    // The FAQ and the download page share the faq_ widget, so each handler loads its own file
    // before showing it. This replaces the offline FAQ loaded at start.
    faq_->loadFile("Res\\ClientInfoWeb\\FAQ.html");
    selectPage(faq_);
}

void VORTPLF::on_downloadTBtn_clicked() {
    faq_->loadFile("Res\\ClientInfoWeb\\Download.html");
    selectPage(faq_);
}

void VORTPLF::on_test_clicked() {}

// Turns a page name such as "envchk" into the matching button handler, so a choice made by name
// behaves like a click. The screen hook changes pages through it as well.
void VORTPLF::on_toolbtn_clicked(QString eventid) {
    // An identifier that is not in the table is entered with 0 and shows the home page.
    switch (pageNames_[eventid]) {
    case kHome: on_HomeTBtn_clicked(); break;
    case kEnvCheck: on_EvnchkTBtn_clicked(); break;
    case kProblem: on_InfoTBtn_6_clicked(); break;
    case kInfo: on_InfoTBtn_clicked(); break;
    case kToolCenter: on_ToolTBtn_clicked(); break;
    case kAppCenter: on_AppTBtn_clicked(); break;
    case kDownCenter: on_downloadTBtn_clicked(); break;
    default: break;
    }
}
