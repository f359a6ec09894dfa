// The IO thread: publishes each queued view's files in order, keeps the first
// failure and skips everything after it, and answers Finish with the session.
#include "render/io_queue.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

namespace vtr::io_queue {

namespace {

void run_io_thread(channel::Receiver<Msg> queue, resume::RunSession session, Checksums checksums,
                   const std::shared_ptr<FirstFailure>& failure) {
    std::optional<std::string> error;
    for (;;) {
        std::optional<Msg> msg = queue.recv();
        // Every sender gone without Finish: nobody wants the session back.
        if (!msg) return;
        if (auto* view = std::get_if<ViewPublish>(&*msg)) {
            // After a failure the queue is still drained, so the worker never
            // blocks on it, but nothing more is written.
            if (error) continue;
            try {
                if (Status st = publish_view(session, checksums, *view); !st) error = std::move(st).error();
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (error) {
                std::lock_guard lock(failure->mutex);
                failure->message = *error;
            }
            continue;
        }
        Finish& finish = std::get<Finish>(*msg);
        // A worker that stopped waiting is no reason to fail here.
        (void)finish.reply.send(IoFinish{std::move(session), std::move(checksums), std::move(error)});
        return;
    }
}

}  // namespace

Status publish_view(resume::RunSession& session, Checksums& checksums, const ViewPublish& view) {
    for (const CellFile& file : view.files) {
        std::span<const std::uint8_t> bytes;
        if (file.bytes) bytes = *file.bytes;
        Result<std::string> digest = session.publish(file.cell, bytes);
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
            run_io_thread(std::move(rx), std::move(session), std::move(checksums), failure);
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
