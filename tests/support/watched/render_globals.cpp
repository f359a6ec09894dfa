// The render library's globals, watched by every test program that links it.
#include "render/production_worker.hpp"
#include "support/process_state.hpp"
#include "support/watched/globals.hpp"

namespace {

// The cell-loop tests' look at the steps of the wait for a read-back.
const bool kWatched =
    vtr::testing::watch_hook("the read-back wait's step hook", vtr::production::before_reply_step, "counting");

}  // namespace

namespace vtr::testing {

// What a test of the watches leaves changed.
std::vector<LeftChange> render_globals_left_changed() {
    return {{"the read-back wait's step hook", [] {
                 production::before_reply_step = [](std::chrono::milliseconds) {};
                 return true;
             }}};
}

}  // namespace vtr::testing
