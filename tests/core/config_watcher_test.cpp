/*
 * Checks which file events make ConfigWatcher::wait return. It gives true for a change and for a
 * stop request alike, so watch() runs it on a second thread and tells the two apart by time: a
 * return before the stop request is raised means the event was noticed. The table at the end feeds
 * that helper one file operation at a time, while the plain tests call wait directly.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "core/config_watcher.h"
#include "support/process.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Watcher : public ::testing::Test {
protected:
    // Runs wait() (period 1 s) on another thread, applies `action` once it runs, and
    // raises the stop request after `stop_after` as a backstop. Returns the result and
    // whether wait() returned before the stop request was raised.
    std::pair<bool, bool> watch(const std::function<void()>& action, std::chrono::milliseconds stop_after = 2500ms) {
        auto rc = std::make_shared<ChangedConfig>();
        ConfigWatcher watcher(file.c_str(), 1034, 1);
        auto result = std::async(std::launch::async, [&] { return watcher.wait(rc); });
        // Nothing reports that wait() has begun, so this pause is what puts the action after its
        // start.
        std::this_thread::sleep_for(100ms);
        action();
        bool early = result.wait_for(stop_after) == std::future_status::ready;
        rc->set_changed(true);
        EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
        return {result.get(), early};
    }

    test::TempDir dir;
    // Built from dir, which must therefore stay declared first.
    std::string file = dir.write("uaferry.json", "{}").string();
};

TEST_F(Watcher, StopRequestAlreadyRaisedReturnsAtOnce) {
    auto rc = std::make_shared<ChangedConfig>();
    rc->set_changed(true);
    // The 30 s period is far above the 5 s limit below, so a wait that slept through one period
    // before looking at the flag would fail.
    ConfigWatcher watcher(file.c_str(), 1034, 30);
    auto start = Clock::now();
    EXPECT_TRUE(watcher.wait(rc));
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(Watcher, MissingFileFailsAtOnce) {
    auto rc = std::make_shared<ChangedConfig>();
    std::string missing = (dir / "missing.json").string();
    ConfigWatcher watcher(missing.c_str(), 1034, 30);
    EXPECT_FALSE(watcher.wait(rc));
}

struct ChangeCase {
    const char* label;
    std::function<void(const std::string&)> action;
    bool counts_as_change;
};

class WatcherChange : public Watcher, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(WatcherChange, ReportsWritesAndDeletesOnly) {
    const auto& c = GetParam();
    auto [result, early] = watch([&] { c.action(file); });
    EXPECT_TRUE(result);
    EXPECT_EQ(early, c.counts_as_change);
}

// same_content truncates the file and writes the same two bytes, yet counts: the write matters,
// not the content. chmod and touch alter metadata only. The labels become test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatcherChange,
    ::testing::Values(
        ChangeCase{"append", [](const std::string& f) { std::ofstream(f, std::ios::app) << " "; }, true},
        ChangeCase{"same_content", [](const std::string& f) { std::ofstream(f, std::ios::trunc) << "{}"; }, true},
        ChangeCase{"delete", [](const std::string& f) { std::filesystem::remove(f); }, true},
        ChangeCase{"read_only_open", [](const std::string& f) { std::ifstream in(f); in.get(); }, false},
        ChangeCase{"chmod", [](const std::string& f) { chmod(f.c_str(), 0600); }, false},
        ChangeCase{"touch", [](const std::string& f) { utimensat(AT_FDCWD, f.c_str(), nullptr, 0); }, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarn
