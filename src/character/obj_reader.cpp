// OBJ statements are parsed by tinyobjloader; MTL files by the small reader
// below. Where tinyobjloader's reading differs from what this system needs,
// this module bridges it:
// - it splits an "mtllib" line into several file names at spaces; here the
//   whole rest of the line is one name, so spaces in it are escaped first;
// - its materials do not tell whether "Kd" or "d" was given, and it cuts
//   texture options out of "map_Kd"; the MTL reader here keeps both as written;
// - a material file it cannot load is only a warning to it; here it fails;
// - it skips polygons whose corners lie beyond the vertex list with only a
//   warning, and passes triangles through unchecked; both fail here.
// Points and lines, which it keeps apart from the faces, are dropped.

#include "character/obj_reader.hpp"

#include <charconv>
#include <exception>
#include <map>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <tiny_obj_loader.h>

#include "project/text.hpp"

namespace vtr::obj {

namespace {

constexpr const char* kMissingVertex = "OBJ-vlak verwijst naar een ontbrekende vertex";

// ---- Lines and words --------------------------------------------------------------

// Calls `line` with every line of the text, without "\n" and a "\r" before it.
template <class F>
void for_each_line(std::string_view text, F&& line) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = text.substr(start, end - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line(l);
        start = end + 1;
    }
}

// Splits at the first White_Space character: the word before it and the
// trimmed rest after it (empty when there is none).
std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (text::is_white_space(text::next_scalar(s, i))) return {s.substr(0, at), text::trim(s.substr(i))};
    }
    return {s, {}};
}

std::optional<float> parse_float(std::string_view word) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    float value = 0.0f;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return value;
}

// ---- OBJ through tinyobjloader --------------------------------------------------------

// Every face statement ("f" and its corners, separated by spaces or tabs)
// within kMaxFaceCorners. Lines end at "\n" or "\r" alike, as the parser's do.
Status check_face_sizes(std::string_view text) {
    std::size_t line = 1;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view statement = text.substr(at, end - at);
        statement.remove_prefix(std::min(statement.find_first_not_of(" \t"), statement.size()));
        if (statement.size() > 1 && statement[0] == 'f' && (statement[1] == ' ' || statement[1] == '\t')) {
            std::size_t corners = 0;
            for (std::size_t i = 1; i < statement.size();) {
                const std::size_t word = statement.find_first_not_of(" \t", i);
                if (word == std::string_view::npos) break;
                ++corners;
                i = std::min(statement.find_first_of(" \t", word), statement.size());
            }
            if (corners > kMaxFaceCorners) {
                return Err(fmt::format("OBJ-regel {}: vlak met meer dan {} hoeken", line, kMaxFaceCorners));
            }
        }
        if (end < text.size() && text[end] == '\n') ++line;
        at = end + 1;
    }
    return {};
}

// The OBJ text with every "mtllib" line naming its whole rest as one file.
std::string escape_material_libraries(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_line(text, [&](std::string_view line) {
        const std::size_t lead = std::min(line.find_first_not_of(" \t"), line.size());
        const std::string_view statement = line.substr(lead);
        const bool mtllib = statement.size() > 6 && statement.starts_with("mtllib") &&
                            (statement[6] == ' ' || statement[6] == '\t');
        const std::string name = mtllib ? text::make_valid_utf8(text::trim(statement.substr(7))) : std::string();
        if (name.empty()) {
            out.append(line);
        } else {
            out += "mtllib ";
            for (char c : name) {
                if (c == '\\') c = '/';
                if (c == ' ') out += '\\';
                out += c;
            }
        }
        out += '\n';
    });
    return out;
}

// Hands tinyobjloader the materials the caller's loader gives, remembering
// the first failure (tinyobjloader would carry on with a warning).
class LoaderBridge final : public tinyobj::MaterialReader {
public:
    LoaderBridge(const MaterialLoader& load, std::vector<Material>& materials) : load_(load), materials_(materials) {}

    bool operator()(const std::string& name, std::vector<tinyobj::material_t>* materials,
                    std::map<std::string, int>* by_name, std::string*, std::string*) override {
        Result<std::vector<Material>> loaded = load_(name);
        if (!loaded) {
            if (!failure) failure = std::move(loaded).error();
            return false;
        }
        for (Material& material : *loaded) {
            tinyobj::material_t entry{};
            entry.name = material.name;
            (*by_name)[material.name] = static_cast<int>(materials->size());
            materials->push_back(std::move(entry));
            materials_.push_back(std::move(material));
        }
        return true;
    }

    std::optional<std::string> failure;

private:
    const MaterialLoader& load_;
    std::vector<Material>& materials_;
};

struct CornerKey {
    int position, texcoord, normal;
    bool operator==(const CornerKey&) const = default;
};

struct CornerHash {
    std::size_t operator()(const CornerKey& k) const {
        std::uint64_t h = static_cast<std::uint32_t>(k.position);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.texcoord);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.normal);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// Builds the models of one shape: a new model wherever the material changes,
// one vertex per distinct corner triple.
class ModelBuilder {
public:
    ModelBuilder(const tinyobj::attrib_t& attrib, std::vector<Model>& out, std::size_t material_count)
        : attrib_(attrib), out_(out), material_count_(material_count) {}

    Status shape(const tinyobj::shape_t& shape) {
        const tinyobj::mesh_t& mesh = shape.mesh;
        std::size_t corner = 0;
        for (std::size_t f = 0; f < mesh.num_face_vertices.size(); ++f) {
            const std::size_t count = mesh.num_face_vertices[f];
            if (corner + count > mesh.indices.size()) return Err(kMissingVertex);
            const int material = f < mesh.material_ids.size() ? mesh.material_ids[f] : -1;
            if (f == 0 || material != material_) start(shape.name, material);
            // Faces arrive triangulated; anything larger is fanned all the same.
            for (std::size_t k = 1; k + 1 < count; ++k) {
                for (std::size_t c : {std::size_t{0}, k, k + 1})
                    if (Status s = add_corner(mesh.indices[corner + c]); !s) return s;
            }
            corner += count;
        }
        finish();
        return {};
    }

private:
    void start(const std::string& name, int material) {
        finish();
        model_ = Model{};
        model_.name = name;
        if (material >= 0 && static_cast<std::size_t>(material) < material_count_)
            model_.material = static_cast<std::size_t>(material);
        material_ = material;
        vertex_of_.clear();
        with_normal_ = with_texcoord_ = 0;
        open_ = true;
    }

    void finish() {
        if (!open_) return;
        open_ = false;
        const std::size_t vertices = model_.positions.size() / 3;
        if (with_normal_ != vertices) model_.normals.clear();
        if (with_texcoord_ != vertices) model_.texcoords.clear();
        if (!model_.indices.empty()) out_.push_back(std::move(model_));
    }

    Status add_corner(const tinyobj::index_t& index) {
        const std::size_t positions = attrib_.vertices.size() / 3;
        const std::size_t normals = attrib_.normals.size() / 3;
        const std::size_t texcoords = attrib_.texcoords.size() / 2;
        // -1 marks an absent texture coordinate or normal; a position is never absent.
        const auto bad = [](int i, std::size_t n, bool optional) {
            return i < (optional ? -1 : 0) || (i >= 0 && static_cast<std::size_t>(i) >= n);
        };
        if (bad(index.vertex_index, positions, false) || bad(index.texcoord_index, texcoords, true) ||
            bad(index.normal_index, normals, true))
            return Err(kMissingVertex);

        const CornerKey key{index.vertex_index, index.texcoord_index, index.normal_index};
        auto [it, added] = vertex_of_.try_emplace(key, static_cast<std::uint32_t>(model_.positions.size() / 3));
        if (added) {
            const auto v = static_cast<std::size_t>(index.vertex_index);
            model_.positions.insert(model_.positions.end(), &attrib_.vertices[3 * v], &attrib_.vertices[3 * v + 3]);
            if (index.normal_index >= 0) {
                const auto n = static_cast<std::size_t>(index.normal_index);
                model_.normals.insert(model_.normals.end(), &attrib_.normals[3 * n], &attrib_.normals[3 * n + 3]);
                ++with_normal_;
            }
            if (index.texcoord_index >= 0) {
                const auto t = static_cast<std::size_t>(index.texcoord_index);
                model_.texcoords.insert(model_.texcoords.end(), &attrib_.texcoords[2 * t],
                                        &attrib_.texcoords[2 * t + 2]);
                ++with_texcoord_;
            }
        }
        model_.indices.push_back(it->second);
        return {};
    }

    const tinyobj::attrib_t& attrib_;
    std::vector<Model>& out_;
    std::size_t material_count_;
    Model model_;
    int material_ = -1;
    bool open_ = false;
    std::unordered_map<CornerKey, std::uint32_t, CornerHash> vertex_of_;
    std::size_t with_normal_ = 0;
    std::size_t with_texcoord_ = 0;
};

Result<ObjData> read_obj_unguarded(std::string_view text, const MaterialLoader& load_materials) {
    if (Status faces = check_face_sizes(text); !faces) return faces.failure();
    ObjData data;
    LoaderBridge bridge(load_materials, data.materials);
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warnings;
    std::string errors;
    {
        std::istringstream stream(escape_material_libraries(text));
        const bool ok = tinyobj::LoadObj(&attrib, &shapes, &materials, &warnings, &errors, &stream, &bridge,
                                         /*triangulate=*/true, /*default_vcols_fallback=*/false);
        if (bridge.failure) return Err(*bridge.failure);
        if (!ok) return Err(text::library_message(errors.empty() ? "OBJ-bestand is onleesbaar" : errors));
    }
    if (warnings.find("indices out of bounds") != std::string::npos) return Err(kMissingVertex);

    ModelBuilder builder(attrib, data.models, data.materials.size());
    for (const tinyobj::shape_t& shape : shapes)
        if (Status s = builder.shape(shape); !s) return s.failure();
    return data;
}

}  // namespace

Result<ObjData> read_obj(std::string_view text, const MaterialLoader& load_materials) {
    try {
        return read_obj_unguarded(text, load_materials);
    } catch (const std::exception& e) {
        return Err(text::library_message(e.what()));
    } catch (...) {
        return Err("OBJ-lezer faalde");
    }
}

// ---- MTL ------------------------------------------------------------------------------

Result<std::vector<Material>> read_mtl(std::string_view text) {
    std::vector<Material> materials;
    std::size_t line_number = 0;
    std::optional<std::string> failure;
    for_each_line(text, [&](std::string_view raw) {
        ++line_number;
        if (failure) return;
        const auto fail = [&](std::string_view what) { failure = fmt::format("MTL-regel {}: {}", line_number, what); };
        const auto [keyword, rest] = split_word(text::trim(raw));

        if (keyword == "newmtl") {
            const std::string_view name = split_word(rest).first;
            if (name.empty()) return fail("materiaal zonder naam");
            materials.emplace_back().name = name;
            return;
        }
        // Statements before the first material belong to none.
        if (materials.empty()) return;
        Material& current = materials.back();
        if (keyword == "Kd") {
            std::array<float, 3> rgb{};
            std::string_view words = rest;
            for (float& channel : rgb) {
                const auto [word, after] = split_word(words);
                const std::optional<float> value = parse_float(word);
                if (!value) return fail("ongeldige Kd-kleur");
                channel = *value;
                words = after;
            }
            current.diffuse = rgb;
        } else if (keyword == "d") {
            const std::optional<float> value = parse_float(split_word(rest).first);
            if (!value) return fail("ongeldige d-waarde");
            current.dissolve = *value;
        } else if (keyword == "map_Kd") {
            if (!rest.empty()) current.diffuse_texture = std::string(rest);
        } else if (keyword == "map_Bump" || keyword == "map_bump" || keyword == "bump") {
            if (!rest.empty()) current.bump_texture = std::string(rest);
        }
    });
    if (failure) return Err(*failure);
    return materials;
}

}  // namespace vtr::obj
