// Cell file layout and the containment check of every output path.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "project/os_error.hpp"
#include "project/production.hpp"
#include "project/project.hpp"
#include "project/text.hpp"

namespace vtr::production {

namespace fs = std::filesystem;

namespace {

bool is_token(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

// The path with every symbolic link resolved, or the OS text.
Result<fs::path> resolve_links(const fs::path& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return Err(last_os_error());
    return fs::path(resolved.get());
}

// True when `path` is `root` or lies below it, comparing whole components
// (so /out/ab is not inside /out/a).
bool lies_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// safe_parent, noting each folder it made in `created` when given.
Result<fs::path> make_parents(const fs::path& root, std::string_view relative, std::vector<fs::path>* created) {
    // The relative path as a portable, normalised project path.
    if (!text::is_valid_utf8(relative)) return Err("ongeldig uitvoerpad");
    std::string slashed(relative);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    Result<std::string> normalised = portable_relative(slashed);
    if (!normalised) return normalised.failure();

    Result<fs::path> canonical_root = resolve_links(root);
    if (!canonical_root) return canonical_root.failure();

    const fs::path relative_path(*normalised);
    const fs::path target = root / relative_path;
    if (!target.has_parent_path()) return Err("uitvoermap ontbreekt");

    // Create the folders one level at a time, checking after each that it
    // still resolves inside the root: a link on the way may point anywhere.
    fs::path current = root;
    for (const fs::path& folder : relative_path.parent_path()) {
        current /= folder;
        struct stat info;
        // Another publisher may create the same folder at the same moment; its
        // folder serves this target just as well.
        if (::stat(current.c_str(), &info) != 0) {
            if (::mkdir(current.c_str(), 0777) == 0) {
                if (created) created->push_back(current);
            } else {
                const int err = errno;
                if (err != EEXIST || ::stat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                    return Err(os_error_text(err));
            }
        }
        Result<fs::path> resolved = resolve_links(current);
        if (!resolved) return resolved.failure();
        if (!lies_within(*resolved, *canonical_root)) return Err("uitvoer verlaat projectmap");
    }

    Result<fs::path> parent = resolve_links(target.parent_path());
    if (!parent) return parent.failure();
    if (!lies_within(*parent, *canonical_root)) return Err("onveilig uitvoerpad");
    return target;
}

}  // namespace

Result<fs::path> output_path(Sex sex, std::string_view set, std::string_view clip, std::uint32_t frame,
                             std::int32_t pitch, std::uint32_t yaw, std::string_view map_kind) {
    const bool valid = is_token(set) && is_token(clip) && clip != "body" &&
                       (pitch == -60 || pitch == -30 || pitch == 0 || pitch == 30 || pitch == 60) &&
                       yaw < 360 && yaw % 30 == 0 &&
                       is_one_of(map_kind, {"diffuse", "depth", "normal", "specular"});
    if (!valid) return Err("ongeldig uitvoerpad/token");

    return fs::path("raw files") / sex_name(sex) / set / clip / fmt::format("f{:06}", frame) /
           fmt::format("p{:+03}_y{:03}_{}.png", pitch, yaw, map_kind);
}

Result<fs::path> safe_parent(const fs::path& root, std::string_view relative, std::optional<CheckedFolder>& checked) {
    // The text is checked as safe_parent checks it.
    if (!text::is_valid_utf8(relative)) return Err("ongeldig uitvoerpad");
    std::string slashed(relative);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    Result<std::string> normalised = portable_relative(slashed);
    if (!normalised) return normalised.failure();
    const fs::path relative_path(*normalised);
    const std::string folder = relative_path.parent_path().generic_string();
    if (!folder.empty() && checked && checked->root == root && checked->relative == folder)
        return checked->folder / relative_path.filename();

    std::vector<fs::path> created;
    Result<fs::path> target = make_parents(root, relative, &created);
    if (!target) return target;
    checked.reset();
    if (!folder.empty()) checked = CheckedFolder{root, folder, target->parent_path(), std::move(created)};
    return target;
}

Result<fs::path> safe_parent(const fs::path& root, std::string_view relative) {
    return make_parents(root, relative, nullptr);
}


}  // namespace vtr::production
