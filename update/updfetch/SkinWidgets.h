// The downloader's skinned widgets on Qt: an image button painted from a PNG strip, the bitmap
// that holds such a strip (from a PNG resource of the program), a transparent text label, and a
// memory context that paints off-screen and copies the picture out in one transfer.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <windows.h>

// One bitmap; empty until loaded.
class CGdiPlusBitmap {
public:
    CGdiPlusBitmap() = default;
    explicit CGdiPlusBitmap(QImage image) : image_(std::move(image)) {}
    bool Empty() const { return image_.isNull(); }
    const QImage& Image() const { return image_; }

protected:
    QImage image_;
};

// A bitmap made from a resource of the program (type "PNG" or RT_BITMAP); the resource bytes
// are copied, so the bitmap lives on its own.
class CGdiPlusBitmapResource : public CGdiPlusBitmap {
public:
    bool Load(UINT id, LPCSTR type = "PNG", HMODULE module = nullptr);
};

// Off-screen drawing onto a target painter: everything painted through this object lands on an
// image of the target rectangle, copied to the target in one transfer on destruction.
class CMemDC_my {
public:
    CMemDC_my(QPainter* target, const QRect& rect, bool copyTarget = false, const QImage* under = nullptr);
    ~CMemDC_my();
    QPainter* operator->() { return &painter_; }
    QPainter& painter() { return painter_; }

private:
    QPainter* target_;
    QRect rect_;
    QImage image_;
    QPainter painter_;
};
using CMemDC2 = CMemDC_my;

class CGdipButton : public QAbstractButton {
public:
    explicit CGdipButton(QWidget* parent = nullptr);

    bool LoadImage(UINT id, LPCSTR type = "PNG");
    void SetImage(const QImage& strip);
    // The picture of the parent's skin under the button, taken once.
    void SetBkGnd(const QImage& parentSkin);
    void SetFrameCount(int n);
    void SetCurrentFrame(int frame);
    void SetDisabled(bool disabled);
    void Repaint() { update(); }

    int FrameWidth() const;
    // The picture the next paint shows (state image or the current frame over the background).
    QImage CurrentPicture() const;
    // The state images, made on first use: 0 normal, 1 hover, 2 pressed, 3 disabled.
    const QImage& StateImage(int which) const;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    QImage Frame(int index) const;
    void MakeStateImages() const;

    CGdiPlusBitmap image_;
    int frameCount_ = 1;
    int currentFrame_ = -1;
    bool hover_ = false, tracking_ = false, disabled_ = false;
    QImage background_;
    mutable QImage states_[4];
    mutable bool statesMade_ = false;
};

// A label that draws its text over whatever lies under it.
class CxStatic : public QWidget {
public:
    explicit CxStatic(QWidget* parent = nullptr, Qt::Alignment align = Qt::AlignLeft);

    void SetTransparent(bool transparent);
    void SetFont(const QString& face, int height, int weight);
    void SetWindowText(const QString& text);
    void SetTextColor(const QColor& color);
    QString WindowText() const { return text_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    QColor textColor_;
    QColor background_;
    bool transparent_ = false;
    Qt::Alignment align_;
};

// The colour treatments of the button's state images.
QImage HoverImage(const QImage& in);  // RGB scaled by 1.05 and raised by 0.05; alpha unchanged
QImage GreyImage(const QImage& in);   // each of RGB becomes 0.3 R + 0.59 G + 0.11 B
