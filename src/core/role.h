// Whether this process serves its ports now. Without redundancy it always does. In an
// active/standby pair only the active member reads, publishes values and takes commands;
// the redundancy thread decides, every port worker, command subscriber and the status
// publisher follow.
//
// A member serves on a lease that the redundancy thread renews every turn. When the lease
// runs out (the process was stopped or starved: SIGSTOP, a paused VM, a stalled disk,
// swap) the member stops serving at the first look of any thread, before the redundancy
// thread has run again, and stays fenced: no command is written and no value published
// until the redundancy thread, having heard its own heartbeat back, lifts the fence.
//
// Thread contract: set by the supervisor (reset, with no worker running) and by the
// redundancy thread (set_active, renew, set_fenced); read from any thread. A lapse seen by
// a reader is latched, so that no renewal under way at the same moment undoes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

#include "core/sync_queue.h"

namespace tarn {

class Role {
public:
    using Clock = std::chrono::steady_clock;

    Role() = default;
    Role(const Role&) = delete;
    Role& operator=(const Role&) = delete;

    // Start of a configuration: without redundancy active for good; with it standby until
    // the redundancy thread says otherwise.
    void reset(bool redundant);
    bool redundant() const { return redundant_.load(std::memory_order_acquire); }
    // True while this process serves: always without redundancy; in a pair while the
    // redundancy thread says so and its lease has not run out.
    bool active() const;
    // Redundancy thread: serve until `until` (then renew), or stop serving. True when this
    // changed the role.
    bool set_active(bool on, Clock::time_point until = Clock::time_point::max());
    // Redundancy thread: the member still serves, until `until`. False when the lease had
    // run out already: the member is fenced then and does not serve.
    bool renew(Clock::time_point until);
    // True from a lapse of the lease, or set_fenced(true), until set_fenced(false).
    bool fenced() const;
    void set_fenced(bool on);
    // When this member last started to serve (redundant only; the epoch otherwise).
    Clock::time_point serving_since() const { return Clock::time_point(Clock::duration(since_.load())); }
    const char* name() const { return active() ? "active" : "standby"; }

private:
    // The lease's end as steady-clock ticks; `lapsed` once a reader saw it run out.
    static constexpr int64_t lapsed = INT64_MIN;
    // Latches the lapse when the lease has run out; true when it has.
    bool lease_ran_out() const;

    std::atomic<bool> redundant_{false};
    std::atomic<bool> active_{true};
    mutable std::atomic<int64_t> until_{INT64_MAX};
    mutable std::atomic<bool> fenced_{false};
    std::atomic<int64_t> since_{0};
};

// The process's role.
Role& role();

// Values taken from the outgoing queue while this member is fenced were polled before it
// was stopped or while it was: its partner has published those passes since. Empties
// `batch` with a line and returns true then; false (batch untouched) otherwise.
bool drop_fenced_values(Batch<msg>& batch);

}  // namespace tarn
