// The batch read mode: the same messages as the single pass in fewer requests, chunks
// sized to the server's limits, array elements read by index range where the server has
// no node "Name[k]", and a lost connection in the middle of a pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opc_fixture.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace tarn::test {
namespace {

using BatchRead = OpcClientTest;

// A server whose namespace 2 has a node literally named "Arr[2]" beside the array "Arr",
// while namespace 3 has only the array: the same channel is a plain node on device 2 and
// an array element on device 3.
std::string element_server_config() {
    // The values tell the two readings of Arr[2] apart. The array holds 20, 40, 60 in namespace 2
    // and 30, 60, 90 in namespace 3. The index in the name counts from 1, so element 2 on device 3
    // is 60, while the plain node on device 2 holds 99 and not the 40 of the array beside it.
    nlohmann::json vars = nlohmann::json::array();
    for (int ns : {2, 3}) {
        vars.push_back({{"ns", ns}, {"id", "Arr"}, {"type", "Int32"}, {"array", {10 * ns, 20 * ns, 30 * ns}}});
        vars.push_back({{"ns", ns}, {"id", "Int32"}, {"type", "Int32"}, {"value", -123456}});
        vars.push_back({{"ns", ns}, {"id", "Double"}, {"type", "Double"}, {"value", -2.5}});
        vars.push_back({{"ns", ns}, {"id", "Text"}, {"type", "String"}, {"value", "hello world"}});
    }
    vars.push_back({{"ns", 2}, {"id", "Arr[2]"}, {"type", "Int32"}, {"value", 99}});
    return nlohmann::json{{"variables", vars}}.dump();
}

// One pass in the given mode on a client of its own; the messages and the log lines.
struct Pass {
    std::vector<msg> sent;
    std::vector<std::string> lines;
};

class ModeComparison : public OpcClientTest {
protected:
    Pass run(const std::string& mode, const std::vector<Channel>& channels, const std::vector<Device>& devices) {
        Pass out;
        // Capturing starts before the connection is made, so the lines written while connecting
        // are compared as well.
        LogCapture log(spdlog::level::info);
        build_and_connect(channels, devices, {{"read_mode", mode}});
        client->reader().read(outgoing);
        out.sent = drain();
        out.lines = texts_of(log);
        return out;
    }
};

// Both modes run against one server with the same channels. A missing node, a literal name, an
// array element and a whole array are mixed among plain nodes, so a batch that reported failures
// or element reads out of turn would differ from the single pass.
TEST_F(ModeComparison, BatchGivesTheMessagesAndErrorLinesOfTheSinglePassInTheSameOrder) {
    TempDir dir;
    start_sim({"--config", dir.write("vars.json", element_server_config()).string()});
    std::vector<Channel> channels = {{"int", "INT32", "Int32"},
                                     {"ghost", "INT32", "No.Such.Node"},
                                     {"second", "INT32", "Arr[2]"},
                                     {"double", "DOUBLE", "Double"},
                                     {"text", "STRING", "Text"},
                                     {"whole", "INT32", "Arr"}};
    const std::vector<Device> devices = {{2, "literal"}, {3, "element"}};
    const Pass single = run("single", channels, devices);
    const Pass batch = run("batch", channels, devices);

    // Two devices with six channels each give 12 reads; ghost fails on both, which leaves 10
    // messages. Each device has five in channel order, so index 1 is second on device 2 and index
    // 6 is second on device 3.
    ASSERT_EQ(single.sent.size(), 10u);
    ASSERT_EQ(batch.sent.size(), single.sent.size());
    for (size_t i = 0; i < single.sent.size(); ++i) {
        EXPECT_EQ(batch.sent[i].topic, single.sent[i].topic) << i;
        EXPECT_EQ(batch.sent[i].value, single.sent[i].value) << i;
    }
    // The literal node of device 2, element 2 of the array of device 3.
    EXPECT_EQ(single.sent[1].topic, "/devices/sim_2/controls/second");
    EXPECT_EQ(single.sent[1].value, "99");
    EXPECT_EQ(single.sent[6].topic, "/devices/sim_3/controls/second");
    EXPECT_EQ(single.sent[6].value, "60");
    EXPECT_EQ(single.sent[4].value, "");  // a whole array stays an empty text
    // Everything but the batch's own line about its request size is the same.
    std::vector<std::string> batch_lines;
    for (const auto& line : batch.lines) {
        if (line.find("in requests of up to") == std::string::npos) batch_lines.push_back(line);
    }
    EXPECT_EQ(batch_lines, single.lines);
    // Equal lists could both lack a line, so the lines for the missing node and for the two
    // readings of Arr[2] are looked for in each.
    for (const auto* lines : {&single.lines, &batch.lines}) {
        const std::string joined = testing::PrintToString(*lines);
        EXPECT_NE(joined.find("Read param error: BadNodeIdUnknown (2150891520) port url: opc.tcp://127.0.0.1, dev: "
                              "literal, par: ghost"),
                  std::string::npos)
            << joined;
        EXPECT_NE(joined.find("channel second of element reads element 2 of array Arr instead"), std::string::npos)
            << joined;
        EXPECT_NE(joined.find("channel second of literal reads node Arr[2] as it stands"), std::string::npos)
            << joined;
    }
}

// Three passes must log the choice of the array element once, and a new session logs it again,
// which is why the count goes from 1 to 2 after connect(true). Finding no node Arr[2] is part of
// that decision and must not show as a read error.
TEST_F(ModeComparison, TheElementDecisionIsMadeOncePerSession) {
    TempDir dir;
    start_sim({"--config", dir.write("vars.json", element_server_config()).string()});
    for (const std::string mode : {"single", "batch"}) {
        SCOPED_TRACE(mode);
        LogCapture log(spdlog::level::info);
        build_and_connect({{"second", "INT32", "Arr[2]"}}, {{3, "element"}}, {{"read_mode", mode}});
        for (int pass = 0; pass < 3; ++pass) client->reader().read(outgoing);
        const std::vector<msg> sent = drain();
        ASSERT_EQ(sent.size(), 3u);
        for (const auto& m : sent) EXPECT_EQ(m.value, "60");
        EXPECT_EQ(log.count_containing("reads element 2 of array Arr instead"), 1u) << log.dump();
        EXPECT_EQ(log.count_containing("Read param error"), 0u) << log.dump();
        // A new session decides again.
        ASSERT_TRUE(client->connect(true));
        client->reader().read(outgoing);
        EXPECT_EQ(drain().size(), 1u);
        EXPECT_EQ(log.count_containing("reads element 2 of array Arr instead"), 2u) << log.dump();
    }
}

std::vector<Channel> bulk_channels(int n) {
    std::vector<Channel> channels;
    for (int k = 1; k <= n; ++k) channels.push_back({"b" + std::to_string(k), "DOUBLE", "Bulk." + std::to_string(k)});
    return channels;
}

// Values carry six decimals, so Bulk.7 must arrive as 7.000000 on control b7. The size is asserted
// first because the loop indexes sent up to n - 1.
void expect_bulk_values(const std::vector<msg>& sent, int n) {
    ASSERT_EQ(sent.size(), static_cast<size_t>(n));
    for (int k = 1; k <= n; ++k) {
        EXPECT_EQ(sent[k - 1].topic, "/devices/sim_2/controls/b" + std::to_string(k));
        EXPECT_EQ(sent[k - 1].value, std::to_string(k) + ".000000");
    }
}

TEST_F(BatchRead, ChunksFollowTheServersLimitAndTheReadBatchCap) {
    struct Case {
        const char* title;
        std::vector<std::string> server;
        nlohmann::json connection;
        // The size expected in the log: the smaller of the server's limit and read_batch, 1000
        // when neither is given, or the size at which halving ends.
        uint32_t chunk;
        size_t refusals;
    };
    const Case cases[] = {
        {"announced limit 7", {"--bulk", "50", "--max-nodes-per-read", "7"}, {{"read_mode", "batch"}}, 7, 0},
        {"no limit: 1,000", {"--bulk", "50"}, {{"read_mode", "batch"}}, 1000, 0},
        {"read_batch caps the announced limit", {"--bulk", "50", "--max-nodes-per-read", "7"},
         {{"read_mode", "batch"}, {"read_batch", 5}}, 5, 0},
        // 50 is refused, then 25 and 12; 6 works.
        {"announced 0 but enforced at 7: halving finds a working size",
         {"--bulk", "50", "--max-nodes-per-read", "7", "--announce-max-nodes-per-read", "0"},
         {{"read_mode", "batch"}}, 6, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case needs other server arguments, so it has a server of its own instead of the
        // fixture's sim.
        SimServer server;
        ASSERT_TRUE(server.start(c.server));
        LogCapture log(spdlog::level::info);
        client.reset();
        port = OpcPort();
        ASSERT_TRUE(port.fill(port_json("opc.tcp://127.0.0.1", server.port(), bulk_channels(50), {{2, "bulk"}},
                                        c.connection)));
        client = std::make_unique<OpcClient>(port, run_control);
        ASSERT_TRUE(client->connect(false));
        // The second pass shows that the size found is kept: were 50 tried afresh, the last case
        // would count six refusals and not three.
        for (int pass = 0; pass < 2; ++pass) {
            client->reader().read(outgoing);
            expect_bulk_values(drain(), 50);
        }
        // The size in use: the one the session started with, or the last halving.
        const std::string chunk = std::to_string(c.chunk);
        // Compares the end of the line, because a plain search for a size of 7 would also find 70.
        const auto ends_with = [&](const std::string& tail) {
            for (const auto& line : log.lines()) {
                const std::string& t = line.text;
                if (t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0) return true;
            }
            return false;
        };
        EXPECT_TRUE(c.refusals == 0 ? ends_with(" in requests of up to " + chunk)
                                    : log.has_containing("; reading " + chunk + " at a time from now on"))
            << log.dump();
        EXPECT_EQ(log.count_containing("the server refused a read of"), c.refusals) << log.dump();
        EXPECT_EQ(log.count_containing("Read param error"), 0u) << log.dump();
        // The client is a member of the fixture and would outlive server, which ends with this
        // loop body; dropping it here lets it go while the server still runs.
        client.reset();
    }
}

// With read_batch 10 the 100 channels take ten requests, so a single error line proves that the
// pass gave up at the first failed one and did not try the others.
TEST_F(BatchRead, ConnectionLostMidPassMarksTheSessionLostAndAReconnectBringsTheValuesBack) {
    start_sim({"--bulk", "100"});
    build_and_connect(bulk_channels(100), {{2, "bulk"}}, {{"read_mode", "batch"}, {"read_batch", 10}});
    client->reader().read(outgoing);
    expect_bulk_values(drain(), 100);

    LogCapture log;
    // SIGKILL gives the server no chance to close its sessions. Waiting for the port makes sure
    // that the next pass meets a dead server and not one about to die.
    sim.signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !port_open(sim.port()); }, 5s));
    client->reader().read(outgoing);
    // Which of the two codes comes depends on how the library notices the loss, so either will do.
    EXPECT_TRUE(log.has_containing("Read param error: BadSecureChannelClosed") ||
                log.has_containing("Read param error: BadConnectionClosed"))
        << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::info, "Connection lost. Try reconnect"));
    EXPECT_EQ(log.count_containing("Read param error"), 1u) << "the pass ends at the loss";
    EXPECT_FALSE(client->is_connected());
    EXPECT_TRUE(outgoing.empty());

    ASSERT_TRUE(sim.restart());
    ASSERT_TRUE(client->connect(true)) << log.dump();
    client->reader().read(outgoing);
    expect_bulk_values(drain(), 100);
}

TEST_F(BatchRead, StopRequestEndsThePassBetweenChunks) {
    start_sim({"--bulk", "100"});
    build_and_connect(bulk_channels(100), {{2, "bulk"}}, {{"read_mode", "batch"}, {"read_batch", 10}});
    // The flag is raised before the pass starts, so not even the first of the ten chunks may reach
    // the queue.
    run_control->set_changed(true);
    client->reader().read(outgoing);
    EXPECT_TRUE(outgoing.empty());
}

}  // namespace
}  // namespace tarn::test
