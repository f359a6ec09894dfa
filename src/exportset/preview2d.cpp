// The preview's catalogue of finished export sets, its playback state and its
// error texts. The pictures are made in preview2d_frames.cpp.
#include "exportset/preview2d.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "exportset/resume.hpp"
#include "project/text.hpp"

namespace vtr::preview2d {

namespace fs = std::filesystem;

// ---- Errors ----------------------------------------------------------------------

std::string Preview2dError::text() const {
    // One overload for each kind of error the variant can hold. A kind added to the variant
    // without an overload here stops the build instead of going unreported.
    struct Text {
        std::string operator()(const ComposeError& e) const { return e.message; }
        std::string operator()(const export_set::ExportError& e) const { return e.message; }
        std::string operator()(const MissingMaps& m) const {
            return fmt::format("ontbrekende maps voor set '{}' clip '{}' frame {} pitch {} yaw {}: {}", m.set, m.clip,
                               m.frame, m.pitch, m.yaw, m.cause);
        }
        std::string operator()(const NoBodySet&) const { return std::string(kNoBodySetMessage); }
    };
    return std::visit(Text{}, detail);
}

// ---- Names ------------------------------------------------------------------------

std::string_view view_mode_name(ViewMode view) {
    // The return after the switch only serves values outside the enumeration and falls back to the
    // combined result view.
    switch (view) {
    case ViewMode::Resultaat: return "Resultaat";
    case ViewMode::DiffuseOnly: return "DiffuseOnly";
    case ViewMode::NormalOnly: return "NormalOnly";
    case ViewMode::DepthOnly: return "DepthOnly";
    case ViewMode::SpecularOnly: return "SpecularOnly";
    }
    return "Resultaat";
}

// ---- Catalogue -------------------------------------------------------------------

CatalogEntry CatalogEntry::from_atlas(const fs::path& path, const export_set::Vtda& vtda) {
    // Takes over only what the list and the playback need. The views, the maps and the export
    // block stay out, so the descriptor can be dropped once the entry exists.
    CatalogEntry entry;
    entry.path = path;
    entry.sex = vtda.sex;
    entry.settype = vtda.settype;
    entry.project_id = vtda.project.id;
    entry.clips.reserve(vtda.clips.size());
    for (const auto& clip : vtda.clips) entry.clips.push_back({clip.token, clip.name, clip.frame_count, clip.duration});
    entry.body_model_sha256 = vtda.identity.body_model_sha256;
    // Holds what compatible_equipment_sets compares between a body set and an equipment set.
    entry.key = CompatKey::from_vtda(vtda);
    entry.equipment_preset_sha256 = vtda.identity.equipment_preset_sha256;
    entry.cell_width = vtda.cell_width;
    entry.cell_height = vtda.cell_height;
    entry.fps = vtda.fps;
    return entry;
}

namespace {

constexpr std::string_view kOldRunReason =
    "oude run-map uit een eerdere versie; genegeerd (opnieuw renderen naar <sekse>-<settype>-atlas)";

// The entry of one "*-atlas" folder, or why it is skipped.
std::variant<CatalogEntry, std::string> open_entry(const fs::path& path, std::string_view name) {
    // Opening a set reads and hashes its atlases, so listing a project costs time for each result
    // folder. On failure only the message is kept, as the reason for skipping.
    auto set = atlas::AtlasSet::open_run(path);
    if (!set) return set.error().message;
    CatalogEntry entry = CatalogEntry::from_atlas(path, set->vtda);
    // The folder name is rebuilt from the contents, so a folder that was renamed or copied under
    // another name is skipped with the expected name in the reason.
    const std::string expected = resume::result_dir_name(set->sex, entry.settype);
    if (name != expected) return fmt::format("mapnaam past niet bij inhoud ({})", expected);
    return entry;
}

}  // namespace

Discovery discover_exports(const fs::path& project_folder) {
    Discovery found;
    const fs::path renders = project_folder / "renders";
    std::error_code ec;
    // The form with an error code does not throw, so a project without a renders folder simply
    // yields an empty catalogue.
    fs::directory_iterator it(renders, ec);
    if (ec) return {};

    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // an entry that cannot be read ends the listing silently
        std::error_code type_ec;
        if (!fs::is_directory(it->path(), type_ec)) continue;  // follows links; errors count as not a folder
        // The repaired name is used for comparing and in messages. The path on the next line keeps
        // the raw bytes, as a repaired name might not exist on disk.
        const std::string name = text::make_valid_utf8(it->path().filename().native());
        const fs::path path = renders / it->path().filename();

        // The name decides what the folder is.
        if (name.starts_with("inprogress-") || name.starts_with(".replaced-")) continue;
        // Old run folders are listed as skipped so the user learns why they do not appear. Working
        // folders, above, and folders with unrelated names, below, are passed over without a word.
        if (name.starts_with("run-")) {
            found.skipped.push_back({path, std::string(kOldRunReason)});
            continue;
        }
        if (!name.ends_with("-atlas")) continue;
        auto entry = open_entry(path, name);
        if (auto* reason = std::get_if<std::string>(&entry))
            found.skipped.push_back({path, std::move(*reason)});
        else
            found.entries.push_back(std::move(std::get<CatalogEntry>(entry)));
    }

    // Directory order is unspecified, so sorting makes the outcome repeatable; the path settles
    // ties between equal sex and settype.
    std::sort(found.entries.begin(), found.entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
        if (a.sex != b.sex) return a.sex < b.sex;
        if (a.settype != b.settype) return a.settype < b.settype;
        return a.path < b.path;
    });
    std::sort(found.skipped.begin(), found.skipped.end(), [](const SkippedRun& a, const SkippedRun& b) {
        if (const int c = a.path.compare(b.path); c != 0) return c < 0;
        return a.reason < b.reason;
    });
    return found;
}

// Latest means the greatest path in path order, not the newest time on disk. The pointer refers
// into the given catalogue and is valid only as long as that is.
const CatalogEntry* latest_entry(std::span<const CatalogEntry> catalog, Sex sex, std::string_view settype) {
    const CatalogEntry* best = nullptr;
    for (const CatalogEntry& e : catalog) {
        if (e.sex != sex_name(sex) || e.settype != settype) continue;
        if (!best || e.path.compare(best->path) >= 0) best = &e;
    }
    return best;
}

// Without a body set nothing can be stacked, so the list is empty. The result is sorted and free
// of duplicates, and sync_state_from_catalog relies on that order.
std::vector<std::string> compatible_equipment_sets(std::span<const CatalogEntry> catalog, Sex sex) {
    std::vector<std::string> sets;
    const CatalogEntry* body = latest_entry(catalog, sex, "body");
    if (!body) return sets;
    for (const CatalogEntry& e : catalog) {
        if (e.sex != body->sex || e.settype == "body") continue;
        // A value from key_mismatch means the two differ, so only entries without one are kept.
        if (!compositor::key_mismatch(body->key, e.key)) sets.push_back(e.settype);
    }
    std::sort(sets.begin(), sets.end());
    sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
    return sets;
}

// ---- Playback state ------------------------------------------------------------------

namespace {

// The largest step also limits the light: 22.5 degrees of azimuth and 15 degrees of elevation per
// tick.
constexpr float kMaxStep = 0.25f;           // seconds
constexpr float kAzimuthPerSecond = 90.0f;  // degrees
constexpr float kElevationPerSecond = 60.0f;
constexpr float kMaxElevation = 80.0f;

float hold_sign(std::optional<LightHold> hold) {
    if (!hold) return 0.0f;
    return *hold == LightHold::Increase ? 1.0f : -1.0f;
}

// x modulo period, brought into [0, period).
float wrap(float x, float period) {
    // fmod keeps the sign of x: for -10 and a period of 360 it gives -10, which the next line
    // lifts to 350. The period must be above zero.
    float r = std::fmod(x, period);
    if (r < 0.0f) r += period;
    // A tiny negative remainder plus the period can round up to the period itself.
    if (r >= period) r = 0.0f;
    return r;
}

}  // namespace

void Preview2dState::tick(float dt) {
    // Only a finite positive step counts, and never more than a quarter second.
    if (!(std::isfinite(dt) && dt > 0.0f)) return;
    dt = std::min(dt, kMaxStep);

    // Playback runs around the clip's period.
    if (playing) {
        // One second is the fallback when neither fps nor duration is known. A known fps takes
        // precedence over the duration: 24 frames at 12 fps give 2 seconds.
        float period = 1.0f;
        if (fps != 0)
            period = static_cast<float>(std::max<std::uint32_t>(frames, 1)) / static_cast<float>(fps);
        else if (duration > 0.0f)
            period = duration;
        // A negative or non-finite speed counts as zero, which holds the picture still instead of
        // playing backwards.
        const float factor = std::isfinite(speed) && speed >= 0.0f ? speed : 0.0f;
        // With a period of 2 seconds, time 1.9 and a step of 0.2 give 2.1, which wraps to about
        // 0.1.
        const float next = time + factor * dt;
        time = std::isfinite(period) && std::isfinite(next) ? wrap(next, period) : 0.0f;
        if (!std::isfinite(time)) time = 0.0f;
    }

    // Held light keys turn the light whether or not the clip plays.
    if (azimuth_hold)
        light_azimuth = wrap(light_azimuth + hold_sign(azimuth_hold) * kAzimuthPerSecond * dt, 360.0f);
    // Elevation stops at 80 degrees up or down, whereas azimuth runs on around the circle.
    if (elevation_hold)
        light_elevation = std::clamp(light_elevation + hold_sign(elevation_hold) * kElevationPerSecond * dt,
                                     -kMaxElevation, kMaxElevation);
}

void Preview2dState::set_clip(std::string_view token, std::uint32_t frame_count, float clip_duration) {
    // Setting the same clip again keeps the playback position; only another clip starts from zero.
    if (token != clip) {
        clip = std::string(token);
        time = 0.0f;
    }
    // At least one frame, so the period worked out in tick cannot become zero.
    frames = std::max<std::uint32_t>(frame_count, 1);
    duration = std::isfinite(clip_duration) && clip_duration > 0.0f ? clip_duration : 0.0f;
    error.reset();
}

void Preview2dState::toggle_equipment(std::string_view token) {
    // The body is the base that other sets are stacked on, so it never enters the selection.
    if (token == "body") return;
    const auto found = std::find(selected_sets.begin(), selected_sets.end(), token);
    if (found != selected_sets.end()) {
        selected_sets.erase(found);
    } else {
        selected_sets.emplace_back(token);
        // Sorted after each addition, so the order does not depend on the order of clicking.
        // Removing an element leaves it sorted.
        std::sort(selected_sets.begin(), selected_sets.end());
    }
    error.reset();
}

void sync_state_from_catalog(Preview2dState& state, std::span<const CatalogEntry> catalog) {
    const CatalogEntry* body = latest_entry(catalog, state.sex, "body");
    if (!body) {
        // Only the error is set; clip, selection and time stay as they were.
        state.error = "geen voltooide body-export voor dit geslacht";
        return;
    }
    state.fps = body->fps;

    // Only sets that can still be stacked stay selected.
    const std::vector<std::string> compatible = compatible_equipment_sets(catalog, state.sex);
    // The binary search needs the sorted list that compatible_equipment_sets returns. A set that
    // no longer fits is dropped silently.
    std::erase_if(state.selected_sets, [&](const std::string& token) {
        return !std::binary_search(compatible.begin(), compatible.end(), token);
    });

    // The current clip when the body set has it, else its first clip.
    if (!state.clip.empty()) {
        const auto same = std::find_if(body->clips.begin(), body->clips.end(),
                                       [&](const CatalogClip& c) { return c.token == state.clip; });
        if (same != body->clips.end()) {
            // The clip is still there, so only its length is refreshed. The playback position and
            // any error stay, and the return keeps the first clip from taking over.
            state.frames = std::max<std::uint32_t>(same->frame_count, 1);
            state.duration = same->duration;
            return;
        }
    }
    // A body set without clips leaves the current clip state untouched.
    if (!body->clips.empty()) {
        const CatalogClip& first = body->clips.front();
        state.set_clip(first.token, first.frame_count, first.duration);
    }
}

}  // namespace vtr::preview2d
