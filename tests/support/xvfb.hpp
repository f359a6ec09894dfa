// A private X server for the window tests: Xvfb on a display number it picks
// itself (-displayfd), with no window manager, so a test sees exactly what
// the program asks of X. Also the runner of the Xlib helper (vtr_xwin) and of
// xprop/xdotool against that display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vtr::testing {

class Xvfb {
public:
    // Starts the server with one 1280 x 1024 screen at 24 bits and waits until
    // it accepts connections. `error()` says why when it could not.
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return !display_.empty(); }
    const std::string& error() const { return error_; }
    // ":N", the value of DISPLAY for clients of this server.
    const std::string& display() const { return display_; }
    // The test's environment with DISPLAY pointing here.
    Environment environment() const;

    // Runs an X client program (xprop, xdotool, the Xlib helper) against this
    // display, with a time limit of a minute.
    Finished run(const std::filesystem::path& program, const std::vector<std::string>& arguments) const;

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

// The Xlib helper built for the tests (see xwin_tool.cpp).
std::filesystem::path xwin_tool();

}  // namespace vtr::testing
