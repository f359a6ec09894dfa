// The body model's maths: texture hash, matrices, channel validation and
// sampling, clip lookup, local/world/skin matrices, the static accumulator.
#include "character/preview.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "character/matrix_checks.hpp"

// Counts heap allocations of the current thread while `counting` is set, to
// hold sampling to its no-allocation promise. Every plain (not over-aligned)
// form of new and delete is replaced, so that no allocation made by one
// implementation is released by the other; they forward to malloc and free,
// which the compiler cannot see through once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* counted_alloc(std::size_t n) noexcept {
    if (counting) ++allocations;
    return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vtr::preview {
namespace {

using ::testing::HasSubstr;

using testing::apply;
using testing::expect_mat_near;
using testing::kEps;
using testing::translation;

// ---- Texture hash -------------------------------------------------------------

TEST(TextureHash, IsSipHash13WithZeroKeysOverLengthPrefixAndBytes) {
    // Reference values: Python's siphash13 (PYTHONHASHSEED=0 gives zero keys)
    // over the little-endian u64 length followed by the bytes.
    std::vector<std::uint8_t> counting_bytes(64);
    for (int i = 0; i < 64; ++i) counting_bytes[i] = static_cast<std::uint8_t>(i);
    const struct {
        std::vector<std::uint8_t> bytes;
        std::uint64_t hash;
    } cases[] = {
        {{}, 0xbd60acb658c79e45ULL},
        {{1, 2, 3, 4}, 0x7229c8d86d1c632fULL},
        {counting_bytes, 0x47ee413eb5b62e62ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(equipment::texture_hash(c.bytes), c.hash) << c.bytes.size() << " bytes";

    const equipment::SharedTexture t = equipment::make_texture({1, 2, 3, 4}, 1, 1);
    EXPECT_EQ(t->hash, 0x7229c8d86d1c632fULL);
    EXPECT_EQ(t->width, 1u);
    EXPECT_EQ(t->height, 1u);
}

// ---- Matrices -------------------------------------------------------------------

TEST(Matrices, MulComposesRightToLeftInColumnMajorOrder) {
    const Mat4 t = translation(1, 2, 3);
    const Mat4 s = trs({0, 0, 0}, {0, 0, 0, 1}, {2, 2, 2});
    // T·S scales first, then moves.
    const Vec3 p = apply(mul(t, s), {1, 1, 1});
    EXPECT_EQ(p, (Vec3{3, 4, 5}));
    EXPECT_EQ(mul(t, s)[12], 1.0f);
    EXPECT_EQ(mul(s, t)[12], 2.0f);
}

TEST(Matrices, TrsNormalisesTheRotationAndTreatsZeroAsIdentity) {
    const float s45 = std::sqrt(0.5f);
    // 90 degrees about Z, given at twice the unit length.
    const Mat4 m = trs({5, 0, 0}, {0, 0, 2 * s45, 2 * s45}, {2, 1, 1});
    const Vec3 x = apply(m, {1, 0, 0});
    EXPECT_NEAR(x[0], 5.0f, kEps);
    EXPECT_NEAR(x[1], 2.0f, kEps);
    expect_mat_near(trs({0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1}), kIdentity);
}

TEST(Matrices, NormalMatrixAndAffineInverse) {
    const Mat4 m = trs({1, 2, 3}, {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)}, {2, 4, 0.5f});
    const std::optional<Mat4> inv = affine_inverse(m);
    ASSERT_TRUE(inv);
    expect_mat_near(mul(*inv, m), kIdentity);

    // Normals of a surface stretched along x: the normal matrix divides by the scale.
    const std::optional<Mat3> n = normal_matrix(trs({0, 0, 0}, {0, 0, 0, 1}, {2, 1, 1}));
    ASSERT_TRUE(n);
    EXPECT_NEAR((*n)[0], 0.5f, kEps);
    EXPECT_NEAR((*n)[4], 1.0f, kEps);

    // A flattened axis has no inverse.
    const Mat4 flat = trs({0, 0, 0}, {0, 0, 0, 1}, {1, 0, 1});
    EXPECT_FALSE(normal_matrix(flat));
    EXPECT_FALSE(affine_inverse(flat));
    Mat4 nan = kIdentity;
    nan[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(normal_matrix(nan));
}

TEST(Matrices, ViewMatrixKeepsAnOrthonormalBasisInTheDegenerateCases) {
    // Eye on the target: looks along +Z, which the view maps to -Z.
    const Mat4 same = view_matrix({1, 1, 1}, {1, 1, 1});
    const Vec3 dir = apply(same, {1, 1, 2});
    EXPECT_NEAR(dir[0], 0.0f, kEps);
    EXPECT_NEAR(dir[1], 0.0f, kEps);
    EXPECT_NEAR(dir[2], -1.0f, kEps);

    // Straight down: the side axis is (0, 0, 1).
    const Mat4 down = view_matrix({0, 10, 0}, {0, 0, 0});
    EXPECT_NEAR(down[0], 0.0f, kEps);
    EXPECT_NEAR(down[4], 0.0f, kEps);
    EXPECT_NEAR(down[8], 1.0f, kEps);
    const Vec3 target = apply(down, {0, 0, 0});
    EXPECT_NEAR(target[2], -10.0f, kEps);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            float d = 0;
            for (int k = 0; k < 3; ++k) d += down[4 * k + r] * down[4 * k + c];
            EXPECT_NEAR(d, r == c ? 1.0f : 0.0f, kEps);
        }
    }
}

// ---- Channels -------------------------------------------------------------------

AnimChannel channel(ChannelProperty p, Interpolation i, std::vector<float> times, std::vector<float> values,
                    std::size_t node = 0) {
    AnimChannel c;
    c.times = std::move(times);
    c.values = std::move(values);
    c.node = node;
    c.property = p;
    c.interpolation = i;
    return c;
}

TEST(AnimChannel, ValidateReportsTheFirstProblem) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    using P = ChannelProperty;
    using I = Interpolation;
    const struct {
        AnimChannel c;
        const char* error;  // null: valid
    } cases[] = {
        {channel(P::Translation, I::Linear, {}, {}), "kanaal zonder keyframes"},
        {channel(P::Translation, I::Linear, {0, nan}, {0, 0, 0, 0, 0, 0}), "keyframetijden niet eindig of niet oplopend"},
        {channel(P::Translation, I::Linear, {0, inf}, {0, 0, 0, 0, 0, 0}), "keyframetijden niet eindig of niet oplopend"},
        {channel(P::Translation, I::Linear, {-1}, {0, 0, 0}), "keyframetijden niet eindig of niet oplopend"},
        {channel(P::Translation, I::Linear, {1, 0.5f}, {0, 0, 0, 0, 0, 0}), "keyframetijden niet eindig of niet oplopend"},
        {channel(P::Translation, I::Linear, {-0.0f, 1, 1}, std::vector<float>(9, 0)), nullptr},
        {channel(P::Rotation, I::Linear, {0, 1}, std::vector<float>(7, 0)), "7 waarden voor 2 keyframes (verwacht 4 per key)"},
        {channel(P::Scale, I::CubicSpline, {0}, {1, 1, 1}), "3 waarden voor 1 keyframes (verwacht 9 per key)"},
        {channel(P::Rotation, I::Step, {0}, {0, 0, nan, 1}), "niet-eindige keyframewaarde"},
        // Time problems are found before value problems.
        {channel(P::Rotation, I::Step, {2, 1}, {0}), "keyframetijden niet eindig of niet oplopend"},
    };
    for (const auto& c : cases) {
        const Status st = c.c.validate();
        if (c.error) {
            ASSERT_FALSE(st.ok()) << c.error;
            EXPECT_EQ(st.error(), c.error);
        } else {
            EXPECT_TRUE(st.ok()) << st.error();
        }
    }
}

TEST(AnimChannel, SampleFindsTheSegmentAndInterpolates) {
    using P = ChannelProperty;
    using I = Interpolation;
    const AnimChannel lin = channel(P::Translation, I::Linear, {1, 2, 2.0000005f, 4}, {0, 0, 0, 10, 0, 0, 20, 0, 0, 40, 0, 0});
    const AnimChannel step = channel(P::Translation, I::Step, {0, 1, 2}, {0, 0, 0, 1, 0, 0, 2, 0, 0});
    const AnimChannel single = channel(P::Scale, I::Linear, {3}, {2, 3, 4});
    const struct {
        const AnimChannel* c;
        float t;
        float x;
    } cases[] = {
        {&lin, 0.0f, 0},      // before the first key: the first value
        {&lin, 1.5f, 5},      // halfway in the first segment
        {&lin, 2.0000002f, 10},  // a segment shorter than 1e-6 s: its earlier key
        {&lin, 3.0f, 30},
        {&lin, 9.0f, 40},     // after the last key: the last value
        {&step, 1.0f, 0},     // exactly on an interior key: the earlier key
        {&step, 1.5f, 1},
        {&step, 2.0f, 2},     // the last key itself
        {&single, -5.0f, 2},  // one key: that value at any time
        {&single, 50.0f, 2},
    };
    for (const auto& c : cases) EXPECT_NEAR(c.c->sample(c.t)[0], c.x, kEps) << "t = " << c.t;
    EXPECT_EQ(single.sample(1.0f), (std::vector<float>{2, 3, 4}));
}

TEST(AnimChannel, LinearRotationTakesTheShortArc) {
    using P = ChannelProperty;
    using I = Interpolation;
    const float s45 = std::sqrt(0.5f);
    const AnimChannel quarter = channel(P::Rotation, I::Linear, {0, 1}, {0, 0, 0, 1, 0, 0, s45, s45});
    const std::vector<float> half = quarter.sample(0.5f);
    EXPECT_NEAR(half[2], std::sin(0.3926991f), kEps);
    EXPECT_NEAR(half[3], std::cos(0.3926991f), kEps);

    // q to -q is the same orientation: no spin on the way.
    const AnimChannel flip = channel(P::Rotation, I::Linear, {0, 1}, {0, 0, 0, 1, 0, 0, 0, -1});
    const std::vector<float> mid = flip.sample(0.5f);
    EXPECT_NEAR(mid[3], 1.0f, kEps);

    // Nearly equal quaternions are blended linearly and renormalised.
    const AnimChannel close = channel(P::Rotation, I::Linear, {0, 1}, {0, 0, 0, 2, 0, 0, 0.01f, 2});
    const std::vector<float> c = close.sample(0.5f);
    EXPECT_NEAR(c[0] * c[0] + c[1] * c[1] + c[2] * c[2] + c[3] * c[3], 1.0f, kEps);
}

TEST(AnimChannel, CubicSplineUsesTangentsScaledBySegmentLength) {
    using P = ChannelProperty;
    using I = Interpolation;
    // Values 0 -> 2 over 2 s, out-tangent 3, in-tangent -1. At u = 0.25:
    // h00 = 0.84375, h10 = 0.140625, h01 = 0.15625, h11 = -0.046875, dt = 2.
    const AnimChannel c = channel(P::Translation, I::CubicSpline, {0, 2},
                                  {0, 0, 0, 0, 0, 0, 3, 0, 0, -1, 0, 0, 2, 0, 0, 0, 0, 0});
    EXPECT_NEAR(c.sample(0.5f)[0], 1.25f, kEps);
    EXPECT_NEAR(c.sample(1.0f)[0], 2.0f, kEps);

    // Rotation values that cancel to a zero vector become the identity.
    const AnimChannel r = channel(P::Rotation, I::CubicSpline, {0, 1},
                                  {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0});
    EXPECT_EQ(r.sample(0.5f), (std::vector<float>{0, 0, 0, 1}));
}

// ---- Clips and poses -------------------------------------------------------------

PreviewClip clip(std::string name, float duration, std::vector<AnimChannel> channels = {}) {
    PreviewClip c;
    c.name = std::move(name);
    c.duration = duration;
    c.channels = std::move(channels);
    return c;
}

TEST(Clips, FindClipPrefersExactNamesWhileDurationTakesTheFirstMatch) {
    PreviewCharacter body;
    body.clips = {clip("Idle", 1), clip("walk_fast", 2), clip("walk", 3), clip("RUN", 4)};
    const struct {
        std::string_view name;
        const char* found;  // null: none
        float duration;
    } cases[] = {
        {"walk", "walk", 2},       // exact beats an earlier containing clip; duration does not
        {"Walk", "walk_fast", 2},  // no exact match: first containing, ignoring case
        {"run", "RUN", 4},
        {"", "Idle", 1},           // the empty name selects the first clip
        {"jump", nullptr, 0},
    };
    for (const auto& c : cases) {
        const PreviewClip* found = find_clip(body.clips, c.name);
        if (c.found) {
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_EQ(found->name, c.found);
        } else {
            EXPECT_EQ(found, nullptr) << c.name;
        }
        EXPECT_EQ(clip_duration(body, c.name), c.duration) << c.name;
    }
}

TEST(Clips, SampleTimeWrapsOverTheDuration) {
    using P = ChannelProperty;
    using I = Interpolation;
    PreviewCharacter body;
    body.nodes.resize(1);
    const AnimChannel x_is_t = channel(P::Translation, I::Linear, {0, 2}, {0, 0, 0, 2, 0, 0});
    body.clips = {clip("loop", 2, {x_is_t}), clip("still", 1e-5f, {x_is_t})};
    const struct {
        const char* clip;
        float t;
        float x;
    } cases[] = {
        {"loop", 0.5f, 0.5f}, {"loop", 5.0f, 1.0f}, {"loop", -0.5f, 1.5f}, {"loop", -4.0f, 0.0f},
        {"still", 1.5f, 0.0f},  // duration at most 1e-5 s: always time 0
        {"loop", std::numeric_limits<float>::infinity(), 0.0f},
        {"none", 1.0f, 0.0f},   // no clip: rest pose
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(sample_local_matrices(body, c.clip, c.t)[0][12], c.x, kEps) << c.clip << " at " << c.t;
    }
}

TEST(Clips, ChannelsOutsideTheTreeOrInvalidAreSkipped) {
    using P = ChannelProperty;
    using I = Interpolation;
    PreviewCharacter body;
    body.nodes.resize(2);
    body.nodes[1].translation = {0, 7, 0};
    body.clips = {clip("c", 1, {channel(P::Translation, I::Linear, {0}, {1, 1, 1}, 5),
                                channel(P::Translation, I::Linear, {0}, {9, 9}, 1),  // wrong value count
                                channel(P::Scale, I::Step, {0}, {3, 3, 3}, 0),
                                channel(P::Scale, I::Step, {0}, {4, 4, 4}, 0)})};  // later channel wins
    const std::vector<Mat4> locals = sample_local_matrices(body, "c", 0.0f);
    ASSERT_EQ(locals.size(), 2u);
    EXPECT_EQ(locals[0][0], 4.0f);
    EXPECT_EQ(locals[1][13], 7.0f);
}

TEST(Poses, WorldMatricesCutParentCyclesLikeTheMemoisedRecursion) {
    // 0 and 1 are each other's parent. The walk from 0 climbs 0, 1, 0 and is
    // cut at depth 3 > node count, where 1 contributes its local matrix:
    // world(0) = L1·L0·L1·L0 and world(1) = L1·L0·L1.
    std::vector<SceneNode> nodes(2);
    nodes[0].parent = 1;
    nodes[1].parent = 0;
    const std::vector<Mat4> locals = {translation(1, 0, 0), translation(0, 1, 0)};
    const std::vector<Mat4> worlds = world_matrices(nodes, locals);
    expect_mat_near(worlds[0], translation(2, 2, 0));
    expect_mat_near(worlds[1], translation(1, 2, 0));

    // A plain tree: world = parent world · local.
    std::vector<SceneNode> tree(3);
    tree[1].parent = 0;
    tree[2].parent = 1;
    const std::vector<Mat4> tree_locals = {translation(1, 0, 0), translation(0, 2, 0), translation(0, 0, 3)};
    const std::vector<Mat4> w = world_matrices(tree, tree_locals);
    expect_mat_near(w[2], translation(1, 2, 3));
}

TEST(Poses, LongNodeChainsNeedNoDeepStack) {
    // A chain far deeper than a recursive walk could take on a worker thread.
    constexpr std::size_t n = 300'000;
    PreviewCharacter body;
    body.nodes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Node 0 is the leaf, so the first climb runs the whole chain.
        if (i + 1 < n) body.nodes[i].parent = i + 1;
        body.nodes[i].translation = {0, 1.0f / 1024, 0};  // sums stay exact
    }
    body.joints = {0};
    body.inverse_binds = {kIdentity};
    std::vector<Mat4> palette;
    std::optional<Mat4> rest;
    std::thread worker([&] {
        palette = sample_skin_matrices(body, "", 0.0f);
        rest = rest_joint_world(body, 0);
    });
    worker.join();
    ASSERT_EQ(palette.size(), 1u);
    EXPECT_EQ(palette[0][13], 300000.0f / 1024);
    ASSERT_TRUE(rest);
    EXPECT_EQ((*rest)[13], 300000.0f / 1024);
}

TEST(Poses, RestJointWorldRefusesLoopsAndBadIndices) {
    PreviewCharacter body;
    body.nodes.resize(3);
    body.nodes[0].rotation = {0, 0, 0, 0};  // zero quaternion: identity
    body.nodes[0].translation = {1, 0, 0};
    body.nodes[1].parent = 0;
    body.nodes[1].translation = {0, 1, 0};
    body.nodes[2].parent = 2;  // its own parent
    body.joints = {1, 2, 7};
    body.inverse_binds = {kIdentity, kIdentity, kIdentity};

    const std::optional<Mat4> joint0 = rest_joint_world(body, 0);
    ASSERT_TRUE(joint0);
    expect_mat_near(*joint0, translation(1, 1, 0));
    EXPECT_FALSE(rest_joint_world(body, 1));  // loops
    EXPECT_FALSE(rest_joint_world(body, 2));  // node outside the tree
    EXPECT_FALSE(rest_joint_world(body, 3));  // no such joint

    EXPECT_TRUE(animated_joint_world(body, "", 0.0f, 0));
    EXPECT_TRUE(animated_joint_world(body, "", 0.0f, 1));  // sampling cuts the loop instead
    EXPECT_FALSE(animated_joint_world(body, "", 0.0f, 2));
    EXPECT_FALSE(animated_joint_world(body, "", 0.0f, 3));
}

// A body of 128 joints in one chain with a rotation clip on every joint.
PreviewCharacter big_rig() {
    PreviewCharacter body;
    PreviewClip wave = clip("wave", 2);
    for (std::size_t j = 0; j < kMaxJoints; ++j) {
        SceneNode node;
        if (j > 0) node.parent = j - 1;
        node.translation = {0, 0.05f, 0};
        body.nodes.push_back(node);
        body.joints.push_back(j);
        body.inverse_binds.push_back(translation(0, -0.05f * static_cast<float>(j + 1), 0));
        wave.channels.push_back(channel(ChannelProperty::Rotation, Interpolation::Linear, {0, 1, 2},
                                        {0, 0, 0, 1, 0, 0, 0.0998f, 0.995f, 0, 0, 0, 1}, j));
    }
    body.clips.push_back(wave);
    return body;
}

TEST(Poses, SkinSamplingAllocatesOnlyItsResult) {
    const PreviewCharacter body = big_rig();
    std::vector<Mat4> palette = sample_skin_matrices(body, "wave", 0.3f);  // sizes this thread's working lists
    counting = true;
    allocations = 0;
    palette = sample_skin_matrices(body, "wave", 0.7f);
    counting = false;
    EXPECT_EQ(allocations, 1u);
    ASSERT_EQ(palette.size(), kMaxJoints);
    // At rest every joint's world undoes its inverse bind.
    for (const Mat4& m : sample_skin_matrices(body, "none", 0.0f)) expect_mat_near(m, kIdentity);
}

// ---- Playback state ------------------------------------------------------------

TEST(PreviewControls, SelectingAnotherClipRestartsTime) {
    PreviewControls c;
    EXPECT_EQ(c.clip, "walk");
    EXPECT_EQ(c.zoom, 3.4f);
    EXPECT_TRUE(c.playing);
    c.time = 1.5f;
    c.select_clip("walk");
    EXPECT_EQ(c.time, 1.5f);
    c.select_clip("run");
    EXPECT_EQ(c.clip, "run");
    EXPECT_EQ(c.time, 0.0f);
}

// ---- Static bodies ---------------------------------------------------------------

const std::vector<Vec3> kTri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const std::vector<std::uint32_t> kTriIdx = {0, 1, 2};

TEST(StaticAcc, PushAppendsOneSurfaceWithDefaultsForMissingLists) {
    StaticAcc acc;
    const equipment::SharedTexture tex = equipment::make_texture({1, 2, 3, 4}, 1, 1);
    ASSERT_TRUE(acc.push(kTri, {}, {}, {}, kTriIdx, {0.5f, 0.5f, 0.5f, 1}, tex, false, 0.25f).ok());
    ASSERT_TRUE(acc.push(kTri, kTri, std::vector<Vec2>{{1, 1}}, std::vector<Vec4>{{0, 0, 0, 0}}, kTriIdx, {1, 0, 0, 1},
                         nullptr, false, 0.001f).ok());
    EXPECT_FALSE(acc.has_normals);  // the first mesh had no normals
    ASSERT_EQ(acc.positions.size(), 6u);
    EXPECT_EQ(acc.normals[0], (Vec3{0, 1, 0}));
    EXPECT_EQ(acc.uvs[3], (Vec2{1, 1}));
    EXPECT_EQ(acc.uvs[4], (Vec2{0, 0}));
    EXPECT_EQ(acc.colors[3], (Vec4{0, 0, 0, 0}));
    EXPECT_EQ(acc.colors[4], (Vec4{1, 1, 1, 1}));
    EXPECT_EQ(acc.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(acc.surfaces.size(), 2u);
    EXPECT_EQ(acc.surfaces[1].first_index, 3u);
    EXPECT_EQ(acc.surfaces[0].albedo, tex);
    EXPECT_EQ(acc.surfaces[0].alpha_cutoff, 0.25f);

    Result<PreviewCharacter> body = std::move(acc).finish("OBJ", "geen skeleton");
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body->tint, (Vec4{0.5f, 0.5f, 0.5f, 1}));
    ASSERT_NE(body->rig.as_static(), nullptr);
    EXPECT_EQ(body->rig.as_static()->kind, "OBJ");
    EXPECT_EQ(body->weights[5], (Vec4{1, 0, 0, 0}));
    EXPECT_TRUE(body->nodes.empty() && body->joints.empty() && body->clips.empty());
}

TEST(StaticAcc, RefusedPushesLeaveNoTrace) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Vec3> bad = {{0, 0, 0}, {nan, 0, 0}, {0, 1, 0}};
    const struct {
        std::vector<Vec3> positions;
        std::vector<Vec3> normals;
        std::vector<std::uint32_t> indices;
        const char* error;
    } cases[] = {
        {kTri, {}, {0, 1, 2, 0}, "statisch lichaam: ongeldige driehoeksindices"},
        {kTri, {}, {0, 1, 3}, "statisch lichaam: ongeldige driehoeksindices"},
        {bad, {}, kTriIdx, "statisch lichaam: niet-eindige posities of normalen"},
        {kTri, bad, kTriIdx, "statisch lichaam: niet-eindige posities of normalen"},
    };
    for (const auto& c : cases) {
        StaticAcc acc;
        const Status st = acc.push(c.positions, c.normals, {}, {}, c.indices, {1, 1, 1, 1}, nullptr, false, 0.5f);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.error);
        EXPECT_TRUE(acc.positions.empty() && acc.indices.empty() && acc.surfaces.empty());
    }

    // Fewer than 3 indices or no positions: nothing, and no error.
    StaticAcc acc;
    EXPECT_TRUE(acc.push(kTri, {}, {}, {}, std::vector<std::uint32_t>{0, 1}, {1, 1, 1, 1}, nullptr, false, 0.5f).ok());
    EXPECT_TRUE(acc.push({}, {}, {}, {}, kTriIdx, {1, 1, 1, 1}, nullptr, false, 0.5f).ok());
    EXPECT_TRUE(acc.surfaces.empty());
    Result<PreviewCharacter> empty = std::move(acc).finish("OBJ", "");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "statisch OBJ-lichaam heeft geen tekenbare driehoeken");
}

TEST(StaticAcc, VertexLimitCountsAllMeshes) {
    StaticAcc acc;
    std::vector<Vec3> many(kStaticVertexLimit - 3, Vec3{0, 0, 0});
    ASSERT_TRUE(acc.push(many, {}, {}, {}, kTriIdx, {1, 1, 1, 1}, nullptr, false, 0.5f).ok());
    ASSERT_TRUE(acc.push(kTri, kTri, {}, {}, kTriIdx, {1, 1, 1, 1}, nullptr, true, 0.5f).ok());  // exactly the limit
    const Status over = acc.push(std::vector<Vec3>(1, Vec3{0, 0, 0}), {}, {}, {}, std::vector<std::uint32_t>{0, 0, 0},
                                 {1, 1, 1, 1}, nullptr, false, 0.5f);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "statisch lichaam heeft te veel vertices");
    EXPECT_EQ(acc.positions.size(), kStaticVertexLimit);
    EXPECT_EQ(acc.surfaces.size(), 2u);
}

TEST(StaticAcc, HasNormalsNeedsEveryMeshWithFullNormalsAndNotFlat) {
    const struct {
        std::vector<Vec3> normals;
        bool flat;
        bool expected;
    } cases[] = {{kTri, false, true}, {kTri, true, false}, {{{0, 1, 0}}, false, false}};
    for (const auto& c : cases) {
        StaticAcc acc;
        ASSERT_TRUE(acc.push(kTri, c.normals, {}, {}, kTriIdx, {1, 1, 1, 1}, nullptr, c.flat, 0.5f).ok());
        EXPECT_EQ(acc.has_normals, c.expected);
    }
}

}  // namespace
}  // namespace vtr::preview
