// The widget layer's OpenGL side in an off-screen context: the toolkit's
// painter draws widgets, textures and paint callbacks into a framebuffer
// object whose pixels the tests read back.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/ui.hpp"
#include "support/gl_context.hpp"
#include "support/ui_harness.hpp"

namespace vtr::ui {
namespace {

using testing::UiHarness;

constexpr int kSize = 256;

using Pixel = std::array<std::uint8_t, 4>;

// A colour framebuffer of kSize x kSize pixels, bound while it lives.
class Target {
public:
    Target() {
        glGenTextures(1, &colour_);
        glBindTexture(GL_TEXTURE_2D, colour_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(1, &fbo_);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_, 0);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    }
    ~Target() {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo_);
        glDeleteTextures(1, &colour_);
    }
    void clear() {
        glDisable(GL_SCISSOR_TEST);
        glViewport(0, 0, kSize, kSize);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    // The pixel at (x, y) points from the top-left (one pixel per point).
    Pixel at(float x, float y) const {
        Pixel p{};
        glReadPixels(static_cast<int>(x), kSize - 1 - static_cast<int>(y), 1, 1, GL_RGBA,
                     GL_UNSIGNED_BYTE, p.data());
        return p;
    }

private:
    GLuint colour_ = 0;
    GLuint fbo_ = 0;
};

std::vector<std::uint8_t> solid(int width, int height, Pixel colour) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < width * height; ++i) out.insert(out.end(), colour.begin(), colour.end());
    return out;
}

bool near(Pixel a, Pixel b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > 8) return false;
    return true;
}

constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kGreen{0, 255, 0, 255};
constexpr Pixel kBlue{0, 0, 255, 255};

class UiGl : public testing::GlTest {};

// Paint functions that leave state behind, in the ways a view could.
struct PaintCase {
    const char* name;
    void (*leave)();
};

TEST_F(UiGl, WidgetsDrawRightAfterAPaintCallback) {
    const PaintCase cases[] = {
        {"tidy", [] {}},
        {"texture unit 1 left active", [] { glActiveTexture(GL_TEXTURE1); }},
        {"depth clamping left on", [] { glEnable(GL_DEPTH_CLAMP); }},
        {"unit 1 with a texture bound",
         [] {
             glActiveTexture(GL_TEXTURE1);
             glBindTexture(GL_TEXTURE_2D, 0);
             glEnable(GL_DEPTH_TEST);
         }},
    };
    for (const PaintCase& c : cases) {
        SCOPED_TRACE(c.name);
        Target target;
        std::optional<Texture> red;
        std::optional<Texture> green;
        std::optional<PaintInfo> seen;
        Rect picture;
        UiHarness ui(
            [&](WindowFrame&) {
                Scope panel = central_panel("main");
                image("before", *red, Vec2{40, 40});
                const Rect free = free_rect();
                picture = Rect{free.x, free.y, 60, 50};
                paint_callback(picture, [&, leave = c.leave](const PaintInfo& info) {
                    seen = info;
                    glEnable(GL_SCISSOR_TEST);
                    glScissor(info.clip.left, info.clip.bottom, info.clip.width, info.clip.height);
                    glClearColor(0, 0, 1, 1);
                    glClear(GL_COLOR_BUFFER_BIT);
                    leave();
                });
                (void)interact("picture", picture);
                image("after", *green, Vec2{40, 40});
                label("text", "Vantorell ✔");
            },
            Size{kSize, kSize});
        ui.enable_gl();
        red = load_texture("red", solid(4, 4, kRed), 4, 4).value();
        green = load_texture("green", solid(4, 4, kGreen), 4, 4).value();
        ui.frame();
        target.clear();
        ui.frame();
        ASSERT_TRUE(seen.has_value());
        // The picture in framebuffer pixels, origin bottom-left.
        EXPECT_EQ(seen->viewport, (PaintRect{int(picture.x), kSize - int(picture.y + picture.height), 60, 50}));
        EXPECT_EQ(seen->clip, seen->viewport);
        EXPECT_TRUE(near(target.at(picture.x + 30, picture.y + 25), kBlue));
        // Later drawing (the next view, the next frame) finds the end state.
        GLint unit = 0;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
        EXPECT_EQ(unit, GL_TEXTURE0);
        EXPECT_FALSE(glIsEnabled(GL_DEPTH_CLAMP));
        const Rect before = ui.find("main/before")->rect;
        const Rect after = ui.find("main/after")->rect;
        EXPECT_TRUE(near(target.at(before.x + 20, before.y + 20), kRed));
        EXPECT_TRUE(near(target.at(after.x + 20, after.y + 20), kGreen));
        // The text after the callback is drawn: some pixels of its box are lit.
        const Rect text = ui.find("main/text")->rect;
        int lit = 0;
        for (float y = text.y; y < text.y + text.height; ++y)
            for (float x = text.x; x < text.x + text.width; ++x) lit += target.at(x, y)[0] > 128;
        EXPECT_GT(lit, 20);
    }
}

TEST_F(UiGl, TexturesAreNearestAndDroppedOnesOutliveTheirFrame) {
    Target target;
    // Two texels, red then green: nearest filtering keeps the edge sharp.
    std::vector<std::uint8_t> pixels = solid(1, 1, kRed);
    const std::vector<std::uint8_t> g = solid(1, 1, kGreen);
    pixels.insert(pixels.end(), g.begin(), g.end());
    std::optional<Texture> texture;
    bool drop_during_frame = false;
    UiHarness ui(
        [&](WindowFrame&) {
            Scope panel = central_panel("main");
            if (texture) image("picture", *texture, Vec2{64, 32});
            if (drop_during_frame) texture.reset();
        },
        Size{kSize, kSize});
    ui.enable_gl();
    texture = load_texture("pair", pixels, 2, 1).value();
    EXPECT_EQ(texture->width(), 2u);
    EXPECT_EQ(texture->name(), "pair");
    const GLuint first = texture->gl_name();
    EXPECT_TRUE(glIsTexture(first));
    ui.frame();
    target.clear();
    ui.frame();
    Rect r = ui.find("main/picture")->rect;
    EXPECT_TRUE(near(target.at(r.x + 31, r.y + 16), kRed));
    EXPECT_TRUE(near(target.at(r.x + 32, r.y + 16), kGreen));

    // Replacing gives a new GPU texture; the old one goes once a frame is drawn.
    ASSERT_TRUE(replace_texture(*texture, solid(2, 2, kBlue), 2, 2).ok());
    const GLuint second = texture->gl_name();
    EXPECT_NE(second, first);
    EXPECT_TRUE(glIsTexture(first));
    target.clear();
    ui.frame();
    EXPECT_FALSE(glIsTexture(first));
    EXPECT_TRUE(near(target.at(r.x + 10, r.y + 16), kBlue));

    // Dropped in the middle of a frame that already placed it: still drawn.
    drop_during_frame = true;
    target.clear();
    ui.frame();
    EXPECT_FALSE(texture.has_value());
    EXPECT_TRUE(near(target.at(r.x + 10, r.y + 16), kBlue));
    EXPECT_FALSE(glIsTexture(second));
}

// The pixels of a `width` x `height` block whose top-left corner is (x, y)
// points, rows from the top.
std::vector<Pixel> block(float x, float y, int width, int height) {
    std::vector<Pixel> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row)
        glReadPixels(static_cast<int>(x), kSize - 1 - static_cast<int>(y) - row, width, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                     out.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width));
    return out;
}

// The pixels around the text of the label `id`, `width` points wide.
std::vector<Pixel> text_pixels(const UiHarness& ui, std::string_view id, int width) {
    const WidgetRecord* w = ui.find(id);
    EXPECT_NE(w, nullptr) << id;
    if (!w) return {};
    return block(w->rect.x, w->rect.y, width, static_cast<int>(w->rect.height));
}

int lit(const std::vector<Pixel>& pixels) {
    int n = 0;
    for (const Pixel& p : pixels) n += p[0] > 128;
    return n;
}

// Names in other scripts are painted with their own glyphs in the frame that
// first shows them (Arabic with the joined forms DejaVu holds), not as the
// replacement character, also when a screen of more characters than the
// atlas holds came before them and again after a second such screen;
// invisible marks paint nothing; the texts drawn before keep their pixels,
// the painter's font texture being uploaded again with each new atlas.
TEST_F(UiGl, NamesInOtherScriptsArePaintedWithTheirOwnGlyphs) {
    Target target;
    enum { Latin, Others, Overfull } screen = Latin;
    const std::vector<std::string> overfull = testing::overfull_texts();
    UiHarness ui(
        [&](WindowFrame&) {
            Scope panel = central_panel("main");
            if (screen == Overfull) {
                for (std::size_t i = 0; i < overfull.size(); ++i) {
                    Scope k = keyed(i);
                    label("overfull", overfull[i]);
                }
                return;
            }
            label("latin", "Vantorell");
            label("plain", "ab");
            if (screen == Latin) return;
            label("marked", "a\u200Fb\u202E\u202C");
            label("cyrillic", "бег");
            label("japanese", "走る");
            label("arabic", "سلام");
            label("unknown", "\uFFFD\uFFFD\uFFFD");
        },
        Size{kSize, kSize});
    ui.enable_gl();
    ui.frame();
    target.clear();
    ui.frame();
    constexpr int kWide = 60;
    const std::vector<Pixel> latin = text_pixels(ui, "main/latin", kWide);
    EXPECT_GT(lit(latin), 20);

    screen = Overfull;
    ui.frame();
    screen = Others;
    target.clear();
    ui.frame();
    EXPECT_EQ(text_pixels(ui, "main/latin", kWide), latin);
    EXPECT_EQ(text_pixels(ui, "main/marked", kWide), text_pixels(ui, "main/plain", kWide));
    const std::vector<Pixel> unknown = text_pixels(ui, "main/unknown", kWide);
    const char* const names[] = {"main/cyrillic", "main/japanese", "main/arabic"};
    std::vector<std::vector<Pixel>> painted;
    for (const char* id : names) {
        painted.push_back(text_pixels(ui, id, kWide));
        EXPECT_GT(lit(painted.back()), 20) << id;
        EXPECT_NE(painted.back(), unknown) << id;
    }

    screen = Overfull;
    ui.frame();
    screen = Others;
    target.clear();
    ui.frame();
    for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(text_pixels(ui, names[i], kWide), painted[i]) << names[i];
}

// Names written right to left are painted in the order they read: every
// widget paints a Hebrew name exactly as it paints the same name given in
// visual order already (held there by a left-to-right override), while the
// registry keeps the name as stored. A wrapped name breaks into lines in
// reading order, its first words on the first line; a fitted one is cut at
// its end, the "…" on its left.
TEST_F(UiGl, RightToLeftNamesArePaintedInReadingOrder) {
    constexpr std::string_view kName = "ריצה קדימה";
    constexpr std::string_view kVisual = "\u202D" "המידק הציר" "\u202C";
    // A line with a name in it runs left to right, the name read as alone;
    // the line given in visual order starts with a left-to-right mark, so
    // that it too runs left to right.
    text::VisualOrderBuffers buffers;
    const std::string arabic_line = fmt::format("{}: {:.2f} s", text::Name{"مرحبا بالعالم"}, 0.17);
    const std::string arabic_visual =
        fmt::format("\u200E\u202D{}\u202C: 0.17 s", text::visual_order("مرحبا بالعالم", buffers));
    const struct {
        const char* what;
        void (*draw)(std::string_view text);
        std::string_view name;
        std::string_view visual;
        std::string_view stored;  // the registry's text of widget "w", or of its hover text
        bool hovered = false;     // the text is a hover text, shown with the pointer on "w"
    } cases[] = {
        {"label", [](std::string_view t) { label("w", t); }, kName, kVisual, kName},
        {"heading", [](std::string_view t) { heading("w", t); }, kName, kVisual, kName},
        {"mono label", [](std::string_view t) { mono_label("w", t); }, kName, kVisual, kName},
        {"button", [](std::string_view t) { (void)button("w", t); }, kName, kVisual, kName},
        {"list row", [](std::string_view t) { (void)selectable("w", t, true, true); }, kName, kVisual, kName},
        {"link", [](std::string_view t) { (void)link("w", t); }, kName, kVisual, kName},
        {"check box",
         [](std::string_view t) {
             bool on = true;
             (void)checkbox("w", t, on);
         },
         kName, kVisual, kName},
        {"tree node", [](std::string_view t) { Scope node = tree_node("w", t, {.leaf = true}); }, kName, kVisual, kName},
        {"section", [](std::string_view t) { (void)collapsing("w", t); }, kName, kVisual, kName},
        {"drop-down", [](std::string_view t) { Scope list = combo("w", t); }, kName, kVisual, kName},
        {"progress overlay", [](std::string_view t) { progress_bar("w", 0.5f, t); }, kName, kVisual, kName},
        {"painted", [](std::string_view t) { paint_text("w", Vec2{20, 20}, t, Font::Paint14, Color{}); }, kName,
         kVisual, kName},
        {"window title", [](std::string_view t) { Scope w = window("w", t); }, kName, kVisual, kName},
        {"lines", [](std::string_view t) { label("w", t); }, "ריצה\nקדימה",
         "\u202D" "הציר\u202C\n\u202D" "המידק" "\u202C", "ריצה\nקדימה"},
        {"Arabic, joined", [](std::string_view t) { label("w", t); }, "سلام", "\u202D\uFEE1\uFEFC\uFEB3\u202C",
         "سلام"},
        {"name in a sentence", [](std::string_view t) { label("w", t); }, "Clip 'ריצה' klaar",
         "Clip '\u202D" "הציר" "\u202C' klaar", "Clip 'ריצה' klaar"},
        {"a line that starts with a name", [](std::string_view t) { label("w", t); },
         "\u2068ריצה 2\u2069: 0.17 s", "\u200E\u202D" "2 הציר" "\u202C: 0.17 s", "ריצה 2: 0.17 s"},
        {"an Arabic name starts a line", [](std::string_view t) { label("w", t); }, arabic_line, arabic_visual,
         "مرحبا بالعالم: 0.17 s"},
        {"a list row with a name", [](std::string_view t) { (void)selectable("w", t, true, true); },
         "\u2068ריצה 2\u2069 (clip4, 1f)", "\u200E\u202D" "2 הציר" "\u202C (clip4, 1f)", "ריצה 2 (clip4, 1f)"},
        {"fitted",
         [](std::string_view t) {
             Scope narrow = scroll_area("narrow", 100, 60);
             fitted_label("w", t);
         },
         kName, "\u202D…דק הציר\u202C", "ריצה קד…"},
        {"wrapped",
         [](std::string_view t) {
             Scope narrow = scroll_area("narrow", 100, 55);
             wrapped_label("w", t);
         },
         "ריצה קדימה מהירה", "\u202D" "הציר\u202C\n\u202D" "המידק\u202C\n\u202D" "הריהמ" "\u202C",
         "ריצה קדימה מהירה"},
        {"hover",
         [](std::string_view t) {
             label("w", "x");
             hover_text(t);
         },
         kName, kVisual, kName, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Target target;
        std::string_view text;
        UiHarness ui(
            [&](WindowFrame&) {
                Scope panel = central_panel("main");
                c.draw(text);
            },
            Size{kSize, kSize});
        ui.enable_gl();
        const auto paint = [&](std::string_view given) {
            text = given;
            ui.frames(3);
            if (c.hovered) {
                EXPECT_TRUE(ui.hover("main/w"));
            }
            target.clear();
            ui.frame();
            return block(0, 0, kSize, kSize);
        };
        const std::vector<Pixel> name = paint(c.name);
        const WidgetRecord* w = ui.find("w");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(c.hovered ? w->hover : w->text, c.stored);
        EXPECT_GT(lit(name), 20);
        EXPECT_TRUE(name == paint(c.visual));
    }
}

TEST(UiTextures, BadPixelCountsAreRefused) {
    UiHarness ui(nullptr);
    EXPECT_FALSE(load_texture("empty", {}, 0, 0).ok());
    EXPECT_FALSE(load_texture("short", solid(1, 1, kRed), 2, 1).ok());
    Result<Texture> headless = load_texture("fine", solid(2, 1, kRed), 2, 1);
    ASSERT_TRUE(headless.ok());
    EXPECT_EQ(headless->gl_name(), 0u);
    Texture empty;
    EXPECT_FALSE(replace_texture(empty, solid(1, 1, kRed), 1, 1).ok());
}

TEST(UiTextures, AHandleOfAnEarlierContextIsEmptyInTheNextOne) {
    std::optional<Texture> old;
    {
        UiHarness first(nullptr);
        old = load_texture("old", solid(1, 1, kRed), 1, 1).value();
    }
    UiHarness second(nullptr);
    Result<Texture> fresh = load_texture("fresh", solid(1, 1, kGreen), 1, 1);
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(old->empty());
    // Dropping the old handle leaves the new context's texture in its slot.
    old.reset();
    EXPECT_FALSE(fresh->empty());
    EXPECT_EQ(fresh->name(), "fresh");
}

}  // namespace
}  // namespace vtr::ui
