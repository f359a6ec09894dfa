// What a crash leaves at any step of a render, and what the next render's
// recovery and resume make of it: a promoted, verified export set, or a
// resumable run that has lost no finished cell.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "exportset/resume.hpp"
#include "run_fixture.hpp"
#include "support/patience.hpp"

namespace vtr::resume {
namespace {

using namespace runfix;

constexpr std::size_t kPublishedBeforeCrash = 100;

// The folders every case starts from, made once.
struct Templates {
    ScratchDir dir;
    Render render = make_render(Sex::Male, "body", 0);
    Render older = make_render(Sex::Male, "body", 7);
    fs::path interrupted;  // render.json and the first 100 cells published
    fs::path finishing;    // every cell, atlases, descriptor and complete.json; lock gone
    fs::path old_result;   // a promoted result of an earlier render

    Templates() {
        Worker a{render, dir / "a"};
        expect(a.start());
        expect(a.publish(0, kPublishedBeforeCrash));
        interrupted = a.run;

        Worker b{render, dir / "b"};
        const auto steps = b.steps();
        for (std::size_t i = 0; i < 5; ++i) expect(steps[i]());
        b.release();
        finishing = b.run;

        Worker c{older, dir / "c"};
        expect(c.all());
        old_result = dir / "c" / older.result_name();
    }
    static void expect(const Status& st) {
        if (!st) ADD_FAILURE() << st.error();
    }
};

const Templates& templates() {
    // Made once per test process and removed with it at exit.
    static const Templates once;
    return once;
}

// One output folder holding copies of templates.
struct Output {
    ScratchDir dir;
    fs::path out = dir / "out";
    fs::path run = out / templates().render.run_name();

    Output() { fs::create_directories(out); }
    void copy(const fs::path& from, const std::string& as) {
        fs::copy(from, out / as, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    fs::path result() const { return out / templates().render.result_name(); }
};

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The result folder holds a set that verifies, and is this render's.
void expect_promoted(const Output& o) {
    ASSERT_TRUE(fs::is_directory(o.result())) << "no result folder";
    export_set::ExportResult<export_set::ExportRun> checked = export_set::ExportRun::open(o.result());
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_TRUE(checked->atlas);
    const std::string cell = templates().render.planned[0];
    EXPECT_EQ(checked->complete.png_sha256.at(cell), digest::sha256_hex(templates().render.pngs.at(cell)))
        << "the result is this render's, not the older one";
    for (const std::string& name : names_in(o.out)) {
        EXPECT_FALSE(name.starts_with("inprogress-")) << name;
        EXPECT_FALSE(name.starts_with(".replaced-")) << name;
    }
    for (const std::string& name : names_in(o.result())) EXPECT_FALSE(is_temporary_name(name)) << name;
}

// Resumes the run, publishes what the plan still needs, finishes and
// promotes it: nothing journaled is rendered again and the result verifies.
void finish_resumed(Output& o, RunSession session) {
    Worker w{templates().render, o.out};
    w.run = session.run_dir;
    w.session.emplace(std::move(session));
    ASSERT_TRUE(w.publish(0, templates().render.planned.size()));
    w.keep_lock_only();
    const auto steps = w.steps();
    for (std::size_t i = 3; i < steps.size(); ++i) {
        Status st = steps[i]();
        ASSERT_TRUE(st) << "step " << i << ": " << st.error();
    }
    expect_promoted(o);
}

struct Expected {
    std::uint64_t verified, missing, unjournaled, damaged;
    std::size_t quarantined;
};

struct CrashCase {
    std::string name;
    std::function<void(Output&)> leave;         // the state a crash leaves in the output folder
    std::optional<Expected> resumed;            // none: recovery promotes it
    std::vector<std::string> kept_in_result{};  // files that must survive into the result folder
    std::vector<std::string> notes{};
};

const std::string& cell_at(std::size_t i) { return templates().render.planned[i]; }
const Bytes& png_at(std::size_t i) { return templates().render.pngs.at(cell_at(i)); }

void append(const fs::path& file, std::string_view text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string journal_line(std::size_t i) {
    return "{\"path\":\"" + cell_at(i) + "\",\"sha256\":\"" + digest::sha256_hex(png_at(i)) + "\"}\n";
}

std::vector<CrashCase> crash_table() {
    const std::string run_name = templates().render.run_name();
    const std::string result = templates().render.result_name();
    const auto interrupted = [=](Output& o) { o.copy(templates().interrupted, run_name); };
    const auto finishing = [=](Output& o) { o.copy(templates().finishing, run_name); };
    const std::string promoted_note = fmt::format("voltooide render {} alsnog geplaatst als {}", run_name, result);
    const std::string restored_note = fmt::format("vorige resultaatmap {} hersteld", result);
    const std::string tree = "checkpoint/" + fs::path(cell_at(0)).parent_path().generic_string();

    return {
        // Publication of a cell, interrupted.
        {"publication: after the temporary file",
         [=](Output& o) {
             interrupted(o);
             const fs::path place = cell_path(o.run, cell_at(100));
             testing::write_file(production::temporary_path(place, 999, 0), text_of(png_at(100)).substr(0, 40));
         },
         Expected{100, 140, 0, 0, 0}},
        {"publication: after the link, before the journal line",
         [=](Output& o) {
             interrupted(o);
             testing::write_file(cell_path(o.run, cell_at(100)), text_of(png_at(100)));
         },
         Expected{100, 139, 1, 0, 0}},
        {"publication: a half journal line",
         [=](Output& o) {
             interrupted(o);
             testing::write_file(cell_path(o.run, cell_at(100)), text_of(png_at(100)));
             const std::string line = journal_line(100);
             append(o.run / "progress.jsonl", line.substr(0, line.size() / 2));
         },
         Expected{100, 139, 1, 1, 0}},
        {"a journaled cell failing its digest",
         [=](Output& o) {
             interrupted(o);
             testing::write_file(cell_path(o.run, cell_at(5)), "overwritten by something else");
         },
         Expected{99, 140, 0, 0, 1}},
        {"stray temporaries and quarantine copies in an interrupted run",
         [=](Output& o) {
             interrupted(o);
             testing::write_file(o.run / "p-60_y000_diffuse.png.corrupt-a000-0", "older copy");
             testing::write_file(o.run / "render.part-4711-3", "{");
         },
         Expected{100, 140, 0, 0, 0}},
        {"publication of complete.json: after its temporary",
         [=](Output& o) {
             finishing(o);
             fs::rename(o.run / "complete.json", production::temporary_path(o.run / "complete.json", 999, 1));
         },
         Expected{240, 0, 0, 0, 0}},

        // Finishing, interrupted: recovery completes it.
        {"complete, before the checkpoints are removed", finishing, std::nullopt, {}, {promoted_note}},
        {"during checkpoint removal",
         [=](Output& o) {
             finishing(o);
             testing::write_file(o.run / tree / "p+00_y000_depth.png.corrupt-a001-0", "quarantined");
             testing::write_file(o.run / tree / "p+00_y000_depth.part-77-1", "temporary");
             testing::write_file(o.run / "male-body-diffuse-atlas.part-77-2", "an atlas half written");
             int n = 0;
             for (const auto& e : fs::directory_iterator(o.run / tree))
                 if (e.path().extension() == ".png" && n++ % 2 == 0) fs::remove(e.path());
         },
         std::nullopt,
         {"p+00_y000_depth.png.corrupt-a001-0"},
         {promoted_note}},
        {"after checkpoint removal",
         [=](Output& o) {
             finishing(o);
             ASSERT_TRUE(remove_cell_checkpoints(o.run));
         },
         std::nullopt, {}, {promoted_note}},
        {"during stripping",
         [=](Output& o) {
             finishing(o);
             ASSERT_TRUE(remove_cell_checkpoints(o.run));
             fs::remove(o.run / "run.lock");
             fs::remove(o.run / "progress.jsonl");
         },
         std::nullopt, {}, {promoted_note}},
        {"after stripping, before promotion",
         [=](Output& o) {
             finishing(o);
             ASSERT_TRUE(remove_cell_checkpoints(o.run));
             ASSERT_TRUE(strip_bookkeeping(o.run));
         },
         std::nullopt, {}, {promoted_note}},
        {"promotion: the old result set aside, the run not yet renamed",
         [=](Output& o) {
             finishing(o);
             ASSERT_TRUE(remove_cell_checkpoints(o.run));
             ASSERT_TRUE(strip_bookkeeping(o.run));
             o.copy(templates().old_result, ".replaced-" + result + "-1765550000000000000");
         },
         std::nullopt, {}, {restored_note, promoted_note}},
        {"promotion: renamed, the set-aside result not yet deleted",
         [=](Output& o) {
             finishing(o);
             ASSERT_TRUE(remove_cell_checkpoints(o.run));
             ASSERT_TRUE(strip_bookkeeping(o.run));
             o.copy(templates().old_result, ".replaced-" + result + "-1765550000000000000");
             fs::rename(o.run, o.result());
         },
         std::nullopt, {}, {}},
        {"complete with an older result in place",
         [=](Output& o) {
             finishing(o);
             o.copy(templates().old_result, result);
         },
         std::nullopt, {}, {promoted_note}},
    };
}

TEST(CrashTable, EveryInterruptedStepEndsPromotedOrResumableWithNothingLost) {
    for (const CrashCase& c : crash_table()) {
        SCOPED_TRACE(c.name);
        Output o;
        c.leave(o);
        if (::testing::Test::HasFatalFailure()) return;
        // The journaled cells whose files are intact: none of them may be lost.
        std::vector<std::string> intact;
        if (fs::exists(o.run)) {
            Result<Journal> journal = read_journal(o.run);
            ASSERT_TRUE(journal) << journal.error();
            for (const auto& [cell, digest] : journal->entries) {
                // A journaled cell without a file is not intact; resume counts it as damaged.
                const std::optional<fs::path> file = find_cell_file(o.run, cell);
                if (!file) continue;
                const std::string bytes = testing::read_file(*file);
                if (digest::sha256_hex(Bytes(bytes.begin(), bytes.end())) == digest) intact.push_back(cell);
            }
        }

        Result<std::vector<std::string>> notes = recover(o.out);
        ASSERT_TRUE(notes) << notes.error();
        EXPECT_EQ(*notes, c.notes);

        if (!c.resumed) {
            expect_promoted(o);
            for (const std::string& kept : c.kept_in_result) EXPECT_TRUE(fs::exists(o.result() / kept)) << kept;
            continue;
        }

        ASSERT_TRUE(fs::is_directory(o.run)) << "recovery must leave an unfinished run alone";
        Result<RunSession> session = RunSession::resume(o.out, o.run, templates().render.contract,
                                                        templates().render.planned, nullptr);
        ASSERT_TRUE(session) << session.error();
        const ResumeReport& r = session->report;
        EXPECT_EQ(r.verified, c.resumed->verified);
        EXPECT_EQ(r.missing, c.resumed->missing);
        EXPECT_EQ(r.unjournaled_existing, c.resumed->unjournaled);
        EXPECT_EQ(r.damaged_journal_lines, c.resumed->damaged);
        EXPECT_EQ(r.quarantined.size(), c.resumed->quarantined);
        for (const std::string& cell : intact) EXPECT_EQ(session->verified.count(cell), 1u) << cell;
        finish_resumed(o, std::move(*session));
    }
}

}  // namespace
}  // namespace vtr::resume

namespace vtr::resume {
namespace {

constexpr std::size_t kLeftToPublish = 8;
constexpr std::uint64_t kKills = 200;
constexpr std::uint64_t kLanes = 4;

// The first thing wrong with what a killed render left after the next
// recovery, or nothing: the result folder must verify, an older result must
// not be lost, and a run left behind must resume keeping every journaled cell.
std::optional<std::string> recovery_problem(const fs::path& out, bool had_old_result) {
    const Templates& t = templates();
    const fs::path run = out / t.render.run_name();
    const fs::path result = out / t.render.result_name();

    std::vector<std::string> journaled;
    if (fs::exists(run)) {
        Result<Journal> journal = read_journal(run);
        if (!journal) return "journal: " + journal.error();
        for (const auto& [cell, digest] : journal->entries) journaled.push_back(cell);
    }

    Result<std::vector<std::string>> notes = recover(out);
    if (!notes) return "recover: " + notes.error();
    for (const std::string& note : *notes)
        if (note.find("controle") != std::string::npos || note.find("overgeslagen") != std::string::npos)
            return "recover: " + note;
    for (const std::string& name : names_in(out))
        if (name.starts_with(".replaced-")) return "set-aside result left: " + name;

    if (fs::exists(result)) {
        export_set::ExportResult<export_set::ExportRun> checked = export_set::ExportRun::open(result);
        if (!checked) return "result: " + checked.error().message;
        for (const std::string& name : names_in(result))
            if (is_temporary_name(name) || name == "run.lock") return "litter in the result: " + name;
    } else if (had_old_result) {
        return "the older result was lost";
    }
    if (!fs::exists(run)) {
        if (!fs::exists(result)) return "neither a result nor a run";
        return std::nullopt;
    }
    if (is_complete(run)) return "recovery left a complete run";
    Result<RunSession> session = RunSession::resume(out, run, t.render.contract, t.render.planned, nullptr);
    if (!session) return "resume: " + session.error();
    for (const std::string& cell : journaled)
        if (!session->verified.count(cell)) return "journaled cell lost: " + cell;
    return std::nullopt;
}

constexpr int kMarks = 17;  // one before each step of finish_in_child

// The render's last publications and its whole finish, as the worker runs
// them, in a child process that ends with 0 unless a step fails. Before each
// step it writes one byte to `marks`, so the parent can kill it anywhere.
[[noreturn]] void finish_in_child(const fs::path& out, int marks) {
    const Templates& t = templates();
    ::alarm(testing::kPatienceSeconds);  // a hung child ends instead of the test
    const auto mark = [marks] {
        if (marks >= 0) (void)!::write(marks, "s", 1);
    };
    Worker w{t.render, out};
    w.run = out / t.render.run_name();
    mark();
    Result<RunSession> fresh = RunSession::fresh(w.run);
    if (!fresh) ::_exit(2);
    w.session.emplace(std::move(*fresh));
    Result<Journal> journal = read_journal(w.run);
    if (!journal) ::_exit(2);
    w.digests = journal->entries;
    for (std::size_t i = t.render.planned.size() - kLeftToPublish; i < t.render.planned.size(); ++i) {
        mark();
        if (!w.publish(i, i + 1)) ::_exit(3);
    }
    mark();
    w.keep_lock_only();
    const auto steps = w.steps();
    for (std::size_t i = 3; i < steps.size(); ++i) {
        mark();
        if (!steps[i]()) ::_exit(static_cast<int>(10 + i));
    }
    ::_exit(0);
}

void prepare(const fs::path& almost, const fs::path& out, bool with_old_result) {
    fs::create_directories(out);
    fs::copy(almost, out / templates().render.run_name(), fs::copy_options::recursive);
    if (with_old_result)
        fs::copy(templates().old_result, out / templates().render.result_name(), fs::copy_options::recursive);
}

// One lane of the kill loop, in its own process: every kLanes-th iteration,
// each killed at a random step after a random delay (short, or up to the
// longest step); problems go to `report` one line each, and the lane stops
// at the first. The lane is bounded by its iterations, never by the clock: a
// loaded machine makes it slower, not wrong.
[[noreturn]] void kill_lane(std::uint64_t lane, const fs::path& almost, int report) {
    const auto say = [&](const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(report, text.data(), text.size());
    };
    std::mt19937_64 random(20261212 + lane);
    for (std::uint64_t i = lane; i < kKills; i += kLanes) {
        ScratchDir dir;
        const fs::path out = dir / "out";
        const bool with_old_result = i % 2 == 0;
        prepare(almost, out, with_old_result);
        const int step = static_cast<int>(random() % kMarks);
        const auto delay = std::chrono::microseconds(random() % (random() % 2 ? 500 : 25000));
        int marks[2];
        if (::pipe(marks) != 0) ::_exit(1);
        const pid_t child = ::fork();
        if (child < 0) ::_exit(1);
        if (child == 0) {
            ::close(marks[0]);
            finish_in_child(out, marks[1]);
        }
        ::close(marks[1]);
        char mark = 0;
        for (int seen = 0; seen <= step && ::read(marks[0], &mark, 1) == 1; ++seen) {
        }
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        ::close(marks[0]);
        int status = 0;
        if (::waitpid(child, &status, 0) != child) ::_exit(1);
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            say(fmt::format("iteration {}: the render failed with {}", i, WEXITSTATUS(status)));
            ::_exit(0);
        }
        if (std::optional<std::string> problem = recovery_problem(out, with_old_result)) {
            say(fmt::format("iteration {} (killed {} us after step {}): {}", i, delay.count(), step, *problem));
            ::_exit(0);
        }
    }
    ::_exit(0);
}

// The render worker's last publications and its finish, killed at random
// moments 200 times (in a few lanes side by side to keep the time short).
TEST(KillLoop, AKilledRenderNeverLeavesABrokenResultNorLosesAJournaledCell) {
    const Templates& t = templates();
    // The starting point: all but the last few cells published.
    ScratchDir base;
    Worker seed{t.render, base / "out"};
    ASSERT_TRUE(seed.start());
    ASSERT_TRUE(seed.publish(0, t.render.planned.size() - kLeftToPublish));
    seed.session.reset();
    const fs::path almost = seed.run;

    // An undisturbed finish succeeds.
    ScratchDir whole_run;
    prepare(almost, whole_run / "out", true);
    const pid_t whole = ::fork();
    ASSERT_GE(whole, 0);
    if (whole == 0) finish_in_child(whole_run / "out", -1);
    int status = 0;
    ASSERT_EQ(::waitpid(whole, &status, 0), whole);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an undisturbed finish failed: " << status;
    EXPECT_EQ(recovery_problem(whole_run / "out", true), std::nullopt);
    EXPECT_TRUE(fs::exists(whole_run / "out" / t.render.result_name()));

    std::vector<std::pair<pid_t, int>> lanes;
    for (std::uint64_t lane = 0; lane < kLanes; ++lane) {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            kill_lane(lane, almost, report[1]);
        }
        ::close(report[1]);
        lanes.emplace_back(pid, report[0]);
    }
    for (const auto& [pid, fd] : lanes) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a kill lane broke down: " << status;
        EXPECT_EQ(text, "");
    }
}

}  // namespace
}  // namespace vtr::resume

namespace vtr::resume {
namespace {

// Every entry below a folder with its size, to see that nothing changed.
std::map<std::string, std::uintmax_t> snapshot(const fs::path& dir) {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).generic_string()] = e.is_regular_file() ? e.file_size() : 0;
    return out;
}

// A render in another process holds its run's lock from the first cell until
// the run has its result name; at each pause, stripped or not, this process's
// clean-up, recovery and resume leave the run exactly as it is.
TEST(LockedFinish, OtherRendersLeaveARunBeingFinishedAlone) {
    const Templates& t = templates();
    ScratchDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    int paused[2], go_on[2];
    ASSERT_EQ(::pipe(paused), 0);
    ASSERT_EQ(::pipe(go_on), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(testing::kPatienceSeconds);  // a parent that stops answering ends the child
        Worker w{t.render, out};
        const auto pause = [&](char where) {
            (void)!::write(paused[1], &where, 1);
            char c = 0;
            if (::read(go_on[0], &c, 1) != 1) ::_exit(4);
        };
        const auto steps = w.steps();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i == 3) pause('p');  // every cell published, atlases not yet written
            if (i == 5) pause('c');  // complete.json written, checkpoints still there
            if (i == 7) pause('v');  // checkpoints removed and the set verified
            if (i == 8) pause('s');  // stripped, still locked, not yet promoted
            if (!steps[i]()) ::_exit(static_cast<int>(10 + i));
        }
        ::_exit(0);
    }
    ::close(paused[1]);
    ::close(go_on[0]);

    const fs::path run = out / t.render.run_name();
    for (const char expected : {'p', 'c', 'v', 's'}) {
        char where = 0;
        ASSERT_EQ(::read(paused[0], &where, 1), 1);
        ASSERT_EQ(where, expected);
        SCOPED_TRACE(std::string("paused at ") + where);
        const auto before = snapshot(run);
        ASSERT_TRUE(is_locked(run));
        ASSERT_EQ(is_complete(run), where != 'p');

        EXPECT_TRUE(discard_stale(out, Sex::Male, "body")->empty());
        Result<std::vector<std::string>> notes = recover(out);
        ASSERT_TRUE(notes) << notes.error();
        EXPECT_TRUE(notes->empty());
        Result<RunSession> other = RunSession::resume(out, run, t.render.contract, t.render.planned, nullptr);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error(), where == 'p' ? "deze run wordt op dit moment al gerenderd (run.lock bezet)"
                                              : "deze run is al voltooid (complete.json bestaat)");
        EXPECT_EQ(strip_bookkeeping(run).error(), where == 'p' ? "opschonen geweigerd: render is niet voltooid"
                                                               : "opschonen geweigerd: run.lock is bezet");
        EXPECT_EQ(snapshot(run), before);
        EXPECT_FALSE(fs::exists(out / t.render.result_name()));
        ASSERT_EQ(::write(go_on[1], "g", 1), 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(paused[0]);
    ::close(go_on[1]);
    export_set::ExportResult<export_set::ExportRun> checked = export_set::ExportRun::open(out / t.render.result_name());
    EXPECT_TRUE(checked) << checked.error().message;
}

}  // namespace
}  // namespace vtr::resume

namespace vtr::resume {
namespace {

// Recovery names a result after the set's own descriptor, and says which
// complete runs it had to leave.
TEST(RecoverRuns, PromotesByTheDescriptorAndNotesWhatItLeaves) {
    Output o;
    const Render cape = make_render(Sex::Female, "cape");
    Worker w{cape, o.out};
    w.run = o.out / cape.run_name(1);
    const auto steps = w.steps();
    for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(steps[i]()) << i;
    w.release();

    const std::string failed = templates().render.run_name(2), blocked = templates().render.run_name(3);
    o.copy(templates().finishing, failed);
    testing::write_file(o.out / failed / "failed.json", "{}");
    o.copy(templates().finishing, blocked);
    // A file to rescue whose rescued name cannot exist: the run cannot be cleared.
    const std::string long_name = std::string(240, 'x') + ".corrupt-a001-0";
    const fs::path tree = fs::path(cell_path(o.out / blocked, cell_at(0))).parent_path();
    testing::write_file(tree / long_name, "temporary");
    testing::write_file(o.out / blocked / long_name, "taken");

    Result<std::vector<std::string>> notes = recover(o.out);
    ASSERT_TRUE(notes) << notes.error();
    ASSERT_EQ(notes->size(), 3u);
    EXPECT_EQ((*notes)[0], fmt::format("voltooide render {} alsnog geplaatst als female-cape-atlas", cape.run_name(1)));
    EXPECT_EQ((*notes)[1], fmt::format("voltooide render {} faalt controle: run is geannuleerd of mislukt; "
                                       "complete.json ontbreekt of is ongeldig",
                                       failed));
    EXPECT_EQ((*notes)[2].rfind(fmt::format("voltooide render {} overgeslagen: quarantaine bewaren {}: ", blocked,
                                            (tree / long_name).string()),
                                0),
              0u)
        << (*notes)[2];
    export_set::ExportResult<export_set::ExportRun> placed = export_set::ExportRun::open(o.out / "female-cape-atlas");
    EXPECT_TRUE(placed) << placed.error().message;
    EXPECT_TRUE(fs::exists(o.out / failed / "complete.json"));
    EXPECT_TRUE(fs::exists(o.out / blocked / "complete.json"));
    EXPECT_FALSE(fs::exists(o.result()));
}

}  // namespace
}  // namespace vtr::resume

namespace vtr::resume {
namespace {

// While this process makes run folders one after another, another process
// cleaning up and looking at the output folder never finds one of them
// unlocked or without its contract, and so never deletes one.
TEST(MakingARun, AnotherInstanceNeverFindsTheFolderUnlockedOrUndescribed) {
    const Templates& t = templates();
    ScratchDir dir;
    const fs::path out = dir / "out", stop = dir / "stop";
    fs::create_directories(out);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        const auto say = [&](const std::string& line) {
            const std::string text = line + "\n";
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        // Looks for as long as the runs are being made, however long that
        // takes; a parent that is gone ends the look too.
        while (!fs::exists(stop) && ::getppid() == parent) {
            Result<std::vector<std::string>> deleted = discard_stale(out, Sex::Male, "body");
            if (!deleted) say("discard_stale: " + deleted.error());
            if (!deleted->empty()) say("deleted " + deleted->front());
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(out, ec)) {
                const std::string name = e.path().filename().string();
                if (!name.starts_with("inprogress-")) continue;
                if (!is_locked(e.path())) say(name + " unlocked");
                if (!fs::exists(e.path() / "render.json")) say(name + " without render.json");
            }
        }
        ::_exit(0);
    }
    ::close(report[1]);
    // The child stops once `stop` exists, also when an assertion below ends the test early.
    struct Stop {
        fs::path file;
        pid_t child;
        ~Stop() {
            if (!fs::exists(file)) {
                testing::write_file(file, "");
                ::waitpid(child, nullptr, 0);
            }
        }
    } stopping{stop, child};

    std::vector<RunSession> made;
    for (std::uint64_t stamp = 1; stamp <= 100; ++stamp) {
        Result<RunSession> session = RunSession::create(out, t.render.run_name(stamp), t.render.contract);
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(session->run_dir, out / t.render.run_name(stamp));
        made.push_back(std::move(*session));
    }
    testing::write_file(stop, "");
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "");
    EXPECT_EQ(names_in(out).size(), 100u);
}

// A hidden folder a crash left while a run was being made, or being deleted,
// goes with the next clean-up of its sex and set as soon as nothing holds its
// lock; one that is a moment old and has no lock file yet is being made.
TEST(MakingARun, AnAbandonedHiddenRunFolderIsCleanedUp) {
    ScratchDir out;
    // Left: an hour old; killed after its lock was in place; described
    // (render.json is written only under the lock). Kept: locked; another
    // set's; just made, with nothing or only its lock under its private name.
    const std::string old_name = ".inprogress-1-1-male-body", killed = ".inprogress-2-1-male-body",
                      described = ".inprogress-4-1-male-body", locked = ".inprogress-5-1-male-body",
                      other_set = ".inprogress-3-1-female-body", made = ".inprogress-6-1-male-body",
                      locking = ".inprogress-7-1-male-body";
    testing::write_file(out / old_name / "run.lock", "");
    testing::write_file(out / killed / "run.lock", "");
    testing::write_file(out / described / "render.json", "{}");
    testing::write_file(out / locked / "render.json", "{}");
    testing::write_file(out / other_set / "render.json", "{}");
    fs::create_directories(out / made);
    testing::write_file(out / locking / "run.part-1-0", "");
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const std::string& name : {old_name, other_set, locked}) fs::last_write_time(out / name, an_hour_ago);
    Result<files::UniqueFd> held = lock_run(out / locked);
    ASSERT_TRUE(held) << held.error();
    Result<std::vector<std::string>> deleted = discard_stale(out.path(), Sex::Male, "body");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, (std::vector<std::string>{old_name, killed, described}));
    EXPECT_EQ(names_in(out.path()), (std::vector<std::string>{other_set, locked, made, locking}));
}

}  // namespace
}  // namespace vtr::resume

namespace vtr::resume {
namespace {

// A promotion caught between setting the old result aside and placing the
// new one while another instance recovers the output folder, or while the
// old result comes back by any other hand: the new result is placed all the
// same and the old one is gone.
TEST(Promote, TheSetAsideResultComingBackMeanwhileNeverFailsIt) {
    for (const bool by_recovery : {true, false}) {
        SCOPED_TRACE(by_recovery ? "another instance recovers" : "the old result is put back by hand");
        Output o;
        o.copy(templates().finishing, templates().render.run_name());
        o.copy(templates().old_result, templates().render.result_name());
        Handshake talk;
        const pid_t child = talk.fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The worker's last steps, holding the run's lock throughout.
            Worker w{templates().render, o.out};
            w.run = o.run;
            Result<files::UniqueFd> lock = lock_run(o.run);
            if (!lock) ::_exit(2);
            w.lock = std::move(*lock);
            if (!w.remove_checkpoints() || !w.verify() || !w.strip()) ::_exit(3);
            talk.hold_at({"promote: old result set aside"});
            if (!w.promote()) ::_exit(4);
            w.drop_lock();
            ::_exit(0);
        }
        ASSERT_EQ(talk.hear(), 'p');
        if (by_recovery) {
            Result<std::vector<std::string>> notes = recover(o.out);
            ASSERT_TRUE(notes) << notes.error();
            EXPECT_TRUE(notes->empty()) << notes->front();
        } else {
            for (const std::string& name : names_in(o.out))
                if (name.starts_with(".replaced-")) fs::rename(o.out / name, o.result());
        }
        talk.hang_up();
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the promotion failed: " << status;
        expect_promoted(o);
    }
}

// A finished run recovery can verify but never strip is noted and left each
// time; it never keeps a render from starting.
TEST(RecoverRuns, ARunThatCannotBeStrippedIsSkippedEveryTime) {
    Output o;
    o.copy(templates().finishing, templates().render.run_name());
    fs::remove(o.run / "complete.json");
    fs::create_directories(o.run / "complete.json");
    for (int round = 0; round < 2; ++round) {
        Result<std::vector<std::string>> notes = recover(o.out);
        ASSERT_TRUE(notes) << notes.error();
        EXPECT_EQ(*notes, std::vector<std::string>{fmt::format(
                              "voltooide render {} overgeslagen: opschonen {}: Is a directory (os error 21)",
                              templates().render.run_name(), (o.run / "complete.json").string())});
    }
    EXPECT_TRUE(fs::is_directory(o.run / "complete.json"));
    EXPECT_FALSE(fs::exists(o.result()));
}

}  // namespace
}  // namespace vtr::resume
