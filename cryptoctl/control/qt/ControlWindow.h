// The control's window: an object living on the page's thread that receives what is sent to
// the control's window (its creation, the middle double click, the end of an asynchronous
// operation), and the banner that the control draws into its area. Plain C++ at this boundary;
// texts are UTF-8.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cryptoctl::ui {

struct WindowHandlers {
    std::function<void()> middleDoubleClick;  // WM_MBUTTONDBLCLK
    std::function<void()> transactEnd;        // WM_USER + 1
};

class ControlWindow {
public:
    // Null when the process has no Qt application to live in.
    static std::unique_ptr<ControlWindow> Create(WindowHandlers handlers);
    virtual ~ControlWindow() = default;
    // The window's handle (the object's address), as the worker keeps it.
    virtual void* Handle() = 0;
    // WM_USER + 1 sent to the window: handled at once on the window's thread; from another
    // thread the sender waits until the window's thread has handled it.
    virtual void SendTransactEnd() = 0;
    // A middle double click in the control's area.
    virtual void MiddleDoubleClick() = 0;
};

}  // namespace cryptoctl::ui
