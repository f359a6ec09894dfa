#include "app/foundation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vtr::foundation {
namespace {

TEST(Foundation, MissingLibrariesKeepTheirOrderAndLoadedOnesAreLeftOut) {
    const std::vector<std::string_view> names = {"libvtr-absent-one.so.0", "libc.so.6", "libvtr-absent-two.so.3",
                                                 "libm.so.6"};
    EXPECT_EQ(missing_libraries(names), (std::vector<std::string>{"libvtr-absent-one.so.0", "libvtr-absent-two.so.3"}));
}

TEST(Foundation, TheWindowLibrariesAreProbedInTheirFixedOrder) {
    EXPECT_EQ(std::vector<std::string_view>(kWindowLibraries.begin(), kWindowLibraries.end()),
              (std::vector<std::string_view>{"libxkbcommon-x11.so.0", "libxkbcommon.so.0", "libxcb.so.1",
                                             "libX11.so.6", "libGL.so.1"}));
}

}  // namespace
}  // namespace vtr::foundation
