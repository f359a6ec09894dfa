// Small glTF documents and PNG images built in code for the body loader's
// tests: a builder that lays data into one binary buffer and writes GLB or
// .gltf text, and the skinned strip every loader test starts from.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/json.hpp"
#include "project/png.hpp"

namespace vtr::testing {

// ---- PNG ----------------------------------------------------------------------

inline std::uint32_t crc32_of(std::string_view bytes, std::uint32_t crc = 0) {
    crc = ~crc;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put_be32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// A PNG with the given colour type (0 grey, 2 RGB, 4 grey+alpha, 6 RGBA) and
// bit depth; `pixels` holds the raw samples row by row (big-endian for 16
// bits). Stored deflate blocks keep the writer tiny.
inline std::string png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                       std::string_view pixels) {
    const std::size_t row = pixels.size() / height;
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back('\0');  // filter: none
        raw.append(pixels.substr(y * row, row));
    }
    std::string z = "\x78\x01";
    for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        z.push_back(at + n >= raw.size() ? 1 : 0);
        z.push_back(static_cast<char>(n & 0xff));
        z.push_back(static_cast<char>(n >> 8));
        z.push_back(static_cast<char>(~n & 0xff));
        z.push_back(static_cast<char>((~n >> 8) & 0xff));
        z.append(raw.substr(at, n));
        if (raw.empty()) break;
    }
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(z, (b << 16) | a);

    auto chunk = [](std::string& out, std::string_view type, std::string_view data) {
        put_be32(out, static_cast<std::uint32_t>(data.size()));
        std::string body(type);
        body.append(data);
        out.append(body);
        put_be32(out, crc32_of(body));
    };
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.push_back(static_cast<char>(bit_depth));
    ihdr.push_back(static_cast<char>(color_type));
    ihdr.append(std::string(3, '\0'));
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

// An 8×8 JPEG (baseline, 4:4:4, quality 90) of the one colour (200, 100, 50).
inline std::string jpeg_8x8() {
    static const char kBytes[] =
        "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00\x43\x00\x03\x02\x02\x03\x02\x02\x03"
        "\x03\x03\x03\x04\x03\x03\x04\x05\x08\x05\x05\x04\x04\x05\x0a\x07\x07\x06\x08\x0c\x0a\x0c\x0c\x0b\x0a\x0b\x0b\x0d\x0e\x12\x10\x0d"
        "\x0e\x11\x0e\x0b\x0b\x10\x16\x10\x11\x13\x14\x15\x15\x15\x0c\x0f\x17\x18\x16\x14\x18\x12\x14\x15\x14\xff\xdb\x00\x43\x01\x03\x04"
        "\x04\x05\x04\x05\x09\x05\x05\x09\x14\x0d\x0b\x0d\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\xff\xc0"
        "\x00\x11\x08\x00\x08\x00\x08\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01\xff\xc4\x00\x1f\x00\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\xff\xc4\x00\xb5\x10\x00\x02\x01\x03\x03\x02\x04\x03\x05"
        "\x05\x04\x04\x00\x00\x01\x7d\x01\x02\x03\x00\x04\x11\x05\x12\x21\x31\x41\x06\x13\x51\x61\x07\x22\x71\x14\x32\x81\x91\xa1\x08\x23"
        "\x42\xb1\xc1\x15\x52\xd1\xf0\x24\x33\x62\x72\x82\x09\x0a\x16\x17\x18\x19\x1a\x25\x26\x27\x28\x29\x2a\x34\x35\x36\x37\x38\x39\x3a"
        "\x43\x44\x45\x46\x47\x48\x49\x4a\x53\x54\x55\x56\x57\x58\x59\x5a\x63\x64\x65\x66\x67\x68\x69\x6a\x73\x74\x75\x76\x77\x78\x79\x7a"
        "\x83\x84\x85\x86\x87\x88\x89\x8a\x92\x93\x94\x95\x96\x97\x98\x99\x9a\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7"
        "\xb8\xb9\xba\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xf1"
        "\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xff\xc4\x00\x1f\x01\x00\x03\x01\x01\x01\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x01"
        "\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\xff\xc4\x00\xb5\x11\x00\x02\x01\x02\x04\x04\x03\x04\x07\x05\x04\x04\x00\x01\x02\x77\x00"
        "\x01\x02\x03\x11\x04\x05\x21\x31\x06\x12\x41\x51\x07\x61\x71\x13\x22\x32\x81\x08\x14\x42\x91\xa1\xb1\xc1\x09\x23\x33\x52\xf0\x15"
        "\x62\x72\xd1\x0a\x16\x24\x34\xe1\x25\xf1\x17\x18\x19\x1a\x26\x27\x28\x29\x2a\x35\x36\x37\x38\x39\x3a\x43\x44\x45\x46\x47\x48\x49"
        "\x4a\x53\x54\x55\x56\x57\x58\x59\x5a\x63\x64\x65\x66\x67\x68\x69\x6a\x73\x74\x75\x76\x77\x78\x79\x7a\x82\x83\x84\x85\x86\x87\x88"
        "\x89\x8a\x92\x93\x94\x95\x96\x97\x98\x99\x9a\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xc2\xc3\xc4"
        "\xc5\xc6\xc7\xc8\xc9\xca\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9"
        "\xfa\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\xa9\x5f\x87\x9f\xd2\x07\xff\xd9";
    return std::string(kBytes, sizeof kBytes - 1);
}

// ---- glTF ---------------------------------------------------------------------

inline std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kDigits[(v >> 18) & 63]);
        out.push_back(kDigits[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kDigits[v & 63] : '=');
    }
    return out;
}

inline json::Value floats(std::initializer_list<float> values) {
    json::Value a = json::Value::array();
    for (float v : values) a.push_back(v);
    return a;
}

inline json::Value ints(std::initializer_list<long> values) {
    json::Value a = json::Value::array();
    for (long v : values) a.push_back(v);
    return a;
}

inline json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
    json::Value o = json::Value::object();
    for (const auto& [k, v] : members) o.push(k, v);
    return o;
}

// Builds one glTF document: every data block goes into one binary buffer.
class GltfBuilder {
public:
    GltfBuilder() { root_.push("asset", object({{"version", "2.0"}})); }

    // The document's top-level array `name`, created on first use.
    json::Value& array(std::string_view name) {
        for (json::Member& m : root_.members) {
            if (m.key == name) return m.value;
        }
        return root_.push(std::string(name), json::Value::array());
    }
    // Appends to a top-level array and returns the element's index.
    long add(std::string_view name, json::Value item) {
        json::Value& a = array(name);
        a.push_back(std::move(item));
        return static_cast<long>(a.items.size() - 1);
    }
    json::Value& at(std::string_view name, long index) { return array(name).items.at(static_cast<std::size_t>(index)); }
    // A member of an object, replaced when present.
    static void set(json::Value& o, std::string key, json::Value v) {
        for (json::Member& m : o.members) {
            if (m.key == key) {
                m.value = std::move(v);
                return;
            }
        }
        o.push(std::move(key), std::move(v));
    }

    void root_scene(long scene) { set(root_, "scene", scene); }
    // Removes a top-level member ("scene", "skins", ...).
    void drop(std::string_view name) {
        std::erase_if(root_.members, [&](const json::Member& m) { return m.key == name; });
    }

    long view(std::string_view bytes) {
        while (bin_.size() % 4 != 0) bin_.push_back('\0');
        const long v = add("bufferViews", object({{"buffer", 0}, {"byteOffset", static_cast<unsigned long>(bin_.size())},
                                                  {"byteLength", static_cast<unsigned long>(bytes.size())}}));
        bin_.append(bytes);
        return v;
    }
    long accessor(long view_index, int component, std::size_t count, std::string_view type, bool normalized = false) {
        json::Value a = object({{"bufferView", view_index}, {"componentType", component},
                                {"count", static_cast<unsigned long>(count)}, {"type", std::string(type)}});
        if (normalized) a.push("normalized", true);
        return add("accessors", std::move(a));
    }
    template <class T>
    long data(const std::vector<T>& values, int component, std::string_view type, std::size_t per_element,
              bool normalized = false) {
        std::string bytes(values.size() * sizeof(T), '\0');
        if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
        return accessor(view(bytes), component, values.size() / per_element, type, normalized);
    }
    long f32(const std::vector<float>& v, std::string_view type, std::size_t per) { return data(v, 5126, type, per); }
    long u16(const std::vector<std::uint16_t>& v, std::string_view type, std::size_t per) { return data(v, 5123, type, per); }
    long u8(const std::vector<std::uint8_t>& v, std::string_view type, std::size_t per, bool norm = false) {
        return data(v, 5121, type, per, norm);
    }
    long u32(const std::vector<std::uint32_t>& v) { return data(v, 5125, "SCALAR", 1); }

    // An image stored in the binary buffer, and a texture showing it.
    long texture_from_png(std::string_view png_bytes) {
        const long image = add("images", object({{"bufferView", view(png_bytes)}, {"mimeType", "image/png"}}));
        return add("textures", object({{"source", image}}));
    }

    std::string json_text(std::string_view buffer_uri) const {
        json::Value doc = root_;
        json::Value buffer = object({{"byteLength", static_cast<unsigned long>(padded().size())}});
        if (!buffer_uri.empty()) buffer.push("uri", std::string(buffer_uri));
        json::Value buffers = json::Value::array();
        buffers.push_back(std::move(buffer));
        doc.push("buffers", std::move(buffers));
        return json::to_compact(doc);
    }
    // The buffer as a data URI inside .gltf text.
    std::string gltf_embedded() const {
        return json_text("data:application/octet-stream;base64," + base64(padded()));
    }
    // .gltf text naming its buffer as a side file (write bin() there).
    std::string gltf_with_file(std::string_view uri) const { return json_text(uri); }
    std::string bin() const { return padded(); }

    std::string glb() const {
        std::string json = json_text("");
        while (json.size() % 4 != 0) json.push_back(' ');
        const std::string body = padded();
        std::string out = "glTF";
        auto le = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        le(2);
        le(static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + body.size()));
        le(static_cast<std::uint32_t>(json.size()));
        out.append("JSON");
        out.append(json);
        le(static_cast<std::uint32_t>(body.size()));
        out.append(std::string("BIN\0", 4));
        out.append(body);
        return out;
    }

private:
    std::string padded() const {
        std::string b = bin_;
        while (b.size() % 4 != 0 || b.empty()) b.push_back('\0');
        return b;
    }

    json::Value root_ = json::Value::object();
    std::string bin_;
};

// The skinned strip: two quads stacked along +Y (6 vertices, 4 triangles) on
// two joints, "root" at the origin and "tip" 1 m above it. Vertices at y = 0
// follow root, at y = 1 both half, at y = 2 tip. Nodes: 0 root (child 1),
// 1 tip, 2 the mesh node with the skin. The inverse binds undo the rest pose,
// so the palette at rest is the identity. Clips:
//   "bend"  Linear rotation of tip about +Z: 0° at 0 s, 90° at 1 s;
//   "hop"   Step translation of root: x = 0, 1, 2 at 0, 1, 2 s;
//   "swing" CubicSpline translation of root over 0..2 s: value x 0 -> 2,
//           out-tangent 3 at the first key, in-tangent -1 at the second.
inline GltfBuilder skinned_strip() {
    GltfBuilder b;
    const long pos = b.f32({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 0, 1, 2, 0}, "VEC3", 3);
    const long nrm = b.f32({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3", 3);
    const long joints = b.u16({0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, "VEC4", 4);
    const long weights = b.f32({1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, "VEC4", 4);
    const long idx = b.u16({0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}, "SCALAR", 1);
    const long ibm = b.f32({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                            1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1}, "MAT4", 16);

    b.add("nodes", object({{"name", "root"}, {"children", ints({1})}}));
    b.add("nodes", object({{"name", "tip"}, {"translation", floats({0, 1, 0})}}));
    b.add("nodes", object({{"name", "strip"}, {"mesh", 0}, {"skin", 0}}));
    b.add("scenes", object({{"nodes", ints({0, 2})}}));
    b.root_scene(0);
    json::Value attributes = object({{"POSITION", pos}, {"NORMAL", nrm}, {"JOINTS_0", joints}, {"WEIGHTS_0", weights}});
    json::Value primitive = object({{"attributes", attributes}, {"indices", idx}});
    json::Value primitives = json::Value::array();
    primitives.push_back(primitive);
    b.add("meshes", object({{"name", "strip"}, {"primitives", primitives}}));
    b.add("skins", object({{"joints", ints({0, 1})}, {"inverseBindMatrices", ibm}}));

    auto animation = [&](std::string name, long node, std::string path, std::string interp,
                         std::vector<float> times, std::vector<float> values, std::string type, std::size_t per) {
        const long in = b.f32(times, "SCALAR", 1);
        const long out = b.f32(values, type, per);
        json::Value samplers = json::Value::array();
        samplers.push_back(object({{"input", in}, {"output", out}, {"interpolation", interp}}));
        json::Value channels = json::Value::array();
        channels.push_back(object({{"sampler", 0}, {"target", object({{"node", node}, {"path", path}})}}));
        b.add("animations", object({{"name", name}, {"channels", channels}, {"samplers", samplers}}));
    };
    const float s45 = 0.70710677f;
    animation("bend", 1, "rotation", "LINEAR", {0, 1}, {0, 0, 0, 1, 0, 0, s45, s45}, "VEC4", 4);
    animation("hop", 0, "translation", "STEP", {0, 1, 2}, {0, 0, 0, 1, 0, 0, 2, 0, 0}, "VEC3", 3);
    animation("swing", 0, "translation", "CUBICSPLINE", {0, 2},
              {0, 0, 0, 0, 0, 0, 3, 0, 0, /* key 1: */ -1, 0, 0, 2, 0, 0, 0, 0, 0}, "VEC3", 3);
    return b;
}

// A blank `side`×`side` RGBA PNG, 4·side² bytes once decoded. Each
// `variant` above 0 carries a text chunk of its own, so its bytes differ from
// every other variant's while its pixels are the same.
inline std::string blank_png(std::uint32_t side, unsigned variant = 0) {
    static std::map<std::uint32_t, std::string> blanks;
    std::string& blank = blanks[side];
    if (blank.empty()) {
        const std::vector<std::uint8_t> pixels(std::size_t{side} * side * 4, 0);
        const std::vector<std::uint8_t> bytes = png::encode_raw(pixels, side, side, 8, png::ColourType::Rgba, false).value();
        blank.assign(bytes.begin(), bytes.end());
    }
    if (variant == 0) return blank;
    const std::string body = "tEXtvariant" + std::string(1, '\0') + std::to_string(variant);
    std::string chunk;
    put_be32(chunk, static_cast<std::uint32_t>(body.size() - 4));
    chunk += body;
    put_be32(chunk, crc32_of(body));
    constexpr std::size_t kAfterHeader = 8 + 25;  // the signature and the IHDR chunk
    return blank.substr(0, kAfterHeader) + chunk + blank.substr(kAfterHeader);
}

// The blank 2048×2048 PNG (some 16 KB, 16 MiB once decoded) or one of its variants.
inline std::string png_2048(unsigned variant = 0) { return blank_png(2048, variant); }

// Where a textured model keeps its images: all images in one buffer view,
// each image in a view of its own, each in a side file of its own
// ("image{i}.png"), or each as a data URI.
enum class ImageStore { OneView, ViewEach, FileEach, DataUriEach };

// What the materials of a textured model show: indices into its images.
struct TexturedMaterial {
    std::optional<std::size_t> colour;  // the base colour texture
    std::optional<std::size_t> mask;    // the specular mask (KHR_materials_specular)
    std::optional<std::size_t> normal;  // the normal map
};

// A model file and the side files it names.
struct ModelFiles {
    std::string model;
    std::vector<std::pair<std::string, std::string>> side_files;  // name, bytes
};

// A glTF document of one static triangle drawn by one primitive per material,
// each showing what its material names. A GLB unless the images are side
// files or data URIs (then .gltf text with the buffer as a data URI); with
// OneView every image names the view of the first image's bytes. Skinned,
// the triangle follows one joint at the origin (a model a skinned part is
// made from).
inline ModelFiles textured_triangles(const std::vector<std::string>& images,
                                     const std::vector<TexturedMaterial>& materials, ImageStore store,
                                     bool skinned = false) {
    GltfBuilder b;
    ModelFiles files;
    const long positions = b.f32({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
    const long uvs = b.f32({0, 0, 1, 0, 0, 1}, "VEC2", 2);
    json::Value attributes = object({{"POSITION", positions}, {"TEXCOORD_0", uvs}});
    if (skinned) {
        attributes.push("JOINTS_0", b.u16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "VEC4", 4));
        attributes.push("WEIGHTS_0", b.f32({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4));
    }
    std::optional<long> shared_view;
    for (std::size_t i = 0; i < images.size(); ++i) {
        json::Value image = object({{"mimeType", "image/png"}});
        switch (store) {
        case ImageStore::OneView:
            if (!shared_view) shared_view = b.view(images[i]);
            image.push("bufferView", *shared_view);
            break;
        case ImageStore::ViewEach: image.push("bufferView", b.view(images[i])); break;
        case ImageStore::FileEach:
            files.side_files.emplace_back("image" + std::to_string(i) + ".png", images[i]);
            image.push("uri", files.side_files.back().first);
            break;
        case ImageStore::DataUriEach: image.push("uri", "data:image/png;base64," + base64(images[i])); break;
        }
        b.add("images", std::move(image));
        b.add("textures", object({{"source", static_cast<long>(i)}}));
    }
    json::Value primitives = json::Value::array();
    for (const TexturedMaterial& m : materials) {
        json::Value material = json::Value::object();
        if (m.colour)
            material.push("pbrMetallicRoughness",
                          object({{"baseColorTexture", object({{"index", static_cast<long>(*m.colour)}})}}));
        if (m.mask)
            material.push("extensions",
                          object({{"KHR_materials_specular",
                                   object({{"specularTexture", object({{"index", static_cast<long>(*m.mask)}})}})}}));
        if (m.normal) material.push("normalTexture", object({{"index", static_cast<long>(*m.normal)}}));
        const long index = b.add("materials", std::move(material));
        primitives.push_back(object({{"attributes", attributes}, {"material", index}}));
    }
    b.add("meshes", object({{"primitives", primitives}}));
    if (skinned) {
        b.add("nodes", object({{"name", "root"}}));
        b.add("nodes", object({{"mesh", 0}, {"skin", 0}}));
        b.add("skins", object({{"joints", ints({0})}}));
        b.add("scenes", object({{"nodes", ints({0, 1})}}));
    } else {
        b.add("nodes", object({{"mesh", 0}}));
        b.add("scenes", object({{"nodes", ints({0})}}));
    }
    b.root_scene(0);
    const bool glb = store == ImageStore::OneView || store == ImageStore::ViewEach;
    files.model = glb ? b.glb() : b.gltf_embedded();
    return files;
}

// A GLB of one static mesh whose `images` primitives, the same triangle,
// each show an image of their own: the blank png_2048, which every image
// names through one buffer view (`one_view`) or through a view of its own
// copy. Decoded, each image takes 16 MiB.
inline std::string glb_many_images(std::size_t images, bool one_view) {
    std::vector<TexturedMaterial> materials(images);
    for (std::size_t i = 0; i < images; ++i) materials[i].colour = i;
    return textured_triangles(std::vector<std::string>(images, png_2048()), materials,
                              one_view ? ImageStore::OneView : ImageStore::ViewEach)
        .model;
}

}  // namespace vtr::testing
