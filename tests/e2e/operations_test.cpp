// End-to-end operations of the real binary: several instances on one broker, the status
// topics and their counters, a rewritten file taking effect, and the -t and -V options.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/client_id.h"
#include "config/status_config.h"
#include "e2e/service_fixture.h"
#include "service/versions.h"

namespace tarn::test {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

// Payloads received on `topic`, in arrival order.
std::vector<std::string> payloads(const MqttProbe& probe, const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& m : probe.messages()) {
        if (m.topic == topic) out.push_back(m.payload);
    }
    return out;
}

// Waits (bounded) until the last payload received on `topic` is `payload`.
bool wait_last(const MqttProbe& probe, const std::string& topic, const std::string& payload,
               std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            const auto all = payloads(probe, topic);
            return !all.empty() && all.back() == payload;
        },
        timeout, 50ms);
}

bool is_value_topic(const std::string& topic) {
    return topic.rfind("/devices/", 0) == 0 &&
           (topic.size() < 3 || topic.compare(topic.size() - 3, 3, "/on") != 0);
}

void dump_on_failure(const Service& service, const char* title = "service") {
    if (::testing::Test::HasFailure()) ADD_FAILURE() << title << " log:\n" << service.log().substr(0, 30000);
}

const json kTwoChannels = json::parse(R"([
    {"name": "int32", "value_type": "INT32", "node_id": "Int32"},
    {"name": "text", "value_type": "STRING", "node_id": "Text"}])");

// ---- Two instances on one broker ------------------------------------------------------

// Two services with their own instance names, servers and devices share one broker for a
// minute: no link is lost or refused on either side, and commands reach only the service
// whose device they name.
TEST(TwoInstances, KeepTheirLinksForAMinuteAndEachWritesOnlyItsOwnCommands) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    struct Side {
        const char* instance;
        const char* cname;
        SimServer sim;
        UaProbe ua;
        Service service;
    };
    Side sides[2] = {{"line-a", "alpha", {}, {}, {}}, {"line-b", "beta", {}, {}, {}}};
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker.port()));
    ASSERT_TRUE(probe.subscribe("/devices/#"));
    ASSERT_TRUE(probe.subscribe("/uaferry/#"));
    for (auto& s : sides) {
        ASSERT_TRUE(s.sim.start());
        ASSERT_TRUE(s.ua.connect(s.sim.endpoint()));
        s.service.write_config(service_document(
            broker.port(), json::array({sim_port_json("line", s.sim.port(), 1, s.cname, {2}, kTwoChannels)}), true,
            {{"instance", s.instance}, {"status", json::object()}}));
        ASSERT_TRUE(s.service.start());
    }
    for (auto& s : sides) {
        SCOPED_TRACE(s.instance);
        const std::string instance = s.instance;
        EXPECT_TRUE(probe.wait_for_topic(std::string("/devices/") + s.cname + "_2/controls/int32", 30s));
        EXPECT_TRUE(wait_last(probe, "/uaferry/" + instance + "/online", "1", 10s));
        EXPECT_TRUE(s.service.wait_log("MqttSub: started (" + instance + "_opc_1)", 10s)) << s.service.log();
        EXPECT_TRUE(s.service.wait_log("MqttSub: connected OK", 10s));
        // The broker names the clients by the ids the instance gave them.
        EXPECT_TRUE(eventually([&] { return broker.log().find(" as " + instance + "_pub ") != std::string::npos; }, 5s))
            << broker.log();
        EXPECT_TRUE(
            eventually([&] { return broker.log().find(" as " + instance + "_opc_1 ") != std::string::npos; }, 5s))
            << broker.log();
    }

    // A minute of traffic: every 10 s one command for each side, each landing on its own
    // server only.
    const auto until = steady_clock::now() + 60s;
    int round = 0;
    while (steady_clock::now() < until && round < 12 && !::testing::Test::HasFailure()) {
        ++round;
        for (int i = 0; i < 2; ++i) {
            Side& own = sides[i];
            Side& other = sides[1 - i];
            const int32_t value = 1000 * (i + 1) + round;
            ASSERT_TRUE(probe.publish(std::string("/devices/") + own.cname + "_2/controls/int32/on",
                                      std::to_string(value)));
            EXPECT_TRUE(eventually([&] { return own.ua.read_scalar<int32_t>(2, "Int32") == value; }, 10s))
                << own.instance << " did not write " << value;
            EXPECT_NE(other.ua.read_scalar<int32_t>(2, "Int32"), value) << other.instance << " wrote " << value;
        }
        std::this_thread::sleep_for(std::min<steady_clock::duration>(10s, until - steady_clock::now()));
    }
    EXPECT_GE(round, 6);

    for (auto& s : sides) {
        SCOPED_TRACE(s.instance);
        const Side& other = &s == &sides[0] ? sides[1] : sides[0];
        EXPECT_EQ(s.service.count("process_queue received msg with topic: /devices/" + std::string(s.cname)),
                  static_cast<size_t>(round));
        EXPECT_EQ(s.service.count(std::string("/devices/") + other.cname), 0u) << "a command of the other side arrived";
        for (const char* bad : {"Reconnecting", "disconnected", "refused the client id", "MqttSub: connect err",
                                "the link to the broker is down", "Error: connecting to MQTT broker failed"}) {
            EXPECT_EQ(s.service.count(bad), 0u) << bad;
        }
        EXPECT_EQ(s.service.count("MqttSub: connected OK"), 1u);
        EXPECT_EQ(payloads(probe, "/uaferry/" + std::string(s.instance) + "/online"), std::vector<std::string>{"1"});
    }
    // mosquitto logs a client id taken over by a second connection.
    EXPECT_EQ(broker.log().find("already connected"), std::string::npos) << broker.log();
    for (auto& s : sides) dump_on_failure(s.service, s.instance);
}

// Two services without an instance, their files in two folders, each with its own server
// and devices, share one broker: their clients get ids of their own (host and file), so
// neither pushes the other off, and each writes every one of ten commands sent to it once.
TEST(TwoInstances, WithoutAnInstanceTwoFilesStillGetTheirOwnIds) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    struct Side {
        const char* cname;
        SimServer sim;
        UaProbe ua;
        Service service;
        size_t written = 0;
    };
    Side sides[2] = {{"alpha", {}, {}, {}}, {"beta", {}, {}, {}}};
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker.port()));
    for (auto& s : sides) {
        ASSERT_TRUE(s.sim.start());
        ASSERT_TRUE(s.ua.connect(s.sim.endpoint()));
        s.service.write_config(service_document(
            broker.port(), json::array({sim_port_json("line", s.sim.port(), 1, s.cname, {2}, kTwoChannels)})));
        ASSERT_TRUE(s.service.start());
    }
    for (auto& s : sides) {
        SCOPED_TRACE(s.cname);
        ASSERT_TRUE(s.service.wait_log("MqttSub: connected OK", 20s)) << s.service.log();
        const std::string prefix = local_client_id_prefix("", s.service.config_path.string());
        EXPECT_TRUE(s.service.wait_log("MqttSub: started (" + prefix + "_opc_1)", 5s)) << s.service.log();
        EXPECT_TRUE(eventually([&] { return broker.log().find(" as " + prefix + "_opc_1 ") != std::string::npos; }, 5s))
            << broker.log();
    }

    // Each command is sent once; a subscriber pushed off the broker at that moment misses it.
    for (int round = 1; round <= 10; ++round) {
        for (int i = 0; i < 2; ++i) {
            Side& own = sides[i];
            const int32_t value = 2000 * (i + 1) + round;
            ASSERT_TRUE(probe.publish(std::string("/devices/") + own.cname + "_2/controls/int32/on",
                                      std::to_string(value)));
            own.written += eventually([&] { return own.ua.read_scalar<int32_t>(2, "Int32") == value; }, 3s);
        }
        std::this_thread::sleep_for(300ms);
    }
    for (auto& s : sides) {
        SCOPED_TRACE(s.cname);
        EXPECT_EQ(s.written, 10u);
        EXPECT_EQ(s.service.count("another client may use the same client id"), 0u);
    }
    EXPECT_EQ(broker.log().find("already connected"), std::string::npos) << broker.log();
    for (auto& s : sides) dump_on_failure(s.service, s.cname);
}

// A refused client id ("identifier rejected") cannot be provoked with this mosquitto: it
// accepts any non-empty id from MQTT 3.1.1 clients, the service never sends an empty one,
// and clientid_prefixes answers "not authorised" instead. The line is left untested here.

// ---- Status topics -------------------------------------------------------------------

// A service with instance "cell-7", status topics under the default prefix and one port
// named "hall/7" (topic level "hall_7").
class StatusTopics : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(sim.start());
        ASSERT_TRUE(probe.connect(broker.port()));
        ASSERT_TRUE(probe.subscribe(prefix + "/#"));
        ASSERT_TRUE(probe.subscribe("/devices/#"));
    }
    void TearDown() override { dump_on_failure(service); }

    void start(const json& channels = kTwoChannels, int poll_interval = 1, const std::string& port = "hall/7") {
        service.write_config(service_document(
            broker.port(), json::array({sim_port_json(port, sim.port(), poll_interval, "plc", {2}, channels)}),
            true, {{"instance", "cell-7"}, {"status", json::object()}}));
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(wait_last(probe, online, "1", 30s)) << "online never went 1";
        ASSERT_TRUE(wait_last(probe, prefix + "/ports/" + topic_level(port) + "/connected", "1", 30s))
            << "the port never showed connected";
    }

    const std::string prefix = "/uaferry/cell-7";
    const std::string online = prefix + "/online";
    const std::string connected = prefix + "/ports/hall_7/connected";
    Broker broker;
    SimServer sim;
    MqttProbe probe;
    Service service;
};

TEST_F(StatusTopics, OnlineIsOneWhileRunningAndZeroAfterSigterm) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(expect_clean_stop(service));
    EXPECT_TRUE(wait_last(probe, online, "0", 10s)) << "online stayed 1 after an orderly stop";
    EXPECT_TRUE(wait_last(probe, connected, "0", 10s)) << "the port stayed connected after an orderly stop";
    EXPECT_EQ(payloads(probe, online), (std::vector<std::string>{"1", "0"}));

    // What a consumer that comes later finds: retained zeros at QoS 1.
    MqttProbe later;
    ASSERT_TRUE(later.connect(broker.port()));
    ASSERT_TRUE(later.subscribe(prefix + "/#"));
    for (const auto& topic : {online, connected}) {
        auto m = later.wait_for_topic(topic, 5s);
        ASSERT_TRUE(m) << topic;
        EXPECT_EQ(m->payload, "0") << topic;
        EXPECT_TRUE(m->retain) << topic;
        EXPECT_EQ(m->qos, 1) << topic;
    }
}

TEST_F(StatusTopics, OnlineGoesToZeroThroughTheLastWillAfterSigkill) {
    ASSERT_NO_FATAL_FAILURE(start());
    service.proc.signal(SIGKILL);
    const auto status = service.proc.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGKILL);
    // The broker sees the socket close without a disconnection and publishes the will.
    EXPECT_TRUE(wait_last(probe, online, "0", 10s)) << "no last will";
    EXPECT_EQ(payloads(probe, online), (std::vector<std::string>{"1", "0"}));

    MqttProbe later;
    ASSERT_TRUE(later.connect(broker.port()));
    ASSERT_TRUE(later.subscribe(online));
    auto m = later.wait_for_topic(online, 5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "0");
    EXPECT_TRUE(m->retain);
    EXPECT_EQ(m->qos, 1);
}

// After a SIGKILL the port topics still say "1" (no will covers them); the next start, with
// the port renamed, clears the old port's topic and starts the new one at "0".
TEST_F(StatusTopics, ARestartClearsARenamedPortAndStartsTheNewOneAtZero) {
    ASSERT_NO_FATAL_FAILURE(start());
    service.proc.signal(SIGKILL);
    ASSERT_TRUE(service.proc.wait_exit(10s));
    EXPECT_EQ(payloads(probe, connected).back(), "1");
    ASSERT_NO_FATAL_FAILURE(start(kTwoChannels, 1, "hall/8"));
    EXPECT_TRUE(wait_last(probe, connected, "", 10s)) << "the old port's topic was not cleared";
    const auto states = payloads(probe, prefix + "/ports/hall_8/connected");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "0");
    EXPECT_EQ(states.back(), "1");
    // What a consumer that comes later finds: the new port only.
    MqttProbe later;
    ASSERT_TRUE(later.connect(broker.port()));
    ASSERT_TRUE(later.subscribe(prefix + "/ports/#"));
    EXPECT_TRUE(later.wait_for_topic(prefix + "/ports/hall_8/connected", 5s));
    std::this_thread::sleep_for(1s);
    for (const auto& m : later.messages()) EXPECT_EQ(m.topic, prefix + "/ports/hall_8/connected");
}

TEST_F(StatusTopics, PortConnectedFollowsItsServerDownAndUp) {
    ASSERT_NO_FATAL_FAILURE(start());
    sim.signal(SIGKILL);
    EXPECT_TRUE(wait_last(probe, connected, "0", 20s)) << "the port still shows connected with its server gone";
    ASSERT_TRUE(sim.restart());
    EXPECT_TRUE(wait_last(probe, connected, "1", 30s)) << "the port did not show connected again";
    // The publisher may announce the port before its session is up: a leading "0" is fine.
    auto states = payloads(probe, connected);
    while (!states.empty() && states.front() == "0") states.erase(states.begin());
    EXPECT_EQ(states, (std::vector<std::string>{"1", "0", "1"})) << "seen: " << ::testing::PrintToString(payloads(probe, connected));
    // The publisher's own state never changed.
    EXPECT_EQ(payloads(probe, online), std::vector<std::string>{"1"});
    // The counters say the same once the next report is out.
    EXPECT_TRUE(eventually(
        [&] {
            const auto reports = payloads(probe, prefix + "/stats");
            if (reports.empty()) return false;
            json last = json::parse(reports.back(), nullptr, false);
            return last.is_object() && last.value("opc_reconnects", 0) >= 1 && last["ports"]["hall_7"].is_object() &&
                   last["ports"]["hall_7"].value("connected", false);
        },
        25s))
        << "no report with the reconnection";
}

// Every report counts exactly the values a subscriber received before it, and the
// command counters match the commands sent, outcome by outcome.
TEST_F(StatusTopics, StatsCountersMatchWhatASubscriberCounted) {
    json channels = kTwoChannels;
    channels.push_back({{"name", "locked"}, {"value_type", "INT32"}, {"node_id", "ReadOnly"}, {"read_only", true}});
    // The server holds an Int32 there and refuses an Int16 write.
    channels.push_back({{"name", "narrow"}, {"value_type", "INT16"}, {"node_id", "Int32"}});
    channels.push_back({{"name", "ghost"}, {"value_type", "INT32"}, {"node_id", "No.Such.Node"}});
    ASSERT_NO_FATAL_FAILURE(start(channels));
    ASSERT_TRUE(service.wait_log("MqttSub: connected OK", 10s));

    struct Command {
        const char* topic_name;
        const char* payload;
    };
    const Command commands[] = {
        {"int32", "101"},   {"int32", "102"}, {"int32", "103"},  // written
        {"nosuch", "1"},    {"other", "2"},                      // refused: no such channel
        {"locked", "5"},                                         // refused: read-only
        {"int32", "abc"},                                        // refused: does not convert
        {"narrow", "7"},                                         // failed: the server refuses the type
    };
    for (const auto& c : commands) {
        ASSERT_TRUE(probe.publish(std::string("/devices/plc_2/controls/") + c.topic_name + "/on", c.payload));
    }
    ASSERT_TRUE(service.wait_count("OpcClient::process_queue received msg", std::size(commands), 15s));

    std::optional<json> report;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& text : payloads(probe, prefix + "/stats")) {
                json r = json::parse(text, nullptr, false);
                if (r.is_object() && r.value("commands_received", 0u) == std::size(commands)) report = r;
            }
            return report.has_value();
        },
        30s))
        << "no report with every command";
    EXPECT_EQ((*report)["commands_written"], 3);
    EXPECT_EQ((*report)["commands_refused"], 4);
    EXPECT_EQ((*report)["commands_failed"], 1);
    EXPECT_EQ((*report)["values_dropped"], 0);
    EXPECT_EQ((*report)["mqtt_reconnects"], 0);
    EXPECT_EQ((*report)["opc_reconnects"], 0);
    EXPECT_GE((*report)["read_errors"].get<uint64_t>(), 1u) << "the ghost channel fails every pass";
    const json& port = (*report)["ports"]["hall_7"];
    ASSERT_TRUE(port.is_object()) << report->dump();
    EXPECT_EQ(port["connected"], true);
    // The one port's counters against the totals: the report reads the port's first, so a
    // pass running meanwhile may have counted a few more values (at most one pass) in the
    // totals by the time they are read.
    for (const char* counter : {"values_read", "read_errors"}) {
        const auto of_port = port[counter].get<uint64_t>();
        const auto total = (*report)[counter].get<uint64_t>();
        EXPECT_LE(of_port, total) << counter;
        EXPECT_LE(total, of_port + channels.size()) << counter;
    }

    // values_published of every report against the values received before it.
    size_t values = 0, reports = 0;
    for (const auto& m : probe.messages()) {
        if (is_value_topic(m.topic)) ++values;
        if (m.topic != prefix + "/stats") continue;
        const json r = json::parse(m.payload, nullptr, false);
        ASSERT_TRUE(r.is_object()) << m.payload;
        ++reports;
        EXPECT_EQ(r["values_published"].get<uint64_t>(), values) << "report " << reports << ": " << m.payload;
        EXPECT_LE(r["values_published"].get<uint64_t>(), r["values_read"].get<uint64_t>());
        for (const char* key : {"uptime_s", "values_read", "values_published", "values_dropped", "read_errors",
                                "commands_received", "commands_written", "commands_refused", "commands_failed",
                                "opc_reconnects", "mqtt_reconnects", "ports"}) {
            EXPECT_TRUE(r.contains(key)) << key;
        }
    }
    EXPECT_GE(reports, 2u);
    EXPECT_GT(values, 0u);
}

// ---- A rewritten file -----------------------------------------------------------------

TEST(Reload, ANewChannelFlowsWithinSecondsOfTheWrite) {
    PlantPeers peers;
    ASSERT_TRUE(peers.start());
    Broker& broker = peers.broker;
    SimServer& sim = peers.sim;
    MqttProbe& probe = peers.probe;
    Service service;
    service.write_config(plant_config(broker.port(), sim.port(), 1));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(probe.wait_for_topic("/devices/plc_2/controls/int16", 30s));

    const auto written = steady_clock::now();
    service.write_config(plant_config(broker.port(), sim.port(), 1,
                                      R"(, {"name": "extra", "value_type": "UINT16", "node_id": "UInt16"})"));
    auto extra = probe.wait_for_topic("/devices/plc_3/controls/extra", 30s);
    ASSERT_TRUE(extra) << service.log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(extra->at - written);
    EXPECT_EQ(extra->payload, "65535");
    // The watcher notices at once, the workers end within a second or two, then the 2 s
    // start delay: far below the old 30 s watcher period plus a 20 s stop-wait period; the
    // margin holds on a loaded machine.
    EXPECT_LT(took, 25s) << "the new channel took " << took.count() << " ms";
    RecordProperty("new_channel_after_ms", static_cast<int>(took.count()));
    std::printf("the new channel flowed %lld ms after the write\n", static_cast<long long>(took.count()));
    EXPECT_EQ(service.count("Config file updated!!!"), 1u);
    EXPECT_EQ(service.count("Stoping threads"), 0u);
    dump_on_failure(service);
}

// ---- -t and -V -----------------------------------------------------------------------

// `uaferry -t` on the real binary: the report on standard output, nothing on standard
// error, no log file (not even its folder), and no connection to the broker or the server
// the file names, although both ports listen.
TEST(CheckOption, ReportsOnStandardOutputOnlyAndConnectsNowhere) {
    struct Case {
        const char* title;
        bool faulty;
        int status;
        const char* last_line;
    };
    const Case cases[] = {
        {"good file", false, 0, "0 errors, 0 warnings"},
        {"file with a dropped channel", true, 1, "1 errors, 0 warnings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        AttemptRecorder broker_side, server_side;
        ASSERT_NE(broker_side.port(), 0);
        ASSERT_NE(server_side.port(), 0);
        json channels = kTwoChannels;
        if (c.faulty) channels.push_back({{"name", "flow"}, {"value_type", "FLOAT"}});  // no node_id
        TempDir dir;
        const auto config = dir.write(
            "uaferry.json",
            service_document(broker_side.port(),
                             json::array({sim_port_json("line", server_side.port(), 1, "plc", {2}, channels)})));
        const auto log = dir / "log" / "uaferry.log";
        ChildProcess proc;
        ASSERT_TRUE(proc.start({UAFERRY_BIN, "-t", "-c", config.string(), "-l", log.string()}, dir / "stdout.txt",
                               dir / "stderr.txt"));
        const auto status = proc.wait_exit(20s);
        ASSERT_TRUE(status) << "the check did not end";
        EXPECT_EQ(*status, c.status);
        const std::string out = proc.output();
        EXPECT_NE(out.find("\n/devices/plc_2/controls/int32\n/devices/plc_2/controls/int32/on\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("\n" + std::string(c.last_line) + "\n"), std::string::npos) << out;
        if (c.faulty) {
            EXPECT_NE(out.find("\nerror: OpcParam::fill missed mandatory attr node_id\n"), std::string::npos) << out;
        }
        EXPECT_EQ(read_file(dir / "stderr.txt"), "");
        EXPECT_FALSE(std::filesystem::exists(log.parent_path())) << "the check made the log folder";
        // Give a late connection attempt the chance to be seen.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(broker_side.attempts().size(), 0u) << "the check connected to the broker";
        EXPECT_EQ(server_side.attempts().size(), 0u) << "the check connected to the server";
    }
}

TEST(VersionOption, PrintsTheVersionLineThatAlsoOpensTheLog) {
    TempDir dir;
    ChildProcess version;
    ASSERT_TRUE(version.start({UAFERRY_BIN, "-V"}, dir / "version.txt"));
    const auto status = version.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string line = version.output();
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(uaferry \d+\.\d+\.\d+ \(open62541 1\.4\.\d+, libmosquitto 2\.\d+\.\d+\)\n)")))
        << line;
    EXPECT_EQ(line, version_line() + "\n");

    // The service's own first log line carries the same text; with no file to read it
    // waits, which is long enough to look.
    Service service;
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.wait_log("ConfigBase::load_json file not found! Waiting...", 10s));
    const auto lines = service.log_lines();
    ASSERT_FALSE(lines.empty());
    const std::string tail = "] [info] " + line.substr(0, line.size() - 1);
    EXPECT_TRUE(lines.front().size() >= tail.size() &&
                lines.front().compare(lines.front().size() - tail.size(), tail.size(), tail) == 0)
        << lines.front();
    expect_clean_stop(service);
}

}  // namespace
}  // namespace tarn::test
