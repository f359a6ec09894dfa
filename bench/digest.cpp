// SHA-256 throughput over a 64 MiB buffer on both engines, against the two
// references measured in the same run on the same machine: `openssl speed -evp
// sha256` for the accelerated engine and `sha256sum` (a portable C hasher) for
// the portable one. The counter `ratio` is reference speed / our speed, so 1.2
// means 20% slower than the reference.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "project/digest.hpp"

namespace {

using vtr::digest::Engine;

constexpr std::size_t kBufferBytes = 64u << 20;

const std::vector<std::uint8_t>& buffer() {
    static const std::vector<std::uint8_t> bytes = vtr::bench::random_bytes(kBufferBytes);
    return bytes;
}

double openssl_rate = 0;    // bytes per second, 0 when not measured
double sha256sum_rate = 0;

void BM_ReferenceOpensslSpeed(benchmark::State& state) {
    for (auto _ : state) {
        FILE* pipe = popen("openssl speed -evp sha256 -seconds 3 -bytes 16384 -mr 2>/dev/null", "r");
        if (!pipe) break;
        char line[512];
        while (fgets(line, sizeof line, pipe)) {
            double rate = 0;
            if (std::sscanf(line, "+F:%*d:sha256:%lf", &rate) == 1) openssl_rate = rate;
        }
        pclose(pipe);
    }
    if (openssl_rate <= 0) {
        state.SkipWithError("openssl not available");
        return;
    }
    state.counters["MB/s"] = openssl_rate / 1e6;
}

// sha256sum over the same 64 MiB, read from the page cache; the best of five
// runs, process start included (a few milliseconds).
void BM_ReferenceSha256sum(benchmark::State& state) {
    const auto path = vtr::bench::scratch_path("sha");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(buffer().data()), static_cast<std::streamsize>(buffer().size()));
    }
    const std::string command = "sha256sum '" + path.string() + "' >/dev/null 2>&1";
    double best = 1e30;
    for (auto _ : state) {
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const int rc = std::system(command.c_str());
            const double took = vtr::bench::seconds_since(start);
            if (rc != 0) break;
            best = std::min(best, took);
        }
    }
    std::filesystem::remove(path);
    if (best >= 1e30) {
        state.SkipWithError("sha256sum not available");
        return;
    }
    sha256sum_rate = static_cast<double>(kBufferBytes) / best;
    state.counters["MB/s"] = sha256sum_rate / 1e6;
}

void BM_Sha256(benchmark::State& state) {
    const auto engine = static_cast<Engine>(state.range(0));
    if (!vtr::digest::engine_available(engine)) {
        state.SkipWithError("engine not available on this processor");
        return;
    }
    // The best pass, as for sha256sum: both figures then show the machine at
    // its least disturbed.
    const auto& bytes = buffer();
    double best = 1e30;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        vtr::digest::Sha256 hasher(engine);
        hasher.update(bytes);
        benchmark::DoNotOptimize(std::move(hasher).finalize());
        best = std::min(best, vtr::bench::seconds_since(start));
    }
    const double rate = static_cast<double>(kBufferBytes) / best;
    state.SetBytesProcessed(static_cast<std::int64_t>(kBufferBytes) * state.iterations());
    state.counters["MB/s"] = rate / 1e6;
    const double reference = engine == Engine::Portable ? sha256sum_rate : openssl_rate;
    if (reference > 0) state.counters["ratio"] = reference / rate;
    state.SetLabel(engine == Engine::Portable ? "portable vs sha256sum" : "sha-extensions vs openssl");
}

// Each engine runs right after its reference, so both see the same machine load.
BENCHMARK(BM_ReferenceOpensslSpeed)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Arg(static_cast<int>(Engine::ShaExtensions))->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReferenceSha256sum)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Arg(static_cast<int>(Engine::Portable))->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
