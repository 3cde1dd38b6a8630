// Events and alarms end to end: the real service between mosquitto and an OPC UA server
// that raises events. Plain events come from the simulation server (--events, raised by
// writing Events.Raise); real alarm conditions from a node-opcua server (AlarmPeer) whose
// exclusive limit alarm follows the level a test writes.
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"
#include "support/alarm_peer.h"
#include "support/exposition.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every message received on `topic`, parsed, in arrival order.
std::vector<json> events_on(const MqttProbe& probe, const std::string& topic) {
    std::vector<json> list;
    for (const auto& m : probe.messages()) {
        if (m.topic == topic) list.push_back(json::parse(m.payload, nullptr, false));
    }
    return list;
}

// The port "plant" on `endpoint_port` with one Int32 channel of the simulation server
// (or the tank's level) and `events`.
json events_port(int endpoint_port, const json& events, bool tank = false) {
    json port = sim_port_json("plant", endpoint_port, 1, "plc", {tank ? 1 : 2},
                              json::array({{{"name", "v"},
                                            {"value_type", tank ? "DOUBLE" : "INT32"},
                                            {"node_id", tank ? "Tank.Level" : "Int32"}}}));
    port["connection"]["events"] = events;
    return port;
}

// The counters of the service's metrics endpoint (its address from the log), by name.
std::map<std::string, double> events_metrics(const Service& service) {
    std::smatch m;
    const std::string log = service.log();
    static const std::regex line(R"(Metrics: serving /metrics and /health on http://([0-9.]+:[0-9]+))");
    if (!std::regex_search(log, m, line)) return {};
    TempDir dir;
    ChildProcess curl;
    if (!curl.start({"/usr/bin/curl", "-s", "--max-time", "10", "http://" + m[1].str() + "/metrics"}, dir / "body")) {
        return {};
    }
    curl.wait_exit(20s);
    return exposition_samples(curl.output());
}

// ---- Plain events from the simulation server --------------------------------------------

class SimEvents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(sim.start({"--events"}));
        ASSERT_TRUE(probe.connect(broker.port()));
        ASSERT_TRUE(probe.subscribe("/events/#"));
        ASSERT_TRUE(probe.subscribe("/ev/#"));
        ASSERT_TRUE(ua.connect(sim.endpoint()));
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "service log (head):\n" << service.log().substr(0, 20000);
    }
    void raise(const json& event) {
        ASSERT_EQ(ua.write_scalar<std::string>(1, "Events.Raise", event.dump()), UA_STATUSCODE_GOOD);
    }

    Broker broker;
    SimServer sim;
    MqttProbe probe;
    UaProbe ua;
    Service service;
};

TEST_F(SimEvents, EveryFieldIsPublishedAndTypeAndSeverityFiltersApply) {
    const json events = json::array({
        {{"name", "all"}, {"fields", {"1:Pressure", "Severity"}}},
        {{"name", "sim"}, {"types", {"ns=1;s=SimEventType"}}, {"min_severity", 300}, {"topic", "/ev/sim"}},
        {{"name", "broken"}, {"node", "x=1"}},
        {{"name", "base"}, {"types", {"i=2041"}}, {"fields", {"2:"}}},
    });
    service.write_config(service_document(broker.port(), json::array({events_port(sim.port(), events)}), true,
                                          {{"metrics", {{"listen", "127.0.0.1:0"}}}}));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.wait_log("EventWatch: port plant: events sim from i=2253 on /ev/sim", 20s));
    EXPECT_TRUE(service.wait_log("events entry 3 dropped: node x=1", 1s));
    EXPECT_TRUE(service.wait_log("events entry 4 dropped: field \"2:\"", 1s));
    // Without conditions the lists are empty from the start.
    ASSERT_TRUE(probe.wait_for_topic("/ev/sim/active", 10s));
    EXPECT_EQ(probe.last("/events/plant/all/active"), "[]");

    raise({{"severity", 400}, {"message", "hot"}, {"source", "Pump1"}, {"pressure", 3.5}});
    raise({{"type", "base"}, {"severity", 700}, {"message", "plain"}});
    raise({{"severity", 100}, {"message", "low"}, {"pressure", -1}});
    ASSERT_TRUE(eventually([&] { return events_on(probe, "/events/plant/all").size() >= 3; }, 10s, 20ms));

    // Which events each subscription publishes, by message, in order.
    struct Expect {
        const char* topic;
        std::vector<std::string> messages;
    };
    const Expect expected[] = {
        {"/events/plant/all", {"hot", "plain", "low"}},
        {"/ev/sim", {"hot"}},  // SimEventType only, severity 300 and above
    };
    for (const auto& e : expected) {
        std::vector<std::string> got;
        for (const auto& m : events_on(probe, e.topic)) got.push_back(m.value("message", "?"));
        EXPECT_EQ(got, e.messages) << e.topic;
    }

    const json hot = events_on(probe, "/events/plant/all")[0];
    // Keys in the documented order, the extra fields last under their paths.
    std::string raw;
    for (const auto& m : probe.messages()) {
        if (m.topic == "/events/plant/all" && raw.empty()) raw = m.payload;
    }
    size_t at = 0;
    for (const char* key : {"time", "receive_time", "event_id", "event_type", "source", "source_node", "severity",
                            "message", "1:Pressure", "Severity"}) {
        const size_t found = raw.find(std::string("\"") + key + "\":", at);
        EXPECT_NE(found, std::string::npos) << key << " in " << raw;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(hot["event_type"], "ns=1;s=SimEventType");
    EXPECT_EQ(hot["source"], "Pump1");
    EXPECT_EQ(hot["source_node"], "i=2253");
    EXPECT_EQ(hot["severity"], 400);
    EXPECT_EQ(hot["Severity"], 400);
    EXPECT_EQ(hot["1:Pressure"], 3.5);
    EXPECT_TRUE(hot["time"].is_string() && hot["time"].get<std::string>().size() == 24) << hot;
    EXPECT_TRUE(hot["receive_time"].is_string()) << hot;
    EXPECT_TRUE(hot["event_id"].is_string() && !hot["event_id"].get<std::string>().empty()) << hot;
    EXPECT_FALSE(hot.contains("condition_id")) << "a plain event is no condition";
    const json plain = events_on(probe, "/events/plant/all")[1];
    EXPECT_EQ(plain["event_type"], "i=2041");
    EXPECT_TRUE(plain["1:Pressure"].is_null()) << "BaseEventType has no Pressure";
    // Events are never retained; a plain event changes no alarm list.
    for (const auto& m : probe.messages()) {
        if (m.topic == "/events/plant/all") {
            EXPECT_FALSE(m.retain);
        }
    }
    EXPECT_EQ(probe.last("/events/plant/all/active"), "[]");
    EXPECT_EQ(service.log().find("EventWatch: port plant: events base from"), std::string::npos)
        << "the fourth entry was dropped";

    // Received: 3 by "all", "hot" and "low" by "sim" (its severity filter is the bridge's).
    // Published: those 4 events and the two lists.
    std::map<std::string, double> counters;
    ASSERT_TRUE(eventually(
        [&] {
            counters = events_metrics(service);
            return counters["uaferry_events_published_total"] >= 6;
        },
        20s, 100ms));
    EXPECT_EQ(counters["uaferry_events_received_total"], 5);
    EXPECT_EQ(counters["uaferry_events_published_total"], 6);
}

TEST_F(SimEvents, ANotifierTheServerRefusesIsSaidAndTheValuesGoOn) {
    const json events = json::array({{{"name", "ghost"}, {"node", "ns=2;s=No.Such.Object"}}});
    service.write_config(service_document(broker.port(), json::array({events_port(sim.port(), events)})));
    ASSERT_TRUE(probe.subscribe("/devices/#"));
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(service.wait_log("EventWatch: port plant: events ghost: the server refused to watch", 20s));
    EXPECT_TRUE(probe.wait_for_topic("/devices/plc_2/controls/v", 10s));
}

// uaferry with `flag` (-t or -T) on `file`: its exit status, its output in `output`.
int events_check(const TempDir& dir, const std::string& flag, const std::filesystem::path& file, std::string& output) {
    ChildProcess proc;
    const auto out = dir / ("events_check" + flag + ".out");
    if (!proc.start({UAFERRY_BIN, flag, "-c", file.string()}, out)) return -1;
    const int status = proc.wait_exit(60s).value_or(-1);
    output = read_file(out);
    return status;
}

// uaferry-browse --events writes the Server object's entry; -t prints it with its topics,
// -T finds the notifier and the types on the server, and says which it does not find.
TEST_F(SimEvents, BrowseWritesTheEntryAndTheChecksLookAtIt) {
    TempDir dir;
    const auto written = dir / "browsed.json";
    ChildProcess browse;
    ASSERT_TRUE(browse.start({UAFERRY_BROWSE_BIN, "-o", written.string(), "--events", "--ns", "2",
                              sim.endpoint()},
                             dir / "browse.out"));
    ASSERT_EQ(browse.wait_exit(60s).value_or(-1), 0) << browse.output();
    json file = json::parse(read_file(written), nullptr, false);
    ASSERT_TRUE(file.is_object()) << browse.output();
    const json expected = json::array({{{"name", "server"}, {"node", "i=2253"}}});
    EXPECT_EQ(file["ports"][0]["connection"]["events"], expected);

    file["ports"][0]["connection"]["events"].push_back(
        {{"name", "typed"}, {"types", {"ns=1;s=SimEventType", "i=2915"}}, {"fields", {"1:Pressure"}}});
    const auto good = dir.write("good.json", file.dump(2));
    std::string output;
    EXPECT_EQ(events_check(dir, "-t", good, output), 0) << output;
    const std::string port = file["ports"][0]["connection"]["name"];
    for (const std::string& line : std::vector<std::string>{"  events server node i=2253 types all min_severity 0\n",
                                   "  events typed node i=2253 types ns=1;s=SimEventType,i=2915 min_severity 0 fields "
                                   "1:Pressure\n",
                                   "/events/" + port + "/typed/active\n", "/events/" + port + "/typed/ack\n",
                                   "/events/" + port + "/typed/confirm\n"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_EQ(events_check(dir, "-T", good, output), 0) << output;

    // A variable is no notifier, an unknown type is said.
    file["ports"][0]["connection"]["events"] = json::array(
        {{{"name", "bad"}, {"node", "ns=2;s=Int32"}, {"types", {"ns=1;s=NoSuchType"}}}});
    const auto bad = dir.write("bad.json", file.dump(2));
    EXPECT_EQ(events_check(dir, "-T", bad, output), 1) << output;
    EXPECT_NE(output.find("events bad: node ns=2;s=Int32 is no notifier"), std::string::npos) << output;
    EXPECT_NE(output.find("events bad: event type ns=1;s=NoSuchType does not exist"), std::string::npos) << output;
}

// The events come in every read mode, between the reads.
TEST_F(SimEvents, EventsComeInEveryReadMode) {
    for (const char* mode : {"single", "batch", "subscribe"}) {
        SCOPED_TRACE(mode);
        probe.clear();
        json port = events_port(sim.port(), json::array({{{"name", "all"}}}));
        port["connection"]["read_mode"] = mode;
        port["connection"]["poll_interval"] = 60;  // the events do not wait for the next read
        Service each;  // a log of its own
        each.write_config(service_document(broker.port(), json::array({port})));
        ASSERT_TRUE(each.start());
        ASSERT_TRUE(each.wait_log("EventWatch: port plant: events all from i=2253", 20s)) << each.log();
        raise({{"message", mode}});
        const auto got = probe.wait_for_topic("/events/plant/all", 20s);
        ASSERT_TRUE(got) << "the next read is a minute away\n" << each.log();
        EXPECT_EQ(json::parse(got->payload, nullptr, false).value("message", "?"), mode);
        expect_clean_stop(each);
    }
}

// A broker outage with a buffer: the events raised meanwhile are kept and replayed once
// each (whatever the port's payload), and the retained list is published again.
TEST(EventsOutage, EventsAreBufferedAndTheListIsRepublished) {
    Broker broker;
    broker.keep_sessions();
    ASSERT_TRUE(broker.start());
    SimServer sim;
    ASSERT_TRUE(sim.start({"--events"}));
    MqttProbe probe("events-outage-probe");  // a persistent session: misses nothing while the broker is away
    ASSERT_TRUE(probe.connect(broker.port()));
    ASSERT_TRUE(probe.subscribe("/events/#"));
    UaProbe ua;
    ASSERT_TRUE(ua.connect(sim.endpoint()));
    Service service;
    json port = events_port(sim.port(), json::array({{{"name", "all"}}}));
    port["connection"]["qos"] = 1;
    service.write_config(service_document(broker.port(), json::array({port}), true,
                                          {{"buffer", {{"dir", (service.dir / "buffer").string()}}}}));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(probe.wait_for_topic("/events/plant/all/active", 20s)) << service.log();

    broker.stop();
    ASSERT_TRUE(service.wait_log("values of json ports go to the buffer", 20s)) << service.log();
    for (const char* message : {"e1", "e2", "e3"}) {
        ASSERT_EQ(ua.write_scalar<std::string>(1, "Events.Raise", json{{"message", message}}.dump()),
                  UA_STATUSCODE_GOOD);
    }
    probe.clear();
    ASSERT_TRUE(broker.start(broker.port()));
    ASSERT_TRUE(service.wait_log("the buffer is delivered (3 values replayed since start)", 30s)) << service.log();
    ASSERT_TRUE(eventually([&] { return events_on(probe, "/events/plant/all").size() >= 3; }, 20s, 20ms));
    std::vector<std::string> got;
    for (const auto& m : events_on(probe, "/events/plant/all")) got.push_back(m.value("message", "?"));
    EXPECT_EQ(got, (std::vector<std::string>{"e1", "e2", "e3"})) << "each once, in order";

    // The list on the broker is the current one, retained.
    MqttProbe late;
    ASSERT_TRUE(late.connect(broker.port()));
    ASSERT_TRUE(late.subscribe("/events/plant/all/active"));
    const auto list = late.wait_for_topic("/events/plant/all/active", 20s);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->retain);
    EXPECT_EQ(list->payload, "[]");
}

// An active/standby pair: only the active member holds the event subscription, so each
// event is published once; the standby subscribes when it takes over and lets go when it
// hands back.
TEST_F(SimEvents, OnlyTheActiveMemberOfAPairWatchesEvents) {
    ASSERT_TRUE(probe.subscribe("/uaferry/#"));
    Service a, b;
    for (auto [member, name, priority] : {std::tuple{&a, "gw-a", 1}, std::tuple{&b, "gw-b", 2}}) {
        member->write_config(service_document(broker.port(),
                                              json::array({events_port(sim.port(), json::array({{{"name", "all"}}}))}),
                                              true,
                                              {{"instance", name},
                                               {"status", json::object()},
                                               {"redundancy", {{"group", "line-1"}, {"priority", priority}}}}));
    }
    const auto role_is = [&](const std::string& instance, const std::string& role) {
        return eventually([&] { return probe.last("/uaferry/" + instance + "/role") == role; }, 60s, 100ms);
    };
    // Raises an event and waits for it; true when it came exactly once.
    int raised = 0;
    const auto raise_once = [&] {
        const std::string message = "event " + std::to_string(++raised);
        raise({{"message", message}});
        const auto count = [&] {
            size_t n = 0;
            for (const auto& e : events_on(probe, "/events/plant/all")) n += e.value("message", "") == message;
            return n;
        };
        if (!eventually([&] { return count() >= 1; }, 20s, 20ms)) return false;
        std::this_thread::sleep_for(1s);  // a second copy would come as fast as the first
        return count() == 1;
    };
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(role_is("gw-a", "active"));
    ASSERT_TRUE(a.wait_log("EventWatch: port plant: events all from i=2253", 20s)) << a.log();
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(role_is("gw-b", "standby"));
    EXPECT_TRUE(raise_once());
    EXPECT_EQ(b.log().find("EventWatch: port plant: events all from"), std::string::npos) << "the standby subscribed";

    a.proc.signal(SIGKILL);
    ASSERT_TRUE(role_is("gw-b", "active"));
    ASSERT_TRUE(b.wait_log("EventWatch: port plant: events all from i=2253", 20s)) << b.log();
    EXPECT_TRUE(raise_once());

    ASSERT_TRUE(a.start());
    ASSERT_TRUE(role_is("gw-b", "standby"));
    EXPECT_TRUE(b.wait_log("EventWatch: port plant: event subscription deleted, standby", 20s)) << b.log();
    ASSERT_TRUE(role_is("gw-a", "active"));
    ASSERT_TRUE(eventually([&] { return a.count("EventWatch: port plant: events all from i=2253") >= 2; }, 20s, 50ms))
        << a.log();
    EXPECT_TRUE(raise_once());
}

// ---- Alarm conditions from node-opcua ---------------------------------------------------

constexpr const char* alarms_topic = "/events/plant/alarms";

class Alarms : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(probe.connect(broker.port()));
        ASSERT_TRUE(probe.subscribe("/events/#"));
        ASSERT_TRUE(probe.subscribe("/replies/#"));
    }
    void TearDown() override {
        if (HasFailure()) {
            ADD_FAILURE() << "service log (head):\n" << service.log().substr(0, 30000) << "\nserver:\n"
                          << peer.output().substr(0, 5000);
        }
    }
    void start_peer(double level) { ASSERT_TRUE(peer.start(level)); }
    void start_service(const json& extra = json::object(), int min_severity = 0) {
        const json events = json::array({{{"name", "alarms"}, {"types", {"i=2915"}}, {"min_severity", min_severity}}});
        service.write_config(
            service_document(broker.port(), json::array({events_port(peer.port(), events, true)}), true, extra));
        ASSERT_TRUE(service.start());
    }
    void set_level(double level) {
        UaProbe ua;
        ASSERT_TRUE(ua.connect(peer.endpoint()));
        ASSERT_EQ(ua.write_scalar<double>(1, "Tank.Level", level), UA_STATUSCODE_GOOD);
    }
    // The alarm list once it is `count` long (and, when given, its first entry says `active`).
    json list_of(size_t count, std::optional<bool> active = std::nullopt, std::chrono::milliseconds limit = 20s) {
        json list;
        eventually(
            [&] {
                list = json::parse(probe.last(std::string(alarms_topic) + "/active"), nullptr, false);
                return list.is_array() && list.size() == count &&
                       (!active || (count > 0 && list[0].value("active", !*active) == *active));
            },
            limit, 20ms);
        return list;
    }
    // The answer on `reply` to a command on `{topic}/<what>`.
    json command(const std::string& what, json body, const std::string& reply) {
        body["reply_to"] = "/replies/" + reply;
        body["correlation"] = reply;
        EXPECT_TRUE(probe.publish(std::string(alarms_topic) + "/" + what, body.dump(), false, 1));
        const auto answer = probe.wait_for_topic("/replies/" + reply, 20s);
        return answer ? json::parse(answer->payload, nullptr, false) : json();
    }
    // The condition events published, in order.
    std::vector<json> alarm_events() { return events_on(probe, alarms_topic); }

    Broker broker;
    MqttProbe probe;
    AlarmPeer peer;
    Service service;
};

TEST_F(Alarms, RaiseAcknowledgeConfirmAndClearReachTheBrokerAndTheList) {
    ASSERT_NO_FATAL_FAILURE(start_peer(50));
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(list_of(0).is_array()) << "no empty list after the refresh";
    {
        // Retained: a consumer that comes later gets the list at once.
        MqttProbe late;
        ASSERT_TRUE(late.connect(broker.port()));
        ASSERT_TRUE(late.subscribe(std::string(alarms_topic) + "/active"));
        const auto got = late.wait_for_topic(std::string(alarms_topic) + "/active", 10s);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->retain);
        EXPECT_EQ(got->payload, "[]");
    }

    ASSERT_NO_FATAL_FAILURE(set_level(95));
    const json list = list_of(1, true);
    ASSERT_EQ(list.size(), 1u);
    const json raised = list[0];
    EXPECT_EQ(raised["condition"], "LevelAlarm");
    EXPECT_EQ(raised["severity"], 700);
    EXPECT_EQ(raised["acked"], false);
    EXPECT_EQ(raised["retain"], true);
    EXPECT_TRUE(raised["branch_id"].is_null());
    EXPECT_EQ(raised["source"], "1:Tank") << raised;
    const std::string condition = raised["condition_id"];
    ASSERT_FALSE(condition.empty());
    ASSERT_TRUE(eventually([&] { return !alarm_events().empty(); }, 10s, 20ms));
    EXPECT_EQ(alarm_events().back()["active"], true);
    EXPECT_EQ(alarm_events().back()["event_id"], raised["event_id"]);

    // Refusals first: each answered once with its correlation, nothing changes.
    struct Refusal {
        const char* what;
        json body;
        const char* status;
    };
    const Refusal refusals[] = {
        {"ack", {{"condition_id", "ns=1;s=NoSuchCondition"}}, "refused"},
        {"ack", {{"nothing", 1}}, "refused"},
        {"ack", {{"condition_id", condition}, {"event_id", "AAAAAAAAAAAAAAAAAAAAAA=="}}, "BadEventIdUnknown"},
        {"confirm", {{"condition_id", condition}, {"event_id", "not base64!"}}, "refused"},
    };
    int n = 0;
    for (const auto& r : refusals) {
        const std::string reply = "refusal" + std::to_string(++n);
        const json answer = command(r.what, r.body, reply);
        EXPECT_EQ(answer.value("status", "?"), r.status) << r.body << " " << answer;
        EXPECT_EQ(answer.value("correlation", "?"), reply) << answer;
    }
    // An answer never goes to a command topic of the events, where it would come back.
    EXPECT_TRUE(probe.publish(std::string(alarms_topic) + "/ack",
                              json{{"condition_id", condition},
                                   {"event_id", "AAAAAAAAAAAAAAAAAAAAAA=="},
                                   {"reply_to", std::string(alarms_topic) + "/confirm"}}
                                  .dump(),
                              false, 1));
    EXPECT_TRUE(service.wait_log(
        "reply topic /events/plant/alarms/confirm is a topic of this port; no answer is sent", 20s));
    EXPECT_EQ(list_of(1, true).size(), 1u);

    // Every step is an event, and the list holds the condition exactly while it is retained.
    const auto list_follows_retain = [&] {
        const bool retained = alarm_events().back().value("retain", true);
        return list_of(retained ? 1 : 0).size() == (retained ? 1u : 0u);
    };
    const json acked = command("ack", {{"condition_id", condition}, {"comment", "seen"}}, "ack");
    EXPECT_EQ(acked.value("status", "?"), "Good") << acked;
    ASSERT_TRUE(eventually([&] { return alarm_events().back().value("acked", false); }, 10s, 20ms));
    EXPECT_TRUE(list_follows_retain());
    const json confirmed = command("confirm", {{"condition_id", condition}}, "confirm");
    EXPECT_EQ(confirmed.value("status", "?"), "Good") << confirmed;
    ASSERT_TRUE(eventually([&] { return alarm_events().back().value("confirmed", false); }, 10s, 20ms));
    EXPECT_TRUE(list_follows_retain());

    ASSERT_NO_FATAL_FAILURE(set_level(50));
    ASSERT_TRUE(eventually([&] { return !alarm_events().back().value("active", true); }, 10s, 20ms));
    EXPECT_EQ(alarm_events().back()["retain"], false);
    EXPECT_EQ(list_of(0).size(), 0u) << "inactive, acknowledged and confirmed: gone from the list";
}

// min_severity 500: the alarm (700) is listed; its return to normal (severity 0) is not
// published, and takes the condition's own entry off the list instead of leaving it there
// active. What the server keeps standing at 700 (the branch of the unacknowledged alarm)
// stays.
TEST_F(Alarms, AStateBelowTheSeverityTakesTheConditionOffTheList) {
    ASSERT_NO_FATAL_FAILURE(start_peer(50));
    ASSERT_NO_FATAL_FAILURE(start_service(json::object(), 500));
    ASSERT_TRUE(list_of(0).is_array());
    ASSERT_NO_FATAL_FAILURE(set_level(95));
    ASSERT_EQ(list_of(1, true).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(set_level(50));
    json list;
    ASSERT_TRUE(eventually(
        [&] {
            list = json::parse(probe.last(std::string(alarms_topic) + "/active"), nullptr, false);
            if (!list.is_array()) return false;
            for (const auto& c : list) {
                if (c["branch_id"].is_null()) return false;
            }
            return true;
        },
        20s, 20ms))
        << list;
    for (const auto& c : list) EXPECT_GE(c["severity"].get<int>(), 500) << c;
    for (const auto& e : alarm_events()) EXPECT_GE(e["severity"].get<int>(), 500) << e;
}

// An acknowledgement sent over MQTT 5 with a Response Topic and Correlation Data (the
// service on MQTT 5) is answered there, the server's status with the correlation.
TEST_F(Alarms, AnMqtt5AcknowledgementIsAnsweredOnItsResponseTopic) {
    ASSERT_NO_FATAL_FAILURE(start_peer(95));
    ASSERT_NO_FATAL_FAILURE(start_service({{"mqtt", {{"url", "127.0.0.1"}, {"port", broker.port()}, {"version", "5"}}}}));
    const json list = list_of(1, true);
    ASSERT_EQ(list.size(), 1u);
    const std::string condition = list[0]["condition_id"];
    const struct {
        const char* event_id;  // nullptr: the latest
        const char* status;
    } cases[] = {{"AAAAAAAAAAAAAAAAAAAAAA==", "BadEventIdUnknown"}, {nullptr, "Good"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string reply = "/replies/v5-" + std::to_string(++n);
        json body = {{"condition_id", condition}};
        if (c.event_id != nullptr) body["event_id"] = c.event_id;
        TempDir dir;
        ChildProcess pub;
        ASSERT_TRUE(pub.start({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                               std::string(alarms_topic) + "/ack", "-m", body.dump(), "-q", "1", "-V", "mqttv5", "-D",
                               "publish", "response-topic", reply, "-D", "publish", "correlation-data",
                               "corr-" + std::to_string(n)},
                              dir / "pub.txt"));
        ASSERT_EQ(pub.wait_exit(10s).value_or(-1), 0) << pub.output();
        const auto answer = probe.wait_for_topic(reply, 20s);
        ASSERT_TRUE(answer) << c.status;
        const json got = json::parse(answer->payload, nullptr, false);
        EXPECT_EQ(got.value("status", "?"), c.status) << got;
        EXPECT_EQ(got.value("correlation", "?"), "corr-" + std::to_string(n)) << got;
    }
    ASSERT_TRUE(eventually([&] { return !alarm_events().empty() && alarm_events().back().value("acked", false); },
                           10s, 20ms));
}

TEST_F(Alarms, AnAlarmActiveBeforeTheBridgeStartsIsInTheList) {
    ASSERT_NO_FATAL_FAILURE(start_peer(95));
    ASSERT_NO_FATAL_FAILURE(start_service());
    const json list = list_of(1, true);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["condition"], "LevelAlarm");
    // Refresh events fill the list; they are not published as events.
    EXPECT_TRUE(alarm_events().empty());
}

// An alarm the operator handled that clears while the bridge or the server is away must
// leave the list once the bridge sees the server again.
TEST_F(Alarms, AnAlarmThatClearsWhileTheBridgeIsStoppedLeavesTheListAfterItsRestart) {
    ASSERT_NO_FATAL_FAILURE(start_peer(95));
    ASSERT_NO_FATAL_FAILURE(start_service());
    json list = list_of(1, true);
    ASSERT_EQ(list.size(), 1u);

    expect_clean_stop(service);
    // The operator handles it at the panel, then it clears.
    {
        UaProbe ua;
        ASSERT_TRUE(ua.connect(peer.endpoint()));
        ASSERT_EQ(ua.write_scalar<bool>(1, "Tank.Handle", true), UA_STATUSCODE_GOOD);
    }
    ASSERT_NO_FATAL_FAILURE(set_level(50));
    probe.clear();
    ASSERT_TRUE(service.start());
    EXPECT_EQ(list_of(0).size(), 0u);
}

TEST_F(Alarms, AnAlarmThatClearsWhileTheServerIsDownLeavesTheListAfterTheReconnection) {
    ASSERT_NO_FATAL_FAILURE(start_peer(95));
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_EQ(list_of(1, true).size(), 1u);
    peer.stop();
    ASSERT_TRUE(service.wait_log("Connection lost. Try reconnect", 20s));
    // The list stays while the session is lost.
    EXPECT_EQ(json::parse(probe.last(std::string(alarms_topic) + "/active"), nullptr, false).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(start_peer(50));
    EXPECT_EQ(list_of(0, std::nullopt, 40s).size(), 0u);
}

}  // namespace
}  // namespace tarn::test
