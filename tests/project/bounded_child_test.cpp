// The hostile-input tests' child process: it answers how the reader ended,
// and a reader's exception ends the child there, never the test program's
// own loop running on in the child.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>

#include "support/bounded_child.hpp"

namespace vtr::testing {
namespace {

TEST(BoundedChild, TellsHowTheReaderEndedAndStopsAnExceptionInTheChild) {
    struct Case {
        const char* name;
        std::function<std::string()> read;
        bool exited, ok, threw;
        std::string message;
    };
    const Case cases[] = {
        {"accepts", [] { return std::string(); }, true, true, false, ""},
        {"refuses", [] { return std::string("te groot"); }, true, false, false, "te groot"},
        {"throws bad_alloc", []() -> std::string { throw std::bad_alloc(); }, false, false, true, ""},
        {"throws something else", []() -> std::string { throw 7; }, false, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome out = run_bounded(c.read);
        EXPECT_EQ(out.exited, c.exited);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.threw, c.threw);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(out.signal, 0);
    }
}

}  // namespace
}  // namespace vtr::testing
