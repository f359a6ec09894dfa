// The GPU renderer: draws one view's Scene off-screen at 8x the cell size and
// reads back its diffuse, normal, specular and depth maps. Every call happens
// on the thread whose OpenGL 3.3 core context is current (the GUI thread, or a
// test's thread); the render worker reaches it only through GpuRequests sent
// on a channel and answers sent back on each request's own reply channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "project/result.hpp"
#include "render/channel.hpp"
#include "render/production.hpp"

namespace vtr::production {

// One read-back at 8x the cell size. Rows run top-down, pixels left to right.
struct Buffers {
    std::vector<std::uint8_t> diffuse;   // RGBA8: sRGB-encoded colour, alpha = coverage
    std::vector<std::uint8_t> normal;    // RGBA8: camera-space unit normal as n x 0.5 + 0.5, alpha
    std::vector<std::uint8_t> specular;  // RGBA8: strength 0..1 in R, G and B, alpha
    std::vector<float> depth;            // window-space depth 0..1; 1 at the far plane and where nothing was drawn
    std::uint32_t width = 0;             // the scene's width
    std::uint32_t height = 0;            // the scene's height
};

// Hands a finished view's buffers back for later read-backs, which then
// reuse their memory instead of asking the system for ~12 MB of fresh pages
// per view. At most a few sets are kept; any thread may call it.
void recycle_buffers(Buffers buffers);

// Frees the kept buffers, once a render's read-backs are over.
void drop_recycled_buffers();

// What the worker gets back for one request: the maps, or a Dutch message.
using GpuReply = Result<Buffers>;
using ReplySender = channel::Sender<GpuReply>;

class GpuRenderer;

// One view to draw, sent by the render worker on an unbounded channel.
struct GpuRequest {
    ReplySender reply;  // a channel of capacity 1; a send to a worker that has gone is ignored
    Scene scene;

    // Submits the scene to the renderer with this request's reply, then drops it.
    void service(GpuRenderer& gpu) &&;
    // Answers the message as an error and drops the scene.
    void fail(std::string message) &&;
};

// One queued asynchronous read-back.
struct PendingReadback {
    void* fence = nullptr;  // GL sync object; null when none
    ReplySender reply;
    std::uint32_t set = 0;  // pixel-pack set 0..2
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One set of pixel-pack buffers: diffuse, normal, specular, depth.
struct PboSet {
    std::array<std::uint32_t, 4> names = {0, 0, 0, 0};
    std::array<std::uint64_t, 4> sizes = {0, 0, 0, 0};  // bytes
};

inline constexpr std::size_t kMaxPendingReadbacks = 3;
inline constexpr std::size_t kRequestsPerFrame = 4;
inline constexpr std::uint64_t kFenceWaitNs = 2147483647;  // the longest wait for one read-back

// The off-screen renderer: one per application, created empty (no GL
// objects) and filled on first use. Every GL name 0 means none. Not movable
// between threads; destroy() releases its GL objects while the context is
// still current (the destructor cannot, and leaks them instead).
class GpuRenderer {
public:
    std::array<std::uint32_t, 3> fbo_textures = {0, 0, 0};  // diffuse, normal, specular
    std::deque<PendingReadback> pending;                    // oldest first, at most 3 long
    std::array<std::uint32_t, 2> fbo_size = {0, 0};         // (0, 0) without a framebuffer
    std::array<PboSet, 3> pbo_sets;
    std::uint64_t next_set = 0;  // a read-back uses set next_set mod 3
    std::uint32_t program = 0;
    std::uint32_t vertex_array = 0;
    std::uint32_t vertex_buffer = 0;
    std::uint32_t index_buffer = 0;
    std::uint32_t framebuffer = 0;
    std::uint32_t depth_renderbuffer = 0;
    bool pbo_enabled = true;  // off for good after the first pixel-pack buffer or fence failure

    // Draws the scene into the framebuffer of its size and answers `reply`
    // now (a synchronous read-back, or any failure) or later from
    // complete_oldest (an asynchronous read-back through pixel-pack buffers;
    // once the draw is flushed, the finished read-backs before it are
    // completed and room is made, so at most 3 are pending). Answers "ongeldige
    // highres-afmetingen", the scene's validate() message, a shader log, a GL
    // object creation message, "productie-FBO onvolledig", "shader
    // ontbreekt", "ongeldige GPU-geometrie" or "productie-GL fout 0x{}" (a GL
    // error raised by the draws or reads of this request; errors left by
    // earlier GL code are discarded first). The caller's framebuffer binding
    // and viewport are restored on every path; afterwards vertex array 0,
    // program 0 and texture unit 0 are bound, depth test, depth clamping and
    // scissor test are off, blending on, pack alignment 4 and no pixel-pack
    // buffer bound.
    void submit(Scene scene, ReplySender reply);

    // Removes the oldest pending read-back, waits up to kFenceWaitNs for its
    // fence and answers its reply with the Buffers, or "PBO-readback
    // wachtstatus 0x{}" (the wait status in lower-case hex), "PBO map mislukt",
    // "PBO depth-map mislukt" or "productie-GL fout 0x{}". Does nothing when
    // none is pending.
    void complete_oldest();

    // True when the oldest pending read-back can be completed without
    // waiting: it has no fence, or a zero-timeout wait finds it signalled.
    // False with nothing pending.
    bool oldest_ready();

    // Queues an asynchronous read-back of the bound framebuffer into the next
    // pixel-pack set; falls back to answering a synchronous one (for good)
    // when a buffer or the fence cannot be made.
    void kick_pbo_readback(std::uint32_t width, std::uint32_t height, ReplySender reply);

    // Reads the bound framebuffer's three colour attachments and depth now.
    // Fails with "productie-GL fout 0x{}" when the GL error state is set.
    static Result<Buffers> readback_into_slice(std::uint32_t width, std::uint32_t height);

    // Deletes the textures kept for the scenes to come; the next scene
    // uploads what it uses again.
    void release_textures();

    // Completes every pending read-back, oldest first, then deletes every GL
    // object; the renderer is empty again afterwards and may be reused.
    void destroy();

private:
    Status ensure_program();
    Status ensure_buffers();
    Status ensure_framebuffer(std::uint32_t width, std::uint32_t height);
    Status draw_scene(const Scene& scene);
    void answer_synchronously(std::uint32_t width, std::uint32_t height, ReplySender& reply, const std::string* first);

    // Binds the draw's texture (none: 0) to `unit` and points the program's
    // sampler and its enabled flag at it.
    void bind_texture(std::uint32_t unit, const char* sampler, const char* enabled,
                      const equipment::SharedTexture& texture, std::int32_t internal_format);
    // The scene's texture as a GL texture of that format, uploaded (bound to
    // the active unit) only when the scene before did not use it too; 0 for none.
    std::uint32_t uploaded(const equipment::SharedTexture& texture, std::int32_t internal_format);
    // Deletes the textures the scene just drawn did not use.
    void drop_unused_textures();

    // A texture kept while scene after scene uses it: the same model's
    // textures in view after view are uploaded once.
    struct UploadedTexture {
        equipment::SharedTexture source;  // held, so its address names no other texture meanwhile
        std::int32_t internal_format = 0;
        std::uint32_t name = 0;
        bool used = false;  // by the scene being drawn
    };

    std::vector<float> vertices_;  // interleaved upload scratch, reused between draws
    std::vector<UploadedTexture> textures_;
};

// The frame loop's GPU step. With a context (`have_context`): when `requests`
// is given, services up to kRequestsPerFrame requests taken without waiting,
// in arrival order, and without them lets the kept textures go; then
// completes read-backs oldest first while the oldest is ready, never
// waiting. Without a context: answers every waiting request with
// kNoGlContext.
void service_frame(GpuRenderer& gpu, channel::Receiver<GpuRequest>* requests, bool have_context);

// The driver's info log of a shader (its compile messages) or of a program
// (its link messages) on the current context; a fixed Dutch text when the
// driver gives none. Shared by every renderer that builds its own shaders.
std::string shader_log(std::uint32_t shader);
std::string program_log(std::uint32_t program);

// `out` becomes the `rows` rows of `row_length` elements at `from` in
// reverse order: a copy and flip_rows in one pass, reusing out's memory.
template <class T>
void assign_flipped(std::vector<T>& out, const T* from, std::size_t row_length, std::size_t rows) {
    out.clear();
    out.reserve(row_length * rows);
    for (std::size_t r = rows; r-- > 0;) {
        const T* row = from + r * row_length;
        out.insert(out.end(), row, row + row_length);
    }
}

// Reverses the order of `rows` rows of `row_length` elements in place; fewer
// than 2 rows or an empty row leaves the buffer unchanged.
template <class T>
void flip_rows(std::span<T> buffer, std::size_t row_length, std::size_t rows) {
    if (rows < 2 || row_length == 0) return;
    for (std::size_t r = 0; r < rows / 2; ++r) {
        T* top = buffer.data() + r * row_length;
        T* bottom = buffer.data() + (rows - 1 - r) * row_length;
        for (std::size_t i = 0; i < row_length; ++i) std::swap(top[i], bottom[i]);
    }
}

}  // namespace vtr::production
