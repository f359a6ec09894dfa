// A folder made read-only by a real mount, for the tests that show what a
// read-only file system does to a save or a render. Only a child process may
// call it (run_bounded): the mount namespace it makes is its own. Where the
// system refuses the mount (a chroot, a container without the privilege)
// the caller skips: the file-call stand-ins (file_calls.hpp) test the same
// message everywhere.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vtr::testing {

// What a child returns, before the reason, when it could not mount.
inline const std::string kNoMount = "no read-only mount: ";

// Makes `folder` read-only for the calling process alone: a private mount
// namespace (as root, or inside a user namespace) where the folder is bound
// onto itself and remounted read-only. Returns why it could not, empty when
// it did.
inline std::string mount_read_only(const std::filesystem::path& folder) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const auto failed = [](const char* step) { return fmt::format("{}: {}", step, std::strerror(errno)); };
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare");
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private");
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("bind");
    // The flags the mount already has stay: a user namespace may not drop them.
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return failed("statvfs");
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    for (const auto& [kept, as] : {std::pair{ST_NOSUID, MS_NOSUID},
                                   {ST_NODEV, MS_NODEV},
                                   {ST_NOEXEC, MS_NOEXEC},
                                   {ST_NOATIME, MS_NOATIME},
                                   {ST_NODIRATIME, MS_NODIRATIME},
                                   {ST_RELATIME, MS_RELATIME}})
        if (vfs.f_flag & kept) flags |= as;
    if (::mount(nullptr, folder.c_str(), nullptr, flags, nullptr) != 0) return failed("read-only");
    return {};
}

}  // namespace vtr::testing
