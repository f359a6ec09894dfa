// Tests of the render benchmark's memory growth fit on synthetic runs: exact
// slopes, their sign, and the runs that give no figure.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "memory_growth.hpp"

namespace vtr::bench {
namespace {

TEST(MemoryGrowth, FitsTheSlopeOfWhatEachRenderAddedOverItsViews) {
    struct Case {
        const char* what;
        std::vector<RenderMemory> runs;  // views, start and peak in KiB
        std::optional<double> expected;  // KiB per view
    } cases[] = {
        {"the longer render adds more", {{100, 1000, 1500}, {300, 1000, 2500}}, 5.0},
        {"each from its own start, not from its peak alone", {{100, 4000, 4500}, {300, 1000, 2500}}, 5.0},
        {"a fixed part falls out, the timed render first",
         {{1620, 20000, 33150}, {840, 19000, 26300}, {420, 21000, 25150}},
         7.5},
        {"less added by the longer render is negative", {{100, 0, 2000}, {200, 0, 1000}}, -10.0},
        {"as much added by every render is none", {{420, 5000, 5300}, {840, 9000, 9300}}, 0.0},
        {"scattered runs by least squares, not by their ends", {{10, 0, 0}, {11, 0, 2}, {12, 0, 2}, {13, 0, 2}}, 0.6},
        {"no renders", {}, std::nullopt},
        {"one render", {{840, 0, 4000}}, std::nullopt},
        {"renders of as many views", {{420, 0, 100}, {420, 0, 900}, {420, 50, 500}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<double> got = growth_per_view(c.runs);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.expected);
        }
    }
}

}  // namespace
}  // namespace vtr::bench
