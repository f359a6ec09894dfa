// The project library's globals, watched by every test program that links it.
#include "project/trace.hpp"
#include "support/process_state.hpp"

namespace {

using vtr::testing::StateSeen;

const bool kWatched = vtr::testing::watch(
    "the render timeline's recording",
    [] {
        const bool on = vtr::trace::recording();
        return StateSeen{{on ? "recording" : "off"}, [on] { on ? vtr::trace::start() : vtr::trace::stop(); }};
    },
    [] {
        vtr::trace::start();
        return true;
    });

}  // namespace
