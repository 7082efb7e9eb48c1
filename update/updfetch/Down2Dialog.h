// The downloader's window (dialog 129): a borderless skin that can be dragged anywhere, the title
// and status labels drawn over it, the six-frame animation and the close button.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <string>

#include "update/updfetch/SkinWidgets.h"

class CDown2Dialog : public QWidget {
public:
    CDown2Dialog();

    // WM_DOWNLOAD_INFO from the worker, delivered on the GUI thread.
    void OnDownloadInfo(int wParam, const std::string& text);

    QString StatusText() const { return status_->WindowText(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(class QMouseEvent* e) override;
    void mouseMoveEvent(class QMouseEvent* e) override;

private:
    void OnBtnclose();

    QImage skin_;
    CxStatic* title_;
    CxStatic* status_;
    CGdipButton* animation_;
    CGdipButton* close_;
    QTimer timer_;
    int counter_ = 0;
    QPoint dragFrom_;
};
