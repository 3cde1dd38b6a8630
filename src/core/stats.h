// The service's counters: what passed, what failed and what was dropped, counted where the
// work happens (port workers, command subscribers, the publisher) and read by whoever
// reports them (the status publisher, tests, benchmarks). Counters run from process start;
// the per-port entries describe the ports of the running configuration.
//
// Thread contract: every counter is a relaxed atomic, safe to bump and read from any
// thread. The port list is replaced (reset_ports) only by the supervisor while no worker
// of the cycle runs; between two resets its entries stay where they are, so a reference
// taken from port() stays valid until the next reset. The brokers and servers in use, the
// links' states and the outgoing queue sit under a mutex of their own (set when a client
// connects, read by the status publisher and the metrics endpoint); reset_ports takes it
// too, so that connected_ports() may run beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/sync_queue.h"

namespace tarn {

using Counter = std::atomic<uint64_t>;

struct PortStats {
    std::string name;               // the port's name as configured
    std::atomic<int> connected{0};  // 1 while its session is up
    Counter last_pass_ms{0};        // duration of the last polling pass
    Counter values_read{0};
    Counter read_errors{0};
};

class Stats {
public:
    Stats() = default;
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    Counter values_read{0};
    Counter values_published{0};
    Counter values_dropped{0};  // a full outgoing queue discarded them
    Counter values_refused{0};  // the MQTT library refused the message itself (topic or payload)
    Counter read_errors{0};
    Counter commands_received{0};
    Counter commands_written{0};
    Counter commands_refused{0};  // unknown topic, read-only channel, text that does not convert
    Counter commands_failed{0};   // the server refused the write or could not be asked
    Counter commands_dropped{0};  // a full command queue discarded them
    Counter commands_expired{0};  // waited for a lost session longer than command_max_age_s
    Counter opc_reconnects{0};
    Counter mqtt_reconnects{0};
    // Store-and-forward: records in the buffer now, values put in, delivered from it, and
    // dropped by its bounds.
    Counter buffered{0};
    Counter buffer_bytes{0};      // topics and payloads of those records
    Counter buffer_oldest_ms{0};  // when the oldest of them was stored (ms since 1970); 0: none
    Counter values_buffered{0};
    Counter values_replayed{0};
    Counter values_expired{0};
    // Events: received from the servers (refresh markers left out), and event and alarm
    // list messages handed to the outgoing queue.
    Counter events_received{0};
    Counter events_published{0};
    // Active/standby: the times this member became the active one.
    Counter takeovers{0};

    uint64_t uptime_seconds() const;

    // The broker each MQTT client uses ("publisher", "opc_1", ... -> "host:port").
    void set_broker(const std::string& client, const std::string& broker);
    std::map<std::string, std::string> brokers() const;
    // Whether each MQTT client's link is up now, by the same names.
    void set_link_up(const std::string& client, bool up);
    std::map<std::string, bool> links() const;
    // The outgoing queue of the running configuration (supervisor only, with no worker
    // running; nullptr between configurations), for its length and capacity. The supervisor
    // sets nullptr only once whoever calls outgoing_fill() (the metrics endpoint) is gone.
    void set_outgoing(SyncQueue<msg>* queue);
    // Messages waiting in the outgoing queue, and how many it holds at most (0 and 0 without one).
    std::pair<size_t, size_t> outgoing_fill() const;
    // The OPC UA server a port's session uses ("opc.tcp://host:port"), by port id.
    void set_server(unsigned int port_id, const std::string& url);
    std::string server(unsigned int port_id) const;

    // Supervisor only, with no worker running: one entry per port, numbered from 1.
    void reset_ports(const std::vector<std::string>& names);
    // Entry of port `id` (from 1); ids outside the list share one unreported spare entry.
    PortStats& port(unsigned int id);
    size_t port_count() const { return ports.size(); }
    // Ports with their session up, and ports; safe beside reset_ports (threads that outlive
    // a configuration use this, not port()).
    std::pair<size_t, size_t> connected_ports() const;

private:
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::deque<PortStats> ports;  // deque: entries never move
    PortStats spare;
    mutable std::mutex broker_mutex;
    std::map<std::string, std::string> broker_of;
    std::map<std::string, bool> link_of;
    SyncQueue<msg>* outgoing = nullptr;
    std::map<unsigned int, std::string> server_of;
};

// The process's counters.
Stats& stats();

}  // namespace tarn
