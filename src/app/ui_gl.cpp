// The OpenGL side of the widget layer: the toolkit's OpenGL 3 painter, the
// textures made from RGBA pixels, and the paint callbacks that custom views
// (the 3D viewport) register for the frame's drawing.
//
// The painter resolves OpenGL through its own small loader: it opens
// libGL.so.1 and asks glXGetProcAddressARB. Under GLVND those entry points
// dispatch to whichever context is current on the thread, made by GLX or by
// EGL, so the same painter draws in the window and in the off-screen EGL
// context of the tests (whose pixels prove it).

#include <epoxy/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <cassert>
#include <cmath>

#include "app/ui.hpp"
#include "app/ui_state.hpp"

namespace vtr::ui {

namespace {

State* state() { return g_state; }

// The table slot of a live texture of the current context, else null.
TextureSlot* find_slot(std::uint32_t slot, std::uint32_t context) {
    State* s = state();
    if (slot == 0 || !s || s->context != context || slot > s->textures.size()) return nullptr;
    return &s->textures[slot - 1];
}

// Uploads RGBA pixels into a new GL texture: nearest filtering, no mipmaps.
std::uint32_t upload(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return name;
}

Status check_pixels(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return Err("textuur: breedte en hoogte moeten groter dan 0 zijn");
    if (rgba.size() != static_cast<std::uint64_t>(width) * height * 4)
        return Err("textuur: het aantal bytes past niet bij breedte x hoogte x 4");
    return {};
}

// Retires a slot's GL texture: deleted once the current frame is drawn.
void retire(TextureSlot& slot) {
    if (slot.gl != 0) state()->dropped.push_back(slot.gl);
    slot.gl = 0;
}

// A picture rectangle in points as framebuffer pixels, origin bottom-left.
PaintRect to_pixels(float x0, float y0, float x1, float y1, const ImDrawData& data, int fb_height) {
    const float sx = data.FramebufferScale.x;
    const float sy = data.FramebufferScale.y;
    const int left = static_cast<int>(std::lround((x0 - data.DisplayPos.x) * sx));
    const int right = static_cast<int>(std::lround((x1 - data.DisplayPos.x) * sx));
    const int top = static_cast<int>(std::lround((y0 - data.DisplayPos.y) * sy));
    const int bottom = static_cast<int>(std::lround((y1 - data.DisplayPos.y) * sy));
    return PaintRect{left, fb_height - bottom, std::max(0, right - left), std::max(0, bottom - top)};
}

// Runs one registered paint function inside the painter's drawing.
void run_paint(const ImDrawList*, const ImDrawCmd* command) {
    State* s = state();
    const auto index = reinterpret_cast<std::uintptr_t>(command->UserCallbackData);
    assert(s && index < s->paints.size() && "paint callback of another frame");
    const PendingPaint& pending = s->paints[index];
    const ImDrawData& data = *ImGui::GetDrawData();
    const int fb_width = static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x);
    const int fb_height = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
    const Rect& p = pending.picture;
    PaintInfo info;
    info.viewport = to_pixels(p.x, p.y, p.x + p.width, p.y + p.height, data, fb_height);
    const ImVec4& c = command->ClipRect;
    const float cx0 = std::max(p.x, c.x);
    const float cy0 = std::max(p.y, c.y);
    const float cx1 = std::max(cx0, std::min(p.x + p.width, c.z));
    const float cy1 = std::max(cy0, std::min(p.y + p.height, c.w));
    info.clip = to_pixels(cx0, cy0, cx1, cy1, data, fb_height);
    info.pixels_per_point = data.FramebufferScale.x;
    info.framebuffer_width = fb_width;
    info.framebuffer_height = fb_height;
    if (pending.paint) pending.paint(info);
    // The painter's reset binds textures on the active unit and never touches
    // depth clamping: a paint that left unit 1 active would garble every
    // later widget, so the layer puts both back whatever the paint did.
    glActiveTexture(GL_TEXTURE0);
    glDisable(GL_DEPTH_CLAMP);
}

void release_frame() {
    State* s = state();
    s->paints.clear();
    if (s->gl && !s->dropped.empty())
        glDeleteTextures(static_cast<GLsizei>(s->dropped.size()), s->dropped.data());
    s->dropped.clear();
}

}  // namespace

Status init_gl() {
    State* s = state();
    assert(s && "ui::create_context before ui::init_gl");
    if (s->gl) return {};
    if (!ImGui_ImplOpenGL3_Init("#version 330"))
        return Err("de OpenGL-tekenaar van de gebruikersinterface kan niet starten");
    s->gl = true;
    return {};
}

void shutdown_gl() {
    State* s = state();
    if (!s || !s->gl) return;
    release_frame();
    for (TextureSlot& slot : s->textures) {
        if (slot.gl != 0) {
            const GLuint name = slot.gl;
            glDeleteTextures(1, &name);
            slot.gl = 0;
        }
    }
    ImGui_ImplOpenGL3_Shutdown();
    s->gl = false;
}

void begin_frame_gl() {
    if (state()->gl) ImGui_ImplOpenGL3_NewFrame();
}

void reload_font_texture_gl() {
    if (!state()->gl) return;
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
}

void render() {
    State* s = state();
    assert(s && "ui::render without a context");
    if (s->gl && !s->atlas.lay_out_again) ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    release_frame();
}

void paint_callback(Rect picture, PaintFn paint) {
    State* s = state();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const std::uintptr_t index = s->paints.size();
    s->paints.push_back(PendingPaint{picture, std::move(paint)});
    list->AddCallback(run_paint, reinterpret_cast<void*>(index));
    list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

// ---- Textures ------------------------------------------------------------------------

ImTextureID texture_id(const Texture& texture) {
    if (texture.empty()) return ImTextureID{};
    const std::uint32_t gl = texture.gl_name();
    // Headless frames are never drawn; a stand-in keeps ids distinct.
    const std::uintptr_t id = gl != 0 ? gl : reinterpret_cast<std::uintptr_t>(&texture);
    return reinterpret_cast<ImTextureID>(id);
}

Result<Texture> load_texture(std::string_view name, std::span<const std::uint8_t> rgba,
                             std::uint32_t width, std::uint32_t height) {
    State* s = state();
    assert(s && "ui::load_texture without a context");
    if (Status ok = check_pixels(rgba, width, height); !ok) return ok.failure();
    std::size_t index = 0;
    while (index < s->textures.size() && s->textures[index].used) ++index;
    if (index == s->textures.size()) s->textures.emplace_back();
    TextureSlot& slot = s->textures[index];
    slot.used = true;
    slot.name.assign(name);
    slot.width = width;
    slot.height = height;
    slot.gl = s->gl ? upload(rgba, width, height) : 0;
    Texture texture;
    texture.slot_ = static_cast<std::uint32_t>(index + 1);
    texture.context_ = s->context;
    return texture;
}

Status replace_texture(Texture& texture, std::span<const std::uint8_t> rgba, std::uint32_t width,
                       std::uint32_t height) {
    State* s = state();
    if (texture.empty()) return Err("textuur: leeg handvat");
    if (Status ok = check_pixels(rgba, width, height); !ok) return ok;
    TextureSlot& slot = *find_slot(texture.slot_, texture.context_);
    retire(slot);
    slot.width = width;
    slot.height = height;
    slot.gl = s->gl ? upload(rgba, width, height) : 0;
    return {};
}

bool Texture::empty() const { return find_slot(slot_, context_) == nullptr; }

Texture::Texture(Texture&& other) noexcept : slot_(other.slot_), context_(other.context_) {
    other.slot_ = 0;
}

Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        Texture old(std::move(*this));
        slot_ = other.slot_;
        context_ = other.context_;
        other.slot_ = 0;
    }
    return *this;
}

Texture::~Texture() {
    TextureSlot* slot = find_slot(slot_, context_);
    if (!slot) return;
    retire(*slot);
    slot->used = false;
    slot->name.clear();
}

std::uint32_t Texture::width() const {
    const TextureSlot* slot = find_slot(slot_, context_);
    return slot ? slot->width : 0;
}

std::uint32_t Texture::height() const {
    const TextureSlot* slot = find_slot(slot_, context_);
    return slot ? slot->height : 0;
}

const std::string& Texture::name() const {
    static const std::string none;
    const TextureSlot* slot = find_slot(slot_, context_);
    return slot ? slot->name : none;
}

std::uint32_t Texture::gl_name() const {
    const TextureSlot* slot = find_slot(slot_, context_);
    return slot ? slot->gl : 0;
}

}  // namespace vtr::ui
