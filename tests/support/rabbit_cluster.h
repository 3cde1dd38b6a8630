// A private cluster of RabbitMQ nodes with the MQTT plugin on one machine, for tests that
// need brokers that share their sessions and routes (broker failover inside one cluster).
//
// Every node runs Debian's rabbitmq-server as the user of the test, from a temporary
// folder that holds its data, logs, config file and plugin file, with listeners for AMQP,
// MQTT and the Erlang distribution on free loopback ports. The cluster has an epmd of its
// own on a free loopback port and an Erlang cookie of its own, and its node names carry
// the PID of the test program and a counter, so clusters of test programs that run at the
// same time neither see nor disturb each other. start() boots every node at once and then
// joins nodes 1..N-1 to node 0 with rabbitmqctl (a node boots in about 20 s).
//
// Thread contract: used by one test thread; not shared.
// Ownership: RabbitCluster owns the node processes, its epmd and the temporary folder;
// the destructor kills every node and the epmd by PID and removes the folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace tarn::test {

class RabbitCluster {
public:
    explicit RabbitCluster(size_t nodes = 2);
    ~RabbitCluster();
    RabbitCluster(const RabbitCluster&) = delete;
    RabbitCluster& operator=(const RabbitCluster&) = delete;

    // True when rabbitmq-server with its MQTT plugin, rabbitmqctl and epmd are installed.
    static bool available();
    // Why a test cannot run without them, for GTEST_SKIP.
    static std::string unavailable_reason();

    // Starts the epmd and every node at once, then joins the others to node 0. True once
    // every node accepts MQTT sessions and every node is a running member of the cluster.
    bool start();
    // Stops node i: SIGTERM to its start script, which shuts the node down in order, or
    // with `kill` SIGKILL to the Erlang VM at once. True once the processes have ended.
    bool stop_node(size_t i, bool kill = false);
    // Starts node i again on its ports and with its data, so it comes back as a member of
    // the cluster. True once it accepts MQTT sessions and the cluster lists it as running.
    bool start_node(size_t i);
    bool running(size_t i);

    size_t size() const { return nodes.size(); }
    int mqtt_port(size_t i) const;
    int amqp_port(size_t i) const;
    // The Erlang node name, e.g. "uaferry-1234-0-n1@localhost".
    std::string node_name(size_t i) const;

    // What one rabbitmqctl call said: its exit status (empty when it did not end in time)
    // and its standard output and error.
    struct CtlResult {
        std::optional<int> status;
        std::string output;
        bool ok() const { return status == 0; }
    };
    // Runs rabbitmqctl against node i with `args` (bounded by `timeout`).
    CtlResult ctl(size_t i, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The nodes that node i reports as running members of its cluster; empty when it
    // does not answer.
    std::vector<std::string> running_members(size_t i);

    // The node's own log file, and what its start script printed.
    std::string log(size_t i) const;
    std::string output(size_t i) const;

    // How long start() and start_node() wait for a node to boot (the default is generous,
    // for a loaded machine).
    void set_boot_timeout(std::chrono::milliseconds timeout) { boot_timeout = timeout; }

private:
    struct Node;

    bool launch(size_t i);
    bool wait_booted(size_t i);
    // True when node `viewer` lists every running node as a running member of its cluster.
    bool formed(size_t viewer);
    std::vector<std::string> env_for(const Node& node) const;
    std::vector<std::string> ctl_env() const;

    TempDir dir;
    ChildProcess epmd;
    int epmd_port = 0;
    std::vector<std::unique_ptr<Node>> nodes;
    std::chrono::milliseconds boot_timeout = std::chrono::seconds(240);
};

}  // namespace tarn::test
