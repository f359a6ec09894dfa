// Skinned part import, bone-name matching, bone linking and the matrices of
// link offsets and posed bones.
#include "character/equipment_rig.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "character/fbx_adapter.hpp"
#include "character/fbx_scene.hpp"
#include "project/files.hpp"
#include "project/png.hpp"
#include "project/text.hpp"

namespace vtr::equipment_rig {

namespace fs = std::filesystem;
using equipment::Attachment;
using equipment::EmbeddedAsset;
using equipment::Mesh;
using equipment::RigSignature;
using preview::Vec2;
using preview::Vec4;

namespace {

constexpr std::string_view kBadExtension = "kies een OBJ- (met MTL/PNG), FBX- of geskind glTF/GLB-model";
constexpr float kSkinnedSpecular = 0.25f;
constexpr float kRadiansPerDegree = 0.017453292f;
constexpr float kDegreesPerRadian = 57.29578f;

// ---- Small helpers ------------------------------------------------------------------

// The extension of the path's last component, ASCII letters lower-cased; none
// without a dot after the first character, or when it is not valid UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (ext.empty() || !text::is_valid_utf8(ext)) return std::nullopt;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

Vec3 transform_point(const Mat4& m, const Vec3& p) {
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

Vec3 transform_direction(const Mat4& m, const Vec3& d) {
    return {m[0] * d[0] + m[4] * d[1] + m[8] * d[2], m[1] * d[0] + m[5] * d[1] + m[9] * d[2],
            m[2] * d[0] + m[6] * d[1] + m[10] * d[2]};
}

// A float's place in the IEEE total order, as a signed integer.
std::int32_t total_order_key(float v) {
    std::int32_t bits = std::bit_cast<std::int32_t>(v);
    return bits < 0 ? bits ^ 0x7fffffff : bits;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- Loading the model ----------------------------------------------------------------

// The skinned meshes of an FBX model after the first one: the body loader reads
// only the first, so a part made of several would silently lose the others.
Result<std::vector<std::string>> extra_skinned_fbx_meshes(const fs::path& path) {
    Result<std::string> bytes = files::read_at_most(path, fbx::kMaxFileBytes + 1);
    if (!bytes) return bytes.failure();
    fbx::LoadOptions options;
    options.normalize_space = true;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    Result<fbx::Scene> scene = fbx::load_memory(std::span<const std::uint8_t>(data, bytes->size()), options);
    if (!scene) return scene.failure();

    std::vector<std::string> extra;
    bool first = true;
    for (const fbx::Node& node : scene->nodes) {
        if (!node.mesh || *node.mesh >= scene->meshes.size()) continue;
        const fbx::Mesh& mesh = scene->meshes[*node.mesh];
        if (mesh.vertex_position.empty() || mesh.num_triangles == 0 || mesh.skin_deformers.empty()) continue;
        if (!first) extra.push_back(mesh.name.empty() ? node.name : mesh.name);
        first = false;
    }
    return extra;
}

// The model file as a body, read as the body loader reads any body file. An
// FBX model is read by the skinned FBX body loader alone: one without a skin
// is a rigid part, which its own importer reads, so it is not read as a
// static body first.
Result<PreviewCharacter> load_model(const fs::path& path) {
    // The model becomes a part: its textures are held to the part's rule,
    // from their headers, before the body loader decodes any.
    const std::optional<std::string> ext = extension_of(path);
    if (ext == "glb" || ext == "gltf") return preview::load_gltf_file(path, equipment::part_texture_rule());
    if (ext != "fbx") return preview::load_body_file(path);
    Result<PreviewCharacter> body = fbx_scene::load_fbx_drawable(path, equipment::part_texture_rule());
    if (!body) {
        if (body.error() == fbx_scene::kNoSkinnedMesh) return Err(std::string(kNoSkeleton));
        return body;
    }

    Result<std::vector<std::string>> extra = extra_skinned_fbx_meshes(path);
    if (!extra) return extra.failure();
    if (!extra->empty()) {
        return Err(fmt::format(
            "het FBX-model heeft meer dan één geskinde mesh en alleen de eerste wordt ingelezen; deze zouden ontbreken: "
            "{} (voeg de meshes samen tot één)",
            text::excerpt_list(*extra, "'")));
    }
    return body;
}

// ---- Skinning to rest space ---------------------------------------------------------

// Every vertex of the model in its rest pose, with the bone it follows.
struct RestVertices {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;  // not normalised
    std::vector<std::size_t> bones;
};

Result<RestVertices> rest_vertices(const PreviewCharacter& body, const std::vector<Mat4>& skin) {
    const std::size_t n = body.positions.size();
    const bool has_joints = body.joint_indices.size() >= n;
    const bool has_weights = body.weights.size() >= n;
    const bool has_normals = body.normals.size() >= n;
    RestVertices out;
    out.positions.reserve(n);
    out.normals.reserve(n);
    out.bones.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::array<std::uint16_t, 4> joints = has_joints ? body.joint_indices[i] : std::array<std::uint16_t, 4>{};
        const Vec4 w = has_weights ? body.weights[i] : Vec4{1.0f, 0.0f, 0.0f, 0.0f};
        for (std::uint16_t j : joints)
            if (j >= skin.size()) return Err("ongeldige skinindex");

        // The blended skin matrix; weights that sum to nothing take the first joint's.
        Mat4 m = skin[0];
        if (!(w[0] + w[1] + w[2] + w[3] <= 1e-6f)) {
            for (std::size_t e = 0; e < 16; ++e) {
                m[e] = w[0] * skin[joints[0]][e] + w[1] * skin[joints[1]][e] + w[2] * skin[joints[2]][e] +
                       w[3] * skin[joints[3]][e];
            }
        }
        out.positions.push_back(transform_point(m, body.positions[i]));
        out.normals.push_back(transform_direction(m, has_normals ? body.normals[i] : Vec3{0.0f, 1.0f, 0.0f}));

        // The heaviest slot decides; among equals the later slot.
        std::size_t slot = 0;
        for (std::size_t k = 1; k < 4; ++k)
            if (total_order_key(w[k]) >= total_order_key(w[slot])) slot = k;
        out.bones.push_back(joints[slot]);
    }
    return out;
}

// The meshes of one surface, one per bone that got triangles, in bone order.
// `local` maps a body vertex to its index in the mesh being built; it holds
// `kUnset` everywhere between calls.
constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();

Status surface_meshes(const PreviewCharacter& body, const preview::BodySurface& surface, const RestVertices& rest,
                      const std::vector<Mat4>& rest_inverse, std::optional<std::size_t> texture,
                      std::vector<std::uint32_t>& local, std::vector<Mesh>& out) {
    // The range within the index list, without overflow.
    if (surface.first_index > body.indices.size() || surface.index_count > body.indices.size() - surface.first_index)
        return Err("ongeldige surface");

    // Triangles per bone: the bone two corners share, else the first corner's.
    std::vector<std::vector<std::uint32_t>> corners(rest_inverse.size());
    const std::size_t vertex_count = rest.positions.size();
    for (std::size_t t = 0; t + 3 <= surface.index_count; t += 3) {
        const std::uint32_t* tri = &body.indices[surface.first_index + t];
        if (tri[0] >= vertex_count || tri[1] >= vertex_count || tri[2] >= vertex_count) return Err("ongeldige surface");
        const std::size_t bone = rest.bones[tri[1]] == rest.bones[tri[2]] ? rest.bones[tri[1]] : rest.bones[tri[0]];
        corners[bone].insert(corners[bone].end(), tri, tri + 3);
    }

    const bool has_uvs = body.uvs.size() >= vertex_count;
    for (std::size_t bone = 0; bone < corners.size(); ++bone) {
        if (corners[bone].empty()) continue;
        const Mat4& to_bone = rest_inverse[bone];
        Mesh mesh;
        mesh.color = surface.color;
        mesh.albedo = texture;
        mesh.bone = bone;
        mesh.indices.reserve(corners[bone].size());
        for (std::uint32_t v : corners[bone]) {
            if (local[v] == kUnset) {
                local[v] = static_cast<std::uint32_t>(mesh.positions.size());
                mesh.positions.push_back(transform_point(to_bone, rest.positions[v]));
                const Vec3 n = transform_direction(to_bone, rest.normals[v]);
                const float length = std::max(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1e-9f);
                mesh.normals.push_back({n[0] / length, n[1] / length, n[2] / length});
                mesh.uvs.push_back(has_uvs ? Vec2{body.uvs[v][0], 1.0f - body.uvs[v][1]} : Vec2{0.0f, 1.0f});
            }
            mesh.indices.push_back(local[v]);
        }
        for (std::uint32_t v : corners[bone]) local[v] = kUnset;
        out.push_back(std::move(mesh));
    }
    return {};
}

// The stem of embedded file names: the model's file name with every character
// but ASCII letters, digits and "-" turned into "_".
std::string file_stem(std::string_view name) {
    std::string stem;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        text::next_scalar(name, i);
        const bool keep = i == start + 1 && (is_ascii_alnum(name[start]) || name[start] == '-');
        stem.push_back(keep ? name[start] : '_');
    }
    return stem;
}

bool has_asset(const std::vector<EmbeddedAsset>& assets, std::string_view path) {
    return std::any_of(assets.begin(), assets.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
}

// The nearest ancestor of joint j's node that is itself a skin joint.
std::optional<std::size_t> parent_joint(const PreviewCharacter& body, std::size_t j) {
    std::size_t node = body.joints[j];
    for (std::size_t step = 0; step < body.nodes.size(); ++step) {
        if (node >= body.nodes.size() || !body.nodes[node].parent) return std::nullopt;
        node = *body.nodes[node].parent;
        const auto found = std::find(body.joints.begin(), body.joints.end(), node);
        if (found != body.joints.end()) return static_cast<std::size_t>(found - body.joints.begin());
    }
    return std::nullopt;
}

// ---- Linking ------------------------------------------------------------------------------

// set_link with the body's rig signature already computed.
Status link_bone(Preset& preset, std::size_t attachment, Sex sex, const RigSignature& rig, std::size_t bone,
                 std::optional<std::size_t> joint) {
    // Every check before the first change.
    if (attachment >= preset.attachments.size()) return Err("dit onderdeel bestaat niet");
    Attachment& part = preset.attachments[attachment];
    if (!part.skeleton) return Err("dit onderdeel heeft geen skelet");
    if (bone >= part.skeleton->bones.size()) return Err("dit equipmentbot bestaat niet");
    if (joint && *joint >= rig.paths.size()) return Err("dit bot bestaat niet");

    // The bone's new link replaces its old one; links stay ordered by bone.
    auto& links = part.bone_links[index(sex)];
    std::erase_if(links, [&](const BoneLink& link) { return link.bone == bone; });
    if (joint) {
        const Mat4 offset = preview::mul(inverse(rig.rest_world[*joint]), part.skeleton->bones[bone].rest_world);
        const Decomposed d = decompose(offset);
        links.push_back(BoneLink{bone, rig.paths[*joint], d.translation, d.rotation_deg});
        std::stable_sort(links.begin(), links.end(),
                         [](const BoneLink& a, const BoneLink& b) { return a.bone < b.bone; });
    }

    // Linking against another body adopts its rig and forgets what it lacks.
    if (preset.rigs[index(sex)] && *preset.rigs[index(sex)] == rig) return {};
    preset.rigs[index(sex)] = rig;
    const auto listed = [&](const std::string& path) {
        return std::find(rig.paths.begin(), rig.paths.end(), path) != rig.paths.end();
    };
    for (Attachment& other : preset.attachments) {
        std::erase_if(other.bone_links[index(sex)], [&](const BoneLink& link) { return !listed(link.target); });
        if (other.bones[index(sex)] && !listed(*other.bones[index(sex)])) other.bones[index(sex)].reset();
    }
    return {};
}

// match_score on names already normalised.
int score_normalized(std::string_view a, const NormalizedName& na, std::string_view b, const NormalizedName& nb) {
    if (a.size() == b.size() && ascii_lower(a) == ascii_lower(b)) return 3;
    if (na.key.empty() || nb.key.empty() || na.side != nb.side) return 0;
    if (na.key == nb.key) return 2;
    const std::string& shorter = na.key.size() <= nb.key.size() ? na.key : nb.key;
    const std::string& longer = na.key.size() <= nb.key.size() ? nb.key : na.key;
    if (shorter.size() < 3) return 0;
    return longer.find(shorter) != std::string::npos ? 1 : 0;
}

}  // namespace

// ---- Import ---------------------------------------------------------------------------------

Result<std::size_t> import_skinned(Preset& preset, const fs::path& path) {
    // The model, which must bring a skeleton of its own.
    Result<PreviewCharacter> loaded = load_model(path);
    if (!loaded) return loaded.failure();
    const PreviewCharacter& body = *loaded;
    if (!body.rig.is_skinned() || body.joints.empty()) return Err(std::string(kNoSkeleton));
    const std::string file_name = path.filename().native();
    if (file_name.empty() || !text::is_valid_utf8(file_name)) return Err("ongeldige bestandsnaam");
    if (body.positions.empty() || body.positions.size() > kImportVertexLimit)
        return Err("het equipmentmodel heeft geen of te veel vertices");
    if (body.joints.size() > kMaxPartBones) return Err("te veel botten in het equipmentmodel");

    // Rest matrices per joint: world W, its inverse, and the skin matrix S.
    const std::size_t joint_count = body.joints.size();
    std::vector<Mat4> rest_world(joint_count), rest_inverse(joint_count);
    for (std::size_t j = 0; j < joint_count; ++j) {
        rest_world[j] = preview::animated_joint_world(body, "", 0.0f, j).value_or(preview::kIdentity);
        rest_inverse[j] = inverse(rest_world[j]);
    }
    std::vector<Mat4> skin(std::min(joint_count, body.inverse_binds.size()));
    for (std::size_t j = 0; j < skin.size(); ++j) skin[j] = preview::mul(rest_world[j], body.inverse_binds[j]);

    // Every vertex in its rest pose, following one bone.
    Result<RestVertices> rest = rest_vertices(body, skin);
    if (!rest) return rest.failure();

    // Surfaces become meshes per bone; each distinct texture is encoded once.
    std::vector<Mesh> meshes;
    std::vector<std::vector<std::uint8_t>> pngs;
    std::vector<std::uint64_t> texture_hashes;
    std::vector<std::uint32_t> local(body.positions.size(), kUnset);
    for (const preview::BodySurface& surface : body.surfaces) {
        std::optional<std::size_t> texture;
        if (surface.albedo) {
            const auto seen = std::find(texture_hashes.begin(), texture_hashes.end(), surface.albedo->hash);
            texture = static_cast<std::size_t>(seen - texture_hashes.begin());
            if (seen == texture_hashes.end()) {
                const equipment::Texture& t = *surface.albedo;
                Result<std::vector<std::uint8_t>> png =
                    png::encode_raw(t.rgba, t.width, t.height, 8, png::ColourType::Rgba, false);
                if (!png) return png.failure();
                pngs.push_back(std::move(*png));
                texture_hashes.push_back(t.hash);
            }
        }
        if (Status s = surface_meshes(body, surface, *rest, rest_inverse, texture, local, meshes); !s) return s.failure();
    }
    if (meshes.empty()) return Err("het equipmentmodel heeft geen tekenbare meshes");

    // The textures join the preset's files under names no file has yet.
    Preset copy = preset;
    Attachment part;
    part.label = file_name;
    const std::size_t base = copy.assets.size();
    const std::string stem = file_stem(file_name);
    for (std::size_t k = 0; k < pngs.size(); ++k) {
        std::string asset_path = fmt::format("{}/texture{}.png", stem, k);
        while (has_asset(copy.assets, asset_path)) asset_path = std::string("_") + asset_path;
        copy.assets.push_back(EmbeddedAsset{std::move(asset_path), std::move(pngs[k])});
        part.source_assets.push_back(base + k);
    }
    for (Mesh& mesh : meshes)
        if (mesh.albedo) *mesh.albedo += base;

    // The part with its own skeleton, checked within the whole preset.
    Skeleton skeleton;
    skeleton.bones.reserve(joint_count);
    for (std::size_t j = 0; j < joint_count; ++j) {
        const std::string name = j < body.joint_names.size() ? body.joint_names[j] : std::string();
        skeleton.bones.push_back(EquipBone{name, parent_joint(body, j), rest_world[j]});
    }
    part.meshes = std::move(meshes);
    part.specular = kSkinnedSpecular;
    part.skeleton = std::move(skeleton);
    copy.attachments.push_back(std::move(part));
    if (Status valid = copy.validate_with(kImportVertexLimit); !valid) return valid.failure();
    preset = std::move(copy);
    return preset.attachments.size() - 1;
}

// ---- Name matching ----------------------------------------------------------------------------

NormalizedName normalize(std::string_view name) {
    // The namespace goes, then one known prefix.
    if (const std::size_t cut = name.find_last_of("|:"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    const std::string lower = ascii_lower(name);
    const std::string_view l = lower;
    if (name.size() > 8 && l.starts_with("mixamorig")) {
        name.remove_prefix(9);
    } else if (l.starts_with("bip001")) {
        name.remove_prefix(6);
    } else if (l.starts_with("bip01")) {
        name.remove_prefix(5);
    } else if (l.starts_with("def-") || l.starts_with("def_") || l.starts_with("def.")) {
        name.remove_prefix(4);
    }

    // Words: runs of ASCII letters and digits, also split at case and digit changes.
    enum class Kind { Lower, Upper, Digit };
    const auto kind_of = [](char c) {
        return c >= 'a' && c <= 'z' ? Kind::Lower : c >= 'A' && c <= 'Z' ? Kind::Upper : Kind::Digit;
    };
    std::vector<std::string> words;
    bool in_word = false;
    Kind previous = Kind::Lower;
    for (char c : name) {
        if (!is_ascii_alnum(c)) {
            in_word = false;
            continue;
        }
        const Kind kind = kind_of(c);
        const bool split = in_word && ((previous == Kind::Lower && kind != Kind::Lower) ||
                                       (previous == Kind::Upper && kind == Kind::Digit) ||
                                       (previous == Kind::Digit && kind != Kind::Digit));
        if (!in_word || split) words.emplace_back();
        words.back().push_back(kind == Kind::Upper ? static_cast<char>(c - 'A' + 'a') : c);
        in_word = true;
        previous = kind;
    }

    // Trailing numbers go; a side word at the start, else at the end, is the side.
    const auto all_digits = [](const std::string& w) {
        return std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto drop_trailing_numbers = [&] {
        while (!words.empty() && all_digits(words.back())) words.pop_back();
    };
    const auto side_of = [](const std::string& w) {
        return w == "left" || w == "l" ? Side::Left : w == "right" || w == "r" ? Side::Right : Side::None;
    };
    drop_trailing_numbers();
    NormalizedName out;
    if (words.size() >= 2) {
        if (const Side first = side_of(words.front()); first != Side::None) {
            out.side = first;
            words.erase(words.begin());
        } else if (const Side last = side_of(words.back()); last != Side::None) {
            out.side = last;
            words.pop_back();
        }
        drop_trailing_numbers();
    }
    for (const std::string& w : words) out.key += w;
    return out;
}

int match_score(std::string_view a, std::string_view b) {
    return score_normalized(a, normalize(a), b, normalize(b));
}

// ---- Linking ------------------------------------------------------------------------------------

Result<std::size_t> auto_link(Preset& preset, std::size_t attachment, Sex sex, const PreviewCharacter& body) {
    if (attachment >= preset.attachments.size() || !preset.attachments[attachment].skeleton)
        return Err("dit onderdeel heeft geen skelet");
    if (preset.attachments[attachment].skeleton->bones.empty()) return std::size_t{0};
    if (body.joint_names.empty()) return std::size_t{0};

    // Both sides' names are normalised once for the whole run.
    const RigSignature rig = RigSignature::of(body);
    std::vector<NormalizedName> joints;
    joints.reserve(body.joint_names.size());
    for (const std::string& name : body.joint_names) joints.push_back(normalize(name));

    std::size_t made = 0;
    const std::size_t bone_count = preset.attachments[attachment].skeleton->bones.size();
    for (std::size_t bone = 0; bone < bone_count; ++bone) {
        const Attachment& part = preset.attachments[attachment];
        const auto& links = part.bone_links[index(sex)];
        if (std::any_of(links.begin(), links.end(), [&](const BoneLink& l) { return l.bone == bone; })) continue;

        // The first joint with the highest score above 0.
        const std::string& name = part.skeleton->bones[bone].name;
        const NormalizedName normalized = normalize(name);
        std::optional<std::size_t> best;
        int best_score = 0;
        for (std::size_t j = 0; j < joints.size(); ++j) {
            const int score = score_normalized(name, normalized, body.joint_names[j], joints[j]);
            if (score > best_score) {
                best_score = score;
                best = j;
            }
        }
        if (!best) continue;
        if (Status s = link_bone(preset, attachment, sex, rig, bone, best); !s) return s.failure();
        ++made;
    }
    return made;
}

Status set_link(Preset& preset, std::size_t attachment, Sex sex, const PreviewCharacter& body, std::size_t bone,
                std::optional<std::size_t> joint) {
    return link_bone(preset, attachment, sex, RigSignature::of(body), bone, joint);
}

// ---- Matrices ---------------------------------------------------------------------------------

Mat4 inverse(const Mat4& m) {
    // [M | I] row by row, in double precision.
    double a[4][8] = {};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) a[r][c] = m[4 * c + r];
        a[r][4 + r] = 1.0;
    }
    for (int c = 0; c < 4; ++c) {
        // The largest pivot in the column, a later row winning ties.
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) >= std::fabs(a[pivot][c])) pivot = r;
        if (!(std::fabs(a[pivot][c]) >= 1e-12)) return preview::kIdentity;
        std::swap(a[pivot], a[c]);
        const double p = a[c][c];
        for (double& v : a[c]) v /= p;
        for (int r = 0; r < 4; ++r) {
            if (r == c) continue;
            const double f = a[r][c];
            for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
        }
    }
    Mat4 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[4 * c + r] = static_cast<float>(a[r][4 + c]);
    return out;
}

Decomposed decompose(const Mat4& m) {
    const auto length = [](float x, float y, float z) { return std::max(std::sqrt(x * x + y * y + z * z), 1e-12f); };
    const float sx = length(m[0], m[1], m[2]);
    const float sy = length(m[4], m[5], m[6]);
    const float sz = length(m[8], m[9], m[10]);
    const float ry = std::asin(std::clamp(-m[2] / sx, -1.0f, 1.0f));
    float rx = 0.0f;
    float rz = 0.0f;
    if (std::fabs(std::cos(ry)) > 1e-5f) {
        rx = std::atan2(m[6] / sy, m[10] / sz);
        rz = std::atan2(m[1] / sx, m[0] / sx);
    } else {
        // Gimbal lock: X and Z turn about the same axis; Z takes it all.
        rz = std::atan2(-m[4] / sy, m[5] / sy);
    }
    const auto tidy = [](float v) { return std::fabs(v) < 1e-5f ? 0.0f : v; };
    Decomposed out;
    out.translation = {tidy(m[12]), tidy(m[13]), tidy(m[14])};
    out.rotation_deg = {tidy(rx * kDegreesPerRadian), tidy(ry * kDegreesPerRadian), tidy(rz * kDegreesPerRadian)};
    return out;
}

Mat4 local_matrix(const Vec3& translation, const Vec3& rotation_deg) {
    const auto rotation = [](float degrees, int axis) {
        const float radians = degrees * kRadiansPerDegree;
        const float c = std::cos(radians);
        const float s = std::sin(radians);
        Mat4 r = preview::kIdentity;
        // The two axes the rotation turns, as (first, second) of the plane.
        const int i = axis == 0 ? 1 : axis == 1 ? 2 : 0;
        const int k = axis == 0 ? 2 : axis == 1 ? 0 : 1;
        r[4 * i + i] = c;
        r[4 * k + i] = -s;
        r[4 * i + k] = s;
        r[4 * k + k] = c;
        return r;
    };
    Mat4 t = preview::kIdentity;
    t[12] = translation[0];
    t[13] = translation[1];
    t[14] = translation[2];
    const Mat4 rz = rotation(rotation_deg[2], 2);
    const Mat4 ry = rotation(rotation_deg[1], 1);
    const Mat4 rx = rotation(rotation_deg[0], 0);
    return preview::mul(preview::mul(preview::mul(t, rz), ry), rx);
}

Result<std::vector<Mat4>> bone_models(const Skeleton& skeleton, const std::vector<BoneLink>& links,
                                      const std::vector<std::string>& paths, const PreviewCharacter& body,
                                      const PreviewControls& controls) {
    if (links.empty()) return Err("koppel minstens één equipmentbot aan een karakterbot");
    const std::size_t bone_count = skeleton.bones.size();

    // Each link's matrix: the posed joint, the link offset, back out of the bone's rest.
    std::vector<Mat4> link_matrices;
    link_matrices.reserve(links.size());
    for (const BoneLink& link : links) {
        const auto path = std::find(paths.begin(), paths.end(), link.target);
        if (path == paths.end()) return Err("het gekoppelde bot ontbreekt");
        const std::size_t joint = static_cast<std::size_t>(path - paths.begin());
        const std::optional<Mat4> world = preview::animated_joint_world(body, controls.clip, controls.time, joint);
        if (!world) return Err("het gekoppelde bot ontbreekt");
        if (link.bone >= bone_count) return Err("ongeldige botkoppeling");
        const Mat4 placed = preview::mul(*world, local_matrix(link.translation, link.rotation_deg));
        link_matrices.push_back(preview::mul(placed, inverse(skeleton.bones[link.bone].rest_world)));
    }

    // Each bone follows the first link on itself or its nearest linked ancestor.
    std::vector<Mat4> models;
    models.reserve(bone_count);
    for (std::size_t i = 0; i < bone_count; ++i) {
        std::size_t chosen = 0;
        std::size_t bone = i;
        for (std::size_t step = 0; step <= bone_count; ++step) {
            const auto link = std::find_if(links.begin(), links.end(), [&](const BoneLink& l) { return l.bone == bone; });
            if (link != links.end()) {
                chosen = static_cast<std::size_t>(link - links.begin());
                break;
            }
            const std::optional<std::size_t>& parent = skeleton.bones[bone].parent;
            if (!parent || *parent >= bone_count) break;
            bone = *parent;
        }
        models.push_back(preview::mul(link_matrices[chosen], skeleton.bones[i].rest_world));
    }
    return models;
}

}  // namespace vtr::equipment_rig

namespace vtr::equipment {

Result<std::size_t> import_model(Preset& preset, const std::filesystem::path& path) {
    const std::optional<std::string> ext = equipment_rig::extension_of(path);
    if (ext == "obj") return import_obj_limited(preset, path, equipment_rig::kImportVertexLimit);
    if (ext == "glb" || ext == "gltf") return equipment_rig::import_skinned(preset, path);
    if (ext == "fbx") {
        // A model without a skeleton is a rigid part.
        Result<std::size_t> skinned = equipment_rig::import_skinned(preset, path);
        if (skinned || skinned.error() != equipment_rig::kNoSkeleton) return skinned;
        return import_fbx_limited(preset, path, equipment_rig::kImportVertexLimit);
    }
    return Err(std::string(equipment_rig::kBadExtension));
}

}  // namespace vtr::equipment
