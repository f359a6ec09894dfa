// The editor's 3D viewport on the GUI side: the shared handle to its GPU cache.
#include "app/preview_gl.hpp"

namespace vtr::preview_gl {

Viewport Viewport::create() { return Viewport{}; }

Viewport::Locked Viewport::lock() const {
    return Locked{std::unique_lock<std::mutex>(shared_->mutex), shared_->cache};
}

void Viewport::paint(PaintRect rect, PaintRect clip) const {
    Locked held = lock();
    held.cache.paint(rect, clip, true);
}

void Viewport::destroy() const {
    Locked held = lock();
    held.cache.destroy();
}

}  // namespace vtr::preview_gl
