// The ordinary build's main for a fuzz target: feeds every file named on the
// command line (a folder stands for the files in it, in name order) to the
// target's entry point once, as libFuzzer replays a corpus. The tests run it
// on the seeds, so a target that stops building or a seed that crashes fails
// them. Exit status 0 when at least one input was fed; 1, naming the path,
// when a named path does not exist or a folder cannot be listed (checked
// before anything is fed) or a file cannot be read, and 1 when there was no
// input.
// Usage: fuzz_TARGET FILE_OR_FOLDER...
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/sanitized.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#if defined(VTR_SANITIZED)
// A sanitizer build's leak reports leave out what the model libraries leak
// (tests/lsan.supp says which), whatever the environment the replay starts in.
extern "C" const char* __lsan_default_options() { return "suppressions=" VTR_LSAN_SUPPRESSIONS; }
#endif

namespace {

namespace fs = std::filesystem;

// The files named, folders opened one level deep, or the message naming the
// first path that is missing or cannot be listed.
struct Inputs {
    std::vector<fs::path> files;
    std::string error;
};

Inputs inputs(int argc, char** argv) {
    Inputs out;
    for (int i = 1; i < argc; ++i) {
        const fs::path named = argv[i];
        std::error_code ec;
        const fs::file_status status = fs::status(named, ec);
        if (!fs::exists(status)) {
            out.error = named.string() + ": " + (ec ? ec.message() : "does not exist");
            return out;
        }
        if (!fs::is_directory(status)) {
            out.files.push_back(named);
            continue;
        }
        std::vector<fs::path> inside;
        for (fs::directory_iterator it(named, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) inside.push_back(it->path());
        if (ec) {
            out.error = named.string() + ": " + ec.message();
            return out;
        }
        std::sort(inside.begin(), inside.end());
        out.files.insert(out.files.end(), inside.begin(), inside.end());
    }
    return out;
}

// The whole file, or nothing when it cannot be opened or a read fails: the
// stream's read turns the file buffer's error into its bad state, where an
// iterator over the buffer would let it out as an exception.
std::optional<std::vector<char>> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::vector<char> bytes;
    std::array<char, 1 << 16> chunk{};
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0)
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + in.gcount());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const Inputs named = inputs(argc, argv);
    if (!named.error.empty()) {
        std::fprintf(stderr, "cannot replay %s\n", named.error.c_str());
        return 1;
    }
    for (const fs::path& file : named.files) {
        const std::optional<std::vector<char>> bytes = read_whole(file);
        if (!bytes) {
            std::fprintf(stderr, "cannot replay %s: it cannot be read\n", file.string().c_str());
            return 1;
        }
        std::printf("%s (%zu bytes)\n", file.string().c_str(), bytes->size());
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    }
    if (named.files.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::printf("replayed %zu inputs\n", named.files.size());
    return 0;
}
