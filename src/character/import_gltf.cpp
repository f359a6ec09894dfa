// The import overview's glTF/GLB reader: the reference pre-check on the
// document's JSON, then the summary read from the document that the glTF
// reader loads, and on request the body built from that same document. The
// model file is read and its JSON parsed once; the reader gets those bytes
// and the outline and reads every buffer and image file through the
// project's bounded, confined read below.
#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "character/import.hpp"
#include "project/files.hpp"
#include "project/text.hpp"

namespace vtr::model_import {

namespace fs = std::filesystem;
using preview::GltfAccessorType;
using preview::GltfDocument;

namespace {

constexpr std::string_view kInfluenceSetsNote =
    "vertices met meer dan één set skin-invloeden (JOINTS_1/WEIGHTS_1 en verder): per vertex tellen de vier grootste "
    "invloeden, hergenormaliseerd tot som 1";
constexpr std::string_view kNoSkeletonNote =
    "dit glTF-bestand heeft geen skeleton. Bot- en clipfuncties blijven uit tot er skins in het bestand staan.";

// The part of a URI that names a file: up to its first "?" or "#".
std::string_view path_part(std::string_view uri) { return uri.substr(0, uri.find_first_of("?#")); }

// The path the glTF reader opens for a URI: "%XY" becomes that byte and "+" a
// space, as the reader decodes it.
std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && text::hex_digit(s[i + 1]) >= 0 &&
                   text::hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(text::hex_digit(s[i + 1]) * 16 + text::hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::uint32_t le32(std::string_view data, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string mesh_label(const preview::GltfMesh& mesh) { return mesh.name.empty() ? std::string("mesh") : mesh.name; }

// ---- The summary, step by step -----------------------------------------------------

std::vector<MaterialRecord> materials_of(const GltfDocument& doc) {
    std::vector<MaterialRecord> out;
    for (const preview::GltfMaterial& m : doc.materials) {
        MaterialRecord record;
        record.name = m.name.empty() ? std::string("materiaal") : m.name;
        if (m.base_color_texture) record.base_color_texture = texture_label(doc, m.base_color_texture->texture);
        if (m.normal_texture) record.normal_texture = texture_label(doc, m.normal_texture->texture);
        record.base_color = m.base_color;
        out.push_back(std::move(record));
    }
    return out;
}

ImportResult<std::vector<MeshRecord>> meshes_of(const GltfDocument& doc, std::string_view label) {
    const auto failed = [&](std::string message) { return Err(ImportError::failed(std::string(label), std::move(message))); };
    std::vector<MeshRecord> out;
    for (const preview::GltfMesh& mesh : doc.meshes) {
        MeshRecord record;
        record.name = mesh_label(mesh);
        for (const preview::GltfPrimitive& primitive : mesh.primitives) {
            // Positions: a readable POSITION accessor, every component finite.
            std::size_t positions = 0;
            if (const auto accessor = preview::gltf_attribute(primitive, "POSITION")) {
                if (const auto values = preview::read_gltf_floats(doc, *accessor, GltfAccessorType::Vec3)) {
                    for (float v : *values) {
                        if (!std::isfinite(v)) return failed(fmt::format("mesh '{}' heeft een niet-eindige positie", record.name));
                    }
                    positions = values->size() / 3;
                }
            }
            record.vertices += positions;

            // Triangles from the indices, or from the positions without them.
            if (primitive.indices) {
                if (const auto indices = preview::read_gltf_uints(doc, *primitive.indices, GltfAccessorType::Scalar)) {
                    if (indices->size() % 3 != 0) return failed(fmt::format("mesh '{}' heeft geen driehoeken", record.name));
                    record.triangles += indices->size() / 3;
                }
            } else if (positions % 3 == 0) {
                record.triangles += positions / 3;
            }

            // Normals and texture coordinates, when present and readable.
            const auto readable = [&](std::string_view name, GltfAccessorType type) {
                const auto accessor = preview::gltf_attribute(primitive, name);
                return accessor && preview::read_gltf_floats(doc, *accessor, type).has_value();
            };
            if (readable("NORMAL", GltfAccessorType::Vec3)) record.has_normals = true;
            if (readable("TEXCOORD_0", GltfAccessorType::Vec2)) record.has_uvs = true;

            // Skin weights: every value finite and not negative.
            if (const auto accessor = preview::gltf_attribute(primitive, "WEIGHTS_0")) {
                if (const auto weights = preview::read_gltf_floats(doc, *accessor, GltfAccessorType::Vec4)) {
                    for (float w : *weights) {
                        if (!std::isfinite(w) || w < 0.0f) return failed("een skin-weight is niet eindig of is negatief");
                    }
                    record.has_weights = true;
                }
            }

            // The material of the last primitive that names one.
            if (primitive.material) {
                record.material.reset();
                if (*primitive.material < doc.materials.size() && !doc.materials[*primitive.material].name.empty()) {
                    record.material = doc.materials[*primitive.material].name;
                }
            }
        }
        out.push_back(std::move(record));
    }
    return out;
}

// One record per image; an image file must lie inside the project.
ImportResult<std::vector<TextureRecord>> textures_of(const GltfDocument& doc, const fs::path& project,
                                                     const fs::path& folder) {
    std::vector<TextureRecord> out;
    for (const preview::GltfImage& image : doc.images) {
        TextureRecord record;
        record.label = image.name.empty() ? std::string("texture") : image.name;
        // Images in a buffer view and "data:" images (the reader keeps no URI
        // for those) are inside the file and name no other file.
        record.source = "ingebed";
        if (!image.buffer_view && !image.uri.empty() && !image.uri.starts_with("data:")) {
            const fs::path joined = folder / percent_decoded(path_part(image.uri));
            if (ImportResult<void> inside = ensure_inside(project, joined, image.uri); !inside) return inside.failure();
            record.source = image.uri;
        }
        record.width = image.width;
        record.height = image.height;
        out.push_back(std::move(record));
    }
    return out;
}

ImportResult<std::vector<JointRecord>> joints_of(const GltfDocument& doc, std::string_view label) {
    const std::unordered_map<std::size_t, std::size_t> parents = parent_index(doc);
    const auto named = [&](std::size_t node) -> const std::string* {
        if (node >= doc.nodes.size() || doc.nodes[node].name.empty()) return nullptr;
        return &doc.nodes[node].name;
    };
    std::vector<JointRecord> out;
    for (const preview::GltfSkin& skin : doc.skins) {
        if (skin.inverse_bind_matrices) {
            const std::size_t accessor = *skin.inverse_bind_matrices;
            if (accessor >= doc.accessors.size() || doc.accessors[accessor].count != skin.joints.size()) {
                return Err(ImportError::failed(std::string(label),
                                               "het aantal inverse-bindmatrices wijkt af van het aantal joints"));
            }
        }
        for (std::size_t node : skin.joints) {
            JointRecord record;
            const std::string* name = named(node);
            record.name = name ? *name : fmt::format("node-{}", node);
            if (const auto parent = parents.find(node); parent != parents.end()) {
                if (const std::string* parent_name = named(parent->second)) record.parent = *parent_name;
            }
            out.push_back(std::move(record));
        }
    }
    return out;
}

ImportResult<std::vector<ClipRecord>> clips_of(const GltfDocument& doc, std::string_view label,
                                               std::vector<std::string>& notes) {
    std::vector<ClipRecord> out;
    for (std::size_t a = 0; a < doc.animations.size(); ++a) {
        const preview::GltfAnimation& animation = doc.animations[a];
        ClipRecord clip;
        // The names listed so far, looked up in constant time: a clip may
        // animate tens of thousands of nodes.
        std::unordered_set<std::string_view> listed;
        for (const preview::GltfChannel& channel : animation.channels) {
            if (channel.node && *channel.node < doc.nodes.size()) {
                const std::string& target = doc.nodes[*channel.node].name;
                if (!target.empty() && listed.insert(target).second) clip.targets.push_back(target);
            }
            ++clip.channels;
            if (channel.sampler >= animation.samplers.size()) continue;
            const auto times = preview::read_gltf_floats(doc, animation.samplers[channel.sampler].input, GltfAccessorType::Scalar);
            if (!times) continue;
            for (float t : *times) {
                if (!std::isfinite(t)) return Err(ImportError::failed(std::string(label), "een animatiesample is niet eindig"));
                clip.duration = std::max(clip.duration, t);
            }
        }
        if (animation.name.empty()) {
            notes.push_back(fmt::format("clip {} heeft geen naam", a));
            clip.name = fmt::format("naamloos-{}", a);
        } else {
            clip.name = animation.name;
        }
        out.push_back(std::move(clip));
    }
    return out;
}

}  // namespace

// ---- Pre-check ----------------------------------------------------------------

Result<json::Value> gltf_json(std::string_view data, const fs::path& path) {
    const auto outline = [&](std::string_view text) { return preview::gltf_outline(text, path); };
    const bool glb = path.extension().native() == ".glb" || data.starts_with("glTF");
    if (!glb) return outline(data);

    if (data.size() < 20 || !data.starts_with("glTF")) return Err("dit is geen GLB");
    const std::uint64_t length = le32(data, 12);
    if (data.substr(16, 4) != "JSON" || 20 + length > data.size()) return Err("de GLB heeft geen JSON-chunk");
    const std::string_view chunk = data.substr(20, static_cast<std::size_t>(length));
    if (Status utf8 = text::check_utf8(chunk); !utf8) {
        return Err(fmt::format("glTF-bestand '{}': {}", text::make_valid_utf8(path.filename().native()), utf8.error()));
    }
    return outline(text::trim(chunk));
}

ImportResult<void> gltf_references(const json::Value& document) {
    for (const std::string_view key : {"buffers", "images"}) {
        const json::Value* list = document.find(key);
        if (list == nullptr || !list->is_array()) continue;
        for (const json::Value& element : list->items) {
            const json::Value* uri = element.is_object() ? element.find("uri") : nullptr;
            if (uri == nullptr || !uri->is_string() || uri->string.starts_with("data:")) continue;
            // Refused as written and as the reader decodes it, so "%2e%2e/" cannot climb out.
            const std::string_view path = path_part(uri->string);
            if (!files::is_plain_relative(path) || !files::is_plain_relative(percent_decoded(path))) {
                return Err(ImportError::invalid(fmt::format("glTF-verwijzing '{}' wordt niet gevolgd", uri->string)));
            }
        }
    }
    return {};
}

std::string texture_label(const GltfDocument& doc, std::size_t texture) {
    if (texture < doc.textures.size()) {
        const preview::GltfTexture& t = doc.textures[texture];
        if (!t.name.empty()) return t.name;
        if (t.source && *t.source < doc.images.size() && !doc.images[*t.source].name.empty()) {
            return doc.images[*t.source].name;
        }
    }
    return fmt::format("texture-{}", texture);
}

std::unordered_map<std::size_t, std::size_t> parent_index(const GltfDocument& doc) {
    std::unordered_map<std::size_t, std::size_t> parents;
    for (std::size_t node = 0; node < doc.nodes.size(); ++node) {
        for (std::size_t child : doc.nodes[node].children) parents[child] = node;
    }
    return parents;
}

// ---- The reader -------------------------------------------------------------------

namespace {

// True when `file` lies below `folder` once links are resolved: the body
// loader reads side files only from the model's own folder.
bool below_model_folder(const fs::path& folder, const fs::path& file) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path target = fs::canonical(file, ec);
    return !ec && files::is_below(root, target);
}

// The overview, and with `with_body` also the body, from one read and one
// parse of the file.
ImportResult<ModelWithBody> read_gltf(const fs::path& project, const fs::path& file, std::string_view label,
                                      bool with_body) {
    const auto failed = [&](std::string message) { return Err(ImportError::failed(std::string(label), std::move(message))); };

    // The whole file, once, within the overview's bound.
    ImportResult<std::string> data = read_inside(project, file, label, kMaxModelBytes);
    if (!data) return data.failure();

    // The document's references are checked before anything they name is
    // read; the outline is kept for the reader's own checks.
    Result<json::Value> outline = gltf_json(*data, file);
    if (!outline) return failed(std::move(outline).error());
    if (ImportResult<void> references = gltf_references(*outline); !references) return references.failure();

    // The document, its buffers and images each read only from inside the project.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : project;
    // Side files share the body loader's budget with the model, so that the
    // overview accepts what the body loader reads.
    std::optional<ImportError> refused;
    bool body_apart = false;
    std::uint64_t used = data->size();
    const preview::GltfSideFileReader read_side = [&](const std::string& relative) -> Result<std::vector<std::uint8_t>> {
        const std::string reference(path_part(relative));
        const std::uint64_t remaining = preview::kGltfReadLimit - std::min(used, preview::kGltfReadLimit);
        ImportResult<std::string> bytes = read_inside(project, folder / reference, reference, remaining);
        if (!bytes) {
            ImportError e = bytes.error();
            if (e.kind == ImportError::Kind::Failed && e.message == fmt::format("het bestand is groter dan {} bytes", remaining)) {
                e.message = fmt::format("glTF-bestand en bijbestanden samen groter dan {} bytes", preview::kGltfReadLimit);
            }
            if (!refused) refused = e;
            return Err(e.text());
        }
        used += bytes->size();
        // The body loader takes the reference whole and only from the model's
        // folder; where that reads another file, or none, the body is left to it.
        if (with_body && (reference != relative || !below_model_folder(folder, folder / reference))) body_apart = true;
        return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    };
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
    Result<GltfDocument> doc = preview::gltf_import_bytes(bytes, file, read_side, &*outline);
    if (!doc) return refused ? Err(std::move(*refused)) : failed(std::move(doc).error());
    data = std::string();
    outline = json::Value();

    // The summary: materials, meshes, images, skins, animations, in that order.
    ImportedModel model;
    model.format = ModelFormat::Gltf;
    model.materials = materials_of(*doc);

    ImportResult<std::vector<MeshRecord>> meshes = meshes_of(*doc, label);
    if (!meshes) return meshes.failure();
    model.meshes = std::move(*meshes);

    ImportResult<std::vector<TextureRecord>> textures = textures_of(*doc, project, folder);
    if (!textures) return textures.failure();
    model.textures = std::move(*textures);

    ImportResult<std::vector<JointRecord>> joints = joints_of(*doc, label);
    if (!joints) return joints.failure();
    model.joints = std::move(*joints);

    ImportResult<std::vector<ClipRecord>> clips = clips_of(*doc, label, model.notes);
    if (!clips) return clips.failure();
    model.clips = std::move(*clips);

    // The body loader reads every influence set, not only the first.
    const auto more_sets = [](const preview::GltfPrimitive& p) { return preview::gltf_attribute(p, "WEIGHTS_1").has_value(); };
    if (std::any_of(doc->meshes.begin(), doc->meshes.end(),
                    [&](const preview::GltfMesh& m) { return std::any_of(m.primitives.begin(), m.primitives.end(), more_sets); })) {
        model.notes.emplace_back(kInfluenceSetsNote);
    }
    if (model.joints.empty()) model.notes.emplace_back(kNoSkeletonNote);

    ModelWithBody out{std::move(model), std::nullopt};
    if (with_body)
        out.body = body_apart ? preview::load_body_file(file) : preview::gltf_body(*doc);
    return out;
}

}  // namespace

ImportResult<ImportedModel> import_gltf(const fs::path& project, const fs::path& file, std::string_view label) {
    ImportResult<ModelWithBody> read = read_gltf(project, file, label, false);
    if (!read) return read.failure();
    return std::move(read->model);
}

ImportResult<ModelWithBody> import_gltf_body(const fs::path& project, const fs::path& file, std::string_view label) {
    return read_gltf(project, file, label, true);
}

}  // namespace vtr::model_import
