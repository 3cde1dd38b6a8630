// Server-defined structures end to end: the real service between mosquitto and the
// simulation server started with --structures. Every structure channel of a json port is
// published as a JSON object equal to what the server holds (nested structures, arrays of
// structures, optional fields, unions, enumerations), in every read mode; a text port
// keeps its empty text; a "STRUCT" command is written and read back, and one with a
// missing field or a field of the wrong type is refused with a reason naming the field.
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

class Structures : public ::testing::Test {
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

    Broker broker;
    SimServer sim;
    MqttProbe probe;
    ServiceProcess service{{}};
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

}  // namespace
}  // namespace tarn::test
