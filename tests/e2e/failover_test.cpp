// Broker failover of the real binary: with mqtt.failover the publisher and the command
// subscriber move to the next broker when theirs dies, and back when that one dies too;
// a broker that takes the connection but never answers is named and passed over.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"
#include "mqtt/answer_wait.h"
#include "opc/loopback_listener.h"

namespace tarn::test {
namespace {

using nlohmann::json;

class Failover : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
        ASSERT_TRUE(sim.start());
        ASSERT_TRUE(ua.connect(sim.endpoint()));
        for (auto* side : {&on_first, &on_second}) {
            ASSERT_TRUE(side->connect(side == &on_first ? first.port() : second.port()));
            ASSERT_TRUE(side->subscribe("/devices/#"));
            ASSERT_TRUE(side->subscribe("/uaferry/#"));
        }
        json port = sim_port_json("sim", sim.port(), 1, "plc", {2},
                                  json::parse(R"([{"name": "int32", "value_type": "INT32", "node_id": "Int32"}])"));
        json doc = json::parse(service_document(first.port(), json::array({port}), true,
                                                {{"instance", "fo"}, {"status", json::object()}}));
        doc["mqtt"]["failover"] = json::array({{{"url", "127.0.0.1"}, {"port", second.port()}}});
        service.write_config(doc.dump(2));
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "service log (tail):\n" << tail(service.log());
    }
    static std::string tail(const std::string& text) {
        return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
    }
    // A value arrives on `probe` after its messages were cleared, and a command sent through
    // it is written.
    void values_and_commands_through(MqttProbe& probe, int32_t command) {
        probe.clear();
        ASSERT_TRUE(probe.wait_for_topic(value_topic, 30s)) << "no value on this broker";
        EXPECT_TRUE(eventually(
            [&] {
                probe.publish(value_topic + "/on", std::to_string(command));
                return eventually([&] { return ua.read_scalar<int32_t>(2, "Int32") == command; }, 1s, 100ms);
            },
            30s, 0ms))
            << "the command through this broker was not written";
    }

    const std::string value_topic = "/devices/plc_2/controls/int32";
    Broker first, second;
    SimServer sim;
    UaProbe ua;
    MqttProbe on_first, on_second;
    Service service;
};

TEST_F(Failover, TheBridgeFollowsTheBrokersOfItsList) {
    ASSERT_TRUE(service.start());
    ASSERT_NO_FATAL_FAILURE(values_and_commands_through(on_first, 11));
    EXPECT_EQ(on_second.count(), 0u) << "nothing on the failover broker while the first lives";

    first.signal(SIGKILL);
    ASSERT_NO_FATAL_FAILURE(values_and_commands_through(on_second, 22));
    EXPECT_TRUE(service.wait_log("connected to broker 127.0.0.1:" + std::to_string(second.port()), 5s));

    // The first broker back, the second gone: back on the first.
    ASSERT_TRUE(first.start(first.port()));
    second.signal(SIGKILL);
    ASSERT_NO_FATAL_FAILURE(values_and_commands_through(on_first, 33));

    // The stats say which broker each client uses.
    json stats;
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& m : on_first.messages()) {
                if (m.topic == "/uaferry/fo/stats") stats = json::parse(m.payload, nullptr, false);
            }
            return stats.is_object() && stats.contains("brokers");
        },
        30s, 500ms));
    const std::string in_use = "127.0.0.1:" + std::to_string(first.port());
    ASSERT_TRUE(stats["brokers"].is_object()) << stats.dump();
    for (const auto& [client, broker] : stats["brokers"].items()) EXPECT_EQ(broker, in_use) << client;
}

// A broker that takes the TCP connection and never answers stands first in the list, a
// real one second: the publisher and the command subscriber each name the silent one and
// move on once the answer's bound has passed, so values and commands go through the real
// broker a few seconds after the start instead of after the library's keepalive.
TEST(SilentBroker, TheClientsNameItAndMoveOnToTheNextBroker) {
    LoopbackListener silent;  // never accepts; the kernel completes the connections
    ASSERT_NE(silent.port, 0);
    PlantPeers peers;
    ASSERT_TRUE(peers.start());
    Broker& broker = peers.broker;
    SimServer& sim = peers.sim;
    MqttProbe& probe = peers.probe;
    UaProbe ua;
    ASSERT_TRUE(ua.connect(sim.endpoint()));
    json port = sim_port_json("sim", sim.port(), 1, "plc", {2},
                              json::parse(R"([{"name": "int32", "value_type": "INT32", "node_id": "Int32"}])"));
    json doc = json::parse(service_document(silent.port, json::array({port})));
    doc["mqtt"]["failover"] = json::array({{{"url", "127.0.0.1"}, {"port", broker.port()}}});
    Service service;
    service.write_config(doc.dump(2));
    ASSERT_TRUE(service.start());
    const auto started = std::chrono::steady_clock::now();
    // Generous beside the bound (the first attempt's bound, a second's pause, the OPC UA
    // session, a pass) yet short of what the clients took without one: 11.8 s for the
    // values, a minute for the commands.
    const auto values_by = started + broker_answer_bound + 6s;
    const auto commands_by = started + broker_answer_bound + 12s;
    const auto left = [](std::chrono::steady_clock::time_point by) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
    };

    const std::string value_topic = "/devices/plc_2/controls/int32";
    EXPECT_TRUE(probe.wait_for_topic(value_topic, left(values_by))) << "no value through the second broker in time";
    int32_t command = 4400;
    EXPECT_TRUE(eventually(
        [&] {
            probe.publish(value_topic + "/on", std::to_string(++command));
            return eventually([&] { return ua.read_scalar<int32_t>(2, "Int32") == command; }, 500ms, 100ms);
        },
        left(commands_by), 0ms))
        << "no command through the second broker in time";
    // One line from each client, naming the silent broker.
    const std::string line = "broker 127.0.0.1:" + std::to_string(silent.port) +
                             " accepted the TCP connection but did not answer within " +
                             std::to_string(broker_answer_bound.count()) + " s";
    EXPECT_TRUE(service.wait_log("MqttPub (publisher): " + line, 5s)) << service.log();
    EXPECT_TRUE(service.wait_log("opc_1): " + line, 5s)) << service.log();
    EXPECT_TRUE(service.wait_log("connected to broker 127.0.0.1:" + std::to_string(broker.port()), 5s));
    expect_clean_stop(service);
}

// ---- Redundant OPC UA servers --------------------------------------------------------

// Two simulation servers of the same address space, told apart by the value each holds in
// Int32; the port has the second as its alternate.
class Alternates : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(probe.connect(broker.port()));
        ASSERT_TRUE(probe.subscribe("/devices/#"));
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "service log (tail):\n" << tail(service.log());
    }
    static std::string tail(const std::string& text) {
        return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
    }
    void start_servers(const std::vector<std::string>& first_args, const std::vector<std::string>& second_args) {
        ASSERT_TRUE(first.start(first_args));
        ASSERT_TRUE(second.start(second_args));
        ASSERT_TRUE(ua_first.connect(first.endpoint()));
        ASSERT_TRUE(ua_second.connect(second.endpoint()));
        ASSERT_EQ(ua_first.write_scalar<int32_t>(2, "Int32", 100), UA_STATUSCODE_GOOD);
        ASSERT_EQ(ua_second.write_scalar<int32_t>(2, "Int32", 200), UA_STATUSCODE_GOOD);
    }
    void start_service(bool prefer_service_level) {
        json port = sim_port_json("pair", first.port(), 1, "plc", {2},
                                  json::parse(R"([{"name": "int32", "value_type": "INT32", "node_id": "Int32"}])"));
        port["connection"]["tcp"]["alternates"] =
            json::array({{{"url", "opc.tcp://127.0.0.1"}, {"port", second.port()}}});
        if (prefer_service_level) port["connection"]["tcp"]["prefer"] = "service_level";
        service.write_config(service_document(broker.port(), json::array({port})));
        ASSERT_TRUE(service.start());
    }
    // Waits (bounded) until the last int32 value published is `value`.
    bool value_is(const std::string& value, std::chrono::seconds timeout) {
        return eventually(
            [&] {
                std::string last;
                for (const auto& m : probe.messages()) {
                    if (m.topic == "/devices/plc_2/controls/int32") last = m.payload;
                }
                return last == value;
            },
            timeout, 100ms);
    }

    Broker broker;
    SimServer first, second;
    UaProbe ua_first, ua_second;
    MqttProbe probe;
    Service service;
};

// The first server killed: the port's values come from the alternate; the alternate
// killed after the first is back: from the first again.
TEST_F(Alternates, ThePortMovesToTheOtherServerWhenItsServerDies) {
    ASSERT_NO_FATAL_FAILURE(start_servers({}, {}));
    ASSERT_NO_FATAL_FAILURE(start_service(false));
    ASSERT_TRUE(value_is("100", 30s)) << "the first server is the one in use";
    first.signal(SIGKILL);
    EXPECT_TRUE(value_is("200", 30s)) << "the alternate did not take over";
    EXPECT_TRUE(service.wait_log("server opc.tcp://127.0.0.1:" + std::to_string(first.port()) +
                                     " -> opc.tcp://127.0.0.1:" + std::to_string(second.port()),
                                 5s))
        << "the switch names both servers";
    ASSERT_TRUE(first.restart());
    UaProbe again;
    ASSERT_TRUE(again.connect(first.endpoint()));
    ASSERT_EQ(again.write_scalar<int32_t>(2, "Int32", 101), UA_STATUSCODE_GOOD);
    second.signal(SIGKILL);
    EXPECT_TRUE(value_is("101", 30s)) << "back on the first server";
}

// With "prefer": "service_level" the port takes the server with the higher level, and
// moves when the level of its server falls below 200 while the other offers more.
TEST_F(Alternates, ThePortFollowsTheServiceLevel) {
    ASSERT_NO_FATAL_FAILURE(start_servers({"--service-level", "150"}, {"--service-level", "250"}));
    ASSERT_NO_FATAL_FAILURE(start_service(true));
    EXPECT_TRUE(value_is("200", 30s)) << "the server with the higher level first";
    UA_Byte low = 20;
    UA_Variant level;
    UA_Variant_setScalar(&level, &low, &UA_TYPES[UA_TYPES_BYTE]);
    ASSERT_EQ(ua_second.write(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVICELEVEL), level), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(value_is("100", 40s)) << "the port did not move to the server with the higher level";
    EXPECT_TRUE(service.wait_log("has ServiceLevel 20", 5s));
}

}  // namespace
}  // namespace tarn::test
