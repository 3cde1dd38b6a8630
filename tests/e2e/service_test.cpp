// End-to-end: the real binary against a real broker and the simulation server.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "e2e/service_fixture.h"

namespace tarn::test {
namespace {

class EndToEnd : public ServiceTest {
protected:
    // The newest payload published on `topic`, waiting for it (bounded).
    std::optional<std::string> value_of(const std::string& topic, std::chrono::milliseconds timeout = 15s) {
        auto m = probe.wait_for_topic(topic, timeout);
        if (!m) return std::nullopt;
        return m->payload;
    }
};

TEST_F(EndToEnd, ValuesAndCommandsFlowAndSigtermStopsCleanly) {
    service.write_config(plant_config(broker.port(), sim.port(), 1));
    ASSERT_TRUE(service.start());

    const std::map<std::string, std::string> expected = {
        {"bool", "false"},          {"sbyte", "-7"},
        {"byte", "200"},            {"int16", "-7"},
        {"uint16", "65535"},        {"int32", "-123456"},
        {"uint32", "4294967295"},   {"int64", "-9223372036854775808"},
        {"uint64", "18446744073709551615"}, {"float", "0.100000"},
        {"double", "-2.500000"},    {"string", ""},
        {"text", "hello world"},    {"time", "31.12.1999 23:59:59.999"},
        {"array", ""},              {"locked", "42"},
    };
    for (const char* device : {"plc_2", "plc_3"}) {
        for (const auto& [name, text] : expected) {
            std::string topic = std::string("/devices/") + device + "/controls/" + name;
            auto got = value_of(topic);
            ASSERT_TRUE(got) << topic << " never published";
            EXPECT_EQ(*got, text) << topic;
        }
    }
    // A node the server does not have: its read error every pass, the rest still flows.
    EXPECT_TRUE(service.wait_log("Read param error: BadNodeIdUnknown (2150891520) port url: opc.tcp://127.0.0.1, dev: plc two, par: ghost", 10s));
    for (const auto& m : probe.messages()) EXPECT_EQ(m.topic.find("ghost"), std::string::npos);
    for (const auto& m : probe.messages()) {
        EXPECT_EQ(m.qos, 0);
        EXPECT_FALSE(m.retain);
    }

    // Commands: a scalar, an array element, a read-only channel, a topic naming nothing.
    ASSERT_TRUE(probe.publish("/devices/plc_2/controls/int32/on", "777"));
    ASSERT_TRUE(probe.publish("/devices/plc_2/controls/second/on", "55"));
    ASSERT_TRUE(probe.publish("/devices/plc_2/controls/locked/on", "5"));
    ASSERT_TRUE(probe.publish("/devices/plc_2/controls/nosuch/on", "1"));
    EXPECT_TRUE(eventually([&] { return ua.read_scalar<int32_t>(2, "Int32") == 777; }, 10s));
    EXPECT_TRUE(eventually([&] { return ua.read_i32_array(2, "Int32Array") == std::vector<int32_t>{1, 55, 3, 4, 5}; }, 10s));
    EXPECT_TRUE(service.wait_log("OpcClient::process_queue topic not processed: /devices/plc_2/controls/nosuch/on", 10s));
    EXPECT_TRUE(service.wait_log("OpcClient::write_value ok param: Int32, value: 777", 5s));
    EXPECT_EQ(ua.read_scalar<int32_t>(2, "ReadOnly"), 42);
    EXPECT_EQ(ua.read_scalar<int32_t>(3, "Int32"), -123456) << "a command for plc_2 reached namespace 3";
    // The new value is published back on the value topic.
    probe.clear();
    EXPECT_EQ(value_of("/devices/plc_2/controls/int32"), "777");

    ASSERT_NO_FATAL_FAILURE(expect_clean_stop(service, 90s));
    EXPECT_EQ(service.count("got signal 15"), 1u);
    EXPECT_EQ(service.count("Config file updated!!!"), 0u);
    EXPECT_EQ(service.count("stop uaferry"), 1u);
}

TEST_F(EndToEnd, RewrittenConfigurationRestartsWithTheNewChannel) {
    service.write_config(plant_config(broker.port(), sim.port(), 1));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(value_of("/devices/plc_2/controls/int16", 20s));

    service.write_config(plant_config(broker.port(), sim.port(), 1,
                                      R"(, {"name": "extra", "value_type": "UINT16", "node_id": "UInt16"})"));
    // Noticed within one watcher period, then up to 20 s of stop-wait and the 2 s delay.
    EXPECT_TRUE(service.wait_log("Config file updated!!!", 40s));
    auto extra = value_of("/devices/plc_3/controls/extra", 60s);
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, "65535");
    EXPECT_EQ(service.count("Read config OK"), 2u);
    EXPECT_EQ(service.count("got signal"), 0u);
}

TEST_F(EndToEnd, WaitsForAMissingFileThenStarts) {
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(service.wait_log("ConfigBase::load_json file not found! Waiting...", 10s));
    service.write_config(plant_config(broker.port(), sim.port(), 1));
    EXPECT_TRUE(service.wait_log("Read config OK", 10s));
    EXPECT_TRUE(value_of("/devices/plc_2/controls/bool", 20s));
}

TEST_F(EndToEnd, UnparsableFileEndsWithStatusZero) {
    service.write_config("{\"mqtt\": ");
    ASSERT_TRUE(service.start());
    auto status = service.proc.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(service.wait_log("ConfigBase::load_json excepiton: ", 3s));
    EXPECT_TRUE(service.wait_log("Config file hasn't read. Interrupted", 3s));
    EXPECT_TRUE(service.wait_log("stop uaferry", 3s));
}

TEST_F(EndToEnd, ValuesComeBackAfterServerAndBrokerRestarts) {
    service.write_config(plant_config(broker.port(), sim.port(), 1));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(value_of("/devices/plc_2/controls/byte", 20s));

    // The OPC UA server dies and comes back on the same port.
    sim.signal(SIGKILL);
    EXPECT_TRUE(service.wait_log("TCP connection to OPC server opc.tcp://127.0.0.1 lost", 30s));
    ASSERT_TRUE(sim.restart());
    ASSERT_TRUE(ua.connect(sim.endpoint()));
    probe.clear();
    EXPECT_EQ(value_of("/devices/plc_2/controls/byte", 30s), "200");

    // The broker dies and comes back: values flow again and commands still work.
    broker.signal(SIGKILL);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(broker.restart());
    MqttProbe fresh;
    ASSERT_TRUE(fresh.connect(broker.port()));
    ASSERT_TRUE(fresh.subscribe("/devices/#"));
    auto back = fresh.wait_for_topic("/devices/plc_3/controls/byte", 60s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload, "200");
    ASSERT_TRUE(eventually([&] {
        fresh.publish("/devices/plc_3/controls/uint16/on", "1234");
        return ua.read_scalar<uint16_t>(3, "UInt16") == 1234;
    }, 30s, 1s));
}

TEST(EndToEndStartup, UnusableLogFileEndsInOrderWithAMessage) {
    TempDir dir;
    dir.write("plain-file", "x");
    ChildProcess proc;
    ASSERT_TRUE(proc.start({UAFERRY_BIN, "-c", (dir / "none.json").string(), "-l",
                            (dir / "plain-file" / "log" / "uaferry.log").string()},
                           dir / "out.log"));
    auto status = proc.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_LT(*status, 128) << "ended by a signal: " << proc.output();
    EXPECT_NE(proc.output().find("uaferry: cannot set up logging"), std::string::npos) << proc.output();
}

}  // namespace
}  // namespace tarn::test

namespace tarn::test {
namespace {

TEST(EndToEndStartup, LogLimitsRefusedByTheLoggerEndInOrder) {
    Service service;
    service.write_config(R"({"mqtt": {"url": "127.0.0.1", "port": 1}, "log": {"max_size": 0},
        "ports": [{"connection": {"tcp": {"url": "opc.tcp://127.0.0.1", "port": 1}},
                   "parameters": [], "devices": []}]})");
    ASSERT_TRUE(service.start());
    auto status = service.proc.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_LT(*status, 128) << "ended by a signal";
    EXPECT_NE(service.proc.output().find("max_size arg cannot be zero"), std::string::npos) << service.proc.output();
}

// A stop is prompt whatever the service is waiting for: a long pause between passes, a
// broker that is away, an OPC UA server that cannot be reached.
TEST(EndToEndStop, SigtermEndsWithinSecondsWhateverTheServiceWaitsFor) {
    struct Case {
        const char* title;
        bool broker_up;
        bool server_up;
        int poll_interval;
        const char* waiting_line;
    };
    const Case cases[] = {
        {"pause of 60 s between passes", true, true, 60, "Publisher::work: started"},
        {"broker away", false, true, 1, "Error: connecting to MQTT broker failed"},
        {"server away", true, false, 1, "TCP connection to OPC server opc.tcp://127.0.0.1 lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Broker broker;
        SimServer sim;
        const int broker_port = c.broker_up && broker.start() ? broker.port() : free_port();
        const int sim_port = c.server_up && sim.start() ? sim.port() : free_port();
        Service service;
        service.write_config(plant_config(broker_port, sim_port, c.poll_interval));
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.wait_log("Read config OK", 20s));
        ASSERT_TRUE(service.wait_log(c.waiting_line, 20s)) << service.log();
        if (c.server_up) {
            ASSERT_TRUE(service.wait_log("OpcClient: started param processing", 20s));
        }
        const auto stop_at = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(expect_clean_stop(service));
        EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 10s) << "a stop must not wait out a pause or a peer";
        EXPECT_EQ(service.count("stop uaferry"), 1u);
        EXPECT_EQ(service.count("Stoping threads"), 0u) << service.log();
    }
}

}  // namespace
}  // namespace tarn::test

namespace tarn::test {
namespace {

// The outgoing queue holds a whole pass of every port: 20,000 values read while the
// publisher cannot reach the broker all go out once it can.
TEST(EndToEndScale, APassLargerThanTheOldQueueSurvivesAPublisherHeldBack) {
    const int channels = 20000;
    SimServer sim;
    sim.set_start_timeout(60s);
    ASSERT_TRUE(sim.start({"--bulk", std::to_string(channels)}));
    Broker broker;
    const int broker_port = free_port();
    std::string list;
    for (int k = 1; k <= channels; ++k) {
        list += (k > 1 ? "," : "") + std::string(R"({"name": "b)") + std::to_string(k) +
                R"(", "value_type": "DOUBLE", "node_id": "Bulk.)" + std::to_string(k) + R"("})";
    }
    Service service;
    service.write_config(R"({"mqtt": {"url": "127.0.0.1", "port": )" + std::to_string(broker_port) + R"(},
        "log": {"is_debug": false}, "status": {"topic_prefix": "/bench"},
        "ports": [{"connection": {"name": "bulk", "poll_interval": 3600, "read_mode": "batch",
                                  "tcp": {"url": "opc.tcp://127.0.0.1", "port": )" +
                         std::to_string(sim.port()) + R"(}},
                   "parameters": [{"cname": "bulk", "config": {"channels": [)" + list + R"(]}}],
                   "devices": [{"sid": 2, "name": "bulk", "cname": "bulk"}]}]})");
    ASSERT_TRUE(service.start());
    // The one pass of the hour is read while the broker is not there. Loading and reading
    // 20,000 channels under the sanitizers on a busy machine takes a while: the limits are
    // generous waits for the lines, not timings.
    ASSERT_TRUE(service.wait_log("Error: connecting to MQTT broker failed", 90s));
    ASSERT_TRUE(service.wait_log("reads 20000 channels in requests of up to", 90s));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(broker.start(broker_port));
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker_port));
    ASSERT_TRUE(probe.subscribe("/bench/stats"));
    // The counters come every 10 s; the next ones tell what went out and what was dropped.
    ASSERT_TRUE(eventually([&] { return probe.count() >= 2; }, 30s)) << service.log().substr(0, 4000);
    const auto stats = nlohmann::json::parse(probe.messages().back().payload);
    EXPECT_EQ(stats["values_read"], channels);
    EXPECT_EQ(stats["values_published"], channels);
    EXPECT_EQ(stats["values_dropped"], 0);
    expect_clean_stop(service);
}

}  // namespace
}  // namespace tarn::test
