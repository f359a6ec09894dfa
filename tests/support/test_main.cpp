// The main of every test program: GoogleTest's own, with the guard that fails
// a test which leaves the process-wide state changed.
#include <gtest/gtest.h>

#include "support/process_state.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new vtr::testing::ProcessStateGuard);
    return RUN_ALL_TESTS();
}
