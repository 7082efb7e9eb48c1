// The downloader's window: a borderless skin that can be dragged anywhere, a title, an animation,
// one status line and a close button. Plain Qt widgets stand in for the skinned ones.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <string>

class CDown2Dialog : public QWidget {
public:
    CDown2Dialog();

    // WM_DOWNLOAD_INFO from the worker, delivered on the GUI thread.
    void OnDownloadInfo(int wParam, const std::string& text);

    QString StatusText() const { return status_->text(); }

protected:
    void mousePressEvent(class QMouseEvent* e) override;
    void mouseMoveEvent(class QMouseEvent* e) override;

private:
    void OnBtnclose();

    QLabel* title_;
    QLabel* status_;
    QLabel* animation_;
    QPushButton* close_;
    QTimer timer_;
    int frame_ = 0;
    QPoint dragFrom_;
};
