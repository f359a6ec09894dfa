/*
 * Checks how export-set layers are matched, stacked by depth and relit. Compatibility keys are
 * compared first, then small synthetic layers go through compose, and its maps go through relight
 * or the combined calls. The helpers build uniform layers, overwrite single pixels and turn a
 * light angle into a Lighting, so a test can state its expected winner or byte directly. Relit
 * bytes are held against the lighting formulas written out again here, in single precision for
 * exact equality over many inputs and in double for one special case. The last tests cover reuse
 * of output buffers across frames and the sRGB decoding table that the single-precision reference
 * reads.
 */
#include "exportset/compositor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

namespace vtr::compositor {
namespace {

// ---- Keys ---------------------------------------------------------------------------

CompatKey base_key() {
    // The reference key that the cases alter. It holds two clips, so a case can change the second
    // one or drop it and still leave a non-empty list.
    CompatKey k;
    k.project_id = "p-1";
    k.sex = "male";
    k.body_model_sha256 = std::string(64, 'a');
    k.cell_size = {32, 32};
    k.fps = 8;
    k.framing.pivot_y_milli = 1000;
    k.near = 8.5f;
    k.far = 11.5f;
    k.clips = {{"clip000-walk", 4}, {"clip001-run", 6}};
    return k;
}

// Folds the result into one string, "ok" or the error message, so that a table can hold both
// outcomes. The error kind is checked on the way: an empty list must give NoLayers, any other
// refusal Incompatible.
std::string key_error(std::vector<CompatKey> keys) {
    const auto r = assert_compatible_keys(keys);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind, keys.empty() ? ComposeErrorKind::NoLayers : ComposeErrorKind::Incompatible);
    return r.error().message;
}

// Changes one property at a time in a copy of the base key and expects the message for that
// property. The messages are compared literally, so rewording one in the compositor breaks the
// matching row here.
TEST(CompatKeys, EachFieldDifferenceNamesItself) {
    struct Case {
        const char* what;
        void (*change)(CompatKey&);
        const char* message;
    };
    // The NaN row matters because NaN makes ordered comparisons false: a check of the form
    // "difference greater than tolerance" would accept it. The last row changes fps and clips
    // together, and only the fps message may come back.
    const Case cases[] = {
        {"project", [](CompatKey& k) { k.project_id = "p-2"; }, "project.id verschilt tussen exportsets"},
        {"sex", [](CompatKey& k) { k.sex = "female"; }, "geslacht verschilt tussen exportsets"},
        {"body", [](CompatKey& k) { k.body_model_sha256[0] = 'b'; }, "body_model fingerprint verschilt"},
        {"cell height", [](CompatKey& k) { k.cell_size[1] = 64; }, "target-resolutie verschilt"},
        {"fps", [](CompatKey& k) { k.fps = 12; }, "fps verschilt"},
        {"pivot absent", [](CompatKey& k) { k.framing.pivot_y_milli.reset(); }, "framing verschilt"},
        {"depth range", [](CompatKey& k) { k.framing.depth_range_milli = 3000; }, "framing verschilt"},
        {"far", [](CompatKey& k) { k.far = 11.6f; }, "near/far verschilt"},
        {"near NaN", [](CompatKey& k) { k.near = std::nanf(""); }, "near/far verschilt"},
        {"near within epsilon", [](CompatKey& k) { k.near += 1.0e-7f; }, "ok"},
        {"frame count", [](CompatKey& k) { k.clips[1].second = 7; }, "clip-inventaris verschilt"},
        {"clip token", [](CompatKey& k) { k.clips[0].first = "clip000-idle"; }, "clip-inventaris verschilt"},
        {"clip missing", [](CompatKey& k) { k.clips.pop_back(); }, "clip-inventaris verschilt"},
        // The first differing field in check order decides.
        {"fps and clips", [](CompatKey& k) { k.fps = 1; k.clips.clear(); }, "fps verschilt"},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps changes from piling up; otherwise a later row would report
        // an earlier row's field.
        CompatKey other = base_key();
        c.change(other);
        EXPECT_EQ(key_error({base_key(), other}), c.message) << c.what;
    }
}

TEST(CompatKeys, EveryKeyIsComparedWithTheFirst) {
    EXPECT_EQ(key_error({}), kNoLayersMessage);
    EXPECT_EQ(key_error({base_key()}), "ok");
    CompatKey third = base_key();
    third.fps = 24;
    // The differing key stands last, behind one that matches, so a check that stops after the
    // first pair would wrongly answer "ok".
    EXPECT_EQ(key_error({base_key(), base_key(), third}), "fps verschilt");
}

// Gives the source fields distinct values, so that a swapped or wrongly chosen field shows up in
// the comparisons below.
TEST(CompatKeys, FromVtdaCopiesTheIdentityPlanes) {
    export_set::Vtda v;
    v.project.id = "p-9";
    v.sex = "female";
    v.identity.body_model_sha256 = "abc";
    v.identity.near = 9.0f;
    v.identity.far = 11.0f;
    v.depth_near = 1.0f;  // the top-level planes are not part of the key
    v.depth_far = 2.0f;
    v.cell_width = 16;
    v.cell_height = 24;
    v.fps = 12;
    v.clips.resize(1);
    v.clips[0].token = "clip000-a";
    // Differs from the token on purpose: the key pairs the token with the frame count, and a key
    // built from the name would fail the last check.
    v.clips[0].name = "A";
    v.clips[0].frame_count = 3;
    const CompatKey k = CompatKey::from_vtda(v);
    EXPECT_EQ(k.project_id, "p-9");
    EXPECT_EQ(k.sex, "female");
    EXPECT_EQ(k.body_model_sha256, "abc");
    // The order is width, then height; the unequal sizes 16 and 24 would expose a swap.
    EXPECT_EQ(k.cell_size, (std::array<std::uint32_t, 2>{16, 24}));
    EXPECT_EQ(k.fps, 12u);
    EXPECT_EQ(k.near, 9.0f);
    EXPECT_EQ(k.far, 11.0f);
    ASSERT_EQ(k.clips.size(), 1u);
    EXPECT_EQ(k.clips[0], (std::pair<std::string, std::uint32_t>{"clip000-a", 3}));
}

// ---- Layers --------------------------------------------------------------------------

struct Px {
    // One pixel across the maps of a layer. The defaults describe a covered pixel: diffuse alpha
    // and depth alpha are both non-zero, and the normal bytes 128, 128, 255 decode to almost
    // exactly (0, 0, 1), towards the viewer.
    std::array<std::uint8_t, 4> diffuse{200, 100, 50, 255};
    std::array<std::uint8_t, 4> normal{128, 128, 255, 255};
    std::uint8_t specular = 0;
    // Smaller depth is nearer. The default lies mid-range, so tests can place another layer in
    // front (100) or behind (40000).
    std::uint16_t depth = 30000;
    std::uint16_t depth_alpha = 65535;
};

// A w x h layer filled with one pixel, with a depth display picture.
LayerMaps layer(std::string name, std::uint32_t w, std::uint32_t h, const Px& px = {}) {
    LayerMaps l;
    l.name = std::move(name);
    l.width = w;
    l.height = h;
    const std::size_t n = std::size_t{w} * h;
    for (std::size_t p = 0; p < n; ++p) {
        l.diffuse.insert(l.diffuse.end(), px.diffuse.begin(), px.diffuse.end());
        l.normal.insert(l.normal.end(), px.normal.begin(), px.normal.end());
        // Specular is stored as four bytes per pixel, with the same value in the three colour
        // channels and a full alpha.
        l.specular.insert(l.specular.end(), {px.specular, px.specular, px.specular, 255});
        // Depth holds two 16-bit values per pixel, depth and its alpha, so its index is p * 2
        // where the byte maps use p * 4.
        l.depth.insert(l.depth.end(), {px.depth, px.depth_alpha});
    }
    // The display picture is filled with the length of the name, 4 for "body" and 3 for "hat".
    // That byte tells which layer a composed display pixel came from, so layers told apart this
    // way need names of different lengths.
    l.depth_display = std::vector<std::uint8_t>(n * 4, static_cast<std::uint8_t>(l.name.size()));
    return l;
}

// Overwrites pixel p, counted row by row, in diffuse, normal, specular and depth. The display
// picture keeps its fill, and p is not range-checked, so it must be below width * height.
void set(LayerMaps& l, std::size_t p, const Px& px) {
    std::copy(px.diffuse.begin(), px.diffuse.end(), l.diffuse.begin() + p * 4);
    std::copy(px.normal.begin(), px.normal.end(), l.normal.begin() + p * 4);
    l.specular[p * 4] = l.specular[p * 4 + 1] = l.specular[p * 4 + 2] = px.specular;
    l.depth[p * 2] = px.depth;
    l.depth[p * 2 + 1] = px.depth_alpha;
}

// A covered pixel at the given depth. The red value serves as a marker for the layer that supplied
// the colour.
Px at_depth(std::uint16_t depth, std::uint8_t red = 10) {
    Px px;
    px.depth = depth;
    px.diffuse = {red, 0, 0, 255};
    return px;
}

// Pins the depth rule at its boundary: a later layer takes the pixel only if its depth plus one is
// still below the current depth. With the body at 30000, a hat at 29999 gives 30000, no win; at
// 29998 it gives 29999 and wins.
TEST(Compose, NearerLayerWinsByAtLeastTwoDepthUnits) {
    // Pixel by pixel: body depth, hat depth, expected winner.
    struct Case {
        std::uint16_t body, hat;
        std::uint8_t winner;
    };
    const Case cases[] = {
        {30000, 30000, 0},  // equal depth: the body keeps the pixel
        {30000, 29999, 0},  // one unit nearer is still a tie
        {30000, 29998, 1},  // two units nearer wins
        {30000, 30001, 0},  // behind the body: occluded
        {65535, 65535, 0},
        {100, 65535, 0},    // 65535 + 1 saturates and never wins
        {65535, 65533, 1},
        {1, 0, 0},
        {2, 0, 1},
    };
    // One row with one pixel per case, so a single composition decides the whole table, each pixel
    // on its own.
    const std::uint32_t n = std::size(cases);
    LayerMaps body = layer("body", n, 1);
    LayerMaps hat = layer("hat", n, 1);
    for (std::uint32_t p = 0; p < n; ++p) {
        set(body, p, at_depth(cases[p].body, 1));
        set(hat, p, at_depth(cases[p].hat, 2));
    }
    // Order matters: the position in the vector is the index written to winner, so body is 0 and
    // hat is 1, and a tie stays with the earlier layer.
    const auto out = compose(std::vector{body, hat});
    ASSERT_TRUE(out) << out.error().message;
    for (std::uint32_t p = 0; p < n; ++p) {
        const LayerMaps& won = cases[p].winner == 0 ? body : hat;
        EXPECT_EQ(out->winner[p], cases[p].winner) << p;
        EXPECT_EQ(out->diffuse[p * 4], won.diffuse[p * 4]) << p;
        EXPECT_EQ(out->depth[p * 2], won.depth[p * 2]) << p;
        // Compares with the name length that layer() wrote into the display picture, which shows
        // that this map follows the same winner as the others.
        EXPECT_EQ((*out->depth_display)[p * 4], won.name.size()) << p;
    }
}

// A layer covers a pixel only if both its diffuse alpha and its depth alpha are non-zero. The four
// pixels take away one alpha from the hat, from the body, or from both layers.
TEST(Compose, OnlyPixelsWithBothAlphasCover) {
    LayerMaps body = layer("body", 4, 1);
    // At depth 100 the hat lies well in front of the body at 30000, so wherever the body wins, the
    // hat's missing alpha is the reason and not its depth.
    LayerMaps hat = layer("hat", 4, 1, at_depth(100));
    Px no_depth_alpha = at_depth(100);
    no_depth_alpha.depth_alpha = 0;
    Px no_diffuse_alpha = at_depth(100);
    no_diffuse_alpha.diffuse[3] = 0;
    set(hat, 0, no_depth_alpha);    // the body shows through
    set(hat, 1, no_diffuse_alpha);  // the body shows through
    set(body, 2, no_depth_alpha);   // only the hat covers
    set(body, 3, no_diffuse_alpha);
    set(hat, 3, no_diffuse_alpha);  // nobody covers
    const auto out = compose(std::vector{body, hat});
    ASSERT_TRUE(out);
    // 255 in winner marks a pixel that no layer covers; it is not a layer index.
    EXPECT_EQ(out->winner, (std::vector<std::uint8_t>{0, 0, 1, 255}));
    // An uncovered pixel is zeros everywhere.
    for (const auto* buf : {&out->diffuse, &out->normal, &out->specular, &*out->depth_display})
        EXPECT_EQ((std::vector<std::uint8_t>(buf->begin() + 12, buf->end())), std::vector<std::uint8_t>(4, 0));
    // Pixel 3 starts at element 6 here, since depth has two values per pixel; in the byte maps
    // above it starts at byte 12.
    EXPECT_EQ(out->depth[6], 0);
    EXPECT_EQ(out->depth[7], 0);
}

// The display picture is optional. If one layer lacks it, or has one of the wrong size,
// composition still succeeds and the result simply has none.
TEST(Compose, DepthDisplayOnlyWhenEveryLayerHasOne) {
    LayerMaps body = layer("body", 2, 2);
    LayerMaps hat = layer("hat", 2, 2);
    // Leaves 15 of the 16 bytes that a 2 x 2 picture needs. Unlike a short diffuse or depth map,
    // this is not an error.
    hat.depth_display->pop_back();
    const auto wrong = compose(std::vector{body, hat});
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->depth_display);
    hat.depth_display.reset();
    EXPECT_FALSE(compose(std::vector{body, hat})->depth_display);
    EXPECT_TRUE(compose(std::vector{body})->depth_display);
}

// Checks both the refusals and their precedence, using inputs that break two rules at once: the
// zero-wide case also has unequal sizes, and one case has both too many layers and a broken first
// layer.
TEST(Compose, RefusesBrokenInputInOrder) {
    struct Case {
        const char* what;
        std::vector<LayerMaps> layers;
        ComposeErrorKind kind;
        std::string message;
    };
    LayerMaps short_depth = layer("hat", 2, 2);
    // Leaves 7 depth values where 2 x 2 pixels need 8.
    short_depth.depth.pop_back();
    LayerMaps short_normal = layer("body", 2, 2);
    // 12 bytes cover three pixels, while 2 x 2 needs 16.
    short_normal.normal.resize(12);
    std::vector<Case> cases;
    cases.push_back({"none", {}, ComposeErrorKind::NoLayers, std::string(kNoLayersMessage)});
    cases.push_back({"zero wide", {layer("body", 0, 3), layer("hat", 5, 5)}, ComposeErrorKind::Dimensions,
                     "lege afmetingen"});
    cases.push_back({"other size", {layer("body", 2, 2), layer("hat", 2, 3)}, ComposeErrorKind::Dimensions,
                     "laag 1 ('hat') heeft andere afmetingen"});
    cases.push_back({"short depth", {layer("body", 2, 2), short_depth}, ComposeErrorKind::Buffers,
                     "laag 1 ('hat') heeft inconsistente buffers"});
    // An empty message marks the case that must succeed; its error kind is then not looked at.
    // With 255 layers the indices run from 0 to 254, which leaves 255 free for uncovered pixels.
    cases.push_back({"255 layers", std::vector<LayerMaps>(255, layer("x", 1, 1)), ComposeErrorKind::Buffers, ""});
    cases.push_back({"256 layers", std::vector<LayerMaps>(256, layer("x", 1, 1)), ComposeErrorKind::Buffers,
                     "maximaal 255 lagen voor winner-index"});
    // Too many layers and a broken layer 0 together: the buffer message must win, so the layers
    // are checked before the count limit.
    std::vector<LayerMaps> many(256, layer("x", 2, 2));
    many[0] = short_normal;
    cases.push_back({"256 layers, first broken", many, ComposeErrorKind::Buffers,
                     "laag 0 ('body') heeft inconsistente buffers"});
    // Sizes whose byte count wraps around 64 bits must not pass with empty buffers.
    LayerMaps huge;
    // 2^31 by 2^31 is 2^62 pixels, and at four bytes each that is 2^64, which becomes 0 in 64-bit
    // arithmetic and would equal the size of the empty diffuse buffer.
    huge.width = huge.height = 0x80000000u;
    cases.push_back({"wrapping size", {huge}, ComposeErrorKind::Buffers,
                     "laag 0 ('') heeft inconsistente buffers"});
    for (const Case& c : cases) {
        const auto out = compose(c.layers);
        if (c.message.empty()) {
            ASSERT_TRUE(out) << c.what;
            // The layers are identical, so every later one ties and the first keeps the pixel.
            EXPECT_EQ(out->winner[0], 0) << c.what;
            continue;
        }
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().kind, c.kind) << c.what;
        EXPECT_EQ(out.error().message, c.message) << c.what;
    }
}

// ---- Relighting ------------------------------------------------------------------------

// The lit byte by the relight formulas, worked in double precision.
int expected_byte(double albedo_linear, double n_dot_l, double spec, double n_dot_h, double ambient = 0.15,
                  double diffuse = 0.75, double strength = 0.4, double power = 32) {
    // Takes a linear albedo, not a byte, and cosines that may be negative; clamping them at 0
    // removes diffuse light and highlight from surfaces that face away.
    const double d = std::max(n_dot_l, 0.0);
    const double h = spec * std::pow(std::max(n_dot_h, 0.0), power) * strength;
    const double v = std::clamp(albedo_linear * ambient + albedo_linear * d * diffuse + h, 0.0, 1.0);
    // sRGB encoding: linear near black, a power curve above. The sum is clamped to 0..1 first, so
    // the result lies between 0 and 255.
    const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(e * 255));
}

// Azimuth turns from the viewer axis (+z) towards +x and elevation rises towards +y, so (0, 0) is
// a light from the viewer and (45, 0) is about (0.71, 0, 0.71). The direction has unit length by
// construction.
Lighting preview_light(float azimuth_deg, float elevation_deg) {
    const float a = azimuth_deg * 3.14159265f / 180.0f;
    const float e = elevation_deg * 3.14159265f / 180.0f;
    return {{std::sin(a) * std::cos(e), std::sin(e), std::cos(e) * std::cos(a)}, 0.15f, 0.75f, 0.4f, 32.0f};
}

// Relights a stack of one layer, so no other layer can take a pixel and the picture depends only
// on this layer's maps and the light.
FrameImage lit(const LayerMaps& l, const Lighting& light) {
    auto out = compose_and_relight(std::vector{l}, light);
    EXPECT_TRUE(out) << out.error().message;
    return std::move(out->second);
}

// The lit channel byte by the relight formulas, step by step in single
// precision as they are written: a one-step error of the sRGB encoding shows.
std::uint8_t reference_byte(std::uint8_t albedo_byte, const std::array<std::uint8_t, 4>& normal, std::uint8_t shine,
                            const Lighting& light) {
    using V = std::array<float, 3>;
    const auto dot = [](const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    // Vectors too short to normalise become (0, 0, 1), towards the viewer. This avoids a division
    // by zero for a zero light direction and for a half vector that cancels out.
    const auto unit_or_z = [&](const V& v) {
        const float length = std::sqrt(dot(v, v));
        return length > 1e-10f ? V{v[0] / length, v[1] / length, v[2] / length} : V{0, 0, 1};
    };
    const V l = unit_or_z({light.light_dir[0], light.light_dir[1], light.light_dir[2]});
    // The half vector between the light and the viewer, who is fixed at (0, 0, 1); adding 1 to z
    // is adding the view direction.
    const V h = unit_or_z({l[0], l[1], l[2] + 1.0f});
    const V n = unit_or_z({normal[0] / 255.0f * 2.0f - 1.0f, normal[1] / 255.0f * 2.0f - 1.0f,
                           normal[2] / 255.0f * 2.0f - 1.0f});
    const float d = std::max(dot(n, l), 0.0f);
    const float s = std::max(dot(n, h), 0.0f);
    // The exponent is held at 1 or more. The highlight is not multiplied by the albedo, so a black
    // pixel with shine can still light up.
    const float highlight = shine / 255.0f * std::pow(s, std::max(light.power, 1.0f)) * light.specular;
    // Reads the compositor's own decoding table, so an error in the table would not show in this
    // comparison; the table has its own test at the end.
    const float c = linear_srgb::LUT()[albedo_byte];
    // Keep the grouping of the products: float arithmetic is not associative, and a different
    // order can change the last bit and with it the rounded byte that the test compares exactly.
    const float v = std::clamp(c * light.ambient + c * (d * light.diffuse) + highlight, 0.0f, 1.0f);
    const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
    return static_cast<std::uint8_t>(std::clamp(std::round(e * 255.0f), 0.0f, 255.0f));
}

TEST(Relight, MatchesTheLightingFormulas) {
    // Every diffuse byte in three rows: grey facing the viewer without shine;
    // grey tilted 45 degrees to the right (x) with full shine; coloured, with
    // normals and shine that vary along the row.
    LayerMaps l = layer("body", 256, 3);
    // The rows start at pixels 0, 256 and 512, and the column is the diffuse byte, so a failing
    // pixel number gives both the row and the byte.
    for (std::size_t g = 0; g < 256; ++g) {
        const auto b = static_cast<std::uint8_t>(g);
        Px facing;
        // Alpha 200 instead of 255 shows that alpha is copied unchanged and does not scale the
        // colour.
        facing.diffuse = {b, b, b, 200};
        facing.normal = {128, 128, 255, 255};
        set(l, g, facing);
        Px tilted;
        tilted.diffuse = {b, b, b, 255};
        tilted.normal = {218, 128, 218, 255};  // ~(0.71, 0, 0.71)
        tilted.specular = 255;
        set(l, 256 + g, tilted);
        Px varied;
        varied.diffuse = {b, static_cast<std::uint8_t>(255 - b), static_cast<std::uint8_t>(b / 2), 255};
        varied.normal = {b, static_cast<std::uint8_t>(64 + b / 2), 255, 255};
        varied.specular = b;
        set(l, 512 + g, varied);
    }
    // The angles include lights exactly to the side, where the diffuse term of a surface facing
    // the viewer drops to about zero.
    for (float elevation : {0.0f, 30.0f}) {
        for (float azimuth : {-90.0f, -45.0f, 0.0f, 45.0f, 90.0f}) {
            SCOPED_TRACE(::testing::Message() << "azimuth " << azimuth << ", elevation " << elevation);
            const Lighting light = preview_light(azimuth, elevation);
            const FrameImage img = lit(l, light);
            ASSERT_EQ(img.bytes.size(), 256u * 3u * 4u);
            // Must match to the byte, without tolerance. The assertion stops at the first
            // mismatch, which keeps a systematic error from printing thousands of lines.
            for (std::size_t p = 0; p < 256 * 3; ++p) {
                for (std::size_t c = 0; c < 3; ++c) {
                    ASSERT_EQ(img.bytes[p * 4 + c],
                              reference_byte(l.diffuse[p * 4 + c], {l.normal[p * 4], l.normal[p * 4 + 1], l.normal[p * 4 + 2], 255},
                                             l.specular[p * 4], light))
                        << "pixel " << p << " channel " << c;
                }
                ASSERT_EQ(img.bytes[p * 4 + 3], l.diffuse[p * 4 + 3]) << "alpha passes through, pixel " << p;
            }
        }
    }
    // The highlight follows the light: the right-facing pixel is brightest lit from the right.
    EXPECT_GT(lit(l, preview_light(45, 0)).bytes[(256 + 255) * 4], lit(l, preview_light(-45, 0)).bytes[(256 + 255) * 4]);
    // This is the white pixel of the tilted row. With the light at (45, 0), N.L is about 1 and the
    // diffuse part about 0.75; at (90, 60) N.L is about 0.36 and that part about 0.27.
    EXPECT_GT(lit(l, preview_light(45, 0)).bytes[(256 + 255) * 4], lit(l, preview_light(90, 60)).bytes[(256 + 255) * 4]);
}

TEST(Relight, DegenerateLightsAndNormals) {
    LayerMaps l = layer("body", 2, 1);
    Px zero_normal;  // (0, 0, 0) decodes to (-1, -1, -1)/sqrt(3): facing away, ambient only
    zero_normal.normal = {0, 0, 0, 255};
    zero_normal.diffuse = {255, 255, 255, 255};
    set(l, 1, zero_normal);
    const Lighting towards = {{0, 0, 1}, 0.15f, 0.75f, 0.4f, 32};
    Lighting none = towards;
    none.light_dir = {0, 0, 0};
    // A zero direction must act exactly like a light from the viewer, the fallback for vectors
    // that cannot be normalised.
    EXPECT_EQ(lit(l, none).bytes, lit(l, towards).bytes);
    Lighting behind = towards;
    behind.light_dir = {0, 0, -1};  // L + V is zero: H falls back to (0, 0, 1)
    // Byte 4 is the red channel of the second pixel. Its normal faces away from the viewer and so
    // towards this light: N.L is about 0.58, giving 0.15 + 0.75 * 0.58, about 0.58, before
    // encoding. Without shine the highlight adds nothing.
    EXPECT_EQ(lit(l, behind).bytes[4], expected_byte(1.0, 1 / std::sqrt(3.0), 0, -1 / std::sqrt(3.0)));
    // Non-finite factors and exponents still give defined bytes.
    Lighting hostile = towards;
    hostile.light_dir = {std::numeric_limits<float>::infinity(), 0, 0};
    hostile.ambient = std::nanf("");
    hostile.power = std::nanf("");
    // A NaN ambient makes every sum NaN, which clamps to 0: black, alpha kept.
    const FrameImage img = lit(l, hostile);
    EXPECT_EQ(img.bytes, (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255}));
}

TEST(Relight, RefusesMismatchedBuffersAndSkipsUncoveredPixels) {
    auto composed = compose(std::vector{layer("body", 2, 2)});
    ASSERT_TRUE(composed);
    ComposedMaps maps = *composed;
    maps.winner[1] = 255;  // not covered: stays transparent whatever the maps say
    const FrameImage img = *relight(maps, preview_light(25, 35));
    EXPECT_EQ((std::vector<std::uint8_t>(img.bytes.begin() + 4, img.bytes.begin() + 8)),
              std::vector<std::uint8_t>(4, 0));
    // The covered first pixel must still be lit; otherwise an all-zero picture would pass the
    // check above.
    EXPECT_NE(img.bytes[0], 0);
    // The pointers only select which buffer to shorten. The change is made to a fresh copy, so
    // each round has exactly one buffer of the wrong size.
    for (auto* buf : {&maps.normal, &maps.specular, &maps.winner}) {
        ComposedMaps broken = maps;
        auto& b = buf == &maps.normal ? broken.normal : buf == &maps.specular ? broken.specular : broken.winner;
        b.pop_back();
        const auto r = relight(broken, preview_light(0, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ComposeErrorKind::Buffers);
        EXPECT_EQ(r.error().message, "composed buffers passen niet bij afmetingen");
    }
    // A refusal by the composition step must come out of the combined call; an empty stack has
    // nothing to relight.
    EXPECT_FALSE(compose_and_relight({}, preview_light(0, 0)));
}

TEST(ComposeAndRelight, ReusedBuffersGiveTheFreshResult) {
    // A sequence of compositions into the same buffers: larger, smaller, with
    // and without display pictures, and a refused one in between; each must
    // equal the composition into fresh buffers.
    LayerMaps body = layer("body", 3, 2);
    // At 20000 the hat lies in front of the body, except at pixel 4, which is put behind it, so
    // the composed result mixes both layers.
    LayerMaps hat = layer("hat", 3, 2, at_depth(20000, 90));
    set(hat, 4, at_depth(40000));
    LayerMaps big = layer("body", 5, 4, at_depth(100, 7));
    LayerMaps bare = hat;
    // Follows a frame that has a display picture, so a stale one left in the reused maps would
    // differ from the fresh result.
    bare.depth_display.reset();
    // 2 x 2 against the body's 3 x 2, so this frame is refused and tests that the buffers stay as
    // they were.
    LayerMaps other_size = layer("cape", 2, 2);
    const std::vector<std::vector<LayerMaps>> frames{
        {big}, {body, hat}, {body, bare}, {body, other_size}, {body, hat}, {big, layer("hat", 5, 4)}};
    const Lighting light = preview_light(40, 20);

    ComposedMaps maps;
    FrameImage picture;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto fresh = compose_and_relight(frames[i], light);
        // Copies taken before the call, needed to prove that a refusal changed nothing.
        const ComposedMaps before = maps;
        const FrameImage picture_before = picture;
        const auto reused = compose_and_relight_into(frames[i], light, maps, picture);
        // Reusing buffers must not alter which stacks are accepted.
        ASSERT_EQ(bool(fresh), bool(reused));
        if (!fresh) {
            EXPECT_EQ(reused.error().message, fresh.error().message);
            EXPECT_EQ(maps.diffuse, before.diffuse);  // a refused composition leaves the buffers alone
            EXPECT_EQ(picture.bytes, picture_before.bytes);
            continue;
        }
        const ComposedMaps& want = fresh->first;
        // Compares sizes and maps at once, including whether a display picture is present, so
        // leftovers from a larger frame would show as a wrong buffer length.
        EXPECT_EQ(std::tie(maps.width, maps.height, maps.diffuse, maps.normal, maps.specular, maps.depth, maps.winner,
                           maps.depth_display),
                  std::tie(want.width, want.height, want.diffuse, want.normal, want.specular, want.depth,
                           want.winner, want.depth_display));
        EXPECT_EQ(std::tie(picture.width, picture.height, picture.bytes),
                  std::tie(fresh->second.width, fresh->second.height, fresh->second.bytes));
    }

    // Once the buffers have held the largest frame, later frames reuse them.
    const std::uint8_t* diffuse = maps.diffuse.data();
    const std::uint8_t* lit = picture.bytes.data();
    ASSERT_TRUE(compose_and_relight_into(frames[1], light, maps, picture));
    EXPECT_EQ(maps.diffuse.data(), diffuse);
    EXPECT_EQ(picture.bytes.data(), lit);
}

// Checks both ends exactly, so black and white decode without error, and one point on each part of
// the sRGB curve: 10 / 255 is about 0.039, still on the linear part that divides by 12.92, while
// 128 is on the power part.
TEST(LinearSrgb, TableDecodesSrgb) {
    const auto& lut = linear_srgb::LUT();
    EXPECT_EQ(lut[0], 0.0f);
    EXPECT_EQ(lut[255], 1.0f);
    EXPECT_FLOAT_EQ(lut[10], 10.0f / 255.0f / 12.92f);
    EXPECT_NEAR(lut[128], 0.2158605, 1e-6);
}

}  // namespace
}  // namespace vtr::compositor
