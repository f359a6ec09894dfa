// The IO thread publishes each queued view as checkpoints and journal lines,
// keeps only the first failure, and hands the run session back once.
#include "render/io_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "project/digest.hpp"
#include "project/production.hpp"
#include "support/patience.hpp"
#include "support/testdata.hpp"

namespace vtr::io_queue {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string cell(std::uint32_t frame, std::string_view map) {
    return production::output_path(Sex::Male, "body", "clip000-walk", frame, 0, 0, map)->generic_string();
}

SharedBytes bytes_of(std::string_view text) {
    return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// The four files of frame `frame`'s view, each holding its own name.
ViewPublish view(std::uint32_t frame) {
    ViewPublish v;
    for (std::string_view map : {"diffuse", "depth", "normal", "specular"}) {
        const std::string c = cell(frame, map);
        v.files.push_back(CellFile{c, bytes_of(c)});
    }
    return v;
}

struct IoQueueTest : ::testing::Test {
    TempDir dir;
    fs::path run = dir / "inprogress-1-1-male-body";
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

    void SetUp() override { fs::create_directory(run); }

    IoQueue start(Checksums initial = {}) {
        Result<resume::RunSession> session = resume::RunSession::fresh(run);
        EXPECT_TRUE(session.ok()) << session.error();
        Result<IoQueue> q = IoQueue::start(std::move(*session), std::move(initial), cancel);
        EXPECT_TRUE(q.ok()) << q.error();
        return std::move(*q);
    }
};

TEST_F(IoQueueTest, PublishesEveryViewAndHandsBackSessionAndChecksums) {
    IoQueue q = start({{"kept/cell.png", std::string(64, 'c')}});
    for (std::uint32_t f = 0; f < 6; ++f) ASSERT_TRUE(q.submit(view(f)).ok());
    Result<std::pair<resume::RunSession, Checksums>> done = IoQueue::finish(std::move(q));
    ASSERT_TRUE(done.ok()) << done.error();
    const auto& [session, sums] = *done;
    EXPECT_EQ(session.run_dir, run);
    ASSERT_EQ(sums.size(), 6u * 4 + 1);
    EXPECT_EQ(sums.at("kept/cell.png"), std::string(64, 'c'));
    for (std::uint32_t f = 0; f < 6; ++f) {
        const std::string c = cell(f, "normal");
        EXPECT_EQ(sums.at(c), digest::sha256_hex(c));
        EXPECT_EQ(testing::read_file(resume::cell_path(run, c)), c);
    }
    Result<resume::Journal> journal = resume::read_journal(run);
    ASSERT_TRUE(journal.ok());
    EXPECT_EQ(journal->entries.size(), 24u);
    // The session still holds the lock until it is dropped.
    EXPECT_TRUE(resume::is_locked(run));
}

TEST_F(IoQueueTest, SubmitAfterCancelQueuesNothingAndFinishStillSucceeds) {
    IoQueue q = start();
    ASSERT_TRUE(q.submit(view(0)).ok());
    cancel->store(true);
    Status refused = q.submit(view(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "geannuleerd");
    Result<std::pair<resume::RunSession, Checksums>> done = IoQueue::finish(std::move(q));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->second.size(), 4u);
    EXPECT_FALSE(fs::exists(resume::cell_path(run, cell(1, "diffuse"))));
}

TEST_F(IoQueueTest, FirstFailureStopsItsViewSkipsLaterOnesAndIsReportedOnce) {
    // The second view's first file cannot be published: its name is taken.
    const fs::path taken = resume::cell_path(run, cell(1, "diffuse"));
    const std::string exists = "checkpoint " + taken.string() + " schrijven: File exists (os error 17)";
    testing::write_file(taken, "ander bestand");

    {
        IoQueue q = start();
        // A submit after the failure was noticed already refuses with it.
        for (std::uint32_t f = 0; f < 4; ++f) {
            if (Status st = q.submit(view(f)); !st) {
                EXPECT_EQ(st.error(), exists);
            }
        }
        Result<IoFinish> done = q.shutdown();
        ASSERT_TRUE(done.ok()) << done.error();
        ASSERT_TRUE(done->error);
        EXPECT_EQ(*done->error, exists);
        // The first view's checksums are there; nothing after the failure is.
        EXPECT_EQ(done->checksums.size(), 4u);
        EXPECT_EQ(testing::read_file(taken), "ander bestand");
        for (std::uint32_t f = 1; f < 4; ++f) {
            for (std::string_view map : {"depth", "normal", "specular"}) {
                EXPECT_FALSE(fs::exists(resume::cell_path(run, cell(f, map)))) << f << map;
            }
        }
    }

    // The worker learns of the failure at a later submit, which queues nothing;
    // finish passes the failure on and releases the lock with the session.
    IoQueue again = start();
    ASSERT_TRUE(again.submit(view(1)).ok());
    Status refused;
    std::uint32_t next = 2;
    testing::eventually([&] { return !(refused = again.submit(view(next++))).ok(); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), exists);
    Result<std::pair<resume::RunSession, Checksums>> failed = IoQueue::finish(std::move(again));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), exists);
    EXPECT_FALSE(resume::is_locked(run));
}

TEST_F(IoQueueTest, AViewsFilesAreJournaledInItsOrderUpToAFailedOne) {
    // Frame 1's normal map cannot be published: its name is taken.
    const fs::path taken = resume::cell_path(run, cell(1, "normal"));
    testing::write_file(taken, "ander bestand");
    IoQueue q = start();
    for (std::uint32_t f = 0; f < 2; ++f) ASSERT_TRUE(q.submit(view(f)).ok());
    Result<IoFinish> done = q.shutdown();
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_TRUE(done->error);
    EXPECT_EQ(*done->error, fmt::format("checkpoint {} schrijven: File exists (os error 17)", taken.string()));
    EXPECT_EQ(done->checksums.size(), 6u);
    EXPECT_EQ(testing::read_file(taken), "ander bestand");

    // The lines are those of the files in the views' order, each after its
    // file was durable; the specular file may be left without a line.
    std::vector<std::string> expected;
    for (std::string_view map : {"diffuse", "depth", "normal", "specular"}) expected.push_back(cell(0, map));
    for (std::string_view map : {"diffuse", "depth"}) expected.push_back(cell(1, map));
    std::vector<std::string> lines;
    std::string text = testing::read_file(run / "progress.jsonl");
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::size_t from = text.find("\"path\":\"", at) + 8;
        lines.push_back(text.substr(from, text.find('"', from) - from));
    }
    EXPECT_EQ(lines, expected);
    for (const std::string& c : expected) EXPECT_EQ(testing::read_file(resume::cell_path(run, c)), c);
}

TEST_F(IoQueueTest, AShutDownQueueRefusesEverything) {
    IoQueue q = start();
    ASSERT_TRUE(q.shutdown().ok());
    Result<IoFinish> twice = q.shutdown();
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "IO-queue al gestopt");
    Status late = q.submit(view(0));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "IO-queue gestopt");
    Result<std::pair<resume::RunSession, Checksums>> finished = IoQueue::finish(std::move(q));
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error(), "IO-queue al gestopt");
}

TEST_F(IoQueueTest, DroppedQueuePublishesWhatWasQueuedAndReleasesTheLock) {
    {
        IoQueue q = start();
        for (std::uint32_t f = 0; f < 8; ++f) ASSERT_TRUE(q.submit(view(f)).ok());
    }
    Result<resume::Journal> journal = resume::read_journal(run);
    ASSERT_TRUE(journal.ok());
    EXPECT_EQ(journal->entries.size(), 32u);
    EXPECT_FALSE(resume::is_locked(run));
}

}  // namespace
}  // namespace vtr::io_queue
