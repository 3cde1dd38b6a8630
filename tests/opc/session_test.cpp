/*
 * Runs an OpcClient through connecting, reconnecting and destruction, and reads the path it took
 * from return values, the connected flag and captured log texts. The session tests share the
 * client, the simulation server and the run control held by the fixture. A test settles the port
 * first, builds the client for it, starts the log capture and then calls connect. Log texts are
 * compared literally, so rewording one in the client breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "opc_fixture.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace tarn::test {
namespace {

using Session = OpcClientTest;

// Positions of `wanted` in `texts`, in order; fails when one is missing or out of order.
void expect_in_order(const std::vector<std::string>& texts, const std::vector<std::string>& wanted) {
    // Index just after the last match, so a text wanted twice must occur twice: wanted {a, a} in
    // {a, b, a} matches at 0 and 2. Other texts may lie between.
    size_t from = 0;
    for (const auto& w : wanted) {
        size_t i = from;
        while (i < texts.size() && texts[i] != w) ++i;
        // A fatal assertion leaves this helper alone; the calling test carries on with its next
        // statement.
        ASSERT_LT(i, texts.size()) << "missing or out of order: " << w;
        from = i + 1;
    }
}

struct EndpointCase {
    std::string url;
    int port;
    std::string endpoint;
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter; without it,
// the raw bytes of the struct would appear.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.url << " " << c.port; }

class Endpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoint, UrlColonPortWithoutParsing) {
    OpcPort port;
    port.tcp.url = GetParam().url;
    port.tcp.port = GetParam().port;
    auto run_control = std::make_shared<ChangedConfig>();
    OpcClient client(port, run_control);
    EXPECT_EQ(client.get_endpoint_url(), "");
    client.make_connection_string();
    EXPECT_EQ(client.get_endpoint_url(), GetParam().endpoint);
}

// The second URL already carries a port and still gets another one appended: the parts are joined
// as they are.
INSTANTIATE_TEST_SUITE_P(Urls, Endpoint,
                         ::testing::Values(EndpointCase{"opc.tcp://192.168.0.7", 4840, "opc.tcp://192.168.0.7:4840"},
                                           EndpointCase{"opc.tcp://host:4840", 4840, "opc.tcp://host:4840:4840"},
                                           EndpointCase{"", 0, ":0"}));

TEST_F(Session, ConnectLogsEachStepAndKeepsTheEndpointForReconnects) {
    start_sim();
    build({{"a", "INT32", "Int32"}});
    LogCapture log;
    ASSERT_TRUE(client->connect(false)) << log.dump();
    EXPECT_TRUE(client->is_connected());
    const std::string endpoint = sim.endpoint();
    EXPECT_EQ(client->get_endpoint_url(), endpoint);
    expect_in_order(texts_of(log), {"OpcClient::connect: wait for tcp", "TCP connection to OPC server opc.tcp://127.0.0.1 OK",
                                    "OpcClient::connect tcp connected " + endpoint, "OpcClient::connect client created",
                                    "OpcClient::connect ua connected", "OpcClient::connect2 var init"});

    // The first connect logged some of the same texts, such as the TCP wait, and could satisfy the
    // next check without this.
    log.clear();
    ASSERT_TRUE(client->connect(true)) << log.dump();
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(client->get_endpoint_url(), endpoint);
    // The entry ending in a space is a step of its own: texts must match whole, so the numbered
    // ones cannot stand in for it.
    expect_in_order(texts_of(log),
                    {"OpcClient::connect: reconnect", "OpcClient::connect1 client delete 1",
                     "OpcClient::connect1 client delete 2", "OpcClient::connect1 client delete ",
                     "OpcClient::connect: wait for tcp", "OpcClient::connect tcp connected " + endpoint,
                     "OpcClient::connect2 var init"});
    // One variable was built, so one message after a read shows that the new session serves data.
    client->reader().read(outgoing);
    EXPECT_EQ(drain().size(), 1u);

    log.clear();
    // The destructor runs while the capture is still active. The whole list is compared, so an
    // extra line fails too.
    client.reset();
    EXPECT_EQ(texts_of(log), (std::vector<std::string>{"OpcClient::dtor", "OpcClient::dtor clear value",
                                                        "OpcClient::dtor client delete 1",
                                                        "OpcClient::dtor client delete 2", "OpcClient::dtor finished"}));
}

TEST_F(Session, StopRequestDuringTheTcpWaitEndsConnectWithoutClient) {
    build({{"a", "INT32", "Int32"}}, {{2, "sim A"}}, free_port());
    // Set before connect, so the wait stops after one lost attempt, which the count of exactly 1
    // below pins down.
    run_control->set_changed(true);
    LogCapture log;
    EXPECT_FALSE(client->connect(false));
    EXPECT_FALSE(client->is_connected());
    EXPECT_EQ(log.count("TCP connection to OPC server opc.tcp://127.0.0.1 lost"), 1u) << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::err, "TCP connection to OPC UA server failed"));
    EXPECT_FALSE(log.has_containing("client created"));

    log.clear();
    client.reset();
    EXPECT_EQ(texts_of(log), (std::vector<std::string>{"OpcClient::dtor", "OpcClient::dtor clear value",
                                                        "OpcClient::dtor finished"}));
}

TEST_F(Session, WaitForTcpRetriesUntilTheServerListens) {
    // The client needs its port number before a server exists, so the port is held until the
    // thread hands it over to the simulation server.
    PortHold hold;
    ASSERT_NE(hold.port, 0);
    const int tcp_port = hold.port;
    build({{"a", "INT32", "Int32"}}, {{2, "sim A"}}, tcp_port);
    LogCapture log;
    std::thread late([&] {
        std::this_thread::sleep_for(1s);
        hold.release();
        sim.start({}, tcp_port);
    });
    const bool up = client->connect(false);
    // Join before the assertion: a failing ASSERT returns at once, and destroying a joinable
    // std::thread terminates the process.
    late.join();
    ASSERT_TRUE(up) << log.dump();
    EXPECT_GE(log.count("TCP connection to OPC server opc.tcp://127.0.0.1 lost"), 1u);
    EXPECT_TRUE(log.has(spdlog::level::info, "TCP connection to OPC server opc.tcp://127.0.0.1 OK"));
}

TEST_F(Session, FailedSessionDeletesTheClientAndAReconnectStillWorks) {
    // The port answers, an OPC UA session never comes up.
    LoopbackListener peer(true);
    ASSERT_NE(peer.port, 0);
    build({{"a", "INT32", "Int32"}}, {{2, "sim A"}}, peer.port);
    LogCapture log;
    EXPECT_FALSE(client->connect(false));
    EXPECT_FALSE(client->is_connected());
    const std::vector<std::string> texts = texts_of(log);
    expect_in_order(texts, {"OpcClient::connect client created", "OpcClient::connect ua connected"});
    ASSERT_TRUE(log.has_containing("The connection failed with status code Bad")) << log.dump();
    // Starts again from the connected line, so the three deletions must come after it.
    expect_in_order(texts, {"OpcClient::connect ua connected", "OpcClient::connect2 client delete 1",
                            "OpcClient::connect2 client delete 2", "OpcClient::connect2 client delete 3"});

    // A reconnect finds no client to delete and goes on.
    log.clear();
    EXPECT_FALSE(client->connect(true));
    EXPECT_TRUE(log.has("OpcClient::connect1 client delete "));
    EXPECT_TRUE(log.has_containing("The connection failed with status code Bad"));

    log.clear();
    client.reset();
    EXPECT_FALSE(log.has_containing("OpcClient::dtor client delete"));
}

TEST_F(Session, ReconnectStoppedDuringTheTcpWaitLeavesNoClient) {
    start_sim();
    build_and_connect({{"a", "INT32", "Int32"}});
    // Stopping the server after a good connect leaves a client to delete but nothing to reconnect
    // to.
    ASSERT_TRUE(sim.stop().has_value());
    run_control->set_changed(true);
    LogCapture log;
    EXPECT_FALSE(client->connect(true));
    EXPECT_FALSE(client->is_connected());
    EXPECT_TRUE(log.has("OpcClient::connect1 client delete 2"));
    EXPECT_TRUE(log.has("TCP connection to OPC UA server failed"));
    log.clear();
    client.reset();
    EXPECT_FALSE(log.has_containing("OpcClient::dtor client delete")) << log.dump();
}

}  // namespace
}  // namespace tarn::test
