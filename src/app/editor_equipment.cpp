// The equipment list and the equipment configuration screens: items are
// listed, created and imported; one item's preset is edited in the side panel
// and shown on the body in the live 3D view, with the render buttons above it.
#include <fmt/format.h>

#include <algorithm>

#include "app/bone_tree.hpp"
#include "app/editor_panels.hpp"
#include "app/i18n.hpp"
#include "app/sex_words.hpp"

namespace vtr::editor {
namespace {

constexpr ui::Color kNoticeColor{230, 190, 90, 255};
constexpr std::size_t kMaxProvenance = 4096;  // code points in the field, bytes in the file

// The body the list belongs to, as its title names it.
const char* list_owner(std::optional<Sex> sex) { return sex ? sex_title(*sex) : "Body"; }

// The part section of a preset item: the chosen part, its offset, gloss,
// shiny map, binding and removal. True when the part was bound to a joint
// picked in this frame.
bool part_section(session::EquipmentItem& item, std::size_t item_index, dialogs::Dialogs& dialogs,
                  const preview::PreviewCharacter* body, Sex sex, std::size_t& selected_part) {
    equipment::Preset& preset = *item.preset;
    selected_part = std::min(selected_part, preset.attachments.size() - 1);

    // The part being edited
    ui::next_width(-1);
    if (ui::Scope list = ui::combo("part", i18n::t(preset.attachments[selected_part].label))) {
        for (std::size_t p = 0; p < preset.attachments.size(); ++p) {
            ui::Scope entry = ui::keyed(p);
            if (ui::selectable("part", i18n::t(preset.attachments[p].label), p == selected_part, true)) selected_part = p;
        }
    }
    equipment::Attachment& part = preset.attachments[selected_part];

    // A rigid part's offset from its joint
    if (!part.skeleton) {
        ui::label("position", i18n::t("Positie relatief aan bot (XYZ)"));
        {
            ui::Scope row = ui::row("translation");
            for (std::size_t axis = 0; axis < 3; ++axis) {
                ui::Scope key = ui::keyed(axis);
                ui::next_width(70);
                ui::drag_float("value", part.translation[axis], 0.005f, -1000.0f, 1000.0f);
            }
        }
        ui::label("rotation", i18n::t("Rotatie in graden XYZ (Rz·Ry·Rx)"));
        ui::Scope row = ui::row("rotation-values");
        for (std::size_t axis = 0; axis < 3; ++axis) {
            ui::Scope key = ui::keyed(axis);
            ui::next_width(70);
            ui::drag_float("value", part.rotation_deg[axis], 0.5f, -3600.0f, 3600.0f, "%.1f");
        }
    }

    // Gloss and the shiny map that scales it
    ui::slider_float("gloss", i18n::t("Glanssterkte"), part.specular, 0.0f, 1.0f);
    const bool has_shiny = part.shiny && *part.shiny < preset.assets.size();
    ui::label("shiny", i18n::t(has_shiny ? preset.assets[*part.shiny].path : std::string("Glanssterkte zonder texture")));
    if (ui::button("choose-shiny", i18n::t("Kies shinymap (PNG)")))
        dialogs.start(dialogs::DialogPurpose{dialogs::DialogPurpose::Shinymap{item_index, selected_part}});
    if (ui::button("clear-shiny", i18n::t("Wis shinymap"))) {
        const Status cleared = equipment::clear_shiny(preset, selected_part);
        if (!cleared) item.error = cleared.error();
    }

    // Fitting the part to the body's skeleton
    std::optional<std::string> link_error;
    const bool bound = binding_section(preset, selected_part, sex, body, link_error);
    if (link_error) item.error = std::move(link_error);

    // Removing the part
    if (ui::button("remove-part", i18n::t("Verwijder onderdeel"))) {
        const Status removed = equipment::remove_attachment(preset, selected_part);
        if (!removed) item.error = removed.error();
        if (selected_part > 0) --selected_part;
    }
    return bound;
}

}  // namespace

void equipment_list(session::Session& session, dialogs::Dialogs& dialogs, bool dialog_open,
                    std::size_t& selected_part) {
    ui::Scope off = ui::disabled(session.pending.has_value() || dialog_open);

    // Where the list belongs, and the way back
    ui::heading("title", i18n::t(fmt::format("Bodies → {} → Equipment", list_owner(session.equipment_sex))));
    if (ui::button("back", i18n::t("Terug naar body"))) {
        session.screen = session.equipment_sex ? Screen{Screen::BodyDetail, index(*session.equipment_sex)}
                                               : Screen{Screen::ProjectHome, 0};
    }

    // One row per item, scrolling above the two buttons below them; the last
    // click of the frame opens its configuration
    std::optional<std::size_t> opened;
    {
        const float buttons = 2 * (ui::kBodySize + 14);
        ui::Scope rows = ui::scroll_area("items", std::max(ui::kBodySize, ui::free_rect().height - buttons));
        for (std::size_t i = 0; i < session.equipment.size(); ++i) {
            const session::EquipmentItem& item = session.equipment[i];
            ui::Scope row = ui::keyed(i);
            const std::string text = item.model ? fmt::format("{}  {}", item.name, *item.model) : item.name;
            if (ui::button("open", text)) opened = i;
        }
    }
    if (opened) session.screen = Screen{Screen::EquipmentConfig, *opened};

    // New and imported items, up to the project's limit
    {
        ui::Scope full = ui::disabled(session.equipment.size() >= session::kMaxEquipmentItems);
        if (ui::button("new", i18n::t("Nieuw"))) {
            selected_part = 0;
            session.add_equipment();
        }
    }
    ui::Scope full = ui::disabled(session.equipment.size() >= session::kMaxEquipmentItems);
    if (ui::button("import", i18n::t("Preset importeren")))
        dialogs.start(dialogs::DialogPurpose{dialogs::DialogPurpose::ImportPreset{}});
}

void equipment_config_side(session::Session& session, dialogs::Dialogs& dialogs,
                           const std::array<std::optional<preview::PreviewCharacter>, 2>& bodies, bool dialog_open,
                           bool batch_running, std::size_t& selected_part, std::size_t& item_index,
                           Sex& equipment_sex) {
    ui::Scope off = ui::disabled(session.pending.has_value() || dialog_open);
    ui::Scope area = ui::scroll_area("config", ui::free_rect().height);

    // Heading and the way back
    ui::heading("title", i18n::t("Equipment-configuratie"));
    if (ui::button("back", i18n::t("Terug naar equipment")) && session.project)
        session.screen = Screen{Screen::EquipmentList, 0};

    // The sex the item is fitted to
    {
        ui::Scope row = ui::row("sex");
        if (ui::selectable("male", i18n::t(sex_title(Sex::Male)), equipment_sex == Sex::Male))
            equipment_sex = Sex::Male;
        ui::same_line();
        if (ui::selectable("female", i18n::t(sex_title(Sex::Female)), equipment_sex == Sex::Female))
            equipment_sex = Sex::Female;
    }
    session.equipment_sex = equipment_sex;

    if (item_index >= session.equipment.size()) return;
    session::EquipmentItem& item = session.equipment[item_index];

    // The item's name and what is wrong with it
    ui::label("name-label", i18n::t("Naam (kleine letters/cijfers/-/_)"));
    ui::next_width(-1);
    ui::text_field("name", item.name);
    if (!equipment::valid_name(item.name))
        ui::wrapped_label("name-warning", i18n::t("Ongeldige naam; 'body' is gereserveerd."), ui::kStatusError);
    if (item.error) ui::wrapped_label("error", i18n::t(*item.error), ui::kStatusError);

    if (ui::button("add-part", i18n::t("Onderdeel toevoegen (OBJ/FBX/glTF)")))
        dialogs.start(dialogs::DialogPurpose{dialogs::DialogPurpose::AddPart{item_index}});

    if (item.preset) {
        equipment::Preset& preset = *item.preset;

        // Which sexes wear it, and whether it may be drawn semi-transparent
        {
            ui::Scope row = ui::row("applies");
            ui::label("applies-label", i18n::t("Geldig voor:"));
            ui::same_line();
            ui::checkbox("male", i18n::t(sex_title(Sex::Male)), preset.applies[index(Sex::Male)]);
            ui::same_line();
            ui::checkbox("female", i18n::t(sex_title(Sex::Female)), preset.applies[index(Sex::Female)]);
        }
        ui::checkbox("semi-transparency", i18n::t("Semi-transparantie toegestaan"), preset.semi_transparency);
        if (!preset.applies[0] && !preset.applies[1])
            ui::wrapped_label("applies-warning", i18n::t("Kies minstens één geslacht."), ui::kStatusError);

        // Where the model comes from, and its licence
        ui::label("provenance-label", i18n::t("Herkomst / licentie (max. 4096 UTF-8 bytes)"));
        ui::next_width(-1);
        ui::text_area("provenance", preset.provenance, 2, kMaxProvenance);
        if (preset.provenance.size() > kMaxProvenance)
            ui::wrapped_label("provenance-warning", i18n::t("Herkomst/licentie is te lang."), ui::kStatusError);

        if (!preset.attachments.empty()) {
            const auto& fitted = bodies[index(equipment_sex)];
            const preview::PreviewCharacter* body = fitted ? &*fitted : nullptr;
            // The request to choose the target bone is answered once a joint is picked
            if (part_section(item, item_index, dialogs, body, equipment_sex, selected_part))
                session.ok("Onderdeel aan het gekozen bot gekoppeld.");
        }
    }

    // Removing the whole item; a running batch holds items by their place in
    // the list, so nothing may move while it runs
    ui::Scope busy = ui::disabled(batch_running);
    if (ui::button("remove-item", i18n::t("Verwijder equipmentdefinitie"))) {
        session.equipment.erase(session.equipment.begin() + static_cast<std::ptrdiff_t>(item_index));
        session.screen = Screen{Screen::EquipmentList, 0};
    }
}

void equipment_viewport(EditorApp& app, std::size_t item_index, Sex equipment_sex) {
    ui::Scope off = ui::disabled(app.session.pending.has_value() || app.dialog_open);
    const std::optional<preview::PreviewCharacter>& body = app.bodies[index(equipment_sex)];
    // The viewport and the render draw the editor sex's body.
    const bool static_body = is_static(app.bodies[index(app.controls.sex)]);

    // Render, back to the live view, and the 2D preview
    {
        ui::Scope row = ui::row("actions");
        {
            ui::Scope busy = ui::disabled(app.render_ui.running || static_body);
            if (ui::button("render", i18n::t("Render equipment · alle hoeken"))) app.start_render();
        }
        if (static_body && !app.render_ui.running)
            ui::hover_text(i18n::t("Niet beschikbaar: statisch lichaam zonder skeleton (geen bot om aan te hangen)"));
        ui::same_line();
        // The pass of another view's render is not this view's to drop.
        if (ui::button("live", i18n::t("Live 3D")) && app.shows_render()) app.render_ui.preview.reset();
        ui::same_line();
        if (ui::button("preview2d", i18n::t("2D-preview"))) app.open_preview2d();
    }
    app.render_progress_ui();
    app.resume_ui();
    if (app.render_ui.preview && app.shows_render()) {
        app.paint_pass();
        return;
    }

    // The live view: the body with this item's preset, in the render's
    // framing when asked for
    const std::optional<preview_gl::FixedFraming> fixed = shown_framing(app);
    std::span<const equipment::Preset> presets;
    const bool has_preset = item_index < app.session.equipment.size() && app.session.equipment[item_index].preset;
    if (has_preset && !is_static(body)) presets = std::span(&*app.session.equipment[item_index].preset, 1);
    if (is_static(body))
        ui::wrapped_label("static-notice",
                          i18n::t(fmt::format("{}. Equipment koppelen en renderen is voor dit lichaam niet beschikbaar.",
                                              body->rig.as_static()->note)),
                          kNoticeColor);
    app.viewport.show_framed(app.controls, body ? &*body : nullptr, presets, fixed);
}

}  // namespace vtr::editor
