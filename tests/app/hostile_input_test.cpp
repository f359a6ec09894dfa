// Hostile files in a project folder and in the configuration folder, read by
// the editor's own readers (project file, presets, settings) and drawn by the
// headless editor, each in a child process with a CPU-time and an
// address-space limit: every reader refuses cleanly without building a tree
// many times its text, and a frame shows no more text than a draw list
// holds. The big inputs are generated here, not stored.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/i18n.hpp"
#include "app/session.hpp"
#include "character/fbx_fixture.hpp"
#include "character/gltf_fixture.hpp"
#include "editor_fixture.hpp"
#include "project/project.hpp"
#include "support/bounded_child.hpp"
#include "support/hostile_json.hpp"
#include "support/testdata.hpp"

namespace vtr::editor::test {
namespace {

namespace fs = std::filesystem;
using testing::gltf_node_chain;
using testing::gltf_zero_extras;
using testing::run_bounded;
using testing::zero_list;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// What reading a refused file may add to the child's memory: its text and
// the reader's buffers, never a tree of its values (a tree of the smallest of
// these files, 1 MiB of zeros, takes some 60 MiB). Left unchecked under a
// sanitizer, whose shadow memory counts as the process's own.
[[maybe_unused]] constexpr long kReadingKib = 24 * 1024;

// A .vte file without assets around the JSON body.
std::string vte_file(std::string_view json) {
    std::string body(json);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : body) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    std::string out = "VTEQ\r\n\x1A\n";
    for (const std::uint32_t v : {3u, static_cast<std::uint32_t>(body.size()), crc})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out + body;
}

// A JSON object of one member whose key is `bytes` letters long.
std::string one_huge_key(std::size_t bytes) { return "{\"" + std::string(bytes, 'k') + "\":0}"; }

struct ReaderCase {
    const char* what;
    // Writes the files into the project folder P (or the configuration folder
    // C) and returns the reading to run; it gives the refusal, "" when the
    // file was read.
    std::function<std::function<std::string()>(const fs::path& p, const fs::path& c)> prepare;
    const char* refusal;  // a part of the message
};

std::vector<ReaderCase> reader_cases() {
    const std::string flat_list = "[" + zero_list(4 * MiB - 2) + "]";
    return {
        {"project file that is one list of 4 MiB",
         [flat_list](const fs::path& p, const fs::path&) {
             testing::write_file(p / "character.vtd", flat_list);
             return [p] {
                 ProjectResult<OpenedProject> opened = open_project(p / "character.vtd");
                 return opened ? std::string() : opened.error().text();
             };
         },
         "de wortel moet een object zijn"},
        {"project file whose preset list fills 4 MiB",
         [](const fs::path& p, const fs::path&) {
             testing::write_file(p / "character.vtd",
                                 "{\"format_version\":4,\"equipment_presets\":[" + zero_list(4 * MiB - 64) + "]}");
             return [p] {
                 ProjectResult<OpenedProject> opened = open_project(p / "character.vtd");
                 return opened ? std::string() : opened.error().text();
             };
         },
         "more than 4096 values"},
        {"sixteen presets whose bodies are lists of 4 MiB",
         [flat_list](const fs::path& p, const fs::path&) {
             ProjectResult<OpenedProject> opened = create_project(p, "Proef");
             EXPECT_TRUE(opened) << opened.error().text();
             const std::string file = vte_file(flat_list);
             for (int i = 0; i < 16; ++i) {
                 const std::string entry = fmt::format("presets/list{:02}.vte", i);
                 testing::write_file(p / entry, file);
                 opened->project.equipment_presets.push_back(entry);
             }
             return [opened = *opened] {
                 session::Session s;
                 s.install_loaded(opened);
                 std::string refusals;
                 for (const session::EquipmentItem& item : s.equipment)
                     refusals += item.error ? *item.error + "\n" : "read\n";
                 return refusals;
             };
         },
         "invalid type: integer `0`, expected a string"},
        {"settings of 1 MiB that are one list",
         [](const fs::path&, const fs::path& c) {
             testing::write_file(c / "settings.json", "[" + zero_list(MiB - 2) + "]");
             return [c] { return i18n::load_language(c) ? std::string() : std::string("English"); };
         },
         "English"},
    };
}

TEST(HostileInput, TheEditorsOwnFilesAreRefusedWithoutBuildingATree) {
    for (const ReaderCase& c : reader_cases()) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        fs::create_directories(dir / "p");
        fs::create_directories(dir / "config");
        const std::function<std::string()> read = c.prepare(dir / "p", dir / "config");
        const testing::ChildOutcome out = run_bounded(read);
        ASSERT_TRUE(out.exited) << "ended by signal " << out.signal;
        EXPECT_FALSE(out.ok);
        EXPECT_NE(out.message.find(c.refusal), std::string::npos) << out.message.substr(0, 600);
#ifndef VTR_SANITIZED
        EXPECT_LE(out.added_resident_kib, kReadingKib);
#endif
    }
}

// The first shown text of the last frame longer than a draw list can hold, or "".
std::string unbounded_text() {
    for (const ui::WidgetRecord& w : ui::registry()) {
        if (w.kind == ui::WidgetKind::TextField) continue;  // the user's own text being edited
        if (w.text.size() > ui::kMaxShownBytes || w.hover.size() > ui::kMaxShownBytes)
            return fmt::format("{} shows {} bytes with a hover text of {}", w.id, w.text.size(), w.hover.size());
    }
    return {};
}

// The headless editor over a project whose male body set's descriptor is one
// key of `key_bytes` letters and whose preset's JSON body is one unknown key
// of 20 KiB: the 2D preview with the pointer on its line of skipped runs, and
// the failed preset's configuration. "" when every frame was drawn and held
// only texts a draw list can hold, built from reasons of bounded size: what a
// frame then does is bounded whatever the files hold.
std::string draw_over_huge_keys(const fs::path& folder, std::size_t key_bytes) {
    EditorHarness h;
    ProjectResult<OpenedProject> opened = session::create_seeded_project_named(folder, "Test");
    if (!opened) return opened.error().text();
    testing::write_file(folder / "renders" / "male-body-atlas" / "male-body-atlas.vtda", one_huge_key(key_bytes));
    testing::write_file(folder / "presets" / "keys.vte", vte_file(one_huge_key(20 * KiB)));
    opened->project.equipment_presets.push_back("presets/keys.vte");
    h.app.session.install_loaded(std::move(*opened));
    h.app.sync_fields();
    constexpr std::size_t kReasonBytes = 1024;

    // The 2D preview, pointing at the line of skipped runs.
    h.app.open_preview2d();
    h.app.preview2d.playing = false;
    h.frame();
    if (h.app.skipped_runs.size() != 1) return "the descriptor is not among the skipped runs";
    if (h.app.skipped_runs[0].reason.size() > kReasonBytes)
        return fmt::format("a skipped run's reason holds {} bytes", h.app.skipped_runs[0].reason.size());
    if (!h.ui.hover("skipped")) return "no line of skipped runs";
    h.ui.frames(3);
    if (const ui::WidgetRecord* line = h.ui.find("skipped"); !line || line->hover.empty())
        return "the skipped runs have no hover text";
    if (std::string bad = unbounded_text(); !bad.empty()) return bad;

    // The configuration of the preset that did not load.
    std::size_t item = h.app.session.equipment.size();
    for (std::size_t i = 0; i < h.app.session.equipment.size(); ++i)
        if (h.app.session.equipment[i].error) item = i;
    if (item == h.app.session.equipment.size()) return "the preset was read";
    const std::string& error = *h.app.session.equipment[item].error;
    if (error.size() > kReasonBytes) return fmt::format("the preset's error holds {} bytes", error.size());
    h.app.session.screen = session::Screen{Screen::EquipmentConfig, item};
    h.ui.frames(3);
    if (!h.ui.find("config/error")) return "the preset's error is not shown";
    return unbounded_text();
}

TEST(HostileInput, OneHugeKeyInADescriptorOrPresetDrawsBoundedFrames) {
    for (const std::size_t key_bytes : {20 * KiB, 60 * MiB}) {
        SCOPED_TRACE(key_bytes);
        testing::TempDir dir;
        const testing::ChildOutcome out = run_bounded([&] { return draw_over_huge_keys(dir / "p", key_bytes); });
        ASSERT_TRUE(out.exited) << "ended by signal " << out.signal;
        EXPECT_TRUE(out.ok) << out.message;
    }
}

// ---- Body models at opening ------------------------------------------------------

// A glTF text whose root "extras" holds `levels` objects, each in the one before.
std::string gltf_nested_extras(std::size_t levels) {
    std::string out = R"({"asset":{"version":"2.0"},"extras":)";
    for (std::size_t n = 0; n < levels; ++n) out += R"({"c":)";
    out += "0";
    out.append(levels, '}');
    return out + "}";
}

// Opens the project in the headless editor and draws a frame: the refusal
// shown for the male model (the overview's error, else the status line when
// its body was not read), or "" when the model was read.
std::string open_and_show_male_model(const fs::path& project_file) {
    EditorHarness h;
    h.app.open_path(project_file);
    if (!h.app.session.project) return "the project did not open: " + h.app.session.status;
    h.frame();
    const auto& imported = h.app.imports[0];
    if (!imported) return "no male model";
    if (!*imported) return imported->error();
    return h.app.bodies[0] ? std::string() : h.app.session.status;
}

// What opening one of these projects may cost: the child's processor time
// and the memory it may add, whatever the model holds (before the bounds on
// what the glTF library builds, some of them took gigabytes and a minute).
#ifdef VTR_SANITIZED
constexpr rlim_t kOpeningCpuSeconds = 15;
#else
constexpr rlim_t kOpeningCpuSeconds = 5;
#endif
constexpr testing::ChildLimits kOpeningLimits{kOpeningCpuSeconds, rlim_t{512} << 20};

// A new project in `dir` whose male body `model` holds `bytes`, opened and
// shown in a bounded child.
testing::ChildOutcome open_with_male_model(const testing::TempDir& dir, const std::string& model,
                                           const std::string& bytes) {
    ProjectResult<OpenedProject> opened = create_project(dir / "p", "Proef");
    if (!opened) return {.exited = true, .message = "the project was not made: " + opened.error().text()};
    testing::write_file(dir / "p" / model, bytes);
    opened->project.male_model = model;
    if (!save_project(*opened)) return {.exited = true, .message = "the project file was not saved"};
    return run_bounded([&] { return open_and_show_male_model(opened->path); }, kOpeningLimits);
}

TEST(HostileInput, AProjectWhoseBodyModelIsHugeOrDeepOpensAndShowsItRefused) {
    const struct {
        const char* what;
        const char* file;
        std::function<std::string()> text;
        const char* refusal;  // a part of the message, which also names the model
    } cases[] = {
        {"16.7 million values in a model just under its size limit", "male.gltf",
         [] { return gltf_zero_extras(33'554'232); }, "meer dan 4194304 JSON-waarden"},
        {"a chain of 800,000 nodes", "chain.gltf", [] { return gltf_node_chain(800'000); },
         "meer dan 65536 elementen in 'nodes'"},
        {"800,000 objects nested in one another", "nested.gltf", [] { return gltf_nested_extras(800'000); },
         "recursion limit exceeded"},
        // Small files within the value bound whose records in the glTF
        // library, or whose names in our own, once took gigabytes.
        {"400,000 empty materials", "materials.gltf", [] { return testing::gltf_empty_list("materials", 400'000); },
         "meer dan 4096 elementen in 'materials'"},
        {"4,194,000 empty materials", "all-materials.gltf",
         [] { return testing::gltf_empty_list("materials", 4'194'000); }, "meer dan 4096 elementen in 'materials'"},
        {"4,190,000 empty nodes", "nodes.gltf", [] { return testing::gltf_empty_list("nodes", 4'190'000); },
         "meer dan 65536 elementen in 'nodes'"},
        {"a chain of 1,000 nodes with names of 30,000 bytes", "names.gltf",
         [] { return testing::gltf_named_chain(1'000, 30'000, 128); }, "een naam van meer dan 1024 bytes"},
        {"joints at the end of a chain of 4,000 nodes", "deep.gltf",
         [] { return testing::gltf_named_chain(4'000, 4, 128); }, "jointpaden van het lichaam"},
        {"joints at the end of a chain of 190 FBX bones with names of 400 bytes", "deep.fbx",
         [] { return testing::fbx_text::named_chain_body(190, 400, 128); }, "jointpaden van het lichaam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const std::string model = std::string("assets/body/") + c.file;
        const testing::ChildOutcome out = open_with_male_model(dir, model, c.text());
        ASSERT_TRUE(out.exited) << "ended by signal " << out.signal;
        EXPECT_FALSE(out.ok) << "the model was read";
        EXPECT_NE(out.message.find(model), std::string::npos) << out.message.substr(0, 600);
        EXPECT_NE(out.message.find(c.refusal), std::string::npos) << out.message.substr(0, 600);
#ifndef VTR_SANITIZED
        EXPECT_LE(out.added_resident_kib, long{512} * 1024);
#endif
    }
}


// Models a character may plausibly have, or that once took gigabytes for
// what their text or their images decode to: each opens, or is refused
// naming the model and the limit, in a quarter of a gigabyte.
TEST(HostileInput, AProjectWhoseBodyModelBuildsMuchOpensWithinAQuarterGigabyte) {
    [[maybe_unused]] constexpr long kQuarterGigabyteKib = 256 * 1024;
    // 4,096 materials whose 530 members each the glTF library keeps as a record.
    const auto materials = [](std::string_view head, std::string_view tail) {
        std::string members;
        for (std::size_t n = 0; n < 530; ++n) members += fmt::format("{}\"k{:04}\":0", n ? "," : "", n);
        return testing::gltf_list("materials", 4'096, std::string(head) + members + std::string(tail));
    };
    const struct {
        const char* what;
        const char* file;
        std::function<std::string()> bytes;
        const char* refusal;  // a part of the message, which also names the model; null: opens
    } cases[] = {
        {"64 images of one 2048×2048 PNG in one buffer view", "shared.glb",
         [] { return testing::glb_many_images(64, true); }, nullptr},
        {"256 such images", "shared256.glb", [] { return testing::glb_many_images(256, true); }, nullptr},
        {"64 images each of its own copy of the PNG", "copies.glb", [] { return testing::glb_many_images(64, false); },
         nullptr},
        {"nine images each of a PNG of its own", "distinct.glb",
         [] {
             std::vector<std::string> images;
             std::vector<testing::TexturedMaterial> materials;
             for (unsigned i = 0; i < 9; ++i) {
                 images.push_back(testing::png_2048(i + 1));
                 materials.push_back({i, std::nullopt, std::nullopt});
             }
             return testing::textured_triangles(images, materials, testing::ImageStore::ViewEach).model;
         },
         "textures van samen meer dan 33554432 pixels"},
        {"a rig of 60,000 nodes named with 30 bytes", "rig.gltf",
         [] { return testing::gltf_named_nodes(60'000, 30, 128, false); }, nullptr},
        {"4,096 materials of 530 unknown members", "members.gltf", [&] { return materials("{", "}"); },
         "naar schatting meer dan 256 MiB"},
        {"the same members in pbrMetallicRoughness", "pbr.gltf",
         [&] { return materials(R"({"pbrMetallicRoughness":{)", "}}"); }, "naar schatting meer dan 256 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const std::string model = std::string("assets/body/") + c.file;
        const testing::ChildOutcome out = open_with_male_model(dir, model, c.bytes());
        ASSERT_TRUE(out.exited) << "ended by signal " << out.signal;
        if (c.refusal == nullptr) {
            EXPECT_TRUE(out.ok) << out.message.substr(0, 600);
        } else {
            EXPECT_FALSE(out.ok) << "the model was read";
            EXPECT_NE(out.message.find(model), std::string::npos) << out.message.substr(0, 600);
            EXPECT_NE(out.message.find(c.refusal), std::string::npos) << out.message.substr(0, 600);
        }
#ifndef VTR_SANITIZED
        EXPECT_LE(out.added_resident_kib, kQuarterGigabyteKib);
#endif
    }
}

}  // namespace
}  // namespace vtr::editor::test
