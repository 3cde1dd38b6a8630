#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/mqtt_pub.h"
#include "mqtt_fixture.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_probe.h"

namespace tarn::test {
namespace {

TEST(MqttPub, FillMqParsTakesUrlsUpTo127CharsAndTheLow16PortBits) {
    LogCapture log;
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttPub pub(broker_config(broker.port()));
    ASSERT_TRUE(pub.is_connected());
    EXPECT_STREQ(pub.host, "127.0.0.1");
    EXPECT_EQ(pub.port, broker.port());

    struct Case {
        std::string url;
        uint32_t port;
        int result;
        uint16_t expected_port;
    };
    const std::vector<Case> cases = {
        {std::string(127, 'h'), 65536u + 1883u, 0, 1883},
        {"broker.local", 70000u, 0, static_cast<uint16_t>(70000u - 65536u)},
        {std::string(128, 'h'), 1883, -1, 0},
        {std::string(300, 'h'), 1883, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.size());
        MqttConfig cfg = broker_config(0);
        cfg.url = c.url;
        cfg.port = c.port;
        std::string host_before = pub.host;
        uint16_t port_before = pub.port;
        log.clear();
        EXPECT_EQ(pub.fill_mq_pars(cfg), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(pub.host), c.url);
            EXPECT_EQ(pub.port, c.expected_port);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(std::string(pub.host), host_before);
            EXPECT_EQ(pub.port, port_before);
            EXPECT_TRUE(log.has(spdlog::level::critical,
                                "MqttPub::fill_mq_pars: Connect mqtt broker: too long broker url " + c.url));
        }
    }
}

// A login the library refuses stops construction before any connection attempt; the
// worker then gives up, still signing off, and the half-built client is released safely.
TEST(MqttPub, RefusedCredentialsStopConstructionAndTheWorkerSignsOff) {
    LogCapture log;
    WorkerThread worker;
    worker.start_publisher(broker_config(free_port(), "bad\xff" "login", "pw"), 1);
    ASSERT_TRUE(worker.ended(10s)) << log.dump();
    EXPECT_EQ(worker.result, 0);
    EXPECT_EQ(worker.run_control->worker_count(), 0);
    EXPECT_TRUE(log.has(spdlog::level::debug, "MqttPub::ctor: set username and psw"));
    EXPECT_TRUE(log.has(spdlog::level::err, "MqttPub::ctor: mosquitto_username_pw_set error"));
    EXPECT_TRUE(log.has(spdlog::level::critical, "Can't connect mqtt brocker. Publishing messages impossible!"));
    EXPECT_FALSE(log.has_containing("Error: connecting to MQTT broker failed"));
}

// Waits one connection retry period (15 s).
TEST(MqttPub, BrokerDownAtStartIsRetriedAndQueuedValuesGoOutOnceItIsUp) {
    LogCapture log;
    Broker broker;
    int port = free_port();
    WorkerThread worker;
    BrokerBack back(broker, port);
    for (int i = 0; i < 3; ++i) worker.queue.push("/devices/d_1/controls/c", std::to_string(i));
    worker.start_publisher(broker_config(port), 1);
    ASSERT_TRUE(log.wait_for("Error: connecting to MQTT broker failed: ", 10s)) << log.dump();
    EXPECT_FALSE(log.has_containing("Connecting to MQTT broker OK"));

    ASSERT_TRUE(broker.start(port));
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(port));
    ASSERT_TRUE(probe.subscribe("#"));
    ASSERT_TRUE(log.wait_for("Connecting to MQTT broker OK", 30s)) << log.dump();
    ASSERT_TRUE(probe.wait_for_count(3, 10s));
    auto got = probe.messages();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].payload, std::to_string(i));
    EXPECT_EQ(log.count("Error: connecting to MQTT broker failed: 14"), 1u) << log.dump();
}

}  // namespace
}  // namespace tarn::test
