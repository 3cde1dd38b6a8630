// Health of the bridge on the broker, for consumers that must tell a dead PLC from a value
// that does not change:
//   {prefix}/online                    retained "1" while the publisher is connected; "0"
//                                      as its last will and on an orderly stop
//   {prefix}/ports/{port}/connected    retained "1"/"0" as the port's session goes up/down
//   {prefix}/role                      with redundancy: retained "active" or "standby",
//                                      "standby" on an orderly stop
//   {prefix}/stats                     every 10 s, the service's counters as a JSON object,
//                                      with "ts" (UTC) so a consumer can tell it is old
// At the first connection of a configuration every port's topic is set to "0" before any
// port can claim its session, and retained port topics under the prefix that name no port
// of the configuration (a renamed or removed port) are cleared. `online` is the authority:
// the broker fires the will for it, and it cannot do that for the ports.
// Retained messages go out with QoS 1. {port} is the port's name with "/", "+" and "#"
// replaced by "_" (the port number when the name is empty).
//
// Thread contract: used by the publisher worker's thread only, through its MqttPub; the
// counters it reports are read from the process-wide stats, which any thread may bump.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/status_config.h"
#include "mqtt/mqtt_pub.h"

namespace tarn {

class StatusPublisher {
public:
    explicit StatusPublisher(const StatusConfig& config);

    bool enabled() const { return on; }
    // The last will to give the publishing client: "0" on the online topic.
    MqttWill will() const;
    // After every (re)connection: "1" on the online topic and every port's state.
    void announce(MqttPub& pub);
    // Publishes the port states that changed and, when due, the counters.
    void tick(MqttPub& pub);
    // Orderly stop: "0" on the online topic and every port topic, acknowledged by the
    // broker (waiting a bounded time).
    void retire(MqttPub& pub);

    // The counters as published on {prefix}/stats.
    static std::string stats_json();
    // The topic level of port `id` (from 1).
    static std::string port_level(unsigned int id);

private:
    void publish_ports(MqttPub& pub, bool changed_only);
    std::string port_topic(unsigned int id) const;
    void clear_stale_ports(MqttPub& pub);
    void publish_role(MqttPub& pub, bool changed_only);

    bool on;
    bool with_role = false;
    int shown_role = -1;   // 1 active, 0 standby, -1 none published
    bool started = false;  // announced once
    std::string prefix;
    std::vector<int> shown_state;  // per port: the state last published, -1 for none
    std::chrono::steady_clock::time_point next_stats{};
};

}  // namespace tarn
