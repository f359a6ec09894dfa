// vantorell-renderer-gui: the window half of the program. The launcher
// (vantorell-renderer) has read the command line and checked the
// window-system libraries; it replaces itself with this program, passing the
// same arguments, when the command opens the window. This program links GLFW
// and opens the window with the editor in it.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/editor.hpp"
#include "app/foundation.hpp"
#include "app/icon.hpp"
#include "app/shell/window.hpp"

namespace {

using vtr::foundation::CliCommand;

// The editor of a start with the sample project, which lives in the system's
// temporary folder only as long as the window: it is removed when the window
// closes (the process then ends without running destructors).
class SampleWindow final : public vtr::ui::App {
public:
    SampleWindow(std::unique_ptr<vtr::editor::EditorApp> editor, std::filesystem::path folder)
        : editor_(std::move(editor)), folder_(std::move(folder)) {}
    void update(vtr::ui::WindowFrame& frame) override { editor_->update(frame); }
    void on_exit(bool has_gl) override {
        editor_->on_exit(has_gl);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::unique_ptr<vtr::editor::EditorApp> editor_;
    std::filesystem::path folder_;
};

// Opens the window and runs its frames until it closes. The creator runs once
// the window and its OpenGL context exist: the editor by its default
// construction, then the sample project when asked, then the path when one was
// given. Failing to open either is shown in the window, not here. Returns the
// exit status: 0 after a normal close, 1 when the window cannot be opened.
int open_window(bool fixture, std::optional<std::string> path) {
    vtr::shell::WindowOptions options;
    options.title = "Vantorell Renderer";
    options.app_id = "vantorell-renderer";
    options.inner_size = vtr::editor::kStartSize;
    options.min_inner_size = vtr::editor::kStartMinimum;
    options.icon = vtr::icon::window_icon_rgba();

    const vtr::Status ran = vtr::shell::run_window(options, [fixture, path = std::move(path)] {
        auto editor = std::make_unique<vtr::editor::EditorApp>();
        std::optional<std::filesystem::path> sample;
        if (fixture) sample = editor->open_fixture_project();
        if (path) editor->open_path(*path);
        if (sample) return std::unique_ptr<vtr::ui::App>(std::make_unique<SampleWindow>(std::move(editor), *sample));
        return std::unique_ptr<vtr::ui::App>(std::move(editor));
    });
    if (!ran) {
        std::fprintf(stderr, "vantorell-renderer: het venster openen is mislukt: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto parsed = vtr::foundation::parse_cli(arguments);
    const CliCommand* command = parsed ? &*parsed : nullptr;

    int status = 2;
    if (command && std::holds_alternative<CliCommand::StartScreen>(command->value)) {
        status = open_window(false, std::nullopt);
    } else if (command && std::holds_alternative<CliCommand::PreviewFixture>(command->value)) {
        status = open_window(true, std::nullopt);
    } else if (const auto* open = command ? std::get_if<CliCommand::OpenPath>(&command->value) : nullptr) {
        status = open_window(false, open->path);
    } else {
        // Only the launcher answers the other commands and the misuse.
        std::fputs("vantorell-renderer: start het programma met vantorell-renderer\n", stderr);
    }
    // Threads the editor never joins (native dialogs, notifications) may still
    // need what static destructors would tear down.
    vtr::shell::end_process(status);
}
