/*
 * Tests for the project session: reading equipment files within a byte budget when a project is
 * opened, publishing them and replacing the project file on save, and tracking unsaved changes.
 * The fixture makes a real project in a temporary folder; a test writes files there, installs a
 * session over chosen entries, changes it, saves, and then compares both the session and the disk
 * with what is expected. Files are written before the session is installed, because installing
 * reads them. Refused and failed saves are checked for what they leave alone as well as for their
 * message. The later tests swap links or folders under an open session, one of them from a second
 * thread, to show that a save does not land in a folder the project was not opened from.
 */
#include "app/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "exportset/run_fixture.hpp"
#include "support/file_calls.hpp"
#include "support/testdata.hpp"

namespace vtr::session {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using equipment::Preset;

constexpr std::uint64_t MiB = 1024 * 1024;
// These texts are compared whole with what the session reports, so a change of wording there has
// to be made here as well.
constexpr const char* kNotRegular = "kies een regulier bestand";
constexpr const char* kOverBudget = "presetbestand overschrijdt het bestands-/projectbudget";
constexpr const char* kLegacy = "legacy preset; kies een OBJ- of FBX-model om te configureren";
constexpr const char* kOutside = "het bestand ligt buiten de projectmap";
constexpr const char* kTogether = "equipmentpresets samen groter dan 64 MiB";
constexpr const char* kUndecodable = "ongeldig equipmentbestand of bestand te groot";
constexpr const char* kEscapes = "het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben";

// The checksum computed bit by bit, independent of the library the encoder uses.
std::uint32_t reference_crc(const Bytes& bytes) {
    // The register starts with all bits set and is inverted at the end, so empty input gives
    // 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        // `0u - (crc & 1u)` is a mask: all ones when the bit about to be shifted out is 1, zero
        // when it is 0. The polynomial is therefore mixed in only for a 1 bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Positions, normals and texture coordinates have three entries each, one per index. The
// change-tracking test edits `uvs[2]`, so the third entry has to stay.
equipment::Mesh triangle() {
    equipment::Mesh m;
    m.positions = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
    m.normals.assign(3, {0.0f, 0.0f, 1.0f});
    m.uvs.assign(3, {0.0f, 0.0f});
    m.indices = {0, 1, 2};
    return m;
}

// A valid preset with one rigid part labelled "helm.obj" and one small file.
Preset preset_named(std::string name) {
    // Several tests reach into `attachments[0]`, `meshes[0]` and `assets[0]` of this preset, and
    // `preset_item` expects the label as the item's model. Encoding is deterministic as far as
    // these tests go: they encode the same preset again to predict a snapshot's name.
    Preset p;
    p.name = std::move(name);
    p.applies = {true, true};
    equipment::Attachment part;
    part.label = "helm.obj";
    part.meshes.push_back(triangle());
    p.attachments.push_back(part);
    p.assets.push_back({"notes/licence.txt", Bytes{'c', 'c', '0'}});
    return p;
}

// The same with unreferenced files that make its .vte file `bytes` long or a
// little longer.
Preset preset_of_size(std::string name, std::uint64_t bytes) {
    Preset p = preset_named(std::move(name));
    // Fills up in files of at most 8 MiB: 30 MiB becomes 8 + 8 + 8 + 6. The names count from the
    // assets already there, so they run from "blob-1.bin" to "blob-4.bin" beside the licence file
    // and stay distinct. A size of 0 adds nothing.
    for (std::uint64_t left = bytes; left > 0;) {
        const std::uint64_t chunk = std::min<std::uint64_t>(left, 8 * MiB);
        p.assets.push_back({fmt::format("blob-{}.bin", p.assets.size()), Bytes(chunk, 0x5a)});
        left -= chunk;
    }
    return p;
}

Bytes encoded(const Preset& p) {
    Result<Bytes> bytes = p.encode();
    // EXPECT rather than ASSERT, since a fatal assertion can only return from a function without a
    // result. After a failure the caller goes on with no bytes. The error is only read when the
    // check fails.
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : Bytes{};
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    // The length is passed along because encoded presets may hold zero bytes, which would end a
    // plain C string early.
    testing::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A file of `size` zero bytes that takes no room on disk.
void write_sparse(const fs::path& path, std::uint64_t size) {
    // `resize_file` needs an existing file. Growing an empty one makes every byte read as zero.
    testing::write_file(path, "");
    fs::resize_file(path, size);
}

// Lists names only, folders included, so it shows files that came or went but not changed bytes. A
// folder that does not exist gives an empty list, since the error code ends the loop instead of
// throwing. `fs::relative` resolves links, so a link is listed by the path of its target.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        names.push_back(fs::relative(it->path(), folder).string());
    // The order of directory iteration is unspecified; sorting lets two listings be compared
    // directly.
    std::sort(names.begin(), names.end());
    return names;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir / "proj";
        ProjectResult<OpenedProject> created = create_project(folder, "Proef");
        // A fatal failure here keeps the test body from running on a project that was never made.
        ASSERT_TRUE(created) << created.error().text();
        opened = std::move(*created);
    }

    // A session that installed the project with these preset entries.
    Session install(std::vector<std::string> entries) const {
        // Works on a copy, so one test can install many sessions from the same opened project,
        // each with its own entries.
        OpenedProject o = opened;
        o.project.equipment_presets = std::move(entries);
        Session s;
        s.install_loaded(std::move(o));
        return s;
    }

    // The raw text, for checks that a refused save left the project file byte for byte as it was.
    std::string project_file() const { return testing::read_file(folder / "character.vtd"); }
    std::vector<std::string> stored_entries() const {
        // Reads the project back from disk, so the entries are those a save really wrote and not
        // the session's own idea of them. If the file cannot be opened, the failure is recorded
        // and the list is empty.
        ProjectResult<OpenedProject> reopened = open_project(folder / "character.vtd");
        EXPECT_TRUE(reopened) << reopened.error().text();
        return reopened ? reopened->project.equipment_presets : std::vector<std::string>{};
    }

    testing::TempDir dir;
    fs::path folder;
    OpenedProject opened;
};

// ---- Installing -------------------------------------------------------------

struct ExpectedItem {
    // The name a preset or legacy file carries inside it; for an entry that failed, the stem of
    // its path.
    std::string name;
    std::optional<std::string> error;  // a failed item's message
    // Whether the item holds a decoded preset. Legacy and failed items hold none.
    bool preset = false;
    // For a preset the label of its part, for a legacy file the model path it names, which may be
    // null.
    std::optional<std::string> model;
};

ExpectedItem failed(std::string name, std::string error) { return {std::move(name), std::move(error), false, {}}; }
ExpectedItem preset_item(std::string name) { return {std::move(name), {}, true, "helm.obj"}; }
ExpectedItem legacy(std::string name, std::optional<std::string> model) {
    return {std::move(name), {}, false, std::move(model)};
}

// The entries of a case are read in order and share one budget, so what an early entry uses is
// gone for the later ones. An entry that cannot be read becomes a failed item in its place and
// does not stop the project from opening.
TEST_F(SessionTest, InstallReadsEveryEntryWithinItsBudgets) {
    struct Case {
        const char* what;
        std::function<std::vector<std::string>()> setup;  // writes the files, returns the entries
        std::vector<ExpectedItem> expected;
    };
    const fs::path presets = folder / "presets";
    const Case cases[] = {
        {"missing file",
         [] { return std::vector<std::string>{"presets/hair-0000000a-1234.vte"}; },
         {failed("hair-0000000a-1234", kNotRegular)}},
        {"third 30 MiB preset exceeds the project budget",
         [&] {
             // Each file is slightly over 30 MiB. After two, less than 4 MiB of the 64 is left, so
             // the third is refused. It is never decoded, which is why it is expected under its
             // stem "three" and not as "hood".
             write_bytes(presets / "one.vte", encoded(preset_of_size("hat", 30 * MiB)));
             write_bytes(presets / "two.vte", encoded(preset_of_size("cap", 30 * MiB)));
             write_bytes(presets / "three.vte", encoded(preset_of_size("hood", 30 * MiB)));
             return std::vector<std::string>{"presets/one.vte", "presets/two.vte", "presets/three.vte"};
         },
         {preset_item("hat"), preset_item("cap"), failed("three", kOverBudget)}},
        {"undecodable presets still use up the budget",
         [&] {
             // Twice 32 MiB of zeros uses up exactly 64 MiB although neither file decodes. If a
             // failed decode gave its bytes back, the tiny boots.json would still fit.
             write_sparse(presets / "junk1.vte", 32 * MiB);
             write_sparse(presets / "junk2.vte", 32 * MiB);
             testing::write_file(presets / "boots.json", R"({"name":"boots"})");
             return std::vector<std::string>{"presets/junk1.vte", "presets/junk2.vte", "presets/boots.json"};
         },
         {failed("junk1", kUndecodable), failed("junk2", kUndecodable), failed("boots", kOverBudget)}},
        {"legacy files",
         [&] {
             // Files a, b and c fail on the name "body", an unknown key and a repeated key. In d
             // and e a model may be given or null, and both load as legacy items.
             testing::write_file(presets / "a.json", R"({"name":"body"})");
             testing::write_file(presets / "b.json", R"({"name":"belt","extra":1})");
             testing::write_file(presets / "c.json", R"({"name":"belt","name":"belt"})");
             testing::write_file(presets / "d.json", R"({"name":"boots","model":"m.obj"})");
             testing::write_file(presets / "e.json", R"({"name":"belt","model":null})");
             // 65,537 spaces, one byte more than 64 KiB. The size is refused before the contents
             // matter, so the budget message is expected and not the legacy one.
             testing::write_file(presets / "f.json", std::string(64 * 1024 + 1, ' '));
             return std::vector<std::string>{"presets/a.json", "presets/b.json", "presets/c.json",
                                             "presets/d.json", "presets/e.json", "presets/f.json"};
         },
         {failed("a", kLegacy), failed("b", kLegacy), failed("c", kLegacy), legacy("boots", "m.obj"),
          legacy("belt", std::nullopt), failed("f", kOverBudget)}},
        {"a preset named by itself, not by its file",
         [&] {
             // The stem "whatever" and the inner name "hair" differ, so the result shows which of
             // the two the item takes.
             write_bytes(presets / "whatever.vte", encoded(preset_named("hair")));
             return std::vector<std::string>{"presets/whatever.vte"};
         },
         {preset_item("hair")}},
        {"FIFO and ways out of the project",
         [&] {
             // Opening a FIFO for reading normally blocks until a writer appears, so reading this
             // entry like a plain file would hang the test.
             EXPECT_EQ(::mkfifo((presets / "pipe.vte").c_str(), 0600), 0);
             // The files outside are valid presets called "stolen": if one were read after all,
             // the item would carry that name instead of the stem of its path.
             write_bytes(dir / "outside.vte", encoded(preset_named("stolen")));
             fs::create_symlink(dir / "outside.vte", presets / "out.vte");
             fs::create_directories(dir / "elsewhere");
             write_bytes(dir / "elsewhere" / "x.vte", encoded(preset_named("stolen")));
             // Both this link and "elsewhere" stand outside the presets folder and are not cleared
             // between cases, so this case can run only once per test.
             fs::create_directory_symlink(dir / "elsewhere", folder / "linked");
             return std::vector<std::string>{"presets/pipe.vte", "presets/out.vte", "linked/x.vte", "../outside.vte"};
         },
         {failed("pipe", kNotRegular), failed("out", kOutside), failed("x", kOutside), failed("outside", kEscapes)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from an empty presets folder, so leftovers of the previous one cannot
        // satisfy an entry.
        fs::remove_all(presets);
        fs::create_directories(presets);
        const std::vector<std::string> entries = c.setup();
        const Session s = install(entries);

        // Fatal, because the loop below indexes the session's items by the expected count.
        ASSERT_EQ(s.equipment.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const EquipmentItem& item = s.equipment[i];
            const ExpectedItem& want = c.expected[i];
            EXPECT_EQ(item.name, want.name) << i;
            EXPECT_EQ(item.error, want.error) << i;
            // Only a failed item remembers the entry it came from. Saving relies on that to keep
            // the entry listed; an item that loaded is published anew from memory.
            EXPECT_EQ(item.source, want.error ? std::optional(entries[i]) : std::nullopt) << i;
            EXPECT_EQ(item.preset.has_value(), want.preset) << i;
            EXPECT_EQ(item.model, want.model) << i;
        }
        // The same for all cases, also when every entry failed: failed items are neither an error
        // of the opening nor an unsaved change.
        EXPECT_EQ(s.screen, Screen{Screen::ProjectHome});
        EXPECT_EQ(s.status, "Project geopend.");
        EXPECT_TRUE(s.status_ok);
        EXPECT_FALSE(s.is_dirty());
    }
}

// A path is judged by where its links lead, but the accepted result keeps the name as it was
// written.
TEST_F(SessionTest, CheckedProjectPathStaysInsideTheFolder) {
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", folder / "out");
    // Needs the presets folder that comes with a new project; without it this link would dangle
    // and its case would give the system error.
    fs::create_directory_symlink(folder / "presets", folder / "inner");
    fs::create_symlink(folder / "nowhere", folder / "dangling");

    // Parts of a path that do not exist yet are accepted, as a save has to make them, and blanks
    // around the path are dropped. A dangling link is different from a missing name: it exists but
    // leads nowhere, so it is an error.
    struct Case { const char* relative; std::string result; } cases[] = {
        {"presets/x.vte", (folder / "presets/x.vte").string()},
        {" new/deep/x.vte ", (folder / "new/deep/x.vte").string()},  // nothing on the way exists yet
        {"inner/x.vte", (folder / "inner/x.vte").string()},
        {"out/x.vte", kOutside},
        {"out", kOutside},
        {"dangling/x.vte", "No such file or directory (os error 2)"},
        {"../x.vte", kEscapes},
        {"/etc/passwd", "een absoluut pad hoort niet in het .vtd-bestand; kies een pad binnen de projectmap"},
    };
    for (const Case& c : cases) {
        // Path and message are folded into one string, so a case that wrongly succeeds shows the
        // path it returned.
        Result<fs::path> path = checked_project_path(folder, c.relative);
        EXPECT_EQ(path ? path->string() : path.error(), c.result) << c.relative;
    }
    // With the project folder itself missing there is nothing to measure the path against, so even
    // a plain name fails.
    EXPECT_EQ(checked_project_path(dir / "gone", "x.vte").error(), "No such file or directory (os error 2)");
}

// The limit is inclusive: ten bytes pass at a limit of 10 and are refused at 9. A link counts as
// the file it leads to, while a folder, a FIFO and a missing name all give the same message.
TEST_F(SessionTest, ReadLimitedTakesOnlyRegularFilesUpToTheLimit) {
    testing::write_file(dir / "ten", std::string(10, 'x'));
    fs::create_symlink(dir / "ten", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case { const char* name; std::uint64_t limit; std::string result; } cases[] = {
        {"ten", 10, std::string(10, 'x')},
        {"link", 10, std::string(10, 'x')},
        {"ten", 9, kOverBudget},
        {"ten", 0, kOverBudget},
        {"fifo", 10, kNotRegular},
        {"proj", 10, kNotRegular},
        {"missing", 10, kNotRegular},
    };
    for (const Case& c : cases) {
        Result<Bytes> bytes = read_limited(dir / c.name, c.limit);
        EXPECT_EQ(bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error(), c.result) << c.name;
    }
}

TEST(EquipmentFile, WrittenInKeyOrderAndReadStrictly) {
    // The exact layout matters beyond looks: a save recognises a legacy file it wrote before by
    // its bytes, so a different layout would make it take a new numbered name.
    EXPECT_EQ(equipment_file_text({"boots", "m.obj"}), "{\n  \"name\": \"boots\",\n  \"model\": \"m.obj\"\n}");
    EXPECT_EQ(equipment_file_text({"belt", std::nullopt}), "{\n  \"name\": \"belt\",\n  \"model\": null\n}");
    EXPECT_EQ(*parse_equipment_file(equipment_file_text({"boots", "m.obj"})), (EquipmentFile{"boots", "m.obj"}));
    EXPECT_EQ(*parse_equipment_file(R"({"name":"belt"})"), (EquipmentFile{"belt", std::nullopt}));
    // In order: an unknown key, a repeated key, no name, a name that is not a string, text after
    // the object, and an object that is not closed.
    for (const char* bad : {R"({"name":"a","model":"m","x":1})", R"({"name":"a","name":"b"})", R"({"model":"m"})",
                            R"({"name":3})", R"({"name":"a"} x)", R"({"name":"a")"})
        EXPECT_FALSE(parse_equipment_file(bad)) << bad;
}

// ---- Saving -----------------------------------------------------------------

TEST_F(SessionTest, SaveNamesSnapshotsByChecksumAndLengthAndNeverRewritesThem) {
    // The entry's own file name is deliberately unlike a snapshot name, so the first save has to
    // replace the entry with one of its own making.
    write_bytes(folder / "presets" / "src.vte", encoded(preset_named("hair")));
    Session s = install({"presets/src.vte"});

    ASSERT_TRUE(s.save());
    const Bytes bytes = encoded(preset_named("hair"));
    // The checksum is written as eight lowercase hex digits with leading zeros and the length in
    // decimal. A checksum of 0x1a and 300 bytes would give "presets/hair-0000001a-300.vte".
    const std::string first = fmt::format("presets/hair-{:08x}-{}.vte", reference_crc(bytes), bytes.size());
    EXPECT_EQ(stored_entries(), std::vector<std::string>{first});
    EXPECT_EQ(testing::read_file(folder / first), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(s.status, "Opgeslagen.");
    EXPECT_FALSE(s.is_dirty());

    // Saving again publishes nothing new.
    const std::vector<std::string> before = files_below(folder / "presets");
    // Equal bytes give an equal name, so the second save finds its snapshot in place and adds no
    // file.
    ASSERT_TRUE(s.save());
    EXPECT_EQ(files_below(folder / "presets"), before);
    EXPECT_EQ(stored_entries(), std::vector<std::string>{first});

    // A renamed item gets a snapshot of its own; the old one stays.
    s.equipment[0].name = "hat";
    ASSERT_TRUE(s.save());
    // The item's name wins over the one inside the preset. The expected bytes are those of a
    // preset called "hat", hence a new checksum and a new file.
    Preset renamed = preset_named("hat");
    const Bytes renamed_bytes = encoded(renamed);
    const std::string second =
        fmt::format("presets/hat-{:08x}-{}.vte", reference_crc(renamed_bytes), renamed_bytes.size());
    EXPECT_EQ(stored_entries(), std::vector<std::string>{second});
    EXPECT_TRUE(fs::exists(folder / first));
    // The save also brings the preset in memory in line with the item's name. Otherwise the
    // session would differ from what it has just written.
    EXPECT_EQ(s.equipment[0].preset->name, "hat");
    EXPECT_FALSE(s.is_dirty());
}

TEST_F(SessionTest, SaveWritesLegacyFilesOnceAndNeverOverAnotherFile) {
    // The text as the session writes it. The source file holds the same values without blanks, so
    // an exact match shows the file was written anew and not copied.
    const std::string text = "{\n  \"name\": \"boots\",\n  \"model\": \"m.obj\"\n}";
    struct Case { const char* what; std::optional<std::string> taken; std::string entry; } cases[] = {
        {"free name", std::nullopt, "presets/boots-1.json"},
        {"name taken by other bytes", "{}", "presets/boots-2.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder / "presets");
        testing::write_file(folder / "old" / "boots.json", R"({"name":"boots","model":"m.obj"})");
        // With "{}" already in boots-1.json the save must leave that file alone and move on to
        // number 2.
        if (c.taken) testing::write_file(folder / "presets" / "boots-1.json", *c.taken);
        Session s = install({"old/boots.json"});

        ASSERT_TRUE(s.save());
        EXPECT_EQ(stored_entries(), std::vector<std::string>{c.entry});
        EXPECT_EQ(testing::read_file(folder / c.entry), text);
        if (c.taken) {
            EXPECT_EQ(testing::read_file(folder / "presets" / "boots-1.json"), *c.taken);
        }

        // The file is found again under the same name.
        const std::vector<std::string> before = files_below(folder / "presets");
        // The second save compares the bytes under each number: "{}" does not match and is passed
        // over, its own file matches and is reused. The entry and the folder's files therefore
        // stay the same.
        ASSERT_TRUE(s.save());
        EXPECT_EQ(stored_entries(), std::vector<std::string>{c.entry});
        EXPECT_EQ(files_below(folder / "presets"), before);
    }
}

TEST_F(SessionTest, SaveMakesEveryNewPresetFileDurableBeforeTheProjectFileNamesIt) {
    // A power cut after the project file was replaced must not leave it
    // naming a preset file whose bytes, or whose name in its folder, the
    // file system never kept: each new file is synced whole, then its folder.
    // One file per save, so the sync of one file's folder cannot stand in
    // for another's.
    testing::write_file(folder / "old" / "boots.json", R"({"name":"boots","model":"m.obj"})");
    write_bytes(folder / "old" / "hair.vte", encoded(preset_named("hair")));
    // Recorded paths are compared as text, so the expected ones are made canonical; a link in the
    // temporary folder's own path would otherwise spoil every match.
    const std::string project_file = fs::canonical(folder).string() + "/character.vtd";
    for (const char* source : {"old/boots.json", "old/hair.vte"}) {
        SCOPED_TRACE(source);
        // Each save must make the presets folder and the file in it from nothing, so the syncs
        // recorded belong to this file alone.
        fs::remove_all(folder / "presets");
        Session s = install({source});

        const std::vector<testing::FileCall> calls = testing::record_file_calls([&] { ASSERT_TRUE(s.save()); });
        const std::vector<std::string> entries = stored_entries();
        ASSERT_EQ(entries.size(), 1u);
        const std::string file = fs::canonical(folder / entries[0]).string();
        const std::string presets = fs::canonical(folder / "presets").string();
        // Comparing the size at the sync with the final size shows that all bytes were there; a
        // sync before the last write would record a smaller one.
        const auto size = static_cast<std::int64_t>(fs::file_size(file));
        // Gives the index of the first matching call at or after `from`, or `calls.size()` when
        // there is none. A call that was not found thus fails the comparisons below instead of
        // needing a check of its own.
        const auto at = [&](const std::function<bool(const testing::FileCall&)>& wanted, std::size_t from) {
            for (std::size_t i = from; i < calls.size(); ++i)
                if (wanted(calls[i])) return i;
            return calls.size();
        };
        // A snapshot is synced under its temporary name and then linked to its own.
        const std::size_t synced = at(
            [&](const testing::FileCall& c) {
                return c.kind == testing::FileCall::Sync && c.size == size &&
                       (c.path == file || c.path.starts_with(file.substr(0, file.size() - 4) + ".vte.part-"));
            },
            0);
        // The search starts at the file's sync, so a folder sync that came earlier, before the
        // file was whole, does not count.
        const std::size_t folder_synced = at(
            [&](const testing::FileCall& c) { return c.kind == testing::FileCall::Sync && c.path == presets; }, synced);
        const std::size_t replaced = at(
            [&](const testing::FileCall& c) { return c.kind == testing::FileCall::Rename && c.to == project_file; }, 0);
        // Must come first: were the rename missing, `replaced` would be `calls.size()` and the two
        // checks below could pass without meaning anything.
        ASSERT_LT(replaced, calls.size()) << "the project file was not replaced";
        EXPECT_LT(synced, replaced) << "the file was not synced whole before the project file named it";
        EXPECT_LT(folder_synced, replaced) << "the presets folder was not synced after the file was made";
    }
}

// All checks run before the first write, so one bad item is enough to leave the project file, the
// folder and the session as they were. The changes count on item 0 being the preset "hair" and
// item 1 the legacy "boots".
TEST_F(SessionTest, SaveRefusesBeforeWritingAnything) {
    struct Case {
        const char* what;
        std::function<void(Session&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"65 items",
         [](Session& s) { while (s.equipment.size() < 65) s.add_equipment(); },
         "maximaal 64 equipmentpresets per project"},
        {"two items named alike", [](Session& s) { s.equipment[1].name = "hair"; }, "dubbele equipmentnaam"},
        {"two failed items with one stem",
         [&](Session& s) {
             // Neither file exists, so both become failed items named by their stem "gone". They
             // clash by name although their entries differ.
             std::uint64_t budget = kPresetBudget;
             s.equipment.push_back(read_equipment_with_budget(folder, "a/gone.vte", budget));
             s.equipment.push_back(read_equipment_with_budget(folder, "b/gone.vte", budget));
         },
         "dubbele equipmentnaam"},
        {"a name that breaks the rule", [](Session& s) { s.equipment[0].name = "Bad Name"; },
         "equipment 'Bad Name' heeft geen geldige naam"},
        {"a legacy item named body", [](Session& s) { s.equipment[1].name = "body"; },
         "equipment 'body' heeft geen geldige naam"},
        {"a preset that does not encode", [](Session& s) { s.equipment[0].preset->applies = {false, false}; },
         "kies minstens één geslacht"},
        {"a legacy model outside the project", [](Session& s) { s.equipment[1].model = "../m.obj"; }, kEscapes},
        {"a preset file that lies outside the project",
         [&](Session& s) {
             // This entry exists but leads out of the project. Unlike a file that is merely
             // missing, which a save keeps listed, it makes the save refuse.
             std::uint64_t budget = kPresetBudget;
             s.equipment.push_back(read_equipment_with_budget(folder, "linked/away.vte", budget));
         },
         fmt::format("preset 'linked/away.vte': {}; er is niets opgeslagen", kOutside)},
        {"a legacy file above 64 KiB", [](Session& s) { s.equipment[1].model = std::string(70'000, 'm'); },
         "legacy preset groter dan 64 KiB"},
    };
    write_bytes(folder / "presets" / "hair.vte", encoded(preset_named("hair")));
    testing::write_file(folder / "presets" / "boots.json", R"({"name":"boots","model":"m.obj"})");
    testing::write_file(dir / "theirs" / "away.vte", "VTEQ");
    fs::create_directory_symlink(dir / "theirs", folder / "linked");
    const std::string project_before = project_file();
    // One listing serves all cases, because none of them may add or remove a file.
    const std::vector<std::string> files_before = files_below(folder);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s = install({"presets/hair.vte", "presets/boots.json"});
        c.change(s);
        // Copied after the change: the failed save must keep the user's faulty edit too, and not
        // put the old items back.
        const std::vector<EquipmentItem> equipment = s.equipment;

        ProjectResult<void> saved = s.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind, ProjectError::Kind::Invalid);
        // Exactly one message is expected, so a fault may not be reported twice or drag others
        // along.
        EXPECT_EQ(saved.error().messages, std::vector<std::string>{c.message});
        EXPECT_EQ(project_file(), project_before);
        EXPECT_EQ(files_below(folder), files_before);
        EXPECT_EQ(s.equipment, equipment);
        EXPECT_EQ(s.status, "Project geopend.");
    }
}

TEST_F(SessionTest, SaveBudgetCountsEncodedPresetsAndFailedFilesUpTo64MiB) {
    const Bytes hair = encoded(preset_named("hair"));
    write_bytes(folder / "presets" / "hair.vte", hair);
    // The limit is inclusive. 64 MiB is 67,108,864 bytes; if "hair" encoded to 300, the filler
    // would be 67,108,564 and the sum just fit, while one byte more is refused.
    struct Case { const char* what; std::uint64_t filler; bool missing_entry; std::string result; } cases[] = {
        {"exactly 64 MiB", kPresetBudget - hair.size(), false, "Opgeslagen."},
        {"one byte over", kPresetBudget - hair.size() + 1, false, kTogether},
        // A missing file counts nothing and stays listed: the user may put it back.
        {"plus a missing file", kPresetBudget - hair.size(), true, "Opgeslagen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The filler is too large to load, so it stays a failed item whose file counts on save.
        write_sparse(folder / "presets" / "filler.vte", c.filler);
        std::vector<std::string> entries = {"presets/hair.vte", "presets/filler.vte"};
        if (c.missing_entry) entries.push_back("presets/gone.vte");
        Session s = install(entries);
        // Makes sure the filler is there as a failed item and that its size is the reason. If it
        // loaded, the save would count something else.
        ASSERT_EQ(s.equipment[1].error, kOverBudget);
        const std::string project_before = project_file();

        ProjectResult<void> saved = s.save();
        EXPECT_EQ(saved ? s.status : saved.error().text(), c.result);
        if (saved) {
            // A failed item is not published again: its entry goes back into the project file
            // unchanged, in its old place.
            EXPECT_EQ(stored_entries()[1], "presets/filler.vte");
            EXPECT_EQ(stored_entries().size(), c.missing_entry ? 3u : 2u);
            if (c.missing_entry) {
                EXPECT_EQ(stored_entries()[2], "presets/gone.vte");
            }
            EXPECT_EQ(fs::file_size(folder / "presets" / "filler.vte"), c.filler);
        } else {
            EXPECT_EQ(project_file(), project_before);
        }
    }
}

TEST_F(SessionTest, SaveFailingWhileWritingLeavesProjectFileAndSessionAlone) {
    const Bytes hat = encoded(preset_named("hat"));
    // Worked out beforehand so that a case can put something in the way at the very name the save
    // is going to use.
    const fs::path snapshot = folder / fmt::format("presets/hat-{:08x}-{}.vte", reference_crc(hat), hat.size());
    struct Case {
        const char* what;
        std::function<void()> obstruct;
        std::string message;
        // Whether anything stands at the snapshot's name afterwards. That may be the obstacle
        // itself, or a snapshot that was published before a later item failed and is not taken
        // back.
        bool snapshot_stays;
    };
    const Case cases[] = {
        {"a file where the presets folder belongs",
         [&] {
             fs::remove_all(folder / "presets");
             testing::write_file(folder / "presets", "not a folder");
         },
         "", false},
        {"the legacy file's name leads out of the project",
         [&] {
             testing::write_file(dir / "outside.json", "{}");
             // The preset comes first and is published; then the legacy file's name proves to lead
             // outside. The snapshot stays without being named by the project file.
             fs::create_symlink(dir / "outside.json", folder / "presets" / "boots-1.json");
         },
         fmt::format("{} is niet geschreven; het projectbestand is niet opgeslagen: {}",
                     (folder / "presets" / "boots-1.json").string(), kOutside),
         true},
        // The snapshot's own refusals name no file; the message does.
        {"a folder stands at the snapshot's name", [&] { fs::create_directories(snapshot); },
         fmt::format("{} is niet geschreven; het projectbestand is niet opgeslagen: snapshot is geen regulier bestand",
                     snapshot.string()),
         true},
        {"other bytes stand at the snapshot's name", [&] { testing::write_file(snapshot, "VTEQ other"); },
         fmt::format("{} is niet geschreven; het projectbestand is niet opgeslagen: snapshotnaam bestaat met andere "
                     "inhoud",
                     snapshot.string()),
         true},
        {"the presets folder leads out of the project",
         [&] {
             fs::create_directories(dir / "elsewhere");
             fs::remove_all(folder / "presets");
             // The link target is a real, empty folder, so a write that followed the link would
             // succeed and show up in the last check of this test.
             fs::create_directory_symlink(dir / "elsewhere", folder / "presets");
         },
         fmt::format("{} is niet geschreven; het projectbestand is niet opgeslagen: {}", snapshot.string(), kOutside),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases leave a plain file or a link here. `remove_all` removes a link itself and not what
        // it leads to.
        fs::remove_all(folder / "presets");
        // The sources stand outside the presets folder, so clearing or obstructing that folder
        // does not touch them.
        write_bytes(folder / "stored" / "hair.vte", encoded(preset_named("hair")));
        testing::write_file(folder / "stored" / "boots.json", R"({"name":"boots","model":"m.obj"})");
        Session s = install({"stored/hair.vte", "stored/boots.json"});
        // The new name makes the session dirty and calls for a snapshot that does not exist yet,
        // so the save really has to write.
        s.equipment[0].name = "hat";
        s.ok("Bewerkt.");
        fs::create_directories(folder / "presets");
        c.obstruct();
        const Session before = s;
        const std::string project_before = project_file();

        ProjectResult<void> saved = s.save();
        ASSERT_FALSE(saved);
        // A system failure names the file it could not write.
        const std::string message = c.message.empty()
                                        ? fmt::format(
                                              "{} is niet geschreven; het projectbestand is niet opgeslagen: Not a "
                                              "directory (os error 20)",
                                              snapshot.string())
                                        : c.message;
        EXPECT_EQ(saved.error().text(), message);
        EXPECT_EQ(project_file(), project_before);
        EXPECT_EQ(s.equipment, before.equipment);
        EXPECT_EQ(s.project->project, before.project->project);
        EXPECT_EQ(s.status, "Bewerkt.");
        EXPECT_TRUE(s.is_dirty());
        EXPECT_EQ(fs::exists(snapshot), c.snapshot_stays);
    }
    // Checked after all cases, as the last one made the folder: nothing was written through the
    // link.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(SessionTest, SaveAfterTheProjectFolderIsGoneNamesItAndSavesNothing) {
    // With or without a preset to publish first, the message is about the
    // folder, not the bare system text of some path inside it.
    for (const bool with_preset : {false, true}) {
        SCOPED_TRACE(with_preset ? "with a preset" : "without presets");
        Session s = install({});
        if (with_preset) s.add_equipment();
        fs::remove_all(folder);

        ProjectResult<void> saved = s.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), fmt::format("de projectmap is niet bereikbaar: No such file or directory (os "
                                                    "error 2). Er is niets opgeslagen ({})",
                                                    folder.string()));
        // The save must not make the folder again; a new one would hold only part of the project.
        EXPECT_FALSE(fs::exists(folder));
        // Puts a project back for the next turn, which starts by removing the folder again.
        ASSERT_TRUE(create_project(folder, "Proef"));
    }
}

// Another program swaps the project file for a link while the editor holds
// the project. A save through a link is right only for the file the project
// was read from; any other file the link leads to is left as it is.
TEST_F(SessionTest, SaveRefusesALinkSwappedInThatLeadsToAnotherFile) {
    const fs::path file = folder / "character.vtd";
    struct Case {
        const char* what;
        // Empty when character.vtd was a plain file at opening. Then any link found there at the
        // save is a change.
        std::optional<fs::path> opened_through;  // the file character.vtd links to when opened
        fs::path swapped_to;                     // the file it links to at the save
    };
    const Case cases[] = {
        {"a link to a file outside the project", std::nullopt, dir / "notes.txt"},
        {"a link retargeted to another file inside it", folder / "real.vtd", folder / "other.vtd"},
    };
    const std::string project_text = project_file();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the link of the previous case, not the file behind it; `project_text` then
        // restores the starting state.
        fs::remove(file);
        if (c.opened_through) {
            testing::write_file(*c.opened_through, project_text);
            fs::create_symlink(*c.opened_through, file);
        } else {
            testing::write_file(file, project_text);
        }
        // Opened anew for each case, since the session must know which file the name led to at the
        // time of opening.
        ProjectResult<OpenedProject> reopened = open_project(file);
        ASSERT_TRUE(reopened) << reopened.error().text();
        Session s;
        s.install_loaded(std::move(*reopened));

        // The swap; then Save without an edit.
        testing::write_file(c.swapped_to, "the user's own text");
        fs::remove(file);
        fs::create_symlink(c.swapped_to, file);
        ProjectResult<void> saved = s.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), fmt::format("het projectbestand is nu een koppeling naar een ander bestand "
                                                    "({}); er is niets opgeslagen ({})",
                                                    c.swapped_to.string(), file.string()));
        EXPECT_EQ(testing::read_file(c.swapped_to), "the user's own text");
        // The refusal also leaves the swapped link standing: it is neither replaced by a plain
        // file nor pointed back.
        EXPECT_EQ(fs::read_symlink(file), c.swapped_to);
        if (c.opened_through) {
            EXPECT_EQ(testing::read_file(*c.opened_through), project_text);
        }
        EXPECT_NE(s.status, "Opgeslagen.");
        // Nor may a temporary be left beside the user's file.
        EXPECT_FALSE(fs::exists(c.swapped_to.string() + ".tmp"));
    }
}

TEST_F(SessionTest, SaveWritesThroughTheLinkItWasOpenedThroughAndOverAReplacedPlainFile) {
    // Opened through a link, saved twice: each save replaces the linked file
    // (a new file under its name), and the next save still counts it as the
    // file the project was read from.
    const fs::path file = folder / "character.vtd";
    // The real file lies outside the project folder. That is allowed here because the project was
    // opened through this link.
    const fs::path real = dir / "shared" / "real.vtd";
    testing::write_file(real, project_file());
    fs::remove(file);
    fs::create_symlink(real, file);
    ProjectResult<OpenedProject> reopened = open_project(file);
    ASSERT_TRUE(reopened) << reopened.error().text();
    Session s;
    s.install_loaded(std::move(*reopened));
    // The first save puts a new file under the linked name. Without taking note of that new file,
    // the second save would take it for a stranger's and refuse.
    for (const char* name : {"Eerste", "Tweede"}) {
        s.project->project.name = name;
        ProjectResult<void> saved = s.save();
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(s.status, "Opgeslagen.");
        EXPECT_TRUE(fs::is_symlink(file));
        ProjectResult<OpenedProject> stored = open_project(real);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->project.name, name);
    }

    // A plain file put in its place by another program: the last save wins.
    fs::remove(file);
    // Not even a project, yet it is overwritten: the refusal is for links to another file, not for
    // a plain file under the project's own name.
    testing::write_file(file, "written elsewhere");
    ASSERT_TRUE(s.save());
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(open_project(file)->project.name, "Tweede");
}

// Every entry below `folder`, links not followed, with what a write would
// change: its kind, bytes and modification time (a folder's changes when a
// name is made or removed in it, so a temporary made and removed again shows).
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // `lstat` reads the link itself. Nanoseconds are padded to nine digits, so 5 ns after second
    // 12 reads "12.000000005" and two different times cannot give the same text.
    const auto stamp = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return fmt::format("{}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    // The folder's own time is included, as the iterator only visits what is below it. A name made
    // and removed directly in it would otherwise go unseen.
    out["."] = stamp(folder);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(e.path(), folder).string();
        // Links are tested first, because `is_directory` follows them and would record a link to a
        // folder as a folder.
        if (e.is_symlink())
            out[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            out[name] = "<folder> " + stamp(e.path());
        else
            out[name] = testing::read_file(e.path()) + " " + stamp(e.path());
    }
    return out;
}

// The session of a project opened from `file` with one preset item "hat".
Session with_hat(const fs::path& file) {
    ProjectResult<OpenedProject> opened = open_project(file);
    EXPECT_TRUE(opened) << opened.error().text();
    Session s;
    // The failure is already recorded; an empty session keeps the helper from moving out of a
    // failed result.
    if (!opened) return s;
    s.install_loaded(std::move(*opened));
    s.add_equipment();
    s.equipment[0].name = "hat";
    // Replaces the new item's empty preset with one that has a part, since the racing test changes
    // `attachments[0]` before each save.
    s.equipment[0].preset = preset_named("hat");
    return s;
}

TEST(SessionFolder, SaveGivesNothingToAnotherFolderInTheProjectsPlace) {
    // While the project is open a file manager renames its folder away and
    // gives the name to another project made from the same template, or makes
    // the name a link to that project. Neither folder gets a snapshot or a
    // project file.
    struct Case {
        const char* what;
        std::function<void(const fs::path& p, const fs::path& q)> swap;
    };
    const Case cases[] = {
        {"another project renamed into its place",
         [](const fs::path& p, const fs::path& q) {
             fs::rename(p, p.string() + "-away");
             // After this `q` no longer exists, whereas in the link case it does. The check on the
             // other project below chooses its path by that.
             fs::rename(q, p);
         }},
        {"its name made a link to another project",
         [](const fs::path& p, const fs::path& q) {
             fs::rename(p, p.string() + "-away");
             fs::create_directory_symlink(q, p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const fs::path p = dir / "p", q = dir / "q";
        ASSERT_TRUE(create_project(p, "Eigen"));
        ASSERT_TRUE(create_project(q, "Ander"));
        Session s = with_hat(p / "character.vtd");
        s.ok("Bewerkt.");
        // Taken before the swap. Renaming a folder within its parent changes the parent's time and
        // not its own, so the listings remain comparable under the new names.
        const auto p_before = listing(p), q_before = listing(q);

        c.swap(p, q);
        ProjectResult<void> saved = s.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), fmt::format("de projectmap is vervangen door een andere map sinds het project "
                                                    "geopend is; er is niets opgeslagen ({})",
                                                    p.string()));
        EXPECT_EQ(listing(dir / "p-away"), p_before);
        EXPECT_EQ(listing(fs::exists(q) ? q : p), q_before);
        EXPECT_EQ(s.status, "Bewerkt.");
        EXPECT_TRUE(s.is_dirty());
    }
}

// Exchanges two names over and over on a thread of its own, as a program
// racing the editor does, until it goes out of scope. Each turn swaps the
// names and swaps them back under `turn`, so whoever holds that lock sees
// them as they were arranged.
class Exchanger {
public:
    Exchanger(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { run(); }) {}
    Exchanger(const Exchanger&) = delete;
    Exchanger& operator=(const Exchanger&) = delete;
    ~Exchanger() {
        // The flag comes before the join, which then waits for the current turn to end. The caller
        // must not hold `turn` at this point, or the thread could never finish.
        stop_ = true;
        thread_.join();
    }
    std::mutex turn;
    std::uint64_t exchanges() const { return exchanges_.load(); }

private:
    void run() {
        while (!stop_) {
            const std::lock_guard lock(turn);
            // Two exchanges make a turn, the second undoing the first. RENAME_EXCHANGE swaps both
            // names in one step, so neither is ever missing in between, and only swaps that
            // succeeded are counted.
            for (int i = 0; i < 2; ++i)
                if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++exchanges_;
        }
    }
    fs::path a_, b_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> exchanges_{0};
    // Declared last because members are initialised in order of declaration: the thread starts
    // running at once and uses the lock, the names, the flag and the counter above it.
    std::thread thread_;
};

TEST(SessionFolder, SavesRacingAFolderSwappedForALinkWriteNothingOutside) {
    // Each save publishes a new snapshot and replaces the project file while
    // another thread swaps a folder on their way with a link to a folder of
    // the user's: whatever the timing, that folder stays exactly as it was.
    // The race runs in memory where there is a memory file system: thousands
    // of saves take a second or two there, and minutes of a disk's syncs.
    constexpr int kSaves = 2000;
    struct Case {
        const char* what;
        // Arranges the project `p` and the user's folder `outside`; returns the two names the racer exchanges.
        std::function<std::pair<fs::path, fs::path>(const fs::path& p, const fs::path& outside)> arrange;
    };
    const Case cases[] = {
        {"the folder of the file the project file links to",
         [](const fs::path& p, const fs::path& outside) {
             const fs::path shared = p.parent_path() / "shared";
             fs::create_directories(shared);
             fs::rename(p / "character.vtd", shared / "real.vtd");
             fs::create_symlink(shared / "real.vtd", p / "character.vtd");
             // The user's file has the same name as the linked one, so a save that follows the
             // swapped folder would hit it exactly.
             testing::write_file(outside / "real.vtd", "the user's own text");
             fs::create_directory_symlink(outside, p.parent_path() / "decoy");
             return std::pair{shared, p.parent_path() / "decoy"};
         }},
        {"the presets folder",
         [](const fs::path& p, const fs::path& outside) {
             testing::write_file(outside / "notes.txt", "mine");
             fs::create_directory_symlink(outside, p / "decoy");
             return std::pair{p / "presets", p / "decoy"};
         }},
        {"the project folder",
         [](const fs::path& p, const fs::path& outside) {
             testing::write_file(outside / "character.vtd", "the user's other project");
             // The user's folder looks like a project with its own presets folder, so a
             // misdirected save would find everything it needs to write there.
             fs::create_directories(outside / "presets");
             fs::create_directory_symlink(outside, p.parent_path() / "decoy");
             return std::pair{p, p.parent_path() / "decoy"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runfix::ScratchDir dir;
        const fs::path p = dir / "proj", outside = dir / "outside";
        ASSERT_TRUE(create_project(p, "Proef"));
        fs::create_directories(outside);
        const auto [a, b] = c.arrange(p, outside);
        // Opened after the arrangement, so in the first case the project is opened through its
        // link, as a save requires.
        Session s = with_hat(p / "character.vtd");
        // Only the link to this folder is exchanged, never the folder itself, so its times change
        // only if something is written in it.
        const auto before = listing(outside);

        std::uint64_t exchanges = 0;
        {
            // The inner block ends the racer before the folder is compared. By then its thread has
            // stopped, with its last turn complete.
            Exchanger racer(a, b);
            for (int i = 0; i < kSaves; ++i) {
                // New bytes, so every save publishes a snapshot of its own.
                s.equipment[0].preset->attachments[0].translation[0] = static_cast<float>(i);
                if (i % 10 != 0) {
                    (void)s.save();
                    continue;
                }
                // Now and then a save between the racer's turns: it writes, so
                // the racing ones meet a project that is really being saved.
                const std::lock_guard quiet(racer.turn);
                // With the lock held the names stand as arranged, so this save has to succeed. The
                // racing ones may be refused or not, depending on timing, and their result is
                // ignored.
                ProjectResult<void> saved = s.save();
                ASSERT_TRUE(saved) << saved.error().text();
            }
            exchanges = racer.exchanges();
        }
        EXPECT_EQ(listing(outside), before);
        // Without a single successful exchange the test would prove nothing, for instance on a
        // file system that does not support it.
        EXPECT_GT(exchanges, 0u);
    }
}

TEST(Session, SaveWithoutProjectIsRefused) {
    Session s;
    ProjectResult<void> saved = s.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "er is geen project om op te slaan");
}

// ---- Change tracking and editing --------------------------------------------------

TEST_F(SessionTest, DirtyWhenAnySavedFieldChangesByValue) {
    write_bytes(folder / "presets" / "hair.vte", encoded(preset_named("hair")));
    // Fields that go into the files count, and they are compared by value: minus zero equals zero,
    // so that change is not one. The path, the disk warnings and the screen belong to the session
    // alone and are never saved.
    struct Case { const char* what; std::function<void(Session&)> change; bool dirty; } cases[] = {
        {"nothing", [](Session&) {}, false},
        {"a render setting", [](Session& s) { s.project->project.render.fps += 1; }, true},
        {"a framing", [](Session& s) { s.project->project.render.framing[1].pivot_y_milli = 900; }, true},
        {"a body path", [](Session& s) { s.set_body_path(Sex::Female, "assets/body/f.glb"); }, true},
        {"a part number", [](Session& s) { s.equipment[0].preset->attachments[0].translation[1] += 0.5f; }, true},
        {"a mesh vertex", [](Session& s) { s.equipment[0].preset->attachments[0].meshes[0].uvs[2][0] = 1.0f; },
         true},
        {"an asset byte", [](Session& s) { s.equipment[0].preset->assets[0].data[0] ^= 1; }, true},
        {"an item name", [](Session& s) { s.equipment[0].name = "hat"; }, true},
        {"a new item", [](Session& s) { s.add_equipment(); }, true},
        {"zero written as minus zero", [](Session& s) { s.equipment[0].preset->attachments[0].specular = -0.0f; },
         false},
        {"the project file's path", [](Session& s) { s.project->path = "elsewhere/character.vtd"; }, false},
        {"the disk warnings", [](Session& s) { s.project->disk_issues.push_back("waarschuwing"); }, false},
        {"the screen", [](Session& s) { s.screen = Screen{Screen::BodyDetail, 1}; }, false},
    };
    for (const Case& c : cases) {
        Session s = install({"presets/hair.vte"});
        ASSERT_FALSE(s.is_dirty()) << c.what;
        c.change(s);
        EXPECT_EQ(s.is_dirty(), c.dirty) << c.what;
    }

    Session s = install({"presets/hair.vte"});
    s.equipment[0].preset->attachments[0].rotation_deg[2] = 90.0f;
    // A save takes the current state as the new point of comparison, so the edit stops counting as
    // a change.
    ASSERT_TRUE(s.save());
    EXPECT_FALSE(s.is_dirty());

    Session fresh;
    EXPECT_FALSE(fresh.is_dirty());
    fresh.set_body_path(Sex::Male, "assets/body/m.glb");  // dropped: no project
    EXPECT_FALSE(fresh.is_dirty());
    // A saved state without an open project counts as a difference too: both sides are compared,
    // not only the contents of an open project.
    fresh.saved_project = ProjectFile{};
    EXPECT_TRUE(fresh.is_dirty());
}

TEST_F(SessionTest, NewItemsTakeTheFirstFreeName) {
    Session s = install({});
    // An action waiting on the save. Adding items leaves it for the save to finish, and the last
    // check expects it cleared.
    s.pending = PendingAction::CloseWindow;
    EXPECT_EQ(s.add_equipment(), 0u);
    EXPECT_EQ(s.add_equipment(), 1u);
    EXPECT_EQ(s.add_equipment(), 2u);
    EXPECT_EQ(s.equipment[1].name, "nieuw-2");
    const EquipmentItem& third = s.equipment[2];
    EXPECT_EQ(third.name, "nieuw-3");
    ASSERT_TRUE(third.preset);
    EXPECT_EQ(third.preset->name, "nieuw-3");
    EXPECT_EQ(third.preset->applies, (equipment::Pair<bool>{true, true}));
    EXPECT_TRUE(third.preset->attachments.empty());
    // Adding an item also opens its configuration screen, so the index is that of the item added
    // last.
    EXPECT_EQ(s.screen, (Screen{Screen::EquipmentConfig, 2}));

    // A saved empty preset counts as saved, and the waiting action is done.
    ASSERT_TRUE(s.save());
    EXPECT_FALSE(s.is_dirty());
    EXPECT_FALSE(s.pending);
}

TEST_F(SessionTest, ImportedPresetNamesNeverClashOrGrowTooLong) {
    // The longest name these cases use. A suffix has to replace its end instead of growing it: 62
    // letters and "-2" make 64 again.
    const std::string long_name(64, 'a');
    Session s = install({});
    for (const std::string& taken : {std::string("hair"), std::string("hair-2"), long_name})
        s.equipment.push_back(EquipmentItem{taken, {}, {}, {}, {}});

    // With "hair" and "hair-2" taken, the search arrives at "hair-3". Capitals, the name "body"
    // and an empty name are refused outright and not mended.
    struct Case { std::string wanted; std::string result; } cases[] = {
        {"hat", "hat"},
        {"hair", "hair-3"},
        {long_name, std::string(62, 'a') + "-2"},
        {"Body", "ongeldige equipmentnaam"},
        {"body", "ongeldige equipmentnaam"},
        {"", "ongeldige equipmentnaam"},
    };
    for (const Case& c : cases) {
        Result<std::string> name = s.available_equipment_name(c.wanted);
        EXPECT_EQ(name ? *name : name.error(), c.result) << c.wanted;
    }
}

TEST_F(SessionTest, PresetBudgetCountsEveryOtherPreset) {
    Session s = install({});
    // Two presets of slightly over 30 MiB leave a little under 4 MiB of the 64 free.
    for (const char* name : {"hat", "cap"}) {
        s.equipment.push_back(EquipmentItem{name, {}, {}, preset_of_size(name, 30 * MiB), {}});
    }
    s.equipment.push_back(EquipmentItem{"boots", "m.obj", {}, {}, {}});  // legacy: no preset to count
    const Preset small = preset_of_size("belt", 3 * MiB);
    const Preset large = preset_of_size("hood", 5 * MiB);

    // With no index the candidate comes on top: 60 + 3 fits and 60 + 5 does not. With an index the
    // old item's preset is left out: replacing a 30 MiB one gives 30 + 5, but the legacy item
    // frees nothing, so it is 60 + 5 again.
    struct Case { const char* what; std::optional<std::size_t> index; const Preset* candidate; std::string result; } cases[] = {
        {"adding a small preset", std::nullopt, &small, ""},
        {"adding a large one", std::nullopt, &large, kTogether},
        {"replacing one of the two", 0, &large, ""},
        {"replacing the legacy item", 2, &large, kTogether},
    };
    for (const Case& c : cases) {
        Status fits = s.ensure_preset_budget(c.index, *c.candidate);
        EXPECT_EQ(fits ? "" : fits.error(), c.result) << c.what;
    }

    while (s.equipment.size() < kMaxEquipmentItems) s.add_equipment();
    // At the maximum number of items an addition is refused whatever its size. The replacement
    // below passes, as it leaves the count the same.
    EXPECT_EQ(s.ensure_preset_budget(std::nullopt, preset_named("belt")).error(),
              "maximaal 64 equipmentpresets per project");
    EXPECT_TRUE(s.ensure_preset_budget(5, preset_named("belt")));
}

}  // namespace
}  // namespace vtr::session
