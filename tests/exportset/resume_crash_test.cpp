// What a crash leaves at any step of a render, and what the next render's
// recovery and resume make of it: a promoted, verified export set, or a
// resumable run that has lost no finished cell.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "exportset/resume.hpp"
#include "run_fixture.hpp"

namespace vtr::resume {
namespace {

using namespace runfix;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPublishedBeforeCrash = 100;

// The folders every case starts from, made once.
struct Templates {
    ScratchDir dir;
    Render render = make_render("male", "body", 0);
    Render older = make_render("male", "body", 7);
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
    static const Templates* once = new Templates();
    return *once;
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
             testing::write_file(o.run / "p+00_y000_depth.part-77-1", "rescued before the crash");
             int n = 0;
             for (const auto& e : fs::directory_iterator(o.run / tree))
                 if (e.path().extension() == ".png" && n++ % 2 == 0) fs::remove(e.path());
         },
         std::nullopt,
         {"p+00_y000_depth.png.corrupt-a001-0", "p+00_y000_depth.part-77-1", "p+00_y000_depth.part-77-1.rescued-0"},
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
                const std::string bytes = testing::read_file(*find_cell_file(o.run, cell));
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
