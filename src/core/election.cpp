#include "core/election.h"

#include <tuple>

namespace tarn {

const char* member_state_name(MemberState state) {
    switch (state) {
        case MemberState::joining: return "joining";
        case MemberState::standby: return "standby";
        case MemberState::active: return "active";
        case MemberState::gone: return "gone";
    }
    return "gone";
}

std::optional<MemberState> member_state_of(const std::string& text) {
    for (auto state : {MemberState::joining, MemberState::standby, MemberState::active, MemberState::gone}) {
        if (text == member_state_name(state)) return state;
    }
    return std::nullopt;
}

void Election::link_up(Clock::time_point now) {
    connected = true;
    echo = now;  // the first heartbeat has a whole silence to come back
    echoed = false;
    was_healthy = false;
    last_turn = now;  // making the link may take a while; that is no pause of the process
}

void Election::link_down() {
    connected = false;
    // What was heard through the old link says nothing about who is there now.
    others.clear();
}

void Election::heard(const std::string& instance, int64_t their_priority, MemberState state, Clock::time_point now,
                     uint64_t beat) {
    if (instance == self) {
        if (fenced_ && beat <= fence_beat) return;
        echo = now;
        echoed = connected;
        return;
    }
    if (state == MemberState::gone) {
        others.erase(instance);
        return;
    }
    Member& member = others[instance];
    member.priority = their_priority;
    member.state = state;
    member.seen = now;
}

bool Election::turn(Clock::time_point now) {
    pause_ = last_turn == Clock::time_point{} ? Clock::duration::zero() : now - last_turn;
    last_turn = now;
    if (!connected || pause_ <= frozen_gap) return false;
    fence(now);
    return true;
}

void Election::fence(Clock::time_point now) {
    fenced_ = true;
    fence_beat = beats_sent;
    // As after a new link: what was heard before says nothing about who is there now.
    echo = now;
    echoed = false;
    was_healthy = false;
    others.clear();
    leader_.clear();
}

bool Election::healthy(Clock::time_point now) const { return connected && echoed && now - echo < silence; }

MemberState Election::decide(Clock::time_point now) {
    for (auto it = others.begin(); it != others.end();) {
        it = now - it->second.seen >= silence ? others.erase(it) : std::next(it);
    }
    const bool up = healthy(now);
    if (up && !was_healthy) healthy_since = now;
    was_healthy = up;
    if (!up || now - healthy_since < listen) {
        leader_.clear();
        return MemberState::joining;
    }
    fenced_ = false;
    leader_ = self;
    int64_t best = priority;
    bool other_active = false;
    for (const auto& [name, member] : others) {
        if (member.state == MemberState::joining) continue;
        if (member.state == MemberState::active) other_active = true;
        if (std::tie(member.priority, name) < std::tie(best, leader_)) {
            best = member.priority;
            leader_ = name;
        }
    }
    if (leader_ != self) return MemberState::standby;
    // This member should serve; another that still does must step down first.
    return other_active ? MemberState::standby : MemberState::active;
}

}  // namespace tarn
