/*
 * Hands broadcast messages to the handler from Qt's event loop: when the listener's descriptor
 * turns readable, one activation drains messages until none is left; without a listener nothing is
 * connected.
 */
#include "vort/ui/BroadcastReceiver.h"

#include <QSocketNotifier>

namespace vort::ui {

BroadcastReceiver::BroadcastReceiver(Handler handler) : handler_(std::move(handler)) {
    if (!listener_.ok()) return;
    notifier_ = std::make_unique<QSocketNotifier>(listener_.fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        vort::BroadcastMessage m;
        while (listener_.Receive(m, 0)) handler_(m.message, m.wParam, m.lParam);
    });
}

BroadcastReceiver::~BroadcastReceiver() = default;

}  // namespace vort::ui
