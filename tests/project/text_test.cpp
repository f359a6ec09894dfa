#include "project/text.hpp"
#include "project/numeric.hpp"
#include "project/os_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace vtr {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case { std::string_view in, out; } cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\u00A0\u2003x\u3000", "x"},         // no-break, em and ideographic spaces
        {"\u200Bx\u200B", "\u200Bx\u200B"},     // zero-width space is not White_Space
        {"\u0085x\u2028", "x"},
        {"   ", ""},
        {"", ""},
        {"\xFFx \xFF", "\xFFx \xFF"},           // invalid bytes are never trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, ControlCharactersByCodePoint) {
    for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\x85', U'\x9F'}) EXPECT_TRUE(text::is_control(c));
    for (char32_t c : {U' ', U'~', U'\xA0', U'é'}) EXPECT_FALSE(text::is_control(c));
}

// The marks drawn as nothing: direction marks and overrides, joiners, the
// soft hyphen, variation selectors; letters, spaces and visible signs are not.
TEST(Text, InvisibleMarksAreDefaultIgnorable) {
    for (char32_t c : {U'\u200E', U'\u200F', U'\u202A', U'\u202C', U'\u202E', U'\u2066', U'\u200B', U'\u200D',
                       U'\u00AD', U'\uFE0F', U'\uFEFF', U'\U000E0001'})
        EXPECT_TRUE(text::is_default_ignorable(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : {U'a', U' ', U'\u00A0', U'\u0431', U'\u05D0', U'\u3042', U'\u0600', U'?', char32_t{0x110000}})
        EXPECT_FALSE(text::is_default_ignorable(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Text, CountsScalarValuesNotBytes) {
    EXPECT_EQ(text::count_scalars("abc"), 3u);
    EXPECT_EQ(text::count_scalars("ééé"), 3u);
    EXPECT_EQ(text::count_scalars("😀x"), 2u);
}

TEST(Text, Utf8CheckAndRepair) {
    EXPECT_TRUE(text::is_valid_utf8("héllo 😀"));
    struct Case { std::string_view in, repaired; } cases[] = {
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xE2\x82", "\uFFFD"},            // truncated sequence is one replacement
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xC0\xAF", "\uFFFD\uFFFD"},      // overlong
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(text::is_valid_utf8(c.in));
        EXPECT_EQ(text::make_valid_utf8(c.in), c.repaired);
    }
    EXPECT_EQ(text::check_utf8("ab\xFF").error(), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(text::check_utf8("ab\xE2\x82").error(), "incomplete utf-8 byte sequence from index 2");
}

TEST(Text, LibraryMessagesAreCutToAStatusLine) {
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"  short text\n", 200, "short text"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef…"},
        {"ab\xC3\xA9\xC3\xA9" "cd", 4, "ab\xC3\xA9\xC3\xA9…"},  // cut between characters, never inside one
        {"ab\xFF", 5, "ab\xEF\xBF\xBD"},                        // repaired
        {"bad number: " + std::string(32 << 20, 'x'), 20, "bad number: xxxxxxxx…"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::library_message(c.in, c.max), c.out) << c.in.substr(0, 20);
}

TEST(Text, ExcerptsQuoteAFewDozenBytesOfWholeCharacters) {
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"name", 4, "name"},
        {"names", 4, "name…"},
        {"ab\xC3\xA9\xC3\xA9", 5, "ab\xC3\xA9…"},  // the limit falls inside a character: cut before it
        {"ab\xFF", 4, "ab\xEF\xBF\xBD"},          // repaired
        {std::string(1 << 20, 'k'), text::kExcerptBytes, std::string(text::kExcerptBytes, 'k') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::excerpt(c.in, c.max), c.out) << c.in.substr(0, 20);
}

// A name from a file on one line: each break (CR LF as one) becomes one mark,
// alike whether copied, formatted or quoted; quoting reads only what it keeps.
TEST(Text, NamesGoOnOneLine) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"hip", "hip"},
        {"", ""},
        {"hip\nleft", "hip↵left"},
        {"hip\rleft", "hip↵left"},
        {"hip\r\nleft", "hip↵left"},
        {"\n\r\r\n\n", "↵↵↵↵"},
        {"walk\tfast\n", "walk\tfast↵"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::one_line(c.in), c.out) << c.in;
        EXPECT_EQ(fmt::format("<{}>", text::Name{c.in}), "<" + c.out + ">") << c.in;
        EXPECT_EQ(text::excerpt_line(c.in), c.out) << c.in;
    }
    // Marks count towards the limit; the cut keeps whole characters.
    EXPECT_EQ(text::excerpt_line(std::string(70, '\n'), 10), "↵↵↵…");
    EXPECT_EQ(text::excerpt_line("ab\r\n" + std::string(1 << 20, 'x'), 8), "ab↵xxx…");
    EXPECT_EQ(text::one_line("a\nb\nc", 3), "a↵");
}

TEST(Text, PathsAndListsFromAFileAreQuotedInPart) {
    // A path the system writes itself stands whole; an endless one is cut.
    const std::string cell = "male/body/" + std::string(256, 'c') + "/f000001/p+30_y090_diffuse.png";
    EXPECT_EQ(text::excerpt_path(cell), cell);
    EXPECT_EQ(text::excerpt_path(std::string(1 << 20, 'p')), std::string(text::kPathExcerptBytes, 'p') + "…");

    // Names each cut and quoted, twenty of them, then how many there are.
    std::vector<std::string> names(25, "mesh");
    names[1] = "a\nb";
    names[2] = std::string(1 << 20, 'm');
    const std::string listed = text::excerpt_list(names, "'");
    EXPECT_TRUE(listed.starts_with("'mesh', 'a↵b', '" + std::string(text::kExcerptBytes, 'm') + "…', 'mesh'"))
        << listed;
    EXPECT_TRUE(listed.ends_with("'mesh', … (25 in totaal)")) << listed;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ','), 20);
    EXPECT_EQ(text::excerpt_list(std::vector<std::string>{"a", "b"}), "a, b");
}

TEST(Text, FullLowerCasing) {
    EXPECT_EQ(text::to_lower("Hand_L.001"), "hand_l.001");
    EXPECT_EQ(text::to_lower("ÄÖÜ"), "äöü");
    EXPECT_EQ(text::to_lower("İ"), "i\u0307");  // one character becomes two
    EXPECT_EQ(text::to_lower("ΣΑΣ"), "σας");    // final sigma
}

// Names written right to left come out in the order they are drawn from left
// to right; text without any comes back as it is, without a copy.
TEST(Text, RightToLeftTextIsPutInVisualOrder) {
    const struct {
        const char* what;
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"Hebrew word", "ריצה", "הציר"},
        {"Hebrew words", "ריצה קדימה", "המידק הציר"},
        {"Hebrew in an English sentence", "Clip 'ריצה' klaar", "Clip 'הציר' klaar"},
        {"English in a Hebrew sentence", "קליפ walk_01 ריצה", "הציר walk_01 פילק"},
        {"digits keep their order", "ריצה 12 קדימה", "המידק 12 הציר"},
        {"a number ends a Hebrew name", "ריצה 2.5", "2.5 הציר"},
        {"brackets turn round", "ריצה (מהירה)", "(הריהמ) הציר"},
        {"combining marks go before their base", "\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD",
         "\u05DD\u05B9\u05D5\u05DC\u05C1\u05B8\u05E9"},
        {"Latin marks stay after theirs", "ריצה e\u0301", "e\u0301 הציר"},
        {"right-to-left override", "\u202Ewalk\u202C", "klaw"},
        {"left-to-right override of Hebrew", "\u202Dריצה\u202C", "ריצה"},
        {"a right-to-left mark sets the direction", "\u200Fwalk!", "!walk"},
        {"a mark between letters", "a\u200Fb", "ab"},
        {"an isolate", "loop \u2067ריצה 2\u2069 x", "loop 2 הציר x"},
        {"each line on its own", "ריצה\nקדימה\nrun", "הציר\nהמידק\nrun"},
        {"invalid bytes", "ריצה\xFF", "\uFFFDהציר"},
        {"Arabic letters joined, lam and alef as one", "سلام", "\uFEE1\uFEFC\uFEB3"},
    };
    text::VisualOrderBuffers buffers;
    for (const auto& c : cases) {
        EXPECT_TRUE(text::needs_visual_order(c.in)) << c.what;
        EXPECT_EQ(text::visual_order(c.in, buffers), c.out) << c.what;
    }
    for (std::string_view plain : {"", "walk_01", "Vantorell ✔ (2)", "бег 走る Ωμέγα", "ab\xFF\xD7"}) {
        EXPECT_FALSE(text::needs_visual_order(plain)) << plain;
        const std::string_view same = text::visual_order(plain, buffers);
        EXPECT_EQ(same.data(), plain.data()) << plain;
        EXPECT_EQ(same.size(), plain.size()) << plain;
    }
}

// A line of the editor runs left to right, whatever its names: each name
// marked by text::Name reads as it reads alone, and the words, numbers and
// other names after it keep their place. The registry's form of the line is
// the line without the marks.
TEST(Text, ALineKeepsItsDirectionAroundTheNamesInIt) {
    const auto repeat = [](std::string_view mark, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += mark;
        return out;
    };
    const auto alone = [](std::string_view name) {
        text::VisualOrderBuffers own;
        return std::string(text::visual_order(name, own));
    };
    const struct {
        const char* what;
        std::string line;    // as a screen formats it
        std::string plain;   // without the marks
        std::string visual;  // as it is drawn
    } cases[] = {
        {"import overview", fmt::format("{}: {:.2f} s", text::Name{"ריצה 2"}, 0.17), "ריצה 2: 0.17 s",
         "2 הציר: 0.17 s"},
        {"Arabic", fmt::format("{}: {:.2f} s", text::Name{"مرحبا بالعالم"}, 0.17), "مرحبا بالعالم: 0.17 s",
         alone("مرحبا بالعالم") + ": 0.17 s"},
        {"2D preview", fmt::format("{} ({}, {}f)", text::Name{"ריצה 2"}, "clip004------2", 1),
         "ריצה 2 (clip004------2, 1f)", "2 הציר (clip004------2, 1f)"},
        {"numbers after a name in a line", fmt::format("texture {}: {}×{}", text::Name{"עור 2"}, 4, 4),
         "texture עור 2: 4×4", "texture 2 רוע: 4×4"},
        {"two names", fmt::format("{} → {}", text::Name{"ריצה 2"}, text::Name{"קדימה 3"}), "ריצה 2 → קדימה 3",
         "2 הציר → 3 המידק"},
        {"a right-to-left message after a name", fmt::format("{}: {}", text::Name{"ריצה 2"}, "קדימה 3"),
         "ריצה 2: קדימה 3", "2 הציר: 3 המידק"},
        {"a name of both directions reads as alone", fmt::format("{}: 1", text::Name{"ריצה walk_01 (2)"}),
         "ריצה walk_01 (2): 1", alone("ריצה walk_01 (2)") + ": 1"},
        {"a name over lines", fmt::format("{}: 1", text::Name{"ריצה\n2"}), "ריצה↵2: 1", "2↵הציר: 1"},
        {"a name without right-to-left letters is not marked", fmt::format("{}: 1", text::Name{"walk\n2"}), "walk↵2: 1",
         "walk↵2: 1"},
        // A name's own marks stay inside its run: a closer without its opener
        // is left out, and what the name leaves open is closed at its end.
        {"a name that closes its isolate early", fmt::format("{}: {:.2f} s", text::Name{"walk\u2069\u202E0"}, 1.0),
         "walk\u202E0\u202C: 1.00 s", "walk0: 1.00 s"},
        {"a name that leaves isolates open", fmt::format("{}: {:.2f} s", text::Name{"\u2067\u2067walk0"}, 1.0),
         "\u2067\u2067walk0\u2069\u2069: 1.00 s", "walk0: 1.00 s"},
        {"a pop inside an isolate of the name closes no embedding before it",
         fmt::format("{}: 1", text::Name{"\u202Bx\u2067\u202Cy"}), "\u202Bx\u2067y\u2069\u202C: 1", "yx: 1"},
        {"a name of more isolates than may be open", fmt::format("{}: 1", text::Name{repeat("\u2067", 70) + "walk0"}),
         repeat("\u2067", 60) + "walk0" + repeat("\u2069", 60) + ": 1", "walk0: 1"},
    };
    text::VisualOrderBuffers buffers;
    std::string unmarked = "reused";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::visual_order(c.line, buffers), c.visual);
        text::assign_unmarked(unmarked, c.line);
        EXPECT_EQ(unmarked, c.plain);
    }
    // Other isolates and other characters of the marks' block stay as stored.
    text::assign_unmarked(unmarked, "\u2069a\u2060b\u2067c\u2068d\u2069\u2069\u2068e");
    EXPECT_EQ(unmarked, "\u2069a\u2060b\u2067cd\u2069e");
}

TEST(Numeric, RoundsHalvesAwayFromZero) {
    EXPECT_EQ(round_half_away(382.5), 383.0);
    EXPECT_EQ(round_half_away(-382.5), -383.0);
    EXPECT_EQ(round_half_away(0.49999999999999994), 0.0);
    EXPECT_EQ(round_half_away(2.5f), 3.0f);
}

TEST(Numeric, SaturatingConversion) {
    EXPECT_EQ(saturate_cast<std::uint8_t>(300.0), 255);
    EXPECT_EQ(saturate_cast<std::uint8_t>(-3.0), 0);
    EXPECT_EQ(saturate_cast<std::int32_t>(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(saturate_cast<std::int32_t>(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturate_cast<std::int32_t>(-1e12), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturate_cast<std::uint64_t>(1e30f), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturate_cast<std::int64_t>(-std::numeric_limits<float>::infinity()),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(round_to<std::uint16_t>(65534.5), 65535);
}

TEST(OsError, DescriptionThenNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
}

}  // namespace
}  // namespace vtr
