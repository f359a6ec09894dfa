// ASCII FBX 7.4 text written in code, so that every FBX test states the file
// it reads: a Document of objects and connections, and one function per kind
// of object the body loader reads.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vtr::testing::fbx_text {

// FBX time: ticks per second.
inline constexpr std::int64_t kTicksPerSecond = 46'186'158'000;

inline std::string join(std::span<const double> values) { return fmt::format("{}", fmt::join(values, ",")); }
inline std::string join(std::span<const int> values) { return fmt::format("{}", fmt::join(values, ",")); }

// An array element: `Name: *N { a: ... }`.
inline std::string array(std::string_view name, std::span<const double> values) {
    return fmt::format("\t\t{}: *{} {{\n\t\t\ta: {}\n\t\t}}\n", name, values.size(), join(values));
}
inline std::string array(std::string_view name, std::span<const int> values) {
    return fmt::format("\t\t{}: *{} {{\n\t\t\ta: {}\n\t\t}}\n", name, values.size(), join(values));
}

// One property line of a Properties70 block.
inline std::string prop(std::string_view name, std::string_view type, std::string_view label, std::string_view flags,
                        std::string_view values) {
    return fmt::format("\t\t\tP: \"{}\", \"{}\", \"{}\", \"{}\",{}\n", name, type, label, flags, values);
}
inline std::string vector_prop(std::string_view name, double x, double y, double z) {
    return prop(name, "Vector3D", "Vector", "", fmt::format("{},{},{}", x, y, z));
}
inline std::string lcl_prop(std::string_view name, double x, double y, double z) {
    return prop(name, name, "", "A", fmt::format("{},{},{}", x, y, z));
}
inline std::string color_prop(std::string_view name, double r, double g, double b) {
    return prop(name, "Color", "", "A", fmt::format("{},{},{}", r, g, b));
}
inline std::string number_prop(std::string_view name, double v) { return prop(name, "Number", "", "A", fmt::format("{}", v)); }

inline std::string properties(std::span<const std::string> props) {
    std::string out = "\t\tProperties70:  {\n";
    for (const std::string& p : props) out += p;
    return out + "\t\t}\n";
}

// Polygons as FBX writes them: the last corner of each polygon as -(index + 1).
inline std::vector<int> polygons(std::initializer_list<std::initializer_list<int>> faces) {
    std::vector<int> out;
    for (const auto& face : faces) {
        std::size_t k = 0;
        for (int v : face) out.push_back(++k == face.size() ? -(v + 1) : v);
    }
    return out;
}

// Column-major 4×4 matrices as FBX stores them.
inline std::vector<double> translation_matrix(double x, double y, double z) {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
}

struct MeshData {
    std::vector<double> vertices;        // x, y, z per control point
    std::vector<int> polygon_vertices;   // polygons()
    std::vector<double> normals;         // x, y, z per polygon corner; empty for none
    std::vector<double> uvs;             // u, v per polygon corner; empty for none
    std::vector<int> materials;          // material per polygon; empty for none
};

inline std::string geometry(std::int64_t id, std::string_view name, const MeshData& mesh) {
    std::string out = fmt::format("\tGeometry: {}, \"Geometry::{}\", \"Mesh\" {{\n", id, name);
    out += array("Vertices", mesh.vertices);
    out += array("PolygonVertexIndex", mesh.polygon_vertices);
    out += "\t\tGeometryVersion: 124\n";
    std::string layer = "\t\tLayer: 0 {\n\t\t\tVersion: 100\n";
    auto element = [&](std::string_view type) {
        layer += fmt::format("\t\t\tLayerElement:  {{\n\t\t\t\tType: \"{}\"\n\t\t\t\tTypedIndex: 0\n\t\t\t}}\n", type);
    };
    if (!mesh.normals.empty()) {
        out += "\t\tLayerElementNormal: 0 {\n\t\t\tVersion: 101\n\t\t\tName: \"\"\n"
               "\t\t\tMappingInformationType: \"ByPolygonVertex\"\n\t\t\tReferenceInformationType: \"Direct\"\n";
        out += array("Normals", mesh.normals) + "\t\t}\n";
        element("LayerElementNormal");
    }
    if (!mesh.uvs.empty()) {
        out += "\t\tLayerElementUV: 0 {\n\t\t\tVersion: 101\n\t\t\tName: \"UVMap\"\n"
               "\t\t\tMappingInformationType: \"ByPolygonVertex\"\n\t\t\tReferenceInformationType: \"Direct\"\n";
        out += array("UV", mesh.uvs) + "\t\t}\n";
        element("LayerElementUV");
    }
    if (!mesh.materials.empty()) {
        out += "\t\tLayerElementMaterial: 0 {\n\t\t\tVersion: 101\n\t\t\tName: \"\"\n"
               "\t\t\tMappingInformationType: \"ByPolygon\"\n\t\t\tReferenceInformationType: \"IndexToDirect\"\n";
        out += array("Materials", mesh.materials) + "\t\t}\n";
        element("LayerElementMaterial");
    }
    return out + layer + "\t\t}\n\t}\n";
}

// kind: "Mesh", "LimbNode" or "Null".
inline std::string model(std::int64_t id, std::string_view name, std::string_view kind,
                         std::initializer_list<std::string> props = {}) {
    return fmt::format("\tModel: {}, \"Model::{}\", \"{}\" {{\n\t\tVersion: 232\n{}\t}}\n", id, name, kind,
                       properties(std::span<const std::string>(props.begin(), props.size())));
}

inline std::string skin(std::int64_t id, std::string_view skinning_type = "Linear") {
    return fmt::format("\tDeformer: {}, \"Deformer::Skin\", \"Skin\" {{\n\t\tVersion: 101\n\t\tSkinningType: \"{}\"\n\t}}\n",
                       id, skinning_type);
}

// transform: mesh space to bone space at bind time; transform_link: the bone's world matrix.
inline std::string cluster(std::int64_t id, std::string_view name, const std::vector<int>& indexes,
                           const std::vector<double>& weights, const std::vector<double>& transform,
                           const std::vector<double>& transform_link) {
    return fmt::format("\tDeformer: {}, \"SubDeformer::{}\", \"Cluster\" {{\n\t\tVersion: 100\n{}{}{}{}\t}}\n", id, name,
                       array("Indexes", indexes), array("Weights", weights), array("Transform", transform),
                       array("TransformLink", transform_link));
}

inline std::string material(std::int64_t id, std::string_view name, std::initializer_list<std::string> props = {}) {
    return fmt::format("\tMaterial: {}, \"Material::{}\", \"\" {{\n\t\tVersion: 102\n\t\tShadingModel: \"phong\"\n{}\t}}\n",
                       id, name, properties(std::span<const std::string>(props.begin(), props.size())));
}

inline std::string texture(std::int64_t id, std::string_view name, std::string_view relative_filename,
                           std::string_view filename = "") {
    return fmt::format("\tTexture: {}, \"Texture::{}\", \"\" {{\n\t\tType: \"TextureVideoClip\"\n\t\tVersion: 202\n"
                       "\t\tFileName: \"{}\"\n\t\tRelativeFilename: \"{}\"\n\t}}\n",
                       id, name, filename, relative_filename);
}

inline std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16 | (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// An image embedded in the file; connect it to its texture.
inline std::string video(std::int64_t id, std::string_view name, std::string_view relative_filename,
                         std::span<const std::uint8_t> content) {
    return fmt::format("\tVideo: {}, \"Video::{}\", \"Clip\" {{\n\t\tType: \"Clip\"\n\t\tRelativeFilename: \"{}\"\n"
                       "\t\tContent: \"{}\"\n\t}}\n",
                       id, name, relative_filename, base64(content));
}

inline std::int64_t ticks(double seconds) { return static_cast<std::int64_t>(seconds * kTicksPerSecond + 0.5); }

inline std::string anim_stack(std::int64_t id, std::string_view name, double start, double stop) {
    const std::string props[] = {prop("LocalStart", "KTime", "Time", "", std::to_string(ticks(start))),
                                 prop("LocalStop", "KTime", "Time", "", std::to_string(ticks(stop)))};
    return fmt::format("\tAnimationStack: {}, \"AnimStack::{}\", \"\" {{\n{}\t}}\n", id, name, properties(props));
}

inline std::string anim_layer(std::int64_t id) {
    return fmt::format("\tAnimationLayer: {}, \"AnimLayer::BaseLayer\", \"\" {{\n\t}}\n", id);
}

// name: "T", "R" or "S"; connect it to the model's "Lcl Translation" etc.
inline std::string curve_node(std::int64_t id, std::string_view name, double x, double y, double z) {
    const std::string props[] = {number_prop("d|X", x), number_prop("d|Y", y), number_prop("d|Z", z)};
    return fmt::format("\tAnimationCurveNode: {}, \"AnimCurveNode::{}\", \"\" {{\n{}\t}}\n", id, name, properties(props));
}

// Linear keys; connect the curve to its curve node as "d|X", "d|Y" or "d|Z".
inline std::string curve(std::int64_t id, const std::vector<double>& seconds, const std::vector<double>& values) {
    std::string times;
    for (std::size_t i = 0; i < seconds.size(); ++i) times += fmt::format("{}{}", i ? "," : "", ticks(seconds[i]));
    const std::vector<int> flags = {4};  // linear interpolation
    const std::vector<int> refcount = {static_cast<int>(seconds.size())};
    return fmt::format("\tAnimationCurve: {}, \"AnimCurve::\", \"\" {{\n\t\tDefault: 0\n\t\tKeyVer: 4008\n"
                       "\t\tKeyTime: *{} {{\n\t\t\ta: {}\n\t\t}}\n{}{}{}{}\t}}\n",
                       id, seconds.size(), times, array("KeyValueFloat", values), array("KeyAttrFlags", flags),
                       array("KeyAttrDataFloat", std::vector<double>{0, 0, 0, 0}), array("KeyAttrRefCount", refcount));
}

// The whole file: global settings, objects and connections.
class Document {
public:
    // Axes as FBX numbers them (0 X, 1 Y, 2 Z) with their signs; UnitScaleFactor in centimetres.
    Document& axes(int up, int up_sign, int front, int front_sign, int coord, int coord_sign) {
        up_ = {up, up_sign};
        front_ = {front, front_sign};
        coord_ = {coord, coord_sign};
        return *this;
    }
    Document& unit_scale(double centimetres) {
        unit_ = centimetres;
        return *this;
    }
    Document& object(std::string block) {
        objects_ += block;
        return *this;
    }
    Document& connect(std::int64_t child, std::int64_t parent) {
        connections_ += fmt::format("\tC: \"OO\",{},{}\n", child, parent);
        return *this;
    }
    Document& connect_property(std::int64_t child, std::int64_t parent, std::string_view property) {
        connections_ += fmt::format("\tC: \"OP\",{},{}, \"{}\"\n", child, parent, property);
        return *this;
    }

    std::string text() const {
        auto int_prop = [](std::string_view name, int v) { return prop(name, "int", "Integer", "", std::to_string(v)); };
        std::string out = "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n";
        out += "GlobalSettings:  {\n\tVersion: 1000\n\tProperties70:  {\n";
        out += int_prop("UpAxis", up_[0]) + int_prop("UpAxisSign", up_[1]) + int_prop("FrontAxis", front_[0]) +
               int_prop("FrontAxisSign", front_[1]) + int_prop("CoordAxis", coord_[0]) +
               int_prop("CoordAxisSign", coord_[1]);
        out += prop("UnitScaleFactor", "double", "Number", "", fmt::format("{}", unit_));
        out += prop("TimeMode", "enum", "", "", "6");  // 30 frames per second
        out += "\t}\n}\n";
        out += "Objects:  {\n" + objects_ + "}\n";
        out += "Connections:  {\n" + connections_ + "}\n";
        return out;
    }

private:
    std::array<int, 2> up_ = {1, 1};
    std::array<int, 2> front_ = {2, 1};
    std::array<int, 2> coord_ = {0, 1};
    double unit_ = 100.0;  // metres, so that most tests read file numbers as metres
    std::string objects_;
    std::string connections_;
};

// One material of textured_body and the image it shows.
struct MaterialImage {
    std::string relative;               // the texture's file name, beside the model
    std::vector<std::uint8_t> content;  // the image embedded in the file; empty: the side file
    std::string property = "DiffuseColor";  // the material property it fills ("NormalMap" for a normal map)
};

// `count` triangles side by side from x = `x0`, the n-th showing material n,
// their corners added to `indexes`.
inline void add_triangles(MeshData& mesh, std::vector<int>& indexes, std::size_t count, double x0 = 0) {
    for (std::size_t t = 0; t < count; ++t) {
        const double x = x0 + static_cast<double>(t);
        mesh.vertices.insert(mesh.vertices.end(), {x, 0, 0, x + 1, 0, 0, x, 1, 0});
        const int first = static_cast<int>(3 * t);
        mesh.polygon_vertices.insert(mesh.polygon_vertices.end(), {first, first + 1, -(first + 2) - 1});
        mesh.uvs.insert(mesh.uvs.end(), {0, 0, 1, 0, 0, 1});
        mesh.materials.push_back(static_cast<int>(t));
        indexes.insert(indexes.end(), {first, first + 1, first + 2});
    }
}

// A body of `images.size()` triangles, each with a material of its own that
// shows its image through a texture of its own; skinned to one bone by one
// cluster, or without a skin (a rigid model).
inline std::string textured_body(const std::vector<MaterialImage>& images, bool skinned = true) {
    MeshData mesh;
    std::vector<int> indexes;
    add_triangles(mesh, indexes, images.size());
    Document doc;
    doc.object(model(20, "Body", "Mesh")).object(geometry(21, "BodyMesh", mesh)).connect(20, 0).connect(21, 20);
    if (skinned) {
        doc.object(model(10, "Bone", "LimbNode"))
            .object(skin(30))
            .object(cluster(31, "Bone", indexes, std::vector<double>(indexes.size(), 1.0), translation_matrix(0, 0, 0),
                            translation_matrix(0, 0, 0)))
            .connect(10, 0)
            .connect(30, 21)
            .connect(31, 30)
            .connect(10, 31);
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto id = static_cast<std::int64_t>(1000 + 3 * i);
        doc.object(material(id, "M" + std::to_string(i)))
            .object(texture(id + 1, "T" + std::to_string(i), images[i].relative))
            .connect(id, 20)
            .connect_property(id + 1, id, images[i].property);
        if (!images[i].content.empty())
            doc.object(video(id + 2, "V" + std::to_string(i), images[i].relative, images[i].content)).connect(id + 2, id + 1);
    }
    return doc.text();
}

// The objects of a file whose count the reader bounds.
enum class ObjectKind { Material, Texture, Video, Mesh };

// A body of `count` objects of one kind, each naming the side file "t.png",
// its first mesh skinned to one bone: materials, each on a triangle of that
// mesh and showing the image through a texture of its own; textures, all on
// the one material's colour; videos, all under the one texture; meshes, each
// a triangle of its own model.
inline std::string body_of_objects(ObjectKind kind, std::size_t count) {
    const std::size_t meshes = kind == ObjectKind::Mesh ? count : 1;
    const std::size_t materials = kind == ObjectKind::Material ? count : 1;
    Document doc;
    doc.object(model(10, "Bone", "LimbNode")).object(skin(30)).connect(10, 0);
    for (std::size_t i = 0; i < meshes; ++i) {
        const auto id = static_cast<std::int64_t>(100'000 + 2 * i);
        MeshData mesh;
        std::vector<int> indexes;
        add_triangles(mesh, indexes, i == 0 ? materials : 1, static_cast<double>(i));
        doc.object(model(id, "Body" + std::to_string(i), "Mesh"))
            .object(geometry(id + 1, "BodyMesh" + std::to_string(i), mesh))
            .connect(id, 0)
            .connect(id + 1, id);
        for (std::size_t m = 0; m < (i == 0 ? materials : 1); ++m) doc.connect(static_cast<std::int64_t>(1'000'000 + 2 * m), id);
        if (i > 0) continue;
        doc.object(cluster(31, "Bone", indexes, std::vector<double>(indexes.size(), 1.0), translation_matrix(0, 0, 0),
                           translation_matrix(0, 0, 0)))
            .connect(30, id + 1)
            .connect(31, 30)
            .connect(10, 31);
    }
    // Each material with its texture; further textures or videos on the first.
    for (std::size_t m = 0; m < materials; ++m) {
        const auto id = static_cast<std::int64_t>(1'000'000 + 2 * m);
        doc.object(material(id, "M" + std::to_string(m)))
            .object(texture(id + 1, "T" + std::to_string(m), "t.png"))
            .connect_property(id + 1, id, "DiffuseColor");
    }
    for (std::size_t i = 1; kind == ObjectKind::Texture && i < count; ++i) {
        const auto id = static_cast<std::int64_t>(3'000'000 + i);
        doc.object(texture(id, "T" + std::to_string(id), "t.png")).connect_property(id, 1'000'000, "DiffuseColor");
    }
    for (std::size_t i = 0; kind == ObjectKind::Video && i < count; ++i) {
        const auto id = static_cast<std::int64_t>(3'000'000 + i);
        doc.object(fmt::format("\tVideo: {}, \"Video::V{}\", \"Clip\" {{\n\t\tType: \"Clip\"\n"
                               "\t\tRelativeFilename: \"t.png\"\n\t}}\n",
                               id, i))
            .connect(id, 1'000'001);
    }
    return doc.text();
}

// A triangle skinned to the last `joints` nodes of a chain of `nodes` bones,
// each named with `name_bytes` bytes: every joint's path holds the names of
// all the bones above it.
inline std::string named_chain_body(std::size_t nodes, std::size_t name_bytes, std::size_t joints) {
    MeshData mesh;
    mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    mesh.polygon_vertices = polygons({{0, 1, 2}});
    Document doc;
    doc.object(model(20, "Body", "Mesh")).object(geometry(21, "M", mesh)).object(skin(30));
    doc.connect(20, 0).connect(21, 20).connect(30, 21);
    for (std::size_t i = 0; i < nodes; ++i) {
        const auto id = static_cast<std::int64_t>(1000 + i);
        std::string name = std::to_string(i);
        name.insert(0, name_bytes - std::min(name_bytes, name.size()), 'n');
        doc.object(model(id, name, "LimbNode")).connect(id, i == 0 ? 0 : id - 1);
        if (i + joints < nodes) continue;
        const auto cluster_id = static_cast<std::int64_t>(100'000 + i);
        doc.object(cluster(cluster_id, "C" + std::to_string(i), {static_cast<int>(i % 3)}, {1.0},
                           translation_matrix(0, 0, 0), translation_matrix(0, 0, 0)))
            .connect(cluster_id, 30)
            .connect(id, cluster_id);
    }
    return doc.text();
}

}  // namespace vtr::testing::fbx_text
