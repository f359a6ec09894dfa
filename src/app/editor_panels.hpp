// The panels of the editor's screens and windows. The frame loop (editor.cpp)
// decides when each is drawn and in which toolkit panel, and locks it while a
// question or a dialog is open.
//
// One shape for every panel: it takes the state parts it reads by value or
// const reference and the fields its widgets edit in place by reference, and
// returns what else it asks for (ScreenRequests, Preview2dActions or a
// window's choice); the frame loop applies that right after the panel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/editor.hpp"

namespace vtr::editor {

// What the panels of the project screens ask of the frame loop in one frame
// (EditorApp::apply, in the order of the fields).
struct ScreenRequests {
    std::optional<Screen> show;                    // go to this screen
    std::optional<std::string> failure;            // for the status line
    std::optional<std::string> notice;             // for the status line, as a success
    std::optional<dialogs::DialogPurpose> dialog;  // open a native dialog
    bool open_project = false;                     // after the unsaved-changes question, if any
    bool new_project = false;                      // after the unsaved-changes question, if any
    std::optional<std::filesystem::path> open_recent;
    bool settings = false;  // open "Instellingen"
    bool save = false;
    bool preview2d = false;        // open the 2D preview
    std::optional<Sex> open_body;  // the body detail of this sex
    bool render = false;           // a fresh render of the shown screen's target
    bool render_all = false;       // start "Render alles"
    bool live = false;             // the live 3D view in place of the shown render's pass
    bool cancel_render = false;
    bool scan_runs = false;                       // look for interrupted runs of the shown target
    std::optional<std::filesystem::path> resume;  // continue this interrupted run
    bool new_equipment = false;                   // an empty item, its configuration shown
    std::optional<std::size_t> remove_equipment;  // the item at this index, back to the list
};

// ---- Start screen, top bar, status bar and windows (editor_start.cpp) --------------

// The start screen in the central area: title, load, new, settings, and the
// `recent` projects, newest first.
ScreenRequests start_screen(std::span<const std::filesystem::path> recent);
// The row of buttons above every project screen; "Body" asks for the project
// home only with a project, and a running render keeps the project.
ScreenRequests top_bar(bool has_project, bool render_running);
// The status line `text`, green when `ok`, red otherwise.
void status_bar(std::string_view text, bool ok);

enum class UnsavedChoice : std::uint8_t { Save, DontSave, Cancel };
// The contents of "Wijzigingen"; the button clicked in this frame, if any.
std::optional<UnsavedChoice> unsaved_window();

struct NewProjectChoice {
    bool pick_folder = false;
    bool create = false;
    bool cancel = false;
};
// The contents of "Nieuw project", editing the form's name. While a native
// dialog is open (`dialog_open`) it offers neither another folder dialog nor
// creation, so a folder still being chosen is never passed over.
NewProjectChoice new_project_window(NewProjectForm& form, bool dialog_open);

// The contents of "Instellingen"; the language clicked in this frame, if any.
std::optional<Language> settings_window();

// The contents of "Onderbroken render": the question, the run a fresh start
// would remove, and its resume button (disabled with the reason when the run
// is blocked); the button clicked in this frame, if any.
std::optional<RestartChoice> restart_window(const resume::ResumeCandidate& run);

// ---- Render panels (editor_render.cpp) ----------------------------------------------

// Panels of the render, drawn by the screens that show it: progress bar with
// cancel, last pass image, resume list.

// A render's warnings in a scroll area under `key`, each wrapped, at most 200
// of them followed by how many more there are, counting the `unlisted` ones
// that came after the list was full.
void warning_list(std::string_view key, std::span<const std::string> warnings, std::uint64_t unlisted = 0);
// The bar with its counts, "Annuleer render" while running and the render's
// warnings.
ScreenRequests render_progress(const render_job::RenderUiState& render);
// The render's last pass image fills the free space but `below` points, which
// stay for the rows drawn after it; uploads the image into `texture` once per
// newer image (`texture_count` is the render's counter of the last upload).
void pass_image(const render_job::RenderUiState& render, std::optional<ui::Texture>& texture,
                std::uint64_t& texture_count, float below = 0);
// The resume list comes in three parts, so that a scan asked for in the
// scan row shows its outcome in the same frame: the row's caption and scan
// button (not while a render runs), then beside them that the scan found
// nothing, then below the row the scan's `message` and the interrupted
// `runs` of the shown target, newest first (none resumed while a render runs).
ScreenRequests resume_scan(bool render_running);
void resume_scan_outcome(bool none_found);
ScreenRequests resume_list(std::span<const resume::ResumeCandidate> runs, const std::optional<std::string>& message,
                           bool render_running);

// ---- Project home and body detail (editor_home.cpp) --------------------------------

using BodyImports = std::array<std::optional<Result<model_import::ImportedModel>>, 2>;  // male, female

// The project home's settings: the name and render settings of `project`
// (none without a project) and the size texts, edited in place, and a row per
// body with its `imports` overview.
ScreenRequests project_home(ProjectFile* project, const BodyImports& imports, std::string& width_text,
                            std::string& height_text, std::string& fps_text);
// "Render alles", disabled while a render or batch is `busy`.
ScreenRequests render_all_button(bool busy);
// The running `batch` and the summary of the `last` one.
void render_all_rows(const std::optional<RenderAll>& batch, const std::optional<RenderAllSummary>& last);
// The row that opens the 2D preview, below the pass image; its height.
ScreenRequests preview2d_row();
float preview2d_row_height();

// The body detail's actions: back and equipment (with a project), the render
// (not while one runs), the live view and the 2D preview; and the note on an
// `editor_body` without a skeleton.
ScreenRequests body_actions(bool has_project, bool render_running,
                            const std::optional<preview::PreviewCharacter>& editor_body);
// The framing of `sex` in `render`, edited in place, with its fit to the
// clips of `body` (none: no body loaded; with its `names`, else taken as none)
// and the fixed-frame switch.
ScreenRequests body_framing(RenderSettings& render, Sex sex, const preview::PreviewCharacter* body,
                            const body_names::BodyNames* names, bool& fixed_frame);
// The live 3D view of `body` (with its `names`), in the `fixed` framing if
// any; a hint without a body. Returns the least height the view takes (see
// Viewport::show_framed), the hint's own without a body.
float body_view(preview_gl::Viewport& viewport, preview::PreviewControls& controls,
               const std::optional<preview::PreviewCharacter>& body, const std::optional<body_names::BodyNames>& names,
               const std::optional<preview_gl::FixedFraming>& fixed);

// The render's framing of the editor sex with the target size, for the 3D
// views of the body and equipment screens while "Vast renderkader tonen" is
// on and a project is open; else none (the free view).
std::optional<preview_gl::FixedFraming> shown_framing(const EditorApp& app);

// Whether `body` is loaded and has no skeleton (no equipment, one bind pose).
inline bool is_static(const std::optional<preview::PreviewCharacter>& body) { return body && !body->rig.is_skinned(); }

// ---- Equipment (editor_equipment.cpp) ----------------------------------------------

using BodyPair = std::array<std::optional<preview::PreviewCharacter>, 2>;  // male, female
using NamesPair = std::array<std::optional<body_names::BodyNames>, 2>;     // of the bodies, male, female

// The equipment list: the way back to the body of `equipment_sex` (none: the
// project home) and a button per item that opens its configuration.
ScreenRequests equipment_list(std::span<const session::EquipmentItem> items, std::optional<Sex> equipment_sex);
// "Nieuw" and "Preset importeren" below the list, disabled while the list is `full`.
ScreenRequests new_item_button(bool full);
ScreenRequests import_preset_button(bool full);
// The configuration side panel of the item `entry` at `item_index` (null when
// the index is past the list), edited in place, fitted to the body of the
// equipment sex in `bodies`, whose names are in `names` (a body without its
// names counts as not loaded); `equipment_sex` and `selected_part` are the
// frame loop's working copies. The way back needs a project; while a batch
// runs (`batch_running`) items cannot be removed.
ScreenRequests equipment_config_side(session::EquipmentItem* entry, std::size_t item_index, const BodyPair& bodies,
                                     const NamesPair& names, bool has_project, bool batch_running,
                                     std::size_t& selected_part, Sex& equipment_sex);
// The configuration screen's actions: the render (not while one runs, nor for
// a `static_body`), the live view and the 2D preview.
ScreenRequests equipment_actions(bool render_running, bool static_body);
// The live 3D view of `body` (with its `names`) wearing `preset` (none: not
// configured), in the `fixed` framing if any; a note instead of the preset
// on a static body.
void equipment_view(preview_gl::Viewport& viewport, preview::PreviewControls& controls,
                    const std::optional<preview::PreviewCharacter>& body,
                    const std::optional<body_names::BodyNames>& names, const equipment::Preset* preset,
                    const std::optional<preview_gl::FixedFraming>& fixed);

// ---- 2D preview (editor_preview2d.cpp) ---------------------------------------------

// A light button's request: a new hold, or the end of the current one.
struct HoldRequest {
    std::optional<preview2d::LightHold> hold;
    bool ended = false;
};

// What the side panel asks of the frame loop in one frame.
struct Preview2dActions {
    bool back = false;
    bool refresh = false;
    bool export_frame = false;
    std::optional<Sex> sex;
    std::optional<std::string> toggle_set;
    struct Clip {
        std::string token;
        std::uint32_t frames = 0;
        float duration = 0;
    };
    std::optional<Clip> clip;
    bool play_toggled = false;
    bool apply_speed = false;
    std::optional<preview2d::ViewMode> view;
    int yaw_step = 0;    // -1, 0, +1
    int pitch_step = 0;  // -1, 0, +1
    HoldRequest azimuth;
    HoldRequest elevation;
};

// The side panel's widgets; edits only `speed_text`.
Preview2dActions preview2d_side_panel(const preview2d::Preview2dState& state,
                                      std::span<const preview2d::CatalogEntry> catalog,
                                      std::span<const preview2d::SkippedRun> skipped, std::string& speed_text);
// The frame view in the central area; uploads `frame_image` into
// `frame_texture` when that is none.
void preview2d_central(const std::optional<std::string>& error, std::optional<ui::Texture>& frame_texture,
                       const std::optional<preview2d::FrameImage>& frame_image);

}  // namespace vtr::editor
