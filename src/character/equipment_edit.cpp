// Edits of a preset outside the part importers (removing parts and shiny maps,
// binding a rigid part to a body joint), the asset housekeeping the importers
// share, and the no-clobber publication of preset snapshot files.
#include "character/equipment.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"

namespace vtr::equipment {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSnapshotBytes = 33'554'432;

// Calls `visit` with every asset reference of the preset, by reference.
template <class Preset_, class Visit>
void for_each_reference(Preset_& preset, Visit&& visit) {
    for (auto& part : preset.attachments) {
        for (auto& source : part.source_assets) visit(source);
        if (part.shiny) visit(*part.shiny);
        for (auto& mesh : part.meshes)
            if (mesh.albedo) visit(*mesh.albedo);
    }
}

std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('/')); }

// The snapshot's temporary name: its extension replaced by
// "vte.part-<pid>-<nanoseconds since the epoch>".
fs::path snapshot_temporary(const fs::path& path) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    fs::path temporary = path;
    temporary.replace_extension(fmt::format("vte.part-{}-{}", static_cast<long>(::getpid()), ns < 0 ? 0 : ns));
    return temporary;
}

// An existing file under the snapshot's name: success when it holds exactly
// these bytes, never a change to it.
Status compare_existing(int folder, const fs::path& path, const struct stat& status,
                        std::span<const std::uint8_t> bytes) {
    if (!S_ISREG(status.st_mode)) return Err("snapshot is geen regulier bestand");
    Result<std::string> existing = files::read_at_most(folder, path, kMaxSnapshotBytes + 1);
    if (!existing) return existing.failure();
    const bool same = existing->size() == bytes.size() &&
                      std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const std::uint8_t*>(existing->data()));
    if (!same) return Err("snapshotnaam bestaat met andere inhoud");
    return {};
}

// Publishes `path`, taken relative to the open folder `folder` (AT_FDCWD for
// a path as it is): a temporary file beside it, written, synced, hard-linked
// to the name, then `sync_folder`; the temporary never survives.
Status publish_snapshot(int folder, const fs::path& path, std::span<const std::uint8_t> bytes,
                        const std::function<Status()>& sync_folder) {
    if (bytes.size() > kMaxSnapshotBytes) return Err("snapshot te groot");

    // A taken name normally stands for the same bytes: nothing to do then.
    struct stat status {};
    if (::fstatat(folder, path.c_str(), &status, 0) == 0) return compare_existing(folder, path, status, bytes);

    const fs::path temporary = snapshot_temporary(path);
    const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Err(last_os_error());
    Status published = production::write_all(fd, bytes);
    if (published && ::fsync(fd) != 0) published = Err(last_os_error());
    // A hard link never replaces an existing name, so a racing writer's file stays.
    if (published && ::linkat(folder, temporary.c_str(), folder, path.c_str(), 0) != 0)
        published = Err(last_os_error());
    if (published) published = sync_folder();
    ::close(fd);
    ::unlinkat(folder, temporary.c_str(), 0);
    return published;
}

}  // namespace

// ---- Asset housekeeping ------------------------------------------------------------

Status compact_assets(Preset& preset) {
    // Which assets are referenced at all; a dangling reference stops everything.
    std::vector<bool> referenced(preset.assets.size(), false);
    bool dangling = false;
    for_each_reference(std::as_const(preset), [&](std::size_t index) {
        if (index >= referenced.size()) {
            dangling = true;
            return;
        }
        referenced[index] = true;
    });
    if (dangling) return Err("ongeldige assetverwijzing");

    // New index of every kept asset: the number of kept assets before it.
    std::vector<std::size_t> renumbered(preset.assets.size(), 0);
    std::vector<EmbeddedAsset> kept;
    for (std::size_t i = 0; i < preset.assets.size(); ++i) {
        if (!referenced[i]) continue;
        renumbered[i] = kept.size();
        kept.push_back(std::move(preset.assets[i]));
    }

    for_each_reference(preset, [&](std::size_t& index) { index = renumbered[index]; });
    preset.assets = std::move(kept);
    return {};
}

std::string unique_prefix(std::span<const EmbeddedAsset> assets, std::string_view base) {
    std::set<std::string_view, std::less<>> taken;
    for (const EmbeddedAsset& asset : assets) taken.insert(first_segment(asset.path));
    // At most one candidate per asset is taken, so the search ends well
    // before the counter could run out.
    for (std::int32_t n = 0;; ++n) {
        std::string candidate = fmt::format("{}-{}", base, n);
        if (!taken.contains(candidate)) return candidate;
    }
}

// ---- Edits ---------------------------------------------------------------------------

Status clear_shiny(Preset& preset, std::size_t attachment) {
    if (attachment >= preset.attachments.size()) return Err("onderdeel ontbreekt");
    Preset copy = preset;
    copy.attachments[attachment].shiny.reset();
    if (Status compacted = compact_assets(copy); !compacted) return compacted;
    preset = std::move(copy);
    return {};
}

Status remove_attachment(Preset& preset, std::size_t attachment) {
    if (attachment >= preset.attachments.size()) return Err("onderdeel ontbreekt");
    Preset copy = preset;
    copy.attachments.erase(copy.attachments.begin() + static_cast<std::ptrdiff_t>(attachment));
    if (Status compacted = compact_assets(copy); !compacted) return compacted;
    preset = std::move(copy);
    return {};
}

Status Preset::bind(Sex sex, const PreviewCharacter& body, std::size_t attachment, std::size_t joint) {
    // Every check before the first change.
    std::vector<std::string> paths = joint_paths(body);
    if (joint >= paths.size()) return Err("dit bot bestaat niet");
    if (attachment >= attachments.size()) return Err("dit onderdeel bestaat niet");

    attachments[attachment].bones[index(sex)] = std::move(paths[joint]);
    rigs[index(sex)] = RigSignature::of(body);

    // Links of this sex that name a joint the new rig lacks can never be drawn.
    const std::vector<std::string>& listed = rigs[index(sex)]->paths;
    for (Attachment& part : attachments) {
        std::erase_if(part.bone_links[index(sex)], [&](const equipment_rig::BoneLink& link) {
            return std::find(listed.begin(), listed.end(), link.target) == listed.end();
        });
    }
    return {};
}

// ---- Snapshots ----------------------------------------------------------------------

Status write_snapshot(const fs::path& path, std::span<const std::uint8_t> bytes) {
    return publish_snapshot(AT_FDCWD, path, bytes, [&]() -> Status {
        const fs::path folder = path.parent_path();
        if (folder.empty()) return Err("snapshotmap ontbreekt");
        const files::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0 || ::fsync(dir.fd) != 0) return Err(last_os_error());
        return {};
    });
}

Status write_snapshot_in(int folder, const fs::path& name, std::span<const std::uint8_t> bytes) {
    return publish_snapshot(folder, name, bytes, [folder]() -> Status {
        if (::fsync(folder) != 0) return Err(last_os_error());
        return {};
    });
}

}  // namespace vtr::equipment
