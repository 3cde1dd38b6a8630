#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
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

// The batch against a deque doing the same: adds, pops at either end and clears in a
// random order, with enough pops between adds that the batch compacts its slots over and
// over.
TEST(Batch, KeepsOrderThroughAddsPopsAndClears) {
    Batch<msg> batch;
    std::deque<std::string> model;
    std::mt19937 random(7);
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        const unsigned roll = random() % 100;
        if (roll < 55) {
            msg& m = batch.add();
            m.topic = "/devices/bulk_2/controls/channel_" + std::to_string(next);
            model.push_back(m.topic);
            ++next;
        } else if (roll < 60) {
            if (model.empty()) continue;
            batch.pop_back();
            model.pop_back();
        } else if (roll < 99) {
            if (model.empty()) continue;
            ASSERT_EQ(batch.front().topic, model.front());
            batch.pop_front();
            model.pop_front();
        } else {
            batch.clear();
            model.clear();
        }
        ASSERT_EQ(batch.size(), model.size());
    }
    size_t i = 0;
    for (const msg& m : batch) EXPECT_EQ(m.topic, model[i++]);
}

// An element handed out again carries nothing of the message it held: a stale Response
// Topic or answer mark would send a value where it does not belong.
TEST(Batch, AReusedMessageIsEmpty) {
    Batch<msg> batch;
    msg& first = batch.add();
    first = msg{"/devices/a_1/controls/x", "1", 1, true, true, std::chrono::steady_clock::now(), "reply/here",
                "42", true};
    batch.clear();
    const msg& again = batch.add();
    EXPECT_EQ(&again, &first);
    EXPECT_TRUE(again.topic.empty());
    EXPECT_TRUE(again.value.empty());
    EXPECT_EQ(again.qos, 0);
    EXPECT_FALSE(again.retain);
    EXPECT_FALSE(again.buffered);
    EXPECT_EQ(again.at, std::chrono::steady_clock::time_point{});
    EXPECT_TRUE(again.reply_to.empty());
    EXPECT_TRUE(again.correlation.empty());
    EXPECT_FALSE(again.answer);
}

TEST(SyncQueue, BatchesKeepOrderAndTheFullQueuePolicy) {
    struct Case {
        bool drop_oldest;
        size_t discarded;
        int first_kept;
    };
    for (const Case c : {Case{false, 4, 0}, Case{true, 0, 4}}) {
        SCOPED_TRACE(c.drop_oldest);
        SyncQueue<msg> q(6, c.drop_oldest);
        Batch<msg> pass;
        for (int i = 0; i < 3; ++i) pass.add() = make(i);
        EXPECT_EQ(q.push_batch(pass), 0u);
        EXPECT_TRUE(pass.empty());
        for (int i = 3; i < 10; ++i) pass.add() = make(i);
        EXPECT_EQ(q.push_batch(pass), c.discarded);
        Batch<msg> out;
        out.add() = make(-1);  // taken before: what the queue holds comes after it
        ASSERT_TRUE(q.take_all(out));
        ASSERT_EQ(out.size(), 7u);
        EXPECT_EQ(out.front().topic, "t-1");
        for (size_t k = 1; k < out.size(); ++k) EXPECT_EQ(out[k].topic, "t" + std::to_string(c.first_kept + int(k) - 1));
        EXPECT_FALSE(q.take_all(out));
    }
}

// Producer, queue and consumer hand batches round as the polling pass and the publisher do:
// once the flow is steady, every message's topic and payload live in buffers an earlier
// pass made. (An allocator may hand a freed address out again; the sanitizer build's does
// not, so there a buffer made anew always counts.)
TEST(SyncQueue, ASteadyFlowReusesItsBuffers) {
    SyncQueue<msg> q(100000, false);
    Batch<msg> producer, consumer;
    const std::string topics[] = {"/devices/bulk_0/controls/a_long_channel_name",
                                  "/devices/bulk_1/controls/a_long_channel_name"};
    const std::string payload = "1234.567890 and some more text";
    std::set<const char*> seen;
    size_t new_buffers = 0;
    for (int pass = 0; pass < 12; ++pass) {
        for (int k = 0; k < 500; ++k) {
            msg& m = producer.add();
            m.topic.assign(topics[pass % 2]);  // copied in, as the pass copies a channel's topic
            m.value.assign(payload);
        }
        ASSERT_EQ(q.push_batch(producer), 0u);
        ASSERT_TRUE(q.take_all(consumer));
        ASSERT_EQ(consumer.size(), 500u);
        for (const msg& m : consumer) {
            const bool topic_new = seen.insert(m.topic.data()).second;
            const bool value_new = seen.insert(m.value.data()).second;
            if ((topic_new || value_new) && pass >= 4) ++new_buffers;
        }
        consumer.clear();
    }
    EXPECT_EQ(new_buffers, 0u);
}

}  // namespace
}  // namespace tarn
