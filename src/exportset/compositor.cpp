#include "exportset/compositor.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "project/production.hpp"

namespace vtr::compositor {

namespace {

constexpr std::uint8_t kUncovered = 255;
constexpr float kNearFarTolerance = 1.1920929e-7f;  // 2^-23, the single-precision epsilon
constexpr float kTinyLength = 1e-10f;

ComposeError error(ComposeErrorKind kind, std::string message) { return {kind, std::move(message)}; }

// Pixel counts are 64-bit and buffer lengths are compared by division, so a
// hand-built record with absurd sizes can never make a short buffer pass.
std::uint64_t pixel_count(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::uint64_t>(width) * height;
}
template <class T>
bool holds(const std::vector<T>& buffer, std::uint64_t pixels, std::uint64_t per_pixel) {
    return buffer.size() % per_pixel == 0 && buffer.size() / per_pixel == pixels;
}

bool near_far_differ(float a, float b) {
    // A NaN on either side is a difference, never a silent match.
    return !(std::fabs(a - b) <= kNearFarTolerance);
}

struct Vec3 {
    float x, y, z;
};

float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// v / |v|, or (0, 0, 1) when v is too short to have a direction.
Vec3 normalised_or_z(Vec3 v) {
    const float length = std::sqrt(dot(v, v));
    if (!(length > kTinyLength)) return {0, 0, 1};
    return {v.x / length, v.y / length, v.z / length};
}

float clamp01(float v) {
    // NaN becomes 0 so that a hostile light never turns into an undefined byte.
    if (!(v > 0.0f)) return 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// The sRGB byte of a linear value in [0, 1] by the formula: 12.92 v up to
// 0.0031308, else 1.055 v^(1/2.4) - 0.055, times 255, rounded half away from zero.
std::uint8_t encode_srgb_byte(float v) {
    const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
    const float byte = std::round(e * 255.0f);
    if (!(byte > 0.0f)) return 0;
    return byte < 255.0f ? static_cast<std::uint8_t>(byte) : 255;
}

// The encoding is a non-decreasing step function of v, so it is fully described
// by the smallest float at which each byte value starts: a branch-free search
// of these 255 thresholds gives the formula's byte exactly, without a power
// function per channel. Entry 0 is 0; entry b is found by bisecting the bit
// patterns of the floats in [0, 1], which are ordered like their values.
const std::array<float, 256>& encode_thresholds() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        const std::uint32_t one = std::bit_cast<std::uint32_t>(1.0f);
        for (int b = 1; b < 256; ++b) {
            std::uint32_t lo = 0, hi = one;  // encode(hi) >= b always holds: encode(1) is 255
            while (lo < hi) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                if (encode_srgb_byte(std::bit_cast<float>(mid)) >= b) hi = mid;
                else lo = mid + 1;
            }
            t[b] = std::bit_cast<float>(lo);
        }
        return t;
    }();
    return table;
}

// encode_srgb_byte of a value already clamped to [0, 1].
std::uint8_t encode_srgb_fast(const std::array<float, 256>& thresholds, float v) {
    std::uint32_t i = 0;
    for (std::uint32_t step = 128; step != 0; step >>= 1) i += v >= thresholds[i + step] ? step : 0;
    return static_cast<std::uint8_t>(i);
}

}  // namespace

namespace linear_srgb {

const std::array<float, 256>& LUT() { return production::linear::LUT(); }

}  // namespace linear_srgb

// ---- Compatibility ---------------------------------------------------------------

CompatKey CompatKey::from_vtda(const export_set::Vtda& vtda) {
    CompatKey key;
    key.project_id = vtda.project.id;
    key.sex = vtda.sex;
    key.body_model_sha256 = vtda.identity.body_model_sha256;
    key.cell_size = {vtda.cell_width, vtda.cell_height};
    key.fps = vtda.fps;
    key.framing = vtda.identity.framing;
    key.near = vtda.identity.near;
    key.far = vtda.identity.far;
    key.clips.reserve(vtda.clips.size());
    for (const auto& clip : vtda.clips) key.clips.emplace_back(clip.token, clip.frame_count);
    return key;
}

std::optional<std::string_view> key_mismatch(const CompatKey& base, const CompatKey& other) {
    if (other.project_id != base.project_id) return "project.id verschilt tussen exportsets";
    if (other.sex != base.sex) return "geslacht verschilt tussen exportsets";
    if (other.body_model_sha256 != base.body_model_sha256) return "body_model fingerprint verschilt";
    if (other.cell_size != base.cell_size) return "target-resolutie verschilt";
    if (other.fps != base.fps) return "fps verschilt";
    if (!(other.framing == base.framing)) return "framing verschilt";
    if (near_far_differ(other.near, base.near) || near_far_differ(other.far, base.far)) return "near/far verschilt";
    if (other.clips != base.clips) return "clip-inventaris verschilt";
    return std::nullopt;
}

ComposeResult<void> assert_compatible_keys(std::span<const CompatKey> keys) {
    if (keys.empty()) return Err(ComposeError::no_layers());
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (const auto mismatch = key_mismatch(keys[0], keys[i]))
            return Err(error(ComposeErrorKind::Incompatible, std::string(*mismatch)));
    }
    return {};
}

// ---- Layer extraction ------------------------------------------------------------------

ComposeResult<LayerMaps> LayerMaps::from_atlas(const atlas::LoadedAtlas& set, std::string_view name,
                                               std::string_view clip, std::uint32_t frame, std::int32_t pitch,
                                               std::uint32_t yaw) {
    // The four cells, in kind order.
    std::array<export_set::MapImage, 4> cells;
    for (std::uint8_t kind = 0; kind < 4; ++kind) {
        auto cell = set.cell(clip, frame, pitch, yaw, static_cast<export_set::MapKind>(kind));
        if (!cell) return Err(ComposeError::from(cell.error()));
        cells[kind] = std::move(*cell);
    }

    // Pixel kinds: three RGBA8 maps and one depth map.
    constexpr const char* kColourNames[] = {"diffuse", "normal", "specular"};
    for (std::uint8_t kind = 0; kind < 3; ++kind) {
        if (!std::holds_alternative<export_set::Rgba8Image>(cells[kind]))
            return Err(error(ComposeErrorKind::Buffers,
                             fmt::format("{} verwacht RGBA8, kreeg depth16", kColourNames[kind])));
    }
    if (!std::holds_alternative<export_set::Depth16Image>(cells[3]))
        return Err(error(ComposeErrorKind::Buffers, "depth verwacht gray-alpha16, kreeg RGBA8"));
    auto& diffuse = std::get<export_set::Rgba8Image>(cells[0]);
    auto& normal = std::get<export_set::Rgba8Image>(cells[1]);
    auto& specular = std::get<export_set::Rgba8Image>(cells[2]);
    auto& depth = std::get<export_set::Depth16Image>(cells[3]);

    // One size for all four, and buffers that hold it.
    const std::uint32_t w = diffuse.width;
    const std::uint32_t h = diffuse.height;
    for (const auto* size : {&normal.width, &specular.width, &depth.width})
        if (*size != w) return Err(error(ComposeErrorKind::Dimensions, "laagmaps hebben niet dezelfde afmetingen"));
    for (const auto* size : {&normal.height, &specular.height, &depth.height})
        if (*size != h) return Err(error(ComposeErrorKind::Dimensions, "laagmaps hebben niet dezelfde afmetingen"));
    const std::uint64_t n = pixel_count(w, h);
    if (!holds(diffuse.bytes, n, 4) || normal.bytes.size() != diffuse.bytes.size() ||
        specular.bytes.size() != diffuse.bytes.size() || !holds(depth.samples, n, 2))
        return Err(error(ComposeErrorKind::Buffers, "buffergrootte past niet bij breedte×hoogte"));

    LayerMaps layer;
    layer.name = std::string(name);
    layer.diffuse = std::move(diffuse.bytes);
    layer.normal = std::move(normal.bytes);
    layer.specular = std::move(specular.bytes);
    layer.depth = std::move(depth.samples);
    layer.width = w;
    layer.height = h;

    // The depth display picture of the same cell.
    auto display = set.depth_display_cell(clip, frame, pitch, yaw);
    if (!display) return Err(ComposeError::from(display.error()));
    if (!holds(*display, n, 4)) return Err(error(ComposeErrorKind::Buffers, "depth-weergave past niet bij de cel"));
    layer.depth_display = std::move(*display);
    return layer;
}

// ---- Composition -------------------------------------------------------------------

namespace {

// The size and buffer checks of compose, in their fixed order.
ComposeResult<void> check_layers(std::span<const LayerMaps> layers) {
    if (layers.empty()) return Err(ComposeError::no_layers());
    const std::uint32_t w = layers[0].width;
    const std::uint32_t h = layers[0].height;
    if (w == 0 || h == 0) return Err(error(ComposeErrorKind::Dimensions, "lege afmetingen"));
    const std::uint64_t n = pixel_count(w, h);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const LayerMaps& layer = layers[i];
        if (layer.width != w || layer.height != h)
            return Err(error(ComposeErrorKind::Dimensions,
                             fmt::format("laag {} ('{}') heeft andere afmetingen", i, layer.name)));
        if (!holds(layer.diffuse, n, 4) || !holds(layer.normal, n, 4) || !holds(layer.specular, n, 4) ||
            !holds(layer.depth, n, 2))
            return Err(error(ComposeErrorKind::Buffers,
                             fmt::format("laag {} ('{}') heeft inconsistente buffers", i, layer.name)));
        if (i == 0 && layers.size() > MAX_LAYERS)
            return Err(error(ComposeErrorKind::Buffers, "maximaal 255 lagen voor winner-index"));
    }
    return {};
}

bool has_display(const LayerMaps& layer, std::uint64_t n) {
    return layer.depth_display && holds(*layer.depth_display, n, 4);
}

// One layer's buffers as plain pointers: stores into byte buffers may alias
// anything, so vector members would be reloaded for every pixel.
struct LayerView {
    const std::uint8_t* diffuse;
    const std::uint8_t* normal;
    const std::uint8_t* specular;
    const std::uint16_t* depth;
    const std::uint8_t* display;
};

void copy_pixel(std::uint8_t* to, const std::uint8_t* from, std::size_t p) { std::memcpy(to + p * 4, from + p * 4, 4); }

}  // namespace

ComposeResult<ComposedMaps> compose(std::span<const LayerMaps> layers) {
    if (auto checked = check_layers(layers); !checked) return std::move(checked).failure();

    // Outputs start uncovered.
    ComposedMaps out;
    out.width = layers[0].width;
    out.height = layers[0].height;
    const std::size_t n = static_cast<std::size_t>(pixel_count(out.width, out.height));
    out.diffuse.assign(n * 4, 0);
    out.normal.assign(n * 4, 0);
    out.specular.assign(n * 4, 0);
    out.depth.assign(n * 2, 0);
    out.winner.assign(n, kUncovered);
    bool displays = true;
    for (const LayerMaps& layer : layers) displays = displays && has_display(layer, n);
    if (displays) out.depth_display.emplace(n * 4, 0);

    std::array<LayerView, MAX_LAYERS> views;
    const std::size_t count = layers.size();
    for (std::size_t i = 0; i < count; ++i) {
        const LayerMaps& l = layers[i];
        views[i] = {l.diffuse.data(), l.normal.data(), l.specular.data(), l.depth.data(),
                    displays ? l.depth_display->data() : nullptr};
    }
    std::uint8_t* diffuse = out.diffuse.data();
    std::uint8_t* normal = out.normal.data();
    std::uint8_t* specular = out.specular.data();
    std::uint16_t* depth = out.depth.data();
    std::uint8_t* winners = out.winner.data();
    std::uint8_t* display = displays ? out.depth_display->data() : nullptr;

    for (std::size_t p = 0; p < n; ++p) {
        // The nearest covering layer by at least two depth units; ties keep the earlier layer.
        std::size_t winner = kUncovered;
        std::uint32_t winner_depth = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const LayerView& layer = views[i];
            if (layer.depth[p * 2 + 1] == 0 || layer.diffuse[p * 4 + 3] == 0) continue;
            const std::uint32_t sample = layer.depth[p * 2];
            const std::uint32_t nudged = sample == 65535 ? sample : sample + 1;
            if (winner == kUncovered || nudged < winner_depth) {
                winner = i;
                winner_depth = sample;
            }
        }
        if (winner == kUncovered) continue;

        // The winner's bytes fill the pixel.
        const LayerView& won = views[winner];
        copy_pixel(diffuse, won.diffuse, p);
        copy_pixel(normal, won.normal, p);
        copy_pixel(specular, won.specular, p);
        depth[p * 2] = won.depth[p * 2];
        depth[p * 2 + 1] = won.depth[p * 2 + 1];
        if (display) copy_pixel(display, won.display, p);
        winners[p] = static_cast<std::uint8_t>(winner);
    }
    return out;
}

// ---- Relighting ------------------------------------------------------------------------

ComposeResult<FrameImage> relight(const ComposedMaps& maps, const Lighting& light) {
    // The winner list is checked too: relight reads it for every pixel.
    const std::uint64_t n = pixel_count(maps.width, maps.height);
    if (!holds(maps.diffuse, n, 4) || maps.normal.size() != maps.diffuse.size() ||
        maps.specular.size() != maps.diffuse.size() || !holds(maps.winner, n, 1))
        return Err(error(ComposeErrorKind::Buffers, "composed buffers passen niet bij afmetingen"));

    // Light, half vector and highlight exponent, fixed for the whole picture.
    const Vec3 l = normalised_or_z({light.light_dir[0], light.light_dir[1], light.light_dir[2]});
    const Vec3 half = normalised_or_z({l.x, l.y, l.z + 1.0f});
    const float k = std::fmax(light.power, 1.0f);  // fmax ignores a NaN power
    const auto& lut = linear_srgb::LUT();
    const auto& thresholds = encode_thresholds();

    FrameImage image;
    image.width = maps.width;
    image.height = maps.height;
    image.bytes.assign(static_cast<std::size_t>(n) * 4, 0);
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint8_t alpha = maps.diffuse[p * 4 + 3];
        if (alpha == 0 || maps.winner[p] == kUncovered) continue;
        const std::uint8_t* nb = &maps.normal[p * 4];
        const Vec3 normal = normalised_or_z({static_cast<float>(nb[0]) / 255.0f * 2.0f - 1.0f,
                                             static_cast<float>(nb[1]) / 255.0f * 2.0f - 1.0f,
                                             static_cast<float>(nb[2]) / 255.0f * 2.0f - 1.0f});
        const float d = std::fmax(dot(normal, l), 0.0f);
        const float s = std::fmax(dot(normal, half), 0.0f);
        // Without shine the highlight is exactly zero whenever s^k stays finite.
        const std::uint8_t shine = maps.specular[p * 4];
        const float h = shine == 0 && s <= 1.0f && std::isfinite(light.specular)
                            ? 0.0f
                            : static_cast<float>(shine) / 255.0f * std::pow(s, k) * light.specular;
        for (int c = 0; c < 3; ++c) {
            const float albedo = lut[maps.diffuse[p * 4 + c]];
            const float v = clamp01(albedo * light.ambient + albedo * (d * light.diffuse) + h);
            image.bytes[p * 4 + c] = encode_srgb_fast(thresholds, v);
        }
        image.bytes[p * 4 + 3] = alpha;
    }
    return image;
}

ComposeResult<std::pair<ComposedMaps, FrameImage>> compose_and_relight(std::span<const LayerMaps> layers,
                                                                       const Lighting& light) {
    auto composed = compose(layers);
    if (!composed) return std::move(composed).failure();
    auto lit = relight(*composed, light);
    if (!lit) return std::move(lit).failure();
    return std::pair<ComposedMaps, FrameImage>(std::move(*composed), std::move(*lit));
}

}  // namespace vtr::compositor
