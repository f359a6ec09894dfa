// The 2D preview screen: its catalogue of finished export sets, the composed
// frame, the side panel and the frame view.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "app/editor_panels.hpp"
#include "app/i18n.hpp"
#include "app/sex_words.hpp"
#include "project/text.hpp"

namespace vtr::editor {

// ---- View values ------------------------------------------------------------------------

std::uint32_t preview_frame_index(const preview2d::Preview2dState& state) {
    // The product is taken in double before it is floored. At time 1.5 and 24 fps it is 36, which
    // in a clip of 30 frames is index 6: the preview loops.
    const double product = static_cast<double>(state.time) * state.fps;
    if (state.fps == 0 || !std::isfinite(product) || product < 0) return 0;
    // A state without frames counts as one frame, which keeps the divisor of fmod above zero and
    // gives index 0.
    const double frames = std::max<std::uint32_t>(state.frames, 1);
    // The remainder is below the frame count, so it fits the unsigned result however long the
    // preview has played.
    return static_cast<std::uint32_t>(std::fmod(std::floor(product), frames));
}

std::int32_t preview_pitch(const preview2d::Preview2dState& state) {
    // The clamp keeps an index outside the table from reading past it: -1 gives the first pitch
    // and 7 the one at index 4.
    return preview2d::PITCHES[std::clamp(state.pitch_index, 0, 4)];
}

std::uint32_t preview_yaw(const preview2d::Preview2dState& state) {
    // The remainder of a negative number is negative in C++, hence the second step: index -1
    // becomes 11 and gives 330 degrees, while 14 becomes 2 and gives 60. The result is always a
    // multiple of 30 from 0 to 330.
    return static_cast<std::uint32_t>(((state.yaw_index % 12) + 12) % 12) * 30;
}

FrameKey preview_frame_key(const preview2d::Preview2dState& state) {
    // Frame index, pitch and yaw come from the same helpers that fill the request in
    // rebuild_preview2d_frame, so the key names the frame that is composed. The light angles go in
    // with one decimal: 30.01 and 30.04 both read 30.0 and leave the text unchanged.
    return FrameKey{state.clip,
                    preview_frame_index(state),
                    preview_pitch(state),
                    preview_yaw(state),
                    static_cast<std::uint32_t>(state.selected_sets.size()),
                    fmt::format("{:.1f}/{:.1f}/{}/{}", state.light_azimuth, state.light_elevation,
                                preview2d::view_mode_name(state.view), sex_name(state.sex))};
}

std::optional<float> parse_speed(std::string_view text) {
    // One optional sign, then the whole text a decimal number, in any locale.
    if (text.starts_with('+')) {
        // from_chars accepts a leading minus but no plus, so the plus is taken off here. After
        // that "+-5" would parse as -5, and the next check refuses it as a double sign.
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    // Refuses an empty text, a lone "+" and a second plus as in "++5".
    if (text.empty() || text.front() == '+') return std::nullopt;
    float value = 0;
    // from_chars reads a point as the decimal sign whatever the locale is. It also accepts "inf"
    // and "nan", which is why the value is tested for being finite afterwards.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that does not belong to the number, so "1,5" ends at
    // the comma and "2x" at the x; both are refused because the end was not reached. A number too
    // large for a float, such as "1e99", is refused through the error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Minus zero is not negative; it is stored as plain zero.
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    // Adding positive zero turns -0.0 into 0.0 and leaves other values as they are.
    return value + 0.0f;
}

preview2d::Lighting preview_lighting(const preview2d::Preview2dState& state) {
    // The state holds degrees; the sine and cosine below need radians.
    const double a = state.light_azimuth * std::numbers::pi / 180.0;
    const double e = state.light_elevation * std::numbers::pi / 180.0;
    preview2d::Lighting light;
    // A vector of length 1 up to rounding. Both angles at zero give (0, 0, 1), azimuth 90 with
    // elevation 0 gives (1, 0, 0), and a rising elevation moves the light towards +y while
    // shrinking x and z by its cosine.
    light.light_dir = {static_cast<float>(std::sin(a) * std::cos(e)), static_cast<float>(std::sin(e)),
                       static_cast<float>(std::cos(a) * std::cos(e))};
    // Only the direction follows the state; these four values are the same for every frame.
    light.ambient = 0.15f;
    light.diffuse = 0.75f;
    light.specular = 0.4f;
    light.power = 32.0f;
    return light;
}

// ---- Operations ------------------------------------------------------------------------------

void EditorApp::open_preview2d() {
    // The catalogue must be fresh before the state is synced, since the sync reads it.
    refresh_preview2d_catalog();
    preview2d::sync_state_from_catalog(preview2d, catalog);
    // Image, texture and key go together, so that nothing of an earlier visit is drawn or taken
    // for the current frame.
    frame_image.reset();
    frame_texture.reset();
    frame_key.reset();
    // Without a project the shown screen stays, though the catalogue and the frame have been
    // cleared by then.
    if (session.project) session.screen = Screen{Screen::Preview2d, 0};
}

void EditorApp::refresh_preview2d_catalog() {
    // Dropped even when the same folders are found again: rebuild_preview2d_frame compares folders
    // only, so this is what makes it open the sets anew after a refresh.
    selection.reset();
    if (!session.project) {
        catalog.clear();
        skipped_runs.clear();
        return;
    }
    // The search starts in the folder that holds the project file.
    preview2d::Discovery found = preview2d::discover_exports(session.project->path.parent_path());
    catalog = std::move(found.entries);
    skipped_runs = std::move(found.skipped);
}

void EditorApp::rebuild_preview2d_frame() {
    const std::vector<std::string> selected = preview2d.selected_sets;
    const std::string clip = preview2d.clip;
    // Keeps the open selection, so a retry with the same folders need not open the sets again.
    // Without an image preview2d_central returns before it looks at the texture, so an older
    // picture is not painted under the error.
    auto fail = [this](std::string text) {
        preview2d.error = std::move(text);
        frame_image.reset();
    };
    // A view that names no sets lets go of the sets shown before, so that a
    // frame export never writes them in place of the view that failed.
    auto fail_without_sets = [&](std::string text) {
        selection.reset();
        fail(std::move(text));
    };
    if (clip.empty()) return fail_without_sets("geen clip in de voltooide body-export");

    // The sets to stack, opened again only when their folders change.
    auto paths = preview2d::selection_paths(catalog, preview2d.sex, selected);
    if (!paths) return fail_without_sets(paths.error().text());
    // While a preview plays, the folders stay the same from frame to frame and this test skips the
    // opening.
    if (!selection || selection->folders != *paths) {
        // Let go before the new sets are opened, so a failed opening leaves no selection behind
        // and the plain fail below is enough.
        selection.reset();
        auto opened = preview2d::open_selection(catalog, preview2d.sex, selected);
        if (!opened) return fail(opened.error().text());
        // The folders are stored beside the sets they belong to, for the comparison in the next
        // call. Both are moved from, so `paths` and `opened` must not be read after this.
        selection = PreviewSelection{std::move(*opened), std::move(*paths)};
    }

    const preview2d::FrameRequest request{selection->sets.body,
                                          selection->sets.equipment,
                                          clip,
                                          preview_frame_index(preview2d),
                                          preview_pitch(preview2d),
                                          preview_yaw(preview2d),
                                          preview_lighting(preview2d),
                                          preview2d.view};
    // The picture is composed into the buffers that belong to the selection, so it is gone once
    // the selection is reset; the copy below outlives it.
    if (auto composed = preview2d::compose_preview_frame(request, selection->sets.buffers); !composed)
        return fail(composed.error().text());
    // Cleared only after a successful composition, so an error stays until a frame has really been
    // made.
    preview2d.error.reset();
    // Copied into the last frame's buffer, so a playing preview does not allocate.
    const preview2d::FrameImage& picture = selection->sets.buffers.picture;
    // preview2d_central uploads only into an empty frame_texture, and this method leaves that
    // texture alone: it has to be cleared elsewhere before a new picture can show.
    if (!frame_image) frame_image.emplace();
    frame_image->width = picture.width;
    frame_image->height = picture.height;
    frame_image->bytes.assign(picture.bytes.begin(), picture.bytes.end());
}

// ---- Panels --------------------------------------------------------------------------------------

std::string degree_text(float degrees) {
    // Fixed form without precision: the shortest round trip, never an exponent.
    char buffer[64];
    // Gives "30" for 30 and "12.5" for 12.5. Even the longest float in fixed form, a tiny number
    // with its leading zeros, fits in the 64 characters.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, degrees, std::chars_format::fixed);
    if (error != std::errc()) return "0";
    // to_chars writes no terminating zero, so the length has to come from `end`.
    return std::string(buffer, end);
}

namespace {

// One row of light buttons: "−" held turns one way, "+" the other; a hold
// that nobody holds any more ends.
HoldRequest light_row(std::string_view key, const char* minus, const char* plus, float value,
                      const std::optional<preview2d::LightHold>& current) {
    HoldRequest request;
    ui::Scope row = ui::row(key);
    ui::button("minus", i18n::t(minus));
    // Asks about the button just drawn, so it must be read before the next widget.
    const bool minus_held = ui::item_held();
    ui::same_line();
    ui::button("plus", i18n::t(plus));
    const bool plus_held = ui::item_held();
    ui::same_line();
    ui::label("value", i18n::t("{}°", degree_text(value)));
    // At most one of the two outcomes is set, and minus wins if both are held. The end is reported
    // only while a hold is current, so an idle row returns an empty request.
    if (minus_held)
        request.hold = preview2d::LightHold::Decrease;
    else if (plus_held)
        request.hold = preview2d::LightHold::Increase;
    else if (current)
        request.ended = true;
    return request;
}

}  // namespace

Preview2dActions preview2d_side_panel(const preview2d::Preview2dState& state,
                                      std::span<const preview2d::CatalogEntry> catalog,
                                      std::span<const preview2d::SkippedRun> skipped, std::string& speed_text) {
    Preview2dActions actions;
    // Lives until the function returns, so every widget below is inside the scroll area.
    ui::Scope area = ui::scroll_area("panel", ui::free_rect().height);

    // Heading and the way back
    ui::heading("title", "2D-preview");
    actions.back = ui::button("back", i18n::t("Terug"));

    // The sex whose sets are shown
    ui::separator();
    ui::label("sex-label", i18n::t("Geslacht"));
    {
        // A click only fills in the request. The mark follows `state`, so it moves once the frame
        // loop has applied the choice.
        ui::Scope row = ui::row("sex");
        if (ui::selectable("male", i18n::t(sex_title(Sex::Male)), state.sex == Sex::Male)) actions.sex = Sex::Male;
        ui::same_line();
        if (ui::selectable("female", i18n::t(sex_title(Sex::Female)), state.sex == Sex::Female))
            actions.sex = Sex::Female;
    }

    // The sets found, refreshing them, and exporting the frame
    actions.refresh = ui::button("refresh", i18n::t("Vernieuw exportsets"));
    actions.export_frame = ui::button("export", i18n::t("Exporteer frame"));
    ui::label("catalog-count", i18n::t("{} voltooide exportset(s) (.vtda + atlassen)", catalog.size()));
    if (!skipped.empty()) {
        ui::weak_label("skipped", i18n::t("{} run(s) zonder geldige .vtda overgeslagen", skipped.size()));
        // Each reason is translated on its own: a whole line could match a
        // wider template first and leave the reason in Dutch.
        std::string lines;
        for (const preview2d::SkippedRun& run : skipped) {
            if (!lines.empty()) lines += '\n';
            // A folder name on disk may hold bytes that are not valid UTF-8; they are made valid
            // before the text is shown.
            lines += fmt::format("{}: {}", text::make_valid_utf8(run.path.filename().native()), i18n::t(run.reason));
        }
        ui::hover_text(i18n::t(lines));
    }

    // Equipment sets that fit the body set
    ui::separator();
    ui::label("equipment-label", i18n::t("Equipment (zelfde project/rig/contract)"));
    const std::vector<std::string> sets = preview2d::compatible_equipment_sets(catalog, state.sex);
    if (sets.empty()) ui::weak_label("no-equipment", i18n::t("Geen compatibele equipment-export."));
    ui::visible_rows(sets.size(), ui::button_row_height(), [&](std::size_t i) {
        const std::string& name = sets[i];
        // Every row uses the widget key "set", so the name of the set is what tells the rows
        // apart.
        ui::Scope entry = ui::keyed(name);
        // The binary search relies on selected_sets being sorted; in an unsorted list a chosen set
        // could show as unticked.
        bool ticked = std::binary_search(state.selected_sets.begin(), state.selected_sets.end(), name);
        // The checkbox edits a local copy. What goes out is the name to flip, not the new value,
        // and the next frame reads the tick from the state again.
        if (ui::checkbox("set", name, ticked)) actions.toggle_set = name;
    });

    // The clips of the body set
    ui::separator();
    ui::label("clip-label", i18n::t("Clip"));
    const preview2d::CatalogEntry* body = preview2d::latest_entry(catalog, state.sex, "body");
    // A missing body export and one without clips end in the same message.
    if (body != nullptr && !body->clips.empty()) {
        ui::visible_rows(body->clips.size(), ui::text_row_height(), [&](std::size_t c) {
            const preview2d::CatalogClip& clip = body->clips[c];
            ui::Scope entry = ui::keyed(c);
            // A clip with token "walk", 24 frames and no name reads "walk (24f)"; a name comes
            // first, with the token moved between the brackets.
            const std::string text =
                clip.name.empty() ? fmt::format("{} ({}f)", clip.token, clip.frame_count)
                                  : fmt::format("{} ({}, {}f)", text::Name{clip.name}, clip.token, clip.frame_count);
            // The request carries frame count and duration along with the token, so applying it
            // needs no second look in the catalogue.
            if (ui::selectable("clip", i18n::t(text), clip.token == state.clip, true))
                actions.clip = Preview2dActions::Clip{clip.token, clip.frame_count, clip.duration};
        });
    } else {
        ui::label("no-clips", i18n::t("Geen body-export met clips voor dit geslacht."), ui::kStatusError);
    }

    // Playback
    ui::separator();
    {
        ui::Scope row = ui::row("playback");
        // The button names what a click will do, not the current state: "Pauze" while playing.
        actions.play_toggled = ui::button("play", i18n::t(state.playing ? "Pauze" : "Speel"));
        ui::same_line();
        // The index counts from zero and the label from one: index 0 of 24 reads "frame 1/24". A
        // state without frames reads 1/1.
        ui::label("position", i18n::t("frame {}/{}  t={:.2f}s", preview_frame_index(state) + 1,
                                      std::max<std::uint32_t>(state.frames, 1), state.time));
    }
    {
        ui::Scope row = ui::row("speed");
        ui::label("speed-label", i18n::t("Snelheid"));
        ui::same_line();
        ui::next_width(48);
        // The text may be half typed or invalid here; the panel does not parse it and reports only
        // the click on the button after it.
        ui::text_field("speed", speed_text);
        ui::same_line();
        actions.apply_speed = ui::button("apply", i18n::t("Pas toe"));
        ui::same_line();
        ui::label("fps", i18n::t("export-fps {}", state.fps));
    }

    // What is shown: the lit composition or one stored map
    ui::separator();
    ui::label("view-label", i18n::t("Weergave"));
    static constexpr std::pair<preview2d::ViewMode, const char*> kViews[] = {
        {preview2d::ViewMode::Resultaat, "Resultaat"},
        {preview2d::ViewMode::DiffuseOnly, "Alleen diffuse"},
        {preview2d::ViewMode::NormalOnly, "Alleen normal map"},
        {preview2d::ViewMode::DepthOnly, "Alleen depth map"},
        {preview2d::ViewMode::SpecularOnly, "Alleen specular map"},
    };
    for (const auto& [mode, text] : kViews) {
        // Keyed by the mode itself, so a row keeps its identity when the table is put in another
        // order.
        ui::Scope entry = ui::keyed(static_cast<std::size_t>(mode));
        if (ui::selectable("view", i18n::t(text), state.view == mode, true)) actions.view = mode;
    }
    ui::weak_label("view-note", i18n::t("Resultaat = belichte compositie; andere standen tonen de map zoals opgeslagen "
                                        "(onbelicht, niet gedecodeerd)."));

    // The view angle
    ui::separator();
    ui::label("angle-label", i18n::t("Hoek (export)"));
    {
        ui::Scope row = ui::row("yaw");
        if (ui::button("minus", i18n::t("Yaw −"))) actions.yaw_step = -1;
        ui::same_line();
        if (ui::button("plus", i18n::t("Yaw +"))) actions.yaw_step = 1;
        ui::same_line();
        ui::label("value", i18n::t("yaw {}°", preview_yaw(state)));
    }
    {
        ui::Scope row = ui::row("pitch");
        if (ui::button("minus", i18n::t("Pitch −"))) actions.pitch_step = -1;
        ui::same_line();
        if (ui::button("plus", i18n::t("Pitch +"))) actions.pitch_step = 1;
        ui::same_line();
        ui::label("value", i18n::t("pitch {}°", preview_pitch(state)));
    }

    // The light, turned while a button is held
    ui::separator();
    const bool lit = state.view == preview2d::ViewMode::Resultaat;
    // Stays in force until the function returns, so it covers both light rows and the note below
    // them.
    ui::Scope unlit = ui::disabled(!lit);
    ui::label("light-label", i18n::t("Licht (vasthouden; °/s — alleen Resultaat)"));
    const HoldRequest azimuth = light_row("azimuth", "Azimut −", "Azimut +", state.light_azimuth, state.azimuth_hold);
    const HoldRequest elevation =
        light_row("elevation", "Elevatie −", "Elevatie +", state.light_elevation, state.elevation_hold);
    // Outside the lit view both requests keep their empty defaults, whatever the rows returned.
    // The rows are drawn all the same, so the panel keeps its layout when the view changes.
    if (lit) {
        actions.azimuth = azimuth;
        actions.elevation = elevation;
    }
    ui::weak_label("light-note",
                   i18n::t("Azimut wrapt 0…360°; elevatie geklemd −80…+80. Alleen Resultaat gebruikt licht."));
    return actions;
}

void preview2d_central(const std::optional<std::string>& error, std::optional<ui::Texture>& frame_texture,
                       const std::optional<preview2d::FrameImage>& frame_image) {
    // Does not end the function: an image passed along with an error is still drawn below the
    // message.
    if (error) ui::wrapped_label("error", i18n::t(*error), ui::kStatusError);
    if (!frame_image) {
        ui::label("empty", i18n::t("Geen samengesteld frame. Render eerst body (en optioneel equipment) via Render "
                                   "alle hoeken."));
        return;
    }
    if (!frame_texture) {
        // A failed upload leaves the texture empty, so it is tried again in the next frame and
        // until then only the black area shows.
        if (auto texture =
                ui::load_texture("preview2d-frame", frame_image->bytes, frame_image->width, frame_image->height))
            frame_texture = std::move(*texture);
    }

    // The frame at the largest size of its own shape, centred on black
    const ui::Rect space = ui::free_rect();
    // Painted before the picture, so that it stays visible only where the picture does not reach.
    ui::paint_rect_filled(space, ui::Color{0, 0, 0, 255});
    const ui::Rect picture = fitted_picture_rect(space, frame_image->width, frame_image->height);
    if (frame_texture) ui::paint_image("frame", *frame_texture, picture);
}

}  // namespace vtr::editor
