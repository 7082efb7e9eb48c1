// The control's bridge between its worker thread and the thread it lives on (the page's):
// a call handed over from the worker runs on the home thread while the worker waits for it, as a
// sent window message does; and the exclusive use of the objects both threads share (engine,
// cipher, symmetric key), whose wait on the home thread keeps running the calls the worker hands
// over meanwhile, so that a worker asking the home thread for a box while it holds the objects
// never waits for a home thread that waits for it. Plain C++ at this boundary.
#pragma once

#include <functional>
#include <memory>

namespace cryptoctl::ui {

class ThreadBridge {
public:
    // The bridge of the calling thread. Without a Qt application, calls run on the thread that
    // hands them over.
    ThreadBridge();
    ~ThreadBridge();
    ThreadBridge(const ThreadBridge&) = delete;
    ThreadBridge& operator=(const ThreadBridge&) = delete;

    bool OnHomeThread() const;
    // Runs fn on the home thread and returns when it has run (at once on the home thread itself).
    // false, with fn not run, once the bridge is closed.
    bool Call(const std::function<void()>& fn);
    // Runs on the home thread the calls that are waiting.
    void RunPending();

    // The shared objects, for one thread at a time; the holding thread may take them again.
    void Lock();
    void Unlock();

    // From now on Call runs nothing and returns false, also for the calls that wait.
    void Close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Holds the shared objects for its lifetime.
class BridgeLock {
public:
    explicit BridgeLock(ThreadBridge* bridge) : bridge_(bridge) {
        if (bridge_ != nullptr) bridge_->Lock();
    }
    ~BridgeLock() {
        if (bridge_ != nullptr) bridge_->Unlock();
    }
    BridgeLock(const BridgeLock&) = delete;
    BridgeLock& operator=(const BridgeLock&) = delete;

private:
    ThreadBridge* bridge_;
};

}  // namespace cryptoctl::ui
