// The watches of this program on the globals of the libraries it links: a
// test that leaves one changed fails, naming it, and the next test finds it
// put back.
#include <gtest/gtest.h>

#include "support/watched/globals.hpp"

namespace vtr::testing {
namespace {

TEST(WatchedGlobals, EachOneATestLeavesChangedFailsItAndIsPutBack) {
    expect_each_caught_and_put_back(project_globals_left_changed());
    expect_each_caught_and_put_back(exportset_globals_left_changed());
    expect_each_caught_and_put_back(render_globals_left_changed());
    expect_each_caught_and_put_back(app_globals_left_changed());
}

}  // namespace
}  // namespace vtr::testing
