// Fixture of the OPC UA client tests: a simulation server on a free loopback port, one
// OpcPort built from JSON the way the service reads its configuration, an OpcClient for
// it with the port's command writer, and a probe client to read back and change values
// behind the client's back.
//
// Used by one test thread. Member order matters: the client borrows the port and the
// run-control pointer, and the writer borrows the client, so they are declared (and
// destroyed) last.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/opc_config.h"
#include "core/changed_config.h"
#include "core/sync_queue.h"
#include "opc/command_writer.h"
#include "opc/opc_client.h"
#include "support/log_capture.h"
#include "support/sim_server.h"
#include "support/ua_probe.h"

namespace tarn::test {

struct Channel {
    std::string name;
    std::string value_type;
    std::string node_id;
    bool read_only = false;
    nlohmann::json extra = nlohmann::json::object();  // further channel keys (deadband, ...)
};

struct Device {
    int sid;
    std::string name;
};

// One port whose devices all belong to the class "sim" with `channels`.
struct Published {
    std::string node;
    std::string text;
};

// What the default set of the simulation server publishes, read for real.
inline const std::vector<Published> kDefaultSet = {
    {"Bool", "false"},
    {"SByte", "-7"},
    {"Byte", "200"},
    {"Int16", "-7"},
    {"UInt16", "65535"},
    {"Int32", "-123456"},
    {"UInt32", "4294967295"},
    {"Int64", "-9223372036854775808"},
    {"UInt64", "18446744073709551615"},
    {"Float", "0.100000"},
    {"Double", "-2.500000"},
    {"String", ""},
    {"Text", "hello world"},
    {"DateTime", "31.12.1999 23:59:59.999"},
    {"DateTime2", "1.1.2000 0:0:0.5"},
    {"ReadOnly", "42"},
    {"Int32Array", ""},
    {"DoubleArray", ""},
    {"Guid", ""},
};

// `connection` holds further connection keys (read_mode, ...), merged over the defaults.
inline nlohmann::json port_json(const std::string& url, int tcp_port, const std::vector<Channel>& channels,
                                const std::vector<Device>& devices,
                                const nlohmann::json& connection = nlohmann::json::object()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : channels) {
        nlohmann::json channel = {{"name", c.name}, {"value_type", c.value_type}, {"read_only", c.read_only}};
        if (!c.node_id.empty()) channel["node_id"] = c.node_id;  // else "node" is among the extra keys
        channel.update(c.extra);
        list.push_back(channel);
    }
    nlohmann::json devs = nlohmann::json::array();
    for (const auto& d : devices) devs.push_back({{"sid", d.sid}, {"name", d.name}, {"cname", "sim"}});
    nlohmann::json conn = {{"type", "opc.ua"}, {"name", "sim"}, {"poll_interval", 0},
                           {"tcp", {{"url", url}, {"port", tcp_port}}}};
    conn.update(connection);
    return {{"connection", conn}, {"parameters", {{{"cname", "sim"}, {"config", {{"channels", list}}}}}},
            {"devices", devs}};
}

// The texts of the captured lines, in order.
// The service's own lines, without what the OPC UA library reports through the log.
inline std::vector<std::string> texts_of(const LogCapture& log) {
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) {
        if (line.text.rfind("open62541 ", 0) != 0) texts.push_back(line.text);
    }
    return texts;
}

class OpcClientTest : public ::testing::Test {
protected:
    void start_sim(std::vector<std::string> args = {}) {
        ASSERT_TRUE(sim.start(std::move(args)));
        ASSERT_TRUE(probe.connect(sim.endpoint()));
    }

    // Builds the port (against the running server unless `tcp_port` is given) and a
    // client for it.
    void build(const std::vector<Channel>& channels, const std::vector<Device>& devices = {{2, "sim A"}},
               int tcp_port = 0, const std::string& url = "opc.tcp://127.0.0.1",
               const nlohmann::json& connection = nlohmann::json::object()) {
        writer.reset();
        client.reset();
        port = OpcPort();
        ASSERT_TRUE(port.fill(port_json(url, tcp_port ? tcp_port : sim.port(), channels, devices, connection)));
        ASSERT_EQ(port.devices.size(), devices.size());
        client = std::make_unique<OpcClient>(port, run_control);
        writer = std::make_unique<CommandWriter>(*client);
    }

    void build_and_connect(const std::vector<Channel>& channels,
                           const std::vector<Device>& devices = {{2, "sim A"}},
                           const nlohmann::json& connection = nlohmann::json::object()) {
        build(channels, devices, 0, "opc.tcp://127.0.0.1", connection);
        ASSERT_TRUE(client->connect(false));
        ASSERT_TRUE(client->is_connected());
    }

    // The channel `name` of the first device.
    OpcParam param(const std::string& name) const {
        for (const auto& p : port.devices.at(0).params) {
            if (p.name == name) return p;
        }
        ADD_FAILURE() << "no channel " << name;
        return OpcParam();
    }

    std::vector<msg> drain() {
        std::vector<msg> out;
        msg m;
        while (outgoing.pop(m)) out.push_back(m);
        return out;
    }
    // Reads with the port's reader until `count` messages arrived, `timeout` passed or the
    // session is lost; the last message of each topic.
    std::map<std::string, std::string> collect(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::map<std::string, std::string> got;
        size_t seen = 0;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (seen < count && std::chrono::steady_clock::now() < until && client->is_connected()) {
            client->reader().read(outgoing);
            for (const auto& m : drain()) {
                got[m.topic] = m.value;
                ++seen;
            }
        }
        return got;
    }

    SimServer sim;
    UaProbe probe;
    OpcPort port;
    SyncQueue<msg> outgoing{1000, false};
    std::shared_ptr<ChangedConfig> run_control = std::make_shared<ChangedConfig>();
    std::unique_ptr<OpcClient> client;
    std::unique_ptr<CommandWriter> writer;
};

}  // namespace tarn::test
