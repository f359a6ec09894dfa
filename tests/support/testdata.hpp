// Where tests find the shared third-party models and how they get a private
// scratch folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vtr::testing {

// The folder of third-party test models: $VTR_TESTDATA when set, else
// ../shared/testdata beside the source tree. A test that needs it starts with
// VTR_REQUIRE_TESTDATA and then calls require_testdata(), which fails when the
// model is missing.
std::filesystem::path testdata_dir();
// The source tree, for expected files kept beside the tests. (__FILE__ may be
// relative to the build folder, for example when ccache rewrites paths.)
std::filesystem::path source_dir();
std::filesystem::path require_testdata(const std::string& relative);

// Whether the tests run under CI, where a test without its models or an OpenGL
// context fails instead of skipping: CI set to anything but empty, "0" or "false".
bool running_in_ci();

// One line naming the first of the models that is missing and VTR_TESTDATA;
// empty when all are there.
std::string missing_testdata(std::initializer_list<const char*> relatives);

}  // namespace vtr::testing

// First statement of a test that reads third-party models: when one is
// missing, the test fails under CI and is skipped elsewhere, so a fresh
// checkout without the models runs cleanly and says how to point at them.
#define VTR_REQUIRE_TESTDATA(...)                                                                      \
    do {                                                                                               \
        if (const std::string vtr_missing = ::vtr::testing::missing_testdata({__VA_ARGS__});           \
            !vtr_missing.empty()) {                                                                    \
            if (::vtr::testing::running_in_ci()) FAIL() << vtr_missing;                                \
            GTEST_SKIP() << vtr_missing;                                                               \
        }                                                                                              \
    } while (false)

namespace vtr::testing {

// A fresh empty folder removed again when the object is destroyed, unless kept.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Leaves the folder and what it holds in place, for a developer to look
    // at after a failed test.
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

// Writes bytes to a file, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file (test use only: unbounded).
std::string read_file(const std::filesystem::path& path);
// The bytes of a text, as the readers take a file's contents.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace vtr::testing
