#include "support/fake_zenity.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vtr::testing {

namespace {

// The queue is read and rewritten by the stand-in only; a test appends before
// it clicks, so the two never write at once.
constexpr const char* kScript = R"sh(#!/bin/sh
here="$(dirname "$0")"
printf '%s\n' "$*" >> "$here/calls"
if [ ! -s "$here/queue" ]; then exit 1; fi
first="$(head -n 1 "$here/queue")"
tail -n +2 "$here/queue" > "$here/queue.rest"
mv "$here/queue.rest" "$here/queue"
printf '%s\n' "$first"
)sh";

}  // namespace

FakeZenity::FakeZenity() {
    const std::filesystem::path script = folder() / "zenity";
    write_file(script, kScript);
    ::chmod(script.c_str(), 0755);
    write_file(folder() / "queue", "");
}

std::string FakeZenity::path_before(const std::string& path) const {
    return path.empty() ? folder().string() : folder().string() + ":" + path;
}

void FakeZenity::answer(const std::filesystem::path& choice) {
    std::ofstream(folder() / "queue", std::ios::app) << choice.string() << '\n';
}

std::vector<std::string> FakeZenity::calls() const {
    std::vector<std::string> lines;
    std::ifstream file(folder() / "calls");
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

}  // namespace vtr::testing
