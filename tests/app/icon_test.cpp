#include "app/icon.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "project/png.hpp"
#include "project/production.hpp"

namespace vtr::icon {
namespace {

std::vector<std::uint8_t> encode(png::ColourType type, std::uint8_t depth, std::uint32_t channels) {
    std::vector<std::uint8_t> raw(std::size_t{4} * 4 * channels * (depth / 8), 0x80);
    Result<std::vector<std::uint8_t>> png = png::encode_raw(raw, 4, 4, depth, type, false);
    EXPECT_TRUE(png.ok());
    return png.ok() ? *png : std::vector<std::uint8_t>{};
}

TEST(Icon, TheSourceIsA57By60RgbaPicture) {
    Result<Rgba> source = decode_rgba(source_png());
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_EQ(source->width, 57u);
    EXPECT_EQ(source->height, 60u);
    // Something is drawn, and the corners of the card are clear.
    EXPECT_EQ(source->pixels[3], 0);
    EXPECT_EQ(source->pixels[(30 * 57 + 28) * 4 + 3], 255);
}

TEST(Icon, DecodeRefusesWhatIsNotEightBitRgba) {
    const struct {
        png::ColourType type;
        std::uint8_t depth;
        std::uint32_t channels;
        const char* message;
    } cases[] = {
        {png::ColourType::Rgb, 8, 3, "icon must decode to 8-bit rgba, got Rgb Eight"},
        {png::ColourType::Rgba, 16, 4, "icon must decode to 8-bit rgba, got Rgba Sixteen"},
        {png::ColourType::Gray, 8, 1, "icon must decode to 8-bit rgba, got Grayscale Eight"},
        {png::ColourType::GrayAlpha, 8, 2, "icon must decode to 8-bit rgba, got GrayscaleAlpha Eight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Result<Rgba> decoded = decode_rgba(encode(c.type, c.depth, c.channels));
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error(), c.message);
    }
    EXPECT_TRUE(decode_rgba(encode(png::ColourType::Rgba, 8, 4)).ok());
}

TEST(Icon, EveryTruncatedSourceIsRefused) {
    // Every prefix is read without harm; the ones that cut the compressed
    // pixels are refused. Once the pixels are complete the PNG reader takes
    // them without the trailing checksums (zlib's 4, the chunk CRC's 4) and
    // the 12-byte end chunk.
    const std::span<const std::uint8_t> png = source_png();
    constexpr std::size_t kTrailer = 4 + 4 + 12;
    for (std::size_t n = 0; n < png.size(); ++n) {
        const bool decoded = decode_rgba(png.first(n)).ok();
        if (n + kTrailer < png.size()) {
            EXPECT_FALSE(decoded) << n;
        }
    }
}

TEST(Icon, AtTheCanvasSizeTheResamplingKeepsThePicture) {
    // 60 x 60: one clear column on the left, two on the right, the rest the source.
    const Rgba source = *decode_rgba(source_png());
    const Rgba same = hicolor_rgba(60);
    ASSERT_EQ(same.pixels.size(), 60u * 60 * 4);
    int worst = 0;
    for (std::uint32_t y = 0; y < 60; ++y) {
        for (std::uint32_t x = 0; x < 60; ++x) {
            const bool inside = x >= 1 && x < 58;
            for (int c = 0; c < 4; ++c) {
                const int want = inside ? source.pixels[(y * 57 + x - 1) * 4 + c] : 0;
                const int alpha = inside ? source.pixels[(y * 57 + x - 1) * 4 + 3] : 0;
                if (c < 3 && alpha == 0) continue;
                worst = std::max(worst, std::abs(want - same.pixels[(y * 60 + x) * 4 + c]));
            }
        }
    }
    EXPECT_LE(worst, 1);
}

TEST(Icon, TheWindowIconIsNotDarkenedAtItsEdges) {
    const Rgba icon = window_icon_rgba();
    ASSERT_EQ(icon.width, 128u);
    ASSERT_EQ(icon.height, 128u);
    ASSERT_EQ(icon.pixels.size(), 128u * 128 * 4);
    // The only partly clear pixels are on the card's light rim; without
    // premultiplication the clear black around it would darken them.
    const Rgba source = *decode_rgba(source_png());
    const std::uint8_t* rim = &source.pixels[(30 * 57 + 0) * 4];
    ASSERT_GT(rim[3], 0);
    int edge_pixels = 0;
    for (std::size_t i = 0; i < 128u * 128; ++i) {
        const std::uint8_t* p = &icon.pixels[i * 4];
        if (p[3] == 0) {
            EXPECT_EQ(p[0] | p[1] | p[2], 0) << "clear pixels are clear black";
        } else if (p[3] > 16 && p[3] < 200) {
            ++edge_pixels;
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], rim[c], 40) << i;
        }
    }
    EXPECT_GT(edge_pixels, 100);
    EXPECT_EQ(icon.pixels[3], 0) << "the card's rounded corner leaves the corner clear";
}

TEST(Icon, TheInstalledPngIsTheWindowIcon) {
    Result<Rgba> decoded = decode_rgba(hicolor_png());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->width, 128u);
    EXPECT_EQ(decoded->pixels, window_icon_rgba().pixels);
}

}  // namespace
}  // namespace vtr::icon
