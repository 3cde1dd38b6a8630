/*
 * Checks a shared run-state object with signals that are really raised in the test process.
 * Constructing a ChangedConfig puts its address in the process-wide signal_target, and the handler
 * reaches the object through that pointer; the tests then read the outcome back from the object
 * and from the captured log. Other tests drive the worker count from several threads and check how
 * a real memory fault ends the process.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/changed_config.h"
#include "support/log_capture.h"

namespace tarn {
namespace {

using test::LogCapture;

class RunControl : public ::testing::Test {
protected:
    void SetUp() override { install_signal_handlers(); }
    LogCapture log;
    std::shared_ptr<ChangedConfig> rc = std::make_shared<ChangedConfig>();
};

TEST_F(RunControl, StartsRunning) {
    EXPECT_FALSE(rc->is_changed());
    EXPECT_EQ(rc->get_signal(), 0);
    EXPECT_EQ(rc->worker_count(), 0);
    EXPECT_EQ(signal_target.load(), rc.get());
}

// raise() returns only after the handler has run in this thread, so the state can be read without
// waiting. The flag is lowered in between, so the second true must come from the second signal.
TEST_F(RunControl, RepeatedSignalIsLoggedOnceAndRaisesTheStopRequest) {
    raise(SIGTERM);
    EXPECT_TRUE(rc->is_changed());
    rc->set_changed(false);
    raise(SIGTERM);
    EXPECT_TRUE(rc->is_changed());
    EXPECT_EQ(rc->get_signal(), SIGTERM);
    EXPECT_EQ(log.count("got signal 15"), 1u);
    EXPECT_TRUE(log.has(spdlog::level::critical, "got signal 15"));
}

TEST_F(RunControl, DifferentSignalsAreEachLoggedAndTheLastIsKept) {
    raise(SIGINT);
    raise(SIGTERM);
    EXPECT_EQ(rc->get_signal(), SIGTERM);
    EXPECT_EQ(log.count("got signal 2"), 1u);
    EXPECT_EQ(log.count("got signal 15"), 1u);
}

TEST_F(RunControl, Sigusr1StopsLikeSigterm) {
    raise(SIGUSR1);
    EXPECT_TRUE(rc->is_changed());
    EXPECT_EQ(rc->get_signal(), SIGUSR1);
    EXPECT_TRUE(log.has("got signal 10"));
}

TEST_F(RunControl, ClearingTheStopRequestKeepsTheSignal) {
    raise(SIGTERM);
    rc->set_changed(false);
    EXPECT_FALSE(rc->is_changed());
    EXPECT_EQ(rc->get_signal(), SIGTERM);
}

TEST_F(RunControl, SignalWithoutTargetIsIgnored) {
    ChangedConfig* saved = signal_target.exchange(nullptr);
    signal_handler(SIGTERM);
    // Put back before the checks, so rc is the registered target again when the fixture is torn
    // down.
    signal_target.store(saved);
    EXPECT_FALSE(rc->is_changed());
    EXPECT_EQ(rc->get_signal(), 0);
}

TEST_F(RunControl, DestroyedObjectWithdrawsItsRegistration) {
    auto other = std::make_unique<ChangedConfig>();
    EXPECT_EQ(signal_target.load(), other.get());
    other.reset();
    // Withdrawal leaves null and does not hand the slot back to rc, although rc is still alive.
    EXPECT_EQ(signal_target.load(), nullptr);
}

// Each thread ends with one unpaired add: 8 * (1000 - 1000 + 1) = 8. A lost update would shift the
// total.
TEST_F(RunControl, WorkerCountFromManyThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([this] {
            for (int n = 0; n < 1000; ++n) {
                rc->add_worker();
                rc->remove_worker();
            }
            rc->add_worker();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(rc->worker_count(), 8);
    for (int i = 0; i < 8; ++i) rc->remove_worker();
    EXPECT_EQ(rc->worker_count(), 0);
}

// A worker that ends at once counts itself out right after it starts; it must find
// itself already counted in, or the count would read 0 (or less) while workers still run.
TEST_F(RunControl, StartedWorkerIsCountedInBeforeItRuns) {
    constexpr int kWorkers = 200;
    auto lowest = std::make_shared<std::atomic<int>>(kWorkers);
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kWorkers; ++i) {
        rc->start_worker([rc = rc, lowest, ended] {
            const int seen = rc->worker_count();
            // Keeps the minimum without a lock: a failed exchange reloads low and the condition is
            // tested again. With lowest at 3, a worker that saw 5 leaves at once and one that saw
            // 2 stores 2.
            for (int low = lowest->load(); seen < low && !lowest->compare_exchange_weak(low, seen);) {
            }
            rc->remove_worker();
            // Raised last, so once ended reaches 200 every remove_worker has returned and the
            // final count of 0 is exact.
            ++*ended;
        });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ended->load() < kWorkers && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ended->load(), kWorkers);
    EXPECT_GE(lowest->load(), 1) << "a worker ran before it was counted in";
    EXPECT_EQ(rc->worker_count(), 0);
}

TEST_F(RunControl, SignalsLandingOnALoggingThreadNeitherDeadlockNorCorruptLines) {
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        for (int i = 0; i < 200000 && !stop.load(); ++i) spdlog::info("line {} of the writer", i);
    });
    for (int i = 0; i < 200; ++i) {
        pthread_kill(writer.native_handle(), i % 2 ? SIGUSR1 : SIGINT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop.store(true);
    writer.join();
    rc->is_changed();
    for (const auto& line : log.lines()) {
        bool writer_line = line.text.rfind("line ", 0) == 0 && line.text.find(" of the writer") != std::string::npos;
        // The whole text must be equal, so a signal line with writer text run into it matches
        // neither form.
        bool signal_line = line.text == "got signal 2" || line.text == "got signal 10";
        EXPECT_TRUE(writer_line || signal_line) << line.text;
    }
    EXPECT_TRUE(log.has_containing("got signal"));
}

TEST(RunControlDeathTest, GenuineProcessorFaultEndsTheProcessInsteadOfSpinning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A handler that merely returned from this fault would run the same store again and fault
    // without end, so the child must die of SIGSEGV itself.
    EXPECT_EXIT(
        {
            // A page that may not be touched: the store faults in the processor itself.
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(page, MAP_FAILED);
            auto rc = std::make_shared<ChangedConfig>();
            install_signal_handlers();
            *static_cast<volatile int*>(page) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace tarn
