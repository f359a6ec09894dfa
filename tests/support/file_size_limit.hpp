// Limits the size of the files this process may write while it lives, with
// SIGXFSZ ignored, so that a write fails (EFBIG) once part of the content went
// out: a full disk or a quota, met wherever a test runs. One at a time; the
// limit and the signal's disposition are put back as they were.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace vtr::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

}  // namespace vtr::testing
