// Which server of a port its session goes to: tcp.url/port first, then the servers of
// tcp.alternates, which serve the same address space (a redundant pair of PLCs or SCADA
// servers). The first connection starts at the first server; after a lost session the next
// attempt starts at the server after the lost one, so the others are tried before it,
// wrapping around. With "prefer": "service_level" the owner may pick a server by its
// ServiceLevel instead (choose()).
//
// Thread contract: owned and used by one port worker thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"

namespace tarn {

class ServerChoice {
public:
    explicit ServerChoice(const ConfigTcp& tcp);

    size_t count() const { return servers.size(); }
    // "opc.tcp://host:port" of server `index` (default: the current one).
    std::string url(std::optional<size_t> index = std::nullopt) const;
    const Endpoint& current() const { return servers[index]; }
    size_t current_index() const { return index; }

    // The current server does not answer: the next one (a choice is given up).
    void next() {
        index = (index + 1) % servers.size();
        chosen = false;
    }
    // The session at the current server was lost (or an attempt failed): the next attempt
    // starts after it, unless the owner chose the server for it (kept until a session is
    // up there or it does not answer).
    void lost();
    // The next attempt goes to server `i` (a choice by ServiceLevel).
    void choose(size_t i);
    bool is_chosen() const { return chosen; }
    // A session is up at the current server: logs a change of server (naming both) and
    // returns the url for the stats.
    std::string connected(const std::string& port_name);

private:
    std::vector<Endpoint> servers;
    size_t index = 0;
    bool chosen = false;                 // choose() picked the next attempt's server
    std::optional<size_t> last_session;  // the server of the last session
};

}  // namespace tarn
