/*
 * Publishes the process's counters, port states and role as MQTT messages, and remembers what it
 * last got out so that unchanged states are not sent again. announce() runs after each connection:
 * it sends everything, sizes the per-port memory and makes the counters due. tick() then compares
 * the live stats and role with that memory and sends the differences, and retire() overwrites the
 * retained states with their "down" values at an orderly stop. The memory changes only when a
 * publish returns 0, so a change that failed to go out is still seen as a change by the next tick.
 */
#include "mqtt/status_publisher.h"

#include <cstdio>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/role.h"
#include "core/shown.h"
#include "core/stats.h"

namespace tarn {

namespace {
constexpr auto stats_period = std::chrono::seconds(10);
constexpr auto retire_grace = std::chrono::milliseconds(2000);
constexpr auto stale_look = std::chrono::milliseconds(2000);
constexpr int retained_qos = 1;

// Now as ISO 8601 UTC text with milliseconds.
std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder leaves the part below one second: 1,700,000,000,123 ms since the epoch gives
    // 123, printed as ".123".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm t{};
    gmtime_r(&seconds, &t);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms));
    return text;
}
}  // namespace

// shown_state stays empty until announce() sizes it, so a tick() before that sends no port state.
StatusPublisher::StatusPublisher(const StatusConfig& config)
    : on(config.enabled), with_role(config.role), prefix(config.topic_prefix) {}

// Same topic as in announce() and retire(), so the will replaces the retained "1" there instead of
// adding a second message beside it.
MqttWill StatusPublisher::will() const { return MqttWill{prefix + "/online", "0", retained_qos, true}; }

std::string StatusPublisher::port_level(unsigned int id) {
    const std::string& name = stats().port(id).name;
    return name.empty() ? std::to_string(id) : topic_level(name);
}

std::string StatusPublisher::stats_json() {
    Stats& s = stats();
    nlohmann::json ports = nlohmann::json::object();
    for (unsigned int id = 1; id <= s.port_count(); ++id) {
        const PortStats& p = s.port(id);
        // Only the value 1 counts as connected, the same test as in publish_ports(), so this
        // document and the port topics follow one rule.
        ports[port_level(id)] = {{"connected", p.connected.load() == 1},
                                 {"last_pass_ms", p.last_pass_ms.load()},
                                 {"values_read", p.values_read.load()},
                                 {"read_errors", p.read_errors.load()},
                                 {"server", s.server(id)}};
    }
    // Each counter is loaded on its own while other threads may bump them, so the document is no
    // snapshot of one instant: related totals can differ slightly.
    nlohmann::json doc = {{"ts", utc_now()},
                                {"uptime_s", s.uptime_seconds()},
                                {"values_read", s.values_read.load()},
                                {"values_published", s.values_published.load()},
                                {"values_dropped", s.values_dropped.load()},
                                {"values_refused", s.values_refused.load()},
                                {"read_errors", s.read_errors.load()},
                                {"commands_received", s.commands_received.load()},
                                {"commands_written", s.commands_written.load()},
                                {"commands_refused", s.commands_refused.load()},
                                {"commands_failed", s.commands_failed.load()},
                                {"commands_dropped", s.commands_dropped.load()},
                                {"commands_expired", s.commands_expired.load()},
                                {"opc_reconnects", s.opc_reconnects.load()},
                                {"mqtt_reconnects", s.mqtt_reconnects.load()},
                                {"buffered", s.buffered.load()},
                                {"values_buffered", s.values_buffered.load()},
                                {"values_replayed", s.values_replayed.load()},
                                {"values_expired", s.values_expired.load()},
                                {"brokers", s.brokers()},
                                {"ports", ports}};
    // Ports with events add their counters (not before the first event, so that the
    // document of a configuration without events stays as it was).
    if (s.events_received.load() != 0 || s.events_published.load() != 0) {
        doc["events_received"] = s.events_received.load();
        doc["events_published"] = s.events_published.load();
    }
    if (role().redundant()) {
        doc["role"] = role().name();
        doc["takeovers"] = s.takeovers.load();
    }
    // Port names are the operator's own bytes; never let one stop the report.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void StatusPublisher::announce(MqttPub& pub) {
    if (!on) return;
    pub.publish(prefix + "/online", "1", true, retained_qos);
    publish_role(pub, false);
    // -1 equals neither 0 nor 1, so a port whose publish fails below still counts as changed and
    // the next tick() sends it.
    shown_state.assign(stats().port_count(), -1);
    if (!started) {
        // The first connection of this configuration: what the broker keeps from an earlier
        // run may claim ports up that are not, or name ports that no longer exist. Every port
        // starts at "0" (tick() then publishes those that are up) and the others are cleared.
        started = true;
        clear_stale_ports(pub);
        for (unsigned int id = 1; id <= shown_state.size(); ++id) {
            // A port that is down now matches its recorded 0 and tick() skips it; one that is up
            // differs (1 against 0) and goes out as "1" at the next tick().
            if (pub.publish(port_topic(id), "0", true, retained_qos) == 0) shown_state[id - 1] = 0;
        }
    } else {
        // On a reconnection every port is sent again, changed or not.
        publish_ports(pub, false);
    }
    // Due immediately, so the first tick() after a connection sends the counters without waiting
    // out a period.
    next_stats = std::chrono::steady_clock::now();
}

std::string StatusPublisher::port_topic(unsigned int id) const { return prefix + "/ports/" + port_level(id) + "/connected"; }

void StatusPublisher::clear_stale_ports(MqttPub& pub) {
    std::set<std::string> configured;
    // Built with port_topic(), the same function that names the published topics, so replaced
    // characters in a port name cannot make a configured port look stale.
    for (unsigned int id = 1; id <= stats().port_count(); ++id) configured.insert(port_topic(id));
    for (const auto& topic : pub.retained_topics(prefix + "/ports/+/connected", stale_look)) {
        if (configured.count(topic) != 0) continue;
        spdlog::info("StatusPublisher: {} names no port of this configuration; cleared", shown(topic));
        // In MQTT an empty retained payload removes the topic's retained message from the broker.
        pub.publish(topic, "", true, retained_qos);
    }
}

void StatusPublisher::publish_ports(MqttPub& pub, bool changed_only) {
    for (unsigned int id = 1; id <= shown_state.size(); ++id) {
        // Reduced to 0 or 1 so that it compares directly with shown_state.
        const int state = stats().port(id).connected.load() == 1 ? 1 : 0;
        // Port ids start at 1, the vector at 0: port 3 is kept in shown_state[2].
        if (changed_only && shown_state[id - 1] == state) continue;
        if (pub.publish(port_topic(id), state ? "1" : "0", true, retained_qos) == 0) {
            shown_state[id - 1] = state;
        }
    }
}

void StatusPublisher::publish_role(MqttPub& pub, bool changed_only) {
    if (!with_role) return;
    const int now = role().active() ? 1 : 0;
    // shown_role starts at -1, which matches neither role, so the first role is sent even when
    // only changes are asked for.
    if (changed_only && now == shown_role) return;
    if (pub.publish(prefix + "/role", now ? "active" : "standby", true, retained_qos) == 0) shown_role = now;
}

void StatusPublisher::tick(MqttPub& pub) {
    if (!on) return;
    publish_role(pub, true);
    publish_ports(pub, true);
    const auto now = std::chrono::steady_clock::now();
    if (now < next_stats) return;
    // Counted from now and not from the missed due time, so a late tick() causes no burst: due at
    // 100 s but run at 137 s, the next is due at 147 s.
    next_stats = now + stats_period;
    // The result is not checked: a document that fails to go out is not repeated, and the next one
    // follows a period later.
    pub.publish(prefix + "/stats", stats_json());
}

// A client that disconnects in order does not trigger its will, so the "0" has to be sent here.
// The flush comes last because it waits, at most retire_grace, for the messages queued before it.
void StatusPublisher::retire(MqttPub& pub) {
    if (!on || !pub.connected_once()) return;
    for (unsigned int id = 1; id <= shown_state.size(); ++id) {
        pub.publish(port_topic(id), "0", true, retained_qos);
    }
    if (with_role) pub.publish(prefix + "/role", "standby", true, retained_qos);
    pub.publish(prefix + "/online", "0", true, retained_qos);
    pub.flush(retire_grace);
}

}  // namespace tarn
