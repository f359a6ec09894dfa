/*
 * Defines the C library's sync, rename, access and mkdir calls in the test program itself, so that
 * code under test reaches these versions first; each looks up the next definition by name and
 * forwards to it. While record_file_calls runs an action, successful syncs and renames go into one
 * process-wide log, which synced_before_renamed_onto then searches for the order a durable
 * replacement needs. Apart from that, a ReadOnlyFolder names one folder in which write checks and
 * mkdir fail with EROFS, as on a read-only file system. Log and folder each have their own mutex,
 * since any thread may make these calls.
 */
#include "support/file_calls.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "support/interposed.hpp"

namespace vtr::testing {
namespace {

namespace fs = std::filesystem;

// The flag is atomic so that an intercepted call can test it without the lock; the list is touched
// only under the mutex.
struct CallLog {
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::vector<FileCall> calls;
};

CallLog& call_log() {
    // Never deleted, so the mutex and list outlive static destruction. Being built on first use,
    // it also serves calls made before this file's own statics would be ready.
    static CallLog* log = new CallLog();  // threads of the C library may call in at exit
    return *log;
}

bool recording() { return call_log().on.load(); }

// The folder a ReadOnlyFolder holds, as the kernel names it; empty when none.
struct ReadOnly {
    std::mutex mutex;
    // Empty means that nothing is refused.
    std::string folder;
};

ReadOnly& read_only() {
    static ReadOnly* state = new ReadOnly();  // threads of the C library may call in at exit
    return *state;
}

// Whether `path` (relative to `dirfd`) is the read-only folder or lies below it.
bool refused(int dirfd, const char* path) {
    ReadOnly& state = read_only();
    std::lock_guard lock(state.mutex);
    // The empty test must come before the prefix test: every path starts with an empty folder
    // name, and an absolute one has '/' at index 0, so all of them would be refused.
    if (state.folder.empty() || path == nullptr) return false;
    const std::string full = interposed::full(dirfd, path);
    // The character after the prefix must be a slash: with /tmp/ro held, /tmp/ro/a is refused but
    // /tmp/rota is not.
    return full == state.folder || (full.starts_with(state.folder) && full[state.folder.size()] == '/');
}

// Entries are appended under the lock, so their order in the list is the order
// synced_before_renamed_onto reasons about.
void note(FileCall::Kind kind, std::string path, std::int64_t size, std::string to = {}) {
    CallLog& log = call_log();
    std::lock_guard lock(log.mutex);
    log.calls.push_back(FileCall{kind, std::move(path), std::move(to), size});
}

// The size of an open file, or of a file named relative to a folder; -1 when unknown.
std::int64_t size_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}
std::int64_t size_of(int dirfd, const char* path) {
    struct stat st {};
    // A symbolic link is measured itself and not its target, because rename moves the link.
    return ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

using interposed::fd_path;
using interposed::full;
using interposed::next_in_line;

std::string listed(const std::vector<FileCall>& calls) {
    std::string out;
    for (const FileCall& c : calls) {
        out += c.kind == FileCall::Sync ? "\n  sync " + c.path : "\n  rename " + c.path + " -> " + c.to;
        out += " (" + std::to_string(c.size) + " bytes)";
    }
    return out.empty() ? " none" : out;
}

}  // namespace

// The lock is held for the clearing and again for taking the result, but not during the action:
// the calls it makes take the same mutex in note() and would deadlock. The flag holds for the
// whole process, so calls from other threads in that time are logged too.
std::vector<FileCall> record_file_calls(const std::function<void()>& action) {
    CallLog& log = call_log();
    {
        std::lock_guard lock(log.mutex);
        log.calls.clear();
    }
    log.on = true;
    action();
    log.on = false;
    std::lock_guard lock(log.mutex);
    return std::move(log.calls);
}

ReadOnlyFolder::ReadOnlyFolder(const fs::path& folder) {
    std::error_code ec;
    // Symbolic links are resolved because refused() compares plain text with full path names. If
    // that fails, for example because the folder does not exist, the name is used as given.
    const fs::path canonical = fs::canonical(folder, ec);
    ReadOnly& state = read_only();
    std::lock_guard lock(state.mutex);
    // There is one slot: a second ReadOnlyFolder replaces the first one's folder, and the end of
    // either clears it.
    state.folder = (ec ? folder : canonical).string();
}

ReadOnlyFolder::~ReadOnlyFolder() {
    ReadOnly& state = read_only();
    std::lock_guard lock(state.mutex);
    state.folder.clear();
}

::testing::AssertionResult synced_before_renamed_onto(const std::vector<FileCall>& calls, const fs::path& target) {
    // Made absolute in the same way as the logged names, so a relative target still matches.
    const std::string wanted = full(AT_FDCWD, target.c_str());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The first rename onto the target decides the result; later ones are not looked at.
        if (calls[i].kind != FileCall::Rename || calls[i].to != wanted) continue;
        // Back to the sync of the renamed file, but not past an earlier rename
        // of the same name: that sync was of other bytes.
        for (std::size_t j = i; j-- > 0;) {
            if (calls[j].path != calls[i].path) continue;
            // Equal sizes stand for "all bytes were synced": a sync at 10 bytes followed by a
            // rename at 10 passes, while a rename at 12 means 2 bytes came later, and the search
            // goes on to older syncs.
            if (calls[j].kind == FileCall::Sync && calls[j].size == calls[i].size) return ::testing::AssertionSuccess();
            if (calls[j].kind == FileCall::Sync) continue;  // bytes were written after this sync
            break;
        }
        return ::testing::AssertionFailure() << calls[i].path << " was renamed onto " << wanted
                                             << " without a sync of all its bytes; calls:" << listed(calls);
    }
    return ::testing::AssertionFailure() << "nothing was renamed onto " << wanted << "; calls:" << listed(calls);
}

}  // namespace vtr::testing

namespace vt = vtr::testing;

extern "C" {

int fsync(int fd) {
    static const auto next = vt::next_in_line<int (*)(int)>("fsync");
    const int rc = next(fd);
    // Logged only after success, while the descriptor is still open to give its name and size.
    if (rc == 0 && vt::recording()) vt::note(vt::FileCall::Sync, vt::fd_path(fd), vt::size_of(fd));
    return rc;
}

// Logged as the same kind as fsync: it also flushes the data and the file size needed to read it
// back, which is what the check relies on.
int fdatasync(int fd) {
    static const auto next = vt::next_in_line<int (*)(int)>("fdatasync");
    const int rc = next(fd);
    if (rc == 0 && vt::recording()) vt::note(vt::FileCall::Sync, vt::fd_path(fd), vt::size_of(fd));
    return rc;
}

// As the kernel orders them: a missing entry is ENOENT and an existing one
// EEXIST to mkdir, before the file system's EROFS, which comes before the
// permission bits' EACCES.
int access(const char* path, int mode) noexcept {
    static const auto next = vt::next_in_line<int (*)(const char*, int)>("access");
    const int rc = next(path, mode);
    // The real answer comes first and is replaced only for a write check that succeeded or failed
    // with EACCES. Other errors, such as ENOENT, and checks without W_OK pass through unchanged.
    if ((mode & W_OK) != 0 && (rc == 0 || errno == EACCES) && vt::refused(AT_FDCWD, path)) {
        errno = EROFS;
        return -1;
    }
    return rc;
}

int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
    static const auto next = vt::next_in_line<int (*)(int, const char*, int, int)>("faccessat");
    const int rc = next(dirfd, path, mode, flags);
    if ((mode & W_OK) != 0 && (rc == 0 || errno == EACCES) && vt::refused(dirfd, path)) {
        errno = EROFS;
        return -1;
    }
    return rc;
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
    static const auto next = vt::next_in_line<int (*)(int, const char*, mode_t)>("mkdirat");
    // Tested before forwarding, unlike in access, because the real call would already have created
    // the folder.
    if (vt::refused(dirfd, path)) {
        struct stat st {};
        errno = ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : EROFS;
        return -1;
    }
    return next(dirfd, path, mode);
}

int mkdir(const char* path, mode_t mode) noexcept {
    static const auto next = vt::next_in_line<int (*)(const char*, mode_t)>("mkdir");
    // Refusals go through mkdirat above, so the choice between EEXIST and EROFS is made in one
    // place.
    if (vt::refused(AT_FDCWD, path)) return mkdirat(AT_FDCWD, path, mode);
    return next(path, mode);
}

int rename(const char* from, const char* to) noexcept {
    static const auto next = vt::next_in_line<int (*)(const char*, const char*)>("rename");
    // The old name and its size must be read before the rename, since afterwards nothing is left
    // under that name. The new name is worked out only once the call has succeeded.
    const std::string old_name = vt::recording() ? vt::full(AT_FDCWD, from) : std::string();
    const std::int64_t size = vt::recording() ? vt::size_of(AT_FDCWD, from) : -1;
    const int rc = next(from, to);
    if (rc == 0 && vt::recording()) vt::note(vt::FileCall::Rename, old_name, size, vt::full(AT_FDCWD, to));
    return rc;
}

// Each name is resolved against its own folder descriptor, so the log holds full paths that
// compare with those of the other calls.
int renameat(int fromfd, const char* from, int tofd, const char* to) noexcept {
    static const auto next = vt::next_in_line<int (*)(int, const char*, int, const char*)>("renameat");
    const std::string old_name = vt::recording() ? vt::full(fromfd, from) : std::string();
    const std::int64_t size = vt::recording() ? vt::size_of(fromfd, from) : -1;
    const int rc = next(fromfd, from, tofd, to);
    if (rc == 0 && vt::recording()) vt::note(vt::FileCall::Rename, old_name, size, vt::full(tofd, to));
    return rc;
}

// The flags are passed on but not logged; a success is recorded as a plain rename from the first
// name to the second.
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) noexcept {
    static const auto next = vt::next_in_line<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    const std::string old_name = vt::recording() ? vt::full(fromfd, from) : std::string();
    const std::int64_t size = vt::recording() ? vt::size_of(fromfd, from) : -1;
    const int rc = next(fromfd, from, tofd, to, flags);
    if (rc == 0 && vt::recording()) vt::note(vt::FileCall::Rename, old_name, size, vt::full(tofd, to));
    return rc;
}

}  // extern "C"
