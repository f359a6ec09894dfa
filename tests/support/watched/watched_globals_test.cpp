// The watches of a test program on the globals of the libraries it links: a
// test that leaves one changed fails, naming it, and the next test finds it
// put back. Compiled into every program beside its <library>_globals.cpp files.
#include <gtest/gtest.h>

#include "support/process_state.hpp"

namespace vtr::testing {
namespace {

TEST(WatchedGlobals, EachOneATestLeavesChangedFailsItAndIsPutBack) {
    const std::vector<LeftChange> changes = watched_changes();
    // Every program links the project library, whose globals are watched.
    ASSERT_FALSE(changes.empty()) << "no library's globals are watched in this program";
    expect_each_caught_and_put_back(changes);
}

}  // namespace
}  // namespace vtr::testing
