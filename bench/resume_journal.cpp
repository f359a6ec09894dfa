// Reading a run's checksum journal: a real journal of 57,600 cells (240
// frames of 240 maps) read by read_journal, against the reference of the same
// lines parsed one by one into JSON trees, measured in the same run (the
// counter `ratio` is our time / the reference's), once as lines of views that
// warn of nothing (argument 0) and once with every view's clamped pixels on
// its lines (argument 1); and the editor's list of
// resumable runs over four runs that share one 255 MiB journal by hard links,
// which took 29.8 s before a run's journal was bounded by its plan.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "exportset/resume.hpp"
#include "project/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr;

constexpr std::uint64_t kCells = 57600;

std::string journal_line(std::uint64_t i, bool clamped = false) {
    return fmt::format(
        "{{\"path\":\"raw files/male/body/clip000-walk/f{:06}/p-60_y{:03}_diffuse.png\","
        "\"sha256\":\"{:064x}\"{}}}\n",
        i / 240, i % 240, i, clamped ? fmt::format(",\"clamped_highres_pixels\":{}", 1 + i / 4 % 4096) : std::string());
}

// A folder holding a run with its journal, removed when the program ends.
struct JournalRun {
    fs::path run;
    std::string text;
    explicit JournalRun(bool clamped) : run(bench::scratch_path(clamped ? "journal-clamped" : "journal")) {
        fs::create_directories(run);
        for (std::uint64_t i = 0; i < kCells; ++i) text += journal_line(i, clamped);
        std::ofstream(run / "progress.jsonl", std::ios::binary) << text;
    }
    ~JournalRun() { fs::remove_all(run); }
};

const JournalRun& journal_run(std::int64_t clamped) {
    // Each made the first time it is asked for, so a filter choosing one writes one.
    if (clamped) {
        static const JournalRun with_counts(true);
        return with_counts;
    }
    static const JournalRun plain(false);
    return plain;
}

double reference_seconds[2] = {0, 0};  // per read, the mean of the iterations; by argument

// Each line parsed into a JSON tree, its two members looked up and kept in
// the journal's map, as the reader did before.
void BM_ReferenceJsonTreePerLine(benchmark::State& state) {
    const std::string& text = journal_run(state.range(0)).text;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        resume::Journal journal;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            Result<json::Value> line = json::parse(std::string_view(text).substr(at, end - at));
            const json::Value* path = line ? line->find("path") : nullptr;
            const json::Value* sha = line ? line->find("sha256") : nullptr;
            if (path && sha) journal.entries.insert_or_assign(path->string, sha->string);
            at = end + 1;
        }
        benchmark::DoNotOptimize(journal);
    }
    reference_seconds[state.range(0)] = bench::seconds_since(start) / static_cast<double>(state.iterations());
    state.counters["lines"] = static_cast<double>(kCells);
}

void BM_ReadJournal(benchmark::State& state) {
    const fs::path& run = journal_run(state.range(0)).run;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Result<resume::Journal> journal = resume::read_journal(run, resume::journal_limit(kCells));
        if (!journal || journal->entries.size() != kCells) {
            state.SkipWithError("journal not read whole");
            return;
        }
    }
    const double seconds = bench::seconds_since(start) / static_cast<double>(state.iterations());
    state.counters["MB/s"] = static_cast<double>(journal_run(state.range(0)).text.size()) / seconds / 1e6;
    if (reference_seconds[state.range(0)] > 0) state.counters["ratio"] = seconds / reference_seconds[state.range(0)];
}

// Four runs of a three-cell render whose journals are one 255 MiB file.
void BM_CandidatesOverFourRunsSharingA255MiBJournal(benchmark::State& state) {
    const fs::path out = bench::scratch_path("candidates");
    fs::create_directories(out);
    json::Value contract = json::Value::object();
    contract.push("sex", std::string("male"));
    contract.push("set", std::string("body"));
    contract.push("png_files", std::uint64_t{3});
    {
        std::ofstream shared(out / "journal", std::ios::binary);
        const std::string line = journal_line(0);
        for (std::uint64_t written = 0; written < (std::uint64_t{255} << 20); written += line.size()) shared << line;
    }
    for (int i = 1; i <= 4; ++i) {
        const fs::path run = out / resume::in_progress_name(static_cast<unsigned>(i), 1, Sex::Male, "body");
        fs::create_directories(run);
        std::ofstream(run / "render.json") << json::to_compact(contract);
        fs::create_hard_link(out / "journal", run / "progress.jsonl");
    }
    for (auto _ : state) {
        Result<std::vector<resume::ResumeCandidate>> listed = resume::candidates(out, contract);
        if (!listed || listed->size() != 4) state.SkipWithError("four candidates expected");
    }
    fs::remove_all(out);
}

}  // namespace

BENCHMARK(BM_ReferenceJsonTreePerLine)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJournal)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CandidatesOverFourRunsSharingA255MiBJournal)->Unit(benchmark::kMillisecond);
