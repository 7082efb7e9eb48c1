/*
 * Paints the control's banner and passes events to the caller's handlers. A QObject created with
 * the window marks its thread, which decides whether the end of an operation is handled directly
 * or queued and waited for.
 */
#include "ControlWindow.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "Banner.h"

namespace cryptoctl::ui {

QString BannerText(const QString& version) {
    return QString::fromUtf8("欢迎使用Kestra省数字证书认证中心加解密开发包 v%1").arg(version);
}

void PaintBanner(QPainter& painter, const QRect& bounds, const QString& version) {
    painter.fillRect(bounds, QColor(127, 127, 0));
    // Reduced by one because a one-pixel outline reaches past the rectangle: 100 x 20 at the
    // origin would touch x = 100. It precedes setPen, so the caller's pen draws it.
    painter.drawRect(bounds.adjusted(0, 0, -1, -1));
    painter.setPen(QColor(0, 0, 255));
    painter.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, BannerText(version));
}

namespace {

class QtControlWindow final : public ControlWindow {
public:
    explicit QtControlWindow(WindowHandlers handlers) : handlers_(std::move(handlers)) {}

    void* Handle() override { return &receiver_; }

    void SendTransactEnd() override {
        if (QThread::currentThread() == receiver_.thread()) {
            if (handlers_.transactEnd) handlers_.transactEnd();
            return;
        }
        // On the receiver's own thread this blocking call would deadlock, hence the direct branch
        // above; elsewhere it needs that thread's event loop to be running.
        QMetaObject::invokeMethod(
            &receiver_, [this] { if (handlers_.transactEnd) handlers_.transactEnd(); }, Qt::BlockingQueuedConnection);
    }

    void MiddleDoubleClick() override {
        if (handlers_.middleDoubleClick) handlers_.middleDoubleClick();
    }

private:
    WindowHandlers handlers_;
    QObject receiver_;  // lives on the thread that created the control: the page's
};

}  // namespace

std::unique_ptr<ControlWindow> ControlWindow::Create(WindowHandlers handlers) {
    if (QCoreApplication::instance() == nullptr) return nullptr;
    return std::make_unique<QtControlWindow>(std::move(handlers));
}

}  // namespace cryptoctl::ui
