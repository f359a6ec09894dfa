/*
 * Runs a program on a private X server and reads back what it shows. The constructor makes the
 * scratch folders and points the environment into them, start hands that environment to a child
 * process, and the waiting calls then ask an X helper for the window or poll the registry file.
 * Changes to the environment therefore belong before start.
 */
#include "support/program_window.hpp"

#include <cstdlib>

namespace vtr::testing {

ProgramWindow::ProgramWindow(const Xvfb& x) : x_(x), environment_(x.environment()) {
    for (const char* sub : {"home", "config", "data", "cache", "tmp"}) std::filesystem::create_directories(folder() / sub);
    environment_.set("HOME", (folder() / "home").string())
        .set("XDG_CONFIG_HOME", (folder() / "config").string())
        .set("XDG_DATA_HOME", (folder() / "data").string())
        .set("XDG_CACHE_HOME", (folder() / "cache").string())
        .set("TMPDIR", (folder() / "tmp").string())
        .set("VTR_WIDGET_REGISTRY", registry_file().string())
        .set("LIBGL_ALWAYS_SOFTWARE", "1")
        // No portal, notification service or other desktop service of the
        // user's session answers the program under test.
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder() / "no-bus").string())
        .unset("VANTORELL_CONFIG_DIR")
        .unset("APPIMAGE");
}

void ProgramWindow::start(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    child_ = std::make_unique<Child>(program, arguments, environment_);
}

unsigned long ProgramWindow::wait_window(std::chrono::milliseconds limit) {
    if (window_ != 0) return window_;
    const double seconds = std::chrono::duration<double>(limit).count();
    if (!child_) return 0;
    const Finished found = xwin({"wait-window", "vantorell-renderer", std::to_string(seconds),
                                 std::to_string(child_->pid())});
    // The helper prints the id in decimal. A failed run leaves window_ at 0, so the next call
    // searches again, while an id once found is returned without another run.
    if (found.exit == Exit{0, 0}) window_ = std::strtoul(found.out.c_str(), nullptr, 10);
    return window_;
}

std::optional<Registry> ProgramWindow::wait_for_registry(const std::function<bool(const Registry&)>& ready,
                                                         std::chrono::milliseconds limit) {
    // The testing:: prefix picks the namespace's function, which this member of the same name
    // would hide. Before start child_ is null and the lambda answers false.
    return testing::wait_for_registry(registry_file(), ready, [this] { return child_ && child_->running(); },
                                      limit);
}

std::optional<Registry> ProgramWindow::wait_for_frame_after(std::uint64_t frame, std::chrono::milliseconds limit) {
    return wait_for_registry([frame](const Registry& registry) { return registry.frame > frame; }, limit);
}

Finished ProgramWindow::xwin(const std::vector<std::string>& arguments) const {
    return x_.run(xwin_tool(), arguments);
}

}  // namespace vtr::testing
