// The plain frame loop that services a render in the whole-render
// benchmarks: the editor's frame loop without its window and widgets. Used
// by bench_render_bench for its timed renders and by bench_editor_render as
// the reference beside the editor's own frames, so both measure one loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "project/trace.hpp"
#include "render/production_gpu.hpp"
#include "render/production_worker.hpp"
#include "render/render_job.hpp"

namespace vtr::bench {

// What the loop saw of the render it serviced.
struct PlainLoopRun {
    std::optional<production::RenderEvent> final;  // the worker's final event; none if it sent none
    std::uint64_t pass_images_taken = 0;           // by the display
    std::size_t slow_steps = 0;                    // GPU steps over 16 ms
    double longest_step = 0;                       // seconds
};

// Services `render` on the calling thread, which holds the OpenGL context,
// until its worker has finished: each pass the GPU step, the newest pass
// image taken at a 60 Hz display's rate (so the worker, which builds one only
// once the last was taken, builds as many as the editor's display lets it),
// the events drained into `ui`, then `after_events` (may be empty) with `ui`,
// and a 200 us pause that yields the cores as a window's event wait would.
// Never fails; the render's outcome is in `ui` and the final event.
inline PlainLoopRun service_plainly(production::GpuRenderer& gpu, production::RenderThread& render,
                                    render_job::RenderUiState& ui,
                                    const std::function<void(const render_job::RenderUiState&)>& after_events = {}) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kDisplayFrame = std::chrono::microseconds(16667);
    constexpr auto kSlowStep = std::chrono::milliseconds(16);
    PlainLoopRun run;
    Clock::time_point next_display = Clock::now();
    trace::name_thread("gui");
    for (;;) {
        // The worker's GPU requests, as fast as they come.
        const Clock::time_point step = Clock::now();
        {
            const trace::Span span("service");
            production::service_frame(gpu, &render.requests, true);
        }
        const Clock::duration took = Clock::now() - step;
        run.longest_step = std::max(run.longest_step, std::chrono::duration<double>(took).count());
        if (took > kSlowStep) ++run.slow_steps;

        // The display shows the newest pass image once a frame.
        if (Clock::now() >= next_display) {
            if (render.preview.take()) ++run.pass_images_taken;
            next_display += kDisplayFrame;
        }

        // Noted before draining, so the events posted just before the end are seen now.
        const bool done = render.finished->load();
        for (production::RenderEvent& e : render.mailbox.drain()) {
            if (e.is_final()) run.final = e;
            ui.apply(std::move(e));
        }
        if (after_events) after_events(ui);
        if (done) return run;

        const trace::Span span("idle");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace vtr::bench
