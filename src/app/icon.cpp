/*
 * Draws the application icon from distance functions, encodes it as a PNG, and turns that PNG back
 * into pixels at a requested square size. Drawing and encoding happen once, on the first request,
 * and the result is kept in a function-local static. A resize decodes the PNG, centres it on a
 * clear square, filters rows and then columns with premultiplied colour, and converts back to
 * straight bytes. Decoding reports failures to its caller, while a failure on the program's own
 * picture ends the process.
 */
#include "app/icon.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "project/png.hpp"
#include "project/production.hpp"

namespace vtr::icon {

namespace {

// ---- The artwork ------------------------------------------------------------------
//
// A figure standing on a tile of sprite cells: a dark rounded card with a
// light rim, faint lines that split it into four cells, and a warm figure in
// front. Drawn from distance functions with 4 x 4 samples per pixel, so the
// edges are smooth at any size the icon is resampled to.

constexpr std::uint32_t kSourceWidth = 57;
constexpr std::uint32_t kSourceHeight = 60;

struct Colour {
    float r, g, b, a;  // straight, 0..1
};

// Signed distance to a rounded rectangle: negative inside, zero on the edge, positive outside. The
// box is shrunk by the radius, measured, and grown again by the final subtraction. For the card's
// centre qx is -19 and qy is -20.5, so the result is -19 - 9 = -28, the distance to the nearest
// side.
float rounded_box(float x, float y, float cx, float cy, float half_w, float half_h, float radius) {
    const float qx = std::fabs(x - cx) - half_w + radius;
    const float qy = std::fabs(y - cy) - half_h + radius;
    const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
    return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

// Signed distance to a thick line from a to b with round ends. h is the position of the nearest
// point on the line, clamped so that points past an end measure to that end. The two ends must
// differ, or the division is by zero.
float capsule(float x, float y, float ax, float ay, float bx, float by, float radius) {
    const float px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
    const float h = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(px - dx * h, py - dy * h) - radius;
}

// The smallest distance of several shapes is negative wherever at least one of them is, so the
// minimum joins the parts into one outline.
float figure(float x, float y) {
    const float head = std::hypot(x - 28.5f, y - 16.5f) - 6.5f;
    const float body = capsule(x, y, 28.5f, 27.0f, 28.5f, 38.0f, 6.0f);
    const float arms = std::min(capsule(x, y, 22.0f, 27.0f, 16.5f, 39.0f, 2.6f),
                                capsule(x, y, 35.0f, 27.0f, 40.5f, 39.0f, 2.6f));
    const float legs = std::min(capsule(x, y, 25.5f, 40.0f, 24.0f, 52.0f, 3.0f),
                                capsule(x, y, 31.5f, 40.0f, 33.0f, 52.0f, 3.0f));
    return std::min({head, body, arms, legs});
}

// The colour at one sample point of the source picture.
Colour sample(float x, float y) {
    constexpr Colour kClear{0, 0, 0, 0};
    constexpr Colour kCard{0.15f, 0.19f, 0.28f, 1};
    constexpr Colour kCell{0.20f, 0.26f, 0.37f, 1};
    constexpr Colour kRim{0.36f, 0.70f, 0.80f, 1};
    constexpr Colour kFigure{0.96f, 0.63f, 0.24f, 1};
    constexpr Colour kShade{0.10f, 0.12f, 0.18f, 1};

    const float card = rounded_box(x, y, 28.5f, 30.0f, 28.0f, 29.5f, 9.0f);
    // The order of these tests is the stacking order, front to back: the first match decides the
    // colour. The figure therefore hides its own shadow, and both cover the rim and the cell
    // lines.
    if (card > 0) return kClear;
    if (figure(x, y) <= 0) return kFigure;
    // Moving the sample point up and left by 1.2 moves the shape it tests down and right by the
    // same amount.
    if (figure(x - 1.2f, y - 1.2f) <= 0) return kShade;  // a soft drop shadow down and right
    // Distances inside the card are negative, so this keeps a band two source pixels wide along
    // the edge.
    if (card > -2.0f) return kRim;
    const bool cell_line = std::fabs(x - 28.5f) < 0.6f || std::fabs(y - 30.0f) < 0.6f;
    return cell_line ? kCell : kCard;
}

// Renders the source picture as straight RGBA bytes, rows from the top, averaging 16 samples for
// each pixel.
std::vector<std::uint8_t> draw_source() {
    constexpr int kSamples = 4;
    std::vector<std::uint8_t> rgba(std::size_t{kSourceWidth} * kSourceHeight * 4);
    for (std::uint32_t py = 0; py < kSourceHeight; ++py) {
        for (std::uint32_t px = 0; px < kSourceWidth; ++px) {
            float r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Colour c = sample(static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / kSamples,
                                            static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / kSamples);
                    // Colour is summed in proportion to alpha, so clear samples do not darken the
                    // edge. With 4 of 16 samples on the rim and the rest clear, red stays 0.36 and
                    // alpha becomes 0.25, stored as 64.
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            std::uint8_t* out = &rgba[(std::size_t{py} * kSourceWidth + px) * 4];
            const auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255 + 0.5f); };
            // A pixel without coverage keeps the zeros the vector started with, which also avoids
            // dividing by zero.
            if (a > 0) {
                out[0] = byte(r / a);
                out[1] = byte(g / a);
                out[2] = byte(b / a);
            }
            out[3] = byte(a / (kSamples * kSamples));
        }
    }
    return rgba;
}

// Used where the program's own picture fails to encode or decode. It does not return, so callers
// can use the result right after their check.
[[noreturn]] void broken_icon(const std::string& why) {
    std::fprintf(stderr, "application icon png: %s\n", why.c_str());
    std::abort();
}

// ---- Decoding ----------------------------------------------------------------------

const char* colour_name(png::ColourType type) {
    switch (type) {
    case png::ColourType::Gray: return "Grayscale";
    case png::ColourType::Rgb: return "Rgb";
    case png::ColourType::Indexed: return "Indexed";
    case png::ColourType::GrayAlpha: return "GrayscaleAlpha";
    case png::ColourType::Rgba: return "Rgba";
    }
    // Reached only by a value outside the enumerators, which the switch above covers completely.
    return "Unknown";
}

const char* depth_name(unsigned bits) {
    switch (bits) {
    case 1: return "One";
    case 2: return "Two";
    case 4: return "Four";
    case 8: return "Eight";
    case 16: return "Sixteen";
    }
    return "Unknown";
}

// What the PNG's samples become after expansion: palettes become RGB, grey
// below 8 bits becomes 8-bit grey, a transparency chunk adds alpha.
Status check_expanded_rgba8(const png::Header& header) {
    // Tracks the format after expansion, not the one stored in the file. An 8-bit RGB image with a
    // transparency chunk passes, while 16-bit RGBA fails with "got Rgba Sixteen".
    png::ColourType colour = header.colour_type;
    unsigned bits = header.bit_depth;
    switch (header.colour_type) {
    case png::ColourType::Indexed:
        colour = header.has_transparency ? png::ColourType::Rgba : png::ColourType::Rgb;
        bits = 8;
        break;
    case png::ColourType::Gray:
        colour = header.has_transparency ? png::ColourType::GrayAlpha : png::ColourType::Gray;
        bits = std::max(bits, 8u);
        break;
    case png::ColourType::Rgb:
        if (header.has_transparency) colour = png::ColourType::Rgba;
        break;
    case png::ColourType::GrayAlpha:
    case png::ColourType::Rgba:
        break;
    }
    if (colour == png::ColourType::Rgba && bits == 8) return {};
    return Err(fmt::format("icon must decode to 8-bit rgba, got {} {}", colour_name(colour), depth_name(bits)));
}

// ---- Resampling -------------------------------------------------------------------

constexpr float kPi = 3.1415927f;

// The filter weight at distance x, which must not be negative: the first test would give any
// negative x the full weight of 1. Callers pass an absolute value.
float lanczos3(float x) {
    // The formula below would be 0/0 at the centre, where its limit is 1.
    if (x < 0.000001f) return 1.0f;
    if (x >= 3.0f) return 0.0f;
    const float px = kPi * x;
    const float px3 = kPi * x / 3.0f;
    return (std::sin(px) / px) * (std::sin(px3) / px3);
}

// Converting a float outside the integer's range is undefined, so such values are pinned to the
// nearest limit and NaN becomes 0.
std::int32_t saturate_i32(float v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    // The largest int32 rounds up to 2147483648 as a float, so the comparison must include
    // equality to keep that value from the cast.
    if (v >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// One source sample's share in an output position. Several taps of one output may name the same
// source, because indices past an edge are clamped to it.
struct Tap {
    std::uint32_t source;  // clamped sample index
    float weight;
};

// The taps of every output position along one axis, from n source samples
// to `size` outputs.
struct AxisTaps {
    std::vector<std::vector<Tap>> taps;
    std::vector<float> weight_sums;
};

AxisTaps axis_taps(std::uint32_t n, std::uint32_t size) {
    const float ratio = static_cast<float>(size) / static_cast<float>(n);
    const float scale = std::min(ratio, 1.0f);
    // When shrinking, the filter widens so that every source sample still counts: from 60 to 16
    // the reach is 3 / 0.2667 = 11.25 samples, and scale maps that distance back to 3.
    const float support = ratio < 1.0f ? 3.0f / ratio : 3.0f;
    AxisTaps axis;
    axis.taps.resize(size);
    axis.weight_sums.resize(size);
    for (std::uint32_t j = 0; j < size; ++j) {
        // Pixel centres lie at half positions, hence the two halves. From 60 to 128, output 0 is
        // centred on -0.265625, so indices -4 to 3 are tried and -3 to 2 get a weight.
        const float centre = (static_cast<float>(j) + 0.5f) * static_cast<float>(n) / static_cast<float>(size) - 0.5f;
        const std::int64_t first = saturate_i32(std::floor(centre - support));
        const std::int64_t last = saturate_i32(std::ceil(centre + support));
        float sum = 0;
        for (std::int64_t i = first; i <= last; ++i) {
            const float w = lanczos3(std::fabs(static_cast<float>(i) - centre) * scale);
            if (w == 0.0f) continue;
            // Positions beyond the border repeat the edge sample. In the example above, -3 to 0
            // all become source 0.
            const auto source = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, n - 1));
            axis.taps[j].push_back({source, w});
            sum += w;
        }
        axis.weight_sums[j] = sum;
    }
    return axis;
}

// One output pixel from its taps; all zero when the weights cancel out.
void filter_pixel(const std::vector<Tap>& taps, float sum, const float* base, std::size_t stride, float* out) {
    float acc[4] = {0, 0, 0, 0};
    for (const Tap& tap : taps) {
        const float* p = base + std::size_t{tap.source} * stride;
        for (int c = 0; c < 4; ++c) acc[c] += tap.weight * p[c];
    }
    if (std::fabs(sum) > FLT_EPSILON) {
        for (int c = 0; c < 4; ++c) out[c] = acc[c] / sum;
    }
}

}  // namespace

// The span points into a static vector that is filled once, even with concurrent first calls, and
// stays valid until static destruction.
std::span<const std::uint8_t> source_png() {
    static const std::vector<std::uint8_t> png = [] {
        Result<std::vector<std::uint8_t>> encoded =
            production::encode_rgba_png(draw_source(), kSourceWidth, kSourceHeight, false);
        if (!encoded) broken_icon(encoded.error());
        return std::move(encoded).value();
    }();
    return png;
}

Result<Rgba> decode_rgba(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kMemoryLimit = 64u << 20;
    Result<png::Image> image = png::decode_rgba8(bytes, kMemoryLimit, check_expanded_rgba8);
    if (!image) return image.failure();
    // The resize indexes pixels by width and height alone, so the buffer must match them exactly.
    if (image->rgba.size() != std::size_t{image->width} * image->height * 4) {
        return Err("icon frame size does not match rgba pixels");
    }
    return Rgba{std::move(image->rgba), image->width, image->height};
}

Rgba hicolor_rgba(std::uint32_t size) {
    Result<Rgba> decoded = decode_rgba(source_png());
    if (!decoded) broken_icon(decoded.error());
    const Rgba& src = *decoded;

    // Centre the picture on a transparent square and premultiply its colour.
    const std::uint32_t n = std::max(src.width, src.height);
    // An odd difference puts the extra clear column on the right: 57 in 60 gives 1 on the left and
    // 2 on the right.
    const std::uint32_t left = (n - src.width) / 2;
    const std::uint32_t top = (n - src.height) / 2;
    std::vector<float> canvas(std::size_t{n} * n * 4, 0.0f);
    for (std::uint32_t y = 0; y < src.height; ++y) {
        for (std::uint32_t x = 0; x < src.width; ++x) {
            const std::uint8_t* p = &src.pixels[(std::size_t{y} * src.width + x) * 4];
            float* q = &canvas[((std::size_t{y} + top) * n + x + left) * 4];
            const float a = static_cast<float>(p[3]) / 255.0f;
            for (int c = 0; c < 3; ++c) q[c] = static_cast<float>(p[c]) / 255.0f * a;
            q[3] = a;
        }
    }

    // Lanczos-3 across, then down.
    const AxisTaps taps = axis_taps(n, size);
    // Holds n rows of size columns, the state between the two passes.
    std::vector<float> across(std::size_t{n} * size * 4, 0.0f);
    for (std::uint32_t y = 0; y < n; ++y) {
        for (std::uint32_t j = 0; j < size; ++j) {
            filter_pixel(taps.taps[j], taps.weight_sums[j], &canvas[std::size_t{y} * n * 4], 4,
                         &across[(std::size_t{y} * size + j) * 4]);
        }
    }
    std::vector<float> down(std::size_t{size} * size * 4, 0.0f);
    for (std::uint32_t j = 0; j < size; ++j) {
        for (std::uint32_t x = 0; x < size; ++x) {
            filter_pixel(taps.taps[j], taps.weight_sums[j], &across[std::size_t{x} * 4], std::size_t{size} * 4,
                         &down[(std::size_t{j} * size + x) * 4]);
        }
    }

    // Back to straight 8-bit colour; nearly clear pixels become clear black.
    Rgba out{std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0), size, size};
    for (std::size_t i = 0; i < std::size_t{size} * size; ++i) {
        const float* p = &down[i * 4];
        const float a = p[3];
        // At or below 1/512 the alpha byte would round to 0 anyway (0.498 + 0.5 is below 1). The
        // test also keeps zero and negative alpha, which the filter's negative lobes can produce,
        // out of the division.
        if (a <= 0.001953125f) continue;
        for (int c = 0; c < 3; ++c) {
            const float v = std::clamp(p[c] / a, 0.0f, 1.0f) * 255.0f + 0.5f;
            out.pixels[i * 4 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
        // The same lobes can push alpha slightly above 1, so it is capped before scaling.
        const float alpha = std::min(a, 1.0f) * 255.0f + 0.5f;
        out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(std::clamp(alpha, 0.0f, 255.0f));
    }
    return out;
}

Rgba window_icon_rgba() { return hicolor_rgba(128); }

// Encoded on the first call and kept, so later calls return the same vector without resampling.
const std::vector<std::uint8_t>& hicolor_png() {
    static const std::vector<std::uint8_t> png = [] {
        const Rgba icon = window_icon_rgba();
        Result<std::vector<std::uint8_t>> encoded = production::encode_rgba_png(icon.pixels, icon.width, icon.height, false);
        if (!encoded) broken_icon(encoded.error());
        return std::move(encoded).value();
    }();
    return png;
}

}  // namespace vtr::icon
