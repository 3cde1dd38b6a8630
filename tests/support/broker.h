// A private mosquitto broker on a free loopback port for one test (or fixture), started
// from a generated config file and stopped by PID. Optionally requires a login
// (password file made with mosquitto_passwd, allow_anonymous false).
#pragma once

#include <string>

#include "support/process.h"

namespace tarn::test {

class Broker {
public:
    Broker() = default;
    ~Broker() { stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Require this login instead of allowing anonymous clients (call before start()).
    void require_login(const std::string& user, const std::string& password);
    // Starts on a new free port, or on `port` when given (to restart on the same port).
    bool start(int port = 0);
    void stop();
    // Stops and starts again on the same port.
    bool restart() { stop(); return start(port_); }
    bool running() { return proc.running(); }
    void signal(int sig) { proc.signal(sig); }
    int port() const { return port_; }
    std::string log() const { return proc.output(); }

private:
    TempDir dir;
    ChildProcess proc;
    int port_ = 0;
    std::string user, password;
};

}  // namespace tarn::test
