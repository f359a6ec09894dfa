// The span log: one list per thread, registered on the thread's first span,
// so recording takes no lock shared between threads.
#include "project/trace.hpp"

#include <algorithm>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "project/json.hpp"

namespace vtr::trace {

namespace detail {
// A span reads this flag once, when it begins, so one still open when stop() runs is recorded all
// the same.
std::atomic<bool> recording{false};
}  // namespace detail

namespace {

struct Event {
    const char* name;
    detail::Stamp begin;
    detail::Stamp end;
};

// The registry and the owning thread share each log, so the spans of a thread that has ended can
// still be written out.
struct ThreadLog {
    std::mutex mutex;  // taken by its own thread per span and by the writer, never contended in a render
    std::uint64_t id = 0;
    std::string name;
    std::vector<Event> events;
};

// Where both locks are held, this mutex is taken before a log's mutex; taking them the other way
// round could deadlock with start() or chrome_json().
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<ThreadLog>> logs;
    std::uint64_t next_id = 1;
};

// Never destroyed: pool threads may record while the program exits.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

ThreadLog& this_thread_log() {
    // The initialiser runs once per thread and drops the registry lock before returning, so later
    // spans take only the log's own mutex.
    thread_local std::shared_ptr<ThreadLog> log = [] {
        auto made = std::make_shared<ThreadLog>();
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        made->id = r.next_id++;
        r.logs.push_back(made);
        return made;
    }();
    return *log;
}

}  // namespace

namespace detail {

Stamp now() {
    // Zeroed first, so the CPU time reads 0 if the clock call fails. CPU stamps compare only
    // within one thread.
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    const auto wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return Stamp{static_cast<std::uint64_t>(wall.count()),
                 static_cast<std::uint64_t>(cpu.tv_sec) * 1000000000u + static_cast<std::uint64_t>(cpu.tv_nsec)};
}

void record(const char* name, const Stamp& begin, const Stamp& end) {
    ThreadLog& log = this_thread_log();
    std::lock_guard lock(log.mutex);
    // Spans are stored as they end, so an enclosing span comes after those inside it.
    log.events.push_back(Event{name, begin, end});
}

}  // namespace detail

void start() {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        for (const std::shared_ptr<ThreadLog>& log : r.logs) {
            std::lock_guard events(log->mutex);
            // Only the events go: the log, its id and its name carry over into the next recording.
            log->events.clear();
        }
    }
    detail::recording.store(true);
}

void stop() { detail::recording.store(false); }

void name_thread(std::string_view name) {
    // A name given before start() is not remembered, so a thread has to give it while recording is
    // on.
    if (!recording()) return;
    ThreadLog& log = this_thread_log();
    std::lock_guard lock(log.mutex);
    if (log.name.empty()) log.name = std::string(name);
}

std::string chrome_json() {
    Registry& r = registry();
    // Held to the end, so a thread's first span waits until the document is built.
    std::lock_guard lock(r.mutex);
    // Times count from the first span of all, so the numbers stay short.
    std::uint64_t origin = UINT64_MAX;
    for (const std::shared_ptr<ThreadLog>& log : r.logs) {
        std::lock_guard events(log->mutex);
        // Every event is looked at because storage order is not start order. With no events the
        // origin stays at its maximum and is never used.
        for (const Event& e : log->events) origin = std::min(origin, e.begin.wall_ns);
    }
    std::string out = "{\"traceEvents\":[\n";
    bool first = true;
    const auto separate = [&] {
        if (!first) out += ",\n";
        first = false;
    };
    for (const std::shared_ptr<ThreadLog>& log : r.logs) {
        std::lock_guard events(log->mutex);
        if (log->events.empty()) continue;
        separate();
        std::string name;
        json::append_quoted(name, log->name.empty() ? fmt::format("thread {}", log->id) : log->name);
        out += fmt::format(R"({{"name":"thread_name","ph":"M","pid":1,"tid":{},"args":{{"name":{}}}}})", log->id, name);
        for (const Event& e : log->events) {
            separate();
            std::string quoted;
            json::append_quoted(quoted, e.name);
            // Nanoseconds become microseconds with three decimals, so 1234567 ns prints as
            // 1234.567 and no digit is lost.
            out += fmt::format(R"({{"name":{},"ph":"X","pid":1,"tid":{},"ts":{:.3f},"dur":{:.3f},"tdur":{:.3f}}})",
                               quoted, log->id, static_cast<double>(e.begin.wall_ns - origin) / 1000.0,
                               static_cast<double>(e.end.wall_ns - e.begin.wall_ns) / 1000.0,
                               static_cast<double>(e.end.cpu_ns - e.begin.cpu_ns) / 1000.0);
        }
    }
    out += "\n]}\n";
    return out;
}

}  // namespace vtr::trace
