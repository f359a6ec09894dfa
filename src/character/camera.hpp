// Camera framing from the body: completes a project's framing (depth range from
// the arm reach or the body's size, pivot from the rest-pose height), builds the
// orthographic camera of one view, and fits height and centre so that every
// frame of every clip stays in all 60 render views. Called by the render
// contract, the scene builder, the 3D viewport, the editor and project creation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "character/preview.hpp"
#include "project/camera.hpp"
#include "project/project.hpp"
#include "project/result.hpp"

namespace vtr::camera {

using preview::Mat4;
using preview::PreviewCharacter;
using preview::Vec3;

// The eye orbits the pivot at this distance (metres).
inline constexpr float kEyeDistance = 10.0f;
// The render views: 5 pitches times 12 yaws, whole degrees. Pitch is positive
// above the pivot; yaw 0 looks from +Z towards -Z, yaw 90 from +X.
inline constexpr std::array<float, 5> kPitches = {-60.0f, -30.0f, 0.0f, 30.0f, 60.0f};
inline constexpr std::array<float, 12> kYaws = {0.0f,   30.0f,  60.0f,  90.0f,  120.0f, 150.0f,
                                                180.0f, 210.0f, 240.0f, 270.0f, 300.0f, 330.0f};
// A clip with more frames than a render would accept (frame rate x duration) is
// refused by the fit instead of being sampled for hours.
inline constexpr float kMaxClipFrames = 100000.0f;
inline constexpr const char* kClipTooLong = "ongeldige of te lange animatie";

// A framing completed for one body: pivot and depth range both present.
struct Resolved {
    PivotSource pivot_source;  // Manual, BoundsCenter with the rest bounds, or Fallback with the reason
    CameraFraming framing;

    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Fills in a missing depth range (span + 4 x arm from arm_measure, else 1.8 x the
// larger of the x and y extents of rest_points, so that a skinned body is
// measured in the rest pose it is drawn in and not in its bind space;
// millimetres clamped to 100..19000) and a missing pivot (middle of
// rest_bounds_y, or the centre with a Fallback source when the body has no
// finite height). A framing that has both comes back
// unchanged with Manual. Never fails; the caller's framing is not touched.
Resolved resolve(const PreviewCharacter& character, CameraFraming framing);

struct ViewMatrices {
    Mat4 view;        // look-at from the eye on the orbit towards (0, pivot, 0)
    Mat4 projection;  // orthographic; the centre height lands on the image centre
};

// The camera of one view: the framing's pivot (its centre when absent), its depth
// range (derived as depth_range does when absent), yaw and pitch in degrees and
// aspect = width / height. Pure.
ViewMatrices matrices(const CameraFraming& framing, float yaw_deg, float pitch_deg, float aspect);

// The eye of a view: 10 m from (0, pivot_y, 0) at the given yaw and pitch (degrees).
Vec3 eye_position(float pivot_y, float yaw_deg, float pitch_deg);

struct Envelope {
    std::uint32_t height_milli = 0;  // not range-checked: callers clamp to 100..10000
    std::int32_t center_y_milli = 0; // callers clamp to -10000..10000
};

// Height and centre that keep the body inside every one of the 60 views over
// every frame of every clip (sampled at fps, 0 counting as 1; a body that is
// static is measured in its positions, a skinned body without clips in its
// rest pose), enlarged by the relative and absolute (metres) margins. None when no finite point was seen.
// Fails with "ongeldige of te lange animatie" when a clip has more than
// 100000 frames (fps x duration). Each pose is projected as it is sampled, so
// memory does not grow with the number of frames.
Result<std::optional<Envelope>> animation_envelope(const PreviewCharacter& character, CameraFraming framing,
                                                   std::uint32_t fps, float aspect, float relative_margin,
                                                   float absolute_margin);

struct ArmMeasure {
    float span = 0.0f;  // distance between the two upper-arm joints, metres
    float arm = 0.0f;   // mean upper-arm-to-hand distance times 1.2, metres
};

// Shoulder span and arm length from the rest positions of the joints named as
// left/right upper arm and hand. None for a static body, when a slot stays
// empty, or when the lengths are not finite (or the arm is 0).
std::optional<ArmMeasure> arm_measure(const PreviewCharacter& character);

// resolve with the body's arm measure `arms` (arm_measure(character)) made by
// the caller, who frames the same body in many frames: arm_measure reads
// every joint name, which a model may make megabytes long.
Resolved resolve(const PreviewCharacter& character, CameraFraming framing, const std::optional<ArmMeasure>& arms);

// The vertex positions in the rest pose: skinned with the rest joint matrices
// for a skinned body with joints, else a copy of the positions.
std::vector<Vec3> rest_points(const PreviewCharacter& character);

struct HeightBounds {
    std::int32_t min_y_milli = 0;  // clamped to -10000..10000
    std::int32_t max_y_milli = 0;
};

// Lowest and highest finite rest-pose vertex height in millimetres; fails with
// "Model zonder geldige geometrie" when there is none.
Result<HeightBounds> rest_bounds_y(const PreviewCharacter& character);

}  // namespace vtr::camera
