// The editor as the screen benchmarks drive it: frames drawn by
// EditorApp::update through the headless widget harness, on the seeded test
// project (two GLB bodies) once `open` has put it in place.
#pragma once

#include <memory>
#include <string>

#include "app/dialogs.hpp"
#include "app/editor.hpp"
#include "app/session.hpp"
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
        app.reload_bodies();
        if (!app.bodies[0] || !app.bodies[1]) error = "the seeded bodies did not load";
        return error.empty();
    }
};

}  // namespace vtr::bench
