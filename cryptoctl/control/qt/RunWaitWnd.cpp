/*
 * Shows a small frameless window with a text and three blocks that slide back and forth while work
 * is in progress. CreateWnd builds the widget and a timer; each tick runs Refresh, which advances
 * the blocks, places the window and schedules a paint. The widget draws from state, text and font
 * owned by Impl, which it reaches through plain pointers, so Impl must outlive it. UpdateWindow
 * places and paints at once, without waiting for the timer.
 */
#include "RunWaitWnd.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "vort/ui/UiService.h"

namespace {

constexpr int kTickMilliseconds = 300;

// The window; the object that owns it keeps the fields the drawing reads.
class WaitWidget : public QWidget {
public:
    explicit WaitWidget(CRunWaitWnd::State* state, const QString* text, const QFont* font)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool),
          state_(state), text_(text), font_(font) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setWindowTitle(QString::fromUtf8("状态窗口"));
        setObjectName(QStringLiteral("CRunWaitWnd"));
    }

    // Before each paint: the first widens the window to the text plus 100 pixels; every one
    // re-centres it (a quarter of the free height from the top) until the user has dragged it.
    // (Qt moves and resizes a window outside its paint event.)
    void Place() {
        const QFontMetrics metrics(*font_);
        const int tw = metrics.horizontalAdvance(DisplayText());
        QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
        const QRect desktop = screen != nullptr ? screen->geometry() : QRect(0, 0, 0, 0);
        // The width only grows: a text 180 pixels wide turns a 200-pixel window into 280, and
        // later calls then take the other branch. A longer text widens it again and re-centres it
        // even after a drag. The blocks' right limit follows the new width.
        if (tw + 100 > state_->width) {
            state_->width = tw + 100;
            state_->rightLimit = state_->width;
            setGeometry(desktop.x() + (desktop.width() - state_->width) / 2,
                        desktop.y() + (desktop.height() - state_->height) / 4, state_->width, state_->height);
        } else if (!state_->moved) {
            move(desktop.x() + (desktop.width() - state_->width) / 2, desktop.y() + (desktop.height() - state_->height) / 4);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int w = state_->width, h = state_->height;
        // Frame: a rounded rectangle (corner ellipse 5 x 5), black one-pixel outline, white fill.
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 2.5, 2.5);
        // Painted from back to front: the gradient covers the white fill, and the blocks and text
        // go over the gradient.
        Edges(p, 1, 1, w - 1, h - 1);
        Gradient(p, 2, 2, w - 2, h - 2);
        Blocks(p, state_->blockX, state_->blockY);
        DrawText(p);
    }

    // Dragged by its body.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        // Keeps the pointer's offset within the window, so the grabbed point stays under it: a
        // press at (500, 300) on a window at (450, 280) gives (50, 20), which each move subtracts.
        // The press alone already ends the automatic centring.
        grab_ = event->globalPos() - frameGeometry().topLeft();
        dragging_ = true;
        state_->moved = true;
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (dragging_ && (event->buttons() & Qt::LeftButton)) move(event->globalPos() - grab_);
    }
    void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }

private:
    QString DisplayText() const {
        QString plain = *text_;
        // Drops each ampersand not followed by another, to measure the text as the mnemonic
        // drawing shows it: "A&B" becomes "AB" and "A&&B" becomes "A&B".
        plain.remove(QRegExp(QStringLiteral("&(?!&)")));
        return plain;
    }

    static void Edges(QPainter& p, int l, int t, int r, int b) {
        p.setPen(QPen(QColor(88, 196, 250), 3));
        p.drawLine(l, b - 1, l, t + 1);
        p.setPen(QPen(QColor(106, 202, 251), 3));
        p.drawLine(r - 1, b - 1, r - 1, t);
        p.setPen(QPen(QColor(121, 210, 252), 2));
        p.drawLine(l - 1, t, r - 1, t);
        p.setPen(QPen(QColor(0, 151, 229), 2));
        p.drawLine(l, b, r - 1, b);
    }

public:
    // From white down to RGB(234, 234, 243), one brush of 64 per pixel row.
    static void Gradient(QPainter& p, int l, int t, int r, int b) {
        if (b <= t) return;
        for (int y = t; y < b; ++y) {
            // Scales the row to a colour step: in a 100-row area, row 50 gives 50 * 63 / 100 = 31,
            // so RGB(245, 245, 249).
            const int i = ((y - t) * 63) / (b - t);
            p.fillRect(QRect(l, y, r - l, 1), QColor(255 - i / 3, 255 - i / 3, 255 - i / 5));
        }
    }
    // The three blocks together are 30 pixels wide; the turning point in Refresh depends on that
    // width.
    static void Blocks(QPainter& p, int x, int y) {
        p.fillRect(QRect(x, y, 10, 10), QColor(0, 150, 255));
        p.fillRect(QRect(x + 10, y, 10, 10), QColor(0, 100, 200));
        p.fillRect(QRect(x + 20, y, 10, 10), QColor(0, 50, 140));
    }

private:
    // Pure blue, an ampersand underlining the next character.
    void DrawText(QPainter& p) {
        p.setFont(*font_);
        p.setPen(QColor(0, 0, 255));
        const QFontMetrics metrics(*font_);
        const int tw = metrics.horizontalAdvance(DisplayText());
        const int th = metrics.height();
        p.drawText(QRect((state_->width - tw) / 2, (state_->height - th) / 4, tw + 1, th), Qt::TextShowMnemonic | Qt::AlignLeft,
                   *text_);
    }

    CRunWaitWnd::State* state_;
    const QString* text_;
    const QFont* font_;
    QPoint grab_;
    bool dragging_ = false;
};

}  // namespace

struct CRunWaitWnd::Impl {
    State state;
    QString text = QString::fromUtf8("数据正在处理中...");
    QFont font;
    QPointer<WaitWidget> widget;
    QPointer<QTimer> timer;

    ~Impl() {
        // The timer goes first so that no tick can follow the widget's end. Both go before the
        // members they use are destroyed; a pointer already cleared makes its delete do nothing.
        delete timer.data();
        delete widget.data();
    }
};

CRunWaitWnd::CRunWaitWnd() : impl_(std::make_unique<Impl>()) {
    impl_->state.width = 10;
    impl_->state.height = 10;
    impl_->state.blockX = 10;
    impl_->state.blockY = 0;
    impl_->state.blockStep = 10;
}

CRunWaitWnd::~CRunWaitWnd() = default;

// Null keeps the present text. The widget reads this same string, so a new one appears at the next
// paint; nothing is repainted here.
void CRunWaitWnd::SetText(const char* text) {
    if (text == nullptr) return;
    impl_->text = QString::fromStdString(vort::ui::FromAnsi(text));
}

int CRunWaitWnd::CreateWnd(int width, int height) {
    // Widgets need a full QApplication; with a plain core or GUI application nothing is created
    // and 0 is returned.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return 0;
    State& s = impl_->state;
    s.width = width;
    s.height = height;
    s.rightLimit = width;
    s.bandTop = height / 2;
    // Centres the 10-pixel blocks in the lower half: a height of 100 gives 100 - 25 - 5 = 70, so
    // they cover rows 70 to 79 around 75.
    s.blockY = height - (height / 2) / 2 - 5;
    impl_->font = QFont(QStringLiteral("Verdana"));
    impl_->font.setPixelSize(13);
    impl_->font.setBold(true);
    impl_->widget = new WaitWidget(&impl_->state, &impl_->text, &impl_->font);
    impl_->widget->setGeometry(0, 0, width, height);
    impl_->widget->show();
    impl_->timer = new QTimer;
    // The timer is deleted in Close or with Impl, which ends this connection before the captured
    // object is gone.
    QObject::connect(impl_->timer.data(), &QTimer::timeout, [this] { Refresh(); });
    impl_->timer->start(kTickMilliseconds);
    s.exists = true;
    return 1;
}

void CRunWaitWnd::CenterWindow() {
    WaitWidget* w = impl_->widget;
    if (w == nullptr) return;
    QScreen* screen = w->screen() != nullptr ? w->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect desktop = screen->geometry();
    // Uses half of the free height, where Place uses a quarter; this does not count as a drag, so
    // the next Place moves an undragged window up again.
    w->move(desktop.x() + (desktop.width() - w->width()) / 2, desktop.y() + (desktop.height() - w->height()) / 2);
}

void CRunWaitWnd::ShowWindow() {
    if (impl_->widget != nullptr) impl_->widget->show();
}

void CRunWaitWnd::UpdateWindow() {
    if (impl_->widget == nullptr) return;
    impl_->widget->Place();
    // Paints immediately, so a new text shows even while the thread is busy and its event loop is
    // not running; the blocks do not advance.
    impl_->widget->repaint();
}

void CRunWaitWnd::Close() {
    // Deleting clears both guarded pointers, so later calls that need the widget return without
    // effect.
    delete impl_->timer.data();
    delete impl_->widget.data();
    impl_->state.exists = false;
}

void CRunWaitWnd::Refresh() {
    State& s = impl_->state;
    if (impl_->widget == nullptr) return;
    // The blocks move right by 10 until they come within 40 pixels of the right limit, jump back
    // by 20, move left by 10 down to 10 and turn.
    if (s.rightLimit - s.blockX < 40) {
        // With a right limit of 200 the blocks go from 160 to 170, where they end at the limit;
        // the next tick takes 10 here and 10 below, giving 150. They then step down to 10 and go
        // back to 20.
        s.blockX -= 10;
        s.blockStep = -10;
    } else if (s.blockX >= 10 && s.blockX < 20) {
        s.blockStep = 10;
    }
    s.blockX += s.blockStep;
    impl_->widget->Place();
    // Only schedules the paint, unlike the immediate one in UpdateWindow.
    impl_->widget->update();
}

CRunWaitWnd::State CRunWaitWnd::GetState() const {
    State s = impl_->state;
    // While the widget exists, its actual position, size and visibility replace the stored values
    // in the copy; the stored state is left unchanged.
    if (WaitWidget* w = impl_->widget) {
        s.visible = w->isVisible();
        s.x = w->x();
        s.y = w->y();
        s.width = w->width();
        s.height = w->height();
    }
    return s;
}

void* CRunWaitWnd::Widget() const { return impl_->widget.data(); }
