// What the editor tests share: an application with a scripted file chooser,
// render workers the test plays itself (its own mailbox, preview slot, request
// channel and finished flag), the seeded test project, and headless frames.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/dialogs.hpp"
#include "app/editor.hpp"
#include "app/session.hpp"
#include "support/patience.hpp"
#include "support/testdata.hpp"
#include "support/ui_harness.hpp"

namespace vtr::editor::test {

using dialogs::DialogPurpose;
using dialogs::PickResult;

// Answers every dialog from a queue of scripted results, at once unless the
// test holds the answers back (as a user keeps a dialog open) until it
// releases them.
struct ScriptedPicker {
    struct Shared {
        std::mutex mutex;
        std::deque<PickResult> answers;
        std::vector<DialogPurpose> opened;
        bool held = false;
        std::condition_variable released;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    void answer(PickResult result) {
        std::lock_guard lock(shared->mutex);
        shared->answers.push_back(std::move(result));
    }
    std::vector<DialogPurpose> opened() const {
        std::lock_guard lock(shared->mutex);
        return shared->opened;
    }
    void hold() {
        std::lock_guard lock(shared->mutex);
        shared->held = true;
    }
    void release() {
        std::lock_guard lock(shared->mutex);
        shared->held = false;
        shared->released.notify_all();
    }
    dialogs::SystemDialogs::Picker picker() const {
        return [shared = shared](const DialogPurpose& purpose) -> PickResult {
            std::unique_lock lock(shared->mutex);
            shared->opened.push_back(purpose);
            shared->released.wait(lock, [&] { return !shared->held; });
            if (shared->answers.empty()) return std::optional<std::filesystem::path>{};
            PickResult r = std::move(shared->answers.front());
            shared->answers.pop_front();
            return r;
        };
    }
};

// One render worker the test plays: what the editor spawned, and the worker's
// ends of its links.
struct FakeWorker {
    RenderJob job;
    std::optional<std::filesystem::path> resume;
    channel::Sender<production::GpuRequest> requests;
    production::Mailbox mailbox;
    production::PreviewSlot preview;
    production::CancelFlag cancel;
    std::shared_ptr<std::atomic<bool>> finished;

    void post(render_job::RenderEvent event) const { mailbox.publish(std::move(event)); }
    void finish(std::filesystem::path result) const {
        post({render_job::RenderEvent::Finished{std::move(result)}});
        finished->store(true);
    }
    void fail(std::string message) const {
        post({render_job::RenderEvent::Failed{std::move(message)}});
        finished->store(true);
    }
    void cancelled() const {
        post({render_job::RenderEvent::Cancelled{}});
        finished->store(true);
    }
    void vanish() const { finished->store(true); }
};

// Hands the editor RenderThreads whose other ends the test holds.
struct FakeSpawner {
    std::shared_ptr<std::vector<std::shared_ptr<FakeWorker>>> workers =
        std::make_shared<std::vector<std::shared_ptr<FakeWorker>>>();

    Spawner spawner() const {
        return [workers = workers](RenderJob job, std::optional<std::filesystem::path> resume, production::Repaint) {
            auto [sender, receiver] = channel::unbounded<production::GpuRequest>();
            auto worker = std::make_shared<FakeWorker>();
            worker->job = std::move(job);
            worker->resume = std::move(resume);
            worker->requests = std::move(sender);
            worker->cancel = std::make_shared<std::atomic<bool>>(false);
            worker->finished = std::make_shared<std::atomic<bool>>(false);
            RenderThread thread;
            thread.requests = std::move(receiver);
            thread.mailbox = worker->mailbox;
            thread.preview = worker->preview;
            thread.cancel = worker->cancel;
            thread.finished = worker->finished;
            workers->push_back(std::move(worker));
            return thread;
        };
    }
    std::size_t size() const { return workers->size(); }
    FakeWorker& operator[](std::size_t i) const { return *(*workers)[i]; }
    FakeWorker& last() const { return *workers->back(); }
};

// Installs the seeded test project (two GLB test bodies) from `folder` and loads its bodies.
inline void install_seeded(EditorApp& app, const std::filesystem::path& folder) {
    auto opened = session::create_seeded_project_named(folder, "Test");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    app.session.install_loaded(std::move(*opened));
    app.sync_fields();
    const Status drawn = app.reload_bodies();
    ASSERT_TRUE(drawn.ok()) << drawn.error();
    ASSERT_TRUE(app.bodies[0] && app.bodies[1]);
}

// Every widget of the last frame whose id starts with `prefix` is disabled,
// and there is at least one.
inline void expect_all_disabled(std::string_view prefix) {
    int seen = 0;
    for (const ui::WidgetRecord& w : ui::registry()) {
        if (!w.id.starts_with(prefix) || w.kind == ui::WidgetKind::Panel) continue;
        ++seen;
        EXPECT_FALSE(w.enabled) << w.id;
    }
    EXPECT_GT(seen, 0) << prefix;
}

// The application with scripted dialogs and fake workers, and headless frames
// whose window report the test sets before each frame.
struct EditorHarness {
    ScriptedPicker picker;
    FakeSpawner workers;
    EditorApp app{std::make_unique<dialogs::SystemDialogs>(picker.picker())};
    ui::WindowFrame report;  // copied into each frame's report
    testing::UiHarness ui{[this](ui::WindowFrame& f) {
        f.has_gl = report.has_gl;
        f.close_requested = report.close_requested;
        f.focused = report.focused;
        f.focus_lost = report.focus_lost;
        // The widget layer has already noted a button released in this frame.
        f.pointer_released = f.pointer_released || report.pointer_released;
        f.pointer_left = report.pointer_left;
        app.update(f);
    }};

    EditorHarness() { app.spawn = workers.spawner(); }

    void frame() { ui.frame(); }
    const ui::WindowFrame& last() const { return ui.last(); }

    // Frames until the dialog service has answered (at most testing::kPatience).
    void settle_dialog() {
        const bool answered = testing::eventually([&] {
            frame();
            return !app.dialog_open;
        });
        if (!answered) ADD_FAILURE() << "the dialog never answered";
    }
};

}  // namespace vtr::editor::test
