// Layer compositing for the 2D preview: whether export sets may be stacked,
// one layer's four maps of one cell, the per-pixel composition of layers by
// depth, and the relighting of the composed maps with a movable light. Pure
// maths on the caller's thread; called by the 2D preview only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exportset/export_set.hpp"
#include "project/project.hpp"
#include "project/result.hpp"

namespace vtr::atlas {
struct LoadedAtlas;
}

namespace vtr::compositor {

// Images are row-major, top row first. RGBA8 buffers hold 4 bytes per pixel;
// depth buffers hold (depth, alpha) per pixel, depth 0 nearest and 65535
// farthest of the set's depth range, alpha 0 where nothing was rendered.
// Picture space: x right, y up, +z towards the viewer. A normal-map pixel
// (R, G, B) is the normal (R/255*2-1, G/255*2-1, B/255*2-1).

// ---- Errors ----------------------------------------------------------------------

enum class ComposeErrorKind : std::uint8_t {
    NoLayers,      // empty key or layer list
    Dimensions,    // empty or differing sizes
    Buffers,       // wrong buffer lengths, wrong pixel kinds, too many layers
    Incompatible,  // a CompatKey mismatch
    Export,        // an ExportError met while reading cells
};

inline constexpr std::string_view kNoLayersMessage = "geen lagen om te composeren";

// The error of every compositor operation; shown as its message.
struct ComposeError {
    ComposeErrorKind kind = ComposeErrorKind::NoLayers;
    std::string message;  // complete Dutch text; kNoLayersMessage for NoLayers

    static ComposeError no_layers() { return {ComposeErrorKind::NoLayers, std::string(kNoLayersMessage)}; }
    // Keeps only the export error's message; its kind code is dropped.
    static ComposeError from(const export_set::ExportError& e) { return {ComposeErrorKind::Export, e.message}; }
};

template <class T>
using ComposeResult = Result<T, ComposeError>;

// ---- Compatibility ---------------------------------------------------------------

// What must be equal between export sets that are stacked, in the order the
// check compares it.
struct CompatKey {
    std::string project_id;
    std::string sex;
    std::string body_model_sha256;
    std::array<std::uint32_t, 2> cell_size{};  // pixels (width, height)
    std::uint32_t fps = 0;
    CameraFraming framing;
    float near = 0;  // metres; the identity's planes, not the top-level depth_near/depth_far
    float far = 0;
    std::vector<std::pair<std::string, std::uint32_t>> clips;  // (token, frame count) in descriptor order

    // Copies the key out of a parsed descriptor. Cannot fail.
    static CompatKey from_vtda(const export_set::Vtda& vtda);
};

// The message of the first field in which `other` differs from `base`, or
// nothing when they may be stacked: project.id, sex, body model, cell size,
// fps, framing, near/far (each within 2^-23) and the clip inventory.
std::optional<std::string_view> key_mismatch(const CompatKey& base, const CompatKey& other);

// Compares every key after the first with the first, in list order; the first
// difference fails with Incompatible and its message ("fps verschilt", ...).
// No keys fail with NoLayers; one key passes.
ComposeResult<void> assert_compatible_keys(std::span<const CompatKey> keys);

// ---- Layers and composition ---------------------------------------------------------

// One layer's maps of one cell.
struct LayerMaps {
    std::string name;                    // the set's settype: "body" or the equipment token
    std::vector<std::uint8_t> diffuse;   // width * height * 4
    std::vector<std::uint8_t> normal;    // width * height * 4
    std::vector<std::uint8_t> specular;  // width * height * 4; only R is used
    std::vector<std::uint16_t> depth;    // width * height * 2: (depth, alpha)
    std::optional<std::vector<std::uint8_t>> depth_display;  // the set's picture of this depth cell, RGBA8
    std::uint32_t width = 0;   // pixels
    std::uint32_t height = 0;  // pixels

    // The four maps and the depth display picture of the cell (clip token,
    // frame, pitch -60..60, yaw 0..330) of a loaded set, named `name`. Fails
    // with Export and the reader's message (missing clip, frame or view),
    // Buffers "{} verwacht RGBA8, kreeg depth16" / "depth verwacht
    // gray-alpha16, kreeg RGBA8", Dimensions "laagmaps hebben niet dezelfde
    // afmetingen", Buffers "buffergrootte past niet bij breedte×hoogte" or
    // "depth-weergave past niet bij de cel". A returned layer always has
    // depth_display.
    static ComposeResult<LayerMaps> from_atlas(const atlas::LoadedAtlas& set, std::string_view name,
                                               std::string_view clip, std::uint32_t frame, std::int32_t pitch,
                                               std::uint32_t yaw);
};

// The layers stacked into one cell.
struct ComposedMaps {
    std::vector<std::uint8_t> diffuse;   // the winner's bytes; (0, 0, 0, 0) where uncovered
    std::vector<std::uint8_t> normal;
    std::vector<std::uint8_t> specular;
    std::vector<std::uint16_t> depth;    // the winner's (depth, alpha); (0, 0) where uncovered
    std::vector<std::uint8_t> winner;    // input index of the winning layer; 255 where uncovered
    std::optional<std::vector<std::uint8_t>> depth_display;  // only when every layer has one
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The light of a relight.
struct Lighting {
    std::array<float, 3> light_dir{0, 0, 1};  // towards the light; need not be unit length
    float ambient = 0;
    float diffuse = 0;
    float specular = 0;  // strength of the highlight
    float power = 1;     // highlight exponent, at least 1 in use
};

// An RGBA8 picture.
struct FrameImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;  // width * height * 4
};

// The most layers one composition takes; winner index 255 means uncovered.
inline constexpr std::size_t MAX_LAYERS = 255;

// Stacks the layers (body first) pixel by pixel: a layer covers a pixel where
// its depth alpha and diffuse alpha are both non-zero; the first covering layer
// wins, and a later one takes over only when its depth + 1 (saturating) is
// below the winner's depth, so the earlier layer keeps ties. Fails with
// NoLayers, Dimensions "lege afmetingen" (layer 0 is 0 wide or high),
// Dimensions "laag {} ('{}') heeft andere afmetingen", Buffers "laag {} ('{}')
// heeft inconsistente buffers" or Buffers "maximaal 255 lagen voor
// winner-index" (checked right after layer 0's buffers).
ComposeResult<ComposedMaps> compose(std::span<const LayerMaps> layers);

// The composed cell lit by `light` (Lambert plus a Blinn highlight from the
// specular R byte, albedo decoded from sRGB, result encoded to sRGB), all in
// single precision; alpha is the composed diffuse alpha and uncovered pixels
// stay (0, 0, 0, 0). Fails with Buffers "composed buffers passen niet bij
// afmetingen" when a buffer does not match the size.
ComposeResult<FrameImage> relight(const ComposedMaps& maps, const Lighting& light);

// compose, then relight of its result; both results, or the first error.
ComposeResult<std::pair<ComposedMaps, FrameImage>> compose_and_relight(std::span<const LayerMaps> layers,
                                                                       const Lighting& light);

namespace linear_srgb {

// The 8-bit sRGB value i decoded to linear light: c = i / 255, c / 12.92 up to
// 0.04045, else ((c + 0.055) / 1.055)^2.4, in single precision. Built once,
// safely when threads arrive together; the same table the render output uses.
const std::array<float, 256>& LUT();

}  // namespace linear_srgb

}  // namespace vtr::compositor
