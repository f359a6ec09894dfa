// What a power cut would leave of a replaced file, seen from the calls a save
// makes: a file system keeps a new file's bytes only once they are synced, so
// a replacement must sync the new file before renaming it over the old one.
// The functions in file_calls.cpp stand in front of the C library's fsync,
// fdatasync and renames and note them while a recording runs; they change
// nothing else. Linked into the test programs whose saves are checked this way.
#pragma once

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
};

// The syncs and renames this program made, in order, while `action` ran.
std::vector<FileCall> record_file_calls(const std::function<void()>& action);

// Success when some rename onto `target` was preceded by a sync of the file
// renamed, the sync made after the last rename before it; otherwise a failure
// that lists the calls.
::testing::AssertionResult synced_before_renamed_onto(const std::vector<FileCall>& calls,
                                                      const std::filesystem::path& target);

}  // namespace vtr::testing
