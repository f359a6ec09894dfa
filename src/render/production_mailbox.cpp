// The two slots between the render worker and the GUI: the coalescing event
// mailbox and the preview image. Critical sections only move values.
#include <utility>

#include "render/production_worker.hpp"

namespace vtr::production {

Mailbox::Mailbox() : shared_(std::make_shared<Shared>()) {}

void Mailbox::publish(RenderEvent event) const {
    std::optional<RenderEvent> replaced;  // destroyed outside the lock
    std::lock_guard lock(shared_->mutex);
    Pending& p = shared_->pending;
    if (event.is_final()) {
        replaced = std::exchange(p.terminal, std::move(event));
    } else if (auto* s = std::get_if<RenderEvent::Status>(&event.what); s && render_job::is_warning(*s)) {
        // Every warning must reach the user's list, however many come between
        // two frames; past what the list keeps, the count still must.
        replaced = std::exchange(p.status, std::nullopt);
        if (p.warnings.size() < render_job::kMaxWarnings) {
            p.warnings.push_back(std::move(event));
        } else {
            std::get<RenderEvent::Status>(p.warnings.back().what).unlisted += 1 + s->unlisted;
        }
    } else if (std::holds_alternative<RenderEvent::Progress>(event.what)) {
        // A status not yet shown is superseded by the progress that follows it.
        p.status.reset();
        replaced = std::exchange(p.progress, std::move(event));
    } else {
        replaced = std::exchange(p.status, std::move(event));
    }
}

std::vector<RenderEvent> Mailbox::drain() const {
    std::vector<RenderEvent> events;
    std::lock_guard lock(shared_->mutex);
    Pending& p = shared_->pending;
    if (p.progress) events.push_back(std::move(*p.progress));
    p.progress.reset();
    for (RenderEvent& warning : p.warnings) events.push_back(std::move(warning));
    p.warnings.clear();
    for (std::optional<RenderEvent>* slot : {&p.status, &p.terminal}) {
        if (*slot) events.push_back(std::move(**slot));
        slot->reset();
    }
    return events;
}

PreviewSlot::PreviewSlot() : shared_(std::make_shared<Shared>()) {}

void PreviewSlot::publish(RgbaImage image, std::string label) const {
    std::optional<PreviewTake> replaced;  // the old image is freed outside the lock
    std::lock_guard lock(shared_->mutex);
    const std::uint64_t count = shared_->slot ? shared_->slot->count + 1 : 1;
    replaced = std::exchange(shared_->slot, PreviewTake{std::move(image), std::move(label), count});
}

bool PreviewSlot::wanted() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->slot.has_value();
}

std::optional<PreviewTake> PreviewSlot::take() const {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->slot, std::nullopt);
}

}  // namespace vtr::production
