// The service as a Sparkplug B edge node, end to end: the real binary, a broker, the
// simulation server, and every message decoded by Eclipse Tahu's decoder. The session
// rules (bdSeq in will and NBIRTH, rising across reconnects and restarts; seq across the
// node, wrapping after 256; aliases unique; DATA without names and datatypes; rebirth on
// NCMD; DCMD writes; DDEATH and DBIRTH around a server restart; NDEATH from the broker after
// SIGKILL and from the node at an orderly stop) and the primary host's STATE.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/sparkplug_config.h"
#include "e2e/service_fixture.h"
#include "opc/sparkplug_metric.h"
#include "support/tahu_decoder.h"

namespace tarn::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kSpNode = "spBv1.0/plant1/";
const std::string kSpNbirth = kSpNode + "NBIRTH/gw1";
const std::string kSpNdeath = kSpNode + "NDEATH/gw1";
const std::string kSpNcmd = kSpNode + "NCMD/gw1";
const std::string kSpDbirth = kSpNode + "DBIRTH/gw1/plc_2";
const std::string kSpDdata = kSpNode + "DDATA/gw1/plc_2";
const std::string kSpDdeath = kSpNode + "DDEATH/gw1/plc_2";
const std::string kSpDcmd = kSpNode + "DCMD/gw1/plc_2";

// One sparkplug port on the simulation server: device plc_2 with a counter that changes,
// writable and read-only channels and one that does not exist.
std::string sp_service_config(int broker_port, int sim_port, const std::string& state_dir,
                             const std::string& primary_host = "", const std::string& buffer_dir = "") {
    const json channels = json::array({
        {{"name", "counter"}, {"value_type", "UINT32"}, {"node_id", "Counter"}},
        {{"name", "int16"}, {"value_type", "INT16"}, {"node_id", "Int16"}},
        {{"name", "double"}, {"value_type", "DOUBLE"}, {"node_id", "Double"}},
        {{"name", "bool"}, {"value_type", "BOOL"}, {"node_id", "Bool"}},
        {{"name", "locked"}, {"value_type", "INT32"}, {"node_id", "ReadOnly"}, {"read_only", true}},
        {{"name", "ghost"}, {"value_type", "INT32"}, {"node_id", "No.Such.Node"}},
    });
    json sparkplug = {{"group", "plant1"}, {"state_dir", state_dir}};
    if (!primary_host.empty()) sparkplug["primary_host"] = primary_host;
    json extra = {{"instance", "gw1"}, {"payload", "sparkplug"}, {"sparkplug", sparkplug}};
    if (!buffer_dir.empty()) extra["buffer"] = {{"dir", buffer_dir}};
    return service_document(broker_port, json::array({sim_port_json("sim", sim_port, 0, "plc", {2}, channels)}),
                             false, extra);
}

struct SpReceived {
    std::string topic;
    std::string bytes;
    json decoded;  // Tahu's decoding
};

// Every message the node sent (the probe's own commands left out), decoded by Tahu with
// the datatypes the births announced.
std::vector<SpReceived> sp_node_messages(const MqttProbe& probe) {
    std::vector<SpReceived> out;
    std::map<uint64_t, uint32_t> types;
    for (const auto& m : probe.messages()) {
        if (m.topic.find("CMD/") != std::string::npos || m.topic.find("/STATE/") != std::string::npos) continue;
        out.push_back({m.topic, m.payload, json()});
        if (m.topic.find("BIRTH/") == std::string::npos) continue;
        sparkplug::Payload p;
        if (!p.ParseFromString(m.payload)) continue;
        for (const auto& metric : p.metrics()) {
            if (metric.has_alias()) types[metric.alias()] = metric.datatype();
        }
    }
    std::vector<TahuInput> inputs;
    for (const auto& m : out) inputs.push_back({m.bytes, types});
    const json decoded = tahu_decode(inputs);
    for (size_t i = 0; i < out.size() && i < decoded.size(); ++i) out[i].decoded = decoded[i];
    return out;
}

std::vector<const SpReceived*> sp_on_topic(const std::vector<SpReceived>& messages, const std::string& topic) {
    std::vector<const SpReceived*> out;
    for (const auto& m : messages) {
        if (m.topic == topic) out.push_back(&m);
    }
    return out;
}

// The value of the metric `name` in a decoded payload; null when it is not there.
json sp_metric_value(const json& payload, const std::string& name) {
    for (const auto& m : payload.value("metrics", json::array())) {
        if (m.value("name", "") == name) return m["value"];
    }
    return json();
}

std::string sp_bdseq_of(const SpReceived& m) { return sp_metric_value(m.decoded, "bdSeq").get<std::string>(); }

// A payload with one metric, as a host sends it.
std::string sp_command(const std::function<void(sparkplug::Payload_Metric&)>& set) {
    sparkplug::Payload p;
    p.set_timestamp(1);
    set(*p.add_metrics());
    return p.SerializeAsString();
}

class SparkplugTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(sim.start({"--change-ms", "50"}));
        ASSERT_TRUE(probe.connect(broker.port()));
        ASSERT_TRUE(probe.subscribe("spBv1.0/#"));
        ASSERT_TRUE(ua.connect(sim.endpoint()));
    }
    void TearDown() override {
        if (!HasFailure()) return;
        const std::string log = service.log();
        ADD_FAILURE() << "service log (tail):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    std::string state_dir() const { return (service.dir / "state").string(); }
    bool start(const std::string& primary_host = "", const std::string& buffer_dir = "") {
        return service.start(sp_service_config(broker.port(), sim.port(), state_dir(), primary_host, buffer_dir));
    }
    // Waits until `n` messages arrived on `topic`.
    bool wait_topic_count(const std::string& topic, size_t n, milliseconds timeout = seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            size_t count = 0;
            for (const auto& m : probe.messages()) count += m.topic == topic ? 1 : 0;
            if (count >= n) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }

    Broker broker;
    SimServer sim;
    MqttProbe probe;
    UaProbe ua;
    Service service;
};

TEST_F(SparkplugTest, BirthsDataAndSequence) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_topic_count(kSpDbirth, 1));
    // The counter changes every 50 ms: more than 256 messages of the node arrive.
    ASSERT_TRUE(wait_topic_count(kSpDdata, 300, seconds(90)));
    const auto messages = sp_node_messages(probe);
    ASSERT_FALSE(messages.empty());

    // NBIRTH first, seq 0, every node metric named and typed, bdSeq 0 on a first start.
    const SpReceived& nbirth = messages.front();
    ASSERT_EQ(nbirth.topic, kSpNbirth);
    EXPECT_EQ(nbirth.decoded["seq"], "0");
    EXPECT_TRUE(nbirth.decoded.contains("timestamp"));
    EXPECT_EQ(sp_bdseq_of(nbirth), "0");
    EXPECT_EQ(sp_metric_value(nbirth.decoded, "Node Control/Rebirth"), false);
    std::set<std::string> aliases;
    for (const auto& m : nbirth.decoded["metrics"]) {
        EXPECT_TRUE(m.contains("type")) << m.dump();
        const std::string name = m["name"];
        if (name == "bdSeq" || name == "Node Control/Rebirth") {
            EXPECT_FALSE(m.contains("alias")) << name;
        } else {
            ASSERT_TRUE(m.contains("alias")) << name;
            EXPECT_TRUE(aliases.insert(m["alias"].get<std::string>()).second) << name;
        }
    }
    EXPECT_FALSE(sp_metric_value(nbirth.decoded, "Bridge/values_read").is_null());
    EXPECT_FALSE(sp_metric_value(nbirth.decoded, "Ports/sim/connected").is_null());

    // DBIRTH: every metric with name, alias (unique across the node), datatype and its
    // current value, or null with the bad quality for the node that does not exist.
    const auto dbirths = sp_on_topic(messages, kSpDbirth);
    ASSERT_EQ(dbirths.size(), 1u);
    const json& dbirth = dbirths[0]->decoded;
    ASSERT_EQ(dbirth["metrics"].size(), 6u);
    std::map<std::string, std::string> types;
    for (const auto& m : dbirth["metrics"]) {
        ASSERT_TRUE(m.contains("alias") && m.contains("name") && m.contains("type")) << m.dump();
        EXPECT_TRUE(aliases.insert(m["alias"].get<std::string>()).second) << m.dump();
        types[m["name"]] = m["type"];
    }
    EXPECT_EQ(types["counter"], "UInt32");
    EXPECT_EQ(types["int16"], "Int16");
    EXPECT_EQ(types["double"], "Double");
    EXPECT_EQ(types["bool"], "Boolean");
    EXPECT_EQ(sp_metric_value(dbirth, "int16"), -7) << "negative as negative";
    EXPECT_EQ(sp_metric_value(dbirth, "double"), -2.5);
    EXPECT_EQ(sp_metric_value(dbirth, "locked"), 42);
    EXPECT_TRUE(sp_metric_value(dbirth, "ghost").is_null());
    for (const auto& m : dbirth["metrics"]) {
        // A birth that went out before the node's first failed read (a slow session start)
        // has it null without a quality yet; once read, the quality says bad.
        if (m["name"] == "ghost" && m.contains("properties")) {
            EXPECT_EQ(m["properties"].value("Quality", json::object()).value("value", json()), 0) << m.dump();
        }
    }

    // DDATA: aliases only, no names, no datatypes; the counter alone changes (by exception);
    // its timestamp is the value's.
    const auto ddata = sp_on_topic(messages, kSpDdata);
    ASSERT_GE(ddata.size(), 300u);
    for (const auto* d : ddata) {
        const auto& raw = d->bytes;
        sparkplug::Payload p;
        ASSERT_TRUE(p.ParseFromString(raw));
        for (const auto& metric : p.metrics()) {
            EXPECT_FALSE(metric.has_name());
            EXPECT_FALSE(metric.has_datatype());
            EXPECT_TRUE(metric.has_alias());
            EXPECT_TRUE(metric.has_timestamp());
        }
        ASSERT_GE(d->decoded["metrics"].size(), 1u) << d->decoded.dump();
        for (const auto& metric : d->decoded["metrics"]) {
            EXPECT_EQ(metric["type"], "UInt32") << "only the counter, decoded with the birth's datatype";
        }
    }

    // seq: one more per message across the node's messages after NBIRTH, 255 wrapping to 0.
    uint64_t expected = 0;
    bool wrapped = false;
    for (const auto& m : messages) {
        if (m.topic == kSpNdeath) continue;
        ASSERT_TRUE(m.decoded.contains("seq")) << m.topic;
        EXPECT_EQ(m.decoded["seq"], std::to_string(expected)) << m.topic;
        if (expected == 255) wrapped = true;
        expected = (expected + 1) % 256;
    }
    EXPECT_TRUE(wrapped);
    expect_clean_stop(service);
}

TEST_F(SparkplugTest, BdSeqAcrossStopsKillsAndReconnects) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_topic_count(kSpDbirth, 1));
    // An orderly stop publishes NDEATH with the connection's bdSeq.
    expect_clean_stop(service);
    ASSERT_TRUE(wait_topic_count(kSpNdeath, 1, seconds(10)));
    // The next process goes on from the kept bdSeq; killed, the broker sends its will.
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_topic_count(kSpNbirth, 2));
    ASSERT_TRUE(wait_topic_count(kSpDbirth, 2));
    service.proc.signal(SIGKILL);
    ASSERT_TRUE(wait_topic_count(kSpNdeath, 2, seconds(10))) << "the will";
    // The broker goes away and comes back: the node reconnects with the next bdSeq.
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_topic_count(kSpNbirth, 3));
    broker.stop();
    ASSERT_TRUE(broker.start(broker.port()));
    // The node may be born again before the probe has subscribed anew: then a rebirth,
    // asked for until one comes, repeats that birth with the reconnection's bdSeq.
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (!wait_topic_count(kSpNbirth, 4, seconds(3)) && std::chrono::steady_clock::now() < until) {
        probe.publish(kSpNcmd, sp_command([](auto& m) {
                          m.set_name("Node Control/Rebirth");
                          m.set_datatype(spdt::Boolean);
                          m.set_boolean_value(true);
                      }), false, 1);
    }
    ASSERT_TRUE(wait_topic_count(kSpNbirth, 4, seconds(1))) << "a birth after the broker came back";
    expect_clean_stop(service);
    ASSERT_TRUE(wait_topic_count(kSpNdeath, 3, seconds(10)));

    const auto messages = sp_node_messages(probe);
    const auto births = sp_on_topic(messages, kSpNbirth);
    const auto deaths = sp_on_topic(messages, kSpNdeath);
    ASSERT_GE(births.size(), 4u);
    std::vector<std::string> death_seqs;
    for (const auto* d : deaths) death_seqs.push_back(sp_bdseq_of(*d));
    EXPECT_EQ(sp_bdseq_of(*births[0]), "0");
    EXPECT_EQ(sp_bdseq_of(*births[1]), "1") << "a restart goes on";
    EXPECT_EQ(sp_bdseq_of(*births[2]), "2");
    for (size_t i = 3; i < births.size(); ++i) EXPECT_EQ(sp_bdseq_of(*births[i]), "3") << "a reconnection takes the next";
    // 0: the orderly stop; 1: the will of the killed process; 3: the last orderly stop. A
    // broker that publishes the wills of its clients as it goes down adds 2.
    std::vector<std::string> expected = {"0", "1", "3"};
    if (death_seqs.size() == 4) expected = {"0", "1", "2", "3"};
    EXPECT_EQ(death_seqs, expected);
    for (const auto* d : deaths) {
        EXPECT_FALSE(d->decoded.contains("seq")) << "NDEATH carries no seq";
    }
}

TEST_F(SparkplugTest, WrapsBdSeqAfter255) {
    std::filesystem::create_directories(state_dir());
    std::ofstream(state_dir() + "/sparkplug-plant1-gw1.bdseq") << "255\n";
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_topic_count(kSpNbirth, 1));
    expect_clean_stop(service);
    const auto messages = sp_node_messages(probe);
    const auto births = sp_on_topic(messages, kSpNbirth);
    ASSERT_EQ(births.size(), 1u);
    EXPECT_EQ(sp_bdseq_of(*births[0]), "0") << births[0]->decoded.dump();
}

TEST_F(SparkplugTest, RebirthAndCommands) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_topic_count(kSpDbirth, 1));
    const auto first = sp_node_messages(probe);
    // Rebirth: NBIRTH again with the same bdSeq and seq 0, then every DBIRTH.
    ASSERT_TRUE(probe.publish(kSpNcmd, sp_command([](auto& m) {
                                  m.set_name("Node Control/Rebirth");
                                  m.set_datatype(spdt::Boolean);
                                  m.set_boolean_value(true);
                              }), false, 1));
    ASSERT_TRUE(wait_topic_count(kSpNbirth, 2));
    ASSERT_TRUE(wait_topic_count(kSpDbirth, 2));

    // DCMD by alias and by name; one the channel's conversion refuses; one read-only.
    const auto births = sp_on_topic(first, kSpDbirth);
    uint64_t int16_alias = 0;
    for (const auto& m : births[0]->decoded["metrics"]) {
        if (m["name"] == "int16") int16_alias = std::stoull(m["alias"].get<std::string>());
    }
    ASSERT_NE(int16_alias, 0u);
    ASSERT_TRUE(probe.publish(kSpDcmd, sp_command([&](auto& m) {
                                  m.set_alias(int16_alias);
                                  m.set_int_value(static_cast<uint32_t>(-300));
                              }), false, 1));
    bool written = false;
    for (int i = 0; i < 100 && !written; ++i) {
        written = ua.read_scalar<UA_Int16>(2, "Int16") == std::optional<UA_Int16>(-300);
        if (!written) std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(written) << "DCMD by alias, a negative Int16";
    ASSERT_TRUE(probe.publish(kSpDcmd, sp_command([](auto& m) {
                                  m.set_name("double");
                                  m.set_datatype(spdt::Double);
                                  m.set_double_value(6.25);
                              }), false, 1));
    written = false;
    for (int i = 0; i < 100 && !written; ++i) {
        written = ua.read_scalar<UA_Double>(2, "Double") == std::optional<UA_Double>(6.25);
        if (!written) std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(written) << "DCMD by name";
    ASSERT_TRUE(probe.publish(kSpDcmd, sp_command([](auto& m) {
                                  m.set_name("int16");
                                  m.set_datatype(spdt::String);
                                  m.set_string_value("lots");
                              }), false, 1));
    EXPECT_TRUE(service.wait_log("cannot write value: lots to parameter int16", seconds(20)));
    ASSERT_TRUE(probe.publish(kSpDcmd, sp_command([](auto& m) {
                                  m.set_name("nothing");
                                  m.set_int_value(1);
                              }), false, 1));
    EXPECT_TRUE(service.wait_log("metric nothing not known", seconds(20)));
    ASSERT_TRUE(probe.publish(kSpDcmd, sp_command([](auto& m) {
                                  m.set_name("locked");
                                  m.set_datatype(spdt::Int32);
                                  m.set_int_value(7);
                              }), false, 1));
    EXPECT_TRUE(service.wait_log("param locked is read only, value 7 not written", seconds(20)));
    EXPECT_EQ(ua.read_scalar<UA_Int32>(2, "ReadOnly"), std::optional<UA_Int32>(42));
    EXPECT_EQ(ua.read_scalar<UA_Int16>(2, "Int16"), std::optional<UA_Int16>(-300)) << "the refused one not written";
    // The written value comes back as DDATA of that metric.
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    while (!seen && std::chrono::steady_clock::now() < until) {
        for (const auto& m : probe.messages()) {
            sparkplug::Payload p;
            if (m.topic != kSpDdata || !p.ParseFromString(m.payload)) continue;
            for (const auto& metric : p.metrics()) {
                if (metric.alias() == int16_alias && metric.int_value() == static_cast<uint32_t>(-300)) seen = true;
            }
        }
        if (!seen) std::this_thread::sleep_for(milliseconds(100));
    }
    expect_clean_stop(service);

    const auto messages = sp_node_messages(probe);
    const auto nbirths = sp_on_topic(messages, kSpNbirth);
    ASSERT_EQ(nbirths.size(), 2u);
    EXPECT_EQ(sp_bdseq_of(*nbirths[1]), sp_bdseq_of(*nbirths[0])) << "a rebirth keeps bdSeq";
    EXPECT_EQ(nbirths[1]->decoded["seq"], "0");
    const auto dbirths = sp_on_topic(messages, kSpDbirth);
    ASSERT_GE(dbirths.size(), 2u);
    EXPECT_EQ(dbirths[1]->decoded["seq"], "1") << "DBIRTH right after its NBIRTH";
    seen = false;
    for (const auto& m : messages) {
        if (m.topic != kSpDdata) continue;
        for (const auto& metric : m.decoded["metrics"]) {
            if (metric["alias"] == std::to_string(int16_alias) && metric["value"] == -300) seen = true;
        }
    }
    EXPECT_TRUE(seen) << "the written -300 in DDATA";
}

TEST_F(SparkplugTest, DeviceDeathAndBirthAroundAServerRestart) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_topic_count(kSpDbirth, 1));
    ASSERT_TRUE(sim.restart());
    ASSERT_TRUE(wait_topic_count(kSpDdeath, 1));
    ASSERT_TRUE(wait_topic_count(kSpDbirth, 2));
    expect_clean_stop(service);
    const auto messages = sp_node_messages(probe);
    size_t death_at = 0, rebirth_at = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].topic == kSpDdeath && death_at == 0) death_at = i;
        if (messages[i].topic == kSpDbirth) rebirth_at = i;
    }
    ASSERT_GT(death_at, 0u);
    EXPECT_GT(rebirth_at, death_at);
    for (size_t i = death_at + 1; i < rebirth_at; ++i) {
        EXPECT_NE(messages[i].topic, kSpDdata) << "no data of a dead device";
    }
    EXPECT_TRUE(messages[death_at].decoded.contains("seq"));
    EXPECT_EQ(sp_metric_value(messages[rebirth_at].decoded, "int16"), -7) << "the current values";
    EXPECT_EQ(sp_on_topic(messages, kSpNbirth).size(), 1u) << "the node lives on";
}

TEST_F(SparkplugTest, PrimaryHost) {
    const std::string state = "spBv1.0/STATE/scada1";
    ASSERT_TRUE(start("scada1"));
    ASSERT_TRUE(service.wait_log("waiting for primary host scada1", seconds(20)));
    std::this_thread::sleep_for(seconds(2));
    EXPECT_EQ(sp_on_topic(sp_node_messages(probe), kSpNbirth).size(), 0u) << "no birth before the host is online";

    ASSERT_TRUE(probe.publish(state, R"({"online": true, "timestamp": 1000})", true, 1));
    ASSERT_TRUE(wait_topic_count(kSpNbirth, 1));
    ASSERT_TRUE(wait_topic_count(kSpDbirth, 1));
    // An offline STATE older than the last online one changes nothing.
    ASSERT_TRUE(probe.publish(state, R"({"online": false, "timestamp": 999})", true, 1));
    ASSERT_TRUE(service.wait_log("older than the last one", seconds(20)));
    // Offline: NDEATH, a new connection that waits again, births once online again.
    ASSERT_TRUE(probe.publish(state, R"({"online": false, "timestamp": 2000})", true, 1));
    ASSERT_TRUE(wait_topic_count(kSpNdeath, 1));
    ASSERT_TRUE(service.wait_count("waiting for primary host scada1", 2, seconds(20)));
    std::this_thread::sleep_for(seconds(1));
    EXPECT_EQ(sp_on_topic(sp_node_messages(probe), kSpNbirth).size(), 1u) << "no birth while the host is offline";
    ASSERT_TRUE(probe.publish(state, R"({"online": true, "timestamp": 3000})", true, 1));
    ASSERT_TRUE(wait_topic_count(kSpNbirth, 2));
    expect_clean_stop(service);

    const auto messages = sp_node_messages(probe);
    const auto births = sp_on_topic(messages, kSpNbirth);
    const auto deaths = sp_on_topic(messages, kSpNdeath);
    ASSERT_EQ(births.size(), 2u);
    ASSERT_GE(deaths.size(), 1u);
    EXPECT_EQ(sp_bdseq_of(*deaths[0]), sp_bdseq_of(*births[0]));
    EXPECT_EQ(std::stoi(sp_bdseq_of(*births[1])), std::stoi(sp_bdseq_of(*births[0])) + 1) << "a new connection";
}

// A broker outage under a value that changes every 50 ms: what changed while the node was
// offline comes after the next births as historical DDATA, oldest first, each change once,
// with its own time, up to the value the new DBIRTH carries. The node waits for its primary
// host after the outage, so the births come once a fresh probe listens.
TEST_F(SparkplugTest, HistoryOfABrokerOutage) {
    const std::string state = "spBv1.0/STATE/scada1";
    ASSERT_TRUE(start("scada1", (service.dir / "buffer").string()));
    ASSERT_TRUE(probe.publish(state, R"({"online": true, "timestamp": 1000})", true, 1));
    ASSERT_TRUE(wait_topic_count(kSpDdata, 20));
    broker.stop();
    std::this_thread::sleep_for(seconds(6));
    ASSERT_TRUE(broker.start(broker.port()));
    MqttProbe after;
    ASSERT_TRUE(after.connect(broker.port()));
    ASSERT_TRUE(after.subscribe("spBv1.0/#"));
    ASSERT_TRUE(service.wait_log("Sparkplug: edge node plant1/gw1 connected, bdSeq 1", seconds(30)));
    ASSERT_TRUE(after.publish(state, R"({"online": true, "timestamp": 2000})", true, 1));
    ASSERT_TRUE(after.wait_for_topic(kSpNbirth, seconds(30)));
    // The replay goes on beside live data; wait until it is through.
    ASSERT_TRUE(service.wait_log("Sparkplug: history replayed", seconds(30)));
    std::this_thread::sleep_for(seconds(1));
    expect_clean_stop(service);

    uint64_t live_before = 0;
    for (const auto& m : sp_node_messages(probe)) {
        if (m.topic != kSpDdata || m.decoded.value("seq", "") == "") continue;
        for (const auto& metric : m.decoded["metrics"]) {
            if (!metric.value("isHistorical", false)) {
                live_before = std::max<uint64_t>(live_before, std::stoull(metric["value"].get<std::string>()));
            }
        }
        if (m.topic == kSpNbirth) break;
    }
    const auto messages = sp_node_messages(after);
    json dbirth;
    std::vector<uint64_t> history;
    std::vector<uint64_t> history_times;
    for (const auto& m : messages) {
        if (m.topic == kSpDbirth && dbirth.is_null()) dbirth = m.decoded;
        if (m.topic != kSpDdata) continue;
        for (const auto& metric : m.decoded["metrics"]) {
            if (!metric.value("isHistorical", false)) continue;
            EXPECT_FALSE(dbirth.is_null()) << "history after the births";
            history.push_back(std::stoull(metric["value"].get<std::string>()));
            history_times.push_back(std::stoull(metric["timestamp"].get<std::string>()));
        }
    }
    ASSERT_FALSE(dbirth.is_null());
    ASSERT_GE(history.size(), 40u) << "six seconds of a value that changes every 50 ms";
    // Each value read once, in order. A change the port's reads did not see (a read late on
    // a loaded machine) is missing from live data too; the buffer itself loses nothing, so
    // the history covers at least nine in ten of the counter's steps.
    for (size_t k = 1; k < history.size(); ++k) {
        EXPECT_GT(history[k], history[k - 1]) << "each value once, in order, at " << k;
        EXPECT_GE(history_times[k], history_times[k - 1]);
    }
    EXPECT_GE(10 * history.size(), 9 * (history.back() - history.front() + 1)) << "history with holes";
    EXPECT_GT(live_before, 0u);
    EXPECT_LE(history.front(), live_before + 5) << "history starts where live data stopped";
    const uint64_t born = std::stoull(sp_metric_value(dbirth, "counter").get<std::string>());
    EXPECT_EQ(history.back(), born) << "and reaches the value of the new birth";
}

// An active/standby pair as one edge node: only the active member has the Sparkplug
// session; the standby watches its NBIRTH and, once the active member is killed, takes over
// with a bdSeq above the old one, so the old member's NDEATH (its will) does not match the
// new birth.
TEST_F(SparkplugTest, PairTakesOverWithItsOwnBdSeq) {
    Service a, b;
    ASSERT_TRUE(probe.subscribe("/uaferry/#"));
    const json channels = json::array({{{"name", "int16"}, {"value_type", "INT16"}, {"node_id", "Int16"}}});
    for (auto [member, name, priority] : {std::tuple{&a, "gw-a", 1}, std::tuple{&b, "gw-b", 2}}) {
        member->write_config(service_document(
            broker.port(), json::array({sim_port_json("sim", sim.port(), 1, "plc", {2}, channels)}), false,
            {{"instance", name},
             {"status", json::object()},
             {"payload", "sparkplug"},
             {"sparkplug", {{"group", "plant1"}, {"edge_node", "line1"}, {"state_dir", (member->dir / "state").string()}}},
             {"redundancy", {{"group", "line-1"}, {"priority", priority}}}}));
    }
    const std::string nbirth = kSpNode + "NBIRTH/line1";
    const std::string ndeath = kSpNode + "NDEATH/line1";
    const auto role_is = [&](const std::string& instance, const std::string& role) {
        const auto until = std::chrono::steady_clock::now() + seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (probe.last("/uaferry/" + instance + "/role") == role) return true;
            std::this_thread::sleep_for(milliseconds(100));
        }
        return false;
    };
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(role_is("gw-a", "active"));
    ASSERT_TRUE(wait_topic_count(nbirth, 1));
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(role_is("gw-b", "standby"));
    ASSERT_TRUE(b.wait_log("the active member's node has bdSeq 0", seconds(30)));
    EXPECT_EQ(b.count("Sparkplug: edge node plant1/line1 connected"), 0u) << "no session on the standby";

    a.proc.signal(SIGKILL);
    ASSERT_TRUE(role_is("gw-b", "active"));
    // gw-a's birth, its rebirth for the standby that listens, gw-b's birth.
    ASSERT_TRUE(wait_topic_count(nbirth, 3));
    ASSERT_TRUE(wait_topic_count(ndeath, 1, seconds(120))) << "the killed member's will";
    const auto status = b.terminate(seconds(30));
    EXPECT_EQ(status, std::optional<int>(0));

    const auto messages = sp_node_messages(probe);
    const auto births = sp_on_topic(messages, nbirth);
    const auto deaths = sp_on_topic(messages, ndeath);
    ASSERT_EQ(births.size(), 3u);
    ASSERT_GE(deaths.size(), 1u);
    EXPECT_EQ(sp_bdseq_of(*births[0]), "0") << "gw-a";
    EXPECT_EQ(sp_bdseq_of(*births[1]), "0") << "gw-a's rebirth";
    EXPECT_EQ(sp_bdseq_of(*deaths[0]), "0") << "gw-a's will";
    EXPECT_EQ(sp_bdseq_of(*births[2]), "1") << "gw-b: above gw-a's";
}

}  // namespace
}  // namespace tarn::test
