// Run folders built on disk for the resume, finishing and recovery tests:
// cell names, payloads, a render contract and a run as an interrupted render
// leaves it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "exportset/resume.hpp"
#include "project/digest.hpp"
#include "project/json.hpp"
#include "project/production.hpp"
#include "support/testdata.hpp"

namespace vtr::runfix {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline std::string cell(std::uint32_t frame, std::int32_t pitch = -60, std::string_view map = "diffuse",
                        std::string_view sex = "male", std::string_view set = "body",
                        std::string_view clip = "clip000-walk") {
    return production::output_path(sex, set, clip, frame, pitch, 0, map)->generic_string();
}

// Distinct bytes for each name.
inline Bytes payload(std::string_view name, std::size_t size = 3000) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(name[i % name.size()] + i);
    return out;
}

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline bool exists_entry(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A small render contract as the worker stores it in render.json.
inline json::Value contract(std::string_view sex = "male", std::string_view set = "body", std::uint64_t fps = 12,
                            std::uint64_t png_files = 3) {
    json::Value v = json::Value::object();
    v.push("sex", std::string(sex));
    v.push("set", std::string(set));
    v.push("fps", fps);
    json::Value target = json::Value::array();
    target.push_back(4u);
    target.push_back(4u);
    v.push("target", std::move(target));
    v.push("png_files", png_files);
    v.push("near", 9.5);
    return v;
}

// Creates O/name with render.json, the journal lines for `journaled` and the
// checkpoint files of `files`, as a crash of the render leaves it.
inline fs::path interrupted_run(const fs::path& output, const std::string& name, const json::Value& render,
                                const std::map<std::string, Bytes>& files,
                                const std::vector<std::string>& journaled) {
    const fs::path run = output / name;
    fs::create_directories(run);
    testing::write_file(run / "render.json", json::to_compact(render));
    std::string journal;
    for (const std::string& c : journaled)
        journal += "{\"path\":\"" + c + "\",\"sha256\":\"" + digest::sha256_hex(files.at(c)) + "\"}\n";
    if (!journaled.empty()) testing::write_file(run / "progress.jsonl", journal);
    for (const auto& [c, bytes] : files) testing::write_file(resume::cell_path(run, c), text_of(bytes));
    return run;
}

}  // namespace vtr::runfix
