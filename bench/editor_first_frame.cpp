// The editor's first frames and their memory with a body whose clips and
// bones are named in Japanese, against the same body named in Latin letters:
//
//   bench_editor_first_frame [benchmark flags]
//
// Each measurement is a fresh process of this program (`--names japanese` or
// `--names latin`), so that neither inherits the other's font atlas or heap:
// the seeded test project in the editor, drawn by the widget layer's OpenGL
// painter into an off-screen 1100x720 framebuffer, its male body given 60
// clips and 60 bones, all renamed, shown on the equipment configuration of a
// rigid part (the 3D view's clip list and the side panel's bone tree).
// Measured: the first frame (laid out twice when the names bring characters
// the font atlas lacks, the second time with their glyphs); the first two
// frames; opening the bone tree until its names are drawn; and the resident
// memory before the first frame and after all of them, with the process's own
// (anonymous) part of it: the rest are pages of mapped files, the CJK font's
// among them. A Latin and a Japanese run alternate, and the means of each kind
// are printed with the Japanese against the Latin and what the Japanese names
// add.
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/i18n.hpp"
#include "bench_support.hpp"
#include "character/equipment.hpp"
#include "seeded_editor.hpp"
#include "support/gl_context.hpp"

extern char** environ;

namespace {

using namespace vtr;

constexpr std::size_t kClips = 60;
constexpr std::size_t kBones = 60;
constexpr int kRuns = 3;  // processes per kind of names; the figures are their means

// One run's figures, as the child process prints them ("name value" lines).
struct Figures {
    double first_ms = 0;        // the first frame
    double shown_ms = 0;        // the first two frames
    double tree_ms = 0;         // opening the bone tree until its names are drawn
    double before_mib = 0;      // resident before the first frame
    double after_mib = 0;       // resident after the bone tree is drawn
    double private_mib = 0;     // of that, the process's own (anonymous) memory
    double bones = 0;           // bones renamed
};

// A "Name: value kB" line of /proc/self/status, in MiB.
double status_mib(std::string_view name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::strtod(line.c_str() + name.size() + 1, nullptr) / 1024.0;
    return 0;
}

double ms_since(std::chrono::steady_clock::time_point start) { return bench::seconds_since(start) * 1000.0; }

// The n-th of the names a Japanese tool gives clips ("走り_前") or bones
// ("左ひじ2"), or their Latin counterparts of about the same length.
std::string clip_name(std::size_t n, bool japanese) {
    static constexpr std::array<std::string_view, 10> kActs = {"歩き", "走り", "跳び", "待機", "攻撃",
                                                               "防御", "倒れ", "被弾", "しゃがみ", "振り向き"};
    static constexpr std::array<std::string_view, 6> kWays = {"前", "後ろ", "左", "右", "上", "下"};
    static constexpr std::array<std::string_view, 10> kLatinActs = {"walk", "run",  "jump", "idle", "attack",
                                                                    "guard", "fall", "hit",  "crouch", "turn"};
    static constexpr std::array<std::string_view, 6> kLatinWays = {"front", "back", "left", "right", "up", "down"};
    const std::size_t act = n % kActs.size();
    const std::size_t way = n / kActs.size() % kWays.size();
    return japanese ? fmt::format("{}_{}", kActs[act], kWays[way]) : fmt::format("{}_{}", kLatinActs[act], kLatinWays[way]);
}

std::string bone_name(std::size_t n, bool japanese) {
    static constexpr std::array<std::string_view, 3> kSides = {"左", "右", "中"};
    static constexpr std::array<std::string_view, 10> kParts = {"肩", "腕", "ひじ", "手首", "親指",
                                                                "足", "ひざ", "足首", "つま先", "上半身"};
    static constexpr std::array<std::string_view, 3> kLatinSides = {"L", "R", "C"};
    static constexpr std::array<std::string_view, 10> kLatinParts = {"shoulder", "arm",   "elbow", "wrist", "thumb",
                                                                     "leg",      "knee",  "ankle", "toe",   "upperbody"};
    const std::size_t side = n % kSides.size();
    const std::size_t part = n / kSides.size() % kParts.size();
    const std::size_t round = n / (kSides.size() * kParts.size());
    return japanese ? fmt::format("{}{}{}", kSides[side], kParts[part], round + 1)
                    : fmt::format("{}_{}{}", kLatinParts[part], kLatinSides[side], round + 1);
}

// The male body with kClips clips and kBones bones, every one renamed: the
// Japanese and Latin bodies differ in their names alone.
std::size_t rename_body(preview::PreviewCharacter& body, bool japanese) {
    return bench::rename_body(
        body, kClips, kBones, [&](std::size_t c) { return clip_name(c, japanese); },
        [&](std::size_t j) { return bone_name(j, japanese); });
}

// The measurement of one process; prints its figures on standard output.
int run(bool japanese) {
    std::string why;
    std::unique_ptr<vtr::testing::GlContext> gl = vtr::testing::GlContext::create(&why);
    if (!gl) {
        std::fprintf(stderr, "no OpenGL context: %s\n", why.c_str());
        return 1;
    }
    // The painter draws into a framebuffer of the editor's size, as into a window.
    GLuint fbo = 0, colour = 0;
    glGenRenderbuffers(1, &colour);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 1100, 720);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);

    i18n::LANG = 0;
    Figures f;
    {
        bench::SeededEditor editor;
        if (!editor.open()) {
            std::fprintf(stderr, "%s\n", editor.error.c_str());
            return 1;
        }
        editor.ui.enable_gl();
        f.bones = static_cast<double>(rename_body(*editor.app.bodies[0], japanese));
        editor.app.names_changed();
        bench::show_equipment_item(editor.app, Sex::Male, false);
        ::malloc_trim(0);
        f.before_mib = status_mib("VmRSS");

        const auto start = std::chrono::steady_clock::now();
        editor.ui.frame();
        f.first_ms = ms_since(start);
        editor.ui.frame();
        f.shown_ms = ms_since(start);

        const auto tree = std::chrono::steady_clock::now();
        if (!editor.ui.click("Skeleton / bones")) {
            std::fputs("no bone tree\n", stderr);
            return 1;
        }
        editor.ui.frames(2);
        f.tree_ms = ms_since(tree);
        f.after_mib = status_mib("VmRSS");
        f.private_mib = status_mib("RssAnon");
        editor.app.on_exit(true);
    }
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &colour);
    std::printf("first_ms %f\nshown_ms %f\ntree_ms %f\nbefore_mib %f\nafter_mib %f\nprivate_mib %f\nbones %f\n",
                f.first_ms, f.shown_ms, f.tree_ms, f.before_mib, f.after_mib, f.private_mib, f.bones);
    return 0;
}

// Runs this program as `--names japanese|latin` and reads its figures back.
std::optional<Figures> measure_in_child(bool japanese, std::string& error) {
    int out[2];
    if (::pipe(out) != 0) {
        error = "pipe failed";
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = "/proc/self/exe", flag = "--names", kind = japanese ? "japanese" : "latin";
    char* argv[] = {self.data(), flag.data(), kind.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = fmt::format("the {} run failed", kind);
        return std::nullopt;
    }
    std::map<std::string, double> read;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (const std::size_t space = line.find(' '); space != std::string::npos)
            read[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
        at = end + 1;
    }
    Figures f;
    f.first_ms = read["first_ms"];
    f.shown_ms = read["shown_ms"];
    f.tree_ms = read["tree_ms"];
    f.before_mib = read["before_mib"];
    f.after_mib = read["after_mib"];
    f.private_mib = read["private_mib"];
    f.bones = read["bones"];
    return f;
}

// The sums of each kind's runs, by japanese.
std::map<bool, Figures> g_sums;
int g_runs = 0;

void add(Figures& sum, const Figures& f) {
    sum.first_ms += f.first_ms;
    sum.shown_ms += f.shown_ms;
    sum.tree_ms += f.tree_ms;
    sum.before_mib += f.before_mib;
    sum.after_mib += f.after_mib;
    sum.private_mib += f.private_mib;
    sum.bones = f.bones;
}

// One Latin run, then one Japanese run, each iteration: the machine's load
// weighs on both alike. The iteration's time is the Japanese first two frames.
void BM_FirstFramesLatinThenJapanese(benchmark::State& state) {
    for (auto _ : state) {
        std::string error;
        const std::optional<Figures> latin = measure_in_child(false, error);
        const std::optional<Figures> japanese = latin ? measure_in_child(true, error) : std::nullopt;
        if (!japanese) return state.SkipWithError(error.c_str());
        state.SetIterationTime(japanese->shown_ms / 1000.0);
        add(g_sums[false], *latin);
        add(g_sums[true], *japanese);
        ++g_runs;
    }
}
BENCHMARK(BM_FirstFramesLatinThenJapanese)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

Figures mean(const Figures& sum, int runs) {
    const double n = runs;
    return Figures{sum.first_ms / n,   sum.shown_ms / n,    sum.tree_ms / n, sum.before_mib / n,
                   sum.after_mib / n, sum.private_mib / n, sum.bones};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--names") == 0) return run(std::strcmp(argv[2], "japanese") == 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_runs == 0) return 1;
    const Figures latin = mean(g_sums[false], g_runs);
    const Figures japanese = mean(g_sums[true], g_runs);
    std::printf("\nbody of %zu clips and %.0f bones, equipment screen with the bone tree, 1100x720, means of %d "
                "processes each, on %u cores\n",
                kClips, latin.bones, g_runs, std::thread::hardware_concurrency());
    std::printf("                 first frame  first two  bone tree  resident before  resident after  of it private\n");
    const auto row = [](const char* what, const Figures& f) {
        std::printf("%-16s %8.1f ms %7.1f ms %7.1f ms %12.1f MiB %11.1f MiB %10.1f MiB\n", what, f.first_ms, f.shown_ms,
                    f.tree_ms, f.before_mib, f.after_mib, f.private_mib);
    };
    row("latin names", latin);
    row("japanese names", japanese);
    std::printf("japanese / latin %8.2f x  %7.2f x  %7.2f x  %12.2f x  %11.2f x  %10.2f x\n",
                japanese.first_ms / latin.first_ms, japanese.shown_ms / latin.shown_ms, japanese.tree_ms / latin.tree_ms,
                japanese.before_mib / latin.before_mib, japanese.after_mib / latin.after_mib,
                japanese.private_mib / latin.private_mib);
    std::printf("japanese adds    %+8.1f MiB resident, %+.1f MiB of it private\n", japanese.after_mib - latin.after_mib,
                japanese.private_mib - latin.private_mib);
    return 0;
}
