// The active/standby rules, with the clock in the test's hand: who serves, when a member
// may claim it, and how silence, goodbyes and a lost link change that.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/election.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = Election::Clock;
using S = MemberState;

// One heartbeat heard `at` after the start.
struct Beat {
    const char* from;
    int64_t priority;
    S state;
    std::chrono::milliseconds at;
};

struct Case {
    const char* title;
    const char* self;
    int64_t priority;
    std::vector<Beat> beats;
    std::chrono::milliseconds decide_at;
    S expected;
    const char* leader;
};

// The member connects at 0 and hears its own heartbeat every 500 ms up to `decide_at`.
TEST(Election, WhoServes) {
    const Case cases[] = {
        {"alone, still listening", "a", 1, {}, 1000ms, S::joining, ""},
        {"alone after listening", "a", 1, {}, 2000ms, S::active, "a"},
        {"a lower number is there and active", "b", 2, {{"a", 1, S::active, 1900ms}}, 2000ms, S::standby, "a"},
        {"a higher number is active: wait for it to step down", "a", 1, {{"b", 2, S::active, 1900ms}}, 2000ms,
         S::standby, "a"},
        {"a higher number already stepped down", "a", 1,
         {{"b", 2, S::active, 1000ms}, {"b", 2, S::standby, 1900ms}}, 2000ms, S::active, "a"},
        {"a joining member does not count", "b", 2, {{"a", 1, S::joining, 1900ms}}, 2000ms, S::active, "b"},
        {"equal numbers: the lower name serves", "b", 1, {{"a", 1, S::standby, 1900ms}}, 2000ms, S::standby, "a"},
        {"equal numbers, this the lower name", "a", 1, {{"b", 1, S::standby, 1900ms}}, 2000ms, S::active, "a"},
        {"the active one fell silent", "b", 2, {{"a", 1, S::active, 1000ms}}, 4600ms, S::active, "b"},
        {"not yet silent long enough", "b", 2, {{"a", 1, S::active, 1000ms}}, 4400ms, S::standby, "a"},
        {"its will came", "b", 2, {{"a", 1, S::active, 1000ms}, {"a", 1, S::gone, 1500ms}}, 2000ms, S::active, "b"},
        {"three members, the middle one", "b", 2,
         {{"a", 1, S::standby, 1900ms}, {"c", 3, S::active, 1900ms}}, 2000ms, S::standby, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto start = Clock::now();
        Election election(c.self, c.priority);
        election.link_up(start);
        auto beats = c.beats;
        for (auto t = 0ms; t <= c.decide_at; t += 100ms) {
            if (t.count() % 500 == 0) election.heard(c.self, c.priority, S::standby, start + t);
            for (const auto& b : beats) {
                if (b.at == t) election.heard(b.from, b.priority, b.state, start + t);
            }
            if (t < c.decide_at) election.decide(start + t);
        }
        EXPECT_EQ(election.decide(start + c.decide_at), c.expected);
        EXPECT_EQ(election.leader(), c.leader);
    }
}

TEST(Election, NoBrokerNoClaim) {
    const auto start = Clock::now();
    Election election("a", 1);
    // Never connected.
    EXPECT_EQ(election.decide(start + 10s), S::joining);

    // Connected, but no heartbeat of its own came back yet: the broker may not route the
    // group's heartbeats to it yet, so it has not started to listen.
    election.link_up(start);
    EXPECT_EQ(election.decide(start + 2s), S::joining);
    election.heard("a", 1, S::joining, start + 2s);
    EXPECT_EQ(election.decide(start + 2s), S::joining);
    EXPECT_EQ(election.decide(start + 3600ms), S::active);

    // Its own heartbeats stop coming back: the broker does not serve it.
    EXPECT_EQ(election.decide(start + 5600ms), S::joining);

    // The echo comes back: it listens again before it claims anything.
    election.heard("a", 1, S::joining, start + 6s);
    EXPECT_EQ(election.decide(start + 6s), S::joining);
    EXPECT_EQ(election.decide(start + 7600ms), S::active);

    // The link drops: what it heard is forgotten and it does not serve.
    election.heard("b", 0, S::standby, start + 7600ms);
    EXPECT_EQ(election.decide(start + 7700ms), S::standby);
    election.link_down();
    EXPECT_TRUE(election.members().empty());
    EXPECT_EQ(election.decide(start + 7800ms), S::joining);
    // A heartbeat of its own that comes while the link is down does not count.
    election.heard("a", 1, S::joining, start + 7900ms);
    election.link_up(start + 8s);
    EXPECT_EQ(election.decide(start + 10s), S::joining);
}

// A member that was active hears its own numbered heartbeat every 500 ms and takes a turn
// every 50 ms; at 5 s its process stops for `pause` (no turn, nothing heard), then it
// wakes. What the broker kept for it comes right after the wake: its own heartbeats sent
// before the pause (stale echoes) and whatever the partner sent meanwhile. The fence rule:
// after a pause longer than frozen_gap the member is joining at once, counts only an own
// heartbeat sent after the wake as its echo, listens, and then steps down when another
// member served meanwhile, or serves again when none did.
struct Wake {
    const char* title;
    std::chrono::milliseconds pause;
    std::vector<Beat> kept;         // heard right after the wake, at the wake's instant
    bool own_beats_after;           // its own heartbeats sent after the wake come back
    std::chrono::milliseconds at;   // after the wake
    bool fenced;
    S expected;
};

TEST(Election, WokenMemberFencesItself) {
    const Wake cases[] = {
        {"a short stall is no pause", 1000ms, {}, true, 0ms, false, S::active},
        {"fenced before anything else", 6000ms, {}, true, 0ms, true, S::joining},
        {"its stale echoes do not lift the fence", 6000ms, {{"a", 1, S::active, 0ms}}, false, 3000ms, true,
         S::joining},
        {"a fresh echo, still listening", 6000ms, {}, true, 1000ms, true, S::joining},
        {"the partner served meanwhile: standby", 6000ms, {{"b", 2, S::active, 0ms}}, true, 2100ms, false,
         S::standby},
        {"nobody served meanwhile: active again", 2000ms, {{"b", 2, S::standby, 0ms}}, true, 2100ms, false,
         S::active},
        {"a pause shorter than the partner's patience still fences", 2000ms, {}, true, 0ms, true, S::joining},
        {"no echo after the wake: never serves", 6000ms, {}, false, 5000ms, true, S::joining},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto start = Clock::now();
        Election election("a", 1);
        election.link_up(start);
        std::vector<uint64_t> in_flight;  // own beats sent, not heard back yet
        auto t = 0ms;
        for (; t <= 5000ms; t += 50ms) {
            const bool frozen = election.turn(start + t);
            EXPECT_FALSE(frozen);
            if (t.count() % 500 == 0) election.heard("a", 1, S::active, start + t, election.next_beat());
            election.decide(start + t);
        }
        // Sent just before the pause, heard after it.
        in_flight.push_back(election.next_beat());
        in_flight.push_back(election.next_beat());
        ASSERT_EQ(election.decide(start + 5000ms), S::active);

        const auto wake = 5000ms + c.pause;
        const bool frozen = election.turn(start + wake);
        EXPECT_EQ(frozen, c.pause > Election::frozen_gap);
        for (uint64_t beat : in_flight) election.heard("a", 1, S::active, start + wake, beat);
        for (const auto& b : c.kept) {
            if (std::string(b.from) == "a") continue;  // its own kept beats are in_flight
            election.heard(b.from, b.priority, b.state, start + wake);
        }
        S state = election.decide(start + wake);
        for (t = wake + 50ms; t <= wake + c.at; t += 50ms) {
            election.turn(start + t);
            const auto since_wake = t - wake;
            if (since_wake.count() % 500 == 0) {
                const uint64_t beat = election.next_beat();
                if (c.own_beats_after) election.heard("a", 1, state, start + t, beat);
                for (const auto& b : c.kept) {
                    if (std::string(b.from) != "a") election.heard(b.from, b.priority, b.state, start + t);
                }
            }
            state = election.decide(start + t);
        }
        EXPECT_EQ(state, c.expected);
        EXPECT_EQ(election.fenced(), c.fenced);
    }
}

// Fencing from outside (the role's lease ran out) works like a pause: the echo must come
// from a heartbeat sent after it.
TEST(Election, FenceCountsOnlyLaterBeats) {
    const auto start = Clock::now();
    Election election("a", 1);
    election.link_up(start);
    election.heard("a", 1, S::joining, start, election.next_beat());
    EXPECT_EQ(election.decide(start), S::joining);
    EXPECT_EQ(election.decide(start + 2s), S::active);
    const uint64_t before = election.next_beat();
    election.fence(start + 2s);
    EXPECT_TRUE(election.fenced());
    election.heard("a", 1, S::active, start + 2100ms, before);
    EXPECT_EQ(election.decide(start + 4s), S::joining) << "a beat sent before the fence lifted it";
    election.heard("a", 1, S::joining, start + 4s, election.next_beat());
    EXPECT_EQ(election.decide(start + 4s), S::joining);  // listening
    EXPECT_EQ(election.decide(start + 5600ms), S::active);
    EXPECT_FALSE(election.fenced());
}

TEST(Election, StateNames) {
    for (auto state : {S::joining, S::standby, S::active, S::gone}) {
        EXPECT_EQ(member_state_of(member_state_name(state)), state);
    }
    EXPECT_FALSE(member_state_of("Active").has_value());
    EXPECT_FALSE(member_state_of("").has_value());
}

}  // namespace
}  // namespace tarn
