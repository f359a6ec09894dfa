// The globals each library keeps that a test may change, one list per library:
// each is defined beside that library's watches (<library>_globals.cpp, in
// every test program that links the library), and each program's test of its
// watches makes every change of the libraries it links.
#pragma once

#include <vector>

#include "support/process_state.hpp"

namespace vtr::testing {

std::vector<LeftChange> project_globals_left_changed();
std::vector<LeftChange> exportset_globals_left_changed();
std::vector<LeftChange> render_globals_left_changed();
std::vector<LeftChange> app_globals_left_changed();

}  // namespace vtr::testing
