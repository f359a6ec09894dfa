// A timeline of what each thread of a render does and where it waits, for
// finding the render's critical path: the render worker, its IO thread, the
// GUI thread's servicing of GPU requests and the worker pools mark their
// steps as spans, and a benchmark writes them out in the Chrome trace format
// that trace viewers open. Off unless a caller starts it; a span then costs
// one atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace vtr::trace {

namespace detail {
extern std::atomic<bool> recording;
// A moment on the wall clock and the calling thread's CPU clock.
struct Stamp {
    std::uint64_t wall_ns = 0;
    std::uint64_t cpu_ns = 0;
};
Stamp now();
void record(const char* name, const Stamp& begin, const Stamp& end);
}  // namespace detail

// Starts recording, forgetting every span recorded before.
void start();

// Stops recording; what was recorded stays until the next start().
void stop();

// Whether spans are being recorded now.
inline bool recording() { return detail::recording.load(std::memory_order_relaxed); }

// Names the calling thread in the timeline (the first name given counts).
// Costs nothing while not recording.
void name_thread(std::string_view name);

// One step of the calling thread, from construction to destruction. `name`
// must be a string literal (it is kept, never copied).
class Span {
public:
    explicit Span(const char* name) : name_(recording() ? name : nullptr) {
        if (name_) begin_ = detail::now();
    }
    ~Span() {
        if (name_) detail::record(name_, begin_, detail::now());
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    const char* name_;
    detail::Stamp begin_;
};

// Consecutive steps of one thread, each next() ending the step before it
// (and the destructor the last), for a procedure timed step by step.
class Steps {
public:
    Steps() = default;
    explicit Steps(const char* first) { next(first); }
    ~Steps() { end(); }
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;

    // Ends the current step and begins `name` (a string literal).
    void next(const char* name) {
        end();
        if (recording()) {
            name_ = name;
            begin_ = detail::now();
        }
    }
    // Ends the current step; the next one begins with next().
    void end() {
        if (name_) detail::record(name_, begin_, detail::now());
        name_ = nullptr;
    }

private:
    const char* name_ = nullptr;
    detail::Stamp begin_;
};

// Every span recorded since start(), each thread under its name, as a Chrome
// trace JSON document ({"traceEvents": [...]}, times in microseconds; "dur"
// on the wall clock, "tdur" the thread's CPU time within it, so waiting for
// a core shows as the difference).
std::string chrome_json();

}  // namespace vtr::trace
