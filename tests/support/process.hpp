// Programs under test as black boxes: run one to its end and keep what it
// printed and its exit status, or start one in the background and watch it.
// Children die with the test process (parent-death signal), so a crashed test
// leaves no X server or window behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vtr::testing {

// The environment of a child: the test's own, with changes.
class Environment {
public:
    // Starts from the test process's environment.
    Environment();
    Environment& set(const std::string& name, const std::string& value);
    Environment& unset(const std::string& name);
    // "NAME=value" entries.
    std::vector<std::string> entries() const;

private:
    std::map<std::string, std::string> variables_;
};

// How a child ended: its exit status, or the signal that ended it.
struct Exit {
    int status = -1;  // 0..255 when it exited
    int signal = 0;   // non-zero when a signal ended it
    bool operator==(const Exit&) const = default;
};

struct Finished {
    std::string out;  // standard output
    std::string err;  // standard error
    Exit exit;
    bool timed_out = false;  // killed after the time limit
};

// Starts `program` with `arguments` (without the program name): standard
// input from /dev/null, output and error to the given descriptors, `keep_fd`
// (when not -1) inherited under its own number, every other descriptor closed.
// Returns the process id, or -1 with the reason in `error`.
pid_t spawn_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const Environment& environment, int out_fd, int err_fd, int keep_fd, std::string& error);

// Runs `program` with `arguments` (without the program name) to its end and
// collects both streams. A child still running after `limit` is killed.
Finished run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const Environment& environment = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// A program started in the background. Standard output and error go to files
// in a private folder. Killed and reaped when the object goes away.
class Child {
public:
    // Starts `program`; `started()` tells whether it could be (else `error()`).
    Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const Environment& environment = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

    // Waits up to `limit` for the child to end; nothing when it still runs.
    std::optional<Exit> wait(std::chrono::milliseconds limit);
    // Whether it still runs (a non-blocking wait).
    bool running();
    // What it has written so far.
    std::string out() const;
    std::string err() const;
    // CPU time the whole process (all its threads) has used so far, from
    // /proc; nothing when the process is gone.
    std::optional<std::chrono::duration<double>> cpu_time() const;

private:
    pid_t pid_ = -1;
    std::optional<Exit> exit_;
    std::filesystem::path folder_;
    std::string error_;
};

}  // namespace vtr::testing
