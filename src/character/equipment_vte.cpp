// The binary preset file (.vte): a 20-byte header (magic, version, JSON length,
// CRC-32 of the payload), the preset as compact JSON, then each asset's bytes as
// a length-prefixed blob in asset order. The writer's bytes are fixed by the
// record order and the float text, so a preset always encodes the same way.
#include "character/equipment.hpp"
#include "project/digest.hpp"

#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <sys/stat.h>

#include "project/files.hpp"
#include "project/json.hpp"
#include "project/text.hpp"

namespace vtr::equipment {

namespace {

// encode copies sizeof kMagic bytes and decode compares exactly 8, so a change of length would
// also shift the version, length and checksum behind it.
constexpr std::uint8_t kMagic[8] = {'V', 'T', 'E', 'Q', 0x0D, 0x0A, 0x1A, 0x0A};
// The version that encode stores. decode spells its accepted range out as 1 to 3, so raising this
// constant alone would produce files that decode refuses.
constexpr std::uint32_t kVersion = 3;
// 8 bytes of magic and three 32-bit numbers: version at offset 8, JSON length at 12, checksum at
// 16.
constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kMaxFileBytes = 33'554'432;
// Room for the JSON body plus every blob with its 4-byte length: 33,554,432 - 20 = 33,554,412
// bytes.
constexpr std::size_t kMaxPayloadBytes = kMaxFileBytes - kHeaderBytes;
constexpr std::size_t kMaxJsonBytes = 4'194'304;
// A body at its 4 MiB limit holds some 600,000 values written by the encoder
// (numbers of about seven bytes); twice that leaves room for meshes of small
// integers and zeros, while a body of bare zeros is refused before it lists
// two million values. The body is read as a flat list of its values, not a
// tree, so a body near the bound reads at the pace of its text. The root may
// be the preset's object or its positional array of seven values; a longer
// array is refused by the record reader without its tail being listed.
constexpr json::Bounds kJsonBounds{std::size_t{1} << 20, std::nullopt, 7};
// decode checks this count before it copies any blob. The file limit often binds earlier: four
// blobs of the full 8,388,608 bytes already fill 33,554,432 bytes, leaving no room for a header.
constexpr std::size_t kMaxBlobs = 32;
constexpr std::size_t kMaxBlobBytes = 8'388'608;

// Stops the build where std::size_t is a different type, even one of equal width, such as unsigned
// long beside unsigned long long.
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "indices are read as unsigned 64-bit integers");

// ---- Writer ----------------------------------------------------------------

// Appends the JSON body in the writer form: keys in record order, no white
// space, f32 in their shortest digits, absent optionals as null.
class BodyWriter {
public:
    std::string out;

    // The key order here fixes the file's bytes, so moving a line changes the encoding of every
    // preset even though the reader takes keys in any order.
    void preset(const Preset& p) {
        out += "{\"name\":";
        quoted(p.name);
        out += ",\"provenance\":";
        quoted(p.provenance);
        out += ",\"applies\":[";
        boolean(p.applies[0]);
        out += ',';
        boolean(p.applies[1]);
        out += "],\"rigs\":[";
        optional_rig(p.rigs[0]);
        out += ',';
        optional_rig(p.rigs[1]);
        out += "],\"attachments\":";
        list(p.attachments, [&](const Attachment& a) { attachment(a); });
        out += ",\"assets\":";
        // Only the path goes into the JSON. The asset's bytes follow as a blob, and position is
        // the sole tie between the two, so both must walk `assets` in the same order.
        list(p.assets, [&](const EmbeddedAsset& a) {
            out += "{\"path\":";
            quoted(a.path);
            out += '}';
        });
        out += ",\"semi_transparency\":";
        boolean(p.semi_transparency);
        out += '}';
    }

private:
    // Texts are written as valid UTF-8: a byte sequence that is not would make
    // the file unreadable, so it is stored with U+FFFD in its place.
    void quoted(std::string_view s) {
        if (text::is_valid_utf8(s)) json::append_quoted(out, s);
        else json::append_quoted(out, text::make_valid_utf8(s));
    }

    // Puts a comma before each item but the first, so an empty vector gives "[]". `write` appends
    // one value to `out` itself and must add no separator.
    template <class T, class F>
    void list(const std::vector<T>& items, F&& write) {
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            write(items[i]);
        }
        out += ']';
    }
    void boolean(bool b) { out += b ? "true" : "false"; }
    // fmt's plain "{}" ignores the locale, so no digit grouping can slip into the JSON.
    void integer(std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
    // Writing null keeps "no index" distinct from index 0, which is a valid position.
    void optional_index(const std::optional<std::size_t>& v) {
        if (v) integer(*v);
        else out += "null";
    }
    template <std::size_t N>
    void floats(const std::array<float, N>& values) {
        out += '[';
        for (std::size_t i = 0; i < N; ++i) {
            if (i) out += ',';
            out += json::format_f32(values[i]);
        }
        out += ']';
    }

    // A missing rig still takes its slot as null. The reader wants exactly two entries in "rigs",
    // and the position tells which sex a rig belongs to.
    void optional_rig(const std::optional<RigSignature>& rig) {
        if (!rig) {
            out += "null";
            return;
        }
        out += "{\"paths\":";
        list(rig->paths, [&](const std::string& s) { quoted(s); });
        out += ",\"rest_world\":";
        list(rig->rest_world, [&](const Mat4& m) { floats(m); });
        out += '}';
    }

    // "shiny" is always written, as null when absent, while "skeleton" and "bone_links" are left
    // out altogether when the part has none. A rigid part without links therefore ends after
    // "specular".
    void attachment(const Attachment& a) {
        out += "{\"label\":";
        quoted(a.label);
        out += ",\"source_assets\":";
        list(a.source_assets, [&](std::size_t i) { integer(i); });
        out += ",\"bones\":[";
        for (std::size_t sex = 0; sex < 2; ++sex) {
            if (sex) out += ',';
            if (a.bones[sex]) quoted(*a.bones[sex]);
            else out += "null";
        }
        out += "],\"translation\":";
        floats(a.translation);
        out += ",\"rotation_deg\":";
        floats(a.rotation_deg);
        out += ",\"meshes\":";
        list(a.meshes, [&](const Mesh& m) { mesh(m); });
        out += ",\"shiny\":";
        optional_index(a.shiny);
        out += ",\"specular\":";
        out += json::format_f32(a.specular);
        if (a.skeleton) {
            out += ",\"skeleton\":{\"bones\":";
            list(a.skeleton->bones, [&](const equipment_rig::EquipBone& b) {
                out += "{\"name\":";
                quoted(b.name);
                out += ",\"parent\":";
                optional_index(b.parent);
                out += ",\"rest_world\":";
                floats(b.rest_world);
                out += '}';
            });
            out += '}';
        }
        // Links for one sex are enough to write both lists, because the position is the sex: links
        // for the second alone give [[],[...]].
        if (!a.bone_links[0].empty() || !a.bone_links[1].empty()) {
            out += ",\"bone_links\":[";
            for (std::size_t sex = 0; sex < 2; ++sex) {
                if (sex) out += ',';
                list(a.bone_links[sex], [&](const equipment_rig::BoneLink& l) {
                    out += "{\"bone\":";
                    integer(l.bone);
                    out += ",\"target\":";
                    quoted(l.target);
                    out += ",\"translation\":";
                    floats(l.translation);
                    out += ",\"rotation_deg\":";
                    floats(l.rotation_deg);
                    out += '}';
                });
            }
            out += ']';
        }
        out += '}';
    }

    // "albedo" is always present, null for a mesh without a texture, whereas "bone" appears only
    // when the mesh is tied to one.
    void mesh(const Mesh& m) {
        out += "{\"positions\":";
        list(m.positions, [&](const Vec3& v) { floats(v); });
        out += ",\"normals\":";
        list(m.normals, [&](const Vec3& v) { floats(v); });
        out += ",\"uvs\":";
        list(m.uvs, [&](const Vec2& v) { floats(v); });
        out += ",\"indices\":";
        list(m.indices, [&](std::uint32_t i) { integer(i); });
        out += ",\"color\":";
        floats(m.color);
        out += ",\"albedo\":";
        optional_index(m.albedo);
        if (m.bone) {
            out += ",\"bone\":";
            integer(*m.bone);
        }
        out += '}';
    }
};

// Applies the same JSON limit as decode, so no body is written that decode would refuse for its
// length. The move is needed because returning a member of a local object would otherwise copy the
// whole text.
Result<std::string> write_body(const Preset& p) {
    BodyWriter w;
    w.preset(p);
    if (w.out.size() > kMaxJsonBytes) return Err("presetmetadata is te groot");
    return std::move(w.out);
}

// ---- Reader ----------------------------------------------------------------
// Records accept their keys in any order (a repeated key is refused) or their
// values as an array in key order; fixed-size arrays need exactly N values.

using json::Presence;

// A field's position in these tables is the index its get overload switches on: entry 5 here is
// "assets", read by case 5. Inserting a field in the middle means renumbering the cases and
// changes the meaning of records stored as arrays. A field added at the end needs the former last
// field moved out of `default`.
constexpr json::Field kPresetFields[] = {{"name"},        {"provenance"}, {"applies"},
                                         {"rigs"},        {"attachments"}, {"assets"},
                                         {"semi_transparency", Presence::Defaulted}};
// Defaulted covers the two keys the writer may omit; Optional covers "shiny", which the writer
// stores as null when unset.
constexpr json::Field kAttachmentFields[] = {
    {"label"}, {"source_assets"}, {"bones"}, {"translation"}, {"rotation_deg"}, {"meshes"},
    {"shiny", Presence::Optional}, {"specular"}, {"skeleton", Presence::Defaulted},
    {"bone_links", Presence::Defaulted}};
constexpr json::Field kMeshFields[] = {{"positions"}, {"normals"}, {"uvs"}, {"indices"}, {"color"},
                                       {"albedo", Presence::Optional}, {"bone", Presence::Defaulted}};
constexpr json::Field kAssetFields[] = {{"path"}};
constexpr json::Field kRigFields[] = {{"paths"}, {"rest_world"}};
constexpr json::Field kSkeletonFields[] = {{"bones"}};
constexpr json::Field kBoneFields[] = {{"name"}, {"parent", Presence::Optional}, {"rest_world"}};
constexpr json::Field kLinkFields[] = {{"bone"}, {"target"}, {"translation"}, {"rotation_deg"}};

constexpr json::RecordShape kPresetShape{"Preset", kPresetFields};
constexpr json::RecordShape kAttachmentShape{"Attachment", kAttachmentFields};
constexpr json::RecordShape kMeshShape{"Mesh", kMeshFields};
constexpr json::RecordShape kAssetShape{"EmbeddedAsset", kAssetFields};
constexpr json::RecordShape kRigShape{"RigSignature", kRigFields};
constexpr json::RecordShape kSkeletonShape{"Skeleton", kSkeletonFields};
constexpr json::RecordShape kBoneShape{"EquipBone", kBoneFields};
constexpr json::RecordShape kLinkShape{"BoneLink", kLinkFields};

// A value of the parsed body: its document and its entry.
struct At {
    // Held by reference, so an At is valid only while the parsed document lives; decode keeps it
    // in a local for the whole read.
    const json::Flat& doc;
    std::size_t entry;

    // Takes an entry number in the whole document, not a position among this value's children.
    At child(std::size_t e) const { return {doc, e}; }
    bool is_array() const { return doc.type(entry) == json::Type::Array; }
};

// Primitives (an index is an unsigned 64-bit integer) and records; the
// containers below find them by overload.
Status get(At v, bool& out) { return json::read(v.doc, v.entry, out); }
Status get(At v, float& out) { return json::read(v.doc, v.entry, out); }
Status get(At v, std::uint32_t& out) { return json::read(v.doc, v.entry, out); }
Status get(At v, std::size_t& out) { return json::read(v.doc, v.entry, out); }
Status get(At v, std::string& out) { return json::read(v.doc, v.entry, out); }
// Nested containers resolve through these overloads one layer at a time: an attachment's
// "bone_links" goes through the array overload, then the vector one, then BoneLink.
Status get(At v, RigSignature& out);
Status get(At v, Attachment& out);
Status get(At v, Mesh& out);
Status get(At v, EmbeddedAsset& out);
Status get(At v, equipment_rig::Skeleton& out);
Status get(At v, equipment_rig::EquipBone& out);
Status get(At v, equipment_rig::BoneLink& out);
template <class T>
Status get(At v, std::optional<T>& out);
template <class T>
Status get(At v, std::vector<T>& out);
template <class T, std::size_t N>
Status get(At v, std::array<T, N>& out);

// Null clears the value; anything else is read in place into a fresh T. After a failure `out` may
// hold a half-read value, which is harmless only because decode then drops the whole preset.
template <class T>
Status get(At v, std::optional<T>& out) {
    if (v.doc.type(v.entry) == json::Type::Null) {
        out.reset();
        return {};
    }
    out.emplace();
    return get(v, *out);
}

template <class T>
Status get(At v, std::vector<T>& out) {
    if (!v.is_array()) return Err(json::invalid_type(v.doc.shallow(v.entry), "a sequence"));
    out.clear();
    // Sized once before reading, so each element is filled in place and no reallocation moves
    // elements already read.
    out.resize(v.doc.size(v.entry));
    // The first child stands directly after its array, and next() steps over everything nested in
    // an item. With [[1,2],[3]] at entry 0, the children are at 1 and 4, so adding 1 would land on
    // the number 1 instead.
    std::size_t item = v.entry + 1;
    for (T& element : out) {
        if (Status st = get(v.child(item), element); !st) return st;
        item = v.doc.next(item);
    }
    return {};
}

// Exact length is required in both directions: a translation of two numbers fails with a length
// message naming 3, and one of four is refused rather than cut short.
template <class T, std::size_t N>
Status get(At v, std::array<T, N>& out) {
    const auto expected = [] { return fmt::format("an array of length {}", N); };
    if (!v.is_array()) return Err(json::invalid_type(v.doc.shallow(v.entry), expected()));
    const std::size_t size = v.doc.size(v.entry);
    if (size < N) return Err(json::invalid_length(size, expected()));
    if (size > N) return Err(std::string("trailing characters"));
    std::size_t item = v.entry + 1;
    for (T& element : out) {
        if (Status st = get(v.child(item), element); !st) return st;
        item = v.doc.next(item);
    }
    return {};
}

// Wraps each entry number in an At, so that visitors can hand it straight to the get overloads.
// The visitors capture `out` by reference and must not be kept beyond the call.
Status get_record(At v, const json::RecordShape& shape, const std::function<Status(std::size_t, At)>& visit) {
    return json::read_record(v.doc, v.entry, shape, [&](std::size_t i, std::size_t e) { return visit(i, v.child(e)); });
}

// `i` is the field's index in kRigFields, not its place in the text, so a body with "rest_world"
// before "paths" still fills the right members.
Status get(At v, RigSignature& out) {
    return get_record(v, kRigShape, [&](std::size_t i, At x) -> Status {
        return i == 0 ? get(x, out.paths) : get(x, out.rest_world);
    });
}

// Fills the path only; `data` stays empty until decode reaches the blobs.
Status get(At v, EmbeddedAsset& out) {
    return get_record(v, kAssetShape, [&](std::size_t, At x) { return get(x, out.path); });
}

Status get(At v, equipment_rig::Skeleton& out) {
    return get_record(v, kSkeletonShape, [&](std::size_t, At x) { return get(x, out.bones); });
}

Status get(At v, equipment_rig::EquipBone& out) {
    return get_record(v, kBoneShape, [&](std::size_t i, At x) -> Status {
        switch (i) {
        case 0: return get(x, out.name);
        case 1: return get(x, out.parent);
        default: return get(x, out.rest_world);
        }
    });
}

// `bone` is taken as any unsigned integer and `target` as any text. None of the get overloads
// compares a value with other parts of the preset; decode leaves that to validate_with.
Status get(At v, equipment_rig::BoneLink& out) {
    return get_record(v, kLinkShape, [&](std::size_t i, At x) -> Status {
        switch (i) {
        case 0: return get(x, out.bone);
        case 1: return get(x, out.target);
        case 2: return get(x, out.translation);
        default: return get(x, out.rotation_deg);
        }
    });
}

Status get(At v, Mesh& out) {
    return get_record(v, kMeshShape, [&](std::size_t i, At x) -> Status {
        switch (i) {
        case 0: return get(x, out.positions);
        case 1: return get(x, out.normals);
        case 2: return get(x, out.uvs);
        case 3: return get(x, out.indices);
        case 4: return get(x, out.color);
        case 5: return get(x, out.albedo);
        default: return get(x, out.bone);
        }
    });
}

// Case 2 reads two optional texts, one per sex, where null means that the part has no joint path
// for that sex.
Status get(At v, Attachment& out) {
    return get_record(v, kAttachmentShape, [&](std::size_t i, At x) -> Status {
        switch (i) {
        case 0: return get(x, out.label);
        case 1: return get(x, out.source_assets);
        case 2: return get(x, out.bones);
        case 3: return get(x, out.translation);
        case 4: return get(x, out.rotation_deg);
        case 5: return get(x, out.meshes);
        case 6: return get(x, out.shiny);
        case 7: return get(x, out.specular);
        case 8: return get(x, out.skeleton);
        default: return get(x, out.bone_links);
        }
    });
}

Status get(At v, Preset& out) {
    return get_record(v, kPresetShape, [&](std::size_t i, At x) -> Status {
        switch (i) {
        case 0: return get(x, out.name);
        case 1: return get(x, out.provenance);
        case 2: return get(x, out.applies);
        case 3: return get(x, out.rigs);
        case 4: return get(x, out.attachments);
        case 5: return get(x, out.assets);
        default: return get(x, out.semi_transparency);
        }
    });
}

// ---- Container -------------------------------------------------------------

std::uint32_t load_u32(const std::uint8_t* p) {
    // Little-endian, assembled byte by byte, so neither the host's byte order nor the pointer's
    // alignment matters. Each byte is widened first because p[3] << 24 on a plain int could reach
    // the sign bit.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The inverse of load_u32; each cast keeps the low eight bits. 300 (0x012C) is stored as 2C 01 00
// 00.
void store_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) { return digest::crc32(bytes); }

}  // namespace

// Builds the JSON to learn its size but copies no blob. A 1,000-byte body with one 500-byte asset
// gives 20 + 1,000 + 4 + 500 = 1,524. It does not validate, so a length can come back for a preset
// that encode refuses.
Result<std::size_t> Preset::encoded_len() const {
    Result<std::string> body = write_body(*this);
    if (!body) return body.failure();
    std::size_t total = kHeaderBytes + body->size();
    for (const EmbeddedAsset& a : assets) {
        // Compares with the room that is left, because adding first could wrap around and make a
        // huge total look small.
        if (a.data.size() > std::numeric_limits<std::size_t>::max() - 4 - total) return Err("preset te groot");
        total += 4 + a.data.size();
    }
    if (total > kMaxFileBytes) return Err("preset te groot");
    return total;
}

// Validation comes first because the size arithmetic and the 32-bit casts below rely on its
// bounds.
Result<std::vector<std::uint8_t>> Preset::encode() const {
    if (Status st = validate_with(kVertexLimit); !st) return st.failure();
    Result<std::string> body = write_body(*this);
    if (!body) return body.failure();

    // Validation bounds the asset data to 32 MiB, so the sum cannot overflow.
    std::size_t payload = body->size();
    for (const EmbeddedAsset& a : assets) payload += 4 + a.data.size();
    // Checked before the buffer is allocated. Together with the header this is the same total
    // limit that decode puts on a file.
    if (payload > kMaxPayloadBytes) return Err("preset is te groot");

    // Header, JSON body, then every blob, written once into one buffer.
    std::vector<std::uint8_t> out(kHeaderBytes + payload);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    store_u32(out.data() + 8, kVersion);
    store_u32(out.data() + 12, static_cast<std::uint32_t>(body->size()));
    // `at` marks the next free byte and ends exactly at the buffer's end, since `payload` was
    // summed from the same body and assets.
    std::uint8_t* at = out.data() + kHeaderBytes;
    std::memcpy(at, body->data(), body->size());
    at += body->size();
    for (const EmbeddedAsset& a : assets) {
        store_u32(at, static_cast<std::uint32_t>(a.data.size()));
        // An empty vector may return a null data pointer, which memcpy must not receive even for
        // zero bytes. The zero length is still stored, so the blob keeps its place.
        if (!a.data.empty()) std::memcpy(at + 4, a.data.data(), a.data.size());
        at += 4 + a.data.size();
    }
    // Comes last because the checksum covers the finished payload. Its own field lies in the
    // header, outside that range, so storing it does not disturb the result.
    store_u32(out.data() + 16, crc32_of(std::span(out).subspan(kHeaderBytes)));
    return out;
}

// Nothing is returned until the header, JSON, blobs and validation have all passed, so a caller
// never sees a partly read preset.
Result<Preset> Preset::decode(std::span<const std::uint8_t> bytes) {
    // Header: size, magic, version, JSON length, checksum.
    if (bytes.size() < kHeaderBytes || bytes.size() > kMaxFileBytes || std::memcmp(bytes.data(), kMagic, 8) != 0)
        return Err("ongeldig equipmentbestand of bestand te groot");
    const std::uint32_t version = load_u32(bytes.data() + 8);
    // Nothing further on depends on the version: all three accepted numbers are read with the same
    // field tables.
    if (version < 1 || version > 3) return Err("onbekende equipmentversie");
    const std::size_t json_len = load_u32(bytes.data() + 12);
    // The subtraction cannot wrap, as the size check above guarantees at least 20 bytes. A
    // 120-byte file allows a JSON length of at most 100.
    if (json_len > kMaxJsonBytes || json_len > bytes.size() - kHeaderBytes) return Err("beschadigde equipmentdata");
    // Covers the JSON and the blobs, and runs before parsing, so a damaged file is reported as
    // damaged and not as a confusing JSON error.
    if (crc32_of(bytes.subspan(kHeaderBytes)) != load_u32(bytes.data() + 16)) return Err("beschadigde equipmentdata");

    // JSON body.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data() + kHeaderBytes), json_len);
    Result<json::Flat> doc = json::parse_flat(text, kJsonBounds);
    if (!doc) return doc.failure();
    Preset preset;
    // Entry 0 is the root value of the document.
    if (Status st = get(At{*doc, 0}, preset); !st) return st.failure();
    if (preset.assets.size() > kMaxBlobs) return Err("te veel assets");

    // Blobs, one per asset in order, and nothing after the last.
    std::size_t at = kHeaderBytes + json_len;
    for (EmbeddedAsset& asset : preset.assets) {
        // `at` never passes the end of the input: the JSON length was checked above and each blob
        // length is checked below before `at` moves. That keeps both subtractions from wrapping.
        if (bytes.size() - at < 4) return Err("afgebroken asset");
        const std::size_t n = load_u32(bytes.data() + at);
        at += 4;
        if (n > kMaxBlobBytes || n > bytes.size() - at) return Err("ongeldige assetlengte");
        // Copies the bytes, so the preset does not depend on the caller's buffer afterwards.
        asset.data.assign(bytes.data() + at, bytes.data() + at + n);
        at += n;
    }
    if (at != bytes.size()) return Err("onverwachte extra equipmentdata");

    // Must follow the blob loop, because only now do the assets hold their bytes. It uses the same
    // vertex limit as encode.
    if (Status st = preset.validate_with(kVertexLimit); !st) return st.failure();
    return preset;
}

Result<Preset> Preset::read(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted, while a directory or a
    // named pipe is refused before any read is tried.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err("kies een regulier presetbestand");
    // One byte beyond the limit tells an oversized file from one at the limit.
    Result<std::string> bytes = files::read_at_most(path, kMaxFileBytes + 1);
    if (!bytes) return bytes.failure();
    // The span borrows the local text, which outlives the call. A file over the limit arrives as
    // 33,554,433 bytes and fails decode's first size check.
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace vtr::equipment
