// The IO thread: publishes each queued view's files in order, keeps the first
// failure and skips everything after it, and answers Finish with the session.
#include "render/io_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "project/digest.hpp"
#include "project/production.hpp"
#include "project/trace.hpp"

namespace vtr::io_queue {

namespace {

std::span<const std::uint8_t> bytes_of(const CellFile& file) {
    if (file.bytes) return *file.bytes;
    return {};
}

// A view whose files are all new, placed durable and linked, its journal
// lines still to be written.
struct PlacedView {
    ViewPublish view;
    std::vector<Result<std::string>> digests;  // per file in order; a failed first file is the only entry
};

// Threads that place the files of a view at once, kept for the whole
// render: a thread started per file and view costs more than the placing.
class Placers {
public:
    static constexpr std::size_t kThreads = 4;

    Placers() {
        for (std::size_t slot = 0; slot < kThreads; ++slot) {
            try {
                threads_.emplace_back([this, slot] { serve(slot); });
            } catch (const std::system_error&) {
                break;  // the tasks of the missing slots run in wait()
            }
        }
    }
    ~Placers() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Placers(const Placers&) = delete;
    Placers& operator=(const Placers&) = delete;

    // Starts task(i) for every i < n (at most kThreads) and returns at once.
    void start(std::size_t n, std::function<void(std::size_t)> task) {
        {
            std::lock_guard lock(mutex_);
            task_ = std::move(task);
            count_ = n;
            running_ = std::min(n, threads_.size());
            ++generation_;
        }
        wake_.notify_all();
    }

    // Returns once every task started has ended.
    void wait() {
        for (std::size_t i = threads_.size(); i < count_; ++i) task_(i);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return running_ == 0; });
    }

private:
    void serve(std::size_t slot) {
        trace::name_thread("io place");
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            if (slot >= count_) continue;
            lock.unlock();
            task_(slot);
            lock.lock();
            if (--running_ == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::function<void(std::size_t)> task_;
    std::size_t count_ = 0;
    std::size_t running_ = 0;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// One file of a view made durable under its name; its digest or the failure.
Result<std::string> place_file(const resume::RunSession& session, const CellFile& file,
                               std::optional<production::CheckedFolder>& folder) {
    const std::span<const std::uint8_t> bytes = bytes_of(file);
    try {
        if (Status st = session.place_new(file.cell, bytes, folder); !st) return st.failure();
        return digest::sha256_hex(bytes);
    } catch (const std::exception& e) {
        return Err(std::string(e.what()));
    }
}

// Whether the session's remembered folder is the one the cell goes into, so
// its files can be placed at once without walking the folders again.
bool in_known_folder(const resume::RunSession& session, const CellFile& file) {
    const std::optional<production::CheckedFolder>& known = session.checked_folder;
    return known && known->root == session.run_dir &&
           known->relative == "checkpoint/" + std::filesystem::path(file.cell).parent_path().generic_string();
}

// Places every file of a view whose files are all new on the placers (the
// first alone beforehand when it walks a new frame folder for the others),
// calling `meanwhile` on this thread before waiting for them; then makes the
// folders the walk created durable. A file whose placement failed ends the
// view there when its lines are written; files placed after it stay durable
// without a line, which a resumed run checks like any such file.
PlacedView place_view(resume::RunSession& session, ViewPublish view, Placers* placers,
                      const std::function<void()>& meanwhile) {
    const std::size_t n = view.files.size();
    PlacedView out;
    std::vector<std::optional<Result<std::string>>> placed(n);
    std::size_t first = 0;
    if (!placers || !in_known_folder(session, view.files[0])) {
        placed[0] = place_file(session, view.files[0], session.checked_folder);
        first = 1;
        if (!*placed[0]) {
            if (meanwhile) meanwhile();
            out.digests.push_back(std::move(*placed[0]));
            out.view = std::move(view);
            return out;
        }
    }
    std::vector<std::optional<production::CheckedFolder>> folders(n, session.checked_folder);
    const auto place = [&](std::size_t i) { placed[i] = place_file(session, view.files[i], folders[i]); };
    if (placers) {
        placers->start(n - first, [&](std::size_t k) { place(first + k); });
        if (meanwhile) meanwhile();
        placers->wait();
    } else {
        if (meanwhile) meanwhile();
        for (std::size_t i = first; i < n; ++i) place(i);
    }
    session.flush_new_folders();
    for (std::optional<Result<std::string>>& digest : placed) out.digests.push_back(std::move(*digest));
    out.view = std::move(view);
    return out;
}

// The journal lines of a placed view, in its order, up to a failed file,
// whose failure is returned.
Status journal_view(resume::RunSession& session, Checksums& checksums, PlacedView& placed) {
    for (std::size_t i = 0; i < placed.digests.size(); ++i) {
        if (!placed.digests[i]) return placed.digests[i].failure();
        const std::string& cell = placed.view.files[i].cell;
        if (Status st = session.record(cell, *placed.digests[i], placed.view.clamped_pixels); !st) return st;
        checksums.insert_or_assign(cell, std::move(*placed.digests[i]));
    }
    return {};
}

bool all_new(const resume::RunSession& session, const ViewPublish& view) {
    return view.files.size() > 1 && std::all_of(view.files.begin(), view.files.end(), [&](const CellFile& file) {
               return session.is_plain_new(file.cell);
           });
}

// The IO thread. A view of new files is placed while the lines of the view
// before it are written (each line still follows its own file's link, and
// the lines keep the views' order); a view's lines wait for the next view
// only while one is already queued, so they are never held back by a
// worker that has nothing more to send.
class IoThread {
public:
    IoThread(resume::RunSession session, Checksums checksums, std::shared_ptr<FirstFailure> failure)
        : session_(std::move(session)), checksums_(std::move(checksums)), failure_(std::move(failure)) {}

    void run(channel::Receiver<Msg>& queue) {
        trace::name_thread("io");
        for (;;) {
            std::optional<Msg> msg = waiting_ ? queue.try_recv() : std::nullopt;
            if (!msg) {
                write_waiting_lines();
                const trace::Span span("io wait");
                msg = queue.recv();
            }
            // Every sender gone without Finish: nobody wants the session back.
            if (!msg) return;
            if (auto* view = std::get_if<ViewPublish>(&*msg)) {
                publish(std::move(*view));
                continue;
            }
            write_waiting_lines();
            Finish& finish = std::get<Finish>(*msg);
            // A worker that stopped waiting is no reason to fail here.
            (void)finish.reply.send(IoFinish{std::move(session_), std::move(checksums_), std::move(error_)});
            return;
        }
    }

private:
    void publish(ViewPublish view) {
        // After a failure the queue is still drained, so the worker never
        // blocks on it, but nothing more is written.
        if (error_) return;
        if (!all_new(session_, view)) {
            write_waiting_lines();
            if (error_) return;
            guarded([&] {
                Status st = publish_view(session_, checksums_, view);
                session_.flush_new_folders();
                return st;
            });
            return;
        }

        // This view's files are placed while the waiting view's lines are written.
        std::optional<PlacedView> placed;
        guarded([&]() -> Status {
            placed = place_view(session_, std::move(view), &placers_, [&] { write_waiting_lines(); });
            return {};
        });
        write_waiting_lines();
        if (error_ || !placed) return;  // placed files stay durable without lines, as after any failure

        // A failed placement ends the view at once: its lines up to the failed
        // file, and no later view is placed.
        waiting_ = std::move(placed);
        const bool any_failed = std::any_of(waiting_->digests.begin(), waiting_->digests.end(),
                                            [](const Result<std::string>& d) { return !d; });
        if (any_failed) write_waiting_lines();
    }

    void write_waiting_lines() {
        if (!waiting_) return;
        guarded([&] { return journal_view(session_, checksums_, *waiting_); });
        waiting_.reset();
    }

    template <class Step>
    void guarded(const Step& step) {
        try {
            if (Status st = step(); !st) fail(std::move(st).error());
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }

    // Only the first failure is kept and shown to the worker's next submit.
    void fail(std::string message) {
        if (error_) return;
        error_ = std::move(message);
        std::lock_guard lock(failure_->mutex);
        failure_->message = *error_;
    }

    resume::RunSession session_;
    Checksums checksums_;
    std::shared_ptr<FirstFailure> failure_;
    Placers placers_;
    std::optional<std::string> error_;
    std::optional<PlacedView> waiting_;
};

}  // namespace

Status publish_view(resume::RunSession& session, Checksums& checksums, const ViewPublish& view) {
    if (all_new(session, view)) {
        PlacedView placed = place_view(session, view, nullptr, {});
        return journal_view(session, checksums, placed);
    }
    for (const CellFile& file : view.files) {
        Result<std::string> digest = session.publish(file.cell, bytes_of(file), view.clamped_pixels);
        if (!digest) return digest.failure();
        checksums.insert_or_assign(file.cell, std::move(*digest));
    }
    return {};
}

Result<IoQueue> IoQueue::start(resume::RunSession session, Checksums checksums, CancelFlag cancel) {
    auto [tx, rx] = channel::bounded<Msg>(kQueueCapacity);
    IoQueue queue;
    queue.cancel = std::move(cancel);
    queue.failure = std::make_shared<FirstFailure>();
    try {
        queue.thread.emplace([rx = std::move(rx), session = std::move(session), checksums = std::move(checksums),
                              failure = queue.failure]() mutable {
            IoThread io(std::move(session), std::move(checksums), failure);
            io.run(rx);
        });
    } catch (const std::system_error& e) {
        return Err(fmt::format("IO-thread kon niet starten: {}", e.what()));
    }
    queue.sender = std::move(tx);
    return queue;
}

IoQueue::IoQueue(IoQueue&& other) noexcept
    : sender(std::exchange(other.sender, std::nullopt)),
      cancel(std::move(other.cancel)),
      thread(std::exchange(other.thread, std::nullopt)),
      failure(std::move(other.failure)) {}

IoQueue& IoQueue::operator=(IoQueue&& other) noexcept {
    if (this != &other) {
        close();
        sender = std::exchange(other.sender, std::nullopt);
        cancel = std::move(other.cancel);
        thread = std::exchange(other.thread, std::nullopt);
        failure = std::move(other.failure);
    }
    return *this;
}

IoQueue::~IoQueue() { close(); }

void IoQueue::close() {
    // The IO thread always finishes what was queued and is joined before the
    // worker goes on, so the journal matches the files on disk.
    if (sender) (void)shutdown();
    if (thread && thread->joinable()) thread->join();
    thread.reset();
}

Status IoQueue::submit(ViewPublish view) {
    if (cancel && cancel->load()) return Err("geannuleerd");
    if (failure) {
        std::lock_guard lock(failure->mutex);
        if (failure->message) return Err(*failure->message);
    }
    if (!sender) return Err("IO-queue gestopt");
    if (!sender->send(Msg{std::move(view)})) return Err("IO-queue gestopt");
    return {};
}

Result<IoFinish> IoQueue::shutdown() {
    if (!sender) return Err("IO-queue al gestopt");
    channel::Sender<Msg> queue = std::move(*sender);
    sender.reset();

    auto join = [this] {
        if (thread && thread->joinable()) thread->join();
    };
    auto [reply_tx, reply_rx] = channel::bounded<IoFinish>(1);
    if (!queue.send(Msg{Finish{std::move(reply_tx)}})) {
        join();
        return Err("IO-queue gestopt");
    }
    { channel::Sender<Msg> dropped = std::move(queue); }
    std::optional<IoFinish> answer = reply_rx.recv();
    join();
    if (!answer) return Err("IO-queue gestopt zonder antwoord");
    return std::move(*answer);
}

Result<std::pair<resume::RunSession, Checksums>> IoQueue::finish(IoQueue queue) {
    Result<IoFinish> done = queue.shutdown();
    if (!done) return done.failure();
    if (done->error) return Err(std::move(*done->error));
    return std::pair<resume::RunSession, Checksums>(std::move(done->session), std::move(done->checksums));
}

}  // namespace vtr::io_queue
