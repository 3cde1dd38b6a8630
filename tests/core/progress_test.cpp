// The marks the systemd watchdog reads: who moved since when, with the clock in the test's
// hand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/progress.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = Progress::Clock;

// What happened to whom, in ms after the reset at 0 (ports numbered from 1, 0: the publisher).
struct Mark {
    unsigned int who;
    std::chrono::milliseconds at;  // a mark at this instant; -1 ms: the thread ended
};

// stuck is the expected list of those behind: ports in ascending order, then the publisher, joined
// by ", "; empty when moving is true.
struct MarkCase {
    const char* title;
    size_t ports;
    std::vector<Mark> events;
    std::chrono::milliseconds since;  // asked: moving since this instant?
    bool moving;
    const char* stuck;
};

TEST(Progress, MovingSince) {
    // The bound is inclusive: after a reset at 0, asking since 0 ms finds everyone moving, asking
    // since 1 ms finds no one. In "one port behind" the question is since 500 ms: port 1 (900) and
    // the publisher (950) pass, port 2 (400) is the only one named.
    const MarkCase cases[] = {
        {"just reset", 2, {}, 0ms, true, ""},
        {"nobody moved after the reset", 2, {}, 1ms, false, "port 1, port 2, publisher"},
        {"all moved", 2, {{1, 900ms}, {2, 1000ms}, {0, 950ms}}, 900ms, true, ""},
        {"one port behind", 2, {{1, 900ms}, {2, 400ms}, {0, 950ms}}, 500ms, false, "port 2"},
        {"the publisher behind", 1, {{1, 900ms}, {0, 100ms}}, 500ms, false, "publisher"},
        {"an ended worker holds nothing up", 2, {{1, -1ms}, {2, 800ms}, {0, 800ms}}, 500ms, true, ""},
        {"an ended publisher holds nothing up", 1, {{1, 800ms}, {0, -1ms}}, 500ms, true, ""},
        {"an earlier mark does not undo a later one's absence", 1, {{1, 100ms}, {1, 200ms}, {0, 900ms}}, 500ms, false,
         "port 1"},
        {"ids outside the list are ignored", 1, {{5, 900ms}, {1, 900ms}, {0, 900ms}}, 500ms, true, ""},
        {"no ports: the publisher alone", 0, {{0, 900ms}}, 500ms, true, ""},
    };
    // Marks and questions are offsets from this one instant, so no case sleeps or depends on how
    // fast it runs.
    const Clock::time_point start = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Progress progress;
        progress.reset(c.ports, start);
        for (const auto& e : c.events) {
            // An end carries no time, so the negative value only selects the call and is never
            // added to start.
            const bool ended = e.at < 0ms;
            if (e.who == 0) {
                ended ? progress.publisher_ended() : progress.publisher_moved(start + e.at);
            } else {
                ended ? progress.port_ended(e.who) : progress.port_moved(e.who, start + e.at);
            }
        }
        // Compared in the moving cases too, where it has to stay empty.
        std::string stuck;
        EXPECT_EQ(progress.moving_since(start + c.since, &stuck), c.moving);
        EXPECT_EQ(stuck, c.stuck);
    }
}

TEST(Progress, AResetMarksEveryoneAgainAndForgetsTheEndedOnes) {
    const Clock::time_point start = Clock::now();
    Progress progress;
    progress.reset(1, start);
    progress.port_ended(1);
    // Port 1's last mark is the reset at 0, far behind the 10 s asked about, so the true below
    // shows that an ended port is skipped.
    progress.publisher_moved(start + 10s);
    EXPECT_TRUE(progress.moving_since(start + 10s));
    progress.reset(2, start + 20s);
    EXPECT_TRUE(progress.moving_since(start + 20s));
    std::string stuck;
    // One second past the new marks. Port 1 is named again, so the reset cleared its ended state,
    // and port 2 shows that the new count applies.
    EXPECT_FALSE(progress.moving_since(start + 21s, &stuck));
    EXPECT_EQ(stuck, "port 1, port 2, publisher");
}

}  // namespace
}  // namespace tarn
