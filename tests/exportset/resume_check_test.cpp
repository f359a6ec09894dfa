/*
 * Checks what happens to the folder of an interrupted render: when it may be resumed, what a
 * resume verifies, moves aside and records, and how listing and clean-up judge the same folder.
 * Most tests build a run in a scratch directory with interrupted_run, alter its files directly,
 * then call resume_run, candidates or discard_stale and compare exact messages, counts and file
 * contents. The state lies on disk: render.json holds the contract, progress.jsonl the digests of
 * finished cells, resume.jsonl the attempts. A session holds the run's lock while it lives, so a
 * test has to drop it before resuming that run again. The last tests use a second process to hold
 * the lock or to stop at a chosen step.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "exportset/resume.hpp"
#include "run_fixture.hpp"
#include "support/bounded_child.hpp"

namespace vtr::resume {
namespace {

using namespace runfix;

using ProgressCalls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Calls RunSession::resume and, when given a vector, collects the (done, total) pairs it reports.
// The callback captures the pointer and not the vector, so the vector must outlive the call; with
// null the reports are ignored.
Result<RunSession> resume_run(const fs::path& output, const fs::path& run, const json::Value& render,
                              const std::vector<std::string>& planned, ProgressCalls* calls = nullptr) {
    return RunSession::resume(output, run, render, planned, [calls](std::uint64_t done, std::uint64_t total) {
        if (calls) calls->emplace_back(done, total);
    });
}

// Frames 0, 1 and 2, which match the three PNG files that contract() plans.
std::vector<std::string> three_cells() { return {cell(0), cell(1), cell(2)}; }

// Maps each cell path to its expected bytes, so a test can give the same content to
// interrupted_run and later compare published files or digests with it.
std::map<std::string, Bytes> payloads_of(const std::vector<std::string>& cells) {
    std::map<std::string, Bytes> out;
    for (const std::string& c : cells) out[c] = payload(c);
    return out;
}

// A stamp counts only when its digits run up to a dash or the end of the name: "inprogress-12a-1"
// gives 0, not 12. One leading plus is accepted and a minus is not. Zero therefore also means "no
// usable number", and a value too large for 128 bits becomes 0 instead of wrapping round.
TEST(RunStamp, IsTheNumberAfterThePrefix) {
    // Inverting zero sets all 128 bits, giving 2^128 - 1, the number ending in 455 below. The next
    // case is one higher and must give 0.
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    struct Case {
        std::string name;
        unsigned __int128 stamp;
    } cases[] = {
        {"inprogress-1700-42-male-body", 1700},
        {"inprogress-x-1", 0},
        {"male-body-atlas", 0},
        {"inprogress-+25", 25},
        {"inprogress--1-male-body", 0},
        {"inprogress-340282366920938463463374607431768211455-1", max},
        {"inprogress-340282366920938463463374607431768211456-1", 0},
        {"inprogress-", 0},
        {"inprogress-12a-1", 0},
    };
    // The comparison sits inside EXPECT_TRUE, so the 128-bit values need no printing; the name
    // identifies a failing case.
    for (const Case& c : cases) EXPECT_TRUE(run_stamp(c.name) == c.stamp) << c.name;
}

// The names come back sorted, whatever the member order of either text. A side that is not an
// object yields just "render.json". Values count as different for 1 against 1.0, for null against
// an absent member and for reordered array items, but not for reordered members of a nested
// object. With a duplicate key the last value counts.
TEST(Contracts, DifferencesNameTheTopLevelMembers) {
    // Dereferences the parse result without a check, so the texts in the table must be valid JSON.
    const auto parsed = [](std::string_view text) { return *json::parse(text); };
    struct Case {
        std::string stored, current;
        std::vector<std::string> differences;
    } cases[] = {
        {R"({"fps":12,"target":[4,4],"sex":"male"})", R"({"sex":"male","target":[4,5],"fps":24})", {"fps", "target"}},
        {R"([1,2])", R"({"fps":12})", {"render.json"}},
        {R"({"fps":12})", R"("x")", {"render.json"}},
        {R"({"a":1})", R"({"a":1.0})", {"a"}},
        {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", {}},
        {R"({"a":1,"a":2})", R"({"a":2})", {}},
        {R"({"b":null})", R"({})", {"b"}},
        {R"({"z":[1,2]})", R"({"z":[2,1],"c":true})", {"c", "z"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(contract_differences(parsed(c.stored), parsed(c.current)), c.differences) << c.stored;

    // A contract is compared as it reads back from its own compact text.
    json::Value contract_value = contract();
    // The number goes in as a float. After normalizing it prints the same text but no longer has
    // its single flag set, which is the form a contract read from disk has, so the two can be
    // compared.
    contract_value.push("ratio", 0.1f);
    Result<json::Value> normal = resume::normalized(contract_value);
    ASSERT_TRUE(normal);
    EXPECT_EQ(json::to_compact(*normal), json::to_compact(contract_value));
    EXPECT_FALSE(normal->find("ratio")->single);
}

// Each folder breaks one rule on where a run lies, what it is called or whether it is unfinished.
// A wrong name prefix gets the same message as a wrong parent folder, and a link is refused even
// when it leads to a resumable run in the same output folder.
TEST(Resume, RefusesFoldersThatAreNotResumableRuns) {
    ScratchDir out;
    const json::Value render = contract();
    const fs::path run = interrupted_run(out.path(), "inprogress-5-1-male-body", render, {}, {});
    interrupted_run(out.path(), "unfinished-5-1-male-body", render, {}, {});
    interrupted_run(out.path() / "sub", "inprogress-6-1-male-body", render, {}, {});
    fs::create_directory_symlink(run, out / "inprogress-7-1-male-body");
    const fs::path done = interrupted_run(out.path(), "inprogress-8-1-male-body", render, {}, {});
    testing::write_file(done / "complete.json", "{}");
    // Keeps the finished run locked as well as complete. The expected message is the one about
    // complete.json, so this fails if the lock is ever tried first.
    Result<RunSession> holder = RunSession::fresh(done);  // refusal comes before the lock
    ASSERT_TRUE(holder);

    struct Case {
        fs::path run;
        std::string error;
    } cases[] = {
        {out / "inprogress-7-1-male-body", "runmap is geen gewone map"},
        {out / "unfinished-5-1-male-body", "runmap ligt niet direct in de uitvoermap"},
        {out / "sub" / "inprogress-6-1-male-body", "runmap ligt niet direct in de uitvoermap"},
        {done, "deze run is al voltooid (complete.json bestaat)"},
    };
    for (const Case& c : cases) {
        Result<RunSession> session = resume_run(out.path(), c.run, render, {});
        ASSERT_FALSE(session) << c.run;
        EXPECT_EQ(session.error(), c.error);
    }
    // The plan is empty, so nothing here depends on cells. The temporary session releases its lock
    // at the end of the statement.
    EXPECT_TRUE(resume_run(out.path(), out.path() / "." / "inprogress-5-1-male-body", render, {}))
        << "a run reached through a relative form of its path is the same run";
}

// Takes one run through a series of refusals. Each step changes one thing and undoes it where
// later steps need it intact, so the order of the blocks matters.
TEST(Resume, RefusesAChangedContractAnUnknownCellAndALockedRun) {
    ScratchDir out;
    const std::vector<std::string> cells = three_cells();
    const auto files = payloads_of(cells);
    const json::Value render = contract();
    const fs::path run = interrupted_run(out.path(), "inprogress-5-1-male-body", render, files, cells);

    json::Value changed = contract("male", "body", 24);
    // Members are addressed by position, so this relies on the order in which contract() builds
    // them. If that order changes, another member is altered and the expected "fps, target" no
    // longer matches.
    changed.members[3].value.items[1] = json::Value(8u);  // target
    EXPECT_EQ(resume_run(out.path(), run, changed, cells).error(),
              "huidige instellingen/bronnen passen niet bij deze run (verschil in: fps, target)");
    EXPECT_FALSE(is_locked(run)) << "a failed resume releases the lock";

    // Every file intact, yet the journal names a cell this render does not plan.
    EXPECT_EQ(resume_run(out.path(), run, render, {cell(0), cell(1)}).error(),
              "journal noemt een onbekend pad: " + cell(2));
    // A journal line of a damaged or foreign journal may name a path of tens
    // of KiB; the message quotes its start.
    {
        // Kept so that the exact journal can be written back at the end of the block.
        const std::string journal = testing::read_file(run / "progress.jsonl");
        // The digest has the 64 characters of a SHA-256 in hex, so the line is refused for its
        // unknown path and not counted as a damaged line.
        testing::write_file(run / "progress.jsonl", journal +
                                                        fmt::format(R"({{"path":"{}","sha256":"{}"}})",
                                                                    std::string(60'000, 'x'), std::string(64, 'a')) +
                                                        "\n");
        const std::string refused = resume_run(out.path(), run, render, cells).error();
        // The 60,000-character path has to be cut: the whole message stays below 1024 bytes and
        // ends in an ellipsis after the last quoted x.
        EXPECT_LT(refused.size(), 1024u) << refused.substr(0, 1024);
        EXPECT_TRUE(refused.starts_with("journal noemt een onbekend pad: xxx")) << refused.substr(0, 1024);
        EXPECT_TRUE(refused.ends_with("x…")) << refused.substr(0, 1024);
        // Restores the journal, so that the refusals below have a single cause.
        testing::write_file(run / "progress.jsonl", journal);
    }

    // Valid JSON that is not an object has no members to compare, so the difference is reported as
    // the file itself.
    testing::write_file(run / "render.json", "[1]");
    EXPECT_EQ(resume_run(out.path(), run, render, cells).error(),
              "huidige instellingen/bronnen passen niet bij deze run (verschil in: render.json)");
    // Text that does not parse gives a message with the file name in front. Searching backwards
    // from position 0 can only match at the start, so this tests the prefix and leaves the
    // parser's wording open.
    testing::write_file(run / "render.json", "{");
    EXPECT_EQ(resume_run(out.path(), run, render, cells).error().rfind("render.json: ", 0), 0u);
    fs::remove(run / "render.json");
    EXPECT_EQ(resume_run(out.path(), run, render, cells).error(), "render.json ontbreekt");
    testing::write_file(run / "render.json", json::to_compact(render));

    {
        // The holder lives in this same process, so the lock has to conflict between two separate
        // opens of run.lock and not merely between processes. The block ends the holder's life;
        // otherwise the next resume would still be refused as busy.
        Result<RunSession> holder = RunSession::fresh(run);
        ASSERT_TRUE(holder);
        EXPECT_EQ(resume_run(out.path(), run, render, cells).error(),
                  "deze run wordt op dit moment al gerenderd (run.lock bezet)");
    }
    // A folder in the place of a cell stops the resume with an error, unlike a changed file or a
    // link, which is moved aside and counted.
    fs::remove(cell_path(run, cell(1)));
    fs::create_directories(cell_path(run, cell(1)));
    EXPECT_EQ(resume_run(out.path(), run, render, cells).error(), "map staat op de plaats van PNG " + cell(1));
    EXPECT_FALSE(exists_entry(run / "resume.jsonl")) << "a failed check records nothing";
}

TEST(Resume, EveryIntactCellIsVerifiedAndTheCheckRecorded) {
    ScratchDir out;
    const std::vector<std::string> cells = three_cells();
    const auto files = payloads_of(cells);
    const json::Value render = contract();
    const fs::path run = interrupted_run(out.path(), "inprogress-5-1-male-body", render, files, cells);

    // Declared before the session and filled during the resume through the callback in resume_run.
    ProgressCalls calls;
    Result<RunSession> session = resume_run(out.path(), run, render, cells, &calls);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->run_dir, fs::canonical(run));
    EXPECT_EQ(session->attempt, 1u);
    EXPECT_EQ(session->report.verified, 3u);
    EXPECT_EQ(session->report.planned_png_files, 3u);
    EXPECT_EQ(session->verified.size(), 3u);
    EXPECT_TRUE(is_locked(run));
    // Three cells are too few for an intermediate report, so only the one at the start and the one
    // at the end appear.
    EXPECT_EQ(calls, (ProgressCalls{{0, 3}, {3, 3}}));
    // The record is compared byte for byte: compact JSON with its keys in alphabetical order,
    // closed by a line feed. An absent marker is written as null and an empty quarantine list as
    // [].
    EXPECT_EQ(testing::read_file(run / "resume.jsonl"),
              "{\"attempt\":1,\"damaged_journal_lines\":0,\"missing\":0,\"planned_png_files\":3,"
              "\"previous_marker\":null,\"quarantined\":[],\"unjournaled_existing\":0,\"verified\":3}\n");

    // Nothing is rendered again: publishing a verified cell writes nothing.
    const std::string journal = testing::read_file(run / "progress.jsonl");
    // Publishing still returns the digest of the bytes, so a caller gets the same answer whether
    // or not the cell was already verified. The unchanged journal below shows that no second line
    // was added.
    for (const std::string& c : cells) EXPECT_EQ(*session->publish(c, files.at(c)), digest::sha256_hex(files.at(c)));
    EXPECT_EQ(testing::read_file(run / "progress.jsonl"), journal);

    // The worker keeps only the lock once the IO thread is done.
    files::UniqueFd lock = std::move(*session).into_lock();
    EXPECT_GE(lock.fd, 0);
    EXPECT_TRUE(is_locked(run));
    // Assigning an empty descriptor closes the old one, and closing it is what releases the lock.
    lock = files::UniqueFd();
    EXPECT_FALSE(is_locked(run));
}

// Gives six planned cells five different fates. The counts must add up to the plan: 1 verified, 1
// unjournaled, 1 missing and 3 quarantined make 6, so a quarantined cell is not counted as missing
// too.
TEST(Resume, BadFilesAreMovedAsideAndCountsReported) {
    ScratchDir out;
    std::vector<std::string> cells;
    for (std::uint32_t f = 0; f < 6; ++f) cells.push_back(cell(f));
    auto files = payloads_of(cells);
    const json::Value render = contract();
    // 0 intact, 1 changed after journaling, 2 too large, 3 unjournaled, 4 missing, 5 a link.
    const fs::path run = interrupted_run(out.path(), "inprogress-5-1-male-body", render,
                                         {{cells[0], files[cells[0]]}, {cells[1], files[cells[1]]},
                                          {cells[2], files[cells[2]]}, {cells[3], files[cells[3]]}},
                                         {cells[0], cells[1], cells[2]});
    testing::write_file(cell_path(run, cells[1]), "changed");
    // One byte more than 8 MiB (8 * 1048576 + 1). Truncating upwards sets the size without writing
    // that much data.
    ASSERT_EQ(::truncate(cell_path(run, cells[2]).c_str(), 8388609), 0);
    testing::write_file(out / "elsewhere.png", "x");
    fs::create_directories(cell_path(run, cells[5]).parent_path());
    // Cell 5 was neither published nor journaled, so it is set aside for being a link and not for
    // a wrong digest.
    fs::create_symlink(out / "elsewhere.png", cell_path(run, cells[5]));
    // A journal line broken off by a crash, and earlier attempts' records.
    {
        std::string journal = testing::read_file(run / "progress.jsonl");
        // Has no closing line feed, as after a write that stopped halfway. Without one, the next
        // journal line would be glued to this fragment and lost with it.
        testing::write_file(run / "progress.jsonl", journal + "{\"path\":\"raw");
    }
    // Two records and an empty line. The next attempt is 3, so the empty line does not count as an
    // attempt.
    testing::write_file(run / "resume.jsonl", "{\"attempt\":1}\n{\"attempt\":2}\n\n");
    // Both markers belong to the previous attempt, number 2, and get that number in their archive
    // names. The name for failed.json is taken by the next line, which forces the variant with an
    // extra index.
    testing::write_file(run / "failed.json", "{\"attempt\":2}");
    testing::write_file(run / "attempt-002-failed.json", "older");
    testing::write_file(run / "cancelled.json", "{}");
    // Occupies index 0 for attempt 3, so the first quarantined file must take index 1 and leave
    // this one untouched.
    testing::write_file(run / "p-60_y000_diffuse.png.corrupt-a003-0", "taken");

    Result<RunSession> session = resume_run(out.path(), run, render, cells);
    ASSERT_TRUE(session) << session.error();
    const ResumeReport& report = session->report;
    EXPECT_EQ(report.attempt, 3u);
    EXPECT_EQ(report.verified, 1u);
    EXPECT_EQ(report.unjournaled_existing, 1u);
    EXPECT_EQ(report.missing, 1u);
    EXPECT_EQ(report.damaged_journal_lines, 1u);
    // Cells 1, 2 and 5 have the same file name in different folders, while quarantine puts them
    // side by side in the run folder. The running index keeps them apart, and they follow the
    // order of the plan.
    EXPECT_EQ(report.quarantined, (std::vector<std::string>{"p-60_y000_diffuse.png.corrupt-a003-1",
                                                            "p-60_y000_diffuse.png.corrupt-a003-2",
                                                            "p-60_y000_diffuse.png.corrupt-a003-3"}));
    EXPECT_EQ(testing::read_file(run / "p-60_y000_diffuse.png.corrupt-a003-1"), "changed");
    EXPECT_EQ(fs::file_size(run / "p-60_y000_diffuse.png.corrupt-a003-2"), 8388609u);
    EXPECT_TRUE(fs::is_symlink(run / "p-60_y000_diffuse.png.corrupt-a003-3"));
    EXPECT_EQ(testing::read_file(out / "elsewhere.png"), "x") << "a link is moved, never what it names";
    // An existing file without a journal line has no digest to check against, so it is neither
    // verified nor moved aside but listed by path in the session.
    EXPECT_EQ(session->unjournaled, (std::set<std::string>{cells[3]}));

    // failed.json is archived last and wins; a taken archive name is skipped.
    EXPECT_EQ(report.previous_marker, "attempt-002-1-failed.json");
    EXPECT_EQ(testing::read_file(run / "attempt-002-cancelled.json"), "{}");
    EXPECT_EQ(testing::read_file(run / "attempt-002-1-failed.json"), "{\"attempt\":2}");
    EXPECT_EQ(testing::read_file(run / "attempt-002-failed.json"), "older");
    EXPECT_FALSE(exists_entry(run / "failed.json"));
    EXPECT_FALSE(exists_entry(run / "cancelled.json"));

    // The broken journal line is closed off; nothing else is rewritten.
    const std::string journal = testing::read_file(run / "progress.jsonl");
    EXPECT_TRUE(journal.ends_with("{\"path\":\"raw\n"));
    EXPECT_EQ(testing::read_file(run / "resume.jsonl"),
              "{\"attempt\":1}\n{\"attempt\":2}\n\n"
              "{\"attempt\":3,\"damaged_journal_lines\":1,\"missing\":1,\"planned_png_files\":6,"
              "\"previous_marker\":\"attempt-002-1-failed.json\",\"quarantined\":["
              "\"p-60_y000_diffuse.png.corrupt-a003-1\",\"p-60_y000_diffuse.png.corrupt-a003-2\","
              "\"p-60_y000_diffuse.png.corrupt-a003-3\"],\"unjournaled_existing\":1,\"verified\":1}\n");

    // A second resume: journal already ends on a line feed, attempt 4.
    { Result<RunSession> dropped = std::move(session); }
    Result<RunSession> again = resume_run(out.path(), run, render, cells);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->attempt, 4u);
    EXPECT_EQ(testing::read_file(run / "progress.jsonl"), journal);
    // The first resume archived both markers, so the second finds none to name.
    EXPECT_EQ(again->report.previous_marker, std::nullopt);
}

// Puts a link where the run's checkpoint or raw files folder belongs and journals a cell that
// resolves through it. The refusal must be the same for a matching and a wrong digest, since a
// match would otherwise let a file outside the run count as verified.
TEST(Resume, NothingOutsideTheRunIsReadOrMovedThroughALinkedFolder) {
    // The cell trees of a run link out of it; the files they lead to belong
    // to someone else, whether the journal's digests match them or not.
    struct Case {
        const char* linked;  // the run's folder that is a link
        bool right_digest;
    } cases[] = {{"checkpoint", false}, {"checkpoint", true}, {"raw files", false}, {"raw files", true}};
    for (const Case& c : cases) {
        ScratchDir out;
        const std::string planned = cell(0);
        const json::Value render = contract();
        const fs::path run = interrupted_run(out.path(), "inprogress-5-1-male-body", render, {}, {});
        const fs::path outside = out / "elsewhere";
        const bool checkpoint = std::string(c.linked) == "checkpoint";
        // Places the file where the linked path will lead. A link at checkpoint has the full cell
        // path below it; a link at "raw files" replaces the first part of that path, so this part
        // is taken off.
        const fs::path outside_file =
            outside / (checkpoint ? fs::path(planned) : fs::path(planned).lexically_relative("raw files"));
        const Bytes bytes = payload(planned);
        testing::write_file(outside_file, text_of(bytes));
        fs::create_directory_symlink(outside, run / c.linked);
        const std::string sha = c.right_digest ? digest::sha256_hex(bytes) : std::string(64, 'a');
        testing::write_file(run / "progress.jsonl", "{\"path\":\"" + planned + "\",\"sha256\":\"" + sha + "\"}\n");

        Result<RunSession> session = resume_run(out.path(), run, render, {planned});
        ASSERT_FALSE(session) << c.linked;
        EXPECT_EQ(session.error(), "pad verlaat runmap: " + planned) << c.linked;
        EXPECT_EQ(testing::read_file(outside_file), text_of(bytes)) << c.linked;
        // This was the first attempt, so a001-0 is the name a quarantined copy would have had.
        EXPECT_FALSE(exists_entry(run / "p-60_y000_diffuse.png.corrupt-a001-0")) << c.linked;

        // Quarantine refuses such a place on its own too.
        Result<std::string> moved = quarantine(run, planned, cell_path(run, planned), 1);
        if (checkpoint) {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error(), "quarantaine van " + cell_path(run, planned).string() + " mislukt: pad verlaat runmap");
            EXPECT_EQ(testing::read_file(outside_file), text_of(bytes));
        }
    }
}

// The fragment cannot be read as JSON but still uses up number 1, so two attempts never share a
// number in archive or quarantine names. The fragment is closed with a line feed and the new
// record follows on its own line.
TEST(Resume, AHalfRecordLeftByACrashStillCountsAsItsAttempt) {
    ScratchDir out;
    const json::Value render = contract();
    const fs::path run = interrupted_run(out.path(), "inprogress-5-1-male-body", render, {}, {});
    testing::write_file(run / "resume.jsonl", "{\"attempt\":1,\"dam");
    Result<RunSession> session = resume_run(out.path(), run, render, {});
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->attempt, 2u);
    const std::string text = testing::read_file(run / "resume.jsonl");
    EXPECT_TRUE(text.starts_with("{\"attempt\":1,\"dam\n{\"attempt\":2,")) << text;
}

TEST(Resume, ProgressIsReportedEvery256Cells) {
    for (const std::uint64_t planned_count : {std::uint64_t{0}, std::uint64_t{600}}) {
        ScratchDir out;
        const json::Value render = contract();
        const fs::path run = interrupted_run(out.path(), "inprogress-5-1-male-body", render, {}, {});
        std::vector<std::string> cells;
        // Five angles per frame, from -60 to 60 in steps of 30, keep the paths distinct: i = 7
        // gives frame 1 at angle 0. The 600 cells cover frames 0 to 119.
        for (std::uint32_t i = 0; i < planned_count; ++i) cells.push_back(cell(i / 5, -60 + 30 * static_cast<int>(i % 5)));
        ProgressCalls calls;
        Result<RunSession> session = resume_run(out.path(), run, render, cells, &calls);
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(session->report.missing, planned_count);
        // With nothing planned, start and end coincide and are reported once. For 600 cells the
        // reports fall at 0, 256 and 512, and the end at 600 is reported although it is no
        // multiple of 256.
        if (planned_count == 0) EXPECT_EQ(calls, (ProgressCalls{{0, 0}}));
        else EXPECT_EQ(calls, (ProgressCalls{{0, 600}, {256, 600}, {512, 600}, {600, 600}}));
    }
}

// A run of another sex or set, a completed one and one without render.json are left out of the
// list. A run that matches but cannot be resumed now is listed with the reason in blocked.
TEST(Candidates, ListTheInterruptedRunsOfThisSexAndSetNewestFirst) {
    ScratchDir out;
    EXPECT_TRUE(candidates(out / "absent", contract())->empty());

    const json::Value render = contract();
    const std::vector<std::string> cells = three_cells();
    const auto files = payloads_of(cells);
    const fs::path r3 = interrupted_run(out.path(), "inprogress-3-1-male-body", render, files, {cells[0], cells[1]});
    const fs::path r20 = interrupted_run(out.path(), "inprogress-20-1-male-body", render, {}, {});
    // The name has no usable number, so its stamp is 0 and it sorts last. Its differing fps blocks
    // it without hiding it.
    const fs::path rx = interrupted_run(out.path(), "inprogress-x-1-male-body", contract("male", "body", 30), {}, {});
    testing::write_file(r3 / "cancelled.json", "{}");
    testing::write_file(rx / "failed.json", "{}");
    const fs::path done = interrupted_run(out.path(), "inprogress-40-1-male-body", render, {}, {});
    testing::write_file(done / "complete.json", "{}");
    interrupted_run(out.path(), "inprogress-50-1-female-body", contract("female"), {}, {});
    interrupted_run(out.path(), "inprogress-60-1-male-cape", contract("male", "cape"), {}, {});
    fs::create_directories(out / "inprogress-70-1-male-body");  // no render.json
    json::Value fractional = contract();
    // Replaces the png_files member by position, again relying on the order in contract(). A
    // fractional 3.0 differs from the integer 3, and the count then reads as 0.
    fractional.members[4].value = json::Value(3.0);
    interrupted_run(out.path(), "inprogress-9-1-male-body", fractional, {}, {});
    Result<RunSession> busy = RunSession::fresh(r20);
    ASSERT_TRUE(busy);

    Result<std::vector<ResumeCandidate>> list = candidates(out.path(), render);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> names;
    for (const ResumeCandidate& c : *list) names.push_back(c.name);
    // The order is by number and not by text: 20 comes before 9 and 3, which a descending text
    // sort would not give.
    EXPECT_EQ(names, (std::vector<std::string>{"inprogress-20-1-male-body", "inprogress-9-1-male-body",
                                               "inprogress-3-1-male-body", "inprogress-x-1-male-body"}));
    const ResumeCandidate& c20 = (*list)[0];
    const ResumeCandidate& c9 = (*list)[1];
    const ResumeCandidate& c3 = (*list)[2];
    const ResumeCandidate& cx = (*list)[3];
    EXPECT_EQ(c20.path, r20);
    // The status follows the marker files: none means broken off, cancelled.json cancelled and
    // failed.json failed. It is separate from blocked, which says whether a resume is possible
    // now.
    EXPECT_EQ(c20.status, "afgebroken");
    EXPECT_EQ(c20.blocked, "wordt op dit moment gerenderd");
    EXPECT_EQ(c9.png_files, 0u) << "3.0 is no plain integer";
    EXPECT_EQ(c9.blocked, "past niet meer bij de huidige instellingen/bronnen (verschil in: png_files)");
    EXPECT_EQ(c3.status, "geannuleerd");
    EXPECT_EQ(c3.blocked, std::nullopt);
    // The journaled count comes from the journal, which names two cells, although three files
    // exist. The total below it comes from the contract.
    EXPECT_EQ(c3.journaled, 2u);
    EXPECT_EQ(c3.png_files, 3u);
    EXPECT_EQ(cx.status, "mislukt");
    EXPECT_EQ(cx.blocked, "past niet meer bij de huidige instellingen/bronnen (verschil in: fps)");
}

TEST(Candidates, ARunThatResumingWouldAlwaysRefuseIsBlocked) {
    ScratchDir out;
    const json::Value render = contract();
    const std::vector<std::string> cells = three_cells();
    const auto files = payloads_of(cells);
    const fs::path foreign = interrupted_run(out.path(), "inprogress-1-1-male-body", render, {}, {});
    testing::write_file(foreign / "progress.jsonl",
                        "{\"path\":\"elders.png\",\"sha256\":\"" + std::string(64, 'a') + "\"}\n");
    const fs::path long_records = interrupted_run(out.path(), "inprogress-2-1-male-body", render, {}, {});
    // One byte over the limit of 1048576 (1 << 20). The content is nothing but line feeds, so the
    // size alone causes the refusal.
    testing::write_file(long_records / "resume.jsonl", std::string((1u << 20) + 1, '\n'));
    const fs::path folder_journal = interrupted_run(out.path(), "inprogress-3-1-male-body", render, {}, {});
    fs::create_directories(folder_journal / "progress.jsonl");
    interrupted_run(out.path(), "inprogress-4-1-male-body", render, files, {cells[0]});

    // Passing the plan lets the list judge journal paths as well. Newest comes first, so index 0
    // is run 4, the one that can be resumed, and index 3 is run 1 with the foreign path.
    Result<std::vector<ResumeCandidate>> list = candidates(out.path(), render, cells);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0].blocked, std::nullopt);
    EXPECT_EQ((*list)[1].blocked, (folder_journal / "progress.jsonl").string() + " is geen regulier bestand");
    EXPECT_EQ((*list)[2].blocked, (long_records / "resume.jsonl").string() + " groter dan 1048576 bytes");
    EXPECT_EQ((*list)[3].blocked, "journal noemt een onbekend pad: elders.png");
    // Each blocked run is one that resuming refuses with the same message.
    for (std::size_t i = 1; i < 4; ++i) {
        Result<RunSession> session = resume_run(out.path(), (*list)[i].path, render, cells);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), (*list)[i].blocked);
    }
    // Without the plan a foreign line is not judged.
    EXPECT_EQ((*candidates(out.path(), render))[3].blocked, std::nullopt);
}

TEST(Candidates, AtMostTwentyAreListed) {
    ScratchDir out;
    // Stamps 0 to 24 are made. The newest twenty are 24 down to 5, so 0 to 4 drop off the end.
    for (int i = 0; i < 25; ++i) interrupted_run(out.path(), fmt::format("inprogress-{}-1-male-body", i), contract(), {}, {});
    Result<std::vector<ResumeCandidate>> list = candidates(out.path(), contract());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 20u);
    EXPECT_EQ(list->front().name, "inprogress-24-1-male-body");
    EXPECT_EQ(list->back().name, "inprogress-5-1-male-body");
}

// A journal larger than its run's plan can ever write is refused by its size
// before any of it is read: the list of four runs that share one 64 MiB
// journal (hard links) costs next to nothing, and resuming one is refused.
TEST(Candidates, AJournalBeyondWhatItsRunCanWriteIsRefusedUnread) {
    ScratchDir out;
    const json::Value render = contract();  // three cells planned
    const fs::path shared = out / "journal";
    {
        const std::string line = "{\"path\":\"" + cell(0) + "\",\"sha256\":\"" + std::string(64, 'a') + "\"}\n";
        std::string text;
        // Reserves room for 64 MiB plus one line, because the loop stops only after the line that
        // passes the mark. The string ends with this block, before the memory measurement below
        // starts.
        text.reserve((std::size_t{64} << 20) + line.size());
        while (text.size() < (std::size_t{64} << 20)) text += line;
        testing::write_file(shared, text);
    }
    std::vector<fs::path> runs;
    for (int i = 1; i <= 4; ++i) {
        runs.push_back(interrupted_run(out.path(), fmt::format("inprogress-{}-1-male-body", i), render, {}, {}));
        // create_hard_link throws when the target name exists, so this relies on interrupted_run
        // leaving no journal when no cells are journaled.
        fs::create_hard_link(shared, runs.back() / "progress.jsonl");
    }
    // Builds the expected message from journal_limit(3), as the contract plans three cells. The
    // limit thus follows from the plan and not from a fixed size.
    const auto refusal = [&](const fs::path& run) {
        return fmt::format("{} groter dan {} bytes", (run / "progress.jsonl").string(), journal_limit(3));
    };

    // Runs the listing in a child so that its memory use can be measured apart. The lambda returns
    // an empty string on success and otherwise the first thing that was wrong.
    const testing::ChildOutcome listed = testing::run_bounded([&]() -> std::string {
        Result<std::vector<ResumeCandidate>> list = candidates(out.path(), render);
        if (!list) return list.error();
        if (list->size() != runs.size()) return fmt::format("{} candidates", list->size());
        for (const ResumeCandidate& c : *list) {
            if (c.blocked != refusal(c.path)) return c.name + ": " + c.blocked.value_or("not blocked");
            if (c.journaled != 0) return c.name + " counted its journal";
        }
        return "";
    });
    EXPECT_TRUE(listed.exited && listed.ok) << listed.message;
    // The bound of 32 MiB is half of one journal, so holding even a single one in memory would
    // exceed it.
    EXPECT_LT(listed.added_resident_kib, 32 * 1024) << "the journals were read";
    EXPECT_EQ(resume_run(out.path(), runs[0], render, three_cells()).error(), refusal(runs[0]));
}

TEST(DiscardStale, DeletesOnlyUnlockedUnfinishedRunsOfThisSexAndSet) {
    ScratchDir out;
    EXPECT_TRUE(discard_stale(out / "absent", Sex::Male, "body")->empty());
    const json::Value render = contract();
    interrupted_run(out.path(), "inprogress-1-1-male-body", render, {}, {});
    const fs::path locked = interrupted_run(out.path(), "inprogress-2-1-male-body", render, {}, {});
    const fs::path done = interrupted_run(out.path(), "inprogress-3-1-male-body", render, {}, {});
    testing::write_file(done / "complete.json", "{}");
    fs::create_directories(out / "inprogress-4-1-male-body");             // no render.json: by its name
    fs::create_directories(out / "inprogress-5-1-female-body");           // another sex by its name
    interrupted_run(out.path(), "inprogress-6-1-female-body", render, {}, {});  // render.json wins over the name
    interrupted_run(out.path(), "inprogress-7-1-male-body", contract("male", "cape"), {}, {});
    fs::create_directories(out / "male-body-atlas");
    const fs::path fifo_lock = interrupted_run(out.path(), "inprogress-8-1-male-body", render, {}, {});
    // Opening a FIFO can block until its other end is opened, so a clean-up that opened run.lock
    // without care would hang here. The run must still be deleted. mkfifo fails on an existing
    // name, so the fixture must not have made a run.lock.
    ASSERT_EQ(::mkfifo((fifo_lock / "run.lock").c_str(), 0600), 0);
    Result<RunSession> holder = RunSession::fresh(locked);
    ASSERT_TRUE(holder);

    Result<std::vector<std::string>> deleted = discard_stale(out.path(), Sex::Male, "body");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, (std::vector<std::string>{"inprogress-1-1-male-body", "inprogress-4-1-male-body",
                                                  "inprogress-6-1-female-body", "inprogress-8-1-male-body"}));
    // Kept in turn for being locked, being complete, naming another sex without a render.json to
    // say otherwise, belonging to another set, and not being a run folder.
    for (const char* kept : {"inprogress-2-1-male-body", "inprogress-3-1-male-body", "inprogress-5-1-female-body",
                             "inprogress-7-1-male-body", "male-body-atlas"})
        EXPECT_TRUE(exists_entry(out / kept)) << kept;
}

// The lock discard_stale takes is the one every render takes: while it
// deletes, a resume elsewhere is refused, and a run another process holds is
// never touched.
TEST(DiscardStale, ARunAnotherProcessRendersSurvives) {
    ScratchDir out;
    const json::Value render = contract();
    const std::vector<std::string> cells = three_cells();
    const auto files = payloads_of(cells);
    const fs::path run = interrupted_run(out.path(), "inprogress-1-1-male-body", render, files, cells);
    // Two one-way pipes: the child reports on ready once it has tried to take the lock, then waits
    // on release.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The session stays alive while the child blocks in read, and that keeps the lock held.
        // The parent never writes to release and ends the child with a signal instead.
        Result<RunSession> held = resume_run(out.path(), run, render, cells);
        const char ok = held ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char go = 0;
        (void)!::read(release[0], &go, 1);
        ::_exit(0);
    }
    char ok = 0;
    // Waits for the child's answer, so none of the checks below can run before the lock is taken.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_TRUE(discard_stale(out.path(), Sex::Male, "body")->empty());
    EXPECT_EQ(resume_run(out.path(), run, render, cells).error(),
              "deze run wordt op dit moment al gerenderd (run.lock bezet)");
    Result<std::vector<ResumeCandidate>> list = candidates(out.path(), render);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().blocked, "wordt op dit moment gerenderd");
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the child makes sure that its descriptors are closed and its lock is gone before the
    // last clean-up, which expects to find the run free.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    for (const std::string& c : cells) EXPECT_EQ(testing::read_file(cell_path(run, c)), text_of(files.at(c)));
    // The same call that spared the run now deletes it: a killed holder leaves no lasting lock,
    // though the run.lock file itself may remain.
    EXPECT_EQ(*discard_stale(out.path(), Sex::Male, "body"), (std::vector<std::string>{"inprogress-1-1-male-body"}));
}

// A fresh render's clean-up and a resume of the same run, in two processes,
// each caught at the moment the other acts: the resume is refused as busy or
// finds the run gone, the clean-up deletes the whole run, and nothing of it
// stays behind.
TEST(DiscardStale, AResumeMeanwhileIsRefusedAndNothingIsLeftHalfDeleted) {
    struct Case {
        const char* name;
        const char* step;    // where one of them is held while the other acts
        bool resume_held;    // the resume is held there, else the clean-up
        std::string refusal;  // the resume's, with {} for the run folder
    };
    const Case cases[] = {
        {"the resume has opened run.lock, the clean-up runs", "lock: opened", true,
         "deze run wordt op dit moment al gerenderd (run.lock bezet)"},
        {"the clean-up has set the run aside, the resume runs", "discard: set aside", false,
         "runmap {} openen: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir out;
        const json::Value render = contract();
        const std::vector<std::string> cells = three_cells();
        const fs::path run = interrupted_run(out.path(), "inprogress-1-1-male-body", render, payloads_of(cells), cells);
        Handshake talk;
        const pid_t child = talk.fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child does the clean-up in both cases. Here it waits until the parent's resume
            // has reached its step; in the other case it is the one that stops.
            if (c.resume_held) (void)talk.hear();
            else talk.hold_at({c.step});
            Result<std::vector<std::string>> deleted = discard_stale(out.path(), Sex::Male, "body");
            ::_exit(deleted && *deleted == std::vector<std::string>{"inprogress-1-1-male-body"} ? 0 : 1);
        }
        if (c.resume_held) talk.hold_at({c.step});
        else (void)talk.hear();
        Result<RunSession> resumed = resume_run(out.path(), run, render, cells);
        // Comes before waitpid, because in the second case the clean-up is still held at its step
        // and would not end while the parent waits.
        talk.hang_up();
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child reports through its exit status, as a failed expectation there would not reach
        // the parent's test result. Status 0 means that it deleted this one run and nothing else.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the clean-up did not delete the run: " << status;
        ASSERT_FALSE(resumed);
        // The pattern is chosen at run time, hence fmt::runtime. The busy message has no
        // placeholder, and fmt then ignores the path argument.
        EXPECT_EQ(resumed.error(), fmt::format(fmt::runtime(c.refusal), run.string()));
        // The whole output folder has to be empty, so a folder that was set aside and not deleted
        // fails too. gtest evaluates the message only on failure, when there is a first entry to
        // dereference.
        EXPECT_TRUE(fs::is_empty(out.path())) << "left behind: " << fs::directory_iterator(out.path())->path();
    }
}

}  // namespace
}  // namespace vtr::resume
