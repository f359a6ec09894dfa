// Tests of the viewport's drawing on the off-screen context: what one paint
// puts into the painter's rectangle (clear colour, lighting, cutoff, blended
// surfaces and their depth pass, clamped ranges, textures), equipment layer
// caches coming and going, uploads, failures and the state left behind.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/preview_gl.hpp"
#include "support/gl_context.hpp"

namespace vtr::preview_gl {
namespace {

using Rgb = std::array<int, 3>;

constexpr int kSize = 64;
constexpr PaintRect kRect = {16, 16, 32, 32};
constexpr Rgb kClear = {20, 23, 31};
constexpr Rgb kBackground = {255, 0, 255};  // what the painter had drawn before us

// One triangle that covers the whole clip space at depth z, facing +z.
PendingFrame covering(Vec4 color, float z, std::uint64_t key) {
    PendingFrame f;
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
    f.positions = {{-1, -1, 0}, {0, -1, 0}, {-1, 1, 0}, {0, -1, 0}, {0, 1, 0}, {-1, 1, 0},
                   {0, -1, 0},  {1, -1, 0}, {0, 1, 0},  {1, -1, 0}, {1, 1, 0}, {0, 1, 0}};
    f.indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    f.key = key;
    f.eye = {0, 0, 10};
    return f;
}

equipment::SharedTexture solid(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t width = 1) {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t i = 0; i < width; ++i) rgba.insert(rgba.end(), {r, g, b, 255});
    return equipment::make_texture(std::move(rgba), width, 1);
}

// A white surface lit from straight above: 0.28 + 0.72 · (L · up).
int lit_white() { return static_cast<int>(std::lround((0.28 + 0.72 * 0.85 / std::sqrt(1.005)) * 255.0)); }

class PreviewGlTest : public testing::GlTest {
protected:
    void SetUp() override {
        GlTest::SetUp();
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
        glBindTexture(GL_TEXTURE_2D, 0);
        background();
        ready_ = true;
    }
    void TearDown() override {
        if (ready_) {
            cache.destroy();
            glDeleteFramebuffers(1, &fbo_);
            glDeleteTextures(1, &colour_);
            glDeleteRenderbuffers(1, &depth_);
        }
        GlTest::TearDown();
    }

    // Fills the whole framebuffer with the painter's earlier drawing.
    void background() {
        glClearColor(1, 0, 1, 1);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    Rgb pixel(int x, int y) {
        std::array<std::uint8_t, 4> p{};
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        return {p[0], p[1], p[2]};
    }

    // The state the painter relies on after every paint.
    void expect_painter_state(const std::string& what) {
        GLint unit = 0;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
        EXPECT_EQ(unit, GL_TEXTURE0) << what;
        EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST)) << what;
        EXPECT_FALSE(glIsEnabled(GL_DEPTH_CLAMP)) << what;
        EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST)) << what;
        EXPECT_TRUE(glIsEnabled(GL_BLEND)) << what;
        GLboolean colour[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
        glGetBooleanv(GL_COLOR_WRITEMASK, colour);
        EXPECT_TRUE(colour[0] && colour[1] && colour[2] && colour[3]) << what;
    }

    GpuCache cache;

private:
    GLuint fbo_ = 0;
    GLuint colour_ = 0;
    GLuint depth_ = 0;
    bool ready_ = false;
};

void expect_near(const Rgb& actual, const Rgb& expected, const std::string& what, int tolerance = 1) {
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << what << " channel " << k;
}

TEST_F(PreviewGlTest, OnePaintDrawsWhatItsFrameDescribes) {
    const int white = lit_white();
    struct Case {
        const char* name;
        std::function<PendingFrame()> frame;
        std::vector<std::pair<std::array<int, 2>, Rgb>> expected;  // framebuffer pixel and its colour
    };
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
             f.cutoff = 0.5f;
             return f;
         },
         {{{32, 32}, kClear}}},
        {"a red surface of alpha 0.5 blends over the clear colour and hides a layer behind it",
         [] {
             PendingFrame f = covering({1, 1, 1, 1}, 0, 4);
             SurfaceDraw red;
             red.count = 3;
             red.color = {1, 0, 0, 0.5f};
             red.blend = true;
             f.surfaces = {red};
             f.layers = {covering({0, 1, 0, 1}, 0.5f, 5)};
             return f;
         },
         {{{32, 32}, {124, 11, 15}}}},
        {"surface ranges are clamped to the indices",
         [] {
             PendingFrame f = halves(6);
             SurfaceDraw reaching;  // right half, reaching far past the end
             reaching.first = 6;
             reaching.count = 1000;
             SurfaceDraw beyond;  // starts past the end: nothing
             beyond.first = 12;
             beyond.count = 3;
             beyond.color = {0, 0, 1, 1};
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
             shift[12] = 1.0f;  // one clip-space unit to the right
             Mat4 away = preview::kIdentity;
             away[12] = -5.0f;
             f.bones = {shift, away};
             return f;
         },
         {{{20, 32}, kClear}, {{44, 32}, {white, white, white}}}},
    };
    for (const Case& c : cases) {
        background();
        cache.pending = c.frame();
        cache.paint(kRect, kRect, true);
        EXPECT_FALSE(cache.error) << c.name << ": " << cache.error.value_or("");
        for (const auto& [at, colour] : c.expected)
            expect_near(pixel(at[0], at[1]), colour, std::string(c.name) + " at " + std::to_string(at[0]) + "," +
                                                         std::to_string(at[1]));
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
    cache.pending->indices = {};
    cache.paint(kRect, kRect, true);
    const int white = lit_white();
    expect_near(pixel(32, 32), {white, white, white}, "kept upload");

    // A zero-width rectangle uploads the new key but draws nothing.
    background();
    cache.pending = halves(11);
    cache.pending->layers = {covering({1, 1, 1, 1}, 0, 12)};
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
        for (std::size_t i = 0; i < layers; ++i) f.layers.push_back(covering({1, 1, 1, 1}, 0, 21 + i));
        return f;
    };
    cache.pending = frame_with(2);
    cache.paint(kRect, kRect, true);
    ASSERT_EQ(cache.layers.size(), 2u);
    const GLuint second_program = cache.layers[1].program;
    ASSERT_NE(second_program, 0u);
    EXPECT_EQ(cache.layers[1].key, 22u);

    cache.pending = frame_with(1);
    cache.paint(kRect, kRect, true);
    ASSERT_EQ(cache.layers.size(), 1u);
    EXPECT_FALSE(glIsProgram(second_program));

    // The second layer comes back as a fresh cache that uploads again.
    background();
    cache.pending = frame_with(2);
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
    const GLuint texture = cache.surface_albedo.at(0);
    ASSERT_TRUE(glIsTexture(texture));

    cache.destroy();
    EXPECT_FALSE(glIsTexture(texture));
    EXPECT_EQ(cache.program, 0u);
    EXPECT_EQ(cache.vertex_array, 0u);
    EXPECT_EQ(cache.albedo, 0u);
    EXPECT_TRUE(cache.surface_albedo.empty() && cache.surface_shiny.empty());
    EXPECT_EQ(cache.layers.at(0).program, 0u);

    // Names the driver hands out again after the first destroy stay alive.
    GLuint later = 0;
    glGenTextures(1, &later);
    glBindTexture(GL_TEXTURE_2D, later);
    cache.destroy();
    EXPECT_TRUE(glIsTexture(later));
    glDeleteTextures(1, &later);

    // A cache painted after destroy builds and uploads afresh.
    background();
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
    s.shiny = solid(1, 1, 1, static_cast<std::uint32_t>(max_size) + 1);
    f.surfaces = {s};
    cache.pending = f;
    cache.paint(kRect, kRect, true);
    ASSERT_TRUE(cache.error);
    EXPECT_NE(cache.error->find("texture uploaden mislukt"), std::string::npos) << *cache.error;
    EXPECT_EQ(cache.key, 0u);
    expect_near(pixel(32, 32), kBackground, "nothing drawn");
    expect_painter_state("failed upload");

    // The error stays after the next, successful paint.
    cache.pending->surfaces[0].shiny = nullptr;
    cache.paint(kRect, kRect, true);
    EXPECT_EQ(cache.key, 40u);
    EXPECT_TRUE(cache.error);
    expect_near(pixel(20, 32), {0, lit_white(), 0}, "drawn after a later upload");
}

TEST_F(PreviewGlTest, TexturesOfTheWrongSizeAndBadShadersAreRefused) {
    equipment::Texture short_pixels;
    short_pixels.width = 2;
    short_pixels.height = 2;
    short_pixels.rgba = {1, 2, 3, 4};
    EXPECT_FALSE(upload_texture(short_pixels));

    Result<std::uint32_t> broken = compile(ShaderKind::Fragment, "#version 330 core\nvoid main() { nonsense; }\n");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

TEST_F(PreviewGlTest, NoPendingFrameTouchesNothing) {
    cache.paint(kRect, kRect, true);
    EXPECT_EQ(cache.program, 0u);
    expect_near(pixel(32, 32), kBackground, "no frame");
}

}  // namespace
}  // namespace vtr::preview_gl
