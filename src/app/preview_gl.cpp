// The editor's 3D viewport on the GUI side: the playback and camera controls,
// the canvas with its input, and the frame handed to the GPU cache, whose
// paint the window's painter runs later through a paint callback.
#include "app/preview_gl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/i18n.hpp"
#include "app/ui.hpp"
#include "character/camera.hpp"

namespace vtr::preview_gl {
namespace {

constexpr float kMinCanvas = 240.0f;  // points per side
constexpr float kClipRows = 3;        // lines of clips shown before their list scrolls
constexpr ui::Color kEmptyFill{18, 22, 28, 255};
constexpr ui::Color kEmptyText{210, 210, 210, 255};
constexpr ui::Color kFixedOutline{255, 255, 0, 255};
constexpr std::array<float, 5> kPitchButtons = {-60.0f, -30.0f, 0.0f, 30.0f, 60.0f};

// The yaw one button press away: the nearest multiple of 30 degrees (halves
// away from zero), moved by `step` twelfths of a turn, within 0..330.
float step_yaw(float yaw, int step) {
    const double k = std::isnan(yaw) ? 0.0 : std::clamp(std::round(double{yaw} / 30.0), double{INT32_MIN}, double{INT32_MAX});
    const auto next = static_cast<std::int64_t>(k) + step;
    const std::int64_t twelfth = ((next % 12) + 12) % 12;
    return static_cast<float>(twelfth * 30);
}

// The clips of the body, one selectable each, wrapping in an area that
// scrolls once they take more than kClipRows lines, so that the canvas below
// stays in the window whatever the number of clips. Only the lines in view
// are laid out: a body of thousands of clips costs a frame a few lines.
void clip_list(preview::PreviewControls& controls, const preview::PreviewCharacter& body,
               const body_names::BodyNames& names) {
    const auto named = [&](const preview::PreviewClip& c) { return c.name == controls.clip; };
    if (std::none_of(body.clips.begin(), body.clips.end(), named)) controls.select_clip(body.clips[0].name);
    const ui::Scope area = ui::scroll_area("clips", kClipRows * ui::text_row_height());
    const std::size_t count = std::min(body.clips.size(), names.clip_labels.size());
    const std::optional<std::size_t> clicked = ui::flowing_selectables("clip", count, [&](std::size_t i) {
        return ui::FlowEntry{i18n::t(names.clip_labels[i]), body.clips[i].name == controls.clip};
    });
    if (clicked) controls.select_clip(body.clips[*clicked].name);
}

// The playback and camera controls: the clip choice, then the rest left to
// right, wrapping as one row.
void controls_row(preview::PreviewControls& controls, const preview::PreviewCharacter* body,
                  const body_names::BodyNames* names) {
    const bool has_clips = body && !body->clips.empty();
    if (has_clips) clip_list(controls, *body, *names);
    const ui::Scope row = ui::row("controls");

    // Without clips, why there are none.
    if (body && !has_clips) {
        const std::string_view why =
            i18n::t(body->rig.is_skinned() ? "Geen animaties: bindpose"
                                           : "Geen animaties: statisch lichaam zonder skeleton (bindpose)");
        {
            const ui::Scope off = ui::disabled();
            (void)ui::button("animation", i18n::t("Animatie"));
            ui::hover_text(why);
        }
        ui::label("no-animation", why);
    }

    // Play or pause, for a body with clips only.
    {
        const ui::Scope off = ui::disabled(!has_clips);
        if (ui::button("play", i18n::t(controls.playing ? "Pauze" : "Speel"), controls.playing && has_clips))
            controls.playing = !controls.playing;
    }

    // The twelve render yaws one step at a time, and the five render pitches.
    if (ui::button("yaw-minus", i18n::t("Yaw −"))) controls.yaw = step_yaw(controls.yaw, -1);
    if (ui::button("yaw-plus", i18n::t("Yaw +"))) controls.yaw = step_yaw(controls.yaw, 1);
    for (float pitch : kPitchButtons) {
        const ui::Scope key = ui::keyed(static_cast<std::size_t>(pitch + 60.0f) / 30);
        if (ui::button("pitch", i18n::t("pitch {:.0f}", pitch))) controls.pitch = pitch;
    }

    // Where the camera stands.
    ui::label("angles", i18n::t("yaw {:.0f}° / {}  pitch {:.0f}°", controls.yaw, 12, controls.pitch));
}

// The canvas: the free area from its top-left corner, at least 240 points a
// side; the picture is all of it, or in the fixed view the largest rectangle
// of the target's shape centred in it.
ui::Rect picture_rect(const std::optional<FixedFraming>& fixed) {
    ui::Rect canvas = ui::free_rect();
    canvas.width = std::max(canvas.width, kMinCanvas);
    canvas.height = std::max(canvas.height, kMinCanvas);
    if (!fixed) return canvas;
    const auto target_w = static_cast<float>(fixed->width);
    const auto target_h = static_cast<float>(fixed->height);
    const float scale = std::min(canvas.width / target_w, canvas.height / target_h);
    const float width = target_w * scale;
    const float height = target_h * scale;
    return {canvas.x + (canvas.width - width) / 2, canvas.y + (canvas.height - height) / 2, width, height};
}

// Orbit by dragging, zoom by the wheel (free view only).
void apply_input(preview::PreviewControls& controls, const ui::Interaction& input, bool fixed) {
    if (input.dragging) {
        float yaw = std::fmod(controls.yaw - 0.45f * input.drag.x, 360.0f);
        if (yaw < 0.0f) yaw += 360.0f;
        controls.yaw = yaw;
        controls.pitch = std::clamp(controls.pitch + 0.35f * input.drag.y, -80.0f, 80.0f);
    }
    if (input.scroll != 0.0f && !fixed && input.hovered)
        controls.zoom = std::clamp(controls.zoom * std::exp(-0.0015f * input.scroll), 0.8f, 12.0f);
}

// Playback advances while playing; the picture stays live either way.
void advance_playback(preview::PreviewControls& controls, const preview::PreviewCharacter& body,
                      const body_names::BodyNames& names) {
    const float duration = body_names::clip_duration(names, body, controls.clip);
    if (duration > 0.0f && controls.playing) {
        if (duration <= 0.00001f) {
            controls.time = 0.0f;
        } else {
            float time = std::fmod(controls.time + ui::frame().dt, duration);
            if (time < 0.0f) time += duration;
            controls.time = time;
        }
    }
    ui::request_repaint();
}

}  // namespace

Viewport Viewport::create() { return Viewport{}; }

Viewport::Locked Viewport::lock() const {
    return Locked{std::unique_lock<std::mutex>(shared_->mutex), shared_->cache};
}

void Viewport::paint(PaintRect rect, PaintRect clip) const {
    Locked held = lock();
    held.cache.paint(rect, clip, true);
}

void Viewport::destroy() const {
    Locked held = lock();
    held.cache.destroy();
}

float Viewport::show_framed(preview::PreviewControls& controls, const preview::PreviewCharacter* body,
                            const body_names::BodyNames* names, std::span<const equipment::Preset> presets,
                            const std::optional<FixedFraming>& fixed_request) const {
    const float top = ui::free_rect().y;
    if (names == nullptr) body = nullptr;
    // The fixed framing, honoured only when valid, completed for the body.
    std::optional<FixedFraming> fixed;
    if (fixed_request && fixed_request->framing.validate() && fixed_request->width != 0 &&
        fixed_request->height != 0)
        fixed = fixed_request;
    std::optional<CameraFraming> completed;
    if (fixed) completed = body ? camera::resolve(*body, fixed->framing, names->arms).framing : fixed->framing;

    // Controls, help line, canvas and its input.
    controls_row(controls, body, names);
    ui::wrapped_label("help", i18n::t("Sleep om te draaien, scroll om te zoomen. Yaw 0 kijkt op de voorkant (+Z, "
                                      "glTF-standaard). De knoppen zetten de vijf pitches en de twaalf yaws."));
    const float least = ui::free_rect().y - top + kMinCanvas;
    const ui::Rect picture = picture_rect(fixed);
    apply_input(controls, ui::interact("picture", picture), fixed.has_value());

    // Without a body: a placeholder, and nothing for the GPU.
    if (!body) {
        ui::paint_rect_filled(picture, kEmptyFill, 4.0f);
        ui::paint_text_centered("no-body", picture,
                                i18n::t("Geen lichaam geladen. Open een project met een .glb/.gltf/.fbx/.obj-lichaam "
                                        "of start met --preview-fixture."),
                                ui::Font::Paint14, kEmptyText);
        return least;
    }

    // The pose and the camera of this frame.
    advance_playback(controls, *body, *names);
    std::vector<Mat4> palette = preview::sample_skin_matrices(*body, controls.clip, controls.time);
    const float aspect = picture.width / std::max(picture.height, 1.0f);
    const ViewCamera camera = view_camera(controls.yaw, controls.pitch, controls.zoom, aspect, completed);

    // The frame: every preset's layers, then the body around them.
    std::vector<std::string> errors;
    {
        Locked held = lock();
        GpuCache& cache = held.cache;
        PendingFrame frame = cache.pending ? std::move(*cache.pending) : PendingFrame{};
        std::size_t layer_count = 0;
        for (const equipment::Preset& preset : presets) {
            Result<std::vector<equipment::Layer>> layers =
                equipment::layers_cached(preset, controls.sex, *body, names->rig, controls, cache.textures);
            if (!layers) {
                errors.push_back(std::move(layers).error());
                continue;
            }
            for (const equipment::Layer& layer : *layers) {
                if (frame.layers.size() <= layer_count) frame.layers.emplace_back();
                fill_layer_frame(frame.layers[layer_count++], layer, camera);
            }
        }
        frame.layers.resize(layer_count);
        fill_body_frame(frame, *body, std::move(palette), camera);
        cache.pending = std::move(frame);
    }

    // The picture itself, drawn by the painter through our own handle.
    ui::paint_callback(picture, [viewport = *this](const ui::PaintInfo& info) {
        viewport.paint(info.viewport, info.clip);
    });

    // The fixed view's frame.
    if (fixed) {
        ui::paint_rect_outline(picture, kFixedOutline, 2.0f);
        ui::paint_text("fixed-frame", {picture.x + 5, picture.y + 5}, i18n::t("Vast renderkader"), ui::Font::Paint12,
                       kFixedOutline);
    }

    // Layer errors of this frame, then the GL errors the caches keep.
    {
        Locked held = lock();
        if (held.cache.error) errors.push_back(*held.cache.error);
        for (const GpuCache& layer : held.cache.layers)
            if (layer.error) errors.push_back(*layer.error);
    }
    if (!errors.empty()) {
        std::string text;
        for (const std::string& error : errors) {
            if (!text.empty()) text += '\n';
            text += i18n::t(error);
        }
        ui::paint_text("errors", {picture.x + 12, picture.y + 12}, text, ui::Font::Paint14, ui::kStatusError);
    }
    return least;
}

}  // namespace vtr::preview_gl
