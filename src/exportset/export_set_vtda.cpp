// The descriptor text: its reader (every record strict, every failure placed
// in the text), its writer and the depth-format accessor.

#include <fmt/format.h>

#include "exportset/export_set.hpp"

namespace vtr::export_set {

// ---- File names --------------------------------------------------------------------

std::string_view map_kind_name(MapKind kind) {
    switch (kind) {
    case MapKind::Diffuse: return "diffuse";
    case MapKind::Normal: return "normal";
    case MapKind::Specular: return "specular";
    case MapKind::Depth: return "depth";
    }
    return "diffuse";
}

std::string vtda_name(std::string_view sex, std::string_view settype) {
    return fmt::format("{}-{}-atlas.vtda", sex, settype);
}

std::string atlas_png_name(std::string_view sex, std::string_view settype, MapKind kind) {
    return fmt::format("{}-{}-{}-atlas.png", sex, settype, map_kind_name(kind));
}

// ---- Reading -------------------------------------------------------------------------

namespace {

using json::Checked;
using json::ErrorKind;
using json::Fault;
using json::Field;
using json::Presence;
using json::RecordShape;
using json::Value;

constexpr Field kRootFields[] = {
    {"format_version"}, {"sex"}, {"settype"}, {"project"}, {"identity"}, {"fps"}, {"depth_near"},
    {"depth_far"}, {"depth_encoding"}, {"depth_bits", Presence::Optional}, {"cell_width"}, {"cell_height"},
    {"pitches"}, {"yaws"}, {"maps"}, {"clips"}, {"export", Presence::Optional}, {"trimmed", Presence::Optional},
    {"semi_transparency", Presence::Optional},
};
constexpr RecordShape kRootShape{"Vtda", kRootFields};

constexpr Field kProjectFields[] = {{"id"}, {"name"}};
constexpr RecordShape kProjectShape{"VtdaProject", kProjectFields};

constexpr Field kIdentityFields[] = {
    {"body_model_sha256"}, {"equipment_preset_sha256", Presence::Optional}, {"framing"}, {"pivot_source"},
    {"near"}, {"far"}, {"camera_distance"}, {"normal_space"}, {"depth"},
};
constexpr RecordShape kIdentityShape{"VtdaIdentity", kIdentityFields};

constexpr Field kMapFields[] = {{"file"}, {"sha256"}, {"width"}, {"height"}};
constexpr RecordShape kMapShape{"VtdaMap", kMapFields};

constexpr Field kClipFields[] = {{"source_index"}, {"name"}, {"token"}, {"frame_count"}, {"duration"}, {"frames"}};
constexpr RecordShape kClipShape{"VtdaClip", kClipFields};

constexpr Field kFrameFields[] = {{"index"}, {"views"}};
constexpr RecordShape kFrameShape{"VtdaFrame", kFrameFields};

constexpr Field kViewFields[] = {
    {"pitch"}, {"yaw"}, {"x"}, {"y"}, {"w"}, {"h"},
    {"offset", Presence::Optional}, {"frame", Presence::Optional}, {"empty", Presence::Optional},
};
constexpr RecordShape kViewShape{"VtdaView", kViewFields};

constexpr Field kExportFields[] = {{"render"}, {"passes"}, {"png_sha256"}};
constexpr RecordShape kExportShape{"VtdaExport", kExportFields};

Fault wrong_type(const Value& v, std::string_view expected) {
    return Fault{ErrorKind::WrongType, json::invalid_type(v, expected), v.offset};
}

// Every element read by `read_element`, in order.
template <class T, class F>
Checked read_list(const Value& v, std::vector<T>& out, F read_element) {
    if (!v.is_array()) return Err(wrong_type(v, "a sequence"));
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
        T element{};
        if (Checked st = read_element(item, element); !st) return st;
        out.push_back(std::move(element));
    }
    return {};
}

template <class T>
Checked read_scalars(const Value& v, std::vector<T>& out) {
    return read_list(v, out, [](const Value& x, T& e) { return json::read_at(x, e); });
}

// `offset` and `frame`: exactly two unsigned integers, or null for none.
Checked read_pair(const Value& v, std::optional<std::array<std::uint32_t, 2>>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_array()) return Err(wrong_type(v, "an array of length 2"));
    std::array<std::uint32_t, 2> pair{};
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i == 2)
            return Err(Fault{ErrorKind::WrongLength, json::invalid_length(v.items.size(), "an array of length 2"),
                             v.items[i].offset});
        if (Checked st = json::read_at(v.items[i], pair[i]); !st) return st;
    }
    if (v.end != json::kUnclosed && v.items.size() != 2)
        return Err(Fault{ErrorKind::WrongLength, json::invalid_length(v.items.size(), "an array of length 2"), v.end});
    out = pair;
    return {};
}

// A free map: any keys, a repeated key keeping its last value.
template <class T, class F>
Checked read_free_map(const Value& v, std::map<std::string, T>& out, F read_value) {
    if (!v.is_object()) return Err(wrong_type(v, "a map"));
    out.clear();
    for (const json::Member& m : v.members) {
        T value{};
        if (Checked st = read_value(m.value, value); !st) return st;
        out.insert_or_assign(m.key, std::move(value));
    }
    return {};
}

Checked read_project(const Value& v, VtdaProject& out) {
    return json::read_fields(v, kProjectShape, [&](std::size_t i, const Value& x) -> Checked {
        return i == 0 ? json::read_at(x, out.id) : json::read_at(x, out.name);
    });
}

Checked read_identity(const Value& v, VtdaIdentity& out) {
    return json::read_fields(v, kIdentityShape, [&](std::size_t i, const Value& x) -> Checked {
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

Checked read_view(const Value& v, VtdaView& out) {
    return json::read_fields(v, kViewShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return json::read_at(x, out.pitch);
        case 1: return json::read_at(x, out.yaw);
        case 2: return json::read_at(x, out.x);
        case 3: return json::read_at(x, out.y);
        case 4: return json::read_at(x, out.w);
        case 5: return json::read_at(x, out.h);
        case 6: return read_pair(x, out.offset);
        case 7: return read_pair(x, out.frame);
        default: return json::read_at(x, out.empty);
        }
    });
}

Checked read_frame(const Value& v, VtdaFrame& out) {
    return json::read_fields(v, kFrameShape, [&](std::size_t i, const Value& x) -> Checked {
        return i == 0 ? json::read_at(x, out.index) : read_list(x, out.views, read_view);
    });
}

Checked read_clip(const Value& v, VtdaClip& out) {
    return json::read_fields(v, kClipShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return json::read_at(x, out.source_index);
        case 1: return json::read_at(x, out.name);
        case 2: return json::read_at(x, out.token);
        case 3: return json::read_at(x, out.frame_count);
        case 4: return json::read_at(x, out.duration);
        default: return read_list(x, out.frames, read_frame);
        }
    });
}

Checked read_export(const Value& v, std::optional<VtdaExport>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    VtdaExport e;
    Checked st = json::read_fields(v, kExportShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: e.render = json::normalized(x); return {};
        case 1: return json::read_at(x, e.passes);
        default:
            return read_free_map(x, e.png_sha256,
                                 [](const Value& s, std::string& text) { return json::read_at(s, text); });
        }
    });
    if (!st) return st;
    out = std::move(e);
    return {};
}

Checked read_vtda(const Value& v, Vtda& out) {
    return json::read_fields(v, kRootShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return json::read_at(x, out.format_version);
        case 1: return json::read_at(x, out.sex);
        case 2: return json::read_at(x, out.settype);
        case 3: return read_project(x, out.project);
        case 4: return read_identity(x, out.identity);
        case 5: return json::read_at(x, out.fps);
        case 6: return json::read_at(x, out.depth_near);
        case 7: return json::read_at(x, out.depth_far);
        case 8: return json::read_at(x, out.depth_encoding);
        case 9: return json::read_at(x, out.depth_bits);
        case 10: return json::read_at(x, out.cell_width);
        case 11: return json::read_at(x, out.cell_height);
        case 12: return read_scalars(x, out.pitches);
        case 13: return read_scalars(x, out.yaws);
        case 14: return read_free_map(x, out.maps, read_map);
        case 15: return read_list(x, out.clips, read_clip);
        case 16: return read_export(x, out.export_);
        case 17: return json::read_at(x, out.trimmed);
        default: return json::read_at(x, out.semi_transparency);
        }
    });
}

}  // namespace

Result<Vtda, json::ReadError> Vtda::parse(std::string_view text) {
    json::PartialParse parsed = json::parse_partial(text);
    // The records are read over whatever the parse got through, so that an
    // error before the point where the text broke is the one reported.
    Vtda out;
    out.format_version = 0;
    out.identity.framing.pivot_y_milli.reset();
    Checked st = read_vtda(parsed.root, out);
    if (!st && (!parsed.failure || st.error().offset < parsed.failure->offset))
        return Err(json::locate(text, st.error()));
    if (parsed.failure) return Err(json::locate(text, *parsed.failure));
    return out;
}

// ---- Writing -------------------------------------------------------------------------

namespace {

template <class T>
Value list_value(const std::vector<T>& items) {
    Value out = Value::array();
    out.items.reserve(items.size());
    for (const T& item : items) out.items.emplace_back(item);
    return out;
}

Value pair_value(const std::array<std::uint32_t, 2>& pair) {
    Value out = Value::array();
    out.push_back(pair[0]);
    out.push_back(pair[1]);
    return out;
}

Value view_value(const VtdaView& view) {
    Value v = Value::object();
    v.members.reserve(9);
    v.push("pitch", view.pitch);
    v.push("yaw", view.yaw);
    v.push("x", view.x);
    v.push("y", view.y);
    v.push("w", view.w);
    v.push("h", view.h);
    if (view.offset) v.push("offset", pair_value(*view.offset));
    if (view.frame) v.push("frame", pair_value(*view.frame));
    if (view.empty) v.push("empty", *view.empty);
    return v;
}

Value clip_value(const VtdaClip& clip) {
    Value frames = Value::array();
    frames.items.reserve(clip.frames.size());
    for (const VtdaFrame& frame : clip.frames) {
        Value views = Value::array();
        views.items.reserve(frame.views.size());
        for (const VtdaView& view : frame.views) views.items.push_back(view_value(view));
        Value f = Value::object();
        f.push("index", frame.index);
        f.push("views", std::move(views));
        frames.items.push_back(std::move(f));
    }
    Value c = Value::object();
    c.push("source_index", clip.source_index);
    c.push("name", clip.name);
    c.push("token", clip.token);
    c.push("frame_count", clip.frame_count);
    c.push("duration", clip.duration);
    c.push("frames", std::move(frames));
    return c;
}

Value identity_value(const VtdaIdentity& id) {
    Value v = Value::object();
    v.push("body_model_sha256", id.body_model_sha256);
    v.push("equipment_preset_sha256", id.equipment_preset_sha256 ? Value(*id.equipment_preset_sha256) : Value());
    v.push("framing", camera_framing_to_record(id.framing));
    v.push("pivot_source", id.pivot_source);
    v.push("near", id.near);
    v.push("far", id.far);
    v.push("camera_distance", id.camera_distance);
    v.push("normal_space", id.normal_space);
    v.push("depth", id.depth);
    return v;
}

Value export_value(const VtdaExport& e) {
    Value hashes = Value::object();
    hashes.members.reserve(e.png_sha256.size());
    for (const auto& [path, digest] : e.png_sha256) hashes.push(path, digest);
    Value v = Value::object();
    v.push("render", json::normalized(e.render));
    v.push("passes", e.passes);
    v.push("png_sha256", std::move(hashes));
    return v;
}

}  // namespace

std::string Vtda::write_pretty() const {
    Value root = Value::object();
    root.push("format_version", format_version);
    root.push("sex", sex);
    root.push("settype", settype);
    Value p = Value::object();
    p.push("id", project.id);
    p.push("name", project.name);
    root.push("project", std::move(p));
    root.push("identity", identity_value(identity));
    root.push("fps", fps);
    root.push("depth_near", depth_near);
    root.push("depth_far", depth_far);
    root.push("depth_encoding", depth_encoding);
    if (depth_bits) root.push("depth_bits", *depth_bits);
    root.push("cell_width", cell_width);
    root.push("cell_height", cell_height);
    root.push("pitches", list_value(pitches));
    root.push("yaws", list_value(yaws));
    Value m = Value::object();
    for (const auto& [kind, map] : maps) {
        Value entry = Value::object();
        entry.push("file", map.file);
        entry.push("sha256", map.sha256);
        entry.push("width", map.width);
        entry.push("height", map.height);
        m.push(kind, std::move(entry));
    }
    root.push("maps", std::move(m));
    Value c = Value::array();
    c.items.reserve(clips.size());
    for (const VtdaClip& clip : clips) c.items.push_back(clip_value(clip));
    root.push("clips", std::move(c));
    if (export_) root.push("export", export_value(*export_));
    root.push("trimmed", trimmed ? Value(*trimmed) : Value());
    if (semi_transparency) root.push("semi_transparency", *semi_transparency);
    std::string text = json::to_pretty(root);
    text.push_back('\n');
    return text;
}

// ---- Depth format ----------------------------------------------------------------------

ExportResult<DepthFormat> Vtda::depth_format() const {
    if ((format_version >= 3) != depth_bits.has_value())
        return Err(ExportError{ExportErrorKind::Mismatch, ".vtda: depth_bits past niet bij format_version"});
    Result<DepthFormat> format = DepthFormat::from_manifest(depth_bits, depth_encoding);
    if (!format) return Err(ExportError{ExportErrorKind::Mismatch, fmt::format(".vtda: {}", format.error())});
    return *format;
}

}  // namespace vtr::export_set
