// Every test starts from the process-wide state the one before it found, and
// a test that leaves that state changed fails, naming what it changed. The
// test programs' own main (test_main.cpp) looks at each watched piece of state
// before and after every test; what a test left changed is reported as its
// failure and put back, so the tests after it run as they would alone and an
// order dependence shows on the first run, whatever the shuffle's seed.
//
// The process itself is always watched: the current folder, the environment,
// the umask, signal dispositions and the calling thread's blocked signals, the
// interval timers, resource limits, the C and C++ locales, the floating-point
// modes, the CPU affinity and priority, and child processes left behind. A
// test program adds the globals of the libraries it links with watch(), from
// a file compiled into the program itself (a registration inside a static
// library would be dropped by the linker).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vtr::testing {

// One piece of state as it stands now: lines that describe it, compared as
// text, and how to bring it back to this standing.
struct StateSeen {
    std::vector<std::string> lines;
    std::function<void()> put_back;
};

// Adds a piece of state to watch under `name` (said in the failure): `look`
// describes it as it stands, and `change`, when given, changes it as a test
// might leave it, for the test of the watches (watched_changes()); it says
// whether the change could be made here. Call before the tests run (a static
// object's constructor); returns true so a namespace-scope constant can hold it.
bool watch(std::string name, std::function<StateSeen()> look, std::function<bool()> change = {});

// Watches a hook: a global function pointer the program leaves unset and a
// test may set. Told as `set_word` or "none"; put back to what it held; a
// test of the watches sets it to `stand_in`.
template <class Function>
bool watch_hook(std::string name, Function*& hook, std::string set_word, Function* stand_in) {
    return watch(
        std::move(name),
        [&hook, set_word = std::move(set_word)] {
            Function* const held = hook;
            return StateSeen{{held ? set_word : "none"}, [&hook, held] { hook = held; }};
        },
        [&hook, stand_in] {
            hook = stand_in;
            return true;
        });
}

// The failure said when `name` stood as `before` at a test's start and as
// `after` at its end: the lines that went and came; empty when they are the same.
std::string change_told(const std::string& name, const std::vector<std::string>& before,
                        const std::vector<std::string>& after);

// A change a test could leave behind, for the tests of the watches
// themselves: `told` names the watched piece it changes as the guard says it,
// and `make` makes the change and says whether it could be made here.
struct LeftChange {
    std::string told;
    std::function<bool()> make;
};

// Makes each change inside a guard of its own, as a test would, and expects
// that guard to fail naming the piece, and a guard started before it (the next
// test's view) to find everything put back; each miss fails the calling test.
void expect_each_caught_and_put_back(const std::vector<LeftChange>& changes);

// The changes of every watched piece that was given one: the globals of the
// libraries a program links, each watched from the file beside it.
std::vector<LeftChange> watched_changes();

// The listener the test programs' main installs: looks at every watched piece
// of state at each test's start and end.
class ProcessStateGuard : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& test) override;
    void OnTestEnd(const ::testing::TestInfo& test) override;

private:
    std::vector<StateSeen> at_start_;
};

}  // namespace vtr::testing
