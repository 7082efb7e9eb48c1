// CRunWaitWnd: the wait window of the control's asynchronous operations, a topmost frameless
// window of its own: a rounded white panel with the status text in bold blue Verdana and three
// blue blocks that move back and forth below it every 300 ms. Each showing is a new object: the
// text is fixed when it is created, and closing it destroys the window. Created, painted,
// animated, dragged and closed on the GUI thread (a 300 ms timer of that thread moves the
// blocks, as Qt paints only there). Without a QApplication no window is made.
#pragma once

#include <memory>
#include <string>

class CRunWaitWnd {
public:
    CRunWaitWnd();
    ~CRunWaitWnd();
    CRunWaitWnd(const CRunWaitWnd&) = delete;
    CRunWaitWnd& operator=(const CRunWaitWnd&) = delete;

    // Replaces the status text (system code page); a null text is ignored.
    void SetText(const char* text);
    // Creates the window w x h at (0, 0), its font and its animation; non-zero when the window exists.
    int CreateWnd(int width, int height);
    // Centres the window over the desktop, shows it and paints it at once.
    void CenterWindow();
    void ShowWindow();
    void UpdateWindow();
    // WM_CLOSE: the window and its animation end.
    void Close();

    // What the window shows, for its tests.
    struct State {
        bool exists = false;
        bool visible = false;
        int x = 0, y = 0, width = 0, height = 0;
        int rightLimit = 0, bandTop = 0, blockX = 0, blockY = 0, blockStep = 0;
        bool moved = false;
    };
    State GetState() const;
    // The window's QWidget (null when none), for its tests.
    void* Widget() const;
    // One animation step, as the 300 ms timer runs it.
    void Refresh();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
