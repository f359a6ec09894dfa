// Tests of the render layers of a preset: model matrices of rigid and skinned
// parts in a pose, the rig check, and textures shared through the cache.
#include "character/layers.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "character/equipment.hpp"
#include "character/equipment_rig.hpp"
#include "character/gltf_fixture.hpp"
#include "character/matrix_checks.hpp"
#include "character/preview.hpp"
#include "project/png.hpp"
#include "support/rigid_preset.hpp"
#include "support/testdata.hpp"

namespace vtr {
namespace {

using equipment::Attachment;
using equipment::Layer;
using equipment::Mesh;
using equipment::Preset;
using equipment::TextureCache;
using equipment_rig::BoneLink;
using equipment_rig::EquipBone;
using equipment_rig::Skeleton;
using preview::Mat4;
using preview::PreviewCharacter;
using preview::PreviewControls;
using preview::Vec3;
using testing::TempDir;

// A joint path names each joint from the root down, with a number in brackets after each name. The
// tip is joint 1 in the calls to animated_joint_world below. The failing cases use
// "root[0]/knee[1]", which differs only in the name, so a matching number is not enough.
constexpr const char* kTip = "root[0]/tip[1]";
constexpr const char* kRoot = "root[0]";

// The skinned strip of the glTF fixtures: joint "root" at the origin, "tip"
// 1 m above; clip "bend" (1 s) turns the tip 90° about +Z.
PreviewCharacter strip_body() {
    // The character is returned by value, so nothing the tests use depends on the temporary
    // directory after this function ends. The check is EXPECT and not ASSERT because ASSERT
    // returns without a value, which a function with a result cannot do. After a failed load the
    // caller gets an empty character.
    TempDir dir;
    testing::write_file(dir / "strip.glb", testing::skinned_strip().glb());
    Result<PreviewCharacter> body = preview::load_gltf_file(dir / "strip.glb");
    EXPECT_TRUE(body.ok()) << body.error();
    return body ? std::move(*body) : PreviewCharacter{};
}

// Sets only the clip and the time; the other controls keep their defaults. An empty name or one
// that matches no clip is used by the tests for the rest pose or where the pose does not matter.
PreviewControls pose(std::string clip, float time) {
    PreviewControls c;
    c.clip = std::move(clip);
    c.time = time;
    return c;
}

// The rotation is in degrees and, like the translation, defaults to zero, so a plain link puts the
// bone's origin exactly on the joint.
BoneLink link(std::size_t bone, std::string target, Vec3 translation = {0, 0, 0}, Vec3 rotation = {0, 0, 0}) {
    return BoneLink{bone, std::move(target), translation, rotation};
}

using testing::apply;
using testing::expect_mat_near;
using testing::translation;

// A right triangle in the plane z = 0 with its normals along +Z and no texture. Rigid parts leave
// the bone empty; skinned parts pass the index of the bone the mesh follows.
Mesh triangle(std::optional<std::size_t> bone = std::nullopt) {
    Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    m.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    m.uvs = {{0, 0}, {1, 0}, {0, 1}};
    m.indices = {0, 1, 2};
    m.bone = bone;
    return m;
}

// Slot 0 of the bones is the one read for Sex::Male. Passing no bone gives the part that must be
// refused for lack of a choice.
Attachment rigid_part(std::optional<std::string> male_bone) {
    Attachment a;
    a.label = "ring";
    a.bones[0] = std::move(male_bone);
    a.meshes = {triangle()};
    return a;
}

// Bones 0..n-1 resting at z = index, each the child of `parents[i]`.
Attachment skinned_part(const std::vector<std::optional<std::size_t>>& parents, std::vector<BoneLink> male_links) {
    Attachment a;
    a.label = "cape";
    a.skeleton = Skeleton{};
    for (std::size_t i = 0; i < parents.size(); ++i) {
        // The rest matrix is in the space of the whole part, not relative to the parent. Bone 2, a
        // child of bone 1, rests at z = 2 and so lies 1 beyond its parent; relative matrices would
        // put it 2 beyond.
        a.skeleton->bones.push_back(EquipBone{fmt::format("b{}", i), parents[i], translation(0, 0, static_cast<float>(i))});
        // Mesh i hangs on bone i, so the layers of such a part come in bone order and a test can
        // read a bone's model at the same index.
        a.meshes.push_back(triangle(i));
    }
    a.bone_links[0] = std::move(male_links);
    a.specular = 0.5f;
    return a;
}

// The preset is for men only, and its rig signature is taken from the given body, so the rig check
// passes for that body. Tests of the rig check reset the signature or change the body afterwards.
Preset preset_on(const PreviewCharacter& body, std::vector<Attachment> parts) {
    Preset p;
    p.name = "kit";
    p.applies = {true, false};
    p.rigs[0] = equipment::RigSignature::of(body);
    p.attachments = std::move(parts);
    return p;
}

std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
    // Four bytes per pixel, all equal to the shade, alpha included: a 2 by 2 image takes 16 bytes.
    // Widening the width first makes the product a size_t, so it cannot wrap at 32 bits.
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, shade);
    return png::encode_raw(rgba, width, height, 8, png::ColourType::Rgba, false).value();
}

// ---- local_matrix -------------------------------------------------------------------

TEST(LocalMatrix, RotationsTurnAxesAsRzRyRx) {
    struct Case {
        Vec3 rotation, axis, image;
    };
    // The first three cases fix the sense of each single turn. The last fixes the order: with the
    // Y turn first, the Y axis would stay where it is and the X turn would then take it to Z,
    // giving (0, 0, 1) instead of (1, 0, 0).
    const std::vector<Case> cases = {
        {{0, 90, 0}, {1, 0, 0}, {0, 0, -1}},
        {{0, 0, 90}, {1, 0, 0}, {0, 1, 0}},
        {{90, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{90, 90, 0}, {0, 1, 0}, {1, 0, 0}},  // X first: Y goes to Z, then Z to X
    };
    for (const Case& c : cases) {
        const Vec3 image = apply(equipment_rig::local_matrix({0, 0, 0}, c.rotation), c.axis, 0.0f);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(image[k], c.image[k], 1e-6f) << c.rotation[0] << " " << c.rotation[1];
    }
    const Mat4 m = equipment_rig::local_matrix({1, 2, 3}, {90, 90, 0});
    // The expected matrix is built from one-axis matrices, which the cases above have checked, so
    // this tests how they combine and that the translation comes last, unturned by the rotation.
    expect_mat_near(m, preview::mul(translation(1, 2, 3), preview::mul(equipment_rig::local_matrix({0, 0, 0}, {0, 90, 0}),
                                                                       equipment_rig::local_matrix({0, 0, 0}, {90, 0, 0}))),
                    1e-6f, "T·Ry·Rx");
    // Storage is column by column, so indices 3 and 15 are the ends of the bottom row. Stored by
    // rows, index 3 would hold the x translation, 1.
    EXPECT_EQ(m[3], 0.0f);
    EXPECT_EQ(m[15], 1.0f);
}

// ---- Which presets give layers ----------------------------------------------------------

TEST(Layers, SexAppliesAndRigDecideBeforeAnyPart) {
    const PreviewCharacter body = strip_body();
    TextureCache cache;
    // The one part has no links and would be refused by itself. That makes the result show which
    // check ran first: an empty list, the rig message or the part's own message.
    Preset preset = preset_on(body, {skinned_part({std::nullopt}, {})});

    // Not worn by women: nothing to draw, although no rig was ever chosen for them.
    EXPECT_TRUE(equipment::layers_cached(preset, Sex::Female, body, pose("", 0), cache).value().empty());

    const std::string mismatch = "rig wijkt af: kies de botten opnieuw voor dit lichaam";
    Preset no_rig = preset;
    // Without a signature the rig message wins over the missing links, so the rig is compared
    // before the parts are looked at.
    no_rig.rigs[0].reset();
    EXPECT_EQ(equipment::layers_cached(no_rig, Sex::Male, body, pose("", 0), cache).error(), mismatch);

    // The same file loaded again passes; a body whose first clip starts in another pose does not.
    EXPECT_EQ(equipment::layers_cached(preset, Sex::Male, strip_body(), pose("", 0), cache).error(),
              "koppel minstens één equipmentbot aan een karakterbot");
    // Rotation keys are quaternions of four floats. Copying values 4 to 7 over values 0 to 3 gives
    // the first key the turn of the second, so the joints stay the same but the clip starts in
    // another pose.
    PreviewCharacter bent = body;
    for (preview::AnimChannel& channel : bent.clips[0].channels)
        if (channel.property == preview::ChannelProperty::Rotation) std::copy_n(channel.values.begin() + 4, 4, channel.values.begin());
    EXPECT_EQ(equipment::layers_cached(preset, Sex::Male, bent, pose("", 0), cache).error(), mismatch);

    // With no parts there is nothing to hang on a bone, so even a missing signature is no error
    // and the result is an empty list.
    Preset empty = preset;
    empty.attachments.clear();
    empty.rigs[0].reset();
    EXPECT_TRUE(equipment::layers_cached(empty, Sex::Male, body, pose("", 0), cache).value().empty());
}

// ---- Rigid parts -----------------------------------------------------------------------------

TEST(Layers, RigidPartHangsOnItsJointAtItsOffset) {
    const PreviewCharacter body = strip_body();
    TextureCache cache;
    Attachment offset = rigid_part(kTip);
    offset.translation = {0, 0, 1};
    offset.rotation_deg = {0, 0, 90};
    offset.specular = 0.75f;
    // The same joint carries a part without an offset and one with an offset, so the first layer
    // shows the bare joint matrix and the second what the offset adds to it.
    const Preset preset = preset_on(body, {rigid_part(kTip), offset});

    struct Case {
        PreviewControls pose;
        float tip_time;  // the time of "bend" the pose shows
    };
    const std::vector<Case> cases = {
        {pose("bend", 0.25f), 0.25f},
        {pose("bend", 1.25f), 0.25f},  // wraps over the clip's second
        {pose("BEN", 0.5f), 0.5f},     // found by a part of its name
    };
    for (const Case& c : cases) {
        const Result<std::vector<Layer>> layers = equipment::layers_cached(preset, Sex::Male, body, c.pose, cache);
        ASSERT_TRUE(layers.ok()) << layers.error();
        ASSERT_EQ(layers->size(), 2u);
        // The expected matrix is always asked for by the clip's full name and the time within its
        // second. A pose at 1.25 s must therefore give the matrix of 0.25 s, and "BEN" must find
        // "bend" whatever the case of the letters.
        const Mat4 joint = preview::animated_joint_world(body, "bend", c.tip_time, 1).value();
        EXPECT_EQ((*layers)[0].model, joint);
        // The offset stands to the right of the joint matrix, so it is applied in the joint's own
        // space and turns with it. The tolerance is zero: the layer must hold this very product.
        expect_mat_near((*layers)[1].model, preview::mul(joint, equipment_rig::local_matrix({0, 0, 1}, {0, 0, 90})), 0.0f,
                        "offset");
        EXPECT_EQ((*layers)[1].specular, 0.75f);
        EXPECT_EQ((*layers)[1].mesh, offset.meshes[0]);
    }

    // A clip no name matches leaves the nodes as they rest.
    const Result<std::vector<Layer>> rest =
        equipment::layers_cached(preset, Sex::Male, body, pose("sprint", 0.5f), cache);
    ASSERT_TRUE(rest.ok());
    // At rest the tip has no turn and stands 1 above the root, so its matrix is a pure
    // translation. The time of 0.5 s has no effect here.
    EXPECT_EQ((*rest)[0].model, translation(0, 1, 0));
}

TEST(Layers, RigidPartFailures) {
    const PreviewCharacter body = strip_body();
    TextureCache cache;
    Attachment bad_texture = rigid_part(kTip);
    // The presets here have no assets at all, so index 3 points at nothing. The part still has a
    // valid bone, which leaves the texture as its only fault.
    bad_texture.meshes[0].albedo = 3;
    struct Case {
        Attachment part;
        std::string message;
    };
    const std::vector<Case> cases = {
        {rigid_part(std::nullopt), "kies een bot voor dit onderdeel en geslacht"},
        {rigid_part("root[0]/knee[1]"), "het gekoppelde bot ontbreekt"},
        {bad_texture, "texture ontbreekt"},
    };
    for (const Case& c : cases) {
        // The part before it is fine; its layer is dropped with the failure.
        const Preset preset = preset_on(body, {rigid_part(kRoot), c.part});
        EXPECT_EQ(equipment::layers_cached(preset, Sex::Male, body, pose("bend", 0), cache).error(), c.message);
    }
}

// The fit that a render checks before it makes its run folder: every refusal
// that would hold in any pose, the layers' own message, and nothing decoded.
TEST(Layers, TheFitRefusesWhatEveryPoseWouldRefuse) {
    const PreviewCharacter body = strip_body();
    Attachment bad_texture = rigid_part(kTip);
    bad_texture.meshes[0].albedo = 3;
    // This preset serves two cases: men are refused for the missing signature, while for women,
    // who do not wear it, the same gap does not matter.
    Preset no_rig = preset_on(body, {rigid_part(kTip)});
    no_rig.rigs[0].reset();
    struct Case {
        const char* name;
        Preset preset;
        Sex sex;
        // Empty means that the fit must pass; otherwise it holds the exact message expected from
        // both the fit and the layers.
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"fits", preset_on(body, {rigid_part(kTip), skinned_part({std::nullopt}, {link(0, kRoot)})}), Sex::Male, {}},
        {"not worn by this sex", no_rig, Sex::Female, {}},
        {"a texture is decoded only when drawn", preset_on(body, {bad_texture}), Sex::Male, {}},
        {"bones chosen on another rig", no_rig, Sex::Male, "rig wijkt af: kies de botten opnieuw voor dit lichaam"},
        {"rigid part without its bone", preset_on(body, {rigid_part(kTip), rigid_part(std::nullopt)}), Sex::Male,
         "kies een bot voor dit onderdeel en geslacht"},
        {"rigid part on a joint the body lacks", preset_on(body, {rigid_part("root[0]/knee[1]")}), Sex::Male,
         "het gekoppelde bot ontbreekt"},
        {"skinned part without links", preset_on(body, {skinned_part({std::nullopt}, {})}), Sex::Male,
         "koppel minstens één equipmentbot aan een karakterbot"},
        {"skinned part linked to a joint the body lacks",
         preset_on(body, {skinned_part({std::nullopt}, {link(0, "root[0]/knee[1]")})}), Sex::Male,
         "het gekoppelde bot ontbreekt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status fit = equipment::check_fit(c.preset, c.sex, body);
        if (!c.refusal) {
            EXPECT_TRUE(fit.ok()) << fit.error();
            // Passing cases are not drawn. The one with the bad texture fits but would fail in
            // layers_cached, which does need the texture.
            continue;
        }
        ASSERT_FALSE(fit.ok());
        EXPECT_EQ(fit.error(), *c.refusal);
        TextureCache cache;
        // Drawing in the middle of the clip must give the same message as the fit, which takes no
        // pose. If the two checks drift apart, one of these lines fails.
        EXPECT_EQ(equipment::layers_cached(c.preset, c.sex, body, pose("bend", 0.5f), cache).error(), *c.refusal);
    }
}

// ---- Skinned parts ----------------------------------------------------------------------------

TEST(Layers, BonesFollowTheirNearestLinkedAncestorOrTheFirstLink) {
    const PreviewCharacter body = strip_body();  // at rest: root at the origin, tip at y = 1
    const std::vector<std::string> paths = equipment::joint_paths(body);
    // Bones at z = index: 0 the root, 1 its child, 2 the child's child, 3 another child of 0.
    const std::vector<std::optional<std::size_t>> parents = {std::nullopt, 0, 1, 0};

    struct Case {
        std::vector<BoneLink> links;
        std::vector<Vec3> origins;  // where each bone's origin lands
        const char* why;
    };
    // A bone lands at its joint's position plus its rest z minus the rest z of the linked bone it
    // follows. With bone 1 on the tip, bone 3 comes to (0, 1, 3 - 1) = (0, 1, 2) and bone 0 to (0,
    // 1, 0 - 1). In the second case bone 0 has no linked ancestor and takes the first link in the
    // list, bone 3 on the root: (0, 0, 0 - 3). The order of the links therefore matters.
    const std::vector<Case> cases = {
        {{link(1, kTip)}, {{0, 1, -1}, {0, 1, 0}, {0, 1, 1}, {0, 1, 2}}, "one link on a child: everything follows it"},
        {{link(3, kRoot), link(1, kTip)},
         {{0, 0, -3}, {0, 1, 0}, {0, 1, 1}, {0, 0, 0}},
         "the root follows the first link, the child's subtree its own"},
        {{link(1, kTip), link(1, kRoot)}, {{0, 1, -1}, {0, 1, 0}, {0, 1, 1}, {0, 1, 2}}, "two links on one bone: the first"},
        {{link(0, kRoot, {1, 0, 0}, {0, 0, 90})},
         {{1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}},
         "the link's offset moves the bone; a turn about Z keeps the Z axis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Attachment part = skinned_part(parents, c.links);
        // No clip is called "none", so the joints stay at rest and the expected origins can be
        // written as whole numbers.
        const Result<std::vector<Mat4>> models =
            equipment_rig::bone_models(*part.skeleton, c.links, paths, body, pose("none", 0));
        ASSERT_TRUE(models.ok()) << models.error();
        ASSERT_EQ(models->size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            const Vec3 origin = apply((*models)[i], {0, 0, 0});
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(origin[k], c.origins[i][k], 1e-6f) << "bone " << i;
        }
    }

    // Link failures, in the order they are checked.
    const Attachment part = skinned_part(parents, {});
    struct Failure {
        std::vector<BoneLink> links;
        std::string message;
    };
    // The skeleton has bones 0 to 3, so a link to bone 4 is the first index out of range. Its
    // joint exists, which leaves the bone as the only fault.
    const std::vector<Failure> failures = {
        {{}, "koppel minstens één equipmentbot aan een karakterbot"},
        {{link(0, "root[0]/knee[1]")}, "het gekoppelde bot ontbreekt"},
        {{link(4, kRoot)}, "ongeldige botkoppeling"},
    };
    for (const Failure& f : failures) {
        EXPECT_EQ(equipment_rig::bone_models(*part.skeleton, f.links, paths, body, pose("", 0)).error(), f.message);
    }
    // The paths still come from the full body, so the link's path is found in them while the body
    // has no joint to give a matrix. That has to be refused like an unknown path.
    PreviewCharacter jointless = body;
    jointless.joints.clear();
    EXPECT_EQ(equipment_rig::bone_models(*part.skeleton, {link(0, kRoot)}, paths, jointless, pose("", 0)).error(),
              "het gekoppelde bot ontbreekt");
}

TEST(Layers, SkinnedMeshesTakeTheirBonesModel) {
    const PreviewCharacter body = strip_body();
    TextureCache cache;
    Attachment part = skinned_part({std::nullopt, 0}, {link(0, kRoot), link(1, kTip)});
    part.meshes.push_back(triangle(std::nullopt));  // no bone: bone 0
    const Preset preset = preset_on(body, {part});
    const Result<std::vector<Layer>> layers =
        equipment::layers_cached(preset, Sex::Male, body, pose("bend", 0.5f), cache);
    ASSERT_TRUE(layers.ok()) << layers.error();
    // One layer per mesh: two from the bones and the one added without a bone.
    ASSERT_EQ(layers->size(), 3u);
    // Bone 1 rests at z = 1 and is linked to the tip with no offset: its model is
    // the tip's world matrix times T(0, 0, -1) times its rest T(0, 0, 1).
    expect_mat_near((*layers)[1].model, preview::animated_joint_world(body, "bend", 0.5f, 1).value(), 1e-6f, "bone 1");
    // Both meshes take the model of bone 0, so the matrices must be equal exactly, not just close.
    EXPECT_EQ((*layers)[0].model, (*layers)[2].model);
    EXPECT_EQ((*layers)[2].specular, 0.5f);

    // An unvalidated preset may name a bone the skeleton lacks.
    Preset broken = preset;
    // The skeleton has bones 0 and 1, so 2 is the first index past its end.
    broken.attachments[0].meshes[1].bone = 2;
    EXPECT_EQ(equipment::layers_cached(broken, Sex::Male, body, pose("bend", 0.5f), cache).error(),
              "mesh verwijst naar onbekend equipmentbot");
}

// ---- Textures ------------------------------------------------------------------------------------

TEST(Layers, TexturesAreDecodedOnceAndSharedByTheLayers) {
    const PreviewCharacter body = strip_body();
    Attachment part = rigid_part(kTip);
    part.meshes.assign(10, triangle());
    // Texture fields are indices into the preset's assets. Only meshes 3 and 7 have an albedo, the
    // same one, while the shiny map is set on the part and so reaches all ten layers.
    part.meshes[3].albedo = 1;
    part.meshes[7].albedo = 1;
    part.shiny = 0;
    Preset preset = preset_on(body, {part});
    // The order matters: index 0 is the shiny map and index 1 the albedo. Their sizes differ, so
    // the width of 2 checked below shows that the albedo came from the right asset.
    preset.assets = {{"shiny/map.png", png_of(4, 4, 200)}, {"albedo/map.png", png_of(2, 2, 90)}};

    TextureCache cache;
    const Result<std::vector<Layer>> first = equipment::layers_cached(preset, Sex::Male, body, pose("bend", 0), cache);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first->size(), 10u);
    ASSERT_TRUE((*first)[0].shiny != nullptr);
    // This compares the pointers and not the pixels: ten layers share one decoded texture. With
    // the albedo that makes two cache entries for twelve uses.
    for (const Layer& layer : *first) EXPECT_EQ(layer.shiny, (*first)[0].shiny);
    EXPECT_EQ((*first)[0].albedo, nullptr);
    ASSERT_TRUE((*first)[3].albedo != nullptr);
    EXPECT_EQ((*first)[3].albedo, (*first)[7].albedo);
    EXPECT_EQ((*first)[3].albedo->width, 2u);
    EXPECT_EQ(cache.entries.size(), 2u);

    // A later call finds the decoded textures in the cache.
    const Result<std::vector<Layer>> second =
        equipment::layers_cached(preset, Sex::Male, body, pose("bend", 0.5f), cache);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second)[0].shiny, (*first)[0].shiny);
    EXPECT_EQ((*second)[3].albedo, (*first)[3].albedo);
    EXPECT_EQ(cache.entries.size(), 2u);
}

// ---- A real body and its hat -------------------------------------------------------------------

TEST(Layers, GreenmansHatMovesWithTheHeadOverTheIdleClip) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb", "gltf/greenman_hat.glb");
    Result<PreviewCharacter> loaded = preview::load_gltf_file(testing::require_testdata("gltf/greenman.glb"));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // The body is a reference into the loaded result, which must stay alive for the whole test.
    const PreviewCharacter& body = *loaded;
    Result<PreviewCharacter> hat = preview::load_gltf_file(testing::require_testdata("gltf/greenman_hat.glb"));
    ASSERT_TRUE(hat.ok()) << hat.error();
    ASSERT_FALSE(hat->rig.is_skinned());

    // The hat as a rigid part: its surfaces as meshes, its texture embedded.
    Preset preset = testing::rigid_preset_from(*hat, "hat", "greenman_hat.glb");
    // The position of a name in joint_names is the joint's index, as bind and animated_joint_world
    // expect it. The ASSERTs must come before the subtractions, since a name not found would give
    // an index one past the last joint.
    const auto hat_joint = std::find(body.joint_names.begin(), body.joint_names.end(), "socket_hat");
    const auto head_joint = std::find(body.joint_names.begin(), body.joint_names.end(), "body_up");
    ASSERT_NE(hat_joint, body.joint_names.end());
    ASSERT_NE(head_joint, body.joint_names.end());
    const std::size_t socket = static_cast<std::size_t>(hat_joint - body.joint_names.begin());
    const std::size_t head = static_cast<std::size_t>(head_joint - body.joint_names.begin());
    // This ties part 0 to the socket for men. It is the only step that shows the preset this body,
    // so without it the rig check in layers_cached would refuse the preset.
    ASSERT_TRUE(preset.bind(Sex::Male, body, 0, socket).ok());
    ASSERT_TRUE(preset.validate_with(equipment::kVertexLimit).ok());

    // Over the clip the hat keeps its place on the head while the head moves.
    TextureCache cache;
    const float duration = preview::clip_duration(body, "1_idle");
    // A duration of zero would make all ten steps sample the same moment, and the test could not
    // see any movement.
    ASSERT_GT(duration, 0.0f);
    std::optional<Mat4> on_head_at_start;
    std::optional<Vec3> start;
    float farthest = 0.0f;
    // The steps run from 0 to nine tenths of the clip. The end itself is left out, as time wraps
    // there.
    for (int step = 0; step < 10; ++step) {
        const float t = duration * static_cast<float>(step) / 10.0f;
        const Result<std::vector<Layer>> layers =
            equipment::layers_cached(preset, Sex::Male, body, pose("1_idle", t), cache);
        ASSERT_TRUE(layers.ok()) << layers.error();
        ASSERT_EQ(layers->size(), preset.attachments[0].meshes.size());
        const Layer& layer = layers->front();
        // Exact equality holds only because the hat has no offset of its own on the socket.
        EXPECT_EQ(layer.model, preview::animated_joint_world(body, "1_idle", t, socket).value());
        EXPECT_TRUE(layer.albedo != nullptr);

        const Mat4 head_world = preview::animated_joint_world(body, "1_idle", t, head).value();
        // Undoing the head's world matrix gives the hat's place as seen from the head. The first
        // step stores it, and the later ones must match it within 1e-4, which leaves room for
        // rounding in the inverse and the product.
        const Mat4 on_head = preview::mul(equipment_rig::inverse(head_world), layer.model);
        if (!on_head_at_start) on_head_at_start = on_head;
        expect_mat_near(on_head, *on_head_at_start, 1e-4f, fmt::format("hat on head at {} s", t));

        const Vec3 crown = apply(layer.model, layer.mesh.positions[0]);
        if (!start) start = crown;
        // Keeps the largest distance between the hat's first vertex and where it was at step 0.
        farthest = std::max(farthest, std::hypot(crown[0] - (*start)[0], crown[1] - (*start)[1], crown[2] - (*start)[2]));
    }
    // Without this check a clip that never moves the head would pass every comparison in the loop.
    EXPECT_GT(farthest, 1e-3f) << "the idle clip should move the head";
}

}  // namespace
}  // namespace vtr
