// The bridge against a two-node RabbitMQ cluster (MQTT plugin): the harness itself, the
// broker behaviour docs/high-availability.md relies on, the last will across nodes, an active/standby
// pair with a member on each node, and broker failover from one node to the other. The whole suite shares one cluster (booting it takes about
// 25 s), so CTest runs it as one test (e2e.cluster); every test leaves both nodes running,
// and the failover test, which stops a node, comes last.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"
#include "support/rabbit_cluster.h"

namespace tarn::test {
namespace {

using nlohmann::json;

// A bridge `instance` with its status topics, publishing through `broker_port`: one device
// (`sid`) on the simulation server with the channel int32.
json bridge_config(int broker_port, int sim_port, const std::string& instance, int sid, int command_qos = 0) {
    json port = sim_port_json("sim", sim_port, 1, "plc", {sid},
                              json::parse(R"([{"name": "int32", "value_type": "INT32", "node_id": "Int32"}])"));
    return json::parse(service_document(broker_port, json::array({port}), true,
                                        {{"instance", instance}, {"status", json::object()}, {"command_qos", command_qos}}));
}

// A simulation server with a probe on it, and a consumer of every value topic on the node
// listening on `mqtt_port`.
struct Plant {
    SimServer sim;
    UaProbe ua;
    MqttProbe consumer;
    bool start(int mqtt_port) {
        return sim.start() && ua.connect(sim.endpoint()) && consumer.connect(mqtt_port) &&
               consumer.subscribe("/devices/#");
    }
};

class Cluster : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!RabbitCluster::available()) return;
        cluster = std::make_unique<RabbitCluster>(2);
        started = cluster->start();
    }
    static void TearDownTestSuite() { cluster.reset(); }

    void SetUp() override {
        if (!RabbitCluster::available()) {
            // The test command installs RabbitMQ, so in CI its absence is a failure.
            if (std::getenv("CI") != nullptr) FAIL() << RabbitCluster::unavailable_reason();
            GTEST_SKIP() << RabbitCluster::unavailable_reason();
        }
        ASSERT_TRUE(started) << "the cluster did not start (its nodes' output is in the log above)";
        for (size_t i = 0; i < cluster->size(); ++i) ASSERT_TRUE(cluster->start_node(i)) << "node " << i;
    }

    static std::unique_ptr<RabbitCluster> cluster;
    static bool started;
};

std::unique_ptr<RabbitCluster> Cluster::cluster;
bool Cluster::started = false;

TEST_F(Cluster, AMessagePublishedOnOneNodeReachesASubscriberOnTheOther) {
    MqttProbe publisher, subscriber;
    ASSERT_TRUE(publisher.connect(cluster->mqtt_port(0)));
    ASSERT_TRUE(subscriber.connect(cluster->mqtt_port(1)));
    ASSERT_TRUE(subscriber.subscribe("cluster/check/#"));
    ASSERT_TRUE(publisher.publish("cluster/check/one", "across", false, 1));
    const auto got = subscriber.wait_for_topic("cluster/check/one", 30s);
    ASSERT_TRUE(got.has_value()) << "nothing arrived on the other node";
    EXPECT_EQ(got->payload, "across");
    EXPECT_EQ(got->qos, 1);
}

// The MQTT plugin of this RabbitMQ speaks 3.1.1 only: a bridge set to MQTT 5 says so in its
// log instead of only failing to connect.
TEST_F(Cluster, ABridgeSetToMqtt5IsToldTheBrokerSpeaks311Only) {
    SimServer sim;
    ASSERT_TRUE(sim.start());
    json doc = bridge_config(cluster->mqtt_port(0), sim.port(), "five", 2);
    doc["mqtt"]["version"] = "5";
    Service bridge;
    bridge.write_config(doc.dump());
    ASSERT_TRUE(bridge.start());
    EXPECT_TRUE(bridge.wait_log("RabbitMQ's MQTT plugin speaks 3.1.1 only", 30s)) << bridge.log().substr(0, 20000);
}

// What docs/high-availability.md tells operators: the MQTT plugin keeps a retained message on the node
// it was published on and hands it only to a subscription of exactly its topic; and a
// subscription at QoS 2 gets QoS 1.
TEST_F(Cluster, RetainedMessagesStayOnTheirNodeAndGoToExactTopicsOnly) {
    const std::string topic = "cluster/retained/online";
    MqttProbe publisher;
    ASSERT_TRUE(publisher.connect(cluster->mqtt_port(0)));
    ASSERT_TRUE(publisher.publish(topic, "1", true, 1));
    // Whether the broker has stored it yet: a new exact subscription on the same node.
    ASSERT_TRUE(eventually(
        [&] {
            MqttProbe exact;
            return exact.connect(cluster->mqtt_port(0)) && exact.subscribe(topic) &&
                   exact.wait_for_topic(topic, 2s).has_value();
        },
        30s, 0ms))
        << "the retained message never reached an exact subscription on its own node";

    MqttProbe other_node, wildcard;
    ASSERT_TRUE(other_node.connect(cluster->mqtt_port(1)));
    ASSERT_TRUE(other_node.subscribe(topic));
    ASSERT_TRUE(wildcard.connect(cluster->mqtt_port(0)));
    ASSERT_TRUE(wildcard.subscribe("cluster/retained/#"));
    // A message published now arrives at both, so each subscription is in place; the
    // retained one would have come before it.
    ASSERT_TRUE(publisher.publish("cluster/retained/marker", "m", false, 1));
    ASSERT_TRUE(wildcard.wait_for_topic("cluster/retained/marker", 30s).has_value());
    // Published at QoS 2 by a client of its own: the broker answers with the QoS 1
    // acknowledgement, which the client library takes for a protocol error.
    MqttProbe qos2;
    ASSERT_TRUE(qos2.connect(cluster->mqtt_port(0)));
    ASSERT_TRUE(qos2.publish(topic, "live", false, 2));
    const auto live = other_node.wait_for_topic(topic, 30s);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->payload, "live") << "the other node handed out the retained message";
    EXPECT_FALSE(live->retain);
    EXPECT_EQ(live->qos, 1) << "QoS 2 is taken down to 1";
    for (const auto& m : wildcard.messages()) EXPECT_FALSE(m.retain) << m.topic << " came to a wildcard subscription";
    publisher.publish(topic, "", true, 1);  // clears it
}

// A bridge killed while it publishes through node 0: its last will ("online" 0) reaches
// a subscription on node 1.
TEST_F(Cluster, TheLastWillOfAKilledBridgeReachesTheOtherNode) {
    const std::string online = "/uaferry/will/online";
    SimServer sim;
    MqttProbe watcher;
    Service service;
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(watcher.connect(cluster->mqtt_port(1)));
    ASSERT_TRUE(watcher.subscribe(online));
    service.write_config(bridge_config(cluster->mqtt_port(0), sim.port(), "will", 4).dump(2));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(eventually([&] { return watcher.last(online) == "1"; }, 60s, 100ms))
        << "the bridge never said it is online";
    service.proc.signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return watcher.last(online) == "0"; }, 60s, 100ms))
        << "no last will on the other node";
}

// An active/standby pair with its members on different nodes: the heartbeats cross the
// cluster, so one member serves; a killed active member is replaced by the other; the
// member with the lower number takes over again when it comes back. A command sent through
// either node is written once.
TEST_F(Cluster, AnActiveStandbyPairWithItsMembersOnDifferentNodes) {
    Plant plant;
    ASSERT_TRUE(plant.start(cluster->mqtt_port(1)));
    SimServer& sim = plant.sim;
    UaProbe& ua = plant.ua;
    MqttProbe& consumer = plant.consumer;
    ASSERT_TRUE(consumer.subscribe("/uaferry/#"));
    const std::string value_topic = "/devices/plc_2/controls/int32";

    Service members[2];
    const char* names[2] = {"pair-a", "pair-b"};
    for (int i = 0; i < 2; ++i) {
        json doc = bridge_config(cluster->mqtt_port(i), sim.port(), names[i], 2);
        doc["redundancy"] = {{"group", "cluster-line"}, {"priority", i + 1}};
        members[i].write_config(doc.dump(2));
    }
    const auto role_is = [&](int i, const std::string& role) {
        return eventually([&] { return consumer.last(std::string("/uaferry/") + names[i] + "/role") == role; },
                          60s, 100ms);
    };
    const auto writes_of = [&](int32_t value) {
        const std::string line = "OpcClient::write_value ok param: Int32, value: " + std::to_string(value);
        return members[0].count(line) + members[1].count(line);
    };
    // A command sent through `node` is written, and by one member only. A member that has
    // just taken over may not be subscribed yet (a command in that moment is lost, not
    // written twice): each try sends a new value, and no value may be written twice.
    const auto command_once = [&](size_t node, int32_t base) {
        MqttProbe sender;
        ASSERT_TRUE(sender.connect(cluster->mqtt_port(node)));
        int32_t value = base;
        const bool written = eventually(
            [&] {
                ++value;
                sender.publish(value_topic + "/on", std::to_string(value), false, 1);
                return eventually([&] { return ua.read_scalar<int32_t>(2, "Int32") == value; }, 3s, 100ms);
            },
            60s, 0ms);
        ASSERT_TRUE(written) << "no command through node " << node << " was written";
        std::this_thread::sleep_for(3s);  // a second write would come within this
        for (int32_t v = base + 1; v <= value; ++v) EXPECT_LE(writes_of(v), 1u) << v;
        EXPECT_EQ(writes_of(value), 1u) << value;
    };

    ASSERT_TRUE(members[0].start());
    ASSERT_TRUE(role_is(0, "active"));
    ASSERT_TRUE(members[1].start());
    ASSERT_TRUE(role_is(1, "standby"));
    ASSERT_TRUE(members[1].wait_log("Redundancy: member pair-a (priority 1) is there", 30s))
        << "the heartbeats did not cross the cluster";
    command_once(1, 5100);

    members[0].proc.signal(SIGKILL);
    ASSERT_TRUE(role_is(1, "active"));
    consumer.clear();
    EXPECT_TRUE(consumer.wait_for_topic(value_topic, 60s).has_value()) << "no value from the member on node 1";
    command_once(0, 5200);

    ASSERT_TRUE(members[0].start());
    ASSERT_TRUE(role_is(0, "active"));
    ASSERT_TRUE(role_is(1, "standby"));
    command_once(1, 5300);
    if (HasFailure()) {
        for (int i = 0; i < 2; ++i) {
            std::string lines;
            for (const auto& line : members[i].log_lines()) {
                if (line.find("[debug]") == std::string::npos) lines += line + "\n";
            }
            ADD_FAILURE() << names[i] << " log, without debug lines:\n" << lines.substr(lines.size() > 20000 ? lines.size() - 20000 : 0);
        }
    }
}

// Two bridges publish through node 0, with node 1 as their failover broker, and a consumer
// on node 1 gets their values through the cluster: "plain" with the default clean command
// sessions, "durable" with command_qos 1, whose session queue the policy set here mirrors
// to node 1. Node 0 stops: both move to node 1, their values keep coming, and a command
// sent through node 1 to each is written to the server.
TEST_F(Cluster, TheBridgeMovesToTheOtherNodeWhenItsNodeStops) {
    ASSERT_TRUE(cluster
                    ->ctl(0, {"set_policy", "mqtt-sessions", "^mqtt-subscription-",
                              R"({"ha-mode": "all", "ha-sync-mode": "automatic"})", "--apply-to", "queues"})
                    .ok());
    Plant plant;
    ASSERT_TRUE(plant.start(cluster->mqtt_port(1)));
    SimServer& sim = plant.sim;
    UaProbe& ua = plant.ua;
    MqttProbe& consumer = plant.consumer;

    struct Bridge {
        std::string instance;
        int sid;
        int command_qos;
        Service service;
        std::string value_topic() const { return "/devices/plc_" + std::to_string(sid) + "/controls/int32"; }
    };
    Bridge bridges[] = {{"plain", 2, 0, {}}, {"durable", 3, 1, {}}};
    for (auto& b : bridges) {
        json doc = bridge_config(cluster->mqtt_port(0), sim.port(), b.instance, b.sid, b.command_qos);
        doc["mqtt"]["failover"] = json::array({{{"url", "127.0.0.1"}, {"port", cluster->mqtt_port(1)}}});
        b.service.write_config(doc.dump(2));
        ASSERT_TRUE(b.service.start()) << b.instance;
    }
    for (auto& b : bridges) {
        ASSERT_TRUE(consumer.wait_for_topic(b.value_topic(), 60s).has_value()) << b.instance << ": no value crossed";
        // The subscriber's session exists before its node goes away.
        ASSERT_TRUE(b.service.wait_log("MqttSub: connected OK", 30s)) << b.instance;
    }

    ASSERT_TRUE(cluster->stop_node(0));
    const std::string second = "connected to broker 127.0.0.1:" + std::to_string(cluster->mqtt_port(1));
    for (auto& b : bridges) {
        SCOPED_TRACE(b.instance);
        EXPECT_TRUE(b.service.wait_count(second, 2, 90s)) << "the publisher and the command subscriber both move";
        consumer.clear();
        EXPECT_TRUE(consumer.wait_for_topic(b.value_topic(), 60s).has_value()) << "no value after the move";
        const int32_t command = 4700 + b.sid;
        EXPECT_TRUE(eventually(
            [&] {
                consumer.publish(b.value_topic() + "/on", std::to_string(command));
                return eventually([&] { return ua.read_scalar<int32_t>(uint16_t(b.sid), "Int32") == command; }, 1s,
                                  100ms);
            },
            60s, 0ms))
            << "the command through node 1 was not written";
        if (HasFailure()) {
            const std::string log = b.service.log();
            ADD_FAILURE() << "service log (tail):\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
        }
    }
}

}  // namespace
}  // namespace tarn::test
