/*
 * Checks the .vte preset file from both sides: what encoding a preset writes, and what decoding
 * makes of good, oddly spelled and damaged bytes. The expected files are assembled by helpers that
 * use neither the encoder nor its checksum library, so a mistake shared by encoder and decoder
 * still shows up. The layout they follow is an 8-byte magic, then version, JSON length and
 * checksum as 32-bit little-endian numbers, then the JSON text from byte 20 and a length-prefixed
 * blob per asset. Two sample presets stand beside their exact JSON text, and the reading tests
 * mostly edit the smaller text or its bytes. A test that changes bytes from 20 on must recompute
 * the checksum to get past that check.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "character/equipment.hpp"
#include "support/testdata.hpp"

namespace vtr::equipment {
namespace {

using Bytes = std::vector<std::uint8_t>;
using equipment_rig::BoneLink;
using equipment_rig::EquipBone;
using equipment_rig::Skeleton;

// A 1×1 RGBA PNG.
const Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                    0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                    0x9C, 0x63, 0x10, 0x50, 0x30, 0xF8, 0x0F, 0x00, 0x02, 0x04, 0x01, 0x60, 0x8D, 0xBC,
                    0xBB, 0x71, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

using testing::bytes_of;

// The checksum computed bit by bit, independent of the library the codec uses.
std::uint32_t reference_crc(const std::uint8_t* p, std::size_t n) {
    // With no input the loop is skipped and the result is 0xFFFFFFFF ^ 0xFFFFFFFF = 0, which is
    // the checksum that belongs to an empty body.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // `0u - (crc & 1u)` is all ones when the lowest bit is set and zero otherwise, so the
        // constant is mixed in exactly when a 1 is shifted out, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Overwrites four existing bytes, lowest byte first: 3 becomes 3, 0, 0, 0. It does not grow the
// vector, so the caller must have made room up to at + 4.
void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The sum runs from byte 20 to the end and is stored at 16, so the header's own fields lie outside
// it. The file must hold at least 20 bytes, or the unsigned `size() - 20` wraps round.
void refix_crc(Bytes& file) { put_u32(file, 16, reference_crc(file.data() + 20, file.size() - 20)); }

// A file built by hand: header, the JSON text, then each blob with its length.
Bytes container(std::string_view json, const std::vector<Bytes>& blobs = {}, std::uint32_t version = 3) {
    // Resizing to 20 leaves version, JSON length and checksum as zeros, to be filled in at 8, 12
    // and 16. Nothing checks that the blobs match the assets named in the JSON, which lets tests
    // build files where they disagree.
    Bytes out = {'V', 'T', 'E', 'Q', 0x0D, 0x0A, 0x1A, 0x0A};
    out.resize(20);
    put_u32(out, 8, version);
    put_u32(out, 12, static_cast<std::uint32_t>(json.size()));
    out.insert(out.end(), json.begin(), json.end());
    for (const Bytes& b : blobs) {
        out.resize(out.size() + 4);
        // The four length bytes were just appended, so they start at size - 4. A blob "abc" ends
        // up as 3, 0, 0, 0, 'a', 'b', 'c'.
        put_u32(out, out.size() - 4, static_cast<std::uint32_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    // Comes last because the sum covers the JSON and all blobs with their lengths.
    refix_crc(out);
    return out;
}

// A file that decodes unexpectedly yields the marker text, so a comparison with the expected error
// fails readably and never touches the error of a successful result.
std::string error_of(const Result<Preset>& r) { return r ? std::string("<decoded>") : r.error(); }

// Each pair is a flat position among the 16 numbers and its new value; the rest stays identity.
// Position 13 is the fourteenth number of the matrix in the JSON text.
Mat4 with(std::initializer_list<std::pair<int, float>> entries) {
    Mat4 m = preview::kIdentity;
    for (auto [i, v] : entries) m[i] = v;
    return m;
}

// One normal and one uv per position, as both arrays run parallel to it. The uv value 1e-6 is
// chosen for its text: it is still written plainly, as 0.000001, where 1e-7 switches to an
// exponent.
Mesh coloured_triangle() {
    Mesh m;
    m.positions = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
    m.normals.assign(3, {0.0f, 0.0f, 1.0f});
    m.uvs = {{0.0f, 0.0f}, {1e-6f, 0.5f}, {0.001f, 1.0f}};
    m.indices = {0, 1, 2};
    m.color = {1.0f, 0.5f, 0.25f, 1.0f};
    return m;
}

// At least one of the two `applies` flags has to be set, or encoding refuses the preset. The
// values here must stay in step with kMinimalJson.
Preset minimal_preset() {
    Preset p;
    p.name = "a";
    p.applies = {false, true};
    return p;
}

// One rigid and one skinned part, both kinds of asset, every optional form.
Preset full_preset() {
    // Any change here needs the same change in kFullJson, which spells this preset out literally.
    Preset p;
    p.name = "helm-2";
    p.provenance = "Maker \"A\" \\ CC-BY/4.0\n\t\x01\x1f\xC3\xA9";
    p.applies = {true, true};
    // Paths and matrices pair up by position, so both lists have two entries. The second rig is
    // left unset and is written as null.
    p.rigs[0] = RigSignature{{"Hips[0]", "Hips[0]/Head[1]"}, {preview::kIdentity, with({{13, 1.5f}})}};

    Attachment visor;
    visor.label = "visor";
    visor.source_assets = {0};
    visor.bones = {std::string("Hips[0]/Head[1]"), std::nullopt};
    // Negative zero must keep its sign in the text, and 1e-7 is small enough to be written with an
    // exponent.
    visor.translation = {0.25f, -0.0f, 1e-7f};
    visor.rotation_deg = {90.0f, 0.0f, 1000.5f};
    visor.meshes = {coloured_triangle()};
    visor.shiny = 1;
    visor.specular = 0.3f;

    Attachment cape;
    cape.label = "cape";
    // A parent is the index of another bone in this list, so "tail" hangs under "root". The two
    // large numbers lie on either side of the switch in notation: 1e12 is written as
    // 1000000000000.0 and 1.5e13 as 1.5e+13.
    cape.skeleton = Skeleton{{EquipBone{"root", std::nullopt, with({{12, 1e12f}, {13, 1.5e13f}})},
                              EquipBone{"tail", 0, preview::kIdentity}}};
    Mesh m = coloured_triangle();
    // Asset 1 is the PNG added below and bone 1 is "tail", so reordering either list means
    // changing these numbers too.
    m.albedo = 1;
    m.bone = 1;
    cape.meshes = {m};
    // Only the first of the two link lists is filled. The key is then written with both lists, the
    // second as []; it is left out when both are empty.
    cape.bone_links[0] = {BoneLink{1, "Hips[0]/Head[1]", {0.0f, 0.1f, 0.0f}, {0.0f, 0.0f, -45.0f}}};

    p.attachments = {visor, cape};
    p.assets = {EmbeddedAsset{"models/visor.obj", bytes_of("v 0 0 0\n")}, EmbeddedAsset{"textures/cape.png", kPng}};
    p.semi_transparency = true;
    return p;
}

// This string and the mesh text must stay above kFullJson, which is joined from them at start-up:
// objects in one file are initialised in the order they are defined.
const std::string kIdentityText = "[1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0]";
// Floats always carry a decimal point or an exponent here, while the indices are plain integers.
// The braces are left to the user of the text, so that "albedo" and "bone" can be added behind it.
const std::string kMeshText =
    R"("positions":[[0.0,0.0,0.0],[1.0,0.0,0.0],[0.0,1.0,0.0]],"normals":[[0.0,0.0,1.0],[0.0,0.0,1.0],[0.0,0.0,1.0]],)"
    R"("uvs":[[0.0,0.0],[0.000001,0.5],[0.001,1.0]],"indices":[0,1,2],"color":[1.0,0.5,0.25,1.0])";
// Besides being the expected output, this is the template that reading tests edit by searching for
// exact pieces. Changing its spelling or key order can leave those searches without a match.
const std::string kMinimalJson =
    R"({"name":"a","provenance":"","applies":[false,true],"rigs":[null,null],"attachments":[],"assets":[],"semi_transparency":false})";
const std::string kFullJson =
    R"({"name":"helm-2","provenance":"Maker \"A\" \\ CC-BY/4.0\n\t\u0001\u001f)" "\xC3\xA9" R"(","applies":[true,true],)"
    R"("rigs":[{"paths":["Hips[0]","Hips[0]/Head[1]"],"rest_world":[)" + kIdentityText +
    R"(,[1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,1.5,0.0,1.0]]},null],)"
    R"("attachments":[{"label":"visor","source_assets":[0],"bones":["Hips[0]/Head[1]",null],)"
    R"("translation":[0.25,-0.0,1e-7],"rotation_deg":[90.0,0.0,1000.5],"meshes":[{)" + kMeshText +
    R"(,"albedo":null}],"shiny":1,"specular":0.3},)"
    R"({"label":"cape","source_assets":[],"bones":[null,null],"translation":[0.0,0.0,0.0],"rotation_deg":[0.0,0.0,0.0],)"
    R"("meshes":[{)" + kMeshText + R"(,"albedo":1,"bone":1}],"shiny":null,"specular":0.0,)"
    R"("skeleton":{"bones":[{"name":"root","parent":null,"rest_world":[1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0,1000000000000.0,1.5e+13,0.0,1.0]},)"
    R"({"name":"tail","parent":0,"rest_world":)" + kIdentityText + R"(}]},)"
    R"("bone_links":[[{"bone":1,"target":"Hips[0]/Head[1]","translation":[0.0,0.1,0.0],"rotation_deg":[0.0,0.0,-45.0]}],[]]}],)"
    R"("assets":[{"path":"models/visor.obj"},{"path":"textures/cape.png"}],"semi_transparency":true})";

// The minimal body with another name.
std::string body_with_name(std::string_view name) {
    // The first quoted "a" in the text is the value of the name, as no key consists of that letter
    // alone. The new name is pasted in unescaped.
    std::string json = kMinimalJson;
    json.replace(json.find("\"a\""), 3, "\"" + std::string(name) + "\"");
    return json;
}

// ---- Writing -----------------------------------------------------------------

TEST(VteWrite, GoldenBytes) {
    struct Case {
        const char* what;
        Preset preset;
        std::string json;
        std::vector<Bytes> blobs;
    } cases[] = {
        {"minimal", minimal_preset(), kMinimalJson, {}},
        {"full", full_preset(), kFullJson, {bytes_of("v 0 0 0\n"), kPng}},
    };
    for (const Case& c : cases) {
        Result<Bytes> encoded = c.preset.encode();
        ASSERT_TRUE(encoded.ok()) << c.what << ": " << encoded.error();
        const Bytes expected = container(c.json, c.blobs);
        // The JSON is compared as text first, so that a difference shows up readably before the
        // comparison of the whole file.
        EXPECT_EQ(std::string(encoded->begin() + 20, encoded->begin() + 20 + c.json.size()), c.json) << c.what;
        EXPECT_EQ(*encoded, expected) << c.what;
        Result<std::size_t> len = c.preset.encoded_len();
        ASSERT_TRUE(len.ok());
        // The predicted length has to equal the real one, including the 20 header bytes and the
        // four length bytes per asset.
        EXPECT_EQ(*len, encoded->size()) << c.what;
    }
    // The header of the minimal preset, byte for byte.
    const Bytes minimal = container(kMinimalJson);
    // Stops at 16 to leave the checksum out. The minimal JSON is 125 characters, so its length
    // fits in the lowest byte and the other three are zero.
    const Bytes head(minimal.begin(), minimal.begin() + 16);
    EXPECT_EQ(head, (Bytes{'V', 'T', 'E', 'Q', 0x0D, 0x0A, 0x1A, 0x0A, 3, 0, 0, 0,
                           static_cast<std::uint8_t>(kMinimalJson.size()), 0, 0, 0}));
    // Without assets there is nothing after the JSON, so the file is 20 + 125 = 145 bytes.
    EXPECT_EQ(minimal_preset().encode()->size(), 20 + kMinimalJson.size());
}

TEST(VteWrite, RoundTripIsByteForByte) {
    for (const Preset& p : {minimal_preset(), full_preset()}) {
        Result<Bytes> first = p.encode();
        ASSERT_TRUE(first.ok()) << first.error();
        Result<Preset> back = Preset::decode(*first);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, p);
        Result<Bytes> second = back->encode();
        ASSERT_TRUE(second.ok());
        // Comparing bytes as well catches what float equality can hide, such as the sign of the
        // -0.0 in the visor's translation.
        EXPECT_EQ(*second, *first);
    }
}

TEST(VteWrite, TextThatIsNotUtf8IsStoredRepairedSoTheFileStaysReadable) {
    Preset p = full_preset();
    // The byte 0xFF cannot occur in UTF-8, and the lone 0xC3 below is a lead byte without its
    // continuation. Each becomes the replacement character U+FFFD, stored as EF BF BD.
    p.attachments[0].label = "viz\xFFor";
    p.provenance = "\xC3";
    Result<Bytes> file = p.encode();
    ASSERT_TRUE(file.ok()) << file.error();
    Result<Preset> back = Preset::decode(*file);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->attachments[0].label, "viz\xEF\xBF\xBDor");
    EXPECT_EQ(back->provenance, "\xEF\xBF\xBD");
    // The predicted length must count the repaired text: the label grows from 6 bytes to 8 and the
    // provenance from 1 to 3.
    EXPECT_EQ(*p.encoded_len(), file->size());
}

TEST(VteWrite, RefusesPresetsItCannotStore) {
    // Validation comes first; encoded_len does not validate.
    Preset invalid = minimal_preset();
    invalid.applies = {false, false};
    EXPECT_EQ(invalid.encode().error(), "kies minstens één geslacht");
    EXPECT_TRUE(invalid.encoded_len().ok());

    // 80,000 vertices with full-precision floats need more than 4 MiB of JSON.
    Preset dense = minimal_preset();
    Attachment part;
    part.label = "dense";
    Mesh m;
    // Eight floats of seven or more digits take over 70 characters a vertex, so 80,000 vertices
    // need more than 5.6 million against a limit of 4,194,304.
    m.positions.assign(kVertexLimit, {0.123456789f, 0.987654321f, 0.555555555f});
    m.normals.assign(kVertexLimit, {0.577350269f, 0.577350269f, 0.577350269f});
    m.uvs.assign(kVertexLimit, {0.333333333f, 0.666666666f});
    m.indices = {0, 1, 2};
    part.meshes = {m};
    dense.attachments = {part};
    // Shows that the preset itself is valid at this vertex count, so the refusals below come from
    // the size of its JSON.
    ASSERT_TRUE(dense.validate_with(kVertexLimit).ok());
    EXPECT_EQ(dense.encode().error(), "presetmetadata is te groot");
    EXPECT_EQ(dense.encoded_len().error(), "presetmetadata is te groot");

    // Four 8 MiB assets are valid data but leave no room for the rest of the file.
    Preset heavy = minimal_preset();
    // Four times 8,388,608 is 33,554,432, the whole file limit, before the header, the JSON and
    // the four lengths are added. Each asset alone is still of an allowed size.
    for (int i = 0; i < 4; ++i)
        heavy.assets.push_back(EmbeddedAsset{"blob" + std::to_string(i), Bytes(8'388'608, 1)});
    ASSERT_TRUE(heavy.validate_with(kVertexLimit).ok());
    EXPECT_EQ(heavy.encode().error(), "preset is te groot");
    EXPECT_EQ(heavy.encoded_len().error(), "preset te groot");

    // Shrinking the last asset until the file is exactly 32 MiB makes it fit.
    heavy.assets[3].data.clear();
    // An emptied asset keeps its path in the JSON and its four length bytes, so this is the size
    // of everything but its data. The JSON does not mention data sizes, so filling in the
    // difference lands exactly on the limit.
    const std::size_t without_last = *heavy.encoded_len();
    heavy.assets[3].data.resize(33'554'432 - without_last);
    Result<std::size_t> len = heavy.encoded_len();
    ASSERT_TRUE(len.ok()) << len.error();
    EXPECT_EQ(*len, 33'554'432u);
    Result<Bytes> file = heavy.encode();
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(file->size(), 33'554'432u);
    Result<Preset> back = Preset::decode(*file);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, heavy);
}

TEST(VteWrite, FloatText) {
    // The shortest digits of each f32, plain between exponents -6 and 12.
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {1.0f, "1.0"}, {0.25f, "0.25"}, {1e-7f, "1e-7"}, {1.5e13f, "1.5e+13"}, {1e12f, "1000000000000.0"},
        {-0.0f, "-0.0"}, {0.0f, "0.0"}, {1e-6f, "0.000001"}, {123456.79f, "123456.79"}, {-2.5e-9f, "-2.5e-9"},
        {3.4028235e38f, "3.4028235e+38"}, {0.1f, "0.1"},
    };
    for (const Case& c : cases) {
        Preset p = minimal_preset();
        // The value goes first in the matrix, so that its text directly follows the opening
        // brackets the search below looks for. The comma in that search makes it match the whole
        // number and not just its beginning.
        p.rigs[0] = RigSignature{{"j"}, {with({{0, c.value}})}};
        Result<Bytes> file = p.encode();
        ASSERT_TRUE(file.ok()) << c.text;
        const std::string body(file->begin() + 20, file->end());
        EXPECT_NE(body.find(std::string("\"rest_world\":[[") + c.text + ","), std::string::npos) << c.text << " in " << body;
        Result<Preset> back = Preset::decode(*file);
        ASSERT_TRUE(back.ok()) << back.error();
        // Needed beside the comparison of values, because -0.0 == 0.0 holds.
        EXPECT_EQ(std::signbit(back->rigs[0]->rest_world[0][0]), std::signbit(c.value));
        EXPECT_EQ(back->rigs[0]->rest_world[0][0], c.value) << c.text;
    }
}

// ---- Reading -----------------------------------------------------------------

TEST(VteRead, OtherSpellingsOfTheSameBody) {
    // The forms are reordered keys with whitespace, an object without its last key, and arrays
    // whose values stand in field order. With semi_transparency left out it reads as false, so all
    // four give the same preset.
    const std::string forms[] = {
        " { \"assets\" : [ ] ,\n\t\"semi_transparency\":false, \"attachments\":[], \"rigs\":[null,null],"
        "\"applies\":[false,true],\"provenance\":\"\",\"name\":\"a\" } \r\n",
        R"({"name":"a","provenance":"","applies":[false,true],"rigs":[null,null],"attachments":[],"assets":[]})",
        R"(["a","",[false,true],[null,null],[],[],false])",
        R"(["a","",[false,true],[null,null],[],[]])",
    };
    for (const std::string& json : forms) {
        Result<Preset> p = Preset::decode(container(json));
        ASSERT_TRUE(p.ok()) << json << ": " << p.error();
        EXPECT_EQ(*p, minimal_preset()) << json;
    }
}

TEST(VteRead, NegativeIntegersReadAsNegativeFloats) {
    // A hand-written body may give a float as a plain integer, also a negative one.
    const std::string json =
        R"({"name":"a","provenance":"","applies":[true,false],"rigs":[null,null],"attachments":[)"
        R"({"label":"l","source_assets":[],"bones":[null,null],"translation":[-1,0,-100000],)"
        R"("rotation_deg":[-90,0,0],"meshes":[],"specular":0}],"assets":[]})";
    Result<Preset> p = Preset::decode(container(json));
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(p->attachments.size(), 1u);
    // These integers are small enough for a float to hold exactly, so plain equality is right.
    EXPECT_EQ(p->attachments[0].translation, (Vec3{-1.0f, 0.0f, -100000.0f}));
    EXPECT_EQ(p->attachments[0].rotation_deg, (Vec3{-90.0f, 0.0f, 0.0f}));
}

TEST(VteRead, MissingKeysTakeTheirDefaults) {
    // Left without braces so that it can be used both with and without a "bone" behind it.
    const std::string mesh = R"("positions":[[0,0,0],[1,0,0],[0,1,0]],"normals":[[0,0,1],[0,0,1],[0,0,1]],)"
                             R"("uvs":[[0,0],[0,0],[0,0]],"indices":[0,1,2],"color":[1,1,1,1])";
    const std::string json =
        R"({"name":"a","provenance":"","applies":[true,false],"rigs":[null,null],"attachments":[)"
        R"({"label":"rigid","source_assets":[],"bones":[null,null],"translation":[0,0,0],"rotation_deg":[0,0,0],)"
        R"("meshes":[{)" + mesh + R"(}],"specular":0},)"
        R"(["skinned",[],[null,null],[0,0,0],[0,0,0],[{)" + mesh + R"(,"bone":0}],null,1,)"
        R"({"bones":[{"name":"b","rest_world":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]}]}]],"assets":[]})";
    Result<Preset> p = Preset::decode(container(json));
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_FALSE(p->semi_transparency);
    ASSERT_EQ(p->attachments.size(), 2u);
    const Attachment& rigid = p->attachments[0];
    // The first part is written as an object lacking "shiny", "skeleton" and "bone_links", and its
    // mesh lacks "albedo" and "bone"; each reads as unset or empty.
    EXPECT_FALSE(rigid.shiny);
    EXPECT_FALSE(rigid.skeleton);
    EXPECT_TRUE(rigid.bone_links[0].empty() && rigid.bone_links[1].empty());
    EXPECT_FALSE(rigid.meshes[0].albedo);
    EXPECT_FALSE(rigid.meshes[0].bone);
    EXPECT_EQ(rigid.meshes[0].color, (Vec4{1.0f, 1.0f, 1.0f, 1.0f}));
    // This part is written as an array: null is its shiny value, 1 its specular and the object
    // behind it the skeleton. The tenth value, the bone links, is left off the end.
    const Attachment& skinned = p->attachments[1];
    ASSERT_TRUE(skinned.skeleton);
    EXPECT_FALSE(skinned.skeleton->bones[0].parent);
    EXPECT_EQ(skinned.skeleton->bones[0].rest_world, preview::kIdentity);
    EXPECT_EQ(skinned.specular, 1.0f);
    EXPECT_TRUE(skinned.bone_links[0].empty() && skinned.bone_links[1].empty());

    // Written back, a skinned part without links has no "bone_links", a rigid
    // part no "skeleton", a mesh without bone no "bone"; the other optionals are null.
    Result<Bytes> file = p->encode();
    ASSERT_TRUE(file.ok()) << file.error();
    const std::string body(file->begin() + 20, file->end());
    EXPECT_EQ(body.find("bone_links"), std::string::npos);
    // Equal first and last positions mean the key does not occur twice, so the rigid part did not
    // write one of its own.
    EXPECT_EQ(body.find("\"skeleton\"", 0), body.rfind("\"skeleton\""));
    EXPECT_NE(body.find(R"("albedo":null}],"shiny":null,"specular":0.0})"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("albedo":null,"bone":0})"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("parent":null)"), std::string::npos) << body;
}

TEST(VteRead, RefusesBodiesThatBreakTheRecordRules) {
    // Swaps the first occurrence of a piece of the minimal JSON. The piece must occur literally:
    // otherwise `find` returns npos and `replace` throws.
    const auto body = [](std::string_view replace, std::string_view with) {
        std::string json = kMinimalJson;
        json.replace(json.find(replace), replace.size(), with);
        return json;
    };
    const std::string asset_with_data = body(R"("assets":[])", R"("assets":[{"path":"x","data":[1]}])");
    // The errors are compared word for word. In the array form the reported length counts the
    // values present: the preset with five values fails with "invalid length 5" because assets is
    // missing, while six would do, as the seventh has a default. Too many values give "trailing
    // characters" instead.
    struct Case {
        std::string json;
        std::string error;
    } cases[] = {
        {body(R"({"name":"a",)", R"({"name":"a","name":"b",)"), "duplicate field `name`"},
        {asset_with_data, "unknown field `data`, expected `path`"},
        {body(R"("semi_transparency":false)", R"("colour":1)"),
         "unknown field `colour`, expected one of `name`, `provenance`, `applies`, `rigs`, `attachments`, `assets`, "
         "`semi_transparency`"},
        {body(R"("name":"a","provenance":"",)", ""), "missing field `name`"},
        {body(R"("rigs":[null,null],)", ""), "missing field `rigs`"},
        {R"(["a","",[false,true],[null,null],[]])", "invalid length 5, expected struct Preset with 7 elements"},
        {R"(["a","",[false,true],[null,null],[],[],false,1])", "trailing characters"},
        {body(R"("attachments":[])", R"("attachments":[5])"), "invalid type: integer `5`, expected struct Attachment"},
        {body(R"("attachments":[])", R"("attachments":[["l",[],[null,null],[0,0,0],[0,0,0],[],null]])"),
         "invalid length 7, expected struct Attachment with 10 elements"},
        {body(R"("attachments":[])", R"("attachments":[["l",[],[null,null],[0,0,0],[0,0,0],[[]],null,0]])"),
         "invalid length 0, expected struct Mesh with 7 elements"},
        // An optional value stands as null in the positional form; only the
        // values with a default may be left off the end.
        {body(R"("attachments":[])", R"("attachments":[["l",[],[null,null],[0,0,0],[0,0,0],[]]])"),
         "invalid length 6, expected struct Attachment with 10 elements"},
        {body(R"("attachments":[])",
              R"("attachments":[["l",[],[null,null],[0,0,0],[0,0,0],[[[],[],[],[],[1,1,1,1]]],null,0]])"),
         "invalid length 5, expected struct Mesh with 7 elements"},
        {body(R"("attachments":[])",
              R"("attachments":[["l",[],[null,null],[0,0,0],[0,0,0],[],null,0,{"bones":[["b"]]}]])"),
         "invalid length 1, expected struct EquipBone with 3 elements"},
        {body(R"("assets":[])", R"("assets":[[]])"), "invalid length 0, expected struct EmbeddedAsset with 1 element"},
        {body(R"("assets":[])", R"("assets":["x"])"), "invalid type: string \"x\", expected struct EmbeddedAsset"},
        {body(R"("rigs":[null,null])", R"("rigs":[{"paths":[]},null])"), "missing field `rest_world`"},
        {body(R"("rigs":[null,null])", R"("rigs":[[],null])"), "invalid length 0, expected struct RigSignature with 2 elements"},
        {body(R"("rigs":[null,null])", R"("rigs":[{"paths":["j"],"rest_world":[[1,0]]},null])"),
         "invalid length 2, expected an array of length 16"},
        {body(R"("applies":[false,true])", R"("applies":[true])"), "invalid length 1, expected an array of length 2"},
        {body(R"("applies":[false,true])", R"("applies":[true,true,true])"), "trailing characters"},
        {body(R"("applies":[false,true])", R"("applies":{"male":true})"), "invalid type: map, expected an array of length 2"},
        {body(R"("rigs":[null,null])", R"("rigs":[{"paths":["j"],"rest_world":[[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,null]]},null])"),
         "invalid type: null, expected f32"},
        {body(R"("provenance":"")", R"("provenance":null)"), "invalid type: null, expected a string"},
        {body(R"("semi_transparency":false)", R"("semi_transparency":0)"), "invalid type: integer `0`, expected a boolean"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(Preset::decode(container(c.json))), c.error) << c.json;

    // Nested records name their own missing, unknown and repeated keys.
    const std::string link = R"({"bone":0,"target":"j","translation":[0,0,0],"rotation_deg":[0,0,0],"bone":1})";
    // The -1 in source_assets is the first thing to go wrong when this text is used as it stands.
    // It is removed below before the links are added, so that their repeated key is what gets
    // reported.
    const std::string part = R"({"label":"l","source_assets":[-1],"bones":[null,null],"translation":[0,0,0],)"
                             R"("rotation_deg":[0,0,0],"meshes":[],"shiny":null,"specular":0})";
    EXPECT_EQ(error_of(Preset::decode(container(body(R"("attachments":[])", "\"attachments\":[" + part + "]")))),
              "invalid value: integer `-1`, expected u64");
    std::string linked = part;
    linked.replace(linked.find("[-1]"), 4, "[]");
    // Inserting at size - 1 puts the new key just before the closing brace of the part.
    linked.insert(linked.size() - 1, R"(,"bone_links":[[)" + link + "],[]]");
    EXPECT_EQ(error_of(Preset::decode(container(body(R"("attachments":[])", "\"attachments\":[" + linked + "]")))),
              "duplicate field `bone`");

    // Text that is not one JSON document fails in the JSON reader with its own text.
    for (std::string_view bad : {std::string_view(""), std::string_view("{"), std::string_view("[] x"),
                                 std::string_view("{\"name\":\"\xFF\"}")}) {
        // The exact words are left open, since they belong to the JSON reader. The container's
        // messages about an invalid or damaged file contain "equipment", so its absence shows that
        // the text got past those checks.
        const std::string err = error_of(Preset::decode(container(bad)));
        EXPECT_NE(err, "<decoded>");
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(err.find("equipment"), std::string::npos) << err;
    }
}

TEST(VteRead, ContainerChecksInOrder) {
    const Bytes good = container(kMinimalJson);
    // Works on a copy, so the cases do not affect each other. The case that changes the checksum
    // itself passes false for `fix`, because recomputing would overwrite the change.
    const auto changed = [&](std::size_t at, std::uint32_t v, bool fix = true) {
        Bytes b = good;
        put_u32(b, at, v);
        if (fix) refix_crc(b);
        return b;
    };
    // JSON allows whitespace after the document, so padding with spaces changes the length without
    // changing the preset. The length must be at least the 125 characters of the minimal text, or
    // it would be cut short.
    const auto padded = [](std::size_t json_len, std::size_t extra) {
        std::string json = kMinimalJson;
        json.resize(json_len, ' ');
        Bytes b = container(json);
        b.resize(b.size() + extra, ' ');
        refix_crc(b);
        return b;
    };
    const std::string with_asset = R"({"name":"a","provenance":"","applies":[false,true],"rigs":[null,null],)"
                                   R"("attachments":[],"assets":[{"path":"x"}]})";
    std::string many_assets = R"({"name":"a","provenance":"","applies":[false,true],"rigs":[null,null],"attachments":[],"assets":[)";
    // The 33 assets come without a single blob, yet the error is about their number and not about
    // a missing blob: the count is checked before any blob is read.
    for (int i = 0; i < 33; ++i) many_assets += (i ? "," : "") + std::string(R"({"path":"p)") + std::to_string(i) + "\"}";
    many_assets += "]}";

    Bytes blob_changed = container(with_asset, {bytes_of("abc")});
    // The checksum is deliberately left as it was, which shows that it covers the blobs as well as
    // the JSON.
    blob_changed.back() ^= 1;
    Bytes short_length = container(with_asset);
    // Three bytes are one too few for a length, and the recomputed checksum lets the reader get
    // that far.
    short_length.insert(short_length.end(), {1, 0, 0});
    refix_crc(short_length);
    Bytes beyond = container(with_asset, {bytes_of("abc")});
    // The file ends in four length bytes and the three of "abc", so the length starts seven from
    // the end. It now promises four bytes where three remain.
    put_u32(beyond, beyond.size() - 7, 4);
    refix_crc(beyond);
    // All the promised bytes are present here, so it is the limit per asset that refuses this
    // blob.
    Bytes oversized_blob = container(with_asset, {Bytes(8'388'609, 0)});
    Bytes extra = container(with_asset, {bytes_of("abc")});
    extra.push_back(0);
    refix_crc(extra);
    Bytes at_limit = good;
    // Exactly 32 MiB passes the size check and then fails on the zeros, as the JSON lists no
    // assets to own them. One byte more is refused for its size.
    at_limit.resize(33'554'432, 0);
    refix_crc(at_limit);
    Bytes over_limit = at_limit;
    over_limit.push_back(0);
    refix_crc(over_limit);
    Bytes empty_body(good.begin(), good.begin() + 20);
    // Length 0 and checksum 0 agree with a body of no bytes, so the container accepts the file and
    // the JSON reader is left with empty text.
    put_u32(empty_body, 12, 0);
    put_u32(empty_body, 16, 0);

    constexpr const char* kInvalid = "ongeldig equipmentbestand of bestand te groot";
    constexpr const char* kDamaged = "beschadigde equipmentdata";
    // Values in the cases are written lowest byte first: 0x0A1A0A0A at offset 4 puts 0A 0A 1A 0A
    // where 0D 0A 1A 0A belongs. Versions 1 and 2 decode with the same body as version 3.
    struct Case {
        const char* what;
        Bytes file;
        const char* error;  // nullptr: decodes
    } cases[] = {
        {"19 bytes", Bytes(good.begin(), good.begin() + 19), kInvalid},
        {"wrong magic", changed(0, 0x51455457u), kInvalid}  /* "WTEQ" */,
        {"magic without its line-ending bytes", changed(4, 0x0A1A0A0Au), kInvalid},
        {"32 MiB passes the size check", at_limit, "onverwachte extra equipmentdata"},
        {"32 MiB + 1", over_limit, kInvalid},
        {"version 0 with a bad checksum", changed(8, 0, false), "onbekende equipmentversie"},
        {"version 4 with a bad checksum", changed(8, 4, false), "onbekende equipmentversie"},
        {"version 1", changed(8, 1), nullptr},
        {"version 2", changed(8, 2), nullptr},
        {"JSON length 4 MiB", padded(4'194'304, 0), nullptr},
        {"JSON length 4 MiB + 1", padded(4'194'305, 0), kDamaged},
        {"JSON length beyond the file", changed(12, static_cast<std::uint32_t>(kMinimalJson.size() + 1)), kDamaged},
        {"JSON length 0xFFFFFFFF", changed(12, 0xFFFFFFFFu), kDamaged},
        {"checksum off by one", changed(16, reference_crc(good.data() + 20, good.size() - 20) + 1, false), kDamaged},
        {"blob byte changed", blob_changed, kDamaged},
        {"33 assets", container(many_assets), "te veel assets"},
        {"ends after the JSON", container(with_asset), "afgebroken asset"},
        {"ends inside a length", short_length, "afgebroken asset"},
        {"blob of 8 MiB + 1", oversized_blob, "ongeldige assetlengte"},
        {"blob beyond the end", beyond, "ongeldige assetlengte"},
        {"blob length 0xFFFFFFFF", [&] { Bytes b = beyond; put_u32(b, b.size() - 7, 0xFFFFFFFFu); refix_crc(b); return b; }(),
         "ongeldige assetlengte"},
        {"byte after the last blob", extra, "onverwachte extra equipmentdata"},
        {"valid container, invalid preset", container(body_with_name("Body")), "equipmentnaam: kleine letters/cijfers/-/_, geen spaties, en niet 'body'"},
    };
    for (const Case& c : cases) {
        Result<Preset> r = Preset::decode(c.file);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
        } else {
            EXPECT_EQ(error_of(r), c.error) << c.what;
        }
    }

    // A 20-byte file with version 3, JSON length 0 and checksum 0 reaches the JSON reader.
    const std::string err = error_of(Preset::decode(empty_body));
    // Any error will do except the two from the container checks, which would mean that the JSON
    // reader was not reached.
    EXPECT_NE(err, "<decoded>");
    EXPECT_NE(err, kDamaged);
    EXPECT_NE(err, kInvalid);
}

TEST(VteRead, DamagedFilesAreRefusedWithoutCrashing) {
    const Bytes good = *full_preset().encode();
    const std::size_t json_len = kFullJson.size();

    // Every truncation.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(Preset::decode(std::span(good.data(), n)).ok()) << "prefix of " << n << " bytes";

    // Every byte flipped: the header fields and the checksum over the rest catch
    // each one, unless the flip turns the version into another readable one.
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
            Bytes b = good;
            b[i] ^= mask;
            // Of the three masks just one leaves a readable version: 3 ^ 0x01 is 2, while 0x80
            // gives 0x83 and 0xFF gives 0xFC. A flip in bytes 9 to 11 makes the number far too
            // large.
            const bool readable_version = i == 8 && b[8] >= 1 && b[8] <= 3;
            EXPECT_EQ(Preset::decode(b).ok(), readable_version) << "byte " << i << " ^ " << int(mask);
        }
    }

    // Flipped JSON bytes behind a matching checksum reach the JSON reader and
    // the validator; whatever they make of it, nothing crashes.
    std::size_t refused = 0;
    for (std::size_t i = 20; i < 20 + json_len; ++i) {
        Bytes b = good;
        // Not every flip breaks the text: '0' becomes '4', still a digit, while a quote becomes
        // '&'. That is why the end of the test asks for more than half to be refused and not for
        // all.
        b[i] ^= 0x04;
        refix_crc(b);
        Result<Preset> r = Preset::decode(b);
        if (!r) {
            ++refused;
            EXPECT_FALSE(r.error().empty());
        }
    }
    EXPECT_GT(refused, json_len / 2);
}

TEST(VteRead, ReadFollowsLinksToRegularFiles) {
    testing::TempDir dir;
    const Bytes file = *full_preset().encode();
    // The length is passed along because the file contains zero bytes, at which a plain C string
    // would end.
    testing::write_file(dir / "helm.vte", std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    std::filesystem::create_symlink(dir / "helm.vte", dir / "link.vte");
    std::filesystem::create_directory(dir / "folder.vte");
    std::filesystem::create_symlink(dir / "folder.vte", dir / "folder-link.vte");
    // One byte more than the 32 MiB a preset file may have.
    testing::write_file(dir / "huge.vte", std::string(33'554'433, 'V'));

    for (const char* name : {"helm.vte", "link.vte"}) {
        Result<Preset> p = Preset::read(dir / name);
        ASSERT_TRUE(p.ok()) << name << ": " << p.error();
        EXPECT_EQ(*p, full_preset());
    }
    // A link is judged by what it points to, so the link to a folder gets the same refusal as the
    // folder itself, and so does a path that does not exist.
    for (const char* name : {"folder.vte", "folder-link.vte", "missing.vte"})
        EXPECT_EQ(error_of(Preset::read(dir / name)), "kies een regulier presetbestand") << name;
    EXPECT_EQ(error_of(Preset::read(dir / "huge.vte")), "ongeldig equipmentbestand of bestand te groot");
}

}  // namespace
}  // namespace vtr::equipment
