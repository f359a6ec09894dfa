// Folder operations the run-folder code shares between its source files:
// entry look-ups, folder flushes, renames that never replace, the run lock's
// primitives, deleting a folder that is no run any more, and the decimal text
// of the 128-bit nanosecond counts in folder names. Private to module resume.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "exportset/resume.hpp"
#include "project/files.hpp"
#include "project/result.hpp"

namespace vtr::resume::folder {

// The entry at `path` exists when looking it up without following a final link
// succeeds; `st` then holds its metadata.
inline bool lookup(const std::filesystem::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Whether every folder between `run_dir` and `entry` (a path below it) is a
// real folder, no symbolic link among them, so that whatever `entry` names
// lies inside the run. A folder on the way that does not exist also counts:
// nothing can be reached through it. The entry itself is not looked at.
bool through_real_folders(const std::filesystem::path& run_dir, const std::filesystem::path& entry);

// Opens a file of the run folder for writing without ever blocking: a FIFO
// put there in place of the file is refused on the open descriptor, and a
// final link is never followed. Anything but a regular file fails with
// `not_regular`; an open error with the OS text.
Result<files::UniqueFd> open_run_file(const std::filesystem::path& path, int extra_flags, const char* not_regular);

// Flushes a folder's entries to the device; best effort, errors are ignored.
void flush(const std::filesystem::path& dir);

// Renames `from` to `to` only while `to` is free: 0, or the errno (EEXIST
// when `to` exists). Falls back to a plain rename on a file system that cannot
// refuse to replace.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The run lock is a write lock on the whole of run.lock that belongs to its
// open handle (an open file description lock): as with flock, a second handle
// conflicts whether this process or another holds it, and the lock ends when
// its handle closes or its process dies. Unlike flock it can be tested without
// being taken, so an instance that only looks never keeps an owner out.

// Takes the lock through the open handle: 0, or the errno (EAGAIN when
// another handle holds it). With `wait` it blocks until the lock is free.
int take_lock(int fd, bool wait);

// Whether another handle holds the lock of the file open as `fd`. Takes
// nothing; a failed test counts as not held.
bool held_elsewhere(int fd);

// Whether `path` (a final link not followed) is still the file open as `fd`:
// a lock on a run.lock that another instance renamed or deleted meanwhile
// guards no run.
bool still_at(int fd, const std::filesystem::path& path);

// The run lock of R taken only when R/run.lock already exists as a regular
// file (or, with `create`, is made 0666 where nothing stands): `held` then
// holds it until closed. `busy` when another handle holds it, or when the
// file was renamed or deleted while it was being locked (then whoever did so
// acts on the run); neither when there is no lock file to take (absent, not a
// regular file, not openable), which leaves the run as unlocked as is_locked
// would say.
struct ExistingLock {
    files::UniqueFd held;
    bool busy = false;
};
ExistingLock try_lock_existing(const std::filesystem::path& run_dir, bool create = false);

// Deletes a folder that is no run any more (a run set aside under its hidden
// name, or a hidden leftover): every entry but run.lock, then run.lock, then
// the folder, so that as long as anything of it remains its lock file says
// whether someone still acts on it. 0, or the errno of the first failure.
int remove_run_folder(const std::filesystem::path& dir);

// Holds this process at a step where two instances race, when a test asks.
inline void pause(std::string_view step) {
    if (pause_at_step != nullptr) pause_at_step(step);
}

// The entry names of a folder (without "." and ".."), raw bytes, in listing
// order, at most `limit` looked at. Reading stops at an entry that cannot be
// read, whose errno `entry_error` keeps (it counts towards the limit).
struct Listing {
    std::vector<std::string> names;
    int entry_error = 0;
};
// Fails with the errno of opening the folder (ENOENT when it is absent).
Result<Listing, int> list(const std::filesystem::path& dir, std::size_t limit = SIZE_MAX);

// The entries of an output folder looked at when its runs are found.
inline constexpr std::size_t kOutputListingLimit = 2000;

// Deletes the folder `dir` and everything in it, like std::filesystem::
// remove_all (links are removed, never followed), its folders' files by
// several threads at once: deleting thousands of files one after another
// waits on the disk for each. A `dir` that is no real folder is removed as an
// entry. 0 or the first errno met; an absent `dir` is ENOENT.
int remove_tree(const std::filesystem::path& dir);

// The decimal digits of `v`, without sign or separators ("0" for zero).
std::string decimal(unsigned __int128 v);

}  // namespace vtr::resume::folder
