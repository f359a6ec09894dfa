#include "character/camera.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "project/numeric.hpp"

namespace vtr::camera {

namespace {

constexpr std::uint32_t kMinDepthMilli = 100;
constexpr std::uint32_t kMaxDepthMilli = 19000;
constexpr std::int32_t kHeightLimitMilli = 10000;
constexpr const char* kNoGeometry = "Model zonder geldige geometrie";

float length(const Vec3& a, const Vec3& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// One vertex skinned with a palette. Influences of weight 0 are skipped; a joint
// outside the palette keeps the point where it is. The sum is not divided by the
// weight sum; without any positive weight sum the point stays unchanged.
Vec3 skin_point(const Vec3& p, const std::array<std::uint16_t, 4>& joints, const preview::Vec4& weights,
                std::span<const Mat4> palette) {
    Vec3 sum = {0.0f, 0.0f, 0.0f};
    float weight_sum = 0.0f;
    for (std::size_t i = 0; i < 4; ++i) {
        const float w = weights[i];
        if (w == 0.0f) continue;
        const std::size_t k = joints[i];
        if (k < palette.size()) {
            const Mat4& m = palette[k];
            sum[0] += w * (m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12]);
            sum[1] += w * (m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13]);
            sum[2] += w * (m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]);
        } else {
            sum[0] += w * p[0];
            sum[1] += w * p[1];
            sum[2] += w * p[2];
        }
        weight_sum += w;
    }
    return weight_sum > 0.0f ? sum : p;
}

// Every vertex skinned into `out` (resized to the vertex count, reused across
// poses). A vertex without influence entries hangs fully on joint 0.
void skin_all(const PreviewCharacter& c, std::span<const Mat4> palette, std::vector<Vec3>& out) {
    constexpr std::array<std::uint16_t, 4> kNoJoints = {0, 0, 0, 0};
    constexpr preview::Vec4 kNoWeights = {1.0f, 0.0f, 0.0f, 0.0f};
    out.resize(c.positions.size());
    for (std::size_t v = 0; v < c.positions.size(); ++v) {
        const auto& joints = v < c.joint_indices.size() ? c.joint_indices[v] : kNoJoints;
        const auto& weights = v < c.weights.size() ? c.weights[v] : kNoWeights;
        out[v] = skin_point(c.positions[v], joints, weights, palette);
    }
}

// Depth of the view volume when the arms cannot be measured: 1.8 times the
// larger of the x and y extents of the points (1 when that is not a finite
// positive value).
float extent_depth(std::span<const Vec3> points) {
    constexpr float kMax = std::numeric_limits<float>::max();
    float min_x = kMax, max_x = -kMax, min_y = kMax, max_y = -kMax;
    for (const Vec3& p : points) {
        if (std::isfinite(p[0])) { min_x = std::min(min_x, p[0]); max_x = std::max(max_x, p[0]); }
        if (std::isfinite(p[1])) { min_y = std::min(min_y, p[1]); max_y = std::max(max_y, p[1]); }
    }
    // Without any finite coordinate an extent is -infinity.
    float e = std::fmax(max_x - min_x, max_y - min_y);
    if (!(std::isfinite(e) && e > 0.0f)) e = 1.0f;
    return 2.0f * (0.4f * e) + e;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Whether a lower-cased name, split at every byte that is not a letter or digit,
// has `token` as one of its parts.
bool has_token(std::string_view name, std::string_view token) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const bool sep = i == name.size() || !((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9'));
        if (!sep) continue;
        if (name.substr(start, i - start) == token) return true;
        start = i + 1;
    }
    return false;
}

// `s` lower-cased (ASCII letters only) into `out`, whose storage is reused.
void ascii_lower(std::string_view s, std::string& out) {
    out.assign(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
}

// The points of the rest pose (see rest_points), skinned into buffers the
// thread reuses, since every framed view asks for them; valid until the next
// call on this thread.
std::span<const Vec3> rest_points_reused(const PreviewCharacter& character) {
    if (!character.rig.is_skinned() || character.joints.empty()) return character.positions;
    thread_local std::vector<Mat4> palette;
    thread_local std::vector<Vec3> points;
    palette.resize(character.joints.size());
    for (std::size_t j = 0; j < palette.size(); ++j) {
        const Mat4 world = preview::rest_joint_world(character, j).value_or(preview::kIdentity);
        const Mat4& inverse_bind = j < character.inverse_binds.size() ? character.inverse_binds[j] : preview::kIdentity;
        palette[j] = preview::mul(world, inverse_bind);
    }
    skin_all(character, palette, points);
    return points;
}

// The 60 view matrices of the fit, pitch-major, around the pivot height p.
std::vector<Mat4> fit_views(float p) {
    std::vector<Mat4> views;
    views.reserve(kPitches.size() * kYaws.size());
    for (float pitch : kPitches)
        for (float yaw : kYaws) views.push_back(preview::view_matrix(eye_position(p, yaw, pitch), {0.0f, p, 0.0f}));
    return views;
}

// Running bounds of projected points over all views and poses.
struct ScreenBounds {
    float min_y = std::numeric_limits<float>::infinity();
    float max_y = -std::numeric_limits<float>::infinity();
    float max_abs_x = 0.0f;

    void add(std::span<const Mat4> views, std::span<const Vec3> points) {
        for (const Vec3& q : points) {
            for (const Mat4& v : views) {
                const float x = v[0] * q[0] + v[4] * q[1] + v[8] * q[2] + v[12];
                const float y = v[1] * q[0] + v[5] * q[1] + v[9] * q[2] + v[13];
                if (!std::isfinite(x) || !std::isfinite(y)) continue;
                min_y = std::min(min_y, y);
                max_y = std::max(max_y, y);
                max_abs_x = std::max(max_abs_x, std::fabs(x));
            }
        }
    }
};

// Lowest and highest finite height of the points in millimetres, clamped.
Result<HeightBounds> height_bounds(std::span<const Vec3> points) {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (const Vec3& p : points) {
        if (!std::isfinite(p[1])) continue;
        lo = std::min(lo, p[1]);
        hi = std::max(hi, p[1]);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) return Err(kNoGeometry);
    const auto milli = [](float y) {
        return std::clamp(round_to<std::int32_t>(y * 1000.0f), -kHeightLimitMilli, kHeightLimitMilli);
    };
    return HeightBounds{milli(lo), milli(hi)};
}

}  // namespace

Vec3 eye_position(float pivot_y, float yaw_deg, float pitch_deg) {
    const float yaw = yaw_deg * kDegToRad;
    const float pitch = pitch_deg * kDegToRad;
    return {kEyeDistance * std::cos(pitch) * std::sin(yaw), pivot_y + kEyeDistance * std::sin(pitch),
            kEyeDistance * std::cos(pitch) * std::cos(yaw)};
}

Resolved resolve(const PreviewCharacter& character, CameraFraming framing) {
    return resolve(character, framing, framing.depth_range_milli ? std::nullopt : arm_measure(character));
}

Resolved resolve(const PreviewCharacter& character, CameraFraming framing, const std::optional<ArmMeasure>& arms) {
    // A skinned body is measured in the rest pose it is drawn in: its raw
    // positions lie in bind or geometry space, which can differ from the drawn
    // size by any factor. Posed once, and only when a rule needs the points.
    std::optional<std::span<const Vec3>> rest;
    const auto rest_pose = [&] {
        if (!rest) rest = rest_points_reused(character);
        return *rest;
    };

    // Depth range: the reach of both arms around the shoulders, else the body's size.
    if (!framing.depth_range_milli) {
        float depth;
        if (arms) depth = 2.0f * arms->arm + (arms->span + 2.0f * arms->arm);
        else depth = extent_depth(rest_pose());
        framing.depth_range_milli = std::clamp(round_to<std::uint32_t>(depth * 1000.0f), kMinDepthMilli, kMaxDepthMilli);
    }

    // Pivot: the user's choice, else the middle of the rest-pose height.
    if (framing.pivot_y_milli) return {PivotSource{}, framing};
    Resolved out;
    if (auto bounds = height_bounds(rest_pose())) {
        framing.pivot_y_milli = (bounds->min_y_milli + bounds->max_y_milli) / 2;
        out.pivot_source.kind = PivotSource::Kind::BoundsCenter;
        out.pivot_source.min_y_milli = bounds->min_y_milli;
        out.pivot_source.max_y_milli = bounds->max_y_milli;
    } else {
        framing.pivot_y_milli = framing.center_y_milli;
        out.pivot_source.kind = PivotSource::Kind::Fallback;
        out.pivot_source.reason = std::move(bounds).error();
    }
    out.framing = framing;
    return out;
}

ViewMatrices matrices(const CameraFraming& framing, float yaw_deg, float pitch_deg, float aspect) {
    const float p = static_cast<float>(framing.pivot_y_milli.value_or(framing.center_y_milli)) / 1000.0f;
    const float c = static_cast<float>(framing.center_y_milli) / 1000.0f;
    const auto [near, far] = depth_range(framing);

    ViewMatrices out;
    out.view = preview::view_matrix(eye_position(p, yaw_deg, pitch_deg), {0.0f, p, 0.0f});

    const float h = static_cast<float>(framing.height_milli) / 2000.0f;
    Mat4& m = out.projection;
    m.fill(0.0f);
    m[0] = 1.0f / (aspect * h);
    m[5] = 1.0f / h;
    m[10] = -2.0f / (far - near);
    // Shifts the image so that the centre height, seen level, lands on the image
    // centre while the camera still orbits the pivot.
    m[13] = (p - c) / h;
    m[14] = -(far + near) / (far - near);
    m[15] = 1.0f;
    return out;
}

std::optional<ArmMeasure> arm_measure(const PreviewCharacter& character) {
    if (!character.rig.is_skinned() || character.joint_names.empty()) return std::nullopt;

    // Slots: right upper arm, right hand, left upper arm, left hand. The first
    // joint with a rest matrix fills a slot.
    std::array<std::optional<Vec3>, 4> slots;
    thread_local std::string name;  // measured whenever a view is framed: one buffer for every name
    for (std::size_t i = 0; i < character.joint_names.size(); ++i) {
        ascii_lower(character.joint_names[i], name);
        std::size_t kind;
        if (contains(name, "upperarm") || contains(name, "upper_arm") || contains(name, "arm_upper")) kind = 0;
        else if (contains(name, "hand") && !contains(name, "handle")) kind = 1;
        else continue;

        const bool left = contains(name, "left") || has_token(name, "l") || name.starts_with("l_");
        const bool right = contains(name, "right") || has_token(name, "r") || name.starts_with("r_");
        if (left == right) continue;

        auto& slot = slots[(left ? 2 : 0) + kind];
        if (slot) continue;
        if (const auto world = preview::rest_joint_world(character, i)) slot = Vec3{(*world)[12], (*world)[13], (*world)[14]};
    }
    if (!slots[0] || !slots[1] || !slots[2] || !slots[3]) return std::nullopt;

    const Vec3 &ru = *slots[0], &rh = *slots[1], &lu = *slots[2], &lh = *slots[3];
    const float arm = ((length(ru, rh) + length(lu, lh)) * 0.5f) * 1.2f;
    const float span = length(lu, ru);
    if (!std::isfinite(arm) || arm == 0.0f || !std::isfinite(span)) return std::nullopt;
    return ArmMeasure{span, arm};
}

std::vector<Vec3> rest_points(const PreviewCharacter& character) {
    const std::span<const Vec3> points = rest_points_reused(character);
    return {points.begin(), points.end()};
}

Result<HeightBounds> rest_bounds_y(const PreviewCharacter& character) { return height_bounds(rest_points(character)); }

Result<std::optional<Envelope>> animation_envelope(const PreviewCharacter& character, CameraFraming framing,
                                                   std::uint32_t fps, float aspect, float relative_margin,
                                                   float absolute_margin) {
    const CameraFraming resolved = resolve(character, framing).framing;
    const float p = static_cast<float>(*resolved.pivot_y_milli) / 1000.0f;
    const std::vector<Mat4> views = fit_views(p);
    ScreenBounds bounds;

    if (character.rig.is_skinned() && !character.clips.empty()) {
        const float rate = static_cast<float>(fps == 0 ? 1 : fps);
        const float dt = 1.0f / rate;
        // Refuse a clip a render would refuse before sampling any of them.
        for (const preview::PreviewClip& clip : character.clips)
            if (rate * clip.duration > kMaxClipFrames) return Err(kClipTooLong);

        // Every frame of every clip, projected as soon as it is posed.
        std::vector<Vec3> pose;
        for (const preview::PreviewClip& clip : character.clips) {
            const std::uint64_t frames = std::max<std::uint64_t>(saturate_cast<std::uint64_t>(std::ceil(clip.duration / dt)), 1);
            for (std::uint64_t j = 0; j < frames; ++j) {
                const float t = static_cast<float>(j) * dt;
                const std::vector<Mat4> palette = preview::sample_skin_matrices(character, clip.name, t);
                skin_all(character, palette, pose);
                bounds.add(views, pose);
            }
        }
    } else if (character.rig.is_skinned()) {
        // Without clips a skinned body is drawn in its rest pose.
        bounds.add(views, rest_points(character));
    } else {
        bounds.add(views, character.positions);
    }
    if (!std::isfinite(bounds.min_y) || !std::isfinite(bounds.max_y)) return std::optional<Envelope>{};

    // Fit: the larger of the vertical extent and the width scaled by the aspect.
    const float centre = p + (bounds.min_y + bounds.max_y) * 0.5f;
    const float need = std::fmax(bounds.max_y - bounds.min_y, 2.0f * bounds.max_abs_x / std::fmax(aspect, 0.000001f));
    const float height =
        2.0f * std::fmax(absolute_margin, 0.0f) + (2.0f * std::fmax(relative_margin, 0.0f) + 1.0f) * need;
    return std::optional<Envelope>{Envelope{saturate_cast<std::uint32_t>(std::ceil(height * 1000.0f)),
                                            round_to<std::int32_t>(centre * 1000.0f)}};
}

}  // namespace vtr::camera
