#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/sync_queue.h"

namespace tarn {
namespace {

msg make(int i) { return msg{"t" + std::to_string(i), std::to_string(i)}; }

TEST(SyncQueue, FullQueueDiscardsNewestAndKeepsOrder) {
    SyncQueue<msg> q(1000, false);
    for (int i = 0; i < 1001; ++i) q.push(make(i));
    EXPECT_EQ(q.size(), 1000u);
    msg m;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(q.pop(m));
        EXPECT_EQ(m.topic, "t" + std::to_string(i));
        EXPECT_EQ(m.value, std::to_string(i));
    }
    EXPECT_TRUE(q.empty());
}

TEST(SyncQueue, PopOnEmptyLeavesOutParameter) {
    SyncQueue<msg> q(10, false);
    msg m{"keep", "me"};
    EXPECT_FALSE(q.pop(m));
    EXPECT_EQ(m.topic, "keep");
    EXPECT_EQ(m.value, "me");
}

TEST(SyncQueue, DropOldestKeepsNewest) {
    SyncQueue<msg> q(2, true);
    q.push("a", "1");
    q.push("b", "2");
    q.push("c", "3");
    msg m;
    ASSERT_TRUE(q.pop(m));
    EXPECT_EQ(m.topic, "b");
    ASSERT_TRUE(q.pop(m));
    EXPECT_EQ(m.topic, "c");
    EXPECT_FALSE(q.pop(m));
}

TEST(SyncQueue, TwoProducersEachKeepTheirOrder) {
    SyncQueue<msg> q(10000, false);
    auto produce = [&q](const std::string& who) {
        for (int i = 0; i < 2000; ++i) q.push(who, std::to_string(i));
    };
    std::thread a(produce, "a"), b(produce, "b");
    a.join();
    b.join();
    ASSERT_EQ(q.size(), 4000u);
    int next_a = 0, next_b = 0;
    msg m;
    while (q.pop(m)) {
        int& next = m.topic == "a" ? next_a : next_b;
        EXPECT_EQ(m.value, std::to_string(next));
        ++next;
    }
    EXPECT_EQ(next_a, 2000);
    EXPECT_EQ(next_b, 2000);
}

TEST(SyncQueue, WaitNonemptyWakesOnPushAndTimesOutWhenIdle) {
    SyncQueue<msg> q(10, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.wait_nonempty(std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

    std::thread producer([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        q.push("x", "1");
    });
    EXPECT_TRUE(q.wait_nonempty(std::chrono::seconds(10)));
    producer.join();
    EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace tarn
