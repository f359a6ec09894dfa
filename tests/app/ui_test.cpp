// The widget layer driven headless: identities, shown texts, disabled and
// selected states, the panels' layout, input through the harness and the
// registry file.

#include "app/ui.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n.hpp"
#include "project/text.hpp"
#include "support/bounded_child.hpp"
#include "support/ui_harness.hpp"

namespace vtr::ui {
namespace {

using testing::UiHarness;

std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const WidgetRecord& w : registry()) out.push_back(w.id);
    return out;
}

TEST(UiIds, StayTheSameAcrossALanguageSwitchAndRepeatedTexts) {
    testing::ScopedLanguage language(0);
    int clicks[2] = {0, 0};
    UiHarness ui([&](WindowFrame&) {
        Scope window_scope = window("changes", i18n::t("Wijzigingen"));
        if (!window_scope) return;
        label("line", i18n::t("Er zijn wijzigingen die nog niet zijn opgeslagen."));
        for (std::size_t i = 0; i < 2; ++i) {
            Scope item = keyed(i);
            if (button("sex", i18n::t("Man"))) ++clicks[i];
        }
    });
    i18n::LANG = 0;
    ui.frames(2);
    const std::vector<std::string> english = ids();
    EXPECT_EQ(ui.count("Male"), 2);
    i18n::LANG = 1;
    ui.frame();
    EXPECT_EQ(ids(), english);
    EXPECT_EQ(ui.count("Man"), 2);
    // Two equal texts are two widgets: the second one alone takes the click.
    ASSERT_TRUE(ui.click("changes/1/sex"));
    EXPECT_EQ(clicks[0], 0);
    EXPECT_EQ(clicks[1], 1);
    // A press in one language and the release in the other is one click.
    const WidgetRecord* first = ui.find("changes/0/sex");
    ASSERT_NE(first, nullptr);
    ui.set_pointer(first->rect.x + 4, first->rect.y + 4);
    ui.frame();
    ui.set_button(true);
    ui.frame();
    i18n::LANG = 0;
    ui.set_button(false);
    ui.frame();
    EXPECT_EQ(clicks[0], 1);
}

TEST(UiIds, AWindowKeepsItsPlaceWhenItsTitleIsTranslated) {
    testing::ScopedLanguage language(0);
    UiHarness ui([&](WindowFrame&) {
        Scope w = window("settings", i18n::t("Instellingen"));
        if (w) label("language", i18n::t("Taal"));
    });
    i18n::LANG = 0;
    ui.frames(2);
    const Rect before = ui.find("settings")->rect;
    EXPECT_EQ(ui.find("settings")->text, "Settings");
    // The user drags the window by its title bar.
    ui.set_pointer(before.x + 20, before.y + 8);
    ui.frame();
    ui.set_button(true);
    ui.frame();
    ui.set_pointer(before.x + 80, before.y + 48);
    ui.frame();
    ui.set_button(false);
    ui.frame();
    const Rect moved = ui.find("settings")->rect;
    EXPECT_EQ(moved.x, before.x + 60);
    i18n::LANG = 1;
    ui.frames(2);
    EXPECT_EQ(ui.find("settings")->text, "Instellingen");
    EXPECT_EQ(ui.find("settings")->rect.x, moved.x);
    EXPECT_EQ(ui.find("settings")->rect.y, moved.y);
}

// Each widget kind that shows a caller's text, drawn with a key of its own.
using Draw = void (*)(std::string_view text);
struct TextCase {
    const char* name;
    Draw draw;
};

const TextCase kTextCases[] = {
    {"label", [](std::string_view t) { label("w", t); }},
    {"button", [](std::string_view t) { (void)button("w", t); }},
    {"selectable", [](std::string_view t) { (void)selectable("w", t, false); }},
    {"link", [](std::string_view t) { (void)link("w", t); }},
    {"checkbox",
     [](std::string_view t) {
         bool v = false;
         (void)checkbox("w", t, v);
     }},
    {"mono", [](std::string_view t) { mono_label("w", t); }},
};

float shown_width(const TextCase& c, std::string_view text) {
    std::string copy(text);
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        c.draw(copy);
    });
    ui.frame();
    const WidgetRecord* w = ui.find("main/w");
    EXPECT_NE(w, nullptr) << c.name;
    return w ? w->rect.width : 0;
}

TEST(UiTexts, HashesAndPercentSignsAreShownWhole) {
    // A text cut at "##" or read as a format would be narrower than the same
    // text drawn whole.
    const struct {
        const char* whole;
        const char* parsed;  // what the toolkit would have shown
    } texts[] = {
        {"Jas##rood", "Jas"},
        {"100%% klaar", "100% klaar"},
        {"###geheim", ""},
    };
    for (const TextCase& c : kTextCases) {
        for (const auto& t : texts) {
            EXPECT_GT(shown_width(c, t.whole), shown_width(c, t.parsed) + 5)
                << c.name << " with " << t.whole;
        }
    }
}

// Every widget that shows a caller's text, with the same text, and whether it
// keeps that text on one line.
const struct {
    const char* name;
    void (*draw)(std::string_view text);
    bool one_line = false;
} kShownTexts[] = {
    // First, while the window's top still shows: the two that wrap.
    {"hover",
     [](std::string_view t) {
         label("w", "?");
         hover_text(t);
     }},
    {"wrapped", [](std::string_view t) { wrapped_label("w", t, kStatusError); }},
    {"weak", [](std::string_view t) { weak_label("w", t); }},
    {"label", [](std::string_view t) { label("w", t); }},
    {"heading", [](std::string_view t) { heading("w", t); }},
    {"button", [](std::string_view t) { (void)button("w", t); }, true},
    {"selectable", [](std::string_view t) { (void)selectable("w", t, false, true); }, true},
    {"link", [](std::string_view t) { (void)link("w", t); }, true},
    {"checkbox",
     [](std::string_view t) {
         bool v = false;
         (void)checkbox("w", t, v);
     },
     true},
    {"slider",
     [](std::string_view t) {
         float v = 0;
         (void)slider_float("w", t, v, 0, 1);
     }},
    {"drop-down", [](std::string_view t) { Scope list = combo("w", t); }, true},
    {"section", [](std::string_view t) { (void)collapsing("w", t); }, true},
    {"tree node", [](std::string_view t) { Scope node = tree_node("w", t); }, true},
    {"fitted", [](std::string_view t) { fitted_label("w", t); }, true},
    {"progress", [](std::string_view t) { progress_bar("w", 0.5f, t); }, true},
    {"painted", [](std::string_view t) { paint_text_centered("w", Rect{0, 0, 300, 40}, t, Font::Paint12, kStatusOk); }},
};

TEST(UiTexts, EveryShownTextIsCutToWhatADrawListHolds) {
    // One word of 300,000 two-byte letters, as a damaged file's key may reach a
    // message: wrapped down a window it would take more vertices than a
    // draw list of 16-bit indices holds, and the toolkit would abort.
    std::string word;
    for (int i = 0; i < 300'000; ++i) word += "\xC3\xA9";
    const testing::ChildOutcome out = testing::run_bounded([&]() -> std::string {
        UiHarness ui([&](WindowFrame&) {
            Scope title = window("huge", word);
            for (std::size_t i = 0; i < std::size(kShownTexts); ++i) {
                Scope item = keyed(kShownTexts[i].name);
                kShownTexts[i].draw(word);
            }
        });
        ui.frame();
        for (const auto& c : kShownTexts) {
            if (!ui.hover(fmt::format("huge/{}/w", c.name))) return fmt::format("{}: not drawn", c.name);
            ui.frame();
        }
        for (const WidgetRecord& w : registry()) {
            for (const std::string* text : {&w.text, &w.hover}) {
                if (text->size() <= 2) continue;
                if (text->size() > kMaxShownBytes || !text->ends_with("\xC3\xA9…") || !text::is_valid_utf8(*text))
                    return fmt::format("{} shows {} bytes ending in {}", w.id, text->size(),
                                       text->substr(text->size() - 6));
            }
        }
        return {};
    });
    ASSERT_TRUE(out.exited) << "ended by signal " << out.signal;
    EXPECT_TRUE(out.ok) << out.message;
}

TEST(UiTexts, WidgetsOfOneLineShowLineBreaksAsMarks) {
    // A name a model breaks over lines would make its row several lines high.
    std::vector<std::pair<const char*, void (*)(std::string_view)>> one_line = {
        {"line label", [](std::string_view t) { line_label("w", t); }}};
    for (const auto& c : kShownTexts)
        if (c.one_line) one_line.emplace_back(c.name, c.draw);
    // Every kind of break, and a name broken by carriage returns alone.
    const struct {
        const char* key;
        const char* text;
        const char* shown;
    } breaks[] = {{"mixed", "hip\r\nleft\nupper\rarm", "hip↵left↵upper↵arm"}, {"cr", "hip\rarm\r", "hip↵arm↵"}};
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("p");
        for (const auto& [name, draw] : one_line) {
            Scope item = keyed(name);
            for (const auto& b : breaks) {
                Scope text = keyed(b.key);
                draw(b.text);
            }
        }
        label("several", "hip\nleft");
    });
    ui.frame();
    for (const auto& [name, draw] : one_line) {
        for (const auto& b : breaks) {
            const WidgetRecord* w = ui.find(fmt::format("p/{}/{}/w", name, b.key));
            ASSERT_NE(w, nullptr) << name << " " << b.key;
            EXPECT_EQ(w->text, b.shown) << name;
            EXPECT_LT(w->rect.height, 2 * kBodySize) << name << " " << b.key;
        }
    }
    EXPECT_GE(ui.find("several")->rect.height, 2 * kBodySize) << "a plain label keeps its lines";

    // The form made once per name: the same marks, cut like every shown text.
    std::string long_name = "hip\n" + std::string(2 * kMaxShownBytes, 'x');
    const std::string cut = shown_name(long_name);
    EXPECT_TRUE(cut.starts_with("hip↵xx"));
    EXPECT_TRUE(cut.ends_with("x…"));
    EXPECT_LE(cut.size(), kMaxShownBytes);
    EXPECT_EQ(shown_name(std::string(kMaxShownBytes, '\n')).size(), kMaxShownBytes - 1);  // 1,364 marks and "…"
    EXPECT_EQ(shown_name("\r\n\r"), "↵↵");
    EXPECT_EQ(shown_name("hip\rarm"), "hip↵arm");
    EXPECT_EQ(shown_name(""), "");
}

// A long name in a narrow panel is cut to the panel on one line, and read
// whole on hover; a name that fits is shown as it is, without hover text.
TEST(UiTexts, FittedLabelsKeepToTheirPanelAndShowTheWholeTextOnHover) {
    const std::string path = "hips/spine/chest/neck/head/" + std::string(200, 'x') + "\nend";
    const std::string whole = "hips/spine/chest/neck/head/" + std::string(200, 'x') + "↵end";
    UiHarness ui([&](WindowFrame&) {
        Scope side = side_panel("side", 200, false);
        fitted_label("long", path);
        fitted_label("short", "hips");
        progress_bar("bar", 0.5f, path);
    });
    ui.frames(2);
    const WidgetRecord* panel = ui.find("side");
    ASSERT_NE(panel, nullptr);
    const float right = panel->rect.x + panel->rect.width;
    for (const char* id : {"side/long", "side/bar"}) {
        const WidgetRecord* w = ui.find(id);
        ASSERT_NE(w, nullptr) << id;
        EXPECT_TRUE(w->text.starts_with("hips/spine/")) << id << ": " << w->text;
        EXPECT_TRUE(w->text.ends_with("…")) << id << ": " << w->text;
        EXPECT_LT(w->text.size(), whole.size()) << id;
        EXPECT_EQ(w->hover, whole) << id;
        EXPECT_LE(w->rect.x + w->rect.width, right) << id;
        EXPECT_LT(w->rect.height, 2 * kBodySize) << id;
    }
    const WidgetRecord* fits = ui.find("side/short");
    EXPECT_EQ(fits->text, "hips");
    EXPECT_EQ(fits->hover, "");
}

// A button or entry whose text is wider than its row (a clip named 300 bytes)
// is cut to the row and ends in "…", the whole text on hover, in a panel's
// wrapping row, as a list row and in a window sized to its contents (there
// at the display's width); a text that fits is left alone.
TEST(UiTexts, ButtonsAndEntriesTooWideForTheirRowAreCutToIt) {
    const std::string name = "run_" + std::string(296, 'w');
    UiHarness ui(
        [&](WindowFrame&) {
            {
                Scope panel = side_panel("side", 400, false);
                {
                    Scope r = row("clips");
                    (void)selectable("idle", "idle", false);
                    (void)selectable("long", name, true);
                    (void)button("button", name);
                }
                (void)selectable("entry", name, false, true);
            }
            Scope w = window("win", "Venster");
            Scope r = row("row");
            (void)button("ok", "OK");
            (void)button("button", name);
        },
        Size{900, 560});
    ui.frames(3);
    const WidgetRecord* panel = ui.find("side");
    ASSERT_NE(panel, nullptr);
    const struct {
        const char* id;
        float right;
    } cases[] = {
        {"side/clips/long", panel->rect.x + panel->rect.width},
        {"side/clips/button", panel->rect.x + panel->rect.width},
        {"side/entry", panel->rect.x + panel->rect.width},
        {"win/row/button", 900},
    };
    for (const auto& c : cases) {
        const WidgetRecord* w = ui.find(c.id);
        ASSERT_NE(w, nullptr) << c.id;
        EXPECT_TRUE(w->text.starts_with("run_w")) << c.id << ": " << w->text;
        EXPECT_TRUE(w->text.ends_with("…")) << c.id << ": " << w->text;
        EXPECT_EQ(w->hover, name) << c.id;
        EXPECT_GT(w->rect.width, 100) << c.id;
        EXPECT_LE(w->rect.x + w->rect.width, c.right) << c.id;
        EXPECT_LT(w->rect.height, 2 * kBodySize) << c.id;
    }
    EXPECT_TRUE(ui.find("side/clips/long")->selected);
    for (const char* id : {"side/clips/idle", "win/row/ok"}) {
        EXPECT_FALSE(ui.find(id)->text.ends_with("…")) << id;
        EXPECT_EQ(ui.find(id)->hover, "") << id;
    }
}

// A window sized to its contents wraps its texts at the widest it can be
// within the display, and a window that grew past the display's edge (a
// longer line came) moves back inside.
TEST(UiLayout, WindowsWrapTheirTextsAndStayWithinTheDisplay) {
    std::string target = "Wordt aangemaakt: /home/gebruiker/projecten";
    UiHarness ui(
        [&](WindowFrame&) {
            Scope panel = central_panel("start");
            Scope w = window("new", "Nieuw project");
            label("name", "Naam");
            wrapped_label("target", target);
        },
        Size{480, 280});
    ui.frames(3);
    const WidgetRecord* before = ui.find("new");
    ASSERT_NE(before, nullptr);
    EXPECT_LT(before->rect.width, 400) << "a short text leaves the window narrow";
    target += "/" + std::string(200, 'p') + "/met een naam van vele woorden die samen langer zijn dan het venster breed";
    ui.frames(4);
    const WidgetRecord* window = ui.find("new");
    const WidgetRecord* text = ui.find("new/target");
    ASSERT_TRUE(window && text);
    EXPECT_EQ(text->text, target);
    EXPECT_GE(window->rect.x, 0);
    EXPECT_LE(window->rect.x + window->rect.width, 480);
    EXPECT_LE(text->rect.x + text->rect.width, window->rect.x + window->rect.width);
    EXPECT_GE(text->rect.height, 3 * kBodySize) << "wrapped over lines";
}

TEST(UiFonts, EveryFontHoldsTheSignsTheTextsUse) {
    UiHarness ui(nullptr);
    ui.frame();
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas.Fonts.Size, 5);
    // Latin-1, Latin Extended-A and – — … → ↵ − ≠ ✔.
    const ImWchar signs[] = {U'é', U'ë', U'×', U'°', U'Ł', U'ſ', U'–', U'—', U'…', U'→', U'↵', U'−', U'≠', U'✔'};
    for (const ImFont* font : atlas.Fonts) {
        for (const ImWchar c : signs)
            EXPECT_NE(const_cast<ImFont*>(font)->FindGlyphNoFallback(c), nullptr)
                << "U+" << std::hex << int(c) << " in a font of " << font->FontSize;
    }
    EXPECT_EQ(atlas.Fonts[0]->FontSize, kBodySize);
    EXPECT_EQ(atlas.Fonts[1]->FontSize, kHeadingSize);
}

// The code points of a UTF-8 text.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) out.push_back(text::next_scalar(text, i));
    return out;
}

// `count` replacement characters, what a character no font has is drawn as.
std::string replacements(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "\uFFFD";
    return out;
}

// Whether every font of the atlas draws `c` with a glyph of its own.
bool held(char32_t c) {
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts)
        if (const_cast<ImFont*>(font)->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) return false;
    return true;
}

// Names in other scripts are drawn with their own glyphs in the frame that
// first shows them (Greek, Cyrillic and Hebrew from DejaVu, kana, Han and
// Hangul from the CJK font), not as replacement characters: that frame is
// laid out again with them after one build of the atlas, and the frames after
// build nothing and ask for nothing.
TEST(UiFonts, NamesInOtherScriptsAreDrawnWithTheirOwnGlyphsInTheFrameThatFirstShowsThem) {
    const std::string_view names[] = {"бег вперёд", "бег назад", "τρέξιμο", "ריצה", "走る・ジャンプ", "跑步", "달리기"};
    bool shown = false;
    int layouts = 0;
    UiHarness ui([&](WindowFrame&) {
        ++layouts;
        Scope panel = central_panel("main");
        if (!shown) return;
        for (std::size_t i = 0; i < std::size(names); ++i) {
            Scope k = keyed(i);
            label("name", names[i]);
            label("unknown", replacements(code_points(names[i]).size()));
        }
    });
    ui.frame();
    const std::uint64_t builds = font_atlas_builds();
    shown = true;
    layouts = 0;
    ui.frame();
    EXPECT_EQ(layouts, 2) << "the frame that met new characters is laid out again";
    EXPECT_EQ(font_atlas_builds(), builds + 1);
    EXPECT_FALSE(ui.last().repaint_now) << "the second layout met nothing new";
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        for (const char32_t c : code_points(names[i])) EXPECT_TRUE(held(c)) << "U+" << std::hex << int(c);
        const WidgetRecord* name = ui.find(fmt::format("main/{}/name", i));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text, names[i]);
    }
    // The alphabets' letters are narrower or wider than the replacement
    // character, which is square like a Han character.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NE(ui.find(fmt::format("main/{}/name", i))->rect.width,
                  ui.find(fmt::format("main/{}/unknown", i))->rect.width)
            << names[i];

    layouts = 0;
    ui.frames(2);
    EXPECT_EQ(layouts, 2);
    EXPECT_EQ(font_atlas_builds(), builds + 1) << "characters met before build nothing";
    EXPECT_FALSE(ui.last().repaint_now) << "characters met before ask for nothing";
}

// A screen of more distinct characters than the atlas holds settles: its
// first frame builds the atlas once with the first 2,048 it meets, the rest
// showing as the replacement character, and from then on a frame builds
// nothing, is not laid out again, asks for no repaint and lays out the same.
// A screen shown after it (another body's names) gets its own glyphs with one
// build, and going back builds once more.
TEST(UiFonts, AScreenOfMoreCharactersThanTheAtlasHoldsSettlesAndTheNextGetsItsOwnGlyphs) {
    const std::vector<std::string> full = testing::overfull_texts();
    const std::string_view names[] = {"бег вперёд", "τρέξιμο", "ריצה", "走る・ジャンプ"};
    int screen = 0;
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        if (screen == 0) {
            for (std::size_t i = 0; i < full.size(); ++i) {
                Scope k = keyed(i);
                wrapped_label("overfull", full[i]);
            }
            return;
        }
        for (std::size_t i = 0; i < std::size(names); ++i) {
            Scope k = keyed(i);
            label("name", names[i]);
        }
    });
    ui.frame();
    const std::uint64_t builds = font_atlas_builds();
    ui.frame();
    EXPECT_EQ(font_atlas_builds(), builds) << "nothing was left to build";
    const std::vector<WidgetRecord> settled(registry().begin(), registry().end());
    EXPECT_TRUE(held(testing::kFirstOverfull));
    EXPECT_TRUE(held(testing::kFirstOverfull + 7));
    EXPECT_FALSE(held(testing::kFirstOverfull + 8)) << "met beyond the 2,048 the atlas holds";
    EXPECT_FALSE(held(testing::kFirstOverfull + 15));
    for (int i = 0; i < 3; ++i) {
        ui.frame();
        EXPECT_EQ(font_atlas_builds(), builds) << "an idle frame builds the atlas";
        EXPECT_FALSE(ui.last().repaint_now) << "an idle frame asks for another";
        EXPECT_FALSE(lay_out_again());
        ASSERT_EQ(registry().size(), settled.size());
        for (std::size_t w = 0; w < settled.size(); ++w) EXPECT_EQ(registry()[w].rect, settled[w].rect) << w;
    }

    screen = 1;
    ui.frame();
    EXPECT_EQ(font_atlas_builds(), builds + 1);
    for (const std::string_view name : names) {
        SCOPED_TRACE(name);
        for (const char32_t c : code_points(name)) EXPECT_TRUE(held(c)) << "U+" << std::hex << int(c);
    }
    ui.frame();
    EXPECT_FALSE(ui.last().repaint_now);

    screen = 0;
    ui.frames(3);
    EXPECT_EQ(font_atlas_builds(), builds + 2);
    EXPECT_TRUE(held(testing::kFirstOverfull));
    EXPECT_FALSE(ui.last().repaint_now);
}

// Texts that bring new characters in every frame (a counter in ideographs)
// still show: a frame is laid out again once, never twice in a row.
TEST(UiFonts, AFrameIsLaidOutAgainOnceAtMost) {
    char32_t next = 0x6000;
    int layouts = 0;
    UiHarness ui([&](WindowFrame&) {
        ++layouts;
        Scope panel = central_panel("main");
        std::string counter;
        text::append_utf8(counter, next++);
        label("counter", counter);
    });
    for (int i = 0; i < 4; ++i) {
        layouts = 0;
        ui.frame();
        EXPECT_LE(layouts, 2);
        EXPECT_TRUE(ui.last().repaint_now);
    }
}

// Invisible marks (direction marks and overrides, isolates, the soft hyphen, a
// zero-width joiner) take no room and draw nothing, in every font, while the
// text keeps them.
TEST(UiFonts, InvisibleMarksDrawAsNothing) {
    const std::string marked = "\u200Fa\u202Eb\u202Cc\u200E\u2066d\u2069\u00ADe\u200D";
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        label("marked", marked);
        label("plain", "abcde");
        (void)button("marked-button", marked);
        (void)button("plain-button", "abcde");
    });
    ui.frames(2);
    EXPECT_EQ(ui.find("main/marked")->text, marked);
    EXPECT_EQ(ui.find("main/marked")->rect.width, ui.find("main/plain")->rect.width);
    EXPECT_EQ(ui.find("main/marked-button")->rect.width, ui.find("main/plain-button")->rect.width);
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        for (const char32_t c : {U'\u200F', U'\u202E', U'\u202C', U'\u200E', U'\u2066', U'\u2069', U'\u00AD', U'\u200D'}) {
            const ImFontGlyph* glyph = const_cast<ImFont*>(font)->FindGlyphNoFallback(static_cast<ImWchar>(c));
            ASSERT_NE(glyph, nullptr) << "U+" << std::hex << int(c);
            EXPECT_EQ(glyph->AdvanceX, 0) << "U+" << std::hex << int(c);
            EXPECT_FALSE(glyph->Visible) << "U+" << std::hex << int(c);
        }
    }
}

// `count` ideographs from `first` on, each once.
std::string ideographs(char32_t first, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) text::append_utf8(out, first + static_cast<char32_t>(i));
    return out;
}

// A list of more rows than the atlas holds characters, each row a character
// of its own: only the rows in view are laid out, so scrolled to its end the
// list draws the rows it shows with their own glyphs. So do the lines of a
// list whose entries flow left to right.
TEST(UiFonts, AListLongerThanTheAtlasDrawsTheRowsItShowsWithTheirGlyphs) {
    constexpr std::size_t kRows = 3000;
    std::vector<std::string> rows(kRows);
    for (std::size_t i = 0; i < kRows; ++i)
        rows[i] = fmt::format("{} {}", i, ideographs(0x4E00 + static_cast<char32_t>(i), 1));
    const struct {
        const char* what;
        std::function<void()> draw;
    } lists[] = {
        {"rows",
         [&] {
             visible_rows(rows.size(), text_row_height(), [&](std::size_t i) {
                 Scope row = keyed(i);
                 label("row", rows[i]);
             });
         }},
        {"flowing entries",
         [&] { (void)flowing_selectables("row", rows.size(), [&](std::size_t i) { return FlowEntry{rows[i]}; }); }},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.what);
        UiHarness ui([&](WindowFrame&) {
            Scope panel = central_panel("main");
            Scope area = scroll_area("list", 300);
            list.draw();
        });
        ui.frames(2);
        ASSERT_NE(ui.find("main/list/0/row"), nullptr);
        EXPECT_EQ(ui.find("main/list/2999/row"), nullptr) << "a row far below the list's view is laid out";
        const Rect area = ui.find("main/list")->rect;

        ASSERT_TRUE(ui.scroll("main/list", -100000));
        ui.frames(2);
        ASSERT_NE(ui.find("main/list/2999/row"), nullptr) << "the list's end is scrolled to";
        EXPECT_EQ(ui.find("main/list/0/row"), nullptr);
        int shown = 0;
        for (const WidgetRecord& w : registry()) {
            if (!w.id.starts_with("main/list/") || !w.id.ends_with("/row")) continue;
            ++shown;
            SCOPED_TRACE(w.id);
            EXPECT_TRUE(held(code_points(w.text).back())) << "a row in view shows the replacement character";
            EXPECT_LT(w.rect.y, area.y + area.height);
            EXPECT_GT(w.rect.y + w.rect.height, area.y);
        }
        EXPECT_GE(shown, 300 / text_row_height());
        EXPECT_FALSE(ui.last().repaint_now) << "the list settled";
    }
}

// What a line shows is what takes room in the atlas: the rest of a line
// beyond its panel's edge, and a cut line's whole text until its hover text
// shows, take none, so the characters of the rows after them still fit.
TEST(UiFonts, OnlyWhatALineShowsTakesRoomInTheAtlas) {
    // Two lines far wider than the panel, of more characters together than
    // the atlas holds (each within what a widget shows).
    const std::string wide[] = {ideographs(0x4E00, 1300), ideographs(0x4E00 + 1300, 1300)};
    const std::string cut = ideographs(0x5800, 300);  // a list row cut to the panel, whole on hover
    const std::string after = ideographs(0x6000, 8);
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        label("wide", wide[0]);
        label("wider", wide[1]);
        fitted_label("cut", cut);
        label("after", after);
    });
    ui.frames(2);
    EXPECT_TRUE(held(0x4E00));
    EXPECT_TRUE(held(0x4E00 + 1300));
    EXPECT_FALSE(held(0x4E00 + 1299)) << "the end of a line beyond the panel's edge took room";
    EXPECT_TRUE(held(0x5800));
    EXPECT_FALSE(held(0x5800 + 299)) << "the cut rest of a line took room";
    for (const char32_t c : code_points(after)) EXPECT_TRUE(held(c)) << "U+" << std::hex << int(c);
    EXPECT_FALSE(ui.last().repaint_now);

    // Hovered, the cut line shows whole, and so do the rows after it.
    ASSERT_TRUE(ui.hover("main/cut"));
    ui.frames(2);
    for (const char32_t c : code_points(cut)) EXPECT_TRUE(held(c)) << "U+" << std::hex << int(c);
    for (const char32_t c : code_points(after)) EXPECT_TRUE(held(c)) << "U+" << std::hex << int(c);
}

// Characters beyond U+FFFF (an emoji, a rare ideograph), which the toolkit's
// 16-bit glyph codes cannot name, are drawn as the replacement character by
// every widget and ask the atlas for nothing; the registry keeps them.
TEST(UiFonts, CharactersBeyondTheBasicPlaneShowAsTheReplacementCharacter) {
    const std::string name = "walk \U0001F600\U00020000";
    const std::string drawn = "walk " + replacements(2);
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        label("name", name);
        label("drawn", drawn);
        (void)button("name-button", name);
        (void)button("drawn-button", drawn);
        (void)selectable("row", name, false, true);
        fitted_label("fitted", name);
        line_label("wrapped", name + " " + name, true);
        label("hovered", "x");
        hover_text(name);
    });
    ui.frame();
    const std::uint64_t builds = font_atlas_builds();
    ASSERT_TRUE(ui.hover("main/hovered"));
    ui.frames(2);
    EXPECT_EQ(font_atlas_builds(), builds) << "a character beyond U+FFFF asked the atlas for room";
    EXPECT_EQ(ui.find("main/name")->text, name);
    EXPECT_EQ(ui.find("main/hovered")->hover, name);
    EXPECT_EQ(ui.find("main/name")->rect.width, ui.find("main/drawn")->rect.width);
    EXPECT_EQ(ui.find("main/name-button")->rect.width, ui.find("main/drawn-button")->rect.width);
}

// A file's names of thousands of distinct characters grow the atlas only by
// a bounded number: the rest show as replacement characters, and the atlas
// stays a texture any GPU takes.
TEST(UiFonts, TheAtlasTakesABoundedNumberOfCharacters) {
    std::vector<std::string> texts(8);
    char32_t c = 0x4E00;
    for (std::string& t : texts)
        for (int i = 0; i < 1000; ++i) text::append_utf8(t, c++);
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        for (std::size_t i = 0; i < texts.size(); ++i) {
            Scope k = keyed(i);
            label("t", texts[i]);
        }
    });
    ui.frames(3);
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    EXPECT_LE(atlas.TexWidth, 4096);
    EXPECT_LE(atlas.TexHeight, 4096);
    const ImFont& body = *atlas.Fonts[0];
    EXPECT_NE(const_cast<ImFont&>(body).FindGlyphNoFallback(0x4E00), nullptr);
    EXPECT_EQ(const_cast<ImFont&>(body).FindGlyphNoFallback(static_cast<ImWchar>(c - 1)), nullptr);
    EXPECT_LT(body.Glyphs.Size, 3000);
}

TEST(UiStates, DisabledWidgetsAreRegisteredDisabledAndIgnoreClicks) {
    bool ticked = false;
    int pressed = 0;
    std::string field = "oud";
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        Scope off = disabled(true);
        pressed += button("button", "Opslaan") ? 1 : 0;
        pressed += selectable("row", "Rij", false) ? 1 : 0;
        pressed += link("link", "proj") ? 1 : 0;
        (void)checkbox("check", "Vast", ticked);
        (void)text_field("field", field);
        hover_text("/pad/naar/proj");
    });
    ui.frame();
    for (const char* id : {"main/button", "main/row", "main/link", "main/check", "main/field"}) {
        const WidgetRecord* w = ui.find(id);
        ASSERT_NE(w, nullptr) << id;
        EXPECT_FALSE(w->enabled) << id;
        EXPECT_TRUE(ui.click(id));
    }
    EXPECT_TRUE(ui.type_into("main/field", "nieuw"));
    EXPECT_EQ(pressed, 0);
    EXPECT_FALSE(ticked);
    EXPECT_EQ(field, "oud");
    EXPECT_EQ(ui.find("main/field")->hover, "/pad/naar/proj");
    // The hover text shows over the disabled widget.
    ASSERT_TRUE(ui.hover("main/field"));
    const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(tip->Active);
}

TEST(UiStates, SelectedButtonsRowsAndTickedBoxesAreReportedSelected) {
    bool on = true;
    bool off = false;
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        Scope r = row("row");
        (void)button("play", "Pauze", true);
        (void)button("yaw", "Yaw +", false);
        (void)selectable("en", "English", true);
        (void)selectable("nl", "Nederlands", false);
        (void)checkbox("on", "aan", on);
        (void)checkbox("off", "uit", off);
    });
    ui.frame();
    const std::map<std::string, bool> expected = {
        {"main/row/play", true}, {"main/row/yaw", false}, {"main/row/en", true},
        {"main/row/nl", false},  {"main/row/on", true},   {"main/row/off", false},
    };
    for (const auto& [id, selected] : expected) {
        const WidgetRecord* w = ui.find(id);
        ASSERT_NE(w, nullptr) << id;
        EXPECT_EQ(w->selected, selected) << id;
    }
}

TEST(UiInput, ClicksToggleCheckBoxesAndReportButtons) {
    bool value = false;
    int clicks = 0;
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        (void)checkbox("fixed", "Vast renderkader tonen", value);
        clicks += button("save", "Opslaan") ? 1 : 0;
    });
    ui.frame();
    ASSERT_TRUE(ui.click("Vast renderkader tonen"));
    EXPECT_TRUE(value);
    ASSERT_TRUE(ui.click("Opslaan"));
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(ui.click("Bestaat niet"));
}

TEST(UiInput, AButtonIsHeldOnlyWhileThePressThatStartedOnItStaysInside) {
    bool held = false;
    bool released = false;
    UiHarness ui([&](WindowFrame& frame) {
        Scope panel = central_panel("main");
        (void)button("plus", "Azimut +");
        held = item_held();
        released = frame.pointer_released;
    });
    ui.frame();
    const Rect r = ui.find("main/plus")->rect;
    const Vec2 inside{r.x + r.width / 2, r.y + r.height / 2};
    const Vec2 outside{r.x + r.width / 2, r.y + r.height + 40};
    struct Step {
        Vec2 pointer;
        bool down;
        bool held;
        bool released;
    };
    const Step steps[] = {
        {inside, false, false, false},   // hovering only
        {inside, true, true, false},     // pressed on it
        {inside, true, true, false},     // still down
        {outside, true, false, false},   // dragged off: not held
        {inside, true, true, false},     // back on it with the same press
        {inside, false, false, true},    // released
        {outside, true, false, false},   // pressed elsewhere
        {inside, true, false, false},    // then moved onto it
        {inside, false, false, true},
    };
    int i = 0;
    for (const Step& step : steps) {
        ui.set_pointer(step.pointer.x, step.pointer.y);
        ui.set_button(step.down);
        ui.frame();
        EXPECT_EQ(held, step.held) << "step " << i;
        EXPECT_EQ(released, step.released) << "step " << i;
        ++i;
    }
}

TEST(UiInput, DragFieldsStayWithinTheirRange) {
    float f = 0.5f;
    int i = 5;
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        (void)drag_float("f", f, 0.01f, 0.0f, 1.0f, "%.2f");
        (void)drag_int("i", i, 1.0f, 0, 10);
    });
    ui.frame();
    ASSERT_TRUE(ui.drag("main/f", 400, 0));
    EXPECT_EQ(f, 1.0f);
    ASSERT_TRUE(ui.drag("main/i", -400, 0));
    EXPECT_EQ(i, 0);
    EXPECT_EQ(ui.find("main/f")->text, "1.00");
    // A typed value beyond the range is clamped too.
    ASSERT_TRUE(ui.type_into("main/i", "99"));
    ui.press_enter();
    EXPECT_EQ(i, 10);
}

TEST(UiInput, TextFieldsEditByTypingAndReportEnterAsTheyLoseFocus) {
    std::string name = "oud";
    std::vector<TextEdit> edits;
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        edits.push_back(text_field("name", name));
    });
    ui.frame();
    ASSERT_TRUE(ui.type_into("main/name", "Ridder 50% ##1 ë"));
    EXPECT_EQ(name, "Ridder 50% ##1 ë");
    EXPECT_TRUE(edits.back().changed);
    edits.clear();
    ui.press_enter();
    bool left_with_enter = false;
    for (const TextEdit& e : edits) left_with_enter |= e.lost_focus && e.enter;
    EXPECT_TRUE(left_with_enter);
    EXPECT_EQ(ui.find("main/name")->text, "Ridder 50% ##1 ë");
}

TEST(UiLayout, PanelsTileTheWindowAndRowsWrap) {
    UiHarness ui([&](WindowFrame&) {
        {
            Scope top = top_panel("top");
            label("title", "Bovenbalk");
        }
        {
            Scope bottom = bottom_panel("status");
            label("status", "Project geopend.", kStatusOk);
            label("second", "Tweede regel");
        }
        {
            Scope side = side_panel("side", 330);
            Scope r = row("buttons");
            for (std::size_t i = 0; i < 12; ++i) {
                Scope k = keyed(i);
                (void)button("b", "pitch -60");
            }
        }
        Scope central = central_panel("central");
        label("body", "Midden");
    });
    ui.frames(3);
    const Rect top = ui.find("top/title")->rect;
    const Rect status = ui.find("status/status")->rect;
    const Rect body = ui.find("central/body")->rect;
    EXPECT_LT(top.y, 40);
    // The bottom panel grows to hold both of its lines and stays inside.
    const Rect second = ui.find("status/second")->rect;
    EXPECT_GT(status.y, 720 - 80);
    EXPECT_LE(second.y + second.height, 720);
    EXPECT_EQ(ui.find("status/status")->color, kStatusOk);
    EXPECT_GT(body.x, 330);
    EXPECT_GT(body.y, top.y + top.height);
    // Twelve buttons do not fit one line of a 330-point panel: they wrap, and
    // none reaches past the panel.
    float lowest = 0;
    float rightmost = 0;
    for (const WidgetRecord& w : registry()) {
        if (w.kind != WidgetKind::Button) continue;
        lowest = std::max(lowest, w.rect.y);
        rightmost = std::max(rightmost, w.rect.x + w.rect.width);
    }
    EXPECT_GT(lowest, ui.find("side/buttons/0/b")->rect.y + 10);
    EXPECT_LE(rightmost, 330);
}

TEST(UiLayout, ScrollAreasFitTheirContentsUpToTheirHeight) {
    int rows = 1;
    Rect area_rect;
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        {
            Scope area = scroll_area("list", 120);
            for (int i = 0; i < rows; ++i) {
                Scope k = keyed(static_cast<std::size_t>(i));
                label("row", "regel");
            }
        }
        label("after", "daarna");
    });
    ui.frames(3);
    const float one_row = ui.find("main/after")->rect.y;
    rows = 40;
    ui.frames(3);
    const float many_rows = ui.find("main/after")->rect.y;
    EXPECT_LT(one_row, many_rows);
    EXPECT_NEAR(many_rows - ui.find("main/list/0/row")->rect.y, 120 + 6, 12);
    (void)area_rect;
}

TEST(UiLayout, SpacingAddsExactlyItsPoints) {
    float points = 0;
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        label("above", "boven");
        if (points > 0) spacing(points);
        label("below", "onder");
    });
    ui.frames(2);
    const float gap = ui.find("main/below")->rect.y - ui.find("main/above")->rect.y;
    for (float n : {2.0f, 12.0f, 16.0f}) {
        points = n;
        ui.frames(2);
        EXPECT_FLOAT_EQ(ui.find("main/below")->rect.y - ui.find("main/above")->rect.y, gap + n) << n;
    }
}

TEST(UiInput, PicturesReportDragAndWheelInPoints) {
    Vec2 dragged;
    float scrolled = 0;
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        const Rect free = free_rect();
        const Interaction i = interact("picture", Rect{free.x, free.y, 300, 200});
        dragged.x += i.drag.x;
        dragged.y += i.drag.y;
        scrolled += i.scroll;
    });
    ui.frame();
    ASSERT_TRUE(ui.drag("main/picture", 100, -30));
    EXPECT_FLOAT_EQ(dragged.x, 100);
    EXPECT_FLOAT_EQ(dragged.y, -30);
    ASSERT_TRUE(ui.scroll("main/picture", 2));
    EXPECT_FLOAT_EQ(scrolled, 2 * kPointsPerWheelLine);
}

TEST(UiInput, DropDownsSectionsAndTreeNodesOpenByClick) {
    const std::vector<std::string> items = {"Jas##1", "Jas##2", "Hoed 100%"};
    std::size_t chosen = 0;
    bool section_open = false;
    bool bone_open = false;
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        (void)combo("part", items, chosen);
        section_open = collapsing("section", "Onderdelen");
        if (Scope root = tree_node("root", "Hips")) {
            bone_open = true;
            Scope leaf = tree_node("spine", "Spine", TreeNodeOptions{.leaf = true});
        } else {
            bone_open = false;
        }
    });
    ui.frame();
    EXPECT_EQ(ui.find("main/part")->text, "Jas##1");
    ASSERT_TRUE(ui.click("main/part"));
    ui.frame();
    // Two entries with the same shown start are two entries.
    ASSERT_TRUE(ui.click("main/part/1/item"));
    EXPECT_EQ(chosen, 1u);
    ui.frame();
    EXPECT_EQ(ui.find("main/part")->text, "Jas##2");
    EXPECT_EQ(ui.find("main/part/1/item"), nullptr);  // the list closed

    EXPECT_FALSE(section_open);
    ASSERT_TRUE(ui.click("main/section"));
    EXPECT_TRUE(section_open);
    EXPECT_EQ(ui.find("main/section")->selected, true);

    EXPECT_EQ(ui.find("main/root/spine"), nullptr);
    const WidgetRecord* root = ui.find("main/root");
    ASSERT_NE(root, nullptr);
    // The arrow sits at the row's left end.
    ui.set_pointer(root->rect.x + 6, root->rect.y + root->rect.height / 2);
    ui.frame();
    ui.set_button(true);
    ui.frame();
    ui.set_button(false);
    ui.frame();
    EXPECT_TRUE(bone_open);
    ASSERT_NE(ui.find("main/root/spine"), nullptr);
    EXPECT_EQ(ui.find("main/root/spine")->text, "Spine");
}

TEST(UiPaint, CallbacksAreReleasedOnceTheFrameIsDone) {
    auto viewport = std::make_shared<int>(7);
    bool register_it = true;
    UiHarness ui([&](WindowFrame&) {
        Scope panel = central_panel("main");
        if (register_it) paint_callback(Rect{10, 10, 50, 50}, [held = viewport](const PaintInfo&) {});
    });
    ui.frame();
    // Headless frames are not drawn; the function object is dropped all the same.
    EXPECT_EQ(viewport.use_count(), 1);
}

TEST(UiRegistry, IsWrittenToTheNamedFileAfterEveryFrame) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vtr-ui-registry-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "widgets.json";
    ::setenv("VTR_WIDGET_REGISTRY", path.c_str(), 1);
    {
        UiHarness ui([&](WindowFrame&) {
            Scope panel = central_panel("main");
            label("quote", "zegt \"hallo\"\n");
            (void)button("save", "Opslaan", true);
        });
        ui.frames(3);
    }
    ::unsetenv("VTR_WIDGET_REGISTRY");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    EXPECT_NE(json.find("\"frame\": 3"), std::string::npos) << json;
    EXPECT_NE(json.find("\"id\": \"main/save\", \"kind\": \"button\", \"text\": \"Opslaan\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"selected\": true"), std::string::npos);
    EXPECT_NE(json.find("zegt \\\"hallo\\\"\\n"), std::string::npos);
    // Only the finished file is left: the temporary file was renamed.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtr::ui
