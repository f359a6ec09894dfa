#include "app/bone_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "app/i18n.hpp"
#include "app/ui.hpp"
#include "character/equipment_rig.hpp"
#include "project/text.hpp"

namespace vtr::editor {
namespace {

// The tallest a skinned part's list of bone links grows, and the rows it
// keeps however short the panel.
constexpr float kMaxLinksHeight = 320;
constexpr float kMinLinksRows = 3;

constexpr const char* kNeedSkinnedBody = "Open een geskind glTF/GLB- of FBX-lichaam voor deze rigbinding.";

// A joint's position in `paths` when `target` is one of them.
std::optional<std::size_t> joint_with_path(std::span<const std::string> paths, const std::string& target) {
    for (std::size_t j = 0; j < paths.size(); ++j)
        if (paths[j] == target) return j;
    return std::nullopt;
}

equipment_rig::BoneLink* link_of(equipment::Attachment& part, Sex sex, std::size_t bone) {
    for (equipment_rig::BoneLink& link : part.bone_links[index(sex)])
        if (link.bone == bone) return &link;
    return nullptr;
}

bool is_static(const preview::PreviewCharacter& body) { return !body.rig.is_skinned(); }

// A rigid part: the joint it hangs on, the rig check and the tree to pick
// another joint from. True when a picked joint was bound in this frame.
bool rigid_section(equipment::Preset& preset, std::size_t part, Sex sex, const preview::PreviewCharacter* body,
                   const body_names::BodyNames* names) {
    // The bound joint, or that there is none yet; a joint path is long, so it
    // is cut to the panel and read whole on hover
    const std::optional<std::string>& bound = preset.attachments[part].bones[index(sex)];
    const std::string_view path = bound ? ui::shown_head(*bound) : std::string_view("nog niet gekoppeld");
    ui::fitted_label("bound", i18n::t("Bot: {}", text::Name{path}));

    if (body == nullptr || names == nullptr) {
        ui::wrapped_label("need-body", i18n::t(kNeedSkinnedBody), ui::kStatusError);
        return false;
    }

    if (is_static(*body)) {
        // A static body has no joints to offer; its header has a key of its
        // own, so it never takes over the open state of a skinned body's tree
        {
            ui::Scope off = ui::disabled();
            if (ui::collapsing("skeleton-static", i18n::t("Skeleton / botten")))
                ui::label("no-bones", i18n::t("Geen botten"));
        }
        const std::string& note = body->rig.as_static()->note;
        ui::wrapped_label("static-note",
                          i18n::t("{}. Botkoppeling is niet beschikbaar; kies een geskind glTF/GLB- of FBX-lichaam.", note),
                          ui::kStatusError);
        return false;
    }

    // The rig the part was bound on must be this body's
    const std::optional<equipment::RigSignature>& rig = preset.rigs[index(sex)];
    if (!rig || !(*rig == names->rig))
        ui::wrapped_label("rig-warning", i18n::t("Rigbinding ontbreekt of wijkt af; selecteer een bot."), ui::kStatusError);

    if (!ui::collapsing("skeleton", i18n::t("Skeleton / botten"))) return false;

    // The body's node tree, each joint a row that binds the part to it
    std::optional<std::size_t> pick;
    bone_tree::TreeFrame tree{*body, *names, bound, pick};
    {
        ui::Scope nodes = ui::keyed("tree");
        for (std::size_t n = 0; n < body->nodes.size(); ++n)
            if (!body->nodes[n].parent) bone_tree::node(tree, n, 0);
    }

    // A clicked joint binds the part at once
    if (!pick) return false;
    const Status bound_now = preset.bind(sex, *body, part, *pick);
    if (!bound_now) ui::wrapped_label("bind-error", i18n::t(bound_now.error()), ui::kStatusError);
    return bound_now.ok();
}

// One bone of a skinned part: its joint chooser and, once linked, the offset.
void link_row(equipment::Preset& preset, std::size_t part, Sex sex, const preview::PreviewCharacter& body,
              const body_names::BodyNames& names, std::size_t bone, std::optional<std::string>& error) {
    ui::Scope row_key = ui::keyed(bone);
    equipment::Attachment& attachment = preset.attachments[part];

    // The current choice: a joint this body has, else "follows parent"
    std::optional<std::size_t> current;
    if (const equipment_rig::BoneLink* link = link_of(attachment, sex, bone); link != nullptr)
        current = joint_with_path(names.rig.paths, link->target);

    // The bone's name and its joint chooser
    std::optional<std::size_t> chosen = current;
    {
        ui::Scope line = ui::row("choice");
        const std::vector<equipment_rig::EquipBone>& bones = attachment.skeleton->bones;
        ui::line_label("bone", bone < bones.size() ? std::string_view(bones[bone].name) : std::string_view());
        ui::same_line();
        const std::string_view follows = i18n::t("volgt ouder");
        const bool named = current && *current < names.joint_labels.size();
        const std::string_view preview = named ? std::string_view(names.joint_labels[*current]) : follows;
        ui::next_width(-1);
        if (ui::Scope list = ui::combo(fmt::format("link-{}-{}", part, bone), preview)) {
            if (ui::selectable("follows", follows, !current, true)) chosen = std::nullopt;
            ui::visible_rows(names.joint_labels.size(), ui::text_row_height(), [&](std::size_t j) {
                ui::Scope item = ui::keyed(j);
                if (ui::selectable("joint", names.joint_labels[j], current == j, true)) chosen = j;
            });
        }
    }

    // A new joint links the bone; "follows parent" removes a link to this body
    const bool to_joint = chosen.has_value() && chosen != current;
    const bool to_parent = !chosen.has_value() && current.has_value();
    if (to_joint || to_parent) {
        const Status linked = equipment_rig::set_link(preset, part, sex, body, bone, chosen);
        if (!linked) error = linked.error();
    }

    // The offset of the bone's link, edited in place
    equipment_rig::BoneLink* link = link_of(preset.attachments[part], sex, bone);
    if (link == nullptr) return;
    ui::Scope offsets = ui::row("offset");
    ui::label("position", i18n::t("Positie"));
    static constexpr const char* kAxes[3] = {"tx", "ty", "tz"};
    static constexpr const char* kTurns[3] = {"rx", "ry", "rz"};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        ui::same_line();
        ui::next_width(56);
        ui::drag_float(kAxes[axis], link->translation[axis], 0.005f, -1000.0f, 1000.0f);
    }
    ui::same_line();
    ui::label("rotation", i18n::t("Rotatie°"));
    for (std::size_t axis = 0; axis < 3; ++axis) {
        ui::same_line();
        ui::next_width(56);
        ui::drag_float(kTurns[axis], link->rotation_deg[axis], 0.5f, -3600.0f, 3600.0f, "%.1f");
    }
}

// A skinned part: a joint chooser and an offset per bone of its skeleton.
void skinned_section(equipment::Preset& preset, std::size_t part, Sex sex, const preview::PreviewCharacter* body,
                     const body_names::BodyNames* names, std::optional<std::string>& error, float keep_below) {
    if (body == nullptr || names == nullptr || is_static(*body)) {
        ui::wrapped_label("need-body", i18n::t(kNeedSkinnedBody), ui::kStatusError);
        return;
    }

    // How linking works, and that at least one link is needed
    ui::wrapped_label("links-help",
                      i18n::t("Botkoppeling: kies per equipmentbot een karakterbot (minstens één). Niet-gekoppelde "
                              "botten volgen hun dichtstbijzijnde gekoppelde ouder."));
    if (preset.attachments[part].bone_links[index(sex)].empty())
        ui::wrapped_label("no-links", i18n::t("Koppel minstens één equipmentbot."), ui::kStatusError);

    // Links by matching bone names
    if (ui::button("auto-link", i18n::t("Automatisch invullen op naam"))) {
        const Result<std::size_t> linked = equipment_rig::auto_link(preset, part, sex, *body);
        if (!linked) error = linked.error();
    }

    // One row per bone of the part's skeleton, in a scroll area that stops
    // where the room kept below begins: the wheel over the list scrolls only
    // the list, so what follows must be in view beside it. The bone count is
    // taken first, as a row may change the preset
    const std::size_t bones = preset.attachments[part].skeleton->bones.size();
    const float room = ui::free_rect().height - keep_below;
    ui::Scope area =
        ui::scroll_area("bone-links", std::clamp(room, kMinLinksRows * ui::button_row_height(), kMaxLinksHeight));
    for (std::size_t b = 0; b < bones; ++b) link_row(preset, part, sex, *body, *names, b, error);
}

}  // namespace

bool binding_section(equipment::Preset& preset, std::size_t part, Sex sex, const preview::PreviewCharacter* body,
                     const body_names::BodyNames* names, std::optional<std::string>& error, float keep_below) {
    if (part >= preset.attachments.size()) return false;
    ui::Scope section = ui::keyed("binding");
    if (!preset.attachments[part].skeleton) return rigid_section(preset, part, sex, body, names);
    skinned_section(preset, part, sex, body, names, error, keep_below);
    return false;
}

namespace bone_tree {

void node(TreeFrame& tree, std::size_t node, std::size_t depth) {
    if (depth > kMaxDepth || node >= tree.names.node_labels.size()) return;
    const std::optional<std::size_t> joint = tree.names.joints[node];
    const std::string& label = tree.names.node_labels[node];
    const std::vector<std::string>& paths = tree.names.rig.paths;

    // The row that binds the part to this joint
    const auto joint_row = [&] {
        if (!joint || *joint >= paths.size()) return;
        const bool selected = tree.bound && *tree.bound == paths[*joint];
        if (ui::selectable(fmt::format("joint-{}", node), i18n::t("Koppel {}", text::Name{label}), selected, true))
            tree.pick = *joint;
    };

    const std::vector<std::size_t>& children = tree.names.children[node];
    if (children.empty()) {
        joint_row();
        return;
    }
    ui::TreeNodeOptions options;
    options.default_open = depth <= 1;
    if (ui::Scope header = ui::tree_node(fmt::format("node-{}", node), i18n::t(label), options)) {
        joint_row();
        for (std::size_t child : children) bone_tree::node(tree, child, depth + 1);
    }
}

}  // namespace bone_tree
}  // namespace vtr::editor
