// The frame loop headless: window sizes, the close protocol, native dialog
// answers by purpose and opening projects.
#include "app/editor.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>

#include "app/i18n.hpp"
#include "character/gltf_fixture.hpp"
#include "project/png.hpp"
#include "editor_fixture.hpp"
#include "support/testdata.hpp"

namespace vtr::editor::test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// ---- Window size ------------------------------------------------------------------------

TEST(EditorFrame, SendsTheSizePairOfTheScreenClassOnlyOnChange) {
    // With no project loaded the app is in the small window class. The first frame has nothing
    // sent before it, so it carries both sizes.
    TempDir dir;
    EditorHarness h;
    h.frame();
    EXPECT_EQ(h.last().inner_size, (ui::Size{480, 280}));
    EXPECT_EQ(h.last().min_inner_size, (ui::Size{420, 220}));
    // The class is the same as a frame ago, so both optionals stay empty instead of repeating the
    // 480x280 and 420x220 pair.
    h.frame();
    EXPECT_FALSE(h.last().inner_size);
    EXPECT_FALSE(h.last().min_inner_size);

    // Installing a project moves the app to the large class, so the next frame sends both sizes
    // again, 1100x720 with a minimum of 900x560.
    install_seeded(h.app, dir / "p");
    h.frame();
    EXPECT_EQ(h.last().inner_size, (ui::Size{1100, 720}));
    EXPECT_EQ(h.last().min_inner_size, (ui::Size{900, 560}));
    // Another project screen is the same class.
    h.app.session.screen = session::Screen{session::Screen::BodyDetail, 1};
    h.frame();
    EXPECT_FALSE(h.last().inner_size);
    EXPECT_FALSE(h.last().min_inner_size);
}

TEST(EditorFrame, AsksForFramesOnlyWhileSomethingMoves) {
    TempDir dir;
    EditorHarness h;
    install_seeded(h.app, dir / "p");
    // The checks read the second frame after the install, so a one-off repaint asked for by the
    // first does not count.
    h.ui.frames(2);
    EXPECT_FALSE(h.last().repaint_now);
    EXPECT_FALSE(h.last().repaint_after);

    // A playing 2D preview animates; a paused one with no light held does not.
    h.app.session.screen = session::Screen{session::Screen::Preview2d, 0};
    h.frame();
    EXPECT_TRUE(h.last().repaint_now);
    // From here the two causes of animation are tested apart: with playback off, a held light
    // alone must keep the frames coming.
    h.app.preview2d.playing = false;
    h.frame();
    EXPECT_FALSE(h.last().repaint_now);
    h.app.preview2d.azimuth_hold = preview2d::LightHold::Increase;
    h.frame();
    EXPECT_TRUE(h.last().repaint_now);
    // A release anywhere ends the hold.
    h.report.pointer_released = true;
    // The frame that sees the release clears the hold. The quiet state is checked a frame later,
    // after the flag is put back, so that frame sees no second release.
    h.frame();
    h.report.pointer_released = false;
    EXPECT_FALSE(h.app.preview2d.azimuth_hold);
    h.frame();
    EXPECT_FALSE(h.last().repaint_now);
}

// ---- Close protocol ---------------------------------------------------------------------------

struct Closing : ::testing::Test {
    // The directory is declared before the harness. Members are destroyed in reverse order, so the
    // editor is gone before the folder that holds its project.
    TempDir dir;
    EditorHarness h;

    // One frame runs with the project in place, so a test's first close request does not fall on
    // the editor's very first frame.
    void SetUp() override {
        install_seeded(h.app, dir / "p");
        h.frame();
    }
    // Changes the project in memory without saving. It appends rather than assigns, so a call
    // after a save makes the project differ from the file again.
    void make_dirty() { h.app.session.project->project.name += "x"; }
    // Raises the close request for exactly one frame. Afterwards last() holds the output of the
    // frame that saw the request, which is where cancel_close is read.
    void close_pressed() {
        h.report.close_requested = true;
        h.frame();
        h.report.close_requested = false;
    }
};

// Nothing is unsaved, so the frame neither holds the close back nor records a pending action.
TEST_F(Closing, ACleanProjectClosesAtOnce) {
    close_pressed();
    EXPECT_FALSE(h.last().cancel_close);
    EXPECT_FALSE(h.app.session.pending);
}

TEST_F(Closing, UnsavedChangesAskFirstAndCancelLeavesTheWindowOpen) {
    make_dirty();
    close_pressed();
    // Two things happen in the frame of the request: the close is cancelled, and the reason is
    // kept in pending so that the answer to the question knows what to carry on with.
    EXPECT_TRUE(h.last().cancel_close);
    EXPECT_EQ(h.app.session.pending, session::PendingAction::CloseWindow);
    h.frame();
    EXPECT_NE(h.ui.find("Changes"), nullptr) << "the unsaved-changes window is shown";

    // Pressing close again meanwhile does nothing.
    close_pressed();
    EXPECT_TRUE(h.last().cancel_close);

    // The answer has taken effect by the time click returns, so the state is checked without
    // another frame. Cancel drops the pending close and leaves close_confirmed unset.
    ASSERT_TRUE(h.ui.click("unsaved/choices/cancel"));
    EXPECT_FALSE(h.app.session.pending);
    EXPECT_FALSE(h.app.close_confirmed);
    // What find sees comes from a drawn frame, so one more is needed before the window can be seen
    // to be gone.
    h.frame();
    EXPECT_FALSE(h.last().request_close);
    EXPECT_EQ(h.ui.find("Changes"), nullptr);
}

TEST_F(Closing, DontSaveClosesAndTheNextRequestPasses) {
    make_dirty();
    close_pressed();
    h.frame();
    ASSERT_TRUE(h.ui.click("unsaved/choices/discard"));
    // The confirmation outlives the click. The close request that follows finds it set and goes
    // through instead of raising the question again.
    EXPECT_TRUE(h.app.close_confirmed);
    close_pressed();
    EXPECT_FALSE(h.last().cancel_close);
}

TEST_F(Closing, SaveClosesOnlyWhenSavingSucceeds) {
    // The project file's folder is gone: saving fails, the question stays.
    make_dirty();
    const fs::path project = h.app.session.project->path;
    // A regular file stands where the project path needs a directory, so nothing can be created
    // below it and the save fails whatever the permissions are.
    testing::write_file(dir / "file", "x");
    h.app.session.project->path = dir / "file" / "character.vtd";
    close_pressed();
    h.frame();
    ASSERT_TRUE(h.ui.click("unsaved/choices/save"));
    // A failed save must not lose the work: the close stays unconfirmed, the pending action is
    // kept and the status turns into a failure.
    EXPECT_FALSE(h.app.close_confirmed);
    EXPECT_EQ(h.app.session.pending, session::PendingAction::CloseWindow);
    EXPECT_FALSE(h.app.session.status_ok);

    // With the path restored, the question that is still open can be answered again. No new close
    // request is needed, because pending survived the failed attempt.
    h.app.session.project->path = project;
    h.frame();
    ASSERT_TRUE(h.ui.click("unsaved/choices/save"));
    EXPECT_TRUE(h.app.close_confirmed);
    EXPECT_FALSE(h.app.session.is_dirty());
}

TEST_F(Closing, SavingAPendingOpenOrNewProjectContinuesWithIt) {
    make_dirty();
    // The pending action is set directly, without going through the control that would raise it.
    // Two frames then draw the question so that its button can be clicked.
    h.app.session.pending = session::PendingAction::NewProject;
    h.ui.frames(2);
    ASSERT_TRUE(h.ui.click("unsaved/choices/save"));
    ASSERT_TRUE(h.app.new_project);
    // The save continues into a blank form, with an empty name and no folder, and takes nothing
    // over from the project just saved.
    EXPECT_EQ(h.app.new_project->name, "");
    EXPECT_FALSE(h.app.new_project->folder);

    // The save above left the project without changes, so it is made dirty again. The form is
    // cleared so the second half does not start with the new-project window still open.
    make_dirty();
    h.app.new_project.reset();
    h.app.session.pending = session::PendingAction::OpenProject;
    h.ui.frames(2);
    ASSERT_TRUE(h.ui.click("unsaved/choices/save"));
    // Opening goes through the native chooser, so the dialog has to be finished before the
    // picker's record is read. A count of one also shows that the new-project half asked for no
    // dialog.
    h.settle_dialog();
    ASSERT_EQ(h.picker.opened().size(), 1u);
    EXPECT_EQ(h.picker.opened()[0], DialogPurpose{DialogPurpose::OpenProject{}});
}

// ---- Dialog answers ------------------------------------------------------------------------

struct Dialogs : ::testing::Test {
    TempDir dir;
    EditorHarness h;

    // Runs one dialog from start to handled answer. The result is handed to the picker before the
    // dialog starts, so it is there when the picker is asked. A PickResult holds a path, an empty
    // optional for a cancel, or an error text.
    void answer(DialogPurpose purpose, PickResult result) {
        h.picker.answer(std::move(result));
        h.app.dialogs->start(std::move(purpose));
        h.settle_dialog();
    }
    // Shorthand for the case in which the user chose a path.
    void pick(DialogPurpose purpose, const fs::path& path) {
        answer(std::move(purpose), std::optional<fs::path>(path));
    }
};

TEST_F(Dialogs, OpenProjectTakesAFolderOrAFileAndACancelChangesNothing) {
    install_seeded(h.app, dir / "a");
    ASSERT_TRUE(session::create_seeded_project_named(dir / "b", "B").ok());
    ASSERT_TRUE(session::create_seeded_project_named(dir / "c", "C").ok());
    // A marker text that the editor does not write itself. If it is still there after an answer,
    // the answer left the status alone; other tests here use it the same way.
    h.app.session.status = "onveranderd";

    answer(DialogPurpose{DialogPurpose::OpenProject{}}, std::optional<fs::path>{});
    EXPECT_EQ(h.app.session.status, "onveranderd");
    EXPECT_EQ(h.app.session.project->project.name, "Test");

    pick(DialogPurpose{DialogPurpose::OpenProject{}}, dir / "b");
    // A folder answer is resolved to the character.vtd inside it, while the next answer names that
    // file directly. Both end in an opened project.
    EXPECT_EQ(h.app.session.project->path, dir / "b" / "character.vtd");
    pick(DialogPurpose{DialogPurpose::OpenProject{}}, dir / "c" / "character.vtd");
    EXPECT_EQ(h.app.session.project->project.name, "C");
    // Opening also refreshes what hangs on the project: both bodies are loaded, the width field
    // shows the new project's target_width and the screen goes to the project home.
    EXPECT_TRUE(h.app.bodies[0] && h.app.bodies[1]);
    EXPECT_EQ(h.app.width_text, std::to_string(h.app.session.project->project.render.target_width));
    EXPECT_EQ(h.app.session.screen.kind, session::Screen::ProjectHome);

    // A file that is no project keeps the open one.
    testing::write_file(dir / "bad.vtd", "{");
    pick(DialogPurpose{DialogPurpose::OpenProject{}}, dir / "bad.vtd");
    // The open project is replaced after a successful read, not before, so a failed one reports
    // its error and C stays in place.
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_EQ(h.app.session.project->project.name, "C");
}

TEST_F(Dialogs, AFailingChooserShowsItsMessageInRed) {
    answer(DialogPurpose{DialogPurpose::OpenProject{}}, Err("zenity: niet gevonden"));
    EXPECT_EQ(h.app.session.status, "zenity: niet gevonden");
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_FALSE(h.app.dialog_open);
    h.frame();
    const ui::WidgetRecord* status = h.ui.find("status/text");
    ASSERT_NE(status, nullptr);
    // The session keeps the Dutch text and the translation happens when the status line is drawn.
    // That is why checks on session.status expect Dutch and checks on the widget expect English.
    EXPECT_EQ(status->text, "zenity: not found");
    EXPECT_EQ(status->color, ui::kStatusError);
}

TEST_F(Dialogs, AnOpenDialogAsksForFramesEvery50Milliseconds) {
    // The dialog stays open until the picker is released, then cancels.
    h.picker.hold();
    h.app.dialogs->start(DialogPurpose{DialogPurpose::OpenProject{}});
    h.frame();
    // Both values are copied while the picker is still held. Once it is released the dialog may
    // end at any moment and the state could change under the checks.
    const bool open = h.app.dialog_open;
    const std::optional<float> repaint = h.last().repaint_after;
    h.picker.release();
    EXPECT_TRUE(open);
    // The delay is in seconds, so 0.05 is 50 milliseconds: the frame asks to be woken later, not
    // to be redrawn at once.
    EXPECT_EQ(repaint, 0.05f);
    h.settle_dialog();
    h.frame();
    EXPECT_FALSE(h.last().repaint_after);
}

TEST_F(Dialogs, BodyModelIsAdoptedAndReportedByItsImport) {
    install_seeded(h.app, dir / "p");
    const fs::path project = dir / "p";
    // A model that imports: a copy of the female test body.
    fs::copy_file(project / "assets/body/test-body-female.glb", dir / "other.glb");
    // The model ends up in the project in a folder named after its stem, so other.glb becomes
    // assets/body/other/other.glb. The project stores that path relative to its own folder. Slot 1
    // of bodies is the female body and slot 0 the male one.
    pick(DialogPurpose{DialogPurpose::BodyModel{Sex::Female}}, dir / "other.glb");
    EXPECT_TRUE(h.app.session.status_ok) << h.app.session.status;
    EXPECT_EQ(h.app.session.status, "assets/body/other/other.glb staat in het project.");
    EXPECT_EQ(h.app.session.project->project.female_model, "assets/body/other/other.glb");
    EXPECT_TRUE(h.app.bodies[1]);

    // A model whose import fails: red, "{path}: {error}".
    testing::write_file(dir / "broken.fbx", "geen fbx");
    pick(DialogPurpose{DialogPurpose::BodyModel{Sex::Male}}, dir / "broken.fbx");
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_TRUE(h.app.session.status.starts_with("assets/body/broken/broken.fbx: ")) << h.app.session.status;
    // An import has two levels. The optional says whether one was attempted and the result inside
    // says whether it worked, so a failure is kept as a filled optional holding an error.
    ASSERT_TRUE(h.app.imports[0]);
    EXPECT_FALSE(h.app.imports[0]->ok());

    // Without a project the answer is dropped.
    h.app.session.project.reset();
    h.app.session.status = "onveranderd";
    pick(DialogPurpose{DialogPurpose::BodyModel{Sex::Male}}, dir / "other.glb");
    EXPECT_EQ(h.app.session.status, "onveranderd");
}

// A body model whose overview reads but whose body cannot be drawn (its
// triangles come as a strip) is no success: the status says so in red with
// the load's own text, and the body stays none. A body chosen for the other
// sex meanwhile leaves that red line in place; a drawable one is green.
TEST_F(Dialogs, ABodyThatCannotBeDrawnIsToldInRed) {
    install_seeded(h.app, dir / "p");
    testing::GltfBuilder strip = testing::skinned_strip();
    // find gives a const pointer, but the document belongs to the local, non-const builder, so
    // casting the const away to edit it in place is allowed.
    json::Value& primitive = const_cast<json::Value&>(*strip.at("meshes", 0).find("primitives")).items.at(0);
    // In glTF, mode 5 is a triangle strip; separate triangles are mode 4, which is also the
    // default when the field is absent.
    testing::GltfBuilder::set(primitive, "mode", 5);
    testing::write_file(dir / "strip.gltf", strip.gltf_embedded());
    const std::string refusal = "3D: assets/body/strip/strip.gltf: live/productie ondersteunt alleen driehoekprimitieven";

    pick(DialogPurpose{DialogPurpose::BodyModel{Sex::Male}}, dir / "strip.gltf");
    EXPECT_EQ(h.app.session.status, refusal);
    EXPECT_FALSE(h.app.session.status_ok);
    ASSERT_TRUE(h.app.imports[0]);
    // Reading the overview and building the drawable body are separate steps. The first succeeds
    // here and the second refuses, so a good import alone does not mean there is a body to draw.
    EXPECT_TRUE(h.app.imports[0]->ok()) << "the overview reads";
    EXPECT_FALSE(h.app.bodies[0]);
    h.frame();
    const ui::WidgetRecord* status = h.ui.find("status/text");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->color, ui::kStatusError);

    fs::copy_file(dir / "p/assets/body/test-body-female.glb", dir / "other.glb");
    // The female body loads, yet the status keeps the male refusal, because the male slot still
    // has nothing to draw.
    pick(DialogPurpose{DialogPurpose::BodyModel{Sex::Female}}, dir / "other.glb");
    EXPECT_EQ(h.app.session.status, refusal);
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_TRUE(h.app.bodies[1]);

    fs::copy_file(dir / "p/assets/body/test-body-male.glb", dir / "male.glb");
    // Replacing the male model removes the cause of the refusal, so this answer does turn the
    // status green.
    pick(DialogPurpose{DialogPurpose::BodyModel{Sex::Male}}, dir / "male.glb");
    EXPECT_EQ(h.app.session.status, "assets/body/male/male.glb staat in het project.");
    EXPECT_TRUE(h.app.session.status_ok);
}

// A body put in place of one of the same shape (as many nodes, joints and
// clips) but with other joint names gets names and a rig of its own, not the
// ones the screens kept of the body before.
TEST_F(Dialogs, ABodyOfTheSameShapeWithOtherJointNamesGetsItsOwnNames) {
    install_seeded(h.app, dir / "p");
    // The names the screens use are there after a frame has run, so one is needed before the first
    // body's names can be relied on.
    h.frame();
    ASSERT_TRUE(h.app.bodies[0] && h.app.names[0]);
    // A copy, not a reference, because the body it comes from is about to be replaced.
    const std::vector<std::string> before = h.app.bodies[0]->joint_names;

    // The male body with every joint name in capitals, which keeps every byte count.
    std::string glb = testing::read_file(dir / "p/assets/body/test-body-male.glb");
    std::vector<std::string> capitals;
    for (const std::string& name : before) {
        std::string upper = name;
        // toupper is undefined for negative values, and char may be signed, hence the step through
        // unsigned char.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The key and both quotes are part of the search text, so a joint name that is the
        // beginning of a longer one cannot match inside it.
        const std::string from = fmt::format(R"("name":"{}")", name);
        const std::size_t at = glb.find(from);
        ASSERT_NE(at, std::string::npos) << name;
        // The replacement is as long as the original, for example "hips" to "HIPS". A GLB stores
        // chunk lengths in its headers, and these would no longer fit if the text grew or shrank.
        glb.replace(at, from.size(), fmt::format(R"("name":"{}")", upper));
        capitals.push_back(upper);
    }
    testing::write_file(dir / "capitals.glb", glb);
    pick(DialogPurpose{DialogPurpose::BodyModel{Sex::Male}}, dir / "capitals.glb");
    h.frame();

    ASSERT_TRUE(h.app.bodies[0] && h.app.names[0]) << h.app.session.status;
    EXPECT_EQ(h.app.bodies[0]->joint_names, capitals);
    EXPECT_EQ(h.app.names[0]->joint_labels, capitals);
    // The rig signature is worked out afresh from the body now loaded, so a signature kept from
    // the earlier body would not compare equal.
    EXPECT_TRUE(h.app.names[0]->rig == equipment::RigSignature::of(*h.app.bodies[0]));
    EXPECT_TRUE(h.app.names[0]->rig.paths.front().starts_with("HIPS")) << h.app.names[0]->rig.paths.front();
}

// A one-triangle OBJ part.
void write_part(const fs::path& path) {
    // Three positions share one normal and one texture coordinate. OBJ indices start at 1 and a
    // face corner reads position/texture/normal, so 2/1/1 is the second position with the first of
    // the others.
    testing::write_file(path, "v 0 0 0\nv 0.1 0 0\nv 0 0.1 0\nvn 0 0 1\nvt 0 0\nf 1/1/1 2/1/1 3/1/1\n");
}

TEST_F(Dialogs, AddPartMakesAPresetNamedLikeTheItemAndBindsItToTheBody) {
    install_seeded(h.app, dir / "p");
    const std::size_t item = h.app.session.add_equipment();
    // Without a preset the answer has to make one itself. The item gets a name of its own so the
    // check can tell that the preset took it over.
    h.app.session.equipment[item].preset.reset();
    h.app.session.equipment[item].name = "helm";
    write_part(dir / "part.obj");

    pick(DialogPurpose{DialogPurpose::AddPart{item}}, dir / "part.obj");
    EXPECT_TRUE(h.app.session.status_ok) << h.app.session.status;
    EXPECT_EQ(h.app.session.status, "Onderdeel inclusief materiaal en textures ingesloten. Kies het doelbot.");
    const auto& preset = h.app.session.equipment[item].preset;
    ASSERT_TRUE(preset);
    EXPECT_EQ(preset->name, "helm");
    // A preset made this way applies to both bodies, male first and female second.
    EXPECT_EQ(preset->applies, (equipment::Pair<bool>{true, true}));
    ASSERT_EQ(preset->attachments.size(), 1u);
    EXPECT_TRUE(preset->attachments[0].bones[0]) << "bound to joint 0 of the male body";
    EXPECT_EQ(h.app.selected_part, 0u);

    // Outside the list: dropped.
    h.app.session.status = "onveranderd";
    // The item was added last, so item + 1 is one past the end of the list. Such an answer is
    // dropped without a word, unlike the failed import below, which is reported.
    pick(DialogPurpose{DialogPurpose::AddPart{item + 1}}, dir / "part.obj");
    EXPECT_EQ(h.app.session.status, "onveranderd");
    // An import failure leaves the item as it was.
    const auto before = h.app.session.equipment[item];
    testing::write_file(dir / "part.txt", "x");
    pick(DialogPurpose{DialogPurpose::AddPart{item}}, dir / "part.txt");
    EXPECT_FALSE(h.app.session.status_ok);
    // The whole item is compared with a copy taken beforehand, so a half-added part or a changed
    // field would show up.
    EXPECT_EQ(h.app.session.equipment[item], before);
}

// A part that would take the project's presets past their 64 MiB together is
// refused in red and leaves the item as it was; here the other presets
// already take the whole budget.
TEST_F(Dialogs, AddPartBeyondThePresetBudgetIsRefused) {
    install_seeded(h.app, dir / "p");
    const std::size_t item = h.app.session.add_equipment();
    // Three presets with three assets of 8 MiB each come to 72 MiB, which is past the 64 MiB limit
    // before the part is added. They are pushed straight into the list, so the limit is first met
    // by the dialog answer.
    for (int i = 0; i < 3; ++i) {
        equipment::Preset filler;
        filler.name = fmt::format("vulling-{}", i);
        filler.applies = {true, true};
        for (int a = 0; a < 3; ++a)
            filler.assets.push_back({fmt::format("blob-{}.bin", a), std::vector<std::uint8_t>(std::size_t{8} << 20, 0x5a)});
        // A braced list is evaluated from left to right, so the name is copied before the preset
        // is moved away. With the order reversed the name could be read from an emptied preset.
        h.app.session.equipment.push_back({filler.name, std::nullopt, std::nullopt, std::move(filler), std::nullopt});
    }
    const session::EquipmentItem before = h.app.session.equipment[item];
    write_part(dir / "part.obj");
    pick(DialogPurpose{DialogPurpose::AddPart{item}}, dir / "part.obj");
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_EQ(h.app.session.status, "equipmentpresets samen groter dan 64 MiB");
    EXPECT_EQ(h.app.session.equipment[item], before);
}

// Choosing a body model drops what the render panels held: the worker, its
// progress and pass image, and the scanned interrupted runs.
TEST_F(Dialogs, ChoosingABodyModelResetsTheRenderState) {
    install_seeded(h.app, dir / "p");
    h.app.session.screen = session::Screen{session::Screen::BodyDetail, 0};
    h.app.start_render();
    ASSERT_EQ(h.workers.size(), 1u);
    // The harness gives access to the fake worker itself, so its cancel flag can still be read
    // after the editor has dropped the render.
    const FakeWorker& worker = h.workers.last();
    // A 2x2 image with 4 bytes per pixel needs 16 bytes. This field and the resume fields below
    // are filled by hand, because a reset of something already empty would prove nothing.
    h.app.render_ui.preview = render_job::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)};
    h.app.resume_candidates.emplace_back();
    h.app.resume_scanned = true;
    h.app.resume_message = "oud";

    fs::copy_file(dir / "p/assets/body/test-body-male.glb", dir / "new.glb");
    pick(DialogPurpose{DialogPurpose::BodyModel{Sex::Male}}, dir / "new.glb");
    ASSERT_TRUE(h.app.session.status_ok) << h.app.session.status;
    // The running worker is told to stop, not merely forgotten; otherwise it would go on rendering
    // the body that was replaced.
    EXPECT_TRUE(worker.cancel->load());
    EXPECT_FALSE(h.app.render);
    EXPECT_FALSE(h.app.render_ui.running);
    EXPECT_FALSE(h.app.render_ui.preview);
    EXPECT_TRUE(h.app.resume_candidates.empty());
    // Back to false, the flag marks the empty list as not yet scanned, which is different from
    // scanned with nothing found.
    EXPECT_FALSE(h.app.resume_scanned);
    EXPECT_FALSE(h.app.resume_message);
}

TEST_F(Dialogs, ShinymapGoesIntoACopyOfThePresetWithoutStatus) {
    install_seeded(h.app, dir / "p");
    const std::size_t item = h.app.session.add_equipment();
    write_part(dir / "part.obj");
    pick(DialogPurpose{DialogPurpose::AddPart{item}}, dir / "part.obj");
    // 4 by 4 pixels with 4 channels are 64 bytes, all 255, which is opaque white.
    const std::vector<std::uint8_t> pixels(4 * 4 * 4, 255);
    auto png = png::encode_raw(pixels, 4, 4, 8, png::ColourType::Rgba, false);
    ASSERT_TRUE(png.ok());
    // Building the string from iterators keeps zero bytes in the PNG; a conversion through a C
    // string would stop at the first one.
    testing::write_file(dir / "shiny.png", std::string(png->begin(), png->end()));

    h.app.session.status = "onveranderd";
    // The purpose carries the item index and then the part index. Success is silent, so the marker
    // must survive while the attachment gains its map.
    pick(DialogPurpose{DialogPurpose::Shinymap{item, 0}}, dir / "shiny.png");
    EXPECT_EQ(h.app.session.status, "onveranderd");
    EXPECT_TRUE(h.app.session.equipment[item].preset->attachments[0].shiny);

    // A part that is not there: red, and the item keeps its preset.
    const auto before = h.app.session.equipment[item];
    // The preset has a single part, so index 5 does not exist. The item itself does, and that
    // makes this a reported error instead of a dropped answer.
    pick(DialogPurpose{DialogPurpose::Shinymap{item, 5}}, dir / "shiny.png");
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_EQ(h.app.session.equipment[item], before);
    // An item without preset, or outside the list: dropped.
    h.app.session.status = "onveranderd";
    h.app.session.equipment[item].preset.reset();
    pick(DialogPurpose{DialogPurpose::Shinymap{item, 0}}, dir / "shiny.png");
    pick(DialogPurpose{DialogPurpose::Shinymap{item + 1, 0}}, dir / "shiny.png");
    EXPECT_EQ(h.app.session.status, "onveranderd");
}

TEST_F(Dialogs, ImportedPresetJoinsUnderAFreeNameAndOpensItsConfiguration) {
    install_seeded(h.app, dir / "p");
    const std::size_t item = h.app.session.add_equipment();  // "nieuw"
    write_part(dir / "part.obj");
    pick(DialogPurpose{DialogPurpose::AddPart{item}}, dir / "part.obj");
    auto bytes = h.app.session.equipment[item].preset->encode();
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    testing::write_file(dir / "nieuw.vte", std::string(bytes->begin(), bytes->end()));

    // The name "nieuw" is already taken by the item the preset was exported from, so the import
    // gets "nieuw-2", on the list entry and on the preset inside it alike.
    pick(DialogPurpose{DialogPurpose::ImportPreset{}}, dir / "nieuw.vte");
    ASSERT_EQ(h.app.session.equipment.size(), 2u);
    EXPECT_EQ(h.app.session.equipment[1].name, "nieuw-2");
    EXPECT_EQ(h.app.session.equipment[1].preset->name, "nieuw-2");
    EXPECT_EQ(h.app.session.screen, (session::Screen{session::Screen::EquipmentConfig, 1}));
    EXPECT_EQ(h.app.selected_part, 0u);
}

TEST_F(Dialogs, NewProjectFolderFillsTheForm) {
    // No form is open yet, so the answer creates one with the folder filled in.
    pick(DialogPurpose{DialogPurpose::NewProjectFolder{}}, dir.path());
    ASSERT_TRUE(h.app.new_project);
    EXPECT_EQ(h.app.new_project->folder, dir.path());
    h.app.new_project->error = "oud";
    h.app.new_project->name = "Naam";
    // With a form already open the answer changes it in place: the folder is replaced, the old
    // error is cleared and the typed name is kept. The folder x does not exist on disk, and it is
    // accepted all the same.
    pick(DialogPurpose{DialogPurpose::NewProjectFolder{}}, dir / "x");
    EXPECT_EQ(h.app.new_project->folder, dir / "x");
    EXPECT_EQ(h.app.new_project->name, "Naam");
    EXPECT_FALSE(h.app.new_project->error);
}

TEST_F(Dialogs, TheNewProjectWindowAsksForAFolderThenCreatesAndRemembersTheProject) {
    TempDir config;
    // The recent list goes to a temporary folder of its own, apart from the one that receives the
    // project.
    h.app.set_recent_dir(config.path());
    h.app.new_project = NewProjectForm{};
    h.ui.frames(2);
    ASSERT_TRUE(h.ui.type_into("new-project/name/name", "Held"));
    // Enter in the name field submits the form. Without a folder the form stays open and holds an
    // error.
    h.ui.press_enter();
    ASSERT_TRUE(h.app.new_project);
    EXPECT_EQ(h.app.new_project->error, "kies eerst een map waarin het project komt");
    h.frame();
    // find also matches on shown text, not just on a widget path. The error is Dutch in the form
    // and English on screen.
    EXPECT_NE(h.ui.find("choose the folder for the project first"), nullptr);

    // "Map kiezen…" asks for the folder; the answer fills the form.
    h.picker.answer(std::optional<fs::path>(dir.path()));
    // The picker has its answer before the click, because the click is what starts the dialog.
    ASSERT_TRUE(h.ui.click("new-project/folder/pick"));
    h.settle_dialog();
    EXPECT_EQ(h.app.new_project->folder, dir.path());
    EXPECT_FALSE(h.app.new_project->error);
    h.frame();
    ASSERT_TRUE(h.ui.click("new-project/buttons/create"));
    EXPECT_FALSE(h.app.new_project);
    ASSERT_TRUE(h.app.session.project) << h.app.session.status;
    // The project gets a folder named after it below the chosen one, so its file is
    // Held/character.vtd inside the temporary folder.
    EXPECT_EQ(h.app.session.project->path.parent_path().filename(), "Held");
    EXPECT_EQ(h.app.recent.size(), 1u);
    EXPECT_TRUE(h.app.bodies[0] && h.app.bodies[1]);
}

TEST_F(Dialogs, TheSettingsWindowSwitchesTheLanguage) {
    h.app.settings_open = true;
    h.ui.frames(2);
    ASSERT_TRUE(h.ui.click("settings/language/dutch"));
    // The language is one value for the whole process, 0 for English and 1 for Dutch. The test has
    // to switch back at the end, or later tests that expect English texts would fail.
    EXPECT_EQ(i18n::LANG.load(), 1);
    h.frame();
    EXPECT_NE(h.ui.find("Laad een project of maak een nieuwe projectmap."), nullptr);
    ASSERT_TRUE(h.ui.click("settings/language/english"));
    EXPECT_EQ(i18n::LANG.load(), 0);
}

// ---- Opening projects -------------------------------------------------------------------------

TEST(EditorOpen, AFolderWithoutTheProjectFileKeepsTheStartScreen) {
    TempDir dir;
    EditorHarness h;
    h.app.open_path(dir.path());
    EXPECT_FALSE(h.app.session.status_ok);
    // The message names the file that was looked for inside the folder, not the folder that was
    // passed in.
    EXPECT_EQ(h.app.session.status, fmt::format("geen projectbestand op {}", (dir / "character.vtd").string()));
    EXPECT_EQ(h.app.session.screen.kind, session::Screen::Start);
}

TEST(EditorOpen, AFolderWhoseNameIsNotUtf8OpensAndSavesUnderItsOwnName) {
    TempDir dir;
    // The byte 0xFF does not occur in valid UTF-8, so any detour of this path through checked text
    // would change it.
    const fs::path folder = dir / "proj\xFF";
    ASSERT_TRUE(create_project(folder, "P"));
    EditorHarness h;
    h.app.open_path(folder);
    ASSERT_TRUE(h.app.session.project) << h.app.session.status;
    EXPECT_EQ(h.app.session.project->path, folder / "character.vtd");

    h.app.session.project->project.name = "Gewijzigd";
    ASSERT_TRUE(h.app.session.save());
    // The project is read back from disk by a separate call, so the check does not rest on what
    // the editor holds in memory.
    ProjectResult<OpenedProject> saved = open_project(folder / "character.vtd");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->project.name, "Gewijzigd");
    // Had the save used the displayed form of the path, a second folder with the replacement
    // character in its name would have appeared next to the real one.
    EXPECT_FALSE(fs::exists(dir / "proj\uFFFD"));

    // Where the name is shown, its bad byte is the replacement character.
    fs::create_directories(dir / "leeg\xFF");
    h.app.open_path(dir / "leeg\xFF");
    EXPECT_EQ(h.app.session.status,
              fmt::format("geen projectbestand op {}/leeg\uFFFD/character.vtd", dir.path().string()));
}

TEST(EditorOpen, AGltfMissingItsBufferNamesTheMissingFile) {
    TempDir dir;
    EditorHarness h;
    install_seeded(h.app, dir / "p");
    testing::write_file(dir / "p/assets/body/lone.gltf",
                        R"({"asset": {"version": "2.0"}, "buffers": [{"uri": "lone.bin", "byteLength": 12}]})");
    // The path is set and saved first, because open_path reads the project from disk and would
    // otherwise find the old model. The glTF refers to lone.bin, which is not written.
    h.app.session.project->project.male_model = "assets/body/lone.gltf";
    ASSERT_TRUE(h.app.session.save().ok());
    h.app.open_path(dir / "p");
    ASSERT_TRUE(h.app.imports[0]);
    ASSERT_FALSE(h.app.imports[0]->ok());
    // Only the ending is compared, since the reader's own error text comes before the list of
    // missing files.
    EXPECT_TRUE(h.app.imports[0]->error().ends_with(" (ontbrekende bijbehorende bestanden: lone.bin)"))
        << h.app.imports[0]->error();
    // A failed model empties its own slot and leaves the other body loaded.
    EXPECT_FALSE(h.app.bodies[0]);
    EXPECT_TRUE(h.app.bodies[1]);
}

// A project whose body models are gone opens, but its status says which are
// missing, in red and in English.
TEST(EditorOpen, MissingBodyModelsAreToldInTheStatus) {
    const struct {
        const char* what;
        std::vector<const char*> removed;
        std::string status;
    } cases[] = {
        {"none", {}, "Project opened."},
        {"one",
         {"test-body-female.glb"},
         "Warning: project opened, but the body model is missing: "
         "assets/body/test-body-female.glb"},
        {"both",
         {"test-body-male.glb", "test-body-female.glb"},
         "Warning: project opened, but the body models are missing: assets/body/test-body-male.glb, "
         "assets/body/test-body-female.glb"},
    };
    // Each case gets a fresh folder and a fresh editor, so a file removed in one round cannot
    // influence the next. The case name is printed on failure to tell the rounds apart.
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_TRUE(session::create_seeded_project_named(dir / "p", "P").ok());
        for (const char* file : c.removed) fs::remove(dir / "p/assets/body" / file);
        EditorHarness h;
        h.app.open_path(dir / "p");
        ASSERT_TRUE(h.app.session.project) << c.what;
        // The status is a success just in the case without removed files, although the project
        // opens in all three.
        EXPECT_EQ(h.app.session.status_ok, c.removed.empty()) << c.what;
        h.frame();
        const ui::WidgetRecord* status = h.ui.find("status/text");
        ASSERT_NE(status, nullptr) << c.what;
        EXPECT_EQ(status->text, c.status) << c.what;
    }
}

TEST(EditorOpen, TheSampleProjectOpensOnTheMaleBodyAndStaysOutOfTheRecentList) {
    TempDir config;
    EditorHarness h;
    h.app.set_recent_dir(config.path());
    // The clip is set to something other than the expected "walk", so the check shows that opening
    // the sample project resets it.
    h.app.controls.clip = "run";
    h.app.open_fixture_project();
    ASSERT_TRUE(h.app.session.project) << h.app.session.status;
    EXPECT_EQ(h.app.session.screen, (session::Screen{session::Screen::BodyDetail, 0}));
    EXPECT_EQ(h.app.controls.clip, "walk");
    EXPECT_TRUE(h.app.recent.empty());
    EXPECT_FALSE(fs::exists(config / "recent.json"));
    // The sample project is written to a folder that no TempDir here owns, so the test removes it
    // by hand.
    fs::remove_all(h.app.session.project->path.parent_path());

    // An opened project is remembered.
    TempDir dir;
    ASSERT_TRUE(session::create_seeded_project_named(dir / "p", "P").ok());
    h.app.open_path(dir / "p" / "character.vtd");
    ASSERT_EQ(h.app.recent.size(), 1u);
    // The list stores the canonical path, with links resolved, so the expected value has to go
    // through canonical too; the temporary folder itself may lie behind a link.
    EXPECT_EQ(h.app.recent[0], fs::canonical(dir / "p" / "character.vtd"));
}

TEST(EditorLanguage, AChoiceThatCannotBeSavedIsReportedAndStillTaken) {
    TempDir dir;
    EditorHarness h;
    testing::write_file(dir / "file", "x");
    // The configuration folder would have to lie below a regular file, so it cannot be created and
    // saving the choice fails.
    h.app.config_dir = dir / "file" / "config";
    h.app.choose_language(Language::Dutch);
    EXPECT_EQ(i18n::LANG.load(), 1);
    EXPECT_FALSE(h.app.session.status_ok);
    h.app.config_dir = dir.path();
    h.app.choose_language(Language::English);
    EXPECT_EQ(i18n::LANG.load(), 0);
    // The choice is read back from the folder, where false goes with English.
    EXPECT_TRUE(i18n::load_language(dir.path()) == false);
    // The save that succeeded ends the red failure in the status line.
    EXPECT_TRUE(h.app.session.status_ok);
    EXPECT_EQ(h.app.session.status, "Taal opgeslagen.");
}

// A later save leaves alone a failure that replaced the language's in the
// status line, and a status that never was a failure.
TEST(EditorLanguage, ASavedChoiceLeavesOtherStatusesAlone) {
    TempDir dir;
    EditorHarness h;
    const testing::ScopedLanguage english(0);
    testing::write_file(dir / "file", "x");
    h.app.config_dir = dir / "file" / "config";
    h.app.choose_language(Language::English);
    // The failed language save has put its own error in the status. This failure replaces it, so
    // the successful save that follows has no failure of its own left to clear.
    h.app.session.fail("render mislukt");
    h.app.config_dir = dir.path();
    h.app.choose_language(Language::English);
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_EQ(h.app.session.status, "render mislukt");

    // The same rule for a success: the line does not show a failed language save, so it is not
    // overwritten with "Taal opgeslagen.".
    h.app.session.ok("Project geopend.");
    h.app.choose_language(Language::English);
    EXPECT_EQ(h.app.session.status, "Project geopend.");
}

}  // namespace
}  // namespace vtr::editor::test
