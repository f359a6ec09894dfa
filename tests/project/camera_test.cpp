/*
 * Holds the camera framing and the depth pixel formats to exact results and error texts, through
 * tables of inputs. Framings pass through range checks, the derivation of near and far planes, and
 * JSON writing and reading. Depth formats are built from explicit values, manifest fields or a
 * JSON document, then turn a depth fraction and an alpha into bytes and back into 16-bit numbers.
 * The tests share no state and can run in any order.
 */
#include "project/camera.hpp"
#include "project/project.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vtr {
namespace {

TEST(CameraFraming, ValidateRanges) {
    // Both ends of each range are valid and one step beyond is not: height 100 to 10000, centre
    // and pivot -10000 to 10000, depth range 100 to 19000. The int32 minimum has no positive
    // counterpart, so a check built on abs would overflow there.
    struct Case { CameraFraming f; bool ok; } cases[] = {
        {{100, 0, {}, {}}, true},
        {{10000, 10000, -10000, 19000}, true},
        {{2600, -10000, 10000, 100}, true},
        {{99, 0, {}, {}}, false},
        {{10001, 0, {}, {}}, false},
        {{2600, 10001, {}, {}}, false},
        {{2600, -10001, {}, {}}, false},
        {{2600, 0, 10001, {}}, false},
        {{2600, 0, -10001, {}}, false},
        {{2600, 0, {}, 99}, false},
        {{2600, 0, {}, 19001}, false},
        {{2600, std::numeric_limits<std::int32_t>::min(), {}, {}}, false},
        {{2600, 0, std::numeric_limits<std::int32_t>::min(), {}}, false},
    };
    for (const auto& c : cases) {
        Status st = c.f.validate();
        EXPECT_EQ(st.ok(), c.ok) << c.f.height_milli << " " << c.f.center_y_milli;
        if (!st) { EXPECT_EQ(st.error(), "renderkader: hoogte 0.1–10 m, centrum/pivot -10–10 m, dieptebereik 0,1–19 m"); }
    }
}

TEST(CameraFraming, DepthRangePlanes) {
    // The planes lie at 10 plus and minus a half depth. Without an explicit range that is half the
    // height plus the distance from centre to pivot: height 2600, centre 1000 and pivot 1500 give
    // 1.3 + 0.5 = 1.8. It does not drop below 0.5, and an explicit range replaces it even when
    // smaller. The near plane may be negative: 5 + 20 = 25 puts it at -15.
    struct Case { CameraFraming f; float near, far; } cases[] = {
        {{2600, 1000, {}, {}}, 10.0f - 1.3f, 10.0f + 1.3f},
        {{2600, 1000, 1500, {}}, 10.0f - 1.8f, 10.0f + 1.8f},
        {{100, 20, 20, {}}, 9.5f, 10.5f},
        {{2600, 0, {}, 19000}, 0.5f, 19.5f},
        {{2600, 0, {}, 1000}, 9.5f, 10.5f},
        {{10000, -10000, 10000, {}}, 10.0f - 25.0f, 10.0f + 25.0f},
    };
    for (const auto& c : cases) {
        auto [n, f] = depth_range(c.f);
        EXPECT_EQ(n, c.near);
        EXPECT_EQ(f, c.far);
    }
    EXPECT_EQ(depth_range({2600, 1000, {}, {}}).first, 8.7f);
    EXPECT_EQ(depth_range({2600, 1000, {}, {}}).second, 11.3f);
}

TEST(CameraFraming, WritersAndReaders) {
    CameraFraming bare{2600, 1000, {}, {}};
    // The record form keeps a fixed field order and writes an absent pivot as null, but leaves an
    // absent depth range out. The value form below sorts its keys.
    EXPECT_EQ(json::to_compact(camera_framing_to_record(bare)),
              R"({"height_milli":2600,"center_y_milli":1000,"pivot_y_milli":null})");
    CameraFraming full{2600, -5, 1200, 4000};
    EXPECT_EQ(json::to_compact(camera_framing_to_value(full)),
              R"({"center_y_milli":-5,"depth_range_milli":4000,"height_milli":2600,"pivot_y_milli":1200})");
    for (const CameraFraming& f : {bare, full}) {
        // Null and a left-out field must both read back as empty, or bare would not survive this
        // trip.
        auto back = camera_framing_from_value(*json::parse(json::to_pretty(camera_framing_to_record(f))));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, f);
    }
    // The array form goes by position. One element is too few, yet the trailing optional ones may
    // be left out, as [2600, 0] in the pair test shows. 2147483648 is one above the int32 maximum.
    struct Case { const char* doc; const char* error; } cases[] = {
        {R"({"height_milli": 1, "center_y_milli": 2, "x": 3})",
         "unknown field `x`, expected one of `height_milli`, `center_y_milli`, `pivot_y_milli`, `depth_range_milli`"},
        {R"({"center_y_milli": 2})", "missing field `height_milli`"},
        {R"([2600])", "invalid length 1, expected struct CameraFraming with 4 elements"},
        {R"([1, 2, 3, 4, 5])", "invalid length 5, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct CameraFraming"},
        {R"({"height_milli": -1, "center_y_milli": 2})", "invalid value: integer `-1`, expected u32"},
        {R"({"height_milli": 1, "center_y_milli": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
    };
    for (const auto& c : cases) {
        auto r = camera_framing_from_value(*json::parse(c.doc));
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error(), c.error);
    }
    auto arr = camera_framing_from_value(*json::parse("[2600, 1000, null, 5000]"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(*arr, (CameraFraming{2600, 1000, {}, 5000}));
    // Height 1 is read without complaint although validate starts at 100: reading checks types,
    // not ranges, so a caller has to validate separately.
    auto nul = camera_framing_from_value(*json::parse(R"({"height_milli": 1, "center_y_milli": 2, "pivot_y_milli": null})"));
    ASSERT_TRUE(nul);
    EXPECT_FALSE(nul->pivot_y_milli);
}

TEST(CameraFraming, PairNeedsExactlyTwo) {
    EXPECT_EQ(camera_framing_pair_from_value(*json::parse("[[2600, 0]]")).error(),
              "invalid length 1, expected an array of length 2");
    EXPECT_EQ(camera_framing_pair_from_value(*json::parse("[[2600, 0], [2600, 0], [2600, 0]]")).error(),
              "invalid length 3, expected fewer elements in array");
    EXPECT_TRUE(camera_framing_pair_from_value(*json::parse("[[2600, 0], {\"height_milli\": 1, \"center_y_milli\": 0}]")));
}

TEST(DepthFormat, ConstructorsRefuseOtherBits) {
    EXPECT_EQ(DepthFormat::create(12, DepthEncoding::Gray).error(), "depth_bits moet 8 of 16 zijn");
    EXPECT_TRUE(DepthFormat::create(16, DepthEncoding::RgbPacked));
    // The order of the checks decides which error is seen. With the unknown name nope, 300 is
    // blamed on the bits, being too large for a byte, while 12 gets past that and the name is
    // blamed. Absent bits are accepted with the legacy description but not with gray.
    struct Case { std::optional<std::uint64_t> bits; const char* encoding; const char* error; } cases[] = {
        {{}, "gray", "depth_encoding onbekend"},
        {300, "nope", "depth_bits moet 8 of 16 zijn"},
        {12, "nope", "depth_encoding onbekend"},
        {12, "gray", "depth_bits moet 8 of 16 zijn"},
        {16, "rgb_packed", nullptr},
        {8, "rgb_bands", nullptr},
        {{}, kLegacyDepthDescription.data(), nullptr},
    };
    for (const auto& c : cases) {
        auto f = DepthFormat::from_manifest(c.bits, c.encoding);
        if (c.error) {
            ASSERT_FALSE(f) << c.encoding;
            EXPECT_EQ(f.error(), c.error);
        } else {
            ASSERT_TRUE(f) << c.encoding << ": " << f.error();
        }
    }
    EXPECT_EQ(*DepthFormat::from_manifest({}, kLegacyDepthDescription), (DepthFormat{DepthEncoding::Gray, 16}));
    EXPECT_EQ(kLegacyDepthDescription.size(), 111u);
}

TEST(DepthFormat, FromDocCountsOnlyIntegerBits) {
    // Bits written as 16.0 or -8 count as absent, and absent bits with gray give the encoding
    // error, not the bits error.
    struct Case { const char* doc; const char* error; } cases[] = {
        {R"({"depth_bits": 16, "depth_encoding": "gray"})", nullptr},
        {R"({"depth_bits": 16.0, "depth_encoding": "gray"})", "depth_encoding onbekend"},
        {R"({"depth_bits": -8, "depth_encoding": "gray"})", "depth_encoding onbekend"},
        {R"({"depth_bits": 8, "depth_encoding": 3})", "depth_encoding onbekend"},
        {R"([8, "gray"])", "depth_encoding onbekend"},
    };
    for (const auto& c : cases) {
        auto f = DepthFormat::from_doc(*json::parse(c.doc));
        EXPECT_EQ(f.ok(), c.error == nullptr) << c.doc;
        if (!f && c.error) { EXPECT_EQ(f.error(), c.error) << c.doc; }
    }
}

std::vector<std::uint8_t> encode(DepthFormat f, double t, double a) {
    std::vector<std::uint8_t> out;
    f.encode_pixel(t, a, out);
    return out;
}

TEST(DepthFormat, PixelExamples) {
    const DepthFormat bands8{DepthEncoding::RgbBands, 8};
    // v = round(0.5 * 765) = 383 fills R with 255 and leaves 128 for G. Decoding gives 383 / 765 *
    // 65535 = 32810, a little off a true half because there are just 765 steps.
    EXPECT_EQ(encode(bands8, 0.5, 1.0), (std::vector<std::uint8_t>{255, 128, 0, 255}));
    auto d = bands8.decode_pixel(encode(bands8, 0.5, 1.0));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, 32810);
    EXPECT_EQ(d->second, 65535);

    // G may rise above zero only once R is full, so 200 followed by 10 is refused.
    const std::uint8_t bad[] = {200, 10, 0, 255};
    EXPECT_EQ(bands8.decode_pixel(bad).error(), "depth rgb_bands: ongeldige bandvolgorde");
    const std::uint8_t good[] = {255, 255, 7, 255};
    EXPECT_TRUE(bands8.decode_pixel(good));

    const DepthFormat gray16{DepthEncoding::Gray, 16};
    // Two bytes per channel, high byte first: alpha 0.5 * 65535 = 32767.5 rounds up to 0x8000.
    EXPECT_EQ(encode(gray16, 1.0, 0.5), (std::vector<std::uint8_t>{0xFF, 0xFF, 0x80, 0x00}));
    const std::uint8_t raw[] = {0x12, 0x34, 0xFF, 0xFF};
    EXPECT_EQ(gray16.decode_pixel(raw)->first, 0x1234);  // 16-bit gray decodes unchanged

    const DepthFormat packed8{DepthEncoding::RgbPacked, 8};
    EXPECT_EQ(encode(packed8, 1.0, 1.0), (std::vector<std::uint8_t>{255, 255, 255, 255}));
    // round(0.5 * 16777215) = 8388608 = 0x800000, so the depth lands in R alone. Alpha 0 does not
    // wipe or scale the depth bytes.
    EXPECT_EQ(encode(packed8, 0.5, 0.0), (std::vector<std::uint8_t>{128, 0, 0, 0}));
}

TEST(DepthFormat, EveryFormatRoundTripsEndsAndOutOfRangeInputs) {
    for (auto e : {DepthEncoding::Gray, DepthEncoding::RgbBands, DepthEncoding::RgbPacked}) {
        for (std::uint8_t bits : {8, 16}) {
            const DepthFormat f{e, bits};
            EXPECT_EQ(encode(f, 0.0, 1.0).size(), f.bytes_per_pixel());
            EXPECT_EQ(f.decode_pixel(encode(f, 1.0, 1.0))->first, 65535);
            EXPECT_EQ(f.decode_pixel(encode(f, 0.0, 0.0))->first, 0);
            EXPECT_EQ(f.decode_pixel(encode(f, 0.3, 2.0))->second, 65535);  // alpha 2 is full coverage
            const auto zero = encode(f, 0.0, 1.0);
            // Infinity goes to zero like NaN, not to the far end, whereas a finite 2.0 is clamped
            // to 1.0.
            EXPECT_EQ(encode(f, std::nan(""), 1.0), zero);
            EXPECT_EQ(encode(f, -1.0, 1.0), zero);
            EXPECT_EQ(encode(f, std::numeric_limits<double>::infinity(), 1.0), zero);
            EXPECT_EQ(encode(f, 2.0, 1.0), encode(f, 1.0, 1.0));
            EXPECT_EQ(f.decode_pixel(encode(f, 0.5, std::nan("")))->second, 0);
            // Decoded depth is within one step of the encoded fraction.
            for (double t = 0; t <= 1.0; t += 0.0137) {
                const double got = f.decode_pixel(encode(f, t, 1.0))->first / 65535.0;
                // 8-bit gray has 255 steps; the other formats have at least 765, so one bound
                // serves them. The loop ends near 0.9864, which is why 1.0 is checked apart.
                const double step = bits == 8 && e == DepthEncoding::Gray ? 1.0 / 255 : 1.0 / 765;
                EXPECT_NEAR(got, t, step) << depth_encoding_name(e) << int(bits) << " t=" << t;
            }
            std::vector<std::uint8_t> shortbuf(f.bytes_per_pixel() - 1, 0);
            EXPECT_FALSE(f.decode_pixel(shortbuf));
        }
    }
}

TEST(DepthFormat, Descriptions) {
    EXPECT_EQ((DepthFormat{DepthEncoding::Gray, 16}).description(),
              "16-bit gray+alpha; t=gray/65535; distance=depth_near+t*(depth_far-depth_near), clamped");
    EXPECT_EQ((DepthFormat{DepthEncoding::RgbBands, 8}).description(),
              "8-bit RGBA bands; v=round(t*765), R=min(v,M), G=clamp(v-M,0,M), B=clamp(v-2M,0,M), M=255; "
              "t=(R+G+B)/765; distance=depth_near+t*(depth_far-depth_near), clamped");
    // Three digits in base 65536 give the top value 65536^3 - 1 = 281474976710655.
    EXPECT_EQ((DepthFormat{DepthEncoding::RgbPacked, 16}).description(),
              "16-bit RGBA packed base 65536; v=round(t*281474976710655), R=v/B^2, G=(v/B)%B, B=v%B; nearest "
              "sampling, no mipmaps, lossless only; distance=depth_near+t*(depth_far-depth_near), clamped");
}

TEST(DepthFormat, EncodingNamesAndPivotSources) {
    EXPECT_EQ(*depth_encoding_from_value(*json::parse(R"("rgb_bands")")), DepthEncoding::RgbBands);
    // An encoding may be a bare name or an object with that name as its key and null as its value.
    EXPECT_EQ(*depth_encoding_from_value(*json::parse(R"({"rgb_packed": null})")), DepthEncoding::RgbPacked);
    EXPECT_EQ(depth_encoding_from_value(*json::parse(R"("grey")")).error(),
              "unknown variant `grey`, expected one of `gray`, `rgb_bands`, `rgb_packed`");
    EXPECT_EQ(json::to_compact(pivot_source_to_value({PivotSource::Kind::Manual, 0, 0, ""})), R"({"kind":"manual"})");
    EXPECT_EQ(json::to_compact(pivot_source_to_value({PivotSource::Kind::BoundsCenter, -20, 1800, ""})),
              R"({"kind":"bounds_center","max_y_milli":1800,"min_y_milli":-20})");
    EXPECT_EQ(json::to_compact(pivot_source_to_value({PivotSource::Kind::Fallback, 0, 0, "geen huid"})),
              R"({"kind":"fallback","reason":"geen huid"})");
}

}  // namespace
}  // namespace vtr
