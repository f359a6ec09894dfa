// Render orchestration headless: render jobs, the batch plan and summary, the
// frame loop's handling of worker ends, pass images and GPU requests.
#include <gtest/gtest.h>

#include <limits>

#include "app/i18n.hpp"
#include "app/notify.hpp"
#include "editor_fixture.hpp"
#include "project/digest.hpp"
#include "project/json.hpp"
#include "render/production.hpp"
#include "render/worker_fixture.hpp"
#include "support/file_calls.hpp"
#include "support/watchdog.hpp"

namespace vtr::editor::test {
namespace {

namespace fs = std::filesystem;
using render_job::RenderEvent;
using testing::TempDir;

// A one-triangle rigid preset for both sexes.
equipment::Preset triangle_preset(std::string name) {
    // Every attribute array holds three entries that belong together by index. The indices run
    // counter-clockwise seen from +Z, which agrees with the normals. No bone is chosen here, and
    // the test of a run whose parts no longer fit depends on that.
    equipment::Preset preset;
    preset.name = std::move(name);
    // The pair is ordered male, female: elsewhere in these tests {false, true} makes an item for
    // women only and {true, false} one for men only.
    preset.applies = {true, true};
    equipment::Attachment part;
    part.label = "driehoek";
    equipment::Mesh mesh;
    mesh.positions = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}};
    mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    mesh.uvs = {{0, 0}, {1, 0}, {0, 1}};
    mesh.indices = {0, 1, 2};
    part.meshes.push_back(std::move(mesh));
    preset.attachments.push_back(std::move(part));
    return preset;
}

// The contract the app's job for a target renders under.
production::Contract contract_of(const EditorApp& app, RenderTarget target = {}) {
    // The helper returns a value, so it can't use the fatal ASSERT macros. A failure is recorded
    // with EXPECT and an empty contract comes back, with which the calling test goes on.
    Result<RenderJob> job = app.job_for(target.sex, target.equipment, target.item);
    EXPECT_TRUE(job.ok()) << job.error();
    if (!job) return {};
    Result<production::Contract> contract = production::contract(std::move(*job));
    EXPECT_TRUE(contract.ok()) << contract.error();
    return contract ? std::move(*contract) : production::Contract{};
}

// The first `count` cells the contract plans.
std::vector<std::string> planned_cells(const production::Contract& contract, std::size_t count) {
    // The paths come from the contract's own plan, so a run that records them records cells the
    // job really has.
    std::vector<std::string> planned =
        production::planned_paths(contract.plan, contract.job.sex, contract.set).value();
    // Resize can also grow the list: a count above the number of planned cells would add empty
    // paths. The tests here ask for one to three.
    planned.resize(count);
    return planned;
}

// An interrupted run of the contract as a killed worker leaves it: its
// render.json and a journal recording `cells`.
fs::path leave_run(const production::Contract& contract, std::string_view stamp,
                   const std::vector<std::string>& cells) {
    // The name carries the stamp by which runs are ordered, then the sex and the set. Stamp "100"
    // for the male body gives inprogress-100-1-male-body, the name the tests look for on screen.
    const fs::path run =
        contract.job.output_dir / fmt::format("inprogress-{}-1-{}-{}", stamp, sex_name(contract.job.sex), contract.set);
    testing::write_file(run / "render.json", json::to_pretty(contract.json));
    // One JSON object per line, each with a path and a hash of 64 times 'a'. No PNG is written
    // beside it, so a count such as "2 of N PNGs recorded" can come only from this journal.
    // Without cells the journal is an empty text.
    std::string journal;
    for (const std::string& cell : cells)
        journal += fmt::format("{{\"path\":\"{}\",\"sha256\":\"{}\"}}\n", cell, std::string(64, 'a'));
    testing::write_file(run / "progress.jsonl", journal);
    return run;
}

// ---- Jobs ----------------------------------------------------------------------------------

TEST(JobFor, RefusesInCheckOrder) {
    // A case whose name says "also" breaks two things at once, and the expected message belongs to
    // the check that comes first. Together these pairs pin the order of the checks, so moving a
    // check in job_for shows up here.
    struct Case {
        const char* name;
        std::function<void(EditorApp&, const fs::path&)> spoil;
        bool equipment;
        std::size_t item;
        std::string expected;  // a prefix of the message
    };
    const std::vector<Case> cases = {
        {"no project", [](EditorApp& a, const fs::path&) { a.session.project.reset(); }, false, 0,
         "geen project geopend"},
        {"bad shape, also without body",
         [](EditorApp& a, const fs::path&) {
             // Both the frame rate and the body are wrong. The message must begin with "fps", so
             // the settings are judged before the body is looked at.
             a.session.project->project.render.fps = 0;
             a.bodies[0].reset();
         },
         false, 0, "fps"},
        {"no body, also no project folder",
         [](EditorApp& a, const fs::path&) {
             // A bare file name has no parent folder, which alone gives "geen projectmap" in the
             // next case. Here the body's message wins, because that check comes earlier.
             a.bodies[0].reset();
             a.session.project->path = "character.vtd";
         },
         false, 0, "dit lichaam heeft geen tekenbaar glTF/GLB-, FBX- of OBJ-model"},
        {"no project folder", [](EditorApp& a, const fs::path&) { a.session.project->path = "character.vtd"; },
         false, 0, "geen projectmap"},
        {"another folder in the project folder's place",
         [](EditorApp&, const fs::path& p) {
             // The copy has the same path and the same content as the folder that was opened, so
             // only the identity of the directory itself can tell them apart. Removing renders
             // lets the check after the call see whether job_for made it again.
             fs::rename(p, p.string() + "-away");
             fs::copy(p.string() + "-away", p, fs::copy_options::recursive);
             fs::remove_all(p / "renders");
         },
         false, 0,
         "de projectmap is vervangen door een andere map sinds het project geopend is; de render is niet gestart"},
        {"output folder is a file, also no item",
         [](EditorApp&, const fs::path& p) {
             // A plain file stands where the output folder should be, and item 7 does not exist.
             // The expected prefix is empty because this case is checked in another way below.
             fs::remove_all(p / "renders");
             testing::write_file(p / "renders", "x");
         },
         true, 7, ""},
        {"renders linking out of the project, where a set of the user's lies",
         [](EditorApp&, const fs::path& p) {
             // The target lies beside the project folder and already holds a folder named like a
             // finished set. Following the link would bring a render into files outside the
             // project.
             testing::write_file(p.parent_path() / "mine" / "male-body-atlas" / "sprite.png", "mine");
             fs::remove_all(p / "renders");
             fs::create_directory_symlink(p.parent_path() / "mine", p / "renders");
         },
         false, 0, "de uitvoermap 'renders' wijst buiten de projectmap"},
        {"no such item, also no model path",
         [](EditorApp& a, const fs::path&) { a.session.project->project.male_model.reset(); }, true, 7,
         "configureer eerst het equipment"},
        {"item without preset",
         [](EditorApp& a, const fs::path&) {
             a.session.add_equipment();
             a.session.equipment[0].preset.reset();
         },
         true, 0, "configureer eerst het equipment"},
        {"no model path", [](EditorApp& a, const fs::path&) { a.session.project->project.male_model.reset(); },
         false, 0, "dit lichaam heeft geen modelpad"},
        {"model file gone, also a bad preset",
         [](EditorApp& a, const fs::path& p) {
             // The model is gone and the item's name can't be encoded. The message names the body
             // fingerprint, so the body is hashed before the equipment.
             fs::remove(p / *a.session.project->project.male_model);
             a.session.add_equipment();
             a.session.equipment[0].name = "Geen Geldige Naam";
         },
         true, 0, "body-fingerprint: "},
        {"preset that does not encode",
         [](EditorApp& a, const fs::path&) {
             a.session.add_equipment();
             a.session.equipment[0].name = "Geen Geldige Naam";
         },
         true, 0, "equipment-fingerprint: "},
    };
    // Each case gets its own folder, harness and project, so what one spoils can't reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EditorHarness h;
        install_seeded(h.app, dir / "p");
        c.spoil(h.app, dir / "p");
        Result<RenderJob> job = h.app.job_for(Sex::Male, c.equipment, c.item);
        ASSERT_FALSE(job.ok());
        // The text for a file in the folder's place is not pinned. What counts is that it is not
        // the "configureer" message, which the nonexistent item 7 would give if the item were
        // checked first.
        if (std::string_view(c.name).starts_with("output"))
            EXPECT_FALSE(job.error().starts_with("configureer")) << job.error();
        else
            EXPECT_TRUE(job.error().starts_with(c.expected)) << job.error();
        // Nothing is made for a render that does not start in another folder.
        if (std::string_view(c.name).starts_with("another")) {
            EXPECT_FALSE(fs::exists(dir / "p" / "renders"));
        }
    }
}

// Checks the job field by field against the open project, first for an item on the female body and
// then for the male body alone. The expected hashes are computed again here from the model file
// and the encoded preset.
TEST(JobFor, FillsTheJobFromTheProjectAndNamesTheSetAfterTheItem) {
    TempDir dir;
    EditorHarness h;
    install_seeded(h.app, dir / "p");
    const std::size_t item = h.app.session.add_equipment();
    // The preset is called "hoed" and the item "pet". The job must carry the item's name, so the
    // two are kept different to show which one was taken.
    h.app.session.equipment[item].preset = triangle_preset("hoed");
    h.app.session.equipment[item].name = "pet";  // renamed, not saved

    Result<RenderJob> job = h.app.job_for(Sex::Female, true, item);
    ASSERT_TRUE(job.ok()) << job.error();
    const ProjectFile& project = h.app.session.project->project;
    EXPECT_EQ(job->sex, Sex::Female);
    EXPECT_EQ(job->output_dir, dir / "p" / project.output_directory);
    // The folder the worker checks before it writes into it and places its result.
    EXPECT_EQ(job->output_folder, files::identity_of(files::open_folder(job->output_dir)->fd));
    EXPECT_EQ(job->body_model.path, *project.female_model);
    EXPECT_EQ(job->body_model.sha256, digest::sha256_file(dir / "p" / *project.female_model, 1 << 25).value());
    ASSERT_TRUE(job->equipment);
    EXPECT_EQ(job->equipment->name, "pet") << "an unsaved rename renders into the new set";
    // The hash is compared with that of the job's own preset, new name included. A hash of the
    // preset under its old name would differ.
    EXPECT_EQ(job->equipment_sha256, digest::sha256_hex(std::span<const std::uint8_t>(job->equipment->encode().value())));
    EXPECT_EQ(job->trim, project.render.trim_equipment);
    EXPECT_EQ(job->fps, project.render.fps);

    // A body job has neither a preset nor a preset hash, and takes its semi-transparency from the
    // body's own setting in the project.
    Result<RenderJob> body = h.app.job_for(Sex::Male, false, 0);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body->sex, Sex::Male);
    EXPECT_FALSE(body->equipment);
    EXPECT_FALSE(body->equipment_sha256);
    EXPECT_EQ(body->semi_transparency, project.render.semi_transparency_body);
}

// ---- Batch plan and summary ------------------------------------------------------------------

TEST(RenderAllPlan, BodiesThenEquipmentPerSexWithReasons) {
    // The project has a male model only, and its four items each end differently: no preset, no
    // preset but a recorded reason, women only, and both sexes. The plan must put each one in the
    // queue or give a reason for leaving it out.
    TempDir dir;
    EditorHarness h;
    install_seeded(h.app, dir / "p");
    h.app.session.project->project.female_model.reset();
    auto& items = h.app.session.equipment;
    items.push_back({"kaal", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    // The last field holds the reason why the preset can't be used. The plan repeats it, "kapot",
    // instead of the general text that "kaal" gets.
    items.push_back({"stuk", std::nullopt, std::string("presets/stuk.vte"), std::nullopt, std::string("kapot")});
    equipment::Preset female_only = triangle_preset("jurk");
    female_only.applies = {false, true};
    items.push_back({"jurk", std::nullopt, std::nullopt, female_only, std::nullopt});
    items.push_back({"hoed", std::nullopt, std::nullopt, triangle_preset("hoed"), std::nullopt});

    auto [queue, skipped] = h.app.render_all_plan();
    using K = RenderAllItem::Kind;
    // The number is the item's index in the session's list, not its place in the queue: "hoed" is
    // the fourth item, so 3, though it is second in the queue.
    EXPECT_EQ(std::vector<RenderAllItem>(queue.begin(), queue.end()),
              (std::vector<RenderAllItem>{{K::Body, 0, "man · body", Sex::Male},
                                          {K::Equipment, 3, "man · hoed", Sex::Male}}));
    // An item without a preset gets one line for the whole item; one with a preset is judged per
    // sex. "jurk" has no line for men, since it does not apply to them and so nothing was skipped.
    // Within the list the items keep their order, with the women's lines after those for the whole
    // items.
    EXPECT_EQ(skipped, (std::vector<LabelledReason>{
                           {"vrouw · body", "geen lichaam ingesteld"},
                           {"kaal · equipment", "equipment is niet geconfigureerd"},
                           {"stuk · equipment", "kapot"},
                           {"vrouw · jurk", "geen lichaam ingesteld voor dit geslacht"},
                           {"vrouw · hoed", "geen lichaam ingesteld voor dit geslacht"},
                       }));

    // Without a project the plan must still be usable: nothing is queued, and the bodies are
    // reported as skipped instead of the project being read.
    h.app.session.project.reset();
    auto [none, both] = h.app.render_all_plan();
    EXPECT_TRUE(none.empty());
    ASSERT_GE(both.size(), 2u);
    EXPECT_EQ(both[0], (LabelledReason{"man · body", "geen lichaam ingesteld"}));
}

TEST(RenderAllSummary, TextsInDutchAndWhollyInEnglish) {
    // The summary's fields are, in order, rendered, skipped, failed, not started and cancelled. In
    // the second case that is one rendered, one failed and three not started. The "not started"
    // part appears there and is left out of the first text, where that list is empty.
    const struct {
        RenderAllSummary summary;
        std::string dutch;
        std::string english;
    } cases[] = {
        {{{}, {{"a", "r"}, {"b", "r"}}, {}, {}, false, {}},
         "Render alles: 0 gerenderd, 2 overgeslagen, 0 mislukt",
         "Render all: 0 rendered, 2 skipped, 0 failed"},
        {{{"a"}, {}, {{"b", "geannuleerd (hervatbaar)"}}, {"c", "d", "e"}, true, {}},
         "Render alles (geannuleerd): 1 gerenderd, 0 overgeslagen, 1 mislukt, 3 niet gestart",
         "Render all (cancelled): 1 rendered, 0 skipped, 1 failed, 3 not started"},
    };
    for (const auto& c : cases) {
        // text() gives Dutch whatever the language is, and is what the session status holds.
        // shown() follows the language setting, where 0 is English and 1 is Dutch.
        EXPECT_EQ(c.summary.text(), c.dutch);
        i18n::LANG = 0;
        EXPECT_EQ(c.summary.shown(), c.english);
        i18n::LANG = 1;
        EXPECT_EQ(c.summary.shown(), c.dutch);
        // The language is a global. It goes back to English because the other tests find buttons
        // and texts by their English words.
        i18n::LANG = 0;
    }
}

TEST(PassImage, IsScaledToFitAndCentred) {
    // The scale is the smaller of the two ratios, so the whole picture fits. For 64 by 32 in a
    // space of 640 by 640 that is 10, giving 640 by 320, and y becomes 20 + (640 - 320) / 2 = 180.
    // A zero-sized picture, or a space that is negative or infinite, gives an empty rectangle at
    // the origin.
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        ui::Rect space;
        std::uint32_t width, height;
        ui::Rect expected;
    } cases[] = {
        {{10, 20, 640, 640}, 64, 32, {10, 180, 640, 320}},
        {{0, 0, 100, 50}, 10, 10, {25, 0, 50, 50}},
        {{0, 0, 100, 50}, 0, 10, {0, 0, 0, 0}},
        {{0, 0, -5, 50}, 10, 10, {0, 0, 0, 0}},
        {{0, 0, inf, 50}, 10, 10, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(fitted_picture_rect(c.space, c.width, c.height), c.expected);
}

// ---- Worker ends --------------------------------------------------------------------------------

struct Rendering : ::testing::Test {
    // Members are destroyed in reverse order, so the temporary folder goes last, after the editor
    // that has its project open in it.
    TempDir dir;
    EditorHarness h;
    notify::ToastRecorder toasts;

    void SetUp() override {
        install_seeded(h.app, dir / "p");
        // The number picks the body: 0 is the male one and 1 the female one. start_render takes
        // its target from the screen, so this line decides what the tests render.
        h.app.session.screen = session::Screen{session::Screen::BodyDetail, 0};
        // Notifications are given only while the window has no focus. Tests that don't want them
        // set this back to true.
        h.report.focused = false;
        h.frame();
    }
    // Starts the render; false (with the status as the failure) when it did
    // not start, so the test ends there instead of reaching for a worker.
    [[nodiscard]] bool start() {
        // Counted against the number before the call, so that a test can start a second render and
        // still know that exactly one worker was added.
        const std::size_t before = h.workers.size();
        h.app.start_render();
        EXPECT_TRUE(h.app.render_ui.running) << h.app.session.status;
        EXPECT_EQ(h.workers.size(), before + 1) << "one worker per started render";
        return h.app.render_ui.running && h.workers.size() == before + 1;
    }
};

// Follows a render from its first event to its end and checks all that the end must do: drop the
// render, clear the running flag, set a green status and give one notification. A finished run
// leaves nothing to resume, so no scan is made.
TEST_F(Rendering, AFinishedRenderShowsItsResultAndNotifies) {
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    w.post({RenderEvent::Status{"bezig", 1, 10}});
    h.frame();
    EXPECT_TRUE(h.last().repaint_now) << "frames keep coming while a render runs";
    w.finish(dir / "p/renders/male-body-atlas");
    h.frame();
    EXPECT_FALSE(h.app.render);
    EXPECT_FALSE(h.app.render_ui.running);
    EXPECT_EQ(h.app.session.status, fmt::format("Batch opgeslagen: {}", (dir / "p/renders/male-body-atlas").string()));
    EXPECT_TRUE(h.app.session.status_ok);
    EXPECT_FALSE(h.app.resume_scanned);
    ASSERT_EQ(toasts.toasts().size(), 1u);
    EXPECT_EQ(toasts.toasts()[0].title, "Render finished");
    // The body detail's live view asks for frames of its own; elsewhere the
    // end of the render ends the stream of frames.
    h.app.session.screen = session::Screen{session::Screen::ProjectHome, 0};
    h.frame();
    EXPECT_FALSE(h.last().repaint_now);
}

// A failure puts the worker's own text in both the status and the progress. Unlike a cancelled
// render it does not search for interrupted runs.
TEST_F(Rendering, AFailedRenderIsRedAndNotifiesWithoutAScan) {
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    w.fail("schijf vol");
    h.frame();
    EXPECT_EQ(h.app.session.status, "schijf vol");
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_EQ(h.app.render_ui.error, "schijf vol");
    EXPECT_FALSE(h.app.resume_scanned);
    ASSERT_EQ(toasts.toasts().size(), 1u);
    EXPECT_EQ(toasts.toasts()[0].title, "Render did not succeed");
}

TEST_F(Rendering, ACancelledRenderSaysSoScansAndNotifies) {
    // The earlier text stands in the status so that its replacement by the cancel message can be
    // seen.
    h.app.session.ok("eerder");
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    w.post({RenderEvent::Status{"bezig", 1, 10}});
    h.frame();
    ASSERT_TRUE(h.ui.click("Cancel render"));
    // The button only raises the flag that the worker watches. The render ends when the worker
    // reports that it was cancelled, which the next call plays.
    EXPECT_TRUE(w.cancel->load());
    w.cancelled();
    h.frame();
    // The session keeps its status in Dutch, while the notification below carries the same message
    // in English.
    EXPECT_EQ(h.app.session.status, "Geannuleerd; gedeeltelijke uitvoer behouden");
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_TRUE(h.app.resume_scanned);
    ASSERT_EQ(toasts.toasts().size(), 1u);
    EXPECT_EQ(toasts.toasts()[0].title, "Render did not succeed");
    EXPECT_EQ(toasts.toasts()[0].body, "Cancelled; partial output kept");
}

TEST_F(Rendering, AVanishedWorkerIsReportedOnlyInTheProgress) {
    // This text must survive: a worker that goes away without a final event leaves the status, the
    // scan and the notifications alone, and only the progress names the error.
    h.app.session.ok("eerder");
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    w.vanish();
    h.frame();
    EXPECT_FALSE(h.app.render);
    EXPECT_EQ(h.app.render_ui.error, "De renderworker stopte zonder eindresultaat.");
    EXPECT_EQ(h.app.session.status, "eerder");
    EXPECT_FALSE(h.app.resume_scanned);
    EXPECT_TRUE(toasts.toasts().empty());
}

TEST_F(Rendering, AFocusedWindowGetsNoNotification) {
    // Set before the failure arrives. The same failure with an unfocused window does give a
    // notification, as the test of a failed render shows.
    h.report.focused = true;
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    w.fail("x");
    h.frame();
    EXPECT_TRUE(toasts.toasts().empty());
}

TEST_F(Rendering, EveryNewerPassImageIsUploadedOnce) {
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    // Four bytes per pixel. The side doubles as a label: the width of the texture tells which
    // image was uploaded.
    auto image = [](std::uint32_t side) {
        return render_job::RgbaImage{side, side, std::vector<std::uint8_t>(side * side * 4, 200)};
    };
    // The picture and its text travel apart, one through the preview and one through the event
    // queue. Each pass therefore does both, as the frame loop has to bring them together.
    auto pass = [&](std::uint32_t side) {
        w.preview.publish(image(side), fmt::format("pass {}", side));
        w.post({RenderEvent::Progress{fmt::format("pass {}", side), std::nullopt, side, 100}});
    };
    // Three images over two frames: the first and the newest are uploaded.
    pass(1);
    h.frame();
    ASSERT_TRUE(h.app.pass_texture);
    EXPECT_EQ(h.app.pass_texture->width(), 1u);
    const std::uint64_t first = h.app.pass_texture_count;
    // Two images are published before one frame, so image 2 is replaced before the editor looks.
    // Only the count's change is checked, not by how much, while the width of 3 proves that the
    // newest one was taken.
    pass(2);
    pass(3);
    h.frame();
    EXPECT_EQ(h.app.pass_texture->width(), 3u);
    EXPECT_NE(h.app.pass_texture_count, first);
    // One image per frame still reaches the texture each time.
    pass(4);
    h.frame();
    EXPECT_EQ(h.app.pass_texture->width(), 4u);
    pass(5);
    h.frame();
    EXPECT_EQ(h.app.pass_texture->width(), 5u);
    // No new image, no upload.
    const std::uint64_t count = h.app.pass_texture_count;
    // A frame without a new image must leave the count as it is. Uploading the same picture again
    // would not show in the width, only here.
    h.frame();
    EXPECT_EQ(h.app.pass_texture_count, count);
    EXPECT_NE(h.ui.find("Last completed pass: pass 5"), nullptr);
}

TEST_F(Rendering, WithoutOpenGlEveryWaitingRequestFailsInTheSameFrame) {
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    // Each request has its own reply channel, and the receiving ends are kept here so that they
    // are still open when the frame answers them.
    std::vector<channel::Receiver<production::GpuReply>> replies;
    for (int i = 0; i < 6; ++i) {
        // The single slot holds the answer until it is read. The test drives the frame and reads
        // the replies on the same thread, so a send that waited for a reader would hang.
        auto [reply, receive] = channel::bounded<production::GpuReply>(1);
        ASSERT_TRUE(w.requests.send(production::GpuRequest{std::move(reply), {}}));
        replies.push_back(std::move(receive));
    }
    h.frame();
    for (auto& r : replies) {
        // try_recv does not wait, so all six answers must already be there after a single frame. A
        // worker left without an answer would keep waiting for its GPU work.
        std::optional<production::GpuReply> answer = r.try_recv();
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->ok());
        EXPECT_EQ(answer->error(), "OpenGL-context ontbreekt");
    }
}

TEST_F(Rendering, TheResumeListShowsRunsNewestFirstAndWhyOthersCannotContinue) {
    h.report.focused = true;
    // Nothing to resume yet.
    ASSERT_TRUE(h.ui.click("Search interrupted runs"));
    EXPECT_TRUE(h.app.resume_scanned);
    EXPECT_NE(h.ui.find("none found for this set"), nullptr);

    // Two runs of this job's contract and one of other settings.
    Result<RenderJob> job = h.app.job_for(Sex::Male, false, 0);
    ASSERT_TRUE(job.ok()) << job.error();
    // The job is copied into the contract, because its output folder is still needed for writing
    // the runs below.
    Result<production::Contract> contract = production::contract(*job);
    ASSERT_TRUE(contract.ok()) << contract.error();
    const std::string same = json::to_pretty(contract->json);
    testing::write_file(job->output_dir / "inprogress-100-1-male-body/render.json", same);
    testing::write_file(job->output_dir / "inprogress-200-1-male-body/render.json", same);
    // Only the frame rate in the stored contract differs, which is enough to block the run. It
    // gets the newest stamp, to show that a blocked run is still listed and keeps its place at the
    // top.
    json::Value other = contract->json;
    other.set("fps", json::Value(99u));
    testing::write_file(job->output_dir / "inprogress-300-1-male-body/render.json", json::to_pretty(other));

    ASSERT_TRUE(h.ui.click("Search interrupted runs"));
    ASSERT_EQ(h.app.resume_candidates.size(), 3u);
    EXPECT_EQ(h.app.resume_candidates[0].name, "inprogress-300-1-male-body");
    EXPECT_TRUE(h.app.resume_candidates[0].blocked);
    EXPECT_EQ(h.app.resume_candidates[1].name, "inprogress-200-1-male-body");
    // Three runs are listed but two can be continued; the blocked one has no button. The first
    // button therefore belongs to run 200, which the worker is checked to receive.
    EXPECT_EQ(h.ui.count("Resume"), 2);

    // The first "Hervat" continues the newer of the two.
    ASSERT_TRUE(h.ui.click("Resume"));
    ASSERT_EQ(h.workers.size(), 1u);
    EXPECT_EQ(h.workers[0].resume, job->output_dir / "inprogress-200-1-male-body");
    h.frame();
    const ui::WidgetRecord* search = h.ui.find("Search interrupted runs");
    ASSERT_NE(search, nullptr);
    EXPECT_FALSE(search->enabled) << "no scan while a render runs";
}

// "Hervat" is offered only while no render runs.
TEST_F(Rendering, ResumeIsDisabledWhileARenderRuns) {
    h.report.focused = true;
    Result<RenderJob> job = h.app.job_for(Sex::Male, false, 0);
    ASSERT_TRUE(job.ok()) << job.error();
    Result<production::Contract> contract = production::contract(*job);
    ASSERT_TRUE(contract.ok()) << contract.error();
    testing::write_file(job->output_dir / "inprogress-100-1-male-body/render.json", json::to_pretty(contract->json));
    ASSERT_TRUE(h.ui.click("Search interrupted runs"));
    // The flag is set directly, without a worker, so the button is seen to follow
    // render_ui.running alone. The last round shows that it comes back once the render is over.
    for (const bool running : {false, true, false}) {
        SCOPED_TRACE(running ? "running" : "idle");
        h.app.render_ui.running = running;
        h.frame();
        const ui::WidgetRecord* resume = h.ui.find("Resume");
        ASSERT_NE(resume, nullptr);
        EXPECT_EQ(resume->enabled, !running);
    }
}

// Without a male body job_for refuses, and the scan has no contract to compare runs with. The list
// gives a general message, while the status carries the actual reason from job_for.
TEST_F(Rendering, AScanWithoutARenderableJobSaysWhy) {
    h.app.bodies[0].reset();
    h.app.scan_resumable_runs();
    EXPECT_EQ(h.app.resume_message, "geen renderbare job voor deze weergave");
    EXPECT_EQ(h.app.session.status, "dit lichaam heeft geen tekenbaar glTF/GLB-, FBX- of OBJ-model");
    EXPECT_FALSE(h.app.session.status_ok);
}

TEST_F(Rendering, CancelIsOfferedForTheWholeRun) {
    // Before the first event with a total: recovery and old runs come first.
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    h.frame();
    // No total is known yet, so there is no progress bar, but the cancel button must not wait for
    // one.
    EXPECT_EQ(h.ui.find("render-progress"), nullptr);
    const ui::WidgetRecord* cancel = h.ui.find("Cancel render");
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->enabled);
    ASSERT_TRUE(h.ui.click("Cancel render"));
    EXPECT_TRUE(w.cancel->load());
    w.cancelled();
    h.frame();
    EXPECT_EQ(h.ui.find("Cancel render"), nullptr);
}

// Puts the question before each possible answer: resuming passes the run to the worker, starting
// over gives a worker without one, and cancelling starts nothing.
TEST_F(Rendering, ASingleStartAsksBeforeRemovingRecordedCells) {
    h.report.focused = true;
    const production::Contract contract = contract_of(h.app);
    const struct {
        const char* answer;
        std::size_t workers;
        bool resumed;
    } cases[] = {
        {"choices/resume", 1, true},
        {"choices/start-over", 1, false},
        {"choices/cancel", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The output folder is emptied for each answer, so the question is about the one run
        // written next and not about what an earlier round left.
        fs::remove_all(contract.job.output_dir);
        // Two recorded cells are what makes the editor ask; a run without any would be passed
        // over.
        const fs::path run = leave_run(contract, "100", planned_cells(contract, 2));
        const std::size_t before = h.workers.size();
        ASSERT_TRUE(h.ui.click("Render all angles"));
        EXPECT_EQ(h.workers.size(), before) << "nothing starts before the answer";
        h.frame();
        ASSERT_NE(h.ui.find("restart"), nullptr);
        EXPECT_NE(h.ui.find(fmt::format("inprogress-100-1-male-body · interrupted · 2 of {} PNGs recorded",
                                        contract.plan.png_files)),
                  nullptr);
        // While the question is open the screen behind it takes no input, so no second render can
        // be started past it.
        expect_all_disabled("body-detail/");

        ASSERT_TRUE(h.ui.click(c.answer));
        h.frame();
        EXPECT_FALSE(h.app.restart_question);
        EXPECT_EQ(h.ui.find("restart"), nullptr);
        ASSERT_EQ(h.workers.size(), before + c.workers);
        // After a cancelled question there is no new worker, and last() would return the one of an
        // earlier round.
        if (c.workers == 0) continue;
        EXPECT_EQ(h.workers.last().resume, c.resumed ? std::optional(run) : std::nullopt);
        // Ends this render, so that the next round can start one.
        h.workers.last().cancelled();
        h.frame();
    }
}

// Neither run gives cause for the question, each for its own reason: the first records nothing
// that could be lost, and the second does hold cells but is locked.
TEST_F(Rendering, ASingleStartAsksNothingWhenNoRemovableRunHoldsCells) {
    const production::Contract contract = contract_of(h.app);
    leave_run(contract, "100", {});
    const fs::path locked = leave_run(contract, "200", planned_cells(contract, 3));
    // The lock is held for as long as this result lives, which is to the end of the test.
    // Releasing it sooner would make the three recorded cells removable and bring up the question.
    Result<files::UniqueFd> lock = resume::lock_run(locked);
    ASSERT_TRUE(lock.ok()) << lock.error();
    ASSERT_TRUE(start());
    EXPECT_FALSE(h.app.restart_question);
    ASSERT_EQ(h.workers.size(), 1u);
    EXPECT_FALSE(h.workers[0].resume);
}

TEST_F(Rendering, ARunThatCannotContinueIsAskedAboutWithoutAResume) {
    h.report.focused = true;
    production::Contract contract = contract_of(h.app);
    // Changed in the local copy only, so the run on disk says 99 while the editor's own job keeps
    // the project's frame rate. The plan is untouched, and the recorded cell is still a real one.
    contract.json.set("fps", json::Value(99u));
    leave_run(contract, "100", planned_cells(contract, 1));
    ASSERT_TRUE(h.ui.click("Render all angles"));
    h.frame();
    ASSERT_NE(h.ui.find("restart/blocked"), nullptr);
    const ui::WidgetRecord* resume = h.ui.find("choices/resume");
    ASSERT_NE(resume, nullptr);
    // The choice to resume stays in view but can't be used; the line above it gives the reason.
    // Starting over still works, and hands the worker no run.
    EXPECT_FALSE(resume->enabled);
    ASSERT_TRUE(h.ui.click("choices/start-over"));
    ASSERT_EQ(h.workers.size(), 1u);
    EXPECT_FALSE(h.workers[0].resume);
}

TEST_F(Rendering, ARunWhosePartsNoLongerFitIsListedBlocked) {
    h.report.focused = true;
    // Bones never chosen on this body: every view would fail the same way.
    h.app.session.equipment.push_back({"hoed", std::nullopt, std::nullopt, triangle_preset("hoed"), std::nullopt});
    h.app.session.screen = session::Screen{session::Screen::EquipmentConfig, 0};
    // The equipment screen takes its sex from this field, not from the screen's number, which is
    // the item.
    h.app.session.equipment_sex = Sex::Male;
    h.frame();
    // The run is written from the very contract the editor would use now, so the settings agree
    // and only the rig can be what blocks it.
    leave_run(contract_of(h.app, RenderTarget{Sex::Male, true, 0}), "100", {});

    ASSERT_TRUE(h.ui.click("Search interrupted runs"));
    ASSERT_EQ(h.app.resume_candidates.size(), 1u);
    EXPECT_EQ(h.app.resume_candidates[0].blocked, "rig wijkt af: kies de botten opnieuw voor dit lichaam");
    EXPECT_NE(h.ui.find("rig differs: choose the bones again for this body"), nullptr);
    EXPECT_EQ(h.ui.count("Resume"), 0);
}

// Warnings belong to one render: they stay on screen after it has ended and are cleared when the
// next one starts.
TEST_F(Rendering, WarningsShowWithTheProgressUntilTheNextRenderStarts) {
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    // The fourth value marks this text as something to list. The next status has no such mark and
    // is listed for its opening word "Waarschuwing", while a plain text like "bezig" is not
    // counted.
    w.post({RenderEvent::Status{"voltooide render x alsnog geplaatst als y", 0, 10, true}});
    w.post({RenderEvent::Status{"Waarschuwing: diepte geklemd in 3 beelden (40 highres-pixels buiten het vaste bereik)",
                                9, 10}});
    h.frame();
    EXPECT_NE(h.ui.find("Warnings: 2"), nullptr);
    EXPECT_NE(h.ui.find("Warning: depth clamped in 3 images (40 highres pixels outside the fixed range)"), nullptr);

    // Still there once the render has ended, green status and all.
    w.finish(dir / "p/renders/male-body-atlas");
    h.frame();
    h.frame();
    EXPECT_TRUE(h.app.session.status_ok);
    EXPECT_NE(h.ui.find("Warnings: 2"), nullptr);
    EXPECT_NE(h.ui.find("render-warnings/0/text"), nullptr);
    EXPECT_NE(h.ui.find("render-warnings/1/text"), nullptr);

    // Gone with the next start.
    ASSERT_TRUE(start());
    h.frame();
    EXPECT_EQ(h.ui.find("render-warning-count"), nullptr);
}

// A render whose last pass, a warning and its end come in one frame: the
// status line says where the set was saved, in green; above it the bar ends
// on the warning, with the count and then the warning under the bar.
TEST_F(Rendering, TheStatusAfterARenderThatWarnedNamesWhereItWasSaved) {
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    w.post({RenderEvent::Status{"bezig", 1, 10}});
    h.frame();
    // The pass reports 9 of 10 and the status after it 10 of 10. The bar must show the later
    // numbers, with the warning as its text.
    w.post({RenderEvent::Progress{"pass 10", std::nullopt, 9, 10}});
    w.post({RenderEvent::Status{"Waarschuwing: diepte geklemd in 3 beelden (40 highres-pixels buiten het vaste bereik)",
                                10, 10}});
    w.finish(dir / "p/renders/male-body-atlas");
    h.frame();
    h.frame();
    const std::string warning = "Warning: depth clamped in 3 images (40 highres pixels outside the fixed range)";
    const struct {
        const char* id;
        std::string text;
        std::optional<ui::Color> color;
    } rows[] = {
        {"render-progress", "10 / 10 · " + warning, std::nullopt},
        {"render-warning-count", "Warnings: 1", ui::kStatusError},
        {"render-warnings/0/text", warning, std::nullopt},
        {"status/text", fmt::format("Batch saved: {}", (dir / "p/renders/male-body-atlas").string()), ui::kStatusOk},
    };
    // The rows stand in the order they have on screen, and each must lie strictly lower than the
    // one before it.
    float above = 0;
    for (const auto& row : rows) {
        const ui::WidgetRecord* shown = h.ui.find(row.id);
        ASSERT_NE(shown, nullptr) << row.id;
        EXPECT_EQ(shown->text, row.text) << row.id;
        // The count is in the error colour while the status is in the colour for success. A
        // warning therefore does not turn the outcome of the render red.
        EXPECT_EQ(shown->color, row.color) << row.id;
        EXPECT_GT(shown->rect.y, above) << row.id << " comes below the row before it";
        above = shown->rect.y;
    }
    EXPECT_TRUE(h.app.session.status_ok);
}

TEST_F(Rendering, WarningsBeyondWhatTheListKeepsStillCount) {
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    // More than the list keeps arrive between two frames.
    for (std::size_t i = 0; i < render_job::kMaxWarnings + 3; ++i)
        w.post({RenderEvent::Status{"Waarschuwing: x", 1, 10}});
    h.frame();
    EXPECT_NE(h.ui.find(fmt::format("Warnings: {}", render_job::kMaxWarnings + 3)), nullptr);
    // Three amounts differ here: what was posted, the kMaxWarnings the list keeps, and the 200 the
    // panel draws. The rest is counted from what was posted, so the three that were dropped from
    // the list are still in the number.
    EXPECT_NE(h.ui.find(fmt::format("… and {} more warnings", render_job::kMaxWarnings + 3 - 200)), nullptr);
}

// The list of interrupted runs holds for one sex and set. Both bodies get a run here, so a list
// kept for the wrong target would offer a run of the other body.
TEST_F(Rendering, TheResumeListBelongsToTheTargetItWasMadeFor) {
    h.report.focused = true;
    const production::Contract male = contract_of(h.app, RenderTarget{Sex::Male, false, 0});
    const production::Contract female = contract_of(h.app, RenderTarget{Sex::Female, false, 0});
    const fs::path male_run = leave_run(male, "100", {});
    const fs::path female_run = leave_run(female, "100", {});

    // Made on the male body screen, it is not offered on the female one.
    ASSERT_TRUE(h.ui.click("Search interrupted runs"));
    EXPECT_EQ(h.ui.count("Resume"), 1);
    h.app.session.screen = session::Screen{session::Screen::BodyDetail, 1};
    h.frame();
    // Changing to the other body empties the list without a new scan. That is why "none found"
    // must be absent too: nothing was searched for this body.
    EXPECT_TRUE(h.app.resume_candidates.empty());
    EXPECT_EQ(h.ui.count("Resume"), 0);
    EXPECT_EQ(h.ui.find("none found for this set"), nullptr);

    // A render cancelled away from its own screen lists its own runs.
    h.app.session.screen = session::Screen{session::Screen::BodyDetail, 0};
    h.frame();
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    // The view moves to the female body and then to the project home, from where the render is
    // cancelled. The scan that follows must use the render's own target, not the screen in view.
    h.app.session.screen = session::Screen{session::Screen::BodyDetail, 1};
    h.frame();
    h.app.session.screen = session::Screen{session::Screen::ProjectHome, 0};
    h.frame();
    ASSERT_TRUE(h.ui.click("Cancel render"));
    w.cancelled();
    h.frame();
    h.app.session.screen = session::Screen{session::Screen::BodyDetail, 0};
    h.frame();
    ASSERT_EQ(h.app.resume_candidates.size(), 1u);
    // The list now on the male screen came from the cancelled render, as no search was clicked
    // since. It holds the male run alone.
    EXPECT_EQ(h.app.resume_candidates[0].path, male_run);
    ASSERT_TRUE(h.ui.click("Resume"));
    ASSERT_EQ(h.workers.size(), 2u);
    EXPECT_EQ(h.workers[1].job.sex, Sex::Male);
    EXPECT_EQ(h.workers[1].resume, male_run);
    (void)female_run;
}

TEST_F(Rendering, RenderPanelsShowOnlyTheRenderOfTheirOwnTarget) {
    using session::Screen;
    // Two items, so that another item's screen can be told from the rendered one while the sex
    // stays the same.
    h.app.session.equipment.push_back({"hoed", std::nullopt, std::nullopt, triangle_preset("hoed"), std::nullopt});
    h.app.session.equipment.push_back({"pet", std::nullopt, std::nullopt, triangle_preset("pet"), std::nullopt});
    h.app.session.screen = Screen{Screen::EquipmentConfig, 0};
    h.app.session.equipment_sex = Sex::Male;
    h.frame();
    ASSERT_TRUE(start());
    FakeWorker& w = h.workers.last();
    // Two by two pixels of four bytes makes the 16 bytes given here.
    w.preview.publish(render_job::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)}, "pass");
    w.post({RenderEvent::Status{"Waarschuwing: diepte geklemd in 1 beelden (4 highres-pixels buiten het vaste bereik)",
                                0, 14400}});
    h.frame();

    const struct {
        const char* name;
        Screen screen;
        Sex equipment_sex;
        bool shown;
    } cases[] = {
        {"its own item", {Screen::EquipmentConfig, 0}, Sex::Male, true},
        {"the project home", {Screen::ProjectHome, 0}, Sex::Male, true},
        {"another item", {Screen::EquipmentConfig, 1}, Sex::Male, false},
        {"its item for the other sex", {Screen::EquipmentConfig, 0}, Sex::Female, false},
        {"the body of its sex", {Screen::BodyDetail, 0}, Sex::Male, false},
    };
    for (bool ended : {false, true}) {
        // This only hands over the failure; the frames of the first case take it in. After that
        // the progress, the warnings and the picture stay with their target, and only the cancel
        // button is gone.
        if (ended) w.fail("kapot");
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, ended ? ", ended" : ""));
            h.app.session.screen = c.screen;
            h.app.session.equipment_sex = c.equipment_sex;
            h.ui.frames(2);
            EXPECT_EQ(h.ui.find("render-progress") != nullptr, c.shown);
            EXPECT_EQ(h.ui.find("render-warning-count") != nullptr, c.shown);
            EXPECT_EQ(h.ui.find("pass-image") != nullptr, c.shown);
            EXPECT_EQ(h.ui.find("Cancel render") != nullptr, c.shown && !ended);
            // Elsewhere "Live 3D" leaves the render's pass alone.
            if (!c.shown) {
                // Clicked on each screen that does not show this render. If it dropped the
                // picture, the first case of the second round would no longer find "pass-image".
                ASSERT_TRUE(h.ui.click("Live 3D"));
            }
        }
    }
}

// ---- Warnings of the real worker ---------------------------------------------------------------

// The editor's renders run by the real worker, whose GPU requests a stand-in
// answers with every covered pixel beyond the depth range: every view warns.
struct ClampedRendering : ::testing::Test {
    TempDir dir;
    std::vector<std::unique_ptr<testing::FakeGpu>> gpus;  // outlive the editor and its workers
    EditorHarness h;

    void SetUp() override {
        h.app.spawn = [this](RenderJob job, std::optional<fs::path> resume, production::Repaint repaint) {
            RenderThread thread = production::spawn_target(std::move(job), std::move(resume), std::move(repaint));
            gpus.push_back(std::make_unique<testing::FakeGpu>(
                std::move(thread.requests), [](const production::Scene& scene, std::size_t) {
                    return production::GpuReply(testing::covered_buffers(scene, 1.0f));
                }));
            return thread;
        };
        install_seeded(h.app, dir / "p");
        RenderSettings& render = h.app.session.project->project.render;
        // Tiny cells and two frames per second keep the work small. The number of views depends on
        // the frame rate, and the first test needs more than 200 of them.
        render.target_width = 4;
        render.target_height = 4;
        render.fps = 2;
        h.app.session.screen = session::Screen{session::Screen::BodyDetail, 0};
        h.frame();
    }

    // Renders the male body to its end; returns the warnings panel's texts.
    std::vector<std::string> render() {
        h.app.start_render();
        EXPECT_TRUE(h.app.render) << h.app.session.status;
        return finish();
    }

    // Runs the render under way to its end; returns the warnings panel's texts.
    std::vector<std::string> finish() {
        // The loop ends only when the editor drops the render, so a worker that never finishes
        // would hang the test without this limit.
        testing::Watchdog watchdog("a render whose every view warns", 300);
        while (h.app.render) {
            // Frames take in the worker's events; the short sleep leaves the processor to the
            // worker in between.
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(h.app.render_ui.result) << h.app.render_ui.error.value_or("");
        // The render ended during the last frame of the loop, so one more is drawn before the
        // widgets are read.
        h.frame();
        std::vector<std::string> panel;
        for (const ui::WidgetRecord& w : ui::registry()) {
            // The search text matches both "render-warning-count" and the "render-warnings/" rows.
            // Leaving out the panel itself gives the count first, then the rows in drawing order.
            if (w.id.find("render-warning") != std::string::npos && w.kind != ui::WidgetKind::Panel)
                panel.push_back(w.text);
        }
        return panel;
    }
};

// Each view gives its own warning and the run adds a total, so the list is one longer than the
// plan. The check goes by position, which also fails when views are reported out of order.
TEST_F(ClampedRendering, EveryViewsWarningIsListedTheSameEachTime) {
    const production::Contract contract = contract_of(h.app);
    std::vector<std::string> views;
    for (const production::Cell& cell : production::plan_cells(contract.plan))
        views.push_back(production::view_label(contract, cell));
    ASSERT_GT(views.size(), 200u) << "more views than the panel lists";

    // One warning per view in render order, then the run's total.
    const std::vector<std::string> panel = render();
    // A copy, since the second render below clears and fills the editor's own list.
    const std::vector<std::string> listed = h.app.render_ui.warnings;
    ASSERT_EQ(listed.size(), views.size() + 1);
    for (std::size_t i = 0; i < views.size(); ++i)
        ASSERT_TRUE(listed[i].starts_with(fmt::format("Waarschuwing: {} · ", views[i]))) << i << ": " << listed[i];
    EXPECT_TRUE(listed.back().starts_with(fmt::format("Waarschuwing: diepte geklemd in {} beelden", views.size())))
        << listed.back();

    // The panel: the count, the first 200 and how many more there are.
    ASSERT_EQ(panel.size(), 1 + 200 + 1);
    EXPECT_EQ(panel.front(), fmt::format("Warnings: {}", views.size() + 1));
    EXPECT_EQ(panel.back(), fmt::format("… and {} more warnings", views.size() + 1 - 200));

    // The same render again lists the same.
    EXPECT_EQ(render(), panel);
    EXPECT_EQ(h.app.render_ui.warnings, listed);
}

// Cancelled a quarter of the way and resumed from the list of interrupted
// runs, a render lists every view's warning and the total as one never
// interrupted does.
TEST_F(ClampedRendering, AResumedRenderListsWhatAnUninterruptedOneLists) {
    // One frame per second gives fewer views than the test above, as this test renders almost
    // twice over. The uninterrupted render comes first and gives the lists to compare with.
    h.app.session.project->project.render.fps = 1;
    const std::vector<std::string> panel = render();
    const std::vector<std::string> listed = h.app.render_ui.warnings;

    h.app.start_render();
    ASSERT_TRUE(h.app.render) << h.app.session.status;
    {
        testing::Watchdog watchdog("a render cancelled part way", 300);
        // Waits until a total is known and a quarter is done; the product avoids a rounded
        // division. With a total of 120 it stops at 30. Without the test for zero, 0 < 0 would be
        // false and the loop would end before any work was done.
        while (h.app.render && (h.app.render_ui.total == 0 || h.app.render_ui.done * 4 < h.app.render_ui.total)) {
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(h.ui.click("Cancel render"));
        while (h.app.render) h.frame();
    }
    // Proves that the render was really cut short. If it had run to its end there would be nothing
    // to resume and the comparison below would mean little.
    ASSERT_EQ(h.app.render_ui.status, render_job::kCancelledStatus);
    // Some warnings are still to come, so the resumed render has to add its own to those of the
    // cells already recorded.
    ASSERT_LT(h.app.render_ui.warnings.size(), listed.size());

    ASSERT_TRUE(h.ui.click("Search interrupted runs"));
    ASSERT_TRUE(h.ui.click("Resume"));
    ASSERT_TRUE(h.app.render) << h.app.session.status;
    EXPECT_EQ(finish(), panel);
    EXPECT_EQ(h.app.render_ui.warnings, listed);
}

// On a read-only file system the render says that it did not start, in the
// user's language and naming the output folder the project names, not the
// hidden run folder it would have made; it makes none.
TEST_F(ClampedRendering, OnAReadOnlyFileSystemTheRenderSaysItDidNotStart) {
    // The contract is made while the folder can still be written to; only its path is needed
    // afterwards.
    const fs::path output = contract_of(h.app).job.output_dir;
    {
        // Stays in force until the render has ended, and is lifted before the texts are read.
        const testing::ReadOnlyFolder read_only(output);
        h.app.start_render();
        ASSERT_TRUE(h.app.render) << h.app.session.status;
        testing::Watchdog watchdog("a render on a read-only file system", 60);
        while (h.app.render) {
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The progress keeps the Dutch text with the folder's full path, and the status line below
    // shows the same message in English.
    EXPECT_EQ(h.app.render_ui.error,
              fmt::format("de uitvoermap {} staat op een alleen-lezen bestandssysteem; de render is niet gestart",
                          output.string()));
    h.frame();
    const ui::WidgetRecord* status = h.ui.find("status/text");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text,
              fmt::format("the output folder {} is on a read-only file system; the render was not started",
                          output.string()));
    EXPECT_TRUE(fs::is_empty(output));
}

// A clip named over lines, with a tab: every warning of its views, the
// progress text and the last pass read whole in English, each on one line.
TEST_F(ClampedRendering, AClipNamedOverLinesReadsWholeInEnglishOnOneLine) {
    preview::PreviewCharacter& body = *h.app.bodies[0];
    // Resizing an empty list would add a blank clip instead of keeping a real one, so there must
    // be one to start with.
    ASSERT_FALSE(body.clips.empty());
    body.clips.resize(1);
    // Holds a Windows line end, a tab and a final line end. The screen must show "walk↵\tfast↵":
    // the pair of characters becomes one mark, and the tab stays.
    body.clips[0].name = "walk\r\n\tfast\n";
    body.clips[0].duration = 0;  // one frame: 60 views
    // The names were changed behind the editor's back, so it has to be told before it plans a
    // render.
    h.app.names_changed();

    const std::vector<std::string> panel = render();
    // Sixty views and the total make 61 warnings. That is below the 200 the panel draws, but the
    // panel still has 62 entries because the count is one of them.
    ASSERT_EQ(panel.size(), 1 + 60 + 1);
    EXPECT_EQ(panel.front(), "Warnings: 61");
    for (std::size_t i = 1; i < panel.size(); ++i) {
        EXPECT_TRUE(panel[i].starts_with("Warning: ")) << panel[i];
        EXPECT_EQ(panel[i].find_first_of("\r\n"), std::string::npos) << panel[i];
        // The word "buiten" occurs in the Dutch warnings, so finding it would mean that a line
        // break in the name left part of the text untranslated.
        EXPECT_EQ(panel[i].find("buiten"), std::string::npos) << panel[i];
    }
    EXPECT_NE(panel[1].find("walk↵\tfast↵ f0/1"), std::string::npos) << panel[1];
    for (const char* id : {"pass-label", "render-progress"}) {
        const ui::WidgetRecord* shown = h.ui.find(id);
        ASSERT_NE(shown, nullptr) << id;
        EXPECT_EQ(shown->text.find_first_of("\r\n"), std::string::npos) << shown->text;
        // A height under two text sizes means that the text takes a single line.
        EXPECT_LT(shown->rect.height, 2 * ui::kBodySize) << id;
    }
    EXPECT_TRUE(h.ui.find("pass-label")->text.starts_with("Last completed pass: male body · walk↵\tfast↵ f0/1"))
        << h.ui.find("pass-label")->text;
}

// ---- Batch ----------------------------------------------------------------------------------------

struct Batch : Rendering {
    // Every item is for men only, so each adds exactly one entry to the batch, after the two
    // bodies.
    void add_items(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = fmt::format("item{}", i);
            h.app.session.equipment.push_back({name, std::nullopt, std::nullopt, triangle_preset(name), std::nullopt});
            h.app.session.equipment.back().preset->applies = {true, false};
        }
    }
};

// A cancelled item ends the whole batch, unlike one that failed: it is counted as failed but
// resumable, and the three behind it are listed as not started.
TEST_F(Batch, CancellingTheSecondOfFiveEndsTheBatch) {
    add_items(3);  // with two bodies: five queued items
    h.app.start_render_all();
    ASSERT_TRUE(h.app.render_all);
    EXPECT_EQ(h.app.render_all->total, 5u);
    h.workers.last().finish(dir / "p/renders/male-body-atlas");
    h.frame();
    ASSERT_EQ(h.workers.size(), 2u) << "the next item starts in the same frame";
    EXPECT_EQ(h.app.render_all->current, "vrouw · body");
    h.workers.last().cancelled();
    h.frame();

    EXPECT_FALSE(h.app.render_all);
    ASSERT_TRUE(h.app.render_all_summary);
    const RenderAllSummary& s = *h.app.render_all_summary;
    EXPECT_EQ(s.rendered, std::vector<std::string>{"man · body"});
    EXPECT_EQ(s.failed, (std::vector<LabelledReason>{{"vrouw · body", "geannuleerd (hervatbaar)"}}));
    EXPECT_EQ(s.not_started, (std::vector<std::string>{"man · item0", "man · item1", "man · item2"}));
    EXPECT_TRUE(s.cancelled);
    EXPECT_EQ(h.app.session.status, "Render alles (geannuleerd): 1 gerenderd, 0 overgeslagen, 1 mislukt, 3 niet gestart");
    EXPECT_FALSE(h.app.session.status_ok);
    ASSERT_EQ(toasts.toasts().size(), 1u) << "one notification per batch";
    EXPECT_EQ(toasts.toasts()[0].body, "Render all (cancelled): 1 rendered, 0 skipped, 1 failed, 3 not started");
    h.frame();
    const ui::WidgetRecord* status = h.ui.find("status/text");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text, "Render all (cancelled): 1 rendered, 0 skipped, 1 failed, 3 not started");
}

// The male body fails, the female body's worker vanishes, and the batch still goes on to the item.
// "leeg" has no preset and is skipped beforehand, so it never gets a worker.
TEST_F(Batch, FailuresAndVanishedWorkersContinueAndOnlyFailuresTurnItRed) {
    add_items(1);
    h.app.session.equipment.push_back({"leeg", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    h.app.start_render_all();
    h.workers.last().fail("kapot");
    h.frame();
    h.workers.last().vanish();
    h.frame();
    h.workers.last().finish(dir / "r");
    h.frame();
    ASSERT_TRUE(h.app.render_all_summary);
    const RenderAllSummary& s = *h.app.render_all_summary;
    EXPECT_EQ(s.failed, (std::vector<LabelledReason>{{"man · body", "kapot"},
                                                      {"vrouw · body", "De renderworker stopte zonder eindresultaat."}}));
    EXPECT_EQ(s.rendered, std::vector<std::string>{"man · item0"});
    EXPECT_EQ(s.skipped.size(), 1u);
    EXPECT_FALSE(h.app.session.status_ok);
    EXPECT_EQ(h.app.session.status, "Render alles: 1 gerenderd, 1 overgeslagen, 2 mislukt");
}

// Nothing can be queued, so the batch is over within the call itself, before any frame. Two
// skipped bodies leave the status green; it takes a failure or a cancelled batch to make it red.
TEST_F(Batch, AProjectWithoutModelsEndsAtOnceInGreen) {
    h.app.session.project->project.male_model.reset();
    h.app.session.project->project.female_model.reset();
    h.app.start_render_all();
    EXPECT_FALSE(h.app.render_all);
    EXPECT_EQ(h.workers.size(), 0u);
    EXPECT_EQ(h.app.session.status, "Render alles: 0 gerenderd, 2 overgeslagen, 0 mislukt");
    EXPECT_TRUE(h.app.session.status_ok);
}

TEST_F(Batch, ABodyAdoptedMidBatchEndsTheBatchQuietly) {
    add_items(1);
    h.app.start_render_all();
    h.frame();
    // Kept to check this worker's cancel flag after the batch has let go of it.
    FakeWorker& first = h.workers.last();
    h.app.session.ok("eerder");
    const std::size_t toasts_before = toasts.toasts().size();

    fs::copy_file(dir / "p/assets/body/test-body-male.glb", dir / "new.glb");
    // The answer is laid ready before the dialog is started, and settle_dialog then carries the
    // choice through to the new body.
    h.picker.answer(std::optional<fs::path>(dir / "new.glb"));
    h.app.dialogs->start(DialogPurpose{DialogPurpose::BodyModel{Sex::Male}});
    h.settle_dialog();

    EXPECT_TRUE(first.cancel->load()) << "the worker is dropped";
    EXPECT_FALSE(h.app.render_all);
    ASSERT_TRUE(h.app.render_all_summary);
    EXPECT_TRUE(h.app.render_all_summary->cancelled);
    // The item under way counts as cancelled and resumable, and the two behind it as not started,
    // just as when the user cancels. The difference is that no notification is given.
    EXPECT_EQ(h.app.render_all_summary->failed, (std::vector<LabelledReason>{{"man · body", "geannuleerd (hervatbaar)"}}));
    EXPECT_EQ(h.app.render_all_summary->not_started, (std::vector<std::string>{"vrouw · body", "man · item0"}));
    EXPECT_EQ(toasts.toasts().size(), toasts_before);

    // "Render alles" works again, and a single render's end is its own.
    h.app.session.screen = session::Screen{session::Screen::ProjectHome, 0};
    h.frame();
    const ui::WidgetRecord* button = h.ui.find("Render all");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->enabled);
    h.app.session.screen = session::Screen{session::Screen::BodyDetail, 0};
    h.app.start_render();
    // Had anything of the old batch stayed behind, this failure would be taken as the end of one
    // of its items. The status must be the plain text of this render.
    h.workers.last().fail("los");
    h.frame();
    EXPECT_EQ(h.app.session.status, "los");
    EXPECT_FALSE(h.app.render_all);
}

TEST_F(Batch, PassesOverANewestRunThatCouldNeverResume) {
    const production::Contract contract = contract_of(h.app);
    const fs::path older = leave_run(contract, "100", planned_cells(contract, 1));
    // Records a cell that the plan does not have, so this run can't be continued though it is the
    // newest and its settings agree. The batch must look further and take run 100.
    leave_run(contract, "200", {"male/body/clip999-gone/f0000/p+00/y000/diffuse.png"});
    h.app.session.project->project.female_model.reset();
    h.app.start_render_all();
    ASSERT_EQ(h.workers.size(), 1u);
    EXPECT_EQ(h.workers[0].resume, older);
}

// Warnings are kept per item for the summary, both for an item that was rendered and for one that
// failed. The next item's start clears the progress, so they must have been taken over before
// that.
TEST_F(Batch, TheSummaryNamesTheWarningsOfEachItem) {
    h.report.focused = true;
    h.app.start_render_all();
    h.workers.last().post({RenderEvent::Status{"Herstel: vorige resultaatmap x hersteld", 0, 10, true}});
    h.workers.last().finish(dir / "p/renders/male-body-atlas");
    h.frame();
    const std::string removed = "Oude onvoltooide render verwijderd: inprogress-1-1-female-body";
    h.workers.last().post({RenderEvent::Status{removed, 0, 10, true}});
    h.workers.last().fail("kapot");
    h.frame();
    ASSERT_TRUE(h.app.render_all_summary);
    EXPECT_EQ(h.app.render_all_summary->warnings,
              (std::vector<LabelledWarnings>{{"man · body", {"Herstel: vorige resultaatmap x hersteld"}},
                                             {"vrouw · body", {removed}}}));

    h.app.session.screen = session::Screen{session::Screen::ProjectHome, 0};
    h.frame();
    EXPECT_NE(h.ui.find("✔ male · body · warnings: 1"), nullptr);
    EXPECT_NE(h.ui.find("Recovery: previous result folder x restored"), nullptr);
    EXPECT_NE(h.ui.find("failed: female · body — kapot · warnings: 1"), nullptr);
    EXPECT_NE(h.ui.find("Old unfinished render removed: inprogress-1-1-female-body"), nullptr);
}

// The first item's recovery places the runs that earlier renders of other
// sets left finished: each note goes with the line of the set it placed,
// also one that ends up not started, and stays with the item that ran the
// recovery when the batch has no line of that set.
TEST_F(Batch, ANoteOfARunPlacedForAnotherSetIsListedUnderThatSet) {
    h.report.focused = true;
    add_items(2);  // man · item0, man · item1 after the bodies
    h.app.start_render_all();
    // The last value names the set that the finished run was placed for. The batch uses it to
    // choose the line the note goes under.
    const auto placed = [](const std::string& run, Sex sex, const std::string& set) {
        return RenderEvent{RenderEvent::Status{
            fmt::format("Herstel: voltooide render {} alsnog geplaatst als {}-{}-atlas", run, sex_name(sex), set), 0, 10,
            true, 0, render_job::RenderedSet{sex, set}}};
    };
    // The three notes cover the three outcomes: a set still to come in the batch, a set the batch
    // does not have, and a set that is queued but never starts.
    const std::string female = "Herstel: voltooide render inprogress-1-1-female-body alsnog geplaatst als "
                               "female-body-atlas";
    const std::string cape = "Herstel: voltooide render inprogress-2-1-female-cape alsnog geplaatst als "
                             "female-cape-atlas";
    const std::string item1 = "Herstel: voltooide render inprogress-3-1-male-item1 alsnog geplaatst als "
                              "male-item1-atlas";
    h.workers.last().post(placed("inprogress-1-1-female-body", Sex::Female, "body"));
    h.workers.last().post(placed("inprogress-2-1-female-cape", Sex::Female, "cape"));
    h.workers.last().post(placed("inprogress-3-1-male-item1", Sex::Male, "item1"));
    h.workers.last().post({RenderEvent::Status{"Waarschuwing: man", 5, 10}});
    h.workers.last().finish(dir / "p/renders/male-body-atlas");
    h.frame();
    ASSERT_EQ(h.app.render_all->current, "vrouw · body");
    h.workers.last().post({RenderEvent::Status{"Waarschuwing: vrouw", 5, 10}});
    h.workers.last().finish(dir / "p/renders/female-body-atlas");
    h.frame();
    ASSERT_EQ(h.app.render_all->current, "man · item0");
    h.workers.last().cancelled();
    h.frame();

    ASSERT_TRUE(h.app.render_all_summary);
    EXPECT_EQ(h.app.render_all_summary->not_started, (std::vector<std::string>{"man · item1"}));
    // "cape" has no line of its own and stays with the male body, which reported it. The female
    // note stands before that item's own warning, because it came in while the first item ran.
    // "man · item0" had no warnings and so has no entry.
    EXPECT_EQ(h.app.render_all_summary->warnings,
              (std::vector<LabelledWarnings>{{"man · body", {cape, "Waarschuwing: man"}},
                                             {"vrouw · body", {female, "Waarschuwing: vrouw"}},
                                             {"man · item1", {item1}}}));

    h.app.session.screen = session::Screen{session::Screen::ProjectHome, 0};
    h.frame();
    EXPECT_NE(h.ui.find("✔ female · body · warnings: 2"), nullptr);
    EXPECT_NE(h.ui.find("not started: male · item1 · warnings: 1"), nullptr);
    EXPECT_NE(h.ui.find("Recovery: completed render inprogress-3-1-male-item1 placed as male-item1-atlas after all"),
              nullptr);
}

TEST_F(Batch, TheSummaryCountsTheWarningsBeyondWhatTheListKept) {
    h.report.focused = true;
    h.app.start_render_all();
    for (std::size_t i = 0; i < render_job::kMaxWarnings + 3; ++i)
        h.workers.last().post({RenderEvent::Status{"Waarschuwing: x", 1, 10}});
    h.frame();
    h.workers.last().finish(dir / "p/renders/male-body-atlas");
    h.frame();
    h.workers.last().finish(dir / "p/renders/female-body-atlas");
    h.frame();
    ASSERT_TRUE(h.app.render_all_summary);
    // The female body gave no warnings and adds no entry, which also shows that the count of the
    // first item did not carry over to it.
    ASSERT_EQ(h.app.render_all_summary->warnings.size(), 1u);
    EXPECT_EQ(h.app.render_all_summary->warnings[0].warnings.size(), render_job::kMaxWarnings);
    // What did not fit in the list is kept as a number. The line on screen adds the two,
    // kMaxWarnings + 3, while the panel itself again draws only the first 200.
    EXPECT_EQ(h.app.render_all_summary->warnings[0].unlisted, 3u);

    h.app.session.screen = session::Screen{session::Screen::ProjectHome, 0};
    h.frame();
    EXPECT_NE(h.ui.find(fmt::format("✔ male · body · warnings: {}", render_job::kMaxWarnings + 3)), nullptr);
    EXPECT_NE(h.ui.find(fmt::format("… and {} more warnings", render_job::kMaxWarnings + 3 - 200)), nullptr);
}

// "Render alles" waits until neither a batch nor a single render runs.
TEST_F(Batch, RenderAllIsDisabledWhileABatchOrARenderRuns) {
    h.app.session.screen = session::Screen{session::Screen::ProjectHome, 0};
    struct Case {
        const char* what;
        bool batch;
        bool running;
    };
    // Between two items a batch exists while nothing is running, so looking at the running flag
    // alone would enable the button in the middle of a batch.
    const Case cases[] = {{"idle", false, false}, {"a batch between two items", true, false},
                          {"a single render", false, true}, {"a batch's render", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.app.render_all.reset();
        if (c.batch) h.app.render_all = RenderAll{};
        h.app.render_ui.running = c.running;
        h.frame();
        const ui::WidgetRecord* button = h.ui.find("Render all");
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->enabled, !c.batch && !c.running);
    }
}

TEST_F(Batch, ContinuesTheNewestUnblockedInterruptedRun) {
    // A run the worker would have left: render.json of this job's contract.
    Result<RenderJob> job = h.app.job_for(Sex::Male, false, 0);
    ASSERT_TRUE(job.ok()) << job.error();
    Result<production::Contract> contract = production::contract(*job);
    ASSERT_TRUE(contract.ok()) << contract.error();
    const fs::path run = job->output_dir / "inprogress-100-1-male-body";
    testing::write_file(run / "render.json", json::to_pretty(contract->json));
    // Stamps 100 and 50 differ in length: compared as text "50" would come after "100", so the
    // newest run is found only by comparing them as numbers.
    testing::write_file(job->output_dir / "inprogress-50-1-male-body" / "render.json", json::to_pretty(contract->json));

    // Leaves the male body as the only thing to render, so the single worker is the one whose run
    // is checked.
    h.app.session.project->project.female_model.reset();
    h.app.start_render_all();
    ASSERT_EQ(h.workers.size(), 1u);
    EXPECT_EQ(h.workers[0].resume, run);
}

}  // namespace
}  // namespace vtr::editor::test
