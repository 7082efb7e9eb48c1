// The copier's window (dialog 102, "更新中"): a progress bar and the status line, refreshed once a
// second from the text the copy thread shares. It owns the copy thread and answers its private
// messages: closing, the full-disk box, the question to close the client, and the end of the run.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include "update/common/FileLogger.h"
#include "update/updcopy/CopyThread.h"
#include "vort/Sync.h"
#include "vort/ui/WindowTimer.h"

class CUpdcopyDlg : public QWidget, public vort::updcopy::CopyWindow {
public:
    CUpdcopyDlg(vort::updcopy::CopyOptions options, vort::update::FileLogger& log);
    ~CUpdcopyDlg() override;

    // Starts the copy thread (OnInitDialog).
    void Start();

    // CopyWindow: queued onto the GUI thread.
    void Post(UINT message, WPARAM wParam) override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int pos) override;

    // The user closes the window: a run that has not ended reports WM_UPDATER_VORT_FAIL, then the
    // program ends at once, whatever the copy thread is doing.
    void CloseByUser();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void OnUpdaterInfo(WPARAM wParam);
    void OnAskKill();
    // The window closes because the run is over (or never began): the program ends normally.
    void Finish();

    vort::updcopy::CopyOptions options_;
    vort::update::FileLogger& log_;
    vort::updcopy::CopyShared shared_;
    vort::Thread thread_;
    vort::ui::WindowTimer timer_;
    QProgressBar* progress_;
    QLabel* status_;
    bool finishing_ = false;
};
