#include "exportset/compositor.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vtr::compositor {
namespace {

// ---- Keys ---------------------------------------------------------------------------

CompatKey base_key() {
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

std::string key_error(std::vector<CompatKey> keys) {
    const auto r = assert_compatible_keys(keys);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind, keys.empty() ? ComposeErrorKind::NoLayers : ComposeErrorKind::Incompatible);
    return r.error().message;
}

TEST(CompatKeys, EachFieldDifferenceNamesItself) {
    struct Case {
        const char* what;
        void (*change)(CompatKey&);
        const char* message;
    };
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
    EXPECT_EQ(key_error({base_key(), base_key(), third}), "fps verschilt");
}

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
    v.clips[0].name = "A";
    v.clips[0].frame_count = 3;
    const CompatKey k = CompatKey::from_vtda(v);
    EXPECT_EQ(k.project_id, "p-9");
    EXPECT_EQ(k.sex, "female");
    EXPECT_EQ(k.body_model_sha256, "abc");
    EXPECT_EQ(k.cell_size, (std::array<std::uint32_t, 2>{16, 24}));
    EXPECT_EQ(k.fps, 12u);
    EXPECT_EQ(k.near, 9.0f);
    EXPECT_EQ(k.far, 11.0f);
    ASSERT_EQ(k.clips.size(), 1u);
    EXPECT_EQ(k.clips[0], (std::pair<std::string, std::uint32_t>{"clip000-a", 3}));
}

// ---- Layers --------------------------------------------------------------------------

struct Px {
    std::array<std::uint8_t, 4> diffuse{200, 100, 50, 255};
    std::array<std::uint8_t, 4> normal{128, 128, 255, 255};
    std::uint8_t specular = 0;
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
        l.specular.insert(l.specular.end(), {px.specular, px.specular, px.specular, 255});
        l.depth.insert(l.depth.end(), {px.depth, px.depth_alpha});
    }
    l.depth_display = std::vector<std::uint8_t>(n * 4, static_cast<std::uint8_t>(l.name.size()));
    return l;
}

void set(LayerMaps& l, std::size_t p, const Px& px) {
    std::copy(px.diffuse.begin(), px.diffuse.end(), l.diffuse.begin() + p * 4);
    std::copy(px.normal.begin(), px.normal.end(), l.normal.begin() + p * 4);
    l.specular[p * 4] = l.specular[p * 4 + 1] = l.specular[p * 4 + 2] = px.specular;
    l.depth[p * 2] = px.depth;
    l.depth[p * 2 + 1] = px.depth_alpha;
}

Px at_depth(std::uint16_t depth, std::uint8_t red = 10) {
    Px px;
    px.depth = depth;
    px.diffuse = {red, 0, 0, 255};
    return px;
}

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
    const std::uint32_t n = std::size(cases);
    LayerMaps body = layer("body", n, 1);
    LayerMaps hat = layer("hat", n, 1);
    for (std::uint32_t p = 0; p < n; ++p) {
        set(body, p, at_depth(cases[p].body, 1));
        set(hat, p, at_depth(cases[p].hat, 2));
    }
    const auto out = compose(std::vector{body, hat});
    ASSERT_TRUE(out) << out.error().message;
    for (std::uint32_t p = 0; p < n; ++p) {
        const LayerMaps& won = cases[p].winner == 0 ? body : hat;
        EXPECT_EQ(out->winner[p], cases[p].winner) << p;
        EXPECT_EQ(out->diffuse[p * 4], won.diffuse[p * 4]) << p;
        EXPECT_EQ(out->depth[p * 2], won.depth[p * 2]) << p;
        EXPECT_EQ((*out->depth_display)[p * 4], won.name.size()) << p;
    }
}

TEST(Compose, OnlyPixelsWithBothAlphasCover) {
    LayerMaps body = layer("body", 4, 1);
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
    EXPECT_EQ(out->winner, (std::vector<std::uint8_t>{0, 0, 1, 255}));
    // An uncovered pixel is zeros everywhere.
    for (const auto* buf : {&out->diffuse, &out->normal, &out->specular, &*out->depth_display})
        EXPECT_EQ((std::vector<std::uint8_t>(buf->begin() + 12, buf->end())), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(out->depth[6], 0);
    EXPECT_EQ(out->depth[7], 0);
}

TEST(Compose, DepthDisplayOnlyWhenEveryLayerHasOne) {
    LayerMaps body = layer("body", 2, 2);
    LayerMaps hat = layer("hat", 2, 2);
    hat.depth_display->pop_back();
    const auto wrong = compose(std::vector{body, hat});
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->depth_display);
    hat.depth_display.reset();
    EXPECT_FALSE(compose(std::vector{body, hat})->depth_display);
    EXPECT_TRUE(compose(std::vector{body})->depth_display);
}

TEST(Compose, RefusesBrokenInputInOrder) {
    struct Case {
        const char* what;
        std::vector<LayerMaps> layers;
        ComposeErrorKind kind;
        std::string message;
    };
    LayerMaps short_depth = layer("hat", 2, 2);
    short_depth.depth.pop_back();
    LayerMaps short_normal = layer("body", 2, 2);
    short_normal.normal.resize(12);
    std::vector<Case> cases;
    cases.push_back({"none", {}, ComposeErrorKind::NoLayers, std::string(kNoLayersMessage)});
    cases.push_back({"zero wide", {layer("body", 0, 3), layer("hat", 5, 5)}, ComposeErrorKind::Dimensions,
                     "lege afmetingen"});
    cases.push_back({"other size", {layer("body", 2, 2), layer("hat", 2, 3)}, ComposeErrorKind::Dimensions,
                     "laag 1 ('hat') heeft andere afmetingen"});
    cases.push_back({"short depth", {layer("body", 2, 2), short_depth}, ComposeErrorKind::Buffers,
                     "laag 1 ('hat') heeft inconsistente buffers"});
    cases.push_back({"255 layers", std::vector<LayerMaps>(255, layer("x", 1, 1)), ComposeErrorKind::Buffers, ""});
    cases.push_back({"256 layers", std::vector<LayerMaps>(256, layer("x", 1, 1)), ComposeErrorKind::Buffers,
                     "maximaal 255 lagen voor winner-index"});
    std::vector<LayerMaps> many(256, layer("x", 2, 2));
    many[0] = short_normal;
    cases.push_back({"256 layers, first broken", many, ComposeErrorKind::Buffers,
                     "laag 0 ('body') heeft inconsistente buffers"});
    // Sizes whose byte count wraps around 64 bits must not pass with empty buffers.
    LayerMaps huge;
    huge.width = huge.height = 0x80000000u;
    cases.push_back({"wrapping size", {huge}, ComposeErrorKind::Buffers,
                     "laag 0 ('') heeft inconsistente buffers"});
    for (const Case& c : cases) {
        const auto out = compose(c.layers);
        if (c.message.empty()) {
            ASSERT_TRUE(out) << c.what;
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
    const double d = std::max(n_dot_l, 0.0);
    const double h = spec * std::pow(std::max(n_dot_h, 0.0), power) * strength;
    const double v = std::clamp(albedo_linear * ambient + albedo_linear * d * diffuse + h, 0.0, 1.0);
    const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(e * 255));
}

Lighting preview_light(float azimuth_deg, float elevation_deg) {
    const float a = azimuth_deg * 3.14159265f / 180.0f;
    const float e = elevation_deg * 3.14159265f / 180.0f;
    return {{std::sin(a) * std::cos(e), std::sin(e), std::cos(e) * std::cos(a)}, 0.15f, 0.75f, 0.4f, 32.0f};
}

FrameImage lit(const LayerMaps& l, const Lighting& light) {
    auto out = compose_and_relight(std::vector{l}, light);
    EXPECT_TRUE(out) << out.error().message;
    return std::move(out->second);
}

TEST(Relight, MatchesTheLightingFormulas) {
    // Pixel 0: grey albedo facing the viewer; pixel 1: white, shiny, normal tilted
    // 45 degrees to the right (x); pixel 2: black with no shine.
    LayerMaps l = layer("body", 3, 1);
    Px grey;
    grey.diffuse = {128, 128, 128, 200};
    grey.normal = {128, 128, 255, 255};
    set(l, 0, grey);
    Px shiny;
    shiny.diffuse = {255, 255, 255, 255};
    shiny.normal = {218, 128, 218, 255};  // ~(0.71, 0, 0.71)
    shiny.specular = 255;
    set(l, 1, shiny);
    Px black;
    black.diffuse = {0, 0, 0, 255};
    set(l, 2, black);

    // Normals and light in double precision, straight from the byte encoding.
    const auto unit = [](double x, double y, double z) {
        const double len = std::sqrt(x * x + y * y + z * z);
        return std::array<double, 3>{x / len, y / len, z / len};
    };
    const auto decode = [&](const std::array<std::uint8_t, 4>& b) {
        return unit(b[0] / 255.0 * 2 - 1, b[1] / 255.0 * 2 - 1, b[2] / 255.0 * 2 - 1);
    };
    const auto dot3 = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    const double grey_linear = std::pow((128 / 255.0 + 0.055) / 1.055, 2.4);
    for (float azimuth : {-90.0f, -45.0f, 0.0f, 45.0f, 90.0f}) {
        const FrameImage img = lit(l, preview_light(azimuth, 0));
        ASSERT_EQ(img.bytes.size(), 12u);
        const double a = azimuth * M_PI / 180;
        const auto ld = unit(std::sin(a), 0, std::cos(a));
        const auto hd = unit(ld[0], ld[1], ld[2] + 1);
        const auto n0 = decode(grey.normal), n1 = decode(shiny.normal);
        EXPECT_NEAR(img.bytes[0], expected_byte(grey_linear, dot3(n0, ld), 0, dot3(n0, hd)), 1) << azimuth;
        EXPECT_EQ(img.bytes[3], 200);  // alpha passes through
        EXPECT_NEAR(img.bytes[4], expected_byte(1.0, dot3(n1, ld), 1.0, dot3(n1, hd)), 1) << azimuth;
        EXPECT_EQ((std::vector<std::uint8_t>(img.bytes.begin() + 8, img.bytes.end())),
                  (std::vector<std::uint8_t>{0, 0, 0, 255}));
    }
    // The highlight follows the light: the right-facing pixel is brightest lit from the right.
    EXPECT_GT(lit(l, preview_light(45, 0)).bytes[4], lit(l, preview_light(-45, 0)).bytes[4]);
    EXPECT_GT(lit(l, preview_light(45, 0)).bytes[4], lit(l, preview_light(90, 60)).bytes[4]);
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
    EXPECT_EQ(lit(l, none).bytes, lit(l, towards).bytes);
    Lighting behind = towards;
    behind.light_dir = {0, 0, -1};  // L + V is zero: H falls back to (0, 0, 1)
    EXPECT_EQ(lit(l, behind).bytes[4], expected_byte(1.0, 1 / std::sqrt(3.0), 0, -1 / std::sqrt(3.0)));
    // Non-finite factors and exponents still give defined bytes.
    Lighting hostile = towards;
    hostile.light_dir = {std::numeric_limits<float>::infinity(), 0, 0};
    hostile.ambient = std::nanf("");
    hostile.power = std::nanf("");
    const FrameImage img = lit(l, hostile);
    EXPECT_EQ(img.bytes[3], 255);
}

TEST(Relight, RefusesMismatchedBuffersAndSkipsUncoveredPixels) {
    auto composed = compose(std::vector{layer("body", 2, 2)});
    ASSERT_TRUE(composed);
    ComposedMaps maps = *composed;
    maps.winner[1] = 255;  // not covered: stays transparent whatever the maps say
    const FrameImage img = *relight(maps, preview_light(25, 35));
    EXPECT_EQ((std::vector<std::uint8_t>(img.bytes.begin() + 4, img.bytes.begin() + 8)),
              std::vector<std::uint8_t>(4, 0));
    EXPECT_NE(img.bytes[0], 0);
    for (auto* buf : {&maps.normal, &maps.specular, &maps.winner}) {
        ComposedMaps broken = maps;
        auto& b = buf == &maps.normal ? broken.normal : buf == &maps.specular ? broken.specular : broken.winner;
        b.pop_back();
        const auto r = relight(broken, preview_light(0, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ComposeErrorKind::Buffers);
        EXPECT_EQ(r.error().message, "composed buffers passen niet bij afmetingen");
    }
    EXPECT_FALSE(compose_and_relight({}, preview_light(0, 0)));
}

TEST(LinearSrgb, TableDecodesSrgb) {
    const auto& lut = linear_srgb::LUT();
    EXPECT_EQ(lut[0], 0.0f);
    EXPECT_EQ(lut[255], 1.0f);
    EXPECT_FLOAT_EQ(lut[10], 10.0f / 255.0f / 12.92f);
    EXPECT_NEAR(lut[128], 0.2158605, 1e-6);
}

}  // namespace
}  // namespace vtr::compositor
