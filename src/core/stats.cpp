/*
 * Gathers the figures for status reports: atomic counters that need no lock, and the port list,
 * name maps and queue pointer, which change under broker_mutex. The map getters return copies, so
 * callers hold nothing that a later update could alter. port() instead hands out a reference and
 * takes no lock, so it must not run beside reset_ports().
 */
#include "core/stats.h"

namespace tarn {

// Whole seconds, rounded down, since this object was constructed; for the shared instance that is
// the first call of stats().
uint64_t Stats::uptime_seconds() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
}

void Stats::reset_ports(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(broker_mutex);
    ports.clear();
    for (const auto& name : names) ports.emplace_back().name = name;
    // Ids are positions in the list, so an old address could end up under a different port. The
    // broker and link maps go by client name and stay.
    server_of.clear();
}

std::pair<size_t, size_t> Stats::connected_ports() const {
    std::lock_guard<std::mutex> lock(broker_mutex);
    size_t up = 0;
    for (const auto& p : ports) up += p.connected.load() == 1 ? 1 : 0;
    return {up, ports.size()};
}

PortStats& Stats::port(unsigned int id) {
    // Tested before the subtraction below, where id 0 would wrap to a huge index.
    if (id == 0 || id > ports.size()) return spare;
    return ports[id - 1];
}

void Stats::set_broker(const std::string& client, const std::string& broker) {
    std::lock_guard<std::mutex> lock(broker_mutex);
    broker_of[client] = broker;
}

std::map<std::string, std::string> Stats::brokers() const {
    std::lock_guard<std::mutex> lock(broker_mutex);
    return broker_of;
}

void Stats::set_link_up(const std::string& client, bool up) {
    std::lock_guard<std::mutex> lock(broker_mutex);
    link_of[client] = up;
}

std::map<std::string, bool> Stats::links() const {
    std::lock_guard<std::mutex> lock(broker_mutex);
    return link_of;
}

void Stats::set_outgoing(SyncQueue<msg>* queue) {
    std::lock_guard<std::mutex> lock(broker_mutex);
    outgoing = queue;
}

std::pair<size_t, size_t> Stats::outgoing_fill() const {
    SyncQueue<msg>* queue = nullptr;
    {
        std::lock_guard<std::mutex> lock(broker_mutex);
        queue = outgoing;
    }
    // Asked without this mutex held (no code holds two locks at once); the queue outlives
    // every caller of the configuration, as set_outgoing requires.
    if (queue == nullptr) return {0, 0};
    return {queue->size(), queue->capacity()};
}

void Stats::set_server(unsigned int port_id, const std::string& url) {
    std::lock_guard<std::mutex> lock(broker_mutex);
    server_of[port_id] = url;
}

std::string Stats::server(unsigned int port_id) const {
    std::lock_guard<std::mutex> lock(broker_mutex);
    // Looks up without inserting; a port with no address recorded gives an empty string.
    const auto it = server_of.find(port_id);
    return it == server_of.end() ? std::string() : it->second;
}

Stats& stats() {
    static Stats instance;
    return instance;
}

}  // namespace tarn
