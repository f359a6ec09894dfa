/*
 * Follows the 2D preview from export folders on disk to finished pictures. Painted sets are
 * written into temporary projects, discover_exports turns them into catalogue entries,
 * open_selection loads a body with its equipment, and compose_preview_frame and
 * export_preview_frame make pictures and PNG files from that selection. The rules for matching
 * equipment, syncing playback and reporting selection errors are tested on hand-made entries that
 * need no disk. The tests on real frames share one project, catalogue and selection, built once
 * for the suite, so a test must leave those unchanged and write its own files to a scratch folder.
 * Messages are compared word for word, so rewording one in the program means changing it here too.
 */
#include "exportset/preview2d.hpp"

#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exportset/resume.hpp"
#include "project/png.hpp"
#include "support/testdata.hpp"
#include "support/painted_sets.hpp"
#include "support/vtda_fixture.hpp"

namespace vtr::preview2d {
namespace {

namespace fs = std::filesystem;
using atlas::MapKind;
using production::ClipPlan;

// ---- Export sets made by the atlas writer ---------------------------------------------

using test::SetRecipe;
constexpr std::uint32_t kSide = test::kPaintedSide;  // cell pixels per side

// The painted set's folder; a set that cannot be written fails the test.
fs::path write_set(const fs::path& renders, const SetRecipe& recipe, std::string folder = "") {
    Result<fs::path> dir = test::write_painted_set(renders, recipe, std::move(folder));
    // A non-fatal check, because the fatal ASSERT macros only work in functions that return void.
    // The caller gets an empty path after a failure.
    EXPECT_TRUE(dir) << (dir ? "" : dir.error());
    return dir ? *dir : fs::path();
}

SetRecipe hat(std::string settype = "hat") { return test::hat_recipe(std::move(settype)); }

// ---- Discovery -------------------------------------------------------------------------

TEST(Discovery, ListsFinishedSetsAndSaysWhyOthersAreSkipped) {
    // The folders fall into three groups: two sets that are listed, four folders skipped with a
    // reason, and others that are passed over without a word, namely the run in progress, the
    // replaced set, the unrelated name and the plain file.
    testing::TempDir project;
    const fs::path renders = project.path() / "renders";
    write_set(renders, SetRecipe{});
    write_set(renders, hat());
    SetRecipe female;
    female.sex = Sex::Female;
    // The contents are a complete female body set, so only the folder name is wrong. The reason
    // given must hold the name that the contents call for.
    write_set(renders, female, "male-cape-atlas");  // named after another set
    fs::create_directories(renders / "run-male-body-atlas");
    fs::create_directories(renders / "inprogress-17-42-male-body");
    fs::create_directories(renders / ".replaced-male-body-atlas-1");
    fs::create_directories(renders / "abc");
    fs::create_directories(renders / "empty-atlas");
    testing::write_file(renders / "female-body-atlas", "a plain file");
    // The target is a good hat set, but its contents ask for male-hat-atlas, so the link is
    // followed and then skipped under its own name. The hat must not be listed twice.
    fs::create_directory_symlink(renders / "male-hat-atlas", renders / "zz-atlas");  // links count as folders

    const Discovery found = discover_exports(project.path());
    ASSERT_EQ(found.entries.size(), 2u);
    EXPECT_EQ(found.entries[0].path, renders / "male-body-atlas");
    EXPECT_EQ(found.entries[0].settype, "body");
    EXPECT_EQ(found.entries[1].path, renders / "male-hat-atlas");
    EXPECT_EQ(found.entries[1].equipment_preset_sha256, test::digest_of('e'));
    const CatalogEntry& body = found.entries[0];
    EXPECT_EQ(body.sex, "male");
    EXPECT_EQ(body.project_id, "p-1");
    EXPECT_EQ(body.fps, 2u);
    EXPECT_EQ(body.cell_width, kSide);
    ASSERT_EQ(body.clips.size(), 1u);
    EXPECT_EQ(body.clips[0].token, "clip000-walk");
    EXPECT_EQ(body.clips[0].name, "Walk");
    EXPECT_EQ(body.clips[0].frame_count, 2u);
    // Not simply frames over rate, which would give 2 / 2 = 1 second.
    EXPECT_EQ(body.clips[0].duration, 0.5f);
    EXPECT_FALSE(body.equipment_preset_sha256);

    // The comparison includes the order: sorted by folder name, although the folders were made in
    // another order.
    const std::vector<SkippedRun> skipped{
        {renders / "empty-atlas", "geen .vtda in deze exportmap"},
        {renders / "male-cape-atlas", "mapnaam past niet bij inhoud (female-body-atlas)"},
        {renders / "run-male-body-atlas",
         "oude run-map uit een eerdere versie; genegeerd (opnieuw renderen naar <sekse>-<settype>-atlas)"},
        {renders / "zz-atlas", "mapnaam past niet bij inhoud (male-hat-atlas)"},
    };
    EXPECT_EQ(found.skipped, skipped);
}

TEST(Discovery, WithoutRendersFolderFindsNothing) {
    testing::TempDir project;
    const Discovery none = discover_exports(project.path());
    EXPECT_TRUE(none.entries.empty());
    EXPECT_TRUE(none.skipped.empty());
    // A plain file where the folder should be counts as no exports, not as an error or a skipped
    // run.
    testing::write_file(project.path() / "renders", "not a folder");
    EXPECT_TRUE(discover_exports(project.path()).skipped.empty());
}

// ---- Catalogue rules on hand-made entries ------------------------------------------------------

CatalogEntry entry(std::string sex, std::string settype, std::string folder) {
    CatalogEntry e;
    // Nothing exists at this path; the catalogue rules look at the entries alone.
    e.path = fs::path("/p/renders") / folder;
    e.sex = std::move(sex);
    e.settype = std::move(settype);
    e.fps = 12;
    e.clips = {{"clip000-walk", "Walk", 4, 0.3f}, {"clip001-run", "Run", 6, 0.5f}};
    // The key repeats the sex, rate and clips separately from the entry's own fields, so a test
    // can change one side and see which of the two a rule goes by.
    e.key.project_id = "p-1";
    e.key.sex = e.sex;
    e.key.fps = 12;
    e.key.clips = {{"clip000-walk", 4}, {"clip001-run", 6}};
    return e;
}

TEST(Catalogue, CompatibleEquipmentFollowsTheBodyKey) {
    // The hat is entered twice and before the belt, while the expected answer names each once in
    // alphabetical order, so the result has to be both deduplicated and sorted.
    std::vector<CatalogEntry> catalog{entry("male", "body", "male-body-atlas"), entry("male", "hat", "male-hat-atlas"),
                                      entry("male", "belt", "male-belt-atlas"), entry("male", "cape", "male-cape-atlas"),
                                      entry("female", "boots", "female-boots-atlas"),
                                      entry("male", "hat", "male-hat-atlas")};
    catalog[3].key.fps = 24;     // cape rendered at another rate
    // Now the boots' key equals that of the male body, and only the entry's own sex field can keep
    // them out.
    catalog[4].key.sex = "male";  // a female set never counts for male
    EXPECT_EQ(compatible_equipment_sets(catalog, Sex::Male), (std::vector<std::string>{"belt", "hat"}));
    EXPECT_TRUE(compatible_equipment_sets(catalog, Sex::Female).empty());  // no female body

    // The latest body decides: the greatest path, compared by component.
    catalog.push_back(entry("male", "body", "male-body-atlas/newer"));
    // The added path has one more component than the first body's path and is therefore the
    // greater. With the latest body at 24 frames per second the answer flips: the cape, set to 24
    // above, now matches, while the hat and belt at 12 drop out.
    catalog.back().key.fps = 24;
    EXPECT_EQ(compatible_equipment_sets(catalog, Sex::Male), (std::vector<std::string>{"cape"}));
    // The result points into the vector passed in, so it holds only until that vector grows or
    // goes away.
    EXPECT_EQ(latest_entry(catalog, Sex::Male, "body"), &catalog.back());
}

TEST(PlaybackState, SyncFollowsTheBodySet) {
    const std::vector<CatalogEntry> catalog{entry("male", "body", "male-body-atlas"),
                                            entry("male", "hat", "male-hat-atlas")};
    Preview2dState state;
    // No cape is in the catalogue, so syncing must drop it and keep the hat. The clip is not set,
    // so the body's first clip is chosen and the time goes back to zero.
    state.selected_sets = {"cape", "hat"};
    state.time = 0.7f;
    sync_state_from_catalog(state, catalog);
    EXPECT_EQ(state.fps, 12u);
    EXPECT_EQ(state.selected_sets, std::vector<std::string>{"hat"});
    EXPECT_EQ(state.clip, "clip000-walk");
    EXPECT_EQ(state.frames, 4u);
    EXPECT_EQ(state.duration, 0.3f);
    EXPECT_EQ(state.time, 0.0f);

    // A clip the body set still has is kept with its time and error.
    state.clip = "clip001-run";
    state.time = 0.2f;
    // An error already on show survives a sync that changes nothing about the clip, whereas the
    // clip switch below clears it.
    state.error = "oud";
    sync_state_from_catalog(state, catalog);
    EXPECT_EQ(state.clip, "clip001-run");
    EXPECT_EQ(state.frames, 6u);
    EXPECT_EQ(state.time, 0.2f);
    EXPECT_EQ(state.error, "oud");

    // A clip it lost switches to its first clip.
    state.clip = "clip007-gone";
    sync_state_from_catalog(state, catalog);
    EXPECT_EQ(state.clip, "clip000-walk");
    EXPECT_EQ(state.time, 0.0f);
    EXPECT_FALSE(state.error);

    // Without a body set of the sex only the error changes.
    Preview2dState female;
    // The catalogue holds male sets only. The hat and the clip must stay as they are, so that a
    // failed sync does not lose the user's choices.
    female.sex = Sex::Female;
    female.selected_sets = {"hat"};
    female.clip = "x";
    sync_state_from_catalog(female, catalog);
    EXPECT_EQ(female.error, "geen voltooide body-export voor dit geslacht");
    EXPECT_EQ(female.selected_sets, std::vector<std::string>{"hat"});
    EXPECT_EQ(female.clip, "x");
    EXPECT_EQ(female.fps, 8u);
}

TEST(PlaybackState, TickMovesTimeAndLight) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        // The fields from fps on have defaults, so a row lists only as many of them as it needs to
        // change.
        const char* what;
        float dt;
        float time, azimuth, elevation;  // expected after the tick
        std::uint32_t fps = 8, frames = 4;
        float start_time = 0.4f;
        float speed = 1.0f;
        bool playing = true;
    };
    // The first row traced: the period is 4 frames / 8 fps = 0.5 s, so 0.4 + 0.25 = 0.65 wraps to
    // 0.15. The azimuth moves 90 degrees a second, so 350 + 22.5 wraps to 12.5, and the elevation
    // stops at 80. A step of 1 s gives the same result, since steps are capped at 0.25 s. Steps
    // that are zero, negative or not finite change nothing.
    const Case cases[] = {
        {"period 0.5 s wraps", 0.25f, 0.15f, 350 + 22.5f - 360, 79 + 1, 8, 4},
        {"step capped", 1.0f, 0.15f, 12.5f, 80},
        {"NaN", std::nanf(""), 0.4f, 350, 79},
        {"infinite", inf, 0.4f, 350, 79},
        {"zero", 0, 0.4f, 350, 79},
        {"negative", -0.1f, 0.4f, 350, 79},
        {"paused: only the light", 0.25f, 0.4f, 12.5f, 80, 8, 4, 0.4f, 1.0f, false},
        {"negative speed stands still", 0.25f, 0.4f, 12.5f, 80, 8, 4, 0.4f, -2.0f},
        {"NaN speed stands still", 0.25f, 0.4f, 12.5f, 80, 8, 4, 0.4f, std::nanf("")},
        {"double speed", 0.125f, 0.15f, 1.25f, 80, 8, 4, 0.4f, 2.0f},
        {"fps 0: duration is the period", 0.25f, 0.05f, 12.5f, 80, 0, 4, 0.4f},
        {"infinite time restarts", 0.1f, 0.0f, 350 + 9, 80, 8, 4, inf},
    };
    for (const Case& c : cases) {
        Preview2dState s;
        s.fps = c.fps;
        s.frames = c.frames;
        // Deliberately not the 0.5 s that frames and fps give, so the result shows which period
        // was used. In the row with fps 0 it is this one: 0.65 - 0.6 = 0.05.
        s.duration = 0.6f;
        s.time = c.start_time;
        s.speed = c.speed;
        s.playing = c.playing;
        s.light_azimuth = 350;
        s.light_elevation = 79;
        s.azimuth_hold = LightHold::Increase;
        s.elevation_hold = LightHold::Increase;
        // Speed scales the time but not the light: at double speed a step of 0.125 s moves the
        // time by 0.25 s, while the azimuth gains only 11.25 degrees and ends at 1.25.
        s.tick(c.dt);
        EXPECT_NEAR(s.time, c.time, 1e-5) << c.what;
        EXPECT_NEAR(s.light_azimuth, c.azimuth, 1e-4) << c.what;
        EXPECT_NEAR(s.light_elevation, c.elevation, 1e-4) << c.what;
    }

    Preview2dState s;
    s.light_azimuth = 10;
    s.light_elevation = -79;
    s.azimuth_hold = LightHold::Decrease;
    s.elevation_hold = LightHold::Decrease;
    s.tick(0.25f);
    // 10 - 22.5 = -12.5, which wraps to 347.5. The elevation does not wrap but stops at -80.
    EXPECT_FLOAT_EQ(s.light_azimuth, 347.5f);
    EXPECT_FLOAT_EQ(s.light_elevation, -80.0f);
    // Without a hold the azimuth must stay put, even though the elevation is still held.
    s.azimuth_hold.reset();
    s.tick(0.25f);
    EXPECT_FLOAT_EQ(s.light_azimuth, 347.5f);
}

TEST(PlaybackState, ClipChangesAndEquipmentToggles) {
    Preview2dState s;
    s.set_clip("clip000-walk", 4, 0.5f);
    s.time = 0.3f;
    s.error = "x";
    // Also feeds in values that cannot be played: zero frames become 1 and a negative duration
    // becomes 0, as a NaN does in the next call. The old error is cleared even though the clip
    // stays the same.
    s.set_clip("clip000-walk", 0, -1.0f);  // same token keeps the time
    EXPECT_EQ(s.time, 0.3f);
    EXPECT_EQ(s.frames, 1u);
    EXPECT_EQ(s.duration, 0.0f);
    EXPECT_FALSE(s.error);
    s.set_clip("clip001-run", 3, std::nanf(""));
    EXPECT_EQ(s.clip, "clip001-run");
    EXPECT_EQ(s.time, 0.0f);
    EXPECT_EQ(s.duration, 0.0f);

    s.error = "x";
    // The body is not equipment, so this toggle is ignored altogether and even the error on show
    // stays.
    s.toggle_equipment("body");
    EXPECT_EQ(s.error, "x");
    EXPECT_TRUE(s.selected_sets.empty());
    // Toggled on out of alphabetical order, yet the selection is kept sorted. Toggling one off and
    // on again below puts it back in the same place.
    for (const char* token : {"hat", "belt", "cape"}) s.toggle_equipment(token);
    EXPECT_EQ(s.selected_sets, (std::vector<std::string>{"belt", "cape", "hat"}));
    EXPECT_FALSE(s.error);
    s.toggle_equipment("cape");
    s.toggle_equipment("cape");
    EXPECT_EQ(s.selected_sets, (std::vector<std::string>{"belt", "cape", "hat"}));
}

TEST(Preview2dErrors, TextsAndSelectionFailures) {
    const std::vector<CatalogEntry> catalog{entry("male", "body", "male-body-atlas"),
                                            entry("male", "hat", "male-hat-atlas")};
    const std::vector<std::string> hat_only{"hat"};
    const auto no_body = selection_paths(catalog, Sex::Female, hat_only);
    ASSERT_FALSE(no_body);
    EXPECT_TRUE(std::holds_alternative<NoBodySet>(no_body.error().detail));
    EXPECT_EQ(no_body.error().text(), "geen body-exportset voor dit geslacht");

    // The cape is not in the catalogue at all, while the body is there but may not be picked as
    // equipment; both give the same error. No view has been asked for yet, so the text shows an
    // empty clip and zeros.
    for (const char* token : {"cape", "body"}) {
        const std::vector<std::string> selected{"hat", token};
        const auto missing = selection_paths(catalog, Sex::Male, selected);
        ASSERT_FALSE(missing) << token;
        EXPECT_EQ(missing.error().text(), fmt::format("ontbrekende maps voor set '{}' clip '' frame 0 pitch 0 yaw 0: "
                                                      "geen voltooide exportset voor dit equipment",
                                                      token));
    }
    // The body's path comes first and the equipment follows.
    const auto paths = selection_paths(catalog, Sex::Male, hat_only);
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, (std::vector<fs::path>{"/p/renders/male-body-atlas", "/p/renders/male-hat-atlas"}));

    EXPECT_EQ((Preview2dError{export_set::ExportError{export_set::ExportErrorKind::Io, "weg"}}).text(), "weg");
    EXPECT_EQ((Preview2dError{compositor::ComposeError::no_layers()}).text(), "geen lagen om te composeren");
    EXPECT_EQ(view_mode_name(ViewMode::DepthOnly), "DepthOnly");
}

// ---- Frames of real export sets -------------------------------------------------------------

// A project with a body set, a hat set that stacks on it, and two that do not.
class Frames : public ::testing::Test {
protected:
    // Runs once before the first Frames test, because writing and loading the sets is the slow
    // part. All four sets end up in the catalogue, but only the body and the hat are opened as the
    // shared selection.
    static void SetUpTestSuite() {
        project_ = new testing::TempDir;
        const fs::path renders = project_->path() / "renders";
        write_set(renders, SetRecipe{});
        write_set(renders, hat());
        SetRecipe fast = hat("visor");
        // The body runs at 2 frames per second, so a rate of 3 is enough to make this set
        // incompatible.
        fast.fps = 3;
        write_set(renders, fast);
        SetRecipe longer = hat("cape");
        // One frame more than the body's clip, at the same rate, so that only the clip inventory
        // differs.
        longer.clips[0].frames = 3;
        write_set(renders, longer);
        catalog_ = new std::vector<CatalogEntry>(discover_exports(project_->path()).entries);
        const std::vector<std::string> hat_only{"hat"};
        auto opened = open_selection(*catalog_, Sex::Male, hat_only);
        ASSERT_TRUE(opened) << opened.error().text();
        selection_ = new Selection(std::move(*opened));
    }
    // The fixture's pointers are static and own what they point at, so nothing else would free
    // them; deleting the project comes last.
    static void TearDownTestSuite() {
        delete selection_;
        delete catalog_;
        delete project_;
    }

    static FrameRequest request(ViewMode view = ViewMode::Resultaat, float azimuth = 25, float elevation = 35) {
        // Turns the two angles into a direction with x to the right, y up and z towards the
        // viewer. Azimuth 0 with elevation 0 gives (0, 0, 1), light from the viewer's side, and
        // azimuth 60 gives about (0.87, 0, 0.5).
        const float a = azimuth * 3.14159265f / 180, e = elevation * 3.14159265f / 180;
        return {selection_->body,
                selection_->equipment,
                "clip000-walk",
                1,
                30,
                90,
                {{std::sin(a) * std::cos(e), std::sin(e), std::cos(e) * std::cos(a)}, 0.15f, 0.75f, 0.4f, 32.0f},
                view};
    }

    static std::array<std::uint8_t, 4> pixel(const FrameImage& img, std::uint32_t x, std::uint32_t y) {
        // Rows run one after the other with 4 bytes per pixel, so in a picture 8 wide pixel (4, 1)
        // starts at byte (8 + 4) * 4 = 48. Widening y first keeps the product out of 32-bit
        // arithmetic. The caller must stay inside the picture.
        const std::size_t i = (std::size_t{y} * img.width + x) * 4;
        return {img.bytes[i], img.bytes[i + 1], img.bytes[i + 2], img.bytes[i + 3]};
    }

    static testing::TempDir* project_;
    static std::vector<CatalogEntry>* catalog_;
    static Selection* selection_;
};
testing::TempDir* Frames::project_ = nullptr;
std::vector<CatalogEntry>* Frames::catalog_ = nullptr;
Selection* Frames::selection_ = nullptr;

TEST_F(Frames, HatOccludesAndIsOccludedByTheBodyByDepth) {
    const auto diffuse = compose_preview_frame(request(ViewMode::DiffuseOnly));
    ASSERT_TRUE(diffuse) << diffuse.error().text();
    ASSERT_EQ(diffuse->width, kSide);
    // Yaw 90 is yaw step 3; frame 1 adds 1 to blue.
    const std::array<std::uint8_t, 4> body{200, 3, 1, 255}, hat{0, 3, 221, 255}, none{0, 0, 0, 0};
    EXPECT_EQ(pixel(*diffuse, 0, 0), body);  // body alone
    EXPECT_EQ(pixel(*diffuse, 4, 1), hat);   // hat in front
    EXPECT_EQ(pixel(*diffuse, 4, 5), body);  // hat behind
    EXPECT_EQ(pixel(*diffuse, 7, 5), hat);   // hat alone
    EXPECT_EQ(pixel(*diffuse, 7, 7), none);  // nothing rendered

    const auto normal = compose_preview_frame(request(ViewMode::NormalOnly));
    // The normals and specular values have to come from the same winning layer as the colour: the
    // hat at (4, 1) and the body at (4, 5).
    EXPECT_EQ(pixel(*normal, 4, 1), (std::array<std::uint8_t, 4>{218, 128, 218, 255}));
    EXPECT_EQ(pixel(*normal, 4, 5), (std::array<std::uint8_t, 4>{128, 128, 255, 255}));
    const auto specular = compose_preview_frame(request(ViewMode::SpecularOnly));
    EXPECT_EQ(pixel(*specular, 4, 1), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(*specular, 4, 5), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));

    // Depth shows the set's display colours of the winners: grey of the 16-bit sample.
    const auto depth = compose_preview_frame(request(ViewMode::DepthOnly));
    ASSERT_TRUE(depth);
    // The lower value is the nearer one. The hat's 64 beats the body's 128 in row 1, while its 191
    // in row 5 shows only where no body covers it.
    EXPECT_EQ(pixel(*depth, 4, 1), (std::array<std::uint8_t, 4>{64, 64, 64, 255}));
    EXPECT_EQ(pixel(*depth, 4, 5), (std::array<std::uint8_t, 4>{128, 128, 128, 255}));
    EXPECT_EQ(pixel(*depth, 7, 5), (std::array<std::uint8_t, 4>{191, 191, 191, 255}));
    EXPECT_EQ(pixel(*depth, 7, 7), none);
}

TEST_F(Frames, RelightingMovesTheHighlight) {
    // The hat's normal leans right: light from the right makes it brighter.
    const auto right = compose_preview_frame(request(ViewMode::Resultaat, 60, 0));
    const auto left = compose_preview_frame(request(ViewMode::Resultaat, -60, 0));
    ASSERT_TRUE(right && left);
    // Blue is compared because the hat's colour has no red to speak of.
    EXPECT_GT(pixel(*right, 7, 5)[2], pixel(*left, 7, 5)[2] + 40);
    // The flat body barely changes between two lights at the same angle from the viewer.
    EXPECT_NEAR(pixel(*right, 0, 0)[0], pixel(*left, 0, 0)[0], 1);

    // Body pixel lit straight on: v = c * 0.15 + c * 0.75 with the normal (128,128,255).
    const auto front = compose_preview_frame(request(ViewMode::Resultaat, 0, 0));
    // Works the lighting out by hand: decode sRGB red 200 to about 0.578 linear, light it to about
    // 0.52, and encode that back to about 191. The body's specular map is 0, so no highlight is
    // added.
    const double c = std::pow((200 / 255.0 + 0.055) / 1.055, 2.4);
    const double nz = 1 / std::sqrt(2 * std::pow(128 / 255.0 * 2 - 1, 2) + 1);
    const double v = c * 0.15 + c * nz * 0.75;
    const double e = 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    EXPECT_NEAR(pixel(*front, 0, 0)[0], std::lround(e * 255), 1);
    EXPECT_EQ(pixel(*front, 0, 0)[3], 255);
    EXPECT_EQ(pixel(*front, 7, 7), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(Frames, KeptFrameBuffersShowTheSamePictures) {
    // The editor keeps one set of buffers for every frame of a selection.
    FrameBuffers buffers;
    // The lit view comes first and last, so anything the depth and normal views left in the
    // buffers would show in the final round. The two azimuths do the same for the light.
    for (ViewMode view : {ViewMode::Resultaat, ViewMode::DepthOnly, ViewMode::NormalOnly, ViewMode::Resultaat}) {
        for (float azimuth : {60.0f, -60.0f}) {
            const auto fresh = compose_preview_frame(request(view, azimuth, 10));
            ASSERT_TRUE(fresh) << fresh.error().text();
            ASSERT_TRUE(compose_preview_frame(request(view, azimuth, 10), buffers));
            EXPECT_EQ(std::tie(buffers.picture.width, buffers.picture.height, buffers.picture.bytes),
                      std::tie(fresh->width, fresh->height, fresh->bytes))
                << view_mode_name(view) << " " << azimuth;
        }
    }
    FrameRequest gone = request();
    // A request that fails must give the same error with buffers that have been used as without
    // any.
    gone.clip = "clip009-gone";
    EXPECT_EQ(compose_preview_frame(gone, buffers).error().text(), compose_preview_frame(gone).error().text());
}

TEST_F(Frames, IncompatibleSetsAreRefused) {
    for (const auto& [token, message] :
         {std::pair{"visor", "fps verschilt"}, std::pair{"cape", "clip-inventaris verschilt"}}) {
        const std::vector<std::string> selected{token};
        const auto opened = open_selection(*catalog_, Sex::Male, selected);
        ASSERT_FALSE(opened) << token;
        EXPECT_TRUE(std::holds_alternative<ComposeError>(opened.error().detail));
        EXPECT_EQ(opened.error().text(), message);
    }
    // Composing sets loaded apart is checked as well.
    auto visor = atlas::AtlasSet::open_run(project_->path() / "renders" / "male-visor-atlas")->load();
    ASSERT_TRUE(visor);
    FrameRequest r = request();
    // The request only refers to the equipment, so the loaded visor must outlive it.
    r.equipment = std::span(&*visor, 1);
    const auto composed = compose_preview_frame(r);
    ASSERT_FALSE(composed);
    EXPECT_EQ(composed.error().text(), "fps verschilt");
}

TEST_F(Frames, MissingViewsNameTheLayer) {
    FrameRequest r = request();
    // The hat lacks this clip too, yet the error names the body.
    r.clip = "clip009-gone";
    const auto stale = compose_preview_frame(r);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(),
              "ontbrekende maps voor set 'body' clip 'clip009-gone' frame 1 pitch 30 yaw 90: "
              "clip 'clip009-gone' niet in .vtda");
    FrameRequest past_end = request();
    // The clip has 2 frames, numbered 0 and 1, so 2 is the first number past the end.
    past_end.frame = 2;
    EXPECT_EQ(compose_preview_frame(past_end).error().text(),
              "ontbrekende maps voor set 'body' clip 'clip000-walk' frame 2 pitch 30 yaw 90: "
              "frame 2 niet in clip 'clip000-walk'");
}

// Unpacks a PNG into its raw samples, so files are compared by their pixels and not by how they
// were compressed. The last argument to open is a limit of 16 MiB, far more than these small
// pictures need.
std::vector<std::uint8_t> decoded(const fs::path& file) {
    const std::string bytes = testing::read_file(file);
    auto decoder = png::RawDecoder::open(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                         std::size_t{1} << 24);
    EXPECT_TRUE(decoder);
    std::vector<std::uint8_t> raw(*decoder->raw_size());
    EXPECT_TRUE(decoder->decode(raw));
    return raw;
}

TEST_F(Frames, ExportWritesTheFiveFilesAndReplacesLinksNotTheirTargets) {
    testing::TempDir scratch;
    const fs::path folder = scratch.path() / "a" / "b";  // parents created
    FrameRequest r = request();
    // Frame, pitch and yaw of zero show the padding in the names, and that a pitch of zero gets a
    // plus sign.
    r.frame = 0;
    r.pitch = 0;
    r.yaw = 0;
    const auto files = export_preview_frame(folder, r);
    ASSERT_TRUE(files) << files.error().text();
    std::vector<fs::path> expected;
    for (const char* ending : {"diffuse", "normal", "specular", "depth", "preview"})
        expected.push_back(folder / fmt::format("clip000-walk_f000000_p+00_y000_{}.png", ending));
    EXPECT_EQ(*files, expected);

    // The files hold the composed maps and the lit picture.
    r.view = ViewMode::DiffuseOnly;
    // The export ran with the lit view selected, so the map files must not depend on the view in
    // the request.
    EXPECT_EQ(decoded(expected[0]), compose_preview_frame(r)->bytes);
    r.view = ViewMode::Resultaat;
    EXPECT_EQ(decoded(expected[4]), compose_preview_frame(r)->bytes);
    const std::vector<std::uint8_t> depth = decoded(expected[3]);  // 16-bit grey + alpha, big-endian
    ASSERT_EQ(depth.size(), std::size_t{kSide} * kSide * 4);
    // Bytes 4 to 7 are the second pixel: grey 0x8000 = 32768, then full alpha.
    EXPECT_EQ((std::vector<std::uint8_t>(depth.begin() + 4, depth.begin() + 8)),
              (std::vector<std::uint8_t>{0x80, 0x00, 0xff, 0xff}));  // body at 0.5 (32768)

    // Exporting again replaces the files; a planted link is replaced while
    // the file it points at stays as it was.
    const fs::path outside = scratch.path() / "outside.png";
    testing::write_file(outside, "keep me");
    // The exported file has to go first, since a link cannot be created where something already
    // exists.
    fs::remove(expected[2]);
    fs::create_symlink(outside, expected[2]);
    testing::write_file(expected[0], "old");
    const auto again = export_preview_frame(folder, r);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(testing::read_file(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(expected[2]));
    EXPECT_EQ(decoded(expected[2]).size(), std::size_t{kSide} * kSide * 4);
    EXPECT_NE(testing::read_file(expected[0]), "old");
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++count;
    EXPECT_EQ(count, 5u);  // no temporary left behind

    // Names follow clip, frame, signed pitch and yaw.
    r.frame = 1;
    // The minus sign takes the place of the plus and the yaw is padded to three digits, giving
    // p-30 and y090.
    r.pitch = -30;
    r.yaw = 90;
    const auto named = export_preview_frame(folder, r);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->front().filename(), "clip000-walk_f000001_p-30_y090_diffuse.png");
}

TEST_F(Frames, ExportFailuresAreExportErrors) {
    testing::TempDir scratch;
    testing::write_file(scratch.path() / "file", "x");
    // A plain file stands where a parent folder is needed, so creating the folder fails before any
    // picture is written.
    const auto blocked = export_preview_frame(scratch.path() / "file" / "sub", request());
    ASSERT_FALSE(blocked);
    const auto* io = std::get_if<export_set::ExportError>(&blocked.error().detail);
    ASSERT_TRUE(io);
    EXPECT_EQ(io->kind, export_set::ExportErrorKind::Io);
    EXPECT_NE(io->message.find("(os error"), std::string::npos) << io->message;

    // A folder in the way of a file: the earlier files stay, the error is the OS text.
    fs::create_directories(scratch.path() / "out" / "clip000-walk_f000001_p+30_y090_specular.png");
    const auto in_the_way = export_preview_frame(scratch.path() / "out", request());
    ASSERT_FALSE(in_the_way);
    EXPECT_NE(in_the_way.error().text().find("(os error"), std::string::npos);
    EXPECT_TRUE(fs::exists(scratch.path() / "out" / "clip000-walk_f000001_p+30_y090_normal.png"));
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(scratch.path() / "out")) ++count;
    EXPECT_EQ(count, 3u);  // diffuse, normal and the folder; no temporary
}

TEST(ComposedMapImage, DepthWithoutDisplayIsGrey) {
    ComposedMaps maps;
    maps.width = 3;
    maps.height = 1;
    maps.diffuse.assign(12, 9);
    maps.normal.assign(12, 9);
    maps.specular.assign(12, 9);
    // Each pixel has two 16-bit values, grey and alpha, which are brought down to 8 bits: 65535
    // becomes 255, 32768 becomes 128, and an alpha of 128 becomes 0.
    maps.depth = {65535, 65535, 32768, 128, 500, 500};
    // A winner of 255 means that no layer covers the pixel. The third pixel must come out as zeros
    // although its depth values of 500 would not round down to 0.
    maps.winner = {0, 1, 255};
    const FrameImage img = composed_map_image(maps, ViewMode::DepthOnly);
    EXPECT_EQ(img.bytes, (std::vector<std::uint8_t>{255, 255, 255, 255, 128, 128, 128, 0, 0, 0, 0, 0}));
    EXPECT_EQ(composed_map_image(maps, ViewMode::NormalOnly).bytes, maps.normal);
    // Only the first pixel's bytes are left, so byte 4 is the first one that has no source.
    maps.diffuse.resize(4);  // short buffers leave the rest transparent, never read past the end
    EXPECT_EQ(composed_map_image(maps, ViewMode::Resultaat).bytes[4], 0);
}

}  // namespace
}  // namespace vtr::preview2d
