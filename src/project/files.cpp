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

Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Err(last_os_error());
    std::string data;
    std::size_t chunk = 64 * 1024;
    while (data.size() < max_bytes) {
        const std::size_t want = std::min(chunk, max_bytes - data.size());
        const std::size_t old = data.size();
        data.resize(old + want);
        const ssize_t n = ::read(fd, data.data() + old, want);
        if (n < 0) {
            if (errno == EINTR) {
                data.resize(old);
                continue;
            }
            const std::string err = last_os_error();
            ::close(fd);
            return Err(err);
        }
        data.resize(old + static_cast<std::size_t>(n));
        if (n == 0) break;
        chunk = std::min<std::size_t>(chunk * 2, 8 * 1024 * 1024);
    }
    ::close(fd);
    return data;
}

UniqueFd::~UniqueFd() {
    if (fd >= 0) ::close(fd);
}

std::string display(const std::filesystem::path& path) { return text::make_valid_utf8(path.native()); }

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

namespace {

// Reads an opened descriptor whose type and size were not checked yet. Type and
// size come from the descriptor itself, so a swap after any earlier check by
// name cannot slip a device or a FIFO in.
template <class Bytes>
Result<Bytes, SideError> read_regular_into(const std::filesystem::path& path, std::uint64_t limit) {
    // Non-blocking, so opening a FIFO returns at once instead of waiting for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return Err(SideError{SideFault::NotFound, last_os_error()});
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return Err(SideError{SideFault::ReadFailed, last_os_error()});
    if (!S_ISREG(st.st_mode)) return Err(SideError{SideFault::NotRegular, {}});
    if (static_cast<std::uint64_t>(st.st_size) > limit) return Err(SideError{SideFault::TooLarge, {}});

    Bytes data;
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // Read at most one byte past the limit: a file that grew is still caught.
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1)) + 1;
    for (;;) {
        if (got == data.size()) {
            if (data.size() >= cap) break;
            data.resize(std::min(cap, std::max<std::size_t>(data.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd.fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(SideError{SideFault::ReadFailed, last_os_error()});
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    if (got > limit) return Err(SideError{SideFault::TooLarge, {}});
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
