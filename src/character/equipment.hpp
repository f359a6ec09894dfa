// Equipment presets: a named set of parts worn on a body, with its embedded files,
// the limits every stored, imported or rendered preset obeys (validate_with),
// how a body skeleton is identified (joint paths, RigSignature), the decoder of
// embedded PNG textures, and the binary .vte file (encode, decode, read).
// Built by the part importers, edited by the editor, checked by the render contract.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "character/preview.hpp"
#include "character/texture_budget.hpp"
#include "project/result.hpp"
#include "project/sex.hpp"

namespace vtr::fbx {
struct Scene;
}  // namespace vtr::fbx

namespace vtr::equipment_rig {

using preview::Mat4;
using preview::Vec3;

// One bone of a skinned part's own skeleton, identified by its index.
struct EquipBone {
    std::string name;                   // name in the part's model; at most 256 bytes
    std::optional<std::size_t> parent;  // below the bone count, never itself, no loops
    Mat4 rest_world = preview::kIdentity;  // world matrix in the part's bind pose

    friend bool operator==(const EquipBone&, const EquipBone&) = default;
};

struct Skeleton {
    std::vector<EquipBone> bones;  // 1..256

    friend bool operator==(const Skeleton&, const Skeleton&) = default;
};

// Link of one equipment bone to one body joint, for one sex.
struct BoneLink {
    std::size_t bone = 0;                     // below the bone count; one link per bone and sex
    std::string target;                       // joint path; at most 4096 bytes
    Vec3 translation = {0.0f, 0.0f, 0.0f};    // offset from the joint in its space, |x| <= 100000
    Vec3 rotation_deg = {0.0f, 0.0f, 0.0f};   // degrees, Rz·Ry·Rx, |x| <= 100000

    friend bool operator==(const BoneLink&, const BoneLink&) = default;
};

}  // namespace vtr::equipment_rig

namespace vtr::equipment {

using preview::Mat4;
using preview::PreviewCharacter;
using preview::Vec2;
using preview::Vec3;
using preview::Vec4;

// Positions over all meshes of all parts of a stored, imported or rendered preset.
inline constexpr std::size_t kVertexLimit = 80'000;

// Meshes of one rigid part.
inline constexpr std::size_t kMaxRigidMeshes = 64;

// A preset's parts and embedded assets: what reading a preset accepts and
// what importing into one may make of it.
inline constexpr std::size_t kMaxParts = 32;
inline constexpr std::size_t kMaxAssets = 32;
inline constexpr std::size_t kMaxAssetBytes = 8'388'608;
inline constexpr std::size_t kMaxAssetTotalBytes = 33'554'432;

// A per-sex pair, indexed by index(Sex).
template <class T>
using Pair = std::array<T, 2>;

// One triangle mesh of a part.
struct Mesh {
    std::vector<Vec3> positions;        // at least one
    std::vector<Vec3> normals;          // one per position
    std::vector<Vec2> uvs;              // one per position
    std::vector<std::uint32_t> indices; // triangle list, >= 3, multiple of 3, <= 6 x vertex limit
    Vec4 color = {1.0f, 1.0f, 1.0f, 1.0f};  // base colour RGBA
    std::optional<std::size_t> albedo;  // asset index of the colour texture (PNG)
    std::optional<std::size_t> bone;    // skinned parts: the equipment bone it follows

    friend bool operator==(const Mesh&, const Mesh&) = default;
};

// An embedded file; its bytes travel as a blob, never in the JSON.
struct EmbeddedAsset {
    std::string path;                // portable relative path, <= 240 bytes, unique in the preset
    std::vector<std::uint8_t> data;  // <= 8 MiB; all assets together <= 32 MiB

    friend bool operator==(const EmbeddedAsset&, const EmbeddedAsset&) = default;
};

// Identity of a body skeleton: joint paths with reference-pose world matrices.
// Equal exactly when every path is byte-equal and every matrix value compares
// equal as a float (a NaN never equals anything, 0 equals -0).
struct RigSignature {
    std::vector<std::string> paths;  // one per skin joint, <= 128, each <= 4096 bytes
    std::vector<Mat4> rest_world;    // same count; every value finite

    // The body's joint paths and, per joint, its world matrix at time 0 of the
    // clip an empty name selects (the identity when the joint has none).
    static RigSignature of(const PreviewCharacter& body);

    friend bool operator==(const RigSignature&, const RigSignature&) = default;
};

// One part: rigid (no skeleton: hangs on one body joint per sex) or skinned
// (its meshes follow its own bones, which follow body joints through links).
struct Attachment {
    std::string label;                               // <= 128 bytes
    std::vector<std::size_t> source_assets;          // <= 32, each below the asset count
    Pair<std::optional<std::string>> bones;          // rigid: joint path per sex, listed by that sex's rig
    Vec3 translation = {0.0f, 0.0f, 0.0f};           // rigid: offset in the joint's space, |x| <= 100000
    Vec3 rotation_deg = {0.0f, 0.0f, 0.0f};          // rigid: degrees, Rz·Ry·Rx, |x| <= 100000
    std::vector<Mesh> meshes;                        // <= kMaxRigidMeshes rigid, <= 1024 skinned
    std::optional<std::size_t> shiny;                // asset index of the shiny map (PNG)
    float specular = 0.0f;                           // 0..1
    std::optional<equipment_rig::Skeleton> skeleton; // present exactly for a skinned part
    Pair<std::vector<equipment_rig::BoneLink>> bone_links;  // skinned: links per sex

    friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Preset {
    std::string name;                          // valid_name; the set token of its renders
    std::string provenance;                    // origin and licence, <= 4096 bytes, no NUL
    Pair<bool> applies = {false, false};       // sexes it is worn on; at least one
    Pair<std::optional<RigSignature>> rigs;    // per sex, the skeleton its bones were chosen on
    std::vector<Attachment> attachments;       // <= 32
    std::vector<EmbeddedAsset> assets;         // <= 32
    bool semi_transparency = false;

    // Checks every limit in a fixed order and returns the message of the first
    // failure (name, provenance, sexes, counts, assets, rigs, parts and meshes
    // with the running vertex total against `vertex_limit`, then the
    // referenced textures). The textures go through one texture budget
    // (part_texture_rule): each referenced asset's PNG header is judged as
    // decode_png judges it, and their decoded sizes together, assets of equal
    // bytes once, stay within 64 MiB ("textures samen groter dan 64 MiB (…)",
    // naming the total of all of them and the largest textures), all before
    // any pixel is decoded; then each distinct image is decoded once, one at
    // a time, and none is kept. A texture whose header or pixels do not read
    // fails with unreadable_texture. Textures are named by their asset path
    // after its first segment: the name the model they came with gives them.
    Status validate_with(std::size_t vertex_limit) const;

    // The asset decoded as a texture: "textureverwijzing ontbreekt" for an index
    // beyond the assets, else decode_png's result.
    Result<Texture> texture(std::size_t asset) const;

    // The .vte bytes: validated with kVertexLimit first (its message on
    // failure), "presetmetadata is te groot" for a JSON body above 4 MiB,
    // "preset is te groot" for a payload above 33,554,412 bytes. The same
    // preset always gives the same bytes.
    Result<std::vector<std::uint8_t>> encode() const;
    // The length encode would produce, without validation: "presetmetadata is
    // te groot", or "preset te groot" above 32 MiB.
    Result<std::size_t> encoded_len() const;
    // A validated preset from .vte bytes, owning copies of the blobs; fails with
    // the container's messages, the JSON reader's text (a body of more than
    // 1,048,576 JSON values is refused as it is read; a body that is not an
    // object gives "invalid type: ..., expected struct Preset"), or
    // validate_with's.
    static Result<Preset> decode(std::span<const std::uint8_t> bytes);
    // decode of a regular file (links followed) read up to 32 MiB + 1 byte:
    // "kies een regulier presetbestand", or the OS text when open or read fails.
    static Result<Preset> read(const std::filesystem::path& path);

    // Hangs part `attachment` on skin joint `joint` of `body` for `sex`: the
    // part's bone for that sex becomes the joint's path, the sex's rig becomes
    // RigSignature::of(body), and every part loses the links of that sex whose
    // target the new rig does not list. Fails, changing nothing, with "dit bot
    // bestaat niet" or "dit onderdeel bestaat niet" (checked in that order).
    // Does not validate.
    Status bind(Sex sex, const PreviewCharacter& body, std::size_t attachment, std::size_t joint);

    friend bool operator==(const Preset&, const Preset&) = default;
};

// 1..64 bytes of a-z, 0-9, '_' or '-', and not "body".
bool valid_name(std::string_view name);

// The joint path of each skin joint in joint order: "{name}[{index}]" per node
// from the root down to the joint's node, joined with "/".
std::vector<std::string> joint_paths(const PreviewCharacter& body);

// The bytes joint_paths of one body may hold together: the editor keeps them
// in the body's rig signature, and a deep chain of long names would repeat
// every name in the path of each joint below it. Far above a real skeleton
// (128 joints some 40 nodes deep with names of 100 bytes make half a MiB).
inline constexpr std::size_t kMaxJointPathsBytes = std::size_t{4} << 20;

// Whether joint_paths of `body` stays within kMaxJointPathsBytes together,
// found without building them. Fails with "de jointpaden van het lichaam zijn
// samen langer dan {} bytes". The body loaders refuse a body that breaks it.
Status check_joint_paths(const PreviewCharacter& body);

// A PNG decoded to RGBA8 under a 64 MiB decoder limit: palettes expanded, low
// grey depths scaled to 8 bits, transparency chunks turned into alpha, 16-bit
// samples cut to their high byte. Fails with the decoder's text, "texture is
// groter dan 2048×2048" or "texture is te groot".
Result<Texture> decode_png(std::span<const std::uint8_t> png);

// The size decode_png reads from a PNG's header, judged as decode_png judges
// it, without decoding a pixel: fails as decode_png fails before its pixels
// (the decoder's text, "texture is groter dan 2048×2048", "texture is te groot").
Result<texture_budget::ImageSize> png_size(std::span<const std::uint8_t> png);

// The rule a preset's textures are held to together, and every part import
// with them: at most 64 MiB decoded as RGBA, refused with "textures samen
// groter dan 64 MiB (…)". A reader that judges a part's model applies it to
// the model's images under the model's own names, before it decodes any.
texture_budget::Rule part_texture_rule();

// A texture that does not read, named as the model names it: "texture '{}' is
// onleesbaar: {}" with the name and the decoder's text.
std::string unreadable_texture(std::string_view name, std::string_view decoder);

}  // namespace vtr::equipment

namespace vtr::equipment_rig {

// The part's own rules against the preset's rigs: a rigid part has no links and
// no mesh bones ("botkoppeling zonder skelet"); a skinned part has a sound,
// loop-free skeleton, every mesh on one of its bones, and per sex at most one
// sound link per bone whose target that sex's rig lists. First failure wins.
Status validate_part(const equipment::Attachment& part,
                     const equipment::Pair<std::optional<equipment::RigSignature>>& rigs);

}  // namespace vtr::equipment_rig

// ==== Preset edits, snapshots, rigid part import and the texture cache ======
// The operations that change a preset outside the skinned-part linking: the
// editor's removals, the asset housekeeping every importer shares, the
// snapshot files the editing session saves, the rigid OBJ/FBX importers, the
// shiny-map import and the cache of decoded preset textures. Every edit is
// all-or-nothing: on failure the preset is exactly as it was.

namespace vtr::equipment {

// ---- Edits and snapshots ------------------------------------------------------

// Drops every asset that no reference (a part's source_assets, its shiny map,
// a mesh's albedo) holds, keeping the others in order and rewriting every
// reference to the new index. Fails with "ongeldige assetverwijzing", changing
// nothing, when a reference lies beyond the assets.
Status compact_assets(Preset& preset);

// The first "{base}-{n}" (n = 0, 1, ...) that is not the first path segment of
// any asset: a fresh folder for the files one import embeds.
std::string unique_prefix(std::span<const EmbeddedAsset> assets, std::string_view base);

// Removes the shiny map of part `attachment` and compacts the assets. Fails
// with "onderdeel ontbreekt" or compact_assets' message. Does not validate.
Status clear_shiny(Preset& preset, std::size_t attachment);

// Removes part `attachment` (later parts move up one place) and compacts the
// assets. Fails with "onderdeel ontbreekt" or compact_assets' message.
Status remove_attachment(Preset& preset, std::size_t attachment);

// Publishes the bytes of a .vte file under `path` without ever replacing a
// file. Same bytes already there: success, nothing written. Fails with
// "snapshot te groot" (above 32 MiB, before touching the disk), "snapshot is
// geen regulier bestand", "snapshotnaam bestaat met andere inhoud", the OS text
// of reading, creating, writing, syncing or linking, or "snapshotmap ontbreekt"
// (a path without a folder; the snapshot is linked by then). The temporary file
// "<stem>.vte.part-<pid>-<nanoseconds>" beside it never survives the call.
Status write_snapshot(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The same for the file `name` (one component) in the open folder `folder`:
// the look-up, the temporary, the link and the folder's sync all act on that
// descriptor, so a link swapped in for the folder's name meanwhile redirects
// nothing. Same messages, without "snapshotmap ontbreekt".
Status write_snapshot_in(int folder, const std::filesystem::path& name, std::span<const std::uint8_t> bytes);

// ---- Rigid part import ----------------------------------------------------------

// What a rigid import builds: a part of the user's preset, or the static
// body the body loader gathers from a throw-away part. Both are held to the
// same limits; each is told them in its own words.
enum class RigidTarget : std::uint8_t { Part, StaticBody };

// The bytes of `relative` inside `folder`, at most 8 MiB. The relative text
// must pass portable_relative (its message); the file, links resolved, must
// lie inside the folder ("asset verlaat de modelmap") and be a regular file
// ("asset is geen regulier bestand"); "asset is te groot" above 8 MiB; the OS
// text when a path cannot be resolved, opened or read.
Result<std::vector<std::uint8_t>> read_asset(const std::filesystem::path& folder, std::string_view relative);

// Imports a Wavefront OBJ model with its MTL files and their textures as a new
// rigid part (label: the file name, specular 0.25, no bones), embedding the
// OBJ and every side file under a fresh "part-N/" folder. Meshes without
// normals get compute_normals. Every colour texture must be a PNG by its
// header ("OBJ-texture '{}' is geen bruikbare PNG (alleen PNG wordt
// ingesloten): {}"); the validation then judges and decodes the textures
// through the preset's texture budget. Checks the vertex total of the whole
// preset against `vertex_limit`, refuses more than kMaxRigidMeshes meshes with
// "het model heeft {} meshes; een rigide onderdeel neemt er hoogstens {}" (for
// RigidTarget::StaticBody "…; een statisch lichaam neemt er hoogstens {}") and
// then validates the result with the limit. Returns the new part's index (the
// last); on failure the preset is unchanged and the message is the first
// problem found.
Result<std::size_t> import_obj_limited(Preset& preset, const std::filesystem::path& model, std::size_t vertex_limit,
                                       RigidTarget target = RigidTarget::Part);

// The same for a rigid FBX model: one mesh per material group of every node
// with triangles, positions and normals in world space (Y up, metres); PNG
// textures are embedded from files beside the model or from the FBX file,
// each image once (textures of equal bytes share one asset), each a PNG by
// its header. Skinned meshes and morph targets are refused.
Result<std::size_t> import_fbx_limited(Preset& preset, const std::filesystem::path& model, std::size_t vertex_limit,
                                       RigidTarget target = RigidTarget::Part);

// The texture files import_fbx_limited reads beside a model whose parsed
// scene is `scene`: the colour texture of every material group it makes a
// mesh of, as path texts relative to the model's folder in the reading of
// texture_reference, in the order the import meets them, each once.
// Embedded images give none; a text the import refuses (leaving the folder)
// is listed as it reads.
std::vector<std::string> fbx_texture_files(const fbx::Scene& scene);

// Area-weighted vertex normals of a triangle list (a trailing partial triangle
// is ignored); a vertex touched only by degenerate triangles keeps (0, 0, 0).
// Fails with "ongeldige OBJ-index" for an index beyond the positions.
Result<std::vector<Vec3>> compute_normals(std::span<const Vec3> positions, std::span<const std::uint32_t> indices);

// Embeds the PNG at `png` (read with read_asset from its folder, decoded once
// as a check) under a fresh "shiny-N/" folder as the shiny map of part
// `attachment`, drops an old map no part uses any more, and validates with
// kVertexLimit. Fails with "texturemap ontbreekt", "ongeldige bestandsnaam",
// read_asset's or decode_png's message, "onderdeel ontbreekt", or the
// compaction's or validation's message; the preset is then unchanged.
Status import_shiny(Preset& preset, std::size_t attachment, const std::filesystem::path& png);

// A copy of the bytes with every "\" turned into "/".
std::string normalize_path_separators(std::string_view path);

// The one reading of a texture reference written in an MTL or FBX file, shared
// by every reader of those files (import overview, rigid and static import,
// FBX body): every "\" becomes "/" (files written on Windows), and "." and
// empty segments are dropped; a leading "/" stays, so that the reader's own
// check still refuses an absolute reference, as it refuses one with "..".
std::string texture_reference(std::string_view reference);

// ---- Texture cache --------------------------------------------------------------

// Decoded preset textures keyed by their PNG bytes, oldest evicted first once
// keys and pixels together pass the budget. Each owner (render layers, the
// render worker, the 3D viewport, a static-body load) has its own; not shared
// between threads. Textures handed out stay valid after eviction.
struct TextureCache {
    static constexpr std::uint64_t kBudget = 134'217'728;  // bytes of keys plus RGBA pixels

    struct Entry {
        std::vector<std::uint8_t> png;  // copy of the asset's data: the lookup key
        SharedTexture texture;
    };

    std::deque<Entry> entries;  // oldest first
    std::uint64_t bytes = 0;    // sum of key lengths plus 4·width·height of every entry

    // The decoded texture of asset `asset` of `preset`: an entry with the same
    // PNG bytes (its place unchanged), else a new newest entry after evicting
    // the oldest ones until it fits (an entry above the whole budget is still
    // kept, alone). Fails with "texture ontbreekt" for an index beyond the
    // assets or with decode_png's message, leaving the cache unchanged.
    Result<SharedTexture> get(const Preset& preset, std::size_t asset);
};

}  // namespace vtr::equipment
