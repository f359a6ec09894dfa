// The watches of a test program on the globals of the libraries it links: a
// test that leaves one changed fails, naming it, and the next test finds it
// put back. Compiled into every program beside its <library>_globals.cpp files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_state.hpp"

namespace vtr::testing {

// The highest subsystem the program links ("none" when it links none), from
// the file the build writes for each program (tests/CMakeLists.txt).
const char* watched_level();

namespace {

// The globals each subsystem keeps, as its watch names them, from the lowest
// subsystem up: a program must watch those of every subsystem it links. Kept
// here, apart from the watches themselves, so a watch that is switched off or
// a program that stops compiling one in fails instead of going unwatched.
struct SubsystemGlobals {
    std::string_view subsystem;
    std::vector<std::string> watches;
};

const std::vector<SubsystemGlobals>& subsystem_globals() {
    static const std::vector<SubsystemGlobals> table = {
        {"project", {"the render timeline's recording"}},
        {"character", {}},
        {"exportset", {"the run folders' pause at a step"}},
        {"render", {"the read-back wait's step hook"}},
        {"app", {"the interface language", "the widget layer's context"}},
    };
    return table;
}

TEST(WatchedGlobals, TheProgramWatchesTheGlobalsOfEverySubsystemItLinks) {
    const std::string_view level = watched_level();
    std::vector<std::string> required;
    bool found = level == "none";
    for (const SubsystemGlobals& globals : subsystem_globals()) {
        if (found) break;
        required.insert(required.end(), globals.watches.begin(), globals.watches.end());
        found = globals.subsystem == level;
    }
    ASSERT_TRUE(found) << "no subsystem called '" << level << "'";

    std::vector<std::string> watched;
    for (const LeftChange& change : watched_changes()) watched.push_back(change.told);
    std::sort(required.begin(), required.end());
    std::sort(watched.begin(), watched.end());
    std::vector<std::string> missing, unexpected;
    std::set_difference(required.begin(), required.end(), watched.begin(), watched.end(),
                        std::back_inserter(missing));
    std::set_difference(watched.begin(), watched.end(), required.begin(), required.end(),
                        std::back_inserter(unexpected));
    for (const std::string& name : missing)
        ADD_FAILURE() << "a program linking the " << level << " subsystem does not watch " << name;
    for (const std::string& name : unexpected)
        ADD_FAILURE() << "this program watches " << name << ", which no subsystem up to " << level
                      << " keeps: add it to the table above";
}

TEST(WatchedGlobals, EachOneATestLeavesChangedFailsItAndIsPutBack) {
    expect_each_caught_and_put_back(watched_changes());
}

}  // namespace
}  // namespace vtr::testing
