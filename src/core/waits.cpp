/*
 * Sleeps in slices towards a fixed steady-clock deadline, and picks the pause between attempts
 * from how long the outage has lasted.
 */
#include "core/waits.h"

#include <algorithm>
#include <thread>

namespace tarn {

bool sleep_unless(std::chrono::steady_clock::duration duration, const std::function<bool()>& stop) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + duration;
    for (;;) {
        // Asked before the deadline is looked at, so a stop wins even over a duration of zero.
        if (stop && stop()) return false;
        const auto now = clock::now();
        if (now >= until) return true;
        // sleep_for resumes after EINTR, so a signal never shortens a slice.
        std::this_thread::sleep_for(std::min<clock::duration>(until - now, stop_check_period));
    }
}

std::chrono::seconds RetryPace::next(Clock::time_point now) {
    if (!started) {
        started = true;
        since = now;
    }
    return now - since < fast_phase ? std::chrono::seconds(1) : later;
}

}  // namespace tarn
