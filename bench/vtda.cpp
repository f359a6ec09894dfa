// Writing, reading and validating the largest descriptor a plan may produce:
// one clip with as many frames as the size bound accepts, worst-case names and
// a full cell checksum map (about 60 MiB of text). The reference measured in
// the same run is a plain JSON parse of the same text into a value tree;
// `ratio` is the descriptor read / that parse.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "project/json.hpp"

namespace {

using namespace vtr;

// Builds a plan with a single clip. JSON has no short escape for the control character 0x01, so
// each one is written as six characters and the 256-character string takes 1536 in the text. The
// token keeps its 8-character prefix and is padded with 'x' to 64.
std::vector<production::ClipPlan> clips_of(std::uint32_t frames) {
    std::string token = "clip000-";
    token.resize(64, 'x');
    return {{std::string(256, '\x01'), token, frames}};
}

// Built once, on the first call, and shared by reference from then on, so the benchmarks must
// leave it unchanged. The results of for_plan and build_vtda are dereferenced without a test: the
// inputs below have to stay acceptable to both.
const atlas::Vtda& largest() {
    static const atlas::Vtda d = [] {
        // Counts up until a plan with one more frame is refused, which leaves the largest count
        // before the first refusal. One frame itself is taken as accepted.
        std::uint32_t frames = 1;
        while (atlas::AtlasLayout::for_plan(clips_of(frames + 1), 128, 16)) ++frames;
        const auto clips = clips_of(frames);
        const atlas::AtlasLayout layout = *atlas::AtlasLayout::for_plan(clips, 128, 16);
        const std::string set(64, 's');

        json::Value render = json::Value::object();
        json::Value framing = json::Value::object();
        framing.set("center_y_milli", 1000);
        framing.set("height_milli", 2600);
        render.set("framing", framing);
        render.set("fps", 24);
        json::Value project = json::Value::object();
        project.set("id", std::string(128, '\x02'));
        project.set("name", std::string(256, '\x03'));
        render.set("project", project);
        render.set("body_model", json::Value::object()).set("sha256", std::string(64, 'a'));
        render.set("pivot_source", json::Value::object()).set("kind", "manual");
        render.set("normal_space", "view (+Y up), PNG rows top-down");
        render.set("depth", "depth");
        render.set("depth_encoding", "gray");
        render.set("depth_bits", 16);
        render.set("sex", "female");
        render.set("set", set);

        std::vector<std::vector<atlas::ViewRect>> rects(layout.rows);
        // Each rectangle fills its whole 128 by 16 cell: row 2, column 3 starts at x 384, y 32.
        for (std::uint32_t r = 0; r < layout.rows; ++r)
            for (std::uint32_t c = 0; c < atlas::COLUMNS; ++c)
                rects[r].push_back({c * 128, r * 16, 128, 16, {0, 0}, false});
        std::map<std::string, std::string> hashes;
        for (const char* k : {"diffuse", "normal", "depth", "specular"}) hashes[k] = std::string(64, '1');
        atlas::Vtda v = *atlas::build_vtda(render, clips, layout, rects, Sex::Female, set, hashes);
        v.identity.equipment_preset_sha256 = std::string(64, 'e');
        atlas::VtdaExport e;
        e.render = render;
        e.passes = layout.rows * 360;
        // One digest for every combination of frame, pitch, yaw and map kind. The padding fixes
        // the width of the numbers: frame 7 becomes f000007, pitch 0 becomes p+00 and yaw 30
        // becomes y030.
        for (std::uint32_t f = 0; f < frames; ++f)
            for (std::int32_t pitch : atlas::PITCHES)
                for (std::uint32_t yaw : atlas::YAWS)
                    for (const char* kind : {"diffuse", "depth", "normal", "specular"})
                        e.png_sha256[fmt::format("raw files/female/{}/{}/f{:06}/p{:+03}_y{:03}_{}.png", set,
                                                 clips[0].token, f, pitch, yaw, kind)] = std::string(64, 'f');
        v.export_ = std::move(e);
        return v;
    }();
    return d;
}

const std::string& largest_text() {
    static const std::string text = largest().write_pretty();
    return text;
}

void BM_VtdaWrite(benchmark::State& state) {
    const atlas::Vtda& d = largest();
    for (auto _ : state) benchmark::DoNotOptimize(d.write_pretty());
    // The text is asked for only after the loop, so producing it for its size adds nothing to the
    // measured time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest_text().size()));
}

void BM_VtdaParse(benchmark::State& state) {
    const std::string& text = largest_text();
    double reference = 0;
    double own = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            // The inner block frees the tree before t1 is read, so the reference includes
            // teardown; the descriptor's block below does the same before t2.
            auto tree = json::parse(text);
            benchmark::DoNotOptimize(tree);
        }
        const auto t1 = std::chrono::steady_clock::now();
        {
            auto d = atlas::Vtda::parse(text);
            if (!d) state.SkipWithError(d.error().text().c_str());
            benchmark::DoNotOptimize(d);
        }
        const auto t2 = std::chrono::steady_clock::now();
        reference += std::chrono::duration<double>(t1 - t0).count();
        own += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
    // Both sums cover the same iterations, so their count cancels out: 3 s against 2 s gives 1.5.
    state.counters["ratio"] = own / reference;
}

void BM_VtdaValidate(benchmark::State& state) {
    const atlas::Vtda& d = largest();
    // Taken from the descriptor itself, so name and content agree, and made once outside the timed
    // loop.
    const std::string name = atlas::vtda_name(*sex_from_name(d.sex), d.settype);
    for (auto _ : state) {
        auto layout = atlas::validate_vtda(d, name);
        if (!layout) state.SkipWithError(layout.error().message.c_str());
        benchmark::DoNotOptimize(layout);
    }
}

// Whichever benchmark runs first pays for building the shared descriptor, but before its loop
// starts.
BENCHMARK(BM_VtdaWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VtdaParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VtdaValidate)->Unit(benchmark::kMillisecond);

}  // namespace
