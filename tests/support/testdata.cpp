/*
 * Finds model files under one root folder and gives tests scratch folders and whole-file reads and
 * writes. Both model checks build their paths from testdata_dir(), which reads the environment at
 * each call: one returns a message for the test to skip or fail with, the other records a failure
 * and still returns the path.
 */
#include "support/testdata.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vtr::testing {

std::filesystem::path testdata_dir() {
    // An empty variable counts as unset.
    if (const char* env = std::getenv("VTR_TESTDATA"); env && *env) return env;
    return std::filesystem::path(VTR_SOURCE_DIR) / ".." / "shared" / "testdata";
}

std::filesystem::path source_dir() { return VTR_SOURCE_DIR; }

bool running_in_ci() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string value = ci;
    return !value.empty() && value != "0" && value != "false";
}

std::string missing_testdata(std::initializer_list<const char*> relatives) {
    for (const char* relative : relatives) {
        const auto path = testdata_dir() / relative;
        if (!std::filesystem::exists(path)) {
            return "test model missing: " + path.string() +
                   " (set VTR_TESTDATA to the folder of third-party test models; see the README)";
        }
    }
    return {};
}

std::filesystem::path require_testdata(const std::string& relative) {
    const auto path = testdata_dir() / relative;
    if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << "test model missing: " << path << " (set VTR_TESTDATA)";
    }
    return path;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vtr-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    if (kept_) return;
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the second test a link would have its target's
        // permissions changed. The rights are added before the iterator steps on, which is when it
        // enters the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // A bare file name has no parent to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vtr::testing
