// vtr_xwin: the Xlib helper of the window tests. It does to a window what a
// user and a window manager would, and nothing more, on $DISPLAY:
//   vtr_xwin wait-window CLASS SECONDS [PID]
//                                       print the id of the first mapped
//                                       top-level window of that WM_CLASS class
//                                       (and of that process, by _NET_WM_PID)
//   vtr_xwin size WINDOW                print "WIDTH HEIGHT" of its inner area
//   vtr_xwin close WINDOW               send WM_DELETE_WINDOW, as a close
//                                       button does (xdotool windowclose
//                                       destroys the window instead, which a
//                                       program only sees as an X error)
//   vtr_xwin focus WINDOW               give it the keyboard focus
//   vtr_xwin unfocus                    take the keyboard focus from every window
//   vtr_xwin snap WINDOW FILE           save its pixels as an RGBA PNG
// Window ids are decimal. Exit status 0 on success, 1 with a message on
// standard error otherwise, 2 on misuse.
// Our headers first: Xlib defines Status, None and Bool as macros.
#include "project/png.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "vtr_xwin: %s\n", message.c_str());
    return 1;
}

int x_error_code = 0;
int remember_x_error(Display*, XErrorEvent* event) {
    x_error_code = event->error_code;
    return 0;
}

bool has_class(Display* display, Window window, const std::string& wanted) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return false;
    const bool match = hint.res_class != nullptr && wanted == hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
}

// The process id a client stored on its window; 0 when none.
unsigned long process_of(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    unsigned long pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
        pid = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return pid;
}

// A mapped child of the root with that class, and of that process when `pid`
// is not 0 (no window manager reparents it).
Window find_window(Display* display, const std::string& wanted, unsigned long pid) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
        if (attributes.map_state == IsViewable && has_class(display, children[i], wanted) &&
            (pid == 0 || process_of(display, children[i]) == pid)) {
            found = children[i];
        }
    }
    if (children) XFree(children);
    return found;
}

// Waits on the root's structure events, so a window that appears is seen at
// once; the tree is read again after every batch of events.
int wait_window(Display* display, const std::string& wanted, double seconds, unsigned long pid) {
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (const Window window = find_window(display, wanted, pid)) {
            std::printf("%lu\n", window);
            return 0;
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("no mapped window of class " + wanted);
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        // Property changes (the class is set before mapping) raise no event
        // on the root, so the wait is also bounded to re-read the tree.
        ::poll(&connection, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

int window_size(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return fail("no such window");
    std::printf("%d %d\n", attributes.width, attributes.height);
    return 0;
}

int close_window(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return x_error_code == 0 ? 0 : fail("close request refused by the server");
}

int set_focus(Display* display, Window window) {
    XSetInputFocus(display, window, RevertToNone, CurrentTime);
    XSync(display, False);
    return x_error_code == 0 ? 0 : fail("focus refused by the server");
}

int lowest_bit(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

int snap(Display* display, Window window, const std::string& file) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return fail("no such window");
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return fail("the window's pixels cannot be read");

    // Each pixel through the visual's masks, so the channel order of the
    // server does not matter.
    const int shifts[3] = {lowest_bit(image->red_mask), lowest_bit(image->green_mask), lowest_bit(image->blue_mask)};
    const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(image->width) * image->height * 4);
    std::size_t at = 0;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            for (int c = 0; c < 3; ++c) {
                const unsigned long top = masks[c] >> shifts[c];
                rgba[at++] = static_cast<std::uint8_t>(((pixel & masks[c]) >> shifts[c]) * 255 / (top ? top : 1));
            }
            rgba[at++] = 255;
        }
    }
    const auto width = static_cast<std::uint32_t>(image->width);
    const auto height = static_cast<std::uint32_t>(image->height);
    XDestroyImage(image);

    const auto png = vtr::png::encode_raw(rgba, width, height, 8, vtr::png::ColourType::Rgba, false);
    if (!png) return fail("png: " + png.error());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    out.close();
    return out ? 0 : fail("cannot write " + file);
}

Window window_argument(const char* text) { return static_cast<Window>(std::strtoul(text, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return fail("cannot open display");
    XSetErrorHandler(remember_x_error);

    const std::string& command = args[0];
    int status = 2;
    if (command == "wait-window" && (args.size() == 3 || args.size() == 4)) {
        const unsigned long pid = args.size() == 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
        status = wait_window(display, args[1], std::atof(args[2].c_str()), pid);
    } else if (command == "size" && args.size() == 2) {
        status = window_size(display, window_argument(argv[2]));
    } else if (command == "close" && args.size() == 2) {
        status = close_window(display, window_argument(argv[2]));
    } else if (command == "focus" && args.size() == 2) {
        status = set_focus(display, window_argument(argv[2]));
    } else if (command == "unfocus" && args.size() == 1) {
        status = set_focus(display, None);
    } else if (command == "snap" && args.size() == 3) {
        status = snap(display, window_argument(argv[2]), args[2]);
    } else {
        std::fprintf(stderr, "vtr_xwin: unknown command or wrong arguments\n");
    }
    XCloseDisplay(display);
    return status;
}
