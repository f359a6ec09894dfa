// Rigid part import: an OBJ or FBX model with its side files becomes a new
// part of a preset, a PNG becomes a part's shiny map, and preset textures are
// decoded through a bounded cache. Every import works on a copy of the preset
// that replaces the caller's only after validation.
#include "character/equipment.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "character/fbx_adapter.hpp"
#include "character/obj_reader.hpp"
#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/project.hpp"
#include "project/text.hpp"

namespace vtr::equipment {

namespace fs = std::filesystem;

namespace {

constexpr float kRigidSpecular = 0.25f;
constexpr Vec4 kUntexturedGrey = {0.7f, 0.7f, 0.7f, 1.0f};
constexpr const char* kMeshTooLarge = "equipmentmesh is te groot";

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The folder part of a relative name ("" when it has none).
std::string_view folder_of(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// `name` in `folder` as a path join reads it: an absolute name stands alone.
std::string join_relative(std::string_view folder, std::string_view name) {
    if (folder.empty() || name.starts_with('/')) return std::string(name);
    return fmt::format("{}/{}", folder, name);
}

// A new rigid part as both importers make it.
Attachment rigid_part(std::string label, std::vector<std::size_t> sources, std::vector<Mesh> meshes) {
    Attachment part;
    part.label = std::move(label);
    part.source_assets = std::move(sources);
    part.meshes = std::move(meshes);
    part.specular = kRigidSpecular;
    return part;
}

// Validates the copy with the new part and only then hands it to the caller.
// A model of too many meshes is named with its count here, where the user
// knows it as a model; the preset's own check can only call it an invalid part.
Result<std::size_t> commit(Preset& preset, Preset& copy, Attachment part, std::size_t vertex_limit,
                           RigidTarget target) {
    if (part.meshes.size() > kMaxRigidMeshes) {
        if (target == RigidTarget::StaticBody) {
            return Err(fmt::format("het model heeft {} meshes; een statisch lichaam neemt er hoogstens {}",
                                   part.meshes.size(), kMaxRigidMeshes));
        }
        return Err(fmt::format("het model heeft {} meshes; een rigide onderdeel neemt er hoogstens {}",
                               part.meshes.size(), kMaxRigidMeshes));
    }
    copy.attachments.push_back(std::move(part));
    if (Status valid = copy.validate_with(vertex_limit); !valid) return valid.failure();
    preset = std::move(copy);
    return preset.attachments.size() - 1;
}

std::size_t vertex_count(const Preset& preset) {
    std::size_t total = 0;
    for (const Attachment& part : preset.attachments)
        for (const Mesh& mesh : part.meshes) total += mesh.positions.size();
    return total;
}

// ---- The common start of both importers ------------------------------------------

struct ImportStart {
    fs::path folder;                   // the model's folder, canonical
    std::string file_name;             // valid UTF-8
    Preset copy;                       // compacted; the import's working state
    std::string prefix;                // first segment of every asset it adds
    std::vector<std::uint8_t> model;   // the model file's bytes
};

Result<ImportStart> start_import(const Preset& preset, const fs::path& model, std::string_view extension,
                                 const char* wrong_kind) {
    // A rigid model of the importer's own kind.
    const std::string dotted = model.extension().native();
    if (dotted.size() != 4 || !equals_ignoring_ascii_case(std::string_view(dotted).substr(1), extension))
        return Err(wrong_kind);

    // Its folder and its name.
    ImportStart start;
    const fs::path parent = model.parent_path();
    if (parent.empty()) return Err("modelmap ontbreekt");
    std::error_code ec;
    start.folder = fs::canonical(parent, ec);
    if (ec) return Err(os_error_text(ec.value()));
    start.file_name = model.filename().native();
    if (start.file_name.empty() || !text::is_valid_utf8(start.file_name)) return Err("ongeldige modelnaam");

    // A copy with room for one more part, cleared of unreferenced files.
    start.copy = preset;
    if (start.copy.attachments.size() >= kMaxParts) return Err("te veel onderdelen");
    if (Status compacted = compact_assets(start.copy); !compacted) return compacted.failure();
    start.prefix = unique_prefix(start.copy.assets, "part");

    Result<std::vector<std::uint8_t>> bytes = read_asset(start.folder, start.file_name);
    if (!bytes) return bytes.failure();
    start.model = std::move(*bytes);
    return start;
}

// A texture that does not decode: only PNG textures are embedded, and the
// decoder's own words alone ("invalid signature") would not say which file.
std::string not_png_text(std::string_view kind, std::string_view texture, std::string_view decoder) {
    return fmt::format("{}-texture '{}' is geen bruikbare PNG (alleen PNG wordt ingesloten): {}", kind,
                       text::excerpt_path(texture), decoder);
}

// ---- OBJ ---------------------------------------------------------------------------

// Where the text after the first White_Space character starts; none without one.
std::optional<std::size_t> after_first_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (text::is_white_space(text::next_scalar(s, i))) return i;
    return std::nullopt;
}

// A reference from the root or a drive letter ("/maps/a.png", "C:/maps/a.png").
bool absolute_reference(std::string_view path) {
    const bool drive = path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':';
    return path.starts_with('/') || drive;
}

// The relative paths an OBJ brings along: itself, the MTL files it names and
// the textures those name, in byte order.
Result<std::set<std::string>> scan_side_files(const ImportStart& start, std::string_view obj_text) {
    std::set<std::string> paths = {start.file_name};
    std::optional<std::string> failure;
    const auto fail = [&](std::string message) {
        failure = std::move(message);
        return false;
    };
    const auto each_trimmed_line = [](std::string_view text, auto&& visit) {
        for (std::size_t begin = 0; begin < text.size();) {
            std::size_t end = text.find('\n', begin);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(begin, end - begin);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!visit(text::trim(line))) return;
            begin = end + 1;
        }
    };

    each_trimmed_line(obj_text, [&](std::string_view line) {
        if (line.size() < 7 || !line.starts_with("mtllib ")) return true;
        const std::string mtl_name(text::trim(line.substr(7)));
        paths.insert(mtl_name);
        Result<std::vector<std::uint8_t>> mtl = read_asset(start.folder, mtl_name);
        if (!mtl) return fail(fmt::format("MTL-bestand '{}': {}", text::excerpt_path(mtl_name), mtl.error()));
        const std::string_view mtl_text = as_text(*mtl);
        if (Status utf8 = text::check_utf8(mtl_text); !utf8) return fail(utf8.error());

        // Every texture the MTL names, below the MTL's own folder.
        each_trimmed_line(mtl_text, [&](std::string_view entry) {
            const bool texture = entry.starts_with("map_") ||
                                 (entry.size() > 4 && (entry.starts_with("bump ") || entry.starts_with("disp ")));
            if (!texture) return true;
            const std::optional<std::size_t> rest = after_first_white_space(entry);
            if (!rest) return fail("ongeldige textureverwijzing");
            const std::string reference = texture_reference(text::trim(entry.substr(*rest)));
            // An exporter that wrote where the texture lay on its own disk
            // names a file the user has to put beside the model.
            if (absolute_reference(reference)) {
                return fail(fmt::format("MTL-bestand '{}' noemt een absoluut texturepad '{}'; leg de texture naast "
                                        "het model en noem haar met een relatief pad",
                                        text::excerpt_path(mtl_name), text::excerpt_path(reference)));
            }
            const std::string path = join_relative(folder_of(mtl_name), reference);
            if (Result<std::string> portable = portable_relative(path); !portable)
                return fail(portable.error());
            paths.insert(path);
            return true;
        });
        return !failure;
    });
    if (failure) return Err(*failure);
    return paths;
}

// One preset mesh from one OBJ model; `running` is the preset's vertex total.
Result<Mesh> obj_mesh(const obj::Model& model, const obj::ObjData& data,
                      const std::map<std::string, std::string, std::less<>>& texture_of_material,
                      const std::map<std::string, std::size_t>& asset_of, std::size_t& running,
                      std::size_t vertex_limit) {
    // The limits first, before any array of the mesh is built.
    const std::size_t vertices = model.positions.size() / 3;
    running += vertices;
    const bool too_many_indices = vertex_limit <= SIZE_MAX / 6 && model.indices.size() > 6 * vertex_limit;
    if (running > vertex_limit || too_many_indices) return Err(kMeshTooLarge);

    Mesh mesh;
    mesh.positions.reserve(vertices);
    for (std::size_t v = 0; v < vertices; ++v)
        mesh.positions.push_back({model.positions[3 * v], model.positions[3 * v + 1], model.positions[3 * v + 2]});
    mesh.indices = model.indices;
    if (model.normals.size() == 3 * vertices) {
        mesh.normals.reserve(vertices);
        for (std::size_t v = 0; v < vertices; ++v)
            mesh.normals.push_back({model.normals[3 * v], model.normals[3 * v + 1], model.normals[3 * v + 2]});
    } else {
        Result<std::vector<Vec3>> normals = compute_normals(mesh.positions, mesh.indices);
        if (!normals) return normals.failure();
        mesh.normals = std::move(*normals);
    }
    if (model.texcoords.size() == 2 * vertices) {
        mesh.uvs.reserve(vertices);
        for (std::size_t v = 0; v < vertices; ++v) mesh.uvs.push_back({model.texcoords[2 * v], model.texcoords[2 * v + 1]});
    } else {
        mesh.uvs.assign(vertices, Vec2{0.0f, 0.0f});
    }

    // Colour and texture from the model's material, when it has a usable one.
    mesh.color = kUntexturedGrey;
    if (model.material && *model.material < data.materials.size()) {
        const obj::Material& material = data.materials[*model.material];
        const std::array<float, 3> rgb = material.diffuse.value_or(std::array<float, 3>{0.7f, 0.7f, 0.7f});
        mesh.color = {rgb[0], rgb[1], rgb[2], material.dissolve.value_or(1.0f)};
        if (const auto texture = texture_of_material.find(material.name); texture != texture_of_material.end()) {
            const auto asset = asset_of.find(texture->second);
            if (asset == asset_of.end()) return Err("ontbrekende diffuse texture");
            mesh.albedo = asset->second;
        }
    }
    return mesh;
}

// ---- FBX ---------------------------------------------------------------------------

// A texture path (with "/" separators) that starts at the root or climbs out
// through a ".." component.
bool leaves_folder(std::string_view path) {
    if (path.starts_with('/')) return true;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

using DMat3 = std::array<double, 9>;  // row-major here: entry 3·r + c

// The matrix for normals of an affine transform: the transpose of the inverse
// of its upper-left 3×3; all zero when that is singular.
DMat3 normal_matrix_of(const fbx::Mat4& m) {
    const auto a = [&](int r, int c) { return m[4 * c + r]; };
    const double c00 = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
    const double c01 = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2);
    const double c02 = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
    const double det = a(0, 0) * c00 + a(0, 1) * c01 + a(0, 2) * c02;
    if (det == 0.0) return DMat3{};
    // The cofactor matrix divided by the determinant is the inverse transposed.
    const double c10 = a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2);
    const double c11 = a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0);
    const double c12 = a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1);
    const double c20 = a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1);
    const double c21 = a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2);
    const double c22 = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
    return {c00 / det, c01 / det, c02 / det, c10 / det, c11 / det, c12 / det, c20 / det, c21 / det, c22 / det};
}

Vec3 transform_point(const fbx::Mat4& m, const fbx::Vec3& p) {
    Vec3 out{};
    for (int r = 0; r < 3; ++r)
        out[r] = static_cast<float>(m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r]);
    return out;
}

Vec3 transform_normal(const DMat3& n, const fbx::Vec3& v) {
    const double x = n[0] * v[0] + n[1] * v[1] + n[2] * v[2];
    const double y = n[3] * v[0] + n[4] * v[1] + n[5] * v[2];
    const double z = n[6] * v[0] + n[7] * v[1] + n[8] * v[2];
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 1e-12)) return {0.0f, 1.0f, 0.0f};
    return {static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)};
}

bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The file name an embedded texture is stored under.
std::string embedded_name(const fbx::Texture& texture, std::size_t id) {
    std::string_view name = text::trim(texture.relative_filename);
    while (name.ends_with('/')) name.remove_suffix(1);
    name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return fmt::format("texture-{}.png", id);
    std::string out(name);
    std::replace(out.begin(), out.end(), ':', '_');
    std::replace(out.begin(), out.end(), '\\', '_');
    return out;
}

// The texture a material's colour comes from in a rigid part.
std::optional<std::size_t> colour_texture(const fbx::Material& material) {
    const fbx::MaterialMap& map = material.pbr.base_color.has_value ? material.pbr.base_color : material.fbx.diffuse_color;
    return map.texture ? map.texture : material.fbx.diffuse_color.texture;
}

// The file a texture that is not embedded names below the model's folder
// ("" when it names none).
std::string file_reference(const fbx::Texture& texture) {
    return texture_reference(text::trim(texture.relative_filename));
}

// Whether a material group of the mesh yields a triangle: a face of at least three corners.
bool has_triangle(const fbx::Mesh& mesh, const std::vector<std::uint32_t>& faces) {
    return std::any_of(faces.begin(), faces.end(),
                       [&](std::uint32_t f) { return f < mesh.faces.size() && mesh.faces[f].num_indices >= 3; });
}

// The working state of one FBX import: the copy and what it has embedded.
class FbxImport {
public:
    FbxImport(ImportStart& start, const fbx::Scene& scene, std::size_t vertex_limit)
        : start_(start), scene_(scene), vertex_limit_(vertex_limit), running_(vertex_count(start.copy)) {
        for (const EmbeddedAsset& asset : start.copy.assets) total_ += asset.data.size();
    }

    // Adds an asset under the byte and count limits and returns its index.
    Result<std::size_t> add_asset(std::string path, std::vector<std::uint8_t> data) {
        total_ += data.size();
        if (total_ > kMaxAssetTotalBytes || start_.copy.assets.size() >= kMaxAssets)
            return Err("assets samen te groot of te veel bijbestanden");
        start_.copy.assets.push_back(EmbeddedAsset{std::move(path), std::move(data)});
        const std::size_t index = start_.copy.assets.size() - 1;
        sources.push_back(index);
        return index;
    }

    // The meshes of one node: one per material group that produces triangles.
    Status node(const fbx::Node& node, const fbx::Mesh& mesh) {
        const std::string name(text::trim(node.name));
        if (!mesh.skin_deformers.empty())
            return Err(fmt::format("FBX-mesh '{}' is geskinned; alleen rigide equipment wordt ondersteund",
                                   text::excerpt_line(name)));
        if (mesh.has_blend_deformers)
            return Err(fmt::format("FBX-mesh '{}' heeft morph targets; die worden niet ondersteund",
                                   text::excerpt_line(name)));
        const DMat3 normals = normal_matrix_of(node.geometry_to_world);

        if (mesh.material_parts.empty()) {
            std::vector<std::uint32_t> all(mesh.faces.size());
            for (std::size_t f = 0; f < all.size(); ++f) all[f] = static_cast<std::uint32_t>(f);
            return group(node, mesh, normals, all, nullptr);
        }
        for (std::size_t i = 0; i < mesh.material_parts.size(); ++i) {
            const fbx::Material* material =
                i < mesh.materials.size() && mesh.materials[i] < scene_.materials.size() ? &scene_.materials[mesh.materials[i]]
                                                                                         : nullptr;
            if (Status s = group(node, mesh, normals, mesh.material_parts[i].face_indices, material); !s) return s;
        }
        return {};
    }

    std::vector<Mesh> meshes;
    std::vector<std::size_t> sources;

private:
    Status group(const fbx::Node& node, const fbx::Mesh& mesh, const DMat3& normal_matrix,
                 const std::vector<std::uint32_t>& faces, const fbx::Material* material) {
        // Triangle corners first, so that the limit holds before vertices are built.
        corners_.clear();
        for (std::uint32_t f : faces) {
            if (f >= mesh.faces.size() || mesh.faces[f].num_indices < 3) continue;
            triangles_.clear();
            fbx::triangulate_face(triangles_, mesh, mesh.faces[f]);
            for (std::size_t t = 0; t + 2 < triangles_.size(); t += 3) {
                const bool flip = mesh.reversed_winding;
                corners_.insert(corners_.end(), {triangles_[t], triangles_[t + (flip ? 2 : 1)], triangles_[t + (flip ? 1 : 2)]});
            }
        }
        if (corners_.empty()) return {};
        running_ += corners_.size();
        if (running_ > vertex_limit_) return Err(kMeshTooLarge);

        // Every corner its own vertex, in world space.
        Mesh out;
        const bool has_normals = !mesh.vertex_normal.empty();
        const bool has_uvs = !mesh.vertex_uv.empty();
        out.positions.reserve(corners_.size());
        out.normals.reserve(corners_.size());
        out.uvs.reserve(corners_.size());
        out.indices.reserve(corners_.size());
        for (std::uint32_t corner : corners_) {
            const std::uint32_t v = mesh.vertex_indices[corner];
            out.indices.push_back(static_cast<std::uint32_t>(out.positions.size()));
            out.positions.push_back(transform_point(node.geometry_to_world, mesh.vertex_position[v]));
            out.normals.push_back(has_normals ? transform_normal(normal_matrix, mesh.vertex_normal[v]) : Vec3{0.0f, 1.0f, 0.0f});
            out.uvs.push_back(has_uvs ? Vec2{static_cast<float>(mesh.vertex_uv[v][0]), static_cast<float>(mesh.vertex_uv[v][1])}
                                      : Vec2{0.0f, 0.0f});
        }
        const auto all_finite = [](const std::vector<Vec3>& list) { return std::all_of(list.begin(), list.end(), finite); };
        if (!all_finite(out.positions) || !all_finite(out.normals))
            return Err("FBX-mesh bevat niet-eindige posities of normalen");
        if (!has_normals) {
            Result<std::vector<Vec3>> computed = compute_normals(out.positions, out.indices);
            if (!computed) return computed.failure();
            out.normals = std::move(*computed);
        }

        // Colour and texture of the group's material.
        std::optional<std::size_t> texture;
        out.color = kUntexturedGrey;
        if (material) {
            const fbx::MaterialMap& map = material->pbr.base_color.has_value ? material->pbr.base_color
                                                                             : material->fbx.diffuse_color;
            const fbx::Vec4& c = map.value_vec4;
            out.color = {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]),
                         c[3] == 0.0 ? 1.0f : static_cast<float>(c[3])};
            texture = colour_texture(*material);
        }
        if (!std::all_of(out.color.begin(), out.color.end(), [](float x) { return std::isfinite(x); }))
            return Err("FBX-materiaal heeft een niet-eindige kleur");
        if (texture && *texture < scene_.textures.size()) {
            Result<std::size_t> albedo = embed_texture(*texture);
            if (!albedo) return albedo.failure();
            out.albedo = *albedo;
            out.color = {1.0f, 1.0f, 1.0f, out.color[3]};
        }
        meshes.push_back(std::move(out));
        return {};
    }

    // The asset of a texture, embedding it on first use. Two references to one
    // file share its asset, so no path is embedded twice.
    Result<std::size_t> embed_texture(std::size_t id) {
        if (const auto known = asset_of_texture_.find(id); known != asset_of_texture_.end()) return known->second;
        const fbx::Texture& texture = scene_.textures[id];

        std::string path;
        std::string shown;  // the texture as the user knows it
        std::vector<std::uint8_t> data;
        if (!texture.content.empty()) {
            shown = embedded_name(texture, id);
            path = fmt::format("{}/embedded/{}-{}", start_.prefix, id, shown);
            data = texture.content;
        } else {
            const std::string relative = file_reference(texture);
            shown = relative;
            if (relative.empty()) return Err("FBX-texture heeft geen relatief pad en is niet ingebed");
            // The texture's own words: an exporter that stored an absolute
            // path names a file the user has to put beside the model.
            if (leaves_folder(relative))
                return Err(fmt::format("onveilig texturepad geweigerd: {}", text::excerpt_path(relative)));
            std::error_code ec;
            const fs::file_status status = fs::status(start_.folder / relative, ec);
            if (!fs::exists(status))
                return Err(fmt::format("FBX-texture ontbreekt: {}", text::excerpt_path(relative)));
            if (!fs::is_regular_file(status))
                return Err(fmt::format("FBX-texture is geen regulier bestand: {}", text::excerpt_path(relative)));
            if (Result<std::string> portable = portable_relative(relative); !portable)
                return Err(fmt::format("FBX-texturepad geweigerd: {}", portable.error()));
            path = fmt::format("{}/{}", start_.prefix, relative);
            if (const auto same = asset_of_path_.find(path); same != asset_of_path_.end()) {
                asset_of_texture_.emplace(id, same->second);
                return same->second;
            }
            Result<std::vector<std::uint8_t>> read = read_asset(start_.folder, relative);
            if (!read) return Err(fmt::format("FBX-texture '{}': {}", text::excerpt_path(relative), read.error()));
            data = std::move(*read);
        }

        if (data.size() > kMaxAssetBytes) return Err("FBX-texture is te groot");
        // Bytes this import embedded before, from another texture or another
        // embedded copy, are that asset: one image is embedded once.
        if (const std::optional<std::size_t> same = embedded_equal(data)) {
            asset_of_texture_.emplace(id, *same);
            return *same;
        }
        // A PNG by its header; the preset's own check judges and decodes it.
        if (Result<texture_budget::ImageSize> size = png_size(data); !size)
            return Err(not_png_text("FBX", shown, size.error()));
        Result<std::size_t> index = add_asset(path, std::move(data));
        if (!index) return index;
        asset_of_texture_.emplace(id, *index);
        asset_of_path_.emplace(std::move(path), *index);
        textures_.push_back(*index);
        return index;
    }

    // The texture asset this import embedded with the same bytes, if any.
    std::optional<std::size_t> embedded_equal(const std::vector<std::uint8_t>& data) const {
        for (std::size_t index : textures_)
            if (start_.copy.assets[index].data == data) return index;
        return std::nullopt;
    }

    ImportStart& start_;
    const fbx::Scene& scene_;
    std::size_t vertex_limit_;
    std::size_t running_;
    std::size_t total_ = 0;
    std::map<std::size_t, std::size_t> asset_of_texture_;
    std::map<std::string, std::size_t> asset_of_path_;
    std::vector<std::size_t> textures_;  // the texture assets this import embedded
    std::vector<std::uint32_t> corners_;
    std::vector<std::uint32_t> triangles_;
};

}  // namespace

// ---- Side files ----------------------------------------------------------------------

Result<std::vector<std::uint8_t>> read_asset(const fs::path& folder, std::string_view relative) {
    if (Result<std::string> portable = portable_relative(relative); !portable) return portable.failure();
    Result<std::string, files::SideError> bytes = files::read_confined(folder, fs::path(relative), kMaxAssetBytes);
    if (!bytes) {
        switch (bytes.error().fault) {
            case files::SideFault::Outside: return Err("asset verlaat de modelmap");
            case files::SideFault::NotRegular: return Err("asset is geen regulier bestand");
            case files::SideFault::TooLarge: return Err("asset is te groot");
            case files::SideFault::NotFound:
            case files::SideFault::ReadFailed: return Err(bytes.error().os_text);
        }
    }
    const std::string& data = *bytes;
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

std::string texture_reference(std::string_view reference) {
    std::string out = !reference.empty() && (reference.front() == '/' || reference.front() == '\\') ? "/" : "";
    for (std::size_t start = 0; start <= reference.size();) {
        std::size_t end = reference.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = reference.size();
        const std::string_view segment = reference.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += segment;
        }
        start = end + 1;
    }
    return out;
}

std::string normalize_path_separators(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

Result<std::vector<Vec3>> compute_normals(std::span<const Vec3> positions, std::span<const std::uint32_t> indices) {
    std::vector<Vec3> normals(positions.size(), Vec3{0.0f, 0.0f, 0.0f});
    for (std::size_t t = 0; t + 3 <= indices.size(); t += 3) {
        const std::uint32_t i0 = indices[t], i1 = indices[t + 1], i2 = indices[t + 2];
        if (i0 >= positions.size() || i1 >= positions.size() || i2 >= positions.size())
            return Err("ongeldige OBJ-index");
        const Vec3& a = positions[i0];
        const Vec3& b = positions[i1];
        const Vec3& c = positions[i2];
        const Vec3 u = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const Vec3 v = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // Not normalised: a larger triangle weighs more.
        const Vec3 n = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        for (std::uint32_t i : {i0, i1, i2})
            for (int k = 0; k < 3; ++k) normals[i][k] += n[k];
    }
    for (Vec3& n : normals) {
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (length > 1e-10f) n = {n[0] / length, n[1] / length, n[2] / length};
    }
    return normals;
}

// ---- Importers ------------------------------------------------------------------------

Result<std::size_t> import_obj_limited(Preset& preset, const fs::path& model, std::size_t vertex_limit,
                                       RigidTarget target) {
    Result<ImportStart> started = start_import(preset, model, "obj", "kies een rigide OBJ-model met MTL/PNG-bijbestanden");
    if (!started) return started.failure();
    ImportStart& start = *started;
    const std::string_view obj_text = as_text(start.model);
    if (Status utf8 = text::check_utf8(obj_text); !utf8) return utf8.failure();

    // The OBJ and every side file it names, embedded under the prefix.
    Result<std::set<std::string>> paths = scan_side_files(start, obj_text);
    if (!paths) return paths.failure();
    if (paths->size() + start.copy.assets.size() > kMaxAssets) return Err("te veel bijbestanden");
    std::size_t total = 0;
    for (const EmbeddedAsset& asset : start.copy.assets) total += asset.data.size();
    std::map<std::string, std::size_t> asset_of;
    for (const std::string& path : *paths) {
        Result<std::vector<std::uint8_t>> bytes = read_asset(start.folder, path);
        if (!bytes) return Err(fmt::format("OBJ-texture '{}': {}", text::excerpt_path(path), bytes.error()));
        total += bytes->size();
        if (total > kMaxAssetTotalBytes) return Err("assets samen te groot");
        start.copy.assets.push_back(EmbeddedAsset{fmt::format("{}/{}", start.prefix, path), std::move(*bytes)});
        asset_of.emplace(path, start.copy.assets.size() - 1);
    }

    // Parse, with the MTL files served from the embedded copies.
    std::map<std::string, std::string, std::less<>> texture_of_material;
    const obj::MaterialLoader load_materials = [&](const std::string& name) -> Result<std::vector<obj::Material>> {
        const auto asset = asset_of.find(name);
        if (asset == asset_of.end())
            return Err(fmt::format("MTL-bestand '{}' ontbreekt of is onleesbaar", text::excerpt_path(name)));
        Result<std::vector<obj::Material>> materials = obj::read_mtl(as_text(start.copy.assets[asset->second].data));
        if (!materials) return materials;
        for (const obj::Material& material : *materials)
            if (material.diffuse_texture)
                texture_of_material[material.name] =
                    join_relative(folder_of(name), texture_reference(*material.diffuse_texture));
        return materials;
    };
    Result<obj::ObjData> data = obj::read_obj(obj_text, load_materials);
    if (!data) return data.failure();

    // One mesh per model the reader gives.
    std::size_t running = vertex_count(start.copy);
    std::vector<Mesh> meshes;
    for (const obj::Model& m : data->models) {
        Result<Mesh> mesh = obj_mesh(m, *data, texture_of_material, asset_of, running, vertex_limit);
        if (!mesh) return mesh.failure();
        meshes.push_back(std::move(*mesh));
    }
    if (meshes.empty()) return Err("het OBJ-bestand heeft geen meshes");

    // Every colour texture is a PNG by its header before the preset's own
    // check judges and decodes it, so that a JPEG is named rather than
    // refused in the decoder's words.
    std::set<std::size_t> albedos;
    for (const Mesh& mesh : meshes)
        if (mesh.albedo) albedos.insert(*mesh.albedo);
    for (const auto& [path, index] : asset_of) {
        if (!albedos.contains(index)) continue;
        if (Result<texture_budget::ImageSize> size = png_size(start.copy.assets[index].data); !size)
            return Err(not_png_text("OBJ", path, size.error()));
    }

    std::vector<std::size_t> sources;
    for (const auto& [path, index] : asset_of) sources.push_back(index);
    return commit(preset, start.copy, rigid_part(start.file_name, std::move(sources), std::move(meshes)), vertex_limit,
                  target);
}

Result<std::size_t> import_fbx_limited(Preset& preset, const fs::path& model, std::size_t vertex_limit,
                                       RigidTarget target) {
    Result<ImportStart> started = start_import(preset, model, "fbx", "kies een rigide FBX-model");
    if (!started) return started.failure();
    ImportStart& start = *started;

    // Y up, metres, geometry transforms and the axis conversion in the vertices.
    const fbx::LoadOptions options{.normalize_space = true, .generate_missing_normals = true};
    Result<fbx::Scene> scene = fbx::load_memory(start.model, options);
    if (!scene) return Err(fmt::format("FBX laden mislukt: {}", scene.error()));

    FbxImport import(start, *scene, vertex_limit);
    if (Result<std::size_t> own = import.add_asset(fmt::format("{}/{}", start.prefix, start.file_name), start.model); !own)
        return own.failure();

    for (const fbx::Node& node : scene->nodes) {
        if (!node.mesh || *node.mesh >= scene->meshes.size()) continue;
        const fbx::Mesh& mesh = scene->meshes[*node.mesh];
        if (mesh.num_triangles == 0) continue;
        if (Status s = import.node(node, mesh); !s) return s.failure();
    }
    if (import.meshes.empty()) return Err("het FBX-bestand heeft geen tekenbare meshes");

    std::vector<std::size_t> sources = std::move(import.sources);
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    return commit(preset, start.copy, rigid_part(start.file_name, std::move(sources), std::move(import.meshes)),
                  vertex_limit, target);
}

std::vector<std::string> fbx_texture_files(const fbx::Scene& scene) {
    // The walk of import_fbx_limited: every node's mesh with triangles, every
    // material group that yields one, the group's colour texture.
    std::vector<std::string> files;
    for (const fbx::Node& node : scene.nodes) {
        if (!node.mesh || *node.mesh >= scene.meshes.size()) continue;
        const fbx::Mesh& mesh = scene.meshes[*node.mesh];
        if (mesh.num_triangles == 0) continue;
        for (std::size_t i = 0; i < mesh.material_parts.size() && i < mesh.materials.size(); ++i) {
            if (mesh.materials[i] >= scene.materials.size() || !has_triangle(mesh, mesh.material_parts[i].face_indices))
                continue;
            const std::optional<std::size_t> texture = colour_texture(scene.materials[mesh.materials[i]]);
            if (!texture || *texture >= scene.textures.size() || !scene.textures[*texture].content.empty()) continue;
            std::string file = file_reference(scene.textures[*texture]);
            if (!file.empty() && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
        }
    }
    return files;
}

// ---- Shiny maps ------------------------------------------------------------------------

Status import_shiny(Preset& preset, std::size_t attachment, const fs::path& png) {
    const fs::path folder = png.parent_path();
    if (folder.empty()) return Err("texturemap ontbreekt");
    const std::string file_name = png.filename().native();
    if (file_name.empty() || !text::is_valid_utf8(file_name)) return Err("ongeldige bestandsnaam");

    Result<std::vector<std::uint8_t>> bytes = read_asset(folder, file_name);
    if (!bytes) return bytes.failure();
    if (Result<Texture> decoded = decode_png(*bytes); !decoded) return decoded.failure();

    Preset copy = preset;
    const std::string prefix = unique_prefix(copy.assets, "shiny");
    copy.assets.push_back(EmbeddedAsset{fmt::format("{}/{}", prefix, file_name), std::move(*bytes)});
    if (attachment >= copy.attachments.size()) return Err("onderdeel ontbreekt");

    // The old map goes with the compaction when no other part uses it.
    copy.attachments[attachment].shiny = copy.assets.size() - 1;
    if (Status compacted = compact_assets(copy); !compacted) return compacted;
    if (Status valid = copy.validate_with(kVertexLimit); !valid) return valid;
    preset = std::move(copy);
    return {};
}

// ---- Texture cache ---------------------------------------------------------------------

Result<SharedTexture> TextureCache::get(const Preset& preset, std::size_t asset) {
    if (asset >= preset.assets.size()) return Err("texture ontbreekt");
    const std::vector<std::uint8_t>& png = preset.assets[asset].data;
    for (const Entry& entry : entries)
        if (entry.png == png) return entry.texture;

    Result<Texture> decoded = decode_png(png);
    if (!decoded) return decoded.failure();
    const std::uint64_t cost = png.size() + 4ull * decoded->width * decoded->height;

    // Oldest first, whatever was used last.
    while (bytes + cost > kBudget && !entries.empty()) {
        const Entry& oldest = entries.front();
        bytes -= oldest.png.size() + 4ull * oldest.texture->width * oldest.texture->height;
        entries.pop_front();
    }
    bytes += cost;
    SharedTexture texture = std::make_shared<const Texture>(std::move(*decoded));
    entries.push_back(Entry{png, texture});
    return texture;
}

}  // namespace vtr::equipment
