// The widget layer's font atlas: the fonts every widget draws its text with,
// and the characters built into them as the layer's texts show them. The
// atlas holds a fixed set and, beyond it, at most kAtlasGlyphs characters:
// those the screen shows now, and while room is left, those shown before.
// Private to the widget layer (ui.cpp and ui_gl.cpp call it); GUI thread only.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vtr::ui {

struct State;

// The most characters beyond the fixed set that the atlas holds at a time;
// when a screen shows more, the rest show as the replacement character. Each
// costs about 7 KB of atlas in the five fonts, so a model's names in any
// script fit while a file of thousands of distinct characters cannot grow
// the atlas beyond what a GPU takes.
inline constexpr std::size_t kAtlasGlyphs = 2048;

// A font file mapped read-only for the life of the context.
struct MappedFont {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// A character the atlas holds beyond the fixed set.
struct HeldGlyph {
    ImWchar code = 0;
    std::uint64_t met = 0;  // the last frame whose texts showed it, in FontAtlas::frame's count
};

// What the atlas holds, and what the texts of the current frame met.
struct FontAtlas {
    std::uint64_t frame = 0;   // frames begun, counted by the atlas
    std::uint64_t builds = 0;  // atlas builds, the first included
    // Per code point below U+10000: 0 when the atlas lacks it, 0xFFFF for
    // the fixed set and the invisible marks, else 1 + its index in `held`.
    std::vector<std::uint16_t> slots;
    std::vector<HeldGlyph> held;             // at most kAtlasGlyphs
    std::size_t held_met = 0;                // how many of them the current frame's texts met
    std::vector<ImWchar> wanted;             // met in the current frame and lacking, in the order met
    std::vector<std::uint64_t> wanted_bits;  // a bit per code point in `wanted`
    bool rebuild = false;                    // the next frame begins with a new atlas
    bool lay_out_again = false;              // the last ended frame is laid out again before it is drawn
    std::vector<ImWchar> ranges;             // the atlas's glyph ranges, alive as long as its fonts
    std::vector<HeldGlyph> left;             // reused while choosing what the next atlas holds
    bool cjk_looked_for = false;             // the font for Chinese, Japanese and Korean was looked for
    MappedFont cjk;                          // that font, when one was found and can be read
};

// Builds the atlas of the fixed set into the toolkit context just made and
// points `s.fonts` at its fonts.
void create_fonts(State& s);

// Gives the font bytes back to the layer and unmaps the CJK font; before the
// toolkit context is destroyed.
void destroy_fonts(State& s);

// Notes the characters of a text about to be shown in the current frame.
// Reads each byte once and allocates nothing for characters the atlas holds,
// so an idle frame stays as cheap as without it.
void note_glyphs(std::string_view text);

// After a frame's layout: when its texts met characters the atlas lacks and
// can take (it has room, or holds characters the frame did not show), the
// next frame begins with them and is asked for at once, and unless the frame
// before was laid out again already, this frame is laid out again before it
// is drawn.
void end_glyph_frame(State& s);

// Before a frame begins: builds the atlas anew when the last frame asked for
// it (the painter uploads it again), and starts the frame's count of what its
// texts meet.
void update_glyphs(State& s);

}  // namespace vtr::ui
