// Loading a glTF body whose 8 primitives share one 1024x1024 PNG, against
// one decode of that PNG measured in the same run. With each image decoded
// once per document the ratio (counter "per_decode", in thread CPU time so
// that other work on the machine does not skew it) stays near 1.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "bench_support.hpp"
#include "character/preview.hpp"
#include "project/png.hpp"

namespace {

// Builds a GLB in memory around a generated PNG, writes it to a scratch file, and times loading
// that file against decoding the PNG alone. Both benchmarks draw on one lazily built Fixture,
// which holds the encoded PNG and the path of the GLB that embeds the same bytes. The load
// benchmark takes its own decode baseline before its loop, so its ratio does not depend on the
// other benchmark having run.
constexpr std::uint32_t kSide = 1024;
// If every primitive decoded the image for itself, "per_decode" would be about 8 or more instead
// of near 1.
constexpr int kPrimitives = 8;

// A skin-like picture with smooth gradients and a little noise, so the PNG
// filters and deflate see realistic data.
std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> rgba(std::size_t{kSide} * kSide * 4);
    std::uint32_t noise = 7;
    for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) {
            // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same picture on
            // every run.
            noise = noise * 1103515245u + 12345u;
            // Taken from the high bits, since the low bits of such a generator repeat after short
            // periods; the result is 0 to 7.
            const auto jitter = static_cast<int>((noise >> 28) & 7);
            std::uint8_t* p = &rgba[(std::size_t{y} * kSide + x) * 4];
            // At x = 1023 this is 204 plus at most 7, so the gradient stays below 255.
            p[0] = static_cast<std::uint8_t>(std::min(255, static_cast<int>(x / 5) + jitter));
            p[1] = static_cast<std::uint8_t>(std::min(255, static_cast<int>(y / 5) + jitter));
            p[2] = static_cast<std::uint8_t>(std::min(255, 128 + static_cast<int>(60.0 * std::sin(x * 0.01)) + jitter));
            p[3] = 255;
        }
    }
    return rgba;
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A GLB of one mesh with kPrimitives textured triangles, all showing image 0.
std::string glb_with_shared_png(const std::vector<std::uint8_t>& png) {
    std::string bin;
    const float positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const float uvs[] = {0, 0, 1, 0, 0, 1};
    bin.append(reinterpret_cast<const char*>(positions), sizeof positions);
    bin.append(reinterpret_cast<const char*>(uvs), sizeof uvs);
    // 36 bytes of positions and 24 of texture coordinates put the image at offset 60, matching the
    // fixed offsets and lengths in the JSON below.
    const std::size_t image_at = bin.size();
    bin.append(reinterpret_cast<const char*>(png.data()), png.size());
    while (bin.size() % 4 != 0) bin.push_back('\0');

    std::string primitives;
    for (int p = 0; p < kPrimitives; ++p) {
        primitives += fmt::format("{}{{\"attributes\":{{\"POSITION\":0,\"TEXCOORD_0\":1}},\"material\":0}}", p ? "," : "");
    }
    // The buffer length includes the zero padding, but the image view has the exact PNG size.
    // Doubled braces are fmt's escape for literal ones.
    std::string json = fmt::format(
        "{{\"asset\":{{\"version\":\"2.0\"}},\"buffers\":[{{\"byteLength\":{}}}],"
        "\"bufferViews\":[{{\"buffer\":0,\"byteOffset\":0,\"byteLength\":36}},{{\"buffer\":0,\"byteOffset\":36,\"byteLength\":24}},"
        "{{\"buffer\":0,\"byteOffset\":{},\"byteLength\":{}}}],"
        "\"accessors\":[{{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}},"
        "{{\"bufferView\":1,\"componentType\":5126,\"count\":3,\"type\":\"VEC2\"}}],"
        "\"images\":[{{\"bufferView\":2,\"mimeType\":\"image/png\"}}],\"textures\":[{{\"source\":0}}],"
        "\"materials\":[{{\"pbrMetallicRoughness\":{{\"baseColorTexture\":{{\"index\":0}}}}}}],"
        "\"meshes\":[{{\"primitives\":[{}]}}],\"nodes\":[{{\"mesh\":0}}],\"scenes\":[{{\"nodes\":[0]}}],\"scene\":0}}",
        bin.size(), image_at, png.size(), primitives);
    while (json.size() % 4 != 0) json.push_back(' ');

    std::string out = "glTF";
    put_le32(out, 2);
    // The total counts the 12-byte header and an 8-byte header before each chunk; both chunks are
    // already padded to multiples of 4, as GLB requires.
    put_le32(out, static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
    put_le32(out, static_cast<std::uint32_t>(json.size()));
    out += "JSON" + json;
    put_le32(out, static_cast<std::uint32_t>(bin.size()));
    // The explicit length keeps the NUL, which appending a plain C string would drop.
    out.append("BIN\0", 4);
    out += bin;
    return out;
}

struct Fixture {
    std::vector<std::uint8_t> png;
    std::filesystem::path file;

    Fixture() {
        const std::vector<std::uint8_t> rgba = picture();
        png = vtr::png::encode_raw(rgba, kSide, kSide, 8, vtr::png::ColourType::Rgba, false).value();
        file = vtr::bench::scratch_path("textures", ".glb");
        // The temporary stream is closed at the end of this statement, so the file is fully
        // written before a benchmark loads it.
        std::ofstream(file, std::ios::binary) << glb_with_shared_png(png);
    }
    ~Fixture() { std::filesystem::remove(file); }
};

Fixture& fixture() {
    // Built on the first call, which the benchmarks make before their timed loops; destroyed at
    // normal exit, which removes the file.
    static Fixture f;
    return f;
}

// Counts only the calling thread, so both readings of a difference must come from the same thread.
double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double decode_seconds(const std::vector<std::uint8_t>& png) {
    const double start = cpu_seconds();
    constexpr int kRuns = 5;
    for (int i = 0; i < kRuns; ++i) {
        auto image = vtr::png::decode_rgba8(png, std::size_t{64} << 20);
        benchmark::DoNotOptimize(image);
    }
    // Mean of the five runs, which evens out a single slow decode.
    return (cpu_seconds() - start) / kRuns;
}

void BM_DecodeSharedPngOnce(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto image = vtr::png::decode_rgba8(f.png, std::size_t{64} << 20);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_DecodeSharedPngOnce)->Unit(benchmark::kMillisecond);

void BM_LoadBodyWith8PrimitivesSharingThePng(benchmark::State& state) {
    const Fixture& f = fixture();
    const double one_decode = decode_seconds(f.png);
    double total = 0.0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        auto body = vtr::preview::load_gltf_file(f.file);
        // Added before the body goes out of scope, so freeing it is not counted here.
        total += cpu_seconds() - start;
        if (!body) state.SkipWithError(body.error().c_str());
        benchmark::DoNotOptimize(body);
    }
    // For example, 1.2 s over 100 loads is 12 ms each; with a decode of 10 ms the counter shows
    // 1.2.
    state.counters["per_decode"] = total / static_cast<double>(state.iterations()) / one_decode;
}
BENCHMARK(BM_LoadBodyWith8PrimitivesSharingThePng)->Unit(benchmark::kMillisecond);

}  // namespace
