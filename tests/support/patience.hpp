// How long a test waits for another thread or process before it calls it
// hung, and a poll bounded by it: waits end when what they wait for happens,
// so only a real hang ever uses the whole of it, however loaded the machine.
#pragma once

#include <chrono>
#include <thread>

namespace vtr::testing {

// Far above what any awaited step takes on a machine loaded many times over
// its cores, and below the 600 s ctest gives each test.
inline constexpr std::chrono::seconds kPatience{120};
inline constexpr unsigned kPatienceSeconds = static_cast<unsigned>(kPatience.count());  // for alarm()

// Checks `done` every millisecond until it holds or `limit` has passed;
// returns whether it held.
template <class Done>
bool eventually(Done&& done, std::chrono::steady_clock::duration limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vtr::testing
