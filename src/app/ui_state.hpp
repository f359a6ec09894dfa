// The widget layer's own state, shared by ui.cpp (widgets) and ui_gl.cpp
// (painter and textures). Private to the layer: nothing outside it includes
// this header, and it is the only other place that sees ImGui types.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/ui.hpp"
#include "app/ui_fonts.hpp"

namespace vtr::ui {

// An open wrapping row: the window it lays out in and whether the next
// widget is its first.
struct RowState {
    ImGuiWindow* window = nullptr;
    bool first = true;
};

// One entry of the texture table; a Texture handle names its slot.
struct TextureSlot {
    bool used = false;
    std::string name;
    std::uint32_t gl = 0;  // 0 when headless
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A paint function waiting for the frame to be drawn.
struct PendingPaint {
    Rect picture;  // points
    PaintFn paint;
};

struct State {
    std::uint32_t context = 0;  // counts the contexts made in the process, from 1

    // Frame
    WindowFrame* frame = nullptr;
    std::uint64_t frame_number = 0;
    ImVec2 free_min;  // what the panels have left of the window, points
    ImVec2 free_max;
    std::vector<RowState> rows;
    int disabled_depth = 0;

    // Ids: the keys of the open containers joined by "/", and where each starts
    std::string path;
    std::vector<std::size_t> path_marks;
    std::string name;  // reused buffer for window names
    std::string cut;   // reused buffer for a text cut to kMaxShownBytes
    std::string line;  // reused buffer for a text whose line breaks became marks
    std::string fit;   // reused buffer for a line cut to the width it may take
    text::VisualOrderBuffers bidi;  // reused buffers for a text put in the order it is drawn in
    std::string lines;              // reused buffer for a wrapped text in that order, line by line
    std::vector<std::size_t> flow;  // reused: the first entry of each line of flowing_selectables, then the count

    // Registry: records[0, record_count) are this frame's; the rest keep their
    // buffers for the next frames
    std::vector<WidgetRecord> records;
    std::size_t record_count = 0;
    std::string registry_path;  // VTR_WIDGET_REGISTRY, "" when unset
    std::string json;           // reused buffer of the registry file

    // Fonts by ui::Font
    ImFont* fonts[5] = {};

    // The characters the fonts hold, and those the frame's texts met
    FontAtlas atlas;

    // Painter
    bool gl = false;  // init_gl succeeded
    std::vector<TextureSlot> textures;
    std::vector<std::uint32_t> dropped;  // GL textures to delete once the frame is drawn
    std::vector<PendingPaint> paints;
};

extern State* g_state;

// The toolkit's picture id of a texture (its GL name, or a stand-in headless).
ImTextureID texture_id(const Texture& texture);

// Per-frame start of the painter (creates its objects on the first frame).
void begin_frame_gl();

// Uploads the font atlas anew after it was rebuilt; no effect without init_gl.
void reload_font_texture_gl();

}  // namespace vtr::ui
