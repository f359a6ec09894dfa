#include "app/i18n.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "project/production.hpp"
#include "project/project.hpp"
#include "support/bounded_child.hpp"
#include "support/file_calls.hpp"
#include "support/testdata.hpp"
#include "support/ui_harness.hpp"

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

// `value` inside `levels` times the template "Onderdeel {label} verwijderd.",
// which can read such a text in one way only: each level one deeper.
std::string part_removed(int levels, std::string_view value) {
    return repeat("Onderdeel ", levels) + std::string(value) + repeat(" verwijderd.", levels);
}

bool cache_holds(std::string_view text) {
    to_english::Cache& cache = to_english::CACHE();
    std::lock_guard lock(cache.mutex);
    return cache.map.find(text) != cache.map.end();
}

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
        {"preset 'linked/away.vte': het bestand ligt buiten de projectmap; er is niets opgeslagen", 0,
         "preset 'linked/away.vte': the file is outside the project folder; nothing was saved"},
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
        // A texture budget's refusal names the model's total and its largest
        // textures, in the text of the reader that refused.
        {"statisch OBJ-lichaam: textures samen groter dan 64 MiB (20971520 pixels, 80 MiB als RGBA; de grootste: "
         "'t0.png' 2048×2048, 't1.png' 2048×2048, 't2.png' 2048×2048)",
         0,
         "static OBJ body: textures together larger than 64 MiB (20971520 pixels, 80 MiB as RGBA; the largest: "
         "'t0.png' 2048×2048, 't1.png' 2048×2048, 't2.png' 2048×2048)"},
        {"FBX-lichaam 'held.fbx' heeft textures van samen meer dan 33554432 pixels (37748736 pixels, 144 MiB als RGBA; "
         "de grootste: 't0.png' 2048×2048, 'ingebed:1' 2048×2048, 't2.png' 2048×2048)",
         0,
         "FBX body 'held.fbx' has textures of more than 33554432 pixels together (37748736 pixels, 144 MiB as RGBA; "
         "the largest: 't0.png' 2048×2048, 'ingebed:1' 2048×2048, 't2.png' 2048×2048)"},
        // An FBX file's refusal for its count of objects names them in the
        // reader's language, inside the body loader's wrapping.
        {"statisch FBX-lichaam: FBX-bestand heeft 2049 materialen; limiet is 2048", 0,
         "static FBX body: FBX file has 2049 materials; the limit is 2048"},
        {"FBX-bestand heeft 4097 video's; limiet is 4096", 0, "FBX file has 4097 videos; the limit is 4096"},
        {"texture 'maps/huid.png' lezen mislukt: de texturebestanden zijn samen groter dan 268435456 bytes", 0,
         "reading texture 'maps/huid.png' failed: the texture files are larger than 268435456 bytes together"},
        // Seven levels deep values are still translated by templates ...
        {repeat("Bot: ", 7) + "heup", 0, repeat("Bone: ", 7) + "heup"},
        {part_removed(7, "Man"), 0, repeat("Part ", 7) + "Male" + repeat(" removed.", 7)},
        // ... and at depth 7 only exact entries count: "Man" is one, the eighth template is not.
        {part_removed(8, "Man"), 0, repeat("Part ", 7) + "Onderdeel Man verwijderd." + repeat(" removed.", 7)},
        // A wrapper's own characters do not win it the cut through the message
        // it wraps: "3D: {}: {}" would take "FBX-lichaam 'hero.fbx' heeft ..."
        // as the model's name and leave the refusal Dutch.
        {"3D: hero.fbx: FBX-lichaam 'hero.fbx' heeft textures van samen meer dan 33554432 pixels (37748736 pixels, "
         "144 MiB als RGBA; de grootste: 'skin_0' 2048×2048, 'skin_1' 2048×2048, 'skin_2' 2048×2048)",
         0,
         "3D: hero.fbx: FBX body 'hero.fbx' has textures of more than 33554432 pixels together (37748736 pixels, "
         "144 MiB as RGBA; the largest: 'skin_0' 2048×2048, 'skin_1' 2048×2048, 'skin_2' 2048×2048)"},
        {"importeren van t0.png is mislukt: de FBX-texture ontbreekt", 0,
         "importing t0.png failed: the FBX texture is missing"},
        // A batch summary with items not started is shown in its two pieces,
        // each with a row of its own, so it reads wholly in English.
        {"Render alles (geannuleerd): 1 gerenderd, 0 overgeslagen, 0 mislukt", 0,
         "Render all (cancelled): 1 rendered, 0 skipped, 0 failed"},
        {", 3 niet gestart", 0, ", 3 not started"},
    };
    for (const Case& c : cases) {
        testing::ScopedLanguage language(c.lang);
        EXPECT_EQ(t(c.text), c.expected) << "text: " << c.text << " lang " << int(c.lang);
    }
}

TEST(Translate, NestedLinesCountAsDeeperLevels) {
    // Each line is one level below its text, so a value on a line goes one deeper.
    EXPECT_EQ(translate("x\n" + part_removed(6, "Man"), 0),
              "x\n" + repeat("Part ", 6) + "Male" + repeat(" removed.", 6));
    EXPECT_EQ(translate("x\n" + part_removed(7, "Man"), 0),
              "x\n" + repeat("Part ", 6) + "Onderdeel Man verwijderd." + repeat(" removed.", 6));
    // Beyond the depth limit only the exact entry is looked up.
    EXPECT_EQ(translate("Man", 7), "Male");
    EXPECT_EQ(translate("Bot: heup", 7), "Bot: heup");
    EXPECT_EQ(translate("Bot: heup", 6), "Bone: heup");
}

TEST(Translate, UntranslatedNamesWhatStaysDutch) {
    using V = std::vector<std::string_view>;
    const struct {
        std::string text;
        V left;
    } cases[] = {
        {"Opgeslagen.", V{}},
        {"", V{}},
        {"Bot: heup", V{"heup"}},
        {"iets zonder vermelding", V{"iets zonder vermelding"}},
        {"Opgeslagen.\nBot: heup\n", V{"heup"}},
        {"overgeslagen: Man · body — geen lichaam ingesteld voor dit geslacht", V{}},
        // Below the depth limit a value is only looked up whole.
        {part_removed(8, "Man"), V{"Onderdeel Man verwijderd."}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string_view> left = untranslated(c.text);
        EXPECT_EQ(left, c.left) << c.text;
        for (const std::string_view slice : left)
            EXPECT_TRUE(slice.data() >= c.text.data() && slice.data() + slice.size() <= c.text.data() + c.text.size());
    }
}

// A name crafted of the separators the templates cut at offers more readings
// than any message; their weighing is cut short, in bounded time and memory,
// and the text is still read (by the first template that matches).
TEST(Translate, ACraftedNameCostsBoundedWork) {
    for (const int units : {40, 1000}) {
        std::string name;
        for (int i = 0; i < units; ++i) name += "x: {} · y; z — '{}' (";
        const std::string text = "3D: " + name + ": importeren van " + name +
                                 " is mislukt: bronbestand groter dan 9 bytes";
        const testing::ChildOutcome out = testing::run_bounded([&] {
            const std::string english = translate(text, 0);
            return english.starts_with("3D: x: ") ? std::string() : english.substr(0, 200);
        });
        ASSERT_TRUE(out.exited) << units << " units: ended by signal " << out.signal;
        EXPECT_TRUE(out.ok) << out.message;
#ifndef VTR_SANITIZED
        EXPECT_LE(out.added_resident_kib, 32 * 1024) << units << " units";
#endif
    }
}

TEST(Translate, DutchNeverTouchesTheCache) {
    const std::string text = "Bot: knie";
    {
        testing::ScopedLanguage dutch(1);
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
        testing::ScopedLanguage language(lang);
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

// A project error is shown as its message with the path after it; a message
// that holds a value of its own still reads whole in English, not cut at the
// first template that happens to fit around the values.
TEST(Catalogue, ProjectFileErrorsReadWholeInEnglishWithTheirPath) {
    const std::string os = "No such file or directory (os error 2)";
    const struct {
        std::string dutch;
        std::string english;
    } cases[] = {
        {fmt::format("openen is mislukt: {}. Er is niets gewijzigd", os),
         fmt::format("opening failed: {}. Nothing was changed", os)},
        {fmt::format("opslaan is mislukt: {}. Het vorige bestand is blijven staan", os),
         fmt::format("saving failed: {}. The previous file was kept", os)},
        {"de koppeling van het projectbestand wijst nergens heen (/p/elders.vtd); er is niets opgeslagen",
         "the project file's link points nowhere (/p/elders.vtd); nothing was saved"},
        {"het projectbestand is nu een koppeling naar een ander bestand (/elders); er is niets opgeslagen",
         "the project file is now a link to another file (/elders); nothing was saved"},
        {fmt::format("de projectmap is niet bereikbaar: {}. Er is niets opgeslagen", os),
         fmt::format("the project folder cannot be reached: {}. Nothing was saved", os)},
        {"de projectmap is vervangen door een andere map sinds het project geopend is; er is niets opgeslagen",
         "the project folder was replaced by another folder since the project was opened; nothing was saved"},
        {"het projectbestand staat op een alleen-lezen bestandssysteem en is niet gewijzigd; er is niets opgeslagen",
         "the project file is on a read-only file system and was not changed; nothing was saved"},
        {fmt::format("het tijdelijke bestand kon niet worden gemaakt: {}. Er is niets opgeslagen", os),
         fmt::format("the temporary file could not be created: {}. Nothing was saved", os)},
        {fmt::format("het tijdelijke bestand kon niet worden geschreven: {}. Er is niets opgeslagen", os),
         fmt::format("the temporary file could not be written: {}. Nothing was saved", os)},
        {"kies een .vtd-bestand", "choose a .vtd file"},
    };
    for (const auto& c : cases) {
        const std::string shown = io_error("/p/character.vtd", c.dutch).text();
        EXPECT_EQ(translate(shown, 0), c.english + " (/p/character.vtd)") << c.dutch;
    }
}

// A catalogue text with every placeholder filled with `value`.
std::string filled(std::string_view text, std::string_view value) {
    const Split split = split_template(text);
    std::string out = split.pieces[0];
    for (std::size_t i = 1; i < split.pieces.size(); ++i) out += std::string(value) + split.pieces[i];
    return out;
}

// Every template's message, with plain values, reads whole in English alone
// and inside each message the editor wraps a refusal in; a wrapper's own
// literal characters must not win it the cut through the message.
TEST(Catalogue, EveryTemplateReadsWholeInsideTheMessagesThatWrapIt) {
    const struct {
        std::string_view dutch;
        std::string_view english;
    } wrappers[] = {
        {"{}", "{}"},
        {"3D: {}", "3D: {}"},
        {"3D: hero.glb: {}", "3D: hero.glb: {}"},
        {"assets/body/x/x.glb: {}", "assets/body/x/x.glb: {}"},
        {"importeren van assets/body/x/x.glb is mislukt: {}", "importing assets/body/x/x.glb failed: {}"},
        {"statisch OBJ-lichaam: {}", "static OBJ body: {}"},
    };
    // Rows that begin with a value and move it in English: the text a wrapper
    // puts before them reads as part of that value just as well ("3D: a
    // verwijderen: b" is also "removing 3D: a: b", every word explained either
    // way), and the larger template then reads it; alone they read whole.
    const std::set<std::string_view> leading_value_moves = {"{} vergrendelen: {}", "{} verwijderen: {}"};
    std::size_t templates = 0;
    for (const Row& row : catalogue()) {
        if (split_template(row.dutch).names.empty()) continue;
        ++templates;
        const std::string dutch = filled(row.dutch, "v1q"), english = filled(row.english, "v1q");
        for (const auto& wrapper : wrappers) {
            if (wrapper.dutch != "{}" && leading_value_moves.contains(row.dutch)) continue;
            EXPECT_EQ(translate(filled(wrapper.dutch, dutch), 0), filled(wrapper.english, english))
                << "row: " << row.dutch;
        }
    }
    EXPECT_EQ(templates, tables::T().templates.size());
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
std::vector<CallText> call_texts(std::string_view source, std::string_view call = "i18n::t(") {
    const Code blanked = without_comments(source);
    const std::string& code = blanked.text;
    const auto line_of = [&](std::size_t at) {
        return 1 + static_cast<std::size_t>(std::count(code.begin(), code.begin() + at, '\n'));
    };
    std::vector<CallText> texts;
    for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
        if (blanked.literal[at] || (at > 0 && identifier_char(code[at - 1]))) continue;
        // Nesting of the call's own brackets; a wrapper is a bracket that still counts as the call.
        std::vector<bool> wrapper = {true};
        bool format_next = false;  // the next literal starts an fmt::format's format string
        bool first = true;         // nothing read inside the call yet
        std::string word;
        std::size_t i = at + call.size();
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
            if (c == ';' && wrapper.size() == 1) break;  // a statement's end: the call was not a bracket
            if (identifier_char(c)) {
                word += c;
            } else if (!std::isspace(static_cast<unsigned char>(c))) {
                if (c == '(' || c == '[' || c == '{') {
                    format_next = c == '(' && word == "fmt::format" && wrapper.back();
                    wrapper.push_back(c == '(' && wrapper.back() &&
                                      (word.empty() || word == "std::string" || word == "value_or"));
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
    // "node": the name an unnamed node of a model is shown by ("node-3").
    static const std::set<std::string_view> kAlike = {"2D-preview", "Body", "Clip", "Equipment", "bit", "node", "s"};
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

// Whether every word of a text is translated: what translate leaves in Dutch
// reads the same in both languages.
bool covered(std::string_view text) {
    const std::vector<std::string_view> left = untranslated(text);
    return std::all_of(left.begin(), left.end(), neutral);
}

// ---- Texts that reach a call through a name ------------------------------------

// One source file with its comments blanked, and its path below the checkout.
struct SourceFile {
    std::string path;
    Code code;
};

std::vector<SourceFile> sources_below(const std::filesystem::path& dir) {
    std::vector<SourceFile> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".hpp") continue;
        files.push_back({std::filesystem::relative(entry.path(), testing::source_dir()).string(),
                         without_comments(testing::read_file(entry.path()))});
    }
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    return files;
}

// Where the bracket opened at `open` closes, literals skipped; npos when it never does.
std::size_t closing(const Code& code, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < code.text.size(); ++i) {
        if (code.literal[i]) continue;
        const char c = code.text[i];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if ((c == ')' || c == ']' || c == '}') && --depth == 0) return i;
    }
    return std::string::npos;
}

// Where the expression that starts at `from` ends: at a ',' ';' or closing
// bracket outside its own brackets.
std::size_t expression_end(const Code& code, std::size_t from) {
    for (std::size_t i = from; i < code.text.size(); ++i) {
        if (code.literal[i]) continue;
        const char c = code.text[i];
        if (c == '(' || c == '[' || c == '{') {
            i = closing(code, i);
            if (i == std::string::npos) return code.text.size();
        } else if (c == ',' || c == ';' || c == ')' || c == ']' || c == '}') {
            return i;
        }
    }
    return code.text.size();
}

// Every text the literals in [from, to) write, literals side by side as one.
std::vector<std::string> literals_in(const Code& code, std::size_t from, std::size_t to) {
    std::vector<std::string> texts;
    std::string text;
    bool open = false;  // `text` is still being joined
    for (std::size_t i = from; i < to;) {
        if (code.text[i] == '"' && code.literal[i]) {
            text += literal_at(code.text, i);
            open = true;
            continue;
        }
        if (open && !std::isspace(static_cast<unsigned char>(code.text[i]))) {
            texts.push_back(std::move(text));
            text.clear();
            open = false;
        }
        ++i;
    }
    if (open) texts.push_back(std::move(text));
    return texts;
}

// Whether `name` stands whole at `at`.
bool whole_word(const std::string& code, std::size_t at, std::string_view name) {
    return (at == 0 || !identifier_char(code[at - 1])) &&
           (at + name.size() >= code.size() || !identifier_char(code[at + name.size()]));
}

// The start of the top-level declaration that holds `at`: the last line
// before it that starts with a name (the code's definitions start in column 0).
std::size_t declaration_start(const Code& code, std::size_t at) {
    for (std::size_t line = code.text.rfind('\n', at); line != std::string::npos && line > 0;
         line = code.text.rfind('\n', line - 1)) {
        const char c = code.text[line + 1];
        if ((std::isalpha(static_cast<unsigned char>(c)) || c == '_') &&
            code.text.compare(line + 1, 9, "namespace") != 0 && code.text.compare(line + 1, 5, "using") != 0)
            return line + 1;
    }
    return 0;
}

// A definition of `name` at file scope or within [from, to): the position of
// its '=' or of the '{' that opens its body; npos when there is none.
std::size_t definition(const Code& code, std::string_view name, std::size_t from, std::size_t to) {
    const std::string& text = code.text;
    for (std::size_t at = text.find(name, from); at != std::string::npos && at < to; at = text.find(name, at + 1)) {
        if (code.literal[at] || !whole_word(text, at, name)) continue;
        if (at > 0 && (text[at - 1] == '.' || text[at - 1] == '>')) continue;  // a member of something else
        std::size_t i = at + name.size();
        while (i < text.size() &&
               (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == '[' || text[i] == ']'))
            ++i;
        if (i + 1 < text.size() && text[i] == '=' && text[i + 1] != '=') return i;  // a value
        if (i < text.size() && text[i] == '(') {                                    // a function
            const std::size_t params = closing(code, i);
            if (params == std::string::npos) continue;
            std::size_t body = params + 1;
            while (body < text.size() && (std::isspace(static_cast<unsigned char>(text[body])) ||
                                          std::isalpha(static_cast<unsigned char>(text[body]))))
                ++body;  // const, override
            if (body < text.size() && text[body] == '{') return body;
        }
    }
    return std::string::npos;
}

// The parameter names of the function whose parameter list opens at `open`.
std::vector<std::string> parameter_names(const Code& code, std::size_t open) {
    std::vector<std::string> names;
    const std::size_t end = closing(code, open);
    for (std::size_t from = open + 1; end != std::string::npos && from < end;) {
        const std::size_t stop = expression_end(code, from);
        std::string parameter = code.text.substr(from, stop - from);
        parameter = parameter.substr(0, parameter.find('='));
        std::size_t last = parameter.size();
        while (last > 0 && !identifier_char(parameter[last - 1])) --last;
        std::size_t first = last;
        while (first > 0 && identifier_char(parameter[first - 1])) --first;
        names.push_back(parameter.substr(first, last - first));
        from = stop + 1;
    }
    return names;
}

// The literal texts the callers of `function` pass as its parameter `index`.
std::vector<std::string> passed_texts(const std::vector<SourceFile>& files, std::string_view function,
                                      std::size_t index) {
    std::vector<std::string> texts;
    for (const SourceFile& file : files) {
        const Code& code = file.code;
        for (std::size_t at = code.text.find(function); at != std::string::npos;
             at = code.text.find(function, at + 1)) {
            std::size_t open = at + function.size();
            if (code.literal[at] || !whole_word(code.text, at, function) || open >= code.text.size() ||
                code.text[open] != '(' || definition(code, function, at, at + 1) != std::string::npos)
                continue;
            std::size_t from = open + 1;
            for (std::size_t k = 0; k < index && from < code.text.size(); ++k) from = expression_end(code, from) + 1;
            while (from < code.text.size() && std::isspace(static_cast<unsigned char>(code.text[from]))) ++from;
            if (from < code.text.size() && code.text[from] == '"')
                for (std::string& text : literals_in(code, from, expression_end(code, from))) texts.push_back(text);
        }
    }
    return texts;
}

// A text found behind a name, with where the name was shown.
struct NamedText {
    std::string text;
    bool format = false;  // a format string: its placeholders are values
    std::string name;
    std::string site;  // file:line of the call that shows it
};

// The texts a call shows through a name rather than a literal: what a
// function of the editor returns, a constant or table (of any module), a
// local set once in the calling function, or what the calling function's
// callers pass for that parameter. A value made elsewhere (a message, a user's
// name) has no text here.
std::vector<NamedText> named_texts(const std::vector<SourceFile>& app, const std::vector<SourceFile>& all,
                                   std::string_view call) {
    std::vector<NamedText> found;
    for (const SourceFile& file : app) {
        const Code& code = file.code;
        const std::string& text = code.text;
        for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
            if (code.literal[at] || (at > 0 && identifier_char(text[at - 1]))) continue;
            // The name the argument starts with, past a dereference or a conversion.
            std::size_t i = at + call.size(), end = i;
            const auto skip = [&](std::string_view what) {
                while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
                if (text.compare(i, what.size(), what) != 0) return false;
                i += what.size();
                return true;
            };
            bool made_elsewhere = false;
            for (;;) {
                std::size_t wrapped = 0;
                while (skip("*") || skip("std::string(") || skip("std::string_view(") || skip("std::move(")) {
                    wrapped += text[i - 1] == '(';
                }
                for (end = i; end < text.size() && identifier_char(text[end]);) ++end;
                std::size_t after = end;
                for (;; ++after) {
                    while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after]))) ++after;
                    if (wrapped == 0 || after >= text.size() || text[after] != ')') break;
                    --wrapped;
                }
                if (after >= text.size() || (text[after] != '.' && text.compare(after, 2, "->") != 0)) break;
                // A member of a value (past the conversions) was made
                // elsewhere, but what its value_or falls back on is shown
                // when it is empty.
                const std::size_t fallback = text.find(".value_or(", after);
                made_elsewhere = fallback == std::string::npos || fallback >= expression_end(code, i);
                if (made_elsewhere) break;
                i = fallback + std::string_view(".value_or(").size();
            }
            if (made_elsewhere || end == i || text[i] == '"') continue;
            std::string name = text.substr(i, end - i);
            // A qualified name is another module's: only its constants are followed.
            if (name.find("::") != std::string::npos) name = name.substr(name.rfind("::") + 2);
            const bool constant = name.size() > 1 && name[0] == 'k' &&
                                  std::isupper(static_cast<unsigned char>(name[1]));
            if (text.compare(i, end - i, name) != 0 && !constant) continue;
            const std::string site = file.path + ":" +
                                     std::to_string(1 + std::count(text.begin(), text.begin() + at, '\n'));
            const auto add = [&](std::string shown, bool format) {
                found.push_back({std::move(shown), format, name, site});
            };
            // The texts of a value: read as a call's text is read, a braced
            // table's entries counting as its own.
            const auto add_literals = [&](const Code& in, std::size_t value) {
                std::string expression = "i18n::t(";
                for (std::size_t k = value + 1; k < expression_end(in, value + 1); ++k) {
                    const char c = in.text[k];
                    expression += in.literal[k] ? c : c == '{' ? '(' : c == '}' ? ')' : c;
                }
                for (CallText& shown : call_texts(expression + ")")) add(std::move(shown.text), true);
            };

            // The texts of a function of the editor (what it returns) or of a
            // constant of any module.
            const auto follow = [&](const std::string& defined, bool function) {
                for (const SourceFile& other : function ? app : all) {
                    const std::size_t value = definition(other.code, defined, 0, other.code.text.size());
                    if (value == std::string::npos) continue;
                    if (other.code.text[value] == '=') {
                        add_literals(other.code, value);
                    } else {
                        const std::size_t body_end = closing(other.code, value);
                        for (const CallText& returned :
                             call_texts(std::string_view(other.code.text).substr(value, body_end - value), "return "))
                            add(returned.text, returned.format);
                    }
                    return;
                }
            };

            // A local set in the calling function, or a name a loop takes from
            // a table: whichever stands last before the call.
            const std::size_t start = declaration_start(code, at);
            std::size_t local = std::string::npos;
            for (std::size_t value = definition(code, name, start, at); value != std::string::npos;
                 value = definition(code, name, value + 1, at))
                if (text[value] == '=') local = value;
            std::size_t bound = text.rfind(name + "] : ", at);
            if (bound != std::string::npos && (bound < start || (local != std::string::npos && local > bound)))
                bound = std::string::npos;
            if (bound != std::string::npos) {
                std::size_t t = bound + name.size() + 4, t_end = t;
                while (t_end < text.size() && identifier_char(text[t_end])) ++t_end;
                if (const std::size_t table = definition(code, text.substr(t, t_end - t), 0, at);
                    table != std::string::npos && text[table] == '=')
                    add_literals(code, table);
                continue;
            }
            // The parameters of the calling function, and what its callers pass for `parameter`.
            const std::size_t open = text.find('(', start);
            const std::vector<std::string> parameters =
                open != std::string::npos && open < at ? parameter_names(code, open) : std::vector<std::string>{};
            const auto add_passed = [&](const std::string& parameter) {
                const auto p = std::find(parameters.begin(), parameters.end(), parameter);
                if (p == parameters.end()) return false;
                std::size_t f = open;
                while (f > start && !identifier_char(text[f - 1])) --f;
                std::size_t f_start = f;
                while (f_start > start && identifier_char(text[f_start - 1])) --f_start;
                for (std::string& shown : passed_texts(app, text.substr(f_start, f - f_start),
                                                       static_cast<std::size_t>(p - parameters.begin())))
                    add(shown, false);
                return true;
            };
            if (local != std::string::npos) {
                add_literals(code, local);
                // A local made from a parameter.
                const std::size_t local_end = expression_end(code, local + 1);
                for (const std::string& parameter : parameters)
                    for (std::size_t p = text.find(parameter, local + 1); p < local_end;
                         p = text.find(parameter, p + 1))
                        if (!code.literal[p] && whole_word(text, p, parameter)) {
                            add_passed(parameter);
                            break;
                        }
                // A local that holds what a function of the editor returns.
                std::size_t callee = local + 1, callee_end;
                while (callee < text.size() && std::isspace(static_cast<unsigned char>(text[callee]))) ++callee;
                for (callee_end = callee; callee_end < text.size() && identifier_char(text[callee_end]);) ++callee_end;
                const std::string called = text.substr(callee, callee_end - callee);
                if (!called.empty() && called.find("::") == std::string::npos && text[callee_end] == '(')
                    follow(called, true);
                continue;
            }
            // A parameter of the calling function: what its callers pass.
            if (add_passed(name)) continue;
            // A function of the editor, or a constant (kName) of any module.
            const bool function = end < text.size() && text[end] == '(';
            if (function || constant) follow(name, function);
        }
    }
    return found;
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
        {R"c(i18n::t(error.value_or("Geen lichaam")))c", T{{"Geen lichaam", false}}},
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

TEST(CallSites, TheScanFollowsANameToItsTexts) {
    const auto file = [](std::string path, std::string_view source) {
        return SourceFile{path, without_comments(source)};
    };
    const std::vector<SourceFile> app = {
        file("src/app/words.hpp",
             "constexpr const char* title(Sex s) { return s == Sex::Female ? \"Vrouw\" : \"Man\"; }\n"
             "std::string count(int n) {\n    return fmt::format(\"{} stuks\", n);\n}\n"),
        file("src/app/panel.cpp",
             "constexpr const char* kNeed = \"Open een\" \" lichaam.\";\n"
             "void row(std::string_view key, const char* label, int n) {\n"
             "    ui::button(key, i18n::t(label));\n"
             "    const std::string text = n > 1 ? fmt::format(\"{} dingen\", n) : std::string(\"iets\");\n"
             "    ui::label(\"a\", i18n::t(text));\n"
             "    static constexpr std::pair<int, const char*> kViews[] = {{1, \"Resultaat\"}, {2, \"Diepte\"}};\n"
             "    for (const auto& [mode, text] : kViews) ui::label(\"v\", i18n::t(text));\n"
             "}\n"
             "void screen(const State& state) {\n"
             "    row(\"k\", \"Kies man\", 1);\n    row(\"k\", title(Sex::Male), 2);\n"
             "    ui::label(\"t\", i18n::t(title(Sex::Female)));\n    ui::label(\"c\", i18n::t(count(2)));\n"
             "    ui::label(\"n\", i18n::t(*kNeed));\n    ui::label(\"s\", i18n::t(state.status));\n"
             "    ui::label(\"e\", i18n::t(state.error->text));\n    session.fail(std::string(job::kStopped));\n"
             "    const std::string tail = count(3);\n    ui::label(\"u\", i18n::t(tail));\n"
             "    std::string made = \"intern\";\n    session.fail(std::move(made).error());\n"
             "    ui::label(\"f\", i18n::t(fmt::format(\"{}\", 1)));\n"
             "}\n"),
        file("src/app/window.cpp",
             "Status failure(std::string_view what) {\n"
             "    std::string text = error.empty() ? std::string(what) : error;\n"
             "    return Err(std::move(text));\n"
             "}\n"
             "Status run(const Preview& preview) {\n"
             "    if (!start()) return failure(\"Kan niet starten\");\n"
             "    session.fail(preview.error.value_or(std::string(job::kStopped)));\n"
             "    return Err(preview.error.value());\n"
             "}\n"),
    };
    std::vector<SourceFile> all = app;
    all.push_back(file("src/render/job.hpp", "inline constexpr std::string_view kStopped = \"Gestopt\";\n"));

    using Found = std::vector<std::tuple<std::string, bool, std::string, std::string>>;  // text, format, name, site
    const auto found = [&](std::string_view call) {
        Found out;
        for (const NamedText& t : named_texts(app, all, call)) out.emplace_back(t.text, t.format, t.name, t.site);
        return out;
    };
    // Members (state.status, state.error, what `made` holds) are values made
    // elsewhere, and fmt::format's text is the call's own: no text here.
    EXPECT_EQ(found("i18n::t("), (Found{
                                     {"Kies man", false, "label", "src/app/panel.cpp:3"},
                                     {"{} dingen", true, "text", "src/app/panel.cpp:5"},
                                     {"iets", true, "text", "src/app/panel.cpp:5"},
                                     {"Resultaat", true, "text", "src/app/panel.cpp:7"},
                                     {"Diepte", true, "text", "src/app/panel.cpp:7"},
                                     {"Vrouw", false, "title", "src/app/panel.cpp:12"},
                                     {"Man", false, "title", "src/app/panel.cpp:12"},
                                     {"{} stuks", true, "count", "src/app/panel.cpp:13"},
                                     {"Open een lichaam.", true, "kNeed", "src/app/panel.cpp:14"},
                                     {"{} stuks", true, "tail", "src/app/panel.cpp:19"},
                                 }));
    // What a value falls back on when it is empty is shown; the value itself
    // was made elsewhere. A local made from a parameter holds what the
    // callers pass.
    EXPECT_EQ(found("fail("), (Found{{"Gestopt", true, "kStopped", "src/app/panel.cpp:17"},
                                     {"Gestopt", true, "kStopped", "src/app/window.cpp:7"}}));
    EXPECT_EQ(found("Err("), (Found{{"Kan niet starten", false, "text", "src/app/window.cpp:3"}}));
}

// The calls whose text the editor shows translated: i18n::t itself; ok and
// fail, which set the status line (translated when shown) or, in the adoption
// of a model, make the message that ends there; and Err, whose message the
// editor's callers show in the status line, a dialog or a panel. Every error
// message of the editor has its row, also one that only ever reaches the
// terminal or is dropped: where a message ends is not for a text scan to tell.
constexpr std::string_view kShownCalls[] = {"i18n::t(", "ok(", "fail(", "Err("};

TEST(CallSites, EveryTextHandedToTheTranslationHasItsRow) {
    const std::filesystem::path app = testing::source_dir() / "src" / "app";
    ASSERT_TRUE(std::filesystem::is_directory(app)) << app;
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".hpp") continue;
        for (std::string_view shown_by : kShownCalls) {
            for (const CallText& call : call_texts(testing::read_file(entry.path()), shown_by)) {
                ++seen;
                const std::string shown = call.format ? with_values(call.text) : call.text;
                const std::string file = std::filesystem::relative(entry.path(), testing::source_dir()).string();
                EXPECT_TRUE(covered(shown))
                    << file << ":" << call.line << ": no catalogue row translates \"" << call.text << "\"";
            }
        }
    }
    // The scan finds the editor's labels at all.
    EXPECT_GT(seen, 150u);
}

// Texts that reach the translation from a helper, a constant, a table or a
// caller, not written inside the call.
TEST(CallSites, EveryTextShownThroughANameHasItsRow) {
    const std::filesystem::path src = testing::source_dir() / "src";
    ASSERT_TRUE(std::filesystem::is_directory(src / "app")) << src;
    const std::vector<SourceFile> app = sources_below(src / "app"), all = sources_below(src);
    std::set<std::string> names;
    for (std::string_view shown_by : kShownCalls) {
        for (const NamedText& t : named_texts(app, all, shown_by)) {
            names.insert(t.name);
            const std::string shown = t.format ? with_values(t.text) : t.text;
            EXPECT_TRUE(covered(shown)) << t.site << ": no catalogue row translates \"" << t.text << "\" (through "
                                        << t.name << ")";
        }
    }
    // The scan follows the editor's helpers and constants at all.
    EXPECT_GE(names.size(), 8u) << ::testing::PrintToString(names);
}

TEST(Language, LoadsOnlyTheDutchChoice) {
    struct Case {
        std::string_view content;
        bool dutch;
    };
    const std::vector<Case> cases = {
        {R"({"language": "nl"})", true},  {R"({"language": "nl", "other": 2})", true},
        {R"({"language": "NL"})", false}, {R"({"language": "en"})", false},
        {R"({"language": 1})", false},    {R"({})", false},
        {R"(["language", "nl"])", false}, {"\x01garbage{", false},
        {R"({"language": "nl")", false},  {"", false},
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

TEST(Language, TheChoiceIsOnDiskBeforeItTakesTheName) {
    // A power cut right after the rename must find the choice, not an empty
    // settings.json: the temporary is synced with all its bytes first.
    TempDir dir;
    const std::filesystem::path config = dir / "config";
    testing::write_file(config / "settings.json", "{\n  \"language\": \"en\"\n}");
    const std::vector<testing::FileCall> calls = testing::record_file_calls([&] {
        Status saved = save_language(config, true);
        EXPECT_TRUE(saved) << saved.error();
    });
    EXPECT_TRUE(testing::synced_before_renamed_onto(calls, config / "settings.json"));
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
    EXPECT_TRUE(
        std::filesystem::exists(dir / fmt::format("config/settings.json.tmp-{}", static_cast<long>(::getpid()))));
}

}  // namespace
}  // namespace vtr::i18n
