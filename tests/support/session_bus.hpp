// A private D-Bus session bus for a program under test: a bus daemon of the
// test's own with no services at all (no portal, no notification service, no
// activation), watched by dbus-monitor, so a test sees every desktop
// notification the program sends even though nobody answers it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/testdata.hpp"

namespace vtr::testing {

// One notification as the program sent it (the Notify call's texts).
struct SentNotification {
    std::string app_name;
    std::string icon;
    std::string summary;
    std::string body;
};

class SessionBus {
public:
    // Starts the daemon and the monitor and waits until both are ready;
    // `error()` says why when they are not.
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool running() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The value of DBUS_SESSION_BUS_ADDRESS for the program under test.
    const std::string& address() const { return address_; }

    // Every Notify call seen so far, in order.
    std::vector<SentNotification> notifications() const;
    // Waits up to `limit` until at least `count` Notify calls were seen.
    std::vector<SentNotification> wait_notifications(std::size_t count, std::chrono::milliseconds limit) const;
    // What the monitor printed, for failure messages.
    std::string monitor_log() const;

private:
    TempDir folder_;
    std::string address_;
    std::string error_;
    std::unique_ptr<Child> daemon_;
    std::unique_ptr<Child> monitor_;
};

// Polls `done` every 20 ms until it holds or `limit` passes; returns whether it
// held. For conditions that raise no event a test could wait on.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace vtr::testing
