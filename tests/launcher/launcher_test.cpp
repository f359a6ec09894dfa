// The launcher as a user's shell sees it: standard output, standard error and
// the exit status of every command-line case, the desktop registration, the
// window-library check, and the libraries the loader must find before main.
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/testdata.hpp"

namespace vtr::testing {
namespace {

const std::string kUsage =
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

const std::string kReport =
    "name: Vantorell Renderer\n"
    "phase: project-editor\n"
    "project_shell: present\n"
    "obj_mtl_textures: present\n"
    "fbx: present\n"
    "fbx_drawable: present\n"
    "gltf_glb: present\n"
    "skeletal_animation: present\n"
    "attachment_editor: present\n"
    "vantorell_render: present\n"
    "preview_2d: present\n";

std::string unknown(const std::string& argument) {
    return "vantorell-renderer: onbekend argument '" + argument + "'.\nGebruik --help.\n";
}

const std::string kOnePath = "vantorell-renderer: geef één projectpad\n";
const std::string kStatusAlone = "vantorell-renderer: --status staat alleen en neemt geen projectpad aan\n";
const std::string kFixtureAlone =
    "vantorell-renderer: --preview-fixture opent het voorbeeld en neemt geen projectpad aan\n";

struct CommandLineCase {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int exit;
};

TEST(Launcher, CommandLineCasesPrintExactlyAndExitWithTheirStatus) {
    const std::vector<CommandLineCase> cases = {
        // Help, and help winning over every valid combination in any order.
        {{"--help"}, kUsage, "", 0},
        {{"-h"}, kUsage, "", 0},
        {{"--help", "--status"}, kUsage, "", 0},
        {{"--status", "-h"}, kUsage, "", 0},
        {{"--preview-fixture", "--help"}, kUsage, "", 0},
        {{"pad/naar/character.vtd", "--help"}, kUsage, "", 0},
        {{"--help", "--status", "--preview-fixture", "project"}, kUsage, "", 0},
        {{"--help", "--help"}, kUsage, "", 0},
        // The status report, once however often it is asked.
        {{"--status"}, kReport, "", 0},
        {{"--status", "--status"}, kReport, "", 0},
        // Unknown options stop the reading, before or after help.
        {{"--HELP"}, "", unknown("--HELP"), 2},
        {{"-"}, "", unknown("-"), 2},
        {{"-v"}, "", unknown("-v"), 2},
        {{"--help", "--verbose"}, "", unknown("--verbose"), 2},
        {{"--verbose", "--help"}, "", unknown("--verbose"), 2},
        {{"-project.vtd"}, "", unknown("-project.vtd"), 2},
        {{"project", "--bogus", "other"}, "", unknown("--bogus"), 2},
        // Desktop registration only alone.
        {{"--install-desktop", "--help"}, "", unknown("--install-desktop"), 2},
        {{"--status", "--install-desktop"}, "", unknown("--install-desktop"), 2},
        {{"--install-desktop", "--install-desktop"}, "", unknown("--install-desktop"), 2},
        // A second path, also behind help, also when empty.
        {{"a.vtd", "b.vtd"}, "", kOnePath, 2},
        {{"--help", "a", "b"}, "", kOnePath, 2},
        {{"", ""}, "", kOnePath, 2},
        {{"a", "b", "--bogus"}, "", kOnePath, 2},
        // Status and the sample project each stand alone.
        {{"--status", "project"}, "", kStatusAlone, 2},
        {{"project", "--status"}, "", kStatusAlone, 2},
        {{"--preview-fixture", "--status"}, "", kStatusAlone, 2},
        {{"--preview-fixture", "project"}, "", kFixtureAlone, 2},
        {{"project", "--preview-fixture", "--preview-fixture"}, "", kFixtureAlone, 2},
    };
    for (const CommandLineCase& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments) shown += " '" + argument + "'";
        SCOPED_TRACE("arguments:" + shown);
        const Finished run = run_program(VTR_LAUNCHER, c.arguments);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.exit, (Exit{c.exit, 0}));
    }
}

// Stand-ins for the database tools --install-desktop runs, in a folder put
// first in PATH; each records its argument.
class InstallDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        tool("update-mime-database", 0);
        tool("update-desktop-database", 0);
        env_.set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
        env_.set("HOME", (dir_ / "home").string());
        env_.set("XDG_DATA_HOME", (dir_ / "data").string());
        env_.unset("APPIMAGE");
    }
    void tool(const std::string& name, int status) {
        const auto path = dir_ / "bin" / name;
        write_file(path, "#!/bin/sh\necho \"$1\" >> \"" + (dir_ / "ran").string() + "\"\nexit " +
                             std::to_string(status) + "\n");
        ::chmod(path.c_str(), 0755);
    }
    std::string exec_line() const {
        const std::string entry = read_file(dir_ / "data/applications/vantorell-renderer.desktop");
        const std::size_t at = entry.find("Exec=");
        return entry.substr(at, entry.find('\n', at) - at);
    }

    TempDir dir_;
    Environment env_;
};

TEST_F(InstallDesktop, RegistersTheRunningExecutableWhenAppImageIsUnset) {
    const Finished run = run_program(VTR_LAUNCHER, {"--install-desktop"}, env_);
    EXPECT_EQ(run.out, "Openen met is geregistreerd.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit, (Exit{0, 0}));
    EXPECT_EQ(exec_line(), "Exec=\"" + std::filesystem::canonical(VTR_LAUNCHER).string() + "\" %f");
    EXPECT_EQ(read_file(dir_ / "ran"),
              (dir_ / "data/mime").string() + "\n" + (dir_ / "data/applications").string() + "\n");
}

TEST_F(InstallDesktop, RegistersTheAppImageItNames) {
    env_.set("APPIMAGE", "/opt/Vantorell Renderer/vantorell-renderer.AppImage");
    const Finished run = run_program(VTR_LAUNCHER, {"--install-desktop"}, env_);
    EXPECT_EQ(run.out, "Openen met is geregistreerd.\n");
    EXPECT_EQ(run.exit, (Exit{0, 0}));
    EXPECT_EQ(exec_line(), "Exec=\"/opt/Vantorell Renderer/vantorell-renderer.AppImage\" %f");
}

TEST_F(InstallDesktop, AnEmptyAppImageIsUsedUnchangedAndRefusedAsRelative) {
    env_.set("APPIMAGE", "");
    const Finished run = run_program(VTR_LAUNCHER, {"--install-desktop"}, env_);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kies een absoluut pad zonder stuurtekens\n");
    EXPECT_EQ(run.exit, (Exit{1, 0}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/applications"));
}

TEST_F(InstallDesktop, AFailingToolIsPrintedBareWithStatusOne) {
    tool("update-mime-database", 3);
    const Finished run = run_program(VTR_LAUNCHER, {"--install-desktop"}, env_);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "update-mime-database is mislukt\n");
    EXPECT_EQ(run.exit, (Exit{1, 0}));
    EXPECT_EQ(read_file(dir_ / "ran"), (dir_ / "data/mime").string() + "\n");
}

// The window commands with libraries hidden from the loader: the check names
// exactly the missing ones, in probing order, before any window is tried.
// What to preload ahead of `helper`: a shared AddressSanitizer runtime (gcc's,
// in the sanitizer build) must be the first library the loader maps or it
// refuses to start. The launcher is built like this test program, so the
// runtime this process runs on is the one the launcher needs.
std::string preload_after_sanitizer(const std::string& helper) {
    std::string runtime;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find("/libasan.so") == std::string_view::npos &&
                name.find("/libclang_rt.asan") == std::string_view::npos)
                return 0;
            *static_cast<std::string*>(found) = name;
            return 1;
        },
        &runtime);
    return runtime.empty() ? helper : runtime + ":" + helper;
}

TEST(Launcher, MissingWindowLibrariesAreNamedInProbingOrder) {
    struct Case {
        std::vector<std::string> arguments;
        std::string hidden;
        std::string names;
    };
    const std::vector<Case> cases = {
        {{}, "libGL.so.1", "libGL.so.1"},
        {{"project.vtd"}, "libxcb.so.1", "libxcb.so.1"},
        {{"--preview-fixture"}, "libGL.so.1,libX11.so.6,libxcb.so.1,libxkbcommon.so.0,libxkbcommon-x11.so.0",
         "libxkbcommon-x11.so.0, libxkbcommon.so.0, libxcb.so.1, libX11.so.6, libGL.so.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hidden);
        Environment env;
        env.set("LD_PRELOAD", preload_after_sanitizer(VTR_HIDE_LIBRARIES_SO))
            .set("VTR_HIDE_LIBRARIES", c.hidden)
            .unset("DISPLAY");
        const Finished run = run_program(VTR_LAUNCHER, c.arguments, env);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "vantorell-renderer: het venster kan niet openen; deze bibliotheken ontbreken: " +
                               c.names + ".\n");
        EXPECT_EQ(run.exit, (Exit{1, 0}));
    }
}

// The window half is started and reports the toolkit's own text when it
// cannot reach an X server.
TEST(Launcher, WithoutADisplayTheWindowFailsWithTheToolkitsText) {
    Environment env;
    env.unset("DISPLAY").unset("WAYLAND_DISPLAY");
    const Finished run = run_program(VTR_LAUNCHER, {}, env);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "vantorell-renderer: het venster openen is mislukt: X11: The DISPLAY environment variable is missing\n");
    EXPECT_EQ(run.exit, (Exit{1, 0}));
}

// Every library the loader maps for a program, followed down through the
// libraries' own needs.
std::string loaded_libraries(const std::filesystem::path& program) {
    Environment env;
    env.unset("LD_PRELOAD").unset("LD_LIBRARY_PATH");
    const Finished run = run_program("/usr/bin/ldd", {program.string()}, env);
    EXPECT_EQ(run.exit, (Exit{0, 0})) << run.err;
    return run.out;
}

TEST(Launcher, NeedsNeitherGlfwNorAProbedLibraryToLoad) {
    const std::string launcher = loaded_libraries(VTR_LAUNCHER);
    ASSERT_NE(launcher.find("libc.so.6"), std::string::npos) << launcher;
    for (const char* name : {"libglfw", "libxkbcommon-x11.so.0", "libxkbcommon.so.0", "libxcb.so.1", "libX11.so.6",
                             "libGL.so.1"}) {
        EXPECT_EQ(launcher.find(name), std::string::npos) << name << " in\n" << launcher;
    }
    // The same look finds them where they belong.
    const std::string gui = loaded_libraries(VTR_GUI_PROGRAM);
    EXPECT_NE(gui.find("libglfw.so.3"), std::string::npos) << gui;
    EXPECT_NE(gui.find("libX11.so.6"), std::string::npos) << gui;
}

}  // namespace
}  // namespace vtr::testing
