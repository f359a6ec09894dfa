// One idle frame, headless: the time it takes and how many heap allocations
// it makes once the first frames have sized the buffers. First a screen-sized
// tree of widgets alone (the target is none), with the editor's texts and
// with right-to-left names in their place, then the editor's own screens on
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

// The texts of the screen below: the editor's own, or names a user gave in
// Hebrew and Arabic, which the layer draws in visual order every frame.
struct ScreenTexts {
    const char* buttons[6];
    const char* status;
    const char* row;
    const char* check;
    const char* heading;
    const char* note;  // wrapped at the panel's width
    const char* hover;
};

constexpr ScreenTexts kDutch{
    {"Body", "2D-preview", "Opslaan", "Instellingen", "Nieuw project", "Ander project"},
    "Project geopend.",
    "Onderdeel",
    "zichtbaar",
    "Bodies → Man",
    "De clip loopt van frame 1 tot 48 en wordt in acht richtingen gerenderd.",
    "Er loopt al een render.",
};

constexpr ScreenTexts kRightToLeft{
    {"גוף", "ריצה קדימה", "الجري السريع", "Clip 'ריצה' klaar", "קפיצה (2)", "مشي"},
    "הפרויקט נפתח.",
    "כתף שמאל",
    "ظاهر",
    "Bodies → ריצה קדימה",
    "הקליפ ריצה קדימה רץ מפריים 1 עד 48 ומרונדר בשמונה כיוונים, الجري السريع.",
    "רינדור כבר רץ.",
};

// About what the body detail screen shows: a top bar, a status line, a side
// panel of rows and a central panel with labels, fields and a progress bar.
void screen(const ScreenTexts& texts, bool& check, std::string& field, float& value) {
    {
        ui::Scope top = ui::top_panel("top");
        ui::Scope row = ui::row("buttons");
        for (std::size_t i = 0; i < std::size(texts.buttons); ++i) {
            ui::Scope item = ui::keyed(i);
            (void)ui::button("button", texts.buttons[i]);
        }
    }
    {
        ui::Scope bottom = ui::bottom_panel("status");
        ui::label("status", texts.status, ui::kStatusOk);
    }
    {
        ui::Scope side = ui::side_panel("side", 330);
        for (std::size_t i = 0; i < 20; ++i) {
            ui::Scope item = ui::keyed(i);
            ui::Scope row = ui::row("row");
            (void)ui::selectable("name", texts.row, i == 3);
            (void)ui::checkbox("shown", texts.check, check);
        }
    }
    ui::Scope central = ui::central_panel("central");
    ui::heading("title", texts.heading);
    ui::wrapped_label("note", texts.note);
    (void)ui::text_field("width", field);
    (void)ui::drag_float("value", value, 0.005f, -1000, 1000);
    ui::progress_bar("progress", 0.4f, "12/30");
    {
        ui::Scope off = ui::disabled(true);
        (void)ui::button("render", texts.buttons[1]);
        ui::hover_text(texts.hover);
    }
}

// Fails the run when an idle frame allocates at all: texts shown again, in
// visual order or not, reuse the buffers the first frames grew.
void BM_IdleFrame(benchmark::State& state, const ScreenTexts* texts) {
    bool check = true;
    std::string field = "128";
    float value = 0.5f;
    vtr::testing::UiHarness ui([&](ui::WindowFrame&) { screen(*texts, check, field, value); });
    ui.frames(10);
    const long before = g_allocations.load();
    for (auto _ : state) ui.frame();
    const double allocations =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    state.counters["allocations_per_frame"] = allocations;
    state.counters["widgets"] = static_cast<double>(ui::registry().size());
    if (allocations > 0) state.SkipWithError("an idle frame allocates");
}
BENCHMARK_CAPTURE(BM_IdleFrame, dutch, &kDutch)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_IdleFrame, right_to_left, &kRightToLeft)->Unit(benchmark::kMicrosecond);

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
