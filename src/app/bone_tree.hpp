// The binding section of the equipment configuration panel: fits the selected
// part of a preset to the skeleton of the body of one sex. A rigid part is
// hung on one body joint picked from the body's node tree; a skinned part
// links each of its own bones to a body joint, by name or one by one, with an
// offset per link. Every action changes the preset in place at once. Drawn by
// the equipment configuration side panel, GUI thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/body_names.hpp"
#include "character/equipment.hpp"
#include "character/preview.hpp"

namespace vtr::editor {

// Draws the binding section for part `part` (below the preset's part count)
// of `preset` for `sex` against `body`, the loaded body of that sex (null
// when none), whose names `names` were made from (body_names::of; null
// exactly when `body` is). Failures of linking land in `error` (the last
// one of the frame wins), which the panel stores as the item's error; a
// failed bind is shown once below the tree and not stored. A skinned part's
// list of bone links leaves `keep_below` points of the container's view free
// under it, for the widgets drawn after the section, down to a few rows of
// its own. True when a rigid part was bound to a joint picked in this frame.
bool binding_section(equipment::Preset& preset, std::size_t part, Sex sex, const preview::PreviewCharacter* body,
                     const body_names::BodyNames* names, std::optional<std::string>& error, float keep_below = 0);

namespace bone_tree {

// The deepest level of the body's node tree that is drawn; deeper nodes are
// left out, so a hostile hierarchy cannot exhaust the stack.
inline constexpr std::size_t kMaxDepth = 64;

// What one frame's tree walk shares: the body, its names (joint paths, the
// children, joint index and label of every node, made when the body was
// loaded), the bound joint's path and the joint clicked in this frame.
struct TreeFrame {
    const preview::PreviewCharacter& body;
    const body_names::BodyNames& names;
    const std::optional<std::string>& bound;  // joint path the part hangs on now
    std::optional<std::size_t>& pick;         // written when a joint row is clicked
};

// Draws node `node` at `depth` (0 for roots) and, below it, its descendants:
// a joint row "Koppel {}" for a skin joint, shown selected when it is the
// bound joint, inside a header keyed by the node index when the node has
// children (open at first at depths 0 and 1). Nothing below kMaxDepth.
void node(TreeFrame& tree, std::size_t node, std::size_t depth);

}  // namespace bone_tree
}  // namespace vtr::editor
