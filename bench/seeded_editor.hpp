// The editor as the screen benchmarks drive it: frames drawn by
// EditorApp::update through the headless widget harness, on the seeded test
// project (two GLB bodies) once `open` has put it in place.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/dialogs.hpp"
#include "app/editor.hpp"
#include "app/session.hpp"
#include "character/equipment.hpp"
#include "character/preview.hpp"
#include "support/testdata.hpp"
#include "support/ui_harness.hpp"

namespace vtr::bench {

struct SeededEditor {
    vtr::testing::TempDir dir;
    editor::EditorApp app{std::make_unique<dialogs::SystemDialogs>()};
    vtr::testing::UiHarness ui{[this](ui::WindowFrame& frame) { app.update(frame); }};
    std::string error;  // why the project or its bodies did not load; empty when they did

    // Creates and opens the seeded project and loads both bodies.
    bool open() {
        auto opened = session::create_seeded_project_named(dir.path(), "Test");
        if (!opened) {
            error = opened.error().text();
            return false;
        }
        app.session.install_loaded(std::move(*opened));
        app.sync_fields();
        if (Status loaded = app.reload_bodies(); !loaded) {
            error = loaded.error();
            return false;
        }
        if (!app.bodies[0] || !app.bodies[1]) error = "the seeded bodies did not load";
        return error.empty();
    }
};

// Adds an equipment item with one part, bound to the rig of the body of
// `sex`, and shows its configuration: a rigid part hung on the last joint,
// or a skinned part of four bones named like the body's joints, the first
// linked.
inline void show_equipment_item(editor::EditorApp& app, Sex sex, bool skinned) {
    const std::size_t s = sex == Sex::Male ? 0 : 1;
    const preview::PreviewCharacter& body = *app.bodies[s];
    const std::size_t index = app.session.add_equipment();
    equipment::Preset& preset = *app.session.equipment[index].preset;
    preset.rigs[s] = equipment::RigSignature::of(body);
    equipment::Attachment part;
    part.label = "cape";
    if (skinned) {
        equipment_rig::Skeleton& skeleton = part.skeleton.emplace();
        for (std::size_t b = 0; b < 4; ++b)
            skeleton.bones.push_back({body.joint_names[b % body.joint_names.size()], std::nullopt, preview::kIdentity});
        part.bone_links[s].push_back({0, preset.rigs[s]->paths[0]});
    } else {
        part.bones[s] = preset.rigs[s]->paths.back();
    }
    preset.attachments.push_back(part);
    app.session.equipment_sex = sex;
    app.session.screen = session::Screen{session::Screen::EquipmentConfig, index};
}

// Gives `body` `clips` clips (copies of its first) and `bones` bones, or its
// own when it has more: its own, then helper bones hung under them that no
// vertex follows, as a tool's rig has. Clip c is named clip_name(c), bone j
// bone_name(j). Returns how many bones it has.
template <class ClipName, class BoneName>
std::size_t rename_body(preview::PreviewCharacter& body, std::size_t clips, std::size_t bones, ClipName&& clip_name,
                        BoneName&& bone_name) {
    const std::size_t own = body.joints.size();
    while (body.joints.size() < bones) {
        const std::size_t parent = body.joints[body.joints.size() % own];
        body.nodes.push_back(preview::SceneNode{parent, {}, {0, 0, 0, 1}, {0, 0.05f, 0}, {1, 1, 1}});
        body.joints.push_back(body.nodes.size() - 1);
        body.joint_names.emplace_back();
        body.inverse_binds.push_back(preview::kIdentity);
    }
    const preview::PreviewClip model = body.clips.at(0);
    body.clips.clear();
    for (std::size_t c = 0; c < clips; ++c) {
        body.clips.push_back(model);
        body.clips.back().name = clip_name(c);
    }
    for (std::size_t j = 0; j < body.joints.size(); ++j) {
        body.joint_names[j] = bone_name(j);
        body.nodes[body.joints[j]].name = body.joint_names[j];
    }
    return body.joints.size();
}

}  // namespace vtr::bench
