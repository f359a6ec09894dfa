// The project folder: creating, opening and saving projects, and confining every
// file a project names to its folder.
#include "project/project.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

#include <fmt/format.h>

#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/text.hpp"

namespace vtr {

namespace fs = std::filesystem;

namespace {

enum class Entry { Missing, Folder, File, Other };

// What a path is, following links; Missing when its metadata cannot be read.
Entry examine(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return Entry::Missing;
    if (S_ISDIR(st.st_mode)) return Entry::Folder;
    if (S_ISREG(st.st_mode)) return Entry::File;
    return Entry::Other;
}

// Nanoseconds since 1970 in lower-case hexadecimal; "0" before that.
std::string new_project_id() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("vtd-{:x}", ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
}

ProjectFile default_project(std::string_view name) {
    ProjectFile p;
    p.format_version = FORMAT_VERSION;
    p.id = new_project_id();
    p.name = std::string(name);
    p.output_directory = "renders";
    p.render.target_width = 92;
    p.render.target_height = 128;
    p.render.fps = 8;
    p.render.framing = {CameraFraming{}, CameraFraming{}};
    p.render.depth_bits = 8;
    p.render.depth_encoding = DepthEncoding::Gray;
    p.render.trim_body = false;
    p.render.trim_equipment = true;
    p.render.semi_transparency_body = true;
    return p;
}

// The project's model and preset paths in the order the checks visit them.
std::vector<std::string> sources_of(const ProjectFile& p) {
    std::vector<std::string> out;
    if (p.male_model) out.push_back(*p.male_model);
    if (p.female_model) out.push_back(*p.female_model);
    out.insert(out.end(), p.equipment_presets.begin(), p.equipment_presets.end());
    return out;
}

// Lexical components: a leading "/" is its own component, repeated and trailing
// separators vanish, "." is dropped except at the very start, ".." stays.
std::vector<std::string_view> lexical_components(const std::string& s) {
    std::vector<std::string_view> out;
    std::string_view v = s;
    if (!v.empty() && v.front() == '/') {
        out.push_back("/");
        v.remove_prefix(1);
    }
    bool first = out.empty();
    while (!v.empty()) {
        const std::size_t slash = v.find('/');
        const std::string_view c = v.substr(0, slash);
        if (!c.empty() && (c != "." || first)) out.push_back(c);
        if (!c.empty()) first = false;
        if (slash == std::string_view::npos) break;
        v.remove_prefix(slash + 1);
    }
    return out;
}

// The output folder resolved, links included, against the resolved project
// folder. Parts that do not exist yet are taken as written (a stored output
// folder has no "." or ".." segments), so a link on the way that leads out is
// found before anything is created behind it. A project folder that cannot be
// resolved is the project's Io failure, an output folder that cannot be the
// output folder's.
ProjectResult<void> resolved_output_inside(const fs::path& folder, const fs::path& out,
                                           std::string_view output_directory) {
    std::error_code ec;
    const fs::path real_folder = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return Err(io_error(folder, os_error_text(ec.value())));
    const fs::path real_out = fs::weakly_canonical(out, ec);
    if (ec) return Err(io_error(out, os_error_text(ec.value())));
    if (real_out == real_folder)
        return Err(ProjectError::invalid({"de uitvoermap moet een submap zijn, niet de projectmap zelf"}));
    if (!files::is_below(real_folder, real_out))
        return Err(ProjectError::invalid(
            {fmt::format("de uitvoermap '{}' wijst buiten de projectmap", text::excerpt_path(output_directory))}));
    return {};
}

}  // namespace

Status ensure_lexically_inside(const fs::path& folder, const fs::path& path) {
    const std::string folder_text = folder.native(), path_text = path.native();
    const auto base = lexical_components(folder_text);
    const auto full = lexical_components(path_text);
    if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin()))
        return Err("het pad wijst buiten de projectmap");
    return {};
}

ProjectResult<void> require_file_inside(const fs::path& folder, std::string_view relative) {
    const fs::path full = folder / fs::path(std::string(relative));
    if (examine(full) != Entry::File)
        return Err(ProjectError::invalid(
            {fmt::format("het bestand ontbreekt in de projectmap: {}", text::excerpt_path(relative))}));
    if (Status st = ensure_lexically_inside(folder, full); !st)
        return Err(ProjectError::invalid({std::move(st).error()}));

    // Resolve links both ways before reporting either failure.
    std::error_code folder_ec, full_ec;
    // A project file named without a folder lives in the current folder.
    const fs::path real_folder = fs::canonical(folder.empty() ? fs::path(".") : folder, folder_ec);
    const fs::path real_full = fs::canonical(full, full_ec);
    if (folder_ec) return Err(io_error(folder, os_error_text(folder_ec.value())));
    if (full_ec) return Err(io_error(full, os_error_text(full_ec.value())));

    if (!files::is_below(real_folder, real_full))
        return Err(ProjectError::invalid(
            {fmt::format("het pad '{}' wijst buiten de projectmap", text::excerpt_path(relative))}));
    return {};
}

ProjectResult<FileIdentity> prepare_output_dir(int folder_fd, const fs::path& folder,
                                               std::string_view output_directory) {
    const fs::path out = folder / fs::path(std::string(output_directory));
    const Entry kind = examine(out);
    if (kind != Entry::Missing && kind != Entry::Folder)
        return Err(ProjectError::invalid(
            {fmt::format("de uitvoermap '{}' is een bestand", text::excerpt_path(output_directory))}));
    // A render replaces result folders inside the output folder: one that a
    // link takes out of the project would replace a stranger's folders, and
    // creating it would already make folders out there.
    if (ProjectResult<void> inside = resolved_output_inside(folder, out, output_directory); !inside)
        return inside.failure();
    // Made and opened beneath the project folder itself, so a link swapped in
    // on the way since the look above leads nothing out of it.
    Result<files::UniqueFd, int> opened = files::open_folder_beneath(folder_fd, fs::path(std::string(output_directory)),
                                                                     /*create=*/true);
    if (!opened && opened.error() == EXDEV)
        return Err(ProjectError::invalid(
            {fmt::format("de uitvoermap '{}' wijst buiten de projectmap", text::excerpt_path(output_directory))}));
    if (!opened) return Err(io_error(out, os_error_text(opened.error())));
    const std::optional<FileIdentity> identity = files::identity_of(opened->fd);
    if (!identity) return Err(io_error(out, last_os_error()));
    if (identity == files::identity_of(folder_fd))
        return Err(ProjectError::invalid({"de uitvoermap moet een submap zijn, niet de projectmap zelf"}));
    return *identity;
}

ProjectResult<void> prepare_output_dir(const fs::path& folder, std::string_view output_directory) {
    Result<files::UniqueFd, int> held = files::open_folder(folder);
    if (!held) return Err(io_error(folder, os_error_text(held.error())));
    ProjectResult<FileIdentity> prepared = prepare_output_dir(held->fd, folder, output_directory);
    if (!prepared) return prepared.failure();
    return {};
}

Result<files::UniqueFd, FolderError> reopen_folder(const OpenedProject& opened) {
    Result<files::UniqueFd, int> now = files::open_folder(opened.path.parent_path());
    if (!now) return Err(FolderError{FolderError::Fault::Unreachable, os_error_text(now.error())});
    if (opened.folder && opened.folder->fd >= 0) {
        const std::optional<FileIdentity> held = files::identity_of(opened.folder->fd);
        if (!held || held != files::identity_of(now->fd)) return Err(FolderError{FolderError::Fault::Replaced, {}});
    }
    return std::move(*now);
}

ProjectError unsaved_in(const fs::path& folder, const FolderError& error) {
    switch (error.fault) {
    case FolderError::Fault::Unreachable:
        return io_error(folder,
                        fmt::format("de projectmap is niet bereikbaar: {}. Er is niets opgeslagen", error.os_text));
    case FolderError::Fault::Replaced: break;
    }
    return io_error(folder,
                    "de projectmap is vervangen door een andere map sinds het project geopend is; er is "
                    "niets opgeslagen");
}

std::vector<std::string> disk_issues(const fs::path& folder, const ProjectFile& project) {
    std::vector<std::string> warnings;
    for (const std::string& source : sources_of(project)) {
        ProjectResult<void> inside = require_file_inside(folder, source);
        // File-system failures are not the project's fault and give no warning.
        if (!inside && inside.error().kind == ProjectError::Kind::Invalid)
            for (std::string& m : inside.error().messages) warnings.push_back(std::move(m));
    }
    const fs::path out = folder / fs::path(project.output_directory);
    if (ProjectResult<void> inside = resolved_output_inside(folder, out, project.output_directory);
        !inside && inside.error().kind == ProjectError::Kind::Invalid) {
        for (std::string& m : inside.error().messages) warnings.push_back(std::move(m));
        return warnings;
    }
    switch (examine(out)) {
    case Entry::Missing:
        warnings.push_back(
            fmt::format("de uitvoermap '{}' bestaat nog niet", text::excerpt_path(project.output_directory)));
        break;
    case Entry::Folder:
        break;
    default:
        warnings.push_back(
            fmt::format("de uitvoermap '{}' is een bestand", text::excerpt_path(project.output_directory)));
        break;
    }
    return warnings;
}

ProjectResult<OpenedProject> create_project(const fs::path& folder, std::string_view name, files::Made& made) {
    const Entry kind = examine(folder);
    if (kind != Entry::Missing && kind != Entry::Folder) return Err(io_error(folder, "de projectmap is een bestand"));
    const fs::path file = folder / kProjectFileName;
    if (files::exists_without_following(file))
        return Err(io_error(file, "er staat al een character.vtd; open dat project in plaats van het te overschrijven"));

    // The project file is checked whole before anything is made, so a refused
    // name leaves no folder behind to block the next attempt.
    ProjectFile project = default_project(name);
    if (ProjectResult<void> valid = validate_shape(project); !valid) return valid.failure();

    if (Result<void, int> made_folder = files::make_folders(folder, made); !made_folder)
        return Err(io_error(folder, os_error_text(made_folder.error())));
    // The folder is held from here on: the project belongs to this folder,
    // whatever later takes its name.
    Result<files::UniqueFd, int> held = files::open_folder(folder);
    if (!held) return Err(io_error(folder, os_error_text(held.error())));
    for (const char* sub : {"assets/body", "assets/equipment", "presets", "cache", "renders"}) {
        if (Result<void, int> made_sub = files::make_folders(folder / sub, made); !made_sub)
            return Err(io_error(folder / sub, os_error_text(made_sub.error())));
    }
    ProjectResult<FileIdentity> written = write_manifest(held->fd, file, project);
    if (!written) return written.failure();
    made.paths.push_back(file);
    return OpenedProject{
        file, std::move(project), {}, *written, std::make_shared<const files::UniqueFd>(std::move(*held))};
}

ProjectResult<OpenedProject> create_project(const fs::path& folder, std::string_view name) {
    files::Made made;
    ProjectResult<OpenedProject> created = create_project(folder, name, made);
    if (!created) files::take_back(made);
    return created;
}

ProjectResult<OpenedProject> open_project(const fs::path& path) {
    if (path.extension() != ".vtd") return Err(io_error(path, "kies een .vtd-bestand"));
    const auto failed = [&](const std::string& err) {
        return io_error(path, fmt::format("openen is mislukt: {}. Er is niets gewijzigd", err));
    };
    // The folder is opened first and the file read from it, so the folder
    // held for the project is the one its file came from.
    Result<files::UniqueFd, int> held = files::open_folder(path.parent_path());
    if (!held) return Err(failed(os_error_text(held.error())));
    const fs::path name = path.filename();
    struct stat st;
    if (::fstatat(held->fd, name.c_str(), &st, 0) != 0) return Err(failed(last_os_error()));
    if (!S_ISREG(st.st_mode)) return Err(io_error(path, "kies een regulier .vtd-bestand"));

    // One byte over the limit tells an oversized file without reading it all.
    Result<std::string> bytes = files::read_at_most(held->fd, name, kMaxProjectFileBytes + 1);
    if (!bytes) return Err(failed(bytes.error()));
    if (bytes->size() > kMaxProjectFileBytes) return Err(io_error(path, "projectmanifest groter dan 4 MiB"));
    if (Status utf8 = text::check_utf8(*bytes); !utf8) return Err(io_error(path, std::move(utf8).error()));

    ProjectResult<ProjectFile> project = parse_manifest(*bytes);
    if (!project) return project.failure();
    if (ProjectResult<void> valid = validate_shape(*project); !valid) return valid.failure();
    if (path.parent_path().empty() && path.is_absolute())
        return Err(io_error(path, "het .vtd-bestand heeft geen projectmap"));
    const fs::path folder = path.parent_path();

    std::vector<std::string> warnings = disk_issues(folder, *project);
    return OpenedProject{path, std::move(*project), std::move(warnings), files::identity_of(st),
                         std::make_shared<const files::UniqueFd>(std::move(*held))};
}

ProjectResult<void> save_project(OpenedProject& opened, std::span<const std::string> kept_missing) {
    const ProjectFile& project = opened.project;
    if (ProjectResult<void> valid = validate_shape(project); !valid) return valid;
    // Another folder renamed into the project's place, or a link to one, gets
    // nothing of this project; everything written goes into the folder
    // checked here, by its descriptor.
    Result<files::UniqueFd, FolderError> held = reopen_folder(opened);
    if (!held) return Err(unsaved_in(opened.path.parent_path(), held.error()));
    return save_project_in(opened, std::move(*held), kept_missing);
}

ProjectResult<void> save_project_in(OpenedProject& opened, files::UniqueFd held,
                                    std::span<const std::string> kept_missing) {
    const ProjectFile& project = opened.project;
    const fs::path folder = opened.path.parent_path();

    // A preset entry the editor keeps listed although its file is gone: the
    // user may put the file back, so the entry is saved as it is.
    const auto kept = [&](const std::string& source) {
        const fs::path full = folder / fs::path(source);
        return std::find(kept_missing.begin(), kept_missing.end(), source) != kept_missing.end() &&
               std::find(project.equipment_presets.begin(), project.equipment_presets.end(), source) !=
                   project.equipment_presets.end() &&
               examine(full) == Entry::Missing && ensure_lexically_inside(folder, full).ok();
    };
    std::vector<std::string> messages;
    for (const std::string& source : sources_of(project)) {
        ProjectResult<void> inside = require_file_inside(folder, source);
        if (inside || kept(source)) continue;
        if (inside.error().kind != ProjectError::Kind::Invalid) return inside;
        for (std::string& m : inside.error().messages) messages.push_back(std::move(m));
    }
    if (!messages.empty()) return Err(ProjectError::invalid(std::move(messages)));

    if (ProjectResult<FileIdentity> out = prepare_output_dir(held.fd, folder, project.output_directory); !out)
        return out.failure();
    ProjectResult<FileIdentity> written = write_manifest(held.fd, opened.path, project, opened.file);
    if (!written) return written.failure();
    opened.file = *written;
    if (!opened.folder) opened.folder = std::make_shared<const files::UniqueFd>(std::move(held));
    return {};
}

Result<fs::path> new_project_dir(const fs::path& parent, std::string_view typed_name) {
    const std::string_view name = text::trim(typed_name);
    if (name.empty()) return Err("geef het project een naam");
    if (text::count_scalars(name) > 100) return Err("de projectnaam is te lang (maximaal 100 tekens)");
    for (std::size_t i = 0; i < name.size();) {
        const char32_t c = text::next_scalar(name, i);
        if (text::is_control(c) || std::u32string_view(U"/\\<>:\"|?*").find(c) != std::u32string_view::npos)
            return Err("de projectnaam mag geen / \\ < > : \" | ? * of stuurtekens bevatten");
    }
    if (name == "." || name == ".." || name.back() == '.') return Err("de projectnaam mag niet op een punt eindigen");
    if (examine(parent) != Entry::Folder) return Err("kies eerst een bestaande map waarin het project komt");

    const fs::path target = parent / fs::path(std::string(name));
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return target;
        return Err(fmt::format("{}: {}", files::display(target), last_os_error()));
    }
    if (!S_ISDIR(st.st_mode)) return Err(fmt::format("er bestaat al een bestand '{}'; kies een andere naam", name));

    DIR* dir = ::opendir(target.c_str());
    if (!dir) return Err(fmt::format("{}: {}", files::display(target), last_os_error()));
    bool empty = true;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        empty = false;
        break;
    }
    if (errno != 0) empty = false;
    ::closedir(dir);
    if (!empty) return Err(fmt::format("de map '{}' bestaat al en is niet leeg; kies een andere naam", name));
    return target;
}

}  // namespace vtr
