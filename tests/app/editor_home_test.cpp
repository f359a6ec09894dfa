// The project home and body detail screens in headless frames of the whole
// editor: sizes read every frame, depth formats, bodies, framing edits and
// what the central area shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/i18n.hpp"
#include "character/camera.hpp"
#include "editor_fixture.hpp"

namespace vtr::editor::test {
namespace {

// Runs the editor headless against a project in a temporary directory. A test puts state into the
// app or clicks through h.ui, lets frames run, and then compares the drawn widgets and the
// project's render settings. Googletest builds a new fixture for each test, so no app state
// carries over. Tests that call render() must open the seeded project first, and widgets are
// looked up again after frames that redraw them.
class HomeScreens : public ::testing::Test {
protected:
    // The language is a global that outlives the fixture, so it is put back to English before the
    // texts are searched for.
    void SetUp() override { i18n::LANG = 0; }

    // Places the project under this test's own directory. Tests that leave this call out see the
    // screens with no project open.
    void open_seeded() { install_seeded(h.app, dir.path()); }

    // Dereferences the optional project unchecked, so open_seeded() has to run first. The
    // reference points into the live project: writing through it edits what the next frame shows.
    RenderSettings& render() { return h.app.session.project->project.render; }

    // Sets the screen directly instead of going through a button, then runs two frames so that
    // lookups find widgets drawn by the new screen.
    void show(Screen screen) {
        h.app.session.screen = screen;
        h.frame();
        h.frame();
    }

    // The needle may be a visible text such as "Depth map" or an id such as "width"; a null record
    // means that nothing drawn matched.
    bool shown(std::string_view text) const { return h.ui.find(text) != nullptr; }

    // Picks `entry` (an id suffix) from the drop-down found by `combo`.
    void pick(std::string_view combo, std::string_view entry) {
        // A failed ASSERT returns from this helper alone and the calling test goes on, so a wrong
        // id here can be followed by failures in the caller.
        ASSERT_TRUE(h.ui.click(combo));
        h.frame();  // a new list is placed in its second frame
        ASSERT_TRUE(h.ui.click(entry)) << entry;
        h.frame();
    }

    // Declared before the harness and therefore destroyed after it: the directory object outlives
    // the editor that works in it.
    testing::TempDir dir;
    EditorHarness h;
};

TEST_F(HomeScreens, SizeTextsAreReadEveryFrame) {
    open_seeded();
    show(Screen{Screen::ProjectHome, 0});
    // One optional plus followed by digits is a size; other texts and values above 32 bits give 0.
    // 4294967295 is the largest that fits. 99999999999 shows that overflow is refused and not
    // wrapped, as wrapping would leave 1215752191.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"+12", 12}, {"12", 12}, {"12a", 0}, {"-3", 0}, {"", 0}, {"+", 0}, {" 1", 0},
        {"99999999999", 0}, {"4294967295", 4294967295u}, {"4294967296", 0},
    };
    // The texts are assigned without touching the fields, so the project can learn of them only
    // while a frame runs. The three sizes must follow the same rule.
    for (const auto& [text, value] : cases) {
        h.app.width_text = text;
        h.app.height_text = text;
        h.app.fps_text = text;
        h.frame();
        EXPECT_EQ(render().target_width, value) << text;
        EXPECT_EQ(render().target_height, value) << text;
        EXPECT_EQ(render().fps, value) << text;
    }
    // This time the text goes through the width field itself, which covers the way from typing to
    // the project.
    ASSERT_TRUE(h.ui.type_into("width", "+64"));
    h.frame();
    EXPECT_EQ(render().target_width, 64u);
}

TEST_F(HomeScreens, DepthFormatsShowTheirLevels) {
    open_seeded();
    show(Screen{Screen::ProjectHome, 0});
    EXPECT_TRUE(shown("Depth map"));
    struct Case {
        // The ids begin with the entry's position in its list, so reordering a drop-down changes
        // what these rows choose.
        const char* bits;      // entry id of the bit depth
        const char* encoding;  // entry id of the encoding
        const char* levels;
        // Checked both ways: the note has to appear for packed rows and be absent for the others.
        bool packed_note;
    };
    // Levels follow from the bits per channel. Entry 0 gives 2^8 = 256 and 2^16 = 65536, entry 1
    // gives 3 * 255 + 1 = 766 and 3 * 65535 + 1 = 196606, and entry 2 gives 2^24 and 2^48. The
    // last row must stay 16 bits with entry 0, because the checks after the loop read what it
    // leaves behind.
    const std::vector<Case> cases = {
        {"8/bits", "0/encoding", "256 levels", false},
        {"8/bits", "1/encoding", "766 levels", false},
        {"8/bits", "2/encoding", "16777216 levels", true},
        {"16/bits", "2/encoding", "281474976710656 levels", true},
        {"16/bits", "1/encoding", "196606 levels", false},
        {"16/bits", "0/encoding", "65536 levels", false},
    };
    for (const Case& c : cases) {
        // Failures inside pick() report a line of the helper, so the trace is what tells which row
        // was running.
        SCOPED_TRACE(std::string(c.bits) + " " + c.encoding);
        pick("depth-map/bits", c.bits);
        pick("depth-map/encoding", c.encoding);
        EXPECT_TRUE(shown(c.levels));
        EXPECT_EQ(shown("RGB packed requires nearest sampling, no mipmaps and lossless storage (no texture compression)."),
                  c.packed_note);
    }
    EXPECT_EQ(render().depth_bits, 16);
    EXPECT_EQ(render().depth_encoding, DepthEncoding::Gray);
}

TEST_F(HomeScreens, HomeWithoutAProject) {
    show(Screen{Screen::ProjectHome, 0});
    EXPECT_TRUE(shown("Body"));
    EXPECT_EQ(h.ui.count("no model"), 2);
    EXPECT_TRUE(shown("Render all"));
    // "2D-preview" has no catalogue entry: it reads the same in English.
    const ui::WidgetRecord* preview = h.ui.find("project-home/preview2d");
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->text, "2D-preview");
    // The size fields are there even with no project, unlike the name, depth map and atlas parts
    // checked below.
    for (const char* field : {"width", "height", "fps"}) EXPECT_TRUE(shown(field)) << field;
    EXPECT_FALSE(shown("Name"));
    EXPECT_FALSE(shown("Depth map"));
    EXPECT_FALSE(shown("Trim atlas:"));
    EXPECT_FALSE(shown("Semi-transparency allowed (body)"));

    // With no project the click changes the chosen sex but neither leaves the home nor sets the
    // equipment's sex. In the seeded project the same button opens the body detail.
    ASSERT_TRUE(h.ui.click("Open female"));
    EXPECT_EQ(h.app.controls.sex, Sex::Female);
    EXPECT_EQ(h.app.session.screen, (Screen{Screen::ProjectHome, 0}));
    EXPECT_FALSE(h.app.session.equipment_sex.has_value());
}

TEST_F(HomeScreens, BodyRowsOpenTheirDetailAndShowTheImportOverviewInDutch) {
    open_seeded();
    show(Screen{Screen::ProjectHome, 0});
    const ui::WidgetRecord* overview = h.ui.find("Importoverzicht Vrouw");
    ASSERT_NE(overview, nullptr);
    EXPECT_FALSE(overview->selected) << "closed at first";
    // Copied into a string because the records are looked up afresh after the coming frames. The
    // id has to stay the same when the language changes, and so does this text, which is Dutch in
    // both languages.
    const std::string id = overview->id;
    i18n::LANG = 1;
    h.frame();
    ASSERT_NE(h.ui.find("Importoverzicht Vrouw"), nullptr);
    EXPECT_EQ(h.ui.find("Importoverzicht Vrouw")->id, id);
    // Back to English, since the next click searches for the English button text.
    i18n::LANG = 0;
    h.frame();

    ASSERT_TRUE(h.ui.click("Open female"));
    EXPECT_EQ(h.app.session.screen, (Screen{Screen::BodyDetail, 1}));
    EXPECT_EQ(h.app.session.equipment_sex, Sex::Female);
}

TEST_F(HomeScreens, PivotLinesAndAutoCentre) {
    open_seeded();
    // A stored value means a fixed pivot, counted in thousandths of a metre: 1234 is shown as
    // 1.234 m. An empty value means that the pivot is worked out from the model.
    render().framing[0].pivot_y_milli = 1234;
    show(Screen{Screen::BodyDetail, 0});
    EXPECT_TRUE(shown("Fixed pivot Y 1.234 m"));
    ASSERT_TRUE(shown("Auto centre"));
    ASSERT_TRUE(h.ui.click("Auto centre"));
    // One more frame, so that the texts are drawn from the framing the click has just changed.
    h.frame();
    EXPECT_FALSE(render().framing[0].pivot_y_milli.has_value());
    EXPECT_FALSE(shown("Auto centre"));
    bool automatic = false;
    // Either wording counts as automatic, the model's centre or the fallback, so the test does not
    // depend on which one the seeded body leads to.
    for (const ui::WidgetRecord& w : ui::registry())
        automatic |= w.text.starts_with("Pivot at the model's centre: Y ") || w.text.find("as fallback") != std::string::npos;
    EXPECT_TRUE(automatic);

    // Without a body there is no pivot to tell.
    h.app.bodies[0].reset();
    h.frame();
    EXPECT_TRUE(shown("Load a glTF/GLB, FBX or OBJ body to determine the pivot."));
}

TEST_F(HomeScreens, AutomaticDepthRangeOffStoresWhatTheBodyGives) {
    open_seeded();
    render().framing[0].depth_range_milli.reset();
    // Worked out with camera::resolve before the click, so the expected number follows the seeded
    // body instead of being written down here. The range must be empty at this point; otherwise
    // the stored value could be what comes back.
    const std::uint32_t from_body = *camera::resolve(*h.app.bodies[0], render().framing[0]).framing.depth_range_milli;
    show(Screen{Screen::BodyDetail, 0});
    // The first click switches the automatic range off and stores the number that was in force;
    // the second empties it again.
    ASSERT_TRUE(h.ui.click("automatic"));
    EXPECT_EQ(render().framing[0].depth_range_milli, from_body);
    ASSERT_TRUE(h.ui.click("automatic"));
    EXPECT_FALSE(render().framing[0].depth_range_milli.has_value());

    // Without a body the automatic range is 100 mm.
    h.app.bodies[0].reset();
    h.frame();
    ASSERT_TRUE(h.ui.click("automatic"));
    EXPECT_EQ(render().framing[0].depth_range_milli, 100u);
    h.frame();
    // The 100 mm range lies half in front of and half behind a distance of 10 m: 10 - 0.050 =
    // 9.950 and 10 + 0.050 = 10.050.
    EXPECT_TRUE(shown("near 9.950 m · far 10.050 m (fixed for all frames, angles and equipment)"));
}

TEST_F(HomeScreens, FittingTheAnimationsIsClampedOrReportsWhyNot) {
    open_seeded();
    // A body 30 m tall does not fit the largest framing.
    preview::PreviewCharacter tall = *h.app.bodies[0];
    for (preview::Vec3& p : tall.positions) p[1] *= 20.0f;
    // With no clips and a static rig, the stretched positions are what is left to fit.
    tall.clips.clear();
    tall.rig.form = preview::BodyRig::Static{"OBJ", "geen skelet"};
    h.app.bodies[0] = tall;
    show(Screen{Screen::BodyDetail, 0});
    ASSERT_TRUE(h.ui.click("Fit animations"));
    // 10000 mm is the upper limit of the framing height, the same one that holds a typed 12 m in
    // the framing fields test below.
    EXPECT_EQ(render().framing[0].height_milli, 10000u);

    // A clip of more frames than a render accepts changes nothing and says so.
    ASSERT_TRUE(h.app.reload_bodies().ok());
    ASSERT_FALSE(h.app.bodies[0]->clips.empty());
    h.app.fps_text = "4000000";
    // The fps text reaches the render settings while the home screen is drawn, so the home is
    // shown before going back to the detail.
    show(Screen{Screen::ProjectHome, 0});
    show(Screen{Screen::BodyDetail, 0});
    // A copy, not a reference: comparing the live framing with itself would pass whatever the
    // click did.
    const CameraFraming before = render().framing[0];
    ASSERT_TRUE(h.ui.click("Fit animations"));
    EXPECT_EQ(render().framing[0], before);
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_EQ(h.app.session.status, camera::kClipTooLong);
}

TEST_F(HomeScreens, ThePassImageFillsTheHomeDownToThe2dPreviewRow) {
    open_seeded();
    // Two by two pixels of four bytes each make the 16 bytes.
    h.app.render_ui.preview = render_job::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)};
    h.app.render_ui.counter = 1;
    show(Screen{Screen::ProjectHome, 0});
    const ui::WidgetRecord* image = h.ui.find("pass-image");
    const ui::WidgetRecord* button = h.ui.find("project-home/preview2d");
    const ui::WidgetRecord* note = h.ui.find("project-home/preview2d-note");
    const ui::WidgetRecord* status = h.ui.find("status/text");
    // Checked before the rectangles are read, as a lookup that finds nothing returns null.
    ASSERT_TRUE(image && button && note && status);
    const float image_bottom = image->rect.y + image->rect.height;
    // A collapsed image sitting just above the button would meet the distance checks below, so a
    // minimum height is asked for as well.
    EXPECT_GT(image->rect.height, 100);
    // The button and its note lie below the image, the image reaches down to them.
    EXPECT_GE(button->rect.y, image_bottom);
    // The gap between image and button may be 15 units at most, which is what shows that the image
    // fills the space.
    EXPECT_LE(button->rect.y - image_bottom, 8 + 6 + 1);
    EXPECT_GE(note->rect.y, button->rect.y + button->rect.height);
    EXPECT_LE(note->rect.y + note->rect.height, status->rect.y);
}

// A body of 40 clips, the first named 300 bytes: the clips scroll in a list
// of a few lines, so the 3D view stays in the window at the editor's size and
// at its smallest; the long name is cut to the list and read whole on hover.
// The clips below the list's lines are laid out once scrolled to.
TEST_F(HomeScreens, ManyAndLongClipNamesKeepTheViewInTheWindow) {
    open_seeded();
    preview::PreviewCharacter& body = *h.app.bodies[0];
    ASSERT_FALSE(body.clips.empty());
    // Has to be a copy taken before the list is cleared, since clearing destroys the clip it is
    // taken from.
    const preview::PreviewClip model = body.clips[0];
    // Five bytes of prefix and 295 letters make the 300.
    const std::string long_name = "lauf_" + std::string(295, 'w');
    body.clips.clear();
    for (int i = 0; i < 40; ++i) {
        body.clips.push_back(model);
        body.clips.back().name = i == 0 ? long_name : fmt::format("clip {:02} vooruit", i);
    }
    // The names were changed in place in the app's own body, so the app is told before the next
    // frame is drawn.
    h.app.names_changed();
    for (const ui::Size size : {ui::Size{1100, 720}, ui::Size{900, 560}}) {
        SCOPED_TRACE(size.width);
        h.ui.set_display(size);
        show(Screen{Screen::BodyDetail, 0});
        h.frame();
        const ui::WidgetRecord* picture = h.ui.find("body-detail/picture");
        const ui::WidgetRecord* status = h.ui.find("status");
        const ui::WidgetRecord* list = h.ui.find("body-detail/clips");
        const ui::WidgetRecord* first = h.ui.find("body-detail/clips/0/clip");
        ASSERT_TRUE(picture && status && list && first);
        EXPECT_GE(picture->rect.height, 240);
        EXPECT_LE(picture->rect.y + picture->rect.height, status->rect.y) << "the view ends above the status bar";
        EXPECT_LE(list->rect.height, 4 * ui::text_row_height());
        // A null lookup is the expected result here: clips outside the visible lines have no
        // record at all.
        EXPECT_EQ(h.ui.find("body-detail/clips/39/clip"), nullptr) << "the later clips are below the list's lines";
        EXPECT_TRUE(first->text.starts_with("lauf_w"));
        EXPECT_TRUE(first->text.ends_with("…"));
        EXPECT_EQ(first->hover, long_name);
        EXPECT_LE(first->rect.x + first->rect.width, list->rect.x + list->rect.width);

        // Far more than the 40 clips need, so the list stops at its end whatever the window size.
        // The records are then looked up again, as other lines are laid out now.
        ASSERT_TRUE(h.ui.scroll("body-detail/clips", -100));
        h.frame();
        const ui::WidgetRecord* last = h.ui.find("body-detail/clips/39/clip");
        const ui::WidgetRecord* scrolled = h.ui.find("body-detail/clips");
        ASSERT_TRUE(last && scrolled) << "the later clips are scrolled to";
        EXPECT_EQ(last->text, "clip 39 vooruit");
        EXPECT_LT(last->rect.y, scrolled->rect.y + scrolled->rect.height) << "the last clip is in view";
        EXPECT_EQ(h.ui.find("body-detail/clips/0/clip"), nullptr);
        // Scrolls back to the top, because the round for the smaller window expects clip 0 to be
        // laid out again.
        ASSERT_TRUE(h.ui.scroll("body-detail/clips", 100));
    }
}

// The import overview's lines are cut to the panel and read whole on hover,
// however long the model's names.
TEST_F(HomeScreens, TheImportOverviewCutsLongNamesToThePanel) {
    open_seeded();
    // Two steps: an import has to exist for the male body and it has to have succeeded. Both must
    // hold before the double dereference below.
    ASSERT_TRUE(h.app.imports[0] && *h.app.imports[0]);
    model_import::ImportedModel& model = **h.app.imports[0];
    ASSERT_FALSE(model.clips.empty());
    const std::string long_name = "lauf_" + std::string(295, 'w');
    model.clips[0].name = long_name;
    // The line as it reads uncut, with the duration to two decimals; a clip of 1.5 s would end in
    // ": 1.50 s".
    const std::string whole = fmt::format("{}: {:.2f} s", long_name, model.clips[0].duration);
    show(Screen{Screen::ProjectHome, 0});
    ASSERT_TRUE(h.ui.click("import-overview"));
    h.frame();
    const ui::WidgetRecord* panel = h.ui.find("project-home");
    ASSERT_NE(panel, nullptr);
    const ui::WidgetRecord* line = nullptr;
    // The line is found by its hover text, which must equal the whole line exactly, as the visible
    // text is cut and cannot be searched for in full.
    for (const ui::WidgetRecord& w : ui::registry())
        if (w.hover == whole) line = &w;
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->text.starts_with("lauf_w"));
    EXPECT_TRUE(line->text.ends_with("…"));
    EXPECT_LE(line->rect.x + line->rect.width, panel->rect.x + panel->rect.width);
}

// The last batch's summary under its text, one line per item in the order
// rendered, skipped, failed, not started: rendered items plain, skipped and
// not started ones dimmed, failed ones in light red, with or without
// warnings, each item's warnings listed right under its line.
TEST_F(HomeScreens, TheBatchSummaryLinesHaveTheirColoursAndOrder) {
    open_seeded();
    // Replaces the English set by SetUp for this test, since the expected lines below are Dutch.
    const testing::ScopedLanguage dutch(1);
    RenderAllSummary summary;
    summary.rendered = {"man · body", "vrouw · body"};
    summary.skipped = {{"vrouw · jas", "geen lichaam ingesteld"}};
    summary.failed = {{"man · hoed", "kapot"}, {"vrouw · hoed", "stuk"}};
    summary.not_started = {"man · jas"};
    // The second entry lists two warnings and counts one more that is not listed. Its item line
    // therefore says 2 + 1 = 3, and a closing line tells of the one left over.
    summary.warnings = {{"vrouw · body", {"Waarschuwing: a"}}, {"vrouw · hoed", {"Waarschuwing: b", "Waarschuwing: c"}, 1}};
    h.app.render_all_summary = summary;
    show(Screen{Screen::ProjectHome, 0});
    // An empty colour means that the line is drawn without one of its own. The counts in the
    // heading equal the lengths of the four lists above.
    const std::pair<const char*, std::optional<ui::Color>> lines[] = {
        {"Render alles: 2 gerenderd, 1 overgeslagen, 2 mislukt, 1 niet gestart", std::nullopt},
        {"✔ man · body", std::nullopt},
        {"✔ vrouw · body · waarschuwingen: 1", std::nullopt},
        {"Waarschuwing: a", std::nullopt},
        {"overgeslagen: vrouw · jas — geen lichaam ingesteld", ui::kWeakText},
        {"mislukt: man · hoed — kapot", ui::kStatusError},
        {"mislukt: vrouw · hoed — stuk · waarschuwingen: 3", ui::kStatusError},
        {"Waarschuwing: b", std::nullopt},
        {"Waarschuwing: c", std::nullopt},
        {"… en nog 1 waarschuwingen", ui::kWeakText},
        {"niet gestart: man · jas", ui::kWeakText},
    };
    // Holds the top of the line before. The comparison is strict, so two texts side by side on one
    // row would fail.
    float above = 0;
    for (const auto& [text, color] : lines) {
        const ui::WidgetRecord* line = h.ui.find(text);
        ASSERT_NE(line, nullptr) << text;
        EXPECT_EQ(line->color, color) << text;
        EXPECT_GT(line->rect.y, above) << text << " comes after the line before it";
        above = line->rect.y;
    }
}

// The framing fields show metres and store whole millimetres, rounded half
// away from zero (the halves below are exact in binary) and held within each
// field's range.
TEST_F(HomeScreens, FramingFieldsStoreRoundedMillimetres) {
    open_seeded();
    CameraFraming& framing = render().framing[0];
    // Pivot and depth range may be empty, which means automatic; they are given numbers so that
    // the typed values replace fixed ones.
    framing.pivot_y_milli = 0;
    framing.depth_range_milli = 1000;
    show(Screen{Screen::BodyDetail, 0});
    struct Case {
        const char* field;
        const char* metres;
        // Reads the framing at the time of the call, through the captured reference, so it sees
        // the value stored by the row's own edit.
        std::function<std::int64_t()> stored;
        std::int64_t expected;
    };
    const auto height = [&] { return std::int64_t{framing.height_milli}; };
    const auto centre = [&] { return std::int64_t{framing.center_y_milli}; };
    // The substitutes for an empty value, -1 here and 0 for the range, are results no row expects,
    // so a field that stored nothing fails.
    const auto pivot = [&] { return std::int64_t{framing.pivot_y_milli.value_or(-1)}; };
    const auto range = [&] { return std::int64_t{framing.depth_range_milli.value_or(0)}; };
    // 1.0625 m is 1062.5 mm and becomes 1063, while -62.5 becomes -63 and not -62. Small values
    // round as well: 0.4 mm gives 0 and 0.9 mm gives 1. Out of range, 12 m is held at 10000 and
    // -11 m at -10000.
    const Case cases[] = {
        {"height", "1.0625", height, 1063}, {"height", "0.1875", height, 188},  {"height", "12", height, 10000},
        {"centre", "0.0625", centre, 63},   {"centre", "-0.0625", centre, -63}, {"centre", "0.0004", centre, 0},
        {"centre", "-11", centre, -10000},  {"pivot", "-1.0625", pivot, -1063}, {"pivot", "0.0009", pivot, 1},
        {"range", "0.4375", range, 438},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.metres);
        ASSERT_TRUE(h.ui.type_into_drag(c.field, c.metres));
        // Enter ends the edit before the stored value is read.
        h.ui.press_enter();
        EXPECT_EQ(c.stored(), c.expected);
    }
}

TEST_F(HomeScreens, LiveViewReturnsInPlaceOfThePassImage) {
    open_seeded();
    h.app.render_ui.preview = render_job::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)};
    h.app.render_ui.label = "clip000 f0";
    h.app.render_ui.counter = 1;
    // The target names the male body, whose detail screen is the one shown next.
    h.app.render_target = RenderTarget{Sex::Male, false, 0};
    show(Screen{Screen::BodyDetail, 0});
    EXPECT_NE(h.ui.find("pass-image"), nullptr);
    ASSERT_TRUE(h.ui.click("Live 3D"));
    h.frame();
    // The image itself is dropped, not just hidden, so the later frames have no pass image to
    // draw.
    EXPECT_FALSE(h.app.render_ui.preview.has_value());
    EXPECT_EQ(h.ui.find("pass-image"), nullptr);
}

}  // namespace
}  // namespace vtr::editor::test
