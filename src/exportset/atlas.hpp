// The geometry of an export set and the writing of its atlases: the atlas
// grid (one row per rendered frame, 60 view columns pitch-major), trimming and
// packing, the descriptor builder and validator, and the streamed atlas PNGs.
// Called by the render contract, the render worker and the export-set reader.
#pragma once

#include <cstdint>
#include <vector>

#include "project/production.hpp"
#include "project/result.hpp"

namespace vtr::atlas {

// The grid of one atlas. Copied by value.
struct AtlasLayout {
    std::uint32_t cell_width = 0;   // pixels, 1..256
    std::uint32_t cell_height = 0;  // pixels, 1..256
    std::uint32_t columns = 60;     // always 60: 5 pitches x 12 yaws
    std::uint32_t rows = 0;         // frame rows of all clips, at least 1
    std::uint32_t width = 0;        // atlas pixels, at most 16384
    std::uint32_t height = 0;       // atlas pixels, at most 16384

    // The grid layout for `rows` frames of cells of the given size. Fails with
    // "atlascel moet 1–256 pixels per as zijn", "atlas zonder rijen" or
    // "atlas zou {}×{} pixels worden (…)" when the grid exceeds 16384 pixels.
    static Result<AtlasLayout> make(std::uint32_t cell_width, std::uint32_t cell_height, std::uint32_t rows);

    // The layout of a planned render: the frame counts of all clips summed
    // ("te veel frames voor de atlas" on overflow), then make().
    static Result<AtlasLayout> for_plan(const std::vector<production::ClipPlan>& clips, std::uint32_t cell_width,
                                        std::uint32_t cell_height);
};

}  // namespace vtr::atlas
