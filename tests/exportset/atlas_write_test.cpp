/*
 * Checks that a run's separate map PNGs come back byte for byte from the four atlases and
 * descriptor built out of them, and that bad input ends in a fixed error text. CellRun invents the
 * cells: add_cells draws each map, notes its digest in `verified` and its stored bytes in
 * `pixels`, and puts the PNG on disk or in memory. context() hands that state to the code under
 * test, and expected_atlas rebuilds the wanted picture from `pixels` and the descriptor's views.
 * So cells are added first, then damaged if the test needs it, then written. Later tests cover
 * trimming, depth formats, failing sinks, hashing and the JSON record.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exportset/atlas.hpp"
#include "project/files.hpp"
#include "support/testdata.hpp"
#include "support/vtda_fixture.hpp"

namespace vtr::atlas {
namespace {

namespace fs = std::filesystem;
using production::ClipPlan;

// Drives both the making and the checking of cells, so every map of a cell exists before a write.
// hand_over passes the maps in another order, so the two lists are not interchangeable.
constexpr MapKind kMapKinds[] = {MapKind::Diffuse, MapKind::Normal, MapKind::Depth, MapKind::Specular};

// An inclusive rectangle of content inside a cell.
struct Rect {
    // Both ends belong to the content: {0, 0, 2, 2} is 3x3 pixels. Parts that fall outside the
    // cell are simply not drawn by cell_png.
    std::uint32_t x0, y0, x1, y1;
};
// Which part of the cell at (frame row, column) holds content; none: empty.
using Content = std::function<std::optional<Rect>(std::uint32_t row, std::uint32_t col)>;
// Where a cell's PNG is kept.
enum class Place { Checkpoint, Legacy, Memory };

using testing::bytes_of;

// A run folder whose cells are made up: every map of a cell carries content
// in the same rectangle, with values that differ per pixel and per cell.
struct CellRun {
    testing::TempDir dir;
    production::Plan plan;
    json::Value render;
    // Cell path to the SHA-256 hex of its PNG. Tests break a run by changing an entry here or by
    // changing the bytes it stands for.
    std::map<std::string, std::string> verified;
    CellPngs memory;
    // Seen live by a running write: a progress callback sets it mid-call and the call then ends.
    // Being atomic, it also makes CellRun impossible to copy.
    std::atomic<bool> cancel{false};
    std::uint32_t cell_width;
    std::uint32_t cell_height;
    DepthFormat depth;
    // Filled by add_cells alone. A later keep() replaces the PNG and its digest but leaves this
    // entry, so expected_atlas fits only cells that were not kept again.
    std::map<std::string, std::vector<std::uint8_t>> pixels;  // cell path -> stored pixel bytes

    // The contract's depth fields are overwritten with `format`, because the depth cells are
    // encoded in that format and the reader goes by the contract. plan.png_files is left for
    // add_cells, which knows how many maps there are.
    CellRun(std::vector<ClipPlan> clips, std::uint32_t w, std::uint32_t h, DepthFormat format = {DepthEncoding::Gray, 16})
        : cell_width(w), cell_height(h), depth(format) {
        plan.clips = std::move(clips);
        render = test::render_contract(plan.clips);
        render.set("depth_bits", format.bits);
        render.set("depth_encoding", std::string(depth_encoding_name(format.encoding)));
        render.set("depth", format.description());
        std::uint32_t frames = 0;
        for (const ClipPlan& c : plan.clips) frames += c.frames;
        // Each frame has 60 views, 12 yaws at 5 pitches, the same 60 columns an atlas row has.
        // Clips of 12 and 8 frames give 20 * 60 = 1200 images.
        plan.images = frames * 60;
        plan.passes = plan.images * 6;
    }

    // `attempt` ends up in the name of files moved aside: attempt 2 gives "corrupt-a002". The run
    // must outlive whatever works from this context, since the cancel flag is shared with it and
    // not copied.
    AtlasWriteContext context(bool trim, std::uint32_t attempt = 0) const {
        return {dir.path(), render, plan, Sex::Male, "body", verified, cancel, memory, cell_width, cell_height,
                attempt, trim};
    }

    std::string key(std::uint32_t row, std::uint32_t col, MapKind kind) const {
        // Twelve columns share a pitch and step through the yaws: column 14 is pitch 14 / 12 = 1
        // and yaw 14 % 12 = 2, both counted from 0. The same string names the cell in `verified`,
        // `memory`, `pixels` and on disk.
        auto [clip, frame] = frame_of(row);
        return production::output_path(Sex::Male, "body", plan.clips[clip].token, frame, PITCHES[col / 12],
                                       YAWS[col % 12], map_kind_name(kind))
            ->string();
    }

    // Turns an atlas row into a clip and a frame within it by taking off the clip lengths in
    // order. With clips of 12 and 8 frames, row 13 passes the first clip and becomes clip 1, frame
    // 1.
    std::pair<std::size_t, std::uint32_t> frame_of(std::uint32_t row) const {
        for (std::size_t c = 0; c < plan.clips.size(); ++c) {
            if (row < plan.clips[c].frames) return {c, row};
            row -= plan.clips[c].frames;
        }
        // A row past the last frame falls back to the first frame and so would name an existing
        // cell. Callers keep below rows().
        return {0, 0};
    }

    std::uint32_t rows() const {
        std::uint32_t n = 0;
        for (const ClipPlan& c : plan.clips) n += c.frames;
        return n;
    }

    // The PNG of one map of a cell with content in `rect`.
    std::vector<std::uint8_t> cell_png(std::uint32_t row, std::uint32_t col, MapKind kind,
                                       std::optional<Rect> rect) const {
        // Both buffers start out empty, so a pixel outside the content stays zero in the colour
        // maps and a default sample in the depth map. That is what lets the trimming tests tell
        // content from background.
        const std::size_t n = std::size_t{cell_width} * cell_height;
        std::vector<std::uint8_t> rgba(n * 4, 0);
        std::vector<production::DepthSample> samples(n);
        for (std::uint32_t y = 0; y < cell_height; ++y) {
            for (std::uint32_t x = 0; x < cell_width; ++x) {
                if (!rect || x < rect->x0 || x > rect->x1 || y < rect->y0 || y > rect->y1) continue;
                std::uint8_t* p = &rgba[(y * cell_width + x) * 4];
                // Wraps at 256. For row 1, column 2, x 3, y 4 it is 7 + 6 + 39 + 20 + 1 = 73.
                // Where it wraps to 0 the pixel still counts as content, because the maps that use
                // it set a non-zero alpha.
                const auto v = static_cast<std::uint8_t>(row * 7 + col * 3 + x * 13 + y * 5 + 1);
                switch (kind) {
                case MapKind::Diffuse: p[0] = v; p[1] = static_cast<std::uint8_t>(x * 17); p[2] = static_cast<std::uint8_t>(y); p[3] = 255; break;
                // Depends on x alone, alternating between 127 and 128, so normal cells differ from
                // each other by their rectangle and not by their values.
                case MapKind::Normal: p[0] = static_cast<std::uint8_t>(127 + x % 2); p[1] = 128; p[2] = 255; p[3] = 255; break;
                case MapKind::Specular: p[0] = p[1] = p[2] = v; p[3] = 200; break;
                // Column 4 at x 2, y 1 gives (2 + 1 + 2) / 64 = 0.078125. The half step per column
                // keeps neighbouring columns apart.
                case MapKind::Depth: samples[y * cell_width + x] = {(x + y + 0.5 * col) / 64.0, 1.0}; break;
                }
            }
        }
        if (kind == MapKind::Depth) return *production::encode_depth_png_fmt(cell_width, cell_height, samples, depth);
        return *production::encode_rgba_png(rgba, cell_width, cell_height, kind == MapKind::Diffuse);
    }

    // Keeps the PNG as the run would: journaled, and in one of its places.
    void keep(const std::string& key, const std::vector<std::uint8_t>& png, Place place) {
        // The digest is taken from the bytes given here, so keeping a wrong but well-formed PNG
        // under an existing key passes the checksum and reaches the checks behind it. An existing
        // key is replaced, which leaves the number of maps unchanged.
        verified[key] = digest::sha256_hex(png);
        const std::string text(png.begin(), png.end());
        switch (place) {
        case Place::Checkpoint: testing::write_file(dir.path() / "checkpoint" / key, text); break;
        case Place::Legacy: testing::write_file(dir.path() / key, text); break;
        // Nothing is written to disk here, so a cell kept this way has no file to fall back on.
        case Place::Memory: memory[key] = std::make_shared<const std::vector<std::uint8_t>>(png); break;
        }
    }

    // Asks `content` and `place` once per map, four times for each cell, so both must give the
    // same answer for the same row and column. Otherwise the maps of one cell would disagree on
    // their rectangle or be spread over places.
    void add_cells(const Content& content, const std::function<Place(std::uint32_t row, std::uint32_t col)>& place) {
        for (std::uint32_t r = 0; r < rows(); ++r) {
            for (std::uint32_t k = 0; k < COLUMNS; ++k) {
                for (MapKind kind : kMapKinds) {
                    const std::vector<std::uint8_t> png = cell_png(r, k, kind, content(r, k));
                    const std::string cell = key(r, k, kind);
                    keep(cell, png, place(r, k));
                    // Taken by decoding the finished PNG and not from the drawing buffer, so the
                    // comparison is in the byte layout the PNG stores, whatever the depth format.
                    pixels[cell] = stored_pixels(png, kind);
                }
            }
        }
        // The plan must agree with the journal or the write is refused. Twenty rows give 20 * 60 *
        // 4 = 4800 maps.
        plan.png_files = static_cast<std::uint32_t>(verified.size());
    }

    std::vector<std::uint8_t> stored_pixels(const std::vector<std::uint8_t>& png, MapKind kind) const {
        // Depth has its own decoder because its pixel size follows the format, from 2 to 8 bytes
        // in these tests. The other kinds come back as RGBA8, 4 bytes a pixel.
        if (kind == MapKind::Depth)
            return *export_set::decode_depth_native(png, cell_width, cell_height, 256, depth);
        auto image = export_set::decode_map_sized(png, static_cast<std::uint8_t>(kind), cell_width, cell_height, 256,
                                                  depth);
        return std::get<export_set::Rgba8Image>(*image).bytes;
    }

    std::vector<std::uint8_t> file(const std::string& name) const {
        return bytes_of(testing::read_file(dir.path() / name));
    }
};

Place everything_in_checkpoint(std::uint32_t, std::uint32_t) { return Place::Checkpoint; }

struct Decoded {
    // Header and pixel rows without PNG filter bytes, so `raw` can be compared directly with what
    // expected_atlas builds.
    png::Header header;
    std::vector<std::uint8_t> raw;
};

Decoded decode(const std::vector<std::uint8_t>& png) {
    Result<png::RawDecoder> decoder = png::RawDecoder::open(png, std::size_t{1} << 30);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(decoder) << decoder.error();
    // The buffer has to have the decoder's own raw size before decode() fills it.
    Decoded out{decoder->header(), std::vector<std::uint8_t>(*decoder->raw_size())};
    EXPECT_TRUE(decoder->decode(out.raw));
    return out;
}

// The chunk types of a PNG in file order.
std::vector<std::string> chunk_types(const std::vector<std::uint8_t>& png) {
    std::vector<std::string> types;
    // Starts behind the 8-byte PNG signature. The condition keeps the length and type fields
    // inside the buffer, so a cut-off file ends the loop and is not read past its end.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        // PNG lengths are big-endian. The first byte is widened to unsigned before the shift,
        // since shifting it as an int could reach the sign bit.
        const std::uint32_t length = (std::uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        // Neighbouring chunks of one type count once, so the expected lists do not depend on how
        // many IDAT chunks the encoder splits its data into.
        if (types.empty() || types.back() != type) types.push_back(type);
        // A chunk is 4 bytes of length, 4 of type, its data and 4 of CRC. IHDR holds 13 bytes, so
        // the step from 8 leads to 8 + 12 + 13 = 33.
        at += 12 + std::size_t{length};
    }
    return types;
}

// The atlas the descriptor's views describe, built from the cells' pixels.
std::vector<std::uint8_t> expected_atlas(const CellRun& run, const Vtda& vtda, MapKind kind, std::size_t pixel) {
    const VtdaMap& map = vtda.maps.at(std::string(map_kind_name(kind)));
    // Zero-filled, so comparing with a real atlas also demands that every gap between the views is
    // zero there.
    std::vector<std::uint8_t> atlas(std::size_t{map.width} * map.height * pixel, 0);
    // Counts on across clips, in step with frame_of, so that key() finds the right clip and frame.
    std::uint32_t row = 0;
    for (const VtdaClip& clip : vtda.clips) {
        for (const VtdaFrame& frame : clip.frames) {
            for (std::uint32_t k = 0; k < COLUMNS; ++k) {
                const VtdaView& v = frame.views[k];
                // A view without the flag counts as filled. Empty views are skipped before their
                // offset is read, and they take nothing from the cell.
                if (v.empty.value_or(false)) continue;
                const std::vector<std::uint8_t>& cell = run.pixels.at(run.key(row, k, kind));
                for (std::uint32_t j = 0; j < v.h; ++j) {
                    const std::size_t from = ((v.offset->at(1) + j) * std::size_t{run.cell_width} + v.offset->at(0)) * pixel;
                    const std::size_t to = ((v.y + j) * std::size_t{map.width} + v.x) * pixel;
                    std::copy_n(cell.begin() + static_cast<std::ptrdiff_t>(from), v.w * pixel,
                                atlas.begin() + static_cast<std::ptrdiff_t>(to));
                }
            }
            ++row;
        }
    }
    return atlas;
}

// Entries of the run folder itself (not below it) with their inode numbers.
std::map<std::string, ino_t> top_entries(const fs::path& dir) {
    std::map<std::string, ino_t> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        // lstat looks at the entry itself, so a symbolic link reports its own inode and not that
        // of its target.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out[e.path().filename().string()] = st.st_ino;
    }
    return out;
}

// Picks out atlases, descriptor, files moved aside and temporary ".part-" files, but not the cell
// folders. The names come sorted because top_entries returns a map.
std::vector<std::string> atlas_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& [name, inode] : top_entries(dir))
        if (name.find("atlas") != std::string::npos || name.find(".part-") != std::string::npos) out.push_back(name);
    return out;
}

// 20 frame rows of 12x10 cells; row 5 and every column 3 and 20 are empty.
Content varied_content() {
    return [](std::uint32_t r, std::uint32_t k) -> std::optional<Rect> {
        if (r == 5 || k == 3 || k == 20) return std::nullopt;
        // The corner stays within x 4 and y 3, and the far edge within x 10 and y 8. The rectangle
        // therefore fits a 12x10 cell whole, and in a 6x5 cell it is cut at the edge but never
        // vanishes.
        const std::uint32_t x0 = (r + k) % 5, y0 = (r * 3 + k) % 4;
        return Rect{x0, y0, x0 + 2 + k % 5, y0 + 1 + r % 5};
    };
}

// ---- The export set ---------------------------------------------------------------------

TEST(WriteAtlases, ATrimmedRunDecodesBackPixelExactAgainstItsCells) {
    CellRun run({{"Walk", "clip000-walk", 12}, {"Idle", "clip001-idle", 8}}, 12, 10);
    // Cells of this attempt in memory, older ones in checkpoint/, one at the older place.
    run.add_cells(varied_content(), [](std::uint32_t r, std::uint32_t k) {
        if (r == 0 && k == 0) return Place::Legacy;
        // Even and odd rows come from different places, so a single atlas has to gather its cells
        // from disk and memory in turn.
        return r % 2 ? Place::Memory : Place::Checkpoint;
    });
    std::vector<std::string> texts;
    Result<AtlasOutput> out = write_atlases(run.context(true), [&](std::string_view t) { texts.emplace_back(t); });
    // GoogleTest evaluates what follows << only when the assertion fails, so error() is not asked
    // of a good result.
    ASSERT_TRUE(out) << out.error();

    // Progress: the trim step, rows 1, 9 and 17 of each atlas, the descriptor.
    std::vector<std::string> want = {"atlas · uitsnede bepalen"};
    for (const char* kind : {"diffuse", "normal", "depth", "specular"})
        for (int row : {1, 9, 17}) want.push_back(fmt::format("atlas {} · rij {}/20", kind, row));
    want.push_back("atlas · male-body-atlas.vtda");
    EXPECT_EQ(texts, want);

    // The descriptor is valid, trimmed, carries the run record and the files' digests.
    const std::vector<std::uint8_t> vtda_bytes = run.file("male-body-atlas.vtda");
    EXPECT_EQ(out->vtda, "male-body-atlas.vtda");
    EXPECT_EQ(out->vtda_sha256, digest::sha256_hex(vtda_bytes));
    Result<Vtda, json::ReadError> vtda = Vtda::parse(std::string(vtda_bytes.begin(), vtda_bytes.end()));
    ASSERT_TRUE(vtda);
    ASSERT_TRUE(validate_vtda(*vtda, "male-body-atlas.vtda")) << validate_vtda(*vtda, "x").error().message;
    EXPECT_EQ(vtda->trimmed, true);
    // Stops the test here if the record is absent, since the next lines dereference it.
    ASSERT_TRUE(vtda->export_);
    EXPECT_EQ(vtda->export_->png_sha256, run.verified);
    EXPECT_EQ(vtda->export_->passes, run.plan.passes);

    // Views: the empty row takes no space, so row 6 starts where row 4 ends.
    const auto& walk = vtda->clips[0].frames;
    EXPECT_TRUE(walk[5].views[0].empty.value_or(false));
    std::uint32_t shelf4 = 0;
    // The height of a row's shelf is that of its tallest view. In row 4, column 2 has content at y
    // 2..7, which widens to 0..9, so the shelf is 10 high.
    for (const VtdaView& v : walk[4].views) shelf4 = std::max(shelf4, v.h);
    EXPECT_EQ(walk[6].views[0].y, walk[4].views[0].y + shelf4);
    // A box widened by 2 and clamped: content x 1..4, y 1..2 of row 0, column 1.
    EXPECT_EQ(walk[0].views[1].offset, (std::array<std::uint32_t, 2>{0, 0}));
    // Widened by 2 the box runs over x -1..6 and y -1..4. Clamping the low side to 0 leaves 7
    // columns and 5 lines.
    EXPECT_EQ(walk[0].views[1].w, 7u);
    EXPECT_EQ(walk[0].views[1].h, 5u);

    // Every atlas holds exactly the cells' pixels where the views say.
    const std::map<MapKind, std::pair<png::ColourType, std::size_t>> formats = {
        {MapKind::Diffuse, {png::ColourType::Rgba, 4}}, {MapKind::Normal, {png::ColourType::Rgba, 4}},
        {MapKind::Depth, {png::ColourType::GrayAlpha, 4}}, {MapKind::Specular, {png::ColourType::Rgba, 4}}};
    for (MapKind kind : kMapKinds) {
        const std::string name = atlas_png_name(Sex::Male, "body", kind);
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> png = run.file(name);
        EXPECT_EQ(out->maps.at(std::string(map_kind_name(kind))),
                  std::make_pair(name, digest::sha256_hex(png)));
        // Only the diffuse atlas is expected to carry a colour space chunk; the other maps hold
        // data and not colours meant for display.
        const std::vector<std::string> chunks =
            kind == MapKind::Diffuse ? std::vector<std::string>{"IHDR", "sRGB", "IDAT", "IEND"}
                                     : std::vector<std::string>{"IHDR", "IDAT", "IEND"};
        EXPECT_EQ(chunk_types(png), chunks);
        const Decoded atlas = decode(png);
        EXPECT_EQ(atlas.header.colour_type, formats.at(kind).first);
        EXPECT_EQ(atlas.header.bit_depth, kind == MapKind::Depth ? 16 : 8);
        EXPECT_EQ(atlas.header.width, vtda->maps.at(std::string(map_kind_name(kind))).width);
        EXPECT_TRUE(atlas.raw == expected_atlas(run, *vtda, kind, formats.at(kind).second));
    }
    // Four PNGs and the descriptor, so no temporary file is left and nothing was moved aside.
    EXPECT_EQ(atlas_files(run.dir.path()).size(), 5u);
}

TEST(WriteAtlases, ASecondCallKeepsEveryFileAndWritesNothing) {
    CellRun run({{"Walk", "clip000-walk", 2}}, 6, 5);
    run.add_cells(varied_content(), everything_in_checkpoint);
    Result<AtlasOutput> first = write_atlases(run.context(true), {});
    ASSERT_TRUE(first) << first.error();
    const auto before = top_entries(run.dir.path());

    // A different attempt number, so a file moved aside by this call would show up under a new
    // name in the comparison below.
    Result<AtlasOutput> second = write_atlases(run.context(true, 1), {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->to_json(), first->to_json());
    // A file swapped in by a rename would have the same name but another inode, which is why the
    // map compares both.
    EXPECT_EQ(top_entries(run.dir.path()), before);  // same names, same inodes: nothing replaced
}

TEST(WriteAtlases, OtherContentIsMovedAsideAndAFolderFailsTheQuarantine) {
    CellRun run({{"Walk", "clip000-walk", 2}}, 6, 5);
    run.add_cells(varied_content(), everything_in_checkpoint);
    Result<AtlasOutput> first = write_atlases(run.context(false), {});
    ASSERT_TRUE(first) << first.error();

    // A damaged diffuse atlas and descriptor of an earlier attempt are kept aside.
    fs::remove(run.dir / "male-body-diffuse-atlas.png");
    testing::write_file(run.dir / "male-body-diffuse-atlas.png", "other");
    fs::remove(run.dir / "male-body-atlas.vtda");
    // The link points nowhere. It has to be moved aside as a link, without following it, and the
    // real descriptor then takes its name.
    fs::create_symlink("elsewhere", run.dir / "male-body-atlas.vtda");
    Result<AtlasOutput> second = write_atlases(run.context(false, 2), {});
    ASSERT_TRUE(second) << second.error();
    // The replaced files come out with the same digests as in the first call, so the output does
    // not depend on the attempt or on what was in the way.
    EXPECT_EQ(second->to_json(), first->to_json());
    // The suffix holds the attempt in three digits, followed by a counter that starts at 0.
    EXPECT_EQ(testing::read_file(run.dir / "male-body-diffuse-atlas.png.corrupt-a002-0"), "other");
    EXPECT_TRUE(fs::is_symlink(run.dir / "male-body-atlas.vtda.corrupt-a002-0"));
    EXPECT_EQ(digest::sha256_hex(run.file("male-body-diffuse-atlas.png")), first->maps.at("diffuse").second);

    // A folder cannot be moved aside by a link: the call fails and keeps it.
    fs::remove(run.dir / "male-body-normal-atlas.png");
    fs::create_directory(run.dir / "male-body-normal-atlas.png");
    Result<AtlasOutput> third = write_atlases(run.context(false, 3), {});
    ASSERT_FALSE(third);
    // rfind with position 0 tests for a prefix. The rest of the message is the system's own reason
    // and is left open.
    EXPECT_EQ(third.error().rfind("quarantaine van " + (run.dir / "male-body-normal-atlas.png").string() + " mislukt: ", 0), 0u) << third.error();
    EXPECT_TRUE(fs::is_directory(run.dir / "male-body-normal-atlas.png"));
}

TEST(WriteAtlases, AnUntrimmedRunIsThePlainGridAndLoadsNoCellBeforeTheAtlases) {
    CellRun run({{"Walk", "clip000-walk", 2}, {"Idle", "clip001-idle", 1}}, 6, 5);
    run.add_cells(varied_content(), everything_in_checkpoint);
    Result<AtlasOutput> out = write_atlases(run.context(false), {});
    ASSERT_TRUE(out) << out.error();
    const std::vector<std::uint8_t> bytes = run.file("male-body-atlas.vtda");
    Result<Vtda, json::ReadError> vtda = Vtda::parse(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(vtda);
    EXPECT_EQ(vtda->trimmed, false);
    // One row for each of the 2 + 1 frames: 60 columns of 6 pixels make the width of 360, and 3
    // rows of 5 make the height of 15.
    const AtlasLayout grid = *AtlasLayout::make(6, 5, 3);
    EXPECT_EQ(vtda->maps.at("normal").width, 360u);
    EXPECT_EQ(vtda->maps.at("normal").height, 15u);
    std::uint32_t row = 0;
    for (const VtdaClip& clip : vtda->clips) {
        for (const VtdaFrame& frame : clip.frames) {
            for (std::uint32_t k = 0; k < COLUMNS; ++k) {
                VtdaView want = grid.cell(row, k);
                // An untrimmed descriptor still spells out offset, frame size and the empty flag,
                // with values that show the whole cell.
                want.offset = {0, 0};
                want.frame = {6, 5};
                // Holds for columns 3 and 20 as well, although their cells are all zero: without
                // trimming the content is not judged.
                want.empty = false;
                EXPECT_EQ(frame.views[k], want);
            }
            ++row;
        }
    }
    EXPECT_TRUE(decode(run.file("male-body-depth-atlas.png")).raw == expected_atlas(run, *vtda, MapKind::Depth, 4));

    // Without trimming a missing cell is only met by the diffuse atlas pass.
    CellRun broken({{"Walk", "clip000-walk", 1}}, 6, 5);
    broken.add_cells(varied_content(), everything_in_checkpoint);
    fs::remove(broken.dir / "checkpoint" / broken.key(0, 7, MapKind::Specular));
    std::vector<std::string> texts;
    Result<AtlasOutput> failed = write_atlases(broken.context(false), [&](std::string_view t) { texts.emplace_back(t); });
    ASSERT_FALSE(failed);
    // The trim step is announced even when nothing is trimmed, and a row is announced before its
    // cells are read. The list therefore ends with the atlas whose cell is gone, and the
    // descriptor is not reached.
    EXPECT_EQ(texts, (std::vector<std::string>{"atlas · uitsnede bepalen", "atlas diffuse · rij 1/1",
                                               "atlas normal · rij 1/1", "atlas depth · rij 1/1",
                                               "atlas specular · rij 1/1"}));
}

// ---- Atlases encoded while the cells are rendered ---------------------------------------

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before two folders are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
}

// Hands the run's views over in render order, the first `count` of them.
void hand_over(AtlasesInAdvance& atlases, const CellRun& run, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
        // View numbers run through a whole row before the next one starts: with 60 columns, view
        // 67 is row 1, column 7.
        const auto row = static_cast<std::uint32_t>(n / COLUMNS);
        const auto col = static_cast<std::uint32_t>(n % COLUMNS);
        // at() throws for a cell that is not in memory, so the run must have been filled with
        // Place::Memory.
        const auto held = [&](MapKind kind) { return run.memory.at(run.key(row, col, kind)); };
        // The order here is diffuse, depth, normal, specular, unlike kMapKinds. A swap would still
        // compile, as all four are the same type.
        atlases.add_view(n, {held(MapKind::Diffuse), held(MapKind::Depth), held(MapKind::Normal), held(MapKind::Specular)});
    }
}

TEST(AtlasesInAdvance, RowsEncodedAsTheyComeMakeTheFilesWriteAtlasesMakes) {
    const std::vector<ClipPlan> clips = {{"Walk", "clip000-walk", 2}, {"Idle", "clip001-idle", 1}};
    const auto in_memory = [](std::uint32_t, std::uint32_t) { return Place::Memory; };
    CellRun at_end(clips, 6, 5);
    at_end.add_cells(varied_content(), in_memory);
    std::vector<std::string> end_texts;
    Result<AtlasOutput> written =
        write_atlases(at_end.context(false), [&](std::string_view t) { end_texts.emplace_back(t); });
    ASSERT_TRUE(written) << written.error();

    CellRun meanwhile(clips, 6, 5);
    meanwhile.add_cells(varied_content(), in_memory);
    Result<std::unique_ptr<AtlasesInAdvance>> atlases = AtlasesInAdvance::start(meanwhile.context(false));
    // Either check can fail: start may return an error, or succeed with a null pointer. The
    // message asks for error() only in the first case.
    ASSERT_TRUE(atlases && *atlases) << (atlases ? "" : atlases.error());
    // Every view of the 2 + 1 frames, 180 in all, must be in before finish() can complete the
    // atlases.
    hand_over(**atlases, meanwhile, 3 * COLUMNS);
    std::vector<std::string> texts;
    Result<AtlasOutput> encoded = (*atlases)->finish([&](std::string_view t) { texts.emplace_back(t); });
    ASSERT_TRUE(encoded) << encoded.error();
    // finish() tells the same steps in the same order as write_atlases, so a listener cannot tell
    // the two ways apart.
    EXPECT_EQ(texts, end_texts);
    // Both ways every atlas was checked as it was written, so opening the
    // finished set decodes none again.
    for (const AtlasOutput* output : {&*written, &*encoded}) {
        std::set<std::string> digests;
        for (const auto& [kind, file] : output->maps) digests.insert(file.second);
        EXPECT_EQ(output->checked, digests);
    }
    // Equal listings also show that no temporary file outlives finish().
    EXPECT_EQ(names_in(meanwhile.dir.path()), names_in(at_end.dir.path()));
    for (const std::string& name : names_in(at_end.dir.path())) {
        if (name.ends_with(".png") || name.ends_with(".vtda")) {
            EXPECT_EQ(meanwhile.file(name), at_end.file(name)) << name;
        }
    }

    // Trimming needs every cell first; so does a run folder that already holds an atlas.
    EXPECT_FALSE(*AtlasesInAdvance::start(meanwhile.context(true)));
    // Null in a good result means that encoding in advance does not apply here, which is not a
    // failure. The atlases that finish() just wrote are what rules it out this time.
    EXPECT_FALSE(*AtlasesInAdvance::start(meanwhile.context(false)));
}

TEST(AtlasesInAdvance, AGivenUpOrWronglyJournaledRunLeavesNoAtlasNorTemporary) {
    const std::vector<ClipPlan> clips = {{"Walk", "clip000-walk", 2}};
    const auto in_memory = [](std::uint32_t, std::uint32_t) { return Place::Memory; };

    // Given up half-way, as a failed or cancelled cell loop does.
    CellRun stopped(clips, 6, 5);
    stopped.add_cells(varied_content(), in_memory);
    const std::vector<std::string> before = names_in(stopped.dir.path());  // the cells are all in memory
    ASSERT_TRUE(before.empty());
    Result<std::unique_ptr<AtlasesInAdvance>> atlases = AtlasesInAdvance::start(stopped.context(false));
    ASSERT_TRUE(atlases && *atlases);
    // One full row and seven views of the second, so the encoders are given up with a row
    // incomplete.
    hand_over(**atlases, stopped, COLUMNS + 7);
    (*atlases)->abandon();
    EXPECT_EQ(names_in(stopped.dir.path()), before);

    // A cell whose bytes are not the journaled ones.
    CellRun changed(clips, 6, 5);
    changed.add_cells(varied_content(), in_memory);
    const std::string cell = changed.key(1, 3, MapKind::Normal);
    // Has the length of a real digest but matches no cell here, so the failure comes from
    // comparing and not from a malformed entry. It is set before start() so that the context
    // already carries it.
    changed.verified[cell] = std::string(64, 'e');
    atlases = AtlasesInAdvance::start(changed.context(false));
    ASSERT_TRUE(atlases && *atlases);
    hand_over(**atlases, changed, 2 * COLUMNS);
    Result<AtlasOutput> out = (*atlases)->finish({});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "atlas: checksum van " + cell + " (geheugen) klopt niet");
    // Not even the three atlases whose cells were fine remain. write_atlases differs here: it
    // leaves the atlases finished before the failing one.
    EXPECT_TRUE(names_in(changed.dir.path()).empty());
}

TEST(AtlasesInAdvance, AnAtlasThatCouldNotBeMadeIsTheFailureTold) {
    // The encoders fail before they read a cell, so no digest is noted: the
    // failure told is theirs, not the digests they never read.
    const std::vector<ClipPlan> clips = {{"Walk", "clip000-walk", 1}};
    CellRun run(clips, 6, 5);
    run.add_cells(varied_content(), [](std::uint32_t, std::uint32_t) { return Place::Memory; });
    AtlasWriteContext ctx = run.context(false);
    // A folder that does not exist, so the atlas files cannot be created. start() still hands out
    // an object, and the failure is told by finish().
    ctx.run_dir = run.dir / "gone";
    Result<std::unique_ptr<AtlasesInAdvance>> atlases = AtlasesInAdvance::start(ctx);
    ASSERT_TRUE(atlases && *atlases);
    hand_over(**atlases, run, COLUMNS);
    Result<AtlasOutput> out = (*atlases)->finish({});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().find("checksum"), std::string::npos) << out.error();
    // Error 2 is ENOENT on Linux, the missing folder.
    EXPECT_NE(out.error().find("(os error 2)"), std::string::npos) << out.error();
}

TEST(WriteAtlases, BadCellsFailTheRunWithoutLeavingAnAtlas) {
    const std::uint32_t w = 6, h = 5;
    // Each case damages cell (row 1, column 2) of one map after the run was made.
    struct Case {
        const char* name;
        MapKind kind;
        // Chooses which pass meets the damage first: the trim pass when true, the atlas of the
        // damaged kind when false.
        bool trim;
        std::function<void(CellRun&, const std::string& key)> damage;
        std::string error;  // "{}" stands for the key
    } cases[] = {
        {"memory copy differs, disk copy fine", MapKind::Diffuse, false,
         [](CellRun& r, const std::string& key) {
             // The good file in checkpoint/ stays. The call must still fail, because a copy in
             // memory is used before the one on disk and a bad one is not passed over.
             r.memory[key] = std::make_shared<const std::vector<std::uint8_t>>(bytes_of("not the journaled bytes"));
         },
         "atlas: checksum van {} (geheugen) klopt niet"},
        {"disk copy changed", MapKind::Normal, false,
         [](CellRun& r, const std::string& key) { testing::write_file(r.dir / "checkpoint" / key, "changed"); },
         "atlas: checksum van {} klopt niet meer"},
        {"not journaled", MapKind::Diffuse, true,
         [](CellRun& r, const std::string& key) {
             r.verified.erase(key);
             r.verified["raw files/male/body/other.png"] = test::digest_of('0');
         },
         "atlas: {} ontbreekt in de checksums"},
        {"missing on disk", MapKind::Depth, false,
         [](CellRun& r, const std::string& key) { fs::remove(r.dir / "checkpoint" / key); },
         "atlas: {} ontbreekt op schijf (checkpoint/legacy)"},
        {"wrong size", MapKind::Specular, false,
         [&](CellRun& r, const std::string& key) {
             // 4x4 pixels of 4 bytes, 64 in all. keep() notes the new digest, so the checksum
             // passes and the size is what fails.
             const std::vector<std::uint8_t> png = *production::encode_rgba_png(std::vector<std::uint8_t>(4 * 4 * 4, 0), 4, 4, false);
             r.keep(key, png, Place::Checkpoint);
         },
         "atlas: {}: PNG-afmetingen 4x4 wijken af van target 6x5"},
        {"wrong kind: a depth map as diffuse", MapKind::Diffuse, false,
         [&](CellRun& r, const std::string& key) {
             // The size and the digest are right, which leaves the colour type as the thing to
             // refuse.
             r.keep(key, r.cell_png(1, 2, MapKind::Depth, Rect{0, 0, 2, 2}), Place::Checkpoint);
         },
         "atlas: {}: RGBA8-map heeft onverwacht kleurtype/bitdiepte"},
        {"a symbolic link", MapKind::Normal, true,
         [&](CellRun& r, const std::string& key) {
             const fs::path file = r.dir / "checkpoint" / key;
             fs::rename(file, r.dir / "elsewhere.png");
             // The target holds the exact journaled bytes, so it is the link alone that gets the
             // cell refused.
             fs::create_symlink(r.dir / "elsewhere.png", file);
         },
         "symlink geweigerd: {}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CellRun run({{"Walk", "clip000-walk", 3}}, w, h);
        run.add_cells(varied_content(), everything_in_checkpoint);
        const std::string key = run.key(1, 2, c.kind);
        c.damage(run, key);
        Result<AtlasOutput> out = write_atlases(run.context(c.trim), {});
        ASSERT_FALSE(out);
        // The link message names the full path on disk, while the other messages name the cell by
        // its key.
        const std::string where = c.error.rfind("symlink", 0) == 0 ? files::display(run.dir / "checkpoint" / key) : key;
        // The text comes from the table at run time, so fmt::runtime is needed to get past fmt's
        // compile-time format check.
        EXPECT_EQ(out.error(), fmt::format(fmt::runtime(c.error), where));
        // Atlases before the damaged kind are complete; none is half-written.
        for (const std::string& name : atlas_files(run.dir.path())) {
            EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
            // An atlas of the damaged kind must not exist under any name, finished or not.
            EXPECT_EQ(name.find(map_kind_name(c.kind)), std::string::npos) << name;
        }
    }
}

TEST(WriteAtlases, ContractBreachesAndCancellation) {
    // One verified map short of the plan: refused before any progress.
    CellRun run({{"Walk", "clip000-walk", 2}}, 6, 5);
    run.add_cells(varied_content(), everything_in_checkpoint);
    // Two frames make 2 * 60 * 4 = 480 verified maps, and the plan now asks for 481.
    run.plan.png_files += 1;
    std::vector<std::string> texts;
    const auto record = [&](std::string_view t) { texts.emplace_back(t); };
    Result<AtlasOutput> out = write_atlases(run.context(true), record);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "atlas: niet alle losse maps zijn geverifieerd");
    EXPECT_TRUE(texts.empty());
    // Puts the plan right again, since the steps below use the same run and must get past the
    // count check.
    run.plan.png_files -= 1;

    // Cancelled while the normal atlas is written: the diffuse atlas stays,
    // nothing else and no temporary file.
    out = write_atlases(run.context(false), [&](std::string_view t) {
        // Sets the flag from inside the call, at the first of the two rows, when the diffuse atlas
        // is already finished.
        if (t == "atlas normal · rij 1/2") run.cancel = true;
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "geannuleerd");
    EXPECT_EQ(atlas_files(run.dir.path()), std::vector<std::string>{"male-body-diffuse-atlas.png"});

    // Cancelled before the trim pass.
    out = write_atlases(run.context(true), {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "geannuleerd");

    // Too many frames for 32 bits.
    run.cancel = false;
    // 0xffffffff + 1 is 2^32, which would wrap to 0 in 32 bits. plan.png_files still equals the
    // number of verified maps, so the count check is passed and the frame sum is what fails.
    run.plan.clips = {{"a", "clip000-a", 0xffffffffu}, {"b", "clip001-b", 1}};
    out = write_atlases(run.context(true), {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "te veel frames voor de atlas");
}

// ---- Trimming ---------------------------------------------------------------------------

TEST(Trim, BoxesCoverEveryNonZeroByteOfTheFourMapsWidenedAndClamped) {
    struct Pixel {
        MapKind kind;
        std::uint32_t x, y;
        std::array<std::uint8_t, 4> rgba;
    };
    // Boxes are widened by 2 pixels on each side and cut at the cell. A pixel at (10, 20) gives x
    // 8..12 and y 18..22, so 5x5 at {8, 18}. For the union, x 10..30 becomes 8..32, 25 wide, and y
    // 5..20 becomes 3..22, 20 high. In a corner one side is cut off, which leaves 3.
    struct Case {
        const char* name;
        std::vector<Pixel> pixels;
        bool empty;
        std::array<std::uint32_t, 2> offset;
        std::uint32_t w, h;
    } cases[] = {
        {"top-left corner", {{MapKind::Diffuse, 0, 0, {9, 0, 0, 255}}}, false, {0, 0}, 3, 3},
        {"bottom-right corner", {{MapKind::Diffuse, 63, 63, {9, 0, 0, 255}}}, false, {61, 61}, 3, 3},
        {"inside", {{MapKind::Diffuse, 10, 20, {9, 0, 0, 255}}}, false, {8, 18}, 5, 5},
        {"alpha alone counts", {{MapKind::Specular, 10, 20, {0, 0, 0, 1}}}, false, {8, 18}, 5, 5},
        {"all-zero pixel does not", {{MapKind::Diffuse, 10, 20, {0, 0, 0, 0}}}, true, {0, 0}, 0, 0},
        {"union over maps", {{MapKind::Diffuse, 10, 20, {1, 0, 0, 255}}, {MapKind::Specular, 30, 5, {0, 0, 0, 1}}},
         false, {8, 3}, 25, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CellRun run({{"Walk", "clip000-walk", 1}}, 64, 64);
        // Makes a complete, all-zero run first, so that the count check passes and only the column
        // under test can add to the atlas.
        run.add_cells([](std::uint32_t, std::uint32_t) { return std::nullopt; }, everything_in_checkpoint);
        // Column 14 gets the pixels.
        for (MapKind kind : {MapKind::Diffuse, MapKind::Specular}) {
            std::vector<std::uint8_t> rgba(64 * 64 * 4, 0);
            for (const Pixel& p : c.pixels)
                if (p.kind == kind) std::copy(p.rgba.begin(), p.rgba.end(), rgba.begin() + (p.y * 64 + p.x) * 4);
            run.keep(run.key(0, 14, kind), *production::encode_rgba_png(rgba, 64, 64, false), Place::Checkpoint);
        }
        Result<AtlasOutput> out = write_atlases(run.context(true), {});
        ASSERT_TRUE(out) << out.error();
        const std::vector<std::uint8_t> bytes = run.file("male-body-atlas.vtda");
        const Vtda vtda = *Vtda::parse(std::string(bytes.begin(), bytes.end()));
        const VtdaView& v = vtda.clips[0].frames[0].views[14];
        // Compares the optional itself, so a missing flag fails here even where false is expected.
        EXPECT_EQ(v.empty, c.empty);
        EXPECT_EQ(v.offset, c.offset);
        EXPECT_EQ(v.w, c.w);
        EXPECT_EQ(v.h, c.h);
        // The 14 columns to the left are empty and take no width, so this box starts at the atlas
        // origin.
        EXPECT_EQ(v.x, 0u);
        EXPECT_EQ(v.y, 0u);
        // With nothing else in the set the atlas is this one box, or one zero pixel.
        const Decoded diffuse = decode(run.file("male-body-diffuse-atlas.png"));
        // A PNG cannot have a width or height of 0, so a set without content still gets one pixel.
        EXPECT_EQ(diffuse.header.width, c.empty ? 1u : c.w);
        EXPECT_EQ(diffuse.header.height, c.empty ? 1u : c.h);
        if (c.empty) {
            EXPECT_EQ(diffuse.raw, std::vector<std::uint8_t>(4, 0));
        }
    }
}

// ---- Encoding one atlas -------------------------------------------------------------------

TEST(EncodeAtlas, DepthAtlasesKeepTheStoredFormat) {
    struct Case {
        DepthFormat format;
        bool legacy;  // the contract carries only the older description
        png::ColourType colour;
        std::uint8_t bits;
        // Bytes per pixel, channels times bytes per channel: gray with alpha at 16 bits is 2 * 2 =
        // 4, and RGBA at 16 bits is 4 * 2 = 8.
        std::size_t pixel;
    } cases[] = {
        {{DepthEncoding::Gray, 16}, false, png::ColourType::GrayAlpha, 16, 4},
        {{DepthEncoding::Gray, 8}, false, png::ColourType::GrayAlpha, 8, 2},
        {{DepthEncoding::RgbPacked, 8}, false, png::ColourType::Rgba, 8, 4},
        {{DepthEncoding::RgbBands, 16}, false, png::ColourType::Rgba, 16, 8},
        {{DepthEncoding::Gray, 16}, true, png::ColourType::GrayAlpha, 16, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", depth_encoding_name(c.format.encoding), c.format.bits));
        CellRun run({{"Walk", "clip000-walk", 2}}, 6, 5, c.format);
        if (c.legacy) {
            // Changes only the contract; the cells are still encoded as 16-bit gray. The reader
            // has to arrive at that format from the older description alone.
            run.render.set("depth_bits", nullptr);
            run.render.set("depth_encoding", std::string(kLegacyDepthDescription));
        }
        run.add_cells(varied_content(), everything_in_checkpoint);
        Result<AtlasOutput> out = write_atlases(run.context(true), {});
        ASSERT_TRUE(out) << out.error();
        const std::vector<std::uint8_t> bytes = run.file("male-body-atlas.vtda");
        const Vtda vtda = *Vtda::parse(std::string(bytes.begin(), bytes.end()));
        const Decoded atlas = decode(run.file("male-body-depth-atlas.png"));
        EXPECT_EQ(atlas.header.colour_type, c.colour);
        EXPECT_EQ(atlas.header.bit_depth, c.bits);
        EXPECT_TRUE(atlas.raw == expected_atlas(run, vtda, MapKind::Depth, c.pixel));
    }

    // An unknown depth format is refused before a byte is written.
    CellRun run({{"Walk", "clip000-walk", 1}}, 6, 5);
    run.render.set("depth_encoding", "rgb_spiral");
    // Counts what reaches the sink, to show that the format is checked before the PNG signature
    // goes out.
    std::size_t written = 0;
    const AtlasLayout layout = *AtlasLayout::make(6, 5, 1);
    Status st = encode_atlas(run.context(false), layout, test::grid_rects(layout), MapKind::Depth,
                             [&](std::span<const std::uint8_t> b) { written += b.size(); return Status{}; }, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "depth_encoding onbekend");
    EXPECT_EQ(written, 0u);
}

TEST(EncodeAtlas, ViewsCopyTheirPartOfTheCellToTheTopOfTheirShelf) {
    CellRun run({{"Walk", "clip000-walk", 1}}, 64, 64);
    // Content in column k starts at x = k, so the pieces cut from columns 0 and 1 below both lie
    // wholly inside drawn pixels.
    run.add_cells([](std::uint32_t, std::uint32_t k) { return std::optional<Rect>(Rect{k, 0, 63, 63}); },
                  everything_in_checkpoint);
    // Column 0 shows its last three columns of its last three lines, column 1
    // a 2x5 piece beside it; the rest is empty.
    std::vector<std::vector<ViewRect>> views(1, std::vector<ViewRect>(COLUMNS, ViewRect{0, 0, 0, 0, {0, 0}, true}));
    // The fields are x, y, width, height, offset in the cell and the empty flag. Starting at 61,
    // three pixels end exactly at the cell's edge of 64, the furthest a view may reach.
    views[0][0] = {0, 0, 3, 3, {61, 61}, false};
    views[0][1] = {3, 0, 2, 5, {10, 20}, false};
    AtlasLayout layout = *AtlasLayout::make(64, 64, 1);
    // The full grid would be 60 * 64 = 3840 wide. The views use x 0..4, so a width of 6 leaves one
    // column that must come out as zero.
    layout.width = 6;
    layout.height = 5;
    std::vector<std::uint8_t> png;
    Status st = encode_atlas(run.context(false), layout, views, MapKind::Specular,
                             [&](std::span<const std::uint8_t> b) { png.insert(png.end(), b.begin(), b.end()); return Status{}; },
                             {});
    ASSERT_TRUE(st) << st.error();
    const Decoded atlas = decode(png);
    const auto& c0 = run.pixels.at(run.key(0, 0, MapKind::Specular));
    const auto& c1 = run.pixels.at(run.key(0, 1, MapKind::Specular));
    for (std::uint32_t y = 0; y < 5; ++y) {
        for (std::uint32_t x = 0; x < 6; ++x) {
            std::array<std::uint8_t, 4> want{};
            if (x < 3 && y < 3) std::copy_n(&c0[((61 + y) * 64 + 61 + x) * 4], 4, want.begin());
            if (x >= 3 && x < 5) std::copy_n(&c1[((20 + y) * 64 + 10 + x - 3) * 4], 4, want.begin());
            EXPECT_TRUE(std::equal(want.begin(), want.end(), &atlas.raw[(y * 6 + x) * 4])) << x << "," << y;
        }
    }

    // A view reaching outside its cell is refused, never copied.
    views[0][1].offset = {63, 20};
    // Two columns from x 63 would end at 65 in a cell of 64, so the layout is refused.
    st = encode_atlas(run.context(false), layout, views, MapKind::Specular,
                      [](std::span<const std::uint8_t>) { return Status{}; }, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "atlas: rechthoeken passen niet bij de atlas");
}

TEST(EncodeAtlas, AFailingSinkEndsTheAtlasWithItsOwnText) {
    CellRun run({{"Walk", "clip000-walk", 2}}, 16, 16);
    run.add_cells(varied_content(), everything_in_checkpoint);
    const AtlasLayout layout = *AtlasLayout::make(16, 16, 2);
    // Fails once at the very first write and once at the fourth, when part of the atlas has
    // already been taken. Both must return the sink's text unchanged, with nothing put before it.
    for (std::size_t fail_after : {std::size_t{0}, std::size_t{3}}) {
        std::size_t calls = 0;
        Status st = encode_atlas(run.context(false), layout, test::grid_rects(layout), MapKind::Normal,
                                 [&](std::span<const std::uint8_t>) -> Status {
                                     if (calls++ == fail_after) return Err("No space left on device (os error 28)");
                                     return {};
                                 },
                                 {});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "No space left on device (os error 28)");
    }
}

// ---- Hashing writer and output record ------------------------------------------------------

TEST(HashingWriter, HashesExactlyTheBytesTheFileTook) {
    testing::TempDir dir;
    const std::vector<std::uint8_t> small(100, 7), large(9000, 8);

    // Over a file: the digest is the file's.
    const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    {
        // The inner block ends the writer and the buffered file before the descriptor under them
        // is closed.
        production::BufferedFile file(fd);
        HashingWriter writer(file);
        ASSERT_TRUE(writer.write(small));
        ASSERT_TRUE(writer.write(large));
        // Flushing comes before reading the file back, as bytes may still sit in the buffer.
        ASSERT_TRUE(writer.flush());
        EXPECT_EQ(std::move(writer).finish(), digest::sha256_hex(bytes_of(testing::read_file(dir / "out"))));
    }
    ::close(fd);

    // A refusing file: the failed bytes are not hashed.
    const int ro = ::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC);
    production::BufferedFile file(ro);
    HashingWriter writer(file);
    // Succeeds although the descriptor is read-only, because 100 bytes fit in the buffer and are
    // not written yet. The 9000 bytes that follow do reach the descriptor and fail with EBADF,
    // error 9.
    ASSERT_TRUE(writer.write(small));
    Result<std::size_t> taken = writer.write(large);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Bad file descriptor (os error 9)");
    // The buffered 100 bytes count as taken, so the digest covers them and none of the refused
    // 9000. finish() is called on an rvalue, which uses the writer up.
    EXPECT_EQ(std::move(writer).finish(), digest::sha256_hex(small));
    ::close(ro);

    // Discarding: the digest alone.
    HashingWriter discarding = HashingWriter::discarding();
    // sink() gives the writer as a callable of the kind encode_atlas writes to, so an atlas can be
    // hashed without a file.
    ASSERT_TRUE(discarding.sink()(large));
    ASSERT_TRUE(discarding.flush());
    EXPECT_EQ(std::move(discarding).finish(), digest::sha256_hex(large));
}

TEST(AtlasOutput, ToJsonKeepsKeysInAscendingOrder) {
    AtlasOutput out;
    out.vtda = "male-body-atlas.vtda";
    out.vtda_sha256 = test::digest_of('v');
    for (MapKind kind : kMapKinds)
        out.maps[std::string(map_kind_name(kind))] = {atlas_png_name(Sex::Male, "body", kind),
                                                      test::digest_of(map_kind_name(kind)[0])};
    // The maps are filled in as diffuse, normal, depth, specular but must come out by name. Depth
    // and diffuse share a digest here, made from their common first letter, so their file names
    // are what shows a swap. Doubled braces stand for single ones in fmt.
    EXPECT_EQ(json::to_compact(out.to_json()),
              fmt::format("{{\"maps\":{{\"depth\":{{\"file\":\"male-body-depth-atlas.png\",\"sha256\":\"{}\"}},"
                          "\"diffuse\":{{\"file\":\"male-body-diffuse-atlas.png\",\"sha256\":\"{}\"}},"
                          "\"normal\":{{\"file\":\"male-body-normal-atlas.png\",\"sha256\":\"{}\"}},"
                          "\"specular\":{{\"file\":\"male-body-specular-atlas.png\",\"sha256\":\"{}\"}}}},"
                          "\"vtda\":\"male-body-atlas.vtda\",\"vtda_sha256\":\"{}\"}}",
                          test::digest_of('d'), test::digest_of('d'), test::digest_of('n'), test::digest_of('s'),
                          test::digest_of('v')));
}

}  // namespace
}  // namespace vtr::atlas
