// Runs a reader in a child process with a CPU-time and an address-space
// limit, for the hostile-input tests: whatever the input does to the reader,
// the test process survives and learns how it ended and what it cost. The
// child is a fork of the test process and starts with its memory, so both
// limits and the measurement count only what the reader adds to it.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "support/sanitized.hpp"

namespace vtr::testing {

// Limits of one reading: generous against a loaded machine; the hostile
// inputs took gigabytes and tens of seconds before. Under the address
// sanitizer the JSON scanner alone runs several times slower (a 64 MiB flat
// array costs over half of 20 s there, nearly all of it with stack-use-after-
// return checks), so those builds get three times the time.
#ifdef VTR_SANITIZED
inline constexpr rlim_t kChildCpuSeconds = 60;
#else
inline constexpr rlim_t kChildCpuSeconds = 20;
#endif
inline constexpr rlim_t kChildAddressSpace = rlim_t{1536} << 20;

// The limits of one child: processor seconds and the address space it may
// add to what it starts with (bytes).
struct ChildLimits {
    rlim_t cpu_seconds = kChildCpuSeconds;
    rlim_t address_space = kChildAddressSpace;
};

struct ChildOutcome {
    bool exited = false;       // the child ended normally
    bool threw = false;        // the reader let an exception out (the child then ends without a reply)
    int signal = 0;            // what ended it otherwise
    bool ok = false;           // the reader accepted the input
    std::string message;       // the refusal
    long added_resident_kib = 0;  // the child's peak resident memory above what it started with
    double seconds = 0;        // wall time of the child
};

// A "Name:  value kB" line of /proc/self/status, in KiB; -1 when absent.
inline long own_status_kib(const char* name) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    long value = -1;
    char line[256];
    const std::size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

// The child's exit status when the reader threw.
inline constexpr int kReaderThrew = 3;

// Runs `read` in a child process under the limits; it returns "" when the
// reader accepted the input, else the refusal. The address-space limit is
// counted from the child's own size at its start.
inline ChildOutcome run_bounded(const std::function<std::string()>& read, ChildLimits limits = {}) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const rlimit cpu{limits.cpu_seconds, limits.cpu_seconds};
        ::setrlimit(RLIMIT_CPU, &cpu);
#ifndef VTR_SANITIZED
        const rlim_t inherited = static_cast<rlim_t>(own_status_kib("VmSize")) << 10;
        const rlimit space{inherited + limits.address_space, inherited + limits.address_space};
        ::setrlimit(RLIMIT_AS, &space);
#endif
        const long resident_at_start = own_status_kib("VmRSS");
        // An exception must not leave the child: it would unwind into the
        // test program's own loop and run the tests after this one a second
        // time. It ends the child as a crash does, without a reply.
        std::string message;
        try {
            message = read();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bounded child: the reader threw: %s\n", e.what());
            ::_exit(kReaderThrew);
        } catch (...) {
            std::fprintf(stderr, "bounded child: the reader threw\n");
            ::_exit(kReaderThrew);
        }
        const long added = own_status_kib("VmHWM") - resident_at_start;
        // The reply: the added peak as a decimal line, then the outcome.
        const std::string reply = std::to_string(added) + "\n" + (message.empty() ? "+" : "-") + message;
        for (std::size_t at = 0; at < reply.size();) {
            const ssize_t n = ::write(pipe_fds[1], reply.data() + at, reply.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string reply;
    char chunk[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    ChildOutcome out;
    const std::size_t line_end = reply.find('\n');
    const bool complete = line_end != std::string::npos && line_end + 1 < reply.size();
    out.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0 && complete;
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    out.threw = WIFEXITED(status) && WEXITSTATUS(status) == kReaderThrew && reply.empty();
    if (complete) {
        out.added_resident_kib = std::strtol(reply.c_str(), nullptr, 10);
        out.ok = reply[line_end + 1] == '+';
        out.message = reply.substr(line_end + 2);
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

// What a reader gave and the processor seconds, user and system, it took.
struct TimedOutcome {
    double cpu_seconds = -1.0;  // negative: the child did not end normally
    std::string message;        // what the reader returned: "" when it accepted the input, else the refusal
};

// Runs `read` as run_bounded does and measures its processor time in the
// child: for comparing what two inputs cost one reader, which a loaded
// machine slows alike, never for a wall-clock figure.
inline TimedOutcome run_bounded_timed(const std::function<std::string()>& read, ChildLimits limits = {}) {
    const ChildOutcome out = run_bounded(
        [&] {
            timespec start{}, end{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
            const std::string message = read();
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
            const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                                   static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
            return std::to_string(seconds) + " " + message;  // never empty, so the figure always comes back
        },
        limits);
    if (!out.exited) return {};
    const std::size_t space = out.message.find(' ');
    return {std::strtod(out.message.c_str(), nullptr), out.message.substr(space + 1)};
}

}  // namespace vtr::testing
