/*
 * Keeps a port's server list, the main one first, and the index of the one to use. choose() pins a
 * server until connected() releases it; connected() also logs a change of server.
 */
#include "opc/server_choice.h"

#include <spdlog/spdlog.h>

#include "core/shown.h"

namespace tarn {

ServerChoice::ServerChoice(const ConfigTcp& tcp) {
    servers.push_back(Endpoint{tcp.url, tcp.port});
    servers.insert(servers.end(), tcp.alternates.begin(), tcp.alternates.end());
}

std::string ServerChoice::url(std::optional<size_t> i) const {
    const Endpoint& e = servers[i.value_or(index)];
    return e.url + ":" + std::to_string(e.port);
}

void ServerChoice::lost() {
    // A pinned server is kept even after a loss.
    if (!chosen && servers.size() > 1) next();
}

void ServerChoice::choose(size_t i) {
    if (i >= servers.size()) return;
    index = i;
    chosen = true;
}

std::string ServerChoice::connected(const std::string& port_name) {
    chosen = false;
    // An empty last_session differs from every index, so the first session is logged too.
    if (servers.size() > 1 && last_session != index) {
        if (last_session) {
            spdlog::info("OpcClient: port {}: server {} -> {}", shown(port_name), shown(url(last_session)),
                         shown(url()));
        } else {
            spdlog::info("OpcClient: port {}: server {}", shown(port_name), shown(url()));
        }
    }
    last_session = index;
    return url();
}

}  // namespace tarn
