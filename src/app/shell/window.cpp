// The GLFW side of the window: window and context creation, input callbacks
// that feed the frame report, the frame pacing and the window requests.

#include "app/shell/window.hpp"

#include <epoxy/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/ui.hpp"

namespace vtr::shell {

namespace {

using Clock = std::chrono::steady_clock;

// Frames drawn after every input, so hover states and layouts that need a
// second pass settle.
constexpr int kFramesAfterInput = 3;
constexpr double kMinFrameSeconds = 1.0 / 60.0;

// What the callbacks saw since the last frame. GLFW calls them on the GUI
// thread from inside its event functions.
struct Events {
    std::string error;  // the last GLFW error text
    bool input = false;
    bool focus_lost = false;
    bool pointer_released = false;
    bool pointer_left = false;
    std::vector<int> pressed;  // keys pressed since the last frame, in order
    int press_mods = 0;        // modifiers held at those presses
};

Events g_events;

void on_error(int, const char* text) { g_events.error = text ? text : ""; }
void on_focus(GLFWwindow*, int focused) {
    g_events.input = true;
    if (!focused) g_events.focus_lost = true;
}
void on_enter(GLFWwindow*, int entered) {
    g_events.input = true;
    if (!entered) g_events.pointer_left = true;
}
void on_button(GLFWwindow*, int, int action, int) {
    g_events.input = true;
    if (action == GLFW_RELEASE) g_events.pointer_released = true;
}
void on_cursor(GLFWwindow*, double, double) { g_events.input = true; }
void on_scroll(GLFWwindow*, double, double) { g_events.input = true; }
void on_key(GLFWwindow*, int key, int, int action, int mods) {
    g_events.input = true;
    if (action == GLFW_PRESS) {
        g_events.pressed.push_back(key);
        g_events.press_mods |= mods;
    }
}
void on_char(GLFWwindow*, unsigned int) { g_events.input = true; }
void on_size(GLFWwindow*, int, int) { g_events.input = true; }
void on_refresh(GLFWwindow*) { g_events.input = true; }
void on_close(GLFWwindow*) { g_events.input = true; }

// The toolkit reads key states once per frame, so a key pressed and released
// between two frames (a quick tap while a frame takes long, or a shortcut typed
// at once, whose modifier may even be released before the key) would never be
// seen down, and the keystroke would be lost. Such keys, and the modifiers
// held when they were pressed, are kept down for one frame and released after
// it; the frames drawn after input show the release.
void set_modifiers(ImGuiIO& io) {
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

std::vector<int> hold_tapped_keys(const std::vector<int>& pressed, int press_mods) {
    ImGuiIO& io = ImGui::GetIO();
    std::vector<int> held;
    for (const int key : pressed) {
        if (key < 0 || key >= IM_ARRAYSIZE(io.KeysDown) || io.KeysDown[key]) continue;
        io.KeysDown[key] = true;
        held.push_back(key);
    }
    set_modifiers(io);
    io.KeyCtrl = io.KeyCtrl || (press_mods & GLFW_MOD_CONTROL) != 0;
    io.KeyShift = io.KeyShift || (press_mods & GLFW_MOD_SHIFT) != 0;
    io.KeyAlt = io.KeyAlt || (press_mods & GLFW_MOD_ALT) != 0;
    io.KeySuper = io.KeySuper || (press_mods & GLFW_MOD_SUPER) != 0;
    return held;
}

void release_held_keys(const std::vector<int>& held) {
    ImGuiIO& io = ImGui::GetIO();
    for (const int key : held) io.KeysDown[key] = false;
    set_modifiers(io);
}

Status failure(std::string_view what) {
    std::string text = g_events.error.empty() ? std::string(what) : g_events.error;
    return Err(std::move(text));
}

int points(float value) { return std::max(1, static_cast<int>(value + 0.5f)); }

// Creates the window and makes its context current, or says why not.
Result<GLFWwindow*> open(const WindowOptions& options) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_DEPTH_BITS, 24);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    glfwWindowHint(GLFW_SAMPLES, 0);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
    GLFWwindow* window = glfwCreateWindow(points(options.inner_size.width),
                                          points(options.inner_size.height),
                                          options.title.c_str(), nullptr, nullptr);
    if (!window) return failure("GLFW kan het venster niet maken").failure();
    glfwSetWindowSizeLimits(window, points(options.min_inner_size.width),
                            points(options.min_inner_size.height), GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (!options.icon.pixels.empty()) {
        GLFWimage image;
        image.width = static_cast<int>(options.icon.width);
        image.height = static_cast<int>(options.icon.height);
        image.pixels = const_cast<unsigned char*>(options.icon.pixels.data());
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(options.vsync ? 1 : 0);
    // Ours first: the toolkit's backend keeps them and calls them after its own.
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetCursorEnterCallback(window, on_enter);
    glfwSetMouseButtonCallback(window, on_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetCursorPosCallback(window, on_cursor);
    glfwSetWindowSizeCallback(window, on_size);
    glfwSetWindowRefreshCallback(window, on_refresh);
    glfwSetWindowCloseCallback(window, on_close);
    return window;
}

// Waits for the next frame: at once when one is wanted now, else up to the
// requested delay, else until input arrives.
void wait(bool now, std::optional<Clock::time_point> deadline) {
    if (now) {
        glfwPollEvents();
        return;
    }
    if (deadline) {
        const double seconds = std::chrono::duration<double>(*deadline - Clock::now()).count();
        if (seconds > 0)
            glfwWaitEventsTimeout(seconds);
        else
            glfwPollEvents();
        return;
    }
    glfwWaitEvents();
}

// Carries out what the application asked of the window in this frame.
void apply(GLFWwindow* window, const ui::WindowFrame& frame) {
    if (frame.inner_size)
        glfwSetWindowSize(window, points(frame.inner_size->width), points(frame.inner_size->height));
    if (frame.min_inner_size)
        glfwSetWindowSizeLimits(window, points(frame.min_inner_size->width),
                                points(frame.min_inner_size->height), GLFW_DONT_CARE,
                                GLFW_DONT_CARE);
    if (frame.close_requested && frame.cancel_close) glfwSetWindowShouldClose(window, GLFW_FALSE);
    if (frame.request_close) glfwSetWindowShouldClose(window, GLFW_TRUE);
}

void close_down(GLFWwindow* window) {
    ui::shutdown_gl();
    ImGui_ImplGlfw_Shutdown();
    ui::destroy_context();
    glfwDestroyWindow(window);
    glfwTerminate();
}

}  // namespace

void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

Status run_window(const WindowOptions& options, const AppFactory& create) {
    // Window, context and the toolkit's two backends.
    g_events = Events{};
    glfwSetErrorCallback(on_error);
    if (!glfwInit()) return failure("GLFW kan niet starten");
    Result<GLFWwindow*> opened = open(options);
    if (!opened) {
        glfwTerminate();
        return opened.failure();
    }
    GLFWwindow* window = *opened;
    ui::create_context();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (Status ok = ui::init_gl(); !ok) {
        close_down(window);
        return ok;
    }

    std::unique_ptr<ui::App> app = create ? create() : nullptr;
    if (!app) {
        close_down(window);
        return Err("de toepassing kon niet worden gemaakt");
    }
    bool repaint_now = true;
    bool again = false;  // the last frame is laid out again, not shown
    int input_frames = kFramesAfterInput;
    std::optional<Clock::time_point> deadline;
    Clock::time_point last = Clock::now();
    while (true) {
        wait(repaint_now || input_frames > 0, deadline);
        if (g_events.input) input_frames = kFramesAfterInput;
        g_events.input = false;
        const std::vector<int> held = hold_tapped_keys(g_events.pressed, g_events.press_mods);
        g_events.pressed.clear();
        g_events.press_mods = 0;

        // At most 60 frames a second: a swap need not block (Xvfb, llvmpipe).
        // A frame laid out again follows the one it replaces at once.
        const double since = std::chrono::duration<double>(Clock::now() - last).count();
        if (!again && since < kMinFrameSeconds)
            std::this_thread::sleep_for(std::chrono::duration<double>(kMinFrameSeconds - since));
        const Clock::time_point now = Clock::now();

        // The report of this frame.
        ui::WindowFrame frame;
        frame.dt = std::max(1e-4f, std::chrono::duration<float>(now - last).count());
        frame.has_gl = true;
        frame.close_requested = glfwWindowShouldClose(window) != 0;
        frame.focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
        frame.focus_lost = g_events.focus_lost;
        frame.pointer_released = g_events.pointer_released;
        frame.pointer_left = g_events.pointer_left;
        g_events.focus_lost = g_events.pointer_released = g_events.pointer_left = false;
        last = now;

        // One frame of the application, drawn and shown, unless it is laid
        // out again at once with the characters it met.
        ImGui_ImplGlfw_NewFrame();
        ImGui::GetIO().DeltaTime = frame.dt;
        ui::begin_frame(frame);
        app->update(frame);
        ui::end_frame();
        release_held_keys(held);
        again = ui::lay_out_again();
        if (!again) {
            int width = 0;
            int height = 0;
            glfwGetFramebufferSize(window, &width, &height);
            glViewport(0, 0, width, height);
            glClearColor(0.06f, 0.06f, 0.07f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        }
        ui::render();
        if (!again) glfwSwapBuffers(window);

        // The application's requests, then the next frame's timing.
        apply(window, frame);
        if (frame.close_requested && !frame.cancel_close) break;
        repaint_now = frame.repaint_now || frame.request_close;
        deadline.reset();
        if (frame.repaint_after)
            deadline = now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(std::max(0.0f, *frame.repaint_after)));
        if (input_frames > 0) --input_frames;
    }

    app->on_exit(true);
    if (options.end_process_on_close) end_process(0);
    app.reset();
    close_down(window);
    return {};
}

}  // namespace vtr::shell
