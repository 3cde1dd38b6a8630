// What every read mode owes the port worker, run as one table over every mode: every value
// type with the same text, a missing node, an array element read both ways (a literal node
// "Name[k]" and an index range into "Name"), a lost session and its reconnection, and a
// stop request before the next request.
//
// A mode's read() is one pass (single, batch) or one turn (subscribe, where values come as
// the server reports them), so the cases collect the values of as many reads as it takes,
// within a bound.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "opc_fixture.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

// Each name is used twice: as the read_mode of the connection and as the suffix of the test name,
// where gtest allows only letters, digits and underscores.
const char* const kModes[] = {"single", "batch", "subscribe"};

// Namespace 2 has a node literally named "Arr[2]" beside the array "Arr"; namespace 3 has
// only the array.
std::string element_server_config() {
    // Arr is {20, 40, 60} in namespace 2 and {30, 60, 90} in namespace 3. The literal node holds
    // 99, which is in neither array, so the value read shows which way was taken.
    nlohmann::json vars = nlohmann::json::array();
    for (int ns : {2, 3}) {
        vars.push_back({{"ns", ns}, {"id", "Arr"}, {"type", "Int32"}, {"array", {10 * ns, 20 * ns, 30 * ns}}});
        vars.push_back({{"ns", ns}, {"id", "Int32"}, {"type", "Int32"}, {"value", -123456}});
    }
    vars.push_back({{"ns", 2}, {"id", "Arr[2]"}, {"type", "Int32"}, {"value", 99}});
    return nlohmann::json{{"variables", vars}}.dump();
}

class ReaderConformance : public OpcClientTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Connection keys that port_json() merges over its defaults, replacing the poll_interval of 0
    // with 1 for subscribe. A read_batch of 4 is less than the 10 or 19 channels of the larger
    // cases, so in batch mode one request cannot hold them all.
    nlohmann::json mode() const {
        return {{"read_mode", GetParam()}, {"poll_interval", std::string(GetParam()) == "subscribe" ? 1 : 0},
                {"read_batch", 4}};
    }
};

TEST_P(ReaderConformance, EveryTypeGivesTheSameText) {
    start_sim();
    std::vector<Channel> channels;
    for (const auto& p : kDefaultSet) channels.push_back({"c_" + p.node, "INT32", p.node});
    build_and_connect(channels, {{2, "sim A"}}, mode());
    const auto got = collect(kDefaultSet.size());
    // Stops here on a missing topic, because at() in the loop below would throw.
    ASSERT_EQ(got.size(), kDefaultSet.size());
    for (const auto& p : kDefaultSet) {
        EXPECT_EQ(got.at("/devices/sim_2/controls/c_" + p.node), p.text) << p.node;
    }
}

TEST_P(ReaderConformance, AMissingNodeIsAnErrorLineAndTheOthersArePublished) {
    start_sim();
    // Capturing starts before the client connects, so the error line counts whether it is logged
    // while connecting or while reading.
    LogCapture log;
    build_and_connect({{"first", "INT32", "Int32"}, {"gone", "INT32", "No.Such.Node"}, {"last", "DOUBLE", "Double"}},
                      {{2, "sim A"}}, mode());
    const auto got = collect(2);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got.count("/devices/sim_2/controls/gone"), 0u);
    EXPECT_EQ(got.at("/devices/sim_2/controls/last"), "-2.500000");
    EXPECT_TRUE(log.has(spdlog::level::err, "Read param error: BadNodeIdUnknown (2150891520) port url: "
                                            "opc.tcp://127.0.0.1, dev: sim A, par: gone"))
        << log.dump();
    EXPECT_TRUE(client->is_connected());
}

TEST_P(ReaderConformance, AnArrayElementIsReadAsALiteralNodeOrByIndexRange) {
    TempDir dir;
    start_sim({"--config", dir.write("vars.json", element_server_config()).string()});
    LogCapture log(spdlog::level::info);
    build_and_connect({{"second", "INT32", "Arr[2]"}, {"int", "INT32", "Int32"}}, {{2, "literal"}, {3, "element"}},
                      mode());
    // Two devices with two channels each make four values.
    const auto got = collect(4);
    ASSERT_EQ(got.size(), 4u) << log.dump();
    EXPECT_EQ(got.at("/devices/sim_2/controls/second"), "99");
    // Elements are counted from 1: Arr[2] of {30, 60, 90} is 60, where counting from 0 would give
    // 90. The device with sid 3 reads from namespace 3.
    EXPECT_EQ(got.at("/devices/sim_3/controls/second"), "60");
    // Each device logs its choice once: sid 3 falls back to the array element, sid 2 finds the
    // literal node.
    EXPECT_EQ(log.count_containing("reads element 2 of array Arr instead"), 1u) << log.dump();
    EXPECT_EQ(log.count_containing("reads node Arr[2] as it stands"), 1u) << log.dump();
    EXPECT_EQ(log.count_containing("Read param error"), 0u) << log.dump();
}

TEST_P(ReaderConformance, ALostSessionIsMarkedAndAReconnectionBringsTheValuesBack) {
    start_sim({"--bulk", "10"});
    std::vector<Channel> channels;
    for (int k = 1; k <= 10; ++k) channels.push_back({"b" + std::to_string(k), "DOUBLE", "Bulk." + std::to_string(k)});
    build_and_connect(channels, {{2, "bulk"}}, mode());
    // Proves that the session delivered values before it is broken.
    ASSERT_EQ(collect(10).size(), 10u);

    LogCapture log(spdlog::level::info);
    sim.signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !port_open(sim.port()); }, 5s));
    // A polling pass sees the loss at once; a subscription when the library notices it
    // (its connectivity check runs every 2 s).
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (client->is_connected() && std::chrono::steady_clock::now() < until) client->reader().read(outgoing);
    EXPECT_FALSE(client->is_connected());
    EXPECT_TRUE(log.has(spdlog::level::info, "Connection lost. Try reconnect")) << log.dump();
    // Values queued before the loss would otherwise be counted by the collect() below as if the
    // new session had brought them.
    drain();

    ASSERT_TRUE(sim.restart());
    ASSERT_TRUE(client->connect(true)) << log.dump();
    const auto got = collect(10);
    EXPECT_EQ(got.size(), 10u);
    // Bulk.k is expected to hold k, so the tenth channel reads 10.
    EXPECT_EQ(got.at("/devices/sim_2/controls/b10"), "10.000000");
}

TEST_P(ReaderConformance, AStopRequestEndsTheReadBeforeTheNextRequest) {
    start_sim({"--bulk", "10"});
    std::vector<Channel> channels;
    for (int k = 1; k <= 10; ++k) channels.push_back({"b" + std::to_string(k), "DOUBLE", "Bulk." + std::to_string(k)});
    build_and_connect(channels, {{2, "bulk"}}, mode());
    // The client was built with this same shared object, so the request is visible to its reader
    // without a further call.
    run_control->set_changed(true);
    // Several turns, because a subscription delivers values as they are reported and a single
    // empty turn would prove little.
    for (int turn = 0; turn < 3; ++turn) client->reader().read(outgoing);
    EXPECT_TRUE(outgoing.empty());
}

// Namespaces by URI (urn:test:line is 2 and urn:test:other 3, or the other way round with
// --reverse-namespaces) with a variable of every kind of identifier and an array.
std::string notation_server_config() {
    // Parsed and dumped again rather than returned as it stands, so a mistake in the text throws
    // here and not as a server that fails to start.
    return nlohmann::json::parse(R"({"namespace_uris": ["urn:test:line", "urn:test:other"], "variables": [
        {"nsu": "urn:test:line", "node": "i=1001", "type": "Int32", "value": 1001},
        {"nsu": "urn:test:line", "node": "g=09087e75-8e5e-499b-954f-f2a9603db28a", "type": "Double", "value": 2.5},
        {"nsu": "urn:test:line", "node": "b=M/RC4w==", "type": "String", "value": "opaque"},
        {"nsu": "urn:test:line", "id": "Line.Speed", "type": "Float", "value": 1.5},
        {"nsu": "urn:test:line", "node": "i=1002", "type": "Int32", "array": [7, 8, 9]},
        {"nsu": "urn:test:other", "id": "Other", "type": "Int32", "value": 5}]})")
        .dump();
}

// One way to write a node in the "node" key, with the text expected from it. The declared type
// does not always match the node's: uri_other and num are Int32, string is a Float.
struct Notation {
    const char* name;
    const char* node;
    const char* type;
    const char* text;    // published while urn:test:line is namespace 2
    bool by_uri;         // still found when the namespaces change places
};

// Indexes count from 1, so in the array {7, 8, 9} the element [2] is 8 and [3] is 9. "bare" names
// no namespace and takes the one given by the device's sid, 2. "num", "bare" and "uri" are three
// spellings of a single node.
const Notation kNotations[] = {
    {"num", "ns=2;i=1001", "INT32", "1001", false},
    {"guid", "ns=2;g=09087e75-8e5e-499b-954f-f2a9603db28a", "DOUBLE", "2.500000", false},
    {"opaque", "ns=2;b=M/RC4w==", "STRING", "opaque", false},
    {"string", "ns=2;s=Line.Speed", "FLOAT", "1.500000", false},
    {"bare", "i=1001", "INT32", "1001", false},
    {"elem", "ns=2;i=1002[2]", "INT32", "8", false},
    {"uri", "nsu=urn:test:line;i=1001", "INT32", "1001", true},
    {"uri_elem", "nsu=urn:test:line;i=1002[3]", "INT32", "9", true},
    {"uri_other", "nsu=urn:test:other;s=Other", "INT32", "5", true},
};

std::vector<Channel> notation_channels(bool with_unknown) {
    std::vector<Channel> channels;
    // node_id stays empty so that port_json() leaves that key out and the notation travels in
    // "node" among the extra keys.
    for (const auto& n : kNotations) channels.push_back({n.name, n.type, "", false, {{"node", n.node}}});
    // No server in these tests has this URI, so the channel can never be resolved.
    if (with_unknown) channels.push_back({"unknown", "INT32", "", false, {{"node", "nsu=urn:test:none;i=1"}}});
    return channels;
}

TEST_P(ReaderConformance, EveryNodeNotationIsRead) {
    TempDir dir;
    start_sim({"--config", dir.write("vars.json", notation_server_config()).string()});
    LogCapture log(spdlog::level::info);
    build_and_connect(notation_channels(true), {{2, "line"}}, mode());
    // Waits for nine messages, one for each notation; the unknown channel is not counted, as it
    // must never send one.
    const auto got = collect(std::size(kNotations));
    for (const auto& n : kNotations) {
        ASSERT_EQ(got.count(std::string("/devices/sim_2/controls/") + n.name), 1u) << n.node << "\n" << log.dump();
        EXPECT_EQ(got.at(std::string("/devices/sim_2/controls/") + n.name), n.text) << n.node;
    }
    EXPECT_EQ(got.count("/devices/sim_2/controls/unknown"), 0u);
    // A URI the server does not have: one line per session, the channel not read at all.
    for (int turn = 0; turn < 3; ++turn) client->reader().read(outgoing);
    EXPECT_EQ(log.count_containing("channel unknown of line: the server has no namespace urn:test:none"), 1u)
        << log.dump();
    EXPECT_EQ(log.count_containing("Read param error"), 0u) << log.dump();
    // A new session looks the URIs up again, so the unknown one is logged a second time.
    ASSERT_TRUE(client->connect(true));
    EXPECT_EQ(log.count_containing("the server has no namespace urn:test:none"), 2u) << log.dump();
}

TEST_P(ReaderConformance, ANamespaceUriIsFoundAgainWhenTheServerOrdersItsNamespacesAnew) {
    TempDir dir;
    const std::string config = dir.write("vars.json", notation_server_config()).string();
    start_sim({"--config", config});
    build_and_connect(notation_channels(false), {{2, "line"}}, mode());
    ASSERT_EQ(collect(std::size(kNotations)).size(), std::size(kNotations));

    // Kept before the stop, because the client's port was built with this number and the new
    // server must answer on it.
    const int port_number = sim.port();
    sim.stop();
    ASSERT_TRUE(sim.start({"--config", config, "--reverse-namespaces"}, port_number));
    drain();
    ASSERT_TRUE(client->connect(true));
    std::map<std::string, std::string> got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    // With the namespaces swapped, ns=2 is urn:test:other, which has none of the nodes that the
    // other notations name, so just the three channels given by URI can publish. The loop counts
    // distinct topics, whereas collect() counts messages and could stop early on a repeated one.
    while (got.size() < 3 && std::chrono::steady_clock::now() < until && client->is_connected()) {
        client->reader().read(outgoing);
        for (const auto& m : drain()) got[m.topic] = m.value;
    }
    for (const auto& n : kNotations) {
        if (!n.by_uri) continue;
        // Indexing with [] makes a missing topic an empty text, which fails the comparison and
        // lets the loop go on.
        EXPECT_EQ(got[std::string("/devices/sim_2/controls/") + n.name], n.text) << n.node;
    }
}

// Separate from ReaderConformance so that the write test runs once, not once per read mode.
class NodeWrite : public OpcClientTest {};

// Commands reach every notation: each channel written, then read back through the client.
TEST_F(NodeWrite, EveryNodeNotationIsWritten) {
    TempDir dir;
    start_sim({"--config", dir.write("vars.json", notation_server_config()).string()});
    LogCapture log;
    build_and_connect(notation_channels(true), {{2, "line"}});
    // A channel whose namespace cannot be found refuses the write with -1 and names the value that
    // was dropped.
    EXPECT_EQ(writer->write_value(param("unknown"), "1"), -1);
    EXPECT_TRUE(log.has(spdlog::level::err, "OpcClient::write_value param unknown: the server has no namespace "
                                            "urn:test:none, value 1 not written"))
        << log.dump();
    // Seven writes change nine channels: num, bare and uri are the same node, so 4321 must come
    // back on all three. elem and uri_elem are neighbours in one array, so 80 and 90 together show
    // that writing an element leaves the other alone.
    const std::pair<const char*, const char*> writes[] = {
        {"num", "4321"},   {"guid", "6.5"},      {"opaque", "new"},     {"string", "2.5"},
        {"elem", "80"},    {"uri_elem", "90"},   {"uri_other", "55"},
    };
    for (const auto& [name, text] : writes) EXPECT_EQ(writer->write_value(param(name), text), 0) << name << log.dump();
    std::map<std::string, std::string> got;
    // Stops as soon as each of the nine topics has a value, and gives up after three passes.
    for (int pass = 0; pass < 3 && got.size() < std::size(kNotations); ++pass) {
        client->reader().read(outgoing);
        for (const auto& m : drain()) got[m.topic] = m.value;
    }
    const std::map<std::string, std::string> expected = {
        {"num", "4321"}, {"guid", "6.500000"}, {"opaque", "new"}, {"string", "2.500000"}, {"bare", "4321"},
        {"elem", "80"},  {"uri", "4321"},      {"uri_elem", "90"}, {"uri_other", "55"}};
    for (const auto& [name, text] : expected) EXPECT_EQ(got["/devices/sim_2/controls/" + name], text) << name;
}

// The generator puts the mode in the test name instead of an index, as in
// EveryMode/ReaderConformance.EveryNodeNotationIsRead/batch.
INSTANTIATE_TEST_SUITE_P(EveryMode, ReaderConformance, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace tarn::test
