/*
 * Resolves a project argument to an existing project file and registers the program with the
 * user's Linux desktop. For the registration, install_linux_integration picks the data folder and
 * write_linux_integration puts three files there through replace_file. Only then does run_tool
 * refresh the databases, because the tools read the files just written. Failures travel up as
 * text, and the first one ends the work. Resolving an argument is separate from this and only
 * looks at the disk, without writing.
 */
#include "app/file_assoc.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/icon.hpp"
#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"
#include "project/text.hpp"

// POSIX leaves this declaration to the program; posix_spawnp needs it to hand the environment on.
extern char** environ;

namespace vtr::file_assoc {

// The type name must equal the one in the MimeType line of linux_desktop_entry, or project files
// are not tied to the program. The weight of 60 lies above the standard's default of 50, so this
// pattern wins from another package that claims *.vtd at the default.
const std::string_view kMimePackage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-vantorell-project\">\n"
    "    <comment>Vantorell project</comment>\n"
    "    <glob pattern=\"*.vtd\" weight=\"60\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

namespace {

// The path with "." dropped and ".." taking back the component before it
// (never the root); links are not resolved.
std::filesystem::path normalise_lexically(const std::filesystem::path& path) {
    std::filesystem::path root = path.root_path();
    std::vector<std::filesystem::path> parts;
    for (const std::filesystem::path& part : path.relative_path()) {
        // A trailing slash yields an empty last component. Dropping it turns "/work/./demo/" into
        // "/work/demo".
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // At the root there is nothing to take back, so "/../x" becomes "/x".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::filesystem::path out = root;
    for (const std::filesystem::path& part : parts) out /= part;
    return out;
}

// stat follows links, so a link to a folder counts as one; any error counts as no. is_regular
// works the same way, and thereby refuses FIFOs and devices.
bool is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program path inside the double quotes of the Exec key. Inside quotes a
// backslash, double quote, backquote and dollar sign take a backslash; the
// key-file string escape then doubles every backslash. A percent sign is a
// field code unless doubled.
std::string escape_exec_path(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 8);
    for (char c : path) {
        switch (c) {
        // Quoting makes two backslashes of one and the key-file escape makes four of those. A
        // dollar sign first gets one backslash, which is then doubled: a$b becomes a\\$b.
        case '\\': out += "\\\\\\\\"; break;
        case '"': out += "\\\\\""; break;
        case '`': out += "\\\\`"; break;
        case '$': out += "\\\\$"; break;
        case '%': out += "%%"; break;
        default: out += c;
        }
    }
    return out;
}

// Puts `bytes` at `target` whole: written to a new file beside it, synced and
// renamed over, so a reader never sees half a file and a link or FIFO that
// stood at the name is replaced rather than written through.
Status replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    const auto fail = [&](const std::filesystem::path& at, std::string why) {
        return Err(fmt::format("{}: {}", files::display(at), why));
    };
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(target.parent_path(), os_error_text(ec.value()));

    // The temporary file must be in the target's folder, since rename is atomic only within one
    // file system. The process id and the counter keep simultaneous writers apart.
    const std::filesystem::path temporary =
        production::temporary_path(target, static_cast<long>(::getpid()), production::TEMP_SEQ.fetch_add(1));
    // O_EXCL makes the call fail if anything already has this name, a link included. The umask
    // narrows mode 0666 to the user's usual permissions.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(temporary, last_os_error());
    files::UniqueFd owner(fd);
    Status written = production::write_all(fd, bytes);
    // Synced before the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (written && ::fsync(fd) != 0) written = Err(last_os_error());
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
        // The error text is taken before unlink, which may overwrite errno.
        const std::string why = last_os_error();
        ::unlink(temporary.c_str());
        return fail(target, why);
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return fail(target, std::move(written).error());
    }
    return {};
}

// A view without a copy, so the text must outlive its use.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs a database tool on one folder with the standard streams inherited and
// waits for it.
Status run_tool(const char* program, const std::filesystem::path& folder) {
    // argv takes mutable pointers, so the folder is copied into a string that lives until the tool
    // has ended.
    std::string argument = folder.native();
    char* argv[] = {const_cast<char*>(program), argument.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
    // posix_spawnp returns its error number instead of setting errno.
    if (spawned != 0) return Err(fmt::format("{}: {}", program, os_error_text(spawned)));
    int status = 0;
    // A signal can interrupt the wait; without the retry the tool would be left running and its
    // result lost.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Err(fmt::format("{}: {}", program, last_os_error()));
    }
    // A tool killed by a signal has no exit code, so WIFEXITED is tested first and that case also
    // counts as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Err(fmt::format("{} is mislukt", program));
    return {};
}

}  // namespace

Result<std::filesystem::path> resolve_project_argument(const std::filesystem::path& current_dir,
                                                       const std::filesystem::path& argument) {
    const std::string& bytes = argument.native();
    // System calls stop reading at a NUL, so they would test a different path than the one
    // returned.
    if (bytes.empty() || bytes.find('\0') != std::string::npos) {
        return Err("het projectpad is leeg of bevat een leeg teken");
    }
    std::filesystem::path path = argument;
    if (path.is_relative()) path = current_dir / path;
    const std::filesystem::path normalised = normalise_lexically(path);

    // A project folder stands for its project file.
    const std::filesystem::path candidate = is_folder(normalised) ? normalised / "character.vtd" : normalised;
    // The comparison is case-sensitive, and a file named just ".vtd" has no extension by the
    // library's rules, so it is refused too.
    if (candidate.extension() != ".vtd") return Err("open een .vtd-bestand of een projectmap met character.vtd");
    if (!is_regular(candidate)) return Err(fmt::format("geen projectbestand op {}", files::display(candidate)));
    return candidate;
}

Result<std::string> linux_desktop_entry(const std::filesystem::path& program) {
    const std::string& path = program.native();
    if (!text::is_valid_utf8(path)) return Err("het uitvoerbare pad moet UTF-8 zijn");
    bool control = false;
    // next_scalar moves i forward itself, hence the loop without an increment. It runs after the
    // UTF-8 check, so it meets only whole characters.
    for (std::size_t i = 0; i < path.size() && !control;) control = text::is_control(text::next_scalar(path, i));
    if (!program.is_absolute() || control) return Err("kies een absoluut pad zonder stuurtekens");

    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Vantorell Renderer\n"
        "Exec=\"{}\" %f\n"
        "Icon=vantorell-renderer\n"
        "StartupWMClass=vantorell-renderer\n"
        "Terminal=false\n"
        "Categories=Graphics;3DGraphics;\n"
        "MimeType=application/x-vantorell-project;\n",
        escape_exec_path(path));
}

Status write_linux_integration(const std::filesystem::path& data_dir, const std::filesystem::path& program) {
    // Built before anything is written, so a refused program path leaves the disk untouched.
    Result<std::string> entry = linux_desktop_entry(program);
    if (!entry) return entry.failure();

    Status status = replace_file(data_dir / "applications/vantorell-renderer.desktop", as_bytes(*entry));
    if (!status) return status;
    status = replace_file(data_dir / "mime/packages/vantorell-project.xml", as_bytes(kMimePackage));
    if (!status) return status;
    return replace_file(data_dir / "icons/hicolor/128x128/apps/vantorell-renderer.png", icon::hicolor_png());
}

Status install_linux_integration(const std::filesystem::path& program) {
    // The user's data folder.
    std::filesystem::path data_dir;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] != '\0') {
        data_dir = xdg;
    } else if (home != nullptr) {
        data_dir = std::filesystem::path(home) / ".local/share";
    } else {
        return Err("HOME of XDG_DATA_HOME ontbreekt");
    }

    Status written = write_linux_integration(data_dir, program);
    if (!written) return written;

    // Let the desktop learn the new type and entry.
    Status mime = run_tool("update-mime-database", data_dir / "mime");
    if (!mime) return mime;
    // When a tool fails the three files stay in place; a new install replaces them and runs the
    // tools again.
    return run_tool("update-desktop-database", data_dir / "applications");
}

}  // namespace vtr::file_assoc
