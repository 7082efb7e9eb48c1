/*
 * Shows the downloader's window and turns the worker's messages into label text, a message box or
 * the end of the program. The skin is loaded once and serves both as the painted background and as
 * the backdrop given to the two buttons, while a timer steps the animation. The close button and
 * kInfoExit end the process on the spot, the button after broadcasting a failure; kInfoClose
 * closes the window through Qt instead.
 */
#include "update/updfetch/Down2Dialog.h"

#include <windows.h>

#include <QMouseEvent>
#include <QPainter>

#include <unistd.h>

#include "update/common/UpdaterVort.h"
#include "update/updfetch/DownloadMgr.h"

using namespace vort::updfetch;

namespace {

// Dialog units of "宋体" 10 to pixels.
QRect Du(int x, int y, int w, int h) {
    // Multiplies before dividing and drops the fraction: the 220 by 112 dialog becomes 330 by 182
    // pixels, and x 203 becomes 609 / 2 = 304.
    auto px = [](int v) { return v * 3 / 2; };
    auto py = [](int v) { return v * 13 / 8; };
    return QRect(px(x), py(y), px(w), py(h));
}

constexpr UINT IDB_SKIN = 130, IDR_ANIMATION = 132, IDR_CLOSE = 133;

}  // namespace

CDown2Dialog::CDown2Dialog() : QWidget(nullptr, Qt::FramelessWindowHint) {
    setObjectName("CDown2Dialog");
    setFixedSize(Du(0, 0, 220, 112).size());
    CGdiPlusBitmapResource skin;
    // Must come before the buttons are set up, since they are given skin_. If loading fails, skin_
    // stays null and paintEvent fills the window with a plain colour.
    if (skin.Load(IDB_SKIN, RT_BITMAP)) skin_ = skin.Image().scaled(size());

    animation_ = new CGdipButton(this);  // 1005
    animation_->setObjectName("animation");
    animation_->setGeometry(Du(0, 22, 219, 67));
    animation_->setEnabled(false);
    animation_->LoadImage(IDR_ANIMATION);
    animation_->SetFrameCount(6);
    animation_->SetBkGnd(skin_);
    animation_->SetCurrentFrame(0);

    close_ = new CGdipButton(this);  // 1006
    close_->setObjectName("close");
    close_->setGeometry(Du(203, 1, 16, 21));
    close_->LoadImage(IDR_CLOSE);
    close_->SetFrameCount(4);
    close_->SetBkGnd(skin_);
    connect(close_, &QAbstractButton::clicked, this, [this] { OnBtnclose(); });

    title_ = new CxStatic(this);  // 1010
    title_->setObjectName("title");
    title_->setGeometry(Du(0, 4, 84, 12));
    title_->SetTransparent(true);
    title_->SetFont(QString(), 14, 14);
    title_->SetTextColor(Qt::white);
    title_->SetWindowText(QString::fromUtf8("   系统更新文件下载中"));

    status_ = new CxStatic(this);  // 1008
    status_->setObjectName("status");
    status_->setGeometry(Du(18, 89, 201, 18));
    status_->SetTransparent(true);
    status_->SetFont(QString(), 14, 14);
    status_->SetTextColor(QColor(0, 155, 155));
    status_->SetWindowText(QString::fromUtf8("准备中...."));

    connect(&timer_, &QTimer::timeout, this, [this] {
        // Counted up first, so the ticks show frames 1 to 5 and then 0 again; the 6 must match
        // SetFrameCount above.
        ++counter_;
        animation_->SetCurrentFrame(counter_ % 6);
    });
    timer_.start(1000);
}

void CDown2Dialog::OnDownloadInfo(int wParam, const std::string& text) {
    switch (wParam) {
    case kInfoStatus: status_->SetWindowText(QString::fromUtf8(text.c_str())); break;
    case kInfoExit: _exit(0);
    case kInfoMessageBox: {
        // Kept in a named variable so that the bytes behind constData() live as long as the
        // message box needs them.
        QByteArray ansi = QString::fromUtf8(text.c_str()).toLocal8Bit();
        MessageBoxA(nullptr, ansi.constData(), "Mirelon\xbf\xcd\xbb\xa7\xb6\xcb\xb8\xfc\xd0\xc2\xb3\xcc\xd0\xf2", MB_OK);
        break;
    }
    case kInfoClose: close(); break;
    default: break;  // the text is dropped
    }
}

void CDown2Dialog::OnBtnclose() {
    OutputDebugStringA("WM_UPDATER_VORT_FAIL OnBtnclose");
    // Has to precede _exit, after which nothing more of this program runs, destructors included.
    vort::update::BroadcastUpdater(WM_UPDATER_VORT_FAIL);
    // Ends at once, whatever the worker is doing; a partial temporary file is resumed next time.
    _exit(0);
}

void CDown2Dialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (skin_.isNull())
        p.fillRect(rect(), QColor(40, 90, 140));
    else
        p.drawImage(0, 0, skin_);
}

// Remembers where inside the window the press fell, for mouseMoveEvent to keep that point under
// the cursor. With the window at (100, 50), a press at (130, 60) stores (30, 10); moving to (200,
// 90) then puts the window at (170, 80).
void CDown2Dialog::mousePressEvent(QMouseEvent* e) { dragFrom_ = e->globalPos() - frameGeometry().topLeft(); }

void CDown2Dialog::mouseMoveEvent(QMouseEvent* e) {
    if (e->buttons() & Qt::LeftButton) move(e->globalPos() - dragFrom_);
}
