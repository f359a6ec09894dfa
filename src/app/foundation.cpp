/*
 * Turns the argument list into one command or a typed error, composes the status text and probes
 * for shared libraries. parse_cli first gathers flags and a path and decides only after the last
 * argument, so the order of known options does not matter. The probe collects the names that fail
 * to load, from which missing_library_message makes the sentence for the user. No function keeps
 * state between calls.
 */
#include "app/foundation.hpp"

#include <dlfcn.h>

#include <array>
#include <optional>

namespace vtr::foundation {

namespace {

constexpr std::array<std::string_view, 5> kWindowLibraryNames = {
    "libxkbcommon-x11.so.0", "libxkbcommon.so.0", "libxcb.so.1", "libX11.so.6", "libGL.so.1",
};

constexpr std::array<std::string_view, 9> kFeatures = {
    "project_shell", "obj_mtl_textures",  "fbx",          "fbx_drawable", "gltf_glb",
    "skeletal_animation", "attachment_editor", "vantorell_render", "preview_2d",
};

Result<CliCommand, CliError> unknown(std::string_view argument) {
    return Err(CliError{CliError::UnknownArgument{std::string(argument)}});
}

Result<CliCommand, CliError> misuse(std::string_view message) {
    return Err(CliError{CliError::Misuse{std::string(message)}});
}

}  // namespace

// The array has static storage, so this view stays valid for the whole run.
const std::span<const std::string_view> kWindowLibraries = kWindowLibraryNames;

Result<CliCommand, CliError> parse_cli(std::span<const std::string> arguments) {
    // Desktop registration is a command of its own, never part of a list.
    if (arguments.size() == 1 && arguments[0] == "--install-desktop") return CliCommand{CliCommand::InstallDesktop{}};
    if (arguments.empty()) return CliCommand{CliCommand::StartScreen{}};

    // Read left to right; an unknown option or a second path ends the reading.
    bool help = false;
    bool status = false;
    bool fixture = false;
    std::optional<std::string> path;
    for (const std::string& argument : arguments) {
        if (argument == "-h" || argument == "--help") {
            help = true;
        } else if (argument == "--status") {
            status = true;
        } else if (argument == "--preview-fixture") {
            fixture = true;
        } else if (!argument.empty() && argument[0] == '-') {
            // "--install-desktop" beside another argument also ends here. A file whose name begins
            // with a dash has to be given as "./-name".
            return unknown(argument);
        } else if (path) {
            // This comes before help is considered: "a b --help" is an error, while "a --help"
            // prints the help.
            return misuse("geef één projectpad");
        } else {
            // An empty argument lands here too and counts as a path, so another path after it is
            // refused.
            path = argument;
        }
    }

    // Help wins; status and the sample project each stand alone.
    if (help) return CliCommand{CliCommand::PrintHelp{}};
    if (status) {
        if (fixture || path) return misuse("--status staat alleen en neemt geen projectpad aan");
        return CliCommand{CliCommand::PrintStatus{}};
    }
    if (fixture) {
        if (path) return misuse("--preview-fixture opent het voorbeeld en neemt geen projectpad aan");
        return CliCommand{CliCommand::PreviewFixture{}};
    }
    if (path) return CliCommand{CliCommand::OpenPath{std::move(*path)}};
    return CliCommand{CliCommand::StartScreen{}};
}

std::string report() {
    std::string text = "name: Vantorell Renderer\nphase: project-editor";
    for (std::string_view feature : kFeatures) {
        text += '\n';
        text += feature;
        text += ": present";
    }
    return text;
}

std::vector<std::string> missing_libraries(std::span<const std::string_view> libraries) {
    std::vector<std::string> missing;
    for (std::string_view name : libraries) {
        const std::string file(name);
        // Loading also fails when a library that this one depends on is absent, so a reported name
        // may itself be installed.
        void* handle = ::dlopen(file.c_str(), RTLD_LAZY);
        if (handle == nullptr) {
            missing.push_back(file);
        } else {
            ::dlclose(handle);
        }
    }
    return missing;
}

std::vector<std::string> missing_window_libraries() { return missing_libraries(kWindowLibraries); }

// Meant for a list with at least one name; an empty one would give a sentence that names nothing.
std::string missing_library_message(std::span<const std::string> names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return "het venster kan niet openen; deze bibliotheken ontbreken: " + joined + ".";
}

}  // namespace vtr::foundation
