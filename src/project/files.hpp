// Small file-system helpers every reader of the system shares: bounded reads
// with close-on-exec descriptors, and the display text of a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "project/result.hpp"

namespace vtr::files {

// Reads at most `max_bytes` bytes from the start of the file (opened with
// O_CLOEXEC, following links). The caller passes one more than its limit to
// tell an oversized file from one exactly at the limit. Fails with the OS text.
Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t max_bytes);

// Closes the descriptor it holds when it goes out of scope.
struct UniqueFd {
    int fd = -1;
    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
};

// The path as UTF-8 text for messages; invalid bytes become U+FFFD.
std::string display(const std::filesystem::path& path);

// True when `path` lies strictly below `folder`, compared component by
// component (so "/p/ab" is not below "/p/a"). Both should be canonical.
bool is_below(const std::filesystem::path& folder, const std::filesystem::path& path);

// Why a side file of a model (texture, buffer, material library) was refused.
enum class SideFault : std::uint8_t {
    NotFound,    // resolving or opening failed (`os_text` says why)
    Outside,     // resolves outside the model's folder
    NotRegular,  // a folder, FIFO, device, ...
    TooLarge,    // more bytes than the limit
    ReadFailed,  // reading failed (`os_text` says why)
};

struct SideError {
    SideFault fault = SideFault::NotFound;
    std::string os_text;
};

// Reads a file named relative to a model's folder, only when it resolves
// (links followed) to a regular file below the folder's canonical path, and
// only up to `limit` bytes: a larger file is refused before its bytes are read
// beyond the limit. The caller checks the relative text itself first and turns
// the fault into its own message.
Result<std::string, SideError> read_confined(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                             std::uint64_t limit);
// The same, for callers that keep raw bytes.
Result<std::vector<std::uint8_t>, SideError> read_confined_bytes(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& relative,
                                                                 std::uint64_t limit);

// Reads a file (links followed) only when the opened descriptor is a regular
// file of at most `limit` bytes, never reading more than `limit` + 1 bytes.
// Opening does not block on a FIFO. Faults: NotFound (open failed), NotRegular,
// TooLarge, ReadFailed.
Result<std::vector<std::uint8_t>, SideError> read_regular_bytes(const std::filesystem::path& path,
                                                                std::uint64_t limit);

}  // namespace vtr::files
