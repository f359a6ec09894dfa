// A body render driven by the editor's frame loop, off-screen:
//
//   bench_editor_render MODEL WIDTHxHEIGHT FPS SEX OUTPUT [benchmark flags]
//
// sets up a project in OUTPUT as bench_render_bench does (the model copied in
// as its body of SEX, the given target and frame rate, the framing fitted), opens it in the
// editor and renders the body set twice in the same run: once serviced by the
// plain loop bench_render_bench services its renders with (GPU step, pass
// images taken at 60 Hz, drain, 200 us pause), once by back-to-back
// EditorApp::update frames on a headless toolkit context. Prints
// views per second of both, their ratio, and the longest editor frame, which
// shows that a frame never waits on the GPU or the worker: on llvmpipe the
// plain loop's GPU step alone is as slow at times, since its draws and
// read-backs are CPU work of the calling thread there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/editor.hpp"
#include "plain_loop.hpp"
#include "project/project.hpp"
#include "render/production_gpu.hpp"
#include "render/production_worker.hpp"
#include "render_setup.hpp"
#include "support/gl_context.hpp"
#include "support/ui_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr;
using Clock = std::chrono::steady_clock;

using Options = bench::RenderOptions;

struct Figures {
    std::size_t views = 0;
    double seconds = 0;
    double longest_frame = 0;  // seconds
    double p99_frame = 0;      // seconds
    double median_frame = 0;   // seconds
    std::size_t frames = 0;
    std::size_t slow_frames = 0;  // over 16 ms
    std::size_t first_slow = 0;   // index of the first slow frame
};

Options g_options;
std::unique_ptr<vtr::testing::GlContext> g_gl;
std::unique_ptr<editor::EditorApp> g_app;
std::string g_error;
Figures g_plain;
Figures g_editor;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The project in OUTPUT, opened in the editor on the body detail screen of SEX.
std::string set_up(const Options& o) {
    if (Status prepared = bench::prepare_render_project(o, "editor render bench"); !prepared) return prepared.error();
    Result<std::unique_ptr<editor::EditorApp>> app = bench::open_in_editor(o);
    if (!app) return app.error();
    g_app = std::move(*app);
    g_app->session.screen = session::Screen{session::Screen::BodyDetail, index(o.sex)};
    return {};
}

// Moves a finished result aside so the next render starts from the same state.
void clear_result() {
    const fs::path renders = g_options.output / "renders";
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(renders, ec))
        if (e.path().filename().string().ends_with("-atlas")) fs::remove_all(e.path(), ec);
}

// The reference: the worker serviced as bench_render_bench services it.
void BM_PlainLoop(benchmark::State& state) {
    if (!g_error.empty()) return state.SkipWithError(g_error.c_str());
    Result<render_job::RenderJob> job = g_app->job_for(g_options.sex, false, 0);
    if (!job) return state.SkipWithError(job.error().c_str());
    for (auto _ : state) {
        clear_result();
        production::GpuRenderer gpu;
        render_job::RenderUiState ui;
        const Clock::time_point start = Clock::now();
        production::RenderThread thread = production::spawn_target(*job, std::nullopt, {});
        const bench::PlainLoopRun serviced = bench::service_plainly(gpu, thread, ui);
        g_plain.seconds = since(start);
        g_plain.longest_frame = serviced.longest_step;
        g_plain.slow_frames = serviced.slow_steps;
        gpu.destroy();
        if (!ui.result) return state.SkipWithError(ui.error.value_or("no result").c_str());
        g_plain.views = ui.total / 6;
    }
    state.counters["views_per_s"] = static_cast<double>(g_plain.views) / g_plain.seconds;
}

// The editor: start_render, then update frames back to back until the render ends.
void BM_EditorFrames(benchmark::State& state) {
    if (!g_error.empty()) return state.SkipWithError(g_error.c_str());
    editor::EditorApp& app = *g_app;
    double frame_start_to_end = 0;
    vtr::testing::UiHarness harness([&](ui::WindowFrame& frame) {
        frame.has_gl = true;
        const Clock::time_point start = Clock::now();
        app.update(frame);
        frame_start_to_end = since(start);
    });
    for (auto _ : state) {
        clear_result();
        harness.frame();
        const Clock::time_point start = Clock::now();
        app.start_render();
        if (!app.render) return state.SkipWithError(app.session.status.c_str());
        g_editor = Figures{};
        std::vector<double> times;
        while (app.render || app.render_ui.running) {
            harness.frame();
            times.push_back(frame_start_to_end);
        }
        g_editor.frames = times.size();
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (times[i] <= 0.016) continue;
            if (g_editor.slow_frames++ == 0) g_editor.first_slow = i;
        }
        if (!times.empty()) {
            std::sort(times.begin(), times.end());
            g_editor.longest_frame = times.back();
            g_editor.median_frame = times[times.size() / 2];
            g_editor.p99_frame = times[times.size() * 99 / 100];
        }
        g_editor.seconds = since(start);
        if (!app.render_ui.result) return state.SkipWithError(app.render_ui.error.value_or("no result").c_str());
        g_editor.views = app.render_ui.total / 6;
    }
    app.on_exit(true);
    state.counters["views_per_s"] = static_cast<double>(g_editor.views) / g_editor.seconds;
    state.counters["longest_frame_ms"] = g_editor.longest_frame * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::parse_render_options(argc, argv, g_options)) {
        std::fprintf(stderr, "usage: %s MODEL WIDTHxHEIGHT FPS male|female OUTPUT [benchmark flags]\n", argv[0]);
        return 2;
    }
    std::string why;
    g_gl = vtr::testing::GlContext::create(&why);
    g_error = g_gl ? set_up(g_options) : "no OpenGL context: " + why;

    int bench_argc = argc - 5;
    std::vector<char*> bench_argv = {argv[0]};
    for (int i = 6; i < argc; ++i) bench_argv.push_back(argv[i]);
    benchmark::RegisterBenchmark("PlainLoop", BM_PlainLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark("EditorFrames", BM_EditorFrames)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::Initialize(&bench_argc, bench_argv.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_error.empty()) std::fprintf(stderr, "%s\n", g_error.c_str());

    if (g_plain.views == 0 || g_editor.views == 0) return 1;
    const double plain = static_cast<double>(g_plain.views) / g_plain.seconds;
    const double frames = static_cast<double>(g_editor.views) / g_editor.seconds;
    std::printf("\n%s, %s, target %ux%u, %u fps, on %u cores (%s)\n", g_options.model.filename().c_str(),
                sex_name(g_options.sex).data(), g_options.width, g_options.height, g_options.fps,
                std::thread::hardware_concurrency(), g_gl->renderer().c_str());
    std::printf("views                       %zu\n", g_editor.views);
    std::printf("plain loop (render_bench)   %.2f s, %.1f views/s; GPU step over 16 ms %zu times, longest %.2f ms\n",
                g_plain.seconds, plain, g_plain.slow_frames, g_plain.longest_frame * 1e3);
    std::printf("editor update frames        %.2f s, %.1f views/s, %zu frames\n", g_editor.seconds, frames,
                g_editor.frames);
    std::printf("  update time               median %.3f ms, 99th percentile %.2f ms, longest %.2f ms\n",
                g_editor.median_frame * 1e3, g_editor.p99_frame * 1e3, g_editor.longest_frame * 1e3);
    std::printf("  frames over 16 ms         %zu (the first is frame %zu)\n", g_editor.slow_frames,
                g_editor.first_slow);
    std::printf("editor_vs_plain             %.3f (views/s ratio)\n", frames / plain);
    g_app.reset();
    return 0;
}
