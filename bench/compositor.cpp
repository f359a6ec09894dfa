// Compositions per second of the 2D preview: four layers of 256x256 cells
// (a body and three equipment sets with overlapping, partly covered pixels)
// stacked by depth and relit, as the preview does for every shown frame while
// it plays. One core must sustain 120 per second. BM_PreviewFrame adds what the
// preview does around it: cutting the four cells of each layer out of its
// loaded set. The references are the
// composition alone and relighting alone, measured in the same run. The last
// benchmark repeats the first with glibc told to keep freed memory (large
// trim and mmap thresholds): the outputs of one composition are about 1.3 MB,
// and where the kernel makes page faults expensive, returning them to it after
// every frame costs more than the composition itself.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <vector>

#include "exportset/compositor.hpp"
#include "exportset/preview2d.hpp"

namespace {

using namespace vtr::compositor;

constexpr std::uint32_t kSide = 256;

// Layer i covers a disc of its own size and shading with a depth slope, so that
// layers occlude each other in both directions and some pixels stay empty.
std::vector<LayerMaps> four_layers() {
    std::vector<LayerMaps> layers;
    const char* names[] = {"body", "hat", "cape", "sword"};
    for (std::uint32_t i = 0; i < 4; ++i) {
        LayerMaps l;
        l.name = names[i];
        l.width = l.height = kSide;
        const std::size_t n = std::size_t{kSide} * kSide;
        l.diffuse.resize(n * 4);
        l.normal.resize(n * 4);
        l.specular.resize(n * 4);
        l.depth.resize(n * 2);
        l.depth_display.emplace(n * 4);
        const int cx = 96 + 24 * static_cast<int>(i), cy = 128, radius = 120 - 20 * static_cast<int>(i);
        for (std::uint32_t y = 0; y < kSide; ++y) {
            for (std::uint32_t x = 0; x < kSide; ++x) {
                const std::size_t p = std::size_t{y} * kSide + x;
                const int dx = static_cast<int>(x) - cx, dy = static_cast<int>(y) - cy;
                if (dx * dx + dy * dy > radius * radius) continue;
                const std::uint8_t shade = static_cast<std::uint8_t>(40 + 50 * i + (x ^ y) % 40);
                l.diffuse[p * 4 + 0] = shade;
                l.diffuse[p * 4 + 1] = static_cast<std::uint8_t>(shade / 2);
                l.diffuse[p * 4 + 2] = static_cast<std::uint8_t>(255 - shade);
                l.diffuse[p * 4 + 3] = 255;
                l.normal[p * 4 + 0] = static_cast<std::uint8_t>(128 + dx / 2);
                l.normal[p * 4 + 1] = static_cast<std::uint8_t>(128 - dy / 2);
                l.normal[p * 4 + 2] = 220;
                l.normal[p * 4 + 3] = 255;
                l.specular[p * 4 + 0] = l.specular[p * 4 + 1] = l.specular[p * 4 + 2] = static_cast<std::uint8_t>(64 * i);
                l.specular[p * 4 + 3] = 255;
                l.depth[p * 2] = static_cast<std::uint16_t>(20000 + 3000 * i + 60 * (dx + dy));
                l.depth[p * 2 + 1] = 65535;
                (*l.depth_display)[p * 4 + 3] = 255;
            }
        }
        layers.push_back(std::move(l));
    }
    return layers;
}

const Lighting kLight{{0.3f, 0.57f, 0.76f}, 0.15f, 0.75f, 0.4f, 32.0f};

void BM_ComposeAndRelight(benchmark::State& state) {
    const auto layers = four_layers();
    for (auto _ : state) {
        auto out = compose_and_relight(layers, kLight);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["compositions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComposeAndRelight)->Unit(benchmark::kMillisecond);

void BM_ComposeOnly(benchmark::State& state) {
    const auto layers = four_layers();
    for (auto _ : state) {
        auto out = compose(layers);
        benchmark::DoNotOptimize(out);
    }
    state.counters["compositions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComposeOnly)->Unit(benchmark::kMillisecond);

void BM_RelightOnly(benchmark::State& state) {
    const auto composed = compose(four_layers()).value();
    for (auto _ : state) {
        auto out = relight(composed, kLight);
        benchmark::DoNotOptimize(out);
    }
    state.counters["relights_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelightOnly)->Unit(benchmark::kMillisecond);

// A loaded set holding one layer as the only view (pitch 0, yaw 0) of its
// single frame, as the atlas reader would have decoded it.
vtr::atlas::LoadedAtlas loaded_set(const LayerMaps& layer) {
    vtr::atlas::LoadedAtlas set;
    vtr::export_set::Vtda& v = set.vtda;
    v.sex = "male";
    v.settype = layer.name;
    v.project.id = "p-1";
    v.fps = 8;
    v.depth_encoding = "gray";
    v.depth_bits = 16;
    v.cell_width = v.cell_height = kSide;
    v.clips.resize(1);
    v.clips[0].token = "clip000-walk";
    v.clips[0].frame_count = 1;
    v.clips[0].frames.resize(1);
    v.clips[0].frames[0].views.push_back({0, 0, 0, 0, kSide, kSide, {}, {}, {}});
    set.layout = {kSide, kSide, 60, 1, kSide, kSide};
    using vtr::export_set::Depth16Image;
    using vtr::export_set::Rgba8Image;
    set.maps.emplace("diffuse", Rgba8Image{kSide, kSide, layer.diffuse});
    set.maps.emplace("normal", Rgba8Image{kSide, kSide, layer.normal});
    set.maps.emplace("specular", Rgba8Image{kSide, kSide, layer.specular});
    set.maps.emplace("depth", Depth16Image{kSide, kSide, layer.depth});
    set.depth_display = *layer.depth_display;
    return set;
}

void BM_PreviewFrame(benchmark::State& state) {
    const auto layers = four_layers();
    std::vector<vtr::atlas::LoadedAtlas> sets;
    for (const LayerMaps& l : layers) sets.push_back(loaded_set(l));
    const vtr::preview2d::FrameRequest request{sets[0], std::span(sets).subspan(1), "clip000-walk", 0, 0, 0, kLight,
                                               vtr::preview2d::ViewMode::Resultaat};
    for (auto _ : state) {
        auto out = vtr::preview2d::compose_preview_frame(request);
        if (!out) state.SkipWithError(out.error().text().c_str());
        benchmark::DoNotOptimize(out);
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreviewFrame)->Unit(benchmark::kMillisecond);

// Registered last: mallopt changes the allocator for the rest of the process.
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

void BM_PreviewFrameWarmAllocator(benchmark::State& state) { BM_PreviewFrame(state); }
BENCHMARK(BM_PreviewFrameWarmAllocator)->Unit(benchmark::kMillisecond);

}  // namespace
