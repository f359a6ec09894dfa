// The 2D preview screen headless: its view values, the speed text and degree
// labels, the side panel's requests as the frame loop applies them, and
// painted export sets played back, rebuilt, drawn and exported.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>

#include "app/editor.hpp"
#include "app/editor_panels.hpp"
#include "editor_fixture.hpp"
#include "support/painted_sets.hpp"
#include "support/testdata.hpp"

namespace vtr::editor::test {
namespace {

namespace fs = std::filesystem;
using preview2d::LightHold;
using preview2d::Preview2dState;
using preview2d::ViewMode;
using testing::TempDir;

// These two stand for times and sizes that are not finite; the functions below must answer them
// with ordinary values.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- View values ------------------------------------------------------------------------------

TEST(PreviewViewValues, FrameIndexFollowsTimeFpsAndFrameCount) {
    struct Case {
        float time;
        std::uint32_t fps;
        std::uint32_t frames;
        std::uint32_t index;
    };
    // The index is time * fps cut to a whole number, modulo the frame count: 0.26 * 8 = 2.08 gives
    // 2, and 0.9 * 8 = 7.2 gives 7, which is 3 modulo 4. A negative or non-finite time, zero fps
    // and zero frames all give index 0.
    const Case cases[] = {
        {0.0f, 8, 1, 0},    {0.26f, 8, 4, 2},  {0.9f, 8, 4, 3},  // 7.2 wraps round 4 frames
        {0.5f, 2, 2, 1},    {1.0f, 2, 2, 0},   {0.9f, 8, 0, 0},  // no frames counts as one
        {1.0f, 0, 4, 0},    {-0.5f, 8, 4, 0},  {kInf, 8, 4, 0},  {kNan, 8, 4, 0},
    };
    for (const Case& c : cases) {
        Preview2dState state;
        state.time = c.time;
        state.fps = c.fps;
        state.frames = c.frames;
        EXPECT_EQ(preview_frame_index(state), c.index) << c.time << " s at " << c.fps << " fps, " << c.frames;
    }
}

TEST(PreviewViewValues, YawWrapsAndPitchClamps) {
    // Twelve steps of 30 degrees make the circle, so -1 and -13 both land on step 11, at 330.
    // INT_MIN leaves a remainder of -8 modulo 12, which is step 4, or 120 degrees; it guards
    // against an overflow when wrapping negative indices.
    const std::pair<std::int32_t, std::uint32_t> yaws[] = {{0, 0},    {11, 330}, {12, 0},      {25, 30},
                                                           {-1, 330}, {-13, 330}, {INT_MIN, 120}};
    for (const auto& [index, degrees] : yaws) {
        Preview2dState state;
        state.yaw_index = index;
        EXPECT_EQ(preview_yaw(state), degrees) << index;
    }
    // Five steps from -60 to 60, 30 degrees apart. Unlike the yaw, an index outside 0 to 4 stays
    // at the nearest end: -5 counts as 0 and 9 as 4.
    const std::pair<std::int32_t, std::int32_t> pitches[] = {{-5, -60}, {0, -60}, {1, -30}, {2, 0}, {4, 60}, {9, 60}};
    for (const auto& [index, degrees] : pitches) {
        Preview2dState state;
        state.pitch_index = index;
        EXPECT_EQ(preview_pitch(state), degrees) << index;
    }
}

TEST(PreviewViewValues, FrameKeyNamesLightViewAndSex) {
    Preview2dState state;
    // An untouched state has the light at 25 and 35 degrees, the lit view and the male sex. The
    // key uses the view's Dutch name whatever the language.
    EXPECT_EQ(preview_frame_key(state).light, "25.0/35.0/Resultaat/male");
    // Written with one decimal, 359.96 rounds up to 360.0 and is not wrapped to 0.0.
    state.light_azimuth = 359.96f;
    state.light_elevation = -80;
    state.view = ViewMode::SpecularOnly;
    state.sex = Sex::Female;
    state.selected_sets = {"cape", "hat"};
    state.clip = "clip000-walk";
    state.time = 0.3f;
    state.fps = 8;
    state.frames = 4;
    state.yaw_index = 13;
    state.pitch_index = 4;
    // The frame is 0.3 * 8 = 2.4 cut to 2, pitch step 4 is 60 degrees, and yaw step 13 wraps to
    // step 1, or 30 degrees. The second 2 matches the two chosen sets.
    EXPECT_EQ(preview_frame_key(state), (FrameKey{"clip000-walk", 2, 60, 30, 2, "360.0/-80.0/SpecularOnly/female"}));
}

TEST(PreviewSpeed, AcceptsOneSignAndAFiniteNumberThatIsNotNegative) {
    // The one sign may be a minus only if the number is zero: "-0" is taken but "-0.01", "+-0" and
    // "--0" are not. Spaces, a decimal comma and trailing letters are refused, and 1e39 is too
    // large for a float.
    const std::pair<const char*, std::optional<float>> cases[] = {
        {"0", 0.0f},           {"+2", 2.0f},          {".5", 0.5f},          {"1.25", 1.25f},
        {"-1", std::nullopt},  {"abc", std::nullopt}, {"", std::nullopt},    {"inf", std::nullopt},
        {"nan", std::nullopt}, {"+", std::nullopt},   {"++2", std::nullopt}, {"+-2", std::nullopt},
        {" 1", std::nullopt},  {"1 ", std::nullopt},  {"1,5", std::nullopt}, {"2x", std::nullopt},
        {"1e39", std::nullopt}, {"-0", 0.0f},          {"-0.0", 0.0f},        {"+-0", std::nullopt},
        {"--0", std::nullopt}, {"-0.01", std::nullopt},
    };
    for (const auto& [text, speed] : cases) {
        EXPECT_EQ(parse_speed(text), speed) << '"' << text << '"';
        // Negative zero compares equal to zero, so the check above cannot tell them apart; the
        // sign bit can.
        if (speed) {
            EXPECT_FALSE(std::signbit(*parse_speed(text))) << '"' << text << '"';
        }
    }
}

TEST(PreviewDegrees, LabelsAreTheShortestRoundTripWithoutExponent) {
    // 0.1f has to print as 0.1 and not as the long decimal it really holds, and 1e-5f has to be
    // written out as 0.00001.
    const std::pair<float, const char*> cases[] = {{25, "25"},       {0.1f, "0.1"},   {35, "35"},
                                                   {-80, "-80"},     {359.5f, "359.5"}, {1e-5f, "0.00001"},
                                                   {123.456f, "123.456"}};
    for (const auto& [degrees, text] : cases) EXPECT_EQ(degree_text(degrees), text) << degrees;
}

TEST(PreviewFrameView, FrameTakesTheLargestCentredRectangleOfItsShape) {
    struct Case {
        ui::Rect space;
        std::uint32_t width, height;
        ui::Rect picture;
    };
    // The scale is the smaller of the two side ratios. For 64x32 in 640x640 that is min(10, 20) =
    // 10, giving 640x320, and the 320 left over is halved: y = 20 + 160 = 180. An empty frame or a
    // space that is empty or not finite gives a rectangle of no size at the space's corner.
    const Case cases[] = {
        {{10, 20, 640, 640}, 64, 32, {10, 180, 640, 320}},  // black bands above and below
        {{10, 20, 640, 640}, 32, 64, {170, 20, 320, 640}},  // and beside
        {{0, 0, 300, 100}, 8, 8, {100, 0, 100, 100}},
        {{10, 20, 640, 640}, 0, 32, {10, 20, 0, 0}},
        {{10, 20, 0, 640}, 64, 32, {10, 20, 0, 0}},
        {{10, 20, kNan, 640}, 64, 32, {10, 20, 0, 0}},
        {{10, 20, 640, kInf}, 64, 32, {10, 20, 0, 0}},
    };
    for (const Case& c : cases) {
        const ui::Rect r = fitted_picture_rect(c.space, c.width, c.height);
        EXPECT_EQ(r, c.picture) << c.width << "x" << c.height << " in " << c.space.width << "x" << c.space.height
                                << ": " << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
}

// ---- The screen without renders --------------------------------------------------------------

struct Preview2dScreen : ::testing::Test {
    // Declared before the harness, so the directory object is destroyed after the editor.
    TempDir dir;
    EditorHarness h;

    void SetUp() override {
        install_seeded(h.app, dir / "p");
        h.frame();
    }
    fs::path renders() const { return dir.path() / "p" / "renders"; }
    // Pausing comes between opening and the first frame. Otherwise that frame would move the time
    // on, and playing also forces a new frame to be composed, which would upset tests that count
    // on a still view.
    void open_paused() {
        h.app.open_preview2d();
        h.app.preview2d.playing = false;
        h.frame();
    }
    // A widget that is not found gives a marker text, so the comparison fails with readable output
    // instead of dereferencing null.
    std::string text_of(std::string_view needle) const {
        const ui::WidgetRecord* w = h.ui.find(needle);
        return w ? w->text : "<none>";
    }
};

TEST_F(Preview2dScreen, WithoutRendersSaysWhyThereIsNoFrame) {
    // Paused before the button is clicked, so the checks also show that opening the screen does
    // not start playback.
    h.app.preview2d.playing = false;
    ASSERT_TRUE(h.ui.click("buttons/preview2d"));
    h.frame();
    EXPECT_EQ(h.app.session.screen.kind, Screen::Preview2d);
    EXPECT_TRUE(h.ui.find("0 completed export set(s) (.vtda + atlases)"));
    EXPECT_TRUE(h.ui.find("No compatible equipment export."));
    const ui::WidgetRecord* clips = h.ui.find("No body export with clips for this sex.");
    ASSERT_TRUE(clips);
    EXPECT_EQ(clips->color, ui::kStatusError);
    const ui::WidgetRecord* error = h.ui.find("no clip in the completed body export");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->color, ui::kStatusError);
    EXPECT_TRUE(h.ui.find(
        "No composed frame. Render the body (and optionally equipment) first via Render all angles."));
    // With no clip the frame count is still shown as one, in line with the frame index, which
    // treats zero frames as one.
    EXPECT_EQ(text_of("playback/position"), "frame 1/1  t=0.00s");
    EXPECT_EQ(text_of("azimuth/value"), "25°");
    EXPECT_EQ(text_of("elevation/value"), "35°");
    EXPECT_FALSE(h.ui.find("preview2d/frame"));
    EXPECT_FALSE(h.last().repaint_now);  // paused and nothing held: nothing moves

    // Without a project the catalogue empties and the screen stays.
    h.app.catalog.resize(1);
    h.app.session.project.reset();
    h.app.session.screen = session::Screen{Screen::Start, 0};
    h.app.open_preview2d();
    EXPECT_TRUE(h.app.catalog.empty());
    EXPECT_EQ(h.app.session.screen.kind, Screen::Start);
}

TEST_F(Preview2dScreen, AngleStepsWrapTheYawAndStopThePitchAtItsEnds) {
    open_paused();
    // Both indices start at their last step, so one click up tells wrapping from stopping: the yaw
    // goes from 11 to 0 and the pitch stays at 4. The stored indices are compared too, not just
    // the degrees on the labels.
    h.app.preview2d.yaw_index = 11;
    h.app.preview2d.pitch_index = 4;
    ASSERT_TRUE(h.ui.click("yaw/plus"));
    ASSERT_TRUE(h.ui.click("pitch/plus"));
    h.frame();
    EXPECT_EQ(h.app.preview2d.yaw_index, 0);
    EXPECT_EQ(h.app.preview2d.pitch_index, 4);
    EXPECT_EQ(text_of("yaw/value"), "yaw 0°");
    EXPECT_EQ(text_of("pitch/value"), "pitch 60°");

    ASSERT_TRUE(h.ui.click("yaw/minus"));
    // The yaw is at 0 from the first half, so the pitch alone has to be moved to its lower end.
    h.app.preview2d.pitch_index = 0;
    ASSERT_TRUE(h.ui.click("pitch/minus"));
    h.frame();
    EXPECT_EQ(h.app.preview2d.yaw_index, 11);
    EXPECT_EQ(h.app.preview2d.pitch_index, 0);
    EXPECT_EQ(text_of("yaw/value"), "yaw 330°");
    EXPECT_EQ(text_of("pitch/value"), "pitch -60°");
}

TEST_F(Preview2dScreen, SpeedZeroStopsTimeWithoutPausing) {
    open_paused();
    h.app.preview2d.playing = true;
    ASSERT_TRUE(h.ui.type_into("speed/speed", "0"));
    ASSERT_TRUE(h.ui.click("speed/apply"));
    EXPECT_EQ(h.app.preview2d.speed, 0.0f);
    const float time = h.app.preview2d.time;
    // The frames run with playback on, yet the time must be exactly equal, as each step is
    // multiplied by a speed of zero.
    h.ui.frames(5);
    EXPECT_EQ(h.app.preview2d.time, time);
    EXPECT_TRUE(h.app.preview2d.playing);
    EXPECT_EQ(text_of("playback/play"), "Pause");

    // A text that is no speed keeps the old one; "+2" is one.
    ASSERT_TRUE(h.ui.type_into("speed/speed", "abc"));
    ASSERT_TRUE(h.ui.click("speed/apply"));
    EXPECT_EQ(h.app.preview2d.speed, 0.0f);
    ASSERT_TRUE(h.ui.type_into("speed/speed", "+2"));
    ASSERT_TRUE(h.ui.click("speed/apply"));
    EXPECT_EQ(h.app.preview2d.speed, 2.0f);
    // The field keeps the text as typed, plus sign included, although the speed is stored as 2.
    EXPECT_EQ(h.app.speed_text, "+2");
}

TEST_F(Preview2dScreen, AHeldLightButtonTurnsTheLightUntilTheHoldEnds) {
    // Four ways in which a press can end without the usual release being seen first. Each must
    // stop the light in the very frame in which it is reported.
    struct Ending {
        const char* name;
        // Called just before that frame runs, so it may change the pointer, the button or the
        // window report the frame will read.
        std::function<void(EditorHarness&)> end;  // what happens in the frame the hold ends
    };
    const Ending endings[] = {
        {"release", [](EditorHarness& e) { e.ui.set_button(false); }},
        {"pointer leaves the window",
         [](EditorHarness& e) {
             e.report.pointer_left = true;
             e.ui.set_pointer(-FLT_MAX, -FLT_MAX);
         }},
        {"focus lost", [](EditorHarness& e) { e.report.focus_lost = true; }},
        {"window without focus", [](EditorHarness& e) { e.report.focused = false; }},
    };
    open_paused();
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        // Looked up in each round, as frames have run since the round before.
        const ui::WidgetRecord* plus = h.ui.find("azimuth/plus");
        ASSERT_TRUE(plus);
        // The pointer arrives one frame before the button goes down, so the press begins on the
        // widget and counts as a hold.
        h.ui.set_pointer(plus->rect.x + plus->rect.width / 2, plus->rect.y + plus->rect.height / 2);
        h.frame();
        h.ui.set_button(true);
        h.ui.frames(3);
        EXPECT_EQ(h.app.preview2d.azimuth_hold, LightHold::Increase);
        EXPECT_FALSE(h.app.preview2d.elevation_hold);
        EXPECT_TRUE(h.last().repaint_now);
        const float turned = h.app.preview2d.light_azimuth;
        EXPECT_GT(turned, 25.0f);

        // Ended before the light moves again.
        ending.end(h);
        h.frame();
        // Compared for equality: the hold has to be ended before the light is advanced, or this
        // frame would add one more step.
        EXPECT_EQ(h.app.preview2d.light_azimuth, turned);
        // Three of the four endings leave the mouse button down, and some change the window
        // report. Both are put back so that the next round begins clean.
        h.report = ui::WindowFrame{};
        h.ui.set_button(false);
        h.frame();
        EXPECT_FALSE(h.app.preview2d.azimuth_hold);
        EXPECT_EQ(h.app.preview2d.light_azimuth, turned);
        // The hold is gone already; this further frame shows that the editor then stops asking for
        // repaints.
        h.frame();
        EXPECT_FALSE(h.last().repaint_now);
        // Back to the starting angle, otherwise the next round's check for more than 25 degrees
        // would pass without the light turning.
        h.app.preview2d.light_azimuth = 25;
    }
}

TEST_F(Preview2dScreen, AButtonIsHeldOnlyByAPressBegunOnItWhileThePointerStaysThere) {
    open_paused();
    const ui::WidgetRecord* minus = h.ui.find("azimuth/minus");
    ASSERT_TRUE(minus);
    // Copied by value, because the position is used over many later frames.
    const ui::Rect on = minus->rect;
    const float x = on.x + on.width / 2, y = on.y + on.height / 2;
    const float beside = on.x + 270;  // blank panel beside the row

    // A press begun beside the button and slid onto it holds nothing.
    h.ui.set_pointer(beside, y);
    h.frame();
    h.ui.set_button(true);
    h.frame();
    h.ui.set_pointer(x, y);
    h.ui.frames(2);
    EXPECT_FALSE(h.app.preview2d.azimuth_hold);
    h.ui.set_button(false);
    h.frame();

    // A press on it holds while the pointer stays; sliding off ends the hold.
    h.ui.set_button(true);
    h.ui.frames(2);
    EXPECT_EQ(h.app.preview2d.azimuth_hold, LightHold::Decrease);
    EXPECT_LT(h.app.preview2d.light_azimuth, 25.0f);
    h.ui.set_pointer(beside, y);
    h.frame();
    EXPECT_FALSE(h.app.preview2d.azimuth_hold);
    h.ui.set_button(false);
    h.frame();
}

TEST_F(Preview2dScreen, TheLightIsHeldOnlyInTheLitView) {
    open_paused();
    // Set in the state directly, without a pressed mouse button, so that the click below is free
    // to change the view.
    h.app.preview2d.elevation_hold = LightHold::Decrease;  // held while the view changes
    ASSERT_TRUE(h.ui.click("Diffuse only"));
    EXPECT_EQ(h.app.preview2d.view, ViewMode::DiffuseOnly);
    EXPECT_FALSE(h.app.preview2d.elevation_hold);
    h.frame();
    const ui::WidgetRecord* plus = h.ui.find("azimuth/plus");
    ASSERT_TRUE(plus);
    // The light buttons stay on the screen outside the lit view, but disabled, which is why the
    // record can still be found and pressed.
    EXPECT_FALSE(plus->enabled);

    // Pressing a light button there starts no hold.
    h.ui.set_pointer(plus->rect.x + plus->rect.width / 2, plus->rect.y + plus->rect.height / 2);
    h.frame();
    h.ui.set_button(true);
    h.ui.frames(3);
    h.ui.set_button(false);
    h.frame();
    EXPECT_FALSE(h.app.preview2d.azimuth_hold);
    EXPECT_EQ(h.app.preview2d.light_azimuth, 25.0f);
}

TEST_F(Preview2dScreen, BackLeavesAtOnceWithoutDrawingTheFrame) {
    open_paused();
    ASSERT_TRUE(h.ui.find("preview2d/empty"));
    const std::int32_t yaw = h.app.preview2d.yaw_index;
    ASSERT_TRUE(h.ui.click("Back"));
    // No frame is run after the click, so the click's own frame must already have changed the
    // screen and left out the picture area. Leaving also keeps the chosen angle.
    EXPECT_EQ(h.app.session.screen.kind, Screen::ProjectHome);
    EXPECT_FALSE(h.ui.find("preview2d/empty"));
    EXPECT_EQ(h.app.preview2d.yaw_index, yaw);
}

TEST_F(Preview2dScreen, AWaitingQuestionOrWindowLocksTheScreen) {
    // Each lock can be switched on and off, so the two are tested one at a time and the second
    // does not pass because of the first.
    const std::pair<const char*, std::function<void(EditorApp&, bool)>> locks[] = {
        {"unsaved changes",
         [](EditorApp& app, bool on) {
             app.session.pending = on ? std::optional(PendingAction::CloseWindow) : std::nullopt;
         }},
        {"new project",
         [](EditorApp& app, bool on) {
             if (on)
                 app.new_project.emplace();
             else
                 app.new_project.reset();
         }},
    };
    open_paused();
    for (const auto& [name, lock] : locks) {
        SCOPED_TRACE(name);
        lock(h.app, true);
        h.frame();
        expect_all_disabled("preview2d-side/");
        expect_all_disabled("preview2d/");
        expect_all_disabled("top-bar/");
        // The click succeeds in finding the widget, but the disabled button must not act, so the
        // yaw stays at its starting step.
        ASSERT_TRUE(h.ui.click("yaw/plus"));
        EXPECT_EQ(h.app.preview2d.yaw_index, 0);
        lock(h.app, false);
    }
}

TEST_F(Preview2dScreen, ANewFrameIsComposedOnlyWhenForcedOrTheKeyChanges) {
    open_paused();
    // The rebuild sets the error text again; a kept frame leaves the marker.
    h.app.preview2d.error = "merker";
    h.frame();
    EXPECT_EQ(h.app.preview2d.error, "merker");
    // The light angle is part of the frame key: "25.0" becomes "30.0", so the key differs and the
    // frame is composed anew.
    h.app.preview2d.light_azimuth = 30;  // another key
    h.frame();
    // The state holds the error in Dutch, while the screen shows the same message in English, as
    // the test without renders reads it.
    EXPECT_EQ(h.app.preview2d.error, "geen clip in de voltooide body-export");
    h.app.preview2d.error = "merker";
    h.app.preview2d.playing = true;  // playing forces
    h.frame();
    EXPECT_EQ(h.app.preview2d.error, "geen clip in de voltooide body-export");
}

// ---- Painted export sets ------------------------------------------------------------------------

struct Preview2dSets : Preview2dScreen {
    // The assertion returns from this helper only, so a test goes on even when its set could not
    // be written.
    void write(const vtr::test::SetRecipe& recipe) {
        Result<fs::path> written = vtr::test::write_painted_set(renders(), recipe);
        ASSERT_TRUE(written) << written.error();
    }
    void write_body_and_hats() {
        // Sets stack only when rendered with the same clips.
        const std::vector<production::ClipPlan> clips{{"Walk", "clip000-walk", 2}, {"", "clip001-idle", 1}};
        vtr::test::SetRecipe body;
        body.clips = clips;
        write(body);
        for (const char* name : {"cape", "hat"}) {
            vtr::test::SetRecipe set = vtr::test::hat_recipe(name);
            set.clips = clips;
            write(set);
        }
    }
    // The frame's pixel (x, y).
    std::array<std::uint8_t, 4> pixel(std::uint32_t x, std::uint32_t y) const {
        // Dereferenced unchecked, so a frame has to have been composed before a pixel is read.
        const preview2d::FrameImage& image = *h.app.frame_image;
        // Rows follow each other with four bytes to a pixel: in a frame 64 wide, pixel (1, 2)
        // starts at (2 * 64 + 1) * 4 = 516. Widening y first keeps the product out of 32-bit
        // arithmetic.
        const std::size_t i = (std::size_t{y} * image.width + x) * 4;
        return {image.bytes[i], image.bytes[i + 1], image.bytes[i + 2], image.bytes[i + 3]};
    }
};

TEST_F(Preview2dSets, ListsTheBodyClipsAndTheEquipmentThatFits) {
    write_body_and_hats();
    // Two folders that are no sets, skipped for different reasons. They must be counted apart from
    // the three valid ones.
    fs::create_directories(renders() / "run-male-body-atlas");
    fs::create_directories(renders() / "empty-atlas");
    open_paused();
    EXPECT_TRUE(h.ui.find("3 completed export set(s) (.vtda + atlases)"));
    const ui::WidgetRecord* skipped = h.ui.find("2 run(s) without a valid .vtda skipped");
    ASSERT_TRUE(skipped);
    // The reasons are listed by folder name, not in the order in which the folders were made
    // above.
    EXPECT_EQ(skipped->hover,
              "empty-atlas: no .vtda in this export folder\n"
              "run-male-body-atlas: old run folder from an earlier version; ignored (render again into "
              "<sex>-<settype>-atlas)");
    const ui::WidgetRecord* walk = h.ui.find("Walk (clip000-walk, 2f)");
    ASSERT_TRUE(walk);
    EXPECT_TRUE(walk->selected);
    const ui::WidgetRecord* idle = h.ui.find("clip001-idle (1f)");
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->selected);
    for (const char* set : {"cape", "hat"}) {
        const ui::WidgetRecord* box = h.ui.find(set);
        ASSERT_TRUE(box) << set;
        EXPECT_EQ(box->kind, ui::WidgetKind::Checkbox);
        EXPECT_FALSE(box->selected);
    }
    EXPECT_EQ(text_of("fps"), "export fps 2");
    ASSERT_TRUE(h.app.frame_image);
    EXPECT_FALSE(h.app.preview2d.error);

    // Choosing the other clip has to bring its own frame count along, here 1 instead of 2.
    ASSERT_TRUE(h.ui.click("clip001-idle (1f)"));
    EXPECT_EQ(h.app.preview2d.clip, "clip001-idle");
    EXPECT_EQ(h.app.preview2d.frames, 1u);
    ASSERT_TRUE(h.ui.click("hat"));
    EXPECT_EQ(h.app.preview2d.selected_sets, std::vector<std::string>{"hat"});
    ASSERT_TRUE(h.ui.find("hat"));
    EXPECT_TRUE(h.ui.find("hat")->selected);
    EXPECT_FALSE(h.app.preview2d.error);
    // The body's folder and the hat's: the body is part of the selection without being among the
    // chosen sets.
    EXPECT_EQ(h.app.selection->folders.size(), 2u);

    // Choosing the sex already shown keeps the sets and the clip.
    ASSERT_TRUE(h.ui.click("Male"));
    EXPECT_EQ(h.app.preview2d.selected_sets, std::vector<std::string>{"hat"});
    EXPECT_EQ(h.app.preview2d.clip, "clip001-idle");
}

TEST_F(Preview2dSets, PlaybackShowsTheFrameOfTheTime) {
    write_body_and_hats();
    open_paused();
    // The lit view would shade the colours. In the painted sets the blue channel of the stored
    // colour equals the frame's index.
    ASSERT_TRUE(h.ui.click("Diffuse only"));  // the stored colours: blue tells the frame
    EXPECT_EQ(pixel(0, 0)[2], 0);
    // At 2 fps half a second is 0.5 * 2 = 1, the second frame, which the label counts from one.
    h.app.preview2d.time = 0.5f;  // 2 fps
    h.frame();
    EXPECT_EQ(pixel(0, 0)[2], 1);
    EXPECT_EQ(text_of("playback/position"), "frame 2/2  t=0.50s");

    // Playing on wraps round the clip's second.
    h.app.preview2d.playing = true;
    // At 1/60 s a frame, 30 frames would just reach the end of the one-second clip; the 31st goes
    // past it. The time is then 0.5 + 31 / 60 - 1, about 0.017 s, which is frame 0 again.
    h.ui.frames(31);
    // The time is summed in small float steps, so it is compared with a tolerance.
    EXPECT_NEAR(h.app.preview2d.time, 0.5f + 31.0f / 60 - 1, 1e-4);
    EXPECT_EQ(pixel(0, 0)[2], 0);
    EXPECT_TRUE(h.last().repaint_now);
}

TEST_F(Preview2dSets, RebuildsWithTheSameFoldersOpenTheAtlasesOnce) {
    write_body_and_hats();
    open_paused();
    ASSERT_TRUE(h.app.selection);
    // The address of the picture buffer serves as identity: if the sets were opened again, the
    // pixels would not be expected at the same place.
    const std::uint8_t* picture = h.app.selection->sets.buffers.picture.bytes.data();

    // The sets stay in memory: with their files gone, another view still composes.
    fs::remove_all(renders());
    ASSERT_TRUE(h.ui.click("yaw/plus"));
    // The text after << is evaluated only when the check fails, that is, when there is an error to
    // dereference.
    EXPECT_FALSE(h.app.preview2d.error) << *h.app.preview2d.error;
    ASSERT_TRUE(h.app.frame_image);
    EXPECT_EQ(h.app.selection->sets.buffers.picture.bytes.data(), picture);

    // Another folder list opens the sets again, which now fails.
    ASSERT_TRUE(h.ui.click("cape"));
    EXPECT_TRUE(h.app.preview2d.error);
    EXPECT_FALSE(h.app.frame_image);
    EXPECT_FALSE(h.app.selection);
    EXPECT_TRUE(h.ui.find("preview2d/empty"));
}

TEST_F(Preview2dSets, AWideFrameIsDrawnAcrossTheViewBetweenBlackBands) {
    vtr::test::SetRecipe body;
    body.width = 64;
    body.height = 32;
    write(body);
    open_paused();
    h.frame();
    const ui::WidgetRecord* frame = h.ui.find("preview2d/frame");
    ASSERT_TRUE(frame);
    // The texture keeps the frame's own 64x32 pixels; the enlargement happens when it is drawn.
    EXPECT_EQ(h.app.frame_texture->width(), 64u);
    EXPECT_EQ(h.app.frame_texture->height(), 32u);
    EXPECT_NEAR(frame->rect.width, 2 * frame->rect.height, 0.01);
    // The view is taller than wide enough for 2:1, so the bands lie above and below.
    const ui::WidgetRecord* side = h.ui.find("preview2d-side");
    ASSERT_TRUE(side);
    EXPECT_GT(frame->rect.x, side->rect.x + side->rect.width);
    const float top = frame->rect.y;
    const float bottom = frame->rect.y + frame->rect.height;
    EXPECT_GT(top, side->rect.y);
    // The side panel's top and bottom are taken as those of the view. The bands above and below
    // the picture may differ by 2 units at most, which makes it centred.
    EXPECT_NEAR(top - side->rect.y, side->rect.y + side->rect.height - bottom, 2.0);
}

TEST_F(Preview2dSets, AnExportedFrameIsFiveFiles) {
    write_body_and_hats();
    open_paused();
    ASSERT_TRUE(h.ui.click("hat"));
    // The answer is handed to the picker before the click, so it is ready when the folder dialog
    // opens; settle_dialog() then lets the app take it in.
    h.picker.answer(std::optional<fs::path>(dir / "out"));
    ASSERT_TRUE(h.ui.click("Export frame"));
    h.settle_dialog();
    ASSERT_FALSE(h.picker.opened().empty());
    EXPECT_TRUE(std::holds_alternative<DialogPurpose::FrameExportFolder>(h.picker.opened().back().value));
    EXPECT_TRUE(h.app.session.status_ok) << h.app.session.status;
    EXPECT_EQ(h.app.session.status, fmt::format("Frame geëxporteerd (5 bestanden) naar {}", (dir / "out").string()));
    // The names hold the clip, the frame in six digits, the signed pitch, the yaw and the map. An
    // untouched view is frame 0 at pitch 0 and yaw 0.
    for (const char* map : {"diffuse", "normal", "specular", "depth", "preview"})
        EXPECT_TRUE(fs::is_regular_file(dir / "out" / fmt::format("clip000-walk_f000000_p+00_y000_{}.png", map)))
            << map;
}

TEST_F(Preview2dSets, ExportingWithoutSetsSaysWhy) {
    write_body_and_hats();
    open_paused();
    // The files go first and the refresh follows; the catalogue in memory would otherwise still
    // list the sets.
    fs::remove_all(renders());
    ASSERT_TRUE(h.ui.click("Refresh export sets"));
    EXPECT_TRUE(h.app.catalog.empty());
    h.picker.answer(std::optional<fs::path>(dir / "out"));
    ASSERT_TRUE(h.ui.click("Export frame"));
    h.settle_dialog();
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_EQ(h.app.session.status, "geen body-exportset voor dit geslacht");
    // A refused export must not leave the chosen folder behind, so it has to fail before creating
    // it.
    EXPECT_FALSE(fs::exists(dir / "out"));

    // The preview's own error goes first.
    h.app.preview2d.clip.clear();
    h.picker.answer(std::optional<fs::path>(dir / "out"));
    ASSERT_TRUE(h.ui.click("Export frame"));
    h.settle_dialog();
    EXPECT_EQ(h.app.session.status, "geen clip in de voltooide body-export");
}

TEST_F(Preview2dSets, AViewThatCannotBeBuiltLeavesNoSetsToExport) {
    write(vtr::test::SetRecipe{});  // a male body only
    open_paused();
    ASSERT_TRUE(h.app.selection);
    // No female body was exported, so the rebuild finds no clip. The male selection, in memory
    // until now, has to go with it.
    ASSERT_TRUE(h.ui.click("Female"));
    EXPECT_EQ(h.app.preview2d.error, "geen clip in de voltooide body-export");
    EXPECT_FALSE(h.app.selection);

    // The male sets are not exported in its place.
    h.picker.answer(std::optional<fs::path>(dir / "out"));
    // The folder is answered as usual, so the refusal comes from the empty selection and not from
    // a cancelled dialog.
    ASSERT_TRUE(h.ui.click("Export frame"));
    h.settle_dialog();
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_EQ(h.app.session.status, "geen clip in de voltooide body-export");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace vtr::editor::test
