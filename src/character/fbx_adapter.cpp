// FBX files are parsed by assimp. assimp leaves the file's axes and unit in
// the scene metadata, splits every mesh by material, keeps skin weights per
// split mesh and animation keys per helper node, so this module puts the
// pieces back together into the records of fbx_adapter.hpp.
//
// Where assimp does not give what an FBX file says, these are the stand-ins,
// all of them here:
// - the skinning type of a skin deformer is not read: every skin is Linear;
// - a material's colour is DiffuseColor already multiplied by DiffuseFactor;
// - texture objects have no name, and a texture's absolute FileName is not
//   kept (only its RelativeFilename, or the video's name for embedded images);
// - two clusters that bind the same bone become one cluster (assimp keeps the
//   weights of the first);
// - animation curves are read as keys with linear interpolation between them
//   (tangents of cubic keys are not kept);
// - materials that no mesh uses are not read (assimp's option to read them
//   all refuses ordinary files), and the scene's materials come in the order
//   meshes first use them;
// - a mesh's vertices are its face corners: assimp does not keep the shared
//   control points, so normals are generated across equal positions.

#include "character/fbx_adapter.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/material.h>
#include <assimp/metadata.h>
#include <assimp/scene.h>
#include <fmt/format.h>
#include <zlib.h>

#include "project/text.hpp"

// This build of assimp keeps its internal checks, and a failed check aborts the
// process. Damaged files reach some of them (a skin index past the mesh, for
// one), so a failed check throws instead: assimp's importer catches the
// exception and the load fails with its text. The definition replaces the
// library's own, which assimp calls through the dynamic linker.
//
// One check is no damage: an animation curve without a key inside its stack's
// time range (ordinary in exported files) leaves a node's key list empty, and
// assimp's interpolation then has nothing to do. That check passes, as it does
// in assimp's release builds, where checks are compiled out: the node keeps
// its own transform in that stack.
namespace Assimp {
void aiAssertViolation(const char* expression, const char*, int) {
    if (std::string_view(expression) == "!keys.empty()") return;
    throw std::runtime_error(std::string("interne controle van de FBX-lezer faalde: ") + expression);
}
}  // namespace Assimp

namespace vtr::fbx {

// One factor of a node's local transform: the node's own matrix or one of the
// pivot and offset helpers assimp puts above it. Animation channels name the
// factor they replace.
struct TransformLink {
    std::string name;   // the assimp node name a channel targets
    Mat4 rest = kIdentity;
    Transform rest_trs;
};

struct ChannelKeys {
    std::size_t node = 0;
    std::size_t link = 0;
    std::vector<double> position_times;
    std::vector<Vec3> positions;
    std::vector<double> rotation_times;
    std::vector<Quat> rotations;
    std::vector<double> scaling_times;
    std::vector<Vec3> scalings;
};

struct StackKeys {
    double ticks_per_second = 0.0;
    double duration = 0.0;  // seconds
    std::vector<ChannelKeys> channels;
};

struct AnimData {
    Mat4 conversion = kIdentity;          // source space to the scene's space
    Mat4 conversion_inverse = kIdentity;
    std::vector<std::vector<TransformLink>> links;  // per node, outermost first
    std::vector<StackKeys> stacks;
};

namespace {

constexpr std::string_view kHelperTag = "_$AssimpFbx$_";
constexpr double kMaxBakeSeconds = 3600.0;
// Concave polygons up to this many corners are ear-clipped; larger ones are
// fanned so that a hostile polygon cannot cost quadratic time.
constexpr std::uint32_t kEarClipLimit = 64;
// Longest run of samples one reduced key may stand for.
constexpr std::size_t kMaxReducedSpan = 64;
// Vertices of all meshes of a scene together: one per polygon corner.
constexpr std::uint64_t kMaxSceneVertices = kMaxCorners;

// ---- Maths ------------------------------------------------------------------

Mat4 mul(const Mat4& a, const Mat4& b) {
    Mat4 r{};
    for (int c = 0; c < 4; ++c) {
        for (int row = 0; row < 4; ++row) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k) s += a[4 * k + row] * b[4 * c + k];
            r[4 * c + row] = s;
        }
    }
    return r;
}

double det3(const Mat4& m) {
    return m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
           m[8] * (m[1] * m[6] - m[5] * m[2]);
}

// Inverse of the upper-left 3×3 (column-major, 9 entries); none when singular.
std::optional<std::array<double, 9>> inverse3(const Mat4& m) {
    const double det = det3(m);
    if (!std::isfinite(det) || std::fabs(det) < 1e-300) return std::nullopt;
    auto e = [&](int row, int col) { return m[4 * col + row]; };
    std::array<double, 9> inv{};  // inv[3·col + row]
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            // Cofactor of (col, row) over det gives the inverse's (row, col).
            const int r0 = (col + 1) % 3, r1 = (col + 2) % 3;
            const int c0 = (row + 1) % 3, c1 = (row + 2) % 3;
            inv[3 * col + row] = (e(r0, c0) * e(r1, c1) - e(r0, c1) * e(r1, c0)) / det;
        }
    }
    return inv;
}

std::optional<Mat4> affine_inverse(const Mat4& m) {
    const auto inv = inverse3(m);
    if (!inv) return std::nullopt;
    Mat4 r = kIdentity;
    for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) r[4 * col + row] = (*inv)[3 * col + row];
    }
    for (int row = 0; row < 3; ++row) {
        r[12 + row] = -(r[row] * m[12] + r[4 + row] * m[13] + r[8 + row] * m[14]);
    }
    return r;
}

Vec3 transform_point(const Mat4& m, const Vec3& p) {
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

Vec3 normalized(const Vec3& v) {
    const double len = length(v);
    if (!(len > 0.0)) return v;
    return {v[0] / len, v[1] / len, v[2] / len};
}

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Quat normalized_quat(const Quat& q) {
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(len > 1e-12)) return {0.0, 0.0, 0.0, 1.0};
    return {q[0] / len, q[1] / len, q[2] / len, q[3] / len};
}

Mat4 trs(const Transform& t) {
    const Quat q = normalized_quat(t.rotation);
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    Mat4 m = kIdentity;
    m[0] = (1.0 - 2.0 * (y * y + z * z)) * t.scale[0];
    m[1] = (2.0 * (x * y + z * w)) * t.scale[0];
    m[2] = (2.0 * (x * z - y * w)) * t.scale[0];
    m[4] = (2.0 * (x * y - z * w)) * t.scale[1];
    m[5] = (1.0 - 2.0 * (x * x + z * z)) * t.scale[1];
    m[6] = (2.0 * (y * z + x * w)) * t.scale[1];
    m[8] = (2.0 * (x * z + y * w)) * t.scale[2];
    m[9] = (2.0 * (y * z - x * w)) * t.scale[2];
    m[10] = (1.0 - 2.0 * (x * x + y * y)) * t.scale[2];
    m[12] = t.translation[0];
    m[13] = t.translation[1];
    m[14] = t.translation[2];
    return m;
}

Quat quat_from_rotation(const Mat4& r) {
    auto e = [&](int row, int col) { return r[4 * col + row]; };
    const double trace = e(0, 0) + e(1, 1) + e(2, 2);
    Quat q;
    if (trace > 0.0) {
        const double s = std::sqrt(trace + 1.0) * 2.0;
        q = {(e(2, 1) - e(1, 2)) / s, (e(0, 2) - e(2, 0)) / s, (e(1, 0) - e(0, 1)) / s, 0.25 * s};
    } else if (e(0, 0) > e(1, 1) && e(0, 0) > e(2, 2)) {
        const double s = std::sqrt(1.0 + e(0, 0) - e(1, 1) - e(2, 2)) * 2.0;
        q = {0.25 * s, (e(0, 1) + e(1, 0)) / s, (e(0, 2) + e(2, 0)) / s, (e(2, 1) - e(1, 2)) / s};
    } else if (e(1, 1) > e(2, 2)) {
        const double s = std::sqrt(1.0 + e(1, 1) - e(0, 0) - e(2, 2)) * 2.0;
        q = {(e(0, 1) + e(1, 0)) / s, 0.25 * s, (e(1, 2) + e(2, 1)) / s, (e(0, 2) - e(2, 0)) / s};
    } else {
        const double s = std::sqrt(1.0 + e(2, 2) - e(0, 0) - e(1, 1)) * 2.0;
        q = {(e(0, 2) + e(2, 0)) / s, (e(1, 2) + e(2, 1)) / s, 0.25 * s, (e(1, 0) - e(0, 1)) / s};
    }
    return normalized_quat(q);
}

// Translation, rotation and scale of an affine matrix without shear; a
// mirroring matrix gets negative scales.
Transform decompose(const Mat4& m) {
    Transform t;
    t.translation = {m[12], m[13], m[14]};
    Vec3 axes[3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
    const double sign = det3(m) < 0.0 ? -1.0 : 1.0;
    Mat4 rotation = kIdentity;
    for (int c = 0; c < 3; ++c) {
        const double len = length(axes[c]);
        t.scale[c] = sign * len;
        if (len > 1e-300) {
            for (int row = 0; row < 3; ++row) rotation[4 * c + row] = axes[c][row] / t.scale[c];
        }
    }
    t.rotation = quat_from_rotation(rotation);
    return t;
}

Vec3 lerp(const Vec3& a, const Vec3& b, double u) {
    return {a[0] + (b[0] - a[0]) * u, a[1] + (b[1] - a[1]) * u, a[2] + (b[2] - a[2]) * u};
}

// Spherical interpolation along the short arc, as the body's clip sampler does.
Quat slerp(const Quat& a, Quat b, double u) {
    double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    if (d < 0.0) {
        for (double& c : b) c = -c;
        d = -d;
    }
    if (d > 0.9995) {
        Quat r;
        for (int c = 0; c < 4; ++c) r[c] = a[c] + (b[c] - a[c]) * u;
        return normalized_quat(r);
    }
    const double theta = std::acos(std::min(d, 1.0));
    const double s = std::sin(theta);
    const double wa = std::sin((1.0 - u) * theta) / s;
    const double wb = std::sin(u * theta) / s;
    Quat r;
    for (int c = 0; c < 4; ++c) r[c] = a[c] * wa + b[c] * wb;
    return r;
}

Mat4 from_ai(const aiMatrix4x4& m) {
    return {m.a1, m.b1, m.c1, m.d1, m.a2, m.b2, m.c2, m.d2, m.a3, m.b3, m.c3, m.d3, m.a4, m.b4, m.c4, m.d4};
}

std::string from_ai(const aiString& s) {
    return text::make_valid_utf8(std::string_view(s.data, std::min<std::size_t>(s.length, sizeof s.data)));
}

// ---- The file's axes and unit -----------------------------------------------

std::optional<double> meta_number(const aiMetadata* meta, const char* key) {
    if (meta == nullptr) return std::nullopt;
    for (unsigned i = 0; i < meta->mNumProperties; ++i) {
        if (meta->mKeys[i] != aiString(key) || meta->mValues[i].mData == nullptr) continue;
        const aiMetadataEntry& e = meta->mValues[i];
        switch (e.mType) {
            case AI_INT32: return *static_cast<const std::int32_t*>(e.mData);
            case AI_UINT64: return static_cast<double>(*static_cast<const std::uint64_t*>(e.mData));
            case AI_FLOAT: return *static_cast<const float*>(e.mData);
            case AI_DOUBLE: return *static_cast<const double*>(e.mData);
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// The matrix taking the file's space to right-handed Y-up metres: the file's
// right (CoordAxis), up (UpAxis) and front (FrontAxis) axes become +X, +Y and
// +Z, and UnitScaleFactor centimetres become metres. Axes that do not name
// three different axes with signs ±1 count as Y up; a missing or unusable
// unit counts as centimetres, the FBX default.
Mat4 space_conversion(const aiMetadata* meta) {
    const double right = meta_number(meta, "CoordAxis").value_or(0.0);
    const double up = meta_number(meta, "UpAxis").value_or(1.0);
    const double front = meta_number(meta, "FrontAxis").value_or(2.0);
    const double right_sign = meta_number(meta, "CoordAxisSign").value_or(1.0);
    const double up_sign = meta_number(meta, "UpAxisSign").value_or(1.0);
    const double front_sign = meta_number(meta, "FrontAxisSign").value_or(1.0);
    const double axes[3] = {right, up, front};
    const double signs[3] = {right_sign, up_sign, front_sign};
    bool usable = true;
    bool seen[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
        if (axes[i] != 0.0 && axes[i] != 1.0 && axes[i] != 2.0) usable = false;
        else if (seen[static_cast<int>(axes[i])]) usable = false;
        else seen[static_cast<int>(axes[i])] = true;
        if (signs[i] != 1.0 && signs[i] != -1.0) usable = false;
    }
    Mat4 basis = kIdentity;
    if (usable) {
        basis = Mat4{};
        basis[15] = 1.0;
        // Target axis i receives the file's axis axes[i]: row i, column axes[i].
        for (int i = 0; i < 3; ++i) basis[4 * static_cast<int>(axes[i]) + i] = signs[i];
    }
    double unit = meta_number(meta, "UnitScaleFactor").value_or(1.0);
    if (!std::isfinite(unit) || !(unit > 0.0)) unit = 1.0;
    const double scale = unit / 100.0;
    for (int i = 0; i < 12; ++i) basis[i] *= scale;
    return basis;
}

// ---- Folding assimp's helper nodes back into their node ----------------------

enum class HelperKind : std::uint8_t { Local, Geometric, GeometricInverse };

struct Helper {
    std::string_view base;
    HelperKind kind;
};

std::optional<Helper> helper_of(const aiNode* node) {
    const std::string_view name(node->mName.data, std::min<std::size_t>(node->mName.length, sizeof node->mName.data));
    const std::size_t at = name.find(kHelperTag);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view kind = name.substr(at + kHelperTag.size());
    static constexpr std::string_view local[] = {"Translation", "RotationOffset", "RotationPivot", "PreRotation",
                                                 "Rotation", "PostRotation", "RotationPivotInverse",
                                                 "ScalingOffset", "ScalingPivot", "Scaling", "ScalingPivotInverse"};
    static constexpr std::string_view geometric[] = {"GeometricTranslation", "GeometricRotation", "GeometricScaling"};
    static constexpr std::string_view inverse[] = {"GeometricScalingInverse", "GeometricRotationInverse",
                                                   "GeometricTranslationInverse"};
    const std::string_view base = name.substr(0, at);
    if (std::find(std::begin(local), std::end(local), kind) != std::end(local)) return Helper{base, HelperKind::Local};
    if (std::find(std::begin(geometric), std::end(geometric), kind) != std::end(geometric)) {
        return Helper{base, HelperKind::Geometric};
    }
    if (std::find(std::begin(inverse), std::end(inverse), kind) != std::end(inverse)) {
        return Helper{base, HelperKind::GeometricInverse};
    }
    return std::nullopt;
}

std::string_view view_of(const aiString& s) {
    return std::string_view(s.data, std::min<std::size_t>(s.length, sizeof s.data));
}

// A node of the file as assimp spreads it: the helpers above it (outermost
// first) and the node that carries its name, meshes and children.
struct Folded {
    const aiNode* node = nullptr;
    std::vector<const aiNode*> local;
    std::vector<const aiNode*> geometric;
};

// Follows the helper chain that starts at `first`; none when the chain does
// not end in the node it belongs to.
std::optional<Folded> fold_chain(const aiNode* first) {
    Folded folded;
    const aiNode* at = first;
    std::optional<std::string_view> base;
    while (const auto helper = helper_of(at)) {
        if (helper->kind == HelperKind::GeometricInverse) return std::nullopt;
        if (base && *base != helper->base) return std::nullopt;
        base = helper->base;
        if (at->mNumChildren != 1 || at->mChildren == nullptr || at->mChildren[0] == nullptr || at->mNumMeshes != 0) {
            return std::nullopt;
        }
        (helper->kind == HelperKind::Local ? folded.local : folded.geometric).push_back(at);
        at = at->mChildren[0];
    }
    if (base && view_of(at->mName) != *base) return std::nullopt;
    folded.node = at;
    return folded;
}

// The children of a folded node: the ones below its geometric inverse
// helpers, which undo the geometry transform for the children.
std::vector<const aiNode*> real_children(const aiNode* node) {
    std::vector<const aiNode*> out;
    if (node->mChildren == nullptr) return out;
    const std::string_view name = view_of(node->mName);
    auto is_inverse_of_node = [&](const aiNode* n) {
        const auto helper = helper_of(n);
        return helper && helper->kind == HelperKind::GeometricInverse && helper->base == name;
    };
    for (unsigned i = 0; i < node->mNumChildren; ++i) {
        const aiNode* child = node->mChildren[i];
        if (child == nullptr) continue;
        if (!is_inverse_of_node(child)) {
            out.push_back(child);
            continue;
        }
        while (child->mNumChildren == 1 && child->mChildren[0] != nullptr && is_inverse_of_node(child->mChildren[0])) {
            child = child->mChildren[0];
        }
        for (unsigned k = 0; k < child->mNumChildren; ++k) {
            if (child->mChildren[k] != nullptr) out.push_back(child->mChildren[k]);
        }
    }
    return out;
}

// ---- Building the scene -------------------------------------------------------

class SceneBuilder {
public:
    SceneBuilder(const aiScene& ai, const LoadOptions& options) : ai_(ai), options_(options) {}

    Result<Scene> build();

private:
    void build_nodes();
    void add_node(const aiNode* carrier, std::optional<std::size_t> parent, std::vector<TransformLink> links,
                  Mat4 geometry, bool has_geometry, bool unfolded_helper);
    void build_materials();
    std::optional<std::size_t> texture_of(const aiMaterial& material, const char* raw_property, aiTextureType type);
    std::optional<std::size_t> add_texture(std::string_view path);
    Status build_meshes();
    Result<Mesh> build_mesh(std::size_t node);
    Status add_skin(Mesh& mesh, const std::vector<const aiMesh*>& parts, const std::vector<std::uint32_t>& offsets);
    void generate_normals(Mesh& mesh) const;
    void build_animations();

    const aiScene& ai_;
    LoadOptions options_;
    Scene scene_;
    std::shared_ptr<AnimData> data_ = std::make_shared<AnimData>();
    std::vector<const aiNode*> carriers_;         // per node: the assimp node with its meshes
    std::vector<Mat4> source_geometry_;           // per node: geometry transform in the file's space
    std::unordered_map<std::string, std::size_t> node_by_name_;
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> link_by_name_;
    std::vector<std::optional<std::size_t>> material_index_;  // assimp material → Scene::materials
    std::unordered_map<std::string, std::size_t> texture_by_path_;
};

Result<Scene> SceneBuilder::build() {
    if (ai_.mRootNode == nullptr) return Err("FBX-scène heeft geen knooppunten");
    if (options_.normalize_space) {
        data_->conversion = space_conversion(ai_.mMetaData);
        data_->conversion_inverse = affine_inverse(data_->conversion).value_or(kIdentity);
    }
    build_nodes();
    build_materials();
    if (Status s = build_meshes(); !s) return s.failure();
    build_animations();
    scene_.anim_data = std::move(data_);
    return std::move(scene_);
}

void SceneBuilder::add_node(const aiNode* carrier, std::optional<std::size_t> parent, std::vector<TransformLink> links,
                            Mat4 geometry, bool has_geometry, bool unfolded_helper) {
    const std::size_t index = scene_.nodes.size();
    Node node;
    node.is_root = !parent;
    node.parent = parent;
    node.name = node.is_root ? std::string() : from_ai(carrier->mName);
    node.has_geometry_transform = has_geometry;
    node.is_geometry_transform_helper = unfolded_helper;

    // The node's local matrix is the product of its factors, moved into the
    // scene's space.
    Mat4 local = kIdentity;
    for (TransformLink& link : links) {
        link.rest_trs = decompose(link.rest);
        local = mul(local, link.rest);
        link_by_name_.try_emplace(link.name, index, &link - links.data());
    }
    node.node_to_parent = mul(mul(data_->conversion, local), data_->conversion_inverse);
    node.local_transform = decompose(node.node_to_parent);
    node.node_to_world = parent ? mul(scene_.nodes[*parent].node_to_world, node.node_to_parent) : node.node_to_parent;
    node.geometry_to_node = options_.normalize_space ? kIdentity : geometry;
    node.geometry_to_world = mul(node.node_to_world, node.geometry_to_node);

    if (!node.is_root) node_by_name_.try_emplace(std::string(view_of(carrier->mName)), index);
    scene_.nodes.push_back(std::move(node));
    data_->links.push_back(std::move(links));
    carriers_.push_back(carrier);
    source_geometry_.push_back(geometry);
}

void SceneBuilder::build_nodes() {
    struct Pending {
        const aiNode* node;
        std::size_t parent;
    };
    std::vector<Pending> stack;
    auto push_children = [&](const std::vector<const aiNode*>& children, std::size_t parent) {
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, parent});
    };

    const aiNode* root = ai_.mRootNode;
    add_node(root, std::nullopt, {TransformLink{std::string(view_of(root->mName)), from_ai(root->mTransformation), {}}},
             kIdentity, false, false);
    push_children(real_children(root), 0);

    while (!stack.empty()) {
        const Pending pending = stack.back();
        stack.pop_back();
        const std::optional<Folded> folded = fold_chain(pending.node);
        if (!folded) {
            // A helper whose chain does not fit: kept as a node of its own so
            // that its users can refuse it by name.
            const aiNode* n = pending.node;
            add_node(n, pending.parent, {TransformLink{std::string(view_of(n->mName)), from_ai(n->mTransformation), {}}},
                     kIdentity, true, true);
            std::vector<const aiNode*> children;
            for (unsigned i = 0; n->mChildren != nullptr && i < n->mNumChildren; ++i) {
                if (n->mChildren[i] != nullptr) children.push_back(n->mChildren[i]);
            }
            push_children(children, scene_.nodes.size() - 1);
            continue;
        }
        std::vector<TransformLink> links;
        for (const aiNode* h : folded->local) {
            links.push_back({std::string(view_of(h->mName)), from_ai(h->mTransformation), {}});
        }
        links.push_back({std::string(view_of(folded->node->mName)), from_ai(folded->node->mTransformation), {}});
        Mat4 geometry = kIdentity;
        for (const aiNode* h : folded->geometric) geometry = mul(geometry, from_ai(h->mTransformation));
        add_node(folded->node, pending.parent, std::move(links), geometry, !folded->geometric.empty(), false);
        push_children(real_children(folded->node), scene_.nodes.size() - 1);
    }
}

// ---- Materials and textures -------------------------------------------------

// assimp adds a material of its own for meshes without one.
bool is_placeholder_material(const aiMaterial& material) {
    aiString name;
    return material.mNumProperties == 2 && material.Get(AI_MATKEY_NAME, name) == AI_SUCCESS &&
           view_of(name) == AI_DEFAULT_MATERIAL_NAME;
}

std::optional<std::size_t> SceneBuilder::add_texture(std::string_view path) {
    if (path.empty()) return std::nullopt;
    const std::string key(path);
    if (const auto it = texture_by_path_.find(key); it != texture_by_path_.end()) return it->second;

    Texture texture;
    // "*N" names the N-th image embedded in the file.
    const aiTexture* embedded = nullptr;
    if (path.size() > 1 && path[0] == '*' && path.size() <= 10 &&
        std::all_of(path.begin() + 1, path.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const unsigned long n = std::stoul(std::string(path.substr(1)));
        if (ai_.mTextures != nullptr && n < ai_.mNumTextures) embedded = ai_.mTextures[n];
    } else {
        embedded = ai_.GetEmbeddedTexture(key.c_str());
    }
    if (embedded != nullptr) {
        texture.relative_filename = from_ai(embedded->mFilename);
        if (embedded->mHeight == 0 && embedded->pcData != nullptr) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(embedded->pcData);
            texture.content.assign(bytes, bytes + embedded->mWidth);
        }
    } else {
        texture.relative_filename = text::make_valid_utf8(path);
    }
    texture.has_file = !texture.relative_filename.empty() || !texture.content.empty();
    scene_.textures.push_back(std::move(texture));
    texture_by_path_.emplace(key, scene_.textures.size() - 1);
    return scene_.textures.size() - 1;
}

// The texture on one material property: the raw per-property reference when
// assimp kept it (it names embedded images as "*N"), else assimp's texture slot.
std::optional<std::size_t> SceneBuilder::texture_of(const aiMaterial& material, const char* raw_property,
                                                    aiTextureType type) {
    aiString path;
    if (raw_property != nullptr && material.Get(raw_property, aiTextureType_UNKNOWN, 0, path) == AI_SUCCESS) {
        return add_texture(view_of(path));
    }
    if (type != aiTextureType_NONE && material.GetTexture(type, 0, &path) == AI_SUCCESS) {
        return add_texture(view_of(path));
    }
    return std::nullopt;
}

void SceneBuilder::build_materials() {
    material_index_.assign(ai_.mNumMaterials, std::nullopt);
    for (unsigned i = 0; ai_.mMaterials != nullptr && i < ai_.mNumMaterials; ++i) {
        const aiMaterial* in = ai_.mMaterials[i];
        if (in == nullptr || is_placeholder_material(*in)) continue;
        Material out;
        aiString name;
        if (in->Get(AI_MATKEY_NAME, name) == AI_SUCCESS) out.name = from_ai(name);
        aiColor3D color;
        if (in->Get(AI_MATKEY_COLOR_DIFFUSE, color) == AI_SUCCESS) {
            out.fbx.diffuse_color.value_vec4 = {color.r, color.g, color.b, 0.0};
            out.fbx.diffuse_color.has_value = true;
        }
        out.fbx.diffuse_color.texture = texture_of(*in, "$raw.DiffuseColor|file", aiTextureType_DIFFUSE);
        out.fbx.normal_map.texture = texture_of(*in, "$raw.NormalMap|file", aiTextureType_NORMALS);
        if (in->Get(AI_MATKEY_BASE_COLOR, color) == AI_SUCCESS) {
            out.pbr.base_color.value_vec4 = {color.r, color.g, color.b, 0.0};
            out.pbr.base_color.has_value = true;
        }
        out.pbr.base_color.texture = texture_of(*in, nullptr, aiTextureType_BASE_COLOR);
        out.pbr.normal_map.texture = texture_of(*in, nullptr, aiTextureType_NORMAL_CAMERA);
        scene_.materials.push_back(std::move(out));
        material_index_[i] = scene_.materials.size() - 1;
    }
}

// ---- Meshes -----------------------------------------------------------------

Status SceneBuilder::build_meshes() {
    std::uint64_t vertices = 0;
    for (std::size_t node = 0; node < scene_.nodes.size(); ++node) {
        const aiNode* carrier = carriers_[node];
        if (carrier->mNumMeshes == 0 || carrier->mMeshes == nullptr) continue;
        Result<Mesh> mesh = build_mesh(node);
        if (!mesh) return mesh.failure();
        // A mesh shared by many nodes is built once per node, so the scene
        // as a whole is bounded too.
        vertices += mesh->vertex_position.size();
        if (vertices > kMaxSceneVertices) return Err("FBX-scène heeft te veel vertices");
        scene_.nodes[node].mesh = scene_.meshes.size();
        scene_.meshes.push_back(std::move(*mesh));
    }
    return {};
}

Result<Mesh> SceneBuilder::build_mesh(std::size_t node) {
    const aiNode* carrier = carriers_[node];
    std::vector<const aiMesh*> parts;
    std::vector<std::uint32_t> offsets;
    std::uint64_t vertex_count = 0;
    for (unsigned i = 0; i < carrier->mNumMeshes; ++i) {
        const unsigned index = carrier->mMeshes[i];
        if (ai_.mMeshes == nullptr || index >= ai_.mNumMeshes || ai_.mMeshes[index] == nullptr) {
            return Err("FBX-node verwijst naar een onbekende mesh");
        }
        const aiMesh* part = ai_.mMeshes[index];
        if (part->mNumVertices > 0 && part->mVertices == nullptr) return Err("FBX-mesh heeft geen posities");
        offsets.push_back(static_cast<std::uint32_t>(vertex_count));
        vertex_count += part->mNumVertices;
        if (vertex_count > UINT32_MAX) return Err("FBX-mesh heeft te veel vertices");
        parts.push_back(part);
    }

    Mesh mesh;
    mesh.node = node;
    mesh.name = from_ai(parts.front()->mName);

    // Positions and normals go into the scene's space together with the
    // geometry transform; a mirroring transform turns the faces inside out.
    const Mat4 to_mesh = options_.normalize_space ? mul(data_->conversion, source_geometry_[node]) : kIdentity;
    const auto normals_matrix = normal_matrix(to_mesh);
    mesh.reversed_winding = det3(to_mesh) < 0.0;
    const bool has_normals = std::all_of(parts.begin(), parts.end(), [](const aiMesh* m) { return m->mNormals != nullptr; });
    const bool has_uvs = std::all_of(parts.begin(), parts.end(), [](const aiMesh* m) { return m->mTextureCoords[0] != nullptr; });
    const bool has_colors = std::all_of(parts.begin(), parts.end(), [](const aiMesh* m) { return m->mColors[0] != nullptr; });
    mesh.vertex_position.reserve(vertex_count);
    if (has_normals) mesh.vertex_normal.reserve(vertex_count);
    if (has_uvs) mesh.vertex_uv.reserve(vertex_count);
    if (has_colors) mesh.vertex_color.reserve(vertex_count);
    for (const aiMesh* part : parts) {
        for (unsigned v = 0; v < part->mNumVertices; ++v) {
            const aiVector3D& p = part->mVertices[v];
            mesh.vertex_position.push_back(transform_point(to_mesh, {p.x, p.y, p.z}));
            if (has_normals) {
                const aiVector3D& n = part->mNormals[v];
                Vec3 out = {n.x, n.y, n.z};
                if (normals_matrix) {
                    const auto& r = *normals_matrix;
                    out = {r[0] * n.x + r[1] * n.y + r[2] * n.z, r[3] * n.x + r[4] * n.y + r[5] * n.z,
                           r[6] * n.x + r[7] * n.y + r[8] * n.z};
                }
                mesh.vertex_normal.push_back(normalized(out));
            }
            if (has_uvs) mesh.vertex_uv.push_back({part->mTextureCoords[0][v].x, part->mTextureCoords[0][v].y});
            if (has_colors) {
                const aiColor4D& c = part->mColors[0][v];
                mesh.vertex_color.push_back({c.r, c.g, c.b, c.a});
            }
        }
    }

    // Faces, grouped into one part per material; faces without a material
    // join the last part, as a face whose material index is out of range would.
    std::vector<std::uint32_t> without_material;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const aiMesh* part = parts[p];
        if (part->mNumFaces > 0 && part->mFaces == nullptr) return Err("FBX-mesh heeft geen vlakken");
        std::optional<std::size_t> material;
        if (part->mMaterialIndex < material_index_.size()) material = material_index_[part->mMaterialIndex];
        std::vector<std::uint32_t>* face_list = &without_material;
        if (material) {
            auto it = std::find(mesh.materials.begin(), mesh.materials.end(), *material);
            if (it == mesh.materials.end()) {
                mesh.materials.push_back(*material);
                mesh.material_parts.emplace_back();
                it = mesh.materials.end() - 1;
            }
            face_list = &mesh.material_parts[static_cast<std::size_t>(it - mesh.materials.begin())].face_indices;
        }
        for (unsigned f = 0; f < part->mNumFaces; ++f) {
            const aiFace& face = part->mFaces[f];
            if (face.mNumIndices > 0 && face.mIndices == nullptr) return Err("FBX-mesh heeft ongeldige vertexindices");
            if (mesh.vertex_indices.size() + face.mNumIndices > UINT32_MAX || mesh.faces.size() >= UINT32_MAX) {
                return Err("FBX-mesh heeft te veel vlakken");
            }
            face_list->push_back(static_cast<std::uint32_t>(mesh.faces.size()));
            mesh.faces.push_back({static_cast<std::uint32_t>(mesh.vertex_indices.size()), face.mNumIndices});
            for (unsigned k = 0; k < face.mNumIndices; ++k) {
                if (face.mIndices[k] >= part->mNumVertices) return Err("FBX-mesh heeft ongeldige vertexindices");
                mesh.vertex_indices.push_back(offsets[p] + face.mIndices[k]);
            }
            if (face.mNumIndices >= 3) mesh.num_triangles += face.mNumIndices - 2;
        }
    }
    if (!mesh.material_parts.empty() && !without_material.empty()) {
        auto& last = mesh.material_parts.back().face_indices;
        last.insert(last.end(), without_material.begin(), without_material.end());
        std::sort(last.begin(), last.end());
    }

    mesh.has_blend_deformers =
        std::any_of(parts.begin(), parts.end(), [](const aiMesh* m) { return m->mNumAnimMeshes > 0; });
    if (std::any_of(parts.begin(), parts.end(), [](const aiMesh* m) { return m->mNumBones > 0; })) {
        if (Status s = add_skin(mesh, parts, offsets); !s) return s.failure();
    }
    if (!has_normals && options_.generate_missing_normals) generate_normals(mesh);
    return mesh;
}

// assimp keeps one bone list per material split of the mesh, all in the
// skin's cluster order; they merge back into one skin by bone name.
Status SceneBuilder::add_skin(Mesh& mesh, const std::vector<const aiMesh*>& parts,
                              const std::vector<std::uint32_t>& offsets) {
    SkinDeformer skin;
    std::unordered_map<std::string, std::uint32_t> cluster_by_bone;
    struct Influence {
        std::uint32_t vertex;
        SkinWeight weight;
    };
    std::vector<Influence> influences;
    const std::size_t vertex_count = mesh.vertex_position.size();
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const aiMesh* part = parts[p];
        if (part->mNumBones > 0 && part->mBones == nullptr) return Err("FBX-skin is onvolledig");
        std::vector<const aiBone*> seen;
        for (unsigned b = 0; b < part->mNumBones; ++b) {
            const aiBone* bone = part->mBones[b];
            if (bone == nullptr || std::find(seen.begin(), seen.end(), bone) != seen.end()) continue;
            seen.push_back(bone);
            const std::string name(view_of(bone->mName));
            auto [it, added] = cluster_by_bone.try_emplace(name, static_cast<std::uint32_t>(skin.clusters.size()));
            if (added) {
                SkinCluster cluster;
                if (const auto node = node_by_name_.find(name); node != node_by_name_.end()) cluster.bone_node = node->second;
                // The offset takes the mesh node's space to the bone's.
                const Mat4 offset = from_ai(bone->mOffsetMatrix);
                cluster.geometry_to_bone = options_.normalize_space
                                               ? mul(mul(data_->conversion, offset), data_->conversion_inverse)
                                               : mul(offset, source_geometry_[mesh.node]);
                skin.clusters.push_back(cluster);
            }
            if (bone->mNumWeights > 0 && bone->mWeights == nullptr) return Err("FBX-skin is onvolledig");
            for (unsigned w = 0; w < bone->mNumWeights; ++w) {
                const aiVertexWeight& weight = bone->mWeights[w];
                if (weight.mVertexId >= part->mNumVertices) return Err("FBX-skin verwijst naar een onbekende vertex");
                if (!(weight.mWeight > 0.0f)) continue;  // zero, negative and NaN weights bind nothing
                influences.push_back({offsets[p] + weight.mVertexId, {it->second, weight.mWeight}});
            }
        }
    }
    // Group the influences by vertex, keeping their order.
    std::stable_sort(influences.begin(), influences.end(),
                     [](const Influence& a, const Influence& b) { return a.vertex < b.vertex; });
    skin.vertices.assign(vertex_count, SkinVertex{});
    skin.weights.reserve(influences.size());
    for (const Influence& influence : influences) {
        SkinVertex& v = skin.vertices[influence.vertex];
        if (v.num_weights == 0) v.weight_begin = static_cast<std::uint32_t>(skin.weights.size());
        ++v.num_weights;
        skin.weights.push_back(influence.weight);
    }
    mesh.skin_deformers.push_back(std::move(skin));
    return {};
}

// Smooth normals: every face adds its area-weighted normal to the vertices at
// its corners' positions, so corners split by assimp share one normal again.
void SceneBuilder::generate_normals(Mesh& mesh) const {
    struct PositionHash {
        std::size_t operator()(const Vec3& p) const {
            std::size_t h = 0;
            for (double c : p) h = h * 1000003u ^ std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(c + 0.0));
            return h;
        }
    };
    std::unordered_map<Vec3, std::uint32_t, PositionHash> group_of_position;
    std::vector<std::uint32_t> group(mesh.vertex_position.size());
    for (std::size_t v = 0; v < mesh.vertex_position.size(); ++v) {
        const Vec3& p = mesh.vertex_position[v];
        group[v] = group_of_position.try_emplace({p[0] + 0.0, p[1] + 0.0, p[2] + 0.0},
                                                 static_cast<std::uint32_t>(group_of_position.size()))
                       .first->second;
    }
    std::vector<Vec3> sums(group_of_position.size(), Vec3{0.0, 0.0, 0.0});
    for (const Face& face : mesh.faces) {
        if (face.num_indices < 3) continue;
        Vec3 n = {0.0, 0.0, 0.0};
        for (std::uint32_t k = 0; k < face.num_indices; ++k) {
            const Vec3& a = mesh.vertex_position[mesh.vertex_indices[face.index_begin + k]];
            const Vec3& b = mesh.vertex_position[mesh.vertex_indices[face.index_begin + (k + 1) % face.num_indices]];
            n[0] += (a[1] - b[1]) * (a[2] + b[2]);
            n[1] += (a[2] - b[2]) * (a[0] + b[0]);
            n[2] += (a[0] - b[0]) * (a[1] + b[1]);
        }
        if (mesh.reversed_winding) n = {-n[0], -n[1], -n[2]};
        for (std::uint32_t k = 0; k < face.num_indices; ++k) {
            Vec3& s = sums[group[mesh.vertex_indices[face.index_begin + k]]];
            s = {s[0] + n[0], s[1] + n[1], s[2] + n[2]};
        }
    }
    mesh.vertex_normal.resize(mesh.vertex_position.size());
    for (std::size_t v = 0; v < mesh.vertex_position.size(); ++v) mesh.vertex_normal[v] = normalized(sums[group[v]]);
    mesh.generated_normals = true;
}

// ---- Animation ----------------------------------------------------------------

void SceneBuilder::build_animations() {
    for (unsigned a = 0; ai_.mAnimations != nullptr && a < ai_.mNumAnimations; ++a) {
        const aiAnimation* anim = ai_.mAnimations[a];
        if (anim == nullptr) continue;
        AnimStack stack;
        StackKeys keys;
        stack.name = from_ai(anim->mName);
        keys.ticks_per_second = anim->mTicksPerSecond;
        const bool timed = std::isfinite(keys.ticks_per_second) && keys.ticks_per_second > 0.0;
        const double tps = timed ? keys.ticks_per_second : 1.0;
        keys.duration = std::max(0.0, anim->mDuration / tps);
        stack.time_end = keys.duration;
        for (unsigned c = 0; anim->mChannels != nullptr && c < anim->mNumChannels; ++c) {
            const aiNodeAnim* in = anim->mChannels[c];
            if (in == nullptr) continue;
            const auto target = link_by_name_.find(std::string(view_of(in->mNodeName)));
            if (target == link_by_name_.end()) continue;
            ChannelKeys out;
            out.node = target->second.first;
            out.link = target->second.second;
            for (unsigned k = 0; in->mPositionKeys != nullptr && k < in->mNumPositionKeys; ++k) {
                const aiVectorKey& key = in->mPositionKeys[k];
                out.position_times.push_back(key.mTime / tps);
                out.positions.push_back({key.mValue.x, key.mValue.y, key.mValue.z});
            }
            for (unsigned k = 0; in->mRotationKeys != nullptr && k < in->mNumRotationKeys; ++k) {
                const aiQuatKey& key = in->mRotationKeys[k];
                out.rotation_times.push_back(key.mTime / tps);
                out.rotations.push_back({key.mValue.x, key.mValue.y, key.mValue.z, key.mValue.w});
            }
            for (unsigned k = 0; in->mScalingKeys != nullptr && k < in->mNumScalingKeys; ++k) {
                const aiVectorKey& key = in->mScalingKeys[k];
                out.scaling_times.push_back(key.mTime / tps);
                out.scalings.push_back({key.mValue.x, key.mValue.y, key.mValue.z});
            }

            // What the channel animates, as the file's property names: a
            // helper channel drives its one component, a node's own channel all three.
            const std::string& link_name = data_->links[out.node][out.link].name;
            const std::string_view kind = std::string_view(link_name).substr(
                std::min(link_name.size(), link_name.find(kHelperTag) == std::string::npos
                                               ? link_name.size()
                                               : link_name.find(kHelperTag) + kHelperTag.size()));
            auto add_prop = [&](const char* prop, const std::vector<double>& times) {
                if (times.empty()) return;
                const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
                stack.props.push_back({out.node, prop, *lo, *hi});
            };
            if (kind.empty() || kind == "Translation") add_prop("Lcl Translation", out.position_times);
            if (kind.empty() || kind == "Rotation") add_prop("Lcl Rotation", out.rotation_times);
            if (kind.empty() || kind == "Scaling") add_prop("Lcl Scaling", out.scaling_times);
            keys.channels.push_back(std::move(out));
        }
        scene_.anim_stacks.push_back(std::move(stack));
        data_->stacks.push_back(std::move(keys));
    }
}

// ---- Sampling and baking --------------------------------------------------------

// The value of a key list at time t: held before the first and after the last key.
template <class V, class Interpolate>
V sample_keys(const std::vector<double>& times, const std::vector<V>& values, double t, Interpolate interpolate) {
    const auto it = std::upper_bound(times.begin(), times.end(), t);
    if (it == times.begin()) return values.front();
    if (it == times.end()) return values.back();
    const std::size_t hi = static_cast<std::size_t>(it - times.begin());
    const std::size_t lo = hi - 1;
    const double span = times[hi] - times[lo];
    const double u = span > 0.0 ? (t - times[lo]) / span : 0.0;
    return interpolate(values[lo], values[hi], u);
}

// A channel whose key times are usable: finite and in ascending order.
ChannelKeys sanitized(const ChannelKeys& in) {
    ChannelKeys out = in;
    auto clean = [](std::vector<double>& times, auto& values) {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < times.size() && i < values.size(); ++i) {
            if (std::isfinite(times[i])) order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
        std::vector<double> t;
        std::remove_reference_t<decltype(values)> v;
        for (std::size_t i : order) {
            t.push_back(times[i]);
            v.push_back(values[i]);
        }
        times = std::move(t);
        values = std::move(v);
    };
    clean(out.position_times, out.positions);
    clean(out.rotation_times, out.rotations);
    clean(out.scaling_times, out.scalings);
    return out;
}

Mat4 sample_link(const TransformLink& link, const ChannelKeys* channel, double t) {
    if (channel == nullptr) return link.rest;
    Transform at = link.rest_trs;
    if (!channel->positions.empty()) at.translation = sample_keys(channel->position_times, channel->positions, t, lerp);
    if (!channel->rotations.empty()) at.rotation = sample_keys(channel->rotation_times, channel->rotations, t, slerp);
    if (!channel->scalings.empty()) at.scale = sample_keys(channel->scaling_times, channel->scalings, t, lerp);
    return trs(at);
}

// Sample times of one node: the resample grid, every key time and both ends
// of the stack; of two times closer than 1/maximum_sample_rate the stack's
// ends win over key times and key times over grid times.
std::vector<double> sample_times(const std::vector<const ChannelKeys*>& channels, double duration,
                                 const BakeOptions& options) {
    struct Candidate {
        double time;
        int rank;  // 2 an end of the stack, 1 a key, 0 the grid
    };
    std::vector<Candidate> candidates = {{0.0, 2}, {duration, 2}};
    if (options.resample_rate > 0.0) {
        const double steps = std::floor(duration * options.resample_rate + 1e-9);
        for (double k = 1.0; k <= steps; k += 1.0) candidates.push_back({k / options.resample_rate, 0});
    }
    for (const ChannelKeys* c : channels) {
        for (const auto* times : {&c->position_times, &c->rotation_times, &c->scaling_times}) {
            for (double t : *times) {
                if (t > 0.0 && t < duration) candidates.push_back({t, 1});
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.time < b.time || (a.time == b.time && a.rank > b.rank);
    });
    const double gap = options.maximum_sample_rate > 0.0 ? 1.0 / options.maximum_sample_rate : 0.0;
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates) {
        if (kept.empty() || c.time - kept.back().time >= gap - 1e-12) {
            if (kept.empty() || c.time > kept.back().time) kept.push_back(c);
            continue;
        }
        if (c.rank > kept.back().rank && !(kept.back().rank == 2 && kept.size() == 1)) kept.back() = c;
    }
    std::vector<double> out;
    out.reserve(kept.size());
    for (const Candidate& c : kept) out.push_back(c.time);
    return out;
}

template <class V, class Interpolate>
bool restores(const std::vector<double>& times, const std::vector<V>& values, std::size_t a, std::size_t b,
              double threshold, Interpolate interpolate) {
    for (std::size_t k = a + 1; k < b; ++k) {
        const double span = times[b] - times[a];
        const double u = span > 0.0 ? (times[k] - times[a]) / span : 0.0;
        const V v = interpolate(values[a], values[b], u);
        for (std::size_t c = 0; c < v.size(); ++c) {
            if (!(std::fabs(v[c] - values[k][c]) <= threshold)) return false;
        }
    }
    return true;
}

// The samples linear interpolation needs: from each kept key, the furthest
// sample reached with every sample between restored within the threshold.
template <class Key, class V, class Interpolate>
std::vector<Key> reduce(const std::vector<double>& times, const std::vector<V>& values, double threshold,
                        Interpolate interpolate) {
    std::vector<Key> out;
    if (times.empty()) return out;
    std::vector<std::size_t> keep = {0};
    if (threshold > 0.0) {
        std::size_t a = 0;
        while (a + 1 < times.size()) {
            std::size_t b = a + 1;
            while (b + 1 < times.size() && b + 1 - a <= kMaxReducedSpan &&
                   restores(times, values, a, b + 1, threshold, interpolate)) {
                ++b;
            }
            keep.push_back(b);
            a = b;
        }
    } else {
        for (std::size_t i = 1; i < times.size(); ++i) keep.push_back(i);
    }
    for (std::size_t i : keep) out.push_back({times[i], values[i]});
    return out;
}

// ---- Bounding what the parser may do ---------------------------------------------
//
// Some damage in a small file makes assimp take all memory or crash: an
// array that declares a huge length (assimp allocates it before reading),
// animation keys far apart in value but close in time (assimp splits every
// step of 180 or more into steps below 180, and makes no progress at all when
// two keys share a time), and embedded images that are not base64. These are
// measured here before assimp sees the file; such a file is refused whole.

Unexpected<std::string> too_large() { return Err("FBX-bestand vraagt te veel geheugen"); }
Unexpected<std::string> damaged_content() { return Err("FBX-bestand heeft beschadigde ingebedde inhoud"); }
Unexpected<std::string> hierarchy_too_large() {
    return Err("FBX-hiërarchie is te diep, te groot of kringvormig");
}

// Levels of objects below the scene root, and paths from the root to objects.
constexpr std::uint64_t kMaxHierarchyDepth = 200;
constexpr std::uint64_t kMaxHierarchyPaths = 50'000;

// Keys assimp may insert into all animation curves together.
constexpr std::uint64_t kMaxInsertedKeys = 1'000'000;

// The key times and values of one animation curve.
struct CurveKeys {
    std::vector<std::int64_t> times;
    std::vector<float> values;
};

// Two's-complement arithmetic on key times, as assimp's own (wrapping)
// arithmetic gives it, without signed overflow here.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Replays assimp's splitting of large steps between keys; false when it
// would stall or insert more keys than the budget allows.
bool curve_splits_fit(const CurveKeys& curve, std::uint64_t& inserted) {
    if (curve.times.size() != curve.values.size() || curve.times.size() < 2) return true;
    std::int64_t tp = curve.times[0];
    float vp = curve.values[0];
    for (std::size_t n = 1; n < curve.times.size(); ++n) {
        const std::int64_t tc = curve.times[n];
        const float vc = curve.values[n];
        while (std::abs(vc - vp) >= 180.0f) {
            const float span = static_cast<float>(wrapping_sub(tc, tp));
            const float step = std::floor(span / (vc - vp) * 179.0f);
            if (!(std::fabs(step) < 4.0e18f)) break;  // beyond any key time: assimp stops here
            const float vnew = vp + (vc - vp) * step / span;
            if (step == 0.0f && !(vnew != vp)) return false;  // no progress: assimp would never stop
            if (++inserted > kMaxInsertedKeys) return false;
            tp = wrapping_add(tp, static_cast<std::int64_t>(step));
            vp = vnew;
        }
        tp = tc;
        vp = vc;
    }
    return true;
}

// The arrays a file declares, added up by what they hold and checked against
// the budget that applies to each before the parser allocates any of them.
class ArrayBudget {
public:
    Status add(std::string_view name, std::uint64_t count, std::uint64_t element_bytes) {
        if (Status named = add_named(name, count); !named) return named;
        if (count > kMaxArrayValues) return too_large();
        bytes_ += count * element_bytes;
        if (bytes_ > kMaxArrayBytes) return too_large();
        return {};
    }

private:
    Status add_named(std::string_view name, std::uint64_t count) {
        if (name == "PolygonVertexIndex") return within(corners_ += count, kMaxCorners, "polygoonhoeken");
        if (name == "Vertices") return within(control_points_ += count / 3, kMaxControlPoints, "controlepunten");
        if (name == "Weights") return within(weights_ += count, kMaxSkinWeights, "skingewichten");
        if (name == "KeyTime") {
            if (Status one = within(count, kMaxCurveKeys, "keys in een animatiecurve"); !one) return one;
            return within(keys_ += count, kMaxFileKeys, "animatiekeys");
        }
        return {};
    }

    static Status within(std::uint64_t total, std::uint64_t limit, std::string_view what) {
        if (total > limit) return Err(fmt::format("FBX-bestand heeft meer dan {} {}", limit, what));
        return {};
    }

    std::uint64_t bytes_ = 0;
    std::uint64_t corners_ = 0;
    std::uint64_t control_points_ = 0;
    std::uint64_t weights_ = 0;
    std::uint64_t keys_ = 0;
};

// A parent–child connection between two objects of the file.
struct Connection {
    std::int64_t child = 0;
    std::int64_t parent = 0;
};

// assimp builds the node tree by recursion, once for every path from the
// scene root (object 0) to a node, with up to seventeen helper nodes per
// node: a deep chain overflows the stack, a cycle never ends and shared
// children multiply. The paths are counted here, deepest first.
Status hierarchy_fits(const std::vector<Connection>& connections) {
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
    for (const Connection& c : connections) children[c.parent].push_back(c.child);
    // The objects below the root, with the number of links into each.
    std::unordered_map<std::int64_t, std::uint64_t> incoming;
    std::vector<std::int64_t> stack = {0};
    incoming[0] = 0;
    while (!stack.empty()) {
        const std::int64_t at = stack.back();
        stack.pop_back();
        const auto it = children.find(at);
        if (it == children.end()) continue;
        for (std::int64_t child : it->second) {
            if (incoming[child]++ == 0) stack.push_back(child);
        }
    }
    // Walk them parents first, carrying depth and path counts.
    struct Reach {
        std::uint64_t depth = 0;
        std::uint64_t paths = 0;
    };
    std::unordered_map<std::int64_t, Reach> reach;
    reach[0] = {0, 1};
    std::vector<std::int64_t> ready = {0};
    std::uint64_t total_paths = 0;
    std::size_t done = 0;
    while (!ready.empty()) {
        const std::int64_t at = ready.back();
        ready.pop_back();
        ++done;
        const Reach here = reach[at];
        total_paths += here.paths;
        if (here.depth > kMaxHierarchyDepth || total_paths > kMaxHierarchyPaths) return hierarchy_too_large();
        const auto it = children.find(at);
        if (it == children.end()) continue;
        for (std::int64_t child : it->second) {
            Reach& r = reach[child];
            r.depth = std::max(r.depth, here.depth + 1);
            r.paths = std::min(r.paths + here.paths, kMaxHierarchyPaths + 1);
            if (--incoming[child] == 0) ready.push_back(child);
        }
    }
    // An object never made ready lies on a cycle.
    if (done != incoming.size()) return hierarchy_too_large();
    return {};
}

std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
    return v;
}

// An array property of a binary record, decoded; none when it is not one of
// the expected type or does not decode.
template <class T>
std::optional<std::vector<T>> binary_array(std::span<const std::uint8_t> bytes, std::uint64_t at, std::uint64_t end) {
    if (at + 13 > end) return std::nullopt;
    const char type = static_cast<char>(bytes[at]);
    const std::uint64_t count = read_le(bytes, at + 1, 4);
    const std::uint64_t encoding = read_le(bytes, at + 5, 4);
    const std::uint64_t stored = read_le(bytes, at + 9, 4);
    const std::size_t width = type == 'f' || type == 'i' ? 4 : type == 'd' || type == 'l' ? 8 : 0;
    if (width == 0 || at + 13 + stored > end) return std::nullopt;
    std::vector<std::uint8_t> raw(count * width);
    if (encoding == 0) {
        if (stored != raw.size()) return std::nullopt;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 13), raw.size(), raw.begin());
    } else {
        uLongf size = static_cast<uLongf>(raw.size());
        if (uncompress(raw.data(), &size, bytes.data() + at + 13, static_cast<uLong>(stored)) != Z_OK ||
            size != raw.size()) {
            return std::nullopt;
        }
    }
    std::vector<T> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t v = read_le(raw, i * width, width);
        if (type == 'f') out[i] = static_cast<T>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
        else if (type == 'd') out[i] = static_cast<T>(std::bit_cast<double>(v));
        else if (type == 'i') out[i] = static_cast<T>(static_cast<std::int32_t>(v));
        else out[i] = static_cast<T>(static_cast<std::int64_t>(v));
    }
    return out;
}

// Walks the records of a binary FBX file: adds up the sizes its arrays
// declare and replays the key splitting of every animation curve. The walk
// stops quietly where the structure breaks; the parser reports that itself.
Status binary_fits(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kHeader = 27;
    if (bytes.size() < kHeader) return {};
    const std::size_t word = read_le(bytes, 23, 4) >= 7500 ? 8 : 4;
    ArrayBudget budget;
    std::uint64_t inserted = 0;
    std::vector<Connection> connections;
    struct Range {
        std::uint64_t pos, end;
        bool in_curve;  // the records of an AnimationCurve
    };
    std::vector<Range> ranges = {{kHeader, bytes.size(), false}};
    while (!ranges.empty()) {
        Range range = ranges.back();
        ranges.pop_back();
        CurveKeys curve;
        while (range.pos + 3 * word + 1 <= range.end) {
            const std::uint64_t pos = range.pos;
            const std::uint64_t record_end = read_le(bytes, pos, word);
            const std::uint64_t property_bytes = read_le(bytes, pos + 2 * word, word);
            const std::uint64_t name_length = bytes[pos + 3 * word];
            if (record_end == 0) break;  // the null record closing a list
            const std::uint64_t properties = pos + 3 * word + 1 + name_length;
            if (record_end <= pos || record_end > range.end || properties > record_end ||
                property_bytes > record_end - properties) {
                break;
            }
            const std::string_view name(reinterpret_cast<const char*>(bytes.data() + pos + 3 * word + 1), name_length);
            const std::uint64_t properties_end = properties + property_bytes;
            if (name == "C" && properties + 5 <= properties_end && bytes[properties] == 'S') {
                // A connection: its kind ("OO" links two objects), child and parent.
                const std::uint64_t kind_length = read_le(bytes, properties + 1, 4);
                const std::uint64_t ids = properties + 5 + kind_length;
                if (kind_length == 2 && ids + 18 <= properties_end && bytes[properties + 5] == 'O' &&
                    bytes[properties + 6] == 'O' && bytes[ids] == 'L' && bytes[ids + 9] == 'L') {
                    connections.push_back({static_cast<std::int64_t>(read_le(bytes, ids + 1, 8)),
                                           static_cast<std::int64_t>(read_le(bytes, ids + 10, 8))});
                }
            }
            for (std::uint64_t at = properties; at < properties_end;) {
                const char type = static_cast<char>(bytes[at]);
                std::uint64_t element = 0;
                switch (type) {
                    case 'Y': at += 3; continue;
                    case 'C': at += 2; continue;
                    case 'I': case 'F': at += 5; continue;
                    case 'D': case 'L': at += 9; continue;
                    case 'S': case 'R':
                        if (at + 5 > properties_end) break;
                        at += 5 + read_le(bytes, at + 1, 4);
                        continue;
                    case 'b': element = 1; break;
                    case 'i': case 'f': element = 4; break;
                    case 'l': case 'd': element = 8; break;
                    default: at = properties_end; continue;
                }
                if (element == 0 || at + 13 > properties_end) break;
                if (Status fits = budget.add(name, read_le(bytes, at + 1, 4), element); !fits) return fits;
                if (range.in_curve && name == "KeyTime") {
                    curve.times = binary_array<std::int64_t>(bytes, at, properties_end).value_or(std::vector<std::int64_t>{});
                } else if (range.in_curve && name == "KeyValueFloat") {
                    curve.values = binary_array<float>(bytes, at, properties_end).value_or(std::vector<float>{});
                }
                at += 13 + read_le(bytes, at + 9, 4);
            }
            if (properties_end < record_end) ranges.push_back({properties_end, record_end, name == "AnimationCurve"});
            range.pos = record_end;
        }
        if (range.in_curve && !curve_splits_fit(curve, inserted)) return too_large();
    }
    return hierarchy_fits(connections);
}

bool key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '|'; }

// The key an ASCII array's "*N" belongs to ("Vertices: *9 {"); empty when
// the asterisk follows no key.
std::string_view ascii_array_key(std::string_view text, std::size_t star) {
    std::size_t k = star;
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
    if (k == 0 || text[k - 1] != ':') return {};
    --k;
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
    const std::size_t end = k;
    while (k > 0 && key_char(text[k - 1])) --k;
    return text.substr(k, end - k);
}

// One string of embedded content that assimp decodes exactly: whole groups
// of four base64 characters, "=" only as the last one or two. Anything else
// makes assimp 5.2 write past its buffer or free it twice.
bool whole_base64(std::string_view data) {
    if (data.empty() || data.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && data[data.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i < data.size() - padding; ++i) {
        const char c = data[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        if (!alphabet) return false;
    }
    return true;
}

// The same for an ASCII file: every array's declared length ("*N") within
// the budgets and the file's size, embedded content that decodes whole, and
// the keys of every AnimationCurve block replayed.
Status ascii_fits(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ArrayBudget budget;
    for (std::size_t i = text.find('*'); i != std::string_view::npos; i = text.find('*', i + 1)) {
        std::uint64_t n = 0;
        std::size_t k = i + 1;
        for (; k < text.size() && text[k] >= '0' && text[k] <= '9' && n <= text.size(); ++k) n = n * 10 + (text[k] - '0');
        if (k == i + 1) continue;
        if (n > text.size()) return too_large();
        if (Status fits = budget.add(ascii_array_key(text, i), n, 8); !fits) return fits;
    }
    // The numbers after "a:" up to the closing brace of the element `key`
    // within [from, to).
    auto numbers = [&](std::string_view key, std::size_t from, std::size_t to) {
        std::vector<double> out;
        const std::size_t at = text.substr(0, to).find(key, from);
        if (at == std::string_view::npos) return out;
        const std::size_t open = text.find('{', at);
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos || close > to) return out;
        std::size_t p = text.find("a:", open);
        if (p == std::string_view::npos || p > close) return out;
        for (p += 2; p < close;) {
            const std::string token(text.substr(p, std::min(close, text.find(',', p)) - p));
            char* parsed = nullptr;
            const double v = std::strtod(token.c_str(), &parsed);
            if (parsed != token.c_str()) out.push_back(v);
            const std::size_t comma = text.find(',', p);
            if (comma == std::string_view::npos || comma > close) break;
            p = comma + 1;
        }
        return out;
    };
    // Embedded images are base64 text, one or more strings after the key
    // "Content" (spaces may stand before its colon).
    constexpr std::string_view kContent = "Content";
    for (std::size_t at = text.find(kContent); at != std::string_view::npos; at = text.find(kContent, at + 1)) {
        if (at > 0 && key_char(text[at - 1])) continue;
        std::size_t p = at + kContent.size();
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
        if (p >= text.size() || text[p] != ':') continue;
        ++p;
        for (;;) {
            while (p < text.size() && (text[p] == ',' || text[p] == ' ' || text[p] == '\t' || text[p] == '\r' ||
                                       text[p] == '\n')) {
                ++p;
            }
            if (p >= text.size() || text[p] == '}') break;
            if (text[p] != '"') {
                // Only the next element's key may follow the strings.
                std::size_t k = p;
                while (k < text.size() && key_char(text[k])) ++k;
                while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
                if (k == p || k >= text.size() || text[k] != ':') return damaged_content();
                break;
            }
            const std::size_t close = text.find('"', p + 1);
            if (close == std::string_view::npos) return damaged_content();
            if (!whole_base64(text.substr(p + 1, close - p - 1))) return damaged_content();
            p = close + 1;
        }
    }

    std::uint64_t inserted = 0;
    constexpr std::string_view kCurve = "AnimationCurve:";
    for (std::size_t at = text.find(kCurve); at != std::string_view::npos;) {
        const std::size_t next = text.find(kCurve, at + kCurve.size());
        const std::size_t to = next == std::string_view::npos ? text.size() : next;
        CurveKeys curve;
        for (double t : numbers("KeyTime:", at, to)) {
            curve.times.push_back(std::fabs(t) < 9.0e18 ? static_cast<std::int64_t>(t) : 0);
        }
        for (double v : numbers("KeyValueFloat:", at, to)) curve.values.push_back(static_cast<float>(v));
        if (!curve_splits_fit(curve, inserted)) return too_large();
        at = next;
    }

    // Connections: C: "OO",child,parent
    std::vector<Connection> connections;
    constexpr std::string_view kConnection = "C: \"OO\",";
    for (std::size_t at = text.find(kConnection); at != std::string_view::npos; at = text.find(kConnection, at + 1)) {
        const std::size_t end = std::min(text.size(), text.find('\n', at));
        const std::string line(text.substr(at + kConnection.size(), end - at - kConnection.size()));
        char* rest = nullptr;
        const long long child = std::strtoll(line.c_str(), &rest, 10);
        if (rest == line.c_str() || *rest != ',') continue;
        char* after = nullptr;
        const long long parent = std::strtoll(rest + 1, &after, 10);
        if (after == rest + 1) continue;
        connections.push_back({child, parent});
    }
    return hierarchy_fits(connections);
}

Status input_fits(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kBinaryMagic = "Kaydara FBX Binary";
    const bool binary = bytes.size() >= kBinaryMagic.size() &&
                        std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), bytes.begin());
    return binary ? binary_fits(bytes) : ascii_fits(bytes);
}

// assimp hands two clusters of one bone the same bone object twice, which its
// own destructor would free twice; the repeats are dropped before the scene
// is freed.
struct SceneDeleter {
    void operator()(aiScene* scene) const {
        for (unsigned m = 0; scene->mMeshes != nullptr && m < scene->mNumMeshes; ++m) {
            aiMesh* mesh = scene->mMeshes[m];
            if (mesh == nullptr || mesh->mBones == nullptr) continue;
            std::unordered_set<const aiBone*> seen;
            for (unsigned b = 0; b < mesh->mNumBones; ++b) {
                if (mesh->mBones[b] != nullptr && !seen.insert(mesh->mBones[b]).second) mesh->mBones[b] = nullptr;
            }
        }
        delete scene;
    }
};

}  // namespace

// ---- Public operations ----------------------------------------------------------

Result<Scene> load_memory(std::span<const std::uint8_t> bytes, const LoadOptions& options) {
    if (bytes.size() > kMaxFileBytes) return Err(fmt::format("FBX-bestand is groter dan {} bytes", kMaxFileBytes));
    if (Status fits = input_fits(bytes); !fits) return fits.failure();
    try {
        // No logger is created: assimp's default logger stays the silent one.
        Assimp::Importer importer;
        // Pivots stay separate helper nodes so that animation of pivoted nodes
        // keeps its channels; they are folded back into their nodes above.
        importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, true);
        importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_CAMERAS, false);
        importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_LIGHTS, false);
        // The file's unit is converted here, never by assimp.
        importer.SetPropertyBool(AI_CONFIG_FBX_CONVERT_TO_M, false);
        if (importer.ReadFileFromMemory(bytes.data(), bytes.size(), 0, "fbx") == nullptr) {
            return Err(text::library_message(importer.GetErrorString()));
        }
        const std::unique_ptr<aiScene, SceneDeleter> ai(importer.GetOrphanedScene());
        return SceneBuilder(*ai, options).build();
    } catch (const std::bad_alloc&) {
        return Err("FBX-bestand vraagt te veel geheugen");
    } catch (const std::exception& e) {
        return Err(text::library_message(e.what()));
    } catch (...) {
        return Err("FBX-lezer faalde");
    }
}

std::size_t triangulate_face(std::vector<std::uint32_t>& out, const Mesh& mesh, const Face& face) {
    const std::uint32_t n = face.num_indices;
    if (n < 3 || face.index_begin > mesh.vertex_indices.size() || n > mesh.vertex_indices.size() - face.index_begin) {
        return 0;
    }
    const std::uint32_t base = face.index_begin;
    auto fan = [&] {
        for (std::uint32_t k = 1; k + 1 < n; ++k) out.insert(out.end(), {base, base + k, base + k + 1});
        return static_cast<std::size_t>(n - 2);
    };
    if (n == 3) return fan();
    std::vector<Vec3> p(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t v = mesh.vertex_indices[base + k];
        if (v >= mesh.vertex_position.size()) return fan();
        p[k] = mesh.vertex_position[v];
    }
    // The polygon's normal (Newell) tells convex corners from reflex ones.
    Vec3 normal = {0.0, 0.0, 0.0};
    for (std::uint32_t k = 0; k < n; ++k) {
        const Vec3& a = p[k];
        const Vec3& b = p[(k + 1) % n];
        normal[0] += (a[1] - b[1]) * (a[2] + b[2]);
        normal[1] += (a[2] - b[2]) * (a[0] + b[0]);
        normal[2] += (a[0] - b[0]) * (a[1] + b[1]);
    }
    auto convex = [&](std::uint32_t prev, std::uint32_t at, std::uint32_t next) {
        return dot(cross(sub(p[at], p[prev]), sub(p[next], p[at])), normal) >= 0.0;
    };
    if (n == 4) {
        // Split along the diagonal through a reflex corner, else the shorter one.
        const bool reflex02 = !convex(3, 0, 1) || !convex(1, 2, 3);
        const bool reflex13 = !convex(0, 1, 2) || !convex(2, 3, 0);
        bool diagonal02 = length(sub(p[0], p[2])) <= length(sub(p[1], p[3]));
        if (reflex02 != reflex13) diagonal02 = reflex02;
        if (diagonal02) {
            out.insert(out.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        } else {
            out.insert(out.end(), {base, base + 1, base + 3, base + 1, base + 2, base + 3});
        }
        return 2;
    }
    bool all_convex = true;
    for (std::uint32_t k = 0; k < n && all_convex; ++k) all_convex = convex((k + n - 1) % n, k, (k + 1) % n);
    if (all_convex || n > kEarClipLimit) return fan();

    // Ear clipping: cut off convex corners whose triangle holds no other corner.
    std::vector<std::uint32_t> ring(n);
    for (std::uint32_t k = 0; k < n; ++k) ring[k] = k;
    auto inside = [&](const Vec3& q, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return dot(cross(sub(p[b], p[a]), sub(q, p[a])), normal) > 0.0 &&
               dot(cross(sub(p[c], p[b]), sub(q, p[b])), normal) > 0.0 &&
               dot(cross(sub(p[a], p[c]), sub(q, p[c])), normal) > 0.0;
    };
    std::size_t at = 0;
    std::size_t misses = 0;
    while (ring.size() > 3) {
        const std::size_t m = ring.size();
        const std::uint32_t a = ring[(at + m - 1) % m], b = ring[at % m], c = ring[(at + 1) % m];
        bool ear = convex(a, b, c);
        for (std::size_t k = 0; ear && k < m; ++k) {
            const std::uint32_t q = ring[k];
            if (q != a && q != b && q != c && inside(p[q], a, b, c)) ear = false;
        }
        // A ring with no ear left (a degenerate polygon) is cut anyway.
        if (ear || misses >= m) {
            out.insert(out.end(), {base + a, base + b, base + c});
            ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(at % m));
            at = at % m == 0 ? 0 : (at % m) - 1;
            misses = 0;
        } else {
            at = (at + 1) % m;
            ++misses;
        }
    }
    out.insert(out.end(), {base + ring[0], base + ring[1], base + ring[2]});
    return n - 2;
}

std::optional<std::array<double, 9>> normal_matrix(const Mat4& m) {
    // inverse3 is column-major; its columns read as rows are the transpose.
    return inverse3(m);
}

Result<BakedAnim> bake_anim(const Scene& scene, std::size_t stack, const BakeOptions& options) {
    assert(scene.anim_data && stack < scene.anim_data->stacks.size() && "stack index checked by the caller");
    const AnimData& data = *scene.anim_data;
    const StackKeys& keys = data.stacks[stack];
    if (!std::isfinite(keys.ticks_per_second) || !(keys.ticks_per_second > 0.0)) {
        return Err("ongeldige framerate van de animatie");
    }
    if (!std::isfinite(keys.duration) || keys.duration > kMaxBakeSeconds) {
        return Err(fmt::format("animatie langer dan {} s", kMaxBakeSeconds));
    }

    // The channels of each node, by the factor of its transform they drive.
    std::vector<ChannelKeys> channels;
    for (const ChannelKeys& c : keys.channels) channels.push_back(sanitized(c));
    std::stable_sort(channels.begin(), channels.end(),
                     [](const ChannelKeys& a, const ChannelKeys& b) { return a.node < b.node; });

    BakedAnim baked;
    baked.playback_duration = keys.duration;
    std::size_t samples = 0;
    for (std::size_t first = 0; first < channels.size();) {
        const std::size_t node = channels[first].node;
        std::size_t end = first;
        while (end < channels.size() && channels[end].node == node) ++end;
        const std::vector<TransformLink>& links = data.links[node];
        std::vector<const ChannelKeys*> by_link(links.size(), nullptr);
        std::vector<const ChannelKeys*> node_channels;
        for (std::size_t i = first; i < end; ++i) {
            if (channels[i].link < links.size() && by_link[channels[i].link] == nullptr) {
                by_link[channels[i].link] = &channels[i];
                node_channels.push_back(&channels[i]);
            }
        }
        first = end;

        // Sample the node's whole local transform and bring it into the scene's space.
        const std::vector<double> times = sample_times(node_channels, keys.duration, options);
        if (times.size() > options.max_node_samples) {
            return Err(fmt::format("animatie heeft meer dan {} samples per node", options.max_node_samples));
        }
        samples += times.size();
        if (samples > options.max_samples) {
            return Err(fmt::format("animatie heeft meer dan {} samples in totaal", options.max_samples));
        }
        std::vector<Vec3> translations, scales;
        std::vector<Quat> rotations;
        for (double t : times) {
            Mat4 local = kIdentity;
            for (std::size_t l = 0; l < links.size(); ++l) local = mul(local, sample_link(links[l], by_link[l], t));
            const Transform trs = decompose(mul(mul(data.conversion, local), data.conversion_inverse));
            Quat q = trs.rotation;
            // Neighbouring keys on the same hemisphere interpolate the short way.
            if (!rotations.empty()) {
                const Quat& prev = rotations.back();
                if (q[0] * prev[0] + q[1] * prev[1] + q[2] * prev[2] + q[3] * prev[3] < 0.0) {
                    q = {-q[0], -q[1], -q[2], -q[3]};
                }
            }
            translations.push_back(trs.translation);
            rotations.push_back(q);
            scales.push_back(trs.scale);
        }
        BakedNode out;
        out.typed_id = node;
        const double threshold = options.key_reduction_threshold;
        out.translation_keys = reduce<BakedVec3>(times, translations, threshold, lerp);
        out.rotation_keys = reduce<BakedQuat>(times, rotations, threshold, slerp);
        out.scale_keys = reduce<BakedVec3>(times, scales, threshold, lerp);
        baked.nodes.push_back(std::move(out));
    }
    baked.samples = samples;
    return baked;
}

}  // namespace vtr::fbx
