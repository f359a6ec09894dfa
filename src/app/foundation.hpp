// The program's command line and the checks before the window opens: reading
// the arguments into one command, the status report, and whether the
// window-system libraries can be loaded. Called by the launcher's main and by
// the GUI program it hands the window commands to.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "project/result.hpp"

namespace vtr::foundation {

// The outcome of a successful parse.
struct CliCommand {
    // No argument: the window opens on the start screen.
    struct StartScreen {
        bool operator==(const StartScreen&) const = default;
    };
    // One project path, the argument text exactly as given (resolved later,
    // against the current folder, by the editor).
    struct OpenPath {
        std::string path;
        bool operator==(const OpenPath&) const = default;
    };
    // "--preview-fixture": the window opens the sample project.
    struct PreviewFixture {
        bool operator==(const PreviewFixture&) const = default;
    };
    // "--status": print the status report and exit.
    struct PrintStatus {
        bool operator==(const PrintStatus&) const = default;
    };
    // "-h" or "--help": print the usage text and exit.
    struct PrintHelp {
        bool operator==(const PrintHelp&) const = default;
    };
    // "--install-desktop" alone: register the desktop integration and exit.
    struct InstallDesktop {
        bool operator==(const InstallDesktop&) const = default;
    };
    std::variant<StartScreen, OpenPath, PreviewFixture, PrintStatus, PrintHelp, InstallDesktop> value;
    bool operator==(const CliCommand&) const = default;
};

// The outcome of a failed parse.
struct CliError {
    // An option the program does not know (a lone "-" included).
    struct UnknownArgument {
        std::string argument;
        bool operator==(const UnknownArgument&) const = default;
    };
    // A wrong combination of known arguments, with its complete Dutch message.
    struct Misuse {
        std::string message;
        bool operator==(const Misuse&) const = default;
    };
    std::variant<UnknownArgument, Misuse> value;
    bool operator==(const CliError&) const = default;
};

// Reads the arguments (without the program name) left to right. An unknown
// option or a second path stops the reading at once; after the last argument
// help wins over status, the sample project and a path. "--install-desktop" is
// known only as the single argument. Pure: no file or environment access.
Result<CliCommand, CliError> parse_cli(std::span<const std::string> arguments);

// The status report: eleven lines (name, phase and every feature "present"),
// joined by line feeds, without a final one.
std::string report();

// The window-system libraries, in the order they are probed.
extern const std::span<const std::string_view> kWindowLibraries;

// The names of `libraries` that the run-time loader cannot load with lazy
// binding, in their order. Each one that loads is unloaded again at once.
std::vector<std::string> missing_libraries(std::span<const std::string_view> libraries);

// missing_libraries of kWindowLibraries. Runs before any other thread exists.
std::vector<std::string> missing_window_libraries();

// "het venster kan niet openen; deze bibliotheken ontbreken: {names}." with
// the names joined by ", ".
std::string missing_library_message(std::span<const std::string> names);

}  // namespace vtr::foundation
