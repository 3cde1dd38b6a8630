// The project's OPC UA simulation server (uaferry-sim) as a child process for one test or
// fixture: started on a free loopback port (or a given one), ready once it printed its
// "LISTENING <port>" line and accepts TCP connections, stopped by PID with SIGTERM.
// Without arguments it serves the default variable set in namespaces 2, 3 and 4.
//
// By default it runs the peer build of the server (UAFERRY_SIM_PEER_BIN): in the sanitizer
// tree that one is built without the sanitizers, because a test that only talks to a server
// gains nothing from checking the server, and the checked one costs about half a second of
// CPU per start. Tests of the server itself pass UAFERRY_SIM_BIN, this tree's own build.
//
// Thread contract: used by one test thread; not shared.
// Ownership: SimServer owns the child process and a temporary folder holding its output
// (standard output and error of every run, appended); the destructor stops the child.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace tarn::test {

class SimServer {
public:
    SimServer() = default;
    explicit SimServer(std::string binary_) : binary(std::move(binary_)) {}
    ~SimServer() { stop(); }
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Starts uaferry-sim with --port `port` (0: a free one), --quiet unless set_quiet(false)
    // was called, and `extra_args`; waits (bounded) until it accepts connections.
    bool start(std::vector<std::string> extra_args = {}, int port = 0);
    // SIGTERM (SIGKILL after 5 s); the exit status when the server had been started.
    std::optional<int> stop();
    // Stops and starts again with the same arguments on the same port.
    bool restart();

    int port() const { return port_; }
    std::string url() const { return "opc.tcp://127.0.0.1"; }
    std::string endpoint() const { return url() + ":" + std::to_string(port_); }
    bool running() { return proc.running(); }
    pid_t pid() const { return proc.pid(); }
    // Sends a signal, e.g. SIGSTOP/SIGCONT to make the server stop answering for a while.
    void signal(int sig) { proc.signal(sig); }
    // Everything the server printed, all runs.
    std::string output() const { return read_file(dir / "sim.log"); }

    void set_quiet(bool quiet_) { quiet = quiet_; }
    // How long start() waits for the server to listen (large bulk sets take a while).
    void set_start_timeout(std::chrono::milliseconds timeout) { start_timeout = timeout; }

private:
    std::string binary = UAFERRY_SIM_PEER_BIN;
    TempDir dir;
    ChildProcess proc;
    int port_ = 0;
    std::vector<std::string> args;
    bool quiet = true;
    std::chrono::milliseconds start_timeout = 10s;
};

}  // namespace tarn::test
