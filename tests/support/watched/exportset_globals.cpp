// The export-set library's globals, watched by every test program that links it.
#include "exportset/resume.hpp"
#include "support/process_state.hpp"
#include "support/watched/globals.hpp"

namespace {

// The crash tests' pause at a run folder's steps.
const bool kWatched =
    vtr::testing::watch_hook("the run folders' pause at a step", vtr::resume::pause_at_step, "pausing");

}  // namespace

namespace vtr::testing {

// What a test of the watches leaves changed.
std::vector<LeftChange> exportset_globals_left_changed() {
    return {{"the run folders' pause at a step", [] {
                 resume::pause_at_step = [](std::string_view) {};
                 return true;
             }}};
}

}  // namespace vtr::testing
