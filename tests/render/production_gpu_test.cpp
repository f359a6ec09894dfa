// Tests of the GPU renderer on the off-screen context: what a quad and a cube
// put into the four maps, depth clamping and the order of coplanar draws,
// blended and cut-out draws, both read-back paths, GL errors of other code,
// the pending queue, the caller's state, and the frame loop's servicing.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "character/preview.hpp"
#include "render/channel.hpp"
#include "render/production.hpp"
#include "render/production_gpu.hpp"
#include "render/production_target.hpp"
#include "render/render_fixture.hpp"
#include "support/gl_context.hpp"
#include "support/patience.hpp"
#include "support/testdata.hpp"

namespace vtr::production {
namespace {

using Rgba = std::array<int, 4>;

// Moves the values into an immutable shared vector, the form in which a Draw holds positions,
// normals and uvs. Copying a Draw then shares these arrays. Callers that pass a braced list must
// name T, since it cannot be deduced from one.
template <class T>
std::shared_ptr<const std::vector<T>> share(std::vector<T> values) {
    return std::make_shared<const std::vector<T>>(std::move(values));
}

// A rectangle from (x0, y0) to (x1, y1) at height z, facing +z, wound
// counter-clockwise as seen from +z.
Draw rectangle(float x0, float y0, float x1, float y1, float z, Vec4 color) {
    Draw d;
    d.positions = share<Vec3>({{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}});
    d.normals = share<Vec3>({{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
    d.uvs = share<Vec2>({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    // Two triangles that share the diagonal from corner 0 to corner 2. Both keep the
    // counter-clockwise order, which decides the flat normal and which side counts as the back.
    d.indices = {0, 1, 2, 0, 2, 3};
    d.color = color;
    return d;
}

// A unit cube around the origin, one draw, outward normals per face.
Draw cube(Vec4 color, float specular) {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;
    std::vector<std::uint32_t> indices;
    // Each face gets four vertices of its own, 24 in all, because a corner shared by three faces
    // could not carry three different normals.
    for (int axis = 0; axis < 3; ++axis) {
        for (float sign : {-1.0f, 1.0f}) {
            Vec3 n = {0, 0, 0};
            n[static_cast<std::size_t>(axis)] = sign;
            // u and v follow the axis cyclically (x gives y and z, y gives z and x), so u cross v
            // points along the positive axis.
            const auto u = static_cast<std::size_t>((axis + 1) % 3);
            const auto v = static_cast<std::size_t>((axis + 2) % 3);
            const auto base = static_cast<std::uint32_t>(positions.size());
            // The corner order is the same for both signs. Seen from outside, the positive faces
            // run counter-clockwise and the negative ones clockwise, so the shown normals of the
            // negative faces rest on a single-sided draw keeping its stored normals.
            for (auto [a, b] : {std::pair{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}) {
                Vec3 p = {0, 0, 0};
                p[static_cast<std::size_t>(axis)] = 0.5f * sign;
                p[u] = a;
                p[v] = b;
                positions.push_back(p);
                normals.push_back(n);
            }
            // base is the index of this face's first vertex, taken before its four corners were
            // added; the third face, for instance, starts at 8 and uses 8, 9, 10 and 8, 10, 11.
            indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        }
    }
    Draw d;
    d.positions = share(std::move(positions));
    d.normals = share(std::move(normals));
    d.indices = std::move(indices);
    d.color = color;
    d.specular = specular;
    return d;
}

// Orthographic projection in column-major order, with the translation in elements 12 to 14. The
// camera looks along -z while near and far are positive distances: with 9 and 11, m[10] is -1 and
// m[14] is -10, so view z = -9 lands on -1 and view z = -11 on +1.
Mat4 ortho(float left, float right, float bottom, float top, float near, float far) {
    Mat4 m = {};
    m[0] = 2.0f / (right - left);
    m[5] = 2.0f / (top - bottom);
    m[10] = -2.0f / (far - near);
    m[12] = -(right + left) / (right - left);
    m[13] = -(top + bottom) / (top - bottom);
    m[14] = -(far + near) / (far - near);
    m[15] = 1.0f;
    return m;
}

// The camera 10 m away on +z, turned `yaw` degrees about y, with an
// orthographic box of +-1 m across and depth 9..11 m.
Scene framed(std::uint32_t size, float yaw_degrees, std::vector<Draw> draws) {
    const float a = yaw_degrees * 3.14159265358979f / 180.0f;
    Mat4 turn = preview::kIdentity;  // about +y
    // Column-major rotation: elements 0 and 2 are where +x goes, 8 and 10 where +z goes. At 45
    // degrees the +z normal becomes (0.707, 0, 0.707), and the -x normal becomes (-0.707, 0,
    // 0.707).
    turn[0] = std::cos(a);
    turn[2] = -std::sin(a);
    turn[8] = std::sin(a);
    turn[10] = std::cos(a);
    Mat4 back = preview::kIdentity;
    back[14] = -10.0f;
    Scene s;
    s.draws = std::move(draws);
    // The turn is applied first and the shift second, so the scene spins about its own origin and
    // stays 10 m away. The other order would swing it around the camera.
    s.view = preview::mul(back, turn);
    s.projection = ortho(-1, 1, -1, 1, 9, 11);
    s.width = size;
    s.height = size;
    return s;
}

// Identity camera: x and y span the image, window depth = z x 0.5 + 0.5.
Scene plain(std::uint32_t width, std::uint32_t height, std::vector<Draw> draws) {
    // View and projection keep the Scene's defaults. No axis is flipped, so a smaller z is nearer
    // here, unlike in framed(): z = -0.5 gives depth 0.25 and covers z = 0 at depth 0.5.
    Scene s;
    s.draws = std::move(draws);
    s.width = width;
    s.height = height;
    return s;
}

// Reads one RGBA pixel from a tightly packed map whose row 0 is the top. In a map 16 wide, pixel
// (3, 4) starts at byte (4 x 16 + 3) x 4 = 268. There is no range check, so x and y must lie
// inside the image.
Rgba pixel(const std::vector<std::uint8_t>& map, const Buffers& b, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * b.width + x) * 4;
    return {map[i], map[i + 1], map[i + 2], map[i + 3]};
}

// Bytes the shader computes exactly compare equal; a tolerance is for blending.
void expect_rgba_near(const Rgba& actual, const Rgba& expected, const std::string& what, int tolerance = 0) {
    // With the default tolerance of 0 this demands equal bytes.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << what << " channel " << k;
}

// Rounds to the nearest byte, halves upwards for these non-negative inputs: 0.5 gives 127.5 and so
// 128, which is why a zero normal component shows as 128 in the expectations.
int unit_byte(double v) { return static_cast<int>(std::lround(v * 255.0)); }

// Encodes a linear value as sRGB, the form in which the diffuse map is stored. Linear 0.5 becomes
// about 0.735, byte 188; linear 0.25 becomes byte 137.
double srgb(double x) { return x < 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055; }

// Owns one renderer per test and turns its asynchronous answers into plain return values: draw()
// submits and drains, drawn() also unwraps the reply.
class GpuRendererTest : public testing::GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
        // GoogleTest runs TearDown even when SetUp skipped or failed. This flag keeps TearDown
        // from destroying GL objects when the base class did not get through its own SetUp.
        ready_ = !IsSkipped() && !HasFatalFailure();
    }
    void TearDown() override {
        // The renderer's GL objects go first, before the base class takes down its part.
        if (ready_) gpu.destroy();
        GlTest::TearDown();
    }

    // Submits and completes every read-back; returns this request's answer.
    GpuReply draw(Scene scene) { return draw_with(gpu, std::move(scene)); }

    // Runs one request to its end on the calling thread. The reply channel has room for one value,
    // so the renderer can send the answer before anyone receives it. Draining the queue also
    // completes read-backs that earlier submits left pending.
    static GpuReply draw_with(GpuRenderer& renderer, Scene scene) {
        auto [reply, answer] = channel::bounded<GpuReply>(1);
        renderer.submit(std::move(scene), std::move(reply));
        while (!renderer.pending.empty()) renderer.complete_oldest();
        std::optional<GpuReply> got = answer.try_recv();
        // Reached when the renderer let go of the reply without sending; the caller sees an
        // ordinary failure instead of an empty optional.
        if (!got) return Err("no answer");
        return std::move(*got);
    }

    // Records a failed draw as a test failure and goes on with empty Buffers, because ASSERT
    // cannot be used in a function that returns a value. Check a size before indexing if the test
    // should stop cleanly after such a failure.
    Buffers drawn(Scene scene) {
        GpuReply r = draw(std::move(scene));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? std::move(*r) : Buffers{};
    }

    // Constructed with the fixture object, before SetUp runs, so its constructor must not need a
    // GL context.
    GpuRenderer gpu;
    bool ready_ = false;
};

// ---- What the maps hold -------------------------------------------------------------

// A texture of one texel.
equipment::SharedTexture texel(std::vector<std::uint8_t> rgba) {
    // With a single texel every uv samples the same value, so expectations do not depend on
    // filtering or on the draw having uvs.
    auto t = std::make_shared<equipment::Texture>();
    t->rgba = std::move(rgba);
    t->width = 1;
    t->height = 1;
    return t;
}

// The rectangle spans x -1..0 and y 0..1, the upper left quarter in clip space. Because row 0 is
// the top, it must fill x < 8 and y < 8; rows left in GL's bottom-up order would put it in the
// lower left.
TEST_F(GpuRendererTest, QuadCoversTheTopLeftQuarterWithItsMaterial) {
    struct Case {
        const char* what;
        Draw draw;
        Rgba diffuse, normal, specular;
    } cases[] = {
        {"base colour", rectangle(-1, 0, 0, 1, 0, {0.5f, 0.25f, 1.0f, 1.0f}),
         {unit_byte(srgb(0.5)), unit_byte(srgb(0.25)), 255, 255}, {128, 128, 255, 255}, {0, 0, 0, 255}},
        {"albedo decoded from sRGB", [&] {
             // The albedo is decoded to linear for shading and encoded again on output, so its
             // bytes come back unchanged. Leaving out just one of the two steps would shift 188
             // and 64, while 255 would hide the mistake.
             Draw d = rectangle(-1, 0, 0, 1, 0, {1, 1, 1, 1});
             d.albedo = texel({188, 64, 255, 255});
             return d;
         }(),
         {188, 64, 255, 255}, {128, 128, 255, 255}, {0, 0, 0, 255}},
        {"shiny mask luminance", [&] {
             // The mask scales the specular value by its luminance. Pure red counts for 0.2126, so
             // 0.5 x 0.2126 x 255 gives byte 27 in all three channels; the diffuse map is not
             // touched by the mask.
             Draw d = rectangle(-1, 0, 0, 1, 0, {1, 1, 1, 1});
             d.specular = 0.5f;
             d.shiny = texel({255, 0, 0, 255});
             return d;
         }(),
         {255, 255, 255, 255}, {128, 128, 255, 255},
         {unit_byte(0.5 * 0.2126), unit_byte(0.5 * 0.2126), unit_byte(0.5 * 0.2126), 255}},
        {"flat shading ignores vertex normals", [&] {
             // These normals point along +x and would show as 255, 128, 128 if they were used. The
             // flat normal comes from the triangle itself and faces +z. Specular 0.25 is stored
             // without sRGB encoding: 63.75 rounds to 64.
             Draw d = rectangle(-1, 0, 0, 1, 0, {1, 1, 1, 1});
             d.normals = share<Vec3>({{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}});
             d.flat = true;
             d.specular = 0.25f;
             return d;
         }(),
         {255, 255, 255, 255}, {128, 128, 255, 255}, {64, 64, 64, 255}},
        {"vertex normal", [&] {
             // Alpha 0.6 must reach the alpha of all three maps as 153 without darkening the
             // colour. Normals are stored as n x 0.5 + 0.5, so y = 0.6 becomes 0.8 and z = 0.8
             // becomes 0.9.
             Draw d = rectangle(-1, 0, 0, 1, 0, {1, 1, 1, 0.6f});
             d.normals = share<Vec3>({{0, 0.6f, 0.8f}, {0, 0.6f, 0.8f}, {0, 0.6f, 0.8f}, {0, 0.6f, 0.8f}});
             return d;
         }(),
         {255, 255, 255, 153}, {128, unit_byte(0.8), unit_byte(0.9), 153}, {0, 0, 0, 153}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Buffers b = drawn(plain(16, 16, {c.draw}));
        ASSERT_EQ(b.width, 16u);
        std::size_t covered = 0;
        for (std::uint32_t y = 0; y < 16; ++y) {
            for (std::uint32_t x = 0; x < 16; ++x) {
                const bool inside = x < 8 && y < 8;  // row 0 is the top of the image
                const float depth = b.depth[y * 16 + x];
                // Uncovered pixels keep the cleared values, zero in the colour map and depth 1,
                // the farthest.
                if (!inside) {
                    ASSERT_EQ(pixel(b.diffuse, b, x, y), (Rgba{0, 0, 0, 0})) << x << "," << y;
                    ASSERT_EQ(depth, 1.0f) << x << "," << y;
                    continue;
                }
                ++covered;
                ASSERT_NEAR(depth, 0.5f, 1e-6f);
            }
        }
        EXPECT_EQ(covered, 64u);
        // The material is constant over the rectangle, so one pixel well inside stands for it.
        expect_rgba_near(pixel(b.diffuse, b, 3, 4), c.diffuse, "diffuse");
        expect_rgba_near(pixel(b.normal, b, 3, 4), c.normal, "normal");
        expect_rgba_near(pixel(b.specular, b, 3, 4), c.specular, "specular");
    }
}

// Textures stay uploaded while scene after scene uses them; each draw still
// samples its own, in its own format, and one dropped meanwhile comes back.
TEST_F(GpuRendererTest, KeptTexturesFollowTheirDrawsFromSceneToScene) {
    const equipment::SharedTexture red = texel({255, 0, 0, 255});
    // Blue is 188 rather than 255 so that the two formats can be told apart: read as a raw mask it
    // gives byte 14, decoded from sRGB first it would give 9.
    const equipment::SharedTexture blue = texel({0, 0, 188, 255});
    // The left half takes `left` as albedo; the right half takes `right` as
    // albedo and `left` as its shiny mask, the same texture in the other format.
    auto scene = [&](const equipment::SharedTexture& left, const equipment::SharedTexture& right) {
        Draw a = rectangle(-1, -1, 0, 1, 0, {1, 1, 1, 1});
        a.albedo = left;
        Draw b = rectangle(0, -1, 1, 1, 0, {1, 1, 1, 1});
        b.albedo = right;
        b.shiny = left;
        b.specular = 1.0f;
        return plain(8, 8, {a, b});
    };
    // Expected mask luminance from the raw bytes. Unlike an albedo, a mask is not decoded from
    // sRGB.
    const auto shiny_of = [](const Rgba& texel) {
        return unit_byte(0.2126 * texel[0] / 255.0 + 0.7152 * texel[1] / 255.0 + 0.0722 * texel[2] / 255.0);
    };
    // The steps repeat a pair, swap it, leave red out for a scene and then bring it back. A
    // renderer that bound a texture left over from the previous scene, or the wrong format of the
    // right one, would show another colour.
    struct Step {
        equipment::SharedTexture left, right;
    } steps[] = {{red, blue}, {red, blue}, {blue, red}, {nullptr, blue}, {red, nullptr}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        const Buffers b = drawn(scene(step.left, step.right));
        const auto colour = [](const equipment::SharedTexture& t) {
            // A draw without an albedo shows its own colour, white here; a draw without a mask
            // keeps its full specular value, 255.
            return t ? Rgba{t->rgba[0], t->rgba[1], t->rgba[2], 255} : Rgba{255, 255, 255, 255};
        };
        expect_rgba_near(pixel(b.diffuse, b, 1, 4), colour(step.left), "left albedo");
        expect_rgba_near(pixel(b.diffuse, b, 6, 4), colour(step.right), "right albedo");
        const int shine = step.left ? shiny_of(colour(step.left)) : 255;
        expect_rgba_near(pixel(b.specular, b, 6, 4), {shine, shine, shine, 255}, "right shiny", 1);
    }

    // Kept only while a render is serviced: a frame without one lets go of
    // both, red as an albedo and as a shiny mask.
    const long held = red.use_count();
    // Passing no request channel tells the frame that no render is being serviced.
    service_frame(gpu, nullptr, true);
    // The last step used red in both formats, and each kept upload holds its own reference to the
    // source texture, so two must go.
    EXPECT_EQ(red.use_count(), held - 2);
}

TEST_F(GpuRendererTest, BackFacesOfDoubleSidedDrawsShowTheirNormalReversed) {
    // The inner side of a robe: wound clockwise as seen by the camera, its
    // stored normal pointing away from it.
    auto seen = [](bool from_behind, bool double_sided, bool flat) {
        Draw d = rectangle(-1, -1, 1, 1, 0, {1, 1, 1, 1});
        if (from_behind) {
            // Swapping the last two indices of each triangle reverses the winding while the
            // corners stay in place, which turns the rectangle's back to the camera.
            d.indices = {0, 2, 1, 0, 3, 2};
            d.normals = share<Vec3>({{0, 0.28f, -0.96f}, {0, 0.28f, -0.96f}, {0, 0.28f, -0.96f}, {0, 0.28f, -0.96f}});
        }
        d.double_sided = double_sided;
        d.flat = flat;
        return d;
    };
    const Rgba toward = {128, unit_byte(0.64), unit_byte(0.98), 255};  // n = (0, 0.28, 0.96)
    const Rgba away = {128, unit_byte(0.64), unit_byte(0.02), 255};    // n = (0, 0.28, -0.96)
    // Both flat cases expect this value: a flat normal follows the winding, and double_sided does
    // not turn it round.
    const Rgba flat_back = {128, 128, 0, 255};                       // the face normal, negated
    // The first case negates the stored (0, 0.28, -0.96) to (0, -0.28, 0.96), which is stored as
    // 0.36 and 0.98. The y component shows that the whole normal is reversed and not just its z.
    const struct {
        const char* what;
        Draw draw;
        Rgba normal;
    } cases[] = {
        {"double-sided back face", seen(true, true, false), {128, unit_byte(0.36), unit_byte(0.98), 255}},
        {"single-sided back face keeps its normal", seen(true, false, false), away},
        {"double-sided front face keeps its normal", [&] {
             Draw d = seen(false, true, false);
             d.normals = share<Vec3>({{0, 0.28f, 0.96f}, {0, 0.28f, 0.96f}, {0, 0.28f, 0.96f}, {0, 0.28f, 0.96f}});
             return d;
         }(),
         toward},
        {"flat back face, single-sided", seen(true, false, true), flat_back},
        {"flat back face, double-sided", seen(true, true, true), flat_back},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Buffers b = drawn(plain(8, 8, {c.draw}));
        for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(pixel(b.normal, b, i % 8, i / 8), c.normal) << i;
    }
}

TEST_F(GpuRendererTest, ADoubleSidedBodyWithoutSkinShowsNoNormalFacingAway) {
    // Greenman's hat as a body: its brim is seen from below and above.
    VTR_REQUIRE_TESTDATA("gltf/greenman_hat.glb");
    Result<preview::PreviewCharacter> hat = preview::load_body_file(testing::require_testdata("gltf/greenman_hat.glb"));
    ASSERT_TRUE(hat.ok()) << hat.error();
    const RenderJob job = testing::body_job(std::move(*hat));
    // One cache serves all five views, so textures can be reused between them.
    equipment::TextureCache cache;
    for (float pitch : {-60.0f, -30.0f, 0.0f, 30.0f, 60.0f}) {
        Result<Scene> view = scene(job, "", 0.0f, pitch, 0.0f, cache);
        ASSERT_TRUE(view.ok()) << view.error();
        const Buffers b = drawn(std::move(*view));
        std::size_t covered = 0, away = 0;
        for (std::size_t i = 0; i < b.normal.size(); i += 4) {
            // Alpha 0 marks a pixel that no draw covered; its zero bytes would otherwise count as
            // a normal facing away.
            if (b.normal[i + 3] == 0) continue;
            ++covered;
            // Turned away: view-space z below -0.25, past what smooth normals
            // give near an outline.
            away += b.normal[i + 2] < 96;
        }
        // Without this check an empty image would pass the next one.
        EXPECT_GT(covered, 0u) << pitch;
        EXPECT_EQ(away, 0u) << "of " << covered << " at pitch " << pitch;
    }
}

// Compares each pixel with the cube worked out by hand. At x = 20, cx is 20.5 / 16 - 1 = 0.28125,
// view z is -10 + 0.7071 - 0.28125 = -9.574, and the depth is 0.574 / 2 = 0.287.
TEST_F(GpuRendererTest, CubeTurned45DegreesShowsTwoFacesWithTheirNormalsAndDepths) {
    const Buffers b = drawn(framed(32, 45.0f, {cube({1, 1, 1, 1}, 0.75f)}));
    ASSERT_EQ(b.depth.size(), 32u * 32u);
    const double r = std::sqrt(0.5);
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
            const double cx = (x + 0.5) / 16.0 - 1.0;  // view-space centre of the pixel
            const double cy = 1.0 - (y + 0.5) / 16.0;
            // Turned by 45 degrees, the cube is as wide as its diagonal, so r is its half width.
            // No pixel centre falls on an edge: r is 11.3 pixels and the half height exactly 8,
            // while centres lie at half pixels. Another image size could break that.
            const bool inside = std::fabs(cx) < r && std::fabs(cy) < 0.5;
            const Rgba normal = pixel(b.normal, b, x, y);
            if (!inside) {
                ASSERT_EQ(normal, (Rgba{0, 0, 0, 0}));
                ASSERT_EQ(b.depth[y * 32 + x], 1.0f);
                continue;
            }
            // Left of the centre the -x face (normal (-r, 0, r)), right of it the +z face (r, 0, r);
            // both lean back from the nearest edge at x = 0, r m in front of the centre.
            const double nx = cx < 0 ? -r : r;
            expect_rgba_near(normal, {unit_byte(nx * 0.5 + 0.5), 128, unit_byte(r * 0.5 + 0.5), 255}, "normal");
            expect_rgba_near(pixel(b.specular, b, x, y), {191, 191, 191, 255}, "specular");
            const double view_z = -10.0 + r - std::fabs(cx);
            ASSERT_NEAR(b.depth[y * 32 + x], (-view_z - 9.0) / 2.0, 1e-5);
        }
    }
}

TEST_F(GpuRendererTest, GeometryBeyondTheDepthRangeIsDrawnClampedAndCounted) {
    // Behind the far plane (12 m) on the left, before the near plane (8 m) on the right.
    std::vector<Draw> draws = {rectangle(-1, -1, 0, 1, -2, {1, 0, 0, 1}), rectangle(0, -1, 1, 1, 2, {0, 1, 0, 1})};
    // Without depth clamping both rectangles would be clipped away and the image would be empty.
    const Buffers b = drawn(framed(16, 0.0f, std::move(draws)));
    EXPECT_EQ(pixel(b.diffuse, b, 2, 5), (Rgba{255, 0, 0, 255}));
    // The clamped depth equals the cleared 1, so the depth test must let equal values pass for the
    // red half to appear at all. Its colour, not its depth, proves that it was drawn.
    EXPECT_EQ(b.depth[5 * 16 + 2], 1.0f);
    EXPECT_EQ(pixel(b.diffuse, b, 12, 5), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(b.depth[5 * 16 + 12], 0.0f);
    // All 16 x 16 pixels count, 128 held at the far end and 128 at the near end.
    EXPECT_EQ(clamped_depth_count(b), 256u);
}

TEST_F(GpuRendererTest, CoplanarDrawsResolveToTheLaterOne) {
    // Both orders are tried, so neither colour can win for a reason other than coming later. The
    // channels are 0 or 1, which sRGB encoding leaves alone, so unit_byte is enough.
    for (const auto& [first, second] : {std::pair<Vec4, Vec4>{{1, 0, 0, 1}, {0, 0, 1, 1}}, {{0, 0, 1, 1}, {1, 0, 0, 1}}}) {
        const Buffers b = drawn(plain(8, 8, {rectangle(-1, -1, 1, 1, 0.25f, first), rectangle(-1, -1, 1, 1, 0.25f, second)}));
        const Rgba expected = {unit_byte(second[0]), 0, unit_byte(second[2]), 255};
        for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(pixel(b.diffuse, b, i % 8, i / 8), expected) << i;
    }
}

TEST_F(GpuRendererTest, BlendedDrawGoesOverTheOpaqueOneAndWritesItsDepth) {
    Draw glass = rectangle(-1, -1, 1, 1, -0.5f, {0, 1, 0, 0.5f});
    // If the glass were drawn in list order, its nearer depth would reject the opaque rectangle
    // behind it and no red would show.
    glass.blend = true;
    // Listed first, drawn after the opaque draw.
    const Buffers b = drawn(plain(8, 8, {glass, rectangle(-1, -1, 1, 1, 0, {1, 0, 0, 1})}));
    // Half of 255 lies exactly between two bytes: the blender may round either way.
    expect_rgba_near(pixel(b.diffuse, b, 4, 4), {128, 128, 0, 255}, "encoded colours blended", 1);
    // The glass lies at z = -0.5, so 0.25 is its own depth and not the 0.5 of the rectangle behind
    // it.
    EXPECT_NEAR(b.depth[4 * 8 + 4], 0.25f, 1e-6f);
}

TEST_F(GpuRendererTest, CutOutTexelWritesNeitherColourNorDepth) {
    auto texture = std::make_shared<equipment::Texture>();
    // 102 / 255 = 0.4 lies below the cutoff of 0.5, so every fragment is discarded and the cleared
    // values remain.
    texture->rgba = {255, 255, 255, 102};  // alpha 0.4
    texture->width = 1;
    texture->height = 1;
    Draw leaf = rectangle(-1, -1, 1, 1, 0, {1, 1, 1, 1});
    leaf.albedo = texture;
    leaf.cutoff = 0.5f;
    const Buffers b = drawn(plain(8, 8, {leaf}));
    EXPECT_EQ(b.diffuse, std::vector<std::uint8_t>(8 * 8 * 4, 0));
    EXPECT_EQ(b.depth, std::vector<float>(64, 1.0f));
}

TEST_F(GpuRendererTest, SceneWithoutDrawsIsEmptyWithDepthOne) {
    // Unequal sides would reveal a mix-up of width and height. The reply still holds maps of full
    // size, filled with the cleared values.
    const Buffers b = drawn(plain(24, 8, {}));
    EXPECT_EQ(b.width, 24u);
    EXPECT_EQ(b.height, 8u);
    const std::vector<std::uint8_t> zero(24 * 8 * 4, 0);
    EXPECT_EQ(b.diffuse, zero);
    EXPECT_EQ(b.normal, zero);
    EXPECT_EQ(b.specular, zero);
    EXPECT_EQ(b.depth, std::vector<float>(24 * 8, 1.0f));
}

// ---- Read-back paths and GL errors ----------------------------------------------------

TEST_F(GpuRendererTest, PixelPackReadbackEqualsSynchronousByteForByte) {
    GpuRenderer synchronous;
    // Makes this renderer read back directly instead of through pixel-pack buffers and fences;
    // both renderers share the test's context.
    synchronous.pbo_enabled = false;
    for (float yaw : {0.0f, 30.0f, 45.0f}) {
        std::vector<Draw> draws = {cube({0.8f, 0.3f, 0.1f, 1}, 0.4f), rectangle(-1, -1, 1, 1, -0.4f, {0.2f, 0.9f, 0.5f, 1})};
        const Buffers fenced = drawn(framed(40, yaw, draws));
        GpuReply direct = draw_with(synchronous, framed(40, yaw, draws));
        ASSERT_TRUE(direct.ok()) << direct.error();
        EXPECT_EQ(synchronous.pending.size(), 0u);
        EXPECT_EQ(fenced.diffuse, direct->diffuse);
        EXPECT_EQ(fenced.normal, direct->normal);
        EXPECT_EQ(fenced.specular, direct->specular);
        // Even the floats must match exactly, because only the way of reading differs, not the
        // drawing.
        EXPECT_EQ(fenced.depth, direct->depth);
    }
    // The fixture destroys only its own renderer, so this one must be destroyed here, while the
    // context still exists.
    synchronous.destroy();
}

TEST_F(GpuRendererTest, GlErrorsOfOtherCodeFailNoRequest) {
    for (bool fenced : {true, false}) {
        SCOPED_TRACE(fenced ? "pixel-pack read-back" : "synchronous read-back");
        gpu.pbo_enabled = fenced;
        auto [reply, answer] = channel::bounded<GpuReply>(1);
        // GL keeps an error until glGetError fetches it. The renderer therefore has to tell this
        // one apart from errors of its own drawing, or the request would fail for something it did
        // not do.
        glEnable(0x7fff);  // GL_INVALID_ENUM left before the request
        gpu.submit(plain(8, 8, {rectangle(-1, -1, 1, 1, 0, {1, 1, 1, 1})}), std::move(reply));
        glBindBuffer(GL_ARRAY_BUFFER, 0x7ffffff);  // GL_INVALID_OPERATION left before completion
        while (!gpu.pending.empty()) gpu.complete_oldest();
        std::optional<GpuReply> got = answer.try_recv();
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(got->ok()) << got->error();
        EXPECT_EQ((*got)->diffuse[3], 255);
        // Clears what is left, so that the second round and the fixture start without an old
        // error.
        while (glGetError() != GL_NO_ERROR) {
        }
    }
}

// ---- Pending queue, sizes and the caller's state --------------------------------------

TEST_F(GpuRendererTest, AtMostThreeReadbacksPendAndAnswersKeepTheirOrder) {
    std::vector<channel::Receiver<GpuReply>> answers;
    for (int i = 0; i < 5; ++i) {
        auto [reply, answer] = channel::bounded<GpuReply>(1);
        // Each request gets its own shade of red, so an answer that reached the wrong receiver
        // shows up below.
        const float shade = 0.2f * static_cast<float>(i);
        gpu.submit(plain(8, 8, {rectangle(-1, -1, 1, 1, 0, {shade, 0, 0, 1})}), std::move(reply));
        answers.push_back(std::move(answer));
        // A submit makes room by completing older read-backs, so the limit holds after each call
        // without the test draining anything.
        EXPECT_LE(gpu.pending.size(), kMaxPendingReadbacks);
    }
    // Another size completes every read-back before the framebuffer is remade.
    auto [reply, answer] = channel::bounded<GpuReply>(1);
    gpu.submit(plain(16, 8, {}), std::move(reply));
    // Only the new request may remain; the earlier read-backs belong to the framebuffer of the old
    // size.
    EXPECT_EQ(gpu.pending.size(), 1u);
    for (int i = 0; i < 5; ++i) {
        std::optional<GpuReply> got = answers[static_cast<std::size_t>(i)].try_recv();
        ASSERT_TRUE(got.has_value()) << i;
        ASSERT_TRUE(got->ok()) << got->error();
        EXPECT_EQ((*got)->diffuse[0], unit_byte(srgb(0.2 * i))) << i;
    }
    while (!gpu.pending.empty()) gpu.complete_oldest();
    std::optional<GpuReply> wide = answer.try_recv();
    ASSERT_TRUE(wide && wide->ok());
    EXPECT_EQ((*wide)->width, 16u);
    // The same size again keeps the framebuffer.
    const std::uint32_t resized = gpu.framebuffer;
    ASSERT_TRUE(draw(plain(16, 8, {})).ok());
    // The framebuffer is remade only when the size changes.
    EXPECT_EQ(gpu.framebuffer, resized);
    EXPECT_EQ(gpu.fbo_size, (std::array<std::uint32_t, 2>{16, 8}));
}

TEST_F(GpuRendererTest, RefusalsAnswerAndLeaveTheCallersFramebufferAndViewport) {
    GLuint caller = 0;
    glGenFramebuffers(1, &caller);
    glBindFramebuffer(GL_FRAMEBUFFER, caller);
    // Unusual numbers, so that a viewport set by the renderer cannot match them by chance.
    glViewport(3, 4, 50, 60);
    // One more than the 2048 that LargestSceneRenders draws.
    Scene huge = plain(2049, 8, {});
    Scene bad = plain(8, 8, {rectangle(-1, -1, 1, 1, 0, {1, 1, 1, 1})});
    // Seven indices no longer form whole triangles.
    bad.draws[0].indices.push_back(0);
    // An empty message means the draw must succeed. That case checks that a successful draw
    // restores the caller's state just as a refusal does.
    struct Case {
        const char* what;
        Scene scene;
        std::string message;
    } cases[] = {{"too wide", std::move(huge), "ongeldige highres-afmetingen"},
                 {"broken geometry", std::move(bad), "ongeldige of te grote GPU-geometrie"},
                 {"drawn", plain(8, 8, {}), ""}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        GpuReply r = draw(std::move(c.scene));
        if (c.message.empty()) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.message);
        }
        GLint bound = 0;
        GLint viewport[4] = {};
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
        glGetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(static_cast<GLuint>(bound), caller);
        EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{3, 4, 50, 60}));
        // A refusal must not leave a GL error behind for the caller either.
        EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &caller);
}

TEST_F(GpuRendererTest, LargestSceneRenders) {
    gpu.pbo_enabled = false;  // a software rasteriser may need longer than one fence wait
    const Buffers b = drawn(plain(2048, 2048, {rectangle(-1, -1, 1, 1, 0, {1, 1, 1, 1})}));
    ASSERT_EQ(b.depth.size(), 2048u * 2048u);
    // The alpha of the last pixel shows that drawing and read-back reached the far corner of the
    // image.
    EXPECT_EQ(b.diffuse[4 * (2048 * 2048 - 1) + 3], 255);
}

// ---- Frame loop ------------------------------------------------------------------------

TEST_F(GpuRendererTest, FrameServicesFourRequestsAndAnswersFinishedOnesWithoutWaiting) {
    auto [requests, incoming] = channel::unbounded<GpuRequest>();
    std::vector<channel::Receiver<GpuReply>> answers;
    for (int i = 0; i < 5; ++i) {
        auto [reply, answer] = channel::bounded<GpuReply>(1);
        ASSERT_TRUE(requests.send(GpuRequest{std::move(reply), plain(8, 8, {})}));
        answers.push_back(std::move(answer));
    }
    // One frame takes at most four requests, which bounds the work it adds to the interface's
    // frame.
    service_frame(gpu, &incoming, true);
    // The fifth waits in the channel for the next frame.
    std::optional<GpuRequest> left = incoming.try_recv();
    ASSERT_TRUE(left.has_value());
    EXPECT_FALSE(incoming.try_recv().has_value());
    // Taking the request out was only a way to count what was left, so it goes back for the later
    // frames.
    ASSERT_TRUE(requests.send(std::move(*left)));
    // Later frames answer every read-back once its fence has signalled.
    std::vector<std::optional<GpuReply>> got(answers.size());
    channel::Receiver<GpuRequest>& waiting = incoming;  // a lambda may not name a structured binding in clang 14
    testing::eventually([&] {
        service_frame(gpu, &waiting, true);
        std::size_t answered = 0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            // An answer can be received only once, so it is kept across the polls; asking again
            // after it was taken would find nothing.
            if (!got[i]) got[i] = answers[i].try_recv();
            answered += got[i].has_value();
        }
        return answered == answers.size();
    });
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].has_value()) << i;
        EXPECT_TRUE(got[i]->ok()) << i;
    }
    EXPECT_TRUE(gpu.pending.empty());
}

TEST(GpuFrame, WithoutAContextEveryWaitingRequestIsAnsweredThatItIsMissing) {
    GpuRenderer gpu;
    auto [requests, incoming] = channel::unbounded<GpuRequest>();
    std::vector<channel::Receiver<GpuReply>> answers;
    // Six requests, more than a frame with a context would take: without one the limit does not
    // apply, and none may be left waiting.
    for (int i = 0; i < 6; ++i) {
        auto [reply, answer] = channel::bounded<GpuReply>(1);
        ASSERT_TRUE(requests.send(GpuRequest{std::move(reply), plain(8, 8, {})}));
        answers.push_back(std::move(answer));
    }
    service_frame(gpu, &incoming, false);
    for (auto& a : answers) {
        std::optional<GpuReply> got = a.try_recv();
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->ok());
        EXPECT_EQ(got->error(), kNoGlContext);
        // The reply's sender must be gone along with the answered request, so the receiver sees a
        // closed channel and not one that might still deliver.
        EXPECT_TRUE(a.closed());
    }
}

TEST(GpuFrame, RequestsDroppedWithTheChannelCloseTheirReplies) {
    auto [reply, answer] = channel::bounded<GpuReply>(1);
    {
        // Leaving this block drops both ends, the queued request and with it the reply's only
        // sender. A thread waiting for the answer is thereby released instead of waiting forever.
        auto [requests, incoming] = channel::unbounded<GpuRequest>();
        ASSERT_TRUE(requests.send(GpuRequest{std::move(reply), plain(8, 8, {})}));
    }
    EXPECT_FALSE(answer.try_recv().has_value());
    EXPECT_TRUE(answer.closed());
}

TEST(FlipRows, ReversesRowOrderOnly) {
    // The cases cover an odd row count, whose middle row stays in place, an even one, a single
    // row, and a row length of 0, where the data must be left as it is.
    struct Case {
        std::vector<int> in;
        std::size_t row_length, rows;
        std::vector<int> out;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6}, 2, 3, {5, 6, 3, 4, 1, 2}},
        {{1, 2, 3, 4}, 2, 2, {3, 4, 1, 2}},
        {{1, 2, 3}, 3, 1, {1, 2, 3}},
        {{1, 2, 3}, 0, 3, {1, 2, 3}},
    };
    for (Case& c : cases) {
        // The copying flip gives the same rows, whatever the vector held before.
        std::vector<int> copied = {9, 9, 9, 9, 9, 9, 9, 9};
        // Runs before the in-place flip below, which changes c.in.
        assign_flipped(copied, c.in.data(), c.row_length, c.rows);
        // Skips the case of row length 0: zero elements are copied there, while the expected
        // vector describes the in-place flip.
        if (c.row_length * c.rows == c.in.size()) {
            EXPECT_EQ(copied, c.out);
        }
        flip_rows(std::span(c.in), c.row_length, c.rows);
        EXPECT_EQ(c.in, c.out);
    }
    std::vector<float> depth = {0.25f, 0.5f, 0.75f, 1.0f};
    flip_rows(std::span(depth), 1, 4);
    EXPECT_EQ(depth, (std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f}));
}

}  // namespace
}  // namespace vtr::production
