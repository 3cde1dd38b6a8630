// Who of an active/standby group serves the ports, decided by each member alone from the
// heartbeats it hears through the broker. Plain logic with the time passed in, so that
// every rule can be tried without a broker.
//
// The rules:
//   - a member is alive while its heartbeats come (gone after `silence` without one, or at
//     once when its last will or its orderly goodbye comes);
//   - this member takes part only while its link to the broker is healthy: connected, and
//     its own heartbeats come back (a link that the broker no longer serves is not);
//   - once its own heartbeat came back through a new link (so the broker routes the group's
//     heartbeats to it) a member first listens for `listen` (it is "joining"), so it knows
//     who else is there before it claims anything;
//   - of the members that are not joining (this one included), the lowest priority number
//     serves, ties broken by the lower instance name;
//   - the member that should serve becomes active only when no other alive member says it
//     is active: the one that is active steps down as soon as it hears a better member
//     that is ready, so two members are never active at once when both see the broker;
//   - a member whose turns stop for longer than `frozen_gap` (its process was stopped: a
//     paused VM, a stalled disk, swap, SIGSTOP) fences itself when it wakes: it is joining,
//     forgets whom it heard, and counts as its echo only a heartbeat it sent after the wake
//     (the numbered beats tell those from the ones still on their way from before); then
//     it listens as after a new link, so it serves again only when no better member is
//     active, and steps down to standby when another served meanwhile.
//
// Thread contract: used by one thread (the redundancy thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarn {

enum class MemberState { joining, standby, active, gone };

// "joining", "standby", "active", "gone"; and back (none for other text).
const char* member_state_name(MemberState state);
std::optional<MemberState> member_state_of(const std::string& text);

class Election {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr auto silence = std::chrono::milliseconds(3500);
    static constexpr auto listen = std::chrono::milliseconds(1500);
    // Many turns (of 50 ms) and well inside `silence` less a heartbeat period, so a member
    // that was stopped fences itself before its partner can have taken over.
    static constexpr auto frozen_gap = std::chrono::milliseconds(1500);

    Election(std::string self, int64_t priority) : self(std::move(self)), priority(priority) {}

    // The broker accepted this member's connection, or the link is gone.
    void link_up(Clock::time_point now);
    void link_down();
    // A heartbeat from `instance` (this member's own included, with the number next_beat()
    // gave it); `gone` forgets it at once. While fenced, an own heartbeat sent before the
    // fence is no echo.
    void heard(const std::string& instance, int64_t their_priority, MemberState state, Clock::time_point now,
               uint64_t beat = 0);
    // The number of the heartbeat this member sends next (from 1 on).
    uint64_t next_beat() { return ++beats_sent; }

    // The start of one turn of the member at `now`. A turn more than `frozen_gap` after
    // the previous one fences the member (while it has a link); true when it did.
    bool turn(Clock::time_point now);
    // Fences the member at `now` (also when its role's lease ran out): see the rules above.
    void fence(Clock::time_point now);
    // True from a fence until the member takes part again (decides standby or active).
    bool fenced() const { return fenced_; }
    // How long before the latest turn the previous one was.
    Clock::duration pause() const { return pause_; }

    // This member's state now: joining while its link is not healthy, no heartbeat of its
    // own came back yet, or it still listens,
    // then active or standby by the rules above. Forgets members that fell silent.
    MemberState decide(Clock::time_point now);

    // The member that serves as far as this one knows (the lowest among the ready ones),
    // empty while this one is joining.
    std::string leader() const { return leader_; }
    struct Member {
        int64_t priority = 0;
        MemberState state = MemberState::joining;
        Clock::time_point seen{};
    };
    // The other members alive as far as this one knows.
    const std::map<std::string, Member>& members() const { return others; }

private:
    bool healthy(Clock::time_point now) const;

    std::string self;
    int64_t priority;
    bool connected = false;
    Clock::time_point echo{};            // own heartbeat last heard (or the connection)
    bool echoed = false;                 // own heartbeat heard since the connection
    Clock::time_point healthy_since{};   // the link healthy without a break since
    bool was_healthy = false;
    Clock::time_point last_turn{};
    Clock::duration pause_{};
    uint64_t beats_sent = 0;
    bool fenced_ = false;
    uint64_t fence_beat = 0;             // while fenced: own beats up to this are stale
    std::map<std::string, Member> others;
    std::string leader_;
};

}  // namespace tarn
