// How much memory a render adds per further view, fitted over renders of one
// project that differ only in their frame rate, and so in their views, so
// that what a render holds whatever its length falls out. Used by
// bench_render_bench; pure, so its test pins it with synthetic runs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace vtr::bench {

// One render's views and its memory at its start and at its peak, in KiB.
struct RenderMemory {
    std::size_t views = 0;
    long start_kib = 0;
    long peak_kib = 0;
};

// The least-squares slope of what each render added (peak less start) over
// its views: KiB per further view, negative when the renders with more views
// added less. None for fewer than two renders or when all have as many views.
inline std::optional<double> growth_per_view(std::span<const RenderMemory> runs) {
    if (runs.size() < 2) return std::nullopt;
    const auto added = [](const RenderMemory& run) { return static_cast<double>(run.peak_kib - run.start_kib); };
    double mean_views = 0, mean_added = 0;
    for (const RenderMemory& run : runs) {
        mean_views += static_cast<double>(run.views);
        mean_added += added(run);
    }
    mean_views /= static_cast<double>(runs.size());
    mean_added /= static_cast<double>(runs.size());
    double covariance = 0, variance = 0;
    for (const RenderMemory& run : runs) {
        const double dv = static_cast<double>(run.views) - mean_views;
        covariance += dv * (added(run) - mean_added);
        variance += dv * dv;
    }
    if (variance == 0) return std::nullopt;
    return covariance / variance;
}

}  // namespace vtr::bench
