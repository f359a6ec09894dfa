// The import overview: vets a body model file of the project (glTF/GLB, OBJ
// with its MTL files, FBX) and summarises what it holds: meshes, materials,
// textures, joints, clips and notes for the user. The editor's body screen
// calls import_project_model for each body the project names; nothing here
// writes, keeps state or keeps geometry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "character/fbx_adapter.hpp"
#include "character/preview.hpp"
#include "project/json.hpp"
#include "project/result.hpp"

namespace vtr::model_import {

// A model file larger than this is refused before any reader opens it, and no
// reader takes more of it even when it grows in between (bytes).
inline constexpr std::uint64_t kMaxModelBytes = 33'554'432;
// An MTL file a model names is read only up to this size (bytes), the limit of
// rigid part import. glTF buffers and images share the body loader's budget
// instead: preview::kGltfReadLimit for the model and every file it names.
inline constexpr std::uint64_t kMaxSideFileBytes = 8'388'608;

// ---- The summary ------------------------------------------------------------

enum class ModelFormat : std::uint8_t { Gltf = 0, Obj = 1, Fbx = 2 };

struct MeshRecord {
    std::string name;                     // "mesh" from the glTF and FBX readers when the file gives none
    std::optional<std::string> material;  // a material the mesh uses (which one, per reader)
    std::size_t vertices = 0;             // as the reader counts them
    std::size_t triangles = 0;            // as the reader counts them
    bool has_normals = false;
    bool has_uvs = false;                 // the first texture coordinate set
    bool has_weights = false;             // glTF WEIGHTS_0, FBX skin deformer; never for OBJ
    friend bool operator==(const MeshRecord&, const MeshRecord&) = default;
};

struct MaterialRecord {
    std::string name;                               // "materiaal" from the glTF and FBX readers when the file gives none
    std::optional<std::string> base_color_texture;  // label or reference of the base-colour (diffuse) texture
    std::optional<std::string> normal_texture;      // label or reference of the normal (bump) texture
    std::array<float, 4> base_color = {1.0f, 1.0f, 1.0f, 1.0f};  // RGBA as the file gives it
    friend bool operator==(const MaterialRecord&, const MaterialRecord&) = default;
};

struct TextureRecord {
    std::string label;        // the name under which the overview lists it
    std::string source;       // a reference text, or "ingebed" for an image inside the glTF file
    std::uint32_t width = 0;  // pixels; 0 when the reader cannot tell
    std::uint32_t height = 0; // pixels; 0 when the reader cannot tell
    friend bool operator==(const TextureRecord&, const TextureRecord&) = default;
};

struct JointRecord {
    std::string name;                   // the joint node's name or the reader's substitute
    std::optional<std::string> parent;  // the parent node's name; absent at the top or when it has no usable name
    friend bool operator==(const JointRecord&, const JointRecord&) = default;
};

struct ClipRecord {
    std::string name;                  // the clip's name or the reader's substitute
    std::vector<std::string> targets;  // animated nodes, each once, in order of first appearance
    std::size_t channels = 0;          // animation channels the reader counted
    float duration = 0.0f;             // seconds
    friend bool operator==(const ClipRecord&, const ClipRecord&) = default;
};

struct ImportedModel {
    std::vector<MeshRecord> meshes;         // file order
    std::vector<MaterialRecord> materials;  // file order
    std::vector<TextureRecord> textures;    // in the order the reader finds them
    std::vector<JointRecord> joints;        // empty for OBJ
    std::vector<ClipRecord> clips;          // empty for OBJ
    std::vector<std::string> notes;         // remarks for the user, in the order the reader adds them
    ModelFormat format = ModelFormat::Gltf;
    friend bool operator==(const ImportedModel&, const ImportedModel&) = default;
};

// ---- The failure --------------------------------------------------------------

struct ImportError {
    enum class Kind : std::uint8_t { Missing, Unsupported, Invalid, Failed };
    Kind kind = Kind::Failed;
    std::string path;     // Missing, Failed: the model's label, or a reference as the model writes it
    std::string message;  // Unsupported, Invalid, Failed

    static ImportError missing(std::string path);
    static ImportError unsupported(std::string message);
    static ImportError invalid(std::string message);
    static ImportError failed(std::string path, std::string message);

    // The text the body screen shows: "het modelbestand ontbreekt: {path}",
    // the message itself, or "importeren van {path} is mislukt: {message}".
    std::string text() const;
    friend bool operator==(const ImportError&, const ImportError&) = default;
};

template <class T>
using ImportResult = Result<T, ImportError>;

// ---- Bounded reads the readers share -------------------------------------------

// The bytes of `path` when it is a regular file inside `project` once links
// are resolved, of at most `limit` bytes; never more than limit + 1 bytes are
// read, so a file that grows after a size check is still refused. Fails with
// Invalid "het pad '{reference}' wijst buiten de projectmap", or with Failed
// (`reference`) and the OS text, "geen regulier bestand" or "het bestand is
// groter dan {limit} bytes". A FIFO or device is refused without blocking.
ImportResult<std::string> read_inside(const std::filesystem::path& project, const std::filesystem::path& path,
                                      std::string_view reference, std::uint64_t limit);

// ---- The overview -----------------------------------------------------------

// Summarises the project's model file `model` (a project-relative path as
// stored). Checks, first failure wins: the path rule (Invalid with its
// message); an existing regular file, links followed (Missing with the
// normalised path, the label); inside the project folder after links are
// resolved (ensure_inside); readable metadata and at most kMaxModelBytes
// (Failed with the label: the OS text, "het bestand is groter dan 33554432
// bytes"); then the reader by lower-cased extension ("gltf"/"glb", "obj",
// "fbx"), any other giving Unsupported "bestandstype '{ext}' wordt niet
// gelezen. Gebruik .glb, .gltf, .fbx of .obj.". Each note is one line (a
// line break of a name it quotes made text::kLineBreakMark); after the
// reader's notes, each clip whose name is longer than a render takes
// (preview::kMaxClipNameBytes) adds "Waarschuwing: clipnaam '{name}' telt {}
// bytes; een render neemt clipnamen van hoogstens 256 bytes", the name as
// text::excerpt_line quotes it. Reads, never writes.
ImportResult<ImportedModel> import_project_model(const std::filesystem::path& project, std::string_view model);

// A body model read once for both its users when a project opens: the
// overview and the body the viewport and the renders draw.
struct ModelWithBody {
    ImportedModel model;
    // The body or why it cannot be drawn (load_body_file's messages); none
    // when the model's extension names no drawable body.
    std::optional<Result<preview::PreviewCharacter>> body;
};

// import_project_model, then the body: a glTF/GLB body is built from the
// document the overview read (import_gltf_body), so the file is read and its
// JSON parsed once; an OBJ or FBX body is loaded by load_body_file from
// project/model. Fails as import_project_model, and then reads no body.
ImportResult<ModelWithBody> import_project_body(const std::filesystem::path& project, std::string_view model);

// Passes when `path` lies inside `root` (or is the root) once both are
// resolved to canonical form. Fails with Failed (`label`, the OS text) when
// either cannot be resolved, else Invalid "het pad '{label}' wijst buiten de
// projectmap".
ImportResult<void> ensure_inside(const std::filesystem::path& root, const std::filesystem::path& path,
                                 std::string_view label);

// Passes an empty reference and one that is relative and never climbs out of
// its folder; a leading "/", any "\" or a ".." part gives Invalid
// "texturepad '{reference}' wijst buiten de projectmap". Drive prefixes such
// as "C:" are not looked at.
ImportResult<void> reject_relative_escape(std::string_view reference);

// The readers. Each takes the project folder, the model file (the project
// folder joined with the label) and the label (the normalised project-relative
// path that its Failed errors carry). The model file is read at most
// kMaxModelBytes, only when it is a regular file inside the project; every
// file it names is read only when it is a regular file inside the project:
// an MTL file at most kMaxSideFileBytes, glTF buffers and images within what
// is left of preview::kGltfReadLimit after the model and the files before
// them (else Failed with the side file: "glTF-bestand en bijbestanden samen
// groter dan 268435456 bytes").
//
// glTF/GLB: the pre-check (gltf_json, then gltf_references), the document
// (its JSON not parsed again: the reader checks the pre-check's outline),
// then materials, meshes, images, skins and animations in that order. Fails
// with Failed (label) "mesh '{}' heeft een niet-eindige positie", "mesh '{}'
// heeft geen driehoeken", "een skin-weight is niet eindig of is negatief",
// "het aantal inverse-bindmatrices wijkt af van het aantal joints", "een
// animatiesample is niet eindig", the glTF reader's text; with the side
// file's reference for a refused buffer or image file; with ensure_inside's
// errors (the image URI as label) for an image outside the project.
ImportResult<ImportedModel> import_gltf(const std::filesystem::path& project, const std::filesystem::path& file,
                                        std::string_view label);
// import_gltf, also building the body (preview::gltf_body) from the same
// document. The body loader reads side files by their whole reference and
// only from the model's folder: when a reference has a "?" or "#" part, or a
// side file lies outside that folder once links are resolved, the body is
// loaded by load_body_file instead, so its result is the loader's own.
ImportResult<ModelWithBody> import_gltf_body(const std::filesystem::path& project, const std::filesystem::path& file,
                                             std::string_view label);
// OBJ with its MTL files. Fails with Failed (label) and the OBJ reader's text,
// "MTL ontbreekt of is onleesbaar: {}", "mesh '{}' heeft een ongeldige
// positie", "mesh '{}' is niet in driehoeken", or checked_texture's errors.
ImportResult<ImportedModel> import_obj(const std::filesystem::path& project, const std::filesystem::path& file,
                                       std::string_view label);
// FBX through the FBX reader with its default options. Fails with Failed
// (label) "het FBX-pad is geen UTF-8", the reader's text, "het FBX-bestand
// bevat geen mesh" (after every texture check), or fbx_texture's errors.
ImportResult<ImportedModel> import_fbx(const std::filesystem::path& project, const std::filesystem::path& file,
                                       std::string_view label);

// ---- Steps of the glTF reader ---------------------------------------------------

// The pre-check parse: GLB when `path` has the extension "glb" exactly or the
// data starts with "glTF", else JSON text; the JSON is read by
// preview::gltf_outline (what the glTF reader would build of it bounded
// first, then only the top-level lists the checks need kept). Fails with "dit
// is geen GLB", "de GLB heeft geen JSON-chunk", the UTF-8 decoder's text,
// gltf_outline's refusal of a document beyond its bounds ("glTF-bestand '{}'
// heeft meer dan {} JSON-waarden", ...) or the JSON reader's located text.
Result<json::Value> gltf_json(std::string_view data, const std::filesystem::path& path);

// Every "uri" of the top-level "buffers" and "images" must be a "data:" URI
// or, up to its first "?" or "#" and both as written and percent-decoded, a
// plain relative path: no ":", "\", NUL or leading "/", not empty, no empty,
// "." or ".." part. Fails with Invalid "glTF-verwijzing '{uri}' wordt niet
// gevolgd".
ImportResult<void> gltf_references(const json::Value& document);

// The name a glTF texture is listed under: its own name, else its source
// image's, else "texture-{index}".
std::string texture_label(const preview::GltfDocument& doc, std::size_t texture);

// Node index to the index of the node that lists it as a child (the last such
// node, when several do).
std::unordered_map<std::size_t, std::size_t> parent_index(const preview::GltfDocument& doc);

// ---- Steps of the OBJ and FBX readers ---------------------------------------------

// An MTL texture reference relative to `base`: absent when absent or blank;
// else read as every reader reads it (equipment::texture_reference: "\" as
// "/", "." and empty segments dropped), then reject_relative_escape, an
// existing regular file at base/reference (else Failed with the reference:
// "de texture uit de MTL ontbreekt") and ensure_inside; the result is the
// reference so read.
ImportResult<std::optional<std::string>> checked_texture(const std::filesystem::path& project,
                                                         const std::filesystem::path& base,
                                                         const std::optional<std::string>& reference);

// The listed reference of an FBX texture: absent for none; "ingebed:{name}"
// for embedded content (the embedded image's file name when the texture has
// no name, as the FBX reader of this build never gives one); else the trimmed
// relative (or absolute) file name read by equipment::texture_reference,
// which must pass reject_relative_escape and, when it names a
// regular file beside the model, ensure_inside; a texture that says it has a
// file which is not there gives Failed (reference) "de FBX-texture ontbreekt".
ImportResult<std::optional<std::string>> fbx_texture(const std::filesystem::path& project,
                                                     const std::filesystem::path& file, const fbx::Texture* texture);

// Width and height from the PNG header of a file inside the project; 0 by 0
// for any other file, one outside the project, or one that cannot be read.
std::array<std::uint32_t, 2> probe_png_size(const std::filesystem::path& project, const std::filesystem::path& path);

}  // namespace vtr::model_import
