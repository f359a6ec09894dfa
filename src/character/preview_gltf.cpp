// The glTF/GLB body loader and the one adapter of the glTF reader library.
// The library parses the document; every file it asks for goes through the
// bounded, folder-confined reads below, images are only probed here and
// decoded when a surface uses them, and accessors are decoded by this file
// with bounds checks because the library validates neither indices nor ranges.
#include "character/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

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

// load copies accessor bytes straight into native integers and floats without swapping them, so a
// big-endian build would decode wrong values. le32 assembles its value by shifts and does not
// depend on this.
static_assert(std::endian::native == std::endian::little, "accessor data is read as little-endian");

namespace vtr::preview {

namespace fs = std::filesystem;

namespace {

// Applies to each side separately. At the limit a decoded RGBA8 texture takes 2048 × 2048 × 4
// bytes, which is 16 MiB; a side of 2049 is refused.
constexpr std::uint32_t kMaxTextureSide = 2048;
// Chunks and working memory of the PNG decoder: a 2048×2048 image at 16 bits
// per sample with room for its rows.
constexpr std::size_t kImageDecoderLimit = std::size_t{80} << 20;
// Deeper JSON than any glTF document needs; the reader converts extras
// recursively, so nesting is bounded before it parses.
constexpr std::size_t kMaxJsonDepth = 128;
// Values one accessor may decode to: an accessor without a buffer view is all
// zeros and could otherwise claim any count.
constexpr std::uint64_t kMaxAccessorValues = kGltfValueLimit;

// Extensions a file may require: the reader understands these.
constexpr std::string_view kKnownExtensions[] = {"KHR_texture_transform", "KHR_materials_specular",
                                                 "KHR_mesh_quantization"};

// The general refusal, used where a document is malformed in a way that gets no message of its
// own, and for exceptions caught at the entry points.
Unexpected<std::string> refused() { return Err(std::string(kGltfRefused)); }

// parse_model already repairs the JSON text, but a percent-decoded URI can bring in new bytes that
// are not UTF-8, so text is repaired again before it enters a message or the document.
std::string valid(const std::string& s) { return text::make_valid_utf8(s); }

// ---- Bounded reads ----------------------------------------------------------

// Reads at most `limit` + 1 bytes from an open file; more than `limit` bytes
// means the file is too large.
Result<std::vector<std::uint8_t>> read_fd_bounded(int fd, std::uint64_t limit, std::uint64_t size_hint) {
    std::vector<std::uint8_t> bytes;
    // The hint comes from fstat and merely sizes the first allocation. Capping it at the limit
    // keeps a huge reported size from reserving that much memory, and the loop still reads to the
    // real end of the file.
    bytes.reserve(static_cast<std::size_t>(std::min(size_hint, limit) + 1));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            return Err(last_os_error());
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        // Going over the limit is not an error here: the loop stops and returns what it has, which
        // can be up to one chunk past the limit. The caller must compare the size with the limit
        // itself.
        if (bytes.size() > limit) break;
    }
    return bytes;
}

// One text for the model file and its side files, because both draw on the same budget and the sum
// is what went over.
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

// A plain relative path below the model's folder: not empty; no ":", "\" or
// NUL; no leading "/"; no empty, "." or ".." segment. Applied to the URI after
// percent-decoding, so an encoded ".." is caught too.
bool plain_relative(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    // The explicit length of 3 keeps the NUL in the set; built from the bare literal, the view
    // would end before it.
    if (rel.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        // Walks the path segment by segment. For "tex/../a.png" the segments are "tex" and then
        // "..", which refuses the path; a trailing slash as in "tex/" leaves an empty last segment
        // and is refused too.
        const std::string_view segment = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Turns the path the reader joined back into a relative one, checks it, and then reads through the
// caller's reader or from disk. Both routes charge the bytes to ctx.used, so later files see a
// smaller budget.
Result<std::vector<std::uint8_t>> read_side_file(ReadContext& ctx, const std::string& joined) {
    // The reader joins the folder and the decoded URI; take the URI back.
    if (!joined.starts_with(ctx.prefix)) return Err(fmt::format("glTF-verwijzing '{}' wordt niet gevolgd", valid(joined)));
    const std::string rel = joined.substr(ctx.prefix.size());
    const std::string shown = valid(rel);
    if (!plain_relative(rel)) return Err(fmt::format("glTF-verwijzing '{}' wordt niet gevolgd", shown));
    // The caller's reader receives a path that has already passed plain_relative. How much it
    // reads is its own affair, so the budget can be applied only to the bytes it returns.
    if (ctx.side_reader) {
        Result<std::vector<std::uint8_t>> bytes = (*ctx.side_reader)(rel);
        if (!bytes) return bytes.failure();
        // Taking the minimum first keeps the unsigned subtraction from wrapping. With a limit of
        // 100 and 70 used, a side file of 30 bytes still fits and one of 31 is refused.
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
        // Faults with a message of their own return from the switch. NotFound and ReadFailed leave
        // it and share the message below, which carries the operating system's text.
        switch (e.fault) {
        case files::SideFault::Outside: return Err(fmt::format("glTF-bijbestand '{}' verlaat de modelmap", shown));
        case files::SideFault::NotRegular: return Err(fmt::format("glTF-bijbestand '{}' is geen regulier bestand", shown));
        case files::SideFault::TooLarge: return Err(too_large_text());
        case files::SideFault::NotFound:
        case files::SideFault::ReadFailed: break;
        }
        return Err(fmt::format("glTF-bijbestand '{}': {}", shown, e.os_text));
    }
    // Charged only after a successful read, so a refused file costs nothing.
    ctx.used += bytes->size();
    return std::move(*bytes);
}

// ---- Reader callbacks -----------------------------------------------------------

// Every path below the folder "exists": the read decides, so that a refusal
// is reported instead of the reader quietly looking elsewhere.
bool cb_file_exists(const std::string& path, void* user) {
    return path.starts_with(static_cast<ReadContext*>(user)->prefix);
}

// Returns the path unchanged, so "~" or "$NAME" in a URI stays literal text and is not replaced
// from the environment.
std::string cb_expand_path(const std::string& path, void*) { return path; }

// Bridges the reader's file request to read_side_file. A failure is stored in the context as well
// as in the reader's error text, so that parse_model can return the exact reason.
bool cb_read_whole_file(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
    auto& ctx = *static_cast<ReadContext*>(user);
    Result<std::vector<std::uint8_t>> bytes = read_side_file(ctx, path);
    if (!bytes) {
        // The first refusal is kept; later ones would hide the file that caused the trouble.
        if (!ctx.failure) ctx.failure = bytes.error();
        if (err) *err += bytes.error();
        return false;
    }
    *out = std::move(*bytes);
    return true;
}

// Fills the write slot of the callback table. Loading has no use for writing, so a call is
// answered with a failure.
bool cb_write_whole_file(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    if (err) *err += "schrijven wordt niet ondersteund";
    return false;
}

// Keeps the encoded bytes of an image named by URI; pixels are decoded only
// when a surface uses the image. Images in buffer views are taken from the
// view later with a range check: the reader hands them over unchecked.
bool cb_keep_image(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                   const unsigned char* bytes, int size, void*) {
    // Returning true without copying lets parsing go on. convert_image later takes these bytes
    // from the buffer view.
    if (image->bufferView != -1) return true;
    // An image without data is left empty rather than failed here; convert_image then refuses it
    // with its index in the message.
    if (bytes != nullptr && size > 0) image->image.assign(bytes, bytes + size);
    return true;
}

// ---- Checks before the reader parses ------------------------------------------

std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before it is shifted, because a high byte shifted by 24 as a signed int
    // would not fit. The bytes 01 02 00 00 give 1 + 2 × 256 = 513.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The GLB container: header, a JSON chunk and an optional binary chunk that
// must lie wholly inside the declared length. The reader's own check of the
// binary chunk forgets its 8-byte chunk header, so it is checked here first.
// Returns the JSON chunk's text.
Result<std::string_view> glb_json(std::span<const std::uint8_t> data) {
    // Twenty bytes are the 12-byte file header plus the 8-byte header of the first chunk, so the
    // reads at offsets 8, 12 and 16 stay in range.
    if (data.size() < 20 || std::memcmp(data.data(), "glTF", 4) != 0) return Err("dit is geen GLB");
    // Held in 64 bits so that 20 + json_length cannot wrap when the file states a length near the
    // 32-bit maximum.
    const std::uint64_t length = le32(data.data() + 8);
    const std::uint64_t json_length = le32(data.data() + 12);
    // The declared length may be smaller than the data but not larger, and the JSON chunk must end
    // within it.
    if (length > data.size() || 20 + json_length > length || std::memcmp(data.data() + 16, "JSON", 4) != 0) {
        return Err("de GLB heeft geen JSON-chunk");
    }
    const std::uint64_t bin_start = 20 + json_length;
    if (bin_start < length) {
        // The first test must hold before the second reads the chunk's length field. With length
        // 100 and json_length 60, bin_start is 80, the chunk header ends at 88, and the chunk may
        // hold at most 12 bytes.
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
    // The repair can change the length: a single bad byte becomes the three bytes of U+FFFD. A
    // 60-byte text with one such byte grows to 62 and is padded to 64, which is why the
    // container's lengths are rewritten.
    std::string text = text::make_valid_utf8(json);
    if (!binary) return std::vector<std::uint8_t>(text.begin(), text.end());
    while (text.size() % 4 != 0) text.push_back(' ');
    const std::size_t length = le32(data.data() + 8);
    // What follows the JSON chunk up to the declared length, that is, the binary chunk with its
    // header. The subtraction cannot wrap because glb_json has accepted the container first.
    const std::span<const std::uint8_t> rest = data.subspan(20 + json.size(), length - 20 - json.size());
    // Keeps the magic and the version; the total length that follows them is written anew.
    std::vector<std::uint8_t> out(data.begin(), data.begin() + 8);
    const auto put32 = [&](std::uint64_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // Total length, JSON length and chunk type must come in this order, since that is the layout
    // glb_json and the reader expect. The chunk type is copied from offset 16 of the original.
    put32(20 + text.size() + rest.size());
    put32(text.size());
    out.insert(out.end(), data.begin() + 16, data.begin() + 20);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Scans the text once without recursion, so the check itself cannot exhaust the stack on the
// nesting it is there to refuse.
Status check_json_depth(std::string_view json) {
    std::size_t depth = 0;
    // Brackets inside strings are plain text and must not count towards the depth.
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            // Skips the character after a backslash, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Incremented before the comparison: level 128 passes and level 129 is refused.
            if (++depth > kMaxJsonDepth) return Err(fmt::format("glTF-JSON is dieper genest dan {} niveaus", kMaxJsonDepth));
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket at depth 0 is ignored by the condition above, which keeps the
            // unsigned counter from wrapping. Whether brackets match is for the parser to judge.
            --depth;
        }
    }
    return {};
}

// A non-negative integer member of a JSON object.
std::optional<std::uint64_t> uint_member(const json::Value& object, std::string_view key, std::optional<std::uint64_t> absent) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    if (v == nullptr) return absent;
    // Three outcomes are kept apart: a missing member gives `absent`, a non-negative integer gives
    // its value, and any other type gives nothing. A missing byteOffset can thus count as 0 while
    // a negative one is refused.
    if (v->type != json::Type::UInt) return std::nullopt;
    return v->uint;
}

// Every image stored in a buffer view lies inside the view's buffer. The
// reader hands such an image to its callback as a pointer into the buffer
// without checking the range, so it is checked on the document's JSON first.
// A buffer's data is exactly its declared byteLength once the reader has it.
Status check_image_views(std::string_view json_text) {
    // Documents without this text are spared the extra JSON parse. The search also matches
    // "bufferViews", so a file with views but no embedded images still goes through the loop
    // below.
    if (json_text.find("bufferView") == std::string_view::npos) return {};
    Result<json::Value> root = json::parse(json_text);
    if (!root) return refused();
    const json::Value* images = root->find("images");
    if (images == nullptr || !images->is_array()) return {};
    const json::Value* views = root->find("bufferViews");
    const json::Value* buffers = root->find("buffers");
    for (std::size_t i = 0; i < images->items.size(); ++i) {
        const json::Value& image = images->items[i];
        if (!image.is_object() || image.find("bufferView") == nullptr) continue;
        // Missing views, wrong types and ranges past the end share this message, which names the
        // image by its position in the document.
        const auto outside = [&] { return Err(fmt::format("glTF-afbeelding {} ligt buiten zijn buffer", i)); };
        const std::optional<std::uint64_t> view_index = uint_member(image, "bufferView", std::nullopt);
        if (!view_index || views == nullptr || !views->is_array() || *view_index >= views->items.size()) return outside();
        const json::Value& view = views->items[static_cast<std::size_t>(*view_index)];
        const std::optional<std::uint64_t> buffer_index = uint_member(view, "buffer", std::nullopt);
        // The offset is optional and defaults to 0; the buffer index and the length must be
        // present.
        const std::optional<std::uint64_t> offset = uint_member(view, "byteOffset", 0);
        const std::optional<std::uint64_t> length = uint_member(view, "byteLength", std::nullopt);
        if (!buffer_index || !offset || !length || buffers == nullptr || !buffers->is_array() ||
            *buffer_index >= buffers->items.size()) {
            return outside();
        }
        const std::optional<std::uint64_t> size =
            uint_member(buffers->items[static_cast<std::size_t>(*buffer_index)], "byteLength", std::nullopt);
        // Compares by subtraction so that offset plus length cannot wrap. With size 100, offset 90
        // and length 20, the check is 20 > 10 and the image is refused.
        if (!size || *offset > *size || *length > *size - *offset) return outside();
    }
    return {};
}

// ---- From the reader's model to the document ----------------------------------

// The reader's -1 means "absent"; any other negative index can never be valid.
std::optional<std::size_t> opt_index(int i) {
    if (i == -1) return std::nullopt;
    // The largest index is at or beyond the size of any list, so the range checks made later
    // refuse it without a separate test for negative numbers.
    if (i < 0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(i);
}
// For references that must be present. Here -1 is as invalid as any other negative number and
// becomes the same out-of-range index.
std::size_t index(int i) {
    return i < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(i);
}
// A negative set becomes the maximum, which leads to an attribute name such as TEXCOORD_4294967295
// instead of silently choosing set 0.
std::uint32_t tex_set(int i) { return i < 0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(i); }
std::uint32_t tex_set_number(double v) {
    return v >= 0 && v < 4294967295.0 ? static_cast<std::uint32_t>(v) : std::numeric_limits<std::uint32_t>::max();
}

// A missing key, a value of another type and a parent that is not an object all give nothing, so
// the callers keep their defaults for optional extension members.
std::optional<double> number_at(const tinygltf::Value& object, const char* key) {
    if (!object.IsObject() || !object.Has(key)) return std::nullopt;
    const tinygltf::Value& v = object.Get(key);
    if (!v.IsNumber()) return std::nullopt;
    return v.GetNumberAsDouble();
}

// Accepts exactly two numbers. An array of another length is treated as absent, and the caller's
// default stays.
std::optional<Vec2> pair_at(const tinygltf::Value& object, const char* key) {
    if (!object.IsObject() || !object.Has(key)) return std::nullopt;
    const tinygltf::Value& v = object.Get(key);
    if (!v.IsArray() || v.ArrayLen() != 2 || !v.Get(0).IsNumber() || !v.Get(1).IsNumber()) return std::nullopt;
    return Vec2{static_cast<float>(v.Get(0).GetNumberAsDouble()), static_cast<float>(v.Get(1).GetNumberAsDouble())};
}

// Without the extension the result is empty, and read_gltf_primitive leaves the coordinates alone.
// With it, each member that cannot be read keeps the default of GltfTextureTransform.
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

// Only -1 means no texture. Another negative index is kept as an out-of-range reference, which
// later fails in gltf_texture instead of passing for an untextured material.
std::optional<GltfTextureRef> texture_ref(int texture, int tex_coord, const tinygltf::ExtensionMap& extensions) {
    if (texture == -1) return std::nullopt;
    return GltfTextureRef{index(texture), tex_set(tex_coord), texture_transform(extensions)};
}

// Reads the extension by hand from the reader's generic values. Factor and texture are
// independent: a texture entry without a usable index is dropped while the factor is kept.
std::optional<GltfSpecular> specular_extension(const tinygltf::ExtensionMap& extensions) {
    const auto it = extensions.find("KHR_materials_specular");
    if (it == extensions.end() || !it->second.IsObject()) return std::nullopt;
    const tinygltf::Value& ext = it->second;
    GltfSpecular s;
    if (auto v = number_at(ext, "specularFactor")) s.factor = static_cast<float>(*v);
    if (ext.Has("specularTexture")) {
        const tinygltf::Value& tex = ext.Get("specularTexture");
        // number_at also returns nothing when the entry is not an object, so the member lookups
        // below run on objects only.
        if (const auto i = number_at(tex, "index")) {
            // Rebuilds the map that texture_transform takes, because inside an extension the
            // nested extensions are still a generic object value.
            tinygltf::ExtensionMap inner;
            if (tex.Has("extensions") && tex.Get("extensions").IsObject()) {
                const tinygltf::Value& exts = tex.Get("extensions");
                for (const std::string& key : exts.Keys()) inner[key] = exts.Get(key);
            }
            GltfTextureRef ref;
            // The same guard as in tex_set_number: the range is tested before the cast, and a
            // negative or NaN index becomes one that no texture has.
            ref.texture = *i >= 0 && *i < 4294967296.0 ? static_cast<std::size_t>(*i) : std::numeric_limits<std::size_t>::max();
            if (const auto tc = number_at(tex, "texCoord")) ref.tex_coord = tex_set_number(*tc);
            ref.transform = texture_transform(inner);
            s.texture = ref;
        }
    }
    return s;
}

// An empty list means the property was absent and gives the fallback; any length other than three
// refuses the document.
Result<Vec3> vec3_of(const std::vector<double>& v, Vec3 fallback) {
    if (v.empty()) return fallback;
    if (v.size() != 3) return refused();
    return Vec3{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// A node matrix as translation, rotation and scale (T·R·S); a mirroring
// matrix puts the sign on the z scale.
void decompose(const std::vector<double>& m, GltfNode& node) {
    // The sixteen values are stored column by column, so the translation sits at 12 to 14 and the
    // first three entries of each group of four form one axis.
    node.translation = {static_cast<float>(m[12]), static_cast<float>(m[13]), static_cast<float>(m[14])};
    double c[3][3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
    auto len = [](const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    const double det = c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) -
                       c[1][0] * (c[0][1] * c[2][2] - c[0][2] * c[2][1]) +
                       c[2][0] * (c[0][1] * c[1][2] - c[0][2] * c[1][1]);
    double s[3] = {len(c[0]), len(c[1]), len(c[2])};
    // Lengths carry no sign, so the mirroring is put back here. For diag(-2, 3, 4) the determinant
    // is -24 and the scale becomes (2, 3, -4). The unit axes are then diag(-1, 1, -1), a half turn
    // about y, and the quaternion is (0, 1, 0, 0).
    if (det < 0) s[2] = -s[2];
    node.scale = {static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2])};

    // Unit axes; an axis of zero scale is rebuilt from the other two.
    int zero = 0;
    for (int i = 0; i < 3; ++i) {
        if (s[i] != 0.0) {
            // Dividing by the signed scale also flips the z axis of a mirrored matrix. That leaves
            // a right-handed basis, which the quaternion conversion below requires.
            for (double& x : c[i]) x /= s[i];
        } else {
            ++zero;
        }
    }
    // With two or more zero axes there are no two directions left to build a third from, so the
    // rotation falls back to identity.
    if (zero > 1) {
        node.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
        return;
    }
    auto cross_into = [](double* out, const double* a, const double* b) {
        out[0] = a[1] * b[2] - a[2] * b[1];
        out[1] = a[2] * b[0] - a[0] * b[2];
        out[2] = a[0] * b[1] - a[1] * b[0];
    };
    // At most one of these three lines runs. The operands follow the cyclic order x = y × z, y = z
    // × x, z = x × y; swapping them would give a left-handed basis.
    if (s[0] == 0.0) cross_into(c[0], c[1], c[2]);
    if (s[1] == 0.0) cross_into(c[1], c[2], c[0]);
    if (s[2] == 0.0) cross_into(c[2], c[0], c[1]);

    // Rotation matrix to quaternion; r(row, col) = c[col][row].
    auto r = [&](int row, int col) { return c[col][row]; };
    double x, y, z, w;
    const double trace = r(0, 0) + r(1, 1) + r(2, 2);
    // In each branch k is four times the component set to 0.25 × k, and the other three are
    // divided by k. Choosing the branch by trace or largest diagonal entry keeps k away from zero.
    // For identity the trace is 3, k is 4 and w is 1.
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

// A matrix, when present, replaces the separate translation, rotation and scale. Child, mesh and
// skin numbers are carried over unchecked; load_skinned and load_static test them against the
// lists they index.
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
    // The fallback is what GltfNode starts with, so an absent property keeps its default.
    Result<Vec3> t = vec3_of(in.translation, node.translation);
    Result<Vec3> s = vec3_of(in.scale, node.scale);
    // Checked before the values are used, because the quaternion below is read at indices 0 to 3.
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
    // An absent factor keeps GltfMaterial's default; a present one needs exactly four components,
    // since the loop reads that many.
    if (!pbr.baseColorFactor.empty()) {
        if (pbr.baseColorFactor.size() != 4) return refused();
        for (int i = 0; i < 4; ++i) m.base_color[i] = static_cast<float>(pbr.baseColorFactor[i]);
    }
    m.base_color_texture = texture_ref(pbr.baseColorTexture.index, pbr.baseColorTexture.texCoord,
                                       pbr.baseColorTexture.extensions);
    m.normal_texture = texture_ref(in.normalTexture.index, in.normalTexture.texCoord, in.normalTexture.extensions);
    // An absent mode counts as opaque. An unknown mode refuses the document rather than being
    // drawn as one of the three.
    if (in.alphaMode.empty() || in.alphaMode == "OPAQUE") m.alpha_mode = GltfAlphaMode::Opaque;
    else if (in.alphaMode == "MASK") m.alpha_mode = GltfAlphaMode::Mask;
    else if (in.alphaMode == "BLEND") m.alpha_mode = GltfAlphaMode::Blend;
    else return refused();
    // Copied for every mode; read_gltf_primitive uses it for Mask and puts a fixed threshold in
    // its place for the others.
    m.alpha_cutoff = static_cast<float>(in.alphaCutoff);
    m.specular = specular_extension(in.extensions);
    m.double_sided = in.doubleSided;
    return m;
}

// An unknown type gives nothing, and convert then refuses the document, so later code can rely on
// a valid component count.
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

// Copies sampler and accessor numbers without checking them. check_references skips a missing
// sampler, while read_clips refuses it for the channels it uses.
Result<GltfAnimation> convert_animation(const tinygltf::Animation& in) {
    GltfAnimation a;
    a.name = valid(in.name);
    for (const tinygltf::AnimationChannel& c : in.channels) {
        GltfChannel channel;
        channel.sampler = index(c.sampler);
        // A channel without a target node stays in the list with an empty node, and read_clips
        // passes over it.
        channel.node = opt_index(c.target_node);
        // An unknown path is tolerated as Other, which read_clips skips. An unknown interpolation
        // further down refuses the document, because its keys could not be evaluated.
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

// The image's encoded bytes (from its buffer view, range-checked) and the
// facts its header gives. A header that cannot be read refuses the document.
Result<GltfImage> convert_image(tinygltf::Image& in, std::size_t image_index, const GltfDocument& doc) {
    GltfImage image;
    image.name = valid(in.name);
    image.uri = valid(in.uri);
    image.buffer_view = opt_index(in.bufferView);
    image.mime_type = valid(in.mimeType);
    // A buffer view takes precedence over data the reader loaded for a URI, in line with
    // cb_keep_image, which stores nothing for images that have a view.
    if (image.buffer_view) {
        if (*image.buffer_view >= doc.buffer_views.size()) return refused();
        const GltfBufferView& view = doc.buffer_views[*image.buffer_view];
        if (view.buffer >= doc.buffers.size()) return refused();
        const std::vector<std::uint8_t>& buffer = doc.buffers[view.buffer];
        // check_image_views worked from the declared lengths; this compares with the bytes really
        // held. Testing the offset first keeps the subtraction in the second half from wrapping.
        if (view.byte_offset > buffer.size() || view.byte_length > buffer.size() - view.byte_offset) return refused();
        const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(view.byte_offset);
        image.encoded.assign(first, first + static_cast<std::ptrdiff_t>(view.byte_length));
    } else {
        // Moves the encoded bytes out of the reader's model, so the model's image is no longer
        // usable afterwards.
        image.encoded = std::move(in.image);
    }

    // PNG and JPEG, the two image formats of glTF 2.0, told apart by their signatures.
    const auto unreadable = [&](std::string_view reason) {
        return Err(fmt::format("glTF-afbeelding {} kan niet worden gelezen: {}", image_index, reason));
    };
    if (image.encoded.empty()) return unreadable("geen gegevens");
    // Reads the header and no pixels. Dimensions, channels and depth are recorded for
    // gltf_texture, which applies the size and depth limits once a surface uses the image.
    if (jpeg::looks_like_jpeg(image.encoded)) {
        Result<jpeg::Header> header = jpeg::read_header(image.encoded);
        if (!header) return unreadable(text::library_message(header.error()));
        image.width = header->width;
        image.height = header->height;
        image.channels = header->channels;
        image.bits = 8;
        return image;
    }
    Result<png::Header> header = png::read_header(image.encoded, kImageDecoderLimit);
    if (!header) return unreadable(text::library_message(header.error()));
    image.width = header->width;
    image.height = header->height;
    switch (header->colour_type) {
        // Transparency outside the colour type adds an alpha channel: gray goes from 1 to 2
        // channels, RGB and indexed from 3 to 4. gltf_texture relies on a count of 2 or 4 to know
        // that a mask has alpha.
        case png::ColourType::Gray: image.channels = header->has_transparency ? 2 : 1; break;
        case png::ColourType::GrayAlpha: image.channels = 2; break;
        case png::ColourType::Rgb:
        case png::ColourType::Indexed: image.channels = header->has_transparency ? 4 : 3; break;
        case png::ColourType::Rgba: image.channels = 4; break;
    }
    // Depths below 8 are reported as 8. Only 16 is kept apart, and gltf_texture refuses it.
    image.bits = header->bit_depth == 16 ? 16 : 8;
    return image;
}

// Moves buffers and image bytes out of the model, so a model can be converted once. Buffers and
// views must come first, because convert_image reads embedded images through the document built so
// far.
Result<GltfDocument> convert(tinygltf::Model& model) {
    GltfDocument doc;
    doc.buffers.reserve(model.buffers.size());
    for (tinygltf::Buffer& b : model.buffers) doc.buffers.push_back(std::move(b.data));
    for (const tinygltf::BufferView& v : model.bufferViews) {
        // A stride too large for 32 bits is clamped to the maximum; a plain cast could wrap it
        // into a small, plausible stride.
        doc.buffer_views.push_back({index(v.buffer), v.byteOffset, v.byteLength,
                                    static_cast<std::uint32_t>(std::min<std::size_t>(v.byteStride, 0xffffffffu))});
    }
    for (const tinygltf::Accessor& a : model.accessors) {
        GltfAccessor acc;
        acc.buffer_view = opt_index(a.bufferView);
        acc.byte_offset = a.byteOffset;
        // A negative type becomes 0, for which component_size returns 0, and read_accessor then
        // refuses the accessor.
        acc.component_type = a.componentType < 0 ? 0 : static_cast<std::uint32_t>(a.componentType);
        acc.normalized = a.normalized;
        acc.count = a.count;
        const std::optional<GltfAccessorType> type = accessor_type(a.type);
        if (!type) return refused();
        acc.type = *type;
        if (a.sparse.isSparse) {
            // These fields are signed in the reader's model. A negative one cast to 64 unsigned
            // bits would turn into an enormous count or offset.
            if (a.sparse.count < 0 || a.sparse.indices.byteOffset < 0 || a.sparse.values.byteOffset < 0) return refused();
            acc.sparse = GltfSparse{static_cast<std::uint64_t>(a.sparse.count), index(a.sparse.indices.bufferView),
                                    static_cast<std::uint64_t>(a.sparse.indices.byteOffset),
                                    a.sparse.indices.componentType < 0 ? 0u : static_cast<std::uint32_t>(a.sparse.indices.componentType),
                                    index(a.sparse.values.bufferView),
                                    static_cast<std::uint64_t>(a.sparse.values.byteOffset)};
        }
        doc.accessors.push_back(acc);
    }
    for (std::size_t i = 0; i < model.images.size(); ++i) {
        Result<GltfImage> image = convert_image(model.images[i], i, doc);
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
            // Accessor numbers stay unchecked here. The lookup by name in gltf_attribute needs an
            // exact match, so attribute names are carried over in their original case.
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

// Lets the reader parse the model file's bytes, reading side files through `ctx`.
Result<tinygltf::Model> parse_model(ReadContext& ctx, std::span<const std::uint8_t> data) {
    // GLB or JSON text by the magic; the container and the nesting are checked
    // before the reader sees them.
    const bool binary = data.size() >= 4 && std::memcmp(data.data(), "glTF", 4) == 0;
    // For a .gltf the whole file is the JSON text; for a GLB this view is replaced by the JSON
    // chunk alone.
    std::string_view json(reinterpret_cast<const char*>(data.data()), data.size());
    if (binary) {
        Result<std::string_view> chunk = glb_json(data);
        if (!chunk) return chunk.failure();
        json = *chunk;
    }
    // The reader refuses a whole document for one name that is not UTF-8;
    // such bytes become U+FFFD here, so the body's names are valid text.
    std::vector<std::uint8_t> repaired;
    // `repaired` is declared outside this block because data and json point into it for the rest
    // of the function.
    if (!text::is_valid_utf8(json)) {
        repaired = with_valid_json(data, json, binary);
        data = repaired;
        json = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
        // The rewritten container has new lengths and a new buffer, so the JSON view must be taken
        // again; the old one still points at the unrepaired bytes.
        if (binary) {
            Result<std::string_view> chunk = glb_json(data);
            if (!chunk) return chunk.failure();
            json = *chunk;
        }
    }
    // Must run before check_image_views, which parses the JSON itself, and before the reader does.
    if (Status depth = check_json_depth(json); !depth) return depth.failure();
    if (Status views = check_image_views(json); !views) return views.failure();

    tinygltf::TinyGLTF reader;
    // The context's address travels through the reader as the user pointer and comes back in each
    // file callback. The reader is local to this function, so the caller's context outlives it.
    reader.SetFsCallbacks({&cb_file_exists, &cb_expand_path, &cb_read_whole_file, &cb_write_whole_file, &ctx});
    reader.SetImageLoader(&cb_keep_image, nullptr);
    tinygltf::Model model;
    std::string err, warn;
    const auto size = static_cast<unsigned int>(data.size());
    const bool ok = binary ? reader.LoadBinaryFromMemory(&model, &err, &warn, data.data(), size, ctx.base)
                           : reader.LoadASCIIFromString(&model, &err, &warn, reinterpret_cast<const char*>(data.data()),
                                                        size, ctx.base);
    // Tested before the reader's own result: a refused side file fails the import even if the
    // reader went on, and the message is the exact one from read_side_file.
    if (ctx.failure) return Err(*ctx.failure);
    if (!ok) {
        // An empty error text falls back to the general refusal, so the caller does not receive a
        // blank message.
        const std::string_view text = text::trim(err);
        return Err(text.empty() ? std::string(kGltfRefused) : text::library_message(text));
    }
    return model;
}

// Values one reference to an accessor may make a reader decode.
std::uint64_t referenced_values(const GltfDocument& doc, std::size_t accessor) {
    // A reference to a missing accessor costs nothing, since read_accessor returns before
    // allocating anything for it.
    if (accessor >= doc.accessors.size()) return 0;
    const GltfAccessor& a = doc.accessors[accessor];
    const std::uint64_t components = gltf_components(a.type);
    // Returning limit + 1 avoids a multiplication that could wrap for counts near the 64-bit
    // maximum. Such a count is over the limit by itself, so the exact product does not matter.
    return a.count > kGltfValueLimit ? kGltfValueLimit + 1 : a.count * components;
}

// The values every primitive, skin and animation channel references, each
// reference counted, within kGltfValueLimit: a reader that decodes each of
// them once stays within it, whatever counts the accessors claim.
Status check_references(const GltfDocument& doc) {
    std::uint64_t total = 0;
    bool over = false;
    // Counts per reference, not per accessor. An accessor of 1000 VEC3 elements used by 50
    // primitives adds 50 × 3000 = 150000 values, because each primitive decodes it again.
    const auto add = [&](std::size_t accessor) {
        total += referenced_values(doc, accessor);
        // Once set, the flag stays set, so the loops may stop early without changing the outcome.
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
            // A channel with an invalid sampler has nothing to decode and is left for read_clips
            // to judge.
            if (channel.sampler >= animation.samplers.size()) continue;
            add(animation.samplers[channel.sampler].input);
            add(animation.samplers[channel.sampler].output);
            if (over) break;
        }
    }
    if (over) return Err(fmt::format("glTF-bestand verwijst naar meer dan {} accessorwaarden", kGltfValueLimit));
    return {};
}

// The document, unless the file requires an extension the reader does not know.
Result<GltfDocument> convert_checked(tinygltf::Model& model) {
    // A file that requires an extension this reader does not know cannot be
    // shown as its author meant (compressed geometry would read as zeros).
    for (const std::string& required : model.extensionsRequired) {
        // Checked before convert, so a document that needs an unsupported extension is refused by
        // name and not for some later symptom. Extensions that are merely used but not required
        // are not looked at.
        if (std::find(std::begin(kKnownExtensions), std::end(kKnownExtensions), required) == std::end(kKnownExtensions)) {
            return Err(fmt::format("glTF vereist de niet-ondersteunde extensie '{}'", valid(required)));
        }
    }
    Result<GltfDocument> doc = convert(model);
    if (!doc) return doc;
    // Works from the converted document, where accessor types are known to be valid, and runs
    // before any accessor is decoded.
    if (Status budget = check_references(*doc); !budget) return budget.failure();
    return doc;
}

// Reads the model file and lets the reader parse it; may throw from inside
// the reader (the guards below catch it).
Result<GltfDocument> import_unguarded(const fs::path& path) {
    ReadContext ctx;
    std::error_code ec;
    // The folder must be absolute because the reader joins it with each URI, and read_side_file
    // recognises its own paths by that prefix.
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return Err(fmt::format("glTF-bestand kan niet worden geopend: {}", os_error_text(ec.value())));
    ctx.base = absolute.parent_path().string();
    // For "/work/a.glb" the base is "/work" and the prefix "/work/", so "tex/b.png" arrives as
    // "/work/tex/b.png" and is cut back to the URI. A model directly in "/" must not get the
    // prefix "//".
    ctx.prefix = ctx.base.ends_with('/') ? ctx.base : ctx.base + "/";

    // The model file itself, bounded like everything it names.
    files::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return Err(fmt::format("glTF-bestand kan niet worden geopend: {}", last_os_error()));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Err(fmt::format("glTF-bestand kan niet worden geopend: {}", last_os_error()));
    // Asked of the open descriptor, so the file tested is the file read. O_NONBLOCK lets the open
    // return on a pipe without a writer, which this line then refuses.
    if (!S_ISREG(st.st_mode)) return Err("glTF-bestand is geen regulier bestand");
    Result<std::vector<std::uint8_t>> data = read_fd_bounded(file.fd, kGltfReadLimit, static_cast<std::uint64_t>(st.st_size));
    if (!data) return Err(fmt::format("glTF-bestand kan niet worden gelezen: {}", data.error()));
    // read_fd_bounded reports an oversized file through its length alone, so the comparison is
    // needed here.
    if (data->size() > kGltfReadLimit) return Err(too_large_text());
    // The model file counts towards the same budget as the side files the reader asks for next.
    ctx.used = data->size();

    Result<tinygltf::Model> model = parse_model(ctx, *data);
    if (!model) return model.failure();
    // Frees the file's bytes before conversion. The parsed model holds its own copies of the
    // buffers, so keeping them would only raise the peak memory use.
    data = std::vector<std::uint8_t>{};
    return convert_checked(*model);
}

// Reads a document the caller has read already; side files through its reader.
Result<GltfDocument> import_bytes_unguarded(std::span<const std::uint8_t> data, const fs::path& path,
                                            const GltfSideFileReader& read_side_file) {
    ReadContext ctx;
    // Stores a pointer to the caller's reader, valid for the duration of this call. Its presence
    // makes read_side_file use that reader instead of the disk.
    ctx.side_reader = &read_side_file;
    std::error_code ec;
    // The path is not opened here; it supplies the folder with which the reader joins side-file
    // URIs.
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return Err(fmt::format("glTF-bestand kan niet worden geopend: {}", os_error_text(ec.value())));
    ctx.base = absolute.parent_path().string();
    ctx.prefix = ctx.base.ends_with('/') ? ctx.base : ctx.base + "/";
    // Nothing was read by this code, so the size of the caller's data is checked directly and then
    // charged as the first part of the budget.
    if (data.size() > kGltfReadLimit) return Err(too_large_text());
    ctx.used = data.size();

    Result<tinygltf::Model> model = parse_model(ctx, data);
    if (!model) return model.failure();
    return convert_checked(*model);
}

// ---- Accessors --------------------------------------------------------------------

std::size_t component_size(std::uint32_t type) {
    switch (type) {
        case TINYGLTF_COMPONENT_TYPE_BYTE:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
        case TINYGLTF_COMPONENT_TYPE_SHORT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
        // Zero marks a type that cannot be decoded. read_accessor refuses it both for elements and
        // for sparse indices.
        default: return 0;
    }
}

// True when the range lies within size. Written without adding offset and length, because their
// sum could wrap for values taken from a file and then look small.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

// The bytes of a buffer view, or none when the view or its range is invalid.
std::optional<std::span<const std::uint8_t>> view_bytes(const GltfDocument& doc, std::size_t view_index) {
    if (view_index >= doc.buffer_views.size()) return std::nullopt;
    const GltfBufferView& view = doc.buffer_views[view_index];
    if (view.buffer >= doc.buffers.size()) return std::nullopt;
    const std::vector<std::uint8_t>& buffer = doc.buffers[view.buffer];
    if (!fits(view.byte_offset, view.byte_length, buffer.size())) return std::nullopt;
    // The span borrows the document's buffer, so it must not outlive the document.
    return std::span<const std::uint8_t>(buffer).subspan(static_cast<std::size_t>(view.byte_offset),
                                                         static_cast<std::size_t>(view.byte_length));
}

// Copies bytes instead of casting the pointer, since a value in a buffer need not be aligned for
// its type. The caller must have checked that the bytes are in range.
template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Converts one component. Normalized integers are scaled to 0..1 or -1..1; a signed byte of -128
// gives about -1.008 and is raised to -1. Floats ignore the flag, and they may use the default
// branch because component_size has ruled out unknown types.
float to_float(const std::uint8_t* p, std::uint32_t type, bool normalized) {
    switch (type) {
        case TINYGLTF_COMPONENT_TYPE_BYTE: {
            const float v = load<std::int8_t>(p);
            return normalized ? std::max(v / 127.0f, -1.0f) : v;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: {
            const float v = load<std::uint8_t>(p);
            return normalized ? v / 255.0f : v;
        }
        case TINYGLTF_COMPONENT_TYPE_SHORT: {
            const float v = load<std::int16_t>(p);
            return normalized ? std::max(v / 32767.0f, -1.0f) : v;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            const float v = load<std::uint16_t>(p);
            return normalized ? v / 65535.0f : v;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
            const auto v = static_cast<float>(load<std::uint32_t>(p));
            return normalized ? v / 4294967295.0f : v;
        }
        default: return load<float>(p);
    }
}

// The default branch reads four bytes, so callers must admit unsigned types only.
// unsigned_component does this for elements and the sparse type test for indices.
std::uint32_t to_uint(const std::uint8_t* p, std::uint32_t type) {
    switch (type) {
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return load<std::uint8_t>(p);
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return load<std::uint16_t>(p);
        default: return load<std::uint32_t>(p);
    }
}

// Decodes an accessor into flattened values: zeros, then the buffer view's
// elements, then the sparse substitutions, every byte range checked first.
template <class T, class Convert>
std::optional<std::vector<T>> read_accessor(const GltfDocument& doc, std::size_t accessor_index, GltfAccessorType type,
                                            bool (*accepts)(std::uint32_t), Convert convert) {
    if (accessor_index >= doc.accessors.size()) return std::nullopt;
    const GltfAccessor& a = doc.accessors[accessor_index];
    const std::size_t size = component_size(a.component_type);
    // The caller states the type it can use; an accessor of another shape or component type gives
    // nothing instead of being reinterpreted.
    if (a.type != type || size == 0 || !accepts(a.component_type)) return std::nullopt;
    // Columns of small-component MAT2/MAT3 elements are padded; no reader here needs them.
    if ((type == GltfAccessorType::Mat2 || type == GltfAccessorType::Mat3) && size < 4) return std::nullopt;
    const std::size_t components = gltf_components(type);
    // Divides the limit rather than multiplying the count, which could wrap. This comes before the
    // allocation, so a false count cannot claim memory.
    if (a.count > kMaxAccessorValues / components) return std::nullopt;
    const std::size_t count = static_cast<std::size_t>(a.count);
    const std::size_t element = components * size;

    std::vector<T> out(count * components, T{});
    if (a.buffer_view && count > 0) {
        const auto bytes = view_bytes(doc, *a.buffer_view);
        if (!bytes) return std::nullopt;
        const std::uint32_t declared = doc.buffer_views[*a.buffer_view].byte_stride;
        // A declared stride of 0 means the elements are packed tightly.
        const std::uint64_t stride = declared == 0 ? element : declared;
        // The last element needs its own bytes but no full stride: 3 elements of 12 bytes at
        // stride 16 need 2 × 16 + 12 = 44 bytes. The count is above 0 here, so count - 1 does not
        // wrap. A stride shorter than an element is refused.
        if (stride < element || !fits(a.byte_offset, (count - 1) * stride + element, bytes->size())) return std::nullopt;
        const std::uint8_t* base = bytes->data() + a.byte_offset;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* e = base + i * stride;
            for (std::size_t c = 0; c < components; ++c) out[i * components + c] = convert(e + c * size, a.component_type, a.normalized);
        }
    }
    if (a.sparse && a.sparse->count > 0) {
        const GltfSparse& sp = *a.sparse;
        const std::size_t index_size = component_size(sp.indices_component);
        // There can be no more substitutions than elements, and the indices must be of an unsigned
        // type, because to_uint would misread the others.
        if (sp.count > count || index_size == 0 || sp.indices_component == TINYGLTF_COMPONENT_TYPE_BYTE ||
            sp.indices_component == TINYGLTF_COMPONENT_TYPE_SHORT || sp.indices_component == TINYGLTF_COMPONENT_TYPE_FLOAT) {
            return std::nullopt;
        }
        const auto index_bytes = view_bytes(doc, sp.indices_view);
        const auto value_bytes = view_bytes(doc, sp.values_view);
        // Sparse indices and values are both read as tightly packed; a stride on their buffer
        // views plays no part.
        if (!index_bytes || !value_bytes || !fits(sp.indices_offset, sp.count * index_size, index_bytes->size()) ||
            !fits(sp.values_offset, sp.count * element, value_bytes->size())) {
            return std::nullopt;
        }
        for (std::size_t k = 0; k < sp.count; ++k) {
            const std::uint32_t target = to_uint(index_bytes->data() + sp.indices_offset + k * index_size, sp.indices_component);
            // One index past the end refuses the whole accessor. Substitutions run in file order,
            // so if a target occurs twice the later value stays.
            if (target >= count) return std::nullopt;
            const std::uint8_t* e = value_bytes->data() + sp.values_offset + k * element;
            for (std::size_t c = 0; c < components; ++c) out[target * components + c] = convert(e + c * size, a.component_type, a.normalized);
        }
    }
    return out;
}

// Accepts anything that got past component_size, which has already refused the unknown types.
bool any_component(std::uint32_t) { return true; }
// Keeps signed and floating-point types out of joint numbers and indices, where a negative or
// fractional value has no meaning.
bool unsigned_component(std::uint32_t type) {
    return type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE || type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ||
           type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
}

// Repacks flattened floats into fixed-size vectors.
template <std::size_t N>
std::vector<std::array<float, N>> pack(const std::vector<float>& flat) {
    std::vector<std::array<float, N>> out(flat.size() / N);
    // The arrays are contiguous floats without padding, so the flat list can be copied in one
    // step. The empty case is left out because memcpy must not be given a null pointer.
    if (!out.empty()) std::memcpy(out.data(), flat.data(), out.size() * sizeof(out[0]));
    return out;
}

}  // namespace

std::size_t gltf_components(GltfAccessorType type) {
    switch (type) {
        case GltfAccessorType::Scalar: return 1;
        case GltfAccessorType::Vec2: return 2;
        case GltfAccessorType::Vec3: return 3;
        case GltfAccessorType::Vec4: return 4;
        case GltfAccessorType::Mat2: return 4;
        case GltfAccessorType::Mat3: return 9;
        case GltfAccessorType::Mat4: return 16;
    }
    // Reached for a value outside the enum. The result is 1 rather than 0 because read_accessor
    // divides by it.
    return 1;
}

// Matches the name exactly and returns the first hit. An empty result means the attribute was not
// declared, which callers treat differently from one that is declared but cannot be read.
std::optional<std::size_t> gltf_attribute(const GltfPrimitive& primitive, std::string_view name) {
    for (const GltfAttribute& a : primitive.attributes) {
        if (a.name == name) return a.accessor;
    }
    return std::nullopt;
}

// Returns a flat list, so two VEC3 elements give six floats. An empty result covers a missing
// accessor, another type than the one asked for, and any range outside its buffer.
std::optional<std::vector<float>> read_gltf_floats(const GltfDocument& doc, std::size_t accessor,
                                                   GltfAccessorType type) {
    return read_accessor<float>(doc, accessor, type, &any_component, &to_float);
}

// Ignores the normalized flag, since joint numbers and indices are needed as the raw integers.
std::optional<std::vector<std::uint32_t>> read_gltf_uints(const GltfDocument& doc, std::size_t accessor,
                                                          GltfAccessorType type) {
    return read_accessor<std::uint32_t>(doc, accessor, type, &unsigned_component,
                                        [](const std::uint8_t* p, std::uint32_t t, bool) { return to_uint(p, t); });
}

// Turns exceptions from the reader, or from a failed allocation, into the general refusal, so
// callers handle one kind of error.
Result<GltfDocument> gltf_import_guarded(const fs::path& path) {
    try {
        return import_unguarded(path);
    } catch (...) {
        return refused();
    }
}

// For a caller that already holds the model's bytes. The path serves to build the folder prefix,
// and the given reader receives side files as checked paths relative to that folder.
Result<GltfDocument> gltf_import_bytes(std::span<const std::uint8_t> data, const fs::path& path,
                                       const GltfSideFileReader& read_side_file) {
    try {
        return import_bytes_unguarded(data, path, read_side_file);
    } catch (...) {
        return refused();
    }
}

// ---- Textures ---------------------------------------------------------------------

Result<equipment::SharedTexture> gltf_texture(std::span<const GltfImage> images, std::size_t image, bool mask) {
    // Also catches the out-of-range number image_of returns for a texture without a usable source.
    if (image >= images.size()) return Err("ontbrekende bodytexture");
    const GltfImage& img = images[image];
    if (img.bits != 8 || img.channels < 1 || img.channels > 4) return Err("bodytexture moet 8-bit zijn");
    // Uses the dimensions recorded at import, so an oversized image is refused without starting a
    // decoder.
    if (img.width > kMaxTextureSide || img.height > kMaxTextureSide) return Err("bodytexture groter dan 2048×2048");

    // Decoded to RGBA8 by the format's own decoder, which checks the size
    // from the header again before it allocates the pixels.
    auto decoded = [&]() -> Result<std::vector<std::uint8_t>> {
        // Handed to both decoders as a callback on the header they read themselves. Unlike the
        // check above it also refuses a side of 0.
        const auto fits = [](std::uint32_t width, std::uint32_t height) -> Status {
            if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide) {
                return Err("onverwachte afmetingen");
            }
            return {};
        };
        if (jpeg::looks_like_jpeg(img.encoded)) {
            Result<jpeg::Image> jpg = jpeg::decode_rgba8(img.encoded, std::uint64_t{kMaxTextureSide} * kMaxTextureSide,
                                                         [&](const jpeg::Header& h) { return fits(h.width, h.height); });
            // The decoded size must equal the size recorded at import, because make_texture below
            // is given the recorded one together with these pixels. The failure test comes first,
            // so the image is not touched after an error.
            if (!jpg || jpg->width != img.width || jpg->height != img.height) {
                return Err(jpg ? std::string("onverwachte afmetingen") : text::library_message(jpg.error()));
            }
            return std::move(jpg->rgba);
        }
        Result<png::Image> png = png::decode_rgba8(img.encoded, kImageDecoderLimit,
                                                   [&](const png::Header& h) { return fits(h.width, h.height); });
        // The same agreement for PNG: a decoded size that differs from the recorded one is
        // refused.
        if (!png || png->width != img.width || png->height != img.height) {
            return Err(png ? std::string("onverwachte afmetingen") : text::library_message(png.error()));
        }
        return std::move(png->rgba);
    }();
    if (!decoded) return Err(fmt::format("bodytexture kan niet worden gedecodeerd: {}", decoded.error()));
    std::vector<std::uint8_t> rgba = std::move(*decoded);

    // As a mask the alpha channel (RG's second) carries the specular
    // strength, and an image without alpha is a full-strength mask.
    if (mask) {
        // Taken from the source's channel count, because the decoded pixels have four channels
        // whatever the source had.
        const bool has_alpha = img.channels == 2 || img.channels == 4;
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            const std::uint8_t strength = has_alpha ? rgba[i + 3] : 255;
            // The strength is copied into all three colour channels and alpha becomes opaque: a
            // pixel (10, 20, 30, 128) turns into (128, 128, 128, 255).
            rgba[i] = rgba[i + 1] = rgba[i + 2] = strength;
            rgba[i + 3] = 255;
        }
    }
    return equipment::make_texture(std::move(rgba), img.width, img.height);
}

// ---- Primitives -------------------------------------------------------------------

namespace {

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The image a texture reference shows, or an index no image has.
std::size_t image_of(const GltfDocument& doc, const GltfTextureRef& ref) {
    if (ref.texture >= doc.textures.size() || !doc.textures[ref.texture].source) {
        return std::numeric_limits<std::size_t>::max();
    }
    return *doc.textures[ref.texture].source;
}

// Builds the numbered attribute names of glTF, for example "JOINTS" and 1 give "JOINTS_1".
std::string set_name(std::string_view attribute, std::uint32_t set) { return fmt::format("{}_{}", attribute, set); }

std::vector<std::array<std::uint16_t, 4>> pack_joints(const std::vector<std::uint32_t>& flat) {
    std::vector<std::array<std::uint16_t, 4>> joints(flat.size() / 4);
    for (std::size_t i = 0; i < 4 * joints.size(); ++i) {
        // Clamped rather than cut to 16 bits. A plain cast would turn 65536 into 0, a joint that
        // may well exist, whereas 65535 stays large for the comparison with the skin's size in
        // load_skinned.
        joints[i / 4][i % 4] = static_cast<std::uint16_t>(std::min<std::uint32_t>(flat[i], 0xffff));
    }
    return joints;
}

// Influence sets beyond JOINTS_0/WEIGHTS_0 (exporters write one set per four
// influences): every set is read, and each vertex keeps its four largest
// influences, renormalised to sum 1 (a vertex without any weight keeps none),
// so that no vertex loses part of its weight and is pulled towards the
// origin. A single set stays as read.
Status merge_influence_sets(const GltfDocument& doc, const GltfPrimitive& primitive,
                            std::vector<std::array<std::uint16_t, 4>>& joints, std::vector<Vec4>& weights) {
    constexpr const char* kBad = "glTF-primitive heeft ongeldige joints/gewichten";
    std::vector<std::vector<std::uint32_t>> more_joints;
    std::vector<std::vector<float>> more_weights;
    // Sets are expected to be numbered without gaps; the first number that has neither joints nor
    // weights ends the search.
    for (std::uint32_t set = 1;; ++set) {
        const auto joint_accessor = gltf_attribute(primitive, set_name("JOINTS", set));
        const auto weight_accessor = gltf_attribute(primitive, set_name("WEIGHTS", set));
        if (!joint_accessor && !weight_accessor) break;
        if (!joint_accessor || !weight_accessor) return Err(kBad);
        auto joint_flat = read_gltf_uints(doc, *joint_accessor, GltfAccessorType::Vec4);
        auto weight_flat = read_gltf_floats(doc, *weight_accessor, GltfAccessorType::Vec4);
        if (!joint_flat || !weight_flat) return refused();
        // The extra sets are indexed by the vertex numbers of set 0, so they must have the same
        // length as the lists already read.
        if (joint_flat->size() != 4 * joints.size() || weight_flat->size() != 4 * weights.size()) return Err(kBad);
        more_joints.push_back(std::move(*joint_flat));
        more_weights.push_back(std::move(*weight_flat));
    }
    if (more_joints.empty()) return {};

    struct Influence {
        std::uint16_t joint;
        float weight;
    };
    std::vector<Influence> list;
    list.reserve(4 * (more_joints.size() + 1));
    // JOINTS_0 and WEIGHTS_0 may still differ in length here, since the caller compares them with
    // the positions only after this merge. The smaller size keeps both accesses in range.
    for (std::size_t v = 0; v < std::min(joints.size(), weights.size()); ++v) {
        list.clear();
        for (std::size_t k = 0; k < 4; ++k) list.push_back({joints[v][k], weights[v][k]});
        for (std::size_t s = 0; s < more_joints.size(); ++s) {
            for (std::size_t k = 0; k < 4; ++k) {
                const std::uint32_t joint = more_joints[s][4 * v + k];
                list.push_back({static_cast<std::uint16_t>(std::min<std::uint32_t>(joint, 0xffff)), more_weights[s][4 * v + k]});
            }
        }
        for (const Influence& i : list) {
            // Must come before the sort: a NaN has no consistent order, and std::stable_sort
            // requires one.
            if (!std::isfinite(i.weight) || i.weight < 0.0f) return Err(kBad);
        }
        // The four largest, earlier sets first among equal weights.
        std::stable_sort(list.begin(), list.end(), [](const Influence& a, const Influence& b) { return a.weight > b.weight; });
        // Weights 0.4, 0.2, 0.1, 0.1 plus a second set of 0.2, 0, 0, 0 keep 0.4, 0.2, 0.2 and 0.1.
        // Their sum is 0.9, so the stored weights are about 0.444, 0.222, 0.222 and 0.111.
        const float sum = list[0].weight + list[1].weight + list[2].weight + list[3].weight;
        for (std::size_t k = 0; k < 4; ++k) {
            joints[v][k] = list[k].joint;
            // When all four weights are zero there is nothing to scale, and dividing would give
            // NaN.
            weights[v][k] = sum > 0.0f ? list[k].weight / sum : list[k].weight;
        }
    }
    return {};
}

}  // namespace

Result<equipment::SharedTexture> gltf_texture(const GltfDocument& doc, GltfTextures& textures, std::size_t image,
                                              bool mask) {
    // The mask flag is part of the key because a mask has its pixels rewritten; one image used
    // both as colour and as mask needs two textures.
    const auto key = std::pair(image, mask);
    auto it = textures.decoded.find(key);
    // The outcome is stored whether or not decoding succeeded, so surfaces that share an image do
    // not decode it again.
    if (it == textures.decoded.end()) it = textures.decoded.emplace(key, gltf_texture(doc.images, image, mask)).first;
    return it->second;
}

// Starts with an empty texture cache, so each call decodes its images anew. A caller reading
// several primitives should pass its own GltfTextures to the other overload, as the body loaders
// do.
Result<PrimitiveRecord> read_gltf_primitive(const GltfDocument& doc, const GltfPrimitive& primitive) {
    GltfTextures textures;
    return read_gltf_primitive(doc, primitive, textures);
}

// Returns vertices in the primitive's own space and joint numbers local to its skin; placing and
// renumbering is up to load_skinned and load_static. The index count is not required to be a
// multiple of three here, so they check that as well.
Result<PrimitiveRecord> read_gltf_primitive(const GltfDocument& doc, const GltfPrimitive& primitive,
                                            GltfTextures& textures) {
    if (primitive.mode != kGltfTriangles) return Err("live/productie ondersteunt alleen driehoekprimitieven");
    PrimitiveRecord rec;

    // Vertex attributes; an attribute that is named but cannot be read breaks the document.
    if (auto accessor = gltf_attribute(primitive, "POSITION")) {
        auto flat = read_gltf_floats(doc, *accessor, GltfAccessorType::Vec3);
        if (!flat) return refused();
        rec.positions = pack<3>(*flat);
    }
    // The length every other vertex list is held to. Without a POSITION attribute it is 0, and the
    // checks below then demand that the other lists are empty too.
    const std::size_t n = rec.positions.size();
    if (auto accessor = gltf_attribute(primitive, "NORMAL")) {
        auto flat = read_gltf_floats(doc, *accessor, GltfAccessorType::Vec3);
        if (!flat) return refused();
        rec.normals = pack<3>(*flat);
    }
    if (auto accessor = gltf_attribute(primitive, "JOINTS_0")) {
        auto flat = read_gltf_uints(doc, *accessor, GltfAccessorType::Vec4);
        if (!flat) return refused();
        rec.joint_indices = pack_joints(*flat);
    } else {
        // Together with the default weights this ties each vertex fully to joint 0, so the record
        // has usable influences even without skinning attributes.
        rec.joint_indices.assign(n, {0, 0, 0, 0});
    }
    if (auto accessor = gltf_attribute(primitive, "WEIGHTS_0")) {
        auto flat = read_gltf_floats(doc, *accessor, GltfAccessorType::Vec4);
        if (!flat) return refused();
        rec.weights = pack<4>(*flat);
    } else {
        rec.weights.assign(n, {1.0f, 0.0f, 0.0f, 0.0f});
    }
    // Runs after set 0 has been read or filled in, because the merge compares lengths with it and
    // rewrites it. The weight check below then sees the final values.
    if (Status merged = merge_influence_sets(doc, primitive, rec.joint_indices, rec.weights); !merged) {
        return merged.failure();
    }

    // Values the body can use.
    if (!std::all_of(rec.positions.begin(), rec.positions.end(), finite3)) {
        return Err("glTF-primitive heeft niet-eindige posities");
    }
    // Missing normals are allowed and recorded as such; normals that are present must match the
    // positions in number and be finite.
    if (rec.normals && (rec.normals->size() != n || !std::all_of(rec.normals->begin(), rec.normals->end(), finite3))) {
        return Err("glTF-primitive heeft ongeldige normalen");
    }
    const bool bad_weight = std::any_of(rec.weights.begin(), rec.weights.end(), [](const Vec4& w) {
        return std::any_of(w.begin(), w.end(), [](float v) { return !std::isfinite(v) || v < 0.0f; });
    });
    // Joints and weights come from separate accessors, so each is compared with the vertex count
    // on its own.
    if (rec.joint_indices.size() != n || rec.weights.size() != n || bad_weight) {
        return Err("glTF-primitive heeft ongeldige joints/gewichten");
    }

    // The material, and the texture-coordinate set its base colour texture reads.
    static const GltfMaterial kDefaultMaterial{};
    // A primitive without a material uses the defaults, while a number outside the list refuses
    // the document.
    if (primitive.material && *primitive.material >= doc.materials.size()) return refused();
    const GltfMaterial& material = primitive.material ? doc.materials[*primitive.material] : kDefaultMaterial;
    const std::optional<GltfTextureRef>& base = material.base_color_texture;
    std::uint32_t set = 0;
    // A texCoord inside the transform extension overrides the one on the texture reference: with 0
    // on the reference and 1 in the transform, TEXCOORD_1 is read below.
    if (base) set = base->transform && base->transform->tex_coord ? *base->transform->tex_coord : base->tex_coord;

    // Colours and texture coordinates; lists shorter or longer than the
    // positions would break the body's equal-length lists.
    if (auto accessor = gltf_attribute(primitive, "COLOR_0")) {
        // COLOR_0 may have three or four components. The stored type is looked up first because
        // read_accessor refuses a type that differs from the one asked for.
        const bool rgb = *accessor < doc.accessors.size() && doc.accessors[*accessor].type == GltfAccessorType::Vec3;
        auto flat = read_gltf_floats(doc, *accessor, rgb ? GltfAccessorType::Vec3 : GltfAccessorType::Vec4);
        if (!flat) return refused();
        if (rgb) {
            // Colours without alpha become opaque.
            for (std::size_t i = 0; i + 2 < flat->size(); i += 3) rec.colors.push_back({(*flat)[i], (*flat)[i + 1], (*flat)[i + 2], 1.0f});
        } else {
            rec.colors = pack<4>(*flat);
        }
        if (rec.colors.size() != n) return refused();
    } else {
        rec.colors.assign(n, {1.0f, 1.0f, 1.0f, 1.0f});
    }
    if (auto accessor = gltf_attribute(primitive, set_name("TEXCOORD", set))) {
        auto flat = read_gltf_floats(doc, *accessor, GltfAccessorType::Vec2);
        if (!flat) return refused();
        rec.uvs = pack<2>(*flat);
        if (rec.uvs.size() != n) return refused();
    } else {
        // Without the chosen set each vertex samples the texture's origin, and the list keeps the
        // length the body needs.
        rec.uvs.assign(n, {0.0f, 0.0f});
    }
    if (base && base->transform) {
        const GltfTextureTransform& t = *base->transform;
        const float c = std::cos(t.rotation), s = std::sin(t.rotation);
        for (Vec2& uv : rec.uvs) {
            // Both old coordinates are copied first, because each new one depends on both.
            const float u = uv[0], v = uv[1];
            // Scale first, then rotation, then offset. With scale (2, 2), rotation 0 and offset
            // (0.5, 0), the point (0.25, 0.25) becomes (1.0, 0.5).
            uv = {c * t.scale[0] * u + s * t.scale[1] * v + t.offset[0], -s * t.scale[0] * u + c * t.scale[1] * v + t.offset[1]};
        }
    }

    // Indices: given, or one per vertex in order.
    if (primitive.indices) {
        auto indices = read_gltf_uints(doc, *primitive.indices, GltfAccessorType::Scalar);
        if (!indices) return refused();
        rec.indices = std::move(*indices);
        // An index at or past n would read beyond the vertex lists once the body is drawn.
        if (std::any_of(rec.indices.begin(), rec.indices.end(), [&](std::uint32_t i) { return i >= n; })) {
            return Err("glTF-primitive heeft indices buiten het vertexbereik");
        }
    } else {
        // Generated indices are 32 bits wide, so a larger vertex count could not be numbered.
        if (n > std::numeric_limits<std::uint32_t>::max()) return refused();
        rec.indices.resize(n);
        for (std::size_t i = 0; i < n; ++i) rec.indices[i] = static_cast<std::uint32_t>(i);
    }

    // Albedo, then the specular mask when it reads the same coordinates.
    if (base) {
        // A texture reference that leads to no image fails the primitive rather than drawing it
        // untextured.
        Result<equipment::SharedTexture> albedo = gltf_texture(doc, textures, image_of(doc, *base), false);
        if (!albedo) return albedo.failure();
        rec.albedo = std::move(*albedo);
    }
    if (material.specular) {
        // The factor applies even when no mask is loaded. It is clamped because the file may state
        // any number.
        rec.specular = std::clamp(material.specular->factor, 0.0f, 1.0f);
        const std::optional<GltfTextureRef>& tex = material.specular->texture;
        // The record holds a single list of coordinates, chosen for the base colour texture. A
        // mask that reads another set is left out, and the factor alone then gives the strength.
        if (tex && tex->tex_coord == set) {
            Result<equipment::SharedTexture> shiny = gltf_texture(doc, textures, image_of(doc, *tex), true);
            if (!shiny) return shiny.failure();
            rec.shiny = std::move(*shiny);
        }
    }

    // Alpha and colour.
    rec.alpha_cutoff = material.alpha_mode == GltfAlphaMode::Mask ? material.alpha_cutoff : 0.001f;
    rec.blend = material.alpha_mode == GltfAlphaMode::Blend;
    rec.base_color = material.base_color;
    // Marks the missing normals for the surface. The loaders later fill in placeholder normals to
    // keep the lists equally long, and from then on this flag is what tells the two cases apart.
    rec.flat = !rec.normals;
    rec.double_sided = material.double_sided;
    return rec;
}

// ---- The body -----------------------------------------------------------------------

namespace {

// The matrix is stored by columns with the translation at 12 to 14, and the point is taken with w
// = 1.
Vec3 transform_point(const Mat4& m, const Vec3& p) {
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

// Unlike Mat4, n is read by rows here. The result is brought back to unit length because a normal
// matrix may scale; a vector of almost no length becomes +z, which avoids a division by zero.
Vec3 transform_normal(const Mat3& n, const Vec3& v) {
    const Vec3 r = {n[0] * v[0] + n[1] * v[1] + n[2] * v[2], n[3] * v[0] + n[4] * v[1] + n[5] * v[2],
                    n[6] * v[0] + n[7] * v[1] + n[8] * v[2]};
    const float l = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    if (l < 1e-8f) return {0.0f, 0.0f, 1.0f};
    return {r[0] / l, r[1] / l, r[2] / l};
}

// Determinant of the upper 3×3 part; a negative sign means the transform mirrors.
float det3(const Mat4& m) {
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[4] * (m[1] * m[10] - m[2] * m[9]) + m[8] * (m[1] * m[6] - m[2] * m[5]);
}

// Mirroring transforms turn triangles inside out; swapping two corners of
// every whole triangle restores the winding.
void swap_winding(std::vector<std::uint32_t>& indices) {
    // The triangle (0, 1, 2) becomes (0, 2, 1). An incomplete triangle at the end is left alone.
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) std::swap(indices[t + 1], indices[t + 2]);
}

// Bakes a primitive's positions and normals through m (normals through its
// normal matrix n), fixing the winding when m mirrors.
void bake(PrimitiveRecord& rec, const Mat4& m, const Mat3& n) {
    for (Vec3& p : rec.positions) p = transform_point(m, p);
    if (rec.normals) {
        for (Vec3& v : *rec.normals) v = transform_normal(n, v);
    }
    if (det3(m) < 0.0f) swap_winding(rec.indices);
}

// Each node's parent: the last node that lists it as a child.
std::vector<std::optional<std::size_t>> parent_table(const GltfDocument& doc) {
    const std::size_t n = doc.nodes.size();
    std::vector<std::optional<std::size_t>> parents(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t child : doc.nodes[i].children) {
            // Child numbers out of range are skipped here to protect the table. load_skinned
            // refuses them afterwards, and load_static does so when it visits the child.
            if (child < n) parents[child] = i;
        }
    }
    return parents;
}

// Keeps the document's numbering, because joints, animation channels and parents all refer to
// nodes by their position.
std::vector<SceneNode> scene_nodes(const GltfDocument& doc, const std::vector<std::optional<std::size_t>>& parents) {
    const std::size_t n = doc.nodes.size();
    std::vector<SceneNode> nodes(n);
    for (std::size_t i = 0; i < n; ++i) {
        const GltfNode& g = doc.nodes[i];
        nodes[i] = SceneNode{parents[i], g.name, g.rotation, g.translation, g.scale};
    }
    return nodes;
}

std::string animation_label(const GltfAnimation& a) { return a.name.empty() ? "naamloos" : a.name; }

// The vertices and indices a body has taken so far.
struct MeshBudget {
    std::uint64_t vertices = 0;
    std::uint64_t indices = 0;
};

// Charges one primitive to the body's budget before it is read, from the
// counts its accessors state: its positions, its indices (one per position
// without them), and no attribute longer than its positions.
Status charge_primitive(const GltfDocument& doc, const GltfPrimitive& primitive, MeshBudget& budget) {
    // Anything but triangles is refused before a value is read.
    if (primitive.mode != kGltfTriangles) return {};
    const auto count = [&](std::size_t accessor) {
        // A missing accessor counts as 0 here; the read that follows is what refuses it.
        return accessor < doc.accessors.size() ? doc.accessors[accessor].count : 0;
    };
    const std::optional<std::size_t> position = gltf_attribute(primitive, "POSITION");
    const std::uint64_t vertices = position ? count(*position) : 0;
    for (const GltfAttribute& attribute : primitive.attributes) {
        // Refuses an overlong attribute from its stated count, before memory is spent on decoding
        // it.
        if (count(attribute.accessor) > vertices) return refused();
    }
    const std::uint64_t indices = primitive.indices ? count(*primitive.indices) : vertices;
    // The budget never holds more than the limit, so the subtraction cannot wrap. With a limit of
    // 100 and 80 used, 20 more vertices pass and 21 are refused.
    if (vertices > kBodyVertexLimit - budget.vertices) {
        return Err(fmt::format("glTF-lichaam heeft meer dan {} vertices", kBodyVertexLimit));
    }
    if (indices > kBodyIndexLimit - budget.indices) {
        return Err(fmt::format("glTF-lichaam heeft meer dan {} indices", kBodyIndexLimit));
    }
    // Both totals are charged together and only after both checks, so a refused primitive leaves
    // the budget as it was.
    budget.vertices += vertices;
    budget.indices += indices;
    return {};
}

// The clips of a skinned body, one per animation.
Result<std::vector<PreviewClip>> read_clips(const GltfDocument& doc) {
    std::vector<PreviewClip> clips;
    // Runs across all animations, so many moderate clips are limited together as well as each
    // channel on its own.
    std::uint64_t keys = 0;
    for (std::size_t a = 0; a < doc.animations.size(); ++a) {
        const GltfAnimation& animation = doc.animations[a];
        PreviewClip clip;
        for (const GltfChannel& c : animation.channels) {
            // Channels aimed at something other than a node's transform
            // (extensions) animate nothing this body has.
            if (!c.node || c.path == GltfPath::Other) continue;
            // A channel that does address a node must have a sampler; without one the document is
            // refused, not just the channel.
            if (c.sampler >= animation.samplers.size()) return refused();
            const GltfSampler& sampler = animation.samplers[c.sampler];
            AnimChannel channel;
            channel.node = *c.node;
            channel.interpolation = sampler.interpolation;
            // The keys this channel adds, within the channel's and the body's budget.
            if (sampler.input < doc.accessors.size()) {
                const std::uint64_t count = doc.accessors[sampler.input].count;
                if (count > kChannelKeyLimit) {
                    return Err(fmt::format("animatie '{}': kanaal op node {} heeft meer dan {} keys",
                                           animation_label(animation), channel.node, kChannelKeyLimit));
                }
                if (count > kBodyKeyLimit - keys) {
                    return Err(fmt::format("glTF-animaties hebben samen meer dan {} keys", kBodyKeyLimit));
                }
                keys += count;
            }
            // Times that cannot be read leave the list empty, and the channel goes on to
            // validate() below in that state.
            if (auto times = read_gltf_floats(doc, sampler.input, GltfAccessorType::Scalar)) channel.times = std::move(*times);

            std::optional<std::vector<float>> values;
            switch (c.path) {
                case GltfPath::Translation:
                case GltfPath::Scale:
                    values = read_gltf_floats(doc, sampler.output, GltfAccessorType::Vec3);
                    channel.property = c.path == GltfPath::Scale ? ChannelProperty::Scale : ChannelProperty::Translation;
                    break;
                case GltfPath::Rotation:
                    values = read_gltf_floats(doc, sampler.output, GltfAccessorType::Vec4);
                    channel.property = ChannelProperty::Rotation;
                    break;
                default:
                    // Morph weights are read merely to tell missing values from an unsupported
                    // channel; both end as a note on the clip.
                    values = read_gltf_floats(doc, sampler.output, GltfAccessorType::Scalar);
                    break;
            }
            if (!values) {
                // A channel without readable output is dropped with a note, while the rest of the
                // clip still loads.
                clip.notes.push_back(fmt::format("node {}: geen uitvoerwaarden", channel.node));
                continue;
            }
            if (c.path == GltfPath::Weights) {
                clip.notes.push_back(fmt::format("node {}: morph-target-gewichten (niet ondersteund)", channel.node));
                continue;
            }
            channel.values = std::move(*values);
            if (Status ok = channel.validate(); !ok) {
                return Err(fmt::format("animatie '{}': ongeldig kanaal op node {}: {}", animation_label(animation),
                                       channel.node, ok.error()));
            }
            // The clip lasts as long as its longest channel: channels ending at 1.5 and 2.0 give
            // 2.0. back() needs at least one time, so this must stay behind validate().
            clip.duration = std::max(clip.duration, channel.times.back());
            clip.channels.push_back(std::move(channel));
        }
        // A name that is empty or only whitespace is replaced by one with the animation's
        // position, counted from 0.
        clip.name = text::trim(animation.name).empty() ? fmt::format("animatie {}", a) : animation.name;
        clips.push_back(std::move(clip));
    }
    return clips;
}

// A document with a skin: every node, the merged skin, every mesh node bound
// to it, and every animation.
Result<PreviewCharacter> load_skinned(const GltfDocument& doc) {
    PreviewCharacter body;
    const std::size_t n = doc.nodes.size();
    const std::vector<std::optional<std::size_t>> parents = parent_table(doc);
    body.nodes = scene_nodes(doc, parents);
    for (const GltfNode& node : doc.nodes) {
        // parent_table passed over such children silently, so the whole list is checked here
        // before the hierarchy is used.
        if (std::any_of(node.children.begin(), node.children.end(), [&](std::size_t c) { return c >= n; })) return refused();
    }

    // The first skin alone must fit the skinning array.
    if (doc.skins.front().joints.size() > kMaxJoints) {
        return Err(fmt::format("het skeleton heeft {} joints; de preview stopt bij {}", doc.skins.front().joints.size(), kMaxJoints));
    }

    // Merge the skins: a node listed by several skins becomes one joint with
    // the first skin's inverse bind; each skin keeps a table to merged numbers.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // Maps a node to its merged joint number, with kNone for nodes that are no joint. The rigid
    // branch below also uses it to find the nearest joint ancestor.
    std::vector<std::size_t> merged_of(n, kNone);
    std::vector<std::vector<std::size_t>> remaps;
    for (const GltfSkin& skin : doc.skins) {
        std::vector<Mat4> inverse_binds;
        if (skin.inverse_bind_matrices) {
            auto flat = read_gltf_floats(doc, *skin.inverse_bind_matrices, GltfAccessorType::Mat4);
            if (!flat) return refused();
            inverse_binds = pack<16>(*flat);
        } else {
            // glTF lets a skin leave these matrices out, which means identity for each joint.
            inverse_binds.assign(skin.joints.size(), kIdentity);
        }
        if (inverse_binds.size() != skin.joints.size()) return Err("inverse-bindmatrices en joints verschillen");
        std::vector<std::size_t> remap;
        for (std::size_t j = 0; j < skin.joints.size(); ++j) {
            const std::size_t node = skin.joints[j];
            if (node >= n) return refused();
            // With skins listing nodes [5, 6] and [6, 7], the merged joints are [5, 6, 7]. The
            // second skin's table becomes [1, 2], and node 6 keeps the inverse bind of the first
            // skin.
            if (merged_of[node] == kNone) {
                merged_of[node] = body.joints.size();
                body.joints.push_back(node);
                body.inverse_binds.push_back(inverse_binds[j]);
            }
            remap.push_back(merged_of[node]);
        }
        remaps.push_back(std::move(remap));
    }
    // Checked again because several skins that fit one by one may exceed the array once merged.
    if (body.joints.size() > kMaxJoints) {
        return Err(fmt::format("het skeleton heeft {} joints; de preview stopt bij {}", body.joints.size(), kMaxJoints));
    }
    // Same order as body.joints, so a joint number finds its name directly.
    for (std::size_t node : body.joints) body.joint_names.push_back(doc.nodes[node].name);

    // Rest world matrices of all nodes.
    std::vector<Mat4> locals(n);
    for (std::size_t i = 0; i < n; ++i) locals[i] = trs(body.nodes[i].translation, body.nodes[i].rotation, body.nodes[i].scale);
    // At rest these place rigid meshes relative to their joint; skinned meshes do not use them.
    const std::vector<Mat4> worlds = world_matrices(body.nodes, locals);

    // Every mesh node, in document order, whether or not a scene holds it.
    MeshBudget budget;
    // Shared by all primitives of the body, so an image used by several surfaces is decoded once
    // per use as colour or mask.
    GltfTextures textures;
    for (std::size_t i = 0; i < n; ++i) {
        const GltfNode& node = doc.nodes[i];
        if (!node.mesh) continue;
        if (*node.mesh >= doc.meshes.size()) return refused();

        const std::vector<std::size_t>* remap = nullptr;
        std::size_t joint = 0;
        Mat4 bind = kIdentity;
        if (node.skin) {
            // Skinned: vertices stay in bind space, the node's transform unused.
            if (*node.skin >= remaps.size()) return refused();
            // The pointer stays valid because remaps is complete before this loop begins.
            remap = &remaps[*node.skin];
        } else {
            // Rigid: hang it on its nearest joint ancestor (itself included),
            // joint 0 without one, so that at rest it sits where its transform puts it.
            std::size_t at = i, steps = 0;
            for (;;) {
                if (merged_of[at] != kNone) {
                    joint = merged_of[at];
                    break;
                }
                if (!parents[at]) {
                    joint = 0;
                    break;
                }
                at = *parents[at];
                // Without a cycle a path upwards has at most n - 1 steps, so exceeding n proves
                // that a node was visited twice.
                if (++steps > n) return Err("glTF-nodehiërarchie bevat een cyclus");
            }
            // Skins may list no joints at all, in which case the fallback joint 0 does not exist.
            if (joint >= body.joints.size()) return refused();
            const std::optional<Mat4> a = affine_inverse(worlds[body.joints[joint]]);
            const std::optional<Mat4> b = affine_inverse(body.inverse_binds[joint]);
            if (!a || !b) return Err("singuliere joint-rustmatrix");
            // At rest a vertex is moved by world(joint) × inverse_bind. Solving world(joint) ×
            // inverse_bind × bind = worlds[i] gives bind = inverse(inverse_bind) ×
            // inverse(world(joint)) × worlds[i], the product formed here.
            bind = mul(mul(*b, *a), worlds[i]);
        }

        for (const GltfPrimitive& primitive : doc.meshes[*node.mesh].primitives) {
            // Must come before the read, so that the budget stops a body from the stated counts
            // instead of after decoding.
            if (Status fits = charge_primitive(doc, primitive, budget); !fits) return fits.failure();
            Result<PrimitiveRecord> read = read_gltf_primitive(doc, primitive, textures);
            if (!read) return read.failure();
            PrimitiveRecord& rec = *read;
            // Surfaces are ranges of one triangle list; a partial triangle
            // would shift every later triangle when the body is drawn whole.
            if (rec.indices.size() % 3 != 0) return Err("glTF-primitive heeft een onvolledige driehoek");
            // Number of the first vertex this primitive adds. Both this and `first` must be taken
            // before anything is appended.
            const std::size_t v = body.positions.size();
            const std::size_t first = body.indices.size();
            if (rec.positions.size() > std::numeric_limits<std::uint32_t>::max() - v) return refused();

            if (remap) {
                for (auto& joints : rec.joint_indices) {
                    for (std::uint16_t& j : joints) {
                        // Joint numbers in the file count within the primitive's own skin. They
                        // are checked against that skin and then replaced by the merged number the
                        // whole body uses.
                        if (j >= remap->size()) return Err("skinjoint buiten skin");
                        j = static_cast<std::uint16_t>((*remap)[j]);
                    }
                }
            } else {
                // No normal matrix exists for a transform that flattens the mesh, so such a node
                // is refused.
                const std::optional<Mat3> normals = normal_matrix(bind);
                if (!normals) return Err("glTF-node heeft een singuliere transformatie");
                bake(rec, bind, *normals);
                // Overwrites whatever influences the primitive carried: without a skin its joint
                // numbers refer to nothing, and the mesh has to follow its one joint rigidly.
                rec.joint_indices.assign(rec.positions.size(), {static_cast<std::uint16_t>(joint), 0, 0, 0});
                rec.weights.assign(rec.positions.size(), {1.0f, 0.0f, 0.0f, 0.0f});
            }

            // Indices count from the primitive's own first vertex. With 100 vertices already in
            // the body, index 2 becomes 102.
            for (std::uint32_t index : rec.indices) body.indices.push_back(static_cast<std::uint32_t>(v + index));
            body.positions.insert(body.positions.end(), rec.positions.begin(), rec.positions.end());
            if (rec.normals) {
                body.normals.insert(body.normals.end(), rec.normals->begin(), rec.normals->end());
            } else {
                // Keeps the normals as long as the positions. The surface's flat flag and
                // has_normals record that these are placeholders.
                body.normals.insert(body.normals.end(), rec.positions.size(), Vec3{0.0f, 1.0f, 0.0f});
            }
            body.joint_indices.insert(body.joint_indices.end(), rec.joint_indices.begin(), rec.joint_indices.end());
            body.weights.insert(body.weights.end(), rec.weights.begin(), rec.weights.end());
            body.colors.insert(body.colors.end(), rec.colors.begin(), rec.colors.end());
            body.uvs.insert(body.uvs.end(), rec.uvs.begin(), rec.uvs.end());
            // One primitive without normals clears this for the body as a whole.
            body.has_normals = body.has_normals && rec.normals.has_value();
            // The surface covers the index range that starts at `first`. The textures are moved
            // out of the record, which is not read for them again.
            body.surfaces.push_back(BodySurface{first, rec.indices.size(), rec.base_color, std::move(rec.albedo),
                                                std::move(rec.shiny), rec.alpha_cutoff, rec.specular, rec.flat, rec.blend,
                                                rec.double_sided});
            // Overwritten by each primitive, so the last one decides the tint.
            body.tint = rec.base_color;
        }
    }

    // Something to draw, and finite after the transforms.
    if (body.positions.empty() || body.indices.size() <= 2) return Err("het glTF-bestand heeft geen tekenbare driehoeken");
    // The inputs were finite, but multiplying by a large node transform can still overflow, so the
    // baked result is tested again.
    if (!std::all_of(body.positions.begin(), body.positions.end(), finite3) ||
        !std::all_of(body.normals.begin(), body.normals.end(), finite3)) {
        return Err("glTF-mesh heeft niet-eindige posities na de node-transformatie");
    }

    Result<std::vector<PreviewClip>> clips = read_clips(doc);
    if (!clips) return clips.failure();
    body.clips = std::move(*clips);
    body.rig.form = BodyRig::Skinned{};
    return body;
}

// A document without a skin: the scene's meshes baked into world space.
Result<PreviewCharacter> load_static(const GltfDocument& doc) {
    const std::size_t n = doc.nodes.size();
    const std::vector<std::optional<std::size_t>> parents = parent_table(doc);

    // Roots: the default scene, else the first scene, else every parentless node.
    std::vector<std::size_t> roots;
    // A default scene that does not exist refuses the document; the other choices apply only when
    // none is named.
    if (doc.default_scene) {
        if (*doc.default_scene >= doc.scenes.size()) return refused();
        roots = doc.scenes[*doc.default_scene].nodes;
    } else if (!doc.scenes.empty()) {
        roots = doc.scenes.front().nodes;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (!parents[i]) roots.push_back(i);
        }
    }

    StaticAcc acc;
    MeshBudget budget;
    GltfTextures textures;
    // A node listed by several parents is drawn once for each, so some repeats are allowed. The
    // total is bounded because shared children can multiply at each level: 10 nodes allow 56
    // visits.
    const std::size_t visit_limit = 4 * n + 16;
    std::size_t visits = 0;

    // One visit: the checks, the node's world matrix and its meshes.
    auto visit = [&](std::size_t node, const Mat4& parent_world, std::size_t depth) -> Result<Mat4> {
        // A path deeper than the number of nodes must repeat one of them. Together with the visit
        // limit this ends the walk on any cycle.
        if (depth > n || visits >= visit_limit) return Err("glTF-nodehiërarchie bevat een cyclus");
        ++visits;
        if (node >= n) return Err("ongeldige glTF-node");
        const GltfNode& g = doc.nodes[node];
        // Parent first, so the local transform acts on the mesh before those of its ancestors.
        const Mat4 world = mul(parent_world, trs(g.translation, g.rotation, g.scale));
        if (!std::all_of(world.begin(), world.end(), [](float v) { return std::isfinite(v); })) {
            return Err("glTF-node heeft een niet-eindige transformatie");
        }
        // A node without a mesh still returns its matrix, because its children are placed relative
        // to it.
        if (!g.mesh) return world;
        if (*g.mesh >= doc.meshes.size()) return refused();
        const std::optional<Mat3> normals = normal_matrix(world);
        if (!normals) return Err("glTF-node heeft een singuliere transformatie");
        for (const GltfPrimitive& primitive : doc.meshes[*g.mesh].primitives) {
            if (Status fits = charge_primitive(doc, primitive, budget); !fits) return fits.failure();
            Result<PrimitiveRecord> read = read_gltf_primitive(doc, primitive, textures);
            if (!read) return read.failure();
            PrimitiveRecord& rec = *read;
            if (rec.indices.size() % 3 != 0) return Err("glTF-primitive heeft een onvolledige driehoek");
            bake(rec, world, *normals);
            // Added after baking, so the placeholder points along world +y and is not turned by
            // the node's transform. It keeps the lists equally long, and rec.flat still tells that
            // the normals were missing.
            if (!rec.normals) rec.normals.emplace(rec.positions.size(), Vec3{0.0f, 1.0f, 0.0f});
            Status pushed = acc.push(rec.positions, *rec.normals, rec.uvs, rec.colors, rec.indices, rec.base_color,
                                     std::move(rec.albedo), rec.flat, rec.alpha_cutoff);
            if (!pushed) return pushed.failure();
        }
        return world;
    };

    // Depth first, each node before its children, children in document
    // order; the explicit stack holds one frame per level of the current path.
    struct Frame {
        std::size_t node;
        Mat4 world;
        std::size_t depth;
        // Remembers how far the node's children have been handled, so the walk resumes there after
        // a subtree is finished.
        std::size_t next_child = 0;
    };
    std::vector<Frame> stack;
    // The stack is empty again when a root is done, so each root starts from the identity
    // transform. Visits are counted across all roots together.
    for (std::size_t root : roots) {
        Result<Mat4> world = visit(root, kIdentity, 0);
        if (!world) return world.failure();
        stack.push_back({root, *world, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const std::vector<std::size_t>& children = doc.nodes[top.node].children;
            if (top.next_child >= children.size()) {
                stack.pop_back();
                continue;
            }
            // Advances the counter before the child is visited, so returning to this frame
            // continues with the next sibling.
            const std::size_t child = children[top.next_child++];
            const std::size_t depth = top.depth + 1;
            Result<Mat4> child_world = visit(child, top.world, depth);
            if (!child_world) return child_world.failure();
            // Pushing may move the stack's storage and leave `top` dangling. Child, depth and
            // world matrix were therefore taken beforehand, and `top` is fetched anew at the start
            // of each round.
            stack.push_back({child, *child_world, depth});
        }
    }

    // Tells the user that animations were present but not applied, since without a skin this
    // loader bakes a single pose.
    std::string note = doc.animations.empty()
                           ? std::string("glTF zonder skin: statische pose, geen skeleton of animaties")
                           : fmt::format("glTF zonder skin: statische pose; {} animatie(s) niet toegepast (geen skeleton)",
                                         doc.animations.size());
    return std::move(acc).finish("glTF", std::move(note));
}

Result<PreviewCharacter> load_gltf_file_unguarded(const fs::path& path) {
    Result<GltfDocument> doc = import_unguarded(path);
    if (!doc) return doc.failure();
    // A single skin anywhere in the document selects the skinned path, which takes every mesh
    // node. Without one, just the nodes reached from the chosen scene are drawn.
    if (doc->skins.empty()) return load_static(*doc);
    return load_skinned(*doc);
}

}  // namespace

// Wraps import and body building together, so an exception from either becomes an ordinary error
// for load_body_file.
Result<PreviewCharacter> load_gltf_file(const fs::path& path) {
    try {
        return load_gltf_file_unguarded(path);
    } catch (...) {
        return refused();
    }
}

}  // namespace vtr::preview
