// The render worker's mailbox and preview slot, its event sink, and the cell
// loop against a stand-in GPU thread.
#include "render/production_worker.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "exportset/export_set.hpp"
#include "exportset/resume.hpp"
#include "exportset/run_fixture.hpp"
#include "project/digest.hpp"
#include "project/files.hpp"
#include "render/render_fixture.hpp"
#include "render/worker_fixture.hpp"
#include "support/bounded_child.hpp"
#include "support/patience.hpp"
#include "support/read_only_mount.hpp"
#include "support/testdata.hpp"
#include "support/watchdog.hpp"

namespace vtr::production {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventLog;
using testing::FakeGpu;
using testing::TempDir;

RenderEvent status(std::string text) { return RenderEvent{RenderEvent::Status{std::move(text), 0, 0}}; }
RenderEvent progress(std::string label) { return RenderEvent{RenderEvent::Progress{std::move(label), {}, 0, 0}}; }
RenderEvent note(std::string text) { return RenderEvent{RenderEvent::Status{std::move(text), 0, 0, true}}; }

std::vector<std::string> texts(const std::vector<RenderEvent>& events) {
    std::vector<std::string> out;
    for (const RenderEvent& e : events) {
        if (auto* s = std::get_if<RenderEvent::Status>(&e.what)) out.push_back("S:" + s->text);
        if (auto* p = std::get_if<RenderEvent::Progress>(&e.what)) out.push_back("P:" + p->label);
        if (auto* f = std::get_if<RenderEvent::Failed>(&e.what)) out.push_back("F:" + f->message);
        if (std::holds_alternative<RenderEvent::Cancelled>(e.what)) out.push_back("C");
        if (std::holds_alternative<RenderEvent::Finished>(e.what)) out.push_back("D");
    }
    return out;
}

// ---- Mailbox and preview slot ---------------------------------------------------------

TEST(Mailbox, KeepsOneEventPerSlotAndAProgressSupersedesTheStatusBeforeIt) {
    struct Case {
        std::vector<RenderEvent> published;
        std::vector<std::string> drained;
    };
    const Case cases[] = {
        {{status("A"), progress("P"), status("B")}, {"P:P", "S:B"}},
        {{status("A"), progress("P")}, {"P:P"}},
        {{status("A"), status("B")}, {"S:B"}},
        {{RenderEvent{RenderEvent::Failed{"eerste"}}, RenderEvent{RenderEvent::Cancelled{}}}, {"C"}},
        {{RenderEvent{RenderEvent::Finished{"/r"}}, status("A"), progress("P")}, {"P:P", "D"}},
        // Warnings and notes are never coalesced: every one arrives, in order,
        // before the status, and supersedes a status posted before it, one
        // still waiting when nothing follows them included.
        {{note("Herstel: a"), status("A"), note("Herstel: b"), progress("P"), status("B")},
         {"P:P", "S:Herstel: a", "S:Herstel: b", "S:B"}},
        {{status("A"), status("Waarschuwing: x")}, {"S:Waarschuwing: x"}},
        {{progress("P"), status("A"), note("Herstel: a")}, {"P:P", "S:Herstel: a"}},
        {{status("Waarschuwing: x"), progress("P")}, {"P:P", "S:Waarschuwing: x"}},
        {{status("A"), status("Waarschuwing: 1"), progress("P"), status("Waarschuwing: 2"), note("Herstel: c")},
         {"P:P", "S:Waarschuwing: 1", "S:Waarschuwing: 2", "S:Herstel: c"}},
        {{status("Waarschuwing: 1"), status("B")}, {"S:Waarschuwing: 1", "S:B"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Mailbox box;
        Mailbox shared = box;  // a copy reaches the same slots
        for (const RenderEvent& e : c.published) shared.publish(e);
        EXPECT_EQ(texts(box.drain()), c.drained);
        EXPECT_TRUE(box.drain().empty());
    }
}

TEST(Mailbox, WarningsBeyondWhatTheListKeepsAreOnlyCounted) {
    Mailbox box;
    for (std::size_t i = 0; i < render_job::kMaxWarnings + 3; ++i)
        box.publish(status(fmt::format("Waarschuwing: {}", i)));
    box.publish(note("Herstel: d"));
    box.publish(progress("P"));
    std::vector<RenderEvent> drained = box.drain();
    ASSERT_EQ(drained.size(), render_job::kMaxWarnings + 1);
    const auto& last = std::get<RenderEvent::Status>(drained.back().what);
    EXPECT_EQ(last.text, fmt::format("Waarschuwing: {}", render_job::kMaxWarnings - 1));
    EXPECT_EQ(last.unlisted, 4u);

    // The list keeps what it can and counts the rest, those the mailbox
    // counted included; a drained mailbox keeps warnings again.
    render_job::RenderUiState ui;
    ui.apply(status("Waarschuwing: eerder"));
    for (RenderEvent& e : drained) ui.apply(std::move(e));
    EXPECT_EQ(ui.warnings.size(), render_job::kMaxWarnings);
    EXPECT_EQ(ui.warnings.back(), fmt::format("Waarschuwing: {}", render_job::kMaxWarnings - 2));
    EXPECT_EQ(ui.unlisted_warnings, 5u);
    box.publish(status("Waarschuwing: later"));
    EXPECT_EQ(texts(box.drain()), std::vector<std::string>{"S:Waarschuwing: later"});
}

TEST(PreviewSlot, TakeReturnsTheNewestImageWithTheNumberPublished) {
    PreviewSlot slot;
    EXPECT_FALSE(slot.take());
    for (std::uint8_t i = 1; i <= 3; ++i) slot.publish(RgbaImage{1, 1, {i, i, i, 255}}, "beeld " + std::to_string(i));
    std::optional<PreviewTake> taken = slot.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->count, 3u);
    EXPECT_EQ(taken->label, "beeld 3");
    EXPECT_EQ(taken->image.bytes[0], 3);
    EXPECT_FALSE(slot.take());
    slot.publish(RgbaImage{1, 1, {9, 9, 9, 9}}, "opnieuw");
    EXPECT_EQ(slot.take()->count, 1u);
}

TEST(PreviewSlot, WantsAnImageOnlyWhileNoneWaits) {
    PreviewSlot slot;
    EXPECT_TRUE(slot.wanted());
    slot.publish(RgbaImage{1, 1, {1, 1, 1, 255}}, "beeld");
    EXPECT_FALSE(slot.wanted());
    ASSERT_TRUE(slot.take());
    EXPECT_TRUE(slot.wanted());
}

TEST(EventSink, PassImagesGoToThePreviewSlotAndOnlyOtherEventsRepaint) {
    Mailbox box;
    PreviewSlot slot;
    int repaints = 0;
    EventSink emit = event_sink(box, slot, [&] { ++repaints; });

    emit(RenderEvent{RenderEvent::Progress{"v · highres", RgbaImage{2, 1, std::vector<std::uint8_t>(8, 7)}, 4, 60}});
    EXPECT_EQ(repaints, 0);
    std::vector<RenderEvent> drained = box.drain();
    ASSERT_EQ(drained.size(), 1u);
    const auto& p = std::get<RenderEvent::Progress>(drained[0].what);
    EXPECT_FALSE(p.preview);
    EXPECT_EQ(p.label, "v · highres");
    EXPECT_EQ(p.index, 4u);
    std::optional<PreviewTake> image = slot.take();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->label, "v · highres");
    EXPECT_EQ(image->image.width, 2u);

    emit(progress("zonder beeld"));
    emit(status("status"));
    emit(RenderEvent{RenderEvent::Cancelled{}});
    EXPECT_EQ(repaints, 3);
    EXPECT_FALSE(slot.take());

    // Without a repaint handle the events still arrive.
    EventSink quiet = event_sink(box, slot, {});
    quiet(status("stil"));
    EXPECT_EQ(texts(box.drain()), (std::vector<std::string>{"P:zonder beeld", "S:stil", "C"}));
}

// ---- The cell loop ---------------------------------------------------------------------

// A run of a body render ready for the cell loop: the contract, its planned
// paths, a fresh run folder with its IO thread.
struct CellLoopTest : ::testing::Test {
    TempDir dir;
    fs::path run_dir = dir / "inprogress-1-1-male-body";
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    EventLog log;
    RunState run;

    // The strip body without clips: one bind-pose frame of 60 views.
    static RenderJob bind_pose_job() {
        RenderJob job = testing::body_job(testing::strip_body());
        job.body.clips.clear();
        return job;
    }

    void prepare(RenderJob job, io_queue::Checksums verified = {}) {
        fs::create_directory(run_dir);
        Result<Contract> contract = production::contract(std::move(job));
        ASSERT_TRUE(contract.ok()) << contract.error();
        run.contract = std::move(*contract);
        for (std::size_t i = 0; i < run.contract.job.body.clips.size(); ++i) {
            run.contract.job.body.clips[i].name = "render-clip-" + std::to_string(i);
        }
        Result<std::vector<std::string>> planned =
            planned_paths(run.contract.plan, run.contract.job.sex, run.contract.set);
        ASSERT_TRUE(planned.ok());
        run.planned = std::move(*planned);
        Result<resume::RunSession> session = resume::RunSession::fresh(run_dir);
        ASSERT_TRUE(session.ok()) << session.error();
        session->verified = verified;
        run.verified = verified;
        run.run_dir = run_dir;
        Result<io_queue::IoQueue> io = io_queue::IoQueue::start(std::move(*session), verified, cancel);
        ASSERT_TRUE(io.ok());
        run.io.emplace(std::move(*io));
    }

    // Runs the loop against a fake GPU and finishes the IO thread.
    Status render(FakeGpu::Answer answer = {}, std::size_t hold = 0, std::size_t* most_outstanding = nullptr,
                  EventSink sink = {}, PreviewWanted preview_wanted = {}) {
        auto [tx, rx] = channel::unbounded<GpuRequest>();
        FakeGpu gpu(std::move(rx), std::move(answer), hold);
        WorkerLinks links{std::move(tx), cancel, {}, sink ? std::move(sink) : log.sink(), std::move(preview_wanted)};
        Status st = run_cells(run, links);
        if (most_outstanding) *most_outstanding = gpu.most_outstanding();
        finish_io();
        return st;
    }

    void finish_io() {
        if (!run.io) return;
        Result<std::pair<resume::RunSession, io_queue::Checksums>> done =
            io_queue::IoQueue::finish(std::move(*run.io));
        run.io.reset();
        if (done) run.checksums = std::move(done->second);
    }
};

TEST_F(CellLoopTest, EveryViewBecomesFourPublishedFilesWithSixPassesOfEvents) {
    prepare(bind_pose_job());
    std::size_t most = 0;
    ASSERT_TRUE(render({}, 3, &most).ok());
    EXPECT_EQ(most, kMaxInflight);

    const Plan& plan = run.contract.plan;
    ASSERT_EQ(plan.passes, 360u);
    EXPECT_EQ(run.completed_passes, plan.passes);
    ASSERT_EQ(run.checksums.size(), plan.png_files);
    ASSERT_EQ(run.cells.size(), plan.png_files);
    for (const std::string& cell : run.planned) {
        const std::string on_disk = testing::read_file(resume::cell_path(run_dir, cell));
        EXPECT_EQ(std::string(run.cells.at(cell)->begin(), run.cells.at(cell)->end()), on_disk) << cell;
        EXPECT_EQ(run.checksums.at(cell), digest::sha256_hex(on_disk));
    }

    // The first view's events, as the table of passes gives them; the
    // requests of the next views are sent before it completes.
    const std::string v = "male body ·  f0/1 · p-60 y0";
    std::vector<std::string> lines = log.lines();
    std::vector<std::string> first;
    for (const std::string& l : lines) {
        if (l.find(v + " ") != std::string::npos) first.push_back(l);
    }
    EXPECT_EQ(first, (std::vector<std::string>{
                         "S 0 " + v + " · highres",
                         "P 0 " + v + " · highres",
                         "S 1 " + v + " · detail",
                         "P 1 " + v + " · detail",
                         "S 2 " + v + " · target-res / diffuse",
                         "S 2 " + v + " · diffuse",
                         "P 2 " + v + " · target-res / diffuse",
                         "S 3 " + v + " · depth",
                         "P 3 " + v + " · depth",
                         "S 4 " + v + " · normal",
                         "P 4 " + v + " · normal",
                         "S 5 " + v + " · specular",
                         "P 5 " + v + " · specular",
                     }));
    EXPECT_EQ(lines[1], "S 0 male body ·  f0/1 · p-60 y30 · highres");
    EXPECT_EQ(lines.back(), "P 359 male body ·  f0/1 · p60 y330 · specular");

    // Every event carries the plan's total; every progress its pass image.
    for (const RenderEvent& e : log.events()) {
        if (auto* p = std::get_if<RenderEvent::Progress>(&e.what)) {
            EXPECT_EQ(p->total, 360u);
            ASSERT_TRUE(p->preview);
            EXPECT_EQ(p->preview->bytes.size(), std::size_t{p->preview->width} * p->preview->height * 4);
        } else if (auto* s = std::get_if<RenderEvent::Status>(&e.what)) {
            EXPECT_EQ(s->total, 360u);
        }
    }
}

TEST_F(CellLoopTest, PassImagesAreBuiltOnlyWhileTheGuiWillTakeOne) {
    // Nobody takes the preview slot's image: after the first, every pass
    // still posts its event, but no image is built for it.
    prepare(bind_pose_job());
    Mailbox mailbox;
    PreviewSlot slot;
    const EventSink to_gui = event_sink(mailbox, slot, {});
    std::size_t images = 0, passes = 0;
    const EventSink counting = [&](RenderEvent e) {
        if (auto* p = std::get_if<RenderEvent::Progress>(&e.what)) {
            ++passes;
            images += p->preview ? 1 : 0;
        }
        to_gui(std::move(e));
    };
    ASSERT_TRUE(render({}, 0, nullptr, counting, [&] { return slot.wanted(); }).ok());
    EXPECT_EQ(passes, run.contract.plan.passes);
    EXPECT_EQ(images, 1u);
    std::optional<PreviewTake> shown = slot.take();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->count, 1u);
    EXPECT_EQ(shown->label, "male body ·  f0/1 · p-60 y0 · highres");
    EXPECT_TRUE(slot.wanted());
}

TEST_F(CellLoopTest, StoredMapsDecodeAsTheirKindsAndBinaryAlphaCutsOut) {
    RenderJob job = bind_pose_job();
    job.depth = DepthFormat{DepthEncoding::RgbPacked, 16};
    prepare(std::move(job));
    // Half coverage everywhere: cut out to nothing unless semi-transparency is kept.
    ASSERT_TRUE(render([](const Scene& scene, std::size_t) {
                    Buffers b = testing::covered_buffers(scene, 0.25f);
                    for (std::size_t i = 0; i < b.diffuse.size() / 4; ++i) {
                        if ((i / b.width + i) % 2 == 0) b.diffuse[i * 4 + 3] = b.normal[i * 4 + 3] = b.specular[i * 4 + 3] = 0;
                    }
                    return GpuReply(std::move(b));
                }).ok());
    const std::uint8_t kinds[4] = {export_set::kDiffuse, export_set::kDepth, export_set::kNormal, export_set::kSpecular};
    for (std::size_t m = 0; m < 4; ++m) {
        const auto& png = *run.cells.at(run.planned[m]);
        export_set::ExportResult<export_set::MapImage> map =
            export_set::decode_map_sized(png, kinds[m], 4, 4, 256, run.contract.job.depth);
        ASSERT_TRUE(map.ok()) << kSavedMaps[m] << ": " << map.error().message;
        if (m == 0) {
            const auto& rgba = std::get<export_set::Rgba8Image>(*map);
            for (std::size_t i = 3; i < rgba.bytes.size(); i += 4) EXPECT_TRUE(rgba.bytes[i] == 0 || rgba.bytes[i] == 255);
        }
    }
}

TEST_F(CellLoopTest, ViewsAllVerifiedAreCountedWithoutARequest) {
    RenderJob job = bind_pose_job();
    Result<Contract> c = contract(job);
    ASSERT_TRUE(c.ok());
    Result<std::vector<std::string>> planned = planned_paths(c->plan, Sex::Male, "body");
    io_queue::Checksums verified;
    for (const std::string& p : *planned) verified[p] = std::string(64, 'd');
    // One file of the last view is missing: that view alone is drawn again.
    verified.erase(planned->back());
    prepare(std::move(job), verified);

    auto [tx, rx] = channel::unbounded<GpuRequest>();
    std::size_t requests = 0;
    {
        FakeGpu gpu(std::move(rx));
        WorkerLinks links{std::move(tx), cancel, {}, log.sink()};
        ASSERT_TRUE(run_cells(run, links).ok());
        finish_io();
        requests = gpu.received();
    }
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(run.completed_passes, 360u);
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines[0], "S 6 male body ·  f0/1 · p-60 y0 · al aanwezig, checksums kloppen");
    EXPECT_EQ(lines[58], "S 354 male body ·  f0/1 · p60 y300 · al aanwezig, checksums kloppen");
    // Only the file that was not verified is kept in memory; the verified
    // ones keep their journaled digests.
    ASSERT_EQ(run.cells.size(), 1u);
    EXPECT_TRUE(run.cells.contains(planned->back()));
    EXPECT_EQ(run.checksums.size(), run.planned.size());
    EXPECT_EQ(run.checksums.at((*planned)[239 - 1]), std::string(64, 'd'));
    EXPECT_FALSE(fs::exists(resume::cell_path(run_dir, (*planned)[238])));
    EXPECT_TRUE(fs::exists(resume::cell_path(run_dir, planned->back())));
}

// A kept view's journaled count of clamped pixels is listed again, whether
// the view is kept by a resumed cell loop or its whole run was placed by
// recovery; a count beyond the view's 8x pixels is no count of that view
// (a damaged or foreign line) and is neither listed nor added to the total.
TEST_F(CellLoopTest, ARecordedClampedCountBeyondTheViewsPixelsIsNoRecordOfIt) {
    RenderJob job = bind_pose_job();
    job.framing.depth_range_milli = 3000;  // near 8.5, far 11.5
    const std::uint64_t pixels = std::uint64_t{kHighresScale} * kHighresScale * job.target_width * job.target_height;
    Result<Contract> c = contract(job);
    ASSERT_TRUE(c.ok());
    Result<std::vector<std::string>> planned = planned_paths(c->plan, Sex::Male, "body");
    ASSERT_TRUE(planned.ok());
    io_queue::Checksums verified;
    for (const std::string& p : *planned) verified[p] = std::string(64, 'd');
    // View n's count, journaled on its depth file.
    const std::uint64_t recorded[] = {pixels, pixels + 1, std::numeric_limits<std::uint64_t>::max(), 7};
    std::map<std::string, std::uint64_t> journaled;
    for (std::size_t n = 0; n < std::size(recorded); ++n) journaled[(*planned)[4 * n + 1]] = recorded[n];
    const auto view_warning = [](std::string_view view, std::uint64_t count) {
        return fmt::format(
            "Waarschuwing: male body ·  f0/1 · {} · {} highres-pixels buiten dieptebereik 8.50–11.50 m (geklemd)", view,
            count);
    };
    const std::vector<std::string> believed = {
        view_warning("p-60 y0", pixels), view_warning("p-60 y90", 7),
        fmt::format("Waarschuwing: diepte geklemd in 2 beelden ({} highres-pixels buiten het vaste bereik)",
                    pixels + 7)};
    const auto warnings = [](const std::vector<RenderEvent>& events) {
        std::vector<std::string> out;
        for (const RenderEvent& e : events) {
            if (auto* s = std::get_if<RenderEvent::Status>(&e.what); s && s->text.starts_with("Waarschuwing"))
                out.push_back(s->text);
        }
        return out;
    };

    // Kept by a resumed render's cell loop, which tells the total once the run is done.
    prepare(std::move(job), verified);
    run.recorded_clamped = journaled;
    ASSERT_TRUE(render().ok());
    std::vector<std::string> listed = warnings(log.events());
    if (std::optional<std::string> total = clamped_total_warning(run)) listed.push_back(*total);
    EXPECT_EQ(listed, believed);

    // Placed by recovery: nothing is drawn, the journal's counts are listed.
    run.kept_clamped_views = 0;
    run.kept_clamped_pixels = 0;
    run.recorded_clamped = journaled;
    EventLog placed;
    list_recorded_warnings(run, placed.sink());
    EXPECT_EQ(warnings(placed.events()), believed);
}

TEST_F(CellLoopTest, ClampedDepthOfCoveredPixelsIsCountedAndWarned) {
    RenderJob job = bind_pose_job();
    job.framing.depth_range_milli = 3000;  // near 8.5, far 11.5
    prepare(std::move(job));
    ASSERT_TRUE(render([](const Scene& scene, std::size_t index) {
                    Buffers b = testing::covered_buffers(scene);
                    if (index == 0) {
                        b.depth[0] = 1.0f;   // covered, at the far plane
                        b.depth[1] = 0.0f;   // covered, at the near plane
                        b.diffuse[2 * 4 + 3] = 0;
                        b.normal[2 * 4 + 3] = b.specular[2 * 4 + 3] = 0;
                        b.depth[2] = 1.0f;  // not covered: never counted
                    }
                    return GpuReply(std::move(b));
                }).ok());
    EXPECT_EQ(run.clamped_views, 1u);
    EXPECT_EQ(run.clamped_pixels, 2u);
    std::vector<std::string> warnings;
    for (const std::string& l : log.lines()) {
        if (l.find("Waarschuwing") != std::string::npos) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "S 0 Waarschuwing: male body ·  f0/1 · p-60 y0 · 2 highres-pixels buiten dieptebereik "
                            "8.50–11.50 m (geklemd)"}));
}

TEST_F(CellLoopTest, FailuresStopTheLoopWithTheirMessage) {
    struct Case {
        const char* name;
        FakeGpu::Answer answer;
        std::string message;
    };
    const Case cases[] = {
        {"GPU error", [](const Scene&, std::size_t i) { return i == 4 ? GpuReply(Err("productie-GL fout 0x502")) : GpuReply(testing::covered_buffers(Scene{{}, {}, {}, 32, 32})); },
         "productie-GL fout 0x502"},
        {"no context", [](const Scene&, std::size_t) { return GpuReply(Err(std::string(kNoGlContext))); },
         std::string(kNoGlContext)},
        {"bad buffers", [](const Scene& s, std::size_t) { Buffers b = testing::covered_buffers(s); b.depth.pop_back(); return GpuReply(std::move(b)); },
         "ongeldige GPU-mapafmetingen/data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir other;
        run_dir = other / "run";
        run = RunState{};
        prepare(bind_pose_job());
        Status st = render(c.answer);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.message);
    }
}

TEST_F(CellLoopTest, WithoutIoQueueOrGpuServiceTheLoopStops) {
    prepare(bind_pose_job());
    finish_io();
    auto [tx, rx] = channel::unbounded<GpuRequest>();
    WorkerLinks links{std::move(tx), cancel, {}, log.sink()};
    Status no_io = run_cells(run, links);
    ASSERT_FALSE(no_io.ok());
    EXPECT_EQ(no_io.error(), "IO-queue ontbreekt");

    TempDir other;
    run_dir = other / "run";
    run = RunState{};
    prepare(bind_pose_job());
    { channel::Receiver<GpuRequest> gone = std::move(rx); }
    Status closed = run_cells(run, links);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "GPU-service gesloten");
}

TEST_F(CellLoopTest, AReplyDroppedUnansweredStopsTheLoop) {
    prepare(bind_pose_job());
    auto [tx, rx] = channel::unbounded<GpuRequest>();
    std::thread gui([rx = std::move(rx)]() mutable {
        // Takes one request and drops it with its reply, like a GUI that exits.
        std::optional<GpuRequest> r = rx.recv();
    });
    WorkerLinks links{std::move(tx), cancel, {}, log.sink()};
    Status st = run_cells(run, links);
    gui.join();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error() == "GPU-service gestopt" || st.error() == "GPU-service gesloten") << st.error();
}

// The steps of the wait for a read-back, counted on the worker thread; the
// cancel is raised in the step numbered `cancel_at`.
struct ReplySteps {
    static inline std::atomic<std::size_t> steps{0};
    static inline std::atomic<std::chrono::milliseconds::rep> step_ms{0};
    static inline std::atomic<std::atomic<bool>*> cancel{nullptr};
    static inline std::size_t cancel_at = 0;

    ReplySteps(const CancelFlag& flag, std::size_t at) {
        steps = 0;
        cancel = flag.get();
        cancel_at = at;
        before_reply_step = &seen;
    }
    ~ReplySteps() { before_reply_step = nullptr; }
    ReplySteps(const ReplySteps&) = delete;
    ReplySteps& operator=(const ReplySteps&) = delete;

    static void seen(std::chrono::milliseconds step) {
        step_ms = step.count();
        if (++steps == cancel_at) cancel.load()->store(true);
    }
};

TEST_F(CellLoopTest, CancelWhileWaitingEndsWithinAStepWithoutAwaitingTheRest) {
    prepare(bind_pose_job());
    // Requests nobody answers: every step of the wait for the oldest view
    // ends empty. The cancel comes in the second step, so the loop has shown
    // it waits on without one; counted steps, not a clock, say it stops after
    // the step the cancel came in, whatever the machine's load.
    auto [tx, rx] = channel::unbounded<GpuRequest>();
    const ReplySteps counted(cancel, 2);
    WorkerLinks links{std::move(tx), cancel, {}, log.sink()};
    const Status st = [&] {
        testing::Watchdog watchdog("a loop waiting for a read-back after its cancel", testing::kPatienceSeconds);
        return run_cells(run, links);
    }();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "geannuleerd");
    EXPECT_EQ(ReplySteps::steps.load(), 2u) << "the wait went on for steps after the cancel";
    EXPECT_EQ(ReplySteps::step_ms.load(), 100);
    // The views in flight were sent, and none after the cancel.
    std::size_t sent = 0;
    while (rx.try_recv()) ++sent;
    EXPECT_EQ(sent, kMaxInflight);
    EXPECT_EQ(run.completed_passes, 0u);
}

TEST_F(CellLoopTest, ClipsWithEqualNamesKeepTheirOwnAnimations) {
    // "bend" and "hop" both named "bend": each still renders its own motion.
    RenderJob job = testing::body_job(testing::strip_body());
    job.fps = 2;
    job.body.clips.resize(2);
    job.body.clips[1].name = "bend";
    prepare(std::move(job));
    ASSERT_EQ(run.contract.plan.clips[1].token, "clip001-bend");
    std::mutex mutex;
    std::map<std::size_t, std::vector<Vec3>> poses;  // request index -> first draw's positions
    ASSERT_TRUE(render([&](const Scene& scene, std::size_t index) {
                    std::lock_guard lock(mutex);
                    if (!scene.draws.empty()) poses[index] = *scene.draws[0].positions;
                    return GpuReply(testing::covered_buffers(scene));
                }).ok());
    EXPECT_EQ(run.completed_passes, run.contract.plan.passes);
    // Frame 1 (t = 0.5 s) of clip 0 is view 60; of clip 1 view 120 + 60.
    ASSERT_TRUE(poses.contains(60) && poses.contains(180));
    EXPECT_NE(poses[60], poses[180]);
    EXPECT_NE(poses[0], poses[60]);
    const std::string& last = run.planned.back();
    EXPECT_NE(last.find("clip001-bend"), std::string::npos) << last;
}

// ---- The worker ------------------------------------------------------------------------

// Runs of the worker on this thread against a stand-in GPU thread.
std::map<std::string, std::string> folder_digests(const fs::path& folder);

struct WorkerTest : ::testing::Test {
    TempDir dir;
    fs::path output = dir / "renders";
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    EventLog log;
    std::size_t requests = 0;

    RenderJob bind_pose_job() {
        RenderJob job = testing::body_job(testing::strip_body());
        job.body.clips.clear();
        job.output_dir = output;
        return job;
    }

    Status execute(RenderJob job, std::optional<fs::path> resume_run = std::nullopt, FakeGpu::Answer answer = {},
                   std::function<void(const RenderEvent&)> watch = {}) {
        auto [tx, rx] = channel::unbounded<GpuRequest>();
        FakeGpu gpu(std::move(rx), std::move(answer));
        EventSink record = log.sink();
        EventSink sink = [&](RenderEvent e) {
            if (watch) watch(e);
            record(std::move(e));
        };
        Status st = execute_target(std::move(job), resume_run, std::move(tx), cancel, {}, sink);
        requests = gpu.received();
        return st;
    }

    std::vector<std::string> entries(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::optional<fs::path> run_folder() const {
        for (const fs::directory_entry& e : fs::directory_iterator(output)) {
            if (e.path().filename().string().starts_with("inprogress-")) return e.path();
        }
        return std::nullopt;
    }

    // Renders the bind-pose job until the GPU has been asked for view `view`,
    // cancels it there and gives the interrupted run's folder; the cancel flag
    // is lowered again for the render that follows.
    std::optional<fs::path> interrupted_at(std::size_t view) {
        Status cancelled = execute(bind_pose_job(), std::nullopt, [&](const Scene& scene, std::size_t index) {
            if (index == view) cancel->store(true);
            return GpuReply(testing::covered_buffers(scene));
        });
        EXPECT_EQ(cancelled.ok() ? std::string() : cancelled.error(), "geannuleerd");
        cancel->store(false);
        return run_folder();
    }

    // Renders the bind-pose job, never interrupted, into a folder of its
    // own and gives the digests of its set; nothing when it failed.
    std::optional<std::map<std::string, std::string>> reference_render(FakeGpu::Answer answer = {}) {
        RenderJob job = bind_pose_job();
        job.output_dir = dir / "reference";
        if (!execute(std::move(job), std::nullopt, std::move(answer)).ok()) return std::nullopt;
        return folder_digests(dir / "reference" / "male-body-atlas");
    }

    // Runs `render` in a child process that is to kill itself with SIGKILL,
    // as the editor's process dies; fails when the child ended otherwise.
    static ::testing::AssertionResult killed_in_child(const std::function<void()>& render) {
        const pid_t child = ::fork();
        if (child < 0) return ::testing::AssertionFailure() << "no child: " << std::strerror(errno);
        if (child == 0) {
            ::alarm(testing::kPatienceSeconds);
            render();
            ::_exit(1);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "the child was lost";
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the child ended with status " << status;
    }

    std::optional<fs::path> finished_path() const {
        std::vector<RenderEvent> events = log.events();
        if (events.empty()) return std::nullopt;
        if (auto* f = std::get_if<RenderEvent::Finished>(&events.back().what)) return f->result;
        return std::nullopt;
    }

    bool has_status(std::string_view text) const {
        for (const std::string& l : log.lines()) {
            if (l.ends_with(text)) return true;
        }
        return false;
    }
};

// The digests of a result folder's atlases and descriptor.
std::map<std::string, std::string> folder_digests(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        out[e.path().filename().string()] = digest::sha256_hex(testing::read_file(e.path()));
    }
    return out;
}

TEST_F(WorkerTest, FreshBodyRenderEndsInAVerifiedResultFolderAndNothingElse) {
    // While the atlases are written the run stays locked against other renders.
    std::optional<bool> locked_while_finishing;
    ASSERT_TRUE(execute(bind_pose_job(), std::nullopt, {}, [&](const RenderEvent& e) {
                    auto* s = std::get_if<RenderEvent::Status>(&e.what);
                    if (s && s->text.starts_with("atlas") && !locked_while_finishing) {
                        locked_while_finishing = resume::is_locked(*run_folder());
                    }
                }).ok());
    EXPECT_EQ(locked_while_finishing, true);
    const fs::path result = output / "male-body-atlas";
    EXPECT_EQ(finished_path(), result);
    EXPECT_EQ(entries(output), (std::vector<std::string>{"male-body-atlas"}));
    EXPECT_EQ(entries(result), (std::vector<std::string>{"male-body-atlas.vtda", "male-body-depth-atlas.png",
                                                         "male-body-diffuse-atlas.png", "male-body-normal-atlas.png",
                                                         "male-body-specular-atlas.png"}));
    export_set::ExportResult<export_set::ExportRun> run = export_set::ExportRun::open(result);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->complete.passes, 360u);
    EXPECT_EQ(run->complete.png_sha256.size(), 240u);
    ASSERT_EQ(run->render.clips.size(), 1u);
    EXPECT_EQ(run->render.clips[0].token, "clip000-bind");
    EXPECT_EQ(requests, 60u);
}

TEST_F(WorkerTest, AnotherFolderInTheOutputFoldersPlaceGetsNeitherRunNorResult) {
    // The render is asked for one output folder; another folder renamed into
    // its place before the worker starts gets no run, and one put there while
    // the views are drawn gets no result: the run stays, resumable, in the
    // folder it was made in.
    const fs::path away = dir / "renders-away";
    const auto swap = [&] {
        fs::rename(output, away);
        fs::create_directories(output);
        // The run keeps its name in the new folder, so only the folder's identity tells.
        for (const fs::directory_entry& e : fs::directory_iterator(away))
            fs::create_directory_symlink(e.path(), output / e.path().filename());
    };
    const std::string replaced =
        fmt::format("de uitvoermap {} is niet meer de map waarvoor de render is gestart; ", output.string());
    struct Case {
        const char* what;
        std::optional<std::size_t> at_view;  // none: before the worker starts
        std::string message;
    };
    const Case cases[] = {
        {"before the worker starts", std::nullopt, replaced + "er is niets geschreven"},
        {"while the views are drawn", 0, replaced + "het resultaat is niet geplaatst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(output);
        fs::remove_all(away);
        fs::create_directories(output);
        RenderJob job = bind_pose_job();
        job.output_folder = files::identity_of(files::open_folder(output)->fd);
        if (!c.at_view) swap();

        Status st = execute(std::move(job), std::nullopt, [&](const Scene& scene, std::size_t index) {
            if (index == c.at_view) swap();
            return GpuReply(testing::covered_buffers(scene));
        });
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.message);
        for (const fs::directory_entry& e : fs::directory_iterator(output)) {
            EXPECT_TRUE(e.is_symlink()) << e.path();
        }
        const std::vector<std::string> kept = entries(away);
        EXPECT_EQ(kept.size(), c.at_view ? 1u : 0u);
        if (!kept.empty()) {
            EXPECT_TRUE(fs::exists(away / kept[0] / "render.json"));
            EXPECT_FALSE(resume::is_locked(away / kept[0]));
        }
    }
}

TEST_F(WorkerTest, ContractRefusalPostsFailedAndCreatesNoFolder) {
    RenderJob job = bind_pose_job();
    job.fps = 0;
    RenderThread thread = spawn_target(std::move(job), std::nullopt, {});
    std::vector<RenderEvent> events;
    while (!thread.finished->load()) std::this_thread::sleep_for(1ms);
    events = thread.mailbox.drain();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<RenderEvent::Failed>(events[0].what));
    EXPECT_EQ(std::get<RenderEvent::Failed>(events[0].what).message, "fps moet 1–240 zijn");
    EXPECT_FALSE(fs::exists(output));
}

// On a read-only mount the render does not start and says so, naming the
// output folder rather than the hidden run folder it would have made. The
// editor's tests show the same message wherever the system refuses the mount.
TEST_F(WorkerTest, OnAReadOnlyMountTheRenderSaysItDidNotStart) {
    fs::create_directories(output);
    const testing::ChildOutcome outcome = testing::run_bounded([&] {
        if (std::string why = testing::mount_read_only(output); !why.empty()) return testing::kNoMount + why;
        Status st = execute(bind_pose_job());
        return st ? std::string("rendered") : st.error();
    });
    ASSERT_TRUE(outcome.exited);
    if (outcome.message.starts_with(testing::kNoMount)) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.message,
              fmt::format("de uitvoermap {} staat op een alleen-lezen bestandssysteem; de render is niet gestart",
                          output.string()));
    EXPECT_TRUE(fs::is_empty(output));
}

TEST_F(WorkerTest, PartsThatDoNotFitTheBodyFailBeforeAnyFolderIsMade) {
    // Bones chosen on another rig: every view would fail, so no run may be left to resume.
    RenderJob job = testing::equipment_job(testing::strip_body());
    job.output_dir = output;
    job.equipment->rigs[0]->rest_world[0][12] += 1.0f;
    Status st = execute(std::move(job));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "rig wijkt af: kies de botten opnieuw voor dit lichaam");
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(requests, 0u);
}

TEST_F(WorkerTest, CellLoopFailureLeavesItsMarker) {
    Status st = execute(bind_pose_job(), std::nullopt, [&](const Scene& scene, std::size_t index) {
        return index < 5 ? GpuReply(testing::covered_buffers(scene)) : GpuReply(Err("productie-GL fout 0x502"));
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "productie-GL fout 0x502");
    std::optional<fs::path> run = run_folder();
    ASSERT_TRUE(run);
    EXPECT_EQ(testing::read_file(*run / "failed.json"),
              "{\n  \"attempt\": 0,\n  \"completed_passes\": 30,\n  \"error\": \"productie-GL fout 0x502\",\n"
              "  \"png_files\": 240,\n  \"png_files_done\": 20,\n  \"total_passes\": 360\n}");
    EXPECT_FALSE(fs::exists(*run / "cancelled.json"));
    EXPECT_FALSE(resume::is_locked(*run));
}

TEST_F(WorkerTest, TheSameFailureAfterACancelLeavesACancelMarker) {
    for (bool cancel_first : {false, true}) {
        SCOPED_TRACE(cancel_first);
        fs::remove_all(output);
        cancel->store(false);
        // The GUI side is gone; the cancel comes while the first view is prepared.
        auto [tx, rx] = channel::unbounded<GpuRequest>();
        { channel::Receiver<GpuRequest> gone = std::move(rx); }
        EventSink sink = [&](RenderEvent e) {
            if (auto* s = std::get_if<RenderEvent::Status>(&e.what); s && s->text.ends_with("· highres") && cancel_first) {
                cancel->store(true);
            }
        };
        Status st = execute_target(bind_pose_job(), std::nullopt, std::move(tx), cancel, {}, sink);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "GPU-service gesloten");
        std::optional<fs::path> run = run_folder();
        ASSERT_TRUE(run);
        EXPECT_EQ(testing::read_file(*run / (cancel_first ? "cancelled.json" : "failed.json")),
                  "{\n  \"attempt\": 0,\n  \"completed_passes\": 0,\n  \"error\": \"GPU-service gesloten\",\n"
                  "  \"png_files\": 240,\n  \"png_files_done\": 0,\n  \"total_passes\": 360\n}");
        EXPECT_FALSE(fs::exists(*run / (cancel_first ? "failed.json" : "cancelled.json")));
    }
}

TEST_F(WorkerTest, CancelledRunResumesIntoTheSetOfAnUninterruptedOne) {
    // The uninterrupted render, in a folder of its own.
    const std::optional<std::map<std::string, std::string>> reference = reference_render();
    ASSERT_TRUE(reference);

    std::optional<fs::path> run = interrupted_at(25);
    ASSERT_TRUE(run);
    EXPECT_NE(testing::read_file(*run / "cancelled.json").find("\"error\": \"geannuleerd\""), std::string::npos);

    ASSERT_TRUE(execute(bind_pose_job(), *run).ok());
    EXPECT_TRUE(has_status("Controle bestaande uitvoer: 240/240 PNG's"));
    EXPECT_LT(requests, 60u);
    EXPECT_EQ(folder_digests(output / "male-body-atlas"), *reference);
    EXPECT_EQ(entries(output), (std::vector<std::string>{"male-body-atlas"}));
}

// Every view draws a number of its covered pixels of its own beyond the
// depth range, so each view's warning is told apart by its count.
GpuReply clamping(const Scene& scene, std::size_t) {
    Buffers b = testing::covered_buffers(scene);
    std::uint32_t mix = 2166136261u;  // FNV-1a over the view matrix: the same view, the same count
    for (const float v : scene.view) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        mix = (mix ^ bits) * 16777619u;
    }
    std::fill_n(b.depth.begin(), 1 + mix % 97, 1.0f);
    return GpuReply(std::move(b));
}

// The progress state the editor keeps of the events from `from` on.
render_job::RenderUiState ui_of(const std::vector<RenderEvent>& events, std::size_t from) {
    render_job::RenderUiState ui;
    for (std::size_t i = from; i < events.size(); ++i) ui.apply(events[i]);
    return ui;
}

// A render killed while it drew, as the editor is when its process dies:
// resumed, it lists every view's warning and the total, in render order,
// just as the render that was never interrupted; a run whose journal keeps
// no warnings (an older one) resumes all the same, listing what it draws.
TEST_F(WorkerTest, AKilledRunResumesListingTheWarningsOfAnUninterruptedOne) {
    const std::optional<std::map<std::string, std::string>> reference_set = reference_render(clamping);
    ASSERT_TRUE(reference_set);
    const render_job::RenderUiState reference = ui_of(log.events(), 0);
    ASSERT_EQ(reference.warnings.size(), 61u);
    ASSERT_TRUE(reference.warnings.back().starts_with("Waarschuwing: diepte geklemd in 60 beelden ("));

    Result<Contract> c = contract(bind_pose_job());
    ASSERT_TRUE(c.ok());
    const std::vector<std::string> planned = *planned_paths(c->plan, Sex::Male, "body");
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "a journal without warnings" : "as the kill left it, but for a lost file");
        fs::remove_all(output);
        ASSERT_TRUE(killed_in_child([&] {
            (void)execute(bind_pose_job(), std::nullopt, [](const Scene& scene, std::size_t index) {
                if (index == 30) ::kill(::getpid(), SIGKILL);
                return clamping(scene, index);
            });
        }));
        std::optional<fs::path> run = run_folder();
        ASSERT_TRUE(run);
        if (older) {
            // As a version that kept no warnings journaled it.
            const std::string lines = testing::read_file(*run / "progress.jsonl");
            testing::write_file(*run / "progress.jsonl",
                                std::regex_replace(lines, std::regex(",\"clamped_highres_pixels\":[0-9]+"), ""));
        } else {
            // Redrawn while the views after it are kept: its warning still comes first.
            ASSERT_TRUE(fs::remove(resume::cell_path(*run, planned[4 * 2 + 2])));
        }

        const std::size_t from = log.events().size();
        ASSERT_TRUE(execute(bind_pose_job(), *run, clamping).ok());
        ASSERT_GT(requests, 0u);
        ASSERT_LT(requests, 60u) << "the views journaled before the kill are kept";
        const render_job::RenderUiState resumed = ui_of(log.events(), from);
        EXPECT_EQ(folder_digests(output / "male-body-atlas"), *reference_set);
        if (!older) {
            EXPECT_EQ(resumed.warnings, reference.warnings);
            continue;
        }
        // Only the views drawn again warn, in render order, and the total counts them.
        ASSERT_EQ(resumed.warnings.size(), requests + 1);
        auto at = reference.warnings.begin();
        for (std::size_t i = 0; i < requests; ++i) {
            at = std::find(at, reference.warnings.end(), resumed.warnings[i]);
            ASSERT_NE(at, reference.warnings.end()) << resumed.warnings[i];
        }
        EXPECT_TRUE(
            resumed.warnings.back().starts_with(fmt::format("Waarschuwing: diepte geklemd in {} beelden (", requests)))
            << resumed.warnings.back();
    }
}

// A render killed in its finishing, once its run is complete: the next
// render of that set places the run by recovery, draws nothing and lists the
// recovery's note and then every view's warning and the total, as the render
// that was never interrupted did. A render of the other sex that ran the
// recovery tells the note as of the set it placed, and lists none of that
// set's warnings as its own.
TEST_F(WorkerTest, ARunKilledInItsFinishingIsPlacedListingTheWarningsOfAnUninterruptedOne) {
    const std::optional<std::map<std::string, std::string>> reference_set = reference_render(clamping);
    ASSERT_TRUE(reference_set);
    const render_job::RenderUiState reference = ui_of(log.events(), 0);
    ASSERT_EQ(reference.warnings.size(), 61u);

    for (const Sex next : {Sex::Male, Sex::Female}) {
        SCOPED_TRACE(sex_name(next));
        fs::remove_all(output);
        // The total is told once complete.json is written, before the run is placed.
        ASSERT_TRUE(killed_in_child([&] {
            (void)execute(bind_pose_job(), std::nullopt, clamping, [](const RenderEvent& e) {
                auto* s = std::get_if<RenderEvent::Status>(&e.what);
                if (s && s->text.starts_with("Waarschuwing: diepte geklemd in")) ::kill(::getpid(), SIGKILL);
            });
        }));
        std::optional<fs::path> run = run_folder();
        ASSERT_TRUE(run && fs::exists(*run / "complete.json"));
        const std::string note =
            fmt::format("Herstel: voltooide render {} alsnog geplaatst als male-body-atlas", run->filename().string());

        RenderJob job = bind_pose_job();
        job.sex = next;
        const std::size_t from = log.events().size();
        ASSERT_TRUE(execute(std::move(job), std::nullopt, clamping).ok());
        const render_job::RenderUiState ui = ui_of(log.events(), from);
        EXPECT_EQ(folder_digests(output / "male-body-atlas"), *reference_set);
        ASSERT_FALSE(ui.warnings.empty());
        EXPECT_EQ(ui.warnings.front(), note);
        const std::vector<std::string> after_note(ui.warnings.begin() + 1, ui.warnings.end());
        if (next == Sex::Male) {
            EXPECT_EQ(requests, 0u);
            EXPECT_EQ(after_note, reference.warnings);
            EXPECT_TRUE(ui.other_sets.empty());
            continue;
        }
        // The female render draws and warns of its own views alone.
        EXPECT_EQ(requests, 60u);
        EXPECT_EQ(ui.other_sets, (std::vector<std::pair<std::size_t, render_job::RenderedSet>>{
                                     {0, render_job::RenderedSet{Sex::Male, "body"}}}));
        ASSERT_EQ(after_note.size(), reference.warnings.size());
        for (const std::string& warning : after_note)
            EXPECT_TRUE(warning.starts_with("Waarschuwing: female body") ||
                        warning.starts_with("Waarschuwing: diepte geklemd in 60 beelden"))
                << warning;
    }
}

TEST_F(WorkerTest, ViewWithSomeFilesVerifiedKeepsThemWhenItsNewPixelsDiffer) {
    std::optional<fs::path> run = interrupted_at(10);
    ASSERT_TRUE(run);
    // The first view lost its normal map (as if killed between its files).
    Result<Contract> c = contract(bind_pose_job());
    Result<std::vector<std::string>> planned = planned_paths(c->plan, Sex::Male, "body");
    ASSERT_TRUE(fs::remove(resume::cell_path(*run, (*planned)[2])));

    // Another driver draws that view again in other colours: the verified
    // diffuse, depth and specular files stay and the atlases still verify.
    cancel->store(false);
    ASSERT_TRUE(execute(bind_pose_job(), *run, [](const Scene& scene, std::size_t) {
                    Buffers b = testing::covered_buffers(scene);
                    for (std::size_t i = 0; i < b.diffuse.size(); i += 4) b.diffuse[i] = 10;
                    return GpuReply(std::move(b));
                }).ok());
    export_set::ExportResult<export_set::ExportRun> result = export_set::ExportRun::open(output / "male-body-atlas");
    ASSERT_TRUE(result.ok()) << result.error().message;
}

TEST_F(WorkerTest, APublicationFailureStopsTheRenderWithinTheViewsAlreadyUnderWay) {
    // View k's diffuse file cannot be published: its checkpoint name is taken.
    constexpr std::size_t k = 5;
    Result<Contract> c = contract(bind_pose_job());
    Result<std::vector<std::string>> planned = planned_paths(c->plan, Sex::Male, "body");
    Status st = execute(bind_pose_job(), std::nullopt, {}, [&](const RenderEvent& e) {
        auto* s = std::get_if<RenderEvent::Status>(&e.what);
        if (!s || !s->text.ends_with("· highres") || s->done != 0) return;
        testing::write_file(resume::cell_path(*run_folder(), (*planned)[4 * k]), "taken");
    });
    ASSERT_FALSE(st.ok());
    // The message names the file in full: which run, which output folder.
    EXPECT_EQ(st.error(), "checkpoint " + resume::cell_path(*run_folder(), (*planned)[4 * k]).string() +
                              " schrijven: File exists (os error 17)");
    // Drawn at most: views 0..k, the queue's places, the view that was being
    // submitted, those in flight and the one sent before it was submitted.
    EXPECT_LE(requests, k + 1 + io_queue::kQueueCapacity + 1 + kMaxInflight + 1);
    std::optional<fs::path> run = run_folder();
    ASSERT_TRUE(run);
    EXPECT_NE(testing::read_file(*run / "failed.json").find("File exists"), std::string::npos);
}

TEST_F(WorkerTest, FileSystemFailuresSayTheStepAndThePlace) {
    testing::write_file(dir / "a file", "");
    struct Case {
        const char* name;
        fs::path output;
        std::optional<fs::path> resume_run;
        std::string message;
    };
    const fs::path missing_run = output / "inprogress-404-1-male-body";
    const Case cases[] = {
        {"output folder below a file", dir / "a file" / "renders", std::nullopt,
         "uitvoermap " + (dir / "a file" / "renders").string() + " maken: Not a directory (os error 20)"},
        {"output folder is a file", dir / "a file", std::nullopt,
         "uitvoermap " + (dir / "a file").string() + " maken: Not a directory (os error 20)"},
        {"run to resume is gone", output, missing_run,
         "runmap " + missing_run.string() + " openen: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderJob job = bind_pose_job();
        job.output_dir = c.output;
        Status st = execute(std::move(job), c.resume_run);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.message);
    }
}

TEST_F(WorkerTest, TemporariesACrashLeftNeverReachTheResult) {
    std::optional<fs::path> run = interrupted_at(20);
    ASSERT_TRUE(run);
    // What killed writers leave: half cells in the tree, half records and
    // atlases at the top, and a quarantine copy, which is kept.
    Result<Contract> c = contract(bind_pose_job());
    Result<std::vector<std::string>> planned = planned_paths(c->plan, Sex::Male, "body");
    const fs::path cell = resume::cell_path(*run, (*planned)[100]);
    testing::write_file(production::temporary_path(cell, 4711, 0), "half a cell");
    testing::write_file(production::temporary_path(resume::cell_path(*run, (*planned)[0]), 4711, 1), "another");
    testing::write_file(*run / "render.part-4711-2", "{");
    testing::write_file(*run / "male-body-diffuse-atlas.part-4711-3", "half an atlas");
    testing::write_file(*run / "p-60_y000_diffuse.png.corrupt-a000-0", "moved aside");

    cancel->store(false);
    ASSERT_TRUE(execute(bind_pose_job(), *run).ok());
    EXPECT_EQ(entries(output / "male-body-atlas"),
              (std::vector<std::string>{"male-body-atlas.vtda", "male-body-depth-atlas.png",
                                        "male-body-diffuse-atlas.png", "male-body-normal-atlas.png",
                                        "male-body-specular-atlas.png", "p-60_y000_diffuse.png.corrupt-a000-0"}));
}

TEST_F(WorkerTest, RunCancelledWhileWritingAtlasesResumesWithoutRendering) {
    Status st = execute(bind_pose_job(), std::nullopt, {}, [&](const RenderEvent& e) {
        if (auto* s = std::get_if<RenderEvent::Status>(&e.what); s && s->text.starts_with("atlas")) cancel->store(true);
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "geannuleerd");
    std::optional<fs::path> run = run_folder();
    ASSERT_TRUE(run);
    EXPECT_FALSE(fs::exists(*run / "cancelled.json"));
    EXPECT_FALSE(fs::exists(*run / "failed.json"));

    cancel->store(false);
    ASSERT_TRUE(execute(bind_pose_job(), *run).ok());
    EXPECT_EQ(requests, 0u);
    EXPECT_TRUE(has_status("male body ·  f0/1 · p60 y330 · al aanwezig, checksums kloppen"));
    export_set::ExportResult<export_set::ExportRun> result = export_set::ExportRun::open(output / "male-body-atlas");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->complete.passes, 360u);
    EXPECT_EQ(result->complete.png_sha256.size(), 240u);
}

TEST_F(WorkerTest, AFinishedRunOfThisContractIsPlacedAndNotDrawnAgain) {
    // A render whose finish fails after complete.json: a quarantine copy in a
    // cell tree cannot be moved out under any name.
    const std::string blocked = std::string(240, 'x') + ".corrupt-a001-0";
    Status st = execute(bind_pose_job(), std::nullopt, {}, [&](const RenderEvent& e) {
        auto* s = std::get_if<RenderEvent::Status>(&e.what);
        if (!s || !s->text.starts_with("atlas") || fs::exists(*run_folder() / blocked)) return;
        testing::write_file(resume::cell_path(*run_folder(), "raw files/x/" + blocked), "copy");
        testing::write_file(*run_folder() / blocked, "taken");
    });
    ASSERT_FALSE(st.ok());
    std::optional<fs::path> run = run_folder();
    ASSERT_TRUE(run && fs::exists(*run / "complete.json") && fs::exists(*run / "render.json"));
    fs::remove(*run / blocked);

    // The next render of the same job places it and draws nothing.
    ASSERT_TRUE(execute(bind_pose_job()).ok());
    EXPECT_EQ(requests, 0u);
    EXPECT_EQ(finished_path(), output / "male-body-atlas");
    EXPECT_TRUE(has_status(fmt::format("Herstel: voltooide render {} alsnog geplaatst als male-body-atlas",
                                       run->filename().string())));
    EXPECT_EQ(entries(output), (std::vector<std::string>{"male-body-atlas"}));

    // A run killed after stripping knows its contract from its descriptor.
    fs::rename(output / "male-body-atlas", output / "inprogress-9-1-male-body");
    ASSERT_TRUE(execute(bind_pose_job()).ok());
    EXPECT_EQ(requests, 0u);
    EXPECT_EQ(finished_path(), output / "male-body-atlas");

    // Another contract is rendered anew over the placed result.
    fs::rename(output / "male-body-atlas", output / "inprogress-9-1-male-body");
    RenderJob other = bind_pose_job();
    other.target_width = 8;
    ASSERT_TRUE(execute(std::move(other)).ok());
    EXPECT_EQ(requests, 60u);
    export_set::ExportResult<export_set::ExportRun> result = export_set::ExportRun::open(output / "male-body-atlas");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->render.target[0], 8u);
}

TEST_F(WorkerTest, EveryRecoveryNoteReachesTheWarningsList) {
    testing::write_file(output / ".replaced-male-cape-atlas-1" / "male-cape-atlas.vtda", "old cape");
    testing::write_file(output / ".replaced-female-body-atlas-2" / "female-body-atlas.vtda", "old body");
    fs::create_directories(output / "inprogress-5-1-male-body");
    // The editor drains the mailbox only once the render is over.
    Mailbox box;
    PreviewSlot slot;
    EventSink sink = event_sink(box, slot, {});
    auto [tx, rx] = channel::unbounded<GpuRequest>();
    FakeGpu gpu(std::move(rx));
    ASSERT_TRUE(execute_target(bind_pose_job(), std::nullopt, std::move(tx), cancel, {}, sink).ok());
    render_job::RenderUiState ui;
    for (RenderEvent& e : box.drain()) ui.apply(std::move(e));
    EXPECT_EQ(ui.warnings, (std::vector<std::string>{"Herstel: vorige resultaatmap female-body-atlas hersteld",
                                                     "Herstel: vorige resultaatmap male-cape-atlas hersteld",
                                                     "Oude onvoltooide render verwijderd: inprogress-5-1-male-body"}));
    EXPECT_EQ(ui.result, output / "male-body-atlas");
}

TEST_F(WorkerTest, FreshRunDiscardsAbandonedRunsButNotALockedOne) {
    fs::create_directories(output / "inprogress-5-1-male-body");
    fs::create_directories(output / "inprogress-6-1-male-body");
    fs::create_directories(output / "inprogress-7-1-female-body");
    Result<files::UniqueFd> held = resume::lock_run(output / "inprogress-6-1-male-body");
    ASSERT_TRUE(held.ok());

    ASSERT_TRUE(execute(bind_pose_job()).ok());
    EXPECT_TRUE(has_status("Oude onvoltooide render verwijderd: inprogress-5-1-male-body"));
    EXPECT_EQ(entries(output), (std::vector<std::string>{"inprogress-6-1-male-body", "inprogress-7-1-female-body",
                                                         "male-body-atlas"}));
}

// Two renders of one job started together while a finished run of it waits
// to be placed: the render that finds another instance placing it waits for
// that and draws nothing.
TEST_F(WorkerTest, ARunAnotherInstanceIsPlacingIsWaitedForNotDrawnAgain) {
    ASSERT_TRUE(execute(bind_pose_job()).ok());
    // Finished and stripped, its promotion cut short.
    fs::rename(output / "male-body-atlas", output / "inprogress-9-1-male-body");
    runfix::Handshake talk;
    const pid_t child = talk.fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        talk.hold_at({"recover: run locked"});
        Result<resume::Recovery> placed = resume::recover_runs(output);
        ::_exit(placed && placed->placed.size() == 1 ? 0 : 1);
    }
    ASSERT_EQ(talk.hear(), 'p');
    Status st = execute(bind_pose_job(), std::nullopt, {}, [&](const RenderEvent& e) {
        auto* s = std::get_if<RenderEvent::Status>(&e.what);
        if (s && s->text.starts_with("Wacht op de voltooide render inprogress-9-1-male-body")) talk.say('g');
    });
    talk.hang_up();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other instance did not place it: " << status;
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(requests, 0u);
    EXPECT_EQ(finished_path(), output / "male-body-atlas");
    EXPECT_EQ(entries(output), (std::vector<std::string>{"male-body-atlas"}));
}

// The hidden folders runs of a sex and set leave (a crash before a run got its
// name, or while one was deleted) go with the next resume and the next finish
// of that sex and set, unless something holds them or they are another's.
TEST_F(WorkerTest, ResumingOrFinishingASetRemovesItsLeftovers) {
    const auto leave = [&] {
        testing::write_file(output / ".inprogress-1-1-male-body" / "run.lock", "");  // killed before render.json
        testing::write_file(output / ".inprogress-2-1-male-body" / "run.lock", "");  // killed before its name
        testing::write_file(output / ".inprogress-2-1-male-body" / "render.json", "{}");
        testing::write_file(output / ".inprogress-3-1-female-body" / "run.lock", "");
    };
    const std::vector<std::string> left = {"Oude onvoltooide render verwijderd: .inprogress-1-1-male-body",
                                           "Oude onvoltooide render verwijderd: .inprogress-2-1-male-body"};
    testing::write_file(output / ".inprogress-4-1-male-body" / "render.json", "{}");
    Result<files::UniqueFd> held = resume::lock_run(output / ".inprogress-4-1-male-body");
    ASSERT_TRUE(held.ok());

    std::optional<fs::path> run = interrupted_at(20);
    ASSERT_TRUE(run);
    leave();
    ASSERT_TRUE(execute(bind_pose_job(), *run).ok());
    for (const std::string& line : left) EXPECT_TRUE(has_status(line)) << line;
    EXPECT_EQ(entries(output), (std::vector<std::string>{".inprogress-3-1-female-body", ".inprogress-4-1-male-body",
                                                         "male-body-atlas"}));

    // Left while a fresh render draws: gone when it finishes.
    ASSERT_TRUE(execute(bind_pose_job(), std::nullopt, [&](const Scene& scene, std::size_t index) {
                    if (index == 10) leave();
                    return GpuReply(testing::covered_buffers(scene));
                }).ok());
    EXPECT_EQ(entries(output), (std::vector<std::string>{".inprogress-3-1-female-body", ".inprogress-4-1-male-body",
                                                         "male-body-atlas"}));
}

TEST_F(WorkerTest, ClipNotesAreShownAndEqualNamesKeepTheirAnimations) {
    RenderJob job = testing::body_job(testing::strip_body());
    job.output_dir = output;
    job.fps = 2;
    job.body.clips.resize(2);
    job.body.clips[1].name = job.body.clips[0].name;
    job.body.clips[0].notes = {"scale van 'tip'"};
    std::mutex mutex;
    std::vector<std::vector<Vec3>> poses;
    ASSERT_TRUE(execute(std::move(job), std::nullopt, [&](const Scene& scene, std::size_t) {
                    std::lock_guard lock(mutex);
                    poses.push_back(*scene.draws.at(0).positions);
                    return GpuReply(testing::covered_buffers(scene));
                }).ok());
    EXPECT_TRUE(has_status("Let op: clip 'bend': kanaal niet toegepast: scale van 'tip'"));
    // Clip 0 has 2 frames, clip 1 ("bend" too, the hop motion) 4: at 0.5 s
    // clip 1 is drawn in its own pose, not in clip 0's.
    ASSERT_EQ(poses.size(), 360u);
    EXPECT_NE(poses[120 + 60], poses[60]);
    EXPECT_NE(poses[60], poses[0]);
    export_set::ExportResult<export_set::ExportRun> result = export_set::ExportRun::open(output / "male-body-atlas");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->render.clips[0].name, "bend");
    EXPECT_EQ(result->render.clips[1].name, "bend");
    EXPECT_EQ(result->render.clips[1].token, "clip001-bend");
}

TEST_F(WorkerTest, DroppedHandleCancelsTheWorkerWhichLeavesACancelledMarker) {
    std::shared_ptr<const std::atomic<bool>> finished;
    Mailbox mailbox;
    {
        RenderThread thread = spawn_target(bind_pose_job(), std::nullopt, {});
        finished = thread.finished;
        mailbox = thread.mailbox;
        // Answer a few views, then let the handle go with more in flight,
        // which are dropped unanswered with it.
        std::size_t answered = 0;
        while (answered < 4) {
            std::optional<GpuRequest> r = thread.requests.recv_for(testing::kPatience);
            ASSERT_TRUE(r);
            r->reply.send(GpuReply(testing::covered_buffers(r->scene)));
            ++answered;
        }
    }
    ASSERT_TRUE(testing::eventually([&] { return finished->load(); }));
    std::vector<RenderEvent> events = mailbox.drain();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<RenderEvent::Cancelled>(events.back().what));
    std::optional<fs::path> run = run_folder();
    ASSERT_TRUE(run);
    EXPECT_TRUE(fs::exists(*run / "cancelled.json"));
    EXPECT_FALSE(resume::is_locked(*run));
}

}  // namespace
}  // namespace vtr::production
