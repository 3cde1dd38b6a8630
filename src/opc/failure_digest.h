// The summary of a port's repeated failures. A channel's first failure in a session, and
// each change of its status code, is logged in full where it happens; its repeats (the
// same code again, pass after pass) are only counted here, and one line at most once a
// minute tells how many channels are failing and how often:
//   OpcClient: port X: 500 channels failing, 28,500 failed reads in the last 60 s; first: ...
// So a port with hundreds of dead channels writes a few lines a minute instead of hundreds
// a second, and the log keeps its history. The counters of the stats are not touched here.
//
// Thread contract: used by one port worker's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarn {

class FailureDigest {
public:
    using Clock = std::chrono::steady_clock;

    // `what` names the failures in the line ("reads", "writes").
    explicit FailureDigest(std::string what) : what(std::move(what)) {}

    // One failure; `repeat` when it was not logged (`text` says what failed, kept for the
    // line when it is the first repeat of the period).
    void failed(bool repeat, const std::string& text, Clock::time_point now = Clock::now());
    // Logs the line when a period with repeats is a minute old, given how many channels
    // are failing now; true when it did. Starts the next period.
    bool report(const std::string& port, size_t failing, Clock::time_point now = Clock::now());

private:
    std::string what;
    Clock::time_point since{};  // start of the period; meaningful while failures > 0
    uint64_t failures = 0;      // every failure of the period
    uint64_t repeats = 0;       // those not logged
    std::string first;          // the first repeat of the period
};

// 28500 as "28,500".
std::string grouped(uint64_t n);

}  // namespace tarn
