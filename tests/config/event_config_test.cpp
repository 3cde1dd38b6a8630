// The "events" of a port's connection: each entry read with its defaults, and an entry that
// does not fit logged at error and dropped while the others stay.
#include <gtest/gtest.h>

#include "config/opc_config.h"
#include "config_files.h"

namespace tarn::test {
namespace {

using spdlog::level::err;

// The one port of the file, or nullptr when the file or the port did not load.
const OpcPort* load_events(ConfigFile& file) {
    // The pointer leads into file.config, so it is valid only while file lives and until its next
    // read().
    if (!file.read() || file.config->ports.empty()) return nullptr;
    return &file.config->ports.at(0);
}

// Puts the given value under the connection of good_port() unchecked, so a test can also pass
// something that is not a list.
std::string events_document(const json& events) {
    json port = good_port();
    port["connection"]["events"] = events;
    return document_with(json::array({port}));
}

TEST(PortEvents, AnEntryTakesItsDefaults) {
    // The capture is created before the file is read, so it holds the lines logged while loading.
    LogCapture log;
    ConfigFile file(events_document(json::array({{{"name", "alarms"}}})));
    const OpcPort* port = load_events(file);
    ASSERT_NE(port, nullptr) << log.dump();
    ASSERT_EQ(port->events.size(), 1u);
    const EventSubscription& e = port->events[0];
    EXPECT_EQ(e.node_text, "i=2253");
    EXPECT_EQ(e.node.namespaceIndex, 0);
    EXPECT_EQ(e.node.identifier.numeric, 2253u);
    EXPECT_TRUE(e.types.empty());
    EXPECT_EQ(e.min_severity, 0);
    EXPECT_TRUE(e.fields.empty());
    // Built from the port and entry names: port p1 and entry alarms give /events/p1/alarms.
    EXPECT_EQ(e.topic, "/events/" + port->name + "/alarms");
    // A missing optional key must be filled in silently, without a warning.
    EXPECT_EQ(problem_lines(log), 0u) << log.dump();
}

TEST(PortEvents, EveryKeyIsRead) {
    LogCapture log;
    ConfigFile file(events_document(json::array({{{"name", "line"},
                                                  {"node", "ns=3;s=Line1"},
                                                  {"types", {"i=2915", "ns=2;i=7"}},
                                                  {"min_severity", 100},
                                                  {"fields", {"Pressure", "2:Tank/3:Level", "AckedState/Id"}},
                                                  {"topic", "/events/line1/alarms"}}})));
    const OpcPort* port = load_events(file);
    ASSERT_NE(port, nullptr) << log.dump();
    ASSERT_EQ(port->events.size(), 1u);
    const EventSubscription& e = port->events[0];
    EXPECT_EQ(e.node.namespaceIndex, 3);
    ASSERT_EQ(e.types.size(), 2u);
    // From ns=2;i=7, the second type; the order of the file is kept.
    EXPECT_EQ(e.types[1].namespaceIndex, 2);
    EXPECT_EQ(e.types[1].identifier.numeric, 7u);
    EXPECT_EQ(e.min_severity, 100);
    ASSERT_EQ(e.fields.size(), 3u);
    // Paths split at "/", each step in namespace 0 unless it names one.
    struct Step {
        size_t field;
        size_t step;
        uint16_t ns;
        const char* name;
    };
    // Each row is field index, step index, namespace, name: {1, 1, 3, Level} is the second step of
    // 2:Tank/3:Level.
    const Step steps[] = {{0, 0, 0, "Pressure"}, {1, 0, 2, "Tank"}, {1, 1, 3, "Level"},
                          {2, 0, 0, "AckedState"}, {2, 1, 0, "Id"}};
    for (const auto& s : steps) {
        // Guards the indexing below; the field index is covered by the check for three fields
        // above.
        ASSERT_LT(s.step, e.fields[s.field].steps.size());
        EXPECT_EQ(e.fields[s.field].steps[s.step].ns, s.ns) << s.name;
        EXPECT_EQ(e.fields[s.field].steps[s.step].name, s.name);
    }
    EXPECT_EQ(e.fields[1].path, "2:Tank/3:Level");
    EXPECT_EQ(e.topic, "/events/line1/alarms");
    EXPECT_EQ(problem_lines(log), 0u) << log.dump();
}

// One refused entry with the line it must cause; title names the row in the failure output and
// also picks the order of the entries in the test below.
struct BadEntry {
    const char* title;
    json entry;
    const char* error;  // part of the error line
};

TEST(PortEvents, AnEntryThatDoesNotFitIsDroppedAndTheOthersStay) {
    // Each row breaks a single rule. One bad element is enough to drop the whole entry, as with
    // the 7 after the valid i=2915. 1001 and -1 lie outside the severity range, in which the tests
    // above accept 0 and 100.
    const BadEntry cases[] = {
        {"no name", {{"node", "i=2253"}}, "events entry 1 dropped: \"name\" must be a non-empty text"},
        {"not an object", "alarms", "events entry 1 dropped: an entry is not an object"},
        {"node not a node id", {{"name", "a"}, {"node", "2253"}}, "events entry 1 dropped: node 2253:"},
        {"node by namespace URI", {{"name", "a"}, {"node", "nsu=urn:x;i=1"}},
         "events entry 1 dropped: node nsu=urn:x;i=1: a namespace URI (nsu=) is not supported here"},
        {"types not a list", {{"name", "a"}, {"types", "i=2915"}}, "\"types\" must be a list of node id texts"},
        {"a type not a node id", {{"name", "a"}, {"types", {"i=2915", 7}}}, "type 7: not a text"},
        {"severity too high", {{"name", "a"}, {"min_severity", 1001}}, "\"min_severity\" must be a whole number"},
        {"severity negative", {{"name", "a"}, {"min_severity", -1}}, "\"min_severity\" must be a whole number"},
        {"field with an empty step", {{"name", "a"}, {"fields", {"AckedState//Id"}}},
         "field \"AckedState//Id\": an empty browse name"},
        {"field namespace not a number", {{"name", "a"}, {"fields", {"x:Level"}}},
         "field \"x:Level\": namespace \"x\" is not a number below 65536"},
        {"topic with a wildcard", {{"name", "a"}, {"topic", "/events/+"}}, "\"topic\" must be a text without wildcards"},
        {"topic of another entry", {{"name", "good"}}, "topic /events/p1/good is used by another entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A new capture for each case, so a line logged by an earlier one cannot satisfy the
        // check.
        LogCapture log;
        // The bad entry after a good one when it repeats the good one's topic, else before it.
        const bool after = std::string(c.title) == "topic of another entry";
        // Messages number the entries from 1, so a bad entry placed first is reported as entry 1,
        // as the rows expect.
        json events = after ? json::array({{{"name", "good"}}, c.entry}) : json::array({c.entry, {{"name", "good"}}});
        ConfigFile file(events_document(events));
        const OpcPort* port = load_events(file);
        ASSERT_NE(port, nullptr) << log.dump();
        ASSERT_EQ(port->events.size(), 1u);
        // In the topic case both entries are named good, so there the count of one above is what
        // shows the drop.
        EXPECT_EQ(port->events[0].name, "good");
        EXPECT_TRUE(has_at(log, err, c.error)) << log.dump();
    }
}

TEST(PortEvents, EventsThatAreNoListAreIgnoredWithALine) {
    LogCapture log;
    // The braces make an object with the key name, where a list is expected.
    ConfigFile file(events_document({{"name", "a"}}));
    const OpcPort* port = load_events(file);
    // The port itself must still load; only its events are lost.
    ASSERT_NE(port, nullptr) << log.dump();
    EXPECT_TRUE(port->events.empty());
    EXPECT_TRUE(has_at(log, err, "\"events\" must be a list; no events")) << log.dump();
}

}  // namespace
}  // namespace tarn::test
