/*
 * Runs a private X server for as long as an Xvfb object lives. The constructor starts it and
 * blocks until the display number arrives through a pipe; the destructor stops it. A non-empty
 * display_ is the sign of success, and environment() and run() build on it, so check running()
 * first.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtr::testing {

namespace {

// Xvfb writes its display number and a line feed to -displayfd once it
// accepts connections; a server that dies closes the pipe instead.
std::string read_display(int fd, std::chrono::milliseconds limit) {
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        // A signal only restarts the wait; the time left is worked out afresh, so the limit covers
        // the whole number.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char c = 0;
        if (::read(fd, &c, 1) != 1) return {};
        // "7" and a line feed give ":7"; a line feed alone counts as failure.
        if (c == '\n') return number.empty() ? std::string() : ":" + number;
        number += c;
    }
}

}  // namespace

Xvfb::Xvfb() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = spawn_program("/usr/bin/Xvfb",
                         {"-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                          "-noreset"},
                         Environment(), null_fd, null_fd, ready[1], error_);
    ::close(null_fd);
    ::close(ready[1]);
    // The parent's write end is closed by now, so if the server dies, read_display() meets the end
    // of the pipe instead of waiting out the 30 s.
    if (pid_ > 0) {
        display_ = read_display(ready[0], std::chrono::seconds(30));
        if (display_.empty()) error_ = "Xvfb did not report a display within 30 s";
    }
    ::close(ready[0]);
}

Xvfb::~Xvfb() {
    // Waiting after the signal reaps the child, so no zombie is left.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

Environment Xvfb::environment() const {
    Environment environment;
    // Clients that prefer Wayland would bypass this server, and an inherited XAUTHORITY belongs to
    // another display, so both are removed.
    environment.set("DISPLAY", display_);
    environment.unset("WAYLAND_DISPLAY");
    environment.unset("XAUTHORITY");
    return environment;
}

Finished Xvfb::run(const std::filesystem::path& program, const std::vector<std::string>& arguments) const {
    return run_program(program, arguments, environment(), std::chrono::seconds(60));
}

std::filesystem::path xwin_tool() { return VTR_XWIN_TOOL; }

}  // namespace vtr::testing
