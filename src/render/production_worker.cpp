// The editor's side of a running render: its handle and the event sink that
// feeds the mailbox and the preview slot.
#include <utility>

#include "render/production_worker.hpp"

namespace vtr::production {

EventSink event_sink(Mailbox mailbox, PreviewSlot preview, Repaint repaint) {
    return [mailbox = std::move(mailbox), preview = std::move(preview),
            repaint = std::move(repaint)](RenderEvent event) {
        // A pass image goes to the preview slot; the mailbox gets the event
        // without it, so neither holds more than one image.
        if (auto* p = std::get_if<RenderEvent::Progress>(&event.what); p != nullptr && p->preview) {
            preview.publish(std::move(*p->preview), p->label);
            p->preview.reset();
            mailbox.publish(std::move(event));
            return;
        }
        mailbox.publish(std::move(event));
        if (repaint) repaint();
    };
}

RenderThread& RenderThread::operator=(RenderThread&& other) noexcept {
    if (this != &other) {
        if (cancel) cancel->store(true);
        requests = std::move(other.requests);
        mailbox = std::move(other.mailbox);
        preview = std::move(other.preview);
        cancel = std::move(other.cancel);
        finished = std::move(other.finished);
    }
    return *this;
}

RenderThread::~RenderThread() {
    // The worker notices the flag at its next check or reply wait; the request
    // channel closes with `requests` right after.
    if (cancel) cancel->store(true);
}

}  // namespace vtr::production
