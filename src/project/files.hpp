// Small file-system helpers every reader of the system shares: bounded reads
// with close-on-exec descriptors, and the display text of a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/result.hpp"

struct stat;

namespace vtr::files {

// Reads at most `max_bytes` bytes from the start of the file (opened with
// O_CLOEXEC, following links). The caller passes one more than its limit to
// tell an oversized file from one exactly at the limit. Fails with the OS text.
Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t max_bytes);
// The same for the file `name` in the open folder `folder` (links followed).
Result<std::string> read_at_most(int folder, const std::filesystem::path& name, std::size_t max_bytes);

// Closes the descriptor it holds when it goes out of scope. Moving hands the
// descriptor over and leaves -1 behind.
struct UniqueFd {
    int fd = -1;
    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();
};

// The device and inode of a file or folder: the same whatever name or link
// reaches it, and different for any other file, also one on another device
// that happens to have the same inode number.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity of what the descriptor is open on; none when fstat fails.
std::optional<Identity> identity_of(int fd);
// The identity of the file a stat describes.
Identity identity_of(const struct ::stat& st);

// Opens the folder at `path` (links followed; the empty path is the current
// folder) read-only with O_DIRECTORY and O_CLOEXEC, to act as the base of
// calls relative to it. Fails with the errno of the open.
Result<UniqueFd, int> open_folder(const std::filesystem::path& path);

// True when the open folder `inner` is the open folder `outer` or lies below
// it, told by climbing the folder tree from `inner` through "..": names and
// links play no part, so a link swapped in on the way cannot make an outside
// folder pass. False when a level cannot be opened or read.
bool lies_within(int outer, int inner);

// Opens the folder `relative` beneath the open folder `base`, one component
// at a time, so that what is opened is what was checked. A component that is
// a real folder is entered as it is; one reached through a link is entered
// only when the folder it leads to lies within `base` (links that stay inside
// keep working), else EXDEV. With `create`, missing components are made (mode
// 0777 before the umask). Fails with EINVAL when `relative` is not a plain
// relative path (stays_below), ENOTDIR for a file on the way, or the
// errno of the first component that could not be opened or made.
Result<UniqueFd, int> open_folder_beneath(int base, const std::filesystem::path& relative, bool create);

// How a bounded read treats a symbolic link at the path itself.
enum class Links : std::uint8_t {
    Follow,  // read what the link points to
    Refuse,  // a link is not a regular file (and is never opened through)
};

// Why a bounded read of a regular file failed.
enum class BoundedFault : std::uint8_t {
    Missing,     // the path does not exist (`os_text` says so)
    Os,          // metadata, open or read failed (`os_text` says why)
    NotRegular,  // a folder, FIFO, device, socket, or a link under Links::Refuse
    TooLarge,    // more bytes than the limit, by metadata or by the bytes read
};

struct BoundedError {
    BoundedFault fault = BoundedFault::Os;
    std::string os_text;
};

// Reads a whole regular file, never more than `limit` bytes. The type and size
// come from the path's metadata first, then the file is opened non-blocking
// (and with O_NOFOLLOW under Links::Refuse) and checked again on the open
// descriptor, so neither a FIFO nor a swap after the look-up can block or slip
// through; at most limit + 1 bytes are read, so a file that grows is caught
// too. A file of exactly `limit` bytes is read.
Result<std::vector<std::uint8_t>, BoundedError> read_bounded(const std::filesystem::path& path, std::uint64_t limit,
                                                            Links links);

// The path as UTF-8 text for messages; invalid bytes become U+FFFD.
std::string display(const std::filesystem::path& path);

// True when `path` lies strictly below `folder`, compared component by
// component (so "/p/ab" is not below "/p/a"). Both should be canonical.
bool is_below(const std::filesystem::path& folder, const std::filesystem::path& path);

// True when `path` is a plain relative path that stays below the folder it is
// joined to: not empty, no leading "/", no ":", "\" or NUL, and no empty, "."
// or ".." segment. What a model's reference to a side file must be before it
// is followed.
bool is_plain_relative(std::string_view path);

// True when `path`, joined to a folder, stays below it: not empty, no leading
// "/" or NUL, and no empty, "." or ".." segment. A name of the folder's own,
// such as "renders:v2", may hold any other character.
bool stays_below(std::string_view path);

// True when something stands at `path`, looked up without following a final
// link: a link counts as existing, dangling or not, so nothing is ever written
// through one. The empty path is the current folder.
bool exists_without_following(const std::filesystem::path& path);

// What one creation made on disk, oldest first: the folders and files that
// were not there before it. A creation that fails hands it to take_back, so
// that a retry finds the disk as it was.
struct Made {
    std::vector<std::filesystem::path> paths;
};

// Creates `folder` and its missing parents, one level at a time (mode 0777
// before the umask), noting each level it made in `made`. An existing level
// that is not a folder fails with ENOTDIR. Fails with the errno of the first
// level that could not be made; the levels made before it stay noted.
Result<void, int> make_folders(const std::filesystem::path& folder, Made& made);

// Removes what `made` lists, newest first: a file is unlinked, a folder is
// removed only when it is empty, so nothing that someone else put there in
// the meantime is lost. Failures are passed over.
void take_back(const Made& made);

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
