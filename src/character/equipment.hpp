// Equipment presets: a named set of parts worn on a body, with its embedded files,
// the limits every stored, imported or rendered preset obeys (validate_with),
// how a body skeleton is identified (joint paths, RigSignature), the decoder of
// embedded PNG textures, and the binary .vte file (encode, decode, read).
// Built by the part importers, edited by the editor, checked by the render contract.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "character/preview.hpp"
#include "project/result.hpp"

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

// A per-sex pair: index 0 male, 1 female.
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
    std::vector<Mesh> meshes;                        // <= 64 rigid, <= 1024 skinned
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
    // with the running vertex total against `vertex_limit`, then the decoded
    // size of every referenced texture against 64 MiB). Decodes each referenced
    // texture once and keeps none.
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
    // the container's messages, the JSON reader's text, or validate_with's.
    static Result<Preset> decode(std::span<const std::uint8_t> bytes);
    // decode of a regular file (links followed) read up to 32 MiB + 1 byte:
    // "kies een regulier presetbestand", or the OS text when open or read fails.
    static Result<Preset> read(const std::filesystem::path& path);

    friend bool operator==(const Preset&, const Preset&) = default;
};

// 1..64 bytes of a-z, 0-9, '_' or '-', and not "body".
bool valid_name(std::string_view name);

// The joint path of each skin joint in joint order: "{name}[{index}]" per node
// from the root down to the joint's node, joined with "/".
std::vector<std::string> joint_paths(const PreviewCharacter& body);

// A PNG decoded to RGBA8 under a 64 MiB decoder limit: palettes expanded, low
// grey depths scaled to 8 bits, transparency chunks turned into alpha, 16-bit
// samples cut to their high byte. Fails with the decoder's text, "texture is
// groter dan 2048×2048" or "texture is te groot".
Result<Texture> decode_png(std::span<const std::uint8_t> png);

}  // namespace vtr::equipment

namespace vtr::equipment_rig {

// The part's own rules against the preset's rigs: a rigid part has no links and
// no mesh bones ("botkoppeling zonder skelet"); a skinned part has a sound,
// loop-free skeleton, every mesh on one of its bones, and per sex at most one
// sound link per bone whose target that sex's rig lists. First failure wins.
Status validate_part(const equipment::Attachment& part,
                     const equipment::Pair<std::optional<equipment::RigSignature>>& rigs);

}  // namespace vtr::equipment_rig
