// The tests' own rule for CI, which decides whether a test without its models
// or an OpenGL context fails or skips.
#include "support/testdata.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vtr::testing {
namespace {

TEST(RunningInCi, CiCountsWhenSetToAnythingButEmptyZeroOrFalse) {
    std::optional<std::string> saved;
    if (const char* ci = std::getenv("CI")) saved = ci;

    const struct {
        std::optional<std::string> ci;
        bool expected;
    } cases[] = {
        {std::nullopt, false}, {"", false},    {"0", false},  {"false", false},
        {"1", true},           {"true", true}, {"yes", true}, {"00", true},
    };
    for (const auto& c : cases) {
        if (c.ci)
            ::setenv("CI", c.ci->c_str(), 1);
        else
            ::unsetenv("CI");
        EXPECT_EQ(running_in_ci(), c.expected) << "CI=" << c.ci.value_or("<unset>");
    }

    if (saved)
        ::setenv("CI", saved->c_str(), 1);
    else
        ::unsetenv("CI");
}

}  // namespace
}  // namespace vtr::testing
