/*
 * Checks passes of the reader that a port gets when its connection names no read_mode. Most tests
 * start the simulation server, connect a client to it, call read() for one pass and then compare
 * the messages drained from the outgoing queue, the captured log lines and the session state. The
 * server has to be started before the client is built, because the port number comes from it.
 * Where the log is examined, the capture begins after the client is built, so lines from the setup
 * do not count. Losing the server, freezing it and asking for a missing node are told apart by
 * whether the pass goes on and whether the session survives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/stats.h"
#include "opc_fixture.h"
#include "support/log_capture.h"

namespace tarn::test {
namespace {

using Polling = OpcClientTest;

// The channels are all declared INT32, yet the expected text follows the type of the node itself.
// Arrays and the Guid still produce a message, with an empty value.
TEST_F(Polling, EveryTypeIsPublishedAsTextUnderItsValueTopic) {
    start_sim();
    std::vector<Channel> channels;
    for (const auto& p : kDefaultSet) channels.push_back({"c_" + p.node, "INT32", p.node});
    build_and_connect(channels, {{2, "sim A"}, {3, "sim B"}});

    LogCapture log;
    client->reader().read(outgoing);
    const std::vector<msg> sent = drain();
    ASSERT_EQ(sent.size(), 2 * kDefaultSet.size()) << log.dump();
    // Runs on across both devices, because a pass goes device by device and, within one, channel
    // by channel: with 19 channels, sent[19] is the first message of sim_3.
    size_t i = 0;
    for (const int sid : {2, 3}) {
        for (const auto& p : kDefaultSet) {
            SCOPED_TRACE(p.node);
            EXPECT_EQ(sent[i].topic, "/devices/sim_" + std::to_string(sid) + "/controls/c_" + p.node);
            EXPECT_EQ(sent[i].value, p.text);
            ++i;
        }
    }
    const std::string endpoint = "(opc.tcp://127.0.0.1:" + std::to_string(sim.port()) + ")";
    EXPECT_TRUE(log.has(spdlog::level::debug, "OpcClient: started param processing " + endpoint));
    EXPECT_TRUE(log.has(spdlog::level::debug, "OpcClient: finished param processing " + endpoint));
    EXPECT_TRUE(log.has(spdlog::level::debug, "Opc got value: 0.100000"));
    EXPECT_TRUE(log.has(spdlog::level::debug,
                        "Sent from opc.tcp://127.0.0.1 topic: /devices/sim_3/controls/c_Int16, value: -7"));
    EXPECT_TRUE(client->is_connected());
}

TEST_F(Polling, MissingNodeIsLoggedOncePerSessionAndTheOthersStillPublish) {
    start_sim();
    build_and_connect({{"first", "INT32", "Int32"}, {"gone", "INT32", "NoSuchNode"}, {"last", "DOUBLE", "Double"}});
    LogCapture log;
    const std::string line = "Read param error: BadNodeIdUnknown (2150891520) port url: opc.tcp://127.0.0.1, "
                             "dev: sim A, par: gone";
    // The counter may already hold errors from earlier tests in the same process, so only the
    // difference is compared.
    const uint64_t errors_before = stats().read_errors.load();
    for (int session = 1; session <= 2; ++session) {
        for (int pass = 0; pass < 3; ++pass) {
            client->reader().read(outgoing);
            const std::vector<msg> sent = drain();
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].topic, "/devices/sim_2/controls/first");
            EXPECT_EQ(sent[1].topic, "/devices/sim_2/controls/last");
        }
        // Logged the first time in a session; the repeats are counted, not logged.
        EXPECT_EQ(log.count(line), static_cast<size_t>(session)) << log.dump();
        // Reconnecting once, after the first three passes, opens the second session, in which the
        // same line is due again.
        if (session == 1) {
            ASSERT_TRUE(client->connect(true));
        }
    }
    // Two sessions of three passes give six failed reads, though only two were logged. The six
    // "finished" lines below show that a missing node does not cut a pass short.
    EXPECT_EQ(stats().read_errors.load() - errors_before, 6u);
    EXPECT_EQ(log.count_containing("OpcClient: finished param processing"), 6u);
    EXPECT_EQ(log.count("Connection lost. Try reconnect"), 0u);
    EXPECT_TRUE(client->is_connected());
}

TEST_F(Polling, ReadsFollowValueChanges) {
    start_sim();
    build_and_connect({{"v", "INT32", "Int32"}});
    // Written through the probe's own connection, so the client can learn of 2024 only by reading
    // it.
    ASSERT_EQ(probe.write_scalar<int32_t>(2, "Int32", 2024), UA_STATUSCODE_GOOD);
    client->reader().read(outgoing);
    const std::vector<msg> sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, "2024");
}

TEST_F(Polling, PortWithoutChannelsLogsOnlyTheFrameLines) {
    // No session is needed: nothing is read.
    build({}, {{2, "empty"}}, 4840, "opc.tcp://10.0.0.5");
    LogCapture log;
    client->reader().read(outgoing);
    EXPECT_TRUE(outgoing.empty());
    const std::vector<std::string> expected{"OpcClient: started param processing (opc.tcp://10.0.0.5:4840)",
                                            "OpcClient: finished param processing (opc.tcp://10.0.0.5:4840)"};
    EXPECT_EQ(texts_of(log), expected);
}

TEST_F(Polling, ServerKilledMidRunMarksTheSessionLostAndReconnectBringsValuesBack) {
    start_sim();
    build_and_connect({{"a", "INT32", "Int32"}, {"b", "INT16", "Int16"}});
    client->reader().read(outgoing);
    // Also empties the queue, so that the emptiness check after the kill speaks of the failed pass
    // alone.
    ASSERT_EQ(drain().size(), 2u);

    LogCapture log;
    sim.signal(SIGKILL);
    // The signal returns before the process is gone; a read sent too early could still be
    // answered.
    ASSERT_TRUE(eventually([&] { return !port_open(sim.port()); }, 5s));
    client->reader().read(outgoing);
    // The library reports the dead peer on the first read as BadSecureChannelClosed; the
    // pass ends there.
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "Read param error: BadSecureChannelClosed (2156265472) port url: opc.tcp://127.0.0.1, "
                        "dev: sim A, par: a"))
        << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::info, "Connection lost. Try reconnect"));
    // Channel b comes after a, so no line about it means the pass stopped at the first failure.
    EXPECT_EQ(log.count_containing("par: b"), 0u);
    EXPECT_EQ(log.count_containing("finished param processing"), 0u);
    EXPECT_FALSE(client->is_connected());
    EXPECT_TRUE(outgoing.empty());

    ASSERT_TRUE(sim.restart());
    ASSERT_TRUE(client->connect(true)) << log.dump();
    EXPECT_TRUE(client->is_connected());
    client->reader().read(outgoing);
    const std::vector<msg> sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value, "-123456");
    EXPECT_EQ(sent[1].value, "-7");
}

TEST_F(Polling, FrozenServerTimesOutWithoutMarkingTheSessionLost) {
    start_sim();
    build_and_connect({{"a", "INT32", "Int32"}});
    LogCapture log;
    // A stopped process keeps its sockets open and the kernel still takes the data, so the request
    // gets no answer and no reset: a timeout, unlike the kill above.
    sim.signal(SIGSTOP);
    client->reader().read(outgoing);
    // Resumed before the checks, so the server is running again by the time the fixture is torn
    // down.
    sim.signal(SIGCONT);
    EXPECT_TRUE(log.has_containing("Read param error: BadTimeout")) << log.dump();
    EXPECT_TRUE(client->is_connected());
    EXPECT_TRUE(outgoing.empty());
}

}  // namespace
}  // namespace tarn::test
