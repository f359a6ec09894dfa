// One idle frame, headless: the time it takes, how many heap allocations it
// makes once the first frames have sized the buffers, and whether it builds
// the font atlas or is laid out twice (it must not). First a screen-sized
// tree of widgets alone (the target is none), with the editor's texts, with
// right-to-left names in their place, and beside more distinct characters
// than the font atlas holds; then the editor's own screens on the
// seeded test project: the start screen, the project home and the body detail
// with its live 3D view, the last also with a body whose 60 clips and 18
// bones are each named with 300 ideographs of their own, each screen drawn as
// the editor's frame loop draws it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/dialogs.hpp"
#include "app/editor.hpp"
#include "app/session.hpp"
#include "app/ui.hpp"
#include "project/text.hpp"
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

// Times the idle frames of `state` with `frame`, after the first frames have
// sized the buffers and built the font atlas. Fails the run when an idle
// frame allocates more than `at_most` times, builds the font atlas or is laid
// out twice: a frame that meets nothing new costs no build and no repaint.
template <class Frame>
void judge_idle(benchmark::State& state, Frame&& frame, double at_most) {
    const long before = g_allocations.load();
    const std::uint64_t builds = ui::font_atlas_builds();
    long doubled = 0;
    for (auto _ : state) {
        frame();
        doubled += ui::lay_out_again() ? 1 : 0;
    }
    const double allocations =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    state.counters["allocations_per_frame"] = allocations;
    state.counters["atlas_builds"] = static_cast<double>(ui::font_atlas_builds() - builds);
    state.counters["widgets"] = static_cast<double>(ui::registry().size());
    if (allocations > at_most) return state.SkipWithError("an idle frame allocates more than it should");
    if (ui::font_atlas_builds() != builds) return state.SkipWithError("an idle frame builds the font atlas");
    if (doubled != 0) state.SkipWithError("an idle frame is laid out twice");
}

// Fails the run when an idle frame allocates at all: texts shown again, in
// visual order or not, reuse the buffers the first frames grew, and texts
// of more characters than the atlas holds settle with what it holds.
void BM_IdleFrame(benchmark::State& state, const ScreenTexts* texts, bool overfull) {
    bool check = true;
    std::string field = "128";
    float value = 0.5f;
    const std::vector<std::string> more = overfull ? vtr::testing::overfull_texts() : std::vector<std::string>{};
    vtr::testing::UiHarness ui([&](ui::WindowFrame&) {
        screen(*texts, check, field, value);
        ui::Scope area = ui::scroll_area("ideographs", 200);
        for (std::size_t i = 0; i < more.size(); ++i) {
            ui::Scope item = ui::keyed(i);
            ui::wrapped_label("name", more[i]);
        }
    });
    ui.frames(10);
    judge_idle(state, [&] { ui.frame(); }, 0);
}
BENCHMARK_CAPTURE(BM_IdleFrame, dutch, &kDutch, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_IdleFrame, right_to_left, &kRightToLeft, false)->Unit(benchmark::kMicrosecond);
// A fixed number of frames: each trial run would build its atlas anew.
BENCHMARK_CAPTURE(BM_IdleFrame, more_than_the_atlas_holds, &kDutch, true)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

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
// `rename` changes the loaded bodies first.
void idle_frames(benchmark::State& state, session::Screen screen, double at_most,
                 const std::function<void(editor::EditorApp&)>& rename = {}) {
    EditorScreen editor(screen);
    if (!editor.error.empty()) return state.SkipWithError(editor.error.c_str());
    if (rename) {
        rename(editor.app);
        editor.app.names_changed();
    }
    editor.ui.frames(10);
    if (editor.app.session.screen != screen) return state.SkipWithError("the editor left the screen");
    judge_idle(state, [&] { editor.ui.frame(); }, at_most);
}

void BM_StartScreen(benchmark::State& state) { idle_frames(state, session::Screen{session::Screen::Start, 0}, 0); }
BENCHMARK(BM_StartScreen)->Unit(benchmark::kMicrosecond);

void BM_ProjectHome(benchmark::State& state) {
    idle_frames(state, session::Screen{session::Screen::ProjectHome, 0}, 0);
}
BENCHMARK(BM_ProjectHome)->Unit(benchmark::kMicrosecond);

void BM_BodyDetail(benchmark::State& state) { idle_frames(state, session::Screen{session::Screen::BodyDetail, 0}, 6); }
BENCHMARK(BM_BodyDetail)->Unit(benchmark::kMicrosecond);

// 78 names of 300 ideographs each, none shared: 23,400 distinct characters.
// A fixed number of frames, so that the editor is set up and its atlas of
// 2,048 ideographs built once, not once for every trial run.
void BM_BodyDetailNamedInMoreCharactersThanTheAtlasHolds(benchmark::State& state) {
    idle_frames(state, session::Screen{session::Screen::BodyDetail, 0}, 6, [](editor::EditorApp& app) {
        char32_t next = 0x4E00;
        const auto name = [&](std::size_t) {
            std::string out;
            for (int i = 0; i < 300; ++i) text::append_utf8(out, next++);
            return out;
        };
        bench::rename_body(*app.bodies[0], 60, 18, name, name);
    });
}
BENCHMARK(BM_BodyDetailNamedInMoreCharactersThanTheAtlasHolds)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace
