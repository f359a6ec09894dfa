// The import overview: the entry point's checks and error texts, the path
// rules, the glTF reader's pre-check and summary rules on documents built in
// code, hostile side files that must be refused without being read, and the
// shared third-party models summarised as a user's files would be.
//
// Test models: RiggedSimple, rigged_figure and BoxAnimated are CC BY 4.0
// (Cesium); greenman and greenman_hat are CC0; simple_skin and quad_skin are
// BSD-3; huesitos.fbx is BSD-3 (assimp test models); cube.obj is CC0.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "character/import.hpp"
#include "gltf_fixture.hpp"
#include "support/testdata.hpp"

namespace vtr::model_import {
namespace {

namespace fs = std::filesystem;
using testing::GltfBuilder;
using testing::object;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;

constexpr std::string_view kNoSkeleton =
    "dit glTF-bestand heeft geen skeleton. Bot- en clipfuncties blijven uit tot er skins in het bestand staan.";

// ---- Helpers ----------------------------------------------------------------------

std::string error_text(const ImportResult<ImportedModel>& r) { return r ? std::string("(gelukt)") : r.error().text(); }

json::Value& field(json::Value& o, std::string_view key) {
    for (json::Member& m : o.members) {
        if (m.key == key) return m.value;
    }
    return o.push(std::string(key), json::Value());
}

json::Value list(std::vector<json::Value> items) {
    json::Value a = json::Value::array();
    for (json::Value& v : items) a.push_back(std::move(v));
    return a;
}

// One triangle primitive: positions (and indices when given).
json::Value triangle_primitive(GltfBuilder& b, std::vector<float> positions, std::vector<std::uint16_t> indices = {}) {
    json::Value p = object({{"attributes", object({{"POSITION", b.f32(positions, "VEC3", 3)}})}});
    if (!indices.empty()) p.push("indices", b.u16(indices, "SCALAR", 1));
    return p;
}

std::vector<float> positions(std::size_t n) {
    std::vector<float> v;
    for (std::size_t i = 0; i < n; ++i) v.insert(v.end(), {static_cast<float>(i), 0.0f, 0.0f});
    return v;
}

// A project with the model written at `label` and summarised through the entry point.
ImportResult<ImportedModel> import_written(const TempDir& project, const std::string& label, std::string_view bytes) {
    write_file(project / label, bytes);
    return import_project_model(project.path(), label);
}

ImportResult<ImportedModel> import_glb(const GltfBuilder& b) {
    TempDir project;
    return import_written(project, "assets/body.glb", b.glb());
}

// ---- Error texts and path rules ---------------------------------------------------

TEST(ImportError, DisplayTextsFollowTheVariant) {
    struct Case {
        ImportError error;
        std::string text;
    };
    const Case cases[] = {
        {ImportError::missing("assets/body.glb"), "het modelbestand ontbreekt: assets/body.glb"},
        {ImportError::unsupported("bestandstype 'dae' wordt niet gelezen."), "bestandstype 'dae' wordt niet gelezen."},
        {ImportError::invalid("het pad 'x' wijst buiten de projectmap"), "het pad 'x' wijst buiten de projectmap"},
        {ImportError::failed("a.glb", "kapot"), "importeren van a.glb is mislukt: kapot"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(RejectRelativeEscape, RefusesOnlyReferencesThatLeaveTheirFolder) {
    for (const char* ok : {"", "textures/skin.png", "./skin.png", "a//b.png", "C:/skin.png", "a/./b.png"}) {
        EXPECT_TRUE(reject_relative_escape(ok).ok()) << ok;
    }
    for (const char* bad : {"/tmp/skin.png", "textures\\skin.png", "../skin.png", "a/../../b.png", ".."}) {
        ImportResult<void> r = reject_relative_escape(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), ImportError::invalid(fmt::format("texturepad '{}' wijst buiten de projectmap", bad)));
    }
}

TEST(EnsureInside, ComparesResolvedPathsComponentByComponent) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    fs::create_directories(dir / "a/bc");
    write_file(dir / "a/bc/x.png", "x");
    write_file(dir / "a/b/y.png", "y");
    fs::create_symlink(dir / "a/bc/x.png", dir / "a/b/link.png");

    EXPECT_TRUE(ensure_inside(dir / "a/b", dir / "a/b", "root").ok());
    EXPECT_TRUE(ensure_inside(dir / "a/b", dir / "a/b/y.png", "y").ok());
    EXPECT_TRUE(ensure_inside(dir / "a/b", dir / "a/b/../b/y.png", "y").ok());
    EXPECT_EQ(ensure_inside(dir / "a/b", dir / "a/bc/x.png", "x").error(),
              ImportError::invalid("het pad 'x' wijst buiten de projectmap"));
    EXPECT_EQ(ensure_inside(dir / "a/b", dir / "a/b/link.png", "link").error(),
              ImportError::invalid("het pad 'link' wijst buiten de projectmap"));

    const ImportError gone = ensure_inside(dir / "a/b", dir / "a/b/gone.png", "gone").error();
    EXPECT_EQ(gone.kind, ImportError::Kind::Failed);
    EXPECT_EQ(gone.path, "gone");
    EXPECT_THAT(gone.message, HasSubstr("(os error 2)"));
}

// ---- The entry point --------------------------------------------------------------

TEST(ImportProjectModel, ChecksThePathTheFileAndItsSizeInOrder) {
    TempDir project;
    TempDir elsewhere;
    fs::create_directories(project / "assets/folder.glb");
    write_file(elsewhere / "outside.glb", GltfBuilder().glb());
    fs::create_symlink(elsewhere / "outside.glb", project / "assets/link.glb");
    // Sizes without writing the bytes: the files are sparse.
    write_file(project / "assets/exact.dae", "");
    fs::resize_file(project / "assets/exact.dae", kMaxModelBytes);
    write_file(project / "assets/big.glb", "");
    fs::resize_file(project / "assets/big.glb", kMaxModelBytes + 1);
    write_file(project / "assets/big.dae", "");
    fs::resize_file(project / "assets/big.dae", kMaxModelBytes + 1);
    write_file(project / "assets/body.dae", "x");
    write_file(project / "assets/model", "x");
    write_file(project / "assets/.glb", "x");
    write_file(project / "assets/dot.", "x");

    struct Case {
        std::string model;
        std::string text;
    };
    const std::string unsupported = "bestandstype '{}' wordt niet gelezen. Gebruik .glb, .gltf, .fbx of .obj.";
    const Case cases[] = {
        {"assets/body/../x.glb", "het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben"},
        {"/abs/body.glb", "een absoluut pad hoort niet in het .vtd-bestand; kies een pad binnen de projectmap"},
        {"assets/folder.glb", "het modelbestand ontbreekt: assets/folder.glb"},
        {" assets/nothing.glb ", "het modelbestand ontbreekt: assets/nothing.glb"},
        {"assets/link.glb", "het pad 'assets/link.glb' wijst buiten de projectmap"},
        {"assets/big.glb", "importeren van assets/big.glb is mislukt: het bestand is groter dan 33554432 bytes"},
        {"assets/big.dae", "importeren van assets/big.dae is mislukt: het bestand is groter dan 33554432 bytes"},
        {"assets/exact.dae", fmt::format(fmt::runtime(unsupported), "dae")},
        {"assets/body.dae", fmt::format(fmt::runtime(unsupported), "dae")},
        {"assets/model", fmt::format(fmt::runtime(unsupported), "")},
        {"assets/.glb", fmt::format(fmt::runtime(unsupported), "")},
        {"assets/dot.", fmt::format(fmt::runtime(unsupported), "")},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(import_project_model(project.path(), c.model)), c.text) << c.model;
}

TEST(ImportProjectModel, DispatchesOnTheLowerCasedExtension) {
    TempDir project;
    write_file(project / "Body.GLB", GltfBuilder().glb());
    write_file(project / "body.GlTf", GltfBuilder().gltf_embedded());
    for (const char* model : {"Body.GLB", "body.GlTf"}) {
        ImportResult<ImportedModel> r = import_project_model(project.path(), model);
        ASSERT_TRUE(r.ok()) << model << ": " << error_text(r);
        EXPECT_EQ(r->format, ModelFormat::Gltf);
    }
}

// ---- glTF pre-check ----------------------------------------------------------------

TEST(GltfJson, TakesGlbByExtensionOrMagic) {
    const std::string glb = GltfBuilder().glb();
    std::string cut = glb;
    cut[12] = '\x7f';  // JSON chunk length past the end
    std::string not_json = glb;
    not_json[16] = 'B';
    std::string bad_utf8 = glb;
    bad_utf8[21] = '\xff';

    struct Case {
        std::string name;
        std::string data;
        std::string error;  // empty: parses
    };
    const Case cases[] = {
        {"body.glb", "{\"asset\":{}}", "dit is geen GLB"},
        {"body.glb", "glTF1234", "dit is geen GLB"},
        {"body.gltf", glb, ""},
        {"body.GLB", glb, ""},
        {"body.GLB", "{\"asset\":{}}", ""},
        {"body.glb", cut, "de GLB heeft geen JSON-chunk"},
        {"body.glb", not_json, "de GLB heeft geen JSON-chunk"},
        {"body.glb", bad_utf8, "invalid utf-8 sequence of 1 bytes from index 1"},
    };
    for (const Case& c : cases) {
        Result<json::Value> r = gltf_json(c.data, c.name);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    EXPECT_FALSE(gltf_json("{\"asset\":", "body.gltf").ok());
}

TEST(GltfReferences, FollowsOnlyPlainRelativePathsBelowTheModel) {
    const char* followed[] = {"data:application/octet-stream;base64,AAAA", "body.bin", "textures/skin.png?v=2",
                              "a.png#x", "a%20b.bin"};
    const char* refused[] = {"../body.bin", "./body.bin", "a//b.bin", "/abs/body.bin", "C:/body.bin", "x:y.bin",
                             "textures\\skin.png", "?x", "", "%2e%2e/body.bin", "a%2F..%2Fb.bin", "%2Fetc/passwd",
                             "a%00.bin"};
    for (const char* key : {"buffers", "images"}) {
        for (const char* uri : followed) {
            json::Value doc = object({{key, list({object({{"uri", uri}})})}});
            EXPECT_TRUE(gltf_references(doc).ok()) << key << " " << uri;
        }
        for (const char* uri : refused) {
            json::Value doc = object({{key, list({object({{"uri", "ok.bin"}}), object({{"uri", uri}})})}});
            ImportResult<void> r = gltf_references(doc);
            ASSERT_FALSE(r.ok()) << key << " " << uri;
            EXPECT_EQ(r.error(), ImportError::invalid(fmt::format("glTF-verwijzing '{}' wordt niet gevolgd", uri)));
        }
    }
    // Other keys, elements without a string "uri" and non-array values are not looked at.
    EXPECT_TRUE(gltf_references(object({{"extras", list({object({{"uri", "../x"}})})},
                                        {"buffers", list({object({{"uri", 5}}), json::Value("../x")})},
                                        {"images", object({{"uri", "../x"}})}}))
                    .ok());
}

// ---- glTF summary rules --------------------------------------------------------------

TEST(ImportGltf, CountsVerticesAndTrianglesPerPrimitive) {
    GltfBuilder b;
    const json::Value no_indices = triangle_primitive(b, positions(7));
    const json::Value indexed = triangle_primitive(b, positions(4), {0, 1, 2, 0, 2, 3});
    b.add("meshes", object({{"primitives", list({no_indices, indexed})}}));
    ImportResult<ImportedModel> r = import_glb(b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    ASSERT_EQ(r->meshes.size(), 1u);
    EXPECT_EQ(r->meshes[0], (MeshRecord{"mesh", std::nullopt, 11, 2, false, false, false}));

    GltfBuilder seven;
    seven.add("meshes", object({{"name", "Body"},
                                {"primitives", list({triangle_primitive(seven, positions(3), {0, 1, 2, 0, 1, 2, 0})})}}));
    EXPECT_EQ(error_text(import_glb(seven)), "importeren van assets/body.glb is mislukt: mesh 'Body' heeft geen driehoeken");

    GltfBuilder nan;
    nan.add("meshes", object({{"primitives", list({triangle_primitive(nan, {0, 0, 0, 1, 0, 0, 0, NAN, 0})})}}));
    EXPECT_EQ(error_text(import_glb(nan)), "importeren van assets/body.glb is mislukt: mesh 'mesh' heeft een niet-eindige positie");
}

TEST(ImportGltf, MeshKeepsTheMaterialOfTheLastPrimitiveThatNamesOne) {
    struct Case {
        std::optional<long> second;  // material of the second primitive
        std::optional<std::string> expected;
    };
    const Case cases[] = {{1, std::nullopt}, {std::nullopt, "Skin"}, {7, std::nullopt}};
    for (const Case& c : cases) {
        GltfBuilder b;
        b.add("materials", object({{"name", "Skin"}}));
        b.add("materials", object({{"pbrMetallicRoughness", object({{"baseColorFactor", testing::floats({0.5f, 0.25f, 0, 1})}})}}));
        json::Value first = triangle_primitive(b, positions(3));
        first.push("material", 0);
        json::Value second = triangle_primitive(b, positions(3));
        if (c.second) second.push("material", *c.second);
        b.add("meshes", object({{"primitives", list({first, second})}}));
        ImportResult<ImportedModel> r = import_glb(b);
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_EQ(r->meshes.at(0).material, c.expected);
        ASSERT_EQ(r->materials.size(), 2u);
        EXPECT_EQ(r->materials[0], (MaterialRecord{"Skin", std::nullopt, std::nullopt, {1, 1, 1, 1}}));
        EXPECT_EQ(r->materials[1], (MaterialRecord{"materiaal", std::nullopt, std::nullopt, {0.5f, 0.25f, 0, 1}}));
    }
}

TEST(ImportGltf, ChecksSkinWeights) {
    struct Case {
        std::string name;
        std::function<long(GltfBuilder&)> weights;
        bool ok;
    };
    const Case cases[] = {
        {"unsigned bytes", [](GltfBuilder& b) { return b.u8({255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0}, "VEC4", 4, true); }, true},
        {"minus zero", [](GltfBuilder& b) { return b.f32({1, -0.0f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4); }, true},
        {"negative", [](GltfBuilder& b) { return b.f32({1.5f, -0.5f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4); }, false},
        {"infinite", [](GltfBuilder& b) { return b.f32({INFINITY, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4); }, false},
    };
    for (const Case& c : cases) {
        GltfBuilder b;
        json::Value p = triangle_primitive(b, positions(3));
        field(p, "attributes").push("WEIGHTS_0", c.weights(b));
        b.add("meshes", object({{"primitives", list({p})}}));
        ImportResult<ImportedModel> r = import_glb(b);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << error_text(r);
            EXPECT_TRUE(r->meshes.at(0).has_weights) << c.name;
        } else {
            EXPECT_EQ(error_text(r), "importeren van assets/body.glb is mislukt: een skin-weight is niet eindig of is negatief")
                << c.name;
        }
    }
}

TEST(ImportGltf, ListsSkinJointsWithTheirParentsAndChecksInverseBinds) {
    GltfBuilder b;
    for (int i = 0; i < 13; ++i) b.add("nodes", object({}));
    field(b.at("nodes", 0), "name") = json::Value("hips");
    field(b.at("nodes", 0), "children") = testing::ints({1, 12});
    field(b.at("nodes", 1), "name") = json::Value("spine");
    field(b.at("nodes", 12), "children") = testing::ints({2});
    field(b.at("nodes", 2), "name") = json::Value("head");
    b.add("skins", object({{"joints", testing::ints({0, 1, 12, 2})}}));
    b.add("skins", object({{"joints", testing::ints({1})}}));
    ImportResult<ImportedModel> r = import_glb(b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    const std::vector<JointRecord> expected = {
        {"hips", std::nullopt}, {"spine", "hips"}, {"node-12", "hips"}, {"head", std::nullopt}, {"spine", "hips"}};
    EXPECT_EQ(r->joints, expected);
    EXPECT_TRUE(r->notes.empty());

    // One inverse bind matrix per joint passes; one more fails.
    b.at("skins", 0).push("inverseBindMatrices", b.f32(std::vector<float>(4 * 16), "MAT4", 16));
    EXPECT_TRUE(import_glb(b).ok());
    GltfBuilder three;
    for (int i = 0; i < 3; ++i) three.add("nodes", object({}));
    three.add("skins", object({{"joints", testing::ints({0, 1, 2})},
                               {"inverseBindMatrices", three.f32(std::vector<float>(4 * 16), "MAT4", 16)}}));
    EXPECT_EQ(error_text(import_glb(three)),
              "importeren van assets/body.glb is mislukt: het aantal inverse-bindmatrices wijkt af van het aantal joints");
}

TEST(ImportGltf, NamesUnnamedClipsAndNotesThemBeforeTheSkeletonNote) {
    GltfBuilder b;
    b.add("nodes", object({{"name", "box"}}));
    b.add("nodes", object({}));
    const long times = b.f32({0.0f, 1.5f, 0.5f}, "SCALAR", 1);
    const long values = b.f32(positions(3), "VEC3", 3);
    const json::Value sampler = object({{"input", times}, {"output", values}});
    const auto channel = [](long node) {
        return object({{"sampler", 0}, {"target", object({{"node", node}, {"path", "translation"}})}});
    };
    b.add("animations", object({{"channels", list({channel(0), channel(1), channel(0)})}, {"samplers", list({sampler})}}));
    b.add("animations", object({{"channels", list({})}, {"samplers", list({})}}));
    b.add("animations", object({{"name", "walk"}, {"channels", list({channel(1)})}, {"samplers", list({sampler})}}));
    ImportResult<ImportedModel> r = import_glb(b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    const std::vector<ClipRecord> clips = {
        {"naamloos-0", {"box"}, 3, 1.5f}, {"naamloos-1", {}, 0, 0.0f}, {"walk", {}, 1, 1.5f}};
    EXPECT_EQ(r->clips, clips);
    EXPECT_EQ(r->notes, (std::vector<std::string>{"clip 0 heeft geen naam", "clip 1 heeft geen naam", std::string(kNoSkeleton)}));

    GltfBuilder bad;
    bad.add("nodes", object({}));
    const json::Value nan_sampler =
        object({{"input", bad.f32({0.0f, NAN}, "SCALAR", 1)}, {"output", bad.f32(positions(2), "VEC3", 3)}});
    bad.add("animations", object({{"channels", list({channel(0)})}, {"samplers", list({nan_sampler})}}));
    EXPECT_EQ(error_text(import_glb(bad)), "importeren van assets/body.glb is mislukt: een animatiesample is niet eindig");
}

TEST(ImportGltf, ModelWithoutSkinsOrAnimationsHasOnlyTheSkeletonNote) {
    ImportResult<ImportedModel> r = import_glb(GltfBuilder());
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->notes, std::vector<std::string>{std::string(kNoSkeleton)});
    EXPECT_EQ(r->format, ModelFormat::Gltf);
}

TEST(ImportGltf, ListsTexturesByLabelAndImagesBySource) {
    TempDir project;
    const std::string png = testing::png(3, 2, 6, 8, std::string(3 * 2 * 4, '\x7f'));
    write_file(project / "assets/tex/skin map.png", png);
    GltfBuilder b;
    const long embedded = b.texture_from_png(png);  // image 0, unnamed, in a buffer view
    field(b.at("images", 0), "name") = json::Value("eyes");
    b.add("images", object({{"uri", "tex/skin%20map.png"}}));
    b.add("images", object({{"uri", "data:image/png;base64," + testing::base64(png)}, {"name", "inline"}}));
    b.add("textures", object({{"source", 1}, {"name", "Skin"}}));
    b.add("textures", object({{"source", 1}}));
    b.add("materials", object({{"pbrMetallicRoughness", object({{"baseColorTexture", object({{"index", embedded}})}})},
                               {"normalTexture", object({{"index", 2}})}}));
    b.add("materials", object({{"pbrMetallicRoughness", object({{"baseColorTexture", object({{"index", 1}})}})},
                               {"normalTexture", object({{"index", 9}})}}));
    ImportResult<ImportedModel> r = import_written(project, "assets/body.gltf", b.gltf_embedded());
    ASSERT_TRUE(r.ok()) << error_text(r);
    const std::vector<TextureRecord> textures = {
        {"eyes", "ingebed", 3, 2}, {"texture", "tex/skin%20map.png", 3, 2}, {"inline", "ingebed", 3, 2}};
    EXPECT_EQ(r->textures, textures);
    ASSERT_EQ(r->materials.size(), 2u);
    EXPECT_EQ(r->materials[0].base_color_texture, "eyes");
    EXPECT_EQ(r->materials[0].normal_texture, "texture-2");
    EXPECT_EQ(r->materials[1].base_color_texture, "Skin");
    EXPECT_EQ(r->materials[1].normal_texture, "texture-9");
}

// A GLB cut short anywhere fails with a message, never a crash.
TEST(ImportGltf, EveryPrefixOfAGlbFailsCleanly) {
    GltfBuilder b;
    b.add("meshes", object({{"primitives", list({triangle_primitive(b, positions(3), {0, 1, 2})})}}));
    const std::string glb = b.glb();
    TempDir project;
    for (std::size_t n = 0; n < glb.size(); n += 3) {
        ImportResult<ImportedModel> r = import_written(project, "body.glb", glb.substr(0, n));
        EXPECT_FALSE(r.ok()) << n;
    }
    EXPECT_TRUE(import_written(project, "body.glb", glb).ok());
}

// ---- Hostile side files ------------------------------------------------------------------

// Each is refused with its message before a byte of it is read: a FIFO would
// block the read, /dev/zero would never end, and the others lie outside the
// project or above the side-file limit.
TEST(ImportGltf, RefusesHostileSideFilesUnread) {
    TempDir project;
    TempDir elsewhere;
    write_file(elsewhere / "secret.bin", std::string(64, 's'));
    fs::create_directories(project / "assets");
    ASSERT_EQ(::mkfifo((project / "assets/fifo.bin").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", project / "assets/zero.bin");
    fs::create_symlink(elsewhere / "secret.bin", project / "assets/secret.bin");
    fs::create_symlink(elsewhere.path(), project / "assets/away");
    write_file(project / "assets/big.bin", "");
    fs::resize_file(project / "assets/big.bin", kMaxSideFileBytes + 1);
    write_file(project / "assets/big.png", "");
    fs::resize_file(project / "assets/big.png", kMaxSideFileBytes + 1);

    struct Case {
        std::string key;  // "buffers" or "images"
        std::string uri;
        std::string text;
    };
    const Case cases[] = {
        {"buffers", "fifo.bin", "importeren van fifo.bin is mislukt: geen regulier bestand"},
        {"buffers", "zero.bin", "het pad 'zero.bin' wijst buiten de projectmap"},
        {"buffers", "secret.bin", "het pad 'secret.bin' wijst buiten de projectmap"},
        {"buffers", "away/secret.bin", "het pad 'away/secret.bin' wijst buiten de projectmap"},
        {"buffers", "big.bin", "importeren van big.bin is mislukt: het bestand is groter dan 8388608 bytes"},
        {"buffers", "%2e%2e/%2e%2e/secret.bin", "glTF-verwijzing '%2e%2e/%2e%2e/secret.bin' wordt niet gevolgd"},
        {"buffers", "../../secret.bin", "glTF-verwijzing '../../secret.bin' wordt niet gevolgd"},
        {"images", "fifo.bin", "importeren van fifo.bin is mislukt: geen regulier bestand"},
        {"images", "away/secret.bin", "het pad 'away/secret.bin' wijst buiten de projectmap"},
        {"images", "big.png", "importeren van big.png is mislukt: het bestand is groter dan 8388608 bytes"},
        {"images", "%2e%2e/x.png", "glTF-verwijzing '%2e%2e/x.png' wordt niet gevolgd"},
    };
    for (const Case& c : cases) {
        GltfBuilder b;
        std::string text;
        if (c.key == "buffers") {
            text = b.gltf_with_file(c.uri);
        } else {
            b.add("images", object({{"uri", c.uri}}));
            text = b.gltf_embedded();
        }
        write_file(project / "assets/body.gltf", text);
        EXPECT_EQ(error_text(import_project_model(project.path(), "assets/body.gltf")), c.text) << c.key << " " << c.uri;
    }
}

TEST(ImportGltf, ReadsSideFilesInsideTheProject) {
    TempDir project;
    GltfBuilder b;
    b.add("meshes", object({{"primitives", list({triangle_primitive(b, positions(3), {0, 1, 2})})}}));
    write_file(project / "shared/body.bin", b.bin());
    fs::create_directories(project / "assets");
    // A link to elsewhere inside the project is followed.
    fs::create_symlink(project / "shared/body.bin", project / "assets/body.bin");
    ImportResult<ImportedModel> r = import_written(project, "assets/body.gltf", b.gltf_with_file("body.bin?v=2"));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->meshes.at(0).triangles, 1u);

    write_file(project / "assets/missing.gltf", b.gltf_with_file("gone.bin"));
    EXPECT_EQ(error_text(import_project_model(project.path(), "assets/missing.gltf")),
              "importeren van gone.bin is mislukt: No such file or directory (os error 2)");
}

// ---- The shared test models ----------------------------------------------------------------

struct ModelSummary {
    std::string file;
    std::size_t meshes;
    std::size_t triangles;  // over all meshes
    std::size_t joints;
    std::vector<std::string> clips;
    std::size_t textures;
    std::vector<std::string> notes;
};

TEST(ImportProjectModel, SummarisesTheSharedTestModels) {
    const std::string no_skeleton(kNoSkeleton);
    const ModelSummary cases[] = {
        {"gltf/RiggedSimple.glb", 1, 892, 4, {"Anim_0_Armature"}, 0, {}},
        {"gltf/rigged_figure.glb", 1, 256, 19, {"naamloos-0"}, 0, {"clip 0 heeft geen naam"}},
        {"gltf/BoxAnimated.glb", 2, 254, 0, {"naamloos-0"}, 0, {"clip 0 heeft geen naam", no_skeleton}},
        {"gltf/greenman.glb", 1, 356, 12, {"0_pose", "1_idle", "2_move", "3_attack"}, 1, {}},
        {"gltf/greenman_hat.glb", 1, 80, 0, {}, 1, {no_skeleton}},
        {"gltf/simple_skin.gltf", 1, 8, 2, {"naamloos-0"}, 0, {"clip 0 heeft geen naam"}},
        {"gltf/quad_skin.glb", 1, 2, 10, {}, 0, {}},
    };
    for (const ModelSummary& c : cases) {
        testing::require_testdata(c.file);
        ImportResult<ImportedModel> r = import_project_model(testing::testdata_dir(), c.file);
        ASSERT_TRUE(r.ok()) << c.file << ": " << error_text(r);
        EXPECT_EQ(r->meshes.size(), c.meshes) << c.file;
        std::size_t triangles = 0;
        for (const MeshRecord& m : r->meshes) triangles += m.triangles;
        EXPECT_EQ(triangles, c.triangles) << c.file;
        EXPECT_EQ(r->joints.size(), c.joints) << c.file;
        std::vector<std::string> clips;
        for (const ClipRecord& clip : r->clips) clips.push_back(clip.name);
        EXPECT_EQ(clips, c.clips) << c.file;
        EXPECT_EQ(r->textures.size(), c.textures) << c.file;
        EXPECT_EQ(r->notes, c.notes) << c.file;
    }
}

TEST(ImportProjectModel, SummarisesGreenmanInDetail) {
    ImportResult<ImportedModel> r = import_project_model(testing::testdata_dir(), "gltf/greenman.glb");
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->meshes.at(0), (MeshRecord{"1_body", "body", 196, 356, true, true, true}));
    EXPECT_EQ(r->textures, (std::vector<TextureRecord>{{"body", "ingebed", 512, 512}}));
    EXPECT_EQ(r->materials.at(0).base_color_texture, "body");
    ASSERT_EQ(r->clips.size(), 4u);
    EXPECT_NEAR(r->clips[1].duration, 2.5f, 1e-4f);
    EXPECT_NEAR(r->clips[2].duration, 1.25f, 1e-4f);
    EXPECT_NEAR(r->clips[3].duration, 0.8333f, 1e-3f);
    EXPECT_EQ(r->clips[1].targets.size(), 12u);
    EXPECT_EQ(r->joints.at(3), (JointRecord{"socket_hat", "body_up"}));
}

}  // namespace
}  // namespace vtr::model_import
