#include "exportset/atlas.hpp"

#include <fmt/format.h>

namespace vtr::atlas {

namespace {
constexpr std::uint64_t kMaxAtlasSide = 16384;
constexpr std::uint32_t kColumns = 60;
}  // namespace

Result<AtlasLayout> AtlasLayout::make(std::uint32_t cell_width, std::uint32_t cell_height, std::uint32_t rows) {
    if (cell_width < 1 || cell_width > 256 || cell_height < 1 || cell_height > 256) {
        return Err("atlascel moet 1–256 pixels per as zijn");
    }
    if (rows == 0) return Err("atlas zonder rijen");
    const std::uint64_t width = std::uint64_t{cell_width} * kColumns;
    const std::uint64_t height = std::uint64_t{cell_height} * rows;
    if (width > kMaxAtlasSide || height > kMaxAtlasSide) {
        return Err(fmt::format("atlas zou {0}×{1} pixels worden ({2} hoeken × {3} frames); maximaal {4}×{4}. "
                               "Verlaag fps, targetresolutie of animatieduur — de atlas wordt niet gesplitst",
                               width, height, kColumns, rows, kMaxAtlasSide));
    }
    return AtlasLayout{cell_width, cell_height, kColumns, rows, static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height)};
}

Result<AtlasLayout> AtlasLayout::for_plan(const std::vector<production::ClipPlan>& clips, std::uint32_t cell_width,
                                          std::uint32_t cell_height) {
    std::uint32_t total = 0;
    for (const production::ClipPlan& clip : clips) {
        if (__builtin_add_overflow(total, clip.frames, &total)) return Err("te veel frames voor de atlas");
    }
    return make(cell_width, cell_height, total);
}

}  // namespace vtr::atlas
