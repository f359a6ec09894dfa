#include "project/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "project/os_error.hpp"
#include "project/text.hpp"

namespace vtr::files {

Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

std::string display(const std::filesystem::path& path) { return text::make_valid_utf8(path.native()); }

}  // namespace vtr::files
