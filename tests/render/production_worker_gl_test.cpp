// Whole renders on the off-screen OpenGL context: this thread owns the
// context and services the worker's GPU requests as the editor's frame loop
// does, while the worker renders, publishes, writes the atlases and promotes
// the export set. Includes a child process killed at random moments whose
// run the next render always finishes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "character/equipment.hpp"
#include "exportset/atlas.hpp"
#include "exportset/preview2d.hpp"
#include "exportset/resume.hpp"
#include "project/digest.hpp"
#include "project/png.hpp"
#include "render/render_fixture.hpp"
#include "render/worker_fixture.hpp"
#include "support/gl_context.hpp"
#include "support/rigid_preset.hpp"
#include "support/testdata.hpp"

namespace vtr::production {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RenderOutcome;
using testing::TempDir;

constexpr const char* kChildOutput = "VTR_RENDER_CHILD_OUTPUT";
constexpr const char* kChildRequests = "VTR_RENDER_CHILD_REQUESTS";  // a file that gets one byte per GPU request
constexpr const char* kKillRounds = "VTR_KILL_ROUNDS";                // rounds of the kill loop; 8 when unset

RenderJob model_job(const char* model, const fs::path& output) {
    Result<preview::PreviewCharacter> body = preview::load_body_file(testing::require_testdata(model));
    EXPECT_TRUE(body.ok()) << model << ": " << (body ? "" : body.error());
    RenderJob job = testing::body_job(body ? std::move(*body) : preview::PreviewCharacter{});
    job.body_model.path = std::string("assets/body/") + fs::path(model).filename().string();
    job.output_dir = output;
    job.fps = 1;
    return job;
}

// The strip body in its bind pose: one frame, 60 views.
RenderJob bind_pose_job(const fs::path& output) {
    RenderJob job = testing::body_job(testing::strip_body());
    job.body.clips.clear();
    job.output_dir = output;
    return job;
}

// Greenman's hat as a rigid part on its "socket_hat" joint, for both sexes.
equipment::Preset hat_preset(const preview::PreviewCharacter& body) {
    Result<preview::PreviewCharacter> hat = preview::load_gltf_file(testing::require_testdata("gltf/greenman_hat.glb"));
    EXPECT_TRUE(hat.ok());
    equipment::Preset preset = testing::rigid_preset_from(*hat, "hat", "greenman_hat.glb");
    const auto socket = std::find(body.joint_names.begin(), body.joint_names.end(), "socket_hat");
    EXPECT_NE(socket, body.joint_names.end());
    EXPECT_TRUE(preset.bind(Sex::Male, body, 0, static_cast<std::size_t>(socket - body.joint_names.begin())).ok());
    return preset;
}

// The digests of the export set's own files: the atlases and the descriptor.
std::map<std::string, std::string> set_digests(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with("-atlas.png") || name.ends_with("-atlas.vtda")) {
            out[name] = digest::sha256_hex(testing::read_file(e.path()));
        }
    }
    EXPECT_EQ(out.size(), 5u) << folder;
    return out;
}

std::vector<fs::path> run_folders(const fs::path& output) {
    std::vector<fs::path> runs;
    if (!fs::exists(output)) return runs;
    for (const fs::directory_entry& e : fs::directory_iterator(output)) {
        if (e.path().filename().string().starts_with("inprogress-")) runs.push_back(e.path());
    }
    return runs;
}

std::string final_text(const RenderOutcome& out) {
    if (!out.final) return "geen eindresultaat";
    if (auto* f = std::get_if<RenderEvent::Failed>(&out.final->what)) return "Failed: " + f->message;
    if (std::holds_alternative<RenderEvent::Cancelled>(out.final->what)) return "Cancelled";
    return "Finished";
}

// The render a user gets from the resume list or the render-all batch: the
// newest resumable run of this sex and set, else a fresh one.
std::optional<fs::path> resumable(const RenderJob& job) {
    Result<Contract> c = contract(job);
    if (!c) return std::nullopt;
    Result<std::vector<resume::ResumeCandidate>> list = resume::candidates(job.output_dir, c->json);
    if (!list) return std::nullopt;
    for (const resume::ResumeCandidate& candidate : *list) {
        if (!candidate.blocked) return candidate.path;
    }
    return std::nullopt;
}

class WorkerGlTest : public testing::GlTest {
protected:
    GpuRenderer gpu;
    TempDir dir;
    fs::path output = dir / "renders";

    void TearDown() override {
        gpu.destroy();
        testing::GlTest::TearDown();
    }

    RenderOutcome render(RenderJob job, std::optional<fs::path> resume_run = std::nullopt,
                         const std::function<void(const render_job::RenderUiState&, RenderThread&)>& frame = {},
                         const std::function<bool(GpuRequest&, std::size_t)>& fail = {}) {
        return testing::run_on_gui(gpu, spawn_target(std::move(job), std::move(resume_run), {}), frame, fail);
    }

    // Renders and expects a promoted result that verifies; returns its folder.
    // A fresh render draws unless its recovery may place a finished run of it.
    fs::path render_verified(RenderJob job, std::optional<fs::path> resume_run = std::nullopt,
                             bool may_be_placed = false) {
        const std::string result_name = resume::result_dir_name(job.sex, job.equipment ? job.equipment->name : "body");
        const fs::path result = job.output_dir / result_name;
        const bool fresh = !resume_run && !may_be_placed;
        RenderOutcome out = render(std::move(job), std::move(resume_run));
        EXPECT_EQ(final_text(out), "Finished");
        EXPECT_EQ(out.ui.result, result);
        EXPECT_EQ(out.ui.done, out.ui.total);
        EXPECT_FALSE(out.ui.error);
        if (fresh) {
            EXPECT_GT(out.previews, 0u);  // a resumed run may have nothing left to draw
        }
        export_set::ExportResult<export_set::ExportRun> run = export_set::ExportRun::open(result);
        EXPECT_TRUE(run.ok()) << (run ? "" : run.error().message);
        return result;
    }
};

TEST_F(WorkerGlTest, GeneratedAndSharedBodiesRenderToVerifiedResults) {
    VTR_REQUIRE_TESTDATA("gltf/RiggedSimple.glb");
    RenderJob strip = testing::body_job(testing::strip_body());
    strip.output_dir = output;
    strip.fps = 1;
    const fs::path strip_result = render_verified(std::move(strip));
    EXPECT_EQ(strip_result.filename(), "male-body-atlas");

    RenderJob rigged = model_job("gltf/RiggedSimple.glb", dir / "rigged");
    rigged.sex = Sex::Female;
    rigged.target_width = 8;
    rigged.target_height = 12;
    const fs::path rigged_result = render_verified(std::move(rigged));
    export_set::ExportResult<atlas::AtlasSet> set = atlas::AtlasSet::open_run(rigged_result);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->vtda.clips.size(), 1u);
    EXPECT_TRUE(run_folders(dir / "rigged").empty());
}

TEST_F(WorkerGlTest, HatRenderGoesWithTheGreenmansBodySet) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb", "gltf/greenman_hat.glb");
    RenderJob body = model_job("gltf/greenman.glb", output);
    body.target_width = 6;
    body.target_height = 8;
    RenderJob hat = body;
    hat.equipment = hat_preset(hat.body);
    hat.equipment_sha256 = digest::sha256_hex(hat.equipment->encode().value());
    const fs::path body_result = render_verified(std::move(body));
    const fs::path hat_result = render_verified(std::move(hat));
    EXPECT_EQ(hat_result.filename(), "male-hat-atlas");

    // The 2D preview finds both and stacks the hat on the body.
    preview2d::Discovery found = preview2d::discover_exports(dir.path());
    EXPECT_TRUE(found.skipped.empty());
    ASSERT_EQ(found.entries.size(), 2u);
    EXPECT_EQ(preview2d::compatible_equipment_sets(found.entries, Sex::Male), std::vector<std::string>{"hat"});
    const std::vector<std::string> selected = {"hat"};
    preview2d::PreviewResult<preview2d::Selection> opened =
        preview2d::open_selection(found.entries, Sex::Male, selected);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    ASSERT_EQ(opened->equipment.size(), 1u);
    // The hat was drawn: some of its diffuse atlas is covered.
    ASSERT_TRUE(std::holds_alternative<export_set::Rgba8Image>(opened->equipment[0].maps.at("diffuse")));
    const auto& diffuse = std::get<export_set::Rgba8Image>(opened->equipment[0].maps.at("diffuse"));
    std::size_t covered = 0;
    for (std::size_t i = 3; i < diffuse.bytes.size(); i += 4) covered += diffuse.bytes[i] != 0;
    EXPECT_GT(covered, 0u);
}

TEST_F(WorkerGlTest, CancelledAndResumedRenderEqualsAnUninterruptedOne) {
    const fs::path reference = render_verified(bind_pose_job(dir / "reference"));

    RenderOutcome cancelled = render(bind_pose_job(output), std::nullopt,
                                     [](const render_job::RenderUiState& ui, RenderThread& thread) {
                                         if (ui.done >= 150) thread.cancel->store(true);
                                     });
    ASSERT_EQ(final_text(cancelled), "Cancelled");
    EXPECT_EQ(cancelled.ui.status, "Geannuleerd; gedeeltelijke uitvoer behouden");
    std::vector<fs::path> runs = run_folders(output);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(fs::exists(runs[0] / "cancelled.json"));

    const fs::path resumed = render_verified(bind_pose_job(output), runs[0]);
    EXPECT_EQ(set_digests(resumed), set_digests(reference));
    EXPECT_TRUE(run_folders(output).empty());
}

TEST_F(WorkerGlTest, InjectedGpuErrorAndCancelLeaveTheirMarkers) {
    RenderOutcome failed = render(bind_pose_job(output), std::nullopt, {}, [](GpuRequest& r, std::size_t index) {
        if (index != 7) return false;
        std::move(r).fail("productie-GL fout 0x505");
        return true;
    });
    EXPECT_EQ(final_text(failed), "Failed: productie-GL fout 0x505");
    EXPECT_EQ(failed.ui.error, "productie-GL fout 0x505");
    std::vector<fs::path> runs = run_folders(output);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(fs::exists(runs[0] / "failed.json"));

    // Dropping the handle (here: its request channel and the flag) cancels.
    const fs::path other = dir / "other";
    RenderOutcome cancelled = render(bind_pose_job(other), std::nullopt,
                                     [](const render_job::RenderUiState& ui, RenderThread& thread) {
                                         if (ui.done < 12) return;
                                         thread.cancel->store(true);
                                         thread.requests = channel::Receiver<GpuRequest>();
                                     });
    EXPECT_EQ(final_text(cancelled), "Cancelled");
    runs = run_folders(other);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(fs::exists(runs[0] / "cancelled.json"));
}

// A child of KilledRendersAreAlwaysFinishedByTheNextOne is one render and
// nothing else: before any test runs it renders into the folder it was given,
// as the editor would (resuming the newest run it may), and exits 0 when the
// render finished.
[[maybe_unused]] const bool kRenderChild = [] {
    const char* out = std::getenv(kChildOutput);
    if (out == nullptr) return false;
    std::unique_ptr<testing::GlContext> gl = testing::GlContext::create(nullptr);
    if (!gl) std::_Exit(3);
    RenderJob job = bind_pose_job(out);
    std::optional<fs::path> run = resumable(job);
    const char* log = std::getenv(kChildRequests);
    const int requests = log ? ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    GpuRenderer gpu;
    RenderOutcome outcome = testing::run_on_gui(gpu, spawn_target(std::move(job), std::move(run), {}), {},
                                                [requests](GpuRequest&, std::size_t) {
                                                    if (requests >= 0) (void)!::write(requests, "r", 1);
                                                    return false;
                                                });
    gpu.destroy();
    std::_Exit(final_text(outcome) == "Finished" ? 0 : 1);
}();

// What a run folder of the output holds that a finished render left.
bool waits_finished(const fs::path& output) {
    for (const fs::path& run : run_folders(output)) {
        if (resume::is_complete(run) && !resume::is_locked(run)) return true;
    }
    return false;
}

// Temporaries or a lock file in a result folder.
std::vector<std::string> litter_in_results(const fs::path& output) {
    std::vector<std::string> found;
    if (!fs::exists(output)) return found;
    for (const fs::directory_entry& e : fs::directory_iterator(output)) {
        if (!e.path().filename().string().ends_with("-atlas")) continue;
        for (const fs::directory_entry& f : fs::directory_iterator(e.path())) {
            const std::string name = f.path().filename().string();
            if (name.find(".part-") != std::string::npos) found.push_back(name);
        }
    }
    return found;
}

TEST_F(WorkerGlTest, KilledRendersAreAlwaysFinishedByTheNextOne) {
    // How long one whole render takes here, and what it gives.
    const auto start = std::chrono::steady_clock::now();
    const fs::path reference = render_verified(bind_pose_job(dir / "reference"));
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    const char* rounds_text = std::getenv(kKillRounds);
    const int rounds = rounds_text ? std::atoi(rounds_text) : 8;
    const fs::path request_log = dir / "requests";
    std::mt19937 random(20261212);
    std::uniform_int_distribution<long> moment(0, whole.count() * 3 / 2 + 200);  // child start-up included
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // A child killed while it holds a temporary folder cannot remove it: its
    // temporary folders live in this test's folder, which goes with the test.
    const fs::path child_temp = dir / "child-temp";
    fs::create_directories(child_temp);
    int finished_children = 0, kills = 0, waiting_rounds = 0, placed_without_drawing = 0;
    for (int round = 0; round < rounds; ++round) {
        // A finished run waiting to be placed is never drawn again.
        const bool waiting = waits_finished(output);
        std::error_code ignored;
        fs::remove(request_log, ignored);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv(kChildOutput, output.c_str(), 1);
            ::setenv(kChildRequests, request_log.c_str(), 1);
            ::setenv("TMPDIR", child_temp.c_str(), 1);
            // The child's own test report would only clutter this one's.
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) {
                ::dup2(quiet, 1);
                ::dup2(quiet, 2);
            }
            ::execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const long delay = moment(random);
        int status = 0;
        pid_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        if (done == 0) {
            ::kill(child, SIGKILL);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ++kills;
        } else {
            // A child that ran to its end must have finished its render.
            ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
            EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
            ++finished_children;
        }
        const std::uintmax_t drawn = fs::exists(request_log) ? fs::file_size(request_log) : 0;
        if (waiting) {
            ++waiting_rounds;
            EXPECT_EQ(drawn, 0u) << "round " << round << ": a finished run was drawn again";
            if (drawn == 0 && done != 0) ++placed_without_drawing;
        }
        EXPECT_EQ(litter_in_results(output), std::vector<std::string>{}) << "round " << round;
    }

    // The next render recovers, resumes or starts again, and loses nothing.
    RenderJob job = bind_pose_job(output);
    std::optional<fs::path> run = resumable(job);
    const fs::path result = render_verified(std::move(job), run, true);
    EXPECT_EQ(set_digests(result), set_digests(reference));
    for (const fs::directory_entry& e : fs::directory_iterator(output)) {
        const std::string name = e.path().filename().string();
        // A run folder killed while being made stays hidden until a fresh render removes it.
        EXPECT_TRUE(name == "male-body-atlas" || name.starts_with("inprogress-") || name.starts_with(".inprogress-"))
            << name;
    }
    for (const fs::directory_entry& e : fs::directory_iterator(result)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.ends_with("-atlas.png") || name.ends_with("-atlas.vtda") ||
                    name.find(".corrupt-a") != std::string::npos)
            << name;
    }
    RecordProperty("kills", kills);
    RecordProperty("children_that_finished", finished_children);
    RecordProperty("rounds_with_a_finished_run_waiting", waiting_rounds);
    RecordProperty("finished_runs_placed_without_drawing", placed_without_drawing);
    std::printf("kill loop: %d rounds, %d kills, %d finished, %d with a finished run waiting, %d placed without drawing\n",
                rounds, kills, finished_children, waiting_rounds, placed_without_drawing);
}

}  // namespace
}  // namespace vtr::production
