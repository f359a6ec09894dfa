// The application icon: a small picture drawn by the program itself, stored
// as an embedded PNG and resampled to the sizes the window and the desktop
// integration need. Used by the window start and by file_assoc.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "project/result.hpp"

namespace vtr::icon {

// Straight (not premultiplied) 8-bit RGBA pixels, rows from the top.
struct Rgba {
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The embedded icon source: a 57 x 60 8-bit RGBA PNG.
std::span<const std::uint8_t> source_png();

// Decodes a PNG that holds 8-bit RGBA after expansion (palettes and
// transparency chunks become alpha). Fails with the PNG reader's text (memory
// limit 64 MiB) or "icon must decode to 8-bit rgba, got {colour} {depth}".
Result<Rgba> decode_rgba(std::span<const std::uint8_t> png);

// The embedded icon on a transparent square canvas, resampled with a Lanczos-3
// filter in premultiplied alpha to size x size pixels. `size` is at least 1.
Rgba hicolor_rgba(std::uint32_t size);

// The window icon: hicolor_rgba(128).
Rgba window_icon_rgba();

// The window icon as the 128 x 128 PNG the desktop integration installs.
const std::vector<std::uint8_t>& hicolor_png();

}  // namespace vtr::icon
