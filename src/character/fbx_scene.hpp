// The FBX body loader: a skinned FBX file becomes the in-memory body (node
// tree, skin of at most 128 joints, vertex arrays, surfaces with their colours
// and textures, and one baked clip per animation stack), the same body the
// glTF loader makes. The body-file loading calls it; when it answers
// kNoSkinnedMesh, the file is loaded as a static body instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "character/fbx_adapter.hpp"
#include "character/preview.hpp"
#include "character/texture_budget.hpp"
#include "project/result.hpp"

namespace vtr::fbx_scene {

// Larger FBX files are refused before they are read (bytes).
inline constexpr std::uint64_t kMaxFbxBytes = 33'554'432;
// A texture file is read only up to this size (bytes), the decoder's limit.
inline constexpr std::uint64_t kMaxTextureFileBytes = 67'108'864;
// The texture files of one body together (bytes), each file counted once.
inline constexpr std::uint64_t kMaxTextureBytes = 268'435'456;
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
    equipment::SharedTexture texture;  // null for a reference without a file, and until it is decoded
    std::optional<std::size_t> image;  // its number in the load's texture budget; none without a file
    bool embedded = false;             // the image is embedded in the FBX file
};

// The FBX body's own rule on its textures: preview::kBodyTexturePixelsLimit,
// refused with "FBX-lichaam '{}' heeft textures van samen meer dan {} pixels
// (…)", naming the FBX file, the total and the largest textures.
texture_budget::Rule body_texture_rule(const std::filesystem::path& fbx_path);

// What one body load has made of its textures: every file read once, and
// every image judged and decoded through one texture budget under the load's
// rule (body_texture_rule, or a part's rule when the body becomes a part).
// Lives while one body is loaded.
struct BodyTextures {
    explicit BodyTextures(texture_budget::Rule rule);

    texture_budget::Budget budget;
    std::map<std::string, std::vector<std::uint8_t>> files;  // every texture file read, by its path text
    std::uint64_t file_bytes = 0;                            // their sizes together, each file once
    std::size_t textures_read = 0;  // references resolved so far, which unnamed embedded images are labelled by
};

// Loads a skinned FBX body from `path`: the scene's nodes, the first node's
// mesh that has triangles and a skin, its first skin, its materials and
// textures, and one clip per animation stack that moves a node. Fails with the
// Dutch message of the first problem: the path ("het FBX-pad is geen UTF-8",
// "FBX openen mislukt: {}", "FBX-bestand ontbreekt: {}", "FBX-bestand is groter
// dan {} bytes ({})"), the parser ("FBX laden mislukt ({}): {}"), kNoSkinnedMesh,
// the skin, nodes, mesh, materials, textures or clips, or the joint paths'
// (equipment::check_joint_paths). Its textures are held to body_texture_rule.
// Reads the file and the texture files beside it; writes nothing.
Result<preview::PreviewCharacter> load_fbx_drawable(const std::filesystem::path& path);

// The same with the textures held to `textures` instead: a body read to
// become a part is judged by the part's rule, from the image headers, before
// any of its textures is decoded.
Result<preview::PreviewCharacter> load_fbx_drawable(const std::filesystem::path& path,
                                                    const texture_budget::Rule& textures);

// One seed per material of the mesh (`mesh_materials`, indices into the
// scene's materials; when empty, every material of the scene), in order; a
// single grey seed when there is none. Texture files are looked for beside
// `fbx_path`. Every albedo and normal map goes through one BodyTextures under
// `rule`, all of them noted and their total judged before any is decoded, so
// that a refusal names the model's whole total: an image is decoded once however
// many materials show it, and a normal map, which the body does not draw, is
// only checked by its header. Fails with "materiaal '{}' heeft niet-eindige
// basiskleur", a resolve_texture message (for the albedo and for the normal
// map alike), the budget's refusal or a decode_texture message.
Result<std::vector<SurfaceSeed>> collect_materials(const std::filesystem::path& fbx_path, const fbx::Scene& scene,
                                                   std::span<const std::size_t> mesh_materials,
                                                   const texture_budget::Rule& rule);

// Finds the image behind a texture reference for one use and judges it
// through the load's budget, decoding nothing: an embedded image, or a PNG
// file below the FBX file's folder under a relative path (read by
// equipment::texture_reference: backslashes as slashes, "." and empty
// components dropped; no leading slash, no ".." component; after links are
// resolved still inside the folder; a regular file of at most
// kMaxTextureFileBytes, and the files of the load within kMaxTextureBytes
// together; each path read once per load), whose PNG header must pass as
// decode_png_bytes passes it. Counts the references resolved in
// `textures.textures_read`. Fails with "ingebedde texture '{}' kon niet
// gelezen worden: {}", "onveilig texturepad geweigerd: {}", "texture '{}'
// lezen mislukt: {}", "texture '{}' is geen geldige 8-bit PNG: {}",
// "FBX-texture ontbreekt: {}" or, for a path that exists but is no regular
// file, "FBX-texture is geen regulier bestand: {}". The budget's total is
// judged by the caller once every reference is resolved. No texture gives no
// label.
Result<ResolvedTexture> resolve_texture(const std::filesystem::path& fbx_path, const fbx::Texture* texture,
                                        texture_budget::Use use, BodyTextures& textures);

// The texture of a reference resolve_texture judged for a colour use,
// decoded once per distinct image of the load. Fails with the budget's
// refusal when the load's noted textures are past its rule, or with the
// decoder's text in the reference's message ("ingebedde texture '{}' kon niet gelezen
// worden: {}", "texture '{}' is geen geldige 8-bit PNG: {}").
Result<equipment::SharedTexture> decode_texture(const ResolvedTexture& resolved, BodyTextures& textures);

// resolve_texture and decode_texture of one colour texture on its own,
// through a budget of its own under body_texture_rule; `textures_read` is the count before and after.
Result<ResolvedTexture> resolve_texture(const std::filesystem::path& fbx_path, const fbx::Texture* texture,
                                        std::size_t& textures_read);

// The texture files that loading the FBX file at `fbx_path` as a body
// (preview::load_body_file) reads beside it, found as that load finds them:
// `bytes`, the file's contents, are parsed by fbx::load_memory (its bounds
// included) as load_fbx_drawable parses them; with a skinned mesh the albedo
// and normal maps resolve_texture reads for that mesh's materials, without one
// the textures of the static import (equipment::fbx_texture_files). Path texts
// relative to the FBX file's folder with "/" separators, in the order the load
// meets them, each once. Embedded images give none; a text the load refuses
// as unsafe is listed as it reads. Fails with "FBX laden mislukt ({}): {}"
// (the path and the parser's message) when the bytes do not parse.
Result<std::vector<std::string>> texture_files(const std::filesystem::path& fbx_path,
                                               std::span<const std::uint8_t> bytes);

// A PNG file's bytes decoded to an RGBA8 texture of 1..2048 pixels each way
// (palettes, grey and 16-bit samples normalised to 8-bit RGBA). Fails with
// "textureafmeting ongeldig of >2048" or the decoder's text.
Result<equipment::Texture> decode_png_bytes(std::span<const std::uint8_t> png);

}  // namespace vtr::fbx_scene
