// The render contract: the checks that turn a render job into its plan and the
// `render.json` value every run folder of the job carries.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "character/camera.hpp"
#include "character/layers.hpp"
#include "exportset/atlas.hpp"
#include "project/project.hpp"
#include "project/text.hpp"
#include "render/production.hpp"

namespace vtr::production {

namespace {

constexpr std::uint32_t kMinFps = 1;
constexpr std::uint32_t kMaxFps = 240;
constexpr float kMaxClipSamples = 100000.0f;
constexpr std::uint32_t kMaxPngFiles = 500000;
constexpr std::uint64_t kMapBudgetBytes = std::uint64_t{16} << 30;  // 16 GiB of target-size maps
constexpr std::uint64_t kBytesPerImage = 16;                        // four RGBA8 maps per view pixel
constexpr std::size_t kPresetVertexLimit = 80000;
constexpr std::size_t kMaxProjectId = 128;
constexpr std::size_t kMaxProjectName = 256;
constexpr std::size_t kTokenChars = 48;

constexpr std::string_view kAlpha = "straight, opaque/cutout, coverage resolve";
constexpr std::string_view kDiffuse = "unlit sRGB albedo × vertex color, linear-light detail resolve";
constexpr std::string_view kNormalSpace = "view (+Y up), PNG rows top-down";
constexpr std::string_view kSampling =
    "clip -> frame (t=frame/fps) -> pitch -> yaw -> pass; ceil(duration*fps) snapped within "
    "4*f32_epsilon*max(1,samples) of an integer to omit floating terminal duplicates; root motion retained";
constexpr std::string_view kSpecular = "linear scalar; body defaults zero";
constexpr std::string_view kYawZero = "camera on +Z";

bool is_lower_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A single-precision quantity as the contract stores it: widened exactly to
// double, so it is written with the shortest digits of that double.
json::Value widened(float v) { return json::Value(static_cast<double>(v)); }

template <class T, std::size_t N>
json::Value array_of(const std::array<T, N>& items) {
    json::Value a = json::Value::array();
    for (const T& item : items) a.push_back(json::Value(item));
    return a;
}

// The render contract's JSON object; every object keeps its keys in byte order.
json::Value contract_json(const RenderJob& job, const Plan& plan, std::string_view set, const PivotSource& pivot,
                          json::Value equipment_preset, float near, float far) {
    json::Value body_model = json::Value::object();
    body_model.set("path", job.body_model.path);
    body_model.set("sha256", job.body_model.sha256);

    json::Value clips = json::Value::array();
    for (std::size_t i = 0; i < plan.clips.size(); ++i) {
        const ClipPlan& clip = plan.clips[i];
        // The bind pose of a body without clips has no clip to take a duration from.
        const float duration = i < job.body.clips.size() ? job.body.clips[i].duration : 0.0f;
        json::Value entry = json::Value::object();
        entry.set("duration", widened(duration));
        entry.set("frames", clip.frames);
        entry.set("name", clip.name);
        entry.set("token", clip.token);
        clips.push_back(std::move(entry));
    }

    json::Value project = json::Value::object();
    project.set("id", job.project_id);
    project.set("name", job.project_name);

    json::Value target = json::Value::array();
    target.push_back(job.target_width);
    target.push_back(job.target_height);

    json::Value v = json::Value::object();
    v.set("alpha", kAlpha);
    v.set("body_model", std::move(body_model));
    v.set("camera_distance", widened(camera::kEyeDistance));
    v.set("clips", std::move(clips));
    v.set("depth", job.depth.description());
    v.set("depth_bits", static_cast<unsigned>(job.depth.bits));
    v.set("depth_encoding", depth_encoding_to_value(job.depth.encoding));
    v.set("depth_far", widened(far));
    v.set("depth_near", widened(near));
    v.set("diffuse", kDiffuse);
    v.set("equipment_preset", std::move(equipment_preset));
    v.set("far", widened(far));
    v.set("format_version", kContractVersion);
    v.set("fps", job.fps);
    v.set("framing", camera_framing_to_value(job.framing));
    v.set("highres_scale", kHighresScale);
    v.set("images", plan.images);
    v.set("near", widened(near));
    v.set("normal_space", kNormalSpace);
    v.set("pass_order", array_of(kPassOrder));
    v.set("passes", plan.passes);
    v.set("pitches", array_of(kPitches));
    v.set("pivot_source", pivot_source_to_value(pivot));
    v.set("png_files", plan.png_files);
    v.set("project", std::move(project));
    v.set("sampling", kSampling);
    v.set("saved_maps", array_of(kSavedMaps));
    v.set("semi_transparency", job.semi_transparency);
    v.set("set", set);
    v.set("sex", sex_name(job.sex));
    v.set("specular", kSpecular);
    v.set("status", "incomplete");
    v.set("target", std::move(target));
    v.set("yaw_step", std::uint32_t{30});
    v.set("yaw_zero", kYawZero);
    v.set("yaws", array_of(kYaws));
    return v;
}

}  // namespace

// ---- Plan ------------------------------------------------------------------------

std::uint32_t frame_count(std::uint32_t fps, float duration) {
    const double x = static_cast<double>(fps) * static_cast<double>(duration);
    const double r = std::round(x);  // halves away from zero
    const double tolerance = std::max(x, 1.0) * 0x1p-21;
    const double frames = std::fabs(x - r) <= tolerance ? r : std::ceil(x);
    return static_cast<std::uint32_t>(std::max(frames, 1.0));
}

std::string clip_token(std::size_t index, std::string_view name) {
    std::string mapped;
    std::size_t at = 0;
    for (std::size_t n = 0; n < kTokenChars && at < name.size(); ++n) {
        const char32_t c = text::next_scalar(name, at);
        if (c >= 'A' && c <= 'Z') mapped.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped.push_back(static_cast<char>(c));
        else mapped.push_back('-');
    }
    if (mapped.empty()) mapped = "animation";
    return fmt::format("clip{:03}-{}", index, mapped);
}

Result<Plan> plan(const RenderJob& job, std::uint32_t fps) {
    if (fps < kMinFps || fps > kMaxFps) return Err("fps moet 1–240 zijn");

    Plan out;
    if (job.body.clips.empty()) {
        out.clips.push_back(ClipPlan{"", "clip000-bind", 1});
    } else {
        out.clips.reserve(job.body.clips.size());
        for (std::size_t i = 0; i < job.body.clips.size(); ++i) {
            const preview::PreviewClip& clip = job.body.clips[i];
            const float d = clip.duration;
            if (!std::isfinite(d) || d < 0.0f || static_cast<float>(fps) * d > kMaxClipSamples) {
                return Err("ongeldige of te lange animatie");
            }
            out.clips.push_back(ClipPlan{clip.name, clip_token(i, clip.name), frame_count(fps, d)});
        }
    }

    // Totals in 32 bits, each step checked.
    std::uint32_t frames = 0;
    for (const ClipPlan& clip : out.clips) {
        if (__builtin_add_overflow(frames, clip.frames, &frames)) return Err("te veel frames");
    }
    if (__builtin_mul_overflow(frames, kViewsPerFrame, &out.images)) return Err("te veel beelden");
    if (__builtin_mul_overflow(out.images, std::uint32_t{kPassOrder.size()}, &out.passes)) {
        return Err("te veel passes");
    }
    // images x 4 cannot overflow where images x 6 did not.
    out.png_files = out.images * static_cast<std::uint32_t>(kSavedMaps.size());
    if (out.png_files > kMaxPngFiles) return Err("batch groter dan 500000 uitvoerbestanden");
    return out;
}

// ---- Contract --------------------------------------------------------------------

Result<Contract> contract(RenderJob job) {
    // 1. Framing ranges, on the framing as the project gives it.
    if (Status framing = job.framing.validate(); !framing) return framing.failure();
    // 2. Depth bits.
    if (job.depth.bits != 8 && job.depth.bits != 16) return Err("depth_bits moet 8 of 16 zijn");
    // 3. Pivot and depth range filled in from the body.
    const camera::Resolved resolved = camera::resolve(job.body, job.framing);
    job.framing = resolved.framing;
    // 4. Cell size.
    if (job.target_width < 1 || job.target_width > 256 || job.target_height < 1 || job.target_height > 256) {
        return Err("8× highres vereist targetafmetingen 1–256");
    }
    // 5, 6. Equipment that can be worn by this body and sex.
    if (job.equipment) {
        if (!job.body.rig.is_skinned()) {
            return Err("statisch lichaam zonder skeleton: equipment kan niet aan een bot hangen");
        }
        if (Status valid = job.equipment->validate_with(kPresetVertexLimit); !valid) return valid.failure();
        if (!job.equipment->applies[index(job.sex)]) return Err("equipment niet geldig voor dit geslacht");
        if (job.equipment->attachments.empty()) return Err("equipment heeft geen onderdelen");
    }
    // 7. The plan.
    Result<Plan> planned = plan(job, job.fps);
    if (!planned) return planned.failure();
    // 8. Target-size maps of the whole batch, in 64 bits.
    std::uint64_t map_bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{job.target_width} * job.target_height,
                               std::uint64_t{planned->images} * kBytesPerImage, &map_bytes) ||
        map_bytes > kMapBudgetBytes) {
        return Err("batch groter dan 16 GiB ongecomprimeerde targetmaps");
    }
    // 9. The set.
    std::string set = job.equipment ? job.equipment->name : std::string("body");
    // 10. The atlas of the plan.
    if (auto layout = atlas::AtlasLayout::for_plan(planned->clips, job.target_width, job.target_height, job.sex, set);
        !layout) {
        return layout.failure();
    }
    // 11, 12. The project as the export set names it.
    if (job.project_id.empty() || job.project_id.size() > kMaxProjectId) {
        return Err("project.id ongeldig voor export-identiteit");
    }
    if (job.project_name.size() > kMaxProjectName) return Err("project.name te lang voor export-identiteit");
    // 13, 14. The body model's identity; the path is recorded as the job holds it.
    if (!is_lower_hex_digest(job.body_model.sha256)) return Err("body_model.sha256 ongeldig");
    if (auto path = portable_relative(job.body_model.path); !path) return path.failure();
    // 15. The equipment's identity: both or neither.
    json::Value equipment_preset;
    if (job.equipment && job.equipment_sha256 && is_lower_hex_digest(*job.equipment_sha256)) {
        equipment_preset = json::Value::object();
        equipment_preset.set("name", job.equipment->name);
        equipment_preset.set("sha256", *job.equipment_sha256);
    } else if (job.equipment || job.equipment_sha256) {
        return Err("equipment fingerprint past niet bij de job");
    }
    // 16. Near and far planes of the resolved framing.
    const auto [near, far] = depth_range(job.framing);
    // A longer clip name would pass everything here and fail only the export
    // set's own check, after the whole run has been rendered. The refusal
    // says which clip, since every render of the body fails the same way.
    for (const ClipPlan& clip : planned->clips) {
        if (clip.name.size() > preview::kMaxClipNameBytes)
            return Err(fmt::format("clipnaam te lang: '{}' telt {} bytes, maximaal {}", text::excerpt_line(clip.name),
                                   clip.name.size(), preview::kMaxClipNameBytes));
    }
    // 17. The contract.
    json::Value value = contract_json(job, *planned, set, resolved.pivot_source, std::move(equipment_preset), near, far);
    return Contract{std::move(job), std::move(*planned), std::move(set), std::move(value)};
}

Status check_parts(const Contract& contract) {
    const RenderJob& job = contract.job;
    if (!job.equipment) return {};
    return equipment::check_fit(*job.equipment, job.sex, job.body);
}

}  // namespace vtr::production
