// The glTF body, built from our own GltfDocument: accessors decoded with
// bounds checks (the reader validates neither indices nor ranges), textures
// decoded when a surface uses them, primitives, and the skinned or static body.
#include "character/preview.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "character/equipment.hpp"
#include "character/preview_gltf_internal.hpp"
#include "character/texture_budget.hpp"
#include "project/jpeg.hpp"
#include "project/png.hpp"
#include "project/text.hpp"

// Builds a drawable preview body from a parsed glTF document. Values enter through read_accessor,
// which turns accessor bytes into flat lists; read_gltf_primitive combines those lists with
// material data and decoded textures into one record per primitive. body_unguarded picks
// load_skinned when the document has a skin and load_static otherwise, and both charge a primitive
// to a MeshBudget before reading it and share one texture cache across the whole body. Failures
// travel upwards as Result or Status values, and the public body loaders turn an exception into
// the same general refusal. The assertion here is needed because load copies file bytes straight
// into native numbers.
static_assert(std::endian::native == std::endian::little, "accessor data is read as little-endian");

namespace vtr::preview {

namespace fs = std::filesystem;

using detail::import_unguarded;
using detail::kImageDecoderLimit;
using detail::refused;

namespace {

// Bounds each side of an image, and its square is also the pixel limit handed to the JPEG decoder.
constexpr std::uint32_t kMaxTextureSide = detail::kTextureSideLimit;
// Values one accessor may decode to: an accessor without a buffer view is all
// zeros and could otherwise claim any count.
constexpr std::uint64_t kMaxAccessorValues = kGltfValueLimit;

// ---- Accessors --------------------------------------------------------------------

std::size_t component_size(std::uint32_t type) {
    // An unknown component type yields 0, which read_accessor takes as a reason to refuse, so no
    // value is ever read with a guessed width.
    switch (type) {
        case detail::kComponentByte:
        case detail::kComponentUnsignedByte: return 1;
        case detail::kComponentShort:
        case detail::kComponentUnsignedShort: return 2;
        case detail::kComponentUnsignedInt:
        case detail::kComponentFloat: return 4;
        default: return 0;
    }
}

// Compares by subtraction because offset + length could wrap around. With offset 8, length 2^64 -
// 4 and size 100 the sum would wrap to 4 and seem to fit, while here the length is tested against
// 92 and fails.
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
    // The span borrows the document's buffer, so it is valid only while the document lives and
    // that buffer keeps its storage.
    return std::span<const std::uint8_t>(buffer).subspan(static_cast<std::size_t>(view.byte_offset),
                                                         static_cast<std::size_t>(view.byte_length));
}

template <class T>
T load(const std::uint8_t* p) {
    // Copied with memcpy because an accessor's byte offset and stride need not be aligned for T,
    // and a direct cast would then be undefined behaviour.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float to_float(const std::uint8_t* p, std::uint32_t type, bool normalized) {
    // Integers become either their plain value or, when normalized, a fraction: unsigned types map
    // to 0..1 and signed types to -1..1.
    switch (type) {
        case detail::kComponentByte: {
            const float v = load<std::int8_t>(p);
            // The signed range has one more negative value than positive: -128 / 127 is about
            // -1.008, so the lower clamp brings it back to -1, the same result as -127.
            return normalized ? std::max(v / 127.0f, -1.0f) : v;
        }
        case detail::kComponentUnsignedByte: {
            const float v = load<std::uint8_t>(p);
            return normalized ? v / 255.0f : v;
        }
        case detail::kComponentShort: {
            const float v = load<std::int16_t>(p);
            // The same clamp for 16 bits, where -32768 would otherwise land just below -1.
            return normalized ? std::max(v / 32767.0f, -1.0f) : v;
        }
        case detail::kComponentUnsignedShort: {
            const float v = load<std::uint16_t>(p);
            return normalized ? v / 65535.0f : v;
        }
        case detail::kComponentUnsignedInt: {
            // A float holds integers exactly up to 2^24, so larger 32-bit values are rounded here;
            // indices go through to_uint for that reason.
            const auto v = static_cast<float>(load<std::uint32_t>(p));
            return normalized ? v / 4294967295.0f : v;
        }
        // Reached for floats alone, as read_accessor has already refused types without a component
        // size. The normalized flag has no effect on them.
        default: return load<float>(p);
    }
}

std::uint32_t to_uint(const std::uint8_t* p, std::uint32_t type) {
    // The default reads four bytes, so the caller must have ruled out signed and float types
    // first; read_gltf_uints does so through unsigned_component, and the sparse branch by its own
    // test.
    switch (type) {
        case detail::kComponentUnsignedByte: return load<std::uint8_t>(p);
        case detail::kComponentUnsignedShort: return load<std::uint16_t>(p);
        default: return load<std::uint32_t>(p);
    }
}

// Decodes an accessor into flattened values: zeros, then the buffer view's
// elements, then the sparse substitutions, every byte range checked first.
template <class T, class Convert>
std::optional<std::vector<T>> read_accessor(const GltfDocument& doc, std::size_t accessor_index, GltfAccessorType type,
                                            bool (*accepts)(std::uint32_t), Convert convert) {
    // Any failure returns none instead of a partial list, so a caller that gets a list can rely on
    // it holding exactly count * components values.
    if (accessor_index >= doc.accessors.size()) return std::nullopt;
    const GltfAccessor& a = doc.accessors[accessor_index];
    const std::size_t size = component_size(a.component_type);
    // The declared shape must equal the requested one: a Vec4 accessor is not read as Vec3 by
    // dropping a component. The accepts callback then narrows the component types, for example to
    // unsigned ones for indices.
    if (a.type != type || size == 0 || !accepts(a.component_type)) return std::nullopt;
    // Columns of small-component MAT2/MAT3 elements are padded; no reader here needs them.
    if ((type == GltfAccessorType::Mat2 || type == GltfAccessorType::Mat3) && size < 4) return std::nullopt;
    const std::size_t components = gltf_components(type);
    // Dividing the limit avoids the overflow that count * components could suffer, and it bounds
    // the allocation below. A Mat4 accessor may thus hold a sixteenth as many elements as a scalar
    // one.
    if (a.count > kMaxAccessorValues / components) return std::nullopt;
    const std::size_t count = static_cast<std::size_t>(a.count);
    const std::size_t element = components * size;

    // Zero-filled, and these zeros are the final values where neither a buffer view nor a sparse
    // entry writes.
    std::vector<T> out(count * components, T{});
    // The count test matters for the range check below, where count - 1 would wrap around for an
    // empty accessor.
    if (a.buffer_view && count > 0) {
        const auto bytes = view_bytes(doc, *a.buffer_view);
        if (!bytes) return std::nullopt;
        const std::uint32_t declared = doc.buffer_views[*a.buffer_view].byte_stride;
        // A declared stride of 0 means the elements are tightly packed.
        const std::uint64_t stride = declared == 0 ? element : declared;
        // The last element needs only its own bytes and not a full stride. Three float Vec3
        // elements with stride 16 need 2 * 16 + 12 = 44 bytes, not 48. A stride below the element
        // size would make elements overlap and is refused.
        if (stride < element || !fits(a.byte_offset, (count - 1) * stride + element, bytes->size())) return std::nullopt;
        const std::uint8_t* base = bytes->data() + a.byte_offset;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* e = base + i * stride;
            for (std::size_t c = 0; c < components; ++c) out[i * components + c] = convert(e + c * size, a.component_type, a.normalized);
        }
    }
    // Runs after the dense values because the substitutions overwrite them; without a buffer view
    // they overwrite the zeros.
    if (a.sparse && a.sparse->count > 0) {
        const GltfSparse& sp = *a.sparse;
        const std::size_t index_size = component_size(sp.indices_component);
        // Sparse indices must be an unsigned type, as to_uint would misread the others. No more
        // substitutions than elements are accepted, which also keeps the size products below
        // bounded by the accessor's own count.
        if (sp.count > count || index_size == 0 || sp.indices_component == detail::kComponentByte ||
            sp.indices_component == detail::kComponentShort || sp.indices_component == detail::kComponentFloat) {
            return std::nullopt;
        }
        const auto index_bytes = view_bytes(doc, sp.indices_view);
        const auto value_bytes = view_bytes(doc, sp.values_view);
        // Both lists are tightly packed here: indices lie index_size bytes apart and values one
        // element apart, without any stride from their views.
        if (!index_bytes || !value_bytes || !fits(sp.indices_offset, sp.count * index_size, index_bytes->size()) ||
            !fits(sp.values_offset, sp.count * element, value_bytes->size())) {
            return std::nullopt;
        }
        for (std::size_t k = 0; k < sp.count; ++k) {
            const std::uint32_t target = to_uint(index_bytes->data() + sp.indices_offset + k * index_size, sp.indices_component);
            // A single target outside the accessor discards the whole result, as writing it would
            // go past the end of the output.
            if (target >= count) return std::nullopt;
            const std::uint8_t* e = value_bytes->data() + sp.values_offset + k * element;
            // If two substitutions name the same target, the later one stays.
            for (std::size_t c = 0; c < components; ++c) out[target * components + c] = convert(e + c * size, a.component_type, a.normalized);
        }
    }
    return out;
}

// Accepts whatever it is given, because read_accessor tests for a zero component size before it
// asks.
bool any_component(std::uint32_t) { return true; }
bool unsigned_component(std::uint32_t type) {
    // Signed and float types are left out, since indices and joint numbers are read through
    // to_uint.
    return type == detail::kComponentUnsignedByte || type == detail::kComponentUnsignedShort ||
           type == detail::kComponentUnsignedInt;
}

// Repacks flattened floats into fixed-size vectors.
template <std::size_t N>
std::vector<std::array<float, N>> pack(const std::vector<float>& flat) {
    // The division drops floats that do not fill a whole vector. Lists read with a matching
    // accessor type have none left over: 12 floats with N = 3 give 4 vectors.
    std::vector<std::array<float, N>> out(flat.size() / N);
    // The guard keeps memcpy from being called with the null pointers that empty vectors may
    // return.
    if (!out.empty()) std::memcpy(out.data(), flat.data(), out.size() * sizeof(out[0]));
    return out;
}

}  // namespace

std::size_t gltf_components(GltfAccessorType type) {
    // read_accessor divides by this number, so no path may return 0; the fallback after the switch
    // gives 1 for a value outside the enumeration.
    switch (type) {
        case GltfAccessorType::Scalar: return 1;
        case GltfAccessorType::Vec2: return 2;
        case GltfAccessorType::Vec3: return 3;
        case GltfAccessorType::Vec4: return 4;
        case GltfAccessorType::Mat2: return 4;
        case GltfAccessorType::Mat3: return 9;
        case GltfAccessorType::Mat4: return 16;
    }
    return 1;
}

std::optional<std::size_t> gltf_attribute(const GltfPrimitive& primitive, std::string_view name) {
    // The first attribute with the name wins and later duplicates are ignored. The accessor index
    // comes back unchecked; the readers test its range.
    for (const GltfAttribute& a : primitive.attributes) {
        if (a.name == name) return a.accessor;
    }
    return std::nullopt;
}

std::optional<std::vector<float>> read_gltf_floats(const GltfDocument& doc, std::size_t accessor,
                                                   GltfAccessorType type) {
    // Accepts integer components too and converts them, so quantised positions or 8-bit colours
    // arrive as floats like the rest.
    return read_accessor<float>(doc, accessor, type, &any_component, &to_float);
}

std::optional<std::vector<std::uint32_t>> read_gltf_uints(const GltfDocument& doc, std::size_t accessor,
                                                          GltfAccessorType type) {
    // The lambda drops the normalized flag, because indices and joint numbers are wanted as
    // stored.
    return read_accessor<std::uint32_t>(doc, accessor, type, &unsigned_component,
                                        [](const std::uint8_t* p, std::uint32_t t, bool) { return to_uint(p, t); });
}

// ---- Textures ---------------------------------------------------------------------

namespace {

// Why gltf_texture refuses an image before decoding it, or none.
std::optional<std::string_view> undecodable(const GltfImage& img) {
    // check_surface_textures uses the same test to leave such images out of its budget, so a
    // change here also changes what is counted there.
    if (img.bits != 8 || img.channels < 1 || img.channels > 4) return "bodytexture moet 8-bit zijn";
    if (img.width > kMaxTextureSide || img.height > kMaxTextureSide) return "bodytexture groter dan 2048×2048";
    // Tested last, so an image with a wrong depth or size is reported as such even when it has no
    // data either.
    if (img.encoded == nullptr) return "bodytexture kan niet worden gedecodeerd: geen gegevens";
    return std::nullopt;
}

}  // namespace

Result<equipment::SharedTexture> gltf_texture(std::span<const GltfImage> images, std::size_t image, bool mask) {
    // image_of passes the largest index for a reference that shows nothing, and this check turns
    // it into the missing-texture error.
    if (image >= images.size()) return Err("ontbrekende bodytexture");
    const GltfImage& img = images[image];
    if (const std::optional<std::string_view> refusal = undecodable(img)) return Err(std::string(*refusal));
    const std::vector<std::uint8_t>& encoded = *img.encoded;

    // Decoded to RGBA8 by the format's own decoder, which checks the size
    // from the header again before it allocates the pixels.
    auto decoded = [&]() -> Result<std::vector<std::uint8_t>> {
        // Given to the decoders as a header callback. The size in the encoded bytes can differ
        // from the one in the document's image record, so it is tested on its own, and zero sides
        // are refused here too.
        const auto fits = [](std::uint32_t width, std::uint32_t height) -> Status {
            if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide) {
                return Err("onverwachte afmetingen");
            }
            return {};
        };
        // The format is chosen from the bytes themselves and not from a declared type; whatever
        // does not look like JPEG goes to the PNG decoder, which reports an error if it is
        // something else.
        if (jpeg::looks_like_jpeg(encoded)) {
            Result<jpeg::Image> jpg = jpeg::decode_rgba8(encoded, std::uint64_t{kMaxTextureSide} * kMaxTextureSide,
                                                         [&](const jpeg::Header& h) { return fits(h.width, h.height); });
            // The decoded size must equal the recorded one, because make_texture below receives
            // the recorded width and height together with these pixels.
            if (!jpg || jpg->width != img.width || jpg->height != img.height) {
                return Err(jpg ? std::string("onverwachte afmetingen") : text::library_message(jpg.error()));
            }
            return std::move(jpg->rgba);
        }
        Result<png::Image> png = png::decode_rgba8(encoded, kImageDecoderLimit,
                                                   [&](const png::Header& h) { return fits(h.width, h.height); });
        // The same agreement is required of PNG. A decoder failure passes on the library's
        // message, while a disagreement in size gets its own.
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
        // Taken from the source's channel count, since the decoded pixels have four channels
        // whatever the source had.
        const bool has_alpha = img.channels == 2 || img.channels == 4;
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            const std::uint8_t strength = has_alpha ? rgba[i + 3] : 255;
            // The strength is copied into all three colour channels and alpha becomes opaque: a
            // pixel with alpha 64 ends as (64, 64, 64, 255), and one from an image without alpha
            // as plain white.
            rgba[i] = rgba[i + 1] = rgba[i + 2] = strength;
            rgba[i + 3] = 255;
        }
    }
    return equipment::make_texture(std::move(rgba), img.width, img.height);
}

// ---- Primitives -------------------------------------------------------------------

namespace {

// Infinities and NaN can arrive directly from float accessors, or arise later when a large value
// is multiplied by a node matrix.
bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The image a texture reference shows, or an index no image has.
std::size_t image_of(const GltfDocument& doc, const GltfTextureRef& ref) {
    // A bad texture index and a texture without a source are treated alike. A source index beyond
    // the images is passed on as it is, and gltf_texture refuses it.
    if (ref.texture >= doc.textures.size() || !doc.textures[ref.texture].source) {
        return std::numeric_limits<std::size_t>::max();
    }
    return *doc.textures[ref.texture].source;
}

std::string set_name(std::string_view attribute, std::uint32_t set) { return fmt::format("{}_{}", attribute, set); }

std::vector<std::array<std::uint16_t, 4>> pack_joints(const std::vector<std::uint32_t>& flat) {
    std::vector<std::array<std::uint16_t, 4>> joints(flat.size() / 4);
    for (std::size_t i = 0; i < 4 * joints.size(); ++i) {
        // Clamped and not simply cast: 65536 would wrap to 0 and pass for a real joint, while
        // 65535 stays a high number that the later range check can refuse.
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
    // The sets are taken as numbered without gaps, so counting stops at the first number with
    // neither attribute.
    for (std::uint32_t set = 1;; ++set) {
        const auto joint_accessor = gltf_attribute(primitive, set_name("JOINTS", set));
        const auto weight_accessor = gltf_attribute(primitive, set_name("WEIGHTS", set));
        if (!joint_accessor && !weight_accessor) break;
        // A set is a pair: joints without weights, or weights without joints, make the primitive
        // invalid.
        if (!joint_accessor || !weight_accessor) return Err(kBad);
        auto joint_flat = read_gltf_uints(doc, *joint_accessor, GltfAccessorType::Vec4);
        auto weight_flat = read_gltf_floats(doc, *weight_accessor, GltfAccessorType::Vec4);
        if (!joint_flat || !weight_flat) return refused();
        // The new lists must be as long as those of set 0, because the merge below indexes them
        // with 4 * v + k for the same vertices.
        if (joint_flat->size() != 4 * joints.size() || weight_flat->size() != 4 * weights.size()) return Err(kBad);
        more_joints.push_back(std::move(*joint_flat));
        more_weights.push_back(std::move(*weight_flat));
    }
    // With set 0 alone the lists are left untouched and unchecked; read_gltf_primitive tests their
    // weights afterwards.
    if (more_joints.empty()) return {};

    struct Influence {
        // One candidate for a vertex. The same joint named in two sets stays two candidates, and
        // their weights are not added together.
        std::uint16_t joint;
        float weight;
    };
    std::vector<Influence> list;
    list.reserve(4 * (more_joints.size() + 1));
    // The smaller length is used because joints and weights have not been compared with each other
    // yet; read_gltf_primitive compares both with the vertex count afterwards.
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
            // Must come before the sort: a NaN weight has no consistent order, and sorting with
            // such a comparison is undefined behaviour.
            if (!std::isfinite(i.weight) || i.weight < 0.0f) return Err(kBad);
        }
        // The four largest, earlier sets first among equal weights.
        std::stable_sort(list.begin(), list.end(), [](const Influence& a, const Influence& b) { return a.weight > b.weight; });
        // The list holds at least eight entries here, four from set 0 and four from each further
        // set, so the first four exist.
        const float sum = list[0].weight + list[1].weight + list[2].weight + list[3].weight;
        for (std::size_t k = 0; k < 4; ++k) {
            joints[v][k] = list[k].joint;
            // Weights 0.4, 0.2, 0.1, 0.1 with a second set 0.2, 0, 0, 0 keep 0.4, 0.2, 0.2, 0.1.
            // Their sum is 0.9, so they become about 0.444, 0.222, 0.222 and 0.111. With a sum of
            // 0 the zeros are kept, which avoids dividing by zero.
            weights[v][k] = sum > 0.0f ? list[k].weight / sum : list[k].weight;
        }
    }
    return {};
}

}  // namespace

Result<equipment::SharedTexture> gltf_texture(const GltfDocument& doc, GltfTextures& textures, std::size_t image,
                                              bool mask) {
    // An index without an image goes to the uncached overload for its error, since the key below
    // needs to access that image.
    if (image >= doc.images.size()) return gltf_texture(doc.images, image, mask);
    // Keyed by the encoded bytes, so images that share their data also share one decode. The mask
    // flag is part of the key because the mask form rewrites the pixels. The address identifies
    // the data only while the document holds it, so a cache belongs to one document.
    const auto key = std::pair(doc.images[image].encoded.get(), mask);
    auto it = textures.decoded.find(key);
    // A failed decode is stored as well, so a later use of the same image returns the same error
    // without decoding again.
    if (it == textures.decoded.end()) it = textures.decoded.emplace(key, gltf_texture(doc.images, image, mask)).first;
    return it->second;
}

namespace {

// How a budget refusal names image `index`: its file, else its name, else its number.
std::string image_label(const GltfDocument& doc, std::size_t index) {
    const GltfImage& image = doc.images[index];
    // A data URI is passed over because it contains the encoded image itself and would flood the
    // message.
    if (!image.uri.empty() && !image.uri.starts_with("data:")) return image.uri;
    if (!image.name.empty()) return image.name;
    return fmt::format("#{}", index);
}

}  // namespace

Status detail::check_surface_textures(const GltfDocument& doc, const texture_budget::Rule& rule) {
    // The sizes come from the document's image records, so the whole check runs without decoding
    // any pixels.
    texture_budget::Budget budget(rule);
    const auto add = [&](const std::optional<GltfTextureRef>& ref, texture_budget::Use use) -> Status {
        // A reference that leads to no image, or to one that gltf_texture would refuse before
        // decoding, adds nothing to the budget and is no error here.
        if (!ref || ref->texture >= doc.textures.size()) return {};
        const std::optional<std::size_t> source = doc.textures[ref->texture].source;
        if (!source || *source >= doc.images.size()) return {};
        const GltfImage& image = doc.images[*source];
        if (undecodable(image)) return {};
        // The reader read the header with the document.
        Result<std::size_t> admitted = budget.admit(*image.encoded, image_label(doc, *source), use, [&] {
            // Supplies the size on request from the values already in the document, so the budget
            // need not parse the bytes for it.
            return Result<texture_budget::ImageSize>(texture_budget::ImageSize{image.width, image.height});
        });
        if (!admitted) return admitted.failure();
        return {};
    };
    for (const GltfMesh& mesh : doc.meshes) {
        for (const GltfPrimitive& primitive : mesh.primitives) {
            // Materials are reached through the primitives, so one that no primitive uses costs
            // nothing.
            if (!primitive.material || *primitive.material >= doc.materials.size()) continue;
            const GltfMaterial& material = doc.materials[*primitive.material];
            if (Status colour = add(material.base_color_texture, texture_budget::Use::Colour); !colour) return colour;
            if (!material.specular) continue;
            // The mask is charged whatever coordinate set it names, while read_gltf_primitive
            // decodes it only on the base texture's set, so the budget can count more than is
            // decoded.
            if (Status mask = add(material.specular->texture, texture_budget::Use::Mask); !mask) return mask;
        }
    }
    return budget.within();
}

Result<PrimitiveRecord> read_gltf_primitive(const GltfDocument& doc, const GltfPrimitive& primitive) {
    // This cache lasts for one call. A caller that reads several primitives should pass its own,
    // or shared images are decoded again each time.
    GltfTextures textures;
    return read_gltf_primitive(doc, primitive, textures);
}

Result<PrimitiveRecord> read_gltf_primitive(const GltfDocument& doc, const GltfPrimitive& primitive,
                                            GltfTextures& textures) {
    // The steps below depend on their order: the positions fix the vertex count that the other
    // attribute lists must match, the material decides which coordinate set is read, and textures
    // are decoded last, so a primitive with bad geometry fails before that cost.
    if (primitive.mode != kGltfTriangles) return Err("live/productie ondersteunt alleen driehoekprimitieven");
    PrimitiveRecord rec;

    // Vertex attributes; an attribute that is named but cannot be read breaks the document.
    if (auto accessor = gltf_attribute(primitive, "POSITION")) {
        auto flat = read_gltf_floats(doc, *accessor, GltfAccessorType::Vec3);
        if (!flat) return refused();
        rec.positions = pack<3>(*flat);
    }
    // Without a POSITION attribute n is 0, and the defaults below become empty lists too.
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
        // The defaults bind each vertex fully to joint 0, so a primitive without skin data still
        // has lists of the right length.
        rec.joint_indices.assign(n, {0, 0, 0, 0});
    }
    if (auto accessor = gltf_attribute(primitive, "WEIGHTS_0")) {
        auto flat = read_gltf_floats(doc, *accessor, GltfAccessorType::Vec4);
        if (!flat) return refused();
        rec.weights = pack<4>(*flat);
    } else {
        rec.weights.assign(n, {1.0f, 0.0f, 0.0f, 0.0f});
    }
    // Needs set 0 or its defaults in place, because the further sets are compared with those
    // lengths and merged into the same lists.
    if (Status merged = merge_influence_sets(doc, primitive, rec.joint_indices, rec.weights); !merged) {
        return merged.failure();
    }

    // Values the body can use.
    if (!std::all_of(rec.positions.begin(), rec.positions.end(), finite3)) {
        return Err("glTF-primitive heeft niet-eindige posities");
    }
    // Normals are optional, but once given there must be one finite normal per position.
    if (rec.normals && (rec.normals->size() != n || !std::all_of(rec.normals->begin(), rec.normals->end(), finite3))) {
        return Err("glTF-primitive heeft ongeldige normalen");
    }
    // Also covers the single-set case, which merge_influence_sets returns without looking at the
    // weights.
    const bool bad_weight = std::any_of(rec.weights.begin(), rec.weights.end(), [](const Vec4& w) {
        return std::any_of(w.begin(), w.end(), [](float v) { return !std::isfinite(v) || v < 0.0f; });
    });
    if (rec.joint_indices.size() != n || rec.weights.size() != n || bad_weight) {
        return Err("glTF-primitive heeft ongeldige joints/gewichten");
    }

    // The material, and the texture-coordinate set its base colour texture reads.
    static const GltfMaterial kDefaultMaterial{};
    if (primitive.material && *primitive.material >= doc.materials.size()) return refused();
    const GltfMaterial& material = primitive.material ? doc.materials[*primitive.material] : kDefaultMaterial;
    const std::optional<GltfTextureRef>& base = material.base_color_texture;
    std::uint32_t set = 0;
    // A set given by the texture transform takes precedence over the one in the reference: a
    // reference to set 0 with a transform naming set 1 reads TEXCOORD_1. Without a base texture
    // the set stays 0.
    if (base) set = base->transform && base->transform->tex_coord ? *base->transform->tex_coord : base->tex_coord;

    // Colours and texture coordinates; lists shorter or longer than the
    // positions would break the body's equal-length lists.
    if (auto accessor = gltf_attribute(primitive, "COLOR_0")) {
        // Colours may have three or four components, so the accessor's own type decides how to
        // read them. An index out of range takes the Vec4 path, where the reader refuses it.
        const bool rgb = *accessor < doc.accessors.size() && doc.accessors[*accessor].type == GltfAccessorType::Vec3;
        auto flat = read_gltf_floats(doc, *accessor, rgb ? GltfAccessorType::Vec3 : GltfAccessorType::Vec4);
        if (!flat) return refused();
        if (rgb) {
            // Colours without alpha are made opaque.
            for (std::size_t i = 0; i + 2 < flat->size(); i += 3) rec.colors.push_back({(*flat)[i], (*flat)[i + 1], (*flat)[i + 2], 1.0f});
        } else {
            rec.colors = pack<4>(*flat);
        }
        if (rec.colors.size() != n) return refused();
    } else {
        // White is the neutral vertex colour, leaving the material's colour unchanged when the two
        // are multiplied.
        rec.colors.assign(n, {1.0f, 1.0f, 1.0f, 1.0f});
    }
    if (auto accessor = gltf_attribute(primitive, set_name("TEXCOORD", set))) {
        auto flat = read_gltf_floats(doc, *accessor, GltfAccessorType::Vec2);
        if (!flat) return refused();
        rec.uvs = pack<2>(*flat);
        if (rec.uvs.size() != n) return refused();
    } else {
        // A missing coordinate set is no error; each vertex then samples the same point of the
        // texture.
        rec.uvs.assign(n, {0.0f, 0.0f});
    }
    if (base && base->transform) {
        const GltfTextureTransform& t = *base->transform;
        const float c = std::cos(t.rotation), s = std::sin(t.rotation);
        for (Vec2& uv : rec.uvs) {
            const float u = uv[0], v = uv[1];
            // Scales first, then rotates, then offsets, and bakes the result into the coordinates.
            // Scale 2 and offset (0.5, 0) without rotation turn (0.25, 0.25) into (1.0, 0.5); a
            // quarter turn alone turns (0.25, 0.5) into (0.5, -0.25).
            uv = {c * t.scale[0] * u + s * t.scale[1] * v + t.offset[0], -s * t.scale[0] * u + c * t.scale[1] * v + t.offset[1]};
        }
    }

    // Indices: given, or one per vertex in order.
    if (primitive.indices) {
        auto indices = read_gltf_uints(doc, *primitive.indices, GltfAccessorType::Scalar);
        if (!indices) return refused();
        rec.indices = std::move(*indices);
        // The body builders add a vertex offset to these indices without testing them again, so
        // the range has to be right here.
        if (std::any_of(rec.indices.begin(), rec.indices.end(), [&](std::uint32_t i) { return i >= n; })) {
            return Err("glTF-primitive heeft indices buiten het vertexbereik");
        }
    } else {
        // The generated indices are 32 bits wide, and a larger vertex count would make the cast
        // below repeat numbers.
        if (n > std::numeric_limits<std::uint32_t>::max()) return refused();
        rec.indices.resize(n);
        for (std::size_t i = 0; i < n; ++i) rec.indices[i] = static_cast<std::uint32_t>(i);
    }

    // Albedo, then the specular mask when it reads the same coordinates.
    if (base) {
        // A base texture that cannot be shown fails the whole primitive and is not replaced by the
        // plain colour.
        Result<equipment::SharedTexture> albedo = gltf_texture(doc, textures, image_of(doc, *base), false);
        if (!albedo) return albedo.failure();
        rec.albedo = std::move(*albedo);
    }
    if (material.specular) {
        // The factor is kept even when no mask texture is read below.
        rec.specular = std::clamp(material.specular->factor, 0.0f, 1.0f);
        const std::optional<GltfTextureRef>& tex = material.specular->texture;
        // The record has a single coordinate list, so a mask on another set is skipped and only
        // the factor remains.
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
    // Records that the normals are missing, because the body builders later fill in placeholder
    // normals and the difference could no longer be seen from the lists.
    rec.flat = !rec.normals;
    rec.double_sided = material.double_sided;
    return rec;
}

// ---- The body -----------------------------------------------------------------------

namespace {

Vec3 transform_point(const Mat4& m, const Vec3& p) {
    // Matrices are stored column by column, with the translation in elements 12 to 14. A
    // translation by (1, 2, 3) moves (1, 0, 0) to (2, 2, 3).
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

Vec3 transform_normal(const Mat3& n, const Vec3& v) {
    // The 3x3 matrix is read row by row here, unlike the column order of Mat4.
    const Vec3 r = {n[0] * v[0] + n[1] * v[1] + n[2] * v[2], n[3] * v[0] + n[4] * v[1] + n[5] * v[2],
                    n[6] * v[0] + n[7] * v[1] + n[8] * v[2]};
    const float l = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    // A normal that shrinks to almost nothing has no direction left, so a fixed unit vector
    // replaces it and a division by zero is avoided.
    if (l < 1e-8f) return {0.0f, 0.0f, 1.0f};
    return {r[0] / l, r[1] / l, r[2] / l};
}

float det3(const Mat4& m) {
    // The determinant of the upper 3x3 part; its sign tells whether the transform mirrors. A scale
    // of (-1, 1, 1) gives -1, and a second mirrored axis makes it positive again.
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[4] * (m[1] * m[10] - m[2] * m[9]) + m[8] * (m[1] * m[6] - m[2] * m[5]);
}

// Mirroring transforms turn triangles inside out; swapping two corners of
// every whole triangle restores the winding.
void swap_winding(std::vector<std::uint32_t>& indices) {
    // Corners 0, 1, 2 become 0, 2, 1. The bound on t leaves an incomplete last triangle alone.
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) std::swap(indices[t + 1], indices[t + 2]);
}

// Bakes a primitive's positions and normals through m (normals through its
// normal matrix n), fixing the winding when m mirrors.
void bake(PrimitiveRecord& rec, const Mat4& m, const Mat3& n) {
    // The caller must pass an n derived from this same m, or the normals would no longer match the
    // moved surface.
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
            // A child index outside the node list is skipped here, as it has no entry to set;
            // load_skinned and the visit in load_static refuse it.
            if (child < n) parents[child] = i;
        }
    }
    return parents;
}

std::vector<SceneNode> scene_nodes(const GltfDocument& doc, const std::vector<std::optional<std::size_t>>& parents) {
    const std::size_t n = doc.nodes.size();
    std::vector<SceneNode> nodes(n);
    for (std::size_t i = 0; i < n; ++i) {
        const GltfNode& g = doc.nodes[i];
        // Node numbers stay those of the document, so joints and animation channels can refer to
        // them directly.
        nodes[i] = SceneNode{parents[i], g.name, g.rotation, g.translation, g.scale};
    }
    return nodes;
}

std::string animation_label(const GltfAnimation& a) { return a.name.empty() ? "naamloos" : a.name; }

// The vertices and indices a body has taken so far.
struct MeshBudget {
    // Neither total ever exceeds its limit, which lets charge_primitive compute the remaining room
    // by subtraction without wrapping.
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
        // An unknown accessor counts as 0 here and is left for the reader to refuse.
        return accessor < doc.accessors.size() ? doc.accessors[accessor].count : 0;
    };
    const std::optional<std::size_t> position = gltf_attribute(primitive, "POSITION");
    const std::uint64_t vertices = position ? count(*position) : 0;
    for (const GltfAttribute& attribute : primitive.attributes) {
        // The exact length checks come after decoding, so this test keeps an oversized attribute
        // from being decoded first. A shorter one passes here and is caught by those later checks.
        if (count(attribute.accessor) > vertices) return refused();
    }
    const std::uint64_t indices = primitive.indices ? count(*primitive.indices) : vertices;
    // Compares with the room that is left, so a huge stated count cannot overflow a sum. If the
    // limit were 100 with 90 used, 11 more vertices would be refused and 10 accepted.
    if (vertices > kBodyVertexLimit - budget.vertices) {
        return Err(fmt::format("glTF-lichaam heeft meer dan {} vertices", kBodyVertexLimit));
    }
    if (indices > kBodyIndexLimit - budget.indices) {
        return Err(fmt::format("glTF-lichaam heeft meer dan {} indices", kBodyIndexLimit));
    }
    // Charged only after both tests have passed. A mesh used by two nodes is charged twice, since
    // its vertices are copied into the body for each.
    budget.vertices += vertices;
    budget.indices += indices;
    return {};
}

// The clips of a skinned body, one per animation.
Result<std::vector<PreviewClip>> read_clips(const GltfDocument& doc) {
    std::vector<PreviewClip> clips;
    // Counts keys over all animations together, while the channel limit applies to each channel
    // alone.
    std::uint64_t keys = 0;
    for (std::size_t a = 0; a < doc.animations.size(); ++a) {
        const GltfAnimation& animation = doc.animations[a];
        PreviewClip clip;
        for (const GltfChannel& c : animation.channels) {
            // Channels aimed at something other than a node's transform
            // (extensions) animate nothing this body has.
            if (!c.node || c.path == GltfPath::Other) continue;
            if (c.sampler >= animation.samplers.size()) return refused();
            const GltfSampler& sampler = animation.samplers[c.sampler];
            AnimChannel channel;
            channel.node = *c.node;
            channel.interpolation = sampler.interpolation;
            // The keys this channel adds, within the channel's and the body's budget.
            if (sampler.input < doc.accessors.size()) {
                // The stated count is checked before the times are read, so an oversized channel
                // is refused without being decoded.
                const std::uint64_t count = doc.accessors[sampler.input].count;
                if (count > kChannelKeyLimit) {
                    return Err(fmt::format("animatie '{}': kanaal op node {} heeft meer dan {} keys",
                                           animation_label(animation), channel.node, kChannelKeyLimit));
                }
                // The total never exceeds the limit, so this subtraction cannot wrap.
                if (count > kBodyKeyLimit - keys) {
                    return Err(fmt::format("glTF-animaties hebben samen meer dan {} keys", kBodyKeyLimit));
                }
                keys += count;
            }
            // Unreadable times leave the list empty without an error here; judging the channel is
            // left to its validate call below.
            if (auto times = read_gltf_floats(doc, sampler.input, GltfAccessorType::Scalar)) channel.times = std::move(*times);

            std::optional<std::vector<float>> values;
            switch (c.path) {
                case GltfPath::Translation:
                case GltfPath::Scale:
                    values = read_gltf_floats(doc, sampler.output, GltfAccessorType::Vec3);
                    // Translation and scale have the same Vec3 layout and differ only in the
                    // property they drive.
                    channel.property = c.path == GltfPath::Scale ? ChannelProperty::Scale : ChannelProperty::Translation;
                    break;
                case GltfPath::Rotation:
                    values = read_gltf_floats(doc, sampler.output, GltfAccessorType::Vec4);
                    channel.property = ChannelProperty::Rotation;
                    break;
                default:
                    // Morph weights arrive here, as Other was skipped above. Their values are read
                    // only to tell a missing output from an unsupported one in the notes.
                    values = read_gltf_floats(doc, sampler.output, GltfAccessorType::Scalar);
                    break;
            }
            if (!values) {
                // Unreadable outputs cost the clip this channel and leave a note, while the other
                // channels still play.
                clip.notes.push_back(fmt::format("node {}: geen uitvoerwaarden", channel.node));
                continue;
            }
            if (c.path == GltfPath::Weights) {
                clip.notes.push_back(fmt::format("node {}: morph-target-gewichten (niet ondersteund)", channel.node));
                continue;
            }
            channel.values = std::move(*values);
            // Needs times, values, property and interpolation all filled in. Unlike a missing
            // output, an invalid channel fails the whole document.
            if (Status ok = channel.validate(); !ok) {
                return Err(fmt::format("animatie '{}': ongeldig kanaal op node {}: {}", animation_label(animation),
                                       channel.node, ok.error()));
            }
            // The clip lasts until the latest final key of its kept channels: channels ending at
            // 1.5 and 2.0 give 2.0. Taking the last time needs a non-empty list, so this must stay
            // after the validation.
            clip.duration = std::max(clip.duration, channel.times.back());
            clip.channels.push_back(std::move(channel));
        }
        // Trimming only decides whether the name is blank; a usable name keeps its spaces. A blank
        // first animation becomes 'animatie 0'.
        clip.name = text::trim(animation.name).empty() ? fmt::format("animatie {}", a) : animation.name;
        // Added even when no channel was kept, so clip numbers match the document's animation
        // numbers.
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
        // parent_table silently skips such children, so they have to be refused separately here.
        if (std::any_of(node.children.begin(), node.children.end(), [&](std::size_t c) { return c >= n; })) return refused();
    }

    // The first skin alone must fit the skinning array.
    if (doc.skins.front().joints.size() > kMaxJoints) {
        return Err(fmt::format("het skeleton heeft {} joints; de preview stopt bij {}", doc.skins.front().joints.size(), kMaxJoints));
    }

    // Merge the skins: a node listed by several skins becomes one joint with
    // the first skin's inverse bind; each skin keeps a table to merged numbers.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // Maps a node to its merged joint number, with kNone for a node that is no joint. The rigid
    // branch below also uses it to find joint ancestors.
    std::vector<std::size_t> merged_of(n, kNone);
    std::vector<std::vector<std::size_t>> remaps;
    for (const GltfSkin& skin : doc.skins) {
        std::vector<Mat4> inverse_binds;
        if (skin.inverse_bind_matrices) {
            auto flat = read_gltf_floats(doc, *skin.inverse_bind_matrices, GltfAccessorType::Mat4);
            if (!flat) return refused();
            inverse_binds = pack<16>(*flat);
        } else {
            // A skin without matrices has joints whose inverse bind is the identity.
            inverse_binds.assign(skin.joints.size(), kIdentity);
        }
        if (inverse_binds.size() != skin.joints.size()) return Err("inverse-bindmatrices en joints verschillen");
        std::vector<std::size_t> remap;
        for (std::size_t j = 0; j < skin.joints.size(); ++j) {
            const std::size_t node = skin.joints[j];
            if (node >= n) return refused();
            // With skins [5, 7] and [7, 9] the merged joints are nodes 5, 7, 9 and the tables are
            // [0, 1] and [1, 2]. Node 7 keeps the matrix of the first skin.
            if (merged_of[node] == kNone) {
                merged_of[node] = body.joints.size();
                body.joints.push_back(node);
                body.inverse_binds.push_back(inverse_binds[j]);
            }
            remap.push_back(merged_of[node]);
        }
        remaps.push_back(std::move(remap));
    }
    // Skins that fit on their own can exceed the limit together, so the merged total is tested
    // again.
    if (body.joints.size() > kMaxJoints) {
        return Err(fmt::format("het skeleton heeft {} joints; de preview stopt bij {}", body.joints.size(), kMaxJoints));
    }
    // Filled after the merge, so that names, joints and inverse binds share one numbering.
    for (std::size_t node : body.joints) body.joint_names.push_back(doc.nodes[node].name);

    // Rest world matrices of all nodes.
    std::vector<Mat4> locals(n);
    for (std::size_t i = 0; i < n; ++i) locals[i] = trs(body.nodes[i].translation, body.nodes[i].rotation, body.nodes[i].scale);
    // The matrices are taken at rest, before any animation; the rigid branch needs them to place
    // its meshes relative to a joint.
    const std::vector<Mat4> worlds = world_matrices(body.nodes, locals);

    // Every mesh node, in document order, whether or not a scene holds it.
    MeshBudget budget;
    // Shared by all mesh nodes, so an image used by many primitives is decoded once for each mask
    // setting.
    GltfTextures textures;
    for (std::size_t i = 0; i < n; ++i) {
        const GltfNode& node = doc.nodes[i];
        if (!node.mesh) continue;
        if (*node.mesh >= doc.meshes.size()) return refused();

        // Stays null for a rigid mesh; the primitive loop below uses this to choose between
        // remapping joints and baking.
        const std::vector<std::size_t>* remap = nullptr;
        std::size_t joint = 0;
        Mat4 bind = kIdentity;
        if (node.skin) {
            // Skinned: vertices stay in bind space, the node's transform unused.
            if (*node.skin >= remaps.size()) return refused();
            // The pointer stays valid because remaps is complete and no longer grows.
            remap = &remaps[*node.skin];
        } else {
            // Rigid: hang it on its nearest joint ancestor (itself included),
            // joint 0 without one, so that at rest it sits where its transform puts it.
            std::size_t at = i, steps = 0;
            for (;;) {
                // The search starts at the mesh node itself, so a mesh on a joint node hangs on
                // that joint.
                if (merged_of[at] != kNone) {
                    joint = merged_of[at];
                    break;
                }
                if (!parents[at]) {
                    joint = 0;
                    break;
                }
                at = *parents[at];
                // A path without repeats has at most n nodes, so more than n steps means that the
                // parents form a loop.
                if (++steps > n) return Err("glTF-nodehiërarchie bevat een cyclus");
            }
            // Covers skins that list no joints at all, where the fallback to joint 0 would point
            // at nothing.
            if (joint >= body.joints.size()) return refused();
            const std::optional<Mat4> a = affine_inverse(worlds[body.joints[joint]]);
            const std::optional<Mat4> b = affine_inverse(body.inverse_binds[joint]);
            if (!a || !b) return Err("singuliere joint-rustmatrix");
            // Skinning applies the joint's world matrix times its inverse bind, so this product
            // cancels both at rest and leaves the node's own world matrix. With the joint at x =
            // 2, an identity inverse bind and the node at x = 5, bind moves by 3, and skinning
            // adds 2 to reach 5.
            bind = mul(mul(*b, *a), worlds[i]);
        }

        for (const GltfPrimitive& primitive : doc.meshes[*node.mesh].primitives) {
            if (Status fits = charge_primitive(doc, primitive, budget); !fits) return fits.failure();
            Result<PrimitiveRecord> read = read_gltf_primitive(doc, primitive, textures);
            if (!read) return read.failure();
            PrimitiveRecord& rec = *read;
            // Surfaces are ranges of one triangle list; a partial triangle
            // would shift every later triangle when the body is drawn whole.
            if (rec.indices.size() % 3 != 0) return Err("glTF-primitive heeft een onvolledige driehoek");
            // The sizes before appending are the offsets of this primitive: v shifts its indices
            // and first marks where its surface starts.
            const std::size_t v = body.positions.size();
            const std::size_t first = body.indices.size();
            // Keeps v + index within 32 bits for the conversion below.
            if (rec.positions.size() > std::numeric_limits<std::uint32_t>::max() - v) return refused();

            if (remap) {
                for (auto& joints : rec.joint_indices) {
                    for (std::uint16_t& j : joints) {
                        // Applies to each of the four slots, even those with weight 0, because
                        // each is used to look up the table.
                        if (j >= remap->size()) return Err("skinjoint buiten skin");
                        // From here on the numbers refer to the body's merged joints and no longer
                        // to the skin's own list.
                        j = static_cast<std::uint16_t>((*remap)[j]);
                    }
                }
            } else {
                const std::optional<Mat3> normals = normal_matrix(bind);
                // A transform that flattens the mesh, such as a zero scale on one axis, has no
                // inverse to derive normals from.
                if (!normals) return Err("glTF-node heeft een singuliere transformatie");
                bake(rec, bind, *normals);
                // Replaces whatever joint data the primitive carried: without a skin those numbers
                // refer to nothing, and the mesh follows its one joint rigidly.
                rec.joint_indices.assign(rec.positions.size(), {static_cast<std::uint16_t>(joint), 0, 0, 0});
                rec.weights.assign(rec.positions.size(), {1.0f, 0.0f, 0.0f, 0.0f});
            }

            // Moves indices from the primitive's numbering to the body's: with 100 vertices
            // already present, index 2 becomes 102.
            for (std::uint32_t index : rec.indices) body.indices.push_back(static_cast<std::uint32_t>(v + index));
            body.positions.insert(body.positions.end(), rec.positions.begin(), rec.positions.end());
            if (rec.normals) {
                body.normals.insert(body.normals.end(), rec.normals->begin(), rec.normals->end());
            } else {
                // Placeholders that keep the normals as long as the positions; the surface is
                // marked flat, so the lack stays visible.
                body.normals.insert(body.normals.end(), rec.positions.size(), Vec3{0.0f, 1.0f, 0.0f});
            }
            body.joint_indices.insert(body.joint_indices.end(), rec.joint_indices.begin(), rec.joint_indices.end());
            body.weights.insert(body.weights.end(), rec.weights.begin(), rec.weights.end());
            body.colors.insert(body.colors.end(), rec.colors.begin(), rec.colors.end());
            body.uvs.insert(body.uvs.end(), rec.uvs.begin(), rec.uvs.end());
            // One primitive without normals makes this false for the whole body.
            body.has_normals = body.has_normals && rec.normals.has_value();
            // The record's textures are moved out here, so they must not be used after this line.
            body.surfaces.push_back(BodySurface{first, rec.indices.size(), rec.base_color, std::move(rec.albedo),
                                                std::move(rec.shiny), rec.alpha_cutoff, rec.specular, rec.flat, rec.blend,
                                                rec.double_sided});
            // Overwritten by each primitive, so the body ends with the colour of the last one.
            body.tint = rec.base_color;
        }
    }

    // Something to draw, and finite after the transforms.
    if (body.positions.empty() || body.indices.size() <= 2) return Err("het glTF-bestand heeft geen tekenbare driehoeken");
    // The values were finite when read, but a large coordinate times a large scale can overflow to
    // infinity, so the baked results are tested again.
    if (!std::all_of(body.positions.begin(), body.positions.end(), finite3) ||
        !std::all_of(body.normals.begin(), body.normals.end(), finite3)) {
        return Err("glTF-mesh heeft niet-eindige posities na de node-transformatie");
    }

    // Read after the geometry has been accepted, so a body that cannot be drawn fails before its
    // animations are decoded.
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
    if (doc.default_scene) {
        if (*doc.default_scene >= doc.scenes.size()) return refused();
        // Copied without a check; the visit refuses a root outside the node list.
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
    // A node listed by several parents is visited once per path, and such sharing can multiply at
    // each level while the depth stays small. The cap bounds that total: 10 nodes allow 56 visits.
    const std::size_t visit_limit = 4 * n + 16;
    std::size_t visits = 0;

    // One visit: the checks, the node's world matrix and its meshes.
    auto visit = [&](std::size_t node, const Mat4& parent_world, std::size_t depth) -> Result<Mat4> {
        // A path deeper than the number of nodes must contain a node twice. Both tests come before
        // any work on the node.
        if (depth > n || visits >= visit_limit) return Err("glTF-nodehiërarchie bevat een cyclus");
        ++visits;
        if (node >= n) return Err("ongeldige glTF-node");
        const GltfNode& g = doc.nodes[node];
        // The parent's matrix stands on the left, so a child is first placed by its own transform
        // and then by its ancestors'.
        const Mat4 world = mul(parent_world, trs(g.translation, g.rotation, g.scale));
        // Checked at each node, so no child can inherit an infinite or NaN matrix.
        if (!std::all_of(world.begin(), world.end(), [](float v) { return std::isfinite(v); })) {
            return Err("glTF-node heeft een niet-eindige transformatie");
        }
        // A node without a mesh returns before the normal matrix is derived, so a singular
        // transform there is no error by itself.
        if (!g.mesh) return world;
        if (*g.mesh >= doc.meshes.size()) return refused();
        const std::optional<Mat3> normals = normal_matrix(world);
        if (!normals) return Err("glTF-node heeft een singuliere transformatie");
        for (const GltfPrimitive& primitive : doc.meshes[*g.mesh].primitives) {
            if (Status fits = charge_primitive(doc, primitive, budget); !fits) return fits.failure();
            Result<PrimitiveRecord> read = read_gltf_primitive(doc, primitive, textures);
            if (!read) return read.failure();
            PrimitiveRecord& rec = *read;
            // The accumulator gets whole triangles only, the same rule as in a skinned body.
            if (rec.indices.size() % 3 != 0) return Err("glTF-primitive heeft een onvolledige driehoek");
            bake(rec, world, *normals);
            // Added after the baking, so the placeholder is not turned by the node's transform.
            if (!rec.normals) rec.normals.emplace(rec.positions.size(), Vec3{0.0f, 1.0f, 0.0f});
            Status pushed = acc.push(rec.positions, *rec.normals, rec.uvs, rec.colors, rec.indices, rec.base_color,
                                     std::move(rec.albedo), rec.flat, rec.alpha_cutoff, rec.double_sided);
            if (!pushed) return pushed.failure();
        }
        return world;
    };

    // Depth first, each node before its children, children in document
    // order; the explicit stack holds one frame per level of the current path.
    struct Frame {
        // One level of the path: the node, its world matrix for placing children, its depth, and
        // the position of the next child to visit.
        std::size_t node;
        Mat4 world;
        std::size_t depth;
        std::size_t next_child = 0;
    };
    // Held on the heap instead of recursing, so a very deep hierarchy cannot exhaust the call
    // stack.
    std::vector<Frame> stack;
    for (std::size_t root : roots) {
        Result<Mat4> world = visit(root, kIdentity, 0);
        if (!world) return world.failure();
        stack.push_back({root, *world, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const std::vector<std::size_t>& children = doc.nodes[top.node].children;
            // All children are done, so the walk resumes with the parent's next child; when the
            // root's frame goes, the loop ends.
            if (top.next_child >= children.size()) {
                stack.pop_back();
                continue;
            }
            // Advanced before descending, so that the walk continues with the next sibling once
            // this child's subtree is finished.
            const std::size_t child = children[top.next_child++];
            // Taken before the push below, which may move the frames and leave top dangling; top
            // must not be used after that push.
            const std::size_t depth = top.depth + 1;
            Result<Mat4> child_world = visit(child, top.world, depth);
            if (!child_world) return child_world.failure();
            stack.push_back({child, *child_world, depth});
        }
    }

    // Animations are not read for a static body, so the note tells the user how many were left
    // out.
    std::string note = doc.animations.empty()
                           ? std::string("glTF zonder skin: statische pose, geen skeleton of animaties")
                           : fmt::format("glTF zonder skin: statische pose; {} animatie(s) niet toegepast (geen skeleton)",
                                         doc.animations.size());
    // Consumes the accumulator, which hands its collected geometry over as the body.
    return std::move(acc).finish("glTF", std::move(note));
}

Result<PreviewCharacter> body_unguarded(const GltfDocument& doc) {
    // The presence of a skin alone decides the path; a document with animations but no skin still
    // becomes a static body.
    if (doc.skins.empty()) return load_static(doc);
    Result<PreviewCharacter> body = load_skinned(doc);
    if (!body) return body;
    // Every consumer of a skinned body holds its joints' paths.
    if (Status paths = equipment::check_joint_paths(*body); !paths) return paths.failure();
    return body;
}

Result<PreviewCharacter> load_gltf_file_unguarded(const fs::path& path, const texture_budget::Rule* textures) {
    // A null rule asks the import to run without a texture budget. The document lives only in this
    // function, so the finished body must not refer back to it.
    Result<GltfDocument> doc = import_unguarded(path, textures);
    if (!doc) return doc.failure();
    return body_unguarded(*doc);
}

}  // namespace

Result<PreviewCharacter> gltf_body(const GltfDocument& doc) {
    try {
        // The work below may throw, for instance when memory runs out; the catch turns that into
        // an ordinary refusal, so callers have one way of failure to handle.
        return body_unguarded(doc);
    } catch (...) {
        return refused();
    }
}

texture_budget::Rule gltf_body_texture_rule(const fs::path& path) {
    // The file name goes into a user-visible message, and a native name may hold bytes that are
    // not UTF-8, so it is repaired first.
    return {kBodyTexturePixelsLimit, fmt::format("glTF-bestand '{}' heeft textures van samen meer dan {} pixels",
                                                 text::make_valid_utf8(path.filename().native()), kBodyTexturePixelsLimit)};
}

Result<PreviewCharacter> load_gltf_file(const fs::path& path) {
    try {
        // Loads without a texture rule; the overload below adds one.
        return load_gltf_file_unguarded(path, nullptr);
    } catch (...) {
        return refused();
    }
}

Result<PreviewCharacter> load_gltf_file(const fs::path& path, const texture_budget::Rule& textures) {
    try {
        // Passed by address for the duration of this call, so the caller's rule has to live no
        // longer than that.
        return load_gltf_file_unguarded(path, &textures);
    } catch (...) {
        return refused();
    }
}

}  // namespace vtr::preview
