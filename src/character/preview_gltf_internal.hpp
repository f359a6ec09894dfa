// What the glTF document reader and the glTF body builder share: the refusal,
// the image decoder's limit, glTF's component types and the unguarded import.
// Private to the glTF loader: preview_gltf_import.cpp and preview_gltf_body.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "character/preview.hpp"
#include "project/result.hpp"

namespace vtr::preview::detail {

// Chunks and working memory of the PNG decoder: a 2048×2048 image at 16 bits
// per sample with room for its rows.
inline constexpr std::size_t kImageDecoderLimit = std::size_t{80} << 20;

// An accessor's component type, as glTF numbers it.
inline constexpr std::uint32_t kComponentByte = 5120;
inline constexpr std::uint32_t kComponentUnsignedByte = 5121;
inline constexpr std::uint32_t kComponentShort = 5122;
inline constexpr std::uint32_t kComponentUnsignedShort = 5123;
inline constexpr std::uint32_t kComponentUnsignedInt = 5125;
inline constexpr std::uint32_t kComponentFloat = 5126;

inline Unexpected<std::string> refused() { return Err(std::string(kGltfRefused)); }

// Reads the model file and lets the reader parse it into a document; may throw
// from inside the reader, so every caller catches (gltf_import_guarded,
// load_gltf_file).
Result<GltfDocument> import_unguarded(const std::filesystem::path& path);

}  // namespace vtr::preview::detail
