/*
 * Runs the closing steps of a render on real scratch folders: stripping a finished run of its
 * bookkeeping, clearing its cell trees, moving it to its result name, and recovering what an
 * interrupted move or a killed process left behind. The tests lay out files, call a step and
 * compare the sorted listing and the contents, so a leftover shows as clearly as a loss. Failures
 * are compared by their Dutch messages, system error numbers included.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "exportset/resume.hpp"
#include "run_fixture.hpp"

namespace vtr::resume {
namespace {

using namespace runfix;

// The names in a folder, sorted; folders end in "/".
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        // is_directory() follows links, so a link to a folder would also earn a slash; the
        // is_symlink() test keeps links bare and lets a listing tell the two apart.
        out.push_back(e.path().filename().string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    }
    // A directory iterator gives names in no set order, so they are sorted before they meet the
    // literal lists below.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(StripBookkeeping, DeletesTheRegularBookkeepingFilesAndCompleteJsonLast) {
    ScratchDir run;
    testing::write_file(run / "render.json", "{}");
    testing::write_file(run / "progress.jsonl", "");
    // render.json without complete.json marks a run that is still open. The refusal must come
    // before the first deletion, which the unchanged listing shows.
    EXPECT_EQ(strip_bookkeeping(run.path()).error(), "opschonen geweigerd: render is niet voltooid");
    EXPECT_EQ(entries(run.path()), (std::vector<std::string>{"progress.jsonl", "render.json"}));

    testing::write_file(run / "complete.json", "{}");
    {
        // The session keeps run.lock until the closing brace. The strip further down succeeds only
        // because the lock has been let go by then.
        Result<RunSession> holder = RunSession::fresh(run.path());
        ASSERT_TRUE(holder);
        EXPECT_EQ(strip_bookkeeping(run.path()).error(), "opschonen geweigerd: run.lock is bezet");
    }
    // These names lie on both sides of the patterns. The two numbered attempt files go, and so do
    // the three temporaries, the .rescued-0 one included; attempt-x.jsonl, notes.part-x-1 and
    // mine.part-1-2.txt stay because they lack a number or carry more after it.
    for (const char* name : {"attempt-000-failed.json", "attempt-001-3-cancelled.json", "male-body-diffuse-atlas.png",
                             "male-body-atlas.vtda", "a.png.corrupt-a001-0", "failed.json", "attempt-x.jsonl",
                             "male-body-diffuse-atlas.part-4711-0", "render.part-4711-1",
                             "a.part-12-3.rescued-0", "notes.part-x-1", "mine.part-1-2.txt"})
        testing::write_file(run / name, "x");
    // A folder and a link sit under bookkeeping names and both survive, since only regular files
    // are deleted. The link outlives its target render.json.
    fs::create_directories(run / "resume.jsonl");
    fs::create_symlink("render.json", run / "attempt-002-failed.json");
    ASSERT_TRUE(strip_bookkeeping(run.path()));
    EXPECT_EQ(entries(run.path()),
              (std::vector<std::string>{"a.png.corrupt-a001-0", "attempt-002-failed.json", "attempt-x.jsonl",
                                        "failed.json", "male-body-atlas.vtda", "male-body-diffuse-atlas.png",
                                        "mine.part-1-2.txt", "notes.part-x-1", "resume.jsonl/"}));

    // A stripped set is still complete by its descriptor: stripping it again changes nothing.
    fs::remove(run / "attempt-002-failed.json");
    ASSERT_TRUE(strip_bookkeeping(run.path()));
    EXPECT_EQ(entries(run.path()).size(), 8u);
}

TEST(RemoveCellCheckpoints, RescuesQuarantineCopiesDropsTemporariesThenDeletesBothTrees) {
    ScratchDir run;
    const std::string folder = "raw files/male/body/clip000-walk/f000000/";
    testing::write_file(run / "checkpoint" / folder / "a.png", "cell");
    testing::write_file(run / "checkpoint" / folder / "a.png.corrupt-a001-0", "quarantined");
    testing::write_file(run / folder / "a.png.corrupt-a001-0", "quarantined earlier");
    testing::write_file(run / "checkpoint" / folder / "a.part-12-3", "first temporary");
    testing::write_file(run / folder / "a.part-12-3", "second temporary");
    testing::write_file(run / folder / "b.png", "older cell");
    ASSERT_TRUE(remove_cell_checkpoints(run.path()));
    // The checkpoint tree is handled first, so its quarantined copy takes the plain name and the
    // one from the older tree gets .rescued-0. Both are moved up before the trees are deleted;
    // cells and temporaries are not.
    EXPECT_EQ(entries(run.path()), (std::vector<std::string>{"a.png.corrupt-a001-0", "a.png.corrupt-a001-0.rescued-0"}));
    EXPECT_EQ(testing::read_file(run / "a.png.corrupt-a001-0"), "quarantined");
    EXPECT_EQ(testing::read_file(run / "a.png.corrupt-a001-0.rescued-0"), "quarantined earlier");

    // Without cell trees nothing changes.
    ASSERT_TRUE(remove_cell_checkpoints(run.path()));
    EXPECT_EQ(entries(run.path()).size(), 2u);
}

// A link in a tree's place, or inside one, goes as a link: nothing is moved
// out of, or deleted in, the folder it names.
TEST(RemoveCellCheckpoints, NeverFollowsALink) {
    ScratchDir dir;
    const fs::path run = dir / "run", elsewhere = dir / "elsewhere";
    // This file has a temporary's name and would be deleted if the walk went through either of the
    // links made below.
    testing::write_file(elsewhere / "x.part-1-2", "user's temporary");
    testing::write_file(elsewhere / "sub" / "y.png", "user's picture");
    fs::create_directories(run);
    fs::create_directory_symlink(elsewhere, run / "checkpoint");
    testing::write_file(run / "raw files" / "inner" / "keep.png", "cell");
    fs::create_directory_symlink(elsewhere, run / "raw files" / "inner" / "link");
    ASSERT_TRUE(remove_cell_checkpoints(run));
    EXPECT_TRUE(entries(run).empty());
    EXPECT_EQ(testing::read_file(elsewhere / "x.part-1-2"), "user's temporary");
    EXPECT_EQ(testing::read_file(elsewhere / "sub" / "y.png"), "user's picture");
}

TEST(TemporaryName, OnlyTheWritersOwnPatternCounts) {
    struct Case {
        const char* name;
        bool temporary;
    };
    // A match needs a non-empty stem, .part-, digits, a dash and digits, with .rescued- and digits
    // as an optional tail. So .part-1-2 fails for its empty stem, a.part-1 for the absent second
    // number and a.part--2 for the empty first one.
    const Case cases[] = {
        {"p-60_y000_diffuse.part-4711-0", true}, {"render.part-1-22", true},  {"a.part-12-3.rescued-0", true},
        {".part-1-2", false},                    {"a.part-1", false},          {"a.part-x-1", false},
        {"a.part-1-2.txt", false},               {"a.png.corrupt-a001-0", false}, {"a.part-1-2.rescued-", false},
        {"a.part--2", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;
}

TEST(Promote, PutsTheRunUnderTheResultNameAndDropsTheOldResult) {
    ScratchDir out;
    testing::write_file(out / "inprogress-1-1-male-body" / "male-body-atlas.vtda", "first");
    Result<fs::path> first = promote(out.path(), out / "inprogress-1-1-male-body", "male-body-atlas");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, out / "male-body-atlas");
    EXPECT_EQ(entries(out.path()), (std::vector<std::string>{"male-body-atlas/"}));

    testing::write_file(out / "inprogress-2-1-male-body" / "male-body-atlas.vtda", "second");
    // The result name is already in use here. One entry in the listing afterwards means that no
    // set-aside copy is left over.
    ASSERT_TRUE(promote(out.path(), out / "inprogress-2-1-male-body", "male-body-atlas"));
    EXPECT_EQ(entries(out.path()), (std::vector<std::string>{"male-body-atlas/"}));
    EXPECT_EQ(testing::read_file(out / "male-body-atlas" / "male-body-atlas.vtda"), "second");

    // A run that cannot be moved leaves the old result where it was.
    Result<fs::path> failed = promote(out.path(), out / "inprogress-3-1-male-body", "male-body-atlas");
    // This source folder was never made, so the move fails with error 2. The listing shows no
    // .replaced- folder, so the old result is back under its own name.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), fmt::format("nieuwe resultaatmap {} plaatsen uit {}: No such file or directory (os error 2)",
                                          (out / "male-body-atlas").string(),
                                          (out / "inprogress-3-1-male-body").string()));
    EXPECT_EQ(entries(out.path()), (std::vector<std::string>{"male-body-atlas/"}));
    EXPECT_EQ(testing::read_file(out / "male-body-atlas" / "male-body-atlas.vtda"), "second");
}

TEST(Recover, PutsBackSetAsideResultsOrDropsThemWhenReplaced) {
    ScratchDir out;
    Result<std::vector<std::string>> none = recover(out / "absent");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // A set-aside name is .replaced-, the result name, a dash and a number. Nothing stands under
    // male-body-atlas, so that folder is put back with a note; the female set has a newer result,
    // so its old one is deleted without a note.
    testing::write_file(out / ".replaced-male-body-atlas-17" / "male-body-atlas.vtda", "old male");
    testing::write_file(out / "female-body-atlas" / "female-body-atlas.vtda", "new female");
    testing::write_file(out / ".replaced-female-body-atlas-18" / "female-body-atlas.vtda", "old female");
    // Names that yield no usable result name are left alone: one has no number, one an empty name,
    // and one would lead to the parent folder through "..". The fourth has a fitting name but is a
    // regular file.
    fs::create_directories(out / ".replaced-nodash");
    fs::create_directories(out / ".replaced--5");
    fs::create_directories(out / ".replaced-..-5");
    testing::write_file(out / ".replaced-file-atlas-3", "a file, not a backup");

    Result<std::vector<std::string>> notes = recover(out.path());
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(*notes, (std::vector<std::string>{"vorige resultaatmap male-body-atlas hersteld"}));
    EXPECT_EQ(testing::read_file(out / "male-body-atlas" / "male-body-atlas.vtda"), "old male");
    EXPECT_EQ(testing::read_file(out / "female-body-atlas" / "female-body-atlas.vtda"), "new female");
    EXPECT_EQ(entries(out.path()),
              (std::vector<std::string>{".replaced--5/", ".replaced-..-5/", ".replaced-file-atlas-3",
                                        ".replaced-nodash/", "female-body-atlas/", "male-body-atlas/"}));
}

// A run killed once it was complete is placed by recovery with the clamped
// counts its journal kept, however long the journal of a real set grows: the
// journal is read within the bound its contract's cells give it, far above
// the bound of a run that plans no cells.
TEST(RecoverRuns, APlacedRunKeepsTheClampedCountsOfAJournalOfARealSetsSize) {
    constexpr std::uint32_t kFrames = 96;  // 5,760 views: a set of a few clips at 8 fps
    const Render render = make_render(Sex::Male, "body", 0, kFrames);
    ScratchDir dir;
    const fs::path out = dir / "out";
    // The loop below gives four neighbouring cells one count: cells 0 to 3 get 1, cells 4 to 7 get
    // 2. The remainder wraps at cell 16384 back to 1, and the added 1 keeps a count from being
    // zero, which the journal reader does not keep.
    Worker w{render, out};
    // Every view kept depth beyond the range, on each of its four lines.
    for (std::size_t i = 0; i < render.planned.size(); ++i) w.clamped[render.planned[i]] = 1 + (i / 4) % 4096;
    // Complete, as a render killed once complete.json was written leaves it.
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(w.journal(0, render.planned.size()));
    w.keep_lock_only();
    ASSERT_TRUE(w.write_set());
    w.release();
    const std::uintmax_t journal = fs::file_size(w.run / "progress.jsonl");
    // Both bounds guard the test itself: a short journal would pass under a small limit too, and
    // one above journal_limit could be refused for its size alone.
    ASSERT_GT(journal, 4000000u) << "no journal of a real set's size";
    ASSERT_LE(journal, journal_limit(render.plan.png_files));

    Result<Recovery> recovered = recover_runs(out);
    ASSERT_TRUE(recovered) << recovered.error();
    ASSERT_EQ(recovered->placed.size(), 1u);
    EXPECT_EQ(recovered->placed[0].result, out / render.result_name());
    EXPECT_EQ(recovered->placed[0].clamped.size(), w.clamped.size()) << "the journal's counts were not kept";
    EXPECT_TRUE(recovered->placed[0].clamped == w.clamped);
}

// A listing that fails says which output folder it could not read.
TEST(OutputFolder, AFolderThatCannotBeListedIsNamed) {
    ScratchDir dir;
    const fs::path file = dir / "renders";
    testing::write_file(file, "not a folder");
    const std::string message = "uitvoermap " + file.string() + " lezen: Not a directory (os error 20)";
    EXPECT_EQ(recover(file).error(), message);
    EXPECT_EQ(discard_stale(file, Sex::Male, "body").error(), message);
    EXPECT_EQ(candidates(file, json::Value::object()).error(), message);
}

// Every failure of the file system in finishing and resuming a run names its
// step and the full path it acted on.
TEST(OutputFolder, FileSystemFailuresNameTheStepAndTheFullPath) {
    ScratchDir out;
    // The name has 240 + 6 = 246 characters and fits the usual limit of 255. With the ten of
    // .replaced- in front it reaches 256, so making the folder works and setting it aside fails.
    const std::string long_result = std::string(240, 'r') + "-atlas";
    fs::create_directories(out / long_result);
    testing::write_file(out / "inprogress-1-1-male-body" / "male-body-atlas.vtda", "set");
    const fs::path stripped = out / "inprogress-2-1-male-body";
    // As a folder, complete.json still counts as the marker of a finished run, so stripping gets
    // past its refusal and fails at the deletion.
    fs::create_directories(stripped / "complete.json");
    const fs::path marked = interrupted_run(out.path(), "inprogress-3-1-male-body", contract(), {}, {});
    // Archiving this one fails with error 1, which is what Linux answers when a folder is to be
    // hard-linked.
    fs::create_directories(marked / "failed.json");

    struct Case {
        const char* name;
        std::function<std::string()> failure;
        // The set-aside name ends in a part the test does not predict, so the first message is
        // compared at both ends only. The other two give the whole message as the start, and their
        // empty end matches anything.
        std::string starts, ends;
    };
    const Case cases[] = {
        {"setting the old result aside under a name too long",
         [&] { return promote(out.path(), out / "inprogress-1-1-male-body", long_result).error(); },
         fmt::format("oude resultaatmap {} opzijzetten als {}-", (out / long_result).string(),
                     (out / (".replaced-" + long_result)).string()),
         ": File name too long (os error 36)"},
        {"stripping a complete.json that is a folder", [&] { return strip_bookkeeping(stripped).error(); },
         fmt::format("opschonen {}: Is a directory (os error 21)", (stripped / "complete.json").string()), ""},
        {"archiving a marker that is a folder",
         [&] { return RunSession::resume(out.path(), marked, contract(), {}, nullptr).error(); },
         fmt::format("archiveren van {} mislukt: Operation not permitted (os error 1)", (marked / "failed.json").string()),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = c.failure();
        EXPECT_TRUE(message.starts_with(c.starts)) << message;
        EXPECT_TRUE(message.ends_with(c.ends)) << message;
    }
}

}  // namespace
}  // namespace vtr::resume
