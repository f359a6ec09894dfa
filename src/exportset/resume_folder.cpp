// Folder operations shared by the run-folder code.

#include "exportset/resume_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "project/os_error.hpp"
#include "project/trace.hpp"

namespace vtr::resume::folder {

namespace fs = std::filesystem;

// Tells whether each folder between `run_dir` and `entry` is a real one, so that a path cannot
// leave the run through a link. The entry itself is not looked at: for `R/checkpoint/a/x` the
// checks cover `R/checkpoint` and `R/checkpoint/a`. An entry outside the run gives false.
bool through_real_folders(const fs::path& run_dir, const fs::path& entry) {
    const fs::path relative = entry.lexically_relative(run_dir);
    if (relative.empty() || *relative.begin() == "..") return false;
    fs::path at = run_dir;
    for (auto it = relative.begin(); it != relative.end();) {
        const fs::path& part = *it;
        if (++it == relative.end()) break;  // the entry itself
        if (part == ".") continue;
        if (part == "..") return false;
        at /= part;
        struct stat st {};
        // Below a missing folder there is nothing that could be a link, so ENOENT passes; any
        // other failed lookup counts as no.
        if (!lookup(at, st)) return errno == ENOENT;
        if (!S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// Opens a file for writing only when it is a regular one. The type is checked before the open, so
// that nothing else is opened needlessly, and again on the handle, because the name may have
// changed in between. O_NONBLOCK keeps a FIFO without a reader from hanging the open; O_NOFOLLOW
// refuses a link as the last part.
Result<files::UniqueFd> open_run_file(const fs::path& path, int extra_flags, const char* not_regular) {
    struct stat st {};
    if (lookup(path, st) && !S_ISREG(st.st_mode)) return Err(not_regular);
    files::UniqueFd file{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | extra_flags, 0666)};
    if (file.fd < 0) return Err(fmt::format("{} openen: {}", path.string(), last_os_error()));
    if (::fstat(file.fd, &st) != 0) return Err(fmt::format("{} openen: {}", path.string(), last_os_error()));
    if (!S_ISREG(st.st_mode)) return Err(not_regular);
    // Back to ordinary blocking writes for the regular file it is.
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Err(fmt::format("{} openen: {}", path.string(), last_os_error()));
    return file;
}

// Syncs the folder itself, which makes renames, creations and deletions in it durable. Best
// effort: a failure is not reported.
void flush(const fs::path& dir) {
    const trace::Span span("flush folder");
    const files::UniqueFd handle{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (handle.fd >= 0) (void)::fsync(handle.fd);
}

// Returns 0 or the errno value. EEXIST means the target name is taken, which callers such as
// `rescue` and `promote` use to try again.
int rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: look first, then rename.
    struct stat st {};
    if (lookup(to, st)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Takes a write lock tied to the open file description, not the process: two separate opens
// conflict even within one process, and closing another handle of the file does not release it.
int take_lock(int fd, bool wait) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole) != 0) {
        if (errno == EINTR) continue;
        // A conflict may be reported as either code; callers need to test for EAGAIN alone.
        return errno == EACCES ? EAGAIN : errno;
    }
    return 0;
}

bool held_elsewhere(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // The query overwrites `whole` with a conflicting lock, or sets its type to F_UNLCK when there
    // is none. A lock held through `fd` itself does not conflict.
    if (::fcntl(fd, F_OFD_GETLK, &whole) != 0) return false;
    return whole.l_type != F_UNLCK;
}

bool still_at(int fd, const fs::path& path) {
    struct stat mine {}, there {};
    if (::fstat(fd, &mine) != 0 || !lookup(path, there)) return false;
    return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

// Three outcomes: `held` has the locked file, `busy` says another holder is acting on the run, or
// neither is set because the file is missing, not regular or could not be opened or locked.
ExistingLock try_lock_existing(const fs::path& run_dir, bool create) {
    ExistingLock out;
    const fs::path path = run_dir / "run.lock";
    // Never followed, and a FIFO in its place cannot block.
    files::UniqueFd file{
        ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | (create ? O_CREAT : 0), 0666)};
    if (file.fd < 0) return out;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return out;
    if (const int error = take_lock(file.fd, false); error != 0) {
        out.busy = error == EAGAIN;
        return out;
    }
    // Renamed or deleted between the open and the lock: someone else acts on it.
    if (!still_at(file.fd, path)) {
        out.busy = true;
        return out;
    }
    out.held = std::move(file);
    return out;
}

// The lock file goes after all other entries, so the run stays visibly locked while its contents
// disappear. A folder that is already gone counts as removed.
int remove_run_folder(const fs::path& dir) {
    Result<Listing, int> listing = list(dir);
    if (!listing) return listing.error() == ENOENT ? 0 : listing.error();
    for (const std::string& name : listing->names) {
        if (name == "run.lock") continue;
        std::error_code ec;
        fs::remove_all(dir / name, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return ec.value();
    }
    if (listing->entry_error != 0) return listing->entry_error;
    if (::unlink((dir / "run.lock").c_str()) != 0 && errno != ENOENT) return errno;
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

// Returns at most `limit` names. A read error partway keeps the names found so far and is passed
// on in `entry_error`, so callers needing a full listing must check it too.
Result<Listing, int> list(const fs::path& dir, std::size_t limit) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Err(errno);
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        return Err(error);
    }
    Listing out;
    while (out.names.size() < limit) {
        // A null from readdir means either the end or an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            out.entry_error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        out.names.emplace_back(entry->d_name);
    }
    ::closedir(stream);
    return out;
}

// Returns ENOENT when nothing stands at `dir`; anything but a real folder is simply unlinked.
// Otherwise it collects the folders, empties them of other entries in parallel, then removes the
// folders.
int remove_tree(const fs::path& dir) {
    struct stat st {};
    if (!lookup(dir, st)) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlink(dir.c_str()) == 0 ? 0 : errno;

    // Every real folder of the tree, parents before their children.
    std::vector<fs::path> folders{dir};
    // The vector grows while it is walked, hence the index instead of an iterator.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        Result<Listing, int> listing = list(folders[i]);
        if (!listing) return listing.error();
        if (listing->entry_error != 0) return listing->entry_error;
        for (const std::string& name : listing->names) {
            struct stat entry {};
            if (lookup(folders[i] / name, entry) && S_ISDIR(entry.st_mode)) folders.push_back(folders[i] / name);
        }
    }

    // Their other entries, folder by folder on a few threads.
    std::atomic<std::size_t> next{0};
    std::atomic<int> first_error{0};
    const auto clear = [&] {
        // The shared counter hands each folder to one thread; after an error no further folder is
        // started.
        for (std::size_t i = next++; i < folders.size() && first_error == 0; i = next++) {
            Result<Listing, int> listing = list(folders[i]);
            int error = listing ? listing->entry_error : listing.error();
            if (listing) {
                for (const std::string& name : listing->names) {
                    struct stat entry {};
                    const fs::path path = folders[i] / name;
                    if (lookup(path, entry) && S_ISDIR(entry.st_mode)) continue;
                    if (::unlink(path.c_str()) != 0 && errno != ENOENT && error == 0) error = errno;
                }
            }
            int none = 0;
            // Only the first error is stored: the exchange succeeds only while the value is still
            // 0.
            if (error != 0) first_error.compare_exchange_strong(none, error);
        }
    };
    constexpr std::size_t kThreads = 8;
    std::vector<std::thread> threads;
    // Starts at 1 because this thread clears as well: 3 folders give 2 extra threads, 20 give 7.
    for (std::size_t t = 1; t < std::min(kThreads, folders.size()); ++t) {
        try {
            threads.emplace_back(clear);
        } catch (const std::system_error&) {
            break;  // fewer threads; this one clears the rest
        }
    }
    clear();
    // All threads must be done before the error is read and the folders are removed, since rmdir
    // takes only empty ones.
    for (std::thread& t : threads) t.join();
    if (first_error != 0) return first_error;

    // The folders, children before their parents.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (::rmdir(it->c_str()) != 0 && errno != ENOENT) return errno;
    }
    return 0;
}

// Digits come out lowest first and are then reversed: 507 is stored as 7, 0, 5. The largest
// 128-bit value has 39 digits, so 40 places suffice, and the do-while gives "0" for zero.
std::string decimal(unsigned __int128 v) {
    char digits[40];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    std::reverse(digits, digits + n);
    return std::string(digits, n);
}

}  // namespace vtr::resume::folder
