// Sleep and its test seam: a test caps the pauses and reads what was asked for instead of
// waiting, so code that pauses on purpose stays quick under test.
#include <windows.h>

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "vort/Clock.h"

namespace {

constexpr int64_t kNoCap = -1;
std::atomic<int64_t> g_capMs{kNoCap};
std::atomic<uint64_t> g_requestedMs{0};

void Pause(uint64_t ms) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

void Sleep(DWORD dwMilliseconds) {
    int64_t cap = g_capMs.load();
    if (cap != kNoCap) {
        g_requestedMs += dwMilliseconds;
        if (static_cast<uint64_t>(cap) < dwMilliseconds) dwMilliseconds = static_cast<DWORD>(cap);
    }
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) Pause(3600 * 1000);
    }
    Pause(dwMilliseconds);
}

namespace vort {

ScopedShortSleep::ScopedShortSleep(uint32_t maxMs) {
    g_requestedMs = 0;
    g_capMs = maxMs;
}

ScopedShortSleep::~ScopedShortSleep() { g_capMs = kNoCap; }

uint64_t ScopedShortSleep::RequestedMs() const { return g_requestedMs.load(); }

}  // namespace vort
