// The animated picture (see PictureEx.h). Diagnostics go to the trace channel or the debug output
// as they always have; nothing is shown to the user.
#include "PictureEx.h"

#include <QBuffer>
#include <QEvent>
#include <QPainter>
#include <QPalette>

#include <cstdio>

#include "GifBlocks.h"
#include "UtilColors.h"
#include "vort/MachineRoot.h"
#include "TraceToHTMLManager.h"

namespace {

using cryptoctl::util::FromColorRef;
using cryptoctl::util::ToColorRef;

// A null format lets Qt detect the type from the bytes themselves. Bytes that do not decode give a
// null image, which the callers test with isNull.
QImage Decode(const void* data, size_t size, const char* format) {
    QImage image;
    image.loadFromData(static_cast<const uchar*>(data), static_cast<int>(size), format);
    return image;
}

}  // namespace

// The timer fires once per start, so the animation goes on only because DrawCurrentFrame starts it
// again with the delay of the frame it has just drawn.
CPictureEx::CPictureEx() {
    m_Timer.setSingleShot(true);
    QObject::connect(&m_Timer, &QTimer::timeout, this, [this] { NextFrame(); });
}

CPictureEx::CPictureEx(QWidget* hWnd) : CPictureEx() { AttachWindow(hWnd); }

CPictureEx::~CPictureEx() {
    TraceToHTMLManager("~CPictureEx()");
    UnLoad();
    if (m_hWnd) m_hWnd->removeEventFilter(this);
}

// Takes the widget over, or with null just lets the old one go. Attach before Load: CreateCanvas
// resizes the widget and takes the colours from its palette, and does neither again for a widget
// attached later.
BOOL CPictureEx::AttachWindow(QWidget* hWnd) {
    if (m_hWnd) m_hWnd->removeEventFilter(this);
    m_hWnd = hWnd;
    if (hWnd != nullptr) {
        hWnd->installEventFilter(this);
        // The window going ends the animation.
        QObject::connect(hWnd, &QObject::destroyed, this, [this] { Stop(); });
    }
    TraceToHTMLManager("CPictureEx(HWND hWnd = %llx\n)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hWnd)));
    return 0;
}

// Finds, loads and locks the resource, each step running only if the one before succeeded. A
// resource that is not found returns before UnLoad is reached, so the picture loaded earlier
// stays.
BOOL CPictureEx::Load(HMODULE module, LPCSTR resourceName, LPCSTR resourceType) {
    HRSRC info = FindResourceA(module, resourceName, resourceType);
    HGLOBAL handle = info != nullptr ? LoadResource(module, info) : nullptr;
    const void* data = handle != nullptr ? LockResource(handle) : nullptr;
    if (data == nullptr) {
        const uintptr_t id = reinterpret_cast<uintptr_t>(resourceName);
        // Values below 0x10000 are integer resource ids, not pointers. Printing one with %s would
        // read memory at that small address.
        if (id < 0x10000) TraceToHTMLManager("Load (resource): Error loading resource %lu\n", static_cast<unsigned long>(id));
        else TraceToHTMLManager("Load (resource): Error loading resource %s\n", resourceName);
        return FALSE;
    }
    // The resource stays with its module; Load copies what it keeps.
    return Load(data, SizeofResource(module, info));
}

// Reads the whole file into a local buffer and hands it to the memory overload. An open, seek or
// read failure returns before UnLoad, so an earlier picture survives it. A short read counts as a
// failure.
BOOL CPictureEx::Load(LPCSTR fileName) {
    FILE* file = fileName != nullptr ? std::fopen(vort::MapPath(fileName).c_str(), "rb") : nullptr;
    if (file == nullptr) {
        OutputDebugStringA("Load (file): Error opening file\n");
        return FALSE;
    }
    std::vector<unsigned char> bytes;
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(file) : -1;
    ok = ok && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        bytes.resize(static_cast<size_t>(size));
        ok = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    std::fclose(file);
    if (!ok) {
        TraceToHTMLManager("Load (file): Error reading the file %s\n", fileName);
        return FALSE;
    }
    return Load(bytes.data(), static_cast<DWORD>(bytes.size()));
}

BOOL CPictureEx::LoadStill(const void* data, DWORD size) {
    m_Still = Decode(data, size, nullptr);
    return m_Still.isNull() ? FALSE : TRUE;
}

// All overloads end here. The old picture goes first, so a failure past this point leaves the
// object empty. Bytes without a GIF header are decoded as a still; a GIF is a still or an
// animation by its frame count. The canvas comes last because it needs the picture size found on
// the way.
BOOL CPictureEx::Load(const void* data, DWORD size) {
    TraceToHTMLManager("Load(HGLOBAL hGlobal, DWORD dwSize)\n");
    UnLoad();
    if (data == nullptr) {
        OutputDebugStringA("Load: Error locking memory\n");
        return FALSE;
    }
    const cryptoctl::gif::Span span{static_cast<const std::uint8_t*>(data), size};
    const auto header = cryptoctl::gif::ReadHeader(span);
    if (!header) {
        if (!LoadStill(data, size)) return FALSE;
        m_PictureSize = m_Still.size();
    } else {
        m_bIsGIF = TRUE;
        // This is the logical screen, which frames may cover only in part, so the canvas takes its
        // size from here and not from a frame.
        m_PictureSize = QSize(header->width, header->height);
        const size_t count = cryptoctl::gif::CountFrames(span, *header);
        if (count == 0) {
            UnLoad();
            return FALSE;
        }
        // A GIF of one frame takes the still path: m_Frames stays empty, so IsAnimation is false
        // while IsGifData is true.
        if (count == 1) {
            if (!LoadStill(data, size)) {
                UnLoad();
                return FALSE;
            }
        } else {
            for (cryptoctl::gif::Frame& cut : cryptoctl::gif::ExtractFrames(span, *header)) {
                GifFrame frame;
                frame.picture = Decode(cut.gif.data(), cut.gif.size(), "GIF");
                if (frame.picture.isNull()) continue;  // a frame that does not decode is dropped
                frame.x = cut.x, frame.y = cut.y, frame.cx = cut.cx, frame.cy = cut.cy;
                frame.delay = cut.delay;
                frame.disposal = cut.disposal;
                m_Frames.push_back(std::move(frame));
            }
            if (m_Frames.empty()) {
                UnLoad();
                return FALSE;
            }
        }
    }
    if (!CreateCanvas(m_PictureSize.width(), m_PictureSize.height())) {
        UnLoad();
        return FALSE;
    }
    return TRUE;
}

// Sizes the widget and makes the off-screen canvas. m_bIsInitialized is set last, once the canvas
// exists, because Draw and SetBackgroundColor rely on it before they touch the canvas.
BOOL CPictureEx::CreateCanvas(int cx, int cy) {
    if (cx <= 0 || cy <= 0) return FALSE;
    if (m_hWnd) m_hWnd->resize(cx, cy);
    m_Canvas = QImage(cx, cy, QImage::Format_ARGB32_Premultiplied);
    if (m_Canvas.isNull()) return FALSE;
    const QPalette palette = m_hWnd ? m_hWnd->palette() : QPalette();
    m_clrBackground = ToColorRef(palette.color(QPalette::Button));
    // The canvas starts in the menu colour, not in the background colour.
    m_Canvas.fill(palette.color(QPalette::Window));
    m_bIsInitialized = TRUE;
    return TRUE;
}

// Has an effect only after a successful Load, and the next Load or UnLoad drops the colour again.
// It wipes what the canvas shows and asks for no repaint, so a still needs another Draw
// afterwards.
void CPictureEx::SetBackgroundColor(COLORREF color) {
    if (!m_bIsInitialized) return;
    m_clrBackground = color;
    m_Canvas.fill(FromColorRef(color));
}

int CPictureEx::FrameDelayMs(const GifFrame& frame) {
    // A delay of 4 gives 100 ms while 5 gives 50 ms, so 50 ms is the shortest wait. The none-given
    // value is caught before the multiplication, which it would overflow.
    return frame.delay < 5 || frame.delay == 0xFFFFFFFFu ? 100 : static_cast<int>(frame.delay) * 10;
}

void CPictureEx::Fill(const QRect& area, const QColor& color) {
    QPainter p(&m_Canvas);
    // Source mode replaces the pixels, alpha included, instead of blending with what was there.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(area, color);
}

// Paints a still, or starts the animation. While it plays, another call changes nothing. After
// Stop it goes on from the frame that was showing, since Stop leaves m_nCurrFrame alone.
BOOL CPictureEx::Draw() {
    if (!m_bIsInitialized) {
        OutputDebugStringA("Call one of the CPictureEx::Load() member functions before calling Draw()\n");
        return FALSE;
    }
    if (IsAnimation()) {
        if (!m_bIsPlaying) {
            m_bIsPlaying = TRUE;
            Dispose();  // the disposal still pending for the frame that was showing
            DrawCurrentFrame();
        }
        return TRUE;
    }
    if (m_Still.isNull()) return FALSE;
    {
        QPainter p(&m_Canvas);
        p.drawImage(QRect(QPoint(0, 0), m_PictureSize), m_Still);
    }
    if (m_hWnd) m_hWnd->update();
    return TRUE;
}

void CPictureEx::DrawCurrentFrame() {
    if (m_nCurrFrame < 0 || m_nCurrFrame >= static_cast<int>(m_Frames.size())) return;
    const GifFrame& f = m_Frames[static_cast<size_t>(m_nCurrFrame)];
    const QRect area(f.x, f.y, f.cx, f.cy);
    // Disposal 3 puts back what was under the frame, so the area has to be copied before the frame
    // is painted over it.
    if (f.disposal == 3) {
        m_SavedArea = area;
        m_SavedBackground = m_Canvas.copy(area);
    }
    {
        // The decoded one-frame GIF has the logical screen's size with the frame at its offset;
        // its transparent pixels leave the canvas as it is. Outside the canvas nothing is drawn.
        QPainter p(&m_Canvas);
        p.setClipRect(area.intersected(m_Canvas.rect()));
        p.drawImage(QPoint(0, 0), f.picture);
    }
    if (m_hWnd) m_hWnd->update();
    m_Timer.start(FrameDelayMs(f));
}

// Undoes the current frame as its disposal asks: 2 fills its area with the background colour, 3
// restores the saved pixels, other values leave it for the next frame to draw upon. It must run
// before m_nCurrFrame moves on.
void CPictureEx::Dispose() {
    if (m_nCurrFrame < 0 || m_nCurrFrame >= static_cast<int>(m_Frames.size())) return;
    const GifFrame& f = m_Frames[static_cast<size_t>(m_nCurrFrame)];
    if (f.disposal == 2) {
        Fill(QRect(f.x, f.y, f.cx, f.cy), FromColorRef(m_clrBackground));
    } else if (f.disposal == 3 && !m_SavedBackground.isNull()) {
        QPainter p(&m_Canvas);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(m_SavedArea.topLeft(), m_SavedBackground);
        // Dropping the copy makes the restore happen once; a second Dispose without a new draw
        // changes nothing.
        m_SavedBackground = QImage();
    }
}

void CPictureEx::NextFrame() {
    if (!m_bIsPlaying || m_Frames.empty()) return;
    Dispose();
    // With three frames the index runs 0, 1, 2, then 3 wraps to 0. The whole canvas is cleared
    // there so that nothing of the last round shows under the first frame. The loop ends only
    // through Stop.
    if (++m_nCurrFrame >= static_cast<int>(m_Frames.size())) {
        m_nCurrFrame = 0;
        Fill(m_Canvas.rect(), FromColorRef(m_clrBackground));
    }
    DrawCurrentFrame();
}

void CPictureEx::Stop() {
    TraceToHTMLManager("Stop()");
    // The timer belongs to this thread: once stopped, nothing draws into the canvas any more.
    m_Timer.stop();
    m_bIsPlaying = FALSE;
}

// Returns to the state before any Load but keeps the widget attached, so the next Load uses it
// again. The source rectangle is reset too, so set it after Load.
void CPictureEx::UnLoad() {
    TraceToHTMLManager("CPictureEx::UnLoad()\n");
    Stop();
    m_Still = QImage();
    m_Frames.clear();
    m_Canvas = QImage();
    m_SavedBackground = QImage();
    m_SavedArea = QRect();
    m_SourceRect = QRect();
    m_PictureSize = QSize();
    m_bIsGIF = m_bIsPlaying = m_bIsInitialized = FALSE;
    m_clrBackground = 0xFFFFFF;
    m_nCurrFrame = 0;
}

// Returning true keeps the paint from the widget, whose own painting would otherwise cover the
// canvas. With no canvas the event passes through and the widget draws itself.
bool CPictureEx::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_hWnd) return false;
    if (event->type() == QEvent::Paint) {
        if (m_Canvas.isNull()) return false;
        QPainter p(m_hWnd);
        // A source rectangle without width means the whole canvas; otherwise only that part is
        // shown, at the widget's top left corner.
        if (m_SourceRect.width() > 0)
            p.drawImage(QPoint(0, 0), m_Canvas, m_SourceRect);
        else
            p.drawImage(QPoint(0, 0), m_Canvas);
        return true;
    }
    return false;
}
