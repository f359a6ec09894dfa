// Labels are translated in every frame: a label with a catalogue row of its
// own, a status line shown again, and a status line with a long path that is
// new to the cache (the template scan).
#include <benchmark/benchmark.h>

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

}  // namespace
