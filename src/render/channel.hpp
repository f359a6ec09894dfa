// Channels between the threads of a render: a queue with any number of
// senders and one receiver, unbounded (GPU requests) or bounded (a reply of
// capacity 1, the IO queue). The render worker, its IO thread and the GUI
// thread's frame loop talk only through these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vtr::channel {

namespace detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable readable;  // a value arrived or the last sender went
    std::condition_variable writable;  // room appeared or the receiver went
    std::deque<T> queue;
    std::size_t capacity = 0;          // 0: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end. Copies are further senders of the same channel; the
// receiver sees the channel closed once every sender is gone.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value, waiting while a bounded channel is full. Returns false,
    // and drops the value, when the receiver is gone (also while waiting).
    bool send(T value) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(lock, [&] {
            return !state_->receiver_alive || state_->capacity == 0 || state_->queue.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        lock.unlock();
        state_->readable.notify_one();
        return true;
    }

    // False once the receiver has gone: a send would be dropped.
    bool connected() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->readable.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::State<T>> state_;
};

// The receiving end (one per channel). Dropping it wakes blocked senders,
// makes every later send fail and drops the values still queued.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The oldest queued value, without waiting; none when the queue is empty.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        return take(lock);
    }

    // The oldest value, waiting up to `timeout` for one; none on timeout or
    // when the channel is closed and empty (see closed()).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }

    // The oldest value, waiting as long as it takes; none when the channel
    // closed without one.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }

    // True when every sender is gone and nothing is left to receive.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        const bool bounded = state_->capacity != 0;
        lock.unlock();
        if (bounded) state_->writable.notify_one();
        return value;
    }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock: values may own other channels' ends
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->writable.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::State<T>> state_;
};

// A new channel holding at most `capacity` values (0: unbounded).
template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<detail::State<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return make<T>(0);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    return make<T>(capacity);
}

}  // namespace vtr::channel
