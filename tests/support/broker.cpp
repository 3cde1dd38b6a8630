#include "support/broker.h"

#include <cstdlib>
#include <fstream>

namespace tarn::test {

void Broker::require_login(const std::string& u, const std::string& p) {
    user = u;
    password = p;
}

bool Broker::start(int port) {
    port_ = port > 0 ? port : free_port();
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (user.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        auto pw = dir / "passwd";
        std::ofstream(pw) << "";
        std::string cmd = "mosquitto_passwd -b '" + pw.string() + "' '" + user + "' '" + password + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return false;
        conf += "allow_anonymous false\npassword_file " + pw.string() + "\n";
    }
    conf += "persistence false\n";
    auto conf_path = dir.write("mosquitto.conf", conf);
    if (!proc.start({"/usr/sbin/mosquitto", "-c", conf_path.string()}, dir / "mosquitto.log")) return false;
    return eventually([this] { return port_open(port_) || !proc.running(); }, 10s, 20ms) && proc.running();
}

void Broker::stop() { proc.stop(5s); }

}  // namespace tarn::test
