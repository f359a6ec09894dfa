// The panels of the editor's screens and windows. The frame loop (editor.cpp)
// decides when each is drawn and in which toolkit panel; each function draws
// the panel's contents, edits the fields it is given and reports the rest as
// requests that the frame loop applies in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/editor.hpp"

namespace vtr::editor {

// ---- Start screen, top bar, status bar and windows (editor_start.cpp) --------------

// The start screen in the central area: title, load, new, settings, recent list.
void start_screen(EditorApp& app);
// The row of buttons above every project screen.
void top_bar(EditorApp& app);
// The session's status text, translated, green when ok, red otherwise.
void status_bar(const EditorApp& app);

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

// A render's warnings in a scroll area under `key`, each wrapped, at most 200
// of them followed by how many more there are.
void warning_list(std::string_view key, std::span<const std::string> warnings);

// ---- Project home and body detail (editor_home.cpp) --------------------------------

void project_home(EditorApp& app);
void body_detail(EditorApp& app);

// The render's framing of the editor sex with the target size, for the 3D
// views of the body and equipment screens while "Vast renderkader tonen" is
// on and a project is open; else none (the free view).
std::optional<preview_gl::FixedFraming> shown_framing(const EditorApp& app);

// Whether `body` is loaded and has no skeleton (no equipment, one bind pose).
inline bool is_static(const std::optional<preview::PreviewCharacter>& body) { return body && !body->rig.is_skinned(); }

// ---- Equipment (editor_equipment.cpp) ----------------------------------------------

void equipment_list(session::Session& session, dialogs::Dialogs& dialogs, bool dialog_open,
                    std::size_t& selected_part);
// The configuration side panel; `item` and `equipment_sex` are the frame
// loop's working copies of the screen's item and the equipment sex. While a batch
// runs (`batch_running`) items cannot be removed.
void equipment_config_side(session::Session& session, dialogs::Dialogs& dialogs,
                           const std::array<std::optional<preview::PreviewCharacter>, 2>& bodies, bool dialog_open,
                           bool batch_running, std::size_t& selected_part, std::size_t& item, Sex& equipment_sex);
// The configuration screen's central area with its 3D view.
void equipment_viewport(EditorApp& app, std::size_t item, Sex equipment_sex);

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
Preview2dActions preview2d_side_panel(const std::optional<PendingAction>& pending, bool dialog_open,
                                      const preview2d::Preview2dState& state,
                                      std::span<const preview2d::CatalogEntry> catalog,
                                      std::span<const preview2d::SkippedRun> skipped, std::string& speed_text);
// The frame view in the central area; uploads `frame_image` into
// `frame_texture` when that is none.
void preview2d_central(const std::optional<PendingAction>& pending, bool dialog_open,
                       const std::optional<std::string>& error, std::optional<ui::Texture>& frame_texture,
                       const std::optional<preview2d::FrameImage>& frame_image);

}  // namespace vtr::editor
