// Where tests find the shared third-party models and how they get a private
// scratch folder.
#pragma once

#include <filesystem>
#include <string>

namespace vtr::testing {

// The folder of third-party test models: $VTR_TESTDATA when set, else
// ../shared/testdata beside the source tree. A test that needs it calls
// require_testdata(), which fails (never skips) when it is missing.
std::filesystem::path testdata_dir();
std::filesystem::path require_testdata(const std::string& relative);

// A fresh empty folder removed again when the object is destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file (test use only: unbounded).
std::string read_file(const std::filesystem::path& path);

}  // namespace vtr::testing
