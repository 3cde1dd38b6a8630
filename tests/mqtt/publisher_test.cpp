#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/stats.h"
#include "mqtt/publisher.h"
#include "mqtt_fixture.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_probe.h"

namespace tarn::test {
namespace {

class PublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(probe.connect(broker.port()));
        ASSERT_TRUE(probe.subscribe("#"));
    }
    void start(unsigned int idle_seconds) {
        worker.start_publisher(broker_config(broker.port()), idle_seconds);
        ASSERT_TRUE(log.wait_for("Publisher::work: started", 10s)) << log.dump();
    }

    LogCapture log;
    Broker broker;
    MqttProbe probe;
    WorkerThread worker;
};

TEST_F(PublisherTest, ValuesArriveInOrderByteForByteAtQos0NotRetained) {
    struct Case {
        std::string topic, value, expected;
    };
    const std::vector<Case> cases = {
        {"/devices/boiler_3/controls/temp", "21.5", "21.5"},
        {"/devices/pump_a_2/controls/onoff", "", ""},
        {"/devices/dev_-4/controls/text", "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 {}%s", "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 {}%s"},
        // The publisher carries bytes with a length: a payload format that writes a NUL byte
        // gets it published (the text format cuts its values before they come here).
        {"/devices/dev_-4/controls/nul", std::string("ab\0cd", 5), std::string("ab\0cd", 5)},
        {"/devices/dev_-4/controls/lead", std::string("\0zz", 3), std::string("\0zz", 3)},
        {"/devices/dev_-4/controls/long", std::string(20000, 'x'), std::string(20000, 'x')},
        {"/devices/boiler_3/controls/temp", "22", "22"},
    };
    for (const auto& c : cases) worker.queue.push(c.topic, c.value);
    start(1);

    ASSERT_TRUE(probe.wait_for_count(cases.size(), 10s)) << log.dump();
    auto got = probe.messages();
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].topic, cases[i].topic);
        EXPECT_EQ(got[i].payload, cases[i].expected);
        EXPECT_EQ(got[i].qos, 0);
        EXPECT_FALSE(got[i].retain);
    }
    EXPECT_EQ(log.count("Publisher::work: send msg /devices/boiler_3/controls/temp 21.5"), 1u);

    // Nothing was kept by the broker: a late subscriber sees only its own marker.
    MqttProbe late;
    ASSERT_TRUE(late.connect(broker.port()));
    ASSERT_TRUE(late.subscribe("#"));
    ASSERT_TRUE(late.publish("marker", "m"));
    ASSERT_TRUE(late.wait_for_topic("marker", 5s));
    EXPECT_EQ(late.messages().size(), 1u);
}

// A refused topic costs one reconnection; the values published before it (still on their
// way out when the reconnection starts) and the one after it all reach the broker.
TEST_F(PublisherTest, AMessageTheLibraryRefusesIsSkippedWithoutTouchingTheLink) {
    const std::vector<std::string> refused = {"/devices/x_1/controls/#", "/devices/+_1/controls/t"};
    const int before = 300;
    const uint64_t refused_before = stats().values_refused.load();
    for (int i = 0; i < before; ++i) worker.queue.push("/devices/x_1/controls/before", std::to_string(i));
    for (const auto& topic : refused) worker.queue.push(topic, "bad");
    worker.queue.push("/devices/x_1/controls/next", "good");
    start(1);

    auto next = probe.wait_for_topic("/devices/x_1/controls/next", 15s);
    ASSERT_TRUE(next) << log.dump();
    EXPECT_EQ(next->payload, "good");
    for (const auto& topic : refused) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(log.count("Publisher::work: send msg " + topic + " bad with error: 3"), 1u);
    }
    EXPECT_EQ(log.count_containing("refuses this message itself (its topic or payload). Message skipped"),
              refused.size());
    EXPECT_EQ(stats().values_refused.load() - refused_before, refused.size());
    EXPECT_EQ(log.count("Reconnected"), 0u) << log.dump();
    // One connection throughout: every value in the order it was queued.
    ASSERT_TRUE(probe.wait_for_count(before + 1u, 10s)) << "received " << probe.count();
    const auto got = probe.messages();
    ASSERT_EQ(got.size(), before + 1u);
    for (int i = 0; i < before; ++i) EXPECT_EQ(got[i].payload, std::to_string(i));
    EXPECT_EQ(got.back().topic, "/devices/x_1/controls/next");
}

TEST_F(PublisherTest, StopRequestPublishesEverythingQueuedThenSignsOffOnce) {
    const int n = 1000;
    for (int i = 0; i < n; ++i) worker.queue.push("/devices/d_1/controls/c", std::to_string(i));
    worker.run_control->set_changed(true);
    worker.start_publisher(broker_config(broker.port()), 1);

    ASSERT_TRUE(worker.ended(20s)) << log.dump();
    EXPECT_EQ(worker.result, 0);
    EXPECT_EQ(worker.run_control->worker_count(), 0);
    EXPECT_TRUE(worker.queue.empty());
    ASSERT_TRUE(probe.wait_for_count(n, 10s)) << "received " << probe.count();
    auto got = probe.messages();
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i].payload, std::to_string(i));
}

TEST_F(PublisherTest, StopRequestWithEmptyQueueEndsAtTheNextLook) {
    start(1);
    EXPECT_TRUE(worker.stop(10s)) << log.dump();
    EXPECT_EQ(worker.run_control->worker_count(), 0);
}

TEST_F(PublisherTest, IdleWaitEndsWhenAMessageIsPushed) {
    start(600);
    std::this_thread::sleep_for(200ms);  // let the worker find the queue empty and wait
    worker.queue.push("/devices/d_1/controls/first", "1");
    ASSERT_TRUE(probe.wait_for_topic("/devices/d_1/controls/first", 20s)) << log.dump();

    // A stop request is only seen with the queue empty; the push wakes the worker.
    worker.run_control->set_changed(true);
    worker.queue.push("/devices/d_1/controls/last", "2");
    ASSERT_TRUE(worker.ended(20s)) << log.dump();
    EXPECT_TRUE(probe.wait_for_topic("/devices/d_1/controls/last", 5s));
    EXPECT_EQ(worker.run_control->worker_count(), 0);
}

// A broker that goes away is noticed whether or not a value is being published, retried
// once a second, and the values queued meanwhile go out as soon as it is back.
TEST_F(PublisherTest, BrokerRestartIsRetriedEverySecondAndQueuedValuesGoOutAfterIt) {
    start(1);
    worker.queue.push("/devices/d_1/controls/before", "0");
    ASSERT_TRUE(probe.wait_for_topic("/devices/d_1/controls/before", 10s));
    BrokerBack back(broker, broker.port());
    broker.stop();
    ASSERT_TRUE(log.wait_for("Reconnecting (rc = ", 10s)) << log.dump();
    const auto outage = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) worker.queue.push("/devices/d_1/controls/during", std::to_string(i));
    std::this_thread::sleep_for(3s);
    const auto attempts = log.count_containing("Reconnecting (rc = ");
    const auto seconds_down =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - outage).count();
    EXPECT_LE(attempts, static_cast<size_t>(seconds_down) + 2) << "attempts come at most once a second";
    EXPECT_GE(attempts, 2u) << "attempts go on during the outage";

    ASSERT_TRUE(broker.start(broker.port()));
    const auto back_at = std::chrono::steady_clock::now();
    MqttProbe fresh;
    ASSERT_TRUE(fresh.connect(broker.port()));
    ASSERT_TRUE(fresh.subscribe("#"));
    ASSERT_TRUE(log.wait_for("Reconnected", 10s)) << log.dump();
    // About a second in the outage's first minute, against 10 s later on; the margin holds
    // on a loaded machine (sanitizers at -j6).
    EXPECT_LT(std::chrono::steady_clock::now() - back_at, 8s) << "the publisher came back at the first minute's pace";
    ASSERT_TRUE(fresh.wait_for_count(5, 10s)) << "received " << fresh.count();
    auto got = fresh.messages();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].payload, std::to_string(i));
    EXPECT_EQ(log.count("Reconnected"), 1u);
    EXPECT_FALSE(log.has_containing("Message skipped"));
}

}  // namespace
}  // namespace tarn::test
