#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/answer_wait.h"
#include "mqtt/mqtt_pub.h"
#include "mqtt_fixture.h"
#include "opc/loopback_listener.h"
#include "support/broker.h"
#include "support/certificates.h"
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
    EXPECT_EQ(pub.host(), "127.0.0.1");
    EXPECT_EQ(pub.port(), broker.port());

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
        std::string host_before = pub.host();
        uint16_t port_before = pub.port();
        log.clear();
        EXPECT_EQ(pub.fill_mq_pars(cfg), c.result);
        if (c.result == 0) {
            EXPECT_EQ(pub.host(), c.url);
            EXPECT_EQ(pub.port(), c.expected_port);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(pub.host(), host_before);
            EXPECT_EQ(pub.port(), port_before);
            EXPECT_TRUE(log.has(spdlog::level::critical,
                                "MqttPub::fill_mq_pars: Connect mqtt broker: too long broker url " + c.url));
        }
    }
}

// libmosquitto sets up its process-wide TLS state in the first TLS connect of a process.
// Clients whose first connects start together (the publisher and the command subscribers
// of a service do) all get through, and the state is set up once: a second copy would be
// a leak, which the sanitizer build reports when this test's process ends.
TEST(MqttPub, TlsClientsStartingTogetherAllConnect) {
    LogCapture log;
    const TestCertificates& certs = TestCertificates::shared();
    ASSERT_TRUE(certs.made());
    Broker broker;
    size_t listener = broker.add_tls_listener(
        {certs.ca().string(), certs.broker_cert().string(), certs.broker_key().string(), false});
    ASSERT_TRUE(broker.start()) << broker.log();
    MqttConfig config = broker_config(broker.tls_port(listener));
    config.tls.enabled = true;
    config.tls.ca_file = certs.ca().string();

    constexpr int kClients = 6;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            MqttPubOptions options;
            options.client_id = "together-" + std::to_string(i);
            const auto give_up = std::chrono::steady_clock::now() + 20s;
            options.stop = [give_up] { return std::chrono::steady_clock::now() > give_up; };
            ++ready;
            while (!go) std::this_thread::yield();
            MqttPub pub(config, options);
            if (pub.connected_once()) ++connected;
        });
    }
    const bool all_ready = eventually([&] { return ready == kClients; }, 10s, 1ms);
    go = true;  // always, so that every thread ends
    for (auto& t : threads) t.join();
    ASSERT_TRUE(all_ready);
    EXPECT_EQ(connected, kClients) << log.dump() << broker.log();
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

// The redundancy link's way of connecting (one attempt at construction, then one per
// reconnect_once): an attempt to a broker that takes the TCP connection but never answers
// ends with a line naming it, and the next attempt goes to the next broker of the list.
TEST(MqttPub, AnAttemptToASilentBrokerEndsWithItsNameAndTheNextGoesOn) {
    LogCapture log;
    LoopbackListener silent;  // never accepts; the kernel completes the connections
    ASSERT_NE(silent.port, 0);
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttConfig config = broker_config(silent.port);
    config.failover = {Endpoint{"127.0.0.1", static_cast<uint32_t>(broker.port())}};
    MqttPubOptions options;
    options.wait_for_broker = false;
    options.name = "redundancy";
    MqttPub pub(config, options);
    EXPECT_FALSE(pub.link_is_up());
    EXPECT_TRUE(log.has(spdlog::level::err, "MqttPub (redundancy): broker 127.0.0.1:" + std::to_string(silent.port) +
                                                " accepted the TCP connection but did not answer within " +
                                                std::to_string(broker_answer_bound.count()) + " s"))
        << log.dump();
    EXPECT_TRUE(pub.reconnect_once()) << log.dump();
    EXPECT_EQ(pub.port(), broker.port());
}

}  // namespace
}  // namespace tarn::test
