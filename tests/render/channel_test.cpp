// The channels between a render's threads: bounded senders wait and wake
// when the receiver goes, receivers see the channel closed when the last
// sender goes, and timed receives return on time.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "render/channel.hpp"

namespace vtr::channel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedSenderWaitsWhileFullAndFailsWhenTheReceiverGoes) {
    auto [tx, rx] = bounded<int>(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(i));
    std::future<bool> fifth = std::async(std::launch::async, [&tx] { return tx.send(4); });
    EXPECT_EQ(fifth.wait_for(100ms), std::future_status::timeout);
    { Receiver<int> gone = std::move(rx); }
    ASSERT_EQ(fifth.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(fifth.get());
    EXPECT_FALSE(tx.send(5));
    EXPECT_FALSE(tx.connected());
}

TEST(Channel, BoundedSenderWakesWhenRoomAppears) {
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::future<bool> second = std::async(std::launch::async, [&tx] { return tx.send(2); });
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_TRUE(second.get());
    EXPECT_EQ(rx.recv(), 2);
}

TEST(Channel, ReceiverSeesClosedOnlyAfterEverySenderAndValue) {
    auto [tx, rx] = unbounded<int>();
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.send(7));
    { Sender<int> gone = std::move(tx); }
    EXPECT_FALSE(rx.closed());
    { Sender<int> gone = std::move(copy); }
    EXPECT_FALSE(rx.closed());  // a value is still waiting
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_TRUE(rx.closed());
    EXPECT_EQ(rx.recv(), std::nullopt);  // returns at once
}

TEST(Channel, TimedReceiveReturnsNothingAfterItsStepAndAValueAtOnce) {
    auto [tx, rx] = bounded<int>(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(100ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_FALSE(rx.closed());

    std::thread late([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send(3);
    });
    EXPECT_EQ(rx.recv_for(5s), 3);
    late.join();
    // The sender went with the thread: a dropped reply is seen as closed.
    EXPECT_EQ(rx.recv_for(5s), std::nullopt);
    EXPECT_TRUE(rx.closed());
}

TEST(Channel, UnboundedSenderFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = unbounded<std::unique_ptr<int>>();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i)));
    { Receiver<std::unique_ptr<int>> gone = std::move(rx); }
    EXPECT_FALSE(tx.send(std::make_unique<int>(0)));
}

}  // namespace
}  // namespace vtr::channel
