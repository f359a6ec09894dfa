// Ends the test process when a call that must answer at once blocks instead,
// so a hang fails the run with a message rather than stalling it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace vtr::testing {

// Armed for `seconds` while it lives: if it goes off, "watchdog: {what}
// blocked" is written to standard error and the process exits with status 3.
// `what` must outlive the watchdog (a string literal).
class Watchdog {
public:
    Watchdog(const char* what, unsigned seconds) {
        what_ = what;
        what_length_ = std::strlen(what);
        struct sigaction bark {};
        bark.sa_handler = [](int) {
            // Only async-signal-safe calls here.
            (void)!::write(2, "watchdog: ", 10);
            (void)!::write(2, what_, what_length_);
            (void)!::write(2, " blocked\n", 9);
            ::_exit(3);
        };
        ::sigaction(SIGALRM, &bark, &before_);
        ::alarm(seconds);
    }
    // Disarmed, with SIGALRM handled again as before it.
    ~Watchdog() {
        ::alarm(0);
        ::sigaction(SIGALRM, &before_, nullptr);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    struct sigaction before_ {};
    static inline const char* what_ = "";
    static inline std::size_t what_length_ = 0;
};

}  // namespace vtr::testing
