// The PNG encoders of rendered maps and the sRGB-to-linear table.

#include <cmath>
#include <memory>

#include "project/png.hpp"
#include "project/production.hpp"

namespace vtr::production {


Result<std::vector<std::uint8_t>> encode_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                  std::uint32_t height, bool srgb) {
    if (width < 1 || width > 256 || height < 1 || height > 256 ||
        rgba.size() != std::size_t{width} * height * 4) {
        return Err("ongeldige PNG-afmetingen");
    }
    return png::encode_raw(rgba, width, height, 8, png::ColourType::Rgba, srgb);
}

Result<std::vector<std::uint8_t>> encode_depth_png_fmt(std::uint32_t width, std::uint32_t height,
                                                       std::span<const DepthSample> samples,
                                                       const DepthFormat& format) {
    if (width == 0 || height == 0 || samples.size() != std::uint64_t{width} * height) {
        return Err("ongeldige depthafmetingen");
    }

    // The stored pixels, in one buffer of the final size. Uncovered pixels
    // carry depth 0 whatever the renderer left there (`alpha > 0` is also
    // false for NaN).
    const std::size_t pixel_bytes = format.bytes_per_pixel();
    const std::size_t raw_size = pixel_bytes * samples.size();
    const auto raw = std::make_unique_for_overwrite<std::uint8_t[]>(raw_size);
    std::uint8_t* p = raw.get();
    for (const DepthSample& s : samples) p += format.encode_pixel(s.alpha > 0 ? s.t : 0.0, s.alpha, p);

    const png::ColourType colour_type =
        format.encoding == DepthEncoding::Gray ? png::ColourType::GrayAlpha : png::ColourType::Rgba;
    return png::encode_raw(std::span(raw.get(), raw_size), width, height, format.bits, colour_type, false);
}

namespace linear {

const std::array<float, 256>& LUT() {
    // A function-local static: the first caller computes it, callers arriving
    // meanwhile wait, later lookups only test the guard.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const float c = static_cast<float>(i) / 255.0f;
            t[i] = c <= 0.04045f ? c / 12.92f : ::powf((c + 0.055f) / 1.055f, 2.4f);
        }
        return t;
    }();
    return table;
}

}  // namespace linear

}  // namespace vtr::production
