/*
 * Checks equipment presets from several sides: name rules, joint paths and rig signatures,
 * validation limits, a round trip through the file format, and PNG texture decoding. Small
 * builders make a valid body, mesh, preset or PNG in memory, and a test then changes one thing and
 * compares the result or the exact refusal text. The validation tests put their changes in tables
 * of Rule rows, which check_rules applies to a freshly built preset each time, so rows share no
 * state. Sex-specific arrays use index 0 for male and 1 for female, and bone targets must match a
 * path in the rig at the same index.
 */
#include "character/equipment.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "project/project.hpp"
#include "support/testdata.hpp"

namespace vtr::equipment {
namespace {

using equipment_rig::BoneLink;
using equipment_rig::EquipBone;
using equipment_rig::Skeleton;
using preview::SceneNode;

// NaN needs rows of its own in the limit tables: each ordered comparison with it is false, so a
// check written as "too small or too large" would let it through.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- A small PNG writer for decoder fixtures ------------------------------

void put_u32be(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Emits the highest byte first, so 0x01020304 becomes 01 02 03 04. The shift must be a signed
    // int: the loop ends when it drops from 0 to -8, which an unsigned counter could not reach.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Appends one PNG chunk: length, four-letter type, data, CRC. The length counts the data alone,
// while the CRC covers type and data, which is why the start offset is taken after the length has
// been written. The type must have at least four characters, since exactly four are copied.
void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put_u32be(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32be(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Describes an image for make_png, which does not check that the fields agree. The caller must
// size rows to match width, height, bit depth and colour type, and height must not be 0 because
// the row length is found by dividing by it.
struct PngSpec {
    std::uint32_t width = 1, height = 1;
    std::uint8_t bit_depth = 8;
    std::uint8_t color_type = 0;            // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    std::vector<std::uint8_t> rows;         // packed scanlines without filter bytes
    std::vector<std::uint8_t> palette;      // RGB triples
    // For grey and RGB this holds 16-bit big-endian sample values that become transparent, even at
    // 8-bit depth. For a palette it holds one alpha byte per entry and may be shorter than the
    // palette.
    std::vector<std::uint8_t> trns;         // raw tRNS chunk data
};

// Builds a complete PNG from already packed scanlines. The row length is rows.size() / height, so
// 16 bytes over 2 rows gives 8 bytes each, and every row gets a leading filter byte before
// compression.
std::vector<std::uint8_t> make_png(const PngSpec& s) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> ihdr;
    put_u32be(ihdr, s.width);
    put_u32be(ihdr, s.height);
    // The three zeros are compression method, filter method and interlace mode. They bring the
    // IHDR data to its fixed 13 bytes: 4 + 4 + 5.
    ihdr.insert(ihdr.end(), {s.bit_depth, s.color_type, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    // The PNG format requires PLTE before tRNS and both before IDAT, so these steps cannot be
    // reordered. Empty vectors leave the chunk out altogether.
    if (!s.palette.empty()) put_chunk(out, "PLTE", s.palette);
    if (!s.trns.empty()) put_chunk(out, "tRNS", s.trns);
    // Every scanline with filter type 0.
    const std::size_t row_bytes = s.rows.size() / s.height;
    std::vector<std::uint8_t> raw;
    for (std::uint32_t y = 0; y < s.height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), s.rows.begin() + y * row_bytes, s.rows.begin() + (y + 1) * row_bytes);
    }
    // compressBound gives the worst-case size for the buffer. compress2 then overwrites len with
    // the size really used, and the resize below drops the unused tail so that it does not end up
    // in IDAT.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> idat(len);
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a vector. Level 1 is zlib's fastest setting, which helps with the 16
    // MiB images used further down.
    EXPECT_EQ(compress2(idat.data(), &len, raw.data(), static_cast<uLong>(raw.size()), 1), Z_OK);
    idat.resize(len);
    put_chunk(out, "IDAT", idat);
    put_chunk(out, "IEND", {});
    return out;
}

// The fill value goes into all four channels, alpha included, so different fills give images with
// different pixels.
std::vector<std::uint8_t> rgba_png(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0) {
    PngSpec s;
    s.width = w;
    s.height = h;
    s.color_type = 6;
    // Widening w first makes the product run in size_t rather than in 32 bits.
    s.rows.assign(std::size_t{w} * h * 4, fill);
    return make_png(s);
}

// ---- Names, paths and signatures -----------------------------------------

TEST(EquipmentName, ValidNames) {
    // The table pins both ends of the length rule: 64 characters pass, 65 and the empty string
    // fail. "bodyarmour" passes while "body" fails, so the reserved word counts only as the whole
    // name. The \xC3\xA9 bytes are a UTF-8 é, which shows that non-ASCII letters are refused.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"a", true},          {"0", true},          {"-", true},           {"_", true},
        {std::string(64, 'x'), true},               {"bodyarmour", true},  {"body-2", true},
        {"helm_v2-final", true},
        {"", false},          {"body", false},      {"Body", false},       {std::string(65, 'x'), false},
        {"my helm", false},   {"h\xC3\xA9lm", false}, {"helm.v2", false},  {"helm/x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_name(c.name), c.ok) << c.name;
}

// Nodes: 0 "root", 1 "a/b[c]" under root, 2 "leaf" under 1, 3 alone.
PreviewCharacter path_body() {
    PreviewCharacter body;
    body.nodes.resize(4);
    body.nodes[0].name = "root";
    // The name contains the path separator and brackets on purpose: joint_paths does not escape
    // them, and the appended node index is what keeps segments apart.
    body.nodes[1].name = "a/b[c]";
    body.nodes[1].parent = 0;
    body.nodes[1].translation = {0.0f, 1.0f, 0.0f};
    body.nodes[2].name = "leaf";
    body.nodes[2].parent = 1;
    body.nodes[2].translation = {0.0f, 0.5f, 0.0f};
    body.nodes[3].name = "";
    // Joint order differs from node order, so a result listed by node instead of by joint would
    // fail. Joint 0 is node 2 (leaf), joint 1 is node 0 (root) and joint 2 is the nameless node 3.
    body.joints = {2, 0, 3};
    body.joint_names = {"leaf", "root", ""};
    body.inverse_binds.assign(3, preview::kIdentity);
    return body;
}

TEST(EquipmentJointPaths, RootFirstWithNodeIndices) {
    PreviewCharacter body = path_body();
    EXPECT_EQ(joint_paths(body), (std::vector<std::string>{"root[0]/a/b[c][1]/leaf[2]", "root[0]", "[3]"}));

    // A parent cycle ends after one segment more than there are nodes.
    body.nodes[0].parent = 2;
    // With root now under leaf, the walk up from joint 1 visits nodes 0, 2, 1, 0, 2 and stops
    // after five segments for four nodes. Reversed to root-first order, that gives the text below.
    const auto looped = joint_paths(body);
    EXPECT_EQ(looped[1], "leaf[2]/root[0]/a/b[c][1]/leaf[2]/root[0]");
}

// Makes a one-second clip that moves node 0 along y. The key at time 0 holds height and the key at
// time 1 holds height + 1, so sampling at the wrong time gives a different number.
preview::PreviewClip lift_clip(std::string name, float height) {
    preview::AnimChannel ch;
    ch.times = {0.0f, 1.0f};
    ch.values = {0.0f, height, 0.0f, 0.0f, height + 1.0f, 0.0f};
    ch.node = 0;
    preview::PreviewClip clip;
    clip.name = std::move(name);
    clip.channels = {ch};
    clip.duration = 1.0f;
    return clip;
}

TEST(EquipmentRigSignature, ReferencePoseIsTimeZeroOfTheEmptyNameClip) {
    PreviewCharacter body = path_body();
    const RigSignature rest = RigSignature::of(body);
    EXPECT_EQ(rest.paths, joint_paths(body));
    ASSERT_EQ(rest.rest_world.size(), 3u);
    // Element 13 is the y translation of a column-major matrix. Joint 0 is the leaf, so its world
    // height is 1.0 from its parent plus its own 0.5.
    EXPECT_EQ(rest.rest_world[0][13], 1.5f);  // node transforms without clips
    EXPECT_EQ(RigSignature::of(path_body()), rest);

    // A first clip that moves the root at time 0 changes the signature...
    body.clips = {lift_clip("walk", 2.0f)};
    const RigSignature walk = RigSignature::of(body);
    EXPECT_NE(walk, rest);
    // Joint 1 is the root itself, so its height is the clip's first key unchanged.
    EXPECT_EQ(walk.rest_world[1][13], 2.0f);
    // ...a second one does not...
    body.clips.push_back(lift_clip("run", 5.0f));
    EXPECT_EQ(RigSignature::of(body), walk);
    // ...and a clip with an empty name wins over the first clip.
    body.clips.push_back(lift_clip("", 7.0f));
    // The unnamed clip stands third in the list and still supplies the pose, so its name counts
    // for more than its position.
    EXPECT_EQ(RigSignature::of(body).rest_world[1][13], 7.0f);

    // A NaN never equals anything, itself included; 0 equals -0.
    RigSignature nan = rest;
    nan.rest_world[0][0] = kNaN;
    EXPECT_NE(nan, nan);
    RigSignature negative_zero = rest;
    // The matching element in rest is 0, so the two signatures differ in the sign bit alone.
    // Together with the NaN case this rules out a bytewise comparison, which would get both the
    // other way round.
    negative_zero.rest_world[0][1] = -0.0f;
    EXPECT_EQ(negative_zero, rest);
}

TEST(EquipmentRigSignature, RealBodyLoadedTwiceBindsAPreset) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb");
    const auto path = testing::require_testdata("gltf/greenman.glb");
    Result<PreviewCharacter> first = preview::load_gltf_file(path);
    Result<PreviewCharacter> second = preview::load_gltf_file(path);
    // Both results are dereferenced below, so a failed load has to end the test here.
    ASSERT_TRUE(first.ok() && second.ok());
    const RigSignature sig = RigSignature::of(*first);
    // The two bodies come from separate loads. A stored signature can only be matched against a
    // later load if both give exactly the same paths and matrices.
    EXPECT_EQ(RigSignature::of(*second), sig);
    ASSERT_EQ(sig.paths.size(), 12u);
    for (const std::string& p : sig.paths) EXPECT_TRUE(p.starts_with("Armature[")) << p;

    // A hat hung on the hat socket of that skeleton is a valid preset and
    // survives the file format unchanged.
    const auto socket = std::find_if(sig.paths.begin(), sig.paths.end(),
                                     [](const std::string& p) { return p.ends_with("]") && p.find("socket_hat[") != std::string::npos; });
    // ASSERT is needed because the iterator is dereferenced when the part gets its bone.
    ASSERT_NE(socket, sig.paths.end());
    Preset hat;
    hat.name = "hat";
    hat.applies = {true, false};
    // The bone path set below is looked up in this signature, so rigs[0] and bones[0] have to be
    // filled together.
    hat.rigs[0] = sig;
    Attachment part;
    part.label = "hat";
    part.bones[0] = *socket;
    Mesh m;
    m.positions = {{0.0f, 0.0f, 0.0f}, {0.1f, 0.0f, 0.0f}, {0.0f, 0.1f, 0.0f}};
    m.normals.assign(3, {0.0f, 1.0f, 0.0f});
    m.uvs.assign(3, {0.0f, 0.0f});
    m.indices = {0, 1, 2};
    part.meshes = {m};
    hat.attachments = {part};
    ASSERT_TRUE(hat.validate_with(kVertexLimit).ok());
    Result<std::vector<std::uint8_t>> file = hat.encode();
    ASSERT_TRUE(file.ok()) << file.error();
    Result<Preset> back = Preset::decode(*file);
    ASSERT_TRUE(back.ok()) << back.error();
    // Compares the whole preset, so a field that encode or decode drops or rounds shows up here if
    // it differs from its default.
    EXPECT_EQ(*back, hat);
}

// ---- Validation ------------------------------------------------------------

Mesh triangle() {
    Mesh m;
    m.positions = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
    m.normals.assign(3, {0.0f, 0.0f, 1.0f});
    m.uvs.assign(3, {0.0f, 0.0f});
    m.indices = {0, 1, 2};
    return m;
}

// A mesh of n positions (one triangle drawn).
Mesh vertices(std::size_t n) {
    // Adds vertices that no triangle uses. Normals and UVs must grow with the positions, because a
    // mesh with unequal counts is refused. n must be at least 3, otherwise the indices 0, 1, 2
    // would point past the end.
    Mesh m = triangle();
    m.positions.resize(n, {0.0f, 0.0f, 0.0f});
    m.normals.resize(n, {0.0f, 0.0f, 1.0f});
    m.uvs.resize(n, {0.0f, 0.0f});
    return m;
}

// Two joints in the name[index] form that joint_paths produces. There must be one matrix per path,
// or validation refuses the rig.
RigSignature rig() {
    RigSignature r;
    r.paths = {"Hips[0]", "Hips[0]/Head[1]"};
    r.rest_world.assign(2, preview::kIdentity);
    return r;
}

// A valid preset: one rigid part hanging on the male head.
Preset rigid_preset() {
    Preset p;
    p.name = "helm";
    p.applies = {true, false};
    p.rigs[0] = rig();
    Attachment a;
    a.label = "helm";
    a.bones[0] = "Hips[0]/Head[1]";
    a.meshes = {triangle()};
    a.specular = 0.5f;
    p.attachments = {a};
    return p;
}

// A valid skinned part with two bones, both meshes on bone 1.
Attachment skinned_part() {
    Attachment a;
    a.label = "cape";
    Skeleton s;
    // The second bone names bone 0 as its parent and the first has none, so each walk towards the
    // root ends at bone 0.
    s.bones = {EquipBone{"root", {}, preview::kIdentity}, EquipBone{"tail", 0, preview::kIdentity}};
    a.skeleton = s;
    Mesh m = triangle();
    m.bone = 1;
    a.meshes = {m, m};
    // Both links sit at index 0 and target paths from rig(), so a preset that uses this part needs
    // that rig at index 0.
    a.bone_links[0] = {BoneLink{0, "Hips[0]", {}, {}}, BoneLink{1, "Hips[0]/Head[1]", {}, {}}};
    return a;
}

Preset skinned_preset() {
    // Starting from the rigid preset keeps its male rig, which the bone links of the skinned part
    // need to resolve.
    Preset p = rigid_preset();
    p.attachments = {skinned_part()};
    return p;
}

// The bytes are not a PNG. That is enough for size and path rules, because assets that no mesh or
// shiny field refers to are not decoded.
EmbeddedAsset asset_of_size(std::string path, std::size_t size) {
    return EmbeddedAsset{std::move(path), std::vector<std::uint8_t>(size, 0x5A)};
}

// One row of a validation table. The expected message is compared in full, and as a plain pointer
// it must stay alive until check_rules returns. The base builder comes last so that rows for rigid
// parts can leave it out.
struct Rule {
    const char* what;
    std::function<void(Preset&)> change;
    const char* message;  // nullptr: still valid
    Preset (*base)() = rigid_preset;
};

// Runs each row on a new preset, so changes do not add up. A preset that is wrongly accepted ends
// the whole table through ASSERT, because there is no error text to read; a wrong text or a wrong
// refusal is reported and the next row still runs.
void check_rules(std::span<const Rule> rules, std::size_t vertex_limit = kVertexLimit) {
    for (const Rule& r : rules) {
        Preset p = r.base();
        r.change(p);
        const Status st = p.validate_with(vertex_limit);
        if (r.message == nullptr) {
            EXPECT_TRUE(st.ok()) << r.what << ": " << (st ? "" : st.error());
        } else {
            ASSERT_FALSE(st.ok()) << r.what;
            EXPECT_EQ(st.error(), r.message) << r.what;
        }
    }
}

// Several causes share one message, so a row should break a single rule. If it broke two, it could
// pass for the wrong reason.
constexpr const char* kBadAsset = "ongeldige, dubbele of te grote asset";
constexpr const char* kBadAttachment = "ongeldige attachment/transformatie";
constexpr const char* kBadMesh = "ongeldige of te grote equipmentmesh";
constexpr const char* kBadSkeleton = "ongeldig equipmentskelet";
constexpr const char* kBadLink = "ongeldige botkoppeling";
constexpr const char* kUnknownJoint = "botkoppeling verwijst naar onbekend bot";

TEST(EquipmentValidate, PresetNameProvenanceSexesAndCounts) {
    // Limits are tested in pairs, the last accepted value and the first refused one, such as 4096
    // and 4097 characters of provenance. The NUL row passes an explicit length of 3, since
    // building the string from the literal alone would stop after "a".
    const Rule rules[] = {
        {"base", [](Preset&) {}, nullptr},
        {"empty preset", [](Preset& p) { p.attachments.clear(); p.rigs = {}; }, nullptr},
        {"bad name", [](Preset& p) { p.name = "body"; }, "equipmentnaam: kleine letters/cijfers/-/_, geen spaties, en niet 'body'"},
        {"provenance 4096", [](Preset& p) { p.provenance.assign(4096, 'x'); }, nullptr},
        {"provenance 4097", [](Preset& p) { p.provenance.assign(4097, 'x'); }, "herkomst/licentie is te lang of bevat NUL"},
        {"provenance NUL", [](Preset& p) { p.provenance = std::string("a\0b", 3); }, "herkomst/licentie is te lang of bevat NUL"},
        {"no sex", [](Preset& p) { p.applies = {false, false}; }, "kies minstens één geslacht"},
        {"female only", [](Preset& p) { p.applies = {false, true}; }, nullptr},
        {"32 parts", [](Preset& p) { p.attachments.resize(32, p.attachments[0]); }, nullptr},
        {"33 parts", [](Preset& p) { p.attachments.resize(33, p.attachments[0]); }, "te veel onderdelen of bestanden"},
        {"32 assets", [](Preset& p) { for (int i = 0; i < 32; ++i) p.assets.push_back(asset_of_size("a" + std::to_string(i), 1)); }, nullptr},
        {"33 assets", [](Preset& p) { for (int i = 0; i < 33; ++i) p.assets.push_back(asset_of_size("a" + std::to_string(i), 1)); }, "te veel onderdelen of bestanden"},
    };
    check_rules(rules);
}

TEST(EquipmentValidate, Assets) {
    // The expected text comes from portable_relative itself, so the row checks that validation
    // passes that message on unchanged. The string is kept in a local because the table holds just
    // its c_str() pointer.
    const std::string refused = portable_relative("../x.png").error();
    // The path rows add four characters for ".png": 236 + 4 = 240 is accepted and 237 + 4 = 241 is
    // not. The duplicate row uses different sizes, which shows that equal paths alone are enough
    // for a refusal.
    const Rule rules[] = {
        {"path outside", [](Preset& p) { p.assets = {asset_of_size("../x.png", 1)}; }, refused.c_str()},
        {"path 240", [](Preset& p) { p.assets = {asset_of_size(std::string(236, 'p').append(".png"), 1)}; }, nullptr},
        {"path 241", [](Preset& p) { p.assets = {asset_of_size(std::string(237, 'p').append(".png"), 1)}; }, kBadAsset},
        {"same path, other data", [](Preset& p) { p.assets = {asset_of_size("t/a.png", 1), asset_of_size("t/a.png", 2)}; }, kBadAsset},
        {"8 MiB", [](Preset& p) { p.assets = {asset_of_size("a", 8'388'608)}; }, nullptr},
        {"8 MiB + 1", [](Preset& p) { p.assets = {asset_of_size("a", 8'388'609)}; }, kBadAsset},
        {"32 MiB in all", [](Preset& p) { for (int i = 0; i < 4; ++i) p.assets.push_back(asset_of_size("a" + std::to_string(i), 8'388'608)); }, nullptr},
        {"32 MiB + 1 in all", [](Preset& p) {
             for (int i = 0; i < 4; ++i) p.assets.push_back(asset_of_size("a" + std::to_string(i), 8'388'608));
             // Four assets of 8,388,608 bytes make exactly 33,554,432, or 32 MiB. This extra byte
             // breaks the total while each asset stays within its own limit.
             p.assets.push_back(asset_of_size("last", 1));
         }, "te veel assetdata"},
    };
    check_rules(rules);
}

TEST(EquipmentValidate, RigSignatures) {
    // Several rows put a bad signature at index 1 although the base preset applies to index 0
    // only, so a rig is checked even for a sex the preset is not meant for. The 128-joint row also
    // shows that repeated paths are accepted.
    const Rule rules[] = {
        {"128 joints", [](Preset& p) { p.rigs[1] = RigSignature{std::vector<std::string>(128, "x"), std::vector<Mat4>(128, preview::kIdentity)}; }, nullptr},
        {"129 joints", [](Preset& p) { p.rigs[1] = RigSignature{std::vector<std::string>(129, "x"), std::vector<Mat4>(129, preview::kIdentity)}; }, "ongeldige rigbinding"},
        {"matrix count", [](Preset& p) { p.rigs[0]->rest_world.pop_back(); }, "ongeldige rigbinding"},
        {"path 4096", [](Preset& p) { p.rigs[1] = RigSignature{{std::string(4096, 'x')}, {preview::kIdentity}}; }, nullptr},
        {"path 4097", [](Preset& p) { p.rigs[1] = RigSignature{{std::string(4097, 'x')}, {preview::kIdentity}}; }, "ongeldige rigbinding"},
        {"infinite matrix value", [](Preset& p) { p.rigs[0]->rest_world[1][7] = kInf; }, "ongeldige rigbinding"},
    };
    check_rules(rules);
}

TEST(EquipmentValidate, Attachments) {
    // Floats near 100000 are 1/128 apart, so this literal is stored as 100000.0078125, the first
    // value above the limit. A much smaller excess would round back to 100000 and be accepted.
    constexpr float kOver = 100000.01f;
    // The source rows repeat index 0, so duplicate references are allowed and the count is what
    // matters. An attachment may have no bone at all, but a bone that is given must exist in the
    // rig at the same index.
    const Rule rules[] = {
        {"32 sources", [](Preset& p) { p.assets = {asset_of_size("m.obj", 1)}; p.attachments[0].source_assets.assign(32, 0); }, nullptr},
        {"33 sources", [](Preset& p) { p.assets = {asset_of_size("m.obj", 1)}; p.attachments[0].source_assets.assign(33, 0); }, "ongeldige bronassetverwijzing"},
        {"source beyond assets", [](Preset& p) { p.attachments[0].source_assets = {0}; }, "ongeldige bronassetverwijzing"},
        {"bone not in rig", [](Preset& p) { p.attachments[0].bones[0] = "Hips[0]/Tail[2]"; }, "attachment verwijst naar onbekend bot"},
        {"bone without rig", [](Preset& p) { p.attachments[0].bones[1] = "Hips[0]"; }, "attachment verwijst naar onbekend bot"},
        {"no bones at all", [](Preset& p) { p.attachments[0].bones = {}; }, nullptr},
        {"label 128", [](Preset& p) { p.attachments[0].label.assign(128, 'l'); }, nullptr},
        {"label 129", [](Preset& p) { p.attachments[0].label.assign(129, 'l'); }, kBadAttachment},
        {"offset at limit", [](Preset& p) { p.attachments[0].translation = {100000.0f, -100000.0f, 0.0f}; }, nullptr},
        {"offset beyond", [](Preset& p) { p.attachments[0].translation[2] = -kOver; }, kBadAttachment},
        {"rotation infinite", [](Preset& p) { p.attachments[0].rotation_deg[0] = kInf; }, kBadAttachment},
        {"rotation NaN", [](Preset& p) { p.attachments[0].rotation_deg[1] = kNaN; }, kBadAttachment},
        {"specular 0", [](Preset& p) { p.attachments[0].specular = 0.0f; }, nullptr},
        {"specular 1", [](Preset& p) { p.attachments[0].specular = 1.0f; }, nullptr},
        {"specular above 1", [](Preset& p) { p.attachments[0].specular = 1.01f; }, kBadAttachment},
        {"specular negative", [](Preset& p) { p.attachments[0].specular = -0.01f; }, kBadAttachment},
        {"specular NaN", [](Preset& p) { p.attachments[0].specular = kNaN; }, kBadAttachment},
        {"64 rigid meshes", [](Preset& p) { p.attachments[0].meshes.resize(64, triangle()); }, nullptr},
        {"65 rigid meshes", [](Preset& p) { p.attachments[0].meshes.resize(65, triangle()); }, kBadAttachment},
    };
    check_rules(rules);
}

TEST(EquipmentValidate, Meshes) {
    // The index rows separate two rules: 2 and 4 indices do not form whole triangles, while index
    // 3 is one past the last of three positions. 1000000.1f is stored as 1000000.125, so it really
    // lies beyond the limit.
    const Rule rules[] = {
        {"3 positions, 3 indices", [](Preset& p) { p.attachments[0].meshes = {triangle()}; }, nullptr},
        {"2 indices", [](Preset& p) { p.attachments[0].meshes[0].indices = {0, 1}; }, kBadMesh},
        {"4 indices", [](Preset& p) { p.attachments[0].meshes[0].indices = {0, 1, 2, 0}; }, kBadMesh},
        {"index out of range", [](Preset& p) { p.attachments[0].meshes[0].indices = {0, 1, 3}; }, kBadMesh},
        {"normal missing", [](Preset& p) { p.attachments[0].meshes[0].normals.pop_back(); }, kBadMesh},
        {"uv extra", [](Preset& p) { p.attachments[0].meshes[0].uvs.push_back({}); }, kBadMesh},
        {"no positions", [](Preset& p) { p.attachments[0].meshes[0] = Mesh{}; }, kBadMesh},
        {"position at 1e6", [](Preset& p) { p.attachments[0].meshes[0].positions[1] = {1e6f, -1e6f, 0.0f}; }, nullptr},
        {"position beyond 1e6", [](Preset& p) { p.attachments[0].meshes[0].positions[1][2] = 1000000.1f; }, kBadMesh},
        {"normal NaN", [](Preset& p) { p.attachments[0].meshes[0].normals[2][0] = kNaN; }, kBadMesh},
        {"uv infinite", [](Preset& p) { p.attachments[0].meshes[0].uvs[0][1] = kInf; }, kBadMesh},
        {"colour NaN", [](Preset& p) { p.attachments[0].meshes[0].color[3] = kNaN; }, kBadMesh},
    };
    check_rules(rules);
}

TEST(EquipmentValidate, VertexLimitRunsOverAllParts) {
    const Rule rules[] = {
        {"limit in one mesh", [](Preset& p) { p.attachments[0].meshes = {vertices(kVertexLimit)}; }, nullptr},
        {"one over", [](Preset& p) { p.attachments[0].meshes = {vertices(kVertexLimit + 1)}; }, kBadMesh},
        {"limit over two parts", [](Preset& p) {
             // The first part leaves room for exactly three vertices, which the triangle in the
             // second part fills: (limit - 3) + 3.
             p.attachments[0].meshes = {vertices(kVertexLimit - 3)};
             p.attachments.push_back(p.attachments[0]);
             p.attachments[1].meshes = {triangle()};
         }, nullptr},
        {"excess in a later part", [](Preset& p) {
             // Here the sum is (limit - 2) + 3, one too many, although each part alone would pass.
             // A count restarted per attachment would miss this.
             p.attachments[0].meshes = {vertices(kVertexLimit - 2)};
             p.attachments.push_back(p.attachments[0]);
             p.attachments[1].meshes = {triangle()};
         }, kBadMesh},
    };
    check_rules(rules);

    // Indices: at most six per allowed vertex.
    const Rule small[] = {
        {"60 indices", [](Preset& p) { p.attachments[0].meshes[0].indices.resize(60, 0); }, nullptr},
        {"63 indices", [](Preset& p) { p.attachments[0].meshes[0].indices.resize(63, 0); }, kBadMesh},
    };
    // A limit of 10 vertices allows 60 indices. The refused row uses 63 rather than 61 so that the
    // count still forms whole triangles and only the maximum is broken.
    check_rules(small, 10);
}

TEST(EquipmentValidate, SkinnedPartsAndLinks) {
    // The explicit reference return type matters: without it the lambda would return a copy and
    // the rows would change nothing in the preset.
    const auto part = [](Preset& p) -> Attachment& { return p.attachments[0]; };
    // Dereferences the skeleton, so it may be used only in rows based on skinned_preset; a rigid
    // part has none.
    const auto bones = [&](Preset& p) -> std::vector<EquipBone>& { return part(p).skeleton->bones; };
    // The last two rows fix the order of checks. Neither has a rig at index 1, but the link to
    // bone 5 is reported as a bad link and the one to bone 0 as an unknown joint, so a link's own
    // fields are checked before its target is looked up. Repeated bones are judged per sex.
    const Rule rules[] = {
        {"skinned base", [](Preset&) {}, nullptr, skinned_preset},
        {"rigid with a link", [&](Preset& p) { part(p).bone_links[1] = {BoneLink{0, "Hips[0]", {}, {}}}; }, "botkoppeling zonder skelet"},
        {"rigid mesh with a bone", [&](Preset& p) { part(p).meshes[0].bone = 0; }, "botkoppeling zonder skelet"},
        {"no bones", [&](Preset& p) { bones(p).clear(); }, kBadSkeleton, skinned_preset},
        {"256 bones", [&](Preset& p) { bones(p).resize(256, bones(p)[1]); }, nullptr, skinned_preset},
        {"257 bones", [&](Preset& p) { bones(p).resize(257, bones(p)[1]); }, kBadSkeleton, skinned_preset},
        {"1024 meshes", [&](Preset& p) { part(p).meshes.resize(1024, part(p).meshes[0]); }, nullptr, skinned_preset},
        {"1025 meshes", [&](Preset& p) { part(p).meshes.resize(1025, part(p).meshes[0]); }, kBadSkeleton, skinned_preset},
        {"bone name 256", [&](Preset& p) { bones(p)[0].name.assign(256, 'b'); }, nullptr, skinned_preset},
        {"bone name 257", [&](Preset& p) { bones(p)[0].name.assign(257, 'b'); }, kBadSkeleton, skinned_preset},
        {"rest NaN", [&](Preset& p) { bones(p)[1].rest_world[5] = kNaN; }, kBadSkeleton, skinned_preset},
        {"parent out of range", [&](Preset& p) { bones(p)[1].parent = 2; }, kBadSkeleton, skinned_preset},
        {"own parent", [&](Preset& p) { bones(p)[1].parent = 1; }, kBadSkeleton, skinned_preset},
        {"two-bone loop", [&](Preset& p) { bones(p)[0].parent = 1; }, "equipmentskelet bevat een lus", skinned_preset},
        {"bad parent met on the walk", [&](Preset& p) {
             // The new bone gets index 2 and an impossible parent 9, and bone 0 is hung under it.
             // Following the parents of bone 0 or 1 thus reaches the bad index, which must give
             // the skeleton error and not the loop error.
             bones(p).push_back(EquipBone{"x", 9, preview::kIdentity});
             bones(p)[0].parent = 2;
         }, kBadSkeleton, skinned_preset},
        {"mesh without bone", [&](Preset& p) { part(p).meshes[1].bone.reset(); }, "mesh verwijst naar onbekend equipmentbot", skinned_preset},
        {"mesh on missing bone", [&](Preset& p) { part(p).meshes[1].bone = 2; }, "mesh verwijst naar onbekend equipmentbot", skinned_preset},
        {"same bone twice", [&](Preset& p) { part(p).bone_links[0][1].bone = 0; }, kBadLink, skinned_preset},
        {"same bone once per sex", [&](Preset& p) { p.rigs[1] = rig(); part(p).bone_links[1] = part(p).bone_links[0]; }, nullptr, skinned_preset},
        {"link bone beyond skeleton", [&](Preset& p) { part(p).bone_links[0][0].bone = 2; }, kBadLink, skinned_preset},
        {"link target 4097", [&](Preset& p) { part(p).bone_links[0][0].target.assign(4097, 't'); }, kBadLink, skinned_preset},
        {"link offset too far", [&](Preset& p) { part(p).bone_links[0][0].translation[1] = 100000.01f; }, kBadLink, skinned_preset},
        {"link rotation NaN", [&](Preset& p) { part(p).bone_links[0][1].rotation_deg[2] = kNaN; }, kBadLink, skinned_preset},
        {"link target unknown", [&](Preset& p) { part(p).bone_links[0][1].target = "Hips[0]/Tail[9]"; }, kUnknownJoint, skinned_preset},
        {"sound link, no rig", [&](Preset& p) { part(p).bone_links[1] = {BoneLink{0, "Hips[0]", {}, {}}}; }, kUnknownJoint, skinned_preset},
        {"unsound link, no rig", [&](Preset& p) { part(p).bone_links[1] = {BoneLink{5, "Hips[0]", {}, {}}}; }, kBadLink, skinned_preset},
    };
    check_rules(rules);
}

// ---- Textures ----------------------------------------------------------------

TEST(EquipmentTexture, DecodesEveryLayoutToRgba8) {
    PngSpec grey16;
    grey16.bit_depth = 16;
    grey16.width = 2;
    // Two big-endian samples, 0x12FF and 0xAB01. Keeping the high byte gives 0x12 and 0xAB, while
    // rounding would turn the first into 0x13.
    grey16.rows = {0x12, 0xFF, 0xAB, 0x01};
    PngSpec grey2;
    grey2.bit_depth = 2;
    grey2.width = 4;
    // Four 2-bit pixels with the leftmost in the highest bits: 0, 1, 2, 3. Multiplied by 85 they
    // become 0, 85, 170 and 255, the full 8-bit range.
    grey2.rows = {0b00011011};
    PngSpec grey1;
    grey1.bit_depth = 1;
    grey1.width = 2;
    // Only the top two bits are pixels, 1 and 0; the other six pad the row to a whole byte.
    grey1.rows = {0b10000000};
    PngSpec grey4;
    grey4.bit_depth = 4;
    grey4.width = 2;
    grey4.rows = {0x3F};
    PngSpec grey_trns;
    grey_trns.width = 2;
    grey_trns.rows = {7, 8};
    grey_trns.trns = {0, 7};
    PngSpec grey_alpha;
    grey_alpha.color_type = 4;
    grey_alpha.rows = {9, 10};
    PngSpec rgb;
    rgb.color_type = 2;
    rgb.rows = {1, 2, 3};
    PngSpec rgb_trns;
    rgb_trns.color_type = 2;
    rgb_trns.width = 2;
    rgb_trns.rows = {1, 2, 3, 1, 2, 4};
    // Three 16-bit values naming the colour 1, 2, 3. The second pixel differs from it in blue
    // alone, so all three channels have to match before a pixel becomes transparent.
    rgb_trns.trns = {0, 1, 0, 2, 0, 3};
    PngSpec rgba16;
    rgba16.color_type = 6;
    rgba16.bit_depth = 16;
    rgba16.rows = {0x10, 0xFF, 0x20, 0x80, 0x30, 0x00, 0x40, 0x7F};
    PngSpec palette;
    palette.color_type = 3;
    palette.width = 3;
    palette.palette = {10, 11, 12, 20, 21, 22, 30, 31, 32};
    // Indices in mixed order, so copying palette entries straight through would give the wrong
    // colours.
    palette.rows = {2, 0, 1};
    PngSpec palette_trns = palette;
    palette_trns.trns = {128, 0};  // entry 2 has no alpha entry: opaque

    struct Case {
        const char* what;
        PngSpec png;
        std::vector<std::uint8_t> rgba;
    } cases[] = {
        {"16-bit grey keeps the high byte", grey16, {0x12, 0x12, 0x12, 255, 0xAB, 0xAB, 0xAB, 255}},
        {"2-bit grey times 85", grey2, {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"1-bit grey times 255", grey1, {255, 255, 255, 255, 0, 0, 0, 255}},
        {"4-bit grey times 17", grey4, {51, 51, 51, 255, 255, 255, 255, 255}},
        {"grey with a transparent value", grey_trns, {7, 7, 7, 0, 8, 8, 8, 255}},
        {"grey and alpha", grey_alpha, {9, 9, 9, 10}},
        {"RGB", rgb, {1, 2, 3, 255}},
        {"RGB with a transparent colour", rgb_trns, {1, 2, 3, 0, 1, 2, 4, 255}},
        {"16-bit RGBA keeps the high bytes", rgba16, {0x10, 0x20, 0x30, 0x40}},
        {"palette", palette, {30, 31, 32, 255, 10, 11, 12, 255, 20, 21, 22, 255}},
        {"palette with alpha", palette_trns, {30, 31, 32, 255, 10, 11, 12, 128, 20, 21, 22, 0}},
    };
    for (const Case& c : cases) {
        Result<Texture> t = decode_png(make_png(c.png));
        ASSERT_TRUE(t.ok()) << c.what << ": " << t.error();
        EXPECT_EQ(t->rgba, c.rgba) << c.what;
        EXPECT_EQ(t->width, c.png.width) << c.what;
        EXPECT_EQ(t->height, c.png.height) << c.what;
        // The hash is taken over the decoded RGBA bytes, so it does not depend on the bit depth or
        // colour type the PNG was stored in.
        EXPECT_EQ(t->hash, texture_hash(c.rgba)) << c.what;
    }
}

TEST(EquipmentTexture, SizeLimitsAndBrokenFiles) {
    Result<Texture> big = decode_png(rgba_png(2048, 2048));
    ASSERT_TRUE(big.ok()) << big.error();
    EXPECT_EQ(big->rgba.size(), 2048u * 2048u * 4u);
    // The limit applies to each side and not to the area: 2049×1 has few pixels and is still
    // refused.
    EXPECT_EQ(decode_png(rgba_png(2049, 1)).error(), "texture is groter dan 2048×2048");
    EXPECT_EQ(decode_png(rgba_png(1, 2049)).error(), "texture is groter dan 2048×2048");

    // Not a PNG, a damaged checksum, a truncated file: the decoder's own text.
    std::vector<std::uint8_t> png = rgba_png(4, 4, 200);
    std::vector<std::vector<std::uint8_t>> broken = {{'n', 'o', 'p', 'e'}, {}, png, png};
    // The signature takes bytes 0 to 7, the chunk length and type 8 to 15 and the IHDR data 16 to
    // 28, so byte 30 lies in the stored CRC at 29 to 32. The header values themselves stay intact.
    broken[2][30] ^= 0xFF;  // inside IHDR: its CRC no longer matches
    // IEND is 12 bytes long, so cutting 20 also removes the IDAT checksum and the last 4 bytes of
    // compressed data.
    broken[3].resize(png.size() - 20);
    for (const auto& bytes : broken) {
        Result<Texture> t = decode_png(bytes);
        ASSERT_FALSE(t.ok());
        EXPECT_FALSE(t.error().empty());
    }
}

TEST(EquipmentTexture, ReferencedTexturesDecodeWithinTheBudget) {
    const std::vector<std::uint8_t> not_png = {'j', 'u', 'n', 'k'};
    // Taken from the decoder itself, so the test below checks the prefix with the asset path
    // without fixing the library's own wording.
    const std::string decoder_text = decode_png(not_png).error();

    Preset p = rigid_preset();
    p.assets = {EmbeddedAsset{"readme.txt", not_png}};
    EXPECT_TRUE(p.validate_with(kVertexLimit).ok()) << "unreferenced assets are never decoded";
    p.attachments[0].source_assets = {0};
    EXPECT_TRUE(p.validate_with(kVertexLimit).ok()) << "source assets are never decoded";
    p.attachments[0].meshes[0].albedo = 0;
    EXPECT_EQ(p.validate_with(kVertexLimit).error(), "texture 'readme.txt' is onleesbaar: " + decoder_text);
    // The unreadable albedo has to go first, so that the missing shiny reference is the one fault
    // left. The preset has one asset, so index 1 is just past the end.
    p.attachments[0].meshes[0].albedo.reset();
    p.attachments[0].shiny = 1;
    EXPECT_EQ(p.validate_with(kVertexLimit).error(), "textureverwijzing ontbreekt");
    EXPECT_EQ(p.texture(1).error(), "textureverwijzing ontbreekt");

    // Four distinct 2048² textures (16 MiB each) fill the 64 MiB budget; the
    // same asset referenced again, or another asset of the same bytes, counts
    // once; a fifth distinct one is too much, and the refusal names the
    // total and the largest textures.
    Preset q = rigid_preset();
    // Each asset has its own fill value, so the five images differ in pixels and cannot be counted
    // as one.
    for (int i = 0; i < 5; ++i)
        q.assets.push_back(EmbeddedAsset{"t" + std::to_string(i) + ".png", rgba_png(2048, 2048, static_cast<std::uint8_t>(i))});
    // This becomes asset 5. The temporary copies the bytes before push_back can move the vector's
    // elements.
    q.assets.push_back(EmbeddedAsset{"copy-of-t0.png", q.assets[0].data});
    Attachment& a = q.attachments[0];
    // Mesh 5 keeps no texture for now; it is the one that later pushes the total over the budget.
    a.meshes.assign(7, triangle());
    for (std::size_t i = 0; i < 4; ++i) a.meshes[i].albedo = i;
    // Repeats asset 3 on a second mesh. The copy on mesh 6 and the shiny reference to asset 0 also
    // add nothing, so the total stays at 4 × 16 MiB = 64 MiB, and exactly 64 is still accepted.
    a.meshes[4].albedo = 3;
    a.meshes[6].albedo = 5;
    a.shiny = 0;
    EXPECT_TRUE(q.validate_with(kVertexLimit).ok());
    // The fifth distinct image gives 5 × 2048 × 2048 = 20,971,520 pixels, and at 4 bytes each that
    // is 80 MiB. All are equally large; the message names three of them and leaves out the copy.
    a.meshes[5].albedo = 4;
    EXPECT_EQ(q.validate_with(kVertexLimit).error(),
              "textures samen groter dan 64 MiB (20971520 pixels, 80 MiB als RGBA; de grootste: 't0.png' 2048×2048, "
              "'t1.png' 2048×2048, 't2.png' 2048×2048)");
    // A single texture can still be fetched from a preset whose total is refused, because the
    // budget belongs to validation. Asset 2 was filled with the value 2, which shows that the
    // right one came back.
    Result<Texture> t = q.texture(2);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->rgba[0], 2);
}

}  // namespace
}  // namespace vtr::equipment
