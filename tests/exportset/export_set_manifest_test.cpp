/*
 * Pins down how the render contract (render.json) and the completion record (complete.json) are
 * read, checked and linked. A JSON builder and a hand-filled struct describe the same document,
 * and parsing the first must give the second. The rule tables then start from one of these
 * baselines, change as little as a case needs, and compare the outcome with an expected message.
 * Parsing tests cover shape errors such as duplicates and wrong types, while validation tests
 * cover values that read well but break the contract. The two documents meet in
 * complete_identity_json, which derives the record's identity block from the contract. A change to
 * a shared builder therefore has to be mirrored in its expected struct, or the round-trip tests
 * fail.
 */
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exportset/export_set.hpp"
#include "project/production.hpp"
#include "support/testdata.hpp"
#include "support/vtda_fixture.hpp"

namespace vtr::export_set {
namespace {

using testing::TempDir;

// The contract of the shared fixture, published and read back as the render
// worker and the export-run check do.
std::string published(const json::Value& value) {
    // The text goes through a real file, so the round-trip tests parse what write_json puts on
    // disk and not just an in-memory serialisation. The returned string is built before `dir` is
    // destroyed.
    TempDir dir;
    EXPECT_TRUE(production::write_json(dir.path(), "render.json", value));
    return testing::read_file(dir / "render.json");
}

// Baseline JSON for the contract tests. It must stay in step with expected_manifest(), which
// states the same content as a struct; the completion record also takes its identity block from
// here.
json::Value contract() {
    json::Value v = test::render_contract(test::two_clips());
    // The render worker's pivot source carries the rest-pose bounds; the
    // record does not list them.
    json::Value pivot = json::Value::object();
    // Only `kind` has a counterpart in expected_manifest(). The two bounds survive in raw JSON
    // copies, such as the identity block, but not in the parsed struct.
    pivot.set("kind", "bounds_center");
    pivot.set("max_y_milli", 1800);
    pivot.set("min_y_milli", 0);
    v.set("pivot_source", pivot);
    return v;
}

// Struct side of contract(), and the valid starting point for the validation tables. It has to
// pass validate_render unchanged, because each case there expects its own edit to be the cause of
// a failure.
RenderManifest expected_manifest() {
    RenderManifest m;
    m.format_version = 6;
    m.status = "incomplete";
    m.project = {"p-1", "Demo"};
    m.sex = "male";
    m.set = "body";
    m.body_model = {"models/body.glb", test::digest_of('a')};
    m.target = {32, 48};
    m.fps = 2;
    m.highres_scale = 8;
    m.framing.pivot_y_milli = 1000;
    m.framing.depth_range_milli = 3000;
    m.pivot_source.kind = "bounds_center";
    // Near and far are derived from the framing, so the framing values must be assigned before
    // this call. Each depth_* member has to equal its plain partner as well, hence the chained
    // assignments.
    const auto [near, far] = depth_range(m.framing);
    m.near = m.depth_near = near;
    m.far = m.depth_far = far;
    m.depth_encoding = "gray";
    m.depth_bits = 16;
    m.camera_distance = 10;
    m.pitches = {-60, -30, 0, 30, 60};
    m.yaws = {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330};
    m.pass_order = {"highres", "detail", "target-res / diffuse", "depth", "normal", "specular"};
    m.saved_maps = {"diffuse", "depth", "normal", "specular"};
    m.clips = {{"Walk", "clip000-walk", 2, 0.5f}, {"Idle", "clip001-idle", 1, 1.5f}};
    // The counts follow from the lists above: 2 + 1 frames times 5 pitches times 12 yaws gives 180
    // images, times 6 passes gives 1080, and 180 times the 4 saved maps gives 720 files.
    m.images = 180;
    m.passes = 1080;
    m.png_files = 720;
    return m;
}

// The text of `v` with `member` (a complete `"key":value` text) put first in
// the object at `pointer`.
std::string with_member_first(json::Value v, std::string_view pointer, std::string_view member) {
    // A json::Value edited through set() cannot serve to hold the same key twice, so duplicates
    // are spliced into the text. The target object must not be empty, because the added comma
    // needs a member after it.
    std::string text = json::to_compact(v);
    const json::Value parsed = *json::parse(text);
    // The offset is looked up by parsing this very text, so it fits the string being edited. It
    // points at the opening brace, and one further is just inside: for pointer "" with `"fps":2`
    // the result starts `{"fps":2,` and the original fps becomes the second occurrence.
    const std::size_t at = parsed.at_pointer(pointer)->offset + 1;
    text.insert(at, std::string(member) + ",");
    return text;
}

// ---- Reading the run contract ---------------------------------------------------------

TEST(RenderManifest, AContractAsPublishedReadsBackEqualAndLosesUnlistedKeys) {
    // ASSERT guards the dereferences below: when reading fails, the test stops here and prints the
    // parser's text.
    Result<RenderManifest, json::ReadError> read = RenderManifest::parse(published(contract()));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, expected_manifest());

    // Single-precision members read back to the very float the writer held.
    const RenderManifest& m = *read;
    EXPECT_EQ(m.near, depth_range(m.framing).first);
    // The baseline itself has to validate; otherwise the failure cases further down could fail for
    // a reason other than their edit.
    EXPECT_TRUE(validate_render(m));
}

// Covers what the reader accepts and refuses before any contract rule is applied. Unlisted keys
// are ignored at the top level, even when repeated, but refused inside `framing`; a listed key may
// not occur twice in its object.
TEST(RenderManifest, ReadingRules) {
    struct Case {
        const char* what;
        // A function and not a finished string, so the text is built only when its case runs,
        // under that case's trace.
        std::function<std::string()> text;
        const char* error;  // empty: reads
    };
    // Wraps an edit into a text producer. The edit is captured by value because the closure
    // outlives this call, and each run starts from a new contract(), so cases cannot affect one
    // another.
    const auto edited = [](std::function<void(json::Value&)> edit) {
        return [edit] {
            json::Value v = contract();
            edit(v);
            return json::to_compact(v);
        };
    };
    // Removes the member itself, which differs from setting it to null: `equipment_preset` may be
    // either absent or null, whereas a null `pivot_source` is a type error.
    const auto erase = [](json::Value& v, std::string_view key) {
        std::erase_if(v.members, [&](const json::Member& m) { return m.key == key; });
    };
    // Numbers are strict in one direction: the integer 10 reads as the floating-point
    // camera_distance, but 5.0 does not read as the integer format_version. With both `status` and
    // `clips` gone, the error names `status`, which fixes which missing field is reported.
    const Case cases[] = {
        {"preset null", edited([](json::Value& v) { v.set("equipment_preset", nullptr); }), ""},
        {"preset absent", edited([&](json::Value& v) { erase(v, "equipment_preset"); }), ""},
        {"camera distance as integer", edited([](json::Value& v) { v.set("camera_distance", 10); }), ""},
        {"unlisted key of any type", edited([](json::Value& v) { v.set("zz", json::Value::array()); }), ""},
        {"status missing", edited([&](json::Value& v) { erase(v, "status"); }), "missing field `status`"},
        {"status and clips missing", edited([&](json::Value& v) { erase(v, "clips"); erase(v, "status"); }),
         "missing field `status`"},
        {"fps twice", [] { return with_member_first(contract(), "", R"("fps":2)"); }, "duplicate field `fps`"},
        {"unlisted key twice", [] { return with_member_first(contract(), "", R"("yaw_step":30)"); }, ""},
        {"key twice in a clip", [] { return with_member_first(contract(), "/clips/1", R"("frames":1)"); },
         "duplicate field `frames`"},
        {"extra key in framing", edited([](json::Value& v) { json::Value f = *v.find("framing");
                                                               // The framing object is copied, extended and put
                                                               // back whole, since the edit works on the copy and
                                                               // leaves the contract untouched until the final
                                                               // set().
                                                               f.set("zoom", 1);
                                                               v.set("framing", f); }),
         "unknown field `zoom`"},
        {"version with a fraction", edited([](json::Value& v) { v.set("format_version", 5.0); }),
         "invalid type: floating point `5.0`"},
        {"negative fps", edited([](json::Value& v) { v.set("fps", -1); }), "invalid value: integer `-1`"},
        {"target of one", edited([](json::Value& v) { json::Value t = json::Value::array(); t.push_back(1);
                                                       // `target` must hold exactly two numbers. One and
                                                       // three elements are tried so that neither a short
                                                       // nor a long array is filled up or cut off silently.
                                                       v.set("target", t); }),
         "invalid length 1"},
        {"target of three", edited([](json::Value& v) { json::Value t = json::Value::array();
                                                         for (int i = 0; i < 3; ++i) t.push_back(1);
                                                         v.set("target", t); }),
         "invalid length 3"},
        {"required member null", edited([](json::Value& v) { v.set("pivot_source", nullptr); }),
         "invalid type: null, expected struct PivotSourceJson"},
        {"top level array", [] { return std::string("[]"); }, "invalid type: sequence, expected struct RenderManifest"},
        {"text after the object", [] { return json::to_compact(contract()) + " x"; }, "expected end of input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result<RenderManifest, json::ReadError> read = RenderManifest::parse(c.text());
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(read) << read.error().text();
        } else {
            // ASSERT leaves the whole test, not just this case, so the remaining rows do not run
            // after a text that reads unexpectedly. The EXPECT lines below let the loop go on.
            ASSERT_FALSE(read);
            // The expected text is matched as a part of the message, because the reader adds more
            // around it, including the position checked on the next line.
            EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
            EXPECT_NE(read.error().text().find(" at line "), std::string::npos);
        }
    }
}

TEST(RenderManifest, BrokenTextNeverReadsAndNeverCrashes) {
    const std::string text = published(contract());
    // Cuts the text at 0, 7, 14 and so on, always short of its full length. Length 0 covers empty
    // input, and the odd step lets the cuts land in varied places such as inside keys, strings and
    // numbers.
    for (std::size_t n = 0; n < text.size(); n += 7) EXPECT_FALSE(RenderManifest::parse(text.substr(0, n)));
}

// ---- Checking the run contract ---------------------------------------------------------

TEST(RenderManifest, DepthFormatFollowsTheSchema) {
    using enum ExportErrorKind;
    // One combination of schema version, bit count and encoding text. These three are decided
    // together, so a value that is fine in one row is refused in another.
    struct Case {
        std::uint32_t version;
        std::optional<std::uint64_t> bits;
        std::string encoding;
        const char* error;  // empty: passes
    };
    // Version 6 takes 16 bits with "gray" or 8 bits with "rgb_packed"; version 5 takes no bit
    // count and the legacy text. A known pairing under the wrong version gives the schema message,
    // while "gray" without bits is not a known pairing at all and gives the unknown-encoding
    // message.
    const Case cases[] = {
        {6, 16, "gray", ""},
        {6, 8, "rgb_packed", ""},
        {5, std::nullopt, std::string(kLegacyDepthDescription), ""},
        {5, 16, "gray", "depth_bits past niet bij render.json-schema"},
        {6, std::nullopt, std::string(kLegacyDepthDescription), "depth_bits past niet bij render.json-schema"},
        {6, 12, "gray", "depth_bits moet 8 of 16 zijn"},
        {6, std::nullopt, "gray", "depth_encoding onbekend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.version, c.encoding));
        RenderManifest m = expected_manifest();
        m.format_version = c.version;
        m.depth_bits = c.bits;
        m.depth_encoding = c.encoding;
        ExportResult<DepthFormat> format = m.depth_format();
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(format) << format.error().message;
        } else {
            ASSERT_FALSE(format);
            // The kind is the same for each failing row, so it is fixed here and has no column in
            // the table.
            EXPECT_EQ(format.error().kind, Mismatch);
            EXPECT_EQ(format.error().message, c.error);
        }
    }
    RenderManifest legacy = expected_manifest();
    legacy.format_version = 5;
    legacy.depth_bits.reset();
    legacy.depth_encoding = kLegacyDepthDescription;
    // The legacy text carries no separate bit count, yet it must resolve to the same format as
    // "gray" with 16 bits. The extra parentheses keep the comma inside the braces from splitting
    // the macro's arguments.
    EXPECT_EQ(*legacy.depth_format(), (DepthFormat{DepthEncoding::Gray, 16}));
}

// Walks through validate_render with one edit per row and compares kind and full message exactly.
// Rewording a message in the validator therefore needs the same change here.
TEST(ValidateRender, EachRuleInItsOrder) {
    using enum ExportErrorKind;
    const std::string digest = test::digest_of('b');
    struct Case {
        const char* what;
        std::function<void(RenderManifest&)> edit;
        // Read only when a message is expected. Passing rows still have to fill the column and use
        // Invalid as a filler.
        ExportErrorKind kind;
        std::string message;  // empty: passes
    };
    // Limits are tried on both sides, such as 4096 clips passing and 4097 failing. The `sex` row
    // also breaks fps, to show that sex is reported first. Near is compared exactly, so a single
    // float step is refused, and so is NaN, which equals nothing. A duration of -0.0 passes
    // because it is not below zero, while -1e-30 is. The 4096-clip row repeats one token and
    // leaves the totals alone, so neither unique tokens nor matching counts are demanded by this
    // check.
    const Case cases[] = {
        {"schema 4", [](auto& m) { m.format_version = 4; }, Mismatch,
         "render.json schema 4: oude export met globaal dieptebereik 0,05–40 m; opnieuw renderen"},
        {"version 7", [](auto& m) { m.format_version = 7; }, Mismatch,
         "render.json format_version 7 wordt niet ondersteund (verwacht 6)"},
        {"status case", [](auto& m) { m.status = "Complete"; }, Invalid, "onbekende render.json status 'Complete'"},
        {"status complete", [](auto& m) { m.status = "complete"; }, Invalid, ""},
        {"sex", [](auto& m) { m.sex = "Male"; m.fps = 0; }, Mismatch, "ongeldig geslacht"},
        {"set", [](auto& m) { m.set = "Helm"; }, Mismatch, "ongeldige setnaam"},
        {"target 256x256", [](auto& m) { m.target = {256, 256}; }, Invalid, ""},
        {"target width 0", [](auto& m) { m.target = {0, 48}; }, Limit, "target buiten 1–256"},
        {"target height 257", [](auto& m) { m.target = {32, 257}; }, Limit, "target buiten 1–256"},
        {"fps", [](auto& m) { m.fps = 241; }, Mismatch, "ongeldige fps"},
        {"highres", [](auto& m) { m.highres_scale = 4; }, Mismatch, "highres_scale wijkt af van 8"},
        {"framing", [](auto& m) { m.framing.height_milli = 99; }, Mismatch, kFramingRangeMessage},
        {"near one ulp off", [](auto& m) { m.near = std::nextafter(m.near, 100.0f); }, Mismatch,
         "near/far wijkt af van het vaste dieptebereik van deze framing"},
        {"depth_far differs", [](auto& m) { m.depth_far = m.far + 1; }, Mismatch,
         "near/far wijkt af van het vaste dieptebereik van deze framing"},
        {"near NaN", [](auto& m) { m.near = std::numeric_limits<float>::quiet_NaN(); }, Mismatch,
         "near/far wijkt af van het vaste dieptebereik van deze framing"},
        {"depth format", [](auto& m) { m.depth_bits = 12; }, Mismatch, "depth_bits moet 8 of 16 zijn"},
        {"camera distance", [](auto& m) { m.camera_distance = 10.5f; }, Mismatch,
         "camera_distance wijkt af van contract"},
        {"pitches", [](auto& m) { m.pitches.pop_back(); }, Mismatch, "pitches wijken af van −60,−30,0,+30,+60"},
        {"yaws", [](auto& m) { std::swap(m.yaws[0], m.yaws[1]); }, Mismatch, "yaws wijken af van 0…330 stap 30"},
        {"pass order", [](auto& m) { m.pass_order[2] = "target-res"; }, Mismatch, "pass_order wijkt af van contract"},
        {"saved maps", [](auto& m) { m.saved_maps.push_back("extra"); }, Mismatch,
         "saved_maps wijkt af van diffuse/depth/normal/specular"},
        {"no clips", [](auto& m) { m.clips.clear(); }, Limit, "clip-inventaris ongeldig"},
        {"4096 clips", [](auto& m) { m.clips.resize(4096, m.clips[0]); }, Invalid, ""},
        {"4097 clips", [](auto& m) { m.clips.resize(4097, m.clips[0]); }, Limit, "clip-inventaris ongeldig"},
        {"token body", [](auto& m) { m.clips[1].token = "body"; }, Mismatch, "ongeldige clip-token 'body'"},
        // A message quotes at most 64 bytes of a value from the file.
        {"token of 65", [](auto& m) { m.clips[0].token = std::string(65, 'a'); }, Mismatch,
         fmt::format("ongeldige clip-token '{}…'", std::string(64, 'a'))},
        {"name of 256", [](auto& m) { m.clips[0].name = std::string(256, 'n'); }, Invalid, ""},
        {"name of 257", [](auto& m) { m.clips[0].name = std::string(257, 'n'); }, Limit, "clipnaam te lang"},
        {"no frames", [](auto& m) { m.clips[0].frames = 0; }, Mismatch, "clip zonder frames"},
        {"duration 0 and -0", [](auto& m) { m.clips[0].duration = 0; m.clips[1].duration = -0.0f; }, Invalid, ""},
        {"negative duration", [](auto& m) { m.clips[1].duration = -1e-30f; }, Mismatch, "ongeldige clipduur"},
        {"infinite duration", [](auto& m) { m.clips[1].duration = INFINITY; }, Mismatch, "ongeldige clipduur"},
        {"png_files 0", [](auto& m) { m.png_files = 0; }, Limit, "png_files buiten limiet"},
        {"png_files 500000", [](auto& m) { m.png_files = 500000; }, Invalid, ""},
        {"png_files 500001", [](auto& m) { m.png_files = 500001; }, Limit, "png_files buiten limiet"},
        {"body digest upper case", [](auto& m) { m.body_model.sha256 = std::string(64, 'A'); }, Invalid,
         "body_model.sha256 is geen SHA-256 hex"},
        {"body path spaced", [](auto& m) { m.body_model.path = " models/body.glb "; }, Invalid, ""},
        {"body path absolute", [](auto& m) { m.body_model.path = "/models/body.glb"; }, UnsafePath,
         "een absoluut pad hoort niet in het .vtd-bestand; kies een pad binnen de projectmap"},
        {"body path drive", [](auto& m) { m.body_model.path = "C:models"; }, UnsafePath,
         "een absoluut pad hoort niet in het .vtd-bestand; kies een pad binnen de projectmap"},
        {"body path parent", [](auto& m) { m.body_model.path = "../body.glb"; }, UnsafePath,
         "het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben"},
        {"body path backslash", [](auto& m) { m.body_model.path = "models\\body.glb"; }, UnsafePath,
         "gebruik '/' in projectpaden"},
        {"project id of 128", [](auto& m) { m.project.id = std::string(128, 'i'); }, Invalid, ""},
        {"project id empty", [](auto& m) { m.project.id.clear(); }, Mismatch, "project.id ongeldig"},
        {"project id of 129", [](auto& m) { m.project.id = std::string(129, 'i'); }, Mismatch, "project.id ongeldig"},
        {"project name empty", [](auto& m) { m.project.name.clear(); }, Invalid, ""},
        {"project name of 257", [](auto& m) { m.project.name = std::string(257, 'n'); }, Mismatch,
         "project.name te lang"},
        {"body with preset", [&](auto& m) { m.equipment_preset = PresetRef{"body", digest}; }, Mismatch,
         "equipment_preset past niet bij set of mist geldige sha256"},
        {"set without preset", [](auto& m) { m.set = "helm"; }, Mismatch,
         "equipment_preset past niet bij set of mist geldige sha256"},
        {"preset digest upper case", [](auto& m) { m.set = "helm"; m.equipment_preset = PresetRef{"helm", std::string(64, 'F')}; },
         Mismatch, "equipment_preset past niet bij set of mist geldige sha256"},
        {"preset of another set", [&](auto& m) { m.set = "helm"; m.equipment_preset = PresetRef{"cape", digest}; },
         Mismatch, "equipment_preset past niet bij set of mist geldige sha256"},
        {"preset set", [&](auto& m) { m.set = "helm"; m.equipment_preset = PresetRef{"helm", digest}; }, Invalid, ""},
        {"pivot neck", [](auto& m) { m.pivot_source = {"neck", std::nullopt, std::nullopt, std::nullopt}; }, Invalid,
         ""},
        {"pivot case", [](auto& m) { m.pivot_source.kind = "Manual"; }, Mismatch,
         "onbekende pivot_source.kind 'Manual'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy per row, because edits such as clearing the clips would otherwise leak into
        // the rows after it.
        RenderManifest m = expected_manifest();
        c.edit(m);
        ExportResult<void> st = validate_render(m);
        if (c.message.empty()) {
            EXPECT_TRUE(st) << st.error().message;
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().kind, c.kind);
            EXPECT_EQ(st.error().message, c.message);
        }
    }
}

// Version, bit count and encoding text must change together; with one of them left at its version
// 6 value, depth_format() refuses the combination. The rest of the contract is the same for both
// versions.
TEST(ValidateRender, AVersion5ContractWithTheLegacyTextPasses) {
    RenderManifest m = expected_manifest();
    m.format_version = 5;
    m.depth_bits.reset();
    m.depth_encoding = kLegacyDepthDescription;
    EXPECT_TRUE(validate_render(m));
}

// ---- The completion record ---------------------------------------------------------------

std::string cell(int i) { return fmt::format("raw files/male/body/clip000-walk/f000000/p+00_y{:03}_diffuse.png", i * 30); }

// Atlas block with the four saved maps. The reader is strict here, unlike in the identity block:
// an extra member in the atlas or in one map entry is an error.
json::Value atlas_block() {
    json::Value maps = json::Value::object();
    for (const char* kind : {"depth", "diffuse", "normal", "specular"}) {
        json::Value entry = json::Value::object();
        entry.set("file", fmt::format("male-body-{}-atlas.png", kind));
        entry.set("sha256", test::digest_of('c'));
        maps.set(kind, entry);
    }
    json::Value atlas = json::Value::object();
    atlas.set("maps", maps);
    atlas.set("vtda", "male-body-atlas.vtda");
    atlas.set("vtda_sha256", test::digest_of('d'));
    return atlas;
}

// JSON side of the completion record. Its struct counterpart is expected_complete(), and the two
// have to be changed together.
json::Value complete_json() {
    json::Value v = json::Value::object();
    v.set("atlas", atlas_block());
    json::Value clamped = json::Value::object();
    clamped.set("highres_pixels", 0);
    clamped.set("note", "rendered this attempt; kept files from a resumed run are not re-counted");
    clamped.set("views", 0);
    v.set("depth_clamped", clamped);
    v.set("format_version", 6);
    // The identity is produced by the function under test from contract(), while
    // expected_complete() fills it from expected_manifest(). The round-trip test thus also checks
    // that derivation. The dereference relies on contract() holding each source member.
    v.set("identity", *complete_identity_json(contract()));
    v.set("passes", 1080);
    // Matches the two cells listed below and not the 720 files of the contract. The record check
    // accepts this, as it sees only the record and has no contract to compare with.
    v.set("png_files", 2);
    json::Value cells = json::Value::object();
    cells.set(cell(0), test::digest_of('e'));
    cells.set(cell(1), test::digest_of('f'));
    v.set("png_sha256", cells);
    v.set("status", "complete");
    return v;
}

// Struct side of complete_json(), and the valid starting point for the record's validation table.
CompleteManifest expected_complete() {
    const RenderManifest r = expected_manifest();
    CompleteManifest c;
    c.format_version = 6;
    c.status = "complete";
    // Filled by position, so the order must follow the member order of the identity type.
    // Neighbours of the same type, such as sex and set or near and far, could be swapped without a
    // compile error. The nullopt is the preset digest, absent for the "body" set.
    c.identity = {r.project.id, r.project.name, r.sex, r.set, r.body_model.sha256, std::nullopt, r.target, r.fps,
                  r.framing, r.pivot_source, r.near, r.far, r.clips, r.saved_maps};
    c.passes = 1080;
    c.png_files = 2;
    c.png_sha256 = {{cell(0), test::digest_of('e')}, {cell(1), test::digest_of('f')}};
    c.atlas.vtda = "male-body-atlas.vtda";
    c.atlas.vtda_sha256 = test::digest_of('d');
    for (const char* kind : {"depth", "diffuse", "normal", "specular"})
        c.atlas.maps[kind] = {fmt::format("male-body-{}-atlas.png", kind), test::digest_of('c')};
    return c;
}

// Reading and validating are checked on the same text, so the baseline of the validation table is
// known to pass as it stands.
TEST(CompleteManifest, ARecordAsPublishedReadsBackEqual) {
    Result<CompleteManifest, json::ReadError> read = CompleteManifest::parse(published(complete_json()));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, expected_complete());
    EXPECT_TRUE(validate_complete(*read));
}

// Reading rules of the record. The identity block tolerates extra members and integers for
// floating-point values, whereas the atlas and its map entries refuse unknown keys. After the
// closing brace only white space may follow.
TEST(CompleteManifest, ReadingRules) {
    struct Case {
        const char* what;
        std::function<std::string()> text;
        const char* error;  // empty: reads
    };
    const auto edited = [](std::function<void(json::Value&)> edit) {
        return [edit] {
            json::Value v = complete_json();
            edit(v);
            return json::to_compact(v);
        };
    };
    // Gives write access to a nested value. Casting away const is well defined here because the
    // callers pass a document that is not itself const. The pointer must name an existing value,
    // since the result is dereferenced unchecked.
    const auto in = [](json::Value& v, std::string_view pointer) -> json::Value& {
        return const_cast<json::Value&>(*v.at_pointer(pointer));
    };
    // The closures hold the helpers by reference, which works because they are called in the loop
    // below, while those helpers are still in scope.
    const Case cases[] = {
        {"extra identity member", edited([&](json::Value& v) { in(v, "/identity").set("extra", 1); }), ""},
        {"near as integer", edited([&](json::Value& v) { in(v, "/identity").set("near", 9); }), ""},
        {"preset digest null", edited([&](json::Value& v) { in(v, "/identity").set("equipment_preset_sha256", nullptr); }), ""},
        {"extra atlas member", edited([&](json::Value& v) { in(v, "/atlas").set("width", 1); }),
         "unknown field `width`, expected one of `vtda`, `vtda_sha256`, `maps`"},
        {"extra map member", edited([&](json::Value& v) { in(v, "/atlas/maps/depth").set("size", 1); }),
         "unknown field `size`, expected `file` or `sha256`"},
        {"atlas missing", edited([&](json::Value& v) { std::erase_if(v.members, [](auto& m) { return m.key == "atlas"; }); }),
         "missing field `atlas`"},
        {"target of three", edited([&](json::Value& v) { in(v, "/identity/target").push_back(1); }), "invalid length 3"},
        {"fps as text", edited([&](json::Value& v) { in(v, "/identity").set("fps", "2"); }), "invalid type: string"},
        {"status twice", [] { return with_member_first(complete_json(), "", R"("status":"complete")"); },
         "duplicate field `status`"},
        {"map file twice", [] { return with_member_first(complete_json(), "/atlas/maps/normal", R"("file":"x")"); },
         "duplicate field `file`"},
        {"text after the object", [] { return json::to_compact(complete_json()) + "\n}"; }, "expected end of input"},
        {"white space after the object", [] { return json::to_compact(complete_json()) + " \t\r\n"; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result<CompleteManifest, json::ReadError> read = CompleteManifest::parse(c.text());
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(read) << read.error().text();
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
        }
    }
}

// Cell paths are map keys and not fixed fields, so a repeat is no error as it is for `status`: the
// later digest wins. Here the digest of 'e' is followed by that of '0' for the same path.
TEST(CompleteManifest, ARepeatedCellPathKeepsItsLastDigest) {
    std::string text = json::to_compact(complete_json());
    // Spelled without a space after the colon, to match the compact text exactly. If it did not
    // occur, find() would return npos and replace() would throw.
    const std::string first = fmt::format(R"("{}":"{}")", cell(0), test::digest_of('e'));
    text.replace(text.find(first), first.size(), first + "," + fmt::format(R"("{}":"{}")", cell(0), test::digest_of('0')));
    Result<CompleteManifest, json::ReadError> read = CompleteManifest::parse(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->png_sha256.at(cell(0)), test::digest_of('0'));
}

// The counterpart of the validate_render table for the completion record, again with exact kinds
// and messages.
TEST(ValidateComplete, EachRuleInItsOrder) {
    using enum ExportErrorKind;
    struct Case {
        const char* what;
        std::function<void(CompleteManifest&)> edit;
        ExportErrorKind kind;
        std::string message;  // empty: passes
    };
    // The version 7 row also clears the status, to show that the version is checked first.
    // Versions 5 and 6 both pass. Digests must be 64 lower-case hex digits, tried with 63, 65 and
    // upper case. An empty preset digest is refused although an absent one is fine. A record
    // without cells passes even though png_files still says 2, so those two are not compared.
    const Case cases[] = {
        {"version 5", [](auto& c) { c.format_version = 5; }, Invalid, ""},
        {"version 4", [](auto& c) { c.format_version = 4; }, Mismatch,
         "complete.json format_version 4 wordt niet ondersteund"},
        {"version 7", [](auto& c) { c.format_version = 7; c.status.clear(); }, Mismatch,
         "complete.json format_version 7 wordt niet ondersteund"},
        {"status case", [](auto& c) { c.status = "Complete"; }, Missing, "complete.json status is niet 'complete'"},
        {"status spaced", [](auto& c) { c.status = " complete"; }, Missing, "complete.json status is niet 'complete'"},
        {"png_files 0", [](auto& c) { c.png_files = 0; }, Limit, "png_files buiten limiet"},
        {"png_files 500000", [](auto& c) { c.png_files = 500000; }, Invalid, ""},
        {"png_files 500001", [](auto& c) { c.png_files = 500001; }, Limit, "png_files buiten limiet"},
        {"too many cells", [](auto& c) {
             c.png_sha256.clear();
             // Padding to seven digits makes text order equal number order, so the end hint is
             // right for each insert and filling 500001 entries stays fast. The empty digests do
             // not matter: the count is refused before single entries are examined.
             for (int i = 0; i < 500001; ++i) c.png_sha256.emplace_hint(c.png_sha256.end(), fmt::format("{:07}", i), "");
         }, Limit, "te veel png_sha256-items"},
        {"no cells", [](auto& c) { c.png_sha256.clear(); }, Invalid, ""},
        {"body digest upper case", [](auto& c) { c.identity.body_model_sha256 = std::string(64, 'A'); }, Invalid,
         "identity.body_model_sha256 ongeldig"},
        {"body digest of 63", [](auto& c) { c.identity.body_model_sha256.pop_back(); }, Invalid,
         "identity.body_model_sha256 ongeldig"},
        {"body digest of 65", [](auto& c) { c.identity.body_model_sha256 += "0"; }, Invalid,
         "identity.body_model_sha256 ongeldig"},
        {"preset digest empty", [](auto& c) { c.identity.equipment_preset_sha256 = ""; }, Invalid,
         "identity.equipment_preset_sha256 ongeldig"},
        {"preset digest", [](auto& c) { c.identity.equipment_preset_sha256 = test::digest_of('7'); }, Invalid, ""},
        {"absolute cell", [](auto& c) { c.png_sha256["/abs.png"] = test::digest_of('1'); }, UnsafePath,
         "een absoluut pad hoort niet in het .vtd-bestand; kies een pad binnen de projectmap"},
        {"parent cell", [](auto& c) { c.png_sha256["raw files/../x.png"] = test::digest_of('1'); }, UnsafePath,
         "het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben"},
        {"upper-case ending", [](auto& c) { c.png_sha256["raw files/X.PNG"] = test::digest_of('1'); }, Invalid,
         "png_sha256-sleutel 'raw files/X.PNG' is geen .png"},
        {"bad digest", [](auto& c) { c.png_sha256[cell(1)] = "x"; }, Invalid,
         fmt::format("png_sha256 voor '{}' is geen SHA-256 hex", cell(1))},
        {"first in name order", [](auto& c) {
             // The bad digest is inserted first, but the map is walked in key order, so 'raw
             // files/a.txt' comes before 'raw files/b.png' and its ending is what gets reported.
             c.png_sha256["raw files/b.png"] = "x";
             c.png_sha256["raw files/a.txt"] = test::digest_of('1');
         }, Invalid, "png_sha256-sleutel 'raw files/a.txt' is geen .png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CompleteManifest m = expected_complete();
        c.edit(m);
        ExportResult<void> st = validate_complete(m);
        if (c.message.empty()) {
            EXPECT_TRUE(st) << st.error().message;
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().kind, c.kind);
            EXPECT_EQ(st.error().message, c.message);
        }
    }
}

// ---- The identity block ---------------------------------------------------------------------

TEST(CompleteIdentityJson, CopiesTheContractMembersSortedByName) {
    // Starts from the raw JSON and not the parsed struct, because the function copies values as
    // they stand. A text in fps, which the contract reader would refuse, must come through
    // unchanged.
    json::Value render = contract();
    render.set("fps", "two");  // copied, never converted
    Result<json::Value> identity = complete_identity_json(render);
    ASSERT_TRUE(identity) << identity.error();
    std::vector<std::string> keys;
    for (const json::Member& m : identity->members) keys.push_back(m.key);
    // The order is part of the expectation: fourteen keys sorted by name. The vector compares
    // position by position, so a member added out of order fails too.
    EXPECT_EQ(keys, (std::vector<std::string>{"body_model_sha256", "clips", "equipment_preset_sha256", "far", "fps",
                                              "framing", "near", "pivot_source", "project_id", "project_name",
                                              "saved_maps", "set", "sex", "target"}));
    EXPECT_EQ(*identity->find("fps"), json::Value("two"));
    // The whole object is compared, including the two bounds that parsing drops, so the copy
    // cannot be going through the parsed struct.
    EXPECT_EQ(*identity->find("pivot_source"), *render.find("pivot_source"));
    EXPECT_EQ(*identity->find("body_model_sha256"), json::Value(test::digest_of('a')));
    // The preset digest is the one optional source. Its key stays present with a null value, so
    // the block has the same keys with and without a preset.
    EXPECT_TRUE(identity->find("equipment_preset_sha256")->is_null());

    json::Value preset = json::Value::object();
    preset.set("name", "helm");
    preset.set("sha256", test::digest_of('7'));
    render.set("equipment_preset", preset);
    // The temporary result lives until the end of the full expression, which keeps the pointer
    // from find() valid during the comparison. It must not be stored for later use.
    EXPECT_EQ(*complete_identity_json(render)->find("equipment_preset_sha256"), json::Value(test::digest_of('7')));
    // A preset without a digest gives null as well and is not treated as a failure.
    render.set("equipment_preset", json::Value::object());
    EXPECT_TRUE(complete_identity_json(render)->find("equipment_preset_sha256")->is_null());
}

// Each required source has its own short error text, and this table ties them together. Apart from
// a missing project, the text is a bare label such as "body sha" or "maps".
TEST(CompleteIdentityJson, TheFirstMissingSourceNamesTheFailure) {
    // Drops one key from the object at the given pointer, where "" means the document itself. The
    // parent must exist, since the lookup is dereferenced directly.
    const auto without = [](std::string_view pointer_parent, std::string_view key) {
        json::Value v = contract();
        json::Value& parent = const_cast<json::Value&>(*v.at_pointer(pointer_parent));
        std::erase_if(parent.members, [&](const json::Member& m) { return m.key == key; });
        return v;
    };
    struct Case {
        json::Value render;
        const char* error;
    };
    // A project that is present but is a text has no `id` inside, so the failure names project.id
    // and not the project. A null body_model likewise ends in the message for its digest.
    json::Value project_text = contract();
    project_text.set("project", "p-1");
    json::Value body_null = contract();
    body_null.set("body_model", nullptr);
    const Case cases[] = {
        {without("", "project"), "render.json mist project"},
        {json::Value::array(), "render.json mist project"},
        {project_text, "project.id"},
        {without("/project", "id"), "project.id"},
        {without("/project", "name"), "project.name"},
        {without("", "sex"), "sex"},
        {without("", "set"), "set"},
        {without("/body_model", "sha256"), "body sha"},
        {body_null, "body sha"},
        {without("", "target"), "target"},
        {without("", "fps"), "fps"},
        {without("", "framing"), "framing"},
        {without("", "pivot_source"), "pivot"},
        {without("", "near"), "near"},
        {without("", "far"), "far"},
        {without("", "clips"), "clips"},
        {without("", "saved_maps"), "maps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Result<json::Value> identity = complete_identity_json(c.render);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error(), c.error);
    }
    // A member present as null counts as present.
    json::Value null_sex = contract();
    // Presence is what counts, not the value: null is copied into the identity block, whereas
    // removing `sex` gives the error in the table above.
    null_sex.set("sex", nullptr);
    EXPECT_TRUE(complete_identity_json(null_sex)->find("sex")->is_null());
}

}  // namespace
}  // namespace vtr::export_set
