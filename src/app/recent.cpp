// recent.json and the configuration folder it lives in.
#include "app/recent.hpp"

#include <fcntl.h>
#include <unistd.h>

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
    if (ec) return Err(os_error_text(ec.value()));

    json::Value paths = json::Value::array();
    for (const std::filesystem::path& path : list) paths.push_back(files::display(path));
    json::Value object = json::Value::object();
    object.push("projects", std::move(paths));
    const std::string bytes = json::to_pretty(object);

    // Written beside the list under the process's own temporary name, then renamed over it.
    const std::filesystem::path temporary =
        config_dir / fmt::format("{}.tmp-{}", kFileName, static_cast<long>(::getpid()));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Err(last_os_error());
    Status written =
        production::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (::close(fd) != 0 && written) written = Err(last_os_error());
    if (!written) {
        ::unlink(temporary.c_str());
        return Err(written.error());
    }
    if (::rename(temporary.c_str(), (config_dir / kFileName).c_str()) != 0) {
        std::string message = last_os_error();
        ::unlink(temporary.c_str());
        return Err(std::move(message));
    }
    return list;
}

std::string label(const std::filesystem::path& project) {
    const std::filesystem::path parent = project.parent_path();
    const std::filesystem::path name = parent.filename();
    if (!project.has_parent_path() || name.empty() || name == "/") return files::display(project);
    return files::display(name);
}

}  // namespace vtr::recent
