// The export-set library's globals, watched by every test program that links it.
#include "exportset/resume.hpp"
#include "support/process_state.hpp"

namespace {

using vtr::testing::StateSeen;

// The crash tests' pause at a run folder's steps.
const bool kWatched = vtr::testing::watch("the run folders' pause at a step", [] {
    auto* const pause = vtr::resume::pause_at_step;
    return StateSeen{{pause ? "pausing" : "none"}, [pause] { vtr::resume::pause_at_step = pause; }};
});

}  // namespace
