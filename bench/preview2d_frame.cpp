// Milliseconds per frame of a playing 2D preview: while it plays, the editor
// composes the shown frame again every frame on the GUI thread. Measured on
// painted export sets written by the atlas writer (a body and two equipment
// sets, 128x128 cells, one clip of four frames): BM_PlayingPreview2d is the
// editor's own step (tick, frame key, rebuild reusing the opened sets and
// their frame buffers), BM_ComposeOpenedSets the composition of the same sets
// alone. The reference, measured in the same run, is bench/compositor's
// BM_PreviewFrame: four 256x256 layers in kept buffers.
// BM_SidePanelOverHugeKeys is one headless frame of the side panel over runs
// whose descriptors are one key of 60 MiB and of 20 KiB, with the pointer on
// the line of skipped runs so their reasons show as its hover text: it
// must stay well under a millisecond whatever the files hold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/editor.hpp"
#include "app/editor_panels.hpp"
#include "bench_support.hpp"
#include "compositor_layers.hpp"
#include "support/painted_sets.hpp"
#include "support/ui_harness.hpp"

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

// A project folder whose two body sets have descriptors of one huge key each,
// written once for the whole run and removed at exit.
struct HugeKeyProject {
    fs::path folder = vtr::bench::scratch_path("preview2d-huge-keys");

    HugeKeyProject() {
        for (const auto& [sex, bytes] :
             {std::pair{"male", std::size_t{60} << 20}, std::pair{"female", std::size_t{20} << 10}}) {
            const fs::path set = folder / "renders" / (std::string(sex) + "-body-atlas");
            fs::create_directories(set);
            std::ofstream(set / (std::string(sex) + "-body-atlas.vtda"), std::ios::binary)
                << "{\"" << std::string(bytes, 'k') << "\":0}";
        }
    }
    ~HugeKeyProject() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

void BM_SidePanelOverHugeKeys(benchmark::State& state) {
    static const HugeKeyProject project;
    const vtr::preview2d::Discovery found = vtr::preview2d::discover_exports(project.folder);
    if (found.skipped.size() != 2) return state.SkipWithError("the descriptors were not skipped");
    const vtr::preview2d::Preview2dState view;
    std::string speed = "1";
    vtr::testing::UiHarness ui([&](vtr::ui::WindowFrame&) {
        vtr::ui::Scope side = vtr::ui::side_panel("side", 330);
        (void)vtr::editor::preview2d_side_panel(view, {}, found.skipped, speed);
    });
    ui.frame();
    if (!ui.hover("skipped")) return state.SkipWithError("no line of skipped runs");
    for (auto _ : state) ui.frame();
    state.counters["hover_bytes"] = static_cast<double>(ui.find("skipped")->hover.size());
}
BENCHMARK(BM_SidePanelOverHugeKeys)->Unit(benchmark::kMicrosecond);

// The reference: bench/compositor's BM_PreviewFrame.
void BM_CompositorPreviewFrame(benchmark::State& state) { vtr::bench::preview_frame_in_kept_buffers(state); }
BENCHMARK(BM_CompositorPreviewFrame)->Unit(benchmark::kMillisecond);

}  // namespace
