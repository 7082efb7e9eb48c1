/*
 * Paints skinned buttons and labels, and offers an off-screen buffer that reaches its target in
 * one draw. A button's picture starts as a resource decoded to ARGB, is cut into side-by-side
 * frames, and is turned into four state images on first use; painting then picks one from the
 * pressed, hover and disabled flags. Changing the strip or the frame count drops those cached
 * images, and the next paint that needs one rebuilds them. Labels keep no cache and lay out their
 * text on each paint.
 */
#include "update/updfetch/SkinWidgets.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPalette>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

// Every failure returns before image_ is assigned, so a failed load leaves the previous picture in
// place.
bool CGdiPlusBitmapResource::Load(UINT id, LPCSTR type, HMODULE module) {
    HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(id), type);
    if (res == nullptr) return false;
    DWORD size = SizeofResource(module, res);
    const void* data = LockResource(LoadResource(module, res));
    if (data == nullptr || size == 0) return false;
    QImage img;
    // Copied out of the resource, so the bitmap does not depend on it.
    if (!img.loadFromData(QByteArray(static_cast<const char*>(data), static_cast<int>(size)))) return false;
    image_ = img.convertToFormat(QImage::Format_ARGB32);
    return true;
}

// A null rect stands for the target's whole device area. image_ takes its size from rect_, so
// rect_ must stay declared before it in the class.
CMemDC_my::CMemDC_my(QPainter* target, const QRect& rect, bool copyTarget, const QImage* under)
    : target_(target), rect_(rect.isNull() && target && target->device() ? QRect(0, 0, target->device()->width(), target->device()->height()) : rect),
      image_(rect_.size(), QImage::Format_ARGB32_Premultiplied) {
    image_.fill(Qt::transparent);
    painter_.begin(&image_);
    if (copyTarget && under != nullptr) painter_.drawImage(QPoint(0, 0), *under, rect_);
    // Callers keep drawing in the target's coordinates: with a rect at (10, 20), their point (10,
    // 20) lands on pixel (0, 0) of the buffer. The shift comes after the copy of the underlying
    // image, which is placed in buffer coordinates.
    painter_.translate(-rect_.topLeft());
}

// The buffer reaches the target here, so the target painter must still be active when this object
// goes out of scope.
CMemDC_my::~CMemDC_my() {
    painter_.end();
    if (target_ != nullptr) target_->drawImage(rect_.topLeft(), image_);
}

namespace {

int Clamp255(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

QImage HoverImage(const QImage& in) {
    QImage out = in.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            QRgb p = line[x];
            // Scales by 1.05 and adds 12.75: 100 becomes 118, and 240 would give 264.75 and is
            // held at 255. Alpha is kept, so transparent pixels stay transparent.
            auto f = [](int c) { return Clamp255(c * 1.05 + 0.05 * 255); };
            line[x] = qRgba(f(qRed(p)), f(qGreen(p)), f(qBlue(p)), qAlpha(p));
        }
    }
    return out;
}

QImage GreyImage(const QImage& in) {
    QImage out = in.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            QRgb p = line[x];
            // The weights add up to 1, so greys and white keep their level; (200, 100, 0) gives 60
            // + 59 = 119.
            int g = Clamp255(0.3 * qRed(p) + 0.59 * qGreen(p) + 0.11 * qBlue(p));
            line[x] = qRgba(g, g, g, qAlpha(p));
        }
    }
    return out;
}

CGdipButton::CGdipButton(QWidget* parent) : QAbstractButton(parent) {
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
}

bool CGdipButton::LoadImage(UINT id, LPCSTR type) {
    CGdiPlusBitmapResource r;
    if (!r.Load(id, type)) return false;
    SetImage(r.Image());
    return true;
}

void CGdipButton::SetImage(const QImage& strip) {
    image_ = CGdiPlusBitmap(strip.convertToFormat(QImage::Format_ARGB32));
    statesMade_ = false;
    update();
}

// The first non-null skin wins and later calls change nothing. The patch is cut at geometry(),
// which is in the parent's coordinates, so the button must have its final place and size first,
// and no state image should have been made yet.
void CGdipButton::SetBkGnd(const QImage& parentSkin) {
    if (background_.isNull() && !parentSkin.isNull()) background_ = parentSkin.copy(geometry());
}

void CGdipButton::SetFrameCount(int n) {
    // Never below 1, because FrameWidth divides by it.
    frameCount_ = n > 0 ? n : 1;
    statesMade_ = false;
}

void CGdipButton::SetCurrentFrame(int frame) {
    currentFrame_ = frame;
    update();
}

void CGdipButton::SetDisabled(bool disabled) {
    disabled_ = disabled;
    update();
}

// Integer division: a 100-pixel strip of 3 frames gives 33 each, and the last column is not shown.
int CGdipButton::FrameWidth() const { return image_.Empty() ? 0 : image_.Image().width() / frameCount_; }

QImage CGdipButton::Frame(int index) const {
    if (image_.Empty() || index < 0 || index >= frameCount_) return QImage();
    return image_.Image().copy(index * FrameWidth(), 0, FrameWidth(), image_.Image().height());
}

// Order is normal, hover, pressed, disabled; StateImage's index relies on it. Disabled is a grey
// frame 0, not a frame of its own. A frame the strip lacks comes back null and leaves just the
// background for that state.
void CGdipButton::MakeStateImages() const {
    if (statesMade_) return;
    const QImage sources[4] = {Frame(0), HoverImage(Frame(1)), Frame(2), GreyImage(Frame(0))};
    for (int i = 0; i < 4; ++i) {
        QImage img(size(), QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        if (!background_.isNull()) p.drawImage(0, 0, background_);
        if (!sources[i].isNull()) p.drawImage(0, 0, sources[i]);
        states_[i] = img;
    }
    statesMade_ = true;
}

const QImage& CGdipButton::StateImage(int which) const {
    MakeStateImages();
    return states_[std::clamp(which, 0, 3)];
}

// A frame set with SetCurrentFrame overrides every state, disabled included; a negative value
// returns to the state images. Among those, disabled wins over pressed, and pressed over hover.
QImage CGdipButton::CurrentPicture() const {
    if (currentFrame_ >= 0) {
        // A set frame is drawn over the background, centred when narrower than the button.
        QImage img(size(), QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        if (!background_.isNull()) p.drawImage(0, 0, background_);
        QImage f = Frame(currentFrame_);
        // A 20-pixel frame in a 50-pixel button starts at x = 15; a wider frame starts at 0 and is
        // cut on the right.
        int x = f.width() < width() ? (width() - f.width()) / 2 : 0;
        if (!f.isNull()) p.drawImage(x, 0, f);
        return img;
    }
    if (disabled_) return StateImage(3);
    if (isDown()) return StateImage(2);
    if (hover_) return StateImage(1);
    return StateImage(0);
}

void CGdipButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(0, 0, CurrentPicture());  // one block transfer
}

void CGdipButton::enterEvent(QEvent*) {
    tracking_ = true;
    hover_ = true;
    update();
}

void CGdipButton::leaveEvent(QEvent*) {
    tracking_ = false;
    hover_ = false;
    update();
}

void CGdipButton::mouseDoubleClickEvent(QMouseEvent* e) {
    // A double click is a second plain press.
    mousePressEvent(e);
}

CxStatic::CxStatic(QWidget* parent, Qt::Alignment align) : QWidget(parent), align_(align) {
    textColor_ = QApplication::palette().color(QPalette::WindowText);
    background_ = QApplication::palette().color(QPalette::Button);
}

void CxStatic::SetTransparent(bool transparent) {
    transparent_ = transparent;
    setAttribute(Qt::WA_TranslucentBackground, transparent);
    setAttribute(Qt::WA_NoSystemBackground, transparent);
    update();
}

// An empty face keeps the current family, and a height of zero or less becomes 12 pixels. Weight
// 700 maps to 70, while 1000 is held at 99.
void CxStatic::SetFont(const QString& face, int height, int weight) {
    QFont f(face.isEmpty() ? font().family() : face);
    f.setPixelSize(height > 0 ? height : 12);
    // Weights here are the window system's 0..1000; Qt's run 0..99.
    f.setWeight(std::clamp(weight / 10, 0, 99));
    setFont(f);
    update();
}

void CxStatic::SetWindowText(const QString& text) {
    text_ = text;
    if (transparent_ && parentWidget() != nullptr) {
        // The skin under the label is repainted before the new text is drawn.
        parentWidget()->update(geometry().adjusted(-1, -1, 1, 1));
    }
    update();
}

void CxStatic::SetTextColor(const QColor& color) {
    textColor_ = color;
    update();
}

void CxStatic::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!transparent_) p.fillRect(rect(), background_);
    p.setFont(font());
    p.setPen(textColor_);
    // Broken at blanks into lines that fit the width; the block is centred vertically.
    QFontMetrics fm(font());
    // Vertical alignment bits are masked off because the block is centred by hand below. Measuring
    // and drawing must share these flags, or the lines could break differently from the measured
    // ones.
    int flags = static_cast<int>(align_ & Qt::AlignHorizontal_Mask) | Qt::TextWordWrap | Qt::TextExpandTabs;
    QRect bound = fm.boundingRect(QRect(0, 0, width(), 100000), flags, text_);
    // A 32-pixel block in a 100-pixel label starts at y = 34; in a 20-pixel label it starts at -6,
    // losing the same amount above and below.
    QRect r(0, (height() - bound.height()) / 2, width(), bound.height());
    p.drawText(r, flags, text_);
}
