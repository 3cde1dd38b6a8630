// The pace of attempts to reach a peer that went away, with the clock in the test's hand:
// one second apart for the fast phase of an outage, the slower period afterwards, and a
// fresh fast phase after each reset.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/waits.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = RetryPace::Clock;

// One call of next() at `at` after an arbitrary origin, reset() first when `reset` is set.
struct PaceStep {
    std::chrono::milliseconds at;
    bool reset;
    std::chrono::seconds expected;
};

struct PaceCase {
    const char* title;
    std::chrono::seconds later;
    std::chrono::seconds fast_phase;
    std::vector<PaceStep> steps;
};

TEST(RetryPace, PausesAlongAnOutage) {
    const PaceCase cases[] = {
        {"one second for the first minute, then the slower period",
         30s,
         60s,
         {{0ms, false, 1s}, {1000ms, false, 1s}, {59999ms, false, 1s}, {60000ms, false, 30s}, {3600000ms, false, 30s}}},
        {"the outage starts at the first call, not at construction",
         30s,
         60s,
         {{500000ms, false, 1s}, {559999ms, false, 1s}, {560000ms, false, 30s}}},
        {"a reset starts a new fast phase",
         30s,
         60s,
         {{0ms, false, 1s},
          {70000ms, false, 30s},
          {71000ms, true, 1s},
          {130999ms, false, 1s},
          {131000ms, false, 30s}}},
        {"resets with no call between keep the next call first of its outage",
         30s,
         60s,
         {{0ms, false, 1s}, {90000ms, true, 1s}, {200000ms, true, 1s}, {259999ms, false, 1s}, {260000ms, false, 30s}}},
        {"a shorter fast phase", 10s, 5s, {{0ms, false, 1s}, {4999ms, false, 1s}, {5000ms, false, 10s}}},
    };
    const Clock::time_point origin = Clock::now();
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.title);
        RetryPace pace(c.later, c.fast_phase);
        for (const PaceStep& step : c.steps) {
            SCOPED_TRACE(step.at.count());
            if (step.reset) pace.reset();
            EXPECT_EQ(pace.next(origin + step.at), step.expected);
        }
    }
}

TEST(RetryPace, NextAttemptIsThePauseAfterNow) {
    const Clock::time_point origin = Clock::now();
    RetryPace pace(20s, 60s);
    EXPECT_EQ(pace.next_at(origin), origin + 1s);
    EXPECT_EQ(pace.next_at(origin + 30s), origin + 31s);
    EXPECT_EQ(pace.next_at(origin + 60s), origin + 80s);
    pace.reset();
    EXPECT_EQ(pace.next_at(origin + 100s), origin + 101s);
}

TEST(RetryPace, DefaultFastPhaseIsOneMinute) {
    const Clock::time_point origin = Clock::now();
    RetryPace pace(15s);
    EXPECT_EQ(pace.next(origin), 1s);
    EXPECT_EQ(pace.next(origin + 59s), 1s);
    EXPECT_EQ(pace.next(origin + 60s), 15s);
}

}  // namespace
}  // namespace tarn
