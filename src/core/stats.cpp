#include "core/stats.h"

namespace tarn {

uint64_t Stats::uptime_seconds() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
}

void Stats::reset_ports(const std::vector<std::string>& names) {
    ports.clear();
    for (const auto& name : names) ports.emplace_back().name = name;
}

PortStats& Stats::port(unsigned int id) {
    if (id == 0 || id > ports.size()) return spare;
    return ports[id - 1];
}

Stats& stats() {
    static Stats instance;
    return instance;
}

}  // namespace tarn
