/*
 * Tests how rigid OBJ and FBX models, and shiny maps, are imported into an equipment preset. Small
 * generators build model and image files as text or bytes, a test writes them into its own
 * temporary folder, and the importer reads them back from there. On success the tests check the
 * embedded assets, the indices that parts and meshes hold into that asset list, and the mesh data.
 * On refusal they check the Dutch message and that the preset still equals a copy taken
 * beforehand. The rest covers the helpers the importers lean on: bounded file reading, computed
 * normals and the cache of decoded textures.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "character/equipment.hpp"
#include "character/equipment_rig.hpp"
#include "character/fbx_fixture.hpp"
#include "project/png.hpp"
#include "project/production.hpp"
#include "support/testdata.hpp"

namespace vtr::equipment {
namespace {

namespace fs = std::filesystem;
namespace ft = testing::fbx_text;
using testing::TempDir;

// ---- Fixtures ---------------------------------------------------------------------

std::string png_text(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
    // Red, green, blue and alpha all get the same value, so png_text(1, 1, 0) is one fully
    // transparent black pixel and a different fill gives different file content.
    const std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, fill);
    const Result<std::vector<std::uint8_t>> png = production::encode_rgba_png(rgba, w, h, false);
    EXPECT_TRUE(png.ok());
    // Built from an iterator pair, because PNG data contains zero bytes at which a C string would
    // end.
    return {png->begin(), png->end()};
}

using testing::bytes_of;

// No parts and no assets yet, so a first import lands at attachments[0] under the prefix part-0.
// Also serves as the expected value after a refused import.
Preset empty_preset() {
    Preset p;
    p.name = "armour";
    p.applies = {true, false};
    return p;
}

// A part whose one mesh has `vertices` positions (a triangle fan), so that the
// preset already counts them against the vertex limit.
Attachment filler_part(std::size_t vertices) {
    // Normals and uvs are as long as the positions, and the one triangle indexes vertices 0 to 2.
    // Callers therefore pass at least 3; everything above that merely adds to the vertex count.
    Attachment a;
    a.label = "filler";
    Mesh m;
    m.positions.assign(vertices, {0.0f, 0.0f, 0.0f});
    m.normals.assign(vertices, {0.0f, 0.0f, 1.0f});
    m.uvs.assign(vertices, {0.0f, 0.0f});
    m.indices = {0, 1, 2};
    a.meshes.push_back(std::move(m));
    return a;
}

// An OBJ of `triangles` separate triangles, 3·triangles vertices.
std::string triangle_soup(std::size_t triangles) {
    // OBJ indices start at 1 and run over the whole file: triangle 0 is "f 1 2 3", triangle 1 is
    // "f 4 5 6". The triangles differ in x, so no two corners of the file coincide and none can be
    // merged.
    std::string obj;
    for (std::size_t t = 0; t < triangles; ++t) obj += fmt::format("v {} 0 0\nv {} 1 0\nv {} 0 1\n", t, t, t);
    for (std::size_t t = 0; t < triangles; ++t) obj += fmt::format("f {} {} {}\n", 3 * t + 1, 3 * t + 2, 3 * t + 3);
    return obj;
}

// Each vt equals the x and y of its vertex, which lets a test see a flipped v at once. There are
// no vn lines, so normals have to be computed; the corner order makes them face +Z.
constexpr const char* kQuadObj =
    "mtllib mats/plate.mtl\n"
    "o plate\n"
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
    "usemtl steel\n"
    "f 1/1 2/2 3/3 4/4\n";

// The texture paths are relative to the folder of this MTL, not to that of the OBJ, and one of
// them uses a backslash. Kd and d together become the mesh colour (0.5, 0.25, 1, 0.75).
constexpr const char* kPlateMtl =
    "newmtl steel\n"
    "Kd 0.5 0.25 1\n"
    "d 0.75\n"
    "map_Kd tex\\steel.png\n"
    "bump tex/bump.png\n";

// A model folder with the plate OBJ, its MTL below mats/ and both textures.
void write_plate(const TempDir& dir) {
    testing::write_file(dir / "plate.obj", kQuadObj);
    testing::write_file(dir / "mats/plate.mtl", kPlateMtl);
    testing::write_file(dir / "mats/tex/steel.png", png_text(2, 2, 200));
    testing::write_file(dir / "mats/tex/bump.png", png_text(1, 1, 9));
}

// Keeps the order of the asset list, so comparing the result also pins the indices that albedo and
// source_assets refer to.
std::vector<std::string> asset_paths(const Preset& p) {
    std::vector<std::string> paths;
    for (const EmbeddedAsset& a : p.assets) paths.push_back(a.path);
    return paths;
}

// For values that went through a square root or a matrix; values that are copied straight from the
// file are compared exactly instead.
void expect_near3(const Vec3& got, const Vec3& want, const std::string& what) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-5f) << what << " [" << k << "]";
}

// ---- read_asset and helpers ---------------------------------------------------------------

TEST(ReadAsset, ReadsOnlyRegularFilesInsideTheFolderUpToTheLimit) {
    // The model folder sits one level below the temporary folder, so that there is a real file
    // just outside it for the link and the ".." path to reach.
    TempDir dir;
    const fs::path model = dir / "model";
    testing::write_file(model / "tex.png", "png");
    // 8,388,608 is 8 × 1024 × 1024 bytes. This file and the next differ by one byte and show that
    // the limit itself is still accepted.
    testing::write_file(model / "exact.bin", std::string(8'388'608, 'x'));
    testing::write_file(model / "over.bin", std::string(8'388'609, 'x'));
    testing::write_file(dir / "outside.png", "secret");
    // The link's own path lies inside the folder and only its target does not, so looking at the
    // path text alone would let it through.
    fs::create_symlink(dir / "outside.png", model / "escape.png");
    fs::create_directories(model / "sub");
    // Opening a pipe for reading blocks until something writes to it. The file type has to be
    // checked before the read, or this test would hang instead of fail.
    ASSERT_EQ(::mkfifo((model / "pipe").c_str(), 0600), 0);

    struct Case {
        const char* relative;
        std::size_t size;      // on success
        const char* message;   // nullptr: success
    };
    // The last two cases are refused on their text: outside.png does exist, and sub holds no
    // tex.png, yet neither message is about a missing file.
    const Case cases[] = {
        {"tex.png", 3, nullptr},
        {"exact.bin", 8'388'608, nullptr},
        {"over.bin", 0, "asset is te groot"},
        {"escape.png", 0, "asset verlaat de modelmap"},
        {"sub", 0, "asset is geen regulier bestand"},
        {"pipe", 0, "asset is geen regulier bestand"},
        {"missing.png", 0, "No such file or directory (os error 2)"},
        {"../outside.png", 0, "het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben"},
        {"sub\\tex.png", 0, "gebruik '/' in projectpaden"},
    };
    for (const Case& c : cases) {
        const Result<std::vector<std::uint8_t>> r = read_asset(model, c.relative);
        if (c.message == nullptr) {
            ASSERT_TRUE(r.ok()) << c.relative << ": " << r.error();
            EXPECT_EQ(r->size(), c.size) << c.relative;
        } else {
            ASSERT_FALSE(r.ok()) << c.relative;
            EXPECT_EQ(r.error(), c.message) << c.relative;
        }
    }
    // Each backslash becomes one slash and doubled ones are not collapsed. read_asset refuses
    // backslashes, so a path from a foreign exporter has to pass through here first.
    EXPECT_EQ(normalize_path_separators("a\\b\\\\c/d"), "a/b//c/d");
}

TEST(ComputeNormals, WeighsTrianglesByAreaAndLeavesDegenerateOnesOut) {
    // Vertex 0 is shared by a large triangle facing +Z and a small one facing
    // +X; vertices 6 to 8 only form a degenerate triangle.
    const std::vector<Vec3> positions = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                         {0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
    // Three triples plus two left-over indices. The second triple, 0 4 5, spans the edges (0, 1,
    // 0) and (0, 0, 1), whose cross product is (1, 0, 0).
    const std::vector<std::uint32_t> indices = {0, 1, 2, 0, 4, 5, 6, 7, 8, 0, 1};  // a trailing pair is ignored
    const Result<std::vector<Vec3>> n = compute_normals(positions, indices);
    ASSERT_TRUE(n.ok()) << n.error();
    ASSERT_EQ(n->size(), positions.size());
    // Area vectors (0, 0, 4) and (1, 0, 0) summed, then normalised.
    const float len = std::sqrt(17.0f);
    // About (0.243, 0, 0.970). Averaging unit normals without the area weight would give equal x
    // and z parts.
    expect_near3((*n)[0], {1.0f / len, 0.0f, 4.0f / len}, "shared vertex");
    expect_near3((*n)[1], {0, 0, 1}, "large triangle");
    expect_near3((*n)[4], {1, 0, 0}, "small triangle");
    // Vertex 3 has the same coordinates as vertex 0 but keeps a zero normal: triangles are
    // gathered by index, not by position.
    EXPECT_EQ((*n)[3], (Vec3{0, 0, 0}));  // used by no triangle
    EXPECT_EQ((*n)[7], (Vec3{0, 0, 0}));  // degenerate only

    // Nine positions make 8 the last valid index, so 9 is the first one that has to be refused.
    const std::vector<std::uint32_t> past = {0, 1, 9};
    const Result<std::vector<Vec3>> bad = compute_normals(positions, past);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "ongeldige OBJ-index");
}

// ---- OBJ import ------------------------------------------------------------------------

TEST(ImportObj, SharedCubeWithoutMaterialEmbedsOnlyItself) {
    VTR_REQUIRE_TESTDATA("obj/cube.obj");
    const fs::path cube = testing::require_testdata("obj/cube.obj");
    Preset p = empty_preset();
    const Result<std::size_t> r = import_obj_limited(p, cube, kVertexLimit);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(asset_paths(p), std::vector<std::string>{"part-0/cube.obj"});
    // The model file is embedded byte for byte, not written anew from the parsed mesh.
    EXPECT_EQ(p.assets[0].data, bytes_of(testing::read_file(cube)));

    const Attachment& part = p.attachments[0];
    EXPECT_EQ(part.label, "cube.obj");
    EXPECT_EQ(part.source_assets, std::vector<std::size_t>{0});
    EXPECT_EQ(part.specular, 0.25f);
    EXPECT_EQ(part.bones[0], std::nullopt);
    EXPECT_FALSE(part.shiny || part.skeleton);
    ASSERT_EQ(part.meshes.size(), 1u);
    const Mesh& m = part.meshes[0];
    // Six sides of four distinct position/uv/normal corners each, twelve triangles.
    EXPECT_EQ(m.positions.size(), 24u);
    // 12 × 3 corners share the 24 vertices, so corners equal in position, uv and normal are
    // merged. The FBX importer does not do this.
    EXPECT_EQ(m.indices.size(), 36u);
    EXPECT_EQ(m.color, (Vec4{0.7f, 0.7f, 0.7f, 1.0f}));
    EXPECT_EQ(m.albedo, std::nullopt);
    EXPECT_TRUE(p.validate_with(kVertexLimit).ok());
}

TEST(ImportObj, SharedCubeWithItsPngThroughAnMtl) {
    VTR_REQUIRE_TESTDATA("obj/cube.obj", "obj/cube_diffuse.png");
    const fs::path cube = testing::require_testdata("obj/cube.obj");
    TempDir dir;
    // The two lines go in front of the shared file's text because usemtl applies to the faces that
    // follow it.
    testing::write_file(dir / "cube.obj", "mtllib cube.mtl\nusemtl mat01\n" + testing::read_file(cube));
    testing::write_file(dir / "cube.mtl", "newmtl mat01\nmap_Kd cube_diffuse.png\n");
    fs::copy_file(testing::require_testdata("obj/cube_diffuse.png"), dir / "cube_diffuse.png");

    Preset p = empty_preset();
    const Result<std::size_t> r = import_obj_limited(p, dir / "cube.obj", kVertexLimit);
    ASSERT_TRUE(r.ok()) << r.error();
    // OBJ assets are ordered by path, and '.' sorts before '_', so the texture comes last. That is
    // why albedo below is 2.
    EXPECT_EQ(asset_paths(p), (std::vector<std::string>{"part-0/cube.mtl", "part-0/cube.obj", "part-0/cube_diffuse.png"}));
    const Mesh& m = p.attachments[0].meshes.at(0);
    EXPECT_EQ(m.albedo, 2u);
    EXPECT_EQ(m.color, (Vec4{0.7f, 0.7f, 0.7f, 1.0f}));  // no Kd: grey, also with a texture

    TextureCache cache;
    // albedo is an index into the preset's assets, and the cache takes that index. Decoding here
    // proves that it points at the picture and not at the OBJ or MTL.
    const Result<SharedTexture> t = cache.get(p, *m.albedo);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ((*t)->width, 256u);
}

TEST(ImportObj, MaterialGivesColourAlphaAndTheTextureBelowTheMtlFolder) {
    TempDir dir;
    write_plate(dir);
    Preset p = empty_preset();
    // It starts at index 0, so dropping it shifts every later index. The indices checked below are
    // the ones after that shift.
    p.assets.push_back({"old/unused.png", {1}});  // nothing refers to it: compacted away
    const Result<std::size_t> r = import_obj_limited(p, dir / "plate.obj", kVertexLimit);
    ASSERT_TRUE(r.ok()) << r.error();
    // The backslash in the MTL has become a slash, and the MTL's own folder is put in front:
    // tex\steel.png named by mats/plate.mtl is stored as mats/tex/steel.png.
    EXPECT_EQ(asset_paths(p), (std::vector<std::string>{"part-0/mats/plate.mtl", "part-0/mats/tex/bump.png",
                                                        "part-0/mats/tex/steel.png", "part-0/plate.obj"}));
    const Attachment& part = p.attachments[0];
    // The bump map is no mesh's albedo, yet it is listed here. Being listed is what keeps an asset
    // through the compaction of the next import.
    EXPECT_EQ(part.source_assets, (std::vector<std::size_t>{0, 1, 2, 3}));
    ASSERT_EQ(part.meshes.size(), 1u);
    const Mesh& m = part.meshes[0];
    // Kd gives the colour and d the alpha, and both stay in force beside a texture. An FBX
    // material with a texture turns white instead.
    EXPECT_EQ(m.color, (Vec4{0.5f, 0.25f, 1.0f, 0.75f}));
    EXPECT_EQ(m.albedo, 2u);
    // The quad: two triangles over four vertices, uvs unflipped, normals computed (+Z).
    ASSERT_EQ(m.positions.size(), 4u);
    EXPECT_EQ(m.indices.size(), 6u);
    for (std::size_t v = 0; v < 4; ++v) {
        expect_near3(m.normals[v], {0, 0, 1}, "normal");
        EXPECT_EQ(m.uvs[v][0], m.positions[v][0]);
        // A flipped v would read 1 - y, so the first corner would give 1 where its y is 0.
        EXPECT_EQ(m.uvs[v][1], m.positions[v][1]);
    }

    // A second import takes the next prefix.
    ASSERT_TRUE(import_obj_limited(p, dir / "plate.obj", kVertexLimit).ok());
    // The second part embeds its own four files although their bytes equal those of the first, so
    // indices never cross from one part to the other: 0 to 3 and 4 to 7.
    EXPECT_EQ(p.assets.size(), 8u);
    EXPECT_EQ(p.assets[4].path, "part-1/mats/plate.mtl");
    EXPECT_EQ(p.attachments[1].source_assets, (std::vector<std::size_t>{4, 5, 6, 7}));
}

TEST(ImportObj, ReadsModelsByObjectAndMaterialAndDropsPointsAndLines) {
    TempDir dir;
    // The file name contains a space, so mtllib has to take the rest of its line as one name.
    // "red" is defined twice with different colours to show which definition counts.
    testing::write_file(dir / "my mats.mtl", "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\nnewmtl red\nKd 1 0.5 0\n");
    // The extension is in capitals and the first line ends in "\r\n"; a carriage return left on
    // the name would make the MTL impossible to find.
    testing::write_file(dir / "set.OBJ",
                        "mtllib my mats.mtl\r\n"
                        "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvn 0 0 1\n"
                        "p 1\nl 1 2\n"
                        "o first\nusemtl red\nf 1//1 2//1 3//1\nusemtl blue\nf 2//1 4//1 3//1\n"
                        "o second\nusemtl none\nf -4 -3 -2\n");
    Preset p = empty_preset();
    const Result<std::size_t> r = import_obj_limited(p, dir / "set.OBJ", kVertexLimit);
    ASSERT_TRUE(r.ok()) << r.error();
    const Attachment& part = p.attachments[0];
    EXPECT_EQ(part.label, "set.OBJ");
    // One mesh for each run of object and material: first/red, first/blue and second/none. The
    // point and the line add nothing. With four vertices read, "f -4 -3 -2" means vertices 1, 2
    // and 3.
    ASSERT_EQ(part.meshes.size(), 3u);
    // The later "red" wins; an unknown material is grey.
    EXPECT_EQ(part.meshes[0].color, (Vec4{1.0f, 0.5f, 0.0f, 1.0f}));
    EXPECT_EQ(part.meshes[1].color, (Vec4{0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_EQ(part.meshes[2].color, (Vec4{0.7f, 0.7f, 0.7f, 1.0f}));
    for (const Mesh& m : part.meshes) {
        EXPECT_EQ(m.positions.size(), 3u);
        EXPECT_EQ(m.indices.size(), 3u);
    }
    // Each mesh has vertices of its own, numbered by first use. The blue face is 2 4 3, so its
    // vertex 0 is the file's second vertex.
    EXPECT_EQ(part.meshes[1].positions[0], (Vec3{1, 0, 0}));
}

TEST(ImportObj, VertexLimitCountsThePresetsExistingVertices) {
    TempDir dir;
    testing::write_file(dir / "small.obj", triangle_soup(333));  // 999 vertices
    testing::write_file(dir / "large.obj", triangle_soup(667));  // 2,001 vertices
    Preset p = empty_preset();
    // 79,000 + 2,001 = 81,001 goes over the limit while 79,000 + 999 = 79,999 does not. Neither
    // file would be refused for its own size, so the sum must be what is tested.
    p.attachments.push_back(filler_part(79'000));
    const Preset before = p;

    const Result<std::size_t> large = import_obj_limited(p, dir / "large.obj", kVertexLimit);
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error(), "equipmentmesh is te groot");
    // A refused import leaves the preset equal in full, so a caller needs no copy of its own to go
    // back to. The refusal tests below hold both importers to this.
    EXPECT_EQ(p, before);
    ASSERT_TRUE(import_obj_limited(p, dir / "small.obj", kVertexLimit).ok());
    // The static-body limit lets the large one in.
    ASSERT_TRUE(import_obj_limited(p, dir / "large.obj", preview::kStaticVertexLimit).ok());
}

TEST(ImportObj, PartAndAssetCountsAreBounded) {
    TempDir dir;
    write_plate(dir);
    testing::write_file(dir / "bare.obj", triangle_soup(1));

    Preset parts = empty_preset();
    // 31 parts plus the first import make 32, which is accepted; the next one would be the 33rd.
    for (int i = 0; i < 31; ++i) parts.attachments.push_back(filler_part(3));
    ASSERT_TRUE(import_obj_limited(parts, dir / "bare.obj", kVertexLimit).ok());
    const Preset full = parts;
    const Result<std::size_t> r = import_obj_limited(parts, dir / "bare.obj", kVertexLimit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "te veel onderdelen");
    EXPECT_EQ(parts, full);

    // 29 referenced assets and the plate's four files make 33.
    Preset assets = empty_preset();
    assets.attachments.push_back(filler_part(3));
    for (std::size_t i = 0; i < 29; ++i) {
        assets.assets.push_back({fmt::format("keep/{}.bin", i), {1}});
        // The reference is what makes the asset count. Without it the import would compact the 29
        // files away and the plate's four would fit easily.
        assets.attachments[0].source_assets.push_back(i);
    }
    const Result<std::size_t> many = import_obj_limited(assets, dir / "plate.obj", kVertexLimit);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error(), "te veel bijbestanden");
    // 29 + 1 = 30 files fit, which also shows that the refused plate left none of its own behind.
    ASSERT_TRUE(import_obj_limited(assets, dir / "bare.obj", kVertexLimit).ok());

    // Four referenced files of 8 MiB fill the 32 MiB; the OBJ is one byte too many.
    Preset heavy = empty_preset();
    heavy.attachments.push_back(filler_part(3));
    for (std::size_t i = 0; i < 4; ++i) {
        // Each file is exactly as large as read_asset accepts for one asset, so no single size is
        // at fault, only the total.
        heavy.assets.push_back({fmt::format("keep/{}.bin", i), std::vector<std::uint8_t>(8'388'608, 1)});
        heavy.attachments[0].source_assets.push_back(i);
    }
    const Result<std::size_t> large = import_obj_limited(heavy, dir / "bare.obj", kVertexLimit);
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error(), "assets samen te groot");
}

TEST(ImportObj, RefusesWithTheFirstProblemsMessageAndKeepsThePreset) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // beside model.obj
        std::string obj;
        std::string message;
        // Default for the cases that are not about the file name; only the two extension cases
        // replace it.
        const char* model = "model.obj";
    };
    // A valid triangle that names no material. Put after a bad mtllib line, it leaves the material
    // file as the one thing to refuse, and shows that an MTL is checked even when no face uses it.
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    const std::string jpeg = "\xff\xd8\xff\xe0 not a png";
    // Some numbers in the messages follow from the text. "v 0 0 0\n# " is ten bytes, so the bad
    // byte has index 10; Kd stands on the second line of its MTL. In the quad case the first
    // triangle is valid and the second one needs vertex 4. The value 2e6 parses well and is
    // refused as mesh data.
    const Case cases[] = {
        {"four-letter extension", {}, tri, "kies een rigide OBJ-model met MTL/PNG-bijbestanden", "model.objx"},
        {"no extension", {}, tri, "kies een rigide OBJ-model met MTL/PNG-bijbestanden", "model"},
        {"not UTF-8", {}, "v 0 0 0\n# \xff\n", "invalid utf-8 sequence of 1 bytes from index 10"},
        {"missing mtl", {}, "mtllib gone.mtl\n" + tri, "MTL-bestand 'gone.mtl': No such file or directory (os error 2)"},
        {"mtl outside", {}, "mtllib ../x.mtl\n" + tri,
         "MTL-bestand '../x.mtl': het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben"},
        {"mtl with backslash", {{"sub/a.mtl", ""}}, "mtllib sub\\a.mtl\n" + tri,
         "MTL-bestand 'sub\\a.mtl': gebruik '/' in projectpaden"},
        {"texture key without value", {{"a.mtl", "newmtl m\nmap_Kd\n"}}, "mtllib a.mtl\n" + tri,
         "ongeldige textureverwijzing"},
        {"texture outside", {{"a.mtl", "newmtl m\nmap_Kd ../../t.png\n"}}, "mtllib a.mtl\n" + tri,
         "het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben"},
        {"absolute texture", {{"a.mtl", "newmtl m\nmap_Kd /home/artist/t.png\n"}}, "mtllib a.mtl\n" + tri,
         "MTL-bestand 'a.mtl' noemt een absoluut texturepad '/home/artist/t.png'; leg de texture naast het model en "
         "noem haar met een relatief pad"},
        {"drive-letter texture", {{"sub/a.mtl", "newmtl m\nmap_Kd C:\\maps\\t.png\n"}}, "mtllib sub/a.mtl\n" + tri,
         "MTL-bestand 'sub/a.mtl' noemt een absoluut texturepad 'C:/maps/t.png'; leg de texture naast het model en "
         "noem haar met een relatief pad"},
        {"missing texture", {{"a.mtl", "newmtl m\nmap_Ka t.png\n"}}, "mtllib a.mtl\n" + tri,
         "OBJ-texture 't.png': No such file or directory (os error 2)"},
        {"bad Kd", {{"a.mtl", "newmtl m\nKd 1 x 0\n"}}, "mtllib a.mtl\n" + tri, "MTL-regel 2: ongeldige Kd-kleur"},
        {"JPEG texture", {{"a.mtl", "newmtl m\nmap_Kd photo.jpg\n"}, {"photo.jpg", jpeg}}, "mtllib a.mtl\nusemtl m\n" + tri,
         "OBJ-texture 'photo.jpg' is geen bruikbare PNG (alleen PNG wordt ingesloten): " +
             decode_png(bytes_of(jpeg)).error()},
        {"triangle past the vertices", {}, "v 0 0 0\nv 1 0 0\nf 1 2 3\n",
         "OBJ-vlak verwijst naar een ontbrekende vertex"},
        {"quad past the vertices", {}, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3 4\n",
         "OBJ-vlak verwijst naar een ontbrekende vertex"},
        {"normal past the list", {}, "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//2 3//1\n",
         "OBJ-vlak verwijst naar een ontbrekende vertex"},
        {"only points and lines", {}, "v 0 0 0\nv 1 0 0\np 1\nl 1 2\n", "het OBJ-bestand heeft geen meshes"},
        {"no faces", {}, "v 0 0 0\n", "het OBJ-bestand heeft geen meshes"},
        {"coordinates beyond the preset's range", {}, "v 0 0 0\nv 2e6 0 0\nv 0 1 0\nf 1 2 3\n",
         "ongeldige of te grote equipmentmesh"},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that an MTL written for one case cannot satisfy an mtllib
        // line of the next.
        TempDir dir;
        testing::write_file(dir / c.model, c.obj);
        for (const auto& [name, content] : c.files) testing::write_file(dir / name, content);
        Preset p = empty_preset();
        // The preset holds a part beforehand, so the comparison below would also notice a change
        // to existing content.
        p.attachments.push_back(filler_part(3));
        const Preset before = p;
        const Result<std::size_t> r = import_obj_limited(p, dir / c.model, kVertexLimit);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
        EXPECT_EQ(p, before) << c.name;
    }
}

TEST(ImportObj, TextureThroughALinkOutsideTheFolderIsRefused) {
    TempDir dir;
    testing::write_file(dir / "elsewhere/t.png", png_text(1, 1, 5));
    testing::write_file(dir / "model/a.mtl", "newmtl m\nmap_Kd t.png\n");
    testing::write_file(dir / "model/m.obj", "mtllib a.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n");
    // The MTL says plain "t.png", which passes each check on the text of the path. Only following
    // the link shows that the file is elsewhere.
    fs::create_symlink(dir / "elsewhere/t.png", dir / "model/t.png");
    Preset p = empty_preset();
    const Result<std::size_t> r = import_obj_limited(p, dir / "model/m.obj", kVertexLimit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "OBJ-texture 't.png': asset verlaat de modelmap");
    // The OBJ and the MTL were readable by themselves, but nothing is kept unless the whole import
    // succeeds.
    EXPECT_TRUE(p.assets.empty());
}

TEST(ImportObj, EveryPrefixAndFlippedByteOfTheModelAndItsMtlIsReadOrRefused) {
    // Adds a normal, a face with indices counted from the end and a line element to the plate, so
    // that cutting and flipping reach those parsing paths too.
    const std::string obj = std::string(kQuadObj) + "vn 0 0 1\nf -4//1 -3//1 -2//1\nl 1 2\n";
    const std::string mtl = kPlateMtl;
    // The rule for any input: either the import succeeds and the preset validates, or there is a
    // message and the preset is unchanged.
    const auto attempt = [](const std::string& obj_text, const std::string& mtl_text) {
        TempDir dir;
        // Writes the valid folder first, so the textures exist, and then replaces the OBJ and MTL
        // texts with the variants.
        write_plate(dir);
        testing::write_file(dir / "plate.obj", obj_text);
        testing::write_file(dir / "mats/plate.mtl", mtl_text);
        Preset p = empty_preset();
        const Preset before = p;
        const Result<std::size_t> r = import_obj_limited(p, dir / "plate.obj", kVertexLimit);
        if (r.ok()) {
            EXPECT_TRUE(p.validate_with(kVertexLimit).ok());
        } else {
            EXPECT_FALSE(r.error().empty());
            EXPECT_EQ(p, before);
        }
    };
    // Runs up to and including the full size, so the last round tries the unshortened text.
    for (std::size_t n = 0; n <= obj.size(); ++n) attempt(obj.substr(0, n), mtl);
    for (std::size_t n = 0; n <= mtl.size(); ++n) attempt(obj, mtl.substr(0, n));
    for (std::size_t i = 0; i < obj.size(); i += 3) {
        std::string flipped = obj;
        // 0x5A leaves the top bit alone, so ASCII stays ASCII and the text gets past the UTF-8
        // check to the parser. A newline (0x0A) becomes 'P' (0x50), which joins two lines. Every
        // third byte of the OBJ is tried this way.
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
        attempt(flipped, mtl);
    }
}

// ---- FBX import --------------------------------------------------------------------------

struct PlateOptions {
    // By default the node lifts its mesh by 2 in y, which shows whether node transforms are
    // applied. Replacing the list removes that shift as well.
    std::vector<std::string> model_props = {ft::lcl_prop("Lcl Translation", 0, 2, 0)};
    std::string red = ft::color_prop("DiffuseColor", 1, 0, 0);
};

// A quad (material 0) and a triangle (material 1) on the node "Plate".
ft::Document fbx_plate(const PlateOptions& o = {}) {
    ft::MeshData mesh;
    // Five points serve seven polygon corners, four of the quad and three of the triangle. The
    // normals and uvs below are given per corner, hence 7 × 3 and 7 × 2 numbers.
    mesh.vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0};
    mesh.polygon_vertices = ft::polygons({{0, 1, 2, 3}, {1, 4, 2}});
    mesh.normals.assign(7 * 3, 0.0);
    // Starts at 2 and steps by 3, so it sets each z and leaves x and y at 0: every corner faces
    // +Z.
    for (std::size_t i = 2; i < mesh.normals.size(); i += 3) mesh.normals[i] = 1.0;
    mesh.uvs = {0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0.25, 0.5, 0.5, 0.5, 0.75};
    // One entry per polygon, counting the materials in the order in which they are connected to
    // the node: 0 is Red and 1 is Blue. Swapping those connect calls would swap the colours.
    mesh.materials = {0, 1};
    // The name has spaces around it on purpose: the refusal of a skinned mesh calls it 'Plate',
    // without them.
    const std::string plate = "\tModel: 20, \"Model:: Plate \", \"Mesh\" {\n\t\tVersion: 232\n" +
                              ft::properties(o.model_props) + "\t}\n";
    ft::Document doc;
    doc.object(plate)
        .object(ft::geometry(21, "PlateMesh", mesh))
        .object(ft::material(40, "Red", {o.red}))
        .object(ft::material(41, "Blue", {ft::color_prop("DiffuseColor", 0, 0, 1)}))
        .connect(20, 0)
        .connect(21, 20)
        .connect(40, 20)
        .connect(41, 20);
    return doc;
}

Result<std::size_t> import_fbx_text(Preset& p, const TempDir& dir, const std::string& text,
                                    const char* name = "plate.fbx") {
    // The text goes into the caller's folder, because textures named by the file are looked up
    // beside it. Write those before calling.
    testing::write_file(dir / name, text);
    return import_fbx_limited(p, dir / name, kVertexLimit);
}

TEST(ImportFbx, MaterialGroupsBecomeMeshesOfUnsharedCornersInWorldSpace) {
    TempDir dir;
    Preset p = empty_preset();
    // The name is in capitals: the extension is matched without regard to case, while the label
    // and the asset path keep the spelling.
    const Result<std::size_t> r = import_fbx_text(p, dir, fbx_plate().text(), "PLATE.FBX");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(asset_paths(p), std::vector<std::string>{"part-0/PLATE.FBX"});
    const Attachment& part = p.attachments[0];
    EXPECT_EQ(part.label, "PLATE.FBX");
    EXPECT_EQ(part.source_assets, std::vector<std::size_t>{0});
    EXPECT_EQ(part.specular, 0.25f);
    ASSERT_EQ(part.meshes.size(), 2u);

    // The quad: two triangles, six vertices, moved up by the node.
    const Mesh& quad = part.meshes[0];
    // Corners are not merged, so the four-cornered quad gives 2 × 3 vertices and the indices
    // simply count up.
    ASSERT_EQ(quad.positions.size(), 6u);
    EXPECT_EQ(quad.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    for (std::size_t v = 0; v < 6; ++v) {
        // The file has y at 0 or 1 and the node adds 2. Without the node's transform these values
        // would stay below 2.
        EXPECT_GE(quad.positions[v][1], 2.0f);
        expect_near3(quad.normals[v], {0, 0, 1}, "quad normal");
    }
    // Colour given as RGB: alpha 1.
    EXPECT_EQ(quad.color, (Vec4{1.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(quad.albedo, std::nullopt);
    EXPECT_EQ(part.meshes[1].positions.size(), 3u);
    // The triangle's first corner is the fifth of the file, after the quad's four, and takes the
    // fifth uv pair.
    EXPECT_EQ(part.meshes[1].uvs[0], (Vec2{0.5f, 0.25f}));  // unflipped
}

TEST(ImportFbx, MirroredGeometrySwapsTheSecondAndThirdCorners) {
    for (double mirror : {1.0, -1.0}) {
        SCOPED_TRACE(mirror);
        PlateOptions o;
        // This replaces the default translation, so y stays as it is in the file and only x is
        // scaled.
        o.model_props = {ft::vector_prop("GeometricScaling", mirror, 1, 1)};
        TempDir dir;
        Preset p = empty_preset();
        const Result<std::size_t> r = import_fbx_text(p, dir, fbx_plate(o).text());
        ASSERT_TRUE(r.ok()) << r.error();
        const Mesh& tri = p.attachments[0].meshes.at(1);
        // Corners 1, 4, 2 of the file: (1,0), (2,0), (1,1), mirrored in x.
        expect_near3(tri.positions[0], {static_cast<float>(mirror), 0, 0}, "a");
        // A negative scale turns the winding round, and swapping two corners restores it. With
        // mirror -1 the corners arrive as (-1, 0), (-1, 1), (-2, 0), so b is found at index 2 and
        // c at index 1.
        expect_near3(tri.positions[mirror > 0 ? 1 : 2], {static_cast<float>(2 * mirror), 0, 0}, "b");
        expect_near3(tri.positions[mirror > 0 ? 2 : 1], {static_cast<float>(mirror), 1, 0}, "c");
    }
}

TEST(ImportFbx, TexturesAreEmbeddedOnceFromBesideTheModelOrFromTheFile) {
    ft::Document doc = fbx_plate();
    const std::string embedded = png_text(1, 1, 77);
    // Two texture objects on two materials, whose paths differ only in the slash. Once the
    // separators are made equal they are the same file, so both meshes share asset 1.
    doc.object(ft::texture(70, "Wood", "tex\\wood.png"))
        .object(ft::texture(71, "WoodAgain", "tex/wood.png"))
        .connect_property(70, 40, "DiffuseColor")
        .connect_property(71, 41, "DiffuseColor");
    TempDir dir;
    testing::write_file(dir / "tex/wood.png", png_text(2, 2, 100));
    Preset p = empty_preset();
    const Result<std::size_t> r = import_fbx_text(p, dir, doc.text());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(asset_paths(p), (std::vector<std::string>{"part-0/plate.fbx", "part-0/tex/wood.png"}));
    EXPECT_EQ(p.attachments[0].source_assets, (std::vector<std::size_t>{0, 1}));
    const Mesh& quad = p.attachments[0].meshes.at(0);
    const Mesh& tri = p.attachments[0].meshes.at(1);
    EXPECT_EQ(quad.albedo, 1u);
    EXPECT_EQ(tri.albedo, 1u);
    // With a texture the colour is white and the alpha stays the material's.
    EXPECT_EQ(quad.color, (Vec4{1.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(tri.color, (Vec4{1.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(ImportFbx, EmbeddedTextureIsNamedAfterItsIdentifierAndFileName) {
    ft::Document doc = fbx_plate();
    const std::string image = png_text(1, 1, 77);
    // The path is an absolute one from another machine, but the video object carries the bytes.
    // The temporary folder holds no texture at all, so the import must take them from the model.
    doc.object(ft::texture(70, "Wood", "C:\\tex\\wood.png"))
        .object(ft::video(72, "WoodVideo", "C:\\tex\\wood.png", bytes_of(image)))
        .object(ft::texture(73, "Nameless", ""))
        .object(ft::video(74, "NamelessVideo", "", bytes_of(png_text(1, 1, 3))))
        .connect_property(70, 40, "DiffuseColor")
        .connect(72, 70)
        .connect_property(73, 41, "DiffuseColor")
        .connect(74, 73);
    TempDir dir;
    Preset p = empty_preset();
    const Result<std::size_t> r = import_fbx_text(p, dir, doc.text());
    ASSERT_TRUE(r.ok()) << r.error();
    // Characters that do not belong in a file name become '_', so "C:\tex\wood.png" turns into
    // "C__tex_wood.png". The number in front keeps equal names apart, and a texture without a name
    // is called after that number.
    EXPECT_EQ(asset_paths(p), (std::vector<std::string>{"part-0/plate.fbx", "part-0/embedded/0-C__tex_wood.png",
                                                        "part-0/embedded/1-texture-1.png"}));
    EXPECT_EQ(p.assets[1].data, bytes_of(image));
    EXPECT_EQ(p.attachments[0].meshes.at(0).albedo, 1u);
}

TEST(ImportFbx, RefusesWithTheFirstProblemsMessageAndKeepsThePreset) {
    ft::Document jpeg = fbx_plate();
    jpeg.object(ft::texture(70, "Photo", "photo.jpg")).connect_property(70, 40, "DiffuseColor");
    ft::Document missing = fbx_plate();
    missing.object(ft::texture(70, "Gone", "gone.png")).connect_property(70, 40, "DiffuseColor");
    ft::Document escaping = fbx_plate();
    // The message names this as "../up.png": separators are made equal before the path is judged,
    // so a backslash cannot hide the step upwards.
    escaping.object(ft::texture(70, "Up", "..\\up.png")).connect_property(70, 40, "DiffuseColor");
    // Exporters that keep only the artist's absolute path.
    ft::Document absolute = fbx_plate();
    absolute.object(ft::texture(70, "Skin", "/home/artist/maps/skin.png")).connect_property(70, 40, "DiffuseColor");
    ft::Document pipe = fbx_plate();
    pipe.object(ft::texture(70, "Pipe", "pipe.png")).connect_property(70, 40, "DiffuseColor");
    ft::Document drive = fbx_plate();
    drive.object(ft::texture(70, "Skin", "C:\\maps\\skin.png")).connect_property(70, 40, "DiffuseColor");
    ft::Document skinned = fbx_plate();
    // The cluster gives all five points full weight without moving them. The presence of a skin is
    // enough for a refusal, even when it would not change the shape.
    skinned.object(ft::model(10, "Bone", "LimbNode"))
        .object(ft::skin(30))
        .object(ft::cluster(31, "C", {0, 1, 2, 3, 4}, {1, 1, 1, 1, 1}, ft::translation_matrix(0, 0, 0),
                            ft::translation_matrix(0, 0, 0)))
        .connect(10, 0)
        .connect(30, 21)
        .connect(31, 30)
        .connect(10, 31);
    PlateOptions nan_colour;
    nan_colour.red = ft::color_prop("DiffuseColor", NAN, 0, 0);
    ft::Document empty;
    // A document that loads well but holds just a node without geometry, to tell "nothing to draw"
    // from "cannot be read".
    empty.object(ft::model(10, "Empty", "Null")).connect(10, 0);

    struct Case {
        const char* name;
        std::string text;
        // A message ending in ": " is a prefix, after which the library's own words may follow;
        // the others have to match in full.
        std::string message;
        const char* model = "plate.fbx";
    };
    // The two absolute paths end differently here: "/home/..." is refused as unsafe, while
    // "C:/..." is looked for beside the model and reported as missing. The OBJ importer refuses
    // both as absolute.
    const Case cases[] = {
        {"wrong extension", fbx_plate().text(), "kies een rigide FBX-model", "plate.fb"},
        {"not an FBX file", "hello", "FBX laden mislukt: "},
        {"skinned", skinned.text(), "FBX-mesh 'Plate' is geskinned; alleen rigide equipment wordt ondersteund"},
        {"JPEG texture", jpeg.text(), "FBX-texture 'photo.jpg' is geen bruikbare PNG (alleen PNG wordt ingesloten): "},
        {"missing texture", missing.text(), "FBX-texture ontbreekt: gone.png"},
        {"texture that is a pipe", pipe.text(), "FBX-texture is geen regulier bestand: pipe.png"},
        {"escaping texture", escaping.text(), "onveilig texturepad geweigerd: ../up.png"},
        {"absolute texture path", absolute.text(), "onveilig texturepad geweigerd: /home/artist/maps/skin.png"},
        {"drive-letter texture path", drive.text(), "FBX-texture ontbreekt: C:/maps/skin.png"},
        {"non-finite colour", fbx_plate(nan_colour).text(), "FBX-materiaal heeft een niet-eindige kleur"},
        {"no mesh", empty.text(), "het FBX-bestand heeft geen tekenbare meshes"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        testing::write_file(dir / "photo.jpg", "\xff\xd8\xff\xe0 not a png");
        // Both helper files are present in every case, though one case each refers to them. The
        // pipe would block a read that did not look at the file type first.
        ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
        Preset p = empty_preset();
        p.attachments.push_back(filler_part(3));
        const Preset before = p;
        const Result<std::size_t> r = import_fbx_text(p, dir, c.text, c.model);
        ASSERT_FALSE(r.ok()) << c.name;
        // Library texts follow the prefix; only the prefix is ours.
        EXPECT_TRUE(r.error().starts_with(c.message)) << c.name << ": " << r.error();
        if (!c.message.ends_with(": ")) {
            EXPECT_EQ(r.error(), c.message) << c.name;
        }
        EXPECT_EQ(p, before) << c.name;
    }

    // A static body is read through this importer and gets the same words.
    TempDir dir;
    // The folder is separate from those of the loop. Loading a body adds its own words in front
    // and keeps the importer's message behind them.
    testing::write_file(dir / "body.fbx", absolute.text());
    const Result<preview::PreviewCharacter> body = preview::load_body_file(dir / "body.fbx");
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), "statisch FBX-lichaam: onveilig texturepad geweigerd: /home/artist/maps/skin.png");
}

TEST(ImportFbx, SharedSkinnedModelIsRefusedAsRigidPart) {
    VTR_REQUIRE_TESTDATA("fbx/huesitos.fbx");
    Preset p = empty_preset();
    // Imported with the wider limit of static bodies, while the refusal expected is about the skin
    // and not about the vertex count.
    const Result<std::size_t> r =
        import_fbx_limited(p, testing::require_testdata("fbx/huesitos.fbx"), preview::kStaticVertexLimit);
    ASSERT_FALSE(r.ok());
    // Checks the text on both sides of the mesh name, which comes from the shared file and is left
    // open.
    EXPECT_TRUE(r.error().starts_with("FBX-mesh '")) << r.error();
    EXPECT_TRUE(r.error().ends_with("' is geskinned; alleen rigide equipment wordt ondersteund")) << r.error();
    EXPECT_TRUE(p.attachments.empty());
}

// ---- Both importers ----------------------------------------------------------------------

// An OBJ of `count` triangles, each an object of its own, or each in a
// material of its own (untextured) in one object.
std::string obj_of_pieces(std::size_t count, bool by_material) {
    std::string obj = by_material ? "mtllib pieces.mtl\n" : "";
    for (std::size_t i = 0; i < count; ++i) {
        obj += by_material ? fmt::format("usemtl m{}\n", i) : fmt::format("o piece{}\n", i);
        // "f -3 -2 -1" points at the three vertices just written, whatever came before. The pieces
        // differ in x, so that no two triangles coincide.
        obj += fmt::format("v {0} 0 0\nv {0} 1 0\nv {0} 0 1\nf -3 -2 -1\n", i);
    }
    return obj;
}

// An FBX whose one mesh has `count` triangles, each in a material group of its own.
std::string fbx_of_groups(std::size_t count) {
    ft::MeshData mesh;
    ft::Document doc;
    doc.object(ft::model(20, "Pieces", "Mesh")).connect(20, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = static_cast<double>(i);
        mesh.vertices.insert(mesh.vertices.end(), {x, 0, 0, x, 1, 0, x, 0, 1});
        const int first = static_cast<int>(3 * i);
        // FBX marks the last corner of a polygon by storing -index - 1. For i = 1 the corners 3,
        // 4, 5 are written as 3, 4, -6.
        mesh.polygon_vertices.insert(mesh.polygon_vertices.end(), {first, first + 1, -(first + 2) - 1});
        mesh.materials.push_back(static_cast<int>(i));
        // Identifiers start at 100 to stay clear of node 20 and geometry 21. Connecting the
        // materials in the order of i makes the material numbers above refer to the right ones.
        const auto id = static_cast<std::int64_t>(100 + i);
        doc.object(ft::material(id, fmt::format("m{}", i))).connect(id, 20);
    }
    return doc.object(ft::geometry(21, "PiecesMesh", mesh)).connect(21, 20).text();
}

TEST(ImportRigid, APartOfMoreMeshesThanARigidPartTakesIsRefusedWithTheirCount) {
    std::string materials;
    // All 65 materials are written for every case; a model with 64 pieces leaves the last one
    // unused, so unused materials do not count as meshes.
    for (std::size_t i = 0; i < 65; ++i) materials += fmt::format("newmtl m{}\nKd 0.5 0.5 0.5\n", i);
    const std::string too_many = "het model heeft 65 meshes; een rigide onderdeel neemt er hoogstens 64";
    // A static body is held to the same count, and told it as a body.
    const std::string body_too_many = "het model heeft 65 meshes; een statisch lichaam neemt er hoogstens 64";
    // 64 and 65 pieces are tried for each way of splitting a model: by object, by material, and by
    // FBX material group.
    const struct {
        const char* file;
        std::string text;
        std::string message;  // empty: read
        const char* body_kind = "OBJ";
    } cases[] = {
        {"objects.obj", obj_of_pieces(64, false), ""},
        {"objects.obj", obj_of_pieces(65, false), too_many},
        {"materials.obj", obj_of_pieces(64, true), ""},
        {"materials.obj", obj_of_pieces(65, true), too_many},
        {"groups.fbx", fbx_of_groups(64), "", "FBX"},
        {"groups.fbx", fbx_of_groups(65), too_many, "FBX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} ({} bytes)", c.file, c.text.size()));
        TempDir dir;
        testing::write_file(dir / c.file, c.text);
        testing::write_file(dir / "pieces.mtl", materials);

        // As a part of a preset, through the equipment screen's import.
        Preset p = empty_preset();
        // The same call takes both formats, unlike the tests above that call one importer
        // directly.
        const Result<std::size_t> part = import_model(p, dir / c.file);
        // As a static body.
        const Result<preview::PreviewCharacter> body = preview::load_body_file(dir / c.file);
        if (c.message.empty()) {
            ASSERT_TRUE(part.ok()) << part.error();
            // Ties the constant to the number in the messages: 64 pieces must fill the part
            // exactly.
            EXPECT_EQ(p.attachments[0].meshes.size(), kMaxRigidMeshes);
            EXPECT_TRUE(body.ok()) << body.error();
        } else {
            ASSERT_FALSE(part.ok());
            // An FBX part is first read as a body, in case it is skinned, and
            // then refused in that reading's words.
            EXPECT_TRUE(part.error().ends_with(c.message)) << part.error();
            EXPECT_EQ(p, empty_preset());
            ASSERT_FALSE(body.ok());
            EXPECT_EQ(body.error(), fmt::format("statisch {}-lichaam: {}", c.body_kind, body_too_many));
        }
    }
}

// A PNG whose header reads and whose pixel data does not.
std::string damaged_pixels(std::string png) {
    // The chunk's data starts 4 bytes after the start of "IDAT", so this changes its fifth byte.
    // The header chunk comes earlier in the file and stays whole, which is why the size can still
    // be read.
    png[png.find("IDAT") + 8] ^= 0x55;
    return png;
}

TEST(ImportRigid, EveryColourTextureIsDecodedBeforeThePartIsAcceptedAndARefusalNamesIt) {
    // Two colour textures, only the second one's pixels damaged: a part whose
    // check decoded the first alone would be accepted and fail when drawn.
    const std::string bad = damaged_pixels(png_text(8, 8, 20));
    // Makes sure of the premise: if the header were damaged too, a refusal would not prove that
    // the pixels had been decoded.
    ASSERT_TRUE(png_size(bytes_of(bad)).ok());
    // Asks the decoder for its own words, so the expected messages stay right when its wording
    // changes.
    const std::string decoder = decode_png(bytes_of(bad)).error();
    const std::string obj =
        "mtllib two.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nusemtl m0\nf 1/1 2/1 3/1\nusemtl m1\nf 3/1 2/1 1/1\n";
    const std::vector<ft::MaterialImage> two = {{"t0.png", {}}, {"t1.png", {}}};
    const struct {
        const char* file;
        std::string text;
        std::string message;
    } cases[] = {
        {"two.obj", obj, "texture 't1.png' is onleesbaar: " + decoder},
        {"two.fbx", ft::textured_body(two, false), "texture 't1.png' is onleesbaar: " + decoder},
        // A skinned model is read as a body first, which decodes every albedo.
        {"skinned.fbx", ft::textured_body(two, true), "texture 't1.png' is geen geldige 8-bit PNG: " + decoder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        testing::write_file(dir / c.file, c.text);
        // Read by the OBJ case only; it names the same two pictures as the FBX documents, in the
        // same order.
        testing::write_file(dir / "two.mtl", "newmtl m0\nmap_Kd t0.png\nnewmtl m1\nmap_Kd t1.png\n");
        testing::write_file(dir / "t0.png", png_text(8, 8, 10));
        testing::write_file(dir / "t1.png", bad);
        Preset p = empty_preset();
        const Result<std::size_t> part = import_model(p, dir / c.file);
        ASSERT_FALSE(part.ok());
        EXPECT_EQ(part.error(), c.message);
        // The first texture is valid, so this also shows that it is not left behind when the
        // second one fails.
        EXPECT_EQ(p, empty_preset());
    }
}

// ---- Shiny maps -------------------------------------------------------------------------

TEST(ImportShiny, ReplacingAMapDropsTheOldOneAndBadInputChangesNothing) {
    TempDir dir;
    testing::write_file(dir / "gloss.png", png_text(2, 2, 50));
    testing::write_file(dir / "matte.png", png_text(1, 1, 0));
    testing::write_file(dir / "fake.png", "not a png");
    Preset p = empty_preset();
    p.attachments.push_back(filler_part(3));

    ASSERT_TRUE(import_shiny(p, 0, dir / "gloss.png").ok());
    EXPECT_EQ(asset_paths(p), std::vector<std::string>{"shiny-0/gloss.png"});
    EXPECT_EQ(p.attachments[0].shiny, 0u);
    ASSERT_TRUE(import_shiny(p, 0, dir / "matte.png").ok());
    // The name moves on to shiny-1 because shiny-0 was still in the preset when it was chosen.
    // Only then is the old map dropped, which moves the new one down to index 0.
    EXPECT_EQ(asset_paths(p), std::vector<std::string>{"shiny-1/matte.png"});
    EXPECT_EQ(p.attachments[0].shiny, 0u);

    const Preset before = p;
    struct Case {
        std::size_t part;
        fs::path png;
        std::string message;  // a prefix for the decoder's own text
    };
    // The bare "gloss.png" has no folder part, and that is what its message is about. An empty
    // message means that any error will do, since the wording is the decoder's.
    const Case cases[] = {
        {1, dir / "gloss.png", "onderdeel ontbreekt"},
        {0, dir / "missing.png", "No such file or directory (os error 2)"},
        {0, "gloss.png", "texturemap ontbreekt"},
        {0, dir / "fake.png", ""},
    };
    for (const Case& c : cases) {
        const Status st = import_shiny(p, c.part, c.png);
        ASSERT_FALSE(st.ok()) << c.png;
        if (!c.message.empty()) {
            EXPECT_EQ(st.error(), c.message) << c.png;
        }
        // Compared after each case, so the map set earlier must survive a missing part, a missing
        // file and a file that cannot be decoded.
        EXPECT_EQ(p, before) << c.png;
    }
}

// ---- Texture cache ---------------------------------------------------------------------

std::vector<std::uint8_t> big_grey_png(std::uint8_t fill) {
    // One byte per pixel, 4,194,304 in all. The cache holds four bytes per pixel once decoded, so
    // each picture costs it 16 MiB.
    const std::vector<std::uint8_t> grey(2048u * 2048u, fill);
    Result<std::vector<std::uint8_t>> png = png::encode_raw(grey, 2048, 2048, 8, png::ColourType::Gray, false);
    EXPECT_TRUE(png.ok());
    return std::move(*png);
}

TEST(TextureCache, SharesDecodedTexturesByContent) {
    Preset p = empty_preset();
    const std::string png = png_text(3, 2, 40);
    // Two assets with the same bytes under different paths, and a third that is no PNG at all.
    p.assets = {{"a/x.png", bytes_of(png)}, {"b/y.png", bytes_of(png)}, {"c/bad.png", {1, 2, 3}}};
    TextureCache cache;
    const Result<SharedTexture> first = cache.get(p, 0);
    ASSERT_TRUE(first.ok()) << first.error();
    const Result<SharedTexture> again = cache.get(p, 0);
    const Result<SharedTexture> twin = cache.get(p, 1);
    ASSERT_TRUE(again.ok() && twin.ok());
    EXPECT_EQ(first->get(), again->get());
    // The same pointer for both paths: entries are found by the content of the PNG, not by its
    // path or its index.
    EXPECT_EQ(first->get(), twin->get());
    EXPECT_EQ(cache.entries.size(), 1u);
    // An entry is charged for its key, the PNG bytes themselves, plus the decoded pixels: here 3 ×
    // 2 × 4 = 24 bytes on top of the file.
    EXPECT_EQ(cache.bytes, png.size() + 3u * 2u * 4u);

    const Result<SharedTexture> bad = cache.get(p, 2);
    EXPECT_FALSE(bad.ok());
    // Index 3 is one past the three assets. Neither this nor the failed decode before it adds an
    // entry.
    const Result<SharedTexture> missing = cache.get(p, 3);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "texture ontbreekt");
    EXPECT_EQ(cache.entries.size(), 1u);
}

TEST(TextureCache, EvictsTheOldestEntryNotTheLeastRecentlyUsed) {
    // Eight 2048×2048 textures cost 8 × 16 MiB of pixels plus their keys: just
    // over the budget, so the eighth pushes out the first.
    Preset p = empty_preset();
    // The fill differs for each picture, because equal content would share one entry and the
    // budget would never be reached.
    for (std::uint8_t i = 0; i < 9; ++i) p.assets.push_back({fmt::format("t/{}.png", i), big_grey_png(i)});
    TextureCache cache;
    std::vector<SharedTexture> got;
    for (std::size_t i = 0; i < 7; ++i) {
        const Result<SharedTexture> t = cache.get(p, i);
        ASSERT_TRUE(t.ok()) << t.error();
        // Holding on to the textures keeps the evicted one alive, which the comparison of
        // addresses at the end depends on.
        got.push_back(*t);
    }
    ASSERT_TRUE(cache.get(p, 0).ok());  // a hit does not make it young again
    ASSERT_TRUE(cache.get(p, 7).ok());
    // Eight were added and one had to go, which leaves assets 1 to 7 with the oldest in front. Had
    // the hit on asset 0 renewed it, asset 1 would have been pushed out instead.
    ASSERT_EQ(cache.entries.size(), 7u);
    EXPECT_EQ(cache.entries.front().png, p.assets[1].data);
    EXPECT_EQ(cache.entries.back().png, p.assets[7].data);
    EXPECT_LE(cache.bytes, TextureCache::kBudget);

    // The evicted texture stays valid for its holder, and comes back as a new entry.
    EXPECT_EQ(got[0]->rgba[0], 0u);
    const Result<SharedTexture> back = cache.get(p, 0);
    ASSERT_TRUE(back.ok());
    // The old texture is still held, so its address cannot have been reused: a different pointer
    // means that it was decoded again.
    EXPECT_NE(back->get(), got[0].get());
    // Bringing asset 0 back goes over the budget once more, so asset 1, by then the oldest, makes
    // room for it.
    EXPECT_EQ(cache.entries.front().png, p.assets[2].data);
}

}  // namespace
}  // namespace vtr::equipment
