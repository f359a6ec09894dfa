// Reading a run back: decoding a rendered cell's normal and depth maps with
// their content checks (items_per_second is cells per second), reading a large
// cell journal (items_per_second is journal lines per second), and for
// comparison the plain 8-bit RGBA decode of the same normal cell and the
// per-pixel depth decoder against canonical_depth.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "exportset/export_set.hpp"
#include "exportset/resume.hpp"
#include "project/png.hpp"
#include "project/production.hpp"

namespace {

constexpr std::uint32_t kSide = 256;

// A lit sphere: unit normals inside the disc, transparent black outside.
std::vector<std::uint8_t> normal_cell() {
    std::vector<std::uint8_t> rgba(std::size_t{kSide} * kSide * 4, 0);
    for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) {
            const double dx = (x - 128.0) / 100.0, dy = (y - 128.0) / 100.0;
            const double r2 = dx * dx + dy * dy;
            if (r2 > 1.0) continue;
            std::uint8_t* p = &rgba[(std::size_t{y} * kSide + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround((dx + 1.0) * 127.5));
            p[1] = static_cast<std::uint8_t>(std::lround((dy + 1.0) * 127.5));
            p[2] = static_cast<std::uint8_t>(std::lround((std::sqrt(1.0 - r2) + 1.0) * 127.5));
            p[3] = 255;
        }
    }
    return rgba;
}

void BM_DecodeNormalCell(benchmark::State& state) {
    const auto png = *vtr::production::encode_rgba_png(normal_cell(), kSide, kSide, false);
    const vtr::DepthFormat any{};
    for (auto _ : state) {
        auto map = vtr::export_set::decode_map_sized(png, vtr::export_set::kNormal, kSide, kSide, kSide, any);
        if (!map) state.SkipWithError(map.error().message.c_str());
        benchmark::DoNotOptimize(map);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeNormalCell);

// The same PNG through the normalising decoder, without any content check.
void BM_DecodeNormalCellPlainRgba8(benchmark::State& state) {
    const auto png = *vtr::production::encode_rgba_png(normal_cell(), kSide, kSide, false);
    for (auto _ : state) {
        auto image = vtr::png::decode_rgba8(png, 64u << 20);
        benchmark::DoNotOptimize(image);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeNormalCellPlainRgba8);

void BM_DecodeDepthCell(benchmark::State& state) {
    const auto encoding = static_cast<vtr::DepthEncoding>(state.range(0));
    const auto format = *vtr::DepthFormat::create(static_cast<std::uint8_t>(state.range(1)), encoding);
    const auto png = *vtr::production::encode_depth_png_fmt(kSide, kSide, vtr::bench::depth_disc(kSide), format);
    for (auto _ : state) {
        auto map = vtr::export_set::decode_map_sized(png, vtr::export_set::kDepth, kSide, kSide, kSide, format);
        if (!map) state.SkipWithError(map.error().message.c_str());
        benchmark::DoNotOptimize(map);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(fmt::format("{} {}-bit", vtr::depth_encoding_name(encoding), state.range(1)));
}
BENCHMARK(BM_DecodeDepthCell)->ArgsProduct({{0, 1, 2}, {8, 16}});

// The conversion of one cell's stored depth pixels to canonical pairs, against
// the reference: the per-pixel decoder with a Result per pixel, measured in
// the same run (ratio = reference time / canonical_depth time).
void BM_CanonicalDepthVsPixelDecoder(benchmark::State& state) {
    const auto encoding = static_cast<vtr::DepthEncoding>(state.range(0));
    const auto format = *vtr::DepthFormat::create(static_cast<std::uint8_t>(state.range(1)), encoding);
    std::vector<std::uint8_t> raw;
    for (const auto& s : vtr::bench::depth_disc(kSide)) format.encode_pixel(s.t, s.alpha, raw);
    const std::size_t pixel = format.bytes_per_pixel();
    std::vector<std::uint16_t> reference(raw.size() / pixel * 2);
    double fast_s = 0, reference_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto pairs = vtr::export_set::canonical_depth(raw, format);
        benchmark::DoNotOptimize(pairs);
        const auto t1 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < reference.size() / 2; ++i) {
            const auto decoded = format.decode_pixel(std::span(raw).subspan(i * pixel, pixel));
            reference[2 * i] = decoded->first;
            reference[2 * i + 1] = decoded->second;
        }
        benchmark::DoNotOptimize(reference.data());
        const auto t2 = std::chrono::steady_clock::now();
        if (!pairs || *pairs != reference) state.SkipWithError("canonical_depth differs from the pixel decoder");
        fast_s += std::chrono::duration<double>(t1 - t0).count();
        reference_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["cells_per_s"] = n / fast_s;
    state.counters["reference_cells_per_s"] = n / reference_s;
    state.counters["ratio"] = reference_s / fast_s;
    state.SetLabel(fmt::format("{} {}-bit", vtr::depth_encoding_name(encoding), state.range(1)));
}
BENCHMARK(BM_CanonicalDepthVsPixelDecoder)->ArgsProduct({{0, 1, 2}, {8, 16}});

// A journal of a long render: 100,000 lines.
void BM_ReadJournal(benchmark::State& state) {
    const std::string dir = fmt::format("/tmp/vtr-bench-journal-{}", ::getpid());
    std::filesystem::create_directories(dir);
    constexpr int kLines = 100000;
    {
        std::ofstream out(dir + "/progress.jsonl", std::ios::binary);
        for (int i = 0; i < kLines; ++i) {
            out << fmt::format("{{\"path\":\"raw files/male/body/clip{:03}-walk/f{:06}/p+30_y{:03}_depth.png\","
                               "\"sha256\":\"{:064x}\"}}\n",
                               i / 24000, i / 240, (i % 12) * 30, i);
        }
    }
    for (auto _ : state) {
        auto journal = vtr::resume::read_journal(dir);
        if (!journal) state.SkipWithError(journal.error().c_str());
        benchmark::DoNotOptimize(journal);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadJournal)->Unit(benchmark::kMillisecond);

}  // namespace
