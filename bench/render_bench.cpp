// A whole body render through the real worker and GPU renderer, off-screen:
//
//   bench_render_bench MODEL WIDTHxHEIGHT FPS SEX OUTPUT [--trace FILE] [benchmark flags]
//
// sets up a project in OUTPUT (the model copied in as its body of SEX, the
// given target and frame rate, the framing fitted to the body as a new
// project's is; a failed set-up leaves a missing or empty OUTPUT as it was),
// renders the body set to its promoted result from the job the editor
// builds for it, started through the editor's own start of a render and
// serviced the way the editor's frame loop services the worker (pass images
// taken at a display's rate), and then, in the same
// run, measures a bare draw and read-back of the same views and the worker's
// stages on a sample of views: resolve (detail map, 8x8 resolve, binary
// alpha), encoding (the four PNGs) and publication (the four checkpoint files
// with their journal lines, synchronised). Prints the core count and the load
// average, views per second, the time of each stage per view, the peaks of
// resident memory and of the heap in use, and
//   whole_vs_bare  the whole render's time / the bare draw and read-back's time
// (also split at the first atlas text into the cell loop and the finishing),
// whose aim is below 1.3 at the default 92x128 target: the worker's CPU work
// hidden behind the GPU's. llvmpipe draws on the same cores, so this is a
// figure, not a limit. Also printed: the pass images the worker built and
// those the display took (the worker builds one only once the display took
// the last), the cores the process kept busy on
// average in the loop and in the finishing (its CPU time over the wall time),
// the finishing's share of the whole, the memory the render added through
// the cell loop and with the finishing against aims worked out from the
// target size and the views (their inputs printed beside them), and how much
// memory each further view adds, beside the cell PNGs it keeps: a
// least-squares fit over the timed render and earlier renders of the same
// project at two thirds and one third of its frame rate (those that are
// whole, distinct and at least 1 fps), so fixed costs fall out. The fit is
// made from the heap in use (glibc's count of what is allocated and not
// freed): held as the descriptor is written, taken on the worker's own
// thread where the atlases are done, every cell PNG is still held and no file
// moves (the cell files are counted there too), so that figure does not
// depend on how the threads were scheduled; and at the peaks a timer
// samples, through the cell loop and with the finishing. Resident
// memory's slope is not given: it also counts what the allocator keeps after
// a free, which differs by megabytes from render to render and swamps the
// few KiB a view adds, so its sign is noise. An untimed render at 1 fps
// comes before any measured one and pays what the process sets up once. The
// peaks are sampled on a thread of their own, so the frame loop never reads
// them; that thread's CPU time (mallinfo2 walks every arena under its lock)
// is printed and left out of the CPU figures, and what the look at the
// descriptor's text costs is left out of the times.
// Then the framing and the worker's warnings (depth clamping among them)
// follow.
//
// With --trace FILE (or the environment variable VTR_TRACE=FILE) the timed
// render's timeline goes to FILE in the Chrome trace format: every thread's
// steps (the GUI thread's draws, read-backs and idle waits, the worker's
// scene, reply wait, detail, resolve, encoding, pass images and IO
// submission, the IO thread's writes, syncs, links and journal lines, the
// pools' work and the finishing's steps).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "app/editor.hpp"
#include "exportset/atlas.hpp"
#include "exportset/resume.hpp"
#include "memory_growth.hpp"
#include "plain_loop.hpp"
#include "project/project.hpp"
#include "project/trace.hpp"
#include "render/production.hpp"
#include "render/production_gpu.hpp"
#include "render/production_target.hpp"
#include "render/production_worker.hpp"
#include "render_setup.hpp"
#include "support/gl_context.hpp"
#include "support/sanitized.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSampleViews = 4;  // views kept for the stage measurements
constexpr auto kSampleEvery = std::chrono::milliseconds(5);

using Options = bench::RenderOptions;

// The process's memory at one moment, or the most of it over a span.
struct Memory {
    long resident_kib = 0;
    long heap_kib = 0;  // allocated and not freed: every arena's chunks and the mmapped blocks
};

// The figures of one whole render, in seconds unless said otherwise.
struct RenderRun {
    std::size_t views = 0;
    double whole = 0;
    double cells = 0;      // from the start to the first atlas text: setup and the cell loop
    double finishing = 0;  // atlases, complete.json, the checks and promotion
    double cpu_cells = 0;  // the process's CPU seconds in setup and the cell loop
    double cpu_finishing = 0;
    double sampler_cpu = 0;  // the memory sampler's own CPU seconds, left out of cpu_cells and cpu_finishing
    Memory at_start;
    Memory held_with_atlases;             // in use as the descriptor is written: the atlases done, every cell PNG held
    Memory peak_loop;                     // the most memory sampled up to the first atlas text
    Memory peak;                          // ... and up to the end
    std::string peak_during;              // the status shown when the heap's peak was sampled
    std::vector<std::string> warnings;    // the worker's, as the editor keeps them
    std::uint64_t unlisted_warnings = 0;  // counted beyond what the editor's list keeps
    std::uint64_t pass_images_built = 0;  // by the worker, for the progress display
    std::uint64_t pass_images_taken = 0;  // by the display (or by the look as the atlases are done)
    fs::path result;                      // the promoted export set
    std::string error;
};

struct Bench {
    Options options;
    std::optional<fs::path> trace_file;
    std::unique_ptr<vtr::testing::GlContext> gl;
    render_job::RenderJob job;  // the project's body render
    std::string error;

    RenderRun main;                                                // the timed render
    std::vector<std::pair<std::uint32_t, RenderRun>> lower_rates;  // fps and render, for the memory fit
    bool warmed_up = false;
    double bare = 0;
    double resolve_per_view = 0;
    double encode_per_view = 0;
    double publish_per_view = 0;
    double kept_png_bytes = 0;  // every cell file of the run when its atlases begin
    std::vector<production::Buffers> samples;
};

Bench g;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Resident memory now, from /proc; 0 when it cannot be read.
long rss_kib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The kernel's own record of the process's peak resident memory (VmHWM), and
// its reset, so one phase's peak is not another's; 0 when unreadable.
long resident_high_water_kib() {
    long kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
        }
        std::fclose(f);
    }
    return kib;
}

void reset_high_water() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// The heap in use now, from glibc: what the allocator has handed out and
// not taken back. Unlike resident memory it leaves out the freed memory the
// allocator keeps and the pages it has not yet touched, so what a render
// holds for its views shows in it alone.
// Under AddressSanitizer its own allocator serves every allocation and
// glibc's count stays at zero, so the heap is not measured there.
#ifdef VTR_SANITIZED
constexpr bool kHeapMeasured = false;
#else
constexpr bool kHeapMeasured = true;
#endif

long heap_in_use_kib() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// The peaks of resident memory and of the heap in use since the last reset,
// sampled every few milliseconds on a thread of their own (the resident peak
// also from the kernel's own record).
class MemorySampler {
public:
    MemorySampler() : thread_([this] { run(); }) {}
    ~MemorySampler() {
        stop_ = true;
        thread_.join();
    }
    MemorySampler(const MemorySampler&) = delete;
    MemorySampler& operator=(const MemorySampler&) = delete;

    // Starts new peaks from the memory now, which it returns.
    Memory reset() {
        reset_high_water();
        const Memory now{rss_kib(), heap_in_use_kib()};
        resident_peak_ = now.resident_kib;
        heap_peak_ = now.heap_kib;
        raised_ = false;
        return now;
    }
    // The peaks so far, the memory now included.
    Memory peak() {
        sample();
        return {std::max(resident_peak_.load(), resident_high_water_kib()), heap_peak_.load()};
    }
    // Whether the heap's peak rose since the last call.
    bool raised() { return raised_.exchange(false); }

    // The CPU seconds the sampling thread has spent so far: mallinfo2 walks
    // every arena under its lock, a few per cent of a render's CPU, which the
    // figures of the render leave out.
    double cpu_seconds() const { return static_cast<double>(cpu_ns_.load()) * 1e-9; }

private:
    static std::int64_t thread_cpu_ns() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    void run() {
        while (!stop_) {
            const std::int64_t before = thread_cpu_ns();
            sample();
            cpu_ns_ += thread_cpu_ns() - before;
            std::this_thread::sleep_for(kSampleEvery);
        }
    }
    void sample() {
        raise(resident_peak_, rss_kib());
        if (raise(heap_peak_, heap_in_use_kib())) raised_ = true;
    }
    static bool raise(std::atomic<long>& peak, long now) {
        long seen = peak.load();
        while (now > seen) {
            if (peak.compare_exchange_weak(seen, now)) return true;
        }
        return false;
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> resident_peak_{0};
    std::atomic<long> heap_peak_{0};
    std::atomic<bool> raised_{false};
    std::atomic<std::int64_t> cpu_ns_{0};
    std::thread thread_;
};

// CPU seconds of every thread of the process so far, user and system.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

std::string load_average() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3) return "unknown";
    return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// The bytes of every cell PNG in the run folders under `output` (their
// checkpoint trees; the atlases beside them are not cells): what the worker
// holds in memory for the atlases once the cell loop is done. Called where
// the files stand still; a size that cannot be read is not counted.
double cell_png_bytes(const fs::path& output) {
    double total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code file_ec;
        const std::string path = it->path().string();
        if (!it->is_regular_file(file_ec) || it->path().extension() != ".png" ||
            path.find("/inprogress-") == std::string::npos || path.find("/checkpoint/") == std::string::npos)
            continue;
        const std::uintmax_t size = it->file_size(file_ec);
        if (!file_ec) total += static_cast<double>(size);
    }
    return total;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The project in OUTPUT and the render job the editor builds from it for its
// body of SEX (EditorApp::job_for). The editor is closed again once the job
// is made, so what the process holds before a render is the job, as it was
// when the job was made by hand, and the renders' added memory is their own.
std::string set_up(const Options& o) {
    if (Status prepared = bench::prepare_render_project(o, "render bench"); !prepared) return prepared.error();
    Result<std::unique_ptr<editor::EditorApp>> app = bench::open_in_editor(o);
    if (!app) return app.error();
    Result<render_job::RenderJob> job = (*app)->job_for(o.sex, false, 0);
    if (!job) return job.error();
    g.job = std::move(*job);
    return {};
}

// Where the cell loop ends: the first atlas text, which splits the timing.
struct LoopEnd {
    bool seen = false;
    double at = 0;   // seconds since the render's start
    double cpu = 0;  // the process's CPU seconds then
    double sampler_cpu = 0;
    Memory peak;
};

// What the worker's own thread takes as it writes the descriptor: every
// atlas is encoded and its encoders are gone, every cell PNG of the run is
// still held in memory and on disk, and nothing moves or frees them until the
// worker goes on, so the figures taken there do not depend on how the
// threads were scheduled (but for a pass image the GUI may be dropping that
// very moment: a few KiB at the test's small targets).
struct AtlasesDone {
    bool seen = false;
    Memory held;
    double counting = 0;      // seconds the look cost, left out of the timing
    double counting_cpu = 0;  // the process's CPU seconds it cost
};

// One whole render of `job`, started as the editor starts one
// (production::spawn_watched, which the editor's spawn_target is without a
// look) and serviced by the plain loop the way the editor's frame loop does
// it (bench::service_plainly: GPU requests as fast as they come, pass images
// taken at a display's rate, so the worker builds one only when the display
// has taken the last). A look on the
// worker's own thread notes the first atlas text and the descriptor's (see
// LoopEnd, AtlasesDone) and counts the pass images built; with `kept_pngs`
// the cell files are counted at the descriptor's. What the looks and the
// memory sampler cost is left out.
RenderRun render_once(const render_job::RenderJob& job, MemorySampler& memory, double* kept_pngs) {
    RenderRun out;
    // Memory freed by an earlier render goes back first, so this one's start is its own.
    ::malloc_trim(0);
    production::GpuRenderer gpu;
    out.at_start = memory.reset();
    const double cpu_start = cpu_seconds();
    const double sampler_start = memory.cpu_seconds();
    const Clock::time_point start = Clock::now();

    LoopEnd loop_end;
    AtlasesDone atlases_done;
    std::atomic<std::uint64_t> built{0};
    std::atomic<std::uint64_t> taken_by_look{0};
    const production::WorkerLook look = [&](const production::RenderEvent& e, const production::PreviewSlot& preview) {
        if (const auto* pass = std::get_if<production::RenderEvent::Progress>(&e.what); pass && pass->preview) ++built;
        const auto* status = std::get_if<production::RenderEvent::Status>(&e.what);
        if (!loop_end.seen && status != nullptr && status->text.starts_with("atlas")) {
            loop_end.seen = true;
            loop_end.at = since(start);
            loop_end.cpu = cpu_seconds();
            loop_end.sampler_cpu = memory.cpu_seconds();
            loop_end.peak = memory.peak();
        }
        if (!atlases_done.seen && status != nullptr && status->text.starts_with("atlas · ") &&
            status->text.ends_with(".vtda")) {
            atlases_done.seen = true;
            const Clock::time_point looking = Clock::now();
            const double cpu_looking = cpu_seconds();
            // A pass image still waiting for the display is the GUI's, and
            // whether one waits depends on timing: it is taken first.
            if (preview.take()) ++taken_by_look;
            atlases_done.held = Memory{rss_kib(), heap_in_use_kib()};
            if (kept_pngs) *kept_pngs = cell_png_bytes(job.output_dir);
            atlases_done.counting = since(looking);
            atlases_done.counting_cpu = cpu_seconds() - cpu_looking;
        }
    };
    production::RenderThread render = production::spawn_watched(job, std::nullopt, {}, look);

    render_job::RenderUiState ui;
    const bench::PlainLoopRun serviced =
        bench::service_plainly(gpu, render, ui, [&](const render_job::RenderUiState& now) {
            if (memory.raised()) out.peak_during = now.status;
        });
    const double sampler_end = memory.cpu_seconds();
    out.whole = since(start) - atlases_done.counting;
    const double cpu_end = cpu_seconds() - atlases_done.counting_cpu - (sampler_end - sampler_start);
    out.sampler_cpu = sampler_end - sampler_start;
    if (loop_end.seen) {
        out.cells = loop_end.at;
        out.cpu_cells = loop_end.cpu - cpu_start - (loop_end.sampler_cpu - sampler_start);
    } else {
        out.cells = out.whole;
        out.cpu_cells = cpu_end - cpu_start;
    }
    out.cpu_finishing = cpu_end - cpu_start - out.cpu_cells;
    out.finishing = out.whole - out.cells;
    gpu.destroy();
    out.peak = memory.peak();
    out.held_with_atlases = atlases_done.seen ? atlases_done.held : out.peak;
    out.peak_loop = loop_end.seen ? loop_end.peak : out.peak;
    if (!serviced.final || !std::holds_alternative<production::RenderEvent::Finished>(serviced.final->what)) {
        out.error = ui.error ? *ui.error : "render ended without result";
        return out;
    }
    out.pass_images_built = built.load();
    out.pass_images_taken = serviced.pass_images_taken + taken_by_look.load();
    out.views = ui.total / 6;
    out.warnings = ui.warnings;
    out.unlisted_warnings = ui.unlisted_warnings;
    out.result = ui.result.value_or(fs::path());
    return out;
}

MemorySampler& sampler() {
    static MemorySampler* once = new MemorySampler();
    return *once;
}

// One untimed render of the project at 1 fps, once, before any measured
// one: what the process sets up on its first render (the GL driver's shaders
// and threads, the allocator's arenas, the worker's pools) is paid here, so
// no measured render counts it as its own. Its result is removed again. The
// error of a failed render, else empty.
std::string warm_up() {
    if (g.warmed_up) return {};
    g.warmed_up = true;
    render_job::RenderJob job = g.job;
    job.fps = 1;
    const RenderRun run = render_once(job, sampler(), nullptr);
    std::error_code ec;
    if (!run.result.empty()) fs::remove_all(run.result, ec);
    return run.error;
}

// The frame rates below `fps` that the memory fit renders at: two thirds and
// one third of it, whole, distinct and at least 1, so the fit spans evenly
// spaced rates none above the timed one; one at 2 fps, none at 1 fps.
std::vector<std::uint32_t> rates_below(std::uint32_t fps) {
    std::vector<std::uint32_t> rates;
    for (const std::uint64_t rate : {std::uint64_t{fps} * 2 / 3, std::uint64_t{fps} / 3}) {
        if (rate >= 1 && rate < fps && (rates.empty() || rate != rates.back()))
            rates.push_back(static_cast<std::uint32_t>(rate));
    }
    return rates;
}

// The same project at the lower frame rates first, for the memory fit; their
// results are removed again so the timed render replaces nothing.
void BM_LowerRateRenders(benchmark::State& state) {
    if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
    if (const std::string error = warm_up(); !error.empty()) return state.SkipWithError(error.c_str());
    for (auto _ : state) {
        g.lower_rates.clear();
        for (const std::uint32_t fps : rates_below(g.job.fps)) {
            render_job::RenderJob job = g.job;
            job.fps = fps;
            RenderRun run = render_once(job, sampler(), nullptr);
            if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
            std::error_code ec;
            fs::remove_all(run.result, ec);
            g.lower_rates.emplace_back(fps, std::move(run));
        }
    }
    for (const auto& [fps, run] : g.lower_rates)
        state.counters[fmt::format("views_at_{}fps", fps)] = static_cast<double>(run.views);
}

// The whole render, timed and traced.
void BM_WholeRender(benchmark::State& state) {
    if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
    if (const std::string error = warm_up(); !error.empty()) return state.SkipWithError(error.c_str());
    for (auto _ : state) {
        if (g.trace_file) trace::start();
        g.main = render_once(g.job, sampler(), &g.kept_png_bytes);
        if (g.trace_file) {
            trace::stop();
            std::ofstream file(*g.trace_file, std::ios::binary | std::ios::trunc);
            file << trace::chrome_json();
            if (!file) std::fprintf(stderr, "trace %s not written\n", g.trace_file->c_str());
        }
        if (!g.main.error.empty()) return state.SkipWithError(g.main.error.c_str());
    }
    state.counters["views"] = static_cast<double>(g.main.views);
    state.counters["views_per_s"] = static_cast<double>(g.main.views) / g.main.whole;
    state.counters["peak_rss_MiB"] = static_cast<double>(g.main.peak.resident_kib) / 1024.0;
    state.counters["peak_heap_MiB"] = static_cast<double>(g.main.peak.heap_kib) / 1024.0;
}

// The views of the plan, their scenes built just ahead of the draws on a
// thread of their own, so no more than a few are held at once.
class SceneFeed {
public:
    explicit SceneFeed(const production::Contract& contract) {
        auto [tx, rx] = channel::bounded<Result<production::Scene>>(kAhead);
        scenes_ = std::move(rx);
        thread_ = std::thread([&contract, tx = std::move(tx)]() mutable {
            equipment::TextureCache cache;
            production::PoseCache pose;
            for (const production::Cell& cell : production::plan_cells(contract.plan)) {
                const std::string clip = contract.plan.clips[cell.clip].name;
                Result<production::Scene> scene = production::scene(
                    contract.job, clip, static_cast<float>(cell.frame) / static_cast<float>(contract.job.fps),
                    static_cast<float>(cell.pitch), static_cast<float>(cell.yaw), cache, pose);
                const bool ok = static_cast<bool>(scene);
                if (!tx.send(std::move(scene)) || !ok) return;
            }
        });
    }
    ~SceneFeed() {
        scenes_ = channel::Receiver<Result<production::Scene>>();
        thread_.join();
    }
    SceneFeed(const SceneFeed&) = delete;
    SceneFeed& operator=(const SceneFeed&) = delete;

    // The next view's scene, or none after the last.
    std::optional<Result<production::Scene>> next() { return scenes_.recv(); }

private:
    static constexpr std::size_t kAhead = 8;
    channel::Receiver<Result<production::Scene>> scenes_;
    std::thread thread_;
};

// The same views drawn and read back and nothing else, up to three pending.
void BM_BareDrawReadback(benchmark::State& state) {
    if (!g.error.empty() || g.main.views == 0) return state.SkipWithError("no whole render to compare with");
    Result<production::Contract> contract = production::contract(g.job);
    if (!contract) return state.SkipWithError(contract.error().c_str());
    std::size_t drawn = 0;
    for (auto _ : state) {
        production::GpuRenderer gpu;
        SceneFeed feed(*contract);
        std::deque<channel::Receiver<production::GpuReply>> answers;
        std::size_t failed = 0;
        auto take_oldest = [&] {
            std::optional<production::GpuReply> got = answers.front().recv();
            answers.pop_front();
            if (!got || !got->ok()) {
                ++failed;
            } else if (g.samples.size() < kSampleViews) {
                g.samples.push_back(std::move(**got));
            } else {
                // Handed back for the next read-backs, as the worker does.
                production::recycle_buffers(std::move(**got));
            }
        };
        const Clock::time_point start = Clock::now();
        while (std::optional<Result<production::Scene>> scene = feed.next()) {
            if (!*scene) return state.SkipWithError(scene->error().c_str());
            if (answers.size() >= production::kMaxPendingReadbacks) {
                if (!gpu.pending.empty()) gpu.complete_oldest();
                take_oldest();
            }
            auto [reply, answer] = channel::bounded<production::GpuReply>(1);
            gpu.submit(std::move(**scene), std::move(reply));
            answers.push_back(std::move(answer));
            ++drawn;
        }
        while (!gpu.pending.empty()) gpu.complete_oldest();
        while (!answers.empty()) take_oldest();
        g.bare = since(start);
        gpu.destroy();
        production::drop_recycled_buffers();
        if (failed != 0) return state.SkipWithError("a bare read-back failed");
    }
    state.counters["views_per_s"] = static_cast<double>(drawn) / g.bare;
    state.counters["whole_vs_bare"] = g.main.whole / g.bare;
}

// The worker's CPU stages on the sampled views.
void BM_Stages(benchmark::State& state) {
    if (g.samples.empty()) return state.SkipWithError("no sampled views");
    const render_job::RenderJob& job = g.job;
    // On the render's own disk, beside its result; removed again afterwards.
    const fs::path scratch = g.options.output / "stage-bench";
    const fs::path run = scratch / "inprogress-1-1-male-body";
    fs::remove_all(scratch);
    fs::create_directories(run);
    Result<resume::RunSession> session = resume::RunSession::fresh(run);
    if (!session) return state.SkipWithError(session.error().c_str());
    std::size_t published = 0;
    for (auto _ : state) {
        double resolve_s = 0, encode_s = 0, publish_s = 0;
        for (const production::Buffers& buffers : g.samples) {
            Clock::time_point t = Clock::now();
            Result<std::vector<std::uint8_t>> detail = production::detail_map(buffers);
            Result<production::Target> target =
                production::resolve(buffers, *detail, job.target_width, job.target_height);
            if (!target) return state.SkipWithError(target.error().c_str());
            if (!job.semi_transparency) production::binarize_alpha(*target);
            resolve_s += since(t);

            t = Clock::now();
            std::vector<Result<std::vector<std::uint8_t>>> pngs = production::encode_cell_pngs(*target, job.depth);
            encode_s += since(t);

            t = Clock::now();
            for (const Result<std::vector<std::uint8_t>>& png : pngs) {
                if (!png) return state.SkipWithError(png.error().c_str());
                Result<std::string> digest = session->publish("cells/" + std::to_string(published++) + ".png", *png);
                if (!digest) return state.SkipWithError(digest.error().c_str());
            }
            publish_s += since(t);
        }
        const double n = static_cast<double>(g.samples.size());
        g.resolve_per_view = resolve_s / n;
        g.encode_per_view = encode_s / n;
        g.publish_per_view = publish_s / n;
    }
    session = Err(std::string());
    fs::remove_all(scratch);
    state.counters["resolve_ms"] = g.resolve_per_view * 1e3;
    state.counters["encode_ms"] = g.encode_per_view * 1e3;
    state.counters["publish_ms"] = g.publish_per_view * 1e3;
}

// The diffuse cells of the finished set, and how many of them reach the cell's
// edge with a covered pixel: views the framing cut off. Only the diffuse
// atlas is decoded. None when the set does not load.
std::optional<std::pair<std::size_t, std::size_t>> cells_at_the_edge(const fs::path& result) {
    export_set::ExportResult<atlas::AtlasSet> set = atlas::AtlasSet::open_run(result);
    if (!set) return std::nullopt;
    export_set::ExportResult<std::vector<std::uint8_t>> png = set->read_map(export_set::MapKind::Diffuse);
    if (!png) return std::nullopt;
    export_set::ExportResult<DepthFormat> depth = set->vtda.depth_format();
    if (!depth) return std::nullopt;
    export_set::ExportResult<export_set::MapImage> image =
        export_set::decode_map_sized(*png, static_cast<std::uint8_t>(export_set::MapKind::Diffuse), set->layout.width,
                                     set->layout.height, static_cast<std::uint32_t>(atlas::MAX_ATLAS_SIDE), *depth);
    if (!image) return std::nullopt;
    atlas::LoadedAtlas loaded{set->vtda, set->folder, set->layout, {}, {}};
    loaded.maps.emplace("diffuse", std::move(*image));

    std::size_t all = 0, cut = 0;
    for (const export_set::VtdaClip& clip : loaded.vtda.clips) {
        for (const export_set::VtdaFrame& frame : clip.frames) {
            for (const export_set::VtdaView& view : frame.views) {
                export_set::ExportResult<export_set::MapImage> cell =
                    loaded.cell(clip.token, frame.index, view.pitch, view.yaw, export_set::MapKind::Diffuse);
                if (!cell) return std::nullopt;
                const auto* rgba = std::get_if<export_set::Rgba8Image>(&*cell);
                if (rgba == nullptr) return std::nullopt;
                const auto covered = [&](std::uint32_t x, std::uint32_t y) {
                    return rgba->bytes[(std::size_t{y} * rgba->width + x) * 4 + 3] != 0;
                };
                bool edge = false;
                for (std::uint32_t x = 0; x < rgba->width; ++x)
                    edge = edge || covered(x, 0) || covered(x, rgba->height - 1);
                for (std::uint32_t y = 0; y < rgba->height; ++y)
                    edge = edge || covered(0, y) || covered(rgba->width - 1, y);
                ++all;
                cut += edge ? 1 : 0;
            }
        }
    }
    return std::pair{cut, all};
}

// Whether `folder` is missing or empty, so what a failed set-up puts there is
// its own to remove.
bool missing_or_empty(const fs::path& folder) {
    std::error_code ec;
    return !fs::exists(folder, ec) || (fs::is_directory(folder, ec) && fs::is_empty(folder, ec));
}

// Leaves `folder` as it was found: absent, or empty.
void remove_set_up(const fs::path& folder, bool existed) {
    std::error_code ec;
    if (!existed) {
        fs::remove_all(folder, ec);
        return;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

// Takes "--trace FILE" or "--trace=FILE" out of the benchmark's flags.
std::vector<char*> take_trace_flag(int argc, char** argv, std::optional<fs::path>& trace_file) {
    if (const char* env = std::getenv("VTR_TRACE"); env != nullptr && *env != '\0') trace_file = env;
    std::vector<char*> rest = {argv[0]};
    for (int i = 6; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
            trace_file = argv[++i];
        } else if (std::strncmp(argv[i], "--trace=", 8) == 0) {
            trace_file = argv[i] + 8;
        } else {
            rest.push_back(argv[i]);
        }
    }
    return rest;
}

// What a render holds at once in each phase, from its target size and its
// views: the inputs of the memory aims, in MiB.
struct MemoryAim {
    double kept = 0;          // every cell PNG of the run, held for the atlases
    double views = 0;         // the views rendered
    double readback_set = 0;  // one view at 8x the target: three RGBA8 maps and float depth
    double atlas_rows = 0;    // a frame row of each of the four atlases, encoded while the cells render

    // The cell loop: the records of every view so far, the read-back sets and the atlas rows.
    double loop() const {
        return kept + views * kLoopRecordKib / 1024.0 + kLoopSets * readback_set + atlas_rows + kFixedMib;
    }
    // The finishing: the records of every view with the descriptor parsed
    // back for the checks, beside the renderer's framebuffer and pixel-pack
    // sets; the copies, pass images and atlas rows are gone by then.
    double finishing() const {
        return kept + views * kFinishingRecordKib / 1024.0 + kFinishingSets * readback_set + kFixedMib;
    }

    // What the worker keeps of each view beside its PNGs: through the cell
    // loop its four files' planned paths and their digests in its maps, in
    // the finishing also the view's entries in the descriptor it reads back
    // (8x8 targets, where nothing else grows with the views, show 3.1 and
    // 7.5 to 9.7 KiB a view on the sample bodies).
    static constexpr double kLoopRecordKib = 4;
    static constexpr double kFinishingRecordKib = 10;
    // The framebuffer (three RGBA8 textures and a 24-bit depth buffer of 4
    // bytes a pixel) and the pixel-pack sets.
    static constexpr double kFinishingSets =
        1.0 + static_cast<double>(std::tuple_size_v<decltype(production::GpuRenderer::pbo_sets)>);
    // ... with a copy for every view in flight (one is made only when no
    // freed copy is at hand, so never more than there are views in flight),
    // and two pass images of 4 bytes a pixel: the one waiting for the
    // display and the one being built.
    static constexpr double kLoopSets = kFinishingSets + static_cast<double>(production::kMaxPendingReadbacks) + 0.5;
    // The body's scenes and textures, the worker's pools and the driver's
    // state of one renderer: 2 to 3 MiB at 8x8 on the sample bodies, with
    // room for a body with larger textures.
    static constexpr double kFixedMib = 8;
};

MemoryAim memory_aim(const render_job::RenderJob& job, std::size_t views, double kept_png_bytes) {
    constexpr double kMib = 1024.0 * 1024.0;
    const double pixels = static_cast<double>(job.target_width) * job.target_height;
    const double highres = pixels * production::kHighresScale * production::kHighresScale;
    const double row_pixel = 3 * 4 + static_cast<double>(job.depth.bytes_per_pixel());
    return MemoryAim{kept_png_bytes / kMib, static_cast<double>(views),
                     highres * static_cast<double>(3 * 4 + sizeof(float)) / kMib,
                     atlas::COLUMNS * pixels * row_pixel / kMib};
}

// The slope of what each render added over its views, from `start` to
// `peak`, for every render of the fit.
std::optional<double> fitted(const std::vector<const RenderRun*>& runs, long Memory::*figure, Memory RenderRun::*peak) {
    std::vector<bench::RenderMemory> points;
    for (const RenderRun* run : runs) points.push_back({run->views, run->at_start.*figure, (run->*peak).*figure});
    return bench::growth_per_view(points);
}

void print_memory() {
    constexpr double kKib = 1024.0;
    const RenderRun& m = g.main;
    const double views = static_cast<double>(m.views);
    std::printf(
        "peak resident memory       %.1f MiB through the cell loop, %.1f MiB with the finishing "
        "(the process's own peak %.1f MiB at the end)\n",
        static_cast<double>(m.peak_loop.resident_kib) / kKib, static_cast<double>(m.peak.resident_kib) / kKib,
        static_cast<double>(peak_rss_kib()) / kKib);
    std::printf("peak heap in use           %.1f MiB through the cell loop, %.1f MiB with the finishing\n",
                static_cast<double>(m.peak_loop.heap_kib) / kKib, static_cast<double>(m.peak.heap_kib) / kKib);
    const MemoryAim aim = memory_aim(g.job, m.views, g.kept_png_bytes);
    const auto added = [](const Memory& peak, const Memory& start, long Memory::*figure) {
        return static_cast<double>(peak.*figure - start.*figure) / kKib;
    };
    std::printf(
        "memory added               heap %.1f MiB through the cell loop, %.1f MiB with the finishing "
        "(resident %.1f and %.1f MiB); aim: at most %.1f and %.1f MiB\n",
        added(m.peak_loop, m.at_start, &Memory::heap_kib), added(m.peak, m.at_start, &Memory::heap_kib),
        added(m.peak_loop, m.at_start, &Memory::resident_kib), added(m.peak, m.at_start, &Memory::resident_kib),
        aim.loop(), std::max(aim.loop(), aim.finishing()));
    std::printf(
        "  aim of the cell loop     %.1f MiB: kept PNGs %.1f + records %.1f (%.0f KiB a view) + %.1f read-back sets "
        "of %.1f (the framebuffer, %zu pixel-pack sets, %zu copies in flight, 2 pass images) + atlas rows %.1f "
        "+ fixed %.1f\n",
        aim.loop(), aim.kept, aim.views * MemoryAim::kLoopRecordKib / 1024.0, MemoryAim::kLoopRecordKib,
        MemoryAim::kLoopSets, aim.readback_set, std::tuple_size_v<decltype(production::GpuRenderer::pbo_sets)>,
        production::kMaxPendingReadbacks, aim.atlas_rows, MemoryAim::kFixedMib);
    std::printf(
        "  aim of the finishing     %.1f MiB: kept PNGs %.1f + records %.1f (%.0f KiB a view) + %.0f read-back sets "
        "of %.1f (the framebuffer and the pixel-pack sets) + fixed %.1f\n",
        aim.finishing(), aim.kept, aim.views * MemoryAim::kFinishingRecordKib / 1024.0, MemoryAim::kFinishingRecordKib,
        MemoryAim::kFinishingSets, aim.readback_set, MemoryAim::kFixedMib);
    std::printf("highest heap seen during   \"%s\"\n", m.peak_during.c_str());

    // Renders of the same project that differ only in their frame rate, and
    // so in their views: the slope of what each added over its views.
    std::vector<const RenderRun*> runs = {&m};
    std::string fit = fmt::format("{} fps, {} views", g.job.fps, m.views);
    for (const auto& [fps, run] : g.lower_rates) {
        runs.push_back(&run);
        fit += fmt::format("; {} fps, {} views", fps, run.views);
    }
    if (g.lower_rates.empty()) {
        std::printf("memory growth per view     (no whole frame rate below %u fps to fit against)\n", g.job.fps);
        return;
    }
    // The fit depends on the runs' views alone, so every figure has one or none does.
    const std::optional<double> held = fitted(runs, &Memory::heap_kib, &RenderRun::held_with_atlases);
    const std::optional<double> heap_loop = fitted(runs, &Memory::heap_kib, &RenderRun::peak_loop);
    const std::optional<double> heap_whole = fitted(runs, &Memory::heap_kib, &RenderRun::peak);
    if (!held) {
        std::printf("memory growth per view     (the views do not change with the frame rate: %s)\n", fit.c_str());
        return;
    }
    // Resident memory's slope is not given: what the allocator keeps after
    // a free differs by megabytes from render to render, so its slope is
    // noise of either sign beside the few KiB a view adds.
    if (!kHeapMeasured) {
        std::printf(
            "memory growth per view     heap not measured (AddressSanitizer's allocator) "
            "(fit of %s; kept PNGs %.1f KiB/view)\n",
            fit.c_str(), g.kept_png_bytes / views / kKib);
        return;
    }
    std::printf(
        "memory growth per view     heap held with the atlases done %.1f KiB; at its sampled peaks %.1f KiB "
        "through the cell loop, %.1f KiB with the finishing (fit of %s; kept PNGs %.1f KiB/view)\n",
        *held, *heap_loop, *heap_whole, fit.c_str(), g.kept_png_bytes / views / kKib);
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::parse_render_options(argc, argv, g.options)) {
        std::fprintf(stderr, "usage: %s MODEL WIDTHxHEIGHT FPS male|female OUTPUT [--trace FILE] [benchmark flags]\n",
                     argv[0]);
        return 2;
    }
    std::vector<char*> bench_argv = take_trace_flag(argc, argv, g.trace_file);
    const std::string load_at_start = load_average();
    std::string why;
    g.gl = vtr::testing::GlContext::create(&why);
    if (!g.gl) {
        g.error = "no OpenGL context: " + why;
    } else {
        const bool fresh = missing_or_empty(g.options.output);
        std::error_code ec;
        const bool existed = fs::exists(g.options.output, ec);
        g.error = set_up(g.options);
        if (!g.error.empty() && fresh) remove_set_up(g.options.output, existed);
    }
    if (!g.error.empty()) std::fprintf(stderr, "%s\n", g.error.c_str());

    int bench_argc = static_cast<int>(bench_argv.size());
    benchmark::RegisterBenchmark("LowerRateRenders", BM_LowerRateRenders)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("WholeRender", BM_WholeRender)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark("BareDrawReadback", BM_BareDrawReadback)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Stages", BM_Stages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&bench_argc, bench_argv.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const RenderRun& m = g.main;
    if (m.views == 0 || g.bare == 0) return 1;
    const double per_view_bare = g.bare / static_cast<double>(m.views);
    std::printf("\n%s, %s, target %ux%u, %u fps, %s, on %u cores (%s)\n", g.options.model.filename().c_str(),
                sex_name(g.options.sex).data(), g.options.width, g.options.height, g.options.fps,
                g.options.output.c_str(), std::thread::hardware_concurrency(), g.gl->renderer().c_str());
    std::printf("load average               %s at the start, %s at the end\n", load_at_start.c_str(),
                load_average().c_str());
    std::printf("views                      %zu\n", m.views);
    std::printf("whole render               %.2f s, %.1f views/s\n", m.whole, static_cast<double>(m.views) / m.whole);
    std::printf("  setup and cell loop      %.2f s (%.3f of the bare draw and read-back)\n", m.cells, m.cells / g.bare);
    std::printf("  atlases, checks, promote %.2f s\n", m.finishing);
    std::printf("bare draw and read-back    %.2f s, %.2f ms/view\n", g.bare, per_view_bare * 1e3);
    std::printf("resolve                    %.2f ms/view\n", g.resolve_per_view * 1e3);
    std::printf("encoding                   %.2f ms/view\n", g.encode_per_view * 1e3);
    std::printf("publication                %.2f ms/view\n", g.publish_per_view * 1e3);
    std::printf("whole_vs_bare              %.3f (aim: below 1.3)\n", m.whole / g.bare);
    std::printf("loop_vs_bare               %.3f\n", m.cells / g.bare);
    std::printf("finishing share            %.1f %% of the whole (aim: at most 10 %%)\n",
                100.0 * m.finishing / m.whole);
    std::printf("cores used                 %.2f in the loop, %.2f in the finishing\n",
                m.cells > 0 ? m.cpu_cells / m.cells : 0.0, m.finishing > 0 ? m.cpu_finishing / m.finishing : 0.0);
    std::printf("CPU per view               %.2f ms in the loop, %.2f ms with the finishing\n",
                m.cpu_cells / static_cast<double>(m.views) * 1e3,
                (m.cpu_cells + m.cpu_finishing) / static_cast<double>(m.views) * 1e3);
    const double process_cpu = m.cpu_cells + m.cpu_finishing + m.sampler_cpu;
    std::printf("memory sampler             %.2f s CPU, %.1f %% of the process's, left out of the figures above\n",
                m.sampler_cpu, process_cpu > 0 ? 100.0 * m.sampler_cpu / process_cpu : 0.0);
    // The worker builds a pass image only once the display took the last:
    // one more than it took may wait unseen when the render ends.
    std::printf("pass images                %llu built, %llu taken by the display\n",
                static_cast<unsigned long long>(m.pass_images_built),
                static_cast<unsigned long long>(m.pass_images_taken));
    print_memory();
    const CameraFraming& framing = g.job.framing;
    std::printf("framing                    %.3f m tall around %.3f m\n", framing.height_milli / 1000.0,
                framing.center_y_milli / 1000.0);
    g.samples.clear();
    if (const auto edge = cells_at_the_edge(m.result)) {
        std::printf("cells reaching the edge    %zu of %zu\n", edge->first, edge->second);
    } else {
        std::printf("cells reaching the edge    (the result does not load)\n");
    }
    // Every warning the worker sent, as the editor's list keeps and counts them.
    constexpr std::size_t kShownWarnings = 20;
    const std::uint64_t all_warnings = m.warnings.size() + m.unlisted_warnings;
    std::printf("worker warnings            %llu\n", static_cast<unsigned long long>(all_warnings));
    for (std::size_t i = 0; i < m.warnings.size() && i < kShownWarnings; ++i)
        std::printf("  %s\n", m.warnings[i].c_str());
    if (all_warnings > kShownWarnings)
        std::printf("  ... and %llu more\n", static_cast<unsigned long long>(all_warnings - kShownWarnings));
    if (g.trace_file) std::printf("trace                      %s\n", g.trace_file->c_str());
    return 0;
}
