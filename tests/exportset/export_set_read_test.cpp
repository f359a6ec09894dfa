/*
 * Checks how an export set's files are read back: size-bounded file reads, the test that a path is
 * a regular file inside its run directory, and the decoding of PNG maps into colour or depth
 * samples. Helpers build PNGs in memory from raw samples, and the tests run them through the
 * decoders and compare exact error kinds and messages as well as pixels. The depth tests hold
 * several routes against each other: the map decoder, the native decoder, the bulk conversion, the
 * single-pixel decoder and the encoder. The stream test does the same for a map checked piece by
 * piece and the same map checked whole.
 */
#include "exportset/export_set.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "project/digest.hpp"
#include "project/png.hpp"
#include "project/production.hpp"
#include "support/patience.hpp"
#include "support/testdata.hpp"
#include "support/watchdog.hpp"

namespace vtr::export_set {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A failed encode marks the test as failed but does not stop it; the caller then goes on with
// empty bytes, so later decode failures in the same test may be mere consequences.
Bytes encode(const Bytes& raw, std::uint32_t w, std::uint32_t h, std::uint8_t bits, png::ColourType type) {
    // The variable may share its name with the namespace, because a name before :: is looked up
    // among namespaces and types, not variables.
    Result<Bytes> png = png::encode_raw(raw, w, h, bits, type, false);
    EXPECT_TRUE(png) << (png ? "" : png.error());
    return png ? *png : Bytes{};
}

// Every pixel gets the same four bytes, so any one pixel of the decoded image stands for them all.
Bytes rgba_png(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> pixel) {
    Bytes raw;
    for (std::uint32_t i = 0; i < w * h; ++i) raw.insert(raw.end(), pixel.begin(), pixel.end());
    return encode(raw, w, h, 8, png::ColourType::Rgba);
}

// A PNG with an extra chunk right after the header (its CRC computed).
Bytes with_chunk_after_header(Bytes png, std::string_view type, const Bytes& data, std::uint32_t claimed_length) {
    // The length field comes from claimed_length and not from data.size(), so a chunk can claim
    // more bytes than it carries. PNG integers are big-endian, hence the shifts from 24 down to 0.
    Bytes chunk;
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(claimed_length >> s));
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), data.begin(), data.end());
    // A PNG chunk's CRC covers its type and data but not its length, so the first four bytes are
    // skipped.
    const std::uint32_t crc = digest::crc32(std::span(chunk).subspan(4));
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> s));
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // signature 8 + IHDR 25
    return png;
}

// An 8-bit palette image: a grey PNG relabelled as indexed, with a palette.
Bytes palette_png() {
    // Gray and indexed images both use one byte per pixel at 8 bits, so the compressed data stays
    // valid after the relabelling. The zero samples become index 0, which the one-entry palette
    // holds.
    Bytes png = encode(Bytes(4, 0), 2, 2, 8, png::ColourType::Gray);
    // The colour type is at offset 25: signature 8, chunk length 4, chunk type 4, width 4, height
    // 4, bit depth 1. The value 3 means indexed colour.
    png[25] = 3;
    // The header's CRC has to be renewed after the change, or the file would be refused for its
    // checksum and never reach the colour type rule. It covers 17 bytes from offset 12, the type
    // (4) and the fields (13), and is stored at offsets 29 to 32.
    const std::uint32_t crc = digest::crc32(std::span(png).subspan(12, 17));
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return with_chunk_after_header(png, "PLTE", Bytes{0, 0, 0}, 3);
}

// The result of create is dereferenced unchecked, so pass only a bit depth and encoding that it
// accepts.
DepthFormat format(DepthEncoding e, std::uint8_t bits) { return *DepthFormat::create(bits, e); }

// Also fills the format parameter in the tests of colour maps, which have no depth format of their
// own.
const DepthFormat kGray8 = format(DepthEncoding::Gray, 8);

TEST(BoundedReads, ReadBoundedFileAnswersEveryEntryAtOnce) {
    // Opening a fifo for reading normally waits for a writer, and none ever comes here, so a
    // reader that opened it plainly would hang instead of failing.
    testing::Watchdog watchdog("a file operation", testing::kPatienceSeconds);
    testing::TempDir dir;
    testing::write_file(dir / "exact", std::string(32, 'x'));
    testing::write_file(dir / "over", std::string(33, 'x'));
    fs::create_symlink(dir / "exact", dir / "link");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A huge sparse file is refused by its size before a byte is read.
    ASSERT_EQ(::truncate((dir / "over").c_str(), std::int64_t{1} << 40), 0);

    // The limit is inclusive: 32 bytes pass at a limit of 32, and the same file fails at 31 in the
    // last check below.
    EXPECT_EQ(read_bounded_file(dir / "exact", 32)->size(), 32u);
    // A bounded read follows a symlink to its target; refusing links is left to
    // verify_regular_file.
    EXPECT_EQ(read_bounded_file(dir / "link", 32)->size(), 32u);
    struct Case {
        const char* name;
        ExportErrorKind kind;
        std::string message;
    } cases[] = {
        {"over", ExportErrorKind::Limit, (dir / "over").string() + " groter dan 32 bytes"},
        {"missing", ExportErrorKind::Io, "No such file or directory (os error 2)"},
        {"folder", ExportErrorKind::Io, "geen regulier bestand: " + (dir / "folder").string()},
        {"fifo", ExportErrorKind::Io, "geen regulier bestand: " + (dir / "fifo").string()},
    };
    // All four entries are read with the limit of 32, and the whole message is compared, so a
    // change of wording or of the path printed in it breaks the test.
    for (const Case& c : cases) {
        auto r = read_bounded_file(dir / c.name, 32);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(read_bounded_file(dir / "exact", 31).error().message, (dir / "exact").string() + " groter dan 31 bytes");
}

TEST(BoundedReads, VerifyRegularFileRefusesLinksOtherTypesAndWaysOut) {
    testing::Watchdog watchdog("a file operation", testing::kPatienceSeconds);
    testing::TempDir dir;
    // The names run1 and run10 are chosen as a pair: the second begins with the first, so
    // comparing paths as plain strings would take run10/b.png for a file inside run1. The
    // comparison has to go by whole path components.
    const fs::path root = dir / "run1";
    testing::write_file(root / "a.png", "a");
    testing::write_file(dir / "run10" / "b.png", "b");
    testing::write_file(dir / "outside.png", "o");
    // A hard link is just another name for the same regular file, so unlike a symlink it is
    // accepted.
    fs::create_hard_link(root / "a.png", root / "hard.png");
    // This link's target lies inside the run directory and the link is still refused: being a
    // symlink is enough, wherever it leads.
    fs::create_symlink(root / "a.png", root / "inner-link.png");
    fs::create_symlink(dir / "outside.png", root / "outer-link.png");
    fs::create_directories(root / "folder");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    EXPECT_TRUE(verify_regular_file(root / "a.png", root));
    EXPECT_TRUE(verify_regular_file(root / "hard.png", root));
    // The expected kinds also fix which check answers first. The outer link both is a symlink and
    // leads outside, yet it must be reported as a symlink. The path through ".." names an existing
    // regular file, so its refusal comes from leaving the directory, and the message keeps the
    // path as it was given.
    struct Case {
        fs::path path;
        ExportErrorKind kind;
        std::string message;
    } cases[] = {
        {root / "inner-link.png", ExportErrorKind::UnsafePath, "symlink geweigerd: " + (root / "inner-link.png").string()},
        {root / "outer-link.png", ExportErrorKind::UnsafePath, "symlink geweigerd: " + (root / "outer-link.png").string()},
        {root / "folder", ExportErrorKind::Io, "geen regulier bestand: " + (root / "folder").string()},
        {root / "fifo", ExportErrorKind::Io, "geen regulier bestand: " + (root / "fifo").string()},
        {root / "missing", ExportErrorKind::Io, "No such file or directory (os error 2)"},
        {dir / "run10" / "b.png", ExportErrorKind::UnsafePath, "pad verlaat runmap: " + (dir / "run10" / "b.png").string()},
        {root / ".." / "outside.png", ExportErrorKind::UnsafePath,
         "pad verlaat runmap: " + (root / ".." / "outside.png").string()},
    };
    for (const Case& c : cases) {
        auto r = verify_regular_file(c.path, root);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, c.kind) << c.path;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(MapDecoding, SizesAreCheckedBeforeAndAgainstTheHeader) {
    const Bytes png = rgba_png(64, 64, {1, 2, 3, 255});
    // Zero and one above the maximum of 256 are tried on either side. The input is empty, so
    // getting the Limit message rather than a PNG error shows that the requested size is judged
    // before the bytes are parsed.
    for (auto [w, h] : {std::pair{0u, 0u}, {257u, 1u}, {1u, 257u}}) {
        auto r = decode_map_sized(Bytes{}, kDiffuse, w, h, 256, kGray8);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ExportErrorKind::Limit);
        EXPECT_EQ(r.error().message, "PNG-afmetingen buiten limiet");
        EXPECT_EQ(decode_depth_native(Bytes{}, w, h, 256, kGray8).error().message, "PNG-afmetingen buiten limiet");
    }
    // Here the requested size is within the limit and only disagrees with the header, so the kind
    // is Invalid and not Limit.
    auto r = decode_map_sized(png, kDiffuse, 64, 32, 256, kGray8);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ExportErrorKind::Invalid);
    EXPECT_EQ(r.error().message, "PNG-afmetingen 64x64 wijken af van target 64x32");

    auto ok = decode_map_sized(png, kDiffuse, 64, 64, 256, kGray8);
    ASSERT_TRUE(ok);
    const auto& image = std::get<Rgba8Image>(*ok);
    // Four bytes per pixel without row padding: 64 x 64 x 4 = 16384.
    EXPECT_EQ(image.bytes.size(), 64u * 64 * 4);
    EXPECT_EQ((Bytes(image.bytes.begin(), image.bytes.begin() + 4)), (Bytes{1, 2, 3, 255}));
}

TEST(MapDecoding, ColourMapsMustBeStoredAsRgba8) {
    // The raw buffers follow the stored layout: 8 bytes per pixel for 16-bit RGBA, 3 for RGB, 2
    // for gray with alpha. Each is a readable PNG that a lenient decoder could expand to RGBA8;
    // the rule is that a colour map is refused and not converted.
    const Bytes cases[] = {
        encode(Bytes(2 * 2 * 8, 0), 2, 2, 16, png::ColourType::Rgba),
        encode(Bytes(2 * 2 * 3, 0), 2, 2, 8, png::ColourType::Rgb),
        encode(Bytes(2 * 2 * 2, 0), 2, 2, 8, png::ColourType::GrayAlpha),
        palette_png(),
    };
    for (const Bytes& png : cases) {
        for (std::uint8_t kind : {kDiffuse, kNormal, kSpecular}) {
            auto r = decode_map_sized(png, kind, 2, 2, 256, kGray8);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ExportErrorKind::Invalid);
            EXPECT_EQ(r.error().message, "RGBA8-map heeft onverwacht kleurtype/bitdiepte");
        }
    }
}

TEST(MapDecoding, ContentRulesPerMapKind) {
    // Normal channels map from 0..255 to -1..1. A channel of 128 gives about 0.0039, so (128, 128,
    // 128) has a length of about 0.0068, while three channels of 255 give the square root of 3. An
    // alpha of 1 still counts as covered, so the length rule applies there; at alpha 0 the colour
    // must be zero instead. Diffuse and specular pixels may keep colour under alpha 0.
    struct Case {
        std::uint8_t kind;
        std::array<std::uint8_t, 4> pixel;
        const char* error;  // null: decodes
    } cases[] = {
        {kDiffuse, {200, 10, 11, 0}, nullptr},
        {kSpecular, {10, 10, 11, 255}, "specular RGB-kanalen zijn niet gelijk"},
        {kSpecular, {10, 11, 10, 255}, "specular RGB-kanalen zijn niet gelijk"},
        {kSpecular, {10, 10, 10, 0}, nullptr},
        {kNormal, {128, 128, 255, 255}, nullptr},
        {kNormal, {128, 128, 128, 255}, "normal lengte 0.0067924587 buiten tolerantie"},
        {kNormal, {255, 255, 255, 1}, "normal lengte 1.7320508 buiten tolerantie"},
        {kNormal, {1, 0, 0, 0}, "transparante normal heeft niet-nul RGB"},
        {kNormal, {0, 0, 1, 0}, "transparante normal heeft niet-nul RGB"},
        {kNormal, {0, 0, 0, 0}, nullptr},
    };
    for (const Case& c : cases) {
        // The offending pixel last, after pixels that pass.
        Bytes raw;
        // An all-zero pixel passes for each kind used here: its channels are equal, and as a
        // normal it is transparent without colour. The case therefore depends on its fourth pixel
        // alone, and a decoder that looked only at the start would be caught.
        for (int i = 0; i < 3; ++i) raw.insert(raw.end(), {0, 0, 0, 0});
        raw.insert(raw.end(), c.pixel.begin(), c.pixel.end());
        auto r = decode_map_sized(encode(raw, 2, 2, 8, png::ColourType::Rgba), c.kind, 2, 2, 256, kGray8);
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().message;
            // An accepted map comes back byte for byte, including the diffuse colour under alpha
            // 0.
            EXPECT_EQ(std::get<Rgba8Image>(*r).bytes, raw);
            continue;
        }
        ASSERT_FALSE(r) << int(c.kind) << " " << c.error;
        EXPECT_EQ(r.error().kind, ExportErrorKind::Invalid);
        EXPECT_EQ(r.error().message, c.error);
    }
}

// One stored depth pixel per format, big-endian at 16 bits.
Bytes depth_pixel(const DepthFormat& f, std::initializer_list<std::uint16_t> samples) {
    // Samples of several pixels may be given in a row, as the stream test does. At 16 bits 32768
    // becomes the bytes 128, 0; at 8 bits just the low byte is stored, so values there must not
    // exceed 255.
    Bytes out;
    for (std::uint16_t s : samples) {
        if (f.bits == 16) out.push_back(static_cast<std::uint8_t>(s >> 8));
        out.push_back(static_cast<std::uint8_t>(s));
    }
    return out;
}

// Gray depth is stored in two channels, depth and alpha; both RGB encodings take four. The raw
// buffer must match that layout and the format's bit depth.
Bytes depth_png(const DepthFormat& f, const Bytes& raw, std::uint32_t w, std::uint32_t h) {
    return encode(raw, w, h, f.bits, f.encoding == DepthEncoding::Gray ? png::ColourType::GrayAlpha : png::ColourType::Rgba);
}

TEST(MapDecoding, DepthRulesPerFormat) {
    // The canonical pair is depth and alpha scaled to 16 bits, so 8-bit 255 becomes 65535. Bands
    // fill in order: (255, 255, 0) is two full bands of three, and 2/3 of 65535 is 43690. In (254,
    // 1, 0) the second band starts before the first is full, which is refused. For refused pixels
    // the canonical pair is left empty and is not looked at.
    struct Case {
        DepthFormat format;
        // The list refers to an array whose lifetime is extended to that of the cases by their
        // initialisation in place. A Case built elsewhere and copied in would leave this member
        // dangling.
        std::initializer_list<std::uint16_t> pixel;
        std::pair<std::uint16_t, std::uint16_t> canonical;
        const char* error;
    } cases[] = {
        {format(DepthEncoding::Gray, 8), {255, 255}, {65535, 65535}, nullptr},
        {format(DepthEncoding::Gray, 8), {0, 0}, {0, 0}, nullptr},
        {format(DepthEncoding::Gray, 8), {5, 0}, {}, "transparante depth heeft niet-nul gray"},
        {format(DepthEncoding::Gray, 16), {32768, 65535}, {32768, 65535}, nullptr},
        {format(DepthEncoding::Gray, 16), {1, 0}, {}, "transparante depth heeft niet-nul gray"},
        {format(DepthEncoding::RgbBands, 8), {255, 255, 0, 255}, {43690, 65535}, nullptr},
        {format(DepthEncoding::RgbBands, 8), {254, 1, 0, 255}, {}, "depth rgb_bands: ongeldige bandvolgorde"},
        {format(DepthEncoding::RgbBands, 16), {65535, 0, 1, 65535}, {}, "depth rgb_bands: ongeldige bandvolgorde"},
        {format(DepthEncoding::RgbBands, 16), {0, 0, 0, 0}, {0, 0}, nullptr},
        {format(DepthEncoding::RgbPacked, 8), {255, 255, 255, 255}, {65535, 65535}, nullptr},
        {format(DepthEncoding::RgbPacked, 8), {0, 0, 1, 0}, {}, "transparante depth heeft niet-nul gray"},
        {format(DepthEncoding::RgbPacked, 16), {32768, 0, 0, 65535}, {32768, 65535}, nullptr},
    };
    for (const Case& c : cases) {
        const Bytes raw = depth_pixel(c.format, c.pixel);
        const Bytes png = depth_png(c.format, raw, 1, 1);
        auto map = decode_map_sized(png, kDepth, 1, 1, 256, c.format);
        auto native = decode_depth_native(png, 1, 1, 256, c.format);
        // This route takes the raw samples without a PNG around them, so the content rules must
        // hold there as well, with the same kind and message.
        auto pairs = canonical_depth(raw, c.format);
        if (c.error) {
            for (const ExportError* e : {&map.error(), &native.error(), &pairs.error()}) {
                EXPECT_EQ(e->kind, ExportErrorKind::Invalid);
                EXPECT_EQ(e->message, c.error);
            }
            continue;
        }
        ASSERT_TRUE(map) << map.error().message;
        const auto& image = std::get<Depth16Image>(*map);
        EXPECT_EQ(image.samples, (std::vector<std::uint16_t>{c.canonical.first, c.canonical.second}));
        // The native decoder returns the samples as stored, in their own bit depth and byte order,
        // where the map decoder returns canonical 16-bit pairs.
        EXPECT_EQ(*native, raw);
        EXPECT_EQ(*pairs, image.samples);
    }
}

// The values a sample sweeps through: every 8-bit value, or a spread of
// 16-bit values with both ends and the middle.
std::vector<std::uint16_t> sweep_values(std::uint8_t bits) {
    std::vector<std::uint16_t> values;
    const std::uint32_t top = bits == 8 ? 255 : 65535;
    // The counter is wider than the samples, since a 16-bit counter would wrap at 65535 and never
    // end the loop. Steps of 251 reach 65511 at most, so the top value has to be added below.
    for (std::uint32_t v = 0; v <= top; v += bits == 8 ? 1 : 251) values.push_back(static_cast<std::uint16_t>(v));
    if (bits == 16)
        for (std::uint16_t v : {1, 2, 255, 256, 32767, 32768, 65534, 65535}) values.push_back(v);
    return values;
}

// Pixels (as samples) that exercise every branch of a format's decoding: each
// channel through its sweep with the others at edge values, every gray
// (depth, alpha) pair for 8 bits, and the full ladder of valid bands.
std::vector<std::vector<std::uint16_t>> sweep_pixels(const DepthFormat& f) {
    const std::uint16_t m = f.bits == 8 ? 255 : 65535;
    // At 8 bits the edges are 0, 1, 128, 254 and 255; at 16 bits 0, 1, 32768, 65534 and 65535.
    const std::uint16_t edges[] = {0, 1, static_cast<std::uint16_t>(m / 2 + 1), static_cast<std::uint16_t>(m - 1), m};
    const std::vector<std::uint16_t> values = sweep_values(f.bits);
    std::vector<std::vector<std::uint16_t>> pixels;
    if (f.encoding == DepthEncoding::Gray) {
        for (std::uint16_t d : values)
            for (std::uint16_t a : f.bits == 8 ? values : std::vector<std::uint16_t>(std::begin(edges), std::end(edges)))
                pixels.push_back({d, a});
        // All 16-bit pairs would be over four billion, so each half is swept in full while the
        // other is fixed: every depth at full alpha, then every alpha at a nonzero depth, which
        // includes the refused alpha of 0.
        if (f.bits == 16)
            for (std::uint32_t v = 0; v <= 65535; ++v) {
                pixels.push_back({static_cast<std::uint16_t>(v), 65535});
                pixels.push_back({1234, static_cast<std::uint16_t>(v)});
            }
        return pixels;
    }
    for (std::size_t channel = 0; channel < 4; ++channel)
        for (std::uint16_t v : values)
            for (std::uint16_t a : edges)
                for (std::uint16_t b : edges)
                    for (std::uint16_t c : edges) {
                        std::vector<std::uint16_t> p{a, b, c};
                        // The swept value goes in at its channel and pushes the others along:
                        // channel 0 gives (v, a, b, c) and channel 3, the alpha, gives (a, b, c,
                        // v).
                        p.insert(p.begin() + static_cast<std::ptrdiff_t>(channel), v);
                        pixels.push_back(p);
                    }
    if (f.encoding == DepthEncoding::RgbBands)
        for (std::uint32_t h = 0; h <= 3u * m; h += f.bits == 8 ? 1 : 97)
            for (std::uint16_t a : edges) {
                // Gives the part of height h that falls in the band starting at from, held between
                // 0 and m. At 8 bits a height of 300 gives the bands 255, 45 and 0. The comparison
                // comes before the subtraction because the values are unsigned and would wrap.
                const auto band = [&](std::uint32_t from) {
                    return static_cast<std::uint16_t>(std::min<std::uint32_t>(h > from ? h - from : 0, m));
                };
                pixels.push_back({band(0), band(m), band(2u * m), a});
            }
    return pixels;
}

TEST(MapDecoding, CanonicalDepthMatchesThePixelDecoder) {
    for (DepthEncoding e : {DepthEncoding::Gray, DepthEncoding::RgbBands, DepthEncoding::RgbPacked}) {
        for (std::uint8_t bits : {8, 16}) {
            const DepthFormat f = format(e, bits);
            SCOPED_TRACE(f.description());
            // Pixels the reference accepts go through in one buffer; each
            // refused one alone, for its message.
            Bytes accepted;
            std::vector<std::uint16_t> expected;
            std::size_t refused = 0;
            for (const std::vector<std::uint16_t>& samples : sweep_pixels(f)) {
                Bytes raw;
                for (std::uint16_t s : samples) {
                    if (bits == 16) raw.push_back(static_cast<std::uint8_t>(s >> 8));
                    raw.push_back(static_cast<std::uint8_t>(s));
                }
                // The single-pixel decoder serves as the reference that the bulk conversion has to
                // match, in values and in error text.
                const auto reference = f.decode_pixel(raw);
                // Colour under zero alpha is tested here separately, because a pixel the reference
                // decodes must still be refused for it. The alpha is the last sample, one byte at
                // 8 bits and two at 16, and is left out of the search.
                const bool transparent_colour =
                    reference && reference->second == 0 &&
                    std::any_of(raw.begin(), raw.end() - bits / 8, [](std::uint8_t b) { return b != 0; });
                if (reference && !transparent_colour) {
                    accepted.insert(accepted.end(), raw.begin(), raw.end());
                    expected.push_back(reference->first);
                    expected.push_back(reference->second);
                    continue;
                }
                ++refused;
                // A refused pixel put in the shared buffer would fail the whole conversion and
                // hide which pixel was at fault.
                const auto fast = canonical_depth(raw, f);
                ASSERT_FALSE(fast) << ::testing::PrintToString(samples);
                EXPECT_EQ(fast.error().kind, ExportErrorKind::Invalid);
                EXPECT_EQ(fast.error().message,
                          reference ? std::string("transparante depth heeft niet-nul gray") : reference.error());
            }
            // Converting all accepted pixels in one call also checks that results keep their order
            // and that no pixel affects its neighbours.
            const auto fast = canonical_depth(accepted, f);
            ASSERT_TRUE(fast) << fast.error().message;
            ASSERT_EQ(fast->size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ((*fast)[i], expected[i]) << "pixel " << i / 2 << (i % 2 ? " alpha" : " depth");
            // Guards the sweep itself: without one refused pixel the error comparison above would
            // never have run.
            EXPECT_GT(refused, 0u);
        }
    }
}

// The mismatches are in bit depth, in gray against RGBA and in a missing alpha channel. All
// samples are zero, so no content rule could be the cause of a refusal. The message names the
// format that was asked for, not the one found.
TEST(MapDecoding, DepthMustBeStoredInItsOwnFormat) {
    const DepthFormat gray16 = format(DepthEncoding::Gray, 16);
    const DepthFormat packed16 = format(DepthEncoding::RgbPacked, 16);
    const DepthFormat bands8 = format(DepthEncoding::RgbBands, 8);
    struct Case {
        Bytes png;
        DepthFormat format;
        const char* message;
    } cases[] = {
        {encode(Bytes(2, 0), 1, 1, 8, png::ColourType::GrayAlpha), gray16, "depth-map moet gray 16-bit zijn"},
        {encode(Bytes(4, 0), 1, 1, 8, png::ColourType::Rgba), packed16, "depth-map moet rgb_packed 16-bit zijn"},
        {encode(Bytes(2, 0), 1, 1, 8, png::ColourType::GrayAlpha), bands8, "depth-map moet rgb_bands 8-bit zijn"},
        {encode(Bytes(3, 0), 1, 1, 8, png::ColourType::Rgb), bands8, "depth-map moet rgb_bands 8-bit zijn"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_map_sized(c.png, kDepth, 1, 1, 256, c.format).error().message, c.message);
        EXPECT_EQ(decode_depth_native(c.png, 1, 1, 256, c.format).error().message, c.message);
    }
}

TEST(MapDecoding, DepthRoundTripsTheRenderersEncoder) {
    for (DepthEncoding e : {DepthEncoding::Gray, DepthEncoding::RgbBands, DepthEncoding::RgbPacked}) {
        for (std::uint8_t bits : {8, 16}) {
            const DepthFormat f = format(e, bits);
            std::vector<production::DepthSample> samples;
            // The encoder stores depth 0 where nothing covers the pixel.
            for (int i = 0; i < 12; ++i) samples.push_back({i % 3 == 0 ? 0.0 : i / 11.0, i % 3 == 0 ? 0.0 : 1.0});
            Result<Bytes> png = production::encode_depth_png_fmt(4, 3, samples, f);
            ASSERT_TRUE(png);
            auto map = decode_map_sized(*png, kDepth, 4, 3, 256, f);
            ASSERT_TRUE(map) << map.error().message;
            const auto& depth = std::get<Depth16Image>(*map);
            ASSERT_EQ(depth.samples.size(), 24u);
            for (int i = 0; i < 12; ++i) {
                // The expected value is made by encoding the same sample alone and decoding it
                // again, so the rounding of the format is in both sides and the comparison can be
                // exact.
                const Bytes one = [&] { Bytes b; f.encode_pixel(samples[i].t, samples[i].alpha, b); return b; }();
                const auto expected = *f.decode_pixel(one);
                EXPECT_EQ(depth.samples[2 * i], expected.first);
                EXPECT_EQ(depth.samples[2 * i + 1], expected.second);
            }
        }
    }
}

TEST(MapDecoding, DepthDisplayShowsStoredValues) {
    const DepthFormat gray16 = format(DepthEncoding::Gray, 16);
    // Samples of 16 bits are brought down to 8 for display: 32768 shows as 128, and further down
    // 257 shows as 1 and 128 as 0. A gray depth is repeated over the three colour channels.
    EXPECT_EQ(depth_display_rgba(depth_pixel(gray16, {32768, 65535}), gray16), (Bytes{128, 128, 128, 255}));
    EXPECT_EQ(depth_display_rgba(Bytes{7, 200}, kGray8), (Bytes{7, 7, 7, 200}));
    const DepthFormat packed8 = format(DepthEncoding::RgbPacked, 8);
    // RGB encodings are shown as their stored channels and are not first turned into a depth, so
    // packed (1, 2, 3) stays (1, 2, 3).
    EXPECT_EQ(depth_display_rgba(Bytes{1, 2, 3, 255}, packed8), (Bytes{1, 2, 3, 255}));
    const DepthFormat bands16 = format(DepthEncoding::RgbBands, 16);
    EXPECT_EQ(depth_display_rgba(depth_pixel(bands16, {65535, 257, 0, 128}), bands16), (Bytes{255, 1, 0, 0}));
    // Only whole pixels count.
    EXPECT_EQ(depth_display_rgba(Bytes{9, 9, 9}, kGray8), (Bytes{9, 9, 9, 9}));
    EXPECT_TRUE(depth_display_rgba(Bytes{}, packed8).empty());
    EXPECT_TRUE(canonical_depth(Bytes{}, packed8)->empty());
    // Three bytes hold one whole gray pixel of two bytes; the odd byte is dropped without an
    // error, leaving one depth and one alpha sample.
    EXPECT_EQ(canonical_depth(Bytes{255, 255, 1}, kGray8)->size(), 2u);
}

TEST(MapDecoding, DamagedPngsAreRefusedNeverCrash) {
    // Every prefix that cuts into the header or the compressed image data
    // (whose own checksum the decoder verifies); what follows it, the last
    // chunk's CRC and the IEND chunk, carries no pixel.
    const Bytes valid = rgba_png(8, 8, {128, 128, 255, 255});
    // The 16 bytes left out are the image data's CRC (4) and the IEND chunk (12), so the longest
    // prefix tried still lacks the last byte of the compressed data. Adding to n, not subtracting
    // from the size, keeps the unsigned arithmetic from wrapping.
    for (std::size_t n = 0; n + 16 < valid.size(); ++n) {
        const Bytes prefix(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
        auto r = decode_map_sized(prefix, kNormal, 8, 8, 256, kGray8);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind, ExportErrorKind::Invalid) << n;
        const bool header = r.error().message.starts_with("PNG header: ");
        const bool data = r.error().message.starts_with("PNG data: ");
        EXPECT_TRUE(header || data) << n << ": " << r.error().message;
    }
    // One bit is flipped in each byte in turn. In a chunk type that bit is the letter case, which
    // in PNG carries meaning. Whether a given flip is refused is left open, so the result is
    // dropped and the test asks only that the call returns.
    for (std::size_t i = 0; i < valid.size(); ++i) {
        Bytes flipped = valid;
        flipped[i] ^= 0x20;
        (void)decode_map_sized(flipped, kNormal, 8, 8, 256, kGray8);
    }
    const DepthFormat gray16 = format(DepthEncoding::Gray, 16);
    // A 4 x 4 image of 4 bytes per pixel, all zero: transparent gray without depth, which is
    // valid, so a refusal must come from the cut.
    const Bytes depth = depth_png(gray16, Bytes(4 * 4 * 4, 0), 4, 4);
    for (std::size_t n = 0; n + 16 < depth.size(); ++n) {
        const Bytes prefix(depth.begin(), depth.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(decode_map_sized(prefix, kDepth, 4, 4, 256, gray16)) << n;
    }
}

// A map checked from bytes handed over as they are written passes and fails
// exactly as the same bytes checked whole; every prefix of a map fails.
TEST(MapDecoding, AStreamIsCheckedAsItsWholeBytesAre) {
    const DepthFormat gray16 = format(DepthEncoding::Gray, 16);
    const DepthFormat bands8 = format(DepthEncoding::RgbBands, 8);
    const Bytes valid_normal = rgba_png(8, 8, {128, 128, 255, 255});
    // The bad pixel is the last of 64, so a streaming check that stopped before the end of the
    // image would wrongly pass it.
    Bytes bad_normal_raw;
    for (int i = 0; i < 63; ++i) bad_normal_raw.insert(bad_normal_raw.end(), {128, 128, 255, 255});
    bad_normal_raw.insert(bad_normal_raw.end(), {128, 128, 128, 255});
    struct Case {
        const char* what;
        Bytes png;
        std::uint8_t kind;
        std::uint32_t width, height;
        DepthFormat format;
    } cases[] = {
        {"diffuse", rgba_png(8, 8, {200, 10, 11, 255}), kDiffuse, 8, 8, kGray8},
        {"normal", valid_normal, kNormal, 8, 8, kGray8},
        {"normal too short in its last pixel", encode(bad_normal_raw, 8, 8, 8, png::ColourType::Rgba), kNormal, 8, 8,
         kGray8},
        {"specular channels apart", rgba_png(8, 8, {10, 11, 10, 255}), kSpecular, 8, 8, kGray8},
        {"other size", valid_normal, kNormal, 8, 4, kGray8},
        {"16-bit colour", encode(Bytes(2 * 2 * 8, 0), 2, 2, 16, png::ColourType::Rgba), kDiffuse, 2, 2, kGray8},
        {"depth", depth_png(gray16, depth_pixel(gray16, {32768, 65535, 0, 0, 1, 65535, 9, 65535}), 2, 2), kDepth, 2,
         2, gray16},
        {"depth with grey under no alpha", depth_png(gray16, depth_pixel(gray16, {0, 0, 1, 0, 0, 0, 0, 0}), 2, 2),
         kDepth, 2, 2, gray16},
        {"depth bands", depth_png(bands8, depth_pixel(bands8, {255, 255, 0, 255}), 1, 1), kDepth, 1, 1, bands8},
        {"depth in another format", depth_png(gray16, Bytes(2 * 2 * 4, 0), 2, 2), kDepth, 2, 2, bands8},
    };
    // Handed over in pieces of 7 bytes at most, as a writer gives them.
    const auto stream_of = [](const Bytes& bytes) {
        // The source holds a reference to the bytes, which must outlive it, and its own read
        // position, which carries over between calls. It can be read through once; another check
        // needs a new source.
        return [&bytes, at = std::size_t{0}](std::span<std::uint8_t> into) mutable {
            for (std::size_t filled = 0; filled < into.size();) {
                // Inside the loop there is always room left, so n is 0 only when the bytes have
                // run out. The request then fails as a whole, even if part of the buffer was
                // already filled.
                const std::size_t n = std::min({into.size() - filled, bytes.size() - at, std::size_t{7}});
                if (n == 0) return false;
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin() + filled);
                at += n;
                filled += n;
            }
            return true;
        };
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const png::ByteSource source = stream_of(c.png);
        ExportResult<void> whole = check_map_sized(c.png, c.kind, c.width, c.height, 256, c.format);
        ExportResult<void> streamed = check_map_stream(source, c.kind, c.width, c.height, 256, c.format);
        // Stops at a disagreement, so that the errors compared below are taken when both checks
        // have failed.
        ASSERT_EQ(static_cast<bool>(streamed), static_cast<bool>(whole));
        if (!whole) {
            EXPECT_EQ(streamed.error().message, whole.error().message);
        }
    }
    // The bound is the one used for cut files above. Here the source runs dry in the middle of a
    // map, as when a writer stops early, and that must count as a failure.
    for (std::size_t n = 0; n + 16 < valid_normal.size(); ++n) {
        const Bytes prefix(valid_normal.begin(), valid_normal.begin() + static_cast<std::ptrdiff_t>(n));
        const png::ByteSource source = stream_of(prefix);
        EXPECT_FALSE(check_map_stream(source, kNormal, 8, 8, 256, kGray8)) << n;
    }
}

TEST(MapDecoding, HostileChunkSizesStopAtTheMemoryLimit) {
    // A chunk that claims 100 MiB, above the 64 MiB limit of a small map.
    const Bytes png = with_chunk_after_header(rgba_png(2, 2, {0, 0, 0, 0}), "tEXt", Bytes{}, 100u << 20);
    auto r = decode_map_sized(png, kDiffuse, 2, 2, 256, kGray8);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("PNG header: ")) << r.error().message;
}

}  // namespace
}  // namespace vtr::export_set
