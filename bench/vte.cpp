// Encoding and decoding a preset at the 80,000-vertex limit: one part of
// several meshes (a triangle list over every vertex, short float digits so the
// JSON body stays below its 4 MiB limit) and a 4 MiB embedded model file. The
// reference measured in the same run is one CRC-32 pass over the same payload,
// the least any decoder has to do; `ratio` is decode time / that pass.

#include <benchmark/benchmark.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/support/hostile_json.hpp"
#include "bench_support.hpp"
#include "character/equipment.hpp"
#include "project/json.hpp"

namespace {

using vtr::equipment::Attachment;
using vtr::equipment::EmbeddedAsset;
using vtr::equipment::kVertexLimit;
using vtr::equipment::Mesh;
using vtr::equipment::Preset;

constexpr std::size_t kMeshes = 8;
constexpr std::size_t kAssetBytes = 4u << 20;

const Preset& limit_preset() {
    static const Preset preset = [] {
        Preset p;
        p.name = "bench";
        p.applies = {true, true};
        Attachment part;
        part.label = "armour";
        const std::size_t per_mesh = kVertexLimit / kMeshes;
        for (std::size_t m = 0; m < kMeshes; ++m) {
            Mesh mesh;
            for (std::size_t i = 0; i < per_mesh; ++i) {
                const float u = static_cast<float>(i % 100) / 100.0f;
                const float v = static_cast<float>(i / 100) / 100.0f;
                mesh.positions.push_back({u * 2.0f, v * 2.0f, static_cast<float>(m) / 8.0f});
                mesh.normals.push_back({0.0f, 0.0f, 1.0f});
                mesh.uvs.push_back({u, v});
                mesh.indices.push_back(static_cast<std::uint32_t>(i));
            }
            mesh.indices.resize(per_mesh - per_mesh % 3);
            part.meshes.push_back(std::move(mesh));
        }
        p.assets = {EmbeddedAsset{"models/armour.fbx", vtr::bench::random_bytes(kAssetBytes)}};
        part.source_assets = {0};
        p.attachments = {part};
        return p;
    }();
    return preset;
}

const std::vector<std::uint8_t>& limit_file() {
    static const std::vector<std::uint8_t> file = [] {
        auto bytes = limit_preset().encode();
        return bytes ? *bytes : std::vector<std::uint8_t>{};
    }();
    return file;
}

// Best time of one CRC-32 pass over the payload, measured once per run.
double crc_pass_seconds() {
    static const double best = [] {
        const auto& file = limit_file();
        double t = 1e30;
        for (int run = 0; run < 20 && !file.empty(); ++run) {
            const auto start = std::chrono::steady_clock::now();
            uLong crc = crc32(crc32(0L, Z_NULL, 0), file.data() + 20, static_cast<uInt>(file.size() - 20));
            benchmark::DoNotOptimize(crc);
            t = std::min(t, vtr::bench::seconds_since(start));
        }
        return t;
    }();
    return best;
}

void BM_ReferenceCrcPass(benchmark::State& state) {
    const auto& file = limit_file();
    if (file.empty()) {
        state.SkipWithError("the preset does not encode");
        return;
    }
    for (auto _ : state) {
        uLong crc = crc32(0L, Z_NULL, 0);
        benchmark::DoNotOptimize(crc = crc32(crc, file.data() + 20, static_cast<uInt>(file.size() - 20)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void BM_Encode(benchmark::State& state) {
    const Preset& p = limit_preset();
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = p.encode();
        if (!bytes) {
            state.SkipWithError(bytes.error().c_str());
            return;
        }
        size = bytes->size();
        benchmark::DoNotOptimize(bytes->data());
    }
    state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
    state.counters["json_MiB"] = static_cast<double>(size - 20 - 4 - kAssetBytes) / (1 << 20);
}

void BM_EncodedLen(benchmark::State& state) {
    const Preset& p = limit_preset();
    for (auto _ : state) {
        auto len = p.encoded_len();
        benchmark::DoNotOptimize(len);
    }
}

void BM_Decode(benchmark::State& state) {
    const auto& file = limit_file();
    if (file.empty()) {
        state.SkipWithError("the preset does not encode");
        return;
    }
    double spent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto preset = Preset::decode(file);
        spent += vtr::bench::seconds_since(start);
        if (!preset) {
            state.SkipWithError(preset.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(preset->name.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
    state.counters["ratio"] = spent / static_cast<double>(state.iterations()) / crc_pass_seconds();
}

// A preset file around a JSON body, without assets.
std::vector<std::uint8_t> container(const std::string& body) {
    std::vector<std::uint8_t> out = {'V', 'T', 'E', 'Q', 0x0D, 0x0A, 0x1A, 0x0A};
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(3);
    put32(static_cast<std::uint32_t>(body.size()));
    put32(static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Bodies within the size and value bounds of a preset: an object whose one
// member is a list of 1,048,570 zeros (0), a mesh whose indices are 1,000,000
// zeros (1), and an object of 349,000 members "k000000": 0 (2).
std::string bound_body(std::int64_t shape) {
    switch (shape) {
    case 0: return R"({"name":[)" + vtr::testing::zero_list(2 * 1'048'570 - 1) + "]}";
    case 1:
        return R"({"name":"a","provenance":"","applies":[true,true],"rigs":[null,null],"attachments":[{"label":"x",)"
               R"("source_assets":[],"bones":[null,null],"translation":[0,0,0],"rotation_deg":[0,0,0],"meshes":[{)"
               R"("positions":[],"normals":[],"uvs":[],"indices":[)" +
               vtr::testing::zero_list(2 * 1'000'000 - 1) +
               R"(],"color":[1,1,1,1],"albedo":null}],"shiny":null,"specular":0}],"assets":[]})";
    default: return vtr::testing::many_keys(349'000, "");
    }
}

// Decoding a preset whose JSON body holds about a million values, which the
// decoder refuses after reading them all; `ns_per_value` is its time per JSON
// value. The references measured in the same run: the value tree the
// descriptor and run-record readers build (`tree_ns_per_value`; `ratio` is
// decode time / that parse), and a parse that keeps nothing, as the glTF
// outline reads past what it does not keep (`scan_ns_per_value`).
void BM_DecodeAtValueBound(benchmark::State& state) {
    const std::string body = bound_body(state.range(0));
    const std::vector<std::uint8_t> file = container(body);
    std::size_t values = 0;
    for (char c : body) values += c == ',' || c == '[' || c == '{';
    double own = 0;
    double reference = 0;
    double scan = 0;
    static constexpr std::string_view kNoKey[] = {""};
    vtr::json::Bounds keep_nothing;
    keep_nothing.root_keys = kNoKey;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            auto preset = Preset::decode(file);
            benchmark::DoNotOptimize(preset);
        }
        const auto t1 = std::chrono::steady_clock::now();
        {
            auto tree = vtr::json::parse(body);
            benchmark::DoNotOptimize(tree);
        }
        const auto t2 = std::chrono::steady_clock::now();
        {
            auto nothing = vtr::json::parse_partial(body, keep_nothing);
            benchmark::DoNotOptimize(nothing);
        }
        const auto t3 = std::chrono::steady_clock::now();
        own += std::chrono::duration<double>(t1 - t0).count();
        reference += std::chrono::duration<double>(t2 - t1).count();
        scan += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations()) * static_cast<double>(values);
    state.counters["values"] = static_cast<double>(values);
    state.counters["ns_per_value"] = own / n * 1e9;
    state.counters["tree_ns_per_value"] = reference / n * 1e9;
    state.counters["scan_ns_per_value"] = scan / n * 1e9;
    state.counters["ratio"] = own / reference;
}

}  // namespace

BENCHMARK(BM_ReferenceCrcPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodedLen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAtValueBound)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
