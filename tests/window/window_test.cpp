// The program's window on a private X server without a window manager, seen
// as a desktop sees it: its title, class and icon properties, its size at
// start, the exit status after a close request and its appetite when idle.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/icon.hpp"
#include "project/png.hpp"
#include "support/program_window.hpp"
#include "support/xvfb.hpp"

namespace vtr::testing {
namespace {

class Window : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x_.running()) << x_.error(); }

    // Starts the launcher and waits for its window and its first frame.
    unsigned long open(ProgramWindow& program, const std::vector<std::string>& arguments = {}) {
        program.start(VTR_LAUNCHER, arguments);
        EXPECT_TRUE(program.child().started()) << program.child().error();
        const unsigned long window = program.wait_window();
        EXPECT_NE(window, 0u) << "no window; the program wrote:\n" << program.child().err();
        EXPECT_TRUE(program.wait_for_frame_after(0)) << "no frame; the program wrote:\n" << program.child().err();
        return window;
    }

    std::string xprop(unsigned long window, const std::vector<std::string>& arguments) const {
        std::vector<std::string> all = {"-id", std::to_string(window)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const Finished run = x_.run("/usr/bin/xprop", all);
        EXPECT_EQ(run.exit, (Exit{0, 0})) << run.err;
        return run.out;
    }

    Xvfb x_;
};

TEST_F(Window, CarriesTitleClassAndTheWindowIcon) {
    ProgramWindow program(x_);
    const unsigned long window = open(program);
    ASSERT_NE(window, 0u);

    const std::string names = xprop(window, {"_NET_WM_NAME", "WM_CLASS"});
    EXPECT_NE(names.find("_NET_WM_NAME(UTF8_STRING) = \"Vantorell Renderer\""), std::string::npos) << names;
    EXPECT_NE(names.find("WM_CLASS(STRING) = \"vantorell-renderer\", \"vantorell-renderer\""), std::string::npos)
        << names;

    // _NET_WM_ICON: width, height, then one ARGB cardinal per pixel, rows from
    // the top; it must be the window icon itself, channels in their places.
    const std::string icon = xprop(window, {"-notype", "-f", "_NET_WM_ICON", "32c", "=$0+\\n", "_NET_WM_ICON"});
    std::istringstream values(icon.substr(icon.find('=') + 1));
    std::vector<unsigned long> cardinals;
    for (std::string value; std::getline(values, value, ',');) cardinals.push_back(std::stoul(value));
    const icon::Rgba expected = icon::window_icon_rgba();
    ASSERT_EQ(cardinals.size(), 2u + 128u * 128u) << icon.substr(0, 200);
    EXPECT_EQ(cardinals[0], 128u);
    EXPECT_EQ(cardinals[1], 128u);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < 128u * 128u; ++i) {
        const std::uint8_t* p = &expected.pixels[i * 4];
        const unsigned long argb = (static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                                   (static_cast<unsigned long>(p[1]) << 8) | p[2];
        if (cardinals[2 + i] != argb) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "icon pixels differ from the window icon";
}

TEST_F(Window, StartsAt480By280WithItsMinimumAndAnIdleStartScreenUsesLittleCpu) {
    ProgramWindow program(x_);
    const unsigned long window = open(program);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(program.xwin({"size", std::to_string(window)}).out, "480 280\n");
    const std::string hints = xprop(window, {"WM_NORMAL_HINTS"});
    EXPECT_NE(hints.find("program specified minimum size: 420 by 220"), std::string::npos) << hints;

    // Start-up work (shader compilation, the first frames) is over once a
    // second passes with less than the allowance; then three seconds are
    // measured. Both are measurements of the process's own CPU time.
    using Seconds = std::chrono::duration<double>;
    auto cpu_share = [&](Seconds span) {
        const auto before = program.child().cpu_time();
        const auto start = std::chrono::steady_clock::now();
        program.child().wait(std::chrono::duration_cast<std::chrono::milliseconds>(span));
        const auto after = program.child().cpu_time();
        if (!before || !after) return 1.0;
        return (*after - *before) / Seconds(std::chrono::steady_clock::now() - start);
    };
    for (int settle = 0; settle < 20 && cpu_share(Seconds(1)) >= 0.02; ++settle) {
    }
    const double idle = cpu_share(Seconds(3));
    EXPECT_LT(idle, 0.02) << "share of one core while idle on the start screen";
    EXPECT_TRUE(program.child().running()) << program.child().err();
}

// After a close request the program ends with status 0 and leaves nothing in
// the temporary folder, not even the sample project it opened there.
TEST_F(Window, ACloseRequestEndsTheProgramWithStatusZero) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--preview-fixture"}}) {
        SCOPED_TRACE(arguments.empty() ? "start screen" : arguments[0]);
        ProgramWindow program(x_);
        const unsigned long window = open(program, arguments);
        ASSERT_NE(window, 0u);
        const std::filesystem::path temporary = program.folder() / "tmp";
        EXPECT_EQ(std::filesystem::is_empty(temporary), arguments.empty()) << "the sample project lives there";
        const Finished close = program.xwin({"close", std::to_string(window)});
        ASSERT_EQ(close.exit, (Exit{0, 0})) << close.err;
        const auto exit = program.child().wait(std::chrono::seconds(30));
        ASSERT_TRUE(exit) << "still running 30 s after the close request";
        EXPECT_EQ(*exit, (Exit{0, 0})) << program.child().err();
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
    }
}

// What the painter draws reaches the window: the status line's light green
// text is in the window's pixels, inside the rectangle the registry gives it.
TEST_F(Window, TheStartScreenIsDrawnIntoTheWindow) {
    ProgramWindow program(x_);
    const unsigned long window = open(program);
    ASSERT_NE(window, 0u);
    // A later frame has been written, so the one before it has been shown.
    const auto registry = program.wait_for_frame_after(1);
    ASSERT_TRUE(registry) << program.child().err();
    const RegistryWidget* status = registry->find("status/text");
    ASSERT_NE(status, nullptr);

    const std::filesystem::path file = program.folder() / "window.png";
    const Finished snap = program.xwin({"snap", std::to_string(window), file.string()});
    ASSERT_EQ(snap.exit, (Exit{0, 0})) << snap.err;
    const std::string bytes = read_file(file);
    const auto image = png::decode_rgba8(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 64u << 20);
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->width, 480u);
    ASSERT_EQ(image->height, 280u);

    auto near = [](int value, int wanted) { return value >= wanted - 40 && value <= wanted + 40; };
    int green = 0;
    int outside = 0;
    for (std::uint32_t y = 0; y < image->height; ++y) {
        for (std::uint32_t x = 0; x < image->width; ++x) {
            const std::uint8_t* p = &image->rgba[(static_cast<std::size_t>(y) * image->width + x) * 4];
            if (!(near(p[0], 144) && near(p[1], 238) && near(p[2], 144))) continue;
            const bool inside = x >= status->x && x < status->x + status->width && y >= status->y &&
                                y < status->y + status->height;
            ++(inside ? green : outside);
        }
    }
    EXPECT_GT(green, 50) << "no light green status text in the window";
    EXPECT_EQ(outside, 0) << "light green pixels outside the status text";
}

// The window's first frame already shows what the command line asked for:
// the sample project (the editor grows the window for it), or the start
// screen with the reason the given path could not be opened.
TEST_F(Window, TheCommandLineProjectIsOpenedInTheWindow) {
    ProgramWindow fixture(x_);
    const unsigned long fixture_window = open(fixture, {"--preview-fixture"});
    ASSERT_NE(fixture_window, 0u);
    ASSERT_TRUE(fixture.wait_for_frame_after(1)) << fixture.child().err();
    EXPECT_EQ(fixture.xwin({"size", std::to_string(fixture_window)}).out, "1100 720\n");

    // A path that cannot be opened, the empty argument included: the start
    // screen stays, with the reason in the status line.
    TempDir folder;
    const std::string missing_path = (folder.path() / "missing.vtd").string();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {missing_path, "no project file at " + missing_path},
        {"", "the project path is empty or contains a null character"},
    };
    for (const auto& [argument, reason] : refused) {
        SCOPED_TRACE("argument '" + argument + "'");
        ProgramWindow program(x_);
        const unsigned long window = open(program, {argument});
        ASSERT_NE(window, 0u);
        const auto registry = program.wait_for_frame_after(1);
        ASSERT_TRUE(registry) << program.child().err();
        const RegistryWidget* status = registry->find("status/text");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->text, reason);
        EXPECT_EQ(program.xwin({"size", std::to_string(window)}).out, "480 280\n");
        EXPECT_TRUE(program.child().running());
    }
}

}  // namespace
}  // namespace vtr::testing
