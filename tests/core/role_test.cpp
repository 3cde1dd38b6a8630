// The role's lease: a member of a pair serves only while the redundancy thread renews it;
// a lapse is seen by any reader at once and sticks until the fence is lifted.
#include <gtest/gtest.h>

#include <chrono>

#include "core/role.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = Role::Clock;

TEST(Role, LeaseOfAPairMember) {
    struct Case {
        const char* title;
        bool redundant;
        std::chrono::milliseconds lease;  // from now; negative: ran out already
        bool active;
        bool fenced;
        bool renewed;
    };
    const Case cases[] = {
        {"without redundancy it always serves", false, -1000ms, true, false, true},
        {"a lease that runs", true, 10000ms, true, false, true},
        {"a lease that ran out fences the member", true, -1ms, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Role role;
        role.reset(c.redundant);
        role.set_active(true, Clock::now() + c.lease);
        EXPECT_EQ(role.active(), c.active);
        EXPECT_EQ(role.fenced(), c.fenced);
        // Once seen, a lapse is not undone by a renewal that comes late.
        EXPECT_EQ(role.renew(Clock::now() + 10s), c.renewed);
        EXPECT_EQ(role.active(), c.active);
    }
}

TEST(Role, FenceLiftedOnlyByTheRedundancyThread) {
    Role role;
    role.reset(true);
    EXPECT_FALSE(role.active());
    role.set_active(true, Clock::now() - 1ms);
    EXPECT_TRUE(role.fenced());
    EXPECT_TRUE(role.set_active(false));
    EXPECT_TRUE(role.fenced()) << "stepping down lifts no fence";
    role.set_fenced(false);
    EXPECT_FALSE(role.fenced());
    const auto before = Clock::now();
    role.set_active(true, Clock::now() + 10s);
    EXPECT_TRUE(role.active());
    EXPECT_GE(role.serving_since(), before);
}

// The publisher drops what it takes from the queue while the member is fenced: those
// values were polled before the pause, and the partner published those passes since.
TEST(Role, FencedMemberDropsValuesItHeld) {
    struct BackToSingle {
        ~BackToSingle() { role().reset(false); }
    } back_to_single;
    for (bool fenced : {false, true}) {
        SCOPED_TRACE(fenced ? "fenced" : "serving");
        role().reset(true);
        role().set_active(true, Clock::now() + (fenced ? -1ms : 10000ms));
        Batch<msg> batch;
        for (int i = 0; i < 3; ++i) batch.push_back(msg{"/devices/plc_2/controls/int32", "7"});
        EXPECT_EQ(drop_fenced_values(batch), fenced);
        EXPECT_EQ(batch.size(), fenced ? 0u : 3u);
    }
}

}  // namespace
}  // namespace tarn
