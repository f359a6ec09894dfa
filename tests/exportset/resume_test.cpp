/*
 * Exercises a run from its naming to a crash in mid-write, with real files, pipes and child
 * processes. RunSession::fresh takes run.lock and opens the journal; publish puts a cell's file
 * under checkpoint/ and then adds its line to progress.jsonl, and read_journal rebuilds the
 * digests from those lines. The crash tests lean on that order: a file may lack its line, but a
 * line may not lack its file. The lock lives as long as the session or its process, so braces and
 * waitpid decide when a run is free again.
 */
#include "exportset/resume.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "project/digest.hpp"
#include "project/json.hpp"
#include "project/production.hpp"
#include "run_fixture.hpp"
#include "support/patience.hpp"
#include "support/testdata.hpp"
#include "support/watchdog.hpp"

namespace vtr::resume {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using runfix::cell;
using runfix::exists_entry;
using runfix::payload;
using runfix::text_of;

TEST(RunNames, FoldersAreNamedFromTimeProcessSexAndSet) {
    EXPECT_EQ(in_progress_name(17, 42, Sex::Male, "body"), "inprogress-17-42-male-body");
    // 2^100 + 7 does not fit 64 bits, so the time has to be printed through its whole width; a cut
    // to 64 bits would leave just 7. The process number is the largest 32-bit value.
    const unsigned __int128 big = (static_cast<unsigned __int128>(1) << 100) + 7;
    EXPECT_EQ(in_progress_name(big, 4294967295u, Sex::Female, "cape"),
              "inprogress-1267650600228229401496703205383-4294967295-female-cape");
    EXPECT_EQ(in_progress_name(0, 1, Sex::Male, "body"), "inprogress-0-1-male-body");
    EXPECT_EQ(result_dir_name(Sex::Female, "cape"), "female-cape-atlas");
}

TEST(RunLock, ASecondSessionWaitsForTheFirstToBeDropped) {
    testing::TempDir run;
    EXPECT_FALSE(is_locked(run.path()));
    EXPECT_FALSE(exists_entry(run / "run.lock")) << "is_locked must not create the lock file";
    {
        Result<RunSession> first = RunSession::fresh(run.path());
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->attempt, 0u);
        EXPECT_TRUE(first->verified.empty());
        EXPECT_TRUE(is_locked(run.path()));
        // The second session is in the same process and is refused all the same. A classic fcntl
        // record lock belongs to the process and would let it through.
        Result<RunSession> second = RunSession::fresh(run.path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "deze run wordt op dit moment al gerenderd (run.lock bezet)");
        // Moving the session keeps the lock.
        RunSession moved = std::move(*first);
        EXPECT_TRUE(is_locked(run.path()));
    }
    EXPECT_FALSE(is_locked(run.path()));
    EXPECT_TRUE(RunSession::fresh(run.path()));
}

// A child process that takes the lock, says so through a pipe, and then ends
// as the parent tells it: exiting or being killed.
TEST(RunLock, AnotherProcessGetsTheLockTheMomentTheHolderEndsOrCrashes) {
    for (const bool crash : {false, true}) {
        testing::TempDir run;
        // The first pipe tells the parent that the lock is held, the second keeps the child alive
        // until the parent has made its checks.
        int ready[2], release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The lock is taken after the fork, so the parent has no copy of the descriptor that
            // could outlive the child. Neither ending runs the session's destructor, as _exit and
            // SIGKILL both skip it: the system gives the lock up.
            Result<RunSession> held = RunSession::fresh(run.path());
            const char ok = held ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char go = 0;
            (void)!::read(release[0], &go, 1);  // the parent crashes us with SIGKILL instead
            ::_exit(0);
        }
        char ok = 0;
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ASSERT_EQ(ok, 'y');

        EXPECT_TRUE(is_locked(run.path()));
        Result<RunSession> refused = RunSession::fresh(run.path());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "deze run wordt op dit moment al gerenderd (run.lock bezet)");

        if (crash) {
            ::kill(child, SIGKILL);
        } else {
            (void)!::write(release[1], "x", 1);
        }
        int status = 0;
        // The child must be reaped before the lock is tested: a signal sent is not yet a process
        // ended, and its descriptors may still be open.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(crash, WIFSIGNALED(status));
        EXPECT_FALSE(is_locked(run.path()));
        EXPECT_TRUE(RunSession::fresh(run.path()));
        for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    }
}

// Another instance that only looks at a run's lock, caught at the very moment
// it looks, never keeps the owner from taking it: neither a resume of the run
// nor the making of a new one.
TEST(RunLock, ALookAtTheLockNeverKeepsItsOwnerOut) {
    for (const bool make : {false, true}) {
        SCOPED_TRACE(make ? "a new run is made" : "the run is resumed");
        runfix::ScratchDir out;
        const json::Value render = runfix::contract();
        const std::vector<std::string> cells = {cell(0)};
        const std::string name = "inprogress-1-1-male-body";
        // A new run is looked at under a name with a leading dot, the one it has while it is being
        // made; a resumed run already has its plain name. The last check uses the plain name for
        // both.
        const fs::path looked_at =
            make ? out / ("." + name)
                 : runfix::interrupted_run(out.path(), name, render, {{cells[0], payload(cells[0])}}, cells);
        runfix::Handshake talk;
        const pid_t child = talk.fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)talk.hear();  // the owner is about to take the lock
            // The named points stop the two processes in the middle of a call, so the look and the
            // taking of the lock meet on purpose and not by luck.
            talk.hold_at({"look: lock tested"});
            (void)is_locked(looked_at);
            ::_exit(0);
        }
        talk.hold_at({"lock: opened", "create: lock in place"});
        Result<RunSession> owner = make ? RunSession::create(out.path(), name, render)
                                        : RunSession::resume(out.path(), out / name, render, cells, nullptr);
        talk.hang_up();
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Checked only after the child is reaped, since a failed ASSERT leaves the test at once
        // and would leave the child behind.
        ASSERT_TRUE(owner) << owner.error();
        EXPECT_TRUE(is_locked(out / name));
    }
}

TEST(RunFolder, HostileEntriesAreAnsweredAtOnce) {
    // Opening a FIFO for reading normally waits for a writer, and here none ever comes. The
    // watchdog is there so that such a wait does not hang the test.
    testing::Watchdog watchdog("a run-folder operation", testing::kPatienceSeconds);
    testing::TempDir dir;
    const fs::path fifo_lock = dir / "fifo-lock", fifo_journal = dir / "fifo-journal", link_lock = dir / "link-lock";
    for (const fs::path& p : {fifo_lock, fifo_journal, link_lock}) fs::create_directories(p);
    ASSERT_EQ(::mkfifo((fifo_lock / "run.lock").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((fifo_journal / "progress.jsonl").c_str(), 0600), 0);
    testing::write_file(dir / "elsewhere.lock", "");
    // The link leads to a regular file, so the refusal further down shows that the link itself is
    // judged and not its target.
    fs::create_symlink(dir / "elsewhere.lock", link_lock / "run.lock");
    ASSERT_EQ(::mkfifo((dir / "fifo-file").c_str(), 0600), 0);
    testing::write_file(dir / "huge", "");
    // The length is set to 2^40 bytes without writing them, so on a file system with sparse files
    // it costs next to no space. The size has to be checked before the contents are read.
    ASSERT_EQ(::truncate((dir / "huge").c_str(), std::int64_t{1} << 40), 0);
    fs::create_directories(dir / "folder-journal" / "progress.jsonl");

    EXPECT_EQ(lock_run(fifo_lock).error(), "run.lock is geen regulier bestand");
    // An entry that cannot serve as a lock cannot be held either, so a look answers false where
    // taking the lock gives an error.
    EXPECT_FALSE(is_locked(fifo_lock));
    EXPECT_EQ(RunSession::fresh(fifo_lock).error(), "run.lock is geen regulier bestand");
    EXPECT_EQ(lock_run(link_lock).error(), "run.lock is geen regulier bestand");
    EXPECT_FALSE(is_locked(link_lock));

    EXPECT_EQ(open_journal(fifo_journal).error(), "progress.jsonl is geen regulier bestand");
    EXPECT_EQ(read_journal(fifo_journal).error(), (fifo_journal / "progress.jsonl").string() + " is geen regulier bestand");
    EXPECT_EQ(RunSession::fresh(fifo_journal).error(), "progress.jsonl is geen regulier bestand");
    EXPECT_FALSE(is_locked(fifo_journal)) << "a failed fresh releases the lock";
    EXPECT_EQ(open_journal(dir / "folder-journal").error(), "progress.jsonl is geen regulier bestand");
    EXPECT_EQ(read_journal(dir / "folder-journal").error(),
              (dir / "folder-journal" / "progress.jsonl").string() + " is geen regulier bestand");

    EXPECT_EQ(read_regular(dir / "fifo-file", 10).error(), (dir / "fifo-file").string() + " is geen regulier bestand");
    EXPECT_EQ(read_regular(link_lock / "run.lock", 10).error(),
              (link_lock / "run.lock").string() + " is geen regulier bestand");
    EXPECT_EQ(read_regular(dir / "huge", 1u << 20).error(), (dir / "huge").string() + " groter dan 1048576 bytes");
    // Absence is a success with an empty value, distinct from the errors above.
    EXPECT_FALSE(read_regular(dir / "absent", 10)->has_value());
    // The same sparse file now serves as a journal. With no limit given, read_journal stops at
    // 268435456 bytes, which is 2^28 or 256 MiB.
    fs::rename(dir / "huge", dir / "huge-journal");
    fs::create_directories(dir / "huge-run");
    fs::rename(dir / "huge-journal", dir / "huge-run" / "progress.jsonl");
    EXPECT_EQ(read_journal(dir / "huge-run").error(),
              (dir / "huge-run" / "progress.jsonl").string() + " groter dan 268435456 bytes");
}

TEST(Journal, LinesAreReadByTheDamagedLineRules) {
    const std::string a(64, 'a'), b(64, 'b'), upper(64, 'A');
    // A hundred numbers in one extra member are already too much: the path and digest of that line
    // are sound, yet it counts as damaged.
    std::string hundred_zeros = "0";
    for (int i = 1; i < 100; ++i) hundred_zeros += ",0";
    struct Case {
        std::string text;
        // The last good line of a path wins: in the second case x is first given a and later b,
        // and b remains. Extra members, another order, leading spaces and a carriage return do no
        // harm.
        std::map<std::string, std::string> entries;
        // Empty lines are not counted. The fifth case has six damaged lines: an array, a path that
        // is a number, a digest of 63 digits, no digest, a g among the digits and a torn end. In
        // the last case the three are a raw tab within a string, the 70000-character path and the
        // megabyte of spaces, which is too long though it holds nothing.
        std::uint64_t damaged;
        // An empty journal counts as ending with a newline, since it has no torn line to set apart
        // from the next one written. A good last line is kept even when this is false.
        bool ends_with_newline;
    } cases[] = {
        {"", {}, 0, true},
        {"{\"path\":\"x\",\"sha256\":\"" + a + "\"}\n\n{\"path\":\"y\",\"sha256\":\"" + upper +
             "\"}\nnot json\n{\"path\":\"x\",\"sha256\":\"" + b + "\"}\n",
         {{"x", b}}, 2, true},
        {"{\"path\":\"x\",\"sha256\":\"" + a + "\"}", {{"x", a}}, 0, false},
        {"{\"path\":\"x\",\"sha256\":\"" + a + "\"}\r\n  {\"sha256\":\"" + a + "\",\"path\":\"y\",\"more\":1}\n",
         {{"x", a}, {"y", a}}, 0, true},
        {"[1]\n{\"path\":1,\"sha256\":\"" + a + "\"}\n{\"path\":\"x\",\"sha256\":\"" + a.substr(1) +
             "\"}\n{\"path\":\"x\"}\n{\"path\":\"x\",\"sha256\":\"" + a.substr(1) + "g\"}\n{\"path\":\"x\",\"sha",
         {}, 6, false},
        // A NUL byte ends no line early, and a line far larger than any the
        // writer makes is damaged before it is built.
        {"{\"path\":\"x\",\"sha256\":\"" + a + "\"}" + std::string(1, '\0') + "junk\n{\"path\":\"y\",\"sha256\":\"" + a +
             "\",\"more\":[" + hundred_zeros + "]}\n",
         {}, 2, true},
        // Escapes and control characters are judged as JSON; a line longer
        // than 64 KiB is damaged, even where it spans the pieces the journal is
        // read in.
        {"{\"path\":\"a\\\"b\\u00e9\",\"sha256\":\"" + a + "\"}\n{\"path\":\"t\tab\",\"sha256\":\"" + a + "\"}\n" +
             "{\"path\":\"" + std::string(70000, 'p') + "\",\"sha256\":\"" + a + "\"}\n" + std::string(1 << 20, ' ') +
             "\n{\"path\":\"z\",\"sha256\":\"" + b + "\"}",
         {{"a\"b\u00e9", a}, {"z", b}}, 3, false},
    };
    for (const Case& c : cases) {
        testing::TempDir run;
        testing::write_file(run / "progress.jsonl", c.text);
        Result<Journal> journal = read_journal(run.path());
        ASSERT_TRUE(journal) << journal.error();
        EXPECT_EQ(journal->entries, c.entries) << c.text;
        EXPECT_EQ(journal->damaged_lines, c.damaged) << c.text;
        EXPECT_EQ(journal->ends_with_newline, c.ends_with_newline) << c.text;
    }
    // Lines across the pieces the journal is read in are read whole.
    testing::TempDir run;
    std::string many;
    std::map<std::string, std::string> expected;
    // The lines start at 104 bytes and grow with the number, up to 5 * 2^19 bytes or 2.5 MiB
    // together, so the borders between pieces can fall at changing places within a line.
    for (int i = 0; many.size() < (std::size_t{5} << 19); ++i) {
        const std::string cell = fmt::format("raw files/c{}.png", i);
        many += "{\"path\":\"" + cell + "\",\"sha256\":\"" + a + "\"}\n";
        expected[cell] = a;
    }
    testing::write_file(run / "progress.jsonl", many);
    Result<Journal> read = read_journal(run.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->entries, expected);
    EXPECT_EQ(read->damaged_lines, 0u);

    testing::TempDir absent;
    Result<Journal> none = read_journal(absent.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->entries.empty());
    EXPECT_EQ(none->damaged_lines, 0u);
    EXPECT_TRUE(none->ends_with_newline);
}

// A view's clamped pixels ride on its journal lines: written after the
// digest, read back from a cell's last line, and never a reason to call a
// line damaged, whatever an editor put there.
TEST(Journal, AViewsClampedPixelsAreKeptOnItsLines) {
    testing::TempDir run;
    Result<RunSession> session = RunSession::fresh(run.path());
    ASSERT_TRUE(session);
    const std::string a(64, 'a'), b(64, 'b');
    ASSERT_TRUE(session->record("x", a, 4096));
    ASSERT_TRUE(session->record("y", b));
    const std::string written = "{\"path\":\"x\",\"sha256\":\"" + a + "\",\"clamped_highres_pixels\":4096}\n" +
                                "{\"path\":\"y\",\"sha256\":\"" + b + "\"}\n";
    EXPECT_EQ(testing::read_file(run / "progress.jsonl"), written);

    // The cell goes in unescaped, so a caller that wants a quote in it passes the JSON escape
    // itself; the tail lands before the closing brace.
    const auto line = [](const std::string& cell, const std::string& hex, const std::string& tail) {
        return "{\"path\":\"" + cell + "\",\"sha256\":\"" + hex + "\"" + tail + "}\n";
    };
    struct Case {
        std::string text;
        // A count is a whole number from 1 to 18446744073709551615, the largest 64-bit value. One
        // more than that, 0, -3, 2.5, a string or null give no count.
        std::map<std::string, std::uint64_t> clamped;
        // In the case with the unusable counts the six lines still give six entries: a strange
        // count costs the count, not the cell.
        std::size_t entries;
        // A bad count is forgiven only while the line is JSON. A leading zero as in 07 or a
        // missing value spoils the whole line, digest included. The cut at 90 characters keeps 22
        // before the digest, its 64 digits, the closing quote and three more, so a line with a
        // complete digest can still be damaged.
        std::uint64_t damaged;
    } cases[] = {
        {line("x", a, ",\"clamped_highres_pixels\":7"), {{"x", 7}}, 1, 0},
        {line("x", a, ",\"clamped_highres_pixels\":18446744073709551615"), {{"x", 18446744073709551615u}}, 1, 0},
        // Another member order, spaces or an escaped cell are the JSON reader's.
        {"{\"clamped_highres_pixels\": 9, \"sha256\":\"" + a + "\",\"path\":\"x\"}\n", {{"x", 9}}, 1, 0},
        {line("a\\\"b", a, ",\"clamped_highres_pixels\":3"), {{"a\"b", 3}}, 1, 0},
        // A later line of the cell speaks for it, with its count or without.
        {line("x", a, ",\"clamped_highres_pixels\":7") + line("x", b, ""), {}, 1, 0},
        {line("x", a, "") + line("x", b, ",\"clamped_highres_pixels\":8"), {{"x", 8}}, 1, 0},
        // No count, and still a good line.
        {line("x", a, ",\"clamped_highres_pixels\":0") + line("y", a, ",\"clamped_highres_pixels\":-3") +
             line("z", a, ",\"clamped_highres_pixels\":2.5") + line("u", a, ",\"clamped_highres_pixels\":\"4\"") +
             line("v", a, ",\"clamped_highres_pixels\":18446744073709551616") +
             line("w", a, ",\"clamped_highres_pixels\":null"),
         {},
         6,
         0},
        // Not JSON at all, a torn count, a count without its digest, a torn line.
        {line("x", a, ",\"clamped_highres_pixels\":07") + line("y", a, ",\"clamped_highres_pixels\":") +
             "{\"path\":\"z\",\"clamped_highres_pixels\":5}\n" +
             line("u", a, ",\"clamped_highres_pixels\":5").substr(0, 90),
         {},
         0,
         4},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        testing::write_file(dir / "progress.jsonl", c.text);
        Result<Journal> journal = read_journal(dir.path());
        ASSERT_TRUE(journal) << journal.error();
        EXPECT_EQ(journal->clamped, c.clamped) << c.text;
        EXPECT_EQ(journal->entries.size(), c.entries) << c.text;
        EXPECT_EQ(journal->damaged_lines, c.damaged) << c.text;
    }
}

TEST(RunFolder, CompletenessByMarkerOrStrippedDescriptor) {
    // complete.json decides by its mere presence, even as a folder or beside render.json. Without
    // it, a name ending in -atlas.vtda is enough only where render.json is gone. The bare suffix
    // passes, while atlas.vtda, short of the dash, does not.
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        bool complete;
    } cases[] = {
        {{}, {}, false},
        {{"render.json", "male-body-atlas.vtda"}, {}, false},
        {{"male-body-atlas.vtda"}, {}, true},
        {{"-atlas.vtda"}, {}, true},
        {{"atlas.vtda"}, {}, false},
        {{}, {"complete.json"}, true},
        {{"render.json", "complete.json"}, {}, true},
    };
    for (const Case& c : cases) {
        testing::TempDir run;
        for (const auto& f : c.files) testing::write_file(run / f, "{}");
        for (const auto& f : c.folders) fs::create_directories(run / f);
        EXPECT_EQ(is_complete(run.path()), c.complete) << ::testing::PrintToString(c.files);
    }
    EXPECT_FALSE(is_complete("/nonexistent/run"));
}

TEST(RunFolder, CellFilesAreFoundAtTheOlderPlaceFirst) {
    testing::TempDir run;
    const std::string c = cell(0);
    EXPECT_EQ(cell_path(run.path(), c), run.path() / "checkpoint" / c);
    // Joining a path with one that starts with a slash would throw away the run folder, so the
    // leading slash has to be dropped first.
    EXPECT_EQ(cell_path(run.path(), "/" + c), run.path() / "checkpoint" / c);
    EXPECT_FALSE(find_cell_file(run.path(), c));
    testing::write_file(cell_path(run.path(), c), "new");
    EXPECT_EQ(find_cell_file(run.path(), c), cell_path(run.path(), c));
    testing::write_file(run.path() / c, "old");
    EXPECT_EQ(find_cell_file(run.path(), c), run.path() / c);
    // Links are followed; folders are not files.
    const std::string d = cell(1);
    // The older place holds a folder of this name, which is passed over; the search then goes on
    // to the checkpoint place and accepts the link, as its target is a regular file.
    fs::create_directories(run.path() / d);
    testing::write_file(run / "target", "t");
    fs::create_directories(cell_path(run.path(), d).parent_path());
    fs::create_symlink(run / "target", cell_path(run.path(), d));
    EXPECT_EQ(find_cell_file(run.path(), d), cell_path(run.path(), d));
}

TEST(Quarantine, EntriesMoveDirectlyIntoTheRunFolderUnderFreeNames) {
    testing::Watchdog watchdog("a run-folder operation", testing::kPatienceSeconds);
    testing::TempDir run;
    const std::string c = cell(0);
    const fs::path place = cell_path(run.path(), c);
    testing::write_file(place, "first");
    // The new name keeps only the last component of the cell, then adds .corrupt-a, the attempt in
    // at least three digits and the first free number from 0. Cells of different folders can share
    // a file name, and that number keeps them apart.
    Result<std::string> name = quarantine(run.path(), c, place, 2);
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, "p-60_y000_diffuse.png.corrupt-a002-0");
    EXPECT_EQ(testing::read_file(run / *name), "first");
    EXPECT_FALSE(exists_entry(place));

    testing::write_file(place, "second");
    EXPECT_EQ(*quarantine(run.path(), c, place, 2), "p-60_y000_diffuse.png.corrupt-a002-1");
    EXPECT_EQ(quarantine(run.path(), "male-body-diffuse-atlas.png", run / "male-body-diffuse-atlas.png", 1234).error(),
              "quarantaine van " + (run / "male-body-diffuse-atlas.png").string() +
                  " mislukt: No such file or directory (os error 2)");
    testing::write_file(run / "male-body-diffuse-atlas.png", "atlas");
    EXPECT_EQ(*quarantine(run.path(), "male-body-diffuse-atlas.png", run / "male-body-diffuse-atlas.png", 1234),
              "male-body-diffuse-atlas.png.corrupt-a1234-0");

    // A FIFO and a dangling link are moved as the entries they are.
    ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
    Result<std::string> fifo = quarantine(run.path(), c, place, 3);
    ASSERT_TRUE(fifo) << fifo.error();
    struct stat st {};
    ASSERT_EQ(::lstat((run / *fifo).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    fs::create_symlink(run / "nowhere", place);
    Result<std::string> dangling = quarantine(run.path(), c, place, 3);
    ASSERT_TRUE(dangling) << dangling.error();
    EXPECT_EQ(*dangling, "p-60_y000_diffuse.png.corrupt-a003-1");
    EXPECT_TRUE(fs::is_symlink(run / *dangling));
    EXPECT_FALSE(exists_entry(place));

    // A folder cannot be linked; a name without a last component is refused.
    fs::create_directories(place);
    Result<std::string> folder = quarantine(run.path(), c, place, 3);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("quarantaine van " + place.string() + " mislukt: ")) << folder.error();
    // A path that ends in a slash has an empty last component, as has the empty path.
    EXPECT_EQ(quarantine(run.path(), "raw files/", run / "raw files", 0).error(), "ongeldige bestandsnaam");
    EXPECT_EQ(quarantine(run.path(), "", run.path(), 0).error(), "ongeldige bestandsnaam");

    // All thousand names taken.
    testing::write_file(run / "x.png", "x");
    // The numbers run from 0 to 999. Once they are used up the move is refused and the file stays
    // where it is, so no earlier quarantined copy is overwritten.
    for (int i = 0; i < 1000; ++i) testing::write_file(run / ("x.png.corrupt-a000-" + std::to_string(i)), "");
    EXPECT_EQ(quarantine(run.path(), "x.png", run / "x.png", 0).error(), "geen vrije quarantainenaam voor x.png");
    EXPECT_EQ(testing::read_file(run / "x.png"), "x");
}

TEST(Publish, CellsBecomeDurableThenJournaled) {
    testing::TempDir run;
    Result<RunSession> session = RunSession::fresh(run.path());
    ASSERT_TRUE(session);
    const std::string a = cell(0), b = cell(1);
    const Bytes pa = payload(a), pb = payload(b);

    Result<std::string> da = session->publish(a, pa);
    ASSERT_TRUE(da) << da.error();
    EXPECT_EQ(*da, digest::sha256_hex(pa));
    EXPECT_EQ(testing::read_file(cell_path(run.path(), a)), text_of(pa));
    ASSERT_TRUE(session->publish(b, pb));
    EXPECT_EQ(testing::read_file(run / "progress.jsonl"),
              "{\"path\":\"" + a + "\",\"sha256\":\"" + *da + "\"}\n{\"path\":\"" + b + "\",\"sha256\":\"" +
                  digest::sha256_hex(pb) + "\"}\n");

    // Publication never replaces an existing file.
    Result<std::string> again = session->publish(a, pb);
    // The cell is in neither verified nor unjournaled, so publish does not keep or move what is
    // there, and creating the file fails with error 17. The journal stays at two lines: a failed
    // write adds none.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "checkpoint " + cell_path(run.path(), a).string() + " schrijven: File exists (os error 17)");
    EXPECT_EQ(testing::read_file(cell_path(run.path(), a)), text_of(pa));
    EXPECT_EQ(read_journal(run.path())->entries.size(), 2u);

    // Names the journal must escape are written as JSON strings.
    Status odd = session->record("raw files/\"q\"\\x", std::string(64, 'c'));
    ASSERT_TRUE(odd);
    EXPECT_EQ(read_journal(run.path())->entries.at("raw files/\"q\"\\x"), std::string(64, 'c'));
}

TEST(Publish, ResumedCellsAreKeptComparedOrMovedAside) {
    testing::Watchdog watchdog("a run-folder operation", testing::kPatienceSeconds);
    testing::TempDir run;
    // These cells differ only in their frame, so their files share the name p-60_y000_diffuse.png
    // and their quarantined copies compete for the same numbers.
    const std::string verified = cell(0), same = cell(1), differs = cell(2), fifo = cell(3), dangling = cell(4),
                      both = cell(5), longer = cell(6);
    for (const std::string& c : {same, differs, both, longer}) testing::write_file(cell_path(run.path(), c), "");
    testing::write_file(cell_path(run.path(), same), text_of(payload(same)));
    testing::write_file(cell_path(run.path(), differs), "other bytes");
    testing::write_file(cell_path(run.path(), both), "checkpoint copy");
    testing::write_file(run.path() / both, "older copy");
    // The right bytes come first and more follow, so a comparison that stopped at the payload's
    // length would accept this file.
    testing::write_file(cell_path(run.path(), longer), text_of(payload(longer)) + "tail");
    fs::create_directories(cell_path(run.path(), fifo).parent_path());
    fs::create_directories(cell_path(run.path(), dangling).parent_path());
    ASSERT_EQ(::mkfifo(cell_path(run.path(), fifo).c_str(), 0600), 0);
    fs::create_symlink(run / "nowhere", cell_path(run.path(), dangling));

    Result<RunSession> session = RunSession::fresh(run.path());
    ASSERT_TRUE(session);
    // The state of a resumed session is set by hand. Attempt 1 is what appears as a001 in the
    // quarantine names.
    session->attempt = session->report.attempt = 1;
    // This digest is not the payload's real one. Getting it back, with no file made, shows that a
    // verified cell is answered from this map and not written again.
    session->verified[verified] = std::string(64, 'e');
    // These places are occupied but have no journal line, so publish has to look at what is there:
    // equal bytes stay, anything else is moved aside and the payload is written afresh.
    for (const std::string& c : {same, differs, fifo, dangling, both, longer}) session->unjournaled.insert(c);

    EXPECT_EQ(*session->publish(verified, payload(verified)), std::string(64, 'e'));
    EXPECT_FALSE(exists_entry(cell_path(run.path(), verified)));
    // Each view drew its own number of pixels beyond the depth range: the
    // count goes on its line whichever way the cell was published, a file
    // kept because it held the same bytes included.
    std::map<std::string, std::uint64_t> clamped;
    for (const std::string& c : {same, differs, fifo, dangling, both, longer}) {
        // The right side is evaluated before the new key is inserted, so the counts run from 100
        // to 105, a different one for each cell.
        clamped[c] = 100 + clamped.size();
        Result<std::string> d = session->publish(c, payload(c), clamped[c]);
        ASSERT_TRUE(d) << c << ": " << d.error();
        EXPECT_EQ(*d, digest::sha256_hex(payload(c)));
        EXPECT_EQ(testing::read_file(cell_path(run.path(), c)), text_of(payload(c))) << c;
    }
    EXPECT_TRUE(session->unjournaled.empty());
    // The cell called same is kept and uses no number; the other five take 0 to 4 in the order of
    // the loop, so 3 belongs to both.
    EXPECT_EQ(session->report.quarantined,
              (std::vector<std::string>{"p-60_y000_diffuse.png.corrupt-a001-0", "p-60_y000_diffuse.png.corrupt-a001-1",
                                        "p-60_y000_diffuse.png.corrupt-a001-2", "p-60_y000_diffuse.png.corrupt-a001-3",
                                        "p-60_y000_diffuse.png.corrupt-a001-4"}));
    EXPECT_EQ(testing::read_file(run / "p-60_y000_diffuse.png.corrupt-a001-0"), "other bytes");
    EXPECT_EQ(testing::read_file(run / "p-60_y000_diffuse.png.corrupt-a001-3"), "checkpoint copy");
    EXPECT_EQ(testing::read_file(run.path() / both), "older copy");  // the older place is not the one examined

    const Journal journal = *read_journal(run.path());
    EXPECT_EQ(journal.entries.size(), 6u);
    EXPECT_EQ(journal.entries.count(verified), 0u);
    EXPECT_EQ(journal.clamped, clamped);
}

// Every journal line names a durable file with its digest, and no final cell
// name ever holds a partial file.
void expect_consistent(const fs::path& run, const std::map<std::string, Bytes>& payloads) {
    Result<Journal> journal = read_journal(run);
    ASSERT_TRUE(journal) << journal.error();
    for (const auto& [c, digest] : journal->entries) {
        std::optional<fs::path> file = find_cell_file(run, c);
        ASSERT_TRUE(file) << c;
        EXPECT_EQ(*digest::sha256_file(*file, 1 << 20), digest) << c;
    }
    std::error_code ec;
    // This goes from the disk back to the payloads. The error code ends the loop quietly when
    // there is no checkpoint folder yet, as after a kill before the first cell.
    for (auto it = fs::recursive_directory_iterator(run / "checkpoint", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file() || it->path().extension() != ".png") continue;
        const std::string c = fs::relative(it->path(), run / "checkpoint").generic_string();
        ASSERT_TRUE(payloads.count(c)) << c;
        EXPECT_EQ(testing::read_file(it->path()), text_of(payloads.at(c))) << c;
    }
}

TEST(CrashSafety, EachInterruptedStepLeavesAConsistentRun) {
    testing::TempDir run;
    std::map<std::string, Bytes> payloads;
    for (std::uint32_t f = 0; f < 3; ++f) payloads[cell(f)] = payload(cell(f));
    {
        Result<RunSession> session = RunSession::fresh(run.path());
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->publish(cell(0), payloads[cell(0)]));
    }
    // Crash after the temporary was written: a partial file under a temporary name.
    const fs::path place1 = cell_path(run.path(), cell(1));
    const fs::path temporary = production::temporary_path(place1, 999, 0);
    testing::write_file(temporary, text_of(payloads[cell(1)]).substr(0, 100));
    expect_consistent(run.path(), payloads);
    EXPECT_FALSE(find_cell_file(run.path(), cell(1)));

    // Crash after the link: the whole file, no journal line.
    ASSERT_TRUE(production::publish_bytes(run.path(), "checkpoint/" + cell(1), payloads[cell(1)]));
    expect_consistent(run.path(), payloads);
    // publish_bytes does just the file half of a publication. A whole cell without a line still
    // counts as consistent, since a later publish can compare its bytes and journal it then.
    EXPECT_EQ(read_journal(run.path())->entries.count(cell(1)), 0u);

    // Crash in the middle of the journal line.
    {
        const std::string line = "{\"path\":\"" + cell(1) + "\",\"sha256\":\"" + digest::sha256_hex(payloads[cell(1)]);
        const int fd = ::open((run / "progress.jsonl").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, line.data(), line.size() / 2), static_cast<ssize_t>(line.size() / 2));
        ::close(fd);
    }
    Result<Journal> journal = read_journal(run.path());
    EXPECT_EQ(journal->entries.size(), 1u);
    EXPECT_EQ(journal->damaged_lines, 1u);
    // Whoever appends next has to end this torn line first, or the new entry would be joined to it
    // and lost with it.
    EXPECT_FALSE(journal->ends_with_newline);
    expect_consistent(run.path(), payloads);
}

TEST(CrashSafety, KilledPublishersNeverLeaveAJournalLineWithoutItsFile) {
    testing::TempDir run;
    std::map<std::string, Bytes> payloads;
    // The seed is fixed, so the numbers drawn are the same each time the test runs; only the
    // machine's timing varies.
    std::mt19937 random(7);
    for (std::uint32_t round = 0; round < 12; ++round) {
        // The rounds share one run folder, so later ones append to a journal that an earlier kill
        // may have torn. A clip name of its own keeps a round from meeting cells published before,
        // which publish would not replace.
        const std::string clip = "clip" + std::to_string(100 + round) + "-walk";
        std::vector<std::string> cells;
        // 40 frames at 3 pitches give 120 cells, far more than the kill waits for. The payloads
        // are filled before the fork, so the child writes the same bytes the parent later
        // compares.
        for (std::uint32_t f = 0; f < 40; ++f) {
            for (std::int32_t pitch : {-60, 0, 60}) {
                cells.push_back(cell(f, pitch, "depth", Sex::Male, "body", clip));
                payloads[cells.back()] = payload(cells.back(), 20000 + f);
            }
        }
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Result<RunSession> session = RunSession::fresh(run.path());
            // The exit codes tell a refused session (2) from a failed publication (1), and the
            // parent prints them.
            if (!session) ::_exit(2);
            (void)!::write(started[1], "s", 1);
            for (const std::string& c : cells) {
                if (!session->publish(c, payloads[c])) ::_exit(1);
                (void)!::write(started[1], "p", 1);
            }
            ::_exit(0);
        }
        ::close(started[1]);
        // The kill lands after a chosen number of whole publications (none in
        // about a quarter of the rounds) and then anywhere within the next few,
        // each of which waits for the device twice: however slow the machine,
        // some rounds leave journal lines behind and others die before any.
        const std::uint32_t published = random() % 4;
        char s = 0;
        // One byte comes for the open session and one for each cell, so published = 2 means
        // reading s, p, p. The parent has closed its own writing end, so a child that dies early
        // gives an end of file and a failed ASSERT, not an endless wait.
        for (std::uint32_t seen = 0; seen <= published; ++seen) ASSERT_EQ(::read(started[0], &s, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        ::close(started[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that got through its cells before the kill has exit code 0, which is accepted;
        // the kill then finds nothing left to stop.
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "publisher failed: " << WEXITSTATUS(status);
        EXPECT_FALSE(is_locked(run.path()));
        // payloads holds the cells of earlier rounds as well, so what they left is checked again
        // after each new kill.
        expect_consistent(run.path(), payloads);
    }
    // With an empty journal the loop over its lines would have had nothing to check in any round.
    EXPECT_GT(read_journal(run.path())->entries.size(), 0u);
}

}  // namespace
}  // namespace vtr::resume
