// Reading export sets and run folders back: the one error type of every
// export-set and atlas reader, the decoded map picture, bounded and confined
// reads, map decoding, the descriptor records, and the final verification of a
// finished export set. Called by the atlas writer, the resume code, the render
// worker and the 2D preview.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "project/result.hpp"

namespace vtr::export_set {

// ---- Errors ---------------------------------------------------------------------

// The class of an ExportError; the codes are stable.
enum class ExportErrorKind : std::uint8_t {
    Missing = 0,      // a required file, entry, descriptor or completion is absent
    Mismatch = 1,     // content disagrees with the contract or another record; unsupported version
    Io = 2,           // the file system refused; the OS text is the message
    Invalid = 3,      // stored data is corrupt or malformed
    Limit = 4,        // a size or count limit is exceeded
    UnsafePath = 5,   // a path refused for safety
};

// The error of every export-set and atlas reader: the first failure found.
// Shown as its message alone; callers that wrap one keep only the message.
struct ExportError {
    ExportErrorKind kind = ExportErrorKind::Invalid;
    std::string message;  // complete Dutch text
};

template <class T>
using ExportResult = Result<T, ExportError>;

// ---- Decoded maps ------------------------------------------------------------------

// A decoded diffuse, normal or specular map: RGBA, rows top to bottom.
struct Rgba8Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;  // width * height * 4
};

// A decoded depth map in canonical form: per pixel (depth, alpha), both
// 0..65535; a pixel with alpha 0 has depth 0.
struct Depth16Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> samples;  // width * height * 2
};

using MapImage = std::variant<Rgba8Image, Depth16Image>;

}  // namespace vtr::export_set
