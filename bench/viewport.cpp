// The 3D viewport's cost per GUI frame on the GUI thread: show_framed (the
// controls, the pose, the equipment layers and the frame handed to the GPU
// cache) plus the paint that the painter runs, off-screen on Mesa's software
// rasteriser in an 800 x 600 window. Bodies: the default female sample body,
// and greenman with its hat as equipment. Also the frame description alone,
// built afresh (copies and keys hashed) and built over the last frame (the
// viewport's way). Counters:
//   uploads          geometry uploads during the timed frames (0: a steady frame uploads nothing)
//   viewport_cpu_us  process CPU time per frame (llvmpipe's threads included) above an empty GUI frame
//   fresh_vs_kept    time of a fresh body frame / time of one built over the last frame
// The CPU column counts the GUI thread alone; llvmpipe rasterises on other threads.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/preview_gl.hpp"
#include "app/session.hpp"
#include "app/ui.hpp"
#include "character/equipment.hpp"
#include "character/preview.hpp"
#include "support/gl_context.hpp"
#include "support/rigid_preset.hpp"
#include "support/testdata.hpp"
#include "support/ui_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

struct Model {
    preview::PreviewCharacter body;
    std::vector<equipment::Preset> presets;
};

struct Setup {
    std::unique_ptr<vtr::testing::GlContext> gl;
    GLuint framebuffer = 0;
    std::optional<Model> female;
    std::optional<Model> greenman;
    std::string error;
};

// The default project's female body, written out of the program's samples.
Result<preview::PreviewCharacter> female_sample() {
    const fs::path folder = fs::temp_directory_path() / ("vtr-bench-viewport-" + std::to_string(::getpid()));
    for (const session::SampleFile& s : session::default_body_samples())
        vtr::testing::write_file(folder / std::string(s.path),
                                 std::string_view(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size()));
    Result<preview::PreviewCharacter> body = preview::load_body_file(folder / "assets/body/female/female.gltf");
    std::error_code ec;
    fs::remove_all(folder, ec);
    return body;
}

// Greenman with his hat bound to the "socket_hat" joint for both sexes.
Result<Model> greenman() {
    const fs::path dir = vtr::testing::testdata_dir() / "gltf";
    Result<preview::PreviewCharacter> body = preview::load_body_file(dir / "greenman.glb");
    if (!body) return body.failure();
    Result<preview::PreviewCharacter> hat = preview::load_body_file(dir / "greenman_hat.glb");
    if (!hat) return hat.failure();
    equipment::Preset preset = vtr::testing::rigid_preset_from(*hat, "hat", "greenman_hat.glb");
    const auto socket = std::find(body->joint_names.begin(), body->joint_names.end(), "socket_hat");
    if (socket == body->joint_names.end()) return Err("greenman heeft geen socket_hat");
    const auto joint = static_cast<std::size_t>(socket - body->joint_names.begin());
    for (Sex sex : kSexes)
        if (Status bound = preset.bind(sex, *body, 0, joint); !bound) return bound.failure();
    return Model{std::move(*body), {std::move(preset)}};
}

Setup& setup() {
    static Setup s = [] {
        Setup made;
        std::string why;
        made.gl = vtr::testing::GlContext::create(&why);
        if (!made.gl) {
            made.error = "no OpenGL context: " + why;
            return made;
        }
        Result<preview::PreviewCharacter> female = female_sample();
        Result<Model> green = greenman();
        if (!female || !green) {
            made.error = !female ? female.error() : green.error();
            return made;
        }
        made.female = Model{std::move(*female), {}};
        made.greenman = std::move(*green);

        // The window's framebuffer: colour and a 24-bit depth buffer.
        GLuint colour = 0, depth = 0;
        glGenFramebuffers(1, &made.framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, made.framebuffer);
        glGenRenderbuffers(1, &colour);
        glBindRenderbuffer(GL_RENDERBUFFER, colour);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kWidth, kHeight);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
        glGenRenderbuffers(1, &depth);
        glBindRenderbuffer(GL_RENDERBUFFER, depth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, kWidth, kHeight);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
        return made;
    }();
    return s;
}

// Process CPU seconds per iteration since `start` (all threads, as the
// benchmark's own CPU column counts only this one).
double cpu_seconds_per_iteration(benchmark::State& state, std::clock_t start) {
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC / static_cast<double>(state.iterations());
}

const Model* model_of(Setup& s, std::int64_t which) {
    return which == 0 ? &*s.female : &*s.greenman;
}

// The model the benchmark's argument names, or null after skipping the
// benchmark with the set-up's error.
const Model* model_or_skip(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return nullptr;
    }
    return model_of(s, state.range(0));
}

const char* name_of(std::int64_t which) { return which == 0 ? "female sample" : "greenman + hat"; }

double g_empty_cpu_seconds = 0;  // per frame

// The reference: a GUI frame with an empty panel, drawn the same way.
void BM_EmptyFrame(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    vtr::testing::UiHarness harness([](ui::WindowFrame&) { const ui::Scope panel = ui::central_panel("empty"); },
                                    {kWidth, kHeight});
    glBindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
    harness.enable_gl();
    harness.frames(2);
    const std::clock_t start = std::clock();
    for (auto _ : state) harness.frame();
    glFinish();
    g_empty_cpu_seconds = cpu_seconds_per_iteration(state, start);
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);

// The viewport on a model's body in a central panel of its own, playing the
// body's first clip, one GUI frame per harness frame.
struct ViewportRun {
    explicit ViewportRun(const Model& m) : model(m) {
        controls.clip = model.body.clips.empty() ? std::string() : model.body.clips.front().name;
    }
    const Model& model;
    const body_names::BodyNames names = body_names::of(model.body);
    preview_gl::Viewport viewport = preview_gl::Viewport::create();
    preview::PreviewControls controls;
    vtr::testing::UiHarness harness{[this](ui::WindowFrame& frame) {
                                        frame.dt = 1.0f / 60.0f;
                                        const ui::Scope panel = ui::central_panel("viewport");
                                        viewport.show_framed(controls, &model.body, &names, model.presets,
                                                             std::nullopt);
                                    },
                                    {kWidth, kHeight}};
};

// One GUI frame of the viewport and its paint, steady: playing, no input.
void BM_ViewportFrame(benchmark::State& state) {
    const Model* found = model_or_skip(state);
    if (found == nullptr) return;
    const Model& model = *found;
    ViewportRun run(model);
    preview_gl::Viewport& viewport = run.viewport;
    vtr::testing::UiHarness& harness = run.harness;
    glBindFramebuffer(GL_FRAMEBUFFER, setup().framebuffer);
    harness.enable_gl();
    harness.frames(2);  // the first paint builds and uploads

    std::uint64_t key = viewport.lock().cache.key;
    int uploads = 0;
    const std::clock_t start = std::clock();
    for (auto _ : state) {
        harness.frame();
        const std::uint64_t now = viewport.lock().cache.key;
        uploads += now != key;
        key = now;
    }
    glFinish();
    state.SetLabel(name_of(state.range(0)));
    state.counters["viewport_cpu_us"] = (cpu_seconds_per_iteration(state, start) - g_empty_cpu_seconds) * 1e6;
    state.counters["uploads"] = uploads;
    state.counters["vertices"] = static_cast<double>(model.body.positions.size());
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
    if (const auto& error = viewport.lock().cache.error) state.SkipWithError(error->c_str());
    viewport.destroy();
}
BENCHMARK(BM_ViewportFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same frame without the painter: show_framed and the toolkit's layout
// alone, so the figure above splits into our GUI-side work and the paint
// (on llvmpipe, whose vertex stage, the skinning, runs on the calling thread).
void BM_ViewportFrameHeadless(benchmark::State& state) {
    const Model* found = model_or_skip(state);
    if (found == nullptr) return;
    const Model& model = *found;
    ViewportRun run(model);
    run.harness.frames(2);
    for (auto _ : state) run.harness.frame();
    state.SetLabel(name_of(state.range(0)));
}
BENCHMARK(BM_ViewportFrameHeadless)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

double g_kept_seconds[2] = {0, 0};  // per frame, by model

double seconds_per_iteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(state.iterations());
}

// The body frame built over the last one: compared, not copied or hashed.
void BM_BodyFrameKept(benchmark::State& state) {
    const Model* found = model_or_skip(state);
    if (found == nullptr) return;
    const Model& model = *found;
    const preview_gl::ViewCamera camera = preview_gl::view_camera(0, 0, 3.4f, 1.3f, std::nullopt);
    preview_gl::PendingFrame frame;
    preview_gl::fill_body_frame(frame, model.body, {}, camera);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        preview_gl::fill_body_frame(frame, model.body, {}, camera);
        benchmark::DoNotOptimize(frame.key);
    }
    state.SetLabel(name_of(state.range(0)));
    g_kept_seconds[state.range(0)] = seconds_per_iteration(state, start);
}
BENCHMARK(BM_BodyFrameKept)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The body frame built from nothing: every array copied, the key hashed.
void BM_BodyFrameFresh(benchmark::State& state) {
    const Model* found = model_or_skip(state);
    if (found == nullptr) return;
    const Model& model = *found;
    const preview_gl::ViewCamera camera = preview_gl::view_camera(0, 0, 3.4f, 1.3f, std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        preview_gl::PendingFrame frame;
        preview_gl::fill_body_frame(frame, model.body, {}, camera);
        benchmark::DoNotOptimize(frame.key);
    }
    state.SetLabel(name_of(state.range(0)));
    if (const double kept = g_kept_seconds[state.range(0)]; kept > 0)
        state.counters["fresh_vs_kept"] = seconds_per_iteration(state, start) / kept;
}
BENCHMARK(BM_BodyFrameFresh)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
