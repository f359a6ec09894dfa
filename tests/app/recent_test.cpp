#include "app/recent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/i18n.hpp"
#include "project/production.hpp"
#include "support/file_calls.hpp"
#include "support/file_size_limit.hpp"
#include "support/testdata.hpp"

namespace vtr::recent {
namespace {

using Path = std::filesystem::path;
using Paths = std::vector<Path>;

// Sets or unsets one environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ConfigDir, EachVariableCountsOnlyWhenSetAndNotEmptyButHomeCountsEmpty) {
    using V = std::optional<std::string>;
    const struct {
        V vantorell, xdg, home;
        std::optional<Path> expected;
    } cases[] = {
        {"/cfg", "/xdg", "/home/u", Path("/cfg")},
        {"", "/xdg", "/home/u", Path("/xdg/vantorell-renderer")},
        {std::nullopt, "", "/home/u", Path("/home/u/.config/vantorell-renderer")},
        {std::nullopt, std::nullopt, "/home/u", Path("/home/u/.config/vantorell-renderer")},
        {"", "", "", Path(".config/vantorell-renderer")},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vantorell.value_or("<unset>") + " " + c.xdg.value_or("<unset>") + " " +
                     c.home.value_or("<unset>"));
        EnvVar a("VANTORELL_CONFIG_DIR", c.vantorell);
        EnvVar b("XDG_CONFIG_HOME", c.xdg);
        EnvVar h("HOME", c.home);
        EXPECT_EQ(config_dir(), c.expected);
    }
}

// A recent.json of exactly `size` bytes holding one absolute path.
std::string padded_list(std::size_t size) {
    std::string head = "{\"projects\": [\"/a/character.vtd\"]";
    std::string text = head + std::string(size - head.size() - 1, ' ') + "}";
    return text;
}

TEST(RecentLoad, ReadsLenientlyWithinTheBound) {
    const struct {
        const char* name;
        std::string text;
        Paths expected;
    } cases[] = {
        {"exactly 65536 bytes", padded_list(65536), {"/a/character.vtd"}},
        {"65537 bytes", padded_list(65537), {}},
        {"mixed array",
         R"({"projects": ["/a/character.vtd", "rel/character.vtd", 5, "/a/character.vtd", "/b/character.vtd"]})",
         {"/a/character.vtd", "/b/character.vtd"}},
        {"unknown keys ignored", R"({"other": 1, "projects": ["/a/x.vtd"]})", {"/a/x.vtd"}},
        {"at most five",
         R"({"projects": ["/1.vtd", "/2.vtd", "/3.vtd", "/4.vtd", "/5.vtd", "/6.vtd"]})",
         {"/1.vtd", "/2.vtd", "/3.vtd", "/4.vtd", "/5.vtd"}},
        {"not JSON", "{\"projects\": [", {}},
        {"not an object", R"(["/a/x.vtd"])", {}},
        {"projects not an array", R"({"projects": "/a/x.vtd"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::write_file(dir / "recent.json", c.text);
        EXPECT_EQ(load(dir.path()), c.expected);
    }
}

TEST(RecentLoad, AnythingButARegularFileIsAnEmptyList) {
    testing::TempDir dir;
    EXPECT_EQ(load(dir.path()), Paths{});  // missing
    std::filesystem::create_directory(dir / "recent.json");
    EXPECT_EQ(load(dir.path()), Paths{});  // a folder
    testing::TempDir fifo_dir;
    ASSERT_EQ(::mkfifo((fifo_dir / "recent.json").c_str(), 0600), 0);
    EXPECT_EQ(load(fifo_dir.path()), Paths{});  // never waited on
}

TEST(RecentRecord, PutsTheProjectFirstOnceAndKeepsFive) {
    testing::TempDir dir;
    const Path config = dir / "config" / "nested";  // created with its parents
    for (const char* p : {"/p1/character.vtd", "/p2/character.vtd", "/p3/character.vtd"})
        ASSERT_TRUE(record(config, p).ok());
    // Recording one already listed moves it to the front.
    auto moved = record(config, "/p1/character.vtd");
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(*moved, (Paths{"/p1/character.vtd", "/p3/character.vtd", "/p2/character.vtd"}));
    for (const char* p : {"/p4/character.vtd", "/p5/character.vtd", "/p6/character.vtd"})
        ASSERT_TRUE(record(config, p).ok());
    // The sixth distinct project drops the oldest.
    const Paths expected{"/p6/character.vtd", "/p5/character.vtd", "/p4/character.vtd", "/p1/character.vtd",
                         "/p3/character.vtd"};
    EXPECT_EQ(load(config), expected);
    EXPECT_EQ(testing::read_file(config / "recent.json"),
              "{\n  \"projects\": [\n    \"/p6/character.vtd\",\n    \"/p5/character.vtd\",\n"
              "    \"/p4/character.vtd\",\n    \"/p1/character.vtd\",\n    \"/p3/character.vtd\"\n  ]\n}");
    // No temporary stays behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(config)) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(RecentRecord, StoresTheCanonicalPathAndReportsAFolderItCannotMake) {
    testing::TempDir dir;
    testing::write_file(dir / "proj" / "character.vtd", "{}");
    const Path via_dots = dir / "proj" / ".." / "proj" / "character.vtd";
    auto list = record(dir / "config", via_dots);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list->front(), std::filesystem::canonical(via_dots));

    testing::write_file(dir / "file", "x");
    auto refused = record(dir / "file" / "config", "/p/character.vtd");
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().empty());
}

TEST(RecentRecord, NeverWritesIntoAPlantedTemporaryName) {
    // Someone who may write the configuration folder plants hard links to a
    // file of the user's at the temporary names this process would use.
    testing::TempDir dir;
    const Path config = dir / "config";
    testing::write_file(dir / "precious.txt", "precious");
    testing::write_file(config / "recent.json", "{\"projects\": [\"/old/character.vtd\"]}");
    const long pid = static_cast<long>(::getpid());
    const Path planted[] = {config / ("recent.json.tmp-" + std::to_string(pid)),
                            production::temporary_path(config / "recent.json", pid, production::TEMP_SEQ.load())};
    for (const Path& name : planted) std::filesystem::create_hard_link(dir / "precious.txt", name);

    auto written = record(config, "/new/character.vtd");
    EXPECT_EQ(testing::read_file(dir / "precious.txt"), "precious");
    if (written) EXPECT_EQ(load(config).front(), Path("/new/character.vtd"));
    else EXPECT_EQ(load(config), Paths{"/old/character.vtd"});
    for (const Path& name : planted) EXPECT_EQ(testing::read_file(name), "precious") << name;
}

TEST(RecentRecord, TheNewListIsOnDiskBeforeItTakesTheName) {
    // A power cut right after the rename must not leave an empty list under
    // the name: the temporary is synced before it replaces recent.json.
    testing::TempDir dir;
    const Path config = dir / "config";
    testing::write_file(config / "recent.json", "{\"projects\": [\"/old/character.vtd\"]}");
    const std::vector<testing::FileCall> calls = testing::record_file_calls([&] {
        auto written = record(config, "/new/character.vtd");
        EXPECT_TRUE(written.ok()) << written.error();
    });
    EXPECT_TRUE(testing::synced_before_renamed_onto(calls, config / "recent.json"));
}

// The files of the configuration folder: a write that fails says which
// folder or file it could not write and what was not saved. Tests run as
// root, whom permission bits do not stop, so a regular file stands where a
// folder must be, or a folder where the file must be, or the file size limit
// cuts a write short.
TEST(ConfigFolder, AFailedWriteNamesItsPathAndWhatWasNotSaved) {
    testing::TempDir dir;
    testing::write_file(dir / "file", "x");
    std::filesystem::create_directories(dir / "config" / "recent.json" / "inner");
    std::filesystem::create_directories(dir / "config" / "settings.json" / "inner");
    std::filesystem::create_directories(dir / "other" /
                                        fmt::format("settings.json.tmp-{}", static_cast<long>(::getpid())) / "inner");
    const auto recent = [](const Path& config) {
        auto written = record(config, "/p/character.vtd");
        return written ? std::string() : written.error();
    };
    const auto settings = [](const Path& config) {
        Status saved = i18n::save_language(config, true);
        return saved ? std::string() : saved.error();
    };
    // A write cut short, as on a full disk.
    const auto cut_short = [](std::function<std::string(const Path&)> write) {
        return [write](const Path& config) {
            testing::FileSizeLimit limit(4);
            return write(config);
        };
    };
    constexpr const char* kRecent = "de lijst van recente projecten is niet opgeslagen in ";
    constexpr const char* kSettings = "de taalkeuze is niet opgeslagen in ";
    struct Case {
        const char* what;
        std::function<std::string(const Path&)> write;
        Path config;
        std::string message;  // up to the system's text
    };
    const Case cases[] = {
        {"recent list, folder under a file", recent, dir / "file" / "config",
         kRecent + (dir / "file" / "config").string()},
        {"recent list, a folder in its place", recent, dir / "config",
         kRecent + (dir / "config" / "recent.json").string()},
        {"settings, folder under a file", settings, dir / "file" / "config",
         kSettings + (dir / "file" / "config").string()},
        {"settings, a folder in its place", settings, dir / "config",
         kSettings + (dir / "config" / "settings.json").string()},
        // The user knows settings.json, not the name it is written under first.
        {"settings, a folder at its temporary name", settings, dir / "other",
         kSettings + (dir / "other" / "settings.json").string()},
        {"recent list, a write cut short", cut_short(recent), dir / "full",
         kRecent + (dir / "full" / "recent.json").string()},
        {"settings, a write cut short", cut_short(settings), dir / "full",
         kSettings + (dir / "full" / "settings.json").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = c.write(c.config);
        EXPECT_TRUE(error.starts_with(c.message + ": ")) << error;
        EXPECT_TRUE(error.ends_with(")") && error.find("(os error ") != std::string::npos) << error;
    }
    // A write cut short leaves nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "full"));
}

TEST(RecentRecord, LeavesOffTheOldestRatherThanWriteAListItCannotReadBack) {
    // Five long names of control characters, each stored six times as long
    // ("\u0001"): together far more than the 64 KiB the reader takes.
    testing::TempDir dir;
    Paths recorded;
    for (char c = 'a'; c < 'f'; ++c) {
        recorded.insert(recorded.begin(), Path("/") / std::string(1, c) / std::string(3000, '\x01') / "character.vtd");
        auto list = record(dir.path(), recorded.front());
        ASSERT_TRUE(list.ok()) << list.error();
        EXPECT_EQ(load(dir.path()), *list);
    }
    EXPECT_LE(std::filesystem::file_size(dir / "recent.json"), kMaxRecentBytes);
    const Paths kept = load(dir.path());
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept, Paths(recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(kept.size())));
}

TEST(RecentLabel, IsTheProjectsFolderNameOrTheWholePath) {
    const struct {
        Path path;
        std::string expected;
    } cases[] = {
        {"/home/u/proj/character.vtd", "proj"},
        {"/character.vtd", "/character.vtd"},
        {"character.vtd", "character.vtd"},
        {"rel/x.vtd", "rel"},
    };
    for (const auto& c : cases) EXPECT_EQ(label(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace vtr::recent
