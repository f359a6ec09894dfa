/*
 * Starts programs by fork and execve with a chosen environment and descriptors, and collects how
 * they ended. Both run_program and Child start through spawn_program. The first reads two pipes
 * under a deadline and then reaps the child; the second lets the child write to files and looks
 * for its end later. In both, exit_of turns the raw wait status into an Exit. A process can be
 * reaped only once, so Child keeps the first result and answers from it afterwards instead of
 * waiting on a pid that may belong to another process by then.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>


extern char** environ;

namespace vtr::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A child that called exit(3) gives {3, 0}; one ended by SIGKILL gives {-1, 9}.
Exit exit_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) return Exit{-1, WTERMSIG(wait_status)};
    return Exit{WEXITSTATUS(wait_status), 0};
}

// A file that cannot be opened reads as an empty string. Reading to the end instead of asking for
// the size first also suits /proc files, whose reported size is zero.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for `pid` until `deadline`, checking often; nothing when it still runs.
std::optional<Exit> wait_until(pid_t pid, Clock::time_point deadline) {
    // The child is asked before the clock is, so a deadline that is already past still gets one
    // look; Child::running() relies on this with a limit of zero.
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return exit_of(status);
        // No status can be had for this pid. {-1, 0} equals no real ending, which has a status
        // from 0 to 255 or a non-zero signal.
        if (done < 0 && errno != EINTR) return Exit{-1, 0};
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

Environment::Environment() {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Split at the first '=', since values may hold more of them: "A=b=c" becomes A with the
        // value "b=c".
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) variables_[text.substr(0, equals)] = text.substr(equals + 1);
    }
}

Environment& Environment::set(const std::string& name, const std::string& value) {
    variables_[name] = value;
    return *this;
}

Environment& Environment::unset(const std::string& name) {
    variables_.erase(name);
    return *this;
}

std::vector<std::string> Environment::entries() const {
    std::vector<std::string> result;
    for (const auto& [name, value] : variables_) result.push_back(name + "=" + value);
    return result;
}

pid_t spawn_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const Environment& environment, int out_fd, int err_fd, int keep_fd, std::string& error) {
    // Everything the child needs is built before the fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> argument_texts{program.string()};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings' own buffers, so both text vectors must be complete
    // before they are taken: growth would move the strings. They must also outlive the execve.
    std::vector<char*> argv;
    for (std::string& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_texts = environment.entries();
    std::vector<char*> envp;
    for (std::string& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();

    // A close-on-exec pipe carries the errno of a failed exec back.
    int report[2];
    // A successful exec closes the child's write end without a word, so the parent's read returns
    // 0 bytes; a failed one sends an int.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call. One that died
        // between fork and prctl shows here as a changed parent pid. The kernel ties the signal to
        // the thread that forked, so that thread has to outlive the child.
        if (::getppid() != parent) ::_exit(127);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
        // The report pipe is spared because a failed exec still has to write to it.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != keep_fd && fd != report[1]) ::close(fd);
        }
        ::execve(argv[0], argv.data(), envp.data());
        // Saved at once, as the write below may set errno itself.
        const int failure = errno;
        (void)!::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent's own write end had to be closed before this read, or end of file would never
    // come.
    int failure = 0;
    const ssize_t got = ::read(report[0], &failure, sizeof failure);
    ::close(report[0]);
    // The failed child is reaped here because the caller gets no pid to wait for.
    if (got == static_cast<ssize_t>(sizeof failure)) {
        ::waitpid(pid, nullptr, 0);
        error = program.string() + ": " + std::strerror(failure);
        return -1;
    }
    return pid;
}

Finished run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const Environment& environment, std::chrono::milliseconds limit) {
    Finished finished;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        finished.err = "pipe failed";
        return finished;
    }
    std::string error;
    // The parent's copies of the write ends are closed right after the start, whether it worked or
    // not: while they were open the streams could not reach their end.
    const pid_t pid = spawn_program(program, arguments, environment, out[1], err[1], -1, error);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        finished.err = error;
        return finished;
    }

    // Drain both streams until they close or the time runs out.
    const Clock::time_point deadline = Clock::now() + limit;
    // Both pipes are watched together. Reading one to its end first could hang, with the child
    // blocked on the other once that is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&finished.out, &finished.err};
    int open_streams = 2;
    while (open_streams > 0) {
        // The cast cuts off fractions, so 0.4 ms left counts as 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            finished.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read then returns 0. poll skips entries with a negative descriptor, which is how a
            // finished stream drops out.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    finished.exit = exit_of(status);
    return finished;
}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const Environment& environment) {
    char pattern[] = "/tmp/vtr-child-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    // Set before the start is tried, so the destructor removes the folder even when the program
    // could not run.
    folder_ = pattern;
    const int out = ::open((folder_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = ::open((folder_ / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    pid_ = spawn_program(program, arguments, environment, out, err, -1, error_);
    ::close(out);
    ::close(err);
}

Child::~Child() {
    // Once exit_ is set the pid has been reaped and may name another process, so it must not be
    // signalled.
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::optional<Exit> Child::wait(std::chrono::milliseconds limit) {
    // A child that never started gives nothing at once, without using up the limit.
    if (!exit_ && pid_ > 0) exit_ = wait_until(pid_, Clock::now() + limit);
    return exit_;
}

bool Child::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

std::string Child::out() const { return read_all(folder_ / "out"); }

std::string Child::err() const { return read_all(folder_ / "err"); }

std::optional<std::chrono::duration<double>> Child::cpu_time() const {
    if (pid_ <= 0 || exit_) return std::nullopt;
    // Fields 14 and 15 of /proc/PID/stat (user and system time, in clock
    // ticks) cover every thread of the process; the command name in field 2
    // may hold spaces, so counting starts after its closing parenthesis.
    const std::string stat = read_all("/proc/" + std::to_string(pid_) + "/stat");
    // The last parenthesis is taken because the command name may contain some too.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skipping ") " puts the stream at field 3, where the count below begins.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long user = 0;
    long long system = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) user = std::stoll(field);
        if (number == 15) system = std::stoll(field);
    }
    // With 100 ticks a second, 150 user and 50 system ticks make 2.0 s.
    return std::chrono::duration<double>(static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

}  // namespace vtr::testing
