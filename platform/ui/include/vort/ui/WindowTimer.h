// A window's timer (SetTimer/KillTimer): calls its function on the GUI thread every interval
// until stopped. Needs a running Qt application; an interval of 0 fires as soon as the event
// loop runs.
#pragma once

#include <functional>
#include <memory>

class QTimer;

namespace vort::ui {

class WindowTimer {
public:
    WindowTimer();
    ~WindowTimer();
    WindowTimer(const WindowTimer&) = delete;
    WindowTimer& operator=(const WindowTimer&) = delete;

    void Start(int intervalMs, std::function<void()> onTick);
    void Stop();
    bool Active() const;

private:
    std::unique_ptr<QTimer> timer_;
    std::function<void()> onTick_;
};

}  // namespace vort::ui
