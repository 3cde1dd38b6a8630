// The port worker thread with a real broker and the simulation server.
#include <gtest/gtest.h>

#include <future>

#include "opc/opc_fixture.h"
#include "service/port_worker.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_probe.h"

namespace tarn::test {
namespace {

class PortWorker : public ::testing::Test {
protected:
    // Runs the worker the way the supervisor does: counted in first, then started. The
    // fixture keeps it, so a test that ends early still stops it (TearDown) and waits for it
    // before the objects it uses go.
    std::future<void>& run(unsigned int id) {
        run_control->add_worker();
        worker_ = std::async(std::launch::async, [this, id] {
            run_port_worker(port, mqtt, outgoing, run_control, id);
        });
        return worker_;
    }
    void TearDown() override { run_control->set_changed(true); }

    // A broker and the simulation server, a probe on each, and the worker's broker settings.
    void start_peers() {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(sim.start());
        ASSERT_TRUE(mqtt_probe.connect(broker.port()));
        ASSERT_TRUE(ua.connect(sim.endpoint()));
        mqtt.url = "127.0.0.1";
        mqtt.port = static_cast<uint32_t>(broker.port());
    }

    Broker broker;
    SimServer sim;
    MqttProbe mqtt_probe;
    UaProbe ua;
    LogCapture log{spdlog::level::debug};
    std::shared_ptr<ChangedConfig> run_control = std::make_shared<ChangedConfig>();
    SyncQueue<msg> outgoing{1000, false};
    MqttConfig mqtt;
    OpcPort port;
    std::future<void> worker_;  // last: joined first
};

TEST_F(PortWorker, StopBeforeTheFirstSessionStartsNoSubscriber) {
    mqtt.url = "127.0.0.1";
    mqtt.port = static_cast<uint32_t>(free_port());
    ASSERT_TRUE(port.fill(port_json("opc.tcp://127.0.0.1", free_port(), {{"x", "INT32", "Int32"}}, {{2, "A"}})));
    auto& worker = run(7);
    ASSERT_TRUE(log.wait_for("TCP connection to OPC server opc.tcp://127.0.0.1 lost", 10s)) << log.dump();
    run_control->set_changed(true);
    ASSERT_EQ(worker.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run_control->worker_count(), 0);
    EXPECT_TRUE(log.has("Opc::process id: 7: stopping opc interaction"));
    EXPECT_FALSE(log.has_containing("start mqtt sub thread"));
}

TEST_F(PortWorker, PublishesWritesCommandsDuringThePauseAndStopsWithItsSubscriber) {
    ASSERT_NO_FATAL_FAILURE(start_peers());
    ASSERT_TRUE(mqtt_probe.subscribe("/devices/#"));
    auto port_object = port_json("opc.tcp://127.0.0.1", sim.port(), {{"int32", "INT32", "Int32"}}, {{2, "A"}});
    port_object["connection"]["poll_interval"] = 30;
    ASSERT_TRUE(port.fill(port_object));

    auto& worker = run(3);
    // The worker pushes into `outgoing`; nothing publishes here, so read the queue.
    ASSERT_TRUE(eventually([&] { return outgoing.size() == 1; }, 20s));
    ASSERT_TRUE(log.wait_for("MqttSub: subscribe 1 topics OK", 10s)) << log.dump();
    EXPECT_TRUE(log.has("MqttSub: started (opc_3)"));
    EXPECT_EQ(run_control->worker_count(), 2);

    // The worker now pauses 30 s; the command is still written at once. The subscription
    // request may still be on its way to the broker, which drops a QoS 0 command sent
    // before it has the subscription: send again until one is written.
    EXPECT_TRUE(eventually(
        [&] {
            mqtt_probe.publish("/devices/sim_2/controls/int32/on", "4321");
            return eventually([&] { return ua.read_scalar<int32_t>(2, "Int32") == 4321; }, 1s, 100ms);
        },
        20s, 0ms))
        << log.dump();
    EXPECT_EQ(outgoing.size(), 1u) << "a pass ran before the pause was over";

    run_control->set_changed(true);
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return run_control->worker_count() == 0; }, 5s));
    EXPECT_EQ(log.count("Opc::process id: 3: stopping opc interaction"), 1u);
    EXPECT_TRUE(log.has("MqttSub: stopped, config changed (opc_3)"));
    EXPECT_TRUE(log.has("OpcClient::dtor finished"));
}

// A port with a topic template publishes under the template's topics and takes commands
// on exactly its channels' command topics (read-only ones too, to refuse them): the device
// filter of the built-in tree is not subscribed, so a command sent there reaches nobody.
TEST_F(PortWorker, ATemplatedPortPublishesAndTakesCommandsOnItsOwnTopics) {
    ASSERT_NO_FATAL_FAILURE(start_peers());
    auto port_object = port_json("opc.tcp://127.0.0.1", sim.port(),
                                 {{"int32", "INT32", "Int32"}, {"ro", "INT32", "ReadOnly", true}}, {{2, "Line1/A"}},
                                 {{"poll_interval", 30}, {"topic_template", "plant/{device}/{name}"}});
    ASSERT_TRUE(port.fill(port_object));

    auto& worker = run(4);
    ASSERT_TRUE(eventually([&] { return outgoing.size() == 2; }, 20s));
    std::vector<std::string> published;
    msg m;
    while (published.size() < 2 && outgoing.pop(m)) published.push_back(m.topic);
    EXPECT_EQ(published, (std::vector<std::string>{"plant/Line1/A/int32", "plant/Line1/A/ro"}));
    ASSERT_TRUE(log.wait_for("MqttSub: subscribe 2 topics OK", 10s)) << log.dump();
    EXPECT_TRUE(log.has("add topic to subscription: plant/Line1/A/int32/on"));
    EXPECT_TRUE(log.has("add topic to subscription: plant/Line1/A/ro/on"));

    // Each round sends on the built-in command topic first: once the templated command is
    // written, the subscription was in place for that round's first message too.
    EXPECT_TRUE(eventually(
        [&] {
            mqtt_probe.publish("/devices/sim_2/controls/int32/on", "99");
            mqtt_probe.publish("plant/Line1/A/int32/on", "4321");
            return eventually([&] { return ua.read_scalar<int32_t>(2, "Int32") == 4321; }, 1s, 100ms);
        },
        20s, 0ms))
        << log.dump();
    EXPECT_FALSE(log.has_containing("received msg with topic: /devices/")) << log.dump();

    run_control->set_changed(true);
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return run_control->worker_count() == 0; }, 5s));
}

}  // namespace
}  // namespace tarn::test
