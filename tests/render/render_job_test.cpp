// The editor's progress state as the worker's events change it.
#include <string>

#include <gtest/gtest.h>

#include "render/render_job.hpp"

namespace vtr::render_job {
namespace {

// Leaves the note flag and the fifth field at their defaults; tests that need either one build the
// Status event themselves.
RenderEvent status(std::string text, std::uint32_t done = 0, std::uint32_t total = 0) {
    return RenderEvent{RenderEvent::Status{std::move(text), done, total}};
}

// The image comes last here, though it is second in the event, so that calls without one can leave
// it out.
RenderEvent progress(std::string label, std::uint32_t index, std::uint32_t total,
                     std::optional<RgbaImage> preview = std::nullopt) {
    return RenderEvent{RenderEvent::Progress{std::move(label), std::move(preview), index, total}};
}

// The match is case-sensitive and anchored at the first character: a missing last letter, a
// leading space or a lower-case w each fail it. The "Herstel" text has no such prefix and becomes
// a warning through its note flag alone.
TEST(RenderUiState, OnlyTextsBeginningWithWaarschuwingAndNotesBecomeWarnings) {
    struct Case {
        std::string text;
        bool warning;
        bool note = false;
    };
    const Case cases[] = {
        {"Waarschuwing", true},
        {"Waarschuwing: diepte geklemd", true},
        {"Waarschuwin", false},
        {" Waarschuwing", false},
        {"waarschuwing: klein", false},
        {"Herstel: vorige resultaatmap male-body-atlas hersteld", true, true},
    };
    // Each case gets a fresh state, so the list holds 0 or 1 entries and no earlier case can add
    // to it.
    for (const Case& c : cases) {
        RenderUiState state;
        state.apply(RenderEvent{RenderEvent::Status{c.text, 3, 12, c.note}});
        EXPECT_EQ(state.warnings.size(), c.warning ? 1u : 0u) << c.text;
        EXPECT_EQ(state.status, c.text);
        EXPECT_EQ(state.done, 3u);
        EXPECT_EQ(state.total, 12u);
        EXPECT_TRUE(state.running);
    }
}

TEST(RenderUiState, WarningsStopAtTheLimitButStillBecomeTheStatus) {
    RenderUiState state;
    // One short of the limit, so the next warning takes the last free place and the one after it
    // finds the list full.
    state.warnings.assign(kMaxWarnings - 1, "Waarschuwing: oud");
    state.apply(status("Waarschuwing: nummer 100000"));
    ASSERT_EQ(state.warnings.size(), kMaxWarnings);
    state.apply(status("Waarschuwing: nummer 100001"));
    EXPECT_EQ(state.warnings.size(), kMaxWarnings);
    // A full list keeps what it has: the new text is left out, and no old one is pushed out for
    // it.
    EXPECT_EQ(state.warnings.back(), "Waarschuwing: nummer 100000");
    EXPECT_EQ(state.status, "Waarschuwing: nummer 100001");
    // Counted, with those the mailbox could not keep either.
    EXPECT_EQ(state.unlisted_warnings, 1u);
    // The fifth field carries 5 warnings lost before this event, and its own text finds the list
    // full too: 1 + 5 + 1 = 7.
    state.apply(RenderEvent{RenderEvent::Status{"Waarschuwing: nummer 100002", 0, 0, false, 5}});
    EXPECT_EQ(state.unlisted_warnings, 7u);
    state.apply(status("Klaar"));
    EXPECT_EQ(state.unlisted_warnings, 7u);
}

TEST(RenderUiState, ProgressCountsPassesAndTakesOnlyCarriedImages) {
    RenderUiState state;
    // The index counts from 0, so pass 9 of 60 means 10 are done.
    state.apply(progress("male body · walk f0/12 · p-60 y0 · highres", 9, 60, RgbaImage{1, 1, {1, 2, 3, 4}}));
    EXPECT_EQ(state.done, 10u);
    EXPECT_EQ(state.total, 60u);
    EXPECT_EQ(state.status, "male body · walk f0/12 · p-60 y0 · highres");
    EXPECT_EQ(state.label, "male body · walk f0/12 · p-60 y0 · highres");
    // Counts the images taken, not the passes: it is still 1 after the next event, which brings
    // none.
    EXPECT_EQ(state.counter, 1u);
    ASSERT_TRUE(state.preview);
    EXPECT_EQ(state.preview->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // Without an image the last one and its label stay.
    state.apply(progress("volgende", 10, 60));
    EXPECT_EQ(state.status, "volgende");
    EXPECT_EQ(state.label, "male body · walk f0/12 · p-60 y0 · highres");
    EXPECT_EQ(state.counter, 1u);
    EXPECT_TRUE(state.preview);

    // Finishing lifts done from 11, left by index 10, to the total of 60.
    state.apply(RenderEvent{RenderEvent::Finished{"/p/renders/male-body-atlas"}});
    EXPECT_EQ(state.done, 60u);
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.result, std::filesystem::path("/p/renders/male-body-atlas"));
}

TEST(RenderUiState, FinalEventsEndTheRun) {
    RenderUiState failed;
    // A failure fills error and leaves the status text as it was, so both can be read afterwards.
    failed.apply(status("bezig", 4, 60));
    failed.apply(RenderEvent{RenderEvent::Failed{"GPU-service gestopt"}});
    EXPECT_FALSE(failed.running);
    EXPECT_EQ(failed.error, "GPU-service gestopt");
    EXPECT_EQ(failed.status, "bezig");

    RenderUiState cancelled;
    // Index 7 gives 8 done. Cancelling replaces the status text but keeps both counters, unlike
    // finishing, which moves done up to the total.
    cancelled.apply(progress("bezig", 7, 60));
    cancelled.apply(RenderEvent{RenderEvent::Cancelled{}});
    EXPECT_FALSE(cancelled.running);
    EXPECT_EQ(cancelled.status, "Geannuleerd; gedeeltelijke uitvoer behouden");
    EXPECT_EQ(cancelled.done, 8u);
    EXPECT_EQ(cancelled.total, 60u);

    // A run that never counted keeps done at 0.
    RenderUiState empty;
    empty.apply(RenderEvent{RenderEvent::Finished{"/r"}});
    EXPECT_EQ(empty.done, 0u);
}

}  // namespace
}  // namespace vtr::render_job
