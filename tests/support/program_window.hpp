// The program under test in its window: started on a private X server with
// its own home, configuration and data folders, no session bus of the user's,
// software OpenGL, and the widget registry written to a file of the test.
// Shared by the window tests and the acceptance tests that drive the editor.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/testdata.hpp"
#include "support/widget_registry.hpp"
#include "support/xvfb.hpp"

namespace vtr::testing {

class ProgramWindow {
public:
    // Prepares the environment; nothing runs until start. `x` must outlive
    // this object.
    explicit ProgramWindow(const Xvfb& x);

    // The environment the program will get, for a test to change before start.
    Environment& environment() { return environment_; }
    // The private folder (home/, config/, data/, cache/, tmp/, registry.json).
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path registry_file() const { return folder_.path() / "registry.json"; }

    // Starts `program` (the launcher) with `arguments`.
    void start(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    Child& child() { return *child_; }

    // The X id of the program's mapped top-level window (its class and its
    // process id), waited for up to `limit`; 0 when it did not appear.
    unsigned long wait_window(std::chrono::milliseconds limit = std::chrono::seconds(60));

    // The first registry for which `ready` holds, waited for up to `limit`
    // while the program runs.
    std::optional<Registry> wait_for_registry(const std::function<bool(const Registry&)>& ready,
                                              std::chrono::milliseconds limit = std::chrono::seconds(60));
    // A registry of a frame after `frame`.
    std::optional<Registry> wait_for_frame_after(std::uint64_t frame,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Runs the Xlib helper against the program's display.
    Finished xwin(const std::vector<std::string>& arguments) const;

private:
    const Xvfb& x_;
    TempDir folder_;
    Environment environment_;
    std::unique_ptr<Child> child_;
    unsigned long window_ = 0;
};

}  // namespace vtr::testing
