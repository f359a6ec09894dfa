// Encoding one rendered cell: a 256x256 RGBA map and a 256x256 depth map in
// each stored format. items_per_second is cells per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench_support.hpp"
#include "project/production.hpp"

namespace {

constexpr std::uint32_t kSide = 256;

// A cell-like picture: a lit disc on a transparent background, with smooth
// shading and a little noise, so the filters and deflate see realistic data.
std::vector<std::uint8_t> rgba_cell() {
    std::vector<std::uint8_t> rgba(std::size_t{kSide} * kSide * 4);
    std::uint32_t noise = 1;
    for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) {
            noise = noise * 1103515245u + 12345u;
            const float dx = (static_cast<float>(x) - 128.0f) / 100.0f;
            const float dy = (static_cast<float>(y) - 128.0f) / 100.0f;
            const float r2 = dx * dx + dy * dy;
            std::uint8_t* p = &rgba[(std::size_t{y} * kSide + x) * 4];
            if (r2 > 1.0f) continue;
            const float shade = std::sqrt(1.0f - r2);
            const auto jitter = static_cast<int>((noise >> 28) & 3);
            p[0] = static_cast<std::uint8_t>(std::min(255, static_cast<int>(200.0f * shade) + jitter));
            p[1] = static_cast<std::uint8_t>(std::min(255, static_cast<int>(150.0f * shade) + jitter));
            p[2] = static_cast<std::uint8_t>(std::min(255, static_cast<int>(120.0f * shade) + jitter));
            p[3] = 255;
        }
    }
    return rgba;
}

// Times `encode` (one cell to its PNG bytes) each iteration; reports cells
// and the size of the PNG. False when an encode failed (the run is skipped).
template <class Encode>
bool measure_encoding(benchmark::State& state, Encode encode) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = encode();
        if (!png) {
            state.SkipWithError(png.error().c_str());
            return false;
        }
        bytes = png->size();
        benchmark::DoNotOptimize(png->data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["png_bytes"] = static_cast<double>(bytes);
    return true;
}

void BM_EncodeRgbaCell(benchmark::State& state) {
    const auto rgba = rgba_cell();
    const bool srgb = state.range(0) != 0;
    measure_encoding(state, [&] { return vtr::production::encode_rgba_png(rgba, kSide, kSide, srgb); });
}
BENCHMARK(BM_EncodeRgbaCell)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_EncodeDepthCell(benchmark::State& state) {
    const auto samples = vtr::bench::depth_disc(kSide);
    const vtr::DepthFormat format{static_cast<vtr::DepthEncoding>(state.range(0)),
                                  static_cast<std::uint8_t>(state.range(1))};
    if (!measure_encoding(state, [&] { return vtr::production::encode_depth_png_fmt(kSide, kSide, samples, format); }))
        return;
    state.SetLabel(std::string(vtr::depth_encoding_name(format.encoding)) + " " + std::to_string(format.bits));
}
BENCHMARK(BM_EncodeDepthCell)
    ->Args({static_cast<int>(vtr::DepthEncoding::Gray), 16})
    ->Args({static_cast<int>(vtr::DepthEncoding::Gray), 8})
    ->Args({static_cast<int>(vtr::DepthEncoding::RgbPacked), 16})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
