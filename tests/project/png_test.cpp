/*
 * Checks the encoder that writes a PNG row by row into a caller's sink. The calls run from start
 * through any number of write_rows to finish, and the sink may fail during any of them. The
 * streamed bytes must equal what encode_raw produces for the same picture, and wrong row counts
 * must be reported without spoiling the encoder.
 */
#include "project/png.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vtr::png {
namespace {

// A 16-bit grey-with-alpha picture with a gradient, as depth maps store it.
std::vector<std::uint8_t> gradient(std::uint32_t width, std::uint32_t height) {
    // Each sample is stored high byte first, as PNG requires. Pixel (1, 1) has grey 977 + 131 =
    // 1108, stored as 4 and 84, followed by full alpha.
    std::vector<std::uint8_t> raw;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t v : {x * 977 + y * 131, 65535u})
                raw.insert(raw.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    return raw;
}

TEST(RowEncoder, StreamsTheSameFileAsAWholeImageEncode) {
    const std::uint32_t width = 37, height = 11;
    const std::vector<std::uint8_t> raw = gradient(width, height);
    for (bool srgb : {false, true}) {
        std::vector<std::uint8_t> streamed;
        Result<RowEncoder> encoder = RowEncoder::start(
            [&](std::span<const std::uint8_t> b) {
                streamed.insert(streamed.end(), b.begin(), b.end());
                return Status{};
            },
            width, height, 16, ColourType::GrayAlpha, srgb);
        ASSERT_TRUE(encoder) << encoder.error();
        // Two channels of two bytes each make four bytes per pixel.
        ASSERT_EQ(encoder->row_bytes(), width * 4u);
        // Rows in uneven batches: 3, then 8.
        ASSERT_TRUE(encoder->write_rows(std::span(raw).first(3 * width * 4)));
        ASSERT_TRUE(encoder->write_rows(std::span(raw).subspan(3 * width * 4)));
        ASSERT_TRUE(encoder->finish());
        EXPECT_EQ(streamed, *encode_raw(raw, width, height, 16, ColourType::GrayAlpha, srgb));
    }
}

TEST(RowEncoder, WrongRowCountsAndSinkFailuresAreReported) {
    const auto accept = [](std::span<const std::uint8_t>) { return Status{}; };
    // One full row: two RGBA pixels of four bytes.
    const std::vector<std::uint8_t> row(8, 1);

    Result<RowEncoder> short_image = RowEncoder::start(accept, 2, 2, 8, ColourType::Rgba, false);
    ASSERT_TRUE(short_image);
    ASSERT_TRUE(short_image->write_rows(row));
    // The failed calls take nothing in: after an early finish and a partial row of 5 bytes, the
    // second row is still accepted and the image completes.
    EXPECT_EQ(short_image->finish().error(), "PNG-rijen passen niet bij de afmetingen");
    EXPECT_EQ(short_image->write_rows(std::span(row).first(5)).error(), "PNG-rijen passen niet bij de afmetingen");
    ASSERT_TRUE(short_image->write_rows(row));
    EXPECT_EQ(short_image->write_rows(row).error(), "PNG-rijen passen niet bij de afmetingen");
    EXPECT_TRUE(short_image->finish());

    // The sink's own text, whether it fails on the header or on the image
    // data, and whether it returns its failure or throws it.
    for (bool throws : {false, true}) {
        for (int fail_at : {0, 2}) {
            int calls = 0;
            const auto failing = [&](std::span<const std::uint8_t>) -> Status {
                // fail_at is the number of calls that succeed first, so 0 fails on the very first
                // write.
                if (calls++ < fail_at) return {};
                if (throws) throw std::runtime_error("Input/output error (os error 5)");
                return Err("Input/output error (os error 5)");
            };
            Result<RowEncoder> encoder = RowEncoder::start(failing, 2, 2, 8, ColourType::Rgba, false);
            // Sixteen bytes are both rows. The failure may surface in start, write_rows or finish,
            // so the first one found is carried along.
            Status st = encoder ? encoder->write_rows(std::vector<std::uint8_t>(16, 1)) : encoder.failure();
            if (st) st = encoder->finish();
            ASSERT_FALSE(st) << fail_at << throws;
            EXPECT_EQ(st.error(), "Input/output error (os error 5)");
        }
    }
}

}  // namespace
}  // namespace vtr::png
