// The equipment list and the equipment configuration screens: items are
// listed, created and imported; one item's preset is edited in the side panel
// and shown on the body in the live 3D view, with the render buttons above it.
#include <fmt/format.h>

#include <algorithm>

#include "app/bone_tree.hpp"
#include "app/editor_panels.hpp"
#include "app/i18n.hpp"
#include "app/sex_words.hpp"
#include "project/text.hpp"

namespace vtr::editor {
namespace {

constexpr ui::Color kNoticeColor{230, 190, 90, 255};
constexpr std::size_t kMaxProvenance = 4096;  // code points in the field, bytes in the file

// The body the list belongs to, as its title names it.
const char* list_owner(std::optional<Sex> sex) { return sex ? sex_title(*sex) : "Body"; }

// The part section of a preset item: the chosen part, its offset, gloss,
// shiny map, binding and removal. True when the part was bound to a joint
// picked in this frame.
bool part_section(session::EquipmentItem& item, std::size_t item_index, const preview::PreviewCharacter* body,
                  const body_names::BodyNames* names, Sex sex, std::size_t& selected_part, ScreenRequests& requests) {
    equipment::Preset& preset = *item.preset;
    selected_part = std::min(selected_part, preset.attachments.size() - 1);

    // The part being edited
    ui::next_width(-1);
    if (ui::Scope list = ui::combo("part", i18n::t(preset.attachments[selected_part].label))) {
        std::optional<std::size_t> picked;
        ui::visible_rows(preset.attachments.size(), ui::text_row_height(), [&](std::size_t p) {
            ui::Scope entry = ui::keyed(p);
            if (ui::selectable("part", i18n::t(preset.attachments[p].label), p == selected_part, true)) picked = p;
        });
        if (picked) selected_part = *picked;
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
    ui::label("shiny",
              i18n::t(has_shiny ? preset.assets[*part.shiny].path : std::string("Glanssterkte zonder texture")));
    if (ui::button("choose-shiny", i18n::t("Kies shinymap (PNG)")))
        requests.dialog = dialogs::DialogPurpose{dialogs::DialogPurpose::Shinymap{item_index, selected_part}};
    if (ui::button("clear-shiny", i18n::t("Wis shinymap"))) {
        const Status cleared = equipment::clear_shiny(preset, selected_part);
        if (!cleared) item.error = cleared.error();
    }

    // Fitting the part to the body's skeleton, with room below it for this
    // button and the item's removal
    std::optional<std::string> link_error;
    const bool bound =
        binding_section(preset, selected_part, sex, body, names, link_error, 2 * ui::button_row_height());
    if (link_error) item.error = std::move(link_error);

    // Removing the part: the list names the item by the parts it keeps, as
    // it does once the item is read again, and the status says what went
    if (ui::button("remove-part", i18n::t("Verwijder onderdeel"))) {
        const std::string label = part.label;
        const Status removed = equipment::remove_attachment(preset, selected_part);
        if (removed) {
            item.model = session::first_part_label(preset);
            requests.notice = fmt::format("Onderdeel {} verwijderd.", text::Name{label});
        } else {
            item.error = removed.error();
        }
        if (selected_part > 0) --selected_part;
    }
    return bound;
}

}  // namespace

ScreenRequests equipment_list(std::span<const session::EquipmentItem> items, std::optional<Sex> equipment_sex) {
    ScreenRequests requests;
    // Where the list belongs, and the way back
    ui::heading("title", i18n::t("Bodies → {} → Equipment", list_owner(equipment_sex)));
    if (ui::button("back", i18n::t("Terug naar body")))
        requests.show = equipment_sex ? Screen{Screen::BodyDetail, index(*equipment_sex)}
                                      : Screen{Screen::ProjectHome, 0};

    // One row per item, scrolling above the two buttons below them; the last
    // click of the frame opens its configuration
    const float buttons = 2 * (ui::kBodySize + 14);
    ui::Scope rows = ui::scroll_area("items", std::max(ui::kBodySize, ui::free_rect().height - buttons));
    ui::visible_rows(items.size(), ui::button_row_height(), [&](std::size_t i) {
        const session::EquipmentItem& item = items[i];
        ui::Scope row = ui::keyed(i);
        const std::string text = item.model ? fmt::format("{}  {}", item.name, *item.model) : item.name;
        if (ui::button("open", text)) requests.show = Screen{Screen::EquipmentConfig, i};
    });
    return requests;
}

ScreenRequests new_item_button(bool full) {
    ScreenRequests requests;
    ui::Scope off = ui::disabled(full);
    requests.new_equipment = ui::button("new", i18n::t("Nieuw"));
    return requests;
}

ScreenRequests import_preset_button(bool full) {
    ScreenRequests requests;
    ui::Scope off = ui::disabled(full);
    if (ui::button("import", i18n::t("Preset importeren")))
        requests.dialog = dialogs::DialogPurpose{dialogs::DialogPurpose::ImportPreset{}};
    return requests;
}

ScreenRequests equipment_config_side(session::EquipmentItem* entry, std::size_t item_index, const BodyPair& bodies,
                                     const NamesPair& names, bool has_project, bool batch_running,
                                     std::size_t& selected_part, Sex& equipment_sex) {
    ScreenRequests requests;
    ui::Scope area = ui::scroll_area("config", ui::free_rect().height);

    // Heading and the way back
    ui::heading("title", i18n::t("Equipment-configuratie"));
    if (ui::button("back", i18n::t("Terug naar equipment")) && has_project)
        requests.show = Screen{Screen::EquipmentList, 0};

    // The sex the item is fitted to
    {
        ui::Scope row = ui::row("sex");
        if (ui::selectable("male", i18n::t(sex_title(Sex::Male)), equipment_sex == Sex::Male))
            equipment_sex = Sex::Male;
        ui::same_line();
        if (ui::selectable("female", i18n::t(sex_title(Sex::Female)), equipment_sex == Sex::Female))
            equipment_sex = Sex::Female;
    }

    if (!entry) return requests;
    session::EquipmentItem& item = *entry;

    // The item's name and what is wrong with it
    ui::label("name-label", i18n::t("Naam (kleine letters/cijfers/-/_)"));
    ui::next_width(-1);
    ui::text_field("name", item.name);
    if (!equipment::valid_name(item.name))
        ui::wrapped_label("name-warning", i18n::t("Ongeldige naam; 'body' is gereserveerd."), ui::kStatusError);
    if (item.error) ui::wrapped_label("error", i18n::t(*item.error), ui::kStatusError);

    if (ui::button("add-part", i18n::t("Onderdeel toevoegen (OBJ/FBX/glTF)")))
        requests.dialog = dialogs::DialogPurpose{dialogs::DialogPurpose::AddPart{item_index}};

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
            const auto& fitted_names = names[index(equipment_sex)];
            const preview::PreviewCharacter* body = fitted && fitted_names ? &*fitted : nullptr;
            const body_names::BodyNames* body_names = body ? &*fitted_names : nullptr;
            // The request to choose the target bone is answered once a joint is picked
            if (part_section(item, item_index, body, body_names, equipment_sex, selected_part, requests))
                requests.notice = "Onderdeel aan het gekozen bot gekoppeld.";
        }
    }

    // Removing the whole item; a running batch holds items by their place in
    // the list, so nothing may move while it runs
    ui::Scope busy = ui::disabled(batch_running);
    if (ui::button("remove-item", i18n::t("Verwijder equipmentdefinitie"))) requests.remove_equipment = item_index;
    return requests;
}

ScreenRequests equipment_actions(bool render_running, bool static_body) {
    ScreenRequests requests;
    // Render, back to the live view, and the 2D preview
    ui::Scope row = ui::row("actions");
    {
        ui::Scope busy = ui::disabled(render_running || static_body);
        requests.render = ui::button("render", i18n::t("Render equipment · alle hoeken"));
    }
    if (static_body && !render_running)
        ui::hover_text(i18n::t("Niet beschikbaar: statisch lichaam zonder skeleton (geen bot om aan te hangen)"));
    ui::same_line();
    requests.live = ui::button("live", i18n::t("Live 3D"));
    ui::same_line();
    requests.preview2d = ui::button("preview2d", i18n::t("2D-preview"));
    return requests;
}

void equipment_view(preview_gl::Viewport& viewport, preview::PreviewControls& controls,
                    const std::optional<preview::PreviewCharacter>& body,
                    const std::optional<body_names::BodyNames>& names, const equipment::Preset* preset,
                    const std::optional<preview_gl::FixedFraming>& fixed) {
    // The live view: the body with this item's preset, in the render's
    // framing when asked for
    std::span<const equipment::Preset> presets;
    if (preset && !is_static(body)) presets = std::span(preset, 1);
    if (is_static(body))
        ui::wrapped_label("static-notice",
                          i18n::t("{}. Equipment koppelen en renderen is voor dit lichaam niet beschikbaar.",
                                  body->rig.as_static()->note),
                          kNoticeColor);
    viewport.show_framed(controls, body ? &*body : nullptr, names ? &*names : nullptr, presets, fixed);
}

}  // namespace vtr::editor
