// The worker's CPU side of a render: the planned path list of the largest
// plan the file limit allows (built once per run and per resume scan), and
// one scene per rendered view (60 per animation frame), on the largest glTF
// test body and on a synthetic body of 200,000 skinned vertices.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "render/production.hpp"

namespace {

using namespace vtr;

std::filesystem::path testdata(const char* relative) {
    if (const char* env = std::getenv("VTR_TESTDATA"); env && *env) return std::filesystem::path(env) / relative;
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "shared" / "testdata" / relative;
}

render_job::RenderJob job_of(preview::PreviewCharacter body) {
    render_job::RenderJob job;
    job.body = std::move(body);
    job.sex = Sex::Male;
    job.framing = CameraFraming{2600, 1000, std::nullopt, std::nullopt};
    job.target_width = 92;
    job.target_height = 128;
    job.fps = 8;
    return job;
}

void BM_PlannedPaths2083Frames(benchmark::State& state) {
    production::Plan plan;
    plan.clips = {{"walk", "clip000-walk", 1000}, {"run", "clip001-run", 1083}};
    plan.images = 2083 * 60;
    plan.passes = plan.images * 6;
    plan.png_files = plan.images * 4;
    for (auto _ : state) {
        auto paths = production::planned_paths(plan, Sex::Female, "body");
        if (!paths) state.SkipWithError(paths.error().c_str());
        benchmark::DoNotOptimize(paths);
    }
    state.SetItemsProcessed(state.iterations() * plan.png_files);
}
BENCHMARK(BM_PlannedPaths2083Frames)->Unit(benchmark::kMillisecond);

void scene_loop(benchmark::State& state, const render_job::RenderJob& job, std::string_view clip, float duration) {
    equipment::TextureCache cache;
    float t = 0.0f;
    std::size_t view = 0;
    for (auto _ : state) {
        auto s = production::scene(job, clip, t, static_cast<float>(production::kPitches[view % 5]),
                                   static_cast<float>(production::kYaws[view % 12]), cache);
        if (!s) state.SkipWithError(s.error().c_str());
        benchmark::DoNotOptimize(s);
        t = std::fmod(t + duration / 97.0f, duration);
        ++view;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["vertices"] = static_cast<double>(job.body.positions.size());
}

void BM_SceneGreenman(benchmark::State& state) {
    Result<preview::PreviewCharacter> body = preview::load_gltf_file(testdata("gltf/greenman.glb"));
    if (!body) {
        state.SkipWithError(body.error().c_str());
        return;
    }
    const render_job::RenderJob job = job_of(std::move(*body));
    scene_loop(state, job, "2_move", preview::clip_duration(job.body, "2_move"));
}
BENCHMARK(BM_SceneGreenman);

// A grid of 200,000 vertices over a chain of 64 joints, four weights each.
preview::PreviewCharacter dense_body() {
    preview::PreviewCharacter body;
    constexpr std::size_t kJoints = 64;
    preview::PreviewClip clip;
    clip.name = "sway";
    clip.duration = 2.0f;
    for (std::size_t j = 0; j < kJoints; ++j) {
        preview::SceneNode node;
        if (j > 0) node.parent = j - 1;
        node.translation = {0.0f, 0.03f, 0.0f};
        body.nodes.push_back(node);
        body.joints.push_back(j);
        body.joint_names.push_back("j" + std::to_string(j));
        body.inverse_binds.push_back(preview::trs({0.0f, -0.03f * static_cast<float>(j + 1), 0.0f}, {0, 0, 0, 1}, {1, 1, 1}));
        preview::AnimChannel channel;
        channel.node = j;
        channel.property = preview::ChannelProperty::Rotation;
        channel.times = {0.0f, 1.0f, 2.0f};
        channel.values = {0, 0, 0, 1, 0, 0, 0.05f, 0.99875f, 0, 0, 0, 1};
        clip.channels.push_back(std::move(channel));
    }
    body.clips.push_back(std::move(clip));
    constexpr std::size_t kColumns = 400, kRows = 500;
    for (std::size_t r = 0; r < kRows; ++r) {
        for (std::size_t c = 0; c < kColumns; ++c) {
            const float y = 1.9f * static_cast<float>(r) / kRows;
            body.positions.push_back({0.001f * static_cast<float>(c), y, 0.0f});
            body.normals.push_back({0.0f, 0.0f, 1.0f});
            body.uvs.push_back({0.0f, 0.0f});
            body.colors.push_back({1.0f, 1.0f, 1.0f, 1.0f});
            const auto j = static_cast<std::uint16_t>(std::min<std::size_t>(r * kJoints / kRows, kJoints - 4));
            body.joint_indices.push_back({j, static_cast<std::uint16_t>(j + 1), static_cast<std::uint16_t>(j + 2),
                                          static_cast<std::uint16_t>(j + 3)});
            body.weights.push_back({0.4f, 0.3f, 0.2f, 0.1f});
            if (r + 1 < kRows && c + 1 < kColumns) {
                const auto i = static_cast<std::uint32_t>(r * kColumns + c);
                body.indices.insert(body.indices.end(), {i, i + 1, i + static_cast<std::uint32_t>(kColumns)});
            }
        }
    }
    return body;
}

void BM_SceneDenseBody(benchmark::State& state) {
    const render_job::RenderJob job = job_of(dense_body());
    scene_loop(state, job, "sway", 2.0f);
}
BENCHMARK(BM_SceneDenseBody)->Unit(benchmark::kMillisecond);

}  // namespace
