/*
 * Turns the object's settings into a mosquitto configuration and runs the broker with it as a
 * child process on loopback. Login, TLS listeners, persistence and bridge are read in start(), so
 * they have to be set before it. start() returns true once every port accepts connections.
 */
#include "support/broker.h"

#include <cstdlib>
#include <fstream>

#include <unistd.h>

namespace tarn::test {

void Broker::require_login(const std::string& u, const std::string& p) {
    user = u;
    password = p;
}

size_t Broker::add_tls_listener(const BrokerTls& tls) {
    tls_listeners.push_back(tls);
    // 0 stands for no port yet; both vectors share the index returned here.
    tls_ports.push_back(0);
    return tls_listeners.size() - 1;
}

bool Broker::start(int port) {
    port_ = port > 0 ? port : free_port();
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    // The TLS options that follow a listener line belong to that listener.
    for (size_t i = 0; i < tls_listeners.size(); ++i) {
        // A start on a given port keeps the TLS ports already chosen, so clients find a restarted
        // broker where it was; a start without one picks new ports.
        if (port <= 0 || tls_ports[i] <= 0) tls_ports[i] = free_port();
        const BrokerTls& tls = tls_listeners[i];
        conf += "listener " + std::to_string(tls_ports[i]) + " 127.0.0.1\n";
        conf += "cafile " + tls.ca_file + "\ncertfile " + tls.cert_file + "\nkeyfile " + tls.key_file + "\n";
        conf += std::string("require_certificate ") + (tls.require_certificate ? "true" : "false") + "\n";
    }
    if (user.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        auto pw = dir / "passwd";
        // Creates the file empty, since mosquitto_passwd without -c expects it to exist; the
        // temporary stream closes it before the command runs.
        std::ofstream(pw) << "";
        std::string cmd = "mosquitto_passwd -b '" + pw.string() + "' '" + user + "' '" + password + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return false;
        conf += "allow_anonymous false\npassword_file " + pw.string() + "\n";
    }
    // For mosquitto 0 means no limit here.
    if (persistent || unbounded) conf += "max_queued_messages 0\nmax_queued_bytes 0\n";
    if (persistent) {
        // No bound on what waits for an offline client, and saved when the broker stops.
        conf += "persistence true\npersistence_location " + dir.path().string() + "/\n";
        // Started as root, mosquitto drops to its own user, which cannot write the database
        // into this test's folder.
        if (::geteuid() == 0) conf += "user root\n";
    } else {
        conf += "persistence false\n";
    }
    if (bridge_port > 0) {
        // Passes all topics in both directions at QoS 0.
        conf += "connection peer\naddress 127.0.0.1:" + std::to_string(bridge_port) + "\ntopic # both 0\n";
        conf += "restart_timeout 1 2\ncleansession true\n";
    }
    auto conf_path = dir.write("mosquitto.conf", conf);
    if (!proc.start({"/usr/sbin/mosquitto", "-c", conf_path.string()}, dir / "mosquitto.log")) return false;
    const auto all_open = [this] {
        if (!port_open(port_)) return false;
        for (int p : tls_ports) {
            if (!port_open(p)) return false;
        }
        return true;
    };
    // A broker that exits early ends the wait at once, and the last check turns that into false.
    return eventually([&] { return all_open() || !proc.running(); }, 10s, 20ms) && proc.running();
}

void Broker::stop() { proc.stop(5s); }

}  // namespace tarn::test
