/*
 * Builds tables that run parallel to a body's nodes, joints and clips, so one index serves both
 * the body and its labels. After the body changes, fits tells whether those indices still hold;
 * clip_duration matches names in the body but takes the seconds from the table.
 */
#include "app/body_names.hpp"

#include <fmt/format.h>

#include "app/ui.hpp"

namespace vtr::body_names {

BodyNames of(const preview::PreviewCharacter& body) {
    BodyNames names;
    names.rig = equipment::RigSignature::of(body);

    // The node tree: children and the skin joint of every node
    const std::size_t nodes = body.nodes.size();
    names.children.resize(nodes);
    for (std::size_t n = 0; n < nodes; ++n) {
        const std::optional<std::size_t>& parent = body.nodes[n].parent;
        // Ascending n keeps each child list in node order: parents {none, 0, 0} give children[0] =
        // {1, 2}, and node 0 lands in no list.
        if (parent && *parent < nodes) names.children[*parent].push_back(n);
    }
    names.joints.resize(nodes);
    // The first joint on a node wins: with body.joints {4, 7, 4}, joints[4] stays 0.
    for (std::size_t j = 0; j < body.joints.size(); ++j)
        if (body.joints[j] < nodes && !names.joints[body.joints[j]]) names.joints[body.joints[j]] = j;

    // Every name as a widget shows it
    names.node_labels.reserve(nodes);
    for (std::size_t n = 0; n < nodes; ++n) {
        const std::string& name = body.nodes[n].name;
        names.node_labels.push_back(name.empty() ? fmt::format("node-{}", n) : ui::shown_name(name));
    }
    names.joint_labels.reserve(body.joint_names.size());
    for (const std::string& name : body.joint_names) names.joint_labels.push_back(ui::shown_name(name));
    names.clip_labels.reserve(body.clips.size());
    names.clip_durations.reserve(body.clips.size());
    for (const preview::PreviewClip& clip : body.clips) {
        names.clip_labels.push_back(ui::shown_name(clip.name));
        names.clip_durations.push_back(preview::clip_duration(body, clip.name));
    }
    names.arms = camera::arm_measure(body);
    return names;
}

bool fits(const BodyNames& names, const preview::PreviewCharacter& body) {
    // children and joints are as long as node_labels, and clip_durations as clip_labels, so these
    // comparisons cover them too.
    return names.node_labels.size() == body.nodes.size() && names.rig.paths.size() == body.joints.size() &&
           names.joint_labels.size() == body.joint_names.size() && names.clip_labels.size() == body.clips.size();
}

float clip_duration(const BodyNames& names, const preview::PreviewCharacter& body, std::string_view clip) {
    // The second bound guards against a shorter table: with three clips but two durations, the
    // third clip yields 0.
    for (std::size_t c = 0; c < body.clips.size() && c < names.clip_durations.size(); ++c)
        if (body.clips[c].name == clip) return names.clip_durations[c];
    return 0.0f;
}

}  // namespace vtr::body_names
