// The project library's globals, watched by every test program that links it.
#include "project/trace.hpp"
#include "support/process_state.hpp"
#include "support/watched/globals.hpp"

namespace {

using vtr::testing::StateSeen;

const bool kWatched = vtr::testing::watch("the render timeline's recording", [] {
    const bool on = vtr::trace::recording();
    return StateSeen{{on ? "recording" : "off"}, [on] { on ? vtr::trace::start() : vtr::trace::stop(); }};
});

}  // namespace

namespace vtr::testing {

// What a test of the watches leaves changed.
std::vector<LeftChange> project_globals_left_changed() {
    return {{"the render timeline's recording", [] {
                 trace::start();
                 return true;
             }}};
}

}  // namespace vtr::testing
