// Tests of the pass resolve on synthetic 8x buffers: the input checks, the
// detail map's differences and borders, hand-computed resolved cells (coverage,
// front samples, edge weights, normals, specular, depth), binary alpha, the
// depth samples, the clamped-depth count, and split resolves.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "project/production.hpp"
#include "render/production_target.hpp"

namespace vtr::production {
namespace {

using Rgba = std::array<int, 4>;

// Empty 8x buffers: nothing drawn, depth 1.
Buffers empty(std::uint32_t width, std::uint32_t height) {
    Buffers b;
    b.width = width;
    b.height = height;
    const std::size_t pixels = std::size_t{width} * height;
    b.diffuse.assign(pixels * 4, 0);
    b.normal.assign(pixels * 4, 0);
    b.specular.assign(pixels * 4, 0);
    b.depth.assign(pixels, 1.0f);
    return b;
}

// The defaults describe an uncovered pixel: no colour, a normal that decodes to about +Z, and the
// far plane as depth.
struct Sample {
    Rgba diffuse = {0, 0, 0, 0};
    Rgba normal = {128, 128, 255, 0};
    int specular = 0;
    float depth = 1.0f;
};

// Writes one pixel into the four buffers, which are stored row by row. The alpha of the diffuse
// colour goes into the normal and specular maps too, so the fourth number of `normal` is ignored
// and the maps cannot disagree on coverage.
void put(Buffers& b, std::uint32_t x, std::uint32_t y, const Sample& s) {
    const std::size_t i = std::size_t{y} * b.width + x;
    for (int k = 0; k < 4; ++k) {
        b.diffuse[4 * i + k] = static_cast<std::uint8_t>(s.diffuse[k]);
        b.normal[4 * i + k] = static_cast<std::uint8_t>(k == 3 ? s.diffuse[3] : s.normal[k]);
        b.specular[4 * i + k] = static_cast<std::uint8_t>(k == 3 ? s.diffuse[3] : s.specular);
    }
    b.depth[i] = s.depth;
}

// A fully covered grey pixel that faces +Z and has no specular; tests vary the grey and the depth.
Sample opaque(int grey, float depth = 0.5f) { return {{grey, grey, grey, 255}, {128, 128, 255, 255}, 0, depth}; }

// Reads one RGBA pixel from a map. The width has to be passed in because the maps are plain byte
// lists.
Rgba at(const std::vector<std::uint8_t>& map, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {map[i], map[i + 1], map[i + 2], map[i + 3]};
}

// Turns an sRGB byte into linear light by table, so it must lie in 0 to 255.
double lin(int byte) { return linear::LUT()[static_cast<std::size_t>(byte)]; }
// The way back from linear light to an sRGB byte, by the standard curve with its straight piece
// near black. For example 5/6 gives 0.9228, which is byte 235.
int srgb_byte(double x) {
    const double e = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    return static_cast<int>(std::round(e * 255.0));
}

// Runs the two passes in the order they need: the detail map first, since the resolve weighs its
// samples by it. A failure is recorded and gives an empty target, so that the test can continue to
// its own checks.
Target resolved(const Buffers& b, std::uint32_t w, std::uint32_t h) {
    Result<std::vector<std::uint8_t>> detail = detail_map(b);
    EXPECT_TRUE(detail.ok()) << (detail.ok() ? "" : detail.error());
    if (!detail) return {};
    Result<Target> t = resolve(b, *detail, w, h);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
    return t ? std::move(*t) : Target{};
}

// ---- Input checks ------------------------------------------------------------------

TEST(ResolveInput, RefusesInconsistentBuffersAndSizes) {
    const std::string bad_maps = "ongeldige GPU-mapafmetingen/data";
    // Entry 9 is pixel (1, 1) of an image 8 wide, so the bad depth is neither the first nor the
    // last.
    auto depth_set = [](float v) {
        Buffers b = empty(8, 8);
        b.depth[9] = v;
        return b;
    };
    // Takes the map as a pointer to member, so one helper can shorten any of the three byte maps
    // by a single byte.
    auto shorter = [](std::vector<std::uint8_t> Buffers::*map) {
        Buffers b = empty(8, 8);
        (b.*map).pop_back();
        return b;
    };
    Buffers no_width = empty(8, 8);
    no_width.width = 0;
    Buffers short_depth = empty(8, 8);
    short_depth.depth.pop_back();
    // The cases follow three rules: sound buffers, a target of 1 to 256 a side, and buffers of
    // exactly eight times the target. A target 256 wide needs 2048 pixels, so 2040 is refused. In
    // the case of 1.0000001, the depth is the very next float above 1.
    struct Case {
        const char* what;
        Buffers buffers;
        std::uint32_t w, h;
        std::string message;  // empty: resolves
    } cases[] = {
        {"zero width", no_width, 1, 1, bad_maps},
        {"2049 wide", empty(2049, 8), 1, 1, bad_maps},
        {"short diffuse", shorter(&Buffers::diffuse), 1, 1, bad_maps},
        {"short normal", shorter(&Buffers::normal), 1, 1, bad_maps},
        {"short specular", shorter(&Buffers::specular), 1, 1, bad_maps},
        {"short depth", short_depth, 1, 1, bad_maps},
        {"depth above 1", depth_set(1.0000001f), 1, 1, bad_maps},
        {"negative depth", depth_set(-0.5f), 1, 1, bad_maps},
        {"NaN depth", depth_set(std::numeric_limits<float>::quiet_NaN()), 1, 1, bad_maps},
        {"infinite depth", depth_set(std::numeric_limits<float>::infinity()), 1, 1, bad_maps},
        {"negative zero depth", depth_set(-0.0f), 1, 1, ""},
        {"target 0", empty(8, 8), 0, 1, "ongeldige target-afmetingen"},
        {"target 257", empty(2048, 8), 257, 1, "ongeldige target-afmetingen"},
        {"buffers not 8x", empty(16, 8), 1, 1, "ongeldige 8× resolve-afmetingen"},
        {"2040 x 2048 for 256 x 256", empty(2040, 2048), 256, 256, "ongeldige 8× resolve-afmetingen"},
        {"largest target", empty(2048, 2048), 256, 256, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The detail map knows nothing of the target, so it fails only for bad buffers and
        // succeeds in the cases where just the target size is wrong.
        Result<std::vector<std::uint8_t>> detail = detail_map(c.buffers);
        const bool maps_bad = c.message == bad_maps;
        ASSERT_EQ(detail.ok(), !maps_bad);
        if (maps_bad) {
            EXPECT_EQ(detail.error(), bad_maps);
        }
        // A map of zeros with exactly one byte per pixel, so its length is never the reason for a
        // refusal. It also lets the resolve be tried on bad buffers, which it must refuse by
        // itself without relying on the first pass.
        const std::vector<std::uint8_t> flat(std::size_t{c.buffers.width} * c.buffers.height, 0);
        Result<Target> t = resolve(c.buffers, flat, c.w, c.h);
        ASSERT_EQ(t.ok(), c.message.empty());
        if (!t.ok()) {
            EXPECT_EQ(t.error(), c.message);
        }
    }
    Buffers b = empty(8, 8);
    // An image of 8 × 8 needs 64 detail bytes; 63 must be refused, not read past the end.
    EXPECT_EQ(resolve(b, std::vector<std::uint8_t>(63, 0), 1, 1).error(), "ongeldige 8× resolve-afmetingen");
}

// The depths are checked several at a time: a bad one is found in every
// position, the last few beyond a whole group included.
TEST(ResolveInput, FindsABadDepthInEveryPosition) {
    // One value for each way of being outside 0 to 1. NaN is the treacherous one, as it is neither
    // below 0 nor above 1 in a plain comparison.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), 1.0000001f, -0.5f,
                         std::numeric_limits<float>::infinity()};
    // Images of 9 and 25 pixels: in groups of four or eight, both leave one pixel over.
    for (std::uint32_t side : {3u, 5u}) {
        const std::size_t pixels = std::size_t{side} * side;
        for (std::size_t at = 0; at < pixels; ++at) {
            for (float v : bad) {
                SCOPED_TRACE(::testing::Message() << side << "x" << side << " depth " << v << " at " << at);
                Buffers b = empty(side, side);
                b.depth[at] = v;
                EXPECT_FALSE(detail_map(b).ok());
            }
            // Both ends of the range are allowed, negative zero included. The two places mirror
            // each other, so over the loop both values visit the whole image; in the middle they
            // coincide and the 1 remains.
            Buffers edge = empty(side, side);
            edge.depth[at] = -0.0f;
            edge.depth[pixels - 1 - at] = 1.0f;
            EXPECT_TRUE(detail_map(edge).ok()) << "at " << at;
        }
    }
}

// ---- Detail map -----------------------------------------------------------------------

TEST(DetailMap, MeasuresTheLargestDifferenceToTheFourNeighbours) {
    // With two pixels each is the other's only neighbour, so both get the same detail. A depth
    // step of 0.005 counts as the full 255, and 0.001 as a fifth of that, 51. Black beside grey
    // 128 gives 55, not 128, because colours are compared in linear light. For the normals the
    // largest channel counts: 12 out of 12 and 5.
    struct Case {
        const char* what;
        Sample left, right;
        int expected;  // detail of both pixels of a 2 x 1 image
    } cases[] = {
        {"uniform", opaque(90), opaque(90), 0},
        {"opaque beside empty", opaque(90), Sample{}, 255},
        {"half alpha beside empty", {{90, 90, 90, 128}, {128, 128, 255, 128}, 0, 0.5f}, Sample{}, 128},
        {"depth step 0.005", opaque(90, 0.5f), opaque(90, 0.505f), 255},
        {"depth step 0.001", opaque(90, 0.5f), opaque(90, 0.501f), 51},
        {"colour in linear light", opaque(0), opaque(128), static_cast<int>(std::round(lin(128) * 255))},
        {"normal bytes", opaque(90), {{90, 90, 90, 255}, {128, 140, 250, 255}, 0, 0.5f}, 12},
        {"empty pixels compare only alpha", {{0, 0, 0, 0}, {0, 0, 0, 0}, 0, 1.0f}, {{255, 0, 0, 0}, {0, 0, 0, 0}, 0, 0.0f}, 0},
        {"specular plays no part", {{9, 9, 9, 255}, {128, 128, 255, 255}, 0, 0.5f}, {{9, 9, 9, 255}, {128, 128, 255, 255}, 255, 0.5f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Half alpha beside an empty pixel gives 128 although their depths are 0.5 apart, so
        // colour, normal and depth are compared only where both pixels are covered.
        Buffers b = empty(2, 1);
        put(b, 0, 0, c.left);
        put(b, 1, 0, c.right);
        Result<std::vector<std::uint8_t>> detail = detail_map(b);
        ASSERT_TRUE(detail.ok());
        EXPECT_EQ(*detail, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.expected),
                                                      static_cast<std::uint8_t>(c.expected)}));
    }
}

TEST(DetailMap, BordersCompareOnlyTheNeighboursThatExist) {
    // A 3 x 3 image with one opaque pixel in a corner: it and its two
    // neighbours are edges, the rest is flat.
    Buffers b = empty(3, 3);
    put(b, 2, 2, opaque(200));
    Result<std::vector<std::uint8_t>> detail = detail_map(b);
    ASSERT_TRUE(detail.ok());
    // The opaque pixel is entry 8 and its neighbours are entries 5 and 7. Entry 4 touches it only
    // at a corner and stays 0, as diagonals are not compared. Entry 6 ends the row above in memory
    // order's sense of distance, yet is two columns away and stays flat.
    EXPECT_EQ(*detail, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 255, 0, 255, 255}));
    Buffers one = empty(1, 1);
    put(one, 0, 0, opaque(200));
    // A single pixel has no neighbour to differ from, so its detail is 0 even though it is
    // covered.
    EXPECT_EQ(*detail_map(one), std::vector<std::uint8_t>{0});

    const std::vector<std::uint8_t> image = detail_image(*detail, b);
    EXPECT_EQ(at(image, 3, 2, 2), (Rgba{255, 255, 255, 255}));
    // The picture takes its alpha from the coverage. This pixel lies just outside the shape: its
    // detail is 255 but it is transparent.
    EXPECT_EQ(at(image, 3, 1, 2), (Rgba{255, 255, 255, 0}));
    EXPECT_EQ(at(image, 3, 0, 0), (Rgba{0, 0, 0, 0}));
}

// ---- Resolved cells -------------------------------------------------------------------

// One 8 x 8 block filled by `sample(x, y)`, resolved with a flat detail map
// unless `detail` is given.
Target cell(const std::function<Sample(std::uint32_t, std::uint32_t)>& sample,
            std::vector<std::uint8_t> detail = std::vector<std::uint8_t>(64, 0)) {
    // One block makes one target pixel, so a test can state its samples as a function of x and y
    // and work out the result by hand.
    Buffers b = empty(8, 8);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) put(b, x, y, sample(x, y));
    Result<Target> t = resolve(b, detail, 1, 1);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
    return t ? std::move(*t) : Target{};
}

// Alpha is the mean over the 64 samples, rounded: 32 of them give 127.5 and so 128, and a single
// one gives 3.98 and so 4.
TEST(Resolve, CoverageComesFromAllSixtyFourAlphas) {
    struct Case {
        const char* what;
        int covered;  // samples of alpha 255, the rest empty
        int alpha;
    } cases[] = {{"full", 64, 255}, {"half", 32, 128}, {"one sample", 1, 4}, {"none", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Target t = cell([&](std::uint32_t x, std::uint32_t y) {
            // Fills the block in reading order, so the first `covered` samples are opaque and the
            // others empty.
            return static_cast<int>(y * 8 + x) < c.covered ? opaque(77, 0.25f) : Sample{};
        });
        // The colour stays 77 however few samples are covered. Empty samples lower only the alpha;
        // mixing in their black would darken the outlines.
        EXPECT_EQ(at(t.diffuse, 1, 0, 0), (c.alpha ? Rgba{77, 77, 77, c.alpha} : Rgba{0, 0, 0, 0}));
        EXPECT_EQ(t.normal[3], c.alpha);
        EXPECT_EQ(t.specular[3], c.alpha);
        // The 16-bit alpha is the 8-bit one times 257, so 255 becomes 65535 and 128 becomes 32896.
        // Rounding the half coverage directly to 16 bits would give 32768 and disagree with the
        // other maps.
        EXPECT_EQ(t.depth[0][1], c.alpha * 257);
        // The depth of empty samples, 1, plays no part: the pixel has 0.25 or, without any
        // coverage, 0.
        EXPECT_EQ(t.depth_t[0], c.alpha ? 0.25f : 0.0f);
        if (!c.alpha) {
            EXPECT_EQ(t.normal, std::vector<std::uint8_t>(4, 0));
        }
    }
}

// Averaging happens in linear light, so a byte goes to linear and back. For a uniform block this
// must give the same byte for all 256 values, or flat colours would shift.
TEST(Resolve, EveryOpaqueSrgbValueSurvivesTheRoundTrip) {
    for (int v = 0; v < 256; ++v) {
        const Target t = cell([&](std::uint32_t, std::uint32_t) { return opaque(v); });
        ASSERT_EQ(at(t.diffuse, 1, 0, 0), (Rgba{v, v, v, 255})) << v;
    }
}

// Samples clearly behind the nearest one are left out of the colour, so a far surface does not
// shine through. A gap of 0.002 still counts as one surface and 0.01 does not. In the second case
// the two greys are averaged in linear light, giving about 178 where a mean of the bytes would be
// 140.
TEST(Resolve, OnlyTheFrontSamplesShadeThePixel) {
    struct Case {
        const char* what;
        float back;
        int expected;
    } cases[] = {
        {"0.31 lies behind 0.3", 0.31f, 40},
        {"0.302 is the same surface", 0.302f, srgb_byte((lin(40) + lin(240)) / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Target t = cell([&](std::uint32_t x, std::uint32_t) { return x < 4 ? opaque(40, 0.3f) : opaque(240, c.back); });
        // Alpha is 255 in both cases: the samples left out of the colour still count as coverage.
        EXPECT_EQ(at(t.diffuse, 1, 0, 0), (Rgba{c.expected, c.expected, c.expected, 255}));
        // The depth is that of the nearest sample, not the mean, which would be 0.301 in the
        // second case.
        EXPECT_EQ(t.depth_t[0], 0.3f);
        EXPECT_EQ(t.depth[0][0], std::lround(0.3f * 65535.0));
    }
}

// Of the 64 samples, 32 weigh 5 and 32 weigh 1, so white gets 160 of 192, or 5/6. That is stored
// as sRGB 235; with equal weights it would be 188.
TEST(Resolve, EdgeSamplesWeighFiveTimesAsMuch) {
    // Left half white on edges (detail 255), right half black and flat.
    std::vector<std::uint8_t> detail(64, 0);
    for (std::size_t i = 0; i < 64; ++i) detail[i] = (i % 8) < 4 ? 255 : 0;
    const Target t = cell(
        [](std::uint32_t x, std::uint32_t) {
            Sample s = opaque(x < 4 ? 255 : 0);
            s.specular = x < 4 ? 200 : 20;
            return s;
        },
        detail);
    const int grey = srgb_byte(5.0 / 6.0);
    EXPECT_EQ(at(t.diffuse, 1, 0, 0), (Rgba{grey, grey, grey, 255}));
    // Specular is averaged on its bytes, without a step through linear light: (1000 + 20) / 6 =
    // 170.
    const int strength = static_cast<int>(std::round((5.0 * 200 + 20) / 6.0));  // 170
    EXPECT_EQ(at(t.specular, 1, 0, 0), (Rgba{strength, strength, strength, 255}));
}

// Decoded normals are added up and scaled back to length 1. Two opposite halves add up to nothing
// and have no direction, so the result is then +Z, stored as (128, 128, 255), not a division by
// zero.
TEST(Resolve, NormalIsTheUnitMeanStoredAsHalfPlusHalfInBytes) {
    auto normal_of = [](std::function<Rgba(std::uint32_t)> bytes) {
        const Target t = cell([&](std::uint32_t x, std::uint32_t) {
            Sample s = opaque(100);
            s.normal = bytes(x);
            return s;
        });
        return at(t.normal, 1, 0, 0);
    };
    // The stored normal of (0.6, 0, 0.8), decoded, renormalised and stored again.
    auto expected = [](Rgba in) {
        // Bytes 0 to 255 stand for -1 to 1, so 204 decodes to exactly 0.6 and 128 to about 0.004.
        // No byte gives 0 itself, hence the renormalising here too.
        double n[3];
        for (int k = 0; k < 3; ++k) n[k] = in[k] / 255.0 * 2 - 1;
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        Rgba out = {0, 0, 0, 255};
        for (int k = 0; k < 3; ++k) out[k] = static_cast<int>(std::round((n[k] / length * 0.5 + 0.5) * 255));
        return out;
    };
    const Rgba tilted = {204, 128, 230, 255};
    EXPECT_EQ(normal_of([&](std::uint32_t) { return tilted; }), expected(tilted));
    // Checks the helper itself: if it altered this normal, the comparison above would only show
    // two equal mistakes.
    EXPECT_EQ(expected(tilted), (Rgba{204, 128, 230, 255}));
    // Facing left and right in equal parts: they cancel out.
    EXPECT_EQ(normal_of([](std::uint32_t x) { return x < 4 ? Rgba{0, 128, 128, 255} : Rgba{255, 127, 127, 255}; }),
              (Rgba{128, 128, 255, 255}));
    // Two halves at right angles meet in the diagonal.
    EXPECT_EQ(normal_of([](std::uint32_t x) { return x < 4 ? Rgba{255, 128, 128, 255} : Rgba{128, 128, 255, 255}; }),
              expected(Rgba{255, 128, 255, 255}));
}

TEST(Resolve, WholeTargetPlacesEachBlockInItsPixel) {
    Buffers b = empty(24, 16);  // 3 x 2 target
    // Fills the blocks like a chessboard, those whose column and row add up to an odd number. The
    // grey is 10 times the column plus 100 times the row, so column 2 of row 1 holds 120 and a
    // swapped or shifted block is noticed.
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 24; ++x)
            if ((x / 8 + y / 8) % 2 == 1) put(b, x, y, opaque(static_cast<int>(10 * (x / 8) + 100 * (y / 8)), 0.5f));
    const Target t = resolved(b, 3, 2);
    ASSERT_EQ(t.width, 3u);
    EXPECT_EQ(at(t.diffuse, 3, 1, 0), (Rgba{10, 10, 10, 255}));
    EXPECT_EQ(at(t.diffuse, 3, 0, 1), (Rgba{100, 100, 100, 255}));
    EXPECT_EQ(at(t.diffuse, 3, 2, 1), (Rgba{120, 120, 120, 255}));
    EXPECT_EQ(at(t.diffuse, 3, 0, 0), (Rgba{0, 0, 0, 0}));
    // A depth of 0.5 is 32767.5 in 16 bits and rounds to 32768. Entry 1 is the second pixel of the
    // first row.
    EXPECT_EQ(t.depth[1], (std::array<std::uint16_t, 2>{32768, 65535}));
    // An empty block stores 0 for its depth, although the buffer holds the far plane there.
    EXPECT_EQ(t.depth[0], (std::array<std::uint16_t, 2>{0, 0}));
}

// ---- Binary alpha, depth samples, clamped depth ------------------------------------------

TEST(BinarizeAlpha, KeepsHalfCoveredPixelsAndClearsTheRest) {
    Target t;
    t.width = 2;
    t.height = 1;
    // The two alphas lie on either side of the threshold: 127 is cleared and 128 becomes 255.
    t.diffuse = {10, 20, 30, 127, 40, 50, 60, 128};
    t.normal = {1, 2, 3, 127, 4, 5, 6, 128};
    t.specular = {7, 7, 7, 127, 8, 8, 8, 128};
    // The depth map carries the same alpha widened to 16 bits, so all the maps must decide alike
    // for a pixel.
    t.depth = {{1000, 127 * 257}, {2000, 128 * 257}};
    t.depth_t = {0.25f, 0.5f};
    binarize_alpha(t);
    // Colour is cleared along with the alpha, so nothing is left behind a transparent pixel.
    EXPECT_EQ(t.diffuse, (std::vector<std::uint8_t>{0, 0, 0, 0, 40, 50, 60, 255}));
    EXPECT_EQ(t.normal, (std::vector<std::uint8_t>{0, 0, 0, 0, 4, 5, 6, 255}));
    EXPECT_EQ(t.specular, (std::vector<std::uint8_t>{0, 0, 0, 0, 8, 8, 8, 255}));
    // The kept pixel retains its depth of 2000; only its alpha becomes full.
    EXPECT_EQ(t.depth, (std::vector<std::array<std::uint16_t, 2>>{{0, 0}, {2000, 65535}}));
    EXPECT_EQ(t.depth_t, (std::vector<float>{0.0f, 0.5f}));

    const std::vector<DepthSample> samples = depth_samples(t);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].t, 0.0);
    EXPECT_EQ(samples[0].alpha, 0.0);
    // The samples come from the float depths: the 16-bit value 2000 would give about 0.03, not
    // 0.5.
    EXPECT_EQ(samples[1].t, 0.5);
    EXPECT_EQ(samples[1].alpha, 1.0);
}

TEST(ClampedDepth, CountsCoveredSamplesOnEitherPlane) {
    Buffers b = empty(6, 1);
    const float depths[6] = {0.0f, -0.0f, 1.0f, 0.5f, 1.0f, std::numeric_limits<float>::quiet_NaN()};
    // The first three count: 0, negative zero and 1, each with some coverage, be it an alpha of 1.
    // The fourth lies between the planes, the fifth is on a plane but uncovered, and the NaN of
    // the last equals neither plane.
    const int alphas[6] = {255, 1, 9, 255, 0, 255};
    for (std::uint32_t x = 0; x < 6; ++x) put(b, x, 0, {{0, 0, 0, alphas[x]}, {0, 0, 0, 0}, 0, depths[x]});
    EXPECT_EQ(clamped_depth_count(b), 3u);
}

// ---- Uncovered regions ---------------------------------------------------------------

// The passes leave the empty parts of a view alone; what they make of a drawn
// island must not depend on where it lies, nor on another island far off.
TEST(Resolve, AnIslandGivesTheSameMapsWhereverItLies) {
    // The fixed seed repeats the same island in every run. The expectations compare results with
    // each other, so they do not depend on the actual numbers.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> depth(0.2f, 0.8f);
    constexpr std::uint32_t kIsland = 21;  // 8x pixels a side, not a whole number of blocks
    std::vector<Sample> island(kIsland * kIsland);
    for (Sample& s : island) {
        // About one pixel in six is made empty on purpose, which puts holes and inner edges into
        // the island.
        const int a = byte(random) < 40 ? 0 : byte(random);
        s = {{byte(random), byte(random), byte(random), a}, {byte(random), byte(random), byte(random), a},
             byte(random), depth(random)};
    }
    constexpr std::uint32_t kCells = 9;  // a 72 x 72 view
    // The island at (x, y), and a single covered pixel at `far` when given.
    const auto view = [&](std::uint32_t x, std::uint32_t y, std::optional<std::array<std::uint32_t, 2>> far) {
        Buffers b = empty(8 * kCells, 8 * kCells);
        for (std::uint32_t j = 0; j < kIsland; ++j)
            for (std::uint32_t i = 0; i < kIsland; ++i) put(b, x + i, y + j, island[j * kIsland + i]);
        // Written after the island, and in the cases below well away from it, so it can only
        // change how much of the view has to be worked on.
        if (far) put(b, (*far)[0], (*far)[1], opaque(30));
        return b;
    };
    const auto detail_of = [](const Buffers& b, std::uint32_t x, std::uint32_t y) {
        // The island's square widened by one: its own pixels and its rim.
        std::vector<std::uint8_t> out;
        const std::vector<std::uint8_t> map = *detail_map(b);
        // The rim is included because an empty pixel beside a covered one has detail too. The
        // island must therefore lie at least one pixel from every side, which is why the case at
        // the right edge stops one column short.
        for (std::uint32_t j = y - 1; j < y + kIsland + 1; ++j)
            for (std::uint32_t i = x - 1; i < x + kIsland + 1; ++i) out.push_back(map[std::size_t{j} * b.width + i]);
        return out;
    };
    const Buffers reference = view(16, 16, std::nullopt);
    const std::vector<std::uint8_t> reference_detail = detail_of(reference, 16, 16);
    const Target reference_cells = resolved(reference, kCells, kCells);

    struct Case {
        const char* what;
        std::uint32_t x, y;
        std::optional<std::array<std::uint32_t, 2>> far;
    } cases[] = {
        {"a column off", 17, 16, std::nullopt},
        {"seven columns off", 23, 16, std::nullopt},
        {"a block down and right", 24, 24, std::nullopt},
        {"against the right edge", 8 * kCells - kIsland - 1, 32, std::nullopt},
        {"with a pixel far left", 40, 40, std::array<std::uint32_t, 2>{1, 70}},
        {"with a pixel far right, above", 8, 40, std::array<std::uint32_t, 2>{70, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Buffers b = view(c.x, c.y, c.far);
        // Detail depends only on direct neighbours, so it must be the same at any offset, not just
        // at whole blocks.
        EXPECT_EQ(detail_of(b, c.x, c.y), reference_detail);
        // Whole blocks apart, the cells are the reference's, moved.
        const int dx = static_cast<int>(c.x) - 16, dy = static_cast<int>(c.y) - 16;
        // At other offsets the samples are divided over the cells differently, so the resolved
        // colours may rightly differ. A shift of -8 passes this test, as its remainder is 0 as
        // well.
        if (dx % 8 != 0 || dy % 8 != 0) continue;
        const Target cells = resolved(b, kCells, kCells);
        // The reference island starts in cell 2 and its 21 pixels reach into three cells a side:
        // two full ones and five pixels of the third. The cast to signed numbers is needed because
        // the last case moves one cell to the left.
        for (std::uint32_t y = 2; y < 2 + kIsland / 8 + 1; ++y)
            for (std::uint32_t x = 2; x < 2 + kIsland / 8 + 1; ++x)
                EXPECT_EQ(at(cells.diffuse, kCells, static_cast<std::uint32_t>(static_cast<int>(x) + dx / 8),
                             static_cast<std::uint32_t>(static_cast<int>(y) + dy / 8)),
                          at(reference_cells.diffuse, kCells, x, y))
                    << x << "," << y;
    }
}

// ---- Split resolves -------------------------------------------------------------------

TEST(Resolve, SplitAcrossThreadsGivesTheSameBytes) {
    std::mt19937 random(20);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> depth(0.0f, 1.0f);
    // A target of 23 × 17: the 17 rows do not divide evenly over 2, 3 or 8 threads, so the shares
    // are unequal, while 17 threads can take one row each.
    Buffers b = empty(8 * 23, 8 * 17);
    for (std::uint32_t y = 0; y < b.height; ++y) {
        for (std::uint32_t x = 0; x < b.width; ++x) {
            const int a = byte(random) < 60 ? 0 : byte(random);
            put(b, x, y, {{byte(random), byte(random), byte(random), a}, {byte(random), byte(random), byte(random), a},
                          byte(random), depth(random)});
        }
    }
    // The single-threaded result is the reference for everything that follows in this test.
    Result<std::vector<std::uint8_t>> single_detail = detail_map(b, 1);
    ASSERT_TRUE(single_detail.ok());
    Result<Target> single = resolve(b, *single_detail, 23, 17, 1);
    ASSERT_TRUE(single.ok());
    for (unsigned threads : {2u, 3u, 8u, 17u, 0u}) {
        SCOPED_TRACE(threads);
        Result<std::vector<std::uint8_t>> detail = detail_map(b, threads);
        ASSERT_TRUE(detail.ok());
        EXPECT_EQ(*detail, *single_detail);
        // The map of this round goes in, so both passes run with the same number of threads, as in
        // real use.
        Result<Target> split = resolve(b, *detail, 23, 17, threads);
        ASSERT_TRUE(split.ok());
        EXPECT_EQ(split->diffuse, single->diffuse);
        EXPECT_EQ(split->normal, single->normal);
        EXPECT_EQ(split->specular, single->specular);
        EXPECT_EQ(split->depth, single->depth);
        EXPECT_EQ(split->depth_t, single->depth_t);
    }
    // The pass that also counts clamped depth makes the same map and counts
    // what the separate count does, however the rows are split.
    Buffers planes = b;
    // Puts depths on the two planes along the top row: column 0 gets 1, column 7 gets 0, column 14
    // gets 1 and so on. Those on uncovered pixels must not be counted.
    for (std::uint32_t x = 0; x < planes.width; x += 7) planes.depth[x] = (x % 2) ? 0.0f : 1.0f;
    for (unsigned threads : {1u, 3u, 0u}) {
        SCOPED_TRACE(threads);
        // Starts at a value other than 0, so a count that is added to it, or never written, shows
        // up.
        std::uint64_t clamped = 99;
        Result<std::vector<std::uint8_t>> detail = detail_map_counting_clamped(planes, clamped, threads);
        ASSERT_TRUE(detail.ok());
        EXPECT_EQ(*detail, *detail_map(planes, 1));
        EXPECT_EQ(clamped, clamped_depth_count(planes));
        // Makes sure that the equality above was not between two zeros.
        EXPECT_GT(clamped, 0u);
    }
    // The four cell files encoded at once are those of the encoders alone, in
    // the order diffuse, depth, normal, specular, at the size of their bytes.
    for (DepthEncoding encoding : {DepthEncoding::Gray, DepthEncoding::RgbPacked}) {
        const DepthFormat format = *DepthFormat::create(16, encoding);
        std::vector<Result<std::vector<std::uint8_t>>> pngs = encode_cell_pngs(*single, format);
        ASSERT_EQ(pngs.size(), 4u);
        for (const auto& png : pngs) {
            ASSERT_TRUE(png.ok());
            // No spare capacity may remain, so a list that is kept around takes no more memory
            // than its bytes.
            EXPECT_EQ(png->capacity(), png->size());
        }
        // Only the diffuse map is encoded with the last argument true. The comparison is on the
        // full files, so a swapped order or flag would be seen.
        EXPECT_EQ(*pngs[0], *encode_rgba_png(single->diffuse, 23, 17, true));
        EXPECT_EQ(*pngs[1], *encode_depth_png_fmt(23, 17, depth_samples(*single), format));
        EXPECT_EQ(*pngs[2], *encode_rgba_png(single->normal, 23, 17, false));
        EXPECT_EQ(*pngs[3], *encode_rgba_png(single->specular, 23, 17, false));
    }
    // Two workers resolving at once share the row threads and get the same bytes.
    std::vector<Target> both(2);
    std::vector<std::thread> workers;
    for (Target& out : both) {
        // Both workers only read the buffers and the detail map, and each writes to its own
        // target, so they need no lock here.
        workers.emplace_back([&] {
            // Repeated so that the two workers really overlap; a single resolve could be over
            // before the other thread starts.
            for (int i = 0; i < 20; ++i) {
                Result<Target> t = resolve(b, *single_detail, 23, 17);
                // A failed resolve leaves the target as it was. If none succeeds it remains empty
                // and the comparison below fails.
                if (t) out = std::move(*t);
            }
        });
    }
    // Joining comes before the comparison, since until then a worker may still be writing its
    // target.
    for (std::thread& w : workers) w.join();
    for (const Target& t : both) {
        EXPECT_EQ(t.diffuse, single->diffuse);
        EXPECT_EQ(t.normal, single->normal);
        EXPECT_EQ(t.depth, single->depth);
    }
}

}  // namespace
}  // namespace vtr::production

namespace vtr::production {
namespace {

// The progress display shows a depth cell exactly as it was stored: the two
// RGBA encodings store the same depth with different bytes, so the picture
// depends on the whole format, not only on "RGBA or not".
TEST(StoredDepthPreview, ShowsTheCellAsItsFormatStoredIt) {
    // Four samples of depth and alpha for a picture of 2 × 2. The last one is uncovered.
    const std::vector<DepthSample> samples = {{0.25, 1.0}, {0.5, 1.0}, {0.75, 0.5}, {0.0, 0.0}};
    // The third pixel, depth 0.75 at half coverage, as each format stores it:
    // grey 191 (8 bits) or 49151 (16), bands 574 of 765 filling red and green,
    // packed 0xBFFFFF or 0xBFFF'FFFF'FFFF; 16-bit samples are shown scaled to
    // 8 bits, alpha 0.5 as 128.
    struct Case {
        DepthEncoding encoding;
        std::uint8_t bits;
        std::vector<std::uint8_t> third;
    };
    const Case cases[] = {
        {DepthEncoding::Gray, 8, {191, 191, 191, 128}},      {DepthEncoding::Gray, 16, {191, 191, 191, 128}},
        {DepthEncoding::RgbBands, 8, {255, 255, 64, 128}},   {DepthEncoding::RgbBands, 16, {255, 255, 64, 128}},
        {DepthEncoding::RgbPacked, 8, {191, 255, 255, 128}}, {DepthEncoding::RgbPacked, 16, {191, 255, 255, 128}},
    };
    std::vector<std::vector<std::uint8_t>> pictures;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.encoding) << " " << int{c.bits} << " bits");
        const DepthFormat format = *DepthFormat::create(c.bits, c.encoding);
        const auto png = encode_depth_png_fmt(2, 2, samples, format);
        ASSERT_TRUE(png.ok()) << png.error();
        // Decodes with the format used for encoding, so each case makes the full round trip.
        const auto picture = stored_depth_preview(*png, 2, 2, format);
        ASSERT_TRUE(picture.ok()) << picture.error();
        ASSERT_EQ(picture->size(), 16u);
        // Four bytes per pixel, so the third pixel is bytes 8 to 11 and the uncovered fourth 12 to
        // 15.
        EXPECT_EQ(std::vector<std::uint8_t>(picture->begin() + 8, picture->begin() + 12), c.third);
        EXPECT_EQ(std::vector<std::uint8_t>(picture->begin() + 12, picture->end()), std::vector<std::uint8_t>(4, 0))
            << "an uncovered pixel shows nothing";
        pictures.push_back(*picture);
    }
    // Entries 2 and 4 are the two coloured encodings at 8 bits. They already differ at the first
    // pixel: depth 0.25 is red 191 in bands (191 of 765) but red 64 when packed (0x400000).
    EXPECT_NE(pictures[2], pictures[4]) << "bands and packed must not look alike at 8 bits";

    // A cell of another size or broken bytes fails with the decoder's text.
    const DepthFormat gray = *DepthFormat::create(8, DepthEncoding::Gray);
    const auto png = encode_depth_png_fmt(2, 2, samples, gray);
    // The file itself is sound but 2 × 2, so asking for 3 × 2 must fail and not read beyond the
    // decoded pixels.
    EXPECT_FALSE(stored_depth_preview(*png, 3, 2, gray).ok());
    // Twenty bytes hold the PNG signature and the start of the header chunk up to the width, so
    // the decoder stops before it knows the full size.
    std::vector<std::uint8_t> cut(png->begin(), png->begin() + 20);
    const auto broken = stored_depth_preview(cut, 2, 2, gray);
    ASSERT_FALSE(broken.ok());
    EXPECT_FALSE(broken.error().empty());
}

}  // namespace
}  // namespace vtr::production
