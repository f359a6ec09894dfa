// The in-memory body (`PreviewCharacter`) that the camera framing, the
// equipment rigging, the render worker's scene builder and the 3D viewport all
// read; the maths that poses it from its clips; and the glTF/GLB body loader.
// Everything is plain data and pure functions, safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "project/json.hpp"
#include "project/result.hpp"
#include "project/sex.hpp"

// ---- Decoded textures -------------------------------------------------------
// The texture record is shared by body surfaces and equipment presets; the
// equipment module builds on the body model, so the record lives here.
namespace vtr::texture_budget {
struct Rule;
}  // namespace vtr::texture_budget

namespace vtr::equipment {

// A decoded RGBA8 image. Built once, then shared read-only (through
// SharedTexture) by every holder; GPU caches key uploads by `hash`.
struct Texture {
    std::vector<std::uint8_t> rgba;  // width·height·4 bytes, R G B A per pixel, rows one after another
    std::uint64_t hash = 0;          // texture_hash(rgba)
    std::uint32_t width = 0;         // pixels
    std::uint32_t height = 0;        // pixels
};

using SharedTexture = std::shared_ptr<const Texture>;

// SipHash-1-3 with both keys zero over the byte count of `rgba` (a u64 in
// little-endian order) followed by the bytes themselves.
std::uint64_t texture_hash(std::span<const std::uint8_t> rgba);

// A new shared texture with its hash. The caller guarantees rgba.size() ==
// width·height·4.
SharedTexture make_texture(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace vtr::equipment

namespace vtr::preview {

// ---- Maths types ------------------------------------------------------------

using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;
using Quat = std::array<float, 4>;  // (x, y, z, w); identity (0, 0, 0, 1)
// Column-major: element (row r, column c) is entry 4·c + r; translation in
// entries 12..14; a point p is transformed as M·p.
using Mat4 = std::array<float, 16>;
using Mat3 = std::array<float, 9>;

inline constexpr Mat4 kIdentity = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                                   0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};

// The GPU skinning array has this many slots; no body skin is larger.
inline constexpr std::size_t kMaxJoints = 128;
// Colour of a body drawn without its surfaces, until a loader sets another.
inline constexpr Vec4 kDefaultTint = {0.7f, 0.7f, 0.75f, 1.0f};

// ---- The body ---------------------------------------------------------------

// One node of the body's node tree, in the loader's node order.
struct SceneNode {
    std::optional<std::size_t> parent;   // index into PreviewCharacter::nodes; none for a root
    std::string name;                    // empty when the file has none
    Quat rotation = {0.0f, 0.0f, 0.0f, 1.0f};  // rest rotation; need not be normalised
    Vec3 translation = {0.0f, 0.0f, 0.0f};     // rest translation, metres
    Vec3 scale = {1.0f, 1.0f, 1.0f};           // rest scale
};

enum class ChannelProperty : std::uint8_t {
    Translation,  // 3 values per key
    Rotation,     // 4 values per key, a quaternion (x, y, z, w)
    Scale,        // 3 values per key
};

enum class Interpolation : std::uint8_t { Linear, Step, CubicSpline };

// One animated property of one node.
struct AnimChannel {
    std::vector<float> times;   // key times, seconds
    // Key values flattened, k floats per value (4 for rotations, else 3); a
    // CubicSpline key holds in-tangent, value, out-tangent: 3·k floats per key.
    std::vector<float> values;
    std::size_t node = 0;       // target in PreviewCharacter::nodes; may lie outside the tree
    ChannelProperty property = ChannelProperty::Translation;
    Interpolation interpolation = Interpolation::Linear;

    // Checks, in this order: "kanaal zonder keyframes"; "keyframetijden niet
    // eindig of niet oplopend" (a time NaN, infinite, negative or above its
    // successor); "{} waarden voor {} keyframes (verwacht {} per key)";
    // "niet-eindige keyframewaarde".
    Status validate() const;

    // The value at time t (seconds): k floats. Precondition: validate() passed.
    std::vector<float> sample(float t) const;
};

// The longest clip name (bytes) an export set records, so the longest a
// render of the body takes.
inline constexpr std::size_t kMaxClipNameBytes = 256;

// One animation clip.
struct PreviewClip {
    std::string name;                    // as shown and as used to select the clip
    std::vector<AnimChannel> channels;   // file order; a later channel for the same node and property wins
    std::vector<std::string> notes;      // the loader's remarks (channels it left out)
    float duration = 0.0f;               // seconds; playback and sampling wrap over it
};

// One drawable range of PreviewCharacter::indices.
struct BodySurface {
    std::size_t first_index = 0;
    std::size_t index_count = 0;
    Vec4 color = {1.0f, 1.0f, 1.0f, 1.0f};  // base colour factor (RGBA), times vertex colour and albedo
    equipment::SharedTexture albedo;        // colour texture, may be null
    equipment::SharedTexture shiny;         // specular mask (grey value scales `specular`), may be null
    float alpha_cutoff = 0.001f;            // fragments with alpha below it are discarded
    float specular = 0.0f;                  // 0..1
    bool flat = false;   // no normals given: the renderer derives face normals instead
    bool blend = false;  // the material asks for alpha blending
    bool double_sided = false;  // back faces are seen too, with their normal reversed
};

// Skinned (has a skeleton and may animate) or static (no skeleton, no clips).
// Equipment can only be attached to a skinned body.
struct BodyRig {
    struct Skinned {
        friend bool operator==(const Skinned&, const Skinned&) = default;
    };
    struct Static {
        std::string kind;  // source kind: "glTF", "OBJ" or "FBX"
        std::string note;  // a sentence for the user saying why the body is static
        friend bool operator==(const Static&, const Static&) = default;
    };
    std::variant<Skinned, Static> form = Skinned{};

    bool is_skinned() const { return std::holds_alternative<Skinned>(form); }
    // The static description, or null for a skinned body.
    const Static* as_static() const { return std::get_if<Static>(&form); }
    friend bool operator==(const BodyRig&, const BodyRig&) = default;
};

// The in-memory body. Invariants every loader guarantees: the six vertex lists
// have equal length; every index is below it; every surface lies within
// `indices`; `joints`, `joint_names` and `inverse_binds` have equal length, at
// most kMaxJoints, and every joint and every parent is below the node count.
struct PreviewCharacter {
    std::vector<SceneNode> nodes;           // empty for static bodies
    std::vector<std::size_t> joints;        // node index of every skin joint, in joint-number order
    std::vector<std::string> joint_names;   // name of each joint's node
    std::vector<Mat4> inverse_binds;        // inverse bind matrix of each joint
    std::vector<Vec3> positions;            // bind space, metres
    std::vector<Vec3> normals;
    std::vector<std::array<std::uint16_t, 4>> joint_indices;  // indices into `joints`
    std::vector<Vec4> weights;
    std::vector<std::uint32_t> indices;     // triangle list into the vertex lists
    std::vector<Vec4> colors;               // RGBA
    std::vector<Vec2> uvs;
    std::vector<BodySurface> surfaces;      // drawing order
    std::vector<PreviewClip> clips;         // file order; empty for static bodies
    BodyRig rig;
    Vec4 tint = kDefaultTint;               // colour where the body is drawn without surfaces
    bool has_normals = true;                // every surface came with normals for every vertex
};

// The 3D viewport's playback state, owned by the editor.
struct PreviewControls {
    std::string clip = "walk";  // name of the selected clip
    float time = 0.0f;          // seconds
    float yaw = 0.0f;           // degrees
    float pitch = 0.0f;         // degrees
    float zoom = 3.4f;
    Sex sex = Sex::Male;
    bool playing = true;

    // A name equal to `clip` changes nothing; another name becomes `clip`
    // and `time` restarts at 0.
    void select_clip(std::string_view name);
};

// Accumulates rigid meshes into a body without skeleton (OBJ and FBX bodies
// without a skin, glTF files without a skin). Lives only while one body is built.
struct StaticAcc {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;
    std::vector<Vec2> uvs;
    std::vector<Vec4> colors;
    std::vector<std::uint32_t> indices;
    std::vector<BodySurface> surfaces;
    bool has_normals = true;

    // Appends one mesh as one surface, double-sided when `double_sided` says
    // so. A mesh without positions or with fewer than 3 indices adds nothing
    // and succeeds. `normals`, `uvs` and `colors` may be shorter than
    // `positions` (empty `colors` means none was given); missing entries
    // become (0, 1, 0), (0, 0) and (1, 1, 1, 1). Fails, leaving the
    // accumulator unchanged, with "statisch lichaam: ongeldige
    // driehoeksindices", "statisch lichaam: niet-eindige posities of normalen"
    // or "statisch lichaam heeft te veel vertices" (above 1,000,000 in total).
    Status push(std::span<const Vec3> positions, std::span<const Vec3> normals, std::span<const Vec2> uvs,
                std::span<const Vec4> colors, std::span<const std::uint32_t> indices, Vec4 color,
                equipment::SharedTexture albedo, bool flat, float alpha_cutoff, bool double_sided = false);

    // Consumes the accumulator into a static body (rig Static{kind, note}, every
    // vertex on joint 0 with weight 1, tint = first surface's colour). Fails
    // with "statisch {kind}-lichaam heeft geen tekenbare driehoeken" when
    // nothing drawable was pushed.
    Result<PreviewCharacter> finish(std::string_view kind, std::string note) &&;
};

inline constexpr std::size_t kStaticVertexLimit = 1'000'000;

// Budgets of a body, checked from the counts a file states before anything
// they count is read: vertices and triangle indices over all meshes (a mesh
// drawn by several nodes counts each time), keys of one animation channel and
// of all clips together.
inline constexpr std::size_t kBodyVertexLimit = kStaticVertexLimit;
inline constexpr std::size_t kBodyIndexLimit = 6 * kBodyVertexLimit;
inline constexpr std::size_t kChannelKeyLimit = 262'144;
inline constexpr std::size_t kBodyKeyLimit = 2'097'152;
// The pixels a body's surfaces may decode together, in every body reader
// (glTF and FBX): each image once as a colour texture and once as a specular
// mask, images of equal bytes counted once, judged from their headers before
// any is decoded. Eight textures of 2048×2048, 128 MiB as RGBA8.
inline constexpr std::uint64_t kBodyTexturePixelsLimit = std::uint64_t{8} * 2048 * 2048;

// ---- Matrix and vector operations (pure, never fail) -------------------------

// a·b (column j of the result is a applied to column j of b).
Mat4 mul(const Mat4& a, const Mat4& b);
// T·R·S; the quaternion is normalised first (shorter than 1e-8: identity).
Mat4 trs(const Vec3& translation, const Quat& rotation, const Vec3& scale);
// The transpose of the inverse of m's upper-left 3×3, read row by row
// (n'ᵢ = Σⱼ N[3i+j]·nⱼ); none when that 3×3 has a non-finite determinant or
// one below 1e-12 in magnitude.
std::optional<Mat3> normal_matrix(const Mat4& m);
// Inverse of an affine matrix; none exactly when normal_matrix(m) is none.
std::optional<Mat4> affine_inverse(const Mat4& m);
// Right-handed look-at view matrix with +Y up. Eye equal to target looks
// along +Z; looking straight up or down uses (0, 0, 1) as the side axis.
Mat4 view_matrix(const Vec3& eye, const Vec3& target);

// ---- Clips and sampling -----------------------------------------------------

// The clip sampling uses: the first clip named exactly `name`, else the first
// whose lower-cased name contains the lower-cased `name` (so "" selects the
// first clip), else null. The pointer refers into `clips`.
const PreviewClip* find_clip(std::span<const PreviewClip> clips, std::string_view name);

// Duration of the first clip whose name equals `name` or contains it ignoring
// case (unlike find_clip, an earlier containing clip beats a later exact one);
// 0 when none matches. The viewport wraps its playback time with it.
float clip_duration(const PreviewCharacter& character, std::string_view name);

// One local matrix per node: the rest transforms with the clip that
// find_clip(name) picks applied at time t, wrapped into [0, duration) (time 0
// when the duration is at most 1e-5 s or t is not finite). Channels aimed
// outside the tree or failing validate() are skipped; no clip gives the rest pose.
std::vector<Mat4> sample_local_matrices(const PreviewCharacter& character, std::string_view clip, float t);

// One world matrix per node (locals must hold one matrix per node). Parent
// chains are followed iteratively; a chain longer than the node count (a
// parent cycle) is cut there, the node at the cut contributing its local matrix.
std::vector<Mat4> world_matrices(std::span<const SceneNode> nodes, std::span<const Mat4> locals);

// The skinning palette: for every joint j, world(joints[j])·inverse_binds[j]
// in the sampled pose. When `clip` is the exact name of a clip, allocates
// nothing but its result once the calling thread has sampled a body of this
// size (the working lists are kept per thread; the case-insensitive lookup
// lower-cases names into new strings).
std::vector<Mat4> sample_skin_matrices(const PreviewCharacter& character, std::string_view clip, float t);

// World matrix of joint `joint`'s node in the sampled pose; none when `joint`
// is not below the joint count or its node not below the node count.
std::optional<Mat4> animated_joint_world(const PreviewCharacter& character, std::string_view clip, float t,
                                         std::size_t joint);

// World matrix of joint `joint`'s node from the nodes' own transforms (no
// clip); none when `joint` is out of range, the parent chain loops or leaves
// the tree, or the result is not finite.
std::optional<Mat4> rest_joint_world(const PreviewCharacter& character, std::size_t joint);

// ---- glTF documents ---------------------------------------------------------
// What the glTF reader delivers, free of the reader library's own types.
// Indices into the document's lists are not checked by the reader: an index
// may be out of range, and every user checks it. Names are valid UTF-8
// (invalid bytes of the file became U+FFFD).

inline constexpr std::string_view kGltfRefused = "ongeldig glTF-bestand (parser weigerde het document)";
// The model file and every file it names, together (bytes).
inline constexpr std::uint64_t kGltfReadLimit = 268'435'456;
// Accessor values (elements × components) that a document's primitives,
// skins and animation channels reference together, every reference counted,
// whether or not a buffer view backs the accessor.
inline constexpr std::uint64_t kGltfValueLimit = 33'554'432;
// JSON values of every kind in a document, the root included: the text of a
// body model within its size limit may hold millions more, each costing a
// reader's tree far more than its text. Every reader of a body model's JSON,
// adoption's too, refuses a document with more.
inline constexpr std::size_t kGltfJsonValueLimit = std::size_t{4} << 20;
// One name in a document (bytes, as written): the overview copies a node's
// name into every joint record of it and every clip that animates it.
inline constexpr std::size_t kGltfNameBytesLimit = 1'024;
// What the glTF reader's parse tree and records of a document may cost, with
// the copies our readers make of its names, as estimated from its text before
// it parses (bytes).
inline constexpr std::uint64_t kGltfReaderBytesLimit = std::uint64_t{256} << 20;

struct GltfBufferView {
    std::size_t buffer = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t byte_length = 0;
    std::uint32_t byte_stride = 0;  // 0: elements tightly packed
};

enum class GltfAccessorType : std::uint8_t { Scalar, Vec2, Vec3, Vec4, Mat2, Mat3, Mat4 };

// Components per element of an accessor type (1, 2, 3, 4, 4, 9, 16).
std::size_t gltf_components(GltfAccessorType type);

struct GltfSparse {
    std::uint64_t count = 0;
    std::size_t indices_view = 0;
    std::uint64_t indices_offset = 0;
    std::uint32_t indices_component = 0;  // glTF component type code
    std::size_t values_view = 0;
    std::uint64_t values_offset = 0;
};

struct GltfAccessor {
    std::optional<std::size_t> buffer_view;  // none: zeros (before sparse substitution)
    std::uint64_t byte_offset = 0;
    std::uint32_t component_type = 0;        // glTF code: 5120 byte ... 5126 float
    bool normalized = false;
    std::uint64_t count = 0;
    GltfAccessorType type = GltfAccessorType::Scalar;
    std::optional<GltfSparse> sparse;
};

// An image as stored: header facts read without decoding the pixels.
// Images whose bytes are equal (wherever they come from: buffer views, files
// or data URIs) share one `encoded`.
struct GltfImage {
    std::string name;
    std::string uri;                          // as written; empty for buffer-view images
    std::optional<std::size_t> buffer_view;
    std::string mime_type;
    std::uint32_t width = 0;                  // pixels
    std::uint32_t height = 0;                 // pixels
    std::uint32_t channels = 0;               // 1 grey (R), 2 grey+alpha (RG), 3 RGB, 4 RGBA
    std::uint32_t bits = 8;                   // bits per sample
    std::shared_ptr<const std::vector<std::uint8_t>> encoded;  // the PNG or JPEG bytes; never null once read
};

struct GltfTextureTransform {  // KHR_texture_transform
    Vec2 offset = {0.0f, 0.0f};
    float rotation = 0.0f;                    // radians
    Vec2 scale = {1.0f, 1.0f};
    std::optional<std::uint32_t> tex_coord;   // overrides the reference's own set
};

struct GltfTextureRef {
    std::size_t texture = 0;
    std::uint32_t tex_coord = 0;
    std::optional<GltfTextureTransform> transform;
};

struct GltfTexture {
    std::string name;
    std::optional<std::size_t> source;  // image index
};

enum class GltfAlphaMode : std::uint8_t { Opaque, Mask, Blend };

struct GltfSpecular {  // KHR_materials_specular
    float factor = 1.0f;
    std::optional<GltfTextureRef> texture;
};

struct GltfMaterial {
    std::string name;
    Vec4 base_color = {1.0f, 1.0f, 1.0f, 1.0f};
    std::optional<GltfTextureRef> base_color_texture;
    std::optional<GltfTextureRef> normal_texture;
    GltfAlphaMode alpha_mode = GltfAlphaMode::Opaque;
    float alpha_cutoff = 0.5f;
    std::optional<GltfSpecular> specular;
    bool double_sided = false;
};

struct GltfAttribute {
    std::string name;  // "POSITION", "TEXCOORD_0", ...
    std::size_t accessor = 0;
};

inline constexpr std::uint32_t kGltfTriangles = 4;

struct GltfPrimitive {
    std::uint32_t mode = kGltfTriangles;  // glTF mode code (0 points ... 6 fan)
    std::vector<GltfAttribute> attributes;
    std::optional<std::size_t> indices;
    std::optional<std::size_t> material;
};

// The accessor of a primitive's attribute, none when it has no such attribute.
std::optional<std::size_t> gltf_attribute(const GltfPrimitive& primitive, std::string_view name);

struct GltfMesh {
    std::string name;
    std::vector<GltfPrimitive> primitives;
};

struct GltfNode {
    std::string name;
    std::vector<std::size_t> children;
    std::optional<std::size_t> mesh;
    std::optional<std::size_t> skin;
    // A matrix transform arrives decomposed; missing parts are the defaults.
    Vec3 translation = {0.0f, 0.0f, 0.0f};
    Quat rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    Vec3 scale = {1.0f, 1.0f, 1.0f};
};

struct GltfSkin {
    std::string name;
    std::vector<std::size_t> joints;
    std::optional<std::size_t> inverse_bind_matrices;
};

struct GltfScene {
    std::string name;
    std::vector<std::size_t> nodes;
};

// Other: a target path of an extension (no node transform).
enum class GltfPath : std::uint8_t { Translation, Rotation, Scale, Weights, Other };

struct GltfChannel {
    std::size_t sampler = 0;
    std::optional<std::size_t> node;
    GltfPath path = GltfPath::Translation;
};

struct GltfSampler {
    std::size_t input = 0;
    std::size_t output = 0;
    Interpolation interpolation = Interpolation::Linear;
};

struct GltfAnimation {
    std::string name;
    std::vector<GltfChannel> channels;
    std::vector<GltfSampler> samplers;
};

struct GltfDocument {
    std::vector<std::vector<std::uint8_t>> buffers;  // the data of every buffer, in buffer order
    std::vector<GltfBufferView> buffer_views;
    std::vector<GltfAccessor> accessors;
    std::vector<GltfImage> images;
    std::vector<GltfTexture> textures;
    std::vector<GltfMaterial> materials;
    std::vector<GltfMesh> meshes;
    std::vector<GltfNode> nodes;
    std::vector<GltfSkin> skins;
    std::vector<GltfScene> scenes;
    std::optional<std::size_t> default_scene;
    std::vector<GltfAnimation> animations;
};

// Reads a glTF (.gltf with its side files) or GLB file. The model file and the
// buffers and images it names are read bounded (kGltfReadLimit together); a
// named file must be a plain relative path below the model's folder (checked
// after percent-decoding and again after links are resolved) and a regular
// file. An image's buffer view must lie inside its buffer ("glTF-afbeelding {}
// ligt buiten zijn buffer"); the images' bytes are held once per distinct
// content, and every distinct buffer view range and every distinct file or
// data URI they come from counts against kGltfReadLimit together before its
// bytes are compared or copied ("glTF-afbeeldingen zijn samen groter dan {}
// bytes"); the references stay within kGltfValueLimit ("glTF-bestand verwijst
// naar meer dan {} accessorwaarden") and the pixels the body's surfaces would
// decode, judged from the image headers through the texture budget, within
// kBodyTexturePixelsLimit ("glTF-bestand '{}' heeft textures van samen meer
// dan {} pixels (…)", naming the file, the total and the largest images),
// all checked before the pixels or values are read; the document's
// JSON is first held to the bounds of gltf_outline, before the reader parses
// it, and refused as gltf_outline refuses it. Fails with those, the reader's
// own error text (cut to a status line, every value it quotes cut to an
// excerpt), or kGltfRefused when the reader breaks down internally; never throws.
Result<GltfDocument> gltf_import_guarded(const std::filesystem::path& path);

// Reads one buffer or image file that a glTF document names. `relative` is
// the reference as the document writes it, percent-decoded, and already a
// plain relative path (not empty; no ":", "\" or NUL; no leading "/"; no
// empty, "." or ".." segment), relative to the model's folder. Returns the
// bytes, or the message why the file is refused.
using GltfSideFileReader = std::function<Result<std::vector<std::uint8_t>>(const std::string& relative)>;

// As gltf_import_guarded, for a document whose bytes the caller has already
// read from `path`; every file it names is read by `read_side_file` (whose
// message is the result when it refuses one), within kGltfReadLimit together.
// `outline`, when given, is what gltf_outline made of the document's JSON, so
// that this system parses the text only once; else it is made here.
Result<GltfDocument> gltf_import_bytes(std::span<const std::uint8_t> data, const std::filesystem::path& path,
                                       const GltfSideFileReader& read_side_file, const json::Value* outline = nullptr);

// The one parse of a glTF document's JSON text (a .gltf file, or the JSON
// chunk of a GLB, read from `file`) before the glTF reader's own. First one
// pass over the text bounds what the reader would build of it: at most
// kGltfJsonValueLimit values, a limit per list the reader makes records of,
// kGltfNameBytesLimit per name and kGltfReaderBytesLimit of estimated memory
// (names counted by their copies), each refusal naming the file's name and
// the limit ("glTF-bestand '{}' heeft meer dan {} elementen in '{}'"). Then
// the parse, at most kGltfJsonValueLimit values, of a root object keeping
// only the lists the checks before the reader look at ("buffers",
// "bufferViews", "images"), so the tree stays small whatever the rest holds;
// it fails with "glTF-bestand '{}': {}", the file's name and the JSON
// reader's located error text, every value it quotes cut to an excerpt.
Result<json::Value> gltf_outline(std::string_view json_text, const std::filesystem::path& file);

// The body load_gltf_file builds, from a document already read (a skinned
// body when the document has a skin, else the static scene). Fails as
// load_gltf_file does after reading the document; never throws.
Result<PreviewCharacter> gltf_body(const GltfDocument& doc);

// An accessor's elements flattened to floats, gltf_components(type) per
// element: normalised integers scaled as glTF defines, other integers
// converted, sparse substitution applied. None when the accessor does not
// exist, has another type, or any byte it needs lies outside its view or buffer.
std::optional<std::vector<float>> read_gltf_floats(const GltfDocument& doc, std::size_t accessor,
                                                   GltfAccessorType type);
// The same for unsigned integer accessors (u8, u16, u32 components); none for
// any other component type.
std::optional<std::vector<std::uint32_t>> read_gltf_uints(const GltfDocument& doc, std::size_t accessor,
                                                          GltfAccessorType type);

// The images of one document decoded so far, each run of image bytes once as
// colour and once as mask, failures included; every primitive that shows an
// image, or another image of the same bytes, shares the one decoded texture.
// Lives while one document is read.
struct GltfTextures {
    std::map<std::pair<const std::vector<std::uint8_t>*, bool>, Result<equipment::SharedTexture>> decoded;
};

// One primitive as the body loader takes it.
struct PrimitiveRecord {
    std::vector<Vec3> positions;
    std::optional<std::vector<Vec3>> normals;
    std::vector<std::array<std::uint16_t, 4>> joint_indices;
    std::vector<Vec4> weights;
    std::vector<Vec4> colors;
    std::vector<Vec2> uvs;
    std::vector<std::uint32_t> indices;
    Vec4 base_color = {1.0f, 1.0f, 1.0f, 1.0f};
    equipment::SharedTexture albedo;
    equipment::SharedTexture shiny;
    float alpha_cutoff = 0.001f;
    float specular = 0.0f;
    bool blend = false;
    bool flat = false;  // the primitive had no normals
    bool double_sided = false;
};

// Reads one primitive with every list as long as its positions. A primitive
// with more than one influence set (JOINTS_n/WEIGHTS_n) keeps, per vertex, the
// four largest influences of all sets, renormalised to sum 1; one set stays
// as read. Fails with
// "live/productie ondersteunt alleen driehoekprimitieven", "glTF-primitive
// heeft niet-eindige posities", "... ongeldige normalen", "... ongeldige
// joints/gewichten", "... indices buiten het vertexbereik", a gltf_texture
// message, or kGltfRefused when an accessor or reference it needs is broken
// or a colour or texture-coordinate list differs in length from the positions.
Result<PrimitiveRecord> read_gltf_primitive(const GltfDocument& doc, const GltfPrimitive& primitive);
// The same, taking its textures from the document's cache.
Result<PrimitiveRecord> read_gltf_primitive(const GltfDocument& doc, const GltfPrimitive& primitive,
                                            GltfTextures& textures);

// One image decoded to RGBA8 (with `mask`, read as a specular mask: the alpha
// channel, or full strength without one, as grey): PNG through the project's
// PNG codec, JPEG through the JPEG decoder, each checking the size from the
// header before it allocates. Fails with "ontbrekende bodytexture",
// "bodytexture moet 8-bit zijn", "bodytexture groter dan 2048×2048", or
// "bodytexture kan niet worden gedecodeerd: {}" with the decoder's text.
Result<equipment::SharedTexture> gltf_texture(std::span<const GltfImage> images, std::size_t image, bool mask);

// gltf_texture through the document's cache: decodes on first use only.
Result<equipment::SharedTexture> gltf_texture(const GltfDocument& doc, GltfTextures& textures, std::size_t image,
                                              bool mask);

// Loads a glTF or GLB body: a file with a skin becomes a skinned body with all
// nodes, the merged skin, every mesh node and every animation; a file without
// a skin becomes a static body baked from its scene. The body budgets hold
// before each primitive and channel is read: "glTF-lichaam heeft meer dan {}
// vertices" / "... indices", kGltfRefused for an attribute longer than its
// positions, "animatie '{}': kanaal op node {} heeft meer dan {} keys",
// "glTF-animaties hebben samen meer dan {} keys"; a skinned body whose joint
// paths hold more than equipment::kMaxJointPathsBytes together fails with
// equipment::check_joint_paths's message. Fails with those, the
// Dutch text of the first other problem, the reader's text, or kGltfRefused
// for any internal failure or inconsistency of the file; never throws.
Result<PreviewCharacter> load_gltf_file(const std::filesystem::path& path);

// The same with the surfaces' textures held to `textures` instead of the
// body's own rule: a body read to become a part is judged by the part's rule,
// from the image headers, before any of its textures is decoded.
Result<PreviewCharacter> load_gltf_file(const std::filesystem::path& path, const texture_budget::Rule& textures);

// The glTF body's own rule on its textures: kBodyTexturePixelsLimit, refused
// with "glTF-bestand '{}' heeft textures van samen meer dan {} pixels (…)",
// naming the model file, the total and the largest images.
texture_budget::Rule gltf_body_texture_rule(const std::filesystem::path& path);

// ---- Body files of any format ---------------------------------------------------

// True when the path's extension (the text after the last dot of its final
// component, a leading dot not counting) is "glb", "gltf", "fbx" or "obj" in any
// ASCII letter case. Never touches the file system.
bool is_drawable_body(const std::filesystem::path& path);

// Loads a body model by its extension: glTF/GLB through load_gltf_file, FBX
// through the FBX body loader (an FBX without a skinned mesh, and any OBJ,
// become a static body). Fails with "{} is geen tekenbaar lichaam; gebruik
// .glb, .gltf, .fbx of .obj" (the path), the message of the loader chosen, or
// that of equipment::check_joint_paths for a skinned body whose joint paths
// hold more than equipment::kMaxJointPathsBytes together.
Result<PreviewCharacter> load_body_file(const std::filesystem::path& path);

// Imports the file as one rigid part of a throw-away preset (vertex limit
// 1,000,000) and gathers its meshes into a static body with the given source
// kind ("OBJ" or "FBX") and note. Import errors read "statisch {kind}-lichaam: {}".
Result<PreviewCharacter> load_static_rigid(const std::filesystem::path& path, std::string_view kind,
                                           std::string_view note);

}  // namespace vtr::preview
