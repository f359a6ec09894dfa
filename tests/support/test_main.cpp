// The main of every test program: GoogleTest's own, with the guard that fails
// a test which leaves the process-wide state changed. What every test needs
// is put in place here, so a program gives the same result run on its own,
// under CTest or through scripts/test.
#include <gtest/gtest.h>

#include "support/gl_context.hpp"
#include "support/process_state.hpp"
#include "support/sanitized.hpp"

#if defined(VTR_SANITIZED)
// A sanitizer build's leak reports leave out what the model libraries leak
// (tests/lsan.supp says which), whatever the environment the program starts in.
extern "C" const char* __lsan_default_options() { return "suppressions=" VTR_LSAN_SUPPRESSIONS; }
#endif

int main(int argc, char** argv) {
    // Before the guard first looks: a variable set by the first test that
    // draws would otherwise count as that test's leak.
    vtr::testing::prefer_software_rasteriser();

    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new vtr::testing::ProcessStateGuard);
    return RUN_ALL_TESTS();
}
