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

// The order in which the window libraries are probed is checked on the
// launcher itself (Launcher.MissingWindowLibrariesAreNamedInProbingOrder).

}  // namespace
}  // namespace vtr::foundation
