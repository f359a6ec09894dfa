// A run folder as an interrupted render leaves it: the journal, render.json
// and resume.jsonl come from the input (split at its first two NUL bytes),
// then the journal is read, the runs are listed and the run is resumed with
// every journaled cell planned.
#include "common.hpp"
#include "exportset/resume.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    namespace fs = std::filesystem;
    const fs::path output = fuzz::scratch() / "renders";
    std::error_code ignored;
    fs::remove_all(output, ignored);
    const fs::path run = output / "inprogress-1-1-male-body";
    fs::create_directories(run);

    std::string_view rest = fuzz::as_text(data, size);
    for (const char* name : {"progress.jsonl", "render.json", "resume.jsonl"}) {
        const std::size_t nul = rest.find('\0');
        const std::string_view part = rest.substr(0, nul);
        fuzz::write_input((fs::path("renders/inprogress-1-1-male-body") / name).string(),
                          std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }

    json::Value contract = json::Value::object();
    contract.set("set", "body");
    contract.set("sex", "male");
    (void)resume::candidates(output, contract);
    Result<resume::Journal> journal = resume::read_journal(run);
    std::vector<std::string> planned;
    if (journal)
        for (const auto& [cell, digest] : journal->entries)
            if (planned.size() < 64) planned.push_back(cell);
    Result<json::Value> stored = resume::read_render(run);
    if (stored) (void)resume::RunSession::resume(output, run, *stored, planned, nullptr);
    return 0;
}
