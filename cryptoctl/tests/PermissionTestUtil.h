// Tests of read-only files run as the super-user too: work done through this helper runs on a
// thread of its own without the power to override file permissions, so that a file's read-only
// mode holds (capabilities belong to each thread).
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace cryptoctl::test {

inline void WithoutPermissionOverride(const std::function<void()>& work) {
    std::thread t([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) == 0) {
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
            syscall(SYS_capset, &header, data);
        }
        work();
    });
    t.join();
}

}  // namespace cryptoctl::test
