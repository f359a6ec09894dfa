// The application state and its frame loop: construction, the eleven steps of
// one frame, the native dialog answers, the modal windows and the exit.
#include "app/editor.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/adopt.hpp"
#include "app/editor_panels.hpp"
#include "app/i18n.hpp"
#include "app/recent.hpp"
#include "character/equipment_rig.hpp"
#include "project/files.hpp"
#include "project/text.hpp"

namespace vtr::editor {

namespace {

constexpr std::string_view kWorkerVanished = "De renderworker stopte zonder eindresultaat.";
constexpr float kDialogRepaintSeconds = 0.05f;

// The window sizes of the project screens: wanted, then minimum.
constexpr ui::Size kProjectSize{1100, 720};
constexpr ui::Size kProjectMinimum{900, 560};
// The rows of the body detail's settings shown at least, however little room
// its 3D view leaves them.
constexpr float kLeastSettingsRows = 3;

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisation (clang 14).
template <class... F>
Overload(F...) -> Overload<F...>;

// Hands the memory a render's threads freed back to the system. malloc keeps
// what a thread frees in that thread's arena for reuse, and every render runs
// on fresh threads, so without this each render leaves the editor larger by
// what the render needed. Trimming can take a few hundred milliseconds, so it
// runs beside the frame loop; a thread that cannot start leaves it undone.
void give_back_freed_memory() {
    try {
        std::thread([] { ::malloc_trim(0); }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------

EditorApp::EditorApp(std::unique_ptr<dialogs::Dialogs> dialog_service)
    : dialogs(std::move(dialog_service)), spawn(production::spawn_target) {}

EditorApp::EditorApp() : EditorApp(std::make_unique<dialogs::SystemDialogs>()) {
    if (std::optional<std::filesystem::path> dir = recent::config_dir())
        i18n::LANG.store(i18n::load_language(*dir) ? 1 : 0);
    set_recent_dir(recent::config_dir());
}

// ---- One frame ---------------------------------------------------------------------------

void EditorApp::update(ui::WindowFrame& frame) {
    // 1. GPU work of the render worker.
    gpu_step(frame);
    // 2. Window size for the screen class.
    window_size_step(frame);
    // 3. Close protocol.
    close_step(frame);
    // 4. Focus, for the end-of-render notification.
    focused = frame.focused;
    // 5. Native dialog answer.
    poll_dialogs();
    // 6. Render worker events, and the memory of a render that has ended.
    render_events_step();
    memory_step();
    // 7. Repaint while something moves.
    const bool preview_moves = session.screen.kind == Screen::Preview2d &&
                               (preview2d.playing || preview2d.azimuth_hold || preview2d.elevation_hold);
    if (render_ui.running || preview_moves) frame.repaint_now = true;
    // 8. Status bar, reserved before any other panel.
    {
        ui::Scope panel = ui::bottom_panel("status");
        status_bar(shown_status(*this), session.status_ok);
    }
    // 9. The current screen.
    screen_step(frame);
    // 10. Modal windows.
    windows_step(frame);
    // 11. Keep looking for the dialog's answer without user input.
    if (dialog_open) frame.repaint_after = kDialogRepaintSeconds;
}

void EditorApp::gpu_step(const ui::WindowFrame& frame) {
    production::service_frame(gpu, render ? &render->requests : nullptr, frame.has_gl);
}

void EditorApp::window_size_step(ui::WindowFrame& frame) {
    const bool start = session.screen.kind == Screen::Start;
    const ui::Size wanted = start ? kStartSize : kProjectSize;
    if (window_size == wanted) return;
    frame.inner_size = wanted;
    frame.min_inner_size = start ? kStartMinimum : kProjectMinimum;
    window_size = wanted;
}

void EditorApp::close_step(ui::WindowFrame& frame) {
    if (!frame.close_requested) return;
    if (!close_confirmed && !session.pending) {
        if (session.is_dirty()) {
            session.pending = PendingAction::CloseWindow;
            frame.cancel_close = true;
        }
    } else if (session.pending) {
        frame.cancel_close = true;
    }
}

void EditorApp::render_events_step() {
    if (!render) return;

    // The newest pass image; its count adds to the images seen so far, so the
    // pass texture notices every newer image.
    if (std::optional<production::PreviewTake> take = render->preview.take()) {
        render_ui.preview = std::move(take->image);
        render_ui.label = std::move(take->label);
        render_ui.counter += take->count;
    }
    // Noted before draining, so events posted just before the end are seen now.
    const bool ended = !render->finished || render->finished->load();

    bool final_seen = false;
    bool cancelled = false;
    for (render_job::RenderEvent& event : render->mailbox.drain()) {
        if (auto* finished = std::get_if<render_job::RenderEvent::Finished>(&event.what);
            finished != nullptr && !finished->result.empty()) {
            session.ok(fmt::format("Batch opgeslagen: {}", files::display(finished->result)));
        } else if (auto* failed = std::get_if<render_job::RenderEvent::Failed>(&event.what)) {
            session.fail(failed->message);
        } else if (std::holds_alternative<render_job::RenderEvent::Cancelled>(event.what)) {
            cancelled = true;
        }
        final_seen = final_seen || event.is_final();
        render_ui.apply(std::move(event));
    }

    if (final_seen) {
        ended_worker = render->finished;
        render.reset();
        if (render_all) {
            render_all_item_done();
            return;
        }
        if (!render_ui.result && !render_ui.error) {
            // A cancel says so, so the notification does not announce success.
            if (cancelled) {
                session.fail(std::string(render_job::kCancelledStatus));
            }
            scan_resumable_runs(render_target);
        }
        notify_render_end();
    } else if (ended) {
        render_ui.apply(render_job::RenderEvent{render_job::RenderEvent::Failed{std::string(kWorkerVanished)}});
        ended_worker = render->finished;
        render.reset();
        render_all_item_done();
    }
}

void EditorApp::memory_step() {
    if (!ended_worker || !ended_worker->load()) return;
    ended_worker.reset();
    give_back_freed_memory();
}

// ---- Native dialogs ---------------------------------------------------------------------

namespace {

using dialogs::DialogPurpose;

}  // namespace

void EditorApp::poll_dialogs() {
    dialogs::DialogPoll poll = dialogs->poll();
    dialog_open = std::holds_alternative<dialogs::DialogPoll::Waiting>(poll.value);

    if (auto* failed = std::get_if<dialogs::DialogPoll::Failed>(&poll.value)) {
        session.fail(failed->message);
        return;
    }
    auto* picked = std::get_if<dialogs::DialogPoll::Picked>(&poll.value);
    if (picked == nullptr || !picked->path) return;
    const std::filesystem::path& path = *picked->path;

    std::visit(Overload{
                   [&](const DialogPurpose::OpenProject&) {
                       // A folder stands for its character.vtd.
                       std::error_code ec;
                       const std::filesystem::path file =
                           std::filesystem::is_directory(path, ec) ? path / kProjectFileName : path;
                       ProjectResult<OpenedProject> opened = open_project(file);
                       if (!opened) return session.fail(opened.error().text());
                       session.install_loaded(std::move(*opened));
                       after_project_opened();
                   },
                   [&](const DialogPurpose::BodyModel& body) {
                       if (!session.project || !session.project->path.has_parent_path()) return;
                       Result<std::string> relative =
                           adopt::adopt_model(session.project->path.parent_path(), path, "assets/body");
                       if (!relative) return session.fail(std::move(relative).error());
                       session.set_body_path(body.sex, *relative);
                       Status drawn = reload_bodies();
                       reset_render();
                       const auto& imported = imports[index(body.sex)];
                       // The path is the picked file's name, which may hold a line break.
                       if (imported && !imported->ok())
                           return session.fail(fmt::format("{}: {}", text::Name{*relative}, imported->error()));
                       // A body the reload could not draw is no success: its red line stays.
                       if (!drawn) return session.fail(std::move(drawn).error());
                       session.ok(fmt::format("{} staat in het project.", text::Name{*relative}));
                   },
                   [&](const DialogPurpose::AddPart& add) { add_part(add.item, path); },
                   [&](const DialogPurpose::Shinymap& shiny) {
                       if (shiny.item >= session.equipment.size() || !session.equipment[shiny.item].preset) return;
                       equipment::Preset copy = *session.equipment[shiny.item].preset;
                       if (Status imported = equipment::import_shiny(copy, shiny.part, path); !imported)
                           return session.fail(imported.error());
                       if (Status budget = session.ensure_preset_budget(shiny.item, copy); !budget)
                           return session.fail(budget.error());
                       session.equipment[shiny.item].preset = std::move(copy);
                   },
                   [&](const DialogPurpose::ImportPreset&) { import_preset(path); },
                   [&](const DialogPurpose::FrameExportFolder&) { export_frame(path); },
                   [&](const DialogPurpose::NewProjectFolder&) {
                       if (!new_project) {
                           new_project = NewProjectForm{"", path, std::nullopt};
                       } else {
                           new_project->folder = path;
                           new_project->error.reset();
                       }
                   },
               },
               picked->purpose.value);
}

void EditorApp::add_part(std::size_t index, const std::filesystem::path& path) {
    if (index >= session.equipment.size()) return;
    session::EquipmentItem& item = session.equipment[index];
    const Sex sex = session.equipment_sex.value_or(Sex::Male);

    // A copy of the item's preset, or a new one for both sexes; named like the item.
    equipment::Preset preset;
    if (item.preset) {
        preset = *item.preset;
    } else {
        preset.applies = {true, true};
    }
    preset.name = item.name;

    Result<std::size_t> part = equipment::import_model(preset, path);
    if (!part) {
        // One message, which may quote the part's names: kept on one line.
        session.fail(text::one_line(part.error()));
        return;
    }
    const bool skinned = preset.attachments[*part].skeleton.has_value();

    // Fitted to the body when it has joints; a fitting failure leaves the part unfitted.
    if (const auto& body = bodies[vtr::index(sex)]; body && !body->joints.empty()) {
        if (skinned)
            (void)equipment_rig::auto_link(preset, *part, sex, *body);
        else
            (void)preset.bind(sex, *body, *part, 0);
    }
    if (Status budget = session.ensure_preset_budget(index, preset); !budget) {
        session.fail(budget.error());
        return;
    }
    item.model = preset.attachments[*part].label;
    item.source.reset();
    item.error.reset();
    item.preset = std::move(preset);
    selected_part = *part;
    session.ok(skinned ? "Onderdeel met skelet ingesloten; botten op naam gekoppeld. Controleer de botkoppeling."
                       : "Onderdeel inclusief materiaal en textures ingesloten. Kies het doelbot.");
}

void EditorApp::import_preset(const std::filesystem::path& path) {
    Result<equipment::Preset> preset = equipment::Preset::read(path);
    if (!preset) return session.fail(std::move(preset).error());
    Result<std::string> name = session.available_equipment_name(preset->name);
    if (!name) return session.fail(std::move(name).error());
    preset->name = *name;
    if (Status budget = session.ensure_preset_budget(std::nullopt, *preset); !budget)
        return session.fail(budget.error());

    std::optional<std::string> model = session::first_part_label(*preset);
    session.equipment.push_back(
        session::EquipmentItem{std::move(*name), std::move(model), std::nullopt, std::move(*preset), std::nullopt});
    selected_part = 0;
    session.screen = Screen{Screen::EquipmentConfig, session.equipment.size() - 1};
}

void EditorApp::export_frame(const std::filesystem::path& folder) {
    rebuild_preview2d_frame();
    if (!selection) {
        session.fail(preview2d.error.value_or(std::string(preview2d::kNoBodySetMessage)));
        return;
    }
    preview2d::FrameRequest request{selection->sets.body,
                                    selection->sets.equipment,
                                    preview2d.clip,
                                    preview_frame_index(preview2d),
                                    preview_pitch(preview2d),
                                    preview_yaw(preview2d),
                                    preview_lighting(preview2d),
                                    preview2d.view};
    preview2d::PreviewResult<std::vector<std::filesystem::path>> written =
        preview2d::export_preview_frame(folder, request);
    if (!written) {
        session.fail(written.error().text());
        return;
    }
    session.ok(fmt::format("Frame geëxporteerd ({} bestanden) naar {}", written->size(), files::display(folder)));
}

// ---- Screens -------------------------------------------------------------------------------

ScreenPanel EditorApp::screen_panel(ui::Scope panel) const {
    // The unsaved-changes question and a native dialog wait for an answer
    // about the screen as it stands, so nothing on it may change meanwhile.
    return ScreenPanel{std::move(panel), ui::disabled(session.pending.has_value() || dialog_open)};
}

void EditorApp::screen_step(ui::WindowFrame& frame) {
    // The screens read each body's names, made when it was loaded; a body
    // put in place of one of another shape has its names made here
    for (Sex sex : kSexes) {
        const std::optional<preview::PreviewCharacter>& body = bodies[index(sex)];
        const std::optional<body_names::BodyNames>& made = names[index(sex)];
        if (body ? !made || !body_names::fits(*made, *body) : made.has_value()) names_changed();
    }
    // While the new-project window is open, creating the project replaces the
    // session: nothing behind the window may be edited meanwhile. Nor while a
    // render start waits for its answer.
    ui::Scope locked = ui::disabled(new_project.has_value() || restart_question.has_value());
    auto top = [this] {
        ScreenRequests requests;
        {
            ScreenPanel panel = screen_panel(ui::top_panel("top-bar"));
            requests = top_bar(session.project.has_value(), render_ui.running);
        }
        apply(std::move(requests));
    };
    switch (session.screen.kind) {
    case Screen::Start: {
        ScreenPanel central = screen_panel(ui::central_panel("start"));
        apply(start_screen(recent));
        break;
    }
    case Screen::ProjectHome: {
        top();
        ScreenPanel central = screen_panel(ui::central_panel("project-home"));
        home_step();
        break;
    }
    case Screen::BodyDetail: {
        top();
        controls.sex = session::body_detail_sex(session.screen);
        keep_resume_list_of_view();
        ScreenPanel central = screen_panel(ui::central_panel("body-detail"));
        body_detail_step();
        break;
    }
    case Screen::EquipmentList: {
        top();
        ScreenPanel central = screen_panel(ui::central_panel("equipment-list"));
        apply(equipment_list(session.equipment, session.equipment_sex));
        // New and imported items, up to the project's limit; the second
        // button already counts an item the first one added.
        apply(new_item_button(session.equipment.size() >= session::kMaxEquipmentItems));
        apply(import_preset_button(session.equipment.size() >= session::kMaxEquipmentItems));
        break;
    }
    case Screen::EquipmentConfig: {
        top();
        if (session.screen.kind != Screen::EquipmentConfig) break;
        equipment_config_step();
        break;
    }
    case Screen::Preview2d: {
        top();
        preview2d_step(frame);
        break;
    }
    }
}

void EditorApp::home_step() {
    ProjectFile* project = session.project ? &session.project->project : nullptr;
    apply(project_home(project, imports, width_text, height_text, fps_text));
    // Every set in one batch, and how the last batch went
    apply(render_all_button(render_ui.running || render_all.has_value()));
    render_all_rows(render_all, render_all_summary);
    // The last pass fills the space the 2D-preview row leaves
    if (shows_render()) apply(render_progress(render_ui));
    if (render_ui.preview) pass_image(render_ui, pass_texture, pass_texture_count, preview2d_row_height());
    // The finished sets, played back
    apply(preview2d_row());
}

void EditorApp::body_detail_step() {
    // The screen's own sex chooses the framing it edits; the viewport and the
    // render draw the editor sex's body, which the frame loop set to the same.
    const Sex shown_sex = session::body_detail_sex(session.screen);
    const std::optional<preview::PreviewCharacter>& editor_body = bodies[index(controls.sex)];
    apply(body_actions(session.project.has_value(), render_ui.running, editor_body));
    // The framing, the progress and the runs to resume; below the live view
    // they scroll in what it leaves, so that its controls and smallest canvas,
    // as last drawn, stay in the window however small it is. The last pass
    // takes what they leave.
    const bool pass = render_ui.preview && shows_render();
    {
        const float free = ui::free_rect().height;
        const float room =
            pass ? free : std::max(kLeastSettingsRows * ui::button_row_height(), free - body_view_room);
        ui::Scope settings = ui::scroll_area("settings", room);
        // The framing of this sex
        if (session.project) {
            const auto& shown_body = bodies[index(shown_sex)];
            const auto& shown_names = names[index(shown_sex)];
            apply(body_framing(session.project->project.render, shown_sex, shown_body ? &*shown_body : nullptr,
                               shown_names ? &*shown_names : nullptr, fixed_frame));
        }
        // Progress and runs to resume
        if (shows_render()) apply(render_progress(render_ui));
        resume_step();
    }
    // The last pass or the live view, below the gap that follows the settings
    if (pass) return pass_image(render_ui, pass_texture, pass_texture_count);
    const ui::Rect settings = ui::item_rect();
    const float gap = ui::free_rect().y - (settings.y + settings.height);
    body_view_room =
        gap + body_view(viewport, controls, editor_body, names[index(controls.sex)], shown_framing(*this));
}

void EditorApp::resume_step() {
    // The scan runs before its outcome is drawn beside its button.
    {
        ui::Scope row = ui::row("resume-scan");
        apply(resume_scan(render_ui.running));
        resume_scan_outcome(resume_scanned && resume_candidates.empty());
    }
    apply(resume_list(resume_candidates, resume_message, render_ui.running));
}

void EditorApp::equipment_config_step() {
    // The item and the equipment sex as the side panel leaves them
    const std::size_t item = session.screen.value;
    Sex equipment_sex = session.equipment_sex.value_or(Sex::Male);
    ScreenRequests requests;
    {
        ScreenPanel side = screen_panel(ui::side_panel("equipment-config-side", 330));
        session::EquipmentItem* entry = item < session.equipment.size() ? &session.equipment[item] : nullptr;
        requests = equipment_config_side(entry, item, bodies, names, session.project.has_value(),
                                         render_all.has_value(), selected_part, equipment_sex);
    }
    session.equipment_sex = equipment_sex;
    apply(std::move(requests));
    controls.sex = equipment_sex;
    keep_resume_list_of_view();

    ScreenPanel central = screen_panel(ui::central_panel("equipment-config"));
    apply(equipment_actions(render_ui.running, is_static(bodies[index(controls.sex)])));
    if (shows_render()) apply(render_progress(render_ui));
    resume_step();
    if (render_ui.preview && shows_render()) return pass_image(render_ui, pass_texture, pass_texture_count);
    const bool has_preset = item < session.equipment.size() && session.equipment[item].preset;
    const equipment::Preset* preset = has_preset ? &*session.equipment[item].preset : nullptr;
    equipment_view(viewport, controls, bodies[index(equipment_sex)], names[index(equipment_sex)], preset,
                   shown_framing(*this));
}

void EditorApp::preview2d_step(ui::WindowFrame& frame) {
    // Holds end with focus, a release or the pointer leaving.
    if (!frame.focused || frame.pointer_released || frame.pointer_left || frame.focus_lost) {
        preview2d.azimuth_hold.reset();
        preview2d.elevation_hold.reset();
    }
    preview2d.tick(frame.dt);

    Preview2dActions actions;
    {
        ScreenPanel side = screen_panel(ui::side_panel("preview2d-side", 330));
        actions = preview2d_side_panel(preview2d, catalog, skipped_runs, speed_text);
    }
    if (actions.back) {
        session.screen = Screen{Screen::ProjectHome, 0};
        return;
    }
    const bool changed = apply_preview2d_actions(actions);

    const FrameKey key = preview_frame_key(preview2d);
    if (changed || !frame_key || *frame_key != key) {
        rebuild_preview2d_frame();
        frame_key = key;
        frame_texture.reset();
    }
    ScreenPanel central = screen_panel(ui::central_panel("preview2d"));
    preview2d_central(preview2d.error, frame_texture, frame_image);
}

void EditorApp::apply(ScreenRequests requests) {
    if (requests.show) session.screen = *requests.show;
    if (requests.failure) session.fail(std::move(*requests.failure));
    if (requests.notice) session.ok(std::move(*requests.notice));
    if (requests.dialog) dialogs->start(std::move(*requests.dialog));
    // A dirty project is asked about first; the answer runs the action.
    if (requests.open_project) {
        if (session.is_dirty())
            session.pending = PendingAction::OpenProject;
        else
            dialogs->start(DialogPurpose{DialogPurpose::OpenProject{}});
    }
    if (requests.new_project) {
        if (session.is_dirty())
            session.pending = PendingAction::NewProject;
        else
            new_project = NewProjectForm{};
    }
    if (requests.open_recent) open_path(*requests.open_recent);
    if (requests.settings) settings_open = true;
    if (requests.save) {
        if (ProjectResult<void> saved = session.save(); !saved) session.fail(saved.error().text());
    }
    if (requests.preview2d) open_preview2d();
    if (requests.open_body) {
        controls.sex = *requests.open_body;
        if (session.project) {
            session.equipment_sex = *requests.open_body;
            session.screen = Screen{Screen::BodyDetail, index(*requests.open_body)};
        }
    }
    if (requests.render) start_render();
    if (requests.render_all) start_render_all();
    // The pass of another view's render is not this view's to drop.
    if (requests.live && shows_render()) render_ui.preview.reset();
    if (requests.cancel_render && render && render->cancel) render->cancel->store(true);
    if (requests.scan_runs) scan_resumable_runs();
    if (requests.resume) resume_run(std::move(*requests.resume));
    if (requests.new_equipment) {
        selected_part = 0;
        session.add_equipment();
    }
    if (requests.remove_equipment) {
        session.equipment.erase(session.equipment.begin() + static_cast<std::ptrdiff_t>(*requests.remove_equipment));
        session.screen = Screen{Screen::EquipmentList, 0};
    }
}

bool EditorApp::apply_preview2d_actions(const Preview2dActions& actions) {
    bool changed = actions.refresh;
    if (actions.refresh) {
        refresh_preview2d_catalog();
        preview2d::sync_state_from_catalog(preview2d, catalog);
    }
    if (actions.export_frame) dialogs->start(DialogPurpose{DialogPurpose::FrameExportFolder{}});
    if (actions.sex) {
        if (*actions.sex != preview2d.sex) {
            preview2d.sex = *actions.sex;
            preview2d.selected_sets.clear();
            preview2d.clip.clear();
            preview2d.time = 0;
            preview2d.error.reset();
        }
        preview2d::sync_state_from_catalog(preview2d, catalog);
        changed = true;
    }
    if (actions.toggle_set) {
        preview2d.toggle_equipment(*actions.toggle_set);
        changed = true;
    }
    if (actions.clip) {
        preview2d.set_clip(actions.clip->token, actions.clip->frames, actions.clip->duration);
        changed = true;
    }
    if (actions.play_toggled) preview2d.playing = !preview2d.playing;
    if (actions.apply_speed) {
        if (const std::optional<float> speed = parse_speed(speed_text)) preview2d.speed = *speed;
    }
    if (actions.view && *actions.view != preview2d.view) {
        preview2d.view = *actions.view;
        if (preview2d.view != preview2d::ViewMode::Resultaat) {
            preview2d.azimuth_hold.reset();
            preview2d.elevation_hold.reset();
        }
        changed = true;
    }
    if (actions.yaw_step != 0) {
        preview2d.yaw_index = ((preview2d.yaw_index + actions.yaw_step) % 12 + 12) % 12;
        changed = true;
    }
    if (actions.pitch_step != 0) {
        preview2d.pitch_index = std::clamp(preview2d.pitch_index + actions.pitch_step, 0, 4);
        changed = true;
    }
    if (actions.azimuth.hold || actions.azimuth.ended) preview2d.azimuth_hold = actions.azimuth.hold;
    if (actions.elevation.hold || actions.elevation.ended) preview2d.elevation_hold = actions.elevation.hold;

    if (preview2d.playing) changed = true;
    if (preview2d.view == preview2d::ViewMode::Resultaat && (preview2d.azimuth_hold || preview2d.elevation_hold))
        changed = true;
    return changed;
}

// ---- Windows --------------------------------------------------------------------------------

void EditorApp::windows_step(ui::WindowFrame& frame) {
    // Unsaved changes.
    if (session.pending) {
        std::optional<UnsavedChoice> choice;
        if (ui::Scope window = ui::window("unsaved", i18n::t("Wijzigingen"))) choice = unsaved_window();
        if (choice) {
            PendingAction action = *session.pending;
            session.pending.reset();
            switch (*choice) {
            case UnsavedChoice::Cancel: break;
            case UnsavedChoice::DontSave: run_pending(action, frame); break;
            case UnsavedChoice::Save: {
                session.pending = action;
                if (ProjectResult<void> saved = session.save(); !saved) {
                    session.fail(saved.error().text());
                } else {
                    run_pending(action, frame);
                }
                break;
            }
            }
        }
    }

    // New project.
    if (new_project) {
        NewProjectChoice choice;
        if (ui::Scope window = ui::window("new-project", i18n::t("Nieuw project")))
            choice = new_project_window(*new_project, dialog_open);
        if (choice.pick_folder) dialogs->start(DialogPurpose{DialogPurpose::NewProjectFolder{}});
        if (choice.cancel) {
            new_project.reset();
        } else if (choice.create) {
            if (!new_project->folder) {
                new_project->error = "kies eerst een map waarin het project komt";
            } else if (Status created = session.install_named_project(*new_project->folder, new_project->name);
                       !created) {
                new_project->error = created.error();
            } else {
                new_project.reset();
                after_project_opened();
            }
        }
    }

    // A render start that would remove recorded cells.
    if (restart_question) {
        std::optional<RestartChoice> choice;
        if (ui::Scope window = ui::window("restart", i18n::t("Onderbroken render")))
            choice = restart_window(restart_question->run);
        if (choice) answer_restart(*choice);
    }

    // Settings.
    if (settings_open) {
        std::optional<Language> language;
        if (ui::Scope window = ui::window("settings", i18n::t("Instellingen"), &settings_open))
            language = settings_window();
        if (language) choose_language(*language);
    }
}

void EditorApp::run_pending(PendingAction action, ui::WindowFrame& frame) {
    switch (action) {
    case PendingAction::CloseWindow:
        close_confirmed = true;
        frame.request_close = true;
        break;
    case PendingAction::NewProject: new_project = NewProjectForm{}; break;
    case PendingAction::OpenProject: dialogs->start(DialogPurpose{DialogPurpose::OpenProject{}}); break;
    }
}

// ---- Exit -------------------------------------------------------------------------------------

void EditorApp::on_exit(bool has_gl) {
    render.reset();
    if (!has_gl) return;
    gpu.destroy();
    viewport.destroy();
}

}  // namespace vtr::editor
