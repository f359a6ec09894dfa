// The guard every test program runs its tests under: each piece of
// process-wide state a test leaves changed fails that test, named, and is put
// back. Each case changes one piece inside a guard of its own, and a guard
// around that one finds everything as it was, as the next test would.
#include "support/process_state.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cfenv>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/testdata.hpp"

namespace vtr::testing {
namespace {

TEST(ProcessState, EachPieceATestLeavesChangedFailsItAndIsPutBack) {
    const TempDir elsewhere;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);

    std::vector<LeftChange> changes = {
        {"the current folder", [&] { return ::chdir(elsewhere.path().c_str()) == 0; }},
        {"the environment", [] { return ::setenv("VTR_LEFT_BEHIND", "1", 1) == 0; }},
        {"the environment", [] { return ::setenv("HOME", "/nowhere", 1) == 0; }},
        {"the umask", [] { return ::umask(0077) != 0077; }},
        {"the signal dispositions", [] { return ::signal(SIGUSR1, SIG_IGN) == SIG_DFL; }},
        {"the blocked signals",
         [] {
             sigset_t set;
             sigemptyset(&set);
             sigaddset(&set, SIGUSR2);
             return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
         }},
        {"the interval timers",
         [] {
             itimerval timer{};
             timer.it_value.tv_sec = 1000;  // of CPU time: never reached
             return ::setitimer(ITIMER_VIRTUAL, &timer, nullptr) == 0;
         }},
        {"the resource limits",
         [] {
             rlimit files{};
             ::getrlimit(RLIMIT_NOFILE, &files);
             files.rlim_cur -= 1;
             return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
         }},
        {"the locales", [] { return std::setlocale(LC_ALL, "C.UTF-8") != nullptr; }},
        {"the floating-point modes", [] { return std::fesetround(FE_UPWARD) == 0; }},
        {"the child processes",
         [] {
             const pid_t child = ::fork();
             if (child == 0) {
                 ::pause();
                 ::_exit(0);
             }
             return child > 0;
         }},
    };
    if (CPU_COUNT(&cpus) > 1) {  // with one CPU there is nothing to narrow
        changes.push_back(LeftChange{"the CPU affinity and priority", [&] {
                                         cpu_set_t one;
                                         CPU_ZERO(&one);
                                         for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                                             if (!CPU_ISSET(cpu, &cpus)) continue;
                                             CPU_SET(cpu, &one);
                                             break;
                                         }
                                         return ::sched_setaffinity(0, sizeof one, &one) == 0;
                                     }});
    }
    expect_each_caught_and_put_back(changes);
}

TEST(ProcessState, AChangeIsToldByTheLinesThatWentAndCame) {
    EXPECT_EQ(change_told("the umask", {"0022"}, {"0022"}), "");
    EXPECT_EQ(change_told("the environment", {"A=1", "B=2"}, {"B=3", "A=1", "C=4"}),
              "the test left the environment changed (put back for the tests after it):\n"
              "  - B=2\n  + B=3\n  + C=4");
}

}  // namespace
}  // namespace vtr::testing
