// Tests of the render threads' channels: order, closing from either end,
// waiting with a time limit, and a full bounded channel whose sender is
// woken when the receiver goes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "render/channel.hpp"
#include "support/patience.hpp"

namespace vtr::channel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesWhenEverySenderIsGone) {
    auto [sender, receiver] = unbounded<int>();
    Sender<int> second = sender;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((i % 2 ? second : sender).send(i));
    {
        Sender<int> gone = std::move(sender);
    }
    EXPECT_FALSE(receiver.closed());  // values and a sender remain
    for (int i = 0; i < 5; ++i) EXPECT_EQ(receiver.try_recv(), i);
    EXPECT_FALSE(receiver.try_recv().has_value());
    EXPECT_FALSE(receiver.closed());
    second = Sender<int>();
    EXPECT_TRUE(receiver.closed());
    EXPECT_FALSE(receiver.recv().has_value());
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreDropped) {
    auto [sender, receiver] = unbounded<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(7);
    ASSERT_TRUE(sender.send(value));
    EXPECT_EQ(value.use_count(), 2);
    receiver = Receiver<std::shared_ptr<int>>();
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_FALSE(sender.connected());
    EXPECT_FALSE(sender.send(value));
}

TEST(Channel, WaitsForAValueUpToItsLimit) {
    auto [sender, receiver] = bounded<int>(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(receiver.recv_for(100ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    std::thread later([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(20ms);
        s.send(3);
    });
    EXPECT_EQ(receiver.recv_for(testing::kPatience), 3);
    later.join();
    // The reply's sender went without a second value: closed, no wait.
    EXPECT_FALSE(receiver.recv_for(testing::kPatience).has_value());
    EXPECT_TRUE(receiver.closed());
}

TEST(Channel, FullBoundedSenderWakesWithFailureWhenTheReceiverGoes) {
    auto [sender, receiver] = bounded<int>(2);
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(sender.send(2));
    std::future<bool> blocked = std::async(std::launch::async, [&s = sender] { return s.send(3); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(receiver.try_recv(), 1);  // room: the third goes in
    EXPECT_TRUE(blocked.get());
    std::future<bool> dropped = std::async(std::launch::async, [&s = sender] { return s.send(4); });
    EXPECT_EQ(dropped.wait_for(50ms), std::future_status::timeout);
    receiver = Receiver<int>();
    EXPECT_FALSE(dropped.get());
}

}  // namespace
}  // namespace vtr::channel
