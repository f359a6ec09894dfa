// Desktop notifications: the notice the render orchestration raises when a
// render ends while the window is not focused. Sent over the session bus on a
// short-lived thread of its own; the caller never waits.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vtr::notify {

// One notification, already translated by its builder.
struct Toast {
    std::string title;
    std::string body;
    bool operator==(const Toast&) const = default;
};

// Sends the toast to the desktop's notification service from a thread named
// "render-notification" and returns at once: application name and summary
// prefix "Vantorell Renderer", icon and desktop entry "vantorell-renderer",
// no actions, the service's own timeout. A thread that cannot start, a missing
// service and a refused notification are dropped silently. While a ToastRecorder
// lives, the toast goes to the recorder instead.
void show(Toast toast);

// Collects the toasts that show() is given while it lives, in place of the
// desktop, so editor tests can see what would have been announced. At most one
// lives at a time.
class ToastRecorder {
public:
    ToastRecorder();
    ~ToastRecorder();
    ToastRecorder(const ToastRecorder&) = delete;
    ToastRecorder& operator=(const ToastRecorder&) = delete;

    std::vector<Toast> toasts() const;

private:
    friend void show(Toast toast);
    mutable std::mutex mutex_;
    std::vector<Toast> toasts_;
};

}  // namespace vtr::notify
