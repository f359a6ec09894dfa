// The equipment list and the equipment configuration screens.
#include "app/editor_panels.hpp"
#include "app/i18n.hpp"

namespace vtr::editor {

void equipment_list(session::Session& session, dialogs::Dialogs& dialogs, bool dialog_open,
                    std::size_t& selected_part) {
    ui::Scope off = ui::disabled(session.pending.has_value() || dialog_open);
    for (std::size_t i = 0; i < session.equipment.size(); ++i) {
        ui::Scope row = ui::keyed(i);
        if (ui::button("open", session.equipment[i].name)) {
            session.screen = Screen{Screen::EquipmentConfig, i};
            selected_part = 0;
        }
    }
    if (ui::button("import", i18n::t("Preset importeren")))
        dialogs.start(dialogs::DialogPurpose{dialogs::DialogPurpose::ImportPreset{}});
}

void equipment_config_side(session::Session& session, dialogs::Dialogs& dialogs,
                           const std::array<std::optional<preview::PreviewCharacter>, 2>& bodies, bool dialog_open,
                           std::size_t& selected_part, std::size_t& item, bool& female) {
    (void)bodies;
    (void)selected_part;
    (void)female;
    ui::Scope off = ui::disabled(session.pending.has_value() || dialog_open);
    if (item < session.equipment.size()) ui::heading("title", session.equipment[item].name);
    if (ui::button("add-part", i18n::t("Onderdeel toevoegen (OBJ/FBX/glTF)")))
        dialogs.start(dialogs::DialogPurpose{dialogs::DialogPurpose::AddPart{item}});
}

void equipment_viewport(EditorApp& app, std::size_t item, bool female) {
    (void)item;
    (void)female;
    ui::Scope off = ui::disabled(app.session.pending.has_value() || app.dialog_open);
    {
        ui::Scope busy = ui::disabled(app.render_ui.running);
        if (ui::button("render", i18n::t("Render equipment · alle hoeken"))) app.start_render();
    }
    app.render_progress_ui();
    app.resume_ui();
    if (app.render_ui.preview) app.paint_pass();
}

}  // namespace vtr::editor
