// The supervisor's stop-wait: it ends as soon as the last worker is gone, and gives up on
// a worker that never ends after the set number of periods, one line per period.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/changed_config.h"
#include "service/supervisor.h"
#include "support/log_capture.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

TEST(StopWait, GivesUpOnAWorkerThatNeverEndsAfterTheLastPeriod) {
    LogCapture log;
    ChangedConfig run_control;
    run_control.add_worker();
    EXPECT_FALSE(wait_for_workers(run_control, 30ms, 10, 5ms));
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(log.count("Stoping threads. Iteration: " + std::to_string(i) + ", working threads: 1"), 1u) << i;
    }
    EXPECT_EQ(log.count_containing("Stoping threads."), 10u) << log.dump();
}

TEST(StopWait, EndsAtTheFirstLookAfterTheLastWorkerLeaves) {
    LogCapture log;
    ChangedConfig run_control;
    run_control.add_worker();
    run_control.add_worker();
    std::thread leaving([&] {
        std::this_thread::sleep_for(50ms);
        run_control.remove_worker();
        run_control.remove_worker();
    });
    const auto begin = std::chrono::steady_clock::now();
    // A period far longer than the workers take: the wait must not run it out.
    EXPECT_TRUE(wait_for_workers(run_control, 60s, 10, 5ms));
    leaving.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_EQ(log.count_containing("Stoping threads."), 0u) << log.dump();
}

TEST(StopWait, CountsTheWorkersLeftInEveryLine) {
    LogCapture log;
    ChangedConfig run_control;
    for (int i = 0; i < 3; ++i) run_control.add_worker();
    EXPECT_FALSE(wait_for_workers(run_control, 10ms, 2, 2ms));
    EXPECT_TRUE(log.has("Stoping threads. Iteration: 2, working threads: 3")) << log.dump();
}

}  // namespace
}  // namespace tarn::test
