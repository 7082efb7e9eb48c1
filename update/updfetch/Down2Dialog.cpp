#include "update/updfetch/Down2Dialog.h"

#include <windows.h>

#include <QMouseEvent>

#include <unistd.h>

#include "update/common/UpdaterVort.h"
#include "update/updfetch/DownloadMgr.h"

using namespace vort::updfetch;

CDown2Dialog::CDown2Dialog() : QWidget(nullptr, Qt::FramelessWindowHint) {
    setObjectName("CDown2Dialog");
    // 220 by 112 dialog units of "宋体" 10, about 330 by 182 pixels.
    setFixedSize(330, 182);
    setStyleSheet("CDown2Dialog { background: rgb(40, 90, 140); }");
    title_ = new QLabel(QString::fromUtf8("   系统更新文件下载中"), this);
    title_->setObjectName("title");
    title_->setGeometry(0, 6, 126, 20);
    title_->setStyleSheet("color: white; background: transparent;");
    animation_ = new QLabel(this);
    animation_->setObjectName("animation");
    animation_->setGeometry(0, 36, 328, 109);
    animation_->setAlignment(Qt::AlignCenter);
    status_ = new QLabel(QString::fromUtf8("准备中...."), this);
    status_->setObjectName("status");
    status_->setGeometry(27, 145, 301, 29);
    status_->setWordWrap(true);
    status_->setStyleSheet("color: rgb(0, 155, 155); background: transparent;");
    close_ = new QPushButton("X", this);
    close_->setObjectName("close");
    close_->setGeometry(304, 2, 24, 34);
    connect(close_, &QPushButton::clicked, this, [this] { OnBtnclose(); });
    connect(&timer_, &QTimer::timeout, this, [this] {
        frame_ = (frame_ + 1) % 6;
        animation_->setText(QString(frame_ + 1, QChar(0x25CF)));
    });
    timer_.start(1000);
}

void CDown2Dialog::OnDownloadInfo(int wParam, const std::string& text) {
    switch (wParam) {
    case kInfoStatus: status_->setText(QString::fromUtf8(text.c_str())); break;
    case kInfoExit: _exit(0);
    case kInfoMessageBox: {
        QByteArray gbk = QString::fromUtf8(text.c_str()).toLocal8Bit();
        MessageBoxA(nullptr, text.c_str(), "Mirelon客户端更新程序", MB_OK);
        break;
    }
    case kInfoClose: close(); break;
    default: break;  // the text is dropped
    }
}

void CDown2Dialog::OnBtnclose() {
    OutputDebugStringA("WM_UPDATER_VORT_FAIL OnBtnclose");
    vort::update::BroadcastUpdater(WM_UPDATER_VORT_FAIL);
    // Ends at once, whatever the worker is doing; a partial temporary file is resumed next time.
    _exit(0);
}

void CDown2Dialog::mousePressEvent(QMouseEvent* e) { dragFrom_ = e->globalPos() - frameGeometry().topLeft(); }

void CDown2Dialog::mouseMoveEvent(QMouseEvent* e) {
    if (e->buttons() & Qt::LeftButton) move(e->globalPos() - dragFrom_);
}
