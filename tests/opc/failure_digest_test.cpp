// The summary of repeated failures: first failures are the caller's to log, repeats are
// counted and reported in one line at most once a minute.
#include <gtest/gtest.h>

#include "opc/failure_digest.h"
#include "support/log_capture.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using Clock = FailureDigest::Clock;

TEST(FailureDigest, RepeatsAreSummarisedAtMostOnceAMinute) {
    LogCapture log;
    FailureDigest digest("reads");
    const Clock::time_point t0{};
    // A pass of 500 dead channels every second for three minutes: the first pass is logged
    // by the caller, everything after is a repeat.
    for (int second = 0; second < 180; ++second) {
        for (int channel = 0; channel < 500; ++channel) {
            digest.failed(second > 0, "dev d, par c" + std::to_string(channel) + ": BadNodeIdUnknown",
                          t0 + std::chrono::seconds(second));
        }
        digest.report("line 1", 500, t0 + std::chrono::seconds(second));
    }
    const auto lines = log.lines();
    // Seconds 0 to 60 (61 passes), then 61 to 121; the third period is still open.
    ASSERT_EQ(lines.size(), 2u) << log.dump();
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].text,
              "OpcClient: port line 1: 500 channels failing, 30,500 failed reads in the last 60 s; first: dev d, "
              "par c0: BadNodeIdUnknown");
    EXPECT_EQ(lines[1].text,
              "OpcClient: port line 1: 500 channels failing, 30,500 failed reads in the last 60 s; first: dev d, "
              "par c0: BadNodeIdUnknown");
}

TEST(FailureDigest, NoLineWhenEveryFailureWasLogged) {
    LogCapture log;
    FailureDigest digest("writes");
    const Clock::time_point t0{};
    for (int i = 0; i < 10; ++i) digest.failed(false, "x", t0 + std::chrono::seconds(i * 10));
    EXPECT_FALSE(digest.report("p", 1, t0 + 2min));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    // A repeat after that opens a new period, reported a minute later.
    digest.failed(true, "par v: BadTypeMismatch", t0 + 3min);
    EXPECT_FALSE(digest.report("p", 1, t0 + 3min + 59s));
    EXPECT_TRUE(digest.report("p", 1, t0 + 4min));
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "OpcClient: port p: 1 channels failing, 1 failed writes in the last 60 s; first: par v: "
                        "BadTypeMismatch"))
        << log.dump();
}

TEST(FailureDigest, GroupsThousands) {
    const struct {
        uint64_t n;
        const char* text;
    } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {28500, "28,500"}, {1234567, "1,234,567"},
                 {18446744073709551615ull, "18,446,744,073,709,551,615"}};
    for (const auto& c : cases) EXPECT_EQ(grouped(c.n), c.text);
}

}  // namespace
}  // namespace tarn::test
