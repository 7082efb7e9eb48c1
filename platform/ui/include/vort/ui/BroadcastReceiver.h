// Broadcasts received on the Qt GUI thread: watches a BroadcastListener's socket with a
// QSocketNotifier and hands every message, in arrival order, to the handler.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace vort::ui {

class BroadcastReceiver {
public:
    using Handler = std::function<void(UINT message, WPARAM wParam, LPARAM lParam)>;

    // Needs a running Qt application; false from ok() when the listener could not be made.
    explicit BroadcastReceiver(Handler handler);
    ~BroadcastReceiver();
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

    bool ok() const { return listener_.ok(); }

private:
    vort::BroadcastListener listener_;
    Handler handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vort::ui
