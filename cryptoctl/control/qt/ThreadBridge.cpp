#include "ThreadBridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace cryptoctl::ui {

namespace {

struct PendingCall {
    const std::function<void()>* fn;
    bool done = false;
};

}  // namespace

struct ThreadBridge::Impl {
    std::thread::id home = std::this_thread::get_id();
    bool haveQt = QCoreApplication::instance() != nullptr;
    // Lives on the home thread; the wake-up of an idle home thread is posted to it.
    std::unique_ptr<QObject> receiver = haveQt ? std::make_unique<QObject>() : nullptr;

    std::mutex m;
    std::condition_variable cv;
    std::deque<PendingCall*> pending;
    bool closed = false;
    // The thread holding the shared objects and how often it took them.
    std::thread::id holder;
    int depth = 0;

    void RunPending(std::unique_lock<std::mutex>& hold) {
        while (!pending.empty()) {
            PendingCall* call = pending.front();
            pending.pop_front();
            hold.unlock();
            (*call->fn)();
            hold.lock();
            call->done = true;
            cv.notify_all();
        }
    }
};

ThreadBridge::ThreadBridge() : impl_(std::make_shared<Impl>()) {}

ThreadBridge::~ThreadBridge() { Close(); }

bool ThreadBridge::OnHomeThread() const { return std::this_thread::get_id() == impl_->home; }

bool ThreadBridge::Call(const std::function<void()>& fn) {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> hold(d.m);
        if (d.closed) return false;
    }
    if (OnHomeThread() || !d.haveQt) {
        fn();
        return true;
    }
    PendingCall call{&fn};
    std::unique_lock<std::mutex> hold(d.m);
    d.pending.push_back(&call);
    d.cv.notify_all();  // a home thread waiting for the shared objects runs it
    // A home thread in its event loop is woken by a queued call; one posted after the object has
    // gone is dropped by Qt.
    std::weak_ptr<Impl> weak = impl_;
    QMetaObject::invokeMethod(
        d.receiver.get(),
        [weak] {
            if (auto impl = weak.lock()) {
                std::unique_lock<std::mutex> inner(impl->m);
                impl->RunPending(inner);
            }
        },
        Qt::QueuedConnection);
    d.cv.wait(hold, [&] { return call.done || d.closed; });
    if (call.done) return true;
    // Closed: a call not begun is taken back; one that runs is waited for.
    for (auto it = d.pending.begin(); it != d.pending.end(); ++it) {
        if (*it == &call) {
            d.pending.erase(it);
            return false;
        }
    }
    d.cv.wait(hold, [&] { return call.done; });
    return true;
}

void ThreadBridge::RunPending() {
    if (!OnHomeThread()) return;
    std::unique_lock<std::mutex> hold(impl_->m);
    impl_->RunPending(hold);
}

void ThreadBridge::Lock() {
    Impl& d = *impl_;
    std::unique_lock<std::mutex> hold(d.m);
    const bool home = OnHomeThread();
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        // A thread may take them again (a page call made from a dialog's event loop).
        if (d.depth == 0 || d.holder == self) {
            d.holder = self;
            ++d.depth;
            return;
        }
        if (home && !d.pending.empty()) {
            d.RunPending(hold);
            continue;
        }
        d.cv.wait(hold);
    }
}

void ThreadBridge::Unlock() {
    std::lock_guard<std::mutex> hold(impl_->m);
    if (impl_->depth > 0 && --impl_->depth == 0) {
        impl_->holder = std::thread::id();
        impl_->cv.notify_all();
    }
}

void ThreadBridge::Close() {
    std::lock_guard<std::mutex> hold(impl_->m);
    impl_->closed = true;
    impl_->cv.notify_all();
}

}  // namespace cryptoctl::ui
