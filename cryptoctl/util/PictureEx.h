// CPictureEx: shows a picture inside an existing widget of the control's user interface: a still
// picture of any format Qt reads, or an animated GIF played frame by frame. It takes the widget
// over (an event filter paints the canvas on each paint and stops the animation when the widget
// goes), resizes it to the picture and keeps the rendered picture in an off-screen canvas.
//
// The animation runs on the GUI thread from a single-shot timer with each frame's delay, so a
// Stop during a long delay returns at once and nothing draws into the canvas after it. Frames are
// cut out of the GIF by the block walk (GifBlocks.h) and each decoded once, at load time, by Qt.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CPictureEx : public QObject {
public:
    struct GifFrame {
        QImage picture;          // the decoded one-frame GIF
        int cx = 0, cy = 0;      // frame size
        int x = 0, y = 0;        // frame offset
        std::uint32_t delay = 0xFFFFFFFFu;  // hundredths of a second; 0xFFFFFFFF: none given
        int disposal = 0;
    };

    CPictureEx();
    explicit CPictureEx(QWidget* hWnd);
    ~CPictureEx() override;

    BOOL AttachWindow(QWidget* hWnd);

    BOOL Load(HMODULE module, LPCSTR resourceName, LPCSTR resourceType);
    BOOL Load(LPCSTR fileName);
    // The picture's bytes; the object keeps no reference to them.
    BOOL Load(const void* data, DWORD size);

    BOOL Draw();
    void Stop();
    void UnLoad();

    QSize GetPictureSize() const { return m_PictureSize; }
    BOOL IsGifData() const { return m_bIsGIF; }
    BOOL IsAnimation() const { return m_bIsGIF && m_Frames.size() > 1; }
    BOOL IsAnimating() const { return m_bIsPlaying; }
    int GetAnimationFrameCount() const { return IsAnimation() ? static_cast<int>(m_Frames.size()) : 0; }
    COLORREF GetBackgroundColor() const { return m_clrBackground; }
    void SetBackgroundColor(COLORREF color);
    void SetSourceRect(const QRect& rect) { m_SourceRect = rect; }
    QRect GetSourceRect() const { return m_SourceRect; }

    // For the tests and the paint: the canvas, the frames, the frame showing and the wait before
    // the next one (ms, -1 while no animation runs).
    const QImage& Canvas() const { return m_Canvas; }
    const std::vector<GifFrame>& Frames() const { return m_Frames; }
    int CurrentFrame() const { return m_nCurrFrame; }
    int PendingDelayMs() const { return m_bIsPlaying ? m_Timer.interval() : -1; }
    // The delay a frame shows for: 100 ms below 5 hundredths (or none given), else delay × 10 ms.
    static int FrameDelayMs(const GifFrame& frame);
    // What the timer does when a frame's delay has passed: its disposal, the next frame drawn.
    void NextFrame();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    BOOL LoadStill(const void* data, DWORD size);
    BOOL CreateCanvas(int cx, int cy);
    void DrawCurrentFrame();
    void Dispose();
    void Fill(const QRect& area, const QColor& color);

    QPointer<QWidget> m_hWnd;
    QRect m_SourceRect;
    QSize m_PictureSize;
    COLORREF m_clrBackground = 0xFFFFFF;
    int m_nCurrFrame = 0;
    BOOL m_bIsGIF = FALSE;
    BOOL m_bIsPlaying = FALSE;
    BOOL m_bIsInitialized = FALSE;
    QImage m_Canvas;
    QImage m_SavedBackground;  // the canvas under a frame whose disposal is 3
    QRect m_SavedArea;
    QImage m_Still;
    std::vector<GifFrame> m_Frames;
    QTimer m_Timer;
};
