// Waits that give way to a stop request. Every wait for a peer (a broker, a server) is
// cut into slices of at most `stop_check_period`, with the stop request looked at between
// slices, so that a stop is never held up by a long pause.
//
// RetryPace spaces out attempts to reach a peer that went away: once a second for the
// first minute of an outage, then at the slower period given, never in a tight loop. It
// reads no clock: the caller says what time it is, so its tests need not wait.
//
// Plain functions and a value type; safe on any thread (a RetryPace belongs to one).
#pragma once

#include <chrono>
#include <functional>

namespace tarn {

inline constexpr std::chrono::milliseconds stop_check_period{200};

// Sleeps `duration` in slices, resuming after signals; false as soon as `stop` returns
// true (checked before every slice), true when the whole duration has passed.
bool sleep_unless(std::chrono::steady_clock::duration duration, const std::function<bool()>& stop);

class RetryPace {
public:
    using Clock = std::chrono::steady_clock;

    explicit RetryPace(std::chrono::seconds later, std::chrono::seconds fast_phase = std::chrono::seconds(60))
        : later(later), fast_phase(fast_phase) {}

    // The pause before the next attempt, asked at `now`: one second while the outage is
    // younger than the fast phase, `later` afterwards. The outage starts at the first call
    // after reset().
    std::chrono::seconds next(Clock::time_point now);
    // The instant of the next attempt, asked at `now`: `now` + next(now).
    Clock::time_point next_at(Clock::time_point now) { return now + next(now); }
    void reset() { started = false; }

private:
    std::chrono::seconds later;
    std::chrono::seconds fast_phase;
    bool started = false;
    Clock::time_point since{};
};

}  // namespace tarn
