// The PNG codec of the system: decoding with a memory limit and normalisation
// to 8-bit RGBA, and encoding of rows that are already in their stored sample
// layout. The only module that talks to the PNG library; the map encoders,
// preset textures and model textures all go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// to the first image data are parsed, each within `memory_limit` bytes.
// Fails with the decoder's text.
Result<Header> read_header(std::span<const std::uint8_t> bytes, std::size_t memory_limit);

// Decodes a PNG to 8-bit RGBA: grey g becomes (g, g, g), palettes and tRNS
// chunks expand, 16-bit samples keep their high byte. Chunks and the decoder's
// working memory are limited to `memory_limit` bytes. `check_header` sees the
// header before any pixel is decoded and may refuse with its own message.
// Fails with that message or the decoder's text.
Result<Image> decode_rgba8(std::span<const std::uint8_t> bytes, std::size_t memory_limit,
                           const std::function<Status(const Header&)>& check_header = {});

// Encodes rows whose samples are already stored as the file holds them
// (16-bit samples big-endian): signature, IHDR, an sRGB chunk with perceptual
// intent when `srgb`, IDAT (deflate level 6, adaptive row filters, no
// interlacing) and IEND; nothing else. Fails with the encoder's text.
Result<std::vector<std::uint8_t>> encode_raw(std::span<const std::uint8_t> raw, std::uint32_t width,
                                             std::uint32_t height, std::uint8_t bit_depth, ColourType colour_type,
                                             bool srgb);

}  // namespace vtr::png
