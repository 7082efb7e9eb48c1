// A small side-by-side harness: each case runs the suite's code and OpenSSL's on the same key and
// data, in alternating blocks of about the same length, and reports the median rate of each and
// their ratio. Alternating blocks keep slow drifts of the machine (frequency, other load) from
// favouring one side.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vortbench {

struct Settings {
    int blocks = 7;          // alternating blocks per side
    double blockSeconds = 0.15;  // length of one block
};

struct Result {
    std::string name;
    double suiteRate = 0, opensslRate = 0;  // operations per second (medians)
    double bytes = 0;                       // bytes per operation, 0 when not a throughput case
    bool failed = false;
};

using Op = std::function<bool()>;

// Runs op for about `seconds` (at least once) and returns operations per second, or -1 when an
// operation failed.
inline double RunBlock(const Op& op, double seconds) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    long n = 0;
    double elapsed = 0;
    do {
        if (!op()) return -1;
        ++n;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(n) / elapsed;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline Result Compare(const std::string& name, const Op& suite, const Op& openssl, const Settings& s,
                      double bytes = 0) {
    Result r;
    r.name = name;
    r.bytes = bytes;
    // One untimed warm-up call each: first-use set-up is not what is measured.
    if (!suite() || !openssl()) {
        r.failed = true;
        return r;
    }
    std::vector<double> a, b;
    for (int i = 0; i < s.blocks; ++i) {
        bool suiteFirst = i % 2 == 0;
        double x = RunBlock(suiteFirst ? suite : openssl, s.blockSeconds);
        double y = RunBlock(suiteFirst ? openssl : suite, s.blockSeconds);
        if (x < 0 || y < 0) {
            r.failed = true;
            return r;
        }
        (suiteFirst ? a : b).push_back(x);
        (suiteFirst ? b : a).push_back(y);
    }
    r.suiteRate = Median(a);
    r.opensslRate = Median(b);
    return r;
}

inline std::string Rate(double opsPerSecond, double bytes) {
    char buf[64];
    if (bytes > 0)
        snprintf(buf, sizeof buf, "%.1f MB/s", opsPerSecond * bytes / 1e6);
    else if (opsPerSecond >= 1e5)
        snprintf(buf, sizeof buf, "%.0f k/s", opsPerSecond / 1e3);
    else
        snprintf(buf, sizeof buf, "%.1f /s", opsPerSecond);
    return buf;
}

inline void PrintHeader() {
    printf("%-44s %14s %14s %7s\n", "case", "suite", "OpenSSL", "ratio");
}

inline void Print(const Result& r) {
    if (r.failed) {
        printf("%-44s %14s %14s %7s\n", r.name.c_str(), "FAILED", "", "");
    } else {
        printf("%-44s %14s %14s %6.2fx\n", r.name.c_str(), Rate(r.suiteRate, r.bytes).c_str(),
               Rate(r.opensslRate, r.bytes).c_str(), r.suiteRate / r.opensslRate);
    }
    fflush(stdout);
}

}  // namespace vortbench
