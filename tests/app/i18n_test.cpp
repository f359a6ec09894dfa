#include "app/i18n.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "project/production.hpp"
#include "support/testdata.hpp"

namespace vtr::i18n {
namespace {

using testing::TempDir;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::size_t cache_size() {
    to_english::Cache& cache = to_english::CACHE();
    std::lock_guard lock(cache.mutex);
    return cache.map.size();
}

bool cache_holds(std::string_view text) {
    to_english::Cache& cache = to_english::CACHE();
    std::lock_guard lock(cache.mutex);
    return cache.map.find(text) != cache.map.end();
}

// Sets the language for one test and puts English back afterwards.
struct Language {
    explicit Language(std::uint8_t lang) { LANG = lang; }
    ~Language() { LANG = 0; }
};

TEST(Translate, ShowsTextsInTheChosenLanguage) {
    const std::string help_nl = std::string(catalogue()[523].dutch);
    const std::string help_en = std::string(catalogue()[523].english);
    ASSERT_NE(help_nl.find('\n'), std::string::npos);

    struct Case {
        std::string text;
        std::uint8_t lang;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Opgeslagen.", 0, "Saved."},
        {"Opgeslagen.", 1, "Opgeslagen."},
        // "Bot: {}" has more literal characters than "{rel}: {e}"; "heup" has no entry.
        {"Bot: heup", 0, "Bone: heup"},
        // Values are translated again: "{name} · body" with the exact entry "Man".
        {"overgeslagen: Man · body — geen lichaam ingesteld voor dit geslacht", 0,
         "skipped: Male · body — no body set for this sex"},
        {"overgeslagen: Man · body — geen lichaam ingesteld voor dit geslacht", 1,
         "overgeslagen: Man · body — geen lichaam ingesteld voor dit geslacht"},
        // Line by line, keeping every line feed, a final one included.
        {"Opgeslagen.\nBot: heup\n", 0, "Saved.\nBone: heup\n"},
        {"\n\n", 0, "\n\n"},
        // A multi-line text with its own entry is translated whole.
        {help_nl, 0, help_en},
        {"", 0, ""},
        {"iets zonder vermelding", 0, "iets zonder vermelding"},
        // The last value grows until the text ends with the last piece.
        {"Batch opgeslagen: a: b", 0, "Batch saved: a: b"},
        // Placeholders with other names in English pick the Dutch values by name.
        {"atlas zou 9000×300 pixels worden (12 hoeken × 40 frames); maximaal 8192×8192. Verlaag fps, "
         "targetresolutie of animatieduur — de atlas wordt niet gesplitst",
         0,
         "the atlas would be 9000×300 pixels (12 angles × 40 frames); maximum 8192×8192. Lower fps, target "
         "resolution or animation length — the atlas is never split"},
        {"importeren van /p/hero.glb is mislukt: het bestand is groter dan 33554432 bytes", 0,
         "importing /p/hero.glb failed: the file is larger than 33554432 bytes"},
        // Messages of the readers and of run recovery beyond the base rows.
        {"voltooide render inprogress-1-2-male-body overgeslagen: Permission denied (os error 13)", 0,
         "completed render inprogress-1-2-male-body skipped: Permission denied (os error 13)"},
        {"voltooide render inprogress-1-2-male-body faalt controle: render.json ontbreekt", 0,
         "completed render inprogress-1-2-male-body fails verification: render.json is missing"},
        {"het projectbestand is alleen-lezen en is niet gewijzigd; maak het schrijfbaar om op te slaan (/p/x.vtd)", 0,
         "the project file is read-only and was not changed; make it writable to save (/p/x.vtd)"},
        {"de uitvoermap 'rlink/sub' wijst buiten de projectmap", 0,
         "the output folder 'rlink/sub' points outside the project folder"},
        // A reader's line prefix around a message of its own; a longer row wins over
        // the shorter one that would leave the channel text Dutch.
        {"MTL-regel 7: materiaal zonder naam", 0, "MTL line 7: material without a name"},
        {"animatie 'naamloos': kanaal op node 3 heeft meer dan 1048576 keys", 0,
         "animation 'unnamed': channel on node 3 has more than 1048576 keys"},
        {".vtda zou groter dan 64 MiB worden (1201 frames). Verlaag fps of animatieduur", 0,
         ".vtda would become larger than 64 MiB (1201 frames). Lower fps or animation length"},
        {"atlasset zou te groot worden om te laden (2181038080 bytes gedecodeerd). Verlaag fps, targetresolutie of "
         "animatieduur",
         0,
         "the atlas set would become too large to load (2181038080 bytes decoded). Lower fps, target resolution or "
         "animation length"},
        // Seven levels deep values are still translated by templates ...
        {repeat("Bot: ", 7) + "heup", 0, repeat("Bone: ", 7) + "heup"},
        // ... and at depth 7 only exact entries count: "Man" is one, "Bot: Man" is not.
        {repeat("Bot: ", 7) + "Man", 0, repeat("Bone: ", 7) + "Male"},
        {repeat("Bot: ", 8) + "Man", 0, repeat("Bone: ", 7) + "Bot: Man"},
        // A batch summary with items not started is shown in its two pieces,
        // each with a row of its own, so it reads wholly in English.
        {"Render alles (geannuleerd): 1 gerenderd, 0 overgeslagen, 0 mislukt", 0,
         "Render all (cancelled): 1 rendered, 0 skipped, 0 failed"},
        {", 3 niet gestart", 0, ", 3 not started"},
    };
    for (const Case& c : cases) {
        Language language(c.lang);
        EXPECT_EQ(t(c.text), c.expected) << "text: " << c.text << " lang " << int(c.lang);
    }
}

TEST(Translate, NestedLinesCountAsDeeperLevels) {
    // Each line is one level below its text, so a value on a line goes one deeper.
    EXPECT_EQ(translate("x\n" + repeat("Bot: ", 6) + "Man", 0), "x\n" + repeat("Bone: ", 6) + "Male");
    EXPECT_EQ(translate("x\n" + repeat("Bot: ", 7) + "Man", 0), "x\n" + repeat("Bone: ", 6) + "Bot: Man");
    // Beyond the depth limit only the exact entry is looked up.
    EXPECT_EQ(translate("Man", 7), "Male");
    EXPECT_EQ(translate("Bot: heup", 7), "Bot: heup");
    EXPECT_EQ(translate("Bot: heup", 6), "Bone: heup");
}

TEST(Translate, DutchNeverTouchesTheCache) {
    const std::string text = "Bot: knie";
    {
        Language dutch(1);
        {
            std::lock_guard lock(to_english::CACHE().mutex);
            to_english::CACHE().map.clear();
        }
        // The text itself, not a copy of it.
        EXPECT_EQ(t(text).data(), text.data());
        EXPECT_EQ(cache_size(), 0u);
    }
    EXPECT_EQ(t(text), "Bone: knie");
    EXPECT_TRUE(cache_holds(text));
}

TEST(Translate, CacheIsEmptiedBeyondItsBound) {
    {
        std::lock_guard lock(to_english::CACHE().mutex);
        to_english::CACHE().map.clear();
    }
    for (std::size_t i = 0; i <= to_english::kCacheLimit; ++i) t(fmt::format("tekst {}", i));
    EXPECT_EQ(cache_size(), 4097u);
    // A text already cached is answered without an insert.
    EXPECT_EQ(t("tekst 7"), "tekst 7");
    EXPECT_EQ(cache_size(), 4097u);
    EXPECT_EQ(t("Bot: enkel"), "Bone: enkel");
    EXPECT_EQ(cache_size(), 1u);
    EXPECT_TRUE(cache_holds("Bot: enkel"));
}

TEST(Translate, ShownTextsStayWhereTheyAre) {
    // A text with a row of its own is the catalogue's English, never cached.
    const std::size_t cached = cache_size();
    const auto saved = std::find_if(catalogue().begin(), catalogue().end(),
                                    [](const Row& row) { return row.dutch == "Opgeslagen."; });
    ASSERT_NE(saved, catalogue().end());
    EXPECT_EQ(t("Opgeslagen.").data(), saved->english.data());
    EXPECT_EQ(cache_size(), cached);

    // Any other text is kept, and its view stays valid while kShownLimit others come.
    const std::string_view first = t("Bot: schouder");
    EXPECT_EQ(first, "Bone: schouder");
    EXPECT_EQ(t("Bot: schouder").data(), first.data());
    for (std::size_t i = 0; i < kShownLimit; ++i) t(fmt::format("getoond {}", i));
    EXPECT_EQ(first, "Bone: schouder");
    EXPECT_EQ(t("Bot: schouder").data(), first.data());
}

TEST(Translate, FormattedTextsOutliveTheBufferTheyAreFormattedIn) {
    for (const std::uint8_t lang : {0, 1}) {
        Language language(lang);
        const std::string_view wrist = t("Bot: {}", "pols");
        const std::string_view elbow = t("Bot: {}", "elleboog");
        EXPECT_EQ(wrist, lang == 0 ? "Bone: pols" : "Bot: pols");
        EXPECT_EQ(elbow, lang == 0 ? "Bone: elleboog" : "Bot: elleboog");
        // Formatted alike once more, the text is the one kept.
        EXPECT_EQ(t("Bot: {}", "pols").data(), wrist.data());
        // A formatted text with a row of its own is the catalogue's.
        EXPECT_EQ(t("{}", "Opgeslagen."), lang == 0 ? "Saved." : "Opgeslagen.");
    }
}

TEST(MatchParts, LeftmostShortestValues) {
    struct Case {
        std::string_view tpl;
        std::string_view text;
        std::optional<std::vector<std::string_view>> values;
    };
    using V = std::vector<std::string_view>;
    const std::vector<Case> cases = {
        {"Bot: {}", "Bot: heup", V{"heup"}},
        {"Bot: {}", "Bot: ", V{""}},
        {"Bot: {}", "Bo", std::nullopt},
        {"{a}-{b}.png", "x-y-z.png", V{"x", "y-z"}},
        // The value grows when the remainder does not end with the last piece.
        {"{} (x)", "a (x) (x)", V{"a (x)"}},
        {"{} (x)", "a (x) (y)", std::nullopt},
        {"{a} · {b} · {c} van {d} PNG's", "r · s · t · 3 van 4 PNG's", V{"r", "s", "t · 3", "4"}},
        // Two placeholders side by side never match.
        {"{a}{b}x", "12x", std::nullopt},
        {"p{a}{b}", "p12", std::nullopt},
        {"geen map", "geen map", V{}},
        {"geen map", "geen mapje", std::nullopt},
    };
    for (const Case& c : cases) {
        const Split split = split_template(c.tpl);
        EXPECT_EQ(match_parts(c.text, split.pieces), c.values) << c.tpl << " / " << c.text;
    }
}

TEST(MatchParts, ManyRepeatedSeparatorsAnswerAtOnce) {
    // Without a match, trying every combination of separators would take for ever.
    const Split split = split_template("{} · {} · {} · {} · {} van {} PNG's vastgelegd");
    EXPECT_EQ(match_parts(repeat("a · ", 20000), split.pieces), std::nullopt);
    EXPECT_EQ(translate(repeat("a · ", 20000), 0), repeat("a · ", 20000));
}

TEST(SplitTemplate, PiecesAndNames) {
    struct Case {
        std::string_view text;
        std::vector<std::string> pieces;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"geen map", {"geen map"}, {}},
        {"pitch {pitch:.0}", {"pitch ", ""}, {"{pitch:.0}"}},
        {"{}: {e}", {"", ": ", ""}, {"{}", "{e}"}},
        {"a {{b}} c", {"a {b} c"}, {}},
        {"a } b", {"a } b"}, {}},
        {"a {open", {"a ", ""}, {"{open"}},
        {"a {", {"a ", ""}, {"{"}},
        {"{a}{b}", {"", "", ""}, {"{a}", "{b}"}},
    };
    for (const Case& c : cases) {
        const Split split = split_template(c.text);
        EXPECT_EQ(split.pieces, c.pieces) << c.text;
        EXPECT_EQ(split.names, c.names) << c.text;
    }
}

TEST(Catalogue, RowsAreConsistent) {
    const std::span<const Row> rows = catalogue();
    ASSERT_GT(rows.size(), kBaseRows);

    std::size_t exact = 0, templates = 0;
    for (std::size_t i = 0; i < kBaseRows; ++i) (split_template(rows[i].dutch).names.empty() ? exact : templates)++;
    EXPECT_EQ(exact, 609u);
    EXPECT_EQ(templates, 278u);

    std::set<std::string_view> seen;
    for (const Row& row : rows) {
        EXPECT_TRUE(seen.insert(row.dutch).second) << "twice: " << row.dutch;
        EXPECT_FALSE(row.english.empty()) << row.dutch;
        EXPECT_EQ(split_template(row.english).names, split_template(row.dutch).names) << row.dutch;
    }

    // Every row lands in one of the tables.
    const tables::Tables& tables = tables::T();
    EXPECT_EQ(tables.exact.size() + tables.templates.size(), rows.size());
}

TEST(Catalogue, SharedTextsHaveTheirEnglish) {
    // The render subsystem answers GPU requests without a context with this text.
    EXPECT_EQ(translate(production::kNoGlContext, 0), "OpenGL context is missing");
    // The one row with a backslash keeps it single.
    EXPECT_EQ(translate("de projectnaam mag geen / \\ < > : \" | ? * of stuurtekens bevatten", 0),
              "the project name may not contain / \\ < > : \" | ? * or control characters");
}

// ---- Call sites against the catalogue ----------------------------------------

// A text a call site hands to i18n::t: a finished text, or the format string
// of the text fmt::format makes there, and the line it starts on.
struct CallText {
    std::string text;
    bool format = false;
    std::size_t line = 0;
};

// The source with its comments blanked to spaces, line feeds kept, so call
// sites inside comments do not count; literals are left as they are, and
// `literal` marks where they stand.
struct Code {
    std::string text;
    std::vector<bool> literal;
};

Code without_comments(std::string_view source) {
    Code code{std::string(source), std::vector<bool>(source.size(), false)};
    const auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k)
            if (code.text[k] != '\n') code.text[k] = ' ';
    };
    const auto mark = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) code.literal[k] = true;
    };
    std::size_t i = 0;
    while (i < source.size()) {
        std::size_t end = i + 1;
        if (source.compare(i, 2, "//") == 0) {
            end = std::min(source.find('\n', i), source.size());
            blank(i, end);
        } else if (source.compare(i, 2, "/*") == 0) {
            end = std::min(source.find("*/", i + 2), source.size() - 2) + 2;
            blank(i, end);
        } else if (source.compare(i, 2, "R\"") == 0) {
            const std::size_t open = source.find('(', i);
            const std::string close = ")" + std::string(source.substr(i + 2, open - i - 2)) + "\"";
            end = std::min(source.find(close, open), source.size()) + close.size();
            mark(i, std::min(end, source.size()));
        } else if (source[i] == '"' || source[i] == '\'') {
            end = i + 1;
            while (end < source.size() && source[end] != source[i]) end += source[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, source.size());
            mark(i, end);
        }
        i = end;
    }
    return code;
}

// The value of one ordinary string literal whose opening quote is at `i`;
// `i` ends after its closing quote.
std::string literal_at(std::string_view code, std::size_t& i) {
    std::string value;
    for (++i; i < code.size() && code[i] != '"'; ++i) {
        if (code[i] != '\\') {
            value += code[i];
            continue;
        }
        const char e = code[++i];
        if (e == 'n') value += '\n';
        else if (e == 't') value += '\t';
        else if (e == 'x') {
            std::size_t used = 0;
            value += static_cast<char>(std::stoi(std::string(code.substr(i + 1, 2)), &used, 16));
            i += used;
        } else value += e;  // \" \\ \'
    }
    ++i;
    return value;
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

// Every text handed to i18n::t in `source`. Literals side by side are one
// text. Directly inside the call: a literal followed by a comma is a format
// string; other literals (both sides of a choice, one wrapped in
// std::string) are finished texts; the first literal of an fmt::format
// there is a format string. Literals handed to any other function are not
// the call's text and are left out.
std::vector<CallText> call_texts(std::string_view source) {
    const Code blanked = without_comments(source);
    const std::string& code = blanked.text;
    const auto line_of = [&](std::size_t at) {
        return 1 + static_cast<std::size_t>(std::count(code.begin(), code.begin() + at, '\n'));
    };
    std::vector<CallText> texts;
    constexpr std::string_view kCall = "i18n::t(";
    for (std::size_t at = code.find(kCall); at != std::string::npos; at = code.find(kCall, at + 1)) {
        if (blanked.literal[at] || (at > 0 && identifier_char(code[at - 1]))) continue;
        // Nesting of the call's own brackets; a wrapper is a bracket that still counts as the call.
        std::vector<bool> wrapper = {true};
        bool format_next = false;  // the next literal starts an fmt::format's format string
        bool first = true;         // nothing read inside the call yet
        std::string word;
        std::size_t i = at + kCall.size();
        while (i < code.size() && !wrapper.empty()) {
            const char c = code[i];
            if (c == '"') {
                CallText text{std::string(), format_next, line_of(i)};
                const bool leading = first;
                while (i < code.size() && code[i] == '"') {
                    text.text += literal_at(code, i);
                    while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i]))) ++i;
                }
                if (leading && wrapper.size() == 1 && i < code.size() && code[i] == ',') text.format = true;
                if (wrapper.back() || format_next) texts.push_back(std::move(text));
                format_next = false;
                first = false;
                word.clear();
                continue;
            }
            if (identifier_char(c)) {
                word += c;
            } else if (!std::isspace(static_cast<unsigned char>(c))) {
                if (c == '(' || c == '[' || c == '{') {
                    format_next = c == '(' && word == "fmt::format" && wrapper.back();
                    wrapper.push_back(c == '(' && wrapper.back() && (word.empty() || word == "std::string"));
                } else if (c == ')' || c == ']' || c == '}') {
                    wrapper.pop_back();
                }
                word.clear();
                first = false;
            } else if (!word.empty()) {
                word.clear();
                first = false;
            }
            ++i;
        }
    }
    return texts;
}

// The stand-in for a value a format string leaves open: it has no letters.
constexpr std::string_view kValue = "\x01";

// A format string as the text it makes, each placeholder replaced by kValue.
std::string with_values(std::string_view format) {
    const Split split = split_template(format);
    std::string text = split.pieces[0];
    for (std::size_t i = 1; i < split.pieces.size(); ++i) text += std::string(kValue) + split.pieces[i];
    return text;
}

// Whether a text reads the same in both languages, as translate leaves a text
// nothing matches: each of its words (letters, digits and inner hyphens) has
// no letter, or is a name or unit both languages write alike.
bool neutral(std::string_view text) {
    static const std::set<std::string_view> kAlike = {"2D-preview", "Body", "Clip", "Equipment", "bit", "s"};
    const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    for (std::size_t i = 0; i < text.size();) {
        if (!word_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && word_char(text[end])) ++end;
        std::string_view word = text.substr(i, end - i);
        while (word.starts_with('-')) word.remove_prefix(1);
        while (word.ends_with('-')) word.remove_suffix(1);
        const bool letters =
            std::any_of(word.begin(), word.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
        if (letters && !kAlike.contains(word)) return false;
        i = end;
    }
    return true;
}

// Whether every word of a text is translated, walked as translate walks it:
// its own row, else line by line, else the first template that matches, with
// every value it captures translated again.
bool covered(std::string_view text, unsigned depth = 0) {
    const tables::Tables& tables = tables::T();
    if (tables.exact.contains(text) || neutral(text)) return true;
    if (depth > 6) return false;
    if (text.find('\n') != std::string_view::npos) {
        std::size_t start = 0;
        for (std::size_t feed = text.find('\n'); ; feed = text.find('\n', start)) {
            const std::string_view line = text.substr(start, feed == std::string_view::npos ? feed : feed - start);
            if (!covered(line, depth + 1)) return false;
            if (feed == std::string_view::npos) return true;
            start = feed + 1;
        }
    }
    for (const Template& tpl : tables.templates) {
        if (const auto values = match_parts(text, tpl.pieces))
            return std::all_of(values->begin(), values->end(),
                               [&](std::string_view value) { return covered(value, depth + 1); });
    }
    return false;
}

TEST(CallSites, TheScanReadsTextsAsTheCallMakesThem) {
    struct Case {
        std::string_view source;
        std::vector<std::pair<std::string, bool>> texts;  // text, format string
    };
    using T = std::vector<std::pair<std::string, bool>>;
    const std::vector<Case> cases = {
        {R"c(ui::label("k", i18n::t("Opslaan"));)c", T{{"Opslaan", false}}},
        {"i18n::t(\"Een \"\n        \"zin.\\n\")", T{{"Een zin.\n", false}}},
        {R"c(i18n::t(a ? "Pauze" : std::string("Speel")))c", T{{"Pauze", false}, {"Speel", false}}},
        {R"c(i18n::t(fmt::format("{} (niet gevonden)", label(x, "y"))))c", T{{"{} (niet gevonden)", true}}},
        {R"c(i18n::t("pitch {}", p))c", T{{"pitch {}", true}}},
        {R"c(i18n::t(name(x, "geen")); ui::t("x"); my_i18n::t("y");)c", T{}},
        {"// i18n::t(\"uit\")\n/* i18n::t(\"ook uit\") */ x = \"i18n::t(\\\"z\\\")\";", T{}},
    };
    for (const Case& c : cases) {
        T found;
        for (const CallText& text : call_texts(c.source)) found.emplace_back(text.text, text.format);
        EXPECT_EQ(found, c.texts) << c.source;
    }
    EXPECT_EQ(call_texts("x;\n\ni18n::t(\"Opslaan\")")[0].line, 3u);
}

TEST(CallSites, EveryTextHandedToTheTranslationHasItsRow) {
    const std::filesystem::path app = testing::source_dir() / "src" / "app";
    ASSERT_TRUE(std::filesystem::is_directory(app)) << app;
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".hpp") continue;
        for (const CallText& call : call_texts(testing::read_file(entry.path()))) {
            ++seen;
            const std::string shown = call.format ? with_values(call.text) : call.text;
            const std::string file = std::filesystem::relative(entry.path(), testing::source_dir()).string();
            EXPECT_TRUE(covered(shown)) << file << ":" << call.line << ": no catalogue row translates \"" << call.text
                                        << "\"";
        }
    }
    // The scan finds the editor's labels at all.
    EXPECT_GT(seen, 150u);
}

TEST(Language, LoadsOnlyTheDutchChoice) {
    struct Case {
        std::string_view content;
        bool dutch;
    };
    const std::vector<Case> cases = {
        {R"({"language": "nl"})", true},
        {R"({"language": "nl", "other": 2})", true},
        {R"({"language": "NL"})", false},
        {R"({"language": "en"})", false},
        {R"({"language": 1})", false},
        {R"({})", false},
        {R"(["language", "nl"])", false},
        {"\x01garbage{", false},
        {R"({"language": "nl")", false},
        {"", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        testing::write_file(dir / "settings.json", c.content);
        EXPECT_EQ(load_language(dir.path()), c.dutch) << c.content;
    }
}

TEST(Language, UnreadableSettingsMeanEnglish) {
    TempDir dir;
    EXPECT_FALSE(load_language(dir / "missing"));
    EXPECT_FALSE(load_language(dir.path()));  // no settings.json
    std::filesystem::create_directory(dir / "settings.json");
    EXPECT_FALSE(load_language(dir.path()));

    TempDir fifo_dir;
    ASSERT_EQ(::mkfifo((fifo_dir / "settings.json").c_str(), 0600), 0);
    EXPECT_FALSE(load_language(fifo_dir.path()));  // answered at once, never blocks

    TempDir big;
    testing::write_file(big / "settings.json", R"({"language": "nl", "pad": ")" + std::string(1 << 20, 'x') + "\"}");
    EXPECT_FALSE(load_language(big.path()));
}

TEST(Language, SavesIntoANewFolder) {
    TempDir dir;
    const std::filesystem::path config = dir / "a/b/vantorell";
    ASSERT_TRUE(save_language(config, false));
    EXPECT_EQ(testing::read_file(config / "settings.json"), "{\n  \"language\": \"en\"\n}");
    EXPECT_FALSE(load_language(config));

    ASSERT_TRUE(save_language(config, true));
    EXPECT_EQ(testing::read_file(config / "settings.json"), "{\n  \"language\": \"nl\"\n}");
    EXPECT_TRUE(load_language(config));
    // Only the settings file is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config), std::filesystem::directory_iterator()), 1);
}

TEST(Language, SavingNeverWritesThroughALink) {
    TempDir dir;
    testing::write_file(dir / "user.txt", "keep me");
    const std::filesystem::path config = dir / "config";
    std::filesystem::create_directory(config);
    std::filesystem::create_symlink(dir / "user.txt",
                                    config / fmt::format("settings.json.tmp-{}", static_cast<long>(::getpid())));
    ASSERT_TRUE(save_language(config, true));
    EXPECT_EQ(testing::read_file(dir / "user.txt"), "keep me");
    EXPECT_TRUE(load_language(config));
}

TEST(Language, SaveFailuresAreReported) {
    TempDir dir;
    testing::write_file(dir / "file", "x");
    const Status into_file = save_language(dir / "file", false);
    ASSERT_FALSE(into_file);
    EXPECT_FALSE(into_file.error().empty());

    // A folder where settings.json belongs: the rename fails, the temporary file stays.
    std::filesystem::create_directories(dir / "config/settings.json/inner");
    const Status over_folder = save_language(dir / "config", false);
    ASSERT_FALSE(over_folder);
    EXPECT_TRUE(std::filesystem::exists(dir / fmt::format("config/settings.json.tmp-{}", static_cast<long>(::getpid()))));
}

}  // namespace
}  // namespace vtr::i18n
