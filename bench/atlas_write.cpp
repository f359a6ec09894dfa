// Writing atlases from a run's cells.
//
// BM_EncodeAtlasVsWholeImage: one atlas streamed shelf by shelf from cells
// held in memory (hash, decode, copy, filter, deflate) against one libspng
// encode of the same pixels held whole; both timed in the same iterations,
// reported as megapixels per second and their ratio.
//
// BM_WriteAtlasesLargestPlan: write_atlases over the largest plan the layout
// accepts at 256x256 cells, cells on disk, untrimmed (the full grid) and
// trimmed. Reports the peak
// resident memory during the call next to one atlas's decoded size, and the
// time per atlas.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "project/production.hpp"

namespace {

using namespace vtr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both benchmarks draw synthetic cells with cell_png, record each PNG's SHA-256 under the path
// that cell_key builds, and pass digests and cells to the atlas code through an AtlasWriteContext.
// The first keeps its PNGs in memory and times encode_atlas and encode_raw back to back. The
// second lays its cells out as files in a run folder, times write_atlases by its progress messages
// and reads memory use from /proc/self/status, so it depends on Linux. Cells and digests must be
// complete before the timed loops start.
constexpr std::uint32_t kSide = 256;

// A cell-like picture of each map: a lit disc on a transparent background.
std::vector<std::uint8_t> cell_png(atlas::MapKind kind, std::uint32_t seed, const DepthFormat& depth) {
    // Both buffers start out empty and only the one that belongs to the kind is filled: samples
    // for Depth, rgba for the others. Pixels outside the disc keep these initial values.
    std::vector<std::uint8_t> rgba(std::size_t{kSide} * kSide * 4, 0);
    std::vector<production::DepthSample> samples(std::size_t{kSide} * kSide);
    std::uint32_t noise = seed * 2654435761u + 1;
    for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) {
            // The generator steps before the disc test, so a pixel's noise depends on its position
            // and the seed alone, not on how many covered pixels came before it.
            noise = noise * 1103515245u + 12345u;
            // The disc has a radius of 100 pixels around (128, 128). On the middle row, x = 228
            // gives dx = 1.0 and is still covered, while x = 229 gives 1.01 and is not.
            const float dx = (static_cast<float>(x) - 128.0f) / 100.0f;
            const float dy = (static_cast<float>(y) - 128.0f) / 100.0f;
            const float r2 = dx * dx + dy * dy;
            if (r2 > 1.0f) continue;
            const float dz = std::sqrt(1.0f - r2);
            std::uint8_t* p = &rgba[(std::size_t{y} * kSide + x) * 4];
            // Takes two high bits, giving 0 to 3, because the low bits of a generator modulo a
            // power of two repeat after short periods.
            const auto jitter = static_cast<int>((noise >> 28) & 3);
            switch (kind) {
            case atlas::MapKind::Diffuse:
                p[0] = static_cast<std::uint8_t>(std::min(255, static_cast<int>(200.0f * dz) + jitter));
                p[1] = static_cast<std::uint8_t>(std::min(255, static_cast<int>(150.0f * dz) + jitter));
                p[2] = static_cast<std::uint8_t>(std::min(255, static_cast<int>(120.0f * dz) + jitter));
                p[3] = 255;
                break;
            case atlas::MapKind::Normal:
                // Maps a component from -1..1 to 0..255: -1 gives 0, 0 gives 128 because lround
                // rounds 127.5 away from zero, and 1 gives 255. The green channel negates dy
                // because image rows run downwards.
                p[0] = static_cast<std::uint8_t>(std::lround((dx + 1.0f) * 127.5f));
                p[1] = static_cast<std::uint8_t>(std::lround((-dy + 1.0f) * 127.5f));
                p[2] = static_cast<std::uint8_t>(std::lround((dz + 1.0f) * 127.5f));
                p[3] = 255;
                break;
            case atlas::MapKind::Specular:
                p[0] = p[1] = p[2] = static_cast<std::uint8_t>(40 + jitter);
                p[3] = 255;
                break;
            // Depth runs from 0.3 at the centre (dz = 1) to 0.5 at the rim (dz = 0), plus a
            // per-cell offset of at most 0.096. The offset repeats every 97 seeds, so seeds 0 and
            // 97 give the same depths.
            case atlas::MapKind::Depth:
                // A rendered surface: smooth, each cell at its own distance.
                samples[std::size_t{y} * kSide + x] = {0.5 - 0.2 * dz + 0.001 * (seed % 97), 1.0};
                break;
            }
        }
    }
    if (kind == atlas::MapKind::Depth) return *production::encode_depth_png_fmt(kSide, kSide, samples, depth);
    // The last argument is true for Diffuse alone, the same choice the timed encode_raw call
    // makes.
    return *production::encode_rgba_png(rgba, kSide, kSide, kind == atlas::MapKind::Diffuse);
}

json::Value render_contract(const DepthFormat& depth) {
    json::Value v = json::Value::object();
    v.set("depth_bits", depth.bits);
    v.set("depth_encoding", std::string(depth_encoding_name(depth.encoding)));
    return v;
}

// The column index packs pitch and yaw, with twelve yaws to each pitch: column 25 is PITCHES[2]
// and YAWS[1]. The same string keys the digests, the cells in memory and the files below the
// checkpoint folder, so these must not be built in different ways.
std::string cell_key(const production::ClipPlan& clip, std::uint32_t frame, std::uint32_t col, atlas::MapKind kind) {
    return production::output_path(Sex::Male, "body", clip.token, frame, atlas::PITCHES[col / 12],
                                   atlas::YAWS[col % 12], atlas::map_kind_name(kind))
        ->string();
}

// ---- Streaming against one whole-image encode ----------------------------------------------

void BM_EncodeAtlasVsWholeImage(benchmark::State& state) {
    const auto kind = static_cast<atlas::MapKind>(state.range(0));
    const std::uint32_t rows = 4;
    const DepthFormat depth{DepthEncoding::Gray, 16};
    production::Plan plan;
    plan.clips = {{"Walk", "clip000-walk", rows}};
    const json::Value render = render_contract(depth);

    // Every cell of this attempt in memory, each a little different.
    std::map<std::string, std::string> verified;
    atlas::CellPngs memory;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t k = 0; k < atlas::COLUMNS; ++k) {
            auto png = std::make_shared<const std::vector<std::uint8_t>>(cell_png(kind, r * 60 + k, depth));
            const std::string key = cell_key(plan.clips[0], r, k, kind);
            // The digest has to be taken before the next statement moves png into the map.
            verified[key] = digest::sha256_hex(*png);
            memory[key] = std::move(png);
        }
    }
    std::atomic<bool> cancel{false};
    // The cells come from memory, so the run folder need not exist. The final false turns trimming
    // off, which matches the full-size rectangles built below.
    const atlas::AtlasWriteContext ctx{"/nonexistent", render, plan, Sex::Male, "body", verified, cancel, memory,
                                       kSide, kSide, 0, false};
    const atlas::AtlasLayout layout = *atlas::AtlasLayout::make(kSide, kSide, rows);
    // Indexed by frame row, then column. Each rectangle is a whole cell at its grid position: row
    // 2, column 5 starts at (1280, 512).
    std::vector<std::vector<atlas::ViewRect>> views(rows);
    for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t k = 0; k < atlas::COLUMNS; ++k)
            views[r].push_back({k * kSide, r * kSide, kSide, kSide, {0, 0}, false});

    // The same pixels held whole, for the reference encode.
    const std::size_t pixel = kind == atlas::MapKind::Depth ? depth.bytes_per_pixel() : 4;
    const std::size_t row_bytes = std::size_t{layout.width} * pixel;
    std::vector<std::uint8_t> whole(row_bytes * layout.height);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t k = 0; k < atlas::COLUMNS; ++k) {
            const auto cell = *atlas::load_cell(ctx, plan.clips[0].token, r, atlas::PITCHES[k / 12],
                                                atlas::YAWS[k % 12], kind);
            // Copies one pixel row of the cell at a time, since neighbouring cells interleave in
            // the whole image. For r = 1, k = 2, y = 3 the target is image row 259, starting 512
            // pixels in.
            for (std::uint32_t y = 0; y < kSide; ++y)
                std::copy_n(cell.begin() + static_cast<std::ptrdiff_t>(y * kSide * pixel), kSide * pixel,
                            whole.begin() + static_cast<std::ptrdiff_t>((r * kSide + y) * row_bytes + k * kSide * pixel));
        }
    }
    // Colour type and bit depth must describe the same bytes per pixel as the value that sized
    // row_bytes, or the encoder would read the buffer with the wrong stride.
    const png::ColourType colour = kind == atlas::MapKind::Depth ? png::ColourType::GrayAlpha : png::ColourType::Rgba;
    const std::uint8_t bits = kind == atlas::MapKind::Depth ? 16 : 8;

    double streamed_s = 0, whole_s = 0;
    std::size_t streamed_bytes = 0, whole_bytes = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Reset in each iteration so that the counter reports the size of one atlas, while the
        // times add up over all iterations.
        streamed_bytes = 0;
        Status st = atlas::encode_atlas(ctx, layout, views, kind,
                                        [&](std::span<const std::uint8_t> b) {
                                            streamed_bytes += b.size();
                                            return Status{};
                                        },
                                        {});
        // One clock reading ends the streamed span and starts the whole-image span. Errors are
        // checked after the last reading, so the checks count towards neither.
        const auto t1 = Clock::now();
        auto png = png::encode_raw(whole, layout.width, layout.height, bits, colour, kind == atlas::MapKind::Diffuse);
        const auto t2 = Clock::now();
        if (!st || !png) {
            state.SkipWithError(!st ? st.error().c_str() : png.error().c_str());
            return;
        }
        whole_bytes = png->size();
        streamed_s += std::chrono::duration<double>(t1 - t0).count();
        whole_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double megapixels = static_cast<double>(layout.width) * layout.height / 1e6;
    const auto n = static_cast<double>(state.iterations());
    state.counters["streamed_MPps"] = megapixels * n / streamed_s;
    state.counters["whole_MPps"] = megapixels * n / whole_s;
    // A ratio of times, so above 1 means streaming is slower: 1.2 is 20 percent more time for the
    // same pixels.
    state.counters["ratio"] = streamed_s / whole_s;
    state.counters["streamed_png_MB"] = static_cast<double>(streamed_bytes) / 1e6;
    state.counters["whole_png_MB"] = static_cast<double>(whole_bytes) / 1e6;
    state.SetLabel(fmt::format("{} {}x{}", atlas::map_kind_name(kind), layout.width, layout.height));
}
BENCHMARK(BM_EncodeAtlasVsWholeImage)
    ->Arg(static_cast<int>(atlas::MapKind::Diffuse))
    ->Arg(static_cast<int>(atlas::MapKind::Depth))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- Memory over the largest plan ------------------------------------------------------------

// A value in kB from /proc/self/status ("VmHWM", "VmRSS").
double status_kb(const std::string& field) {
    // The colon in the match keeps a field from matching a longer name. std::stod skips the
    // padding and stops at the unit, so "VmRSS:   5120 kB" gives 5120. A field that is not found
    // gives 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
    return 0;
}

// The argument selects trimming: 0 keeps the full grid, 1 trims. The row count is found by
// counting down from 64 until for_plan yields a layout, so 64 is also the ceiling.
void BM_WriteAtlasesLargestPlan(benchmark::State& state) {
    const DepthFormat depth{DepthEncoding::Gray, 16};
    // The most frame rows the layout accepts at 256x256 cells.
    std::uint32_t rows = 64;
    while (!atlas::AtlasLayout::for_plan({{"Walk", "clip000-walk", rows}}, kSide, kSide)) --rows;
    production::Plan plan;
    plan.clips = {{"Walk", "clip000-walk", rows}};
    plan.passes = rows * 60 * 6;

    // render.json as the descriptor builder reads it.
    json::Value render = render_contract(depth);
    json::Value framing = json::Value::object();
    framing.set("center_y_milli", 900);
    framing.set("height_milli", 2000);
    render.set("framing", framing);
    render.set("fps", 12);
    json::Value project = json::Value::object();
    project.set("id", "p-1");
    project.set("name", "Bench");
    render.set("project", project);
    json::Value body = json::Value::object();
    body.set("sha256", std::string(64, 'a'));
    render.set("body_model", body);
    json::Value pivot = json::Value::object();
    pivot.set("kind", "manual");
    render.set("pivot_source", pivot);
    render.set("camera_distance", 10.0);
    render.set("normal_space", "view");
    render.set("depth", depth.description());
    json::Value clip = json::Value::object();
    clip.set("duration", 3.0);
    json::Value clips = json::Value::array();
    clips.push_back(clip);
    render.set("clips", clips);

    // Cells on disk: every cell a hard link to one file per map kind.
    const fs::path run = fs::temp_directory_path() / fmt::format("vtr-bench-atlas-{}", ::getpid());
    // Clears what an earlier process with the same id may have left, since creating a hard link
    // fails when the target name exists.
    fs::remove_all(run);
    fs::create_directories(run);
    std::map<std::string, std::string> verified;
    for (atlas::MapKind kind : {atlas::MapKind::Diffuse, atlas::MapKind::Normal, atlas::MapKind::Depth,
                                atlas::MapKind::Specular}) {
        const std::vector<std::uint8_t> png = cell_png(kind, 1, depth);
        const fs::path source = run / fmt::format("source-{}.png", atlas::map_kind_name(kind));
        std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                      static_cast<std::streamsize>(png.size()));
        // One digest serves every cell of this kind, because all the links lead to the same bytes.
        const std::string digest = digest::sha256_hex(png);
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::uint32_t k = 0; k < atlas::COLUMNS; ++k) {
                const std::string key = cell_key(plan.clips[0], r, k, kind);
                const fs::path file = run / "checkpoint" / key;
                fs::create_directories(file.parent_path());
                // A link adds only a directory entry, so the thousands of cells take the disk
                // space of one PNG per map kind.
                fs::create_hard_link(source, file);
                verified[key] = digest;
            }
        }
        // Removes just the source name; the data stays for as long as a cell links to it. This has
        // to come after the linking loops.
        fs::remove(source);
    }
    plan.png_files = static_cast<std::uint32_t>(verified.size());
    // Left empty so that the cells are read from the run folder.
    const atlas::CellPngs memory;
    std::atomic<bool> cancel{false};
    const atlas::AtlasWriteContext ctx{run, render, plan, Sex::Male, "body", verified, cancel, memory,
                                       kSide, kSide, 0, state.range(0) != 0};

    double baseline_kb = 0, peak_kb = 0, per_atlas_s = 0, trim_s = 0;
    std::uint32_t width = 0, height = 0;
    for (auto _ : state) {
        // Reset the peak so it covers this call alone.
        std::ofstream("/proc/self/clear_refs") << "5";
        // Read after the peak is reset and before the call, so the peak can be compared with what
        // the process already held.
        baseline_kb = status_kb("VmRSS");
        Clock::time_point start = Clock::now(), first_atlas{}, descriptor{};
        // The time points are taken by recognising progress texts, such as "atlas diffuse · rij
        // 1/64" for 64 rows. If write_atlases words them differently, both stay at the clock's
        // epoch and the derived times mean nothing.
        auto out = atlas::write_atlases(ctx, [&](std::string_view text) {
            if (text == "atlas diffuse · rij 1/" + std::to_string(rows)) first_atlas = Clock::now();
            if (text.rfind("atlas · male", 0) == 0) descriptor = Clock::now();
        });
        // Read straight after the call, before parsing the descriptor can add to the peak.
        peak_kb = status_kb("VmHWM");
        if (!out) {
            state.SkipWithError(out.error().c_str());
            // Leaves by break and not by return, so that the run folder is still removed below.
            break;
        }
        // Covers everything before the first diffuse row is reported, in the untrimmed run too.
        trim_s = std::chrono::duration<double>(first_atlas - start).count();
        // The span from the first diffuse row to the descriptor message covers the four map kinds,
        // hence the division by 4.
        per_atlas_s = std::chrono::duration<double>(descriptor - first_atlas).count() / 4;
        // Keeps reading the descriptor and deleting the output out of the benchmark's reported
        // time.
        state.PauseTiming();
        for (const auto& [kind, file] : out->maps) {
            if (kind == "diffuse") {
                // The packed size, read from the descriptor the run just wrote.
                std::ifstream in(run / out->vtda);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                auto vtda = atlas::Vtda::parse(text);
                width = vtda->maps.at("diffuse").width;
                height = vtda->maps.at("diffuse").height;
            }
            fs::remove(run / file.first);
        }
        // Must follow the loop above, which still reads the packed size from this descriptor.
        fs::remove(run / out->vtda);
        state.ResumeTiming();
    }
    fs::remove_all(run);
    state.counters["peak_rss_MiB"] = peak_kb / 1024;
    state.counters["rss_before_MiB"] = baseline_kb / 1024;
    // Counts four bytes per pixel at the diffuse atlas's size, computed in double so that the
    // product cannot wrap. It is 0 when the write failed, as width and height were then never set.
    state.counters["atlas_decoded_MiB"] = static_cast<double>(width) * height * 4 / (1024.0 * 1024.0);
    state.counters["trim_pass_s"] = trim_s;
    state.counters["s_per_atlas"] = per_atlas_s;
    state.SetLabel(fmt::format("{} rows, atlas {}x{}{}", rows, width, height, ctx.trim ? ", trimmed" : ""));
}
BENCHMARK(BM_WriteAtlasesLargestPlan)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
