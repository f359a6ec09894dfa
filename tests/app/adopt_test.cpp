/*
 * Runs the adoption code on real files in a scratch folder and checks both the returned Result and
 * what is left on disk. The usual path is that a test writes source files, sidecars reads the
 * model and lists its companions as sorted paths relative to the model's folder, and adopt_model
 * copies the model and those companions into a new folder with a provenance JSON, returning the
 * path below the project. A refusal is compared by its Dutch text, and the target folder is
 * usually listed afterwards to show that nothing was left behind. session::adopt_file, which takes
 * one file without companions, and check_relative, which judges a single reference, are tested on
 * their own at the end.
 */
#include "app/adopt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/session.hpp"
#include "character/fbx_fixture.hpp"
#include "character/gltf_fixture.hpp"
#include "character/preview.hpp"
#include "project/digest.hpp"
#include "support/bounded_child.hpp"
#include "support/ordinary_user.hpp"
#include "support/testdata.hpp"

namespace vtr::adopt {
namespace {

namespace fs = std::filesystem;
namespace ft = testing::fbx_text;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Files = std::vector<std::pair<std::string, std::string>>;  // path below the source folder, bytes

// Gives the whole refusal with the reference exactly as it was written in the model or MTL. Both
// the adoption refusals and the check_relative test compare against it, so a change of wording in
// the code under test needs a change here only.
std::string outside(std::string_view reference) {
    return fmt::format("verwijzing '{}' ligt buiten de modelmap; kopieer de bestanden naast het model", reference);
}

// A project folder and a source folder beside it, in one scratch folder.
struct Fixture {
    // Has to stay the first member: project and source are initialised from it, and members are
    // initialised in the order they are declared.
    TempDir dir;
    fs::path project = dir / "project";
    fs::path source = dir / "source";

    Fixture() {
        // adopted() walks this folder, and a recursive_directory_iterator throws when its start
        // folder does not exist, so it is made even for tests that expect nothing to be copied.
        fs::create_directories(project / "assets/body");
        fs::create_directories(source);
    }
    // Only the source folder exists beforehand, so a path such as textures/skin.png relies on
    // write_file making the folders in between. A path may also climb out: ../shared/t.png lands
    // beside the source folder, still inside the scratch folder.
    void put(const Files& files) const {
        for (const auto& [path, bytes] : files) write_file(source / path, bytes);
    }
    // Every path below the project's body folder, sorted.
    std::vector<std::string> adopted() const {
        // Folders are listed as well as files, so an empty folder left behind by a failed adoption
        // shows up too.
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(project / "assets/body"))
            out.push_back(entry.path().lexically_relative(project / "assets/body").string());
        // Directory iteration has no fixed order. The sort goes by byte value, which puts capitals
        // first: Body/Skin.PNG comes before Body/b.mtl in the expected lists.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Names exactly one file on disk. The buffer carries its bytes in the data URI (four base64
// characters for the three bytes of byteLength) and the second image lives in a buffer view, so
// only tex%20a.png is left, and it has to be percent-decoded to match the file "tex a.png".
constexpr const char* kDataBufferGltf =
    R"({"asset":{"version":"2.0"},"buffers":[{"uri":"data:application/octet-stream;base64,AAAA","byteLength":3}],)"
    R"("images":[{"uri":"tex%20a.png"},{"bufferView":0}]})";

// Checks sidecars by itself first and adopt_model after it, on the same files, so a wrong
// companion list is reported apart from a wrong copy. The expected references leave out the model;
// the expected listing adds the folder, the model and its provenance file.
TEST(AdoptModel, CopiesTheModelWithItsCompanionsIntoAFolderOfItsOwn) {
    struct Case {
        const char* name;
        Files files;
        const char* model;
        std::vector<std::string> references;
        std::vector<std::string> adopted;  // below assets/body
    };
    // The MTL cases fix how a texture line is read: trailing spaces and the carriage return are
    // dropped, a backslash becomes a slash, keywords match in any case, and an option with its
    // value is skipped, so "bump -bm 0.5 bump.png" gives bump.png. A texture is relative to its
    // MTL, not to the model: "map_Kd skin.png" in mtl/body.mtl becomes mtl/skin.png.
    const std::vector<Case> cases = {
        {"data buffer and escaped image name",
         {{"hero.gltf", kDataBufferGltf}, {"tex a.png", "png"}},
         "hero.gltf",
         {"tex a.png"},
         {"hero", "hero/hero.gltf", "hero/hero.gltf.provenance.json", "hero/tex a.png"}},
        {"MTL texture with a backslash",
         {{"body.obj", "mtllib body.mtl\nv 0 0 0\n"}, {"body.mtl", "newmtl a\r\n  map_Kd textures\\skin.png  \r\n"},
          {"textures/skin.png", "png"}},
         "body.obj",
         {"body.mtl", "textures/skin.png"},
         {"body", "body/body.mtl", "body/body.obj", "body/body.obj.provenance.json", "body/textures",
          "body/textures/skin.png"}},
        {"MTL in a subfolder names textures beside it",
         {{"body.obj", "mtllib mtl/body.mtl\n"}, {"mtl/body.mtl", "map_Kd skin.png\nbump -bm 0.5 bump.png\n"},
          {"mtl/skin.png", "png"}, {"mtl/bump.png", "png"}},
         "body.obj",
         {"mtl/body.mtl", "mtl/bump.png", "mtl/skin.png"},
         {"body", "body/body.obj", "body/body.obj.provenance.json", "body/mtl", "body/mtl/body.mtl",
          "body/mtl/bump.png", "body/mtl/skin.png"}},
        {"extension and keywords in upper case",
         {{"Body.OBJ", "mtllib b.mtl\n"}, {"b.mtl", "MAP_KD Skin.PNG\nNorm n.png\n"}, {"Skin.PNG", "p"},
          {"n.png", "n"}},
         "Body.OBJ",
         {"Skin.PNG", "b.mtl", "n.png"},
         {"Body", "Body/Body.OBJ", "Body/Body.OBJ.provenance.json", "Body/Skin.PNG", "Body/b.mtl", "Body/n.png"}},
        {"an FBX its reader cannot parse names no companions",
         {{"hero.fbx", "Kaydara FBX Binary"}},
         "hero.fbx",
         {},
         {"hero", "hero/hero.fbx", "hero/hero.fbx.provenance.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.put(c.files);
        Result<std::vector<std::string>> refs = sidecars(f.source / c.model);
        ASSERT_TRUE(refs) << refs.error();
        EXPECT_EQ(*refs, c.references);

        Result<std::string> path = adopt_model(f.project, f.source / c.model, "assets/body");
        ASSERT_TRUE(path) << path.error();
        // The new folder takes the model's name without its extension and keeps its case: Body.OBJ
        // goes to Body/Body.OBJ.
        const std::string stem = fs::path(c.model).stem().string();
        EXPECT_EQ(*path, fmt::format("assets/body/{}/{}", stem, c.model));
        EXPECT_EQ(f.adopted(), c.adopted);
        for (const auto& [file, bytes] : c.files) {
            // Compares bytes only for files that arrived; a file that did not is already reported
            // by the listing above.
            if (fs::exists(f.project / "assets/body" / stem / file)) {
                EXPECT_EQ(read_file(f.project / "assets/body" / stem / file), bytes) << file;
            }
        }
    }
}

// A 1×1 RGBA image the body readers decode.
const std::string kPixel = testing::png(1, 1, 6, 8, std::string("\x10\x20\x30\xff", 4));

// An FBX is the one format here whose references come from parsing the body itself, so the fixture
// generates a real FBX for each case. Loading the adopted copy at the end proves that the list was
// complete: a texture that sidecars forgot would not be found from the new folder.
TEST(AdoptModel, AnFbxBringsTheTextureFilesItsBodyReads) {
    struct Case {
        const char* name;
        std::vector<ft::MaterialImage> images;
        // When false the fixture writes a body without a skin, which is loaded as a static body;
        // its textures have to be found all the same.
        bool skinned;
        std::vector<std::string> side_files;  // written beside the model
        std::vector<std::string> references;
    };
    // Given as the image's own bytes in one case. The other cases leave the bytes empty, so their
    // texture has to come from a file.
    const std::vector<std::uint8_t> embedded(kPixel.begin(), kPixel.end());
    // References come back normalised, sorted and without repeats: maps\skin.png turns into
    // maps/skin.png and is listed after maps/n.png although the material names it first, and t.png
    // with ./t.png gives the single entry t.png.
    const std::vector<Case> cases = {
        {"side texture", {{"t.png", {}}}, true, {"t.png"}, {"t.png"}},
        {"subfolder written with backslashes, and a normal map",
         {{"maps\\skin.png", {}}, {"maps/n.png", {}, "NormalMap"}},
         true,
         {"maps/skin.png", "maps/n.png"},
         {"maps/n.png", "maps/skin.png"}},
        {"the same file for two materials", {{"t.png", {}}, {"./t.png", {}}}, true, {"t.png"}, {"t.png"}},
        {"embedded texture", {{"e.png", embedded}}, true, {}, {}},
        {"body without a skin, loaded as a static body", {{"maps/t.png", {}}}, false, {"maps/t.png"}, {"maps/t.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.put({{"hero.fbx", ft::textured_body(c.images, c.skinned)}});
        // The files hold a real PNG rather than placeholder text because the body is loaded
        // further down, which decodes them.
        for (const std::string& file : c.side_files) write_file(f.source / file, kPixel);
        Result<std::vector<std::string>> refs = sidecars(f.source / "hero.fbx");
        ASSERT_TRUE(refs) << refs.error();
        EXPECT_EQ(*refs, c.references);

        Result<std::string> path = adopt_model(f.project, f.source / "hero.fbx", "assets/body");
        ASSERT_TRUE(path) << path.error();
        for (const std::string& file : c.side_files)
            EXPECT_EQ(read_file(f.project / "assets/body/hero" / file), kPixel) << file;

        // The adopted body loads from its new folder, its colour texture with it.
        Result<preview::PreviewCharacter> body = preview::load_body_file(f.project / *path);
        ASSERT_TRUE(body) << body.error();
        // Has to stop the test, since front() on an empty vector is undefined.
        ASSERT_FALSE(body->surfaces.empty());
        // For the embedded case no side file exists at all, so the colour texture can only have
        // come out of the FBX.
        EXPECT_TRUE(body->surfaces.front().albedo);
    }
}

// Compares the whole provenance file as text, so key order, indentation and the absence of a final
// newline are part of what is fixed. The model is the first entry under files and the companions
// follow in the order of sidecars, here body.mtl and then skin.png.
TEST(AdoptModel, ProvenanceRecordsSourceAndDigestsInOrder) {
    Fixture f;
    const std::string obj = "mtllib body.mtl\n";
    const std::string mtl = "map_Kd skin.png\n";
    f.put({{"body.obj", obj}, {"body.mtl", mtl}, {"skin.png", "png"}});
    Result<std::string> path = adopt_model(f.project, f.source / "body.obj", "assets/body");
    ASSERT_TRUE(path) << path.error();
    // Doubled braces stand for one brace in a fmt string. The digests are computed from the
    // strings that were written to the source, and the source path is the canonical one, so it
    // still matches when the scratch folder is reached through a link.
    const std::string expected = fmt::format(
        "{{\n"
        "  \"files\": [\n"
        "    {{\n      \"path\": \"body.obj\",\n      \"sha256\": \"{}\"\n    }},\n"
        "    {{\n      \"path\": \"body.mtl\",\n      \"sha256\": \"{}\"\n    }},\n"
        "    {{\n      \"path\": \"skin.png\",\n      \"sha256\": \"{}\"\n    }}\n"
        "  ],\n"
        "  \"format_version\": 1,\n"
        "  \"model\": \"body.obj\",\n"
        "  \"source\": \"{}\"\n"
        "}}",
        digest::sha256_hex(obj), digest::sha256_hex(mtl), digest::sha256_hex("png"),
        fs::canonical(f.source / "body.obj").string());
    // The first body is the target folder, the second is the folder named after body.obj.
    EXPECT_EQ(read_file(f.project / "assets/body/body/body.obj.provenance.json"), expected);
}

// The same source is adopted twice without a change in between: equal contents are not recognised
// as already present, and the second copy gets the next free name, counting from 2.
TEST(AdoptModel, AdoptingTwiceMakesASecondFolder) {
    Fixture f;
    f.put({{"hero.gltf", kDataBufferGltf}, {"tex a.png", "png"}});
    Result<std::string> first = adopt_model(f.project, f.source / "hero.gltf", "assets/body");
    Result<std::string> second = adopt_model(f.project, f.source / "hero.gltf", "assets/body");
    // Both results are checked before either is dereferenced below.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "assets/body/hero/hero.gltf");
    EXPECT_EQ(*second, "assets/body/hero-2/hero.gltf");
    // The companion is copied again too, since the second model looks for it in its own folder.
    EXPECT_TRUE(fs::exists(f.project / "assets/body/hero-2/tex a.png"));
}

// Each refusal must come before the first write. The shared FBX texture does exist on disk, so it
// is refused for where it lies and not for being absent. With several companions missing they are
// all named in sorted order: b.png is present, so a.png and hero.bin remain, although the glTF
// names hero.bin first.
TEST(AdoptModel, RefusesBeforeCopyingAnything) {
    struct Case {
        const char* name;
        Files files;
        const char* model;
        // Compared as a prefix, because a message such as "glTF JSON: " is followed by the
        // parser's own text.
        std::string message;
    };
    // The GLB strings contain zero bytes, so their length is passed explicitly. A GLB has a
    // 12-byte header and an 8-byte chunk header, so 19 bytes is one short of holding both. The
    // 22-byte cases have 2 bytes of JSON behind those 20: a chunk length of 2 fits exactly, while
    // 3 runs one byte past the end. The total length in the header is zero in all of them, and the
    // last case still gets as far as the JSON parser.
    const std::vector<Case> cases = {
        {"reference above the model folder",
         {{"body.obj", "mtllib body.mtl\n"}, {"body.mtl", "map_Kd ../shared/skin.png\n"}},
         "body.obj",
         outside("../shared/skin.png")},
        {"reference with a drive letter",
         {{"hero.gltf", R"({"images":[{"uri":"C:/x.png"}]})"}},
         "hero.gltf",
         outside("C:/x.png")},
        {"absolute MTL path is never read",
         {{"body.obj", "mtllib /dev/zero\n"}},
         "body.obj",
         outside("/dev/zero")},
        {"missing companions in set order",
         {{"hero.gltf", R"({"buffers":[{"uri":"hero.bin"}],"images":[{"uri":"b.png"},{"uri":"a.png"}]})"},
          {"b.png", "png"}},
         "hero.gltf",
         "bijbehorende bestanden ontbreken naast het model: a.png, hero.bin"},
        {"FBX texture above the model folder",
         {{"hero.fbx", ft::textured_body({{"../shared/t.png", {}}})}, {"../shared/t.png", "png"}},
         "hero.fbx",
         outside("../shared/t.png")},
        {"FBX texture missing beside the model",
         {{"hero.fbx", ft::textured_body({{"t.png", {}}, {"maps/n.png", {}, "NormalMap"}})}},
         "hero.fbx",
         "bijbehorende bestanden ontbreken naast het model: maps/n.png, t.png"},
        {"glTF that does not parse", {{"hero.gltf", "{"}}, "hero.gltf", "glTF JSON: "},
        {"GLB of 19 bytes", {{"hero.glb", std::string("glTF\2\0\0\0\0\0\0\0\0\0\0\0JSO", 19)}}, "hero.glb",
         "geen geldige GLB"},
        {"GLB with another magic", {{"hero.glb", std::string("glTf\2\0\0\0\0\0\0\0\2\0\0\0JSON{}", 22)}},
         "hero.glb", "geen geldige GLB"},
        {"GLB whose first chunk is not JSON", {{"hero.glb", std::string("glTF\2\0\0\0\0\0\0\0\2\0\0\0BIN\0{}", 22)}},
         "hero.glb", "geen geldige GLB"},
        {"GLB JSON chunk beyond the end", {{"hero.glb", std::string("glTF\2\0\0\0\0\0\0\0\3\0\0\0JSON{}", 22)}},
         "hero.glb", "GLB JSON-chunk afgekapt"},
        {"GLB JSON chunk that does not parse", {{"hero.glb", std::string("glTF\2\0\0\0\0\0\0\0\2\0\0\0JSON{]", 22)}},
         "hero.glb", "GLB JSON: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.put(c.files);
        Result<std::string> path = adopt_model(f.project, f.source / c.model, "assets/body");
        // error() is read next, so an unexpected success has to end the test here.
        ASSERT_FALSE(path);
        EXPECT_TRUE(path.error().starts_with(c.message)) << path.error();
        // Folders count in this listing, so even an empty staging folder would fail the case.
        EXPECT_TRUE(f.adopted().empty());
    }
}

// A model already below the project is used where it lies: the answer is its path relative to the
// project, and the target folder argument has no effect on it.
TEST(AdoptModel, ModelInsideTheProjectKeepsItsPlace) {
    Fixture f;
    write_file(f.project / "models/hero.gltf", kDataBufferGltf);
    write_file(f.project / "models/tex a.png", "png");
    Result<std::string> path = adopt_model(f.project, f.project / "models/hero.gltf", "assets/body");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, "models/hero.gltf");
    EXPECT_TRUE(f.adopted().empty());

    // Missing companions refuse it all the same.
    fs::remove(f.project / "models/tex a.png");
    // The companions are checked before the model is accepted in place, so being inside the
    // project does not excuse a missing texture.
    Result<std::string> refused = adopt_model(f.project, f.project / "models/hero.gltf", "assets/body");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "bijbehorende bestanden ontbreken naast het model: tex a.png");
}

// The target reads as assets/linked below the project but resolves to a folder beside it, so the
// check has to follow links instead of comparing path text. The three bytes of hero.fbx do not
// parse and therefore name no companions, which leaves the target as the only reason to refuse.
TEST(AdoptModel, TargetFolderLinkingOutOfTheProjectIsRefused) {
    Fixture f;
    f.put({{"hero.fbx", "fbx"}});
    fs::create_directories(f.dir / "elsewhere");
    fs::create_directory_symlink(f.dir / "elsewhere", f.project / "assets/linked");
    Result<std::string> path = adopt_model(f.project, f.source / "hero.fbx", "assets/linked");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "het bestand ligt buiten de projectmap");
    // Looks at the link's destination, where a copy written through the link would have ended up.
    EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));
}

// big.png exists and its reference is plain, so everything checked up front passes and the failure
// comes during copying. What was already copied by then has to be removed again.
TEST(AdoptModel, CopyFailingHalfwayLeavesNoFolder) {
    Fixture f;
    f.put({{"body.obj", "mtllib body.mtl\n"}, {"body.mtl", "map_Kd big.png\n"}});
    // A sparse file one byte above the limit: the model and the MTL are copied first.
    write_file(f.source / "big.png", "");
    fs::resize_file(f.source / "big.png", kMaxFileBytes + 1);
    // A folder named like a staging folder is neither reused nor removed.
    write_file(f.project / "assets/body/body.adopting/old.txt", "old");

    Result<std::string> path = adopt_model(f.project, f.source / "body.obj", "assets/body");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "big.png: geen gewoon bestand of te groot");
    // Exactly what was there before the call. The attempt could not stage in body.adopting, which
    // was taken, and its clean-up must not have touched that folder either.
    EXPECT_EQ(f.adopted(), (std::vector<std::string>{"body.adopting", "body.adopting/old.txt"}));
}

// stem() takes off only the last extension, so hero.adopting.obj gets the folder hero.adopting,
// which is also the name under which hero.obj would be staged.
TEST(AdoptModel, AModelFolderNamedLikeAStagingFolderIsKept) {
    Fixture f;
    f.put({{"hero.adopting.obj", "o a\n"}, {"hero.obj", "o b\n"}});
    Result<std::string> first = adopt_model(f.project, f.source / "hero.adopting.obj", "assets/body");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "assets/body/hero.adopting/hero.adopting.obj");
    Result<std::string> second = adopt_model(f.project, f.source / "hero.obj", "assets/body");
    ASSERT_TRUE(second) << second.error();
    // Gets hero-2 although no folder hero exists: a name is passed over when its staging name is
    // taken, too.
    EXPECT_EQ(*second, "assets/body/hero-2/hero.obj");
    // Read after the second adoption, to show that staging hero.obj did not overwrite or clear the
    // first model's folder.
    EXPECT_EQ(read_file(f.project / *first), "o a\n");
    EXPECT_EQ(read_file(f.project / *second), "o b\n");
}

// Repeats are skipped without ending the scan, as c/c.mtl comes after them and is still read.
// Neither PNG is written to disk: sidecars only lists what is named, and finding out what is
// missing is left to adopt_model.
TEST(AdoptModel, AnMtlNamedAgainAddsNothingNew) {
    Fixture f;
    // Named three times, by lines that differ only in their spacing.
    f.put({{"hero.obj", "mtllib a.mtl\nmtllib  a.mtl \nmtllib a.mtl\nmtllib c/c.mtl\n"},
           {"a.mtl", "map_Kd a.png\n"}, {"c/c.mtl", "map_Kd c.png\n"}});
    Result<std::vector<std::string>> refs = sidecars(f.source / "hero.obj");
    ASSERT_TRUE(refs) << refs.error();
    EXPECT_EQ(*refs, (std::vector<std::string>{"a.mtl", "a.png", "c/c.mtl", "c/c.png"}));
}

// Opening a FIFO for reading blocks until a writer appears, and /dev/zero never reaches an end. No
// writer ever comes here, so code that opened or read these like ordinary files would hang the
// test instead of failing it.
TEST(AdoptModel, HostileFilesEndAtOnce) {
    Fixture f;
    ASSERT_EQ(::mkfifo((f.source / "fifo.mtl").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((f.source / "fifo.gltf").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", f.source / "zero.mtl");
    f.put({{"fifo.obj", "mtllib fifo.mtl\n"}, {"zero.obj", "mtllib zero.mtl\n"}});

    // An MTL that is a FIFO or a device counts as unreadable, then as missing.
    for (const char* name : {"fifo", "zero"}) {
        SCOPED_TRACE(name);
        const std::string mtl = fmt::format("{}.mtl", name);
        Result<std::vector<std::string>> refs = sidecars(f.source / fmt::format("{}.obj", name));
        // An unreadable MTL is no error for sidecars. It is still listed, but it contributes no
        // textures, so the list holds the MTL alone.
        ASSERT_TRUE(refs) << refs.error();
        EXPECT_EQ(*refs, std::vector<std::string>{mtl});
        Result<std::string> path = adopt_model(f.project, f.source / fmt::format("{}.obj", name), "assets/body");
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), "bijbehorende bestanden ontbreken naast het model: " + mtl);
    }

    // A body model that is a FIFO is refused by the reader and by adoption.
    const std::string not_regular = (f.source / "fifo.gltf").string() + ": geen gewoon bestand of te groot";
    Result<std::vector<std::string>> refs = sidecars(f.source / "fifo.gltf");
    ASSERT_FALSE(refs);
    EXPECT_EQ(refs.error(), not_regular);
    EXPECT_EQ(read(f.source / "fifo.gltf").error(), not_regular);
    // The text differs from the reader's above: adopt_model turns down what is not a regular file
    // with its own message before the reader has a say.
    EXPECT_EQ(adopt_model(f.project, f.source / "fifo.gltf", "assets/body").error(), "kies een bestand");
    // Only the path in front is compared; the rest describes the error from the system.
    EXPECT_TRUE(read(f.source / "nothing.gltf").error().starts_with((f.source / "nothing.gltf").string() + ": "));
    EXPECT_TRUE(f.adopted().empty());
}

TEST(AdoptModel, FailuresOfTheFileSystemNameThePathTheyActedOn) {
    Fixture f;
    // A companion named like the provenance file takes its name in the
    // staging folder first.
    f.put({{"hero.obj", "mtllib hero.obj.provenance.json\n"}, {"hero.obj.provenance.json", "x"}});
    // The companion list is valid, so adoption proceeds and copies hero.obj.provenance.json like
    // any other companion. Writing the real provenance file then fails because it does not
    // overwrite an existing file.
    Result<std::string> path = adopt_model(f.project, f.source / "hero.obj", "assets/body");
    ASSERT_FALSE(path);
    // The path is the one inside the staging folder, where the write took place, and not the final
    // folder assets/body/hero.
    EXPECT_EQ(path.error(), (f.project / "assets/body/hero.adopting/hero.obj.provenance.json").string() +
                                ": File exists (os error 17)");

    // A model the user may not read; tried as a user, since root reads it anyway.
    f.put({{"locked.obj", "o a\n"}});
    ASSERT_EQ(::chmod((f.source / "locked.obj").c_str(), 0), 0);
    // The callback returns a string on every route: no privileges dropped, adopted after all, or
    // the error. A mismatch below therefore shows which of the three happened.
    const testing::ChildOutcome locked = testing::run_bounded([&]() -> std::string {
        if (!testing::drop_file_privileges()) return "could not drop the file privileges";
        Result<std::string> adopted = adopt_model(f.project, f.source / "locked.obj", "assets/body");
        return adopted ? "adopted " + *adopted : adopted.error();
    });
    // If a signal ended the child, there is no returned message to judge, so the signal is
    // reported first.
    ASSERT_TRUE(locked.exited) << "signal " << locked.signal;
    EXPECT_EQ(locked.message, (f.source / "locked.obj").string() + ": Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(f.project / "assets/body/locked.obj"));
}

// One byte over the limit is enough. Unlike the message for an oversized companion, this one does
// not name the file.
TEST(AdoptModel, ModelFileAboveTheLimitIsNotRead) {
    Fixture f;
    write_file(f.source / "big.obj", "");
    fs::resize_file(f.source / "big.obj", kMaxFileBytes + 1);
    EXPECT_EQ(sidecars(f.source / "big.obj").error(), "bestand te groot");
}

// Works on the text of the reference alone; none of these files exist.
TEST(CheckRelative, AcceptsOnlyPlainPathsBelowTheModel) {
    // A dot or an empty part is accepted in the middle of a path but not a dot at the start. A
    // part that is .. is refused wherever it stands, even in a/../x.png, which would resolve to a
    // file beside the model. A colon is refused anywhere, not only after a drive letter.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"skin.png", true},      {"textures/skin.png", true}, {"a/./b.png", true},  {"a//b.png", true},
        {"tex a.png", true},     {"", false},                 {"/abs.png", false},  {"C:/x.png", false},
        {"a:b.png", false},      {"../x.png", false},         {"a/../x.png", false}, {"./x.png", false},
        {"a/..", false},         {".", false},
    };
    for (const auto& [reference, plain] : cases) {
        Status verdict = check_relative(reference);
        EXPECT_EQ(static_cast<bool>(verdict), plain) << reference;
        if (!verdict) {
            // The reference has to come back unchanged in the message, the empty one included.
            EXPECT_EQ(verdict.error(), outside(reference));
        }
    }
}

// Unlike adopt_model this puts the file straight into the target folder, without a folder of its
// own, and the number goes in front of the extension: hero.fbx is taken, so the copy becomes
// hero-2.fbx.
TEST(AdoptFile, CopiesUnderAFreeNameOrKeepsAFileInsideTheProject) {
    Fixture f;
    write_file(f.source / "hero.fbx", "one");
    write_file(f.project / "assets/body/hero.fbx", "theirs");
    Result<std::string> copied = session::adopt_file(f.project, f.source / "hero.fbx", "assets/body");
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, "assets/body/hero-2.fbx");
    EXPECT_EQ(read_file(f.project / "assets/body/hero.fbx"), "theirs");
    EXPECT_EQ(read_file(f.project / "assets/body/hero-2.fbx"), "one");

    // Through a link into the project: the file's own place, nothing copied.
    fs::create_symlink(f.project / "assets", f.source / "link");
    // The path given starts in the source folder, but through the link it resolves to
    // assets/body/hero.fbx in the project, and that resolved place is what comes back.
    Result<std::string> inside = session::adopt_file(f.project, f.source / "link/body/hero.fbx", "assets/body");
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(*inside, "assets/body/hero.fbx");

    // A name with spaces around it is kept as it lies, so it names the file.
    write_file(f.project / " hero.glb ", "spaced");
    Result<std::string> spaced = session::adopt_file(f.project, f.project / " hero.glb ", "assets/body");
    // Trimming the spaces would yield a path that names no file, which the read at the end would
    // reveal.
    ASSERT_TRUE(spaced) << spaced.error();
    EXPECT_EQ(*spaced, " hero.glb ");
    EXPECT_EQ(read_file(f.project / *spaced), "spaced");

    // A folder is refused with the same text as a FIFO: only a regular file will do.
    EXPECT_EQ(session::adopt_file(f.project, f.source, "assets/body").error(), "kies een bestand");
    ASSERT_EQ(::mkfifo((f.source / "pipe.fbx").c_str(), 0600), 0);
    EXPECT_EQ(session::adopt_file(f.project, f.source / "pipe.fbx", "assets/body").error(), "kies een bestand");
    // The byte 0xff never occurs in valid UTF-8. The file itself exists and is regular, so its
    // name is the only ground for refusal. The hex escape ends at the dot, which is not a hex
    // digit.
    write_file(f.source / "bad\xff.fbx", "x");
    EXPECT_EQ(session::adopt_file(f.project, f.source / "bad\xff.fbx", "assets/body").error(),
              "de bestandsnaam is niet bruikbaar");
}

}  // namespace
}  // namespace vtr::adopt
