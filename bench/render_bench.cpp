// A whole body render through the real worker and GPU renderer, off-screen:
//
//   bench_render_bench MODEL WIDTHxHEIGHT FPS SEX OUTPUT [benchmark flags]
//
// sets up a project in OUTPUT (the model copied in as its body of SEX, the
// given target and frame rate, the framing fitted to the body as a new
// project's is; a failed set-up leaves a missing or empty OUTPUT as it was),
// renders the body set to its promoted result
// the way the editor's frame loop services the worker, and then, in the same
// run, measures a bare draw and read-back of the same views and the worker's
// stages on a sample of views: resolve (detail map, 8x8 resolve, binary
// alpha), encoding (the four PNGs) and publication (the four checkpoint files
// with their journal lines, synchronised). Prints the core count, views per
// second, the time of each stage per view, the peak resident memory, and
//   whole_vs_bare  the whole render's time / the bare draw and read-back's time
// (also split at the first atlas text into the cell loop and the finishing),
// whose aim is below 1.3 at the default 92x128 target: the worker's CPU work
// hidden behind the GPU's. llvmpipe draws on the same cores, so this is a
// figure, not a limit. Also printed: the cores the process kept busy on
// average in the loop and in the finishing (its CPU time over the wall time),
// the finishing's share of the whole, and the resident memory the render
// added per view, beside the cell PNGs it keeps (whose aim is at most those
// bytes plus 64 MiB). Then the framing and the worker's warnings (depth
// clamping among them) follow.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/session.hpp"
#include "character/preview.hpp"
#include "exportset/atlas.hpp"
#include "exportset/resume.hpp"
#include "project/digest.hpp"
#include "project/project.hpp"
#include "render/production.hpp"
#include "render/production_gpu.hpp"
#include "render/production_target.hpp"
#include "render/production_worker.hpp"
#include "render_setup.hpp"
#include "support/gl_context.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSampleViews = 12;  // views kept for the stage measurements

using Options = bench::RenderOptions;

struct Bench {
    Options options;
    std::unique_ptr<vtr::testing::GlContext> gl;
    render_job::RenderJob job;  // the project's body render
    std::string error;

    // Figures of the run, in seconds unless said otherwise.
    std::size_t views = 0;
    double whole = 0;
    double cells = 0;      // from the start to the first atlas text: setup and the cell loop
    double finishing = 0;  // atlases, complete.json, the checks and promotion
    double bare = 0;
    double resolve_per_view = 0;
    double encode_per_view = 0;
    double publish_per_view = 0;
    long peak_after_render_kib = 0;
    long peak_before_atlases_kib = 0;  // the cell loop's peak
    long rss_at_start_kib = 0;         // resident before the render began
    double cpu_cells = 0;              // the process's CPU seconds in setup and the cell loop
    double cpu_finishing = 0;          // ... and in the finishing
    double kept_png_bytes = 0;         // every cell file of the run when its atlases begin
    long highest_seen_kib = 0;         // the most resident memory a frame of the loop saw
    std::string highest_seen_during;   // the status shown at that frame
    std::vector<production::Buffers> samples;
    std::vector<std::string> warnings;  // the worker's, as the editor keeps them
    fs::path result;                     // the promoted export set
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

// CPU seconds of every thread of the process so far, user and system.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// The bytes of every cell PNG in the run folders under `output`: what the
// worker holds in memory for the atlases once the cell loop is done.
double cell_png_bytes(const fs::path& output) {
    double total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".png" &&
            it->path().string().find("/inprogress-") != std::string::npos) {
            total += static_cast<double>(it->file_size(ec));
        }
    }
    return total;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The project in OUTPUT and the render job the editor would build from it.
std::string set_up(const Options& o) {
    Result<bench::RenderProject> prepared = bench::prepare_render_project(o, "render bench");
    if (!prepared) return prepared.error();
    const ProjectFile& p = prepared->opened.project;
    const std::string& relative = prepared->relative;
    Result<std::string> sha = digest::sha256_file(o.output / relative, std::uint64_t{1} << 30);
    if (!sha) return sha.error();
    render_job::RenderJob& job = g.job;
    job.body = std::move(prepared->body);
    job.sex = o.sex;
    job.output_dir = o.output / p.output_directory;
    job.project_id = p.id;
    job.project_name = p.name;
    job.body_model = {relative, *sha};
    job.framing = p.render.framing[o.sex == "male" ? 0 : 1];
    job.target_width = o.width;
    job.target_height = o.height;
    job.fps = o.fps;
    job.depth = DepthFormat{p.render.depth_encoding, p.render.depth_bits};
    job.trim = p.render.trim_body;
    job.semi_transparency = p.render.semi_transparency_body;
    return {};
}

// The whole render, serviced the way the editor's frame loop does it.
void BM_WholeRender(benchmark::State& state) {
    if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
    for (auto _ : state) {
        production::GpuRenderer gpu;
        g.rss_at_start_kib = rss_kib();
        const double cpu_start = cpu_seconds();
        double cpu_at_atlas = 0;
        double excluded = 0, excluded_cpu = 0;
        const Clock::time_point start = Clock::now();
        production::RenderThread thread = production::spawn_target(g.job, std::nullopt, {});
        std::optional<production::RenderEvent> final;
        render_job::RenderUiState ui;
        std::optional<double> atlas_at;
        for (;;) {
            production::service_frame(gpu, &thread.requests, true);
            (void)thread.preview.take();
            const bool finished = thread.finished->load();
            for (production::RenderEvent& e : thread.mailbox.drain()) {
                if (e.is_final()) final = e;
                ui.apply(std::move(e));
            }
            if (!atlas_at && ui.status.starts_with("atlas")) {
                atlas_at = since(start);
                cpu_at_atlas = cpu_seconds();
                g.peak_before_atlases_kib = peak_rss_kib();
                // Counted outside the timed render.
                const Clock::time_point counting = Clock::now();
                const double cpu_counting = cpu_seconds();
                g.kept_png_bytes = cell_png_bytes(g.job.output_dir);
                excluded = since(counting);
                excluded_cpu = cpu_seconds() - cpu_counting;
            }
            if (const long resident = rss_kib(); resident > g.highest_seen_kib) {
                g.highest_seen_kib = resident;
                g.highest_seen_during = ui.status;
            }
            if (finished) break;
            // A frame loop without vsync that still yields the cores between
            // frames, as a window's event wait would.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        g.whole = since(start) - excluded;
        const double cpu_end = cpu_seconds() - excluded_cpu;
        if (!atlas_at) cpu_at_atlas = cpu_end;
        g.cpu_cells = cpu_at_atlas - cpu_start;
        g.cpu_finishing = cpu_end - cpu_at_atlas;
        g.cells = atlas_at.value_or(g.whole);
        g.finishing = g.whole - g.cells;
        gpu.destroy();
        g.peak_after_render_kib = peak_rss_kib();
        if (!final || !std::holds_alternative<production::RenderEvent::Finished>(final->what)) {
            const std::string why = ui.error ? *ui.error : "render ended without result";
            return state.SkipWithError(why.c_str());
        }
        g.views = ui.total / 6;
        g.warnings = ui.warnings;
        g.result = ui.result.value_or(fs::path());
    }
    state.counters["views"] = static_cast<double>(g.views);
    state.counters["views_per_s"] = static_cast<double>(g.views) / g.whole;
    state.counters["peak_rss_MiB"] = static_cast<double>(g.peak_after_render_kib) / 1024.0;
}

// The same views drawn and read back and nothing else, up to three pending.
void BM_BareDrawReadback(benchmark::State& state) {
    if (!g.error.empty() || g.views == 0) return state.SkipWithError("no whole render to compare with");
    Result<production::Contract> contract = production::contract(g.job);
    if (!contract) return state.SkipWithError(contract.error().c_str());
    // Scenes are built beforehand: only the GPU's part is timed.
    std::vector<production::Scene> scenes;
    equipment::TextureCache cache;
    for (const production::Cell& cell : production::plan_cells(contract->plan)) {
        const std::string clip = contract->plan.clips[cell.clip].name;
        Result<production::Scene> scene = production::scene(
            contract->job, clip, static_cast<float>(cell.frame) / static_cast<float>(contract->job.fps),
            static_cast<float>(cell.pitch), static_cast<float>(cell.yaw), cache);
        if (!scene) return state.SkipWithError(scene.error().c_str());
        scenes.push_back(std::move(*scene));
    }
    for (auto _ : state) {
        production::GpuRenderer gpu;
        std::deque<channel::Receiver<production::GpuReply>> answers;
        std::size_t failed = 0;
        auto take_oldest = [&] {
            std::optional<production::GpuReply> got = answers.front().recv();
            answers.pop_front();
            if (!got || !got->ok()) {
                ++failed;
            } else if (g.samples.size() < kSampleViews) {
                g.samples.push_back(std::move(**got));
            }
        };
        const Clock::time_point start = Clock::now();
        for (production::Scene& scene : scenes) {
            if (answers.size() >= production::kMaxPendingReadbacks) {
                if (!gpu.pending.empty()) gpu.complete_oldest();
                take_oldest();
            }
            auto [reply, answer] = channel::bounded<production::GpuReply>(1);
            gpu.submit(std::move(scene), std::move(reply));
            answers.push_back(std::move(answer));
        }
        while (!gpu.pending.empty()) gpu.complete_oldest();
        while (!answers.empty()) take_oldest();
        g.bare = since(start);
        gpu.destroy();
        if (failed != 0) return state.SkipWithError("a bare read-back failed");
    }
    state.counters["views_per_s"] = static_cast<double>(scenes.size()) / g.bare;
    state.counters["whole_vs_bare"] = g.whole / g.bare;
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
            Result<production::Target> target = production::resolve(buffers, *detail, job.target_width, job.target_height);
            if (!target) return state.SkipWithError(target.error().c_str());
            if (!job.semi_transparency) production::binarize_alpha(*target);
            resolve_s += since(t);

            t = Clock::now();
            std::vector<std::vector<std::uint8_t>> pngs;
            pngs.push_back(*production::encode_rgba_png(target->diffuse, target->width, target->height, true));
            pngs.push_back(*production::encode_depth_png_fmt(target->width, target->height,
                                                             production::depth_samples(*target), job.depth));
            pngs.push_back(*production::encode_rgba_png(target->normal, target->width, target->height, false));
            pngs.push_back(*production::encode_rgba_png(target->specular, target->width, target->height, false));
            encode_s += since(t);

            t = Clock::now();
            for (const std::vector<std::uint8_t>& png : pngs) {
                Result<std::string> digest = session->publish("cells/" + std::to_string(published++) + ".png", png);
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
// edge with a covered pixel: views the framing cut off. None when the set
// does not load.
std::optional<std::pair<std::size_t, std::size_t>> cells_at_the_edge(const fs::path& result) {
    export_set::ExportResult<atlas::AtlasSet> set = atlas::AtlasSet::open_run(result);
    if (!set) return std::nullopt;
    export_set::ExportResult<atlas::LoadedAtlas> loaded = set->load();
    if (!loaded) return std::nullopt;
    std::size_t all = 0, cut = 0;
    for (const export_set::VtdaClip& clip : loaded->vtda.clips) {
        for (const export_set::VtdaFrame& frame : clip.frames) {
            for (const export_set::VtdaView& view : frame.views) {
                export_set::ExportResult<export_set::MapImage> cell =
                    loaded->cell(clip.token, frame.index, view.pitch, view.yaw, export_set::MapKind::Diffuse);
                if (!cell) return std::nullopt;
                const auto* image = std::get_if<export_set::Rgba8Image>(&*cell);
                if (image == nullptr) return std::nullopt;
                const auto covered = [&](std::uint32_t x, std::uint32_t y) {
                    return image->bytes[(std::size_t{y} * image->width + x) * 4 + 3] != 0;
                };
                bool edge = false;
                for (std::uint32_t x = 0; x < image->width; ++x)
                    edge = edge || covered(x, 0) || covered(x, image->height - 1);
                for (std::uint32_t y = 0; y < image->height; ++y)
                    edge = edge || covered(0, y) || covered(image->width - 1, y);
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

}  // namespace

int main(int argc, char** argv) {
    if (!bench::parse_render_options(argc, argv, g.options)) {
        std::fprintf(stderr, "usage: %s MODEL WIDTHxHEIGHT FPS male|female OUTPUT [benchmark flags]\n", argv[0]);
        return 2;
    }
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

    int bench_argc = argc - 5;
    std::vector<char*> bench_argv = {argv[0]};
    for (int i = 6; i < argc; ++i) bench_argv.push_back(argv[i]);
    benchmark::RegisterBenchmark("WholeRender", BM_WholeRender)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark("BareDrawReadback", BM_BareDrawReadback)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark("Stages", BM_Stages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&bench_argc, bench_argv.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (g.views == 0 || g.bare == 0) return 1;
    const double per_view_bare = g.bare / static_cast<double>(g.views);
    std::printf("\n%s, %s, target %ux%u, %u fps, %s, on %u cores (%s)\n", g.options.model.filename().c_str(),
                g.options.sex.c_str(), g.options.width, g.options.height, g.options.fps,
                g.options.output.c_str(), std::thread::hardware_concurrency(), g.gl->renderer().c_str());
    std::printf("views                      %zu\n", g.views);
    std::printf("whole render               %.2f s, %.1f views/s\n", g.whole, static_cast<double>(g.views) / g.whole);
    std::printf("  setup and cell loop      %.2f s (%.3f of the bare draw and read-back)\n", g.cells, g.cells / g.bare);
    std::printf("  atlases, checks, promote %.2f s\n", g.finishing);
    std::printf("bare draw and read-back    %.2f s, %.2f ms/view\n", g.bare, per_view_bare * 1e3);
    std::printf("resolve                    %.2f ms/view\n", g.resolve_per_view * 1e3);
    std::printf("encoding                   %.2f ms/view\n", g.encode_per_view * 1e3);
    std::printf("publication                %.2f ms/view\n", g.publish_per_view * 1e3);
    std::printf("peak resident memory       %.1f MiB through the cell loop, %.1f MiB after the render, %.1f MiB at the end\n",
                static_cast<double>(g.peak_before_atlases_kib) / 1024.0,
                static_cast<double>(g.peak_after_render_kib) / 1024.0, static_cast<double>(peak_rss_kib()) / 1024.0);
    std::printf("whole_vs_bare              %.3f (aim: below 1.3)\n", g.whole / g.bare);
    std::printf("loop_vs_bare               %.3f\n", g.cells / g.bare);
    std::printf("finishing share            %.1f %% of the whole (aim: at most 10 %%)\n", 100.0 * g.finishing / g.whole);
    std::printf("cores used                 %.2f in the loop, %.2f in the finishing\n",
                g.cells > 0 ? g.cpu_cells / g.cells : 0.0, g.finishing > 0 ? g.cpu_finishing / g.finishing : 0.0);
    const double views = static_cast<double>(g.views);
    const double added_loop = static_cast<double>(g.peak_before_atlases_kib - g.rss_at_start_kib);
    const double added_all = static_cast<double>(g.peak_after_render_kib - g.rss_at_start_kib);
    const double kept_mib = g.kept_png_bytes / (1024.0 * 1024.0);
    std::printf("memory per view            %.1f KiB through the cell loop, %.1f KiB with the finishing "
                "(kept PNGs %.1f KiB/view)\n",
                added_loop / views, added_all / views, g.kept_png_bytes / views / 1024.0);
    std::printf("memory added               %.1f MiB peak; aim: kept PNGs %.1f MiB + 64 MiB = %.1f MiB\n",
                added_all / 1024.0, kept_mib, kept_mib + 64.0);
    std::printf("highest memory seen        %.1f MiB, during \"%s\"\n", static_cast<double>(g.highest_seen_kib) / 1024.0,
                g.highest_seen_during.c_str());
    const CameraFraming& framing = g.job.framing;
    std::printf("framing                    %.3f m tall around %.3f m\n",
                framing.height_milli / 1000.0, framing.center_y_milli / 1000.0);
    if (const auto edge = cells_at_the_edge(g.result)) {
        std::printf("cells reaching the edge    %zu of %zu\n", edge->first, edge->second);
    } else {
        std::printf("cells reaching the edge    (the result does not load)\n");
    }
    // Each view's warning may be replaced by its progress before a frame takes
    // it; the worker's summary after the cell loop is kept.
    constexpr std::size_t kShownWarnings = 20;
    std::printf("worker warnings            %zu\n", g.warnings.size());
    for (std::size_t i = 0; i < g.warnings.size() && i < kShownWarnings; ++i)
        std::printf("  %s\n", g.warnings[i].c_str());
    if (g.warnings.size() > kShownWarnings) std::printf("  ... and %zu more\n", g.warnings.size() - kShownWarnings);
    g.samples.clear();
    return 0;
}
