// Opening projects, the recent list, the language choice, and rebuilding the
// edit fields and bodies of the open project.
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/adopt.hpp"
#include "app/editor.hpp"
#include "app/file_assoc.hpp"
#include "app/i18n.hpp"
#include "app/recent.hpp"
#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/text.hpp"

namespace vtr::editor {

namespace {

// The parent of the open project's file: the project folder.
std::optional<std::filesystem::path> project_folder(const session::Session& session) {
    if (!session.project || !session.project->path.has_parent_path()) return std::nullopt;
    return session.project->path.parent_path();
}

// An import failure with the companion files that are not beside the model;
// one message, which may quote the model's names, so kept on one line.
std::string import_message(const std::filesystem::path& model_path, const model_import::ImportError& error) {
    std::string message = text::one_line(error.text());
    Result<std::vector<std::string>> names = adopt::sidecars(model_path);
    if (!names) return message;
    std::vector<std::string> missing;
    const std::filesystem::path folder = model_path.parent_path();
    for (const std::string& name : *names) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(folder / name, ec)) missing.push_back(name);
    }
    if (missing.empty()) return message;
    return fmt::format("{} (ontbrekende bijbehorende bestanden: {})", message, fmt::join(missing, ", "));
}

// The body models the project names whose file is not there (as the import
// overview finds a model missing), each on one line.
std::vector<std::string> missing_bodies(const std::filesystem::path& folder, const ProjectFile& project) {
    std::vector<std::string> missing;
    for (Sex sex : kSexes) {
        const std::optional<std::string>& model = body_model(project, sex);
        if (!model) continue;
        Result<std::string> label = portable_relative(*model);
        if (!label) continue;  // the overview names this path's fault
        std::error_code ec;
        if (!std::filesystem::is_regular_file(folder / *label, ec)) missing.push_back(text::one_line(*label));
    }
    return missing;
}

}  // namespace

void EditorApp::set_recent_dir(std::optional<std::filesystem::path> dir) {
    recent = dir ? recent::load(*dir) : std::vector<std::filesystem::path>{};
    config_dir = std::move(dir);
}

void EditorApp::remember_project() {
    if (!config_dir || !session.project) return;
    // A list that cannot be written is no reason to bother the user.
    if (auto list = recent::record(*config_dir, session.project->path)) recent = std::move(*list);
}

void EditorApp::choose_language(Language language) {
    const bool dutch = language == Language::Dutch;
    i18n::LANG.store(dutch ? 1 : 0);
    if (!config_dir) return;
    Status saved = i18n::save_language(*config_dir, dutch);
    if (!saved) {
        session.fail(saved.error());  // the status bar translates it
        language_failure = session.status;
        return;
    }
    // A failure of an earlier save that the status line still shows is over.
    if (language_failure && !session.status_ok && session.status == *language_failure) session.ok("Taal opgeslagen.");
    language_failure.reset();
}

void EditorApp::sync_fields() {
    if (!session.project) return;
    const RenderSettings& render = session.project->project.render;
    width_text = std::to_string(render.target_width);
    height_text = std::to_string(render.target_height);
    fps_text = std::to_string(render.fps);
}

Status EditorApp::reload_bodies() {
    bodies = {};
    imports = {};
    names = {};
    const std::optional<std::filesystem::path> folder = project_folder(session);
    if (!folder) return {};

    const ProjectFile& project = session.project->project;
    std::string undrawn;  // a line per body that imports but cannot be drawn
    for (Sex sex : kSexes) {
        if (!body_model(project, sex)) continue;
        const std::string& model = *body_model(project, sex);

        // The import overview, or why the model cannot be read; the body
        // comes from the same reading of the file.
        model_import::ImportResult<model_import::ModelWithBody> imported =
            model_import::import_project_body(*folder, model);
        if (!imported) {
            imports[index(sex)] = Err(import_message(*folder / model, imported.error()));
            continue;
        }
        imports[index(sex)] = std::move(imported->model);

        // The body the viewport and the renders use.
        if (!imported->body) continue;
        Result<preview::PreviewCharacter>& body = *imported->body;
        if (!body) {
            if (!undrawn.empty()) undrawn += '\n';
            undrawn += fmt::format("3D: {}: {}", text::Name{model}, text::one_line(body.error()));
            continue;
        }
        bodies[index(sex)] = std::move(*body);
    }
    names_changed();
    if (undrawn.empty()) return {};
    session.fail(undrawn);
    return Err(std::move(undrawn));
}

void EditorApp::names_changed() {
    for (Sex sex : kSexes) {
        const std::optional<preview::PreviewCharacter>& body = bodies[index(sex)];
        names[index(sex)] = body ? std::optional(body_names::of(*body)) : std::nullopt;
    }
}

void EditorApp::after_project_opened() {
    remember_project();
    reset_render();
    sync_fields();
    // A body that cannot be drawn has turned the status red; the warning
    // below keeps that line.
    (void)reload_bodies();

    // A project whose bodies are gone opens all the same, but not as a plain
    // success: nothing of it can be shown or rendered until they are back.
    const std::optional<std::filesystem::path> folder = project_folder(session);
    if (!folder) return;
    const std::vector<std::string> missing = missing_bodies(*folder, session.project->project);
    if (missing.empty()) return;
    std::string warning =
        missing.size() == 1
            ? fmt::format("Waarschuwing: project geopend, maar het lichaamsmodel ontbreekt: {}", missing[0])
            : fmt::format("Waarschuwing: project geopend, maar de lichaamsmodellen ontbreken: {}",
                          fmt::join(missing, ", "));
    // A body that could not be drawn has said so already; both are kept.
    session.fail(session.status_ok ? std::move(warning) : fmt::format("{}\n{}", session.status, warning));
}

void EditorApp::open_path(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path current = std::filesystem::current_path(ec);
    if (ec) {
        session.fail(ec.message());
        return;
    }
    // The path's own bytes: a folder name that is not UTF-8 is still the
    // folder the user named, and its project saves where it was read.
    Result<std::filesystem::path> file = file_assoc::resolve_project_argument(current, path);
    if (!file) {
        session.fail(file.error());
        return;
    }
    ProjectResult<OpenedProject> opened = open_project(*file);
    if (!opened) {
        session.fail(opened.error().text());
        return;
    }
    session.install_loaded(std::move(*opened));
    after_project_opened();
}

std::optional<std::filesystem::path> EditorApp::open_fixture_project() {
    // A fresh folder per start: process id and the clock.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const long long nanos =
        since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Without a temporary folder the sample project would land relative to
    // the working folder, somewhere the user never asked for.
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec || temp.empty() || !temp.is_absolute()) {
        session.fail(fmt::format("geen tijdelijke map voor het voorbeeldproject: {}",
                                 ec ? os_error_text(ec.value())
                                    : fmt::format("'{}' is geen absoluut pad", files::display(temp))));
        return std::nullopt;
    }
    const std::filesystem::path folder =
        temp / fmt::format("vantorell-renderer-fixture-{}-{}", static_cast<long>(::getpid()), nanos);

    if (ProjectResult<void> installed = session.install_new_project(folder); !installed) {
        session.fail(installed.error().text());
        return folder;
    }
    sync_fields();
    (void)reload_bodies();  // a body that cannot be drawn is told in the status
    if (session.project) {
        session.equipment_sex = Sex::Male;
        session.screen = Screen{Screen::BodyDetail, index(Sex::Male)};
    }
    controls.sex = Sex::Male;
    if (controls.clip != "walk") {
        controls.clip = "walk";
        controls.time = 0;
    }
    return folder;
}

}  // namespace vtr::editor
