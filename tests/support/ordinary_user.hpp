// Lets a test that runs as root (as CI does) meet file permissions the way a
// user does, for the cases that check what a refused read or write reports.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vtr::testing {

// Takes from the calling thread the capabilities that carry a privileged user
// past file permissions (override them, search and read past them, act as a
// file's owner), so that mode bits bind it as they bind its owner. Threads it
// starts afterwards inherit that; the rest of the process keeps them. Call it
// in a child process (run_bounded) so the test process is unchanged. Returns
// false when the system refuses, which an unprivileged process never needs.
inline bool drop_file_privileges() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
        data[CAP_TO_INDEX(capability)].permitted &= ~CAP_TO_MASK(capability);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace vtr::testing
