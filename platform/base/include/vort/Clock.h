// Who may set the clock, and a simulated clock for tests.
//
// The mode is process-wide. It starts from the environment variable VORT_CLOCK:
//   "system"    - SetSystemTime/SetLocalTime set the real clock when the operating system grants
//                 the right (CAP_SYS_TIME); otherwise ERROR_PRIVILEGE_NOT_HELD;
//   "simulated" - setting the clock succeeds and moves a process-wide offset that every time
//                 getter (GetSystemTime, GetLocalTime, GetSystemTimeAsFileTime, CTime and
//                 COleDateTime's GetCurrentTime) adds to the real clock;
//   unset or anything else: "refused" - the process has no right to set the clock, the setters
//                 fail with ERROR_PRIVILEGE_NOT_HELD.
// The real clock is thus changed only where an installation asks for it explicitly; tests use
// ScopedSimulatedClock and never touch it.
#pragma once

#include <cstdint>

namespace vort {

enum class ClockMode { Refused, System, Simulated };

ClockMode GetClockMode();
void SetClockMode(ClockMode mode);

// Offset of the simulated clock from the real one, in 100-ns units (0 unless simulated).
int64_t GetClockOffset();
void SetClockOffset(int64_t offset100ns);

// For tests: simulated mode with offset 0 for its lifetime; the previous mode and offset come
// back on destruction.
class ScopedSimulatedClock {
public:
    ScopedSimulatedClock();
    ~ScopedSimulatedClock();
    ScopedSimulatedClock(const ScopedSimulatedClock&) = delete;
    ScopedSimulatedClock& operator=(const ScopedSimulatedClock&) = delete;

private:
    ClockMode oldMode_;
    int64_t oldOffset_;
};

// For tests: while one lives, Sleep pauses at most maxMs (0: not at all) and adds what it was
// asked for to RequestedMs(), so a test sees that a pause was made without waiting for it.
// Process-wide; scopes do not nest.
class ScopedShortSleep {
public:
    explicit ScopedShortSleep(uint32_t maxMs = 0);
    ~ScopedShortSleep();
    ScopedShortSleep(const ScopedShortSleep&) = delete;
    ScopedShortSleep& operator=(const ScopedShortSleep&) = delete;

    // Milliseconds asked of Sleep since the scope began.
    uint64_t RequestedMs() const;
};

}  // namespace vort
