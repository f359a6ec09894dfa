// The program tried as a new user would, through its real window: the program
// the build made runs on a private X server without a window manager, with its
// own home, configuration, data and temporary folders, a private session bus
// with no services (watched, so its desktop notifications are seen) and a
// stand-in file chooser answering from a queue. Clicks and keys go to the
// centres of the rectangles the widget registry reports; every step waits for
// the registry's next frames, each wait bounded. Screenshots, also of a step
// that timed out, go into a temporary folder of the test, which a failed test
// keeps and names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "project/png.hpp"
#include "support/fake_zenity.hpp"
#include "support/program_window.hpp"
#include "support/session_bus.hpp"
#include "support/testdata.hpp"
#include "support/xvfb.hpp"

namespace vtr::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: CI builds everything first and the machine may be shared.
constexpr auto kStepLimit = std::chrono::milliseconds(120s);
constexpr auto kRenderLimit = std::chrono::milliseconds(600s);

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    Rect grown(double by) const { return {x - by, y - by, width + 2 * by, height + 2 * by}; }
};

Rect rect_of(const RegistryWidget& widget) { return {widget.x, widget.y, widget.width, widget.height}; }

// A screenshot of the window, RGBA rows from the top.
struct Shot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    Rgb at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2]};
    }
    // Calls `visit` for every pixel centre inside `area` (clipped to the shot).
    void each(const Rect& area, const std::function<void(Rgb)>& visit) const {
        const auto x0 = static_cast<std::uint32_t>(std::max(0.0, std::ceil(area.x - 0.5)));
        const auto y0 = static_cast<std::uint32_t>(std::max(0.0, std::ceil(area.y - 0.5)));
        for (std::uint32_t y = y0; y < height && y + 0.5 < area.y + area.height; ++y) {
            for (std::uint32_t x = x0; x < width && x + 0.5 < area.x + area.width; ++x) visit(at(x, y));
        }
    }
};

bool near(Rgb c, Rgb wanted, int tolerance) {
    return std::abs(c.r - wanted.r) <= tolerance && std::abs(c.g - wanted.g) <= tolerance &&
           std::abs(c.b - wanted.b) <= tolerance;
}
bool blackish(Rgb c) { return std::max({c.r, c.g, c.b}) <= 6; }
// Yellow as the outline and its label are drawn, anti-aliased edges included.
bool yellowish(Rgb c) { return c.r >= 150 && c.g >= 150 && c.b <= 90 && std::abs(c.r - c.g) <= 40; }

std::string describe(const Registry& registry) {
    std::ostringstream out;
    out << "frame " << registry.frame << ":\n";
    for (const RegistryWidget& w : registry.widgets) {
        out << "  " << w.id << " [" << w.kind << "] '" << w.text << "'" << (w.enabled ? "" : " (disabled)") << "\n";
    }
    return out.str();
}

// One program under test and the steps a user takes in its window.
class User {
public:
    // Screenshots go into `shots`, named after `name`.
    User(const Xvfb& x, const SessionBus& bus, const FakeZenity& zenity, const TempDir& shots, std::string name)
        : x_(x), program_(x), shots_folder_(shots.path()), name_(std::move(name)) {
        const char* path = std::getenv("PATH");
        program_.environment()
            .set("DBUS_SESSION_BUS_ADDRESS", bus.address())
            .set("PATH", zenity.path_before(path ? path : "/usr/bin:/bin"));
    }

    ProgramWindow& program() { return program_; }
    unsigned long window() const { return window_; }

    // Starts the program the build made, as scripts/run does, and waits for
    // its window and first frame.
    bool open(const std::vector<std::string>& arguments) {
        program_.start(VTR_LAUNCHER, arguments);
        if (!program_.child().started()) {
            ADD_FAILURE() << "cannot start the program: " << program_.child().error();
            return false;
        }
        window_ = program_.wait_window(kStepLimit);
        if (window_ == 0) {
            ADD_FAILURE() << "no window within the limit; the program wrote:\n" << program_.child().err();
            return false;
        }
        return wait("the first frame", [](const Registry&) { return true; }).has_value();
    }

    // The first registry for which `ready` holds; on timeout a failure that
    // names the step, with the last registry and a screenshot kept.
    std::optional<Registry> wait(const std::string& step, const std::function<bool(const Registry&)>& ready,
                                 std::chrono::milliseconds limit = kStepLimit) {
        auto found = program_.wait_for_registry(ready, limit);
        if (found) {
            last_ = *found;
            return found;
        }
        const std::string shot = snap_file("timeout");
        const auto now = read_registry(program_.registry_file());
        ADD_FAILURE() << "step '" << step << "' did not happen within " << limit.count() / 1000 << " s"
                      << (program_.child().running() ? "" : " (the program ended)") << "; screenshot " << shot
                      << "\n"
                      << (now ? describe(*now) : "no registry") << "program's standard error:\n"
                      << program_.child().err();
        return std::nullopt;
    }

    // Waits until the program has drawn frames after the input just sent:
    // the frame being drawn when it arrived may have read its input already.
    std::optional<Registry> settle(const std::string& step) {
        const std::uint64_t sent_at = last_frame();
        return wait(step + " (frames after the input)",
                    [sent_at](const Registry& r) { return r.frame > sent_at + 2; });
    }

    // The registry is written before its frame is painted. To see a state in
    // the window's pixels, the pointer moves onto the status bar (input, so
    // the program draws its frames after input) and a later frame is awaited:
    // by then the frames before it, which show the same settled state, are on
    // the screen. Returns that later registry.
    std::optional<Registry> shown(const std::string& step) {
        remember_latest();
        const RegistryWidget* status = last_.find("status");
        if (!status) {
            ADD_FAILURE() << "no status bar to rest the pointer on\n" << describe(last_);
            return std::nullopt;
        }
        // Two resting places in turn, so the pointer always moves.
        rest_ = !rest_;
        const int x = static_cast<int>(status->x + status->width - (rest_ ? 12 : 20));
        const int y = static_cast<int>(status->y + status->height / 2);
        if (!xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(x), std::to_string(y)}))
            return std::nullopt;
        return settle(step);
    }

    // Clicks the centre of the widget `id` as the settled window shows it, and waits
    // for the frames after it (not when the click is to end the program).
    bool click(const std::string& id, bool wait_frames = true) {
        // A window is laid out in its first frame and placed in a later one,
        // so the rectangle is taken from a frame after the layout settled.
        if (!shown("before clicking '" + id + "'")) return false;
        const auto registry = read_registry(program_.registry_file());
        const RegistryWidget* widget = registry ? registry->find(id) : nullptr;
        if (!widget || !widget->enabled) {
            ADD_FAILURE() << "cannot click '" << id << "': " << (widget ? "disabled" : "not shown") << "\n"
                          << (registry ? describe(*registry) : "no registry");
            return false;
        }
        last_ = *registry;
        const int cx = static_cast<int>(widget->x + widget->width / 2);
        const int cy = static_cast<int>(widget->y + widget->height / 2);
        return xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(cx), std::to_string(cy),
                        "click", "1"}) &&
               (!wait_frames || settle("click on '" + id + "'").has_value());
    }

    // Types into the focused field, as a keyboard would.
    bool type(const std::string& text) {
        remember_latest();
        return xdotool({"type", "--delay", "20", text}) && settle("typing '" + text + "'").has_value();
    }

    // Presses a key combination such as "ctrl+a".
    bool key(const std::string& combination) {
        remember_latest();
        return xdotool({"key", combination}) && settle("key " + combination).has_value();
    }

    // Replaces the text of the field `id` by `text` (select all, type) and
    // waits until the field shows it.
    bool fill(const std::string& id, const std::string& text) {
        if (!click(id) || !key("ctrl+a") || !type(text)) return false;
        return wait("field '" + id + "' shows '" + text + "'", [&](const Registry& r) {
                   const RegistryWidget* field = r.find(id);
                   return field && field->text == text;
               }).has_value();
    }

    // Runs the Xlib helper; false with a failure when it fails.
    bool xwin(const std::vector<std::string>& arguments) {
        remember_latest();
        const Finished run = program_.xwin(arguments);
        if (run.exit == Exit{0, 0}) return true;
        ADD_FAILURE() << "vtr_xwin " << arguments.front() << " failed: " << run.err;
        return false;
    }

    // Saves the window's pixels as a screenshot and reads them back.
    std::optional<Shot> snap(const std::string& step) {
        const std::string file = snap_file(step);
        const std::string bytes = read_file(file);
        const auto image = png::decode_rgba8(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 64u << 20);
        if (!image) {
            ADD_FAILURE() << "screenshot " << file << ": " << image.error();
            return std::nullopt;
        }
        return Shot{image->width, image->height, image->rgba};
    }

private:
    std::uint64_t last_frame() const { return last_.frame; }
    void remember_latest() {
        if (auto registry = read_registry(program_.registry_file())) last_ = std::move(*registry);
    }

    bool xdotool(const std::vector<std::string>& arguments) {
        const Finished run = x_.run("/usr/bin/xdotool", arguments);
        if (run.exit == Exit{0, 0}) return true;
        ADD_FAILURE() << "xdotool " << arguments.front() << " failed: " << run.err;
        return false;
    }

    std::string snap_file(const std::string& step) {
        const std::filesystem::path file =
            shots_folder_ / (name_ + "-" + std::to_string(++shots_) + "-" + step + ".png");
        const Finished run = program_.xwin({"snap", std::to_string(window_), file.string()});
        if (!(run.exit == Exit{0, 0})) return "(none: " + run.err + ")";
        return file.string();
    }

    const Xvfb& x_;
    ProgramWindow program_;
    std::filesystem::path shots_folder_;
    std::string name_;
    unsigned long window_ = 0;
    Registry last_;
    int shots_ = 0;
    bool rest_ = false;
};

class Acceptance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.running()) << x_.error();
        ASSERT_TRUE(bus_.running()) << bus_.error();
        started_ = Clock::now();
    }
    void TearDown() override {
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        RecordProperty("seconds", std::to_string(seconds));
        std::cout << "acceptance run took " << seconds << " s\n";
        // A failed run's screenshots stay for the developer; a passed run's go.
        std::error_code ec;
        if (HasFailure() && !std::filesystem::is_empty(shots_.path(), ec)) {
            shots_.keep();
            RecordProperty("screenshots", shots_.path().string());
            std::cout << "the screenshots of this run are kept in " << shots_.path().string() << "\n";
        }
    }

    TempDir shots_;
    Xvfb x_;
    SessionBus bus_;
    FakeZenity zenity_;
    Clock::time_point started_;
};

auto shows(const std::string& id) {
    return [id](const Registry& r) {
        const RegistryWidget* widget = r.find(id);
        return widget && widget->enabled;
    };
}

// Makes the project `name` in `parent` through the new-project window (the
// file chooser answers with `parent`), sets a 16 x 16 render at 1 fps and
// opens the male body. Returns the project home's registry.
std::optional<Registry> make_small_project(User& user, FakeZenity& zenity, const std::filesystem::path& parent,
                                           const std::string& name) {
    if (!user.wait("start screen", shows("start/new")) || !user.click("start/new")) return std::nullopt;
    if (!user.wait("new-project window", shows("new-project/folder/pick"))) return std::nullopt;

    std::filesystem::create_directories(parent);
    zenity.answer(parent);
    if (!user.click("new-project/folder/pick")) return std::nullopt;
    const bool picked = user.wait("chosen folder shown", [&](const Registry& r) {
        const RegistryWidget* folder = r.find("new-project/folder/folder");
        return folder && folder->text == parent.string();
    }).has_value();
    if (!picked || !user.fill("new-project/name/name", name)) return std::nullopt;
    const auto preview_line = user.wait("target shown", shows("new-project/target"));
    if (!preview_line) return std::nullopt;
    EXPECT_EQ(preview_line->find("new-project/target")->text, "Will be created: " + (parent / name).string());
    if (!user.click("new-project/buttons/create")) return std::nullopt;
    const auto home = user.wait("project home", shows("project-home/size/width"));
    if (!home) return std::nullopt;

    if (!user.fill("project-home/size/width", "16") || !user.fill("project-home/size/height", "16") ||
        !user.fill("project-home/size/fps", "1"))
        return std::nullopt;
    if (!user.click("project-home/male/body-row/open") ||
        !user.wait("male body detail", shows("body-detail/actions/render")))
        return std::nullopt;
    return home;
}

// Waits for the end of the body render just started: its button enabled again
// and the status line saying where the batch was saved (`saved` begins it), or red.
std::optional<Registry> render_end(User& user, const std::string& saved, const std::string& step) {
    return user.wait(
        step,
        [&](const Registry& r) {
            const RegistryWidget* button = r.find("body-detail/actions/render");
            const RegistryWidget* status = r.find("status/text");
            return button && button->enabled && status &&
                   (status->text.rfind(saved, 0) == 0 ||
                    status->color == std::array<std::uint8_t, 4>{255, 128, 128, 255});
        },
        kRenderLimit);
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> files_of(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        out[entry.path().filename().string()] = read_file(entry.path());
    return out;
}

// The lines journaled by the unfinished runs in `output`.
std::size_t journaled_lines(const std::filesystem::path& output) {
    std::size_t lines = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(output, ec)) {
        if (!entry.path().filename().string().starts_with("inprogress-")) continue;
        const std::string journal = read_file(entry.path() / "progress.jsonl");
        lines += static_cast<std::size_t>(std::count(journal.begin(), journal.end(), '\n'));
    }
    return lines;
}

// A new project made in the window, rendered at 16 x 16 while the window has
// no focus, and its render seen in the 2D preview.
TEST_F(Acceptance, NewProjectIsRenderedWithoutFocusAndShownInThe2dPreview) {
    User user(x_, bus_, zenity_, shots_, "new-project");
    ASSERT_TRUE(user.open({}));
    // A window manager gives a new window the focus; here the test does.
    ASSERT_TRUE(user.xwin({"focus", std::to_string(user.window())}));

    const std::filesystem::path parent = user.program().folder() / "projects";
    const auto home = make_small_project(user, zenity_, parent, "Acceptance");
    ASSERT_TRUE(home);
    const std::vector<std::string> calls = zenity_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("--directory"), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("--title=Map voor het nieuwe project"), std::string::npos) << calls[0];
    EXPECT_TRUE(std::filesystem::is_regular_file(parent / "Acceptance" / "character.vtd"));
    EXPECT_EQ(home->find("new-project"), nullptr) << "the new-project window stays open";
    ASSERT_TRUE(user.shown("body detail drawn"));
    ASSERT_TRUE(user.snap("body-detail"));

    // Renders the body and waits for its end.
    const std::string saved = "Batch saved: " + (parent / "Acceptance" / "renders").string() + "/";
    auto render = [&](const std::string& step) -> std::optional<Registry> {
        if (!user.click("body-detail/actions/render")) return std::nullopt;
        return render_end(user, saved, step);
    };

    // With the focus the end of a render is not announced...
    ASSERT_TRUE(render("render with the focus"));
    ASSERT_TRUE(user.shown("frames after the render"));
    EXPECT_TRUE(bus_.notifications().empty()) << bus_.monitor_log();

    // ...but it is when the render ends while another window has the focus.
    ASSERT_TRUE(user.xwin({"unfocus"}));
    ASSERT_TRUE(user.settle("focus taken away"));
    const auto done = render("render without the focus");
    ASSERT_TRUE(done);
    const RegistryWidget* status = done->find("status/text");
    ASSERT_EQ(status->text.rfind(saved, 0), 0u) << status->text;
    ASSERT_TRUE(status->color);
    EXPECT_EQ(*status->color, (std::array<std::uint8_t, 4>{144, 238, 144, 255}));
    EXPECT_TRUE(std::filesystem::is_directory(status->text.substr(std::string("Batch saved: ").size())))
        << status->text;
    ASSERT_TRUE(user.shown("render result drawn"));
    ASSERT_TRUE(user.snap("rendered"));

    const auto sent = bus_.wait_notifications(1, kStepLimit);
    ASSERT_EQ(sent.size(), 1u) << bus_.monitor_log();
    EXPECT_EQ(sent[0].summary, "Vantorell Renderer: Render finished");
    EXPECT_EQ(sent[0].app_name, "Vantorell Renderer");
    EXPECT_EQ(sent[0].icon, "vantorell-renderer");

    ASSERT_TRUE(user.click("top-bar/buttons/preview2d"));
    const auto preview = user.wait("2D preview frame", shows("preview2d/frame"));
    ASSERT_TRUE(preview);
    const auto drawn = user.shown("2D preview drawn");
    ASSERT_TRUE(drawn);
    ASSERT_NE(drawn->find("preview2d/frame"), nullptr);
    const Rect frame = rect_of(*drawn->find("preview2d/frame"));
    const Rect area = rect_of(*drawn->find("preview2d"));
    const auto shot = user.snap("preview2d");
    ASSERT_TRUE(shot);

    // Inside the frame: the body, and the frame's transparent pixels black.
    int body = 0;
    int inside = 0;
    shot->each(frame.grown(-2), [&](Rgb c) {
        ++inside;
        if (std::max({c.r, c.g, c.b}) > 24) ++body;
    });
    EXPECT_GT(body, inside / 50) << "body pixels inside the frame area, of " << inside;
    EXPECT_LT(body, inside * 3 / 4) << "no black around the body in the frame";
    // Around the frame, in the central area away from its edges: black.
    int around = 0;
    int not_black = 0;
    const Rect inner = area.grown(-10);
    for (std::uint32_t y = 0; y < shot->height; ++y) {
        for (std::uint32_t x = 0; x < shot->width; ++x) {
            if (!inner.contains(x + 0.5, y + 0.5) || frame.grown(2).contains(x + 0.5, y + 0.5)) continue;
            ++around;
            if (!blackish(shot->at(x, y))) ++not_black;
        }
    }
    EXPECT_GT(around, 1000) << "the frame leaves no room around it";
    EXPECT_EQ(not_black, 0) << "pixels around the frame that are not black, of " << around;

    EXPECT_EQ(bus_.notifications().size(), 1u) << bus_.monitor_log();

    // Closing the window with the new sizes unsaved asks first; saving there
    // writes the project and closes the window.
    const std::filesystem::path project_file = parent / "Acceptance" / "character.vtd";
    const std::string before = read_file(project_file);
    ASSERT_TRUE(user.xwin({"close", std::to_string(user.window())}));
    ASSERT_TRUE(user.wait("unsaved-changes window", shows("unsaved/choices/save")));
    ASSERT_TRUE(user.click("unsaved/choices/save", false));
    const auto exit = user.program().child().wait(kStepLimit);
    if (!exit) {
        const auto now = read_registry(user.program().registry_file());
        user.snap("still-open");
        FAIL() << "still running after saving in the unsaved-changes window\n"
               << (now ? describe(*now) : "no registry");
    }
    EXPECT_EQ(*exit, (Exit{0, 0})) << user.program().child().err();
    EXPECT_NE(read_file(project_file), before) << "the project was not saved";
}

// A render killed halfway, the program started again on the project, its
// single render asking what to do with the interrupted run and told to
// resume it: the set is byte for byte the one an uninterrupted render made.
TEST_F(Acceptance, ARenderKilledHalfwayIsResumedAfterARestartIntoTheSameSet) {
    TempDir projects;
    const std::filesystem::path folder = projects / "Resume";
    const std::filesystem::path renders = folder / "renders";
    const std::filesystem::path result = renders / "male-body-atlas";
    const std::string saved = "Batch saved: " + renders.string() + "/";
    std::map<std::string, std::string> uninterrupted;
    {
        User user(x_, bus_, zenity_, shots_, "killed");
        ASSERT_TRUE(user.open({}));
        ASSERT_TRUE(user.xwin({"focus", std::to_string(user.window())}));
        ASSERT_TRUE(make_small_project(user, zenity_, projects.path(), "Resume"));
        // Saved, so that the program started again renders with the same settings.
        ASSERT_TRUE(user.click("top-bar/buttons/save"));

        ASSERT_TRUE(user.click("body-detail/actions/render"));
        const auto first = render_end(user, saved, "uninterrupted render");
        ASSERT_TRUE(first);
        ASSERT_EQ(first->find("status/text")->text.rfind(saved, 0), 0u) << first->find("status/text")->text;
        uninterrupted = files_of(result);

        // The same render again, killed once it has recorded some PNGs.
        ASSERT_TRUE(user.click("body-detail/actions/render"));
        const auto deadline = Clock::now() + kRenderLimit;
        while (journaled_lines(renders) < 200 && Clock::now() < deadline && user.program().child().running())
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(::kill(user.program().child().pid(), SIGKILL), 0);
        const auto killed = user.program().child().wait(kStepLimit);
        ASSERT_TRUE(killed);
        EXPECT_EQ(killed->signal, SIGKILL) << "the program ended before it was killed";
        ASSERT_GE(journaled_lines(renders), 200u) << "too little recorded before the kill";
    }

    User user(x_, bus_, zenity_, shots_, "restarted");
    ASSERT_TRUE(user.open({(folder / "character.vtd").string()}));
    ASSERT_TRUE(user.xwin({"focus", std::to_string(user.window())}));
    ASSERT_TRUE(user.wait("project home", shows("project-home/male/body-row/open")));
    ASSERT_TRUE(user.click("project-home/male/body-row/open"));
    ASSERT_TRUE(user.wait("male body detail", shows("body-detail/actions/render")));
    ASSERT_TRUE(user.click("body-detail/actions/render"));
    const auto asked = user.wait("the question about the interrupted run", shows("restart/choices/resume"));
    ASSERT_TRUE(asked);
    const RegistryWidget* run = asked->find("restart/run");
    ASSERT_NE(run, nullptr);
    EXPECT_NE(run->text.find("-male-body · interrupted · "), std::string::npos) << run->text;
    ASSERT_TRUE(user.shown("question drawn"));
    ASSERT_TRUE(user.snap("question"));
    ASSERT_TRUE(user.click("restart/choices/resume"));

    const auto resumed = render_end(user, saved, "resumed render");
    ASSERT_TRUE(resumed);
    ASSERT_EQ(resumed->find("status/text")->text.rfind(saved, 0), 0u) << resumed->find("status/text")->text;
    const std::map<std::string, std::string> after = files_of(result);
    ASSERT_EQ(after.size(), uninterrupted.size());
    for (const auto& [name, bytes] : uninterrupted) {
        const auto found = after.find(name);
        ASSERT_NE(found, after.end()) << name;
        EXPECT_TRUE(found->second == bytes) << name << " differs from the uninterrupted render's";
    }
    for (const auto& entry : std::filesystem::directory_iterator(renders))
        EXPECT_FALSE(entry.path().filename().string().starts_with("inprogress-")) << entry.path();
}

// The sample project opens on the male body detail: the live view shows the
// viewport's clear colour, the body, and the yellow fixed-frame outline.
TEST_F(Acceptance, PreviewFixtureShowsTheMaleBodyInTheFixedFrame) {
    User user(x_, bus_, zenity_, shots_, "preview-fixture");
    ASSERT_TRUE(user.open({"--preview-fixture"}));
    const auto detail = user.wait("male body detail with its view", [](const Registry& r) {
        const RegistryWidget* picture = r.find("body-detail/picture");
        const RegistryWidget* label = r.find("body-detail/fixed-frame");
        return picture && label && picture->width > 64 && picture->height > 64;
    });
    ASSERT_TRUE(detail);
    const RegistryWidget* label = detail->find("body-detail/fixed-frame");
    EXPECT_EQ(label->text, "Fixed render frame");
    ASSERT_TRUE(label->color);
    EXPECT_EQ(*label->color, (std::array<std::uint8_t, 4>{255, 255, 0, 255}));
    // The window has grown for the project, and the view has been painted at
    // the place the last registry gives it.
    const auto drawn = user.shown("view drawn");
    ASSERT_TRUE(drawn);
    ASSERT_NE(drawn->find("body-detail/picture"), nullptr);
    const Rect picture = rect_of(*drawn->find("body-detail/picture"));
    SCOPED_TRACE("picture at " + std::to_string(picture.x) + ", " + std::to_string(picture.y) + " size " +
                 std::to_string(picture.width) + " x " + std::to_string(picture.height));
    const auto shot = user.snap("body-detail");
    ASSERT_TRUE(shot);

    // The picture: mostly the clear colour (0.08, 0.09, 0.12), with the body.
    const Rgb clear{20, 23, 31};
    int total = 0;
    int background = 0;
    int body = 0;
    shot->each(picture.grown(-4), [&](Rgb c) {
        ++total;
        if (near(c, clear, 6))
            ++background;
        else if (!yellowish(c))
            ++body;
    });
    EXPECT_GT(background, total / 3) << "clear-colour pixels of " << total;
    EXPECT_GT(body, total / 100) << "body pixels of " << total;

    // The outline: along each edge of the picture, nearly every step across
    // the edge finds yellow within two pixels of it.
    auto yellow_near = [&](double x, double y) {
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                const double px = x + dx;
                const double py = y + dy;
                if (px < 0 || py < 0 || px >= shot->width || py >= shot->height) continue;
                if (yellowish(shot->at(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py)))) return true;
            }
        }
        return false;
    };
    const double left = picture.x;
    const double right = picture.x + picture.width - 1;
    const double top = picture.y;
    const double bottom = picture.y + picture.height - 1;
    struct Edge {
        const char* name;
        double x0, y0, x1, y1;
    };
    for (const Edge& edge : {Edge{"top", left, top, right, top}, Edge{"bottom", left, bottom, right, bottom},
                             Edge{"left", left, top, left, bottom}, Edge{"right", right, top, right, bottom}}) {
        int steps = 0;
        int yellow = 0;
        const double length = std::max(std::abs(edge.x1 - edge.x0), std::abs(edge.y1 - edge.y0));
        for (double t = 0; t <= length; t += 1) {
            const double f = length > 0 ? t / length : 0;
            ++steps;
            if (yellow_near(edge.x0 + (edge.x1 - edge.x0) * f, edge.y0 + (edge.y1 - edge.y0) * f)) ++yellow;
        }
        EXPECT_GE(yellow, steps * 95 / 100) << edge.name << " edge: yellow at " << yellow << " of " << steps;
    }
    EXPECT_TRUE(user.program().child().running()) << user.program().child().err();
}

}  // namespace
}  // namespace vtr::testing
