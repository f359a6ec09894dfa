// A stand-in for the zenity file chooser, put first in the PATH of the
// program under test. Each call takes the first answer of a queue: a path is
// printed as the choice (exit 0), as zenity does; with the queue empty the
// chooser is cancelled (exit 1). Every call's arguments are kept.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/testdata.hpp"

namespace vtr::testing {

class FakeZenity {
public:
    FakeZenity();

    // The folder holding the stand-in; put it first in PATH.
    std::filesystem::path folder() const { return folder_.path() / "bin"; }
    // PATH with that folder in front of `path`.
    std::string path_before(const std::string& path) const;

    // Queues the next answer.
    void answer(const std::filesystem::path& choice);
    // The arguments of every call so far, one line per call, joined by spaces.
    std::vector<std::string> calls() const;

private:
    TempDir folder_;
};

}  // namespace vtr::testing
