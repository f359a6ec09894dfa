// What the glTF document reader and the glTF body builder share: the refusal,
// the image decoder's limit, the texture rules, glTF's component types and
// the unguarded import.
// Private to the glTF loader (preview_gltf_import.cpp, preview_gltf_body.cpp,
// preview_gltf_bounds.cpp) and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "character/preview.hpp"
#include "character/texture_budget.hpp"
#include "project/result.hpp"

namespace vtr::preview::detail {

// Chunks and working memory of the PNG decoder: a 2048×2048 image at 16 bits
// per sample with room for its rows.
inline constexpr std::size_t kImageDecoderLimit = std::size_t{80} << 20;

// The longest side of a texture a body surface shows (pixels).
inline constexpr std::uint32_t kTextureSideLimit = 2048;

// The textures the surfaces of a body built from `doc` would decode, judged
// from the images' headers through one texture budget before any is decoded:
// each distinct run of image bytes once as a colour texture and once as a
// specular mask, as gltf_texture's cache decodes them, for the textures every
// primitive's material shows, within `rule`; all of them are noted first, so
// that a refusal names the model's whole total. Images gltf_texture refuses
// for their size or sample depth count nothing. Fails with the rule's text
// followed by the total and the largest images.
Status check_surface_textures(const GltfDocument& doc, const texture_budget::Rule& rule);

// An accessor's component type, as glTF numbers it.
inline constexpr std::uint32_t kComponentByte = 5120;
inline constexpr std::uint32_t kComponentUnsignedByte = 5121;
inline constexpr std::uint32_t kComponentShort = 5122;
inline constexpr std::uint32_t kComponentUnsignedShort = 5123;
inline constexpr std::uint32_t kComponentUnsignedInt = 5125;
inline constexpr std::uint32_t kComponentFloat = 5126;

inline Unexpected<std::string> refused() { return Err(std::string(kGltfRefused)); }

// One pass over a glTF document's JSON text (a .gltf file or the JSON chunk
// of a GLB), whatever its syntax, before anything parses it: how deeply it
// nests, what the glTF reader's parse tree and records of it would cost at
// most, and the first bound it breaks. The bounds: kGltfJsonValueLimit
// values; a limit per list the reader makes records of ("glTF-bestand '{}'
// heeft meer dan {} elementen in '{}'", e.g. 4096 materials or 65536 nodes);
// kGltfNameBytesLimit per name; kGltfReaderBytesLimit of estimated memory,
// the names' copies in our own readers included. Each refusal names `file`
// (its last component) and the limit.
struct GltfTextCheck {
    std::size_t depth = 0;             // the deepest nesting of arrays and objects
    std::uint64_t estimated_bytes = 0;  // what the reader and the names would cost at most
    std::string refusal;               // empty when the document is within every bound
};
GltfTextCheck check_gltf_text(std::string_view json, const std::filesystem::path& file);

// Reads the model file and lets the reader parse it into a document; may throw
// from inside the reader, so every caller catches (gltf_import_guarded,
// load_gltf_file).
// `textures` is the rule the surfaces' textures are held to; none: the body's
// own (gltf_body_texture_rule).
Result<GltfDocument> import_unguarded(const std::filesystem::path& path,
                                      const texture_budget::Rule* textures = nullptr);

}  // namespace vtr::preview::detail
