// What a power cut leaves of a render. A file system promises a new name only
// once its folder is flushed, so the worker must flush the run folder, every
// folder it creates for cells and the finished run before it relies on their
// names. The worker runs against a stand-in GPU thread while the file-system
// calls this program makes are recorded in order (the functions below stand
// in front of the C library's), and the record is checked against those
// points, and against the syncs the run folder rules ask for.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "render/production_worker.hpp"
#include "render/render_fixture.hpp"
#include "render/worker_fixture.hpp"
#include "support/interposed.hpp"
#include "support/testdata.hpp"

namespace {

namespace fs = std::filesystem;

// ---- Recorded file-system calls ------------------------------------------------------

enum class Call { Mkdir, Link, Rename, Remove, Fsync, Fdatasync };

struct Recorded {
    Call call;
    std::string path;  // the name made, synced or removed; a rename's old name
    std::string to;    // a rename's new name
};

struct CallLog {
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::vector<Recorded> calls;
};

CallLog& call_log() {
    static CallLog* log = new CallLog();  // threads of the C library may call in at exit
    return *log;
}

void note(Call call, std::string path, std::string to = {}) {
    CallLog& log = call_log();
    std::lock_guard lock(log.mutex);
    log.calls.push_back(Recorded{call, std::move(path), std::move(to)});
}

bool recording() { return call_log().on.load(); }

using vtr::testing::interposed::fd_path;
using vtr::testing::interposed::full;
using vtr::testing::interposed::next_in_line;

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto next = next_in_line<int (*)(int)>("fsync");
    const int rc = next(fd);
    if (rc == 0 && recording()) note(Call::Fsync, fd_path(fd));
    return rc;
}

int fdatasync(int fd) {
    static const auto next = next_in_line<int (*)(int)>("fdatasync");
    const int rc = next(fd);
    if (rc == 0 && recording()) note(Call::Fdatasync, fd_path(fd));
    return rc;
}

int mkdir(const char* path, mode_t mode) noexcept {
    static const auto next = next_in_line<int (*)(const char*, mode_t)>("mkdir");
    const int rc = next(path, mode);
    if (rc == 0 && recording()) note(Call::Mkdir, full(AT_FDCWD, path));
    return rc;
}

int link(const char* from, const char* to) noexcept {
    static const auto next = next_in_line<int (*)(const char*, const char*)>("link");
    const int rc = next(from, to);
    if (rc == 0 && recording()) note(Call::Link, full(AT_FDCWD, to));
    return rc;
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) noexcept {
    static const auto next = next_in_line<int (*)(int, const char*, int, const char*, int)>("linkat");
    const int rc = next(fromfd, from, tofd, to, flags);
    if (rc == 0 && recording()) note(Call::Link, full(tofd, to));
    return rc;
}

int rename(const char* from, const char* to) noexcept {
    static const auto next = next_in_line<int (*)(const char*, const char*)>("rename");
    const std::string old_name = recording() ? full(AT_FDCWD, from) : std::string();
    const int rc = next(from, to);
    if (rc == 0 && recording()) note(Call::Rename, old_name, full(AT_FDCWD, to));
    return rc;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) noexcept {
    static const auto next = next_in_line<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    const std::string old_name = recording() ? full(fromfd, from) : std::string();
    const int rc = next(fromfd, from, tofd, to, flags);
    if (rc == 0 && recording()) note(Call::Rename, old_name, full(tofd, to));
    return rc;
}

int unlink(const char* path) noexcept {
    static const auto next = next_in_line<int (*)(const char*)>("unlink");
    const std::string name = recording() ? full(AT_FDCWD, path) : std::string();
    const int rc = next(path);
    if (rc == 0 && recording()) note(Call::Remove, name);
    return rc;
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
    static const auto next = next_in_line<int (*)(int, const char*, int)>("unlinkat");
    const std::string name = recording() ? full(dirfd, path) : std::string();
    const int rc = next(dirfd, path, flags);
    if (rc == 0 && recording()) note(Call::Remove, name);
    return rc;
}

int rmdir(const char* path) noexcept {
    static const auto next = next_in_line<int (*)(const char*)>("rmdir");
    const std::string name = recording() ? full(AT_FDCWD, path) : std::string();
    const int rc = next(path);
    if (rc == 0 && recording()) note(Call::Remove, name);
    return rc;
}

int remove(const char* path) noexcept {
    static const auto next = next_in_line<int (*)(const char*)>("remove");
    const std::string name = recording() ? full(AT_FDCWD, path) : std::string();
    const int rc = next(path);
    if (rc == 0 && recording()) note(Call::Remove, name);
    return rc;
}

}  // extern "C"

namespace vtr::production {
namespace {

using testing::EventLog;
using testing::FakeGpu;
using testing::TempDir;

bool below(const std::string& path, const std::string& folder) { return path.starts_with(folder + "/"); }
std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

// The calls of one whole render, in the order they happened.
struct Record {
    std::vector<Recorded> calls;

    // The first call at or after `from` (and before `to`) that matches.
    template <class Match>
    std::optional<std::size_t> find(std::size_t from, std::size_t to, const Match& match) const {
        for (std::size_t i = from; i < std::min(to, calls.size()); ++i)
            if (match(calls[i])) return i;
        return std::nullopt;
    }
    std::optional<std::size_t> find(std::size_t from, const std::function<bool(const Recorded&)>& match) const {
        return find(from, calls.size(), match);
    }
    bool synced_between(std::size_t from, std::size_t to, const std::string& folder) const {
        return find(from, to, [&](const Recorded& c) { return c.call == Call::Fsync && c.path == folder; }).has_value();
    }
};

// A render of two frames (120 views) whose every file-system call is recorded.
Record record_render(const fs::path& output) {
    RenderJob job = testing::body_job(testing::strip_body());
    job.output_dir = output;
    job.fps = 2;
    job.body.clips.resize(1);  // "bend", 1 s: two frames
    auto [tx, rx] = channel::unbounded<GpuRequest>();
    FakeGpu gpu(std::move(rx));
    EventLog log;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(call_log().mutex);
        call_log().calls.clear();
    }
    call_log().on = true;
    Status st = execute_target(std::move(job), std::nullopt, std::move(tx), cancel, {}, log.sink());
    call_log().on = false;
    EXPECT_TRUE(st.ok()) << st.error();
    std::lock_guard lock(call_log().mutex);
    return Record{call_log().calls};
}

TEST(PowerCut, EveryNewNameIsFlushedBeforeTheRenderReliesOnIt) {
    TempDir dir;
    const Record r = record_render(dir / "renders");
    const auto is_link_named = [](std::string_view name) {
        return [name](const Recorded& c) { return c.call == Call::Link && fs::path(c.path).filename() == name; };
    };

    // The run folder's lock, journal and contract are durable before the
    // folder gets the name under which the next render would resume it.
    const std::optional<std::size_t> contract = r.find(0, is_link_named("render.json"));
    ASSERT_TRUE(contract);
    const std::string staging = parent_of(r.calls[*contract].path);
    const std::optional<std::size_t> named =
        r.find(*contract, [&](const Recorded& c) { return c.call == Call::Rename && c.path == staging; });
    ASSERT_TRUE(named) << "the run folder never got its name";
    const std::string run = r.calls[*named].to;
    const std::optional<std::size_t> name_durable = r.find(*named, [&](const Recorded& c) {
        return c.call == Call::Fsync && c.path == parent_of(run);
    });
    ASSERT_TRUE(name_durable) << "the output folder is never flushed after the run folder is named";
    EXPECT_TRUE(r.synced_between(*contract, *name_durable, staging) || r.synced_between(*contract, *name_durable, run))
        << "render.json may vanish from the named run folder";

    // Each folder made for cells has its name flushed, and each frame folder
    // its first view's four files, before the next frame's first file.
    const std::string cells = run + "/checkpoint";
    const std::optional<std::size_t> complete = r.find(*named, is_link_named("complete.json"));
    ASSERT_TRUE(complete);
    std::vector<std::string> frames;  // in the order their first file was placed
    std::map<std::string, std::vector<std::size_t>> links;
    for (std::size_t i = *named; i < *complete; ++i) {
        const Recorded& c = r.calls[i];
        if (c.call != Call::Link || !below(c.path, cells)) continue;
        const std::string folder = parent_of(c.path);
        if (!links.contains(folder)) frames.push_back(folder);
        links[folder].push_back(i);
    }
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(frames[f]);
        const std::vector<std::size_t>& placed = links[frames[f]];
        ASSERT_EQ(placed.size(), 240u);
        const std::size_t next_frame = f + 1 < frames.size() ? links[frames[f + 1]].front() : *complete;
        EXPECT_TRUE(r.synced_between(placed[3], next_frame, frames[f])) << "its first view's files are not flushed";
        for (std::size_t i = *named; i < placed.front(); ++i) {
            const Recorded& c = r.calls[i];
            if (c.call != Call::Mkdir || !(c.path == frames[f] || below(frames[f], c.path))) continue;
            EXPECT_TRUE(r.synced_between(i, next_frame, parent_of(c.path)))
                << "the new folder " << c.path << " is never flushed into its parent";
        }
    }

    // The finished run's records and set are durable before a cell goes.
    const std::optional<std::size_t> first_removal = r.find(*complete, [&](const Recorded& c) {
        return (c.call == Call::Remove || c.call == Call::Rename) && below(c.path, cells);
    });
    ASSERT_TRUE(first_removal);
    EXPECT_TRUE(r.synced_between(*complete, *first_removal, run)) << "complete.json may vanish while cells are deleted";
}

TEST(PowerCut, EveryPublishedFileIsSyncedOnceAndEveryJournalLineFlushed) {
    TempDir dir;
    const Record r = record_render(dir / "renders");
    // Temporaries by the final name they were written for.
    std::map<std::string, int> file_syncs;
    std::size_t journal_flushes = 0;
    for (const Recorded& c : r.calls) {
        const std::string name = fs::path(c.path).filename().string();
        if (c.call == Call::Fdatasync && name == "progress.jsonl") ++journal_flushes;
        if (c.call == Call::Fsync && name.find(".part-") != std::string::npos) ++file_syncs[c.path];
    }
    EXPECT_EQ(journal_flushes, 480u);  // one per cell file
    std::size_t cell_files = 0, atlases = 0;
    for (const auto& [temporary, syncs] : file_syncs) {
        EXPECT_EQ(syncs, 1) << temporary;
        cell_files += temporary.find("/checkpoint/") != std::string::npos ? 1 : 0;
        atlases += temporary.find("-atlas.part-") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(cell_files, 480u);
    EXPECT_EQ(atlases, 5u);  // four atlases and the descriptor
}

}  // namespace
}  // namespace vtr::production
