// Tests of the viewport's drawing on the off-screen context: what one paint
// puts into the painter's rectangle (clear colour, lighting, cutoff, blended
// surfaces and their depth pass, clamped ranges, textures), equipment layer
// caches coming and going, uploads, failures and the state left behind.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/preview_gl.hpp"
#include "app/i18n.hpp"
#include "app/ui.hpp"
#include "support/gl_context.hpp"
#include "support/testdata.hpp"
#include "support/ui_harness.hpp"

namespace vtr::preview_gl {
namespace {

using Rgb = std::array<int, 3>;

constexpr int kSize = 64;
// Covers pixels 16 to 47 on both axes, so 15 and 48 are the first ones outside. Clip coordinate c
// lands at 16 + (c + 1) · 16: the clip-space centre is at 32, pixel 20 lies in the left half and
// pixel 44 in the right.
constexpr PaintRect kRect = {16, 16, 32, 32};
constexpr Rgb kClear = {20, 23, 31};
constexpr Rgb kBackground = {255, 0, 255};  // what the painter had drawn before us

// One triangle that covers the whole clip space at depth z, facing +z.
PendingFrame covering(Vec4 color, float z, std::uint64_t key) {
    PendingFrame f;
    // The long edge runs along x + y = 2 and just touches the corner (1, 1), so one triangle fills
    // the whole square without an inner seam. The frame sets no matrices, so the positions serve
    // directly as clip coordinates.
    f.positions = {{-1, -1, z}, {3, -1, z}, {-1, 3, z}};
    f.indices = {0, 1, 2};
    f.color = color;
    f.key = key;
    f.eye = {0, 0, 10};
    return f;
}

// Two triangles: indices 0..2 cover the left half of clip space, 3..5 the right.
PendingFrame halves(std::uint64_t key) {
    PendingFrame f;
    // The four triangles share no vertices. Indices 0 to 5 fill the left half and 6 to 11 the
    // right, so tests keep the left half with resize(6) and address the right half with first = 6.
    f.positions = {{-1, -1, 0}, {0, -1, 0}, {-1, 1, 0}, {0, -1, 0}, {0, 1, 0}, {-1, 1, 0},
                   {0, -1, 0},  {1, -1, 0}, {0, 1, 0},  {1, -1, 0}, {1, 1, 0}, {0, 1, 0}};
    f.indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    f.key = key;
    f.eye = {0, 0, 10};
    return f;
}

// Makes an opaque strip one texel high. The width is a parameter so that tests can ask for one
// texel more than the driver's largest texture.
equipment::SharedTexture solid(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t width = 1) {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t i = 0; i < width; ++i) rgba.insert(rgba.end(), {r, g, b, 255});
    return equipment::make_texture(std::move(rgba), width, 1);
}

// A surface facing up is lit by 0.28 + 0.72 · (L · up); a channel of colour
// c shows c times that, plus the highlight, clamped.
int lit(double c, double highlight = 0.0) {
    // The light direction is (0.35, 0.85, 0.4), whose squares add up to 1.005. Its normalised up
    // component is about 0.848, which gives a shade of about 0.890 and makes lit white 227.
    const double shade = 0.28 + 0.72 * 0.85 / std::sqrt(1.005);
    // The highlight is added after shading and is not dimmed by it. For c = 0.25 and a highlight
    // of 0.5 the sum is about 0.7226, which becomes 184.
    return static_cast<int>(std::lround(std::clamp(c * shade + highlight, 0.0, 1.0) * 255.0));
}
int lit_white() { return lit(1.0); }

// An eye far along the light's mirror image about a surface facing up, so
// that the surface near the picture's centre shows the full highlight.
Vec3 mirror_eye() {
    const double length = std::sqrt(1.005);
    // Mirroring the light about the up axis negates x and z and keeps y. The factor 1000 puts the
    // eye so far away that its direction hardly changes across the small surface.
    return {static_cast<float>(-0.35 / length * 1000.0), static_cast<float>(0.85 / length * 1000.0),
            static_cast<float>(-0.4 / length * 1000.0)};
}

// The luminance a shiny texel gives the highlight.
double luminance(double r, double g, double b) { return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0; }

// Stands in for the painter's framebuffer: a 64 by 64 colour texture with a depth buffer, which
// stays bound while the tests paint and read pixels. It also holds the cache under test and
// releases the cache's GL objects together with its own.
class PreviewGlTest : public testing::GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here before the first GL call.
        if (IsSkipped() || HasFatalFailure()) return;
        glGenFramebuffers(1, &fbo_);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        glGenTextures(1, &colour_);
        glBindTexture(GL_TEXTURE_2D, colour_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_, 0);
        glGenRenderbuffers(1, &depth_);
        glBindRenderbuffer(GL_RENDERBUFFER, depth_);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, kSize, kSize);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum{GL_FRAMEBUFFER_COMPLETE});
        // The colour texture is the render target now; left bound, it could be sampled while it is
        // being drawn to.
        glBindTexture(GL_TEXTURE_2D, 0);
        background();
        // Set last, because gtest also calls TearDown after a skipped or failed SetUp. The flag
        // then keeps TearDown away from GL.
        ready_ = true;
    }
    void TearDown() override {
        if (ready_) {
            // Deleting GL names needs a current context, so this comes before the base class's
            // TearDown.
            cache.destroy();
            glDeleteFramebuffers(1, &fbo_);
            glDeleteTextures(1, &colour_);
            glDeleteRenderbuffers(1, &depth_);
        }
        GlTest::TearDown();
    }

    // Fills the whole framebuffer with the painter's earlier drawing.
    void background() {
        // Gives kBackground, 255, 0, 255. glClear obeys the scissor test and the write masks, so
        // the whole buffer is filled only if the previous paint left the scissor off and the masks
        // open.
        glClearColor(1, 0, 1, 1);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    Rgb pixel(int x, int y) {
        std::array<std::uint8_t, 4> p{};
        // OpenGL counts rows from the bottom, so a larger y in these tests lies higher in the
        // picture.
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        return {p[0], p[1], p[2]};
    }

    // The state the painter relies on after every paint.
    void expect_painter_state(const std::string& what) {
        GLint unit = 0;
        // The active unit is context-wide state. A painter that binds its texture without choosing
        // a unit would otherwise bind it to the wrong one.
        glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
        EXPECT_EQ(unit, GL_TEXTURE0) << what;
        EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST)) << what;
        EXPECT_FALSE(glIsEnabled(GL_DEPTH_CLAMP)) << what;
        EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST)) << what;
        // Blending is expected on, unlike the depth and scissor tests, so a paint that turns it
        // off for opaque surfaces has to turn it back on.
        EXPECT_TRUE(glIsEnabled(GL_BLEND)) << what;
        GLboolean colour[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
        glGetBooleanv(GL_COLOR_WRITEMASK, colour);
        // A pass that writes depth alone closes the colour mask. If it stayed closed, whatever the
        // painter draws next would be invisible.
        EXPECT_TRUE(colour[0] && colour[1] && colour[2] && colour[3]) << what;
    }

    // Starts without a pending frame and with program 0; its GL objects are built during the first
    // paint that has a frame.
    GpuCache cache;

private:
    GLuint fbo_ = 0;
    GLuint colour_ = 0;
    GLuint depth_ = 0;
    bool ready_ = false;
};

// The default tolerance of 1 absorbs the different ways in which drivers round a colour to eight
// bits.
void expect_near(const Rgb& actual, const Rgb& expected, const std::string& what, int tolerance = 1) {
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << what << " channel " << k;
}

// One cache paints all cases in turn, so the frames need different keys. With a repeated key, a
// case would be drawn with the geometry of the one before it.
TEST_F(PreviewGlTest, OnePaintDrawsWhatItsFrameDescribes) {
    const int white = lit_white();
    struct Case {
        const char* name;
        std::function<PendingFrame()> frame;
        std::vector<std::pair<std::array<int, 2>, Rgb>> expected;  // framebuffer pixel and its colour
        int tolerance = 1;  // per channel
    };
    const int grey_highlit = lit(0.25, 0.5);
    // Pure red has a luminance of 0.2126, so a black surface shows 54 in all three channels.
    const int red_shine = lit(0.0, luminance(255, 0, 0));
    // The weights give (0.2126 · 255 + 0.7152 · 128) / 255, about 0.572, which becomes 146. A
    // plain average of the channels would give about 128, so the two cannot be confused.
    const int orange_shine = lit(0.0, luminance(255, 128, 0));
    const std::vector<Case> cases = {
        {"an empty frame clears its rectangle only",
         [] {
             PendingFrame f;
             f.key = 1;
             return f;
         },
         {{{20, 20}, kClear}, {{47, 47}, kClear}, {{15, 20}, kBackground}, {{48, 48}, kBackground}}},
        {"a white triangle without normals is lit as if facing up",
         [] { return covering({1, 1, 1, 1}, 0, 2); },
         {{{32, 32}, {white, white, white}}, {{10, 10}, kBackground}}},
        {"alpha below the cutoff is discarded",
         [] {
             PendingFrame f = covering({1, 1, 1, 0.3f}, 0, 3);
             // The alpha of 0.3 lies below this cutoff, so the fragments are dropped and the
             // rectangle keeps its clear colour.
             f.cutoff = 0.5f;
             return f;
         },
         {{{32, 32}, kClear}}},
        {"a red surface of alpha 0.5 blends over the clear colour and hides a layer behind it",
         [] {
             PendingFrame f = covering({1, 1, 1, 1}, 0, 4);
             SurfaceDraw red;
             red.count = 3;
             // Lit red is 227, and half of it over half of the clear colour's 20 gives 123.5.
             // Green and blue keep half of 23 and 31, hence the expected 124, 11, 15.
             red.color = {1, 0, 0, 0.5f};
             red.blend = true;
             f.surfaces = {red};
             // At z = 0.5 the layer lies behind the surface at 0. It is hidden only if the blended
             // surface also wrote its depth; otherwise its green would cover the pixel.
             f.layers = {covering({0, 1, 0, 1}, 0.5f, 5)};
             return f;
         },
         {{{32, 32}, {124, 11, 15}}}},
        {"surface ranges are clamped to the indices",
         [] {
             PendingFrame f = halves(6);
             SurfaceDraw reaching;  // right half, reaching far past the end
             // Of the twelve indices six remain from index 6, so the count of 1000 has to shrink
             // to 6. Drawing past the end of an index buffer is undefined in OpenGL.
             reaching.first = 6;
             reaching.count = 1000;
             SurfaceDraw beyond;  // starts past the end: nothing
             // Index 11 is the last, so a range that starts at 12 has nothing left. If it were
             // drawn anyway, its blue could replace the white.
             beyond.first = 12;
             beyond.count = 3;
             beyond.color = {0, 0, 1, 1};
             // Once a frame has surfaces, their ranges decide what is drawn. Nothing names indices
             // 0 to 5 here, so the left half stays clear.
             f.surfaces = {reaching, beyond};
             return f;
         },
         {{{20, 32}, kClear}, {{44, 32}, {white, white, white}}}},
        {"a surface draws with its own albedo and a surface without one with its colour alone",
         [] {
             PendingFrame f = halves(7);
             f.color = {0, 0, 0, 1};  // ignored: surfaces bring their own look
             SurfaceDraw textured;
             textured.count = 6;
             textured.albedo = solid(0, 255, 0);
             SurfaceDraw plain;
             plain.first = 6;
             plain.count = 6;
             plain.color = {0, 0, 1, 1};
             f.surfaces = {textured, plain};
             return f;
         },
         {{{20, 32}, {0, white, 0}}, {{44, 32}, {0, 0, white}}}},
        {"a frame without weights follows the first palette matrix only",
         [] {
             PendingFrame f = halves(8);
             f.indices.resize(6);  // left half
             Mat4 shift = preview::kIdentity;
             // Matrices are stored by column, so element 12 is the x translation. The left half,
             // from −1 to 0, moves to 0 to 1.
             shift[12] = 1.0f;  // one clip-space unit to the right
             Mat4 away = preview::kIdentity;
             away[12] = -5.0f;
             // The second matrix would push the geometry out of view. A right half that is drawn
             // therefore shows that it had no influence.
             f.bones = {shift, away};
             return f;
         },
         {{{20, 32}, kClear}, {{44, 32}, {white, white, white}}}},
        {"weights over two bones blend their matrices",
         [] {
             PendingFrame f = halves(9);
             f.indices.resize(6);  // left half
             f.joints.assign(12, {0, 1, 0, 0});
             // Each of the twelve vertices takes half of both matrices: 0.5 · 2 + 0.5 · 0 = 1 unit
             // to the right. Using the first bone alone would move the quad to 1 to 2, outside the
             // picture.
             f.weights.assign(12, {0.5f, 0.5f, 0, 0});
             Mat4 shift = preview::kIdentity;
             shift[12] = 2.0f;  // half of it: one clip-space unit to the right
             f.bones = {shift, preview::kIdentity};
             return f;
         },
         {{{20, 32}, kClear}, {{44, 32}, {white, white, white}}}},
        {"a specular frame shows the highlight where the light mirrors into the eye",
         [] {
             PendingFrame f = covering({0.25f, 0.25f, 0.25f, 1}, 0, 50);
             // The grey base contributes about 0.223 and the full highlight 0.5, which gives 184
             // per channel.
             f.specular = 0.5f;
             f.eye = mirror_eye();
             return f;
         },
         {{{32, 32}, {grey_highlit, grey_highlit, grey_highlit}}},
         2},
        {"the frame-wide shiny texture, not the albedo, scales the highlight",
         [] {
             PendingFrame f = covering({1, 1, 1, 1}, 0, 51);
             f.albedo = solid(0, 0, 64);
             // Red and green have no albedo, so they show the bare highlight of 54. Blue adds its
             // own lit 57 to that and gives 111. Scaling by the albedo's luminance instead would
             // leave a highlight of about 5.
             f.shiny = solid(255, 0, 0);
             f.specular = 1.0f;
             f.eye = mirror_eye();
             return f;
         },
         {{{32, 32}, {red_shine, red_shine, lit(64 / 255.0, luminance(255, 0, 0))}}},
         2},
        {"a surface's shiny texture counts with the luminance weights of its channels",
         [] {
             PendingFrame f = covering({1, 1, 1, 1}, 0, 52);
             f.eye = mirror_eye();
             SurfaceDraw shiny;
             shiny.count = 3;
             // Black removes the diffuse part, so the pixel shows the highlight alone.
             shiny.color = {0, 0, 0, 1};
             shiny.shiny = solid(255, 128, 0);
             shiny.specular = 1.0f;
             f.surfaces = {shiny};
             return f;
         },
         {{{32, 32}, {orange_shine, orange_shine, orange_shine}}},
         2},
        {"an equipment layer is drawn where its model matrix puts it",
         [] {
             PendingFrame f;
             // The frame has no geometry of its own, which shows that layers are drawn even when
             // the body is empty.
             f.key = 53;
             PendingFrame layer = halves(54);
             layer.indices.resize(6);  // left half, moved one clip-space unit to the right
             layer.model[12] = 1.0f;
             f.layers = {layer};
             return f;
         },
         {{{20, 32}, kClear}, {{44, 32}, {white, white, white}}}},
    };
    for (const Case& c : cases) {
        // Restores the painter's colour and the far depth, so nothing from the previous case can
        // satisfy the expected pixels.
        background();
        cache.pending = c.frame();
        cache.paint(kRect, kRect, true);
        // A recorded error survives later successful paints, so one failing case makes the cases
        // after it report the error as well.
        EXPECT_FALSE(cache.error) << c.name << ": " << cache.error.value_or("");
        for (const auto& [at, colour] : c.expected)
            expect_near(pixel(at[0], at[1]), colour,
                        std::string(c.name) + " at " + std::to_string(at[0]) + "," + std::to_string(at[1]),
                        c.tolerance);
        expect_painter_state(c.name);
    }
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

TEST_F(PreviewGlTest, UploadsOnlyWhenTheKeyChanges) {
    cache.pending = covering({1, 1, 1, 1}, 0, 10);
    cache.paint(kRect, kRect, true);
    EXPECT_EQ(cache.key, 10u);
    EXPECT_EQ(cache.index_count, 3);

    // Same key, other geometry: the uploaded triangle is still drawn.
    background();
    // The key is the sole sign that geometry changed. Whoever alters a frame's data without giving
    // it a new key gets the old upload.
    cache.pending->indices = {};
    cache.paint(kRect, kRect, true);
    const int white = lit_white();
    expect_near(pixel(32, 32), {white, white, white}, "kept upload");

    // A zero-width rectangle uploads the new key but draws nothing.
    background();
    cache.pending = halves(11);
    cache.pending->layers = {covering({1, 1, 1, 1}, 0, 12)};
    // The upload comes before the test for an empty area. The key therefore advances to 11, while
    // the layers, which are handled after that test, get no caches.
    cache.paint({16, 16, 0, 32}, kRect, true);
    EXPECT_EQ(cache.key, 11u);
    EXPECT_EQ(cache.index_count, 12);
    EXPECT_TRUE(cache.layers.empty());
    expect_near(pixel(32, 32), kBackground, "zero-width rectangle");
    expect_painter_state("zero-width rectangle");
}

TEST_F(PreviewGlTest, PixelsOutsideTheContainersClipStayUntouched) {
    cache.pending = covering({1, 1, 1, 1}, 0, 15);
    cache.pending->layers = {covering({0, 0, 1, 1}, -0.5f, 16)};
    // The picture spans rows 16 to 47 and the clip rows 32 to 63, so drawing may touch rows 32 to
    // 47 only. Pixel (32, 24) is in the picture but not in the clip, and (8, 40) is the reverse.
    const PaintRect upper_half = {0, 32, kSize, 32};
    cache.paint(kRect, upper_half, true);
    expect_near(pixel(32, 40), {0, 0, lit_white()}, "inside the clip");
    expect_near(pixel(32, 24), kBackground, "below the clip");
    expect_near(pixel(8, 40), kBackground, "outside the picture");
}

TEST_F(PreviewGlTest, LayerCachesFollowTheFramesLayers) {
    auto frame_with = [](std::size_t layers) {
        PendingFrame f;
        f.key = 20;
        // The layers get keys 21 and 22, so a given position has the same key however many layers
        // the frame has.
        for (std::size_t i = 0; i < layers; ++i) f.layers.push_back(covering({1, 1, 1, 1}, 0, 21 + i));
        return f;
    };
    cache.pending = frame_with(2);
    cache.paint(kRect, kRect, true);
    ASSERT_EQ(cache.layers.size(), 2u);
    // Remembered so that the next paint can be checked for deleting the program, and not just for
    // forgetting its name.
    const GLuint second_program = cache.layers[1].program;
    ASSERT_NE(second_program, 0u);
    EXPECT_EQ(cache.layers[1].key, 22u);

    cache.pending = frame_with(1);
    cache.paint(kRect, kRect, true);
    ASSERT_EQ(cache.layers.size(), 1u);
    // glIsProgram stays true for a deleted program that is still in use, so this also requires
    // that the program is no longer current.
    EXPECT_FALSE(glIsProgram(second_program));

    // The second layer comes back as a fresh cache that uploads again.
    background();
    cache.pending = frame_with(2);
    // The key stays 21, yet the new colour must show: colours are passed with the draw and are not
    // part of the upload.
    cache.pending->layers[0].color = {0, 0, 0, 1};
    cache.pending->layers[1].positions = {{0, -1, -0.5f}, {1, -1, -0.5f}, {0, 1, -0.5f}};  // right, nearer
    cache.paint(kRect, kRect, true);
    ASSERT_EQ(cache.layers.size(), 2u);
    EXPECT_NE(cache.layers[1].program, 0u);
    EXPECT_EQ(cache.layers[1].key, 22u);
    expect_near(pixel(20, 32), {0, 0, 0}, "first layer");
    const int white = lit_white();
    expect_near(pixel(36, 20), {white, white, white}, "second layer, drawn later");
}

TEST_F(PreviewGlTest, DestroyTwiceDeletesNothingTheSecondTime) {
    PendingFrame f = halves(30);
    SurfaceDraw s;
    s.count = 12;
    s.albedo = solid(10, 20, 30);
    s.shiny = solid(40, 50, 60);
    f.surfaces = {s};
    f.albedo = solid(1, 2, 3);
    f.layers = {covering({1, 1, 1, 1}, 0, 31)};
    cache.pending = f;
    cache.paint(kRect, kRect, true);
    ASSERT_FALSE(cache.error);
    // Taken before destroy, which empties this list.
    const GLuint texture = cache.surface_albedo.at(0);
    ASSERT_TRUE(glIsTexture(texture));

    cache.destroy();
    EXPECT_FALSE(glIsTexture(texture));
    EXPECT_EQ(cache.program, 0u);
    EXPECT_EQ(cache.vertex_array, 0u);
    EXPECT_EQ(cache.albedo, 0u);
    EXPECT_TRUE(cache.surface_albedo.empty() && cache.surface_shiny.empty());
    // The layer's cache object stays in the list; destroy clears the GL names inside it.
    EXPECT_EQ(cache.layers.at(0).program, 0u);

    // Names the driver hands out again after the first destroy stay alive.
    GLuint later = 0;
    glGenTextures(1, &later);
    // glGenTextures only reserves a name. It becomes a texture at its first binding, and without
    // that glIsTexture would be false in any case.
    glBindTexture(GL_TEXTURE_2D, later);
    cache.destroy();
    EXPECT_TRUE(glIsTexture(later));
    glDeleteTextures(1, &later);

    // A cache painted after destroy builds and uploads afresh.
    background();
    // The pending frame survived destroy and still has key 30. It is uploaded again only because
    // destroy also forgot the uploaded key.
    cache.paint(kRect, kRect, true);
    EXPECT_NE(cache.program, 0u);
    EXPECT_EQ(cache.key, 30u);
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

TEST_F(PreviewGlTest, AFailedTextureUploadKeepsTheKeyAndRestoresThePainterState) {
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    PendingFrame f = halves(40);
    SurfaceDraw s;
    s.count = 12;
    s.albedo = solid(0, 255, 0);  // bound on unit 0 first
    // One texel wider than the driver allows, so the upload fails on any hardware after the albedo
    // has already succeeded.
    s.shiny = solid(1, 1, 1, static_cast<std::uint32_t>(max_size) + 1);
    f.surfaces = {s};
    cache.pending = f;
    cache.paint(kRect, kRect, true);
    ASSERT_TRUE(cache.error);
    EXPECT_NE(cache.error->find("texture uploaden mislukt"), std::string::npos) << *cache.error;
    // Zero means that no complete upload is present, so the next paint tries again even if the
    // frame's key is unchanged.
    EXPECT_EQ(cache.key, 0u);
    // The rectangle was not even cleared: a failed upload ends the paint before it touches a
    // pixel.
    expect_near(pixel(32, 32), kBackground, "nothing drawn");
    expect_painter_state("failed upload");

    // The error stays after the next, successful paint.
    cache.pending->surfaces[0].shiny = nullptr;
    cache.paint(kRect, kRect, true);
    EXPECT_EQ(cache.key, 40u);
    // The cache keeps the first failure for its owner to read; a later success does not erase it.
    EXPECT_TRUE(cache.error);
    expect_near(pixel(20, 32), {0, lit_white(), 0}, "drawn after a later upload");
}

TEST_F(PreviewGlTest, AFrameThatComesBackAfterARefusedTextureIsUploadedAgain) {
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    // A copy is kept, because the same frame with the same key 45 has to return after another one
    // has failed.
    const PendingFrame whole = covering({1, 1, 1, 1}, 0, 45);
    cache.pending = whole;
    cache.paint(kRect, kRect, true);
    ASSERT_FALSE(cache.error);

    // Another frame's geometry reaches the buffers before its texture is refused.
    PendingFrame refused = halves(46);
    refused.albedo = solid(1, 1, 1, static_cast<std::uint32_t>(max_size) + 1);
    cache.pending = refused;
    cache.paint(kRect, kRect, true);
    ASSERT_TRUE(cache.error);
    // If the cache still held 45 here, the returning frame would count as uploaded and be drawn
    // from the buffers of frame 46.
    EXPECT_EQ(cache.key, 0u);

    // The first frame again: drawn from its own geometry, the right half too.
    background();
    cache.pending = whole;
    cache.paint(kRect, kRect, true);
    EXPECT_EQ(cache.key, 45u);
    EXPECT_EQ(cache.index_count, 3);
    const int white = lit_white();
    // With the leftover buffers, three indices would draw just the first triangle of the halves,
    // which reaches from the lower left corner to x = 0. This pixel and the next both lie outside
    // it.
    expect_near(pixel(40, 24), {white, white, white}, "right half");
    expect_near(pixel(20, 40), {white, white, white}, "left half");
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

TEST_F(PreviewGlTest, TexturesOfTheWrongSizeAndBadShadersAreRefused) {
    equipment::Texture short_pixels;
    short_pixels.width = 2;
    short_pixels.height = 2;
    // Two by two RGBA texels need 16 bytes and there are 4. The size has to be checked before the
    // upload, since GL would read past the end of the vector.
    short_pixels.rgba = {1, 2, 3, 4};
    EXPECT_FALSE(upload_texture(short_pixels));

    // The compile error comes back as text in the result, and the check below shows that no GL
    // error is left for a later call to trip over.
    Result<std::uint32_t> broken = compile(ShaderKind::Fragment, "#version 330 core\nvoid main() { nonsense; }\n");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

TEST_F(PreviewGlTest, NoPendingFrameTouchesNothing) {
    cache.paint(kRect, kRect, true);
    // Program 0 shows that the paint returned before building anything, and the background shows
    // that it did not clear either.
    EXPECT_EQ(cache.program, 0u);
    expect_near(pixel(32, 32), kBackground, "no frame");
}

// ---- Geometry keys and frame description ----------------------------------------

preview::PreviewCharacter key_body() {
    // Fills the vertex arrays and one surface, so that a case can change a single value. The shiny
    // texture stays null, which makes swapping it with the albedo a real change.
    preview::PreviewCharacter b;
    b.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    b.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    b.joint_indices = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    b.weights = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
    b.uvs = {{0, 0}, {1, 0}, {0, 1}};
    b.colors = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
    b.indices = {0, 1, 2};
    preview::BodySurface s;
    s.index_count = 3;
    s.albedo = solid(1, 2, 3);
    b.surfaces = {s};
    return b;
}

TEST(PreviewGlKeys, EveryUploadedValueChangesTheBodyKeyAndNoUniformDoes) {
    const std::uint64_t base = body_key(key_body());
    // Zero is what a cache holds before any upload, so a body with that key would never be
    // uploaded.
    EXPECT_NE(base, 0u);
    struct Case {
        const char* name;
        std::function<void(preview::PreviewCharacter&)> change;
        bool changes_key;
    };
    // The key goes by content. New texture objects with equal pixels must keep it, as otherwise
    // rebuilt textures would force an upload, while the same pixels in another role must change
    // it.
    const std::vector<Case> cases = {
        {"position", [](auto& b) { b.positions[2][1] = 2; }, true},
        {"normal", [](auto& b) { b.normals[0][2] = -1; }, true},
        {"weight", [](auto& b) { b.weights[1] = {0.5f, 0.5f, 0, 0}; }, true},
        {"joint index", [](auto& b) { b.joint_indices[1][1] = 3; }, true},
        {"index", [](auto& b) { b.indices = {0, 2, 1}; }, true},
        {"texture coordinate", [](auto& b) { b.uvs[1][0] = 0.5f; }, true},
        {"surface range", [](auto& b) { b.surfaces[0].first_index = 1; }, true},
        {"surface albedo pixels", [](auto& b) { b.surfaces[0].albedo = solid(1, 2, 4); }, true},
        {"surface albedo dropped", [](auto& b) { b.surfaces[0].albedo = nullptr; }, true},
        {"albedo moved to shiny", [](auto& b) { std::swap(b.surfaces[0].albedo, b.surfaces[0].shiny); }, true},
        {"a second surface", [](auto& b) { b.surfaces.push_back(b.surfaces[0]); }, true},
        {"surface colour", [](auto& b) { b.surfaces[0].color = {1, 0, 0, 1}; }, false},
        {"cutoff, specular and blending", [](auto& b) {
             // These values are applied while drawing, so changing them must not cost a new
             // upload.
             b.surfaces[0].alpha_cutoff = 0.5f;
             b.surfaces[0].specular = 1;
             b.surfaces[0].blend = true;
         }, false},
        {"tint", [](auto& b) { b.tint = {0, 0, 0, 1}; }, false},
        {"the same texture pixels in a new object", [](auto& b) { b.surfaces[0].albedo = solid(1, 2, 3); }, false},
    };
    for (const Case& c : cases) {
        preview::PreviewCharacter b = key_body();
        c.change(b);
        // Comparing two booleans checks both directions: a missed change as well as a needless
        // one.
        EXPECT_EQ(body_key(b) != base, c.changes_key) << c.name;
    }
}

TEST(PreviewGlKeys, LayerKeysCoverMeshAndTextures) {
    equipment::Layer layer;
    layer.mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    layer.mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    layer.mesh.uvs = {{0, 0}, {1, 0}, {0, 1}};
    layer.mesh.indices = {0, 1, 2};
    // The layer starts without textures, so the albedo and shiny cases below go from none to some.
    const std::uint64_t base = layer_key(layer);
    struct Case {
        const char* name;
        std::function<void(equipment::Layer&)> change;
        bool changes_key;
    };
    const std::vector<Case> cases = {
        {"position", [](auto& l) { l.mesh.positions[0][0] = 0.25f; }, true},
        {"normal", [](auto& l) { l.mesh.normals[1][2] = 0.5f; }, true},
        {"texture coordinate", [](auto& l) { l.mesh.uvs[2][1] = 0.5f; }, true},
        {"index", [](auto& l) { l.mesh.indices = {0, 2, 1}; }, true},
        {"albedo", [](auto& l) { l.albedo = solid(9, 9, 9); }, true},
        {"shiny", [](auto& l) { l.shiny = solid(9, 9, 9); }, true},
        {"colour", [](auto& l) { l.mesh.color = {0, 1, 0, 1}; }, false},
        {"model matrix and specular", [](auto& l) {
             // A layer can move with its bone in each frame, so a key that covered the matrix
             // would upload the mesh again and again.
             l.model[12] = 3;
             l.specular = 1;
         }, false},
    };
    for (const Case& c : cases) {
        equipment::Layer changed = layer;
        c.change(changed);
        EXPECT_EQ(layer_key(changed) != base, c.changes_key) << c.name;
    }
}

TEST(PreviewGlFrame, TheBodyFrameCopiesTheBodyAndFlipsOnlyLayerTextureCoordinates) {
    preview::PreviewCharacter body = key_body();
    body.surfaces[0].color = {0.5f, 0.5f, 0.5f, 0.25f};
    body.surfaces[0].blend = true;
    const ViewCamera camera = view_camera(0, 0, 3.4f, 1, std::nullopt);
    PendingFrame frame;
    fill_body_frame(frame, body, {preview::kIdentity}, camera);
    EXPECT_EQ(frame.positions, body.positions);
    EXPECT_EQ(frame.uvs, body.uvs);
    EXPECT_EQ(frame.key, body_key(body));
    ASSERT_EQ(frame.surfaces.size(), 1u);
    EXPECT_TRUE(frame.surfaces[0].blend);
    // Compares shared pointers: the frame refers to the body's texture object and does not copy
    // its pixels.
    EXPECT_EQ(frame.surfaces[0].albedo, body.surfaces[0].albedo);
    EXPECT_EQ(frame.cutoff, 0.001f);
    EXPECT_EQ(frame.color, body.tint);

    // The next frame of another body reuses the storage but takes its key.
    preview::PreviewCharacter other = body;
    other.positions[1] = {2, 0, 0};
    // The frame still holds the first body's data and key. One moved vertex must be enough to
    // replace both.
    fill_body_frame(frame, other, {}, camera);
    EXPECT_EQ(frame.positions, other.positions);
    EXPECT_EQ(frame.key, body_key(other));
    fill_body_frame(frame, body, {}, camera);
    EXPECT_EQ(frame.key, body_key(body));

    equipment::Layer layer;
    layer.mesh.positions = {{0, 0, 0}};
    layer.mesh.uvs = {{0.25f, 0.25f}};
    PendingFrame layer_frame;
    fill_layer_frame(layer_frame, layer, camera);
    // Layer coordinates have v flipped, 1 − 0.25 = 0.75, while u stays as it is. The body's were
    // compared above without a flip.
    EXPECT_EQ(layer_frame.uvs, (std::vector<Vec2>{{0.25f, 0.75f}}));
    EXPECT_EQ(layer_frame.cutoff, 0.5f);
    // A layer has no skinning data; its model matrix alone places it.
    EXPECT_TRUE(layer_frame.joints.empty() && layer_frame.bones.empty());
}

TEST(PreviewGlFrame, TheFreeCameraLooksAtTheBodyFromTheFrontAtYawZero) {
    // The orbit target (0, 0.9, 0) lands in the picture's centre; at yaw 0 the
    // eye is on +Z, 2.5 × zoom metres away.
    const ViewCamera camera = view_camera(0, 0, 2, 2, std::nullopt);
    EXPECT_NEAR(camera.eye[0], 0, 1e-6);
    EXPECT_NEAR(camera.eye[1], 0.9, 1e-6);
    // The distance is 2.5 times the zoom of 2.
    EXPECT_NEAR(camera.eye[2], 5, 1e-5);
    const Mat4& m = camera.view_proj;
    auto project = [&](Vec3 p) {
        std::array<float, 4> c{};
        // Multiplies a column-major matrix by (p, 1): row r takes elements r, 4 + r, 8 + r and 12
        // + r. The division by w that follows gives positions from −1 to 1 inside the picture.
        for (int r = 0; r < 4; ++r)
            c[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
        return std::array<float, 3>{c[0] / c[3], c[1] / c[3], c[2] / c[3]};
    };
    const auto centre = project({0, 0.9f, 0});
    EXPECT_NEAR(centre[0], 0, 1e-5);
    EXPECT_NEAR(centre[1], 0, 1e-5);
    // +X lies to the right; the aspect of 2 halves the horizontal scale.
    const auto right = project({0.1f, 0.9f, 0});
    // The horizontal scale is 7.260527 / 2, and a point 0.1 to the side at distance 5 lands at
    // about 0.0726.
    EXPECT_NEAR(right[0], 7.260527 / 2 * 0.1 / 5, 1e-4);
}

// ---- The viewport in headless GUI frames -------------------------------------------

// A small skinned body: one joint, one triangle, clips of the given names
// (each a second long, without channels).
preview::PreviewCharacter clip_body(std::vector<std::string> clips) {
    // The base body has weights but no skeleton, so one root joint with an identity bind matrix is
    // added for them to refer to.
    preview::PreviewCharacter b = key_body();
    preview::SceneNode root;
    root.name = "root";
    b.nodes = {root};
    b.joints = {0};
    b.joint_names = {"root"};
    b.inverse_binds = {preview::kIdentity};
    for (std::string& name : clips) {
        preview::PreviewClip clip;
        clip.name = std::move(name);
        clip.duration = 1.0f;
        b.clips.push_back(std::move(clip));
    }
    return b;
}

// One viewport shown in the central panel of a headless window, with what
// the editor would lend it.
struct Shown {
    // The struct owns what the viewport borrows for a frame. It must outlive the harness, because
    // the draw function captures this.
    Viewport viewport = Viewport::create();
    preview::PreviewControls controls;
    std::optional<preview::PreviewCharacter> body;
    std::vector<equipment::Preset> presets;
    std::optional<FixedFraming> fixed;
    float dt = 0.0f;

    testing::UiHarness::Draw draw() {
        return [this](ui::WindowFrame& frame) {
            frame.dt = dt;
            // The panel closes when this object leaves its scope, so it needs a name; a temporary
            // would close the panel before the viewport is shown.
            const ui::Scope panel = ui::central_panel("main");
            // Built anew in each frame and passed by pointer, so it is valid for this one call.
            const std::optional<body_names::BodyNames> names = body ? std::optional(body_names::of(*body))
                                                                    : std::nullopt;
            viewport.show_framed(controls, body ? &*body : nullptr, names ? &*names : nullptr, presets, fixed);
        };
    }
};

// The claimed picture of the last frame.
const ui::WidgetRecord* picture_of(const testing::UiHarness&) {
    // The registry is global and describes the last frame, which is why the harness argument is
    // not used. Callers copy the rectangle before they run another frame. The result is null when
    // no picture was claimed.
    for (const ui::WidgetRecord& w : ui::registry())
        if (w.kind == ui::WidgetKind::Picture) return &w;
    return nullptr;
}

TEST(ViewportFrames, ControlsChooseTheFirstClipAndTurnTheCamera) {
    Shown s;
    s.body = clip_body({"idle", "run"});
    s.controls.time = 0.5f;
    testing::UiHarness h(s.draw());
    h.frame();

    // The stored "walk" is no clip of this body: the first one is chosen.
    EXPECT_EQ(s.controls.clip, "idle");
    // The stored time of 0.5 belonged to the clip that was replaced, so it starts again at zero.
    EXPECT_EQ(s.controls.time, 0.0f);
    ASSERT_TRUE(h.find("idle"));
    EXPECT_TRUE(h.find("idle")->selected);
    EXPECT_FALSE(h.find("run")->selected);
    EXPECT_TRUE(h.find("yaw 0° / 12  pitch 0°"));
    EXPECT_TRUE(h.last().repaint_now);

    // Choosing another clip restarts it.
    s.controls.time = 0.25f;
    ASSERT_TRUE(h.click("run"));
    EXPECT_EQ(s.controls.clip, "run");

    // Dragging orbits: 100 points right from yaw 0, 300 down from pitch 0.
    ASSERT_TRUE(h.drag("picture", 100, 0));
    // A drag of 100 points to the right turns the yaw by −45 degrees, and wrapping into 0 to 360
    // makes that 315.
    EXPECT_NEAR(s.controls.yaw, 315.0f, 1e-3);
    ASSERT_TRUE(h.drag("picture", 0, 300));
    // The drag would go further; the pitch stops at its upper bound of 80 degrees.
    EXPECT_EQ(s.controls.pitch, 80.0f);

    // The yaw buttons step by twelfths from the nearest one.
    struct Step {
        float from;
        const char* button;
        float to;
    };
    // From 44 degrees the nearest twelfth is 1, so plus gives 2 (60 degrees) and minus 0. NaN
    // counts as twelfth 0. For 1e12 the count is capped at 2147483647, which is 7 modulo 12; one
    // more makes 8, or 240 degrees.
    const Step steps[] = {{0, "Yaw −", 330},  {330, "Yaw +", 0}, {44, "Yaw +", 60}, {44, "Yaw −", 0},
                          {NAN, "Yaw +", 30}, {1e12f, "Yaw +", 240}};  // 2³¹ − 1 twelfths, then one more
    for (const Step& step : steps) {
        s.controls.yaw = step.from;
        ASSERT_TRUE(h.click(step.button));
        EXPECT_EQ(s.controls.yaw, step.to) << step.button << " from " << step.from;
    }
    ASSERT_TRUE(h.click("pitch -30"));
    EXPECT_EQ(s.controls.pitch, -30.0f);
    h.frame();
    EXPECT_TRUE(h.find("yaw 240° / 12  pitch -30°"));
}

TEST(ViewportFrames, TheWheelZoomsTheFreeViewWithinItsBoundsOnly) {
    Shown s;
    s.body = clip_body({"idle"});
    testing::UiHarness h(s.draw());
    h.frame();
    const float start = s.controls.zoom;
    ASSERT_TRUE(h.scroll("picture", 1));
    EXPECT_LT(s.controls.zoom, start);  // up moves closer
    // Zoom is multiplied by an exponential of the scrolled points, so equal turns of the wheel
    // change the distance by equal ratios.
    EXPECT_NEAR(s.controls.zoom, start * std::exp(-0.0015f * ui::kPointsPerWheelLine), 1e-4);
    ASSERT_TRUE(h.scroll("picture", 100));
    // A hundred lines overshoot by far, so this shows the near bound; the next scroll shows the
    // far bound of 12 in the same way.
    EXPECT_EQ(s.controls.zoom, 0.8f);
    ASSERT_TRUE(h.scroll("picture", -200));
    EXPECT_EQ(s.controls.zoom, 12.0f);

    // The fixed view keeps its distance.
    s.fixed = FixedFraming{CameraFraming{}, 128, 64};
    // The wheel acts on what the last frame showed, so the fixed view has to be drawn once before
    // it is scrolled.
    h.frame();
    ASSERT_TRUE(h.scroll("picture", 3));
    EXPECT_EQ(s.controls.zoom, 12.0f);
}

TEST(ViewportFrames, TheWheelOverThePictureDoesNotScrollItsPanel) {
    Shown s;
    s.body = clip_body({"idle"});
    testing::UiHarness h([&](ui::WindowFrame& frame) {
        frame.dt = 0;
        const ui::Scope panel = ui::central_panel("main");
        const ui::Scope area = ui::scroll_area("area", 400);
        const body_names::BodyNames names = body_names::of(*s.body);
        s.viewport.show_framed(s.controls, &*s.body, &names, s.presets, s.fixed);
        ui::spacing(2000);  // more below than the area shows
        ui::label("end", "end");
    });
    h.frames(3);  // the area settles its height
    // A copy, since the registry is refilled by the frames that follow.
    const ui::Rect before = picture_of(h)->rect;
    const float zoom = s.controls.zoom;
    ASSERT_TRUE(h.scroll("picture", -2));
    EXPECT_GT(s.controls.zoom, zoom);
    // A scrolled panel may move its contents only in the following frame. Checking sooner could
    // miss the movement.
    h.frame();
    EXPECT_EQ(picture_of(h)->rect.y, before.y) << "the panel scrolled";

    // The same wheel beside the picture does scroll it.
    ASSERT_TRUE(h.scroll("help", -2));
    // The control for the check above: the same wheel beside the picture does move it, so the area
    // really can scroll.
    h.frame();
    EXPECT_LT(picture_of(h)->rect.y, before.y);
}

TEST(ViewportFrames, TheFixedViewFitsTheTargetInTheCanvasAndOutlinesIt) {
    // Find the window size whose canvas is 400 x 300 points.
    ui::Size display = {600, 600};
    ui::Rect canvas;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Built anew for each attempt, because the harness takes its window size when it is
        // constructed.
        Shown s;
        s.body = clip_body({"idle"});
        testing::UiHarness h(s.draw(), display);
        h.frames(2);  // the clip list takes the height of its one line in the second frame
        ASSERT_TRUE(picture_of(h));
        canvas = picture_of(h)->rect;
        if (canvas.width == 400 && canvas.height == 300) break;
        // The space around the canvas is taken as constant, so the missing points are simply added
        // to the window. The next attempt measures again, and the asserts below catch a search
        // that did not settle.
        display.width += 400 - canvas.width;
        display.height += 300 - canvas.height;
    }
    ASSERT_EQ(canvas.width, 400);
    ASSERT_EQ(canvas.height, 300);

    Shown s;
    s.body = clip_body({"idle"});
    s.fixed = FixedFraming{CameraFraming{}, 128, 64};
    testing::UiHarness h(s.draw(), display);
    h.frames(2);
    const ui::Rect picture = picture_of(h)->rect;
    // The target's ratio is 2 to 1, so the full width of 400 needs a height of 200. The remaining
    // 100 points are split into 50 above and 50 below.
    EXPECT_EQ(picture, (ui::Rect{canvas.x, canvas.y + 50, 400, 200}));
    const ui::WidgetRecord* label = h.find("Fixed render frame");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->rect.x, picture.x + 5);
    EXPECT_EQ(label->rect.y, picture.y + 5);

    // An invalid framing or a zero-sized target falls back to the free view.
    for (FixedFraming bad : {FixedFraming{CameraFraming{50, 1000, {}, {}}, 128, 64},
                             FixedFraming{CameraFraming{}, 0, 64}}) {
        s.fixed = bad;
        h.frame();
        // The free view fills the whole canvas, which also shows that the fit from the frame
        // before is not kept.
        EXPECT_EQ(picture_of(h)->rect, canvas);
        EXPECT_FALSE(h.find("Fixed render frame"));
    }
}

TEST(ViewportFrames, WithoutABodyOnlyTheTextShows) {
    Shown s;
    testing::UiHarness h(s.draw());
    h.frame();
    EXPECT_TRUE(h.find("No body loaded. Open a project with a .glb/.gltf/.fbx/.obj body or start with "
                       "--preview-fixture."));
    EXPECT_TRUE(h.find("Drag to rotate, scroll to zoom. Yaw 0 looks at the front (+Z, glTF standard). The buttons "
                       "set the five pitches and the twelve yaws."));
    ASSERT_TRUE(h.find("play"));
    EXPECT_FALSE(h.find("play")->enabled);
    // With nothing to animate, the window may rest until there is input.
    EXPECT_FALSE(h.last().repaint_now);
    // lock() returns a temporary that lasts until the end of the statement, so the cache is not
    // held when the next frame draws.
    EXPECT_FALSE(s.viewport.lock().cache.pending);
}

TEST(ViewportFrames, ABodyWithoutClipsCannotPlay) {
    Shown s;
    s.body = clip_body({});
    s.body->rig.form = preview::BodyRig::Static{"OBJ", "OBJ heeft geen skeleton of animaties: statische pose"};
    s.dt = 0.1f;
    testing::UiHarness h(s.draw());
    h.frame();
    const ui::WidgetRecord* animation = h.find("Animation");
    ASSERT_TRUE(animation);
    EXPECT_FALSE(animation->enabled);
    EXPECT_EQ(animation->hover, "No animations: static body without skeleton (bind pose)");
    EXPECT_TRUE(h.find("No animations: static body without skeleton (bind pose)"));
    EXPECT_FALSE(h.find("Pause")->enabled);
    // There is no first clip to fall back on, so the stored choice is kept. The time also stays at
    // zero, although the frame lasted 0.1 seconds.
    EXPECT_EQ(s.controls.clip, "walk");
    EXPECT_EQ(s.controls.time, 0.0f);
    EXPECT_TRUE(h.last().repaint_now);  // the picture stays live
    EXPECT_TRUE(s.viewport.lock().cache.pending);
}

TEST(ViewportFrames, PlaybackMovesThePoseButNotTheKey) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb");
    Result<preview::PreviewCharacter> body = preview::load_body_file(testing::require_testdata("gltf/greenman.glb"));
    ASSERT_TRUE(body.ok()) << body.error();
    ASSERT_FALSE(body->clips.empty());
    Shown s;
    s.body = std::move(*body);
    // The longest clip: greenman's first one is a short still pose.
    const auto longest = std::max_element(s.body->clips.begin(), s.body->clips.end(),
                                          [](const auto& a, const auto& b) { return a.duration < b.duration; });
    // Four frames of 0.05 seconds reach 0.2, so a clip this long cannot wrap around during the
    // test.
    ASSERT_GT(longest->duration, 0.5f);
    s.controls.clip = longest->name;
    s.dt = 0.05f;
    testing::UiHarness h(s.draw());
    h.frame();
    const std::uint64_t key = s.viewport.lock().cache.pending->key;
    // Copied, because the following frames write their own matrices into the pending frame.
    const std::vector<Mat4> first_pose = s.viewport.lock().cache.pending->bones;
    h.frames(3);
    // The first frame advances the time too: 4 · 0.05 = 0.2.
    EXPECT_NEAR(s.controls.time, 0.2f, 1e-4);
    // Playing changes the bone matrices alone. If the key changed with them, the whole body would
    // be uploaded again in each frame.
    EXPECT_EQ(s.viewport.lock().cache.pending->key, key);
    EXPECT_NE(s.viewport.lock().cache.pending->bones, first_pose);
}

TEST(ViewportFrames, FailingPresetsShowOneRedLineEach) {
    Shown s;
    s.body = clip_body({"idle"});
    equipment::Preset unbound;  // a part that hangs on no joint
    unbound.name = "unbound";
    unbound.applies = {true, true};
    equipment::Attachment part;
    part.label = "part";
    equipment::Mesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    mesh.uvs = {{0, 0}, {1, 0}, {0, 1}};
    mesh.indices = {0, 1, 2};
    part.meshes = {mesh};
    unbound.attachments = {part};
    s.presets = {unbound, unbound};
    // With a matching signature the second preset passes the check that stops the first one, and
    // fails at the next, the missing bone.
    s.presets[1].rigs[0] = equipment::RigSignature::of(*s.body);  // bound to this skeleton, but no bone
    s.presets[1].name = "signed";
    testing::UiHarness h(s.draw());
    h.frame();
    const ui::WidgetRecord* errors = nullptr;
    for (const ui::WidgetRecord& w : ui::registry())
        if (w.kind == ui::WidgetKind::PaintText && w.color == ui::kStatusError) errors = &w;
    ASSERT_TRUE(errors);
    // Both messages form one text with a line for each preset, in the order of the presets.
    EXPECT_EQ(errors->text, "rig differs: choose the bones again for this body\nchoose a bone for this part and sex")
        << errors->text;
    EXPECT_TRUE(s.viewport.lock().cache.pending->layers.empty());
}

TEST(ViewportFrames, IdsStayTheSameInEitherLanguage) {
    Shown s;
    s.body = clip_body({"idle", "run"});
    testing::UiHarness h(s.draw());
    auto ids = [&] {
        // Labels are chosen while drawing, so a change of language shows after a new frame.
        h.frame();
        std::vector<std::string> out;
        for (const ui::WidgetRecord& w : ui::registry()) out.push_back(w.id);
        return out;
    };
    const std::vector<std::string> english = ids();
    i18n::LANG = 1;
    const std::vector<std::string> dutch = ids();
    // The language is global, so it is put back before the checks, and later tests start in
    // English again.
    i18n::LANG = 0;
    EXPECT_EQ(english, dutch);
    // Found by its id. The last frame was drawn in Dutch and none has been drawn since, so the
    // text is still Dutch.
    EXPECT_EQ(h.find("play")->text, "Pauze");
}

// ---- The viewport inside the window's painter ---------------------------------------

// The painter's framebuffer of a small window, with a depth buffer as the
// window's own has, and the widget layer's OpenGL painter started on it.
class ViewportPaintTest : public testing::GlTest {
protected:
    static constexpr int kWindow = 480;

    void SetUp() override {
        GlTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        glGenFramebuffers(1, &fbo_);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        // The first buffer holds colour and the second depth. Renderbuffers are enough here,
        // because the result is read back and never sampled.
        glGenRenderbuffers(2, buffers_);
        glBindRenderbuffer(GL_RENDERBUFFER, buffers_[0]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kWindow, kWindow);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, buffers_[0]);
        glBindRenderbuffer(GL_RENDERBUFFER, buffers_[1]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, kWindow, kWindow);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, buffers_[1]);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum{GL_FRAMEBUFFER_COMPLETE});
        ready_ = true;
    }
    void TearDown() override {
        if (ready_) {
            glDeleteFramebuffers(1, &fbo_);
            glDeleteRenderbuffers(2, buffers_);
        }
        GlTest::TearDown();
    }

    // Pixel at (x, y) in points from the window's top-left corner.
    Rgb pixel_at(float x, float y) {
        std::array<std::uint8_t, 4> p{};
        // Window points count from the top and GL rows from the bottom, so point row 0 is read
        // from row 479.
        glReadPixels(static_cast<GLint>(x), kWindow - 1 - static_cast<GLint>(y), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                     p.data());
        return {p[0], p[1], p[2]};
    }

    // Whether any pixel of the rectangle differs from `background`.
    bool drawn_in(const ui::Rect& r, const Rgb& background) {
        // Leaves out a border of one point, where a neighbouring edge could be mistaken for
        // drawing, and stops at the first pixel that differs.
        for (float y = r.y + 1; y < r.y + r.height - 1; y += 1)
            for (float x = r.x + 1; x < r.x + r.width - 1; x += 1)
                if (pixel_at(x, y) != background) return true;
        return false;
    }

private:
    GLuint fbo_ = 0;
    GLuint buffers_[2] = {0, 0};
    bool ready_ = false;
};

TEST_F(ViewportPaintTest, TheToolkitStillDrawsTextAndImagesAfterThePicture) {
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    struct Case {
        const char* name;
        std::function<void(Shown&)> set_up;
        bool picture_drawn;
    };
    const std::vector<Case> cases = {
        {"a full paint", [](Shown&) {}, true},
        {"a picture without area",
         [](Shown& s) { s.fixed = FixedFraming{CameraFraming{}, 1'000'000, 1}; }, false},
        {"an upload that fails after an albedo was bound",
         [max_size](Shown& s) {
             s.body->surfaces[0].albedo = solid(0, 255, 0);
             // The albedo before it is valid and already bound when this one is refused, so the
             // failure has to undo a texture binding.
             s.body->surfaces[0].shiny = solid(1, 1, 1, static_cast<std::uint32_t>(max_size) + 1);
         },
         false},
    };
    std::vector<std::uint8_t> green(32 * 32 * 4);
    for (std::size_t i = 0; i < green.size(); i += 4) green[i + 1] = green[i + 3] = 255;
    for (const Case& c : cases) {
        Shown s;
        s.body = clip_body({"idle"});
        s.body->positions = {{-5, -5, 0}, {5, -5, 0}, {0, 5, 0}};  // fills the picture
        // Set before the case's own set-up, so that a case can replace it. The second case asks
        // for a ratio of a million to one, which leaves less than a thousandth of a point of
        // height.
        s.fixed = FixedFraming{CameraFraming{}, 100, 100};
        c.set_up(s);
        std::optional<ui::Texture> texture;
        testing::UiHarness h(
            [&](ui::WindowFrame& frame) {
                s.draw()(frame);
                // A window over the picture, drawn after its paint callback.
                const ui::Scope over = ui::window("over", "over");
                // Loaded in the first frame, when the widget layer is running, and reused in the
                // later ones.
                if (!texture) texture = std::move(ui::load_texture("green", green, 32, 32).value());
                ui::image("image", *texture, {32, 32});
                ui::label("text", "WWWW");
            },
            {kWindow, kWindow});
        h.enable_gl();
        h.frames(3);

        const ui::WidgetRecord* image = h.find("image");
        const ui::WidgetRecord* text = h.find("WWWW");
        ASSERT_TRUE(image && text) << c.name;
        expect_near(pixel_at(image->rect.x + 16, image->rect.y + 16), {0, 255, 0}, std::string(c.name) + ": image");
        // Taken just beside the label, so it gives the over window's own colour, against which the
        // glyphs must stand out.
        const Rgb behind_text = pixel_at(text->rect.x + text->rect.width + 2, text->rect.y + 2);
        EXPECT_TRUE(drawn_in(text->rect, behind_text)) << c.name << ": text";
        // The expectation hangs on how the case's name begins, so renaming that case changes what
        // is checked.
        const bool failed = std::string_view(c.name).starts_with("an upload");
        EXPECT_EQ(s.viewport.lock().cache.error.has_value(), failed) << c.name;
        EXPECT_EQ(s.viewport.lock().cache.key != 0, !failed) << c.name;  // uploaded, with or without area
        const ui::Rect picture = picture_of(h)->rect;
        if (c.picture_drawn) {
            // Near the bottom edge, where the triangle is at its widest.
            EXPECT_NE(pixel_at(picture.x + picture.width / 2, picture.y + picture.height - 8), kClear) << c.name;
            // The yellow outline is painted by the widget layer after the picture's callback.
            // Seeing it shows that the painter's state was restored; the wider tolerance allows
            // for smoothed edges.
            expect_near(pixel_at(picture.x + picture.width - 1, picture.y + picture.height / 2), {255, 255, 0},
                        std::string(c.name) + ": outline after the picture", 8);
        }
        // Frees the viewport's GL objects while the context is still current; the next case builds
        // its own.
        s.viewport.destroy();
    }
}

}  // namespace
}  // namespace vtr::preview_gl
