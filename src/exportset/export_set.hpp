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
#include <variant>
#include <vector>

#include "project/camera.hpp"
#include "project/json.hpp"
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
std::string vtda_name(std::string_view sex, std::string_view settype);
// One atlas PNG's file name: "{sex}-{settype}-{kind}-atlas.png".
std::string atlas_png_name(std::string_view sex, std::string_view settype, MapKind kind);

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

}  // namespace vtr::export_set
