// The glTF body loader: fixtures built in code (see gltf_fixture.hpp) for the
// rules, the third-party models of the shared test data for real files, and
// truncated and corrupted files that must fail cleanly.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "character/matrix_checks.hpp"
#include "character/preview.hpp"
#include "gltf_fixture.hpp"
#include "support/testdata.hpp"

namespace vtr::preview {
namespace {

using testing::GltfBuilder;
using testing::TempDir;
using ::testing::HasSubstr;
namespace json = vtr::json;

using testing::expect_mat_near;
using testing::kEps;
using testing::translation;

// ---- Helpers --------------------------------------------------------------------

json::Value& field(json::Value& o, std::string_view key) {
    // Returns the first member with this key. The result is a reference into o itself, so callers
    // can assign through it or extend the array it holds, and it is valid only as long as that
    // object keeps the member in place.
    for (json::Member& m : o.members) {
        if (m.key == key) return m.value;
    }
    // An absent key is appended with a default value instead of failing. A misspelt key in a test
    // therefore gives a new member that the loader may ignore; check the spelling when a mutation
    // seems to have no effect.
    return o.push(std::string(key), json::Value());
}
void erase(json::Value& o, std::string_view key) {
    // Removes every member with this key, duplicates included, and does nothing when there is
    // none, so a case can drop an attribute without first asking whether it is present.
    std::erase_if(o.members, [&](const json::Member& m) { return m.key == key; });
}
// Picks the mesh's first primitive. The bounds-checked at(0) matters because field() adds an empty
// "primitives" member to a mesh that has none, and plain indexing into that would be undefined.
json::Value& primitive(GltfBuilder& b, long mesh = 0) { return field(b.at("meshes", mesh), "primitives").items.at(0); }
json::Value& attributes(GltfBuilder& b, long mesh = 0) { return field(primitive(b, mesh), "attributes"); }

Result<PreviewCharacter> load(const TempDir& dir, const std::string& name, std::string_view bytes) {
    // Writes the bytes first and then loads from disk, so each test passes through the real file
    // path. Loops that reuse a name in one directory replace the previous file and see only the
    // bytes just written.
    testing::write_file(dir / name, bytes);
    return load_gltf_file(dir / name);
}
Result<PreviewCharacter> load_glb(const GltfBuilder& b) {
    // The directory object ends with this call while the body is returned, so callers must get
    // everything they inspect from the body and cannot expect the model file to be there still.
    TempDir dir;
    return load(dir, "body.glb", b.glb());
}
std::string load_error(const GltfBuilder& b) {
    Result<PreviewCharacter> r = load_glb(b);
    // A load that succeeds gives a marker text instead of an error. Callers can then compare
    // against the expected message in one EXPECT_EQ, and an unexpected success shows up as
    // "(loaded)" rather than as access to an error that does not exist.
    return r.ok() ? std::string("(loaded)") : r.error();
}

// The invariants every loaded body keeps.
void expect_invariants(const PreviewCharacter& c) {
    // The per-vertex arrays run parallel: entry v of each one describes vertex v. Defaults have to
    // be filled in for attributes the file lacks, because an array left empty would break this
    // equality as well.
    const std::size_t n = c.positions.size();
    EXPECT_EQ(c.normals.size(), n);
    EXPECT_EQ(c.joint_indices.size(), n);
    EXPECT_EQ(c.weights.size(), n);
    EXPECT_EQ(c.colors.size(), n);
    EXPECT_EQ(c.uvs.size(), n);
    // ASSERT stops this helper at the first bad index, so a damaged file does not print one
    // failure per index. It leaves only this function; the calling test goes on.
    for (std::uint32_t i : c.indices) ASSERT_LT(i, n);
    // Less-or-equal, because the end is exclusive: a single surface with first index 0 and 12
    // indices ends exactly at size 12.
    for (const BodySurface& s : c.surfaces) EXPECT_LE(s.first_index + s.index_count, c.indices.size());
    // Joints, their names and their inverse binds are three views of the same list, matched by
    // position. The values in joints are node numbers, which is why they are checked against nodes
    // and not against the list itself.
    EXPECT_EQ(c.joints.size(), c.joint_names.size());
    EXPECT_EQ(c.joints.size(), c.inverse_binds.size());
    EXPECT_LE(c.joints.size(), kMaxJoints);
    for (std::size_t j : c.joints) EXPECT_LT(j, c.nodes.size());
    for (const SceneNode& node : c.nodes) {
        // Root nodes have no parent. Only the range is checked here, not the order, so code that
        // walks the nodes may not conclude from this that a parent comes before its child.
        if (node.parent) {
            EXPECT_LT(*node.parent, c.nodes.size());
        }
    }
    for (const auto& ji : c.joint_indices) {
        for (std::uint16_t j : ji) {
            // A static body has no joints, yet its vertices still carry joint numbers. There is no
            // list to check those against, so the range check applies to skinned bodies only.
            if (!c.joints.empty()) {
                ASSERT_LT(j, c.joints.size());
            }
        }
    }
}


// One triangle whose three vertices carry the given joint numbers (weight 1).
long triangle_mesh(GltfBuilder& b, std::vector<std::uint16_t> joints = {}, bool skinned = true) {
    // Nine floats at three per element give the vertices (0,0,0), (1,0,0) and (0,1,0). The mesh
    // has no normals and no indices, so each load of it also goes through the defaults for both.
    const long pos = b.f32({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
    json::Value attrs = testing::object({{"POSITION", pos}});
    if (skinned) {
        std::vector<std::uint16_t> j;
        // Only the first of the four joint slots is used. With {0, 1, 2} the array becomes
        // 0,0,0,0, 1,0,0,0, 2,0,0,0. A list that is not empty must have at least three entries,
        // since joints[v] is not range-checked.
        for (int v = 0; v < 3; ++v) j.insert(j.end(), {joints.empty() ? std::uint16_t(0) : joints[v], 0, 0, 0});
        attrs.push("JOINTS_0", b.u16(j, "VEC4", 4));
        attrs.push("WEIGHTS_0", b.f32({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4));
    }
    json::Value prims = json::Value::array();
    prims.push_back(testing::object({{"attributes", attrs}}));
    // Gives back the index of the new mesh, which callers put in a node's "mesh" member.
    return b.add("meshes", testing::object({{"primitives", prims}}));
}

// ---- The skinned strip -------------------------------------------------------------

TEST(GltfBody, SkinnedStripLoadsAlikeFromGlbEmbeddedAndSideFileGltf) {
    const GltfBuilder b = testing::skinned_strip();
    TempDir dir;
    // The side file has to lie next to c.gltf before that form is loaded, because its buffer is a
    // relative reference to strip.bin.
    testing::write_file(dir / "strip.bin", b.bin());
    const Result<PreviewCharacter> forms[] = {
        load(dir, "a.glb", b.glb()),
        load(dir, "b.gltf", b.gltf_embedded()),
        load(dir, "c.gltf", b.gltf_with_file("strip.bin")),
    };
    for (const Result<PreviewCharacter>& r : forms) {
        ASSERT_TRUE(r.ok()) << r.error();
        const PreviewCharacter& c = *r;
        expect_invariants(c);
        EXPECT_TRUE(c.rig.is_skinned());
        ASSERT_EQ(c.nodes.size(), 3u);
        // Node 0 is the root, node 1 the tip below it, and node 2 holds the mesh at the top level.
        // Many later tests change the fixture by these numbers, so a different node order would
        // break them as well.
        EXPECT_EQ(c.nodes[1].parent, std::optional<std::size_t>(0));
        EXPECT_FALSE(c.nodes[2].parent);
        EXPECT_EQ(c.joints, (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(c.joint_names, (std::vector<std::string>{"root", "tip"}));
        // Matrices are stored by column, so elements 12 to 14 are the translation. The tip rests
        // at y = 1 and its inverse bind moves it back by -1.
        EXPECT_EQ(c.inverse_binds[1][13], -1.0f);
        EXPECT_EQ(c.positions.size(), 6u);
        EXPECT_EQ(c.weights[2], (Vec4{0.5f, 0.5f, 0, 0}));
        EXPECT_EQ(c.colors[0], (Vec4{1, 1, 1, 1}));
        EXPECT_EQ(c.uvs[0], (Vec2{0, 0}));
        // Twelve indices make four triangles over the six vertices of the strip.
        EXPECT_EQ(c.indices.size(), 12u);
        ASSERT_EQ(c.surfaces.size(), 1u);
        EXPECT_EQ(c.surfaces[0].index_count, 12u);
        // The cutoff of a surface without alpha masking is 0.001 and not 0; the alpha mode test
        // further down expects the same value for OPAQUE and BLEND.
        EXPECT_EQ(c.surfaces[0].alpha_cutoff, 0.001f);
        EXPECT_FALSE(c.surfaces[0].flat);
        EXPECT_TRUE(c.has_normals);
        EXPECT_EQ(c.tint, (Vec4{1, 1, 1, 1}));
        ASSERT_EQ(c.clips.size(), 3u);
        EXPECT_EQ(c.clips[0].name, "bend");
        EXPECT_EQ(c.clips[0].duration, 1.0f);
        EXPECT_EQ(c.clips[1].channels[0].interpolation, Interpolation::Step);
        EXPECT_EQ(c.clips[2].channels[0].interpolation, Interpolation::CubicSpline);
        EXPECT_EQ(c.clips[2].duration, 2.0f);
    }
}

// A palette entry is the joint's world matrix times its inverse bind. At the bind pose the two
// cancel to the identity, which makes every expected matrix below the movement away from that pose
// and nothing else.
TEST(GltfBody, SkinMatricesOfEveryInterpolationMatchHandComputedPoses) {
    const Result<PreviewCharacter> body = load_glb(testing::skinned_strip());
    ASSERT_TRUE(body.ok()) << body.error();
    // Bending tip by 45 degrees about +Z around its joint at (0, 1, 0):
    // T(0,1,0)·Rz(45)·T(0,-1,0).
    const float c = std::sqrt(0.5f), s = std::sqrt(0.5f);
    // Written by column. The last column follows from the origin: moved to (0,-1), turned 45
    // degrees to (s, -c), and moved back up by 1 it ends at (s, 1 - c), about (0.707, 0.293).
    const Mat4 bent = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, s, 1 - c, 0, 1};
    // Each row gives the expected palette for both joints. At 1.5 s the "bend" row must equal the
    // one at 0.5 s, since 1.5 - 1 = 0.5. The hop and swing clips move the root, and the tip has
    // the same matrix because it inherits that movement.
    const struct {
        const char* clip;
        float t;
        Mat4 root, tip;
    } cases[] = {
        {"bend", 0.0f, kIdentity, kIdentity},  // rest pose equals the bind pose
        {"bend", 0.5f, kIdentity, bent},       // slerp halfway to 90 degrees
        {"bend", 1.5f, kIdentity, bent},       // wraps over the 1 s clip
        {"hop", 1.0f, kIdentity, kIdentity},   // step: on a key, the earlier value
        {"hop", 1.5f, translation(1, 0, 0), translation(1, 0, 0)},
        {"swing", 0.5f, translation(1.25f, 0, 0), translation(1.25f, 0, 0)},  // Hermite, u = 0.25
        {"swing", 1.0f, translation(2, 0, 0), translation(2, 0, 0)},          // Hermite, u = 0.5
        {"missing", 1.0f, kIdentity, kIdentity},  // no clip: rest pose
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.clip) + " at " + std::to_string(k.t));
        const std::vector<Mat4> palette = sample_skin_matrices(*body, k.clip, k.t);
        ASSERT_EQ(palette.size(), 2u);
        expect_mat_near(palette[0], k.root);
        expect_mat_near(palette[1], k.tip);
        // The same pose through the second entry point, which returns the world matrix without the
        // inverse bind. Multiplying by the bind on the right must give the palette entry again, so
        // the two functions cannot drift apart unnoticed.
        const std::optional<Mat4> tip_world = animated_joint_world(*body, k.clip, k.t, 1);
        ASSERT_TRUE(tip_world);
        expect_mat_near(mul(*tip_world, body->inverse_binds[1]), k.tip);
    }
    // Without a clip the tip is at its own rest position one unit up, and not at the identity its
    // palette entry would show.
    expect_mat_near(*rest_joint_world(*body, 1), translation(0, 1, 0));
}

// ---- Broken files -------------------------------------------------------------------

TEST(GltfBody, TruncatedAndCorruptedFilesFailWithoutCrashing) {
    const std::string glb = testing::skinned_strip().glb();
    const std::string text = testing::skinned_strip().gltf_embedded();
    TempDir dir;
    // Tries every strict prefix, from the empty file to one byte short. The complete length is
    // left out because it would load. Besides failing, each one must give an error text, so that
    // the user has something to read.
    for (std::size_t len = 0; len < glb.size(); ++len) {
        const Result<PreviewCharacter> r = load(dir, "cut.glb", std::string_view(glb).substr(0, len));
        ASSERT_FALSE(r.ok()) << "prefix of " << len << " bytes loaded";
        EXPECT_FALSE(r.error().empty());
    }
    // The text form is cut at every seventh length only, which keeps the number of loads down
    // while the cuts still fall at many different places in the JSON.
    for (std::size_t len = 0; len < text.size(); len += 7) {
        EXPECT_FALSE(load(dir, "cut.gltf", std::string_view(text).substr(0, len)).ok()) << len;
    }

    // Every byte flipped once, then random bursts: a load that still
    // succeeds must give a body that keeps every invariant.
    for (std::size_t i = 0; i < glb.size(); ++i) {
        // Starts from a whole copy each time, so exactly one byte is wrong per round and a failure
        // can be traced to position i.
        std::string bad = glb;
        // XOR with 0xff turns all eight bits, so the byte differs from the original whatever its
        // value was. With a random replacement some rounds could leave the file unchanged.
        bad[i] = static_cast<char>(bad[i] ^ 0xff);
        const Result<PreviewCharacter> r = load(dir, "flip.glb", bad);
        // Success is allowed here, because damage to a vertex coordinate, for instance, can still
        // leave a readable model. What must hold then is that all indices remain in range.
        if (r.ok()) expect_invariants(*r);
    }
    // The fixed seed makes the rounds repeatable: the standard prescribes the output of mt19937,
    // so a failure in some round comes back on the next run.
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        std::string bad = glb;
        // Up to four bytes change, since positions may coincide. In an assignment the right side
        // is evaluated first, so each step draws the new byte and then its position; splitting the
        // statement in the other order would change the whole sequence.
        for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
        const Result<PreviewCharacter> r = load(dir, "burst.glb", bad);
        if (r.ok()) expect_invariants(*r);
    }
}

// All these cases share one general message, unlike the rules on primitives and skins further
// down, which have messages of their own. A check moved from one group to the other changes what
// the user reads.
TEST(GltfBody, BrokenReferencesGiveTheReadersRefusal) {
    // Each mutation points something at data that is not there; the loader
    // checks every index and range itself.
    const struct {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture anything; all a mutation
        // needs must come from the builder it receives.
        void (*mutate)(GltfBuilder&);
    } cases[] = {
        {"accessor past its view", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("accessors", 0), "count", 600); }},
        {"view past its buffer", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("bufferViews", 0), "byteLength", 100000); }},
        {"missing accessor", [](GltfBuilder& b) { testing::GltfBuilder::set(attributes(b), "NORMAL", 77); }},
        {"missing mesh", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("nodes", 2), "mesh", 9); }},
        {"missing skin", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("nodes", 2), "skin", 9); }},
        {"missing material", [](GltfBuilder& b) { testing::GltfBuilder::set(primitive(b), "material", 3); }},
        {"joint outside the tree", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("skins", 0), "joints", testing::ints({0, 40})); }},
        {"child outside the tree", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("nodes", 1), "children", testing::ints({12})); }},
        {"sampler outside the animation", [](GltfBuilder& b) {
             // The fixture's animation has one sampler, number 0, so 4 lies outside the list.
             testing::GltfBuilder::set(field(b.at("animations", 0), "channels").items[0], "sampler", 4);
         }},
        {"unknown interpolation", [](GltfBuilder& b) {
             testing::GltfBuilder::set(field(b.at("animations", 0), "samplers").items[0], "interpolation", "SMOOTH");
         }},
        {"wrong accessor type", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("accessors", 0), "type", "VEC2"); }},
        {"node matrix of 4 numbers", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("nodes", 0), "matrix", testing::floats({1, 0, 0, 1})); }},
        {"colour count differs", [](GltfBuilder& b) {
             // Twenty floats at four per colour are five colours for six positions. The accessor
             // itself is readable; only the comparison with the vertex count can refuse it.
             testing::GltfBuilder::set(attributes(b), "COLOR_0", b.f32(std::vector<float>(20, 1.0f), "VEC4", 4));
         }},
        {"texture coordinate count differs", [](GltfBuilder& b) {
             // Here the count is too high instead of too low: fourteen floats at two per element
             // are seven coordinates for six vertices. A check for too few alone would let this
             // pass.
             testing::GltfBuilder::set(attributes(b), "TEXCOORD_0", b.f32(std::vector<float>(14, 0.0f), "VEC2", 2));
         }},
    };
    for (const auto& c : cases) {
        // A fresh fixture for every case; otherwise the first broken reference would still be
        // there and hide whether the later ones are noticed.
        GltfBuilder b = testing::skinned_strip();
        c.mutate(b);
        EXPECT_EQ(load_error(b), kGltfRefused) << c.what;
    }
}

TEST(GltfBody, RequiredExtensionsMustBeKnown) {
    GltfBuilder b = testing::skinned_strip();
    // The reference stays in use over both loads. Each load serialises the builder again, so the
    // second one sees a list of both extensions.
    json::Value& required = b.array("extensionsRequired");
    required.push_back("KHR_texture_transform");
    EXPECT_TRUE(load_glb(b).ok());
    // The known extension is still first in the list, so the loader has to look beyond it and name
    // the entry it does not support.
    required.push_back("KHR_draco_mesh_compression");
    EXPECT_EQ(load_error(b), "glTF vereist de niet-ondersteunde extensie 'KHR_draco_mesh_compression'");
}

TEST(GltfBody, DeeplyNestedJsonIsRefusedBeforeParsing) {
    GltfBuilder b = testing::skinned_strip();
    json::Value deep = json::Value::array();
    // Each round wraps the previous value in one more array. Starting from one empty array, 200
    // rounds give 201 levels, well over the limit of 128 even without counting the objects around
    // it.
    for (int i = 0; i < 200; ++i) {
        json::Value outer = json::Value::array();
        // Moving avoids copying the whole nest at every level. The value left in deep is not read
        // again before the next line replaces it.
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    testing::GltfBuilder::set(b.at("nodes", 0), "extras", deep);
    EXPECT_EQ(load_error(b), "glTF-JSON is dieper genest dan 128 niveaus");
}

TEST(GltfBody, JsonThatIsNoTextIsRefusedNamingTheFile) {
    // Lone surrogates, written as escapes in otherwise valid UTF-8.
    for (const char* name : {R"(\ud800)", R"(\udc00x)", R"(a\ud83d)"}) {
        SCOPED_TRACE(name);
        GltfBuilder b = testing::skinned_strip();
        std::string text = b.gltf_embedded();
        // The escape is put into the finished text, so that the backslash reaches the file as part
        // of an escape sequence. Thirteen is the length of "name":"root" with its quotes. If the
        // fixture no longer holds that text, find gives npos and replace throws instead of testing
        // an unchanged file.
        text.replace(text.find(R"("name":"root")"), 13, fmt::format(R"("name":"{}")", name));
        TempDir dir;
        for (const char* file : {"body.gltf", "body.glb"}) {
            std::string bytes = text;
            if (std::string_view(file).ends_with(".glb")) {
                // The JSON chunk of a GLB must end on a multiple of four bytes and is filled with
                // spaces. A length of 101 gets (4 - 1) % 4 = 3 of them; the outer modulo turns the
                // 4 for an already aligned length into 0.
                bytes.append((4 - bytes.size() % 4) % 4, ' ');
                std::string glb = "glTF";
                // The numbers are the version, the total length and the chunk length. The 20 is
                // the 12-byte file header plus the 8-byte chunk header. Padding must come before
                // this, since both lengths count it. The inner loop writes the lowest byte first,
                // as GLB requires, so 2 becomes 02 00 00 00.
                for (const std::uint32_t v : {2u, static_cast<std::uint32_t>(20 + bytes.size()),
                                              static_cast<std::uint32_t>(bytes.size())})
                    for (int i = 0; i < 4; ++i) glb.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
                bytes = glb + "JSON" + bytes;
            }
            const Result<PreviewCharacter> body = load(dir, file, bytes);
            ASSERT_FALSE(body.ok()) << file;
            // The message is checked in two pieces, its own prefix with the file name and a word
            // from the reason, so the wording in between is free to change.
            EXPECT_THAT(body.error(), HasSubstr(fmt::format("glTF-bestand '{}': ", file)));
            EXPECT_THAT(body.error(), HasSubstr("surrogate"));
        }
    }
}

TEST(GltfBody, SideFilesAreReadOnlyFromInsideTheModelFolder) {
    const GltfBuilder b = testing::skinned_strip();
    TempDir dir;
    // The model gets a folder of its own inside the temporary one, so that there is a real place
    // outside the model folder that a reference can point to.
    const auto model = dir / "model";
    // The outside file holds valid buffer data. If the loader followed a forbidden reference the
    // model would load and the case would fail, so a refusal cannot be mistaken for a missing or
    // broken file.
    testing::write_file(dir / "outside.bin", b.bin());
    testing::write_file(model / "strip.bin", b.bin());
    testing::write_file(model / "sub" / "strip.bin", b.bin());
    testing::write_file(model / "my strip.bin", b.bin());
    // The name link.bin has nothing suspicious in it. Only by resolving the link can the loader
    // find that the data lies outside the folder, which is why this case has a different message
    // from the path cases.
    std::filesystem::create_symlink(dir / "outside.bin", model / "link.bin");
    std::filesystem::create_directories(model / "folder.bin");

    // The expected messages show the decoded path, so escapes like %2E are undone before the path
    // is judged. Harmless but unusual forms such as ./ and a double slash are refused too. The %00
    // row checks only the end of the message, because a C string could not hold a name with a zero
    // byte in it.
    const struct {
        std::string uri;
        const char* error;  // null: loads
    } cases[] = {
        {"strip.bin", nullptr},
        {"sub/strip.bin", nullptr},
        {"my%20strip.bin", nullptr},
        {"../outside.bin", "glTF-verwijzing '../outside.bin' wordt niet gevolgd"},
        {"%2E%2E/outside.bin", "glTF-verwijzing '../outside.bin' wordt niet gevolgd"},
        {"sub/%2e%2e/%2e%2e/outside.bin", "glTF-verwijzing 'sub/../../outside.bin' wordt niet gevolgd"},
        {"%2Fetc%2Fpasswd", "glTF-verwijzing '/etc/passwd' wordt niet gevolgd"},
        {"./strip.bin", "glTF-verwijzing './strip.bin' wordt niet gevolgd"},
        {"sub//strip.bin", "glTF-verwijzing 'sub//strip.bin' wordt niet gevolgd"},
        {"sub%5Cstrip.bin", "glTF-verwijzing 'sub\\strip.bin' wordt niet gevolgd"},
        {"strip.bin%00.png", "wordt niet gevolgd"},
        {"link.bin", "glTF-bijbestand 'link.bin' verlaat de modelmap"},
        {"folder.bin", "glTF-bijbestand 'folder.bin' is geen regulier bestand"},
        {"missing.bin", "glTF-bijbestand 'missing.bin': No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // Every case overwrites the same model file; the side files around it stay as they were
        // set up.
        testing::write_file(model / "body.gltf", b.gltf_with_file(c.uri));
        const Result<PreviewCharacter> loaded = load_gltf_file(model / "body.gltf");
        if (!c.error) {
            EXPECT_TRUE(loaded.ok()) << c.uri << ": " << loaded.error();
        } else {
            ASSERT_FALSE(loaded.ok()) << c.uri;
            EXPECT_THAT(loaded.error(), HasSubstr(c.error)) << c.uri;
        }
    }

    // Images named by file obey the same rules, although the reader itself
    // would only warn about an image it cannot read.
    GltfBuilder textured = testing::skinned_strip();
    // No texture or material uses this image. The refusal must therefore come from checking the
    // reference itself and not from an attempt to draw with it.
    textured.add("images", testing::object({{"uri", "../outside.png"}}));
    // A real one-pixel grey image, present on disk, so that the path rule is the only reason left
    // to refuse it.
    testing::write_file(dir / "outside.png", testing::png(1, 1, 0, 8, std::string(1, '\x80')));
    testing::write_file(model / "body.glb", textured.glb());
    const Result<PreviewCharacter> image = load_gltf_file(model / "body.glb");
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), "glTF-verwijzing '../outside.png' wordt niet gevolgd");
}

TEST(GltfBody, TheModelFileMustBeARegularReadableFile) {
    TempDir dir;
    // Calls the import step directly, without the conversion to a body that load_gltf_file adds,
    // so the messages are compared exactly as the import gives them.
    const Result<GltfDocument> missing = gltf_import_guarded(dir / "none.glb");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "glTF-bestand kan niet worden geopend: No such file or directory (os error 2)");
    // On Linux a directory can be opened for reading, so a successful open is not proof enough;
    // the file type needs its own check and has its own message.
    std::filesystem::create_directories(dir / "folder.glb");
    const Result<GltfDocument> folder = gltf_import_guarded(dir / "folder.glb");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "glTF-bestand is geen regulier bestand");
}

// ---- Skins -----------------------------------------------------------------------

// `joint_count` joint nodes (all roots) plus one mesh node per skin, each
// skin listing the given nodes; the mesh of skin k uses its skin joints 0, 1, 2.
GltfBuilder skins_fixture(long joint_count, const std::vector<std::vector<long>>& skins, bool with_ibm = true) {
    GltfBuilder b;
    // The joints come first, so node number i is joint "ji" at height i. The mesh nodes follow
    // from joint_count onwards, and skin lists may use only the numbers below that.
    for (long i = 0; i < joint_count; ++i) {
        b.add("nodes", testing::object({{"name", "j" + std::to_string(i)}, {"translation", testing::floats({0, float(i), 0})}}));
    }
    for (std::size_t k = 0; k < skins.size(); ++k) {
        json::Value joints = json::Value::array();
        std::vector<float> ibm;
        for (long node : skins[k]) {
            joints.push_back(node);
            // The matrix encodes where it came from: the x translation is the skin number and the
            // y translation undoes the joint's height. Skin 1 with node 3 gives (1, -3, 0), so a
            // test can read from x which skin supplied a merged bind.
            const std::vector<float> m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, float(k), -float(node), 0, 1};
            ibm.insert(ibm.end(), m.begin(), m.end());
        }
        json::Value skin = testing::object({{"joints", joints}});
        // Written before the mesh data, so the matrices of skin 0 are accessor 0. A test below
        // changes that accessor by its number and depends on this order.
        if (with_ibm) skin.push("inverseBindMatrices", b.f32(ibm, "MAT4", 16));
        const long skin_index = b.add("skins", std::move(skin));
        // The vertices use skin joints 0, 1 and 2, so every skin passed in must list at least
        // three nodes. These are positions in the skin's list and not node numbers.
        const long mesh = triangle_mesh(b, {0, 1, 2});
        b.add("nodes", testing::object({{"mesh", mesh}, {"skin", skin_index}}));
    }
    return b;
}

std::vector<long> range(long first, long count) {
    std::vector<long> r;
    // Consecutive numbers from first on: range(28, 100) is 28 up to and including 127. A count of
    // 0 gives an empty list.
    for (long i = 0; i < count; ++i) r.push_back(first + i);
    return r;
}

TEST(GltfBody, SkinsMergeUpToTheSkinningArraySize) {
    EXPECT_EQ(load_error(skins_fixture(129, {range(0, 129)})), "het skeleton heeft 129 joints; de preview stopt bij 128");
    // Two skins of 100 sharing 72 joints: 128 distinct joints load; 71 shared do not.
    const Result<PreviewCharacter> fits = load_glb(skins_fixture(128, {range(0, 100), range(28, 100)}));
    ASSERT_TRUE(fits.ok()) << fits.error();
    EXPECT_EQ(fits->joints.size(), 128u);
    // The skins cover nodes 0 to 99 and 29 to 128, together 129. Each alone is well within the
    // limit, so the limit must be applied to the merged list and not to each skin.
    EXPECT_EQ(load_error(skins_fixture(129, {range(0, 100), range(29, 100)})),
              "het skeleton heeft 129 joints; de preview stopt bij 128");
}

TEST(GltfBody, ASharedJointKeepsTheFirstSkinsInverseBindAndBothMeshesUseIt) {
    // Skin 0 lists nodes 0, 1, 2; skin 1 lists 3, 2, 4: node 2 is shared.
    const Result<PreviewCharacter> body = load_glb(skins_fixture(5, {{0, 1, 2}, {3, 2, 4}}));
    ASSERT_TRUE(body.ok()) << body.error();
    expect_invariants(*body);
    // Merging goes through the skins in order and skips a node it already has: 0, 1, 2, then 3,
    // then 2 is skipped, then 4. In this fixture the merged number happens to equal the node
    // number.
    EXPECT_EQ(body->joints, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(body->inverse_binds[2][12], 0.0f);  // first skin's matrix (x = skin number)
    EXPECT_EQ(body->inverse_binds[3][12], 1.0f);
    // The second mesh's skin joints 0, 1, 2 are merged joints 3, 2, 4.
    EXPECT_EQ(body->joint_indices[3][0], 3);
    // Vertices 3 to 5 belong to the second mesh. Its vertex 4 says skin joint 1, which is node 2
    // and merged joint 2. Copying the file's number without this translation would bind it to
    // joint 1.
    EXPECT_EQ(body->joint_indices[4][0], 2);
    EXPECT_EQ(body->joint_indices[5][0], 4);

    const Result<PreviewCharacter> no_ibm = load_glb(skins_fixture(3, {{0, 1, 2}}, false));
    ASSERT_TRUE(no_ibm.ok()) << no_ibm.error();
    // Without matrices in the file each joint gets the identity, so the list still has one entry
    // per joint and the palette calculation needs no special case.
    for (const Mat4& m : no_ibm->inverse_binds) EXPECT_EQ(m, kIdentity);

    GltfBuilder wrong = skins_fixture(3, {{0, 1, 2}});
    // Two matrices are left for three joints. The shorter accessor still fits its view, so it
    // passes the reading checks and reaches the comparison of the two counts.
    testing::GltfBuilder::set(wrong.at("accessors", 0), "count", 2);
    EXPECT_EQ(load_error(wrong), "inverse-bindmatrices en joints verschillen");
}

TEST(GltfBody, RigidMeshNodesHangOnTheirNearestJointAncestor) {
    GltfBuilder b = testing::skinned_strip();
    const long mesh = triangle_mesh(b, {}, false);
    // A prop under tip, moved 2 m along x and mirrored; and one at the top level.
    const long prop = b.add("nodes", testing::object({{"mesh", mesh}, {"translation", testing::floats({2, 0, 0})},
                                                      {"scale", testing::floats({-1, 1, 1})}}));
    // The prop becomes a child of the tip only now, because its node number is known only after it
    // has been added.
    testing::GltfBuilder::set(b.at("nodes", 1), "children", testing::ints({prop}));
    b.add("nodes", testing::object({{"mesh", mesh}, {"translation", testing::floats({0, 0, 5})}}));
    const Result<PreviewCharacter> body = load_glb(b);
    ASSERT_TRUE(body.ok()) << body.error();
    expect_invariants(*body);
    // Six strip vertices and two triangles of three. The strip, the prop and the top-level
    // triangle follow each other in node order, so the prop starts at vertex 6 and the last
    // triangle at vertex 9.
    ASSERT_EQ(body->positions.size(), 12u);
    ASSERT_EQ(body->surfaces.size(), 3u);

    // At rest the prop sits where its transform puts it: T(0,1,0)·T(2,0,0)·S(-1,1,1).
    EXPECT_EQ(body->joint_indices[6], (std::array<std::uint16_t, 4>{1, 0, 0, 0}));
    // A rigid mesh has no weights in the file. Full weight on one joint makes it follow that joint
    // through the normal skinning path.
    EXPECT_EQ(body->weights[6], (Vec4{1, 0, 0, 0}));
    // Vertex (1,0,0) is mirrored to (-1,0,0), moved by 2 to (1,0,0) and lifted with the tip to
    // (1,1,0). The positions are stored in the rest pose of the whole body, so the inverse bind
    // can take them back to the joint.
    const Vec3 expected[] = {{2, 1, 0}, {1, 1, 0}, {2, 2, 0}};
    for (int v = 0; v < 3; ++v) {
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(body->positions[6 + v][k], expected[v][k], kEps);
    }
    // Mirrored: the winding of its triangle is swapped; the skinned strip's never.
    const std::size_t first = body->surfaces[1].first_index;
    // Mirroring turns a triangle's front to the back. Swapping the last two indices turns 6, 7, 8
    // into 6, 8, 7 and restores its facing. The vertices themselves keep their order, which is why
    // the positions above need no reordering.
    EXPECT_EQ((std::vector<std::uint32_t>(body->indices.begin() + first, body->indices.begin() + first + 3)),
              (std::vector<std::uint32_t>{6, 8, 7}));
    EXPECT_EQ(body->indices[1], 1u);

    // The top-level node has no joint ancestor: joint 0.
    EXPECT_EQ(body->joint_indices[9][0], 0);
    EXPECT_NEAR(body->positions[9][2], 5.0f, kEps);
}

// ---- Primitives ----------------------------------------------------------------------

TEST(GltfBody, PrimitiveRules) {
    const struct {
        const char* what;
        void (*mutate)(GltfBuilder&);
        // Every refusal has a message of its own here. The cases start from the skinned fixture,
        // so these are the rules of the skinned path; the static path has its own table further
        // down.
        const char* error;  // null: loads
    } cases[] = {
        {"triangle strip", [](GltfBuilder& b) { testing::GltfBuilder::set(primitive(b), "mode", 5); },
         "live/productie ondersteunt alleen driehoekprimitieven"},
        {"triangle fan", [](GltfBuilder& b) { testing::GltfBuilder::set(primitive(b), "mode", 6); },
         "live/productie ondersteunt alleen driehoekprimitieven"},
        {"index out of range", [](GltfBuilder& b) { testing::GltfBuilder::set(primitive(b), "indices", b.u32({0, 1, 6})); },
         "glTF-primitive heeft indices buiten het vertexbereik"},
        {"partial triangle", [](GltfBuilder& b) { testing::GltfBuilder::set(primitive(b), "indices", b.u32({0, 1, 2, 3})); },
         "glTF-primitive heeft een onvolledige driehoek"},
        {"negative weight", [](GltfBuilder& b) {
             std::vector<float> w(24, 0.0f);
             w[0] = -0.5f;
             testing::GltfBuilder::set(attributes(b), "WEIGHTS_0", b.f32(w, "VEC4", 4));
         }, "glTF-primitive heeft ongeldige joints/gewichten"},
        {"negative zero weight", [](GltfBuilder& b) {
             std::vector<float> w(24, 0.0f);
             // Negative zero compares equal to zero, so the sign check must be a comparison and
             // not a look at the sign bit. The other weights are zero as well, so this case also
             // shows that vertices without any weight do not end the load.
             w[0] = -0.0f;
             testing::GltfBuilder::set(attributes(b), "WEIGHTS_0", b.f32(w, "VEC4", 4));
         }, nullptr},
        {"fewer joints than positions", [](GltfBuilder& b) {
             // Twenty numbers at four per vertex cover five of the six positions; reading on for
             // the sixth vertex would go past the end.
             testing::GltfBuilder::set(attributes(b), "JOINTS_0", b.u16(std::vector<std::uint16_t>(20, 0), "VEC4", 4));
         }, "glTF-primitive heeft ongeldige joints/gewichten"},
        {"fewer normals than positions", [](GltfBuilder& b) {
             testing::GltfBuilder::set(attributes(b), "NORMAL", b.f32(std::vector<float>(15, 1.0f), "VEC3", 3));
         }, "glTF-primitive heeft ongeldige normalen"},
        {"non-finite position", [](GltfBuilder& b) {
             std::vector<float> p(18, 0.0f);
             // Element 4 is the y of vertex 1. One infinite coordinate is enough to refuse the
             // primitive, since it would spread to everything calculated from the positions.
             p[4] = std::numeric_limits<float>::infinity();
             testing::GltfBuilder::set(attributes(b), "POSITION", b.f32(p, "VEC3", 3));
         }, "glTF-primitive heeft niet-eindige posities"},
        {"joint outside the skin", [](GltfBuilder& b) {
             std::vector<std::uint16_t> j(24, 0);
             // Element 4 is the first joint slot of vertex 1. The skin has joints 0 and 1, so 2 is
             // the first number outside it.
             j[4] = 2;
             testing::GltfBuilder::set(attributes(b), "JOINTS_0", b.u16(j, "VEC4", 4));
         }, "skinjoint buiten skin"},
        {"no positions at all", [](GltfBuilder& b) {
             // The attributes that go with the positions and the indices are removed as well.
             // Otherwise a mismatch in their counts or ranges could be reported first, and the
             // case would no longer show what happens when nothing is left to draw.
             erase(attributes(b), "POSITION");
             erase(attributes(b), "NORMAL");
             erase(attributes(b), "JOINTS_0");
             erase(attributes(b), "WEIGHTS_0");
             erase(primitive(b), "indices");
         }, "het glTF-bestand heeft geen tekenbare driehoeken"},
    };
    for (const auto& c : cases) {
        GltfBuilder b = testing::skinned_strip();
        c.mutate(b);
        const Result<PreviewCharacter> r = load_glb(b);
        if (c.error) {
            EXPECT_EQ(r.ok() ? "(loaded)" : r.error(), c.error) << c.what;
        } else {
            EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
        }
    }
}

TEST(GltfBody, MissingNormalsIndicesAndColoursGetDefaults) {
    GltfBuilder b = testing::skinned_strip();
    erase(attributes(b), "NORMAL");
    erase(primitive(b), "indices");
    // Normalised RGB bytes: alpha 1, values scaled to 0..1.
    testing::GltfBuilder::set(attributes(b), "COLOR_0",
                              b.u8(std::vector<std::uint8_t>{255, 0, 51, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                   "VEC3", 3, true));
    const Result<PreviewCharacter> body = load_glb(b);
    ASSERT_TRUE(body.ok()) << body.error();
    expect_invariants(*body);
    EXPECT_EQ(body->normals[0], (Vec3{0, 1, 0}));
    EXPECT_TRUE(body->surfaces[0].flat);
    EXPECT_FALSE(body->has_normals);
    // Without indices the vertices are taken in file order, three to a triangle, so six vertices
    // give two triangles instead of the strip's four.
    EXPECT_EQ(body->indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    // Blue is 51 in the file and 51 / 255 = 0.2. Without the scaling the value would be 51.
    EXPECT_NEAR(body->colors[0][2], 0.2f, kEps);
    EXPECT_EQ(body->colors[0][3], 1.0f);
}

// ---- Animations -----------------------------------------------------------------------

TEST(GltfBody, AnimationNamesNotesAndInvalidChannels) {
    GltfBuilder b = testing::skinned_strip();
    // The three names test three rules: a missing name and one of only whitespace are replaced by
    // the animation's number, while a name with text in it is kept exactly, spaces included.
    erase(b.at("animations", 0), "name");
    testing::GltfBuilder::set(b.at("animations", 1), "name", "  \t");
    testing::GltfBuilder::set(b.at("animations", 2), "name", " swing ");
    // Morph weights and an unreadable output are left out with a note.
    json::Value& channels = field(b.at("animations", 2), "channels");
    // Both members exist in the fixture, so this second lookup appends nothing to the animation
    // and the channels reference taken just before it stays usable.
    json::Value& samplers = field(b.at("animations", 2), "samplers");
    samplers.push_back(testing::object({{"input", 0}, {"output", b.f32({0.5f}, "SCALAR", 1)}}));
    // Accessor 999 does not exist. The additions become samplers 1 and 2, after the fixture's own
    // sampler 0, and the channels below refer to them by those numbers.
    samplers.push_back(testing::object({{"input", 0}, {"output", 999}}));
    channels.push_back(testing::object({{"sampler", 1}, {"target", testing::object({{"node", 2}, {"path", "weights"}})}}));
    channels.push_back(testing::object({{"sampler", 2}, {"target", testing::object({{"node", 1}, {"path", "scale"}})}}));
    const Result<PreviewCharacter> body = load_glb(b);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body->clips[0].name, "animatie 0");
    EXPECT_EQ(body->clips[1].name, "animatie 1");
    EXPECT_EQ(body->clips[2].name, " swing ");
    // Only the original channel remains. The clip itself loads, and each dropped channel leaves a
    // note in channel order, so a user can see why part of an animation does not move.
    EXPECT_EQ(body->clips[2].channels.size(), 1u);
    EXPECT_EQ(body->clips[2].notes, (std::vector<std::string>{"node 2: morph-target-gewichten (niet ondersteund)",
                                                              "node 1: geen uitvoerwaarden"}));

    // A rotation channel with a wrong value count ends the load.
    GltfBuilder bad = testing::skinned_strip();
    // Twelve floats are three rotations for two keyframes, where 2 × 4 = 8 values are expected.
    // The data is readable but contradicts itself, and that refuses the file instead of leaving a
    // note.
    testing::GltfBuilder::set(field(bad.at("animations", 0), "samplers").items[0], "output",
                              bad.f32({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, "VEC4", 4));
    EXPECT_EQ(load_error(bad), "animatie 'bend': ongeldig kanaal op node 1: 12 waarden voor 2 keyframes (verwacht 4 per key)");
    erase(bad.at("animations", 0), "name");
    // Inside an error an unnamed animation is called 'naamloos', not by the number it would get as
    // a clip name.
    EXPECT_EQ(load_error(bad), "animatie 'naamloos': ongeldig kanaal op node 1: 12 waarden voor 2 keyframes (verwacht 4 per key)");
}

// ---- Static bodies --------------------------------------------------------------------

// The strip's mesh node without its skin: a file without any skin.
void drop_skin(GltfBuilder& b) {
    // Both sides have to go: the list of skins and the node's reference to it. With only the list
    // gone, the node would name a missing skin and the file would be refused.
    b.drop("skins");
    erase(b.at("nodes", 2), "skin");
}

GltfBuilder unskinned_strip() {
    GltfBuilder b = testing::skinned_strip();
    drop_skin(b);
    return b;
}

TEST(GltfBody, AFileWithoutSkinBecomesAStaticBody) {
    GltfBuilder b = unskinned_strip();
    testing::GltfBuilder::set(b.at("nodes", 2), "translation", testing::floats({0, 0, 3}));
    const Result<PreviewCharacter> body = load_glb(b);
    ASSERT_TRUE(body.ok()) << body.error();
    expect_invariants(*body);
    ASSERT_NE(body->rig.as_static(), nullptr);
    EXPECT_EQ(body->rig.as_static()->kind, "glTF");
    // The note counts the animations that were dropped, so the user learns that the file had
    // movement that is not shown.
    EXPECT_EQ(body->rig.as_static()->note, "glTF zonder skin: statische pose; 3 animatie(s) niet toegepast (geen skeleton)");
    EXPECT_TRUE(body->clips.empty());
    // All node transforms are already worked into the vertices, so a static body keeps no node
    // tree and no clips.
    EXPECT_TRUE(body->nodes.empty());
    EXPECT_EQ(body->positions[0][2], 3.0f);  // baked into world space
    EXPECT_EQ(body->weights[0], (Vec4{1, 0, 0, 0}));

    b.drop("animations");
    // With neither a scene list nor a default scene the loader must still find the mesh node. The
    // note also takes its other form, because there are no animations left to count.
    b.drop("scenes");
    b.drop("scene");
    const Result<PreviewCharacter> no_anims = load_glb(b);
    ASSERT_TRUE(no_anims.ok()) << no_anims.error();
    EXPECT_EQ(no_anims->rig.as_static()->note, "glTF zonder skin: statische pose, geen skeleton of animaties");
}

TEST(GltfBody, StaticWalkRules) {
    // The static path walks the tree from the scene's roots, which gives errors of its own. With
    // only node 0 as root the mesh on node 2 is not reached; a node that lists itself would keep
    // the walk going forever; and a scale of 0 on one axis leaves a transform that cannot be
    // inverted.
    const struct {
        const char* what;
        void (*mutate)(GltfBuilder&);
        const char* error;
    } cases[] = {
        {"no mesh in the scene", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("scenes", 0), "nodes", testing::ints({0})); },
         "statisch glTF-lichaam heeft geen tekenbare driehoeken"},
        {"a node that is its own child", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("nodes", 1), "children", testing::ints({1})); },
         "glTF-nodehiërarchie bevat een cyclus"},
        {"a scene root outside the tree", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("scenes", 0), "nodes", testing::ints({2, 9})); },
         "ongeldige glTF-node"},
        {"a flattened node", [](GltfBuilder& b) { testing::GltfBuilder::set(b.at("nodes", 2), "scale", testing::floats({1, 0, 1})); },
         "glTF-node heeft een singuliere transformatie"},
        {"a partial triangle", [](GltfBuilder& b) { testing::GltfBuilder::set(primitive(b), "indices", b.u32({0, 1, 2, 3})); },
         "glTF-primitive heeft een onvolledige driehoek"},
    };
    for (const auto& c : cases) {
        GltfBuilder b = unskinned_strip();
        c.mutate(b);
        EXPECT_EQ(load_error(b), c.error) << c.what;
    }
}

TEST(GltfBody, StaticMirroredNodesSwapWindingAndTintIsTheFirstSurface) {
    GltfBuilder b = unskinned_strip();
    testing::GltfBuilder::set(b.at("nodes", 2), "scale", testing::floats({1, 1, -1}));
    b.add("materials", testing::object({{"pbrMetallicRoughness", testing::object({{"baseColorFactor", testing::floats({1, 0, 0, 1})}})}}));
    testing::GltfBuilder::set(primitive(b), "material", 0);
    // A second mesh node with its own colour: the tint stays the first surface's.
    const long mesh = triangle_mesh(b, {}, false);
    b.add("materials", testing::object({{"pbrMetallicRoughness", testing::object({{"baseColorFactor", testing::floats({0, 0, 1, 1})}})}}));
    testing::GltfBuilder::set(primitive(b, mesh), "material", 1);
    const long node = b.add("nodes", testing::object({{"mesh", mesh}}));
    // The static walk starts at the scene's roots, so the new node must be listed to be drawn.
    // Node 2 comes before it, and that order decides which surface is first and gives the tint.
    testing::GltfBuilder::set(b.at("scenes", 0), "nodes", testing::ints({0, 2, node}));
    const Result<PreviewCharacter> body = load_glb(b);
    ASSERT_TRUE(body.ok()) << body.error();
    // The strip's first triangle is 0, 1, 3 in the file. A scale of -1 along z mirrors it, so the
    // last two indices are swapped, as for rigid parts of a skinned body.
    EXPECT_EQ((std::vector<std::uint32_t>(body->indices.begin(), body->indices.begin() + 3)),
              (std::vector<std::uint32_t>{0, 3, 1}));
    EXPECT_EQ(body->tint, (Vec4{1, 0, 0, 1}));
    // The normal pointed along +z and turns over with the geometry. It has to agree with the
    // swapped winding, or the surface would be lit from the wrong side.
    EXPECT_EQ(body->normals[0][2], -1.0f);
}

// ---- Materials and textures --------------------------------------------------------------

// The strip with material 0 on its primitive and two texture-coordinate sets.
GltfBuilder textured_strip(json::Value material) {
    GltfBuilder b = testing::skinned_strip();
    // Set 0 gives the vertices different coordinates and set 1 gives 0.5 everywhere. A test can
    // tell from a single vertex which set the loader has read.
    testing::GltfBuilder::set(attributes(b), "TEXCOORD_0", b.f32({0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0}, "VEC2", 2));
    testing::GltfBuilder::set(attributes(b), "TEXCOORD_1", b.f32(std::vector<float>(12, 0.5f), "VEC2", 2));
    b.add("materials", std::move(material));
    testing::GltfBuilder::set(primitive(b), "material", 0);
    return b;
}

json::Value texture_info(long texture, long tex_coord = 0) {
    // The same shape serves as a base colour texture and as a specular texture; tex_coord chooses
    // the TEXCOORD set it is laid out on.
    return testing::object({{"index", texture}, {"texCoord", tex_coord}});
}
json::Value base_color(json::Value info) {
    return testing::object({{"pbrMetallicRoughness", testing::object({{"baseColorTexture", std::move(info)}})}});
}

TEST(GltfBody, AlbedoTexturesDecodeToRgba) {
    // The third argument of png is the PNG colour type and the fourth the bit depth. Every
    // accepted form ends up as four bytes per pixel, with grey copied into three channels and a
    // missing alpha set to 255. The 2049 and 2048 rows lie on either side of the size limit.
    const struct {
        const char* what;
        std::string png;
        const char* error;
        std::vector<std::uint8_t> first_pixel;
    } cases[] = {
        {"grey", testing::png(2, 1, 0, 8, "\x40\x80"), nullptr, {0x40, 0x40, 0x40, 255}},
        {"grey and alpha", testing::png(1, 1, 4, 8, "\x40\x10"), nullptr, {0x40, 0x40, 0x40, 0x10}},
        {"rgb", testing::png(1, 1, 2, 8, "\x01\x02\x03"), nullptr, {1, 2, 3, 255}},
        {"rgba", testing::png(1, 1, 6, 8, std::string("\x01\x02\x03\x04")), nullptr, {1, 2, 3, 4}},
        {"16-bit", testing::png(1, 1, 0, 16, std::string("\x01\x02", 2)), "bodytexture moet 8-bit zijn", {}},
        {"2049 wide", testing::png(2049, 16, 0, 8, std::string(2049 * 16, '\0')), "bodytexture groter dan 2048×2048", {}},
        {"2048 square", testing::png(2048, 2048, 0, 8, std::string(2048 * 2048, '\0')), nullptr, {0, 0, 0, 255}},
        {"jpeg", testing::jpeg_8x8(), nullptr, {200, 100, 50, 255}},
        {"truncated jpeg", testing::jpeg_8x8().substr(0, 626), "bodytexture kan niet worden gedecodeerd: ", {}},
    };
    for (const auto& c : cases) {
        GltfBuilder b = testing::skinned_strip();
        const long tex = b.texture_from_png(c.png);
        b.add("materials", base_color(texture_info(tex)));
        testing::GltfBuilder::set(primitive(b), "material", 0);
        const Result<PreviewCharacter> body = load_glb(b);
        if (c.error) {
            // A decoder's refusal is named by the message's start; its own text follows.
            const std::string error = body.ok() ? "(loaded)" : body.error();
            // Only as many characters as the expected text has are compared. An error that is
            // shorter gives a shorter piece and so fails without reading past its end.
            EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error) << c.what << ": " << error;
            continue;
        }
        ASSERT_TRUE(body.ok()) << c.what << ": " << body.error();
        const equipment::SharedTexture& albedo = body->surfaces[0].albedo;
        ASSERT_TRUE(albedo) << c.what;
        EXPECT_EQ(std::vector<std::uint8_t>(albedo->rgba.begin(), albedo->rgba.begin() + 4), c.first_pixel) << c.what;
        // The width is widened before the multiplication, so the product is calculated in size_t.
        EXPECT_EQ(albedo->rgba.size(), std::size_t{albedo->width} * albedo->height * 4);
        // The hash is taken over the decoded pixels and not over the PNG or JPEG bytes.
        EXPECT_EQ(albedo->hash, equipment::texture_hash(albedo->rgba));
    }

    GltfBuilder missing = testing::skinned_strip();
    missing.add("materials", base_color(texture_info(5)));
    testing::GltfBuilder::set(primitive(missing), "material", 0);
    // A material that names a texture outside the list has a message of its own, unlike the other
    // broken references, which end in the general refusal.
    EXPECT_EQ(load_error(missing), "ontbrekende bodytexture");
}

TEST(GltfBody, AnImageIsDecodedOncePerDocumentWhicheverImagesNameItsBytes) {
    // Three primitives show one image as albedo, one of them also as mask.
    GltfBuilder b = testing::skinned_strip();
    const long tex = b.texture_from_png(testing::png(1, 1, 6, 8, std::string("\x01\x02\x03\x04")));
    json::Value material = base_color(texture_info(tex));
    material.push("extensions", testing::object({{"KHR_materials_specular",
                                                  testing::object({{"specularTexture", texture_info(tex)}})}}));
    b.add("materials", std::move(material));
    json::Value& primitives = field(b.at("meshes", 0), "primitives");
    testing::GltfBuilder::set(primitives.items[0], "material", 0);
    primitives.push_back(primitives.items[0]);
    primitives.push_back(primitives.items[0]);
    // A fourth shows another image of the same buffer view: the same bytes.
    const auto view = static_cast<long>(field(b.at("images", 0), "bufferView").uint);
    const long image = b.add("images", testing::object({{"bufferView", view}, {"mimeType", "image/png"}}));
    const long texture = b.add("textures", testing::object({{"source", image}}));
    const long other = b.add("materials", base_color(texture_info(texture)));
    primitives.push_back(primitives.items[0]);
    // The copied primitive still names material 0, so it has to be changed to the new material,
    // which has a colour texture and no mask.
    testing::GltfBuilder::set(primitives.items[3], "material", other);
    const Result<PreviewCharacter> body = load_glb(b);
    ASSERT_TRUE(body.ok()) << body.error();
    ASSERT_EQ(body->surfaces.size(), 4u);
    // Compares pointers and not pixels: equal pixels would also come from decoding twice, while
    // one address proves that the result is shared.
    for (const BodySurface& surface : body->surfaces) EXPECT_EQ(surface.albedo.get(), body->surfaces[0].albedo.get());
    // Stops at three because the fourth surface has no mask at all.
    for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(body->surfaces[s].shiny.get(), body->surfaces[0].shiny.get());
    // Colour and mask come from the same image but hold different pixels. The colour keeps 1, 2,
    // 3, 4, while the mask is made from the strength in the alpha channel, so one texture cannot
    // serve both.
    EXPECT_NE(body->surfaces[0].albedo.get(), body->surfaces[0].shiny.get());
}

TEST(GltfBody, TexturesAreBoundTogetherBeforeAnyIsDecoded) {
    // Each 2048×2048 image is 4 Mpx per decoding use: as colour and as mask
    // an image counts twice; equal bytes count once wherever they are kept;
    // a normal map is never decoded. Eight uses fill the bound.
    using testing::ImageStore;
    using testing::TexturedMaterial;
    const auto images = [](std::size_t count, bool distinct) {
        std::vector<std::string> out;
        // When the images need not differ they all get the same seed, which gives separate copies
        // with equal bytes; that is what the sharing cases need.
        for (std::size_t i = 0; i < count; ++i) out.push_back(testing::png_2048(distinct ? static_cast<unsigned>(i) : 0));
        return out;
    };
    const auto each = [](std::size_t count, auto&& use) {
        std::vector<TexturedMaterial> out(count);
        // Makes one material per index and lets the callback fill in which image it uses, so each
        // case can state its use of images as a rule.
        for (std::size_t i = 0; i < count; ++i) use(out[i], i);
        return out;
    };
    const auto colour = [](TexturedMaterial& m, std::size_t i) { m.colour = i; };
    const auto colour_and_mask = [](TexturedMaterial& m, std::size_t i) { m.colour = m.mask = i; };
    // The limit is 8 × 2048 × 2048 = 33554432 pixels. Nine uses make 37748736 pixels, and at four
    // bytes each that is 144 MiB; five images as colour and as mask count as ten uses, 41943040
    // pixels and 160 MiB.
    const std::string over = "glTF-bestand '{}' heeft textures van samen meer dan 33554432 pixels ({} pixels, {} MiB als "
                             "RGBA; de grootste: {})";
    const struct {
        const char* what;
        testing::ModelFiles files;
        std::string refusal;  // empty: read
        bool shared;          // every image holds the one copy of the bytes
    } cases[] = {
        {"eight distinct images", textured_triangles(images(8, true), each(8, colour), ImageStore::ViewEach), "", false},
        {"nine distinct images", textured_triangles(images(9, true), each(9, colour), ImageStore::ViewEach),
         fmt::format(fmt::runtime(over), "body.glb", 37748736, 144, "'#0' 2048×2048, '#1' 2048×2048, '#2' 2048×2048"),
         false},
        {"nine views of equal copies", textured_triangles(images(9, false), each(9, colour), ImageStore::ViewEach), "",
         true},
        {"200 images of one view", textured_triangles(images(200, false), each(200, colour), ImageStore::OneView), "",
         true},
        {"nine equal side files", textured_triangles(images(9, false), each(9, colour), ImageStore::FileEach), "", true},
        {"nine equal data URIs", textured_triangles(images(9, false), each(9, colour), ImageStore::DataUriEach), "",
         true},
        {"eight colour images and a mask of its own",
         textured_triangles(images(9, true),
                            each(9,
                                 [](TexturedMaterial& m, std::size_t i) {
                                     // Materials 0 to 7 use their image as colour and the ninth
                                     // uses its image only as a mask. That is nine uses, so a mask
                                     // must count towards the total just as a colour does.
                                     if (i < 8) m.colour = i;
                                     else m.mask = i;
                                 }),
                            ImageStore::FileEach),
         fmt::format(fmt::runtime(over), "body.gltf", 37748736, 144,
                     "'image0.png' 2048×2048, 'image1.png' 2048×2048, 'image2.png' 2048×2048"),
         false},
        {"four images as colour and as mask", textured_triangles(images(4, true), each(4, colour_and_mask), ImageStore::ViewEach),
         "", false},
        // The refusal names the model's whole total, not where counting crossed the limit.
        {"five images as colour and as mask", textured_triangles(images(5, true), each(5, colour_and_mask), ImageStore::ViewEach),
         fmt::format(fmt::runtime(over), "body.glb", 41943040, 160, "'#0' 2048×2048, '#1' 2048×2048, '#2' 2048×2048"),
         false},
        {"eight colour images and normal maps of their own",
         textured_triangles(images(16, true),
                            each(8,
                                 [](TexturedMaterial& m, std::size_t i) {
                                     m.colour = i;
                                     // Images 8 to 15 are normal maps. All sixteen images together
                                     // would be twice the limit, so this loads only because normal
                                     // maps are left out of the count.
                                     m.normal = 8 + i;
                                 }),
                            ImageStore::ViewEach),
         "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // GLB data begins with the letters glTF and the text form does not, so the contents decide
        // the file name. The refusals quote that name.
        const std::string name = c.files.model.starts_with("glTF") ? "body.glb" : "body.gltf";
        testing::write_file(dir / name, c.files.model);
        for (const auto& [file, bytes] : c.files.side_files) testing::write_file(dir / file, bytes);
        // Only the import step runs. The total must be refused here, before the later conversion
        // would start to decode the images and use the memory.
        const Result<GltfDocument> doc = gltf_import_guarded(dir / name);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(doc.ok());
            EXPECT_EQ(doc.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(doc.ok()) << doc.error();
        for (const GltfImage& image : doc->images) {
            // With sharing every image equals the first. Without it only the first image may, and
            // the second half of the condition covers that comparison of an image with itself.
            EXPECT_EQ(image.encoded == doc->images[0].encoded, c.shared || &image == &doc->images[0]);
        }
    }
}

TEST(GltfBody, SpecularMaskIsUsedOnlyOnTheBaseColourSet) {
    const std::string rgba = testing::png(1, 1, 6, 8, std::string("\x10\x20\x30\x99"));
    const std::string rgb = testing::png(1, 1, 2, 8, "\x10\x20\x30");
    const struct {
        const std::string* png;
        long specular_set;
        float factor;
        int mask;     // grey value of the shiny texture; -1: none
        float specular;
    } cases[] = {
        {&rgba, 0, 0.4f, 0x99, 0.4f},  // alpha carries the strength
        {&rgb, 0, 1.5f, 255, 1.0f},    // no alpha: full strength; factor clamped
        {&rgba, 1, 0.4f, -1, 0.4f},    // another set: ignored
    };
    for (const auto& c : cases) {
        // Each case builds a model with two textures: a plain one for colour and the one under
        // test for the mask.
        GltfBuilder b = testing::skinned_strip();
        const long albedo = b.texture_from_png(rgb);
        const long shiny = b.texture_from_png(*c.png);
        json::Value material = base_color(texture_info(albedo));
        material.push("extensions", testing::object({{"KHR_materials_specular",
                                                      testing::object({{"specularFactor", c.factor},
                                                                       {"specularTexture", texture_info(shiny, c.specular_set)}})}}));
        b.add("materials", material);
        testing::GltfBuilder::set(primitive(b), "material", 0);
        // The second set really exists, so in the third case the mask is left out because it uses
        // another set than the base colour and not because its coordinates are missing.
        testing::GltfBuilder::set(attributes(b), "TEXCOORD_1", b.f32(std::vector<float>(12, 0.5f), "VEC2", 2));
        const Result<PreviewCharacter> body = load_glb(b);
        ASSERT_TRUE(body.ok()) << body.error();
        const BodySurface& s = body->surfaces[0];
        // The factor survives even when the mask is ignored: the third case has no shiny texture
        // and still a specular of 0.4.
        EXPECT_NEAR(s.specular, c.specular, kEps);
        if (c.mask < 0) {
            EXPECT_FALSE(s.shiny);
        } else {
            ASSERT_TRUE(s.shiny);
            // The strength goes into all three colour channels and alpha becomes 255. For the
            // first case 0x99 gives 153, 153, 153, 255.
            EXPECT_EQ(s.shiny->rgba, (std::vector<std::uint8_t>{std::uint8_t(c.mask), std::uint8_t(c.mask), std::uint8_t(c.mask), 255}));
        }
    }
}

TEST(GltfBody, AlphaModesSidednessAndTextureTransform) {
    // A MASK material without a cutoff gets 0.5, the glTF default. A cutoff given with OPAQUE has
    // no effect, so 0.25 in the third row still ends as 0.001.
    const struct {
        json::Value material;
        float cutoff;
        bool blend;
        bool double_sided;
    } cases[] = {
        {testing::object({{"alphaMode", "MASK"}}), 0.5f, false, false},
        {testing::object({{"alphaMode", "MASK"}, {"alphaCutoff", 0.25f}, {"doubleSided", true}}), 0.25f, false, true},
        {testing::object({{"alphaMode", "OPAQUE"}, {"alphaCutoff", 0.25f}, {"doubleSided", false}}), 0.001f, false, false},
        {testing::object({{"alphaMode", "BLEND"}, {"doubleSided", true}}), 0.001f, true, true},
    };
    for (const auto& c : cases) {
        // A static body keeps the cutoff and the sidedness, never blending.
        for (bool skinned : {true, false}) {
            GltfBuilder b = textured_strip(c.material);
            if (!skinned) drop_skin(b);
            const Result<PreviewCharacter> body = load_glb(b);
            ASSERT_TRUE(body.ok()) << body.error();
            EXPECT_EQ(body->rig.is_skinned(), skinned);
            EXPECT_EQ(body->surfaces[0].alpha_cutoff, c.cutoff);
            EXPECT_EQ(body->surfaces[0].blend, skinned && c.blend);
            EXPECT_EQ(body->surfaces[0].double_sided, c.double_sided) << (skinned ? "skinned" : "static");
        }
    }

    // Offset (0.5, 0.25), scale (2, 3), no rotation, on set 1 by the transform.
    GltfBuilder b = textured_strip(json::Value::object());
    const long tex = b.texture_from_png(testing::png(1, 1, 0, 8, "\x80"));
    // The texture itself asks for set 0 while its transform asks for set 1, and the transform must
    // win.
    json::Value info = texture_info(tex, 0);
    info.push("extensions", testing::object({{"KHR_texture_transform",
                                              testing::object({{"offset", testing::floats({0.5f, 0.25f})},
                                                               {"scale", testing::floats({2, 3})},
                                                               {"texCoord", 1}})}}));
    // The material was added empty, because the texture number is known only once the builder
    // exists; the real one replaces it at the same index.
    b.at("materials", 0) = base_color(info);
    const Result<PreviewCharacter> body = load_glb(b);
    ASSERT_TRUE(body.ok()) << body.error();
    // Set 1 holds 0.5, so u = 2 × 0.5 + 0.5 = 1.5 and v = 3 × 0.5 + 0.25 = 1.75. Scaling comes
    // before the offset. With set 0, whose first vertex is (0, 0), the result would be only the
    // offset.
    EXPECT_NEAR(body->uvs[0][0], 2 * 0.5f + 0.5f, kEps);
    EXPECT_NEAR(body->uvs[0][1], 3 * 0.5f + 0.25f, kEps);

    // With rotation 90 degrees on set 0: (u, v) -> (v, -u).
    GltfBuilder r = textured_strip(json::Value::object());
    const long tex2 = r.texture_from_png(testing::png(1, 1, 0, 8, "\x80"));
    json::Value rotated = texture_info(tex2, 0);
    rotated.push("extensions", testing::object({{"KHR_texture_transform", testing::object({{"rotation", 1.5707964f}})}}));
    r.at("materials", 0) = base_color(rotated);
    const Result<PreviewCharacter> turned = load_glb(r);
    ASSERT_TRUE(turned.ok()) << turned.error();
    // Uses vertex 1, because vertex 0 lies at the origin, where a rotation changes nothing.
    EXPECT_NEAR(turned->uvs[1][0], 0.0f, kEps);   // (1, 0) -> (0, -1)
    EXPECT_NEAR(turned->uvs[1][1], -1.0f, kEps);
}

// ---- Real models ---------------------------------------------------------------------------

bool finite_and_bounded(const Mat4& m, float bound) {
    // A broad check for poses whose exact value is not known: it catches NaN, infinities and
    // matrices that grow out of control.
    return std::all_of(m.begin(), m.end(), [&](float v) { return std::isfinite(v) && std::fabs(v) <= bound; });
}

TEST(GltfBody, ThirdPartyModelsLoadAndSample) {
    VTR_REQUIRE_TESTDATA("gltf/RiggedSimple.glb", "gltf/rigged_figure.glb", "gltf/greenman.glb", "gltf/quad_skin.glb",
                         "gltf/simple_skin.gltf", "gltf/BoxAnimated.glb", "gltf/greenman_hat.glb");
    // Models from the shared test data (Cesium sample models under CC BY 4.0,
    // greenman under CC0, simple_skin and quad_skin under BSD-3).
    const struct {
        // Each row lists what the file must give: the number of merged joints and the clip names
        // in file order. Unnamed animations appear with their replacement name, and the static
        // models expect no joints and no clips.
        const char* file;
        bool skinned;
        std::size_t joints;
        std::vector<std::string> clips;
        bool rest_is_bind;  // the file's inverse binds undo its rest pose
    } models[] = {
        {"gltf/RiggedSimple.glb", true, 4, {"Anim_0_Armature"}, true},
        {"gltf/rigged_figure.glb", true, 19, {"animatie 0"}, false},
        {"gltf/greenman.glb", true, 12, {"0_pose", "1_idle", "2_move", "3_attack"}, true},
        {"gltf/quad_skin.glb", true, 10, {}, false},
        {"gltf/simple_skin.gltf", true, 2, {"animatie 0"}, false},
        {"gltf/BoxAnimated.glb", false, 0, {}, false},
        {"gltf/greenman_hat.glb", false, 0, {}, false},
    };
    for (const auto& m : models) {
        SCOPED_TRACE(m.file);
        const Result<PreviewCharacter> body = load_gltf_file(vtr::testing::require_testdata(m.file));
        ASSERT_TRUE(body.ok()) << body.error();
        expect_invariants(*body);
        EXPECT_EQ(body->rig.is_skinned(), m.skinned);
        EXPECT_EQ(body->joints.size(), m.joints);
        std::vector<std::string> names;
        for (const PreviewClip& c : body->clips) names.push_back(c.name);
        EXPECT_EQ(names, m.clips);
        EXPECT_FALSE(body->indices.empty());

        if (m.rest_is_bind) {
            // No clip has this name, so the rest pose is sampled. Where the inverse binds undo
            // that pose every matrix is the identity; the wider tolerance leaves room for rounding
            // in the files.
            for (const Mat4& s : sample_skin_matrices(*body, "(rest)", 0.0f)) expect_mat_near(s, kIdentity, 1e-3f);
        }
        for (const PreviewClip& clip : body->clips) {
            EXPECT_GT(clip.duration, 0.0f) << clip.name;
            // The times cover the start, two points inside the clip, the exact end, a moment past
            // the end and one before zero, so wrapping is tried in both directions.
            for (float t : {0.0f, 0.1f, clip.duration * 0.37f, clip.duration * 0.5f, clip.duration, clip.duration * 1.7f, -0.3f}) {
                const std::vector<Mat4> palette = sample_skin_matrices(*body, clip.name, t);
                ASSERT_EQ(palette.size(), body->joints.size());
                for (const Mat4& s : palette) EXPECT_TRUE(finite_and_bounded(s, 1e4f)) << clip.name << " at " << t;
            }
        }
    }
}

TEST(GltfBody, MatrixNodesAreDecomposedIntoTheSameTransform) {
    VTR_REQUIRE_TESTDATA("gltf/quad_skin.glb");
    // quad_skin gives every node as a matrix; at rest each joint's palette
    // entry is the armature's own transform, a 90-degree turn about x with a
    // scale of 100 (computed independently from the file's matrices).
    const Result<PreviewCharacter> body = load_gltf_file(vtr::testing::require_testdata("gltf/quad_skin.glb"));
    ASSERT_TRUE(body.ok()) << body.error();
    // Stored by column: y goes to -100 along z and z goes to +100 along y. Every joint must give
    // this same matrix, so an error in splitting a node's matrix into its parts would show at
    // once.
    const Mat4 armature = {100, 0, 0, 0, 0, 0, -100, 0, 0, 100, 0, 0, 0, 0, 0, 1};
    for (const Mat4& m : sample_skin_matrices(*body, "", 0.0f)) expect_mat_near(m, armature, 1e-3f);
}

TEST(GltfBody, EveryInfluenceSetIsReadAndTheFourLargestKeepTheWholeWeight) {
    VTR_REQUIRE_TESTDATA("gltf/quad_skin.glb");
    // quad_skin (BSD-3) spreads each vertex over JOINTS_0..2 / WEIGHTS_0..2;
    // set 0 alone holds as little as 62.5 % of a vertex's weight.
    const Result<PreviewCharacter> body = load_gltf_file(vtr::testing::require_testdata("gltf/quad_skin.glb"));
    ASSERT_TRUE(body.ok()) << body.error();
    ASSERT_EQ(body->weights.size(), 4u);
    // Up to twelve influences per vertex are brought down to four. The sum must still be 1, or the
    // vertex would shrink towards the origin, so the share of the dropped ones is spread over
    // those kept. The order from large to small shows that the largest were chosen.
    for (std::size_t v = 0; v < body->weights.size(); ++v) {
        const Vec4& w = body->weights[v];
        EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0f, 1e-6f) << "vertex " << v;
        EXPECT_TRUE(w[0] >= w[1] && w[1] >= w[2] && w[2] >= w[3]) << "vertex " << v;
        for (std::uint16_t j : body->joint_indices[v]) EXPECT_LT(j, body->joints.size()) << "vertex " << v;
    }
}

TEST(GltfBody, GreenmanKeepsItsTextureSocketsAndClipLengths) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb", "gltf/greenman_hat.glb");
    const Result<PreviewCharacter> body = load_gltf_file(vtr::testing::require_testdata("gltf/greenman.glb"));
    ASSERT_TRUE(body.ok()) << body.error();
    ASSERT_EQ(body->surfaces.size(), 1u);
    ASSERT_TRUE(body->surfaces[0].albedo);
    EXPECT_GT(body->surfaces[0].albedo->width, 0u);
    EXPECT_EQ(body->indices.size(), 356u * 3);
    // The sockets are looked up among the nodes and not among the joint names: attaching a hat or
    // a weapon needs the named node with its place in the tree.
    for (const char* socket : {"socket_hat", "socket_hand_L", "socket_hand_R"}) {
        EXPECT_TRUE(std::any_of(body->nodes.begin(), body->nodes.end(), [&](const SceneNode& n) { return n.name == socket; }))
            << socket;
    }
    // Clip lengths are compared to within a hundredth of a second, since the expected values are
    // rounded.
    EXPECT_NEAR(clip_duration(*body, "1_idle"), 2.5f, 0.01f);
    EXPECT_NEAR(clip_duration(*body, "2_move"), 1.25f, 0.01f);
    EXPECT_NEAR(clip_duration(*body, "3_attack"), 0.83f, 0.01f);

    const Result<PreviewCharacter> hat = load_gltf_file(vtr::testing::require_testdata("gltf/greenman_hat.glb"));
    ASSERT_TRUE(hat.ok()) << hat.error();
    // The hat has no skin and so takes the static path, which must keep every triangle and its
    // texture just as the skinned path does.
    EXPECT_EQ(hat->indices.size(), 80u * 3);
    ASSERT_TRUE(hat->surfaces[0].albedo);
}

}  // namespace
}  // namespace vtr::preview
