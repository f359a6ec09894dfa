// The window shell: opens the program's one window (GLFW, OpenGL 3.3 core),
// runs the frame loop that drives the application through the widget layer,
// and carries out what the application asks of the window. Only the GUI
// program links it (library vtr_window); nothing in vtr_app knows GLFW.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/icon.hpp"
#include "app/window_frame.hpp"
#include "project/result.hpp"

namespace vtr::shell {

// The program gives the title, name and sizes: the shell knows none of its own.
struct WindowOptions {
    std::string title;
    std::string app_id;       // X11 class and instance name
    ui::Size inner_size;      // points
    ui::Size min_inner_size;  // points
    icon::Rgba icon;          // no icon when empty
    bool vsync = true;
    // After a normal close the process ends (status 0) without running static
    // destructors; false makes run_window return instead (test programs).
    bool end_process_on_close = true;
};

// Builds the application once the window and its OpenGL context exist.
using AppFactory = std::function<std::unique_ptr<ui::App>()>;

// Opens the window with `options`, builds the application with `create` and
// runs frames until the window closes: a frame at once when the application
// asked for one (and for a few frames after every input), after the delay it
// asked for, else on the next input; at most 60 frames a second. Each frame
// reports dt, focus, focus loss, pointer release and leave, and the close
// request; afterwards the inner size, minimum size, close cancel and close
// requests are carried out. When the window closes, app.on_exit(true) runs
// and the process ends (see WindowOptions). Returns the toolkit's error text
// when the window, its OpenGL context or the painter cannot be made.
Status run_window(const WindowOptions& options, const AppFactory& create);

// Flushes the standard streams and ends the process with `status` without
// running static destructors (threads the program never joins may still run).
[[noreturn]] void end_process(int status);

}  // namespace vtr::shell
