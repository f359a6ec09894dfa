#include "project/png.hpp"

#include <spng.h>

#include <exception>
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

// Bytes of one row of samples as stored.
std::size_t stored_row_bytes(std::uint32_t width, ColourType colour_type, std::uint8_t bit_depth) {
    return static_cast<std::size_t>((std::uint64_t{width} * stored_channels(colour_type) * bit_depth + 7) / 8);
}

// What a decoder reads: a whole file in memory, or a source that hands the
// bytes over as the decoder asks for them.
struct Input {
    std::span<const std::uint8_t> bytes;
    const ByteSource* source = nullptr;
};

int read_from_source(spng_ctx*, void* user, void* dest, std::size_t length) {
    const ByteSource& source = *static_cast<const ByteSource*>(user);
    try {
        return source(std::span(static_cast<std::uint8_t*>(dest), length)) ? 0 : SPNG_IO_EOF;
    } catch (const std::exception&) {
        return SPNG_IO_ERROR;  // nothing may unwind through the library
    }
}

// A decoder over the input whose chunks and working memory stay within
// `memory_limit`, and the header it has read.
struct Opened {
    std::unique_ptr<spng_ctx, ContextDeleter> ctx;
    Header header;
};

// Reads the signature and IHDR only: the header's transparency and expanded
// row size stay unset.
Result<Opened> open_ihdr(Input input, std::size_t memory_limit) {
    Opened out{std::unique_ptr<spng_ctx, ContextDeleter>(spng_ctx_new(0)), {}};
    spng_ctx* c = out.ctx.get();
    if (!c) return Err(spng_text(SPNG_EMEM));
    // The library has no total-memory cap: chunk and cache limits bound what it
    // holds, and the callers bound the image they allocate.
    if (int rc = spng_set_chunk_limits(c, memory_limit, memory_limit); rc) return Err(spng_text(rc));
    const int rc = input.source ? spng_set_png_stream(c, read_from_source, const_cast<ByteSource*>(input.source))
                                : spng_set_png_buffer(c, input.bytes.data(), input.bytes.size());
    if (rc) return Err(spng_text(rc));

    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(c, &ihdr); rc) return Err(spng_text(rc));
    Header& header = out.header;
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.bit_depth = ihdr.bit_depth;
    header.colour_type = static_cast<ColourType>(ihdr.color_type);
    return out;
}

// Reads on to the first image data and completes the header.
Result<Opened> open_png(Input input, std::size_t memory_limit) {
    Result<Opened> out = open_ihdr(input, memory_limit);
    if (!out) return out;
    // Reading the transparency chunk walks every chunk before the image data,
    // so a damaged one is a header failure, before any pixel is decoded.
    spng_trns trns{};
    const int trns_rc = spng_get_trns(out->ctx.get(), &trns);
    if (trns_rc != 0 && trns_rc != SPNG_ECHUNKAVAIL) return Err(spng_text(trns_rc));

    Header& header = out->header;
    header.has_transparency = trns_rc == 0;
    const std::uint32_t channels =
        expanded_channels(static_cast<std::uint8_t>(header.colour_type), header.has_transparency);
    header.expanded_row_bytes = (std::uint64_t{header.width} * channels * header.bit_depth + 7) / 8;
    return out;
}

// The IHDR and compression settings every encoder writes with. 0 or the
// library's code.
int start_encoding(spng_ctx* c, std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
                   ColourType colour_type, bool srgb) {
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = bit_depth;
    ihdr.color_type = static_cast<std::uint8_t>(colour_type);
    ihdr.interlace_method = SPNG_INTERLACE_NONE;

    int rc = spng_set_ihdr(c, &ihdr);
    if (rc == 0 && srgb) rc = spng_set_srgb(c, 0);  // perceptual intent
    if (rc == 0) rc = spng_set_option(c, SPNG_IMG_COMPRESSION_LEVEL, 6);
    if (rc == 0) rc = spng_set_option(c, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
    return rc;
}

}  // namespace

Result<Header> read_header(std::span<const std::uint8_t> bytes, std::size_t memory_limit) {
    Result<Opened> png = open_png({bytes}, memory_limit);
    if (!png) return png.failure();
    return png->header;
}

Result<Image> decode_rgba8(std::span<const std::uint8_t> bytes, std::size_t memory_limit,
                           const std::function<Status(const Header&)>& check_header) {
    // Header first: the caller's limits apply before any pixel is decoded.
    Result<Opened> png = open_png({bytes}, memory_limit);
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

struct RawDecoder::State {
    std::unique_ptr<spng_ctx, ContextDeleter> ctx;
    std::size_t memory_limit = 0;
};

RawDecoder::RawDecoder(std::unique_ptr<State> state, Header header) : state_(std::move(state)), header_(header) {}
RawDecoder::RawDecoder(RawDecoder&&) noexcept = default;
RawDecoder& RawDecoder::operator=(RawDecoder&&) noexcept = default;
RawDecoder::~RawDecoder() = default;

Result<RawDecoder> RawDecoder::open_from(std::span<const std::uint8_t> bytes, const ByteSource* source,
                                         std::size_t memory_limit) {
    Result<Opened> png = open_png({bytes, source}, memory_limit);
    if (!png) return png.failure();
    auto state = std::make_unique<State>();
    state->ctx = std::move(png->ctx);
    state->memory_limit = memory_limit;
    return RawDecoder(std::move(state), png->header);
}

Result<RawDecoder> RawDecoder::open(std::span<const std::uint8_t> bytes, std::size_t memory_limit) {
    return open_from(bytes, nullptr, memory_limit);
}

Result<RawDecoder> RawDecoder::open(const ByteSource& source, std::size_t memory_limit) {
    return open_from({}, &source, memory_limit);
}

std::size_t RawDecoder::row_bytes() const {
    return stored_row_bytes(header_.width, header_.colour_type, header_.bit_depth);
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

Status RawDecoder::decode_rows(const std::function<Status(std::span<const std::uint8_t>)>& row) {
    const std::size_t length = row_bytes();
    spng_ctx* c = state_->ctx.get();
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(c, &ihdr); rc) return Err(spng_text(rc));

    // Interlaced rows arrive pass by pass: such an image is decoded whole.
    if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
        std::vector<std::uint8_t> image(raw_size().value_or(0), 0);
        if (Status st = decode(image); !st) return st;
        for (std::size_t at = 0; length != 0 && at + length <= image.size(); at += length) {
            if (Status st = row(std::span(image).subspan(at, length)); !st) return st;
        }
        return {};
    }

    if (int rc = spng_decode_image(c, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE); rc)
        return Err(spng_text(rc));
    std::vector<std::uint8_t> buffer(length, 0);
    for (;;) {
        // The last row comes with SPNG_EOI.
        const int rc = spng_decode_row(c, buffer.data(), buffer.size());
        if (rc != 0 && rc != SPNG_EOI) return Err(spng_text(rc));
        if (Status st = row(buffer); !st) return st;
        if (rc == SPNG_EOI) return {};
    }
}

Result<Header> read_ihdr(std::span<const std::uint8_t> bytes) {
    // Only the signature and IHDR are read: 33 bytes.
    Result<Opened> png = open_ihdr({bytes}, 1 << 16);
    if (!png) return png.failure();
    return png->header;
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

    int rc = spng_set_png_stream(ctx.get(), append_to_vector, &out);
    if (rc == 0) rc = start_encoding(ctx.get(), width, height, bit_depth, colour_type, srgb);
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
    // Nothing may unwind through the library: a throwing sink fails the write.
    Status st = Err(std::string());
    try {
        st = state.sink(std::span(static_cast<const std::uint8_t*>(bytes), length));
    } catch (const std::exception& e) {
        st = Err(std::string(e.what()));
    }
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
    state->row_bytes = stored_row_bytes(width, colour_type, bit_depth);

    int rc = spng_set_png_stream(c, write_to_sink, &state->out);
    if (rc == 0) rc = start_encoding(c, width, height, bit_depth, colour_type, srgb);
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
