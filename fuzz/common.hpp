// What the fuzz targets share: a private folder where an input is written as
// a user's file, so that the readers that take paths see it as they would.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace vtr::fuzz {

// The folder of this fuzzing process, made on first use.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path d = std::filesystem::temp_directory_path() / ("vtr-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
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
