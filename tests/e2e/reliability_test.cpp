// End-to-end reliability of the real binary: a burst of commands, hostile command payloads
// in the log, empty payloads, a broker that goes away for a while, and files the loader
// must refuse with a reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"

namespace tarn::test {
namespace {

using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// plant_config with an instance name, so every MQTT client id is known.
std::string named_plant(int broker_port, int sim_port, int poll_interval) {
    json doc = json::parse(plant_config(broker_port, sim_port, poll_interval));
    doc["instance"] = "rel";
    return doc.dump(2);
}

class Reliability : public ServiceTest {
protected:
    // Starts the service and waits until values flow and its command subscriber is up.
    void start(int poll_interval) {
        service.write_config(named_plant(broker.port(), sim.port(), poll_interval));
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(probe.wait_for_topic("/devices/plc_2/controls/int32", 30s)) << "no value came";
        ASSERT_TRUE(service.wait_log("MqttSub: connected OK", 10s));
    }
};

// ---- A burst of commands -------------------------------------------------------------

// 2,000 commands for one INT32 channel, first at 1,000 a second, then as fast as the test's
// client can publish them: each burst is written completely, in the order sent, and its
// last value reaches the server within about a second of the burst's end.
TEST_F(Reliability, ABurstOfTwoThousandCommandsIsWrittenCompletelyAndInOrder) {
    // A long pause between passes: the worker does nothing but write commands.
    ASSERT_NO_FATAL_FAILURE(start(60));
    constexpr int burst = 2000;
    const std::string topic = "/devices/plc_2/controls/int32/on";
    const std::string ok = "OpcClient::write_value ok param: Int32, value: ";
    // The values of the log's write lines within (base, base + burst], in log order.
    const auto written_after = [&](int base) {
        std::vector<int> values;
        for (const auto& line : service.log_lines()) {
            const auto at = line.find(ok);
            if (at == std::string::npos) continue;
            const int value = std::atoi(line.c_str() + at + ok.size());
            if (value > base && value <= base + burst) values.push_back(value);
        }
        return values;
    };

    struct Case {
        const char* title;
        milliseconds pace;  // between two publications; 0: none
        int base;           // the burst sends base + 1 .. base + burst
    };
    const Case cases[] = {
        {"1,000 a second", 1ms, 100000},
        {"as fast as the client can", 0ms, 200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const size_t received_before = service.count("MqttSub : on_message topic: " + topic);
        const auto began = steady_clock::now();
        for (int i = 1; i <= burst; ++i) {
            if (c.pace.count() > 0) std::this_thread::sleep_until(began + i * c.pace);
            ASSERT_TRUE(probe.publish(topic, std::to_string(c.base + i)));
        }
        const auto sent = steady_clock::now();
        const double rate = burst / std::max(1e-6, std::chrono::duration<double>(sent - began).count());

        // The last value at the server, looked at every 5 ms.
        std::optional<steady_clock::time_point> last_seen;
        eventually(
            [&] {
                if (ua.read_scalar<int32_t>(2, "Int32") != c.base + burst) return false;
                last_seen = steady_clock::now();
                return true;
            },
            30s, 5ms);
        EXPECT_TRUE(last_seen) << "the last command never reached the server; it holds "
                               << ua.read_scalar<int32_t>(2, "Int32").value_or(0);
        if (last_seen) {
            const auto lag = duration_cast<milliseconds>(*last_seen - sent);
            std::printf("burst %s: %d commands at %.0f/s, the last written %lld ms after the burst's end\n", c.title,
                        burst, rate, static_cast<long long>(lag.count()));
            // Written as they come, not one per pass; the margin holds on a loaded machine.
            EXPECT_LT(lag, 10s) << "the last command came " << lag.count() << " ms after the burst";
        }

        // Every command written, each once, in the order sent.
        std::vector<int> written;
        eventually(
            [&] {
                written = written_after(c.base);
                return written.size() >= static_cast<size_t>(burst);
            },
            last_seen ? 10s : 2s, 200ms);
        EXPECT_EQ(written.size(), static_cast<size_t>(burst))
            << "the subscriber received " << service.count("MqttSub : on_message topic: " + topic) - received_before
            << " at " << rate << "/s";
        for (size_t i = 0; i < written.size(); ++i) {
            if (written[i] != c.base + static_cast<int>(i) + 1) {
                ADD_FAILURE() << "written out of order or with a gap at position " << i << ": " << written[i];
                break;
            }
        }
    }
}

// ---- Command payloads in the log -----------------------------------------------------

// A payload shows in each log line that names it as one escaped line, cut at 200 bytes
// with its length; the STRING channel receives it byte for byte.
TEST_F(Reliability, HostilePayloadsAreLoggedAsOneEscapedLineAndWrittenExactly) {
    ASSERT_NO_FATAL_FAILURE(start(60));
    std::string controls;
    for (char c = 0x01; c <= 0x1f; ++c) controls += c;
    controls += '\x7f';
    std::string big(1 << 20, ' ');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);

    struct Case {
        const char* title;
        std::string payload;
        std::string shown;
    };
    const Case cases[] = {
        {"a newline that would start a forged line",
         "first\n[2020-01-01 00:00:00.000] [uaferry] [error] forged line",
         "first\\n[2020-01-01 00:00:00.000] [uaferry] [error] forged line"},
        {"carriage return, tab and backslash", "a\rb\tc\\d", "a\\rb\\tc\\\\d"},
        {"every control byte and DEL", controls,
         "\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0b\\x0c\\r\\x0e\\x0f\\x10\\x11\\x12\\x13\\x14\\x15"
         "\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f\\x7f"},
        {"1 MiB", big, big.substr(0, 200) + "... (1048576 bytes)"},
        {"bytes that are not UTF-8", "on\xff\xfe\xff", "on\\xff\\xfe\\xff"},
        // The server gets the bytes after the NUL too.
        {"a NUL byte", std::string("a\0b", 3), "a\\x00b"},
    };
    const std::string topic = "/devices/plc_2/controls/string/on";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(probe.publish(topic, c.payload));
        EXPECT_TRUE(eventually([&] { return ua.read_scalar<std::string>(2, "String") == c.payload; }, 30s))
            << "the server does not hold the payload";
        const std::string written = "OpcClient::write_value ok param: String, value: " + c.shown;
        ASSERT_TRUE(service.wait_log(written, 10s));
        // Each log site shows it once, on one line, and the line ends there.
        const std::string sites[] = {
            "MqttSub : on_message topic: " + topic + ", payload: " + c.shown,
            "OpcClient::process_queue received msg with topic: " + topic + ", value: " + c.shown,
            written,
        };
        for (const auto& site : sites) {
            size_t lines = 0;
            for (const auto& line : service.log_lines()) {
                if (line.find(site) == std::string::npos) continue;
                ++lines;
                EXPECT_EQ(line.compare(line.size() - site.size(), site.size(), site), 0) << line.substr(0, 400);
            }
            EXPECT_EQ(lines, 1u) << site.substr(0, 300);
        }
    }

    // No line of the log is anything but a line of the logger, and no raw byte got through.
    const std::string log = service.log();
    size_t number = 0;
    for (const auto& line : service.log_lines()) {
        ++number;
        ASSERT_TRUE(line.size() > 2 && line[0] == '[' && line[1] == '2') << "line " << number << ": " << line.substr(0, 200);
        EXPECT_NE(line.rfind("[2020-01-01", 0), 0u) << "a forged line at " << number;
    }
    for (const char c : log) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n' || byte == '\t') continue;  // line ends; tabs of the service's own debug lines
        ASSERT_TRUE(byte >= 0x20 && byte != 0x7f) << "raw byte " << static_cast<int>(byte) << " in the log";
    }
    EXPECT_EQ(log.find(big.substr(0, 201)), std::string::npos) << "more than 200 bytes of a payload in one line";
    EXPECT_EQ(log.find('\xff'), std::string::npos) << "a raw 0xff byte in the log";
}

// ---- Empty payloads ------------------------------------------------------------------

TEST_F(Reliability, AnEmptyPayloadWritesNothingToABoolAndTheEmptyTextToAString) {
    ASSERT_NO_FATAL_FAILURE(start(60));
    ASSERT_EQ(ua.write_scalar<bool>(2, "Bool", false), UA_STATUSCODE_GOOD);
    ASSERT_EQ(ua.write_scalar<std::string>(2, "String", "before"), UA_STATUSCODE_GOOD);

    ASSERT_TRUE(probe.publish("/devices/plc_2/controls/bool/on", ""));
    ASSERT_TRUE(probe.publish("/devices/plc_2/controls/string/on", ""));
    // Commands are written in order: once the string is empty the bool command is done.
    EXPECT_TRUE(eventually([&] { return ua.read_scalar<std::string>(2, "String") == std::string(); }, 15s))
        << "the empty text was not written";
    EXPECT_EQ(ua.read_scalar<bool>(2, "Bool"), false) << "an empty payload switched the BOOL";
    EXPECT_TRUE(service.wait_log(
        "OpcClient::write_value cannot write value:  to parameter bool, type BOOL, err: empty text", 5s));
    EXPECT_TRUE(service.wait_log("OpcClient::write_value ok param: String, value: \n", 5s));
    EXPECT_EQ(service.count("OpcClient::write_value ok param: Bool"), 0u);
}

// ---- The broker goes away ------------------------------------------------------------

// The broker is stopped for 5 s. A socket of the test stands on its port meanwhile and
// records each client's attempts (the test's own probe tries too, under an id of its own):
// at most one a second per client of the service. Once the broker is
// back, values flow within about a second and commands are taken again.
TEST_F(Reliability, AfterFiveSecondsWithoutBrokerValuesFlowAgainAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    const int port = broker.port();
    const size_t reconnecting_before = service.count("Reconnecting (rc =");

    broker.stop();
    const auto down = steady_clock::now();
    std::vector<AttemptRecorder::Attempt> attempts;
    {
        AttemptRecorder stand_in(port);
        ASSERT_EQ(stand_in.port(), port);
        std::this_thread::sleep_for(5s);
        attempts = stand_in.attempts();
    }
    ASSERT_TRUE(broker.start(port));
    const auto up = steady_clock::now();
    MqttProbe fresh;
    ASSERT_TRUE(fresh.connect(port));
    ASSERT_TRUE(fresh.subscribe("/devices/#"));
    ASSERT_TRUE(fresh.wait_for_count(1, 30s)) << "no value after the broker came back";
    const auto back = duration_cast<milliseconds>(fresh.messages().front().at - up);
    RecordProperty("values_back_after_ms", static_cast<int>(back.count()));
    std::printf("values back %lld ms after the broker\n", static_cast<long long>(back.count()));
    // About a second at the first minute's pace, against 10 s later on; the margin holds on
    // a loaded machine. The figure itself is measured in bench/.
    EXPECT_LT(back, 8s) << "values came " << back.count() << " ms after the broker";

    // Attempts during the outage, client by client.
    const double outage_s = std::chrono::duration<double>(up - down).count();
    for (const char* id : {"rel_pub", "rel_opc_1"}) {
        SCOPED_TRACE(id);
        std::vector<steady_clock::time_point> times;
        for (const auto& a : attempts) {
            if (a.client_id == id) times.push_back(a.at);
        }
        EXPECT_GE(times.size(), 2u) << "the client hardly tried";
        EXPECT_LE(times.size(), static_cast<size_t>(outage_s) + 1);
        std::string seen;
        for (const auto& t : times) seen += " " + std::to_string(duration_cast<milliseconds>(t - down).count());
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_GE(times[i] - times[i - 1], 800ms)
                << "attempts " << i << " and " << i + 1 << " too close; ms after the stop:" << seen;
        }
    }
    const size_t reconnecting = service.count("Reconnecting (rc =") - reconnecting_before;
    EXPECT_GE(reconnecting, 1u);
    EXPECT_LE(reconnecting, static_cast<size_t>(outage_s) + 2);

    // The subscriber subscribed again: a command is written.
    EXPECT_TRUE(eventually(
        [&] {
            fresh.publish("/devices/plc_3/controls/uint16/on", "1234");
            return ua.read_scalar<uint16_t>(3, "UInt16") == 1234;
        },
        15s, 500ms));
}

// ---- Files the loader refuses --------------------------------------------------------

// Each file ends the service with status 0, and the line right before "Config file hasn't
// read. Interrupted" says why.
TEST(ReliabilityLoading, EachRefusedFileSaysWhyRightBeforeItGivesUp) {
    const json good_port = json::parse(R"({
        "connection": {"type": "opc.ua", "name": "sim", "tcp": {"url": "opc.tcp://127.0.0.1", "port": 4840}},
        "parameters": [{"cname": "plc", "config": {"channels": [
            {"name": "int32", "value_type": "INT32", "node_id": "Int32"}]}}],
        "devices": [{"sid": 2, "name": "plc two", "cname": "plc"}]})");
    const auto document = [&](const json& mqtt_port, const json& ports) {
        return json{{"mqtt", {{"url", "127.0.0.1"}, {"port", mqtt_port}}}, {"ports", ports}}.dump();
    };
    const auto port_with = [&](const std::function<void(json&)>& change) {
        json port = good_port;
        change(port);
        return port;
    };
    struct Case {
        const char* title;
        std::string file;
        std::string why;  // the line before "Config file hasn't read. Interrupted" ends with it
    };
    const Case cases[] = {
        {"mqtt port 0", document(0, json::array({good_port})),
         "[critical] ConfigBase::fill_mqtt excepiton: key 'port' value 0 is outside 1 to 65535"},
        {"mqtt port 65536", document(65536, json::array({good_port})),
         "[critical] ConfigBase::fill_mqtt excepiton: key 'port' value 65536 is outside 1 to 65535"},
        {"mqtt port as text", document("1883", json::array({good_port})),
         "[critical] ConfigBase::fill_mqtt excepiton: [json.exception.type_error.302] type must be number, but is "
         "string"},
        {"tcp port 0 on the only port",
         document(1883, json::array({port_with([](json& p) { p["connection"]["tcp"]["port"] = 0; })})),
         "[error] OpcConfig::fill_config: no usable port: ports[0] (sim): tcp not usable"},
        {"tcp port 65536 on the only port",
         document(1883, json::array({port_with([](json& p) { p["connection"]["tcp"]["port"] = 65536; })})),
         "[error] OpcConfig::fill_config: no usable port: ports[0] (sim): tcp not usable"},
        {"an empty port list", document(1883, json::array()),
         "[error] OpcConfig::fill_config: no usable port: the \"ports\" list is empty"},
        {"no port list", json{{"mqtt", {{"url", "127.0.0.1"}, {"port", 1883}}}}.dump(),
         "[error] OpcConfig::fill_config: no usable port: the file has no \"ports\" list"},
        {"every port skipped",
         document(1883, json::array({port_with([](json& p) { p["connection"]["enabled"] = false; }),
                                     port_with([](json& p) { p["connection"]["type"] = "modbus"; }),
                                     port_with([](json& p) {
                                         p["connection"]["name"] = "far";
                                         p["connection"]["tcp"]["port"] = -1;
                                     })})),
         "[error] OpcConfig::fill_config: no usable port: ports[0]: disabled; ports[1]: type modbus; ports[2] (far): "
         "tcp not usable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Service service;
        service.write_config(c.file);
        ASSERT_TRUE(service.start());
        const auto status = service.proc.wait_exit(20s);
        ASSERT_TRUE(status) << "the service did not end";
        EXPECT_EQ(*status, 0);
        const auto lines = service.log_lines();
        const auto end = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Config file hasn't read. Interrupted") != std::string::npos;
        });
        ASSERT_NE(end, lines.end()) << service.log();
        ASSERT_NE(end, lines.begin());
        const std::string& before = *(end - 1);
        EXPECT_TRUE(before.size() >= c.why.size() &&
                    before.compare(before.size() - c.why.size(), c.why.size(), c.why) == 0)
            << "line before: " << before;
        EXPECT_EQ(service.count("Read config OK"), 0u);
        EXPECT_EQ(service.count("stop uaferry"), 1u);
    }
}

// A port whose tcp port is out of range is dropped with its line while the others run.
TEST(ReliabilityLoading, ABadTcpPortDropsOnlyItsPort) {
    PlantPeers peers;
    ASSERT_TRUE(peers.start());
    Broker& broker = peers.broker;
    SimServer& sim = peers.sim;
    MqttProbe& probe = peers.probe;
    const json channels = json::parse(R"([{"name": "int32", "value_type": "INT32", "node_id": "Int32"}])");
    json bad = sim_port_json("bad", sim.port(), 1, "far", {3}, channels);
    bad["connection"]["tcp"]["port"] = 0;
    Service service;
    service.write_config(
        service_document(broker.port(), json::array({sim_port_json("good", sim.port(), 1, "near", {2}, channels), bad})));
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(probe.wait_for_topic("/devices/near_2/controls/int32", 30s));
    EXPECT_TRUE(service.wait_log("ConfigTcp::fill excepiton: key 'port' value 0 is outside 1 to 65535", 5s));
    EXPECT_TRUE(service.wait_log("Read config OK", 5s));
    // Two more passes of the good port: nothing of the dropped one shows up.
    std::this_thread::sleep_for(2s);
    for (const auto& m : probe.messages()) EXPECT_EQ(m.topic.find("/devices/far_"), std::string::npos) << m.topic;
    expect_clean_stop(service);
}

}  // namespace
}  // namespace tarn::test
