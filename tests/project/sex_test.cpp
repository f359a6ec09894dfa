/*
 * Pins the lower-case names and array slots of Male and Female in both directions, and checks that
 * near misses of the names are refused.
 */
#include "project/sex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vtr {
namespace {

TEST(Sex, NameAndPairSlotRoundTrip) {
    struct Case {
        Sex sex;
        std::string_view name;
        std::size_t slot;
    } cases[] = {{Sex::Male, "male", 0}, {Sex::Female, "female", 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(sex_name(c.sex), c.name);
        EXPECT_EQ(index(c.sex), c.slot);
        // The order of kSexes has to agree with index(), so slot 1 holds Female.
        EXPECT_EQ(kSexes[c.slot], c.sex);
        EXPECT_EQ(sex_from_name(c.name), c.sex);
    }
}

TEST(Sex, OnlyTheExactStoredNameReadsBack) {
    // Lookup neither trims nor folds case: "female " with its trailing space gives nullopt.
    for (std::string_view name : {"Male", "FEMALE", "other", "", "man", "vrouw", "female ", " male", "m"})
        EXPECT_EQ(sex_from_name(name), std::nullopt) << name;
}

}  // namespace
}  // namespace vtr
