/*
 * Checks that an atlas set on disk can be opened, verified and loaded, that cells come back out of
 * it unchanged, and that damaged sets are refused with the expected error. The first tests build a
 * small set in memory, may alter it, write it to a temporary folder and open that folder; load()
 * then decodes the images. Whether seal() runs between a change and the write decides which check
 * is reached, because a stale digest fails first. Later tests cut cells from a LoadedAtlas built
 * by hand, or run write_atlases on generated cells and read the result back.
 */
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exportset/atlas.hpp"
#include "project/digest.hpp"
#include "project/png.hpp"
#include "project/production.hpp"
#include "support/testdata.hpp"
#include "support/vtda_fixture.hpp"

namespace vtr::atlas {
namespace {

namespace fs = std::filesystem;
using export_set::Depth16Image;
using export_set::ExportErrorKind;
using export_set::Rgba8Image;
using production::ClipPlan;
using testing::TempDir;

using Bytes = std::vector<std::uint8_t>;

// Drives both the building of a set and the loops that compare or damage one atlas per kind, so a
// kind left out here would be neither written by make_set nor tested.
constexpr MapKind kKinds[] = {MapKind::Diffuse, MapKind::Normal, MapKind::Specular, MapKind::Depth};

// The stored pixel of each atlas at (x, y): valid content of its kind.
void stored_pixel(MapKind kind, std::uint32_t x, std::uint32_t y, Bytes& out) {
    switch (kind) {
    case MapKind::Diffuse:
        // Red and green give the position modulo 256: x = 312 is stored as 56. Over an atlas 480
        // pixels wide red therefore repeats, and the depth kind is the one that tells such columns
        // apart.
        out.insert(out.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x + y), 255});
        break;
    case MapKind::Normal: out.insert(out.end(), {128, 128, 255, 255}); break;
    case MapKind::Specular: {
        const auto v = std::uint8_t(x * 7 + y);
        out.insert(out.end(), {v, v, v, 255});
        break;
    }
    case MapKind::Depth: {
        // Fits 16 bits for the 480x18 atlas of small_set: the largest value is 479 * 131 + 17 * 17
        // = 63038. No two pixels there share a value, so a cell cut from the wrong place shows up
        // in its depth.
        const auto d = std::uint16_t(x * 131 + y * 17);
        // PNG stores 16-bit samples with the high byte first, so the grey value is split by hand.
        // The alpha 255, 255 reads back as 65535.
        out.insert(out.end(), {std::uint8_t(d >> 8), std::uint8_t(d), 255, 255});  // 16-bit grey + alpha
        break;
    }
    }
}

Bytes encode_atlas(MapKind kind, std::uint32_t width, std::uint32_t height) {
    Bytes raw;
    // Rows are the outer loop because raw PNG data runs row by row from the top. Each pixel takes
    // 4 bytes in either format: four 8-bit channels, or grey and alpha at 16 bits.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) stored_pixel(kind, x, y, raw);
    const bool depth = kind == MapKind::Depth;
    return *png::encode_raw(raw, width, height, depth ? 16 : 8,
                            depth ? png::ColourType::GrayAlpha : png::ColourType::Rgba, !depth);
}

// A PNG that is only a signature and an IHDR claiming `width` x `height`.
Bytes header_only_png(std::uint32_t width, std::uint32_t height, std::uint8_t bits, png::ColourType colour) {
    // The last four bytes are the big-endian length of the IHDR data, 13: two 4-byte sizes plus
    // the five single bytes added below.
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
    // A PNG chunk's CRC covers its type and data but not its length, so the place where the type
    // starts is remembered for the crc32 call.
    const std::size_t type_at = out.size();
    out.insert(out.end(), {'I', 'H', 'D', 'R'});
    for (std::uint32_t v : {width, height})
        out.insert(out.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    out.insert(out.end(), {bits, static_cast<std::uint8_t>(colour), 0, 0, 0});
    const std::uint32_t crc = digest::crc32(std::span(out).subspan(type_at));
    // The CRC is correct, so the header parses and a refusal must come from what it claims. The
    // finished file is 8 + 4 + 4 + 13 + 4 = 33 bytes, with no image data at all.
    out.insert(out.end(), {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)});
    return out;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    testing::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The sets written to disk here are all for the male body, so a file name depends on the kind
// alone.
std::string atlas_file(MapKind kind) { return atlas_png_name(Sex::Male, "body", kind); }

// A finished male body set written into a folder: its descriptor and the
// atlases it names. `atlases` gives each file's bytes (by kind name); the
// descriptor records their digests.
struct SetOnDisk {
    Vtda vtda;
    std::map<std::string, Bytes> atlases;

    // Writes the digests as they stand in the descriptor and does not recompute them. An atlas
    // changed without a following seal() therefore lands on disk beside its old digest, which is
    // how the checksum cases are made. File names come from the descriptor, so vtda must be filled
    // in first.
    void write(const fs::path& folder) const {
        for (const auto& [kind, bytes] : atlases) write_bytes(folder / vtda.maps.at(kind).file, bytes);
        testing::write_file(folder / vtda_name(Sex::Male, "body"), vtda.write_pretty());
    }
    // Records the digests of the atlases as they are now.
    void seal() {
        // Needed after a deliberate change to an atlas when the test wants to get past the
        // checksum and reach a later check, such as the one on the PNG header.
        for (const auto& [kind, bytes] : atlases) vtda.maps.at(kind).sha256 = digest::sha256_hex(bytes);
    }
};

// Builds a set whose descriptor and atlases agree, digests included, so that it opens without a
// call to seal(). With header_only the atlases are bare headers of the right size and type: enough
// to open, but not to decode. That makes very large layouts cheap to test.
SetOnDisk make_set(const std::vector<ClipPlan>& clips, std::uint32_t cell_width, std::uint32_t cell_height,
                   bool header_only = false) {
    // An atlas has one row per frame, with the clips following one another. The two clips of
    // small_set have 2 and 1 frames, giving 3 rows.
    std::uint32_t rows = 0;
    for (const ClipPlan& c : clips) rows += c.frames;
    const AtlasLayout layout = *AtlasLayout::make(cell_width, cell_height, rows);
    SetOnDisk set;
    for (MapKind kind : kKinds) {
        const bool depth = kind == MapKind::Depth;
        set.atlases[std::string(map_kind_name(kind))] =
            header_only ? header_only_png(layout.width, layout.height, depth ? 16 : 8,
                                          depth ? png::ColourType::GrayAlpha : png::ColourType::Rgba)
                        : encode_atlas(kind, layout.width, layout.height);
    }
    std::map<std::string, std::string> hashes;
    // Hashed after the atlases are complete, because build_vtda copies nothing from the images
    // themselves and gets just these digests to describe them.
    for (const auto& [kind, bytes] : set.atlases) hashes[kind] = digest::sha256_hex(bytes);
    set.vtda =
        *build_vtda(test::render_contract(clips), clips, layout, test::grid_rects(layout), Sex::Male, "body", hashes);
    VtdaExport record;
    record.render = test::render_contract(clips);
    record.passes = 6;
    record.png_sha256["raw files/male/body/clip000-walk/f000000/p-60_y000_diffuse.png"] = test::digest_of('9');
    // The export record is not an argument of build_vtda, so it is attached afterwards and has to
    // be in place before write() turns the descriptor into text.
    set.vtda.export_ = record;
    return set;
}

SetOnDisk small_set() { return make_set(test::two_clips(), 8, 6); }

// A small set whose specular atlas is cut in the middle of its image data,
// with its header and its recorded digest intact, written into `folder`:
// only decoding the atlas finds the fault.
SetOnDisk set_with_cut_specular(const fs::path& folder) {
    SetOnDisk set = small_set();
    // Half the file still contains the whole header, so opening can read the size and colour type.
    // The missing part is image data, which is noticed when the pixels are decoded.
    set.atlases["specular"].resize(set.atlases["specular"].size() / 2);
    // Without this the cut would be reported as a checksum mismatch and decoding would never be
    // reached.
    set.seal();
    set.write(folder);
    return set;
}

// ---- Opening and verifying -------------------------------------------------------------

TEST(AtlasSet, OpensAndLoadsASetAndCutsItsCellsBackOut) {
    TempDir dir;
    const SetOnDisk written = small_set();
    written.write(dir.path());

    ExportResult<AtlasSet> set = AtlasSet::open_run(dir.path());
    ASSERT_TRUE(set) << set.error().message;
    // The folder is kept in canonical form, so the expected path has to be resolved in the same
    // way; a temporary folder may itself lie behind a symlink.
    EXPECT_EQ(set->folder, fs::canonical(dir.path()));
    EXPECT_EQ(set->layout, *AtlasLayout::make(8, 6, 3));
    // read_map gives the PNG file's bytes as stored, not decoded pixels, so it is compared with
    // the encoded atlas.
    EXPECT_EQ(*set->read_map(MapKind::Normal), written.atlases.at("normal"));

    ExportResult<LoadedAtlas> loaded = set->load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->maps.size(), 4u);
    // Four bytes for each pixel of the whole atlas: 60 columns of 8 pixels make 480, and 3 rows of
    // 6 make 18.
    EXPECT_EQ(loaded->depth_display.size(), std::size_t{480} * 18 * 4);

    // clip001-idle frame 0 is row 2; pitch 30 yaw 90 is column 3 * 12 + 3.
    const std::uint32_t x0 = 39 * 8, y0 = 2 * 6;
    for (MapKind kind : kKinds) {
        SCOPED_TRACE(map_kind_name(kind));
        ExportResult<MapImage> cell = loaded->cell("clip001-idle", 0, 30, 90, kind);
        ASSERT_TRUE(cell) << cell.error().message;
        // The expected cell is generated from atlas coordinates, starting at (312, 12), and not
        // read from the atlas. A cell cut from a shifted position would then differ in the kinds
        // whose pixels depend on position.
        Bytes expected;
        for (std::uint32_t y = 0; y < 6; ++y)
            for (std::uint32_t x = 0; x < 8; ++x) stored_pixel(kind, x0 + x, y0 + y, expected);
        if (kind == MapKind::Depth) {
            const Depth16Image& depth = std::get<Depth16Image>(*cell);
            ASSERT_EQ(depth.samples.size(), std::size_t{8} * 6 * 2);
            for (std::size_t i = 0; i < 48; ++i) {
                // Joins the two stored bytes again and compares them with the decoded sample. The
                // first pixel, (312, 12), has depth 312 * 131 + 12 * 17 = 41076, stored as 160 and
                // 116, and 160 * 256 + 116 gives 41076 back. Each pixel has two samples but four
                // expected bytes, hence 2 * i and 4 * i.
                EXPECT_EQ(depth.samples[2 * i], (expected[4 * i] << 8) | expected[4 * i + 1]);
                EXPECT_EQ(depth.samples[2 * i + 1], 65535);
            }
        } else {
            const Rgba8Image& rgba = std::get<Rgba8Image>(*cell);
            EXPECT_EQ(rgba.width, 8u);
            EXPECT_EQ(rgba.height, 6u);
            EXPECT_EQ(rgba.bytes, expected);
        }
    }
    ExportResult<Bytes> shown = loaded->depth_display_cell("clip001-idle", 0, 30, 90);
    ASSERT_TRUE(shown);
    // The set is untrimmed, so the view fills its cell and no background colour has to be
    // supplied.
    EXPECT_EQ(*shown, paste_full(loaded->depth_display, 480, *loaded->view("clip001-idle", 0, 30, 90), {}));
}

// Opening a folder starts by searching it for a name ending in "-atlas.vtda" and needs exactly
// one. None is Missing, more than one is Mismatch, and a folder that cannot be read is Io.
TEST(AtlasSet, FindsTheOneDescriptorOfAFolder) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        ExportErrorKind kind;
        std::string message;
    };
    // The "{}" files are not usable descriptors, yet the expected messages are about names and
    // counts: the search is settled before any content is parsed. A name that is not UTF-8 is
    // passed over, so that folder counts as having no descriptor.
    const Case cases[] = {
        {"empty folder", [](const fs::path&) {}, ExportErrorKind::Missing, "geen .vtda in deze exportmap"},
        {"no ending", [](const fs::path& d) { testing::write_file(d / "male-body.vtda", "{}"); },
         ExportErrorKind::Missing, "geen .vtda in deze exportmap"},
        {"both sexes", [](const fs::path& d) {
             testing::write_file(d / "male-body-atlas.vtda", "{}");
             // A directory with a matching name counts as a second candidate too; the search does
             // not quietly prefer the regular file.
             fs::create_directory(d / "female-body-atlas.vtda");
         }, ExportErrorKind::Mismatch, "meer dan één .vtda in deze exportmap"},
        {"bare ending", [](const fs::path& d) {
             // A complete, valid set is needed here. The bare ending is accepted as a candidate,
             // and the refusal comes from comparing the file name with the sex and body recorded
             // inside the descriptor.
             const SetOnDisk set = small_set();
             set.write(d);
             fs::rename(d / "male-body-atlas.vtda", d / "-atlas.vtda");
         }, ExportErrorKind::Mismatch, ".vtda-bestandsnaam '-atlas.vtda' past niet bij male/body"},
        {"not UTF-8 name skipped", [](const fs::path& d) { testing::write_file(d / "\xff-atlas.vtda", "{}"); },
         ExportErrorKind::Missing, "geen .vtda in deze exportmap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.prepare(dir.path());
        ExportResult<AtlasSet> set = AtlasSet::open_run(dir.path());
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().kind, c.kind);
        EXPECT_EQ(set.error().message, c.message);
    }
    // Only the kind is compared.
    ExportResult<AtlasSet> missing = AtlasSet::open_run("/nonexistent/folder");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ExportErrorKind::Io);
}

// Each case damages a valid set in one of two places: `before` edits it in memory, `after` edits
// the files once written. The expected message shows which check must catch the damage, so a case
// also fixes the order of the checks, not just the refusal.
TEST(AtlasSet, TamperedSetsAreRefused) {
    struct Case {
        const char* what;
        std::function<void(SetOnDisk&)> before;             // changes to the set before it is written
        std::function<void(const fs::path&)> after;          // changes on disk after writing
        ExportErrorKind kind;
        std::string message;  // the whole message, or its beginning when it ends in "…"
    };
    const auto flip = [](std::string kind) {
        // Flips one bit in the middle of the file and leaves the recorded digest alone, so the
        // bytes no longer match it.
        return [kind](SetOnDisk& s) { s.atlases[kind][s.atlases[kind].size() / 2] ^= 0x10; };
    };
    const auto nothing = [](const fs::path&) {};
    const auto keep = [](SetOnDisk&) {};
    std::vector<Case> cases;
    for (MapKind kind : kKinds) {
        const std::string name(map_kind_name(kind));
        cases.push_back({"flipped atlas byte", flip(name), nothing, ExportErrorKind::Invalid,
                         fmt::format("checksum mismatch voor '{}'", atlas_file(kind))});
    }
    // The atlases stay intact and their digests match. The descriptor is caught because the
    // coordinates of a view follow from the layout and are checked against it. View 5 is the sixth
    // column, pitch -60 and yaw 5 * 30 = 150, as the message says.
    cases.push_back({"view x", [](SetOnDisk& s) { s.vtda.clips[0].frames[1].views[5].x += 1; }, nothing,
                     ExportErrorKind::Invalid, ".vtda: celcoördinaten van clip000-walk f1 p-60 y150 kloppen niet"});
    cases.push_back({"atlas sha256", [](SetOnDisk& s) { s.vtda.maps.at("depth").sha256 = test::digest_of('0'); },
                     nothing, ExportErrorKind::Invalid, fmt::format("checksum mismatch voor '{}'", atlas_file(MapKind::Depth))});
    // Both files are valid PNGs of the same size and type, so nothing but the digests can tell
    // that they changed places. Both are now wrong, and the diffuse atlas is the one reported.
    cases.push_back({"swapped atlases", keep, [](const fs::path& d) {
                         fs::rename(d / atlas_file(MapKind::Diffuse), d / "x");
                         fs::rename(d / atlas_file(MapKind::Specular), d / atlas_file(MapKind::Diffuse));
                         fs::rename(d / "x", d / atlas_file(MapKind::Specular));
                     }, ExportErrorKind::Invalid, fmt::format("checksum mismatch voor '{}'", atlas_file(MapKind::Diffuse))});
    // Twenty bytes end just after the width inside IHDR. The set is sealed again so that the
    // header check is reached and not the checksum.
    cases.push_back({"truncated header", [](SetOnDisk& s) { s.atlases["normal"].resize(20); s.seal(); }, nothing,
                     ExportErrorKind::Invalid, "atlas PNG header: …"});
    // The digest matches and the header is well formed, so the claimed size is compared with the
    // layout, 480x18, and refused without decoding.
    cases.push_back({"header claims a huge size",
                     [](SetOnDisk& s) { s.atlases["diffuse"] = header_only_png(16384, 16384, 8, png::ColourType::Rgba); s.seal(); },
                     nothing, ExportErrorKind::Invalid, "diffuse atlas: afmetingen of kleurtype wijken af van .vtda"});
    // Size and colour type are right for the layout; the bit depth alone is wrong. The message is
    // the same as for a wrong size.
    cases.push_back({"8-bit depth for 16",
                     [](SetOnDisk& s) { s.atlases["depth"] = header_only_png(480, 18, 8, png::ColourType::GrayAlpha); s.seal(); },
                     nothing, ExportErrorKind::Invalid, "depth atlas: afmetingen of kleurtype wijken af van .vtda"});
    cases.push_back({"atlas missing", keep, [](const fs::path& d) { fs::remove(d / atlas_file(MapKind::Specular)); },
                     ExportErrorKind::Io, "No such file or directory…"});
    // The link leads to the correct bytes in the same folder, so it would pass the checksum. It is
    // refused for being a link, whatever it points to.
    cases.push_back({"atlas as symlink", keep, [](const fs::path& d) {
                         fs::rename(d / atlas_file(MapKind::Normal), d / "elsewhere.png");
                         fs::create_symlink("elsewhere.png", d / atlas_file(MapKind::Normal));
                     }, ExportErrorKind::UnsafePath, "symlink geweigerd: …"});
    cases.push_back({"descriptor as symlink", keep, [](const fs::path& d) {
                         fs::rename(d / "male-body-atlas.vtda", d / "real");
                         fs::create_symlink("real", d / "male-body-atlas.vtda");
                     }, ExportErrorKind::UnsafePath, "symlink geweigerd: …"});
    cases.push_back({"descriptor not UTF-8", keep, [](const fs::path& d) {
                         std::string text = testing::read_file(d / "male-body-atlas.vtda");
                         // The byte 0xc0 cannot occur in valid UTF-8. It is placed inside the
                         // quotes of the clip name, so the JSON structure around it stays whole
                         // and the encoding check is what answers.
                         text.insert(text.find("\"Walk\"") + 1, "\xc0");
                         fs::remove(d / "male-body-atlas.vtda");
                         testing::write_file(d / "male-body-atlas.vtda", text);
                     }, ExportErrorKind::Invalid, ".vtda is geen UTF-8"});
    cases.push_back({"descriptor broken", keep, [](const fs::path& d) {
                         std::string text = testing::read_file(d / "male-body-atlas.vtda");
                         fs::remove(d / "male-body-atlas.vtda");
                         testing::write_file(d / "male-body-atlas.vtda", text.substr(0, text.size() / 2));
                     }, ExportErrorKind::Invalid, ".vtda: …"});
    cases.push_back({"atlas over 4 GiB, all holes", keep, [](const fs::path& d) {
                         // Growing a file this way leaves a hole that reads as zeros, so the test
                         // needs little disk space on file systems with sparse files. The limit in
                         // the message is the smaller one derived from the layout, not
                         // MAX_ATLAS_FILE_BYTES.
                         fs::resize_file(d / atlas_file(MapKind::Diffuse), MAX_ATLAS_FILE_BYTES + 1);
                     }, ExportErrorKind::Limit, "…groter dan 1186852 bytes"});
    cases.push_back({"atlas far larger than its layout", keep, [](const fs::path& d) {
                         // One byte over the limit for this layout: 2 * (480 * 8 + 1) * 18 +
                         // 1048576 = 1186852. The file is refused for its size, before its digest
                         // matters.
                         fs::resize_file(d / atlas_file(MapKind::Normal), 1186853);
                     }, ExportErrorKind::Limit, "…groter dan 1186852 bytes"});
    cases.push_back({"descriptor over 64 MiB", keep, [](const fs::path& d) {
                         fs::resize_file(d / "male-body-atlas.vtda", MAX_VTDA_BYTES + 1);
                     }, ExportErrorKind::Limit, "…groter dan 67108864 bytes"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        SetOnDisk set = small_set();
        // The order matters: `before` has to act on the set while it is still in memory, and
        // `after` needs the files to exist.
        c.before(set);
        set.write(dir.path());
        c.after(dir.path());
        ExportResult<AtlasSet> opened = AtlasSet::open_run(dir.path());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, c.kind);
        const std::string& m = opened.error().message;
        // The mark "…" takes three bytes in UTF-8, hence the 3 here and below. At the start of an
        // expected message it leaves the beginning open, at the end it leaves the rest open; this
        // keeps paths and library texts out of the comparison.
        if (c.message.starts_with("…")) EXPECT_TRUE(m.ends_with(c.message.substr(3))) << m;
        else if (c.message.ends_with("…")) EXPECT_TRUE(m.starts_with(c.message.substr(0, c.message.size() - 3))) << m;
        else EXPECT_EQ(m, c.message);
    }
}

TEST(AtlasSet, AtlasDataIsOnlyDecodedByLoad) {
    // Opening passes, loading fails on the data and keeps nothing.
    TempDir dir;
    set_with_cut_specular(dir.path());
    ExportResult<AtlasSet> opened = AtlasSet::open_run(dir.path());
    // The cut atlas has a valid header and a matching digest, so opening must succeed; this shows
    // that open_run does not decode the images.
    ASSERT_TRUE(opened) << opened.error().message;
    ExportResult<LoadedAtlas> loaded = opened->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, ExportErrorKind::Invalid);

    // An atlas changed after opening is caught when loading reads it again.
    TempDir again;
    small_set().write(again.path());
    ExportResult<AtlasSet> fresh = AtlasSet::open_run(again.path());
    ASSERT_TRUE(fresh);
    Bytes normal = *fresh->read_map(MapKind::Normal);
    // The last byte lies in the closing chunk, so the header and size remain as they were and the
    // digest is what gives the change away.
    normal.back() ^= 1;
    fs::remove(again / atlas_file(MapKind::Normal));
    write_bytes(again / atlas_file(MapKind::Normal), normal);
    ExportResult<LoadedAtlas> changed = fresh->load();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, fmt::format("checksum mismatch voor '{}'", atlas_file(MapKind::Normal)));

    // An atlas grown far beyond what its layout can hold is refused before
    // loading reads it.
    fs::remove(again / atlas_file(MapKind::Normal));
    // The normal file now holds diffuse bytes and still does not match its digest. The Limit error
    // expected below therefore also shows that the size of the diffuse atlas is checked before the
    // checksum of the normal one.
    write_bytes(again / atlas_file(MapKind::Normal), *fresh->read_map(MapKind::Diffuse));
    fs::resize_file(again / atlas_file(MapKind::Diffuse), std::uint64_t{64} << 20);
    ExportResult<LoadedAtlas> grown = fresh->load();
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().kind, ExportErrorKind::Limit);
    // The same limit as when opening, 1186852 bytes, written out: twice the size of 18 rows of 480
    // pixels at 8 bytes plus one byte per row, with 1 MiB added.
    EXPECT_TRUE(grown.error().message.ends_with("groter dan " + std::to_string(2 * (480 * 8 + 1) * 18 + (1 << 20)) +
                                                " bytes"))
        << grown.error().message;
}

// The second argument of open_run_checked lists digests of atlases that were already decoded, and
// those are not decoded again. An atlas whose digest is absent from the list is decoded during
// opening, which open_run leaves to load().
TEST(AtlasSet, ACheckedOpeningDecodesEveryAtlasNotCheckedWhileWritten) {
    TempDir dir;
    const SetOnDisk set = set_with_cut_specular(dir.path());
    std::set<std::string> others;
    for (const char* kind : {"diffuse", "normal", "depth"}) others.insert(set.vtda.maps.at(kind).sha256);

    // With the empty list all four atlases need decoding, with `others` the specular one alone.
    // Both runs must fail on the cut specular data, so listing the sound atlases does not hide it.
    for (const std::set<std::string>& decoded : {std::set<std::string>{}, others}) {
        ExportResult<AtlasSet> opened = AtlasSet::open_run_checked(dir.path(), decoded);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, ExportErrorKind::Invalid);
        EXPECT_TRUE(opened.error().message.starts_with("PNG data: ")) << opened.error().message;
    }
    // The cut bytes were the ones checked: their digest names them.
    std::set<std::string> all = others;
    all.insert(set.vtda.maps.at("specular").sha256);
    // Opening succeeds although the data is still cut: a listed digest replaces the decoding, so
    // the caller must list just what it has really decoded.
    EXPECT_TRUE(AtlasSet::open_run_checked(dir.path(), all));

    // Other bytes under that name are hashed and refused all the same.
    Bytes changed = set.atlases.at("specular");
    // The list still names the recorded digest, but the file no longer has it. Listing a digest
    // spares the decoding and not the hashing.
    changed.back() ^= 1;
    fs::remove(dir / atlas_file(MapKind::Specular));
    write_bytes(dir / atlas_file(MapKind::Specular), changed);
    ExportResult<AtlasSet> again = AtlasSet::open_run_checked(dir.path(), all);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, fmt::format("checksum mismatch voor '{}'", atlas_file(MapKind::Specular)));
}

TEST(AtlasSet, LoadRefusesSetsOverTheDecodedLimitBeforeReading) {
    // 35 rows of 256x256 cells: 15360 x 8960 x 16 bytes is above 2 GiB. The
    // atlases are only headers, so any attempt to decode would fail otherwise.
    TempDir dir;
    // The 35 frames make 35 rows, 35 * 256 = 8960 pixels high, and 60 columns of 256 make 15360
    // wide. The last argument asks for bare headers, since encoding four atlases of that size
    // would be slow and heavy.
    const SetOnDisk set = make_set({{"Long", "clip000-long", 35}}, 256, 256, true);
    set.write(dir.path());
    ExportResult<AtlasSet> opened = AtlasSet::open_run(dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->layout.width, 15360u);
    EXPECT_EQ(opened->layout.height, 8960u);
    ExportResult<LoadedAtlas> loaded = opened->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, ExportErrorKind::Limit);
    // The limit counts decoded bytes, 16 for each atlas pixel, which equals four maps at 4 bytes.
    // Here 15360 * 8960 * 16 = 2202009600, above 2147483648. This message, and not a decoding
    // error, proves that the size was worked out first.
    EXPECT_EQ(loaded.error().message, "atlasset te groot om te laden (2202009600 bytes gedecodeerd)");

    // 34 rows stay within the rule (15360 x 8704 x 16 = 2139095040).
    EXPECT_LE(std::uint64_t{15360} * 8704 * 16, MAX_LOAD_BYTES);
}

// ---- Cells of a trimmed set ------------------------------------------------------------

// A loaded set held in memory: one clip, one frame, a 10x4 atlas holding one
// trimmed view placed at (3, 5) in its 32x32 cell, and one empty view.
LoadedAtlas trimmed_set(DepthFormat depth) {
    LoadedAtlas set;
    set.vtda.format_version = 5;
    // The format goes into the descriptor alone. The depth map below is filled in the same way for
    // each format, so these sets serve to test cell cutting and background, not decoding.
    set.vtda.depth_bits = depth.bits;
    set.vtda.depth_encoding = std::string(depth_encoding_name(depth.encoding));
    VtdaClip clip;
    clip.name = "Walk";
    clip.token = "clip000-walk";
    VtdaFrame frame;
    // In order: pitch, yaw, position in the atlas (0, 0), stored size 10x4, offset (3, 5) in the
    // cell, full cell size 32x32, and whether the view is empty. The second view stores no pixels
    // but keeps its full size, which is needed to rebuild its cell.
    frame.views.push_back({0, 0, 0, 0, 10, 4, std::array<std::uint32_t, 2>{3, 5},
                           std::array<std::uint32_t, 2>{32, 32}, false});
    frame.views.push_back({0, 30, 0, 0, 0, 0, std::array<std::uint32_t, 2>{0, 0},
                           std::array<std::uint32_t, 2>{32, 32}, true});
    clip.frames.push_back(frame);
    set.vtda.clips.push_back(clip);
    // The cells are 32x32 in 60 columns and one row, but the atlas is just 10x4: in a trimmed set
    // its size follows from the packed views and not from columns times cell width.
    set.layout = {32, 32, 60, 1, 10, 4};
    Rgba8Image diffuse{10, 4, {}};
    Depth16Image depth_map{10, 4, {}};
    // Numbers the 40 atlas pixels, so that a cell's content tells where it was read: red runs from
    // 1 to 40 and depth from 1000 to 1039. Starting red at 1 keeps the first pixel distinct from
    // zeroed background.
    for (std::uint32_t i = 0; i < 40; ++i) {
        diffuse.bytes.insert(diffuse.bytes.end(), {std::uint8_t(i + 1), 2, 3, 255});
        depth_map.samples.insert(depth_map.samples.end(), {std::uint16_t(1000 + i), 65535});
        // Given its own values and not derived from the depth map, so a display cell can be
        // recognised as cut from this buffer.
        set.depth_display.insert(set.depth_display.end(), {std::uint8_t(i + 1), 9, 9, 255});
    }
    set.maps.emplace("diffuse", diffuse);
    set.maps.emplace("depth", depth_map);
    return set;
}

TEST(LoadedAtlas, TrimmedCellsComeBackAtFullSize) {
    const LoadedAtlas set = trimmed_set({DepthEncoding::Gray, 16});

    const Rgba8Image diffuse = std::get<Rgba8Image>(*set.cell("clip000-walk", 0, 0, 0, MapKind::Diffuse));
    ASSERT_EQ(diffuse.width, 32u);
    ASSERT_EQ(diffuse.height, 32u);
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) {
            const std::uint8_t* p = &diffuse.bytes[(y * 32 + x) * 4];
            // The 10x4 block placed at (3, 5) covers x from 3 to 3 + 10 - 1 = 12 and y from 5 to 5
            // + 4 - 1 = 8.
            const bool inside = x >= 3 && x <= 12 && y >= 5 && y <= 8;
            // Takes the cell position back to the atlas pixel. At (12, 8) that is 3 * 10 + 9 + 1 =
            // 40, the last pixel; outside the block the cell must be transparent.
            if (inside) EXPECT_EQ(p[0], (y - 5) * 10 + (x - 3) + 1) << x << "," << y;
            else EXPECT_EQ(p[3], 0) << x << "," << y;
        }

    const Depth16Image depth = std::get<Depth16Image>(*set.cell("clip000-walk", 0, 0, 0, MapKind::Depth));
    // The first and last stored pixels are checked at opposite corners of the block, (3, 5) and
    // (12, 8). The check after them reads the second sample of (3, 4), one row above the block,
    // which must be 0.
    EXPECT_EQ(depth.samples[(5 * 32 + 3) * 2], 1000);
    EXPECT_EQ(depth.samples[(8 * 32 + 12) * 2], 1039);
    EXPECT_EQ(depth.samples[(4 * 32 + 3) * 2 + 1], 0);

    // An empty view is all background.
    EXPECT_EQ(std::get<Rgba8Image>(*set.cell("clip000-walk", 0, 0, 30, MapKind::Diffuse)).bytes,
              Bytes(32 * 32 * 4, 0));
    EXPECT_EQ(std::get<Depth16Image>(*set.cell("clip000-walk", 0, 0, 30, MapKind::Depth)).samples,
              std::vector<std::uint16_t>(32 * 32 * 2, 0));
}

TEST(LoadedAtlas, DepthDisplayBackgroundIsAnAllZeroStoredPixel) {
    // Background in a display cell is not simply zero: it is whatever the display conversion makes
    // of a stored pixel of zeros, and that depends on the depth format. Two encodings are tried so
    // that a fixed colour is not taken for granted.
    for (DepthFormat format : {DepthFormat{DepthEncoding::Gray, 8}, DepthFormat{DepthEncoding::RgbPacked, 16}}) {
        const LoadedAtlas set = trimmed_set(format);
        const Bytes zero(format.bytes_per_pixel(), 0);
        const Bytes background = export_set::depth_display_rgba(zero, format);
        Bytes expected;
        for (int i = 0; i < 32 * 32; ++i) expected.insert(expected.end(), background.begin(), background.end());
        EXPECT_EQ(*set.depth_display_cell("clip000-walk", 0, 0, 30), expected);
        const Bytes shown = *set.depth_display_cell("clip000-walk", 0, 0, 0);
        // The pixel at (3, 5) is the first of the block and shows the 1 put into depth_display.
        // The pixel at (0, 0), checked next, lies outside the block and must have the background
        // colour.
        EXPECT_EQ(shown[(5 * 32 + 3) * 4], 1);
        EXPECT_EQ(Bytes(shown.begin(), shown.begin() + 4), background);
    }
}

TEST(LoadedAtlas, CellsAreAddressedByToken) {
    const LoadedAtlas set = trimmed_set({DepthEncoding::Gray, 16});
    struct Case {
        std::string token;
        std::uint32_t frame;
        std::int32_t pitch;
        std::uint32_t yaw;
        std::string message;
    };
    // The lookup goes from clip to frame to angle, and each case fails at the next step. "Walk" is
    // the clip's name, not its token; frame 1 is one past the single frame; pitch -30 with yaw 60
    // belongs to neither view.
    const Case cases[] = {
        {"Walk", 0, 0, 0, "clip 'Walk' niet in .vtda"},
        {"clip000-walk", 1, 0, 0, "frame 1 niet in clip 'clip000-walk'"},
        {"clip000-walk", 0, -30, 60, "hoek p-30 y60 niet in .vtda"},
    };
    for (const Case& c : cases) {
        ExportResult<MapImage> cell = set.cell(c.token, c.frame, c.pitch, c.yaw, MapKind::Diffuse);
        ASSERT_FALSE(cell);
        EXPECT_EQ(cell.error().kind, ExportErrorKind::Missing);
        EXPECT_EQ(cell.error().message, c.message);
        // The display variant has to fail with the same message, so callers can treat both lookups
        // alike.
        EXPECT_EQ(set.depth_display_cell(c.token, c.frame, c.pitch, c.yaw).error().message, c.message);
    }
}

// ---- A run written by the atlas writer, read back ------------------------------------------

// A finished run folder as the render worker leaves it before verification:
// its cells under checkpoint/, render.json, the atlases and descriptor of
// write_atlases, and complete.json.
struct FinishedRun {
    TempDir dir;
    production::Plan plan;
    json::Value render;
    // Cell path to SHA-256 of its PNG. It is handed to write_atlases and also ends up as
    // png_sha256 in complete.json.
    std::map<std::string, std::string> verified;
    std::map<std::string, Bytes> cells;  // cell path -> PNG
    AtlasOutput output;

    explicit FinishedRun(bool trim) {
        plan.clips = test::two_clips();
        // Two clips with 3 frames together, seen from 60 angles each, make 180 images; at 6 passes
        // an image that is 1080.
        plan.images = 180;
        plan.passes = 1080;
        render = test::render_contract(plan.clips);
        const DepthFormat depth{DepthEncoding::Gray, 16};
        // Counts on across the clips and is not reset for the next one, so it matches the atlas
        // row of each frame.
        std::uint32_t row = 0;
        for (const ClipPlan& clip : plan.clips) {
            for (std::uint32_t frame = 0; frame < clip.frames; ++frame, ++row) {
                for (std::uint32_t col = 0; col < COLUMNS; ++col) {
                    // Every third cell is empty; the others hold a block that moves with the cell.
                    const bool empty = (row + col) % 3 == 0;
                    // Keeps the 3x3 block inside the 8x6 cell: x0 is at most 4, so x reaches 6,
                    // and y0 is at most 2, so y reaches 4. The moving position gives the views
                    // differing offsets once they are trimmed.
                    const std::uint32_t x0 = col % 5, y0 = row % 3;
                    Bytes rgba[3];
                    std::vector<production::DepthSample> samples(8 * 6);
                    for (Bytes& b : rgba) b.assign(8 * 6 * 4, 0);
                    for (std::uint32_t y = y0; y < y0 + 3 && !empty; ++y) {
                        for (std::uint32_t x = x0; x < x0 + 3; ++x) {
                            const std::size_t i = y * 8 + x;
                            // Depends on row, column and pixel, and wraps at 256. Neighbouring
                            // cells get different values, so a mixed-up cell is noticed in the
                            // comparison.
                            const auto v = std::uint8_t(row * 31 + col * 7 + i);
                            std::copy_n(Bytes{v, 2, 3, 255}.begin(), 4, rgba[0].begin() + 4 * i);
                            std::copy_n(Bytes{128, 128, 255, 255}.begin(), 4, rgba[1].begin() + 4 * i);
                            std::copy_n(Bytes{v, v, v, 200}.begin(), 4, rgba[2].begin() + 4 * i);
                            samples[i] = {v / 255.0, 1.0};
                        }
                    }
                    const auto path = [&](MapKind kind) {
                        // Splits the column into its angles, with 12 yaws to a pitch: column 39 is
                        // PITCHES[3] and YAWS[3].
                        return production::output_path(Sex::Male, "body", clip.token, frame, PITCHES[col / 12],
                                                       YAWS[col % 12], map_kind_name(kind))->string();
                    };
                    keep(path(MapKind::Diffuse), *production::encode_rgba_png(rgba[0], 8, 6, true));
                    keep(path(MapKind::Normal), *production::encode_rgba_png(rgba[1], 8, 6, false));
                    keep(path(MapKind::Specular), *production::encode_rgba_png(rgba[2], 8, 6, false));
                    keep(path(MapKind::Depth), *production::encode_depth_png_fmt(8, 6, samples, depth));
                }
            }
        }
        // Set after the loop, when the count is known: 180 images with four maps each give 720
        // files.
        plan.png_files = static_cast<std::uint32_t>(verified.size());

        EXPECT_TRUE(production::write_json(dir.path(), "render.json", render));
        const std::atomic<bool> cancel{false};
        // Left empty, so write_atlases has to take the cells from the files that keep() put under
        // checkpoint/.
        const CellPngs memory;
        const AtlasWriteContext ctx{dir.path(), render, plan, Sex::Male, "body", verified, cancel, memory, 8, 6, 0,
                                    trim};
        Result<AtlasOutput> written = write_atlases(ctx, [](std::string_view) {});
        EXPECT_TRUE(written) << written.error();
        output = *written;

        json::Value complete = json::Value::object();
        // complete.json can be put together only after the atlases are written, since it records
        // the file names and digests that came out of that step.
        complete.set("atlas", output.to_json());
        complete.set("depth_clamped", json::Value::object());
        complete.set("format_version", 6);
        complete.set("identity", *export_set::complete_identity_json(render));
        complete.set("passes", plan.passes);
        complete.set("png_files", plan.png_files);
        json::Value digests = json::Value::object();
        for (const auto& [cell, digest] : verified) digests.set(cell, digest);
        complete.set("png_sha256", digests);
        complete.set("status", "complete");
        EXPECT_TRUE(production::write_json(dir.path(), "complete.json", complete));
    }

    // Stores a cell in three ways: its digest for the writer, its bytes for the later comparison,
    // and the file itself under checkpoint/. The three must stay in step, because the digest is
    // the record of what the file should hold.
    void keep(const std::string& path, const Bytes& png) {
        verified[path] = digest::sha256_hex(png);
        cells[path] = png;
        write_bytes(dir.path() / "checkpoint" / path, png);
    }
};

bool same_image(const MapImage& a, const MapImage& b) {
    // Must come first: with different image types the std::get calls below would throw instead of
    // reporting a difference.
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<Rgba8Image>(&a)) {
        const auto& y = std::get<Rgba8Image>(b);
        return x->width == y.width && x->height == y.height && x->bytes == y.bytes;
    }
    const auto& x = std::get<Depth16Image>(a);
    const auto& y = std::get<Depth16Image>(b);
    return x.width == y.width && x.height == y.height && x.samples == y.samples;
}

TEST(ExportSetRoundTrip, WrittenSetsAndRecordsReadBackEqual) {
    // Runs the whole comparison for both layouts. Trimming changes how the cells are stored, but
    // must not change what comes back.
    for (bool trim : {false, true}) {
        SCOPED_TRACE(trim ? "trimmed" : "untrimmed");
        const FinishedRun run(trim);

        // The records.
        Result<export_set::RenderManifest, json::ReadError> render =
            export_set::RenderManifest::parse(testing::read_file(run.dir / "render.json"));
        ASSERT_TRUE(render) << render.error().text();
        EXPECT_TRUE(export_set::validate_render(*render));
        Result<export_set::CompleteManifest, json::ReadError> complete =
            export_set::CompleteManifest::parse(testing::read_file(run.dir / "complete.json"));
        ASSERT_TRUE(complete) << complete.error().text();
        EXPECT_TRUE(export_set::validate_complete(*complete));
        // The digests have gone through JSON text and back, and must equal those taken from the
        // cells in memory.
        EXPECT_EQ(complete->png_sha256, run.verified);
        EXPECT_EQ(complete->identity.clips, render->clips);
        EXPECT_EQ(complete->identity.framing, render->framing);
        EXPECT_EQ(complete->atlas.vtda, "male-body-atlas.vtda");
        EXPECT_EQ(complete->atlas.vtda_sha256, digest::sha256_hex(testing::read_file(run.dir / "male-body-atlas.vtda")));
        for (const auto& [kind, ref] : complete->atlas.maps)
            EXPECT_EQ(std::pair(ref.file, ref.sha256), run.output.maps.at(kind));

        // The set, cell by cell against the cells it was made of.
        ExportResult<AtlasSet> set = AtlasSet::open_run(run.dir.path());
        ASSERT_TRUE(set) << set.error().message;
        EXPECT_EQ(set->vtda.trimmed, trim);
        ExportResult<LoadedAtlas> loaded = set->load();
        ASSERT_TRUE(loaded) << loaded.error().message;
        const DepthFormat depth{DepthEncoding::Gray, 16};
        // Goes through all 720 cells, the empty ones included, and looks each one up by the angles
        // in its path, so a cell stored under the wrong view is found.
        for (const auto& [path, png] : run.cells) {
            // raw files/male/body/{token}/f{frame}/p{pitch}_y{yaw}_{kind}.png
            const std::string token = path.substr(20, 12);
            // The offsets rely on fixed field widths. "raw files/male/body/" is 20 characters and
            // each token here 12, so after "/f" the frame starts at 34 with six digits. Pitch
            // takes three characters at 42, yaw three at 47, and the kind runs from 51 up to the 4
            // characters of ".png", hence size - 55.
            const std::uint32_t frame = static_cast<std::uint32_t>(std::stoul(path.substr(34, 6)));
            const std::int32_t pitch = std::stoi(path.substr(42, 3));
            const std::uint32_t yaw = static_cast<std::uint32_t>(std::stoul(path.substr(47, 3)));
            const std::string kind_name = path.substr(51, path.size() - 55);
            const MapKind kind = kind_name == "diffuse" ? MapKind::Diffuse
                                 : kind_name == "normal" ? MapKind::Normal
                                 : kind_name == "specular" ? MapKind::Specular
                                                           : MapKind::Depth;
            ExportResult<MapImage> cell = loaded->cell(token, frame, pitch, yaw, kind);
            ASSERT_TRUE(cell) << path << ": " << cell.error().message;
            // The original cell PNG is decoded separately and compared as pixels, because the cell
            // from the atlas has no PNG bytes of its own to compare.
            EXPECT_TRUE(same_image(*cell, *export_set::decode_map_sized(png, static_cast<std::uint8_t>(kind), 8, 6,
                                                                        256, depth)))
                << path;
        }
    }
}

TEST(ExportSetRoundTrip, AFlippedByteInAnyWrittenFileIsRefused) {
    const FinishedRun run(true);
    // Shows that the untouched run opens, so the refusals below can be put down to the flipped
    // byte.
    ASSERT_TRUE(AtlasSet::open_run(run.dir.path()));
    const auto flipped = [&](const std::string& name, std::size_t at) {
        const fs::path file = run.dir / name;
        const std::string original = testing::read_file(file);
        std::string changed = original;
        // The modulo keeps the position inside a file of any length, so 999999 lands somewhere
        // valid without knowing the size.
        changed[at % changed.size()] ^= 0x04;
        fs::remove(file);
        testing::write_file(file, changed);
        ExportResult<AtlasSet> set = AtlasSet::open_run(run.dir.path());
        fs::remove(file);
        // Puts the original bytes back before returning, so each call starts from a valid set and
        // damages one file at a time.
        testing::write_file(file, original);
        return set;
    };
    for (const auto& [kind, entry] : run.output.maps) {
        SCOPED_TRACE(kind);
        // Byte 20 lies in the height field of the PNG header, yet the expected message is still
        // the checksum one: the digest is compared before the header is interpreted.
        for (std::size_t at : {std::size_t{20}, std::size_t{400}, std::size_t{999999}}) {
            ExportResult<AtlasSet> set = flipped(entry.first, at);
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error().message, fmt::format("checksum mismatch voor '{}'", entry.first));
        }
    }
    // The descriptor: a byte inside a view's "x" value is caught by the
    // descriptor's own checks.
    const std::string text = testing::read_file(run.dir / "male-body-atlas.vtda");
    // Finds the first view's "x" key and skips its 5 characters, quotes, colon and space, to land
    // on the first character of the value. Flipping 0x04 there turns a '0' into a '4', for
    // example.
    const std::size_t x = text.find("\"x\": ", text.find("\"views\"")) + 5;
    ExportResult<AtlasSet> set = flipped("male-body-atlas.vtda", x);
    ASSERT_FALSE(set);
    // Only the beginning is compared, since the changed character may give a wrong number or text
    // that no longer parses, and the messages for these differ.
    EXPECT_TRUE(set.error().message.starts_with(".vtda")) << set.error().message;
    // Opening succeeds again, which confirms that the helper restored the files it had changed.
    EXPECT_TRUE(AtlasSet::open_run(run.dir.path()));
}

}  // namespace
}  // namespace vtr::atlas
