#include "project/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "project/os_error.hpp"
#include "project/text.hpp"

namespace vtr::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd >= 0) ::close(fd);
}

std::string display(const std::filesystem::path& path) { return text::make_valid_utf8(path.native()); }

std::optional<Identity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return identity_of(st);
}

Identity identity_of(const struct ::stat& st) {
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<UniqueFd, int> open_folder(const std::filesystem::path& path) {
    UniqueFd folder(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return Err(errno);
    return folder;
}

bool lies_within(int outer, int inner) {
    const std::optional<Identity> wanted = identity_of(outer);
    std::optional<Identity> level = identity_of(inner);
    if (!wanted || !level) return false;
    // Deeper than any real tree; a loop of bind mounts cannot keep this going.
    constexpr int kMaxDepth = 4096;
    UniqueFd current;
    int at = inner;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (*level == *wanted) return true;
        UniqueFd parent(::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.fd < 0) return false;
        const std::optional<Identity> up = identity_of(parent.fd);
        // The root is its own parent.
        if (!up || *up == *level) return false;
        current = std::move(parent);
        at = current.fd;
        level = up;
    }
    return false;
}

Result<UniqueFd, int> open_folder_beneath(int base, const std::filesystem::path& relative, bool create) {
    if (!stays_below(relative.native())) return Err(EINVAL);
    UniqueFd current;
    int at = base;
    for (const std::filesystem::path& part : relative) {
        const char* name = part.c_str();
        // A real folder under one already inside is inside too.
        UniqueFd next(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return Err(errno);
            next = UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (next.fd < 0) {
            const int err = errno;
            struct stat st {};
            // Anything but a link (a file, a missing name) fails as it is.
            if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return Err(err);
            // A link is followed, and what it leads to is judged by where it lies.
            next = UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (next.fd < 0) return Err(errno);
            if (!lies_within(base, next.fd)) return Err(EXDEV);
        }
        current = std::move(next);
        at = current.fd;
    }
    return current;
}

bool exists_without_following(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.empty() ? "." : path.c_str(), &st) == 0;
}

bool is_plain_relative(std::string_view path) {
    if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
    return stays_below(path);
}

bool stays_below(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_below(const std::filesystem::path& folder, const std::filesystem::path& path) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        // A trailing separator shows up as an empty last component.
        if (f->empty() && std::next(f) == folder.end()) break;
        if (p == path.end() || *f != *p) return false;
    }
    return p != path.end();
}

Result<void, int> make_folders(const std::filesystem::path& folder, Made& made) {
    std::filesystem::path level;
    for (const std::filesystem::path& part : folder) {
        level /= part;
        // A trailing separator shows up as an empty last component.
        if (part.empty()) continue;
        struct stat st {};
        if (::stat(level.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Err(ENOTDIR);
            continue;
        }
        if (::mkdir(level.c_str(), 0777) != 0) {
            const int err = errno;
            // Made by someone else in the meantime: theirs, not ours.
            if (err == EEXIST && ::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return Err(err);
        }
        made.paths.push_back(level);
    }
    return {};
}

void take_back(const Made& made) {
    for (auto it = made.paths.rbegin(); it != made.paths.rend(); ++it) {
        struct stat st {};
        if (::lstat(it->c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            (void)::rmdir(it->c_str());
        else
            (void)::unlink(it->c_str());
    }
}

namespace {

// Reads from an open descriptor whose metadata reported `size` bytes: the
// buffer starts one byte above that size (room to see the end of the file
// without growing) and never grows beyond limit + 1 bytes, so a file that grew
// since is still caught. Returns false with errno set on a read error.
template <class Bytes>
bool read_descriptor(int fd, std::uint64_t size, std::uint64_t limit, Bytes& data) {
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1)) + 1;
    data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, cap - 1)) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() >= cap) break;
            data.resize(std::min(cap, std::max<std::size_t>(data.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return true;
}

// Reads an opened descriptor whose type and size were not checked yet. Type and
// size come from the descriptor itself, so a swap after any earlier check by
// name cannot slip a device or a FIFO in.
template <class Bytes>
Result<Bytes, SideError> read_regular_into(const std::filesystem::path& path, std::uint64_t limit) {
    // Non-blocking, so opening a FIFO returns at once instead of waiting for a writer.
    const UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return Err(SideError{SideFault::NotFound, last_os_error()});
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Err(SideError{SideFault::ReadFailed, last_os_error()});
    if (!S_ISREG(st.st_mode)) return Err(SideError{SideFault::NotRegular, {}});
    if (static_cast<std::uint64_t>(st.st_size) > limit) return Err(SideError{SideFault::TooLarge, {}});
    Bytes data;
    if (!read_descriptor(file.fd, static_cast<std::uint64_t>(st.st_size), limit, data))
        return Err(SideError{SideFault::ReadFailed, last_os_error()});
    if (data.size() > limit) return Err(SideError{SideFault::TooLarge, {}});
    return data;
}

template <class Bytes>
Result<Bytes, SideError> read_confined_into(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                            std::uint64_t limit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return Err(SideError{SideFault::NotFound, os_error_text(ec.value())});
    const fs::path target = fs::canonical(base / relative, ec);
    if (ec) return Err(SideError{SideFault::NotFound, os_error_text(ec.value())});
    if (!is_below(base, target)) return Err(SideError{SideFault::Outside, {}});
    return read_regular_into<Bytes>(target, limit);
}

}  // namespace

Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t max_bytes) {
    return read_at_most(AT_FDCWD, path, max_bytes);
}

Result<std::string> read_at_most(int folder, const std::filesystem::path& name, std::size_t max_bytes) {
    const UniqueFd file{::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return Err(last_os_error());
    std::string data;
    if (max_bytes == 0) return data;
    struct stat st {};
    const std::uint64_t size = ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (!read_descriptor(file.fd, size, max_bytes - 1, data)) return Err(last_os_error());
    return data;
}

Result<std::vector<std::uint8_t>, BoundedError> read_bounded(const std::filesystem::path& path, std::uint64_t limit,
                                                            Links links) {
    const bool follow = links == Links::Follow;
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        const BoundedFault fault = errno == ENOENT ? BoundedFault::Missing : BoundedFault::Os;
        return Err(BoundedError{fault, last_os_error()});
    }
    if (!S_ISREG(st.st_mode)) return Err(BoundedError{BoundedFault::NotRegular, {}});
    if (static_cast<std::uint64_t>(st.st_size) > limit) return Err(BoundedError{BoundedFault::TooLarge, {}});

    // Non-blocking, so a FIFO swapped in after the look-up cannot hang the
    // open; its type is refused on the descriptor below.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    const UniqueFd file{::open(path.c_str(), flags)};
    if (file.fd < 0) return Err(BoundedError{BoundedFault::Os, last_os_error()});
    if (::fstat(file.fd, &st) != 0) return Err(BoundedError{BoundedFault::Os, last_os_error()});
    if (!S_ISREG(st.st_mode)) return Err(BoundedError{BoundedFault::NotRegular, {}});
    if (static_cast<std::uint64_t>(st.st_size) > limit) return Err(BoundedError{BoundedFault::TooLarge, {}});

    std::vector<std::uint8_t> data;
    if (!read_descriptor(file.fd, static_cast<std::uint64_t>(st.st_size), limit, data))
        return Err(BoundedError{BoundedFault::Os, last_os_error()});
    if (data.size() > limit) return Err(BoundedError{BoundedFault::TooLarge, {}});
    return data;
}

Result<std::string, SideError> read_confined(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                             std::uint64_t limit) {
    return read_confined_into<std::string>(folder, relative, limit);
}

Result<std::vector<std::uint8_t>, SideError> read_confined_bytes(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& relative,
                                                                 std::uint64_t limit) {
    return read_confined_into<std::vector<std::uint8_t>>(folder, relative, limit);
}

Result<std::vector<std::uint8_t>, SideError> read_regular_bytes(const std::filesystem::path& path,
                                                                std::uint64_t limit) {
    return read_regular_into<std::vector<std::uint8_t>>(path, limit);
}

}  // namespace vtr::files
