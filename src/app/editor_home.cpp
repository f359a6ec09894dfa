// The project home and body detail screens.
#include "app/editor_panels.hpp"
#include "app/i18n.hpp"

namespace vtr::editor {

void project_home(EditorApp& app) {
    ui::Scope off = ui::disabled(app.session.pending.has_value() || app.dialog_open);
    if (app.session.project) ui::heading("title", app.session.project->project.name);

    // "Render alles" and the outcome of the last batch.
    {
        ui::Scope busy = ui::disabled(app.render_ui.running || app.render_all.has_value());
        if (ui::button("render-all", i18n::t("Render alles"))) app.start_render_all();
    }
    if (app.render_all_summary) ui::label("render-all-summary", app.render_all_summary->shown());
    app.render_progress_ui();
    if (app.render_ui.preview) app.paint_pass();
}

void body_detail(EditorApp& app) {
    ui::Scope off = ui::disabled(app.session.pending.has_value() || app.dialog_open);
    ui::heading("title", i18n::t(app.controls.sex == 1 ? "Vrouw" : "Man"));
    {
        ui::Scope busy = ui::disabled(app.render_ui.running);
        if (ui::button("render", i18n::t("Render alle hoeken"))) app.start_render();
    }
    app.render_progress_ui();
    app.resume_ui();
    if (app.render_ui.preview) app.paint_pass();
}

}  // namespace vtr::editor
