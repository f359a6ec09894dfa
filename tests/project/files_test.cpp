/*
 * Exercises file and path helpers mostly against real directories, since links, FIFOs and errno
 * values come from the operating system. Each test that touches the disk builds its tree in its
 * own TempDir, so tests share no state. Refusals are compared exactly, as an errno number, a
 * SideFault or the error text, because it matters why a path was refused. Folder containment is
 * judged on open descriptors, while is_below and is_plain_relative are given only path text.
 */
#include "project/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "support/testdata.hpp"

namespace vtr::files {
namespace {

namespace fs = std::filesystem;

TEST(Files, ReadAtMostStopsAtTheLimit) {
    testing::TempDir dir;
    testing::write_file(dir / "f", std::string(100, 'x'));
    // The limit cuts the result short and is no error here: 100 bytes read with limit 10 give 10.
    // The confined and regular reads further down report TooLarge instead.
    EXPECT_EQ(read_at_most(dir / "f", 10)->size(), 10u);
    EXPECT_EQ(read_at_most(dir / "f", 1000)->size(), 100u);
    EXPECT_EQ(read_at_most(dir / "missing", 10).error(), "No such file or directory (os error 2)");
}

TEST(Files, IsBelowComparesWholeComponents) {
    EXPECT_TRUE(is_below("/p", "/p/a"));
    EXPECT_TRUE(is_below("/p", "/p/a/b"));
    EXPECT_FALSE(is_below("/p", "/p"));
    // "/p/ab" begins with the text "/p/a", so a plain prefix comparison would wrongly accept it.
    EXPECT_FALSE(is_below("/p/a", "/p/ab"));
    EXPECT_FALSE(is_below("/p/a", "/p"));
}

TEST(Files, PlainRelativePathsStayBelowTheirFolder) {
    // Dots count only as a whole component, so "a..b/c" passes while "sub/../a" does not. The last
    // case needs its explicit length of 3: a view built from the bare literal would end at the NUL
    // and hold just "a", a plain path.
    const std::pair<std::string_view, bool> cases[] = {
        {"a.bin", true},         {"sub/a.bin", true},   {"a..b/c", true},    {"", false},
        {"/abs.bin", false},     {"../a.bin", false},   {"sub/../a", false}, {"./a.bin", false},
        {"sub//a.bin", false},   {"sub/", false},       {"c:a.bin", false},  {"sub\\a.bin", false},
        {std::string_view("a\0b", 3), false},
    };
    for (const auto& [path, plain] : cases) EXPECT_EQ(is_plain_relative(path), plain) << path;
}

TEST(Files, TakingBackRemovesOnlyWhatWasMade) {
    testing::TempDir dir;
    fs::create_directories(dir / "old");
    Made made;
    // The empty last component gives the path a trailing separator, which must not add an entry of
    // its own to the record.
    ASSERT_TRUE(make_folders(dir / "old" / "a" / "b" / "", made));
    ASSERT_TRUE(make_folders(dir / "old" / "a" / "c", made));
    // Parents are recorded before their children, and "a" appears once because the second call
    // found it already there.
    EXPECT_EQ(made.paths, (std::vector<fs::path>{dir / "old" / "a", dir / "old" / "a" / "b", dir / "old" / "a" / "c"}));
    testing::write_file(dir / "old" / "a" / "b" / "ours", "x");
    made.paths.push_back(dir / "old" / "a" / "b" / "ours");
    // Someone else's file in a folder we made keeps that folder.
    testing::write_file(dir / "old" / "a" / "c" / "theirs", "y");

    // Folder "b" can go only once "ours", listed after it, is gone. "a" stays too, since it still
    // holds "c", and "old" was never recorded.
    take_back(made);
    EXPECT_FALSE(fs::exists(dir / "old" / "a" / "b"));
    EXPECT_TRUE(fs::exists(dir / "old" / "a" / "c" / "theirs"));
    EXPECT_TRUE(fs::is_directory(dir / "old"));

    // A level that is a file stops the making there.
    Made blocked;
    const Result<void, int> through_file = make_folders(dir / "old" / "a" / "c" / "theirs" / "d", blocked);
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error(), ENOTDIR);
    EXPECT_TRUE(blocked.paths.empty());
}

// A folder opened beneath a project folder is inside it whatever links lie on
// the way: links that stay inside work, a link out is refused before anything
// is made behind it.
TEST(Files, FoldersOpenedBeneathAFolderStayInsideIt) {
    testing::TempDir dir;
    const fs::path base = dir / "p", outside = dir / "elsewhere";
    fs::create_directories(base / "presets" / "old");
    fs::create_directories(base / "data" / "renders");
    fs::create_directories(outside);
    testing::write_file(base / "file", "x");
    // The links cover both spellings, relative and absolute, for targets inside and outside the
    // base; "self" leads back to the base itself.
    fs::create_directory_symlink("data/renders", base / "near");
    fs::create_directory_symlink(base / "data", base / "far");
    fs::create_directory_symlink(outside, base / "out");
    fs::create_directory_symlink("../elsewhere", base / "up");
    fs::create_directory_symlink(base, base / "self");
    const Result<UniqueFd, int> held = open_folder(base);
    ASSERT_TRUE(held);

    struct Case {
        const char* relative;
        bool create;
        int error;          // 0: opened
        const char* lands;  // where it opened, below `base`
    };
    // The cases run in order on one tree, so folders made by earlier ones remain. A ".." written
    // in the path is refused with EINVAL, whereas the link "up", which has the same target text,
    // yields EXDEV. A colon is accepted here although is_plain_relative refuses "c:a.bin".
    const Case cases[] = {
        {"presets/old", false, 0, "presets/old"},
        {"presets/new/deeper", true, 0, "presets/new/deeper"},
        {"renders:v2", true, 0, "renders:v2"},
        {"presets/missing", false, ENOENT, nullptr},
        {"near", false, 0, "data/renders"},
        {"far/renders/made", true, 0, "data/renders/made"},
        {"self/presets", false, 0, "presets"},
        {"out", false, EXDEV, nullptr},
        {"out/made", true, EXDEV, nullptr},
        {"up/made", true, EXDEV, nullptr},
        {"file/made", true, ENOTDIR, nullptr},
        {"../elsewhere", true, EINVAL, nullptr},
        {"", true, EINVAL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const Result<UniqueFd, int> opened = open_folder_beneath(held->fd, c.relative, c.create);
        if (c.error != 0) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.error);
            continue;
        }
        ASSERT_TRUE(opened) << opened.error();
        const Result<UniqueFd, int> expected = open_folder(base / c.lands);
        ASSERT_TRUE(expected);
        // Identities are compared instead of paths because a folder reached through a link has a
        // different path from its target.
        EXPECT_EQ(identity_of(opened->fd), identity_of(expected->fd));
        EXPECT_TRUE(lies_within(held->fd, opened->fd));
    }
    // Still empty after "out/made" and "up/made", which shows that both were refused before a
    // folder was created.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(lies_within(held->fd, open_folder(outside)->fd));
    // The parent of the held folder is not within it: containment runs one way only.
    EXPECT_FALSE(lies_within(held->fd, open_folder(dir.path())->fd));
}

TEST(Files, ReadConfinedRefusesEveryWayOut) {
    testing::TempDir dir;
    const fs::path model = dir / "model";
    // Nothing has created "model" or "tex" yet, so write_file is relied on to make missing parent
    // folders.
    testing::write_file(model / "tex" / "a.png", "abc");
    testing::write_file(dir / "secret.png", "secret");
    fs::create_symlink(dir / "secret.png", model / "link.png");
    fs::create_symlink(model / "tex" / "a.png", model / "inner.png");
    fs::create_directories(model / "folder.png");
    ASSERT_EQ(::mkfifo((model / "fifo.png").c_str(), 0600), 0);
    // One byte over the limit of 10 used in the table. The last check reads it with limit 11, so a
    // file of exactly the limit is accepted.
    testing::write_file(model / "big.png", std::string(11, 'x'));

    EXPECT_EQ(*read_confined(model, "tex/a.png", 10), "abc");
    EXPECT_EQ(*read_confined(model, "inner.png", 10), "abc");
    struct Case { const char* rel; SideFault fault; } cases[] = {
        {"../secret.png", SideFault::Outside},
        {"link.png", SideFault::Outside},
        {"folder.png", SideFault::NotRegular},
        {"fifo.png", SideFault::NotRegular},  // must not block
        {"big.png", SideFault::TooLarge},
        {"nope.png", SideFault::NotFound},
        {"/etc/passwd", SideFault::Outside},
    };
    for (const auto& c : cases) {
        auto r = read_confined(model, c.rel, 10);
        ASSERT_FALSE(r) << c.rel;
        EXPECT_EQ(r.error().fault, c.fault) << c.rel;
    }
    EXPECT_EQ(read_confined(model, "nope.png", 10).error().os_text, "No such file or directory (os error 2)");
    EXPECT_EQ(read_confined(model, "big.png", 11)->size(), 11u);
}

TEST(Files, ReadRegularBytesJudgesTheOpenedFile) {
    testing::TempDir dir;
    testing::write_file(dir / "ten", std::string(10, 'x'));
    fs::create_symlink(dir / "ten", dir / "link");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(read_regular_bytes(dir / "ten", 10)->size(), 10u);
    EXPECT_EQ(read_regular_bytes(dir / "link", 10)->size(), 10u);  // links are followed
    // A file of ten bytes passes with limit 10 and fails with 9, so the limit is inclusive and an
    // oversized file is refused, not truncated.
    struct Case { const char* name; std::uint64_t limit; SideFault fault; } cases[] = {
        {"ten", 9, SideFault::TooLarge},
        {"folder", 10, SideFault::NotRegular},
        {"fifo", 10, SideFault::NotRegular},  // opening must not wait for a writer
        {"nope", 10, SideFault::NotFound},
    };
    for (const auto& c : cases) {
        auto r = read_regular_bytes(dir / c.name, c.limit);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().fault, c.fault) << c.name;
    }
}

}  // namespace
}  // namespace vtr::files
