// Pass resolve and post-processing: the render worker turns one view's 8x
// read-back (Buffers) into the cell-size maps it stores, with the detail map
// that weighs edges, binary alpha, the depth encoder's samples and the small
// images of the progress display. Pure functions; colour arithmetic is in
// linear light through the shared sRGB table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "project/production.hpp"
#include "project/result.hpp"
#include "render/production_gpu.hpp"

namespace vtr::production {

// One view at cell size w x h, rows top-down. Pixels of zero coverage are
// zero in every map and list.
struct Target {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> diffuse;                  // RGBA8: sRGB colour, alpha = coverage
    std::vector<std::uint8_t> normal;                   // RGBA8: unit normal as round((n x 0.5 + 0.5) x 255), alpha
    std::vector<std::uint8_t> specular;                 // RGBA8: strength in R = G = B, alpha
    std::vector<std::array<std::uint16_t, 2>> depth;    // (nearest depth x 65535, coverage x 257)
    std::vector<float> depth_t;                         // nearest depth 0..1
};

inline constexpr float kResolveDepthTolerance = 0.0025f;
inline constexpr std::uint32_t kMaxTargetSide = 256;

// A value of 0 for `threads` uses every core. The bytes never depend on it:
// each output row is computed by one thread in one fixed order.

// One byte per 8x pixel: 0 on flat regions, 255 on strong edges (the largest
// difference to the four neighbours in coverage, linear colour, normal bytes
// and depth x 200). Fails with "ongeldige GPU-mapafmetingen/data" (a side
// outside 1..2048, map lengths that disagree with the size, or a depth that is
// not a number in 0..1; -0.0 passes).
Result<std::vector<std::uint8_t>> detail_map(const Buffers& buffers, unsigned threads = 0);

// detail_map, counting in the same pass what clamped_depth_count counts;
// `clamped` is set only when the map is returned.
Result<std::vector<std::uint8_t>> detail_map_counting_clamped(const Buffers& buffers, std::uint64_t& clamped,
                                                               unsigned threads = 0);

// detail_map_counting_clamped into `detail`, reusing its memory; on failure
// `detail` and `clamped` are left as they were or partly written.
Status detail_map_into(const Buffers& buffers, std::vector<std::uint8_t>& detail, std::uint64_t& clamped,
                       unsigned threads = 0);

// The detail map as a picture for the progress display: (d, d, d, diffuse
// alpha) per 8x pixel. The caller passes a detail map of the buffers' size.
std::vector<std::uint8_t> detail_image(std::span<const std::uint8_t> detail, const Buffers& buffers);

// Reduces each 8x8 block to one pixel of a w x h Target: coverage from all 64
// alphas, the nearest covered depth, and colour, normal and specular from the
// front samples (within 0.0025 of the nearest) weighted by alpha and detail.
// Fails with detail_map's message, "ongeldige target-afmetingen" (w or h
// outside 1..256), "ongeldige 8× resolve-afmetingen" (buffers not 8w x 8h or
// a detail map of another size) or "ongeldige depth/coverage in
// GPU-resultaat".
Result<Target> resolve(const Buffers& buffers, std::span<const std::uint8_t> detail, std::uint32_t width,
                       std::uint32_t height, unsigned threads = 0);

// resolve into `out`, reusing its memory; on failure `out` holds no
// complete view.
Status resolve_into(const Buffers& buffers, std::span<const std::uint8_t> detail, std::uint32_t width,
                    std::uint32_t height, Target& out, unsigned threads = 0);

// Cuts the target out to binary coverage: alpha 128 and above becomes fully
// opaque (values kept), anything less clears the pixel in every map.
void binarize_alpha(Target& target);

// The depth encoder's samples of a target: (depth_t, coverage 0..1) per pixel.
std::vector<DepthSample> depth_samples(const Target& target);

// The covered 8x samples (diffuse alpha not 0) whose depth was clamped to the
// near or far plane: depth at most 0 or at least 1. A NaN depth is not counted.
std::uint64_t clamped_depth_count(const Buffers& buffers);

// The four cell PNGs of a view in the order diffuse, depth, normal, specular,
// encoded at once: each byte for byte what encode_rgba_png (diffuse with the
// sRGB chunk) or encode_depth_png_fmt of depth_samples in `depth` makes
// alone, and holding no more memory than its bytes; or that encoder's message.
std::vector<Result<std::vector<std::uint8_t>>> encode_cell_pngs(const Target& target, const DepthFormat& depth);

// The progress display's picture of a depth map just encoded: the PNG decoded
// in its stored format (largest side 256) and shown as it was stored, RGBA8 of
// width x height. Takes the whole DepthFormat, since the RGBA encodings differ
// in how their bytes read. A decoding failure returns the decoder's text.
Result<std::vector<std::uint8_t>> stored_depth_preview(std::span<const std::uint8_t> png, std::uint32_t width,
                                                       std::uint32_t height, const DepthFormat& format);

}  // namespace vtr::production
