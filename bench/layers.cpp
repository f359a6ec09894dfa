// Render layers per second for a preset at the 80,000-vertex limit on the
// greenman body: the render scene builds them once per view, the viewport once
// per frame. The reference is copying the same meshes alone, the floor of any
// call; textures are decoded once per cache, which the counters confirm.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "character/equipment.hpp"
#include "character/equipment_rig.hpp"
#include "character/layers.hpp"
#include "character/preview.hpp"
#include "project/png.hpp"

namespace {

using namespace vtr;
using equipment::Attachment;
using equipment::Mesh;
using equipment::Preset;

std::filesystem::path testdata(const char* relative) {
    if (const char* env = std::getenv("VTR_TESTDATA"); env && *env) return std::filesystem::path(env) / relative;
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "shared" / "testdata" / relative;
}

// A grid mesh of `vertices` vertices (a strip of quads) on `bone`.
Mesh grid(std::size_t vertices, std::optional<std::size_t> bone, std::optional<std::size_t> albedo) {
    Mesh m;
    const std::size_t columns = vertices / 2;
    for (std::size_t c = 0; c < columns; ++c) {
        for (int r = 0; r < 2; ++r) {
            const float x = 0.001f * static_cast<float>(c);
            m.positions.push_back({x, 0.1f * static_cast<float>(r), 0.0f});
            m.normals.push_back({0.0f, 0.0f, 1.0f});
            m.uvs.push_back({x, static_cast<float>(r)});
        }
    }
    for (std::uint32_t c = 0; c + 1 < columns; ++c) {
        const std::uint32_t a = 2 * c;
        m.indices.insert(m.indices.end(), {a, a + 2, a + 1, a + 1, a + 2, a + 3});
    }
    m.bone = bone;
    m.albedo = albedo;
    return m;
}

std::vector<std::uint8_t> png_of(std::uint32_t side, std::uint8_t shade) {
    std::vector<std::uint8_t> rgba(std::size_t{side} * side * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(shade + i % 251);
    return png::encode_raw(rgba, side, side, 8, png::ColourType::Rgba, false).value();
}

// A skinned part of 60,000 vertices (four meshes on the greenman's own
// skeleton, linked by name) and a rigid part of 20,000 on the hat socket, with
// a 1024² albedo map and a 512² shiny map.
Result<Preset> preset_at_limit(const preview::PreviewCharacter& body) {
    Preset preset;
    preset.name = "bench";
    preset.applies = {true, true};
    preset.assets = {{"maps/albedo.png", png_of(1024, 40)}, {"maps/shiny.png", png_of(512, 90)}};

    Attachment skinned;
    skinned.label = "suit";
    skinned.skeleton = equipment_rig::Skeleton{};
    for (std::size_t j = 0; j < body.joints.size(); ++j) {
        const preview::Mat4 rest = preview::animated_joint_world(body, "", 0.0f, j).value_or(preview::kIdentity);
        skinned.skeleton->bones.push_back(equipment_rig::EquipBone{body.joint_names[j], std::nullopt, rest});
    }
    for (std::size_t m = 0; m < 4; ++m) skinned.meshes.push_back(grid(15'000, m, 0));
    skinned.specular = 0.25f;
    skinned.shiny = 1;
    preset.attachments.push_back(std::move(skinned));

    Attachment rigid;
    rigid.label = "hat";
    rigid.meshes = {grid(10'000, std::nullopt, 0), grid(10'000, std::nullopt, std::nullopt)};
    preset.attachments.push_back(std::move(rigid));

    Result<std::size_t> linked = equipment_rig::auto_link(preset, 0, Sex::Male, body);
    if (!linked) return linked.failure();
    std::size_t socket = 0;
    while (socket < body.joint_names.size() && body.joint_names[socket] != "socket_hat") ++socket;
    if (Status bound = preset.bind(Sex::Male, body, 1, socket); !bound) return bound.failure();
    if (Status valid = preset.validate_with(equipment::kVertexLimit); !valid) return valid.failure();
    return preset;
}

struct Setup {
    preview::PreviewCharacter body;
    Preset preset;
    std::string error;
};

Setup setup() {
    Setup s;
    Result<preview::PreviewCharacter> body = preview::load_gltf_file(testdata("gltf/greenman.glb"));
    if (!body) {
        s.error = body.error();
        return s;
    }
    s.body = std::move(*body);
    Result<Preset> preset = preset_at_limit(s.body);
    if (!preset) {
        s.error = preset.error();
        return s;
    }
    s.preset = std::move(*preset);
    return s;
}

void BM_LayersCached(benchmark::State& state) {
    const Setup s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    equipment::TextureCache cache;
    preview::PreviewControls pose;
    pose.clip = "1_idle";
    const float duration = preview::clip_duration(s.body, pose.clip);
    equipment::SharedTexture first_albedo;
    bool same_texture = true;
    for (auto _ : state) {
        Result<std::vector<equipment::Layer>> layers =
            equipment::layers_cached(s.preset, Sex::Male, s.body, pose, cache);
        if (!layers) {
            state.SkipWithError(layers.error().c_str());
            return;
        }
        if (!first_albedo) first_albedo = layers->front().albedo;
        same_texture = same_texture && layers->front().albedo == first_albedo;
        benchmark::DoNotOptimize(layers->data());
        pose.time += duration / 97.0f;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["vertices"] = static_cast<double>(equipment::kVertexLimit);
    state.counters["cached_textures"] = static_cast<double>(cache.entries.size());
    state.counters["decoded_once"] = same_texture ? 1.0 : 0.0;
}
BENCHMARK(BM_LayersCached)->Unit(benchmark::kMillisecond);

// The floor: the same meshes copied, nothing posed and no texture looked up.
void BM_CopyMeshesOnly(benchmark::State& state) {
    const Setup s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        std::vector<Mesh> copies;
        for (const Attachment& part : s.preset.attachments)
            for (const Mesh& mesh : part.meshes) copies.push_back(mesh);
        benchmark::DoNotOptimize(copies.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyMeshesOnly)->Unit(benchmark::kMillisecond);

}  // namespace
