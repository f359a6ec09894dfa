// Drives the widget layer without a window: the fonts are built, the display
// size is set by hand, and pointer and keyboard input go straight into the
// toolkit's input fields. Tests draw frames with their own draw function,
// read the widget registry back, and click or type by a widget's shown text
// or id. One harness at a time (the toolkit context is global).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/i18n.hpp"
#include "app/ui.hpp"

namespace vtr::testing {

class UiHarness {
public:
    using Draw = std::function<void(ui::WindowFrame&)>;

    // Creates the toolkit context; `draw` runs inside every frame.
    explicit UiHarness(Draw draw, ui::Size display = {1100, 720});
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    // Starts the OpenGL painter on the current context; frames are then drawn
    // into whatever framebuffer is bound. Fails the test when it cannot start.
    void enable_gl();

    // The display size of the frames from now on, as a window resized to it.
    void set_display(ui::Size display) { display_ = display; }

    // Runs one frame (or `count`) with the input as it stands. A frame in
    // which two widgets share an id fails the test. A frame whose texts met
    // characters the font atlas lacked is laid out again at once, as the
    // window does (ui::lay_out_again): the widget layer then runs two frames.
    void frame();
    void frames(int count);

    // The report and requests of the last frame.
    const ui::WindowFrame& last() const { return last_; }

    // The widget of the last frame whose shown text is `needle`, else whose id
    // is `needle` or ends with "/" + `needle`; null when there is none.
    const ui::WidgetRecord* find(std::string_view needle) const;
    // How many widgets of the last frame show `text`.
    int count(std::string_view text) const;

    // Moves the pointer to the centre of the widget found by `needle`, presses
    // and releases the left button over three frames. False when not found.
    bool click(std::string_view needle);
    // Moves the pointer there and runs one frame (hover texts show).
    bool hover(std::string_view needle);

    // Clicks the text field found by `needle`, selects its whole text and
    // types `text` in its place (one frame). False when not found.
    bool type_into(std::string_view needle, std::string_view text);
    // Ctrl+clicks the drag field found by `needle`, which turns it into a
    // text field, and types `text` in place of its value. False when not found.
    bool type_into_drag(std::string_view needle, std::string_view text);
    // Presses and releases Enter (two frames).
    void press_enter();

    // Pointer input for custom views: a drag by (dx, dy) points from the
    // centre of a widget (pressed, moved, released), and wheel lines there.
    bool drag(std::string_view needle, float dx, float dy);
    bool scroll(std::string_view needle, float lines);

    // Input fields for tests that need finer control.
    void set_pointer(float x, float y);
    void set_button(bool down);

private:
    void move_to(const ui::WidgetRecord& widget);
    void replace_text(std::string_view text);
    void check_unique_ids();

    Draw draw_;
    ui::WindowFrame last_;
    ui::Size display_;
    std::vector<std::string_view> ids_;  // the last frame's ids, reused so a frame allocates nothing here
};

// More distinct characters than the font atlas holds at a time, as texts of
// 500 characters for labels: the eight ideographs from kFirstOverfull, then
// 2,040 characters of scripts no font of the editor draws (Yi syllables,
// Canadian syllabics, Devanagari and on), which cost a build of the atlas no
// pixels, then the next eight ideographs, for which the atlas has no room.
inline constexpr char32_t kFirstOverfull = 0x4E00;
std::vector<std::string> overfull_texts();

// The interface language for one scope (0 English, 1 Dutch): the language
// before it comes back at its end, whatever the test does in between.
class ScopedLanguage {
public:
    explicit ScopedLanguage(std::uint8_t lang) : before_(i18n::LANG.load()) { i18n::LANG = lang; }
    ~ScopedLanguage() { i18n::LANG = before_; }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    std::uint8_t before_;
};

}  // namespace vtr::testing
