// The launcher's window (dialog 102, "starter"): the splash picture and one line of text. From a
// timer of 0 ms it hands a pending update to the copier or starts the client; when the client
// cannot be started it offers a repair run of the downloader and follows its broadcasts.
#pragma once

#include <QLabel>
#include <QWidget>

#include <memory>
#include <string>

#include "update/common/FileLogger.h"
#include "vort/ui/BroadcastReceiver.h"
#include "vort/ui/WindowTimer.h"

class CStarterDlg : public QWidget {
public:
    CStarterDlg();
    ~CStarterDlg() override;

    // Opens the logger and starts the 0 ms timer (OnInitDialog).
    void Start();

    // The main step, run once from the timer.
    void MainFunc();

    // "UPDATER_VORT" from any sender.
    void OnUpdaterVort(WPARAM code);

    // Puts the verified new copier in place and starts the copier with the list.
    void HandOver(const std::string& listPath);

    QString Text() const { return text_->text(); }
    bool Ended() const { return ended_; }

private:
    void End();

    std::unique_ptr<vort::update::FileLogger> log_;
    std::unique_ptr<vort::ui::BroadcastReceiver> ear_;
    vort::ui::WindowTimer timer_;
    QLabel* picture_;
    QLabel* text_;
    bool ended_ = false;
};
