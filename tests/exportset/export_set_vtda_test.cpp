/*
 * Pins down the text form of the Vtda descriptor in both directions, along with its depth format
 * rule and the file names of a set. small_vtda and kSmallText describe the same descriptor as a
 * structure and as the exact text expected from write_pretty, so a change to one needs the same
 * change in the other. Most reader tests take kSmallText, replace a snippet through edited, and
 * parse the result, which ties them to its spacing and line breaks. Other tests write a
 * descriptor, parse it and write it again, expecting identical text.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "exportset/atlas.hpp"
#include "exportset/export_set.hpp"
#include "support/vtda_fixture.hpp"

namespace vtr::export_set {
namespace {

using json::ErrorKind;

// A small descriptor that shows every layout convention; the writer checks no values.
Vtda small_vtda() {
    Vtda d;
    d.format_version = 5;
    d.sex = "male";
    d.settype = "body";
    d.project = {"p", "Q\"\n\x01"};
    d.identity.body_model_sha256 = "abc";
    // The two unset values are written differently: the third appears as null under pivot_y_milli,
    // while the fourth leaves no key in the text at all.
    d.identity.framing = CameraFraming{2600, 1000, std::nullopt, std::nullopt};
    d.identity.pivot_source = "manual";
    d.identity.near = 9.5f;
    d.identity.far = 10.5f;
    d.identity.camera_distance = 10.0f;
    d.identity.normal_space = "n";
    d.identity.depth = "d";
    d.fps = 12;
    // Written as 0.1, the short digits of the single-precision value. The same number placed in
    // the export's render below comes out as 0.10000000149011612.
    d.depth_near = 0.1f;
    // Whole float values keep their decimal, so this is written as 0.0 and not as 0.
    d.depth_far = 0.0f;
    d.depth_encoding = "gray";
    d.depth_bits = 16;
    d.cell_width = 2;
    d.cell_height = 3;
    d.pitches = {-60};
    // An empty list is written as a pair of brackets on one line, unlike the one-element list
    // before it.
    d.yaws = {};
    // Added before depth on purpose of order: the text lists the maps by key, so depth comes out
    // first.
    d.maps["normal"] = {"n.png", "h1", 2, 3};
    d.maps["depth"] = {"d.png", "h2", 2, 3};
    // yaw, x and y are left at their defaults and still written, each as 0.
    VtdaView v;
    v.pitch = -60;
    v.w = 2;
    v.h = 3;
    v.offset = std::array<std::uint32_t, 2>{0, 1};
    v.frame = std::array<std::uint32_t, 2>{2, 3};
    v.empty = false;
    d.clips.push_back({0, "Wälk", "clip000-w-lk", 1, 1.0f, {{0, {v}}}});
    VtdaExport e;
    // Keys are out of order and z occurs twice. The writer sorts them at both levels and keeps the
    // last z, so a holds y -2 and z 3, while the list c keeps its order.
    e.render = *json::parse(R"({"b": 0.1, "a": {"z": 1, "y": -2, "z": 3}, "c": [1.5, null]})");
    e.render.push("d", 0.1f);  // a single-precision value is written with its double's digits
    e.passes = 6;
    e.png_sha256 = {{"b.png", "x"}, {"a.png", "y"}};
    d.export_ = e;
    d.trimmed = false;
    return d;
}

// The exact bytes, including two-space indents and a final line feed. The refusal tests count rows
// and columns in this text: fps stands on row 24 and the closing brace on row 102, so adding or
// removing a row shifts their expected positions.
const char* const kSmallText = R"({
  "format_version": 5,
  "sex": "male",
  "settype": "body",
  "project": {
    "id": "p",
    "name": "Q\"\n\u0001"
  },
  "identity": {
    "body_model_sha256": "abc",
    "equipment_preset_sha256": null,
    "framing": {
      "height_milli": 2600,
      "center_y_milli": 1000,
      "pivot_y_milli": null
    },
    "pivot_source": "manual",
    "near": 9.5,
    "far": 10.5,
    "camera_distance": 10.0,
    "normal_space": "n",
    "depth": "d"
  },
  "fps": 12,
  "depth_near": 0.1,
  "depth_far": 0.0,
  "depth_encoding": "gray",
  "depth_bits": 16,
  "cell_width": 2,
  "cell_height": 3,
  "pitches": [
    -60
  ],
  "yaws": [],
  "maps": {
    "depth": {
      "file": "d.png",
      "sha256": "h2",
      "width": 2,
      "height": 3
    },
    "normal": {
      "file": "n.png",
      "sha256": "h1",
      "width": 2,
      "height": 3
    }
  },
  "clips": [
    {
      "source_index": 0,
      "name": "Wälk",
      "token": "clip000-w-lk",
      "frame_count": 1,
      "duration": 1.0,
      "frames": [
        {
          "index": 0,
          "views": [
            {
              "pitch": -60,
              "yaw": 0,
              "x": 0,
              "y": 0,
              "w": 2,
              "h": 3,
              "offset": [
                0,
                1
              ],
              "frame": [
                2,
                3
              ],
              "empty": false
            }
          ]
        }
      ]
    }
  ],
  "export": {
    "render": {
      "a": {
        "y": -2,
        "z": 3
      },
      "b": 0.1,
      "c": [
        1.5,
        null
      ],
      "d": 0.10000000149011612
    },
    "passes": 6,
    "png_sha256": {
      "a.png": "y",
      "b.png": "x"
    }
  },
  "trimmed": false
}
)";

TEST(VtdaText, WrittenToTheByte) {
    EXPECT_EQ(small_vtda().write_pretty(), kSmallText);
}

TEST(VtdaText, ReadsBackWhatItWrote) {
    // Uses the larger fixture, which must have at least two frames in its first clip, since frame
    // 1 is compared below.
    const Vtda d = test::valid_vtda();
    const std::string text = d.write_pretty();
    Result<Vtda, json::ReadError> back = Vtda::parse(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->write_pretty(), text);
    EXPECT_EQ(back->clips[0].frames[1].views, d.clips[0].frames[1].views);
    EXPECT_EQ(back->identity.framing, d.identity.framing);
    // Writing sorts the render's keys, so the original has to be brought into normalized form
    // before the two can be equal.
    EXPECT_EQ(back->export_->render, json::normalized(d.export_->render));

    Result<Vtda, json::ReadError> small = Vtda::parse(kSmallText);
    ASSERT_TRUE(small) << small.error().text();
    EXPECT_EQ(small->project.name, "Q\"\n\x01");
    EXPECT_EQ(small->clips[0].name, "Wälk");
    // The text has no such key, and its absence is not an error: the value simply stays unset.
    EXPECT_FALSE(small->semi_transparency);
}

// kSmallText with the first `from` replaced by `to`.
std::string edited(std::string_view from, std::string_view to) {
    // Works on a fresh copy, so edits do not add up between cases. A snippet that is not found
    // fails the test and returns the text unchanged.
    std::string text = kSmallText;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Collects what the reader tolerates. An integer is accepted for a float field, depth_bits may be
// null or absent, and keys may come in another order. Repeated keys are fine in the free maps and
// inside render, where the last one wins; in a record such as the root or a view they are refused,
// as the next test shows.
TEST(VtdaText, ReaderAcceptsOptionalFormsAndFreeMaps) {
    struct Case {
        const char* what;
        std::string text;
        // Looks at the one value the edit touched; that the text parses at all is asserted before
        // this runs.
        std::function<void(const Vtda&)> check;
    } cases[] = {
        {"depth_bits null", edited("\"depth_bits\": 16", "\"depth_bits\": null"),
         [](const Vtda& d) { EXPECT_FALSE(d.depth_bits); }},
        {"depth_bits absent", edited("\"depth_bits\": 16,\n", ""), [](const Vtda& d) { EXPECT_FALSE(d.depth_bits); }},
        {"depth_near integer", edited("\"depth_near\": 0.1", "\"depth_near\": 9"),
         [](const Vtda& d) { EXPECT_EQ(d.depth_near, 9.0f); }},
        {"negative pitch", edited("\"pitch\": -60", "\"pitch\": -30"),
         [](const Vtda& d) { EXPECT_EQ(d.clips[0].frames[0].views[0].pitch, -30); }},
        {"offset null", edited("\"offset\": [\n                0,\n                1\n              ]", "\"offset\": null"),
         [](const Vtda& d) { EXPECT_FALSE(d.clips[0].frames[0].views[0].offset); }},
        {"keys in any order", edited("\"format_version\": 5,\n  \"sex\": \"male\"", "\"sex\": \"male\",\n  \"format_version\": 5"),
         [](const Vtda& d) { EXPECT_EQ(d.format_version, 5u); }},
        {"repeated map key keeps the last",
         edited("\"normal\": {\n      \"file\": \"n.png\"", "\"normal\": {\"file\": \"old\", \"sha256\": \"\", \"width\": 0, "
                "\"height\": 0},\n    \"normal\": {\n      \"file\": \"n.png\""),
         [](const Vtda& d) {
             // The maps are still depth and normal: the second normal replaced the first and did
             // not add a third entry.
             EXPECT_EQ(d.maps.size(), 2u);
             EXPECT_EQ(d.maps.at("normal").file, "n.png");
         }},
        {"repeated cell path keeps the last", edited("\"a.png\": \"y\"", "\"a.png\": \"old\", \"a.png\": \"y\""),
         [](const Vtda& d) { EXPECT_EQ(d.export_->png_sha256.at("a.png"), "y"); }},
        {"repeated key inside render keeps the last", edited("\"b\": 0.1", "\"b\": 0.1, \"b\": true"),
         [](const Vtda& d) { EXPECT_EQ(*d.export_->render.find("b"), json::Value(true)); }},
    };
    for (const Case& c : cases) {
        Result<Vtda, json::ReadError> d = Vtda::parse(c.text);
        ASSERT_TRUE(d) << c.what << ": " << d.error().text();
        c.check(*d);
    }
    // export null, render null and an empty clip list, each in a minimal text.
    std::string text = kSmallText;
    // Cuts the text just before the indented export key and writes a new ending, so export is null
    // and trimmed still follows it.
    text = text.substr(0, text.find("  \"export\"")) + "  \"export\": null,\n  \"trimmed\": false\n}\n";
    Result<Vtda, json::ReadError> no_export = Vtda::parse(text);
    ASSERT_TRUE(no_export) << no_export.error().text();
    EXPECT_FALSE(no_export->export_);

    text = kSmallText;
    const std::size_t render = text.find("\"render\": {");
    const std::size_t passes = text.find("    \"passes\"");
    // Joins the text before render to the row that holds passes, which drops the whole nested
    // object and puts null in its place. The export block itself remains present.
    text = text.substr(0, render) + "\"render\": null,\n" + text.substr(passes);
    Result<Vtda, json::ReadError> null_render = Vtda::parse(text);
    ASSERT_TRUE(null_render) << null_render.error().text();
    EXPECT_TRUE(null_render->export_->render.is_null());

    // The clip list is emptied in the structure and not in the text, so this also shows that the
    // writer puts an empty list on one line.
    Vtda empty = small_vtda();
    empty.clips.clear();
    Result<Vtda, json::ReadError> no_clips = Vtda::parse(empty.write_pretty());
    ASSERT_TRUE(no_clips);
    EXPECT_TRUE(no_clips->clips.empty());
    EXPECT_NE(empty.write_pretty().find("\"clips\": [],"), std::string::npos);
}

// "0,0,…,0": `n` zeros.
std::string zero_list(std::size_t n) {
    std::string out;
    // One digit and one comma per value, less the first comma: three zeros give "0,0,0", five
    // characters. The space is taken up front because one case asks for 3145728 zeros, above the
    // reader's limit of 2097152 values.
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out;
}

// Besides the kinds, the rows fix which error is reported when a text has several. A negative fps
// wins over the cut-off ending after it, and a project closed without its id is reported although
// the text breaks off later. A misspelt render is named as an unknown key, not as a missing one.
TEST(VtdaText, ReaderRefusesWithKindLineAndColumn) {
    struct Case {
        const char* what;
        std::string text;
        // A number with a point or an exponent is the wrong type for an integer field, even 1e1,
        // which is a whole ten. An integer that does not fit is out of range: a negative yaw,
        // 4294967296 for 32 bits, or 18446744073709551616 for 64 bits, the last two being one
        // above the largest value.
        ErrorKind kind;
        std::string message;  // a part of the reader's text
        // Both count from 1. An unknown or repeated key is placed at its opening quote, a wrong
        // value at its first character: in the fps row the key starts at column 3, the value at 10
        // and a second key at 14. A missing field is placed at the brace that closes its record;
        // with the fps row cut out that brace moves up to row 101.
        std::size_t line = 0, column = 0;  // 0: not checked
    } cases[] = {
        {"fps twice", edited("\"fps\": 12,", "\"fps\": 12, \"fps\": 12,"), ErrorKind::DuplicateKey, "duplicate field `fps`",
         24, 14},
        {"x twice in a view", edited("\"x\": 0,", "\"x\": 0, \"x\": 0,"), ErrorKind::DuplicateKey, "duplicate field `x`"},
        {"unknown key in framing", edited("\"pivot_y_milli\": null", "\"pivot_y_milli\": null, \"bogus\": 1"),
         ErrorKind::UnknownKey, "unknown field `bogus`, expected one of `height_milli`"},
        {"unknown key in a view", edited("\"empty\": false", "\"empty\": false, \"alpha\": 1"), ErrorKind::UnknownKey,
         "unknown field `alpha`"},
        {"unknown root key", edited("\"fps\": 12,", "\"fpz\": 12,"), ErrorKind::UnknownKey, "unknown field `fpz`", 24, 3},
        {"fps as a float", edited("\"fps\": 12", "\"fps\": 8.0"), ErrorKind::WrongType, "invalid type: floating point",
         24, 10},
        {"fps with an exponent", edited("\"fps\": 12", "\"fps\": 1e1"), ErrorKind::WrongType, "invalid type"},
        {"negative yaw", edited("\"yaw\": 0", "\"yaw\": -30"), ErrorKind::OutOfRange, "integer `-30`, expected u32"},
        {"cell width above 32 bits", edited("\"cell_width\": 2", "\"cell_width\": 4294967296"), ErrorKind::OutOfRange,
         "expected u32"},
        {"depth_bits above 64 bits", edited("\"depth_bits\": 16", "\"depth_bits\": 18446744073709551616"),
         ErrorKind::OutOfRange, "expected u64"},
        {"negative depth_bits", edited("\"depth_bits\": 16", "\"depth_bits\": -16"), ErrorKind::OutOfRange,
         "integer `-16`, expected u64"},
        {"float key null", edited("\"depth_far\": 0.0", "\"depth_far\": null"), ErrorKind::WrongType, "null"},
        {"offset of three", edited("1\n              ],", "1, 2\n              ],"), ErrorKind::WrongLength,
         "invalid length 3"},
        {"offset of one", edited("0,\n                1\n", "0\n"), ErrorKind::WrongLength, "invalid length 1"},
        {"export without render", edited("\"render\": {", "\"rendered\": {"), ErrorKind::UnknownKey,
         "unknown field `rendered`"},
        {"fps missing", edited("\"fps\": 12,\n", ""), ErrorKind::MissingKey, "missing field `fps`", 101, 1},
        {"passes missing", edited("\"passes\": 6,\n", ""), ErrorKind::MissingKey, "missing field `passes`"},
        {"a record as an array", edited("\"project\": {\n    \"id\": \"p\",\n    \"name\": \"Q\\\"\\n\\u0001\"\n  }",
                                        "\"project\": [\"p\", \"q\"]"),
         ErrorKind::WrongType, "expected struct VtdaProject"},
        {"syntax", edited("\"fps\": 12", "\"fps\": 12 13"), ErrorKind::Syntax, "syntax error", 24, 14},
        {"trailing characters", std::string(kSmallText) + "x", ErrorKind::TrailingCharacters, ""},
        {"trailing NUL bytes", std::string(kSmallText) + std::string(4096, '\0'), ErrorKind::TrailingCharacters,
         "NUL"},
        {"an array in place of the descriptor", "[" + zero_list(10000) + "]",
         ErrorKind::WrongType, "invalid type: sequence, expected struct Vtda", 1, 1},
        {"more values than any descriptor holds", "{\"pitches\": [" + zero_list(3u << 20) + "]}",
         ErrorKind::TooManyValues, "more than 2097152 values"},
        {"end of text", std::string(kSmallText).substr(0, 200), ErrorKind::EndOfText, ""},
        {"too deep", edited("\"c\": [", "\"c\": [" + std::string(200, '[')), ErrorKind::TooDeep, ""},
        {"an earlier error wins over a later syntax error",
         edited("\"fps\": 12", "\"fps\": -1").substr(0, std::string(kSmallText).size() - 10), ErrorKind::OutOfRange,
         "integer `-1`"},
        {"a missing key of a closed record before a syntax error",
         edited("\"id\": \"p\",\n", "").substr(0, 300), ErrorKind::MissingKey, "missing field `id`"},
    };
    for (const Case& c : cases) {
        Result<Vtda, json::ReadError> d = Vtda::parse(c.text);
        ASSERT_FALSE(d) << c.what;
        const json::ReadError& e = d.error();
        EXPECT_EQ(e.kind, c.kind) << c.what << ": " << e.text();
        // An empty expected message is found in any text, so those rows check the kind alone.
        EXPECT_NE(e.message.find(c.message), std::string::npos) << c.what << ": " << e.text();
        if (c.line) {
            EXPECT_EQ(e.line, c.line) << c.what << ": " << e.text();
            EXPECT_EQ(e.column, c.column) << c.what << ": " << e.text();
        }
    }
}

TEST(VtdaText, EveryPrefixAndFlippedByteIsRefusedOrRead) {
    const std::string text = kSmallText;
    // Every prefix short of the final line feed is refused.
    for (std::size_t n = 0; n + 1 < text.size(); ++n) EXPECT_FALSE(Vtda::parse(text.substr(0, n))) << n;
    // A flipped byte is refused with a message placed inside the text, or read
    // into a descriptor that writes and reads back as itself.
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    std::size_t refused = 0, read = 0;
    // Takes every third byte, which still reaches keys, values, punctuation and indentation.
    for (std::size_t i = 0; i < text.size(); i += 3) {
        SCOPED_TRACE(::testing::Message() << "byte " << i);
        std::string flipped = text;
        // Flips two bits, so the byte always changes. A letter m becomes L, which can still read
        // inside a string value, while a space becomes the control character 0x01, which JSON does
        // not allow.
        flipped[i] = static_cast<char>(flipped[i] ^ 0x21);
        Result<Vtda, json::ReadError> parsed = Vtda::parse(flipped);
        if (!parsed) {
            ++refused;
            EXPECT_FALSE(parsed.error().message.empty());
            EXPECT_GE(parsed.error().line, 1u);
            EXPECT_LE(parsed.error().line, lines);
            continue;
        }
        ++read;
        // The flipped text itself is no yardstick, because the writer chooses layout and key
        // order. What must hold is that a second round of reading and writing changes nothing
        // more.
        const std::string written = parsed->write_pretty();
        Result<Vtda, json::ReadError> again = Vtda::parse(written);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->write_pretty(), written);
    }
    // Guards the loop itself: if all flips ended the same way, one of its two branches would never
    // have been tried.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(read, 0u);
}

// Version 2 carries no depth_bits and has to use the legacy description, which means 16-bit gray.
// The later versions tried here must state the bits and name one of the known encodings.
TEST(VtdaDepthFormat, VersionRuleAndRefusals) {
    const std::string legacy(kLegacyDepthDescription);
    struct Case {
        std::uint32_t version;
        // 264 is 256 plus 8, so it would pass as 8 if the value were cut to one byte before the
        // check.
        std::optional<std::uint64_t> bits;
        // Two rows have a bad encoding as well as bad bits, and both expect the message about the
        // bits: version 2 with 16 and gray, and version 5 with 264 and grey. The encoding is
        // judged after them.
        std::string encoding;
        std::optional<DepthFormat> format;  // none: refused with `message`
        std::string message = {};
    } cases[] = {
        {2, std::nullopt, legacy, DepthFormat{DepthEncoding::Gray, 16}},
        {2, std::nullopt, "gray", std::nullopt, ".vtda: depth_encoding onbekend"},
        {2, 16, "gray", std::nullopt, ".vtda: depth_bits past niet bij format_version"},
        {3, std::nullopt, "gray", std::nullopt, ".vtda: depth_bits past niet bij format_version"},
        {3, 8, "rgb_bands", DepthFormat{DepthEncoding::RgbBands, 8}},
        {5, 16, "rgb_packed", DepthFormat{DepthEncoding::RgbPacked, 16}},
        {5, 12, "gray", std::nullopt, ".vtda: depth_bits moet 8 of 16 zijn"},
        {5, 264, "grey", std::nullopt, ".vtda: depth_bits moet 8 of 16 zijn"},
        {4, 8, "grey", std::nullopt, ".vtda: depth_encoding onbekend"},
    };
    for (const Case& c : cases) {
        // Sets three fields and leaves the others at their defaults, so the answer must not depend
        // on the rest of the descriptor.
        Vtda d;
        d.format_version = c.version;
        d.depth_bits = c.bits;
        d.depth_encoding = c.encoding;
        ExportResult<DepthFormat> format = d.depth_format();
        if (c.format) {
            ASSERT_TRUE(format) << format.error().message;
            EXPECT_EQ(*format, *c.format);
        } else {
            ASSERT_FALSE(format) << c.version << " " << c.encoding;
            EXPECT_EQ(format.error().kind, ExportErrorKind::Mismatch);
            EXPECT_EQ(format.error().message, c.message);
        }
    }
}

// The parts are joined by hyphens as sex, set type and, for an image, the map. The set type goes
// in as given, so cape works like body. The run tests open their descriptor under the first of
// these patterns.
TEST(VtdaNames, FileNamesOfASet) {
    EXPECT_EQ(vtda_name(Sex::Female, "body"), "female-body-atlas.vtda");
    EXPECT_EQ(atlas_png_name(Sex::Male, "body", MapKind::Depth), "male-body-depth-atlas.png");
    EXPECT_EQ(atlas_png_name(Sex::Female, "cape", MapKind::Specular), "female-cape-specular-atlas.png");
}

}  // namespace
}  // namespace vtr::export_set
