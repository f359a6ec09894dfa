// The import overview's OBJ and FBX readers. OBJ text goes through the OBJ
// reader, with every MTL file it names read here, bounded and only from
// inside the project; FBX bytes go through the FBX reader with its default
// options. Texture references of both are checked before they are listed.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "character/equipment.hpp"
#include "character/fbx_adapter.hpp"
#include "character/import.hpp"
#include "character/obj_reader.hpp"
#include "project/text.hpp"

namespace vtr::model_import {

namespace fs = std::filesystem;

namespace {

// Turns the bytes of one model file into an ImportedModel of meshes, materials, textures and
// notes, and for FBX also joints and clips. Both entry points take the bytes from read_inside,
// have them parsed into a scene, and copy that scene into records. The first error ends the
// import, so the caller gets a whole model or none. An OBJ texture must exist on disk, while an
// FBX texture may be embedded or, in one case, stay unresolved. OBJ meshes are checked before
// materials; FBX textures are checked before a file without meshes is refused.
constexpr std::string_view kObjNote =
    "OBJ is een statische mesh voor equipment. Dit formaat heeft geen skeleton en levert geen skeletal animation clips.";
// How this build reads FBX files, for the note every FBX summary carries.
constexpr std::string_view kFbxLoader = "assimp 5.2, gekoppeld als systeembibliotheek (geen meegecompileerde ufbx)";

// stat follows symbolic links, so a link to a regular file counts as one. A stat that fails for
// whatever reason reads as "no regular file".
bool names_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path that names something, a folder or a pipe, that is not a file: the
// user is told so rather than that it is missing.
bool names_other_than_file(const fs::path& path) {
    // Not the negation of names_regular_file: for a path stat cannot reach, both return false.
    // Callers need both answers to tell "wrong kind" from "missing".
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// The folder a model's references are relative to.
fs::path folder_of(const fs::path& project, const fs::path& file) {
    // A bare name such as "a.obj" has no parent path, and joining onto an empty folder would
    // resolve against the working directory, so the project folder stands in. "m/a.obj" gives "m".
    return file.has_parent_path() ? file.parent_path() : project;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Listed with size 0 x 0: a texture file without a PNG header cannot be
// embedded when the model is imported, which the user learns here first.
std::string not_png_note(std::string_view texture) {
    return fmt::format("texture '{}' is geen bruikbare PNG en kan niet worden ingesloten (alleen PNG wordt ingesloten)",
                       text::excerpt_path(texture));
}

// A refused side file as one line inside the reader's own message.
std::string side_text(const ImportError& e) {
    // The OBJ reader's loader can only report a plain string, so the path of a Failed error is
    // written in front of its message here, or the user could not tell which MTL broke.
    return e.kind == ImportError::Kind::Failed ? fmt::format("{}: {}", text::excerpt_path(e.path), e.message)
                                               : e.text();
}

// ---- OBJ --------------------------------------------------------------------------

ImportResult<std::vector<MeshRecord>> obj_meshes(const obj::ObjData& data, std::string_view label) {
    std::vector<MeshRecord> out;
    for (const obj::Model& model : data.models) {
        // Catches NaN and both infinities. An empty position list passes this test and the next.
        const bool finite = std::all_of(model.positions.begin(), model.positions.end(), [](float v) { return std::isfinite(v); });
        // Positions are a flat x, y, z list, so a remainder means a cut-off vertex: 7 floats leave
        // 1 over.
        if (model.positions.size() % 3 != 0 || !finite) {
            return Err(ImportError::failed(std::string(label), fmt::format("mesh '{}' heeft een ongeldige positie",
                                                                           text::excerpt_line(model.name))));
        }
        if (model.indices.size() % 3 != 0) {
            return Err(ImportError::failed(
                std::string(label), fmt::format("mesh '{}' is niet in driehoeken", text::excerpt_line(model.name))));
        }
        MeshRecord record;
        record.name = model.name;
        // The material is an index into data.materials. One that is absent or out of range leaves
        // the record without a material instead of failing the import.
        if (model.material && *model.material < data.materials.size()) record.material = data.materials[*model.material].name;
        // Flat lists are turned into counts: 12 floats are 4 vertices, and 6 indices are 2
        // triangles. The remainder checks above make both divisions exact.
        record.vertices = model.positions.size() / 3;
        record.triangles = model.indices.size() / 3;
        // The OBJ reader clears a normal or texcoord list that does not cover every vertex, so a
        // non-empty list here means that all vertices have one.
        record.has_normals = !model.normals.empty();
        record.has_uvs = !model.texcoords.empty();
        out.push_back(std::move(record));
    }
    return out;
}

// ---- FBX --------------------------------------------------------------------------

std::vector<MeshRecord> fbx_meshes(const fbx::Scene& scene) {
    std::vector<MeshRecord> out;
    for (const fbx::Mesh& mesh : scene.meshes) {
        // Meshes without positions are left out, so a file that holds nothing else ends as "no
        // mesh" in import_fbx.
        if (mesh.vertex_position.empty()) continue;
        MeshRecord record;
        record.name = trimmed(mesh.name);
        if (record.name.empty()) record.name = "mesh";
        // Only the mesh's first material is recorded, even when it has several. The bounds check
        // must come before the lookup in the scene's list.
        if (!mesh.materials.empty() && mesh.materials.front() < scene.materials.size()) {
            std::string name = trimmed(scene.materials[mesh.materials.front()].name);
            if (!name.empty()) record.material = std::move(name);
        }
        // Each entry counts as one vertex, so there is no division by three as in obj_meshes.
        record.vertices = mesh.vertex_position.size();
        record.triangles = mesh.num_triangles;
        record.has_normals = !mesh.vertex_normal.empty();
        record.has_uvs = !mesh.vertex_uv.empty();
        record.has_weights = !mesh.skin_deformers.empty();
        out.push_back(std::move(record));
    }
    return out;
}

// Every bone of every skin cluster and the nodes above it, each name once.
std::vector<JointRecord> fbx_joints(const fbx::Scene& scene) {
    // Gives the name under which a node may be listed, or nothing for an absent, out-of-range,
    // root or blank-named node. It serves joints and their parents alike, so a parent that could
    // not be listed itself is never named.
    const auto usable = [&](std::optional<std::size_t> node) -> std::optional<std::string> {
        if (!node || *node >= scene.nodes.size() || scene.nodes[*node].is_root) return std::nullopt;
        std::string name = trimmed(scene.nodes[*node].name);
        if (name.empty()) return std::nullopt;
        return name;
    };
    std::vector<JointRecord> out;
    // Names are the identity here: of two nodes with the same trimmed name only the first met is
    // listed, with that node's parent.
    std::unordered_set<std::string> listed;
    for (const fbx::Mesh& mesh : scene.meshes) {
        for (const fbx::SkinDeformer& skin : mesh.skin_deformers) {
            for (const fbx::SkinCluster& cluster : skin.clusters) {
                // The walk starts at the bone and climbs, so a child may be listed before its
                // parent. With Hips above Spine, a cluster on Spine lists Spine, then Hips; a
                // later cluster on Arm below Spine adds only Arm.
                std::optional<std::size_t> node = cluster.bone_node;
                // Parents come before their children, so the walk ends within the node count.
                for (std::size_t steps = 0; node && *node < scene.nodes.size() && steps <= scene.nodes.size(); ++steps) {
                    const fbx::Node& n = scene.nodes[*node];
                    if (n.is_root) break;
                    // The name is tested before the insert, so blank names never enter the set. An
                    // unusable or already listed node is skipped but does not stop the climb,
                    // since nodes above it may still be new.
                    if (std::optional<std::string> name = usable(node); name && listed.insert(*name).second) {
                        // Only the direct parent is looked at: below a nameless node a joint is
                        // recorded without a parent, even if a named node sits higher up.
                        out.push_back({*name, usable(n.parent)});
                    }
                    node = n.parent;
                }
            }
        }
    }
    return out;
}

// One clip per animation stack that animates a node's transform.
std::vector<ClipRecord> fbx_clips(const fbx::Scene& scene) {
    std::vector<ClipRecord> out;
    for (const fbx::AnimStack& stack : scene.anim_stacks) {
        ClipRecord clip;
        // A stack whose end lies before its begin counts as zero seconds, not as a negative
        // length.
        double duration = std::max(0.0, stack.time_end - stack.time_begin);
        for (const fbx::AnimProp& prop : stack.props) {
            const std::string_view property = text::trim(prop.prop_name);
            if (property != "Lcl Translation" && property != "Lcl Rotation" && property != "Lcl Scaling") continue;
            // A property on an unknown node adds no target but is still counted as a channel
            // below.
            if (prop.node < scene.nodes.size()) {
                std::string target = trimmed(scene.nodes[prop.node].name);
                // The linear search keeps targets unique and in order of first appearance, which a
                // hash set would not.
                if (!target.empty() && std::find(clip.targets.begin(), clip.targets.end(), target) == clip.targets.end()) {
                    clip.targets.push_back(std::move(target));
                }
            }
            // Channels count properties, not nodes: one bone with translation and rotation gives 2
            // channels and 1 target.
            ++clip.channels;
            // Keys may span more than the stack declares. A stack from 0 to 1 with keys from 0.5
            // to 3.0 gives 2.5 seconds.
            duration = std::max(duration, prop.max_time - prop.min_time);
        }
        if (clip.channels == 0) continue;
        clip.name = trimmed(stack.name);
        if (clip.name.empty()) clip.name = "clip";
        clip.duration = static_cast<float>(duration);
        out.push_back(std::move(clip));
    }
    return out;
}

// The pointer refers into the scene's own texture list, so it must not outlive the scene. Null
// covers both a map without a texture and an index beyond the list.
const fbx::Texture* texture_at(const fbx::Scene& scene, const fbx::MaterialMap& map) {
    return map.texture && *map.texture < scene.textures.size() ? &scene.textures[*map.texture] : nullptr;
}

}  // namespace

// ---- Texture checks -------------------------------------------------------------------

ImportResult<std::optional<std::string>> checked_texture(const fs::path& project, const fs::path& base,
                                                         const std::optional<std::string>& reference) {
    // No reference, or a blank one, is a success without a texture, not an error.
    if (!reference || text::trim(*reference).empty()) return std::optional<std::string>();
    std::string normal = equipment::texture_reference(*reference);
    // Judged on the text of the reference alone, before the file system is asked about the joined
    // path.
    if (ImportResult<void> escape = reject_relative_escape(normal); !escape) return escape.failure();
    const fs::path joined = base / normal;
    // Asked before the test for a regular file, because that one also fails for a folder and would
    // report it as missing.
    if (names_other_than_file(joined)) return Err(ImportError::failed(normal, "geen regulier bestand"));
    if (!names_regular_file(joined)) return Err(ImportError::failed(normal, "de texture uit de MTL ontbreekt"));
    if (ImportResult<void> inside = ensure_inside(project, joined, normal); !inside) return inside.failure();
    return std::optional<std::string>(std::move(normal));
}

ImportResult<std::optional<std::string>> fbx_texture(const fs::path& project, const fs::path& file,
                                                     const fbx::Texture* texture) {
    if (texture == nullptr) return std::optional<std::string>();
    // Embedded images name no file. The FBX reader of this build keeps no
    // texture names, so the embedded image's own file name stands in.
    if (!texture->content.empty()) {
        // The prefix "ingebed:" is how import_fbx recognises embedded images, so the two places
        // must agree. An image without a name of its own but with file name "skin.png" becomes
        // "ingebed:skin.png".
        std::string name = trimmed(texture->name);
        if (name.empty()) name = trimmed(texture->relative_filename);
        return std::optional<std::string>("ingebed:" + name);
    }
    // The relative name wins, and the other file name is used only when it is blank. Either one
    // passes through the same normalising and escape check below.
    std::string reference = trimmed(texture->relative_filename);
    if (reference.empty()) reference = trimmed(texture->filename);
    if (reference.empty()) return std::optional<std::string>();
    reference = equipment::texture_reference(reference);
    if (ImportResult<void> escape = reject_relative_escape(reference); !escape) return escape.failure();

    const fs::path joined = folder_of(project, file) / reference;
    // A file that is found must also lie inside the project. The checks below are reached only
    // when no regular file is there.
    if (names_regular_file(joined)) {
        if (ImportResult<void> inside = ensure_inside(project, joined, reference); !inside) return inside.failure();
        return std::optional<std::string>(std::move(reference));
    }
    if (texture->has_file && names_other_than_file(joined))
        return Err(ImportError::failed(reference, "geen regulier bestand"));
    // has_file decides whether a missing file is an error. Without it the reference is returned as
    // written, so callers cannot assume that the file exists.
    if (texture->has_file) return Err(ImportError::failed(reference, "de FBX-texture ontbreekt"));
    return std::optional<std::string>(std::move(reference));
}

// ---- The readers ----------------------------------------------------------------------

ImportResult<ImportedModel> import_obj(const fs::path& project, const fs::path& file, std::string_view label) {
    const auto failed = [&](std::string message) { return Err(ImportError::failed(std::string(label), std::move(message))); };
    const fs::path base = folder_of(project, file);

    // The OBJ, and every MTL file it names read from inside the project only.
    ImportResult<std::string> text = read_inside(project, file, label, kMaxModelBytes);
    if (!text) return text.failure();
    // The reader reports the first material file that failed even when a
    // later one loads, so a failure is remembered, never cleared.
    bool mtl_failed = false;
    // Called from within read_obj, once for each library name it meets. It captures by reference,
    // so it must not be used after this function returns.
    const obj::MaterialLoader load_mtl = [&](const std::string& name) -> Result<std::vector<obj::Material>> {
        ImportResult<std::string> mtl = read_inside(project, base / name, name, kMaxSideFileBytes);
        if (!mtl) {
            mtl_failed = true;
            return Err(side_text(mtl.error()));
        }
        Result<std::vector<obj::Material>> materials = obj::read_mtl(*mtl);
        if (!materials) {
            mtl_failed = true;
            return Err(fmt::format("{}: {}", text::excerpt_path(name), materials.error()));
        }
        return materials;
    };
    Result<obj::ObjData> data = obj::read_obj(*text, load_mtl);
    // The flag picks the message: a failed MTL gets the extra prefix, while an error in the OBJ
    // itself is passed on as it is.
    if (!data) return failed(mtl_failed ? fmt::format("MTL ontbreekt of is onleesbaar: {}", data.error()) : data.error());
    // The parsed data keeps its own copies, so the raw text can go before the records are built.
    text = std::string();

    // Every model is checked before any material.
    ImportedModel model;
    model.format = ModelFormat::Obj;
    ImportResult<std::vector<MeshRecord>> meshes = obj_meshes(*data, label);
    if (!meshes) return meshes.failure();
    model.meshes = std::move(*meshes);

    for (const obj::Material& material : data->materials) {
        ImportResult<std::optional<std::string>> diffuse = checked_texture(project, base, material.diffuse_texture);
        if (!diffuse) return diffuse.failure();
        // The bump texture is checked and recorded on the material only; unlike the diffuse one it
        // gets no texture entry and no size probe.
        ImportResult<std::optional<std::string>> normal = checked_texture(project, base, material.bump_texture);
        if (!normal) return normal.failure();
        if (*diffuse) {
            const auto [width, height] = probe_png_size(project, base / **diffuse);
            // One entry per material: two materials that share an image list it twice.
            model.textures.push_back({**diffuse, **diffuse, width, height});
            if (width == 0) model.notes.push_back(not_png_note(**diffuse));
        }
        // Missing values mean opaque white. A material with only "d 0.5" becomes 1, 1, 1, 0.5.
        const std::array<float, 3> rgb = material.diffuse.value_or(std::array<float, 3>{1.0f, 1.0f, 1.0f});
        model.materials.push_back({material.name, *diffuse, *normal, {rgb[0], rgb[1], rgb[2], material.dissolve.value_or(1.0f)}});
    }
    model.notes.emplace_back(kObjNote);
    return model;
}

ImportResult<ImportedModel> import_fbx(const fs::path& project, const fs::path& file, std::string_view label) {
    const auto failed = [&](std::string message) { return Err(ImportError::failed(std::string(label), std::move(message))); };
    if (!text::is_valid_utf8(file.native())) return failed("het FBX-pad is geen UTF-8");

    // The scene as the file gives it: no axis or unit conversion.
    ImportResult<std::string> bytes = read_inside(project, file, label, kMaxModelBytes);
    if (!bytes) return bytes.failure();
    // The span only borrows the bytes, so they may be released no earlier than after this call.
    Result<fbx::Scene> scene =
        fbx::load_memory(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), fbx::LoadOptions{});
    if (!scene) return failed(std::move(scene).error());
    bytes = std::string();

    ImportedModel model;
    model.format = ModelFormat::Fbx;
    model.meshes = fbx_meshes(*scene);
    model.joints = fbx_joints(*scene);

    // Materials, each texture checked: base colour, classic normal map, PBR normal map.
    const fs::path folder = folder_of(project, file);
    for (const fbx::Material& material : scene->materials) {
        // Texture and colour values are taken from the same map: the PBR one if it has a value,
        // else the classic diffuse one.
        const fbx::MaterialMap& base = material.pbr.base_color.has_value ? material.pbr.base_color : material.fbx.diffuse_color;
        ImportResult<std::optional<std::string>> color = fbx_texture(project, file, texture_at(*scene, base));
        if (!color) return color.failure();
        ImportResult<std::optional<std::string>> classic = fbx_texture(project, file, texture_at(*scene, material.fbx.normal_map));
        if (!classic) return classic.failure();
        // Checked even when the classic normal map will win below, so a bad PBR reference still
        // fails the import.
        ImportResult<std::optional<std::string>> pbr = fbx_texture(project, file, texture_at(*scene, material.pbr.normal_map));
        if (!pbr) return pbr.failure();

        if (*color) {
            const bool embedded = color->value().starts_with("ingebed:");
            const auto [width, height] =
                embedded ? std::array<std::uint32_t, 2>{0, 0} : probe_png_size(project, folder / **color);
            model.textures.push_back({**color, **color, width, height});
            // An embedded image also has width 0, and an unresolved reference has no file to
            // judge, so the note is kept for files that are really there.
            if (!embedded && width == 0 && names_regular_file(folder / **color)) model.notes.push_back(not_png_note(**color));
        }
        MaterialRecord record;
        record.name = trimmed(material.name);
        if (record.name.empty()) record.name = "materiaal";
        record.base_color_texture = *color;
        record.normal_texture = *classic ? *classic : *pbr;
        for (std::size_t i = 0; i < 4; ++i) record.base_color[i] = static_cast<float>(base.value_vec4[i]);
        // An alpha of exactly 0 is taken as opaque: 0.8, 0.2, 0.1, 0 ends with alpha 1, while 0.25
        // is kept.
        if (record.base_color[3] == 0.0f) record.base_color[3] = 1.0f;
        model.materials.push_back(std::move(record));
    }

    model.clips = fbx_clips(*scene);
    // A file with only joints or clips is refused here, and everything gathered so far is dropped.
    if (model.meshes.empty()) return failed("het FBX-bestand bevat geen mesh");
    model.notes.push_back(fmt::format("FBX gelezen met {}. Importoverzicht toont meshes/joints/clips; genormaliseerde "
                                      "drawable scene via fbx_scene. Live viewport en productie gebruiken nog glTF/GLB.",
                                      kFbxLoader));
    return model;
}

}  // namespace vtr::model_import
