/*
 * Checks edits to an equipment preset and the publishing of its bytes as a snapshot file. The
 * preset tests build small presets in which parts refer to assets by index into one shared list,
 * run an edit, and then look at the renumbered indices or, after a failure, compare the whole
 * preset with a copy taken before. The binding tests add a two-joint body whose nodes supply the
 * bone paths. The snapshot tests work on real files in a temporary folder and also list that
 * folder, so that a leftover file shows up. Error messages are compared word for word, so
 * rewording one breaks its test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "character/equipment.hpp"
#include "support/testdata.hpp"

namespace vtr::equipment {
namespace {

namespace fs = std::filesystem;
using equipment_rig::BoneLink;
using testing::TempDir;

// The content is two bytes of `fill`; only the tests that pass a fill give their assets different
// bytes, the others tell assets apart by path.
EmbeddedAsset asset(std::string path, std::uint8_t fill = 0) { return {std::move(path), {fill, fill}}; }

// One triangle with a normal and a uv for each of its three vertices, so only the albedo index
// varies between meshes. The index is stored unchecked, which lets a test plant a dangling one.
Mesh mesh_with_albedo(std::optional<std::size_t> albedo) {
    Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    m.normals.assign(3, {0, 0, 1});
    m.uvs.assign(3, {0, 0});
    m.indices = {0, 1, 2};
    m.albedo = albedo;
    return m;
}

// Makes one mesh per entry of `albedos`: a nullopt entry gives a mesh without a texture, an empty
// list a part without meshes. `sources`, `shiny` and the albedos are all indices into the asset
// list of the preset that will hold the part, and none is checked here.
Attachment part(std::string label, std::vector<std::size_t> sources, std::optional<std::size_t> shiny,
                std::vector<std::optional<std::size_t>> albedos) {
    Attachment a;
    a.label = std::move(label);
    a.source_assets = std::move(sources);
    a.shiny = shiny;
    for (const auto& albedo : albedos) a.meshes.push_back(mesh_with_albedo(albedo));
    return a;
}

// The order of `assets` matters, since the parts' indices count from its start. Name and applies
// are fixed, so presets from here differ only in assets and parts until a test edits them.
Preset preset_with(std::vector<EmbeddedAsset> assets, std::vector<Attachment> parts) {
    Preset p;
    p.name = "armour";
    p.applies = {true, true};
    p.assets = std::move(assets);
    p.attachments = std::move(parts);
    return p;
}

// hips[0] with the child spine[1], both skin joints.
PreviewCharacter two_joint_body() {
    PreviewCharacter body;
    body.nodes.resize(2);
    body.nodes[0].name = "hips";
    body.nodes[1].name = "spine";
    body.nodes[1].parent = 0;
    body.nodes[1].translation = {0.0f, 0.5f, 0.0f};
    body.joints = {0, 1};
    body.joint_names = {"hips", "spine"};
    // One inverse bind per joint, to match the two entries in `joints`.
    body.inverse_binds.assign(2, preview::kIdentity);
    return body;
}

// ---- Asset housekeeping ---------------------------------------------------------

TEST(UniquePrefix, TakesTheFirstFreeNumberOfTheBase) {
    struct Case {
        std::vector<std::string> paths;
        const char* base;
        const char* expected;
    };
    // The expected number is the lowest one not in use, not one past the highest: with only part-1
    // taken the answer is part-0. Numbers are counted per base, so part-0 does not stop shiny-0
    // from being free.
    const Case cases[] = {
        {{}, "part", "part-0"},
        {{"part-0/a.obj", "part-1/b.png"}, "part", "part-2"},
        {{"part-1/a.obj"}, "part", "part-0"},
        {{"part-0"}, "part", "part-1"},            // a whole path is its own first segment
        {{"part-00/a.obj", "part-0x/b"}, "part", "part-0"},  // only whole segments count
        {{"x/part-0/a.obj"}, "part", "part-0"},
        {{"part-0/a.obj", "shiny-0/s.png"}, "shiny", "shiny-1"},
    };
    for (const Case& c : cases) {
        std::vector<EmbeddedAsset> assets;
        for (const std::string& p : c.paths) assets.push_back(asset(p));
        EXPECT_EQ(unique_prefix(assets, c.base), c.expected) << ::testing::PrintToString(c.paths);
    }
}

TEST(CompactAssets, KeepsReferencedAssetsInOrderAndRenumbersEveryReference) {
    // Assets 0 and 2 are referenced and 1 is not, so 0 stays 0 and 2 becomes 1. The sources {2, 0,
    // 2} then turn into {1, 0, 1}: a repeated reference stays repeated and keeps its place.
    Preset p = preset_with({asset("a/0", 0), asset("a/1", 1), asset("a/2", 2)},
                           {part("one", {2, 0, 2}, 0, {2, std::nullopt})});
    ASSERT_TRUE(compact_assets(p).ok());
    ASSERT_EQ(p.assets.size(), 2u);
    EXPECT_EQ(p.assets[0].path, "a/0");
    EXPECT_EQ(p.assets[1].path, "a/2");
    EXPECT_EQ(p.attachments[0].source_assets, (std::vector<std::size_t>{1, 0, 1}));
    EXPECT_EQ(p.attachments[0].shiny, 0u);
    EXPECT_EQ(p.attachments[0].meshes[0].albedo, 1u);
    EXPECT_EQ(p.attachments[0].meshes[1].albedo, std::nullopt);
}

TEST(CompactAssets, DanglingReferenceChangesNothing) {
    // Index 5 is past the three assets. It sits in the second part, after a part whose references
    // are valid, so a compaction that renumbered as it went would already have changed something
    // by the time it failed.
    const Preset before = preset_with({asset("a/0"), asset("a/1"), asset("a/2")},
                                      {part("one", {0}, std::nullopt, {}), part("two", {}, std::nullopt, {5})});
    Preset p = before;
    const Status st = compact_assets(p);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "ongeldige assetverwijzing");
    EXPECT_EQ(p, before);
}

// ---- Removing shiny maps and parts ---------------------------------------------------

TEST(ClearShiny, DropsTheMapUnlessTheSamePartStillListsIt) {
    // Part 0's map is also one of its source files; part 1's is not.
    Preset p = preset_with({asset("p/0"), asset("p/1"), asset("s/2")},
                           {part("listed", {0, 1}, 1, {}), part("alone", {}, 2, {})});
    // Part 0 still lists asset 1 as a source, so only the reference goes and the three assets
    // remain.
    ASSERT_TRUE(clear_shiny(p, 0).ok());
    EXPECT_EQ(p.assets.size(), 3u);
    EXPECT_EQ(p.attachments[0].shiny, std::nullopt);

    ASSERT_TRUE(clear_shiny(p, 1).ok());
    // Asset 2 was referenced by part 1's shiny alone, so clearing that drops the asset too; p/0
    // and p/1 keep their indices.
    ASSERT_EQ(p.assets.size(), 2u);
    EXPECT_EQ(p.assets[1].path, "p/1");
    EXPECT_EQ(p.attachments[1].shiny, std::nullopt);
}

TEST(RemoveAttachment, LaterPartsMoveUpWithTheirReferencesRenumbered) {
    // Only part a uses asset 0, so removing a drops it and shifts b/1 to 0 and c/2 to 1. Part c
    // then has source 1, shiny 0 and albedo 1, which covers each kind of reference.
    Preset p = preset_with({asset("a/0"), asset("b/1"), asset("c/2")},
                           {part("a", {0}, std::nullopt, {0}), part("b", {1}, std::nullopt, {}),
                            part("c", {2}, 1, {2})});
    ASSERT_TRUE(remove_attachment(p, 0).ok());
    ASSERT_EQ(p.attachments.size(), 2u);
    EXPECT_EQ(p.attachments[0].label, "b");
    EXPECT_EQ(p.attachments[1].label, "c");
    ASSERT_EQ(p.assets.size(), 2u);
    EXPECT_EQ(p.attachments[1].source_assets, (std::vector<std::size_t>{1}));
    EXPECT_EQ(p.attachments[1].shiny, 0u);
    EXPECT_EQ(p.attachments[1].meshes[0].albedo, 1u);

    // Index 1 goes first, because removing 0 first would leave a single part and put 1 out of
    // range.
    ASSERT_TRUE(remove_attachment(p, 1).ok());
    ASSERT_TRUE(remove_attachment(p, 0).ok());
    EXPECT_TRUE(p.attachments.empty());
    EXPECT_TRUE(p.assets.empty());
}

TEST(PresetEdits, FailedEditLeavesThePresetExactlyAsItWas) {
    // Part 1 holds a dangling albedo, so every compaction fails.
    const Preset before = preset_with({asset("a/0"), asset("b/1")},
                                      {part("a", {0}, 1, {}), part("b", {}, std::nullopt, {7})});
    struct Case {
        const char* what;
        std::function<Status(Preset&)> edit;
        const char* message;
    };
    // With two parts, index 2 is the first one out of range. The last two cases name a valid part,
    // so they fail only on part 1's albedo 7, and the equality check then proves that the clearing
    // or removal itself was undone or never reached the preset.
    const Case cases[] = {
        {"clear_shiny out of range", [](Preset& p) { return clear_shiny(p, 2); }, "onderdeel ontbreekt"},
        {"remove_attachment out of range", [](Preset& p) { return remove_attachment(p, 2); }, "onderdeel ontbreekt"},
        {"clear_shiny compaction", [](Preset& p) { return clear_shiny(p, 0); }, "ongeldige assetverwijzing"},
        {"remove_attachment compaction", [](Preset& p) { return remove_attachment(p, 0); },
         "ongeldige assetverwijzing"},
    };
    for (const Case& c : cases) {
        Preset p = before;
        const Status st = c.edit(p);
        ASSERT_FALSE(st.ok()) << c.what;
        EXPECT_EQ(st.error(), c.message) << c.what;
        EXPECT_EQ(p, before) << c.what;
    }
}

// ---- Binding rigid parts ---------------------------------------------------------------

TEST(PresetBind, ChecksJointThenPartAndChangesNothingOnFailure) {
    const PreviewCharacter body = two_joint_body();
    const Preset before = preset_with({}, {part("helm", {}, std::nullopt, {})});
    struct Case {
        Sex sex;
        std::size_t attachment, joint;
        const char* message;
    };
    // The body has joints 0 and 1, so joint 2 is the first bad one. In the first case part 9 is
    // bad as well, and the joint message shows which check comes first; the second case has a
    // valid joint, so the part check is reached.
    const Case cases[] = {
        {Sex::Male, 9, 2, "dit bot bestaat niet"},  // joint count, with the part out of range too
        {Sex::Female, 1, 1, "dit onderdeel bestaat niet"},
    };
    for (const Case& c : cases) {
        Preset p = before;
        const Status st = p.bind(c.sex, body, c.attachment, c.joint);
        ASSERT_FALSE(st.ok()) << c.message;
        EXPECT_EQ(st.error(), c.message);
        EXPECT_EQ(p, before) << c.message;
    }
}

TEST(PresetBind, SetsTheBoneAndRigAndPrunesOnlyThatSexsLinks) {
    const PreviewCharacter body = two_joint_body();
    Preset p = preset_with({}, {part("helm", {}, std::nullopt, {}), part("cape", {}, std::nullopt, {})});
    // Refers into `p`, so the checks after bind see the pruned lists. The links belong to part 1
    // while bind is called for part 0, which shows that pruning reaches the other parts too.
    auto& links = p.attachments[1].bone_links;
    links[0] = {BoneLink{.bone = 0, .target = "gone[4]"}};
    // A target is a path of name[node index] steps from the root. The body has no gone[4], so that
    // link must go, while the spine and hips paths exist and stay.
    links[1] = {BoneLink{.bone = 0, .target = "gone[4]"}, BoneLink{.bone = 1, .target = "hips[0]/spine[1]"},
                BoneLink{.bone = 2, .target = "hips[0]"}};

    ASSERT_TRUE(p.bind(Sex::Female, body, 0, 1).ok());
    EXPECT_EQ(p.attachments[0].bones[1], "hips[0]/spine[1]");
    EXPECT_EQ(p.attachments[0].bones[0], std::nullopt);
    EXPECT_EQ(p.rigs[1], RigSignature::of(body));
    EXPECT_EQ(p.rigs[0], std::nullopt);
    ASSERT_EQ(links[1].size(), 2u);
    // The survivors keep their order: bones 1 and 2, with bone 0 gone.
    EXPECT_EQ(links[1][0].bone, 1u);
    EXPECT_EQ(links[1][1].bone, 2u);
    EXPECT_EQ(links[0].size(), 1u);  // the male link is left alone

    // Binding again to the same body changes nothing further.
    const Preset once = p;
    ASSERT_TRUE(p.bind(Sex::Female, body, 0, 1).ok());
    EXPECT_EQ(p, once);
}

// ---- Snapshots -----------------------------------------------------------------------------

using testing::bytes_of;

// Sorted because directory_iterator gives entries in no fixed order, and the tests compare whole
// lists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteSnapshot, PublishesOnceAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path path = dir / "armour-0123abcd-5.vte";
    ASSERT_TRUE(write_snapshot(path, bytes_of("VTEQ body")).ok());
    EXPECT_EQ(testing::read_file(path), "VTEQ body");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"armour-0123abcd-5.vte"});
    struct stat first {};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back
    // at once. With a umask of 022 the expected mode is 0644, that of an ordinarily created file
    // rather than a private temporary one.
    EXPECT_EQ(first.st_mode & 0777, 0666 & ~[] { const mode_t m = ::umask(0); ::umask(m); return m; }());

    // The same bytes again: success, the file untouched.
    ASSERT_TRUE(write_snapshot(path, bytes_of("VTEQ body")).ok());
    struct stat second {};
    ASSERT_EQ(::stat(path.c_str(), &second), 0);
    // The inode would normally differ if a new file had been put under the name, and the
    // modification time would move if the old one had been written again.
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"armour-0123abcd-5.vte"});
}

TEST(WriteSnapshot, NeverReplacesAnExistingFile) {
    TempDir dir;
    testing::write_file(dir / "folder.vte/inside", "x");
    testing::write_file(dir / "taken.vte", "VTEQ other");
    // One byte short of "VTEQ body", so comparing only the bytes already on disk would wrongly
    // find them equal.
    testing::write_file(dir / "prefix.vte", "VTEQ bod");
    // One byte more than the 33'554'432 a snapshot may hold. The snapshot tried against it equals
    // its first 33'554'432 bytes, so a comparison that stopped reading at the limit would miss the
    // extra byte.
    const std::string big(33'554'433, 'V');
    testing::write_file(dir / "big.vte", big);
    fs::create_symlink(dir / "taken.vte", dir / "link.vte");

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // nullptr: success
    };
    const Case cases[] = {
        {"folder.vte", "VTEQ body", "snapshot is geen regulier bestand"},
        {"taken.vte", "VTEQ body", "snapshotnaam bestaat met andere inhoud"},
        {"prefix.vte", "VTEQ body", "snapshotnaam bestaat met andere inhoud"},
        {"big.vte", big.substr(0, 33'554'432), "snapshotnaam bestaat met andere inhoud"},
        {"link.vte", "VTEQ body", "snapshotnaam bestaat met andere inhoud"},
        {"link.vte", "VTEQ other", nullptr},  // links are followed
    };
    for (const Case& c : cases) {
        const Status st = write_snapshot(dir / c.name, bytes_of(c.bytes));
        if (c.message == nullptr) {
            EXPECT_TRUE(st.ok()) << c.name;
        } else {
            ASSERT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(st.error(), c.message) << c.name;
        }
    }
    EXPECT_EQ(testing::read_file(dir / "taken.vte"), "VTEQ other");
    EXPECT_EQ(testing::read_file(dir / "prefix.vte"), "VTEQ bod");
    EXPECT_EQ(fs::file_size(dir / "big.vte"), big.size());
    // The five names made above and nothing else: neither the refusals nor the success through the
    // link leave a temporary file.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"big.vte", "folder.vte", "link.vte", "prefix.vte", "taken.vte"}));
}

TEST(WriteSnapshot, SizeLimitIsCheckedBeforeTheDisk) {
    TempDir dir;
    std::vector<std::uint8_t> bytes(33'554'433, 7);
    // The missing folder would fail the creation; the size is refused first.
    const Status too_large = write_snapshot(dir / "missing/x.vte", bytes);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), "snapshot te groot");

    // Now exactly 33'554'432 bytes, the largest size accepted.
    bytes.pop_back();
    ASSERT_TRUE(write_snapshot(dir / "x.vte", bytes).ok());
    EXPECT_EQ(fs::file_size(dir / "x.vte"), bytes.size());
}

TEST(WriteSnapshot, MissingFolderFailsWithTheCreateErrorAndLeavesNothing) {
    TempDir dir;
    const Status st = write_snapshot(dir / "presets/x.vte", bytes_of("VTEQ"));
    ASSERT_FALSE(st.ok());
    // The system's text for ENOENT, followed by its number.
    EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteSnapshot, NameWithoutFolderIsLinkedThenReported) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const Status st = write_snapshot("plain.vte", bytes_of("VTEQ"));
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // whole process, and so later tests, in the temporary folder.
    fs::current_path(previous);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "snapshotmap ontbreekt");
    // The call reports failure, yet the file is there under its final name: the folder is found
    // missing from the path only after the link is made. A caller can't take this error to mean
    // that nothing was written.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain.vte"});
}

}  // namespace
}  // namespace vtr::equipment
