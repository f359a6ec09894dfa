// The render worker's IO thread: it takes the encoded PNG files of each
// rendered view from a queue of at most 4 views and publishes them as
// checkpoints of the run folder, journaling their digests, until the worker
// asks it to finish and hands the run session back. A view's four files are
// made durable at once, while the journal lines of the view before it are
// written (every line still follows its own file, in the views' order). Only
// the render worker uses it; the run session belongs to the IO thread
// between start and finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "exportset/resume.hpp"
#include "project/result.hpp"
#include "render/channel.hpp"

namespace vtr::io_queue {

// The render's cancel flag: only ever set, never cleared.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Encoded file contents shared between the IO thread and the worker's
// in-memory cells, so a file is never copied to reach both.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Cell path -> SHA-256 as 64 lower-case hexadecimal digits.
using Checksums = std::map<std::string, std::string>;

// One file of a view: its planned cell path and its PNG bytes.
struct CellFile {
    std::string cell;
    SharedBytes bytes;
};

// The files of one view, published in this order.
struct ViewPublish {
    std::vector<CellFile> files;
    std::uint64_t clamped_pixels = 0;  // its covered 8x pixels beyond the depth range, kept on each journal line
};

// What the IO thread hands back when it finishes.
struct IoFinish {
    resume::RunSession session;
    Checksums checksums;
    std::optional<std::string> error;  // the first publication failure; later views were skipped
};

// The reply to Finish: capacity 1, exactly one value.
struct Finish {
    channel::Sender<IoFinish> reply;
};

using Msg = std::variant<ViewPublish, Finish>;

inline constexpr std::size_t kQueueCapacity = 4;

// The IO thread's first publication failure, shared with the queue so that
// the worker learns of it at its next submit instead of rendering on.
struct FirstFailure {
    std::mutex mutex;
    std::optional<std::string> message;
};

// Publishes each file of the view in order through the session, entering its
// digest into `checksums` (replacing an older entry); each journal line keeps
// the view's clamped pixels. The first failure stops the view and is
// returned; files published before it keep their entries.
Status publish_view(resume::RunSession& session, Checksums& checksums, const ViewPublish& view);

// The queue to the IO thread and the thread itself. Running while `sender` is
// present; shut down once shutdown() took it; a queue dropped while running
// shuts down itself (waiting for the queued views) and drops the result.
class IoQueue {
public:
    std::optional<channel::Sender<Msg>> sender;
    CancelFlag cancel;
    std::optional<std::thread> thread;
    std::shared_ptr<FirstFailure> failure;  // set by the IO thread, read by submit

    // Starts the IO thread, which owns the session, the initial checksums
    // (the verified cells of a resumed run) and the receiving end from now on.
    // Fails with "IO-thread kon niet starten: {}" when the system refuses a
    // thread; the session is then dropped, releasing its lock.
    static Result<IoQueue> start(resume::RunSession session, Checksums checksums, CancelFlag cancel);

    IoQueue() = default;
    IoQueue(IoQueue&& other) noexcept;
    IoQueue& operator=(IoQueue&& other) noexcept;
    IoQueue(const IoQueue&) = delete;
    IoQueue& operator=(const IoQueue&) = delete;
    ~IoQueue();

    // Hands one view to the IO thread, waiting while 4 messages are queued.
    // Fails, dropping the view, with "geannuleerd" when the cancel flag is set,
    // with the IO thread's first publication failure once one happened (every
    // later view would be skipped), and "IO-queue gestopt" when the queue was
    // shut down or the IO thread has gone.
    Status submit(ViewPublish view);

    // Asks the IO thread to finish after the views already queued, waits for
    // its answer without a time limit and joins it. Fails with "IO-queue al
    // gestopt" (called before), "IO-queue gestopt" (the IO thread had gone)
    // or "IO-queue gestopt zonder antwoord" (it ended without answering).
    Result<IoFinish> shutdown();

    // shutdown(), then the session and checksums, or the first publication
    // failure (the session and checksums are then dropped, which releases the
    // run lock).
    static Result<std::pair<resume::RunSession, Checksums>> finish(IoQueue queue);

private:
    void close();
};

}  // namespace vtr::io_queue
