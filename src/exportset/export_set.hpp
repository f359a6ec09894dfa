// Reading export sets and run folders back: the one error type of every
// export-set and atlas reader, the decoded map picture, bounded and confined
// reads, map decoding, the descriptor records, and the final verification of a
// finished export set. Called by the atlas writer, the resume code, the render
// worker and the 2D preview.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "project/camera.hpp"
#include "project/json.hpp"
#include "project/png.hpp"
#include "project/project.hpp"
#include "project/result.hpp"

namespace vtr::export_set {

// ---- Errors ---------------------------------------------------------------------

// The class of an ExportError; the codes are stable.
enum class ExportErrorKind : std::uint8_t {
    Missing = 0,      // a required file, entry, descriptor or completion is absent
    Mismatch = 1,     // content disagrees with the contract or another record; unsupported version
    Io = 2,           // the file system refused; the OS text is the message
    Invalid = 3,      // stored data is corrupt or malformed
    Limit = 4,        // a size or count limit is exceeded
    UnsafePath = 5,   // a path refused for safety
};

// The error of every export-set and atlas reader: the first failure found.
// Shown as its message alone; callers that wrap one keep only the message.
struct ExportError {
    ExportErrorKind kind = ExportErrorKind::Invalid;
    std::string message;  // complete Dutch text
};

template <class T>
using ExportResult = Result<T, ExportError>;

// The failure of an ExportResult.
inline Unexpected<ExportError> fail(ExportErrorKind kind, std::string message) {
    return Err(ExportError{kind, std::move(message)});
}

// ---- Decoded maps ------------------------------------------------------------------

// A decoded diffuse, normal or specular map: RGBA, rows top to bottom.
struct Rgba8Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;  // width * height * 4
};

// A decoded depth map in canonical form: per pixel (depth, alpha), both
// 0..65535; a pixel with alpha 0 has depth 0.
struct Depth16Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> samples;  // width * height * 2
};

using MapImage = std::variant<Rgba8Image, Depth16Image>;

// ---- Bounded reads and map decoding ----------------------------------------------
//
// Every file of a run folder or export set is read and every map PNG decoded
// through these functions. They keep no state and change nothing on disk.

// The map kind codes.
inline constexpr std::uint8_t kDiffuse = 0;
inline constexpr std::uint8_t kNormal = 1;
inline constexpr std::uint8_t kSpecular = 2;
inline constexpr std::uint8_t kDepth = 3;

// The whole file at `path` (links followed), never more than `limit` bytes: the
// size is taken from the metadata first and at most limit + 1 bytes are read.
// A file of exactly `limit` bytes is read. Fails with kind Io and the OS text
// (missing, metadata, open, read), Io "geen regulier bestand: {path}" (a folder,
// FIFO, device; a FIFO never blocks), or Limit "{path} groter dan {limit} bytes".
ExportResult<std::vector<std::uint8_t>> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit);

// Succeeds when `path` itself is a regular file (not a symbolic link) whose
// canonical path lies below the canonical `root`, component by component.
// Fails with Io and the OS text (metadata, canonicalisation), UnsafePath
// "symlink geweigerd: {path}", Io "geen regulier bestand: {path}" or
// UnsafePath "pad verlaat runmap: {path}". A hard link is a regular file.
ExportResult<void> verify_regular_file(const std::filesystem::path& path, const std::filesystem::path& root);

// Decodes one map PNG of the expected size with the content rules of its kind
// (kDiffuse..kDepth): diffuse, normal and specular must be stored as 8-bit
// RGBA and become Rgba8Image (normals must have length 0.85..1.15 where alpha
// is not 0 and be black where it is; specular pixels must have R = G = B);
// depth is decoded by decode_depth_native in `format` and becomes a canonical
// Depth16Image. `format` matters only for depth. The decoder may use twice the
// decoded size, at least 64 MiB. Fails with Limit "PNG-afmetingen buiten
// limiet" (a side outside 1..max_side, before the bytes are looked at) or
// Invalid: "PNG header: {}", "PNG-afmetingen {}x{} wijken af van target {}x{}",
// "RGBA8-map heeft onverwacht kleurtype/bitdiepte", "PNG buffergrootte onbekend
// of te groot", "PNG data: {}", "PNG buffergrootte klopt niet", "specular
// RGB-kanalen zijn niet gelijk", "normal lengte {} buiten tolerantie",
// "transparante normal heeft niet-nul RGB", or a depth error.
ExportResult<MapImage> decode_map_sized(std::span<const std::uint8_t> png, std::uint8_t kind, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t max_side, const DepthFormat& format);

// decode_map_sized's checks and failures (for depth also decode_depth_native's)
// without keeping the pixels: the image is decoded and checked a row at a
// time, so checking an atlas holds one row of it. A row that breaks a rule
// is reported before a decoding failure further on.
ExportResult<void> check_map_sized(std::span<const std::uint8_t> png, std::uint8_t kind, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t max_side, const DepthFormat& format);

// check_map_sized over a PNG read as it comes, so a map can be checked while
// it is being written.
ExportResult<void> check_map_stream(const png::ByteSource& png, std::uint8_t kind, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t max_side, const DepthFormat& format);

// The raw pixel bytes of a depth PNG exactly as stored in `format` (grey +
// alpha for Gray, RGBA otherwise; 16-bit samples most significant byte first),
// width * height * bytes_per_pixel() bytes, after checking that they convert to
// canonical depth. Fails like decode_map_sized, or with Invalid "depth-map moet
// {encoding} {bits}-bit zijn", "depth buffergrootte klopt niet" or an error of
// canonical_depth.
ExportResult<std::vector<std::uint8_t>> decode_depth_native(std::span<const std::uint8_t> png, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t max_side,
                                                            const DepthFormat& format);

// Raw depth pixels in `format` as canonical (depth, alpha) pairs, two values
// per whole pixel; trailing bytes short of a pixel are ignored. Fails with
// Invalid and the text of DepthFormat::decode_pixel (rgb_bands band order), or
// "transparante depth heeft niet-nul gray" when a pixel of alpha 0 holds
// anything but zeros.
ExportResult<std::vector<std::uint16_t>> canonical_depth(std::span<const std::uint8_t> raw, const DepthFormat& format);

// Raw depth pixels in `format` as a picture to look at: four bytes per whole
// pixel. Gray shows (g, g, g, a), the RGB encodings their stored colours; 16-bit
// samples are scaled to 8 bits with rounding. Cannot fail.
std::vector<std::uint8_t> depth_display_rgba(std::span<const std::uint8_t> raw, const DepthFormat& format);

// ---- Descriptor (.vtda) ------------------------------------------------------------
//
// The JSON descriptor beside an export set's four atlas PNGs: what was rendered,
// the depth encoding, the cell grid, the atlas files with their SHA-256, every
// clip, frame and view with its rectangle, and the run's render record. The
// records follow the file's key order. Reading and writing are pure; the values
// and the rules between them are checked by atlas::validate_vtda.

// The kind of one atlas map; the codes are stable.
enum class MapKind : std::uint8_t { Diffuse = 0, Normal = 1, Specular = 2, Depth = 3 };

// "diffuse", "normal", "specular", "depth": atlas file names and `maps` keys.
std::string_view map_kind_name(MapKind kind);

// The descriptor's file name: "{sex}-{settype}-atlas.vtda".
std::string vtda_name(Sex sex, std::string_view settype);
// One atlas PNG's file name: "{sex}-{settype}-{kind}-atlas.png".
std::string atlas_png_name(Sex sex, std::string_view settype, MapKind kind);

// The descriptor format version the writer puts; versions 2 to 5 are read.
inline constexpr std::uint32_t VTDA_FORMAT_VERSION = 5;

struct VtdaProject {
    std::string id;
    std::string name;
};

struct VtdaIdentity {
    std::string body_model_sha256;                       // 64 lower-case hex digits
    std::optional<std::string> equipment_preset_sha256;  // none for settype "body"
    CameraFraming framing;
    std::string pivot_source;  // kind name: neck, manual, fallback, bounds_center
    float near = 0;            // metres
    float far = 0;             // metres
    float camera_distance = 0; // metres, 10.0
    std::string normal_space;  // copied from render.json
    std::string depth;         // copied from render.json
};

// One atlas file.
struct VtdaMap {
    std::string file;    // atlas_png_name
    std::string sha256;  // of the PNG file's bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One view's rectangle in the atlases.
struct VtdaView {
    std::int32_t pitch = 0;  // whole degrees
    std::uint32_t yaw = 0;   // whole degrees
    std::uint32_t x = 0;     // pixels
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::optional<std::array<std::uint32_t, 2>> offset;  // rectangle inside the full cell; version 5
    std::optional<std::array<std::uint32_t, 2>> frame;   // full cell size; version 5
    std::optional<bool> empty;                           // the cell holds no pixel; version 5

    friend bool operator==(const VtdaView&, const VtdaView&) = default;
};

struct VtdaFrame {
    std::uint32_t index = 0;  // frame number within the clip
    std::vector<VtdaView> views;
};

struct VtdaClip {
    std::uint32_t source_index = 0;
    std::string name;
    std::string token;  // clip token of the cell paths
    std::uint32_t frame_count = 0;
    float duration = 0;  // seconds
    std::vector<VtdaFrame> frames;
};

// The run's render record, enough to verify a result folder without its run files.
struct VtdaExport {
    json::Value render;  // render.json's content; any JSON value, objects held sorted
    std::uint32_t passes = 0;
    std::map<std::string, std::string> png_sha256;  // cell path -> SHA-256
};

struct Vtda {
    std::uint32_t format_version = VTDA_FORMAT_VERSION;
    std::string sex;      // "male" or "female"
    std::string settype;  // "body" or the preset's token
    VtdaProject project;
    VtdaIdentity identity;
    std::uint32_t fps = 0;
    float depth_near = 0;  // metres
    float depth_far = 0;   // metres
    std::string depth_encoding;              // short name; version 2: the legacy text
    std::optional<std::uint64_t> depth_bits;  // from version 3
    std::uint32_t cell_width = 0;
    std::uint32_t cell_height = 0;
    std::vector<std::int32_t> pitches;
    std::vector<std::uint32_t> yaws;
    std::map<std::string, VtdaMap> maps;  // keyed by map kind name
    std::vector<VtdaClip> clips;          // in source order
    std::optional<VtdaExport> export_;    // key `export`; from version 4
    std::optional<bool> trimmed;          // from version 5
    std::optional<bool> semi_transparency;  // from version 5

    // Reads a whole descriptor text: keys of every record in any order, an
    // unknown or repeated key refused (the free maps `maps`, `png_sha256` and
    // the objects inside `render` keep a repeated key's last value), integers
    // within their widths, floats to the nearest f32, `null` for absent
    // optional keys. Fails with the first error in text order: its kind, the
    // reader's message, line and column. Checks no values or versions.
    static Result<Vtda, json::ReadError> parse(std::string_view text);

    // The descriptor text: two-space pretty JSON in key order ending in one
    // line feed; f32 fields as their shortest text, numbers inside `render` as
    // the shortest text of their double, free maps and render objects sorted.
    // Never fails; a non-finite float becomes null.
    std::string write_pretty() const;

    // The depth encoding of the depth atlas. Fails with kind Mismatch:
    // ".vtda: depth_bits past niet bij format_version" when depth_bits is
    // absent from version 3 on or present before it, or ".vtda: {}" with the
    // refusal of DepthFormat::from_manifest.
    ExportResult<DepthFormat> depth_format() const;
};

// ---- Run records (render.json, complete.json) ------------------------------------
//
// The run contract `render.json` and the completion record `complete.json` as
// they are read back to verify a finished run. The render worker writes more
// keys than these records list: they are read past and dropped, except inside
// `framing` and inside the completion record's `atlas` block, which refuse
// them. Every record refuses a repeated key and reports the first missing
// required key in record order; an optional key absent or null is none. The
// array form of a record is not accepted: nothing writes it. Fields are
// listed in record order.

struct ProjectRef {
    std::string id;    // 1..128 bytes
    std::string name;  // at most 256 bytes, may be empty

    friend bool operator==(const ProjectRef&, const ProjectRef&) = default;
};

struct SourceRef {
    std::string path;    // the body model's project-relative path
    std::string sha256;  // 64 lower-case hex digits

    friend bool operator==(const SourceRef&, const SourceRef&) = default;
};

struct PresetRef {
    std::string name;    // equals the run's set
    std::string sha256;  // the preset's fingerprint, 64 lower-case hex digits

    friend bool operator==(const PresetRef&, const PresetRef&) = default;
};

// One rendered clip of a run, in render order.
struct ClipRecord {
    std::string name;          // at most 256 bytes
    std::string token;         // the clip token of the cell paths
    std::uint32_t frames = 0;  // at least 1
    float duration = 0;        // seconds, finite, not negative

    friend bool operator==(const ClipRecord&, const ClipRecord&) = default;
};

// Where the camera pivot of a run came from.
struct PivotSourceJson {
    std::string kind;  // "manual", "bounds_center", "fallback" or "neck"
    std::optional<std::uint64_t> joint_index;
    std::optional<std::string> joint_name;
    std::optional<std::string> reason;  // why a fallback pivot was used

    friend bool operator==(const PivotSourceJson&, const PivotSourceJson&) = default;
};

// The run contract as read back.
struct RenderManifest {
    std::uint32_t format_version = 0;  // 5 or 6 pass validation
    std::string status;                // "incomplete" or "complete"
    ProjectRef project;
    std::string sex;  // "male" or "female"
    std::string set;  // "body" or the preset's name
    SourceRef body_model;
    std::optional<PresetRef> equipment_preset;  // none exactly for the body set
    std::array<std::uint32_t, 2> target{};      // cell width, height in pixels
    std::uint32_t fps = 0;
    std::uint32_t highres_scale = 0;  // 8
    CameraFraming framing;
    PivotSourceJson pivot_source;
    float near = 0;        // metres
    float far = 0;         // metres
    float depth_near = 0;  // metres, equals near
    float depth_far = 0;   // metres, equals far
    std::string depth_encoding;               // version 6: a short name; version 5: the legacy text
    std::optional<std::uint64_t> depth_bits;  // version 6: 8 or 16
    float camera_distance = 0;                // metres, 10
    std::vector<std::int32_t> pitches;        // whole degrees
    std::vector<std::uint32_t> yaws;          // whole degrees
    std::vector<std::string> pass_order;
    std::vector<std::string> saved_maps;
    std::vector<ClipRecord> clips;
    std::uint32_t images = 0;     // not checked here
    std::uint32_t passes = 0;     // not checked here
    std::uint32_t png_files = 0;  // cell PNG files of the run

    // Reads one JSON document whose top level is the contract object: unknown
    // keys skipped (a fourth key inside `framing` refused), integers within
    // their widths and written without fraction, floats to the nearest f32,
    // only white space after the object. Fails with the first fault in text
    // order: the reader's text ("missing field `{}`", "duplicate field `{}`",
    // "invalid type: ...", ...) with line and column. Checks no values.
    static Result<RenderManifest, json::ReadError> parse(std::string_view text);

    // The run's depth encoding: DepthFormat::from_manifest of depth_bits and
    // depth_encoding (its refusal as kind Mismatch, text unchanged), then
    // Mismatch "depth_bits past niet bij render.json-schema" when depth_bits is
    // present before version 6 or absent from version 6 on.
    ExportResult<DepthFormat> depth_format() const;

    friend bool operator==(const RenderManifest&, const RenderManifest&) = default;
};

// Checks a contract step by step in its fixed order and returns the first
// failure (kind and Dutch message): version, status, sex, set, target, fps,
// highres scale, framing, the depth range compared exactly with the framing's,
// depth format, camera distance, pitches, yaws, pass order, saved maps, clip
// count and each clip, png_files, body digest and path, project id and name,
// preset against set, pivot kind. Pure.
ExportResult<void> validate_render(const RenderManifest& render);

// What a completed run rendered: copies of the contract's values.
struct CompleteIdentity {
    std::string project_id;
    std::string project_name;
    std::string sex;
    std::string set;
    std::string body_model_sha256;
    std::optional<std::string> equipment_preset_sha256;  // none for the body set
    std::array<std::uint32_t, 2> target{};               // cell width, height in pixels
    std::uint32_t fps = 0;
    CameraFraming framing;
    PivotSourceJson pivot_source;
    float near = 0;  // metres
    float far = 0;   // metres
    std::vector<ClipRecord> clips;
    std::vector<std::string> saved_maps;

    friend bool operator==(const CompleteIdentity&, const CompleteIdentity&) = default;
};

// One atlas of a completed run.
struct AtlasMapRef {
    std::string file;    // atlas PNG file name in the run folder
    std::string sha256;  // of that file, lower-case hex

    friend bool operator==(const AtlasMapRef&, const AtlasMapRef&) = default;
};

// The descriptor and the atlases of a completed run.
struct AtlasRef {
    std::string vtda;         // descriptor file name in the run folder
    std::string vtda_sha256;  // of the descriptor file, lower-case hex
    std::map<std::string, AtlasMapRef> maps;  // keyed by map kind name

    friend bool operator==(const AtlasRef&, const AtlasRef&) = default;
};

// The completion record as read back.
struct CompleteManifest {
    std::uint32_t format_version = 0;  // 5 or 6
    std::string status;                // "complete"
    CompleteIdentity identity;
    std::uint32_t passes = 0;
    std::uint32_t png_files = 0;                    // cell PNG files of the run
    std::map<std::string, std::string> png_sha256;  // cell path -> SHA-256; a repeated path keeps its last value
    AtlasRef atlas;

    // Reads one JSON document whose top level is the record object, with the
    // contract's reading rules; unknown keys of the record and its identity
    // are skipped, those of `atlas` and its `maps` entries refused with
    // "unknown field `{}`, expected {}". Fails with the reader's text, line
    // and column. Checks no values.
    static Result<CompleteManifest, json::ReadError> parse(std::string_view text);

    friend bool operator==(const CompleteManifest&, const CompleteManifest&) = default;
};

// Checks a completion record in order and returns the first failure: version
// 5 or 6 (Mismatch), status "complete" (Missing), png_files 1..500000 and at
// most 500000 cell digests (Limit), the identity's digests (Invalid), then per
// cell path in byte order: portable_relative (UnsafePath, its message), the
// ".png" ending and the digest (Invalid). Pure.
ExportResult<void> validate_complete(const CompleteManifest& complete);

// The `identity` block of complete.json from the parsed run contract: a new
// object holding deep copies of the contract's project id and name, sex, set,
// body digest, preset digest (null when there is none), target, fps, framing,
// pivot source, near, far, clips and saved maps, keys in byte order. Nothing
// is converted or checked. Fails with the short label of the first source
// missing: "render.json mist project", "project.id", "project.name", "sex",
// "set", "body sha", "target", "fps", "framing", "pivot", "near", "far",
// "clips", "maps".
Result<json::Value> complete_identity_json(const json::Value& render);

}  // namespace vtr::export_set
