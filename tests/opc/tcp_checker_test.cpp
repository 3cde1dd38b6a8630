/*
 * Checks how a TcpChecker takes the host out of a server URL and whether its check() tells an open
 * port from a closed one. The URL is judged once, in the constructor; a refused one leaves an
 * empty host, and each later check() fails with a log line of its own. The reachability tests use
 * loopback only, with a listener that must outlive the check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "loopback_listener.h"
#include "opc/tcp_checker.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace tarn {
namespace {

using test::LogCapture;

// The two lines differ only in the last letter, and the second is a prefix of the first. The tests
// therefore use count(), which must match the whole line, not count_containing().
const char* const kBuildLine = "TcpChecker::ctor: wrong url formatr";
const char* const kCheckLine = "TcpChecker::ctor: wrong url format";

struct HostCase {
    std::string url;
    std::string host;  // empty: refused
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.url; }

class TcpCheckerHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(TcpCheckerHost, TakesHostPartOrRefusesWithOneLine) {
    const HostCase& c = GetParam();
    LogCapture log;
    TcpChecker checker(c.url, 4840);
    EXPECT_EQ(checker.get_host(), c.host);
    EXPECT_EQ(checker.get_port(), 4840);
    EXPECT_EQ(log.count(kBuildLine), c.host.empty() ? 1u : 0u) << log.dump();
    EXPECT_EQ(log.count(kCheckLine), 0u);
}

// The host is what stands between "//" and the next "/". Without "//" the text is taken whole, but
// a slash in it, as in "plc/UA", gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Urls, TcpCheckerHost,
    ::testing::Values(HostCase{"opc.tcp://192.168.1.10", "192.168.1.10"},
                      HostCase{"opc.tcp://plc-3/UA/Server", "plc-3"},
                      HostCase{"192.168.1.10", "192.168.1.10"},
                      HostCase{"opc.tcp://plc:4840", "plc:4840"},  // the port is not split off
                      HostCase{"anything://h/", "h"},              // the scheme is not looked at
                      HostCase{"plc/UA", ""},
                      HostCase{"opc.tcp://", ""},
                      HostCase{"opc.tcp:///x", ""}));

TEST(TcpChecker, RefusedUrlFailsEveryCheckWithItsOwnLine) {
    LogCapture log;
    TcpChecker checker("opc.tcp:///x", 4840);
    EXPECT_FALSE(checker.check());
    EXPECT_FALSE(checker.check());
    EXPECT_EQ(log.count(kBuildLine), 1u);
    EXPECT_EQ(log.count(kCheckLine), 2u);
}

TEST(TcpChecker, OpenLoopbackPortIsReachableByAddressAndName) {
    test::LoopbackListener listener;
    // Port 0 means the listener could not be set up, which would make the checks below
    // meaningless.
    ASSERT_NE(listener.port, 0);
    EXPECT_TRUE(TcpChecker("opc.tcp://127.0.0.1", listener.port).check());
    EXPECT_TRUE(TcpChecker("127.0.0.1", listener.port).check());
    EXPECT_TRUE(TcpChecker("opc.tcp://localhost/UA/Server", listener.port).check());
}

TEST(TcpChecker, ClosedLoopbackPortFailsAtOnceWithoutLine) {
    const int port = test::free_port();
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TcpChecker("opc.tcp://127.0.0.1", static_cast<uint16_t>(port)).check());
    // A refusal, not the 10 s timeout; the margin holds on a loaded machine (a refusal on
    // loopback takes microseconds).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// The signal's disposition belongs to the whole process and outlasts the temporary checker.
// Calling sigaction with a null new action only reads it.
TEST(TcpChecker, CheckLeavesSigpipeIgnored) {
    test::LoopbackListener listener;
    ASSERT_NE(listener.port, 0);
    TcpChecker("127.0.0.1", listener.port).check();
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace tarn
