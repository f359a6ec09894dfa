// What the fuzz targets share: a private folder where an input is written as
// a user's file, so that the readers that take paths see it as they would.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace vtr::fuzz {

// The folder of this fuzzing process, made on first use and removed when the
// process exits normally (a crash leaves it, beside the finding). The path is
// never destroyed, so the exit handler can still name it.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path* const dir = [] {
        auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                            ("vtr-fuzz-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*d);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch(), ignored);
        });
        return d;
    }();
    return *dir;
}

// Writes the bytes as `name` in the scratch folder and returns its path.
inline std::filesystem::path write_input(std::string_view name, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path path = scratch() / std::string(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vtr::fuzz
