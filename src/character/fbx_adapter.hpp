// The FBX reader: an FBX file's bytes become plain records (the node tree,
// meshes with their skins, materials, textures and animation stacks), and an
// animation stack is baked into linear keys on request. The FBX body loader,
// the rigid part importer and the import overview read FBX files through this
// module alone; the parsing library behind it never shows in its types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "project/result.hpp"

namespace vtr::fbx {

using Vec2 = std::array<double, 2>;
using Vec3 = std::array<double, 3>;
using Vec4 = std::array<double, 4>;
using Quat = std::array<double, 4>;  // (x, y, z, w)
// Column-major like preview::Mat4: element (row r, column c) is entry 4·c + r,
// translation in entries 12..14, points transformed as M·p.
using Mat4 = std::array<double, 16>;

inline constexpr Mat4 kIdentity = {1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0};

// No FBX file larger than this is handed to the parser (bytes).
inline constexpr std::size_t kMaxFileBytes = 33'554'432;

// What one file may declare before the parser sees it. The parser gives every
// polygon corner a vertex of its own, so corners bound the scene's vertices;
// no body takes more than a million vertices.
inline constexpr std::uint64_t kMaxCorners = 2'000'000;          // polygon corners of all meshes
inline constexpr std::uint64_t kMaxControlPoints = 2'000'000;    // control points of all meshes and shapes
inline constexpr std::uint64_t kMaxSkinWeights = 8'000'000;      // skin influences of all clusters
inline constexpr std::uint64_t kMaxCurveKeys = 262'144;          // keys of one animation curve
inline constexpr std::uint64_t kMaxFileKeys = 2'097'152;         // keys of all animation curves
inline constexpr std::uint64_t kMaxArrayValues = 8'000'000;      // values of any other single array
inline constexpr std::uint64_t kMaxArrayBytes = 268'435'456;     // decoded bytes of all arrays together
// Objects one file may hold, far above any character's. The parser's time
// grows with the square of the materials (some 0.8 s of processor time for
// 2,048 materials, 3 s for 4,096) and faster than the count of meshes; these
// keep one reading within about a second.
inline constexpr std::uint64_t kMaxMeshes = 4'096;     // Geometry objects
inline constexpr std::uint64_t kMaxMaterials = 2'048;  // Material objects
inline constexpr std::uint64_t kMaxTextures = 4'096;   // Texture objects
inline constexpr std::uint64_t kMaxVideos = 4'096;     // Video objects (embedded or named images)

struct LoadOptions {
    // Bring the scene into right-handed Y-up metres and apply every node's
    // geometry transform to its mesh: positions, normals, node transforms,
    // skin binds and animation all change together. Off, everything stays as
    // the file gives it and Node::geometry_to_node keeps the geometry transform.
    bool normalize_space = false;
    // Meshes without normals get smooth normals (Mesh::generated_normals).
    bool generate_missing_normals = false;
};

// A decomposed transform.
struct Transform {
    Vec3 translation = {0.0, 0.0, 0.0};
    Quat rotation = {0.0, 0.0, 0.0, 1.0};
    Vec3 scale = {1.0, 1.0, 1.0};
};

struct Node {
    std::string name;                    // the file's name, valid UTF-8, untrimmed; empty for the root
    std::optional<std::size_t> parent;   // index into Scene::nodes; none for the root
    bool is_root = false;
    Transform local_transform;           // node_to_parent decomposed
    Mat4 node_to_parent = kIdentity;
    Mat4 node_to_world = kIdentity;
    Mat4 geometry_to_node = kIdentity;   // identity once normalize_space applied it to the mesh
    Mat4 geometry_to_world = kIdentity;  // node_to_world·geometry_to_node: where the mesh's positions go
    bool has_geometry_transform = false;
    // A helper node of the parser (pivot or geometry-transform factor) that
    // could not be folded back into its node; its name is the helper's own.
    bool is_geometry_transform_helper = false;
    std::optional<std::size_t> mesh;     // index into Scene::meshes
};

// One polygon: `num_indices` entries of Mesh::vertex_indices from `index_begin`.
struct Face {
    std::uint32_t index_begin = 0;
    std::uint32_t num_indices = 0;
};

struct MaterialPart {
    std::vector<std::uint32_t> face_indices;  // into Mesh::faces, ascending
};

enum class SkinningMethod : std::uint8_t { Linear, Rigid, DualQuaternion, BlendedDqLinear };

struct SkinCluster {
    std::optional<std::size_t> bone_node;  // none when the bone names no node of the scene
    Mat4 geometry_to_bone = kIdentity;     // mesh geometry space to bone space at bind time
};

struct SkinWeight {
    std::uint32_t cluster_index = 0;
    double weight = 0.0;  // above 0; zero, negative and NaN weights are left out
};

// The influences of one vertex: `num_weights` entries of SkinDeformer::weights.
struct SkinVertex {
    std::uint32_t weight_begin = 0;
    std::uint32_t num_weights = 0;
};

struct SkinDeformer {
    SkinningMethod skinning_method = SkinningMethod::Linear;
    std::vector<SkinCluster> clusters;
    std::vector<SkinVertex> vertices;  // one per mesh vertex
    std::vector<SkinWeight> weights;   // each vertex's run in the file's order
};

// A node's mesh. The vertex attributes are per vertex; every face corner
// names its vertex through vertex_indices (the parser gives every corner a
// vertex of its own).
struct Mesh {
    std::string name;
    std::size_t node = 0;                        // the node that carries it
    std::vector<Vec3> vertex_position;
    std::vector<Vec3> vertex_normal;             // empty when the mesh has none; unit length
    bool generated_normals = false;              // vertex_normal was computed, not read
    std::vector<Vec2> vertex_uv;                 // first UV set; empty when none
    std::vector<Vec4> vertex_color;              // first colour set (RGBA); empty when none
    std::vector<std::uint32_t> vertex_indices;   // every face's corners in order
    std::vector<Face> faces;
    std::vector<std::size_t> materials;          // into Scene::materials
    std::vector<MaterialPart> material_parts;    // one per entry of `materials`; empty when none
    std::size_t num_triangles = 0;               // triangles of every face of 3 or more corners
    bool reversed_winding = false;               // normalize_space mirrored the mesh: take corners as a, c, b
    std::vector<SkinDeformer> skin_deformers;    // at most one
    bool has_blend_deformers = false;            // morph targets, never applied here
};

struct Texture {
    std::string name;                    // the texture object's name (empty: see fbx_adapter.cpp)
    std::vector<std::uint8_t> content;   // the embedded image file; empty for a file reference
    std::string relative_filename;       // as written in the file, untrimmed
    std::string filename;                // the absolute name as written, when known
    bool has_file = false;               // the texture names a file
};

struct MaterialMap {
    Vec4 value_vec4 = {0.0, 0.0, 0.0, 0.0};  // a colour given as RGB has alpha 0
    bool has_value = false;
    std::optional<std::size_t> texture;      // into Scene::textures
};

struct Material {
    std::string name;
    struct {
        MaterialMap diffuse_color;
        MaterialMap normal_map;
    } fbx;
    struct {
        MaterialMap base_color;
        MaterialMap normal_map;
    } pbr;
};

// An animated transform property of one node.
struct AnimProp {
    std::size_t node = 0;
    std::string prop_name;        // "Lcl Translation", "Lcl Rotation" or "Lcl Scaling"
    double min_time = 0.0;        // seconds from the stack's start
    double max_time = 0.0;
};

struct AnimStack {
    std::string name;
    double time_begin = 0.0;      // seconds; keys are counted from here
    double time_end = 0.0;
    std::vector<AnimProp> props;  // what the stack animates
};

// The keys of every stack as read, for bake_anim.
struct AnimData;

struct Scene {
    std::vector<Node> nodes;           // the root first, every parent before its children
    std::vector<Mesh> meshes;          // in node order
    std::vector<Material> materials;
    std::vector<Texture> textures;
    std::vector<AnimStack> anim_stacks;
    std::shared_ptr<const AnimData> anim_data;
};

// Parses an FBX file (binary or ASCII) held in memory. Before the parser sees
// the bytes, fails with "FBX-bestand is groter dan {} bytes" above
// kMaxFileBytes; "FBX-bestand heeft meer dan {} {}" when its arrays declare
// more corners, control points, skin weights or keys (per curve or in all)
// than the budgets above; "FBX-bestand heeft {} {}; limiet is {}" with the
// count, the objects ("meshes", "materialen", "textures", "video's") and the
// limit when it holds more of them than the limits above; "FBX-bestand vraagt
// te veel geheugen" (other arrays
// or key splitting the parser would blow up); "FBX-bestand heeft beschadigde
// ingebedde inhoud" (embedded content that is not whole base64 strings) or
// "FBX-hiërarchie is te diep, te groot of kringvormig"; then with the parser's
// own description (cut to a status line) when it refuses the file, or with a
// Dutch message for data a scene cannot hold (indices out of range, "FBX-scène
// heeft te veel vertices"). Never throws and never writes a log.
Result<Scene> load_memory(std::span<const std::uint8_t> bytes, const LoadOptions& options);

// Appends the corners (positions in Mesh::vertex_indices) of the face's
// triangles to `out`: num_indices − 2 triangles in the face's winding, none for
// a face of fewer than 3 corners. Returns the number of triangles added.
std::size_t triangulate_face(std::vector<std::uint32_t>& out, const Mesh& mesh, const Face& face);

// The matrix that carries normals through m: the transpose of the inverse of
// its upper-left 3×3, read row by row (n'ᵢ = Σⱼ N[3i+j]·nⱼ); none when that
// 3×3 is singular or not finite. Normals still need normalising afterwards.
std::optional<std::array<double, 9>> normal_matrix(const Mat4& m);

struct BakeOptions {
    double resample_rate = 30.0;            // samples per second between keys
    double maximum_sample_rate = 120.0;     // samples closer than 1/rate merge
    double key_reduction_threshold = 0.0001;  // drop keys that linear interpolation restores this closely; 0 keeps all
    std::size_t max_node_samples = 262'144;   // samples of one node before reduction
    std::size_t max_samples = 2'097'152;      // samples of all nodes of the stack before reduction
};

struct BakedVec3 {
    double time = 0.0;  // seconds from the stack's start
    Vec3 value = {0.0, 0.0, 0.0};
};

struct BakedQuat {
    double time = 0.0;
    Quat value = {0.0, 0.0, 0.0, 1.0};
};

// The local transform of one animated node over the stack.
struct BakedNode {
    std::size_t typed_id = 0;  // index into Scene::nodes
    std::vector<BakedVec3> translation_keys;
    std::vector<BakedQuat> rotation_keys;
    std::vector<BakedVec3> scale_keys;
};

struct BakedAnim {
    std::vector<BakedNode> nodes;   // ascending typed_id
    double playback_duration = 0.0; // seconds
    std::size_t samples = 0;        // samples of all nodes before reduction
};

// Samples stack `stack` of the scene at the resample rate, at every key time
// and at both ends of the stack, and reduces the samples to the keys that
// linear interpolation needs. Fails with "ongeldige framerate van de
// animatie", "animatie langer dan {} s" (3600) or "animatie heeft meer dan {}
// samples per node" / "... in totaal" (the options' budgets, checked before a
// node is sampled); `stack` must be below the stack count.
Result<BakedAnim> bake_anim(const Scene& scene, std::size_t stack, const BakeOptions& options);

}  // namespace vtr::fbx
