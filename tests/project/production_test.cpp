/*
 * Checks how output files get their names, are published under a project root and are encoded as
 * PNG. Most cases work in a fresh temporary folder and judge both the returned status and what is
 * left on disk, which tree() lists. A relative name goes through safe_parent, which makes the
 * folders. Then a write step fills a temporary file beside the target, and a hard link gives it
 * the final name. PNG output is read back by decode(), a reader of its own, so that an encoder
 * error cannot cancel itself out. The temporary names draw on the process-wide counter TEMP_SEQ.
 */
#include "project/production.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <barrier>
#include <cmath>
#include <filesystem>
#include <thread>

#include "support/file_calls.hpp"
#include "support/file_size_limit.hpp"
#include "support/testdata.hpp"

namespace vtr::production {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The cases compare error texts literally, so changing the wording in the code under test means
// changing it here too. This one text covers "..", "." and empty segments alike.
const std::string kSegmentMessage = "het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben";
const std::string kAbsoluteMessage =
    "een absoluut pad hoort niet in het .vtd-bestand; kies een pad binnen de projectmap";
// 17 is EEXIST on Linux. The expected system errors carry both text and number, which ties these
// cases to that platform.
const std::string kFileExists = "File exists (os error 17)";

// Every name below `dir`, relative and sorted, to see exactly what a
// publication left behind.
std::vector<std::string> tree(const fs::path& dir) {
    // The iterator gives entries in no specified order, so the sort is what lets callers list the
    // expected names in sequence. A folder sorts before its own contents, because its name is a
    // prefix of theirs.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The span only borrows the characters, so the string behind it must live until the bytes are
// written. A literal such as "half a file" gives 11 bytes, without its terminating zero.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// ---- Cell paths ----------------------------------------------------------------

TEST(OutputPath, LaysOutTheCellFile) {
    // 64 characters is the longest set name accepted; the next test refuses 65. The frame cases
    // show that six digits is a minimum width: 17 becomes f000017, while 1234567 keeps its seven
    // digits.
    const std::string longest_set(64, 'a');
    const std::string longest_path = "raw files/male/" + longest_set + "/x/f000001/p+00_y000_depth.png";
    struct Case {
        Sex sex;
        std::string_view set, clip;
        std::uint32_t frame;
        std::int32_t pitch;
        std::uint32_t yaw;
        std::string_view map, path;
    } cases[] = {
        {Sex::Female, "body", "clip002-walk", 17, -30, 90, "depth",
         "raw files/female/body/clip002-walk/f000017/p-30_y090_depth.png"},
        {Sex::Male, "body", "clip000-walk", 12, 30, 90, "normal",
         "raw files/male/body/clip000-walk/f000012/p+30_y090_normal.png"},
        {Sex::Male, "helmet_2", "c", 0, 0, 0, "diffuse", "raw files/male/helmet_2/c/f000000/p+00_y000_diffuse.png"},
        {Sex::Female, "body", "x", 123, 60, 330, "specular", "raw files/female/body/x/f000123/p+60_y330_specular.png"},
        {Sex::Female, "body", "x", 1234567, -60, 300, "depth", "raw files/female/body/x/f1234567/p-60_y300_depth.png"},
        {Sex::Male, longest_set, "x", 1, 0, 0, "depth", longest_path},
    };
    for (const auto& c : cases) {
        auto path = output_path(c.sex, c.set, c.clip, c.frame, c.pitch, c.yaw, c.map);
        ASSERT_TRUE(path) << c.path;
        EXPECT_EQ(path->string(), c.path);
    }
}

// Every refusal gives the same text, so a row breaks just one component and leaves the others
// valid; otherwise a pass could not show which rule acted. Some rows are less obvious: a clip may
// not be called "body", a yaw of 360 is refused and not wrapped to 0, and map names are
// case-sensitive.
TEST(OutputPath, RefusesEveryComponentOutsideItsRule) {
    const std::string too_long(65, 'a');
    struct Case {
        std::string_view set, clip;
        std::int32_t pitch;
        std::uint32_t yaw;
        std::string_view map;
    } cases[] = {
        {"", "c", 0, 0, "depth"},
        {too_long, "c", 0, 0, "depth"},
        {"Body", "c", 0, 0, "depth"},
        {"..", "c", 0, 0, "depth"},
        {"a/b", "c", 0, 0, "depth"},
        {"body", "body", 0, 0, "depth"},
        {"body", "", 0, 0, "depth"},
        {"body", "c d", 0, 0, "depth"},
        {"body", "c", 45, 0, "depth"},
        {"body", "c", 90, 0, "depth"},
        {"body", "c", -90, 0, "depth"},
        {"body", "c", 0, 360, "depth"},
        {"body", "c", 0, 15, "depth"},
        {"body", "c", 0, 0, "albedo"},
        {"body", "c", 0, 0, "Depth"},
    };
    for (const auto& c : cases) {
        auto path = output_path(Sex::Male, c.set, c.clip, 1, c.pitch, c.yaw, c.map);
        ASSERT_FALSE(path) << c.set << " " << c.clip << " " << c.pitch << " " << c.yaw;
        EXPECT_EQ(path.error(), "ongeldig uitvoerpad/token");
    }
}

// ---- safe_parent -------------------------------------------------------------------

TEST(SafeParent, CreatesEveryFolderAndTreatsBackslashesAsSeparators) {
    testing::TempDir root;
    // On Linux a backslash is an ordinary character in a file name. Without the conversion this
    // would make a folder literally called "a\b" instead of a, b and c.
    auto target = safe_parent(root.path(), "a\\b/c\\cell.png");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, root.path() / "a/b/c/cell.png");
    // Only the folders are there: safe_parent names the file but does not create it.
    EXPECT_THAT(tree(root.path()), ElementsAre("a", "a/b", "a/b/c"));

    auto plain = safe_parent(root.path(), "render.json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, root.path() / "render.json");
}

TEST(SafeParent, RefusesEveryRouteOutOfTheRoot) {
    testing::TempDir root;
    // These are judged on the text, not on where they would lead: "./x.png" stays inside the root
    // and is still refused. The byte 0xff cannot occur in UTF-8, and "C:/x.png" counts as absolute
    // although Linux would take it as relative.
    struct Case { std::string relative, message; } cases[] = {
        {"../x.png", kSegmentMessage},
        {"a/../../x.png", kSegmentMessage},
        {"a\\..\\..\\x.png", kSegmentMessage},
        {"a//x.png", kSegmentMessage},
        {"./x.png", kSegmentMessage},
        {"/etc/x.png", kAbsoluteMessage},
        {"\\etc\\x.png", kAbsoluteMessage},
        {"C:/x.png", kAbsoluteMessage},
        {"", "het pad is leeg"},
        {"a/\xff.png", "ongeldig uitvoerpad"},
        {"\xc0\xae\xc0\xae/x.png", "ongeldig uitvoerpad"},  // overlong "..": not UTF-8
    };
    // The text is refused alike when the folder was checked just before.
    std::optional<CheckedFolder> checked;
    for (const auto& c : cases) {
        auto target = safe_parent(root.path(), c.relative);
        ASSERT_FALSE(target) << c.relative;
        EXPECT_EQ(target.error(), c.message) << c.relative;
        // Set again for each case, because the call may rewrite it. It claims that "a" was already
        // checked, so names starting with "a" would match the remembered folder if the text were
        // not examined first.
        checked = CheckedFolder{root.path(), "a", root.path() / "a"};
        auto remembered = safe_parent(root.path(), c.relative, checked);
        ASSERT_FALSE(remembered) << c.relative;
        EXPECT_EQ(remembered.error(), c.message) << c.relative;
    }
    // Even "a/../../x.png", whose first segment is acceptable, made no folder. The whole text must
    // therefore be judged before the first folder is created.
    EXPECT_TRUE(tree(root.path()).empty());
}

TEST(SafeParent, ARememberedFolderServesItsFilesAndANewOneIsWalked) {
    testing::TempDir root;
    std::optional<CheckedFolder> checked;
    // The first two steps name the same folder with different separators, the third moves to a
    // sibling, the fourth has no folder at all and the last returns to a/c.
    struct Step { std::string relative; fs::path expected; } steps[] = {
        {"a/b/x.png", "a/b/x.png"},
        {"a\\b\\y.png", "a/b/y.png"},
        {"a/c/x.png", "a/c/x.png"},
        {"top.json", "top.json"},
        {"a/c/z.png", "a/c/z.png"},
    };
    for (const Step& step : steps) {
        auto target = safe_parent(root.path(), step.relative, checked);
        ASSERT_TRUE(target) << step.relative << ": " << target.error();
        EXPECT_EQ(*target, root.path() / step.expected) << step.relative;
        // The same name without a remembered folder must give the same path, so the memory may
        // save work but not change a result.
        EXPECT_EQ(*target, *safe_parent(root.path(), step.relative)) << step.relative;
    }
    EXPECT_THAT(tree(root.path()), ElementsAre("a", "a/b", "a/c"));
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->relative, "a/c");

    // Another root never shares the remembered folder.
    testing::TempDir other;
    // `checked` still describes a/c under the first root. If only the relative part were compared,
    // the call would take the folder as present and a/c would not be made here.
    auto elsewhere = safe_parent(other.path(), "a/c/x.png", checked);
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(fs::is_directory(other.path() / "a/c"));
}

TEST(SafeParent, MissingRootGivesTheSystemText) {
    testing::TempDir dir;
    // Folders below the root are made on demand, but the root itself must exist. A mistyped
    // project folder thus gives ENOENT (2) and is not quietly created.
    EXPECT_EQ(safe_parent(dir / "missing", "a/x.png").error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(SafeParent, FollowsLinksOnlyWhereTheyStayInside) {
    testing::TempDir dir;
    fs::create_directories(dir / "root/real");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", dir / "root/escape");
    // A relative link target is resolved from the folder that holds the link, so alias leads to
    // root/real.
    fs::create_directory_symlink("real", dir / "root/alias");
    fs::create_directory_symlink(dir / "root", dir / "root-link");

    // A link that leaves the root stops the walk before anything is made beyond it.
    EXPECT_EQ(safe_parent(dir / "root", "escape/x.png").error(), "uitvoer verlaat projectmap");
    EXPECT_EQ(safe_parent(dir / "root", "escape/deeper/x.png").error(), "uitvoer verlaat projectmap");
    EXPECT_FALSE(fs::exists(dir / "outside/deeper"));

    // Links that resolve inside are fine, also when the root itself is one.
    auto via_alias = safe_parent(dir / "root", "alias/sub/x.png");
    ASSERT_TRUE(via_alias) << via_alias.error();
    // The returned path keeps the spelling the caller used, with alias in it, while the new folder
    // really appears under root/real.
    EXPECT_EQ(*via_alias, dir / "root/alias/sub/x.png");
    EXPECT_TRUE(fs::is_directory(dir / "root/real/sub"));
    auto via_root_link = safe_parent(dir / "root-link", "b/x.png");
    ASSERT_TRUE(via_root_link) << via_root_link.error();
    EXPECT_TRUE(fs::is_directory(dir / "root/b"));
}

// ---- Publication ------------------------------------------------------------------

TEST(Publish, LeavesOnlyTheCompleteFinalFile) {
    testing::TempDir root;
    const std::string content(100000, 'x');
    ASSERT_TRUE(publish_bytes(root.path(), "checkpoint/raw files/cell.png", std::string_view(content)));
    EXPECT_EQ(testing::read_file(root / "checkpoint/raw files/cell.png"), content);
    EXPECT_THAT(tree(root.path()), ElementsAre("checkpoint", "checkpoint/raw files", "checkpoint/raw files/cell.png"));
    // The final name is made as a second hard link to the temporary file. A count of 1 shows that
    // the temporary name was removed afterwards, wherever it was.
    EXPECT_EQ(fs::hard_link_count(root / "checkpoint/raw files/cell.png"), 1u);
}

TEST(Publish, NeverReplacesAnExistingFile) {
    std::optional<std::string> digest;
    const std::string fresh = "new content";
    // All three ways to publish must keep the same rule, so each runs against its own root that
    // already holds the target. A plain rename would replace the old bytes without an error, which
    // is why the exact "exists" text is expected.
    struct Form {
        const char* name;
        std::function<Status(const fs::path&)> publish;
    } forms[] = {
        {"publish_bytes", [&](const fs::path& r) { return publish_bytes(r, "out/f.bin", std::string_view(fresh)); }},
        {"write_json", [&](const fs::path& r) { return write_json(r, "out/f.bin", json::Value(1)); }},
        {"atomic_file", [&](const fs::path& r) { return atomic_file(r, "out/f.bin", hashed_write_step(as_bytes(fresh), digest)); }},
    };
    for (const auto& form : forms) {
        testing::TempDir root;
        testing::write_file(root / "out/f.bin", "old bytes");
        Status st = form.publish(root.path());
        ASSERT_FALSE(st) << form.name;
        EXPECT_EQ(st.error(), kFileExists) << form.name;
        EXPECT_EQ(testing::read_file(root / "out/f.bin"), "old bytes") << form.name;
        // The refused attempt must also clear away its temporary file, or a stray name would show
        // up in this list.
        EXPECT_THAT(tree(root.path()), ElementsAre("out", "out/f.bin")) << form.name;
    }
}

TEST(Publish, TemporaryNameSitsBesideTheTargetWithTheNextCounterValue) {
    // Only the last extension gives way to the suffix: a.tar.gz becomes a.tar.part-4711-2. A name
    // without an extension simply gets the suffix added. The folder stays the same, which matters
    // because a hard link cannot cross file systems.
    EXPECT_EQ(temporary_path("run/render.json", 4711, 0), "run/render.part-4711-0");
    EXPECT_EQ(temporary_path("p+00_y000_diffuse.png", 4711, 1), "p+00_y000_diffuse.part-4711-1");
    EXPECT_EQ(temporary_path("a.tar.gz", 4711, 2), "a.tar.part-4711-2");
    EXPECT_EQ(temporary_path("done", 4711, 3), "done.part-4711-3");

    // Watch the real names through the open descriptor the write step gets.
    testing::TempDir root;
    std::vector<fs::path> seen;
    const WriteStep note_name = [&](int fd) -> Status {
        // The link in /proc shows the name the open file has at this moment. It has to be read
        // inside the write step, since the temporary name is gone once atomic_file returns.
        seen.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)));
        return {};
    };
    // Other tests in this process also advance the counter, so its starting value is read and not
    // assumed. Nothing else may publish between this line and the two calls, which are expected to
    // use first and first + 1.
    const std::uint64_t first = TEMP_SEQ.load();
    ASSERT_TRUE(atomic_file(root.path(), "run/render.json", note_name));
    ASSERT_TRUE(atomic_file(root.path(), "run/p+00_y000_diffuse.png", note_name));
    // The kernel reports paths with links resolved, so the expected names must start from the
    // canonical root, in case the temporary folder is reached through a link.
    const auto real = fs::canonical(root.path());
    const std::string pid = std::to_string(getpid());
    EXPECT_THAT(seen, ElementsAre(real / ("run/render.part-" + pid + "-" + std::to_string(first)),
                                  real / ("run/p+00_y000_diffuse.part-" + pid + "-" + std::to_string(first + 1))));
    EXPECT_THAT(tree(root.path()), ElementsAre("run", "run/p+00_y000_diffuse.png", "run/render.json"));
}

TEST(Publish, FailedWriteStepRemovesItsTemporaryFile) {
    testing::TempDir root;
    Status st = atomic_file(root.path(), "a/x.png", [](int fd) -> Status {
        // Real bytes are written before the error, so the cleanup has to deal with a partly filled
        // file and not just an empty one.
        if (Status w = write_all(fd, as_bytes("half a file")); !w) return w;
        return Err("encoder gaf op");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "encoder gaf op");
    // The folder made on the way stays behind; only the temporary file is taken back.
    EXPECT_THAT(tree(root.path()), ElementsAre("a"));
}

TEST(Publish, WriteThatFailsMidwayLeavesNothing) {
    testing::TempDir root;
    const std::string content(50000, 'z');
    std::optional<std::string> digest;
    Status plain, hashed;
    {
        // The limit falls inside the 50000 bytes, so a write fails with EFBIG (27) after part of
        // the file is down. The block ends the limit object's life before the checks below read
        // the results.
        testing::FileSizeLimit limit(20000);
        plain = publish_bytes(root.path(), "a/plain.bin", std::string_view(content));
        hashed = atomic_file(root.path(), "a/hashed.bin", hashed_write_step(as_bytes(content), digest));
    }
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "File too large (os error 27)");
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error(), "File too large (os error 27)");
    // The digest stays unset when the write fails, so a caller cannot record a hash for a file
    // that was not published.
    EXPECT_FALSE(digest.has_value());
    EXPECT_THAT(tree(root.path()), ElementsAre("a"));
}

TEST(Publish, ExistingFileInPlaceOfAFolderFailsAtCreation) {
    testing::TempDir root;
    testing::write_file(root / "a", "file");
    Status st = publish_bytes(root.path(), "a/x.png", std::string_view("x"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Not a directory (os error 20)");
    EXPECT_EQ(testing::read_file(root / "a"), "file");
}

TEST(Publish, RacingPublishersLeaveExactlyOneIntactWinner) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    testing::TempDir root;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "race/" + std::to_string(round) + ".bin";
        std::vector<std::string> contents;
        // Each thread fills its content with one letter of its own, 'a' to 'd'. A file mixed from
        // two writers would therefore equal none of them.
        for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(70000, static_cast<char>('a' + t)));
        std::vector<Status> results(kThreads);
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // `t` is captured by value because the loop goes on changing it. Each thread writes
            // only its own element of `results`, and the joins come before the first read, so no
            // lock is needed.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                results[t] = publish_bytes(root.path(), name, std::string_view(contents[t]));
            });
        }
        for (auto& th : threads) th.join();

        int winner = -1;
        for (int t = 0; t < kThreads; ++t) {
            if (results[t]) {
                EXPECT_EQ(winner, -1) << "two winners in round " << round;
                winner = t;
            } else {
                // Only the hard link decides; the loser sees "exists".
                EXPECT_EQ(results[t].error(), kFileExists) << "round " << round;
            }
        }
        ASSERT_NE(winner, -1) << "round " << round;
        EXPECT_EQ(testing::read_file(root / name), contents[winner]) << "round " << round;
    }
    // One entry per round means 25 in total; a temporary file left by a loser would raise the
    // count.
    EXPECT_EQ(tree(root / "race").size(), static_cast<std::size_t>(kRounds));
}

TEST(Publish, PublishersCreatingTheSameFolderAtOnceAllSucceed) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        // A new root each round makes a, b and c absent again, so the threads really compete to
        // create them. A thread that finds a folder just made by another must carry on and not
        // report "exists". Repeating the round gives different timings a chance.
        testing::TempDir root;
        std::vector<Status> results(kThreads);
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                results[t] = publish_bytes(root.path(), "a/b/c/" + std::to_string(t) + ".bin", std::string_view("x"));
            });
        }
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(results[t]) << results[t].error();
    }
}

TEST(Publish, HashedWriteStepReportsTheDigestOfExactlyTheBytesWritten) {
    // Size 0 checks that an empty file still gets a digest, and kCapacity hits the point where the
    // buffer is exactly full.
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, BufferedFile::kCapacity, std::size_t{20000}}) {
        testing::TempDir root;
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
        std::optional<std::string> digest;
        ASSERT_TRUE(atomic_file(root.path(), "atlas.png", hashed_write_step(as_bytes(content), digest)));
        EXPECT_EQ(digest, digest::sha256_hex(std::string_view(content))) << size;
        EXPECT_EQ(testing::read_file(root / "atlas.png"), content) << size;
    }
}

TEST(Publish, BufferedFileKeepsSmallWritesInOrder) {
    testing::TempDir root;
    std::string expected;
    ASSERT_TRUE(atomic_file(root.path(), "f.bin", [&](int fd) -> Status {
        BufferedFile file(fd);
        for (int i = 0; i < 3000; ++i) {
            // Six pieces, at i = 0, 500 and so on to 2500, carry 9000 extra characters between
            // thousands of tiny ones. A large piece must not overtake small ones that are still
            // waiting in the buffer.
            const std::string piece = std::to_string(i) + (i % 500 == 0 ? std::string(9000, '#') : ",");
            expected += piece;
            if (Status st = file.write(as_bytes(piece)); !st) return st;
        }
        // Returning the flush status lets a failure on the last buffered bytes fail the
        // publication, just as an earlier write would.
        return file.flush();
    }));
    EXPECT_EQ(testing::read_file(root / "f.bin"), expected);
}

TEST(Publish, JsonIsIndentedWithSortedKeysAndNoFinalLineFeed) {
    testing::TempDir root;
    json::Value value = json::Value::object();
    // The keys go in as zeta, mid, alpha, the reverse of the expected order, so insertion order
    // cannot pass for sorting.
    value.set("zeta", json::Value::array());
    json::Value list = json::Value::array();
    list.push_back(1);
    list.push_back(json::Value::object());
    value.set("mid", std::move(list));
    value.set("alpha", "a");
    ASSERT_TRUE(write_json(root.path(), "run/render.json", value));
    EXPECT_EQ(testing::read_file(root / "run/render.json"),
              "{\n"
              "  \"alpha\": \"a\",\n"
              "  \"mid\": [\n"
              "    1,\n"
              "    {}\n"
              "  ],\n"
              "  \"zeta\": []\n"
              "}");
}

TEST(Publish, JsonWithTextThatIsNotUtf8IsNotWritten) {
    // Such a file could never be read back; nothing is published instead.
    testing::TempDir root;
    json::Value clip = json::Value::object();
    // The index in the message counts bytes within this one string: "hop " fills 0 to 3, so 0xff
    // is at 4. The text sits inside an object in an array, so the check must reach nested values.
    clip.set("name", "hop \xff");
    json::Value clips = json::Value::array();
    clips.push_back(std::move(clip));
    json::Value in_value = json::Value::object();
    in_value.set("clips", std::move(clips));
    json::Value in_key = json::Value::object();
    // 0xc3 opens a two-byte sequence that the key ends before completing, hence "incomplete" and
    // not "invalid". Keys are checked as well as values.
    in_key.set("k\xc3", 1);
    EXPECT_EQ(write_json(root.path(), "a.json", in_value).error(),
              "JSON-tekst is geen UTF-8: invalid utf-8 sequence of 1 bytes from index 4");
    EXPECT_EQ(write_json(root.path(), "b.json", in_key).error(),
              "JSON-tekst is geen UTF-8: incomplete utf-8 byte sequence from index 1");
    EXPECT_TRUE(tree(root.path()).empty());
}

// Unlike the publish functions, replace_file takes over a name that already exists. Reading the
// file back would succeed even without a sync, because the system serves unsynced data too, so the
// order of the recorded calls is checked as well.
TEST(ReplaceFile, TheNewBytesAreOnDiskBeforeTheyTakeTheName) {
    // A power cut right after the rename must find the new bytes, not an
    // empty file, under the name (the recent list is replaced this way).
    testing::TempDir root;
    testing::write_file(root / "list.json", "old");
    const std::string fresh = "new";
    const std::vector<testing::FileCall> calls = testing::record_file_calls([&] {
        EXPECT_TRUE(replace_file(root / "list.json",
                                 std::span(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size())));
    });
    EXPECT_TRUE(testing::synced_before_renamed_onto(calls, root / "list.json"));
    EXPECT_EQ(testing::read_file(root / "list.json"), fresh);
}

// ---- PNG encoders -------------------------------------------------------------------

// A small independent reader: chunk names in order, the header fields, the
// sRGB intent, and the unfiltered rows.
struct DecodedPng {
    std::vector<std::string> chunks;  // consecutive IDAT chunks listed once
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = 0, interlace = -1;
    // 0 is a real intent, so -1 marks an image without an sRGB chunk.
    int srgb_intent = -1;
    std::vector<std::uint8_t> pixels;  // rows without filter bytes
};

// PNG stores integers with the highest byte first: 00 00 01 00 reads as 256. Widening before the
// shift matters, since a byte of 0x80 or more shifted by 24 would not fit in a signed int.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Walks the chunks, inflates the joined image data and then undoes the row filters. It checks with
// EXPECT because ASSERT can only leave a function that returns void; after a failed check the
// decoding goes on.
DecodedPng decode(const std::vector<std::uint8_t>& png) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    DecodedPng out;
    EXPECT_TRUE(png.size() >= 8 && std::equal(kSignature, kSignature + 8, png.begin()));
    std::vector<std::uint8_t> compressed;
    // A chunk is 4 bytes of length, 4 of type, the data and a 4-byte CRC. The 12 is thus the size
    // of an empty chunk, and the data starts at pos + 8.
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::uint32_t length = be32(&png[pos]);
        const std::string type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
        const std::uint8_t* data = &png[pos + 8];
        // The CRC covers the type and the data but not the length field, so the sum starts at pos
        // + 4.
        EXPECT_EQ(crc32(crc32(0, &png[pos + 4], 4), data, length), be32(data + length)) << type;
        // An encoder may split the image data over several IDAT chunks. Listing a run of them once
        // keeps the expected chunk lists independent of image size.
        if (out.chunks.empty() || type != "IDAT" || out.chunks.back() != "IDAT") out.chunks.push_back(type);
        if (type == "IHDR") {
            out.width = be32(data);
            out.height = be32(data + 4);
            out.bit_depth = data[8];
            out.colour_type = data[9];
            out.interlace = data[12];
        } else if (type == "sRGB") {
            out.srgb_intent = data[0];
        } else if (type == "IDAT") {
            // The IDAT chunks together hold one zlib stream, so they are joined first and inflated
            // once.
            compressed.insert(compressed.end(), data, data + length);
        }
        pos += 12 + length;
    }

    // Colour type 6 is RGBA and 4 is gray with alpha, the two kinds these tests expect.
    const int channels = out.colour_type == 6 ? 4 : out.colour_type == 4 ? 2 : 0;
    const std::size_t bpp = static_cast<std::size_t>(channels * out.bit_depth / 8);
    const std::size_t stride = bpp * out.width;
    // Each row is preceded by one byte naming its filter. A 256 x 256 RGBA image of 8 bits thus
    // inflates to (1024 + 1) * 256 = 262400 bytes.
    std::vector<std::uint8_t> filtered((stride + 1) * out.height);
    uLongf size = filtered.size();
    EXPECT_EQ(uncompress(filtered.data(), &size, compressed.data(), compressed.size()), Z_OK);
    EXPECT_EQ(size, filtered.size());

    out.pixels.assign(stride * out.height, 0);
    for (std::size_t y = 0; y < out.height; ++y) {
        const std::uint8_t filter = filtered[y * (stride + 1)];
        const std::uint8_t* in = &filtered[y * (stride + 1) + 1];
        std::uint8_t* row = &out.pixels[y * stride];
        const std::uint8_t* up = y > 0 ? row - stride : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // The neighbours are the same byte of the pixel to the left (a), above (b) and above
            // left (c), with 0 beyond the edge. They come from rows already restored, so the loops
            // must run from top to bottom and left to right.
            const int a = x >= bpp ? row[x - bpp] : 0;
            const int b = up ? up[x] : 0;
            const int c = up && x >= bpp ? up[x - bpp] : 0;
            int predictor = 0;
            switch (filter) {
                case 0: predictor = 0; break;
                case 1: predictor = a; break;
                case 2: predictor = b; break;
                case 3: predictor = (a + b) / 2; break;
                case 4: {
                    // The Paeth filter picks the neighbour closest to a + b - c. With a = 10, b =
                    // 20 and c = 12, p is 18 and the distances are 8, 2 and 6, so b is used. Ties
                    // go to a first and then to b, an order the format fixes.
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default: ADD_FAILURE() << "filter " << int(filter); break;
            }
            // The sum wraps at 256 as the format requires: 250 plus a predictor of 10 gives 4.
            row[x] = static_cast<std::uint8_t>(in[x] + predictor);
        }
    }
    return out;
}

std::vector<std::uint8_t> test_image(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    // i * 7 alone repeats every 256 bytes, which would make all rows of a 256-pixel image equal.
    // The i >> 9 term changes every 512 bytes, so swapped or repeated neighbouring rows show up.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    return rgba;
}

TEST(Png, RgbaCarriesExactlyTheListedChunks) {
    const auto rgba = test_image(256, 256);
    for (bool srgb : {true, false}) {
        auto png = encode_rgba_png(rgba, 256, 256, srgb);
        ASSERT_TRUE(png) << png.error();
        const DecodedPng d = decode(*png);
        if (srgb) {
            EXPECT_THAT(d.chunks, ElementsAre("IHDR", "sRGB", "IDAT", "IEND"));
            EXPECT_EQ(d.srgb_intent, 0);
        } else {
            EXPECT_THAT(d.chunks, ElementsAre("IHDR", "IDAT", "IEND"));
        }
        EXPECT_EQ(d.width, 256u);
        EXPECT_EQ(d.height, 256u);
        EXPECT_EQ(d.bit_depth, 8);
        EXPECT_EQ(d.colour_type, 6);
        EXPECT_EQ(d.interlace, 0);
        // The same bytes come back with and without the sRGB flag: it adds a chunk and converts no
        // colour.
        EXPECT_EQ(d.pixels, rgba);
    }
    auto one = encode_rgba_png(test_image(1, 1), 1, 1, false);
    ASSERT_TRUE(one);
    EXPECT_EQ(decode(*one).pixels, test_image(1, 1));
}

TEST(Png, RgbaRefusesSizesOutsideACell) {
    // In the first four rows the byte count fits the stated size, so only the dimension can be the
    // reason for refusal. A 2 x 2 image needs 16 bytes, and both one too few and one too many are
    // refused.
    struct Case { std::uint32_t w, h; std::size_t bytes; } cases[] = {
        {257, 1, 257 * 4}, {1, 257, 257 * 4}, {0, 5, 0}, {5, 0, 0}, {2, 2, 15}, {2, 2, 17},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> rgba(c.bytes);
        auto png = encode_rgba_png(rgba, c.w, c.h, true);
        ASSERT_FALSE(png) << c.w << "x" << c.h;
        EXPECT_EQ(png.error(), "ongeldige PNG-afmetingen");
    }
}

TEST(Png, DepthStoresEachFormatsPixelsBigEndian) {
    const std::vector<DepthSample> samples = {
        {0.0, 1.0}, {0.25, 1.0}, {0.5, 0.5}, {0.7, 0.0}, {1.0, 1.0}, {0.7, std::nan("")},
        {0.123456, 0.75}, {0.999, 1.0}, {0.3, 0.2}, {0.0001, 1.0}, {0.6, 1.0}, {0.9, 0.1},
    };
    const DepthEncoding encodings[] = {DepthEncoding::Gray, DepthEncoding::RgbBands, DepthEncoding::RgbPacked};
    for (DepthEncoding encoding : encodings) {
        for (std::uint8_t bits : {std::uint8_t{8}, std::uint8_t{16}}) {
            const DepthFormat format{encoding, bits};
            SCOPED_TRACE(::testing::Message() << depth_encoding_name(encoding) << " " << int(bits));
            auto png = encode_depth_png_fmt(4, 3, samples, format);
            ASSERT_TRUE(png) << png.error();
            const DecodedPng d = decode(*png);
            EXPECT_THAT(d.chunks, ElementsAre("IHDR", "IDAT", "IEND"));
            EXPECT_EQ(d.colour_type, encoding == DepthEncoding::Gray ? 4 : 6);
            EXPECT_EQ(d.bit_depth, bits);

            // Every stored pixel reads back as the sample, with depth 0 where
            // nothing is covered.
            const std::size_t bpp = format.bytes_per_pixel();
            ASSERT_EQ(d.pixels.size(), bpp * samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                auto pixel = format.decode_pixel(std::span(d.pixels).subspan(i * bpp, bpp));
                ASSERT_TRUE(pixel) << pixel.error();
                // A coverage that is not a number is expected to be stored as 0, which also makes
                // the depth 0 on the next line.
                const double alpha = std::isnan(samples[i].alpha) ? 0.0 : samples[i].alpha;
                const double t = alpha > 0 ? samples[i].t : 0.0;
                // 65535 / 255 = 257, so neighbouring 8-bit values lie 257 apart on the 16-bit
                // scale, where 16-bit values lie 1 apart. The banded encoding gets three steps of
                // room for depth.
                const double step = bits == 16 ? 1.0 : 257.0;  // one sample step on the 0..65535 scale
                EXPECT_NEAR(pixel->first, t * 65535.0, encoding == DepthEncoding::RgbBands ? step * 3 : step) << i;
                EXPECT_NEAR(pixel->second, alpha * 65535.0, step) << i;
            }
        }
    }
}

TEST(Png, DepthGray16ReadsBackExactly) {
    const DepthFormat format{DepthEncoding::Gray, 16};
    // The values pin the rounding: 0.5 * 65535 = 32767.5 is stored as 32768, or 0x80 0x00. The
    // first sample has no coverage, so its depth of 0.7 is stored as 0.
    const std::vector<DepthSample> samples = {{0.7, 0.0}, {0.5, 1.0}, {1.0 / 65535.0, 1.0}, {256.0 / 65535.0, 1.0}};
    auto png = encode_depth_png_fmt(2, 2, samples, format);
    ASSERT_TRUE(png);
    const DecodedPng d = decode(*png);
    // Big-endian on disk: 256 is 0x01 0x00 and 1 is 0x00 0x01.
    EXPECT_THAT(d.pixels, ElementsAre(0, 0, 0, 0,  0x80, 0x00, 0xff, 0xff,
                                      0x00, 0x01, 0xff, 0xff,  0x01, 0x00, 0xff, 0xff));
}

TEST(Png, DepthRefusesMismatchedSizes) {
    // Five samples are one short of the 3 x 2 = 6 asked for. With `none` the count does match the
    // zero area, so there the zero dimension itself is refused.
    const std::vector<DepthSample> five(5), none;
    const DepthFormat format{DepthEncoding::Gray, 8};
    EXPECT_EQ(encode_depth_png_fmt(3, 2, five, format).error(), "ongeldige depthafmetingen");
    EXPECT_EQ(encode_depth_png_fmt(0, 1, none, format).error(), "ongeldige depthafmetingen");
    EXPECT_EQ(encode_depth_png_fmt(1, 0, none, format).error(), "ongeldige depthafmetingen");
    // No cell-size bound here: a composed preview frame may be larger.
    const std::vector<DepthSample> wide(300, DepthSample{0.5, 1.0});
    EXPECT_TRUE(encode_depth_png_fmt(300, 1, wide, format));
}

TEST(Srgb, TableFollowsTheTransferFunction) {
    const auto& lut = linear::LUT();
    EXPECT_EQ(lut[0], 0.0f);
    EXPECT_EQ(lut[255], 1.0f);
    // The curve changes branch at c = 0.04045, between entries 10 and 11. The expected value is
    // worked out in float so that an exact comparison is possible.
    EXPECT_EQ(lut[10], (10.0f / 255.0f) / 12.92f);  // c = 0.0392: linear branch
    EXPECT_GT(lut[11], (11.0f / 255.0f) / 12.92f);  // c = 0.0431: power branch
    EXPECT_NEAR(lut[128], 0.21586f, 1e-5f);
    // Strictly rising values mean that no two of the 256 codes share a linear value.
    for (int i = 1; i < 256; ++i) EXPECT_LT(lut[i - 1], lut[i]) << i;
    // Both calls must return the same object, so a reference to the table stays usable and it is
    // not built anew for each call.
    EXPECT_EQ(&linear::LUT(), &lut);
}

}  // namespace
}  // namespace vtr::production
