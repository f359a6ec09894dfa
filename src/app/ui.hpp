// The editor's widget layer: every screen draws through these calls, and this
// module alone speaks to the immediate-mode toolkit (Dear ImGui). Each widget
// takes a hidden key that makes its identity, separate from the text it shows,
// so a language switch or two rows with the same text change no identity; the
// shown text is drawn whole, never parsed ("##" and "%" appear as typed).
// Every widget also lands in a per-frame registry that tests and the black-box
// tests of the program read back. Called by the editor's screens, the 3D
// viewport, the window shell and the headless test harness; GUI thread only.
//
// A panel function reads as the screen looks; containers are scopes:
//
//     ui::Scope panel = ui::central_panel("start");
//     ui::heading("title", "Vantorell Renderer");
//     {
//         ui::Scope off = ui::disabled(app.session.pending.has_value() || app.dialog_open);
//         if (ui::button("load", i18n::t("Project laden"))) request = ...;
//         ui::hover_text(i18n::t("..."));
//     }
//     for (std::size_t i = 0; i < app.recent.size(); ++i) {
//         ui::Scope entry = ui::keyed(i);      // id "start/<i>/open"
//         if (ui::link("open", recent::label(app.recent[i]))) clicked = i;
//     }
//
// Texts are passed already translated; keys are never translated. A shown
// text longer than kMaxShownBytes is cut (see there). Widgets of one line
// (buttons, list rows, links, check boxes, drop-downs, headers, tree nodes,
// line and fitted labels, progress overlays) show every line break as
// kLineBreakMark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/window_frame.hpp"
#include "project/result.hpp"
#include "project/text.hpp"

namespace vtr::ui {

// ---- Plain records ---------------------------------------------------------------

// A point or offset in points (logical pixels), y grows downwards.
struct Vec2 {
    float x = 0;
    float y = 0;

    friend bool operator==(const Vec2&, const Vec2&) = default;
};

// A rectangle in points: top-left corner and size.
struct Rect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

// An sRGB colour with straight alpha.
struct Color {
    std::uint8_t r = 255;
    std::uint8_t g = 255;
    std::uint8_t b = 255;
    std::uint8_t a = 255;

    friend bool operator==(const Color&, const Color&) = default;
};

// The colours the screens share.
inline constexpr Color kStatusOk{144, 238, 144, 255};     // light green
inline constexpr Color kStatusError{255, 128, 128, 255};  // light red: warnings and errors
inline constexpr Color kWeakText{128, 128, 128, 255};      // grey: dimmed notes (weak_label)

// The embedded fonts (DejaVu): the body text, headings, monospace paths, and
// the painter's two sizes for text drawn over pictures. Each draws Latin,
// Greek, Cyrillic and Hebrew, and Chinese, Japanese and Korean from the CJK
// font Debian's fonts-wqy-microhei installs, when present: a character is
// built into the font atlas while texts show it (only what shows counts: not
// the rest of a line beyond its container's edge, nor a row scrolled out of
// view, nor a hover text until it shows), 2,048 beyond Latin at a time
// (those no longer shown make room; a screen showing more draws the rest as
// the replacement character), and a frame whose texts first met it is laid
// out again with it before it is drawn (lay_out_again). Invisible marks
// (direction marks and overrides, joiners, the soft hyphen) draw as nothing, and a
// character no font has as the replacement character. Text written right to
// left (Hebrew, Arabic) is drawn in the order it reads (text::visual_order),
// Arabic letters joined, a wrapped text broken into lines in its stored order
// first: a line whose names are marked (text::Name) left to right with each
// name a run of its own, any other text in the direction of its first strong
// letter. The registry keeps every text in its stored order, without the
// marks around names. Text fields show their text as stored.
enum class Font : std::uint8_t { Body, Heading, Mono, Paint12, Paint14 };

inline constexpr float kBodySize = 15;     // points
inline constexpr float kHeadingSize = 20;  // points

// One scroll-wheel line in points, the unit in which scrolling is reported.
inline constexpr float kPointsPerWheelLine = 50;

// The most bytes of a text a widget shows and records: a longer one is cut
// at a character's start and ends in "…". A window's draw list of 16-bit
// indices holds 65,536 vertices and a glyph takes four, so one text (a label,
// a wrapped message, a hover text) can never fill it, whatever a damaged file
// put into a message; measuring and recording it stays cheap every frame.
inline constexpr std::size_t kMaxShownBytes = 4096;

// What a widget of one line shows in place of a line break (CR LF, LF or CR),
// so that a name a model breaks over lines keeps its row one line high and
// still differs from the same name with a space.
inline constexpr std::string_view kLineBreakMark = text::kLineBreakMark;

// `name` as a widget of one line shows it: each line break as
// kLineBreakMark, then cut like every shown text. For names a model gives
// (nodes, joints, clips, materials), made once when the model is loaded, so
// that a frame formats and translates at most kMaxShownBytes of each.
std::string shown_name(std::string_view name);

// The part of `text` a widget can show at most: its first kMaxShownBytes
// bytes. For a model's name formatted into a line every frame, so that the
// frame formats and translates no more of a name of megabytes.
inline std::string_view shown_head(std::string_view text) { return text.substr(0, kMaxShownBytes); }

// ---- Toolkit lifetime (window shell and test harness) ---------------------------

// Creates the toolkit context with the embedded fonts built into its atlas,
// the editor's style, no settings file and keyboard navigation off. Reads
// VTR_WIDGET_REGISTRY once: when it names a file, every frame's registry is
// written there (see write_registry). Call once before any frame.
void create_context();

// Releases the toolkit context; call shutdown_gl first when init_gl was called.
void destroy_context();

// Starts the OpenGL 3.3 painter on the current context (GLSL 330): the font
// texture is uploaded and textures are made on the GPU from now on. Fails with
// a text when the painter cannot load OpenGL or build its objects.
Status init_gl();

// Deletes the painter's objects and every texture still alive (their handles
// become empty), with the same context current. No effect without init_gl.
void shutdown_gl();

// Begins one frame. `frame` is the window's report and collects the editor's
// requests; it must outlive the frame (until end_frame). The window shell has
// already fed its input; the harness sets display size and input itself.
// A pointer button released in this frame also sets frame.pointer_released.
void begin_frame(WindowFrame& frame);

// Ends the frame's layout: the registry of this frame is complete (and written
// to the VTR_WIDGET_REGISTRY file when set) and the draw data is ready.
void end_frame();

// Whether the frame just ended is to be laid out again at once instead of
// being shown: its texts met characters the font atlas lacked, and the next
// frame, asked for at once, begins with them built in. Never two frames in a
// row, so a screen whose texts bring new characters every frame still shows.
// The window shell then neither clears nor swaps; render() draws nothing.
bool lay_out_again();

// Draws the finished frame with the OpenGL painter into the bound
// framebuffer (display size times framebuffer scale), running the paint
// callbacks in order; nothing when lay_out_again. Afterwards, and also
// without init_gl (nothing drawn), releases the frame's paint callbacks and
// deletes the GPU textures dropped during the frame.
void render();

// How many times the font atlas was built since create_context, the first
// build included: a frame that meets no new character builds none.
std::uint64_t font_atlas_builds();

// The frame number of the last begun frame (1 for the first).
std::uint64_t frame_number();

// ---- The current frame ---------------------------------------------------------

// The window report of the current frame (between begin_frame and end_frame).
WindowFrame& frame();

// Asks for another frame at once (continuous animation, a running render).
void request_repaint();

// Asks for another frame after at most `seconds`.
void request_repaint_after(float seconds);

// ---- Containers -------------------------------------------------------------------

// Ends a container when it goes out of scope. Containers nest: the keys of
// the open containers and the widget's own key, joined by "/", form the
// widget's id in the registry.
class [[nodiscard]] Scope {
public:
    Scope() = default;
    Scope(void (*end)(), bool open) : end_(end), open_(open) {}
    Scope(Scope&& other) noexcept : end_(other.end_), open_(other.open_) { other.end_ = nullptr; }
    Scope& operator=(Scope&&) = delete;
    ~Scope() {
        if (end_) end_();
    }
    // Whether the container's contents are shown this frame (a collapsed tree
    // node, a closed window): draw its contents only when true.
    bool open() const { return open_; }
    explicit operator bool() const { return open_; }

private:
    void (*end_)() = nullptr;
    bool open_ = true;
};

// Panels share the window: top and bottom panels take the full width at the
// top and bottom of what is left, side panels the full height at the left,
// and the central panel what remains. Draw them in that order in a frame.
Scope top_panel(std::string_view key);
Scope bottom_panel(std::string_view key);
// A left side panel `default_width` points wide at first; the user may drag
// its right edge when `resizable`, down to `min_width`.
Scope side_panel(std::string_view key, float default_width, bool resizable = true,
                 float min_width = 96);
Scope central_panel(std::string_view key);

// A window over the panels, centred at first, sized to its contents (its
// first frame is measured, not shown) and kept within the display. `title` is shown (pass it translated;
// it ends at a "##"); its identity comes from `key` alone. With `open` given,
// the window has a close button that sets *open to false; do not draw a
// window whose *open is already false. Contents go inside only when the
// scope is open.
Scope window(std::string_view key, std::string_view title, bool* open = nullptr);

// A scroll area `width` (0: all available) wide whose height follows its
// contents up to `max_height` points, scrolling beyond that. Registered as a
// panel with the area's rectangle.
Scope scroll_area(std::string_view key, float max_height, float width = 0);

// A horizontal row of widgets that wraps to the next line when the next
// widget would not fit.
Scope row(std::string_view key);

// Everything inside is drawn dimmed, ignores input and is registered disabled;
// `disabled` false makes the scope do nothing (nested disabled scopes stay
// disabled).
Scope disabled(bool disabled = true);

// A group of widgets under a key, without any layout of its own: for repeated
// rows (one per item) whose widgets use the same keys.
Scope keyed(std::string_view key);
Scope keyed(std::size_t index);

// ---- Layout --------------------------------------------------------------------------

void same_line();
void spacing(float points);  // exactly `points` of empty vertical space, on top of the usual item spacing
void separator();
// The area still free in the current container: the layout position as its
// top-left corner, the available width and height as its size.
Rect free_rect();
// The height one row of buttons, and one line of text, take with the item
// spacing below them: for keeping room for rows drawn below a picture that
// fills the rest.
float button_row_height();
float text_row_height();
// Sets the width (points) of the next text field, drag field or drop-down;
// negative: all available width but that many points.
void next_width(float points);

// ---- Widgets ---------------------------------------------------------------------------

// Text on one line (or on several where it holds line feeds).
void label(std::string_view key, std::string_view text);
void label(std::string_view key, std::string_view text, Color color);
// Text whose line breaks show as kLineBreakMark: on one line, or wrapped at
// the container's width with `wrap`. For a name a model gives, or a line made
// with one.
void line_label(std::string_view key, std::string_view text, bool wrap = false);
// Text on one line, its line breaks shown as kLineBreakMark, that never
// widens or wraps its container: a text wider than the room left is cut to
// fit and ends in "…", and then the whole line is its hover text. For a long
// name in a narrow panel.
void fitted_label(std::string_view key, std::string_view text);
// Text wrapped at the container's width; in a window sized to its contents,
// at the widest the window can grow within the display.
void wrapped_label(std::string_view key, std::string_view text);
void wrapped_label(std::string_view key, std::string_view text, Color color);
void heading(std::string_view key, std::string_view text);
void mono_label(std::string_view key, std::string_view text);
// Dimmed text for notes, wrapped at the container's width.
void weak_label(std::string_view key, std::string_view text);

// A push button; true in the frame it is clicked. `selected` draws it as
// switched on (a toggle shown pressed). A text wider than a whole row of the
// container (in a wrapping row) or than the rest of the line is cut to fit
// and ends in "…", and then the whole line is its hover text; in a window
// sized to its contents, the display's width is the limit.
bool button(std::string_view key, std::string_view text, bool selected = false);

// A text that can be selected by clicking: true when clicked. `full_width`
// makes the row span the container (list rows); else it is as wide as its
// text. A text too wide is cut like a button's.
bool selectable(std::string_view key, std::string_view text, bool selected,
                bool full_width = false);

// Clickable text drawn as a link; true when clicked.
bool link(std::string_view key, std::string_view text);

// A check box with its text; true when the value changed this frame.
bool checkbox(std::string_view key, std::string_view text, bool& value);

// What a text field did this frame.
struct TextEdit {
    bool changed = false;     // the text was edited
    bool lost_focus = false;  // the field stopped being edited
    bool enter = false;       // Enter was pressed while or as it was left
};

// A single-line text field editing `text` in place.
TextEdit text_field(std::string_view key, std::string& text);

// A text field of `rows` visible lines editing `text` in place; typing or
// pasting stops at `max_code_points` Unicode code points. Enter starts a new
// line, so `enter` is never set.
TextEdit text_area(std::string_view key, std::string& text, int rows, std::size_t max_code_points);

// Drag fields: drag sideways or type a value; the value always stays within
// min..max (typed values too). `format` is a printf format of the program's
// own, never user text. True when the value changed.
bool drag_float(std::string_view key, float& value, float speed, float min, float max,
                const char* format = "%.3f");
bool drag_int(std::string_view key, int& value, float speed, int min, int max,
              const char* format = "%d");

// A slider over min..max with `text` after it; true when the value changed.
bool slider_float(std::string_view key, std::string_view text, float& value, float min, float max,
                  const char* format = "%.2f");

// A drop-down showing `preview`; its list is drawn inside the scope (use
// selectable) only while it is open.
Scope combo(std::string_view key, std::string_view preview);
// A drop-down of `items` (shown whole); true when `index` changed.
bool combo(std::string_view key, std::span<const std::string> items, std::size_t& index);

// A section header that shows its contents when expanded; true while expanded.
bool collapsing(std::string_view key, std::string_view text, bool default_open = false);

// A tree node: its children go inside the scope while it is expanded. A leaf
// has no arrow; `selected` highlights it. Clicks on the node itself are read
// with item_clicked() right after.
struct TreeNodeOptions {
    bool leaf = false;
    bool selected = false;
    bool default_open = false;
};
Scope tree_node(std::string_view key, std::string_view text, TreeNodeOptions options = {});

// A progress bar, `fraction` 0..1, with `overlay` centred on it; `width` 0
// fills the container. The overlay shows on one line, like a fitted_label
// cut to the bar, with the whole line as hover text when cut.
void progress_bar(std::string_view key, float fraction, std::string_view overlay, float width = 0);

// The hover text of the widget just drawn; shown also when it is disabled.
void hover_text(std::string_view text);

// ---- Long lists ------------------------------------------------------------------------

// A list of `count` rows, each taking `row_height` points with the spacing
// below it (text_row_height() for labels and list rows of one line,
// button_row_height() for buttons and check boxes), of which only those the
// current container shows are laid out: `row(i)` is called for them, in
// order, and the room of the others is kept, so the container scrolls over
// the whole list. Only the shown rows' texts take room in the font atlas,
// and a list of a million rows costs a frame what its shown rows cost.
// Every row must take exactly `row_height`; the rows not shown are neither
// drawn nor registered.
template <class Row>
void visible_rows(std::size_t count, float row_height, Row&& row);

// One entry of flowing_selectables: its text and whether it is shown selected.
struct FlowEntry {
    std::string_view text;
    bool selected = false;
};

// A list of `count` selectable texts laid out left to right and wrapping at
// the container's width as a row() wraps them (a text too wide for a whole
// line is cut like a selectable's), of which only the lines the current
// container shows are laid out, as visible_rows lays out rows. `entry(i)`
// gives entry i, which is shown under keyed(i) with the key `key`; it is
// asked for every entry each frame, to measure the lines. Returns the entry
// clicked in this frame.
template <class Entry>
std::optional<std::size_t> flowing_selectables(std::string_view key, std::size_t count, Entry&& entry);

// Whether the widget just drawn is hovered or was clicked this frame.
bool item_hovered();
bool item_clicked();
// Whether the widget just drawn is held: the primary button went down on it
// and is still down, and the pointer is inside it.
bool item_held();
// The rectangle of the widget just drawn, in points.
Rect item_rect();

// ---- Textures and images --------------------------------------------------------

// A picture on the GPU made from RGBA pixels, nearest filtering, no mipmaps.
// Owned by its handle: dropping it (or replacing it) deletes the GPU texture
// after the current frame has been drawn, so a picture already placed in
// this frame still draws. Without init_gl no GPU texture is made, yet the
// handle and its size behave the same (headless frames).
class Texture {
public:
    Texture() = default;
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    ~Texture();

    // No texture: default made, moved from, or made under an earlier
    // toolkit context (create_context) than the current one.
    bool empty() const;
    std::uint32_t width() const;
    std::uint32_t height() const;
    const std::string& name() const;
    // The GL texture name (0 when headless or empty), for tests.
    std::uint32_t gl_name() const;

private:
    friend Result<Texture> load_texture(std::string_view, std::span<const std::uint8_t>,
                                        std::uint32_t, std::uint32_t);
    friend Status replace_texture(Texture&, std::span<const std::uint8_t>, std::uint32_t,
                                  std::uint32_t);
    std::uint32_t slot_ = 0;     // 1-based index into the layer's texture table
    std::uint32_t context_ = 0;  // the toolkit context the slot belongs to
};

// Makes a texture named `name` from `width` x `height` RGBA8 pixels, rows from
// the top. Fails when a side is 0 or the pixel count is not width*height*4.
Result<Texture> load_texture(std::string_view name, std::span<const std::uint8_t> rgba,
                             std::uint32_t width, std::uint32_t height);

// Replaces a texture's pixels (and size); the old GPU texture is deleted after
// the frame is drawn. Fails like load_texture, or on an empty handle.
Status replace_texture(Texture& texture, std::span<const std::uint8_t> rgba, std::uint32_t width,
                       std::uint32_t height);

// Draws `texture` at `size` points in the layout.
void image(std::string_view key, const Texture& texture, Vec2 size);

// Paints `texture` over `rect` (points) without taking layout space; an empty
// rectangle paints nothing.
void paint_image(std::string_view key, const Texture& texture, Rect rect);

// ---- The picture of a custom view -----------------------------------------------

// What the pointer did to a claimed rectangle this frame.
struct Interaction {
    Rect rect;              // points
    bool hovered = false;
    bool clicked = false;
    bool dragging = false;  // held down since a press on the rectangle
    Vec2 drag;              // pointer movement of this frame while dragging, points
    float scroll = 0;       // vertical wheel while hovered, points; up is positive
};

// Claims `rect` (points, window coordinates) from the layout with click and
// drag sensing; the wheel over it does not scroll the container.
Interaction interact(std::string_view key, Rect rect);

// Painting over the current container, in points: shapes and texts lie in
// the order they are painted, above widgets drawn before them.
void paint_rect_filled(Rect rect, Color color, float corner_radius = 0);
void paint_rect_outline(Rect rect, Color color, float thickness);
// Text with its top-left corner at `pos`, in a painter font (12 or 14 points).
void paint_text(std::string_view key, Vec2 pos, std::string_view text, Font font, Color color);
// Text centred on `rect`.
void paint_text_centered(std::string_view key, Rect rect, std::string_view text, Font font,
                         Color color);

// A rectangle in framebuffer pixels, origin at the bottom-left (OpenGL's).
struct PaintRect {
    int left = 0;
    int bottom = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const PaintRect&, const PaintRect&) = default;
};

// What a paint callback is given.
struct PaintInfo {
    PaintRect viewport;            // the picture rectangle
    PaintRect clip;                // the picture cut to the visible part of its container
    float pixels_per_point = 1;
    int framebuffer_width = 0;
    int framebuffer_height = 0;
};

using PaintFn = std::function<void(const PaintInfo&)>;

// Registers `paint` to run while the frame is drawn, at this point of the
// drawing order, inside `picture` (points). The function object, and whatever
// it holds, lives until the frame has been drawn (or dropped undrawn), then is
// released. On return from `paint` the layer makes texture unit 0 active and
// switches depth clamping off, then the painter resets its own state; a paint
// function leaves every other state it changed as the painter found it
// (blending on, depth test and face culling off) or the painter resets it.
void paint_callback(Rect picture, PaintFn paint);

// ---- Widget registry --------------------------------------------------------------

enum class WidgetKind : std::uint8_t {
    Label,
    Heading,
    Button,
    Selectable,
    Link,
    Checkbox,
    TextField,
    DragField,
    Combo,
    Collapsing,
    TreeNode,
    Progress,
    Image,
    Window,
    Panel,
    Picture,
    PaintText,
};

// The name of a kind as written to the registry file ("button", "label", ...).
std::string_view kind_name(WidgetKind kind);

// One widget of a frame.
struct WidgetRecord {
    std::string id;     // keys of the enclosing containers and the widget, joined by "/"
    WidgetKind kind = WidgetKind::Label;
    std::string text;   // shown text (a text field's value, a drag field's value), without the marks around names
    Rect rect;          // points
    bool enabled = true;
    bool selected = false;  // selected button/row, ticked check box, open section
    std::optional<Color> color;  // a label's own colour
    std::string hover;  // hover text, "" when none, without the marks around names
};

// The widgets of the last frame, in drawing order; valid until the next
// begin_frame. Between begin_frame and end_frame: those drawn so far.
std::span<const WidgetRecord> registry();

// Writes the registry of the last frame to `path` as one JSON document
// {"frame": n, "widgets": [...]}: first to a temporary file beside it, then
// renamed over it, so a reader never sees half a file.
Status write_registry(const std::string& path);

// ---- Templates of the long lists ---------------------------------------------------

// The non-template halves of visible_rows and flowing_selectables.
void visible_rows(std::size_t count, float row_height, void (*row)(void* context, std::size_t index), void* context);
std::optional<std::size_t> flowing_selectables(std::string_view key, std::size_t count,
                                               FlowEntry (*entry)(void* context, std::size_t index), void* context);

template <class Row>
void visible_rows(std::size_t count, float row_height, Row&& row) {
    using F = std::remove_reference_t<Row>;
    visible_rows(
        count, row_height, [](void* context, std::size_t index) { (*static_cast<F*>(context))(index); },
        const_cast<void*>(static_cast<const void*>(&row)));
}

template <class Entry>
std::optional<std::size_t> flowing_selectables(std::string_view key, std::size_t count, Entry&& entry) {
    using F = std::remove_reference_t<Entry>;
    return flowing_selectables(
        key, count, [](void* context, std::size_t index) -> FlowEntry { return (*static_cast<F*>(context))(index); },
        const_cast<void*>(static_cast<const void*>(&entry)));
}

}  // namespace vtr::ui
