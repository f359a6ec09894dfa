// One idle frame, headless: the time it takes and how many heap allocations
// it makes once the first frames have sized the buffers. First a screen-sized
// tree of widgets alone (the target is none), then the editor's own screens on
// the seeded test project: the start screen, the project home and the body
// detail with its live 3D view, each drawn as the editor's frame loop draws it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "app/dialogs.hpp"
#include "app/editor.hpp"
#include "app/session.hpp"
#include "app/ui.hpp"
#include "support/testdata.hpp"
#include "support/ui_harness.hpp"
#include "seeded_editor.hpp"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// The replaced global allocation functions pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The no-throw form too (a stable sort's buffer takes it): left to the
// library, a sanitizer's own would hand out memory that free cannot take.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace vtr;

// About what the body detail screen shows: a top bar, a status line, a side
// panel of rows and a central panel with labels, fields and a progress bar.
void screen(bool& check, std::string& field, float& value) {
    {
        ui::Scope top = ui::top_panel("top");
        ui::Scope row = ui::row("buttons");
        for (const char* text : {"Body", "2D-preview", "Opslaan", "Instellingen", "Nieuw project", "Ander project"})
            (void)ui::button(text, text);
    }
    {
        ui::Scope bottom = ui::bottom_panel("status");
        ui::label("status", "Project geopend.", ui::kStatusOk);
    }
    {
        ui::Scope side = ui::side_panel("side", 330);
        for (std::size_t i = 0; i < 20; ++i) {
            ui::Scope item = ui::keyed(i);
            ui::Scope row = ui::row("row");
            (void)ui::selectable("name", "Onderdeel", i == 3);
            (void)ui::checkbox("shown", "zichtbaar", check);
        }
    }
    ui::Scope central = ui::central_panel("central");
    ui::heading("title", "Bodies → Man");
    (void)ui::text_field("width", field);
    (void)ui::drag_float("value", value, 0.005f, -1000, 1000);
    ui::progress_bar("progress", 0.4f, "12/30");
    {
        ui::Scope off = ui::disabled(true);
        (void)ui::button("render", "Render alle hoeken");
        ui::hover_text("Er loopt al een render.");
    }
}

void BM_IdleFrame(benchmark::State& state) {
    bool check = true;
    std::string field = "128";
    float value = 0.5f;
    vtr::testing::UiHarness ui([&](ui::WindowFrame&) { screen(check, field, value); });
    ui.frames(10);
    const long before = g_allocations.load();
    for (auto _ : state) ui.frame();
    state.counters["allocations_per_frame"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
    state.counters["widgets"] = static_cast<double>(ui::registry().size());
}
BENCHMARK(BM_IdleFrame)->Unit(benchmark::kMicrosecond);

// The editor on one screen, with the seeded test project (two GLB bodies) open
// unless the screen is the start screen, and frames drawn by EditorApp::update.
struct EditorScreen : bench::SeededEditor {
    explicit EditorScreen(session::Screen screen) {
        if (screen.kind != session::Screen::Start && !open()) return;
        app.session.screen = screen;
    }
};

// Fails the run when an idle frame of the screen allocates more than
// `at_most` times: nothing a frame shows again should need the heap, but for
// the 3D view's few (the pose it samples, the picture's paint callback).
void idle_frames(benchmark::State& state, session::Screen screen, double at_most) {
    EditorScreen editor(screen);
    if (!editor.error.empty()) return state.SkipWithError(editor.error.c_str());
    editor.ui.frames(10);
    if (editor.app.session.screen != screen) return state.SkipWithError("the editor left the screen");
    const long before = g_allocations.load();
    for (auto _ : state) editor.ui.frame();
    const double allocations =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    state.counters["allocations_per_frame"] = allocations;
    state.counters["widgets"] = static_cast<double>(ui::registry().size());
    if (allocations > at_most) state.SkipWithError("an idle frame allocates more than it should");
}

void BM_StartScreen(benchmark::State& state) { idle_frames(state, session::Screen{session::Screen::Start, 0}, 0); }
BENCHMARK(BM_StartScreen)->Unit(benchmark::kMicrosecond);

void BM_ProjectHome(benchmark::State& state) {
    idle_frames(state, session::Screen{session::Screen::ProjectHome, 0}, 0);
}
BENCHMARK(BM_ProjectHome)->Unit(benchmark::kMicrosecond);

void BM_BodyDetail(benchmark::State& state) { idle_frames(state, session::Screen{session::Screen::BodyDetail, 0}, 6); }
BENCHMARK(BM_BodyDetail)->Unit(benchmark::kMicrosecond);

}  // namespace
