// The 2D preview screen: its catalogue of finished export sets, the composed
// frame, the side panel and the frame view.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "app/editor_panels.hpp"
#include "app/i18n.hpp"

namespace vtr::editor {

// ---- View values ------------------------------------------------------------------------

std::uint32_t preview_frame_index(const preview2d::Preview2dState& state) {
    const double product = static_cast<double>(state.time) * state.fps;
    if (state.fps == 0 || !std::isfinite(product) || product < 0) return 0;
    const double frames = std::max<std::uint32_t>(state.frames, 1);
    return static_cast<std::uint32_t>(std::fmod(std::floor(product), frames));
}

std::int32_t preview_pitch(const preview2d::Preview2dState& state) {
    return preview2d::PITCHES[std::clamp(state.pitch_index, 0, 4)];
}

std::uint32_t preview_yaw(const preview2d::Preview2dState& state) {
    return static_cast<std::uint32_t>(((state.yaw_index % 12) + 12) % 12) * 30;
}

FrameKey preview_frame_key(const preview2d::Preview2dState& state) {
    return FrameKey{state.clip,
                    preview_frame_index(state),
                    preview_pitch(state),
                    preview_yaw(state),
                    static_cast<std::uint32_t>(state.selected_sets.size()),
                    fmt::format("{:.1f}/{:.1f}/{}/{}", state.light_azimuth, state.light_elevation,
                                preview2d::view_mode_name(state.view), preview2d::sex_name(state.sex))};
}

preview2d::Lighting preview_lighting(const preview2d::Preview2dState& state) {
    const double a = state.light_azimuth * std::numbers::pi / 180.0;
    const double e = state.light_elevation * std::numbers::pi / 180.0;
    preview2d::Lighting light;
    light.light_dir = {static_cast<float>(std::sin(a) * std::cos(e)), static_cast<float>(std::sin(e)),
                       static_cast<float>(std::cos(a) * std::cos(e))};
    light.ambient = 0.15f;
    light.diffuse = 0.75f;
    light.specular = 0.4f;
    light.power = 32.0f;
    return light;
}

// ---- Operations ------------------------------------------------------------------------------

void EditorApp::open_preview2d() {
    refresh_preview2d_catalog();
    preview2d::sync_state_from_catalog(preview2d, catalog);
    frame_image.reset();
    frame_texture.reset();
    frame_key.reset();
    if (session.project) session.screen = Screen{Screen::Preview2d, 0};
}

void EditorApp::refresh_preview2d_catalog() {
    selection.reset();
    if (!session.project) {
        catalog.clear();
        skipped_runs.clear();
        return;
    }
    preview2d::Discovery found = preview2d::discover_exports(session.project->path.parent_path());
    catalog = std::move(found.entries);
    skipped_runs = std::move(found.skipped);
}

void EditorApp::rebuild_preview2d_frame() {
    const std::vector<std::string> selected = preview2d.selected_sets;
    const std::string clip = preview2d.clip;
    auto fail = [this](std::string text) {
        preview2d.error = std::move(text);
        frame_image.reset();
    };
    if (clip.empty()) return fail("geen clip in de voltooide body-export");

    // The sets to stack, opened again only when their folders change.
    auto paths = preview2d::selection_paths(catalog, preview2d.sex, selected);
    if (!paths) return fail(paths.error().text());
    if (!selection || selection->folders != *paths) {
        selection.reset();
        auto opened = preview2d::open_selection(catalog, preview2d.sex, selected);
        if (!opened) return fail(opened.error().text());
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
    if (auto composed = preview2d::compose_preview_frame(request, selection->sets.buffers); !composed)
        return fail(composed.error().text());
    preview2d.error.reset();
    // Copied into the last frame's buffer, so a playing preview does not allocate.
    const preview2d::FrameImage& picture = selection->sets.buffers.picture;
    if (!frame_image) frame_image.emplace();
    frame_image->width = picture.width;
    frame_image->height = picture.height;
    frame_image->bytes.assign(picture.bytes.begin(), picture.bytes.end());
}

// ---- Panels --------------------------------------------------------------------------------------

Preview2dActions preview2d_side_panel(const std::optional<PendingAction>& pending, bool dialog_open,
                                      const preview2d::Preview2dState& state,
                                      std::span<const preview2d::CatalogEntry> catalog,
                                      std::span<const preview2d::SkippedRun> skipped, std::string& speed_text) {
    (void)state;
    (void)catalog;
    (void)skipped;
    (void)speed_text;
    Preview2dActions actions;
    ui::Scope off = ui::disabled(pending.has_value() || dialog_open);
    ui::heading("title", "2D-preview");
    actions.back = ui::button("back", i18n::t("Terug"));
    actions.refresh = ui::button("refresh", i18n::t("Vernieuw exportsets"));
    actions.export_frame = ui::button("export", i18n::t("Exporteer frame"));
    return actions;
}

void preview2d_central(const std::optional<PendingAction>& pending, bool dialog_open,
                       const std::optional<std::string>& error, std::optional<ui::Texture>& frame_texture,
                       const std::optional<preview2d::FrameImage>& frame_image) {
    ui::Scope off = ui::disabled(pending.has_value() || dialog_open);
    if (error) ui::label("error", i18n::t(*error), ui::kStatusError);
    if (!frame_image) {
        ui::label("empty", i18n::t("Geen samengesteld frame. Render eerst body (en optioneel equipment) via Render "
                                   "alle hoeken."));
        return;
    }
    if (!frame_texture) {
        if (auto texture =
                ui::load_texture("preview2d-frame", frame_image->bytes, frame_image->width, frame_image->height))
            frame_texture = std::move(*texture);
    }
    // The frame fitted into the remaining space, centred on black.
    const ui::Rect space = ui::free_rect();
    ui::paint_rect_filled(space, ui::Color{0, 0, 0, 255});
    if (frame_texture)
        ui::paint_image("frame", *frame_texture, pass_image_rect(space, frame_image->width, frame_image->height));
}

}  // namespace vtr::editor
