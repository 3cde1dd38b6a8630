// One member's turn, every 50 ms: first look whether the member was stopped since the last
// turn (or its role's lease ran out), and fence it then, before it reads anything the
// broker kept for it; renew the lease of an active member; keep the link (reconnect once a
// second while it is down, subscribe to the group after every connection), hand what the
// broker sent to the election, decide, follow the decision at once (a member that loses
// the broker steps down before anything else), and send the heartbeat when it is due or
// the state changed.
#include "service/redundancy.h"

#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/election.h"
#include "core/role.h"
#include "core/shown.h"
#include "core/stats.h"
#include "mqtt/mqtt_pub.h"

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto member_turn = std::chrono::milliseconds(50);
constexpr auto heartbeat_period = std::chrono::seconds(1);
constexpr auto link_retry_pause = std::chrono::seconds(1);
constexpr auto goodbye_grace = std::chrono::milliseconds(1000);
// The broker fires the will this long (times 1.5) after the link fell silent.
constexpr int keepalive_s = 5;
// Senders of unreadable heartbeats warned about, at most.
constexpr size_t warned_limit = 64;

// `beat` numbers this member's heartbeats, so that it can tell its own echoes after a
// pause from those still on their way from before; the others ignore it. 0: none (the will).
std::string heartbeat(int64_t priority, MemberState state, uint64_t beat = 0) {
    nlohmann::json doc{{"priority", priority}, {"state", member_state_name(state)}};
    if (beat != 0) doc["beat"] = beat;
    return doc.dump();
}

class Member {
public:
    Member(const MqttConfig& mqtt, const RedundancyConfig& config, const std::string& instance,
           ChangedConfig& run_control)
        : config(config), instance(instance), root(redundancy_root(config.group)), own_topic(root + "/" + instance),
          run_control(run_control), election(instance, config.priority), pub(mqtt, options()) {}

    void run();

private:
    MqttPubOptions options() {
        MqttPubOptions o;
        o.client_id = instance + "_ha";
        o.will = MqttWill{own_topic, heartbeat(config.priority, MemberState::gone), 1, false};
        o.stop = [this] { return run_control.is_changed(); };
        o.wait_for_broker = false;
        o.name = "redundancy";
        o.keepalive_s = keepalive_s;
        o.on_message = [this](const std::string& topic, const std::string& payload) { heard(topic, payload); };
        return o;
    }
    void heard(const std::string& topic, const std::string& payload);
    void follow(MemberState now_state);
    // Fences this member: it stops serving at once (see Election::fence).
    void fence(bool by_election, Clock::time_point now);
    void log_members();

    const RedundancyConfig& config;
    const std::string instance;
    const std::string root;
    const std::string own_topic;
    ChangedConfig& run_control;
    Election election;
    MqttPub pub;
    MemberState state = MemberState::joining;
    std::set<std::string> warned;
    std::map<std::string, int64_t> known;  // members last logged as there
};

void Member::heard(const std::string& topic, const std::string& payload) {
    if (topic.size() <= root.size() + 1 || topic.compare(0, root.size() + 1, root + "/") != 0) return;
    const std::string sender = topic.substr(root.size() + 1);
    const auto doc = nlohmann::json::parse(payload, nullptr, false);
    const nlohmann::json* priority = doc.is_object() && doc.contains("priority") ? &doc["priority"] : nullptr;
    const nlohmann::json* text = doc.is_object() && doc.contains("state") ? &doc["state"] : nullptr;
    const auto state_heard = text != nullptr && text->is_string() ? member_state_of(text->get<std::string>())
                                                                  : std::nullopt;
    if (priority == nullptr || !priority->is_number_integer() || !state_heard) {
        if (warned.size() < warned_limit && warned.insert(sender).second) {
            spdlog::warn("Redundancy: {} is not a heartbeat ({}); ignored", shown(topic), shown(payload));
        }
        return;
    }
    const auto beat = doc.find("beat");
    const uint64_t number = beat != doc.end() && beat->is_number_unsigned() ? beat->get<uint64_t>() : 0;
    election.heard(sender, priority->get<int64_t>(), *state_heard, Clock::now(), number);
}

void Member::log_members() {
    std::map<std::string, int64_t> now_known;
    for (const auto& [name, member] : election.members()) now_known[name] = member.priority;
    for (const auto& [name, priority] : now_known) {
        if (known.count(name) == 0) spdlog::info("Redundancy: member {} (priority {}) is there", shown(name), priority);
    }
    for (const auto& [name, priority] : known) {
        if (now_known.count(name) == 0) spdlog::info("Redundancy: member {} is gone", shown(name));
    }
    known.swap(now_known);
}

void Member::fence(bool by_election, Clock::time_point now) {
    if (!by_election) election.fence(now);
    role().set_fenced(true);
    const bool was_active = role().set_active(false) || state == MemberState::active;
    state = MemberState::joining;
    spdlog::warn("Redundancy: {} was stopped for {:.1f} s; it fences itself{}: it writes no command and publishes "
                 "no value until its own heartbeat comes back and no better member serves",
                 instance, std::chrono::duration<double>(election.pause()).count(),
                 was_active ? " and stops serving" : "");
}

void Member::follow(MemberState now_state) {
    if (now_state != MemberState::joining && role().fenced()) {
        role().set_fenced(false);
        spdlog::info("Redundancy: {} resumes after the pause: its own heartbeat came back", instance);
    }
    if (now_state == state) return;
    state = now_state;
    if (role().set_active(state == MemberState::active, Clock::now() + Election::frozen_gap)) {
        if (role().active()) {
            ++stats().takeovers;
            spdlog::info("Redundancy: {} is active in group {} (priority {})", instance, config.group, config.priority);
        } else {
            spdlog::info("Redundancy: {} steps down to standby in group {}", instance, config.group);
        }
    }
    if (state == MemberState::standby) {
        if (election.leader() == instance) {
            spdlog::info("Redundancy: {} is standby until the active member steps down", instance);
        } else {
            spdlog::info("Redundancy: {} is standby; {} serves", instance, shown(election.leader()));
        }
    }
}

void Member::run() {
    bool subscribed = false;
    auto next_attempt = Clock::now();
    auto next_beat = Clock::now();
    spdlog::info("Redundancy: {} joins group {} with priority {}", instance, config.group, config.priority);
    while (!run_control.is_changed()) {
        auto now = Clock::now();
        const MemberState before = state;
        // Before anything else, also before reading what the broker kept meanwhile: a member
        // that was stopped acts on nothing it knew then. An active member's lease that ran
        // out tells the same (a worker may have seen it first).
        const bool frozen = election.turn(now);
        if (frozen || (state == MemberState::active && !role().renew(now + Election::frozen_gap))) {
            fence(frozen, now);
        }
        if (!pub.service() && subscribed) {
            subscribed = false;
            election.link_down();
        }
        if (!pub.link_is_up()) {
            follow(election.decide(now));  // no broker: never active
            if (now >= next_attempt) {
                next_attempt = now + link_retry_pause;
                pub.reconnect_once();
                now = Clock::now();
            }
        }
        if (pub.link_is_up() && !subscribed && pub.subscribe(root + "/+") == 0) {
            subscribed = true;
            election.link_up(now);
            next_beat = now;
        }
        follow(election.decide(now));
        log_members();
        if (subscribed && (now >= next_beat || state != before)) {
            pub.publish(own_topic, heartbeat(config.priority, state, election.next_beat()));
            next_beat = now + heartbeat_period;
        }
        std::this_thread::sleep_for(member_turn);
    }
    // Orderly stop: stop serving first, then tell the others, who take over at once.
    role().set_active(false);
    if (pub.link_is_up()) {
        pub.publish(own_topic, heartbeat(config.priority, MemberState::gone), false, 1);
        pub.flush(goodbye_grace);
    }
    spdlog::info("Redundancy: {} left group {}", instance, config.group);
}

}  // namespace

void run_redundancy(const MqttConfig& mqtt, const RedundancyConfig& config, const std::string& instance,
                    std::shared_ptr<ChangedConfig> run_control) {
    try {
        Member member(mqtt, config, instance, *run_control);
        member.run();
    } catch (const std::exception& e) {
        role().set_active(false);
        spdlog::error("Redundancy: exception {}; this member stays standby", e.what());
    }
    run_control->remove_worker();
}

}  // namespace tarn
