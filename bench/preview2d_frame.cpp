// Milliseconds per frame of a playing 2D preview: while it plays, the editor
// composes the shown frame again every frame on the GUI thread. Measured on
// painted export sets written by the atlas writer (a body and two equipment
// sets, 128x128 cells, one clip of four frames): BM_PlayingPreview2d is the
// editor's own step (tick, frame key, rebuild reusing the opened sets and
// their frame buffers), BM_ComposeOpenedSets the composition of the same sets
// alone. The reference, measured in the same run, is bench/compositor's
// BM_PreviewFrame: four 256x256 layers in kept buffers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/editor.hpp"
#include "bench_support.hpp"
#include "compositor_layers.hpp"
#include "support/painted_sets.hpp"

namespace {

namespace fs = std::filesystem;
using vtr::test::Paint;
using vtr::test::SetRecipe;

constexpr std::uint32_t kCellSide = 128;

// A sphere seen as a disc of the given centre and radius (in cells of 128),
// with its normals and a depth slope, so the layers cover each other both ways.
vtr::test::Painter disc(int cx, int cy, int radius, std::array<std::uint8_t, 3> rgb, std::uint8_t shine) {
    return [=](std::uint32_t x, std::uint32_t y) {
        Paint p;
        const int dx = static_cast<int>(x) - cx, dy = static_cast<int>(y) - cy;
        p.covered = dx * dx + dy * dy <= radius * radius;
        p.rgb = rgb;
        // The unit normal of a sphere over the disc, stored as n * 0.5 + 0.5.
        const double nx = static_cast<double>(dx) / radius, ny = -static_cast<double>(dy) / radius;
        const double nz = std::sqrt(std::max(0.0, 1.0 - nx * nx - ny * ny));
        auto stored = [](double n) { return static_cast<std::uint8_t>(std::lround((n * 0.5 + 0.5) * 255)); };
        p.normal = {stored(nx), stored(ny), stored(nz)};
        p.shine = shine;
        p.depth = 0.4 + 0.002 * (dx + dy) - (rgb[2] > 100 ? 0.1 : 0.0);
        return p;
    };
}

SetRecipe recipe(std::string settype, vtr::test::Painter paint) {
    SetRecipe r;
    r.settype = std::move(settype);
    r.clips = {{"Walk", "clip000-walk", 4}};
    r.fps = 8;
    r.paint = std::move(paint);
    r.width = r.height = kCellSide;
    return r;
}

// The project folder with its renders, written once for the whole run and
// removed at exit.
struct PaintedProject {
    fs::path folder = vtr::bench::scratch_path("preview2d-frame");
    bool ok = true;

    PaintedProject() {
        const fs::path renders = folder / "renders";
        for (const SetRecipe& r : {recipe("body", disc(56, 64, 50, {200, 150, 120}, 0)),
                                   recipe("hat", disc(64, 40, 30, {40, 40, 200}, 200)),
                                   recipe("cape", disc(72, 80, 44, {120, 30, 30}, 60))}) {
            if (auto written = vtr::test::write_painted_set(renders, r); !written) {
                std::fprintf(stderr, "painted set: %s\n", written.error().c_str());
                ok = false;
            }
        }
    }
    ~PaintedProject() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

const PaintedProject& project() {
    static const PaintedProject p;
    return p;
}

// An editor showing the body with both sets, playing.
std::unique_ptr<vtr::editor::EditorApp> playing_editor() {
    auto app = std::make_unique<vtr::editor::EditorApp>(std::make_unique<vtr::dialogs::SystemDialogs>(
        [](const vtr::dialogs::DialogPurpose&) -> vtr::dialogs::PickResult {
            return std::optional<fs::path>{};
        }));
    app->catalog = vtr::preview2d::discover_exports(project().folder).entries;
    vtr::preview2d::sync_state_from_catalog(app->preview2d, app->catalog);
    app->preview2d.toggle_equipment("cape");
    app->preview2d.toggle_equipment("hat");
    return app;
}

void BM_PlayingPreview2d(benchmark::State& state) {
    if (!project().ok) return state.SkipWithError("the painted sets could not be written");
    auto app = playing_editor();
    app->rebuild_preview2d_frame();
    if (!app->frame_image) return state.SkipWithError(app->preview2d.error.value_or("no frame").c_str());
    for (auto _ : state) {
        // One frame at 60 per second: the clock moves, the frame is composed again.
        app->preview2d.tick(1.0f / 60);
        app->frame_key = vtr::editor::preview_frame_key(app->preview2d);
        app->rebuild_preview2d_frame();
        benchmark::DoNotOptimize(app->frame_image->bytes.data());
    }
    if (app->preview2d.error) state.SkipWithError(app->preview2d.error->c_str());
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlayingPreview2d)->Unit(benchmark::kMillisecond);

void BM_ComposeOpenedSets(benchmark::State& state) {
    if (!project().ok) return state.SkipWithError("the painted sets could not be written");
    auto app = playing_editor();
    app->rebuild_preview2d_frame();
    if (!app->selection) return state.SkipWithError(app->preview2d.error.value_or("no sets").c_str());
    vtr::preview2d::Selection& sets = app->selection->sets;
    const vtr::preview2d::FrameRequest request{sets.body,
                                               sets.equipment,
                                               "clip000-walk",
                                               1,
                                               0,
                                               30,
                                               vtr::editor::preview_lighting(app->preview2d),
                                               vtr::preview2d::ViewMode::Resultaat};
    for (auto _ : state) {
        auto out = vtr::preview2d::compose_preview_frame(request, sets.buffers);
        if (!out) state.SkipWithError(out.error().text().c_str());
        benchmark::DoNotOptimize(sets.buffers.picture.bytes.data());
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComposeOpenedSets)->Unit(benchmark::kMillisecond);

// The reference: bench/compositor's BM_PreviewFrame.
void BM_CompositorPreviewFrame(benchmark::State& state) { vtr::bench::preview_frame_in_kept_buffers(state); }
BENCHMARK(BM_CompositorPreviewFrame)->Unit(benchmark::kMillisecond);

}  // namespace
