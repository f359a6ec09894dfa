// What the tests that stand in for file-system calls (to see which were made,
// in which order) share: the path a descriptor is open on, a path resolved as
// the kernel would see it, and the C library's own function behind a stand-in.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vtr::testing::interposed {

// The file or folder a descriptor is open on; empty when /proc does not say.
inline std::string fd_path(int fd) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// `path` taken relative to `dirfd` (or the working folder for AT_FDCWD), its
// folder resolved as /proc names an open file; the entry itself may not exist.
inline std::string full(int dirfd, const char* path) {
    namespace fs = std::filesystem;
    fs::path p(path);
    if (p.is_relative()) p = (dirfd == AT_FDCWD ? fs::current_path() : fs::path(fd_path(dirfd))) / p;
    std::error_code ec;
    const fs::path folder = fs::canonical(p.parent_path(), ec);
    return ((ec ? p.parent_path() : folder) / p.filename()).string();
}

// The next definition of `name` after the stand-in: the C library's own.
template <class F>
F next_in_line(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace vtr::testing::interposed
