// What a power cut would leave of a replaced file, seen from the calls a save
// makes: a file system keeps a new file's bytes only once they are synced, so
// a replacement must sync the new file, with all its bytes written, before
// renaming it over the old one.
// The functions in file_calls.cpp stand in front of the C library's fsync,
// fdatasync and renames and note them while a recording runs; they change
// nothing else. Linked into the test programs whose saves are checked this way.
// They also stand in front of the calls that ask to write or to make an entry,
// so that a folder can look like one on a read-only file system wherever the
// tests run, without the mount that a chroot or an unprivileged container
// refuses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vtr::testing {

struct FileCall {
    enum Kind { Sync, Rename };
    Kind kind = Sync;
    std::string path;  // the file synced, or a rename's old name; folders resolved
    std::string to;    // a rename's new name
    std::int64_t size = -1;  // bytes in the file synced, or in the file renamed; -1 when not known
};

// The syncs and renames this program made, in order, while `action` ran.
std::vector<FileCall> record_file_calls(const std::function<void()>& action);

// Success when some rename onto `target` was preceded by a sync of the file
// renamed, made after the last rename before it and with the file at the size
// it was renamed with (a sync before the last write keeps an empty or shorter
// file); otherwise a failure that lists the calls.
::testing::AssertionResult synced_before_renamed_onto(const std::vector<FileCall>& calls,
                                                      const std::filesystem::path& target);

// While it lives, the folder and everything below it are as on a read-only
// file system: access and faccessat asked for write access of an existing
// entry, and mkdir and mkdirat of a new one, fail there with EROFS as on a
// read-only mount (mkdir of an existing entry with EEXIST); every other call
// and every other path are left alone. One at a time.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
};

}  // namespace vtr::testing
