// The geometry of an export set and the writing of its atlases: the atlas
// grid (one row per rendered frame, 60 view columns pitch-major), trimming and
// packing, the descriptor builder and validator, and the streamed atlas PNGs.
// Called by the render contract, the render worker and the export-set reader.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exportset/export_set.hpp"
#include "project/digest.hpp"
#include "project/json.hpp"
#include "project/png.hpp"
#include "project/production.hpp"
#include "project/result.hpp"

namespace vtr::atlas {

// The descriptor records and the file names of a set live with the export-set
// readers; the atlas code names them as its own.
using export_set::atlas_png_name;
using export_set::MapKind;
using export_set::map_kind_name;
using export_set::Vtda;
using export_set::VtdaClip;
using export_set::VtdaExport;
using export_set::VtdaFrame;
using export_set::VtdaIdentity;
using export_set::VtdaMap;
using export_set::VtdaProject;
using export_set::VtdaView;
using export_set::vtda_name;

// The view grid: column = pitch index * 12 + yaw index.
inline constexpr std::array<std::int32_t, 5> PITCHES{-60, -30, 0, 30, 60};  // whole degrees
inline constexpr std::array<std::uint32_t, 12> YAWS{0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330};
inline constexpr std::uint32_t COLUMNS = 60;

// The largest atlas side, the decoded size a set may have to be loaded
// (width * height * 16 bytes) and the largest descriptor file a set may have.
inline constexpr std::uint64_t MAX_ATLAS_SIDE = 16384;
inline constexpr std::uint64_t MAX_LOAD_BYTES = 2147483648ull;
inline constexpr std::uint64_t MAX_VTDA_BYTES = 64ull * 1024 * 1024;
// A set name as long as an equipment name may be (64 bytes): the size bound
// of a plan whose set is not known.
inline constexpr std::string_view kLongestSetName = "ssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss";

// The grid of one atlas. Copied by value.
struct AtlasLayout {
    std::uint32_t cell_width = 0;   // pixels, 1..256
    std::uint32_t cell_height = 0;  // pixels, 1..256
    std::uint32_t columns = 60;     // always 60: 5 pitches x 12 yaws
    std::uint32_t rows = 0;         // frame rows of all clips, at least 1
    std::uint32_t width = 0;        // atlas pixels, at most 16384
    std::uint32_t height = 0;       // atlas pixels, at most 16384

    // The grid layout for `rows` frames of cells of the given size. Fails with
    // "atlascel moet 1–256 pixels per as zijn", "atlas zonder rijen" or
    // "atlas zou {}×{} pixels worden (…)" when the grid exceeds 16384 pixels.
    static Result<AtlasLayout> make(std::uint32_t cell_width, std::uint32_t cell_height, std::uint32_t rows);

    // The layout of a planned render: the frame counts of all clips summed
    // ("te veel frames voor de atlas" on overflow), then make(). A plan whose
    // finished set could never be opened again is refused as well: a grid
    // above 2 GiB decoded ("atlasset zou te groot worden om te laden (…)") or
    // a descriptor that could outgrow its 64 MiB read limit (".vtda zou
    // groter dan 64 MiB worden (…)"), judged from a bound of the descriptor of
    // this plan: its clip names and tokens, the sex and set name given (by
    // default the longest there can be) and the numbers its grid can write.
    static Result<AtlasLayout> for_plan(const std::vector<production::ClipPlan>& clips, std::uint32_t cell_width,
                                        std::uint32_t cell_height, Sex sex = Sex::Female,
                                        std::string_view set = kLongestSetName);

    // The grid view of the cell at `row`, `col` (col below 60): its pitch and
    // yaw, the whole cell as rectangle, offset, frame and empty absent.
    VtdaView cell(std::uint32_t row, std::uint32_t col) const;

    friend bool operator==(const AtlasLayout&, const AtlasLayout&) = default;
};

// Where one view's pixels lie in the atlases. Untrimmed: the whole grid cell,
// offset (0, 0), not empty.
struct ViewRect {
    std::uint32_t x = 0;  // atlas pixels
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::array<std::uint32_t, 2> offset{};  // top-left corner inside the full cell
    bool empty = false;                     // no content: x, y, w, h and offset all 0
};

using BoxSize = std::array<std::uint32_t, 2>;  // (w, h)
using BoxPosition = std::array<std::uint32_t, 2>;  // (x, y)

// Shelf packing: one shelf per input row, boxes left to right in input order.
struct Packing {
    std::vector<std::vector<BoxPosition>> positions;  // per input row, per box
    std::uint32_t width = 1;                          // at least 1
    std::uint32_t height = 1;                         // at least 1
};

// Places every box of a row on one shelf below the previous one (sums
// saturate at 2^32 - 1); the size is the widest shelf by the shelves' total
// height, at least 1x1. Never fails.
Packing pack(const std::vector<std::vector<BoxSize>>& rows);

// The descriptor of a finished run, version 5, built from its render contract
// (read through JSON pointers), the planned clips, the layout whose width and
// height the atlases have, one list of 60 rectangles per frame row, and the
// SHA-256 of each written atlas by kind name. `export` is left absent and
// `trimmed` false for the atlas writer to fill in. Fails with "render.json
// mist {}", "{} is geen tekst" (the pointer), "fps", "atlas-digest ontbreekt",
// the framing reader's text or the depth format's refusal. Fewer rectangle
// rows than frames, or fewer than 60 in a row, is a broken caller.
Result<Vtda> build_vtda(const json::Value& render, const std::vector<production::ClipPlan>& clips,
                        const AtlasLayout& layout, const std::vector<std::vector<ViewRect>>& rects, Sex sex,
                        std::string_view settype, const std::map<std::string, std::string>& hashes);

// Checks a parsed descriptor completely, rule by rule in a fixed order, and
// returns the layout its atlas images must have: the descriptor's cells, 60
// columns, one row per frame, and the packed size (version 5) or the grid
// size (versions 2 to 4). `file_name` is the descriptor's own file name. The
// first failing rule gives its kind and message.
export_set::ExportResult<AtlasLayout> validate_vtda(const Vtda& vtda, std::string_view file_name);

// ---- Reading a finished set ------------------------------------------------------
//
// A finished export set opened from disk and verified, and its atlases decoded
// so that single cells can be cut back out at their full cell size. Opened by
// the render worker after writing a run, by the export-run check and recovery,
// and by the 2D preview. Nothing here writes a file.

using export_set::ExportResult;
using export_set::MapImage;

// The largest atlas PNG a set may have.
inline constexpr std::uint64_t MAX_ATLAS_FILE_BYTES = 4294967296ull;

struct LoadedAtlas;

// An opened set whose descriptor is valid and whose four atlases are present,
// regular files inside the folder, of the recorded SHA-256 and with PNG
// headers of the layout's size and the expected colour type and bit depth.
struct AtlasSet {
    Vtda vtda;
    std::filesystem::path folder;  // canonical folder holding the descriptor
    AtlasLayout layout;            // from validate_vtda; every atlas has its width and height
    Sex sex = Sex::Male;           // the descriptor's sex, checked by validate_vtda

    // Opens the one descriptor of `folder`: the entry whose UTF-8 name ends in
    // "-atlas.vtda". Fails with Io and the listing's OS text, Missing "geen
    // .vtda in deze exportmap", Mismatch "meer dan één .vtda in deze
    // exportmap", or an error of open().
    static ExportResult<AtlasSet> open_run(const std::filesystem::path& folder);

    // Opens the descriptor at `path` and verifies the set. Fails with the first
    // of: Io ".vtda zonder map", the OS text of making the folder canonical,
    // Io "ongeldige .vtda-naam"; the errors of verify_regular_file and of
    // read_bounded_file (64 MiB); Invalid ".vtda is geen UTF-8", ".vtda: {}"
    // (the reader's text with line and column); validate_vtda's error; then per
    // atlas (diffuse, normal, depth, specular) verify_regular_file's error, Io
    // (OS text), Limit "{path} groter dan {limit} bytes" (the limit read_map
    // names; checked before reading) or Invalid "checksum mismatch voor
    // '{file}'" (the file is hashed in pieces, never held whole), Invalid "atlas
    // PNG header: {}", Vtda::depth_format's error, or Invalid "{kind} atlas:
    // afmetingen of kleurtype wijken af van .vtda". Pixels are never decoded.
    static ExportResult<AtlasSet> open(const std::filesystem::path& path);

    // open_run() and check() in one, each atlas read from disk once: hashed,
    // its header checked and its pixels checked from the same bytes, the four
    // atlases at once. What a finished render verifies before its cells go.
    // Fails with open_run's errors up to the descriptor, check()'s size
    // limit, then the first atlas's (in the order diffuse, normal, depth,
    // specular) of read_map, the header errors of open() and the decoders'.
    // An atlas whose recorded SHA-256 is in `decoded` (AtlasOutput::checked:
    // its bytes passed these checks as they were written) is hashed and its
    // header checked, but not decoded again.
    static ExportResult<AtlasSet> open_run_checked(const std::filesystem::path& folder,
                                                   const std::set<std::string>& decoded = {});

    // The whole file of one atlas, read again and verified against its
    // recorded SHA-256. Fails with the errors of verify_regular_file and
    // read_bounded_file, whose limit is what a PNG of the layout's size can
    // take (every row stored uncompressed at 8 bytes a pixel, twice over, plus
    // 1 MiB; at most 4 GiB), or Invalid "checksum mismatch voor '{file}'".
    ExportResult<std::vector<std::uint8_t>> read_map(MapKind kind) const;

    // Reads, verifies and decodes all four atlases (each read afresh). Fails
    // before reading anything with Limit "atlasset te groot om te laden ({}
    // bytes gedecodeerd)" when width * height * 16 exceeds MAX_LOAD_BYTES, or
    // with the first error of read_map, decode_depth_native and
    // decode_map_sized.
    ExportResult<LoadedAtlas> load() const;

    // load()'s checks and failures without keeping its result: the four
    // atlases are read afresh and checked at once, each a row at a time
    // (export_set::check_map_sized), so no decoded atlas is held; the first
    // failure in load()'s order is returned.
    ExportResult<void> check() const;
};

// A set with its decoded atlases.
struct LoadedAtlas {
    Vtda vtda;
    std::filesystem::path folder;
    AtlasLayout layout;
    std::map<std::string, MapImage, std::less<>> maps;  // by kind name: Rgba8Image, depth a Depth16Image
    std::vector<std::uint8_t> depth_display;           // RGBA8 picture of the depth atlas, layout size

    // The view of a cell, the clip addressed by its token. Fails with Missing
    // "clip '{}' niet in .vtda", "frame {} niet in clip '{}'" or "hoek p{} y{}
    // niet in .vtda".
    ExportResult<VtdaView> view(std::string_view token, std::uint32_t frame, std::int32_t pitch,
                                std::uint32_t yaw) const;

    // One cell of one map at its full cell size (the view's `frame`, else its
    // rectangle's size); what the rectangle does not cover is transparent
    // black, or (0, 0) depth pairs. Fails as view().
    ExportResult<MapImage> cell(std::string_view token, std::uint32_t frame, std::int32_t pitch, std::uint32_t yaw,
                                MapKind kind) const;

    // The display picture of one depth cell at full cell size (RGBA8); the
    // uncovered part shows the display colour of an all-zero stored pixel.
    // Fails as view() or Vtda::depth_format.
    ExportResult<std::vector<std::uint8_t>> depth_display_cell(std::string_view token, std::uint32_t frame,
                                                               std::int32_t pitch, std::uint32_t yaw) const;
};

// Re-expands one cell of an RGBA8 atlas (rows `source_width` pixels long):
// the full cell filled with `background`, the view's rectangle copied in at
// its offset unless the view is empty. The view must fit the atlas and the
// full cell: validate_vtda made sure of that.
std::vector<std::uint8_t> paste_full(std::span<const std::uint8_t> source, std::uint32_t source_width,
                                     const VtdaView& view, std::array<std::uint8_t, 4> background);

// ---- Atlas writing -------------------------------------------------------------------
//
// A finished render's verified cell PNGs become four atlas PNGs, one per map
// kind, and the descriptor, all published into the run folder without
// replacing a file. Runs on the render worker thread after its IO thread has
// finished; nothing larger than one shelf of one atlas and one decoded cell is
// held in memory, and no written file is read back.

// PNG bytes of the cells this attempt encoded, by cell path; the buffers are
// shared, immutable copies.
using CellPngs = std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>>;

// What the render worker lends to atlas writing for one call; nothing here
// owns or changes what it refers to.
struct AtlasWriteContext {
    std::filesystem::path run_dir;                    // holds the cell files, receives the atlases
    const json::Value& render;                        // the render contract (render.json)
    const production::Plan& plan;                     // clips in plan order, passes, png_files
    Sex sex;
    std::string_view settype;                         // "body" or the preset's name
    const std::map<std::string, std::string>& verified;  // cell path -> SHA-256 of every loose PNG of the run
    const std::atomic<bool>& cancel;                  // set by the GUI thread at any time
    const CellPngs& memory_pngs;                      // cells encoded by this attempt
    std::uint32_t cell_width = 0;                     // pixels, 1..256
    std::uint32_t cell_height = 0;                    // pixels, 1..256
    std::uint32_t attempt = 0;                        // for quarantine names
    bool trim = false;                                // crop cells to their content
};

// Called with each progress text of atlas writing.
using Progress = std::function<void(std::string_view)>;

// The decoded pixels of one cell map, rows from the top without gaps:
// 8-bit RGBA for diffuse, normal and specular; for depth the bytes exactly as
// the cell's PNG stores them in the render's depth format (16-bit samples
// big-endian). The bytes come from `memory_pngs` when it holds the cell
// (never from disk then), else from the cell file in the run folder (8 MiB at
// most), and must have the journaled SHA-256. Fails with the message of
// production::output_path, "ongeldig PNG-pad", "atlas: {} ontbreekt in de
// checksums", "atlas: checksum van {} (geheugen) klopt niet", "atlas: {}
// ontbreekt op schijf (checkpoint/legacy)", the message of a refused or
// unreadable cell file, "atlas: checksum van {} klopt niet meer", the depth
// format's refusal, or "atlas: {}: {}" with the decoder's message ({}: the
// cell path). Nothing is cached between calls.
Result<std::vector<std::uint8_t>> load_cell(const AtlasWriteContext& ctx, std::string_view clip_token,
                                            std::uint32_t frame, std::int32_t pitch, std::uint32_t yaw,
                                            MapKind kind);

// Writes one complete atlas PNG of `kind` into `out`, one frame row (shelf) at
// a time: `layout` gives the size, `views` one list of 60 rectangles per
// frame row of the plan. Diffuse carries an sRGB chunk; depth is stored in
// the render's depth format. Sends "atlas {kind} · rij {i}/{rows}" before
// rows 1, 9, 17, ... and checks the cancel flag before every row. Fails with
// the depth format's refusal (before anything is written), "geannuleerd",
// "atlas: rechthoeken passen niet bij de atlas" (views that do not fit the
// layout or the cells), load_cell's message, the sink's text or the
// encoder's; `out` may then hold a prefix of a PNG.
Status encode_atlas(const AtlasWriteContext& ctx, const AtlasLayout& layout,
                    const std::vector<std::vector<ViewRect>>& views, MapKind kind, const png::ByteSink& out,
                    const Progress& progress);

// The digest of the bytes written through it, over a file's write buffer or
// over nothing (to learn the digest a file would get without writing it).
class HashingWriter {
public:
    // Passes bytes on to `file`, which must outlive the writer.
    explicit HashingWriter(production::BufferedFile& file);
    // Hashes bytes and drops them.
    static HashingWriter discarding();

    // Hands the bytes to the file and hashes exactly those it took; fails with
    // the file's io error, hashing nothing. Returns the count taken.
    Result<std::size_t> write(std::span<const std::uint8_t> bytes);
    // Writes the file's buffer out; nothing over the discarding sink.
    Status flush();
    // The writer as a byte sink for encode_atlas; it must outlive the sink.
    png::ByteSink sink();
    // 64 lower-case hex digits of everything written. Taken once, last.
    std::string finish() &&;

private:
    explicit HashingWriter(production::BufferedFile* file) : file_(file) {}
    production::BufferedFile* file_;  // null: discarding
    digest::Sha256 hasher_;
};

// The published files of one run and their digests; the "atlas" member of
// complete.json.
struct AtlasOutput {
    std::string vtda;         // vtda_name(sex, settype)
    std::string vtda_sha256;  // 64 lower-case hex digits
    std::map<std::string, std::pair<std::string, std::string>> maps;  // kind name -> (atlas file, SHA-256); all four
    // SHA-256 of the atlases whose bytes were decoded, with every check that
    // opening the finished set makes, while they were written; not stored.
    std::set<std::string> checked;

    // {"maps": {kind: {"file", "sha256"}}, "vtda", "vtda_sha256"}, every
    // object's members in ascending key order.
    json::Value to_json() const;
};

// Publishes `bytes` as folder/name without replacing anything and returns
// their SHA-256: an existing regular file with the same digest is kept and
// nothing is written; anything else there (another content, a folder, a
// link) is first moved aside with resume::quarantine under `attempt`. Fails
// with quarantine's message or atomic_file's.
Result<std::string> publish_streamed(const std::filesystem::path& folder, std::string_view name,
                                     std::uint32_t attempt, std::span<const std::uint8_t> bytes);

// Turns the run's verified cells into the diffuse, normal, depth and specular
// atlases and then the descriptor, published in that order into run_dir like
// publish_streamed (an existing file of equal content is kept; a second call
// on the same run writes nothing). Sends "atlas · uitsnede bepalen", the atlas
// row texts and "atlas · {descriptor name}". With `trim` each cell is cropped
// to its content over its four maps, widened by 2 pixels and clamped to the
// cell. Fails with "te veel frames voor de atlas", AtlasLayout::make's
// message, "atlas: niet alle losse maps zijn geverifieerd" (verified does not
// hold exactly png_files entries), "geannuleerd", the messages of load_cell,
// encode_atlas, resume::quarantine, production::atomic_file and build_vtda,
// or "atlas-digest ontbreekt". Files published before a failure stay.
Result<AtlasOutput> write_atlases(const AtlasWriteContext& ctx, const Progress& progress);

// A render that draws every cell afresh and does not trim knows its atlas
// grid before the first cell is drawn, so its four atlases are encoded while
// the cells are being rendered: each frame row as soon as its 60 views are
// encoded, into temporary files that take their names only in finish(). The
// bytes are those write_atlases would write. Used by the render worker.
class AtlasesInAdvance {
public:
    // Starts the four encoders of `ctx`'s atlases, each on a thread of its
    // own waiting for the cells; none (and nothing started) when `ctx` trims
    // or an atlas file already stands in the run folder, as write_atlases
    // must then compare or read every cell first. `ctx` is copied; what it
    // refers to must outlive the object: its `verified` map is read only by
    // finish(), `memory_pngs` only when finish() falls back on write_atlases.
    // Fails with write_atlases' layout messages.
    static Result<std::unique_ptr<AtlasesInAdvance>> start(const AtlasWriteContext& ctx);

    // Hands over the four files of view n of the plan's render order, in the
    // order diffuse, depth, normal, specular: every view once, on one thread.
    void add_view(std::size_t n, const std::array<std::shared_ptr<const std::vector<std::uint8_t>>, 4>& files);

    // Gives the atlases up: the encoders stop and remove their temporary
    // files. Returns once they have ended.
    void abandon();

    // The end of write_atlases for the views handed over: every cell must
    // have the digest ctx.verified holds for it ("atlas: {} ontbreekt in de
    // checksums", "atlas: checksum van {} (geheugen) klopt niet"), then the
    // atlases take their names in their order and the descriptor follows.
    // The progress texts held since start() are sent first. Fails as
    // write_atlases does.
    Result<AtlasOutput> finish(const Progress& progress);

    ~AtlasesInAdvance();  // abandons them unless finished

    struct State;
    explicit AtlasesInAdvance(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

}  // namespace vtr::atlas

// ---- Export run verification ------------------------------------------------------------
//
// The final check of a finished run folder, or of a promoted result folder:
// the render worker calls it before promoting its run, recovery before
// promoting a leftover one. It only reads. It lives here because a verified
// run may hold the loaded atlases.

namespace vtr::export_set {

// A run or result folder that holds a complete, consistent export set.
struct ExportRun {
    RenderManifest render;                   // the run contract, validated
    CompleteManifest complete;               // the completion record, validated
    std::optional<atlas::LoadedAtlas> atlas;  // present when the atlases were checked (no cell file left)
    std::filesystem::path dir;               // the folder, canonical

    // Verifies the folder at `path` (relative or through links): no
    // cancelled.json or failed.json; the records from the descriptor's export
    // block when the set opens and has one, else from render.json and
    // complete.json; both parsed, validated and compared by
    // identities_match; the digest counts; then every cell file against
    // png_sha256 when any cell file is left, else the set opened and loaded.
    // Fails with the first problem: Io (OS text, "runpad is geen map"),
    // Missing ("run is geannuleerd of mislukt; complete.json ontbreekt of is
    // ongeldig", "complete.json ontbreekt; de exportset is niet volledig",
    // "complete.json ontbreekt en er is geen .vtda; de exportset is niet
    // volledig", ".vtda bevat geen exportgegevens en complete.json ontbreekt",
    // "{file} ontbreekt", "PNG '{cell}' ontbreekt"), Invalid ("render.json:
    // {}", "complete.json: {}", "complete.json png_sha256 telt niet gelijk aan
    // png_files", "checksum mismatch voor '{cell}'"), Mismatch
    // (identities_match, "png_files in complete.json wijkt af van
    // render.json", complete_identity_json's text), Limit ("PNG '{cell}'
    // groter dan 8388608 bytes"), or the errors of the readers, validators and
    // the atlas set passed on.
    static ExportResult<ExportRun> open(const std::filesystem::path& path);

    // open()'s checks and failures for a caller that only needs to know the
    // folder verifies: the atlases are checked one at a time (AtlasSet::check)
    // and none is kept.
    static ExportResult<void> check(const std::filesystem::path& path);

    // check() of a run whose set the caller opened with
    // AtlasSet::open_run_checked and has not let go of since (it holds the
    // run's lock): that set stands in for opening and checking the atlases
    // again, so they are read once in all.
    static ExportResult<void> check(const std::filesystem::path& path, const atlas::AtlasSet& checked);
};

// Compares the contract with the completion record, in this order, each a
// Mismatch: "project.id mismatch", "project.name mismatch", "sex mismatch",
// "set mismatch", "body_model sha256 mismatch", "target mismatch", "fps
// mismatch", "framing mismatch", "near/far mismatch", "saved_maps mismatch",
// "atlas.vtda naam/sha256 ongeldig", "atlas.maps moet vier maps bevatten",
// per kind in the order diffuse, normal, depth, specular "atlas mist {kind}"
// and "atlas-bestandsnaam/sha256 ongeldig", "clips length mismatch", "clip
// inventory mismatch" (token, frames, name), "pivot_source mismatch" (kind
// only), "equipment preset sha256 mismatch". Digests are checked for form
// only.
ExportResult<void> identities_match(const RenderManifest& render, const CompleteManifest& complete);

// The bytes of the record file run/name: Missing "{name} ontbreekt" when its
// metadata cannot be read (links followed), verify_regular_file's errors (a
// link, not a regular file, outside the folder), then read_bounded_file's
// with a limit of 32 MiB.
ExportResult<std::vector<std::uint8_t>> read_manifest_file(const std::filesystem::path& run, std::string_view name);

}  // namespace vtr::export_set
