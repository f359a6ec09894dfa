// Labels are translated in every frame: a label with a catalogue row of its
// own, a status line shown again, and a status line with a long path that is
// new to the cache (the template scan), and long texts whose separators offer
// many ways to cut them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "app/i18n.hpp"

namespace {

using namespace vtr;

void BM_CachedLabel(benchmark::State& state) {
    const std::string label = "Vast renderkader tonen";
    i18n::t(label);
    for (auto _ : state) benchmark::DoNotOptimize(i18n::t(label));
}
BENCHMARK(BM_CachedLabel);

// A status line that was shown before: one lookup in the shown texts.
void BM_ShownStatusLine(benchmark::State& state) {
    const std::string line = "importeren van /home/artist/hero.glb is mislukt: het bestand is groter dan 33554432 bytes";
    i18n::t(line);
    for (auto _ : state) benchmark::DoNotOptimize(i18n::t(line));
}
BENCHMARK(BM_ShownStatusLine);

// A status line as a failed body import shows it, with a long project path.
std::string status_line(std::size_t n) {
    return "importeren van /home/artist/projects/" + std::string(160, 'p') + "/assets/body/hero-" +
           std::to_string(n) + "/hero.glb is mislukt: het bestand is groter dan 33554432 bytes";
}

void BM_UncachedStatusLine(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        // A new text every time; the cache empties itself every 4097 texts.
        const std::string line = status_line(n++);
        benchmark::DoNotOptimize(i18n::t(line));
    }
}
BENCHMARK(BM_UncachedStatusLine);

// The same line without the cache: the scan over the templates alone.
void BM_TranslateStatusLine(benchmark::State& state) {
    const std::string line = status_line(0);
    for (auto _ : state) benchmark::DoNotOptimize(i18n::translate(line, 0));
}
BENCHMARK(BM_TranslateStatusLine);

// A texture budget's refusal listing nine textures, wrapped as the editor
// shows a body that failed to load.
void BM_TranslateWrappedRefusal(benchmark::State& state) {
    std::string largest;
    for (int i = 0; i < 9; ++i) largest += (i ? ", 'skin_" : "'skin_") + std::to_string(i) + "' 2048×2048";
    const std::string line =
        "3D: hero.fbx: FBX-lichaam 'hero.fbx' heeft textures van samen meer dan 33554432 pixels "
        "(37748736 pixels, 144 MiB als RGBA; de grootste: " +
        largest + ")";
    for (auto _ : state) benchmark::DoNotOptimize(i18n::translate(line, 0));
}
BENCHMARK(BM_TranslateWrappedRefusal);

// A model named by a hostile file, its name made of the separators the
// templates cut at, inside a refusal inside the editor's wrapper. Arg: how
// many times the name repeats its pattern.
void BM_TranslateCraftedName(benchmark::State& state) {
    std::string name;
    for (std::int64_t i = 0; i < state.range(0); ++i) name += "x: {} · y; z — '{}' (";
    const std::string line = "3D: " + name + ": importeren van " + name + " is mislukt: bronbestand groter dan 9 bytes";
    state.counters["bytes"] = static_cast<double>(line.size());
    for (auto _ : state) benchmark::DoNotOptimize(i18n::translate(line, 0));
}
BENCHMARK(BM_TranslateCraftedName)->Arg(4)->Arg(40)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace
