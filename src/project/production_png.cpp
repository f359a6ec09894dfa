// The PNG encoders of rendered maps and the sRGB-to-linear table. The only
// user of libspng among the writers: its types stay in this file.

#include <spng.h>

#include <cmath>
#include <memory>

#include "project/production.hpp"

namespace vtr::production {

namespace {

struct ContextDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Appends every piece libspng writes to the output vector.
int append_to_vector(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto& out = *static_cast<std::vector<std::uint8_t>*>(user);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    out.insert(out.end(), p, p + length);
    return 0;
}

// Signature, header, the optional sRGB chunk, image data (deflate level 6,
// adaptive row filters, no interlacing) and the end chunk; nothing else.
// `raw` holds the rows exactly as stored: 16-bit samples big-endian.
Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> raw, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t bit_depth, std::uint8_t colour_type,
                                         bool srgb) {
    const std::unique_ptr<spng_ctx, ContextDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return Err(spng_strerror(SPNG_EMEM));

    // The output grows once at most in practice: room for the raw rows, the
    // filter bytes and a little deflate and chunk overhead.
    std::vector<std::uint8_t> out;
    out.reserve(raw.size() + raw.size() / 64 + height + 1024);

    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = bit_depth;
    ihdr.color_type = colour_type;
    ihdr.interlace_method = SPNG_INTERLACE_NONE;

    int rc = spng_set_png_stream(ctx.get(), append_to_vector, &out);
    if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
    if (rc == 0 && srgb) rc = spng_set_srgb(ctx.get(), 0);  // perceptual intent
    if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6);
    if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
    if (rc == 0) rc = spng_encode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE);
    if (rc != 0) return Err(spng_strerror(rc));
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                  std::uint32_t height, bool srgb) {
    if (width < 1 || width > 256 || height < 1 || height > 256 ||
        rgba.size() != std::size_t{width} * height * 4) {
        return Err("ongeldige PNG-afmetingen");
    }
    return encode(rgba, width, height, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, srgb);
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

    const std::uint8_t colour_type =
        format.encoding == DepthEncoding::Gray ? SPNG_COLOR_TYPE_GRAYSCALE_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    return encode(std::span(raw.get(), raw_size), width, height, format.bits, colour_type, false);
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
