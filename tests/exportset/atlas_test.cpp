/*
 * Checks the atlas code from grid sizes up to a finished descriptor: the layout limits, shelf
 * packing, build_vtda, validate_vtda and the size bound on the written text. Most tests walk a
 * table of cases in which an empty error string means the call must succeed, and otherwise the
 * Dutch message is compared as well. The descriptor tests start from a fresh valid set of 32×48
 * cells and three frame rows, then change one thing so that one rule decides the result. The last
 * test joins the parts: it searches for the largest plan the layout accepts, builds and writes its
 * descriptor, then parses and validates that text.
 */
#include "exportset/atlas.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/vtda_fixture.hpp"

namespace vtr::atlas {
namespace {

using export_set::ExportErrorKind;
using production::ClipPlan;

// Makes one clip per count. The token takes its number from the vector's size before the push, so
// {20, 15} gives clip000-c with 20 frames and clip001-c with 15.
std::vector<ClipPlan> frames_of(std::initializer_list<std::uint32_t> counts) {
    std::vector<ClipPlan> clips;
    for (std::uint32_t n : counts) clips.push_back({"c", fmt::format("clip{:03}-c", clips.size()), n});
    return clips;
}

// ---- Layout -------------------------------------------------------------------------

TEST(AtlasLayout, GridsAndTheirRefusals) {
    // 60 columns of 256 pixels are 15360 wide, which fits; 65 rows of 256 are 16640 high, which
    // does not. With 64 rows the height is exactly 16384, so the limit itself is still allowed.
    const std::string too_big_65 =
        "atlas zou 15360×16640 pixels worden (60 hoeken × 65 frames); maximaal 16384×16384. Verlaag fps, "
        "targetresolutie of animatieduur — de atlas wordt niet gesplitst";
    // The case {0, 10, 0} breaks two rules and expects the cell message, which fixes the order:
    // cell size is checked before the row count.
    struct Case {
        std::uint32_t w, h, rows;
        std::string error;  // empty: passes
    } cases[] = {
        {257, 10, 5, "atlascel moet 1–256 pixels per as zijn"},
        {0, 10, 0, "atlascel moet 1–256 pixels per as zijn"},
        {10, 0, 3, "atlascel moet 1–256 pixels per as zijn"},
        {10, 10, 0, "atlas zonder rijen"},
        {256, 256, 64, ""},
        {256, 256, 65, too_big_65},
        {1, 1, 16384, ""},
        {1, 1, 16385, "atlas zou 60×16385 pixels worden (60 hoeken × 16385 frames); maximaal 16384×16384. "
                      "Verlaag fps, targetresolutie of animatieduur — de atlas wordt niet gesplitst"},
    };
    for (const Case& c : cases) {
        Result<AtlasLayout> layout = AtlasLayout::make(c.w, c.h, c.rows);
        if (c.error.empty()) {
            ASSERT_TRUE(layout) << layout.error();
            // The fields are cell width, cell height, columns, rows, atlas width and atlas height.
            // The 60 columns are fixed, so only the row count varies with the plan.
            EXPECT_EQ(*layout, (AtlasLayout{c.w, c.h, 60, c.rows, c.w * 60, c.h * c.rows}));
        } else {
            ASSERT_FALSE(layout) << c.w << "x" << c.h << " rows " << c.rows;
            EXPECT_EQ(layout.error(), c.error);
        }
    }
}

// Covers the limits that depend on the whole plan. for_plan adds up the frames of the clips, one
// atlas row per frame, and also refuses grids that make() would accept but whose decoded size or
// descriptor is too large.
TEST(AtlasLayout, PlansThatCouldNeverBeOpenedAgainAreRefused) {
    const std::string load_35 = "atlasset zou te groot worden om te laden (2202009600 bytes gedecodeerd). "
                                "Verlaag fps, targetresolutie of animatieduur";
    // The first case sums to 2^32; a 32-bit sum would wrap to 0 and give the "zonder rijen"
    // message instead. For loading, 35 rows need 15360 × 8960 × 16 = 2202009600 bytes, above the
    // 2147483648 of 2 GiB. 64 rows pass the grid limit but fail this one, while 65 rows report the
    // grid first. 1000 frames of 1×1 are a tiny image, yet their 60000 views make the descriptor
    // too long.
    struct Case {
        std::vector<ClipPlan> clips;
        std::uint32_t w, h;
        std::string error;  // empty: passes; otherwise a prefix of the message
    } cases[] = {
        {frames_of({4294967295u, 1}), 1, 1, "te veel frames voor de atlas"},
        {{}, 32, 32, "atlas zonder rijen"},
        {frames_of({1}), 0, 32, "atlascel moet 1–256 pixels per as zijn"},
        {frames_of({20, 14}), 256, 256, ""},  // 15360 x 8704 x 16 stays within 2 GiB
        {frames_of({20, 15}), 256, 256, load_35},
        {frames_of({64}), 256, 256, "atlasset zou te groot worden om te laden"},
        {frames_of({65}), 256, 256, "atlas zou 15360×16640 pixels worden"},
        {frames_of({700}), 64, 16, ""},
        {frames_of({1000}), 1, 1, ".vtda zou groter dan 64 MiB worden (1000 frames). Verlaag fps of animatieduur"},
    };
    for (const Case& c : cases) {
        Result<AtlasLayout> layout = AtlasLayout::for_plan(c.clips, c.w, c.h);
        if (c.error.empty()) {
            EXPECT_TRUE(layout) << layout.error();
        } else {
            ASSERT_FALSE(layout) << c.error;
            // rfind with position 0 can match only at the start, so this is a prefix test. It lets
            // a case give just the part of the message that identifies the rule.
            EXPECT_EQ(layout.error().rfind(c.error, 0), 0u) << layout.error();
        }
    }
}

// A column number is 12 × pitch index + yaw index, with pitches from -60 and yaws from 0, both in
// steps of 30. Column 13 is therefore pitch index 1 and yaw index 1, or -30 and 30, at x = 13 × 32
// = 416; row 2 puts it at y = 2 × 48 = 96.
TEST(AtlasLayout, CellsArePitchMajor) {
    const AtlasLayout layout = *AtlasLayout::make(32, 48, 3);
    struct Case {
        std::uint32_t row, col;
        std::int32_t pitch;
        std::uint32_t yaw, x, y;
    } cases[] = {
        {2, 13, -30, 30, 416, 96},
        {0, 0, -60, 0, 0, 0},
        {0, 11, -60, 330, 352, 0},
        {1, 59, 60, 330, 1888, 48},
    };
    for (const Case& c : cases) {
        // Offset, frame and empty stay at their defaults: cell() describes the plain grid cell,
        // without the extra fields of the newest descriptor version.
        VtdaView expected;
        expected.pitch = c.pitch;
        expected.yaw = c.yaw;
        expected.x = c.x;
        expected.y = c.y;
        expected.w = 32;
        expected.h = 48;
        EXPECT_EQ(layout.cell(c.row, c.col), expected) << c.row << "/" << c.col;
    }
}

// ---- Packing ------------------------------------------------------------------------

TEST(Pack, ShelvesInInputOrder) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Positions keep the shape of the input, with an entry even for a 0×0 box, so callers can
    // match them by index. Such a box takes no room: the box after it gets the same x of 2. Width
    // and height never drop below 1, even with no rows at all.
    struct Case {
        std::vector<std::vector<BoxSize>> rows;
        std::vector<std::vector<BoxPosition>> positions;
        std::uint32_t width, height;
    } cases[] = {
        {{{{10, 5}, {20, 7}}, {{3, 3}}}, {{{0, 0}, {10, 0}}, {{0, 7}}}, 30, 10},
        {{}, {}, 1, 1},
        {{{{0, 0}}}, {{{0, 0}}}, 1, 1},
        {{{}, {{4, 2}}}, {{}, {{0, 0}}}, 4, 2},  // a row without boxes adds nothing
        {{{{2, 2}, {0, 0}, {3, 1}}}, {{{0, 0}, {2, 0}, {2, 0}}}, 5, 2},
        {{{{kMax, 1}, {5, 1}}}, {{{0, 0}, {kMax, 0}}}, kMax, 1},  // x saturates
    };
    // In the saturating case the second box starts at the 32-bit maximum, and adding its 5 pixels
    // leaves the width there. Wrapping would report a width of 4 instead.
    for (const Case& c : cases) {
        const Packing p = pack(c.rows);
        EXPECT_EQ(p.positions, c.positions);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
    }
}

// ---- Building a descriptor ------------------------------------------------------------

TEST(BuildVtda, TakesEveryFieldFromTheContractAndTheLayout) {
    // The expected numbers follow from 32×48 cells: 60 × 32 = 1920 wide and 3 rows × 48 = 144
    // high.
    const Vtda d = test::valid_vtda();
    EXPECT_EQ(d.format_version, 5u);
    EXPECT_EQ(d.sex, "male");
    EXPECT_EQ(d.settype, "body");
    EXPECT_EQ(d.project.id, "p-1");
    EXPECT_EQ(d.project.name, "Demo");
    EXPECT_EQ(d.fps, 2u);
    EXPECT_EQ(d.identity.body_model_sha256, test::digest_of('a'));
    // A body set carries no preset digest; validation refuses one for this set type.
    EXPECT_FALSE(d.identity.equipment_preset_sha256);
    EXPECT_EQ(d.identity.pivot_source, "manual");
    // The planes lie 1.5 on either side of the camera distance of 10. These values are exact in
    // binary floating point, so plain equality is enough.
    EXPECT_EQ(d.identity.near, 8.5f);
    EXPECT_EQ(d.identity.far, 11.5f);
    // The near plane is stored both in the identity and at the top level, and both places must
    // hold the same value.
    EXPECT_EQ(d.depth_near, 8.5f);
    EXPECT_EQ(d.identity.camera_distance, 10.0f);
    EXPECT_EQ(d.depth_encoding, "gray");
    EXPECT_EQ(d.depth_bits, 16u);
    EXPECT_EQ(d.trimmed, false);
    EXPECT_EQ(d.semi_transparency, false);
    // This has to stop the test when the count is wrong, because at() below throws for a missing
    // map.
    ASSERT_EQ(d.maps.size(), 4u);
    EXPECT_EQ(d.maps.at("depth").file, "male-body-depth-atlas.png");
    EXPECT_EQ(d.maps.at("depth").sha256, test::digest_of('3'));
    EXPECT_EQ(d.maps.at("normal").width, 1920u);
    EXPECT_EQ(d.maps.at("normal").height, 144u);
    ASSERT_EQ(d.clips.size(), 2u);
    EXPECT_EQ(d.clips[1].source_index, 1u);
    EXPECT_EQ(d.clips[1].token, "clip001-idle");
    EXPECT_EQ(d.clips[0].duration, 0.5f);
    EXPECT_EQ(d.clips[1].duration, 1.5f);
    // The idle clip's only frame is the third row.
    const VtdaView& v = d.clips[1].frames[0].views[13];
    EXPECT_EQ(v.pitch, -30);
    EXPECT_EQ(v.yaw, 30u);
    EXPECT_EQ(v.x, 416u);
    EXPECT_EQ(v.y, 96u);
    // In an untrimmed set the frame is the full cell and the offset is zero, so the stored
    // rectangle and the original frame coincide.
    EXPECT_EQ(v.frame, (std::array<std::uint32_t, 2>{32, 48}));
    EXPECT_EQ(v.offset, (std::array<std::uint32_t, 2>{0, 0}));
    EXPECT_EQ(v.empty, false);
}

// Shows which contract fields are required and which fall back to a default. A missing framing,
// fps, project id, pivot kind or depth hash stops the build; a missing clip duration becomes 0 and
// a missing semi_transparency becomes true.
TEST(BuildVtda, ContractProblemsAndDefaults) {
    const auto clips = test::two_clips();
    const AtlasLayout layout = *AtlasLayout::make(32, 48, 3);
    const auto rects = test::grid_rects(layout);
    using Edit = std::function<void(json::Value&, std::map<std::string, std::string>&)>;
    // Removes a key from the given object only, not from nested ones. To drop a nested field, pass
    // the object that holds it, as the clip duration case does.
    const auto erase = [](json::Value& v, std::string_view key) {
        std::erase_if(v.members, [&](const json::Member& m) { return m.key == key; });
    };
    // edit receives the contract and the atlas hashes, so a case can damage either. The fps cases
    // pin down number handling: 2.0 is refused although it is whole, and 4294967298, which is 2^32
    // + 2, is accepted and stored as 2.
    struct Case {
        const char* what;
        Edit edit;
        std::string error;  // empty: builds
        std::function<void(const Vtda&)> check = {};
    } cases[] = {
        {"no framing", [&](json::Value& r, auto&) { erase(r, "framing"); }, "render.json mist /framing"},
        {"framing with a stray key", [](json::Value& r, auto&) { r.set("framing", json::Value::object()).set("x", 1); },
         "unknown field `x`, expected one of `height_milli`, `center_y_milli`, `pivot_y_milli`, `depth_range_milli`"},
        {"no fps", [&](json::Value& r, auto&) { erase(r, "fps"); }, "render.json mist /fps"},
        {"fps as text", [](json::Value& r, auto&) { r.set("fps", "2"); }, "fps"},
        {"negative fps", [](json::Value& r, auto&) { r.set("fps", -2); }, "fps"},
        {"fps as float", [](json::Value& r, auto&) { r.set("fps", 2.0); }, "fps"},
        {"no depth hash", [](json::Value&, auto& h) { h.erase("depth"); }, "atlas-digest ontbreekt"},
        {"numeric project id", [](json::Value& r, auto&) { r.set("project", json::Value::object()).set("id", 7); },
         "/project/id is geen tekst"},
        {"no project", [&](json::Value& r, auto&) { erase(r, "project"); }, "render.json mist /project/id"},
        {"no pivot kind", [](json::Value& r, auto&) { r.set("pivot_source", json::Value::object()); },
         "render.json mist /pivot_source/kind"},
        {"bad depth bits", [](json::Value& r, auto&) { r.set("depth_bits", 12); }, "depth_bits moet 8 of 16 zijn"},
        {"fps tagged signed but not negative",
         [](json::Value& r, auto&) {
             // Built by hand so that the value carries the signed tag while being positive. The
             // build must judge the sign of the number, not its tag.
             json::Value fps;
             fps.type = json::Type::Int;
             fps.sint = 7;
             r.set("fps", fps);
         },
         "", [](const Vtda& d) { EXPECT_EQ(d.fps, 7u); }},
        {"fps above 32 bits keeps its low bits", [](json::Value& r, auto&) { r.set("fps", 4294967298ull); }, "",
         [](const Vtda& d) { EXPECT_EQ(d.fps, 2u); }},
        {"clip 1 without duration",
         [&](json::Value& r, auto&) {
             // The clips are an array inside the contract, so the member has to be found first.
             // Only the second clip loses its duration, and the check looks at that same clip.
             for (json::Member& m : r.members)
                 if (m.key == "clips") erase(m.value.items[1], "duration");
         },
         "", [](const Vtda& d) { EXPECT_EQ(d.clips[1].duration, 0.0f); }},
        {"no semi_transparency", [&](json::Value& r, auto&) { erase(r, "semi_transparency"); }, "",
         [](const Vtda& d) { EXPECT_EQ(d.semi_transparency, true); }},
        {"preset digest", [](json::Value& r, auto&) { r.set("equipment_preset", json::Value::object()).set("sha256", "abc"); }, "",
         [](const Vtda& d) { EXPECT_EQ(d.identity.equipment_preset_sha256, "abc"); }},
        {"rgb_packed at 8 bits",
         [](json::Value& r, auto&) {
             r.set("depth_encoding", "rgb_packed");
             r.set("depth_bits", 8);
         },
         "",
         [](const Vtda& d) {
             EXPECT_EQ(d.depth_encoding, "rgb_packed");
             EXPECT_EQ(d.depth_bits, 8u);
         }},
    };
    for (const Case& c : cases) {
        // Contract and hashes are made anew for each case, because the edits change them in place
        // and must not leak into the next case.
        json::Value render = test::render_contract(clips);
        auto hashes = test::atlas_hashes();
        c.edit(render, hashes);
        Result<Vtda> d = build_vtda(render, clips, layout, rects, Sex::Male, "body", hashes);
        if (c.error.empty()) {
            ASSERT_TRUE(d) << c.what << ": " << d.error();
            // An empty std::function throws when called, so cases without a check need this test.
            if (c.check) c.check(*d);
        } else {
            ASSERT_FALSE(d) << c.what;
            EXPECT_EQ(d.error(), c.error) << c.what;
        }
    }
}

// ---- Validating a descriptor -------------------------------------------------------------

TEST(ValidateVtda, AValidSetGivesItsAtlasSize) {
    // On success validate_vtda returns the layout it worked out from the descriptor, so callers
    // get the atlas size without computing it again.
    Result<AtlasLayout, export_set::ExportError> layout = validate_vtda(test::valid_vtda(), "male-body-atlas.vtda");
    ASSERT_TRUE(layout) << layout.error().message;
    EXPECT_EQ(*layout, (AtlasLayout{32, 48, 60, 3, 1920, 144}));
}

// Turns the valid descriptor into one of an older version.
void make_version(Vtda& d, std::uint32_t version) {
    // Meant for versions 2 to 4. The fields cleared next belong to version 5, and they go
    // regardless of the number passed in.
    d.format_version = version;
    d.trimmed.reset();
    d.semi_transparency.reset();
    for (VtdaClip& c : d.clips)
        for (VtdaFrame& f : c.frames)
            for (VtdaView& v : f.views) {
                // Older versions store only the grid rectangle. Leaving even one of these set
                // makes validation refuse the view.
                v.offset.reset();
                v.frame.reset();
                v.empty.reset();
            }
    // The export record exists from version 4 on; its presence must agree with the version number
    // in both directions.
    if (version < 4) d.export_.reset();
    // Version 2 has no bit depth field and uses a fixed text for the encoding, so both have to
    // change together.
    if (version < 3) {
        d.depth_bits.reset();
        d.depth_encoding = std::string(kLegacyDepthDescription);
    }
}

// Trims one frame row: the first view empty, the others cropped by one pixel
// at the left and packed along their shelf.
void trim_first_row(Vtda& d) {
    d.trimmed = true;
    std::vector<VtdaView>& views = d.clips[0].frames[0].views;
    // Running left edge on the shelf. The 59 visible views of 31 pixels end at 59 × 31 = 1829,
    // inside the 1920 of the full rows.
    std::uint32_t x = 0;
    for (std::size_t c = 0; c < views.size(); ++c) {
        VtdaView& v = views[c];
        if (c == 0) {
            // An empty view has no area in the atlas, so its whole rectangle is zero and x does
            // not advance for it. Its original frame size stays recorded.
            v.x = v.y = v.w = v.h = 0;
            v.offset = std::array<std::uint32_t, 2>{0, 0};
            v.empty = true;
            continue;
        }
        v.x = x;
        v.w = 31;
        // The offset says where the crop sat in the original frame: 1 + 31 = 32, exactly the frame
        // width. A larger offset or width would reach outside the frame.
        v.offset = std::array<std::uint32_t, 2>{1, 0};
        x += 31;
    }
}

TEST(ValidateVtda, OlderVersionsAndTrimmedSetsPass) {
    // Versions are accepted from 2 up to the current 5; 1 and 6 are refused in the rule table
    // below.
    for (std::uint32_t version : {2u, 3u, 4u}) {
        Vtda d = test::valid_vtda();
        make_version(d, version);
        EXPECT_TRUE(validate_vtda(d, "male-body-atlas.vtda")) << "version " << version;
    }
    Vtda d = test::valid_vtda();
    // Only widths change in this row. Its views keep their height of 48, so the rows beneath stay
    // at y = 48 and 96 and need no edit.
    trim_first_row(d);
    Result<AtlasLayout, export_set::ExportError> layout = validate_vtda(d, "male-body-atlas.vtda");
    ASSERT_TRUE(layout) << layout.error().message;
    EXPECT_EQ(layout->width, 1920u);  // the untouched rows are still as wide as the grid
    EXPECT_EQ(layout->height, 144u);
}

// validate_vtda reports the first rule that fails, so the expected message also fixes the order of
// the checks. When adding a case, keep the earlier rules satisfied or another message will appear.
TEST(ValidateVtda, EachRuleInItsOrder) {
    using K = ExportErrorKind;
    using Edit = std::function<void(Vtda&)>;
    // Keeps the embedded contract in step with an edited field. Without it, changing sex or
    // settype would already fail at the export record. It needs export_ to be present.
    const auto set_render = [](Vtda& d, const char* key, const char* value) { d.export_->render.set(key, value); };
    // The explicit reference return type matters: it lets the edits reach the descriptor itself,
    // where a deduced type would give a copy.
    const auto view = [](Vtda& d, std::size_t clip, std::size_t frame, std::size_t col) -> VtdaView& {
        return d.clips[clip].frames[frame].views[col];
    };
    // Names the view that most cell cases damage: clip 0, frame 1, column 13, which is pitch -30
    // and yaw 30.
    const std::string bad_cell = ".vtda: celcoördinaten van clip000-walk f1 p-30 y30 kloppen niet";
    // rule only labels a failure and is not compared. Several cases sit right at a limit: one
    // float step on the near plane, 241 fps, a 257-byte name, or a digest in capitals instead of
    // lowercase hex. The frame total case adds 4294967295 and 1, which a 32-bit sum would turn
    // into 0.
    struct Case {
        const char* rule;  // the check that must refuse it
        Edit edit;
        K kind;
        std::string message;
        std::string file = "male-body-atlas.vtda";
    } cases[] = {
        {"version", [](Vtda& d) { d.format_version = 1; }, K::Mismatch,
         ".vtda format_version 1 wordt niet ondersteund (verwacht 5; versie 1 = oud globaal dieptebereik)"},
        {"version", [](Vtda& d) { d.format_version = 6; }, K::Mismatch,
         ".vtda format_version 6 wordt niet ondersteund (verwacht 5; versie 1 = oud globaal dieptebereik)"},
        {"export presence", [](Vtda& d) { d.format_version = 3; }, K::Mismatch, ".vtda: export past niet bij format_version"},
        {"export presence", [](Vtda& d) { d.export_.reset(); }, K::Mismatch, ".vtda: export past niet bij format_version"},
        {"export record", [&](Vtda& d) { set_render(d, "sex", "female"); }, K::Mismatch,
         ".vtda: exportgegevens passen niet bij de set"},
        {"export record", [](Vtda& d) { d.export_->render = nullptr; }, K::Mismatch, ".vtda: exportgegevens passen niet bij de set"},
        {"export record", [](Vtda& d) { d.export_->png_sha256["x.png"] = std::string(64, 'A'); }, K::Mismatch,
         ".vtda: exportgegevens passen niet bij de set"},
        {"sex", [&](Vtda& d) { d.sex = "other"; set_render(d, "sex", "other"); }, K::Mismatch,
         ".vtda: ongeldig geslacht"},
        {"settype", [&](Vtda& d) { d.settype = "Body"; set_render(d, "set", "Body"); }, K::Mismatch,
         ".vtda: ongeldig settype"},
        {"file name", [](Vtda&) {}, K::Mismatch, ".vtda-bestandsnaam 'female-body-atlas.vtda' past niet bij male/body",
         "female-body-atlas.vtda"},
        {"project", [](Vtda& d) { d.project.id.clear(); }, K::Mismatch, ".vtda: project id/naam ongeldig"},
        {"project", [](Vtda& d) { d.project.name.assign(257, 'n'); }, K::Mismatch, ".vtda: project id/naam ongeldig"},
        {"body digest", [](Vtda& d) { d.identity.body_model_sha256 = std::string(64, 'A'); }, K::Invalid,
         ".vtda: body_model_sha256 ongeldig"},
        {"preset digest", [](Vtda& d) { d.identity.equipment_preset_sha256 = test::digest_of('b'); }, K::Mismatch,
         ".vtda: equipment_preset_sha256 past niet bij settype"},
        {"framing", [](Vtda& d) { d.identity.framing.height_milli = 50; }, K::Mismatch, kFramingRangeMessage},
        {"pivot", [](Vtda& d) { d.identity.pivot_source = "elbow"; }, K::Mismatch, ".vtda: onbekende pivot_source"},
        {"depth contract", [](Vtda& d) { d.identity.near = std::nextafter(d.identity.near, 0.0f); }, K::Mismatch,
         ".vtda: camera-/dieptecontract wijkt af"},
        {"depth contract", [](Vtda& d) { d.depth_far = std::nanf(""); }, K::Mismatch, ".vtda: camera-/dieptecontract wijkt af"},
        {"depth contract", [](Vtda& d) { d.identity.camera_distance = 10.5f; }, K::Mismatch,
         ".vtda: camera-/dieptecontract wijkt af"},
        {"depth format", [](Vtda& d) { d.depth_bits.reset(); }, K::Mismatch, ".vtda: depth_bits past niet bij format_version"},
        {"depth format", [](Vtda& d) { d.depth_encoding = "grey"; }, K::Mismatch, ".vtda: depth_encoding onbekend"},
        {"fps", [](Vtda& d) { d.fps = 241; }, K::Mismatch, ".vtda: ongeldige fps"},
        {"angles", [](Vtda& d) { d.yaws.pop_back(); }, K::Mismatch, ".vtda: pitches/yaws wijken af van −60…+60 × 0…330"},
        {"clip count", [](Vtda& d) { d.clips.clear(); }, K::Limit, ".vtda: clip-inventaris ongeldig"},
        {"frame total", [](Vtda& d) { d.clips[0].frame_count = 4294967295u; }, K::Limit, ".vtda: te veel frames"},
        {"grid", [](Vtda& d) { d.cell_width = 257; }, K::Limit, "atlascel moet 1–256 pixels per as zijn"},
        {"trimmed presence", [](Vtda& d) { d.trimmed.reset(); }, K::Mismatch, ".vtda: trimmed past niet bij format_version"},
        {"trimmed presence", [](Vtda& d) { make_version(d, 4); d.semi_transparency = true; }, K::Mismatch,
         ".vtda: trimmed past niet bij format_version"},
        {"clips and views", [](Vtda& d) { d.clips[1].source_index = 2; }, K::Mismatch, ".vtda: clips niet in bronvolgorde"},
        {"clips and views", [](Vtda& d) { d.clips[1].token = "clip000-walk"; }, K::Mismatch,
         ".vtda: ongeldige clip-token 'clip000-walk'"},
        {"clips and views", [](Vtda& d) { d.clips[1].token = "body"; }, K::Mismatch, ".vtda: ongeldige clip-token 'body'"},
        {"clips and views", [](Vtda& d) { d.clips[0].duration = -1; }, K::Mismatch, ".vtda: clipnaam/duur ongeldig"},
        {"clips and views", [](Vtda& d) { d.clips[0].duration = std::nanf(""); }, K::Mismatch, ".vtda: clipnaam/duur ongeldig"},
        {"clips and views", [](Vtda& d) { d.clips[0].name.assign(257, 'x'); }, K::Mismatch, ".vtda: clipnaam/duur ongeldig"},
        {"clips and views", [](Vtda& d) { d.clips[0].frame_count = 3; }, K::Mismatch, ".vtda: frame_count past niet bij frames"},
        {"clips and views", [](Vtda& d) { d.clips[0].frames[1].index = 0; }, K::Mismatch,
         ".vtda: frame-index of aantal hoeken ongeldig"},
        {"clips and views", [](Vtda& d) { d.clips[0].frames[1].views.pop_back(); }, K::Mismatch,
         ".vtda: frame-index of aantal hoeken ongeldig"},
        {"clips and views", [&](Vtda& d) { view(d, 0, 1, 13).empty.reset(); }, K::Mismatch, ".vtda: offset/frame/empty ontbreken"},
        {"clips and views", [&](Vtda& d) { view(d, 0, 1, 13).x += 1; }, K::Invalid, bad_cell},
        {"clips and views", [&](Vtda& d) { view(d, 0, 1, 13).yaw = 60; }, K::Invalid,
         ".vtda: celcoördinaten van clip000-walk f1 p-30 y60 kloppen niet"},
        {"clips and views", [&](Vtda& d) { view(d, 0, 1, 13).frame = std::array<std::uint32_t, 2>{32, 47}; }, K::Invalid, bad_cell},
        {"clips and views", [&](Vtda& d) { view(d, 0, 1, 13).offset = std::array<std::uint32_t, 2>{1, 0}; }, K::Invalid, bad_cell},
        {"clips and views", [&](Vtda& d) { view(d, 0, 1, 13).empty = true; }, K::Invalid, bad_cell},  // untrimmed
        {"clips and views",
         [&](Vtda& d) {  // trimmed, but an offset beyond 2^32 must not wrap into the cell
             trim_first_row(d);
             view(d, 0, 0, 1).offset = std::array<std::uint32_t, 2>{4294967295u, 0};
             // In 32 bits, 4294967295 + 2 wraps to 1 and would look as if it fitted the 32-pixel
             // frame.
             view(d, 0, 0, 1).w = 2;
         },
         K::Invalid, ".vtda: celcoördinaten van clip000-walk f0 p-60 y30 kloppen niet"},
        {"clips and views",
         [&](Vtda& d) {  // version 4: a view must be the grid cell, with nothing extra
             make_version(d, 4);
             // Even the value false counts as extra here: it is the presence of the field that is
             // refused.
             view(d, 0, 1, 13).empty = false;
         },
         K::Invalid, bad_cell},
        {"clips and views",
         [&](Vtda& d) {  // version 4: the atlas bound is the grid, checked without wrapping
             make_version(d, 4);
             // Adding the width of 32 in 32 bits would wrap to 31, which seems to lie well inside
             // the 1920-pixel atlas.
             view(d, 0, 1, 13).x = 4294967295u;
         },
         K::Invalid, bad_cell},
        {"maps", [](Vtda& d) { d.maps.erase("normal"); }, K::Mismatch,
         ".vtda: maps moet precies diffuse/normal/depth/specular bevatten"},
        {"maps",
         [](Vtda& d) {
             // Adding one name while removing another keeps the count at four, so the case gets
             // past the count check and reaches the check for each name.
             d.maps["albedo"] = d.maps["normal"];
             d.maps.erase("normal");
         },
         K::Mismatch, ".vtda mist map normal"},
        {"maps", [](Vtda& d) { d.maps["depth"].file = "../male-body-depth-atlas.png"; }, K::UnsafePath,
         ".vtda: atlasbestand '../male-body-depth-atlas.png' is niet de verwachte naam in de exportmap"},
        {"maps", [](Vtda& d) { d.maps["specular"].sha256 = "abc"; }, K::Invalid, ".vtda: atlas sha256 ongeldig"},
        {"maps", [](Vtda& d) { d.maps["diffuse"].height = 145; }, K::Invalid,
         ".vtda: diffuse atlasafmetingen 1920x145 wijken af van raster 1920x144"},
    };
    for (const Case& c : cases) {
        Vtda d = test::valid_vtda();
        c.edit(d);
        Result<AtlasLayout, export_set::ExportError> result = validate_vtda(d, c.file);
        // Must stop the test on success, since error() is read straight after it.
        ASSERT_FALSE(result) << c.rule << ": " << c.message;
        EXPECT_EQ(result.error().kind, c.kind) << c.rule << ": " << c.message;
        EXPECT_EQ(result.error().message, c.message) << c.rule;
    }
}

TEST(ValidateVtda, ZeroDurationPasses) {
    Vtda d = test::valid_vtda();
    // Negative zero compares equal to zero, so it passes although its sign bit is set. The
    // duration check has to compare values; -1 and NaN are refused in the table above.
    d.clips[0].duration = -0.0f;
    d.clips[1].duration = 0.0f;
    EXPECT_TRUE(validate_vtda(d, "male-body-atlas.vtda"));
}

// ---- The descriptor size bound --------------------------------------------------------------

// The largest descriptor a plan can give: female, a 64-byte set name, 64-byte
// clip tokens, clip and project names that are escaped byte by byte.
struct WorstCase {
    std::vector<ClipPlan> clips;
    std::string set = std::string(60, 's') + "-set";
};

// Gives clips whose text is as long as validation allows, so that each record takes the most
// bytes.
std::vector<ClipPlan> worst_clips(std::size_t clips, std::uint32_t frames_each) {
    std::vector<ClipPlan> out;
    for (std::size_t i = 0; i < clips; ++i) {
        std::string token = fmt::format("clip{:03}-", i);
        // Pads the token to exactly 64 bytes. The number comes first, so tokens stay distinct.
        token.resize(64, 'x');
        // A name may have 256 bytes. JSON writes the control byte 1 as a six-character escape, so
        // each name grows to 1536 bytes in the file.
        out.push_back({std::string(256, '\x01'), token, frames_each});
    }
    return out;
}

// Writes the full descriptor for a plan, so that its real length can be compared with the bound
// for_plan applied beforehand.
std::string worst_descriptor(const std::vector<ClipPlan>& clips, const std::string& set, const AtlasLayout& layout) {
    json::Value render = test::render_contract(clips, "female", set);
    json::Value preset = json::Value::object();
    preset.set("name", set);
    preset.set("sha256", test::digest_of('e'));
    render.set("equipment_preset", preset);
    // The id and name appear twice in the result, once in the descriptor and once in the contract
    // kept inside the export record, and each byte is escaped both times.
    json::Value project = json::Value::object();
    project.set("id", std::string(128, '\x02'));
    project.set("name", std::string(256, '\x03'));
    render.set("project", project);
    Result<Vtda> d =
        build_vtda(render, clips, layout, test::grid_rects(layout), Sex::Female, set, test::atlas_hashes());
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a
    // string. The failure is recorded here, and the empty text returned below then fails to parse
    // in the caller.
    EXPECT_TRUE(d) << d.error();
    if (!d) return {};
    // The current version requires an export record, and it makes up much of the text, so the size
    // would mean little without it.
    VtdaExport e;
    e.render = render;
    e.passes = layout.rows * 360;
    // Lists one PNG per clip, frame, angle and map: 5 pitches × 12 yaws × 4 kinds = 240 entries
    // per frame, each with a long path and a 64-character digest.
    for (const ClipPlan& clip : clips)
        for (std::uint32_t f = 0; f < clip.frames; ++f)
            for (std::int32_t pitch : PITCHES)
                for (std::uint32_t yaw : YAWS)
                    for (const char* kind : {"diffuse", "depth", "normal", "specular"})
                        e.png_sha256[fmt::format("raw files/female/{}/{}/f{:06}/p{:+03}_y{:03}_{}.png", set,
                                                 clip.token, f, pitch, yaw, kind)] = test::digest_of('f');
    d->export_ = std::move(e);
    d->identity.equipment_preset_sha256 = test::digest_of('e');
    return d->write_pretty();
}

// Tests the bound from both sides: an accepted plan must never write more than the limit, and the
// limit must not turn away plans that are far below it.
TEST(DescriptorSizeBound, TheLargestAcceptedPlanStillOpens) {
    const std::string worst_set = std::string(60, 's') + "-set";
    // One long clip, and many one-frame clips (the most clip records), with
    // the longest names there are and with ordinary ones.
    const auto ordinary = [](std::size_t clips, std::uint32_t frames_each) {
        std::vector<ClipPlan> out;
        for (std::size_t i = 0; i < clips; ++i) out.push_back({"walk", fmt::format("clip{:03}-walk", i), frames_each});
        return out;
    };
    // shape turns a total number of frames into a plan, either as the length of one clip or as the
    // number of clips. That lets one search serve every case.
    struct Case {
        const char* name;
        std::function<std::vector<ClipPlan>(std::uint32_t)> shape;
        std::string set;
        std::uint32_t cell_height;
    };
    const Case cases[] = {
        {"one long clip, longest names", [](std::uint32_t f) { return worst_clips(1, f); }, worst_set, 16},
        {"one-frame clips, longest names", [](std::uint32_t f) { return worst_clips(f, 1); }, worst_set, 16},
        {"one long clip, ordinary names", [&](std::uint32_t f) { return ordinary(1, f); }, "hat", 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sex and set name are passed along because they occur in the paths and so affect the
        // estimated length.
        const auto fits = [&](std::uint32_t frames) {
            return AtlasLayout::for_plan(c.shape(frames), 128, c.cell_height, Sex::Female, c.set);
        };
        // The largest number of frames that fits (every smaller one fits too).
        std::uint32_t frames = 1, above = 2;
        while (fits(above)) above *= 2;
        // Throughout the search, frames fits and above does not. The doubling has just found such
        // an upper end, and the loop stops when the two are neighbours. From 1 and 2048, for
        // example, the first middle is 1024.
        while (above - frames > 1) {
            const std::uint32_t middle = frames + (above - frames) / 2;
            (fits(middle) ? frames : above) = middle;
        }
        // frames + 1 equals above after the search, so this result is known to be a refusal and
        // its error can be read.
        Result<AtlasLayout> refused = fits(frames + 1);
        const auto clips = c.shape(frames);
        const AtlasLayout layout = *fits(frames);
        // With cells 16 high the grid allows 16384 / 16 = 1024 rows, with 13 high it allows 1260.
        // The first two cases can therefore pass only through the descriptor bound, since 1024 is
        // below 1207. The width of 7680 keeps the decoded size under 2 GiB even at full height.
        if (refused.error().starts_with("atlas zou")) {
            // The grid, not the descriptor, ends this plan: the descriptor bound must not come first.
            EXPECT_GE(frames, 1207u);
        } else {
            EXPECT_EQ(refused.error(), fmt::format(".vtda zou groter dan 64 MiB worden ({} frames). Verlaag fps of "
                                                   "animatieduur",
                                                   frames + 1));
        }
        const std::string text = worst_descriptor(clips, c.set, layout);
        EXPECT_LE(text.size(), MAX_VTDA_BYTES) << frames << " frames";
        // When the grid ended the search, the descriptor may be well short of its limit, so the
        // lower bound on its length applies only to the other plans.
        if (!refused.error().starts_with("atlas zou")) {
            EXPECT_GT(text.size(), MAX_VTDA_BYTES * 9 / 10) << "the bound wastes too much: " << frames << " frames";
        }
        // Reading the text back shows that the longest accepted descriptor gets through the parser
        // as well as the validator, not just the length check.
        Result<Vtda, json::ReadError> back = Vtda::parse(text);
        ASSERT_TRUE(back) << back.error().text();
        Result<AtlasLayout, export_set::ExportError> valid = validate_vtda(*back, vtda_name(Sex::Female, c.set));
        EXPECT_TRUE(valid) << valid.error().message;
    }
}

}  // namespace
}  // namespace vtr::atlas
