#include "app/session.hpp"

#include <algorithm>
#include <limits>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "project/digest.hpp"
#include "project/files.hpp"
#include "project/json.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"
#include "project/text.hpp"

namespace vtr::session {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotRegular = "kies een regulier bestand";
constexpr const char* kOverBudget = "presetbestand overschrijdt het bestands-/projectbudget";
constexpr const char* kOutside = "het bestand ligt buiten de projectmap";
constexpr const char* kLegacyUnusable = "legacy preset; kies een OBJ- of FBX-model om te configureren";
constexpr const char* kTooManyItems = "maximaal 64 equipmentpresets per project";
constexpr const char* kBudgetExceeded = "equipmentpresets samen groter dan 64 MiB";
constexpr std::size_t kMaxNameBytes = 64;  // the longest name equipment::valid_name allows

// The last component's name without its extension, as a failed item is named:
// empty for a path ending in "." or "..", a leading dot not counting as one.
std::string file_stem(std::string_view entry) {
    // The last component that names something: trailing "/" and "." do not.
    std::string_view name = entry;
    for (;;) {
        while (!name.empty() && name.back() == '/') name.remove_suffix(1);
        if (name == ".") return {};
        if (!name.ends_with("/.")) break;
        name.remove_suffix(2);
    }
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return text::make_valid_utf8(name);
}

EquipmentItem failed_item(std::string_view entry, std::string error) {
    EquipmentItem item;
    item.name = file_stem(entry);
    item.source = std::string(entry);
    item.error = std::move(error);
    return item;
}

// How save treats an item; checked in this order so a failed item is never
// rewritten, whatever else it holds.
enum class ItemKind { Failed, Preset, Legacy };

ItemKind kind_of(const EquipmentItem& item) {
    if (!item.model && item.source) return ItemKind::Failed;
    if (item.preset) return ItemKind::Preset;
    return ItemKind::Legacy;
}

// The .vte bytes of the item's preset under the item's name.
Result<std::vector<std::uint8_t>> encode_as_named(const EquipmentItem& item) {
    equipment::Preset named = *item.preset;
    named.name = item.name;
    return named.encode();
}

// The legacy file of a legacy item, with its model path checked.
Result<std::string> legacy_text(const EquipmentItem& item) {
    if (item.model)
        if (Result<std::string> portable = portable_relative(*item.model); !portable) return portable.failure();
    std::string text = equipment_file_text(EquipmentFile{item.name, item.model});
    if (text.size() > kMaxLegacyBytes) return Err("legacy preset groter dan 64 KiB");
    return text;
}

// Size of a regular file, links followed; 0 when it cannot be queried.
std::uint64_t size_on_disk(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

Status create_parent_folders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err(os_error_text(ec.value()));
    return {};
}

// Creates the file `name` in the open folder, which must not hold that name
// yet, with the whole text, synced to disk with its folder. A file left
// incomplete by a failure is removed again: it was created by this call, so
// it holds nothing of anyone else's.
Status create_exclusive(int folder, const std::string& name, std::string_view text) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Err(last_os_error());
    Status written = production::write_all(
        fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (written && ::fsync(fd) != 0) written = Err(last_os_error());
    if (::close(fd) != 0 && written) written = Err(last_os_error());
    if (!written) {
        ::unlinkat(folder, name.c_str(), 0);
        return written;
    }
    if (::fsync(folder) != 0) return Err(last_os_error());
    return {};
}

// A bare system text of a step that writes `path` gets the file and what the
// save left undone; a message that names its own step stays as it is.
std::string unsaved_because(const fs::path& path, std::string message) {
    return located(fmt::format("{} is niet geschreven; het projectbestand is niet opgeslagen", files::display(path)),
                   std::move(message));
}

// The same, for a message about where the file would lie, which names no file
// of its own.
std::string not_written(const fs::path& path, std::string_view message) {
    return fmt::format("{} is niet geschreven; het projectbestand is niet opgeslagen: {}", files::display(path),
                       message);
}

// The presets folder of one save, opened beneath the project folder that the
// save checked, made when missing, by the first file that goes into it: a
// presets folder swapped for a link that leads out of the project gets nothing.
class PresetsFolder {
public:
    explicit PresetsFolder(int project) : project_(project) {}

    // The folder of `entry`, a file in it; `path` is the file, for messages.
    Result<int> of(std::string_view entry, const fs::path& path) {
        if (!opened_) {
            Result<files::UniqueFd, int> opened =
                files::open_folder_beneath(project_, fs::path(std::string(entry)).parent_path(), /*create=*/true);
            if (!opened && opened.error() == EXDEV) return Err(not_written(path, kOutside));
            if (!opened) return Err(unsaved_because(path, os_error_text(opened.error())));
            opened_ = std::move(*opened);
        }
        return opened_->fd;
    }

private:
    int project_;
    std::optional<files::UniqueFd> opened_;
};

// Publishes the legacy file under the first free or identical
// "presets/<name>-<k>.json" and returns that entry.
Result<std::string> write_legacy(PresetsFolder& presets, const fs::path& folder, const EquipmentItem& item) {
    Result<std::string> text = legacy_text(item);
    if (!text) return text.failure();
    for (std::uint64_t k = 1;; ++k) {
        std::string entry = fmt::format("presets/{}-{}.json", item.name, k);
        Result<fs::path> path = checked_project_path(folder, entry);
        if (!path) return Err(not_written(folder / entry, path.error()));

        // An identical file is reused; any other file under the name is left alone.
        Result<std::vector<std::uint8_t>> existing = read_limited(*path, kMaxLegacyBytes);
        if (existing) {
            if (std::equal(existing->begin(), existing->end(), text->begin(), text->end())) return entry;
            continue;
        }
        if (files::exists_without_following(*path)) continue;

        Result<int> into = presets.of(entry, *path);
        if (!into) return into.failure();
        if (Status created = create_exclusive(*into, path->filename().string(), *text); !created)
            return Err(unsaved_because(*path, std::move(created).error()));
        return entry;
    }
}

// Publishes the item's preset snapshot and returns its entry.
Result<std::string> write_preset(PresetsFolder& presets, const fs::path& folder, const EquipmentItem& item) {
    Result<std::vector<std::uint8_t>> bytes = encode_as_named(item);
    if (!bytes) return bytes.failure();
    std::string entry = fmt::format("presets/{}-{:08x}-{}.vte", item.name, digest::crc32(*bytes), bytes->size());
    Result<fs::path> path = checked_project_path(folder, entry);
    if (!path) return Err(not_written(folder / entry, path.error()));
    Result<int> into = presets.of(entry, *path);
    if (!into) return into.failure();
    // The snapshot's own texts ("snapshotnaam bestaat met andere inhoud")
    // name no file, so the file is always named.
    if (Status published = equipment::write_snapshot_in(*into, path->filename(), *bytes); !published)
        return Err(not_written(*path, published.error()));
    return entry;
}

}  // namespace

// ---- Legacy equipment files -----------------------------------------------------

namespace {

constexpr json::Field kEquipmentFileFields[] = {
    {"name"},
    {"model", json::Presence::Optional},
};
constexpr json::RecordShape kEquipmentFileShape{"EquipmentFile", kEquipmentFileFields};

}  // namespace

std::optional<std::string> first_part_label(const equipment::Preset& preset) {
    if (preset.attachments.empty()) return std::nullopt;
    return preset.attachments.front().label;
}

Result<EquipmentFile> parse_equipment_file(std::string_view text) {
    Result<json::Value> value = json::parse(text);
    if (!value) return value.failure();
    EquipmentFile file;
    Status read = json::read_record(*value, kEquipmentFileShape, json::KeyOrder::Document,
                                    [&](std::size_t i, const json::Value& x) -> Status {
                                        return i == 0 ? json::read(x, file.name) : json::read(x, file.model);
                                    });
    if (!read) return read.failure();
    return file;
}

std::string equipment_file_text(const EquipmentFile& file) {
    json::Value doc = json::Value::object();
    doc.push("name", file.name);
    doc.push("model", file.model ? json::Value(*file.model) : json::Value());
    return json::to_pretty(doc);
}

EquipmentItem read_equipment_with_budget(const fs::path& folder, std::string_view entry, std::uint64_t& budget_left) {
    Result<fs::path> path = checked_project_path(folder, entry);
    if (!path) return failed_item(entry, std::move(path).error());

    const bool vte = path->extension() == ".vte";
    const std::uint64_t limit = std::min(vte ? kMaxVteBytes : kMaxLegacyBytes, budget_left);
    Result<std::vector<std::uint8_t>> bytes = read_limited(*path, limit);
    if (!bytes) return failed_item(entry, std::move(bytes).error());
    // Whatever the bytes turn out to be, reading them used up their share.
    budget_left -= bytes->size();

    if (vte) {
        Result<equipment::Preset> preset = equipment::Preset::decode(*bytes);
        if (!preset) return failed_item(entry, std::move(preset).error());
        EquipmentItem item;
        item.name = preset->name;
        item.model = first_part_label(*preset);
        item.preset = std::move(*preset);
        return item;
    }

    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    Result<EquipmentFile> legacy = parse_equipment_file(text);
    if (!legacy || !equipment::valid_name(legacy->name)) return failed_item(entry, kLegacyUnusable);
    EquipmentItem item;
    item.name = std::move(legacy->name);
    item.model = std::move(legacy->model);
    return item;
}

// ---- Files ------------------------------------------------------------------------

Result<fs::path> checked_project_path(const fs::path& folder, std::string_view relative) {
    Result<std::string> portable = portable_relative(relative);
    if (!portable) return portable.failure();
    std::error_code ec;
    const fs::path base = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return Err(os_error_text(ec.value()));
    fs::path candidate = folder / fs::path(*portable);

    // The nearest path on the way that exists, a link counting as existing.
    fs::path nearest = candidate;
    while (!files::exists_without_following(nearest)) {
        if (nearest.empty()) return Err("ongeldig projectpad");
        fs::path up = nearest.parent_path();
        if (up == nearest) return Err("ongeldig projectpad");
        nearest = std::move(up);
    }

    const fs::path resolved = fs::canonical(nearest.empty() ? fs::path(".") : nearest, ec);
    if (ec) return Err(os_error_text(ec.value()));
    if (resolved != base && !files::is_below(base, resolved)) return Err(kOutside);
    return candidate;
}

Result<std::vector<std::uint8_t>> read_limited(const fs::path& path, std::uint64_t max_bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err(kNotRegular);
    // The descriptor is checked again: the name may have been swapped since.
    Result<std::vector<std::uint8_t>, files::SideError> bytes = files::read_regular_bytes(path, max_bytes);
    if (bytes) return std::move(*bytes);
    switch (bytes.error().fault) {
    case files::SideFault::NotRegular:
    case files::SideFault::Outside:
        return Err(kNotRegular);
    case files::SideFault::TooLarge:
        return Err(kOverBudget);
    case files::SideFault::NotFound:
    case files::SideFault::ReadFailed:
        break;
    }
    return Err(std::move(bytes.error().os_text));
}

Result<std::string, CopyError> copy_new_file(const fs::path& from, const fs::path& to, std::uint64_t max_bytes) {
    const auto copy_error = [](std::string text) { return Err(CopyError{CopyError::Copy, std::move(text)}); };

    // Opened without blocking, so a FIFO is seen for what it is instead of waited on.
    files::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) return Err(CopyError{CopyError::Metadata, last_os_error()});
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return Err(CopyError{CopyError::Metadata, last_os_error()});
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return Err(CopyError{CopyError::NotRegular, {}});

    files::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.fd < 0) return copy_error(last_os_error());
    // From here on the destination is ours: a failure removes it again.
    const auto fail = [&](std::string text) {
        ::unlink(to.c_str());
        return copy_error(std::move(text));
    };

    digest::Sha256 hasher;
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(last_os_error());
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        // A file that grew past the limit while it was copied is refused like a large one.
        if (total > max_bytes) {
            ::unlink(to.c_str());
            return Err(CopyError{CopyError::NotRegular, {}});
        }
        const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(got));
        hasher.update(chunk);
        if (Status written = production::write_all(out.fd, chunk); !written) return fail(written.error());
    }
    if (::fsync(out.fd) != 0) return fail(last_os_error());
    const digest::Digest sum = std::move(hasher).finalize();
    return digest::hex(sum);
}

Result<std::string> adopt_file(const fs::path& folder, const fs::path& file, std::string_view target) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err("kies een bestand");
    const std::string name = file.filename().string();
    if (name.empty() || !text::is_valid_utf8(name) || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return Err("de bestandsnaam is niet bruikbaar");

    // A file inside the project is referred to where it lies.
    std::error_code ec_file, ec_folder;
    const fs::path canonical_file = fs::canonical(file, ec_file);
    const fs::path canonical_folder = fs::canonical(folder.empty() ? fs::path(".") : folder, ec_folder);
    if (!ec_file && !ec_folder && files::is_below(canonical_folder, canonical_file)) {
        std::string relative = text::make_valid_utf8(canonical_file.lexically_relative(canonical_folder).string());
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // The path as it lies: the rule's normal form drops the spaces around
        // a name such as " hero.glb ", and would name a file that is not there.
        if (Result<std::string> portable = portable_relative(relative); !portable) return portable.failure();
        return relative;
    }

    // Otherwise a copy under a name that is still free.
    const fs::path as_path(name);
    const std::string stem = as_path.stem().string();
    const std::string extension = as_path.extension().string();  // with its leading "."
    std::string candidate = fmt::format("{}/{}", target, name);
    for (std::uint64_t k = 2; files::exists_without_following(folder / candidate); ++k)
        candidate = fmt::format("{}/{}-{}{}", target, stem, k, extension);
    if (Result<std::string> portable = portable_relative(candidate); !portable) return portable.failure();
    Result<fs::path> destination = checked_project_path(folder, candidate);
    if (!destination) return destination.failure();
    if (Status folders = create_parent_folders(*destination); !folders) return folders.failure();
    Result<std::string, CopyError> copied = copy_new_file(file, *destination, std::numeric_limits<std::uint64_t>::max());
    if (!copied) {
        if (copied.error().fault == CopyError::NotRegular) return Err("kies een bestand");
        return Err(std::move(copied.error().os_text));
    }
    return candidate;
}

// ---- Session ------------------------------------------------------------------------

void Session::ok(std::string text) {
    status = std::move(text);
    status_ok = true;
}

void Session::fail(std::string text) {
    status = std::move(text);
    status_ok = false;
}

void Session::install_loaded(OpenedProject opened) {
    const fs::path folder = opened.path.parent_path();
    std::uint64_t budget_left = kPresetBudget;
    std::vector<EquipmentItem> items;
    items.reserve(opened.project.equipment_presets.size());
    for (const std::string& entry : opened.project.equipment_presets)
        items.push_back(read_equipment_with_budget(folder, entry, budget_left));

    saved_equipment = items;
    equipment = std::move(items);
    saved_project = opened.project;
    project = std::move(opened);
    screen = Screen{Screen::ProjectHome};
    equipment_sex.reset();
    pending.reset();
    ok("Project geopend.");
}

void Session::note_saved() {
    if (project) saved_project = project->project;
    saved_equipment = equipment;
    pending.reset();
}

bool Session::is_dirty() const {
    if (project) {
        if (!saved_project || project->project != *saved_project) return true;
    } else if (saved_project) {
        return true;
    }
    return equipment != saved_equipment;
}

ProjectResult<void> Session::save() {
    const auto invalid = [](std::string message) { return Err(ProjectError::invalid({std::move(message)})); };
    if (!project) return invalid("er is geen project om op te slaan");
    OpenedProject saved = *project;
    if (!saved.path.has_relative_path()) return Err(io_error(saved.path, "het .vtd-bestand heeft geen projectmap"));
    const fs::path folder = saved.path.parent_path();
    if (ProjectResult<void> shape = validate_shape(saved.project); !shape) return shape;
    if (equipment.size() > kMaxEquipmentItems) return invalid(kTooManyItems);

    // A project folder that is gone (or cannot be reached) is named, before
    // any step reports the bare system text of some path inside it; another
    // folder in its place gets none of this project's files. Every file below
    // is written into the folder checked here, by its descriptor.
    Result<files::UniqueFd, FolderError> held = reopen_folder(saved);
    if (!held) return Err(unsaved_in(folder, held.error()));

    // Check pass: every item is named, encoded and counted before anything is written.
    std::uint64_t budget_left = kPresetBudget;
    const auto charge = [&](std::uint64_t length) -> Status {
        if (length > budget_left) return Err(kBudgetExceeded);
        budget_left -= length;
        return {};
    };
    std::vector<std::string_view> seen;
    for (const EquipmentItem& item : equipment) {
        if (std::find(seen.begin(), seen.end(), item.name) != seen.end()) return invalid("dubbele equipmentnaam");
        seen.push_back(item.name);
        Status counted;
        switch (kind_of(item)) {
        case ItemKind::Failed: {
            Result<fs::path> path = checked_project_path(folder, *item.source);
            if (!path)
                return invalid(fmt::format("preset '{}': {}; er is niets opgeslagen", text::excerpt_path(*item.source),
                                           path.error()));
            counted = charge(size_on_disk(*path));
            break;
        }
        case ItemKind::Preset: {
            if (!equipment::valid_name(item.name))
                return invalid(fmt::format("equipment '{}' heeft geen geldige naam", text::excerpt_line(item.name)));
            Result<std::vector<std::uint8_t>> bytes = encode_as_named(item);
            if (!bytes) return invalid(std::move(bytes).error());
            counted = charge(bytes->size());
            break;
        }
        case ItemKind::Legacy: {
            if (!equipment::valid_name(item.name))
                return invalid(fmt::format("equipment '{}' heeft geen geldige naam", text::excerpt_line(item.name)));
            Result<std::string> text = legacy_text(item);
            if (!text) return invalid(std::move(text).error());
            counted = charge(text->size());
            break;
        }
        }
        if (!counted) return invalid(std::move(counted).error());
    }

    // Write pass: snapshots and legacy files, one preset entry per item.
    std::vector<std::string> entries;
    std::vector<std::string> failed_entries;  // kept listed, also when their file is gone
    entries.reserve(equipment.size());
    PresetsFolder presets(held->fd);
    for (const EquipmentItem& item : equipment) {
        Result<std::string> entry = std::string();
        switch (kind_of(item)) {
        case ItemKind::Failed:
            entry = *item.source;
            failed_entries.push_back(*item.source);
            break;
        case ItemKind::Preset: entry = write_preset(presets, folder, item); break;
        case ItemKind::Legacy: entry = write_legacy(presets, folder, item); break;
        }
        if (!entry) return invalid(std::move(entry).error());
        entries.push_back(std::move(*entry));
    }

    // The project file last, so it never names a preset file that is not on disk.
    saved.project.equipment_presets = std::move(entries);
    if (ProjectResult<void> shape = validate_shape(saved.project); !shape) return shape;
    saved.disk_issues.clear();
    if (ProjectResult<void> written = save_project_in(saved, std::move(*held), failed_entries); !written)
        return written;

    for (EquipmentItem& item : equipment)
        if (item.preset) item.preset->name = item.name;
    project = std::move(saved);
    note_saved();
    ok("Opgeslagen.");
    return {};
}

std::size_t Session::add_equipment() {
    const auto taken = [&](const std::string& name) {
        return std::any_of(equipment.begin(), equipment.end(), [&](const EquipmentItem& i) { return i.name == name; });
    };
    std::string name = "nieuw";
    for (std::uint64_t k = 2; taken(name); ++k) name = fmt::format("nieuw-{}", k);

    equipment::Preset preset;
    preset.name = name;
    preset.applies = {true, true};
    EquipmentItem item;
    item.name = std::move(name);
    item.preset = std::move(preset);
    equipment.push_back(std::move(item));
    const std::size_t index = equipment.size() - 1;
    screen = Screen{Screen::EquipmentConfig, index};
    return index;
}

Result<std::string> Session::available_equipment_name(std::string_view wanted) const {
    if (!equipment::valid_name(wanted)) return Err("ongeldige equipmentnaam");
    const auto taken = [&](std::string_view name) {
        return std::any_of(equipment.begin(), equipment.end(), [&](const EquipmentItem& i) { return i.name == name; });
    };
    std::string candidate(wanted);
    for (std::uint64_t k = 2; taken(candidate); ++k) {
        const std::string suffix = fmt::format("-{}", k);
        // The name is ASCII, so any byte count is a whole number of characters.
        const std::string_view stem = wanted.substr(0, kMaxNameBytes - suffix.size());
        candidate = fmt::format("{}{}", stem, suffix);
    }
    return candidate;
}

Status Session::ensure_preset_budget(std::optional<std::size_t> index, const equipment::Preset& candidate) const {
    if (!index && equipment.size() >= kMaxEquipmentItems) return Err(kTooManyItems);
    Result<std::size_t> length = candidate.encoded_len();
    if (!length) return length.failure();
    if (*length > kPresetBudget) return Err(kBudgetExceeded);
    std::uint64_t left = kPresetBudget - *length;
    for (std::size_t i = 0; i < equipment.size(); ++i) {
        if (i == index || !equipment[i].preset) continue;
        Result<std::size_t> other = equipment[i].preset->encoded_len();
        if (!other) return other.failure();
        if (*other > left) return Err(kBudgetExceeded);
        left -= *other;
    }
    return {};
}

void Session::set_body_path(Sex sex, std::string path) {
    if (!project) return;
    body_model(project->project, sex) = std::move(path);
}

}  // namespace vtr::session
