// One entry point for body model files of every supported format.
#include "character/preview.hpp"

#include <fmt/format.h>

#include "character/equipment.hpp"
#include "character/fbx_scene.hpp"
#include "project/files.hpp"
#include "project/text.hpp"

namespace vtr::preview {

namespace {

// None doubles as the "not drawable" answer, so is_drawable_body and load_body_file rest on one
// decision: a path the first accepts reaches one of the loaders in the second.
enum class BodyFormat { None, Gltf, Fbx, Obj };

// Compared for exact equality with the error load_fbx_drawable returns. The two texts must change
// together; otherwise an FBX without a skin reports this error instead of falling back to the
// static pose.
constexpr std::string_view kNoSkinnedMesh = "FBX bevat geen skinned mesh met driehoeken";

BodyFormat body_format(const std::filesystem::path& path) {
    // The extension of the final component; a name whose only dot leads has none.
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return BodyFormat::None;
    std::string ext = name.substr(dot + 1);
    if (!text::is_valid_utf8(ext)) return BodyFormat::None;
    // Folds ASCII letters by hand, independent of the locale: "Body.GLB" gives "glb". Other bytes
    // stay as they are and then match no format.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "glb" || ext == "gltf") return BodyFormat::Gltf;
    if (ext == "fbx") return BodyFormat::Fbx;
    if (ext == "obj") return BodyFormat::Obj;
    return BodyFormat::None;
}

}  // namespace

bool is_drawable_body(const std::filesystem::path& path) { return body_format(path) != BodyFormat::None; }

Result<PreviewCharacter> load_body_file(const std::filesystem::path& path) {
    switch (body_format(path)) {
    case BodyFormat::None:
        return Err(fmt::format("{} is geen tekenbaar lichaam; gebruik .glb, .gltf, .fbx of .obj", files::display(path)));
    case BodyFormat::Gltf:
        return load_gltf_file(path);
    case BodyFormat::Fbx: {
        Result<PreviewCharacter> skinned = fbx_scene::load_fbx_drawable(path);
        if (!skinned) {
            // This one error means the file may still hold a plain mesh. Any other failure goes
            // back to the caller unchanged and does not trigger a second import.
            if (skinned.error() != kNoSkinnedMesh) return skinned;
            return load_static_rigid(path, "FBX", "FBX zonder skin: statische rustpose, geen skeleton of animaties");
        }
        return skinned;
    }
    case BodyFormat::Obj:
        return load_static_rigid(path, "OBJ", "OBJ heeft geen skeleton of animaties: statische pose");
    }
    return Err(std::string("onbekend modelformaat"));
}

Result<PreviewCharacter> load_static_rigid(const std::filesystem::path& path, std::string_view kind,
                                           std::string_view note) {
    // A throw-away preset holds the imported part only for this call.
    equipment::Preset preset;
    preset.name = "static-body";
    preset.applies = {true, true};
    constexpr auto kBody = equipment::RigidTarget::StaticBody;
    // Any kind other than "OBJ" takes the FBX importer. The result is the index of the new part in
    // preset.attachments, which the loop below uses.
    Result<std::size_t> part = kind == "OBJ" ? equipment::import_obj_limited(preset, path, kStaticVertexLimit, kBody)
                                             : equipment::import_fbx_limited(preset, path, kStaticVertexLimit, kBody);
    if (!part) return Err(fmt::format("statisch {}-lichaam: {}", kind, part.error()));

    equipment::TextureCache cache;
    StaticAcc acc;
    std::vector<Vec2> flipped;
    // Each mesh of the part becomes one push into the accumulator, and the first failure abandons
    // the whole body.
    for (const equipment::Mesh& mesh : preset.attachments[*part].meshes) {
        equipment::SharedTexture albedo;
        if (mesh.albedo) {
            Result<equipment::SharedTexture> texture = cache.get(preset, *mesh.albedo);
            if (!texture) return texture.failure();
            albedo = *texture;
        }
        // Part textures count v from the bottom; body surfaces from the top.
        flipped.assign(mesh.uvs.begin(), mesh.uvs.end());
        // Mirrors v within the unit range, so 0.25 becomes 0.75. The flip works on a copy because
        // the mesh is const here.
        for (Vec2& uv : flipped) uv[1] = 1.0f - uv[1];
        if (Status pushed = acc.push(mesh.positions, mesh.normals, flipped, {}, mesh.indices, mesh.color,
                                     std::move(albedo), false, 0.001f);
            !pushed)
            return pushed.failure();
    }
    return std::move(acc).finish(kind, std::string(note));
}

}  // namespace vtr::preview
