#include "project/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/testdata.hpp"

namespace vtr::files {
namespace {

namespace fs = std::filesystem;

TEST(Files, ReadAtMostStopsAtTheLimit) {
    testing::TempDir dir;
    testing::write_file(dir / "f", std::string(100, 'x'));
    EXPECT_EQ(read_at_most(dir / "f", 10)->size(), 10u);
    EXPECT_EQ(read_at_most(dir / "f", 1000)->size(), 100u);
    EXPECT_EQ(read_at_most(dir / "missing", 10).error(), "No such file or directory (os error 2)");
}

TEST(Files, IsBelowComparesWholeComponents) {
    EXPECT_TRUE(is_below("/p", "/p/a"));
    EXPECT_TRUE(is_below("/p", "/p/a/b"));
    EXPECT_FALSE(is_below("/p", "/p"));
    EXPECT_FALSE(is_below("/p/a", "/p/ab"));
    EXPECT_FALSE(is_below("/p/a", "/p"));
}

TEST(Files, ReadConfinedRefusesEveryWayOut) {
    testing::TempDir dir;
    const fs::path model = dir / "model";
    testing::write_file(model / "tex" / "a.png", "abc");
    testing::write_file(dir / "secret.png", "secret");
    fs::create_symlink(dir / "secret.png", model / "link.png");
    fs::create_symlink(model / "tex" / "a.png", model / "inner.png");
    fs::create_directories(model / "folder.png");
    ASSERT_EQ(::mkfifo((model / "fifo.png").c_str(), 0600), 0);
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
