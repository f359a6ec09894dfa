// What the editor's screens show and look up of a loaded body's names: the
// rig signature with its joint paths, the node tree, every node, joint and
// clip name as a widget shows it (on one line, cut to what fits), and what
// the framing reads from the joint names. Made once when a body is loaded or
// replaced, never per frame, since a model may give names of megabytes. Made
// by the frame loop, read by the bone tree, the body framing and the 3D
// viewport; GUI thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/camera.hpp"
#include "character/equipment.hpp"
#include "character/preview.hpp"

namespace vtr::body_names {

struct BodyNames {
    equipment::RigSignature rig;                     // RigSignature::of(body): joint paths and rest matrices
    std::vector<std::vector<std::size_t>> children;  // child nodes per node, in node order
    std::vector<std::optional<std::size_t>> joints;  // skin joint per node (the first that names it), if any
    std::vector<std::string> node_labels;            // per node: its name as shown, or "node-{index}" when empty
    std::vector<std::string> joint_labels;           // per skin joint: its joint name as shown
    std::vector<std::string> clip_labels;            // per clip: its name as shown
    std::vector<float> clip_durations;               // per clip: preview::clip_duration of its own name, seconds
    std::optional<camera::ArmMeasure> arms;          // camera::arm_measure(body), found by the joint names
};

// The names of `body`, each shown name made by ui::shown_name. A joint whose
// node lies outside the tree, or a parent outside it, is left out of
// `joints` and `children`; never fails.
BodyNames of(const preview::PreviewCharacter& body);

// Whether `names` were made from a body of the same shape as `body` (as many
// nodes, joints, joint names and clips), so that every index they hold is
// valid for it.
bool fits(const BodyNames& names, const preview::PreviewCharacter& body);

// The duration of the clip named exactly `clip` (the first such), as
// preview::clip_duration gives it; 0 when no clip has that name.
float clip_duration(const BodyNames& names, const preview::PreviewCharacter& body, std::string_view clip);

}  // namespace vtr::body_names
