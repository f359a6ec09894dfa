// The descriptor text: its reader (every record strict, every failure placed
// in the text), its writer and the depth-format accessor.

#include <charconv>

#include <fmt/format.h>

#include "exportset/export_set.hpp"

namespace vtr::export_set {

// ---- File names --------------------------------------------------------------------

std::string_view map_kind_name(MapKind kind) {
    // The names serve as keys of the atlas maps and as parts of the image file names, so changing
    // one would make existing sets fail identities_match. The return after the switch only serves
    // values outside the enumeration.
    switch (kind) {
    case MapKind::Diffuse: return "diffuse";
    case MapKind::Normal: return "normal";
    case MapKind::Specular: return "specular";
    case MapKind::Depth: return "depth";
    }
    return "diffuse";
}

// With settype "body" the name is the sex name followed by "-body-atlas.vtda". identities_match
// rebuilds it and compares it with the recorded reference, so both sides depend on this one
// format.
std::string vtda_name(Sex sex, std::string_view settype) {
    return fmt::format("{}-{}-atlas.vtda", sex_name(sex), settype);
}

// The kind sits between the settype and the suffix: for "body" and the normal map the name ends in
// "-body-normal-atlas.png".
std::string atlas_png_name(Sex sex, std::string_view settype, MapKind kind) {
    return fmt::format("{}-{}-{}-atlas.png", sex_name(sex), settype, map_kind_name(kind));
}

// ---- Reading -------------------------------------------------------------------------

namespace {

using json::Checked;
using json::Field;
using json::Presence;
using json::RecordShape;
using json::Value;

// The position of a name is the index that read_vtda switches on, from format_version at 0 to
// semi_transparency at 18. Inserting a field in the middle shifts every later case, so the table
// and the switch must change together.
constexpr Field kRootFields[] = {
    {"format_version"}, {"sex"}, {"settype"}, {"project"}, {"identity"}, {"fps"}, {"depth_near"},
    {"depth_far"}, {"depth_encoding"}, {"depth_bits", Presence::Optional}, {"cell_width"}, {"cell_height"},
    {"pitches"}, {"yaws"}, {"maps"}, {"clips"}, {"export", Presence::Optional}, {"trimmed", Presence::Optional},
    {"semi_transparency", Presence::Optional},
};
constexpr RecordShape kRootShape{"Vtda", kRootFields};

// Two fields, so the reader tells them apart with a single test on index 0.
constexpr Field kProjectFields[] = {{"id"}, {"name"}};
constexpr RecordShape kProjectShape{"VtdaProject", kProjectFields};

// The preset digest is optional because a set can be rendered without a preset; write_identity
// then writes null.
constexpr Field kVtdaIdentityFields[] = {
    {"body_model_sha256"}, {"equipment_preset_sha256", Presence::Optional}, {"framing"}, {"pivot_source"},
    {"near"}, {"far"}, {"camera_distance"}, {"normal_space"}, {"depth"},
};
constexpr RecordShape kVtdaIdentityShape{"VtdaIdentity", kVtdaIdentityFields};

// All four fields are required for each map, whichever kind it is stored under.
constexpr Field kMapFields[] = {{"file"}, {"sha256"}, {"width"}, {"height"}};
constexpr RecordShape kMapShape{"VtdaMap", kMapFields};

constexpr Field kVtdaClipFields[] = {{"source_index"}, {"name"}, {"token"}, {"frame_count"}, {"duration"}, {"frames"}};
constexpr RecordShape kVtdaClipShape{"VtdaClip", kVtdaClipFields};

// A frame holds its own index and a list of views, which gives the nesting clip, frame, view that
// the three readers below follow.
constexpr Field kFrameFields[] = {{"index"}, {"views"}};
constexpr RecordShape kFrameShape{"VtdaFrame", kFrameFields};

// The last three are optional, and write_view leaves them out when they are unset.
constexpr Field kViewFields[] = {
    {"pitch"}, {"yaw"}, {"x"}, {"y"}, {"w"}, {"h"},
    {"offset", Presence::Optional}, {"frame", Presence::Optional}, {"empty", Presence::Optional},
};
constexpr RecordShape kViewShape{"VtdaView", kViewFields};

// The block that lets a folder do without render.json and complete.json: records_from_vtda
// rebuilds both from these three fields.
constexpr Field kExportFields[] = {{"render"}, {"passes"}, {"png_sha256"}};
constexpr RecordShape kExportShape{"VtdaExport", kExportFields};

using json::read_free_map_at;
using json::read_list_at;
using json::read_scalars_at;

// Each reader here hands its shape and a callback to read_fields. The callback receives the
// position of a field in the shape's table and reads the value into the matching member.
Checked read_project(const Value& v, VtdaProject& out) {
    return json::read_fields(v, kProjectShape, [&](std::size_t i, const Value& x) -> Checked {
        return i == 0 ? json::read_at(x, out.id) : json::read_at(x, out.name);
    });
}

// The default branch takes the last index, 8, which is depth. A field added at the end of the
// table would land there too until it gets its own case.
Checked read_vtda_identity(const Value& v, VtdaIdentity& out) {
    return json::read_fields(v, kVtdaIdentityShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return json::read_at(x, out.body_model_sha256);
        case 1: return json::read_at(x, out.equipment_preset_sha256);
        case 2: return read_camera_framing(x, out.framing);
        case 3: return json::read_at(x, out.pivot_source);
        case 4: return json::read_at(x, out.near);
        case 5: return json::read_at(x, out.far);
        case 6: return json::read_at(x, out.camera_distance);
        case 7: return json::read_at(x, out.normal_space);
        default: return json::read_at(x, out.depth);
        }
    });
}

Checked read_map(const Value& v, VtdaMap& out) {
    return json::read_fields(v, kMapShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return json::read_at(x, out.file);
        case 1: return json::read_at(x, out.sha256);
        case 2: return json::read_at(x, out.width);
        default: return json::read_at(x, out.height);
        }
    });
}

// Index 6 and 7 go through read_array_at because offset and frame are pairs of numbers; the others
// are single values.
Checked read_view(const Value& v, VtdaView& out) {
    return json::read_fields(v, kViewShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return json::read_at(x, out.pitch);
        case 1: return json::read_at(x, out.yaw);
        case 2: return json::read_at(x, out.x);
        case 3: return json::read_at(x, out.y);
        case 4: return json::read_at(x, out.w);
        case 5: return json::read_at(x, out.h);
        case 6: return json::read_array_at(x, out.offset);
        case 7: return json::read_array_at(x, out.frame);
        default: return json::read_at(x, out.empty);
        }
    });
}

// The views are read by read_view, one call per element of the list.
Checked read_frame(const Value& v, VtdaFrame& out) {
    return json::read_fields(v, kFrameShape, [&](std::size_t i, const Value& x) -> Checked {
        return i == 0 ? json::read_at(x, out.index) : read_list_at(x, out.views, read_view);
    });
}

// frame_count and the frames list are separate fields, and both are taken here as the text gives
// them.
Checked read_vtda_clip(const Value& v, VtdaClip& out) {
    return json::read_fields(v, kVtdaClipShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return json::read_at(x, out.source_index);
        case 1: return json::read_at(x, out.name);
        case 2: return json::read_at(x, out.token);
        case 3: return json::read_at(x, out.frame_count);
        case 4: return json::read_at(x, out.duration);
        default: return read_list_at(x, out.frames, read_frame);
        }
    });
}

// The block may be null as well as left out, hence the nullable reader around the record reader.
Checked read_export(const Value& v, std::optional<VtdaExport>& out) {
    return json::read_nullable_at(v, out, [](const Value& x, VtdaExport& e) -> Checked {
        return json::read_fields(x, kExportShape, [&](std::size_t i, const Value& y) -> Checked {
            switch (i) {
            // Kept as a normalized value tree and not read into a typed record at this point. The
            // run check later turns it into text and parses that as a render manifest, which is
            // where its contents are judged.
            case 0: e.render = json::normalized(y); return {};
            case 1: return json::read_at(y, e.passes);
            default:
                // The keys are cell paths, which differ per set, so no fixed shape can list them;
                // only the values are held to being strings.
                return read_free_map_at(y, e.png_sha256,
                                        [](const Value& s, std::string& text) { return json::read_at(s, text); });
            }
        });
    });
}

// Reads the root. Cases 0 to 18 follow kRootFields, with semi_transparency as the default branch;
// nested records go to their own readers, and maps are keyed by kind name without a check here on
// which kinds occur.
Checked read_vtda(const Value& v, Vtda& out) {
    return json::read_fields(v, kRootShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return json::read_at(x, out.format_version);
        case 1: return json::read_at(x, out.sex);
        case 2: return json::read_at(x, out.settype);
        case 3: return read_project(x, out.project);
        case 4: return read_vtda_identity(x, out.identity);
        case 5: return json::read_at(x, out.fps);
        case 6: return json::read_at(x, out.depth_near);
        case 7: return json::read_at(x, out.depth_far);
        case 8: return json::read_at(x, out.depth_encoding);
        case 9: return json::read_at(x, out.depth_bits);
        case 10: return json::read_at(x, out.cell_width);
        case 11: return json::read_at(x, out.cell_height);
        case 12: return read_scalars_at(x, out.pitches);
        case 13: return read_scalars_at(x, out.yaws);
        case 14: return read_free_map_at(x, out.maps, read_map);
        case 15: return read_list_at(x, out.clips, read_vtda_clip);
        case 16: return read_export(x, out.export_);
        case 17: return json::read_at(x, out.trimmed);
        default: return json::read_at(x, out.semi_transparency);
        }
    });
}

}  // namespace

Result<Vtda, json::ReadError> Vtda::parse(std::string_view text) {
    // Whatever the text leaves out reads as absent, not as this writer's defaults.
    Vtda out;
    out.format_version = 0;
    out.identity.framing.pivot_y_milli.reset();
    // The tree of a descriptor at its read limit: views, digests and the
    // render record of the largest plan the writer lets through stay well
    // below two million values.
    constexpr json::Bounds kBounds{std::size_t{2} << 20, json::Type::Object};
    // The bound comes to 2097152 values, and the root must be an object. The prepared record is
    // moved in as the starting state, so members that the text does not mention keep the values
    // set above.
    return json::parse_record(text, std::move(out), read_vtda, kBounds);
}

// ---- Writing -------------------------------------------------------------------------

namespace {

// Writes the pretty layout straight into the text: a descriptor of tens of
// megabytes is never held a second time as a value tree.
class Pretty {
public:
    // Public so that write_pretty can reserve room before the first character and move the text
    // out at the end.
    std::string out;

    // Opening writes no separator or indentation of its own. Except for the root it must therefore
    // follow key or element, which put those in place.
    void open_object() { open('{'); }
    void close_object() { close('}'); }
    void open_array() { open('['); }
    void close_array() { close(']'); }

    // Starts a member of the open object; its value follows.
    Pretty& key(std::string_view k) {
        // The separator and the new line come first, then the name. Returning the writer lets a
        // value or an opening bracket follow in the same expression.
        next();
        json::append_quoted(out, k);
        out += ": ";
        return *this;
    }
    // Starts an element of the open array.
    Pretty& element() {
        next();
        return *this;
    }

    void value(std::uint64_t v) { append_integer(v); }
    void value(std::uint32_t v) { append_integer(v); }
    void value(std::int32_t v) { append_integer(v); }
    void value(float v) { out += json::format_f32(v); }
    void value(bool v) { out += v ? "true" : "false"; }
    // Text has to arrive as a string_view: a bare character pointer would choose the bool
    // overload, because that conversion is built in, and would be written as true.
    void value(std::string_view v) { json::append_quoted(out, v); }
    void null() { out += "null"; }
    // The number of open containers is passed along, so that a ready-made tree is indented as if
    // it had been written member by member at this depth.
    void value(const json::Value& v) { json::append_pretty(out, v, static_cast<int>(first_.size())); }

private:
    std::vector<bool> first_;  // per open container: nothing written in it yet

    template <class T>
    void append_integer(T v) {
        // The longest number is an unsigned 64-bit value of 20 digits, so 24 bytes always suffice
        // and the error code of to_chars need not be looked at.
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, res.ptr);
    }
    void open(char c) {
        // The bracket is written before the container is counted, so that the first newline inside
        // it is indented one level deeper.
        out.push_back(c);
        first_.push_back(true);
    }
    void close(char c) {
        // The flag is read before it is popped, and the pop comes before the newline so that the
        // closing bracket lines up with the parent. An empty container gets no newline and stays
        // "[]" or "{}".
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) newline();
        out.push_back(c);
    }
    void next() {
        // The comma goes before each item except the first, so none is left hanging at the end. At
        // the root level the array 1, 2 becomes "[", "  1,", "  2", "]" on four lines.
        if (!first_.back()) out.push_back(',');
        first_.back() = false;
        newline();
    }
    void newline() {
        out.push_back('\n');
        // Two spaces for each container still open, so nothing at all before the root's closing
        // brace.
        out.append(2 * first_.size(), ' ');
    }
};

// Expects that the key or element has already been started, as write_view does by passing the
// result of key as the argument.
void write_pair(Pretty& p, const std::array<std::uint32_t, 2>& pair) {
    p.open_array();
    p.element().value(pair[0]);
    p.element().value(pair[1]);
    p.close_array();
}

void write_view(Pretty& p, const VtdaView& v) {
    p.open_object();
    p.key("pitch").value(v.pitch);
    p.key("yaw").value(v.yaw);
    p.key("x").value(v.x);
    p.key("y").value(v.y);
    p.key("w").value(v.w);
    p.key("h").value(v.h);
    // The argument is evaluated before the call, so the name is in the text before write_pair
    // opens its bracket. An unset pair leaves out the name as well and reads back as absent.
    if (v.offset) write_pair(p.key("offset"), *v.offset);
    if (v.frame) write_pair(p.key("frame"), *v.frame);
    if (v.empty) p.key("empty").value(*v.empty);
    p.close_object();
}

// The frames are written inline, container within container, so each open call needs its matching
// close in reverse order.
void write_clip(Pretty& p, const VtdaClip& clip) {
    p.open_object();
    p.key("source_index").value(clip.source_index);
    p.key("name").value(std::string_view(clip.name));
    p.key("token").value(std::string_view(clip.token));
    p.key("frame_count").value(clip.frame_count);
    p.key("duration").value(clip.duration);
    p.key("frames").open_array();
    for (const VtdaFrame& frame : clip.frames) {
        p.element().open_object();
        p.key("index").value(frame.index);
        p.key("views").open_array();
        for (const VtdaView& view : frame.views) write_view(p.element(), view);
        p.close_array();
        p.close_object();
    }
    p.close_array();
    p.close_object();
}

// An absent preset is written as an explicit null, so the key is present in each descriptor,
// unlike the optional fields of a view.
void write_identity(Pretty& p, const VtdaIdentity& id) {
    p.open_object();
    p.key("body_model_sha256").value(std::string_view(id.body_model_sha256));
    if (id.equipment_preset_sha256) p.key("equipment_preset_sha256").value(std::string_view(*id.equipment_preset_sha256));
    else p.key("equipment_preset_sha256").null();
    p.key("framing").value(camera_framing_to_record(id.framing));
    p.key("pivot_source").value(std::string_view(id.pivot_source));
    p.key("near").value(id.near);
    p.key("far").value(id.far);
    p.key("camera_distance").value(id.camera_distance);
    p.key("normal_space").value(std::string_view(id.normal_space));
    p.key("depth").value(std::string_view(id.depth));
    p.close_object();
}

// The counterpart of read_export. The render tree is normalized here too, so the written form does
// not depend on how the tree was built.
void write_export(Pretty& p, const VtdaExport& e) {
    p.open_object();
    p.key("render").value(json::normalized(e.render));
    p.key("passes").value(e.passes);
    p.key("png_sha256").open_object();
    for (const auto& [path, digest] : e.png_sha256) p.key(path).value(std::string_view(digest));
    // The first close ends the digest map, the second the export block itself.
    p.close_object();
    p.close_object();
}

}  // namespace

// Writes the members in the order of kRootFields. The text is built in one pass, and a descriptor
// without an export block simply lacks that key.
std::string Vtda::write_pretty() const {
    Pretty p;
    // Room for the text at once: the views and cell checksums make up nearly
    // all of a large descriptor (a view takes about 330 bytes, an entry 260).
    std::size_t views = 0;
    for (const VtdaClip& clip : clips)
        for (const VtdaFrame& frame : clip.frames) views += frame.views.size();
    // With 10000 views and 40000 cells this asks for 65536 + 3300000 + 10400000 = 13765536 bytes.
    // It is only an estimate: longer text still fits, at the cost of another allocation.
    p.out.reserve(65536 + views * 330 + (export_ ? export_->png_sha256.size() * 260 : 0));
    p.open_object();
    p.key("format_version").value(format_version);
    p.key("sex").value(std::string_view(sex));
    p.key("settype").value(std::string_view(settype));
    p.key("project").open_object();
    p.key("id").value(std::string_view(project.id));
    p.key("name").value(std::string_view(project.name));
    p.close_object();
    write_identity(p.key("identity"), identity);
    p.key("fps").value(fps);
    p.key("depth_near").value(depth_near);
    p.key("depth_far").value(depth_far);
    p.key("depth_encoding").value(std::string_view(depth_encoding));
    // Left out when unset and not written as null, in line with depth_format, which expects the
    // field from format version 3 on and not before.
    if (depth_bits) p.key("depth_bits").value(*depth_bits);
    p.key("cell_width").value(cell_width);
    p.key("cell_height").value(cell_height);
    p.key("pitches").open_array();
    for (std::int32_t pitch : pitches) p.element().value(pitch);
    p.close_array();
    p.key("yaws").open_array();
    for (std::uint32_t yaw : yaws) p.element().value(yaw);
    p.close_array();
    p.key("maps").open_object();
    // The kind is the key, and the four fields per map match kMapFields, so read_map can take them
    // back.
    for (const auto& [kind, map] : maps) {
        p.key(kind).open_object();
        p.key("file").value(std::string_view(map.file));
        p.key("sha256").value(std::string_view(map.sha256));
        p.key("width").value(map.width);
        p.key("height").value(map.height);
        p.close_object();
    }
    p.close_object();
    p.key("clips").open_array();
    for (const VtdaClip& clip : clips) write_clip(p.element(), clip);
    p.close_array();
    if (export_) write_export(p.key("export"), *export_);
    // Written as null when unset, whereas semi_transparency below is left out altogether.
    if (trimmed) p.key("trimmed").value(*trimmed);
    else p.key("trimmed").null();
    if (semi_transparency) p.key("semi_transparency").value(*semi_transparency);
    p.close_object();
    // This newline is part of the file and so of its SHA-256. A change in layout, however small,
    // gives the descriptor a different digest.
    p.out.push_back('\n');
    // A member of a local object is not moved on return by itself, so without the explicit move
    // the whole text would be copied.
    return std::move(p.out);
}

// ---- Depth format ----------------------------------------------------------------------

ExportResult<DepthFormat> Vtda::depth_format() const {
    // Two truth values that must be equal: version 3 with depth_bits and version 2 without it
    // pass, while version 3 without it and version 2 with it are a mismatch.
    if ((format_version >= 3) != depth_bits.has_value())
        return Err(ExportError{ExportErrorKind::Mismatch, ".vtda: depth_bits past niet bij format_version"});
    // The pair of bits and encoding is judged in one place. Its message gets the descriptor's
    // prefix, and the failure counts as Mismatch.
    Result<DepthFormat> format = DepthFormat::from_manifest(depth_bits, depth_encoding);
    if (!format) return Err(ExportError{ExportErrorKind::Mismatch, fmt::format(".vtda: {}", format.error())});
    return *format;
}

}  // namespace vtr::export_set
