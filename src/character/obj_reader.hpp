// The Wavefront OBJ/MTL reader: OBJ text becomes triangle models with one
// index per vertex, and MTL text becomes materials. The rigid part importer
// reads OBJ models through this module alone; the OBJ parsing library behind
// it never shows in its types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/result.hpp"

namespace vtr::obj {

// One material of an MTL file. Names are single words, as in "usemtl".
struct Material {
    std::string name;                             // the first word after "newmtl"
    std::optional<std::array<float, 3>> diffuse;  // "Kd" r g b
    std::optional<float> dissolve;                // "d"; 1 opaque, 0 fully transparent
    std::optional<std::string> diffuse_texture;   // "map_Kd": the whole rest of its line, trimmed
    std::optional<std::string> bump_texture;      // "map_Bump", "map_bump" or "bump": the whole rest of its line, trimmed
};

// One drawable piece of the OBJ: the faces of one object or group that use
// one material, triangulated. Every distinct (position, texture coordinate,
// normal) triple of its faces is one vertex.
struct Model {
    std::string name;                     // the object or group name; may be empty
    std::vector<float> positions;         // x, y, z per vertex
    std::vector<float> normals;           // x, y, z per vertex; empty unless every vertex has one
    std::vector<float> texcoords;         // u, v per vertex (as written); empty unless every vertex has one
    std::vector<std::uint32_t> indices;   // triangles, three per face
    std::optional<std::size_t> material;  // index into ObjData::materials
};

struct ObjData {
    std::vector<Model> models;       // file order; faces only (points and lines are dropped)
    std::vector<Material> materials; // every material of every loaded MTL, in load order
};

// Corners one face may have. Triangulating a face costs time quadratic in its
// corners, so the bound keeps every file's reading linear in its size.
inline constexpr std::size_t kMaxFaceCorners = 256;

// Gives the materials of one "mtllib" name, or the message why it cannot.
using MaterialLoader = std::function<Result<std::vector<Material>>(const std::string& name)>;

// Parses OBJ text. Each "mtllib" line names one MTL file, the whole rest of
// the line (made valid UTF-8, "\" read as "/"), which `load_materials` is
// asked for; "usemtl" picks a material by name, a later material of the same
// name winning. Fails with "OBJ-regel {}: vlak met meer dan {} hoeken"
// (kMaxFaceCorners, checked before anything is parsed), the parser's text
// (cut to a status line), the loader's message for the first material file
// it could not give, or "OBJ-vlak verwijst naar een ontbrekende vertex" for a
// face corner beyond the vertex lists.
Result<ObjData> read_obj(std::string_view text, const MaterialLoader& load_materials);

// Parses MTL text: "newmtl", "Kd", "d", "map_Kd" and the bump map are read,
// everything else is skipped. Fails with "MTL-regel {}: {}" for a "newmtl"
// without a name or a number that does not read.
Result<std::vector<Material>> read_mtl(std::string_view text);

}  // namespace vtr::obj
