// End-to-end hardening of the real binary: a name that would break every publish, many
// channels failing at once without flooding the log, two gateways started with one file,
// and QoS 1 commands that wait at the broker while the command subscriber is away.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"

namespace tarn::test {
namespace {

using nlohmann::json;

class Hardening : public ServiceTest {
protected:
    std::string document(const json& channels, const json& extra = json::object(), bool debug = false) const {
        return service_document(peers.broker.port(),
                                json::array({sim_port_json("sim", peers.sim.port(), 1, "plc", {2}, channels)}), debug,
                                extra);
    }
};

// A channel named with "+" is dropped at load with its line; every other channel publishes
// pass after pass without a single reconnection to the broker.
TEST_F(Hardening, APlusInAChannelNameCostsOnlyThatChannel) {
    service.write_config(document(json::parse(R"([
        {"name": "good", "value_type": "INT32", "node_id": "Int32"},
        {"name": "bad+name", "value_type": "INT32", "node_id": "Int32"},
        {"name": "text", "value_type": "STRING", "node_id": "Text"}])")));
    ASSERT_TRUE(service.start());
    const std::string good = "/devices/plc_2/controls/good";
    ASSERT_TRUE(eventually(
        [&] {
            size_t n = 0;
            for (const auto& m : peers.probe.messages()) n += m.topic == good;
            return n >= 5;
        },
        30s, 100ms))
        << "five passes of the good channel";
    EXPECT_GE(service.count("bad+name"), 1u) << "the dropped channel's line";
    EXPECT_EQ(service.count("Reconnected"), 0u);
    EXPECT_EQ(service.count("Reconnecting"), 0u);
    for (const auto& m : peers.probe.messages()) EXPECT_EQ(m.topic.find("bad"), std::string::npos) << m.topic;
}

// 500 channels whose nodes do not exist, read every second for 30 s: each channel's error
// line once, then summaries (at most one a minute), while the counters count every read.
TEST_F(Hardening, FiveHundredFailingChannelsDoNotFloodTheLog) {
    constexpr size_t failing = 500;
    json channels = json::array({{{"name", "good"}, {"value_type", "INT32"}, {"node_id", "Int32"}}});
    for (size_t k = 1; k <= failing; ++k) {
        channels.push_back({{"name", "gone" + std::to_string(k)}, {"value_type", "INT32"},
                            {"node_id", "No.Such." + std::to_string(k)}});
    }
    json port = sim_port_json("sim", peers.sim.port(), 1, "plc", {2}, channels);
    service.write_config(service_document(peers.broker.port(), json::array({port}), false,
                                          {{"instance", "flood"}, {"status", json::object()}}));
    ASSERT_TRUE(peers.probe.subscribe("/uaferry/flood/stats"));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(peers.probe.wait_for_topic("/devices/plc_2/controls/good", 30s));
    std::this_thread::sleep_for(30s);
    // The newest report: every pass read the good channel once and failed 500 times. A
    // report may be taken in the middle of a pass (values_read is read before read_errors),
    // so the failures lie within one pass of 500 per good read.
    json stats;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& m : peers.probe.messages()) {
                if (m.topic == "/uaferry/flood/stats") stats = json::parse(m.payload, nullptr, false);
            }
            return stats.is_object() && stats.value("read_errors", uint64_t{0}) >= 20 * failing;
        },
        30s, 500ms))
        << stats.dump();
    const uint64_t errors = stats.value("read_errors", uint64_t{0});
    const uint64_t passes = stats.value("values_read", uint64_t{0});
    EXPECT_GE(errors, failing * (passes - 1)) << stats.dump();
    EXPECT_LE(errors, failing * (passes + 1)) << stats.dump();
    const size_t first_lines = service.count("Read param error: BadNodeIdUnknown");
    EXPECT_EQ(first_lines, failing) << "once per channel and session";
    EXPECT_LE(service.count("channels failing"), 2u) << "at most one summary a minute";
    EXPECT_LT(service.log_lines().size(), 2 * failing) << "the log stays bounded";
}

// Two gateways started with one file (no instance; the ids come from host and file) take
// each other's client ids: each connection the broker drops soon after it accepted it; the
// warning comes within a minute.
TEST_F(Hardening, TwoGatewaysWithOneFileAreToldWhy) {
    const std::string text = document(json::parse(R"([{"name": "good", "value_type": "INT32", "node_id": "Int32"}])"));
    Service second;
    service.write_config(text);
    second.config_path = service.config_path;
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(second.start());
    const std::string warning = "another client may use the same client id";
    EXPECT_TRUE(eventually([&] { return service.count(warning) + second.count(warning) > 0; }, 90s, 500ms))
        << "the second gateway's log:\n" << second.log();
    EXPECT_LE(service.count(warning), 2u) << "once per client, not per drop";
}

// With command_qos 1 a command published while the service's command subscriber cannot
// reach the broker waits there and is written once it is back; with the default QoS 0 the
// same command is gone. MQTT 5 keeps the session through its expiry interval.
TEST(CommandQos, ACommandSentWhileTheSubscriberIsAwayWaitsAtTheBroker) {
    struct Case {
        int command_qos;
        const char* version;
        bool written;
    };
    for (const Case c : {Case{1, "3.1.1", true}, Case{0, "3.1.1", false}, Case{1, "5", true}}) {
        SCOPED_TRACE("command_qos " + std::to_string(c.command_qos) + " mqtt " + c.version);
        Broker broker;
        broker.keep_sessions();
        SimServer sim;
        UaProbe ua;
        Service service;
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(sim.start());
        ASSERT_TRUE(ua.connect(sim.endpoint()));
        ASSERT_EQ(ua.write_scalar<int32_t>(2, "Int32", 1), UA_STATUSCODE_GOOD);
        service.write_config(service_document(
            broker.port(),
            json::array({sim_port_json("sim", sim.port(), 1, "plc", {2},
                                       json::parse(R"([{"name": "int32", "value_type": "INT32", "node_id": "Int32"}])"))}),
            true, {{"instance", "qos"}, {"command_qos", c.command_qos}}));
        json doc = json::parse(read_file(service.config_path));
        doc["mqtt"]["version"] = c.version;
        service.write_config(doc.dump());
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.wait_log("MqttSub: connected OK", 30s));
        // The service is frozen while the broker restarts, so its subscriber cannot be back
        // before the command is sent.
        service.proc.signal(SIGSTOP);
        ASSERT_TRUE(broker.restart());
        MqttProbe sender;
        ASSERT_TRUE(sender.connect(broker.port()));
        ASSERT_TRUE(sender.publish("/devices/plc_2/controls/int32/on", "4242", false, 1));
        std::this_thread::sleep_for(1s);
        service.proc.signal(SIGCONT);
        ASSERT_TRUE(service.wait_count("MqttSub: connected OK", 2, 60s));
        if (c.written) {
            EXPECT_TRUE(eventually([&] { return ua.read_scalar<int32_t>(2, "Int32") == 4242; }, 20s));
        } else {
            std::this_thread::sleep_for(5s);
            EXPECT_EQ(ua.read_scalar<int32_t>(2, "Int32"), 1);
        }
        if (::testing::Test::HasFailure()) ADD_FAILURE() << service.log().substr(0, 20000);
    }
}

}  // namespace
}  // namespace tarn::test
