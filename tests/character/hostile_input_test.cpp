// Inputs that once broke a model reader, each read by the body loader and by
// the import overview in a child process with a CPU-time and an address-space
// limit: the reader must refuse it cleanly (or read it), never crash, hang or
// take the machine's memory. The big inputs are generated here, not stored.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "character/body_refusal.hpp"
#include "character/fbx_adapter.hpp"
#include "character/import.hpp"
#include "character/preview.hpp"
#include "character/preview_gltf_internal.hpp"
#include "colliding_bytes.hpp"
#include "fbx_fixture.hpp"
#include "gltf_fixture.hpp"
#include "support/bounded_child.hpp"
#include "support/hostile_json.hpp"
#include "support/testdata.hpp"


namespace vtr {
namespace {

using testing::GltfBuilder;
using testing::gltf_list;
using testing::repeated;

// Resident memory a reader may add; left unchecked under a sanitizer, whose
// shadow memory counts as the process's own.
[[maybe_unused]] constexpr long kMaxAddedResidentKib = 512 * 1024;

using Outcome = testing::ChildOutcome;
using testing::run_bounded;

// ---- Generated inputs ---------------------------------------------------------

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A strip body whose POSITION accessor has no buffer view and `count` zeros.
std::string glb_zero_positions(std::uint64_t count, int nodes) {
    GltfBuilder b;
    const long pos = b.add("accessors", testing::object({{"componentType", 5126},
                                                         {"count", static_cast<unsigned long>(count)},
                                                         {"type", "VEC3"}}));
    json::Value primitives = json::Value::array();
    primitives.push_back(testing::object({{"attributes", testing::object({{"POSITION", pos}})}}));
    b.add("meshes", testing::object({{"primitives", primitives}}));
    json::Value roots = json::Value::array();
    for (int n = 0; n < nodes; ++n) roots.push_back(b.add("nodes", testing::object({{"mesh", 0}})));
    b.add("scenes", testing::object({{"nodes", roots}}));
    return b.glb();
}

// The skinned strip with `channels` extra channels whose key times come from
// an accessor of `keys` zeros without a buffer view.
std::string glb_zero_keys(std::uint64_t keys, int channels) {
    GltfBuilder b = testing::skinned_strip();
    const long times = b.add("accessors", testing::object({{"componentType", 5126},
                                                           {"count", static_cast<unsigned long>(keys)},
                                                           {"type", "SCALAR"}}));
    const long values = b.add("accessors", testing::object({{"componentType", 5126},
                                                            {"count", static_cast<unsigned long>(keys)},
                                                            {"type", "VEC3"}}));
    json::Value samplers = json::Value::array();
    samplers.push_back(testing::object({{"input", times}, {"output", values}}));
    json::Value list = json::Value::array();
    for (int c = 0; c < channels; ++c) {
        list.push_back(testing::object({{"sampler", 0}, {"target", testing::object({{"node", 0}, {"path", "translation"}})}}));
    }
    b.add("animations", testing::object({{"name", "lang"}, {"channels", list}, {"samplers", samplers}}));
    return b.glb();
}

// The skinned strip showing `image` as its albedo; the image's buffer view
// starts at `offset` when one is given.
std::string glb_textured(std::string_view image, std::optional<std::uint64_t> offset = std::nullopt) {
    GltfBuilder b = testing::skinned_strip();
    const long texture = b.texture_from_png(image);
    const long material = b.add("materials", testing::object({{"pbrMetallicRoughness",
                                                               testing::object({{"baseColorTexture",
                                                                                 testing::object({{"index", texture}})}})}}));
    GltfBuilder::set(b.at("meshes", 0).members[1].value.items[0], "material", material);
    const long view = static_cast<long>(b.array("bufferViews").items.size() - 1);
    if (offset) GltfBuilder::set(b.at("bufferViews", view), "byteOffset", static_cast<unsigned long long>(*offset));
    return b.glb();
}

// A GLB whose buffer holds one PNG followed by zeros to 1 MiB, and `views`
// images each naming a view of the buffer from its start, every view a word
// shorter than the one before: copied out one by one they would take nearly
// `views` MiB.
std::string glb_views_of_one_png(std::size_t views) {
    GltfBuilder b;
    std::string buffer = testing::png_2048();
    buffer.resize(std::size_t{1} << 20, '\0');
    b.view(buffer);
    for (std::size_t v = 0; v < views; ++v) {
        const long view = v == 0 ? 0
                                 : b.add("bufferViews", testing::object({{"buffer", 0},
                                                                         {"byteLength", static_cast<unsigned long>(buffer.size() - 4 * v)}}));
        b.add("images", testing::object({{"bufferView", view}, {"mimeType", "image/png"}}));
    }
    return b.glb();
}

void png_chunk(std::string& out, std::string_view type, std::string_view data, std::uint32_t declared) {
    testing::put_be32(out, declared);
    const std::string body = std::string(type) + std::string(data);
    out += body;
    testing::put_be32(out, testing::crc32_of(body));
}

// A 1×1 RGBA PNG whose first IDAT chunk is empty, the pixels in a second one.
std::string png_empty_first_idat() {
    const std::string whole = testing::png(1, 1, 6, 8, std::string(4, '\x7f'));
    const std::size_t idat = whole.find("IDAT") - 4;
    std::string out = whole.substr(0, idat);
    png_chunk(out, "IDAT", "", 0);
    return out + whole.substr(idat);
}

// A 1×1 PNG whose IDAT chunk claims 0x7F000017 bytes and holds a few.
std::string png_huge_idat() {
    const std::string whole = testing::png(1, 1, 6, 8, std::string(4, '\x7f'));
    std::string out = whole.substr(0, whole.find("IDAT") - 4);
    testing::put_be32(out, 0x7F000017u);
    out += "IDAT" + std::string(28, '\x01');
    return out;
}

// One binary FBX record (7.4 layout: 32-bit offsets).
std::string fbx_record(std::size_t at, std::string_view name, std::string_view properties, std::uint32_t property_count,
                       const std::vector<std::string>& children) {
    std::string body(properties);
    for (const std::string& child : children) body += child;
    if (!children.empty()) body += std::string(13, '\0');
    std::string out;
    put_le32(out, static_cast<std::uint32_t>(at + 13 + name.size() + body.size()));
    put_le32(out, property_count);
    put_le32(out, static_cast<std::uint32_t>(properties.size()));
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    out += body;
    return out;
}

// A binary FBX whose one geometry holds `corners` polygon corners as a
// zlib-compressed int array (a few hundred kilobytes on disk).
std::string fbx_binary_corners(std::uint32_t corners) {
    std::vector<std::int32_t> indices(corners);
    for (std::uint32_t i = 0; i < corners; ++i) indices[i] = (i % 3 == 2) ? -static_cast<std::int32_t>(i % 3) - 1 : static_cast<std::int32_t>(i % 3);
    uLongf packed_size = compressBound(static_cast<uLong>(corners * 4));
    std::string packed(packed_size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(indices.data()),
             static_cast<uLong>(corners * 4));
    packed.resize(packed_size);
    std::string array = "i";
    put_le32(array, corners);
    put_le32(array, 1);  // zlib
    put_le32(array, static_cast<std::uint32_t>(packed.size()));
    array += packed;

    std::string out("Kaydara FBX Binary  \0\x1a\0", 23);
    put_le32(out, 7400);
    // Offsets are absolute: lay the records out inside-out.
    const std::size_t objects_at = out.size();
    const std::size_t geometry_at = objects_at + 13 + 7;
    const std::size_t index_at = geometry_at + 13 + 8;
    const std::string index = fbx_record(index_at, "PolygonVertexIndex", array, 1, {});
    const std::string geometry = fbx_record(geometry_at, "Geometry", "", 0, {index});
    out += fbx_record(objects_at, "Objects", "", 0, {geometry});
    out += std::string(13, '\0');
    return out;
}

// A binary FBX whose objects are `count` empty records named `name`.
std::string fbx_binary_objects(std::string_view name, std::size_t count) {
    std::string out("Kaydara FBX Binary  \0\x1a\0", 23);
    put_le32(out, 7400);
    const std::size_t objects_at = out.size();
    std::vector<std::string> objects;
    std::size_t at = objects_at + 13 + 7;
    for (std::size_t i = 0; i < count; ++i) {
        objects.push_back(fbx_record(at, name, "", 0, {}));
        at += objects.back().size();
    }
    out += fbx_record(objects_at, "Objects", "", 0, objects);
    out += std::string(13, '\0');
    return out;
}

// An ASCII FBX with one embedded image whose content is `content` as written.
std::string fbx_ascii_content(std::string_view content) {
    testing::fbx_text::Document doc;
    doc.object(fmt::format("\tVideo: 10, \"Video::skin\", \"Clip\" {{\n\t\tType: \"Clip\"\n\t\tRelativeFilename: \"skin.png\"\n"
                           "\t\tContent: {}\n\t}}\n",
                           content));
    return doc.text();
}

// An ASCII FBX curve whose key times lie at both ends of the 64-bit range.
std::string fbx_ascii_extreme_curve() {
    return "; FBX 7.4.0 project file\nObjects:  {\n\tAnimationCurve: 1, \"AnimCurve::\", \"\" {\n"
           "\t\tKeyTime: *2 {\n\t\t\ta: -9223372036854775807,9223372036854775807\n\t\t}\n"
           "\t\tKeyValueFloat: *2 {\n\t\t\ta: -1e30,1e30\n\t\t}\n\t}\n}\n";
}

// An ASCII FBX whose unit is not a number, followed by megabytes of text:
// the refusal stays a status line whatever the parser quotes.
std::string fbx_ascii_bad_number(std::size_t tail) {
    std::string text = testing::fbx_text::Document().text();
    const std::string unit = "\"UnitScaleFactor\", \"double\", \"Number\", \"\",";
    const std::size_t at = text.find(unit) + unit.size();
    text.replace(at, text.find('\n', at) - at, "x");
    return text + "; " + std::string(tail, 'y') + "\n";
}

// An OBJ with one face of `corners` corners around a circle.
std::string obj_big_face(std::size_t corners) {
    std::string out;
    for (std::size_t i = 0; i < corners; ++i) {
        const double a = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(corners);
        out += fmt::format("v {:.5f} {:.5f} 0\n", std::cos(a), std::sin(a));
    }
    out += "f";
    for (std::size_t i = 1; i <= corners; ++i) out += fmt::format(" {}", i);
    out += "\n";
    return out;
}

// A GLB whose JSON chunk is `json` (padded with spaces to whole words) and
// which has no binary chunk.
std::string glb_of(std::string json) {
    json.append((4 - json.size() % 4) % 4, ' ');
    std::string out = "glTF";
    put_le32(out, 2);
    put_le32(out, static_cast<std::uint32_t>(20 + json.size()));
    put_le32(out, static_cast<std::uint32_t>(json.size()));
    return out + "JSON" + json;
}

// `count` members "k0000" (the letter `letter`): `value` (JSON text without braces).
std::string members(std::size_t count, std::string_view value, char letter = 'k') {
    std::string out;
    for (std::size_t n = 0; n < count; ++n) out += fmt::format("{}\"{}{:04}\":{}", n ? "," : "", letter, n, value);
    return out;
}

// ---- The cases ------------------------------------------------------------------

struct HostileCase {
    const char* what;
    const char* file;
    std::function<std::string()> bytes;
    const char* refusal;  // a part of both readers' message; null: either result, cleanly
};

std::vector<HostileCase> cases() {
    return {
        {"accessor of zeros with a huge count", "zeros.glb", [] { return glb_zero_positions(100'000'000, 1); },
         "accessorwaarden"},
        {"one mesh drawn by many nodes", "nodes.glb", [] { return glb_zero_positions(399'999, 3); }, nullptr},
        {"a channel with too many keys", "keys.glb", [] { return glb_zero_keys(300'000, 1); }, nullptr},
        {"channels with too many keys together", "channels.glb", [] { return glb_zero_keys(250'000, 10); }, nullptr},
        {"image view at 2^64-1", "view.glb", [] { return glb_textured("x", ~std::uint64_t{0}); },
         "ligt buiten zijn buffer"},
        {"PNG whose first image data is empty", "empty-idat.glb", [] { return glb_textured(png_empty_first_idat()); },
         nullptr},
        {"PNG whose image data claims 2 GiB", "huge-idat.glb", [] { return glb_textured(png_huge_idat()); }, nullptr},
        {"truncated JPEG", "jpeg.glb", [] { return glb_textured(testing::jpeg_8x8().substr(0, 200)); }, nullptr},
        {"25 million compressed FBX corners", "corners.fbx", [] { return fbx_binary_corners(25'000'000); },
         "polygoonhoeken"},
        {"short embedded content", "short.fbx", [] { return fbx_ascii_content("\"iVBO=\""); },
         "beschadigde ingebedde inhoud"},
        {"embedded content with a bare second token", "token.fbx", [] { return fbx_ascii_content("\"iVBO\", 1"); },
         "beschadigde ingebedde inhoud"},
        {"embedded content with inner padding", "padding.fbx", [] { return fbx_ascii_content("\"iV=O\""); },
         "beschadigde ingebedde inhoud"},
        {"curve keys at the ends of time", "curve.fbx", fbx_ascii_extreme_curve, nullptr},
        {"OBJ face of 120,000 corners", "face.obj", [] { return obj_big_face(120'000); }, "hoeken"},
        {"16.7 million JSON values just under the size limit", "extras.gltf",
         [] { return testing::gltf_zero_extras(33'554'232); }, "meer dan 4194304 JSON-waarden"},
        {"the same values in a GLB's JSON chunk", "extras.glb", [] { return glb_of(testing::gltf_zero_extras(33'554'232)); },
         "meer dan 4194304 JSON-waarden"},
        // Within the value bound, what the glTF library builds of them: its
        // record of an empty material takes some 2.8 KB, of a value in
        // "extras" some 180 bytes, and the readers copy names per joint.
        {"400,000 empty materials", "materials.gltf", [] { return testing::gltf_empty_list("materials", 400'000); },
         "meer dan 4096 elementen in 'materials'"},
        {"4,190,000 zeros in extras", "zeros.gltf", [] { return testing::gltf_zero_extras(2 * 4'190'000 + 64); },
         "naar schatting meer dan 256 MiB"},
        {"a chain of nodes with names of 30,000 bytes", "names.gltf",
         [] { return testing::gltf_named_chain(1'000, 30'000, 128); }, "een naam van meer dan 1024 bytes"},
        {"4,096 materials of 530 unknown members", "members.gltf",
         [] { return gltf_list("materials", 4'096, "{" + members(530, "0") + "}"); }, "naar schatting meer dan 256 MiB"},
        {"the same members in pbrMetallicRoughness", "pbr.gltf",
         [] { return gltf_list("materials", 4'096, R"({"pbrMetallicRoughness":{)" + members(530, "0") + "}}"); },
         "naar schatting meer dan 256 MiB"},
        {"a number of 8 MiB digits", "number.gltf",
         [] { return R"({"asset":{"version":"2.0"},"scene":)" + std::string(8 << 20, '7') + "}"; },
         "glTF-bestand 'number.gltf': number overflow"},
        {"a lone surrogate in a name", "surrogate.gltf",
         [] { return R"({"asset":{"version":"2.0"},"nodes":[{"name":"\ud800"}]})"; }, "glTF-bestand 'surrogate.gltf': "},
        {"64 images of one 2048×2048 PNG in one buffer view", "shared.glb",
         [] { return testing::glb_many_images(64, true); }, nullptr},
        {"64 images each of its own copy of the PNG", "copies.glb", [] { return testing::glb_many_images(64, false); },
         nullptr},
    };
}

using testing::body_refusal;

std::string overview_refusal(const std::filesystem::path& project, const std::string& file) {
    model_import::ImportResult<model_import::ImportedModel> model = model_import::import_project_model(project, file);
    return model ? std::string() : model.error().text();
}

void expect_clean(const Outcome& out, const HostileCase& c, std::string_view reader) {
    ASSERT_TRUE(out.exited) << c.what << " (" << reader << "): ended by signal " << out.signal;
    EXPECT_LE(out.message.size(), 600u) << c.what << " (" << reader << ")";
#ifndef VTR_SANITIZED
    EXPECT_LE(out.added_resident_kib, kMaxAddedResidentKib) << c.what << " (" << reader << ")";
#endif
    if (c.refusal) {
        EXPECT_FALSE(out.ok) << c.what << " (" << reader << ")";
        EXPECT_NE(out.message.find(c.refusal), std::string::npos) << c.what << " (" << reader << "): " << out.message;
    }
}

// ---- What the glTF reader builds, against the pre-check's estimate -----------

// A buffer of one 1×1 PNG as a data URI, and a view of it: what images name.
std::string png_buffer_head() {
    const std::string png = testing::png(1, 1, 6, 8, std::string(4, '\x7f'));
    return fmt::format(R"("buffers":[{{"byteLength":{0},"uri":"data:application/octet-stream;base64,{1}"}}],)"
                       R"("bufferViews":[{{"buffer":0,"byteLength":{0}}}],)",
                       png.size(), testing::base64(png));
}

struct Shape {
    const char* what;
    std::function<std::string()> text;
    const char* refusal = nullptr;  // a part of the reader's refusal after it parsed the shape; null: read
};

// Each list the library makes records of, and each kind of member it keeps
// (known members, unknown ones, parameters, extras, extensions, maps, long
// texts), at counts just past a power of two, where a growing list holds
// twice what it needs.
std::vector<Shape> reader_shapes() {
    const std::string uri = R"("data:application/octet-stream;base64,AAAA")";
    const std::string perspective = R"({"type":"perspective","perspective":{"yfov":1,"znear":0.1,"zfar":100,"aspectRatio":1}})";
    const std::string known_material =
        R"({"name":"skin","emissiveFactor":[0,0,0],"alphaMode":"MASK","alphaCutoff":0.5,"doubleSided":true,)"
        R"("pbrMetallicRoughness":{"baseColorFactor":[1,1,1,1],"metallicFactor":0,"roughnessFactor":1,)"
        R"("baseColorTexture":{"index":0,"texCoord":0},"metallicRoughnessTexture":{"index":0}},)"
        R"("normalTexture":{"index":0,"scale":1},"occlusionTexture":{"index":0,"strength":1},)"
        R"("emissiveTexture":{"index":0}})";
    const std::string known_node =
        R"({"name":"joint","children":[1,2,3],"translation":[0,1,0],"rotation":[0,0,0,1],"scale":[1,1,1],)"
        R"("weights":[0.5,0.5]})";
    const std::string sparse =
        R"({"componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,1],"sparse":{"count":1,)"
        R"("indices":{"bufferView":0,"componentType":5125},"values":{"bufferView":0}}})";
    const auto one = [](std::string_view list, std::string_view element) {
        return fmt::format(R"({{"asset":{{"version":"2.0"}},"{}":[{}]}})", list, element);
    };
    return {
        {"accessors", [] { return gltf_list("accessors", 32'769, R"({"componentType":5126,"count":1,"type":"SCALAR"})"); }},
        {"animations", [] { return gltf_list("animations", 2'049, R"({"channels":[],"samplers":[]})"); }},
        {"buffers", [uri] { return gltf_list("buffers", 2'049, R"({"byteLength":3,"uri":)" + uri + "}"); }},
        {"bufferViews", [] { return gltf_list("bufferViews", 32'769, R"({"buffer":0,"byteLength":3})"); }},
        {"cameras", [perspective] { return gltf_list("cameras", 2'049, perspective); }},
        {"images", [] { return gltf_list("images", 2'049, R"({"bufferView":0,"mimeType":"image/png"})", png_buffer_head()); }},
        {"materials", [] { return gltf_list("materials", 2'049, "{}"); }},
        {"meshes", [] { return gltf_list("meshes", 8'193, R"({"primitives":[]})"); }},
        {"nodes", [] { return gltf_list("nodes", 32'769, "{}"); }},
        {"samplers", [] { return gltf_list("samplers", 2'049, "{}"); }},
        {"scenes", [] { return gltf_list("scenes", 2'049, R"({"nodes":[]})"); }},
        {"skins", [] { return gltf_list("skins", 2'049, R"({"joints":[]})"); }},
        {"textures", [] { return gltf_list("textures", 2'049, "{}"); }},
        {"primitives", [one] { return one("meshes", R"({"primitives":[)" + repeated(32'769, R"({"attributes":{}})") + "]}"); }},
        {"animation channels", [one] {
             return one("animations", R"({"samplers":[{"input":0,"output":0}],"channels":[)" +
                                          repeated(32'769, R"({"sampler":0,"target":{"path":"rotation"}})") + "]}");
         }},
        {"animation samplers", [one] {
             return one("animations", R"({"channels":[],"samplers":[)" + repeated(32'769, R"({"input":0,"output":0})") + "]}");
         }},
        {"skin joints", [] { return gltf_list("skins", 4'096, R"({"joints":[0,0,0,0]})"); }},
        {"lights", [] {
             return fmt::format(R"({{"asset":{{"version":"2.0"}},"extensions":{{"KHR_lights_punctual":{{"lights":[{}]}}}}}})",
                                repeated(2'049, R"({"type":"spot","spot":{}})"));
         }},
        {"known members of materials", [known_material] { return gltf_list("materials", 2'049, known_material); }},
        {"known members of nodes", [known_node] { return gltf_list("nodes", 32'769, known_node); }},
        {"sparse accessors with bounds", [sparse] { return gltf_list("accessors", 32'769, sparse); }},
        {"unknown members of nodes", [] { return gltf_list("nodes", 8'193, "{" + members(33, "0") + "}"); }},
        {"unknown members of materials", [] { return gltf_list("materials", 2'049, "{" + members(65, "0") + "}"); }},
        {"unknown members in pbrMetallicRoughness", [] {
             return gltf_list("materials", 2'049, R"({"pbrMetallicRoughness":{)" + members(65, "0") + "}}");
         }},
        {"string parameters", [] { return gltf_list("materials", 2'049, "{" + members(33, R"("abcdefghijklmnopq")") + "}"); }},
        {"object parameters", [] { return gltf_list("materials", 2'049, R"({"p":{)" + members(129, "0") + "}}"); }},
        {"number array parameters", [] {
             return gltf_list("materials", 2'049, R"({"pbrMetallicRoughness":{"p":[)" + repeated(513, "0") + "]}}");
         }},
        {"empty object and array parameters", [] {
             return gltf_list("materials", 2'049, "{" + members(33, "{}") + "," + members(32, "[]", 'j') + "}");
         }},
        {"extras of zeros", [] { return gltf_list("nodes", 8'193, R"({"extras":[)" + repeated(65, "0") + "]}"); }},
        {"extras of members", [] { return gltf_list("nodes", 8'193, R"({"extras":{)" + members(33, "0") + "}}"); }},
        {"extras of nested objects and strings", [] {
             return gltf_list("nodes", 8'193, R"({"extras":[)" + repeated(17, R"({"a":[0,"abcdefghijklmnopq"]})") + "]}");
         }},
        {"extensions of members", [] {
             return gltf_list("nodes", 8'193, R"({"extensions":{"EXT_a":{)" + members(33, "0") + R"(},"EXT_b":{}}})");
         }},
        {"texture transforms", [] {
             return gltf_list("materials", 2'049,
                              R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":0,"extensions":{"KHR_texture_transform":{)" +
                                  members(33, "[0,1]") + "}}}}}");
         }},
        {"primitive attributes and targets", [one] {
             return one("meshes", R"({"primitives":[)" +
                                      repeated(2'049, R"({"attributes":{)" + members(17, "0") + R"(},"targets":[)" +
                                                          repeated(9, R"({"POSITION":0,"NORMAL":0})") + "]}") +
                                      "]}");
         }},
        // Objects the library keeps as maps, each of many members: every
        // member is an entry of its own, however few objects hold them.
        {"primitive attributes of many members", [one] {
             return one("meshes", R"({"primitives":[{"attributes":{)" + members(131'073, "0") + "}}]}");
         }},
        {"a morph target of many members", [one] {
             return one("meshes", R"({"primitives":[{"attributes":{},"targets":[{)" + members(131'073, "0") + "}]}]}");
         }},
        {"extras of many members", [] { return gltf_list("nodes", 1, R"({"extras":{)" + members(131'073, "0") + "}}"); }},
        {"extensions of many members", [] {
             return gltf_list("nodes", 1, R"({"extensions":{)" + members(131'073, "{}") + "}}");
         }},
        {"a material of many members", [] { return gltf_list("materials", 1, "{" + members(131'073, "0") + "}"); }},
        {"a parameter object of many members", [] {
             return gltf_list("materials", 1, R"({"p":{)" + members(131'073, "0") + "}}");
         }},
        {"pbrMetallicRoughness of many members", [] {
             return gltf_list("materials", 1, R"({"pbrMetallicRoughness":{)" + members(131'073, "0") + "}}");
         }},
        {"names of 30 bytes", [] { return gltf_list("nodes", 32'769, R"({"name":")" + std::string(30, 'n') + R"("})"); }},
        {"names of 1,000 bytes", [] { return gltf_list("nodes", 4'097, R"({"name":")" + std::string(1'000, 'n') + R"("})"); }},
        {"data URIs", [] {
             const std::string data = testing::base64(std::string(48 * 1'024, '\x01'));
             return gltf_list("buffers", 257,
                              fmt::format(R"({{"byteLength":{},"uri":"data:application/octet-stream;base64,{}"}})",
                                          48 * 1'024, data));
         }},
        {"extensions used", [] { return gltf_list("extensionsUsed", 65'537, R"("EXT_abcdefghijklmnopqrstuvwxyz")"); }},
        // Lists of short strings, whose records outweigh their text: the
        // library's own lists of strings (an element of any type becomes
        // one), strings in extras and in a list the outline keeps.
        {"empty strings in extensionsUsed", [] { return gltf_list("extensionsUsed", 65'537, R"("")"); }},
        {"4-byte strings in extensionsUsed", [] { return gltf_list("extensionsUsed", 65'537, R"("abcd")"); }},
        {"16-byte strings in extensionsUsed", [] { return gltf_list("extensionsUsed", 65'537, R"("abcdefghijklmnop")"); }},
        {"zeros in extensionsUsed", [] { return gltf_list("extensionsUsed", 65'537, "0"); }},
        {"empty strings in extensionsRequired", [] { return gltf_list("extensionsRequired", 65'537, R"("")"); },
         "glTF vereist de niet-ondersteunde extensie ''"},
        {"empty strings in extras", [] { return gltf_list("extras", 131'073, R"("")"); }},
        {"empty strings in a buffer the outline keeps", [uri] {
             return gltf_list("buffers", 1, R"({"byteLength":3,"uri":)" + uri + R"(,"x":[)" + repeated(131'073, R"("")") + "]}");
         }},
        // One joint's name of 1,024 bytes, copied per joint and per parent.
        {"a long name referenced by every joint", [] {
             const std::string name(1'024, 'n');
             return fmt::format(R"({{"asset":{{"version":"2.0"}},"nodes":[{{"name":"{0}"}},{{"name":"{0}","children":[0]}}],)"
                                R"("skins":[{{"joints":[{1}]}}]}})",
                                name, repeated(16'384, "0"));
         }},
    };
}

// What opening a project whose body is `text` (a .gltf file) adds to a
// child's memory at its peak, in KiB: the overview and the body, read as the
// editor reads them; the overview's refusal, if it refused. The child's heap
// is set up as a long-running editor's is once it has freed a large block
// (blocks below 32 MiB come from the heap, and a list's outgrown blocks stay
// there), whatever the tests before did to the test process's; the heap that
// process freed goes back to the system first, since blocks reused from it
// are resident already and would not count; then the high-water mark starts.
struct Reading {
    long peak_kib = -1;  // -1: the child did not end normally
    std::string refusal;
};
Reading read_in_child(const std::string& text) {
    testing::TempDir project;
    testing::write_file(project / "shape.gltf", text);
    const Outcome out = run_bounded([&] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        malloc_trim(0);
        if (std::FILE* reset = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", reset);
            std::fclose(reset);
        }
        const long start = testing::own_status_kib("VmRSS");
        std::string refusal;
        {
            const auto opened = model_import::import_project_body(project.path(), "shape.gltf");
            if (!opened) refusal = opened.error().text();
        }
        // Never empty, so the outcome always carries the figure.
        return fmt::format("{} {}", testing::own_status_kib("VmHWM") - start, refusal);
    });
    if (!out.exited) return {};
    const std::size_t space = out.message.find(' ');
    return {std::strtol(out.message.c_str(), nullptr, 10), out.message.substr(space + 1)};
}

// The pre-check's estimate is an upper bound of what the library builds:
// measured, not read from its code, for every shape of document it keeps.
TEST(HostileInput, TheGltfEstimateHoldsWhatTheReaderBuildsOfEveryShape) {
#ifdef VTR_SANITIZED
    GTEST_SKIP() << "the sanitizer's shadow memory counts as the reader's";
#endif
    for (const Shape& shape : reader_shapes()) {
        SCOPED_TRACE(shape.what);
        const std::string text = shape.text();
        const preview::detail::GltfTextCheck check = preview::detail::check_gltf_text(text, "shape.gltf");
        ASSERT_EQ(check.refusal, "");
        const Reading reading = read_in_child(text);
        ASSERT_GE(reading.peak_kib, 0) << "the child did not end normally";
        if (shape.refusal == nullptr)
            ASSERT_EQ(reading.refusal, "") << "the reader refused the shape";
        else
            ASSERT_THAT(reading.refusal, ::testing::HasSubstr(shape.refusal));
        const std::uint64_t measured = static_cast<std::uint64_t>(reading.peak_kib) * 1024;
        EXPECT_GE(check.estimated_bytes, measured) << fmt::format("estimated {:.1f} MiB, measured {:.1f} MiB",
                                                                  static_cast<double>(check.estimated_bytes) / (1 << 20),
                                                                  static_cast<double>(measured) / (1 << 20));
    }
}

TEST(HostileInput, EveryReaderRefusesWithinItsBudgets) {
    for (const HostileCase& c : cases()) {
        testing::TempDir project;
        testing::write_file(project / c.file, c.bytes());
        expect_clean(run_bounded([&] { return body_refusal(project / c.file); }), c, "lichaam");
        expect_clean(run_bounded([&] { return overview_refusal(project.path(), c.file); }), c, "overzicht");
    }
}

// Views of one PNG at one offset, each of its own length, hold bytes of
// their own: copied one by one they would take gigabytes, so they stop at the
// images' bound, counted before each copy. (The import overview reads the
// document through the same reader.)
TEST(HostileInput, ViewsOfOnePngStopAtTheImagesBound) {
    testing::TempDir project;
    testing::write_file(project / "views.glb", glb_views_of_one_png(4'096));
    const Outcome out = run_bounded([&] { return body_refusal(project / "views.glb"); });
    ASSERT_TRUE(out.exited) << "ended by signal " << out.signal;
    EXPECT_EQ(out.message, "glTF-afbeeldingen zijn samen groter dan 268435456 bytes");
#ifndef VTR_SANITIZED
    EXPECT_LE(out.added_resident_kib, kMaxAddedResidentKib);
#endif
}

// A GLB of 4,096 distinct images of 7,800 bytes, each in a view of its own,
// whose bytes a file made the standard string hash collide, costs what the
// same count of ordinary images costs: the reader's image store finds equal
// bytes in one pass, not by comparing each image with every earlier one.
TEST(HostileInput, ImagesWhoseBytesCollideInTheStringHashCostWhatOrdinaryOnesCost) {
    constexpr std::size_t kImages = 4'096;
    constexpr std::size_t kImageBytes = 7'800;
    // A 1×1 PNG, then bytes after its end that no image reader looks at.
    const std::string png = testing::png(1, 1, 6, 8, std::string(4, '\x7f'));
    const auto images_ending_in = [&](const std::vector<std::string>& runs) {
        std::vector<std::string> images;
        for (const std::string& run : runs) images.push_back(png + std::string(kImageBytes - png.size() - run.size(), '\0') + run);
        return images;
    };
    const auto glb = [](const std::vector<std::string>& images) {
        testing::TexturedMaterial first;
        first.colour = 0;
        return testing::textured_triangles(images, {first}, testing::ImageStore::ViewEach).model;
    };
    const std::vector<std::string> colliding = images_ending_in(testing::colliding_runs(kImages));
    const auto hash = [](const std::string& s) { return std::hash<std::string_view>{}(s); };
    EXPECT_EQ(hash(colliding.front()), hash(colliding.back())) << "the set no longer collides: this library hashes otherwise";

    testing::TempDir dir;
    testing::write_file(dir / "colliding.glb", glb(colliding));
    testing::write_file(dir / "ordinary.glb", glb(images_ending_in(testing::ordinary_runs(kImages))));
    const auto read = [&](const char* file) {
        const testing::TimedOutcome out = testing::run_bounded_timed([&] { return body_refusal(dir / file); });
        EXPECT_EQ(out.message, "") << file;
        return out.cpu_seconds;
    };
    const double ordinary_seconds = read("ordinary.glb");
    const double colliding_seconds = read("colliding.glb");
    ASSERT_GE(ordinary_seconds, 0.0) << "the ordinary images were not read";
    ASSERT_GE(colliding_seconds, 0.0) << "the colliding images were not read in time";
    EXPECT_LE(colliding_seconds, 3 * ordinary_seconds + 0.25)
        << fmt::format("colliding {:.2f} s against ordinary {:.2f} s", colliding_seconds, ordinary_seconds);
}

// The parser's time grows with the square of an FBX file's materials (and
// faster than the count of its other linked objects): a body at each bound
// reads within two seconds of processor time, and one past it is refused
// with its count by every FBX reader before the parser sees it.
TEST(HostileInput, FbxObjectCountsAreBoundedBeforeTheParserSeesThem) {
    namespace ft = testing::fbx_text;
    const struct {
        ft::ObjectKind kind;
        std::uint64_t limit;
        const char* what;  // as the refusal names them
    } kinds[] = {
        {ft::ObjectKind::Material, fbx::kMaxMaterials, "materialen"},
        {ft::ObjectKind::Texture, fbx::kMaxTextures, "textures"},
        {ft::ObjectKind::Video, fbx::kMaxVideos, "video's"},
        {ft::ObjectKind::Mesh, fbx::kMaxMeshes, "meshes"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        testing::TempDir dir;
        testing::write_file(dir / "t.png", testing::blank_png(256));
        testing::write_file(dir / "at.fbx", ft::body_of_objects(k.kind, k.limit));
        testing::write_file(dir / "past.fbx", ft::body_of_objects(k.kind, k.limit + 1));

        const testing::TimedOutcome at = testing::run_bounded_timed([&] { return body_refusal(dir / "at.fbx"); });
        ASSERT_GE(at.cpu_seconds, 0.0) << "the child did not end normally";
        EXPECT_EQ(at.message, "");
#ifndef VTR_SANITIZED
        EXPECT_LE(at.cpu_seconds, 2.0);
#endif
        const std::string refusal = fmt::format("FBX-bestand heeft {} {}; limiet is {}", k.limit + 1, k.what, k.limit);
        const testing::TimedOutcome past = testing::run_bounded_timed([&] { return body_refusal(dir / "past.fbx"); });
        EXPECT_THAT(past.message, ::testing::HasSubstr(refusal));
#ifndef VTR_SANITIZED
        EXPECT_LE(past.cpu_seconds, 0.25) << "the refusal comes before the parser";
#endif
        const Outcome overview = run_bounded([&] { return overview_refusal(dir.path(), "past.fbx"); });
        EXPECT_THAT(overview.message, ::testing::HasSubstr(refusal));
    }
}

// The objects are counted as the parser finds them: records of a binary
// file, and keys of an ASCII file wherever they stand, even just after a
// comment that a form feed ends, but never inside a string or a comment.
TEST(HostileInput, FbxObjectsAreCountedAsTheParserFindsThem) {
    const std::string refusal = fmt::format("FBX-bestand heeft {} materialen; limiet is {}", fbx::kMaxMaterials + 1,
                                            fbx::kMaxMaterials);
    const std::string material = "Material: 1, \"Material::m\", \"\" {\n}\n";
    const struct {
        const char* what;
        std::string bytes;
        bool refused;
    } cases[] = {
        {"binary records", fbx_binary_objects("Material", fbx::kMaxMaterials + 1), true},
        {"keys after comments a form feed ends", repeated(fbx::kMaxMaterials + 1, "; note\f" + material), true},
        {"keys on one line", "Objects: { " + repeated(fbx::kMaxMaterials + 1, material) + "}", true},
        {"keys in comments and strings", repeated(fbx::kMaxMaterials + 1, "; " + material) + "Name: \"" +
                                             repeated(fbx::kMaxMaterials + 1, "Material: 1 {}\n") + "\"\n", false},
    };
    for (const auto& c : cases) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        const Result<fbx::Scene> scene = fbx::load_memory(bytes, {});
        const std::string message = scene ? std::string() : scene.error();
        EXPECT_EQ(message.find(refusal) != std::string::npos, c.refused) << c.what << ": " << message;
    }
}

TEST(HostileInput, BodyBudgetsNameWhatWasTooLarge) {
    const struct {
        const char* file;
        std::function<std::string()> bytes;
        const char* refusal;
    } budgets[] = {
        {"nodes.glb", [] { return glb_zero_positions(399'999, 3); }, "glTF-lichaam heeft meer dan 1000000 vertices"},
        {"keys.glb", [] { return glb_zero_keys(300'000, 1); }, "kanaal op node 0 heeft meer dan 262144 keys"},
        {"channels.glb", [] { return glb_zero_keys(250'000, 10); }, "glTF-animaties hebben samen meer dan 2097152 keys"},
        // Short names, but every joint's path runs through 4,000 nodes.
        {"deep.gltf", [] { return testing::gltf_named_chain(4'000, 4, 128); },
         "de jointpaden van het lichaam zijn samen langer dan 4194304 bytes"},
        // Names within both name limits, but a path holds up to a megabyte.
        {"long-names.gltf", [] { return testing::gltf_named_chain(1'000, 1'000, 128); },
         "de jointpaden van het lichaam zijn samen langer dan 4194304 bytes"},
        // The same through the FBX loader: a chain within its hierarchy's
        // depth, whose 128 joints' paths hold 400-byte names.
        {"deep.fbx", [] { return testing::fbx_text::named_chain_body(190, 400, 128); },
         "de jointpaden van het lichaam zijn samen langer dan 4194304 bytes"},
        {"bad.fbx", [] { return fbx_ascii_bad_number(4 << 20); }, "as a real number"},
    };
    for (const auto& c : budgets) {
        testing::TempDir project;
        testing::write_file(project / c.file, c.bytes());
        const Outcome out = run_bounded([&] { return body_refusal(project / c.file); });
        ASSERT_TRUE(out.exited) << c.file << ": ended by signal " << out.signal;
        EXPECT_NE(out.message.find(c.refusal), std::string::npos) << c.file << ": " << out.message;
        EXPECT_LE(out.message.size(), 600u) << c.file;
    }
}

}  // namespace
}  // namespace vtr
