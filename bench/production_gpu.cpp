// One view's GPU work and its resolve, at the default 92 x 128 cell (736 x
// 1024 drawn) on the largest shared test body, off-screen on Mesa's software
// rasteriser: views per second drawn and read back synchronously and through
// fenced pixel-pack buffers (the frame loop's way), then the worker's detail
// map plus resolve of one view on one core and on all cores. Counters, all
// measured in the same run:
//   async_vs_sync     synchronous time per view / asynchronous time per view
//   resolve_vs_draw   resolve time per view / asynchronous draw-and-read-back time per view
// llvmpipe draws on the same cores the resolve uses, so these are figures, not limits.
// Every read-back allocates about 12 MB that the worker frees again; with
// glibc's default trimming those pages go back to the system and fault in anew
// for the next view, which can dominate the draw (compare a run with
// MALLOC_MMAP_THRESHOLD_=33554432 MALLOC_TRIM_THRESHOLD_=268435456).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "render/channel.hpp"
#include "render/production.hpp"
#include "render/production_gpu.hpp"
#include "render/production_target.hpp"
#include "support/gl_context.hpp"

namespace {

using namespace vtr;

constexpr std::uint32_t kCellWidth = 92;
constexpr std::uint32_t kCellHeight = 128;

std::filesystem::path testdata(const char* relative) {
    if (const char* env = std::getenv("VTR_TESTDATA"); env && *env) return std::filesystem::path(env) / relative;
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "shared" / "testdata" / relative;
}

// The context and the 60 views of the body's first animation frame, made once.
struct Setup {
    std::unique_ptr<vtr::testing::GlContext> gl;
    std::vector<production::Scene> scenes;
    std::string error;
};

Setup& setup() {
    static Setup s = [] {
        Setup made;
        std::string why;
        made.gl = vtr::testing::GlContext::create(&why);
        if (!made.gl) {
            made.error = "no OpenGL context: " + why;
            return made;
        }
        Result<preview::PreviewCharacter> body = preview::load_gltf_file(testdata("gltf/greenman.glb"));
        if (!body) {
            made.error = body.error();
            return made;
        }
        render_job::RenderJob job;
        job.body = std::move(*body);
        job.sex = Sex::Male;
        job.framing = CameraFraming{2600, 1000, std::nullopt, std::nullopt};
        job.target_width = kCellWidth;
        job.target_height = kCellHeight;
        job.fps = 8;
        const std::string clip = job.body.clips.empty() ? std::string() : job.body.clips.front().name;
        equipment::TextureCache cache;
        for (std::int32_t pitch : production::kPitches) {
            for (std::uint32_t yaw : production::kYaws) {
                Result<production::Scene> scene = production::scene(job, clip, 0.25f, static_cast<float>(pitch),
                                                                    static_cast<float>(yaw), cache);
                if (!scene) {
                    made.error = scene.error();
                    return made;
                }
                made.scenes.push_back(std::move(*scene));
            }
        }
        return made;
    }();
    return s;
}

double g_sync_seconds = 0;   // per view
double g_async_seconds = 0;  // per view

void report(benchmark::State& state, double seconds_per_view) {
    state.SetItemsProcessed(state.iterations());
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
    state.counters["views_per_s"] = 1.0 / seconds_per_view;
}

double seconds_per_iteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(state.iterations());
}

void BM_DrawReadbackSynchronous(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    production::GpuRenderer gpu;
    gpu.pbo_enabled = false;
    std::size_t view = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto [reply, answer] = channel::bounded<production::GpuReply>(1);
        gpu.submit(s.scenes[view++ % s.scenes.size()], std::move(reply));
        std::optional<production::GpuReply> got = answer.try_recv();
        if (!got || !got->ok()) state.SkipWithError(got ? got->error().c_str() : "no answer");
        benchmark::DoNotOptimize(got);
    }
    state.SetLabel(s.gl->renderer());
    g_sync_seconds = seconds_per_iteration(state, start);
    report(state, g_sync_seconds);
    gpu.destroy();
}
BENCHMARK(BM_DrawReadbackSynchronous)->Unit(benchmark::kMillisecond)->UseRealTime();

// As the frame loop does it: submit, then answer whatever read-back is done;
// a fourth pending read-back waits for the oldest.
void BM_DrawReadbackAsynchronous(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    production::GpuRenderer gpu;
    std::vector<channel::Receiver<production::GpuReply>> answers;
    std::size_t view = 0;
    std::size_t failed = 0;
    auto drain = [&] {
        while (!answers.empty()) {
            std::optional<production::GpuReply> got = answers.front().try_recv();
            if (!got) break;
            failed += got->ok() ? 0 : 1;
            answers.erase(answers.begin());
        }
    };
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto [reply, answer] = channel::bounded<production::GpuReply>(1);
        gpu.submit(s.scenes[view++ % s.scenes.size()], std::move(reply));
        answers.push_back(std::move(answer));
        while (gpu.oldest_ready()) gpu.complete_oldest();
        drain();
    }
    while (!gpu.pending.empty()) gpu.complete_oldest();
    drain();
    g_async_seconds = seconds_per_iteration(state, start);
    if (failed != 0) state.SkipWithError("a read-back failed");
    report(state, g_async_seconds);
    if (g_sync_seconds > 0) state.counters["async_vs_sync"] = g_sync_seconds / g_async_seconds;
    gpu.destroy();
}
BENCHMARK(BM_DrawReadbackAsynchronous)->Unit(benchmark::kMillisecond)->UseRealTime();

// Detail map and resolve of one drawn view; the argument is the thread count
// (0: every core).
void BM_ResolveView(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    production::GpuRenderer gpu;
    gpu.pbo_enabled = false;
    auto [reply, answer] = channel::bounded<production::GpuReply>(1);
    gpu.submit(s.scenes[7], std::move(reply));
    std::optional<production::GpuReply> drawn = answer.try_recv();
    gpu.destroy();
    if (!drawn || !drawn->ok()) {
        state.SkipWithError("the view was not drawn");
        return;
    }
    const auto threads = static_cast<unsigned>(state.range(0));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Result<std::vector<std::uint8_t>> detail = production::detail_map(**drawn, threads);
        if (!detail) state.SkipWithError(detail.error().c_str());
        Result<production::Target> target = production::resolve(**drawn, *detail, kCellWidth, kCellHeight, threads);
        if (!target) state.SkipWithError(target.error().c_str());
        benchmark::DoNotOptimize(target);
    }
    const double seconds = seconds_per_iteration(state, start);
    report(state, seconds);
    if (g_async_seconds > 0) state.counters["resolve_vs_draw"] = seconds / g_async_seconds;
}
BENCHMARK(BM_ResolveView)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
