// The seam between the window toolkit and the editor for one frame: what the
// window reported since the previous frame, and what the editor asks of the
// window in return. The window shell fills the report and carries out the
// requests after the frame; headless tests fill and read it directly, so no
// editor code needs a window, GLFW or ImGui's platform backend.
#pragma once

#include <optional>

namespace vtr::ui {

// A width and height in points (logical pixels).
struct Size {
    float width = 0;
    float height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

struct WindowFrame {
    // ---- Reported by the window for this frame ----
    float dt = 0;                   // seconds since the previous frame
    bool has_gl = false;            // an OpenGL context is current on this thread
    bool close_requested = false;   // the window manager asked to close the window
    bool focused = true;            // the window has keyboard focus
    bool focus_lost = false;        // the window lost keyboard focus in this frame
    bool pointer_released = false;  // a pointer button was released in this frame
    bool pointer_left = false;      // the pointer left the window in this frame

    // ---- Asked by the editor in this frame ----
    std::optional<Size> inner_size;      // resize the window's inner area
    std::optional<Size> min_inner_size;  // smallest inner size the user may drag to
    bool cancel_close = false;           // refuse this frame's close request
    bool request_close = false;          // close the window (after the frame)
    bool repaint_now = false;            // draw another frame at once
    std::optional<float> repaint_after;  // draw another frame after this many seconds
};

// The application inside the window: the window shell calls update once per
// frame on the GUI thread, between the widget layer's begin and end of the
// frame, and on_exit once when the window closes (has_gl: the OpenGL context
// is still current, so GL objects may be deleted). Headless tests call both
// directly.
class App {
public:
    virtual ~App() = default;
    virtual void update(WindowFrame& frame) = 0;
    virtual void on_exit(bool has_gl) = 0;
};

}  // namespace vtr::ui
