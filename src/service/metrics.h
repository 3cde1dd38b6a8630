// The operations endpoint: an HTTP server (civetweb) on the address of the top-level
// "metrics" key, serving
//   GET /metrics  the service's counters in the Prometheus text format (written by
//                 prometheus-cpp's serializer), read at each scrape from the same Stats
//                 the stats topic reports, so the two always agree;
//   GET /health   200 and a JSON body while every port has its session and the publisher
//                 is connected or buffering; 503 with the reasons otherwise.
// With a user set, both ask for HTTP basic authentication.
//
// Why civetweb itself and not prometheus-cpp's Exposer (which runs on civetweb too): the
// Exposer serves collectables only, so /health and its 503 would need a second server and
// a second port. The exposition format still comes from prometheus-cpp.
//
// Thread contract: the supervisor makes one MetricsServer per configuration and destroys it
// before that configuration's outgoing queue; civetweb's own threads answer requests and
// read only atomics and locked state (Stats, Role). metrics_text() and health() are safe
// on any thread.
#pragma once

#include <memory>
#include <string>

#include "config/metrics_config.h"

class CivetServer;

namespace tarn {

// The Prometheus text exposition of the service's state now.
std::string metrics_text();

struct Health {
    bool ok = false;
    std::string body;  // {"status":"ok"|"failing","reasons":[...],"ports":{...},"publisher":...}
};
// Whether the data path is whole now; `buffering` says the publisher keeps values while the
// broker is away (then a broker outage is no failure).
Health health(bool buffering);

class MetricsServer {
public:
    // Starts listening; running() tells whether it worked (an error line says why not).
    MetricsServer(const MetricsConfig& config, bool buffering);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    bool running() const { return server != nullptr; }
    // The port it listens on (the one the system picked for port 0); 0 when not running.
    int port() const { return bound_port; }

private:
    class Handler;
    std::unique_ptr<Handler> metrics_handler;
    std::unique_ptr<Handler> health_handler;
    std::unique_ptr<CivetServer> server;
    int bound_port = 0;
};

}  // namespace tarn
