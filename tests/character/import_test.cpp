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

#include "character/equipment.hpp"
#include "character/fbx_fixture.hpp"
#include "character/import.hpp"
#include "character/preview.hpp"
#include "gltf_fixture.hpp"
#include "support/hostile_json.hpp"
#include "support/testdata.hpp"

namespace vtr::model_import {
namespace {

namespace fs = std::filesystem;
using testing::GltfBuilder;
using testing::object;
using testing::TempDir;
using testing::write_file;
using ::testing::HasSubstr;

// The text is compared whole as a note wherever a glTF model has no skins, so a change of wording
// in the importer has to be made here too. Being a string_view, it is turned into a std::string
// where a list of notes is expected.
constexpr std::string_view kNoSkeleton =
    "dit glTF-bestand heeft geen skeleton. Bot- en clipfuncties blijven uit tot er skins in het bestand staan.";

// ---- Helpers ----------------------------------------------------------------------

std::string error_text(const ImportResult<ImportedModel>& r) { return r ? std::string("(gelukt)") : r.error().text(); }

// Looks up the key among the members and hands back a reference to its value, so one call serves
// both to change a member and to create it. Callers in this file use the reference in the same
// statement, before anything else is pushed onto the object.
json::Value& field(json::Value& o, std::string_view key) {
    for (json::Member& m : o.members) {
        if (m.key == key) return m.value;
    }
    // A missing key is appended with a null value. That suits an assignment, as in giving a node
    // its name, but a caller that pushes into the result needs the member to exist already, as
    // "attributes" does in the skin weight test.
    return o.push(std::string(key), json::Value());
}

// Takes the vector by value, so the elements can be moved out of the copy without touching the
// caller's. An empty list gives an empty JSON array rather than null, which the clip tests use for
// an animation without channels.
json::Value list(std::vector<json::Value> items) {
    json::Value a = json::Value::array();
    for (json::Value& v : items) a.push_back(std::move(v));
    return a;
}

// One triangle primitive: positions (and indices when given).
json::Value triangle_primitive(GltfBuilder& b, std::vector<float> positions, std::vector<std::uint16_t> indices = {}) {
    // f32 stores the floats in the builder and returns an accessor index, and that index is what
    // ends up under POSITION. The primitive therefore makes sense only in a document from the same
    // builder. It carries no "mode", which glTF reads as a plain triangle list.
    json::Value p = object({{"attributes", object({{"POSITION", b.f32(positions, "VEC3", 3)}})}});
    // With no indices the member is left out altogether instead of pointing at an empty accessor.
    // The counting test depends on the difference between an indexed and a non-indexed primitive.
    if (!indices.empty()) p.push("indices", b.u16(indices, "SCALAR", 1));
    return p;
}

// Gives n points along the X axis: positions(3) is 0,0,0, 1,0,0, 2,0,0. Triangles made of them
// have no area, which is fine where finite values and counts are tested. The clip tests reuse the
// list as translation keys.
std::vector<float> positions(std::size_t n) {
    std::vector<float> v;
    for (std::size_t i = 0; i < n; ++i) v.insert(v.end(), {static_cast<float>(i), 0.0f, 0.0f});
    return v;
}

// A project with the model written at `label` and summarised through the entry point.
ImportResult<ImportedModel> import_written(const TempDir& project, const std::string& label, std::string_view bytes) {
    // import_glb passes a project that has no assets folder yet, so this step relies on write_file
    // creating the parent folders. A second call with the same label replaces the model, which
    // loops over cases use.
    write_file(project / label, bytes);
    return import_project_model(project.path(), label);
}

// The project object ends with this call, so the returned records have to hold their own values
// and cannot refer back to the file. The fixed label is why error texts in the glTF tests name
// assets/body.glb.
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
    // Two of the four kinds put a fixed sentence around their data: missing adds the path, failed
    // joins path and cause as "a.glb" and "kapot". The other two, unsupported and invalid, show
    // their message unchanged, so whoever builds them must supply a complete sentence.
    const Case cases[] = {
        {ImportError::missing("assets/body.glb"), "het modelbestand ontbreekt: assets/body.glb"},
        {ImportError::unsupported("bestandstype 'dae' wordt niet gelezen."), "bestandstype 'dae' wordt niet gelezen."},
        {ImportError::invalid("het pad 'x' wijst buiten de projectmap"), "het pad 'x' wijst buiten de projectmap"},
        {ImportError::failed("a.glb", "kapot"), "importeren van a.glb is mislukt: kapot"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// None of these paths exists on disk, so the check has to work on the text of the reference alone.
// Whether the target is really inside the project is a separate question, which ensure_inside
// answers on resolved paths.
TEST(RejectRelativeEscape, RefusesOnlyReferencesThatLeaveTheirFolder) {
    // The empty reference passes, as do empty and "." segments. "C:/skin.png" passes as well
    // because it does not start with a slash. The FBX texture test relies on this: its drive path
    // is reported as a missing file, not as an escape.
    for (const char* ok : {"", "textures/skin.png", "./skin.png", "a//b.png", "C:/skin.png", "a/./b.png"}) {
        EXPECT_TRUE(reject_relative_escape(ok).ok()) << ok;
    }
    // "a/../../b.png" goes down one folder and up two, so it ends one above its start. A backslash
    // is refused outright, even in "textures\skin.png", so readers that want to accept Windows
    // separators have to turn them into slashes before they call this.
    for (const char* bad : {"/tmp/skin.png", "textures\\skin.png", "../skin.png", "a/../../b.png", ".."}) {
        ImportResult<void> r = reject_relative_escape(bad);
        // The assertion has to stop the test here, because the next line reads the error, which a
        // successful result does not have.
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), ImportError::invalid(fmt::format("texturepad '{}' wijst buiten de projectmap", bad)));
    }
}

// The folders a/b and a/bc are chosen because one path is a textual prefix of the other. A
// comparison of plain strings would place a/bc/x.png inside a/b; comparing whole components does
// not.
TEST(EnsureInside, ComparesResolvedPathsComponentByComponent) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    fs::create_directories(dir / "a/bc");
    write_file(dir / "a/bc/x.png", "x");
    write_file(dir / "a/b/y.png", "y");
    // The link's own path lies in a/b while its target lies in a/bc. A check on the path as
    // written would accept it, so the refusal further down shows that links are resolved before
    // the comparison.
    fs::create_symlink(dir / "a/bc/x.png", dir / "a/b/link.png");

    // The root counts as inside itself.
    EXPECT_TRUE(ensure_inside(dir / "a/b", dir / "a/b", "root").ok());
    EXPECT_TRUE(ensure_inside(dir / "a/b", dir / "a/b/y.png", "y").ok());
    // A ".." that comes back into the root is accepted, since the resolved path is what counts.
    // This differs from the project path rule of the entry point, which refuses ".." in the model
    // path by its text.
    EXPECT_TRUE(ensure_inside(dir / "a/b", dir / "a/b/../b/y.png", "y").ok());
    EXPECT_EQ(ensure_inside(dir / "a/b", dir / "a/bc/x.png", "x").error(),
              ImportError::invalid("het pad 'x' wijst buiten de projectmap"));
    EXPECT_EQ(ensure_inside(dir / "a/b", dir / "a/b/link.png", "link").error(),
              ImportError::invalid("het pad 'link' wijst buiten de projectmap"));

    // A path that does not exist cannot be resolved, so the answer is Failed with the label as its
    // path, not the Invalid that an escape gives. Error 2 is ENOENT. Callers can thus tell a
    // missing file from one outside the root.
    const ImportError gone = ensure_inside(dir / "a/b", dir / "a/b/gone.png", "gone").error();
    EXPECT_EQ(gone.kind, ImportError::Kind::Failed);
    EXPECT_EQ(gone.path, "gone");
    EXPECT_THAT(gone.message, HasSubstr("(os error 2)"));
}

// ---- The entry point --------------------------------------------------------------

TEST(ImportProjectModel, ChecksThePathTheFileAndItsSizeInOrder) {
    // Several files below break two rules at once, so the text that comes back shows which check
    // ran first: path rules, then presence, then containment, then size, and the extension last.
    TempDir project;
    TempDir elsewhere;
    // A directory with a model's extension exists on disk but is not a file, and it must be
    // reported as missing like a path with nothing behind it.
    fs::create_directories(project / "assets/folder.glb");
    // The linked file is a valid GLB, so the refusal can only come from where it lies and not from
    // its content.
    write_file(elsewhere / "outside.glb", GltfBuilder().glb());
    fs::create_symlink(elsewhere / "outside.glb", project / "assets/link.glb");
    // Sizes without writing the bytes: the files are sparse.
    write_file(project / "assets/exact.dae", "");
    // This file is exactly at the limit and has an unreadable type. Getting the type error for it
    // shows that the size check let it through, so the limit itself is still allowed.
    fs::resize_file(project / "assets/exact.dae", kMaxModelBytes);
    write_file(project / "assets/big.glb", "");
    fs::resize_file(project / "assets/big.glb", kMaxModelBytes + 1);
    write_file(project / "assets/big.dae", "");
    // Too large and of an unsupported type at the same time: the expected size message fixes that
    // size is checked before the extension.
    fs::resize_file(project / "assets/big.dae", kMaxModelBytes + 1);
    write_file(project / "assets/body.dae", "x");
    write_file(project / "assets/model", "x");
    // The standard library treats a name that starts with its only dot as having no extension, so
    // ".glb" is refused with an empty type. A name ending in a dot comes down to the same empty
    // type.
    write_file(project / "assets/.glb", "x");
    write_file(project / "assets/dot.", "x");

    struct Case {
        std::string model;
        std::string text;
    };
    // The pattern is a run-time string, and fmt checks format strings at compile time, so each use
    // has to wrap it in fmt::runtime. The placeholder takes the extension without its dot.
    const std::string unsupported = "bestandstype '{}' wordt niet gelezen. Gebruik .glb, .gltf, .fbx of .obj.";
    // The order of checks can be read from the pairs. "assets/body/../x.glb" is refused for its
    // form although no such file exists, and the path with spaces around it comes back trimmed in
    // the message. 33554432 bytes is 32 MiB, so a change of kMaxModelBytes also changes the two
    // size texts.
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
    // error_text answers "(gelukt)" for an import that succeeds, so an unexpected success shows up
    // as a readable mismatch instead of reading an error that is not there.
    for (const Case& c : cases) EXPECT_EQ(error_text(import_project_model(project.path(), c.model)), c.text) << c.model;
}

TEST(ImportProjectModel, DispatchesOnTheLowerCasedExtension) {
    VTR_REQUIRE_TESTDATA("fbx/huesitos.fbx");
    TempDir project;
    // The names mix upper and lower case in different places, so a comparison against a few fixed
    // spellings such as ".GLB" would not pass all four.
    write_file(project / "Body.GLB", GltfBuilder().glb());
    write_file(project / "body.GlTf", GltfBuilder().gltf_embedded());
    write_file(project / "body.Obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    write_file(project / "body.FBX", testing::read_file(testing::require_testdata("fbx/huesitos.fbx")));
    const std::pair<const char*, ModelFormat> cases[] = {
        {"Body.GLB", ModelFormat::Gltf}, {"body.GlTf", ModelFormat::Gltf}, {"body.Obj", ModelFormat::Obj}, {"body.FBX", ModelFormat::Fbx}};
    // The format field of the result tells which reader was chosen. Checking success first
    // matters, because the format can only be read from a result that holds a model.
    for (const auto& [model, format] : cases) {
        ImportResult<ImportedModel> r = import_project_model(project.path(), model);
        ASSERT_TRUE(r.ok()) << model << ": " << error_text(r);
        EXPECT_EQ(r->format, format) << model;
    }

    // A file exactly at the size limit is handed to its reader.
    write_file(project / "exact.glb", "");
    // The grown file consists of 32 MiB of zero bytes and so lacks the glTF magic. The error
    // expected next comes from the GLB reader, which shows that the size check accepted a file of
    // exactly kMaxModelBytes.
    fs::resize_file(project / "exact.glb", kMaxModelBytes);
    EXPECT_EQ(error_text(import_project_model(project.path(), "exact.glb")), "importeren van exact.glb is mislukt: dit is geen GLB");
}

// ---- glTF pre-check ----------------------------------------------------------------

TEST(GltfJson, TakesGlbByExtensionOrMagic) {
    // The byte positions below follow the GLB layout: a 12-byte header with magic, version and
    // total length, then the first chunk's length at 12, its type at 16 and its JSON from 20. Each
    // copy damages one of those parts and leaves the rest intact.
    const std::string glb = GltfBuilder().glb();
    std::string cut = glb;
    cut[12] = '\x7f';  // JSON chunk length past the end
    std::string not_json = glb;
    // Changes the first letter of the chunk type, so the first chunk is no longer marked JSON. The
    // expected error is the same as for a chunk length that does not fit.
    not_json[16] = 'B';
    std::string bad_utf8 = glb;
    // The byte 0xff cannot occur in UTF-8. Offset 21 in the file is the second byte of the JSON
    // text, which starts at 20, and that is why the expected message speaks of index 1.
    bad_utf8[21] = '\xff';

    struct Case {
        std::string name;
        std::string data;
        std::string error;  // empty: parses
    };
    // The exact lower-case name ".glb" demands a binary file, so plain JSON under it is refused.
    // Under other spellings the magic decides: "body.GLB" may hold either form, and "body.gltf"
    // may hold GLB bytes. "glTF1234" has the magic but its 8 bytes are too few for the 12-byte
    // header.
    const Case cases[] = {
        {"body.glb", "{\"asset\":{}}", "dit is geen GLB"},
        {"body.glb", "glTF1234", "dit is geen GLB"},
        {"body.gltf", glb, ""},
        {"body.GLB", glb, ""},
        {"body.GLB", "{\"asset\":{}}", ""},
        {"body.glb", cut, "de GLB heeft geen JSON-chunk"},
        {"body.glb", not_json, "de GLB heeft geen JSON-chunk"},
        {"body.glb", bad_utf8, "glTF-bestand 'body.glb': invalid utf-8 sequence of 1 bytes from index 1"},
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
    // JSON text that breaks off is refused too. Its wording is left open here, as it depends on
    // the JSON parser.
    EXPECT_FALSE(gltf_json("{\"asset\":", "body.gltf").ok());
}

TEST(GltfJson, TextThatIsNoJsonIsRefusedNamingTheFileAndAnExcerpt) {
    // Wraps a JSON text in a GLB by hand, so that texts which are deliberately broken reach the
    // reader byte for byte.
    const auto glb_of = [](std::string json) {
        // GLB chunks are padded to a multiple of four, with spaces for JSON. A text of 54 bytes
        // gets 2 of them; the outer remainder turns the 4 that an already aligned text would get
        // into 0.
        json.append((4 - json.size() % 4) % 4, ' ');
        std::string out = "glTF";
        // Writes the version, the total length and the chunk length, each as four bytes with the
        // lowest first. The 20 is the 12-byte header plus the chunk's own 8 bytes for length and
        // type. The lengths are taken after the padding, so they include it.
        for (const std::uint32_t v : {2u, static_cast<std::uint32_t>(20 + json.size()), static_cast<std::uint32_t>(json.size())})
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out + "JSON" + json;
    };
    // In a raw string the escape stays six characters of JSON text, so the file itself is plain
    // ASCII. It names a high surrogate with no low one after it, which stands for no character and
    // has to be refused by the parser.
    const std::string surrogate = R"({"asset":{"version":"2.0"},"nodes":[{"name":"\ud800"}]})";
    // This is an ordinary literal, unlike the one above, so \xff becomes a single raw byte within
    // the name and the text is no valid UTF-8.
    const std::string not_utf8 = "{\"asset\":{\"version\":\"2.0\"},\"nodes\":[{\"name\":\"\xff\"}]}";
    // The broken texts go in both as .gltf and as .glb, because the UTF-8 message differs between
    // the two paths. The last case is a number of 8,388,608 digits, far beyond a double, and it
    // also tests that the message does not quote the number whole.
    const struct {
        const char* file;
        std::string data;
        const char* cause;  // a part of the message after the file's name
    } cases[] = {
        {"body.gltf", surrogate, "surrogate U+D800..U+DBFF"},
        {"body.glb", glb_of(surrogate), "surrogate U+D800..U+DBFF"},
        {"body.gltf", not_utf8, "UTF-8"},
        {"body.glb", glb_of(not_utf8), "invalid utf-8"},
        {"body.gltf", R"({"asset":{"version":"2.0"},"scene":)" + std::string(8 << 20, '7') + "}", "number overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        const Result<json::Value> r = gltf_json(c.data, c.file);
        ASSERT_FALSE(r.ok()) << c.file;
        // The file's name has to come first, so that a user with several models can see which one
        // is meant before the parser's own words.
        EXPECT_THAT(r.error(), ::testing::StartsWith(fmt::format("glTF-bestand '{}': ", c.file)));
        EXPECT_THAT(r.error(), HasSubstr(c.cause));
        // The bound matters for the text with 8 MiB of digits: an error that quoted its input
        // would grow with the file. The printed part is cut as well, so that a failing test stays
        // readable.
        EXPECT_LE(r.error().size(), 300u) << r.error().substr(0, 300);
    }
}

TEST(GltfJson, EveryListIsBoundAtItsLimit) {
    // `count` elements of a list the library makes records of, as a document.
    const auto in_list = [](std::string_view list, std::size_t count) {
        // Builds a document whose list under `top` has a single element. The nested lists use it,
        // so that the outer list stays far below its own limit and only the inner count can cause
        // a refusal.
        const auto one = [](std::string_view top, std::string element) {
            return fmt::format(R"({{"asset":{{"version":"2.0"}},"{}":[{}]}})", top, element);
        };
        // For nested lists the elements go into one mesh, animation or skin. The key with the
        // slash is the same spelling the error message uses, so one string serves to choose the
        // document and to check the text.
        if (list == "meshes/primitives") return one("meshes", R"({"primitives":[)" + testing::repeated(count, "{}") + "]}");
        if (list == "animations/channels") return one("animations", R"({"channels":[)" + testing::repeated(count, "{}") + "]}");
        if (list == "animations/samplers") return one("animations", R"({"samplers":[)" + testing::repeated(count, "{}") + "]}");
        // Joints are node indices, so the elements are numbers instead of empty objects. The
        // document has no node 0, yet it has to be accepted at the limit: this check counts
        // elements and does not follow the indices.
        if (list == "skins/joints") return one("skins", R"({"joints":[)" + testing::repeated(count, "0") + "]}");
        if (list == "extensions/KHR_lights_punctual/lights") {
            return fmt::format(R"({{"asset":{{"version":"2.0"}},"extensions":{{"KHR_lights_punctual":{{"lights":[{}]}}}}}})",
                               testing::repeated(count, "{}"));
        }
        return testing::gltf_empty_list(list, count);
    };
    // The numbers are the largest counts still accepted. They repeat the reader's limits instead
    // of taking them from it, so changing a limit there requires a deliberate change in this
    // table.
    const std::pair<const char*, std::size_t> limits[] = {
        {"accessors", 65'536},
        {"animations", 4'096},
        {"buffers", 4'096},
        {"bufferViews", 65'536},
        {"cameras", 4'096},
        {"images", 4'096},
        {"materials", 4'096},
        {"meshes", 16'384},
        {"nodes", 65'536},
        {"samplers", 4'096},
        {"scenes", 4'096},
        {"skins", 4'096},
        {"textures", 4'096},
        {"meshes/primitives", 65'536},
        {"animations/channels", 65'536},
        {"animations/samplers", 65'536},
        {"skins/joints", 16'384},
        {"extensions/KHR_lights_punctual/lights", 4'096},
    };
    // Each list is tried at its limit and one element past it, such as 4,096 and 4,097 materials.
    // Together the two catch both a limit that is one too low and one that is one too high.
    for (const auto& [list, limit] : limits) {
        SCOPED_TRACE(list);
        const Result<json::Value> at_limit = gltf_json(in_list(list, limit), "body.gltf");
        EXPECT_TRUE(at_limit.ok()) << at_limit.error();
        const Result<json::Value> past = gltf_json(in_list(list, limit + 1), "body.gltf");
        ASSERT_FALSE(past.ok());
        EXPECT_EQ(past.error(), fmt::format("glTF-bestand 'body.gltf' heeft meer dan {} elementen in '{}'", limit, list));
    }
}

TEST(GltfJson, BoundsWhatTheGltfLibraryWouldBuildOfTheText) {
    // The cases below need documents that stay under the list limits or step over them by exactly
    // one, so that it is clear which of the rules gives the refusal.
    const auto list = [](std::string_view key, std::size_t count) { return testing::gltf_empty_list(key, count); };
    // `count` nodes whose names are `name` as written.
    const auto named = [](std::size_t count, std::string_view name) {
        return testing::gltf_list("nodes", count, fmt::format(R"({{"name":"{}"}})", name));
    };
    // The argument of zero_list is a length in characters: n zeros with n - 1 commas take 2n - 1,
    // so 1,000,000 zeros are 1,999,999 characters.
    const auto extras = [](std::size_t zeros) {
        return R"({"asset":{"version":"2.0"},"extras":[)" + testing::zero_list(2 * zeros - 1) + "]}";
    };
    // 4,096 materials whose members the library keeps as parameters, some 15 MB of text.
    const auto unknown_members = [](std::string_view head, std::string_view tail) {
        // The count of 4,096 materials is exactly the list's limit, so the list rule does not
        // trigger. What has to trigger is the estimate of memory, for 4,096 times 530, or
        // 2,170,880, members. The keys are numbered so that they differ within a material.
        std::string members;
        for (std::size_t n = 0; n < 530; ++n) members += fmt::format("{}\"k{:04}\":0", n ? "," : "", n);
        return testing::gltf_list("materials", 4'096, std::string(head) + members + std::string(tail));
    };
    const auto with_key = [&](std::string_view spelling) {
        std::string text = list("materials", 4'097);
        return text.replace(text.find("materials"), 9, spelling);
    };
    // A name ending in a backslash: its closing quote follows an even run of them.
    const std::string after_backslash = testing::gltf_list("materials", 4'097, "{}", R"("nodes":[{"name":"n\\\\"}],)");
    // Names are measured as written: the case with the escaped quote has 2 + 1,023 = 1,025 bytes
    // in the text, though it decodes to 1,024. The two cases of zeros bracket the estimate, with
    // 256 MiB lying between 1,000,000 and 1,200,000 elements, so between roughly 224 and 268 bytes
    // for each. A materials list below the root is not the library's own and has no count limit.
    const struct {
        const char* what;
        std::string text;
        const char* refusal;  // a part of it; null: read
    } cases[] = {
        {"4,097 materials under a key escaped with a digit", with_key("m\\u0061terials"), "elementen in 'materials'"},
        {"... with a lower-case hex letter", with_key("\\u006daterials"), "elementen in 'materials'"},
        {"... with an upper-case hex letter", with_key("\\u006Daterials"), "elementen in 'materials'"},
        {"4,097 materials after a name ending in a backslash", after_backslash, "elementen in 'materials'"},
        {"4,097 materials below the root", R"({"asset":{"version":"2.0"},"extras":)" + list("materials", 4'097) + "}",
         nullptr},
        {"a name of 1,024 bytes", named(1, std::string(1'024, 'n')), nullptr},
        {"a name of 1,025 bytes", named(1, std::string(1'025, 'n')), "een naam van meer dan 1024 bytes"},
        {"a name whose escaped quote does not end it", named(1, "\\\"" + std::string(1'023, 'n')),
         "een naam van meer dan 1024 bytes"},
        // Names count by what they cost: a rig's many short names pass, as
        // many long ones do not.
        {"60,000 names of 30 bytes", named(60'000, std::string(30, 'n')), nullptr},
        {"65,536 names of 1,024 bytes", named(65'536, std::string(1'024, 'n')), "naar schatting meer dan 256 MiB"},
        // Every element of the library's lists of strings is a string of its
        // own, however short: reading these 9.9 MB would take 1.5 times the limit.
        {"3,300,000 empty strings in extensionsUsed", testing::gltf_list("extensionsUsed", 3'300'000, R"("")"),
         "naar schatting meer dan 256 MiB"},
        {"1,000,000 zeros in extras", extras(1'000'000), nullptr},
        {"1,200,000 zeros in extras", extras(1'200'000), "naar schatting meer dan 256 MiB geheugen"},
        {"4,096 materials of 530 unknown members", unknown_members("{", "}"), "naar schatting meer dan 256 MiB"},
        {"the same in pbrMetallicRoughness", unknown_members(R"({"pbrMetallicRoughness":{)", "}}"),
         "naar schatting meer dan 256 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<json::Value> r = gltf_json(c.text, "body.gltf");
        // A null refusal means the document must be read. These cases guard against limits that
        // are too strict, such as the 60,000 short names of a large rig.
        if (c.refusal == nullptr) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_THAT(r.error(), ::testing::HasSubstr(c.refusal));
            // Whichever rule refuses the text, the file's name must be part of the message.
            EXPECT_THAT(r.error(), ::testing::HasSubstr("'body.gltf'"));
        }
    }
}

// The documents exist only in memory and no file is created, so the check judges the URI's text
// before anything is opened.
TEST(GltfReferences, FollowsOnlyPlainRelativePathsBelowTheModel) {
    // The data URI carries its bytes itself and is no path. A query or fragment does not stand in
    // the way, and a percent escape is fine as long as what it decodes to is.
    const char* followed[] = {"data:application/octet-stream;base64,AAAA", "body.bin", "textures/skin.png?v=2",
                              "a.png#x", "a%20b.bin"};
    // Stricter than reject_relative_escape: "./body.bin", "a//b.bin" and "C:/body.bin" are refused
    // here although that function accepts their like. The escapes are judged after decoding, as
    // %2e%2e is "..", %2F is a slash and %00 a NUL byte. "?x" has no path left once the query is
    // taken off.
    const char* refused[] = {"../body.bin", "./body.bin", "a//b.bin", "/abs/body.bin", "C:/body.bin", "x:y.bin",
                             "textures\\skin.png", "?x", "", "%2e%2e/body.bin", "a%2F..%2Fb.bin", "%2Fetc/passwd",
                             "a%00.bin"};
    for (const char* key : {"buffers", "images"}) {
        for (const char* uri : followed) {
            json::Value doc = object({{key, list({object({{"uri", uri}})})}});
            EXPECT_TRUE(gltf_references(doc).ok()) << key << " " << uri;
        }
        for (const char* uri : refused) {
            // The refused URI comes second, behind a good one, so a check that stops after the
            // first element would not pass.
            json::Value doc = object({{key, list({object({{"uri", "ok.bin"}}), object({{"uri", uri}})})}});
            ImportResult<void> r = gltf_references(doc);
            ASSERT_FALSE(r.ok()) << key << " " << uri;
            // The message shows the URI as it stands in the document and not its decoded form, so
            // the user can find it by searching the file.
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
    // Seven points without indices: not a multiple of three, and with no index list to count from.
    const json::Value no_indices = triangle_primitive(b, positions(7));
    const json::Value indexed = triangle_primitive(b, positions(4), {0, 1, 2, 0, 2, 3});
    b.add("meshes", object({{"primitives", list({no_indices, indexed})}}));
    ImportResult<ImportedModel> r = import_glb(b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    ASSERT_EQ(r->meshes.size(), 1u);
    // Vertices add up over both primitives, 7 + 4 = 11. Triangles come from the indices alone: six
    // indices give 2, and the seven unindexed points add none. The fallback name "mesh" is used as
    // the mesh has no name, and the three flags are false as neither primitive has more than
    // positions.
    EXPECT_EQ(r->meshes[0], (MeshRecord{"mesh", std::nullopt, 11, 2, false, false, false}));

    GltfBuilder seven;
    // Seven indices do not divide into triangles, and here that fails the import with the mesh's
    // name instead of dropping the last index. The primitive is built while the arguments are
    // evaluated, so its accessors are in the builder before the mesh is added.
    seven.add("meshes", object({{"name", "Body"},
                                {"primitives", list({triangle_primitive(seven, positions(3), {0, 1, 2, 0, 1, 2, 0})})}}));
    EXPECT_EQ(error_text(import_glb(seven)), "importeren van assets/body.glb is mislukt: mesh 'Body' heeft geen driehoeken");

    GltfBuilder nan;
    // The NaN is the Y of the third point. One bad coordinate is enough to fail the whole import.
    nan.add("meshes", object({{"primitives", list({triangle_primitive(nan, {0, 0, 0, 1, 0, 0, 0, NAN, 0})})}}));
    EXPECT_EQ(error_text(import_glb(nan)), "importeren van assets/body.glb is mislukt: mesh 'mesh' heeft een niet-eindige positie");
}

TEST(ImportGltf, MeshKeepsTheMaterialOfTheLastPrimitiveThatNamesOne) {
    struct Case {
        std::optional<long> second;  // material of the second primitive
        std::optional<std::string> expected;
    };
    // Material 0 is "Skin" and material 1 has no name. If the second primitive names 1, the mesh
    // ends up without a material name, not with "Skin" from the first. If it names none, "Skin"
    // stays. Index 7 does not exist, and that too clears the name without being an error.
    const Case cases[] = {{1, std::nullopt}, {std::nullopt, "Skin"}, {7, std::nullopt}};
    for (const Case& c : cases) {
        GltfBuilder b;
        b.add("materials", object({{"name", "Skin"}}));
        b.add("materials", object({{"pbrMetallicRoughness", object({{"baseColorFactor", testing::floats({0.5f, 0.25f, 0, 1})}})}}));
        json::Value first = triangle_primitive(b, positions(3));
        // The first primitive refers to "Skin" in all three cases, so the outcome depends on the
        // second alone.
        first.push("material", 0);
        json::Value second = triangle_primitive(b, positions(3));
        if (c.second) second.push("material", *c.second);
        b.add("meshes", object({{"primitives", list({first, second})}}));
        ImportResult<ImportedModel> r = import_glb(b);
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_EQ(r->meshes.at(0).material, c.expected);
        ASSERT_EQ(r->materials.size(), 2u);
        // A material without a base colour factor is recorded as opaque white, which is glTF's
        // default.
        EXPECT_EQ(r->materials[0], (MaterialRecord{"Skin", std::nullopt, std::nullopt, {1, 1, 1, 1}}));
        EXPECT_EQ(r->materials[1], (MaterialRecord{"materiaal", std::nullopt, std::nullopt, {0.5f, 0.25f, 0, 1}}));
    }
}

TEST(ImportGltf, ChecksSkinWeights) {
    struct Case {
        std::string name;
        // Adds the weights to the builder it is given and returns their accessor index. It has to
        // be a function, as each case makes a new builder and an index from another one would mean
        // nothing there.
        std::function<long(GltfBuilder&)> weights;
        bool ok;
    };
    // Three vertices with four weights make twelve values. Minus zero must pass, since it is not
    // less than zero though its sign bit is set. The negative case has 1.5 and -0.5, which add up
    // to 1, so a check of the sum alone would miss it. The unsigned bytes are normalised, so 255
    // stands for 1.
    const Case cases[] = {
        {"unsigned bytes", [](GltfBuilder& b) { return b.u8({255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0}, "VEC4", 4, true); }, true},
        {"minus zero", [](GltfBuilder& b) { return b.f32({1, -0.0f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4); }, true},
        {"negative", [](GltfBuilder& b) { return b.f32({1.5f, -0.5f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4); }, false},
        {"infinite", [](GltfBuilder& b) { return b.f32({INFINITY, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4); }, false},
    };
    for (const Case& c : cases) {
        GltfBuilder b;
        json::Value p = triangle_primitive(b, positions(3));
        // The index is added to the attributes triangle_primitive made. There is no JOINTS_0
        // beside it, so has_weights has to follow from the weights attribute alone.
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
    // The tree is hips with children spine and node 12, and head below node 12. The order of the
    // nodes differs from that of the skin's joints, so mixing up the two numberings would show.
    field(b.at("nodes", 0), "children") = testing::ints({1, 12});
    field(b.at("nodes", 1), "name") = json::Value("spine");
    field(b.at("nodes", 12), "children") = testing::ints({2});
    field(b.at("nodes", 2), "name") = json::Value("head");
    // The first skin lists its joints as 0, 1, 12, 2 and the second names the spine again. The
    // records follow the skins in order and are not merged, so the spine appears twice.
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
    // Four matrices for the four joints of the first skin. They are filled with zeros, which
    // passes, so the check at issue is the count. The second skin has no matrices and needs none.
    EXPECT_TRUE(import_glb(b).ok());
    GltfBuilder three;
    for (int i = 0; i < 3; ++i) three.add("nodes", object({}));
    // Three joints with the same four matrices. The message names neither skin nor numbers.
    three.add("skins", object({{"joints", testing::ints({0, 1, 2})},
                               {"inverseBindMatrices", three.f32(std::vector<float>(4 * 16), "MAT4", 16)}}));
    EXPECT_EQ(error_text(import_glb(three)),
              "importeren van assets/body.glb is mislukt: het aantal inverse-bindmatrices wijkt af van het aantal joints");
}

TEST(ImportGltf, NamesUnnamedClipsAndNotesThemBeforeTheSkeletonNote) {
    GltfBuilder b;
    b.add("nodes", object({{"name", "box"}}));
    b.add("nodes", object({}));
    // The largest time stands in the middle. A clip's duration of 1.5 therefore shows that the
    // maximum is taken and not the last key, which is 0.5.
    const long times = b.f32({0.0f, 1.5f, 0.5f}, "SCALAR", 1);
    const long values = b.f32(positions(3), "VEC3", 3);
    const json::Value sampler = object({{"input", times}, {"output", values}});
    // A sampler index refers to the list within the same animation, so the same channel can be
    // used in several animations and also in the second builder below.
    const auto channel = [](long node) {
        return object({{"sampler", 0}, {"target", object({{"node", node}, {"path", "translation"}})}});
    };
    // Three channels, of which two move the same named node and one moves a node without a name.
    // The record counts all three channels but lists "box" once and leaves the unnamed target out.
    b.add("animations", object({{"channels", list({channel(0), channel(1), channel(0)})}, {"samplers", list({sampler})}}));
    // An animation with nothing in it is still listed, with no targets, no channels and a duration
    // of 0. Its number in the name "naamloos-1" is its place in the document.
    b.add("animations", object({{"channels", list({})}, {"samplers", list({})}}));
    b.add("animations", object({{"name", "walk"}, {"channels", list({channel(1)})}, {"samplers", list({sampler})}}));
    ImportResult<ImportedModel> r = import_glb(b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    const std::vector<ClipRecord> clips = {
        {"naamloos-0", {"box"}, 3, 1.5f}, {"naamloos-1", {}, 0, 0.0f}, {"walk", {}, 1, 1.5f}};
    EXPECT_EQ(r->clips, clips);
    // The order is part of the contract: notes on clips come first, in the order of the clips, and
    // the note on the missing skeleton last.
    EXPECT_EQ(r->notes, (std::vector<std::string>{"clip 0 heeft geen naam", "clip 1 heeft geen naam", std::string(kNoSkeleton)}));

    GltfBuilder bad;
    bad.add("nodes", object({}));
    // The NaN is in the key times and the output values are finite, so the times have to be
    // checked as well.
    const json::Value nan_sampler =
        object({{"input", bad.f32({0.0f, NAN}, "SCALAR", 1)}, {"output", bad.f32(positions(2), "VEC3", 3)}});
    bad.add("animations", object({{"channels", list({channel(0)})}, {"samplers", list({nan_sampler})}}));
    EXPECT_EQ(error_text(import_glb(bad)), "importeren van assets/body.glb is mislukt: een animatiesample is niet eindig");
}

// A clip name a render would refuse is told in the overview, by both ways of
// reading it, and the body still loads.
TEST(ImportProjectModel, WarnsOfEachClipNameLongerThanARenderTakes) {
    // The document needs a mesh on a node besides its clips, because import_project_body has to
    // build a body from the same file.
    GltfBuilder b;
    b.add("meshes", object({{"primitives", list({triangle_primitive(b, positions(3), {0, 1, 2})})}}));
    b.add("nodes", object({{"name", "box"}, {"mesh", 0}}));
    const json::Value sampler =
        object({{"input", b.f32({0.0f, 1.0f}, "SCALAR", 1)}, {"output", b.f32(positions(2), "VEC3", 3)}});
    const json::Value channel = object({{"sampler", 0}, {"target", object({{"node", 0}, {"path", "translation"}})}});
    // The lengths are 256, which is still allowed, 257, and 6 + 300 = 306 with a line break
    // inside. The first gives no warning, which is why two are expected for three clips.
    for (const std::string& name : {std::string(256, 'a'), std::string(257, 'b'), "walk\r\n" + std::string(300, 'c')})
        b.add("animations", object({{"name", name}, {"channels", list({channel})}, {"samplers", list({sampler})}}));
    TempDir project;
    write_file(project / "assets/body.glb", b.glb());
    // The excerpt is cut at 64 bytes after the line break is replaced. In the second warning
    // "walk" takes 4, the arrow for \r\n takes 3 in UTF-8 and 57 letters follow, which makes 64.
    // The length told is that of the name itself, 306. These warnings come after the skeleton
    // note.
    const std::vector<std::string> notes = {std::string(kNoSkeleton),
                                            "Waarschuwing: clipnaam '" + std::string(64, 'b') +
                                                "…' telt 257 bytes; een render neemt clipnamen van "
                                                "hoogstens 256 bytes",
                                            "Waarschuwing: clipnaam 'walk↵" + std::string(57, 'c') +
                                                "…' telt 306 bytes; een render neemt clipnamen van "
                                                "hoogstens 256 bytes"};
    ImportResult<ImportedModel> overview = import_project_model(project.path(), "assets/body.glb");
    ASSERT_TRUE(overview.ok()) << error_text(overview);
    EXPECT_EQ(overview->notes, notes);
    ImportResult<ModelWithBody> read = import_project_body(project.path(), "assets/body.glb");
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->model.notes, notes);
    // There are two levels here: first that a body result is present, then that it holds a body
    // and not an error. The warnings must not turn into a failure of the load.
    ASSERT_TRUE(read->body);
    EXPECT_TRUE(*read->body) << read->body->error();
}

// A document without any mesh is a valid glTF import with empty lists, whereas the FBX reader
// refuses a file that has no mesh.
TEST(ImportGltf, ModelWithoutSkinsOrAnimationsHasOnlyTheSkeletonNote) {
    ImportResult<ImportedModel> r = import_glb(GltfBuilder());
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->notes, std::vector<std::string>{std::string(kNoSkeleton)});
    EXPECT_EQ(r->format, ModelFormat::Gltf);
}

TEST(ImportGltf, ListsTexturesByLabelAndImagesBySource) {
    TempDir project;
    // Colour type 6 is RGBA in PNG, so the 3 by 2 image needs 3 * 2 * 4 = 24 bytes of pixel data.
    // The same image serves all three ways to refer to it.
    const std::string png = testing::png(3, 2, 6, 8, std::string(3 * 2 * 4, '\x7f'));
    // The file's name holds a space where the document has %20. The reader has to decode the URI
    // to find the file, yet the record must show the URI as written.
    write_file(project / "assets/tex/skin map.png", png);
    GltfBuilder b;
    // This call makes both image 0 and texture 0. The textures added later get 1 and 2, and the
    // materials below refer to those numbers.
    const long embedded = b.texture_from_png(png);  // image 0, unnamed, in a buffer view
    field(b.at("images", 0), "name") = json::Value("eyes");
    b.add("images", object({{"uri", "tex/skin%20map.png"}}));
    b.add("images", object({{"uri", "data:image/png;base64," + testing::base64(png)}, {"name", "inline"}}));
    // Textures 1 and 2 share image 1, which has no name. Texture 1 has a name of its own and
    // texture 2 has none, which makes the label rules below visible.
    b.add("textures", object({{"source", 1}, {"name", "Skin"}}));
    b.add("textures", object({{"source", 1}}));
    // Texture 0 has no name set here and takes "eyes" from its image. Texture 2 and its image both
    // lack one, so the label is its number, "texture-2".
    b.add("materials", object({{"pbrMetallicRoughness", object({{"baseColorTexture", object({{"index", embedded}})}})},
                               {"normalTexture", object({{"index", 2}})}}));
    // The texture's own name "Skin" is used as its label. Index 9 does not exist and still gives
    // the label "texture-9" instead of an error.
    b.add("materials", object({{"pbrMetallicRoughness", object({{"baseColorTexture", object({{"index", 1}})}})},
                               {"normalTexture", object({{"index", 9}})}}));
    ImportResult<ImportedModel> r = import_written(project, "assets/body.gltf", b.gltf_embedded());
    ASSERT_TRUE(r.ok()) << error_text(r);
    // There is one record per image and not per texture, so image 1 is listed once though two
    // textures use it, and image 2 is listed though none does. Images held in the document, in a
    // buffer view or a data URI, have "ingebed" as their source.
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
    // A GLB's length is a multiple of four, so steps of three cut it at every position within a
    // group of four bytes while keeping the number of imports low. The loop starts with an empty
    // file and stops before the full length.
    for (std::size_t n = 0; n < glb.size(); n += 3) {
        ImportResult<ImportedModel> r = import_written(project, "body.glb", glb.substr(0, n));
        EXPECT_FALSE(r.ok()) << n;
    }
    // The uncut file must import, otherwise the failures above could have a cause other than the
    // cut.
    EXPECT_TRUE(import_written(project, "body.glb", glb).ok());
}

// ---- Hostile side files ------------------------------------------------------------------

// Each is refused with its message before a byte of it is read: a FIFO would
// block the read, /dev/zero would never end, and the others lie outside the
// project or above the side-file limit.
TEST(ImportGltf, RefusesHostileSideFilesUnread) {
    TempDir project;
    TempDir elsewhere;
    // A readable file with real content: if it were refused for being absent, the test would not
    // show that its place is what matters.
    write_file(elsewhere / "secret.bin", std::string(64, 's'));
    fs::create_directories(project / "assets");
    ASSERT_EQ(::mkfifo((project / "assets/fifo.bin").c_str(), 0600), 0);
    // The link leads out of the project, so the message expected for it is the one about the
    // project folder. The FIFO lies inside and is refused for not being a regular file.
    fs::create_symlink("/dev/zero", project / "assets/zero.bin");
    fs::create_symlink(elsewhere / "secret.bin", project / "assets/secret.bin");
    // Here the folder is the link and not the file, so each part of the path has to be resolved,
    // not just the last.
    fs::create_symlink(elsewhere.path(), project / "assets/away");
    write_file(project / "assets/big.bin", "");
    // One byte over the reading limit of 268435456 bytes, or 256 MiB. The file is sparse and takes
    // no such room on disk.
    fs::resize_file(project / "assets/big.bin", preview::kGltfReadLimit + 1);
    write_file(project / "assets/big.png", "");
    fs::resize_file(project / "assets/big.png", preview::kGltfReadLimit + 1);

    struct Case {
        std::string key;  // "buffers" or "images"
        std::string uri;
        std::string text;
    };
    // The cases with ".." or %2e%2e are refused by the text of the reference, before a path is
    // made from it. The others pass that check and are stopped by where the path leads, by the
    // kind of file or by its size. Images repeat a case of each sort, so that they cannot take a
    // laxer route than buffers.
    const Case cases[] = {
        {"buffers", "fifo.bin", "importeren van fifo.bin is mislukt: geen regulier bestand"},
        {"buffers", "zero.bin", "het pad 'zero.bin' wijst buiten de projectmap"},
        {"buffers", "secret.bin", "het pad 'secret.bin' wijst buiten de projectmap"},
        {"buffers", "away/secret.bin", "het pad 'away/secret.bin' wijst buiten de projectmap"},
        {"buffers", "big.bin", "importeren van big.bin is mislukt: glTF-bestand en bijbestanden samen groter dan 268435456 bytes"},
        {"buffers", "%2e%2e/%2e%2e/secret.bin", "glTF-verwijzing '%2e%2e/%2e%2e/secret.bin' wordt niet gevolgd"},
        {"buffers", "../../secret.bin", "glTF-verwijzing '../../secret.bin' wordt niet gevolgd"},
        {"images", "fifo.bin", "importeren van fifo.bin is mislukt: geen regulier bestand"},
        {"images", "away/secret.bin", "het pad 'away/secret.bin' wijst buiten de projectmap"},
        {"images", "big.png", "importeren van big.png is mislukt: glTF-bestand en bijbestanden samen groter dan 268435456 bytes"},
        {"images", "%2e%2e/x.png", "glTF-verwijzing '%2e%2e/x.png' wordt niet gevolgd"},
    };
    for (const Case& c : cases) {
        // A new builder for each case keeps the image of an earlier one out of the document, which
        // would otherwise fail first with the wrong message.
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

TEST(ImportGltf, SideFilesShareTheBodyLoadersBudget) {
    // A 9 MiB buffer, above the 8 MiB of an MTL file: the body loader reads it,
    // so the overview does too.
    TempDir project;
    GltfBuilder b;
    b.add("meshes", object({{"primitives", list({triangle_primitive(b, positions(3), {0, 1, 2})})}}));
    b.add("nodes", object({{"name", "body"}, {"mesh", 0}}));
    // 9 * 1024 * 1024 / 4 is 2,359,296 floats of four bytes, so exactly 9 MiB. No mesh uses this
    // accessor; it is there for its size.
    b.f32(std::vector<float>(9 * 1024 * 1024 / 4, 0.5f), "SCALAR", 1);
    write_file(project / "assets/body.bin", b.bin());
    // Guards the test's own set-up. The mesh data comes on top of the 9 MiB, so the file has to be
    // strictly larger.
    ASSERT_GT(fs::file_size(project / "assets/body.bin"), 9u * 1024 * 1024);
    ImportResult<ImportedModel> r = import_written(project, "assets/body.gltf", b.gltf_with_file("body.bin"));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->meshes.at(0).triangles, 1u);
    // The same file goes through the body loader directly. If the two readers had different
    // budgets, one could accept a model that the other refuses.
    const Result<preview::PreviewCharacter> body = preview::load_body_file(project / "assets/body.gltf");
    EXPECT_TRUE(body.ok()) << body.error();
}

TEST(ImportGltf, ReadsSideFilesInsideTheProject) {
    TempDir project;
    GltfBuilder b;
    b.add("meshes", object({{"primitives", list({triangle_primitive(b, positions(3), {0, 1, 2})})}}));
    write_file(project / "shared/body.bin", b.bin());
    // create_symlink does not make folders, so assets has to exist before the link is placed in
    // it.
    fs::create_directories(project / "assets");
    // A link to elsewhere inside the project is followed.
    fs::create_symlink(project / "shared/body.bin", project / "assets/body.bin");
    // The query is dropped to find the file on disk, so "body.bin?v=2" reads body.bin through the
    // link. The body loader treats such a URI differently, as a later test shows.
    ImportResult<ImportedModel> r = import_written(project, "assets/body.gltf", b.gltf_with_file("body.bin?v=2"));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->meshes.at(0).triangles, 1u);

    // A missing side file is reported under its own name with the system's reason, not under the
    // name of the glTF file that refers to it.
    write_file(project / "assets/missing.gltf", b.gltf_with_file("gone.bin"));
    EXPECT_EQ(error_text(import_project_model(project.path(), "assets/missing.gltf")),
              "importeren van gone.bin is mislukt: No such file or directory (os error 2)");
}

// ---- One reading for the overview and the body ------------------------------------------

TEST(ImportProjectBody, GivesTheOverviewAndTheBodyTheLoaderBuilds) {
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb", "gltf/simple_skin.gltf", "gltf/BoxAnimated.glb", "obj/cube.obj");
    // The four files cover a skinned GLB, a text glTF, a GLB with clips but no skeleton, and an
    // OBJ, so the combined reading is held against the separate functions for both formats.
    for (const char* file : {"gltf/greenman.glb", "gltf/simple_skin.gltf", "gltf/BoxAnimated.glb", "obj/cube.obj"}) {
        testing::require_testdata(file);
        ImportResult<ModelWithBody> read = import_project_body(testing::testdata_dir(), file);
        ASSERT_TRUE(read.ok()) << file << ": " << read.error().text();
        // Compares the whole overview, notes included. The combined function must not add to it or
        // leave anything out.
        EXPECT_EQ(read->model, import_project_model(testing::testdata_dir(), file).value()) << file;
        Result<preview::PreviewCharacter> loaded = preview::load_body_file(testing::testdata_dir() / file);
        // Three conditions before the body is used: a result is present, it holds a body, and the
        // loader called by itself succeeded too.
        ASSERT_TRUE(read->body && *read->body && loaded) << file;
        const preview::PreviewCharacter& body = **read->body;
        EXPECT_EQ(body.positions, loaded->positions) << file;
        EXPECT_EQ(body.indices, loaded->indices) << file;
        EXPECT_EQ(body.joint_names, loaded->joint_names) << file;
        // Clips and surfaces are compared by number alone, while positions, indices and joint
        // names are compared in full.
        EXPECT_EQ(body.clips.size(), loaded->clips.size()) << file;
        EXPECT_EQ(body.surfaces.size(), loaded->surfaces.size()) << file;
    }
}

// The overview and the body loader have different rules for side files: the overview lets them lie
// anywhere in the project, the loader keeps them within the model's folder. Where they differ, the
// overview must still be given, and the body result must hold the loader's own error.
TEST(ImportProjectBody, ASideFileTheBodyLoaderReadsOtherwiseGivesTheLoadersOwnResult) {
    TempDir project;
    GltfBuilder b;
    b.add("meshes", object({{"primitives", list({triangle_primitive(b, positions(3), {0, 1, 2})})}}));
    b.add("nodes", object({{"mesh", 0}}));
    write_file(project / "shared/body.bin", b.bin());
    write_file(project / "assets/own/body.bin", b.bin());
    fs::create_symlink(project / "shared/body.bin", project / "assets/body.bin");
    // In the first case both agree. In the second the link leads to shared, which is inside the
    // project but outside the model's folder. In the third the overview drops the query while the
    // loader refuses the URI with it.
    const struct {
        const char* model;
        const char* uri;
        const char* body_error;  // null: the body is read
    } cases[] = {
        {"assets/own/body.gltf", "body.bin", nullptr},
        {"assets/linked.gltf", "body.bin", "glTF-bijbestand 'body.bin' verlaat de modelmap"},
        {"assets/own/query.gltf", "body.bin?v=2", "glTF-bijbestand 'body.bin?v=2'"},
    };
    for (const auto& c : cases) {
        write_file(project / c.model, b.gltf_with_file(c.uri));
        ImportResult<ModelWithBody> read = import_project_body(project.path(), c.model);
        ASSERT_TRUE(read.ok()) << c.model << ": " << read.error().text();
        // The triangle count shows that the overview really read the buffer, also in the cases
        // where the body fails.
        EXPECT_EQ(read->model.meshes.at(0).triangles, 1u) << c.model;
        ASSERT_TRUE(read->body) << c.model;
        const Result<preview::PreviewCharacter>& body = *read->body;
        if (!c.body_error) {
            EXPECT_TRUE(body.ok()) << c.model << ": " << body.error();
        } else {
            ASSERT_FALSE(body.ok()) << c.model;
            EXPECT_THAT(body.error(), HasSubstr(c.body_error)) << c.model;
        }
    }
}

// ---- The shared test models ----------------------------------------------------------------

struct ModelSummary {
    // The cases fill these fields by position, so a new field belongs at the end or needs all rows
    // changed.
    std::string file;
    std::size_t meshes;
    std::size_t triangles;  // over all meshes
    std::size_t joints;
    std::vector<std::string> clips;
    std::size_t textures;
    std::vector<std::string> notes;
};

TEST(ImportProjectModel, SummarisesTheSharedTestModels) {
    VTR_REQUIRE_TESTDATA("gltf/RiggedSimple.glb", "gltf/rigged_figure.glb", "gltf/BoxAnimated.glb", "gltf/greenman.glb",
                         "gltf/greenman_hat.glb", "gltf/simple_skin.gltf", "gltf/quad_skin.glb");
    const std::string no_skeleton(kNoSkeleton);
    // BoxAnimated has a clip but no joints, so it gets both notes, in the order clip and then
    // skeleton. Models with a skin lack the skeleton note. For quad_skin the note tells of more
    // than one set of influences per vertex, which are reduced to the four largest.
    const ModelSummary cases[] = {
        {"gltf/RiggedSimple.glb", 1, 892, 4, {"Anim_0_Armature"}, 0, {}},
        {"gltf/rigged_figure.glb", 1, 256, 19, {"naamloos-0"}, 0, {"clip 0 heeft geen naam"}},
        {"gltf/BoxAnimated.glb", 2, 254, 0, {"naamloos-0"}, 0, {"clip 0 heeft geen naam", no_skeleton}},
        {"gltf/greenman.glb", 1, 356, 12, {"0_pose", "1_idle", "2_move", "3_attack"}, 1, {}},
        {"gltf/greenman_hat.glb", 1, 80, 0, {}, 1, {no_skeleton}},
        {"gltf/simple_skin.gltf", 1, 8, 2, {"naamloos-0"}, 0, {"clip 0 heeft geen naam"}},
        {"gltf/quad_skin.glb", 1, 2, 10, {}, 0,
         {"vertices met meer dan één set skin-invloeden (JOINTS_1/WEIGHTS_1 en verder): per vertex tellen de vier "
          "grootste invloeden, hergenormaliseerd tot som 1"}},
    };
    for (const ModelSummary& c : cases) {
        testing::require_testdata(c.file);
        ImportResult<ImportedModel> r = import_project_model(testing::testdata_dir(), c.file);
        ASSERT_TRUE(r.ok()) << c.file << ": " << error_text(r);
        EXPECT_EQ(r->meshes.size(), c.meshes) << c.file;
        // A model can have more than one mesh, as BoxAnimated has with 254 triangles over two, so
        // the count is summed before it is compared.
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
    VTR_REQUIRE_TESTDATA("gltf/greenman.glb");
    ImportResult<ImportedModel> r = import_project_model(testing::testdata_dir(), "gltf/greenman.glb");
    ASSERT_TRUE(r.ok()) << error_text(r);
    // The order of the numbers is vertices, then triangles. The latter, 356, must agree with the
    // row for this file in the table of the previous test.
    EXPECT_EQ(r->meshes.at(0), (MeshRecord{"1_body", "body", 196, 356, true, true, true}));
    EXPECT_EQ(r->textures, (std::vector<TextureRecord>{{"body", "ingebed", 512, 512}}));
    EXPECT_EQ(r->materials.at(0).base_color_texture, "body");
    ASSERT_EQ(r->clips.size(), 4u);
    // Durations are compared with a margin, as they come from key times stored as floats. The
    // third has a wider one because 0.8333 is itself rounded.
    EXPECT_NEAR(r->clips[1].duration, 2.5f, 1e-4f);
    EXPECT_NEAR(r->clips[2].duration, 1.25f, 1e-4f);
    EXPECT_NEAR(r->clips[3].duration, 0.8333f, 1e-3f);
    EXPECT_EQ(r->clips[1].targets.size(), 12u);
    EXPECT_EQ(r->joints.at(3), (JointRecord{"socket_hat", "body_up"}));
}

// ---- OBJ ------------------------------------------------------------------------------------

constexpr std::string_view kObjNote =
    "OBJ is een statische mesh voor equipment. Dit formaat heeft geen skeleton en levert geen skeletal animation clips.";
// Each corner names position, texture coordinate and normal, so the mesh has both attributes. The
// text ends with a line break and has no usemtl line, so tests can put lines before and after it.
constexpr std::string_view kTriangle = "o tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nvt 0 0\nf 1/1/1 2/1/1 3/1/1\n";

// Without an MTL text no material file is written, which the tests for a missing or refused one
// need. An earlier body.mtl in the same project would stay in place.
ImportResult<ImportedModel> import_obj_text(const TempDir& project, std::string_view obj, std::string_view mtl = {}) {
    if (!mtl.empty()) write_file(project / "assets/body.mtl", mtl);
    return import_written(project, "assets/body.obj", obj);
}

TEST(ImportObj, SummarisesMeshesAndMaterials) {
    TempDir project;
    // The usemtl line splits the object "tri" into two meshes of the same name, one for each
    // material. The second face gives bare positions, so that mesh has no normals or texture
    // coordinates although the first does. "bare" names a material that no file defines, which
    // leaves it without one and is no error.
    const std::string obj = "mtllib body.mtl\n" + std::string(kTriangle) + "usemtl Painted\nf 1 2 3\no bare\nusemtl unknown\nf 1 2 3\n";
    ImportResult<ImportedModel> r = import_obj_text(project, obj, "newmtl Plain\nnewmtl Painted\nKd 0.5 0.25 0\nd 0.5\n");
    ASSERT_TRUE(r.ok()) << error_text(r);
    // The three vertices are counted anew for each mesh, though all faces use the same three
    // positions of the file.
    const std::vector<MeshRecord> meshes = {{"tri", std::nullopt, 3, 1, true, true, false},
                                            {"tri", "Painted", 3, 1, false, false, false},
                                            {"bare", std::nullopt, 3, 1, false, false, false}};
    EXPECT_EQ(r->meshes, meshes);
    // Kd gives red, green and blue, and d becomes the alpha of 0.5. "Plain" sets neither and is
    // opaque white; it is listed although no face uses it.
    const std::vector<MaterialRecord> materials = {{"Plain", std::nullopt, std::nullopt, {1, 1, 1, 1}},
                                                   {"Painted", std::nullopt, std::nullopt, {0.5f, 0.25f, 0, 0.5f}}};
    EXPECT_EQ(r->materials, materials);
    EXPECT_TRUE(r->textures.empty());
    EXPECT_TRUE(r->joints.empty());
    EXPECT_TRUE(r->clips.empty());
    EXPECT_EQ(r->notes, std::vector<std::string>{std::string(kObjNote)});
    EXPECT_EQ(r->format, ModelFormat::Obj);
}

TEST(ImportObj, RefusesBadGeometryAndMissingMaterialFiles) {
    struct Case {
        std::string obj;
        std::string text;
    };
    // 1e39 can be written in the file but is larger than a float can hold, about 3.4e38, so the
    // position is refused. The message for the material file names the OBJ first and the MTL after
    // it, since the OBJ is what the user chose.
    const Case cases[] = {
        {"mtllib gone.mtl\n" + std::string(kTriangle),
         "importeren van assets/body.obj is mislukt: MTL ontbreekt of is onleesbaar: gone.mtl: No such file or directory (os error 2)"},
        // A later material file that loads does not hide the one that failed.
        {"mtllib gone.mtl\nmtllib good.mtl\n" + std::string(kTriangle),
         "importeren van assets/body.obj is mislukt: MTL ontbreekt of is onleesbaar: gone.mtl: No such file or directory (os error 2)"},
        {"o far\nv 1e39 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
         "importeren van assets/body.obj is mislukt: mesh 'far' heeft een ongeldige positie"},
    };
    for (const Case& c : cases) {
        TempDir project;
        write_file(project / "assets/good.mtl", "newmtl Good\n");
        EXPECT_EQ(error_text(import_obj_text(project, c.obj)), c.text) << c.obj;
    }
}

TEST(ImportObj, ChecksDiffuseTexturesOfTheMtl) {
    TempDir project;
    TempDir elsewhere;
    // Colour type 2 is RGB, so three bytes per pixel. The sides differ, 5 and 7, so that swapped
    // width and height would be noticed.
    write_file(project / "assets/skin.png", testing::png(5, 7, 2, 8, std::string(5 * 7 * 3, '\0')));
    // Starts like a JPEG and holds no PNG, so the overview has no size to give. It is listed with
    // 0 by 0 and the import succeeds.
    write_file(project / "assets/photo.jpg", "\xff\xd8\xff\xe0 not a png at all, long enough");
    write_file(elsewhere / "outside.png", testing::png(1, 1, 2, 8, "abc"));
    fs::create_symlink(elsewhere / "outside.png", project / "assets/link.png");
    ASSERT_EQ(::mkfifo((project / "assets/pipe.png").c_str(), 0600), 0);

    struct Case {
        std::string map;
        std::string text;  // empty: listed
        std::vector<TextureRecord> textures;
    };
    // A map_Kd of spaces counts as no texture at all. The refusals come from different checks:
    // "../skin.png" by its text, link.png by where it leads, pipe.png by its kind, and gone.png
    // has a message of its own that says the MTL names it.
    const Case cases[] = {
        {"   ", "", {}},
        {"skin.png", "", {{"skin.png", "skin.png", 5, 7}}},
        {"photo.jpg", "", {{"photo.jpg", "photo.jpg", 0, 0}}},
        {"../skin.png", "texturepad '../skin.png' wijst buiten de projectmap", {}},
        {"gone.png", "importeren van gone.png is mislukt: de texture uit de MTL ontbreekt", {}},
        {"pipe.png", "importeren van pipe.png is mislukt: geen regulier bestand", {}},
        {"link.png", "het pad 'link.png' wijst buiten de projectmap", {}},
    };
    for (const Case& c : cases) {
        ImportResult<ImportedModel> r =
            import_obj_text(project, "mtllib body.mtl\n" + std::string(kTriangle), "newmtl Skin\nmap_Kd " + c.map + "\n");
        // A case with an expected text ends here, because the result below is read as a model.
        if (!c.text.empty()) {
            EXPECT_EQ(error_text(r), c.text) << c.map;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.map << ": " << error_text(r);
        EXPECT_EQ(r->textures, c.textures) << c.map;
        // The material's label is the reference as written in the MTL, and it is absent exactly
        // where no texture is listed.
        EXPECT_EQ(r->materials.at(0).base_color_texture,
                  c.textures.empty() ? std::nullopt : std::optional<std::string>(c.map)) << c.map;
    }
}

TEST(ImportObj, ChecksTheBumpMapAfterTheDiffuseTexture) {
    TempDir project;
    write_file(project / "assets/skin.png", testing::png(2, 2, 2, 8, std::string(2 * 2 * 3, '\0')));
    // One RGB pixel, for which the three letters are the data.
    write_file(project / "assets/maps/normals.png", testing::png(1, 1, 2, 8, "abc"));
    const std::string obj = "mtllib body.mtl\n" + std::string(kTriangle);

    ImportResult<ImportedModel> r = import_obj_text(project, obj, "newmtl Skin\nmap_Kd skin.png\nmap_Bump maps/normals.png\n");
    ASSERT_TRUE(r.ok()) << error_text(r);
    // The bump map is recorded as the material's normal texture. It is checked like the diffuse
    // one but gets no record in the list of textures, as the next line shows.
    EXPECT_EQ(r->materials.at(0), (MaterialRecord{"Skin", "skin.png", "maps/normals.png", {1, 1, 1, 1}}));
    EXPECT_EQ(r->textures, (std::vector<TextureRecord>{{"skin.png", "skin.png", 2, 2}}));

    // Both references are wrong and the bump line comes first in the file, yet the error is the
    // one of map_Kd. The order of checking is thus fixed and does not follow the order of the
    // lines.
    EXPECT_EQ(error_text(import_obj_text(project, obj, "newmtl Skin\nbump gone.png\nmap_Kd ../skin.png\n")),
              "texturepad '../skin.png' wijst buiten de projectmap");
    // The diffuse texture is good here, so the check goes on to the bump map, and its absence
    // fails the import.
    EXPECT_EQ(error_text(import_obj_text(project, obj, "newmtl Skin\nmap_Kd skin.png\nbump gone.png\n")),
              "importeren van gone.png is mislukt: de texture uit de MTL ontbreekt");
}

// Each MTL file is refused with its message before a byte of it is read.
TEST(ImportObj, RefusesHostileMaterialFilesUnread) {
    TempDir project;
    TempDir elsewhere;
    write_file(elsewhere / "secret.mtl", "newmtl Secret\n");
    fs::create_directories(project / "assets");
    ASSERT_EQ(::mkfifo((project / "assets/fifo.mtl").c_str(), 0600), 0);
    fs::create_symlink(elsewhere / "secret.mtl", project / "assets/secret.mtl");
    write_file(project / "assets/big.mtl", "");
    // One byte over 8388608, the 8 MiB allowed for an MTL file. This limit is apart from the much
    // larger one for glTF side files.
    fs::resize_file(project / "assets/big.mtl", kMaxSideFileBytes + 1);

    // Goes up from assets and out of the project to the other temporary folder by its name. The
    // reference has to aim at a file that exists, so that it is refused for leaving the project
    // and not for being absent.
    const std::string climbing = fmt::format("../../{}/secret.mtl", elsewhere.path().filename().string());
    // A failure of an MTL file is reported as a failure of the OBJ import. The inner text is then
    // either the sentence about the project folder or the file's name with its cause.
    const std::string prefix = "importeren van assets/body.obj is mislukt: MTL ontbreekt of is onleesbaar: ";
    struct Case {
        std::string mtllib;
        std::string text;
    };
    const Case cases[] = {
        {"/dev/zero", "het pad '/dev/zero' wijst buiten de projectmap"},
        {"fifo.mtl", "fifo.mtl: geen regulier bestand"},
        {"secret.mtl", "het pad 'secret.mtl' wijst buiten de projectmap"},
        {fmt::format("{}/secret.mtl", elsewhere.path().string()),
         fmt::format("het pad '{}/secret.mtl' wijst buiten de projectmap", elsewhere.path().string())},
        {climbing, fmt::format("het pad '{}' wijst buiten de projectmap", climbing)},
        {"big.mtl", "big.mtl: het bestand is groter dan 8388608 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(import_obj_text(project, "mtllib " + c.mtllib + "\n" + std::string(kTriangle))), prefix + c.text)
            << c.mtllib;
    }
}

TEST(ImportObj, SummarisesTheSharedCube) {
    VTR_REQUIRE_TESTDATA("obj/cube.obj");
    testing::require_testdata("obj/cube.obj");
    ImportResult<ImportedModel> r = import_project_model(testing::testdata_dir(), "obj/cube.obj");
    ASSERT_TRUE(r.ok()) << error_text(r);
    // 24 and 12 are six sides with four corners and two triangles each. Corners are not shared
    // between sides, so the count is not the cube's 8 points.
    EXPECT_EQ(r->meshes, (std::vector<MeshRecord>{{"box", std::nullopt, 24, 12, true, true, false}}));
    EXPECT_TRUE(r->materials.empty());
    EXPECT_TRUE(r->textures.empty());
    EXPECT_EQ(r->notes, std::vector<std::string>{std::string(kObjNote)});
}

// ---- FBX ------------------------------------------------------------------------------------

namespace ft = testing::fbx_text;

// The note is compared whole, so a change of wording or of the named assimp version has to be made
// here too. It is a std::string, unlike the other notes, and goes into a list without conversion.
const std::string kFbxNote =
    "FBX gelezen met assimp 5.2, gekoppeld als systeembibliotheek (geen meegecompileerde ufbx). Importoverzicht toont "
    "meshes/joints/clips; genormaliseerde drawable scene via fbx_scene. Live viewport en productie gebruiken nog glTF/GLB.";

// A triangle on node "Body" with material "Skin", and a bone chain Hips > Spine > Head.
ft::Document fbx_triangle() {
    // The base document for the FBX tests. They refer to its objects by number: 10 to 12 for the
    // bones, 20 for the mesh node, 21 for its geometry and 40 for the material. Objects that a
    // test adds need other numbers.
    ft::MeshData mesh;
    mesh.vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0};
    mesh.polygon_vertices = ft::polygons({{0, 1, 2}});
    // The polygon uses the first material connected to the mesh node, which is number 40.
    mesh.materials = {0};
    ft::Document doc;
    // Each connect gives the child first and its parent second, with 0 as the root of the scene.
    // The material's name has spaces around it on purpose: the overview is expected to trim it to
    // "Skin".
    doc.object(ft::model(10, "Hips", "LimbNode"))
        .object(ft::model(11, "Spine", "LimbNode"))
        .object(ft::model(12, "Head", "LimbNode"))
        .object(ft::model(20, "Body", "Mesh"))
        .object(ft::geometry(21, "BodyMesh", mesh))
        .object(ft::material(40, " Skin ", {ft::color_prop("DiffuseColor", 0.5, 0.25, 0)}))
        .connect(10, 0)
        .connect(11, 10)
        .connect(12, 11)
        .connect(20, 0)
        .connect(21, 20)
        .connect(40, 20);
    return doc;
}

ImportResult<ImportedModel> import_fbx_text(const TempDir& project, const ft::Document& doc) {
    return import_written(project, "assets/body.fbx", doc.text());
}

TEST(ImportFbx, SummarisesMeshMaterialJointsAndOneNote) {
    TempDir project;
    ft::Document doc = fbx_triangle();
    // Two clusters whose bones share the chain up to the root: each node listed once.
    doc.object(ft::skin(30))
        .object(ft::cluster(31, "Spine", {0}, {1}, ft::translation_matrix(0, 0, 0), ft::translation_matrix(0, 0, 0)))
        .object(ft::cluster(32, "Head", {1, 2}, {1, 1}, ft::translation_matrix(0, 0, 0), ft::translation_matrix(0, 0, 0)))
        .connect(30, 21)
        .connect(31, 30)
        .connect(32, 30)
        .connect(11, 31)
        .connect(12, 32);
    // The bones are connected to the clusters here, which makes them joints of the mesh; in the
    // plain triangle document they are just nodes.
    ImportResult<ImportedModel> r = import_fbx_text(project, doc);
    ASSERT_TRUE(r.ok()) << error_text(r);
    ASSERT_EQ(r->meshes.size(), 1u);
    EXPECT_EQ(r->meshes[0].material, "Skin");
    EXPECT_EQ(r->meshes[0].vertices, 3u);
    EXPECT_EQ(r->meshes[0].triangles, 1u);
    // The weights come from the two clusters: Spine holds vertex 0, and Head holds vertices 1 and
    // 2.
    EXPECT_TRUE(r->meshes[0].has_weights);
    // The colour is given as RGB: its alpha of 0 reads as 1.
    EXPECT_EQ(r->materials, (std::vector<MaterialRecord>{{"Skin", std::nullopt, std::nullopt, {0.5f, 0.25f, 0, 1}}}));
    // The order follows the clusters. Spine is listed first and then its chain upwards, which adds
    // Hips. For Head the chain is already there, so only Head is new. Hips is listed although no
    // cluster uses it, as it is needed as a parent.
    const std::vector<JointRecord> joints = {{"Spine", "Hips"}, {"Hips", std::nullopt}, {"Head", "Spine"}};
    EXPECT_EQ(r->joints, joints);
    EXPECT_TRUE(r->clips.empty());
    EXPECT_EQ(r->notes, std::vector<std::string>{kFbxNote});
    EXPECT_EQ(r->format, ModelFormat::Fbx);
}

TEST(ImportFbx, ChecksTextureReferences) {
    TempDir project;
    write_file(project / "assets/textures/skin.png", testing::png(4, 2, 2, 8, std::string(4 * 2 * 3, '\0')));
    ASSERT_EQ(::mkfifo((project / "assets/textures/pipe.png").c_str(), 0600), 0);
    // Four bytes that are no image. An embedded texture like this is still listed, with 0 by 0 as
    // its size.
    const std::vector<std::uint8_t> embedded = {1, 2, 3, 4};
    struct Case {
        std::string name;
        // Each function attaches its texture, number 70, to the material, number 40, of the
        // document from fbx_triangle.
        std::function<void(ft::Document&)> add;
        std::string text;  // empty: imported
        std::optional<std::string> base_color;
        std::optional<std::string> normal;
        std::vector<TextureRecord> textures;
    };
    // Backslashes become slashes before the reference is checked or shown, also in the error for
    // "..\skin.png". The drive path is not seen as absolute and so fails as a missing file. A
    // normal map is named by the material but not listed, and an embedded texture is known by its
    // file name with "ingebed:" before it.
    const Case cases[] = {
        {"backslashes",
         [](ft::Document& d) { d.object(ft::texture(70, "T", "textures\\skin.png")).connect_property(70, 40, "DiffuseColor"); },
         "", "textures/skin.png", std::nullopt, {{"textures/skin.png", "textures/skin.png", 4, 2}}},
        {"normal map",
         [](ft::Document& d) { d.object(ft::texture(70, "N", "textures/skin.png")).connect_property(70, 40, "NormalMap"); },
         "", std::nullopt, "textures/skin.png", {}},
        {"embedded",
         [&](ft::Document& d) {
             // The texture's own name, " Skin ", does not appear in the result: the label comes
             // from the file name. The video object holds the bytes and is connected to the
             // texture.
             d.object(ft::texture(70, " Skin ", "emb.png"))
                 .object(ft::video(72, "EmbVideo", "emb.png", embedded))
                 .connect(72, 70)
                 .connect_property(70, 40, "DiffuseColor");
         },
         "", "ingebed:emb.png", std::nullopt, {{"ingebed:emb.png", "ingebed:emb.png", 0, 0}}},
        {"absolute",
         [](ft::Document& d) { d.object(ft::texture(70, "T", "/home/user/skin.png")).connect_property(70, 40, "DiffuseColor"); },
         "texturepad '/home/user/skin.png' wijst buiten de projectmap", std::nullopt, std::nullopt, {}},
        {"climbing",
         [](ft::Document& d) { d.object(ft::texture(70, "T", "..\\skin.png")).connect_property(70, 40, "DiffuseColor"); },
         "texturepad '../skin.png' wijst buiten de projectmap", std::nullopt, std::nullopt, {}},
        {"missing drive path",
         [](ft::Document& d) { d.object(ft::texture(70, "T", "C:\\art\\skin.png")).connect_property(70, 40, "DiffuseColor"); },
         "importeren van C:/art/skin.png is mislukt: de FBX-texture ontbreekt", std::nullopt, std::nullopt, {}},
        {"pipe",
         [](ft::Document& d) { d.object(ft::texture(70, "T", "textures/pipe.png")).connect_property(70, 40, "DiffuseColor"); },
         "importeren van textures/pipe.png is mislukt: geen regulier bestand", std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // A new document for each case, since the cases reuse the same object numbers.
        ft::Document doc = fbx_triangle();
        c.add(doc);
        ImportResult<ImportedModel> r = import_fbx_text(project, doc);
        if (!c.text.empty()) {
            EXPECT_EQ(error_text(r), c.text) << c.name;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << error_text(r);
        EXPECT_EQ(r->materials.at(0).base_color_texture, c.base_color) << c.name;
        EXPECT_EQ(r->materials.at(0).normal_texture, c.normal) << c.name;
        EXPECT_EQ(r->textures, c.textures) << c.name;
    }
}

TEST(ImportFbx, ListsClipsOfStacksThatAnimateTransforms) {
    TempDir project;
    ft::Document doc = fbx_triangle();
    // A clip is a chain: the curve is connected to a curve node, that to a layer and the layer to
    // the stack. The curve node is also connected to the property it moves, here the translation
    // of bone 10, and from this the target "Hips" follows.
    doc.object(ft::anim_stack(80, "Walk", 0.0, 2.0))
        .object(ft::anim_layer(81))
        .object(ft::curve_node(82, "T", 0, 0, 0))
        .object(ft::curve(83, {0.0, 2.0}, {0, 1}))
        .connect(81, 80)
        .connect(82, 81)
        .connect_property(82, 10, "Lcl Translation")
        .connect_property(83, 82, "d|X");
    // Built in the same way but connected to a bone's visibility. As it moves no transform, the
    // stack gives no clip, and the unchanged notes show that this is not reported.
    doc.object(ft::anim_stack(90, "Blink", 0.0, 1.0))
        .object(ft::anim_layer(91))
        .object(ft::curve_node(92, "Visibility", 0, 0, 0))
        .object(ft::curve(93, {0.0, 1.0}, {0, 1}))
        .connect(91, 90)
        .connect(92, 91)
        .connect_property(92, 10, "Visibility")
        .connect_property(93, 92, "d|X");
    ImportResult<ImportedModel> r = import_fbx_text(project, doc);
    ASSERT_TRUE(r.ok()) << error_text(r);
    ASSERT_EQ(r->clips.size(), 1u);
    EXPECT_EQ(r->clips[0].name, "Walk");
    EXPECT_EQ(r->clips[0].targets, std::vector<std::string>{"Hips"});
    // The number is left open above one, because how the reader splits a curve into channels is
    // not what this test is about.
    EXPECT_GE(r->clips[0].channels, 1u);
    EXPECT_FLOAT_EQ(r->clips[0].duration, 2.0f);
    EXPECT_EQ(r->notes, std::vector<std::string>{kFbxNote});
}

TEST(ImportFbx, RefusesFilesWithoutAMesh) {
    TempDir project;
    // The two documents differ in how they lack a mesh: one has just a node, the other has a mesh
    // node whose geometry is empty. Both must give the same message, so an empty mesh counts as
    // none.
    ft::Document nodes_only;
    nodes_only.object(ft::model(10, "Hips", "Null")).connect(10, 0);
    ft::Document empty_mesh;
    empty_mesh.object(ft::model(20, "Body", "Mesh")).object(ft::geometry(21, "BodyMesh", {})).connect(20, 0).connect(21, 20);
    for (const ft::Document* doc : {&nodes_only, &empty_mesh}) {
        EXPECT_EQ(error_text(import_fbx_text(project, *doc)), "importeren van assets/body.fbx is mislukt: het FBX-bestand bevat geen mesh");
    }
    write_file(project / "assets/broken.fbx", "Kaydara FBX Binary  \0garbage");
    // For a file that cannot be parsed the kind and the path are fixed here, while the reader's
    // own wording is left open.
    const ImportResult<ImportedModel> broken = import_project_model(project.path(), "assets/broken.fbx");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, ImportError::Kind::Failed);
    EXPECT_EQ(broken.error().path, "assets/broken.fbx");
}

// One rule for texture references in MTL and FBX files: the overview, the
// static body loader and rigid part import accept and refuse the same ones.
TEST(TextureReferences, EveryReaderOfMtlAndFbxFilesAgrees) {
    TempDir project;
    const std::string skin = testing::png(2, 2, 2, 8, std::string(2 * 2 * 3, '\0'));
    write_file(project / "assets/skin.png", skin);
    write_file(project / "assets/textures/skin.png", skin);
    write_file(project / "skin.png", skin);  // inside the project, but above the model's folder
    // Names a file that exists in the model's own folder. It is refused nevertheless, because the
    // reference is absolute.
    const std::string absolute = (project / "assets/skin.png").string();

    struct Case {
        std::string reference;
        bool accepted;
    };
    // Backslashes count as slashes here, so "textures\skin.png" is accepted and "\assets\skin.png"
    // is absolute. The readers thus have to convert before they call reject_relative_escape, which
    // refuses any backslash. The climbing references lead to project/skin.png, which exists, so
    // absence cannot be the reason for their refusal.
    const Case cases[] = {
        {"skin.png", true},
        {"./skin.png", true},
        {".\\skin.png", true},
        {"textures\\skin.png", true},
        {"textures/./skin.png", true},
        {"textures//skin.png", true},
        {"../skin.png", false},
        {"..\\skin.png", false},
        {"textures/../../skin.png", false},
        {absolute, false},
        {"\\assets\\skin.png", false},
    };
    for (const Case& c : cases) {
        // The same reference in an MTL file and in an FBX texture.
        write_file(project / "assets/body.obj", "mtllib body.mtl\nusemtl Skin\n" + std::string(kTriangle));
        // Both model files are written anew for each case, so that the OBJ and the FBX hold the
        // same reference when the three readers are compared.
        write_file(project / "assets/body.mtl", "newmtl Skin\nmap_Kd " + c.reference + "\n");
        ft::Document doc = fbx_triangle();
        doc.object(ft::texture(70, "T", c.reference)).connect_property(70, 40, "DiffuseColor");
        write_file(project / "assets/body.fbx", doc.text());

        for (const char* model : {"assets/body.obj", "assets/body.fbx"}) {
            SCOPED_TRACE(fmt::format("{} in {}", c.reference, model));
            const bool obj = std::string_view(model).ends_with(".obj");
            const ImportResult<ImportedModel> overview = import_project_model(project.path(), model);
            EXPECT_EQ(overview.ok(), c.accepted) << error_text(overview);
            const Result<preview::PreviewCharacter> body = preview::load_body_file(project / model);
            EXPECT_EQ(body.ok(), c.accepted) << (body ? "" : body.error());
            // A new preset for each reading, so that what one import puts into it cannot affect
            // the next.
            equipment::Preset preset;
            preset.name = "armour";
            preset.applies = {true, false};
            const Result<std::size_t> part = obj ? equipment::import_obj_limited(preset, project / model, 80'000)
                                                 : equipment::import_fbx_limited(preset, project / model, 80'000);
            EXPECT_EQ(part.ok(), c.accepted) << (part ? "" : part.error());
            // A failed overview has no textures to read, and the mismatch was already reported
            // above. The guard lets the loop go on to the other readers.
            if (overview && c.accepted) {
                ASSERT_EQ(overview->textures.size(), 1u);
                // The width shows that the image was found and read; a file that is no PNG would
                // be listed with 0.
                EXPECT_EQ(overview->textures[0].width, 2u);
            }
            if (body && c.accepted) {
                ASSERT_FALSE(body->surfaces.empty());
                // For the body, acceptance means more than no error: the texture must have reached
                // the surface.
                EXPECT_NE(body->surfaces[0].albedo, nullptr);
            }
        }
    }
}

// A JPEG named by an MTL or FBX file: the overview lists it and notes that it
// cannot be embedded; the static body and the rigid part name it in their failure.
TEST(TextureReferences, NonPngTexturesAreNamedWhereverTheyAreRefused) {
    TempDir project;
    write_file(project / "assets/photo.jpg", "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x01\x00\x48\x00\x48\x00\x00");
    write_file(project / "assets/body.obj", "mtllib body.mtl\nusemtl Skin\n" + std::string(kTriangle));
    write_file(project / "assets/body.mtl", "newmtl Skin\nmap_Kd photo.jpg\n");
    ft::Document doc = fbx_triangle();
    doc.object(ft::texture(70, "T", "photo.jpg")).connect_property(70, 40, "DiffuseColor");
    write_file(project / "assets/body.fbx", doc.text());
    // The overview succeeds and puts this in its notes, while the two readers below that need the
    // pixels fail. The user is thus told before the model is used.
    const std::string note =
        "texture 'photo.jpg' is geen bruikbare PNG en kan niet worden ingesloten (alleen PNG wordt ingesloten)";

    for (const std::string kind : {"OBJ", "FBX"}) {
        SCOPED_TRACE(kind);
        const std::string model = kind == "OBJ" ? "assets/body.obj" : "assets/body.fbx";
        const ImportResult<ImportedModel> overview = import_project_model(project.path(), model);
        ASSERT_TRUE(overview.ok()) << error_text(overview);
        EXPECT_EQ(overview->textures, (std::vector<TextureRecord>{{"photo.jpg", "photo.jpg", 0, 0}}));
        EXPECT_THAT(overview->notes, ::testing::Contains(note));

        // The text for the body and the part is the same, apart from the prefix that the body
        // loader puts before it. The comparison stops at the colon, since the cause that follows
        // comes from reading the image.
        const std::string refusal = kind + "-texture 'photo.jpg' is geen bruikbare PNG (alleen PNG wordt ingesloten): ";
        const Result<preview::PreviewCharacter> body = preview::load_body_file(project / model);
        ASSERT_FALSE(body.ok());
        EXPECT_THAT(body.error(), ::testing::StartsWith(fmt::format("statisch {}-lichaam: {}", kind, refusal)));
        equipment::Preset preset;
        preset.name = "armour";
        preset.applies = {true, false};
        // The rigid part gives the refusal without a prefix, so a caller that shows it has to add
        // what was being imported.
        const Result<std::size_t> part = kind == "OBJ" ? equipment::import_obj_limited(preset, project / model, 80'000)
                                                       : equipment::import_fbx_limited(preset, project / model, 80'000);
        ASSERT_FALSE(part.ok());
        EXPECT_THAT(part.error(), ::testing::StartsWith(refusal));
    }
}

TEST(ImportFbx, SummarisesTheSharedSkinnedModel) {
    VTR_REQUIRE_TESTDATA("fbx/huesitos.fbx");
    testing::require_testdata("fbx/huesitos.fbx");
    ImportResult<ImportedModel> r = import_project_model(testing::testdata_dir(), "fbx/huesitos.fbx");
    ASSERT_TRUE(r.ok()) << error_text(r);
    ASSERT_EQ(r->meshes.size(), 1u);
    // A skinned mesh from a real exporter: it has normals, texture coordinates and weights, and
    // its material name keeps the dot and number.
    EXPECT_EQ(r->meshes[0], (MeshRecord{"Cylinder", "Material.001", 256, 120, true, true, true}));
    EXPECT_EQ(r->joints.size(), 10u);
    ASSERT_EQ(r->clips.size(), 1u);
    // The single clip moves as many nodes as there are joints, ten.
    EXPECT_EQ(r->clips[0].targets.size(), 10u);
    EXPECT_EQ(r->notes, std::vector<std::string>{kFbxNote});
}

}  // namespace
}  // namespace vtr::model_import
