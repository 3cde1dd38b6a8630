// The subscribe read mode: the server reports values, the client publishes each change
// once, with the same texts and topics as polling.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "opc_fixture.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

// Both pump helpers drive the client from the test's own thread: read() leaves messages in
// `outgoing` and drain() takes them out. Nothing reaches a test's result unless it pumps, so each
// expectation below is made on what one pump call returned.
class Subscribing : public OpcClientTest {
protected:
    // Pumps the subscription for `duration` and returns what it published.
    std::vector<msg> pump(std::chrono::milliseconds duration) {
        // The connection is checked on each round, so `duration` is an upper bound: a lost session
        // ends the loop early. The restart and freeze tests rely on this when they pump for 20 s.
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until && client->is_connected()) {
            client->reader().read(outgoing);
        }
        return drain();
    }
    // Pumps until `count` messages arrived (bounded).
    std::vector<msg> pump_until(size_t count, std::chrono::milliseconds timeout) {
        // Draining after each read keeps `got` comparable with `count`. One read may bring several
        // messages and all of them are kept, so the result can hold more than `count`; callers
        // therefore check the exact size. On a timeout or a lost session it holds fewer.
        std::vector<msg> got;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (got.size() < count && std::chrono::steady_clock::now() < until && client->is_connected()) {
            client->reader().read(outgoing);
            for (auto& m : drain()) got.push_back(std::move(m));
        }
        return got;
    }
    static nlohmann::json subscribe(int poll_interval = 1) {
        return {{"read_mode", "subscribe"}, {"poll_interval", poll_interval}};
    }
};

// The channels are all configured as INT32, whatever the node holds, and the expected text is
// still the one kDefaultSet gives for the node.
TEST_F(Subscribing, EveryTypeArrivesWithThePolledText) {
    start_sim();
    std::vector<Channel> channels;
    for (const auto& p : kDefaultSet) channels.push_back({"c_" + p.node, "INT32", p.node});
    build_and_connect(channels, {{2, "sim A"}}, subscribe());
    const std::vector<msg> got = pump_until(kDefaultSet.size(), 10s);
    ASSERT_EQ(got.size(), kDefaultSet.size());
    std::map<std::string, std::string> by_topic;
    // A topic published twice would fill the place of a missing one in the count. The map then
    // yields an empty text for the missing topic, and the comparison below names the node.
    for (const auto& m : got) by_topic[m.topic] = m.value;
    for (const auto& p : kDefaultSet) {
        SCOPED_TRACE(p.node);
        EXPECT_EQ(by_topic["/devices/sim_2/controls/c_" + p.node], p.text);
    }
}

TEST_F(Subscribing, AChangeArrivesAndAnUnchangedValueIsPublishedOnce) {
    start_sim();
    build_and_connect({{"changing", "INT32", "Int32"}, {"still", "INT16", "Int16"}}, {{2, "sim A"}}, subscribe(1));
    // A fixed time instead of pump_until(2), which would return at the second message and never
    // see a repetition.
    std::vector<msg> got = pump(3s);
    ASSERT_EQ(got.size(), 2u) << "each channel once, however many intervals pass";
    ASSERT_EQ(probe.write_scalar<int32_t>(2, "Int32", 4711), UA_STATUSCODE_GOOD);
    // Sampling plus publishing take about a second; the limit is generous for a loaded machine.
    got = pump_until(1, 15s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "/devices/sim_2/controls/changing");
    EXPECT_EQ(got[0].value, "4711");
    // Neither the new value is repeated nor the untouched channel published again.
    EXPECT_TRUE(pump(2s).empty());
}

TEST_F(Subscribing, AMissingNodeIsReportedOncePerSessionAndTheOthersFlow) {
    start_sim();
    LogCapture log;
    build_and_connect({{"ok", "INT32", "Int32"}, {"ghost", "INT32", "No.Such.Node"}}, {{2, "sim A"}}, subscribe(1));
    const std::vector<msg> got = pump(3s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "/devices/sim_2/controls/ok");
    EXPECT_EQ(log.count("Read param error: BadNodeIdUnknown (2150891520) port url: opc.tcp://127.0.0.1, dev: sim A, "
                        "par: ghost"),
              1u)
        << log.dump();
    // The same LogCapture goes on counting across the new session, so the 2 below is one line from
    // each session. What the pump returns is of no interest here.
    ASSERT_TRUE(client->connect(true));
    pump(1500ms);
    EXPECT_EQ(log.count_containing("par: ghost"), 2u) << "once more for the new session";
}

// The start value is -2.5. Writing 0.0 is a change of 2.5, under the deadband of 5, and stays
// silent; 10.0 is 12.5 away from the last published value and comes through.
TEST_F(Subscribing, DeadbandHoldsBackSmallChanges) {
    start_sim();
    // Sampling at 100 ms leaves room for many samples of 0.0 within the 2.5 s wait, so silence
    // there is the deadband's doing and not that of a sample still to come.
    build_and_connect({{"d", "DOUBLE", "Double", false, {{"deadband", 5.0}, {"sampling_ms", 100}}}}, {{2, "sim A"}},
                      subscribe(1));
    ASSERT_EQ(pump_until(1, 5s).size(), 1u);  // -2.5, the value at the start
    ASSERT_EQ(probe.write_scalar<double>(2, "Double", 0.0), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(pump(2500ms).empty()) << "2.5 is below the deadband";
    ASSERT_EQ(probe.write_scalar<double>(2, "Double", 10.0), UA_STATUSCODE_GOOD);
    const std::vector<msg> got = pump_until(1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "10.000000");
}

// The index in the channel's address counts from 1: with {1, 2, 33, 4, 5} written, "Int32Array[3]"
// gives 33, which is index 2 in C++ terms.
TEST_F(Subscribing, ArrayElementThroughAnIndexRange) {
    start_sim();
    LogCapture log(spdlog::level::info);
    build_and_connect({{"third", "INT32", "Int32Array[3]"}}, {{2, "sim A"}}, subscribe(1));
    std::vector<msg> got = pump_until(1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "3");
    EXPECT_TRUE(log.has_containing("reads element 3 of array Int32Array instead")) << log.dump();
    // A change of that element is reported; one of another element is not published.
    ASSERT_EQ(probe.write_array<int32_t>(2, "Int32Array", {1, 2, 33, 4, 5}), UA_STATUSCODE_GOOD);
    got = pump_until(1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "33");
    // Only the first element differs from the previous write, 7 instead of 1; the third is still
    // 33, so nothing may be published.
    ASSERT_EQ(probe.write_array<int32_t>(2, "Int32Array", {7, 2, 33, 4, 5}), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(pump(2500ms).empty());
}

TEST_F(Subscribing, ServerRestartPublishesEveryValueAgainAndCommandsStillWork) {
    start_sim();
    build_and_connect({{"a", "INT32", "Int32"}, {"b", "UINT16", "UInt16"}}, {{2, "sim A"}}, subscribe(1));
    ASSERT_EQ(pump_until(2, 5s).size(), 2u);

    LogCapture log;
    // SIGKILL gives the server no chance to close its sessions, so the client has to find out
    // about the loss by itself.
    sim.signal(SIGKILL);
    pump(20s);  // ends as soon as the loss is seen
    EXPECT_FALSE(client->is_connected()) << "a closed session is seen within seconds\n" << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::info, "Connection lost. Try reconnect"));

    ASSERT_TRUE(sim.restart());
    // The probe's own session ended with the old process, so it has to connect again before it can
    // read the node below.
    ASSERT_TRUE(probe.connect(sim.endpoint()));
    ASSERT_TRUE(client->connect(true)) << log.dump();
    std::vector<msg> got = pump_until(2, 5s);
    // What was published before the loss must not hold these values back, even where the restarted
    // server reports the same ones.
    ASSERT_EQ(got.size(), 2u) << "every value again once the session is back";
    EXPECT_EQ(writer->write_value(param("b"), "1234"), 0);
    EXPECT_EQ(probe.read_scalar<uint16_t>(2, "UInt16"), 1234);
    // The client's own write comes back through the subscription as an ordinary change and is
    // published like one made by somebody else.
    got = pump_until(1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "1234");
}

TEST_F(Subscribing, FrozenServerIsNoticedWithinSeconds) {
    start_sim();
    build_and_connect({{"a", "INT32", "Int32"}}, {{2, "sim A"}}, subscribe(1));
    ASSERT_EQ(pump_until(1, 5s).size(), 1u);
    LogCapture log;
    // A stopped process keeps its sockets open, so no closed connection tells the client anything;
    // only the missing answers do.
    sim.signal(SIGSTOP);
    pump(20s);
    // The server runs again before the checks, whatever their outcome, since a stopped process
    // leaves signals such as SIGTERM pending.
    sim.signal(SIGCONT);
    EXPECT_FALSE(client->is_connected()) << log.dump();
    EXPECT_TRUE(log.has_containing("session lost")) << log.dump();
}

// With at most 7 items per call, 40 items take at least six calls. With at most 15 per
// subscription they fill three subscriptions, 15 + 15 + 10, so "another subscription" is logged
// twice, for the second and the third.
TEST_F(Subscribing, ItemsAreCreatedInChunksOfTheServersLimitAndSpreadOverSubscriptions) {
    start_sim({"--bulk", "40", "--max-monitored-items-per-call", "7", "--max-monitored-items-per-subscription", "15"});
    std::vector<Channel> channels;
    for (int k = 1; k <= 40; ++k) channels.push_back({"b" + std::to_string(k), "DOUBLE", "Bulk." + std::to_string(k)});
    LogCapture log(spdlog::level::info);
    build_and_connect(channels, {{2, "bulk"}}, subscribe(1));
    const std::vector<msg> got = pump_until(40, 10s);
    ASSERT_EQ(got.size(), 40u) << log.dump();
    std::map<std::string, std::string> by_topic;
    for (const auto& m : got) by_topic[m.topic] = m.value;
    // Node Bulk.k holds k, so b7 must read "7.000000"; a mix-up of items between calls or
    // subscriptions would show as a wrong number.
    for (int k = 1; k <= 40; ++k) EXPECT_EQ(by_topic["/devices/sim_2/controls/b" + std::to_string(k)], std::to_string(k) + ".000000");
    EXPECT_EQ(log.count_containing("another subscription"), 2u) << log.dump();
    EXPECT_EQ(log.count_containing("Read param error"), 0u) << log.dump();
}

}  // namespace
}  // namespace tarn::test
