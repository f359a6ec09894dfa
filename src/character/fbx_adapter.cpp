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
#include <cmath>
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

#include "character/fbx_adapter_internal.hpp"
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

using detail::affine_inverse;
using detail::decompose;
using detail::det3;
using detail::input_fits;
using detail::mul;
using detail::normalized;
using detail::transform_point;

namespace {

constexpr std::string_view kHelperTag = "_$AssimpFbx$_";
// Vertices of all meshes of a scene together: one per polygon corner.
constexpr std::uint64_t kMaxSceneVertices = kMaxCorners;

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
    // Corners at one position share a smooth normal. The positions are
    // grouped by sorting them, not by hashing: the file chooses its
    // coordinates, and a hash of their raw bits collides on demand, which
    // made the grouping quadratic. Equal values group together (-0 with +0);
    // a position holding NaN equals nothing, so it stays a group of its own.
    const std::size_t count = mesh.vertex_position.size();
    const auto bits = [&](std::uint32_t v) {
        const Vec3& p = mesh.vertex_position[v];
        return std::array<std::uint64_t, 3>{std::bit_cast<std::uint64_t>(p[0] + 0.0),
                                            std::bit_cast<std::uint64_t>(p[1] + 0.0),
                                            std::bit_cast<std::uint64_t>(p[2] + 0.0)};
    };
    std::vector<std::uint32_t> order(count);
    for (std::size_t v = 0; v < count; ++v) order[v] = static_cast<std::uint32_t>(v);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto ka = bits(a);
        const auto kb = bits(b);
        return ka != kb ? ka < kb : a < b;
    });
    std::vector<std::uint32_t> group(count);
    std::uint32_t groups = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 0 || mesh.vertex_position[order[i]] != mesh.vertex_position[order[i - 1]]) ++groups;
        group[order[i]] = groups - 1;
    }
    std::vector<Vec3> sums(groups, Vec3{0.0, 0.0, 0.0});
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

}  // namespace vtr::fbx
