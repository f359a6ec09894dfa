// What the atlas module's files share to spread work over threads. Private to
// the module: atlas_read.cpp and atlas_write.cpp.
#pragma once

#include <cstddef>
#include <functional>

namespace vtr::atlas {

// Runs work(0) .. work(count - 1) at once, each on a thread of its own; a
// task whose thread the system refuses runs on the caller once every other
// task has started. Returns when all have ended. Tasks must not throw.
void run_tasks(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace vtr::atlas
