// Answered commands end to end: the real service between mosquitto and the simulation
// server, commands sent and answers read by mosquitto's own command-line clients (MQTT 5
// with Response Topic and Correlation Data, MQTT 3.1.1 with "reply_to" in a json command).
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* sim_variables = R"({"variables": [
  {"id": "Num", "type": "Int32", "value": 0},
  {"id": "Locked", "type": "Int32", "value": 5, "refuse_write": "BadUserAccessDenied"},
  {"id": "Dbl", "type": "Double", "value": 1.5}]})";

// Channels of device plc_2: "num" takes writes, "ro" is read-only in the configuration,
// "denied" is refused by the server itself, "mismatch" names a Double as INT32, which the
// server refuses as a type mismatch.
nlohmann::json answer_channels() {
    return nlohmann::json::array({
        {{"name", "num"}, {"value_type", "INT32"}, {"node_id", "Num"}},
        {{"name", "ro"}, {"value_type", "INT32"}, {"node_id", "Num"}, {"read_only", true}},
        {{"name", "denied"}, {"value_type", "INT32"}, {"node_id", "Locked"}},
        {{"name", "mismatch"}, {"value_type", "INT32"}, {"node_id", "Dbl"}},
    });
}

std::string command_topic(const std::string& channel) { return "/devices/plc_2/controls/" + channel + "/on"; }

// An answer as mosquitto_sub printed it: topic, Correlation Data property, payload.
struct Answer {
    std::string topic;
    std::string property;
    nlohmann::json body;
};

// mosquitto_sub on replies/#, one line per message: "topic<TAB>correlation<TAB>payload".
class AnswerReader {
public:
    AnswerReader(int broker_port, bool v5, const TempDir& dir) : out(dir / "answers.txt") {
        std::vector<std::string> argv{"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_port),
                                      "-t", "replies/#", "-q", "1", "-V", v5 ? "mqttv5" : "mqttv311",
                                      "-F", v5 ? "%t\t%D\t%p" : "%t\t\t%p"};
        started = proc.start(argv, out);
    }
    bool ready(int broker_port) {
        // Ready once a message of its own comes through.
        return started && eventually(
                              [&] {
                                  ChildProcess ping;
                                  ping.start({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_port),
                                              "-t", "replies/ping", "-m", "ping"},
                                             out.parent_path() / "ping.txt");
                                  ping.wait_exit(5s);
                                  return read_file(out).find("replies/ping") != std::string::npos;
                              },
                              10s, 200ms);
    }
    std::vector<Answer> answers() const {
        std::vector<Answer> list;
        for (const auto& line : lines_of(read_file(out))) {
            const auto first = line.find('\t');
            const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
            if (second == std::string::npos || line.rfind("replies/ping", 0) == 0) continue;
            list.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                            nlohmann::json::parse(line.substr(second + 1), nullptr, false)});
        }
        return list;
    }
    std::vector<Answer> on(const std::string& topic) const {
        std::vector<Answer> list;
        for (auto& a : answers()) {
            if (a.topic == topic) list.push_back(std::move(a));
        }
        return list;
    }

private:
    std::filesystem::path out;
    ChildProcess proc;
    bool started = false;
};

// Sends one command with mosquitto_pub: MQTT 5 with a Response Topic and Correlation Data
// when `reply` is set, else MQTT 3.1.1 (the payload says where to answer, if anywhere).
bool send_command(int broker_port, const TempDir& dir, const std::string& topic, const std::string& payload,
                  const std::string& reply = "", const std::string& correlation = "") {
    std::vector<std::string> argv{"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_port), "-t", topic,
                                  "-m", payload, "-q", "1"};
    if (!reply.empty()) {
        for (const char* part : {"-V", "mqttv5", "-D", "publish", "response-topic", reply.c_str(), "-D",
                                        "publish", "correlation-data", correlation.c_str()}) {
            argv.push_back(part);
        }
    }
    ChildProcess pub;
    if (!pub.start(argv, dir / "pub.txt")) return false;
    const auto status = pub.wait_exit(5s);
    return status && *status == 0;
}

struct Outcome {
    const char* name;
    const char* channel;
    const char* value;  // a JSON value: the json command's "value", or (as text) the MQTT 5 payload
    const char* status;
    bool reason;  // a "reason" comes with it
};

const Outcome outcomes[] = {
    {"written", "num", "17", "Good", false},
    {"conversion", "num", "\"forty\"", "refused", true},
    {"readonly", "ro", "3", "read_only", false},
    {"server", "denied", "4", "BadUserAccessDenied", false},
    {"mismatch", "mismatch", "5", "BadTypeMismatch", false},
    {"unknown", "nosuch", "6", "unknown_topic", false},
};

struct Transport {
    const char* name;
    bool v5;       // mqtt.version "5", commands with Response Topic and Correlation Data
    bool json;     // the port's payload is json
};

class Answered : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start());
        const auto variables = dir.write("variables.json", sim_variables);
        ASSERT_TRUE(sim.start({"-c", variables.string()}));
    }
    std::string config(int max_age = 10) const {
        nlohmann::json port = sim_port_json("sim", sim.port(), 1, "plc", {2}, answer_channels());
        port["connection"]["command_max_age_s"] = max_age;
        if (GetParam().json) port["connection"]["payload"] = "json";
        nlohmann::json extra = nlohmann::json::object();
        nlohmann::json doc = nlohmann::json::parse(service_document(broker.port(), nlohmann::json::array({port})));
        if (GetParam().v5) doc["mqtt"]["version"] = "5";
        return doc.dump(2);
    }
    // The command of `o` asking for an answer on replies/<name> with correlation "c-<name>".
    bool ask(const Outcome& o) {
        const std::string reply = std::string("replies/") + o.name;
        const std::string correlation = std::string("c-") + o.name;
        if (GetParam().v5) {
            const nlohmann::json value = nlohmann::json::parse(o.value);
            const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
            const std::string payload =
                GetParam().json ? nlohmann::json{{"value", value}}.dump() : text;
            return send_command(broker.port(), dir, command_topic(o.channel), payload, reply, correlation);
        }
        const nlohmann::json payload = {{"value", nlohmann::json::parse(o.value)},
                                        {"reply_to", reply},
                                        {"correlation", correlation}};
        return send_command(broker.port(), dir, command_topic(o.channel), payload.dump());
    }

    TempDir dir;
    Broker broker;
    SimServer sim;
    ServiceProcess service{{}};
};

TEST_P(Answered, EveryOutcomeIsAnsweredOnceWithItsCorrelation) {
    const Transport t = GetParam();
    ASSERT_TRUE(service.start(config()));
    AnswerReader reader(broker.port(), t.v5, dir);
    ASSERT_TRUE(reader.ready(broker.port()));
    // The session is up once a value came.
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker.port()));
    ASSERT_TRUE(probe.subscribe("/devices/plc_2/controls/num"));
    ASSERT_TRUE(probe.wait_for_count(1, 15s));

    for (const auto& o : outcomes) ASSERT_TRUE(ask(o)) << o.name;
    // A command that asks for nothing is written and answered by no one.
    ASSERT_TRUE(send_command(broker.port(), dir, command_topic("num"), t.json ? R"({"value": 21})" : "21"));
    ASSERT_TRUE(eventually([&] { return reader.answers().size() >= std::size(outcomes); }, 15s))
        << service.log();
    ASSERT_TRUE(service.wait_log("OpcClient::write_value ok param: Num, value: 21", 10s));
    std::this_thread::sleep_for(500ms);  // room for a second answer, if one were sent

    for (const auto& o : outcomes) {
        SCOPED_TRACE(o.name);
        const auto got = reader.on(std::string("replies/") + o.name);
        ASSERT_EQ(got.size(), 1u) << service.log();
        const Answer& a = got.front();
        ASSERT_TRUE(a.body.is_object()) << a.body;
        EXPECT_EQ(a.body.value("status", ""), o.status);
        EXPECT_EQ(a.body.value("correlation", ""), std::string("c-") + o.name);
        EXPECT_TRUE(a.body.contains("ts"));
        EXPECT_EQ(a.body.contains("reason"), o.reason) << a.body;
        if (t.v5) {
            EXPECT_EQ(a.property, std::string("c-") + o.name);
        }
    }
    EXPECT_EQ(reader.answers().size(), std::size(outcomes));
    EXPECT_EQ(service.count("OpcClient::write_value ok param: Num, value: 17"), 1u);
}

TEST_P(Answered, ACommandThatWaitedTooLongForTheSessionIsAnsweredExpired) {
    const Transport t = GetParam();
    ASSERT_TRUE(service.start(config(1)));
    AnswerReader reader(broker.port(), t.v5, dir);
    ASSERT_TRUE(reader.ready(broker.port()));
    ASSERT_TRUE(service.wait_log("TCP connection to OPC server", 15s));
    ASSERT_TRUE(service.wait_log("MqttSub: connected OK", 15s));

    sim.stop();
    ASSERT_TRUE(service.wait_log("Connection lost. Try reconnect", 15s)) << service.log();
    const Outcome expired{"expired", "num", "9", "expired", false};
    ASSERT_TRUE(ask(expired));
    std::this_thread::sleep_for(2500ms);  // longer than command_max_age_s
    ASSERT_TRUE(sim.restart());

    ASSERT_TRUE(eventually([&] { return !reader.on("replies/expired").empty(); }, 20s)) << service.log();
    std::this_thread::sleep_for(300ms);
    const auto got = reader.on("replies/expired");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front().body.value("status", ""), "expired");
    EXPECT_EQ(got.front().body.value("correlation", ""), "c-expired");
    EXPECT_EQ(service.count("OpcClient::write_value ok param: Num, value: 9"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Answered,
                         ::testing::Values(Transport{"mqtt5_text", true, false}, Transport{"mqtt5_json", true, true},
                                           Transport{"mqtt311_json", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::test
