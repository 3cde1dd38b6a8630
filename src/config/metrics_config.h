// Settings of the operations endpoint (top-level "metrics"): the address its HTTP server
// listens on (Prometheus metrics at /metrics, the health check at /health) and an optional
// login. Plain values; read-only once the configuration is loaded.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarn {

struct MetricsConfig {
    bool enabled = false;  // the "metrics" object is present and usable
    std::string host;      // an IPv4 address, or an IPv6 one without brackets
    uint16_t port = 0;     // 0: the system picks a free one
    std::string user;      // empty: no login asked
    std::string password;

    // The address as civetweb and the log show it: "127.0.0.1:9410", "[::1]:9410".
    std::string listen() const;
    // True when only this machine can reach the address (127.0.0.0/8, ::1).
    bool loopback() const;
};

// Reads the top-level "metrics" of `document`. Absent or null: off, nothing said. Present
// but not usable (not an object, a "listen" that is not address:port, a login without a
// password or a password that cannot be read): logged at error and off, so that the
// service never serves the endpoint other than as asked; the rest of the file still runs.
void read_metrics(const nlohmann::json& document, MetricsConfig& out);

}  // namespace tarn
