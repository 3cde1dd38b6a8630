/*
 * Decides from atomics alone whether this process may serve. Reading can change state: active()
 * and fenced() go through lease_ran_out(), which latches an expired lease, so the first thread to
 * notice settles it for the others. renew() extends a running lease but cannot revive a lapsed
 * one; that takes set_active(true) or reset().
 */
#include "core/role.h"

#include <spdlog/spdlog.h>

namespace tarn {

namespace {
int64_t ticks(Role::Clock::time_point t) { return t.time_since_epoch().count(); }
}  // namespace

void Role::reset(bool redundant) {
    redundant_.store(redundant, std::memory_order_release);
    until_.store(INT64_MAX, std::memory_order_release);
    fenced_.store(false, std::memory_order_release);
    since_.store(0, std::memory_order_release);
    active_.store(!redundant, std::memory_order_release);
}

bool Role::lease_ran_out() const {
    const int64_t now = ticks(Clock::now());
    int64_t until = until_.load(std::memory_order_acquire);
    // A failed exchange reloads until, so a renewal that got in first is judged afresh: with now
    // at 500, an end of 500 has run out, while one moved to 900 returns false.
    while (until != lapsed) {
        if (now < until) return false;
        if (until_.compare_exchange_weak(until, lapsed, std::memory_order_acq_rel)) {
            fenced_.store(true, std::memory_order_release);
            return true;
        }
    }
    return true;
}

bool Role::active() const {
    // Checked first, so that a standby member does not latch a lapse from an old lease.
    if (!active_.load(std::memory_order_acquire)) return false;
    return !redundant() || !lease_ran_out();
}

bool Role::set_active(bool on, Clock::time_point until) {
    if (on) {
        // Stored before active_, so a reader that sees the role switched on does not judge it by
        // the old lease.
        until_.store(ticks(until), std::memory_order_release);
        since_.store(ticks(Clock::now()), std::memory_order_release);
    }
    return active_.exchange(on, std::memory_order_acq_rel) != on;
}

bool Role::renew(Clock::time_point until) {
    if (!redundant()) return true;
    if (lease_ran_out()) return false;
    int64_t current = until_.load(std::memory_order_acquire);
    // A reader may latch the lapse between the look above and this exchange; then it stays.
    while (current != lapsed) {
        if (until_.compare_exchange_weak(current, ticks(until), std::memory_order_acq_rel)) return true;
    }
    return false;
}

bool Role::fenced() const {
    if (!redundant()) return false;
    if (fenced_.load(std::memory_order_acquire)) return true;
    // Catches a lapse no thread has noticed yet, and one just latched by a thread that has still
    // to store fenced_.
    return active_.load(std::memory_order_acquire) && lease_ran_out();
}

void Role::set_fenced(bool on) { fenced_.store(on, std::memory_order_release); }

Role& role() {
    static Role instance;
    return instance;
}

bool drop_fenced_values(Batch<msg>& batch) {
    if (batch.empty() || !role().fenced()) return false;
    spdlog::warn("Publisher::work: this member is fenced (it was stopped); {} values polled before are dropped, "
                 "not published late",
                 batch.size());
    batch.clear();
    return true;
}

}  // namespace tarn
