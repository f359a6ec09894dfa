// Whole renders driven by the editor's frame loop on the off-screen OpenGL
// context, with the real render worker: the frames service its GPU requests
// the way the window does.
#include <gtest/gtest.h>

#include <map>

#include "editor_fixture.hpp"
#include "project/digest.hpp"
#include "support/gl_context.hpp"
#include "support/watchdog.hpp"

namespace vtr::editor::test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The digests of an export set's atlases and descriptor.
std::map<std::string, std::string> set_digests(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with("-atlas.png") || name.ends_with("-atlas.vtda"))
            out[name] = digest::sha256_hex(testing::read_file(e.path()));
    }
    EXPECT_EQ(out.size(), 5u) << folder;
    return out;
}

struct EditorGl : testing::GlTest {
    TempDir dir;
    std::unique_ptr<EditorHarness> h;

    void SetUp() override {
        testing::GlTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        h = std::make_unique<EditorHarness>();
        h->app.spawn = production::spawn_target;
        h->report.has_gl = true;
        install_seeded(h->app, dir / "p");
        RenderSettings& render = h->app.session.project->project.render;
        render.target_width = 4;
        render.target_height = 4;
        render.fps = 1;
        h->app.session.screen = session::Screen{session::Screen::BodyDetail, 0};
        h->frame();
    }
    void TearDown() override {
        if (h) h->app.on_exit(true);
        h.reset();
        testing::GlTest::TearDown();
    }

    // Frames until the render has ended, or until `stop` says so.
    void frames_while_running(const std::function<bool()>& stop = {}) {
        testing::Watchdog watchdog("a render driven by the frame loop", 300);
        while (h->app.render || h->app.render_ui.running) {
            h->frame();
            if (stop && stop()) return;
        }
    }
};

TEST_F(EditorGl, UpdateRendersTheSeededBodyThroughTheWorker) {
    h->app.start_render();
    ASSERT_TRUE(h->app.render) << h->app.session.status;
    frames_while_running();
    const fs::path result = dir / "p" / "renders" / "male-body-atlas";
    EXPECT_EQ(h->app.render_ui.result, result) << h->app.render_ui.error.value_or("");
    EXPECT_EQ(h->app.render_ui.done, h->app.render_ui.total);
    EXPECT_EQ(h->app.session.status, fmt::format("Batch opgeslagen: {}", result.string()));
    EXPECT_TRUE(h->app.session.status_ok);
    set_digests(result);
}

TEST_F(EditorGl, ACancelledRenderResumesIntoTheSetOfAnUninterruptedOne) {
    // Cancelled a third of the way through.
    h->app.start_render();
    frames_while_running([&] { return h->app.render_ui.total > 0 && h->app.render_ui.done * 3 >= h->app.render_ui.total; });
    ASSERT_TRUE(h->ui.click("Cancel render"));
    frames_while_running();
    EXPECT_EQ(h->app.session.status, "Geannuleerd; gedeeltelijke uitvoer behouden");
    ASSERT_EQ(h->app.resume_candidates.size(), 1u) << h->app.resume_message.value_or("");
    h->frame();
    const ui::WidgetRecord* resume = h->ui.find("Resume");
    ASSERT_NE(resume, nullptr);
    EXPECT_TRUE(resume->enabled);

    // "Hervat" continues the run to the end.
    ASSERT_TRUE(h->ui.click("Resume"));
    ASSERT_TRUE(h->app.render || h->app.render_ui.result);
    frames_while_running();
    const fs::path result = dir / "p" / "renders" / "male-body-atlas";
    ASSERT_EQ(h->app.render_ui.result, result) << h->app.render_ui.error.value_or("");
    const auto resumed = set_digests(result);

    // The same render without interruption gives the same files.
    fs::rename(result, dir / "resumed");
    h->app.start_render();
    frames_while_running();
    ASSERT_EQ(h->app.render_ui.result, result) << h->app.render_ui.error.value_or("");
    EXPECT_EQ(set_digests(result), resumed);
}

}  // namespace
}  // namespace vtr::editor::test
