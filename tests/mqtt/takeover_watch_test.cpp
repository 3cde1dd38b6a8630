// A client whose fresh connections the broker keeps closing (another client with the same
// id) gets one warning; connections that live are not counted.
#include <gtest/gtest.h>

#include <vector>

#include "mqtt/takeover_watch.h"
#include "support/log_capture.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using Clock = TakeoverWatch::Clock;

// Each case runs its connections on a clock value held in the test, so a 60s lifetime costs no
// real time. Lifetimes up to 2s count as quick here, those of 30s and 60s do not, and a long one
// breaks the row: 100ms, 60s, 100ms stays silent.
TEST(TakeoverWatch, TwoQuickDropsInARowWarnOnce) {
    const struct {
        const char* title;
        std::vector<std::chrono::milliseconds> lifetimes;  // of each connection, in order
        size_t warnings;
    } cases[] = {
        {"taken over twice", {100ms, 200ms}, 1},
        {"taken over again and again", {100ms, 100ms, 100ms, 100ms, 100ms}, 1},
        {"one quick drop only", {100ms, 60s, 100ms}, 0},
        {"a long connection between", {100ms, 30s, 100ms, 60s}, 0},
        {"long connections", {60s, 60s, 60s}, 0},
        {"quick drops after a long one", {60s, 1s, 2s}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        // The name given here is the prefix that the warning must carry.
        TakeoverWatch watch("MqttSub (opc_1)");
        Clock::time_point now{};
        for (const auto lifetime : c.lifetimes) {
            watch.accepted(now);
            now += lifetime;
            watch.dropped(now);
            now += 1s;  // the reconnection pace
        }
        // Five quick drops in a row still expect one warning, so the watch has to stay silent
        // after the first.
        EXPECT_EQ(log.count_containing("another client may use the same client id"), c.warnings) << log.dump();
        if (c.warnings) {
            EXPECT_TRUE(log.has(spdlog::level::warn,
                                "MqttSub (opc_1): the broker closed the connection twice within seconds of accepting "
                                "it: another client may use the same client id (give each bridge its own "
                                "\"instance\")"));
        }
    }
}

TEST(TakeoverWatch, ADropWithoutAConnectionCountsNothing) {
    LogCapture log;
    TakeoverWatch watch("x");
    const Clock::time_point t0{};
    // No accepted() comes first, so there is no lifetime to judge; drops one second apart must
    // neither return true nor log a line.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(watch.dropped(t0 + std::chrono::seconds(i)));
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tarn::test
