/*
 * Checks the command subscriber end to end: a worker thread subscribes to topic filters at a real
 * broker, a probe publishes commands, and the tests compare what reaches the worker's queue and
 * the log. Tests that need a live subscription go through wait_subscribed first, so that later
 * pops see only their own messages. Others start the worker directly, because the broker is down
 * or no subscription is expected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/mqtt_sub.h"
#include "mqtt_fixture.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_probe.h"

namespace tarn::test {
namespace {

const std::string boiler_filter = "/devices/boiler_3/controls/+/on";
const std::string pump_filter = "/devices/pump_a_2/controls/+/on";
const std::string ping_topic = "/devices/boiler_3/controls/ping/on";

std::vector<msg> drain(SyncQueue<msg>& queue) {
    std::vector<msg> out;
    msg m;
    while (queue.pop(m)) out.push_back(m);
    return out;
}

// Publishes ping commands until the subscriber has queued one (its subscription is then
// in force at the broker), then a last one to sync on, so that the queue is empty after.
bool wait_subscribed(MqttProbe& probe, SyncQueue<msg>& queue) {
    bool ok = eventually([&] {
        probe.publish(ping_topic, "ping");
        return !queue.empty();
    }, 15s, 100ms);
    ok = ok && probe.publish(ping_topic, "sync");
    bool synced = false;
    // If three pings got through before the sync message, this pops four: three are dropped, then
    // sync ends the loop. Testing synced first keeps anything behind it in the queue.
    ok = ok && eventually([&] {
        msg m;
        while (!synced && queue.pop(m)) synced = (m.value == "sync");
        return synced;
    }, 10s, 20ms);
    return ok;
}

// The worker is the last member, so it is destroyed first and its thread joins while the broker
// and the log are still there.
class MqttSubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(probe.connect(broker.port()));
    }
    // The filters must cover ping_topic, or no ping would be queued and the wait would run out
    // after 15 s.
    void start(std::vector<std::string> filters, const std::string& id = "opc_1") {
        worker.start_subscriber(std::move(filters), broker.port(), id);
        ASSERT_TRUE(wait_subscribed(probe, worker.queue)) << log.dump();
    }

    LogCapture log;
    Broker broker;
    MqttProbe probe;
    WorkerThread worker;
};

TEST_F(MqttSubTest, QueuesCommandsOnItsFiltersOnlyWithTheWholePayload) {
    start({boiler_filter, pump_filter});
    struct Case {
        std::string topic, payload;
        bool queued;
        std::string value;
    };
    // A + stands for exactly one topic level, so a/b does not match, nor does a topic with a level
    // after /on. Payloads holding a NUL are given a length, as a plain "ab\0cd" would be cut to
    // two characters.
    const std::vector<Case> cases = {
        {"/devices/boiler_3/controls/temp/on", "21.5", true, "21.5"},
        {"/devices/pump_a_2/controls/onoff/on", "1", true, "1"},
        {"/devices/boiler_3/controls/temp/on", "", true, ""},
        {"/devices/boiler_3/controls/temp/on", std::string("ab\0cd", 5), true, std::string("ab\0cd", 5)},
        {"/devices/boiler_3/controls/temp/on", std::string("\0x", 2), true, std::string("\0x", 2)},
        {"/devices/boiler_3/controls/text/on", "h\xc3\xa9 {} %s", true, "h\xc3\xa9 {} %s"},
        {"/devices/boiler_4/controls/temp/on", "other device", false, ""},
        {"/devices/boiler_3/controls/temp", "value topic", false, ""},
        {"/devices/boiler_3/controls/a/b/on", "two levels", false, ""},
        {"/devices/pump_a_2/controls/onoff/on/x", "deeper", false, ""},
    };
    std::vector<msg> expected;
    for (const auto& c : cases) {
        ASSERT_TRUE(probe.publish(c.topic, c.payload));
        if (c.queued) expected.push_back({c.topic, c.value});
    }
    // Messages of one publisher stay in order, so once this one is queued all are.
    ASSERT_TRUE(probe.publish(ping_topic, "end"));
    // Six cases are queued, so seven messages are expected with this marker. One let in by mistake
    // would change the count or shift the order, which the checks below compare.
    expected.push_back({ping_topic, "end"});
    ASSERT_TRUE(eventually([&] { return worker.queue.size() >= expected.size(); }, 10s)) << log.dump();

    auto got = drain(worker.queue);
    ASSERT_EQ(got.size(), expected.size()) << log.dump();
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].topic, expected[i].topic);
        EXPECT_EQ(got[i].value, expected[i].value);
    }
    EXPECT_TRUE(log.has(spdlog::level::debug, "MqttSub : on_message topic: /devices/boiler_3/controls/temp/on, payload: 21.5"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "MqttSub: subscribe 2 topics OK"));
}

TEST_F(MqttSubTest, StopRequestEndsTheThreadAndSignsOffOnce) {
    start({boiler_filter}, "opc_3");
    EXPECT_TRUE(log.has(spdlog::level::info, "MqttSub: started (opc_3)"));
    ASSERT_TRUE(worker.stop(10s));
    EXPECT_EQ(worker.run_control->worker_count(), 0);
    EXPECT_EQ(log.count("MqttSub: stopped, config changed (opc_3)"), 1u);
}

TEST_F(MqttSubTest, ReconnectsAndSubscribesAgainAfterBrokerRestart) {
    start({boiler_filter});
    ASSERT_TRUE(broker.restart());
    ASSERT_TRUE(log.wait_for("MqttSub : disconnected mosquitto broker, rc: ", 10s)) << log.dump();

    MqttProbe fresh;
    ASSERT_TRUE(fresh.connect(broker.port()));
    // Besides proving the new subscription, this clears the pings, so the 7 published next is at
    // the front of the queue.
    ASSERT_TRUE(wait_subscribed(fresh, worker.queue)) << log.dump();
    EXPECT_EQ(log.count("MqttSub: connected OK"), 2u) << log.dump();
    ASSERT_TRUE(fresh.publish("/devices/boiler_3/controls/temp/on", "7"));
    ASSERT_TRUE(eventually([&] { return !worker.queue.empty(); }, 10s));
    auto got = drain(worker.queue);
    EXPECT_EQ(got.front().value, "7");
}

TEST_F(MqttSubTest, BrokerDownAtStartIsReachedOnceItComesUp) {
    int port = broker.port();
    broker.stop();
    // Not started through start(), which waits for a subscription that cannot form while the
    // broker is down.
    worker.start_subscriber({boiler_filter}, port, "opc_1");
    ASSERT_TRUE(log.wait_for("MqttSub: subscribe topics err: ", 10s)) << log.dump();
    EXPECT_TRUE(log.has_containing("MqttSub : ctor : connect err: "));

    ASSERT_TRUE(broker.start(port));
    MqttProbe fresh;
    ASSERT_TRUE(fresh.connect(port));
    ASSERT_TRUE(wait_subscribed(fresh, worker.queue)) << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::info, "MqttSub: connected OK"));
}

// MQTT allows # only as a whole last level, so a#b_1 is invalid, and the valid filter beside it
// does not save the call.
TEST_F(MqttSubTest, OneRefusedFilterFailsTheWholeSubscription) {
    worker.start_subscriber({boiler_filter, "/devices/a#b_1/controls/+/on"}, broker.port(), "opc_1");
    ASSERT_TRUE(log.wait_for("MqttSub: subscribe topics err: 3", 10s)) << log.dump();
    EXPECT_FALSE(log.has_containing("topics OK"));
}

// No broker is started here: without filters the worker idles until the stop request, and no log
// line may even contain "connect".
TEST(MqttSubIdle, EmptyFilterListIdlesUntilStopAndSignsOff) {
    LogCapture log;
    WorkerThread worker;
    worker.start_subscriber({}, free_port(), "opc_5");
    ASSERT_TRUE(log.wait_for("MqttSub: started (opc_5)", 10s));
    ASSERT_TRUE(worker.stop(10s));
    EXPECT_EQ(log.count("MqttSub : ctor : device list is empty"), 1u);
    EXPECT_TRUE(log.has(spdlog::level::err, "MqttSub : ctor : device list is empty"));
    EXPECT_EQ(log.count("MqttSub: stopped, config changed (opc_5)"), 1u);
    EXPECT_EQ(worker.run_control->worker_count(), 0);
    EXPECT_FALSE(log.has_containing("connect"));
}

}  // namespace
}  // namespace tarn::test
