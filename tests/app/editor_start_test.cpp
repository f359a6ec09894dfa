// The start screen, the top bar, the status bar and the new-project and
// settings windows, driven headless through the frame loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/editor.hpp"
#include "app/i18n.hpp"
#include "editor_fixture.hpp"
#include "support/patience.hpp"
#include "project/text.hpp"
#include "support/testdata.hpp"

namespace vtr::editor::test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A miss records a non-fatal failure and yields the shared `none` record instead of a null
// pointer, so a test can read fields straight from the result and still run its remaining checks.
// The needle may be a path of ids such as "start/title" or the text a widget shows.
const ui::WidgetRecord& widget(const EditorHarness& h, std::string_view needle) {
    static const ui::WidgetRecord none = [] {
        ui::WidgetRecord r;
        r.id = "<none>";
        return r;
    }();
    const ui::WidgetRecord* w = h.ui.find(needle);
    EXPECT_TRUE(w) << needle;
    return w ? *w : none;
}

// ---- Start screen -----------------------------------------------------------------------------

TEST(StartScreen, ShowsItsWayInInEnglishWithAGreenStatus) {
    EditorHarness h;
    // The session keeps its status in Dutch; translation happens when the status bar is drawn,
    // which is why the check on "status/text" below expects the English sentence.
    h.app.session.ok("Project aangemaakt, met de testlichamen in assets/body.");
    h.frame();
    EXPECT_EQ(widget(h, "start/title").text, "Vantorell Renderer");
    EXPECT_EQ(widget(h, "start/title").kind, ui::WidgetKind::Heading);
    EXPECT_TRUE(h.ui.find("Open an existing character.vtd or choose a folder for a new project."));
    for (const char* button : {"Load project", "New project", "Settings"}) {
        EXPECT_EQ(widget(h, button).kind, ui::WidgetKind::Button) << button;
        EXPECT_TRUE(widget(h, button).enabled) << button;
    }
    // With an empty recent list the heading is left out altogether, and without a project there is
    // no top bar button for saving.
    EXPECT_FALSE(h.ui.find("Recently opened"));
    EXPECT_FALSE(h.ui.find("top-bar/buttons/save"));
    EXPECT_EQ(widget(h, "status/text").color, ui::kStatusOk);
    EXPECT_EQ(widget(h, "status/text").text, "Project created, with the test bodies in assets/body.");

    // The flags can be read straight after each click, with no h.frame() call in between.
    ASSERT_TRUE(h.ui.click("Settings"));
    EXPECT_TRUE(h.app.settings_open);
    ASSERT_TRUE(h.ui.click("start/new"));
    EXPECT_TRUE(h.app.new_project);
}

TEST(StartScreen, RecentProjectsAreLinksAndMissingOnesAreShownDisabled) {
    TempDir dir;
    EditorHarness h;
    ASSERT_TRUE(session::create_seeded_project_named(dir / "alpha", "Alpha").ok());
    const fs::path alpha = dir / "alpha" / "character.vtd";
    const fs::path gone = dir / "gone" / "character.vtd";
    h.app.set_recent_dir(dir / "config");
    // Assigned after set_recent_dir, because that call loads the list from recent.json in the
    // given folder. The missing project is put first so that the later check on recent.front()
    // holds only if opening alpha really moves it up.
    h.app.recent = {gone, alpha};
    h.frame();
    EXPECT_TRUE(h.ui.find("Recently opened"));

    // An entry is labelled with the folder that holds the file: <dir>/gone/character.vtd reads
    // "gone". The full path is in the hover text. That is also why the link is found as "alpha"
    // while the project itself is named "Alpha".
    const ui::WidgetRecord& missing = widget(h, "gone (not found)");
    EXPECT_FALSE(missing.enabled);
    EXPECT_EQ(missing.hover, gone.string());
    const ui::WidgetRecord& link = widget(h, "alpha");
    EXPECT_EQ(link.kind, ui::WidgetKind::Link);
    EXPECT_TRUE(link.enabled);
    EXPECT_EQ(link.hover, alpha.string());

    // The missing entry cannot be opened; the link opens its project and moves it to the front.
    ASSERT_TRUE(h.ui.click("gone (not found)"));
    // click() returns true for a disabled widget too, as long as it finds it, so only the
    // unchanged screen and the absent project prove that nothing was opened.
    EXPECT_EQ(h.app.session.screen.kind, Screen::Start);
    EXPECT_FALSE(h.app.session.project);
    ASSERT_TRUE(h.ui.click("alpha"));
    ASSERT_TRUE(h.app.session.project) << h.app.session.status;
    EXPECT_EQ(h.app.session.project->project.name, "Alpha");
    EXPECT_EQ(h.app.session.screen.kind, Screen::ProjectHome);
    ASSERT_FALSE(h.app.recent.empty());
    // The list holds resolved paths, so the expectation goes through fs::canonical as well; the
    // two spellings differ when the temporary folder is reached through a symbolic link.
    EXPECT_EQ(h.app.recent.front(), fs::canonical(alpha));
    EXPECT_TRUE(fs::is_regular_file(dir / "config" / "recent.json"));
}

TEST(StartScreen, TheSampleProjectLeavesTheRecentFileAlone) {
    TempDir config;
    // Must be on disk before set_recent_dir, which reads it. The same text is compared at the end,
    // so both an added entry and a rewrite in another layout would show.
    testing::write_file(config / "recent.json", "{\n  \"projects\": [\n    \"/a/character.vtd\"\n  ]\n}");
    EditorHarness h;
    h.app.set_recent_dir(config.path());
    h.app.open_fixture_project();
    ASSERT_TRUE(h.app.session.project) << h.app.session.status;
    // The sample project opens directly on its first body with the walk clip chosen, not on
    // ProjectHome as an ordinary project does.
    EXPECT_EQ(h.app.session.screen, (session::Screen{Screen::BodyDetail, 0}));
    EXPECT_EQ(h.app.controls.clip, "walk");
    EXPECT_EQ(testing::read_file(config / "recent.json"),
              "{\n  \"projects\": [\n    \"/a/character.vtd\"\n  ]\n}");
    EXPECT_EQ(h.app.recent, std::vector<fs::path>{"/a/character.vtd"});
    // The sample project lives in a temporary folder of its own, outside `config`, so no TempDir
    // clears it away and the test removes it by hand.
    fs::remove_all(h.app.session.project->path.parent_path());
}

TEST(StartScreen, WithoutATemporaryFolderTheSampleProjectIsRefused) {
    TempDir work;
    fs::create_directories(work / "relative");
    // The working folder and TMPDIR belong to the whole process, so both are saved here and put
    // back at the end. The checks in the loop are EXPECTs, which do not return early and skip the
    // restore.
    const fs::path before = fs::current_path();
    const char* saved = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may become invalid once setenv runs.
    // The optional keeps "was not set" apart from "was set but empty".
    const std::optional<std::string> saved_tmpdir = saved ? std::optional<std::string>(saved) : std::nullopt;
    fs::current_path(work.path());
    struct Case {
        const char* tmpdir;
        const char* status;
    };
    // The first folder does not exist. The second does exist, seen from the working folder, so it
    // is refused purely for not being an absolute path.
    const Case cases[] = {
        {"/nonexistent-vantorell-tmp", "geen tijdelijke map voor het voorbeeldproject: No such file or directory (os error 2)"},
        {"relative", "geen tijdelijke map voor het voorbeeldproject: 'relative' is geen absoluut pad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir);
        ::setenv("TMPDIR", c.tmpdir, 1);
        // A new harness for each case, so the status of the first refusal cannot satisfy the
        // checks of the second.
        EditorHarness h;
        h.app.open_fixture_project();
        EXPECT_EQ(h.app.session.status, c.status);
        EXPECT_FALSE(h.app.session.status_ok);
        EXPECT_FALSE(h.app.session.project);
        // Nothing was made in the working folder.
        std::vector<fs::path> entries;
        // The walk is recursive, so it would also reveal something made inside `relative`, the
        // folder that TMPDIR names in the second case.
        for (const auto& e : fs::recursive_directory_iterator(work.path())) entries.push_back(e.path());
        EXPECT_EQ(entries, std::vector<fs::path>{work / "relative"});
    }
    if (saved_tmpdir)
        ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // Leaves `work` before its TempDir goes out of scope, so the process does not stay behind in a
    // folder that is being removed.
    fs::current_path(before);
}

// ---- New project window -----------------------------------------------------------------------

TEST(NewProjectWindow, EnterWithoutAFolderAsksForOneAndATrimmedNameIsCreated) {
    TempDir dir;
    EditorHarness h;
    h.app.set_recent_dir(dir / "config");
    h.frame();
    ASSERT_TRUE(h.ui.click("start/new"));
    h.frame();
    EXPECT_EQ(widget(h, "new-project").text, "New project");
    EXPECT_TRUE(h.ui.find("not chosen yet"));

    // Enter as the name field is left means "Create".
    ASSERT_TRUE(h.ui.type_into("name/name", "Demo"));
    // "Demo" is an acceptable name, so the missing folder is the only reason left to refuse. The
    // window stays open with the error in it.
    h.ui.press_enter();
    h.frame();
    const ui::WidgetRecord& error = widget(h, "choose the folder for the project first");
    EXPECT_EQ(error.color, (ui::Color{230, 90, 80, 255}));
    ASSERT_TRUE(h.app.new_project);
    EXPECT_FALSE(h.app.session.project);

    // A folder from the chooser; an edit of the name clears the error.
    h.picker.answer(std::optional<fs::path>(dir.path()));
    ASSERT_TRUE(h.ui.click("Choose folder…"));
    h.settle_dialog();
    ASSERT_TRUE(h.app.new_project);
    EXPECT_EQ(h.app.new_project->folder, dir.path());
    // type_into replaces what the field held: the earlier "Demo" does not end up in the result.
    // The surrounding spaces are dropped from the shown target, the folder and the project name
    // alike.
    ASSERT_TRUE(h.ui.type_into("name/name", "  Demo  "));
    EXPECT_FALSE(h.app.new_project->error);
    EXPECT_TRUE(h.ui.find(fmt::format("Will be created: {}", (dir / "Demo").string())));
    ASSERT_TRUE(h.ui.click("Create"));
    EXPECT_FALSE(h.app.new_project);
    ASSERT_TRUE(h.app.session.project) << h.app.session.status;
    EXPECT_EQ(h.app.session.project->project.name, "Demo");
    EXPECT_EQ(h.app.session.project->path, dir / "Demo" / "character.vtd");
    EXPECT_EQ(h.app.session.screen.kind, Screen::ProjectHome);
    ASSERT_EQ(h.app.recent.size(), 1u);
    // The session keeps the path as it was built from the chosen folder, while the recent list
    // stores the resolved one, hence the two different expectations.
    EXPECT_EQ(h.app.recent[0], fs::canonical(dir / "Demo" / "character.vtd"));
}

// In the small start window the line that names the new folder and the
// refusal of a name too long wrap, and both read whole inside the window.
TEST(NewProjectWindow, TheTargetAndARefusalWrapInTheSmallStartWindow) {
    TempDir dir;
    EditorHarness h;
    h.ui.set_display({480, 280});
    h.frame();
    ASSERT_TRUE(h.ui.click("start/new"));
    h.frame();
    h.picker.answer(std::optional<fs::path>(dir.path()));
    ASSERT_TRUE(h.ui.click("Choose folder…"));
    h.settle_dialog();
    // Within the folder name's 100 characters, beyond the project's 80 bytes.
    std::string name;
    while (name.size() < 90) name += "een heel lange naam ";
    ASSERT_TRUE(h.ui.type_into("name/name", name));
    h.ui.frames(2);  // the window takes its new size and place
    ASSERT_TRUE(h.ui.click("Create"));
    h.ui.frames(3);
    ASSERT_TRUE(h.app.new_project);
    // Both texts are built from the trimmed name, so the refusal must report 99 bytes and not the
    // 100 that were typed.
    const struct {
        const char* id;
        std::string text;
    } lines[] = {
        {"new-project/target", fmt::format("Will be created: {}", (dir.path() / std::string(text::trim(name))).string())},
        {"new-project/error", fmt::format("the project name is too long: {} bytes in UTF-8, at most 80 (letters such "
                                          "as é and ß count as 2 bytes)",
                                          text::trim(name).size())},
    };
    const ui::WidgetRecord& window = widget(h, "new-project");
    EXPECT_GE(window.rect.x, 0);
    EXPECT_LE(window.rect.x + window.rect.width, 480);
    for (const auto& line : lines) {
        const ui::WidgetRecord& shown = widget(h, line.id);
        EXPECT_EQ(shown.text, line.text) << line.id;
        EXPECT_GE(shown.rect.x, window.rect.x) << line.id;
        EXPECT_LE(shown.rect.x + shown.rect.width, window.rect.x + window.rect.width) << line.id;
        // Text on a single line stays below twice the font size, so this height shows that the
        // line really wrapped and was not cut off at the edge.
        EXPECT_GE(shown.rect.height, 2 * ui::kBodySize) << line.id << " wraps";
    }
}

TEST(NewProjectWindow, WhileOpenNothingBehindItCanBeUsed) {
    TempDir dir;
    EditorHarness h;
    // The form is set directly instead of through "start/new", so the start screen is already
    // locked in the very first frame.
    h.app.new_project = NewProjectForm{};
    h.frame();
    expect_all_disabled("start/");
    ASSERT_TRUE(h.ui.click("Load project"));
    h.frame();
    // The click found its button, yet no chooser was asked for and no dialog is marked as open.
    EXPECT_TRUE(h.picker.opened().empty());
    EXPECT_FALSE(h.app.dialog_open);

    // Over a project: the top bar and the screen are locked, the window is not.
    h.app.new_project.reset();
    install_seeded(h.app, dir / "p");
    h.frame();
    ASSERT_TRUE(h.ui.click("top-bar/buttons/new"));
    ASSERT_TRUE(h.app.new_project);
    h.frame();
    expect_all_disabled("top-bar/");
    expect_all_disabled("project-home/");
    EXPECT_TRUE(widget(h, "Create").enabled);
    // Both buttons would lead away from the project's home screen; with the window open the clicks
    // change nothing.
    ASSERT_TRUE(h.ui.click("top-bar/buttons/body"));
    ASSERT_TRUE(h.ui.click("top-bar/buttons/preview2d"));
    EXPECT_EQ(h.app.session.screen.kind, Screen::ProjectHome);
    ASSERT_TRUE(h.ui.click("Cancel"));
    EXPECT_FALSE(h.app.new_project);
    // The enabled flags belong to the last drawn frame, so the unlocked bar is visible only after
    // another one.
    h.frame();
    EXPECT_TRUE(widget(h, "top-bar/buttons/save").enabled);
}

TEST(NewProjectWindow, WhileTheFolderDialogIsOpenNeitherItNorCreateCanBeUsed) {
    TempDir dir;
    EditorHarness h;
    // A chooser that stays open until the test answers it.
    struct Held {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<fs::path> folder;
        bool done = false;
    };
    auto held = std::make_shared<Held>();
    h.app.dialogs = std::make_unique<dialogs::SystemDialogs>([held](const DialogPurpose&) -> dialogs::PickResult {
        std::unique_lock lock(held->mutex);
        // The wait is bounded, so a test that stops at a failed ASSERT before answering does not
        // hang; it then returns an empty folder. The predicate on `done` covers spurious wake-ups
        // and an answer that arrives before the wait begins.
        held->answered.wait_for(lock, testing::kPatience, [&] { return held->done; });
        return held->folder;
    });
    const auto answer = [&](std::optional<fs::path> folder) {
        std::lock_guard lock(held->mutex);
        held->folder = std::move(folder);
        held->done = true;
        held->answered.notify_all();
    };

    h.app.new_project = NewProjectForm{};
    h.frame();
    h.frame();  // the window is measured in its first frame and shown in the second
    ASSERT_TRUE(h.ui.click("Choose folder…"));
    h.frame();
    ASSERT_TRUE(h.app.dialog_open);
    EXPECT_FALSE(widget(h, "Choose folder…").enabled);
    EXPECT_FALSE(widget(h, "Create").enabled);
    EXPECT_TRUE(widget(h, "Cancel").enabled);
    // Enter in the name field does not create either.
    ASSERT_TRUE(h.ui.type_into("name/name", "Nieuw"));
    h.ui.press_enter();
    h.frame();
    ASSERT_TRUE(h.app.new_project);
    // Creating without a folder would have set the error that asks for one, so its absence shows
    // that Enter was ignored and not merely refused. The message dereferences the error only when
    // the check fails, and then there is one.
    EXPECT_FALSE(h.app.new_project->error) << *h.app.new_project->error;

    answer(dir.path());
    h.settle_dialog();
    h.frame();
    ASSERT_TRUE(h.app.new_project);
    EXPECT_EQ(h.app.new_project->folder, dir.path());
    EXPECT_TRUE(widget(h, "Choose folder…").enabled);
    EXPECT_TRUE(widget(h, "Create").enabled);
}

// ---- Top bar ----------------------------------------------------------------------------------

TEST(TopBar, WhileRenderingOnlyProjectSwitchesAreLocked) {
    TempDir dir;
    EditorHarness h;
    install_seeded(h.app, dir / "p");
    // Only the flag is set; no render is started. "new" and "open" are locked because they would
    // replace the project being rendered, while the others leave it in place.
    h.app.render_ui.running = true;
    h.frame();
    const std::pair<const char*, bool> buttons[] = {{"body", true},     {"preview2d", true}, {"save", true},
                                                    {"settings", true}, {"new", false},      {"open", false}};
    for (const auto& [key, enabled] : buttons)
        EXPECT_EQ(widget(h, fmt::format("top-bar/buttons/{}", key)).enabled, enabled) << key;
    ASSERT_TRUE(h.ui.click("top-bar/buttons/new"));
    EXPECT_FALSE(h.app.new_project);

    // A question waiting behind "Changes" locks the whole bar.
    h.app.render_ui.running = false;
    // The running flag is cleared first, so the lock on the whole bar can come only from the
    // pending question.
    h.app.session.pending = PendingAction::OpenProject;
    h.frame();
    expect_all_disabled("top-bar/");
    EXPECT_TRUE(h.ui.find("There are unsaved changes."));
}

// ---- Status bar ---------------------------------------------------------------------------------

// A status wider than the window wraps inside it and is read whole.
TEST(StatusBar, AStatusWiderThanTheWindowWrapsAndReadsWhole) {
    TempDir dir;
    EditorHarness h;
    install_seeded(h.app, dir / "p");
    // 160 characters without a space, so wrapping has to cope with a very long word and not just
    // break between words.
    const std::string project = "/home/gebruiker/projecten/" + std::string(120, 'r') + "/character.vtd";
    h.app.session.fail(io_error(project,
                                "het projectbestand is nu een koppeling naar een ander bestand "
                                "(/home/gebruiker/elders/character.vtd); er is niets opgeslagen")
                           .text());
    h.frame();
    h.frame();  // the panel takes the height its contents had
    const ui::WidgetRecord& status = widget(h, "status/text");
    // The translated sentence comes first and the path follows in brackets; the path and the link
    // target inside the Dutch message come through unchanged.
    EXPECT_EQ(status.text,
              "the project file is now a link to another file (/home/gebruiker/elders/character.vtd); "
              "nothing was saved (" +
                  project + ")");
    EXPECT_EQ(status.color, ui::kStatusError);
    // 1100 is the width of the harness window when a test does not call set_display.
    EXPECT_LE(status.rect.x + status.rect.width, 1100.0f);
    EXPECT_GE(status.rect.height, 2 * ui::kBodySize) << "wrapped over lines";
    const ui::WidgetRecord& panel = widget(h, "status");
    EXPECT_LE(status.rect.y + status.rect.height, panel.rect.y + panel.rect.height) << "the panel holds every line";
}

// ---- Settings window --------------------------------------------------------------------------

TEST(SettingsWindow, ALanguageChosenThereKeepsTheWindowOpen) {
    EditorHarness h;
    h.frame();
    ASSERT_TRUE(h.ui.click("Settings"));
    h.frame();
    EXPECT_EQ(widget(h, "settings").text, "Settings");
    EXPECT_TRUE(widget(h, "English").selected);
    ASSERT_TRUE(h.ui.click("Nederlands"));
    // LANG is a global: 0 is English and 1 is Dutch. It changes with the click itself, but the
    // texts follow only in the next frame.
    EXPECT_EQ(i18n::LANG.load(), 1);
    h.frame();
    EXPECT_TRUE(h.app.settings_open);
    EXPECT_EQ(widget(h, "settings").text, "Instellingen");
    EXPECT_TRUE(h.ui.find("Taal"));
    EXPECT_TRUE(widget(h, "Nederlands").selected);
    // This button belongs to the start screen behind the window, so the change of language reaches
    // more than the settings themselves.
    EXPECT_TRUE(h.ui.find("Project laden"));
    // Besides checking the way back, this returns the global language to English, which the other
    // tests in this program expect in their texts.
    ASSERT_TRUE(h.ui.click("English"));
    EXPECT_EQ(i18n::LANG.load(), 0);
    EXPECT_TRUE(h.app.settings_open);
}

}  // namespace
}  // namespace vtr::editor::test
