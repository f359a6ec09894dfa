// The widget layer's font atlas: the fonts every widget draws its text with,
// and the characters built into them as the layer's texts show them. Private
// to the widget layer (ui.cpp calls it); GUI thread only.
#pragma once

#include <string_view>

#include "app/ui_state.hpp"

namespace vtr::ui {

// Builds the atlas of the fixed set of characters into the toolkit context
// just made, and points `s.fonts` at its fonts.
void create_fonts(State& s);

// Gives the font bytes back to the layer and unmaps the CJK font; before the
// toolkit context is destroyed.
void destroy_fonts(State& s);

// Notes the characters of a text about to be shown: one the atlas was not
// built for is built into it before the next frame, which is asked for at
// once.
void note_glyphs(std::string_view text);

// Builds the characters the last frame's texts met into the atlas and has the
// painter upload it again; before a frame begins.
void update_glyphs(State& s);

}  // namespace vtr::ui
