#include "project/png.hpp"

#include <spng.h>

#include <memory>
#include <optional>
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

// Channels of the samples as stored.
std::uint32_t stored_channels(ColourType colour_type) {
    switch (colour_type) {
    case ColourType::Gray: return 1;
    case ColourType::Rgb: return 3;
    case ColourType::Indexed: return 1;
    case ColourType::GrayAlpha: return 2;
    case ColourType::Rgba: return 4;
    }
    return 4;
}

}  // namespace

Result<Image> decode_rgba8(std::span<const std::uint8_t> bytes, std::size_t memory_limit,
                           const std::function<Status(const Header&)>& check_header) {
    const std::unique_ptr<spng_ctx, ContextDeleter> ctx(spng_ctx_new(0));
    if (!ctx) return Err(spng_text(SPNG_EMEM));
    spng_ctx* c = ctx.get();
    if (int rc = spng_set_chunk_limits(c, memory_limit, memory_limit); rc) return Err(spng_text(rc));
    if (int rc = spng_set_png_buffer(c, bytes.data(), bytes.size()); rc) return Err(spng_text(rc));

    // Header first: the caller's limits apply before any pixel is decoded.
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(c, &ihdr); rc) return Err(spng_text(rc));
    spng_trns trns{};
    const int trns_rc = spng_get_trns(c, &trns);
    if (trns_rc != 0 && trns_rc != SPNG_ECHUNKAVAIL) return Err(spng_text(trns_rc));

    Header header;
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.bit_depth = ihdr.bit_depth;
    header.colour_type = static_cast<ColourType>(ihdr.color_type);
    header.has_transparency = trns_rc == 0;
    header.expanded_row_bytes =
        (std::uint64_t{ihdr.width} * expanded_channels(ihdr.color_type, header.has_transparency) * ihdr.bit_depth + 7) / 8;
    if (check_header) {
        if (Status st = check_header(header); !st) return st.failure();
    }
    if (std::uint64_t{ihdr.width} * ihdr.height * 4 > memory_limit) return Err(spng_text(SPNG_EOVERFLOW));

    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(c, SPNG_FMT_RGBA8, &size); rc) return Err(spng_text(rc));
    Image image;
    image.rgba.assign(size, 0);
    if (int rc = spng_decode_image(c, image.rgba.data(), image.rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc)
        return Err(spng_text(rc));
    image.width = ihdr.width;
    image.height = ihdr.height;
    return image;
}

struct RawDecoder::State {
    std::unique_ptr<spng_ctx, ContextDeleter> ctx;
    std::size_t memory_limit = 0;
};

RawDecoder::RawDecoder(std::unique_ptr<State> state, Header header) : state_(std::move(state)), header_(header) {}
RawDecoder::RawDecoder(RawDecoder&&) noexcept = default;
RawDecoder& RawDecoder::operator=(RawDecoder&&) noexcept = default;
RawDecoder::~RawDecoder() = default;

Result<RawDecoder> RawDecoder::open(std::span<const std::uint8_t> bytes, std::size_t memory_limit) {
    auto state = std::make_unique<State>();
    state->ctx.reset(spng_ctx_new(0));
    state->memory_limit = memory_limit;
    spng_ctx* c = state->ctx.get();
    if (!c) return Err(spng_text(SPNG_EMEM));
    // The library has no total-memory cap: chunk and cache limits bound what it
    // holds, and raw_size() bounds the image the caller allocates.
    if (int rc = spng_set_chunk_limits(c, memory_limit, memory_limit); rc) return Err(spng_text(rc));
    if (int rc = spng_set_png_buffer(c, bytes.data(), bytes.size()); rc) return Err(spng_text(rc));

    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(c, &ihdr); rc) return Err(spng_text(rc));
    // Reading the transparency chunk walks every chunk before the image data,
    // so a damaged one is a header failure, before any pixel is decoded.
    spng_trns trns{};
    const int trns_rc = spng_get_trns(c, &trns);
    if (trns_rc != 0 && trns_rc != SPNG_ECHUNKAVAIL) return Err(spng_text(trns_rc));

    Header header;
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.bit_depth = ihdr.bit_depth;
    header.colour_type = static_cast<ColourType>(ihdr.color_type);
    header.has_transparency = trns_rc == 0;
    header.expanded_row_bytes =
        (std::uint64_t{ihdr.width} * expanded_channels(ihdr.color_type, header.has_transparency) * ihdr.bit_depth + 7) / 8;
    return RawDecoder(std::move(state), header);
}

std::size_t RawDecoder::row_bytes() const {
    const std::uint64_t channels = stored_channels(header_.colour_type);
    return static_cast<std::size_t>((std::uint64_t{header_.width} * channels * header_.bit_depth + 7) / 8);
}

std::optional<std::size_t> RawDecoder::raw_size() const {
    std::size_t size = 0;
    if (spng_decoded_image_size(state_->ctx.get(), SPNG_FMT_RAW, &size) != 0) return std::nullopt;
    if (size > state_->memory_limit) return std::nullopt;
    return size;
}

Status RawDecoder::decode(std::span<std::uint8_t> out) {
    if (int rc = spng_decode_image(state_->ctx.get(), out.data(), out.size(), SPNG_FMT_RAW, 0); rc)
        return Err(spng_text(rc));
    return {};
}

Result<Header> read_header(std::span<const std::uint8_t> bytes) {
    const std::unique_ptr<spng_ctx, ContextDeleter> ctx(spng_ctx_new(0));
    if (!ctx) return Err(spng_text(SPNG_EMEM));
    spng_ctx* c = ctx.get();
    // Only the signature and IHDR are read: 33 bytes.
    if (int rc = spng_set_chunk_limits(c, 1 << 16, 1 << 16); rc) return Err(spng_text(rc));
    if (int rc = spng_set_png_buffer(c, bytes.data(), bytes.size()); rc) return Err(spng_text(rc));
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(c, &ihdr); rc) return Err(spng_text(rc));
    Header header;
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.bit_depth = ihdr.bit_depth;
    header.colour_type = static_cast<ColourType>(ihdr.color_type);
    return header;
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

// ---- Streamed encoding ---------------------------------------------------------

namespace {

constexpr char kRowMismatch[] = "PNG-rijen passen niet bij de afmetingen";

// The sink behind the library's write callback, with the first failure's own
// text: an io error is reported as the sink gave it, not as the library's.
struct SinkState {
    ByteSink sink;
    std::optional<std::string> error;

    std::string failure(int rc) const { return error ? *error : spng_text(rc); }
};

int write_to_sink(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto& state = *static_cast<SinkState*>(user);
    if (state.error) return SPNG_IO_ERROR;
    Status st = state.sink(std::span(static_cast<const std::uint8_t*>(bytes), length));
    if (st) return 0;
    state.error = std::move(st).error();
    return SPNG_IO_ERROR;
}

}  // namespace

struct RowEncoder::State {
    SinkState out;  // the library holds its address: the state never moves
    std::unique_ptr<spng_ctx, ContextDeleter> ctx;
    std::size_t row_bytes = 0;
    std::uint32_t height = 0;
    std::uint32_t rows_written = 0;
};

RowEncoder::RowEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
RowEncoder::RowEncoder(RowEncoder&&) noexcept = default;
RowEncoder& RowEncoder::operator=(RowEncoder&&) noexcept = default;
RowEncoder::~RowEncoder() = default;

Result<RowEncoder> RowEncoder::start(ByteSink sink, std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
                                     ColourType colour_type, bool srgb) {
    auto state = std::make_unique<State>();
    state->out.sink = std::move(sink);
    state->ctx.reset(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ctx* c = state->ctx.get();
    if (!c) return Err(spng_text(SPNG_EMEM));
    state->height = height;
    state->row_bytes =
        static_cast<std::size_t>((std::uint64_t{width} * stored_channels(colour_type) * bit_depth + 7) / 8);

    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = bit_depth;
    ihdr.color_type = static_cast<std::uint8_t>(colour_type);
    ihdr.interlace_method = SPNG_INTERLACE_NONE;

    int rc = spng_set_png_stream(c, write_to_sink, &state->out);
    if (rc == 0) rc = spng_set_ihdr(c, &ihdr);
    if (rc == 0 && srgb) rc = spng_set_srgb(c, 0);  // perceptual intent
    if (rc == 0) rc = spng_set_option(c, SPNG_IMG_COMPRESSION_LEVEL, 6);
    if (rc == 0) rc = spng_set_option(c, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
    // Progressive: the chunks before the image data go out now, rows follow
    // one by one; without the finalize flag IEND waits for finish().
    if (rc == 0) rc = spng_encode_image(c, nullptr, 0, SPNG_FMT_RAW, SPNG_ENCODE_PROGRESSIVE);
    if (rc != 0) return Err(state->out.failure(rc));
    return RowEncoder(std::move(state));
}

std::size_t RowEncoder::row_bytes() const { return state_->row_bytes; }

Status RowEncoder::write_rows(std::span<const std::uint8_t> rows) {
    State& s = *state_;
    const std::size_t n = s.row_bytes;
    if (n == 0 || rows.size() % n != 0 || rows.size() / n > s.height - s.rows_written) return Err(kRowMismatch);
    for (std::size_t at = 0; at < rows.size(); at += n) {
        const int rc = spng_encode_row(s.ctx.get(), rows.data() + at, n);
        ++s.rows_written;
        // The last row answers "end of image" once its data are compressed.
        if (rc == SPNG_EOI && s.rows_written == s.height) break;
        if (rc != 0) return Err(s.out.failure(rc));
    }
    return {};
}

Status RowEncoder::finish() {
    State& s = *state_;
    if (s.rows_written != s.height) return Err(kRowMismatch);
    if (int rc = spng_encode_chunks(s.ctx.get()); rc != 0) return Err(s.out.failure(rc));
    return {};
}

}  // namespace vtr::png
