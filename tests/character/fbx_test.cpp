/*
 * Exercises the FBX body loader on small ASCII files built in memory, and compares joints,
 * surfaces, clips, textures and error texts with values worked out by hand. Most mesh tests begin
 * with two_bone_body, append objects and connections to the Document it returns, and pass its text
 * to load_ok, or to load_text where the load is expected to fail. Both write the text into the
 * test's TempDir and read it back through load_fbx_drawable. The png helper makes the images that
 * the texture tests place beside the model, embed in it or hand straight to the decoder. Error
 * texts are compared exactly or by their start, so a reworded message in the loader needs the same
 * change here.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "character/equipment.hpp"
#include "character/fbx_adapter.hpp"
#include "character/fbx_scene.hpp"
#include "character/import.hpp"
#include "character/preview.hpp"
#include "character/fbx_fixture.hpp"
#include "support/bounded_child.hpp"
#include "support/testdata.hpp"

namespace vtr {
namespace {

namespace fs = std::filesystem;
namespace ft = testing::fbx_text;
using preview::Mat4;
using preview::PreviewCharacter;
using preview::Vec3;
using testing::TempDir;

// ---- Fixtures -------------------------------------------------------------------

// A hip bone at (0, 1, 0) with a knee one unit above it, and a quad (red) and
// a triangle (blue) skinned to them. File units are metres unless a test
// changes the unit.
struct BodyOptions {
    // Replaces the hip's whole property list, so a test that adds a pivot has to repeat the
    // translation or the hip falls back to the origin.
    std::vector<std::string> hip_props = {ft::lcl_prop("Lcl Translation", 0, 1, 0)};
    // Properties of the mesh node, not of a bone; the geometry transforms (GeometricTranslation,
    // GeometricScaling) go in here.
    std::vector<std::string> body_props;
    // The complete property text and not just a colour, so that a test can put a value such as NaN
    // in it.
    std::string red = ft::color_prop("DiffuseColor", 1, 0, 0);
    bool normals = true;
    // False leaves out the skin and both clusters; the two bones stay in the file as plain nodes,
    // which makes the body a rigid model.
    bool skin = true;
    bool folded = false;  // the triangle stands up along the quad's edge, at a copy of its corner
};

// Ids in use are 10 and 11 for the bones, 20 for the mesh node, 21 for its geometry, 30 to 32 for
// the skin and its clusters, and 40 and 41 for the materials. Objects that a test appends need
// other ids, because connections refer to objects by id alone.
ft::Document two_bone_body(const BodyOptions& o = {}) {
    ft::MeshData mesh;
    // Five control points in the plane z = 0: the unit square 0 to 3, and point 4 at (2, 0, 0).
    // The triangle 1, 4, 2 shares the edge from 1 to 2 with the square, and both run
    // counter-clockwise, so both face +Z.
    mesh.vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0};
    mesh.polygon_vertices = ft::polygons({{0, 1, 2, 3}, {1, 4, 2}});
    if (o.folded) {
        // Control point 5 is corner 1 again, written with a negative zero.
        mesh.vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, -0.0, 0};
        // The triangle's corners are now (1, 0, 0), (1, 0, 1) and (1, 1, 0), all at x = 1. Its
        // face normal is (0, 0, 1) × (0, 1, 0) = (−1, 0, 0), at right angles to the quad's +Z, so
        // a smoothed corner can be told from one that kept its own face's normal.
        mesh.polygon_vertices = ft::polygons({{0, 1, 2, 3}, {5, 4, 2}});
    }
    // Normals go by polygon corner, not by control point: 4 corners of the quad and 3 of the
    // triangle, three numbers each. The loop below then sets each z to 1; without normals the
    // vector is empty and the loop does nothing.
    if (o.normals) mesh.normals = std::vector<double>(7 * 3, 0.0);
    for (std::size_t i = 2; i < mesh.normals.size(); i += 3) mesh.normals[i] = 1.0;
    // One pair per polygon corner, in the order of polygon_vertices: the first four belong to the
    // quad and the last three to the triangle, whose first corner is therefore (0.5, 0.25).
    mesh.uvs = {0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0.25, 0.5, 0.5, 0.5, 0.75};
    // The numbers count the materials in the order they are connected to model 20, so 0 is Red
    // (40) and 1 is Blue (41). Swapping those two connections would swap the colours.
    mesh.materials = {0, 1};

    // ft::model takes its properties as an initializer_list, which cannot be made from a vector
    // filled at run time, so the two nodes with optional properties are written out here in the
    // same form.
    std::string hip = "\tModel: 10, \"Model::Hip\", \"LimbNode\" {\n\t\tVersion: 232\n" + ft::properties(o.hip_props) + "\t}\n";
    std::string body = "\tModel: 20, \"Model::Body\", \"Mesh\" {\n\t\tVersion: 232\n" + ft::properties(o.body_props) + "\t}\n";
    ft::Document doc;
    doc.object(hip)
        .object(ft::model(11, "Knee", "LimbNode", {ft::lcl_prop("Lcl Translation", 0, 1, 0)}))
        .object(body)
        .object(ft::geometry(21, "BodyMesh", mesh))
        .object(ft::material(40, "Red", {o.red}))
        .object(ft::material(41, "Blue", {ft::color_prop("DiffuseColor", 0, 0, 1)}))
        .connect(10, 0)
        .connect(11, 10)
        .connect(20, 0)
        .connect(21, 20)
        .connect(40, 20)
        .connect(41, 20);
    // The hip rests at y = 1 and the knee at 1 + 1 = 2, so the bind transforms move by −1 and −2
    // and the link matrices by 1 and 2. Each pair cancels out, which makes the rest pose equal to
    // the bind pose. Points 2 and 3 are shared half and half; the others follow the hip. A cluster
    // hangs under the skin, the skin under the geometry, and the bone is connected as a child of
    // its cluster.
    if (o.skin) {
        doc.object(ft::skin(30))
            .object(ft::cluster(31, "Hip", {0, 1, 2, 3, 4}, {1, 1, 0.5, 0.5, 1}, ft::translation_matrix(0, -1, 0),
                                ft::translation_matrix(0, 1, 0)))
            .object(ft::cluster(32, "Knee", {2, 3}, {0.5, 0.5}, ft::translation_matrix(0, -2, 0),
                                ft::translation_matrix(0, 2, 0)))
            .connect(30, 21)
            .connect(31, 30)
            .connect(32, 30)
            .connect(10, 31)
            .connect(11, 32);
    }
    return doc;
}

// A linear animation of one property of one model over [0, end] seconds.
void animate(ft::Document& doc, std::int64_t id, std::int64_t model, std::string_view property, std::string_view stack,
             int axis, const std::vector<double>& seconds, const std::vector<double>& values, double end) {
    // Indexed by `axis`, which must be 0, 1 or 2.
    static constexpr const char* kAxes[] = {"d|X", "d|Y", "d|Z"};
    // Takes the four ids from `id` to id + 3 for stack, layer, curve node and curve, each
    // connected to the one before it. A test that adds a second curve node to the same stack
    // connects it to the layer, id + 1. The curve node's own values are 0 on the three axes, and
    // just one axis gets a curve.
    doc.object(ft::anim_stack(id, stack, 0.0, end))
        .object(ft::anim_layer(id + 1))
        .object(ft::curve_node(id + 2, property == "Lcl Rotation" ? "R" : property == "Lcl Scaling" ? "S" : "T", 0, 0, 0))
        .object(ft::curve(id + 3, seconds, values))
        .connect(id + 1, id)
        .connect(id + 2, id + 1)
        .connect_property(id + 2, model, property)
        .connect_property(id + 3, id + 2, kAxes[axis]);
}

// Writes the text and loads it from disk, since the loader takes a path. Repeated calls with the
// same directory and name replace the earlier file, as the loops over damaged files do.
Result<PreviewCharacter> load_text(const TempDir& dir, const std::string& text, const std::string& name = "body.fbx") {
    testing::write_file(dir / name, text);
    return fbx_scene::load_fbx_drawable(dir / name);
}

// A failed load is recorded as a test failure, but the test goes on with an empty character,
// because the ASSERT macros cannot be used in a function that returns a value. Callers therefore
// check sizes with ASSERT before they index into the result.
PreviewCharacter load_ok(const TempDir& dir, const std::string& text) {
    Result<PreviewCharacter> body = load_text(dir, text);
    EXPECT_TRUE(body.ok()) << body.error();
    return body ? std::move(*body) : PreviewCharacter{};
}

// Matrices are column-major, so the fourth column, entries 12 to 14, holds the translation.
Vec3 translation_of(const Mat4& m) { return {m[12], m[13], m[14]}; }

void expect_near(const Vec3& actual, const Vec3& expected, float tolerance, const std::string& what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " component " << i;
}

// Looks for a corner at this place within 1e-5 on each axis, so that tests need not depend on the
// order in which the loader lays out its triangle corners.
bool has_position(const PreviewCharacter& body, const Vec3& p) {
    return std::any_of(body.positions.begin(), body.positions.end(), [&](const Vec3& q) {
        return std::fabs(q[0] - p[0]) < 1e-5f && std::fabs(q[1] - p[1]) < 1e-5f && std::fabs(q[2] - p[2]) < 1e-5f;
    });
}

// A PNG of any colour type and depth, rows unfiltered.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height, int depth, int color_type,
                              const std::vector<std::uint8_t>& pixels, const std::vector<std::uint8_t>& plte = {},
                              const std::vector<std::uint8_t>& trns = {}) {
    // The fixed eight-byte signature with which a PNG begins; the chunks follow it directly.
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Appends one chunk: length, type, data and checksum, with the numbers in big-endian order.
    // The length counts the data alone, while the CRC covers type and data, which is why those two
    // are first joined in `body`.
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        const std::uint32_t n = static_cast<std::uint32_t>(data.size());
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
        std::vector<std::uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size())));
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
    };
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {width, height}) {
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    }
    // The three zeros after depth and colour type are the compression method, the filter method
    // and no interlacing.
    ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(color_type), 0, 0, 0});
    chunk("IHDR", ihdr);
    if (!plte.empty()) chunk("PLTE", plte);
    if (!trns.empty()) chunk("tRNS", trns);
    // Samples per pixel, indexed by PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha,
    // 6 RGBA. Types 1 and 5 do not exist in PNG and hold 0 just to keep the positions right.
    const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    // Bytes per row, rounded up to a whole byte. One 16-bit RGBA pixel gives (1 × 4 × 16 + 7) / 8
    // = 8.
    const std::size_t row = (std::size_t{width} * channels[color_type] * depth + 7) / 8;
    std::vector<std::uint8_t> raw;
    raw.reserve((row + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Each row starts with a filter type, and 0 means that the bytes follow as they are.
        raw.push_back(0);
        // The given bytes repeat until the image is full: {255, 0, 0, 255} paints a whole 2 × 2
        // RGBA image red, and a single byte fills a 2048 × 2048 grey one. An empty list gives
        // zeros, and is tested first because the remainder by its size would divide by zero.
        for (std::size_t x = 0; x < row; ++x) raw.push_back(pixels.empty() ? 0 : pixels[(y * row + x) % pixels.size()]);
    }
    // compress reads `size` as the room it has and writes back the bytes it used, so the buffer
    // begins at the worst case and is cut down afterwards.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> idat(size);
    EXPECT_EQ(compress(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    idat.resize(size);
    chunk("IDAT", idat);
    chunk("IEND", {});
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- A real model ------------------------------------------------------------

TEST(FbxBody, HuesitosLoadsWithSkeletonClipsAndFiniteSkinMatrices) {
    VTR_REQUIRE_TESTDATA("fbx/huesitos.fbx");
    const Result<PreviewCharacter> loaded = fbx_scene::load_fbx_drawable(testing::require_testdata("fbx/huesitos.fbx"));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const PreviewCharacter& body = *loaded;
    EXPECT_EQ(body.joints.size(), 9u);
    EXPECT_EQ(body.joint_names.front(), "Bone");
    EXPECT_TRUE(body.rig.is_skinned());
    ASSERT_EQ(body.clips.size(), 1u);
    const preview::PreviewClip& clip = body.clips.front();
    EXPECT_EQ(clip.name, "Armature|Action");
    EXPECT_NEAR(clip.duration, 39.0f / 25.0f, 1e-5f);
    for (const preview::AnimChannel& channel : clip.channels) {
        EXPECT_TRUE(channel.validate().ok());
        // The file has a key on the stack's last frame; it stays the last key.
        EXPECT_FLOAT_EQ(channel.times.back(), clip.duration);
    }
    ASSERT_FALSE(body.surfaces.empty());
    // As many positions as indices: the loader gives each triangle corner a vertex of its own, as
    // MaterialPartsBecomeSurfacesOfUnsharedTriangleCorners shows on a small mesh.
    EXPECT_EQ(body.positions.size(), body.indices.size());

    std::vector<float> times;
    for (float t = 0.0f; t < clip.duration; t += 0.04f) times.push_back(t);
    // The loop stops short of the duration, so the end of the clip is added as a sample of its
    // own.
    times.push_back(clip.duration);
    for (float t : times) {
        for (const Mat4& m : preview::sample_skin_matrices(body, clip.name, t)) {
            ASSERT_TRUE(std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v); })) << "at " << t;
        }
    }
}

// ---- Space, pivots and geometry transforms --------------------------------------

TEST(FbxBody, AxesAndUnitBecomeRightHandedYUpMetres) {
    struct Case {
        const char* name;
        std::array<int, 6> axes;  // up, sign, front, sign, coord, sign
        double unit;
        Vec3 knee;                // file (0, 2, 0)
        Vec3 corner;              // file (0, 1, 0)
    };
    // The expected points follow from x = coord, y = up and z = front, each taken from the file's
    // axis with its sign. With Z up and front −Y, file (0, 2, 0) has nothing along X or Z and −2
    // along the front, which gives (0, 0, −2). With X up and right −Y it becomes (−2, 0, 0). A
    // unit of 1 centimetre scales by 0.01, so 2 becomes 0.02.
    const Case cases[] = {
        {"Y up, metres", {1, 1, 2, 1, 0, 1}, 100.0, {0, 2, 0}, {0, 1, 0}},
        {"Y up, centimetres", {1, 1, 2, 1, 0, 1}, 1.0, {0, 0.02f, 0}, {0, 0.01f, 0}},
        {"Z up, front -Y", {2, 1, 1, -1, 0, 1}, 100.0, {0, 0, -2}, {0, 0, -1}},
        {"X up, right -Y", {0, 1, 2, 1, 1, -1}, 100.0, {-2, 0, 0}, {-1, 0, 0}},
        {"axes that repeat count as Y up", {1, 1, 1, 1, 0, 1}, 100.0, {0, 2, 0}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ft::Document doc = two_bone_body();
        doc.axes(c.axes[0], c.axes[1], c.axes[2], c.axes[3], c.axes[4], c.axes[5]).unit_scale(c.unit);
        const PreviewCharacter body = load_ok(dir, doc.text());
        ASSERT_EQ(body.joints.size(), 2u);
        const auto knee = preview::rest_joint_world(body, 1);
        ASSERT_TRUE(knee);
        expect_near(translation_of(*knee), c.knee, 1e-5f, "knee");
        EXPECT_TRUE(has_position(body, c.corner));
        // Binds and nodes convert together: the rest pose is the bind pose.
        for (const Mat4& m : preview::sample_skin_matrices(body, "", 0.0f)) {
            // If only the node transforms or only the inverse binds were converted, their product
            // would differ from the identity in the cases that turn or scale the file.
            for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], preview::kIdentity[i], 1e-5f) << "entry " << i;
        }
    }
}

// The pivot, the pre-rotation and the geometry translation each have to end up in the one node
// they belong to. The checks look at the node count, at the world places of the joints and of a
// child node, and at the mesh positions and binds.
TEST(FbxBody, PivotsAndGeometryTransformsFoldIntoTheirNodes) {
    BodyOptions o;
    o.hip_props = {ft::lcl_prop("Lcl Translation", 0, 1, 0), ft::vector_prop("RotationPivot", 0, 1, 0),
                   ft::vector_prop("PreRotation", 0, 0, 90)};
    // Moves the mesh's points by 5 along z but not the node itself, so neither its children nor
    // the bind matrices may take part in the move.
    o.body_props = {ft::vector_prop("GeometricTranslation", 0, 0, 5)};
    ft::Document doc = two_bone_body(o);
    // A child of the mesh node is not moved by the mesh's geometry transform.
    doc.object(ft::model(50, "Marker", "Null", {ft::lcl_prop("Lcl Translation", 1, 0, 0)})).connect(50, 20);
    TempDir dir;
    const PreviewCharacter body = load_ok(dir, doc.text());

    // No helper node survives: root, Hip, Knee, Body, Marker.
    ASSERT_EQ(body.nodes.size(), 5u);
    for (const preview::SceneNode& node : body.nodes) EXPECT_EQ(node.name.find("$AssimpFbx$"), std::string::npos);

    // The hip turns 90° about Z around its pivot one unit above its origin.
    expect_near(translation_of(*preview::rest_joint_world(body, 0)), {1, 2, 0}, 1e-5f, "hip");
    // The knee sits exactly on the hip's pivot, one unit up in the hip's space, so the turn leaves
    // it at (0, 2, 0). The hip's own origin lies one unit below the pivot, and (0, −1, 0) turned
    // by 90° is (1, 0, 0), which added to the pivot gives (1, 2, 0).
    expect_near(translation_of(*preview::rest_joint_world(body, 1)), {0, 2, 0}, 1e-5f, "knee");
    const auto marker = std::find_if(body.nodes.begin(), body.nodes.end(), [](auto& n) { return n.name == "Marker"; });
    ASSERT_NE(marker, body.nodes.end());
    // Local matrices at rest (no clip name) are multiplied down the hierarchy, because Marker is
    // no joint and so cannot be looked up with rest_joint_world.
    const auto locals = preview::sample_local_matrices(body, "", 0.0f);
    const auto worlds = preview::world_matrices(body.nodes, locals);
    expect_near(translation_of(worlds[static_cast<std::size_t>(marker - body.nodes.begin())]), {1, 0, 0}, 1e-5f,
                "marker");

    // The geometry transform is in the positions, so the skin still rests.
    EXPECT_TRUE(has_position(body, {1, 1, 5}));
    // The place without the shift has to be gone too, so the translation was applied to the
    // corners and not added as a second copy.
    EXPECT_FALSE(has_position(body, {1, 1, 0}));
    // ... and not in the binds, which start from the mesh node's space.
    expect_near(translation_of(body.inverse_binds[0]), {0, -1, 0}, 1e-6f, "hip bind");
}

TEST(FbxBody, AnimationOfAPivotedNodeTurnsAboutThePivot) {
    BodyOptions o;
    o.hip_props = {ft::lcl_prop("Lcl Translation", 0, 1, 0), ft::vector_prop("RotationPivot", 0, 1, 0),
                   ft::vector_prop("PreRotation", 0, 0, 90)};
    ft::Document doc = two_bone_body(o);
    // Curve on axis 2, so the hip turns about Z from 0° to 90° in one second, on top of the fixed
    // 90° of its pre-rotation.
    animate(doc, 60, 10, "Lcl Rotation", "Turn", 2, {0.0, 1.0}, {0.0, 90.0}, 1.0);
    TempDir dir;
    const PreviewCharacter body = load_ok(dir, doc.text());
    ASSERT_EQ(body.clips.size(), 1u);
    EXPECT_EQ(body.clips[0].name, "Turn");
    EXPECT_FLOAT_EQ(body.clips[0].duration, 1.0f);
    // World of the hip's origin: T(0,2,0)·Rz(90° + θ)·(0,−1,0).
    for (float t : {0.0f, 0.5f, 1.0f}) {
        // Turning (0, −1, 0) by an angle a about Z gives (sin a, −cos a, 0), and the pivot adds 2
        // to y. At t = 0 the angle is 90° and the hip is at (1, 2, 0); at t = 1 it is 180° and the
        // hip is at (0, 3, 0).
        const double angle = (90.0 + 90.0 * t) * M_PI / 180.0;
        const Vec3 expected = {static_cast<float>(std::sin(angle)), static_cast<float>(2.0 - std::cos(angle)), 0.0f};
        // Sampling at t = 1 would wrap to the start of the clip.
        const float at = std::min(t, 0.99999f);
        // At 0.99999 the turn is about 1.6e-5 radians short of its end, well inside the tolerance
        // of 2e-4 used below.
        const auto hip = preview::animated_joint_world(body, "Turn", at, 0);
        ASSERT_TRUE(hip);
        expect_near(translation_of(*hip), expected, 2e-4f, fmt::format("hip at {}", t));
    }
}

// A scale of −1 along x turns a counter-clockwise triangle into a clockwise one. Unless the loader
// makes up for that, winding and normal point to opposite sides and the faces show their backs.
// The case with scale 1 runs the same check without a mirror.
TEST(FbxBody, MirroringGeometryTransformKeepsFacesOutward) {
    for (double mirror : {1.0, -1.0}) {
        SCOPED_TRACE(mirror);
        BodyOptions o;
        o.body_props = {ft::vector_prop("GeometricScaling", mirror, 1, 1)};
        TempDir dir;
        const PreviewCharacter body = load_ok(dir, two_bone_body(o).text());
        ASSERT_EQ(body.indices.size() % 3, 0u);
        for (std::size_t t = 0; t < body.indices.size(); t += 3) {
            const Vec3& a = body.positions[body.indices[t]];
            const Vec3& b = body.positions[body.indices[t + 1]];
            const Vec3& c = body.positions[body.indices[t + 2]];
            // The z part of the cross product of two edges: positive when the triangle runs
            // counter-clockwise seen from +Z. Multiplied by the z of the normal it is positive
            // exactly when both point to the same side, whichever side that is.
            const float face_z = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
            EXPECT_GT(face_z * body.normals[body.indices[t]][2], 0.0f) << "triangle " << t / 3;
        }
    }
}

// ---- Mesh, materials and skin ----------------------------------------------------

TEST(FbxBody, MaterialPartsBecomeSurfacesOfUnsharedTriangleCorners) {
    TempDir dir;
    const PreviewCharacter body = load_ok(dir, two_bone_body().text());
    // The quad gives two triangles, the triangle one: nine corners.
    ASSERT_EQ(body.positions.size(), 9u);
    ASSERT_EQ(body.indices.size(), 9u);
    // Corners are not shared between triangles, so the index list simply counts up.
    for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(body.indices[i], i);
    ASSERT_EQ(body.surfaces.size(), 2u);
    // Each surface is one unbroken range of indices, and the ranges follow each other in material
    // order: 6 for the quad's two triangles, then 3 for the blue one.
    EXPECT_EQ(body.surfaces[0].first_index, 0u);
    EXPECT_EQ(body.surfaces[0].index_count, 6u);
    EXPECT_EQ(body.surfaces[1].first_index, 6u);
    EXPECT_EQ(body.surfaces[1].index_count, 3u);
    EXPECT_EQ(body.surfaces[0].color, (preview::Vec4{1, 0, 0, 1}));
    EXPECT_EQ(body.surfaces[1].color, (preview::Vec4{0, 0, 1, 1}));
    EXPECT_EQ(body.tint, body.surfaces[0].color);
    EXPECT_FALSE(body.surfaces[0].flat);
    EXPECT_TRUE(body.has_normals);
    // Texture coordinates are flipped in v: the triangle's (0.5, 0.25) becomes (0.5, 0.75).
    EXPECT_EQ(body.uvs[6], (preview::Vec2{0.5f, 0.75f}));
    // Vertex 2 of the file is shared half and half by hip and knee.
    for (std::size_t v = 0; v < body.positions.size(); ++v) {
        // Exact comparison works because the file's metres are loaded unscaled and 0 and 1 are
        // exact as floats. The corners at this point belong to both the quad and the triangle, and
        // have to carry the same influences.
        if (body.positions[v] != Vec3{1, 1, 0}) continue;
        EXPECT_EQ(body.joint_indices[v], (std::array<std::uint16_t, 4>{0, 1, 0, 0}));
        EXPECT_EQ(body.weights[v], (preview::Vec4{0.5f, 0.5f, 0, 0}));
    }
}

TEST(FbxBody, MissingNormalsAreGeneratedButNotClaimed) {
    BodyOptions o;
    // Leaves the normal layer out of the geometry altogether, so the loader has to work the
    // normals out from the faces.
    o.normals = false;
    TempDir dir;
    const PreviewCharacter body = load_ok(dir, two_bone_body(o).text());
    EXPECT_FALSE(body.has_normals);
    for (const preview::BodySurface& s : body.surfaces) EXPECT_FALSE(s.flat);
    for (const Vec3& n : body.normals) expect_near(n, {0, 0, 1}, 1e-6f, "generated normal");

    // Corners at one position share one smooth normal, whichever control
    // point they use; a corner of one face alone keeps that face's normal.
    o.folded = true;
    TempDir folded_dir;
    const PreviewCharacter folded = load_ok(folded_dir, two_bone_body(o).text());
    std::vector<Vec3> at_edge;
    for (std::size_t v = 0; v < folded.positions.size(); ++v) {
        // Finds both the quad's corner 1 and the triangle's corner 5, since −0.0 equals 0.0 in a
        // floating-point comparison. A loader that matched positions by their bytes would treat
        // them as two places and leave them with different normals.
        if (folded.positions[v] == Vec3{1, 0, 0}) at_edge.push_back(folded.normals[v]);
        if (folded.positions[v] == Vec3{0, 0, 0}) expect_near(folded.normals[v], {0, 0, 1}, 1e-6f, "quad corner");
    }
    // One corner from the triangle and one from the quad. It also holds the quad to being split
    // along the diagonal from 0 to 2; the other diagonal would put corner 1 in both halves and
    // give three.
    ASSERT_EQ(at_edge.size(), 2u);
    expect_near(at_edge[0], at_edge[1], 1e-6f, "one position, one normal");
    // A mix of the face normals +Z and −X has a clear part along both axes, about 0.71 each when
    // they weigh equally. The bound of 0.1 accepts other weightings but not the normal of one face
    // alone.
    EXPECT_GT(std::abs(at_edge[0][0]), 0.1f);
    EXPECT_GT(std::abs(at_edge[0][2]), 0.1f);
}

TEST(FbxBody, FourLargestInfluencesAreKeptAndRenormalised) {
    // Five bones on vertex 0; vertex 1 has only a zero and a negative weight.
    ft::Document doc;
    ft::MeshData mesh;
    mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    mesh.polygon_vertices = ft::polygons({{0, 1, 2}});
    doc.object(ft::model(20, "Body", "Mesh")).object(ft::geometry(21, "M", mesh)).object(ft::skin(30));
    doc.connect(20, 0).connect(21, 20).connect(30, 21);
    // The weights add up to 1, but only four fit in a vertex. Dropping one of 0.05 leaves 0.95, by
    // which the rest are divided: 0.4 becomes about 0.421 and 0.05 about 0.053. The fourth and
    // fifth are equal, and the lower joint is expected to stay.
    const double weights[] = {0.4, 0.3, 0.2, 0.05, 0.05};
    for (int b = 0; b < 5; ++b) {
        doc.object(ft::model(100 + b, fmt::format("Bone{}", b), "LimbNode"))
            .object(ft::cluster(200 + b, fmt::format("C{}", b), {0}, {weights[b]}, ft::translation_matrix(0, 0, 0),
                                ft::translation_matrix(0, 0, 0)))
            .connect(100 + b, 0)
            .connect(200 + b, 30)
            .connect(100 + b, 200 + b);
    }
    // Names vertex 1 twice, with 0 and −0.5. Neither counts as an influence, and the vertex is
    // expected to fall back to joint 0 with full weight, so that its weights still add up to 1.
    doc.object(ft::model(105, "Bone5", "LimbNode"))
        .object(ft::cluster(205, "Nothing", {1, 1}, {0.0, -0.5}, ft::translation_matrix(0, 0, 0),
                            ft::translation_matrix(0, 0, 0)))
        .connect(105, 0)
        .connect(205, 30)
        .connect(105, 205);
    TempDir dir;
    const PreviewCharacter body = load_ok(dir, doc.text());
    ASSERT_EQ(body.positions.size(), 3u);
    EXPECT_EQ(body.joint_indices[0], (std::array<std::uint16_t, 4>{0, 1, 2, 3}));
    EXPECT_NEAR(body.weights[0][0], 0.4f / 0.95f, 1e-6f);
    EXPECT_NEAR(body.weights[0][3], 0.05f / 0.95f, 1e-6f);
    EXPECT_EQ(body.joint_indices[1], (std::array<std::uint16_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(body.weights[1], (preview::Vec4{1, 0, 0, 0}));
}

TEST(FbxBody, TwoClustersOnOneBoneBecomeOneJoint) {
    // The parser keeps one cluster per bone, with the first cluster's weights.
    ft::Document doc = two_bone_body();
    // A third cluster on the hip, bone 10, with the same bind as the first. If each cluster made a
    // joint, the list below would read Hip, Knee, Hip.
    doc.object(ft::cluster(33, "HipAgain", {4}, {0.25}, ft::translation_matrix(0, -1, 0), ft::translation_matrix(0, 1, 0)))
        .connect(33, 30)
        .connect(10, 33);
    TempDir dir;
    const PreviewCharacter body = load_ok(dir, doc.text());
    EXPECT_EQ(body.joint_names, (std::vector<std::string>{"Hip", "Knee"}));
}

// ---- Clips ------------------------------------------------------------------------

TEST(FbxBody, ClipsAreBakedPerStackWithTheirNamesAndEnds) {
    ft::Document doc = two_bone_body();
    // The stack has an empty name, for which the loader is expected to put in "clip". The knee's x
    // runs from 0 to 4 over two seconds.
    animate(doc, 60, 11, "Lcl Translation", "", 0, {0.0, 2.0}, {0.0, 4.0}, 2.0);
    TempDir dir;
    const PreviewCharacter body = load_ok(dir, doc.text());
    ASSERT_EQ(body.clips.size(), 1u);
    const preview::PreviewClip& clip = body.clips[0];
    EXPECT_EQ(clip.name, "clip");
    EXPECT_FLOAT_EQ(clip.duration, 2.0f);
    const auto translation = std::find_if(clip.channels.begin(), clip.channels.end(), [](auto& c) {
        return c.property == preview::ChannelProperty::Translation;
    });
    ASSERT_NE(translation, clip.channels.end());
    // A straight line needs only its two ends.
    EXPECT_EQ(translation->times, (std::vector<float>{0.0f, 2.0f}));
    // Two keys of x, y, z. The file animates x only; y stays at the knee's own 1 and does not drop
    // to the 0 that the curve node carries.
    EXPECT_EQ(translation->values, (std::vector<float>{0, 1, 0, 4, 1, 0}));
    // A quarter of the way the x is 4 × 0.5 / 2 = 1, and the hip's height of 1 adds to the knee's
    // 1 for y = 2.
    const auto knee = preview::animated_joint_world(body, "clip", 0.5f, 1);
    expect_near(translation_of(*knee), {1, 2, 0}, 1e-5f, "knee at 0.5 s");
}

// A curve whose keys all lie outside its stack's time range (here after it)
// is no damage: every FBX reader accepts the file, and the node keeps its own
// transform in that stack while the other curves of the stack play.
TEST(FbxBody, ACurveWithoutKeysInItsStackRangeIsAccepted) {
    for (const bool skin : {true, false}) {
        SCOPED_TRACE(skin ? "skinned" : "rigid");
        BodyOptions options;
        options.skin = skin;
        ft::Document doc = two_bone_body(options);
        // Uses ids 60 to 63, so the layer is 61, to which the second curve node below is connected
        // as well.
        animate(doc, 60, 11, "Lcl Translation", "Walk", 0, {0.0, 2.0}, {0.0, 4.0}, 2.0);
        // A second curve node in the same stack, for the hip. Its keys lie at 5 and 6 seconds
        // while the stack ends at 2, so baking finds no key of this curve in its range.
        doc.object(ft::curve_node(70, "T", 0, 0, 0))
            .object(ft::curve(71, {5.0, 6.0}, {3.0, 4.0}))
            .connect(70, 61)
            .connect_property(70, 10, "Lcl Translation")
            .connect_property(71, 70, "d|X");
        TempDir dir;
        testing::write_file(dir / "assets/body.fbx", doc.text());
        const fs::path file = dir / "assets/body.fbx";

        const auto overview = model_import::import_project_model(dir.path(), "assets/body.fbx");
        ASSERT_TRUE(overview.ok()) << overview.error().text();
        ASSERT_EQ(overview->clips.size(), 1u);
        EXPECT_EQ(overview->clips[0].name, "Walk");

        // load_body_file is used here because it takes the rigid variant too; load_fbx_drawable
        // refuses a body without a skin with kNoSkinnedMesh.
        const Result<PreviewCharacter> body = preview::load_body_file(file);
        ASSERT_TRUE(body.ok()) << body.error();
        // The hip has to stay at (0, 1, 0), not at an x of 3 or 4 from the late keys. The knee's
        // own curve still plays: x = 2 at one second, and y = 1 + 1.
        if (skin) {
            ASSERT_EQ(body->clips.size(), 1u);
            const auto hip = preview::animated_joint_world(*body, "Walk", 1.0f, 0);
            const auto knee = preview::animated_joint_world(*body, "Walk", 1.0f, 1);
            ASSERT_TRUE(hip && knee);
            expect_near(translation_of(*hip), {0, 1, 0}, 1e-5f, "hip keeps its own transform");
            expect_near(translation_of(*knee), {2, 2, 0}, 1e-5f, "knee at 1 s");
        } else {
            // Without a skin the file can serve as a piece of equipment, so it goes through that
            // import as well; the test asks only that the import accepts it.
            equipment::Preset preset;
            preset.name = "armour";
            preset.applies = {true, false};
            const Result<std::size_t> part = equipment::import_fbx_limited(preset, file, 80'000);
            EXPECT_TRUE(part.ok()) << part.error();
        }
    }
}

TEST(FbxBody, AFileWithoutAnimationHasNoClips) {
    TempDir dir;
    EXPECT_TRUE(load_ok(dir, two_bone_body().text()).clips.empty());
}

// ---- The same body as glTF ----------------------------------------------------

// The two-bone body of the glTF test, written as glTF 2.0 with its buffer inline.
std::string gltf_body() {
    // The offset beside each block is repeated in the bufferViews of the JSON below. Changing the
    // size of a block means changing the offsets of those after it, and the byteLength of its own
    // view.
    std::vector<std::uint8_t> buffer;
    // Copies each float in the machine's own byte order. glTF buffers are little-endian, so this
    // is right on a little-endian machine.
    auto floats = [&](std::initializer_list<float> values) {
        for (float v : values) {
            std::uint8_t b[4];
            std::memcpy(b, &v, 4);
            buffer.insert(buffer.end(), b, b + 4);
        }
    };
    floats({0, 0, 0, 1, 0, 0, 0, 2, 0});                                        // positions, 0
    // Four joint numbers of one byte per vertex: vertices 0 and 1 follow joint 0 and vertex 2
    // follows joint 1. The weights below give the first of the four the full influence.
    buffer.insert(buffer.end(), {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});          // joints, 36
    floats({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});                               // weights, 48
    // Three 16-bit indices, 0, 1 and 2, low byte first, take 6 bytes. The last two zeros are
    // padding that brings the matrices to offset 104, since float data has to start at a multiple
    // of four.
    buffer.insert(buffer.end(), {0, 0, 1, 0, 2, 0, 0, 0});                      // indices, 96
    // Column-major, with the translation in the last row as written here: −1 undoes the hip's
    // height, and the next matrix undoes the knee's height of 2.
    floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1});                  // inverse binds, 104
    floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -2, 0, 1});
    floats({0, 1});                                                             // key times, 232
    // Quaternions as x, y, z, w: no turn, then 90° about Z, where sin 45° = cos 45° ≈ 0.7071.
    floats({0, 0, 0, 1, 0, 0, 0.70710677f, 0.70710677f});                       // rotations, 240
    // A raw string that also passes through fmt, so the JSON's own braces are doubled. The two
    // single pairs near its end take the buffer's length and its base64 text.
    return fmt::format(R"({{
  "asset": {{"version": "2.0"}},
  "scene": 0,
  "scenes": [{{"nodes": [0, 2]}}],
  "nodes": [
    {{"name": "Hip", "translation": [0, 1, 0], "children": [1]}},
    {{"name": "Knee", "translation": [0, 1, 0]}},
    {{"name": "Body", "mesh": 0, "skin": 0}}
  ],
  "meshes": [{{"primitives": [{{"attributes": {{"POSITION": 0, "JOINTS_0": 1, "WEIGHTS_0": 2}}, "indices": 3}}]}}],
  "skins": [{{"joints": [0, 1], "inverseBindMatrices": 4}}],
  "animations": [{{"name": "Turn", "channels": [{{"sampler": 0, "target": {{"node": 0, "path": "rotation"}}}}],
                  "samplers": [{{"input": 5, "output": 6, "interpolation": "LINEAR"}}]}}],
  "accessors": [
    {{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3", "min": [0, 0, 0], "max": [1, 2, 0]}},
    {{"bufferView": 1, "componentType": 5121, "count": 3, "type": "VEC4"}},
    {{"bufferView": 2, "componentType": 5126, "count": 3, "type": "VEC4"}},
    {{"bufferView": 3, "componentType": 5123, "count": 3, "type": "SCALAR"}},
    {{"bufferView": 4, "componentType": 5126, "count": 2, "type": "MAT4"}},
    {{"bufferView": 5, "componentType": 5126, "count": 2, "type": "SCALAR", "min": [0], "max": [1]}},
    {{"bufferView": 6, "componentType": 5126, "count": 2, "type": "VEC4"}}
  ],
  "bufferViews": [
    {{"buffer": 0, "byteOffset": 0, "byteLength": 36}},
    {{"buffer": 0, "byteOffset": 36, "byteLength": 12}},
    {{"buffer": 0, "byteOffset": 48, "byteLength": 48}},
    {{"buffer": 0, "byteOffset": 96, "byteLength": 6}},
    {{"buffer": 0, "byteOffset": 104, "byteLength": 128}},
    {{"buffer": 0, "byteOffset": 232, "byteLength": 8}},
    {{"buffer": 0, "byteOffset": 240, "byteLength": 32}}
  ],
  "buffers": [{{"byteLength": {}, "uri": "data:application/octet-stream;base64,{}"}}]
}})",
                       buffer.size(), ft::base64(buffer));
}

// The same body in a Z-up centimetre FBX file: glTF (x, y, z) is FBX (x, −z, y)·100,
// and a turn about glTF +Z is a turn about FBX −Y.
std::string fbx_twin_of_gltf_body() {
    // The glTF triangle (0, 0, 0), (1, 0, 0), (0, 2, 0) turned and scaled: its last point becomes
    // (0, 0, 200).
    ft::MeshData mesh;
    mesh.vertices = {0, 0, 0, 100, 0, 0, 0, 0, 200};
    mesh.polygon_vertices = ft::polygons({{0, 1, 2}});
    ft::Document doc;
    doc.axes(2, 1, 1, -1, 0, 1).unit_scale(1.0);
    doc.object(ft::model(10, "Hip", "LimbNode", {ft::lcl_prop("Lcl Translation", 0, 0, 100)}))
        .object(ft::model(11, "Knee", "LimbNode", {ft::lcl_prop("Lcl Translation", 0, 0, 100)}))
        .object(ft::model(20, "Body", "Mesh"))
        .object(ft::geometry(21, "M", mesh))
        .object(ft::skin(30))
        .object(ft::cluster(31, "Hip", {0, 1}, {1, 1}, ft::translation_matrix(0, 0, -100), ft::translation_matrix(0, 0, 100)))
        .object(ft::cluster(32, "Knee", {2}, {1}, ft::translation_matrix(0, 0, -200), ft::translation_matrix(0, 0, 200)))
        .connect(10, 0)
        .connect(11, 10)
        .connect(20, 0)
        .connect(21, 20)
        .connect(30, 21)
        .connect(31, 30)
        .connect(32, 30)
        .connect(10, 31)
        .connect(11, 32);
    // The angle is negative about Y because glTF's +Z is this file's −Y. Both clips turn evenly
    // about one fixed axis, so they agree between the keys as well as on them.
    animate(doc, 60, 10, "Lcl Rotation", "Turn", 1, {0.0, 1.0}, {0.0, -90.0}, 1.0);
    return doc.text();
}

// Two readers have to give the same motion for one body. Joint places show that axes, unit and
// curves are converted alike, and the skin matrices add the inverse binds to that.
TEST(FbxBody, SamplesLikeTheSameBodyAsGltf) {
    TempDir dir;
    testing::write_file(dir / "body.gltf", gltf_body());
    const Result<PreviewCharacter> gltf = preview::load_gltf_file(dir / "body.gltf");
    ASSERT_TRUE(gltf.ok()) << gltf.error();
    const PreviewCharacter fbx = load_ok(dir, fbx_twin_of_gltf_body());
    ASSERT_EQ(fbx.joints.size(), gltf->joints.size());
    // Stops at 0.999 and not at 1, because a sample at the end of the one-second clip wraps to its
    // start.
    for (float t : {0.0f, 0.25f, 0.5f, 0.75f, 0.999f}) {
        for (std::size_t j = 0; j < fbx.joints.size(); ++j) {
            const auto a = preview::animated_joint_world(fbx, "Turn", t, j);
            const auto b = preview::animated_joint_world(*gltf, "Turn", t, j);
            ASSERT_TRUE(a && b);
            expect_near(translation_of(*a), translation_of(*b), 1e-4f, fmt::format("joint {} at {}", j, t));
        }
        const auto skin_a = preview::sample_skin_matrices(fbx, "Turn", t);
        const auto skin_b = preview::sample_skin_matrices(*gltf, "Turn", t);
        for (std::size_t j = 0; j < skin_a.size(); ++j) {
            for (int i = 0; i < 16; ++i) EXPECT_NEAR(skin_a[j][i], skin_b[j][i], 1e-4f) << "joint " << j << " at " << t;
        }
    }
}

// ---- Textures ----------------------------------------------------------------------

TEST(FbxTextures, ReferencesResolveOnlyBelowTheFbxFolder) {
    // Lays out a model folder with good, bad and misleading files, then resolves one hand-made
    // texture reference at a time against it. body.fbx itself is not written, as resolving needs
    // only the folder it stands in.
    TempDir dir;
    const fs::path model = dir / "model" / "body.fbx";
    const std::string skin = as_text(png(2, 2, 8, 6, {255, 0, 0, 255}));
    testing::write_file(dir / "model" / "maps" / "skin.png", skin);
    // A folder really named "C:". A drive path from a Windows exporter is read as a path below the
    // model's folder, and this makes that path exist.
    testing::write_file(dir / "model" / "C:" / "maps" / "skin.png", skin);
    testing::write_file(dir / "outside.png", skin);
    testing::write_file(dir / "model" / "notes.png", "not a png");
    fs::create_directories(dir / "model" / "folder.png");
    // A named pipe. A plain open for reading would wait until some writer came along, so the
    // loader has to notice the file type without getting stuck there.
    ASSERT_EQ(::mkfifo((dir / "model" / "pipe.png").c_str(), 0600), 0);
    // Links are judged by where they lead: link.png leaves the model's folder and has to be
    // refused, while inner.png points to a file inside it and is accepted.
    fs::create_symlink(dir / "outside.png", dir / "model" / "link.png");
    fs::create_symlink(dir / "model" / "maps" / "skin.png", dir / "model" / "inner.png");

    struct Case {
        const char* relative;
        const char* filename;
        bool has_file;
        const char* label;   // expected label, or null
        bool texture;
        const char* error;   // expected message, or null
    };
    // Backslashes become slashes, outer spaces and "." parts go, and an empty relative name falls
    // back to the absolute field. With has_file false a missing file is no error and only its
    // label remains. A ".." is refused even where the path would come back inside the folder, and
    // a leading slash is refused in both spellings. Messages show the path after the slashes were
    // changed.
    const Case cases[] = {
        {"maps\\skin.png", "", true, "maps/skin.png", true, nullptr},
        {"  ./maps/skin.png ", "", true, "maps/skin.png", true, nullptr},
        {".\\maps\\.\\skin.png", "", true, "maps/skin.png", true, nullptr},
        {"", "maps/skin.png", true, "maps/skin.png", true, nullptr},
        {"C:\\maps\\skin.png", "", true, "C:/maps/skin.png", true, nullptr},
        {"inner.png", "", true, "inner.png", true, nullptr},
        {"", "", false, nullptr, false, nullptr},
        {"missing.png", "", false, "missing.png", false, nullptr},
        {"missing.png", "", true, nullptr, false, "FBX-texture ontbreekt: missing.png"},
        {"folder.png", "", true, nullptr, false, "FBX-texture is geen regulier bestand: folder.png"},
        {"pipe.png", "", true, nullptr, false, "FBX-texture is geen regulier bestand: pipe.png"},
        {"../outside.png", "", true, nullptr, false, "onveilig texturepad geweigerd: ../outside.png"},
        {"maps/../maps/skin.png", "", true, nullptr, false, "onveilig texturepad geweigerd: maps/../maps/skin.png"},
        {"/etc/skin.png", "", true, nullptr, false, "onveilig texturepad geweigerd: /etc/skin.png"},
        {"\\maps\\skin.png", "", true, nullptr, false, "onveilig texturepad geweigerd: /maps/skin.png"},
        {"link.png", "", true, nullptr, false, "onveilig texturepad geweigerd: link.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        fbx::Texture texture;
        texture.relative_filename = c.relative;
        texture.filename = c.filename;
        texture.has_file = c.has_file;
        // Starts at 5 so that a change shows: the count goes up by one when an image was read and
        // stays as it was when there is only a label.
        std::size_t count = 5;
        const Result<fbx_scene::ResolvedTexture> r = fbx_scene::resolve_texture(model, &texture, count);
        if (c.error != nullptr) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->label, c.label ? std::optional<std::string>(c.label) : std::nullopt);
        EXPECT_EQ(r->texture != nullptr, c.texture);
        EXPECT_EQ(count, c.texture ? 6u : 5u);
        if (c.texture) {
            EXPECT_EQ(r->texture->width, 2u);
        }
    }

    // Checked apart from the table because the message ends with the decoder's own text, so only
    // its beginning is fixed here.
    fbx::Texture notes;
    notes.relative_filename = "notes.png";
    std::size_t count = 0;
    const auto bad = fbx_scene::resolve_texture(model, &notes, count);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().starts_with("texture 'notes.png' is geen geldige 8-bit PNG: ")) << bad.error();
}

TEST(FbxTextures, ATextureFileIsReadOnlyUpToTheBound) {
    TempDir dir;
    const std::string header = as_text(png(1, 1, 8, 6, {}));
    for (std::uint64_t size : {fbx_scene::kMaxTextureFileBytes, fbx_scene::kMaxTextureFileBytes + 1}) {
        // A valid PNG with zeros after its end: only the size decides.
        testing::write_file(dir / "big.png", header);
        // truncate lengthens the file to the wanted size with zeros, without the test having to
        // build 64 MiB in memory. The first size is exactly the bound and has to pass; one byte
        // more has to fail.
        ASSERT_EQ(::truncate((dir / "big.png").c_str(), static_cast<off_t>(size)), 0);
        fbx::Texture texture;
        texture.relative_filename = "big.png";
        std::size_t count = 0;
        const auto r = fbx_scene::resolve_texture(dir / "body.fbx", &texture, count);
        if (size == fbx_scene::kMaxTextureFileBytes) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "texture 'big.png' lezen mislukt: bestand is groter dan 67108864 bytes");
        }
    }
}

TEST(FbxTextures, TheTextureFilesOfABodyAreBoundTogether) {
    // Five files of 60 MiB, each a valid PNG followed by zeros (holes on
    // disk): each is within the bound of one file, the first four take 240
    // MiB of the 256 MiB the files of one body may hold together, and the
    // fifth is past it. The body is loaded in a child, which holds the files
    // read. (That a file many materials name counts once is the texture
    // budget test's 5 MB image of 64 materials.)
    constexpr std::uint64_t kFileBytes = std::uint64_t{60} << 20;
    TempDir dir;
    std::vector<ft::MaterialImage> materials;
    for (std::size_t i = 0; i < 5; ++i) {
        const std::string name = fmt::format("t{}.png", i);
        // Each image has its own grey value, so no two of the five files hold the same bytes and
        // none can stand in for another.
        testing::write_file(dir / name, as_text(png(1, 1, 8, 0, {static_cast<std::uint8_t>(i)})));
        ASSERT_EQ(::truncate((dir / name).c_str(), static_cast<off_t>(kFileBytes)), 0);
        // Empty content means that textured_body writes no Video object, so the loader has to read
        // the file beside the model.
        materials.push_back({name, {}});
    }
    testing::write_file(dir / "body.fbx", ft::textured_body(materials));
    // The lambda's result comes back as the child's message. A successful load returns an empty
    // string, which then fails the comparison below.
    const testing::ChildOutcome out = testing::run_bounded([&] {
        const Result<PreviewCharacter> body = fbx_scene::load_fbx_drawable(dir / "body.fbx");
        return body ? std::string() : body.error();
    });
    ASSERT_TRUE(out.exited) << "ended by signal " << out.signal;
    EXPECT_EQ(out.message, "texture 't4.png' lezen mislukt: de texturebestanden zijn samen groter dan 268435456 bytes");
}

TEST(FbxTextures, EmbeddedImagesAreLabelledByNameOrCount) {
    fbx::Texture texture;
    texture.content = png(1, 1, 8, 2, {10, 20, 30});
    // The count numbers images without a name: the first is labelled 3 and raises it to 4, and the
    // named one raises it to 5, which is the number in the last error.
    std::size_t count = 3;
    auto r = fbx_scene::resolve_texture("body.fbx", &texture, count);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->label, "ingebed:3");
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(r->texture->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255}));

    // The spaces around the name have to be gone from the label.
    texture.name = " Skin ";
    r = fbx_scene::resolve_texture("body.fbx", &texture, count);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->label, "ingebed:Skin");

    texture.name.clear();
    // Twenty bytes end inside the header chunk, right after the width, so the signature is still
    // good but the image cannot be decoded.
    texture.content.resize(20);
    r = fbx_scene::resolve_texture("body.fbx", &texture, count);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("ingebedde texture 'ingebed:5' kon niet gelezen worden: ")) << r.error();
}

TEST(FbxTextures, PngsDecodeToEightBitRgbaUpTo2048Pixels) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> png;
        std::vector<std::uint8_t> first_pixel;  // empty: refused
    };
    // Sixteen-bit samples keep their high byte, so 0x1234 becomes 0x12. The palette case picks
    // entry 1, which is (5, 6, 7), with the second transparency value, 128. The size bound is 2048
    // in either direction, and is itself still allowed.
    const Case cases[] = {
        {"grey", png(1, 1, 8, 0, {77}), {77, 77, 77, 255}},
        {"grey with alpha", png(1, 1, 8, 4, {77, 9}), {77, 77, 77, 9}},
        {"16-bit RGBA", png(1, 1, 16, 6, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}), {0x12, 0x56, 0x9a, 0xde}},
        {"palette with transparency", png(1, 1, 8, 3, {1}, {0, 0, 0, 5, 6, 7}, {255, 128}), {5, 6, 7, 128}},
        {"2048 × 2048", png(2048, 2048, 8, 0, {1}), {1, 1, 1, 255}},
        {"2049 wide", png(2049, 1, 8, 0, {1}), {}},
        {"2049 high", png(1, 2049, 8, 0, {1}), {}},
        // A JPEG at 72 dpi: bytes 16 to 23 are no size, so the decoder's own text stays.
        {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x01, 0x00, 0x48,
                  0x00, 0x48, 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x08},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<equipment::Texture> t = fbx_scene::decode_png_bytes(c.png);
        if (c.first_pixel.empty()) {
            ASSERT_FALSE(t.ok());
            // For data that is no PNG the expected text is whatever the underlying decoder says,
            // so it is asked here and not written down. Only files that start like a PNG get the
            // message about their size.
            const Result<equipment::Texture> decoder = equipment::decode_png(c.png);
            ASSERT_FALSE(decoder.ok());
            EXPECT_EQ(t.error(), c.png[0] == 0x89 ? std::string("textureafmeting ongeldig of >2048") : decoder.error());
            continue;
        }
        ASSERT_TRUE(t.ok()) << t.error();
        EXPECT_EQ(std::vector<std::uint8_t>(t->rgba.begin(), t->rgba.begin() + 4), c.first_pixel);
        EXPECT_EQ(t->hash, equipment::texture_hash(t->rgba));
    }
}

TEST(FbxTextures, MaterialsBringEmbeddedAndExternalTexturesToTheirSurfaces) {
    ft::Document doc = two_bone_body();
    const std::vector<std::uint8_t> embedded = png(1, 1, 8, 6, {1, 2, 3, 4});
    // Red gets a file beside the model, named with a backslash, and Blue an embedded image.
    // emb.png is not written to disk, so Blue's pixels can come only from the Video object, which
    // is connected to the texture and not to the material.
    doc.object(ft::texture(70, "SkinTex", "maps\\skin.png"))
        .object(ft::texture(71, "EmbTex", "emb.png"))
        .object(ft::video(72, "EmbVideo", "emb.png", embedded))
        .connect_property(70, 40, "DiffuseColor")
        .connect_property(71, 41, "DiffuseColor")
        .connect(72, 71);
    TempDir dir;
    testing::write_file(dir / "maps" / "skin.png", as_text(png(2, 2, 8, 6, {9, 9, 9, 9})));
    const PreviewCharacter body = load_ok(dir, doc.text());
    ASSERT_EQ(body.surfaces.size(), 2u);
    ASSERT_TRUE(body.surfaces[0].albedo);
    EXPECT_EQ(body.surfaces[0].albedo->width, 2u);
    ASSERT_TRUE(body.surfaces[1].albedo);
    EXPECT_EQ(body.surfaces[1].albedo->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // The colour stays the material's also with a texture.
    EXPECT_EQ(body.surfaces[0].color, (preview::Vec4{1, 0, 0, 1}));
}

TEST(FbxTextures, EqualImagesAreDecodedOnceWhereverTheyComeFrom) {
    // Two materials name one file, a third another file of the same bytes,
    // two embed copies of them; a sixth shows an image of its own.
    const std::vector<std::uint8_t> shared = png(2, 2, 8, 6, {9, 9, 9, 9});
    const std::vector<std::uint8_t> other = png(1, 1, 8, 6, {1, 2, 3, 4});
    const std::vector<ft::MaterialImage> images = {
        {"skin.png", {}}, {"skin.png", {}}, {"copy.png", {}}, {"e1.png", shared}, {"e2.png", shared}, {"other.png", {}}};
    TempDir dir;
    testing::write_file(dir / "skin.png", as_text(shared));
    testing::write_file(dir / "copy.png", as_text(shared));
    testing::write_file(dir / "other.png", as_text(other));
    const PreviewCharacter body = load_ok(dir, ft::textured_body(images));
    ASSERT_EQ(body.surfaces.size(), 6u);
    for (std::size_t s = 0; s < 5; ++s) {
        ASSERT_TRUE(body.surfaces[s].albedo) << s;
        // Compares pointers and not pixels: five surfaces have to share one decoded image, whether
        // it came from the same file, from a copy or from an embedded block.
        EXPECT_EQ(body.surfaces[s].albedo.get(), body.surfaces[0].albedo.get()) << s;
    }
    ASSERT_TRUE(body.surfaces[5].albedo);
    EXPECT_EQ(body.surfaces[5].albedo->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(FbxTextures, ARelativeModelPathFindsTheFilesBesideIt) {
    TempDir dir;
    testing::write_file(dir / "model" / "maps" / "skin.png", as_text(png(2, 2, 8, 6, {9, 9, 9, 9})));
    testing::write_file(dir / "model" / "body.fbx", ft::textured_body({{"maps/skin.png", {}}}));
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, because a failing ASSERT leaves the test at once, and before TempDir cleans up
    // the folder.
    fs::current_path(dir.path());
    const Result<PreviewCharacter> body = fbx_scene::load_fbx_drawable("model/body.fbx");
    fs::current_path(previous);
    ASSERT_TRUE(body.ok()) << body.error();
    ASSERT_TRUE(body->surfaces.at(0).albedo);
    EXPECT_EQ(body->surfaces[0].albedo->width, 2u);
}

TEST(FbxTextures, TextureFilesAreListedAsTheBodyLoadReadsThem) {
    // References the load refuses or reads in its own way are listed as it reads them.
    const std::string fbx = ft::textured_body({{"C:\\maps\\skin.png", {}}, {"..\\up.png", {}}, {"a/./b.png", {}}});
    // Only a view of `fbx`, which therefore has to stay alive and unchanged until texture_files
    // returns.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(fbx.data()), fbx.size());
    const Result<std::vector<std::string>> files = fbx_scene::texture_files("dir/body.fbx", bytes);
    ASSERT_TRUE(files) << files.error();
    // Listing does not refuse: "../up.png" appears here, though loading the body would reject it.
    // The path handed in is only a name for messages, as no such file is written.
    EXPECT_EQ(*files, (std::vector<std::string>{"C:/maps/skin.png", "../up.png", "a/b.png"}));

    const std::string broken = "Kaydara FBX Binary";
    const Result<std::vector<std::string>> refused = fbx_scene::texture_files(
        "dir/body.fbx", std::span(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("FBX laden mislukt (dir/body.fbx): ")) << refused.error();
}

TEST(FbxTextures, ABrokenNormalMapReferenceFailsTheLoad) {
    // maps/normals.png is not written. The test holds the loader to resolving normal maps as
    // strictly as colour textures, and not passing over them.
    ft::Document doc = two_bone_body();
    doc.object(ft::texture(70, "Normals", "maps/normals.png")).connect_property(70, 40, "NormalMap");
    TempDir dir;
    const auto r = load_text(dir, doc.text());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "FBX-texture ontbreekt: maps/normals.png");
}

// ---- Refusals ------------------------------------------------------------------------

ft::Document bones_body(int bones) {
    // One triangle with `bones` separate root bones, each with its own cluster on one of the three
    // points in turn. Bone ids start at 1000 and cluster ids at 5000, so more than 4000 bones
    // would make them overlap.
    ft::MeshData mesh;
    mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    mesh.polygon_vertices = ft::polygons({{0, 1, 2}});
    ft::Document doc;
    doc.object(ft::model(20, "Body", "Mesh")).object(ft::geometry(21, "M", mesh)).object(ft::skin(30));
    doc.connect(20, 0).connect(21, 20).connect(30, 21);
    for (int b = 0; b < bones; ++b) {
        doc.object(ft::model(1000 + b, fmt::format("Bone{}", b), "LimbNode"))
            .object(ft::cluster(5000 + b, fmt::format("C{}", b), {b % 3}, {1.0}, ft::translation_matrix(0, 0, 0),
                                ft::translation_matrix(0, 0, 0)))
            .connect(1000 + b, 0)
            .connect(5000 + b, 30)
            .connect(1000 + b, 5000 + b);
    }
    return doc;
}

TEST(FbxBody, RefusesWithTheFirstProblemsMessage) {
    BodyOptions unskinned;
    unskinned.skin = false;
    ft::Document escaping = two_bone_body();
    escaping.object(ft::texture(70, "T", "..\\skin.png")).connect_property(70, 40, "DiffuseColor");
    BodyOptions nan_colour;
    nan_colour.red = ft::color_prop("DiffuseColor", NAN, 0, 0);

    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"no skin", two_bone_body(unskinned).text(), std::string(fbx_scene::kNoSkinnedMesh)},
        {"129 joints", bones_body(129).text(), "FBX-skeleton heeft 129 joints; limiet is 128"},
        {"texture outside", escaping.text(), "onveilig texturepad geweigerd: ../skin.png"},
        {"colour not finite", two_bone_body(nan_colour).text(), "materiaal 'Red' heeft niet-eindige basiskleur"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto r = load_text(dir, c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    // The limit itself is still accepted, so together with the case of 129 the bound is fixed from
    // both sides.
    TempDir dir;
    EXPECT_EQ(load_ok(dir, bones_body(128).text()).joints.size(), 128u);
}

TEST(FbxBody, RefusesPathsThatNameNoUsableFile) {
    TempDir dir;
    fs::create_directories(dir / "folder.fbx");
    testing::write_file(dir / "body.fbx", two_bone_body().text());
    fs::create_symlink(dir / "body.fbx", dir / "link.fbx");
    testing::write_file(dir / "garbage.fbx", "Kaydara FBX Binary  \x00\x1a\x00 nonsense");

    // Returns "loaded" for success, so that one comparison covers both outcomes and a surprise
    // shows the loader's message.
    auto error_of = [](const fs::path& p) {
        const auto r = fbx_scene::load_fbx_drawable(p);
        return r ? std::string("loaded") : r.error();
    };
    EXPECT_EQ(error_of(dir / "folder.fbx"), fmt::format("FBX-bestand ontbreekt: {}", (dir / "folder.fbx").string()));
    EXPECT_EQ(error_of(dir / "missing.fbx"), "FBX openen mislukt: No such file or directory (os error 2)");
    // The byte 0xFF does not occur in UTF-8. No such file is created, so this message has to come
    // before the loader tries to open the path; otherwise it would report a missing file.
    EXPECT_EQ(error_of(dir / "b\xff.fbx"), "het FBX-pad is geen UTF-8");
    EXPECT_TRUE(error_of(dir / "garbage.fbx").starts_with(fmt::format("FBX laden mislukt ({}): ", (dir / "garbage.fbx").string())));
    EXPECT_EQ(error_of(dir / "link.fbx"), "loaded");
}

TEST(FbxBody, FileSizeIsBoundedBeforeParsing) {
    TempDir dir;
    // ASCII FBX ignores comment lines, so padding keeps the file valid.
    std::string text = two_bone_body().text();
    const std::size_t limit = static_cast<std::size_t>(fbx_scene::kMaxFbxBytes);
    std::string padded = text;
    // Exactly 1024 bytes: the semicolon, 1022 spaces and the line end. The loop stops when another
    // one would pass the limit.
    const std::string line = ";" + std::string(1022, ' ') + "\n";
    while (padded.size() + line.size() <= limit) padded += line;
    // Fills what is left to the byte; the 2 stands for the semicolon and the line end.
    padded += ";" + std::string(limit - padded.size() - 2, ' ') + "\n";
    ASSERT_EQ(padded.size(), limit);
    EXPECT_TRUE(load_text(dir, padded).ok());
    // Turns the last line end into a space and adds a new one after it. The file grows by one byte
    // and is still valid FBX, so only its size can be the reason for the refusal.
    padded.back() = ' ';
    padded += "\n";
    const auto r = load_text(dir, padded);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "FBX-bestand is groter dan 33554432 bytes (33554433)");
}

TEST(FbxBody, OversizedMeshIsRefusedByItsCornerCount) {
    // One polygon of 333,336 corners gives 333,334 triangles: 1,000,002 corners.
    ft::MeshData mesh;
    mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const int corners = 333'336;
    // The polygon goes round the same three points again and again, so the file stays small for
    // its corner count. The last corner is written as −(index + 1), which ends the polygon; a
    // polygon of n corners splits into n − 2 triangles.
    for (int i = 0; i < corners; ++i) mesh.polygon_vertices.push_back(i + 1 == corners ? -(i % 3) - 1 : i % 3);
    ft::Document doc;
    doc.object(ft::model(10, "Hip", "LimbNode"))
        .object(ft::model(20, "Body", "Mesh"))
        .object(ft::geometry(21, "M", mesh))
        .object(ft::skin(30))
        .object(ft::cluster(31, "Hip", {0}, {1}, ft::translation_matrix(0, 0, 0), ft::translation_matrix(0, 0, 0)))
        .connect(10, 0).connect(20, 0).connect(21, 20).connect(30, 21).connect(31, 30).connect(10, 31);
    TempDir dir;
    const auto r = load_text(dir, doc.text());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "FBX-mesh te groot (1000002 vertices, 1000002 indices)");
}

// Files whose damage would make the parser take all memory, loop or abort are
// refused before or while it reads them.
TEST(FbxBody, RefusesFilesThatWouldOverwhelmTheParser) {
    ft::Document huge_turn = two_bone_body();
    animate(huge_turn, 60, 10, "Lcl Rotation", "Spin", 2, {0.0, 1.0}, {0.0, 1e9}, 1.0);
    std::string huge_array = two_bone_body().text();
    // Changes only the announced length of the vertex array and leaves the 15 numbers in place.
    // The text searched for depends on two_bone_body having five control points; with another
    // count nothing would be found and replace would throw.
    huge_array.replace(huge_array.find("Vertices: *15"), 13, "Vertices: *4000000000");
    ft::Document bad_image = two_bone_body();
    bad_image.object(ft::texture(70, "T", "emb.png"))
        .object("\tVideo: 72, \"Video::V\", \"Clip\" {\n\t\tContent: \"iVBO%%%=\"\n\t}\n")
        .connect_property(70, 40, "DiffuseColor")
        .connect(72, 70);
    ft::Document bad_index = two_bone_body();
    // Index 99 in a mesh of five points. The cluster gets a bone of its own, Toe, because the
    // parser keeps one cluster per bone and would not use a second one on the hip or knee.
    bad_index.object(ft::cluster(33, "Far", {99}, {1}, ft::translation_matrix(0, 0, 0), ft::translation_matrix(0, 0, 0)))
        .object(ft::model(12, "Toe", "LimbNode"))
        .connect(12, 11)
        .connect(33, 30)
        .connect(12, 33);

    ft::Document deep = two_bone_body();
    for (int level = 0; level < 200; ++level) {
        // The first link hangs under the knee (11) and each later one under the link before it,
        // whose id is 999 + level. With Hip and Knee above them the 200 links make 202 levels.
        deep.object(ft::model(1000 + level, fmt::format("Link{}", level), "Null")).connect(1000 + level, level ? 999 + level : 11);
    }
    ft::Document cycle = two_bone_body();
    // The knee is already a child of the hip, and this makes the hip a child of the knee as well,
    // so a walk down the hierarchy that did not watch for this would not end.
    cycle.connect(10, 11);

    struct Case {
        const char* name;
        std::string text;
        std::string error;  // after "FBX laden mislukt ({path}): "
    };
    const Case cases[] = {
        {"a turn of 10⁹ degrees in one second", huge_turn.text(), "FBX-bestand vraagt te veel geheugen"},
        {"an array longer than the file", huge_array, "FBX-bestand vraagt te veel geheugen"},
        {"an embedded image that is not base64", bad_image.text(), "FBX-bestand heeft beschadigde ingebedde inhoud"},
        {"a skin index past the mesh", bad_index.text(), "interne controle van de FBX-lezer faalde: out_idx != nullptr"},
        {"a hierarchy 202 levels deep", deep.text(), "FBX-hiërarchie is te diep, te groot of kringvormig"},
        {"a hip inside its own knee", cycle.text(), "FBX-hiërarchie is te diep, te groot of kringvormig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto r = load_text(dir, c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), fmt::format("FBX laden mislukt ({}): {}", (dir / "body.fbx").string(), c.error));
    }
}

// ---- Damaged files ----------------------------------------------------------------------

// Every failure is a message; nothing crashes (run under AddressSanitizer too).
TEST(FbxBody, TruncatedAndDamagedFilesGiveAnErrorNeverACrash) {
    VTR_REQUIRE_TESTDATA("fbx/huesitos.fbx");
    TempDir dir;
    const std::string ascii = two_bone_body().text();
    // Cuts the text at every seventh length, starting from an empty file. A cut file may still
    // load, so nothing is asked of a success; a failure has to carry a message.
    for (std::size_t n = 0; n < ascii.size(); n += 7) {
        const auto r = load_text(dir, ascii.substr(0, n));
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
    }
    const std::string binary = testing::read_file(testing::require_testdata("fbx/huesitos.fbx"));
    // The step is just over one 97th of the file, which gives at most 97 cuts however large it is.
    // The added 1 keeps the step from being zero.
    for (std::size_t n = 0; n < binary.size(); n += binary.size() / 97 + 1) {
        const auto r = load_text(dir, binary.substr(0, n));
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
    }
    // A fixed start value, so that each run damages the same bits and a failure can be repeated.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 150; ++i) {
        std::string damaged = binary;
        for (int k = 0; k < 4; ++k) {
            seed = seed * 1664525u + 1013904223u;
            // One number picks both places: its remainder by the size chooses the byte, and its
            // top three bits, 0 to 7, the bit to flip. Each round starts from a fresh copy and
            // flips four times.
            damaged[seed % damaged.size()] ^= static_cast<char>(1u << (seed >> 29));
        }
        const auto r = load_text(dir, damaged);
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
    }
}

}  // namespace
}  // namespace vtr
