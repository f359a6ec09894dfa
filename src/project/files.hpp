// Small file-system helpers every reader of the system shares: bounded reads
// with close-on-exec descriptors, and the display text of a path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "project/result.hpp"

namespace vtr::files {

// Reads at most `max_bytes` bytes from the start of the file (opened with
// O_CLOEXEC, following links). The caller passes one more than its limit to
// tell an oversized file from one exactly at the limit. Fails with the OS text.
Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t max_bytes);

// The path as UTF-8 text for messages; invalid bytes become U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace vtr::files
