// Run folders built on disk for the resume, finishing and recovery tests:
// cell names, payloads, a render contract and a run as an interrupted render
// leaves it.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "exportset/atlas.hpp"
#include "exportset/resume.hpp"
#include "project/digest.hpp"
#include "project/json.hpp"
#include "project/production.hpp"
#include "support/patience.hpp"
#include "support/testdata.hpp"
#include "support/vtda_fixture.hpp"

namespace vtr::runfix {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline std::string cell(std::uint32_t frame, std::int32_t pitch = -60, std::string_view map = "diffuse",
                        Sex sex = Sex::Male, std::string_view set = "body", std::string_view clip = "clip000-walk") {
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

// A pipe each way between a test and the process it forks, to hold one of
// them at a step until the other has acted there. Made before the fork; each
// side then calls its own half, which closes the other side's ends, so that
// hearing from a side that is gone or has hung up gives 0 at once.
struct Handshake {
    int down[2] = {-1, -1};  // to the child
    int up[2] = {-1, -1};    // to the parent
    int speak = -1, listen = -1;

    Handshake() {
        if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    }
    ~Handshake() {
        hang_up();
        if (pipe_ignored_) ::sigaction(SIGPIPE, &pipe_before_, nullptr);
        if (held().talk == this) {
            resume::pause_at_step = nullptr;
            held() = {};
        }
    }
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    void in_child() { keep(up[1], down[0]); }
    void in_parent() { keep(down[1], up[0]); }
    // Forks with each side keeping its own half; the child is ended by
    // SIGALRM after testing::kPatience, so a test whose other side never
    // answers fails instead of hanging. Returns fork's value.
    pid_t fork() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            in_child();
            ::alarm(testing::kPatienceSeconds);
        } else if (pid > 0) {
            in_parent();
        }
        return pid;
    }
    // Saying something to a side that has hung up is no fault.
    void say(char c) {
        if (speak >= 0) (void)!::write(speak, &c, 1);
    }
    char hear() {
        char c = 0;
        return ::read(listen, &c, 1) == 1 ? c : 0;
    }
    void hang_up() {
        for (int* fd : {&down[0], &down[1], &up[0], &up[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        speak = listen = -1;
    }

    // Holds this process at any of `steps` of the run-folder protocol: there
    // it says 'p' and goes on once the other side answers or hangs up.
    void hold_at(std::vector<std::string> steps) {
        held() = {this, std::move(steps)};
        resume::pause_at_step = [](std::string_view step) {
            const Held& h = held();
            if (std::find(h.steps.begin(), h.steps.end(), step) == h.steps.end()) return;
            h.talk->say('p');
            (void)h.talk->hear();
        };
    }

private:
    struct Held {
        Handshake* talk = nullptr;
        std::vector<std::string> steps;
    };
    static Held& held() {
        static Held once;
        return once;
    }
    struct sigaction pipe_before_ {};
    bool pipe_ignored_ = false;
    // Saying something to a side that has hung up must not end this one.
    void keep(int out, int in) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (!pipe_ignored_) pipe_ignored_ = ::sigaction(SIGPIPE, &ignore, &pipe_before_) == 0;
        for (int* fd : {&down[0], &down[1], &up[0], &up[1]}) {
            if (*fd != out && *fd != in) {
                ::close(*fd);
                *fd = -1;
            }
        }
        speak = out;
        listen = in;
    }
};

// A scratch folder on a memory file system when there is one: the crash tests
// kill processes, never the machine, so what a killed process leaves is the
// same there, and device flushes cost nothing. Only the process that made it
// removes it: a forked child that ends through its destructors leaves its
// parent's folder alone.
class ScratchDir {
public:
    ScratchDir() {
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        std::string pattern =
            ((fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) ? shm : fs::temp_directory_path()) /
            "vtr-run-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        if (::getpid() != owner_) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
    pid_t owner_ = ::getpid();
};

// A whole render of one clip (60 views a frame, 240 cell PNGs of 2x2 pixels,
// one frame unless asked) as the render worker plans and stores it.
struct Render {
    Sex sex = Sex::Male;
    std::string set;
    production::Plan plan;
    json::Value contract;
    std::vector<std::string> planned;  // cell paths in render order
    std::map<std::string, Bytes> pngs;  // cell path -> PNG bytes
    std::uint32_t size = 2;             // cell width and height

    std::string run_name(std::uint64_t stamp = 1) const {
        return resume::in_progress_name(stamp, 42, sex, set);
    }
    std::string result_name() const { return resume::result_dir_name(sex, set); }
};

inline Render make_render(Sex sex = Sex::Male, std::string_view set = "body", std::uint8_t tint = 0,
                          std::uint32_t frames = 1) {
    Render r;
    r.sex = sex;
    r.set = set;
    r.plan.clips = {{"Walk", "clip000-walk", frames}};
    r.plan.images = 60 * frames;
    r.plan.passes = 360 * frames;
    r.plan.png_files = 240 * frames;
    r.contract = test::render_contract(r.plan.clips, sex_name(sex), set);
    json::Value target = json::Value::array();
    target.push_back(r.size);
    target.push_back(r.size);
    r.contract.set("target", target);
    r.contract.set("images", r.plan.images);
    r.contract.set("passes", r.plan.passes);
    r.contract.set("png_files", r.plan.png_files);
    if (set != "body") {
        json::Value preset = json::Value::object();
        preset.set("name", std::string(set));
        preset.set("sha256", test::digest_of('e'));
        r.contract.set("equipment_preset", preset);
    }

    // Five looks per map kind, one per pitch: encoding is the slow part.
    const std::size_t n = std::size_t{r.size} * r.size;
    std::map<std::pair<std::string, std::int32_t>, Bytes> looks;
    for (std::int32_t pitch : atlas::PITCHES) {
        const auto v = static_cast<std::uint8_t>(pitch + 100 + tint);
        for (const std::string kind : {"diffuse", "depth", "normal", "specular"}) {
            std::vector<std::uint8_t> rgba(n * 4);
            std::vector<production::DepthSample> depth(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::uint8_t* p = &rgba[i * 4];
                if (kind == "diffuse") { p[0] = v; p[1] = static_cast<std::uint8_t>(i); p[2] = 9; p[3] = 255; }
                if (kind == "normal") { p[0] = 128; p[1] = 128; p[2] = 255; p[3] = 255; }
                if (kind == "specular") { p[0] = p[1] = p[2] = v; p[3] = 255; }
                depth[i] = {(static_cast<double>(i) + v) / 400.0, 1.0};
            }
            looks[{kind, pitch}] = kind == "depth"
                                       ? *production::encode_depth_png_fmt(r.size, r.size, depth, {DepthEncoding::Gray, 16})
                                       : *production::encode_rgba_png(rgba, r.size, r.size, kind == "diffuse");
        }
    }
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        for (std::int32_t pitch : atlas::PITCHES) {
            for (std::uint32_t yaw : atlas::YAWS) {
                for (const std::string kind : {"diffuse", "depth", "normal", "specular"}) {
                    const std::string c =
                        production::output_path(sex, set, "clip000-walk", frame, pitch, yaw, kind)->generic_string();
                    r.pngs[c] = looks.at({kind, pitch});
                    r.planned.push_back(c);
                }
            }
        }
    }
    return r;
}

// The render worker's road through one run, step by step, with the same
// calls and in the same order; each step stops the test's process at its
// first error (a child exits with the step's number).
struct Worker {
    const Render& render;
    fs::path output;
    fs::path run;
    std::optional<resume::RunSession> session;
    files::UniqueFd lock;
    fs::path result;
    std::map<std::string, std::string> digests;    // the checksum map that becomes png_sha256
    std::map<std::string, std::uint64_t> clamped;  // cell -> the clamped 8x pixels its journal line keeps
    atlas::CellPngs held;                          // cells journaled without a file, for the atlases

    Worker(const Render& r, fs::path out) : render(r), output(std::move(out)) {}

    // A new run folder with its lock and contract.
    Status start(std::uint64_t stamp = 1) {
        fs::create_directories(output);
        run = output / render.run_name(stamp);
        Result<resume::RunSession> made = resume::RunSession::create(output, render.run_name(stamp), render.contract);
        if (!made) return made.failure();
        session.emplace(std::move(*made));
        return {};
    }

    // Publishes planned cells [from, to) through the session.
    Status publish(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < render.planned.size(); ++i) {
            const std::string& c = render.planned[i];
            const auto count = clamped.find(c);
            Result<std::string> digest =
                session->publish(c, render.pngs.at(c), count == clamped.end() ? 0 : count->second);
            if (!digest) return digest.failure();
            digests[c] = std::move(*digest);
        }
        return {};
    }

    // Journals planned cells [from, to) with their PNGs held in memory for
    // the atlases, as the worker holds them, but without their files: the
    // recovery of a finished run never reads its cells, so a run of many
    // cells is made quickly.
    Status journal(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < render.planned.size(); ++i) {
            const std::string& c = render.planned[i];
            const Bytes& png = render.pngs.at(c);
            std::string digest = digest::sha256_hex(png);
            const auto count = clamped.find(c);
            if (Status st = session->record(c, digest, count == clamped.end() ? 0 : count->second); !st) return st;
            digests[c] = std::move(digest);
            held[c] = std::make_shared<const Bytes>(png);
        }
        return {};
    }

    // The IO thread is done: the worker keeps the lock only.
    void keep_lock_only() {
        lock = std::move(*session).into_lock();
        session.reset();
    }

    // Atlases, descriptor and complete.json.
    Status write_set() {
        std::atomic<bool> cancel{false};
        const atlas::AtlasWriteContext ctx{run,  render.contract, render.plan, render.sex, render.set, digests, cancel,
                                           held, render.size,     render.size, 0,          false};
        Result<atlas::AtlasOutput> out = atlas::write_atlases(ctx, [](std::string_view) {});
        if (!out) return out.failure();
        json::Value complete = json::Value::object();
        complete.set("format_version", 6u);
        complete.set("status", "complete");
        complete.set("identity", *export_set::complete_identity_json(render.contract));
        complete.set("passes", render.plan.passes);
        complete.set("png_files", render.plan.png_files);
        json::Value sums = json::Value::object();
        for (const auto& [c, d] : digests) sums.set(c, d);
        complete.set("png_sha256", sums);
        complete.set("atlas", out->to_json());
        return production::write_json(run, "complete.json", complete);
    }

    // The finishing steps, each as the worker takes them.
    Status check_set() {
        export_set::ExportResult<atlas::AtlasSet> set = atlas::AtlasSet::open_run(run);
        if (!set) return Err(set.error().message);
        return {};
    }
    Status remove_checkpoints() { return resume::remove_cell_checkpoints(run); }
    Status verify() {
        export_set::ExportResult<export_set::ExportRun> checked = export_set::ExportRun::open(run);
        if (!checked) return Err(checked.error().message);
        return {};
    }
    void release() { lock = files::UniqueFd(); }
    Status strip() { return resume::strip_bookkeeping(run, &lock); }
    Status promote() {
        Result<fs::path> placed = resume::promote(output, run, render.result_name());
        if (!placed) return placed.failure();
        result = *placed;
        return {};
    }
    void drop_lock() { resume::drop_run_lock(result, std::move(lock)); }

    // The whole road from a new folder to the promoted result.
    Status all(std::uint64_t stamp = 1) {
        for (const std::function<Status()>& step : steps(stamp))
            if (Status st = step(); !st) return st;
        return {};
    }
    std::vector<std::function<Status()>> steps(std::uint64_t stamp = 1) {
        return {[this, stamp] { return start(stamp); },
                [this] { return publish(0, render.planned.size()); },
                [this] { keep_lock_only(); return Status(); },
                [this] { return write_set(); },
                [this] { return check_set(); },
                [this] { return remove_checkpoints(); },
                [this] { return verify(); },
                [this] { return strip(); },
                [this] { return promote(); },
                [this] { drop_lock(); return Status(); }};
    }
};

}  // namespace vtr::runfix
