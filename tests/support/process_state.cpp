/*
 * Takes a snapshot of process-wide state around each test and compares the two. A registry holds
 * named pieces, each with a function that describes the state as lines of text and returns with
 * them a closure that restores it. ProcessStateGuard calls these functions at a test's start and
 * again at its end; where the lines differ it adds a failure and runs the closure saved at the
 * start. The pieces defined here register during static initialisation, and other files add theirs
 * through watch(). Snapshots are matched to pieces by position, so registration has to be over
 * before the first test starts.
 */
#include "support/process_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <locale>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

extern char** environ;

namespace vtr::testing {
namespace {

struct Watched {
    std::string name;
    std::function<StateSeen()> look;
    std::function<bool()> change;  // empty: tested by a table of its own
};

// A static inside the function is built on first use, so watch() works from the static
// initialisers of other files, whose order among files is not fixed.
std::vector<Watched>& watched() {
    static std::vector<Watched> list;
    return list;
}

// The # flag adds the prefix except for zero: 255 gives "0xff", 0 gives "0".
std::string hex(unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%#llx", value);
    return text;
}

// ---- The current folder -------------------------------------------------------------------

StateSeen current_folder() {
    std::string path(4096, '\0');
    const bool known = ::getcwd(path.data(), path.size()) != nullptr;
    // getcwd leaves a C string in the buffer; the padding after it is cut so that it stays out of
    // the comparison.
    path.resize(known ? std::strlen(path.c_str()) : 0);
    const std::string line = known ? path : std::string("(a folder that is gone: ") + std::strerror(errno) + ")";
    // A folder that is gone cannot be entered again; the tests after it then
    // run wherever the folder's descriptor still leads.
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // std::function copies its closure, so the descriptor sits behind a shared pointer and is
    // closed once, when the last copy goes. A failed open leaves -1, and putting back then does
    // nothing.
    auto held = std::shared_ptr<int>(new int(fd), [](int* p) {
        if (*p >= 0) ::close(*p);
        delete p;
    });
    return {{line}, [held] {
                if (*held >= 0) (void)!::fchdir(*held);
            }};
}

// ---- The environment --------------------------------------------------------------------

StateSeen environment() {
    // The map sorts by name, so a mere reordering of environ is no change. emplace keeps the first
    // of two entries with the same name.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        variables.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    std::vector<std::string> lines;
    for (const auto& [name, value] : variables) lines.push_back(name + "=" + value);
    return {std::move(lines), [variables] {
                // Names are gathered first and removed afterwards, because unsetenv rearranges the
                // array this loop walks over.
                std::vector<std::string> gone;
                for (char** entry = environ; entry && *entry; ++entry) {
                    const std::string_view text(*entry);
                    const std::string name(text.substr(0, text.find('=')));
                    if (!variables.contains(name)) gone.push_back(name);
                }
                for (const std::string& name : gone) ::unsetenv(name.c_str());
                for (const auto& [name, value] : variables) {
                    const char* now = std::getenv(name.c_str());
                    // Variables that still hold their value are left alone, so pointers from
                    // getenv to them stay good.
                    if (now == nullptr || value != now) ::setenv(name.c_str(), value.c_str(), 1);
                }
            }};
}

// ---- The umask ---------------------------------------------------------------------------

// Read from /proc: umask() can only be read by setting it, and a file another
// thread makes in that moment would get the wrong permissions.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // stoul skips the blank after the colon and reads octal: "Umask: 0022" gives 18, which is
        // 022.
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    // Reached only when /proc offers no such line. The mask is then read by setting one and
    // putting the old one back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

StateSeen umask_state() {
    const mode_t mask = current_umask();
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mask));
    return {{text}, [mask] { ::umask(mask); }};
}

// ---- Signals -----------------------------------------------------------------------------

std::string signal_name(int sig) {
    // The C library gives "INT" for SIGINT but null for real-time signals, so 40 becomes "signal
    // 40".
    if (const char* name = ::sigabbrev_np(sig)) return std::string("SIG") + name;
    return "signal " + std::to_string(sig);
}

StateSeen signal_dispositions() {
    std::vector<std::pair<int, struct sigaction>> actions;
    std::vector<std::string> lines;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) != 0) continue;  // kept by the C library
        actions.emplace_back(sig, action);
        // Default dispositions are stored for putting back but not told, so a handler that a test
        // installs appears as a new line and the report stays short.
        if (action.sa_handler == SIG_DFL) continue;
        const std::string name = signal_name(sig);
        if (action.sa_handler == SIG_IGN) {
            lines.push_back(name + " ignored");
        } else {
            lines.push_back(name + " caught by the handler at " +
                            hex(reinterpret_cast<std::uintptr_t>(action.sa_handler)) + " (flags " +
                            hex(static_cast<unsigned>(action.sa_flags)) + ")");
        }
    }
    return {std::move(lines), [actions] {
                for (const auto& [sig, action] : actions) ::sigaction(sig, &action, nullptr);
            }};
}

StateSeen blocked_signals() {
    // With a null set the call changes nothing and only reads the mask. The mask belongs to the
    // calling thread, so putting it back acts on whichever thread runs the closure.
    sigset_t blocked;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    std::vector<std::string> lines;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (::sigismember(&blocked, sig) == 1) lines.push_back(signal_name(sig) + " blocked");
    }
    return {std::move(lines), [blocked] { ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr); }};
}

// A timer left running fires its signal in some later test.
StateSeen interval_timers() {
    static constexpr std::pair<int, const char*> kTimers[] = {
        {ITIMER_REAL, "real-time (alarm)"}, {ITIMER_VIRTUAL, "virtual"}, {ITIMER_PROF, "profiling"}};
    std::vector<std::string> lines;
    for (const auto& [which, name] : kTimers) {
        struct itimerval timer {};
        ::getitimer(which, &timer);
        // A zero it_value means the timer is stopped. The line leaves out the time remaining,
        // which would differ at each look even if no test had touched the timer.
        if (timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0)
            lines.push_back(std::string(name) + " timer running");
    }
    // Put back as stopped: a timer that ran at the start has moved on since.
    return {std::move(lines), [] {
                const struct itimerval off {};
                for (const auto& [which, name] : kTimers) ::setitimer(which, &off, nullptr);
            }};
}

// ---- Limits, locales, floating point, scheduling ----------------------------------------

StateSeen resource_limits() {
    std::vector<std::pair<int, struct rlimit>> limits;
    std::vector<std::string> lines;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        struct rlimit limit {};
        if (::getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) continue;
        limits.emplace_back(resource, limit);
        auto shown = [](rlim_t value) {
            return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
        };
        // Soft limit first, then hard, under the resource's number, as in "limit 7: 1024 /
        // unlimited".
        lines.push_back("limit " + std::to_string(resource) + ": " + shown(limit.rlim_cur) + " / " +
                        shown(limit.rlim_max));
    }
    return {std::move(lines), [limits] {
                for (const auto& [resource, limit] : limits)
                    ::setrlimit(static_cast<__rlimit_resource>(resource), &limit);
            }};
}

StateSeen locales() {
    // A null locale name only asks. The answer is copied because a later setlocale call may
    // overwrite the C library's buffer.
    const std::string c_locale = std::setlocale(LC_ALL, nullptr);
    // A default-constructed std::locale is a copy of the current global one.
    const std::locale cpp_locale;
    return {{"C locale " + c_locale, "C++ global locale " + cpp_locale.name()}, [c_locale, cpp_locale] {
                std::setlocale(LC_ALL, c_locale.c_str());
                std::locale::global(cpp_locale);
            }};
}

StateSeen floating_point() {
    const int rounding = std::fegetround();
    const int trapped = ::fegetexcept();
    std::vector<std::string> lines = {"rounding " + hex(static_cast<unsigned>(rounding)),
                                      "trapped exceptions " + hex(static_cast<unsigned>(trapped))};
#if defined(__x86_64__)
    // Flush-to-zero and denormals-are-zero, without the sticky exception flags.
    const unsigned modes = _mm_getcsr() & ~0x3fu;
    // Ordinary arithmetic sets the sticky flags, so leaving them in would make nearly any test
    // that computes look guilty. A register at 0x1fa0, with one flag raised, reads 0x1f80 here,
    // the same as before the flag.
    lines.push_back("SSE control " + hex(modes));
#endif
    return {std::move(lines), [=] {
                // feenableexcept only adds traps, so all are switched off before the saved ones
                // are switched on.
                std::fesetround(rounding);
                ::fedisableexcept(FE_ALL_EXCEPT);
                ::feenableexcept(trapped);
#if defined(__x86_64__)
                // The flags stay as they are now; only the mode bits come from the snapshot.
                _mm_setcsr((_mm_getcsr() & 0x3fu) | modes);
#endif
            }};
}

StateSeen scheduling() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        // Gives a list such as "0,1,2,3", with a comma before each number but the first.
        if (CPU_ISSET(cpu, &cpus)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    }
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    return {{"CPUs " + list, "nice " + std::to_string(nice)}, [cpus, nice] {
                ::sched_setaffinity(0, sizeof cpus, &cpus);
                ::setpriority(PRIO_PROCESS, 0, nice);
            }};
}

// ---- Child processes ----------------------------------------------------------------------

// The children of every thread, running or not yet reaped: a test's child that
// outlives it holds its files and ports, and a later wait may reap it.
std::set<pid_t> children() {
    std::set<pid_t> pids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return pids;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        // The kernel lists children under the thread that created them, hence the walk over all
        // threads. A thread that ends meanwhile has no file to open and adds nothing.
        std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
        pid_t pid = 0;
        while (list >> pid) pids.insert(pid);
    }
    ::closedir(tasks);
    return pids;
}

std::string command_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // The process may have gone since its pid was read.
    return name.empty() ? "?" : name;
}

StateSeen child_processes() {
    const std::set<pid_t> before = children();
    std::vector<std::string> lines;
    // The pid is part of the line, so a new child counts as a change even when it runs the same
    // command as an old one.
    for (pid_t pid : before) lines.push_back("child " + std::to_string(pid) + " (" + command_of(pid) + ")");
    return {std::move(lines), [before] {
                // The list is read afresh, and only children that were not there at the start are
                // killed. The wait after the kill matters: an unreaped child would still be listed
                // at the next test's start. A child that was there before and has ended cannot be
                // brought back.
                for (pid_t pid : children()) {
                    if (before.contains(pid)) continue;
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }};
}

// Runs before main. A program that uses the guard links this file, so these registrations come
// with it. None of them gives a change, so watched_changes() leaves them out. Their order here is
// the order in which differences are reported and put back.
const bool kProcessWatched = [] {
    watch("the current folder", current_folder);
    watch("the environment", environment);
    watch("the umask", umask_state);
    watch("the signal dispositions", signal_dispositions);
    watch("the blocked signals", blocked_signals);
    watch("the interval timers", interval_timers);
    watch("the resource limits", resource_limits);
    watch("the locales", locales);
    watch("the floating-point modes", floating_point);
    watch("the CPU affinity and priority", scheduling);
    watch("the child processes", child_processes);
    return true;
}();

}  // namespace

bool watch(std::string name, std::function<StateSeen()> look, std::function<bool()> change) {
    // Names are not checked for duplicates: the same name given twice makes two pieces, each
    // looked at and reported on its own.
    watched().push_back(Watched{std::move(name), std::move(look), std::move(change)});
    return true;
}

std::vector<LeftChange> watched_changes() {
    std::vector<LeftChange> changes;
    for (const Watched& piece : watched())
        if (piece.change) changes.push_back(LeftChange{piece.name, piece.change});
    return changes;
}

std::string change_told(const std::string& name, const std::vector<std::string>& before,
                        const std::vector<std::string>& after) {
    // Compared in the order given, before any sorting, so a pure reordering counts as a change
    // too.
    if (before == after) return {};
    std::vector<std::string> was = before, is = after;
    // set_difference needs sorted input, and it counts repeats: a line held twice before and once
    // after is told as gone once. For a umask that went from 0022 to 0077 the report says "- 0022"
    // and "+ 0077".
    std::sort(was.begin(), was.end());
    std::sort(is.begin(), is.end());
    std::vector<std::string> went, came;
    std::set_difference(was.begin(), was.end(), is.begin(), is.end(), std::back_inserter(went));
    std::set_difference(is.begin(), is.end(), was.begin(), was.end(), std::back_inserter(came));
    std::ostringstream told;
    told << "the test left " << name << " changed (put back for the tests after it):";
    for (const std::string& line : went) told << "\n  - " << line;
    for (const std::string& line : came) told << "\n  + " << line;
    if (went.empty() && came.empty()) told << "\n  the same lines in another order";
    return told.str();
}

void expect_each_caught_and_put_back(const std::vector<LeftChange>& changes) {
    // Google Test gives null here outside a running test, so this function has to be called from
    // within one.
    const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
    for (const LeftChange& change : changes) {
        SCOPED_TRACE("a test that changed " + change.told);
        // The outer guard plays the next test: it starts before the change and ends last, so it
        // sees whether the inner guard restored the state.
        ProcessStateGuard next;
        next.OnTestStart(test);
        ProcessStateGuard guard;
        guard.OnTestStart(test);
        if (!change.make()) {
            ADD_FAILURE() << "could not change " << change.told << " here";
            // The guard is ended here as well, so that a change made only in part is still put
            // back.
            guard.OnTestEnd(test);
        } else {
            // The macro swallows the expected failure and demands exactly one, so a change that
            // disturbs two watched pieces fails here. The text has to match the opening words
            // built by change_told.
            EXPECT_NONFATAL_FAILURE(guard.OnTestEnd(test), "the test left " + change.told + " changed");
        }
        // Fails too when the guard above did not put the piece back.
        next.OnTestEnd(test);
    }
}

void ProcessStateGuard::OnTestStart(const ::testing::TestInfo&) {
    at_start_.clear();
    for (const Watched& piece : watched()) at_start_.push_back(piece.look());
}

void ProcessStateGuard::OnTestEnd(const ::testing::TestInfo&) {
    const std::vector<Watched>& pieces = watched();
    // The second bound leaves out pieces registered after the start, which have no snapshot to
    // compare with.
    for (std::size_t i = 0; i < pieces.size() && i < at_start_.size(); ++i) {
        const StateSeen now = pieces[i].look();
        const std::string told = change_told(pieces[i].name, at_start_[i].lines, now.lines);
        if (told.empty()) continue;
        // Each changed piece gets its own failure, and the loop goes on so that the others are
        // restored as well.
        ADD_FAILURE() << told;
        // The closure comes from the start's snapshot; the one in `now` would restore what the
        // test left.
        at_start_[i].put_back();
    }
    // Dropping the snapshots frees what their closures hold, such as the descriptor of the current
    // folder.
    at_start_.clear();
}

}  // namespace vtr::testing
