// Writes the sample files that every new project carries: two rigged, animated
// glTF bodies (male and female) with their buffers and textures, two small GLB
// test bodies, their licence notes, and the female hair preset, built with the
// system's own equipment code from a hair model made here. Everything is made
// from scratch by this program: procedural geometry, skinning weights, clips
// and textures. The output is the same bytes on every run (no clock, no
// randomness beyond a fixed integer hash), so the build can embed it.
//
// Usage: vtr_make_samples <output folder>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "character/equipment.hpp"
#include "character/preview.hpp"
#include "project/json.hpp"
#include "project/png.hpp"

namespace vtr::samples {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;
using Quat = std::array<float, 4>;

// Written out as a literal because the standard library headers used here don't promise a pi
// constant on every platform.
constexpr double kPi = 3.14159265358979323846;

// ---- Output ---------------------------------------------------------------

bool write_file(const fs::path& path, std::string_view bytes) {
    // The error code is taken but not read: if the folder can't be made, opening the file below
    // fails as well, and that is the failure that gets reported.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test flushes the buffered bytes, so a late failure such as a full disk
    // still shows in the stream's state. Left to the destructor, it would pass unnoticed and the
    // function would return true.
    out.close();
    if (!out) std::fprintf(stderr, "vtr_make_samples: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

// Hands the same memory to the text overload as a view, so nothing is copied and both kinds of
// file share one error path.
bool write_file(const fs::path& path, const Bytes& bytes) {
    return write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- Textures -----------------------------------------------------------------

// A fixed integer hash: the grain of every texture, the same on every machine.
std::uint32_t hash2(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    // Multiplication binds tighter than the xor, so three separate products are mixed. Unsigned
    // arithmetic wraps by definition, which is what makes the result equal on different machines;
    // signed types here would make overflow undefined.
    std::uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
    // The shifts fold high bits into the low ones. Callers take small remainders such as % 3 or %
    // 7, so the low bits must depend on the whole input.
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

// A signed grain of -amplitude..amplitude.
int grain(std::uint32_t x, std::uint32_t y, std::uint32_t seed, int amplitude) {
    // The remainder has 2 * amplitude + 1 possible values, centred by the subtraction: amplitude 3
    // gives 0..6, then -3..3. The amplitude must not be negative, or the cast turns the divisor
    // into a huge number.
    return static_cast<int>(hash2(x, y, seed) % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude;
}

// Clamps before narrowing, since a plain cast would wrap: 260 becomes 255 here rather than 4.
std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

using Rgb = std::array<int, 3>;

// Pixels are stored row by row from the top with the channels interleaved and no row padding, so
// the size of `pixels` is width * height * channels. `channels` is 3 for RGB or 4 for RGBA.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 3;
    Bytes pixels;
};

// Builds an image by calling `texel` once per pixel, left to right and top to bottom. The callback
// returns four values in either case, and a three-channel image drops the last one, so `channels`
// must not exceed 4.
Image paint(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
            const std::function<std::array<int, 4>(std::uint32_t, std::uint32_t)>& texel) {
    Image image{width, height, channels, {}};
    // Widening the first factor makes the whole product a size_t, where plain 32-bit factors could
    // wrap.
    image.pixels.reserve(std::size_t{width} * height * channels);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::array<int, 4> c = texel(x, y);
            for (std::uint32_t k = 0; k < channels; ++k) image.pixels.push_back(clamp8(c[k]));
        }
    return image;
}

Bytes encode(const Image& image) {
    // A channel count other than 4 is passed on as RGB, so it has to match how the pixels were
    // painted.
    Result<Bytes> png = png::encode_raw(image.pixels, image.width, image.height, 8,
                                        image.channels == 4 ? png::ColourType::Rgba : png::ColourType::Rgb, true);
    // An encoding failure ends the process with status 1, the status a failed write leads to as
    // well. Callers can therefore use the returned bytes without a check.
    if (!png) {
        std::fprintf(stderr, "vtr_make_samples: PNG: %s\n", png.error().c_str());
        std::exit(1);
    }
    // Moves the bytes out of the result object instead of copying the whole PNG.
    return std::move(*png);
}

// The body texture: islands for torso and head (u 0..0.5), arms (0.5..0.75)
// and legs (0.75..1); v runs from the top of each island down.
struct Outfit {
    Rgb skin;
    Rgb top;
    Rgb bottom;
    Rgb shoes;
    Rgb hair_line;   // the brows' and scalp's tint on the head
    // The torso tube covers v 0.3..1 with eleven rings, so neighbouring rings are 0.07 apart. A
    // start of 0.37 therefore lands on the second ring, halfway up the neck.
    float top_from;  // v on the torso island where the top starts
    float top_to;    // ... and where the bottom starts
    // The arm tube ends at v 0.85 and the hand takes the rest, so a value up to 0.85 keeps the
    // sleeve off the hand.
    float sleeve;    // v on the arm island where the sleeve ends
    float hem;       // v on the leg island where the bottom ends
    // Goes into the grain hash, so two outfits with different seeds get different noise.
    std::uint32_t seed;
};

// Picks a colour for each texel from its island and height, then adds grain and seams. `side` must
// be at least 8, because side / 8 is used as a divisor below. The u and v borders must agree with
// the rectangles that build_body() gives to tube() and ellipsoid().
Image body_texture(const Outfit& o, std::uint32_t side) {
    return paint(side, side, 3, [&](std::uint32_t x, std::uint32_t y) -> std::array<int, 4> {
        // Half a texel is added so that the test is made at the texel's centre. With a side of
        // 512, column 255 gives u = 0.499 and belongs to the torso, and column 256 gives 0.501 and
        // belongs to the arms.
        const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(side);
        const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(side);
        Rgb c = o.skin;
        int amplitude = 3;
        if (u < 0.5f) {
            // Tested from the bottom up, so the first match wins. The head occupies v 0..0.3 of
            // this island; its top fifth, below 0.06, takes the scalp tint, and what lies between
            // that and the neckline stays skin.
            if (v >= o.top_to) c = o.bottom;
            else if (v >= o.top_from) c = o.top;
            else if (v < 0.06f) c = o.hair_line;
        } else if (u < 0.75f) {
            if (v < o.sleeve) c = o.top;
        } else {
            // The foot ellipsoid begins at v 0.88, so the shoe colour starts just below its top
            // edge. Shoes are tested first and win even where a long hem would reach into them.
            if (v > 0.9f) c = o.shoes;
            else if (v < o.hem) c = o.bottom;
        }
        // Cloth is recognised by its colour, not by its region, so a garment given exactly the
        // skin's colour would also get the skin's finer grain.
        if (c != o.skin) amplitude = 6;  // cloth has a coarser weave than skin
        // A soft seam line every 1/8 of u keeps the islands readable in the viewport.
        const int seam = (x % (side / 8) == 0) ? -12 : 0;
        // Halving the coordinates gives each 2 by 2 block of texels one grain value. The same
        // value is added to red, green and blue, which changes the brightness and leaves the hue
        // nearly alone.
        const int g = grain(x / 2, y / 2, o.seed, amplitude);
        return {c[0] + g + seam, c[1] + g + seam, c[2] + g + seam, 255};
    });
}

// Brows or lashes: dark strokes on transparent ground, denser in the middle.
Image strokes_texture(Rgb colour, std::uint32_t seed) {
    constexpr std::uint32_t w = 128, h = 32;
    return paint(w, h, 4, [&](std::uint32_t x, std::uint32_t y) -> std::array<int, 4> {
        const int dx = static_cast<int>(x) - static_cast<int>(w / 2);
        const int dy = static_cast<int>(y) - static_cast<int>(h / 2);
        // The half-height of the strokes shrinks with the square of the distance from the middle:
        // 16 rows at dx = 0, but 16 - 4096 / 340 = 4 rows at the left edge, where dx = -64.
        const int reach = static_cast<int>(h / 2) - (dx * dx) / 340;
        // The row is fixed at 0, so a column is either a stroke over its full height or a gap.
        // About two columns in three become strokes.
        const bool stroke = (hash2(x, 0, seed) % 3) != 0;
        // Alpha falls by 12 per row away from the middle. The materials that use this texture cut
        // at 0.5, so a texel 10 rows out (alpha 135) still passes and one 11 rows out (alpha 123)
        // is dropped.
        const int alpha = (std::abs(dy) < reach && stroke) ? 255 - 12 * std::abs(dy) : 0;
        // Transparent texels keep the stroke colour, so texture filtering at the edges doesn't
        // blend in a foreign one.
        return {colour[0], colour[1], colour[2], alpha};
    });
}

// The eye: white ground with a coloured iris and a pupil in the middle.
Image eye_texture() {
    constexpr std::uint32_t side = 256;
    return paint(side, side, 3, [](std::uint32_t x, std::uint32_t y) -> std::array<int, 4> {
        const int dx = static_cast<int>(x) - 128, dy = static_cast<int>(y) - 128;
        // Squared distances are compared with squared radii, which keeps the whole test in
        // integers and free of rounding.
        const int r2 = dx * dx + dy * dy;
        const int g = grain(x, y, 7, 3);
        // The pupil must be tested before the iris, since its texels also lie inside the larger
        // radius.
        if (r2 < 22 * 22) return {18 + g, 16 + g, 20 + g, 255};
        // The remainder adds 0..6 to the green channel depending on the distance from the middle,
        // which breaks the flat iris into fine rings.
        if (r2 < 56 * 56) return {60 + g, 104 + g + (r2 % 7), 132 + g, 255};
        return {236 + g, 232 + g, 228 + g, 255};
    });
}

// Hair strands running down the texture, fading out towards the tips.
Image hair_texture() {
    constexpr std::uint32_t w = 128, h = 256;
    return paint(w, h, 4, [](std::uint32_t x, std::uint32_t y) -> std::array<int, 4> {
        // Neither grain depends on y, so a strand keeps its tone over the full length. The second
        // one is shared by three neighbouring columns and forms wider clumps.
        const int strand = grain(x, 0, 11, 18) + grain(x / 3, 1, 12, 10);
        // Darkens by one step every 16 rows, 15 steps in all at the last row.
        const int shade = 92 + strand - static_cast<int>(y) / 16;
        // The unsigned subtraction can't wrap because this branch has y of at least 192. At the
        // last row it leaves 255 - 189 = 66, less up to 40 of grain, so the tips end ragged but
        // never reach zero. The grain holds for runs of eight rows.
        const int alpha = y < 192 ? 255 : 255 - static_cast<int>((y - 192) * 3) - std::abs(grain(x, y / 8, 13, 40));
        return {shade + 26, shade, shade - 30, alpha};
    });
}

// ---- Skeleton -------------------------------------------------------------------

struct Joint {
    std::string name;
    // An index into the same joint list; -1 marks the root and ends the walk in world_of().
    int parent = -1;
    Vec3 offset{};  // rest translation from the parent, metres; rest rotations are identity
};

// Proportions of one body, metres.
struct Shape {
    // `hip_y` is the height of the hips above the ground; the other four are the steps up from one
    // joint to the next. The female head joint thus stands at 0.95 + 0.11 + 0.17 + 0.19 + 0.08 =
    // 1.50.
    float hip_y, spine, chest, neck, head;
    // Sideways distances of the shoulder and hip joints from the body's middle plane. The right
    // side uses them negated.
    float shoulder, hip;
    float upper_arm, lower_arm, hand;
    // Together with `hip_y` these decide where the feet end up: 0.95 - 0.06 - 0.41 - 0.42 puts the
    // female ankle at 0.06. Lengthening a leg without raising the hips pushes the foot into the
    // ground.
    float upper_leg, lower_leg;
    // Half-widths (rx) and half-depths (rz) of the torso's elliptical cross-sections.
    float waist_rx, waist_rz, chest_rx, chest_rz, hips_rx, hips_rz;
    float arm_r, wrist_r, thigh_r, ankle_r, neck_r;
    Vec3 head_radii;
};

// These values index the vector made by skeleton() and are also written as glTF node numbers and
// skin joint indices. A change of order here must be repeated in skeleton(), or weights and clips
// will move the wrong joints. It is an unscoped enum so that the values convert to int without
// casts.
enum J : int {
    Hips, Spine, Chest, Neck, Head,
    UpperArmL, LowerArmL, HandL, UpperArmR, LowerArmR, HandR,
    UpperLegL, LowerLegL, FootL, UpperLegR, LowerLegR, FootR,
    JointCount
};

// The rows must stay in the order of J. Limbs hang straight down in the rest pose, so their
// offsets are purely vertical, and the shoulders sit 0.03 below the neck joint. The names matter
// too: write_hair_preset() finds its joint by the name "head".
std::vector<Joint> skeleton(const Shape& s) {
    // The body faces +Z, so its left side is +X.
    return {
        {"hips", -1, {0.0f, s.hip_y, 0.0f}},
        {"spine", Hips, {0.0f, s.spine, 0.0f}},
        {"chest", Spine, {0.0f, s.chest, 0.0f}},
        {"neck", Chest, {0.0f, s.neck, 0.0f}},
        {"head", Neck, {0.0f, s.head, 0.0f}},
        {"upperarm_l", Chest, {s.shoulder, s.neck - 0.03f, 0.0f}},
        {"lowerarm_l", UpperArmL, {0.0f, -s.upper_arm, 0.0f}},
        {"hand_l", LowerArmL, {0.0f, -s.lower_arm, 0.0f}},
        {"upperarm_r", Chest, {-s.shoulder, s.neck - 0.03f, 0.0f}},
        {"lowerarm_r", UpperArmR, {0.0f, -s.upper_arm, 0.0f}},
        {"hand_r", LowerArmR, {0.0f, -s.lower_arm, 0.0f}},
        {"upperleg_l", Hips, {s.hip, -0.06f, 0.0f}},
        {"lowerleg_l", UpperLegL, {0.0f, -s.upper_leg, 0.0f}},
        {"foot_l", LowerLegL, {0.0f, -s.lower_leg, 0.0f}},
        {"upperleg_r", Hips, {-s.hip, -0.06f, 0.0f}},
        {"lowerleg_r", UpperLegR, {0.0f, -s.upper_leg, 0.0f}},
        {"foot_r", LowerLegR, {0.0f, -s.lower_leg, 0.0f}},
    };
}

// Adds up the offsets from the joint to the root. This is enough only because rest rotations are
// identity; with rotated joints each offset would first have to be turned by its ancestors. An
// index of -1 gives the origin, and the parent links must not form a loop.
Vec3 world_of(const std::vector<Joint>& joints, int j) {
    Vec3 p{0.0f, 0.0f, 0.0f};
    for (; j >= 0; j = joints[static_cast<std::size_t>(j)].parent)
        for (int k = 0; k < 3; ++k) p[k] += joints[static_cast<std::size_t>(j)].offset[k];
    return p;
}

// ---- Geometry -------------------------------------------------------------------

struct Influence {
    int joint = 0;
    float weight = 1.0f;
};

// The five vertex arrays run in parallel and must keep equal lengths, which vertex() ensures by
// adding to each of them. Several shapes can share one primitive, since the shape functions offset
// their indices by the vertices already there.
struct Primitive {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;
    std::vector<Vec2> uvs;
    std::vector<std::array<std::uint16_t, 4>> joints;
    std::vector<Vec4> weights;
    std::vector<std::uint16_t> indices;

    // The second influence defaults to joint 0 with weight 0, and the remaining two slots are
    // filled the same way, because glTF stores four per vertex. The weights aren't normalised
    // here; callers pass pairs that sum to 1.
    void vertex(Vec3 p, Vec3 n, Vec2 uv, Influence a, Influence b = {0, 0.0f}) {
        positions.push_back(p);
        normals.push_back(n);
        uvs.push_back(uv);
        joints.push_back({static_cast<std::uint16_t>(a.joint), static_cast<std::uint16_t>(b.joint), 0, 0});
        weights.push_back({a.weight, b.weight, 0.0f, 0.0f});
    }
    // The index the next vertex will get. Indices are 16 bits wide, so a primitive has to stay
    // below 65536 vertices; the detailed body's skin has 1834.
    std::uint16_t next() const { return static_cast<std::uint16_t>(positions.size()); }
};

Vec3 normalized(Vec3 v) {
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector has no direction, so it becomes straight up instead of a division by zero.
    return len > 0.0f ? Vec3{v[0] / len, v[1] / len, v[2] / len} : Vec3{0.0f, 1.0f, 0.0f};
}

// One horizontal ellipse of a vertical tube and the joints that move it.
struct Ring {
    float y;
    float rx, rz;
    Influence a;
    Influence b{0, 0.0f};
};

// A vertical tube through the rings (top first), centred on (x, z), closed at
// both ends, mapped onto the texture rectangle u0..u1, v0..v1.
void tube(Primitive& p, float x, float z, const std::vector<Ring>& rings, int sides, float u0, float u1, float v0,
          float v1) {
    // Vertices already in the primitive push this tube's own ones back, so the indices below are
    // counted from here.
    const std::uint16_t first = p.next();
    const std::size_t n = rings.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Ring& r = rings[i];
        // v follows the ring's number and not its height, so unevenly spaced rings stretch the
        // texture. At least two rings are needed, since n - 1 is the divisor.
        const float v = v0 + (v1 - v0) * static_cast<float>(i) / static_cast<float>(n - 1);
        // Runs to `sides` inclusive: the last vertex repeats the first one's position but carries
        // u1 instead of u0. With a shared vertex, the last strip would squeeze the whole texture
        // back into one side.
        for (int s = 0; s <= sides; ++s) {
            const double a = 2.0 * kPi * s / sides;
            const float c = static_cast<float>(std::cos(a)), sn = static_cast<float>(std::sin(a));
            // The angle starts at +Z and turns towards +X. Dividing by the radii gives the true
            // normal of an ellipse, which on a flattened ring isn't the direction from the centre.
            // It stays horizontal, so the slope between rings of different size is ignored.
            p.vertex({x + r.rx * sn, r.y, z + r.rz * c}, normalized({sn / r.rx, 0.0f, c / r.rz}),
                     {u0 + (u1 - u0) * static_cast<float>(s) / static_cast<float>(sides), v}, r.a, r.b);
        }
    }
    const int stride = sides + 1;
    // Written as i + 1 < n because n is unsigned, and n - 1 would wrap for an empty list.
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (int s = 0; s < sides; ++s) {
            const auto at = [&](std::size_t ring, int k) {
                return static_cast<std::uint16_t>(first + ring * static_cast<std::size_t>(stride) + static_cast<std::size_t>(k));
            };
            // Each cell between two rings becomes two triangles, wound counter-clockwise as seen
            // from outside, which glTF takes as the front.
            p.indices.insert(p.indices.end(), {at(i, s), at(i + 1, s), at(i, s + 1)});
            p.indices.insert(p.indices.end(), {at(i, s + 1), at(i + 1, s), at(i + 1, s + 1)});
        }
    // Caps: a fan around a centre vertex at each end.
    for (const bool top : {true, false}) {
        const Ring& r = top ? rings.front() : rings.back();
        const std::size_t ring = top ? 0 : n - 1;
        const std::uint16_t centre = p.next();
        // The centre vertex takes the weights of its ring, so the cap moves together with the rim
        // when the joints bend.
        p.vertex({x, r.y, z}, {0.0f, top ? 1.0f : -1.0f, 0.0f}, {(u0 + u1) / 2, top ? v0 : v1}, r.a, r.b);
        for (int s = 0; s < sides; ++s) {
            const auto a = static_cast<std::uint16_t>(first + ring * static_cast<std::size_t>(stride) + static_cast<std::size_t>(s));
            const auto b = static_cast<std::uint16_t>(a + 1);
            if (top) p.indices.insert(p.indices.end(), {centre, b, a});
            else p.indices.insert(p.indices.end(), {centre, a, b});
        }
    }
}

// An ellipsoid around `centre`, all on one joint.
void ellipsoid(Primitive& p, Vec3 centre, Vec3 radii, int stacks, int slices, int joint, float u0, float u1, float v0,
               float v1) {
    const std::uint16_t first = p.next();
    for (int i = 0; i <= stacks; ++i) {
        // Goes from the top pole at 0 to the bottom pole at pi, so v0 ends up at the top as it
        // does in tube().
        const double polar = kPi * i / stacks;
        const float sy = static_cast<float>(std::cos(polar)), sr = static_cast<float>(std::sin(polar));
        for (int s = 0; s <= slices; ++s) {
            const double a = 2.0 * kPi * s / slices;
            const float sx = sr * static_cast<float>(std::sin(a)), sz = sr * static_cast<float>(std::cos(a));
            // Each pole is made of slices + 1 vertices at one point that differ in u, which keeps
            // the grid regular at the price of triangles without area there. The normal divides by
            // the radii for the same reason as in tube().
            p.vertex({centre[0] + radii[0] * sx, centre[1] + radii[1] * sy, centre[2] + radii[2] * sz},
                     normalized({sx / radii[0], sy / radii[1], sz / radii[2]}),
                     {u0 + (u1 - u0) * static_cast<float>(s) / static_cast<float>(slices),
                      v0 + (v1 - v0) * static_cast<float>(i) / static_cast<float>(stacks)},
                     {joint, 1.0f});
        }
    }
    for (int i = 0; i < stacks; ++i)
        for (int s = 0; s < slices; ++s) {
            const auto at = [&](int r, int k) { return static_cast<std::uint16_t>(first + r * (slices + 1) + k); };
            // Uses the same grid layout and winding as the wall of a tube.
            p.indices.insert(p.indices.end(), {at(i, s), at(i + 1, s), at(i, s + 1)});
            p.indices.insert(p.indices.end(), {at(i, s + 1), at(i + 1, s), at(i + 1, s + 1)});
        }
}

// A flat, front-facing quad on the head (brows, lashes).
void face_quad(Primitive& p, Vec3 centre, float w, float h) {
    const std::uint16_t first = p.next();
    const Vec3 n{0.0f, 0.0f, 1.0f};
    // The lower corners get v = 1 and the upper ones v = 0, because v counts down from the top of
    // the image. The corners go round counter-clockwise as seen from +Z.
    p.vertex({centre[0] - w / 2, centre[1] - h / 2, centre[2]}, n, {0.0f, 1.0f}, {Head, 1.0f});
    p.vertex({centre[0] + w / 2, centre[1] - h / 2, centre[2]}, n, {1.0f, 1.0f}, {Head, 1.0f});
    p.vertex({centre[0] + w / 2, centre[1] + h / 2, centre[2]}, n, {1.0f, 0.0f}, {Head, 1.0f});
    p.vertex({centre[0] - w / 2, centre[1] + h / 2, centre[2]}, n, {0.0f, 0.0f}, {Head, 1.0f});
    p.indices.insert(p.indices.end(), {first, static_cast<std::uint16_t>(first + 1), static_cast<std::uint16_t>(first + 2)});
    p.indices.insert(p.indices.end(), {first, static_cast<std::uint16_t>(first + 2), static_cast<std::uint16_t>(first + 3)});
}

// Rings from `top` to `bottom` between two joints' heights: `steps` rings per
// segment, blending into the neighbouring joints at the ends.
std::vector<Ring> limb_rings(const std::vector<Joint>& joints, std::initializer_list<int> chain, int end_joint,
                             float r_top, float r_bottom, int steps) {
    // Copied into a vector because an initializer list has no index operator, and the loop looks
    // ahead to the next joint.
    std::vector<int> js(chain);
    std::vector<Ring> rings;
    const float top_y = world_of(joints, js.front())[1];
    const float bottom_y = world_of(joints, end_joint)[1];
    // The joint the limb hangs from: the chest for an arm, the hips for a leg.
    const int parent = joints[static_cast<std::size_t>(js.front())].parent;
    for (std::size_t seg = 0; seg < js.size(); ++seg) {
        const int j = js[seg];
        const float y0 = world_of(joints, j)[1];
        const int below = seg + 1 < js.size() ? js[seg + 1] : end_joint;
        const float y1 = world_of(joints, below)[1];
        // Later segments start at 1, since the ring at their upper joint was already made as the
        // last ring of the segment above. Two segments of 4 steps give 5 + 4 = 9 rings, and of 1
        // step give 3. `steps` must be at least 1.
        for (int k = seg == 0 ? 0 : 1; k <= steps; ++k) {
            const float t = static_cast<float>(k) / static_cast<float>(steps);
            const float y = y0 + (y1 - y0) * t;
            // Measured along the whole limb and not the segment, so the taper runs through the
            // elbow or knee without a jump. For the female arm the elbow is at 0.27 / 0.51 = 0.53,
            // giving a radius of about 0.035 between 0.042 and 0.028. The limb's ends must differ
            // in height.
            const float f = (top_y - y) / (top_y - bottom_y);
            const float r = r_top + (r_bottom - r_top) * f;
            Ring ring{y, r, r, {j, 1.0f}};
            // The top ring is shared half and half with the parent, so the limb's root follows
            // both the body and the limb.
            if (k == 0) ring = {y, r, r, {j, 0.5f}, {seg == 0 ? parent : js[seg - 1], 0.5f}};
            // The ring at a segment's lower joint is shared with the joint below, which spreads
            // the bend at elbow, wrist, knee and ankle. With a single step this covers everything
            // except the top ring, so no ring belongs wholly to one joint.
            if (k == steps) ring = {y, r, r, {j, 0.5f}, {below, 0.5f}};
            rings.push_back(ring);
        }
    }
    return rings;
}

// The parts are kept apart because a glTF primitive has one material. Brows and lashes stay empty
// without face details, and an empty primitive must not reach gltf_json(), where the bounds are
// started from the first position.
struct BodyMesh {
    Primitive skin;    // body, head, hands, feet
    Primitive eyes;
    Primitive brows;   // female only
    Primitive lashes;  // female only
};

BodyMesh build_body(const std::vector<Joint>& joints, const Shape& s, int sides, int steps, bool face_details) {
    BodyMesh m;
    // Everything is placed at the joints' rest positions in body space. The inverse bind matrices
    // written by gltf_json() assume exactly that, so the mesh must be built from the same joint
    // list that is exported.
    const Vec3 hips = world_of(joints, Hips), spine = world_of(joints, Spine), chest = world_of(joints, Chest);
    const Vec3 neck = world_of(joints, Neck), head = world_of(joints, Head);

    // Torso from the crotch to the base of the skull.
    std::vector<Ring> torso = {
        {head[1] + 0.01f, s.neck_r * 0.9f, s.neck_r * 0.9f, {Head, 0.5f}, {Neck, 0.5f}},
        {neck[1] + 0.5f * s.head, s.neck_r, s.neck_r, {Neck, 1.0f}},
        {neck[1], s.neck_r * 1.2f, s.neck_r * 1.2f, {Neck, 0.5f}, {Chest, 0.5f}},
        {neck[1] - 0.03f, s.chest_rx * 0.9f, s.chest_rz * 0.8f, {Chest, 1.0f}},
        {chest[1] + 0.6f * s.chest, s.chest_rx, s.chest_rz, {Chest, 1.0f}},
        {chest[1], s.chest_rx * 0.95f, s.chest_rz * 0.95f, {Chest, 0.5f}, {Spine, 0.5f}},
        {spine[1] + 0.5f * s.spine, s.waist_rx, s.waist_rz, {Spine, 1.0f}},
        {spine[1], s.waist_rx * 1.05f, s.waist_rz, {Spine, 0.5f}, {Hips, 0.5f}},
        {hips[1], s.hips_rx, s.hips_rz, {Hips, 1.0f}},
        {hips[1] - 0.08f, s.hips_rx * 0.95f, s.hips_rz * 0.9f, {Hips, 1.0f}},
        {hips[1] - 0.12f, s.hips_rx * 0.6f, s.hips_rz * 0.6f, {Hips, 1.0f}},
    };
    // Takes the lower 0.7 of the torso island and leaves v 0..0.3 to the head. The number of rings
    // matters to the outfit's limits, because v is dealt out per ring.
    tube(m.skin, 0.0f, 0.0f, torso, sides, 0.0f, 0.5f, 0.3f, 1.0f);

    // Head on the head joint; the face looks along +Z.
    const Vec3 head_centre{0.0f, head[1] + s.head_radii[1] * 0.85f, 0.01f};
    // The centre stands 0.85 of the height radius above the joint, so the chin end reaches 0.15 of
    // it below: about 0.017 for the female head. The neck tube ends 0.01 above the joint, so the
    // two shapes overlap and show no gap.
    ellipsoid(m.skin, head_centre, s.head_radii, sides / 2, sides, Head, 0.0f, 0.5f, 0.0f, 0.3f);

    // Arms and legs.
    const int limb_sides = sides * 2 / 3;
    // Limbs get two thirds of the torso's sides, rounded down: 24 gives 16 and 8 gives 5. Arms and
    // legs of both sides go through the same code, with the joints and texture strips swapped.
    for (const bool left : {true, false}) {
        const int ua = left ? UpperArmL : UpperArmR, la = left ? LowerArmL : LowerArmR, hand = left ? HandL : HandR;
        const int ul = left ? UpperLegL : UpperLegR, ll = left ? LowerLegL : LowerLegR, foot = left ? FootL : FootR;
        // Each limb gets its own eighth of the texture's width: the arms start at 0.5 and 0.625,
        // the legs at 0.75 and 0.875.
        const float u_arm = left ? 0.5f : 0.625f, u_leg = left ? 0.75f : 0.875f;
        const Vec3 shoulder = world_of(joints, ua), hip = world_of(joints, ul);
        // One x position serves the whole arm, because its joints lie directly below one another
        // in the rest pose.
        tube(m.skin, shoulder[0], 0.0f, limb_rings(joints, {ua, la}, hand, s.arm_r, s.wrist_r, steps), limb_sides,
             u_arm, u_arm + 0.125f, 0.0f, 0.85f);
        const Vec3 wrist = world_of(joints, hand);
        // The half-height of 0.55 is a little more than the 0.5 by which the centre is lowered, so
        // the hand reaches slightly into the arm and closes the wrist. It is thin in x and wide in
        // z, which turns the palm to the thigh.
        ellipsoid(m.skin, {wrist[0], wrist[1] - s.hand * 0.5f, 0.0f}, {s.wrist_r * 0.9f, s.hand * 0.55f, s.wrist_r * 1.6f},
                  sides / 3, limb_sides, hand, u_arm, u_arm + 0.125f, 0.85f, 1.0f);
        tube(m.skin, hip[0], 0.0f, limb_rings(joints, {ul, ll}, foot, s.thigh_r, s.ankle_r, steps), limb_sides,
             u_leg, u_leg + 0.125f, 0.0f, 0.88f);
        const Vec3 ankle = world_of(joints, foot);
        // Moved forward by 0.05 with a half-length of 0.13, so the foot reaches from 0.08 behind
        // the ankle to 0.18 in front. Its sole is 0.05 below the ankle joint, which is ground
        // level for the male body and 0.01 above it for the female.
        ellipsoid(m.skin, {ankle[0], ankle[1] - 0.01f, 0.05f}, {s.ankle_r * 1.1f, 0.04f, 0.13f}, sides / 3,
                  limb_sides, foot, u_leg, u_leg + 0.125f, 0.88f, 1.0f);
    }

    // Eyes, and for the female body brows and lashes in front of them.
    const float eye_y = head_centre[1] + 0.1f * s.head_radii[1];
    // At 0.86 of the head's depth the eyeball's centre lies just inside the skull's surface, and
    // with a radius of 0.013 its front shows through.
    const float eye_z = head_centre[2] + s.head_radii[2] * 0.86f;
    for (const float x : {-0.034f, 0.034f}) {
        ellipsoid(m.eyes, {x, eye_y, eye_z}, {0.013f, 0.013f, 0.013f}, 8, 12, Head, 0.0f, 1.0f, 0.0f, 1.0f);
        if (!face_details) continue;
        face_quad(m.brows, {x, eye_y + 0.028f, eye_z + 0.012f}, 0.04f, 0.012f);
        // The lashes stand 0.014 in front of the eye's centre, just past the eyeball's radius of
        // 0.013. Moved any further back than that radius, they would sink into it.
        face_quad(m.lashes, {x, eye_y + 0.009f, eye_z + 0.014f}, 0.032f, 0.009f);
    }
    return m;
}

// ---- Clips ------------------------------------------------------------------------

Quat axis_angle(Vec3 axis, double degrees) {
    // Dividing by 360 and not 180 gives half the angle in radians, which is what a quaternion
    // needs. For 90 degrees about X the result is (0.707, 0, 0, 0.707), with w last as glTF stores
    // it. The axis must have unit length.
    const double half = degrees * kPi / 360.0;
    const float s = static_cast<float>(std::sin(half));
    return {axis[0] * s, axis[1] * s, axis[2] * s, static_cast<float>(std::cos(half))};
}

struct Channel {
    int joint;
    bool rotation;              // else translation
    // Lies flat in key order, and the number of keys must equal the clip's `times`.
    std::vector<float> values;  // 4 per key for rotations, 3 for translations
};

struct Clip {
    std::string name;
    // Seconds from the start of the clip, rising, shared by its channels.
    std::vector<float> times;
    std::vector<Channel> channels;
};

using Pose = std::function<double(double phase)>;  // degrees (or metres) at phase 0..1

// Samples each pose function at evenly spaced phases and stores the results as keys. A rotation
// channel replaces the joint's rotation, which is harmless here because the rest rotation is
// identity.
Clip make_clip(std::string name, double duration, int keys,
               const std::vector<std::tuple<int, Vec3, Pose>>& rotations, const std::vector<Joint>& joints,
               const Pose& hip_bob) {
    Clip clip{std::move(name), {}, {}};
    // `keys` counts the intervals, so there are keys + 1 keys: 24 gives 25. The last one is at
    // phase 1, where the periodic poses are back at their start, so the clip loops without a jump.
    for (int k = 0; k <= keys; ++k) clip.times.push_back(static_cast<float>(duration * k / keys));
    for (const auto& [joint, axis, pose] : rotations) {
        Channel ch{joint, true, {}};
        for (int k = 0; k <= keys; ++k) {
            const Quat q = axis_angle(axis, pose(static_cast<double>(k) / keys));
            ch.values.insert(ch.values.end(), q.begin(), q.end());
        }
        clip.channels.push_back(std::move(ch));
    }
    // An empty function counts as false, and then the hips get no translation channel and keep
    // their rest position.
    if (hip_bob) {
        Channel ch{Hips, false, {}};
        // An animated translation replaces the node's own in glTF, so the rest offset has to be
        // added to the bob. Without it the hips would drop to the origin.
        const Vec3 rest = joints[Hips].offset;
        for (int k = 0; k <= keys; ++k) {
            const float dy = static_cast<float>(hip_bob(static_cast<double>(k) / keys));
            ch.values.insert(ch.values.end(), {rest[0], rest[1] + dy, rest[2]});
        }
        clip.channels.push_back(std::move(ch));
    }
    return clip;
}

// `offset` is a fraction of a cycle, so 0.25 starts the swing at its peak.
double wave(double phase, double amplitude, double offset = 0.0) { return amplitude * std::sin(2.0 * kPi * (phase + offset)); }

std::vector<Clip> clips(const std::vector<Joint>& joints, int keys, bool all) {
    const Vec3 x{1.0f, 0.0f, 0.0f}, y{0.0f, 1.0f, 0.0f}, z{0.0f, 0.0f, 1.0f};
    std::vector<Clip> out;
    // About X a negative angle swings a hanging limb forward. At phase 0.25 the left leg is 28
    // degrees forward while the left arm is 22 back, and the right side does the opposite. A knee
    // bends while its leg swings forward, and max() stops it from bending the wrong way. The hips
    // bob twice per cycle and are lowest when the legs are furthest apart.
    out.push_back(make_clip(
        "walk", 1.0, keys,
        {
            {UpperLegL, x, [](double p) { return wave(p, -28.0); }},
            {UpperLegR, x, [](double p) { return wave(p, 28.0); }},
            {LowerLegL, x, [](double p) { return 30.0 * std::max(0.0, std::sin(2.0 * kPi * (p + 0.25))); }},
            {LowerLegR, x, [](double p) { return 30.0 * std::max(0.0, std::sin(2.0 * kPi * (p + 0.75))); }},
            {UpperArmL, x, [](double p) { return wave(p, 22.0); }},
            {UpperArmR, x, [](double p) { return wave(p, -22.0); }},
            {LowerArmL, x, [](double p) { return -12.0 - 8.0 * std::sin(2.0 * kPi * p); }},
            {LowerArmR, x, [](double p) { return -12.0 + 8.0 * std::sin(2.0 * kPi * p); }},
            {Spine, y, [](double p) { return wave(p, 5.0); }},
        },
        joints, [](double p) { return 0.025 * std::cos(4.0 * kPi * p); }));
    // The arms keep a base angle of 6 degrees away from the body with mirrored signs, and 1.5
    // degrees of sway never brings them back to vertical. The head turns a quarter cycle ahead of
    // the chest.
    out.push_back(make_clip(
        "idle", 2.0, keys,
        {
            {Chest, x, [](double p) { return wave(p, 2.0); }},
            {Head, y, [](double p) { return wave(p, 6.0, 0.25); }},
            {UpperArmL, z, [](double p) { return 6.0 + wave(p, 1.5); }},
            {UpperArmR, z, [](double p) { return -6.0 - wave(p, 1.5); }},
        },
        joints, [](double p) { return 0.006 * std::sin(2.0 * kPi * p); }));
    if (!all) return out;
    // Turning the hanging right arm by -150 degrees about Z raises it up and outwards, and the
    // forearm then swings 25 degrees either way. The constant poses still get a full set of keys,
    // because the channels share the clip's times.
    out.push_back(make_clip(
        "wave", 1.5, keys,
        {
            {UpperArmR, z, [](double) { return -150.0; }},
            {LowerArmR, z, [](double p) { return wave(p, 25.0); }},
            {UpperArmL, z, [](double) { return 6.0; }},
            {Head, z, [](double p) { return wave(p, 4.0); }},
        },
        joints, {}));
    return out;
}

// ---- glTF -------------------------------------------------------------------------

struct Material {
    std::string name;
    // Also serves as the texture index, because gltf_json() writes exactly one texture per image
    // in the same order. Without a value the material is a plain colour.
    std::optional<std::size_t> image;  // index into the document's images
    Vec4 colour{1.0f, 1.0f, 1.0f, 1.0f};
    // Turns on the alpha cut-out and drawing from both sides.
    bool masked = false;
};

// Collects the binary data together with the JSON that describes it, so that offsets and contents
// can't drift apart. An object serves for one file: gltf_json() moves the two arrays out at its
// end and leaves `bin` for the caller to write.
struct Document {
    json::Value accessors = json::Value::array();
    json::Value views = json::Value::array();
    Bytes bin;

    // Appends raw bytes and returns the index of the new view. It first pads to a multiple of 4,
    // since glTF wants floats aligned: after 6 bytes of indices the next view starts at 8, not 6.
    std::size_t view(const void* data, std::size_t bytes, std::optional<int> target) {
        while (bin.size() % 4 != 0) bin.push_back(0);
        json::Value v = json::Value::object();
        v.push("buffer", 0);
        // Must be read after the padding and before the data is appended, when the size is exactly
        // the start of this view.
        v.push("byteOffset", bin.size());
        v.push("byteLength", bytes);
        // Vertex and index data name their target; animation values and matrices pass none.
        if (target) v.push("target", *target);
        const auto* p = static_cast<const std::uint8_t*>(data);
        bin.insert(bin.end(), p, p + bytes);
        views.push_back(std::move(v));
        return views.items.size() - 1;
    }

    template <class T, std::size_t N>
    std::size_t accessor(const std::vector<std::array<T, N>>& items, int component, const char* type,
                         std::optional<int> target, bool bounds = false) {
        // Copies the items' memory as it stands, so `component` and `type` must describe T and N
        // truthfully: nothing checks that 5126 goes with float or that "VEC3" goes with N = 3.
        const std::size_t v = view(items.data(), items.size() * sizeof(items[0]), target);
        json::Value a = json::Value::object();
        a.push("bufferView", v);
        a.push("componentType", component);
        a.push("count", items.size());
        a.push("type", type);
        // Bounds are asked for on positions and key times, where glTF requires them. The list must
        // not be empty then, because the search starts from its first item.
        if (bounds) {
            json::Value lo = json::Value::array(), hi = json::Value::array();
            for (std::size_t k = 0; k < N; ++k) {
                T mn = items[0][k], mx = items[0][k];
                // Looks at one component across the whole list, so min and max are per-axis limits
                // and need not belong to a single vertex.
                for (const auto& it : items) mn = std::min(mn, it[k]), mx = std::max(mx, it[k]);
                lo.push_back(mn);
                hi.push_back(mx);
            }
            a.push("min", std::move(lo));
            a.push("max", std::move(hi));
        }
        accessors.push_back(std::move(a));
        return accessors.items.size() - 1;
    }

    std::size_t scalars(const std::vector<float>& values, bool bounds) {
        // Wraps each number in an array of one, so that plain lists can go through the same
        // accessor code as vectors.
        std::vector<std::array<float, 1>> items;
        for (float f : values) items.push_back({f});
        return accessor(items, 5126, "SCALAR", std::nullopt, bounds);
    }
    std::size_t indices(const std::vector<std::uint16_t>& values) {
        std::vector<std::array<std::uint16_t, 1>> items;
        for (std::uint16_t i : values) items.push_back({i});
        // Here 5123 is glTF's code for 16-bit unsigned integers and 34963 marks an index buffer,
        // where vertex data uses 34962.
        return accessor(items, 5123, "SCALAR", 34963);
    }
};

template <std::size_t N>
std::vector<std::array<float, N>> chunked(const std::vector<float>& flat) {
    // The division rounds down, so a leftover shorter than N would be dropped; make_clip() writes
    // whole groups. The copy works because an array of floats has no padding.
    std::vector<std::array<float, N>> out(flat.size() / N);
    std::memcpy(out.data(), flat.data(), out.size() * sizeof(out[0]));
    return out;
}

json::Value floats(std::initializer_list<float> values) {
    json::Value a = json::Value::array();
    for (float f : values) a.push_back(f);
    return a;
}

// The glTF JSON of a body; the binary data collects in `doc.bin`. `buffer_uri`
// is the buffer file's name, or empty for a GLB's own chunk.
std::string gltf_json(Document& doc, const std::vector<Joint>& joints,
                      const std::vector<std::pair<const Primitive*, std::size_t>>& primitives,
                      const std::vector<Material>& materials, const std::vector<std::string>& image_uris,
                      const std::vector<Clip>& clip_list, std::string_view mesh_name, std::string_view buffer_uri) {
    json::Value root = json::Value::object();
    json::Value asset = json::Value::object();
    asset.push("generator", "Vantorell Renderer sample generator");
    asset.push("version", "2.0");
    root.push("asset", std::move(asset));
    root.push("scene", 0);

    json::Value scene_nodes = json::Value::array();
    scene_nodes.push_back(0);
    // The mesh node follows the joints, so its index equals their count: 17 for this skeleton.
    // Node 0 is the hips, the root of the others.
    scene_nodes.push_back(static_cast<int>(joints.size()));
    json::Value scene = json::Value::object();
    scene.push("nodes", std::move(scene_nodes));
    json::Value scenes = json::Value::array();
    scenes.push_back(std::move(scene));
    root.push("scenes", std::move(scenes));

    // Joint nodes first (so joint j is node j), then the mesh node.
    json::Value nodes = json::Value::array();
    for (std::size_t j = 0; j < joints.size(); ++j) {
        json::Value n = json::Value::object();
        n.push("name", joints[j].name);
        json::Value children = json::Value::array();
        // Joints know only their parent but glTF wants lists of children, so the list is searched
        // once for every joint.
        for (std::size_t c = 0; c < joints.size(); ++c)
            if (joints[c].parent == static_cast<int>(j)) children.push_back(c);
        // Left out for hands, feet and head, because glTF doesn't allow an empty list of children.
        if (!children.items.empty()) n.push("children", std::move(children));
        n.push("translation", floats({joints[j].offset[0], joints[j].offset[1], joints[j].offset[2]}));
        nodes.push_back(std::move(n));
    }
    json::Value mesh_node = json::Value::object();
    mesh_node.push("name", std::string(mesh_name));
    mesh_node.push("mesh", 0);
    mesh_node.push("skin", 0);
    nodes.push_back(std::move(mesh_node));
    root.push("nodes", std::move(nodes));

    // Primitives, one per material.
    json::Value prims = json::Value::array();
    for (const auto& [p, material] : primitives) {
        json::Value attributes = json::Value::object();
        // The order of these calls is the order of the data in the buffer. Positions alone are
        // given bounds.
        attributes.push("POSITION", doc.accessor(p->positions, 5126, "VEC3", 34962, true));
        attributes.push("NORMAL", doc.accessor(p->normals, 5126, "VEC3", 34962));
        attributes.push("TEXCOORD_0", doc.accessor(p->uvs, 5126, "VEC2", 34962));
        attributes.push("JOINTS_0", doc.accessor(p->joints, 5123, "VEC4", 34962));
        attributes.push("WEIGHTS_0", doc.accessor(p->weights, 5126, "VEC4", 34962));
        json::Value prim = json::Value::object();
        prim.push("attributes", std::move(attributes));
        prim.push("indices", doc.indices(p->indices));
        // An index into `materials`, which are written further down in the order they were passed.
        prim.push("material", material);
        prims.push_back(std::move(prim));
    }
    json::Value mesh = json::Value::object();
    mesh.push("name", std::string(mesh_name));
    mesh.push("primitives", std::move(prims));
    json::Value meshes = json::Value::array();
    meshes.push_back(std::move(mesh));
    root.push("meshes", std::move(meshes));

    // The skin: rest rotations are identity, so each inverse bind undoes the joint's position.
    std::vector<std::array<float, 16>> inverse_binds;
    json::Value skin_joints = json::Value::array();
    for (std::size_t j = 0; j < joints.size(); ++j) {
        const Vec3 w = world_of(joints, static_cast<int>(j));
        // Matrices are stored column by column, so the translation sits in places 12 to 14. For
        // the female hips that is (0, -0.95, 0), which brings a vertex at hip height to the
        // joint's origin before the pose is applied.
        inverse_binds.push_back({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -w[0], -w[1], -w[2], 1});
        skin_joints.push_back(j);
    }
    json::Value skin = json::Value::object();
    skin.push("inverseBindMatrices", doc.accessor(inverse_binds, 5126, "MAT4", std::nullopt));
    skin.push("joints", std::move(skin_joints));
    skin.push("skeleton", 0);
    json::Value skins = json::Value::array();
    skins.push_back(std::move(skin));
    root.push("skins", std::move(skins));

    json::Value mats = json::Value::array();
    for (const Material& m : materials) {
        json::Value pbr = json::Value::object();
        pbr.push("baseColorFactor", floats({m.colour[0], m.colour[1], m.colour[2], m.colour[3]}));
        if (m.image) {
            json::Value tex = json::Value::object();
            tex.push("index", *m.image);
            pbr.push("baseColorTexture", std::move(tex));
        }
        // Written out because glTF's default is 1, which would make skin and cloth look like
        // metal.
        pbr.push("metallicFactor", 0.0f);
        pbr.push("roughnessFactor", 0.8f);
        json::Value mat = json::Value::object();
        mat.push("name", m.name);
        mat.push("pbrMetallicRoughness", std::move(pbr));
        if (m.masked) {
            // A texel is either drawn or dropped at the cut-off, so brows and lashes need no
            // sorting by depth as blended surfaces would.
            mat.push("alphaMode", "MASK");
            mat.push("alphaCutoff", 0.5f);
            mat.push("doubleSided", true);
        }
        mats.push_back(std::move(mat));
    }
    root.push("materials", std::move(mats));

    // The test bodies have no images. The lists are then left out altogether, since glTF doesn't
    // allow them to be empty.
    if (!image_uris.empty()) {
        json::Value images = json::Value::array(), textures = json::Value::array();
        for (std::size_t i = 0; i < image_uris.size(); ++i) {
            json::Value img = json::Value::object();
            img.push("uri", image_uris[i]);
            images.push_back(std::move(img));
            json::Value tex = json::Value::object();
            tex.push("sampler", 0);
            tex.push("source", i);
            textures.push_back(std::move(tex));
        }
        json::Value sampler = json::Value::object();
        // Linear filtering when enlarged, and linear filtering with blended mipmaps when reduced.
        sampler.push("magFilter", 9729);
        sampler.push("minFilter", 9987);
        json::Value samplers = json::Value::array();
        samplers.push_back(std::move(sampler));
        root.push("images", std::move(images));
        root.push("samplers", std::move(samplers));
        root.push("textures", std::move(textures));
    }

    json::Value animations = json::Value::array();
    for (const Clip& clip : clip_list) {
        // Added once per clip and used by all of its samplers. The bounds tell a reader how long
        // the clip runs.
        const std::size_t input = doc.scalars(clip.times, true);
        json::Value samplers = json::Value::array(), channels = json::Value::array();
        for (const Channel& ch : clip.channels) {
            json::Value sampler = json::Value::object();
            sampler.push("input", input);
            sampler.push("interpolation", "LINEAR");
            sampler.push("output", ch.rotation ? doc.accessor(chunked<4>(ch.values), 5126, "VEC4", std::nullopt)
                                               : doc.accessor(chunked<3>(ch.values), 5126, "VEC3", std::nullopt));
            samplers.push_back(std::move(sampler));
            json::Value target = json::Value::object();
            // Works without a lookup because joint j was written as node j.
            target.push("node", ch.joint);
            target.push("path", ch.rotation ? "rotation" : "translation");
            json::Value channel = json::Value::object();
            // The sampler just added; its index counts within this animation and not across the
            // file.
            channel.push("sampler", samplers.items.size() - 1);
            channel.push("target", std::move(target));
            channels.push_back(std::move(channel));
        }
        json::Value anim = json::Value::object();
        anim.push("channels", std::move(channels));
        anim.push("name", clip.name);
        anim.push("samplers", std::move(samplers));
        animations.push_back(std::move(anim));
    }
    root.push("animations", std::move(animations));

    while (doc.bin.size() % 4 != 0) doc.bin.push_back(0);
    json::Value buffer = json::Value::object();
    // Taken after the last data and its padding. Anything appended to the buffer later would lie
    // outside the stated length.
    buffer.push("byteLength", doc.bin.size());
    if (!buffer_uri.empty()) buffer.push("uri", std::string(buffer_uri));
    json::Value buffers = json::Value::array();
    buffers.push_back(std::move(buffer));
    root.push("buffers", std::move(buffers));
    // Must come last, because each accessor() call above adds to these arrays. After the move the
    // document can't take another mesh.
    root.push("bufferViews", std::move(doc.views));
    root.push("accessors", std::move(doc.accessors));
    // A GLB keeps its JSON compact; a glTF file is meant to be read.
    return buffer_uri.empty() ? json::to_compact(root) : json::to_pretty(root) + "\n";
}

void put_u32(Bytes& out, std::uint32_t v) {
    // Writes the lowest byte first whatever the machine's own order is, as the GLB format demands:
    // 0x01020304 becomes 04 03 02 01.
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Wraps JSON and buffer into one GLB file. The text is taken by value because it is padded with
// spaces to a multiple of 4, which JSON ignores. The buffer is written as it is and relies on
// gltf_json() having padded it.
Bytes glb(std::string json_text, const Bytes& bin) {
    while (json_text.size() % 4 != 0) json_text.push_back(' ');
    Bytes out;
    out.insert(out.end(), {'g', 'l', 'T', 'F'});
    put_u32(out, 2);
    // The total covers the 12-byte header and, for both chunks, 8 bytes of chunk header plus the
    // data. With 100 bytes of JSON and 200 of buffer it is 328.
    put_u32(out, static_cast<std::uint32_t>(12 + 8 + json_text.size() + 8 + bin.size()));
    put_u32(out, static_cast<std::uint32_t>(json_text.size()));
    out.insert(out.end(), {'J', 'S', 'O', 'N'});
    out.insert(out.end(), json_text.begin(), json_text.end());
    put_u32(out, static_cast<std::uint32_t>(bin.size()));
    out.insert(out.end(), {'B', 'I', 'N', 0});
    out.insert(out.end(), bin.begin(), bin.end());
    return out;
}

// ---- The two bodies ----------------------------------------------------------------

Shape female_shape() {
    Shape s{};
    // With these steps and the head's radii the crown ends at 1.50 + 1.85 * 0.112, about 1.71.
    s.hip_y = 0.95f, s.spine = 0.11f, s.chest = 0.17f, s.neck = 0.19f, s.head = 0.08f;
    s.shoulder = 0.19f, s.hip = 0.09f;
    s.upper_arm = 0.27f, s.lower_arm = 0.24f, s.hand = 0.16f;
    s.upper_leg = 0.41f, s.lower_leg = 0.42f;
    s.waist_rx = 0.12f, s.waist_rz = 0.085f, s.chest_rx = 0.145f, s.chest_rz = 0.105f;
    s.hips_rx = 0.165f, s.hips_rz = 0.11f;
    s.arm_r = 0.042f, s.wrist_r = 0.028f, s.thigh_r = 0.075f, s.ankle_r = 0.038f, s.neck_r = 0.05f;
    // The hair is modelled from these radii as well, so hair_obj() follows when they change.
    s.head_radii = {0.082f, 0.112f, 0.094f};
    return s;
}

Shape male_shape() {
    Shape s{};
    // The same sum as for the female body puts the head joint at 1.62 and the crown at about 1.84.
    s.hip_y = 1.0f, s.spine = 0.12f, s.chest = 0.2f, s.neck = 0.21f, s.head = 0.09f;
    s.shoulder = 0.235f, s.hip = 0.095f;
    s.upper_arm = 0.3f, s.lower_arm = 0.27f, s.hand = 0.18f;
    s.upper_leg = 0.44f, s.lower_leg = 0.45f;
    s.waist_rx = 0.15f, s.waist_rz = 0.1f, s.chest_rx = 0.18f, s.chest_rz = 0.12f;
    s.hips_rx = 0.16f, s.hips_rz = 0.105f;
    s.arm_r = 0.052f, s.wrist_r = 0.033f, s.thigh_r = 0.082f, s.ankle_r = 0.043f, s.neck_r = 0.062f;
    s.head_radii = {0.088f, 0.118f, 0.1f};
    return s;
}

std::string licence_note(std::string_view what) {
    return fmt::format(
        "{}\n\n"
        "Made by Vantorell Renderer's own sample generator (assets/generator in its\n"
        "source tree) from procedural geometry, skinning, animation clips and\n"
        "textures written for this project. Nothing in it is copied or derived from\n"
        "another program's or data set's models, textures or samples.\n\n"
        "It is part of Vantorell Renderer and is distributed under the same licence\n"
        "as the program. You may use, change and share it, and the sprites rendered\n"
        "from it, on those terms.\n",
        what);
}

struct BodyFiles {
    std::string stem;   // "male" or "female"
    // Chooses proportions and outfit, and whether brows and lashes are built and exported.
    bool female;
};

// A full sample body: glTF, buffer, textures and licence note under `dir`.
bool write_sample_body(const fs::path& dir, const BodyFiles& b, const Bytes& eye_png) {
    const Shape shape = b.female ? female_shape() : male_shape();
    const std::vector<Joint> joints = skeleton(shape);
    // 24 sides and 4 steps per limb segment, against 8 and 1 for the test bodies.
    BodyMesh mesh = build_body(joints, shape, 24, 4, b.female);

    // The hems show how the limits work: the leg tube has 8 intervals over v 0..0.88, so 0.3 falls
    // in the third one, above the knee at 0.44, while 0.8 falls in the last, just above the ankle.
    Outfit outfit = b.female ? Outfit{{224, 182, 156}, {128, 52, 86}, {46, 58, 96}, {62, 40, 36}, {74, 52, 38},
                                      0.37f, 0.78f, 0.2f, 0.3f, 21}
                             : Outfit{{198, 150, 118}, {58, 92, 76}, {70, 64, 58}, {34, 30, 30}, {52, 40, 32},
                                      0.37f, 0.8f, 0.3f, 0.8f, 37};
    // Used for the path inside the glTF and for the file on disk, so the two can't disagree.
    const std::string skin_png = b.female ? "Skin_baseColor.png" : "male.001_baseColor.png";

    // The position in this list is the image index that the materials below refer to, and the
    // position of a material is what the primitives refer to. New entries must be added to all
    // three lists in step.
    std::vector<std::string> uris = {"textures/" + skin_png, "textures/material_baseColor.png"};
    std::vector<Material> materials = {{b.female ? "Skin" : "male.001", 0}, {"material", 1}};
    // Plain pointers into `mesh`, which has to stay alive and in place until gltf_json() has
    // returned.
    std::vector<std::pair<const Primitive*, std::size_t>> prims = {{&mesh.skin, 0}, {&mesh.eyes, 1}};
    if (b.female) {
        uris.push_back("textures/eyebrow012.002_baseColor.png");
        uris.push_back("textures/eyelashes03.002_baseColor.png");
        materials.push_back({"eyebrow012.002", 2, {1.0f, 1.0f, 1.0f, 1.0f}, true});
        materials.push_back({"eyelashes03.002", 3, {1.0f, 1.0f, 1.0f, 1.0f}, true});
        prims.push_back({&mesh.brows, 2});
        prims.push_back({&mesh.lashes, 3});
    }

    Document doc;
    // This call fills `doc.bin`, so it must come before the buffer is written. The buffer's name
    // is passed here and must match the file written below.
    const std::string text = gltf_json(doc, joints, prims, materials, uris, clips(joints, 24, true),
                                       b.stem, b.stem + ".bin");
    bool ok = write_file(dir / (b.stem + ".gltf"), text);
    // Uses &= and not &&, so the remaining files are still written after a failure and each bad
    // path gets its own message.
    ok &= write_file(dir / (b.stem + ".bin"), doc.bin);
    ok &= write_file(dir / "textures" / skin_png, encode(body_texture(outfit, 512)));
    ok &= write_file(dir / "textures/material_baseColor.png", eye_png);
    if (b.female) {
        ok &= write_file(dir / "textures/eyebrow012.002_baseColor.png", encode(strokes_texture({62, 44, 32}, 3)));
        ok &= write_file(dir / "textures/eyelashes03.002_baseColor.png", encode(strokes_texture({20, 16, 14}, 5)));
    }
    ok &= write_file(dir / "license.txt",
                     licence_note(fmt::format("Sample {} body: {}.gltf, {}.bin and the textures beside them.",
                                              b.stem, b.stem, b.stem)));
    return ok;
}

// A small GLB test body: coarse mesh, untextured colours, clips "walk" and "idle".
Bytes test_body(bool female) {
    // Same proportions and joints as the full body, so clips and joint names fit both.
    const Shape shape = female ? female_shape() : male_shape();
    const std::vector<Joint> joints = skeleton(shape);
    BodyMesh mesh = build_body(joints, shape, 8, 1, false);
    const std::vector<Material> materials = {
        {"body", std::nullopt, female ? Vec4{0.82f, 0.58f, 0.62f, 1.0f} : Vec4{0.55f, 0.66f, 0.8f, 1.0f}},
        {"eyes", std::nullopt, {0.1f, 0.1f, 0.12f, 1.0f}}};
    Document doc;
    // The empty buffer name makes gltf_json() leave out the uri and write compact text, as the GLB
    // container needs.
    const std::string text = gltf_json(doc, joints, {{&mesh.skin, 0}, {&mesh.eyes, 1}}, materials, {},
                                       clips(joints, 8, false), female ? "test-body-female" : "test-body-male", "");
    return glb(text, doc.bin);
}

// ---- The hair preset -------------------------------------------------------------------

// A hair cap over the skull and a tail down the back, in the head joint's
// space (the female body's rest rotations are identity, so its axes are the
// body's: +Y up, the face towards +Z).
std::string hair_obj() {
    const Shape s = female_shape();
    // The same centre as the skull in build_body(), but counted from the head joint. If one is
    // changed without the other, the hair slides off the head.
    const Vec3 c{0.0f, s.head_radii[1] * 0.85f, 0.01f};
    // 12 to 14 millimetres larger than the skull, so the cap lies over the skin and doesn't cut
    // through it.
    const Vec3 r{s.head_radii[0] + 0.012f, s.head_radii[1] + 0.012f, s.head_radii[2] + 0.014f};
    // OBJ lists are gathered separately because one vertex adds a line to three of them; they are
    // joined at the end.
    std::string v, vt, vn, f;
    int count = 0;
    const auto vertex = [&](Vec3 p, Vec3 n, Vec2 uv) {
        v += fmt::format("v {:.5f} {:.5f} {:.5f}\n", p[0], p[1], p[2]);
        vn += fmt::format("vn {:.5f} {:.5f} {:.5f}\n", n[0], n[1], n[2]);
        vt += fmt::format("vt {:.5f} {:.5f}\n", uv[0], uv[1]);
        // Counts before returning, because OBJ numbers its vertices from 1.
        return ++count;
    };
    // One number serves for position, texture coordinate and normal, which holds because vertex()
    // writes one of each per call.
    const auto face = [&](int a, int b, int d) { f += fmt::format("f {0}/{0}/{0} {1}/{1}/{1} {2}/{2}/{2}\n", a, b, d); };

    // The cap reaches the brow at the front and the nape at the back.
    constexpr int stacks = 12, slices = 24;
    std::vector<int> grid;
    for (int i = 0; i <= stacks; ++i)
        for (int sl = 0; sl <= slices; ++sl) {
            const double a = 2.0 * kPi * sl / slices;
            const double back = 0.5 - 0.5 * std::cos(a);  // 0 at the face, 1 at the back
            // How far down the cap reaches, as an angle from the crown: 0.36 pi (65 degrees) at
            // the face, 0.53 pi (95 degrees) at the ears and 0.70 pi (126 degrees) at the back.
            const double reach = (0.36 + 0.34 * back) * kPi;
            const double polar = reach * i / stacks;
            const float sx = static_cast<float>(std::sin(polar) * std::sin(a));
            const float sy = static_cast<float>(std::cos(polar));
            const float sz = static_cast<float>(std::sin(polar) * std::cos(a));
            grid.push_back(vertex({c[0] + r[0] * sx, c[1] + r[1] * sy, c[2] + r[2] * sz}, normalized({sx, sy, sz}),
                                  {static_cast<float>(sl) / slices, 0.7f * static_cast<float>(i) / stacks}));
        }
    for (int i = 0; i < stacks; ++i)
        for (int sl = 0; sl < slices; ++sl) {
            // The grid holds OBJ numbers. The neighbour in the same row is simply a + 1, since the
            // vertices were made one after another, and the extra column at the seam keeps this
            // true for the last slice.
            const int a = grid[static_cast<std::size_t>(i * (slices + 1) + sl)];
            const int b = grid[static_cast<std::size_t>((i + 1) * (slices + 1) + sl)];
            face(a, b, a + 1);
            face(a + 1, b, b + 1);
        }

    // The tail: a tapering tube from the back of the head down between the shoulders.
    constexpr int rings = 10, sides = 10;
    // The number the next vertex will get: the cap has 13 * 25 = 325, so the tail starts at 326.
    // It must be read before the loop below adds more.
    const int first = count + 1;
    for (int i = 0; i <= rings; ++i) {
        const float t = static_cast<float>(i) / rings;
        const float y = c[1] - 0.02f - 0.34f * t;
        // Starts behind the cap's centre by its full depth and drifts back a further 0.025 by the
        // tip, with the drift slowing down on the way.
        const float z = c[2] - r[2] - 0.01f - 0.05f * t * (1.0f - 0.5f * t);
        // Tapers from 0.051 at the root to 0.024 at the tip. Both ends of the tube are left open.
        const float rad = 0.045f * (1.0f - 0.6f * t) + 0.006f;
        for (int k = 0; k <= sides; ++k) {
            const double a = 2.0 * kPi * k / sides;
            const float sx = static_cast<float>(std::sin(a)), sz = static_cast<float>(std::cos(a));
            vertex({rad * sx, y, z + rad * sz}, {sx, 0.0f, sz},
                   {static_cast<float>(k) / sides, 0.7f + 0.3f * t});
        }
    }
    for (int i = 0; i < rings; ++i)
        for (int k = 0; k < sides; ++k) {
            const int a = first + i * (sides + 1) + k, b = a + sides + 1;
            face(a, b, a + 1);
            face(a + 1, b, b + 1);
        }
    // The library name and the material name "hair" must match the files that write_hair_preset()
    // puts beside this one. The vertex lists come before the faces that refer to them.
    return "# Female sample hair, made by the Vantorell Renderer sample generator.\n"
           "mtllib female-hair.mtl\no female-hair\n" +
           v + vt + vn + "usemtl hair\ns 1\n" + f;
}

bool write_hair_preset(const fs::path& out, const fs::path& work) {
    // The model is written to disk first because the import takes a path. The .mtl and .png go
    // into the same folder, since they are referred to by bare file names.
    const fs::path obj = work / "female-hair.obj";
    bool ok = write_file(obj, hair_obj());
    ok &= write_file(work / "female-hair.mtl", std::string_view("newmtl hair\nKd 1.0 1.0 1.0\nmap_Kd female-hair.png\n"));
    ok &= write_file(work / "female-hair.png", encode(hair_texture()));
    if (!ok) return false;

    // Reads back the body that write_sample_body() wrote, so that step must have succeeded before.
    // The hair is then bound to the joints as the loader sees them, not to the generator's own
    // list.
    Result<preview::PreviewCharacter> body = preview::load_body_file(out / "assets/body/female/female.gltf");
    if (!body) {
        std::fprintf(stderr, "vtr_make_samples: female body: %s\n", body.error().c_str());
        return false;
    }
    // Starts at the joint count, an index that no joint has, until the name is found.
    std::size_t head = body->joint_names.size();
    for (std::size_t j = 0; j < body->joint_names.size(); ++j)
        if (body->joint_names[j] == "head") head = j;

    equipment::Preset preset;
    preset.name = "female-hair";
    preset.provenance = "Sample hair made by Vantorell Renderer's own sample generator; "
                        "distributed under the program's licence.";
    preset.applies = {false, true};
    preset.semi_transparency = true;
    Result<std::size_t> part = equipment::import_obj_limited(preset, obj, equipment::kVertexLimit);
    // A failed import is turned into the same status type, so the one check below covers both
    // steps and *part is read only when it holds a value.
    Status bound = part ? preset.bind(Sex::Female, *body, *part, head) : Status(part.failure());
    if (!bound) {
        std::fprintf(stderr, "vtr_make_samples: hair preset: %s\n", bound.error().c_str());
        return false;
    }
    // Safe to index only after the check above, since `part` holds the number of the imported
    // attachment.
    preset.attachments[*part].specular = 0.62f;
    Result<Bytes> bytes = preset.encode();
    if (!bytes) {
        std::fprintf(stderr, "vtr_make_samples: hair preset: %s\n", bytes.error().c_str());
        return false;
    }
    return write_file(out / "presets/female-hair.vte", *bytes);
}

int run(const fs::path& out) {
    // Encoded once and written to both bodies, whose eyes share the texture.
    const Bytes eye = encode(eye_texture());
    bool ok = write_sample_body(out / "assets/body/female", {"female", true}, eye);
    ok &= write_sample_body(out / "assets/body/male", {"male", false}, eye);
    ok &= write_file(out / "assets/body/test-body-male.glb", test_body(false));
    ok &= write_file(out / "assets/body/test-body-female.glb", test_body(true));
    ok &= write_file(out / "assets/body/test-bodies-LICENSE.txt",
                     licence_note("Test bodies: test-body-male.glb and test-body-female.glb."));
    // Uses && on purpose: the hair needs the female body on disk, so it is skipped as soon as any
    // earlier file has failed.
    ok = ok && write_hair_preset(out, out / "hair-source");
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace vtr::samples

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vtr_make_samples <output folder>\n");
        // Status 2 tells a wrong call apart from a failed run, which returns 1.
        return 2;
    }
    return vtr::samples::run(argv[1]);
}
