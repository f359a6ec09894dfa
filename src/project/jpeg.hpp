// The JPEG decoder of the system: header facts and decoding to 8-bit RGBA
// with the size checked from the header first. The only module that talks to
// the JPEG library; glTF body textures stored as JPEG come through it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "project/result.hpp"

namespace vtr::jpeg {

struct Header {
    std::uint32_t width = 0;     // pixels
    std::uint32_t height = 0;    // pixels
    std::uint32_t channels = 0;  // 1 grey, 3 colour, 4 CMYK
};

struct Image {
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top, alpha 255
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// True when the bytes start like a JPEG file (SOI marker).
bool looks_like_jpeg(std::span<const std::uint8_t> bytes);

// The header facts, read without decoding any pixel. Fails with the
// decoder's text.
Result<Header> read_header(std::span<const std::uint8_t> bytes);

// Decodes a JPEG to RGBA8 (grey g becomes (g, g, g), alpha 255).
// `check_header` sees the header before any pixel is decoded and may refuse
// with its own message; an image of more than `max_pixels` pixels is refused
// either way. A warning of the decoder (truncated or damaged data) and a
// progressive file of more than 500 scans fail, like an error, with the
// decoder's text.
Result<Image> decode_rgba8(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                           const std::function<Status(const Header&)>& check_header = {});

}  // namespace vtr::jpeg
