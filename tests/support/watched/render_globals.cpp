// The render library's globals, watched by every test program that links it.
#include "render/production_worker.hpp"
#include "support/process_state.hpp"

namespace {

// The cell-loop tests' look at the steps of the wait for a read-back.
const bool kWatched = vtr::testing::watch_hook("the read-back wait's step hook", vtr::production::before_reply_step,
                                               "counting", +[](std::chrono::milliseconds) {});

}  // namespace
