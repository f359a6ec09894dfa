#include "project/png.hpp"

#include <spng.h>

#include <memory>
#include <string>

namespace vtr::png {

namespace {

struct ContextDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

std::string spng_text(int rc) { return spng_strerror(rc); }

// Appends every piece the encoder writes to the output vector.
int append_to_vector(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto& out = *static_cast<std::vector<std::uint8_t>*>(user);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    out.insert(out.end(), p, p + length);
    return 0;
}

// Channels of the decoded samples: palettes and transparency chunks become
// colour and alpha channels.
std::uint32_t expanded_channels(std::uint8_t colour_type, bool has_trns) {
    switch (colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return has_trns ? 2 : 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR: return has_trns ? 4 : 3;
    case SPNG_COLOR_TYPE_INDEXED: return has_trns ? 4 : 3;
    default: return 4;
    }
}

// A decoder over `bytes` whose chunks and working memory stay within
// `memory_limit`, and the header it has read.
struct Opened {
    std::unique_ptr<spng_ctx, ContextDeleter> ctx;
    Header header;
};

Result<Opened> open_png(std::span<const std::uint8_t> bytes, std::size_t memory_limit) {
    Opened out{std::unique_ptr<spng_ctx, ContextDeleter>(spng_ctx_new(0)), {}};
    spng_ctx* c = out.ctx.get();
    if (!c) return Err(spng_text(SPNG_EMEM));
    if (int rc = spng_set_chunk_limits(c, memory_limit, memory_limit); rc) return Err(spng_text(rc));
    if (int rc = spng_set_png_buffer(c, bytes.data(), bytes.size()); rc) return Err(spng_text(rc));

    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(c, &ihdr); rc) return Err(spng_text(rc));
    spng_trns trns{};
    const int trns_rc = spng_get_trns(c, &trns);
    if (trns_rc != 0 && trns_rc != SPNG_ECHUNKAVAIL) return Err(spng_text(trns_rc));

    Header& header = out.header;
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.bit_depth = ihdr.bit_depth;
    header.colour_type = static_cast<ColourType>(ihdr.color_type);
    header.has_transparency = trns_rc == 0;
    header.expanded_row_bytes =
        (std::uint64_t{ihdr.width} * expanded_channels(ihdr.color_type, header.has_transparency) * ihdr.bit_depth + 7) / 8;
    return out;
}

}  // namespace

Result<Header> read_header(std::span<const std::uint8_t> bytes, std::size_t memory_limit) {
    Result<Opened> png = open_png(bytes, memory_limit);
    if (!png) return png.failure();
    return png->header;
}

Result<Image> decode_rgba8(std::span<const std::uint8_t> bytes, std::size_t memory_limit,
                           const std::function<Status(const Header&)>& check_header) {
    // Header first: the caller's limits apply before any pixel is decoded.
    Result<Opened> png = open_png(bytes, memory_limit);
    if (!png) return png.failure();
    spng_ctx* c = png->ctx.get();
    const Header& header = png->header;
    if (check_header) {
        if (Status st = check_header(header); !st) return st.failure();
    }
    if (std::uint64_t{header.width} * header.height * 4 > memory_limit) return Err(spng_text(SPNG_EOVERFLOW));

    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(c, SPNG_FMT_RGBA8, &size); rc) return Err(spng_text(rc));
    Image image;
    image.rgba.assign(size, 0);
    if (int rc = spng_decode_image(c, image.rgba.data(), image.rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc)
        return Err(spng_text(rc));
    image.width = header.width;
    image.height = header.height;
    return image;
}

Result<std::vector<std::uint8_t>> encode_raw(std::span<const std::uint8_t> raw, std::uint32_t width,
                                             std::uint32_t height, std::uint8_t bit_depth, ColourType colour_type,
                                             bool srgb) {
    const std::unique_ptr<spng_ctx, ContextDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return Err(spng_text(SPNG_EMEM));

    // The output grows once at most in practice: room for the raw rows, the
    // filter bytes and a little deflate and chunk overhead.
    std::vector<std::uint8_t> out;
    out.reserve(raw.size() + raw.size() / 64 + height + 1024);

    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = bit_depth;
    ihdr.color_type = static_cast<std::uint8_t>(colour_type);
    ihdr.interlace_method = SPNG_INTERLACE_NONE;

    int rc = spng_set_png_stream(ctx.get(), append_to_vector, &out);
    if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
    if (rc == 0 && srgb) rc = spng_set_srgb(ctx.get(), 0);  // perceptual intent
    if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6);
    if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
    // Raw format: samples go in exactly as stored, 16-bit ones big-endian.
    if (rc == 0) rc = spng_encode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE);
    if (rc != 0) return Err(spng_text(rc));
    return out;
}

}  // namespace vtr::png
