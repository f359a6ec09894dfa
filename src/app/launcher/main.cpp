// vantorell-renderer: reads the command line, answers help, status and the
// desktop registration, checks that the window-system libraries load and then
// hands the window over to the GUI program beside it. It links neither GLFW
// nor any of the libraries it probes: Debian's GLFW has libX11 as a needed
// library, so a program linking it would die in the loader, before main, on a
// machine without X11 instead of saying what is missing.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/file_assoc.hpp"
#include "app/foundation.hpp"

namespace {

using vtr::foundation::CliCommand;
using vtr::foundation::CliError;

// The window program, found beside the launcher's own executable.
constexpr const char* kGuiProgram = "vantorell-renderer-gui";

constexpr const char* kUsage =
    "Vantorell Renderer\n"
    "\n"
    "Gebruik:\n"
    "  vantorell-renderer                         startscherm\n"
    "  vantorell-renderer pad/naar/character.vtd  open dat project\n"
    "  vantorell-renderer --install-desktop       registreer Openen met op Linux\n"
    "  vantorell-renderer --status                print de status en sluit\n"
    "  vantorell-renderer --help                  toon deze tekst\n"
    "  vantorell-renderer --preview-fixture       open een voorbeeldproject op het mannelijke lichaam\n"
    "\n"
    "--status staat alleen. Een .vtd-pad of een projectmap opent character.vtd.\n";

void print_error(const std::string& message) { std::fprintf(stderr, "vantorell-renderer: %s\n", message.c_str()); }

int report_cli_error(const CliError& error) {
    if (const auto* unknown = std::get_if<CliError::UnknownArgument>(&error.value)) {
        print_error("onbekend argument '" + unknown->argument + "'.");
        std::fputs("Gebruik --help.\n", stderr);
    } else {
        print_error(std::get<CliError::Misuse>(error.value).message);
    }
    return 2;
}

// The path of the running executable as the kernel reports it.
std::filesystem::path own_executable(std::error_code& error) {
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

// Registers the desktop integration for $APPIMAGE when it is set (also when
// empty: an AppImage's runtime sets it, and the file it names is the program
// to start), else for this executable.
int install_desktop() {
    std::filesystem::path program;
    if (const char* appimage = std::getenv("APPIMAGE")) {
        program = appimage;
    } else {
        std::error_code error;
        program = own_executable(error);
        if (error || program.empty()) {
            std::fputs("geen uitvoerbaar pad\n", stderr);
            return 1;
        }
    }
    if (const vtr::Status installed = vtr::file_assoc::install_linux_integration(program); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 1;
    }
    std::fputs("Openen met is geregistreerd.\n", stdout);
    return 0;
}

// Checks the window-system libraries, then replaces this process with the GUI
// program, which gets the same arguments and opens the window. Returns only on
// failure.
int start_window(char** argv) {
    const std::vector<std::string> missing = vtr::foundation::missing_window_libraries();
    if (!missing.empty()) {
        print_error(vtr::foundation::missing_library_message(missing));
        return 1;
    }

    std::error_code error;
    const std::filesystem::path self = own_executable(error);
    if (error) {
        print_error("het venster openen is mislukt: geen uitvoerbaar pad");
        return 1;
    }
    const std::string gui = (self.parent_path() / kGuiProgram).string();
    argv[0] = const_cast<char*>(gui.c_str());
    std::fflush(nullptr);
    ::execv(gui.c_str(), argv);
    print_error("het venster openen is mislukt: " + gui + ": " + std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto parsed = vtr::foundation::parse_cli(arguments);
    if (!parsed) return report_cli_error(parsed.error());

    return std::visit(
        [&](const auto& command) -> int {
            using Command = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<Command, CliCommand::PrintHelp>) {
                std::fputs(kUsage, stdout);
                return 0;
            } else if constexpr (std::is_same_v<Command, CliCommand::PrintStatus>) {
                std::printf("%s\n", vtr::foundation::report().c_str());
                return 0;
            } else if constexpr (std::is_same_v<Command, CliCommand::InstallDesktop>) {
                return install_desktop();
            } else {
                return start_window(argv);
            }
        },
        parsed->value);
}
