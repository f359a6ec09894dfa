// New projects from the sample files: the default project (two glTF bodies
// with fitted framings and the hair preset) and the seeded test project (two
// GLB test bodies), and how the session installs them.

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/session.hpp"
#include "character/camera.hpp"
#include "character/preview.hpp"
#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"
#include "project/text.hpp"

namespace vtr::session {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMaleModel = "assets/body/male/male.gltf";
constexpr const char* kFemaleModel = "assets/body/female/female.gltf";
constexpr const char* kTestMale = "assets/body/test-body-male.glb";
constexpr const char* kTestFemale = "assets/body/test-body-female.glb";
constexpr float kFramingMargin = 0.05f;
constexpr float kFramingBorder = 0.0f;

// Writes one sample file into the project unless something of that name is
// already there, which is then kept as it is. Notes the folders and the file
// it made.
ProjectResult<void> place_sample(const fs::path& folder, const SampleFile& sample, files::Made& made) {
    Result<fs::path> path = checked_project_path(folder, sample.path);
    if (!path) return Err(ProjectError::invalid({std::move(path).error()}));
    const fs::path parent = path->parent_path();
    if (Result<void, int> made_parent = files::make_folders(parent, made); !made_parent)
        return Err(io_at(parent, os_error_text(made_parent.error())));
    if (files::exists_without_following(*path)) return {};
    // Noted before writing: a write that fails half-way leaves a file too.
    made.paths.push_back(*path);
    return write_bytes(*path, sample.bytes);
}

// Fits the framing of one sex to its body file.
ProjectResult<void> fit_framing_to(const fs::path& folder, const std::string& model, const RenderSettings& render,
                                   float aspect, CameraFraming& framing) {
    Result<preview::PreviewCharacter> body = preview::load_body_file(folder / model);
    if (!body) return Err(io_at(model, std::move(body).error()));
    fit_framing(*body, render.fps, aspect, framing);
    return {};
}

}  // namespace

void fit_framing(const preview::PreviewCharacter& body, std::uint32_t fps, float aspect, CameraFraming& framing) {
    Result<std::optional<camera::Envelope>> envelope =
        camera::animation_envelope(body, framing, fps, aspect, kFramingMargin, kFramingBorder);
    if (!envelope || !*envelope) return;
    framing.height_milli = std::clamp<std::uint32_t>((*envelope)->height_milli, 100, 10000);
    framing.center_y_milli = std::clamp<std::int32_t>((*envelope)->center_y_milli, -10000, 10000);
}

ProjectError io_at(const fs::path& path, std::string message) { return io_error(path, std::move(message)); }

ProjectResult<void> write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err(io_at(path, os_error_text(ec.value())));
    // Non-blocking open: a FIFO without a reader fails instead of hanging.
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (fd.fd < 0) return Err(io_at(path, last_os_error()));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return Err(io_at(path, last_os_error()));
    if (!S_ISREG(st.st_mode)) return Err(io_at(path, os_error_text(EINVAL)));
    if (Status written = production::write_all(fd.fd, bytes); !written) return Err(io_at(path, written.error()));
    return {};
}

namespace {

ProjectResult<OpenedProject> fill_default_project(const fs::path& folder, std::string_view name, files::Made& made) {
    ProjectResult<OpenedProject> created = create_project(folder, name, made);
    if (!created) return created;
    OpenedProject& opened = *created;

    for (const SampleFile& sample : default_body_samples())
        if (ProjectResult<void> placed = place_sample(folder, sample, made); !placed) return placed.failure();
    ProjectFile& project = opened.project;
    project.male_model = kMaleModel;
    project.female_model = kFemaleModel;

    // Each sex's framing follows its body through every clip.
    const float aspect = static_cast<float>(std::max<std::uint32_t>(project.render.target_width, 1)) /
                         static_cast<float>(std::max<std::uint32_t>(project.render.target_height, 1));
    const std::string models[2] = {kMaleModel, kFemaleModel};
    for (std::size_t sex = 0; sex < 2; ++sex)
        if (ProjectResult<void> fitted = fit_framing_to(folder, models[sex], project.render, aspect,
                                                        project.render.framing[sex]);
            !fitted)
            return fitted.failure();

    const SampleFile hair = hair_preset_sample();
    if (ProjectResult<void> placed = place_sample(folder, hair, made); !placed) return placed.failure();
    project.equipment_presets.emplace_back(hair.path);

    if (ProjectResult<void> saved = save_project(opened); !saved) return saved.failure();
    return created;
}

ProjectResult<OpenedProject> fill_seeded_project(const fs::path& folder, std::string_view name, files::Made& made) {
    ProjectResult<OpenedProject> created = create_project(folder, name, made);
    if (!created) return created;
    for (const SampleFile& sample : seeded_samples())
        if (ProjectResult<void> placed = place_sample(folder, sample, made); !placed) return placed.failure();
    created->project.male_model = kTestMale;
    created->project.female_model = kTestFemale;
    if (ProjectResult<void> saved = save_project(*created); !saved) return saved.failure();
    return created;
}

// A creation that fails takes back what it made, so the same folder can be
// used for the next attempt.
template <class Fill>
ProjectResult<OpenedProject> create_whole(const fs::path& folder, std::string_view name, Fill fill) {
    files::Made made;
    ProjectResult<OpenedProject> created = fill(folder, name, made);
    if (!created) files::take_back(made);
    return created;
}

}  // namespace

ProjectResult<OpenedProject> create_default_project_named(const fs::path& folder, std::string_view name) {
    return create_whole(folder, name, fill_default_project);
}

ProjectResult<OpenedProject> create_seeded_project_named(const fs::path& folder, std::string_view name) {
    return create_whole(folder, name, fill_seeded_project);
}

Status Session::install_named_project(const fs::path& parent, std::string_view name) {
    Result<fs::path> folder = new_project_dir(parent, name);
    if (!folder) return folder.failure();
    ProjectResult<OpenedProject> created = create_default_project_named(*folder, text::trim(name));
    if (!created) return Err(created.error().text());
    install_loaded(std::move(*created));
    ok("Project aangemaakt, met de standaardlichamen in assets/body/male en female.");
    return {};
}

ProjectResult<void> Session::install_new_project(const fs::path& folder) {
    ProjectResult<OpenedProject> created = create_seeded_project_named(folder, "Nieuw project");
    if (!created) return created.failure();
    // The test bodies come without presets: installing reads none.
    install_loaded(std::move(*created));
    ok("Projectmap aangemaakt, met de testlichamen in assets/body.");
    return {};
}

}  // namespace vtr::session
