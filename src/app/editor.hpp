// The editor application: the whole state of the single window and the frame
// loop that the window toolkit calls once per frame on the GUI thread. It
// services the render worker's GPU requests, keeps the window size, runs the
// close protocol, takes native dialog answers, follows renders and batches,
// and draws the status bar, the current screen and the modal windows. The
// screens (editor_*.cpp) build on the fields and operations declared here.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/body_names.hpp"
#include "app/dialogs.hpp"
#include "app/preview_gl.hpp"
#include "app/session.hpp"
#include "app/ui.hpp"
#include "app/window_frame.hpp"
#include "character/import.hpp"
#include "character/preview.hpp"
#include "exportset/preview2d.hpp"
#include "exportset/resume.hpp"
#include "project/result.hpp"
#include "render/production_gpu.hpp"
#include "render/production_worker.hpp"
#include "render/render_job.hpp"

namespace vtr::editor {

using production::RenderThread;
using render_job::RenderJob;
using session::PendingAction;
using session::Screen;

// ---- Windows and the 2D preview --------------------------------------------------

// The new-project window's form; "empty" is name "", no folder, no error.
struct NewProjectForm {
    std::string name;
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> error;
};

// The export sets the 2D preview has opened and the set folders they came
// from, kept while the list of folders stays the same.
struct PreviewSelection {
    preview2d::Selection sets;
    std::vector<std::filesystem::path> folders;
};

// What the composed 2D frame shows.
struct FrameKey {
    std::string clip;  // clip token
    std::uint32_t frame = 0;
    std::int32_t pitch = 0;  // degrees
    std::uint32_t yaw = 0;   // degrees
    std::uint32_t sets = 0;  // selected equipment sets
    std::string light;       // "{az:.1}/{el:.1}/{view mode}/{male|female}"

    friend bool operator==(const FrameKey&, const FrameKey&) = default;
};

enum class Language : std::uint8_t { English = 0, Dutch = 1 };

// ---- Render targets -----------------------------------------------------------------

// What one render draws: the body of a sex, or an equipment item on it. The
// render panels of a screen show only the render of the screen's own target.
struct RenderTarget {
    Sex sex = Sex::Male;
    bool equipment = false;
    std::size_t item = 0;  // index into the session's equipment; 0 for a body

    friend bool operator==(const RenderTarget&, const RenderTarget&) = default;
};

// A single start waiting for the user's answer: a fresh run would remove this
// interrupted, unlocked run of the same target, which holds recorded cells.
struct RestartQuestion {
    RenderTarget target;
    resume::ResumeCandidate run;  // the newest such run that may continue, else the newest such run
};

// ---- Render-all batch ------------------------------------------------------------

// One entry of a batch queue.
struct RenderAllItem {
    enum class Kind : std::uint8_t { Body, Equipment };
    Kind kind = Kind::Body;
    std::size_t equipment = 0;  // index into the session's equipment; Equipment only
    std::string label;          // "man · body", "vrouw · <item name>"
    Sex sex = Sex::Male;

    friend bool operator==(const RenderAllItem&, const RenderAllItem&) = default;
};

using LabelledReason = std::pair<std::string, std::string>;  // (label, reason)
// A batch item's warnings: those its render listed, and how many more it
// counted beyond what the list keeps.
struct LabelledWarnings {
    std::string label;
    std::vector<std::string> warnings;
    std::uint64_t unlisted = 0;

    friend bool operator==(const LabelledWarnings&, const LabelledWarnings&) = default;
};

// The running "Render alles" batch.
struct RenderAll {
    std::deque<RenderAllItem> queue;       // not started yet, plan order
    std::vector<std::string> done;         // finished
    std::vector<LabelledReason> skipped;   // refused by the plan, job_for or the contract
    std::vector<LabelledReason> failed;    // worker failures and the cancelled item
    std::vector<std::string> not_started;  // left in the queue by a cancel
    bool cancelled = false;
    std::optional<std::string> current;      // the item whose worker runs now
    std::size_t total = 0;                   // queued items at the start
    std::size_t started = 0;                 // items taken from the queue so far
    std::vector<LabelledWarnings> warnings;  // items that ended with warnings, in order
};

// The outcome of the last batch, kept for the project home screen.
struct RenderAllSummary {
    std::vector<std::string> rendered;
    std::vector<LabelledReason> skipped;
    std::vector<LabelledReason> failed;
    std::vector<std::string> not_started;
    bool cancelled = false;
    std::vector<LabelledWarnings> warnings;  // items that ended with warnings, in order

    // "Render alles{ (geannuleerd)}: {} gerenderd, {} overgeslagen, {} mislukt"
    // and ", {} niet gestart" when any were not started. Dutch, as stored.
    std::string text() const;
    // text() in the chosen language, translated piece by piece so that the
    // not-started tail reads in the same language as the rest.
    std::string shown() const;
};

// The answers to a RestartQuestion.
enum class RestartChoice : std::uint8_t { Resume, StartOver, Cancel };

// Starts one render worker: the job, the run folder to resume (none: a fresh
// run) and the repaint handle. production::spawn_target unless a test gives
// its own.
using Spawner = std::function<RenderThread(RenderJob, std::optional<std::filesystem::path>, production::Repaint)>;

struct Preview2dActions;  // editor_panels.hpp
struct ScreenRequests;    // editor_panels.hpp

// A panel of the current screen: the toolkit panel and, inside it, the lock
// that one predicate decides.
struct ScreenPanel {
    ui::Scope panel;
    ui::Scope locked;
};

// ---- The application ---------------------------------------------------------------

// The window's inner size on the start screen, and its minimum: the size the
// window opens with.
inline constexpr ui::Size kStartSize{480, 280};
inline constexpr ui::Size kStartMinimum{420, 220};

// The toolkit's application: the window shell calls update once per frame and
// on_exit once when the window closes.
class EditorApp final : public ui::App {
public:
    // ---- State (initial values as the application starts) ----

    // The project: installed by opening or creating a project (editor_project.cpp,
    // the dialog answers), edited in place by the screens' fields.
    session::Session session;
    std::array<std::optional<preview::PreviewCharacter>, 2> bodies;  // male, female
    std::array<std::optional<Result<model_import::ImportedModel>>, 2>
        imports;  // none: no model set; else the overview or why it failed
    // The names the screens show of each body, made when it is loaded
    // (names_changed); none exactly when the body is none.
    std::array<std::optional<body_names::BodyNames>, 2> names;
    std::string width_text = "128";
    std::string height_text = "128";
    std::string fps_text = "8";
    std::size_t selected_part = 0;
    std::vector<std::filesystem::path> recent;  // newest first
    std::optional<std::filesystem::path> config_dir;
    std::optional<std::string> language_failure;  // the status a failed language save set, until the next save

    // Dialogs: the native dialog service, started on the user's request; dialog_open
    // is written by poll_dialogs each frame.
    std::unique_ptr<dialogs::Dialogs> dialogs;
    bool dialog_open = false;

    // Render state: written by the rendering operations (editor_render.cpp)
    // and the frame loop's render events; the render panels only read it.
    std::optional<RenderThread> render;
    // The finished flag of the render that ended last, kept until its worker
    // has let go of everything, when the freed memory is given back.
    std::shared_ptr<const std::atomic<bool>> ended_worker;
    production::GpuRenderer gpu;
    render_job::RenderUiState render_ui;
    std::optional<RenderTarget> render_target;               // what the render that runs or ran last draws
    std::vector<resume::ResumeCandidate> resume_candidates;  // newest first
    std::optional<std::string> resume_message;
    bool resume_scanned = false;
    std::optional<RenderTarget> resume_target;  // the target the resume list and message were made for
    std::optional<RenderAll> render_all;
    std::optional<RenderAllSummary> render_all_summary;
    std::optional<ui::Texture> pass_texture;  // "render-pass", uploaded by the pass panel
    std::uint64_t pass_texture_count = 0;     // render_ui.counter of the last upload

    // The 3D view of the body and equipment screens: the frame loop sets the
    // sex, the view's own input the rest; fixed_frame is a body screen field.
    preview_gl::Viewport viewport = preview_gl::Viewport::create();
    preview::PreviewControls controls;  // "walk", time 0, angles 0, zoom 3.4, male, playing
    bool fixed_frame = true;
    float body_view_room = 0;  // points the body detail's 3D view took at least last frame, kept below its settings

    // 2D preview state: written by the 2D preview operations
    // (editor_preview2d.cpp) and the frame loop's preview step.
    preview2d::Preview2dState preview2d;
    std::vector<preview2d::CatalogEntry> catalog;
    std::vector<preview2d::SkippedRun> skipped_runs;
    std::string speed_text = "1.0";
    std::optional<PreviewSelection> selection;
    std::optional<FrameKey> frame_key;
    std::optional<preview2d::FrameImage> frame_image;
    std::optional<ui::Texture> frame_texture;  // "preview2d-frame", uploaded by the frame view

    // Windows: opened by the panels' requests and the rendering operations,
    // closed by the frame loop's window step on the user's answer.
    std::optional<RestartQuestion> restart_question;
    std::optional<NewProjectForm> new_project;
    bool settings_open = false;

    // The window: written by the frame loop from the window's report.
    std::optional<ui::Size> window_size;  // last inner size sent
    bool close_confirmed = false;
    bool focused = true;

    // Starts render workers; tests hand in their own.
    Spawner spawn;

    // ---- Construction ----

    // The application around the given dialog service, with every field at its
    // initial value; nothing is read from disk.
    explicit EditorApp(std::unique_ptr<dialogs::Dialogs> dialog_service);
    // The program's application: system dialogs, the language of settings.json
    // and the recent list of the configuration folder.
    EditorApp();

    EditorApp(const EditorApp&) = delete;
    EditorApp& operator=(const EditorApp&) = delete;

    // ---- Frame loop ----

    // One frame: GPU work, window size, close protocol, focus, dialog answer,
    // render events (and, once an ended render's worker has let go of its
    // memory, handing that memory back to the system beside the frame loop),
    // repaint, status bar, the current screen, modal windows. Never waits on
    // the GPU or a worker.
    void update(ui::WindowFrame& frame) override;
    // Takes one answer of the dialog service and acts on it by its purpose.
    void poll_dialogs();
    // Drops the render handle; with a current OpenGL context, also deletes the
    // GPU renderer's and the viewport's GL objects (read-backs completed first).
    void on_exit(bool has_gl) override;

    // ---- Projects, recent list, language ----

    void set_recent_dir(std::optional<std::filesystem::path> dir);
    void remember_project();
    void choose_language(Language language);
    void sync_fields();
    // Loads both bodies and their import overviews from the project, and
    // makes their names. A body whose model imports but cannot be drawn
    // stays none and turns the status red with "3D: {model}: {error}", a
    // line per such body; that text is also the failure returned.
    Status reload_bodies();
    // Makes the names of both bodies again, from the bodies as they are now:
    // call after changing a body in place. The frame loop does it by itself
    // for a body that was replaced by one of another shape.
    void names_changed();
    // Opens a project named as on the command line or in the recent list: a
    // .vtd file, or a folder holding character.vtd, relative to the current folder.
    void open_path(const std::filesystem::path& path);
    // Creates and opens the sample project in the system's temporary folder;
    // returns that project's folder (which may be missing or partial when
    // creating it failed), for the caller to remove at exit, or none when the
    // system names no usable temporary folder.
    std::optional<std::filesystem::path> open_fixture_project();

    // ---- Rendering ----

    // The render order for the sex, the body or the equipment item `item`, or
    // the first refusal's Dutch text.
    Result<RenderJob> job_for(Sex sex, bool equipment, std::size_t item) const;
    // The target of the shown screen: the body detail's body or the equipment
    // screen's item, for the editor sex; the editor sex's body elsewhere.
    RenderTarget view_target() const;
    // Whether the render panels of the shown screen show the render that runs
    // or ran last: always on the project home, on the body detail and
    // equipment screens only when it is their own target's.
    bool shows_render() const;
    // The render of the shown screen's target as a fresh run. When that run
    // would remove an interrupted, unlocked run of the target that holds
    // recorded cells, nothing starts: restart_question asks the user first.
    void start_render();
    // Continues `run` for the target the resume list was made for.
    void resume_run(std::filesystem::path run);
    // The render of `target`: a fresh run, or `run` resumed; a refused job
    // goes to the status line.
    void start_worker(RenderTarget target, std::optional<std::filesystem::path> run);
    // Acts on the answer to restart_question and removes the question.
    void answer_restart(RestartChoice choice);
    void begin_worker();
    void reset_render();
    void start_render_all();
    std::pair<std::deque<RenderAllItem>, std::vector<LabelledReason>> render_all_plan() const;
    void render_all_next();
    void render_all_item_done();
    void notify_render_end();
    // The resume list of `target` (none: the shown screen's target).
    void scan_resumable_runs(std::optional<RenderTarget> target = std::nullopt);
    // Empties the resume list, its message and its target.
    void clear_resume_list();

    // ---- 2D preview ----

    // Refreshes the catalogue, fits the 2D state to it and drops the shown
    // frame; switches to the 2D preview when a project is open.
    void open_preview2d();
    // The finished export sets of the open project's folder (none without a
    // project); always drops the opened sets.
    void refresh_preview2d_catalog();
    // Composes the frame of the 2D state into frame_image, reusing the opened
    // sets while their folders stay the same; on failure frame_image is none
    // and the text is the preview's error. A view without clip or without its
    // sets also drops the opened sets.
    void rebuild_preview2d_frame();

private:
    void gpu_step(const ui::WindowFrame& frame);
    void window_size_step(ui::WindowFrame& frame);
    void close_step(ui::WindowFrame& frame);
    void render_events_step();
    void memory_step();
    void screen_step(ui::WindowFrame& frame);
    // Opens `panel` disabled while a question or a native dialog is open.
    ScreenPanel screen_panel(ui::Scope panel) const;
    void home_step();
    void body_detail_step();
    void equipment_config_step();
    // The resume list of the body and equipment screens.
    void resume_step();
    void preview2d_step(ui::WindowFrame& frame);
    void windows_step(ui::WindowFrame& frame);
    // Carries out what a screen's panel asked for in this frame.
    void apply(ScreenRequests requests);
    bool apply_preview2d_actions(const Preview2dActions& actions);
    void run_pending(PendingAction action, ui::WindowFrame& frame);
    void add_part(std::size_t item, const std::filesystem::path& model);
    void import_preset(const std::filesystem::path& file);
    void export_frame(const std::filesystem::path& folder);
    // After a project is installed: remembers it, resets the render, fills
    // the fields and loads the bodies; a body model whose file is missing
    // turns the status red: "Waarschuwing: project geopend, maar het
    // lichaamsmodel ontbreekt: {}" (or "de lichaamsmodellen ontbreken").
    void after_project_opened();
    void end_render_all(bool cancelled);
    void spawn_render(RenderTarget target, RenderJob job, std::optional<std::filesystem::path> run);
    void keep_resume_list_of_view();
};

// The status line as the status bar and the end notification show it: a
// batch summary translated piece by piece, any other text through i18n::t.
// The view lives as long as i18n::t's, a summary's until the next call.
std::string_view shown_status(const EditorApp& app);

// Where a `width` x `height` picture (the pass image, the 2D preview's frame)
// goes in `space`: the largest rectangle of its shape that fits, centred;
// empty (at the space's corner) for a zero picture side or a space side that
// is zero, negative or not finite.
ui::Rect fitted_picture_rect(ui::Rect space, std::uint32_t width, std::uint32_t height);

// The 2D preview's view values shared by the frame key, the rebuild and the export.
std::uint32_t preview_frame_index(const preview2d::Preview2dState& state);
std::int32_t preview_pitch(const preview2d::Preview2dState& state);
std::uint32_t preview_yaw(const preview2d::Preview2dState& state);
FrameKey preview_frame_key(const preview2d::Preview2dState& state);
// The light direction from azimuth and elevation with the preview's shading constants.
preview2d::Lighting preview_lighting(const preview2d::Preview2dState& state);
// The playback speed typed in the 2D preview: an optional sign and a decimal
// number, whole text, finite and not negative (so "-0" is zero); anything
// else is none.
std::optional<float> parse_speed(std::string_view text);
// A light angle as its degree labels show it: the shortest decimal text that
// reads back to the same number, without exponent ("25", "0.1").
std::string degree_text(float degrees);

}  // namespace vtr::editor
