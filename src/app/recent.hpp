// The configuration folder and the list of recently opened projects kept in
// its recent.json. The editor reads the list once at start and rewrites it
// whenever a project is opened or created; the start screen shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project/result.hpp"

namespace vtr::recent {

inline constexpr std::size_t kMaxRecent = 5;
inline constexpr std::uint64_t kMaxRecentBytes = 65536;

// The configuration folder: VANTORELL_CONFIG_DIR when set and not empty, else
// "vantorell-renderer" under XDG_CONFIG_HOME when set and not empty, else
// ".config/vantorell-renderer" under HOME whenever HOME is set (an empty HOME
// gives a folder relative to the current one); none without any of them.
std::optional<std::filesystem::path> config_dir();

// The projects of recent.json in `config_dir`, newest first: only absolute
// path texts, no two equal, at most 5. Never fails: a missing, non-regular,
// oversized (over 64 KiB), unreadable or malformed file gives an empty list,
// and entries of any other kind are skipped.
std::vector<std::filesystem::path> load(const std::filesystem::path& config_dir);

// Puts `project` (canonical when it resolves, else as given) at the front of
// the list read from `config_dir`, drops its older copy and any beyond 5, and
// then the oldest while the file would be over 64 KiB (so load always reads
// back what was written), creates the folder and replaces recent.json through
// production::replace_file (a new temporary, synced, renamed over it). Returns
// the list written, or "de lijst van recente projecten is niet opgeslagen in
// {}: {}" with the folder that could not be made or recent.json and the
// system's text of the creation, write, sync or rename that failed (the
// temporary is removed).
Result<std::vector<std::filesystem::path>> record(const std::filesystem::path& config_dir,
                                                  const std::filesystem::path& project);

// What the start screen shows for a recent project: the name of the folder
// holding the project file, or the whole path when there is no such name.
std::string label(const std::filesystem::path& project);

}  // namespace vtr::recent
