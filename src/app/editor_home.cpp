// The project home and body detail screens: the project's name, bodies and
// render settings with the "Render alles" batch; one body's camera framing,
// its render, its progress and the live 3D view.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "app/editor_panels.hpp"
#include "app/i18n.hpp"
#include "app/sex_words.hpp"
#include "character/camera.hpp"
#include "project/text.hpp"

namespace vtr::editor {
namespace {

constexpr ui::Color kAmber{230, 190, 90, 255};
constexpr float kBeforePreview2d = 8;  // points between the pass image and the 2D preview row

// A size or frame-rate text: an optional "+" and one or more ASCII digits
// that fit 32 bits; anything else counts as 0.
std::uint32_t parse_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// Metres shown in a field back to the whole millimetres the project stores,
// rounded half away from zero and held within the stored type.
std::uint32_t milli_u32(float metres) {
    const double milli = std::round(static_cast<double>(metres) * 1000.0);
    if (!(milli > 0)) return 0;
    return milli >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(milli);
}

std::int32_t milli_i32(float metres) {
    const double milli = std::round(static_cast<double>(metres) * 1000.0);
    if (std::isnan(milli)) return 0;
    if (milli <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (milli >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(milli);
}

// The number of distinct depths a format stores, as text (up to 2^48).
std::string depth_levels(std::uint8_t bits, DepthEncoding encoding) {
    const std::uint64_t b = bits;
    switch (encoding) {
    case DepthEncoding::Gray: return std::to_string(std::uint64_t{1} << b);
    case DepthEncoding::RgbBands: return std::to_string(3 * ((std::uint64_t{1} << b) - 1) + 1);
    case DepthEncoding::RgbPacked: return std::to_string(std::uint64_t{1} << (3 * b));
    }
    return "0";
}

const char* encoding_name(DepthEncoding encoding) {
    switch (encoding) {
    case DepthEncoding::Gray: return "Grijs";
    case DepthEncoding::RgbBands: return "RGB-banden";
    case DepthEncoding::RgbPacked: return "RGB-gepakt (nearest, lossless)";
    }
    return "";
}

// "Depth-map": bit depth and encoding, with the number of levels they give.
void depth_map_row(RenderSettings& render) {
    std::uint8_t bits = render.depth_bits;
    DepthEncoding encoding = render.depth_encoding;
    {
        ui::Scope row = ui::row("depth-map");
        ui::label("label", i18n::t("Depth-map"));
        ui::same_line();
        ui::next_width(90);
        if (ui::Scope list = ui::combo("bits", i18n::t("{}-bit", bits))) {
            for (std::uint8_t choice : {std::uint8_t{8}, std::uint8_t{16}}) {
                ui::Scope entry = ui::keyed(choice);
                if (ui::selectable("bits", i18n::t("{}-bit", choice), bits == choice, true)) bits = choice;
            }
        }
        ui::same_line();
        ui::next_width(230);
        if (ui::Scope list = ui::combo("encoding", i18n::t(encoding_name(encoding)))) {
            for (DepthEncoding choice : {DepthEncoding::Gray, DepthEncoding::RgbBands, DepthEncoding::RgbPacked}) {
                ui::Scope entry = ui::keyed(static_cast<std::size_t>(choice));
                if (ui::selectable("encoding", i18n::t(encoding_name(choice)), encoding == choice, true))
                    encoding = choice;
            }
        }
        if (bits == 8 || bits == 16) {
            ui::same_line();
            ui::weak_label("levels", i18n::t("{} niveaus", depth_levels(bits, encoding)));
        }
    }
    if (encoding == DepthEncoding::RgbPacked)
        ui::weak_label("packed-note", i18n::t("RGB-gepakt vereist nearest sampling, geen mipmaps en lossless opslag "
                                              "(geen texturecompressie)."));
    render.depth_bits = bits;
    render.depth_encoding = encoding;
}

// The import overview of one body model, closed at first.
void import_overview(const Result<model_import::ImportedModel>& imported, const char* row_label) {
    // The title stays as the program writes it, in every language; made on
    // the stack, as it is drawn every frame
    fmt::memory_buffer title;
    fmt::format_to(std::back_inserter(title), "Importoverzicht {}", row_label);
    if (!ui::collapsing("import-overview", std::string_view(title.data(), title.size()))) return;
    ui::Scope lines = ui::keyed("import-lines");
    if (!imported) {
        ui::wrapped_label("error", i18n::t(imported.error()), ui::kStatusError);
        return;
    }
    const model_import::ImportedModel& model = *imported;
    // A name is put on one line before the line is translated, so the line
    // matches its catalogue row whatever the name holds, and marked as a run
    // of its own, so a right-to-left name leaves the line left to right.
    const auto name = [](std::string_view name) { return text::Name{ui::shown_head(name)}; };
    // The lines in order: meshes, materials, textures, the joint count,
    // clips, notes; only those in view are made and laid out.
    const std::size_t materials = model.meshes.size();
    const std::size_t textures = materials + model.materials.size();
    const std::size_t joints = textures + model.textures.size();
    const std::size_t clips = joints + 1;
    const std::size_t notes = clips + model.clips.size();
    const auto text_of = [&](std::size_t n) -> std::string_view {
        if (n < materials) {
            const auto& mesh = model.meshes[n];
            return i18n::t("{}: {} vertices, {} driehoeken", name(mesh.name), mesh.vertices, mesh.triangles);
        }
        if (n < textures) return i18n::t("materiaal {}", name(model.materials[n - materials].name));
        if (n < joints) {
            const auto& texture = model.textures[n - textures];
            return i18n::t("texture {}: {}×{}", name(texture.label), texture.width, texture.height);
        }
        if (n < clips) return i18n::t("{} joints", model.joints.size());
        if (n < notes) {
            const auto& clip = model.clips[n - clips];
            return i18n::t("{}: {:.2f} s", name(clip.name), clip.duration);
        }
        return i18n::t(model.notes[n - notes]);
    };
    // Each line is cut to the panel, whole on hover, whatever a name's length.
    ui::visible_rows(notes + model.notes.size(), ui::text_row_height(), [&](std::size_t n) {
        ui::Scope key = ui::keyed(n);
        ui::fitted_label("line", text_of(n));
    });
}

// The framing of one sex: height, centre and pivot, the fit to every clip,
// and whether the 3D view shows the render's frame. The failure of the fit,
// if any.
std::optional<std::string> framing_row(CameraFraming& framing, bool& fixed_frame,
                                       const std::optional<camera::Resolved>& resolved,
                                       const preview::PreviewCharacter* body, float aspect, std::uint32_t fps) {
    std::optional<std::string> failure;
    float height = static_cast<float>(framing.height_milli) / 1000.0f;
    if (ui::drag_float("height", height, 0.01f, 0.1f, 10.0f)) framing.height_milli = milli_u32(height);
    ui::same_line();
    ui::label("height-label", i18n::t("Vaste renderhoogte (m)"));

    float centre = static_cast<float>(framing.center_y_milli) / 1000.0f;
    if (ui::drag_float("centre", centre, 0.01f, -10.0f, 10.0f)) framing.center_y_milli = milli_i32(centre);
    ui::same_line();
    ui::label("centre-label", i18n::t("Centrum Y (m)"));

    const std::int32_t pivot_milli = resolved && resolved->framing.pivot_y_milli ? *resolved->framing.pivot_y_milli
                                     : framing.pivot_y_milli                     ? *framing.pivot_y_milli
                                                                                 : framing.center_y_milli;
    float pivot = static_cast<float>(pivot_milli) / 1000.0f;
    if (ui::drag_float("pivot", pivot, 0.01f, -10.0f, 10.0f)) framing.pivot_y_milli = milli_i32(pivot);
    ui::same_line();
    ui::label("pivot-label", i18n::t("Pivot Y (m)"));

    // Back to the automatic pivot
    if (framing.pivot_y_milli) {
        if (ui::button("auto-pivot", i18n::t("Auto midden"))) framing.pivot_y_milli.reset();
        ui::hover_text(i18n::t("Wis handmatige pivot; gebruik het midden van het model (rustpose)"));
    }

    // Once: height and centre that hold every frame of every clip
    if (body != nullptr) {
        if (ui::button("envelope", i18n::t("Omhullende animaties"))) {
            const auto envelope = camera::animation_envelope(*body, framing, fps, aspect, 0.05f, 0.0f);
            if (!envelope) {
                failure = envelope.error();
            } else if (*envelope) {
                framing.height_milli = std::clamp<std::uint32_t>((*envelope)->height_milli, 100, 10000);
                framing.center_y_milli = std::clamp<std::int32_t>((*envelope)->center_y_milli, -10000, 10000);
            }
        }
        ui::hover_text(
            i18n::t("Eenmalig: hoogte en centrum zo dat alle clips, frames en 60 hoeken binnen het kader "
                    "vallen (+5% marge). Daarna weer vast; geen autozoom."));
    }
    ui::checkbox("fixed-frame", i18n::t("Vast renderkader tonen"), fixed_frame);
    return failure;
}

// The depth of the view volume: derived from the body, or as set.
void depth_range_row(CameraFraming& framing, const std::optional<camera::Resolved>& resolved) {
    const std::uint32_t automatic =
        resolved && resolved->framing.depth_range_milli ? *resolved->framing.depth_range_milli : 100;
    ui::label("depth-label", i18n::t("Dieptebereik (m)"));
    {
        ui::Scope row = ui::row("depth-range");
        bool is_auto = !framing.depth_range_milli;
        if (ui::checkbox("auto", i18n::t("automatisch"), is_auto)) {
            if (is_auto)
                framing.depth_range_milli.reset();
            else
                framing.depth_range_milli = automatic;
        }
        ui::hover_text(i18n::t("T-pose spanwijdte + één armlengte marge aan elke kant, rond de pivot"));
        ui::same_line();
        ui::Scope off = ui::disabled(!framing.depth_range_milli);
        float range = static_cast<float>(framing.depth_range_milli.value_or(automatic)) / 1000.0f;
        if (ui::drag_float("range", range, 0.01f, 0.1f, 19.0f) && framing.depth_range_milli)
            framing.depth_range_milli = milli_u32(range);
    }
    const double d = framing.depth_range_milli.value_or(automatic);
    ui::weak_label("near-far", i18n::t("near {:.3f} m · far {:.3f} m (vast voor alle frames, hoeken en equipment)",
                                       10.0 - d / 2000.0, 10.0 + d / 2000.0));
}

// Where the orbit's pivot comes from.
void pivot_line(const std::optional<camera::Resolved>& resolved) {
    if (!resolved) {
        ui::label("pivot-line", i18n::t("Laad een glTF/GLB-, FBX- of OBJ-lichaam om de pivot te bepalen."));
        return;
    }
    const double y = resolved->framing.pivot_y_milli.value_or(resolved->framing.center_y_milli) / 1000.0;
    std::string_view text;
    switch (resolved->pivot_source.kind) {
    case PivotSource::Kind::Manual: text = i18n::t("Vaste pivot Y {:.3f} m", y); break;
    case PivotSource::Kind::BoundsCenter:
        text = i18n::t("Pivot in het midden van het model: Y {:.3f} m (rustpose)", y);
        break;
    case PivotSource::Kind::Fallback:
        text = i18n::t("{}; centrum Y {:.3f} m als fallback — stel de pivot handmatig in",
                       resolved->pivot_source.reason, y);
        break;
    }
    ui::label("pivot-line", text);
}

// The warnings a batch item ended with; null when it had none.
const LabelledWarnings* warnings_of(const RenderAllSummary& summary, std::string_view label) {
    for (const LabelledWarnings& item : summary.warnings) {
        if (item.label == label) return &item;
    }
    return nullptr;
}

// One body row of the project home: the `model` of `sex`, the buttons that
// choose it and open its detail screen, and its import overview.
void body_row(Sex sex, const char* row_label, const char* choose_label, const char* open_label,
              const std::optional<std::string>* model,
              const std::optional<Result<model_import::ImportedModel>>& imported, ScreenRequests& requests) {
    ui::Scope key = ui::keyed(sex_name(sex));
    {
        ui::Scope row = ui::row("body-row");
        ui::label("label", i18n::t(row_label));
        ui::same_line();
        ui::label("model", model && *model ? **model : i18n::t("geen model"));
        ui::same_line();
        if (ui::button("choose", i18n::t(choose_label)))
            requests.dialog = dialogs::DialogPurpose{dialogs::DialogPurpose::BodyModel{sex}};
        ui::same_line();
        if (ui::button("open", i18n::t(open_label))) requests.open_body = sex;
    }
    if (imported) import_overview(*imported, row_label);
}

}  // namespace

std::optional<preview_gl::FixedFraming> shown_framing(const EditorApp& app) {
    if (!app.fixed_frame || !app.session.project) return std::nullopt;
    const RenderSettings& render = app.session.project->project.render;
    return preview_gl::FixedFraming{render.framing[index(app.controls.sex)], render.target_width, render.target_height};
}

ScreenRequests project_home(ProjectFile* project, const BodyImports& imports, std::string& width_text,
                            std::string& height_text, std::string& fps_text) {
    ScreenRequests requests;
    ui::heading("title", "Body");

    // The project's name
    if (project) {
        ui::Scope row = ui::row("name-row");
        ui::label("name-label", i18n::t("Naam"));
        ui::same_line();
        ui::next_width(-1);
        ui::text_field("name", project->name);
    }

    // The two bodies
    const auto model = [&](Sex sex) { return project ? &body_model(*project, sex) : nullptr; };
    body_row(Sex::Male, sex_title(Sex::Male), "Kies man", "Open man", model(Sex::Male), imports[0], requests);
    body_row(Sex::Female, sex_title(Sex::Female), "Kies vrouw", "Open vrouw", model(Sex::Female), imports[1], requests);
    ui::spacing(8);

    // Target size and frame rate, read every frame
    {
        ui::Scope row = ui::row("size");
        ui::label("width-label", i18n::t("Breedte"));
        ui::same_line();
        ui::next_width(64);
        ui::text_field("width", width_text);
        ui::same_line();
        ui::label("height-label", i18n::t("Hoogte"));
        ui::same_line();
        ui::next_width(64);
        ui::text_field("height", height_text);
        ui::same_line();
        ui::label("fps-label", "fps");
        ui::same_line();
        ui::next_width(48);
        ui::text_field("fps", fps_text);
    }
    if (project) {
        RenderSettings& render = project->render;
        render.target_width = parse_count(width_text);
        render.target_height = parse_count(height_text);
        render.fps = parse_count(fps_text);

        // How depth is stored, atlas trimming and the body's transparency
        depth_map_row(render);
        {
            ui::Scope row = ui::row("trim");
            ui::label("trim-label", i18n::t("Atlas bijsnijden:"));
            ui::same_line();
            ui::checkbox("trim-body", i18n::t("lichaam"), render.trim_body);
            ui::same_line();
            ui::checkbox("trim-equipment", i18n::t("equipment"), render.trim_equipment);
        }
        ui::checkbox("semi-transparency", i18n::t("Semi-transparantie toegestaan (lichaam)"),
                     render.semi_transparency_body);
    }
    ui::spacing(8);
    return requests;
}

ScreenRequests render_all_button(bool busy) {
    ScreenRequests requests;
    {
        ui::Scope off = ui::disabled(busy);
        requests.render_all = ui::button("render-all", i18n::t("Render alles"));
    }
    ui::hover_text(
        i18n::t("Rendert alle lichamen en daarna al het equipment per geldig geslacht, elk naar "
                "renders/<geslacht>-<settype>-atlas/."));
    return requests;
}

void render_all_rows(const std::optional<RenderAll>& batch, const std::optional<RenderAllSummary>& last) {
    if (batch)
        ui::label("batch",
                  i18n::t("Render alles: item {}/{} · {}", batch->started, batch->total, batch->current.value_or("")));
    if (last) {
        const RenderAllSummary& summary = *last;
        ui::Scope lines = ui::keyed("summary");
        ui::label("text", summary.shown());
        // Each item's line counts the warnings it ended with, listed below it.
        // A line that renders nothing may still tell of its set: recovery may
        // have placed a run of it while another item rendered.
        const auto count = [](const LabelledWarnings& w) { return w.warnings.size() + w.unlisted; };
        const auto list = [](const LabelledWarnings* w) {
            if (w) warning_list("warnings", w->warnings, w->unlisted);
        };
        std::size_t n = 0;
        for (const std::string& label : summary.rendered) {
            ui::Scope key = ui::keyed(n++);
            const LabelledWarnings* w = warnings_of(summary, label);
            ui::label("line", w ? i18n::t("✔ {} · waarschuwingen: {}", label, count(*w)) : i18n::t("✔ {}", label));
            list(w);
        }
        for (const auto& [label, reason] : summary.skipped) {
            ui::Scope key = ui::keyed(n++);
            const LabelledWarnings* w = warnings_of(summary, label);
            ui::weak_label("line", w ? i18n::t("overgeslagen: {} — {} · waarschuwingen: {}", label, reason, count(*w))
                                     : i18n::t("overgeslagen: {} — {}", label, reason));
            list(w);
        }
        for (const auto& [label, reason] : summary.failed) {
            ui::Scope key = ui::keyed(n++);
            const LabelledWarnings* w = warnings_of(summary, label);
            ui::label("line",
                      w ? i18n::t("mislukt: {} — {} · waarschuwingen: {}", label, reason, count(*w))
                        : i18n::t("mislukt: {} — {}", label, reason),
                      ui::kStatusError);
            list(w);
        }
        for (const std::string& label : summary.not_started) {
            ui::Scope key = ui::keyed(n++);
            const LabelledWarnings* w = warnings_of(summary, label);
            ui::weak_label("line", w ? i18n::t("niet gestart: {} · waarschuwingen: {}", label, count(*w))
                                     : i18n::t("niet gestart: {}", label));
            list(w);
        }
    }
}

float preview2d_row_height() { return kBeforePreview2d + ui::button_row_height() + ui::text_row_height(); }

ScreenRequests preview2d_row() {
    ScreenRequests requests;
    ui::spacing(kBeforePreview2d);
    requests.preview2d = ui::button("preview2d", i18n::t("2D-preview"));
    ui::label("preview2d-note", i18n::t("Opent de gerenderde 2D-compositor over de resultaatmappen in renders/."));
    return requests;
}

ScreenRequests body_actions(bool has_project, bool render_running,
                            const std::optional<preview::PreviewCharacter>& editor_body) {
    ScreenRequests requests;
    // Navigation, the render and what the central area shows
    {
        ui::Scope row = ui::row("actions");
        if (ui::button("back", i18n::t("Terug")) && has_project) requests.show = Screen{Screen::ProjectHome, 0};
        if (ui::button("equipment", i18n::t("Equipment")) && has_project)
            requests.show = Screen{Screen::EquipmentList, 0};
        {
            ui::Scope busy = ui::disabled(render_running);
            requests.render = ui::button("render", i18n::t("Render alle hoeken"));
        }
        requests.live = ui::button("live", i18n::t("Live 3D"));
        requests.preview2d = ui::button("preview2d", i18n::t("2D-preview"));
    }
    if (is_static(editor_body))
        ui::wrapped_label("static-note",
                          i18n::t("{}. Render alle hoeken maakt één bindpose-sample (clip000-bind) × 60 hoeken.",
                                  editor_body->rig.as_static()->note),
                          kAmber);
    return requests;
}

ScreenRequests body_framing(RenderSettings& render, Sex sex, const preview::PreviewCharacter* body,
                            const body_names::BodyNames* names, bool& fixed_frame) {
    ScreenRequests requests;
    CameraFraming& framing = render.framing[index(sex)];
    if (names == nullptr) body = nullptr;
    std::optional<camera::Resolved> resolved;
    if (body) resolved = camera::resolve(*body, framing, names->arms);
    const float aspect = static_cast<float>(std::max<std::uint32_t>(1, render.target_width)) /
                         static_cast<float>(std::max<std::uint32_t>(1, render.target_height));
    ui::Scope frame = ui::keyed("framing");
    requests.failure = framing_row(framing, fixed_frame, resolved, body, aspect, render.fps);
    depth_range_row(framing, resolved);
    pivot_line(resolved);
    return requests;
}

float body_view(preview_gl::Viewport& viewport, preview::PreviewControls& controls,
                const std::optional<preview::PreviewCharacter>& body, const std::optional<body_names::BodyNames>& names,
                const std::optional<preview_gl::FixedFraming>& fixed) {
    if (!body || !names) {
        ui::label("no-body", i18n::t("Open een glTF/GLB-, FBX- of OBJ-lichaam voor de live 3D-weergave."));
        return ui::text_row_height();
    }
    return viewport.show_framed(controls, &*body, &*names, {}, fixed);
}

}  // namespace vtr::editor
