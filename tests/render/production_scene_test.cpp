// Tests of the scene of one view: body skinning and its fallbacks, equipment
// layers, the normal transform, the scene limits, and scenes of the shared
// third-party models.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/equipment_rig.hpp"
#include "character/layers.hpp"
#include "render/production.hpp"
#include "render/render_fixture.hpp"
#include "support/testdata.hpp"

namespace vtr::production {
namespace {

using testing::body_job;
using testing::equipment_job;
using testing::strip_body;

// The non-finite values are fed to the limit tests below; they pass through float arithmetic
// without an error, so only an explicit check can stop them.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Compares component by component with an absolute tolerance, so the failing axis is named. A NaN
// component also fails, because its difference from the expected number is not within the
// tolerance.
void expect_near(const Vec3& actual, const Vec3& expected, const std::string& what, float tolerance = 1e-5f) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << what << " component " << k;
}

// Builds a scene with a texture cache of its own, so nothing carries over between calls. A failure
// is recorded without ending the test and gives an empty scene, so callers that index into the
// draws first assert how many there are.
Scene scene_ok(const RenderJob& job, std::string_view clip, float t, float pitch = 0.0f, float yaw = 0.0f) {
    equipment::TextureCache cache;
    Result<Scene> s = scene(job, clip, t, pitch, yaw, cache);
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(*s) : Scene{};
}

// ---- Normal transform ------------------------------------------------------------------

TEST(SceneNormal, InverseTransposeWithItsFallbacks) {
    // Matrices are stored by column: element 0 is the x scale and 12 to 14 the translation. The
    // inverse transpose of this one halves x, so (1, 1, 0) becomes (0.5, 1, 0), which divided by
    // its length √1.25 is about (0.447, 0.894, 0).
    Mat4 stretch = preview::kIdentity;
    stretch[0] = 2.0f;  // x doubled: normals lean away from x
    Mat4 flat = preview::kIdentity;
    // Without an inverse there is nothing to transpose. The expected result is then the input
    // direction at unit length, (0, 0, 2) giving (0, 0, 1), not a division by zero.
    flat[10] = 0.0f;  // singular: z squashed
    Mat4 turn = preview::kIdentity;  // 90° about +Z
    // The first column becomes (0, 1, 0) and the second (-1, 0, 0), so +X turns to +Y.
    turn[0] = 0.0f;
    turn[1] = 1.0f;
    turn[4] = -1.0f;
    turn[5] = 0.0f;
    // Treated as a point, (1, 0, 0) would land on (5, 1, 0). The expected (0, 1, 0) shows that a
    // normal is handled as a direction.
    turn[12] = 5.0f;  // translation plays no part

    struct Case {
        const char* what;
        Mat4 m;
        Vec3 n, expected;
    } cases[] = {
        {"identity normalises", preview::kIdentity, {0, 3, 4}, {0, 0.6f, 0.8f}},
        {"rotation", turn, {1, 0, 0}, {0, 1, 0}},
        {"non-uniform scale", stretch, {1, 1, 0}, {0.5f / std::sqrt(1.25f), 1.0f / std::sqrt(1.25f), 0}},
        {"singular keeps the direction", flat, {0, 0, 2}, {0, 0, 1}},
        {"zero normal", preview::kIdentity, {0, 0, 0}, {0, 0, 1}},
        {"zero normal, singular", flat, {0, 0, 0}, {0, 0, 1}},
    };
    for (const Case& c : cases) expect_near(normal(c.m, c.n), c.expected, c.what);
}

// ---- Body scenes --------------------------------------------------------------------------

TEST(BodyScene, SkinsOnTheCpuAndSharesTheVertexListsBetweenSurfaces) {
    RenderJob job = body_job(strip_body());
    // Split the strip's one surface in two: both draws use the same lists.
    ASSERT_EQ(job.body.surfaces.size(), 1u);
    // A surface is a range in the shared index list. The lower half keeps the start of the surface
    // it was copied from, and the upper half starts 6 indices further on, so each covers two
    // triangles.
    preview::BodySurface lower = job.body.surfaces[0];
    lower.index_count = 6;
    preview::BodySurface upper = job.body.surfaces[0];
    upper.first_index = 6;
    upper.index_count = 6;
    // Only the upper half gets these properties. A draw that took them from the body or from its
    // neighbour would show up in the checks below.
    upper.blend = true;
    upper.double_sided = true;
    upper.specular = 0.25f;
    job.body.surfaces = {lower, upper};

    const Scene s = scene_ok(job, "bend", 0.5f);
    ASSERT_EQ(s.draws.size(), 2u);
    // These compare the shared pointers, not the contents: both draws must hold the very same
    // list, so that skinning is done once per body and not once per surface.
    EXPECT_EQ(s.draws[0].positions, s.draws[1].positions);
    EXPECT_EQ(s.draws[0].normals, s.draws[1].normals);
    EXPECT_EQ(s.draws[0].uvs, s.draws[1].uvs);
    EXPECT_EQ(s.draws[0].colors, s.draws[1].colors);
    // The slice keeps its original vertex numbers. They must not be shifted to start at 0, because
    // the draw still points at the whole vertex list.
    EXPECT_EQ(s.draws[1].indices, std::vector<std::uint32_t>(job.body.indices.begin() + 6, job.body.indices.end()));
    EXPECT_TRUE(s.draws[1].blend);
    EXPECT_FALSE(s.draws[0].double_sided);
    EXPECT_TRUE(s.draws[1].double_sided);
    EXPECT_EQ(s.draws[1].specular, 0.25f);

    // Half-way through "bend" the tip has turned 45° about +Z around (0, 1, 0):
    // the top row follows it, the middle row half, the bottom row stays.
    const float h = std::sqrt(0.5f);
    // Vertices run in rows from the bottom, left before right: 0 and 1, 2 and 3, 4 and 5.
    const std::vector<Vec3>& p = *s.draws[0].positions;
    ASSERT_EQ(p.size(), 6u);
    expect_near(p[0], {0, 0, 0}, "bottom left");
    expect_near(p[1], {1, 0, 0}, "bottom right");
    // Seen from the pivot (0, 1, 0) the stored corner (0, 2, 0) is (0, 1, 0). A turn of 45° makes
    // that (-h, h, 0), and adding the pivot back gives (-h, 1 + h, 0).
    expect_near(p[4], {-h, 1 + h, 0}, "top left");
    expect_near(p[5], {0, 1 + 2 * h, 0}, "top right");
    // Skinning blends the two moved positions in a straight line, giving about (0.854, 1.354).
    // Turning the vertex by half the angle would give about (0.924, 1.383) instead, well outside
    // the tolerance.
    expect_near(p[3], {(1 + h) / 2, (2 + h) / 2, 0}, "middle right: half of (1, 1) and (h, 1 + h)");
    for (const Vec3& n : *s.draws[0].normals) expect_near(n, {0, 0, 1}, "normal");
    // The scene is eight times the cell on both sides, so 32 comes from a cell of 4 by 4.
    EXPECT_EQ(s.width, 32u);
    EXPECT_EQ(s.height, 32u);
    EXPECT_TRUE(s.validate());
}

// A body that cannot be skinned still gives a scene: the stored positions are drawn, although a
// clip and a time are asked for. Neither case is an error, unlike a joint number that does not
// exist.
TEST(BodyScene, StoredPoseWithoutSkinOrWithMismatchedWeights) {
    const preview::PreviewCharacter strip = strip_body();
    struct Case {
        const char* what;
        std::function<void(preview::PreviewCharacter&)> change;
    } cases[] = {
        {"no skin", [](preview::PreviewCharacter& b) {
             // The three lists describe the same joints and are emptied together, so the body is
             // consistently without a skeleton.
             b.joints.clear();
             b.joint_names.clear();
             b.inverse_binds.clear();
         }},
        {"weights of another length", [](preview::PreviewCharacter& b) { b.weights.pop_back(); }},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so the strip stays intact as the source of the expected
        // positions.
        RenderJob job = body_job(strip);
        c.change(job.body);
        const Scene s = scene_ok(job, "bend", 0.5f);
        ASSERT_EQ(s.draws.size(), 1u) << c.what;
        for (std::size_t i = 0; i < strip.positions.size(); ++i) {
            expect_near((*s.draws[0].positions)[i], strip.positions[i], c.what);
        }
    }
}

// Joint numbers are checked before their weights matter. One bad number refuses the whole scene,
// even where its influence would be multiplied by 0.
TEST(BodyScene, EveryJointMustExistEvenAtWeightZero) {
    RenderJob job = body_job(strip_body());
    job.body.joint_indices[3][2] = 2;  // the strip has two joints; this one weighs 0
    // Guards the premise of the test: if the fixture gave this slot a weight, the refusal would no
    // longer prove anything about weight 0.
    ASSERT_EQ(job.body.weights[3][2], 0.0f);
    equipment::TextureCache cache;
    EXPECT_EQ(scene(job, "bend", 0.5f, 0, 0, cache).error(), "ongeldige skinjoint");

    // A short joint list reads as joint 0 for the missing vertices.
    job.body.joint_indices.resize(2);
    const Scene s = scene_ok(job, "bend", 0.5f);
    // Vertex 5 normally follows the tip to (0, 1 + 2h, 0). Read as joint 0 it stays at its stored
    // place, since the root does not move in this clip. The resize also dropped the bad number at
    // vertex 3, so the same job now builds.
    expect_near((*s.draws[0].positions)[5], {1, 2, 0}, "top right on the root joint");
}

TEST(BodyScene, MissingNormalIsTheTransformedUp) {
    RenderJob job = body_job(strip_body());
    // Leaves the top row, vertices 4 and 5, without a normal, while the four below keep theirs.
    job.body.normals.resize(4);
    const Scene s = scene_ok(job, "bend", 0.5f);
    const std::vector<Vec3>& n = *s.draws[0].normals;
    // The list is filled up to the vertex count. A scene with fewer normals than positions would
    // not pass validate().
    ASSERT_EQ(n.size(), 6u);
    expect_near(n[0], {0, 0, 1}, "given normal");
    expect_near(n[5], {-std::sqrt(0.5f), std::sqrt(0.5f), 0}, "(0, 1, 0) turned 45° with the tip");
}

TEST(BodyScene, BodyWithoutSurfacesIsOneDrawInItsTint) {
    RenderJob job = body_job(strip_body());
    // Without surfaces there are no index ranges or materials to read, so the whole index list
    // becomes one draw that takes its colour from the body's tint.
    job.body.surfaces.clear();
    job.body.tint = {0.2f, 0.3f, 0.4f, 1.0f};
    // The normals are declared unusable, and the draw is expected to be marked flat.
    job.body.has_normals = false;
    const Scene s = scene_ok(job, "", 0.0f);
    ASSERT_EQ(s.draws.size(), 1u);
    const Draw& d = s.draws[0];
    EXPECT_EQ(d.indices, job.body.indices);
    EXPECT_EQ(d.color, job.body.tint);
    // The cutoff is far below the 0.5 that the equipment layer below is drawn with.
    EXPECT_EQ(d.cutoff, 0.001f);
    EXPECT_EQ(d.specular, 0.0f);
    EXPECT_TRUE(d.flat);
    EXPECT_FALSE(d.blend);
    EXPECT_FALSE(d.albedo);
    // Body uvs pass through unchanged.
    EXPECT_EQ(*d.uvs, job.body.uvs);
}

// ---- Equipment scenes --------------------------------------------------------------------------

TEST(EquipmentScene, DrawsOnlyTheLayersWithFlippedUvs) {
    RenderJob job = equipment_job(strip_body());
    equipment::TextureCache cache;
    // The same clip and time are put to the layer builder directly, which gives the meshes and
    // matrices that the scene must have used.
    preview::PreviewControls pose;
    pose.clip = "bend";
    pose.time = 1.0f;
    const auto layers = equipment::layers_cached(*job.equipment, Sex::Male, job.body, pose, cache);
    ASSERT_TRUE(layers) << layers.error();
    ASSERT_EQ(layers->size(), 1u);
    const equipment::Layer& layer = (*layers)[0];

    // The view angles are given here but not to the layer builder. The positions must match all
    // the same, so pitch and yaw may only affect the camera matrices. One draw, equal to the one
    // layer, also means that the body itself is left out.
    const Scene s = scene_ok(job, "bend", 1.0f, 30.0f, 90.0f);
    ASSERT_EQ(s.draws.size(), 1u);
    const Draw& d = s.draws[0];
    ASSERT_EQ(d.positions->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The model matrix is worked into the vertices, since a draw carries no matrix of its own.
        // The sums written out below are the matrix times the point, with elements 12 to 14 as the
        // translation.
        const Vec3& p = layer.mesh.positions[i];
        const Mat4& m = layer.model;
        expect_near((*d.positions)[i], {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12],
                                        m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
                                        m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]},
                    "position");
        // Normals go through the inverse transpose with the same matrix, so a stretched layer
        // keeps correct shading.
        expect_near((*d.normals)[i], normal(m, layer.mesh.normals[i]), "normal");
    }
    // With the flip v' = 1 - v, these results belong to stored values of 0.25 and 1. Body uvs are
    // not flipped.
    EXPECT_EQ((*d.uvs)[0], (Vec2{0.0f, 0.75f}));
    EXPECT_EQ((*d.uvs)[2], (Vec2{0.0f, 0.0f}));
    // An empty colour list is allowed and still passes validate() below.
    EXPECT_TRUE(d.colors->empty());
    EXPECT_EQ(d.indices, layer.mesh.indices);
    EXPECT_EQ(d.color, layer.mesh.color);
    EXPECT_EQ(d.specular, 0.75f);
    EXPECT_EQ(d.cutoff, 0.5f);
    EXPECT_FALSE(d.flat);
    EXPECT_FALSE(d.blend);
    EXPECT_TRUE(s.validate());
}

TEST(EquipmentScene, LayerMessagesPassThroughAndNoLayersIsAnEmptyScene) {
    RenderJob job = equipment_job(strip_body());
    // Takes the bone away while the part is still worn, so building the layers fails. The scene
    // must return that message unchanged, not an empty picture.
    job.equipment->attachments[0].bones[0] = std::nullopt;
    equipment::TextureCache cache;
    EXPECT_EQ(scene(job, "bend", 0, 0, 0, cache).error(), "kies een bot voor dit onderdeel en geslacht");

    // Not worn by women: nothing to draw, and no body either.
    RenderJob female = equipment_job(strip_body());
    female.sex = Sex::Female;
    const Scene s = scene_ok(female, "bend", 0.5f);
    EXPECT_TRUE(s.draws.empty());
    EXPECT_TRUE(s.validate());
}

// ---- Posed scenes -----------------------------------------------------------------------------------

// The views of one frame share its pose: the cache hands the next view the
// very lists it posed for the one before, a new clip or time is posed afresh,
// and every scene is the one built without the cache.
TEST(PosedScene, ViewsOfOneFrameShareItsPoseAndEqualTheSceneBuiltAlone) {
    // One request to the cache; the order of the list matters, as every entry is compared with the
    // one before it.
    struct View {
        const char* clip;
        float t, pitch, yaw;
        bool same_pose;  // as the view before
    };
    // The second view changes only the angles, the third only the time and the fourth the clip
    // along with the angles, at an unchanged time. The flag of the first is not looked at, since
    // nothing came before it.
    const View views[] = {{"bend", 0.5f, -60, 0, false},
                          {"bend", 0.5f, 30, 90, true},
                          {"bend", 0.75f, 30, 90, false},
                          {"hop", 0.75f, 0, 330, false}};
    for (const RenderJob& job : {body_job(strip_body()), equipment_job(strip_body())}) {
        SCOPED_TRACE(job.equipment ? "equipment" : "body");
        equipment::TextureCache cache;
        // A new pose cache for each job, so a pose of the body is never offered to the equipment.
        PoseCache pose;
        // Holding the pointer keeps the earlier list alive. Were it freed, a newly posed list
        // could be placed at the same address and pass for the shared one.
        std::shared_ptr<const std::vector<Vec3>> before;
        for (const View& v : views) {
            SCOPED_TRACE(std::string(v.clip) + " " + std::to_string(v.t));
            Result<Scene> cached = scene(job, v.clip, v.t, v.pitch, v.yaw, cache, pose);
            ASSERT_TRUE(cached) << cached.error();
            const Scene alone = scene_ok(job, v.clip, v.t, v.pitch, v.yaw);
            // The camera must follow the angles of this request even when the pose comes from the
            // cache.
            EXPECT_EQ(cached->view, alone.view);
            EXPECT_EQ(cached->projection, alone.projection);
            ASSERT_EQ(cached->draws.size(), alone.draws.size());
            ASSERT_FALSE(cached->draws.empty());
            for (std::size_t i = 0; i < alone.draws.size(); ++i) {
                // Contents are compared here, as the scene built alone has lists of its own.
                EXPECT_EQ(*cached->draws[i].positions, *alone.draws[i].positions);
                EXPECT_EQ(*cached->draws[i].normals, *alone.draws[i].normals);
                EXPECT_EQ(cached->draws[i].indices, alone.draws[i].indices);
            }
            if (before) {
                // Compares the pointers: they must be equal when the pose is shared and differ
                // when it is new. Posing afresh for every view would give equal values and still
                // fail here.
                EXPECT_EQ(cached->draws[0].positions == before, v.same_pose);
            }
            before = cached->draws[0].positions;
        }
    }

    // A pose that failed is never handed out.
    RenderJob broken = body_job(strip_body());
    for (auto& joints : broken.body.joint_indices) joints[0] = 99;
    equipment::TextureCache cache;
    PoseCache pose;
    // The second round asks for the same frame again. A cache that had noted the frame before its
    // pose failed would now answer with a half-made one.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(scene(broken, "bend", 0.5f, 0, 0, cache, pose).error(), "ongeldige skinjoint");
}

// ---- Scene limits ----------------------------------------------------------------------------------

// One valid textured triangle at 16 x 16 pixels.
Scene small_scene() {
    Draw d;
    d.indices = {0, 1, 2};
    d.positions = std::make_shared<const std::vector<Vec3>>(std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    d.normals = std::make_shared<const std::vector<Vec3>>(std::vector<Vec3>{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
    // One uv for three vertices and no colours at all: these lists may be shorter than the vertex
    // list, whereas the normals must match it in number.
    d.uvs = std::make_shared<const std::vector<Vec2>>(std::vector<Vec2>{{0, 0}});
    d.colors = std::make_shared<const std::vector<Vec4>>();
    // Two by three pixels of four bytes make 24, which is why 23 bytes are one short in the cases
    // below.
    d.albedo = equipment::make_texture(std::vector<std::uint8_t>(2 * 3 * 4, 255), 2, 3);
    Scene s;
    s.draws = {d};
    s.width = 16;
    s.height = 16;
    return s;
}

TEST(SceneLimits, FirstFailingRuleGivesItsMessage) {
    const std::string kSize = "ongeldige GPU-scène/afmetingen";
    const std::string kGeometry = "ongeldige of te grote GPU-geometrie";
    const std::string kTexture = "ongeldige GPU-texture";
    // Gives n zero vectors, used both as positions and as normals when only their number matters.
    auto positions = [](std::size_t n) { return std::make_shared<const std::vector<Vec3>>(n, Vec3{0, 0, 0}); };
    struct Case {
        const char* what;
        std::function<void(Scene&)> change;
        std::string message;  // empty: valid
    };
    const std::vector<Case> cases = {
        {"valid", [](Scene&) {}, ""},
        {"no draws", [](Scene& s) { s.draws.clear(); }, ""},
        {"2048 x 2048", [](Scene& s) { s.width = s.height = 2048; }, ""},
        {"width 0", [](Scene& s) { s.width = 0; }, kSize},
        {"height 2049", [](Scene& s) { s.height = 2049; }, kSize},
        {"4096 draws", [](Scene& s) { s.draws.resize(4096, Draw(s.draws[0])); }, ""},
        {"4097 draws", [](Scene& s) { s.draws.resize(4097, Draw(s.draws[0])); }, kSize},
        {"view not finite", [](Scene& s) { s.view[13] = kNan; }, kSize},
        {"projection not finite", [](Scene& s) { s.projection[0] = kInf; }, kSize},
        {"size before geometry",
         [](Scene& s) {
             // Two rules are broken at once, the size and the index count. The message shows that
             // the size is checked first.
             s.width = 0;
             s.draws[0].indices = {0, 1};
         },
         kSize},
        {"1,000,001 vertices",
         [&](Scene& s) {
             // Positions and normals share one list, so their numbers agree and only the limit of
             // 1,000,000 can refuse it.
             s.draws[0].positions = positions(1'000'001);
             s.draws[0].normals = s.draws[0].positions;
         },
         kGeometry},
        {"one normal short", [&](Scene& s) { s.draws[0].normals = positions(2); }, kGeometry},
        {"4 indices", [](Scene& s) { s.draws[0].indices = {0, 1, 2, 0}; }, kGeometry},
        {"3,000,001 indices", [](Scene& s) { s.draws[0].indices.assign(3'000'001, 0); }, kGeometry},
        {"3,000,000 indices", [](Scene& s) { s.draws[0].indices.assign(3'000'000, 0); }, ""},
        {"index at the vertex count", [](Scene& s) { s.draws[0].indices = {0, 1, 3}; }, kGeometry},
        {"uv not finite",
         [](Scene& s) { s.draws[0].uvs = std::make_shared<const std::vector<Vec2>>(1, Vec2{kNan, 0}); }, kGeometry},
        {"colour not finite",
         [](Scene& s) { s.draws[0].colors = std::make_shared<const std::vector<Vec4>>(1, Vec4{1, 1, kInf, 1}); },
         kGeometry},
        {"position not finite",
         [](Scene& s) {
             s.draws[0].positions = std::make_shared<const std::vector<Vec3>>(3, Vec3{0, kNan, 0});
         },
         kGeometry},
        {"base colour not finite", [](Scene& s) { s.draws[0].color[3] = kNan; }, kGeometry},
        {"specular not finite", [](Scene& s) { s.draws[0].specular = kInf; }, kGeometry},
        {"cutoff not finite", [](Scene& s) { s.draws[0].cutoff = kNan; }, kGeometry},
        {"texture one byte short",
         [](Scene& s) { s.draws[0].albedo = equipment::make_texture(std::vector<std::uint8_t>(23, 0), 2, 3); },
         kTexture},
        {"shiny 2049 wide",
         [](Scene& s) {
             // The bytes agree with the dimensions, so only the width is at fault.
             s.draws[0].shiny = equipment::make_texture(std::vector<std::uint8_t>(2049 * 4, 0), 2049, 1);
         },
         kTexture},
        {"texture 0 high",
         [](Scene& s) { s.draws[0].albedo = equipment::make_texture({}, 1, 0); }, kTexture},
        {"geometry before texture",
         [](Scene& s) {
             // Breaks a geometry rule and a texture rule in the same draw to fix their order.
             s.draws[0].specular = kNan;
             s.draws[0].albedo = equipment::make_texture({}, 1, 0);
         },
         kGeometry},
        {"second draw",
         [](Scene& s) {
             // The first draw stays valid and the second names vertex 3 of a list that ends at 2,
             // so checking must not stop after the first draw.
             s.draws.push_back(s.draws[0]);
             s.draws[1].indices = {3, 3, 3};
         },
         kGeometry},
    };
    for (const Case& c : cases) {
        // Every case starts from a new valid scene, so one change cannot hide or cause another
        // case's result.
        Scene s = small_scene();
        c.change(s);
        const Status st = s.validate();
        EXPECT_EQ(st ? std::string() : st.error(), c.message) << c.what;
    }
}

TEST(SceneLimits, SceneIsEightTimesTheCell) {
    struct Case {
        std::uint32_t target;
        // 256 × 8 is 2048, the largest side allowed, and 257 × 8 is 2056. The last target times 8
        // is 0x100000008, which cut to 32 bits would be 8 and look valid.
        bool valid;
    } cases[] = {{1, true}, {256, true}, {257, false}, {0x20000001u, false}};
    for (const Case& c : cases) {
        RenderJob job = body_job(strip_body());
        job.target_width = c.target;
        job.target_height = 1;
        // Building succeeds for a cell that is too large; it is validate() that refuses it.
        const Scene s = scene_ok(job, "", 0.0f);
        // The product is formed in 64 bits and held at the largest 32-bit value, so a size that
        // overflows remains recognisably too large.
        EXPECT_EQ(s.width, c.target <= 256 ? c.target * 8 : std::min<std::uint64_t>(std::uint64_t{c.target} * 8, 0xFFFFFFFFu));
        EXPECT_EQ(s.height, 8u);
        EXPECT_EQ(s.validate().ok(), c.valid) << c.target;
    }
}

// ---- The shared models -------------------------------------------------------------------------------

#define VTR_SHARED_MODELS                                                                                    \
    "gltf/BoxAnimated.glb", "gltf/RiggedSimple.glb", "gltf/greenman.glb", "gltf/greenman_hat.glb",            \
        "gltf/quad_skin.glb", "gltf/rigged_figure.glb", "gltf/simple_skin.gltf", "fbx/huesitos.fbx", "obj/cube.obj"

TEST(ModelScenes, SharedModelsStayWithinTheLimitsAtSeveralTimes) {
    VTR_REQUIRE_TESTDATA(VTR_SHARED_MODELS);
    // The same macro fills this list and the requirement above, so the files asked for and the
    // files loaded cannot drift apart.
    const char* models[] = {VTR_SHARED_MODELS};
    for (const char* model : models) {
        Result<preview::PreviewCharacter> body = preview::load_body_file(testing::require_testdata(model));
        ASSERT_TRUE(body) << model << ": " << body.error();
        RenderJob job = body_job(std::move(*body));
        job.target_width = 64;
        job.target_height = 96;
        // The first entry has length 0, so its three times are all 0. It also makes a model
        // without clips go through the checks.
        std::vector<std::pair<std::string, float>> clips = {{"", 0.0f}};
        for (const preview::PreviewClip& clip : job.body.clips) clips.emplace_back(clip.name, clip.duration);
        equipment::TextureCache cache;
        for (const auto& [clip, duration] : clips) {
            // The start and two moments inside the clip: for a length of 2 these are 0, 0.74 and
            // 1.8.
            for (float t : {0.0f, duration * 0.37f, duration * 0.9f}) {
                for (const auto& [pitch, yaw] : {std::pair{-60.0f, 0.0f}, std::pair{0.0f, 150.0f}, std::pair{60.0f, 330.0f}}) {
                    const Result<Scene> s = scene(job, clip, t, pitch, yaw, cache);
                    ASSERT_TRUE(s) << model << " " << clip << " " << t << ": " << s.error();
                    const Status valid = s->validate();
                    EXPECT_TRUE(valid) << model << " " << clip << " " << t << ": " << (valid ? "" : valid.error());
                    // A body without surfaces is still one draw, hence at least 1.
                    EXPECT_EQ(s->draws.size(), std::max<std::size_t>(job.body.surfaces.size(), 1)) << model;
                    EXPECT_EQ(s->width, 512u);
                    EXPECT_EQ(s->height, 768u);
                }
            }
        }
    }
}

TEST(ModelScenes, TexturedCubeOnTheGreenManStaysWithinTheLimits) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb", "obj/cube.obj", "obj/cube_diffuse.png");
    Result<preview::PreviewCharacter> body = preview::load_body_file(testing::require_testdata("gltf/greenman.glb"));
    ASSERT_TRUE(body) << body.error();
    RenderJob job = body_job(std::move(*body));
    equipment::Preset hat;
    hat.name = "cube";
    hat.applies = {true, true};
    // The result is the number of the new part in the preset, needed for the shiny texture and the
    // binding.
    const Result<std::size_t> part = equipment::import_model(hat, testing::require_testdata("obj/cube.obj"));
    ASSERT_TRUE(part) << part.error();
    ASSERT_TRUE(equipment::import_shiny(hat, *part, testing::require_testdata("obj/cube_diffuse.png")));
    // Hung on the last joint of the skeleton, which moves in every clip.
    ASSERT_FALSE(job.body.joints.empty());
    const std::size_t joint = job.body.joints.size() - 1;
    // A part has a bone per sex, and a worn part without one makes the scene fail, so both are
    // bound before the preset goes into the job.
    for (Sex sex : kSexes) ASSERT_TRUE(hat.bind(sex, job.body, *part, joint));
    job.equipment = hat;

    equipment::TextureCache cache;
    for (Sex sex : kSexes) {
        job.sex = sex;
        for (const preview::PreviewClip& clip : job.body.clips) {
            for (float t : {0.0f, clip.duration * 0.37f, clip.duration * 0.9f}) {
                const Result<Scene> s = scene(job, clip.name, t, 30.0f, 60.0f, cache);
                ASSERT_TRUE(s) << clip.name << " " << t << ": " << s.error();
                // One draw for each mesh of the part and none for the body.
                ASSERT_EQ(s->draws.size(), hat.attachments[*part].meshes.size());
                EXPECT_TRUE(s->draws[0].shiny);
                const Status valid = s->validate();
                EXPECT_TRUE(valid) << clip.name << " " << t << ": " << (valid ? "" : valid.error());
            }
        }
    }
}

}  // namespace
}  // namespace vtr::production
