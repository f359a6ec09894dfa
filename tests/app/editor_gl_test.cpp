// Whole renders driven by the editor's frame loop on the off-screen OpenGL
// context, with the real render worker: the frames service its GPU requests
// the way the window does. And the editor's lines as its painter draws them.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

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

// The whole editor painted into a framebuffer of its window's size.
struct EditorPaint : testing::GlTest {
    static constexpr int kWidth = 1100;
    static constexpr int kHeight = 720;
    TempDir dir;
    std::unique_ptr<EditorHarness> h;
    GLuint fbo = 0;
    GLuint colour = 0;

    void SetUp() override {
        testing::GlTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        glGenRenderbuffers(1, &colour);
        glBindRenderbuffer(GL_RENDERBUFFER, colour);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kWidth, kHeight);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum{GL_FRAMEBUFFER_COMPLETE});
        h = std::make_unique<EditorHarness>();
        h->ui.set_display({kWidth, kHeight});
        h->ui.enable_gl();
        install_seeded(h->app, dir / "p");
    }
    void TearDown() override {
        if (h) h->app.on_exit(true);
        h.reset();
        if (fbo) glDeleteFramebuffers(1, &fbo);
        if (colour) glDeleteRenderbuffers(1, &colour);
        testing::GlTest::TearDown();
    }

    // Which pixels of `r` (points, from the window's top-left) text lights:
    // the panel's background may shift by a step from frame to frame.
    std::vector<bool> lit(const ui::Rect& r) const {
        const int width = static_cast<int>(r.width);
        const int height = static_cast<int>(r.height);
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height) * 4);
        glReadPixels(static_cast<int>(r.x), kHeight - static_cast<int>(r.y) - height, width, height, GL_RGBA,
                     GL_UNSIGNED_BYTE, rgba.data());
        std::vector<bool> out;
        for (std::size_t i = 0; i < rgba.size(); i += 4) out.push_back(rgba[i] > 96);
        return out;
    }
};

// A line of the import overview that starts with a right-to-left clip name
// ends in its English words and numbers: it paints as the same line given
// left to right, the name held in visual order by an override.
TEST_F(EditorPaint, AnImportLineThatStartsWithAHebrewNameReadsLeftToRight) {
    ASSERT_TRUE(h->app.imports[0] && *h->app.imports[0]);
    model_import::ImportedModel& model = **h->app.imports[0];
    ASSERT_FALSE(model.clips.empty());
    const double duration = model.clips[0].duration;
    h->app.session.screen = session::Screen{session::Screen::ProjectHome, 0};
    h->frame();
    ASSERT_TRUE(h->ui.click("import-overview"));

    // The line's pixels with the clip named `name`, drawn once the atlas holds its letters.
    std::optional<ui::Rect> place;
    const auto paint = [&](const std::string& name) {
        model.clips[0].name = name;
        h->ui.frames(3);
        const ui::WidgetRecord* line = h->ui.find(fmt::format("{}: {:.2f} s", name, duration));
        EXPECT_NE(line, nullptr) << name;
        if (!line) return std::vector<bool>();
        if (!place) place = line->rect;
        return lit(*place);
    };
    const std::vector<bool> hebrew = paint("ריצה 2");
    EXPECT_GT(std::count(hebrew.begin(), hebrew.end(), true), 40);
    EXPECT_TRUE(hebrew == paint("\u200E\u202D2 הציר\u202C"));
}

}  // namespace
}  // namespace vtr::editor::test
