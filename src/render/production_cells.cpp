// The one order of a plan's cells (clip, frame, pitch, yaw) and their file
// paths, which rendering, the journal and verification all follow.
#include <algorithm>

#include "project/text.hpp"
#include "render/production.hpp"

namespace vtr::production {

namespace {

constexpr std::uint32_t kYawCount = static_cast<std::uint32_t>(kYaws.size());

// The first clip at or after `clip` that has frames; a plan's clips always
// have at least one, but an empty one must not stall the walk.
std::uint32_t next_clip_with_frames(const Plan& plan, std::uint32_t clip) {
    while (clip < plan.clips.size() && plan.clips[clip].frames == 0) ++clip;
    return clip;
}

}  // namespace

CellRange::iterator& CellRange::iterator::operator++() {
    if (++view_ < kViewsPerFrame) {
        cell_.pitch = kPitches[view_ / kYawCount];
        cell_.yaw = kYaws[view_ % kYawCount];
        return *this;
    }
    view_ = 0;
    cell_.pitch = kPitches[0];
    cell_.yaw = kYaws[0];
    if (++cell_.frame < plan_->clips[cell_.clip].frames) return *this;
    cell_.frame = 0;
    cell_.clip = next_clip_with_frames(*plan_, cell_.clip + 1);
    return *this;
}

CellRange::iterator CellRange::begin() const {
    iterator it;
    it.plan_ = plan_;
    it.cell_ = Cell{next_clip_with_frames(*plan_, 0), 0, kPitches[0], kYaws[0]};
    return it;
}

CellRange::iterator CellRange::end() const {
    iterator it;
    it.plan_ = plan_;
    it.cell_ = Cell{static_cast<std::uint32_t>(plan_->clips.size()), 0, kPitches[0], kYaws[0]};
    return it;
}

CellRange plan_cells(const Plan& plan) { return CellRange(plan); }

Result<std::vector<std::string>> planned_paths(const Plan& plan, Sex sex, std::string_view set) {
    std::vector<std::string> paths;
    paths.reserve(plan.png_files);
    for (const Cell& cell : plan_cells(plan)) {
        const std::string& token = plan.clips[cell.clip].token;
        for (std::string_view map : kSavedMaps) {
            Result<std::filesystem::path> path = output_path(sex, set, token, cell.frame, cell.pitch, cell.yaw, map);
            if (!path) return path.failure();
            std::string text = path->native();
            if (!text::is_valid_utf8(text)) return Err("ongeldig PNG-pad");
            std::replace(text.begin(), text.end(), '\\', '/');
            paths.push_back(std::move(text));
        }
    }
    return paths;
}

}  // namespace vtr::production
