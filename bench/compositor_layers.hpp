// The layers the compositor benchmarks stack: four 256x256 cells (a body and
// three equipment sets with overlapping, partly covered pixels), as plain
// layers and as loaded sets, and the preview's frame in kept buffers. Shared
// by bench/compositor.cpp and bench/preview2d_frame.cpp, which measures the
// editor's playing preview against it in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "exportset/compositor.hpp"
#include "exportset/preview2d.hpp"

namespace vtr::bench {

using compositor::FrameImage;
using compositor::LayerMaps;
using compositor::Lighting;

inline constexpr std::uint32_t kSide = 256;

// Layer i covers a disc of its own size and shading with a depth slope, so that
// layers occlude each other in both directions and some pixels stay empty.
inline std::vector<LayerMaps> four_layers() {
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

inline const Lighting kLight{{0.3f, 0.57f, 0.76f}, 0.15f, 0.75f, 0.4f, 32.0f};

// A loaded set holding one layer as the only view (pitch 0, yaw 0) of its
// single frame, as the atlas reader would have decoded it.
inline vtr::atlas::LoadedAtlas loaded_set(const LayerMaps& layer) {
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

// The frame request of the four layers' sets, each the only cell of its set.
struct PreviewSets {
    std::vector<vtr::atlas::LoadedAtlas> sets;
    vtr::preview2d::FrameRequest request() const {
        return {sets[0], std::span(sets).subspan(1), "clip000-walk", 0, 0, 0, kLight,
                vtr::preview2d::ViewMode::Resultaat};
    }
};

inline PreviewSets preview_sets() {
    PreviewSets p;
    for (const LayerMaps& l : four_layers()) p.sets.push_back(loaded_set(l));
    return p;
}

// As the preview plays: the selection's frame buffers serve every frame.
inline void preview_frame_in_kept_buffers(benchmark::State& state) {
    const PreviewSets sets = preview_sets();
    const vtr::preview2d::FrameRequest request = sets.request();
    vtr::preview2d::FrameBuffers buffers;
    for (auto _ : state) {
        auto out = vtr::preview2d::compose_preview_frame(request, buffers);
        if (!out) state.SkipWithError(out.error().text().c_str());
        benchmark::DoNotOptimize(buffers.picture.bytes.data());
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

}  // namespace vtr::bench
