/*
 * Checks the project manifest from text to disk: parsing and writing the JSON, validating the
 * parsed values, and creating, opening and saving a project folder. Many checks compare the exact
 * Dutch message, so a changed word in an error fails here. The tests start from one sample project
 * and its expected text; the disk tests work in a temporary folder and compare what is left there
 * after a refusal as well as after a success. The fstat defined here stands in front of the C
 * library's for the whole test program, and passes results through unchanged except while a guard
 * object has armed it for one folder.
 */
#include "project/project.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "project/text.hpp"
#include "support/bounded_child.hpp"
#include "support/file_calls.hpp"
#include "support/interposed.hpp"
#include "support/read_only_mount.hpp"
#include "support/testdata.hpp"

// A folder that fstat reports with the inode number of another folder on
// another device: what two file systems show when each has a folder with
// the same number (the root of every ext4 file system is inode 2), which no
// test can otherwise make without mount privileges.
namespace vtr::testing {
namespace {

// Shared by the guard that fills it in and the fstat below that reads it. The plain fields are
// written before armed is set, so a thread that sees armed as true also sees the finished path and
// numbers. Changing them while armed is true would break that.
struct Impostor {
    std::atomic<bool> armed{false};
    std::string path;  // the folder, as /proc names a descriptor open on it
    dev_t device = 0;
    ino_t inode = 0;
};

// Built on first use and never deleted, so a call to fstat that comes after the static destructors
// have run still finds a live object.
Impostor& impostor() {
    static Impostor* one = new Impostor();  // threads of the C library may call in at exit
    return *one;
}

// While it lives, the folder at `folder` reports the inode number of
// `twin` and a device one past twin's.
class SameInodeOtherDevice {
public:
    // Reads the twin with stat, which the replacement below does not touch, so these are the
    // twin's real numbers. The folder is resolved with canonical because the path is later
    // compared with a descriptor's path, in which links are already followed. Both folders must
    // therefore exist when this runs.
    SameInodeOtherDevice(const std::filesystem::path& folder, const std::filesystem::path& twin) {
        struct stat st {};
        EXPECT_EQ(::stat(twin.c_str(), &st), 0);
        Impostor& i = impostor();
        i.path = std::filesystem::canonical(folder).string();
        i.device = st.st_dev + 1;
        i.inode = st.st_ino;
        // Set last: from here on fstat may read the other fields from any thread.
        i.armed = true;
    }
    // Clears only the flag; the old path and numbers stay behind unused until the next guard
    // overwrites them. Since the state is one shared object, two guards alive at once would
    // overwrite each other, and the first to go would disarm both.
    ~SameInodeOtherDevice() { impostor().armed = false; }
    SameInodeOtherDevice(const SameInodeOtherDevice&) = delete;
    SameInodeOtherDevice& operator=(const SameInodeOtherDevice&) = delete;
};

}  // namespace
}  // namespace vtr::testing

// Calls the real fstat first and then rewrites device and inode for the armed folder alone.
// Everything else in the process, the test framework included, gets the real answer. The noexcept
// matches how the C library declares the function to C++.
extern "C" int fstat(int fd, struct stat* st) noexcept {
    // Looked up once, on the first call, and kept for the later ones.
    static const auto next = vtr::testing::interposed::next_in_line<int (*)(int, struct stat*)>("fstat");
    const int rc = next(fd, st);
    vtr::testing::Impostor& i = vtr::testing::impostor();
    // The order matters: on a failed call st holds nothing to read, so rc is tested before the
    // mode. The path lookup comes last, so that it is made only for folders while a guard is
    // armed.
    if (rc == 0 && i.armed && S_ISDIR(st->st_mode) && vtr::testing::interposed::fd_path(fd) == i.path) {
        st->st_dev = i.device;
        st->st_ino = i.inode;
    }
    return rc;
}

namespace vtr {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// The project that kSampleText spells out; change one and the other must follow. Two render flags
// are set against what the parser fills in for missing keys: trim_body is false where the default
// is true, and semi_transparency_body is true where it is false. A writer or reader that dropped
// them would show up.
ProjectFile sample_project() {
    ProjectFile p;
    p.id = "vtd-1";
    p.name = "Demo";
    p.output_directory = "renders";
    p.render.target_width = 92;
    p.render.target_height = 128;
    p.render.fps = 8;
    p.render.trim_body = false;
    p.render.semi_transparency_body = true;
    return p;
}

// The exact bytes expected for sample_project(): two-space indent, keys in this order, null for
// absent models and one line feed after the last brace. It also serves as the good text that the
// damage test cuts and overwrites.
constexpr const char* kSampleText = R"({
  "format_version": 4,
  "id": "vtd-1",
  "name": "Demo",
  "male_model": null,
  "female_model": null,
  "equipment_presets": [],
  "output_directory": "renders",
  "render": {
    "target_width": 92,
    "target_height": 128,
    "fps": 8,
    "framing": [
      {
        "height_milli": 2600,
        "center_y_milli": 1000,
        "pivot_y_milli": null
      },
      {
        "height_milli": 2600,
        "center_y_milli": 1000,
        "pivot_y_milli": null
      }
    ],
    "depth_bits": 8,
    "depth_encoding": "gray",
    "trim_body": false,
    "trim_equipment": true,
    "semi_transparency_body": true
  }
}
)";

// Turns a validation result into a plain list: empty means the project passed. Each refusal is
// also checked to be of kind Invalid, so the tests that use this need to compare only the
// messages.
std::vector<std::string> shape_messages(const ProjectFile& p) {
    auto r = validate_shape(p);
    if (r) return {};
    EXPECT_EQ(r.error().kind, ProjectError::Kind::Invalid);
    return r.error().messages;
}

TEST(ProjectFileText, WrittenByteForByteAndReadBackEqual) {
    EXPECT_EQ(manifest_text(sample_project()), kSampleText);

    // A second project that fills what the sample leaves empty: a model, presets, the optional
    // framing values, and a name with outer spaces, a non-ASCII letter, quotes and a backslash,
    // which must survive escaping and reading back.
    ProjectFile full = sample_project();
    full.male_model = "assets/body/m.glb";
    full.equipment_presets = {"presets/hair.vte", "presets/a b.vte"};
    full.name = "  Zoë \"quoted\" \\ ";
    full.render.framing[1] = {1800, -200, 900, 4000};
    full.render.depth_bits = 16;
    full.render.depth_encoding = DepthEncoding::RgbPacked;
    // Reading back is compared with the whole struct, so a field that the writer forgets or the
    // reader ignores fails here as soon as its value differs from the default.
    for (const ProjectFile& p : {sample_project(), full}) {
        const std::string text = manifest_text(p);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text[text.size() - 2], '}');
        auto back = parse_manifest(text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, p);
    }
}

// The text says version 2 and leaves out both models and six render keys. It still parses, and the
// result carries version 4, so what is written afterwards is in the current form. The two framings
// each get height 2600 and centre 1000 with no optional values.
TEST(ProjectFileText, DefaultsForMissingRenderKeys) {
    auto p = parse_manifest(R"({"format_version": 2, "id": "a", "name": "b", "equipment_presets": [],
        "output_directory": "renders", "render": {"target_width": 1, "target_height": 2, "fps": 3}})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->format_version, 4u);
    EXPECT_FALSE(p->male_model);
    EXPECT_TRUE(p->render.trim_body);
    EXPECT_TRUE(p->render.trim_equipment);
    EXPECT_FALSE(p->render.semi_transparency_body);
    EXPECT_EQ(p->render.depth_bits, 8);
    EXPECT_EQ(p->render.depth_encoding, DepthEncoding::Gray);
    for (const CameraFraming& f : p->render.framing) EXPECT_EQ(f, (CameraFraming{2600, 1000, {}, {}}));
    // A model that was absent on reading is written as an explicit null, not left out.
    EXPECT_NE(manifest_text(*p).find("\"male_model\": null"), std::string::npos);
}

// Render settings may also come as an array, where position decides the field. The first text
// gives six of the nine elements: 10, 20 and 30 are width, height and fps, then come the two
// framings, the depth bits and the encoding. The three flags at the end fall back to their
// defaults.
TEST(ProjectFileText, RenderSettingsArrayForm) {
    const std::string head =
        R"({"format_version": 4, "id": "a", "name": "b", "equipment_presets": [], "output_directory": "r", "render": )";
    auto p = parse_manifest(head + R"([10, 20, 30, [[2600, 0], [1000, 5, 7]], 16, "rgb_bands"]})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->render.target_height, 20u);
    // The framing [1000, 5, 7] is read by position too: height, centre, pivot, and no fourth
    // value.
    EXPECT_EQ(p->render.framing[1], (CameraFraming{1000, 5, 7, {}}));
    EXPECT_EQ(p->render.depth_encoding, DepthEncoding::RgbBands);
    EXPECT_TRUE(p->render.trim_body);

    // Two elements stop before fps, which has no default, so the error gives the length found.
    auto too_short = parse_manifest(head + "[10, 20]}");
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().text(),
              "het projectbestand is geen geldige versie 4: invalid length 2, expected struct RenderSettings with 9 elements");
    // Ten elements is one more than the struct takes. An extra element is an error and is not
    // ignored; only the detail is compared here, without the sentence that text() puts around it.
    auto too_long = parse_manifest(head + "[10, 20, 30, [[2600, 0], [2600, 0]], 8, \"gray\", true, true, false, 1]}");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().detail, "invalid length 10, expected fewer elements in array");
}

// Each text breaks one rule, and the kind must tell the reasons apart: a version this build cannot
// read, a field it does not know, or text that does not fit. The version has to be a whole JSON
// number, so "4" in quotes, 4.0 and -1 are Parse errors, while 0 and 5 are readable numbers and
// give UnsupportedVersion.
TEST(ProjectFileText, ReadErrors) {
    // The other required fields, without braces and without format_version, so that each case can
    // put its own version, or none, in front.
    const std::string rest =
        R"("id": "a", "name": "b", "equipment_presets": [], "output_directory": "r", "render": {"target_width": 1, "target_height": 2, "fps": 3})";
    // An empty message means that only the kind is compared, for cases whose wording is not pinned
    // down here.
    struct Case { std::string text; ProjectError::Kind kind; std::string message; } cases[] = {
        {R"({"format_version": 5, )" + rest + "}", ProjectError::Kind::UnsupportedVersion,
         "dit project gebruikt format_version 5; deze build leest alleen versie 4"},
        {R"({"format_version": 0, )" + rest + "}", ProjectError::Kind::UnsupportedVersion,
         "dit project gebruikt format_version 0; deze build leest alleen versie 4"},
        {R"({"format_version": "4", )" + rest + "}", ProjectError::Kind::Parse,
         "het projectbestand is geen geldige versie 4: format_version moet een geheel getal zijn"},
        {R"({"format_version": 4.0, )" + rest + "}", ProjectError::Kind::Parse,
         "het projectbestand is geen geldige versie 4: format_version moet een geheel getal zijn"},
        {R"({"format_version": -1, )" + rest + "}", ProjectError::Kind::Parse,
         "het projectbestand is geen geldige versie 4: format_version moet een geheel getal zijn"},
        {"[4]", ProjectError::Kind::Parse, "het projectbestand is geen geldige versie 4: de wortel moet een object zijn"},
        {"{" + rest + "}", ProjectError::Kind::Parse, "het projectbestand is geen geldige versie 4: format_version ontbreekt"},
        {R"({"format_version": 4, "notes": 1, )" + rest + "}", ProjectError::Kind::UnknownField,
         "het projectbestand heeft een veld dat versie 4 niet kent (unknown field `notes`, expected one of "
         "`format_version`, `id`, `name`, `male_model`, `female_model`, `equipment_presets`, `output_directory`, "
         "`render`). Het bestand is niet herschreven."},
        {R"({"format_version": 4, "id": "a", "name": "b", "equipment_presets": [], "output_directory": "r", "render": {"target_width": 1, "target_height": 2, "fps": 3, "framing": [{"height_milli": 1, "center_y_milli": 1, "zoom": 2}, [1, 1]]}})",
         ProjectError::Kind::UnknownField, ""},
        {R"({"format_version": 4, "name": "b", "equipment_presets": [], "output_directory": "r"})",
         ProjectError::Kind::Parse, "het projectbestand is geen geldige versie 4: missing field `id`"},
        // Keys are taken in byte order: "id" sorts before "name".
        {R"({"format_version": 4, "name": 1, "id": 2, "equipment_presets": [], "output_directory": "r"})",
         ProjectError::Kind::Parse, "het projectbestand is geen geldige versie 4: invalid type: integer `2`, expected a string"},
        {"\xEF\xBB\xBF{\"format_version\": 4, " + rest + "}", ProjectError::Kind::Parse, ""},
        {"{\"format_version\": 4, " + rest + "} x", ProjectError::Kind::Parse, ""},
    };
    for (const auto& c : cases) {
        // The case text is printed on failure, since the cases have no names of their own.
        auto r = parse_manifest(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        if (!c.message.empty()) { EXPECT_EQ(r.error().text(), c.message); }
    }
}

// Two kinds of damage: every shorter prefix of the sample, and random bytes written over it. The
// second part makes no claim about which texts parse; it passes when parsing and the shape check
// both return.
TEST(ProjectFileText, DamagedTextIsRefusedNeverACrash) {
    const std::string text = kSampleText;
    // Starts at the empty string and ends one byte short of the full text. Of all these prefixes
    // only the longest, which lacks just the line feed, may parse.
    for (std::size_t n = 0; n < text.size(); ++n) {
        auto r = parse_manifest(text.substr(0, n));
        // Cutting only the final line feed leaves a complete document.
        EXPECT_EQ(r.ok(), n == text.size() - 1) << n;
    }
    // A fixed seed makes each run damage the same bytes, so a failure can be repeated. The
    // multiplication wraps modulo 2 to the power 32, as unsigned arithmetic does.
    std::uint32_t seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = text;
        for (int k = 0; k < 3; ++k) {
            // One step yields both choices: the remainder by the length picks the position and the
            // top eight bits give the new byte. Three such steps per round may hit the same
            // position twice, and a byte may be replaced by itself.
            seed = seed * 1664525u + 1013904223u;
            damaged[seed % damaged.size()] = static_cast<char>(seed >> 24);
        }
        auto r = parse_manifest(damaged);
        // Whatever still parses must also pass through the shape check safely.
        if (r) (void)validate_shape(*r);
    }
}

// Several messages are joined by a line feed, and an Io error puts its path in parentheses after
// the message. A path byte that is not valid UTF-8 becomes U+FFFD, so that an error's path can
// always be shown as text.
TEST(ProjectErrorText, EveryKind) {
    EXPECT_EQ(ProjectError::invalid({"a", "b"}).text(), "a\nb");
    EXPECT_EQ(io_error("/p/x.vtd", "kapot").text(), "kapot (/p/x.vtd)");
    EXPECT_EQ(io_error(fs::path("/p/\xFF.vtd"), "kapot").path, "/p/\uFFFD.vtd");
}

TEST(ProjectShape, ValidProjectPasses) { EXPECT_TRUE(shape_messages(sample_project()).empty()); }

// One call must report all problems, not stop at the first, and in a fixed order: the depth and
// framing checks come before the version, id and name, although the fields are set here in another
// order. The framing message has no index, so two bad frames give the same line twice.
TEST(ProjectShape, CollectsEveryProblemInOrder) {
    ProjectFile p = sample_project();
    p.render.depth_bits = 12;
    p.render.framing[0].height_milli = 5;
    p.render.framing[1].height_milli = 5;
    // The parser turned version 2 into 4, but a project in memory with any number but 4 is
    // refused: the shape check does no conversion.
    p.format_version = 3;
    p.id = "bad id";
    p.name = "  ";
    p.male_model = "character.vtd";
    p.output_directory = ".";
    p.render.target_width = 0;
    // One above the limit of 240.
    p.render.fps = 241;
    const std::string frame = "renderkader: hoogte 0.1–10 m, centrum/pivot -10–10 m, dieptebereik 0,1–19 m";
    EXPECT_EQ(shape_messages(p), (std::vector<std::string>{
                                     "depth_bits moet 8 of 16 zijn", frame, frame,
                                     "dit project gebruikt format_version 3; deze build leest alleen versie 4",
                                     "het project-id moet 1 tot 64 tekens zijn: letters, cijfers, '-' of '_'",
                                     "de projectnaam moet 1 tot 80 tekens zijn, zonder stuurtekens",
                                     "het mannelijke model mag niet character.vtd zijn",
                                     "uitvoermap: het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben",
                                     "breedte en hoogte moeten groter zijn dan 0",
                                     "fps mag hoogstens 240 zijn",
                                 }));
}

TEST(ProjectShape, TargetSizes) {
    // The estimate grows with width times height at 27648 bytes per pixel: 279 x 279 is 77841
    // pixels, so 2152147968 bytes, just over the limit of 2147483648, while 278 x 278 would stay
    // below it. At 5000 both the estimate and the 4096 limit per side are reported. For the
    // largest 32-bit sides the product no longer fits in 64 bits, and a message of its own
    // replaces the number.
    struct Case { std::uint32_t w, h; std::vector<std::string> messages; } cases[] = {
        {0, 0, {"breedte en hoogte moeten groter zijn dan 0"}},
        {256, 256, {}},
        {279, 279, {"de geschatte renderbuffer is 2152147968 bytes; het maximum in deze versie is 2147483648"}},
        {5000, 5000, {"de geschatte renderbuffer is 691200000000 bytes; het maximum in deze versie is 2147483648",
                      "breedte en hoogte mogen hoogstens 4096 zijn"}},
        {4294967295u, 4294967295u, {"breedte en hoogte lopen buiten de geheugenschatting van deze versie",
                                    "breedte en hoogte mogen hoogstens 4096 zijn"}},
    };
    for (const auto& c : cases) {
        ProjectFile p = sample_project();
        p.render.target_width = c.w;
        p.render.target_height = c.h;
        EXPECT_EQ(shape_messages(p), c.messages) << c.w;
    }
    ProjectFile p = sample_project();
    // Zero has its own message, separate from the one for more than 240.
    p.render.fps = 0;
    EXPECT_EQ(shape_messages(p), std::vector<std::string>{"fps moet groter zijn dan 0"});
}

// The limit of 80 counts UTF-8 bytes, not letters: 40 times é is 80 bytes and passes, 41 times is
// 82 and fails with that number in the message. A name of only spaces, or one with a control
// character, gets the general message; this includes U+0085, which takes two bytes in UTF-8.
TEST(ProjectShape, Names) {
    const std::string wrong = "de projectnaam moet 1 tot 80 tekens zijn, zonder stuurtekens";
    const auto too_long = [](int bytes) {
        return fmt::format("de projectnaam is te lang: {} bytes in UTF-8, hoogstens 80 (letters als é en ß tellen "
                           "voor 2 bytes)",
                           bytes);
    };
    // Appends a string and not a char, because a letter such as é is two bytes and does not fit in
    // one char.
    const auto repeated = [](const char* letter, int times) {
        std::string s;
        for (int i = 0; i < times; ++i) s += letter;
        return s;
    };
    struct Case { std::string name; std::vector<std::string> messages; } cases[] = {
        {std::string(80, 'a'), {}},
        {std::string(81, 'a'), {too_long(81)}},
        {repeated("é", 40), {}},
        {repeated("é", 41), {too_long(82)}},
        {repeated("ß", 45), {too_long(90)}},
        {"  Spaced  ", {}},
        {"   ", {wrong}},
        {"tab\tinside", {wrong}},
        {"c1\u0085x", {wrong}},
    };
    for (const auto& c : cases) {
        ProjectFile p = sample_project();
        p.name = c.name;
        EXPECT_EQ(shape_messages(p), c.messages) << c.name;
    }
    ProjectFile p = sample_project();
    // Outer spaces are allowed and are kept in the written text; the check does not trim the name
    // it is given.
    p.name = "  Spaced  ";
    EXPECT_NE(manifest_text(p).find("\"name\": \"  Spaced  \""), std::string::npos);
}

// The duplicate check looks at trimmed paths: ' presets/a.vte' is reported as not normalised and
// also as a double of 'presets/a.vte'. Whether the output folder holds a source is decided by
// whole path components, so 'assets' contains 'assets/x.vte', but 'assets/x' does not, and
// 'assets' does not contain 'assetsx/x.vte'.
TEST(ProjectShape, PresetsAndOutputDirectory) {
    struct Case { std::vector<std::string> presets; std::string output; std::vector<std::string> messages; } cases[] = {
        {{"presets/a.vte", " presets/a.vte"}, "renders",
         {"de preset ' presets/a.vte' is niet genormaliseerd", "de preset 'presets/a.vte' staat dubbel in het project"}},
        {{"presets/Body.vte"}, "renders",
         {"de presetnaam 'Body' moet kleine letters, cijfers, '-' of '_' zijn, zonder spaties"}},
        {{"presets/body.vte"}, "renders",
         {"een equipment-preset mag niet 'body' heten; dat is gereserveerd voor het lichaam"}},
        {{"presets/hair.old.vte"}, "renders", {}},
        {{"character.vtd"}, "renders", {"character.vtd is het projectbestand, geen preset"}},
        {{"../x.vte"}, "renders",
         {"preset '../x.vte': het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben"}},
        {{"assets/x.vte"}, "assets", {"de uitvoermap 'assets' mag de bron 'assets/x.vte' niet bevatten"}},
        {{"assets/x.vte"}, "assets/x", {}},
        {{"assetsx/x.vte"}, "assets", {}},
        {{}, "character.vtd", {"de uitvoermap mag niet het .vtd-bestand zijn"}},
        {{}, "renders ", {"de uitvoermap is niet genormaliseerd"}},
    };
    for (const auto& c : cases) {
        ProjectFile p = sample_project();
        p.equipment_presets = c.presets;
        p.output_directory = c.output;
        EXPECT_EQ(shape_messages(p), c.messages) << c.output;
    }
    ProjectFile many = sample_project();
    // Names p0 to p64 are 65 different valid paths, one over the limit, so the count is the only
    // thing left to complain about.
    for (int i = 0; i < 65; ++i) many.equipment_presets.push_back("presets/p" + std::to_string(i) + ".vte");
    EXPECT_EQ(shape_messages(many), std::vector<std::string>{"maximaal 64 equipmentpresets per project"});
}

// Both models are checked in one call and each message says which of the two it is about. A
// leading space makes a path not normalised even though trimming would make it valid.
TEST(ProjectShape, ModelPaths) {
    ProjectFile p = sample_project();
    p.male_model = " a.glb";
    p.female_model = "/abs.glb";
    EXPECT_EQ(shape_messages(p), (std::vector<std::string>{
                                     "het mannelijke model is niet genormaliseerd: ' a.glb'",
                                     "het vrouwelijke model: een absoluut pad hoort niet in het .vtd-bestand; kies "
                                     "een pad binnen de projectmap"}));
}

// The rule trims outer spaces and returns the trimmed path, or says why it refuses. A letter with
// a colon in front counts as absolute, as in 'c:', on every platform, but '1:/x' is an ordinary
// name. Empty, '.' and '..' segments are refused without being resolved, so 'a/../b' fails
// although it stays inside.
TEST(PortableRelative, TheOnePathRule) {
    const std::string outside = "het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben";
    const std::string absolute = "een absoluut pad hoort niet in het .vtd-bestand; kies een pad binnen de projectmap";
    // An empty error marks a path that must be accepted. The case with the zero byte passes its
    // length, 7, because a string built from the literal alone would end at that byte and read as
    // 'a/b'.
    struct Case { std::string in; std::string out; std::string error; } cases[] = {
        {"  assets/body/a.glb ", "assets/body/a.glb", ""},
        {"", "", "het pad is leeg"},
        {"   ", "", "het pad is leeg"},
        {"assets\\body.glb", "", "gebruik '/' in projectpaden"},
        {"/x", "", absolute},
        {"C:/x", "", absolute},
        {"c:", "", absolute},
        {"1:/x", "1:/x", ""},
        {"./a", "", outside},
        {"a/", "", outside},
        {"a//b", "", outside},
        {"a/../b", "", outside},
        {"..", "", outside},
        {std::string("a/b\0c/d", 7), "", "het pad bevat een leeg teken"},
        {"a b/c d.vte", "a b/c d.vte", ""},
        {"Ünïcode/ok", "Ünïcode/ok", ""},
    };
    for (const auto& c : cases) {
        auto r = portable_relative(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.in << ": " << r.error();
            EXPECT_EQ(*r, c.out);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), c.error) << c.in;
        }
    }
}

// ---- Writing ---------------------------------------------------------------

TEST(WriteManifest, ReplacesAtomicallyAndCleansUp) {
    TempDir dir;
    const fs::path file = dir / "character.vtd";
    write_file(file, "old");
    ASSERT_TRUE(write_manifest(file, sample_project()));
    EXPECT_EQ(read_file(file), kSampleText);
    // The new text is first written under this name beside the project file; after a save that
    // succeeded it must be gone.
    EXPECT_FALSE(fs::exists(dir / "character.vtd.tmp"));
}

TEST(WriteManifest, TheNewTextIsOnDiskBeforeItTakesTheName) {
    // A power cut right after the rename must find the new text under the
    // project's name, not an empty file: the temporary is synced first, also
    // when the name is a link and the file it leads to is replaced.
    TempDir dir;
    write_file(dir / "p" / "character.vtd", "old");
    write_file(dir / "shared" / "real.vtd", "old");
    fs::create_directories(dir / "q");
    fs::create_symlink(dir / "shared" / "real.vtd", dir / "q" / "character.vtd");
    // First the path handed to write_manifest, then the file the rename must land on. For the
    // linked project they differ: the name in q stays a link and the file in shared is replaced.
    const std::pair<fs::path, fs::path> cases[] = {
        {dir / "p" / "character.vtd", dir / "p" / "character.vtd"},
        {dir / "q" / "character.vtd", dir / "shared" / "real.vtd"},
    };
    for (const auto& [file, replaced] : cases) {
        SCOPED_TRACE(file);
        const fs::path& written = file;  // a lambda may not name a structured binding in clang 14
        // Runs the save and returns the file calls it made, in order, so the test can check the
        // sequence and not only the final content, which would look the same without a sync.
        const std::vector<testing::FileCall> calls =
            testing::record_file_calls([&] { EXPECT_TRUE(write_manifest(written, sample_project())); });
        EXPECT_TRUE(testing::synced_before_renamed_onto(calls, replaced));
    }
}

// A link already sits at the temporary's name. Opening that name in the plain way would follow it
// and overwrite victim.txt; the save must succeed and put the text in the project file while the
// linked file keeps its bytes.
TEST(WriteManifest, PlantedTemporaryLinkIsNotFollowed) {
    TempDir dir;
    const fs::path victim = dir / "victim.txt";
    write_file(victim, "precious");
    fs::create_directories(dir / "p");
    fs::create_symlink(victim, dir / "p" / "character.vtd.tmp");
    ASSERT_TRUE(write_manifest(dir / "p" / "character.vtd", sample_project()));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(dir / "p" / "character.vtd"), kSampleText);
}

// Three ways to fail at different steps: at the rename, when making the temporary, and before that
// because the folder is absent. In each case the caller gets an error, and whatever stood at the
// project's name is still there.
TEST(WriteManifest, FailuresLeaveTheOldFile) {
    TempDir dir;
    // The rename fails when the target is a non-empty folder.
    const fs::path target = dir / "character.vtd";
    // A file cannot be renamed onto a folder, so the text has already been written to the
    // temporary when the save fails. That is why the leftover temporary is looked for below.
    fs::create_directories(target / "inside");
    auto r = write_manifest(target, sample_project());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProjectError::Kind::Io);
    EXPECT_TRUE(r.error().message.rfind("opslaan is mislukt: ", 0) == 0) << r.error().text();
    EXPECT_NE(r.error().message.find("Het vorige bestand is blijven staan"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "character.vtd.tmp"));

    // The temporary file cannot be made: a folder sits at its name.
    const fs::path other = dir / "q" / "character.vtd";
    write_file(other, "old");
    // The folder at the temporary's name has something in it, so a plain remove of that name
    // cannot clear it either.
    fs::create_directories(dir / "q" / "character.vtd.tmp" / "x");
    auto r2 = write_manifest(other, sample_project());
    ASSERT_FALSE(r2);
    // The error points at the temporary, the file that could not be made, and not at the project
    // file.
    EXPECT_EQ(r2.error().path, (dir / "q" / "character.vtd.tmp").string());
    EXPECT_EQ(r2.error().message,
              "het tijdelijke bestand kon niet worden gemaakt: File exists (os error 17). Er is "
              "niets opgeslagen");
    EXPECT_EQ(read_file(other), "old");

    // A folder that does not exist.
    auto r3 = write_manifest(dir / "missing" / "character.vtd", sample_project());
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().message, "No such file or directory (os error 2)");
}

// Follows links, so for a linked file it gives the mode of the file itself. The mask drops the
// file type and keeps the permission bits with setuid, setgid and sticky. If stat fails the test
// fails and the result is 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A rename replaces whatever has the target's name, and the new file brings its own mode. So the
// save has to find the real file behind a link and carry the old mode over; otherwise the link
// would turn into a file, or a private project would become readable to others.
TEST(WriteManifest, WritesThroughALinkAndKeepsTheFilesMode) {
    TempDir dir;
    // A project file that links to one elsewhere: the linked file gets the
    // content and the link stays.
    write_file(dir / "shared" / "real.vtd", "old");
    fs::create_directories(dir / "p");
    fs::create_symlink(dir / "shared" / "real.vtd", dir / "p" / "character.vtd");
    ASSERT_TRUE(write_manifest(dir / "p" / "character.vtd", sample_project()));
    EXPECT_TRUE(fs::is_symlink(dir / "p" / "character.vtd"));
    EXPECT_EQ(read_file(dir / "shared" / "real.vtd"), kSampleText);
    EXPECT_FALSE(fs::exists(dir / "shared" / "real.vtd.tmp"));
    // Asks for the status of the name itself, since exists on the path would follow a link and
    // miss one that leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p" / "character.vtd.tmp")));

    // A file only its owner may read keeps that after a save.
    const fs::path own = dir / "q" / "character.vtd";
    write_file(own, "old");
    ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
    ASSERT_TRUE(write_manifest(own, sample_project()));
    EXPECT_EQ(read_file(own), kSampleText);
    EXPECT_EQ(mode_of(own), 0600u);

    // A link that leads nowhere is not written through.
    fs::create_directories(dir / "r");
    fs::create_symlink(dir / "gone" / "real.vtd", dir / "r" / "character.vtd");
    // The file behind the link does not exist, and neither does its folder. The save must refuse
    // and must not create either of them.
    auto dangling = write_manifest(dir / "r" / "character.vtd", sample_project());
    ASSERT_FALSE(dangling);
    EXPECT_TRUE(dangling.error().message.starts_with("de koppeling van het projectbestand wijst nergens heen"))
        << dangling.error().text();
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

// An optional third argument to write_manifest names the file that the project was read from. A
// save through a link goes ahead only when the file found there now has both the same device and
// the same inode.
TEST(WriteManifest, ALinkIsWrittenThroughOnlyToTheFileReadFromByDeviceAndInode) {
    // Another file with the same inode number on another device is another
    // file: a save through the link must not replace it.
    TempDir dir;
    const fs::path real = dir / "shared" / "real.vtd", link = dir / "p" / "character.vtd";
    write_file(real, "old");
    fs::create_directories(dir / "p");
    fs::create_symlink(real, link);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    const FileIdentity read{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    const std::string refused = "het projectbestand is nu een koppeling naar een ander bestand (" + real.string() +
                                "); er is niets opgeslagen (" + link.string() + ")";
    // The two refusals come first and leave the file as it was, so the identity taken above still
    // holds for the last case. That one does replace the file, so it has to be last: a case after
    // it would find neither the old content nor, as a rule, the old inode.
    const std::pair<FileIdentity, std::string> cases[] = {
        {FileIdentity{read.device + 1, read.inode}, refused},
        {FileIdentity{read.device, read.inode + 1}, refused},
        {read, ""},
    };
    for (const auto& [identity, message] : cases) {
        SCOPED_TRACE(message);
        auto written = write_manifest(link, sample_project(), identity);
        // An empty string stands for a save that succeeded, so one comparison covers both
        // outcomes.
        EXPECT_EQ(written ? std::string() : written.error().text(), message);
        EXPECT_EQ(read_file(real), message.empty() ? kSampleText : "old");
    }
}

// On a read-only file system the file's own bits are not what stops the
// save: advising to make the file writable would send the user the wrong
// way. The stand-ins give the calls EROFS wherever the tests run; the real
// mount, where the system allows one, shows that it is that very error.
std::string read_only_refusal(const fs::path& file) {
    return "het projectbestand staat op een alleen-lezen bestandssysteem en is niet gewijzigd; er is niets "
           "opgeslagen (" +
           file.string() + ")";
}

TEST(WriteManifest, OnAReadOnlyFileSystemTheFileSystemIsNamedNotTheFile) {
    // With mode 0444 both reasons to refuse apply at once; the file system must still be the one
    // that is named.
    for (const mode_t mode : {mode_t{0644}, mode_t{0444}}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const fs::path file = dir / "p" / "character.vtd";
        write_file(file, "old");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        std::string message;
        {
            // Lives only in this inner block, so the folder is writable again before the file is
            // read back and the temporary folder is cleaned up. The message is carried out of the
            // block for that reason.
            const testing::ReadOnlyFolder read_only(dir / "p");
            auto written = write_manifest(file, sample_project());
            message = written ? std::string("saved") : written.error().text();
        }
        EXPECT_EQ(message, read_only_refusal(file));
        EXPECT_EQ(read_file(file), "old");
    }
}

// The same check with a real read-only mount. The mount is made in a child process, which hands
// back one line of text: the save's message, 'saved', or the reason why no mount could be made,
// marked with kNoMount.
TEST(WriteManifest, OnAReadOnlyMountTheFileSystemIsNamedNotTheFile) {
    TempDir dir;
    const fs::path file = dir / "p" / "character.vtd";
    write_file(file, "old");
    const testing::ChildOutcome outcome = testing::run_bounded([&] {
        if (std::string why = testing::mount_read_only(dir / "p"); !why.empty()) return testing::kNoMount + why;
        auto written = write_manifest(file, sample_project());
        return written ? std::string("saved") : written.error().text();
    });
    // Checked before the message is read: a child that did not end by itself has not given an
    // answer to compare.
    ASSERT_TRUE(outcome.exited);
    // A system that does not allow the mount skips the test; it proves nothing either way.
    if (outcome.message.starts_with(testing::kNoMount)) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.message, read_only_refusal(file));
    EXPECT_EQ(read_file(file), "old");
}

TEST(WriteManifest, AReadOnlyProjectFileIsRefusedAndLeftAsItIs) {
    // The user made it read-only to keep it; replacing it by a rename would
    // step over that, so a save says why it did not write.
    TempDir dir;
    const fs::path file = dir / "p" / "character.vtd";
    write_file(file, "old");
    // A rename needs write permission on the folder, not on the file, so the system alone would
    // not stop the save. The refusal must come from write_manifest looking at the file's mode.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    auto r = write_manifest(file, sample_project());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "het projectbestand is alleen-lezen en is niet gewijzigd; maak het schrijfbaar om "
                                "op te slaan (" + file.string() + ")");
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(mode_of(file), 0444u);
    EXPECT_FALSE(fs::exists(dir / "p" / "character.vtd.tmp"));
}

// The name alone is 4 MiB, so the text with its other fields goes over the limit. The size message
// comes back, not the one about long names, and no file is made.
TEST(WriteManifest, RefusesOversizedText) {
    TempDir dir;
    ProjectFile p = sample_project();
    p.name = std::string(4 * 1024 * 1024, 'x');
    auto r = write_manifest(dir / "character.vtd", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "projectmanifest groter dan 4 MiB");
    EXPECT_FALSE(fs::exists(dir / "character.vtd"));
}

// ---- Project folder --------------------------------------------------------

TEST(CreateProject, MakesFoldersAndADefaultFile) {
    // The new project is opened again from disk and compared, so this also covers that what
    // create_project returns is what it wrote, and that a fresh project opens without any warning.
    TempDir dir;
    auto opened = create_project(dir / "proj", "Mijn project");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->path, dir / "proj" / "character.vtd");
    for (const char* sub : {"assets/body", "assets/equipment", "presets", "cache", "renders"})
        EXPECT_TRUE(fs::is_directory(dir / "proj" / sub)) << sub;
    // True only when the id starts with 'vtd-'.
    EXPECT_EQ(opened->project.id.rfind("vtd-", 0), 0u);
    // A new project starts with these two flags the other way round from what the parser gives for
    // missing keys. They are therefore set on creation, and do not come from the parser's
    // defaults.
    EXPECT_FALSE(opened->project.render.trim_body);
    EXPECT_TRUE(opened->project.render.semi_transparency_body);

    auto reopened = open_project(opened->path);
    ASSERT_TRUE(reopened) << reopened.error().text();
    EXPECT_TRUE(reopened->disk_issues.empty());
    EXPECT_EQ(reopened->project, opened->project);

    // The folder may exist, but a character.vtd in it is never overwritten, whatever name is asked
    // for.
    auto again = create_project(dir / "proj", "Nog een");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "er staat al een character.vtd; open dat project in plaats van het te overschrijven (" +
                                        (dir / "proj" / "character.vtd").string() + ")");
}

TEST(CreateProject, Refusals) {
    TempDir dir;
    write_file(dir / "file", "x");
    EXPECT_EQ(create_project(dir / "file", "a").error().message, "de projectmap is een bestand");

    fs::create_directories(dir / "empty");
    // An existing folder without a project file is accepted.
    EXPECT_TRUE(create_project(dir / "empty", "a"));

    // A refused name is found before anything is made.
    auto long_name = create_project(dir / "long" / "deeper", std::string(81, 'a'));
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().text(),
              "de projectnaam is te lang: 81 bytes in UTF-8, hoogstens 80 (letters als é en ß tellen voor 2 bytes)");
    EXPECT_FALSE(fs::exists(dir / "long"));

    // A later failure takes back the folders it made and keeps what was there.
    write_file(dir / "taken" / "cache", "mine");
    auto blocked = create_project(dir / "taken", "a");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().path, (dir / "taken" / "cache").string());
    std::vector<fs::path> left;
    for (const auto& e : fs::recursive_directory_iterator(dir / "taken")) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{dir / "taken" / "cache"});
    EXPECT_EQ(read_file(dir / "taken" / "cache"), "mine");
}

TEST(OpenProject, Refusals) {
    TempDir dir;
    ASSERT_TRUE(create_project(dir / "p", "x"));
    // The extension is compared with its case and before the disk is looked at: 'project.VTD' does
    // not exist either, yet the message is about the extension and not about a missing file.
    struct Case { fs::path path; std::string message; } cases[] = {
        {dir / "p" / "project.VTD", "kies een .vtd-bestand"},
        {dir / "p" / "character", "kies een .vtd-bestand"},
        {dir / "p" / "nothing.vtd", "openen is mislukt: No such file or directory (os error 2). Er is niets gewijzigd"},
    };
    // A folder with the right extension passes the name check and is refused only because it is
    // not a regular file.
    fs::create_directories(dir / "x.vtd");
    for (const auto& c : cases) EXPECT_EQ(open_project(c.path).error().message, c.message) << c.path;
    EXPECT_EQ(open_project(dir / "x.vtd").error().message, "kies een regulier .vtd-bestand");

    // A link to a regular file may be opened, also under another name than character.vtd.
    fs::create_symlink(dir / "p" / "character.vtd", dir / "link.vtd");
    EXPECT_TRUE(open_project(dir / "link.vtd"));

    // Text that is not valid UTF-8 is reported as Io and not as Parse.
    write_file(dir / "bad.vtd", "{\"name\": \"\xFF\"}");
    EXPECT_EQ(open_project(dir / "bad.vtd").error().kind, ProjectError::Kind::Io);
}

TEST(OpenProject, MessagesQuoteOnlyAnExcerptOfAHugeValue) {
    // A damaged or hostile project file of a few MiB: one value as long as
    // the file would make a message no status line can hold.
    const std::string huge(3 << 20, 'a');
    const std::string digits = "1" + std::string(3 << 20, '0');
    // Takes the sample text and replaces the value of one key: all that stands between the key
    // with its colon and the next comma with a line feed. For fps that is just the 8. The key must
    // be in the sample, with its value on one line and another key after it, since the search
    // results are used unchecked.
    const auto with = [](std::string_view key, std::string_view value) {
        std::string text = manifest_text(sample_project());
        const std::string from = fmt::format("\"{}\": ", key);
        const std::size_t at = text.find(from) + from.size();
        text.replace(at, text.find(",\n", at) - at, value);
        return text;
    };
    const struct {
        const char* what;
        std::string text;
        std::string_view quoted;  // the message's text around the cut value
    } cases[] = {
        {"a number no float holds", with("fps", digits), "parsing '1000"},
        {"a preset path not normalised", with("equipment_presets", "[\" " + huge + ".vte\"]"), "de preset ' aaa"},
        {"a preset path that leaves the folder", with("equipment_presets", "[\"../" + huge + ".vte\"]"),
         "preset '../aaa"},
        {"an output folder that does not exist", with("output_directory", "\"" + huge + "\""), "de uitvoermap 'aaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "p.vtd", c.text);
        ProjectResult<OpenedProject> opened = open_project(dir / "p.vtd");
        // An output folder that is missing does not stop the open and shows up as a disk issue;
        // the other cases fail and give an error. Both are gathered in one list, so the same
        // checks apply.
        const std::vector<std::string> shown = opened ? opened->disk_issues
                                                      : std::vector<std::string>{opened.error().text()};
        ASSERT_FALSE(shown.empty());
        for (const std::string& message : shown) {
            // The printed part is cut as well, or a failing check would put megabytes in the test
            // log.
            EXPECT_LT(message.size(), 1024u) << message.substr(0, 1024);
            EXPECT_NE(message.find(c.quoted), std::string::npos) << message.substr(0, 1024);
            EXPECT_NE(message.find("…"), std::string::npos) << message.substr(0, 1024);
        }
    }
}

TEST(OpenProject, SizeLimitIsExact) {
    TempDir dir;
    // Pads the sample with spaces to exactly 4194304 bytes, which must still open because white
    // space after the document is allowed. One more space, and the size alone refuses it.
    std::string text = manifest_text(sample_project());
    text.back() = ' ';
    text.resize(4 * 1024 * 1024, ' ');
    write_file(dir / "at.vtd", text);
    auto at = open_project(dir / "at.vtd");
    EXPECT_TRUE(at) << at.error().text();
    write_file(dir / "over.vtd", text + " ");
    EXPECT_EQ(open_project(dir / "over.vtd").error().message, "projectmanifest groter dan 4 MiB");
}

// Opening only warns about files and folders that are missing or misplaced, so a damaged project
// can still be looked at and mended. Saving refuses for the same problems, with one exception: an
// output folder that does not exist yet is simply made.
TEST(OpenProject, DiskWarningsAndSaving) {
    TempDir dir;
    auto opened = create_project(dir / "p", "x");
    ASSERT_TRUE(opened);
    const fs::path folder = dir / "p";
    write_file(folder / "assets/body/m.glb", "glb");
    write_file(dir / "outside.vte", "x");
    fs::create_symlink(dir / "outside.vte", folder / "presets/escape.vte");
    opened->project.male_model = "assets/body/m.glb";
    opened->project.female_model = "assets/body/gone.glb";
    opened->project.equipment_presets = {"presets/escape.vte"};
    fs::remove(folder / "renders");
    // Written straight to disk, since save_project would refuse a project in this state.
    write_file(opened->path, manifest_text(opened->project));

    auto reopened = open_project(opened->path);
    ASSERT_TRUE(reopened) << reopened.error().text();
    // The order is fixed: models, then presets, then the output folder.
    EXPECT_EQ(reopened->disk_issues, (std::vector<std::string>{
                                         "het bestand ontbreekt in de projectmap: assets/body/gone.glb",
                                         "het pad 'presets/escape.vte' wijst buiten de projectmap",
                                         "de uitvoermap 'renders' bestaat nog niet"}));

    // Kept to show that a refused save leaves the file byte for byte as it was.
    const std::string before = read_file(opened->path);
    auto saved = save_project(*reopened);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "het bestand ontbreekt in de projectmap: assets/body/gone.glb\n"
                                    "het pad 'presets/escape.vte' wijst buiten de projectmap");
    EXPECT_EQ(read_file(opened->path), before);

    // Entries the editor keeps excuse only preset files that are missing: a
    // missing model and a preset link that leaves the folder are still refused.
    const std::vector<std::string> kept = {"assets/body/gone.glb", "presets/escape.vte", "presets/gone.vte"};
    // Of the three kept entries only this one is both a preset and merely missing, so it is the
    // one that drops out of the messages.
    reopened->project.equipment_presets.push_back("presets/gone.vte");
    EXPECT_EQ(save_project(*reopened, kept).error().text(),
              "het bestand ontbreekt in de projectmap: assets/body/gone.glb\n"
              "het pad 'presets/escape.vte' wijst buiten de projectmap");
    reopened->project.equipment_presets = {"presets/gone.vte"};
    reopened->project.female_model.reset();
    // The same project without the kept list is refused, which shows that the list, and not some
    // other change, lets the save below through.
    EXPECT_EQ(save_project(*reopened).error().text(), "het bestand ontbreekt in de projectmap: presets/gone.vte");
    EXPECT_EQ(read_file(opened->path), before);
    ASSERT_TRUE(save_project(*reopened, kept));
    EXPECT_EQ(read_file(opened->path), manifest_text(reopened->project));
    fs::remove(folder / "renders");

    // With the problems gone, saving creates the output folder and writes.
    reopened->project.female_model.reset();
    reopened->project.equipment_presets.clear();
    // The folder was removed above, so it can only be there again because this save made it.
    ASSERT_TRUE(save_project(*reopened));
    EXPECT_TRUE(fs::is_directory(folder / "renders"));
    EXPECT_EQ(read_file(opened->path), manifest_text(reopened->project));

    // An output folder that is a file: a warning on open, a refusal on save.
    fs::remove(folder / "renders");
    write_file(folder / "renders", "x");
    auto third = open_project(opened->path);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->disk_issues, std::vector<std::string>{"de uitvoermap 'renders' is een bestand"});
    EXPECT_EQ(save_project(*third).error().text(), "de uitvoermap 'renders' is een bestand");
}

// Following such a link would put rendered files in a folder that is not the project's. The same
// message must appear at each of the three places that look at the output folder: a warning when
// opening, an error when saving and an error when preparing a render.
TEST(OutputFolder, OneThatLinksOutOfTheProjectIsRefusedAtOpenSaveAndRender) {
    struct Case {
        const char* what;
        const char* output;
        // Links the project folder P to the folder O that the user keeps elsewhere.
        std::function<void(const fs::path& p, const fs::path& o)> link;
        const char* message;
    } cases[] = {
        {"renders links out", "renders",
         [](const fs::path& p, const fs::path& o) {
             fs::remove(p / "renders");
             fs::create_directory_symlink(o, p / "renders");
         },
         "de uitvoermap 'renders' wijst buiten de projectmap"},
        {"a folder to be made below a link out", "rlink/sub",
         [](const fs::path& p, const fs::path& o) { fs::create_directory_symlink(o, p / "rlink"); },
         "de uitvoermap 'rlink/sub' wijst buiten de projectmap"},
        {"renders links back to the project folder", "renders",
         [](const fs::path& p, const fs::path&) {
             fs::remove(p / "renders");
             fs::create_directory_symlink(p, p / "renders");
         },
         "de uitvoermap moet een submap zijn, niet de projectmap zelf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto created = create_project(dir / "p", "x");
        ASSERT_TRUE(created) << created.error().text();
        const fs::path mine = dir / "mine";
        // Stands for the user's own work outside the project; it must still have its content after
        // the refusals.
        write_file(mine / "male-body-atlas" / "sprite.png", "my sprite");
        c.link(dir / "p", mine);
        created->project.output_directory = c.output;
        // Written without save_project, which would refuse this output folder before it got into
        // the file.
        write_file(created->path, manifest_text(created->project));

        auto opened = open_project(created->path);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->disk_issues, std::vector<std::string>{c.message});
        auto saved = save_project(*opened);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), c.message);
        // What a render checks before it starts.
        auto prepared = prepare_output_dir(dir / "p", c.output);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().text(), c.message);

        EXPECT_EQ(read_file(mine / "male-body-atlas" / "sprite.png"), "my sprite");
        EXPECT_FALSE(fs::exists(mine / "sub"));
    }

    // A link that stays inside the project is an output folder like any other.
    TempDir dir;
    auto created = create_project(dir / "p", "x");
    ASSERT_TRUE(created);
    fs::create_directories(dir / "p" / "data" / "renders");
    fs::remove(dir / "p" / "renders");
    // Where the link ends decides, not that it is a link: this target lies below the project
    // folder, so opening, saving and the warnings treat it as usual.
    fs::create_directory_symlink(dir / "p" / "data" / "renders", dir / "p" / "renders");
    auto opened = open_project(created->path);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->disk_issues.empty());
    EXPECT_TRUE(save_project(*opened));
}

// Every file below `folder` with its bytes, every folder and link by kind,
// links not followed.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // The iterator does not go into linked folders by default, so a link that leads out of the
    // folder, or back into it, adds one entry and no more.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(e.path(), folder).string();
        // Asked first, because is_directory follows the link and would call a link to a folder a
        // folder.
        if (e.is_symlink())
            out[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            out[name] = "<folder>";
        else
            out[name] = read_file(e.path());
    }
    return out;
}

// An open project remembers which folder it came from, and a save compares that with the folder
// now found at the path. If it went by the path alone, the changed project would be written over
// another one. Both folders are compared as a whole, before and after.
TEST(SaveProject, AnotherFolderInTheProjectsPlaceGetsNothing) {
    // A file manager renames the open project's folder away and gives its
    // name to another project made from the same template, or the name
    // becomes a link to that other project.
    const auto replaced = [](const fs::path& p) {
        return "de projectmap is vervangen door een andere map sinds het project geopend is; er is niets opgeslagen (" +
               p.string() + ")";
    };
    // A swap may leave a stand-in that lives while the project is saved.
    using Twin = std::unique_ptr<testing::SameInodeOtherDevice>;
    struct Case {
        const char* what;
        std::function<Twin(const fs::path& p, const fs::path& q)> swap;
        std::function<std::string(const fs::path& p)> message;
    };
    const Case cases[] = {
        {"another project renamed into its place",
         [](const fs::path& p, const fs::path& q) {
             fs::rename(p, p.string() + "-away");
             fs::rename(q, p);
             return Twin();
         },
         replaced},
        {"its name made a link to another project",
         [](const fs::path& p, const fs::path& q) {
             fs::rename(p, p.string() + "-away");
             fs::create_directory_symlink(q, p);
             return Twin();
         },
         replaced},
        // The same inode number on another file system (the root of every
        // ext4 file system is inode 2) is another folder all the same.
        {"another project in its place with its inode number on another device",
         [](const fs::path& p, const fs::path& q) {
             fs::rename(p, p.string() + "-away");
             fs::rename(q, p);
             // Made after the renames, since it resolves p and reads the numbers of the folder
             // moved away. The folder now at p then shows the inode that the opened project had
             // and a device one higher, so a check on the inode alone would take it for the right
             // one.
             return std::make_unique<testing::SameInodeOtherDevice>(p, p.string() + "-away");
         },
         replaced},
        {"renamed away with nothing in its place",
         [](const fs::path& p, const fs::path&) {
             fs::rename(p, p.string() + "-away");
             return Twin();
         },
         [](const fs::path& p) {
             return "de projectmap is niet bereikbaar: No such file or directory (os error 2). Er is niets "
                    "opgeslagen (" +
                    p.string() + ")";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path p = dir / "p", q = dir / "q";
        ASSERT_TRUE(create_project(q, "Ander"));
        // Removed from both projects so that a save which got as far as making the output folder
        // in either would show up in the comparison below.
        fs::remove_all(q / "renders");
        auto opened = create_project(p, "Eigen");
        ASSERT_TRUE(opened);
        fs::remove_all(p / "renders");
        opened->project.name = "Gewijzigd";
        const auto p_before = contents(p), q_before = contents(q);

        // Kept in a variable until the end of the round; a temporary would be destroyed at once
        // and the save would see the real numbers.
        const Twin twin = c.swap(p, q);
        auto saved = save_project(*opened);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), c.message(p));
        EXPECT_EQ(contents(dir / "p-away"), p_before);
        // Where q was renamed to p, its files are now found at p. In the other two cases q is
        // still at its own path, behind a link or untouched.
        EXPECT_EQ(contents(fs::exists(q) ? q : p), q_before);
    }

    // A project opened through a linked folder is saved where the link leads.
    TempDir dir;
    // The reverse case: the path runs through a link from the start and still leads to the same
    // folder when saving, so this must not count as a replaced folder.
    ASSERT_TRUE(create_project(dir / "p", "Eigen"));
    fs::create_directory_symlink(dir / "p", dir / "link");
    auto opened = open_project(dir / "link" / "character.vtd");
    ASSERT_TRUE(opened);
    opened->project.name = "Gewijzigd";
    ASSERT_TRUE(save_project(*opened));
    EXPECT_EQ(open_project(dir / "p" / "character.vtd")->project.name, "Gewijzigd");
}

// The path must lead to a file inside the folder after links are followed. A link that ends inside
// is fine. A folder is not a file and gets the same message as one that is missing.
TEST(RequireFileInside, FoldersAndLinks) {
    TempDir dir;
    fs::create_directories(dir / "p" / "sub");
    write_file(dir / "p" / "in.glb", "x");
    fs::create_symlink(dir / "p" / "in.glb", dir / "p" / "sub" / "link.glb");
    EXPECT_TRUE(require_file_inside(dir / "p", "in.glb"));
    EXPECT_TRUE(require_file_inside(dir / "p", "sub/link.glb"));
    EXPECT_EQ(require_file_inside(dir / "p", "sub").error().text(), "het bestand ontbreekt in de projectmap: sub");
    // A sibling whose name extends the project's is outside.
    write_file(dir / "pq" / "x.glb", "x");
    // Comparing the two paths as plain text would accept this, since '/pq' begins with '/p'; the
    // comparison has to go by components.
    fs::create_symlink(dir / "pq" / "x.glb", dir / "p" / "sib.glb");
    EXPECT_EQ(require_file_inside(dir / "p", "sib.glb").error().text(), "het pad 'sib.glb' wijst buiten de projectmap");
}

// Compares the paths component by component without looking at the disk. Nothing is resolved, so
// '/p/../q/x' counts as inside '/p' because it starts with it. A trailing or double slash makes no
// difference, and a folder counts as inside itself.
TEST(EnsureLexicallyInside, ComponentRules) {
    struct Case { const char* folder; const char* path; bool ok; } cases[] = {
        {"/p", "/p/../q/x", true}, {"/p", "/p//a/./b", true}, {"/p", "/q/x", false}, {"/p", "/", false},
        {"/p/", "/p/a", true}, {"/p/a", "/p/ab", false}, {"p", "p/a", true}, {"./p", "./p/a", true},
        {"/p", "/p", true},
    };
    for (const auto& c : cases) {
        Status st = ensure_lexically_inside(c.folder, c.path);
        EXPECT_EQ(st.ok(), c.ok) << c.folder << " " << c.path;
        if (!st) { EXPECT_EQ(st.error(), "het pad wijst buiten de projectmap"); }
    }
}

TEST(NewProjectDir, TypedNames) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "full" / "x");
    write_file(dir / "afile", "x");
    // Leads to an empty folder, which would be accepted under its own name. As a link it is
    // refused, with the same message as a file.
    fs::create_symlink(dir / "empty", dir / "alink");
    const std::string dots = "de projectnaam mag niet op een punt eindigen";
    const std::string chars = "de projectnaam mag geen / \\ < > : \" | ? * of stuurtekens bevatten";
    // One hundred letters but two hundred bytes. The limit here counts characters, unlike the 80
    // bytes in the shape check, so this passes and one more letter fails.
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "é";
    struct Case { std::string name; std::string error; } cases[] = {
        {"  My Project  ", ""},
        {"", "geef het project een naam"},
        {"a.", dots}, {".", dots}, {"..", dots},
        {"a/b", chars}, {"a:b", chars}, {"a\x01", chars}, {"a*", chars},
        {hundred, ""},
        {hundred + "é", "de projectnaam is te lang (maximaal 100 tekens)"},
        {"empty", ""},
        {"full", "de map 'full' bestaat al en is niet leeg; kies een andere naam"},
        {"afile", "er bestaat al een bestand 'afile'; kies een andere naam"},
        {"alink", "er bestaat al een bestand 'alink'; kies een andere naam"},
    };
    // An empty error marks a name that must be accepted. The result is then the parent folder with
    // the trimmed name, and an existing empty folder is as good as one that is not there yet.
    for (const auto& c : cases) {
        auto r = new_project_dir(dir.path(), c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, dir.path() / std::string(text::trim(c.name)));
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // The parent folder must exist already, even when the name itself is fine.
    EXPECT_EQ(new_project_dir(dir / "nope", "a").error(), "kies eerst een bestaande map waarin het project komt");
}

}  // namespace
}  // namespace vtr
