// Cutting one port's values, as a subscriber receives them, into passes: a pass runs from
// one publication of the port's first channel to the next and should bring one value of
// each of the port's channels. A pass that brings fewer lost the difference somewhere
// between the service's read and the subscriber. A lost first channel merges passes: the
// pass then counts as many passes as its values need.
//
// Thread contract: none of its own; the subscriber that owns one guards it with its mutex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "bench_run.h"

namespace tarn::bench {

struct Pass {
    Clock::time_point start, end;
    uint64_t received = 0;  // values from one first-channel publication to the next
    uint64_t repeats = 0;   // arrivals of a channel already seen in the pass
};

struct PassLoss {
    uint64_t passes = 0;    // passes the values need (at least 1)
    uint64_t expected = 0;  // passes x channels
    uint64_t lost = 0;      // expected - received
};

// What a pass of a port with `channels` channels lost.
inline PassLoss loss_of(const Pass& pass, size_t channels) {
    const uint64_t n = std::max<uint64_t>(1, (pass.received + channels - 1) / channels);
    return {n, n * channels, n * channels - pass.received};
}

class PassCounter {
public:

    // A channel other than the first whose place in the reading order is not known: its
    // values count, but are not checked for repeats.
    static constexpr size_t kOther = std::numeric_limits<size_t>::max();

    // `channels`: the values one pass should bring (at least 1). At most `kept` passes are
    // kept for passes() and durations(); the totals count on.
    explicit PassCounter(size_t channels, size_t kept = std::numeric_limits<size_t>::max())
        : channels(std::max<size_t>(1, channels)), kept(kept) {}

    // One value of `channel` (0: the first, which starts a pass; kOther) arriving at `now`.
    void count(size_t channel, Clock::time_point now) {
        if (channel == 0) {
            if (started) {
                current.end = now;
                const PassLoss l = loss_of(current, channels);
                total_passes += l.passes;
                total_lost += l.lost;
                if (history.size() < kept) history.push_back(current);
            }
            started = true;
            ++number;
            current = Pass{now, now, 0, 0};
        }
        if (!started) return;
        ++current.received;
        if (channel == kOther) return;
        if (channel >= seen_in.size()) seen_in.resize(channel + 1, 0);
        if (seen_in[channel] == number) ++current.repeats;
        seen_in[channel] = number;
    }

    // Complete passes so far and the values missing from them.
    uint64_t passes() const { return total_passes; }
    uint64_t lost() const { return total_lost; }
    // The complete passes kept, in order.
    const std::vector<Pass>& kept_passes() const { return history; }
    // Durations (s) of the kept passes that began at or after `from` and ended by `to`.
    std::vector<double> durations(Clock::time_point from, Clock::time_point to) const {
        std::vector<double> d;
        for (const auto& p : history)
            if (p.start >= from && p.end <= to) d.push_back(seconds_between(p.start, p.end));
        return d;
    }

private:
    const size_t channels;
    const size_t kept;
    bool started = false;
    uint64_t number = 0;  // of the current pass, from 1
    Pass current;
    std::vector<uint64_t> seen_in;  // the number of the pass each channel was last seen in
    std::vector<Pass> history;
    uint64_t total_passes = 0, total_lost = 0;
};

}  // namespace tarn::bench
