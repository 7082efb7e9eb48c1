// What the single-run benchmark programs measure with: a monotonic clock in seconds and the
// process's peak resident size in MiB.
#pragma once

#include <sys/resource.h>

#include <ctime>

namespace vortbench {

inline double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double PeakMiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace vortbench
