/*
 * Checks that creating a project writes the built-in sample bodies and presets to disk, and that
 * the session and the saved project file agree with them. The tests run the real creation calls in
 * a temporary folder, then read the files back as bytes or load the bodies again to compare. Two
 * routes are covered: the default project, whose camera framings are fitted to its bodies, and the
 * seeded one, whose male framing keeps its defaults. Several tests put files in the folder before
 * creation, because creation keeps what it finds there; that is how they swap in a body of their
 * own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/session.hpp"
#include "character/camera.hpp"
#include "character/equipment.hpp"
#include "character/gltf_fixture.hpp"
#include "character/preview.hpp"
#include "support/testdata.hpp"

namespace vtr::session {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Gives sample bytes the type read_file returns, so the two compare directly. The length is passed
// along, so a zero byte inside a binary sample does not end the string.
std::string as_string(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Looks in the default samples first and then in the seeded ones, so a path in both lists would
// give the default one. The result refers to the list's own element, which must therefore outlive
// the call.
const SampleFile& sample(std::string_view path) {
    for (const SampleFile& s : default_body_samples())
        if (s.path == path) return s;
    for (const SampleFile& s : seeded_samples())
        if (s.path == path) return s;
    ADD_FAILURE() << "no sample " << path;
    // An unknown path has already failed the test by now, but a reference must still be returned.
    // Being static, the empty sample outlives the call; a plain local would leave the caller with
    // a dangling reference.
    static const SampleFile none{};
    return none;
}

// Loads a body for tests that need one at hand. EXPECT is used because the ASSERT macros can't
// stand in a function that returns a value, so a failed load is reported and the caller goes on
// with an empty character. The error is read only on failure, since gtest evaluates the streamed
// message only then.
preview::PreviewCharacter load(const fs::path& path) {
    Result<preview::PreviewCharacter> body = preview::load_body_file(path);
    EXPECT_TRUE(body) << path << ": " << body.error();
    return body ? std::move(*body) : preview::PreviewCharacter{};
}

TEST(SampleBodies, LoadRiggedAndAnimated) {
    TempDir dir;
    // Both lists are written out in full before a model is loaded, so files that a .gltf names
    // beside itself are already in place.
    for (const SampleFile& s : default_body_samples()) write_file(dir / std::string(s.path), as_string(s.bytes));
    for (const SampleFile& s : seeded_samples()) write_file(dir / std::string(s.path), as_string(s.bytes));

    for (const char* model : {"assets/body/male/male.gltf", "assets/body/female/female.gltf",
                              "assets/body/test-body-male.glb", "assets/body/test-body-female.glb"}) {
        SCOPED_TRACE(model);
        const preview::PreviewCharacter body = load(dir / model);
        EXPECT_TRUE(body.rig.is_skinned());
        EXPECT_GT(body.joints.size(), 0u);
        EXPECT_LT(body.joints.size(), 128u);
        EXPECT_NE(std::find(body.joint_names.begin(), body.joint_names.end(), "head"), body.joint_names.end());
        // An ASSERT, because front() on an empty clip list is undefined behaviour. The order
        // matters too: "walk" must come first.
        ASSERT_GE(body.clips.size(), 2u);
        EXPECT_EQ(body.clips.front().name, "walk");
        for (const preview::PreviewClip& clip : body.clips) {
            EXPECT_GT(clip.duration, 0.0f) << clip.name;
            EXPECT_TRUE(clip.notes.empty()) << clip.name;
        }
        EXPECT_TRUE(body.has_normals);
        EXPECT_EQ(body.uvs.size(), body.positions.size());
        // The walk moves the body: a foot is somewhere else half a step later.
        EXPECT_NE(preview::sample_skin_matrices(body, "walk", 0.0f), preview::sample_skin_matrices(body, "walk", 0.5f));
    }
    // The full bodies are textured; the shared eye texture is one file's bytes.
    EXPECT_FALSE(load(dir / "assets/body/female/female.gltf").surfaces.front().albedo == nullptr);
    EXPECT_EQ(read_file(dir / "assets/body/male/textures/material_baseColor.png"),
              read_file(dir / "assets/body/female/textures/material_baseColor.png"));
}

// Follows one default project from the typed name to the saved file: session state, files on disk,
// the hair's link to the female body, the fitted framings, and last a reopening from disk.
TEST(NewDefaultProject, CarriesBodiesFittedFramingsAndTheHairPreset) {
    TempDir parent;
    Session session;
    // The spaces around the name must be trimmed before use: both the folder and the stored
    // project name are expected as "Mijn project".
    Status made = session.install_named_project(parent.path(), "  Mijn project ");
    ASSERT_TRUE(made) << made.error();
    const fs::path folder = parent / "Mijn project";

    ASSERT_TRUE(session.project);
    const ProjectFile& project = session.project->project;
    EXPECT_EQ(project.name, "Mijn project");
    EXPECT_EQ(project.male_model, "assets/body/male/male.gltf");
    EXPECT_EQ(project.female_model, "assets/body/female/female.gltf");
    EXPECT_EQ(project.equipment_presets, std::vector<std::string>{"presets/female-hair.vte"});
    EXPECT_EQ(session.status, "Project aangemaakt, met de standaardlichamen in assets/body/male en female.");
    EXPECT_TRUE(session.status_ok);
    EXPECT_EQ(session.screen, Screen{Screen::ProjectHome});
    EXPECT_FALSE(session.is_dirty());

    // Every sample file is on disk as the program carries it.
    for (const SampleFile& s : default_body_samples())
        EXPECT_EQ(read_file(folder / std::string(s.path)), as_string(s.bytes)) << s.path;
    EXPECT_EQ(read_file(folder / "presets/female-hair.vte"), as_string(hair_preset_sample().bytes));

    // The hair hangs on the head of this very female body.
    const preview::PreviewCharacter female = load(folder / "assets/body/female/female.gltf");
    ASSERT_EQ(session.equipment.size(), 1u);
    const EquipmentItem& item = session.equipment.front();
    EXPECT_EQ(item.name, "female-hair");
    EXPECT_FALSE(item.error);
    ASSERT_TRUE(item.preset);
    const equipment::Preset& hair = *item.preset;
    // In these pairs index 0 is male and index 1 female, so the hair fits the female body alone,
    // and only rigs[1] holds a signature.
    EXPECT_EQ(hair.applies, (equipment::Pair<bool>{false, true}));
    EXPECT_TRUE(hair.semi_transparency);
    EXPECT_FALSE(hair.rigs[0]);
    ASSERT_TRUE(hair.rigs[1]);
    // The signature stored in the preset must equal one computed from the body just written.
    // Changing the female sample's rig without renewing the preset would break this.
    EXPECT_EQ(*hair.rigs[1], equipment::RigSignature::of(female));
    ASSERT_EQ(hair.attachments.size(), 1u);
    EXPECT_EQ(hair.attachments[0].label, "female-hair.obj");
    EXPECT_EQ(item.model, "female-hair.obj");
    EXPECT_EQ(hair.attachments[0].specular, 0.62f);
    EXPECT_FALSE(hair.attachments[0].skeleton);
    const std::vector<std::string> paths = equipment::joint_paths(female);
    const auto head = std::find(female.joint_names.begin(), female.joint_names.end(), "head");
    ASSERT_NE(head, female.joint_names.end());
    // joint_names and joint_paths run in parallel, so the position of "head" in the first picks
    // its path in the second: found at index 5, it would be paths[5]. The ASSERT above keeps a
    // missing head from indexing past the end.
    EXPECT_EQ(hair.attachments[0].bones[1], paths[static_cast<std::size_t>(head - female.joint_names.begin())]);

    // Each framing is the fit of its own body at the default 92x128 cells.
    ASSERT_EQ(project.render.target_width, 92u);
    // These sizes are pinned because the fit below uses their ratio as a literal: 92 / 128 =
    // 0.71875. With another default size the comparison would no longer be like for like.
    ASSERT_EQ(project.render.target_height, 128u);
    const char* models[2] = {"assets/body/male/male.gltf", "assets/body/female/female.gltf"};
    for (std::size_t sex = 0; sex < 2; ++sex) {
        SCOPED_TRACE(sex);
        const CameraFraming& framing = project.render.framing[sex];
        // Repeats the fit on the body as it lies on disk, starting from a default framing, so that
        // the saved numbers can be compared exactly.
        Result<std::optional<camera::Envelope>> fit =
            camera::animation_envelope(load(folder / models[sex]), CameraFraming{}, 8, 0.71875f, 0.05f, 0.0f);
        // Two layers are checked: the Result may hold an error, and the optional inside it may be
        // empty. Both must be filled before the envelope is read.
        ASSERT_TRUE(fit && *fit);
        EXPECT_EQ(framing.height_milli, (*fit)->height_milli);
        EXPECT_EQ(framing.center_y_milli, (*fit)->center_y_milli);
        EXPECT_GE(framing.height_milli, 100u);
        EXPECT_LE(framing.height_milli, 10000u);
        // A failed fit keeps the default framing, so a difference from it shows that the fit
        // really took effect.
        EXPECT_NE(framing, CameraFraming{});
        EXPECT_FALSE(framing.pivot_y_milli);
        EXPECT_FALSE(framing.depth_range_milli);
    }
    // The male body is the taller one.
    EXPECT_GT(project.render.framing[0].height_milli, project.render.framing[1].height_milli);

    // What was saved is what the session holds.
    ProjectResult<OpenedProject> reopened = open_project(folder / "character.vtd");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->project, project);
}

TEST(NewDefaultProject, NeverOverwritesAProjectOrItsFiles) {
    TempDir parent;
    const fs::path folder = parent / "p";
    // Sample files left by an earlier attempt are kept as they are.
    write_file(folder / "assets/body/male/license.txt", "mine");
    write_file(folder / "presets/female-hair.vte", "my own preset");
    ProjectResult<OpenedProject> created = create_default_project_named(folder, "p");
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(read_file(folder / "assets/body/male/license.txt"), "mine");
    EXPECT_EQ(read_file(folder / "presets/female-hair.vte"), "my own preset");

    // Creating again is refused and changes nothing.
    const std::string vtd = read_file(folder / "character.vtd");
    // Changed after the first creation, so a second one that rewrote the samples before refusing
    // would be caught.
    write_file(folder / "assets/body/female/female.gltf", "edited");
    ProjectResult<OpenedProject> again = create_default_project_named(folder, "p");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().text().starts_with(
        "er staat al een character.vtd; open dat project in plaats van het te overschrijven"))
        << again.error().text();
    EXPECT_EQ(read_file(folder / "character.vtd"), vtd);
    EXPECT_EQ(read_file(folder / "assets/body/female/female.gltf"), "edited");

    // The session stays as it was when the window's action fails.
    Session session;
    EXPECT_FALSE(session.install_named_project(parent.path(), "p"));
    EXPECT_FALSE(session.project);
    EXPECT_EQ(session.screen, Screen{Screen::Start});
}

// Replaces the male body with a strip of chosen size and reads the framing that creation stores
// for it.
TEST(NewDefaultProject, FramingIsClampedOrKeptWhenTheFitFails) {
    struct Case {
        const char* name;
        float scale;            // of the skinned strip, 2 m tall at scale 1
        bool endless_clip;      // a clip of 20000 s: more frames than the fit measures
        std::uint32_t height;   // mm
        std::optional<std::int32_t> centre;  // mm, when the case fixes it
    };
    // The first case keeps the default framing, 2600 mm high around 1000 mm. The strip is 2 m
    // tall, so scale 0.001 makes it 2 mm, raised to the lower limit of 100. Scale 100 makes it 200
    // m, or 200000 mm, cut to 10000; its centre, near 100 m up, is cut to 10000 as well.
    const std::vector<Case> cases = {
        {"clip too long to measure", 1.0f, true, 2600, 1000},
        {"tiny body", 0.001f, false, 100, std::nullopt},
        {"huge body", 100.0f, false, 10000, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::GltfBuilder strip = testing::skinned_strip();
        strip.at("nodes", 0).push("scale", testing::floats({c.scale, c.scale, c.scale}));
        // The strip's own clips move it by metres, which would hide its size; one
        // clip that holds it still lets the fit pose it (an unposed body is
        // measured unscaled).
        strip.drop("animations");
        // Two key times, 0 and the clip's end, and below them two equal zero translations: the
        // clip has a length but moves nothing. The returned numbers serve as the sampler's input
        // and output.
        const long in = strip.f32({0.0f, c.endless_clip ? 20000.0f : 1.0f}, "SCALAR", 1);
        const long out = strip.f32({0, 0, 0, 0, 0, 0}, "VEC3", 3);
        json::Value samplers = json::Value::array(), channels = json::Value::array();
        samplers.push_back(testing::object({{"input", in}, {"output", out}}));
        channels.push_back(
            testing::object({{"sampler", 0}, {"target", testing::object({{"node", 0}, {"path", "translation"}})}}));
        strip.add("animations", testing::object({{"name", "still"}, {"channels", channels}, {"samplers", samplers}}));
        // Stands in for the male sample, which is then kept as it is.
        TempDir parent;
        const fs::path folder = parent / "p";
        // The name given here must be the name the buffer is written under on the next line, or
        // the strip cannot load. Both files must be there before the project is created.
        write_file(folder / "assets/body/male/male.gltf", strip.gltf_with_file("male.bin"));
        write_file(folder / "assets/body/male/male.bin", strip.bin());
        ProjectResult<OpenedProject> created = create_default_project_named(folder, "p");
        ASSERT_TRUE(created) << created.error().text();
        const CameraFraming& framing = created->project.render.framing[0];
        EXPECT_EQ(framing.height_milli, c.height);
        // Where no centre is fixed, the value is compared with itself and the check passes for any
        // centre.
        EXPECT_EQ(framing.center_y_milli, c.centre.value_or(framing.center_y_milli));
    }
}

TEST(FitFraming, TallBodyIsFramedWholeWhereTheDefaultCutsIt) {
    // The strip at scale 2 stands 4 m tall on the ground, still.
    testing::GltfBuilder strip = testing::skinned_strip();
    strip.at("nodes", 0).push("scale", testing::floats({2.0f, 2.0f, 2.0f}));
    strip.drop("animations");
    TempDir dir;
    write_file(dir / "tall.gltf", strip.gltf_with_file("tall.bin"));
    write_file(dir / "tall.bin", strip.bin());
    Result<preview::PreviewCharacter> body = preview::load_body_file(dir / "tall.gltf");
    ASSERT_TRUE(body) << body.error();
    float top = 0.0f;
    // The loaded positions don't include the node's scale, so the factor 2 is applied by hand to
    // get the real top.
    for (const preview::Vec3& p : body->positions) top = std::max(top, p[1] * 2.0f);
    ASSERT_GT(top, 3.9f);

    CameraFraming framing;  // 2.6 m around 1 m: the top is cut off
    // The default reaches 1000 + 2600 / 2 = 2300 mm, or 2.3 m, well under the 4 m top. Dividing by
    // 2.0 keeps the sum in floating point, so half millimetres survive and the lower edge may go
    // below zero.
    ASSERT_LT((framing.center_y_milli + framing.height_milli / 2.0) / 1000.0, top);
    fit_framing(*body, 8, 92.0f / 128.0f, framing);
    EXPECT_GE((framing.center_y_milli + framing.height_milli / 2.0) / 1000.0, top);
    EXPECT_LE((framing.center_y_milli - framing.height_milli / 2.0) / 1000.0, 0.0);
}

// Every file and folder under `folder`, relative to it, sorted.
std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(e.path(), folder).string());
    // A directory iterator gives no fixed order, so without the sort the comparison with a
    // written-out list could fail by chance.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(NewDefaultProject, BodyThatDoesNotLoadIsAnIoErrorNamingIt) {
    TempDir parent;
    const fs::path folder = parent / "p";
    // Creation keeps a file that is already there, so this text stays in place of the sample and
    // makes the body fail to load.
    write_file(folder / "assets/body/female/female.gltf", "not glTF");
    ProjectResult<OpenedProject> created = create_default_project_named(folder, "p");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, ProjectError::Kind::Io);
    EXPECT_EQ(created.error().path, "assets/body/female/female.gltf");

    // Only what was there before stays: no project file, samples or folders of this attempt.
    EXPECT_EQ(tree_of(folder), (std::vector<std::string>{"assets", "assets/body", "assets/body/female",
                                                         "assets/body/female/female.gltf"}));
    // Once the file is gone, the same folder takes the project.
    fs::remove(folder / "assets/body/female/female.gltf");
    // Works only if the failed attempt left no character.vtd behind, since creation refuses a
    // folder that has one.
    ProjectResult<OpenedProject> retried = create_default_project_named(folder, "p");
    EXPECT_TRUE(retried) << retried.error().text();
}

TEST(NewDefaultProject, ANameTooLongInBytesIsRefusedBeforeAnythingIsMade) {
    TempDir parent;
    std::string name;
    for (int i = 0; i < 45; ++i) name += "ß";  // 45 characters, 90 bytes
    Session session;
    Status made = session.install_named_project(parent.path(), name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "de projectnaam is te lang: 90 bytes in UTF-8, hoogstens 80 (letters als é en ß tellen "
                            "voor 2 bytes)");
    EXPECT_TRUE(fs::is_empty(parent.path())) << "nothing of the refused project stays";
    EXPECT_FALSE(session.project);

    // The shorter name is accepted at once.
    Status retried = session.install_named_project(parent.path(), name.substr(0, 80));
    // The limit counts bytes: 45 letters of 2 bytes make 90, over the 80 allowed. The first 80
    // bytes are exactly 40 whole letters, so the cut splits none and the name lands right on the
    // limit.
    EXPECT_TRUE(retried) << retried.error();
}

TEST(SeededProject, CarriesTheTestBodiesAndNoPresets) {
    TempDir parent;
    const fs::path folder = parent / "sample";
    Session session;
    // Set to false first, so that finding it true later proves the installation set it.
    session.status_ok = false;
    ProjectResult<void> made = session.install_new_project(folder);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(session.project);
    const ProjectFile& project = session.project->project;
    EXPECT_EQ(project.name, "Nieuw project");
    EXPECT_EQ(project.male_model, "assets/body/test-body-male.glb");
    EXPECT_EQ(project.female_model, "assets/body/test-body-female.glb");
    EXPECT_TRUE(project.equipment_presets.empty());
    EXPECT_EQ(project.render.framing[0], CameraFraming{});
    EXPECT_TRUE(session.equipment.empty());
    EXPECT_EQ(session.status, "Projectmap aangemaakt, met de testlichamen in assets/body.");
    EXPECT_TRUE(session.status_ok);
    EXPECT_EQ(session.screen, Screen{Screen::ProjectHome});
    EXPECT_FALSE(session.is_dirty());
    for (const char* path : {"assets/body/test-body-male.glb", "assets/body/test-body-female.glb",
                             "assets/body/test-bodies-LICENSE.txt"})
        EXPECT_EQ(read_file(folder / path), as_string(sample(path).bytes)) << path;

    // A fresh session on the same folder: the refusal must come from what is on disk, and must
    // leave this session without a project.
    Session again;
    ProjectResult<void> refused = again.install_new_project(folder);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(again.project);
}

TEST(WriteBytes, CreatesFoldersAndReplacesOnlyRegularFiles) {
    TempDir dir;
    const std::vector<std::uint8_t> bytes = {'a', 'b'};
    ASSERT_TRUE(write_bytes(dir / "x/y/z.bin", bytes));
    EXPECT_EQ(read_file(dir / "x/y/z.bin"), "ab");
    write_file(dir / "long.bin", "longer text");
    // The new content is shorter than the old, so this also shows that no tail of the earlier text
    // remains.
    ASSERT_TRUE(write_bytes(dir / "long.bin", bytes));
    EXPECT_EQ(read_file(dir / "long.bin"), "ab");

    // A FIFO is refused at once instead of waiting for a reader.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    ProjectResult<void> fifo = write_bytes(dir / "pipe", bytes);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind, ProjectError::Kind::Io);
    EXPECT_EQ(fifo.error().path, (dir / "pipe").string());

    // A regular file where a folder is needed makes the write fail. The error must name the
    // requested file, not the parent that stood in the way.
    write_file(dir / "file", "");
    ProjectResult<void> under_file = write_bytes(dir / "file/z.bin", bytes);
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().path, (dir / "file/z.bin").string());

    const ProjectError io = io_at("a/b.txt", "kapot");
    EXPECT_EQ(io.kind, ProjectError::Kind::Io);
    EXPECT_EQ(io.text(), "kapot (a/b.txt)");
}

}  // namespace
}  // namespace vtr::session
