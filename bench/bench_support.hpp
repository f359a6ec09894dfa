// Helpers the benchmark programs share: reproducible filler bytes, a depth
// cell, wall-clock seconds for references timed by hand, and scratch file names.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "project/production.hpp"

namespace vtr::bench {

// `size` bytes from a linear congruential generator: the same for the same
// seed on every run, and without structure a compressor could use.
inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed = 0x12345678) {
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

// A side x side depth cell showing a sphere of radius 100 pixels around the
// cell's (128, 128): covered pixels at depth 0.3..0.5, the rest uncovered.
inline std::vector<production::DepthSample> depth_disc(std::uint32_t side) {
    std::vector<production::DepthSample> samples(std::size_t{side} * side);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const double dx = (x - 128.0) / 100.0, dy = (y - 128.0) / 100.0;
            const double r2 = dx * dx + dy * dy;
            samples[std::size_t{y} * side + x] = r2 > 1.0 ? production::DepthSample{0.0, 0.0}
                                                          : production::DepthSample{0.5 - 0.2 * std::sqrt(1.0 - r2), 1.0};
        }
    }
    return samples;
}

// Wall-clock seconds since `start`.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A file in the temporary folder named for this process, so parallel runs
// never share one: "vtr-bench-{stem}-{pid}{extension}".
inline std::filesystem::path scratch_path(std::string_view stem, std::string_view extension = "") {
    std::string name = "vtr-bench-";
    name += stem;
    name += '-';
    name += std::to_string(::getpid());
    name += extension;
    return std::filesystem::temp_directory_path() / name;
}

}  // namespace vtr::bench
