// The equipment list and configuration screens in headless frames of the
// whole editor, on the seeded test project.
#include <gtest/gtest.h>

#include <imgui.h>

#include "app/i18n.hpp"
#include "character/equipment_rig.hpp"
#include "character/gltf_fixture.hpp"
#include "editor_fixture.hpp"

namespace vtr::editor::test {
namespace {

class EquipmentScreens : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::LANG = 0;
        install_seeded(h.app, dir.path());
    }

    // Shows the equipment list for `sex`.
    void show_list(std::optional<Sex> sex) {
        h.app.session.equipment_sex = sex;
        h.app.session.screen = Screen{Screen::EquipmentList, 0};
        h.frame();
        h.frame();  // the list's scroll area takes its height from the frame before
    }

    // Shows the configuration of item `index` for the female body.
    void configure(std::size_t index) {
        h.app.session.equipment_sex = Sex::Female;
        h.app.session.screen = Screen{Screen::EquipmentConfig, index};
        h.frame();
        h.frame();
    }

    session::EquipmentItem& item(std::size_t index) { return h.app.session.equipment[index]; }

    // A preset item with `parts` rigid parts labelled "p0", "p1", ...
    void add_preset_item(std::size_t parts) {
        const std::size_t index = h.app.session.add_equipment();
        for (std::size_t p = 0; p < parts; ++p) {
            equipment::Attachment part;
            part.label = fmt::format("p{}", p);
            item(index).preset->attachments.push_back(part);
        }
    }

    bool shown(std::string_view text) const { return h.ui.find(text) != nullptr; }

    testing::TempDir dir;
    EditorHarness h;
};

TEST_F(EquipmentScreens, ListHeadingRowsAndTheWayBack) {
    h.app.session.equipment.push_back({"hair", "hair.obj", std::nullopt, std::nullopt, std::nullopt});
    h.app.session.equipment.push_back({"cape", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    for (const auto& [sex, heading] :
         std::vector<std::pair<std::optional<Sex>, std::string>>{{Sex::Male, "Bodies → Male → Equipment"},
                                                                 {Sex::Female, "Bodies → Female → Equipment"},
                                                                 {std::nullopt, "Bodies → Body → Equipment"}}) {
        show_list(sex);
        EXPECT_TRUE(shown(heading)) << heading;
    }
    EXPECT_TRUE(shown("hair  hair.obj"));
    EXPECT_TRUE(shown("cape"));

    ASSERT_TRUE(h.ui.click("cape"));
    h.frame();
    EXPECT_EQ(h.app.session.screen, (Screen{Screen::EquipmentConfig, 1}));

    show_list(Sex::Female);
    ASSERT_TRUE(h.ui.click("Back to body"));
    EXPECT_EQ(h.app.session.screen, (Screen{Screen::BodyDetail, 1}));
    show_list(std::nullopt);
    ASSERT_TRUE(h.ui.click("Back to body"));
    EXPECT_EQ(h.app.session.screen, (Screen{Screen::ProjectHome, 0}));
}

TEST_F(EquipmentScreens, NewItemsStopAtTheProjectLimit) {
    h.app.session.add_equipment();
    show_list(Sex::Male);
    h.app.selected_part = 5;
    ASSERT_TRUE(h.ui.click("New"));
    ASSERT_EQ(h.app.session.equipment.size(), 2u);
    EXPECT_EQ(item(1).name, "nieuw-2");
    EXPECT_EQ(h.app.selected_part, 0u);
    EXPECT_EQ(h.app.session.screen, (Screen{Screen::EquipmentConfig, 1}));

    while (h.app.session.equipment.size() < 63) h.app.session.add_equipment();
    show_list(Sex::Male);
    EXPECT_TRUE(h.ui.find("New")->enabled);
    EXPECT_TRUE(h.ui.find("Import preset")->enabled);
    ASSERT_TRUE(h.ui.click("New"));
    EXPECT_EQ(h.app.session.equipment.size(), 64u);
    show_list(Sex::Male);
    EXPECT_FALSE(h.ui.find("New")->enabled);
    EXPECT_FALSE(h.ui.find("Import preset")->enabled);
}

TEST_F(EquipmentScreens, NameWarnings) {
    add_preset_item(0);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"body", true}, {"", true}, {std::string(65, 'a'), true}, {"Hat", true}, {"my hat", true},
        {"hat_2-b", false}, {std::string(64, 'z'), false}, {"bodysuit", false},
    };
    for (const auto& [name, warns] : cases) {
        item(0).name = name;
        configure(0);
        EXPECT_EQ(shown("Invalid name; 'body' is reserved."), warns) << name;
    }
}

TEST_F(EquipmentScreens, SexesAndProvenanceWarn) {
    add_preset_item(0);
    configure(0);
    EXPECT_FALSE(shown("Choose at least one sex."));
    item(0).preset->applies = {false, false};
    h.frame();
    EXPECT_TRUE(shown("Choose at least one sex."));
    ASSERT_TRUE(h.ui.click("equipment-config-side/config/applies/female"));
    EXPECT_TRUE(item(0).preset->applies[1]);
    EXPECT_FALSE(shown("Choose at least one sex."));

    // 2,048 two-byte characters are 4,096 bytes; one byte more is too long.
    std::string text;
    for (int i = 0; i < 2048; ++i) text += "é";
    ASSERT_TRUE(h.ui.type_into("provenance", text));
    h.frame();
    EXPECT_EQ(item(0).preset->provenance.size(), 4096u);
    EXPECT_FALSE(shown("Provenance/licence is too long."));
    ASSERT_TRUE(h.ui.type_into("provenance", text + "a"));
    h.frame();
    EXPECT_EQ(item(0).preset->provenance.size(), 4097u);
    EXPECT_TRUE(shown("Provenance/licence is too long."));

    // A pasted text stops at 4,096 characters.
    ASSERT_TRUE(h.ui.type_into("provenance", ""));
    ImGui::SetClipboardText(std::string(5000, 'x').c_str());
    ImGui::GetIO().KeyCtrl = true;
    ImGui::GetIO().KeysDown[ImGuiKey_V] = true;
    h.frame();
    ImGui::GetIO().KeysDown[ImGuiKey_V] = false;
    ImGui::GetIO().KeyCtrl = false;
    h.frame();
    EXPECT_EQ(item(0).preset->provenance, std::string(4096, 'x'));
}

TEST_F(EquipmentScreens, SelectedPartIsKeptWithinTheParts) {
    add_preset_item(2);
    h.app.selected_part = 3;
    configure(0);
    EXPECT_EQ(h.app.selected_part, 1u);
    EXPECT_EQ(h.ui.find("equipment-config-side/config/part")->text, "p1");

    // Removing part 0 of three keeps the first place; removing the last part
    // leaves no part section.
    add_preset_item(3);
    h.app.selected_part = 0;
    configure(1);
    ASSERT_TRUE(h.ui.click("Remove part"));
    h.frame();
    EXPECT_EQ(item(1).preset->attachments.size(), 2u);
    EXPECT_EQ(h.app.selected_part, 0u);
    EXPECT_EQ(h.ui.find("equipment-config-side/config/part")->text, "p1");

    configure(0);
    h.app.selected_part = 1;
    ASSERT_TRUE(h.ui.click("Remove part"));
    ASSERT_TRUE(h.ui.click("Remove part"));
    h.frame();
    EXPECT_TRUE(item(0).preset->attachments.empty());
    EXPECT_EQ(h.app.selected_part, 0u);
    EXPECT_FALSE(shown("Remove part"));
}

// "Remove part" of a skinned part added to an item as a user adds it: the
// list names the item by the part it keeps at once, as it does once the item
// is read again, and the status says which part went instead of how the
// removed one was added.
TEST_F(EquipmentScreens, RemovingAPartShowsTheItemsPartsAtOnce) {
    add_preset_item(0);
    item(0).name = "hat";
    testing::write_file(dir / "cube.obj", "v 0 0 0\nv 0.1 0 0\nv 0 0.1 0\nf 1 2 3\n");
    testing::write_file(dir / "suit_skinned.glb", testing::skinned_strip().glb());
    configure(0);
    for (const char* file : {"cube.obj", "suit_skinned.glb"}) {
        h.picker.answer(std::optional<std::filesystem::path>(dir / file));
        ASSERT_TRUE(h.ui.click("Add part (OBJ/FBX/glTF)"));
        h.settle_dialog();
        ASSERT_TRUE(h.app.session.status_ok) << h.app.session.status;
    }
    ASSERT_EQ(item(0).preset->attachments.size(), 2u);
    ASSERT_TRUE(item(0).preset->attachments[1].skeleton);
    EXPECT_EQ(h.app.selected_part, 1u);

    h.frame();
    ASSERT_TRUE(h.ui.click("Remove part"));
    h.frame();
    ASSERT_EQ(item(0).preset->attachments.size(), 1u);
    EXPECT_EQ(h.ui.find("equipment-config-side/config/part")->text, "cube.obj");
    EXPECT_EQ(h.app.session.status, "Onderdeel suit_skinned.glb verwijderd.");
    EXPECT_TRUE(h.app.session.status_ok);
    EXPECT_TRUE(shown("Part suit_skinned.glb removed."));
    show_list(Sex::Female);
    EXPECT_TRUE(shown("hat  cube.obj"));
    EXPECT_FALSE(shown("hat  suit_skinned.glb"));

    // The last part gone, the item is listed by its name alone.
    configure(0);
    ASSERT_TRUE(h.ui.click("Remove part"));
    EXPECT_EQ(h.app.session.status, "Onderdeel cube.obj verwijderd.");
    show_list(Sex::Female);
    EXPECT_TRUE(shown("hat"));
}

// In the 1100x720 window the buttons under a skinned part's bone links
// ("Remove part", "Remove equipment definition") are in view without
// scrolling, for a part of many bones alone and as the second of two: the
// links list gives up height instead of pushing them out of the panel.
TEST_F(EquipmentScreens, ThePartButtonsStayInViewBelowManyBoneLinks) {
    equipment::Attachment part;
    part.label = "suit_skinned.glb";
    equipment_rig::Skeleton& skeleton = part.skeleton.emplace();
    for (std::size_t b = 0; b < 40; ++b)
        skeleton.bones.push_back(
            {fmt::format("bone{}", b), b == 0 ? std::nullopt : std::optional(b - 1), preview::kIdentity});
    h.ui.set_display({1100, 720});
    for (const std::size_t parts : {1u, 2u}) {
        SCOPED_TRACE(parts);
        add_preset_item(0);
        const std::size_t index = h.app.session.equipment.size() - 1;
        item(index).preset->attachments.assign(parts, part);
        h.app.selected_part = parts - 1;
        configure(index);
        const ui::WidgetRecord* panel = h.ui.find("equipment-config-side/config");
        const ui::WidgetRecord* links = h.ui.find("equipment-config-side/config/binding/bone-links");
        ASSERT_TRUE(panel && links);
        EXPECT_GE(links->rect.height, 3 * ui::button_row_height()) << "the list keeps a few rows";
        for (const char* button : {"Remove part", "Remove equipment definition"}) {
            const ui::WidgetRecord* w = h.ui.find(button);
            ASSERT_NE(w, nullptr) << button;
            EXPECT_GE(w->rect.y, links->rect.y + links->rect.height) << button;
            EXPECT_LE(w->rect.y + w->rect.height, panel->rect.y + panel->rect.height) << button;
        }
    }
}

TEST_F(EquipmentScreens, PickingAJointAnswersTheRequestToChooseIt) {
    add_preset_item(1);
    h.app.session.ok("Onderdeel inclusief materiaal en textures ingesloten. Kies het doelbot.");
    configure(0);
    ASSERT_TRUE(h.ui.click("Skeleton / bones"));
    h.frame();
    std::string joint_row;
    for (const ui::WidgetRecord& w : ui::registry())
        if (joint_row.empty() && w.text.starts_with("Link ")) joint_row = w.id;
    ASSERT_FALSE(joint_row.empty()) << "no joint row in the tree";
    ASSERT_TRUE(h.ui.click(joint_row));
    EXPECT_TRUE(item(0).preset->attachments[0].bones[1].has_value());
    EXPECT_EQ(h.app.session.status, "Onderdeel aan het gekozen bot gekoppeld.");
    EXPECT_TRUE(h.app.session.status_ok);
}

TEST_F(EquipmentScreens, LegacyItemShowsOnlyItsNameAndRemoval) {
    h.app.session.equipment.push_back({"oldcape", "cape.obj", std::nullopt, std::nullopt, std::string("kapot")});
    configure(0);
    EXPECT_TRUE(shown("oldcape"));
    EXPECT_TRUE(shown("kapot"));
    EXPECT_TRUE(shown("Add part (OBJ/FBX/glTF)"));
    EXPECT_TRUE(shown("Remove equipment definition"));
    EXPECT_FALSE(shown("Valid for:"));
    EXPECT_FALSE(shown("Gloss strength"));
    ASSERT_TRUE(h.ui.click("Remove equipment definition"));
    EXPECT_TRUE(h.app.session.equipment.empty());
    EXPECT_EQ(h.app.session.screen, (Screen{Screen::EquipmentList, 0}));
}

TEST_F(EquipmentScreens, StaticBodyCannotRenderEquipment) {
    add_preset_item(1);
    preview::PreviewCharacter flat = *h.app.bodies[1];
    flat.rig.form = preview::BodyRig::Static{"OBJ", "OBJ-lichamen hebben geen skelet"};
    h.app.bodies[1] = flat;
    configure(0);
    const ui::WidgetRecord* render = h.ui.find("Render equipment · all angles");
    ASSERT_NE(render, nullptr);
    EXPECT_FALSE(render->enabled);
    EXPECT_EQ(render->hover, "Not available: static body without skeleton (no bone to attach to)");
    const ui::WidgetRecord* notice =
        h.ui.find("OBJ-lichamen hebben geen skelet. Linking and rendering equipment is not available for this body.");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->color, (ui::Color{230, 190, 90, 255}));

    h.app.bodies[1] = flat;
    h.app.bodies[1]->rig.form = preview::BodyRig::Skinned{};
    h.frame();
    EXPECT_TRUE(h.ui.find("Render equipment · all angles")->enabled);
}

// A link that fails, by name or picked from a bone's list, becomes the
// item's error: here a body lists one joint name more than it has joints.
TEST_F(EquipmentScreens, LinkFailuresBecomeTheItemsError) {
    preview::PreviewCharacter odd = *h.app.bodies[1];
    const std::size_t ghost = odd.joint_names.size();
    odd.joint_names.push_back("ghost");
    h.app.bodies[1] = odd;
    for (const bool by_name : {true, false}) {
        SCOPED_TRACE(by_name ? "auto-fill" : "picked");
        add_preset_item(0);
        const std::size_t index = h.app.session.equipment.size() - 1;
        equipment::Attachment part;
        part.label = "cape";
        part.skeleton.emplace().bones.push_back({"ghost", std::nullopt, preview::kIdentity});
        item(index).preset->attachments = {part};
        configure(index);
        ASSERT_FALSE(item(index).error.has_value());
        if (by_name) {
            ASSERT_TRUE(h.ui.click("Auto-fill by name"));
        } else {
            ASSERT_TRUE(h.ui.click("link-0-0"));
            h.frame();  // a new list is placed in its second frame
            ASSERT_TRUE(h.ui.scroll("link-0-0/0/joint", -100));  // the last entry, at the list's end
            ASSERT_TRUE(h.ui.click(fmt::format("link-0-0/{}/joint", ghost)));
        }
        EXPECT_EQ(item(index).error, "dit bot bestaat niet");
        EXPECT_TRUE(item(index).preset->attachments[0].bone_links[1].empty());
    }
}

// A model's names broken over lines, each shown on one line: the live view's
// clip buttons, the bone tree's headers and joint rows, a skinned part's bone
// and its joint chooser.
TEST_F(EquipmentScreens, NamesWithLineBreaksStayOnOneLine) {
    preview::PreviewCharacter broken = *h.app.bodies[1];
    ASSERT_FALSE(broken.clips.empty());
    for (std::size_t j = 0; j < broken.joints.size(); ++j) {
        std::string& name = broken.nodes[broken.joints[j]].name;
        name += "\r\nend";
        broken.joint_names[j] = name;
    }
    broken.clips[0].name = "walk\nfast\n\ncycle";
    h.app.bodies[1] = broken;
    h.app.names_changed();
    const auto one_line = [](const ui::WidgetRecord& w) {
        EXPECT_EQ(w.text.find_first_of("\r\n"), std::string::npos) << w.id;
        EXPECT_LT(w.rect.height, 2 * ui::kBodySize) << w.id << " is more than one line high";
    };
    const auto shown_with = [](std::string_view part, ui::WidgetKind kind) {
        std::vector<const ui::WidgetRecord*> found;
        for (const ui::WidgetRecord& w : ui::registry())
            if (w.kind == kind && w.text.find(part) != std::string::npos) found.push_back(&w);
        return found;
    };

    // A rigid part: the clip button and the open bone tree
    add_preset_item(1);
    configure(0);
    const ui::WidgetRecord* clip = h.ui.find("walk↵fast↵↵cycle");
    ASSERT_NE(clip, nullptr);
    one_line(*clip);
    ASSERT_TRUE(h.ui.click("Skeleton / bones"));
    h.frame();
    for (const ui::WidgetKind kind : {ui::WidgetKind::TreeNode, ui::WidgetKind::Selectable}) {
        const std::vector<const ui::WidgetRecord*> rows = shown_with("↵end", kind);
        EXPECT_FALSE(rows.empty()) << static_cast<int>(kind);
        for (const ui::WidgetRecord* row : rows) one_line(*row);
    }

    // A skinned part: its bone's name and the joint it is linked to
    add_preset_item(0);
    equipment::Attachment part;
    part.label = "cape";
    part.skeleton.emplace().bones.push_back({"cape\nbone", std::nullopt, preview::kIdentity});
    item(1).preset->attachments = {part};
    ASSERT_TRUE(equipment_rig::set_link(*item(1).preset, 0, Sex::Female, broken, 0, 0));
    configure(1);
    const ui::WidgetRecord* bone = h.ui.find("cape↵bone");
    ASSERT_NE(bone, nullptr);
    one_line(*bone);
    const ui::WidgetRecord* chooser = h.ui.find("link-0-0");
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(chooser->text.ends_with("↵end")) << chooser->text;
    one_line(*chooser);
}

TEST_F(EquipmentScreens, ItemsCannotBeRemovedWhileABatchRuns) {
    add_preset_item(1);
    add_preset_item(1);
    configure(0);
    EXPECT_TRUE(h.ui.find("Remove equipment definition")->enabled);
    h.app.render_all = RenderAll{};
    h.frame();
    EXPECT_FALSE(h.ui.find("Remove equipment definition")->enabled);
    h.ui.click("Remove equipment definition");
    EXPECT_EQ(h.app.session.equipment.size(), 2u);
}

}  // namespace
}  // namespace vtr::editor::test
