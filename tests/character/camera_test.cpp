#include "character/camera.hpp"

#include <gtest/gtest.h>

#include "character/preview.hpp"
#include "project/project.hpp"
#include "support/testdata.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace vtr::camera {
namespace {

using preview::AnimChannel;
using preview::BodyRig;
using preview::ChannelProperty;
using preview::PreviewClip;
using preview::SceneNode;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A static body made of the given vertices.
PreviewCharacter static_body(std::vector<Vec3> positions) {
    PreviewCharacter c;
    c.rig.form = BodyRig::Static{"OBJ", ""};
    c.positions = std::move(positions);
    c.joint_indices.assign(c.positions.size(), {0, 0, 0, 0});
    c.weights.assign(c.positions.size(), {1.0f, 0.0f, 0.0f, 0.0f});
    return c;
}

// A skinned body whose joints are root nodes at the given places, each with an
// identity inverse bind; vertices hang fully on joint 0 unless changed.
PreviewCharacter skinned_body(const std::vector<std::pair<std::string, Vec3>>& joints, std::vector<Vec3> positions) {
    PreviewCharacter c;
    for (std::size_t i = 0; i < joints.size(); ++i) {
        SceneNode n;
        n.name = joints[i].first;
        n.translation = joints[i].second;
        c.nodes.push_back(n);
        c.joints.push_back(i);
        c.joint_names.push_back(joints[i].first);
        c.inverse_binds.push_back(preview::kIdentity);
    }
    c.positions = std::move(positions);
    c.joint_indices.assign(c.positions.size(), {0, 0, 0, 0});
    c.weights.assign(c.positions.size(), {1.0f, 0.0f, 0.0f, 0.0f});
    return c;
}

// A clip that moves node 0 linearly from `from` to `to` over `duration` seconds.
PreviewClip move_clip(std::string name, float duration, Vec3 from, Vec3 to) {
    AnimChannel ch;
    ch.times = {0.0f, duration};
    ch.values = {from[0], from[1], from[2], to[0], to[1], to[2]};
    ch.node = 0;
    ch.property = ChannelProperty::Translation;
    PreviewClip clip;
    clip.name = std::move(name);
    clip.channels = {ch};
    clip.duration = duration;
    return clip;
}

PivotSource bounds_center(std::int32_t lo, std::int32_t hi) {
    PivotSource s;
    s.kind = PivotSource::Kind::BoundsCenter;
    s.min_y_milli = lo;
    s.max_y_milli = hi;
    return s;
}

PivotSource fallback(std::string reason) {
    PivotSource s;
    s.kind = PivotSource::Kind::Fallback;
    s.reason = std::move(reason);
    return s;
}

TEST(CameraResolve, FillsDepthAndPivotFromTheBody) {
    const PreviewCharacter person = static_body({{-0.25f, 0.0f, 0.0f}, {0.25f, 1.75f, 0.1f}});
    const PreviewCharacter giant = static_body({{0.0f, 0.0f, 0.0f}, {0.0f, 20.0f, 0.0f}});
    const PreviewCharacter empty = static_body({});
    const PreviewCharacter no_heights = static_body({{1.0f, kNaN, 0.0f}, {2.0f, kNaN, 0.0f}});
    const PreviewCharacter low = static_body({{0.0f, -0.1f, 0.0f}, {0.0f, 1.7f, 0.0f}});
    const PreviewCharacter lower = static_body({{0.0f, -0.101f, 0.0f}, {0.0f, 1.7f, 0.0f}});
    const PreviewCharacter wide = static_body({{-2.0f, 0.0f, 0.0f}, {2.0f, 1.0f, 0.0f}});
    const PreviewCharacter tiny = static_body({{0.0f, 0.0f, 0.0f}, {0.01f, 0.01f, 0.0f}});

    struct Case {
        const char* what;
        const PreviewCharacter& body;
        CameraFraming in;
        CameraFraming out;
        PivotSource source;
    } cases[] = {
        {"complete framing is kept", person, {2600, 1000, 1234, 5000}, {2600, 1000, 1234, 5000}, {}},
        {"pivot kept, depth from size", person, {2600, 1000, 900, {}}, {2600, 1000, 900, 3150}, {}},
        {"depth kept, pivot from bounds", person, {2600, 1000, {}, 4000}, {2600, 1000, 875, 4000}, bounds_center(0, 1750)},
        {"both from a 1.75 m body", person, {2600, 1000, {}, {}}, {2600, 1000, 875, 3150}, bounds_center(0, 1750)},
        {"20 m body: depth and bounds clamp", giant, {2600, 1000, {}, {}}, {2600, 1000, 5000, 19000}, bounds_center(0, 10000)},
        {"no vertices: extent 1, fallback", empty, {2600, 700, {}, {}}, {2600, 700, 700, 1800}, fallback("Model zonder geldige geometrie")},
        {"no finite height", no_heights, {2600, -300, {}, {}}, {2600, -300, -300, 1800}, fallback("Model zonder geldige geometrie")},
        {"halving", low, {2600, 0, {}, {}}, {2600, 0, 800, 3240}, bounds_center(-100, 1700)},
        {"halving rounds towards zero", lower, {2600, 0, {}, {}}, {2600, 0, 799, 3242}, bounds_center(-101, 1700)},
        {"width wins over height", wide, {2600, 0, {}, {}}, {2600, 0, 500, 7200}, bounds_center(0, 1000)},
        {"depth at least 100 mm", tiny, {2600, 0, {}, {}}, {2600, 0, 5, 100}, bounds_center(0, 10)},
    };
    for (const Case& c : cases) {
        const Resolved r = resolve(c.body, c.in);
        EXPECT_EQ(r.framing, c.out) << c.what << ": pivot " << r.framing.pivot_y_milli.value_or(-1) << " depth "
                                    << r.framing.depth_range_milli.value_or(0);
        EXPECT_EQ(r.pivot_source, c.source) << c.what;
    }
}

TEST(CameraResolve, DepthFromArmReach) {
    // Upper arms 0.4 m apart, hands 0.5 m further out: arm 0.6, span 0.4,
    // depth 2·0.6 + (0.4 + 1.2) = 2.8 m. Decoys come first so that a wrong
    // reading of their names would take the slot.
    const std::vector<std::pair<std::string, Vec3>> joints = {
        {"HandleGrip_L", {9.0f, 9.0f, 9.0f}},     // handle: not a hand
        {"LeftRightHand", {9.0f, 9.0f, 9.0f}},    // both sides: skipped
        {"Left_UpperArm", {0.2f, 1.4f, 0.0f}},
        {"hand.L", {0.7f, 1.4f, 0.0f}},
        {"UpperArm_R", {-0.2f, 1.4f, 0.0f}},
        {"RightHand", {-0.7f, 1.4f, 0.0f}},
        {"l_upperarm", {5.0f, 5.0f, 5.0f}},       // slot already filled
    };
    const PreviewCharacter body = skinned_body(joints, {{0.0f, 0.0f, 0.0f}});
    const auto arms = arm_measure(body);
    ASSERT_TRUE(arms);
    EXPECT_FLOAT_EQ(arms->span, 0.4f);
    EXPECT_FLOAT_EQ(arms->arm, 0.6f);
    EXPECT_EQ(resolve(body, {2600, 1000, 0, {}}).framing.depth_range_milli, 2800u);

    // The same body seen as static has no arms.
    PreviewCharacter still = body;
    still.rig.form = BodyRig::Static{"FBX", ""};
    EXPECT_FALSE(arm_measure(still));
}

TEST(CameraResolve, ArmNamesWithoutUpperArmFallBackToTheExtent) {
    struct Case {
        std::vector<std::string> names;
        bool measured;
    } cases[] = {
        {{"LeftArm", "LeftForeArm", "LeftHand", "RightArm", "RightForeArm", "RightHand"}, false},
        {{"upper_arm_l", "l_hand", "arm_upper.r", "r_hand"}, true},
        {{"L_UpperArm", "Hand-L", "R_UpperArm", "Hand-R"}, true},
        {{"L_UpperArm", "Hand-L", "R_UpperArm"}, false},                  // one slot empty
        {{"L_UpperArm", "HandleL", "R_UpperArm", "HandR"}, false},        // "handr" has no side token
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, Vec3>> joints;
        for (std::size_t i = 0; i < c.names.size(); ++i)
            joints.push_back({c.names[i], {static_cast<float>(i) * 0.3f, 1.0f, 0.0f}});
        EXPECT_EQ(arm_measure(skinned_body(joints, {{0.0f, 0.0f, 0.0f}})).has_value(), c.measured) << c.names[0];
    }
}

TEST(CameraRestPoints, SkinWithRestMatricesWithoutNormalising) {
    // Joint 0 sits 1 m up, joint 1 has no inverse bind (identity) and sits 2 m right.
    PreviewCharacter body = skinned_body({{"a", {0.0f, 1.0f, 0.0f}}, {"b", {2.0f, 0.0f, 0.0f}}},
                                         {{1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f},
                                          {1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}});
    body.inverse_binds.resize(1);
    body.joint_indices = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 9, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}};
    body.weights = {{1.0f, 0.0f, 0.0f, 0.0f},
                    {0.5f, 0.5f, 0.0f, 0.0f},
                    {0.5f, 0.5f, 0.0f, 0.0f},  // joint 9 does not exist: keeps the point
                    {0.0f, 0.0f, 0.0f, 0.0f},  // no weight: unchanged
                    {0.5f, 0.0f, 0.0f, 0.0f}}; // half a weight is not normalised
    const std::vector<Vec3> expected = {
        {1.0f, 1.0f, 0.0f}, {2.0f, 0.5f, 0.0f}, {1.0f, 0.5f, 0.0f}, {1.0f, 0.0f, 0.0f}, {1.5f, 0.0f, 0.0f}};
    EXPECT_EQ(rest_points(body), expected);

    // Without joints the raw positions are the rest points.
    body.joints.clear();
    EXPECT_EQ(rest_points(body), body.positions);
}

TEST(CameraMatrices, EyeOrbitsThePivot) {
    const CameraFraming f{2600, 1000, 1200, 4000};
    const float p = 1.2f;
    struct Case {
        float yaw, pitch;
        Vec3 eye;
    } cases[] = {
        {0.0f, 0.0f, {0.0f, p, 10.0f}},
        {90.0f, 0.0f, {10.0f, p, 0.0f}},
        {180.0f, 0.0f, {0.0f, p, -10.0f}},
        {0.0f, 30.0f, {0.0f, p + 5.0f, 8.660254f}},
        {270.0f, -60.0f, {-5.0f, p - 8.660254f, 0.0f}},
    };
    for (const Case& c : cases) {
        const Vec3 eye = eye_position(p, c.yaw, c.pitch);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(eye[i], c.eye[i], 1e-5f) << c.yaw << "/" << c.pitch << " axis " << i;
        // The view puts the eye at the origin and the pivot 10 m straight ahead.
        const Mat4 v = matrices(f, c.yaw, c.pitch, 1.0f).view;
        EXPECT_NEAR(v[0] * eye[0] + v[4] * eye[1] + v[8] * eye[2] + v[12], 0.0f, 1e-5f);
        EXPECT_NEAR(v[2] * eye[0] + v[6] * eye[1] + v[10] * eye[2] + v[14], 0.0f, 1e-5f);
        EXPECT_NEAR(v[6] * p + v[14], -10.0f, 1e-5f);
    }
}

TEST(CameraMatrices, EveryRenderViewLooksAtThePivot) {
    const CameraFraming f{2000, 500, 900, 3000};
    for (float pitch : kPitches) {
        for (float yaw : kYaws) {
            const Mat4 v = matrices(f, yaw, pitch, 1.5f).view;
            const Vec3 pivot = {0.0f, 0.9f, 0.0f};
            EXPECT_NEAR(v[0] * pivot[0] + v[4] * pivot[1] + v[8] * pivot[2] + v[12], 0.0f, 1e-5f);
            EXPECT_NEAR(v[1] * pivot[0] + v[5] * pivot[1] + v[9] * pivot[2] + v[13], 0.0f, 1e-5f);
            EXPECT_NEAR(v[2] * pivot[0] + v[6] * pivot[1] + v[10] * pivot[2] + v[14], -10.0f, 1e-5f);
            // Up on screen never points down in the world.
            EXPECT_GE(v[5], 0.0f) << yaw << "/" << pitch;
        }
    }
}

TEST(CameraMatrices, OrthographicProjection) {
    // Height 2.6 m (h = 1.3), centre 1.0, pivot 1.2, depth 4 m: near 8, far 12.
    const Mat4 m = matrices({2600, 1000, 1200, 4000}, 0.0f, 0.0f, 0.5f).projection;
    const Mat4 expected = {1.0f / 0.65f, 0, 0, 0, 0, 1.0f / 1.3f, 0, 0, 0, 0, -0.5f, 0, 0, 0.2f / 1.3f, -5.0f, 1.0f};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], expected[i], 1e-6f) << "entry " << i;

    // Seen level from the front, the centre height lands on the image centre
    // and centre + h on the top edge; the near and far planes map to -1 and 1.
    const ViewMatrices vm = matrices({2600, 1000, 1200, 4000}, 0.0f, 0.0f, 0.5f);
    const Mat4 pv = preview::mul(vm.projection, vm.view);
    const auto clip_y = [&](float y) { return pv[1] * 0.0f + pv[5] * y + pv[9] * 0.0f + pv[13]; };
    const auto clip_z = [&](float z) { return pv[2] * 0.0f + pv[6] * 1.2f + pv[10] * z + pv[14]; };
    EXPECT_NEAR(clip_y(1.0f), 0.0f, 1e-6f);
    EXPECT_NEAR(clip_y(2.3f), 1.0f, 1e-6f);
    EXPECT_NEAR(clip_z(2.0f), -1.0f, 1e-6f);
    EXPECT_NEAR(clip_z(-2.0f), 1.0f, 1e-6f);

    // Without pivot and depth range: the centre is the pivot and the depth is
    // derived (height/2 = 1.3 m on each side).
    const Mat4 derived = matrices({2600, 1000, {}, {}}, 0.0f, 0.0f, 1.0f).projection;
    EXPECT_EQ(derived[13], 0.0f);
    EXPECT_NEAR(derived[10], -2.0f / 2.6f, 1e-6f);
    EXPECT_NEAR(derived[14], -20.0f / 2.6f, 1e-5f);
    EXPECT_NEAR(matrices({2600, 1000, {}, {}}, 0.0f, 0.0f, 1.0f).view[13], -1.0f, 1e-6f);
}

TEST(CameraEnvelope, StaticBodyFitsEveryView) {
    // A vertical segment from 0 to 2 m: pivot 1 m; seen level it spans ±1 m
    // around the pivot, and pitched views see less of it.
    const PreviewCharacter pole = static_body({{0.0f, 0.0f, 0.0f}, {0.0f, 2.0f, 0.0f}});
    struct Case {
        float aspect, relative, absolute;
        std::uint32_t height;
    } cases[] = {
        {1.0f, 0.0f, 0.0f, 2000},
        {1.0f, 0.25f, 0.0f, 3000},
        {1.0f, 0.25f, 0.5f, 4000},
        {1.0f, -1.0f, -1.0f, 2000},  // negative margins count as 0
    };
    for (const Case& c : cases) {
        auto env = animation_envelope(pole, {2600, 0, {}, {}}, 30, c.aspect, c.relative, c.absolute);
        ASSERT_TRUE(env && *env);
        EXPECT_NEAR((*env)->height_milli, c.height, 1) << c.relative << " " << c.absolute;
        EXPECT_EQ((*env)->center_y_milli, 1000);
    }

    // A horizontal bar 2 m wide in a narrow image: the width decides.
    const PreviewCharacter bar = static_body({{-1.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 0.0f}});
    auto env = animation_envelope(bar, {2600, 0, {}, {}}, 30, 0.5f, 0.0f, 0.0f);
    ASSERT_TRUE(env && *env);
    EXPECT_NEAR((*env)->height_milli, 4000u, 1);

    // Nothing measurable.
    env = animation_envelope(static_body({{kNaN, kNaN, kNaN}}), {2600, 0, {}, {}}, 30, 1.0f, 0.05f, 0.0f);
    ASSERT_TRUE(env);
    EXPECT_FALSE(*env);
    env = animation_envelope(static_body({}), {2600, 0, {}, {}}, 30, 1.0f, 0.05f, 0.0f);
    ASSERT_TRUE(env);
    EXPECT_FALSE(*env);
}

TEST(CameraEnvelope, SamplesEveryFrameOfEveryClip) {
    // One vertex on a joint at the origin; the clip lifts the joint 1 m in 1 s.
    // The rest pose puts the pivot at 0, so seen level the heights are the lift.
    PreviewCharacter body = skinned_body({{"root", {0.0f, 0.0f, 0.0f}}}, {{0.0f, 0.0f, 0.0f}});
    body.clips = {move_clip("lift", 1.0f, {0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f})};
    struct Case {
        std::uint32_t fps;
        std::int32_t centre;
        std::uint32_t height;
    } cases[] = {
        {2, 250, 500},   // t = 0 and 0.5
        {4, 375, 750},   // t = 0 .. 0.75
        {0, 0, 0},       // fps 0 counts as 1: only t = 0
    };
    for (const Case& c : cases) {
        auto env = animation_envelope(body, {2600, 0, {}, {}}, c.fps, 1.0f, 0.0f, 0.0f);
        ASSERT_TRUE(env && *env) << c.fps;
        EXPECT_NEAR((*env)->center_y_milli, c.centre, 1) << c.fps;
        EXPECT_NEAR((*env)->height_milli, c.height, 1) << c.fps;
    }

    // A second clip that goes down widens the envelope; a zero-length clip adds its t = 0 pose.
    body.clips.push_back(move_clip("drop", 1.0f, {0.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}));
    body.clips.push_back(move_clip("hold", 0.0f, {0.0f, 2.0f, 0.0f}, {0.0f, 2.0f, 0.0f}));
    auto env = animation_envelope(body, {2600, 0, {}, {}}, 2, 1.0f, 0.0f, 0.0f);
    ASSERT_TRUE(env && *env);
    EXPECT_NEAR((*env)->center_y_milli, 750, 1);   // from -0.5 to 2.0
    EXPECT_NEAR((*env)->height_milli, 2500u, 1);
}

TEST(CameraEnvelope, RefusesClipsARenderWouldRefuse) {
    PreviewCharacter body = skinned_body({{"root", {0.0f, 0.0f, 0.0f}}}, {{0.0f, 0.0f, 0.0f}});
    struct Case {
        float duration;
        std::uint32_t fps;
        bool ok;
    } cases[] = {
        {417.0f, 240, false},
        {1000.0f, 100, true},  // exactly 100000 frames
        {1000.1f, 100, false},
        {std::numeric_limits<float>::infinity(), 1, false},
        {200000.0f, 0, false},  // fps 0 counts as 1
    };
    for (const Case& c : cases) {
        body.clips = {move_clip("a", 1.0f, {0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}),
                      move_clip("b", c.duration, {0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f})};
        auto env = animation_envelope(body, {2600, 0, {}, {}}, c.fps, 1.0f, 0.0f, 0.0f);
        EXPECT_EQ(env.ok(), c.ok) << c.duration << " at " << c.fps;
        if (!env) { EXPECT_EQ(env.error(), "ongeldige of te lange animatie"); }
    }
}

TEST(CameraRealBody, GreenmanFramesAllViewsAndClips) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb");
    // greenman.glb: CC0, a 12-joint skin with four clips.
    Result<PreviewCharacter> body = preview::load_gltf_file(testing::require_testdata("gltf/greenman.glb"));
    ASSERT_TRUE(body.ok()) << body.error();

    const Resolved r = resolve(*body, {2600, 1000, {}, {}});
    ASSERT_EQ(r.pivot_source.kind, PivotSource::Kind::BoundsCenter);
    EXPECT_LT(r.pivot_source.min_y_milli, r.pivot_source.max_y_milli);
    EXPECT_EQ(*r.framing.pivot_y_milli, (r.pivot_source.min_y_milli + r.pivot_source.max_y_milli) / 2);
    EXPECT_TRUE(r.framing.validate().ok());
    for (float pitch : kPitches) {
        for (float yaw : kYaws) {
            const ViewMatrices m = matrices(r.framing, yaw, pitch, 1.0f);
            for (int i = 0; i < 16; ++i) ASSERT_TRUE(std::isfinite(m.view[i]) && std::isfinite(m.projection[i]));
        }
    }

    auto tight = animation_envelope(*body, {2600, 1000, {}, {}}, 30, 1.0f, 0.0f, 0.0f);
    auto loose = animation_envelope(*body, {2600, 1000, {}, {}}, 30, 1.0f, 0.05f, 0.0f);
    ASSERT_TRUE(tight && *tight && loose && *loose);
    EXPECT_GE((*tight)->height_milli, 1000u);
    EXPECT_LE((*tight)->height_milli, 10000u);
    EXPECT_NEAR((*loose)->height_milli, (*tight)->height_milli * 1.1, 2.0);
    EXPECT_EQ((*loose)->center_y_milli, (*tight)->center_y_milli);
}

TEST(CameraSkinnedBody, FramingMeasuresTheRestPoseNotTheBindSpace) {
    // One joint that scales its vertices by 100, as exporters in centimetres
    // do: bind-space positions span 0.02 m, the drawn body 2 m.
    PreviewCharacter c = skinned_body({{"root", {0.0f, 0.0f, 0.0f}}},
                                      {{-0.005f, 0.0f, 0.0f}, {0.005f, 0.0f, 0.0f}, {0.0f, 0.02f, 0.0f}});
    c.nodes[0].scale = {100.0f, 100.0f, 100.0f};

    const Resolved r = resolve(c, {1000, 0, {}, {}});
    EXPECT_EQ(*r.framing.depth_range_milli, 3600u);  // 1.8 x 2 m
    EXPECT_EQ(*r.framing.pivot_y_milli, 1000);

    auto env = animation_envelope(c, {1000, 0, {}, {}}, 30, 1.0f, 0.0f, 0.0f);
    ASSERT_TRUE(env && *env);
    EXPECT_GE((*env)->height_milli, 2000u);
    EXPECT_LE((*env)->height_milli, 2200u);
}

// Rest-pose vertex x view pairs whose depth lies outside [near, far] of the
// resolved framing, over the 60 render views.
double share_outside_depth(const PreviewCharacter& body, const CameraFraming& framing) {
    const std::vector<Vec3> rest = rest_points(body);
    const auto [near, far] = depth_range(framing);
    std::size_t outside = 0, pairs = 0;
    for (float pitch : kPitches) {
        for (float yaw : kYaws) {
            const Mat4 v = matrices(framing, yaw, pitch, 1.0f).view;
            for (const Vec3& p : rest) {
                const float depth = -(v[2] * p[0] + v[6] * p[1] + v[10] * p[2] + v[14]);
                outside += depth < near || depth > far;
                ++pairs;
            }
        }
    }
    return pairs == 0 ? 1.0 : static_cast<double>(outside) / static_cast<double>(pairs);
}

TEST(CameraRealBody, SkinnedModelsAreFramedInTheirDrawnSize) {
    VTR_REQUIRE_TESTDATA("fbx/huesitos.fbx", "gltf/quad_skin.glb");
    // huesitos.fbx (BSD-3) is a centimetre export: bind-space positions of a
    // few centimetres for a body 5.4 m tall in its rest pose. quad_skin.glb
    // (BSD-3) scales its 2 m quad by 100 through the skeleton: 200 m wide,
    // which no depth range up to the 19 m limit can hold.
    struct Case {
        const char* file;
        std::uint32_t depth_range_milli;  // the extent rule on the rest pose
        std::uint32_t min_fit_milli;      // the automatic fit spans the rest pose
        double max_outside;               // share of rest-pose vertex x view pairs beyond [near, far]
    };
    const Case cases[] = {{"fbx/huesitos.fbx", 9789, 5400, 0.05}, {"gltf/quad_skin.glb", 19000, 198000, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Result<PreviewCharacter> body = preview::load_body_file(testing::require_testdata(c.file));
        ASSERT_TRUE(body.ok()) << body.error();
        const Resolved r = resolve(*body, {2600, 1000, {}, {}});
        EXPECT_EQ(*r.framing.depth_range_milli, c.depth_range_milli);
        const double outside = share_outside_depth(*body, r.framing);
        std::printf("%s: depth range %u mm; %.2f %% of rest-pose vertex x view pairs outside [near, far]\n", c.file,
                    *r.framing.depth_range_milli, 100.0 * outside);
        EXPECT_LE(outside, c.max_outside);

        auto fit = animation_envelope(*body, {2600, 1000, {}, {}}, 30, 1.0f, 0.0f, 0.0f);
        ASSERT_TRUE(fit && *fit);
        EXPECT_GE((*fit)->height_milli, c.min_fit_milli);
    }
}

}  // namespace
}  // namespace vtr::camera
