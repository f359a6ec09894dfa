// The glTF/GLB document reader and the one adapter of the glTF reader library.
// The library parses the document; every file it asks for goes through the
// bounded, folder-confined reads below, images are only probed here (decoded
// when a surface uses them), and the library's model becomes our GltfDocument.
#include "character/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "character/preview_gltf_internal.hpp"
#include "project/digest.hpp"
#include "project/files.hpp"
#include "project/jpeg.hpp"
#include "project/json.hpp"
#include "project/os_error.hpp"
#include "project/png.hpp"
#include "project/text.hpp"

// The reader reads nothing by itself: no default file system, no default
// image decoder, no image writer.
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_FS
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#include <fstream>  // the reader's writer needs it even without a file system
#include <tiny_gltf.h>

namespace vtr::preview {

namespace fs = std::filesystem;

// The accessor decoder names glTF's component types itself; they are the reader's.
static_assert(detail::kComponentByte == TINYGLTF_COMPONENT_TYPE_BYTE &&
              detail::kComponentUnsignedByte == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
              detail::kComponentShort == TINYGLTF_COMPONENT_TYPE_SHORT &&
              detail::kComponentUnsignedShort == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
              detail::kComponentUnsignedInt == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT &&
              detail::kComponentFloat == TINYGLTF_COMPONENT_TYPE_FLOAT);

using detail::import_unguarded;
using detail::kImageDecoderLimit;
using detail::refused;

namespace {

// Deeper JSON than any glTF document needs; the reader converts extras
// recursively, so nesting is bounded before it parses.
constexpr std::size_t kMaxJsonDepth = 128;

// Extensions a file may require: the reader understands these.
constexpr std::string_view kKnownExtensions[] = {"KHR_texture_transform", "KHR_materials_specular",
                                                 "KHR_mesh_quantization"};

std::string valid(const std::string& s) { return text::make_valid_utf8(s); }

// ---- Bounded reads ----------------------------------------------------------

// Reads at most `limit` + 1 bytes from an open file; more than `limit` bytes
// means the file is too large.
Result<std::vector<std::uint8_t>> read_fd_bounded(int fd, std::uint64_t limit, std::uint64_t size_hint) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(size_hint, limit) + 1));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(last_os_error());
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > limit) break;
    }
    return bytes;
}

std::string too_large_text() {
    return fmt::format("glTF-bestand en bijbestanden samen groter dan {} bytes", kGltfReadLimit);
}

// State of one import shared with the reader's file callbacks.
struct ReadContext {
    std::string base;       // the model's folder as handed to the reader (absolute)
    std::string prefix;     // `base` joined with "/" the way the reader joins it
    std::uint64_t used = 0; // bytes read so far, model file included
    std::optional<std::string> failure;  // the first refused side file
    const GltfSideFileReader* side_reader = nullptr;  // the caller reads side files itself
};

Result<std::vector<std::uint8_t>> read_side_file(ReadContext& ctx, const std::string& joined) {
    // The reader joins the folder and the decoded URI; take the URI back.
    if (!joined.starts_with(ctx.prefix)) return Err(fmt::format("glTF-verwijzing '{}' wordt niet gevolgd", valid(joined)));
    const std::string rel = joined.substr(ctx.prefix.size());
    const std::string shown = valid(rel);
    // The URI after percent-decoding, so an encoded ".." is caught too.
    if (!files::is_plain_relative(rel)) return Err(fmt::format("glTF-verwijzing '{}' wordt niet gevolgd", shown));
    if (ctx.side_reader) {
        Result<std::vector<std::uint8_t>> bytes = (*ctx.side_reader)(rel);
        if (!bytes) return bytes.failure();
        if (bytes->size() > kGltfReadLimit - std::min(ctx.used, kGltfReadLimit)) return Err(too_large_text());
        ctx.used += bytes->size();
        return bytes;
    }

    // Confined to the model's folder after links are resolved, a regular file,
    // and within what is left of the read budget.
    const std::uint64_t remaining = kGltfReadLimit - std::min(ctx.used, kGltfReadLimit);
    Result<std::vector<std::uint8_t>, files::SideError> bytes = files::read_confined_bytes(ctx.base, rel, remaining);
    if (!bytes) {
        const files::SideError& e = bytes.error();
        switch (e.fault) {
        case files::SideFault::Outside: return Err(fmt::format("glTF-bijbestand '{}' verlaat de modelmap", shown));
        case files::SideFault::NotRegular: return Err(fmt::format("glTF-bijbestand '{}' is geen regulier bestand", shown));
        case files::SideFault::TooLarge: return Err(too_large_text());
        case files::SideFault::NotFound:
        case files::SideFault::ReadFailed: break;
        }
        return Err(fmt::format("glTF-bijbestand '{}': {}", shown, e.os_text));
    }
    ctx.used += bytes->size();
    return std::move(*bytes);
}

// ---- Reader callbacks -----------------------------------------------------------

// Every path below the folder "exists": the read decides, so that a refusal
// is reported instead of the reader quietly looking elsewhere.
bool cb_file_exists(const std::string& path, void* user) {
    return path.starts_with(static_cast<ReadContext*>(user)->prefix);
}

std::string cb_expand_path(const std::string& path, void*) { return path; }

bool cb_read_whole_file(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
    auto& ctx = *static_cast<ReadContext*>(user);
    Result<std::vector<std::uint8_t>> bytes = read_side_file(ctx, path);
    if (!bytes) {
        if (!ctx.failure) ctx.failure = bytes.error();
        if (err) *err += bytes.error();
        return false;
    }
    *out = std::move(*bytes);
    return true;
}

bool cb_write_whole_file(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    if (err) *err += "schrijven wordt niet ondersteund";
    return false;
}

// Keeps the encoded bytes of an image named by URI; pixels are decoded only
// when a surface uses the image. Images in buffer views are taken from the
// view later with a range check: the reader hands them over unchecked.
bool cb_keep_image(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                   const unsigned char* bytes, int size, void*) {
    if (image->bufferView != -1) return true;
    if (bytes != nullptr && size > 0) image->image.assign(bytes, bytes + size);
    return true;
}

// ---- Checks before the reader parses ------------------------------------------

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The GLB container: header, a JSON chunk and an optional binary chunk that
// must lie wholly inside the declared length. The reader's own check of the
// binary chunk forgets its 8-byte chunk header, so it is checked here first.
// Returns the JSON chunk's text.
Result<std::string_view> glb_json(std::span<const std::uint8_t> data) {
    if (data.size() < 20 || std::memcmp(data.data(), "glTF", 4) != 0) return Err("dit is geen GLB");
    const std::uint64_t length = le32(data.data() + 8);
    const std::uint64_t json_length = le32(data.data() + 12);
    if (length > data.size() || 20 + json_length > length || std::memcmp(data.data() + 16, "JSON", 4) != 0) {
        return Err("de GLB heeft geen JSON-chunk");
    }
    const std::uint64_t bin_start = 20 + json_length;
    if (bin_start < length) {
        if (bin_start + 8 > length || bin_start + 8 + le32(data.data() + bin_start) > length) {
            return Err("de binaire GLB-chunk loopt voorbij het einde van het bestand");
        }
    }
    return std::string_view(reinterpret_cast<const char*>(data.data()) + 20, static_cast<std::size_t>(json_length));
}

// The model file with its JSON text made valid UTF-8. A GLB keeps its version
// and binary chunk; its JSON chunk is padded with spaces to 4 bytes again and
// the lengths follow. `json` is the text glb_json found (or all of a .gltf).
std::vector<std::uint8_t> with_valid_json(std::span<const std::uint8_t> data, std::string_view json, bool binary) {
    std::string text = text::make_valid_utf8(json);
    if (!binary) return std::vector<std::uint8_t>(text.begin(), text.end());
    while (text.size() % 4 != 0) text.push_back(' ');
    const std::size_t length = le32(data.data() + 8);
    const std::span<const std::uint8_t> rest = data.subspan(20 + json.size(), length - 20 - json.size());
    std::vector<std::uint8_t> out(data.begin(), data.begin() + 8);
    const auto put32 = [&](std::uint64_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(20 + text.size() + rest.size());
    put32(text.size());
    out.insert(out.end(), data.begin() + 16, data.begin() + 20);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A non-negative integer member of a JSON object.
std::optional<std::uint64_t> uint_member(const json::Value& object, std::string_view key, std::optional<std::uint64_t> absent) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    if (v == nullptr) return absent;
    if (v->type != json::Type::UInt) return std::nullopt;
    return v->uint;
}

// Every image stored in a buffer view lies inside the view's buffer. The
// reader hands such an image to its callback as a pointer into the buffer
// without checking the range, so it is checked on the document's JSON first.
// A buffer's data is exactly its declared byteLength once the reader has it.
Status check_image_views(const json::Value& outline) {
    const json::Value* images = outline.find("images");
    if (images == nullptr || !images->is_array()) return {};
    const json::Value* views = outline.find("bufferViews");
    const json::Value* buffers = outline.find("buffers");
    for (std::size_t i = 0; i < images->items.size(); ++i) {
        const json::Value& image = images->items[i];
        if (!image.is_object() || image.find("bufferView") == nullptr) continue;
        const auto outside = [&] { return Err(fmt::format("glTF-afbeelding {} ligt buiten zijn buffer", i)); };
        const std::optional<std::uint64_t> view_index = uint_member(image, "bufferView", std::nullopt);
        if (!view_index || views == nullptr || !views->is_array() || *view_index >= views->items.size()) return outside();
        const json::Value& view = views->items[static_cast<std::size_t>(*view_index)];
        const std::optional<std::uint64_t> buffer_index = uint_member(view, "buffer", std::nullopt);
        const std::optional<std::uint64_t> offset = uint_member(view, "byteOffset", 0);
        const std::optional<std::uint64_t> length = uint_member(view, "byteLength", std::nullopt);
        if (!buffer_index || !offset || !length || buffers == nullptr || !buffers->is_array() ||
            *buffer_index >= buffers->items.size()) {
            return outside();
        }
        const std::optional<std::uint64_t> size =
            uint_member(buffers->items[static_cast<std::size_t>(*buffer_index)], "byteLength", std::nullopt);
        if (!size || *offset > *size || *length > *size - *offset) return outside();
    }
    return {};
}

// ---- From the reader's model to the document ----------------------------------

// The reader's -1 means "absent"; any other negative index can never be valid.
std::optional<std::size_t> opt_index(int i) {
    if (i == -1) return std::nullopt;
    if (i < 0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(i);
}
std::size_t index(int i) {
    return i < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(i);
}
std::uint32_t tex_set(int i) { return i < 0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(i); }
std::uint32_t tex_set_number(double v) {
    return v >= 0 && v < 4294967295.0 ? static_cast<std::uint32_t>(v) : std::numeric_limits<std::uint32_t>::max();
}

std::optional<double> number_at(const tinygltf::Value& object, const char* key) {
    if (!object.IsObject() || !object.Has(key)) return std::nullopt;
    const tinygltf::Value& v = object.Get(key);
    if (!v.IsNumber()) return std::nullopt;
    return v.GetNumberAsDouble();
}

std::optional<Vec2> pair_at(const tinygltf::Value& object, const char* key) {
    if (!object.IsObject() || !object.Has(key)) return std::nullopt;
    const tinygltf::Value& v = object.Get(key);
    if (!v.IsArray() || v.ArrayLen() != 2 || !v.Get(0).IsNumber() || !v.Get(1).IsNumber()) return std::nullopt;
    return Vec2{static_cast<float>(v.Get(0).GetNumberAsDouble()), static_cast<float>(v.Get(1).GetNumberAsDouble())};
}

std::optional<GltfTextureTransform> texture_transform(const tinygltf::ExtensionMap& extensions) {
    const auto it = extensions.find("KHR_texture_transform");
    if (it == extensions.end() || !it->second.IsObject()) return std::nullopt;
    const tinygltf::Value& ext = it->second;
    GltfTextureTransform t;
    if (auto v = pair_at(ext, "offset")) t.offset = *v;
    if (auto v = number_at(ext, "rotation")) t.rotation = static_cast<float>(*v);
    if (auto v = pair_at(ext, "scale")) t.scale = *v;
    if (auto v = number_at(ext, "texCoord")) t.tex_coord = tex_set_number(*v);
    return t;
}

std::optional<GltfTextureRef> texture_ref(int texture, int tex_coord, const tinygltf::ExtensionMap& extensions) {
    if (texture == -1) return std::nullopt;
    return GltfTextureRef{index(texture), tex_set(tex_coord), texture_transform(extensions)};
}

std::optional<GltfSpecular> specular_extension(const tinygltf::ExtensionMap& extensions) {
    const auto it = extensions.find("KHR_materials_specular");
    if (it == extensions.end() || !it->second.IsObject()) return std::nullopt;
    const tinygltf::Value& ext = it->second;
    GltfSpecular s;
    if (auto v = number_at(ext, "specularFactor")) s.factor = static_cast<float>(*v);
    if (ext.Has("specularTexture")) {
        const tinygltf::Value& tex = ext.Get("specularTexture");
        if (const auto i = number_at(tex, "index")) {
            tinygltf::ExtensionMap inner;
            if (tex.Has("extensions") && tex.Get("extensions").IsObject()) {
                const tinygltf::Value& exts = tex.Get("extensions");
                for (const std::string& key : exts.Keys()) inner[key] = exts.Get(key);
            }
            GltfTextureRef ref;
            ref.texture = *i >= 0 && *i < 4294967296.0 ? static_cast<std::size_t>(*i) : std::numeric_limits<std::size_t>::max();
            if (const auto tc = number_at(tex, "texCoord")) ref.tex_coord = tex_set_number(*tc);
            ref.transform = texture_transform(inner);
            s.texture = ref;
        }
    }
    return s;
}

Result<Vec3> vec3_of(const std::vector<double>& v, Vec3 fallback) {
    if (v.empty()) return fallback;
    if (v.size() != 3) return refused();
    return Vec3{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// A node matrix as translation, rotation and scale (T·R·S); a mirroring
// matrix puts the sign on the z scale.
void decompose(const std::vector<double>& m, GltfNode& node) {
    node.translation = {static_cast<float>(m[12]), static_cast<float>(m[13]), static_cast<float>(m[14])};
    double c[3][3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
    auto len = [](const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    const double det = c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) -
                       c[1][0] * (c[0][1] * c[2][2] - c[0][2] * c[2][1]) +
                       c[2][0] * (c[0][1] * c[1][2] - c[0][2] * c[1][1]);
    double s[3] = {len(c[0]), len(c[1]), len(c[2])};
    if (det < 0) s[2] = -s[2];
    node.scale = {static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2])};

    // Unit axes; an axis of zero scale is rebuilt from the other two.
    int zero = 0;
    for (int i = 0; i < 3; ++i) {
        if (s[i] != 0.0) {
            for (double& x : c[i]) x /= s[i];
        } else {
            ++zero;
        }
    }
    if (zero > 1) {
        node.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
        return;
    }
    auto cross_into = [](double* out, const double* a, const double* b) {
        out[0] = a[1] * b[2] - a[2] * b[1];
        out[1] = a[2] * b[0] - a[0] * b[2];
        out[2] = a[0] * b[1] - a[1] * b[0];
    };
    if (s[0] == 0.0) cross_into(c[0], c[1], c[2]);
    if (s[1] == 0.0) cross_into(c[1], c[2], c[0]);
    if (s[2] == 0.0) cross_into(c[2], c[0], c[1]);

    // Rotation matrix to quaternion; r(row, col) = c[col][row].
    auto r = [&](int row, int col) { return c[col][row]; };
    double x, y, z, w;
    const double trace = r(0, 0) + r(1, 1) + r(2, 2);
    if (trace > 0) {
        const double k = std::sqrt(trace + 1.0) * 2.0;
        w = 0.25 * k; x = (r(2, 1) - r(1, 2)) / k; y = (r(0, 2) - r(2, 0)) / k; z = (r(1, 0) - r(0, 1)) / k;
    } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
        const double k = std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2)) * 2.0;
        w = (r(2, 1) - r(1, 2)) / k; x = 0.25 * k; y = (r(0, 1) + r(1, 0)) / k; z = (r(0, 2) + r(2, 0)) / k;
    } else if (r(1, 1) > r(2, 2)) {
        const double k = std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2)) * 2.0;
        w = (r(0, 2) - r(2, 0)) / k; x = (r(0, 1) + r(1, 0)) / k; y = 0.25 * k; z = (r(1, 2) + r(2, 1)) / k;
    } else {
        const double k = std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1)) * 2.0;
        w = (r(1, 0) - r(0, 1)) / k; x = (r(0, 2) + r(2, 0)) / k; y = (r(1, 2) + r(2, 1)) / k; z = 0.25 * k;
    }
    node.rotation = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(w)};
}

Result<GltfNode> convert_node(const tinygltf::Node& in) {
    GltfNode node;
    node.name = valid(in.name);
    for (int child : in.children) node.children.push_back(index(child));
    node.mesh = opt_index(in.mesh);
    node.skin = opt_index(in.skin);
    if (!in.matrix.empty()) {
        if (in.matrix.size() != 16) return refused();
        decompose(in.matrix, node);
        return node;
    }
    Result<Vec3> t = vec3_of(in.translation, node.translation);
    Result<Vec3> s = vec3_of(in.scale, node.scale);
    if (!t || !s || (!in.rotation.empty() && in.rotation.size() != 4)) return refused();
    node.translation = *t;
    node.scale = *s;
    if (!in.rotation.empty()) {
        node.rotation = {static_cast<float>(in.rotation[0]), static_cast<float>(in.rotation[1]),
                         static_cast<float>(in.rotation[2]), static_cast<float>(in.rotation[3])};
    }
    return node;
}

Result<GltfMaterial> convert_material(const tinygltf::Material& in) {
    GltfMaterial m;
    m.name = valid(in.name);
    const auto& pbr = in.pbrMetallicRoughness;
    if (!pbr.baseColorFactor.empty()) {
        if (pbr.baseColorFactor.size() != 4) return refused();
        for (int i = 0; i < 4; ++i) m.base_color[i] = static_cast<float>(pbr.baseColorFactor[i]);
    }
    m.base_color_texture = texture_ref(pbr.baseColorTexture.index, pbr.baseColorTexture.texCoord,
                                       pbr.baseColorTexture.extensions);
    m.normal_texture = texture_ref(in.normalTexture.index, in.normalTexture.texCoord, in.normalTexture.extensions);
    if (in.alphaMode.empty() || in.alphaMode == "OPAQUE") m.alpha_mode = GltfAlphaMode::Opaque;
    else if (in.alphaMode == "MASK") m.alpha_mode = GltfAlphaMode::Mask;
    else if (in.alphaMode == "BLEND") m.alpha_mode = GltfAlphaMode::Blend;
    else return refused();
    m.alpha_cutoff = static_cast<float>(in.alphaCutoff);
    m.specular = specular_extension(in.extensions);
    m.double_sided = in.doubleSided;
    return m;
}

std::optional<GltfAccessorType> accessor_type(int type) {
    switch (type) {
        case TINYGLTF_TYPE_SCALAR: return GltfAccessorType::Scalar;
        case TINYGLTF_TYPE_VEC2: return GltfAccessorType::Vec2;
        case TINYGLTF_TYPE_VEC3: return GltfAccessorType::Vec3;
        case TINYGLTF_TYPE_VEC4: return GltfAccessorType::Vec4;
        case TINYGLTF_TYPE_MAT2: return GltfAccessorType::Mat2;
        case TINYGLTF_TYPE_MAT3: return GltfAccessorType::Mat3;
        case TINYGLTF_TYPE_MAT4: return GltfAccessorType::Mat4;
        default: return std::nullopt;
    }
}

Result<GltfAnimation> convert_animation(const tinygltf::Animation& in) {
    GltfAnimation a;
    a.name = valid(in.name);
    for (const tinygltf::AnimationChannel& c : in.channels) {
        GltfChannel channel;
        channel.sampler = index(c.sampler);
        channel.node = opt_index(c.target_node);
        if (c.target_path == "translation") channel.path = GltfPath::Translation;
        else if (c.target_path == "rotation") channel.path = GltfPath::Rotation;
        else if (c.target_path == "scale") channel.path = GltfPath::Scale;
        else if (c.target_path == "weights") channel.path = GltfPath::Weights;
        else channel.path = GltfPath::Other;
        a.channels.push_back(channel);
    }
    for (const tinygltf::AnimationSampler& s : in.samplers) {
        GltfSampler sampler;
        sampler.input = index(s.input);
        sampler.output = index(s.output);
        if (s.interpolation.empty() || s.interpolation == "LINEAR") sampler.interpolation = Interpolation::Linear;
        else if (s.interpolation == "STEP") sampler.interpolation = Interpolation::Step;
        else if (s.interpolation == "CUBICSPLINE") sampler.interpolation = Interpolation::CubicSpline;
        else return refused();
        a.samplers.push_back(sampler);
    }
    return a;
}

// The encoded bytes of a document's images, each distinct run of bytes held
// once, whether it comes from buffer views, files or data URIs. Every
// distinct buffer view range, and every file or data URI image of bytes not
// held yet, counts against the read bound before its bytes are hashed or
// copied: views of one buffer at one offset with ever other lengths stop at
// the bound instead of copying the buffer many times over.
class ImageBytes {
public:
    using Held = std::shared_ptr<const std::vector<std::uint8_t>>;

    // The bytes of a buffer view range (checked by the caller); none once the
    // range would take the images past the bound.
    std::optional<Held> of_view(const std::vector<std::uint8_t>& buffer, std::size_t buffer_index,
                                std::uint64_t offset, std::uint64_t length) {
        const auto key = std::tuple(buffer_index, offset, length);
        if (const auto known = views_.find(key); known != views_.end()) return known->second;
        if (!count(length)) return std::nullopt;
        const std::span<const std::uint8_t> bytes(buffer.data() + static_cast<std::size_t>(offset),
                                                  static_cast<std::size_t>(length));
        const digest::Digest sum = digest::sha256(bytes);
        Held held = equal_to(sum);
        if (!held) held = keep(sum, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        views_.emplace(key, held);
        return held;
    }
    // The bytes the reader read for an image named by URI; none once they
    // would take the images past the bound.
    std::optional<Held> of_file(std::vector<std::uint8_t>&& bytes) {
        const digest::Digest sum = digest::sha256(bytes);
        if (Held held = equal_to(sum)) return held;
        if (!count(bytes.size())) return std::nullopt;
        return keep(sum, std::move(bytes));
    }

private:
    bool count(std::uint64_t length) {
        if (length > kGltfReadLimit - total_) return false;
        total_ += length;
        return true;
    }
    // Equal bytes are found by their digest, which no file can make collide:
    // one pass over the bytes, however many images came before.
    Held equal_to(const digest::Digest& sum) const {
        const auto known = by_digest_.find(sum);
        return known == by_digest_.end() ? nullptr : known->second;
    }
    Held keep(const digest::Digest& sum, std::vector<std::uint8_t>&& bytes) {
        return by_digest_.emplace(sum, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))).first->second;
    }

    std::map<std::tuple<std::size_t, std::uint64_t, std::uint64_t>, Held> views_;
    std::map<digest::Digest, Held> by_digest_;
    std::uint64_t total_ = 0;
};

// The image's encoded bytes (from its buffer view, range-checked) and the
// facts its header gives. A header that cannot be read refuses the document.
Result<GltfImage> convert_image(tinygltf::Image& in, std::size_t image_index, const GltfDocument& doc,
                                ImageBytes& held) {
    GltfImage image;
    image.name = valid(in.name);
    image.uri = valid(in.uri);
    image.buffer_view = opt_index(in.bufferView);
    image.mime_type = valid(in.mimeType);
    if (image.buffer_view) {
        if (*image.buffer_view >= doc.buffer_views.size()) return refused();
        const GltfBufferView& view = doc.buffer_views[*image.buffer_view];
        if (view.buffer >= doc.buffers.size()) return refused();
        const std::vector<std::uint8_t>& buffer = doc.buffers[view.buffer];
        if (view.byte_offset > buffer.size() || view.byte_length > buffer.size() - view.byte_offset) return refused();
        std::optional<ImageBytes::Held> bytes = held.of_view(buffer, view.buffer, view.byte_offset, view.byte_length);
        if (!bytes) return Err(fmt::format("glTF-afbeeldingen zijn samen groter dan {} bytes", kGltfReadLimit));
        image.encoded = std::move(*bytes);
    } else {
        std::optional<ImageBytes::Held> bytes = held.of_file(std::move(in.image));
        if (!bytes) return Err(fmt::format("glTF-afbeeldingen zijn samen groter dan {} bytes", kGltfReadLimit));
        image.encoded = std::move(*bytes);
    }

    // PNG and JPEG, the two image formats of glTF 2.0, told apart by their signatures.
    const auto unreadable = [&](std::string_view reason) {
        return Err(fmt::format("glTF-afbeelding {} kan niet worden gelezen: {}", image_index, reason));
    };
    const std::vector<std::uint8_t>& encoded = *image.encoded;
    if (encoded.empty()) return unreadable("geen gegevens");
    if (jpeg::looks_like_jpeg(encoded)) {
        Result<jpeg::Header> header = jpeg::read_header(encoded);
        if (!header) return unreadable(text::library_message(header.error()));
        image.width = header->width;
        image.height = header->height;
        image.channels = header->channels;
        image.bits = 8;
        return image;
    }
    Result<png::Header> header = png::read_header(encoded, kImageDecoderLimit);
    if (!header) return unreadable(text::library_message(header.error()));
    image.width = header->width;
    image.height = header->height;
    switch (header->colour_type) {
        case png::ColourType::Gray: image.channels = header->has_transparency ? 2 : 1; break;
        case png::ColourType::GrayAlpha: image.channels = 2; break;
        case png::ColourType::Rgb:
        case png::ColourType::Indexed: image.channels = header->has_transparency ? 4 : 3; break;
        case png::ColourType::Rgba: image.channels = 4; break;
    }
    image.bits = header->bit_depth == 16 ? 16 : 8;
    return image;
}

Result<GltfDocument> convert(tinygltf::Model& model) {
    GltfDocument doc;
    doc.buffers.reserve(model.buffers.size());
    for (tinygltf::Buffer& b : model.buffers) doc.buffers.push_back(std::move(b.data));
    for (const tinygltf::BufferView& v : model.bufferViews) {
        doc.buffer_views.push_back({index(v.buffer), v.byteOffset, v.byteLength,
                                    static_cast<std::uint32_t>(std::min<std::size_t>(v.byteStride, 0xffffffffu))});
    }
    for (const tinygltf::Accessor& a : model.accessors) {
        GltfAccessor acc;
        acc.buffer_view = opt_index(a.bufferView);
        acc.byte_offset = a.byteOffset;
        acc.component_type = a.componentType < 0 ? 0 : static_cast<std::uint32_t>(a.componentType);
        acc.normalized = a.normalized;
        acc.count = a.count;
        const std::optional<GltfAccessorType> type = accessor_type(a.type);
        if (!type) return refused();
        acc.type = *type;
        if (a.sparse.isSparse) {
            if (a.sparse.count < 0 || a.sparse.indices.byteOffset < 0 || a.sparse.values.byteOffset < 0) return refused();
            acc.sparse = GltfSparse{static_cast<std::uint64_t>(a.sparse.count), index(a.sparse.indices.bufferView),
                                    static_cast<std::uint64_t>(a.sparse.indices.byteOffset),
                                    a.sparse.indices.componentType < 0 ? 0u : static_cast<std::uint32_t>(a.sparse.indices.componentType),
                                    index(a.sparse.values.bufferView),
                                    static_cast<std::uint64_t>(a.sparse.values.byteOffset)};
        }
        doc.accessors.push_back(acc);
    }
    ImageBytes held;
    for (std::size_t i = 0; i < model.images.size(); ++i) {
        Result<GltfImage> image = convert_image(model.images[i], i, doc, held);
        if (!image) return image.failure();
        doc.images.push_back(std::move(*image));
    }
    for (const tinygltf::Texture& t : model.textures) doc.textures.push_back({valid(t.name), opt_index(t.source)});
    for (const tinygltf::Material& m : model.materials) {
        Result<GltfMaterial> material = convert_material(m);
        if (!material) return material.failure();
        doc.materials.push_back(std::move(*material));
    }
    for (const tinygltf::Mesh& m : model.meshes) {
        GltfMesh mesh;
        mesh.name = valid(m.name);
        for (const tinygltf::Primitive& p : m.primitives) {
            GltfPrimitive primitive;
            primitive.mode = p.mode < 0 ? 0xffffffffu : static_cast<std::uint32_t>(p.mode);
            for (const auto& [name, accessor] : p.attributes) primitive.attributes.push_back({valid(name), index(accessor)});
            primitive.indices = opt_index(p.indices);
            primitive.material = opt_index(p.material);
            mesh.primitives.push_back(std::move(primitive));
        }
        doc.meshes.push_back(std::move(mesh));
    }
    for (const tinygltf::Node& n : model.nodes) {
        Result<GltfNode> node = convert_node(n);
        if (!node) return node.failure();
        doc.nodes.push_back(std::move(*node));
    }
    for (const tinygltf::Skin& s : model.skins) {
        GltfSkin skin;
        skin.name = valid(s.name);
        for (int j : s.joints) skin.joints.push_back(index(j));
        skin.inverse_bind_matrices = opt_index(s.inverseBindMatrices);
        doc.skins.push_back(std::move(skin));
    }
    for (const tinygltf::Scene& s : model.scenes) {
        GltfScene scene;
        scene.name = valid(s.name);
        for (int n : s.nodes) scene.nodes.push_back(index(n));
        doc.scenes.push_back(std::move(scene));
    }
    doc.default_scene = opt_index(model.defaultScene);
    for (const tinygltf::Animation& a : model.animations) {
        Result<GltfAnimation> animation = convert_animation(a);
        if (!animation) return animation.failure();
        doc.animations.push_back(std::move(*animation));
    }
    return doc;
}

// A parser's message made fit for a status line: every stretch it quotes
// between single quotes (a token, a number) cut to an excerpt, so that the
// cause and the place stay in view however long the offending value.
std::string reader_message(std::string_view message) {
    std::string out;
    for (std::size_t at = 0; at < message.size();) {
        const std::size_t open = message.find('\'', at);
        const std::size_t close = open == std::string_view::npos ? open : message.find('\'', open + 1);
        if (close == std::string_view::npos) {
            out += text::excerpt(message.substr(at), 4 * 256);
            break;
        }
        out.append(message.substr(at, open + 1 - at));
        out += text::excerpt(message.substr(open + 1, close - open - 1));
        out += '\'';
        at = close + 1;
    }
    return text::library_message(out);
}

// Why the outline's parser refused a document, naming the file.
std::string outline_refusal(const fs::path& file, const json::ReadError& error) {
    return fmt::format("glTF-bestand '{}': {}", valid(file.filename().native()), reader_message(error.text()));
}

// The outline's parse alone, bounded to kGltfJsonValueLimit values.
Result<json::Value, json::ReadError> outline_of(std::string_view json_text) {
    static constexpr std::string_view kChecked[] = {"buffers", "bufferViews", "images"};
    json::Bounds bounds;
    bounds.max_values = kGltfJsonValueLimit;
    bounds.root = json::Type::Object;
    bounds.root_keys = kChecked;
    json::PartialParse parsed = json::parse_partial(json_text, bounds);
    if (parsed.failure) return Err(json::locate(json_text, *parsed.failure));
    return std::move(parsed.root);
}

// Lets the reader parse the model file's bytes (read from `file`), reading
// side files through `ctx`; `outline` is gltf_outline's of the same document,
// or null.
Result<tinygltf::Model> parse_model(ReadContext& ctx, std::span<const std::uint8_t> data, const fs::path& file,
                                    const json::Value* outline) {
    // GLB or JSON text by the magic; the container and the nesting are checked
    // before the reader sees them.
    const bool binary = data.size() >= 4 && std::memcmp(data.data(), "glTF", 4) == 0;
    std::string_view json(reinterpret_cast<const char*>(data.data()), data.size());
    if (binary) {
        Result<std::string_view> chunk = glb_json(data);
        if (!chunk) return chunk.failure();
        json = *chunk;
    }
    // The reader refuses a whole document for one name that is not UTF-8;
    // such bytes become U+FFFD here, so the body's names are valid text.
    std::vector<std::uint8_t> repaired;
    if (!text::is_valid_utf8(json)) {
        repaired = with_valid_json(data, json, binary);
        data = repaired;
        json = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
        if (binary) {
            Result<std::string_view> chunk = glb_json(data);
            if (!chunk) return chunk.failure();
            json = *chunk;
        }
    }

    // The nesting and what the reader would build of the text, then the image
    // views on the outline (gltf_outline checked the text of one it made).
    // Text the outline's parser refuses is refused with its message, as the
    // import overview refuses it.
    std::optional<json::Value> own;
    if (outline == nullptr) {
        const detail::GltfTextCheck text_check = detail::check_gltf_text(json, file);
        if (text_check.depth > kMaxJsonDepth)
            return Err(fmt::format("glTF-JSON is dieper genest dan {} niveaus", kMaxJsonDepth));
        if (!text_check.refusal.empty()) return Err(text_check.refusal);
        Result<json::Value, json::ReadError> parsed = outline_of(json);
        if (!parsed) return Err(outline_refusal(file, parsed.error()));
        own = std::move(*parsed);
        outline = &*own;
    }
    if (Status views = check_image_views(*outline); !views) return views.failure();
    own.reset();

    tinygltf::TinyGLTF reader;
    reader.SetFsCallbacks({&cb_file_exists, &cb_expand_path, &cb_read_whole_file, &cb_write_whole_file, &ctx});
    reader.SetImageLoader(&cb_keep_image, nullptr);
    tinygltf::Model model;
    std::string err, warn;
    const auto size = static_cast<unsigned int>(data.size());
    const bool ok = binary ? reader.LoadBinaryFromMemory(&model, &err, &warn, data.data(), size, ctx.base)
                           : reader.LoadASCIIFromString(&model, &err, &warn, reinterpret_cast<const char*>(data.data()),
                                                        size, ctx.base);
    if (ctx.failure) return Err(*ctx.failure);
    if (!ok) {
        const std::string_view text = text::trim(err);
        return Err(text.empty() ? std::string(kGltfRefused) : reader_message(text));
    }
    return model;
}

// Values one reference to an accessor may make a reader decode.
std::uint64_t referenced_values(const GltfDocument& doc, std::size_t accessor) {
    if (accessor >= doc.accessors.size()) return 0;
    const GltfAccessor& a = doc.accessors[accessor];
    const std::uint64_t components = gltf_components(a.type);
    return a.count > kGltfValueLimit ? kGltfValueLimit + 1 : a.count * components;
}

// The values every primitive, skin and animation channel references, each
// reference counted, within kGltfValueLimit: a reader that decodes each of
// them once stays within it, whatever counts the accessors claim.
Status check_references(const GltfDocument& doc) {
    std::uint64_t total = 0;
    bool over = false;
    const auto add = [&](std::size_t accessor) {
        total += referenced_values(doc, accessor);
        over = over || total > kGltfValueLimit;
    };
    for (const GltfMesh& mesh : doc.meshes) {
        for (const GltfPrimitive& primitive : mesh.primitives) {
            for (const GltfAttribute& attribute : primitive.attributes) add(attribute.accessor);
            if (primitive.indices) add(*primitive.indices);
            if (over) break;
        }
    }
    for (const GltfSkin& skin : doc.skins) {
        if (skin.inverse_bind_matrices) add(*skin.inverse_bind_matrices);
    }
    for (const GltfAnimation& animation : doc.animations) {
        for (const GltfChannel& channel : animation.channels) {
            if (channel.sampler >= animation.samplers.size()) continue;
            add(animation.samplers[channel.sampler].input);
            add(animation.samplers[channel.sampler].output);
            if (over) break;
        }
    }
    if (over) return Err(fmt::format("glTF-bestand verwijst naar meer dan {} accessorwaarden", kGltfValueLimit));
    return {};
}

// The document, unless the file requires an extension the reader does not
// know or its surfaces would decode more pixels than a body may hold.
Result<GltfDocument> convert_checked(tinygltf::Model& model, const fs::path& file,
                                     const texture_budget::Rule* textures = nullptr) {
    // A file that requires an extension this reader does not know cannot be
    // shown as its author meant (compressed geometry would read as zeros).
    for (const std::string& required : model.extensionsRequired) {
        if (std::find(std::begin(kKnownExtensions), std::end(kKnownExtensions), required) == std::end(kKnownExtensions)) {
            return Err(fmt::format("glTF vereist de niet-ondersteunde extensie '{}'", valid(required)));
        }
    }
    Result<GltfDocument> doc = convert(model);
    if (!doc) return doc;
    if (Status budget = check_references(*doc); !budget) return budget.failure();
    const texture_budget::Rule rule = textures ? *textures : gltf_body_texture_rule(file);
    if (Status fits = detail::check_surface_textures(*doc, rule); !fits) return fits.failure();
    return doc;
}

}  // namespace

// Reads the model file and lets the reader parse it; may throw from inside
// the reader (the guards below catch it).
Result<GltfDocument> detail::import_unguarded(const fs::path& path, const texture_budget::Rule* textures) {
    ReadContext ctx;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return Err(fmt::format("glTF-bestand kan niet worden geopend: {}", os_error_text(ec.value())));
    ctx.base = absolute.parent_path().string();
    ctx.prefix = ctx.base.ends_with('/') ? ctx.base : ctx.base + "/";

    // The model file itself, bounded like everything it names.
    files::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return Err(fmt::format("glTF-bestand kan niet worden geopend: {}", last_os_error()));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Err(fmt::format("glTF-bestand kan niet worden geopend: {}", last_os_error()));
    if (!S_ISREG(st.st_mode)) return Err("glTF-bestand is geen regulier bestand");
    Result<std::vector<std::uint8_t>> data = read_fd_bounded(file.fd, kGltfReadLimit, static_cast<std::uint64_t>(st.st_size));
    if (!data) return Err(fmt::format("glTF-bestand kan niet worden gelezen: {}", data.error()));
    if (data->size() > kGltfReadLimit) return Err(too_large_text());
    ctx.used = data->size();

    Result<tinygltf::Model> model = parse_model(ctx, *data, path, nullptr);
    if (!model) return model.failure();
    data = std::vector<std::uint8_t>{};
    return convert_checked(*model, path, textures);
}

namespace {

// Reads a document the caller has read already; side files through its reader.
Result<GltfDocument> import_bytes_unguarded(std::span<const std::uint8_t> data, const fs::path& path,
                                            const GltfSideFileReader& read_side_file, const json::Value* outline) {
    ReadContext ctx;
    ctx.side_reader = &read_side_file;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return Err(fmt::format("glTF-bestand kan niet worden geopend: {}", os_error_text(ec.value())));
    ctx.base = absolute.parent_path().string();
    ctx.prefix = ctx.base.ends_with('/') ? ctx.base : ctx.base + "/";
    if (data.size() > kGltfReadLimit) return Err(too_large_text());
    ctx.used = data.size();

    Result<tinygltf::Model> model = parse_model(ctx, data, path, outline);
    if (!model) return model.failure();
    return convert_checked(*model, path);
}

}  // namespace

Result<json::Value> gltf_outline(std::string_view json_text, const fs::path& file) {
    if (std::string refusal = detail::check_gltf_text(json_text, file).refusal; !refusal.empty())
        return Err(std::move(refusal));
    Result<json::Value, json::ReadError> parsed = outline_of(json_text);
    if (!parsed) return Err(outline_refusal(file, parsed.error()));
    return std::move(*parsed);
}

Result<GltfDocument> gltf_import_guarded(const fs::path& path) {
    try {
        return import_unguarded(path);
    } catch (...) {
        return refused();
    }
}

Result<GltfDocument> gltf_import_bytes(std::span<const std::uint8_t> data, const fs::path& path,
                                       const GltfSideFileReader& read_side_file, const json::Value* outline) {
    try {
        return import_bytes_unguarded(data, path, read_side_file, outline);
    } catch (...) {
        return refused();
    }
}

}  // namespace vtr::preview
