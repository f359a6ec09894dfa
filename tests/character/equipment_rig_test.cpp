// Tests of skinned part import, bone-name matching and bone linking.
#include "character/equipment_rig.hpp"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/equipment.hpp"
#include "character/fbx_fixture.hpp"
#include "character/gltf_fixture.hpp"
#include "character/layers.hpp"
#include "character/matrix_checks.hpp"
#include "character/preview.hpp"
#include "support/testdata.hpp"

namespace vtr {
namespace {

namespace fs = std::filesystem;
namespace ft = testing::fbx_text;
using equipment::Attachment;
using equipment::Preset;
using equipment_rig::BoneLink;
using equipment_rig::NormalizedName;
using equipment_rig::Side;
using preview::Mat4;
using preview::PreviewCharacter;
using preview::Vec3;
using testing::GltfBuilder;
using testing::TempDir;
using testing::floats;
using testing::ints;
using testing::object;

// ---- Fixtures ---------------------------------------------------------------------

Preset empty_preset() {
    // The name has to satisfy the importer's naming rule, because a bad name makes import_skinned
    // fail before anything else about the part matters; "Bad Name" in
    // FailuresLeaveThePresetUnchanged shows that refusal.
    Preset p;
    p.name = "kit";
    p.applies = {true, true};
    return p;
}

using testing::apply;
using testing::expect_mat_near;
using testing::translation;

// One primitive of a skinned glTF mesh.
struct Primitive {
    std::vector<float> positions;          // x, y, z per vertex
    std::vector<std::uint16_t> joints;     // four per vertex
    std::vector<float> weights;            // four per vertex
    std::vector<float> uvs;                // two per vertex; empty for none
    std::vector<std::uint16_t> indices;
    // A negative value means that add_mesh leaves the material property out of the primitive.
    long material = -1;
};

// Appends one mesh holding all the given primitives. The fixtures call it once, which makes it
// mesh 0, the index their "part" node refers to. For each primitive the positions, joints and
// weights must describe the same number of vertices, since nothing here checks that the arrays
// agree.
void add_mesh(GltfBuilder& b, const std::vector<Primitive>& primitives) {
    json::Value list = json::Value::array();
    for (const Primitive& p : primitives) {
        std::vector<float> normals;
        // The step of 3 walks over whole vertices, so six vertices (18 floats) get six normals,
        // all pointing along +Z.
        for (std::size_t i = 0; i < p.positions.size(); i += 3) normals.insert(normals.end(), {0, 0, 1});
        json::Value attributes = object({{"POSITION", b.f32(p.positions, "VEC3", 3)},
                                         {"NORMAL", b.f32(normals, "VEC3", 3)},
                                         {"JOINTS_0", b.u16(p.joints, "VEC4", 4)},
                                         {"WEIGHTS_0", b.f32(p.weights, "VEC4", 4)}});
        // Leaving the attribute out altogether, rather than writing zeros, is what lets a test see
        // the importer's own default for a model without texture coordinates.
        if (!p.uvs.empty()) attributes.push("TEXCOORD_0", b.f32(p.uvs, "VEC2", 2));
        json::Value primitive = object({{"attributes", attributes}, {"indices", b.u16(p.indices, "SCALAR", 1)}});
        if (p.material >= 0) primitive.push("material", p.material);
        list.push_back(std::move(primitive));
    }
    b.add("meshes", object({{"primitives", list}}));
}

// A 2×1 RGBA texture: red, then half-transparent green.
std::string two_pixel_png() { return testing::png(2, 1, 6, 8, std::string("\xff\x00\x00\xff\x00\xff\x00\x80", 8)); }

// A skinned part of three bones in a chain along +Y: "Root" at the origin,
// "Tip" at 1 m, "Xq" (a name no body joint matches) at 2 m; its inverse binds
// undo the rest pose. Surface 0 (textured) has a triangle on Root and one on
// Tip; surface 1 (same image, grey) one on Xq.
std::string chain_part_glb() {
    GltfBuilder b;
    // The order in which nodes are added fixes their indices: Root 0, Tip 1, Xq 2, part 3. The
    // children lists, the skin's joint list and the scene below all rely on these numbers.
    b.add("nodes", object({{"name", "Root"}, {"children", ints({1})}}));
    b.add("nodes", object({{"name", "Tip"}, {"translation", floats({0, 1, 0})}, {"children", ints({2})}}));
    b.add("nodes", object({{"name", "Xq"}, {"translation", floats({0, 1, 0})}}));
    b.add("nodes", object({{"name", "part"}, {"mesh", 0}, {"skin", 0}}));
    // Only Root and part are scene roots. Tip and Xq are reached through their parents, so their 1
    // m translations add up to rest heights of 1 and 2.
    b.add("scenes", object({{"nodes", ints({0, 3})}}));
    b.root_scene(0);
    // glTF stores matrices column by column, so the translation sits in elements 12 to 14 of each
    // row of numbers here. Tip's -1 and Xq's -2 in y cancel their rest heights, which leaves
    // vertices where they are in the rest pose.
    const long ibm = b.f32({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,   //
                            1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1,  //
                            1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -2, 0, 1},
                           "MAT4", 16);
    // A vertex's joint number is a position in this list, not a node index; here the two happen to
    // be equal. The imported skeleton keeps this order, so tests can call Root, Tip and Xq bones
    // 0, 1 and 2.
    b.add("skins", object({{"joints", ints({0, 1, 2})}, {"inverseBindMatrices", ibm}}));
    // Both materials refer to this one texture index, which is what the check for a single
    // embedded asset depends on.
    const long texture = b.texture_from_png(two_pixel_png());
    json::Value textured = object({{"pbrMetallicRoughness", object({{"baseColorTexture", object({{"index", texture}})}})}});
    b.add("materials", textured);
    b.add("materials", object({{"pbrMetallicRoughness",
                                object({{"baseColorTexture", object({{"index", texture}})},
                                        {"baseColorFactor", floats({0.5f, 0.5f, 0.5f, 1})}})}}));
    Primitive first;
    // Vertices 0 to 2 lie near Root and vertices 3 to 5 near Tip, with y between 1.5 and 1.8 or at
    // 1 + 0.5. In Tip's rest space y drops by 1, so vertex 3 at (1, 1.5, 0) is stored as (1, 0.5,
    // 0).
    first.positions = {0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 0, 1, 1.5f, 0, 1.5f, 1.5f, 0, 1, 1.8f, 0};
    // Only the first of each vertex's four slots carries weight; the zeros after it are padding
    // and not a real influence of joint 0.
    first.joints = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    first.weights = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    // The fourth pair (0.25, 0.75) is the first corner of Tip's triangle. The importer turns v
    // over to 1 - 0.75, so the test expects (0.25, 0.25).
    first.uvs = {0, 0, 1, 0, 0, 1, 0.25f, 0.75f, 0.5f, 0.75f, 0.25f, 0.5f};
    first.indices = {0, 1, 2, 3, 4, 5};
    first.material = 0;
    Primitive second;
    // With Xq resting at y = 2, the second corner (0.5, 2, 0) becomes (0.5, 0, 0) in that bone's
    // space.
    second.positions = {0, 2, 0, 0.5f, 2, 0, 0, 2.5f, 0};
    second.joints = {2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
    second.weights = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    second.uvs = {0, 0, 1, 0, 0, 1};
    second.indices = {0, 1, 2};
    second.material = 1;
    add_mesh(b, {first, second});
    return b.glb();
}

// Six joints J0..J5, all root nodes at the origin except J0 at z = 5, every
// inverse bind the identity (so J0's skin matrix moves vertices by z + 5).
// Vertices along +X: a on J1, b and c on J2, d on J3, e half on J2 and half on
// J5, f with four zero weights on (J1, J2, J3, J4). Triangles (a b c), (a b d),
// (e e e) and (f f f); no texture coordinates.
std::string weight_rules_glb() {
    GltfBuilder b;
    for (int j = 0; j < 6; ++j) {
        json::Value node = object({{"name", fmt::format("J{}", j)}});
        // Only J0 has a skin matrix other than the identity. A vertex moved to z = 5 therefore
        // proves that it was skinned by J0, whichever bone it was assigned to.
        if (j == 0) node.push("translation", floats({0, 0, 5}));
        b.add("nodes", std::move(node));
    }
    b.add("nodes", object({{"name", "part"}, {"mesh", 0}, {"skin", 0}}));
    b.add("scenes", object({{"nodes", ints({0, 1, 2, 3, 4, 5, 6})}}));
    b.root_scene(0);
    std::vector<float> ibm;
    for (int j = 0; j < 6; ++j) ibm.insert(ibm.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    b.add("skins", object({{"joints", ints({0, 1, 2, 3, 4, 5})}, {"inverseBindMatrices", b.f32(ibm, "MAT4", 16)}}));
    Primitive p;
    p.positions = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0, 6, 0, 0};
    // Four joints per vertex in the order a to f. The fifth group (2, 5) with equal weights tests
    // a tie, and the last group (1, 2, 3, 4) with zero weights tests what happens when no slot is
    // heavier than another.
    p.joints = {1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 2, 5, 0, 0, 1, 2, 3, 4};
    p.weights = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0};
    // Repeating one vertex three times makes its bone the only candidate for the triangle, so the
    // choice made for e and for f can be read directly from the bone of the resulting mesh.
    p.indices = {0, 1, 2, 0, 1, 3, 4, 4, 4, 5, 5, 5};
    add_mesh(b, {p});
    return b.glb();
}

// `n` vertices along +X on one joint, in triangles of consecutive vertices
// (the last one closed with vertex 0).
std::string many_vertices_glb(std::size_t n) {
    GltfBuilder b;
    b.add("nodes", object({{"name", "J"}}));
    b.add("nodes", object({{"name", "part"}, {"mesh", 0}, {"skin", 0}}));
    b.add("scenes", object({{"nodes", ints({0, 1})}}));
    b.root_scene(0);
    // Without inverseBindMatrices, glTF takes each inverse bind to be the identity. The joint also
    // rests at the origin, so positions pass through unchanged.
    b.add("skins", object({{"joints", ints({0})}}));
    std::vector<float> positions, normals, weights;
    // Value 0 in all four slots points at the only joint; the weights below give the first slot
    // everything.
    std::vector<std::uint8_t> joints(4 * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        positions.insert(positions.end(), {0.001f * static_cast<float>(i), static_cast<float>(i % 3), 0});
        normals.insert(normals.end(), {0, 0, 1});
        weights.insert(weights.end(), {1, 0, 0, 0});
    }
    // 32-bit indices let n go beyond the 65,536 vertices that the 16-bit indices of add_mesh can
    // address.
    std::vector<std::uint32_t> indices;
    // Naming each vertex at least once keeps the vertex count that the importer sees equal to n,
    // even if it stores only vertices that a triangle uses. With n = 4 the finished list is 0, 1,
    // 2, 3, 0, 0.
    for (std::uint32_t i = 0; i < n; ++i) indices.push_back(i);
    while (indices.size() % 3 != 0) indices.push_back(0);
    json::Value attributes = object({{"POSITION", b.f32(positions, "VEC3", 3)},
                                     {"NORMAL", b.f32(normals, "VEC3", 3)},
                                     {"JOINTS_0", b.u8(joints, "VEC4", 4)},
                                     {"WEIGHTS_0", b.f32(weights, "VEC4", 4)}});
    json::Value primitives = json::Value::array();
    primitives.push_back(object({{"attributes", attributes}, {"indices", b.u32(indices)}}));
    b.add("meshes", object({{"primitives", primitives}}));
    return b.glb();
}

// Writes the bytes under the given name and returns the full path. The name matters to the tests:
// import_model picks an importer by its extension, and the part's label and the embedded texture
// paths are built from it.
fs::path write_model(const TempDir& dir, const std::string& name, const std::string& bytes) {
    testing::write_file(dir / name, bytes);
    return dir / name;
}

// Goes through a file, as the model loader takes a path. A load failure is recorded as a test
// failure and an empty character is returned, because GoogleTest's fatal assertions cannot be used
// in a function that returns a value.
PreviewCharacter load_body(const TempDir& dir, const std::string& glb) {
    Result<PreviewCharacter> body = preview::load_gltf_file(write_model(dir, "body.glb", glb));
    EXPECT_TRUE(body.ok()) << body.error();
    return body ? std::move(*body) : PreviewCharacter{};
}

// Compares each component with an absolute tolerance of 1e-5; the text and the component number
// identify the failing value in the message.
void expect_near(const Vec3& actual, const Vec3& expected, const std::string& what) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], 1e-5f) << what << " component " << k;
}


// ---- Import ------------------------------------------------------------------------------

TEST(SkinnedImport, PartKeepsItsSkeletonAndStoresMeshesPerBoneInRestSpace) {
    TempDir dir;
    Preset preset = empty_preset();
    const Result<std::size_t> index = equipment_rig::import_skinned(preset, write_model(dir, "part.glb", chain_part_glb()));
    // ASSERT leaves the test on failure, so the result is dereferenced below only when it holds a
    // value.
    ASSERT_TRUE(index.ok()) << index.error();
    ASSERT_EQ(*index, 0u);
    const Attachment& part = preset.attachments[0];

    // The part's own skeleton in skin order.
    EXPECT_EQ(part.label, "part.glb");
    // The model carries no such number, so 0.25 is the value the importer itself gives a new part.
    EXPECT_EQ(part.specular, 0.25f);
    ASSERT_TRUE(part.skeleton.has_value());
    const auto& bones = part.skeleton->bones;
    ASSERT_EQ(bones.size(), 3u);
    const std::vector<std::string> names = {"Root", "Tip", "Xq"};
    const std::vector<std::optional<std::size_t>> parents = {std::nullopt, 0, 1};
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(bones[j].name, names[j]);
        EXPECT_EQ(bones[j].parent, parents[j]) << j;
        // The tolerance can be zero because the rest heights are the sums 0, 0 + 1 and 1 + 1,
        // which floats hold exactly.
        expect_mat_near(bones[j].rest_world, translation(0, static_cast<float>(j), 0), 0.0f, names[j]);
    }
    // Links are kept per sex, index 0 for male and 1 for female. Importing makes none; they come
    // only from auto_link or set_link.
    EXPECT_TRUE(part.bone_links[0].empty() && part.bone_links[1].empty());
    // The bones pair holds the joint paths a rigid part hangs on, again one per sex. A skinned
    // part leaves both empty and uses bone_links instead.
    EXPECT_FALSE(part.bones[0] || part.bones[1] || part.shiny);

    // One mesh per (surface, bone), vertices in the bone's rest space.
    ASSERT_EQ(part.meshes.size(), 3u);
    const std::vector<std::size_t> mesh_bones = {0, 1, 2};
    for (std::size_t m = 0; m < 3; ++m) {
        EXPECT_EQ(part.meshes[m].bone, mesh_bones[m]);
        // Indices count from zero within each mesh. Tip's triangle was 3, 4, 5 in the shared
        // surface and has to be renumbered once its vertices are moved to a mesh of their own.
        EXPECT_EQ(part.meshes[m].indices, (std::vector<std::uint32_t>{0, 1, 2}));
        // albedo is an index into the preset's assets, not into the part or the model.
        EXPECT_EQ(part.meshes[m].albedo, std::optional<std::size_t>(0));
        expect_near(part.meshes[m].normals[0], {0, 0, 1}, "normal");
    }
    // Model position (1, 1.5, 0) minus Tip's rest position (0, 1, 0).
    expect_near(part.meshes[1].positions[0], {1, 0.5f, 0}, "tip vertex");
    expect_near(part.meshes[1].positions[2], {1, 0.8f, 0}, "tip vertex");
    expect_near(part.meshes[2].positions[1], {0.5f, 0, 0}, "xq vertex");
    EXPECT_EQ(part.meshes[1].uvs[0], (preview::Vec2{0.25f, 0.25f}));  // v turned over
    // The colour comes from the second material's base colour factor and is stored beside the
    // texture, not multiplied into its pixels, as the embedded image is checked to be unchanged
    // below.
    EXPECT_EQ(part.meshes[2].color, (preview::Vec4{0.5f, 0.5f, 0.5f, 1}));

    // Both surfaces show one image: it is embedded once, as RGBA pixels.
    ASSERT_EQ(preset.assets.size(), 1u);
    // The folder is the model's file name with the dot replaced by an underscore, followed by a
    // numbered texture file.
    EXPECT_EQ(preset.assets[0].path, "part_glb/texture0.png");
    EXPECT_EQ(part.source_assets, (std::vector<std::size_t>{0}));
    const Result<equipment::Texture> texture = equipment::decode_png(preset.assets[0].data);
    ASSERT_TRUE(texture.ok()) << texture.error();
    EXPECT_EQ(texture->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 128}));
}

// A vertex belongs to the joint of its heaviest slot, with a later slot winning a tie. A triangle
// goes to the bone shared by at least two corners, or to its first corner's bone when all three
// differ. A mesh can thus contain vertices that belong to other bones.
TEST(SkinnedImport, VerticesFollowTheHeaviestSlotAndTrianglesTheMajorityOfCorners) {
    TempDir dir;
    Preset preset = empty_preset();
    const Result<std::size_t> index = equipment_rig::import_skinned(preset, write_model(dir, "rules.glb", weight_rules_glb()));
    ASSERT_TRUE(index.ok()) << index.error();
    const auto& meshes = preset.attachments[0].meshes;

    struct Case {
        std::size_t bone;
        std::vector<Vec3> positions;
        const char* why;
    };
    // The model lists its triangles so that they land on bones 2, 1, 5 and 4 in turn, while the
    // meshes are expected by ascending bone. The weightless vertex f gets z = 5 from J0, the first
    // joint of the skin; J1, the first joint in its own slots, would have left z at 0.
    const std::vector<Case> cases = {
        {1, {{1, 0, 0}, {2, 0, 0}, {4, 0, 0}}, "corners on bones 1, 2, 3 go to the first"},
        {2, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, "corners on bones 1, 2, 2 go to the shared bone"},
        {4, {{6, 0, 5}}, "four zero weights: slot 3's joint, skinned by the first joint"},
        {5, {{5, 0, 0}}, "equal weights: the later slot wins"},
    };
    ASSERT_EQ(meshes.size(), cases.size());
    for (std::size_t m = 0; m < cases.size(); ++m) {
        SCOPED_TRACE(cases[m].why);
        EXPECT_EQ(meshes[m].bone, cases[m].bone);
        ASSERT_EQ(meshes[m].positions.size(), cases[m].positions.size());
        // All joints but J0 rest at the origin, so going into a bone's rest space changes nothing
        // and the stored positions can be compared with the model's.
        for (std::size_t v = 0; v < cases[m].positions.size(); ++v) expect_near(meshes[m].positions[v], cases[m].positions[v], "");
        // Missing coordinates count as (0, 0), and turning v over gives 1 - 0 = 1.
        EXPECT_EQ(meshes[m].uvs[0], (preview::Vec2{0, 1}));  // no uv in the model
        EXPECT_FALSE(meshes[m].albedo.has_value());
    }
    EXPECT_TRUE(preset.assets.empty());
}

// The space and the dot in the file name both become underscores. When the second import finds the
// same path in use it puts another underscore in front, so asset paths within a preset stay
// distinct.
TEST(SkinnedImport, EmbeddedTextureNamesAreMadeSafeAndUnique) {
    TempDir dir;
    const fs::path model = write_model(dir, "my sword.glb", chain_part_glb());
    Preset preset = empty_preset();
    ASSERT_TRUE(equipment_rig::import_skinned(preset, model).ok());
    const Result<std::size_t> second = equipment_rig::import_skinned(preset, model);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_EQ(preset.assets.size(), 2u);
    EXPECT_EQ(preset.assets[0].path, "my_sword_glb/texture0.png");
    EXPECT_EQ(preset.assets[1].path, "_my_sword_glb/texture0.png");
    // Images are shared between the surfaces of one import but not between imports: the second
    // part brings its own copy although the pixels are the same, and its meshes must point at
    // index 1.
    EXPECT_EQ(preset.attachments[1].source_assets, (std::vector<std::size_t>{1}));
    for (const auto& mesh : preset.attachments[1].meshes) EXPECT_EQ(mesh.albedo, std::optional<std::size_t>(1));
}

TEST(SkinnedImport, FailuresLeaveThePresetUnchanged) {
    VTR_REQUIRE_TESTDATA("gltf/BoxAnimated.glb");
    TempDir dir;
    Preset named_badly = empty_preset();
    // The part used with this preset is a valid one, so the only reason for that case to fail is
    // the name.
    named_badly.name = "Bad Name";
    const fs::path part = write_model(dir, "part.glb", chain_part_glb());
    const fs::path boxes = testing::require_testdata("gltf/BoxAnimated.glb");

    struct Case {
        Preset preset;
        fs::path path;
        std::string message;
    };
    // An empty message means the error text is not compared; for the absent file the test asks
    // only that the import fails.
    const std::vector<Case> cases = {
        {empty_preset(), boxes, std::string(equipment_rig::kNoSkeleton)},
        {named_badly, part, "equipmentnaam: kleine letters/cijfers/-/_, geen spaties, en niet 'body'"},
        {empty_preset(), dir / "missing.glb", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The import changes the preset it is given, so each case works on a copy and keeps the
        // original to compare against.
        Preset preset = c.preset;
        const Result<std::size_t> result = equipment_rig::import_skinned(preset, c.path);
        ASSERT_FALSE(result.ok());
        if (!c.message.empty()) {
            EXPECT_EQ(result.error(), c.message);
        }
        // Comparing whole presets also catches leftovers such as an embedded texture without its
        // attachment.
        EXPECT_EQ(preset, c.preset);
    }
}

// There are two separate limits at work: one on the vertices of a single model, reported as such,
// and one on the preset as a whole, which refuses even a small part once earlier parts have used
// up the room. The two give different errors.
TEST(SkinnedImport, ModelsUpToTheVertexLimitAreAccepted) {
    TempDir dir;
    Preset preset = empty_preset();
    const Result<std::size_t> at_limit =
        equipment_rig::import_skinned(preset, write_model(dir, "full.glb", many_vertices_glb(equipment::kVertexLimit)));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_EQ(preset.attachments[0].meshes[0].positions.size(), equipment::kVertexLimit);

    // A new preset ensures that the one vertex too many is refused because of the model itself and
    // not because of what an earlier import left in the preset.
    Preset fresh = empty_preset();
    const Result<std::size_t> over =
        equipment_rig::import_skinned(fresh, write_model(dir, "over.glb", many_vertices_glb(equipment::kVertexLimit + 1)));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "het equipmentmodel heeft geen of te veel vertices");

    // The first part filled the preset: any further vertex is refused by its validation.
    const Result<std::size_t> more = equipment_rig::import_skinned(preset, write_model(dir, "part.glb", chain_part_glb()));
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error(), "ongeldige of te grote equipmentmesh");
    EXPECT_EQ(preset.attachments.size(), 1u);
}

// A hip and a knee bone with one skinned quad ("Body"), and optionally a
// second skinned triangle ("Sleeve") on the same hip.
std::string skinned_fbx(bool with_sleeve, bool with_skin = true) {
    // The lower corners 0 and 1 lie at y = 0 and the upper corners 2 and 3 at y = 1. The clusters
    // below bind the lower pair to the hip and the upper pair to the knee.
    ft::MeshData body;
    body.vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    body.polygon_vertices = ft::polygons({{0, 1, 2, 3}});
    ft::Document doc;
    // connect takes the child first and the parent second, with 0 as the scene root. The knee
    // hangs under the hip, so its local height of 1 gives a world height of 2.
    doc.object(ft::model(10, "Hip", "LimbNode", {ft::lcl_prop("Lcl Translation", 0, 1, 0)}))
        .object(ft::model(11, "Knee", "LimbNode", {ft::lcl_prop("Lcl Translation", 0, 1, 0)}))
        .object(ft::model(20, "Body", "Mesh"))
        .object(ft::geometry(21, "BodyMesh", body))
        .connect(10, 0)
        .connect(11, 10)
        .connect(20, 0)
        .connect(21, 20);
    // Leaving the skin out keeps the bones and the mesh but removes the tie between them, which is
    // how the "static.fbx" case gets a model that is imported as a rigid part.
    if (with_skin) {
        // Each cluster lists vertex numbers, their weights and two matrices that undo each other:
        // the hip at height 1 uses -1 and +1, the knee at height 2 uses -2 and +2. Clusters belong
        // to the skin, the skin to the geometry, and each bone is connected to its cluster.
        doc.object(ft::skin(30))
            .object(ft::cluster(31, "Hip", {0, 1}, {1, 1}, ft::translation_matrix(0, -1, 0), ft::translation_matrix(0, 1, 0)))
            .object(ft::cluster(32, "Knee", {2, 3}, {1, 1}, ft::translation_matrix(0, -2, 0), ft::translation_matrix(0, 2, 0)))
            .connect(30, 21)
            .connect(31, 30)
            .connect(32, 30)
            .connect(10, 31)
            .connect(11, 32);
    }
    // The sleeve has its own model, geometry and skin. Sharing the hip bone with the body does not
    // make it part of the body's mesh.
    if (with_sleeve) {
        ft::MeshData sleeve;
        sleeve.vertices = {0, 0, 1, 1, 0, 1, 0, 1, 1};
        sleeve.polygon_vertices = ft::polygons({{0, 1, 2}});
        doc.object(ft::model(50, "Sleeve", "Mesh"))
            .object(ft::geometry(51, "SleeveMesh", sleeve))
            .object(ft::skin(60))
            .object(ft::cluster(61, "Hip", {0, 1, 2}, {1, 1, 1}, ft::translation_matrix(0, -1, 0),
                                ft::translation_matrix(0, 1, 0)))
            .connect(50, 0)
            .connect(51, 50)
            .connect(60, 51)
            .connect(61, 60)
            .connect(10, 61);
    }
    return doc.text();
}

TEST(SkinnedImport, SkinnedFbxBringsItsSkeleton) {
    TempDir dir;
    Preset preset = empty_preset();
    // Calling import_model rather than import_skinned also covers the step that sends an FBX with
    // a skin to the skinned importer.
    const Result<std::size_t> index = equipment::import_model(preset, write_model(dir, "legs.fbx", skinned_fbx(false)));
    ASSERT_TRUE(index.ok()) << index.error();
    const Attachment& part = preset.attachments[*index];
    ASSERT_TRUE(part.skeleton.has_value());
    ASSERT_EQ(part.skeleton->bones.size(), 2u);
    EXPECT_EQ(part.skeleton->bones[0].name, "Hip");
    EXPECT_EQ(part.skeleton->bones[1].parent, std::optional<std::size_t>(0));
    // Hip at 1 plus the knee's local 1.
    expect_mat_near(part.skeleton->bones[1].rest_world, translation(0, 2, 0), 1e-5f, "knee rest");
    // Whichever diagonal splits the quad, one triangle has two hip corners and the other two knee
    // corners. The majority rule therefore yields exactly one mesh for each bone.
    ASSERT_EQ(part.meshes.size(), 2u);
    // The quad's lower corners follow the hip, at y = -1 in its space.
    expect_near(part.meshes[0].positions[0], {0, -1, 0}, "hip corner");
}

TEST(SkinnedImport, FbxWithSeveralSkinnedMeshesIsRefusedNamingTheOnesLeftOut) {
    // The body loader reads one skinned mesh; importing only that one would
    // silently lose the sleeve.
    TempDir dir;
    Preset preset = empty_preset();
    const Result<std::size_t> result = equipment::import_model(preset, write_model(dir, "coat.fbx", skinned_fbx(true)));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("Sleeve"), std::string::npos) << result.error();
    // The search text includes the opening quote, so it looks for the body being listed by name
    // and not for the word occurring elsewhere in the message.
    EXPECT_EQ(result.error().find("'Body"), std::string::npos) << result.error();
    EXPECT_EQ(preset, empty_preset());
}

TEST(ImportModel, ExtensionChoosesTheImporter) {
    VTR_REQUIRE_TESTDATA("obj/cube.obj", "gltf/BoxAnimated.glb");
    TempDir dir;
    const std::string part = chain_part_glb();
    struct Case {
        std::string file;
        std::string bytes;
        bool skinned;
        std::string message;  // empty: success
    };
    const std::string bad = "kies een OBJ- (met MTL/PNG), FBX- of geskind glTF/GLB-model";
    // The first five cases use the same valid bytes, so only the name can decide the outcome. Case
    // is ignored, the last extension counts in "part.gltf.glb", and ".glb" is refused:
    // std::filesystem treats a name that merely starts with a dot as having no extension.
    const std::vector<Case> cases = {
        {"PART.GLB", part, true, ""},
        {"part.gltf.glb", part, true, ""},
        {"model.stl", part, false, bad},
        {"model", part, false, bad},
        {".glb", part, false, bad},
        {"static.fbx", skinned_fbx(false, false), false, ""},  // no skin: a rigid part
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Preset preset = empty_preset();
        const Result<std::size_t> result = equipment::import_model(preset, write_model(dir, c.file, c.bytes));
        if (!c.message.empty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.message);
            EXPECT_EQ(preset, empty_preset());
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error();
        // Whether the part has a skeleton tells which importer handled the file.
        EXPECT_EQ(preset.attachments.at(*result).skeleton.has_value(), c.skinned);
    }

    // An OBJ goes to the rigid importer; a glTF without skin has no fallback.
    Preset preset = empty_preset();
    const Result<std::size_t> cube = equipment::import_model(preset, testing::require_testdata("obj/cube.obj"));
    ASSERT_TRUE(cube.ok()) << cube.error();
    EXPECT_FALSE(preset.attachments[*cube].skeleton.has_value());
    // Unlike an FBX without a skin, which becomes a rigid part, this file is refused.
    const Result<std::size_t> boxes = equipment::import_model(preset, testing::require_testdata("gltf/BoxAnimated.glb"));
    ASSERT_FALSE(boxes.ok());
    EXPECT_EQ(boxes.error(), equipment_rig::kNoSkeleton);
}

// ---- Name matching ---------------------------------------------------------------------------

TEST(BoneNames, NormalizeDropsNamespacesPrefixesSidesAndNumbers) {
    struct Case {
        std::string name;
        NormalizedName expected;
    };
    // "Hand_R_01" shows that a trailing number is dropped before the side is looked for, and
    // "r_hand2_3" that several numbers go. "L" and "Left" on their own stay as keys without a
    // side, since taking the side away would leave nothing to match on. "mixamorig" is removed
    // even where no colon follows it.
    const std::vector<Case> cases = {
        {"mixamorig:LeftUpLeg", {"upleg", Side::Left}},
        {"Bip01 L Thigh", {"thigh", Side::Left}},
        {"DEF-upper_arm.L", {"upperarm", Side::Left}},
        {"Spine2", {"spine", Side::None}},
        {"Hand_R_01", {"hand", Side::Right}},
        {"L", {"l", Side::None}},
        {"Left", {"left", Side::None}},
        {"rig|Armature:mixamorigHips", {"hips", Side::None}},
        {"Bip001 R Forearm", {"forearm", Side::Right}},
        {"def.spine.003", {"spine", Side::None}},
        {"HEADTop_End", {"headtopend", Side::None}},
        {"r_hand2_3", {"hand", Side::Right}},
        {"", {"", Side::None}},
    };
    for (const Case& c : cases) EXPECT_EQ(equipment_rig::normalize(c.name), c.expected) << c.name;
}

TEST(BoneNames, MatchScores) {
    struct Case {
        std::string a, b;
        int score;
    };
    // 3 means equal texts apart from case, 2 equal keys on the same side, 1 one key contained in
    // the other on the same side, 0 no match. "UpperArm_L" and "LeftArm" give "upperarm" and
    // "arm", both left, hence 1. "Hip" within "Hips" counts but the two-letter "Ab" within "Abs"
    // does not.
    const std::vector<Case> cases = {
        {"Hips", "hips", 3},
        {"mixamorig:Hips", "Hips", 2},
        {"LeftArm", "mixamorig:LeftArm", 2},
        {"LeftArm", "RightArm", 0},
        {"UpperArm_L", "LeftArm", 1},
        {"Arm", "Forearm", 1},
        {"Hip", "Hips", 1},
        {"Ab", "Abs", 0},
        {"Arm_L", "Arm", 0},  // a side and none differ
        {"_", "_", 3},        // equal texts, even with empty keys
        {"_", "-", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equipment_rig::match_score(c.a, c.b), c.score) << c.a << " / " << c.b;
        // The score must not depend on which name is the part's and which the body's.
        EXPECT_EQ(equipment_rig::match_score(c.b, c.a), c.score) << c.b << " / " << c.a;
    }
}

// ---- Matrices ---------------------------------------------------------------------------------

TEST(RigMatrices, InverseOfSingularAndTranslationMatrices) {
    Mat4 zero_column = preview::kIdentity;
    // Elements 4 to 6 are the second column, so the matrix flattens y and has no inverse. The
    // function then returns the identity instead of dividing by zero.
    zero_column[4] = zero_column[5] = zero_column[6] = 0.0f;
    EXPECT_EQ(equipment_rig::inverse(zero_column), preview::kIdentity);
    EXPECT_EQ(equipment_rig::inverse(translation(1, -2, 3)), translation(-1, 2, -3));

    // A general matrix times its inverse is the identity.
    const Mat4 m = preview::mul(equipment_rig::local_matrix({1, 2, 3}, {10, 20, 30}), preview::trs({0, 0, 0}, {0, 0, 0, 1}, {2, 3, 4}));
    expect_mat_near(preview::mul(m, equipment_rig::inverse(m)), preview::kIdentity, 1e-5f, "m·inverse(m)");
}

TEST(RigMatrices, DecomposeInvertsTheRotationOrderWithAGimbalBranch) {
    struct Case {
        Vec3 translation, rotation;  // given to local_matrix
        Vec3 expected;               // rotation out of decompose
    };
    // At a y angle of 90° the x and z turns share one axis and only the difference z - x can be
    // recovered. decompose puts x at 0 and lets z carry it all, so (30, 90, 0) comes back as (0,
    // 90, -30): other numbers for the same rotation.
    const std::vector<Case> cases = {
        {{0, 0, 0}, {0, 0, 90}, {0, 0, 90}},
        {{0, 0, 0}, {0, 90, 0}, {0, 90, 0}},
        {{0, 0, 0}, {30, 90, 0}, {0, 90, -30}},
        {{1, 2, 3}, {10, 20, 30}, {10, 20, 30}},
        {{0, 0, 0}, {-45, 0, 170}, {-45, 0, 170}},
    };
    for (const Case& c : cases) {
        const equipment_rig::Decomposed d = equipment_rig::decompose(equipment_rig::local_matrix(c.translation, c.rotation));
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(d.rotation_deg[k], c.expected[k], 1e-3f) << k;
            // The translation is expected exactly, as it is read straight from the matrix, while
            // the angles go through trigonometry and need a tolerance.
            EXPECT_EQ(d.translation[k], c.translation[k]);
        }
    }

    // Tiny values come out as exact zeros; scale is dropped.
    Mat4 m = preview::trs({3e-6f, 0, 2}, {0, 0, 0, 1}, {2, 2, 2});
    const equipment_rig::Decomposed d = equipment_rig::decompose(m);
    // 3e-6 is small enough to be treated as rounding noise and becomes 0; the 2 is kept as it is.
    EXPECT_EQ(d.translation, (Vec3{0, 0, 2}));
    // The uniform scale of 2 must not leak into the angles.
    EXPECT_EQ(d.rotation_deg, (Vec3{0, 0, 0}));
}

// ---- Linking ---------------------------------------------------------------------------------

// The chain part imported into a fresh preset, and the skinned strip body
// (joints "root" at the origin and "tip" 1 m above).
struct Linked {
    // Members are destroyed in reverse order, so the directory declared first outlives the preset
    // and the body read from it.
    TempDir dir;
    Preset preset = empty_preset();
    PreviewCharacter body;

    Linked() {
        body = load_body(dir, testing::skinned_strip().glb());
        const Result<std::size_t> index = equipment_rig::import_skinned(preset, write_model(dir, "part.glb", chain_part_glb()));
        // Fatal assertions cannot be used in a constructor, so a failed import is only recorded
        // here and the test goes on with a preset that has no attachments.
        EXPECT_TRUE(index.ok()) << index.error();
    }
};

TEST(BoneLinks, AutoLinkMatchesNamesAndAdoptsTheBodysRig) {
    Linked f;
    // The arguments are the preset, the attachment's index, the sex whose links are filled, and
    // the body to link to. The result is the number of links made by this call.
    const Result<std::size_t> made = equipment_rig::auto_link(f.preset, 0, Sex::Male, f.body);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, 2u);  // Xq matches nothing
    const auto& links = f.preset.attachments[0].bone_links[0];
    ASSERT_EQ(links.size(), 2u);
    // The target is the path from the body's root joint, so a link survives only on a body with
    // the same path. Both offsets are zero because Root and Tip rest exactly where the joints of
    // the same name do.
    EXPECT_EQ(links[0], (BoneLink{0, "root[0]", {0, 0, 0}, {0, 0, 0}}));
    EXPECT_EQ(links[1], (BoneLink{1, "root[0]/tip[1]", {0, 0, 0}, {0, 0, 0}}));
    // The preset remembers, per sex, which body its links were made on; the female entry stays
    // empty until something is linked for that sex.
    EXPECT_EQ(f.preset.rigs[0], equipment::RigSignature::of(f.body));
    EXPECT_FALSE(f.preset.rigs[1].has_value());
    EXPECT_TRUE(f.preset.attachments[0].bone_links[1].empty());
    EXPECT_TRUE(f.preset.validate_with(equipment::kVertexLimit).ok());

    // Nothing left to link: nothing changes.
    const Preset linked = f.preset;
    EXPECT_EQ(equipment_rig::auto_link(f.preset, 0, Sex::Male, f.body).value(), 0u);
    EXPECT_EQ(f.preset, linked);

    // A body without joint names links nothing; a part without skeleton fails.
    PreviewCharacter nameless = f.body;
    nameless.joint_names.clear();
    EXPECT_EQ(equipment_rig::auto_link(f.preset, 0, Sex::Female, nameless).value(), 0u);
    EXPECT_EQ(f.preset, linked);
    // An index past the end gives the same message as a part without a skeleton, whereas set_link
    // tells the two apart.
    EXPECT_EQ(equipment_rig::auto_link(f.preset, 5, Sex::Male, f.body).error(), "dit onderdeel heeft geen skelet");
}

TEST(BoneLinks, SetLinkStoresTheRestOffsetAndKeepsLinksSortedByBone) {
    Linked f;
    // The last two arguments are the part's bone and the body's joint. Bone 2 is linked before
    // bone 1 on purpose, so that the order checked below can come only from sorting.
    ASSERT_TRUE(equipment_rig::set_link(f.preset, 0, Sex::Female, f.body, 2, 1).ok());
    ASSERT_TRUE(equipment_rig::set_link(f.preset, 0, Sex::Female, f.body, 1, 0).ok());
    const auto& links = f.preset.attachments[0].bone_links[1];
    ASSERT_EQ(links.size(), 2u);
    // Tip rests 1 m above the root joint, Xq 1 m above the tip joint.
    EXPECT_EQ(links[0], (BoneLink{1, "root[0]", {0, 1, 0}, {0, 0, 0}}));
    EXPECT_EQ(links[1], (BoneLink{2, "root[0]/tip[1]", {0, 1, 0}, {0, 0, 0}}));

    // Linking again replaces; no joint unlinks.
    ASSERT_TRUE(equipment_rig::set_link(f.preset, 0, Sex::Female, f.body, 1, 1).ok());
    // The offset is worked out anew for the new joint: Tip and the tip joint both rest at height
    // 1, so the earlier 1 m becomes 0.
    EXPECT_EQ(f.preset.attachments[0].bone_links[1][0], (BoneLink{1, "root[0]/tip[1]", {0, 0, 0}, {0, 0, 0}}));
    ASSERT_TRUE(equipment_rig::set_link(f.preset, 0, Sex::Female, f.body, 1, std::nullopt).ok());
    EXPECT_EQ(f.preset.attachments[0].bone_links[1].size(), 1u);
    // Unlinking bone 1 leaves the link of bone 2 in place, and it moves up to index 0.
    EXPECT_EQ(f.preset.attachments[0].bone_links[1][0].bone, 2u);
}

TEST(BoneLinks, AFailingSetLinkChangesNothing) {
    Linked f;
    // An existing link is needed for the last case: a call that cleared the old link before
    // checking the joint would be caught by the comparison.
    ASSERT_TRUE(equipment_rig::set_link(f.preset, 0, Sex::Male, f.body, 1, 1).ok());
    Attachment rigid;
    // This becomes attachment 1, which exists but has no skeleton.
    f.preset.attachments.push_back(rigid);
    const Preset before = f.preset;
    struct Case {
        std::size_t attachment;
        Sex sex;
        std::size_t bone;
        std::optional<std::size_t> joint;
        std::string message;
    };
    // The numbers lie just outside what exists: the part has bones 0 to 2 and the body joints 0
    // and 1. Attachment 7 is past the two in the preset.
    const std::vector<Case> cases = {
        {7, Sex::Male, 1, 0, "dit onderdeel bestaat niet"},
        {1, Sex::Male, 0, 0, "dit onderdeel heeft geen skelet"},
        {0, Sex::Male, 3, 0, "dit equipmentbot bestaat niet"},
        {0, Sex::Male, 1, 2, "dit bot bestaat niet"},  // the bone keeps its link to the tip
    };
    for (const Case& c : cases) {
        const Status s = equipment_rig::set_link(f.preset, c.attachment, c.sex, f.body, c.bone, c.joint);
        ASSERT_FALSE(s.ok()) << c.message;
        EXPECT_EQ(s.error(), c.message);
        EXPECT_EQ(f.preset, before) << c.message;
    }
}

TEST(BoneLinks, LinkingOnAnotherBodyDropsWhatThatBodyLacksForThatSexOnly) {
    Linked f;
    ASSERT_TRUE(equipment_rig::auto_link(f.preset, 0, Sex::Male, f.body).ok());
    ASSERT_TRUE(equipment_rig::auto_link(f.preset, 0, Sex::Female, f.body).ok());
    Attachment rigid;
    // Both sexes start on the tip joint, so the different outcome for each below can come only
    // from the sex being linked.
    rigid.bones = {std::string("root[0]/tip[1]"), std::string("root[0]/tip[1]")};
    f.preset.attachments.push_back(rigid);
    const auto female_before = f.preset.attachments[0].bone_links[1];

    // The same skeleton with its tip renamed: only the root's path survives.
    PreviewCharacter other = f.body;
    // The name is changed in the node and in the joint list alike so that the two stay in step.
    // The joint's path no longer reads "root[0]/tip[1]", and whatever was attached to that path
    // has no target on this body.
    other.nodes[1].name = "knee";
    other.joint_names[1] = "knee";
    ASSERT_TRUE(equipment_rig::set_link(f.preset, 0, Sex::Male, other, 2, 0).ok());

    EXPECT_EQ(f.preset.rigs[0], equipment::RigSignature::of(other));
    const auto& male = f.preset.attachments[0].bone_links[0];
    // Three links were in play: Root's survives, Tip's is dropped with its path, and the call adds
    // one for Xq, which leaves two.
    ASSERT_EQ(male.size(), 2u);
    EXPECT_EQ(male[0].target, "root[0]");
    EXPECT_EQ(male[1].bone, 2u);
    // Adopting another body affects the whole preset, so a rigid part that was not named in the
    // call also loses its joint for the male side.
    EXPECT_FALSE(f.preset.attachments[1].bones[0].has_value());
    EXPECT_EQ(f.preset.attachments[1].bones[1], std::optional<std::string>("root[0]/tip[1]"));
    EXPECT_EQ(f.preset.attachments[0].bone_links[1], female_before);
    EXPECT_EQ(f.preset.rigs[1], equipment::RigSignature::of(f.body));
}

// ---- Posed layers of an imported part ----------------------------------------------------------

TEST(BoneLinks, LayersOfALinkedPartFollowTheBodysPose) {
    Linked f;
    ASSERT_TRUE(equipment_rig::auto_link(f.preset, 0, Sex::Male, f.body).ok());
    equipment::TextureCache cache;
    preview::PreviewControls pose;
    pose.clip = "bend";
    pose.time = 0.5f;  // the tip joint turned 45° about +Z
    const Result<std::vector<equipment::Layer>> layers =
        equipment::layers_cached(f.preset, Sex::Male, f.body, pose, cache);
    ASSERT_TRUE(layers.ok()) << layers.error();
    // One layer per mesh, in the order Root, Tip, Xq.
    ASSERT_EQ(layers->size(), 3u);

    // Root stays; Tip turns about (0, 1, 0); unlinked Xq rides on Tip's link.
    const float h = 0.35355339f;  // 0.5·cos 45°
    struct Case {
        std::size_t layer, vertex;
        Vec3 world;
    };
    // A point at (x, 1 + d) before the turn ends at (2h·x - 2h·d, 1 + 2h·x + 2h·d), as 2h is both
    // the sine and the cosine of 45°. For (1, 1.5) d is 0.5, which gives about (0.354, 2.061). Xq
    // has no link of its own and keeps its rest offset of 1 m from Tip.
    const std::vector<Case> cases = {
        {0, 1, {0.5f, 0, 0}},
        {1, 0, {2 * h - h, 1 + 2 * h + h, 0}},  // rest (1, 1.5, 0)
        {1, 2, {2 * h - 1.6f * h, 1 + 2 * h + 1.6f * h, 0}},  // rest (1, 1.8, 0)
        {2, 0, {-2 * h, 1 + 2 * h, 0}},  // rest (0, 2, 0)
        {2, 1, {h - 2 * h, 1 + h + 2 * h, 0}},  // rest (0.5, 2, 0)
    };
    for (const Case& c : cases) {
        const equipment::Layer& layer = (*layers)[c.layer];
        // Mesh positions are in the bone's rest space, so the layer's model matrix alone has to
        // bring them into the posed world.
        expect_near(apply(layer.model, layer.mesh.positions[c.vertex]), c.world,
                    fmt::format("layer {} vertex {}", c.layer, c.vertex));
    }
    ASSERT_TRUE((*layers)[0].albedo != nullptr);
    // The pointers are compared, not the pixels: two surfaces with different colours must share
    // the same decoded image from the cache.
    EXPECT_EQ((*layers)[0].albedo, (*layers)[2].albedo);  // one decoded texture
    EXPECT_EQ((*layers)[1].specular, 0.25f);
}

TEST(BoneLinks, GreenmanAsItsOwnEquipmentFollowsEveryJoint) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb");
    const fs::path model = testing::require_testdata("gltf/greenman.glb");
    // The same file serves as body and as equipment, so each bone has a joint with an identical
    // name and rest pose, and the expected number of links is simply the number of joints.
    Result<PreviewCharacter> body = preview::load_gltf_file(model);
    ASSERT_TRUE(body.ok()) << body.error();
    Preset preset = empty_preset();
    const Result<std::size_t> index = equipment::import_model(preset, model);
    ASSERT_TRUE(index.ok()) << index.error();
    const Result<std::size_t> made = equipment_rig::auto_link(preset, *index, Sex::Female, *body);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, body->joints.size());

    // Every bone of the copy sits where the body's joint is, in every pose.
    const Attachment& part = preset.attachments[*index];
    const std::vector<std::string> paths = equipment::joint_paths(*body);
    // Time 0 and two later moments, so that agreement in the first frame alone is not enough.
    for (float t : {0.0f, 0.4f, 1.3f}) {
        preview::PreviewControls pose;
        pose.clip = "1_idle";
        pose.time = t;
        // Index 1 selects the female links made above. The call yields one world matrix per bone
        // of the part, found by looking up each link's target among the body's joint paths.
        const Result<std::vector<Mat4>> models =
            equipment_rig::bone_models(*part.skeleton, part.bone_links[1], paths, *body, pose);
        ASSERT_TRUE(models.ok()) << models.error();
        for (std::size_t j = 0; j < body->joints.size(); ++j) {
            // Bone j and joint j correspond because both skeletons were read from the same skin in
            // the same order.
            const Mat4 joint = preview::animated_joint_world(*body, pose.clip, t, j).value();
            expect_mat_near((*models)[j], joint, 1e-4f, fmt::format("{} at {} s", body->joint_names[j], t));
        }
    }
}

}  // namespace
}  // namespace vtr
