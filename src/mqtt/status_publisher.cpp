#include "mqtt/status_publisher.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/stats.h"

namespace tarn {

namespace {
constexpr auto stats_period = std::chrono::seconds(10);
constexpr auto retire_grace = std::chrono::milliseconds(2000);
constexpr int retained_qos = 1;
}  // namespace

StatusPublisher::StatusPublisher(const StatusConfig& config) : on(config.enabled), prefix(config.topic_prefix) {}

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
        ports[port_level(id)] = {{"connected", p.connected.load() == 1},
                                 {"last_pass_ms", p.last_pass_ms.load()},
                                 {"values_read", p.values_read.load()},
                                 {"read_errors", p.read_errors.load()}};
    }
    const nlohmann::json doc = {{"uptime_s", s.uptime_seconds()},
                                {"values_read", s.values_read.load()},
                                {"values_published", s.values_published.load()},
                                {"values_dropped", s.values_dropped.load()},
                                {"read_errors", s.read_errors.load()},
                                {"commands_received", s.commands_received.load()},
                                {"commands_written", s.commands_written.load()},
                                {"commands_refused", s.commands_refused.load()},
                                {"commands_failed", s.commands_failed.load()},
                                {"commands_dropped", s.commands_dropped.load()},
                                {"opc_reconnects", s.opc_reconnects.load()},
                                {"mqtt_reconnects", s.mqtt_reconnects.load()},
                                {"ports", ports}};
    // Port names are the operator's own bytes; never let one stop the report.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void StatusPublisher::announce(MqttPub& pub) {
    if (!on) return;
    pub.publish(prefix + "/online", "1", true, retained_qos);
    shown_state.assign(stats().port_count(), -1);
    publish_ports(pub, false);
    next_stats = std::chrono::steady_clock::now();
}

void StatusPublisher::publish_ports(MqttPub& pub, bool changed_only) {
    for (unsigned int id = 1; id <= shown_state.size(); ++id) {
        const int state = stats().port(id).connected.load() == 1 ? 1 : 0;
        if (changed_only && shown_state[id - 1] == state) continue;
        if (pub.publish(prefix + "/ports/" + port_level(id) + "/connected", state ? "1" : "0", true, retained_qos) ==
            0) {
            shown_state[id - 1] = state;
        }
    }
}

void StatusPublisher::tick(MqttPub& pub) {
    if (!on) return;
    publish_ports(pub, true);
    const auto now = std::chrono::steady_clock::now();
    if (now < next_stats) return;
    next_stats = now + stats_period;
    pub.publish(prefix + "/stats", stats_json());
}

void StatusPublisher::retire(MqttPub& pub) {
    if (!on || !pub.connected_once()) return;
    for (unsigned int id = 1; id <= shown_state.size(); ++id) {
        pub.publish(prefix + "/ports/" + port_level(id) + "/connected", "0", true, retained_qos);
    }
    pub.publish(prefix + "/online", "0", true, retained_qos);
    pub.flush(retire_grace);
}

}  // namespace tarn
