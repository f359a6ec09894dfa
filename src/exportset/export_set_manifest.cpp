// The run records read back to verify a finished run: the run contract
// `render.json` with its checks, the completion record `complete.json` with
// its checks, and the identity block the render worker copies into it.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "character/equipment.hpp"
#include "exportset/export_set.hpp"
#include "project/digest.hpp"
#include "project/project.hpp"
#include "project/text.hpp"

namespace vtr::export_set {

namespace {

using json::Checked;
using json::Field;
using json::Presence;
using json::RecordShape;
using json::Value;

// ---- Record shapes ----------------------------------------------------------------

constexpr Field kRenderFields[] = {
    {"format_version"}, {"status"}, {"project"}, {"sex"}, {"set"}, {"body_model"},
    {"equipment_preset", Presence::Optional}, {"target"}, {"fps"}, {"highres_scale"}, {"framing"},
    {"pivot_source"}, {"near"}, {"far"}, {"depth_near"}, {"depth_far"}, {"depth_encoding"},
    {"depth_bits", Presence::Optional}, {"camera_distance"}, {"pitches"}, {"yaws"}, {"pass_order"},
    {"saved_maps"}, {"clips"}, {"images"}, {"passes"}, {"png_files"},
};
// The position of a name in kRenderFields is the index read_render receives in its switch:
// "format_version" is 0, "depth_bits" is 17, "png_files" is 26. Moving or inserting a name without
// renumbering the cases would put values in the wrong members.
constexpr RecordShape kRenderShape{"RenderManifest", kRenderFields};

// With two fields, the reader needs no switch: index 0 goes to the first member and the other
// index to the second. The same holds for the source, preset and atlas map shapes, so a third name
// would need a real case split.
constexpr Field kProjectRefFields[] = {{"id"}, {"name"}};
constexpr RecordShape kProjectRefShape{"ProjectRef", kProjectRefFields};

constexpr Field kSourceRefFields[] = {{"path"}, {"sha256"}};
constexpr RecordShape kSourceRefShape{"SourceRef", kSourceRefFields};

constexpr Field kPresetRefFields[] = {{"name"}, {"sha256"}};
constexpr RecordShape kPresetRefShape{"PresetRef", kPresetRefFields};

constexpr Field kClipFields[] = {{"name"}, {"token"}, {"frames"}, {"duration"}};
constexpr RecordShape kClipShape{"ClipRecord", kClipFields};

constexpr Field kPivotFields[] = {
    {"kind"}, {"joint_index", Presence::Optional}, {"joint_name", Presence::Optional}, {"reason", Presence::Optional},
};
constexpr RecordShape kPivotShape{"PivotSourceJson", kPivotFields};

constexpr Field kCompleteFields[] = {
    {"format_version"}, {"status"}, {"identity"}, {"passes"}, {"png_files"}, {"png_sha256"}, {"atlas"},
};
constexpr RecordShape kCompleteShape{"CompleteManifest", kCompleteFields};

constexpr Field kIdentityFields[] = {
    {"project_id"}, {"project_name"}, {"sex"}, {"set"}, {"body_model_sha256"},
    {"equipment_preset_sha256", Presence::Optional}, {"target"}, {"fps"}, {"framing"}, {"pivot_source"},
    {"near"}, {"far"}, {"clips"}, {"saved_maps"},
};
// Listed in the order of CompleteIdentity, while complete_identity_json writes its keys in byte
// order. That works because fields are matched by name; only the switch in read_identity depends
// on this order.
constexpr RecordShape kIdentityShape{"CompleteIdentity", kIdentityFields};

constexpr Field kAtlasRefFields[] = {{"vtda"}, {"vtda_sha256"}, {"maps"}};
constexpr RecordShape kAtlasRefShape{"AtlasRef", kAtlasRefFields};

constexpr Field kAtlasMapRefFields[] = {{"file"}, {"sha256"}};
constexpr RecordShape kAtlasMapRefShape{"AtlasMapRef", kAtlasMapRefFields};

// ---- Value readers ------------------------------------------------------------------

using json::read_free_map_at;
using json::read_list_at;
using json::read_scalars_at;

// Gives the string overload of read_at a plain function name and signature, so it can be passed as
// the entry reader of a free map, as read_complete does for png_sha256.
Checked read_text(const Value& v, std::string& out) { return json::read_at(v, out); }

Checked read_project_ref(const Value& v, ProjectRef& out) {
    return json::read_known_fields(v, kProjectRefShape, [&](std::size_t i, const Value& x) -> Checked {
        return read_text(x, i == 0 ? out.id : out.name);
    });
}

Checked read_source_ref(const Value& v, SourceRef& out) {
    return json::read_known_fields(v, kSourceRefShape, [&](std::size_t i, const Value& x) -> Checked {
        return read_text(x, i == 0 ? out.path : out.sha256);
    });
}

// The two levels separate "no preset" from "a broken preset": null leaves the optional empty, but
// once an object is there both its name and its sha256 are required.
Checked read_preset_ref(const Value& v, std::optional<PresetRef>& out) {
    return json::read_nullable_at(v, out, [](const Value& x, PresetRef& preset) -> Checked {
        return json::read_known_fields(x, kPresetRefShape, [&](std::size_t i, const Value& y) -> Checked {
            return read_text(y, i == 0 ? preset.name : preset.sha256);
        });
    });
}

// Shared by the clip lists of the run contract and of the completion identity, so a change to the
// clip fields changes what both records accept. The values are left to validate_clip, which only
// validate_render calls.
Checked read_clip(const Value& v, ClipRecord& out) {
    return json::read_known_fields(v, kClipShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return read_text(x, out.name);
        case 1: return read_text(x, out.token);
        case 2: return json::read_at(x, out.frames);
        default: return json::read_at(x, out.duration);
        }
    });
}

// Only `kind` has to be there. No rule ties the other three to it, here or in validate_render, so
// code that uses the joint or the reason must test the optional itself.
Checked read_pivot(const Value& v, PivotSourceJson& out) {
    return json::read_known_fields(v, kPivotShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return read_text(x, out.kind);
        case 1: return json::read_at(x, out.joint_index);
        case 2: return json::read_at(x, out.joint_name);
        default: return json::read_at(x, out.reason);
        }
    });
}

// Moves each JSON value into its member and judges only its type; ranges and the rules between
// members wait for validate_render. The case numbers are positions in kRenderFields.
Checked read_render(const Value& v, RenderManifest& out) {
    return json::read_known_fields(v, kRenderShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return json::read_at(x, out.format_version);
        case 1: return read_text(x, out.status);
        case 2: return read_project_ref(x, out.project);
        case 3: return read_text(x, out.sex);
        case 4: return read_text(x, out.set);
        case 5: return read_source_ref(x, out.body_model);
        case 6: return read_preset_ref(x, out.equipment_preset);
        case 7: return json::read_array_at(x, out.target);
        case 8: return json::read_at(x, out.fps);
        case 9: return json::read_at(x, out.highres_scale);
        case 10: return read_camera_framing(x, out.framing);
        case 11: return read_pivot(x, out.pivot_source);
        case 12: return json::read_at(x, out.near);
        case 13: return json::read_at(x, out.far);
        case 14: return json::read_at(x, out.depth_near);
        case 15: return json::read_at(x, out.depth_far);
        case 16: return read_text(x, out.depth_encoding);
        case 17: return json::read_at(x, out.depth_bits);
        case 18: return json::read_at(x, out.camera_distance);
        case 19: return read_scalars_at(x, out.pitches);
        case 20: return read_scalars_at(x, out.yaws);
        case 21: return read_scalars_at(x, out.pass_order);
        case 22: return read_scalars_at(x, out.saved_maps);
        case 23: return read_list_at(x, out.clips, read_clip);
        case 24: return json::read_at(x, out.images);
        case 25: return json::read_at(x, out.passes);
        // The default stands for index 26, png_files. A field appended to the shape without its
        // own case would also land here and be stored over that count, so give png_files a number
        // before adding one.
        default: return json::read_at(x, out.png_files);
        }
    });
}

Checked read_identity(const Value& v, CompleteIdentity& out) {
    return json::read_known_fields(v, kIdentityShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return read_text(x, out.project_id);
        case 1: return read_text(x, out.project_name);
        case 2: return read_text(x, out.sex);
        case 3: return read_text(x, out.set);
        case 4: return read_text(x, out.body_model_sha256);
        case 5: return json::read_at(x, out.equipment_preset_sha256);
        case 6: return json::read_array_at(x, out.target);
        case 7: return json::read_at(x, out.fps);
        case 8: return read_camera_framing(x, out.framing);
        case 9: return read_pivot(x, out.pivot_source);
        case 10: return json::read_at(x, out.near);
        case 11: return json::read_at(x, out.far);
        case 12: return read_list_at(x, out.clips, read_clip);
        // Index 13, saved_maps, is the only one left for the default. As in read_render, a new
        // last field needs a case of its own.
        default: return read_scalars_at(x, out.saved_maps);
        }
    });
}

// The atlas block is written by this subsystem's own atlas writer, so it is
// read strictly: an unexpected key there means the record is not ours.
Checked read_atlas_map_ref(const Value& v, AtlasMapRef& out) {
    return json::read_fields(v, kAtlasMapRefShape, [&](std::size_t i, const Value& x) -> Checked {
        return read_text(x, i == 0 ? out.file : out.sha256);
    });
}

// Uses read_fields where the surrounding record uses read_known_fields, so strictness starts at
// this block and carries on into each entry of `maps` through read_atlas_map_ref. Adding a key to
// the atlas writer therefore means adding it to these shapes too.
Checked read_atlas_ref(const Value& v, AtlasRef& out) {
    return json::read_fields(v, kAtlasRefShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return read_text(x, out.vtda);
        case 1: return read_text(x, out.vtda_sha256);
        default: return read_free_map_at(x, out.maps, read_atlas_map_ref);
        }
    });
}

Checked read_complete(const Value& v, CompleteManifest& out) {
    return json::read_known_fields(v, kCompleteShape, [&](std::size_t i, const Value& x) -> Checked {
        switch (i) {
        case 0: return json::read_at(x, out.format_version);
        case 1: return read_text(x, out.status);
        case 2: return read_identity(x, out.identity);
        case 3: return json::read_at(x, out.passes);
        case 4: return json::read_at(x, out.png_files);
        // The keys are cell paths rather than field names, so no shape can list them. They are
        // taken as they come and judged later, one by one, in validate_complete.
        case 5: return read_free_map_at(x, out.png_sha256, read_text);
        default: return read_atlas_ref(x, out.atlas);
        }
    });
}

// ---- Shared checks --------------------------------------------------------------------

// 64 lower-case hexadecimal digits.

template <class T, std::size_t N>
bool equals(const std::vector<T>& list, const std::array<T, N>& expected) {
    // The four-iterator form compares the lengths as well, so a list that is a correct prefix
    // fails: -60, -30, 0, 30 is refused for lack of 60. Order counts too, and the same values
    // shuffled do not match.
    return std::equal(list.begin(), list.end(), expected.begin(), expected.end());
}

// Together with kYaws this fixes 5 * 12 = 60 views for every frame.
constexpr std::array<std::int32_t, 5> kPitches{-60, -30, 0, 30, 60};
constexpr std::array<std::uint32_t, 12> kYaws{0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330};
// Compared as whole strings, spaces and slash included: "target-res / diffuse" is one entry, so
// the list has six entries, not seven.
constexpr std::array<std::string_view, 6> kPassOrder{"highres", "detail", "target-res / diffuse",
                                                     "depth",   "normal", "specular"};
// This order is not that of the MapKind codes: depth is second here but has code 3. A position in
// this list must not be cast to a MapKind.
constexpr std::array<std::string_view, 4> kSavedMaps{"diffuse", "depth", "normal", "specular"};

constexpr std::uint32_t kMaxClips = 4096;
// The limit is inclusive and serves three checks: png_files in both records and the number of
// digests in the completion record.
constexpr std::uint32_t kMaxPngFiles = 500000;
// The tree of a run record: a digest per PNG file and the clip inventory
// with room to spare, so a record of nothing but tiny values costs a few
// hundred megabytes at most, whatever its size on disk.
constexpr json::Bounds kRecordBounds{std::size_t{1} << 20, json::Type::Object};

// Separate from `equals` because the stored strings are compared with string views. Taking a span
// lets one function serve the six passes and the four maps.
bool equals_names(const std::vector<std::string>& list, std::span<const std::string_view> expected) {
    return std::equal(list.begin(), list.end(), expected.begin(), expected.end(),
                      [](const std::string& a, std::string_view b) { return a == b; });
}

ExportResult<void> validate_clip(const ClipRecord& clip) {
    using enum ExportErrorKind;
    // valid_name holds the 1..64 byte rule of a token.
    if (!equipment::valid_name(clip.token))
        return fail(Mismatch, fmt::format("ongeldige clip-token '{}'", text::excerpt(clip.token)));
    // Counts bytes, not characters: a name of 200 two-byte characters is 400 bytes long and is
    // refused. An empty name passes.
    if (clip.name.size() > 256) return fail(Limit, "clipnaam te lang");
    if (clip.frames < 1) return fail(Mismatch, "clip zonder frames");
    // The finite test is needed beside the sign test, because NaN < 0 is false and NaN would
    // otherwise pass. A duration of exactly 0 is accepted.
    if (!std::isfinite(clip.duration) || clip.duration < 0) return fail(Mismatch, "ongeldige clipduur");
    return {};
}

// Ties the preset to the set in both directions: without a preset the set must be "body", and with
// one the names must be equal. One bool covers every way to fail, so the caller has a single
// message for a wrong name and a bad digest.
bool preset_matches_set(const RenderManifest& r) {
    if (!r.equipment_preset) return r.set == "body";
    const PresetRef& preset = *r.equipment_preset;
    return preset.name == r.set && digest::is_sha256_hex(preset.sha256) && equipment::valid_name(preset.name);
}

}  // namespace

// ---- Run contract -----------------------------------------------------------------------

Result<RenderManifest, json::ReadError> RenderManifest::parse(std::string_view text) {
    // Starts from a blank record that read_render fills in. A successful parse says nothing about
    // the values, so validate_render has to run before they are relied on.
    return json::parse_record(text, RenderManifest{}, read_render, kRecordBounds);
}

ExportResult<DepthFormat> RenderManifest::depth_format() const {
    Result<DepthFormat> format = DepthFormat::from_manifest(depth_bits, depth_encoding);
    if (!format) return fail(ExportErrorKind::Mismatch, format.error());
    // Both sides are bools that must agree. Version 6 without depth_bits gives false against true
    // and fails; version 5 with depth_bits 8 gives true against false and fails. Testing this
    // after from_manifest means that function's refusal is reported first when both apply.
    if (depth_bits.has_value() != (format_version >= 6))
        return fail(ExportErrorKind::Mismatch, "depth_bits past niet bij render.json-schema");
    return *format;
}

// The order matters beyond the choice of message: the version is settled before depth_format
// branches on it, and the framing is validated before a depth range is derived from it. Keep those
// pairs in sequence when adding a check.
ExportResult<void> validate_render(const RenderManifest& r) {
    using enum ExportErrorKind;
    // Which contract this is.
    if (r.format_version == 4)
        return fail(Mismatch, "render.json schema 4: oude export met globaal dieptebereik 0,05–40 m; opnieuw renderen");
    // Version 4 has already left with its own message, so this catches the rest, such as 3 or 7.
    if (r.format_version != 5 && r.format_version != 6)
        return fail(Mismatch, fmt::format("render.json format_version {} wordt niet ondersteund (verwacht {})",
                                          r.format_version, 6));
    // An unfinished run passes here as well. A caller that needs a finished one must look at the
    // status itself or rely on the completion record, where validate_complete demands "complete".
    if (r.status != "complete" && r.status != "incomplete")
        return fail(Invalid, fmt::format("onbekende render.json status '{}'", text::excerpt(r.status)));
    if (r.sex != "female" && r.sex != "male") return fail(Mismatch, "ongeldig geslacht");
    if (r.set != "body" && !equipment::valid_name(r.set)) return fail(Mismatch, "ongeldige setnaam");

    // Sizes, sampling and the camera.
    if (r.target[0] < 1 || r.target[0] > 256 || r.target[1] < 1 || r.target[1] > 256)
        return fail(Limit, "target buiten 1–256");
    if (r.fps < 1 || r.fps > 240) return fail(Mismatch, "ongeldige fps");
    if (r.highres_scale != 8) return fail(Mismatch, "highres_scale wijkt af van 8");
    if (Status framing = r.framing.validate(); !framing) return fail(Mismatch, framing.error());
    // The depth range is a pure function of the framing: any other stored
    // value means the depth maps were encoded against another range.
    const auto [near, far] = depth_range(r.framing);
    // Written as the negation of four equalities so that NaN is refused: NaN equals nothing, the
    // conjunction becomes false and the check fails. There is no tolerance, so a stored value one
    // float step away is a mismatch.
    if (!(r.near == near && r.far == far && r.depth_near == near && r.depth_far == far))
        return fail(Mismatch, "near/far wijkt af van het vaste dieptebereik van deze framing");
    // The two result types differ, so the error is moved into a new result. Its kind and text stay
    // those of depth_format.
    if (ExportResult<DepthFormat> format = r.depth_format(); !format) return Err(std::move(format).error());
    // Exact comparison is sound because 10 has an exact float value, and the negated form turns
    // NaN away as well.
    if (!(r.camera_distance == 10.0f)) return fail(Mismatch, "camera_distance wijkt af van contract");

    // The fixed view grid, passes and maps.
    if (!equals(r.pitches, kPitches)) return fail(Mismatch, "pitches wijken af van −60,−30,0,+30,+60");
    if (!equals(r.yaws, kYaws)) return fail(Mismatch, "yaws wijken af van 0…330 stap 30");
    if (!equals_names(r.pass_order, kPassOrder)) return fail(Mismatch, "pass_order wijkt af van contract");
    if (!equals_names(r.saved_maps, kSavedMaps))
        return fail(Mismatch, "saved_maps wijkt af van diffuse/depth/normal/specular");

    // The clips and the output count.
    if (r.clips.empty() || r.clips.size() > kMaxClips) return fail(Limit, "clip-inventaris ongeldig");
    // Stops at the first faulty clip and passes its error on unchanged; the message does not give
    // the clip's position in the list.
    for (const ClipRecord& clip : r.clips)
        if (ExportResult<void> st = validate_clip(clip); !st) return st;
    if (r.png_files < 1 || r.png_files > kMaxPngFiles) return fail(Limit, "png_files buiten limiet");

    // The sources and the identity.
    if (!digest::is_sha256_hex(r.body_model.sha256)) return fail(Invalid, "body_model.sha256 is geen SHA-256 hex");
    // Only the success of portable_relative is used and the path it returns is dropped, so the
    // record keeps the spelling that was stored.
    if (Result<std::string> path = portable_relative(r.body_model.path); !path) return fail(UnsafePath, path.error());
    if (r.project.id.empty() || r.project.id.size() > 128) return fail(Mismatch, "project.id ongeldig");
    if (r.project.name.size() > 256) return fail(Mismatch, "project.name te lang");
    if (!preset_matches_set(r)) return fail(Mismatch, "equipment_preset past niet bij set of mist geldige sha256");
    const std::string& kind = r.pivot_source.kind;
    if (kind != "neck" && kind != "manual" && kind != "fallback" && kind != "bounds_center")
        return fail(Mismatch, fmt::format("onbekende pivot_source.kind '{}'", text::excerpt(kind)));
    return {};
}

// ---- Completion record -------------------------------------------------------------------

Result<CompleteManifest, json::ReadError> CompleteManifest::parse(std::string_view text) {
    return json::parse_record(text, CompleteManifest{}, read_complete, kRecordBounds);
}

// Judges the record by itself: nothing is compared with the run contract or with files on disk, so
// agreement between them is for the caller to establish.
ExportResult<void> validate_complete(const CompleteManifest& c) {
    using enum ExportErrorKind;
    if (c.format_version != 5 && c.format_version != 6)
        return fail(Mismatch, fmt::format("complete.json format_version {} wordt niet ondersteund", c.format_version));
    // The kind is Missing rather than Mismatch, so a record with another status is classed with
    // runs whose completion is absent.
    if (c.status != "complete") return fail(Missing, "complete.json status is niet 'complete'");
    if (c.png_files < 1 || c.png_files > kMaxPngFiles) return fail(Limit, "png_files buiten limiet");
    // Counted before any entry is looked at, so an oversized record costs nothing more.
    if (c.png_sha256.size() > kMaxPngFiles) return fail(Limit, "te veel png_sha256-items");
    if (!digest::is_sha256_hex(c.identity.body_model_sha256)) return fail(Invalid, "identity.body_model_sha256 ongeldig");
    // An absent digest passes, as a body run has none; one that is present must be well formed.
    // Whether it fits the set is not decided here.
    if (c.identity.equipment_preset_sha256 && !digest::is_sha256_hex(*c.identity.equipment_preset_sha256))
        return fail(Invalid, "identity.equipment_preset_sha256 ongeldig");
    // The map holds its cell paths in byte order: the first faulty one is reported.
    for (const auto& [cell, digest] : c.png_sha256) {
        // Tested before the ending and the digest, so a key that breaks several rules is reported
        // as UnsafePath.
        if (Result<std::string> path = portable_relative(cell); !path) return fail(UnsafePath, path.error());
        // The comparison is case-sensitive: a key ending in ".PNG" is refused.
        if (!cell.ends_with(".png"))
            return fail(Invalid, fmt::format("png_sha256-sleutel '{}' is geen .png", text::excerpt(cell)));
        // The loop variable `digest` has the same name as the namespace. This still compiles
        // because a name before :: is looked up among namespaces and types only, ignoring
        // variables.
        if (!digest::is_sha256_hex(digest))
            return fail(Invalid, fmt::format("png_sha256 voor '{}' is geen SHA-256 hex", text::excerpt(cell)));
    }
    return {};
}

Result<json::Value> complete_identity_json(const json::Value& render) {
    // Checks that the top level is an object before searching it, so a contract that is an array
    // or a number ends in the same failure as one without a project.
    const Value* project = render.is_object() ? render.find("project") : nullptr;
    if (!project) return Err("render.json mist project");

    // One source per member, looked up in this order; the first one missing
    // names the failure.
    struct Source {
        std::string_view member;
        const Value* within;    // the object the key is looked up in; null: `pointer` from the top
        std::string_view key;   // the key, or the JSON pointer
        std::string_view label; // the failure; empty: null when missing
    };
    // The row order decides only which missing source is reported first. Two rows use a pointer
    // because their value lies one level down, and only the preset digest has an empty label,
    // which makes it the one source allowed to be missing.
    const Source sources[] = {
        {"project_id", project, "id", "project.id"},
        {"project_name", project, "name", "project.name"},
        {"sex", &render, "sex", "sex"},
        {"set", &render, "set", "set"},
        {"body_model_sha256", nullptr, "/body_model/sha256", "body sha"},
        {"equipment_preset_sha256", nullptr, "/equipment_preset/sha256", ""},
        {"target", &render, "target", "target"},
        {"fps", &render, "fps", "fps"},
        {"framing", &render, "framing", "framing"},
        {"pivot_source", &render, "pivot_source", "pivot"},
        {"near", &render, "near", "near"},
        {"far", &render, "far", "far"},
        {"clips", &render, "clips", "clips"},
        {"saved_maps", &render, "saved_maps", "maps"},
    };
    Value identity = Value::object();
    for (const Source& s : sources) {
        // Guards against a `project` that is there but is not an object: if it is a string, find
        // is skipped, the source counts as missing and the failure is "project.id".
        const Value* found = s.within ? (s.within->is_object() ? s.within->find(s.key) : nullptr)
                                      : render.at_pointer(s.key);
        if (!found && !s.label.empty()) return Err(std::string(s.label));
        // The conditional yields a new Value, so the source is copied and `render` stays as it
        // was. For a body run the preset pointer finds nothing and a null is stored under the key,
        // which read_identity later reads back as no digest.
        identity.set(std::string(s.member), found ? *found : Value());
    }
    return identity;
}

}  // namespace vtr::export_set
