// Compositions per second of the 2D preview: four layers of 256x256 cells
// (a body and three equipment sets with overlapping, partly covered pixels)
// stacked by depth and relit, as the preview does for every shown frame while
// it plays, in buffers kept from the frame before. One core must sustain 120
// per second with the allocator's default settings. BM_PreviewFrame adds what
// the preview does around it: cutting the four cells of each layer out of its
// loaded set. The references, measured in the same run, are the same work in
// fresh buffers for every frame, the composition alone and relighting alone.
// The last benchmarks repeat the fresh-buffer ones with glibc told to keep
// freed memory (large trim and mmap thresholds): the outputs of one
// composition are about 1.6 MB, and where the kernel makes page faults
// expensive, returning them to it after every frame costs more than the
// composition itself.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <vector>

#include "compositor_layers.hpp"
#include "exportset/compositor.hpp"
#include "exportset/preview2d.hpp"

namespace {

using namespace vtr::compositor;
using namespace vtr::bench;


// As the preview plays: every composition reuses the buffers of the one before.
void BM_ComposeAndRelight(benchmark::State& state) {
    const auto layers = four_layers();
    ComposedMaps maps;
    FrameImage picture;
    for (auto _ : state) {
        auto out = compose_and_relight_into(layers, kLight, maps, picture);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(picture.bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["compositions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComposeAndRelight)->Unit(benchmark::kMillisecond);

// The reference: fresh output buffers for every composition.
void BM_ComposeAndRelightFreshBuffers(benchmark::State& state) {
    const auto layers = four_layers();
    for (auto _ : state) {
        auto out = compose_and_relight(layers, kLight);
        benchmark::DoNotOptimize(out);
    }
    state.counters["compositions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComposeAndRelightFreshBuffers)->Unit(benchmark::kMillisecond);

void BM_ComposeOnly(benchmark::State& state) {
    const auto layers = four_layers();
    ComposedMaps maps;
    for (auto _ : state) {
        auto out = compose_into(layers, maps);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(maps.diffuse.data());
    }
    state.counters["compositions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComposeOnly)->Unit(benchmark::kMillisecond);

void BM_RelightOnly(benchmark::State& state) {
    const auto composed = compose(four_layers()).value();
    FrameImage picture;
    for (auto _ : state) {
        auto out = relight_into(composed, kLight, picture);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(picture.bytes.data());
    }
    state.counters["relights_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelightOnly)->Unit(benchmark::kMillisecond);

// As the preview plays: the selection's frame buffers serve every frame.
void BM_PreviewFrame(benchmark::State& state) { vtr::bench::preview_frame_in_kept_buffers(state); }
BENCHMARK(BM_PreviewFrame)->Unit(benchmark::kMillisecond);

// The reference: every frame built in fresh buffers.
void BM_PreviewFrameFreshBuffers(benchmark::State& state) {
    const PreviewSets sets = preview_sets();
    const vtr::preview2d::FrameRequest request = sets.request();
    for (auto _ : state) {
        auto out = vtr::preview2d::compose_preview_frame(request);
        if (!out) state.SkipWithError(out.error().text().c_str());
        benchmark::DoNotOptimize(out);
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreviewFrameFreshBuffers)->Unit(benchmark::kMillisecond);

// Registered last: mallopt changes the allocator for the rest of the process.
// These show what fresh buffers cost once freed memory is not handed back.
void BM_ComposeAndRelightWarmAllocator(benchmark::State& state) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    const auto layers = four_layers();
    for (auto _ : state) {
        auto out = compose_and_relight(layers, kLight);
        benchmark::DoNotOptimize(out);
    }
    state.counters["compositions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComposeAndRelightWarmAllocator)->Unit(benchmark::kMillisecond);

void BM_PreviewFrameWarmAllocator(benchmark::State& state) { BM_PreviewFrameFreshBuffers(state); }
BENCHMARK(BM_PreviewFrameWarmAllocator)->Unit(benchmark::kMillisecond);

}  // namespace
