/*
 * Starts a bus daemon, then a monitor on it, and turns the monitor's printed text back into
 * notifications. The constructor brings both up in that order and stops at the first failure, with
 * the reason in error_. Each query parses the monitor's whole output afresh, and waiting repeats
 * the query until enough calls are found or the limit passes.
 */
#include "support/session_bus.hpp"

#include <functional>
#include <sstream>
#include <thread>

namespace vtr::testing {

namespace {

// A session bus that lets the monitor see every message and has no service
// folders, so no name can be activated.
std::string bus_config(const std::filesystem::path& socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socket.string() +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// The text of a monitor line `   string "..."`, with the monitor's escapes
// (it writes \" for a quote inside) undone.
bool string_argument(const std::string& line, std::string& text) {
    const std::string prefix = "   string \"";
    // The length test turns away a line that ends at its opening quote, which would otherwise pass
    // as the closing one too.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') return false;
    text.clear();
    for (std::size_t i = prefix.size(); i + 1 < line.size(); ++i) {
        // The backslash is dropped and the character after it kept, so a\"b between the quotes
        // gives a"b. The bound keeps the skip from running onto the closing quote.
        if (line[i] == '\\' && i + 2 < line.size()) ++i;
        text += line[i];
    }
    return true;
}

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero, and once more after the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

SessionBus::SessionBus() {
    const std::filesystem::path socket = folder_.path() / "bus";
    const std::filesystem::path config = folder_.path() / "bus.conf";
    write_file(config, bus_config(socket));
    address_ = "unix:path=" + socket.string();

    // --nofork keeps the daemon in the child process itself, so running() follows the daemon and
    // not a parent that has already exited.
    daemon_ = std::make_unique<Child>("/usr/bin/dbus-daemon",
                                      std::vector<std::string>{"--config-file=" + config.string(), "--nofork",
                                                               "--print-address"});
    if (!daemon_->started()) {
        error_ = "dbus-daemon: " + daemon_->error();
        return;
    }
    // The wait also ends when the daemon exits, so a failed start is reported at once and not
    // after 30 seconds. The second running() check tells the two outcomes apart.
    if (!wait_until([&] { return daemon_->out().find("unix:") != std::string::npos || !daemon_->running(); },
                    std::chrono::seconds(30)) ||
        !daemon_->running()) {
        error_ = "dbus-daemon did not start: " + daemon_->err();
        return;
    }

    // The monitor reports its own name lost once it has become a monitor;
    // from then on it sees every Notify call.
    monitor_ = std::make_unique<Child>(
        "/usr/bin/dbus-monitor",
        std::vector<std::string>{"--address", address_,
                                 "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
    if (!monitor_->started()) {
        error_ = "dbus-monitor: " + monitor_->error();
        return;
    }
    if (!wait_until([&] { return monitor_->out().find("member=NameLost") != std::string::npos || !monitor_->running(); },
                    std::chrono::seconds(30)) ||
        !monitor_->running()) {
        error_ = "dbus-monitor did not start watching: " + monitor_->out() + monitor_->err();
    }
}

SessionBus::~SessionBus() = default;

std::vector<SentNotification> SessionBus::notifications() const {
    std::vector<SentNotification> found;
    if (!monitor_) return found;
    std::istringstream lines(monitor_->out());
    std::vector<std::string> texts;
    bool in_notify = false;
    // replaces_id is a number, and strings inside actions and hints are indented deeper, so the
    // first four texts are name, icon, summary and body. A call printed only in part has fewer and
    // is left out until a later parse.
    auto finish = [&] {
        // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, timeout)
        if (in_notify && texts.size() >= 4) found.push_back({texts[0], texts[1], texts[2], texts[3]});
        texts.clear();
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("method call ", 0) == 0 || line.rfind("signal ", 0) == 0 ||
            line.rfind("method return ", 0) == 0 || line.rfind("error ", 0) == 0) {
            finish();
            in_notify = line.rfind("method call ", 0) == 0 && line.find("member=Notify") != std::string::npos;
            continue;
        }
        std::string text;
        if (in_notify && string_argument(line, text)) texts.push_back(text);
    }
    // No header follows the last message, so it is closed here.
    finish();
    return found;
}

std::vector<SentNotification> SessionBus::wait_notifications(std::size_t count, std::chrono::milliseconds limit) const {
    std::vector<SentNotification> seen;
    wait_until(
        [&] {
            seen = notifications();
            return seen.size() >= count;
        },
        limit);
    // After a timeout this is the last parse, with fewer than count entries.
    return seen;
}

std::string SessionBus::monitor_log() const { return monitor_ ? monitor_->out() : std::string(); }

}  // namespace vtr::testing
