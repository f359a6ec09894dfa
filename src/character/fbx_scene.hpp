// The FBX body loader: a skinned FBX file becomes the in-memory body (node
// tree, skin of at most 128 joints, vertex arrays, surfaces with their colours
// and textures, and one baked clip per animation stack), the same body the
// glTF loader makes. The body-file loading calls it; when it answers
// kNoSkinnedMesh, the file is loaded as a static body instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "character/fbx_adapter.hpp"
#include "character/preview.hpp"
#include "project/result.hpp"

namespace vtr::fbx_scene {

// Larger FBX files are refused before they are read (bytes).
inline constexpr std::uint64_t kMaxFbxBytes = 33'554'432;
// A texture file is read only up to this size (bytes), the decoder's limit.
inline constexpr std::uint64_t kMaxTextureFileBytes = 67'108'864;
// Every triangle corner is a vertex of its own, so the vertex limit binds first.
inline constexpr std::size_t kMaxVertices = 1'000'000;
inline constexpr std::size_t kMaxIndices = 3'000'000;
inline constexpr std::string_view kNoSkinnedMesh = "FBX bevat geen skinned mesh met driehoeken";

// What one material gives the surfaces of its part of the mesh.
struct SurfaceSeed {
    preview::Vec4 base_color = {0.7f, 0.7f, 0.75f, 1.0f};  // RGBA
    equipment::SharedTexture albedo;                       // may be null
    float alpha_cutoff = 0.001f;
};

// A texture reference resolved: the label that names it and its image.
struct ResolvedTexture {
    std::optional<std::string> label;  // "ingebed:{}" for embedded images, else the relative path
    equipment::SharedTexture texture;  // null for a reference without a file
};

// Loads a skinned FBX body from `path`: the scene's nodes, the first node's
// mesh that has triangles and a skin, its first skin, its materials and
// textures, and one clip per animation stack that moves a node. Fails with the
// Dutch message of the first problem: the path ("het FBX-pad is geen UTF-8",
// "FBX openen mislukt: {}", "FBX-bestand ontbreekt: {}", "FBX-bestand is groter
// dan {} bytes ({})"), the parser ("FBX laden mislukt ({}): {}"), kNoSkinnedMesh,
// the skin, nodes, mesh, materials, textures or clips. Reads the file and the
// texture files beside it; writes nothing.
Result<preview::PreviewCharacter> load_fbx_drawable(const std::filesystem::path& path);

// One seed per material of the mesh (`mesh_materials`, indices into the
// scene's materials; when empty, every material of the scene), in order; a
// single grey seed when there is none. Texture files are looked for beside
// `fbx_path`. Fails with "materiaal '{}' heeft niet-eindige basiskleur" or a
// resolve_texture message, for the albedo and for the normal map alike.
Result<std::vector<SurfaceSeed>> collect_materials(const std::filesystem::path& fbx_path, const fbx::Scene& scene,
                                                   std::span<const std::size_t> mesh_materials);

// Finds the image behind a texture reference: an embedded image, or a PNG file
// below the FBX file's folder under a relative path (read by
// equipment::texture_reference: backslashes as slashes, "." and empty
// components dropped; no leading slash, no ".." component; after links are resolved still
// inside the folder; a regular file of at most kMaxTextureFileBytes). Counts
// the textures read successfully in `textures_read`. Fails with "ingebedde
// texture '{}' kon niet gelezen worden: {}", "onveilig texturepad geweigerd:
// {}", "texture '{}' lezen mislukt: {}", "texture '{}' is geen geldige 8-bit
// PNG: {}" or "FBX-texture ontbreekt: {}". No texture gives no label.
Result<ResolvedTexture> resolve_texture(const std::filesystem::path& fbx_path, const fbx::Texture* texture,
                                        std::size_t& textures_read);

// A PNG file's bytes decoded to an RGBA8 texture of 1..2048 pixels each way
// (palettes, grey and 16-bit samples normalised to 8-bit RGBA). Fails with
// "textureafmeting ongeldig of >2048" or the decoder's text.
Result<equipment::Texture> decode_png_bytes(std::span<const std::uint8_t> png);

}  // namespace vtr::fbx_scene
