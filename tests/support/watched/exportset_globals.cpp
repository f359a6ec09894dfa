// The export-set library's globals, watched by every test program that links it.
#include "exportset/resume.hpp"
#include "support/process_state.hpp"

namespace {

// The crash tests' pause at a run folder's steps.
const bool kWatched = vtr::testing::watch_hook("the run folders' pause at a step", vtr::resume::pause_at_step,
                                               "pausing", +[](std::string_view) {});

}  // namespace
