// The binding section drawn in headless frames: a rigid part picked onto a
// joint of the body's tree, a skinned part's bones linked by name and one by
// one, and the warnings for missing, static and foreign rigs.
#include "app/bone_tree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/i18n.hpp"
#include "app/session.hpp"
#include "character/equipment_rig.hpp"
#include "support/testdata.hpp"
#include "support/ui_harness.hpp"

namespace vtr::editor {
namespace {

using testing::UiHarness;

// A skinned body whose nodes form the given parent list; every node is a
// skin joint named by `names` (empty: nameless).
preview::PreviewCharacter chain_body(const std::vector<std::optional<std::size_t>>& parents,
                                     const std::vector<std::string>& names) {
    // names is read at every index of parents, so it must be at least as long.
    preview::PreviewCharacter body;
    for (std::size_t n = 0; n < parents.size(); ++n) {
        preview::SceneNode node;
        node.parent = parents[n];
        node.name = names[n];
        body.nodes.push_back(node);
        // Node n is also joint n, so a test can use one number for both. The three joint lists
        // grow together, one entry per node, and must stay equally long.
        body.joints.push_back(n);
        body.joint_names.push_back(names[n]);
        body.inverse_binds.push_back(preview::kIdentity);
    }
    return body;
}

// The part has no skeleton, which is what makes it rigid: it hangs from a single joint.
// skinned_preset starts from this one and adds a skeleton.
equipment::Preset rigid_preset() {
    equipment::Preset preset;
    preset.name = "hat";
    preset.applies = {true, true};
    equipment::Attachment part;
    part.label = "hat.obj";
    preset.attachments.push_back(part);
    return preset;
}

// A skinned part whose bones carry the given names, each a child of the one before.
equipment::Preset skinned_preset(const std::vector<std::string>& bones) {
    equipment::Preset preset = rigid_preset();
    equipment_rig::Skeleton skeleton;
    // Bone 0 has no parent and bone b hangs from b - 1, so {"root", "tassel"} gives tassel the
    // parent 0.
    for (std::size_t b = 0; b < bones.size(); ++b)
        skeleton.bones.push_back({bones[b], b == 0 ? std::nullopt : std::optional<std::size_t>(b - 1), preview::kIdentity});
    preset.attachments[0].skeleton = skeleton;
    return preset;
}

// The default female body of a new project, loaded as the editor loads it.
const preview::PreviewCharacter& female_body() {
    // Loaded on first use and then shared by the tests in this program, hence the const reference.
    // The scratch folder goes out of scope with the lambda, so the body cannot depend on its files
    // afterwards.
    static const preview::PreviewCharacter body = [] {
        testing::TempDir dir;
        for (const session::SampleFile& file : session::default_body_samples())
            testing::write_file(dir / std::string(file.path),
                                std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
        auto loaded = preview::load_body_file(dir / "assets/body/female/female.gltf");
        // ASSERT would need a function that returns void, so the load is checked with EXPECT.
        EXPECT_TRUE(loaded.ok()) << loaded.error();
        return std::move(loaded).value();
    }();
    return body;
}

// Draws the section for part 0 of `preset` with the female sex each frame.
struct Section {
    // The preset is taken by value, so clicks change the section's own copy and a test can compare
    // it with the one it passed in. The body is only pointed to and has to outlive the section.
    Section(equipment::Preset p, const preview::PreviewCharacter* b) : preset(std::move(p)), body(b) {}
    equipment::Preset preset;
    const preview::PreviewCharacter* body = nullptr;
    std::optional<std::string> error;
    // Declared last because its callback uses the members above through this. For the same reason
    // a Section must stay where it was built: a copy or move would leave the callback pointing at
    // the old object.
    UiHarness ui{[this](ui::WindowFrame&) {
        ui::Scope panel = ui::central_panel("config");
        // The names are derived again in each frame, so a test may swap the body between frames
        // without the section drawing the old body's names. Without a body there are no names, and
        // the section gets a null pointer for both.
        const std::optional<body_names::BodyNames> names = body ? std::optional(body_names::of(*body)) : std::nullopt;
        binding_section(preset, 0, Sex::Female, body, names ? &*names : nullptr, error);
    }};
};

// Returns the first record whose id ends this way, or null. Because the end has to match, link-0-1
// finds the drop-down itself and not its entry link-0-1/follows. The pointer refers into the
// registry, so look the widget up again after a frame.
const ui::WidgetRecord* id_ending(std::string_view suffix) {
    for (const ui::WidgetRecord& w : ui::registry())
        if (w.id.ends_with(suffix)) return &w;
    return nullptr;
}

// Opens a closed tree header by clicking its arrow (a click on its text
// does not toggle it).
void open_header(UiHarness& ui, std::string_view text) {
    const ui::WidgetRecord* header = ui.find(text);
    // Leaves only this helper, not the test that called it, so callers check afterwards that the
    // rows they wanted have appeared.
    ASSERT_NE(header, nullptr) << text;
    // Eight points in from the left edge and halfway down the row, which is on the arrow.
    ui.set_pointer(header->rect.x + 8, header->rect.y + header->rect.height / 2);
    // The move, the press and the release each get a frame of their own, so that the interface
    // sees the pointer arrive and the button change state as separate steps.
    ui.frame();
    ui.set_button(true);
    ui.frame();
    ui.set_button(false);
    ui.frame();
}

// Picks `entry` (an id suffix inside the list) from the drop-down `combo`.
void pick(UiHarness& ui, std::string_view combo, std::string_view entry) {
    const ui::WidgetRecord* box = id_ending(combo);
    ASSERT_NE(box, nullptr) << combo;
    ASSERT_TRUE(ui.click(box->id));
    ui.frame();  // a new list is placed in its second frame
    // The entry exists only while the list is open, so it can be looked up no earlier than this.
    const ui::WidgetRecord* item = id_ending(entry);
    ASSERT_NE(item, nullptr) << entry;
    ASSERT_TRUE(ui.click(item->id));
}

class BindingSection : public ::testing::Test {
protected:
    // The tests look widgets up by their English text, and the language is a global that another
    // test may have changed.
    void SetUp() override { i18n::LANG = 0; }
};

// The section is drawn for the female sex, whose binding is kept at index 1 of bones and rigs;
// index 0 belongs to the other sex and must stay empty.
TEST_F(BindingSection, RigidPartIsBoundByClickingAJointOfTheTree) {
    Section s{rigid_preset(), &female_body()};
    s.ui.frame();
    EXPECT_NE(s.ui.find("Bone: not linked yet"), nullptr);
    EXPECT_NE(s.ui.find("Rig binding missing or different; select a bone."), nullptr);
    EXPECT_EQ(s.ui.find("Link head"), nullptr) << "the skeleton header is closed at first";

    ASSERT_TRUE(s.ui.click("Skeleton / bones"));
    // The row of a joint is drawn only when the headers above it are open. The topmost levels
    // start open; chest and neck have to be opened in this order, because neck is not drawn before
    // chest is open.
    open_header(s.ui, "chest");
    open_header(s.ui, "neck");
    ASSERT_NE(s.ui.find("Link head"), nullptr);
    EXPECT_FALSE(s.ui.find("Link head")->selected);

    ASSERT_TRUE(s.ui.click("Link head"));
    // The click changes the preset; the extra frame draws the section again from the changed
    // preset, which is what the texts below are read from.
    s.ui.frame();
    const std::optional<std::string>& bound = s.preset.attachments[0].bones[1];
    ASSERT_TRUE(bound.has_value());
    // A joint is stored as a path whose parts are a name with an index in brackets, so the last
    // part has the form head[n].
    EXPECT_TRUE(bound->ends_with("]") && bound->find("head[") != std::string::npos) << *bound;
    EXPECT_NE(s.ui.find("Bone: " + *bound), nullptr);
    EXPECT_EQ(s.ui.find("Rig binding missing or different; select a bone."), nullptr);
    EXPECT_TRUE(s.ui.find("Link head")->selected);
    EXPECT_FALSE(s.preset.attachments[0].bones[0].has_value()) << "the other sex is left alone";

    // Clicking the bound joint again binds again and keeps it selected.
    s.preset.rigs[1].reset();
    s.ui.frame();  // the rig warning is back and moves the rows down
    ASSERT_TRUE(s.ui.click("Link head"));
    s.ui.frame();
    EXPECT_TRUE(s.preset.rigs[1].has_value());
    EXPECT_TRUE(s.ui.find("Link head")->selected);
    EXPECT_FALSE(s.error.has_value());
}

TEST_F(BindingSection, WarningsForMissingAndStaticBodies) {
    preview::PreviewCharacter static_body;
    // The second text is the reason why there is no skeleton; the section puts it in front of its
    // own note, as checked at the end of this test.
    static_body.rig.form = preview::BodyRig::Static{"OBJ", "OBJ-lichamen hebben geen skelet"};
    const std::string need = "Open a skinned glTF/GLB or FBX body for this rig binding.";
    struct Case {
        const char* name;
        equipment::Preset preset;
        const preview::PreviewCharacter* body;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    };
    // All three cases show the prompt to open a skinned body, but a rigid part still shows its
    // binding line above it, while a skinned part gets no button for filling in links.
    const std::vector<Case> cases = {
        {"rigid, no body", rigid_preset(), nullptr, {"Bone: not linked yet"}, {"Skeleton / bones"}},
        {"skinned, no body", skinned_preset({"root"}), nullptr, {}, {"Auto-fill by name"}},
        {"skinned, static body", skinned_preset({"root"}), &static_body, {}, {"Auto-fill by name"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh section for each case, so no header stays open from the case before.
        Section s{c.preset, c.body};
        s.ui.frame();
        EXPECT_NE(s.ui.find(need), nullptr);
        for (const std::string& text : c.shown) EXPECT_NE(s.ui.find(text), nullptr) << text;
        for (const std::string& text : c.absent) EXPECT_EQ(s.ui.find(text), nullptr) << text;
    }

    // A rigid part on a static body: a closed, disabled header and the body's note.
    Section s{rigid_preset(), &static_body};
    s.ui.frame();
    const ui::WidgetRecord* header = s.ui.find("Skeleton / bones");
    ASSERT_NE(header, nullptr);
    EXPECT_FALSE(header->enabled);
    EXPECT_FALSE(header->selected);
    // The result of the click is not checked, because a disabled header has nothing to react. What
    // counts is that the tree stays closed, so its text for an empty skeleton does not appear.
    s.ui.click("Skeleton / bones");
    EXPECT_EQ(s.ui.find("No bones"), nullptr);
    const ui::WidgetRecord* note = s.ui.find(
        "OBJ-lichamen hebben geen skelet. Bone linking is not available; choose a skinned glTF/GLB or FBX body.");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->color, ui::kStatusError);
    // The body's own note replaces the general prompt; the two are not shown together.
    EXPECT_EQ(s.ui.find(need), nullptr);
}

// The interface remembers whether a header is open. Opening it on the skinned body must not carry
// over to the disabled header of a static body, which the user would have no way to close.
TEST_F(BindingSection, AStaticBodysHeaderKeepsItsOwnClosedState) {
    preview::PreviewCharacter static_body;
    static_body.rig.form = preview::BodyRig::Static{"OBJ", "OBJ-lichamen hebben geen skelet"};
    Section s{rigid_preset(), &female_body()};
    s.ui.frame();
    ASSERT_TRUE(s.ui.click("Skeleton / bones"));
    s.ui.frame();
    ASSERT_TRUE(s.ui.find("Skeleton / bones")->selected) << "open on the skinned body";

    // Swaps the body under the same harness, so the remembered state is still there; a new section
    // would start closed and prove nothing.
    s.body = &static_body;
    s.ui.frames(2);
    const ui::WidgetRecord* header = s.ui.find("Skeleton / bones");
    ASSERT_NE(header, nullptr);
    EXPECT_FALSE(header->enabled);
    EXPECT_FALSE(header->selected);
    EXPECT_EQ(s.ui.find("No bones"), nullptr);
}

TEST_F(BindingSection, TheBoundJointsPathIsCutToThePanelAndReadWholeOnHover) {
    const preview::PreviewCharacter& body = female_body();
    const std::vector<std::string> paths = equipment::joint_paths(body);
    // The joint with the longest path text, not necessarily the one with the most ancestors, since
    // the width of the line is what matters here. The first one wins a tie.
    std::size_t deepest = 0;
    for (std::size_t j = 0; j < paths.size(); ++j)
        if (paths[j].size() > paths[deepest].size()) deepest = j;
    equipment::Preset preset = rigid_preset();
    // Binds directly instead of through clicks, as only the drawn line is under test.
    ASSERT_TRUE(preset.bind(Sex::Female, body, 0, deepest));

    // Narrow enough to cut the longest path; the check for the ellipsis fails if a wider panel or
    // a shorter path lets it fit.
    constexpr float kPanelWidth = 330;
    std::optional<std::string> error;
    const body_names::BodyNames names = body_names::of(body);
    UiHarness ui{[&](ui::WindowFrame&) {
        {
            ui::Scope panel = ui::side_panel("config", kPanelWidth, false);
            binding_section(preset, 0, Sex::Female, &body, &names, error);
        }
        ui::Scope rest = ui::central_panel("rest");
    }};
    ui.frames(2);
    const ui::WidgetRecord* line = ui.find("bound");
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->text.starts_with("Bone: ")) << line->text;
    EXPECT_TRUE(line->text.ends_with("…")) << "cut, as the path is wider than the panel: " << line->text;
    // The hover text has to hold the whole path, as the cut line no longer shows which joint is
    // meant.
    EXPECT_EQ(line->hover, "Bone: " + paths[deepest]);
    EXPECT_LE(line->rect.x + line->rect.width, kPanelWidth);
    // Less than twice the text size rules out a path wrapped onto a second line.
    EXPECT_LT(line->rect.height, 2 * ui::kBodySize) << "one line";
}

TEST_F(BindingSection, NamelessAndRepeatedJointsKeepTheirOwnRows) {
    // root ─ "" (node 1) ─ "arm" (node 2); root ─ "arm" (node 3)
    const preview::PreviewCharacter body = chain_body({std::nullopt, 0, 1, 0}, {"root", "", "arm", "arm"});
    Section s{rigid_preset(), &body};
    s.ui.frame();
    s.ui.click("Skeleton / bones");
    s.ui.frame();
    // A joint without a name is labelled by its node number, so it can still be linked.
    EXPECT_NE(s.ui.find("Link node-1"), nullptr);
    EXPECT_EQ(s.ui.count("Link arm"), 2);
    // Both rows read "Link arm", so the text cannot tell them apart; the id carries the joint
    // number and can.
    const ui::WidgetRecord* second = id_ending("joint-3");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(s.ui.click(second->id));
    s.ui.frame();
    // Index 3 fits both the row and the path because chain_body gives node and joint the same
    // number. The stored path also has to differ from that of joint 2, or both rows would show as
    // selected.
    EXPECT_EQ(s.preset.attachments[0].bones[1], equipment::joint_paths(body)[3]);
    EXPECT_TRUE(id_ending("joint-3")->selected);
    EXPECT_FALSE(id_ending("joint-2")->selected);
}

TEST_F(BindingSection, DeepHierarchyStopsAtDepth64) {
    std::vector<std::optional<std::size_t>> parents{std::nullopt};
    std::vector<std::string> names{"j0"};
    // Starts at 1 because the root is already in both lists. The result is one chain, j0 to j69,
    // in which only j69 has no children.
    for (std::size_t n = 1; n < 70; ++n) {
        parents.push_back(n - 1);
        names.push_back(fmt::format("j{}", n));
    }
    const preview::PreviewCharacter body = chain_body(parents, names);
    const body_names::BodyNames shown = body_names::of(body);
    // The walk from the root opens depths 0 and 1 only; the bound is checked
    // by starting the walk on the chain's leaf at the depth it would have.
    struct Case {
        std::size_t node;
        std::size_t depth;
        std::vector<const char*> shown;
        std::vector<const char*> absent;
    };
    // In the first case j2 appears as a closed header, so its link row and j3 stay hidden. For the
    // other three, 64 is the last depth that is drawn: the leaf j69 shows at 64 and disappears at
    // 65. Node 68 has a child and would draw a header, so it checks that the limit holds for
    // headers as well as leaves.
    const std::vector<Case> cases = {
        {0, 0, {"j0", "Link j0", "j1", "Link j1", "j2"}, {"Link j2", "j3"}},
        {69, 64, {"Link j69"}, {}},
        {69, 65, {}, {"Link j69"}},
        {68, 65, {}, {"j68", "Link j68"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("node {} at depth {}", c.node, c.depth));
        // Declared before the harness because its callback holds references to both. They stay
        // empty, so no row is drawn as bound.
        std::optional<std::string> bound;
        std::optional<std::size_t> pick;
        UiHarness ui([&](ui::WindowFrame&) {
            ui::Scope panel = ui::central_panel("tree");
            bone_tree::TreeFrame tree{body, shown, bound, pick};
            bone_tree::node(tree, c.node, c.depth);
        });
        ui.frame();
        for (const char* text : c.shown) EXPECT_NE(ui.find(text), nullptr) << text;
        for (const char* text : c.absent) EXPECT_EQ(ui.find(text), nullptr) << text;
    }
}

TEST_F(BindingSection, SkinnedPartLinksByNameAndOneByOne) {
    const preview::PreviewCharacter& body = female_body();
    ASSERT_FALSE(body.joint_names.empty());
    // Taken from the body itself, so the link by name is sure to find a match whatever the sample
    // body calls its joints. The other bone, tassel, is expected to find none.
    const std::string first_joint = body.joint_names[0];
    Section s{skinned_preset({first_joint, "tassel"}), &body};
    s.ui.frame();
    EXPECT_NE(s.ui.find("Link at least one equipment bone."), nullptr);
    EXPECT_EQ(s.ui.count("follows parent"), 2);

    // Auto-fill links the bone whose name the body has.
    ASSERT_TRUE(s.ui.click("Auto-fill by name"));
    s.ui.frame();
    // Only the matched bone gets an entry. An unlinked bone has no entry at all, and that absence
    // is what the section shows as "follows parent".
    ASSERT_EQ(s.preset.attachments[0].bone_links[1].size(), 1u);
    EXPECT_EQ(s.preset.attachments[0].bone_links[1][0].bone, 0u);
    EXPECT_EQ(s.ui.find("Link at least one equipment bone."), nullptr);
    EXPECT_NE(s.ui.find("Position"), nullptr);
    EXPECT_EQ(s.ui.count("follows parent"), 1);

    // "follows parent" on the unlinked bone changes nothing.
    const equipment::Preset before = s.preset;
    // The ids count the part and then the bone: link-0-1 is bone 1 of part 0.
    pick(s.ui, "link-0-1", "link-0-1/follows");
    s.ui.frame();
    EXPECT_EQ(s.preset, before);

    // "follows parent" on the linked bone removes its link.
    pick(s.ui, "link-0-0", "link-0-0/follows");
    s.ui.frame();
    EXPECT_TRUE(s.preset.attachments[0].bone_links[1].empty());

    // A joint picked from the list links the second bone to it.
    pick(s.ui, "link-0-1", "link-0-1/0/joint");
    s.ui.frame();
    // One entry again, as the first bone's link was removed above. It holds bone 1, so a link is
    // found by its bone field and not by its place in the list.
    ASSERT_EQ(s.preset.attachments[0].bone_links[1].size(), 1u);
    EXPECT_EQ(s.preset.attachments[0].bone_links[1][0].bone, 1u);
    EXPECT_EQ(s.preset.attachments[0].bone_links[1][0].target, equipment::joint_paths(body)[0]);
    EXPECT_FALSE(s.error.has_value());
}

TEST_F(BindingSection, LinkToAJointTheBodyLacksStaysStored) {
    const preview::PreviewCharacter& body = female_body();
    equipment::Preset preset = skinned_preset({"tassel"});
    // The path belongs to another rig, so this body has no joint to show for it.
    preset.attachments[0].bone_links[1].push_back({0, "elsewhere[0]/bone[1]", {0.1f, 0, 0}, {0, 0, 0}});
    Section s{preset, &body};
    s.ui.frame();
    const ui::WidgetRecord* combo = id_ending("link-0-0");
    ASSERT_NE(combo, nullptr);
    // The drop-down reads "follows parent" although a link is stored, because its target is not
    // among the body's joints. The warning about having no links stays away, since it goes by the
    // stored links.
    EXPECT_EQ(combo->text, "follows parent");
    EXPECT_EQ(s.ui.find("Link at least one equipment bone."), nullptr);
    // Picking the entry that is already shown is no change, so it must not delete the link; the
    // user may only have the wrong body open.
    pick(s.ui, "link-0-0", "link-0-0/follows");
    s.ui.frame();
    EXPECT_EQ(s.preset, preset) << "follows parent on a foreign target changes nothing";
}

// The offsets of a link are dragged up to the ends of their ranges: ±1000
// (metres) for the position, ±3600 degrees for the rotation.
TEST_F(BindingSection, LinkOffsetsReachTheEndsOfTheirRanges) {
    const preview::PreviewCharacter& body = female_body();
    equipment::Preset preset = skinned_preset({"tassel"});
    // The values start just inside their limits, 0.5 from the end for the position and 10 degrees
    // for the rotation, so a drag of moderate length is enough to run past them.
    preset.attachments[0].bone_links[1].push_back(
        {0, equipment::joint_paths(body)[0], {999.5f, -999.5f, 0}, {3590.0f, -3590.0f, 0}});
    Section s{preset, &body};
    s.ui.frame();
    using Link = equipment_rig::BoneLink;
    struct Case {
        const char* field;
        float drag;  // points to the right
        // A pointer to member, so one table can cover both the translation and the rotation; axis
        // then picks the component.
        preview::Vec3 Link::*offset;
        std::size_t axis;
        float expected;
    };
    // The cases share one section, but each drags a different component, so an earlier result does
    // not disturb a later one.
    const Case cases[] = {
        {"tx", 400, &Link::translation, 0, 1000.0f},
        {"ty", -400, &Link::translation, 1, -1000.0f},
        {"rx", 400, &Link::rotation_deg, 0, 3600.0f},
        {"ry", -400, &Link::rotation_deg, 1, -3600.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        ASSERT_TRUE(s.ui.drag(fmt::format("offset/{}", c.field), c.drag, 0));
        // Compared exactly: a drag past the end has to stop on the limit itself, so tx goes from
        // 999.5 to 1000 and not to a value near it.
        EXPECT_EQ((s.preset.attachments[0].bone_links[1].at(0).*c.offset)[c.axis], c.expected);
    }
}

}  // namespace
}  // namespace vtr::editor
