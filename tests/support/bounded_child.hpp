// Runs a reader in a child process with a CPU-time and an address-space
// limit, for the hostile-input tests: whatever the input does to the reader,
// the test process survives and learns how it ended and what it cost.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VTR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VTR_SANITIZED 1
#endif
#endif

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

struct ChildOutcome {
    bool exited = false;       // the child ended normally
    int signal = 0;            // what ended it otherwise
    bool ok = false;           // the reader accepted the input
    std::string message;       // the refusal
    long max_resident_kib = 0;
    double seconds = 0;        // wall time of the child
};

// Runs `read` in a child process under the limits; it returns "" when the
// reader accepted the input, else the refusal.
inline ChildOutcome run_bounded(const std::function<std::string()>& read) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const rlimit cpu{kChildCpuSeconds, kChildCpuSeconds};
        ::setrlimit(RLIMIT_CPU, &cpu);
#ifndef VTR_SANITIZED
        const rlimit space{kChildAddressSpace, kChildAddressSpace};
        ::setrlimit(RLIMIT_AS, &space);
#endif
        const std::string message = read();
        const std::string reply = (message.empty() ? "+" : "-") + message;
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
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);

    ChildOutcome out;
    out.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !reply.empty();
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    out.ok = reply.starts_with("+");
    out.message = reply.empty() ? std::string() : reply.substr(1);
    out.max_resident_kib = usage.ru_maxrss;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

}  // namespace vtr::testing
