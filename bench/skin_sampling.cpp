// Skin palettes per second: the render worker samples one per rendered view
// and the viewport one per frame. Measured on the largest glTF test body and
// on a synthetic body with a full 128-joint skin.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "character/preview.hpp"

namespace {

using namespace vtr::preview;

// A non-empty VTR_TESTDATA replaces the default folder, and an empty one counts as unset. The
// default is found from this source file's own path, two folders above bench.
std::filesystem::path testdata(const char* relative) {
    if (const char* env = std::getenv("VTR_TESTDATA"); env && *env) return std::filesystem::path(env) / relative;
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "shared" / "testdata" / relative;
}

void BM_SampleSkinGreenman(benchmark::State& state) {
    const vtr::Result<PreviewCharacter> body = load_gltf_file(testdata("gltf/greenman.glb"));
    // SkipWithError only marks the run, so the return is what keeps the failed result from being
    // dereferenced below.
    if (!body) {
        state.SkipWithError(body.error().c_str());
        return;
    }
    const char* clip = "2_move";
    const float duration = clip_duration(*body, clip);
    float t = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sample_skin_matrices(*body, clip, t));
        // 97 steps cover the clip once. The time is not wrapped here, so longer runs pass times
        // beyond the duration.
        t += duration / 97.0f;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["joints"] = static_cast<double>(body->joints.size());
}
BENCHMARK(BM_SampleSkinGreenman);

// 128 joints in one chain, each with a linear rotation channel of 31 keys.
PreviewCharacter full_skin() {
    PreviewCharacter body;
    PreviewClip clip;
    clip.name = "wave";
    clip.duration = 3.0f;
    for (std::size_t j = 0; j < kMaxJoints; ++j) {
        SceneNode node;
        if (j > 0) node.parent = j - 1;
        node.translation = {0.0f, 0.05f, 0.0f};
        body.nodes.push_back(node);
        body.joints.push_back(j);
        // Undoes the joint's rest position: each node adds 0.05 in y, the root included, so joint
        // 2 rests at 0.15 and gets -0.15.
        body.inverse_binds.push_back(trs({0.0f, -0.05f * static_cast<float>(j + 1), 0.0f}, {0, 0, 0, 1}, {1, 1, 1}));
        AnimChannel channel;
        channel.node = j;
        channel.property = ChannelProperty::Rotation;
        // The inclusive bound gives 31 keys, the last at 3.0 s, the clip's duration.
        for (int k = 0; k <= 30; ++k) {
            const float angle = 0.2f * std::sin(static_cast<float>(k) * 0.7f);
            channel.times.push_back(0.1f * static_cast<float>(k));
            // A unit quaternion about z, w last. It turns by twice the angle, so at most 0.4
            // radians.
            channel.values.insert(channel.values.end(), {0.0f, 0.0f, std::sin(angle), std::cos(angle)});
        }
        clip.channels.push_back(std::move(channel));
    }
    body.clips.push_back(std::move(clip));
    return body;
}

void BM_SampleSkin128Joints(benchmark::State& state) {
    const PreviewCharacter body = full_skin();
    float t = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sample_skin_matrices(body, "wave", t));
        // About three samples fall between neighbouring keys, and the 97th step passes the clip's
        // end (3.007 s).
        t += 0.031f;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleSkin128Joints);

}  // namespace
