/*
 * Turns an FBX body file into a drawable skinned character with nodes, joints, triangles, coloured
 * surfaces and animation clips. load_fbx_drawable checks and parses the file, picks the first
 * skinned mesh, builds nodes and skin, gathers the materials, and then extracts the mesh, which
 * needs those materials, and bakes the clips. While materials are gathered, one BodyTextures holds
 * the file bytes and the pixel budget: references are resolved and judged first and decoded only
 * once the total fits. texture_files walks the same materials to list the files such a load refers
 * to. Failures travel back as a Result or Status and end the load.
 */
#include "character/fbx_scene.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "character/equipment.hpp"
#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/text.hpp"

namespace vtr::fbx_scene {

namespace {

namespace fs = std::filesystem;
using preview::AnimChannel;
using preview::BodySurface;
using preview::ChannelProperty;
using preview::Interpolation;
using preview::Mat4;
using preview::PreviewCharacter;
using preview::PreviewClip;
using preview::SceneNode;
using preview::Vec2;
using preview::Vec3;
using preview::Vec4;

// Used here only to word a refusal: declares_bad_size is asked after the PNG reader has already
// said no.
constexpr std::uint32_t kMaxTextureSide = 2048;
constexpr float kAlphaCutoff = 0.001f;
// Tied to the four-slot joint and weight arrays of skin_influences; a larger value would write
// past them.
constexpr std::size_t kMaxInfluences = 4;
// Animation samples of all stacks of a body before reduction.
constexpr std::size_t kMaxBodySamples = 8'388'608;

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// An empty span counts as finite. Vectors, matrices and key lists all pass through here.
bool finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// A double beyond float's range does not survive the narrowing as a finite number, which is why
// the finite checks run on converted values rather than on the source.
Vec3 to_f32(const fbx::Vec3& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

Vec4 to_f32(const fbx::Vec4& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]), static_cast<float>(v[3])};
}

// ---- Nodes and skin ---------------------------------------------------------

// The first node's mesh with vertices, triangles and a skin.
const fbx::Mesh* find_skinned_mesh(const fbx::Scene& scene) {
    // Goes by node order, not mesh order, and passes over meshes that no node uses. The pointer
    // returned leads into the scene, so the scene must outlive it. Loading and texture_files share
    // this choice and therefore look at the same mesh.
    for (const fbx::Node& node : scene.nodes) {
        if (!node.mesh) continue;
        const fbx::Mesh& mesh = scene.meshes[*node.mesh];
        if (!mesh.vertex_position.empty() && mesh.num_triangles > 0 && !mesh.skin_deformers.empty()) return &mesh;
    }
    return nullptr;
}

// Makes one output node per scene node in the same order. Cluster bones, parents and baked
// channels are plain node indices, so skipping or reordering a node here would point them at the
// wrong one.
Result<std::vector<SceneNode>> build_nodes(const fbx::Scene& scene) {
    std::vector<SceneNode> nodes;
    nodes.reserve(scene.nodes.size());
    for (const fbx::Node& in : scene.nodes) {
        SceneNode out;
        if (!in.is_root) out.parent = in.parent;
        out.name = trimmed(in.name);
        // Only local_transform is copied below, so a geometry transform still sitting on a helper
        // node would be lost without a trace. The load fails instead.
        if (in.has_geometry_transform && in.is_geometry_transform_helper) {
            return Err(fmt::format(
                "node '{}' is een geometry-transform helper die niet is weggenomen; dit dialect wordt niet stil "
                "geaccepteerd",
                out.name));
        }
        const fbx::Transform& t = in.local_transform;
        out.translation = to_f32(t.translation);
        out.rotation = to_f32(t.rotation);
        out.scale = to_f32(t.scale);
        if (!finite(out.translation) || !finite(out.rotation) || !finite(out.scale)) {
            return Err(fmt::format("node '{}' heeft niet-eindige lokale transform", out.name));
        }
        nodes.push_back(std::move(out));
    }
    return nodes;
}

// Three parallel lists with one entry per skin cluster, in cluster order. joints holds indices
// into the character's nodes; a vertex's joint index is a position in these lists.
struct Skin {
    std::vector<std::size_t> joints;
    std::vector<std::string> joint_names;
    std::vector<Mat4> inverse_binds;
};

Result<Skin> build_skin(const fbx::Scene& scene, const fbx::SkinDeformer& deformer) {
    Skin skin;
    // A cluster is either converted or fails the load. Skipping one would shift the later entries,
    // while the vertex weights still name clusters by their original position.
    for (const fbx::SkinCluster& cluster : deformer.clusters) {
        if (!cluster.bone_node) return Err("skin cluster zonder bone_node");
        std::string name = trimmed(scene.nodes[*cluster.bone_node].name);
        if (name.empty()) return Err("skin cluster bone heeft geen naam");
        // The bind matrix is affine: its bottom row is (0, 0, 0, 1) whatever
        // the file holds there.
        Mat4 bind{};
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 3; ++r) bind[4 * c + r] = static_cast<float>(cluster.geometry_to_bone[4 * c + r]);
        }
        bind[15] = 1.0f;
        if (!finite(bind)) return Err(fmt::format("inverse-bind van '{}' is niet eindig", name));
        skin.joints.push_back(*cluster.bone_node);
        skin.joint_names.push_back(std::move(name));
        skin.inverse_binds.push_back(bind);
    }
    return skin;
}

// ---- Mesh extraction ------------------------------------------------------------

struct Influence {
    // Position in the deformer's cluster list, which equals the joint index build_skin produces.
    std::uint32_t cluster;
    float weight;
};

// The four largest influences of one vertex, renormalised.
Status skin_influences(const fbx::SkinDeformer& skin, std::uint32_t vertex, std::vector<Influence>& scratch,
                       std::array<std::uint16_t, 4>& joints, Vec4& weights) {
    if (skin.vertices.empty() || vertex >= skin.vertices.size()) {
        return Err(fmt::format("skin vertex-index {} buiten bereik", vertex));
    }
    const fbx::SkinVertex& entry = skin.vertices[vertex];
    // The start is tested first so that the subtraction cannot wrap. With 10 weights, a vertex
    // asking for 3 from position 8 is refused, since only 2 are left.
    if (entry.weight_begin > skin.weights.size() || entry.num_weights > skin.weights.size() - entry.weight_begin) {
        return Err(fmt::format("skin vertex-index {} buiten bereik", vertex));
    }
    scratch.clear();
    for (std::uint32_t i = 0; i < entry.num_weights; ++i) {
        const fbx::SkinWeight& w = skin.weights[entry.weight_begin + i];
        if (w.cluster_index >= skin.clusters.size()) {
            return Err(fmt::format("skin weight verwijst naar onbekende cluster {}", w.cluster_index));
        }
        // Narrowed before the tests, so a weight too small for a float becomes zero and drops out
        // below.
        const float weight = static_cast<float>(w.weight);
        if (!std::isfinite(weight) || weight < 0.0f) return Err("skin weight is niet eindig of negatief");
        if (weight > 0.0f) scratch.push_back({w.cluster_index, weight});
    }
    // Stable, so that equal weights keep the file's order and the same influences survive the cut
    // to four on every load.
    std::stable_sort(scratch.begin(), scratch.end(),
                     [](const Influence& a, const Influence& b) { return a.weight > b.weight; });
    if (scratch.size() > kMaxInfluences) scratch.resize(kMaxInfluences);
    // A vertex without any positive weight follows joint 0 entirely. That joint exists because
    // load_fbx_drawable refuses a skin without clusters.
    if (scratch.empty()) scratch.push_back({0, 1.0f});
    float sum = 0.0f;
    for (const Influence& influence : scratch) sum += influence.weight;
    if (sum <= 1e-8f) return Err("skin weights sommeren tot nul");
    joints = {0, 0, 0, 0};
    weights = {0.0f, 0.0f, 0.0f, 0.0f};
    // Dividing by the sum of what was kept makes the weights add up to 1 again. Weights 0.4, 0.2,
    // 0.1, 0.1, 0.1 lose the last one, sum to 0.8 and become 0.5, 0.25, 0.125, 0.125. Unused slots
    // stay at joint 0 with weight 0.
    for (std::size_t i = 0; i < scratch.size(); ++i) {
        // Narrowing to 16 bits leans on load_fbx_drawable having held the cluster count to
        // preview::kMaxJoints.
        joints[i] = static_cast<std::uint16_t>(scratch[i].cluster);
        weights[i] = scratch[i].weight / sum;
    }
    return {};
}

// Every corner of every triangle becomes a vertex of its own, part by part;
// positions stay in the mesh's geometry space, where the inverse binds start.
Status extract_mesh(const fbx::Mesh& mesh, const fbx::SkinDeformer& skin, const std::vector<SurfaceSeed>& seeds,
                    PreviewCharacter& out) {
    // Face numbers grouped by material part. A mesh without parts is treated as a single part that
    // holds every face.
    std::vector<std::vector<std::uint32_t>> parts;
    if (mesh.material_parts.empty()) {
        parts.emplace_back(mesh.faces.size());
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) parts[0][f] = static_cast<std::uint32_t>(f);
    } else {
        for (const fbx::MaterialPart& part : mesh.material_parts) parts.push_back(part.face_indices);
    }

    // Count the corners before building anything, so that an oversized mesh
    // is refused before its arrays take memory.
    std::uint64_t corners = 0;
    for (const auto& part : parts) {
        for (std::uint32_t f : part) {
            // A face of n corners yields n - 2 triangles of three corners each: 6 for a quad, 9
            // for a pentagon. Faces that triangulate_face turns down are still counted, so this is
            // a ceiling for them.
            if (f < mesh.faces.size() && mesh.faces[f].num_indices >= 3) corners += 3 * (mesh.faces[f].num_indices - 2);
        }
    }
    // Corners are not shared between triangles, so the vertex count and the index count are the
    // same number and both limits apply to it.
    if (corners > kMaxVertices || corners > kMaxIndices) {
        return Err(fmt::format("FBX-mesh te groot ({} vertices, {} indices)", corners, corners));
    }
    out.positions.reserve(corners);
    out.normals.reserve(corners);
    out.uvs.reserve(corners);
    out.colors.reserve(corners);
    out.joint_indices.reserve(corners);
    out.weights.reserve(corners);
    out.indices.reserve(corners);

    // These optional arrays are read with the same vertex number as the positions, so one that is
    // not empty must have an entry for each vertex.
    const bool has_normals = !mesh.vertex_normal.empty();
    const bool has_uvs = !mesh.vertex_uv.empty();
    const bool has_colors = !mesh.vertex_color.empty();
    std::vector<std::uint32_t> triangles;
    std::vector<Influence> scratch;
    // Takes a position in vertex_indices and appends one vertex to the parallel output arrays. The
    // checks that can fail come before the first push_back, so a failure does not leave the arrays
    // with different lengths.
    auto emit = [&](std::uint32_t corner) -> Status {
        const std::uint32_t v = mesh.vertex_indices[corner];
        if (v >= mesh.vertex_position.size()) return Err(fmt::format("skin vertex-index {} buiten bereik", v));
        std::array<std::uint16_t, 4> joints{};
        Vec4 weights{};
        if (Status s = skin_influences(skin, v, scratch, joints, weights); !s) return s;
        out.positions.push_back(to_f32(mesh.vertex_position[v]));
        out.normals.push_back(has_normals ? to_f32(mesh.vertex_normal[v]) : Vec3{0.0f, 1.0f, 0.0f});
        // Images start at the top in the body's convention, at the bottom in FBX.
        out.uvs.push_back(has_uvs ? Vec2{static_cast<float>(mesh.vertex_uv[v][0]),
                                         static_cast<float>(1.0 - mesh.vertex_uv[v][1])}
                                   : Vec2{0.0f, 0.0f});
        out.colors.push_back(has_colors ? to_f32(mesh.vertex_color[v]) : Vec4{1.0f, 1.0f, 1.0f, 1.0f});
        out.joint_indices.push_back(joints);
        out.weights.push_back(weights);
        // The vertex was just appended, so its index is the last one: the index list simply counts
        // 0, 1, 2 and so on.
        out.indices.push_back(static_cast<std::uint32_t>(out.positions.size() - 1));
        return {};
    };

    for (std::size_t j = 0; j < parts.size(); ++j) {
        // Part j uses material j; parts beyond the last material share that one. The list must not
        // be empty, or size() - 1 would wrap; collect_materials returns at least one seed.
        const SurfaceSeed& seed = seeds[std::min(j, seeds.size() - 1)];
        const std::size_t first = out.indices.size();
        for (std::uint32_t f : parts[j]) {
            // The same filter as in the count above, which keeps the reserved sizes sufficient.
            if (f >= mesh.faces.size() || mesh.faces[f].num_indices < 3) continue;
            triangles.clear();
            fbx::triangulate_face(triangles, mesh, mesh.faces[f]);
            for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) {
                // A mirrored mesh keeps its faces outward with the winding reversed.
                const std::uint32_t b = mesh.reversed_winding ? triangles[t + 2] : triangles[t + 1];
                // Swapping the last two corners turns (0, 1, 2) into (0, 2, 1). The first corner
                // stays where it is.
                const std::uint32_t c = mesh.reversed_winding ? triangles[t + 1] : triangles[t + 2];
                for (std::uint32_t corner : {triangles[t], b, c}) {
                    if (Status s = emit(corner); !s) return s;
                }
            }
        }
        // A part that produced no triangles gets no surface, so surface numbers can differ from
        // part numbers.
        if (out.indices.size() == first) continue;
        BodySurface surface;
        // A part's indices are appended in one run, so a start and a count describe the surface
        // completely.
        surface.first_index = first;
        surface.index_count = out.indices.size() - first;
        surface.color = seed.base_color;
        surface.albedo = seed.albedo;
        surface.alpha_cutoff = seed.alpha_cutoff;
        surface.specular = 0.0f;
        surface.flat = !has_normals;
        surface.blend = false;
        out.surfaces.push_back(std::move(surface));
    }
    if (out.positions.empty() || out.indices.size() < 3) {
        return Err("FBX-mesh heeft geen tekenbare driehoeken na triangulatie");
    }
    // Generated normals are stored and used for shading, yet the character reports having none of
    // its own. body_options asks for them, so this can differ from the flat flag set above.
    out.has_normals = has_normals && !mesh.generated_normals;
    return {};
}

// ---- Clips ----------------------------------------------------------------------

Status push_vec3_channel(std::vector<AnimChannel>& channels, std::size_t node, ChannelProperty property,
                         const std::vector<fbx::BakedVec3>& keys) {
    // No keys means no channel, which is a success and not an error.
    if (keys.empty()) return {};
    AnimChannel channel;
    channel.node = node;
    channel.property = property;
    channel.interpolation = Interpolation::Linear;
    for (const fbx::BakedVec3& key : keys) {
        channel.times.push_back(static_cast<float>(key.time));
        const Vec3 v = to_f32(key.value);
        // Values are flattened: three floats per key, so key i starts at 3·i while its time is at
        // i.
        channel.values.insert(channel.values.end(), v.begin(), v.end());
    }
    // Tested after the loop and before the channel is handed over, so a bad one is not added to
    // the list.
    if (!finite(channel.times) || !finite(channel.values)) return Err("gebakken vec3-kanaal heeft niet-eindige waarden");
    channels.push_back(std::move(channel));
    return {};
}

Result<std::vector<PreviewClip>> build_clips(const fbx::Scene& scene, std::size_t node_count) {
    fbx::BakeOptions options;
    // The baker gets a base rate of 30 and a ceiling of 120 samples per second, and drops keys by
    // the threshold given here.
    options.resample_rate = 30.0;
    options.maximum_sample_rate = 120.0;
    options.key_reduction_threshold = 0.0001;
    // Samples before reduction bound the baking time of all stacks together.
    options.max_node_samples = preview::kChannelKeyLimit;
    // One allowance for the whole file: each stack may use only what the earlier ones left over,
    // so many short stacks are bounded just like one long stack.
    std::size_t samples_left = kMaxBodySamples;

    std::vector<PreviewClip> clips;
    for (std::size_t s = 0; s < scene.anim_stacks.size(); ++s) {
        const fbx::AnimStack& stack = scene.anim_stacks[s];
        options.max_samples = samples_left;
        const Result<fbx::BakedAnim> baked = fbx::bake_anim(scene, s, options);
        if (!baked) return Err(fmt::format("animatiestack '{}' bakken mislukt: {}", trimmed(stack.name), baked.error()));
        // Counts samples before key reduction. The subtraction stays in range as long as bake_anim
        // keeps its count within max_samples, because an unsigned value would wrap.
        samples_left -= baked->samples;

        std::vector<AnimChannel> channels;
        for (const fbx::BakedNode& node : baked->nodes) {
            // typed_id becomes the channel's node index, so it has to fall inside the list made by
            // build_nodes.
            if (node.typed_id >= node_count) {
                return Err(fmt::format("gebakken node typed_id {} buiten bereik ({} nodes)", node.typed_id, node_count));
            }
            if (Status st = push_vec3_channel(channels, node.typed_id, ChannelProperty::Translation,
                                              node.translation_keys);
                !st) {
                return st.failure();
            }
            // Handled apart from the vec3 channels because a quaternion key flattens to four
            // floats, with key i starting at 4·i.
            if (!node.rotation_keys.empty()) {
                AnimChannel rotation;
                rotation.node = node.typed_id;
                rotation.property = ChannelProperty::Rotation;
                rotation.interpolation = Interpolation::Linear;
                for (const fbx::BakedQuat& key : node.rotation_keys) {
                    rotation.times.push_back(static_cast<float>(key.time));
                    const Vec4 q = to_f32(key.value);
                    rotation.values.insert(rotation.values.end(), q.begin(), q.end());
                }
                if (!finite(rotation.times) || !finite(rotation.values)) {
                    return Err("gebakken rotatiekanaal heeft niet-eindige waarden");
                }
                channels.push_back(std::move(rotation));
            }
            if (Status st = push_vec3_channel(channels, node.typed_id, ChannelProperty::Scale, node.scale_keys); !st) {
                return st.failure();
            }
        }
        // A stack that moves nothing gives no clip, so clip numbers may lag behind stack numbers.
        if (channels.empty()) continue;

        PreviewClip clip;
        clip.name = trimmed(stack.name);
        // Unnamed stacks share this name, so clip names need not be unique.
        if (clip.name.empty()) clip.name = "clip";
        clip.channels = std::move(channels);
        const double range = stack.time_end - stack.time_begin;
        // The baked length wins. Without one the stack's own range is used, for example 3.5 - 1.0
        // = 2.5, and a reversed or empty range gives 0.
        clip.duration = static_cast<float>(baked->playback_duration > 0.0 ? baked->playback_duration
                                                                          : (range > 0.0 ? range : 0.0));
        clips.push_back(std::move(clip));
    }
    return clips;
}

// How a body's FBX file is parsed.
fbx::LoadOptions body_options() {
    // Shared by load_fbx_drawable and texture_files, so that both see the same nodes, meshes and
    // materials.
    fbx::LoadOptions options;
    options.normalize_space = true;
    options.generate_missing_normals = true;
    return options;
}

// ---- Materials ------------------------------------------------------------------

// The materials a body's surfaces come from: the mesh's own, else the scene's.
std::vector<std::size_t> material_list(const fbx::Scene& scene, std::span<const std::size_t> mesh_materials) {
    std::vector<std::size_t> list(mesh_materials.begin(), mesh_materials.end());
    // A mesh without materials of its own takes every scene material in scene order. The order
    // matters, since extract_mesh pairs part j with entry j.
    if (list.empty()) {
        for (std::size_t m = 0; m < scene.materials.size(); ++m) list.push_back(m);
    }
    return list;
}

// The map that gives a material its colour and albedo texture.
const fbx::MaterialMap& colour_map(const fbx::Material& material) {
    // The choice rests on has_value alone: a PBR map that has a texture but no value is passed
    // over for the diffuse one. The result refers into the material.
    return material.pbr.base_color.has_value ? material.pbr.base_color : material.fbx.diffuse_color;
}

// The normal map a material's texture check reads: the classic one first.
const std::optional<std::size_t>& normal_texture(const fbx::Material& material) {
    // Returns the index by reference into the material; it may still be unset, which texture_at
    // turns into a null pointer.
    return material.fbx.normal_map.texture ? material.fbx.normal_map.texture : material.pbr.normal_map.texture;
}

const fbx::Texture* texture_at(const fbx::Scene& scene, const std::optional<std::size_t>& index) {
    // An unset index and one past the end both give null, which resolve_texture treats as no
    // texture and not as an error.
    return index && *index < scene.textures.size() ? &scene.textures[*index] : nullptr;
}

// ---- Texture files --------------------------------------------------------------

// The path text of a texture's file, relative to the FBX file's folder, as
// the body load reads it: the relative name, else the absolute one, in the
// one reading of references every reader shares. None when the texture
// names no file; the text may still be unsafe (the reader refuses it).
std::optional<std::string> file_reference(const fbx::Texture& texture) {
    std::string path = trimmed(texture.relative_filename);
    // Trimming comes first, so a relative name of nothing but spaces also falls back to the
    // absolute one.
    if (path.empty()) path = trimmed(texture.filename);
    if (path.empty()) return std::nullopt;
    return equipment::texture_reference(path);
}

// The folder an FBX file's texture references are read from.
fs::path texture_folder(const fs::path& fbx_path) {
    // A bare name such as body.fbx has no parent part; its textures are then looked up in the
    // working directory.
    return fbx_path.has_parent_path() ? fbx_path.parent_path() : fs::path(".");
}

// A path text that stays below the FBX file's folder: no leading slash, no
// ".." component, no NUL byte.
bool safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        // Whole components are compared, so "a/../b.png" is refused while "a..b/c.png" passes.
        // After a trailing slash the last component is empty, which substr allows at the very end
        // of the text.
        if (part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The bytes of the texture file `path` (a safe relative path text) below
// `folder`, read once per load: a regular file, confined to the folder after
// links are resolved, bounded in size, and the load's files bounded together.
Result<std::span<const std::uint8_t>> read_texture_file(const fs::path& folder, const std::string& path,
                                                        BodyTextures& textures) {
    // Keyed by the path text. A second reference costs neither a read nor any of the byte
    // allowance.
    if (const auto read = textures.files.find(path); read != textures.files.end()) {
        return std::span<const std::uint8_t>(read->second);
    }
    // Taking the minimum keeps the subtraction from wrapping below zero once the allowance is used
    // up.
    const std::uint64_t left = kMaxTextureBytes - std::min(textures.file_bytes, kMaxTextureBytes);
    const std::uint64_t limit = std::min(kMaxTextureFileBytes, left);
    Result<std::vector<std::uint8_t>, files::SideError> bytes = files::read_confined_bytes(folder, path, limit);
    if (!bytes) {
        switch (bytes.error().fault) {
        case files::SideFault::Outside:
            return Err(fmt::format("onveilig texturepad geweigerd: {}", path));
        case files::SideFault::NotRegular:
            return Err(fmt::format("texture '{}' lezen mislukt: geen regulier bestand", path));
        case files::SideFault::TooLarge:
            // A limit below the per-file maximum means the shared allowance was the tighter bound,
            // so the message blames the total and not this file.
            if (limit < kMaxTextureFileBytes) {
                return Err(fmt::format("texture '{}' lezen mislukt: de texturebestanden zijn samen groter dan {} bytes",
                                       path, kMaxTextureBytes));
            }
            return Err(fmt::format("texture '{}' lezen mislukt: bestand is groter dan {} bytes", path,
                                   kMaxTextureFileBytes));
        case files::SideFault::NotFound:
        case files::SideFault::ReadFailed:
            break;
        }
        return Err(fmt::format("texture '{}' lezen mislukt: {}", path, bytes.error().os_text));
    }
    textures.file_bytes += bytes->size();
    // The span points into the stored entry and not into a copy, so it is usable only while
    // textures keeps that file.
    return std::span<const std::uint8_t>(textures.files.emplace(path, std::move(*bytes)).first->second);
}

// Views the string's bytes without copying; the string must stay alive and unchanged while the
// span is in use.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A PNG whose header declares a width or height outside 1..2048: the FBX body
// names the rule by the header's width and height. Only a PNG signature
// followed by the IHDR chunk holds a size there: other images (a JPEG's
// resolution fields, for one) keep the decoder's own text.
bool declares_bad_size(std::span<const std::uint8_t> png) {
    static constexpr std::uint8_t kHeader[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                                 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // Width occupies bytes 16 to 19 and height 20 to 23, so 24 bytes are needed before either can
    // be read.
    if (png.size() < 24 || !std::equal(std::begin(kHeader), std::end(kHeader), png.begin())) return false;
    auto be32 = [&](std::size_t at) {
        // Each byte is widened to 32 unsigned bits before the shift. Bytes 0, 0, 8, 0 give 2048,
        // which is accepted; 0, 0, 8, 1 give 2049, which is not.
        return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
               std::uint32_t{png[at + 3]};
    };
    const std::uint32_t width = be32(16), height = be32(20);
    return width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide;
}

// The size decode_png_bytes reads from a PNG's header before it decodes, or
// its refusal.
Result<texture_budget::ImageSize> png_bytes_size(std::span<const std::uint8_t> png) {
    Result<texture_budget::ImageSize> size = equipment::png_size(png);
    // The size message replaces the reader's text only when the reader refused and the header
    // shows why; an accepted size passes through untouched.
    if (!size && declares_bad_size(png)) return Err("textureafmeting ongeldig of >2048");
    return size;
}

// The message of a reference whose image the decoder refuses.
std::string unreadable(const ResolvedTexture& resolved, std::string_view decoder) {
    // value_or returns a temporary, and binding it to this const reference keeps it alive until
    // the function returns.
    const std::string& label = resolved.label.value_or("");
    if (resolved.embedded) return fmt::format("ingebedde texture '{}' kon niet gelezen worden: {}", label, decoder);
    return fmt::format("texture '{}' is geen geldige 8-bit PNG: {}", label, decoder);
}

// One image of a reference judged through the load's budget, its header
// read once per distinct image.
Status judge(std::span<const std::uint8_t> png, texture_budget::Use use, BodyTextures& textures,
             ResolvedTexture& resolved) {
    // The header reader is passed as a callback for the budget to call when it needs the size. Its
    // error is worded here, where the label and the embedded flag are known.
    Result<std::size_t> image =
        textures.budget.admit(png, resolved.label.value_or(""), use, [&]() -> Result<texture_budget::ImageSize> {
            Result<texture_budget::ImageSize> size = png_bytes_size(png);
            if (!size) return Err(unreadable(resolved, size.error()));
            return size;
        });
    if (!image) return image.failure();
    // Only a handle into the budget is kept. decode_texture later uses it to find the encoded
    // bytes and the decoded image.
    resolved.image = *image;
    return {};
}

}  // namespace

// ---- Public operations ------------------------------------------------------------

texture_budget::Rule body_texture_rule(const fs::path& fbx_path) {
    // Pairs the limit with the message for exceeding it. Only the file name goes into the text,
    // shortened and without its folder.
    return {preview::kBodyTexturePixelsLimit,
            fmt::format("FBX-lichaam '{}' heeft textures van samen meer dan {} pixels",
                        text::excerpt_path(fbx_path.filename().native()), preview::kBodyTexturePixelsLimit)};
}

BodyTextures::BodyTextures(texture_budget::Rule rule) : budget(std::move(rule)) {}

// Applies the same rewording as png_bytes_size, so an image of bad size reads alike whether the
// header check or the full decode refuses it.
Result<equipment::Texture> decode_png_bytes(std::span<const std::uint8_t> png) {
    Result<equipment::Texture> texture = equipment::decode_png(png);
    if (!texture && declares_bad_size(png)) return Err("textureafmeting ongeldig of >2048");
    return texture;
}

// Finds the image behind a reference and judges it against the budget, without decoding: the
// result carries a label and an image handle, and decode_texture does the rest. No texture, or one
// that names no file, is a success with an empty result. Embedded content takes precedence over a
// file name.
Result<ResolvedTexture> resolve_texture(const fs::path& fbx_path, const fbx::Texture* texture, texture_budget::Use use,
                                        BodyTextures& textures) {
    if (texture == nullptr) return ResolvedTexture{};

    // An image embedded in the FBX file.
    if (!texture->content.empty()) {
        const std::string name = trimmed(texture->name);
        ResolvedTexture resolved;
        // An unnamed image is labelled with the number of textures read so far, for example
        // ingebed:2 after two earlier ones. Only successful reads raise that number.
        resolved.label = fmt::format("ingebed:{}", name.empty() ? std::to_string(textures.textures_read) : name);
        // Set before judge runs, because the wording of its refusal depends on this flag.
        resolved.embedded = true;
        if (Status judged = judge(texture->content, use, textures, resolved); !judged) return judged.failure();
        ++textures.textures_read;
        return resolved;
    }

    // A file beside the FBX file.
    const std::optional<std::string> reference = file_reference(*texture);
    if (!reference) return ResolvedTexture{};
    const std::string& path = *reference;
    // Comes before the first stat, so a path that leaves the folder is not even looked up.
    if (!safe_relative(path)) return Err(fmt::format("onveilig texturepad geweigerd: {}", path));
    const fs::path folder = texture_folder(fbx_path);
    // A file already read in this load skips the lookup and is taken from memory.
    if (!textures.files.contains(path)) {
        struct stat st {};
        const bool exists = ::stat((folder / path).c_str(), &st) == 0;
        if (!exists || !S_ISREG(st.st_mode)) {
            // A file the FBX data does not vouch for may be absent: the label is kept, there is no
            // image, and decoding later yields no texture. Where has_file is set, the same absence
            // fails the load.
            if (!texture->has_file) return ResolvedTexture{path, nullptr, std::nullopt, false};
            if (exists) return Err(fmt::format("FBX-texture is geen regulier bestand: {}", path));
            return Err(fmt::format("FBX-texture ontbreekt: {}", path));
        }
    }
    Result<std::span<const std::uint8_t>> bytes = read_texture_file(folder, path, textures);
    if (!bytes) return bytes.failure();
    ResolvedTexture resolved{path, nullptr, std::nullopt, false};
    if (Status judged = judge(*bytes, use, textures, resolved); !judged) return judged.failure();
    ++textures.textures_read;
    return resolved;
}

// A reference without an image gives a null texture and counts as success. Otherwise the decoded
// image is shared, so materials that use the same picture can hold the same object.
Result<equipment::SharedTexture> decode_texture(const ResolvedTexture& resolved, BodyTextures& textures) {
    if (!resolved.image) return equipment::SharedTexture{};
    const std::span<const std::uint8_t> png = textures.budget.encoded(*resolved.image);
    Result<equipment::SharedTexture> decoded =
        textures.budget.decoded(*resolved.image, texture_budget::Use::Colour, [&]() -> Result<equipment::SharedTexture> {
            Result<equipment::Texture> texture = decode_png_bytes(png);
            if (!texture) return texture.failure();
            // The texture is moved into a const shared object, since several surfaces may hold it
            // and none may alter it.
            return std::make_shared<const equipment::Texture>(std::move(*texture));
        });
    if (!decoded) return Err(unreadable(resolved, decoded.error()));
    return decoded;
}

Result<ResolvedTexture> resolve_texture(const fs::path& fbx_path, const fbx::Texture* texture,
                                        std::size_t& textures_read) {
    BodyTextures textures(body_texture_rule(fbx_path));
    // The caller's counter is carried in and written back, also when resolving fails, so that
    // labels of unnamed images keep counting across calls.
    textures.textures_read = textures_read;
    Result<ResolvedTexture> resolved = resolve_texture(fbx_path, texture, texture_budget::Use::Colour, textures);
    textures_read = textures.textures_read;
    if (!resolved) return resolved;
    Result<equipment::SharedTexture> decoded = decode_texture(*resolved, textures);
    if (!decoded) return decoded.failure();
    resolved->texture = std::move(*decoded);
    return resolved;
}

Result<std::vector<SurfaceSeed>> collect_materials(const fs::path& fbx_path, const fbx::Scene& scene,
                                                   std::span<const std::size_t> mesh_materials,
                                                   const texture_budget::Rule& rule) {
    const std::vector<std::size_t> list = material_list(scene, mesh_materials);
    // One default seed stands in for a file without materials, because extract_mesh needs at least
    // one.
    if (list.empty()) return std::vector<SurfaceSeed>{SurfaceSeed{}};

    // Every albedo and normal map judged first, so that a model past the
    // budget is refused before anything is decoded.
    BodyTextures textures(rule);
    std::vector<SurfaceSeed> seeds;
    // Runs parallel to seeds: entry i keeps the resolved albedo until the second pass decodes it.
    std::vector<ResolvedTexture> albedos;
    for (std::size_t index : list) {
        assert(index < scene.materials.size() && "material indices come from the same scene");
        const fbx::Material& material = scene.materials[index];
        const fbx::MaterialMap& map = colour_map(material);
        Vec4 color = to_f32(map.value_vec4);
        // An alpha of exactly 0 is read as opaque, which keeps such a material from vanishing; 0.3
        // stays 0.3.
        if (color[3] == 0.0f) color[3] = 1.0f;
        if (!finite(color)) return Err(fmt::format("materiaal '{}' heeft niet-eindige basiskleur", trimmed(material.name)));

        Result<ResolvedTexture> albedo =
            resolve_texture(fbx_path, texture_at(scene, map.texture), texture_budget::Use::Colour, textures);
        if (!albedo) return albedo.failure();
        // The body does not draw normal maps, but a broken reference to one
        // still fails the load: it is checked, never decoded.
        if (Result<ResolvedTexture> normal = resolve_texture(fbx_path, texture_at(scene, normal_texture(material)),
                                                             texture_budget::Use::Check, textures);
            !normal) {
            return normal.failure();
        }
        // The albedo stays null in this pass and is filled in after the budget has accepted the
        // whole model.
        seeds.push_back({color, nullptr, kAlphaCutoff});
        albedos.push_back(std::move(*albedo));
    }

    // The model's whole total against the rule, then the albedos, each
    // distinct image decoded once.
    if (Status fits = textures.budget.within(); !fits) return fits.failure();
    // Decoding starts only here, so a failure in any material above has cost no decoded pixels.
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        Result<equipment::SharedTexture> albedo = decode_texture(albedos[i], textures);
        if (!albedo) return albedo.failure();
        seeds[i].albedo = std::move(*albedo);
    }
    return seeds;
}

Result<std::vector<std::string>> texture_files(const fs::path& fbx_path, std::span<const std::uint8_t> bytes) {
    // Parses with the options of the real load. Other options could change which mesh is picked
    // and with it the list of files.
    Result<fbx::Scene> loaded = fbx::load_memory(bytes, body_options());
    if (!loaded) return Err(fmt::format("FBX laden mislukt ({}): {}", files::display(fbx_path), loaded.error()));
    const fbx::Scene& scene = *loaded;

    // Without a skinned mesh the body is loaded as a static one.
    const fbx::Mesh* mesh = find_skinned_mesh(scene);
    if (mesh == nullptr) return equipment::fbx_texture_files(scene);

    // The albedo and normal map of every material, as resolve_texture meets them.
    const fs::path folder = texture_folder(fbx_path);
    std::vector<std::string> out;
    for (std::size_t index : material_list(scene, mesh->materials)) {
        const fbx::Material& material = scene.materials[index];
        for (const fbx::Texture* texture :
             {texture_at(scene, colour_map(material).texture), texture_at(scene, normal_texture(material))}) {
            // Embedded images need no file, and a missing texture has nothing to list.
            if (texture == nullptr || !texture->content.empty()) continue;
            std::optional<std::string> path = file_reference(*texture);
            if (!path) continue;
            // A reference the file does not claim is read only when it is there.
            struct stat st {};
            // An unclaimed file that is absent is left out, just as the load tolerates it. A
            // claimed file is listed even when absent, and an unsafe path is listed without
            // touching the disk, so that neither problem is hidden from the caller.
            if (!texture->has_file && safe_relative(*path) &&
                (::stat((folder / *path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
                continue;
            // Materials often share a texture; the first mention fixes the place in the list and
            // later ones are dropped.
            if (std::find(out.begin(), out.end(), *path) == out.end()) out.push_back(std::move(*path));
        }
    }
    return out;
}

// Uses the body's own pixel limit; the overload below lets a caller set another rule.
Result<PreviewCharacter> load_fbx_drawable(const fs::path& path) {
    return load_fbx_drawable(path, body_texture_rule(path));
}

Result<PreviewCharacter> load_fbx_drawable(const fs::path& path, const texture_budget::Rule& textures) {
    const std::string shown = files::display(path);

    // The file: a UTF-8 path naming a regular file of bounded size.
    if (!text::is_valid_utf8(path.native())) return Err("het FBX-pad is geen UTF-8");
    // The size and kind are checked before reading, so a folder or an oversized file is refused
    // without loading it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Err(fmt::format("FBX openen mislukt: {}", last_os_error()));
    if (!S_ISREG(st.st_mode)) return Err(fmt::format("FBX-bestand ontbreekt: {}", shown));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFbxBytes) {
        return Err(fmt::format("FBX-bestand is groter dan {} bytes ({})", kMaxFbxBytes, st.st_size));
    }
    // One byte more than allowed is requested, so that a file that grew after the stat still shows
    // up as too large instead of being cut off silently.
    Result<std::string> bytes = files::read_at_most(path, kMaxFbxBytes + 1);
    if (!bytes) return Err(fmt::format("FBX openen mislukt: {}", bytes.error()));
    if (bytes->size() > kMaxFbxBytes) {
        return Err(fmt::format("FBX-bestand is groter dan {} bytes ({})", kMaxFbxBytes, bytes->size()));
    }

    // Parse it into right-handed Y-up metres with geometry transforms applied.
    Result<fbx::Scene> loaded = fbx::load_memory(as_bytes(*bytes), body_options());
    // Frees the raw file before the mesh and textures take memory, also when parsing failed. The
    // scene is used after this, so it must not point into these bytes.
    bytes->clear();
    bytes->shrink_to_fit();
    if (!loaded) return Err(fmt::format("FBX laden mislukt ({}): {}", shown, loaded.error()));
    const fbx::Scene& scene = *loaded;

    // The first skinned mesh and its first skin; morph targets are not applied.
    const fbx::Mesh* mesh = find_skinned_mesh(scene);
    if (mesh == nullptr) return Err(std::string(kNoSkinnedMesh));
    // front() is valid because find_skinned_mesh only returns a mesh with at least one skin.
    const fbx::SkinDeformer& deformer = mesh->skin_deformers.front();
    // Joint matrices are blended by weight, which suits linear and rigid skins. Dual-quaternion
    // skins would bend differently under that blend, so they are refused and not approximated.
    switch (deformer.skinning_method) {
        case fbx::SkinningMethod::Linear:
        case fbx::SkinningMethod::Rigid: break;
        case fbx::SkinningMethod::DualQuaternion:
            return Err("niet-ondersteunde FBX-skinningmethode DualQuaternion; alleen linear/rigid");
        case fbx::SkinningMethod::BlendedDqLinear:
            return Err("niet-ondersteunde FBX-skinningmethode BlendedDqLinear; alleen linear/rigid");
    }
    // skin_influences sends vertices without weights to joint 0, so at least one cluster has to
    // exist.
    if (deformer.clusters.empty()) return Err("FBX-skin heeft geen clusters");
    if (deformer.clusters.size() > preview::kMaxJoints) {
        return Err(fmt::format("FBX-skeleton heeft {} joints; limiet is {}", deformer.clusters.size(),
                               preview::kMaxJoints));
    }

    PreviewCharacter character;
    Result<std::vector<SceneNode>> nodes = build_nodes(scene);
    if (!nodes) return nodes.failure();
    character.nodes = std::move(*nodes);
    Result<Skin> skin = build_skin(scene, deformer);
    if (!skin) return skin.failure();
    character.joints = std::move(skin->joints);
    character.joint_names = std::move(skin->joint_names);
    character.inverse_binds = std::move(skin->inverse_binds);

    // Must come before extract_mesh, which copies colour and albedo from the seeds into the
    // surfaces.
    Result<std::vector<SurfaceSeed>> seeds = collect_materials(path, scene, mesh->materials, textures);
    if (!seeds) return seeds.failure();
    if (Status s = extract_mesh(*mesh, deformer, *seeds, character); !s) return s.failure();
    auto all_finite = [](const std::vector<Vec3>& list) {
        return std::all_of(list.begin(), list.end(), [](const Vec3& v) { return finite(v); });
    };
    // Run on the finished float arrays, so a coordinate that was finite as a double but too large
    // for a float is caught as well.
    if (!all_finite(character.positions) || !all_finite(character.normals)) {
        return Err("FBX-mesh bevat niet-eindige posities of normalen");
    }

    // The node count equals the scene's, as build_nodes keeps each node, so baked indices can be
    // tested against it.
    Result<std::vector<PreviewClip>> clips = build_clips(scene, character.nodes.size());
    if (!clips) return clips.failure();
    character.clips = std::move(*clips);
    character.rig = preview::BodyRig{preview::BodyRig::Skinned{}};
    // The character's tint follows the colour of its first surface, which belongs to the first
    // part that produced triangles.
    character.tint = character.surfaces.empty() ? preview::kDefaultTint : character.surfaces.front().color;
    // Every consumer of a skinned body holds its joints' paths.
    if (Status paths = equipment::check_joint_paths(character); !paths) return paths.failure();
    return character;
}

}  // namespace vtr::fbx_scene
