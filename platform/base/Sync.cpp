// The thin thread types over std::mutex, std::condition_variable and std::thread.
#include "vort/Sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vort {

// Gives the program Windows-style locks, events and threads on top of the standard library. An
// event is a flag guarded by a mutex, with a condition variable to wake its waiters. A thread
// object owns at most one joinable std::thread and shares a running flag with the body it started.
struct CriticalSection::Impl {
    std::recursive_mutex m;  // a thread may enter again, as with a Windows critical section
};

CriticalSection::CriticalSection() : impl_(std::make_unique<Impl>()) {}
CriticalSection::~CriticalSection() = default;
void CriticalSection::Lock() { impl_->m.lock(); }
void CriticalSection::Unlock() { impl_->m.unlock(); }

struct Event::Impl {
    bool manual;
    bool set;
    // Mutable so that the const IsSet can lock it.
    mutable std::mutex m;
    std::condition_variable cv;
};

Event::Event(bool manualReset, bool initialState) : impl_(std::make_unique<Impl>()) {
    impl_->manual = manualReset;
    impl_->set = initialState;
}
Event::~Event() = default;

void Event::Set() {
    {
        // The flag changes under the mutex, so a waiter cannot miss it between testing the flag
        // and going to sleep.
        std::lock_guard<std::mutex> hold(impl_->m);
        impl_->set = true;
    }
    // A manual event stays set and lets everyone through; an automatic one admits a single waiter,
    // so waking more would be useless.
    if (impl_->manual) impl_->cv.notify_all();
    else impl_->cv.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> hold(impl_->m);
    impl_->set = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> hold(impl_->m);
    return impl_->set;
}

bool Event::Wait(long timeoutMs) {
    std::unique_lock<std::mutex> hold(impl_->m);
    auto ready = [this] { return impl_->set; };
    // A negative timeout waits without limit, and 0 only tests the flag.
    bool ok = timeoutMs < 0 ? (impl_->cv.wait(hold, ready), true)
                            : impl_->cv.wait_for(hold, std::chrono::milliseconds(timeoutMs), ready);
    // Still under the lock, so just one waiter takes an automatic signal.
    if (ok && !impl_->manual) impl_->set = false;
    return ok;
}

struct Thread::Impl {
    std::thread t;
    // Shared, so that a detached body can still clear it after the Thread object is gone.
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

Thread::Thread() : impl_(std::make_unique<Impl>()) {}
Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
    if (impl_->t.joinable()) return false;
    // Set before the thread starts; set later, it could overwrite the false that a quick body
    // leaves.
    impl_->running->store(true);
    auto running = impl_->running;
    impl_->t = std::thread([running, body = std::move(body)] {
        body();
        running->store(false);
    });
    return true;
}

bool Thread::Running() const { return impl_->running->load(); }

void Thread::Join() {
    // A thread cannot join itself, so a call from the body does nothing.
    if (impl_->t.joinable() && impl_->t.get_id() != std::this_thread::get_id()) impl_->t.join();
}

void Thread::Detach() {
    if (impl_->t.joinable()) impl_->t.detach();
}

void Thread::RunDetached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace vort
