/*
 * Checks the way between channels and MQTT topics in both directions: building a channel's value
 * topic and the port's subscription filters, and finding the channel a command topic names. A
 * command topic is the value topic with "/on" appended. On the built-in tree it is split into
 * device name, sid and channel name, which are then looked up; a port with its own topics compares
 * the whole topic instead. The look-up tests go through CommandWriter, which works on an OpcClient
 * built over the fixture's port.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/changed_config.h"
#include "opc/command_writer.h"
#include "opc/opc_client.h"
#include "opc/topics.h"
#include "support/log_capture.h"

namespace tarn {
namespace {

using test::LogCapture;

// The display name joins both parts with a space, "pump 2", while topics join them with an
// underscore, "pump_2". The channels get no topic of their own, so they stay on the built-in tree.
OpcDevice device(const std::string& cname, int32_t sid, const std::vector<std::string>& params) {
    OpcDevice d;
    d.cname = cname;
    d.sid = sid;
    d.name = cname + " " + std::to_string(sid);
    for (const auto& name : params) {
        OpcParam p;
        p.name = name;
        p.value_type = "INT32";
        d.params.push_back(p);
    }
    return d;
}

struct TopicCase {
    std::string cname;
    int32_t sid;
    std::string name;
    std::string topic;
};

// GoogleTest finds this overload through the argument's namespace and prints the topic for a
// parameter instead of its raw bytes.
void PrintTo(const TopicCase& c, std::ostream* os) { *os << c.topic; }

class TopicBuild : public ::testing::TestWithParam<TopicCase> {};

TEST_P(TopicBuild, ValueTopicAndItsCommandTopicParseBack) {
    const TopicCase& c = GetParam();
    const OpcDevice d = device(c.cname, c.sid, {c.name});
    // The leftover text shows that make_topic replaces the string and does not append to it.
    std::string topic = "old content";
    make_topic(topic, d, d.params[0]);
    EXPECT_EQ(topic, c.topic);

    std::string cname, sid, name;
    // A round trip: what make_topic joined must come apart into the same fields, with the sid as
    // text.
    ASSERT_TRUE(parse_topic(topic + "/on", cname, sid, name));
    EXPECT_EQ(cname, c.cname);
    EXPECT_EQ(sid, std::to_string(c.sid));
    EXPECT_EQ(name, c.name);
}

// "pump_a" with sid 2 becomes "pump_a_2" and parses back only because the split is at the last
// underscore. A channel named "on" gives ".../controls/on/on", of which just the final "/on" is
// cut. The braces in "a b{}" must come through as plain text, not as a format placeholder.
INSTANTIATE_TEST_SUITE_P(
    Fields, TopicBuild,
    ::testing::Values(TopicCase{"boiler", 3, "temp", "/devices/boiler_3/controls/temp"},
                      TopicCase{"pump_a", 2, "speed", "/devices/pump_a_2/controls/speed"},
                      TopicCase{"dev", -4, "x", "/devices/dev_-4/controls/x"},
                      TopicCase{"sw", 1, "onoff", "/devices/sw_1/controls/onoff"},
                      TopicCase{"sw", 1, "on", "/devices/sw_1/controls/on"},
                      TopicCase{"a b{}", 0, "", "/devices/a b{}_0/controls/"}));

struct ParseCase {
    std::string topic;
    bool ok;
    std::string cname, sid, name;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.topic; }

ParseCase rejected(const std::string& topic) { return {topic, false, "", "", ""}; }

class TopicParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TopicParse, SplitsAtFirstDevicesFirstControlsLastOnLastUnderscore) {
    const ParseCase& c = GetParam();
    std::string cname, sid, name;
    ASSERT_EQ(parse_topic(c.topic, cname, sid, name), c.ok) << c.topic;
    // After a refusal the three output strings are not looked at, so callers should not count on
    // their content.
    if (!c.ok) return;
    EXPECT_EQ(cname, c.cname);
    EXPECT_EQ(sid, c.sid);
    EXPECT_EQ(name, c.name);
}

// The sid stays text, so "07" keeps its zero, and empty parts are accepted: "_" gives an empty
// name and an empty sid. Only a missing separator, underscore or final "/on" causes a refusal. In
// "a/on/on" the last "/on" is the suffix, which leaves the channel "a/on".
INSTANTIATE_TEST_SUITE_P(
    Topics, TopicParse,
    ::testing::Values(ParseCase{"/devices/pump_a_2/controls/speed/on", true, "pump_a", "2", "speed"},
                      ParseCase{"/devices/b_07/controls/p/on", true, "b", "07", "p"},
                      ParseCase{"/devices/sw_1/controls//on", true, "sw", "1", ""},
                      ParseCase{"/devices/_/controls/p/on", true, "", "", "p"},
                      ParseCase{"/devices/sw_1/controls/a/on/on", true, "sw", "1", "a/on"},
                      // Text before "/devices/" and after the last "/on" plays no part.
                      ParseCase{"x/devices/sw_1/controls/p/on/devices/y_2/controls/q", true, "sw", "1", "p"},
                      rejected("/device/b_1/controls/p/on"),
                      rejected("/devices/b_1/control/p/on"),
                      rejected("/devices/b_1/controls/p"),
                      rejected("/devices/b1/controls/p/on"),
                      rejected(""),
                      // A value topic of a channel named "on", not a command topic.
                      rejected("/devices/b_1/controls/on"),
                      // "/controls/" ahead of the device part.
                      rejected("/controls/x/devices/b_1/on")));

TEST(Topics, EveryDeviceGetsOneFilterInListOrder) {
    OpcPort port;
    port.devices = {device("pump", 2, {"speed"}), device("pump", 2, {}), device("valve_x", -1, {})};
    port.devices[1].enabled = false;
    LogCapture log;
    // The entry already present must survive, as make_sub_topics appends to the list.
    std::vector<std::string> filters{"kept"};
    make_sub_topics(port, filters);
    // One filter per device, with "+" standing for a single topic level, the channel name. The
    // second device repeats the first one's name and sid, has no channels and is disabled, and
    // still adds its filter.
    const std::vector<std::string> expected{"kept", "/devices/pump_2/controls/+/on",
                                            "/devices/pump_2/controls/+/on",
                                            "/devices/valve_x_-1/controls/+/on"};
    EXPECT_EQ(filters, expected);
    EXPECT_EQ(log.count("add topic to subscription: /devices/pump_2/controls/+/on"), 2u);
    EXPECT_TRUE(log.has(spdlog::level::debug, "add topic to subscription: /devices/valve_x_-1/controls/+/on"));
}

TEST(Topics, PortWithoutDevicesGivesNoFilter) {
    OpcPort port;
    std::vector<std::string> filters;
    make_sub_topics(port, filters);
    EXPECT_TRUE(filters.empty());
}

class ClientTopics : public ::testing::Test {
protected:
    // Two devices share the name "pump_a" and sid 2 but have different channels, so a look-up that
    // stopped at the first matching device would miss "level".
    ClientTopics() {
        port.devices = {device("pump_a", 2, {"speed"}), device("pump_a", 2, {"level"}),
                        device("dev", -4, {"x"})};
    }
    OpcPort port;
    std::shared_ptr<ChangedConfig> run_control = std::make_shared<ChangedConfig>();
};

// The command path's look-up of the channel a command topic names.
TEST_F(ClientTopics, ChannelOfLooksUpTheParsedParts) {
    OpcClient client(port, run_control);
    CommandWriter writer(client);
    LogCapture log;
    const OpcParam* found = writer.channel_of("/devices/pump_a_2/controls/level/on");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "level");
    EXPECT_TRUE(log.has(spdlog::level::debug, "OpcClient::find_param cname: pump_a, sid: 2, param: level"));

    found = writer.channel_of("/devices/dev_-4/controls/x/on");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "x");
    // No device has sid 3, so the match on name alone is not enough. In the next topic the empty
    // channel name does parse, and it is the look-up that finds nothing.
    EXPECT_EQ(writer.channel_of("/devices/pump_a_3/controls/speed/on"), nullptr);
    EXPECT_EQ(writer.channel_of("/devices/pump_a_2/controls//on"), nullptr);
}

// Both topics fail in parsing, the first for lack of "/on" and the second for lack of an
// underscore, so the search that writes the debug line is never reached.
TEST_F(ClientTopics, ChannelOfANonCommandTopicLogsNothing) {
    OpcClient client(port, run_control);
    CommandWriter writer(client);
    LogCapture log;
    EXPECT_EQ(writer.channel_of("/devices/pump_a_2/controls/speed"), nullptr);
    EXPECT_EQ(writer.channel_of("/devices/pumpa2/controls/speed/on"), nullptr);
    EXPECT_EQ(log.count_containing("OpcClient::find_param"), 0u) << log.dump();
}

// The port worker subscribes to the port's filters and the readers publish under the
// topics the tree builds, device by device.
TEST_F(ClientTopics, ThePortsFiltersAndTopicsComeFromTheTree) {
    std::vector<std::string> filters;
    make_sub_topics(port, filters);
    // Three devices give three filters, the first two being equal; the filter of "dev" therefore
    // stands at index 2.
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[2], "/devices/dev_-4/controls/+/on");
    std::string topic;
    make_topic(topic, port.devices[0], port.devices[0].params[0]);
    EXPECT_EQ(topic, "/devices/pump_a_2/controls/speed");
}

// A port with its own topics: every channel's command topic is subscribed and a
// command is found by its whole topic, whatever the topic looks like.
class OwnTopics : public ::testing::Test {
protected:
    // An empty `topic` means the built-in tree, so one port mixes both kinds here. The two
    // channels called "force" differ only in their device.
    OwnTopics() {
        port.devices = {device("press", 2, {"force", "temp"}), device("press", 3, {"force"})};
        port.devices[0].params[0].topic = "plant/Line1/Press2/force";
        port.devices[0].params[1].topic = "plant/Line1/Press2/temp";
        port.devices[0].params[1].read_only = true;
        // Device 3 stays on the built-in tree in the same port.
        port.own_topics = true;
    }
    OpcPort port;
    std::shared_ptr<ChangedConfig> run_control = std::make_shared<ChangedConfig>();
};

TEST_F(OwnTopics, EachChannelsCommandTopicIsSubscribed) {
    LogCapture log;
    std::vector<std::string> filters;
    make_sub_topics(port, filters);
    // With own topics there is no wildcard: device 3 gets the exact command topic of its channel,
    // not "/devices/press_3/controls/+/on". The read-only channel is subscribed as well.
    const std::vector<std::string> expected{"plant/Line1/Press2/force/on", "plant/Line1/Press2/temp/on",
                                            "/devices/press_3/controls/force/on"};
    EXPECT_EQ(filters, expected);
    EXPECT_TRUE(log.has(spdlog::level::debug, "add topic to subscription: plant/Line1/Press2/force/on"));
    std::string topic;
    make_topic(topic, port.devices[0], port.devices[0].params[1]);
    EXPECT_EQ(topic, "plant/Line1/Press2/temp");
}

struct LookupCase {
    std::string topic;
    std::string channel;  // "device sid/name"; empty: none
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.topic; }

// OwnTopics is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class OwnTopicLookup : public OwnTopics, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(OwnTopicLookup, ChannelOfFindsTheWholeCommandTopic) {
    const LookupCase& c = GetParam();
    OpcClient client(port, run_control);
    CommandWriter writer(client);
    const OpcParam* found = writer.channel_of(c.topic);
    std::string named;
    for (const auto& d : port.devices) {
        for (const auto& p : d.params) {
            // Comparing addresses works because the client looks up in this very port object, not
            // in a copy. The port must therefore outlive the client. With no match `named` stays
            // empty, which is the expected text for "none".
            if (&p == found) named = std::to_string(d.sid) + "/" + p.name;
        }
    }
    EXPECT_EQ(named, c.channel);
}

// The sid in the expected text tells the two "force" channels apart. With "/on/on" only one suffix
// may be taken off, and what remains, ".../force/on", is no channel's topic.
INSTANTIATE_TEST_SUITE_P(
    Topics, OwnTopicLookup,
    ::testing::Values(LookupCase{"plant/Line1/Press2/force/on", "2/force"},
                      // A read-only channel is found, and refused as read-only by the write.
                      LookupCase{"plant/Line1/Press2/temp/on", "2/temp"},
                      LookupCase{"/devices/press_3/controls/force/on", "3/force"},
                      // The built-in tree of a channel that has a topic of its own names nothing.
                      LookupCase{"/devices/press_2/controls/force/on", ""},
                      LookupCase{"plant/Line1/Press2/force", ""},
                      LookupCase{"plant/Line1/Press2/force/on/on", ""},
                      LookupCase{"", ""}));

}  // namespace
}  // namespace tarn
