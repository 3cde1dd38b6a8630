// Server-defined structures end to end: the real service between mosquitto and the
// simulation server started with --structures. Every structure channel of a json port is
// published as a JSON object equal to what the server holds (nested structures, arrays of
// structures, optional fields, unions, enumerations), in every read mode; a text port
// keeps its empty text; a "STRUCT" command is written and read back, and one with a
// missing field or a field of the wrong type is refused with a reason naming the field.
// Methods: calls answered with their outputs (structures among them), wrong arguments
// refused naming the argument, a server's refusal answered with its status. The same
// against node-opcua, a server with its own types built on another stack. The load-test
// structures (--bulk-structures) in every bulk namespace, beside the other types.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What uaferry-sim --structures holds (tools/opcsim/structures.cpp).
const json kRecipe = json::parse(R"({"name": "Bread", "batch": 42, "origin": {"x": 1.5, "y": -2},
  "steps": [{"x": 0, "y": 0}, {"x": 10, "y": 5.5}], "weights": [1.25, 2.5, 0], "mode": 2,
  "choice": {"text": "rye"}, "limits": {"low": 0.5, "high": 9.75}})");

struct StructCase {
    const char* channel;
    const char* node;
    json expected;
};

std::vector<StructCase> struct_cases() {
    return {
        {"recipe", "Struct.Recipe", kRecipe},
        {"point", "Struct.Point", json::parse(R"({"x": 3, "y": 4})")},
        {"points", "Struct.Points", json::parse(R"([{"x": 1, "y": 2}, {"x": 3, "y": 4}])")},
        {"full", "Struct.Limits.Full", json::parse(R"({"low": -1, "high": 1, "note": "both"})")},
        {"bare", "Struct.Limits.Bare", json::parse(R"({"low": 7})")},
        {"number", "Struct.Choice.Number", json::parse(R"({"number": -5})")},
        {"none", "Struct.Choice.None", json::object()},
        {"mode", "Struct.Mode", 1},
    };
}

json struct_channels() {
    json channels = json::array();
    for (const auto& c : struct_cases()) {
        channels.push_back({{"name", c.channel}, {"value_type", "STRUCT"}, {"node_id", c.node}});
    }
    channels.push_back({{"name", "writable"}, {"value_type", "STRUCT"}, {"node_id", "Struct.Recipe.Writable"}});
    return channels;
}

std::string struct_topic(const std::string& channel) { return "/devices/plc_2/controls/" + channel; }

// A broker, the simulation server with its structures and methods, a probe on the value
// and reply topics, and the service, whose log is shown when a test fails.
class StructurePeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(sim.start({"--structures"}));
        ASSERT_TRUE(probe.connect(broker.port()));
        ASSERT_TRUE(probe.subscribe("/devices/#"));
        ASSERT_TRUE(probe.subscribe("replies/#"));
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "service log (head):\n" << service.log().substr(0, 20000);
    }

    Broker broker;
    SimServer sim;
    MqttProbe probe;
    ServiceProcess service{{}};
    TempDir dir;
};

class Structures : public StructurePeers {
protected:
    std::string config(const std::string& payload, const std::string& read_mode = "single") const {
        json port = sim_port_json("sim", sim.port(), 1, "plc", {2}, struct_channels());
        port["connection"]["payload"] = payload;
        port["connection"]["read_mode"] = read_mode;
        return service_document(broker.port(), json::array({port}));
    }
    // The "value" of the last json message on `channel`'s topic (null when none came).
    json last_value(const std::string& channel) const {
        const json message = json::parse(probe.last(struct_topic(channel)), nullptr, false);
        return message.is_object() ? message.value("value", json()) : json();
    }
    json answer_on(const std::string& topic) const {
        return json::parse(probe.last(topic), nullptr, false);
    }
};

TEST_F(Structures, EveryStructureIsPublishedAsWhatTheServerHoldsInEveryReadMode) {
    for (const char* mode : {"single", "batch", "subscribe"}) {
        SCOPED_TRACE(mode);
        probe.clear();
        ASSERT_TRUE(service.start(config("json", mode)));
        for (const auto& c : struct_cases()) {
            SCOPED_TRACE(c.channel);
            ASSERT_TRUE(probe.wait_for_topic(struct_topic(c.channel), 20s)) << service.log();
            const json message = json::parse(probe.last(struct_topic(c.channel)), nullptr, false);
            ASSERT_TRUE(message.is_object()) << probe.last(struct_topic(c.channel));
            EXPECT_EQ(message.value("status", ""), "Good");
            EXPECT_EQ(message["value"], c.expected);
        }
        // Field names in definition order, as the server's definition lists them.
        const std::string text = probe.last(struct_topic("recipe"));
        EXPECT_LT(text.find("\"name\""), text.find("\"batch\""));
        EXPECT_LT(text.find("\"choice\""), text.find("\"limits\""));
        EXPECT_EQ(service.count("cannot be decoded"), 0u);
        EXPECT_TRUE(service.wait_log("server-defined data types read", 5s));
        ASSERT_TRUE(service.stop());
    }
}

TEST_F(Structures, ATextPortKeepsItsEmptyTextForStructures) {
    ASSERT_TRUE(service.start(config("text")));
    ASSERT_TRUE(probe.wait_for_topic(struct_topic("recipe"), 20s)) << service.log();
    EXPECT_EQ(probe.last(struct_topic("recipe")), "");
    EXPECT_EQ(probe.last(struct_topic("point")), "");
    // The enumeration is an Int32 on the wire, so its text is its number, as before.
    ASSERT_TRUE(probe.wait_for_topic(struct_topic("mode"), 20s));
    EXPECT_EQ(probe.last(struct_topic("mode")), "1");
}

struct WriteCase {
    const char* name;
    json command;         // the whole command payload
    const char* status;   // of the answer
    const char* reason;   // a part of the answer's reason, or empty
};

TEST_F(Structures, AStructureIsWrittenAndReadBackAndBadOnesAreRefusedNamingTheField) {
    json changed = kRecipe;
    changed["name"] = "Rye";
    changed["origin"]["y"] = 7.25;
    changed["steps"] = json::array({{{"x", 1}, {"y", 1}}});
    changed["choice"] = {{"number", 3}};
    changed["limits"] = {{"low", 1}, {"note", "changed"}};
    changed["mode"] = 0;
    json missing = kRecipe;
    missing["origin"].erase("y");
    json wrong = kRecipe;
    wrong["batch"] = "many";
    json unknown = kRecipe;
    unknown["colour"] = "red";
    json two = kRecipe;
    two["choice"] = {{"number", 1}, {"text", "x"}};
    const std::vector<WriteCase> cases = {
        {"missing", {{"value", missing}}, "refused", "origin.y is missing"},
        {"wrong", {{"value", wrong}}, "refused", "batch is not an integer"},
        {"unknown", {{"value", unknown}}, "refused", "colour is not a field"},
        {"union", {{"value", two}}, "refused", "choice names more than one field"},
        {"array", {{"value", json::parse(R"({"name": "x", "batch": 1, "origin": {"x": 1, "y": 2}, "steps": {},
            "weights": [], "mode": 0, "choice": {}, "limits": {"low": 0}})")}}, "refused", "steps is not an array"},
        {"server", {{"value", kRecipe}}, "BadNotWritable", ""},  // on the server's read-only node
        {"written", changed, "Good", ""},  // the object itself, without "value"
    };
    ASSERT_TRUE(service.start(config("json")));
    ASSERT_TRUE(probe.wait_for_topic(struct_topic("writable"), 20s)) << service.log();
    ASSERT_EQ(last_value("writable"), kRecipe);

    for (const auto& c : cases) {
        json payload = c.command;
        payload["reply_to"] = std::string("replies/") + c.name;
        payload["correlation"] = c.name;
        const std::string channel = std::string(c.name) == "server" ? "recipe" : "writable";
        ASSERT_TRUE(probe.publish(struct_topic(channel) + "/on", payload.dump()));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string topic = std::string("replies/") + c.name;
        ASSERT_TRUE(probe.wait_for_topic(topic, 15s)) << service.log();
        const json answer = answer_on(topic);
        EXPECT_EQ(answer.value("status", ""), c.status) << answer;
        if (*c.reason != '\0') {
            EXPECT_NE(answer.value("reason", "").find(c.reason), std::string::npos) << answer;
        }
    }
    ASSERT_TRUE(eventually([&] { return last_value("writable") == changed; }, 15s)) << last_value("writable");
    // The node the server refused to write holds what it held.
    EXPECT_EQ(last_value("recipe"), kRecipe);
}

// Method calls end to end, on a port whose device offers the simulation server's methods.
struct CallCase {
    const char* name;
    const char* method;
    json payload;         // what is sent on the call topic (reply_to and correlation added)
    const char* status;   // of the answer
    json outputs;         // expected "outputs" (null: none in the answer)
    const char* reason;   // a part of the answer's reason, or empty
};

class Methods : public StructurePeers {
protected:
    std::string config() const {
        json channels = json::array({{{"name", "point"}, {"value_type", "STRUCT"}, {"node_id", "Struct.Point"}}});
        json port = sim_port_json("sim", sim.port(), 1, "plc", {2}, channels);
        json methods = json::array();
        for (const char* m : {"Add", "Scale", "Count", "Refuse", "Nope"}) {
            std::string name = m;
            name[0] = static_cast<char>(std::tolower(name[0]));
            methods.push_back({{"name", name}, {"object", "Calc"}, {"method", std::string("Calc.") + m}});
        }
        port["parameters"][0]["config"]["methods"] = methods;
        port["connection"]["payload"] = "json";
        json doc = json::parse(service_document(broker.port(), json::array({port})));
        doc["mqtt"]["version"] = "5";
        return doc.dump(2);
    }
};

TEST_F(Methods, CallsAreAnsweredWithTheirOutputsAndBadOnesRefused) {
    const std::vector<CallCase> cases = {
        {"positional", "add", {{"args", {2, 3}}}, "Good", {5}, ""},
        {"named", "add", {{"args", {{"a", 40}, {"b", 2}}}}, "Good", {42}, ""},
        {"structure", "scale", {{"args", json::array({{{"x", 1}, {"y", -2}}, 2.5})}}, "Good",
         json::array({{{"x", 2.5}, {"y", -5}}}), ""},
        {"few", "add", {{"args", {1}}}, "refused", nullptr, "takes 2 arguments, got 1"},
        {"type", "add", {{"args", {"one", 1}}}, "refused", nullptr, "argument a is not an integer"},
        {"missing", "add", {{"args", {{"a", 1}}}}, "refused", nullptr, "argument b is missing"},
        {"field", "scale", {{"args", json::array({{{"x", 1}}, 2})}}, "refused", nullptr, "point.y is missing"},
        {"server", "refuse", {{"args", json::array()}}, "BadInvalidState", nullptr, ""},
        {"unknown", "nope", {{"args", json::array()}}, "refused", nullptr, "cannot read its InputArguments: BadNodeIdUnknown"},
    };
    ASSERT_TRUE(service.start(config()));
    ASSERT_TRUE(probe.wait_for_topic("/devices/plc_2/controls/point", 20s)) << service.log();
    ASSERT_TRUE(service.wait_log("add topic to subscription: /devices/plc_2/methods/add", 5s));
    ASSERT_TRUE(service.wait_log("MqttSub: connected OK", 15s));
    for (const auto& c : cases) {
        json payload = c.payload;
        payload["reply_to"] = std::string("replies/") + c.name;
        payload["correlation"] = c.name;
        ASSERT_TRUE(probe.publish(std::string("/devices/plc_2/methods/") + c.method, payload.dump()));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string topic = std::string("replies/") + c.name;
        ASSERT_TRUE(probe.wait_for_topic(topic, 15s)) << service.log();
        const json answer = json::parse(probe.last(topic), nullptr, false);
        EXPECT_EQ(answer.value("status", ""), c.status) << answer;
        EXPECT_EQ(answer.value("correlation", ""), c.name);
        if (c.outputs.is_null()) {
            EXPECT_FALSE(answer.contains("outputs")) << answer;
        } else {
            EXPECT_EQ(answer["outputs"], c.outputs) << answer;
        }
        if (*c.reason != '\0') {
            EXPECT_NE(answer.value("reason", "").find(c.reason), std::string::npos) << answer;
        }
    }
    // An answer is never sent to a call topic of the port: it would come back as a call.
    ASSERT_TRUE(probe.publish("/devices/plc_2/methods/add",
                              json{{"args", {1, 1}}, {"reply_to", "/devices/plc_2/methods/count"}}.dump()));
    EXPECT_TRUE(service.wait_log("reply topic /devices/plc_2/methods/count is a topic of this port", 15s));
    EXPECT_TRUE(service.wait_log("OpcClient::call_method ok method: Calc.Add, outputs: [2]", 15s));
}

TEST_F(Methods, AnMqtt5CallIsAnsweredOnItsResponseTopicAndCountsOnTheServer) {
    ASSERT_TRUE(service.start(config()));
    ASSERT_TRUE(service.wait_log("MqttSub: connected OK", 15s)) << service.log();
    ASSERT_TRUE(probe.wait_for_topic("/devices/plc_2/controls/point", 20s)) << service.log();
    // A plain array of arguments (none), the answer asked for with MQTT 5 properties; twice,
    // so the second answer shows the server's state moved on.
    for (int i = 0; i < 2; ++i) {
        ChildProcess pub;
        ASSERT_TRUE(pub.start({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                               "/devices/plc_2/methods/count", "-m", "[]", "-q", "1", "-V", "mqttv5", "-D", "publish",
                               "response-topic", "replies/count" + std::to_string(i), "-D", "publish",
                               "correlation-data", "c"},
                              dir / "pub.txt"));
        const auto status = pub.wait_exit(5s);
        ASSERT_TRUE(status && *status == 0);
        ASSERT_TRUE(probe.wait_for_topic("replies/count" + std::to_string(i), 15s)) << service.log();
    }
    const json first = json::parse(probe.last("replies/count0"), nullptr, false);
    const json second = json::parse(probe.last("replies/count1"), nullptr, false);
    ASSERT_EQ(first.value("status", ""), "Good") << first;
    ASSERT_TRUE(first["outputs"][0].is_number_unsigned()) << first;
    EXPECT_EQ(second["outputs"][0].get<uint64_t>(), first["outputs"][0].get<uint64_t>() + 1);
    EXPECT_EQ(first.value("correlation", ""), "c");
}

// The same against an independent server: node-opcua with data types of its own
// (tests/peers/struct_server.js), started on a free loopback port and stopped by PID.
class PeerStructures : public StructurePeers {
protected:
    void SetUp() override {
        StructurePeers::SetUp();
        peer_port = free_port();
        ASSERT_TRUE(peer.start({"/usr/bin/node", std::string(UAFERRY_SOURCE_DIR) + "/tests/peers/struct_server.js",
                                std::to_string(peer_port)},
                               dir / "peer.txt"));
        ASSERT_TRUE(eventually([&] { return peer.output().find("READY ") != std::string::npos || !peer.running(); },
                               90s, 200ms));
        const std::string out = peer.output();
        const auto ready = out.find("READY ");
        ASSERT_NE(ready, std::string::npos) << out;
        ns = std::stoi(out.substr(ready + 6));
    }
    void TearDown() override {
        StructurePeers::TearDown();
        peer.stop();
    }
    std::string config() const {
        json channels = json::array();
        for (const char* node : {"Sample", "Sample.Bare", "Vecs", "Level"}) {
            channels.push_back({{"name", node}, {"value_type", "STRUCT"}, {"node_id", node}});
        }
        json port = sim_port_json("peer", peer_port, 1, "tool", {ns}, channels);
        port["parameters"][0]["config"]["methods"] = json::array(
            {{{"name", "shift"}, {"object", "Tool"}, {"method", "Tool.Shift"}},
             {{"name", "deny"}, {"object", "Tool"}, {"method", "Tool.Deny"}}});
        port["connection"]["payload"] = "json";
        return service_document(broker.port(), json::array({port}));
    }
    std::string topic(const std::string& level, const std::string& name) const {
        return "/devices/tool_" + std::to_string(ns) + "/" + level + "/" + name;
    }
    json value_of(const std::string& channel) const {
        const json message = json::parse(probe.last(topic("controls", channel)), nullptr, false);
        return message.is_object() ? message.value("value", json()) : json();
    }

    ChildProcess peer;
    int peer_port = 0;
    int ns = 0;
};

TEST_F(PeerStructures, TheServersOwnTypesArePublishedWrittenAndCalled) {
    const json sample = json::parse(R"({"label": "north", "count": 7, "pos": {"x": 0.5, "y": -1},
        "path": [{"x": 1, "y": 2}, {"x": 3, "y": 4}], "level": 1, "note": "checked"})");
    const std::vector<std::pair<const char*, json>> values = {
        {"Sample", sample},
        {"Sample.Bare", json::parse(R"({"label": "south", "count": 0, "pos": {"x": 0.5, "y": -1}, "path": [],
            "level": 1})")},
        {"Vecs", json::parse(R"([{"x": -1, "y": 1}, {"x": 2, "y": -2}])")},
        {"Level", 1},
    };
    ASSERT_TRUE(service.start(config()));
    for (const auto& [channel, expected] : values) {
        SCOPED_TRACE(channel);
        ASSERT_TRUE(probe.wait_for_topic(topic("controls", channel), 30s)) << service.log();
        EXPECT_EQ(value_of(channel), expected) << probe.last(topic("controls", channel));
    }

    // A structure written and read back, the optional note left out.
    json changed = sample;
    changed["label"] = "east";
    changed["path"] = json::array({{{"x", 9}, {"y", 8}}});
    changed.erase("note");
    ASSERT_TRUE(probe.publish(topic("controls", "Sample") + "/on",
                              json{{"value", changed}, {"reply_to", "replies/write"}}.dump()));
    ASSERT_TRUE(probe.wait_for_topic("replies/write", 15s)) << service.log();
    EXPECT_EQ(json::parse(probe.last("replies/write")).value("status", ""), "Good") << probe.last("replies/write");
    EXPECT_TRUE(eventually([&] { return value_of("Sample") == changed; }, 15s)) << value_of("Sample");

    const std::vector<CallCase> calls = {
        {"shift", "shift", {{"args", json::array({{{"x", 1}, {"y", 2}}, 0.5})}}, "Good",
         json::array({{{"x", 1.5}, {"y", 2}}}), ""},
        {"named", "shift", {{"args", {{"v", {{"x", 0}, {"y", 0}}}, {"dx", -3}}}}, "Good",
         json::array({{{"x", -3}, {"y", 0}}}), ""},
        {"wrong", "shift", {{"args", json::array({{{"x", 1}, {"y", "two"}}, 0.5})}}, "refused", nullptr,
         "v.y is not a number"},
        {"deny", "deny", {{"args", json::array()}}, "BadUserAccessDenied", nullptr, ""},
    };
    for (const auto& c : calls) {
        json payload = c.payload;
        payload["reply_to"] = std::string("replies/") + c.name;
        ASSERT_TRUE(probe.publish(topic("methods", c.method), payload.dump()));
    }
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        const std::string reply = std::string("replies/") + c.name;
        ASSERT_TRUE(probe.wait_for_topic(reply, 15s)) << service.log();
        const json answer = json::parse(probe.last(reply), nullptr, false);
        EXPECT_EQ(answer.value("status", ""), c.status) << answer;
        if (!c.outputs.is_null()) {
            EXPECT_EQ(answer["outputs"], c.outputs) << answer;
        }
        if (*c.reason != '\0') {
            EXPECT_NE(answer.value("reason", "").find(c.reason), std::string::npos) << answer;
        }
    }
    EXPECT_EQ(service.count("cannot be decoded"), 0u);
}

// The load-test structures of --bulk-structures: every BulkStruct.k of every bulk namespace
// published as the server holds it, and written back, while the types of --structures stay
// known to the same server (a Point written on a second port).
json bulk_record(int k) {
    return {{"temperature", k}, {"pressure", k / 4.0}, {"flow", k / 2.0}, {"count", k}, {"total", 1000 * k},
            {"running", k % 2 == 1}, {"state", k % 4}, {"label", "bulk " + std::to_string(k)}};
}

TEST(BulkStructures, EveryBulkRecordIsPublishedInEveryBulkNamespaceAndWrittenBesideTheOtherTypes) {
    Broker broker;
    SimServer sim;
    MqttProbe probe;
    ServiceProcess service{{}};
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(sim.start({"--structures", "--bulk-structures", "3", "--bulk-ns", "2,5"}));
    ASSERT_TRUE(probe.connect(broker.port()));
    ASSERT_TRUE(probe.subscribe("/devices/#"));
    ASSERT_TRUE(probe.subscribe("replies/#"));
    json channels = json::array();
    for (int k = 1; k <= 3; ++k) {
        channels.push_back({{"name", "s" + std::to_string(k)}, {"value_type", "STRUCT"},
                            {"node_id", "BulkStruct." + std::to_string(k)}});
    }
    json bulk = sim_port_json("bulk", sim.port(), 1, "bulk", {2, 5}, channels);
    json plc = sim_port_json("plc", sim.port(), 1, "plc", {2},
                             json::array({{{"name", "point"}, {"value_type", "STRUCT"}, {"node_id", "Struct.Point"}}}));
    for (json* port : {&bulk, &plc}) {
        (*port)["connection"]["payload"] = "json";
        (*port)["connection"]["read_mode"] = "batch";
    }
    ASSERT_TRUE(service.start(service_document(broker.port(), json::array({bulk, plc}))));
    const auto value_on = [&](const std::string& topic) {
        const json message = json::parse(probe.last(topic), nullptr, false);
        return message.is_object() ? message.value("value", json()) : json();
    };
    for (int sid : {2, 5}) {
        for (int k = 1; k <= 3; ++k) {
            const std::string topic = "/devices/bulk_" + std::to_string(sid) + "/controls/s" + std::to_string(k);
            SCOPED_TRACE(topic);
            ASSERT_TRUE(probe.wait_for_topic(topic, 30s)) << service.log();
            EXPECT_EQ(value_on(topic), bulk_record(k)) << probe.last(topic);
        }
    }

    json record = bulk_record(2);
    record["label"] = "rewritten";
    record["running"] = true;
    record["total"] = 1;
    const json point = {{"x", -7.5}, {"y", 8}};
    struct Write {
        std::string topic;
        json value;
    };
    const std::vector<Write> writes = {{"/devices/bulk_5/controls/s2", record}, {"/devices/plc_2/controls/point", point}};
    for (size_t i = 0; i < writes.size(); ++i) {
        const json command = {{"value", writes[i].value}, {"reply_to", "replies/" + std::to_string(i)}};
        ASSERT_TRUE(probe.publish(writes[i].topic + "/on", command.dump()));
    }
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(writes[i].topic);
        ASSERT_TRUE(probe.wait_for_topic("replies/" + std::to_string(i), 15s)) << service.log();
        EXPECT_EQ(json::parse(probe.last("replies/" + std::to_string(i)), nullptr, false).value("status", ""), "Good");
        EXPECT_TRUE(eventually([&] { return value_on(writes[i].topic) == writes[i].value; }, 15s))
            << probe.last(writes[i].topic);
    }
    // The same variable of the other namespace keeps its value.
    EXPECT_EQ(value_on("/devices/bulk_2/controls/s2"), bulk_record(2));
    EXPECT_EQ(service.count("cannot be decoded"), 0u);
}

}  // namespace
}  // namespace tarn::test
