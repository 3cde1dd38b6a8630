// A private mosquitto broker on a free loopback port for one test (or fixture), started
// from a generated config file and stopped by PID. Optionally requires a login
// (password file made with mosquitto_passwd, allow_anonymous false), which then holds for
// every listener, and optionally has TLS listeners beside the plain one, each on a free
// loopback port of its own.
//
// Thread contract: used by one test thread; not shared.
// Ownership: Broker owns the child process and a temporary folder with its config file,
// password file and output; the destructor stops the child.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/process.h"

namespace tarn::test {

// A TLS listener: the broker's certificate and key, and the CA file it checks client
// certificates against (all PEM). With require_certificate a client without a
// certificate from that CA is refused.
struct BrokerTls {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    bool require_certificate = false;
};

class Broker {
public:
    Broker() = default;
    ~Broker() { stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Require this login instead of allowing anonymous clients (call before start()).
    void require_login(const std::string& user, const std::string& password);
    // Adds a TLS listener (call before the first start()); returns its index for tls_port().
    size_t add_tls_listener(const BrokerTls& tls);
    // Keeps sessions and their queued messages across a stop and start (call before
    // start()): a client with a persistent session misses nothing while the broker is away.
    void keep_sessions() { persistent = true; }
    // Queues without a bound towards every subscriber (call before start()): a subscriber
    // slower than the publishers then gets every message late instead of missing some.
    void unbounded_queues() { unbounded = true; }
    // Bridges every topic (not $SYS) both ways with the broker on 127.0.0.1:port (call before
    // start()), as two nodes of one cluster: a client of either sees what is published on
    // both. This broker keeps the bridge and makes it again within a second or two after
    // either side restarted.
    void bridge_to(int port) { bridge_port = port; }
    // Starts on a new free port, or on `port` when given (to restart on the same port).
    // TLS listeners get new free ports on a start without `port` and keep theirs otherwise.
    // True once every listener accepts connections.
    bool start(int port = 0);
    void stop();
    // Stops and starts again on the same port.
    bool restart() { stop(); return start(port_); }
    bool running() { return proc.running(); }
    void signal(int sig) { proc.signal(sig); }
    int port() const { return port_; }
    // The port of TLS listener `index` after start(); 0 when there is no such listener.
    int tls_port(size_t index = 0) const { return index < tls_ports.size() ? tls_ports[index] : 0; }
    std::string log() const { return proc.output(); }

private:
    TempDir dir;
    ChildProcess proc;
    int port_ = 0;
    std::string user, password;
    bool persistent = false;
    bool unbounded = false;
    int bridge_port = 0;
    std::vector<BrokerTls> tls_listeners;
    std::vector<int> tls_ports;
};

}  // namespace tarn::test
