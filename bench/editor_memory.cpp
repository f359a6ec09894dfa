// The editor's memory across renders, off-screen:
//
//   bench_editor_memory OUTPUT [FPS] [WIDTHxHEIGHT] [benchmark flags]
//
// creates the default project of the new-project window in OUTPUT (the two
// sample bodies and the hair preset; FPS frames per second, 2 unless given,
// and the target size, 92x128 unless given), opens it in one editor and
// renders the female body three times in a row through the editor's frame
// loop on a headless toolkit context, as a user pressing "Render alle
// hoeken" three times would. Prints the resident memory at the start and
// two seconds of idle frames after each render, the bytes allocated and not
// freed (which tell a leak from memory that is only kept), the growth from
// the first render to the third, which the editor keeps within 50 MB by
// handing back what a render freed once it has ended, and how much freed
// memory it still kept after the third render (what a trim then gives back).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/editor.hpp"
#include "app/session.hpp"
#include "project/project.hpp"
#include "support/gl_context.hpp"
#include "support/ui_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRenders = 3;
constexpr int kIdleFrames = 120;  // two seconds

struct Options {
    fs::path output;
    std::uint32_t fps = 2;
    std::uint32_t width = 92;
    std::uint32_t height = 128;
};

// One reading of the process's memory.
struct Memory {
    double resident = 0;  // MiB, VmRSS
    double in_use = 0;    // MiB, allocated and not freed (all arenas, mmapped blocks included)
};

Options g_options;
std::unique_ptr<vtr::testing::GlContext> g_gl;
std::unique_ptr<editor::EditorApp> g_app;
std::string g_error;
Memory g_start;
std::vector<Memory> g_after;  // after each render
std::size_t g_views = 0;
double g_kept = 0;  // MiB resident after the third render that a trim then gave back

Memory measure() {
    Memory m;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) m.resident = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    const struct mallinfo2 info = ::mallinfo2();
    m.in_use = static_cast<double>(info.uordblks + info.hblkhd) / kMiB;
    return m;
}

// The default project in OUTPUT with the asked frame rate and size, opened in
// the editor on the female body's detail screen.
std::string set_up(const Options& o) {
    std::error_code ec;
    if (fs::exists(o.output / "character.vtd", ec)) return "OUTPUT already holds a project: " + o.output.string();
    ProjectResult<OpenedProject> created = session::create_default_project_named(o.output, "memory bench");
    if (!created) return created.error().text();
    created->project.render.fps = o.fps;
    created->project.render.target_width = o.width;
    created->project.render.target_height = o.height;
    if (ProjectResult<void> saved = save_project(*created); !saved) return saved.error().text();

    g_app = std::make_unique<editor::EditorApp>(std::make_unique<dialogs::SystemDialogs>());
    g_app->open_path(o.output / "character.vtd");
    if (!g_app->session.project) return g_app->session.status;
    if (!g_app->bodies[1]) return "the female body did not load: " + g_app->session.status;
    g_app->controls.sex = Sex::Female;
    g_app->session.screen = session::Screen{session::Screen::BodyDetail, 1};
    return {};
}

// Removes the finished set so every render starts a fresh run.
void clear_result() {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(g_options.output / "renders", ec))
        if (e.path().filename().string().ends_with("-atlas")) fs::remove_all(e.path(), ec);
}

// Three renders of the female body in one editor, each driven by update
// frames until it has ended.
void BM_ThreeRenders(benchmark::State& state) {
    if (!g_error.empty()) return state.SkipWithError(g_error.c_str());
    editor::EditorApp& app = *g_app;
    vtr::testing::UiHarness harness([&](ui::WindowFrame& frame) {
        frame.has_gl = true;
        app.update(frame);
    });
    for (auto _ : state) {
        harness.frames(3);
        g_start = measure();
        g_after.clear();
        for (int r = 0; r < kRenders; ++r) {
            clear_result();
            app.start_render();
            if (!app.render) return state.SkipWithError(app.session.status.c_str());
            while (app.render || app.render_ui.running) harness.frame();
            if (!app.render_ui.result) return state.SkipWithError(app.render_ui.error.value_or("no result").c_str());
            // The screen as the user sees it after the render: idle frames at
            // about 60 a second, long enough for the editor to give back what
            // the render freed.
            for (int i = 0; i < kIdleFrames; ++i) {
                harness.frame();
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
            g_after.push_back(measure());
        }
        g_views = app.render_ui.total / 6;
        // What the editor still kept of the memory freed: what a trim now gives back.
        ::malloc_trim(0);
        g_kept = g_after.back().resident - measure().resident;
    }
    app.on_exit(true);
    if (g_after.size() == kRenders) state.counters["growth_MiB"] = g_after.back().resident - g_after.front().resident;
}

bool parse(int argc, char** argv, Options& o, int& used) {
    if (argc < 2) return false;
    o.output = argv[1];
    used = 2;
    if (argc > used && argv[used][0] != '-')
        o.fps = static_cast<std::uint32_t>(std::strtoul(argv[used++], nullptr, 10));
    if (argc > used && argv[used][0] != '-') {
        if (std::sscanf(argv[used++], "%ux%u", &o.width, &o.height) != 2) return false;
    }
    return o.fps > 0 && o.width > 0 && o.height > 0;
}

}  // namespace

int main(int argc, char** argv) {
    int used = 0;
    if (!parse(argc, argv, g_options, used)) {
        std::fprintf(stderr, "usage: %s OUTPUT [FPS] [WIDTHxHEIGHT] [benchmark flags]\n", argv[0]);
        return 2;
    }
    std::string why;
    g_gl = vtr::testing::GlContext::create(&why);
    g_error = g_gl ? set_up(g_options) : "no OpenGL context: " + why;

    int bench_argc = argc - used + 1;
    std::vector<char*> bench_argv = {argv[0]};
    for (int i = used; i < argc; ++i) bench_argv.push_back(argv[i]);
    benchmark::RegisterBenchmark("ThreeRendersInOneEditor", BM_ThreeRenders)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::Initialize(&bench_argc, bench_argv.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_error.empty()) std::fprintf(stderr, "%s\n", g_error.c_str());
    if (g_after.size() != kRenders) return 1;

    std::printf("\ndefault project, female body, target %ux%u, %u fps, %zu views per render, on %u cores (%s)\n",
                g_options.width, g_options.height, g_options.fps, g_views, std::thread::hardware_concurrency(),
                g_gl->renderer().c_str());
    std::printf("                      resident   allocated, not freed\n");
    const auto row = [](const char* what, const Memory& m) {
        std::printf("%-20s %7.0f MiB %11.0f MiB\n", what, m.resident, m.in_use);
    };
    row("start", g_start);
    for (int r = 0; r < kRenders; ++r) row(fmt::format("after render {}", r + 1).c_str(), g_after[r]);
    const double growth = g_after.back().resident - g_after.front().resident;
    std::printf("growth render 1 -> 3 %7.0f MiB (aim: within 50)\n", growth);
    std::printf("freed but kept       %7.0f MiB (after render 3: what trimming then gave back)\n", g_kept);
    g_app.reset();
    return 0;
}
