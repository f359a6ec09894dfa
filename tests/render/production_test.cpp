// Tests of the render contract: its checks in their order, the plan and its
// frame counts, clip tokens, the cell order and paths, and render.json to the
// byte.
#include "render/production.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/fbx_fixture.hpp"
#include "character/gltf_fixture.hpp"
#include "exportset/atlas.hpp"
#include "project/text.hpp"
#include "render/render_fixture.hpp"
#include "support/testdata.hpp"

namespace vtr::production {
namespace {

namespace fs = std::filesystem;
using testing::body_job;
using testing::clips_of;
using testing::equipment_job;
using testing::strip_body;
using testing::TempDir;

// The expected refusals are compared as whole strings, Dutch wording and punctuation included, so
// rewording a message in the renderer means changing it here too. These four are named because
// several cases share them.
const std::string kFramingMessage = "renderkader: hoogte 0.1–10 m, centrum/pivot -10–10 m, dieptebereik 0,1–19 m";
const std::string kTooLong = "ongeldige of te lange animatie";
const std::string kFileLimit = "batch groter dan 500000 uitvoerbestanden";
const std::string kFingerprint = "equipment fingerprint past niet bij de job";

// A body render of the strip whose clips are replaced by the given ones.
RenderJob job_with_clips(std::vector<preview::PreviewClip> clips) {
    // The fixture supplies a job that passes the other checks, so a test that swaps the clips sees
    // results that come from the clips alone.
    RenderJob job = body_job(strip_body());
    job.body.clips = std::move(clips);
    return job;
}

// n clips of the same duration.
std::vector<preview::PreviewClip> repeated(std::size_t n, float duration) {
    // Only the duration is set. The names keep their default, which is enough for the tests of
    // totals, where just the number of clips and their length count.
    std::vector<preview::PreviewClip> clips(n);
    for (preview::PreviewClip& clip : clips) clip.duration = duration;
    return clips;
}

// Folds both outcomes into one string, so a table can list accepted jobs beside refused ones. The
// error is read only when there is no value.
std::string error_of(const Result<Contract>& c) { return c ? std::string("(accepted)") : c.error(); }

// ---- Clip tokens ---------------------------------------------------------------------

TEST(ClipToken, MapsTheFirst48CharactersOfTheName) {
    // Longer than the 48 characters a token keeps, so the cut is visible in the expected value.
    const std::string sixty(60, 'a');
    // The index is padded to three digits and grows beyond that, as 1000 shows. Letters become
    // lower case, and a character outside the permitted set becomes one "-": "Ærm Swing!" at index
    // 3 gives "clip003-" followed by "-rm-swing-", hence the double dash. In the 47-letter case Æ
    // is character 48, so it turns into the last "-" and B falls off. The literal "a\xff" "b" is
    // split because a hex escape would otherwise swallow the b as another digit.
    struct Case {
        std::size_t index;
        std::string name, token;
    } cases[] = {
        {2, "Walk Cycle", "clip002-walk-cycle"},
        {0, "", "clip000-animation"},
        {3, "Ærm Swing!", "clip003--rm-swing-"},
        {1, "run__fast", "clip001-run--fast"},  // runs of "-" stay
        {0, sixty, "clip000-" + std::string(48, 'a')},
        {0, std::string(47, 'a') + "ÆB", "clip000-" + std::string(47, 'a') + "-"},  // characters, not bytes
        {1000, "x", "clip1000-x"},
        {5, "a\xff" "b", "clip005-a-b"},
    };
    for (const Case& c : cases) EXPECT_EQ(clip_token(c.index, c.name), c.token) << c.name;
}

// ---- Plan ----------------------------------------------------------------------------

TEST(RenderPlan, FrameCountsSnapOnlyWithinTheTolerance) {
    // The count is fps times duration rounded up, with a minimum of one frame, except that a
    // product a hair above a whole number drops back to it. So 8 x 0.3 = 2.4 gives 3, while 30 x
    // 1/3 lands at 10.0000003 and gives 10 instead of 11. The last two rows are long clips at or
    // just below 100000 frames, which must still be counted exactly.
    struct Case {
        std::uint32_t fps;
        float duration;
        std::uint32_t frames;
    } cases[] = {
        {8, 1.0f, 8},
        {8, 0.0f, 1},
        {8, -0.0f, 1},              // negative zero counts as zero
        {1, 2.0000001f, 2},         // 2.00000024 lies within 2 x 2^-21 of 2
        {1, 2.01f, 3},
        {1, 2.0000024f, 3},         // just outside the tolerance
        {2, 0.25f, 1},              // 0.5 frames round up
        {8, 0.3f, 3},               // 2.4000001 frames
        {30, 1.0f / 3.0f, 10},      // 10.0000003: the terminal duplicate is snapped away
        {240, 416.0f, 99840},
        {1, 100000.0f, 100000},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_count(c.fps, c.duration), c.frames) << c.fps << " x " << c.duration;
    // The plan counts its clips this way.
    const Result<Plan> p = plan(job_with_clips(clips_of({{"a", 2.0000001f}, {"b", 2.01f}, {"c", -0.0f}})), 1);
    // A fatal check, because the lines below read the plan through p and there is no plan to read
    // when it was refused.
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->clips[0].frames, 2u);
    EXPECT_EQ(p->clips[1].frames, 3u);
    EXPECT_EQ(p->clips[2].frames, 1u);
}

// At 8 fps the clips give 8, 4 and 1 frames, 13 together; the clip of zero length still counts for
// one. Each frame has 60 images, from 5 pitches and 12 yaws, and each image takes 6 passes and
// leaves 4 PNG files.
TEST(RenderPlan, CountsViewsPassesAndFiles) {
    const Result<Plan> p = plan(job_with_clips(clips_of({{"Walk", 1.0f}, {"Idle Loop", 0.5f}, {"", 0.0f}})), 8);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->clips.size(), 3u);
    EXPECT_EQ(p->clips[0].name, "Walk");
    EXPECT_EQ(p->clips[0].token, "clip000-walk");
    EXPECT_EQ(p->clips[1].token, "clip001-idle-loop");
    EXPECT_EQ(p->clips[2].token, "clip002-animation");
    EXPECT_EQ(p->clips[0].frames + p->clips[1].frames + p->clips[2].frames, 13u);
    // The totals come to 780 images, 4680 passes and 3120 files.
    EXPECT_EQ(p->images, 13u * 60);
    EXPECT_EQ(p->passes, 13u * 360);
    EXPECT_EQ(p->png_files, 13u * 240);
}

// An empty clip list is not an empty plan: it yields one stand-alone frame. Its name is empty too,
// but its token ends in "bind", which keeps it apart from a real clip without a name, whose token
// ends in "animation".
TEST(RenderPlan, BodyWithoutClipsRendersTheBindPose) {
    const Result<Plan> p = plan(job_with_clips({}), 8);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->clips.size(), 1u);
    EXPECT_EQ(p->clips[0].name, "");
    EXPECT_EQ(p->clips[0].token, "clip000-bind");
    EXPECT_EQ(p->clips[0].frames, 1u);
    EXPECT_EQ(p->images, 60u);
    EXPECT_EQ(p->passes, 360u);
    EXPECT_EQ(p->png_files, 240u);
}

// The order is fps, then clip durations, then the totals of frames, images and passes, then the
// file limit. A row that breaks two rules shows which one is reported.
TEST(RenderPlan, RefusalsInTheirOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    // The limits are approached from both sides. 417 x 240 = 100080 frames is too long for one
    // clip, while 416 x 240 = 99840 passes that check and fails on files. At 240 files a frame,
    // 2083 frames make 499920 files and 2084 make 500160. The three totals each just pass
    // 4294967295, the largest 32-bit value: 42950 x 100000 frames, 716 x 100000 x 60 images and
    // 120 x 100000 x 360 passes. Those jobs exceed the file limit as well, so the totals must be
    // checked before it.
    struct Case {
        const char* what;
        std::vector<preview::PreviewClip> clips;
        std::uint32_t fps;
        std::string message;  // empty: accepted
    } cases[] = {
        {"fps 0", clips_of({{"a", 1.0f}}), 0, "fps moet 1–240 zijn"},
        {"fps 241", clips_of({{"a", 1.0f}}), 241, "fps moet 1–240 zijn"},
        {"fps 1", clips_of({{"a", 1.0f}}), 1, ""},
        {"fps 240", clips_of({{"a", 1.0f}}), 240, ""},
        {"fps before clips", clips_of({{"a", -1.0f}}), 0, "fps moet 1–240 zijn"},
        {"negative", clips_of({{"a", 1.0f}, {"b", -0.5f}}), 8, kTooLong},
        {"infinite", clips_of({{"a", inf}}), 8, kTooLong},
        {"not a number", clips_of({{"a", std::nanf("")}}), 8, kTooLong},
        {"417 s at 240 fps", clips_of({{"a", 417.0f}}), 240, kTooLong},
        {"416 s at 240 fps", clips_of({{"a", 416.0f}}), 240, kFileLimit},
        {"2083 frames", repeated(1, 2083.0f), 1, ""},
        {"2084 frames", repeated(2, 1042.0f), 1, kFileLimit},
        {"frame total", repeated(42950, 100000.0f), 1, "te veel frames"},
        {"image total", repeated(716, 100000.0f), 1, "te veel beelden"},
        {"pass total", repeated(120, 100000.0f), 1, "te veel passes"},
    };
    for (const Case& c : cases) {
        // An accepted plan maps to the empty string, matching the empty message in the table.
        const Result<Plan> p = plan(job_with_clips(c.clips), c.fps);
        EXPECT_EQ(p ? std::string() : p.error(), c.message) << c.what;
    }
}

// ---- Contract checks -------------------------------------------------------------------

TEST(RenderContract, RefusesWithTheFirstFailingCheck) {
    // The lambdas below capture this body and the static one by reference, so both must outlive
    // the table.
    const preview::PreviewCharacter strip = strip_body();
    preview::PreviewCharacter static_body = strip;
    // Replacing just the rig form leaves the mesh and clips as they were, so the refusal can come
    // only from the missing skeleton.
    static_body.rig.form = preview::BodyRig::Static{"OBJ", "statisch"};

    // A case starts from a valid job and spoils it. Where it spoils two things, the expected
    // message belongs to the check that must run first. std::function is needed because some of
    // the changes capture local bodies, which a plain function pointer cannot hold.
    struct Case {
        const char* what;
        std::function<void(RenderJob&)> change;
        std::string message;
    };
    // In the map budget case 274 frames x 60 images x 4 maps x 65536 pixels, at four bytes a
    // pixel, is 17238589440 bytes, just over 16 GiB (17179869184); one frame fewer would fit.
    // Cells of 256 pixels are already refused by the atlas at 65 frames, so the case also fixes
    // the order of the two. In the broken clip name, "\r\n" becomes a single ↵. The quoted part
    // stops at 64 bytes: 8 letters, two ↵ of 3 bytes and 50 c's. The reported length, 11 + 300 =
    // 311, is that of the name as given.
    const std::vector<Case> cases = {
        {"framing height", [](RenderJob& j) { j.framing.height_milli = 99; }, kFramingMessage},
        {"framing pivot", [](RenderJob& j) { j.framing.pivot_y_milli = -10001; }, kFramingMessage},
        {"framing depth", [](RenderJob& j) { j.framing.depth_range_milli = 19001; }, kFramingMessage},
        {"framing before depth bits",
         [](RenderJob& j) {
             j.framing.center_y_milli = 10001;
             j.depth.bits = 12;
         },
         kFramingMessage},
        {"depth bits", [](RenderJob& j) { j.depth.bits = 12; }, "depth_bits moet 8 of 16 zijn"},
        {"width 0", [](RenderJob& j) { j.target_width = 0; }, "8× highres vereist targetafmetingen 1–256"},
        {"height 257", [](RenderJob& j) { j.target_height = 257; }, "8× highres vereist targetafmetingen 1–256"},
        {"static body",
         [&](RenderJob& j) {
             j.body = static_body;
             j.equipment = testing::tip_preset(strip);
             j.equipment_sha256 = std::string(64, 'b');
         },
         "statisch lichaam zonder skeleton: equipment kan niet aan een bot hangen"},
        {"preset invalid",
         [&](RenderJob& j) {
             j.equipment = testing::tip_preset(strip);
             j.equipment->name = "body";
         },
         "equipmentnaam: kleine letters/cijfers/-/_, geen spaties, en niet 'body'"},
        {"preset for the other sex",
         [&](RenderJob& j) {
             j.sex = Sex::Female;
             j.equipment = testing::tip_preset(strip);
         },
         "equipment niet geldig voor dit geslacht"},
        {"preset without parts",
         [&](RenderJob& j) {
             j.equipment = testing::tip_preset(strip);
             j.equipment->attachments.clear();
         },
         "equipment heeft geen onderdelen"},
        {"equipment before fps",
         [&](RenderJob& j) {
             j.sex = Sex::Female;
             j.equipment = testing::tip_preset(strip);
             j.fps = 0;
         },
         "equipment niet geldig voor dit geslacht"},
        {"fps", [](RenderJob& j) { j.fps = 241; }, "fps moet 1–240 zijn"},
        {"clip", [](RenderJob& j) { j.body.clips = clips_of({{"a", -1.0f}}); }, kTooLong},
        {"file limit",
         [](RenderJob& j) {
             j.fps = 1;
             j.body.clips = clips_of({{"a", 2084.0f}});
         },
         kFileLimit},
        {"map budget before atlas",
         [](RenderJob& j) {
             j.target_width = j.target_height = 256;
             j.fps = 1;
             j.body.clips = clips_of({{"a", 274.0f}});
         },
         "batch groter dan 16 GiB ongecomprimeerde targetmaps"},
        {"project id empty", [](RenderJob& j) { j.project_id.clear(); }, "project.id ongeldig voor export-identiteit"},
        {"project id 129 bytes", [](RenderJob& j) { j.project_id = std::string(129, 'i'); },
         "project.id ongeldig voor export-identiteit"},
        {"project name 257 bytes", [](RenderJob& j) { j.project_name = std::string(257, 'n'); },
         "project.name te lang voor export-identiteit"},
        {"body digest upper case", [](RenderJob& j) { j.body_model.sha256 = std::string(64, 'A'); },
         "body_model.sha256 ongeldig"},
        {"body digest 63 digits", [](RenderJob& j) { j.body_model.sha256.pop_back(); }, "body_model.sha256 ongeldig"},
        {"body path absolute", [](RenderJob& j) { j.body_model.path = "/home/a/strip.glb"; },
         "een absoluut pad hoort niet in het .vtd-bestand; kies een pad binnen de projectmap"},
        {"body path backslash", [](RenderJob& j) { j.body_model.path = "assets\\body\\strip.glb"; },
         "gebruik '/' in projectpaden"},
        {"preset without digest", [&](RenderJob& j) { j.equipment = testing::tip_preset(strip); }, kFingerprint},
        {"digest without preset", [](RenderJob& j) { j.equipment_sha256 = std::string(64, 'b'); }, kFingerprint},
        {"preset digest upper case",
         [&](RenderJob& j) {
             j.equipment = testing::tip_preset(strip);
             j.equipment_sha256 = std::string(64, 'B');
         },
         kFingerprint},
        // The refusal names the clip, on one line and shortened, and the limit.
        {"clip name 257 bytes", [](RenderJob& j) { j.body.clips = clips_of({{std::string(257, 'c'), 1.0f}}); },
         "clipnaam te lang: '" + std::string(64, 'c') + "…' telt 257 bytes, maximaal 256"},
        {"clip name broken over lines",
         [](RenderJob& j) { j.body.clips = clips_of({{"a", 1.0f}, {"walk\r\nfast\n" + std::string(300, 'c'), 1.0f}}); },
         "clipnaam te lang: 'walk↵fast↵" + std::string(50, 'c') + "…' telt 311 bytes, maximaal 256"},
        {"clip name 256 bytes", [](RenderJob& j) { j.body.clips = clips_of({{std::string(256, 'c'), 1.0f}}); },
         "(accepted)"},
        {"project name 256 bytes", [](RenderJob& j) { j.project_name = std::string(256, 'n'); }, "(accepted)"},
        {"project id 128 bytes", [](RenderJob& j) { j.project_id = std::string(128, 'i'); }, "(accepted)"},
        {"body path normalised away", [](RenderJob& j) { j.body_model.path = " assets/body/strip.glb "; }, "(accepted)"},
    };
    for (const Case& c : cases) {
        // A fresh job for each case keeps one change from leaking into the next.
        RenderJob job = body_job(strip);
        c.change(job);
        EXPECT_EQ(error_of(contract(std::move(job))), c.message) << c.what;
    }
}

// The expected text is taken from the atlas code itself rather than copied, so this test follows a
// change of wording there and fails only if the contract alters the message or decides
// differently.
TEST(RenderContract, AtlasRefusalsPassThroughUnchanged) {
    struct Case {
        const char* what;
        std::uint32_t cell;
        float seconds;  // at 1 fps: the frame total
    } cases[] = {
        {"65 rows of 256-pixel cells", 256, 65.0f},
        {"2083 frames: within the file limit", 1, 2083.0f},
        {"one frame", 1, 1.0f},
    };
    for (const Case& c : cases) {
        RenderJob job = body_job(strip_body());
        job.target_width = job.target_height = c.cell;
        job.fps = 1;
        job.body.clips = clips_of({{"a", c.seconds}});
        // The plan is made before the job is moved into the contract below, since the job's
        // contents can't be relied on after that.
        const Result<Plan> planned = plan(job, 1);
        ASSERT_TRUE(planned) << c.what << ": " << planned.error();
        const auto layout = atlas::AtlasLayout::for_plan(planned->clips, c.cell, c.cell);
        EXPECT_EQ(error_of(contract(std::move(job))), layout ? std::string("(accepted)") : layout.error()) << c.what;
    }
    // The loop above would also pass if the atlas accepted all its cases, so one refusal is
    // spelled out here. The sizes are 60 columns x 256 = 15360 and 65 rows, one for each frame, x
    // 256 = 16640.
    RenderJob job = body_job(strip_body());
    job.target_width = job.target_height = 256;
    job.fps = 1;
    job.body.clips = clips_of({{"a", 65.0f}});
    EXPECT_TRUE(error_of(contract(std::move(job))).starts_with("atlas zou 15360×16640 pixels worden"));
}

TEST(RenderContract, ResolvesTheFramingAfterCheckingIt) {
    // The fixture leaves pivot and depth range unset, so both must be filled in by the contract.
    // The job is passed without a move because it is reused below.
    RenderJob job = body_job(strip_body());
    const Result<Contract> c = contract(job);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->job.framing.pivot_y_milli.has_value());
    ASSERT_TRUE(c->job.framing.depth_range_milli.has_value());
    const json::Value* framing = c->json.find("framing");
    ASSERT_NE(framing, nullptr);
    // The JSON must hold the resolved framing, not the one with gaps that came in, or a reader
    // could not tell which camera was used.
    EXPECT_EQ(*framing, camera_framing_to_value(c->job.framing));
    EXPECT_EQ(c->json.find("pivot_source")->find("kind")->string, "bounds_center");
    EXPECT_EQ(c->set, "body");
    EXPECT_TRUE(c->json.find("equipment_preset")->is_null());

    // A framing with both values is kept as given and its pivot is manual.
    job.framing.pivot_y_milli = 900;
    // Setting both values turns off the derivation. A range of 1.8 m lies evenly around 10 m, so
    // near is 10 - 0.9 = 9.1 and far is 10 + 0.9 = 10.9.
    job.framing.depth_range_milli = 1800;
    const Result<Contract> manual = contract(job);
    ASSERT_TRUE(manual) << manual.error();
    EXPECT_EQ(manual->job.framing, job.framing);
    // A default-constructed PivotSource is the form that stands for a manual pivot.
    EXPECT_EQ(*manual->json.find("pivot_source"), pivot_source_to_value(PivotSource{}));
    // The long decimals are the 32-bit floats nearest to 9.1 and 10.9, written out as doubles.
    // Computing these fields in double precision would change the text and so the bytes of
    // render.json.
    EXPECT_EQ(json::to_compact(*manual->json.find("near")), "9.100000381469727");
    EXPECT_EQ(json::to_compact(*manual->json.find("depth_far")), "10.899999618530273");
}

TEST(RenderContract, EquipmentRenderNamesItsPresetAndDigest) {
    RenderJob job = equipment_job(strip_body());
    // Set here so that the last check sees a value that had to travel from the job to the JSON.
    job.semi_transparency = true;
    const Result<Contract> c = contract(std::move(job));
    ASSERT_TRUE(c) << c.error();
    // With equipment the set takes the name of the preset, where a plain body render uses "body".
    // The compact text below also fixes that the preset entry holds just name and digest, in that
    // order.
    EXPECT_EQ(c->set, "ring");
    EXPECT_EQ(json::to_compact(*c->json.find("equipment_preset")),
              "{\"name\":\"ring\",\"sha256\":\"" + std::string(64, 'b') + "\"}");
    EXPECT_EQ(c->json.find("set")->string, "ring");
    EXPECT_TRUE(c->json.find("semi_transparency")->boolean);
}

// Trim stays on the job but is left out of render.json, so two runs that differ only in trim
// describe themselves identically. Adding it to the JSON would break this test.
TEST(RenderContract, SameJobGivesTheSameBytesWhateverItsTrim) {
    const RenderJob job = equipment_job(strip_body());
    RenderJob trimmed = job;
    trimmed.trim = !job.trim;
    const Result<Contract> a = contract(job);
    const Result<Contract> b = contract(job);
    const Result<Contract> c = contract(trimmed);
    ASSERT_TRUE(a && b && c);
    // Comparing the written text rather than the values also catches a change in member order or
    // number format.
    EXPECT_EQ(json::to_pretty(a->json), json::to_pretty(b->json));
    EXPECT_EQ(json::to_pretty(a->json), json::to_pretty(c->json));
    EXPECT_EQ(c->job.trim, trimmed.trim);
}

// ---- render.json ---------------------------------------------------------------------------

// The small job of the checked-in render.json: the strip with a non-ASCII clip
// name and a name that needs escapes, 16-bit banded depth, a manual pivot.
RenderJob golden_job() {
    // Any change here, or in the strip fixture, needs a matching change in render_small.json. The
    // strip must have at least three clips, as the second and third are altered. The third now
    // counts 12 x 1.1 = 13.2, so 14 frames, and the unequal width and height would reveal a swap
    // of the two.
    RenderJob job = body_job(strip_body());
    job.sex = Sex::Female;
    job.project_name = "Held \"één\"";
    job.body.clips[1].name = "Ærm Swing!";
    job.body.clips[2].name = "tab\there";
    job.body.clips[2].duration = 1.1f;
    job.framing.pivot_y_milli = 950;
    job.target_width = 3;
    job.target_height = 5;
    job.fps = 12;
    job.depth = DepthFormat{DepthEncoding::RgbBands, 16};
    job.semi_transparency = true;
    return job;
}

// Built from the source directory, so the test finds its file whatever folder it is started from.
fs::path expected_file(std::string_view name) { return testing::source_dir() / "tests/render/expected" / name; }

TEST(RenderJson, SmallJobIsWrittenToTheByte) {
    const Result<Contract> c = contract(golden_job());
    ASSERT_TRUE(c) << c.error();
    // Counts the top-level members, so an added or dropped field is reported as such and not just
    // as a difference in bytes.
    EXPECT_EQ(c->json.members.size(), 36u);

    TempDir run;
    ASSERT_TRUE(write_json(run.path(), "render.json", c->json));
    const std::string written = testing::read_file(run / "render.json");
    // Compares the whole file, so indentation, escapes, number format and line ends all count.
    EXPECT_EQ(written, testing::read_file(expected_file("render_small.json")));

    // It reads back as the same value, floats included, so a resumed run matches it.
    const Result<json::Value> back = json::parse(written);
    // Equality with the original value shows that no float loses precision on its way through the
    // text.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c->json);
    // A second run folder of the same job gets the same bytes; a file is never replaced.
    EXPECT_FALSE(write_json(run.path(), "render.json", contract(golden_job())->json));
}

// Clip names whose bytes are not UTF-8 are repaired where the model is read,
// so the contract's render.json stays readable JSON.
void expect_repaired_clip_reaches_render_json(const fs::path& model, std::string_view repaired) {
    Result<preview::PreviewCharacter> body = preview::load_body_file(model);
    // A fatal check ends only this helper, not the test that called it, so the caller carries on
    // with its next model after a failure here.
    ASSERT_TRUE(body) << body.error();
    // Looks the clip up by its repaired name, which proves that the repair happened during
    // loading, before the contract sees the name.
    const auto clip = std::find_if(body->clips.begin(), body->clips.end(),
                                   [&](const preview::PreviewClip& c) { return c.name == repaired; });
    ASSERT_NE(clip, body->clips.end()) << model;

    // The body is moved into the job here, so the clip iterator found above is not used from this
    // point on.
    RenderJob job = body_job(std::move(*body));
    // The contract refuses absolute paths, so the temporary location is replaced by a project path
    // with the same file name.
    job.body_model.path = "assets/body/" + model.filename().string();
    const Result<Contract> c = contract(std::move(job));
    ASSERT_TRUE(c) << c.error();
    TempDir run;
    ASSERT_TRUE(write_json(run.path(), "render.json", c->json));
    const std::string written = testing::read_file(run / "render.json");
    // Checked on the raw bytes first, because a lenient parser could accept text that is not valid
    // UTF-8.
    EXPECT_TRUE(text::is_valid_utf8(written));
    const Result<json::Value> back = json::parse(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c->json);
    EXPECT_NE(written.find(std::string(repaired)), std::string::npos);
}

TEST(RenderJsonNames, GltfClipNameThatIsNotUtf8ArrivesRepaired) {
    testing::GltfBuilder strip = testing::skinned_strip();
    // Overwrites the value of the animation's first member, which has to be its name for this test
    // to work. Neither 0xff nor 0xfe can occur in UTF-8, and each is replaced separately, hence
    // two replacement characters.
    strip.at("animations", 1).members.front().value = std::string("hop \xff\xfe!");
    TempDir dir;
    testing::write_file(dir / "strip.glb", strip.glb());
    // The same model goes through both containers, binary and JSON with embedded data, since each
    // is read from a different file layout.
    testing::write_file(dir / "strip.gltf", strip.gltf_embedded());
    expect_repaired_clip_reaches_render_json(dir / "strip.glb", "hop \uFFFD\uFFFD!");
    expect_repaired_clip_reaches_render_json(dir / "strip.gltf", "hop \uFFFD\uFFFD!");

    // Every cut of such a file fails cleanly or reads; none crashes the reader.
    const std::string glb = strip.glb();
    const auto bytes = reinterpret_cast<const std::uint8_t*>(glb.data());
    // Refuses each request for a side file, so a cut model can't make the importer read from disk.
    const preview::GltfSideFileReader no_side_files = [](const std::string&) -> Result<std::vector<std::uint8_t>> {
        return Err("geen bijbestanden");
    };
    // Takes the prefixes from zero bytes up to one byte short of the whole. The results are
    // dropped because either outcome is fine; the loop passes by reaching its end.
    for (std::size_t n = 0; n < glb.size(); ++n) {
        (void)preview::gltf_import_bytes(std::span(bytes, n), dir / "cut.glb", no_side_files);
    }
}

TEST(RenderJsonNames, FbxClipNameThatIsNotUtf8ArrivesRepaired) {
    namespace ft = testing::fbx_text;
    // A unit square as a single four-sided polygon, the smallest mesh that can carry the skin
    // below.
    ft::MeshData mesh;
    mesh.vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    mesh.polygon_vertices = ft::polygons({{0, 1, 2, 3}});
    ft::Document doc;
    // The numbers are object ids, and the connections tie them together from child to parent, with
    // 0 as the root. Mesh 21 hangs under model 20, skin 30 under the mesh and cluster 31 under the
    // skin, with bone 10 driving it. On the animation side, curve 53 feeds X of node 52, which
    // moves the bone and belongs to layer 51 of stack 50. The stack carries the broken name: 0xc3
    // opens a two-byte sequence that "(" can't complete, so that one byte is replaced and "("
    // stays.
    doc.object(ft::model(10, "Hip", "LimbNode", {ft::lcl_prop("Lcl Translation", 0, 1, 0)}))
        .object(ft::model(20, "Body", "Mesh"))
        .object(ft::geometry(21, "BodyMesh", mesh))
        .object(ft::skin(30))
        .object(ft::cluster(31, "Hip", {0, 1, 2, 3}, {1, 1, 1, 1}, ft::translation_matrix(0, -1, 0),
                            ft::translation_matrix(0, 1, 0)))
        .object(ft::anim_stack(50, "Walk \xc3(", 0.0, 1.0))
        .object(ft::anim_layer(51))
        .object(ft::curve_node(52, "T", 0, 1, 0))
        .object(ft::curve(53, {0.0, 1.0}, {0.0, 0.5}))
        .connect(10, 0)
        .connect(20, 0)
        .connect(21, 20)
        .connect(30, 21)
        .connect(31, 30)
        .connect(10, 31)
        .connect(51, 50)
        .connect(52, 51)
        .connect_property(52, 10, "Lcl Translation")
        .connect_property(53, 52, "d|X");
    TempDir dir;
    testing::write_file(dir / "walk.fbx", doc.text());
    expect_repaired_clip_reaches_render_json(dir / "walk.fbx", "Walk \uFFFD(");
}

// ---- Cells and paths ------------------------------------------------------------------------

TEST(PlannedPaths, OneFramePlanInRenderOrder) {
    // The bind pose is one frame, so the list is 60 cells x 4 maps = 240 paths, short enough to
    // check by index.
    const Result<Plan> p = plan(job_with_clips({}), 8);
    ASSERT_TRUE(p);
    const Result<std::vector<std::string>> paths = planned_paths(*p, Sex::Male, "body");
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_EQ(paths->size(), 240u);
    // Capacity equal to size shows that the list was sized once from the plan's file count and did
    // not grow while being filled.
    EXPECT_EQ(paths->capacity(), 240u);
    const std::string dir = "raw files/male/body/clip000-bind/f000000/";
    EXPECT_EQ((*paths)[0], dir + "p-60_y000_diffuse.png");
    EXPECT_EQ((*paths)[1], dir + "p-60_y000_depth.png");
    EXPECT_EQ((*paths)[3], dir + "p-60_y000_specular.png");
    EXPECT_EQ((*paths)[4], dir + "p-60_y030_diffuse.png");
    // Twelve yaws of four maps fill one pitch, so path 48 is the first of the next pitch. The last
    // path ends at yaw 330, which is 11 steps of 30 degrees.
    EXPECT_EQ((*paths)[4 * 12], dir + "p-30_y000_diffuse.png");
    EXPECT_EQ((*paths)[239], dir + "p+60_y330_specular.png");
}

TEST(PlannedPaths, CellsFollowClipFramePitchYaw) {
    // At 8 fps the clips get 2 frames and 1 frame, so the order is tested across both a frame and
    // a clip boundary.
    const Result<Plan> p = plan(job_with_clips(clips_of({{"Walk", 0.25f}, {"Jump", 0.125f}})), 8);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->clips[0].frames, 2u);
    ASSERT_EQ(p->clips[1].frames, 1u);
    const Result<std::vector<std::string>> paths = planned_paths(*p, Sex::Female, "ring");
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_EQ(paths->size(), p->png_files);

    // The expected order is written out as plain nested loops, clip outermost and yaw innermost,
    // independently of the iteration in plan_cells.
    std::vector<Cell> expected;
    for (std::uint32_t clip = 0; clip < 2; ++clip)
        for (std::uint32_t frame = 0; frame < p->clips[clip].frames; ++frame)
            for (std::int32_t pitch : kPitches)
                for (std::uint32_t yaw : kYaws) expected.push_back(Cell{clip, frame, pitch, yaw});
    std::size_t n = 0;
    for (const Cell& cell : plan_cells(*p)) {
        // Stops before reading past the expected list if plan_cells yields too many cells; the
        // count after the loop catches too few.
        ASSERT_LT(n, expected.size());
        EXPECT_EQ(cell, expected[n]) << n;
        // The n-th cell owns paths 4n to 4n+3.
        for (std::size_t m = 0; m < 4; ++m) {
            // Rebuilds the path from the cell alone, so planned_paths and output_path can't drift
            // apart in naming or in the order of the maps.
            const fs::path path = *output_path(Sex::Female, "ring", p->clips[cell.clip].token, cell.frame, cell.pitch,
                                               cell.yaw, kSavedMaps[m]);
            EXPECT_EQ((*paths)[4 * n + m], path.string());
        }
        ++n;
    }
    EXPECT_EQ(n, expected.size());
    // Walk takes 2 frames x 60 = 120 cells, so path 480 is the first one of Jump, where the frame
    // number starts again at zero.
    EXPECT_EQ((*paths)[4 * 120], "raw files/female/ring/clip001-jump/f000000/p-60_y000_diffuse.png");
}

TEST(PlannedPaths, CellPathMessagesPassThrough) {
    Result<Plan> p = plan(job_with_clips({}), 8);
    ASSERT_TRUE(p);
    // The set name is case-sensitive: "body" gives paths in the tests above, while "Body" is
    // refused.
    EXPECT_EQ(planned_paths(*p, Sex::Male, "Body").error(), "ongeldig uitvoerpad/token");
    // A clip token has its own form, so "body" is refused here although it is a valid set name.
    // This also shows that planned_paths passes on the refusal of a token already stored in the
    // plan.
    p->clips[0].token = "body";
    EXPECT_EQ(planned_paths(*p, Sex::Male, "body").error(), "ongeldig uitvoerpad/token");
}

}  // namespace
}  // namespace vtr::production
