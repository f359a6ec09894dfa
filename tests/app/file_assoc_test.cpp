/*
 * Checks how the program ties itself to .vtd projects on a Linux desktop: finding the project file
 * a command-line argument means, building the desktop entry, and writing and registering the
 * entry, the MIME package and the icon. Inputs and expected outputs mostly sit in tables, and
 * refusals are compared with their exact Dutch or system message. Generated text is also read back
 * through GLib and the real database tools, so quoting and registration are judged by a consumer
 * and not only by string comparison. Tests that install point XDG_DATA_HOME, HOME or PATH into a
 * temporary folder, which must happen before the install call reads them.
 */
#include "app/file_assoc.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "app/desktop_fixture.hpp"
#include "app/icon.hpp"

namespace vtr::file_assoc {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_script;
using Path = std::filesystem::path;

// ---- Project arguments ------------------------------------------------------------

TEST(ResolveProjectArgument, Table) {
    TempDir cwd;
    // No "project" folder is made beside this one, so "project/../other/character.vtd" resolves
    // only if ".." is folded away without requiring "project" to exist.
    write_file(cwd / "other/character.vtd", "{}");
    write_file(cwd / "proj/character.vtd", "{}");
    write_file(cwd / "proj\xFF/character.vtd", "{}");
    std::filesystem::create_directories(cwd / "empty");
    // A directory that carries the project extension still counts as a folder: the refusal names
    // character.vtd inside it, not folder.vtd itself.
    std::filesystem::create_directories(cwd / "folder.vtd");
    // This file exists, so its refusal shows that the extension is compared case-sensitively.
    // "other/.vtd" does not exist yet gets the same message, because a name that is only a leading
    // dot and letters has no extension, and that is tested before existence.
    write_file(cwd / "Project.VTD", "{}");
    write_file(cwd / "notes.txt", "");
    // A pipe has the right extension and exists, but is no regular file. It must be refused like a
    // missing one; opening it for reading would block until a writer came.
    ASSERT_EQ(::mkfifo((cwd / "pipe.vtd").c_str(), 0600), 0);
    const std::string here = cwd.path().string();

    const std::string kExtension = "open een .vtd-bestand of een projectmap met character.vtd";
    const std::string kEmpty = "het projectpad is leeg of bevat een leeg teken";
    const struct {
        std::string argument;
        std::string expected;  // the path, or the message
        bool ok;
    } cases[] = {
        {"project/../other/character.vtd", here + "/other/character.vtd", true},
        {"./proj/./", here + "/proj/character.vtd", true},
        {"proj", here + "/proj/character.vtd", true},
        {here + "/proj/character.vtd", here + "/proj/character.vtd", true},
        {"/.." + here + "/proj", here + "/proj/character.vtd", true},
        {"empty", "geen projectbestand op " + here + "/empty/character.vtd", false},
        {"folder.vtd", "geen projectbestand op " + here + "/folder.vtd/character.vtd", false},
        {"missing.vtd", "geen projectbestand op " + here + "/missing.vtd", false},
        {"pipe.vtd", "geen projectbestand op " + here + "/pipe.vtd", false},
        // A name that is not UTF-8 is found by its own bytes and shown with U+FFFD.
        {"proj\xFF", here + "/proj\xFF/character.vtd", true},
        {"gone\xFF.vtd", "geen projectbestand op " + here + "/gone\uFFFD.vtd", false},
        {"Project.VTD", kExtension, false},
        {"notes.txt", kExtension, false},
        {"other/.vtd", kExtension, false},
        {"", kEmpty, false},
        {std::string("proj\0/character.vtd", 20), kEmpty, false},
    };
    for (const auto& c : cases) {
        // Names the argument in each failure, since the assertions below are shared by the whole
        // table.
        SCOPED_TRACE(c.argument);
        Result<Path> resolved = resolve_project_argument(cwd.path(), c.argument);
        // Stops the test on a mismatch, because the next line reads either the path or the error
        // according to c.ok, and the wrong one would not be there.
        ASSERT_EQ(resolved.ok(), c.ok) << (resolved.ok() ? resolved->string() : resolved.error());
        EXPECT_EQ(c.ok ? resolved->string() : resolved.error(), c.expected);
    }
}

// ---- Desktop entries ----------------------------------------------------------------

TEST(LinuxDesktopEntry, NineLinesByteForByte) {
    // The space in the path makes the quotes around the program necessary; %f stays outside them
    // as a word of its own.
    Result<std::string> entry = linux_desktop_entry("/opt/Vantorell Renderer/vantorell-renderer");
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(*entry,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Vantorell Renderer\n"
              "Exec=\"/opt/Vantorell Renderer/vantorell-renderer\" %f\n"
              "Icon=vantorell-renderer\n"
              "StartupWMClass=vantorell-renderer\n"
              "Terminal=false\n"
              "Categories=Graphics;3DGraphics;\n"
              "MimeType=application/x-vantorell-project;\n");
}

// The program a desktop would start: the Exec value read as a key-file
// string, split as a shell would, and %% taken as a literal percent sign.
std::vector<std::string> exec_argv(const std::string& entry) {
    // Decoding runs in the reverse order of encoding: key-file escapes first, then shell quoting,
    // then percent signs. On a failure it records the reason and returns an empty list, so the
    // caller's comparison fails too.
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    std::vector<std::string> argv;
    if (!g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        g_key_file_free(file);
        return argv;
    }
    // Undoes the key-file layer, turning each double backslash into one. The string is a fresh
    // allocation, so it outlives the key file freed on the next line and needs its own g_free.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    g_key_file_free(file);
    if (exec == nullptr) {
        ADD_FAILURE() << "Exec unreadable: " << error->message;
        g_error_free(error);
        return argv;
    }
    gchar** words = nullptr;
    // The error pointer can be reused because it is still null here: both earlier calls succeeded,
    // and GLib wants it null on entry.
    if (!g_shell_parse_argv(exec, nullptr, &words, &error)) {
        ADD_FAILURE() << "Exec does not split: " << error->message;
        g_error_free(error);
    } else {
        // GLib ends the word array with a null pointer, which stops the loop.
        for (gchar** w = words; *w != nullptr; ++w) {
            std::string word = *w;
            std::string out;
            for (std::size_t i = 0; i < word.size(); ++i) {
                out += word[i];
                // The first percent sign is already copied, so only the second is skipped: "100%%"
                // becomes "100%", while "%f" is kept whole because an f follows.
                if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
            }
            argv.push_back(out);
        }
        // Only the successful branch has words to free; after a failed split the pointer is still
        // null.
        g_strfreev(words);
    }
    g_free(exec);
    return argv;
}

TEST(LinuxDesktopEntry, SpecialCharactersComeBackUnchanged) {
    const struct {
        std::string path;
        // The line as it stands in the file, with both escape layers. One backslash in the path is
        // doubled for the shell quotes and doubled again for the key file, giving four; a quote,
        // dollar or backtick gets two backslashes in front. A percent sign is simply doubled.
        std::string exec_line;
    } cases[] = {
        {"/opt/a\"b/prog", "Exec=\"/opt/a\\\\\"b/prog\" %f"},
        {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\" %f"},
        {"/opt/$HOME/prog", "Exec=\"/opt/\\\\$HOME/prog\" %f"},
        {"/opt/`id`/prog", "Exec=\"/opt/\\\\`id\\\\`/prog\" %f"},
        {"/opt/100%/prog", "Exec=\"/opt/100%%/prog\" %f"},
        {"/opt/al'les \"\\$`%; #x/\xC3\xA9", "Exec=\"/opt/al'les \\\\\"\\\\\\\\\\\\$\\\\`%%; #x/\xC3\xA9\" %f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Result<std::string> entry = linux_desktop_entry(c.path);
        ASSERT_TRUE(entry.ok()) << entry.error();
        // The newlines on both sides make this match a complete line, not a part of a longer one.
        EXPECT_NE(entry->find("\n" + c.exec_line + "\n"), std::string::npos) << *entry;
        // Exactly two words must come back: a space or quote in the path may not split it, and %f
        // must survive as the placeholder for the opened file.
        EXPECT_EQ(exec_argv(*entry), (std::vector<std::string>{c.path, "%f"}));
    }
}

TEST(LinuxDesktopEntry, RefusedProgramPaths) {
    const std::string kNotAbsolute = "kies een absoluut pad zonder stuurtekens";
    // Control characters are refused beyond the ASCII range below a space: 0x7F is DEL, and the
    // bytes C2 85 are valid UTF-8 for U+0085. Bytes that are not UTF-8 get a message of their own.
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"bin/vantorell-renderer", kNotAbsolute},
        {"vantorell-renderer", kNotAbsolute},
        {"/opt/tab\there", kNotAbsolute},
        {"/opt/line\nfeed", kNotAbsolute},
        {"/opt/del\x7f", kNotAbsolute},
        {"/opt/c1\xC2\x85", kNotAbsolute},
        {"/opt/\xFF\xFE", "het uitvoerbare pad moet UTF-8 zijn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Result<std::string> entry = linux_desktop_entry(c.path);
        ASSERT_FALSE(entry.ok());
        EXPECT_EQ(entry.error(), c.message);
    }
}

TEST(MimePackage, SharedMimeInfoTakesItsTypeAndGlob) {
    // The desktop's own database tool reads the package as a desktop would.
    TempDir dir;
    // The tool is given the mime folder and looks for its sources in the packages folder below it,
    // so this location is part of what it needs.
    write_file(dir / "mime/packages/vantorell-project.xml", std::string(kMimePackage));
    // The single quotes keep the folder one shell word, and 2>&1 puts the tool's complaints in the
    // test's output.
    const std::string command = "update-mime-database '" + (dir / "mime").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // A globs2 line holds weight, type and pattern, so this also fixes the weight at 60.
    EXPECT_NE(read_file(dir / "mime/globs2").find("60:application/x-vantorell-project:*.vtd\n"), std::string::npos)
        << read_file(dir / "mime/globs2");
    EXPECT_NE(read_file(dir / "mime/types").find("application/x-vantorell-project\n"), std::string::npos);
    EXPECT_NE(read_file(dir / "mime/application/x-vantorell-project.xml").find("<comment>Vantorell project</comment>"),
              std::string::npos);
}

// ---- Writing and installing --------------------------------------------------------

void expect_integration_files(const Path& data, const std::string& program) {
    // The program must be a path that linux_desktop_entry accepts, because its result is
    // dereferenced without a check.
    EXPECT_EQ(read_file(data / "applications/vantorell-renderer.desktop"), *linux_desktop_entry(program));
    EXPECT_EQ(read_file(data / "mime/packages/vantorell-project.xml"), kMimePackage);
    const std::string png = read_file(data / "icons/hicolor/128x128/apps/vantorell-renderer.png");
    // The icon is compared by decoded pixels, so a different PNG compression of the same image
    // would still pass.
    Result<icon::Rgba> decoded =
        icon::decode_rgba({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
    // A failed assertion here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->width, 128u);
    EXPECT_EQ(decoded->height, 128u);
    EXPECT_EQ(decoded->pixels, icon::window_icon_rgba().pixels);
}

TEST(WriteLinuxIntegration, ReplacesEarlierFilesButNeverWritesThroughALink) {
    TempDir dir;
    const Path data = dir / "share";
    write_file(dir / "users-own.desktop", "mine");
    std::filesystem::create_directories(data / "applications");
    // The link sits where the entry belongs. Writing through it would overwrite the user's file,
    // so the link itself has to be replaced.
    std::filesystem::create_symlink(dir / "users-own.desktop", data / "applications/vantorell-renderer.desktop");

    // The first write meets the link and the second a regular file, so both kinds of replacement
    // are covered.
    ASSERT_TRUE(write_linux_integration(data, "/old/vantorell-renderer").ok());
    const Status again = write_linux_integration(data, "/new/vantorell-renderer");
    ASSERT_TRUE(again.ok()) << again.error();
    expect_integration_files(data, "/new/vantorell-renderer");
    EXPECT_EQ(read_file(dir / "users-own.desktop"), "mine");
    // A count of one shows that no temporary or backup file stays beside the entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data / "applications"), {}), 1);
}

TEST(WriteLinuxIntegration, StopsAtTheFirstFailure) {
    TempDir dir;
    {
        SCOPED_TRACE("bad program path: nothing written");
        const Status written = write_linux_integration(dir / "a", "relative/prog");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), "kies een absoluut pad zonder stuurtekens");
        // The program path is checked before any folder is made, so a refusal leaves no trace.
        EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    }
    {
        SCOPED_TRACE("the mime folder is a file: the entry stays, no icon");
        // With a regular file named mime, the packages folder cannot be made below it. The entry
        // found and the icon absent afterwards show the order: entry, MIME package, icon, with no
        // undoing of earlier steps.
        write_file(dir / "b/mime", "not a folder");
        const Status written = write_linux_integration(dir / "b", "/opt/prog");
        ASSERT_FALSE(written.ok());
        EXPECT_NE(written.error().find("(os error"), std::string::npos) << written.error();
        EXPECT_TRUE(std::filesystem::exists(dir / "b/applications/vantorell-renderer.desktop"));
        EXPECT_FALSE(std::filesystem::exists(dir / "b/icons"));
    }
}

TEST(InstallLinuxIntegration, RealDatabaseToolsRegisterTheType) {
    TempDir dir;
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (dir / "data").string());
    // Without HOME, the data folder can only come from XDG_DATA_HOME. PATH is left alone, so the
    // system's own tools run.
    env.unset("HOME");
    const Status installed = install_linux_integration("/opt/vantorell/vantorell-renderer");
    ASSERT_TRUE(installed.ok()) << installed.error();
    expect_integration_files(dir / "data", "/opt/vantorell/vantorell-renderer");
    EXPECT_NE(read_file(dir / "data/mime/globs2").find("60:application/x-vantorell-project:*.vtd"), std::string::npos);
    // This cache is written by update-desktop-database, so finding the type here shows that the
    // second tool ran on the applications folder.
    EXPECT_NE(read_file(dir / "data/applications/mimeinfo.cache")
                  .find("application/x-vantorell-project=vantorell-renderer.desktop;"),
              std::string::npos);
}

TEST(InstallLinuxIntegration, DataFolderFromTheEnvironment) {
    TempDir dir;
    const std::string home = (dir / "home").string();
    const struct {
        const char* name;
        // Unset and empty are separate cases, but both must fall back to .local/share under HOME.
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<Path> data;  // nothing: refused
    } cases[] = {
        {"XDG_DATA_HOME", (dir / "xdg").string(), home, dir / "xdg"},
        {"empty XDG_DATA_HOME", "", home, dir / "home/.local/share"},
        {"only HOME", std::nullopt, home, dir / "home/.local/share"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    // Tools that succeed without touching anything: the folder choice is under test.
    std::filesystem::create_directories(dir / "bin");
    write_script(dir / "bin/update-mime-database", "exit 0\n");
    write_script(dir / "bin/update-desktop-database", "exit 0\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        // Only the stub folder is searched, so the real tools cannot run.
        env.set("PATH", (dir / "bin").string());
        c.xdg ? env.set("XDG_DATA_HOME", *c.xdg) : env.unset("XDG_DATA_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        const Status installed = install_linux_integration("/opt/prog");
        if (!c.data) {
            ASSERT_FALSE(installed.ok());
            // With neither variable there is no folder to look in, so the case ends at the
            // message.
            EXPECT_EQ(installed.error(), "HOME of XDG_DATA_HOME ontbreekt");
            continue;
        }
        ASSERT_TRUE(installed.ok()) << installed.error();
        EXPECT_TRUE(std::filesystem::exists(*c.data / "applications/vantorell-renderer.desktop"));
    }
}

TEST(InstallLinuxIntegration, AFailingToolStopsTheInstallation) {
    TempDir dir;
    const Path ran = dir / "ran";
    const std::string record = "echo \"${0##*/} $*\" >> '" + ran.string() + "'\n";
    const struct {
        const char* name;
        std::optional<std::string> mime_tool;  // nothing: not in PATH
        std::optional<std::string> desktop_tool;
        std::string message;
        // One line for each tool that started, in order. When the first tool fails the second must
        // not appear, and a missing tool leaves no line.
        std::string ran;
    } cases[] = {
        {"update-mime-database missing", std::nullopt, record + "exit 0\n",
         "update-mime-database: No such file or directory (os error 2)", ""},
        {"update-mime-database fails", record + "exit 1\n", record + "exit 0\n", "update-mime-database is mislukt",
         "update-mime-database " + (dir / "data/mime").string() + "\n"},
        {"update-mime-database killed", record + "kill -9 $$\n", record + "exit 0\n",
         "update-mime-database is mislukt", "update-mime-database " + (dir / "data/mime").string() + "\n"},
        {"update-desktop-database missing", record + "exit 0\n", std::nullopt,
         "update-desktop-database: No such file or directory (os error 2)",
         "update-mime-database " + (dir / "data/mime").string() + "\n"},
        {"update-desktop-database fails", record + "exit 0\n", record + "exit 2\n",
         "update-desktop-database is mislukt",
         "update-mime-database " + (dir / "data/mime").string() + "\nupdate-desktop-database " +
             (dir / "data/applications").string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stubs of the previous case must go, or a tool meant to be missing would still be
        // found. Removing the log is harmless when it does not exist.
        std::filesystem::remove_all(dir / "bin");
        std::filesystem::remove(ran);
        std::filesystem::create_directories(dir / "bin");
        if (c.mime_tool) write_script(dir / "bin/update-mime-database", *c.mime_tool);
        if (c.desktop_tool) write_script(dir / "bin/update-desktop-database", *c.desktop_tool);
        ScopedEnv env;
        env.set("PATH", (dir / "bin").string());
        env.set("XDG_DATA_HOME", (dir / "data").string());
        const Status installed = install_linux_integration("/opt/prog");
        ASSERT_FALSE(installed.ok());
        // A tool killed by a signal reports the same message as one with a nonzero exit code; only
        // a tool that could not be started gives the system's error.
        EXPECT_EQ(installed.error(), c.message);
        // No log at all means that no tool ran, which the table writes as an empty string.
        EXPECT_EQ(std::filesystem::exists(ran) ? read_file(ran) : "", c.ran);
        // The files are written before the tools run and are kept when one fails; the first case
        // already shows this, as its data folder starts out absent.
        EXPECT_TRUE(std::filesystem::exists(dir / "data/icons/hicolor/128x128/apps/vantorell-renderer.png"));
    }
}

}  // namespace
}  // namespace vtr::file_assoc
