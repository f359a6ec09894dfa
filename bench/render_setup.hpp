// The project the whole-render benchmarks share: a model copied into OUTPUT
// as the body of one sex, with the given target and frame rate and the
// framing fitted to the body as a new project fits it, then opened in the
// editor, whose own job building makes their render jobs. Used by
// bench_render_bench and bench_editor_render, so both render the same views.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/dialogs.hpp"
#include "app/editor.hpp"
#include "app/session.hpp"
#include "character/preview.hpp"
#include "project/project.hpp"
#include "project/result.hpp"

namespace vtr::bench {

// MODEL WIDTHxHEIGHT FPS male|female OUTPUT
struct RenderOptions {
    std::filesystem::path model;
    std::uint32_t width = 92;
    std::uint32_t height = 128;
    std::uint32_t fps = 8;
    Sex sex = Sex::Male;
    std::filesystem::path output;
};

// Reads the five leading arguments; false when they do not fit.
inline bool parse_render_options(int argc, char** argv, RenderOptions& o) {
    if (argc < 6) return false;
    o.model = argv[1];
    if (std::sscanf(argv[2], "%ux%u", &o.width, &o.height) != 2) return false;
    o.fps = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const std::optional<Sex> sex = sex_from_name(argv[4]);
    o.output = argv[5];
    if (sex) o.sex = *sex;
    return sex.has_value();
}

// Opens OUTPUT's project (or creates one named `name`), copies the model in
// as the body of the options' sex, sets target and frame rate, fits that
// sex's framing to the body and saves. Fails with a text naming the step.
inline Status prepare_render_project(const RenderOptions& o, const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_regular_file(o.model, ec)) return Err(fmt::format("no model file at {}", o.model.string()));
    fs::create_directories(o.output, ec);
    ProjectResult<OpenedProject> opened = fs::exists(o.output / "character.vtd")
                                              ? open_project(o.output / "character.vtd")
                                              : create_project(o.output, name);
    if (!opened) return Err(opened.error().text());
    const std::string relative = "assets/body/" + o.model.filename().string();
    fs::create_directories(o.output / "assets/body", ec);
    fs::copy_file(o.model, o.output / relative, fs::copy_options::overwrite_existing, ec);
    if (ec) return Err(fmt::format("copying {}: {}", o.model.string(), ec.message()));
    ProjectFile& p = opened->project;
    body_model(p, o.sex) = relative;
    p.render.target_width = o.width;
    p.render.target_height = o.height;
    p.render.fps = o.fps;

    Result<preview::PreviewCharacter> body = preview::load_body_file(o.output / relative);
    if (!body) return Err(fmt::format("{}: {}", o.model.string(), body.error()));
    // Framed as a new project frames its bodies, so nothing is cut off.
    session::fit_framing(*body, o.fps, static_cast<float>(o.width) / static_cast<float>(o.height),
                         p.render.framing[index(o.sex)]);
    if (ProjectResult<void> saved = save_project(*opened); !saved) return Err(saved.error().text());
    return {};
}

// OUTPUT's project opened in an editor as the user opens one (its bodies
// loaded), without a configuration folder, so no recent list is written.
// Fails with the editor's status when the project or the body of the
// options' sex does not load.
inline Result<std::unique_ptr<editor::EditorApp>> open_in_editor(const RenderOptions& o) {
    auto app = std::make_unique<editor::EditorApp>(std::make_unique<dialogs::SystemDialogs>());
    app->open_path(o.output / "character.vtd");
    if (!app->session.project) return Err(app->session.status);
    if (!app->bodies[index(o.sex)]) return Err("the body did not load: " + app->session.status);
    return app;
}

}  // namespace vtr::bench
