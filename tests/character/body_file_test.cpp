/*
 * Checks on loading a body model from a path: the extension picks a loader, and the result is
 * either a body or an error text. Bodies without a skin come back with a static rig that carries a
 * kind and a note, while skinned ones have joints. The tests take their models from the test data
 * or write small ones into a temporary directory, and compare error texts and notes literally, so
 * rewording a message breaks them.
 */
#include "character/equipment.hpp"
#include "character/preview.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <sys/stat.h>

#include "character/fbx_fixture.hpp"
#include "project/text.hpp"
#include "support/testdata.hpp"

namespace vtr::preview {
namespace {

namespace fs = std::filesystem;
namespace fbx = testing::fbx_text;

TEST(BodyFile, ExtensionDecidesTheLoader) {
    // Case does not matter, and only the last path component counts: the dot in "y.z" is ignored,
    // "a.glb.bak" ends in .bak, and ".fbx" is a bare file name without an extension.
    struct Case { const char* name; bool drawable; } cases[] = {
        {"a.glb", true}, {"a.GLB", true}, {"b.Gltf", true}, {"c.FBX", true}, {"d.Obj", true},
        {"x/y.z/e.obj", true}, {"a.glb.bak", false}, {"noext", false}, {".fbx", false}, {"end.", false},
        {"a.blend", false}, {"a.\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_drawable_body(c.name), c.drawable) << c.name;
        if (!c.drawable) {
            // The name goes through make_valid_utf8 because the byte 0xFF cannot occur in UTF-8;
            // the message shows the repaired name, not the raw bytes.
            EXPECT_EQ(load_body_file(c.name).error(),
                      vtr::text::make_valid_utf8(c.name) + " is geen tekenbaar lichaam; gebruik .glb, .gltf, .fbx of .obj");
        }
    }
}

TEST(BodyFile, MissingFilesReportTheChosenLoader) {
    testing::TempDir dir;
    // The file does not exist, so this answer comes from the name alone.
    EXPECT_TRUE(is_drawable_body(dir / "none.obj"));
    auto obj = load_body_file(dir / "none.obj");
    ASSERT_FALSE(obj);
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(obj.error().rfind("statisch OBJ-lichaam: ", 0), 0u) << obj.error();
    auto glb = load_body_file(dir / "none.glb");
    ASSERT_FALSE(glb);
    EXPECT_EQ(glb.error().find("statisch"), std::string::npos);
}

TEST(BodyFile, ObjBecomesAStaticBodyWithFlippedTextureRows) {
    VTR_REQUIRE_TESTDATA("obj/cube.obj");
    const fs::path cube = testing::require_testdata("obj/cube.obj");
    auto body = load_body_file(cube);
    ASSERT_TRUE(body) << body.error();
    ASSERT_NE(body->rig.as_static(), nullptr);
    EXPECT_EQ(body->rig.as_static()->kind, "OBJ");
    EXPECT_EQ(body->rig.as_static()->note, "OBJ heeft geen skeleton of animaties: statische pose");
    EXPECT_TRUE(body->clips.empty());
    EXPECT_TRUE(body->joints.empty());

    // The equipment importer reads the same file as the reference for the texture coordinates.
    equipment::Preset preset;
    preset.name = "x";
    preset.applies = {true, true};
    auto part = equipment::import_obj_limited(preset, cube, kStaticVertexLimit);
    ASSERT_TRUE(part) << part.error();
    // v runs on across the meshes because the body keeps all vertices in one flat array.
    std::size_t v = 0;
    for (const equipment::Mesh& mesh : preset.attachments[*part].meshes) {
        for (std::size_t i = 0; i < mesh.uvs.size(); ++i, ++v) {
            ASSERT_LT(v, body->uvs.size());
            EXPECT_EQ(body->uvs[v][0], mesh.uvs[i][0]);
            // The rows are mirrored, so a v of 0.25 in the part is 0.75 in the body.
            EXPECT_EQ(body->uvs[v][1], 1.0f - mesh.uvs[i][1]);
        }
    }
    // Equal totals show that the body has no vertices beyond those compared.
    EXPECT_EQ(v, body->positions.size());
    EXPECT_EQ(body->tint, body->surfaces.front().color);
}

TEST(BodyFile, FbxWithoutSkinLoadsStaticAndSkinnedFbxLoadsSkinned) {
    VTR_REQUIRE_TESTDATA("fbx/huesitos.fbx");
    testing::TempDir dir;
    fbx::MeshData tri;
    tri.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    tri.polygon_vertices = fbx::polygons({{0, 1, 2}});
    fbx::Document doc;
    doc.object(fbx::geometry(10, "Tri", tri)).object(fbx::model(20, "Tri", "Mesh"));
    // The geometry hangs under the model, and the model under id 0, the root of an FBX scene.
    doc.connect(10, 20).connect(20, 0);
    testing::write_file(dir / "static.fbx", doc.text());

    auto body = load_body_file(dir / "static.fbx");
    ASSERT_TRUE(body) << body.error();
    ASSERT_NE(body->rig.as_static(), nullptr);
    EXPECT_EQ(body->rig.as_static()->kind, "FBX");
    EXPECT_EQ(body->rig.as_static()->note, "FBX zonder skin: statische rustpose, geen skeleton of animaties");
    EXPECT_EQ(body->positions.size(), 3u);

    auto skinned = load_body_file(testing::require_testdata("fbx/huesitos.fbx"));
    ASSERT_TRUE(skinned) << skinned.error();
    EXPECT_TRUE(skinned->rig.is_skinned());
    EXPECT_FALSE(skinned->joints.empty());
}

// Opening a FIFO for reading blocks until a writer appears, and none does here, so a loader that
// simply opened it would hang the test.
TEST(BodyFile, FifosAreRefusedNotWaitedOn) {
    testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.glb").c_str(), 0600), 0);
    EXPECT_FALSE(load_body_file(dir / "pipe.glb"));
    ASSERT_EQ(::mkfifo((dir / "pipe.obj").c_str(), 0600), 0);
    EXPECT_FALSE(load_body_file(dir / "pipe.obj"));

    // A glTF whose buffer is a FIFO.
    ASSERT_EQ(::mkfifo((dir / "buf.bin").c_str(), 0600), 0);
    // The model itself is a regular file, so checking only the path passed in would miss the FIFO
    // behind its buffer.
    testing::write_file(dir / "m.gltf", R"({"asset": {"version": "2.0"}, "buffers": [{"uri": "buf.bin", "byteLength": 12}]})");
    EXPECT_FALSE(load_body_file(dir / "m.gltf"));
}

TEST(BodyFile, GltfGoesToTheGltfLoader) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb");
    auto body = load_body_file(testing::require_testdata("gltf/greenman.glb"));
    ASSERT_TRUE(body) << body.error();
    EXPECT_TRUE(body->rig.is_skinned());
    EXPECT_EQ(body->clips.size(), 4u);
}

TEST(BodyFile, GltfSurfacesKeepTheirMaterialsSidednessWithOrWithoutSkin) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb", "gltf/greenman_hat.glb", "gltf/BoxAnimated.glb");
    const struct {
        const char* file;
        bool skinned;
        bool double_sided;
    } models[] = {
        {"gltf/greenman.glb", true, true},
        {"gltf/greenman_hat.glb", false, true},
        {"gltf/BoxAnimated.glb", false, false},
    };
    for (const auto& m : models) {
        auto body = load_body_file(testing::require_testdata(m.file));
        ASSERT_TRUE(body) << m.file << ": " << body.error();
        EXPECT_EQ(body->rig.is_skinned(), m.skinned) << m.file;
        // Without this, a body with no surfaces would pass the loop below unchecked.
        ASSERT_FALSE(body->surfaces.empty()) << m.file;
        for (const BodySurface& surface : body->surfaces) EXPECT_EQ(surface.double_sided, m.double_sided) << m.file;
    }
}

}  // namespace
}  // namespace vtr::preview
