// Pieces for the render worker's tests: a stand-in for the GUI thread that
// answers GPU requests with synthetic read-backs (no OpenGL), a recorder of
// worker events, and a run state ready for the cell loop.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "render/production.hpp"
#include "render/production_gpu.hpp"
#include "render/production_worker.hpp"
#include "render/render_job.hpp"

namespace vtr::testing {

// A read-back of the scene's size: every pixel covered (orange, facing the
// camera, specular 0.2) at depth 0.5.
inline production::Buffers covered_buffers(const production::Scene& scene, float depth = 0.5f) {
    production::Buffers b;
    b.width = scene.width;
    b.height = scene.height;
    const std::size_t pixels = std::size_t{b.width} * b.height;
    b.diffuse.resize(pixels * 4);
    b.normal.resize(pixels * 4);
    b.specular.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t d[4] = {230, 120, 40, 255}, n[4] = {128, 128, 255, 255}, s[4] = {51, 51, 51, 255};
        std::copy(d, d + 4, &b.diffuse[i * 4]);
        std::copy(n, n + 4, &b.normal[i * 4]);
        std::copy(s, s + 4, &b.specular[i * 4]);
    }
    b.depth.assign(pixels, depth);
    return b;
}

// Answers GPU requests on a thread of its own. `answer` decides each reply;
// by default every request gets covered_buffers. Holds at most `hold`
// requests unanswered while more keep coming (so the worker's own limit on
// views in flight shows), answering the oldest after `settle` of quiet.
class FakeGpu {
public:
    using Answer = std::function<production::GpuReply(const production::Scene&, std::size_t index)>;

    explicit FakeGpu(channel::Receiver<production::GpuRequest> requests, Answer answer = {}, std::size_t hold = 0)
        : requests_(std::move(requests)), answer_(std::move(answer)), hold_(hold) {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeGpu() {
        stop_ = true;
        thread_.join();
    }

    std::size_t received() const { return received_.load(); }
    std::size_t most_outstanding() const { return most_outstanding_.load(); }

private:
    void run() {
        std::deque<production::GpuRequest> held;
        std::size_t index = 0;
        while (!stop_) {
            std::optional<production::GpuRequest> r = requests_.recv_for(std::chrono::milliseconds(held.empty() ? 20 : 60));
            if (r) {
                ++received_;
                held.push_back(std::move(*r));
                most_outstanding_ = std::max(most_outstanding_.load(), held.size());
                if (held.size() <= hold_) continue;
            }
            if (held.empty()) continue;
            production::GpuRequest oldest = std::move(held.front());
            held.pop_front();
            production::GpuReply reply =
                answer_ ? answer_(oldest.scene, index) : production::GpuReply(covered_buffers(oldest.scene));
            ++index;
            oldest.reply.send(std::move(reply));
        }
    }

    channel::Receiver<production::GpuRequest> requests_;
    Answer answer_;
    std::size_t hold_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> received_{0};
    std::atomic<std::size_t> most_outstanding_{0};
    std::thread thread_;
};

// Every event a worker posted, in order, from any thread.
class EventLog {
public:
    production::EventSink sink() {
        return [this](production::RenderEvent e) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        };
    }
    std::vector<production::RenderEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The texts of Status events and labels of Progress events, with their
    // counters, as "S done text" and "P index label".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const production::RenderEvent& e : events()) {
            if (auto* s = std::get_if<production::RenderEvent::Status>(&e.what)) {
                out.push_back("S " + std::to_string(s->done) + " " + s->text);
            } else if (auto* p = std::get_if<production::RenderEvent::Progress>(&e.what)) {
                out.push_back("P " + std::to_string(p->index) + " " + p->label);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<production::RenderEvent> events_;
};

// How one render ended, as the editor's frame loop would have seen it.
struct RenderOutcome {
    std::optional<production::RenderEvent> final;
    render_job::RenderUiState ui;
    std::uint64_t previews = 0;  // pass images taken from the preview slot
    std::size_t requests = 0;    // GPU requests serviced or failed
};

// Runs a spawned render to its end on this thread the way the editor's frame
// loop does: services up to 4 GPU requests a frame with the real renderer
// (the thread's GL context must be current), completes read-backs that are
// ready, takes the preview and drains the mailbox. `frame` is called once a
// frame with the state so far and may drop the handle's requests or raise its
// cancel flag; `fail` may answer a request with an error instead of drawing it
// (return true when it did).
inline RenderOutcome run_on_gui(
    production::GpuRenderer& gpu, production::RenderThread thread,
    const std::function<void(const render_job::RenderUiState&, production::RenderThread&)>& frame = {},
    const std::function<bool(production::GpuRequest&, std::size_t index)>& fail = {}) {
    RenderOutcome out;
    for (;;) {
        for (std::size_t i = 0; i < production::kRequestsPerFrame; ++i) {
            std::optional<production::GpuRequest> r = thread.requests.try_recv();
            if (!r) break;
            const std::size_t index = out.requests++;
            if (fail && fail(*r, index)) continue;
            std::move(*r).service(gpu);
        }
        while (!gpu.pending.empty() && gpu.oldest_ready()) gpu.complete_oldest();

        if (std::optional<production::PreviewTake> p = thread.preview.take()) out.previews += p->count;
        // Read before draining: a finished worker has posted its final event.
        const bool finished = thread.finished->load();
        for (production::RenderEvent& e : thread.mailbox.drain()) {
            if (e.is_final()) out.final = e;
            out.ui.apply(std::move(e));
        }
        if (finished) break;
        if (frame) frame(out.ui, thread);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Read-backs of views the worker abandoned are answered to nobody.
    while (!gpu.pending.empty()) gpu.complete_oldest();
    return out;
}

}  // namespace vtr::testing
