// The editor's live 3D viewport: the GUI side builds one frame description per
// GUI frame (the posed body and its equipment layers) and hands it to a GPU
// cache, whose paint runs later inside the window's painter and does every
// OpenGL call. The editor owns one Viewport; the body and equipment screens
// show it. Everything here runs on the GUI thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/body_names.hpp"
#include "app/ui.hpp"
#include "character/equipment.hpp"
#include "character/layers.hpp"
#include "character/preview.hpp"
#include "project/project.hpp"
#include "project/result.hpp"

namespace vtr::preview_gl {

using preview::Mat4;
using preview::Vec2;
using preview::Vec3;
using preview::Vec4;

// ---- Drawing (the paint side) ----------------------------------------------

// One material range of a frame's index list.
struct SurfaceDraw {
    std::size_t first = 0;  // position of the first index in the index list, counted in indices
    std::size_t count = 0;  // number of indices
    Vec4 color = {1.0f, 1.0f, 1.0f, 1.0f};
    equipment::SharedTexture albedo;  // colour texture, may be null
    equipment::SharedTexture shiny;   // highlight-strength texture, may be null
    float cutoff = 0.001f;            // fragments with alpha below it are discarded
    float specular = 0.0f;            // highlight strength
    bool blend = false;               // drawn with alpha blending
};

// Everything one paint needs. A vertex beyond the end of `normals`, `joints`,
// `weights` or `uvs` gets (0, 1, 0), (0, 0, 0, 0), (1, 0, 0, 0) or (0, 0).
struct PendingFrame {
    std::vector<Vec3> positions;  // model space; their count is the vertex count
    std::vector<Vec3> normals;
    std::vector<std::array<std::uint16_t, 4>> joints;  // skin joint indices
    std::vector<Vec4> weights;
    std::vector<Vec2> uvs;
    std::vector<std::uint32_t> indices;  // triangle list
    std::vector<Mat4> bones;             // the skinning palette; the first 128 are used
    std::vector<PendingFrame> layers;    // equipment layers, drawn after this frame into its depth buffer
    std::vector<SurfaceDraw> surfaces;   // empty: the whole list drawn once with the frame's own look
    std::uint64_t key = 0;               // equal keys: equal vertex arrays, indices, surface ranges, textures
    Mat4 view_proj = preview::kIdentity;  // projection × view
    Mat4 model = preview::kIdentity;
    Vec4 color = {1.0f, 1.0f, 1.0f, 1.0f};  // RGBA multiplier
    equipment::SharedTexture albedo;        // colour texture of the whole frame, may be null
    equipment::SharedTexture shiny;         // highlight-strength texture of the whole frame, may be null
    Vec3 eye = {0.0f, 0.0f, 0.0f};          // camera position in world space, for the highlight
    float specular = 0.0f;
    float cutoff = 0.001f;
};

// Where a paint draws: a rectangle in framebuffer pixels, its origin at the
// framebuffer's bottom-left corner (the widget layer's paint rectangle).
using PaintRect = ui::PaintRect;

// The GL state of one drawn frame: the viewport's own, and one nested cache
// per equipment layer. GL names are 0 when absent. All calls need the
// window's OpenGL 3.3 core context current on the calling thread.
struct GpuCache {
    std::uint32_t program = 0;
    std::uint32_t vertex_array = 0;
    std::uint32_t vertex_buffer = 0;
    std::uint32_t index_buffer = 0;
    std::int32_t index_count = 0;   // indices uploaded
    std::uint64_t key = 0;          // key of the uploaded geometry; 0 before the first upload
    std::uint32_t albedo = 0;       // frame-wide textures
    std::uint32_t shiny = 0;
    std::vector<std::uint32_t> surface_albedo;  // one per uploaded surface, 0 where it has none
    std::vector<std::uint32_t> surface_shiny;
    std::vector<GpuCache> layers;   // the i-th draws the pending frame's i-th layer
    equipment::TextureCache textures;  // decoded preset textures lent to the equipment layer builder
    std::optional<PendingFrame> pending;
    std::optional<std::string> error;  // the last GL failure; stays until replaced

    // Draws `pending` (nothing without one) into `rect`, touching only the
    // pixels inside both `rect` and `clip` (the part of the picture its
    // container shows), clearing colour and depth there first when `clear`
    // (the viewport's own cache; nested layer caches draw into its depth
    // buffer). Builds the program on first use and uploads geometry and
    // textures when the frame's key differs from `key`. A failed build or
    // upload lands in `error` and ends the paint without drawing; a failed
    // upload leaves `key` 0, so any frame uploads afresh next time; a rectangle
    // without area (or outside `clip`) ends it after the upload. On every path
    // it leaves texture unit 0 active, depth test, depth clamping and scissor
    // test off, blending on, depth and colour writes on and vertex array 0.
    void paint(PaintRect rect, PaintRect clip, bool clear);

    // Deletes every GL object of this cache and of its nested caches (which
    // stay in the list, empty) and forgets the uploaded key, so a later paint
    // would build and upload afresh; a second call deletes nothing.
    void destroy();

    // Builds the program, the vertex array and both buffers when `program` is
    // 0. Fails with a GL creation message or a compile or link log, having
    // deleted whatever this attempt made.
    Status ensure_program();
};

enum class ShaderKind { Vertex, Fragment };

// A compiled shader object, or its info log (the shader deleted), or a GL
// creation message.
Result<std::uint32_t> compile(ShaderKind kind, std::string_view source);

// Uploads the texture as a 2D RGBA8 texture with NEAREST filtering and
// REPEAT wrapping, no mipmaps, into the texture unit that is active, and
// leaves it bound there. Fails, deleting what it made, when the texture cannot
// be created, its pixel count disagrees with its size, or the driver refuses
// the image (for example larger than its maximum texture size).
Result<std::uint32_t> upload_texture(const equipment::Texture& texture);

// ---- Frame description (the GUI side) ---------------------------------------------

// 64-bit geometry keys: any change of what a paint uploads changes the key
// (positions, normals, texture coordinates before the v flip, indices and the
// textures' content hash and size; for a body also weights, joint indices
// and every surface's range); colours, cutoffs, specular values, blend flags,
// the palette and the matrices do not. Never 0. Compared within one run only.
std::uint64_t layer_key(const equipment::Layer& layer);
std::uint64_t body_key(const preview::PreviewCharacter& body);

// The camera of one viewport frame.
struct ViewCamera {
    Mat4 view_proj = preview::kIdentity;
    Vec3 eye = {0.0f, 0.0f, 0.0f};  // world space, metres; feeds the highlight
};

// The free view (no `fixed`: a perspective orbit around (0, 0.9, 0) at
// 2.5 × zoom metres) or the fixed view (the render camera of the completed
// framing), for yaw and pitch in degrees and aspect = width / height.
ViewCamera view_camera(float yaw_deg, float pitch_deg, float zoom, float aspect,
                       const std::optional<CameraFraming>& fixed);

// Describes one equipment layer as a layer frame: its mesh with v flipped,
// no skinning, cutoff 0.5, the layer's look and key. Reuses the storage of
// `frame`.
void fill_layer_frame(PendingFrame& frame, const equipment::Layer& layer, const ViewCamera& camera);

// Describes the body as the viewport's frame: its arrays, one SurfaceDraw per
// surface, the palette, tint, identity model, cutoff 0.001. `frame` is the
// previous frame or a new one: arrays equal to its own are not copied again,
// and when nothing its key covers changed its key is kept without hashing.
// Leaves `layers` as they are.
void fill_body_frame(PendingFrame& frame, const preview::PreviewCharacter& body, std::vector<Mat4> palette,
                     const ViewCamera& camera);

// ---- The viewport (the GUI side) ------------------------------------------------

// A fixed render framing: the render camera in the render's aspect ratio.
struct FixedFraming {
    CameraFraming framing;
    std::uint32_t width = 0;   // render target, pixels
    std::uint32_t height = 0;
};

// A shared handle to one GpuCache behind a mutex. Copies share the cache; the
// editor holds one and every paint callback still queued in the window's
// painter another, so the cache lives as long as its last holder. The OpenGL
// context is the one current on the GUI thread; no call takes it explicitly.
class Viewport {
public:
    // A viewport whose cache is new: no GL objects, no pending frame.
    static Viewport create();

    // Draws one GUI frame of the viewport into the current container: the
    // playback and camera controls row, the help line and the canvas (the
    // free area, at least 240 points a side), where dragging orbits and the
    // wheel zooms the free view. With a body it advances playback, builds the
    // equipment layers of `presets` (in order) on it for `controls.sex`,
    // stores the frame in the cache, registers the paint callback over the
    // picture, asks for another frame at once and shows the layer and GL
    // errors in light red; without one it shows a placeholder text and leaves
    // the cache alone. `fixed` (when its framing validates and both target
    // sides are non-zero) shows the render camera in the target's shape,
    // outlined in yellow. `names` are the body's (body_names::of): its clips
    // are listed by them and its rig is taken from them; a body given without
    // them is shown as none. Changes `controls` (clip, time, yaw, pitch,
    // zoom, playing); `body`, `names` and `presets` are only read. Returns the
    // least height the view takes where it was drawn: its controls and help
    // line as they were laid out, and the smallest canvas. GUI thread only.
    float show_framed(preview::PreviewControls& controls, const preview::PreviewCharacter* body,
                      const body_names::BodyNames* names, std::span<const equipment::Preset> presets,
                      const std::optional<FixedFraming>& fixed) const;

    // Deletes the cache's GL objects (at shutdown: call once at exit, with
    // the context still current). The viewport is not drawn afterwards.
    void destroy() const;

    // The locked cache, for the paint callback, tests and benchmarks.
    struct Locked {
        std::unique_lock<std::mutex> lock;
        GpuCache& cache;
    };
    Locked lock() const;

    // The paint callback's work: paints the cache into `rect` within `clip`
    // with clear = true.
    void paint(PaintRect rect, PaintRect clip) const;

private:
    struct Shared {
        std::mutex mutex;
        GpuCache cache;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vtr::preview_gl
