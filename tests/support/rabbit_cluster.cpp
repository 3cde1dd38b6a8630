#include "support/rabbit_cluster.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/mqtt_probe.h"

namespace tarn::test {

namespace {

// The lowest port of the kernel's range for outgoing connections and bind(0).
int ephemeral_low() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > 2048 ? low : 32768;
}

// A free port below the kernel's ephemeral range, for a node's listeners. A node binds
// them only once it has booted (20 s and more); a port from free_port() can meanwhile go to
// another test's free_port() or outgoing connection, as those come from that range. The
// kernel never hands out ports below it, and the other tests do not pick them.
int node_port(std::vector<int>& taken) {
    static std::mt19937 pick{std::random_device{}()};
    const int high = ephemeral_low();
    std::uniform_int_distribution<int> in_range(std::max(1024, high - 12000), high - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = in_range(pick);
        if (std::find(taken.begin(), taken.end(), port) == taken.end() && bind_loopback(port) == port) {
            taken.push_back(port);
            return port;
        }
    }
    return free_port();
}

const std::string kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const std::string kCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";
const std::string kEpmd = "/usr/bin/epmd";
const std::filesystem::path kLib = "/usr/lib/rabbitmq/lib";
// Every Erlang VM of the cluster, the command line tool's included, listens for the
// distribution on loopback only.
const std::string kLoopbackOnly = "-kernel inet_dist_use_interface {127,0,0,1}";

// The start of the command line of every process of the cluster: setpriv has the
// process get SIGTERM when the test program dies, so a node whose test program was killed
// (a CTest timeout) still shuts down; its start script passes the signal on to the VM.
// env -C `dir`: whatever the process writes into its working folder stays in `dir`.
std::vector<std::string> guarded(const std::filesystem::path& dir) {
    std::vector<std::string> argv;
    std::error_code ec;
    if (std::filesystem::exists("/usr/bin/setpriv", ec)) argv = {"/usr/bin/setpriv", "--pdeathsig", "TERM"};
    argv.insert(argv.end(), {"/usr/bin/env", "-C", dir.string()});
    return argv;
}

// True when a folder named prefix* exists in `dir`.
bool has_entry_starting(const std::filesystem::path& dir, const std::string& prefix) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0) return true;
    }
    return false;
}

bool mqtt_plugin_installed() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(kLib, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("rabbitmq_server-", 0) == 0 &&
            has_entry_starting(it->path() / "plugins", "rabbitmq_mqtt-")) {
            return true;
        }
    }
    return false;
}

// The PIDs of the direct children of `pid` (Linux keeps them per thread; the start
// script has one thread).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    if (pid <= 0) return out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; in >> child;) out.push_back(child);
    return out;
}

// True when the broker on 127.0.0.1:port accepts an MQTT session.
bool accepts_mqtt(int port) {
    if (!port_open(port)) return false;
    MqttProbe probe;
    return probe.connect(port);
}

std::string tail(const std::string& text, size_t n = 6000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

std::atomic<int> clusters_made{0};

}  // namespace

struct RabbitCluster::Node {
    std::string name;
    std::filesystem::path dir;
    int amqp = 0;
    int mqtt = 0;
    int dist = 0;
    ChildProcess proc;
};

RabbitCluster::RabbitCluster(size_t count) {
    // Unique among the test programs running now: the PID, and a counter within one.
    const std::string prefix =
        "uaferry-" + std::to_string(::getpid()) + "-" + std::to_string(clusters_made++) + "-n";
    for (size_t i = 0; i < count; ++i) {
        auto node = std::make_unique<Node>();
        node->name = prefix + std::to_string(i) + "@localhost";
        node->dir = dir / ("node" + std::to_string(i));
        nodes.push_back(std::move(node));
    }
}

RabbitCluster::~RabbitCluster() {
    // Nothing of the nodes is kept, so there is no need for an orderly shutdown.
    for (size_t i = 0; i < nodes.size(); ++i) stop_node(i, true);
    epmd.stop(5s);
}

bool RabbitCluster::available() {
    std::error_code ec;
    return std::filesystem::exists(kServer, ec) && std::filesystem::exists(kCtl, ec) &&
           std::filesystem::exists(kEpmd, ec) && mqtt_plugin_installed();
}

std::string RabbitCluster::unavailable_reason() {
    return "rabbitmq-server with its rabbitmq_mqtt plugin is not installed (scripts/setup.sh installs it)";
}

int RabbitCluster::mqtt_port(size_t i) const { return nodes.at(i)->mqtt; }
int RabbitCluster::amqp_port(size_t i) const { return nodes.at(i)->amqp; }
std::string RabbitCluster::node_name(size_t i) const { return nodes.at(i)->name; }
bool RabbitCluster::running(size_t i) { return nodes.at(i)->proc.running(); }

std::string RabbitCluster::log(size_t i) const {
    const Node& node = *nodes.at(i);
    return read_file(node.dir / "log" / (node.name + ".log"));
}

std::string RabbitCluster::output(size_t i) const { return read_file(nodes.at(i)->dir / "out.log"); }

std::vector<std::string> RabbitCluster::env_for(const Node& node) const {
    const std::string d = node.dir.string();
    return {"HOME=" + dir.path().string(),  // the cluster's cookie
            "ERL_EPMD_PORT=" + std::to_string(epmd_port),
            "ERL_CRASH_DUMP=" + d + "/erl_crash.dump",
            "RABBITMQ_CONF_ENV_FILE=" + d + "/none",  // nothing of the machine's settings
            "RABBITMQ_ADVANCED_CONFIG_FILE=" + d + "/none.config",
            "RABBITMQ_NODENAME=" + node.name,
            "RABBITMQ_DIST_PORT=" + std::to_string(node.dist),
            "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
            "RABBITMQ_LOG_BASE=" + d + "/log",
            "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq",  // the server adds ".conf"
            "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
            "RABBITMQ_PID_FILE=" + d + "/pid",
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=" + kLoopbackOnly};
}

std::vector<std::string> RabbitCluster::ctl_env() const {
    const std::string d = dir.path().string();
    return {"HOME=" + d,
            "ERL_EPMD_PORT=" + std::to_string(epmd_port),
            "ERL_CRASH_DUMP=" + d + "/ctl_crash.dump",
            "RABBITMQ_CONF_ENV_FILE=" + d + "/none",
            // The tool's own distribution port is taken from this range; the default range
            // of 11 ports is narrow for several test programs at once.
            "RABBITMQ_CTL_DIST_PORT_MIN=35672",
            "RABBITMQ_CTL_DIST_PORT_MAX=35872",
            "RABBITMQ_CTL_ERL_ARGS=" + kLoopbackOnly};
}

bool RabbitCluster::launch(size_t i) {
    Node& node = *nodes.at(i);
    std::error_code ec;
    std::filesystem::create_directories(node.dir / "mnesia", ec);
    std::filesystem::create_directories(node.dir / "log", ec);
    std::ofstream(node.dir / "rabbitmq.conf", std::ios::trunc)
        << "listeners.tcp.default = 127.0.0.1:" << node.amqp << "\n"
        << "mqtt.listeners.tcp.default = 127.0.0.1:" << node.mqtt << "\n"
        << "mqtt.allow_anonymous = true\n"
        << "loopback_users = none\n";
    std::ofstream(node.dir / "enabled_plugins", std::ios::trunc) << "[rabbitmq_mqtt].\n";
    std::vector<std::string> argv = guarded(node.dir);
    for (auto& e : env_for(node)) argv.push_back(std::move(e));
    argv.push_back(kServer);
    if (!node.proc.start(argv, node.dir / "out.log")) {
        spdlog::error("RabbitCluster: cannot start {}", node.name);
        return false;
    }
    return true;
}

bool RabbitCluster::wait_booted(size_t i) {
    Node& node = *nodes.at(i);
    const bool up = eventually([&] { return !node.proc.running() || accepts_mqtt(node.mqtt); }, boot_timeout, 500ms) &&
                    node.proc.running();
    if (!up) {
        spdlog::error("RabbitCluster: node {} did not accept MQTT sessions on port {}; output:\n{}\nlog:\n{}",
                      node.name, node.mqtt, tail(output(i)), tail(log(i)));
    }
    return up;
}

RabbitCluster::CtlResult RabbitCluster::ctl(size_t i, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout) {
    static std::atomic<int> calls{0};
    const auto out = dir / ("ctl-" + std::to_string(calls++) + ".log");
    std::vector<std::string> argv = guarded(dir.path());
    for (auto& e : ctl_env()) argv.push_back(std::move(e));
    argv.insert(argv.end(), {kCtl, "-n", nodes.at(i)->name});
    argv.insert(argv.end(), args.begin(), args.end());
    CtlResult result;
    ChildProcess proc;
    if (!proc.start(argv, out)) return result;
    result.status = proc.wait_exit(timeout);
    if (!result.status) proc.stop(2s);
    result.output = read_file(out);
    std::error_code ec;
    std::filesystem::remove(out, ec);
    return result;
}

std::vector<std::string> RabbitCluster::running_members(size_t i) {
    std::vector<std::string> members;
    const CtlResult r = ctl(i, {"cluster_status", "--formatter", "json"}, 30s);
    if (!r.ok()) return members;
    // The JSON document is the last line; anything before it is the tool's chatter.
    const size_t start = r.output.find('{');
    const auto doc = nlohmann::json::parse(start == std::string::npos ? std::string() : r.output.substr(start),
                                           nullptr, false);
    if (!doc.is_object() || !doc.contains("running_nodes") || !doc["running_nodes"].is_array()) return members;
    for (const auto& n : doc["running_nodes"]) {
        if (n.is_string()) members.push_back(n.get<std::string>());
    }
    return members;
}

bool RabbitCluster::formed(size_t viewer) {
    const auto members = running_members(viewer);
    for (const auto& node : nodes) {
        if (node->proc.running() && std::find(members.begin(), members.end(), node->name) == members.end()) {
            return false;
        }
    }
    return true;
}

bool RabbitCluster::start() {
    if (!available()) {
        spdlog::error("RabbitCluster: {}", unavailable_reason());
        return false;
    }
    // The cookie: read by every node and by rabbitmqctl from HOME; only its owner may read it.
    std::random_device rd;
    std::string cookie;
    for (int i = 0; i < 24; ++i) cookie += static_cast<char>('A' + rd() % 26);
    const auto cookie_path = dir.write(".erlang.cookie", cookie);
    std::filesystem::permissions(cookie_path, std::filesystem::perms::owner_read);

    epmd_port = free_port();
    std::vector<std::string> epmd_argv = guarded(dir.path());
    epmd_argv.insert(epmd_argv.end(), {kEpmd, "-port", std::to_string(epmd_port), "-address", "127.0.0.1"});
    if (!epmd.start(epmd_argv, dir / "epmd.log") ||
        !eventually([&] { return port_open(epmd_port) || !epmd.running(); }, 10s, 20ms) || !epmd.running()) {
        spdlog::error("RabbitCluster: epmd did not start: {}", read_file(dir / "epmd.log"));
        return false;
    }
    std::vector<int> taken;
    for (auto& node : nodes) {
        node->amqp = node_port(taken);
        node->mqtt = node_port(taken);
        node->dist = node_port(taken);
    }
    // Every node boots at the same time; the joins follow once all are up.
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!launch(i)) return false;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!wait_booted(i)) return false;
    }
    for (size_t i = 1; i < nodes.size(); ++i) {
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"stop_app"}, {"join_cluster", nodes[0]->name}, {"start_app"}}) {
            const CtlResult r = ctl(i, step);
            if (!r.ok()) {
                spdlog::error("RabbitCluster: rabbitmqctl {} on {} failed:\n{}", step.front(), nodes[i]->name,
                              r.output);
                return false;
            }
        }
    }
    for (size_t i = 1; i < nodes.size(); ++i) {
        if (!wait_booted(i)) return false;
    }
    if (!eventually([&] { return formed(0); }, 60s, 500ms)) {
        spdlog::error("RabbitCluster: the nodes did not form one cluster");
        return false;
    }
    return true;
}

bool RabbitCluster::stop_node(size_t i, bool kill) {
    Node& node = *nodes.at(i);
    if (!node.proc.running()) return true;
    if (!kill) {
        // The start script passes SIGTERM on to the VM, which shuts the node down in order.
        node.proc.signal(SIGTERM);
        if (node.proc.wait_exit(90s)) return true;
        spdlog::warn("RabbitCluster: {} did not stop in order; killing it", node.name);
    }
    for (pid_t vm : children_of(node.proc.pid())) ::kill(vm, SIGKILL);
    if (node.proc.wait_exit(30s)) return true;
    node.proc.stop(1s);
    return !node.proc.running();
}

bool RabbitCluster::start_node(size_t i) {
    if (running(i)) return true;
    if (!launch(i) || !wait_booted(i)) return false;
    if (!eventually([&] { return formed(i); }, 60s, 500ms)) {
        spdlog::error("RabbitCluster: {} did not come back into the cluster", nodes.at(i)->name);
        return false;
    }
    return true;
}

}  // namespace tarn::test
