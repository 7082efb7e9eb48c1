/*
 * Runs a stored callback on each timeout of its own QTimer, which needs an event loop on its
 * thread; starting again replaces both callback and interval.
 */
#include "vort/ui/WindowTimer.h"

#include <QTimer>

namespace vort::ui {

WindowTimer::WindowTimer() : timer_(std::make_unique<QTimer>()) {
    QObject::connect(timer_.get(), &QTimer::timeout, [this] {
        if (onTick_) onTick_();
    });
}

WindowTimer::~WindowTimer() = default;

void WindowTimer::Start(int intervalMs, std::function<void()> onTick) {
    onTick_ = std::move(onTick);
    timer_->start(intervalMs);
}

void WindowTimer::Stop() { timer_->stop(); }

bool WindowTimer::Active() const { return timer_->isActive(); }

}  // namespace vort::ui
