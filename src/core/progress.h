// Whether the data path moves: each port worker and the publisher loop leave a mark here
// whenever they finish a turn (a polling pass, a publishing round) or look up from a
// bounded wait (a reconnect pause, the pause until the next read, a wait for the broker).
// A thread stuck inside a library call leaves no mark, and the systemd watchdog
// (service/notify.h) stops its pings once a mark is older than the watchdog period.
//
// Thread contract: marks are relaxed atomics, set from the thread they describe and read
// from any thread. reset() is the supervisor's, with no worker of the cycle running; the
// entries of the ports stay where they are until the next reset. A worker that ended
// leaves its entry "ended", which counts as moving: it holds nothing up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace tarn {

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Supervisor only, with no worker running: `ports` entries (ids from 1) and the
    // publisher's, all marked at `now`.
    void reset(size_t ports, Clock::time_point now = Clock::now());
    // Port `id` (from 1) moved at `now`; ids outside the list are ignored.
    void port_moved(unsigned int id, Clock::time_point now = Clock::now());
    // Port `id`'s worker ended: it holds nothing up until the next reset.
    void port_ended(unsigned int id);
    void publisher_moved(Clock::time_point now = Clock::now());
    void publisher_ended();

    // True when every port and the publisher moved at `since` or later (or ended). When not
    // and `stuck` is given, it names those that did not ("port 2, publisher").
    bool moving_since(Clock::time_point since, std::string* stuck = nullptr) const;

private:
    using Mark = std::atomic<int64_t>;  // steady-clock ticks; `ended` once the thread is done
    static constexpr int64_t ended = INT64_MAX;
    static int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

    // The list itself changes only in reset(); the lock keeps the readers off it then (the
    // workers, which mark without it, are not running).
    mutable std::mutex list_mutex;
    std::deque<Mark> ports;  // deque: entries never move
    Mark publisher{0};
};

// The process's marks.
Progress& progress();

}  // namespace tarn
