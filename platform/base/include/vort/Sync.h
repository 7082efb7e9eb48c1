// Thin thread types for the programs' worker threads: the critical section that guards a text
// two threads share, manual- and auto-reset events, and a thread that runs one function. Each
// hides its standard library type, so that code compiled for the system code page (which cannot
// include <chrono>) may use them.
#pragma once

#include <functional>
#include <memory>

namespace vort {

class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Lock();
    void Unlock();
    // For std::lock_guard.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An event as Windows has them: a manual-reset event stays set until Reset; an auto-reset event
// lets exactly one waiter through and is then clear again.
class Event {
public:
    Event(bool manualReset, bool initialState);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // true when the event was set within timeoutMs (negative: no limit).
    bool Wait(long timeoutMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs one function on a thread of its own from Start on. The owner joins it with Join (also done
// by the destructor) or lets it run to the end of the process with Detach.
class Thread {
public:
    Thread();
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool Start(std::function<void()> body);
    bool Running() const;
    void Join();
    void Detach();
    // Runs a function on a thread of its own that nobody waits for.
    static void RunDetached(std::function<void()> body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vort
