// recent.json and the configuration folder it lives in.
#include "app/recent.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "project/files.hpp"
#include "project/json.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"

namespace vtr::recent {

namespace {

constexpr const char* kFileName = "recent.json";

// An environment variable that is set and holds text.
std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The file's text for a list, newest first.
std::string list_text(const std::vector<std::filesystem::path>& list) {
    json::Value paths = json::Value::array();
    for (const std::filesystem::path& path : list) paths.push_back(files::display(path));
    json::Value object = json::Value::object();
    object.push("projects", std::move(paths));
    return json::to_pretty(object);
}

// Why the list was not written, naming the folder or file that failed.
std::string not_saved(const std::filesystem::path& path, std::string_view cause) {
    return fmt::format("de lijst van recente projecten is niet opgeslagen in {}: {}", files::display(path), cause);
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
    if (auto dir = non_empty_env("VANTORELL_CONFIG_DIR")) return std::filesystem::path(*dir);
    if (auto xdg = non_empty_env("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg) / "vantorell-renderer";
    // HOME counts even when empty: the folder is then relative to the current one.
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".config" / "vantorell-renderer";
    return std::nullopt;
}

std::vector<std::filesystem::path> load(const std::filesystem::path& config_dir) {
    std::vector<std::filesystem::path> list;
    const std::filesystem::path file = config_dir / kFileName;

    // Only a regular file within the bound is read; anything else is an empty list.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec) || ec) return list;
    Result<std::string> bytes = files::read_at_most(file, kMaxRecentBytes + 1);
    if (!bytes || bytes->size() > kMaxRecentBytes) return list;
    Result<json::Value> value = json::parse(*bytes);
    if (!value || !value->is_object()) return list;
    const json::Value* projects = value->find("projects");
    if (projects == nullptr || !projects->is_array()) return list;

    // Absolute texts only, each once, the first five.
    for (const json::Value& item : projects->items) {
        if (list.size() == kMaxRecent) break;
        if (!item.is_string()) continue;
        std::filesystem::path path(item.string);
        if (!path.is_absolute()) continue;
        if (std::find(list.begin(), list.end(), path) != list.end()) continue;
        list.push_back(std::move(path));
    }
    return list;
}

Result<std::vector<std::filesystem::path>> record(const std::filesystem::path& config_dir,
                                                  const std::filesystem::path& project) {
    // The entry is the canonical path when it resolves.
    std::error_code ec;
    std::filesystem::path entry = std::filesystem::canonical(project, ec);
    if (ec) entry = project;

    // The new one first, its older copy gone, at most five.
    std::vector<std::filesystem::path> list = load(config_dir);
    std::erase(list, entry);
    list.insert(list.begin(), entry);
    if (list.size() > kMaxRecent) list.resize(kMaxRecent);

    std::filesystem::create_directories(config_dir, ec);
    if (ec) return Err(not_saved(config_dir, os_error_text(ec.value())));

    // The oldest entries are left off while the text is more than load reads
    // back: long names of control characters, each escaped sixfold, would
    // otherwise leave a file that reads as an empty list.
    std::string bytes = list_text(list);
    while (bytes.size() > kMaxRecentBytes && !list.empty()) {
        list.pop_back();
        bytes = list_text(list);
    }

    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (Status written = production::replace_file(config_dir / kFileName, data); !written)
        return Err(not_saved(config_dir / kFileName, std::move(written).error()));
    return list;
}

std::string label(const std::filesystem::path& project) {
    const std::filesystem::path parent = project.parent_path();
    const std::filesystem::path name = parent.filename();
    if (!project.has_parent_path() || name.empty() || name == "/") return files::display(project);
    return files::display(name);
}

}  // namespace vtr::recent
