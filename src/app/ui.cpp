// The widget layer over Dear ImGui: context, containers, widgets and the
// widget registry. The font atlas lives in ui_fonts.cpp, the OpenGL side
// (painter, textures, paint callbacks) in ui_gl.cpp; all share the layer's
// state through ui_state.hpp.

#include "app/ui.hpp"
#include "project/json.hpp"

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "app/ui_fonts.hpp"
#include "app/ui_state.hpp"

namespace vtr::ui {

State* g_state = nullptr;

namespace {

State& st() {
    assert(g_state && "ui::create_context was not called");
    return *g_state;
}

// A string view as the begin/end pair ImGui takes; never null, so an empty
// view never makes ImGui measure a C string.
struct Chars {
    const char* begin;
    const char* end;
};
Chars chars(std::string_view text) {
    if (text.empty()) return {"", ""};
    return {text.data(), text.data() + text.size()};
}

// `text` as a widget shows it: itself, or cut to kMaxShownBytes in `out`.
std::string_view cut_into(std::string_view text, std::string& out) {
    if (text.size() <= kMaxShownBytes) return text;
    constexpr std::string_view kEllipsis = "…";
    std::size_t cut = kMaxShownBytes - kEllipsis.size();
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    out.assign(text.substr(0, cut));
    out.append(kEllipsis);
    return out;
}

// `text` as a widget of one line shows it: every line break made
// kLineBreakMark in `line`, then cut into `out`. Only as many bytes are read
// as can be shown.
std::string_view line_into(std::string_view text, std::string& line, std::string& out) {
    if (text.substr(0, kMaxShownBytes).find_first_of("\r\n") == std::string_view::npos) return cut_into(text, out);
    line.clear();
    text::append_one_line(line, text, kMaxShownBytes);
    return cut_into(line, out);
}

// The text as a widget shows it, in the layer's reused buffers. The view
// holds until the next call, so a widget takes it once and uses only that.
// Its characters go to the atlas as it is drawn (note_shown), as far as
// they show.
std::string_view shown(std::string_view text) { return cut_into(text, st().cut); }
std::string_view shown_line(std::string_view text) {
    State& s = st();
    return line_into(text, s.line, s.cut);
}

// Notes for the atlas the characters of `drawn`, a text in the order it is
// drawn (a line per line feed), that show where it is drawn with its
// top-left corner at `pos` in `font` at `size` points: the lines outside
// the current clipping rectangle (cut further to `also_clip` when given) and
// the part of a line beyond its right edge take no room in the atlas; a
// character the edge cuts shows in part. A window laid out only to be
// measured (its first frame) shows nothing yet and notes the whole text, so
// its first shown frame already has the glyphs.
void note_shown(std::string_view drawn, ImVec2 pos, const ImFont* font, float size,
                const ImVec4* also_clip = nullptr) {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->HiddenFramesCannotSkipItems > 0) return note_glyphs(drawn);
    ImRect clip = window->ClipRect;
    if (also_clip) clip.ClipWith(ImRect(*also_clip));
    if (!(pos.x < clip.Max.x)) return;
    float top = pos.y;
    for (std::size_t start = 0; start < drawn.size() && top < clip.Max.y; top += size) {
        const std::size_t end = std::min(drawn.find('\n', start), drawn.size());
        if (top + size > clip.Min.y && end > start) {
            const char* const begin = drawn.data() + start;
            const char* stop = drawn.data() + end;
            font->CalcTextSizeA(size, clip.Max.x - pos.x, 0.0f, begin, drawn.data() + end, &stop);
            std::size_t last = static_cast<std::size_t>(stop - drawn.data());
            if (last < end) (void)text::next_scalar(drawn, last);
            note_glyphs(drawn.substr(start, last - start));
        }
        start = end + 1;
    }
}

// Notes the whole of `drawn`, a text the toolkit wraps itself into `rect`,
// when any of that rectangle shows.
void note_wrapped(std::string_view drawn, const ImRect& rect) {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->HiddenFramesCannotSkipItems > 0 || window->ClipRect.Overlaps(rect)) note_glyphs(drawn);
}

// `line` as it fits into `room` points in the current font: itself, or its
// longest start that leaves room for "…", then "…", in `out`.
std::string_view fit_into(std::string_view line, float room, std::string& out) {
    constexpr std::string_view kEllipsis = "…";
    const Chars c = chars(line);
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    if (font->CalcTextSizeA(size, FLT_MAX, 0.0f, c.begin, c.end).x <= room) return line;
    const Chars e = chars(kEllipsis);
    const float left = room - font->CalcTextSizeA(size, FLT_MAX, 0.0f, e.begin, e.end).x;
    const char* stop = c.begin;
    // Measuring stops before the first character that would go beyond `left`.
    if (left > 0) font->CalcTextSizeA(size, left, 0.0f, c.begin, c.end, &stop);
    out.assign(c.begin, stop);
    out.append(kEllipsis);
    return out;
}

// Notes the character that `fitted`, `line` as fit_into cut it, left out
// first: measured as the replacement character while the atlas lacks it, a
// narrower one would never be found to fit; once held, its own width
// decides.
void note_first_cut(std::string_view line, std::string_view fitted) {
    constexpr std::string_view kEllipsis = "…";
    if (fitted.size() == line.size() || fitted.size() < kEllipsis.size()) return;
    std::size_t at = fitted.size() - kEllipsis.size();
    const std::size_t from = at;
    (void)text::next_scalar(line, at);
    note_glyphs(line.substr(from, at - from));
}

// `text` in the order the toolkit draws it, left to right: itself, or in the
// layer's reused buffers when it holds right-to-left writing. Only the pixels
// take this order; the registry keeps the text in its stored order. The view
// holds until the next call.
std::string_view visual(std::string_view text) { return text::visual_order(text, st().bidi); }

// `text` broken into the lines the toolkit's wrapping at `width` points makes
// of it in the current font, each line then put in visual order, joined by
// line feeds in the layer's reused buffer. The lines are found in the stored
// order, so a right-to-left sentence begins on the first line.
std::string_view visual_lines(std::string_view text, float width) {
    State& s = st();
    ImFont* font = ImGui::GetFont();
    const float scale = ImGui::GetFontSize() / font->FontSize;
    s.lines.clear();
    std::size_t start = 0;
    for (;;) {
        // Each line of the text wraps on its own.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const char* const stop = text.data() + end;
        const char* p = text.data() + start;
        while (p < stop) {
            const char* eol = font->CalcWordWrapPositionA(scale, p, stop, width);
            // Where not even one character fits, the toolkit shows one.
            if (eol == p) {
                std::size_t next = static_cast<std::size_t>(p - text.data());
                (void)text::next_scalar(text, next);
                eol = text.data() + next;
            }
            s.lines.append(visual(std::string_view(p, static_cast<std::size_t>(eol - p))));
            // A wrapped line drops the blanks it broke at.
            p = eol;
            while (p < stop && (*p == ' ' || *p == '\t')) ++p;
            if (p < stop) s.lines += '\n';
        }
        if (end == text.size()) break;
        s.lines += '\n';
        start = end + 1;
    }
    return s.lines;
}

// Shows `text` as the toolkit's text item at the cursor, in visual order, and
// wrapped where a wrap position is pushed. A text that needs ordering is
// broken into lines first and shown as they are: wrapping the ordered text
// would start a right-to-left sentence with its last words.
void text_item(std::string_view text) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float wrap_pos = window->DC.TextWrapPos;
    std::string_view drawn = text;
    if (text::needs_visual_order(text))
        drawn = wrap_pos < 0 ? visual(text)
                             : visual_lines(text, ImGui::CalcWrapWidthForPos(window->DC.CursorPos, wrap_pos));
    const bool unwrap = drawn.data() != text.data() && wrap_pos >= 0;
    if (unwrap) ImGui::PushTextWrapPos(-1.0f);
    const Chars c = chars(drawn);
    ImGui::TextUnformatted(c.begin, c.end);
    if (unwrap) ImGui::PopTextWrapPos();
    if (wrap_pos >= 0 && !unwrap)
        note_wrapped(drawn, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
    else
        note_shown(drawn, ImGui::GetItemRectMin(), ImGui::GetFont(), ImGui::GetFontSize());
}

ImVec2 to_im(Vec2 v) { return {v.x, v.y}; }
ImU32 to_u32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec4 to_vec4(Color c) { return ImGui::ColorConvertU32ToFloat4(to_u32(c)); }
Rect to_rect(ImVec2 min, ImVec2 max) { return {min.x, min.y, max.x - min.x, max.y - min.y}; }

// Text measured whole: "##" is part of the text, not a hidden suffix.
ImVec2 text_size(std::string_view text) {
    const Chars c = chars(text);
    return ImGui::CalcTextSize(c.begin, c.end, false);
}

// Draws `text`, in the order drawn, in the current font, and notes what of it shows.
void draw_text(ImDrawList* list, ImVec2 pos, ImU32 color, std::string_view text) {
    const Chars c = chars(text);
    list->AddText(pos, color, c.begin, c.end);
    note_shown(text, pos, ImGui::GetFont(), ImGui::GetFontSize());
}

// ---- Key path --------------------------------------------------------------

// The key path of the registry ids, kept beside the toolkit's id stack.
void push_path(std::string_view key) {
    State& s = st();
    s.path_marks.push_back(s.path.size());
    if (!s.path.empty()) s.path += '/';
    s.path.append(key);
}

void push_key(std::string_view key) {
    push_path(key);
    const Chars c = chars(key);
    ImGui::PushID(c.begin, c.end);
}

void pop_key() {
    State& s = st();
    assert(!s.path_marks.empty() && "a container closed twice");
    ImGui::PopID();
    s.path.resize(s.path_marks.back());
    s.path_marks.pop_back();
}

// ---- Registry --------------------------------------------------------------

WidgetRecord& record(WidgetKind kind, std::string_view key, std::string_view text, Rect rect,
                     bool selected = false, std::optional<Color> color = std::nullopt) {
    State& s = st();
    if (s.record_count == s.records.size()) s.records.emplace_back();
    WidgetRecord& r = s.records[s.record_count++];
    r.id.assign(s.path);
    if (!r.id.empty() && !key.empty()) r.id += '/';
    r.id.append(key);
    r.kind = kind;
    text::assign_unmarked(r.text, text);
    r.rect = rect;
    r.enabled = s.disabled_depth == 0;
    r.selected = selected;
    r.color = color;
    r.hover.clear();
    return r;
}

Rect last_item_rect() { return to_rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()); }

// ---- Row layout ------------------------------------------------------------

// Places the next item of `width` points: in a wrapping row it goes on the
// same line as the previous item when it fits, else on the next line.
void place(float width) {
    State& s = st();
    if (s.rows.empty()) return;
    RowState& row = s.rows.back();
    if (row.window != ImGui::GetCurrentWindow()) return;
    if (row.first) {
        row.first = false;
        return;
    }
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    if (ImGui::GetItemRectMax().x + spacing + width <= right) ImGui::SameLine();
}

// The widest contents a window sized to them can have: the display's width
// less the toolkit's margin and the window's padding on either side.
float widest_contents() {
    const ImGuiStyle& style = ImGui::GetStyle();
    return std::max(0.0f, ImGui::GetMainViewport()->WorkSize.x - 2 * (style.DisplaySafeAreaPadding.x +
                                                                      style.WindowPadding.x));
}

bool sized_to_contents(const ImGuiWindow* window) { return (window->Flags & ImGuiWindowFlags_AlwaysAutoResize) != 0; }

// The width a widget of one line may take: a whole line of its container in
// a wrapping row (it moves to the next line when the current one is too
// full), else what is left of the current line. A window sized to its
// contents (a window, a drop-down's list) may grow to the display's width.
float fit_room() {
    const State& s = st();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (sized_to_contents(window)) return widest_contents();
    if (s.rows.empty() || s.rows.back().window != window) return std::max(0.0f, ImGui::GetContentRegionAvail().x);
    const float left = window->Pos.x + window->DC.Indent.x + window->DC.ColumnsOffset.x;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    return std::max(0.0f, right - left);
}

// ---- Style ----------------------------------------------------------------

void set_style() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 4;
    style.FrameRounding = 3;
    style.GrabRounding = 3;
    style.ItemSpacing = ImVec2(8, 6);
}

// ---- Containers ---------------------------------------------------------------

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

// The window name of a panel or window: shown title, then "###" and the key,
// which alone makes the identity. Built in a reused buffer.
const char* window_name(std::string_view title, std::string_view key) {
    State& s = st();
    s.name.clear();
    // The toolkit stops showing a title at "##"; our titles never hold it.
    s.name.append(title.substr(0, title.find("##")));
    s.name.append("###");
    s.name.append(key);
    return s.name.c_str();
}

void begin_panel_window(std::string_view key, ImVec2 pos, ImVec2 size, ImGuiWindowFlags flags) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin(window_name({}, key), nullptr, flags);
    ImGui::PopStyleVar();
    push_key(key);
    record(WidgetKind::Panel, {}, {}, to_rect(ImGui::GetWindowPos(),
                                              ImGui::GetWindowPos() + ImGui::GetWindowSize()));
}

void end_panel() {
    pop_key();
    ImGui::End();
}

void end_top_panel() {
    State& s = st();
    s.free_min.y = std::min(s.free_max.y, s.free_min.y + ImGui::GetWindowHeight());
    end_panel();
}

void end_bottom_panel() {
    State& s = st();
    s.free_max.y = std::max(s.free_min.y, s.free_max.y - ImGui::GetWindowHeight());
    end_panel();
}

void end_side_panel() {
    State& s = st();
    s.free_min.x = std::min(s.free_max.x, s.free_min.x + ImGui::GetWindowWidth());
    end_panel();
}

void end_window() {
    pop_key();
    ImGui::End();
}

void end_child() {
    // Remember the contents' height so that the area fits them next frame.
    const ImGuiWindow* child = ImGui::GetCurrentWindow();
    const float content = child->DC.CursorMaxPos.y - child->Pos.y + child->Scroll.y +
                          child->WindowPadding.y;
    ImGui::EndChild();
    ImGui::GetStateStorage()->SetFloat(ImGui::GetID("##content"), content);
    pop_key();
}

void end_row() {
    State& s = st();
    assert(!s.rows.empty() && "row closed twice");
    s.rows.pop_back();
    pop_key();
}

void end_disabled() {
    State& s = st();
    --s.disabled_depth;
    ImGui::EndDisabled();
}

void end_nothing() {}

void end_keyed() { pop_key(); }

void end_combo() {
    ImGui::EndCombo();
    pop_key();
}

void end_tree_node() {
    ImGui::TreePop();
    pop_key();
}

// ---- Registry file -----------------------------------------------------------


// Numbers in the C form whatever the process locale says (a reader parses JSON).
void append_number(std::string& out, double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::isfinite(value) ? value : 0.0,
                                   std::chars_format::fixed, 2);
    out.append(buffer, end.ptr);
}

void build_registry_json(std::string& out) {
    const State& s = st();
    out.clear();
    out += "{\"frame\": ";
    out += std::to_string(s.frame_number);
    out += ", \"widgets\": [";
    for (std::size_t i = 0; i < s.record_count; ++i) {
        const WidgetRecord& r = s.records[i];
        out += i == 0 ? "\n" : ",\n";
        out += "{\"id\": ";
        json::append_quoted(out, r.id);
        out += ", \"kind\": ";
        json::append_quoted(out, kind_name(r.kind));
        out += ", \"text\": ";
        json::append_quoted(out, r.text);
        out += ", \"rect\": [";
        append_number(out, r.rect.x);
        out += ", ";
        append_number(out, r.rect.y);
        out += ", ";
        append_number(out, r.rect.width);
        out += ", ";
        append_number(out, r.rect.height);
        out += "], \"enabled\": ";
        out += r.enabled ? "true" : "false";
        out += ", \"selected\": ";
        out += r.selected ? "true" : "false";
        out += ", \"color\": ";
        if (r.color) {
            out += '[';
            out += std::to_string(r.color->r) + ", " + std::to_string(r.color->g) + ", " +
                   std::to_string(r.color->b) + ", " + std::to_string(r.color->a);
            out += ']';
        } else {
            out += "null";
        }
        out += ", \"hover\": ";
        json::append_quoted(out, r.hover);
        out += '}';
    }
    out += "\n]}\n";
}

}  // namespace

// ---- Lifetime ------------------------------------------------------------------------

void create_context() {
    assert(!g_state && "ui::create_context called twice");
    static std::uint32_t contexts = 0;
    g_state = new State();
    g_state->context = ++contexts;
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini: layout is the program's, not remembered
    io.LogFilename = nullptr;
    create_fonts(*g_state);
    set_style();
    if (const char* path = std::getenv("VTR_WIDGET_REGISTRY"); path && *path)
        g_state->registry_path = path;
}

void destroy_context() {
    if (!g_state) return;
    destroy_fonts(*g_state);
    ImGui::DestroyContext();
    delete g_state;
    g_state = nullptr;
}

void begin_frame(WindowFrame& frame) {
    State& s = st();
    s.frame = &frame;
    ++s.frame_number;
    s.record_count = 0;
    s.rows.clear();
    s.disabled_depth = 0;
    begin_frame_gl();
    update_glyphs(s);
    ImGuiIO& io = ImGui::GetIO();
    if (!(io.DeltaTime > 0)) io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    for (const bool released : io.MouseReleased) frame.pointer_released |= released;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    s.free_min = viewport->WorkPos;
    s.free_max = viewport->WorkPos + viewport->WorkSize;
}

void end_frame() {
    State& s = st();
    assert(s.path_marks.empty() && "a container was left open at the end of the frame");
    ImGui::Render();
    end_glyph_frame(s);
    if (!s.registry_path.empty()) {
        // A failed write must not stop the program; the reader waits for the next.
        (void)write_registry(s.registry_path);
    }
    s.frame = nullptr;
}

std::uint64_t frame_number() { return st().frame_number; }

WindowFrame& frame() {
    State& s = st();
    assert(s.frame && "ui::frame() outside a frame");
    return *s.frame;
}

void request_repaint() { frame().repaint_now = true; }

void request_repaint_after(float seconds) {
    WindowFrame& f = frame();
    if (!f.repaint_after || seconds < *f.repaint_after) f.repaint_after = seconds;
}

// ---- Containers ----------------------------------------------------------------------

Scope top_panel(std::string_view key) {
    State& s = st();
    begin_panel_window(key, s.free_min, ImVec2(s.free_max.x - s.free_min.x, 0),
                       kPanelFlags | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar);
    return Scope(end_top_panel, true);
}

Scope bottom_panel(std::string_view key) {
    State& s = st();
    // The panel sits on the bottom edge with last frame's height (the first
    // frame guesses one line); its contents then decide the next height.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const Chars k = chars(key);
    const ImGuiID id = ImGui::GetID(k.begin, k.end);
    const float guess = ImGui::GetFrameHeightWithSpacing() + 2 * ImGui::GetStyle().WindowPadding.y;
    const float height = storage->GetFloat(id, guess);
    begin_panel_window(key, ImVec2(s.free_min.x, s.free_max.y - height),
                       ImVec2(s.free_max.x - s.free_min.x, 0),
                       kPanelFlags | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar);
    storage->SetFloat(id, ImGui::GetWindowHeight());
    return Scope(end_bottom_panel, true);
}

Scope side_panel(std::string_view key, float default_width, bool resizable, float min_width) {
    State& s = st();
    const float height = s.free_max.y - s.free_min.y;
    const float room = std::max(0.0f, s.free_max.x - s.free_min.x);
    ImGui::SetNextWindowPos(s.free_min);
    if (resizable) {
        // The width the user dragged to stays while the program runs.
        ImGui::SetNextWindowSize(ImVec2(std::min(default_width, room), height),
                                 ImGuiCond_FirstUseEver);
        const float least = std::min(min_width, room);
        ImGui::SetNextWindowSizeConstraints(ImVec2(least, height),
                                            ImVec2(std::max(least, room - min_width), height));
    } else {
        ImGui::SetNextWindowSize(ImVec2(std::min(default_width, room), height));
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin(window_name({}, key), nullptr,
                 kPanelFlags | (resizable ? 0 : ImGuiWindowFlags_NoResize));
    ImGui::PopStyleVar();
    push_key(key);
    record(WidgetKind::Panel, {}, {},
           to_rect(ImGui::GetWindowPos(), ImGui::GetWindowPos() + ImGui::GetWindowSize()));
    return Scope(end_side_panel, true);
}

Scope central_panel(std::string_view key) {
    State& s = st();
    begin_panel_window(key, s.free_min,
                       ImVec2(std::max(1.0f, s.free_max.x - s.free_min.x),
                              std::max(1.0f, s.free_max.y - s.free_min.y)),
                       kPanelFlags | ImGuiWindowFlags_NoResize);
    return Scope(end_panel, true);
}

Scope window(std::string_view key, std::string_view shown_title, bool* open) {
    const std::string_view title = shown(shown_title);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const std::string_view drawn_title = visual(title);
    note_glyphs(drawn_title);  // the title bar, drawn by the toolkit
    const char* name = window_name(drawn_title, key);
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // A window that grew past the display's edge since it appeared (a longer
    // line came) moves back inside it.
    if (const ImGuiWindow* last = ImGui::FindWindowByName(name); last && last->WasActive) {
        const ImVec2 margin = ImGui::GetStyle().DisplaySafeAreaPadding;
        const ImVec2 least = viewport->WorkPos + margin;
        const ImVec2 most = ImMax(least, viewport->WorkPos + viewport->WorkSize - margin - last->SizeFull);
        const ImVec2 inside = ImClamp(last->Pos, least, most);
        if (inside.x != last->Pos.x || inside.y != last->Pos.y) ImGui::SetNextWindowPos(inside);
    }
    const bool shown = ImGui::Begin(name, open,
                                    ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoSavedSettings);
    push_key(key);
    record(WidgetKind::Window, {}, title,
           to_rect(ImGui::GetWindowPos(), ImGui::GetWindowPos() + ImGui::GetWindowSize()));
    return Scope(end_window, shown);
}

Scope scroll_area(std::string_view key, float max_height, float width) {
    push_key(key);
    const float content = ImGui::GetStateStorage()->GetFloat(ImGui::GetID("##content"), max_height);
    const float height = std::max(1.0f, std::min(max_height, content));
    ImGui::BeginChild("##area", ImVec2(width, height), false);
    record(WidgetKind::Panel, {}, {}, to_rect(ImGui::GetWindowPos(), ImGui::GetWindowPos() + ImGui::GetWindowSize()));
    return Scope(end_child, true);
}

Scope row(std::string_view key) {
    State& s = st();
    push_key(key);
    s.rows.push_back(RowState{ImGui::GetCurrentWindow(), true});
    return Scope(end_row, true);
}

Scope disabled(bool disabled) {
    if (!disabled) return Scope(end_nothing, true);
    State& s = st();
    ++s.disabled_depth;
    ImGui::BeginDisabled(true);
    return Scope(end_disabled, true);
}

Scope keyed(std::string_view key) {
    push_key(key);
    return Scope(end_keyed, true);
}

Scope keyed(std::size_t index) {
    char buffer[24];
    const int n = std::snprintf(buffer, sizeof buffer, "%zu", index);
    push_key(std::string_view(buffer, static_cast<std::size_t>(n)));
    return Scope(end_keyed, true);
}

// ---- Layout --------------------------------------------------------------------------

void same_line() { ImGui::SameLine(); }

void spacing(float points) {
    // A dummy item is followed by the item spacing like any other; taking
    // that back leaves exactly the points asked for.
    ImGui::Dummy(ImVec2(0, points));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
}

void separator() { ImGui::Separator(); }

float button_row_height() { return ImGui::GetFrameHeightWithSpacing(); }

float text_row_height() { return ImGui::GetTextLineHeightWithSpacing(); }

Rect free_rect() {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    return {pos.x, pos.y, std::max(0.0f, avail.x), std::max(0.0f, avail.y)};
}

std::string shown_name(std::string_view name) {
    std::string line;
    std::string cut;
    return std::string(line_into(name, line, cut));
}

void next_width(float points) { ImGui::SetNextItemWidth(points); }

// ---- Widgets ---------------------------------------------------------------------------

namespace {

// With `fit`, a text of one line is cut to the space left in the row and
// read whole on hover.
void label_impl(std::string_view key, std::string_view full_text, std::optional<Color> color, WidgetKind kind,
                Font font, bool wrap, bool one_line = false, bool fit = false) {
    State& s = st();
    const std::string_view line = one_line || fit ? shown_line(full_text) : shown(full_text);
    ImGui::PushFont(s.fonts[static_cast<int>(font)]);
    const std::string_view text = fit ? fit_into(line, std::max(0.0f, ImGui::GetContentRegionAvail().x), s.fit) : line;
    if (color) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*color));
    if (wrap) {
        // A window sized to its contents wraps at the widest it may grow, else
        // its first, narrow frame would keep the text wrapped in a narrow column.
        ImGui::PushTextWrapPos(sized_to_contents(ImGui::GetCurrentWindow())
                                   ? ImGui::GetStyle().WindowPadding.x + widest_contents()
                                   : 0.0f);
        text_item(text);
        ImGui::PopTextWrapPos();
    } else {
        const std::string_view drawn = visual(text);
        place(text_size(drawn).x);
        const Chars c = chars(drawn);
        ImGui::TextUnformatted(c.begin, c.end);
        note_shown(drawn, ImGui::GetItemRectMin(), ImGui::GetFont(), ImGui::GetFontSize());
    }
    if (color) ImGui::PopStyleColor();
    ImGui::PopFont();
    record(kind, key, text, last_item_rect(), false, color);
    note_first_cut(line, text);
    if (text.size() != line.size()) hover_text(line);
}

}  // namespace

void label(std::string_view key, std::string_view text) {
    label_impl(key, text, std::nullopt, WidgetKind::Label, Font::Body, false);
}

void label(std::string_view key, std::string_view text, Color color) {
    label_impl(key, text, color, WidgetKind::Label, Font::Body, false);
}

void line_label(std::string_view key, std::string_view text, bool wrap) {
    label_impl(key, text, std::nullopt, WidgetKind::Label, Font::Body, wrap, true);
}

void fitted_label(std::string_view key, std::string_view text) {
    label_impl(key, text, std::nullopt, WidgetKind::Label, Font::Body, false, true, true);
}

void wrapped_label(std::string_view key, std::string_view text) {
    label_impl(key, text, std::nullopt, WidgetKind::Label, Font::Body, true);
}

void wrapped_label(std::string_view key, std::string_view text, Color color) {
    label_impl(key, text, color, WidgetKind::Label, Font::Body, true);
}

void heading(std::string_view key, std::string_view text) {
    label_impl(key, text, std::nullopt, WidgetKind::Heading, Font::Heading, false);
}

void mono_label(std::string_view key, std::string_view text) {
    label_impl(key, text, std::nullopt, WidgetKind::Label, Font::Mono, false);
}

void weak_label(std::string_view key, std::string_view text) {
    label_impl(key, text, kWeakText, WidgetKind::Label, Font::Body, true);
}

bool button(std::string_view key, std::string_view full_text, bool selected) {
    State& s = st();
    const std::string_view line = shown_line(full_text);
    const ImGuiStyle& style = ImGui::GetStyle();
    // A text wider than the row is cut to it and read whole on hover.
    const std::string_view text = fit_into(line, fit_room() - style.FramePadding.x * 2, s.fit);
    const std::string_view drawn = visual(text);
    const ImVec2 size = text_size(drawn) + style.FramePadding * 2.0f;
    place(size.x);
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    if (selected) {
        ImGui::PushStyleColor(ImGuiCol_Button, style.Colors[ImGuiCol_ButtonActive]);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, style.Colors[ImGuiCol_ButtonActive]);
    }
    const bool pressed = ImGui::Button("##button", size);
    if (selected) ImGui::PopStyleColor(2);
    ImGui::PopID();
    draw_text(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin() + style.FramePadding,
              ImGui::GetColorU32(ImGuiCol_Text), drawn);
    record(WidgetKind::Button, key, text, last_item_rect(), selected);
    note_first_cut(line, text);
    if (text.size() != line.size()) hover_text(line);
    return pressed;
}

bool selectable(std::string_view key, std::string_view full_text, bool selected, bool full_width) {
    State& s = st();
    const std::string_view line = shown_line(full_text);
    // A text wider than the row is cut to it and read whole on hover.
    const std::string_view text = fit_into(line, fit_room(), s.fit);
    const std::string_view drawn = visual(text);
    const ImVec2 size = text_size(drawn);
    if (!full_width) place(size.x);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    const bool clicked =
        ImGui::Selectable("##selectable", selected, 0, ImVec2(full_width ? 0 : std::max(1.0f, size.x), size.y));
    ImGui::PopID();
    draw_text(ImGui::GetWindowDrawList(), pos, ImGui::GetColorU32(ImGuiCol_Text), drawn);
    record(WidgetKind::Selectable, key, text, last_item_rect(), selected);
    note_first_cut(line, text);
    if (text.size() != line.size()) hover_text(line);
    return clicked;
}

bool link(std::string_view key, std::string_view full_text) {
    const std::string_view text = shown_line(full_text);
    const std::string_view drawn = visual(text);
    const ImVec2 size = text_size(drawn);
    place(size.x);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    const bool clicked = ImGui::InvisibleButton("##link", ImVec2(std::max(1.0f, size.x), size.y));
    ImGui::PopID();
    const bool hovered = ImGui::IsItemHovered();
    const ImU32 color = ImGui::GetColorU32(ImVec4(0.55f, 0.72f, 1.0f, 1.0f));
    ImDrawList* list = ImGui::GetWindowDrawList();
    draw_text(list, pos, color, drawn);
    if (hovered) {
        list->AddLine(ImVec2(pos.x, pos.y + size.y), ImVec2(pos.x + size.x, pos.y + size.y), color);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    record(WidgetKind::Link, key, text, last_item_rect());
    return clicked;
}

bool checkbox(std::string_view key, std::string_view full_text, bool& value) {
    const std::string_view text = shown_line(full_text);
    const std::string_view drawn = visual(text);
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 label = text_size(drawn);
    const float square = ImGui::GetFrameHeight();
    const float width = square + (text.empty() ? 0 : style.ItemInnerSpacing.x + label.x);
    place(width);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    const bool clicked = ImGui::InvisibleButton("##checkbox", ImVec2(width, square));
    ImGui::PopID();
    if (clicked) value = !value;
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 frame = ImGui::GetColorU32(held && hovered ? ImGuiCol_FrameBgActive
                                           : hovered        ? ImGuiCol_FrameBgHovered
                                                            : ImGuiCol_FrameBg);
    list->AddRectFilled(pos, pos + ImVec2(square, square), frame, style.FrameRounding);
    if (value) {
        const float pad = std::max(1.0f, std::floor(square / 6));
        ImGui::RenderCheckMark(list, pos + ImVec2(pad, pad), ImGui::GetColorU32(ImGuiCol_CheckMark),
                               square - pad * 2);
    }
    draw_text(list, ImVec2(pos.x + square + style.ItemInnerSpacing.x, pos.y + style.FramePadding.y),
              ImGui::GetColorU32(ImGuiCol_Text), drawn);
    record(WidgetKind::Checkbox, key, text, last_item_rect(), value);
    return clicked;
}

TextEdit text_field(std::string_view key, std::string& text) {
    place(ImGui::CalcItemWidth());
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    TextEdit edit;
    edit.changed = ImGui::InputText("##text", &text);
    edit.lost_focus = ImGui::IsItemDeactivated();
    ImGui::PopID();
    note_glyphs(shown_head(text));
    const ImGuiIO& io = ImGui::GetIO();
    const bool enter = ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Enter], false) ||
                       ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_KeyPadEnter], false);
    edit.enter = enter && (edit.lost_focus || ImGui::IsItemActive());
    record(WidgetKind::TextField, key, text, last_item_rect());
    return edit;
}

namespace {

// Cuts the edited text after `max` code points, so typing and pasting alike
// stop at the limit.
int cut_to_code_points(ImGuiInputTextCallbackData* data) {
    const std::size_t max = *static_cast<const std::size_t*>(data->UserData);
    std::size_t points = 0;
    for (int i = 0; i < data->BufTextLen; ++i) {
        if ((static_cast<unsigned char>(data->Buf[i]) & 0xC0) == 0x80) continue;
        if (++points > max) {
            data->DeleteChars(i, data->BufTextLen - i);
            break;
        }
    }
    return 0;
}

}  // namespace

TextEdit text_area(std::string_view key, std::string& text, int rows, std::size_t max_code_points) {
    const float width = ImGui::CalcItemWidth();
    place(width);
    const float height = ImGui::GetTextLineHeight() * static_cast<float>(rows) + ImGui::GetStyle().FramePadding.y * 2;
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    TextEdit edit;
    edit.changed = ImGui::InputTextMultiline("##area", &text, ImVec2(width, height), ImGuiInputTextFlags_CallbackEdit,
                                             cut_to_code_points, &max_code_points);
    edit.lost_focus = ImGui::IsItemDeactivated();
    ImGui::PopID();
    note_glyphs(text);
    record(WidgetKind::TextField, key, text, last_item_rect());
    return edit;
}

bool drag_float(std::string_view key, float& value, float speed, float min, float max,
                const char* format) {
    place(ImGui::CalcItemWidth());
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    const bool changed =
        ImGui::DragFloat("##drag", &value, speed, min, max, format, ImGuiSliderFlags_AlwaysClamp);
    ImGui::PopID();
    char shown[64];
    std::snprintf(shown, sizeof shown, format, static_cast<double>(value));
    record(WidgetKind::DragField, key, shown, last_item_rect());
    return changed;
}

bool drag_int(std::string_view key, int& value, float speed, int min, int max, const char* format) {
    place(ImGui::CalcItemWidth());
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    const bool changed =
        ImGui::DragInt("##drag", &value, speed, min, max, format, ImGuiSliderFlags_AlwaysClamp);
    ImGui::PopID();
    char shown[64];
    std::snprintf(shown, sizeof shown, format, value);
    record(WidgetKind::DragField, key, shown, last_item_rect());
    return changed;
}

bool slider_float(std::string_view key, std::string_view full_text, float& value, float min, float max,
                  const char* format) {
    const std::string_view text = shown(full_text);
    const std::string_view drawn = visual(text);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = ImGui::CalcItemWidth();
    place(width + style.ItemInnerSpacing.x + text_size(drawn).x);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    const bool changed =
        ImGui::SliderFloat("##slider", &value, min, max, format, ImGuiSliderFlags_AlwaysClamp);
    ImGui::PopID();
    const Rect slider = last_item_rect();
    draw_text(ImGui::GetWindowDrawList(),
              ImVec2(slider.x + slider.width + style.ItemInnerSpacing.x, pos.y + style.FramePadding.y),
              ImGui::GetColorU32(ImGuiCol_Text), drawn);
    // The text belongs to the slider's line without being a widget of its own.
    ImGui::SameLine(0, style.ItemInnerSpacing.x);
    ImGui::Dummy(ImVec2(text_size(drawn).x, slider.height));
    record(WidgetKind::DragField, key, text, slider);
    return changed;
}

Scope combo(std::string_view key, std::string_view full_preview) {
    const std::string_view preview = shown_line(full_preview);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = ImGui::CalcItemWidth();
    place(width);
    // The preview is drawn by us so that it shows whole.
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo("##combo", nullptr);
    const ImVec2 clip_max(pos.x + std::max(0.0f, width - height), pos.y + height);
    const ImVec4 clip(pos.x, pos.y, clip_max.x, clip_max.y);
    const std::string_view drawn = visual(preview);
    const Chars c = chars(drawn);
    list->AddText(nullptr, 0, pos + style.FramePadding, ImGui::GetColorU32(ImGuiCol_Text), c.begin,
                  c.end, 0, &clip);
    note_shown(drawn, pos + style.FramePadding, ImGui::GetFont(), ImGui::GetFontSize(), &clip);
    record(WidgetKind::Combo, key, preview, Rect{pos.x, pos.y, width, height}, open);
    push_path(key);
    if (!open) {
        pop_key();
        return Scope(nullptr, false);
    }
    return Scope(end_combo, true);
}

bool combo(std::string_view key, std::span<const std::string> items, std::size_t& index) {
    const std::string_view preview =
        index < items.size() ? std::string_view(items[index]) : std::string_view();
    bool changed = false;
    if (Scope list = combo(key, preview)) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            Scope item = keyed(i);
            if (selectable("item", items[i], i == index, true) && i != index) {
                index = i;
                changed = true;
            }
        }
    }
    return changed;
}

bool collapsing(std::string_view key, std::string_view full_text, bool default_open) {
    const std::string_view text = shown_line(full_text);
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    const bool open = ImGui::CollapsingHeader(
        "##section", default_open ? ImGuiTreeNodeFlags_DefaultOpen : ImGuiTreeNodeFlags_None);
    ImGui::PopID();
    const float offset = ImGui::GetFontSize() + style.FramePadding.x * 3;
    draw_text(ImGui::GetWindowDrawList(), ImVec2(pos.x + offset, pos.y + style.FramePadding.y),
              ImGui::GetColorU32(ImGuiCol_Text), visual(text));
    record(WidgetKind::Collapsing, key, text, last_item_rect(), open);
    return open;
}

Scope tree_node(std::string_view key, std::string_view full_text, TreeNodeOptions options) {
    const std::string_view text = shown_line(full_text);
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = window->DC.CursorPos;
    const float offset_y = std::max(std::min(window->DC.CurrLineTextBaseOffset, style.FramePadding.y),
                                    window->DC.CurrLineTextBaseOffset);
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_SpanAvailWidth | ImGuiTreeNodeFlags_OpenOnArrow |
                               ImGuiTreeNodeFlags_OpenOnDoubleClick;
    if (options.leaf) flags |= ImGuiTreeNodeFlags_Leaf;
    if (options.selected) flags |= ImGuiTreeNodeFlags_Selected;
    if (options.default_open) flags |= ImGuiTreeNodeFlags_DefaultOpen;
    const bool open = ImGui::TreeNodeEx("##node", flags);
    const float offset_x = ImGui::GetFontSize() + style.FramePadding.x * 2;
    draw_text(ImGui::GetWindowDrawList(), ImVec2(pos.x + offset_x, pos.y + offset_y),
              ImGui::GetColorU32(ImGuiCol_Text), visual(text));
    record(WidgetKind::TreeNode, key, text, last_item_rect(), options.selected);
    push_path(key);
    if (!open) {
        pop_key();
        return Scope(nullptr, false);
    }
    return Scope(end_tree_node, true);
}

void progress_bar(std::string_view key, float fraction, std::string_view full_overlay, float width) {
    State& s = st();
    const std::string_view line = shown_line(full_overlay);
    place(width > 0 ? width : ImGui::GetContentRegionAvail().x);
    const float f = std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
    ImGui::ProgressBar(f, ImVec2(width > 0 ? width : -FLT_MIN, 0), "");
    const Rect r = last_item_rect();
    // The overlay stays on the bar: one line, cut to its inner width.
    const std::string_view overlay = fit_into(line, r.width - 2 * ImGui::GetStyle().FramePadding.x, s.fit);
    const std::string_view drawn = visual(overlay);
    const ImVec2 size = text_size(drawn);
    draw_text(ImGui::GetWindowDrawList(),
              ImVec2(r.x + (r.width - size.x) / 2, r.y + (r.height - size.y) / 2),
              ImGui::GetColorU32(ImGuiCol_Text), drawn);
    record(WidgetKind::Progress, key, overlay, r);
    note_first_cut(line, overlay);
    if (overlay.size() != line.size()) hover_text(line);
}

void hover_text(std::string_view full_text) {
    State& s = st();
    const std::string_view text = shown(full_text);
    if (s.record_count > 0) text::assign_unmarked(s.records[s.record_count - 1].hover, text);
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    // The hover text of a disabled widget is shown at full strength.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 1.0f);
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35);
    text_item(text);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    ImGui::PopStyleVar();
}

// ---- Long lists ------------------------------------------------------------------------

void visible_rows(std::size_t count, float row_height, void (*row)(void* context, std::size_t index), void* context) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(std::min<std::size_t>(count, INT_MAX)), row_height);
    while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) row(context, static_cast<std::size_t>(i));
}

namespace {

// The width a selectable of one line not spanning its container takes for
// `full_text` when `room` points are left for it, as selectable() makes it.
float selectable_width(std::string_view full_text, float room) {
    State& s = st();
    return text_size(visual(fit_into(shown_line(full_text), room, s.fit))).x;
}

}  // namespace

std::optional<std::size_t> flowing_selectables(std::string_view key, std::size_t count,
                                               FlowEntry (*entry)(void* context, std::size_t index), void* context) {
    State& s = st();
    assert(s.flow.empty() && "flowing_selectables inside another");
    // The lines as a row wraps the entries: where each line starts.
    const float room = fit_room();
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    float line = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float width = selectable_width(entry(context, i).text, room);
        if (i == 0 || line + spacing + width > room) {
            s.flow.push_back(i);
            line = width;
        } else {
            line += spacing + width;
        }
    }
    s.flow.push_back(count);
    // Only the lines shown are laid out, each entry after the one before it.
    std::optional<std::size_t> clicked;
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(std::min<std::size_t>(s.flow.size() - 1, INT_MAX)),
                  ImGui::GetTextLineHeightWithSpacing());
    while (clipper.Step()) {
        for (auto l = static_cast<std::size_t>(clipper.DisplayStart); l < static_cast<std::size_t>(clipper.DisplayEnd);
             ++l) {
            for (std::size_t i = s.flow[l]; i < s.flow[l + 1]; ++i) {
                if (i != s.flow[l]) ImGui::SameLine();
                const FlowEntry shown_entry = entry(context, i);
                Scope k = keyed(i);
                if (selectable(key, shown_entry.text, shown_entry.selected)) clicked = i;
            }
        }
    }
    s.flow.clear();
    return clicked;
}

bool item_hovered() { return ImGui::IsItemHovered(); }
bool item_held() {
    return ImGui::IsItemActive() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
           ImGui::IsMouseDown(ImGuiMouseButton_Left);
}
bool item_clicked() { return ImGui::IsItemClicked(ImGuiMouseButton_Left); }
Rect item_rect() { return last_item_rect(); }

// ---- Pictures --------------------------------------------------------------------------

void image(std::string_view key, const Texture& texture, Vec2 size) {
    place(size.x);
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    ImGui::Image(texture_id(texture), to_im(size));
    ImGui::PopID();
    record(WidgetKind::Image, key, texture.empty() ? std::string_view() : texture.name(),
           last_item_rect());
}

void paint_image(std::string_view key, const Texture& texture, Rect rect) {
    if (!(rect.width > 0) || !(rect.height > 0) || texture.empty()) return;
    ImGui::GetWindowDrawList()->AddImage(texture_id(texture), ImVec2(rect.x, rect.y),
                                         ImVec2(rect.x + rect.width, rect.y + rect.height));
    record(WidgetKind::Image, key, texture.name(), rect);
}

Interaction interact(std::string_view key, Rect rect) {
    ImGui::SetCursorScreenPos(ImVec2(rect.x, rect.y));
    const Chars k = chars(key);
    ImGui::PushID(k.begin, k.end);
    Interaction out;
    out.clicked = ImGui::InvisibleButton("##picture", ImVec2(std::max(1.0f, rect.width),
                                                             std::max(1.0f, rect.height)));
    ImGui::PopID();
    ImGui::SetItemUsingMouseWheel();
    const ImGuiIO& io = ImGui::GetIO();
    out.rect = last_item_rect();
    out.hovered = ImGui::IsItemHovered();
    out.dragging = ImGui::IsItemActive();
    if (out.dragging && ImGui::IsMousePosValid() && ImGui::IsMousePosValid(&io.MousePosPrev))
        out.drag = {io.MouseDelta.x, io.MouseDelta.y};
    if (out.hovered) out.scroll = io.MouseWheel * kPointsPerWheelLine;
    record(WidgetKind::Picture, key, {}, out.rect, out.dragging);
    return out;
}

void paint_rect_filled(Rect rect, Color color, float corner_radius) {
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(rect.x, rect.y),
                                              ImVec2(rect.x + rect.width, rect.y + rect.height),
                                              to_u32(color), corner_radius);
}

void paint_rect_outline(Rect rect, Color color, float thickness) {
    ImGui::GetWindowDrawList()->AddRect(ImVec2(rect.x, rect.y),
                                        ImVec2(rect.x + rect.width, rect.y + rect.height),
                                        to_u32(color), 0, 0, thickness);
}

namespace {

// Paints `drawn`, the shown `text` in visual order, with its top-left corner at `pos`.
void paint_drawn(std::string_view key, Vec2 pos, std::string_view text, std::string_view drawn, ImFont* f,
                 Color color) {
    const Chars c = chars(drawn);
    ImGui::GetWindowDrawList()->AddText(f, f->FontSize, to_im(pos), to_u32(color), c.begin, c.end);
    note_shown(drawn, to_im(pos), f, f->FontSize);
    const ImVec2 size = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, c.begin, c.end);
    record(WidgetKind::PaintText, key, text, Rect{pos.x, pos.y, size.x, size.y}, false, color);
}

}  // namespace

void paint_text(std::string_view key, Vec2 pos, std::string_view full_text, Font font, Color color) {
    const std::string_view text = shown(full_text);
    paint_drawn(key, pos, text, visual(text), st().fonts[static_cast<int>(font)], color);
}

void paint_text_centered(std::string_view key, Rect rect, std::string_view full_text, Font font,
                         Color color) {
    const std::string_view text = shown(full_text);
    const std::string_view drawn = visual(text);
    ImFont* f = st().fonts[static_cast<int>(font)];
    const Chars c = chars(drawn);
    const ImVec2 size = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, c.begin, c.end);
    paint_drawn(key, Vec2{rect.x + (rect.width - size.x) / 2, rect.y + (rect.height - size.y) / 2}, text, drawn, f,
                color);
}

// ---- Registry ----------------------------------------------------------------------------

std::string_view kind_name(WidgetKind kind) {
    switch (kind) {
        case WidgetKind::Label: return "label";
        case WidgetKind::Heading: return "heading";
        case WidgetKind::Button: return "button";
        case WidgetKind::Selectable: return "selectable";
        case WidgetKind::Link: return "link";
        case WidgetKind::Checkbox: return "checkbox";
        case WidgetKind::TextField: return "text_field";
        case WidgetKind::DragField: return "drag_field";
        case WidgetKind::Combo: return "combo";
        case WidgetKind::Collapsing: return "collapsing";
        case WidgetKind::TreeNode: return "tree_node";
        case WidgetKind::Progress: return "progress";
        case WidgetKind::Image: return "image";
        case WidgetKind::Window: return "window";
        case WidgetKind::Panel: return "panel";
        case WidgetKind::Picture: return "picture";
        case WidgetKind::PaintText: return "paint_text";
    }
    return "unknown";
}

std::span<const WidgetRecord> registry() {
    const State& s = st();
    return {s.records.data(), s.record_count};
}

Status write_registry(const std::string& path) {
    State& s = st();
    build_registry_json(s.json);
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return Err(fmt::format("registry {}: kan niet schrijven", tmp));
        out.write(s.json.data(), static_cast<std::streamsize>(s.json.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
            return Err(fmt::format("registry {}: kan niet schrijven", tmp));
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return Err(fmt::format("registry {}: {}", path, ec.message()));
    }
    return {};
}

}  // namespace vtr::ui
