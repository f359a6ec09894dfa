// The editor's progress state, changed by the render worker's events.
#include "render/render_job.hpp"

#include <utility>

namespace vtr::render_job {

namespace {

constexpr std::string_view kWarning = "Waarschuwing";

// Inherits the call operator of each lambda it is built from, so std::visit picks the handler by
// the event's type; an alternative without a handler does not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The prefix must match exactly and stand at the start: the worker's "Let op: ..." lines are plain
// statuses and are not kept.
bool is_warning(const RenderEvent::Status& status) { return status.note || status.text.starts_with(kWarning); }

void RenderUiState::apply(RenderEvent event) {
    std::visit(Overloaded{
                   [&](RenderEvent::Status& e) {
                       if (is_warning(e)) {
                           if (warnings.size() < kMaxWarnings) {
                               // Must run before the push_back: with 3 warnings listed, size() is
                               // 3, the index the new text is about to get.
                               if (e.other_set) other_sets.emplace_back(warnings.size(), std::move(*e.other_set));
                               // Copied, because the text is moved into `status` below.
                               warnings.push_back(e.text);
                           } else {
                               ++unlisted_warnings;
                           }
                           // Added whether or not this warning itself was listed: with a full list
                           // and `unlisted` 4, the count grows by 5.
                           unlisted_warnings += e.unlisted;
                       }
                       status = std::move(e.text);
                       done = e.done;
                       total = e.total;
                       running = true;
                   },
                   [&](RenderEvent::Progress& e) {
                       done = e.index + 1;
                       total = e.total;
                       // A pass without an image leaves `label` alone, so it keeps naming the
                       // picture still shown.
                       if (e.preview) {
                           label = e.label;
                           ++counter;
                           preview = std::move(e.preview);
                       }
                       status = std::move(e.label);
                       running = true;
                   },
                   [&](RenderEvent::Failed& e) {
                       error = std::move(e.message);
                       running = false;
                   },
                   [&](RenderEvent::Cancelled&) {
                       running = false;
                       status = kCancelledStatus;
                   },
                   [&](RenderEvent::Finished& e) {
                       result = std::move(e.result);
                       running = false;
                       // A run that was only placed by recovery drew no passes, so this takes
                       // `done` from 0 to the total; without a known total it stays as it was.
                       if (total != 0) done = total;
                   },
               },
               event.what);
}

}  // namespace vtr::render_job
