// certbrowser's window: the menu (close; back, forward, stop, refresh), the web view, the check
// box that asks not to show the page again, the system menu with its About entry, dropped files,
// and the About dialog with its fading copy. Qt texts are UTF-8; the settings stay in the system
// code page and are converted here.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QUrl>

#include <string>

#include "keycd/certbrowser/BrowserConfig.h"

class QCheckBox;
class QMenu;
class QMenuBar;
class QWebView;

namespace certbrowser {

// Menu and system commands, as numbered by the program's resources.
enum Command {
    kCmdClose = 32771,
    kCmdBack = 32772,
    kCmdForward = 32773,
    kCmdStop = 32774,
    kCmdRefresh = 32775,
    kCmdDontShow = 1002,
    kSysAbout = 16,
};

// A translucent, topmost, click-through copy of a window's picture whose opacity falls by 5/255
// every 39 ms; it closes itself when the opacity is below 5/255.
class FadeWindow : public QWidget {
public:
    FadeWindow(const QPixmap& picture, const QRect& where);
    int Alpha() const { return alpha_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPixmap picture_;
    QTimer timer_;
    int alpha_ = 255;
};

// The About dialog (100): the title in control 1001 and two lines of the suite; a left click
// shows a FadeWindow over it and closes it.
class AboutDialog : public QDialog {
public:
    AboutDialog(const QString& title, QWidget* parent);
    FadeWindow* Fade() const { return fade_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    FadeWindow* fade_ = nullptr;
};

class BrowserDialog : public QDialog {
public:
    // Reads the settings file from programFolder (with its separator) and shows the page.
    BrowserDialog(BrowserConfig config, std::string programFolder);
    ~BrowserDialog() override;

    // Menu commands and the check box (1002), and system commands (16 to 31 open About).
    void RunCommand(int id);
    void SystemCommand(int id);
    // Shows an address (system code page) by the address rules.
    void ShowAddress(const char* address);
    // A file dropped on the window: the first one, its path up to 512 characters.
    void DropFiles(const QList<QUrl>& urls);
    // A later copy asked: restore, come to the front (with the dialog open over it, if any).
    void BringForward();

    const BrowserConfig& Config() const { return config_; }
    bool SettingsFound() const { return settingsFound_; }
    QWebView* View() const { return view_; }
    QCheckBox* DontShow() const { return check_; }
    QMenuBar* Menu() const { return menuBar_; }
    QMenu* SystemMenu() const { return systemMenu_; }
    AboutDialog* About() const { return about_; }
    QSize RequestedSize() const { return requested_; }
    // The address the view was last sent to.
    QUrl Navigated() const { return navigated_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void Layout();
    void Navigate(const QUrl& url);
    void OnCheck(bool ticked);
    void TestReport(const QString& line) const;
    void TestHooks();

    BrowserConfig config_;
    std::string programFolder_;
    bool settingsFound_ = false;
    QMenuBar* menuBar_ = nullptr;
    QMenu* systemMenu_ = nullptr;
    QWidget* client_ = nullptr;
    QWebView* view_ = nullptr;
    QCheckBox* check_ = nullptr;
    AboutDialog* about_ = nullptr;
    QSize requested_;
    QUrl navigated_;
    bool reported_ = false;
};

}  // namespace certbrowser
