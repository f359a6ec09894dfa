// The render worker: `spawn_target` starts one render on a thread of its own
// and hands the editor a RenderThread through which it follows the run (the
// GPU requests to service, the event mailbox and the preview slot) and cancels
// it. The worker goes from the render contract through recovery, a fresh or
// resumed run folder, the cell loop (each view drawn on the GUI thread,
// resolved, encoded and published by the IO thread) and the atlases to the
// promoted export set. Called by the editor's render orchestration and by
// tests and benchmarks that service the GPU requests themselves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "character/equipment.hpp"
#include "exportset/atlas.hpp"
#include "project/result.hpp"
#include "render/channel.hpp"
#include "render/io_queue.hpp"
#include "render/production.hpp"
#include "render/production_gpu.hpp"
#include "render/production_target.hpp"
#include "render/render_job.hpp"

namespace vtr::production {

using render_job::RenderEvent;
using render_job::RgbaImage;

// ---- Mailbox and preview slot ------------------------------------------------------

// The events waiting for the GUI: at most one of each kind, besides every
// warning (render_job::is_warning) in the order posted.
struct Pending {
    std::optional<RenderEvent> progress;
    std::vector<RenderEvent> warnings;  // at most render_job::kMaxWarnings; the last counts those beyond
    std::optional<RenderEvent> status;
    std::optional<RenderEvent> terminal;
};

// The worker's events on their way to the GUI, coalesced so that a slow GUI
// never has more than three waiting besides the warnings. A shared handle:
// copies reach the same slots. Publishing and draining only move values under
// one mutex.
class Mailbox {
public:
    Mailbox();

    // Stores the event in its slot, discarding the one it replaces: a Status
    // goes to `status`; a Progress to `progress` and also empties `status` (a
    // status the GUI has not seen yet is lost); a final event to `terminal`.
    // A warning is never discarded: it is appended to `warnings` and empties
    // `status`, which it supersedes. With kMaxWarnings waiting, a later warning
    // only raises the `unlisted` count of the last one waiting, as the GUI's
    // list could not keep it either. Called on the worker thread.
    void publish(RenderEvent event) const;

    // Takes out every waiting event in the order progress, the warnings as
    // posted, status, final event and leaves all slots empty. Called once per
    // frame on the GUI thread.
    std::vector<RenderEvent> drain() const;

private:
    struct Shared {
        std::mutex mutex;
        Pending pending;
    };
    std::shared_ptr<Shared> shared_;
};

// The newest pass image, its label and how many images were published since
// the slot was last emptied (at least 1).
struct PreviewTake {
    RgbaImage image;
    std::string label;
    std::uint64_t count = 0;
};

// The latest pass image for the progress display. A shared handle like Mailbox.
class PreviewSlot {
public:
    PreviewSlot();

    // Stores the image and label, replacing a waiting one and counting it.
    void publish(RgbaImage image, std::string label) const;

    // Takes the waiting image out; none when the slot is empty.
    std::optional<PreviewTake> take() const;

    // Whether the GUI will take the next image published: the slot is
    // empty, because the GUI took the last one (or none came yet). An image
    // published meanwhile would only replace the waiting one unseen, so the
    // worker builds its large pass images only while this holds.
    bool wanted() const;

private:
    struct Shared {
        std::mutex mutex;
        std::optional<PreviewTake> slot;
    };
    std::shared_ptr<Shared> shared_;
};

// ---- The worker's links ------------------------------------------------------------------

using io_queue::CancelFlag;
// Asks the GUI toolkit for another frame; may be empty.
using Repaint = std::function<void()>;
// Where every event of a run goes.
using EventSink = std::function<void(RenderEvent)>;
// Whether a pass image would be seen; may be empty (then every pass image is).
using PreviewWanted = std::function<bool()>;

// The sink of a spawned worker: a Progress carrying an image puts the image
// and a copy of its label into the preview slot and posts the Progress without
// it, requesting no repaint; every other event is posted and then a repaint
// is requested when `repaint` is set.
EventSink event_sink(Mailbox mailbox, PreviewSlot preview, Repaint repaint);

// ---- Starting a render -------------------------------------------------------------------

// The editor's handle of one running render. Dropping it only raises the
// cancel flag and closes the request channel; the worker thread is never
// joined: it notices the flag or the closed channel, posts its final event to
// a mailbox nobody may drain any more, and ends by itself.
struct RenderThread {
    channel::Receiver<GpuRequest> requests;  // the GUI thread services these every frame
    Mailbox mailbox;
    PreviewSlot preview;
    CancelFlag cancel;
    std::shared_ptr<const std::atomic<bool>> finished;  // set once the worker thread has ended, after its final event

    RenderThread() = default;
    RenderThread(RenderThread&&) noexcept = default;
    RenderThread& operator=(RenderThread&& other) noexcept;
    RenderThread(const RenderThread&) = delete;
    RenderThread& operator=(const RenderThread&) = delete;
    ~RenderThread();
};

// A look at a spawned render from its worker's own thread: called with every
// event before it is posted (a pass image still in it) and with the preview
// slot the GUI takes pass images from. What a benchmark adds to the editor's
// start of a render: its timing and memory samples. It must not keep the event.
using WorkerLook = std::function<void(const RenderEvent&, const PreviewSlot&)>;

// Starts the render worker on a new detached thread with the job, the run
// folder to resume (none: a fresh run) and an optional repaint handle, and
// returns at once. The worker builds a pass image only while the preview slot
// is empty (PreviewSlot::wanted). It ends with exactly one final event:
// Finished, Failed with its message, or Cancelled when the cancel flag was
// raised by the time it stopped. When the system refuses the thread, Failed
// ("renderworker kon niet starten: {}") is posted at once and `finished` is
// set. The editor's start of a render.
RenderThread spawn_target(RenderJob job, std::optional<std::filesystem::path> resume_run, Repaint repaint);

// spawn_target with `look` (may be empty) at every event of the worker.
// spawn_target is this without a look, so a benchmark that starts its render
// here renders as the editor does.
RenderThread spawn_watched(RenderJob job, std::optional<std::filesystem::path> resume_run, Repaint repaint,
                           WorkerLook look);

// The worker proper, on the calling thread: contract, the fit of the
// equipment's parts (check_parts; nothing on disk changes before these hold),
// output folder, recovery, the resumed or a fresh run folder, the cell loop,
// the markers, atlases,
// complete.json, the checks, stripping and promotion; posts Finished on
// success. Returns the message the run failed with (the caller decides
// between Failed and Cancelled); an output folder it may not write in fails
// it before recovery with "de uitvoermap {} staat op een alleen-lezen
// bestandssysteem; de render is niet gestart" or "de uitvoermap {} is niet
// beschrijfbaar: {OS text}; de render is niet gestart". A finished run of this
// very contract that recovery places is the result, with the warnings its
// journal kept listed again (list_recorded_warnings). Pass images are built only while
// `preview_wanted` says so (always when it is empty). See the steps in
// production_worker_run.cpp.
Status execute_target(RenderJob job, const std::optional<std::filesystem::path>& resume_run,
                      channel::Sender<GpuRequest> requests, const CancelFlag& cancel, const Repaint& repaint,
                      const EventSink& emit, const PreviewWanted& preview_wanted = {});

// ---- The cell loop -------------------------------------------------------------------------

// The memory one view's completion works in, kept for the next view so a
// view asks the system for none.
struct ViewScratch {
    std::vector<std::uint8_t> detail;  // the detail map, one byte per 8x pixel
    Target target;                     // the view at cell size
};

// The state of one run, owned by the worker thread and lent to the cell loop.
struct RunState {
    Contract contract;                                  // its body's clips renamed "render-clip-{i}"
    std::vector<std::string> planned;                   // planned_paths: 4 per view
    io_queue::Checksums verified;                       // cells a resumed run already holds intact
    std::uint32_t attempt = 0;
    std::filesystem::path run_dir;
    equipment::TextureCache textures;
    PoseCache pose;                                     // the pose of the frame drawn last
    ViewScratch scratch;
    std::uint32_t completed_passes = 0;
    std::uint32_t clamped_views = 0;                        // drawn in this attempt
    std::uint64_t clamped_pixels = 0;                       // 8x pixels, drawn in this attempt
    std::map<std::string, std::uint64_t> recorded_clamped;  // verified cell -> its view's clamped 8x pixels
    std::uint32_t kept_clamped_views = 0;                   // kept from a resumed run, their warnings listed again
    std::uint64_t kept_clamped_pixels = 0;                  // 8x pixels of those views
    std::map<std::string, io_queue::SharedBytes> cells;     // the PNGs encoded this attempt, not verified before
    std::optional<io_queue::IoQueue> io;
    io_queue::Checksums checksums;                      // handed back by the IO thread
    std::unique_ptr<atlas::AtlasesInAdvance> atlases;   // atlases encoded while the cells are rendered; may be none
};

// What the cell loop reaches beyond the run state.
struct WorkerLinks {
    channel::Sender<GpuRequest> requests;
    CancelFlag cancel;
    Repaint repaint;
    EventSink emit;
    PreviewWanted preview_wanted = {};  // empty: every pass image is built
};

// One view sent to the GUI thread and not yet completed.
struct InflightGpu {
    channel::Receiver<GpuReply> reply;
    std::span<const std::string> files;  // the view's four planned paths: diffuse, depth, normal, specular
    std::string label;
};

inline constexpr std::size_t kMaxInflight = 3;

// "{sex} {set} · {clip name} f{frame}/{frames} · p{pitch} y{yaw}", the clip
// name on one line (text::one_line).
std::string view_label(const Contract& contract, const Cell& cell);

// Walks every planned cell in render order: a view whose four files are all
// verified only counts its 6 passes and lists again the clamped-depth warning
// its journal lines kept (after the warnings of the views still in flight,
// which are completed first, so the list keeps render order); every other
// view is built into a scene and sent as a GpuRequest, at most 3 in flight,
// each completed in the order sent. A view's scene is built before the oldest
// view in flight is completed, and sent before that view goes to the IO queue
// (which may wait for the disk), so the GPU always has the next view at hand.
// Fails with "IO-queue ontbreekt", "geannuleerd", "GPU-service gesloten", the
// scene's message or complete_view's; views still in flight are then
// abandoned.
Status run_cells(RunState& run, WorkerLinks& links);

// A test's look at the wait for a read-back: called on the worker thread
// before each step of it with the step's length, so that a test can count the
// steps and raise the cancel flag between them, whatever the scheduling. The
// program never sets it.
inline void (*before_reply_step)(std::chrono::milliseconds step) = nullptr;

// Waits for the view's read-back in steps of 100 ms (checking the cancel
// flag after each), counts clamped depth, resolves and encodes its four maps with their
// passes and events, keeps the new files in memory and returns them for the
// IO queue. The large pass images (high resolution, detail) and the cell
// maps' images are built only while `links.preview_wanted` says the GUI will
// take one; the events come either way. Fails with "geannuleerd", "GPU-service
// gestopt", the GPU renderer's answer, or the message of the resolve or an
// encoder.
Result<io_queue::ViewPublish> finish_view(RunState& run, WorkerLinks& links, InflightGpu view);

// finish_view, then the view submitted to the IO queue; fails also with the
// queue's message.
Status complete_view(RunState& run, WorkerLinks& links, InflightGpu view);

// The warnings of a finished run of this contract that recovery placed
// without drawing, rebuilt from its journal's counts in `run.recorded_clamped`
// (cell -> its view's clamped 8x pixels) as the cell loop lists a kept view's:
// every clamped view's warning in render order, counted as kept, then
// clamped_total_warning's. Sent as Status events with every pass done.
void list_recorded_warnings(RunState& run, const EventSink& emit);

// "Waarschuwing: diepte geklemd in {views} beelden ({pixels} highres-pixels
// buiten het vaste bereik)" of the whole set, the views kept from an earlier
// attempt included, as an uninterrupted render would count them; none when
// no view was clamped.
std::optional<std::string> clamped_total_warning(const RunState& run);

}  // namespace vtr::production
