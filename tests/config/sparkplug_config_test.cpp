// The "sparkplug" key: the edge node's ids and where bdSeq is kept; a missing or bad id
// refuses the file with a line naming the key. And the node's layout: device ids,
// aliases unique across the node, datatypes from the value types.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "config/opc_config.h"
#include "config/sparkplug_config.h"
#include "support/log_capture.h"

namespace tarn::test {
namespace {

// The expected ids are compared on refused rows too. Ids are stored one by one, group, then
// edge_node, then primary_host, so a bad edge_node leaves the group "g" in place while the bad id
// itself stays empty. state_dir falls back to "/var/lib/uaferry", also when the given one is
// refused.
struct SparkplugCase {
    const char* title;
    const char* document;
    const char* instance;
    bool accepted;
    bool enabled;
    const char* group;
    const char* edge_node;
    const char* primary_host;
    const char* state_dir;
    const char* error;  // part of the error line, nullptr for none
};

// instance only fills in for a missing edge_node: "gw-7" is used when the key is absent, but
// "line1-gw" wins over the instance "gw". With neither, the document is refused. An absent
// "sparkplug" key is accepted and leaves the feature off, with the instance not copied into
// edge_node.
TEST(SparkplugConfig, Reading) {
    const SparkplugCase cases[] = {
        {"absent", R"({})", "gw", true, false, "", "", "", "/var/lib/uaferry", nullptr},
        {"every key", R"({"sparkplug": {"group": "plant1", "edge_node": "line1-gw", "primary_host": "scada1",
                          "state_dir": "/tmp/sp"}})",
         "gw", true, true, "plant1", "line1-gw", "scada1", "/tmp/sp", nullptr},
        {"edge_node from instance", R"({"sparkplug": {"group": "plant1"}})", "gw-7", true, true, "plant1", "gw-7", "",
         "/var/lib/uaferry", nullptr},
        {"UTF-8 ids", R"({"sparkplug": {"group": "Halle Süd", "edge_node": "Linie 1"}})", "", true, true,
         "Halle Süd", "Linie 1", "", "/var/lib/uaferry", nullptr},
        {"no edge_node, no instance", R"({"sparkplug": {"group": "plant1"}})", "", false, false, "plant1", "", "",
         "/var/lib/uaferry", "sparkplug edge_node is missing"},
        {"no group", R"({"sparkplug": {"edge_node": "n"}})", "", false, false, "", "", "", "/var/lib/uaferry",
         "sparkplug group is missing"},
        {"group with a slash", R"({"sparkplug": {"group": "a/b", "edge_node": "n"}})", "", false, false, "", "", "",
         "/var/lib/uaferry", "sparkplug group \"a/b\" holds"},
        {"edge_node with +", R"({"sparkplug": {"group": "g", "edge_node": "n+"}})", "", false, false, "g", "", "",
         "/var/lib/uaferry", "sparkplug edge_node \"n+\" holds"},
        {"primary_host with #", R"({"sparkplug": {"group": "g", "edge_node": "n", "primary_host": "h#"}})", "", false,
         false, "g", "n", "", "/var/lib/uaferry", "sparkplug primary_host \"h#\" holds"},
        {"empty group", R"({"sparkplug": {"group": "", "edge_node": "n"}})", "", false, false, "", "", "",
         "/var/lib/uaferry", "is empty"},
        {"group not a text", R"({"sparkplug": {"group": 7, "edge_node": "n"}})", "", false, false, "", "", "",
         "/var/lib/uaferry", "sparkplug group 7 is not a text"},
        {"group with a letter beyond ASCII", "{\"sparkplug\": {\"group\": \"a\\u00ff\", \"edge_node\": \"n\"}}", "", true, true,
         "a\xc3\xbf", "n", "", "/var/lib/uaferry", nullptr},
        {"not an object", R"({"sparkplug": "plant1"})", "gw", false, false, "", "", "", "/var/lib/uaferry",
         "sparkplug \"plant1\" is not an object"},
        {"empty state_dir", R"({"sparkplug": {"group": "g", "state_dir": ""}})", "gw", false, false, "g", "gw", "",
         "/var/lib/uaferry", "sparkplug state_dir \"\" is not a folder name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        // A new config for every row, so that the default state_dir and the empty ids really come
        // from this reading.
        SparkplugConfig config;
        EXPECT_EQ(read_sparkplug(nlohmann::json::parse(c.document), c.instance, config), c.accepted);
        // enabled stays false on every refused row, even where group and edge_node were stored, so
        // it is the field that tells whether the ids are complete.
        EXPECT_EQ(config.enabled, c.enabled);
        EXPECT_EQ(config.group, c.group);
        EXPECT_EQ(config.edge_node, c.edge_node);
        EXPECT_EQ(config.primary_host, c.primary_host);
        EXPECT_EQ(config.state_dir, c.state_dir);
        if (c.error != nullptr) {
            EXPECT_TRUE(log.has_containing(c.error)) << log.dump();
        } else {
            // Accepted rows must log nothing at all, so a notice about the instance standing in
            // for edge_node would fail here.
            EXPECT_EQ(log.lines().size(), 0u) << log.dump();
        }
    }
}

// sparkplug_id_problem returns a description of the fault, and an empty text means that the id is
// usable. Ids become topic levels, hence no "/", "+" or "#". They must also be well-formed UTF-8:
// the byte rows cover a byte that cannot occur, a sequence cut short, an overlong form and an
// encoded surrogate. The last row is a valid four-byte character and must pass.
TEST(SparkplugConfig, IdProblems) {
    const std::pair<std::string, bool> ids[] = {
        {"plant1", true}, {"Halle Süd", true}, {"", false}, {"a/b", false}, {"a+", false}, {"#", false},
        {"\xff", false}, {"\xc3", false}, {"\xc0\x80", false}, {"\xed\xa0\x80", false}, {"\xf0\x9f\x98\x80", true},
    };
    for (const auto& [id, good] : ids) {
        EXPECT_EQ(sparkplug_id_problem(id).empty(), good) << id;
    }
}

// Ports "a" and "c" ask for the sparkplug payload and "b" between them does not. The gap shows
// that port_index counts in config.ports, not among the sparkplug ports: pump_5 has index 2, not
// 1.
TEST(SparkplugConfig, LayoutOverThePorts) {
    const char* document = R"({
      "mqtt": {"url": "127.0.0.1", "port": 1883},
      "sparkplug": {"group": "plant1", "edge_node": "gw"},
      "ports": [
        {"connection": {"type": "opc.ua", "name": "a", "payload": "sparkplug", "tcp": {"url": "opc.tcp://x", "port": 4840}},
         "parameters": [{"cname": "plc", "config": {"channels": [
            {"name": "t", "value_type": "DOUBLE", "node_id": "T"},
            {"name": "on", "value_type": "BOOL", "node_id": "On"},
            {"name": "odd", "value_type": "GUID", "node_id": "G"}]}}],
         "devices": [{"sid": 2, "name": "two", "cname": "plc"}, {"sid": -3, "name": "three", "cname": "plc"}]},
        {"connection": {"type": "opc.ua", "name": "b", "tcp": {"url": "opc.tcp://y", "port": 4840}},
         "parameters": [{"cname": "m", "config": {"channels": [{"name": "x", "value_type": "INT16", "node_id": "X"}]}}],
         "devices": [{"sid": 1, "name": "one", "cname": "m"}]},
        {"connection": {"type": "opc.ua", "name": "c", "payload": "sparkplug", "tcp": {"url": "opc.tcp://z", "port": 4840}},
         "parameters": [{"cname": "pump", "config": {"channels": [{"name": "rpm", "value_type": "UINT32", "node_id": "R"}]}}],
         "devices": [{"sid": 5, "name": "five", "cname": "pump"}]}]})";
    nlohmann::json doc = nlohmann::json::parse(document);
    // fill_config is given the parsed document, so the file name is not used for reading in this
    // test.
    OpcConfig config(std::make_shared<ChangedConfig>(), "unused.json");
    LogCapture log;
    // Fatal, because everything below works on the ports that this call fills.
    ASSERT_TRUE(config.fill_config(doc)) << log.dump();
    const auto layout = sparkplug_layout(config.ports);
    // Also fatal: the checks below index up to layout[2].
    ASSERT_EQ(layout.size(), 3u) << "the devices of the sparkplug ports only";
    EXPECT_EQ(layout[0].id, "plc_2");
    // A device id is the cname, "_" and the sid, and the sign of a negative sid is kept.
    EXPECT_EQ(layout[1].id, "plc_-3");
    EXPECT_EQ(layout[2].id, "pump_5");
    EXPECT_EQ(layout[2].port_index, 2u);
    std::set<uint64_t> aliases;
    for (const auto& device : layout) {
        // insert reports false for an alias already in the set, so a repeat is caught whether it
        // is within one device or between devices of different ports.
        for (const auto& metric : device.metrics) EXPECT_TRUE(aliases.insert(metric.alias).second) << metric.alias;
    }
    // Two devices with the 3 channels of "plc" and one with the single channel of "pump": 2 * 3 +
    // 1 = 7. Devices sharing a class still get aliases of their own, and the channel of port "b"
    // takes none.
    EXPECT_EQ(aliases.size(), 7u);
    EXPECT_EQ(*aliases.begin(), 1u);
    EXPECT_EQ(layout[0].metrics[0].datatype, spdt::Double);
    EXPECT_EQ(layout[0].metrics[1].datatype, spdt::Boolean);
    // GUID has no datatype fixed in advance, so the metric is laid out as Unknown instead of being
    // left out; it still counts among the 7 aliases.
    EXPECT_EQ(layout[0].metrics[2].datatype, spdt::Unknown) << "told by the first value";
    EXPECT_EQ(layout[2].metrics[0].datatype, spdt::UInt32);
    // The message type stands between the group and the edge node. The device id is a last,
    // optional level: without it the topic ends at the node.
    EXPECT_EQ(sparkplug_topic(config.sparkplug, "DDATA", "plc_2"), "spBv1.0/plant1/DDATA/gw/plc_2");
    EXPECT_EQ(sparkplug_topic(config.sparkplug, "NBIRTH"), "spBv1.0/plant1/NBIRTH/gw");
}

// The payload is set here at the top level and the port has none of its own, so the port inherits
// it. That alone needs the "sparkplug" object, since there are no ids to build topics from, and
// the whole document is refused instead of the port being skipped.
TEST(SparkplugConfig, SparkplugPortsNeedTheObject) {
    nlohmann::json doc = nlohmann::json::parse(R"({
      "mqtt": {"url": "127.0.0.1", "port": 1883}, "payload": "sparkplug",
      "ports": [{"connection": {"type": "opc.ua", "name": "a", "tcp": {"url": "opc.tcp://x", "port": 4840}},
         "parameters": [{"cname": "plc", "config": {"channels": [{"name": "t", "value_type": "DOUBLE", "node_id": "T"}]}}],
         "devices": [{"sid": 2, "name": "two", "cname": "plc"}]}]})");
    OpcConfig config(std::make_shared<ChangedConfig>(), "unused.json");
    LogCapture log;
    EXPECT_FALSE(config.fill_config(doc));
    EXPECT_TRUE(log.has_containing("sparkplug is missing")) << log.dump();
}

}  // namespace
}  // namespace tarn::test
