// The PNG codec of the system: decoding with a memory limit and normalisation
// to 8-bit RGBA, and encoding of rows that are already in their stored sample
// layout. The only module that talks to the PNG library; the map encoders,
// preset textures and model textures all go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "project/result.hpp"

namespace vtr::png {

enum class ColourType : std::uint8_t { Gray = 0, Rgb = 2, Indexed = 3, GrayAlpha = 4, Rgba = 6 };

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 0;
    ColourType colour_type = ColourType::Rgba;
    bool has_transparency = false;   // a tRNS chunk is present
    std::uint64_t expanded_row_bytes = 0;  // bytes per row of the decoded samples before conversion
};

struct Image {
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The header facts of a PNG, read without decoding any pixel: the chunks up
// to the first image data are parsed, each within `memory_limit` bytes, so a
// damaged one fails here. For deciding whether to decode; read_ihdr reads
// less. Fails with the decoder's text.
Result<Header> read_header(std::span<const std::uint8_t> bytes, std::size_t memory_limit);

// Decodes a PNG to 8-bit RGBA: grey g becomes (g, g, g), palettes and tRNS
// chunks expand, 16-bit samples keep their high byte. Chunks and the decoder's
// working memory are limited to `memory_limit` bytes. `check_header` sees the
// header before any pixel is decoded and may refuse with its own message.
// Fails with that message or the decoder's text.
Result<Image> decode_rgba8(std::span<const std::uint8_t> bytes, std::size_t memory_limit,
                           const std::function<Status(const Header&)>& check_header = {});

// Hands a decoder the next bytes of a PNG as it reads on: fills all of
// `into` and returns true, or returns false when the PNG has ended before
// (the decoder then fails as for a truncated file). A throw fails the read.
using ByteSource = std::function<bool(std::span<std::uint8_t> into)>;

// A PNG decoded in its stored sample layout: no palette or transparency
// expansion, no conversion of colour type or bit depth, 16-bit samples
// big-endian as the file holds them. Opening reads the header and the chunks
// before the first image data; pixels are decoded on request, so the caller
// can check the header before any pixel memory is spent. Every chunk and the
// decoded image are limited to `memory_limit` bytes. Movable, not copyable;
// the bytes must outlive the decoder.
class RawDecoder {
public:
    // Fails with the decoder's text.
    static Result<RawDecoder> open(std::span<const std::uint8_t> bytes, std::size_t memory_limit);
    // The same over bytes read as they come, so a PNG can be checked while it
    // is being written; the source must outlive the decoder.
    static Result<RawDecoder> open(const ByteSource& source, std::size_t memory_limit);

    RawDecoder(RawDecoder&&) noexcept;
    RawDecoder& operator=(RawDecoder&&) noexcept;
    ~RawDecoder();

    const Header& header() const { return header_; }

    // Bytes of the stored samples: height rows of ceil(width * channels *
    // bit_depth / 8) bytes. Empty when that overflows or exceeds the memory
    // limit.
    std::optional<std::size_t> raw_size() const;
    // Bytes of one stored row.
    std::size_t row_bytes() const;

    // Decodes the only frame into `out`, which holds exactly raw_size() bytes.
    // Fails with the decoder's text (truncated or corrupt data, bad CRC).
    Status decode(std::span<std::uint8_t> out);

    // decode() one row at a time, top to bottom: each row of row_bytes()
    // bytes goes to `row`, whose failure stops the decoding and is returned,
    // so a check of the pixels holds one row instead of the image (an
    // interlaced image is decoded whole first). The caller checks raw_size()
    // beforehand, as for decode(). Fails like decode().
    Status decode_rows(const std::function<Status(std::span<const std::uint8_t>)>& row);

private:
    struct State;
    explicit RawDecoder(std::unique_ptr<State> state, Header header);
    // From `source` when given, else from `bytes`.
    static Result<RawDecoder> open_from(std::span<const std::uint8_t> bytes, const ByteSource* source,
                                        std::size_t memory_limit);
    std::unique_ptr<State> state_;
    Header header_;
};

// ---- Header only -------------------------------------------------------------

// The signature and IHDR chunk of a PNG, nothing after them: width, height,
// bit depth and colour type (has_transparency false, expanded_row_bytes 0).
// For checking a file's shape without decoding it or reading further chunks.
// Fails with the decoder's text (wrong signature, truncated or invalid IHDR,
// bad CRC).
Result<Header> read_ihdr(std::span<const std::uint8_t> bytes);

// ---- Encoding ------------------------------------------------------------------

// Encodes rows whose samples are already stored as the file holds them
// (16-bit samples big-endian): signature, IHDR, an sRGB chunk with perceptual
// intent when `srgb`, IDAT (deflate level 6, adaptive row filters, no
// interlacing) and IEND; nothing else. Fails with the encoder's text.
Result<std::vector<std::uint8_t>> encode_raw(std::span<const std::uint8_t> raw, std::uint32_t width,
                                             std::uint32_t height, std::uint8_t bit_depth, ColourType colour_type,
                                             bool srgb);

// ---- Streamed encoding ---------------------------------------------------------

// Where encoded PNG bytes go: takes every byte it is given or fails with its
// own text (an io error).
using ByteSink = std::function<Status(std::span<const std::uint8_t>)>;

// Writes one PNG into a byte sink row by row, so the image is never whole in
// memory: the same chunks and settings as encode_raw (signature, IHDR, an sRGB
// chunk with perceptual intent when `srgb`, IDAT at deflate level 6 with
// adaptive row filters and no interlacing, IEND). Rows are given in their
// stored sample layout (16-bit samples big-endian). Movable, not copyable;
// the encoder holds the sink for its lifetime.
class RowEncoder {
public:
    // Writes signature, IHDR and the sRGB chunk. Fails with the sink's text or
    // the encoder's.
    static Result<RowEncoder> start(ByteSink sink, std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
                                    ColourType colour_type, bool srgb);

    RowEncoder(RowEncoder&&) noexcept;
    RowEncoder& operator=(RowEncoder&&) noexcept;
    ~RowEncoder();

    // Bytes of one stored row.
    std::size_t row_bytes() const;

    // Filters and compresses whole rows (a multiple of row_bytes() bytes) in
    // order. Fails with the sink's text, the encoder's, or "PNG-rijen passen
    // niet bij de afmetingen" for a partial row or rows beyond the height.
    Status write_rows(std::span<const std::uint8_t> rows);

    // Ends the image data and writes IEND. Fails with the sink's or the
    // encoder's text, or "PNG-rijen passen niet bij de afmetingen" when fewer
    // rows than the height were written.
    Status finish();

private:
    struct State;
    explicit RowEncoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vtr::png
