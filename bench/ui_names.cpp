// One idle frame, headless, of each editor screen that shows a model's names,
// on the seeded test project whose bodies were given very long names: every
// joint's node named 64 KiB or 1.5 MiB (its own name, a line break, filler),
// every clip and every name of the import overviews broken over two lines.
// Measured: the equipment configuration with a rigid part (the open bone
// tree) and with a skinned part (a joint chooser per bone), the body detail
// with its live 3D view, and the project home with its import overview open.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/dialogs.hpp"
#include "app/editor.hpp"
#include "app/i18n.hpp"
#include "app/session.hpp"
#include "character/equipment.hpp"
#include "support/testdata.hpp"
#include "support/ui_harness.hpp"
#include "seeded_editor.hpp"

namespace {

using namespace vtr;

constexpr std::size_t kShort = 64 * 1024;
constexpr std::size_t kLong = 3 * 512 * 1024;

// `name` broken over two lines and padded to `bytes` (when longer than it).
void lengthen(std::string& name, std::size_t bytes) {
    name += "\nsecond line";
    if (name.size() < bytes) name.resize(bytes, 'x');
}

// Every joint of the body named `bytes` long; every clip broken in two.
void lengthen_body(preview::PreviewCharacter& body, std::size_t bytes) {
    for (std::size_t j = 0; j < body.joints.size(); ++j) {
        std::string& name = body.nodes[body.joints[j]].name;
        lengthen(name, bytes);
        body.joint_names[j] = name;
    }
    for (preview::PreviewClip& clip : body.clips) lengthen(clip.name, 0);
}

// Every name of the import overview `bytes` long and broken in two.
void lengthen_overview(model_import::ImportedModel& model, std::size_t bytes) {
    for (auto& mesh : model.meshes) lengthen(mesh.name, bytes);
    for (auto& material : model.materials) lengthen(material.name, bytes);
    for (auto& clip : model.clips) lengthen(clip.name, bytes);
}

// The editor on the seeded project, its bodies and overviews renamed.
struct NamedEditor : bench::SeededEditor {
    explicit NamedEditor(std::size_t bytes) {
        i18n::LANG = 0;
        if (!open()) return;
        for (std::size_t s = 0; s < 2; ++s) {
            if (!app.imports[s] || !*app.imports[s]) {
                error = "the seeded bodies' overviews did not load";
                return;
            }
            lengthen_body(*app.bodies[s], bytes);
            lengthen_overview(**app.imports[s], bytes);
        }
        app.names_changed();
    }
};

// Times idle frames of the screen the editor shows after `setup`.
template <class Setup>
void named_frames(benchmark::State& state, Setup&& setup) {
    NamedEditor editor(static_cast<std::size_t>(state.range(0)));
    if (!editor.error.empty()) return state.SkipWithError(editor.error.c_str());
    const session::Screen screen = setup(editor);
    editor.ui.frames(2);
    if (editor.app.session.screen != screen) return state.SkipWithError("the editor left the screen");
    for (auto _ : state) editor.ui.frame();
    state.counters["widgets"] = static_cast<double>(ui::registry().size());
}

void BM_EquipmentRigidPart(benchmark::State& state) {
    named_frames(state, [](NamedEditor& editor) {
        bench::show_equipment_item(editor.app, Sex::Female, false);
        editor.ui.frames(2);
        if (!editor.ui.click("Skeleton / bones")) editor.error = "no bone tree";
        return editor.app.session.screen;
    });
}
BENCHMARK(BM_EquipmentRigidPart)->Arg(kShort)->Arg(kLong)->Unit(benchmark::kMillisecond);

void BM_EquipmentSkinnedPart(benchmark::State& state) {
    named_frames(state, [](NamedEditor& editor) {
        bench::show_equipment_item(editor.app, Sex::Female, true);
        return editor.app.session.screen;
    });
}
BENCHMARK(BM_EquipmentSkinnedPart)->Arg(kShort)->Arg(kLong)->Unit(benchmark::kMillisecond);

void BM_BodyDetail(benchmark::State& state) {
    named_frames(state, [](NamedEditor& editor) {
        editor.app.session.screen = session::Screen{session::Screen::BodyDetail, 0};
        return editor.app.session.screen;
    });
}
BENCHMARK(BM_BodyDetail)->Arg(kShort)->Arg(kLong)->Unit(benchmark::kMillisecond);

void BM_ProjectHome(benchmark::State& state) {
    named_frames(state, [](NamedEditor& editor) {
        editor.app.session.screen = session::Screen{session::Screen::ProjectHome, 0};
        editor.ui.frames(2);
        editor.ui.click("import-overview");
        return editor.app.session.screen;
    });
}
BENCHMARK(BM_ProjectHome)->Arg(kShort)->Arg(kLong)->Unit(benchmark::kMillisecond);

}  // namespace
