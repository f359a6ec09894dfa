// Production rendering's side of the production module: the render contract
// that checks a render job and fixes its plan and its `render.json`, the one
// order of the planned cells and their file paths, and the scene of one view
// that the GPU renderer draws. The render worker calls these on its thread; the
// editor builds contracts on the GUI thread to look for resumable runs. Nothing
// here keeps state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "character/equipment.hpp"
#include "character/preview.hpp"
#include "project/json.hpp"
#include "project/production.hpp"
#include "project/result.hpp"
#include "render/render_job.hpp"

namespace vtr::production {

using render_job::RenderJob;

// ---- Views, passes and maps ----------------------------------------------------

// Every frame is drawn from these angles, pitch-major: 60 views per frame.
inline constexpr std::array<std::int32_t, 5> kPitches = {-60, -30, 0, 30, 60};   // whole degrees
inline constexpr std::array<std::uint32_t, 12> kYaws = {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330};
inline constexpr std::uint32_t kViewsPerFrame = 60;
// The passes counted as progress for each view, in their order.
inline constexpr std::array<std::string_view, 6> kPassOrder = {"highres", "detail", "target-res / diffuse",
                                                               "depth", "normal", "specular"};
// The cell files of each view, in their order.
inline constexpr std::array<std::string_view, 4> kSavedMaps = {"diffuse", "depth", "normal", "specular"};
// The off-screen image is this many times the cell size per side.
inline constexpr std::uint32_t kHighresScale = 8;
// The render contract's format version (`format_version` of render.json).
inline constexpr std::uint32_t kContractVersion = 6;

// ---- Contract and plan ---------------------------------------------------------

// A checked render job with its plan and its render contract.
struct Contract {
    RenderJob job;     // the job as given, its framing replaced by the resolved framing
    Plan plan;
    std::string set;   // "body", or the preset's name
    json::Value json;  // the render contract: an object with keys in byte order at every level
};

// Checks the job and builds its contract. The checks run in a fixed order and
// the first failure is the result (the job is then dropped): the framing's
// ranges (on the framing as given), depth bits, cell size 1..256, the
// equipment (static body, validate_with at 80000 vertices, sex, parts), the
// plan, 16 GiB of target maps, the atlas layout (AtlasLayout::for_plan's
// message unchanged), project id and name, the body digest, the body path
// (portable_relative's message), the equipment fingerprint, and clip names of
// at most preview::kMaxClipNameBytes ("clipnaam te lang: '{name}' telt {}
// bytes, maximaal 256", the name on one line and cut as text::excerpt_line
// cuts it). A missing pivot and depth range are
// filled in from the body. The same job always gives an equal contract.
Result<Contract> contract(RenderJob job);

// The checks of a contract's job that need no drawing beyond the contract's
// own: an equipment preset's parts must be bound to this body
// (equipment::check_fit's messages). The worker makes them before it touches
// the output folder, so a job that fails them leaves nothing behind; the
// editor blocks the interrupted runs of such a job, which a resume could only
// fail again.
Status check_parts(const Contract& contract);

// The plan of the job's clips at `fps` frames per second: one ClipPlan per
// body clip (or the bind pose "clip000-bind" for a body without clips) and the
// totals. Fails with "fps moet 1–240 zijn", "ongeldige of te lange animatie"
// (a duration not finite, negative, or above 100000 frames), "te veel
// frames", "te veel beelden", "te veel passes" or "batch groter dan 500000
// uitvoerbestanden".
Result<Plan> plan(const RenderJob& job, std::uint32_t fps);

// Frames of a clip of `duration` seconds at `fps`: fps x duration rounded up,
// but snapped to the nearest integer when within max(x, 1) x 2^-21 of it; at
// least 1. The caller has checked the duration.
std::uint32_t frame_count(std::uint32_t fps, float duration);

// "clip{:03}-{}" of the index and the name's first 48 characters, each mapped
// to one byte: A-Z lowered, a-z and 0-9 kept, anything else "-"; an empty
// name gives "animation". An invalid UTF-8 sequence counts as one character.
std::string clip_token(std::size_t index, std::string_view name);

// ---- Cells in render order -------------------------------------------------------

// One view of one frame of one planned clip.
struct Cell {
    std::uint32_t clip = 0;   // index into Plan::clips
    std::uint32_t frame = 0;  // 0 .. frames - 1
    std::int32_t pitch = 0;   // degrees, one of kPitches
    std::uint32_t yaw = 0;    // degrees, one of kYaws

    friend bool operator==(const Cell&, const Cell&) = default;
};

// The cells of a plan in the one render order: clip, frame, pitch, yaw. Made
// lazily while iterating; the plan must outlive the range. The n-th cell owns
// the entries 4n to 4n+3 of planned_paths.
class CellRange {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Cell;
        using difference_type = std::ptrdiff_t;
        using pointer = const Cell*;
        using reference = const Cell&;

        iterator() = default;
        const Cell& operator*() const { return cell_; }
        const Cell* operator->() const { return &cell_; }
        iterator& operator++();
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.cell_ == b.cell_ && a.view_ == b.view_; }

    private:
        friend class CellRange;
        const Plan* plan_ = nullptr;
        Cell cell_;
        std::uint32_t view_ = 0;  // pitch-major index of the view within its frame
    };

    explicit CellRange(const Plan& plan) : plan_(&plan) {}
    iterator begin() const;
    iterator end() const;

private:
    const Plan* plan_;
};

CellRange plan_cells(const Plan& plan);

// Every cell file path of the plan in render order (per cell the maps
// diffuse, depth, normal, specular), as text with "/" separators: exactly
// png_files entries, reserved up front. Fails with output_path's message, or
// "ongeldig PNG-pad" for a path that is not UTF-8.
Result<std::vector<std::string>> planned_paths(const Plan& plan, Sex sex, std::string_view set);

// ---- Scene of one view ----------------------------------------------------------

using preview::Mat4;
using preview::Vec2;
using preview::Vec3;
using preview::Vec4;

// One triangle list with one material. The vertex lists are immutable once
// built and shared between the draws of one body.
struct Draw {
    std::vector<std::uint32_t> indices;                // three per triangle
    std::shared_ptr<const std::vector<Vec3>> positions; // world positions, metres; their count is the vertex count
    std::shared_ptr<const std::vector<Vec3>> normals;   // world normals, unit length or (0, 0, 1)
    std::shared_ptr<const std::vector<Vec2>> uvs;       // may be shorter: missing entries read (0, 0)
    std::shared_ptr<const std::vector<Vec4>> colors;    // may be shorter or empty: missing entries read (1, 1, 1, 1)
    Vec4 color = {1.0f, 1.0f, 1.0f, 1.0f};             // base colour, times vertex colour and albedo texel
    equipment::SharedTexture albedo;                   // colour texture, may be null
    equipment::SharedTexture shiny;                    // specular-strength mask, may be null
    float specular = 0.0f;
    float cutoff = 0.001f;                             // fragments with alpha below it are discarded
    bool flat = false;                                 // shade with face normals instead of vertex normals
    bool blend = false;                                // drawn blended after every opaque draw
    bool double_sided = false;                         // a back face shows its normal reversed (not with flat)
};

// Everything the GPU renderer draws for one view; owns or shares all of it,
// so it can be moved to the GUI thread and dropped there.
struct Scene {
    std::vector<Draw> draws;  // drawing order
    Mat4 view = preview::kIdentity;
    Mat4 projection = preview::kIdentity;
    std::uint32_t width = 0;   // pixels, 8 x the cell width
    std::uint32_t height = 0;  // pixels, 8 x the cell height

    // The limits a scene must meet before it is drawn, first failure wins:
    // "ongeldige GPU-scène/afmetingen" (size 1..2048, at most 4096 draws,
    // finite matrices), per draw "ongeldige of te grote GPU-geometrie" (at most
    // 1,000,000 vertices, one normal per vertex, at most 3,000,000 indices in
    // whole triangles, each below the vertex count, every float finite) and
    // "ongeldige GPU-texture" (a side outside 1..2048 or the wrong pixel
    // byte count). An empty draw list is valid.
    Status validate() const;
};

inline constexpr std::uint32_t kMaxSceneSide = 2048;
inline constexpr std::size_t kMaxDraws = 4096;
inline constexpr std::size_t kMaxDrawVertices = 1'000'000;
inline constexpr std::size_t kMaxDrawIndices = 3'000'000;
inline constexpr std::uint32_t kMaxTextureSide = 2048;

// The scene of one view: the body skinned for `clip` at `t` seconds (a body
// render), or the equipment preset's layers posed on the body (an equipment
// render, which draws no body), with the camera of `pitch` and `yaw` degrees.
// Textures come from and go into `cache`. Fails with "ongeldige skinjoint"
// (a vertex names a joint beyond the skin, whatever its weight) or the layer
// builder's message. Does not validate the scene.
Result<Scene> scene(const RenderJob& job, std::string_view clip, float t, float pitch, float yaw,
                    equipment::TextureCache& cache);

// The posed draws of one clip time, kept for the next view: the 60 views of
// a frame share their pose, so the body is skinned (or the equipment posed)
// once a frame. Starts empty; one per render.
struct PoseCache {
    std::string clip;
    float t = 0.0f;
    bool held = false;        // whether `draws` are the pose of `clip` at `t`
    std::vector<Draw> draws;  // camera-free, in drawing order
};

// scene(), with the posed draws taken from `pose` when it holds `clip` at
// exactly `t`, and otherwise built and kept there. The scene is the same
// either way; fails as scene() (the pose is then forgotten).
Result<Scene> scene(const RenderJob& job, std::string_view clip, float t, float pitch, float yaw,
                    equipment::TextureCache& cache, PoseCache& pose);

// The normal n carried by m's upper-left 3x3 (its inverse transpose) and
// normalised; n itself normalised when that 3x3 is singular (|det| < 1e-12);
// (0, 0, 1) when the result is not longer than 1e-10.
Vec3 normal(const Mat4& m, const Vec3& n);

}  // namespace vtr::production
