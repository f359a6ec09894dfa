/*
 * Runs the widget layer frame by frame with input written straight into the toolkit's state. Each
 * gesture looks a widget up in the registry of the last frame, sets pointer, button or keys, and
 * calls frame() so that the toolkit sees the change. A frame must therefore have been drawn before
 * a widget can be found. Pointer, button and keys keep their values between frames, while wheel
 * and typed text last for one layout.
 */
#include "support/ui_harness.hpp"

#include <imgui.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "project/text.hpp"

namespace vtr::testing {

namespace {

ImGuiIO& io() { return ImGui::GetIO(); }

// The harness's own key numbers: the toolkit's key names map onto themselves.
void map_keys() {
    // KeysDown can then be indexed with the ImGuiKey names directly.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io().KeyMap[key] = key;
}

}  // namespace

UiHarness::UiHarness(Draw draw, ui::Size display) : draw_(std::move(draw)), display_(display) {
    ui::create_context();
    map_keys();
    // This position means no mouse to the toolkit, so nothing is hovered until a test moves the
    // pointer.
    io().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

UiHarness::~UiHarness() {
    ui::shutdown_gl();
    ui::destroy_context();
}

void UiHarness::enable_gl() {
    const Status ok = ui::init_gl();
    ASSERT_TRUE(ok.ok()) << ok.error();
}

void UiHarness::frame() {
    // A frame laid out again is followed by its second layout at once, as in
    // the window, and only that one is drawn.
    do {
        io().DisplaySize = ImVec2(display_.width, display_.height);
        io().DisplayFramebufferScale = ImVec2(1, 1);
        // A fixed step keeps the toolkit's timing independent of how fast the machine draws.
        io().DeltaTime = 1.0f / 60.0f;
        ui::WindowFrame frame;
        frame.dt = io().DeltaTime;
        ui::begin_frame(frame);
        if (draw_) draw_(frame);
        ui::end_frame();
        ui::render();
        last_ = frame;
        check_unique_ids();
        // Wheel and typed text are events of one frame.
        io().MouseWheel = 0;
        io().ClearInputCharacters();
    } while (ui::lay_out_again());
}

void UiHarness::check_unique_ids() {
    // Two widgets of one frame with the same id are one widget to the toolkit:
    // a click on either answers both. That is a fault of the screen's keys.
    ids_.clear();
    for (const ui::WidgetRecord& w : ui::registry()) ids_.push_back(w.id);
    std::sort(ids_.begin(), ids_.end());
    const auto twin = std::adjacent_find(ids_.begin(), ids_.end());
    if (twin != ids_.end()) ADD_FAILURE() << "two widgets of one frame have the id \"" << *twin << "\"";
}

void UiHarness::frames(int count) {
    for (int i = 0; i < count; ++i) frame();
}

const ui::WidgetRecord* UiHarness::find(std::string_view needle) const {
    const auto widgets = ui::registry();
    for (const ui::WidgetRecord& w : widgets)
        if (w.text == needle) return &w;
    for (const ui::WidgetRecord& w : widgets) {
        const std::string_view id = w.id;
        if (id == needle) return &w;
        // The slash keeps matches to whole path parts: save finds file/save, where index 9 - 4 - 1
        // = 4 is the slash, but not file/autosave, where index 8 is an o. The size test keeps that
        // index from going below zero.
        if (id.size() > needle.size() && id.ends_with(needle) &&
            id[id.size() - needle.size() - 1] == '/')
            return &w;
    }
    return nullptr;
}

int UiHarness::count(std::string_view text) const {
    int n = 0;
    for (const ui::WidgetRecord& w : ui::registry()) n += w.text == text ? 1 : 0;
    return n;
}

void UiHarness::move_to(const ui::WidgetRecord& widget) {
    set_pointer(widget.rect.x + widget.rect.width / 2, widget.rect.y + widget.rect.height / 2);
}

void UiHarness::set_pointer(float x, float y) { io().MousePos = ImVec2(x, y); }

void UiHarness::set_button(bool down) { io().MouseDown[0] = down; }

bool UiHarness::click(std::string_view needle) {
    const ui::WidgetRecord* widget = find(needle);
    if (!widget) return false;
    move_to(*widget);
    // The toolkit compares the button between frames, so pointer, press and release each get their
    // own; a press and release set within one frame would go unseen.
    frame();
    set_button(true);
    frame();
    set_button(false);
    frame();
    return true;
}

bool UiHarness::hover(std::string_view needle) {
    const ui::WidgetRecord* widget = find(needle);
    if (!widget) return false;
    move_to(*widget);
    frame();
    frame();
    return true;
}

bool UiHarness::type_into(std::string_view needle, std::string_view text) {
    if (!click(needle)) return false;
    replace_text(text);
    return true;
}

bool UiHarness::type_into_drag(std::string_view needle, std::string_view text) {
    io().KeyCtrl = true;
    const bool found = click(needle);
    // Ctrl is let go whether or not the widget was found, so it does not stay down for later
    // frames.
    io().KeyCtrl = false;
    if (found) replace_text(text);
    return found;
}

void UiHarness::replace_text(std::string_view text) {
    // Ctrl+A selects the whole text, which the typed text then replaces.
    io().KeyCtrl = true;
    io().KeysDown[ImGuiKey_A] = true;
    frame();
    io().KeysDown[ImGuiKey_A] = false;
    // Ctrl goes up a frame before the typing, because the toolkit drops characters that arrive
    // while it is held.
    io().KeyCtrl = false;
    frame();
    const std::string typed(text);
    io().AddInputCharactersUTF8(typed.c_str());
    frame();
}

void UiHarness::press_enter() {
    io().KeysDown[ImGuiKey_Enter] = true;
    frame();
    io().KeysDown[ImGuiKey_Enter] = false;
    frame();
}

bool UiHarness::drag(std::string_view needle, float dx, float dy) {
    const ui::WidgetRecord* widget = find(needle);
    if (!widget) return false;
    move_to(*widget);
    const ImVec2 start = io().MousePos;
    frame();
    set_button(true);
    frame();
    // The moved pointer gets a frame with the button still down, so the distance counts as a drag
    // before the release.
    set_pointer(start.x + dx, start.y + dy);
    frame();
    set_button(false);
    frame();
    return true;
}

bool UiHarness::scroll(std::string_view needle, float lines) {
    const ui::WidgetRecord* widget = find(needle);
    if (!widget) return false;
    move_to(*widget);
    frame();
    io().MouseWheel = lines;
    frame();
    return true;
}

std::vector<std::string> overfull_texts() {
    std::vector<char32_t> codes;
    for (char32_t c = kFirstOverfull; c < kFirstOverfull + 8; ++c) codes.push_back(c);
    // The cap counts the eight ideographs already there, which leaves 2,040 places: 1,165 from the
    // first range, 640 from the second and 235 from the third, which stops at U+09EA.
    for (const auto& [from, to] : {std::pair<char32_t, char32_t>{0xA000, 0xA48C}, {0x1400, 0x167F}, {0x0900, 0x0AFF}})
        for (char32_t c = from; c <= to && codes.size() < 2048; ++c) codes.push_back(c);
    for (char32_t c = kFirstOverfull + 8; c < kFirstOverfull + 16; ++c) codes.push_back(c);
    // Rounded up: 2,056 codes give 2,555 / 500 = 5 texts, the last with 56 characters.
    std::vector<std::string> texts((codes.size() + 499) / 500);
    for (std::size_t i = 0; i < codes.size(); ++i) text::append_utf8(texts[i / 500], codes[i]);
    return texts;
}

}  // namespace vtr::testing
