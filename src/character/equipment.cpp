// The preset model: names, joint paths, rig signatures, the one validator and
// the PNG decoder of embedded textures.
#include "character/equipment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "project/png.hpp"
#include "project/project.hpp"
#include "project/text.hpp"

namespace vtr::equipment {

namespace {

// Judges an equipment preset held in memory and turns body skeletons into comparable signatures.
// Preset::validate_with drives the checks: it goes from the preset's own fields through assets and
// rigs to parts and meshes, and stops at the first failure. The order matters, because later steps
// index and search data whose counts an earlier step has bounded. Texture references are gathered
// on the way and judged last as one set, headers before pixels. The validators keep no state
// between calls and leave the preset as it was; joint_paths and RigSignature::of supply the path
// texts that bones and links are matched against.
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxProvenanceBytes = 4096;
constexpr std::size_t kMaxAssetPathBytes = 240;
constexpr std::size_t kMaxRigJoints = 128;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxSourceAssets = 32;
constexpr std::size_t kMaxLabelBytes = 128;
constexpr float kMaxOffset = 100'000.0f;
constexpr float kMaxMeshValue = 1'000'000.0f;
constexpr std::uint64_t kTextureBudget = 67'108'864;
constexpr std::uint32_t kMaxTextureSide = 2048;
// Compared with row bytes times height. A 2048×2048 image at 8 bytes per pixel comes to exactly
// this number, which still passes.
constexpr std::size_t kMaxTextureBuffer = 33'554'432;
constexpr std::size_t kDecoderLimit = 67'108'864;

// The limit is inclusive and applies to the magnitude. An empty span passes, so a caller that
// needs at least one value must check the count itself, as check_mesh does.
bool finite_within(std::span<const float> values, float limit) {
    return std::all_of(values.begin(), values.end(),
                       [&](float v) { return std::isfinite(v) && std::fabs(v) <= limit; });
}

// Callers spell out N, as in all_within<3>, because it cannot be deduced through the conversion
// from a vector to a span.
template <std::size_t N>
bool all_within(std::span<const std::array<float, N>> values, float limit) {
    return std::all_of(values.begin(), values.end(),
                       [&](const std::array<float, N>& v) { return finite_within(v, limit); });
}

bool all_finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The comparison is byte for byte. A sex without a rig lists nothing, so a bone set for that sex
// is refused.
bool lists(const std::optional<RigSignature>& rig, std::string_view path) {
    return rig && std::find(rig->paths.begin(), rig->paths.end(), path) != rig->paths.end();
}

Status check_rig(const RigSignature& rig) {
    constexpr const char* kBad = "ongeldige rigbinding";
    // The two vectors run in parallel: entry j of both describes joint j, so unequal lengths would
    // leave a path without its matrix.
    if (rig.paths.size() > kMaxRigJoints || rig.rest_world.size() != rig.paths.size()) return Err(kBad);
    for (const std::string& p : rig.paths)
        if (p.size() > kMaxPathBytes) return Err(kBad);
    for (const Mat4& m : rig.rest_world)
        if (!all_finite(m)) return Err(kBad);
    return {};
}

// Steps 1 to 3 of an attachment: its references, its bones and its own fields.
Status check_attachment_fields(const Attachment& a, const Preset& p) {
    if (a.source_assets.size() > kMaxSourceAssets) return Err("ongeldige bronassetverwijzing");
    for (std::size_t s : a.source_assets)
        if (s >= p.assets.size()) return Err("ongeldige bronassetverwijzing");

    // An unset bone passes for either sex, so a part can be valid before it hangs on a joint. A
    // bone that is set must appear in the rig of the same sex.
    for (std::size_t sex = 0; sex < 2; ++sex)
        if (a.bones[sex] && !lists(p.rigs[sex], *a.bones[sex])) return Err("attachment verwijst naar onbekend bot");

    constexpr const char* kBad = "ongeldige attachment/transformatie";
    if (a.label.size() > kMaxLabelBytes) return Err(kBad);
    for (const auto& bone : a.bones)
        if (bone && bone->size() > kMaxPathBytes) return Err(kBad);
    if (!finite_within(a.translation, kMaxOffset) || !finite_within(a.rotation_deg, kMaxOffset)) return Err(kBad);
    // The finite test has to be explicit: with a NaN both range comparisons are false and the
    // value would slip through.
    if (!std::isfinite(a.specular) || a.specular < 0.0f || a.specular > 1.0f) return Err(kBad);
    // Only rigid parts are bounded here; validate_part applies the separate limit for parts with a
    // skeleton.
    if (!a.skeleton && a.meshes.size() > kMaxRigidMeshes) return Err(kBad);
    return {};
}

// One mesh; `vertex_total` already counts its positions.
Status check_mesh(const Mesh& m, std::size_t vertex_total, std::size_t vertex_limit) {
    constexpr const char* kBad = "ongeldige of te grote equipmentmesh";
    const std::size_t n = m.positions.size();
    // Tested before the loops over indices and vertices, so a mesh that breaks the total is
    // refused without being scanned.
    if (vertex_total > vertex_limit) return Err(kBad);
    // The first half keeps 6 * vertex_limit from wrapping around; for a limit that large the index
    // count is not bounded. With kVertexLimit the bound is 6 × 80,000 = 480,000 indices, counted
    // per mesh and not over the preset.
    if (vertex_limit <= std::numeric_limits<std::size_t>::max() / 6 && m.indices.size() > 6 * vertex_limit)
        return Err(kBad);
    if (m.indices.size() < 3 || m.indices.size() % 3 != 0) return Err(kBad);
    if (m.normals.size() != n || m.uvs.size() != n || n == 0) return Err(kBad);
    for (std::uint32_t i : m.indices)
        if (i >= n) return Err(kBad);
    if (!all_within<3>(m.positions, kMaxMeshValue) || !all_within<3>(m.normals, kMaxMeshValue) ||
        !all_within<2>(m.uvs, kMaxMeshValue) || !finite_within(m.color, kMaxMeshValue))
        return Err(kBad);
    return {};
}

// How a refusal names an embedded texture: as the model it came with names
// it, the path after the import's own first segment ("part-0/maps/skin.png"
// is the model's "maps/skin.png").
std::string_view model_name_of(std::string_view asset_path) {
    // A path without a slash comes back whole. The result is a view into the asset's path and must
    // not outlive it.
    const std::size_t slash = asset_path.find('/');
    return slash == std::string_view::npos ? asset_path : asset_path.substr(slash + 1);
}

// The referenced textures through one budget: every header judged and the
// decoded sizes bound together before any pixel is decoded, then each
// distinct image decoded once.
Status check_texture_budget(const Preset& p, const std::set<std::size_t>& referenced) {
    texture_budget::Budget budget(part_texture_rule());
    std::vector<std::size_t> distinct;  // the first asset of each image
    // The set gives each asset once and in ascending order, however many meshes share it, so which
    // failure is reported first does not depend on the order of the parts.
    for (std::size_t index : referenced) {
        // This is the range check for shiny and albedo indices: validate_with collects them
        // without looking at the asset count.
        if (index >= p.assets.size()) return Err("textureverwijzing ontbreekt");
        const EmbeddedAsset& asset = p.assets[index];
        const std::string_view name = model_name_of(asset.path);
        Result<std::size_t> image = budget.admit(asset.data, name, texture_budget::Use::Colour,
                                                 [&] { return png_size(asset.data); });
        if (!image) return Err(unreadable_texture(name, image.error()));
        // admit returns the number of the image, and a number equal to the count so far means a
        // new one. If asset 2 has the bytes of asset 0, assets 0, 1 and 2 give 0, 1 and 0, and
        // distinct ends as {0, 1}.
        if (*image == distinct.size()) distinct.push_back(index);
    }
    // Has to stay between the two loops: the sum is complete only after the last admit, and
    // decoding must not start before it is accepted.
    if (Status fits = budget.within(); !fits) return fits;
    for (std::size_t index : distinct) {
        // The decoded texture lives only for this if statement, so one image's pixels are released
        // before the next is decoded.
        if (Result<Texture> texture = p.texture(index); !texture)
            return Err(unreadable_texture(model_name_of(p.assets[index].path), texture.error()));
    }
    return {};
}

// The limits decode_png holds a header to, before any pixel is decoded.
Status check_png_header(const png::Header& h) {
    // A zero side gets the same message as one above the limit: 2048 passes, 2049 and 0 do not.
    // Coming first, it also holds the height in the product below to 2048.
    if (h.width == 0 || h.height == 0 || h.width > kMaxTextureSide || h.height > kMaxTextureSide)
        return Err("texture is groter dan 2048×2048");
    if (h.expanded_row_bytes * h.height > kMaxTextureBuffer) return Err("texture is te groot");
    return {};
}

}  // namespace

// The budget is in bytes and an RGBA pixel takes four, so the rule receives 67,108,864 / 4 =
// 16,777,216 pixels, the size of four 2048×2048 textures.
texture_budget::Rule part_texture_rule() { return {kTextureBudget / 4, "textures samen groter dan 64 MiB"}; }

std::string unreadable_texture(std::string_view name, std::string_view decoder) {
    return fmt::format("texture '{}' is onleesbaar: {}", text::excerpt_path(name), decoder);
}

// The length counts bytes. Capitals, spaces, dots, slashes and non-ASCII bytes all fail: "sword_2"
// passes, "Sword 2" does not.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name == "body") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

namespace {

// Calls `visit` with `node` and each node above it up to its root, while it
// returns true; a parent cycle ends after one segment more than there are nodes.
template <class Visit>
void walk_up(const PreviewCharacter& body, std::size_t node, const Visit& visit) {
    // The loop condition also covers a joint or parent index beyond the nodes: the walk ends there
    // without visiting it. Two nodes that are each other's parent give three visits before the
    // segment count stops the walk.
    for (std::size_t segments = 1; node < body.nodes.size(); ++segments) {
        if (!visit(node)) return;
        const auto& parent = body.nodes[node].parent;
        if (!parent || segments > body.nodes.size()) return;
        node = *parent;
    }
}

}  // namespace

// walk_up runs from the joint to the root, so the chain is collected first and written in reverse:
// node 3 "Spine" under node 0 "Hips" becomes "Hips[0]/Spine[3]". The index keeps nodes of equal
// name apart. Each joint adds one entry, even an empty one, so positions match body.joints.
std::vector<std::string> joint_paths(const PreviewCharacter& body) {
    std::vector<std::string> paths;
    paths.reserve(body.joints.size());
    std::vector<std::size_t> chain;
    for (std::size_t joint_node : body.joints) {
        chain.clear();
        walk_up(body, joint_node, [&](std::size_t node) {
            chain.push_back(node);
            return true;
        });
        std::string path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            // Even a nameless node writes its bracketed index, so the path is empty only before
            // the first segment.
            if (!path.empty()) path.push_back('/');
            fmt::format_to(std::back_inserter(path), "{}[{}]", body.nodes[*it].name, *it);
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

Status check_joint_paths(const PreviewCharacter& body) {
    // The bytes joint_paths would make: "{name}[{index}]" and the "/" before it.
    std::uint64_t total = 0;
    for (std::size_t joint_node : body.joints) {
        walk_up(body, joint_node, [&](std::size_t node) {
            // The 3 stands for two brackets and a slash, and the root's slash is counted too.
            // "Hips[0]/Spine[3]" counts as 8 + 9 = 17 bytes although it has 16, so the total errs
            // on the high side.
            total += body.nodes[node].name.size() + fmt::formatted_size("{}", node) + 3;
            return total <= kMaxJointPathsBytes;
        });
        // Returning false above only ends the walk of this joint; the refusal itself has to be
        // made here.
        if (total > kMaxJointPathsBytes)
            return Err(fmt::format("de jointpaden van het lichaam zijn samen langer dan {} bytes", kMaxJointPathsBytes));
    }
    return {};
}

// The identity fallback keeps one matrix per path, the equal count that check_rig demands.
RigSignature RigSignature::of(const PreviewCharacter& body) {
    RigSignature sig;
    sig.paths = joint_paths(body);
    sig.rest_world.reserve(body.joints.size());
    for (std::size_t j = 0; j < body.joints.size(); ++j)
        sig.rest_world.push_back(preview::animated_joint_world(body, "", 0.0f, j).value_or(preview::kIdentity));
    return sig;
}

Status Preset::validate_with(std::size_t vertex_limit) const {
    // The preset itself.
    if (!valid_name(name)) return Err("equipmentnaam: kleine letters/cijfers/-/_, geen spaties, en niet 'body'");
    if (provenance.size() > kMaxProvenanceBytes || provenance.find('\0') != std::string::npos)
        return Err("herkomst/licentie is te lang of bevat NUL");
    if (!applies[0] && !applies[1]) return Err("kies minstens één geslacht");
    // Bounds the work that follows: with at most 32 assets the pairwise path comparison below
    // needs no more than 496 comparisons.
    if (attachments.size() > kMaxParts || assets.size() > kMaxAssets) return Err("te veel onderdelen of bestanden");

    // Embedded files: valid unique paths, bounded sizes.
    std::size_t data_total = 0;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const EmbeddedAsset& a = assets[i];
        if (auto path = portable_relative(a.path); !path) return path.failure();
        if (a.path.size() > kMaxAssetPathBytes || a.data.size() > kMaxAssetBytes)
            return Err("ongeldige, dubbele of te grote asset");
        for (std::size_t k = 0; k < i; ++k)
            if (assets[k].path == a.path) return Err("ongeldige, dubbele of te grote asset");
        // Tests the room left before adding, because an unsigned sum would wrap around to a small
        // total and pass the limit after the loop.
        if (data_total > std::numeric_limits<std::size_t>::max() - a.data.size()) return Err("te veel assetdata");
        data_total += a.data.size();
    }
    if (data_total > kMaxAssetTotalBytes) return Err("te veel assetdata");

    // Rig signatures, male then female.
    for (const auto& rig : rigs)
        if (rig)
            if (Status st = check_rig(*rig); !st) return st;

    // Parts and their meshes; the vertex total runs over all of them.
    std::set<std::size_t> textures;
    // Runs on across parts and is raised before each check_mesh call. Three meshes of 30,000
    // positions give 30,000, 60,000 and 90,000, so with a limit of 80,000 the third is refused.
    std::size_t vertex_total = 0;
    for (const Attachment& a : attachments) {
        // Needs the rigs checked above, since bones and link targets are looked up in them.
        if (Status st = check_attachment_fields(a, *this); !st) return st;
        if (Status st = equipment_rig::validate_part(a, rigs); !st) return st;
        if (a.shiny) textures.insert(*a.shiny);
        for (const Mesh& m : a.meshes) {
            vertex_total += m.positions.size();
            if (Status st = check_mesh(m, vertex_total, vertex_limit); !st) return st;
            if (m.albedo) textures.insert(*m.albedo);
        }
    }

    // Every referenced texture decodes, and all of them fit the budget together.
    return check_texture_budget(*this, textures);
}

Result<Texture> Preset::texture(std::size_t asset) const {
    if (asset >= assets.size()) return Err("textureverwijzing ontbreekt");
    return decode_png(assets[asset].data);
}

// ---- PNG decoding ----------------------------------------------------------

Result<texture_budget::ImageSize> png_size(std::span<const std::uint8_t> bytes) {
    // Uses the same decoder limit and header check as decode_png. Change them together, or the
    // budget would accept headers that decoding then refuses, or the reverse.
    Result<png::Header> header = png::read_header(bytes, kDecoderLimit);
    if (!header) return header.failure();
    if (Status st = check_png_header(*header); !st) return st.failure();
    return texture_budget::ImageSize{header->width, header->height};
}

Result<Texture> decode_png(std::span<const std::uint8_t> bytes) {
    // The size limits apply to the header, before any pixel is decoded.
    Result<png::Image> image = png::decode_rgba8(bytes, kDecoderLimit, check_png_header);
    if (!image) return image.failure();

    Texture t;
    // The hash must be taken before the next line moves the pixels out of the image.
    t.hash = texture_hash(image->rgba);
    t.rgba = std::move(image->rgba);
    t.width = image->width;
    t.height = image->height;
    return t;
}

}  // namespace vtr::equipment

namespace vtr::equipment_rig {

namespace {

constexpr std::size_t kMaxBones = 256;
constexpr std::size_t kMaxSkinnedMeshes = 1024;
constexpr std::size_t kMaxBoneNameBytes = 256;

// The fields of a link on their own: bone in range, target length, offsets.
bool link_fields_sound(const BoneLink& link, std::size_t bone_count) {
    const auto within = [](const Vec3& v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x) && std::fabs(x) <= 100'000.0f; });
    };
    return link.bone < bone_count && link.target.size() <= 4096 && within(link.translation) && within(link.rotation_deg);
}

Status check_skeleton(const Skeleton& skeleton) {
    constexpr const char* kBad = "ongeldig equipmentskelet";
    const std::size_t n = skeleton.bones.size();
    for (std::size_t i = 0; i < n; ++i) {
        const EquipBone& bone = skeleton.bones[i];
        if (bone.name.size() > kMaxBoneNameBytes) return Err(kBad);
        if (!std::all_of(bone.rest_world.begin(), bone.rest_world.end(), [](float v) { return std::isfinite(v); }))
            return Err(kBad);
        // A bone that is its own parent is refused here with the general message; longer cycles
        // are left to the walk below.
        if (bone.parent && (*bone.parent >= n || *bone.parent == i)) return Err(kBad);

        // Up the parent chain: a parent after as many steps as there are bones
        // means the chain came back to a bone it left.
        std::size_t current = i;
        // A sound chain of n bones has at most n - 1 parents above its start. With three bones in
        // a ring, steps 0 to 2 lead back to the start, and step 3 still finds a parent and reports
        // the loop.
        for (std::size_t step = 0;; ++step) {
            const auto& parent = skeleton.bones[current].parent;
            if (!parent) break;
            if (step == n) return Err("equipmentskelet bevat een lus");
            // The walk can reach bones the outer loop has not checked yet, so each parent is
            // tested before it is used as an index.
            if (*parent >= n) return Err(kBad);
            current = *parent;
        }
    }
    return {};
}

}  // namespace

Status validate_part(const equipment::Attachment& part,
                     const equipment::Pair<std::optional<equipment::RigSignature>>& rigs) {
    const auto mesh_has_bone = [](const equipment::Mesh& m) { return m.bone.has_value(); };
    if (!part.skeleton) {
        if (!part.bone_links[0].empty() || !part.bone_links[1].empty() ||
            std::any_of(part.meshes.begin(), part.meshes.end(), mesh_has_bone))
            return Err("botkoppeling zonder skelet");
        return {};
    }

    // The part's own skeleton.
    const Skeleton& skeleton = *part.skeleton;
    const std::size_t bone_count = skeleton.bones.size();
    // Checked before check_skeleton, which walks a parent chain for every bone, so that work stays
    // bounded by 256 bones.
    if (bone_count < 1 || bone_count > kMaxBones || part.meshes.size() > kMaxSkinnedMeshes)
        return Err("ongeldig equipmentskelet");
    if (Status st = check_skeleton(skeleton); !st) return st;

    // Every mesh follows one of its bones.
    for (const equipment::Mesh& m : part.meshes)
        if (!m.bone || *m.bone >= bone_count) return Err("mesh verwijst naar onbekend equipmentbot");

    // Links per sex, each sex with its own record of linked bones.
    for (std::size_t sex = 0; sex < 2; ++sex) {
        const auto& links = part.bone_links[sex];
        const auto& rig = rigs[sex];
        // Without a rig no target can be listed, so the first link already decides. Its fields are
        // judged first, which gives the same message as the loop below would.
        if (!rig) {
            if (links.empty()) continue;
            if (!link_fields_sound(links.front(), bone_count)) return Err("ongeldige botkoppeling");
            return Err("botkoppeling verwijst naar onbekend bot");
        }
        // Made anew for each sex, so one bone may be linked once for each of them. Bones without a
        // link are accepted.
        std::vector<bool> linked(bone_count, false);
        for (const BoneLink& link : links) {
            // The order within the condition matters: link_fields_sound proves link.bone is below
            // bone_count before it indexes linked. A second link for the same bone fails with the
            // same message.
            if (!link_fields_sound(link, bone_count) || linked[link.bone]) return Err("ongeldige botkoppeling");
            linked[link.bone] = true;
            if (std::find(rig->paths.begin(), rig->paths.end(), link.target) == rig->paths.end())
                return Err("botkoppeling verwijst naar onbekend bot");
        }
    }
    return {};
}

}  // namespace vtr::equipment_rig
