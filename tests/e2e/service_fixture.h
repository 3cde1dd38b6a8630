// The real uaferry binary for end-to-end tests, with its own broker and simulation server
// on free loopback ports and its configuration and log in a temporary folder.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/broker.h"
#include "support/mqtt_probe.h"
#include "support/process.h"
#include "support/service_process.h"
#include "support/sim_server.h"
#include "support/ua_probe.h"

namespace tarn::test {

// A configuration with one port on the simulation server and two devices (sid 2 and 3)
// of class plc, whose channels cover every value type of the simulation's default set.
// `extra_channels` is appended to the channel list (JSON objects with a leading comma).
inline std::string plant_config(int broker_port, int sim_port, int poll_interval,
                                const std::string& extra_channels = "") {
    return R"({
  "mqtt": {"url": "127.0.0.1", "port": )" + std::to_string(broker_port) + R"(},
  "log": {"is_debug": true, "max_size": 5, "max_files": 2},
  "ports": [{
    "connection": {"type": "opc.ua", "name": "sim", "poll_interval": )" + std::to_string(poll_interval) + R"(,
                   "tcp": {"url": "opc.tcp://127.0.0.1", "port": )" + std::to_string(sim_port) + R"(}},
    "parameters": [{"cname": "plc", "config": {"channels": [
      {"name": "bool", "value_type": "BOOL", "node_id": "Bool"},
      {"name": "sbyte", "value_type": "INT8", "node_id": "SByte"},
      {"name": "byte", "value_type": "UINT8", "node_id": "Byte"},
      {"name": "int16", "value_type": "INT16", "node_id": "Int16"},
      {"name": "uint16", "value_type": "UINT16", "node_id": "UInt16"},
      {"name": "int32", "value_type": "INT32", "node_id": "Int32"},
      {"name": "uint32", "value_type": "UINT32", "node_id": "UInt32"},
      {"name": "int64", "value_type": "INT64", "node_id": "Int64"},
      {"name": "uint64", "value_type": "UINT64", "node_id": "UInt64"},
      {"name": "float", "value_type": "FLOAT", "node_id": "Float"},
      {"name": "double", "value_type": "DOUBLE", "node_id": "Double"},
      {"name": "string", "value_type": "STRING", "node_id": "String"},
      {"name": "text", "value_type": "STRING", "node_id": "Text"},
      {"name": "time", "value_type": "STRING", "node_id": "DateTime"},
      {"name": "array", "value_type": "INT32", "node_id": "Int32Array"},
      {"name": "second", "value_type": "INT32", "node_id": "Int32Array[2]"},
      {"name": "locked", "value_type": "INT32", "node_id": "ReadOnly", "read_only": true},
      {"name": "ghost", "value_type": "INT32", "node_id": "No.Such.Node"})" + extra_channels + R"(
    ]}}],
    "devices": [{"sid": 2, "name": "plc two", "cname": "plc"},
                {"sid": 3, "name": "plc three", "cname": "plc"}]
  }]
})";
}

// A port object for a configuration: `name`, the simulation server on `sim_port`, one
// parameter set `cname` with `channels` and one device of it per entry of `sids`.
inline nlohmann::json sim_port_json(const std::string& name, int sim_port, int poll_interval,
                                    const std::string& cname, const std::vector<int>& sids,
                                    const nlohmann::json& channels) {
    nlohmann::json devices = nlohmann::json::array();
    for (int sid : sids) devices.push_back({{"sid", sid}, {"name", cname + " " + std::to_string(sid)}, {"cname", cname}});
    return {{"connection",
             {{"type", "opc.ua"},
              {"name", name},
              {"poll_interval", poll_interval},
              {"tcp", {{"url", "opc.tcp://127.0.0.1"}, {"port", sim_port}}}}},
            {"parameters", {{{"cname", cname}, {"config", {{"channels", channels}}}}}},
            {"devices", devices}};
}

// A whole configuration: the broker on 127.0.0.1:broker_port, the log at debug level (or
// info) and `ports`; further top-level keys are merged from `extra`.
inline std::string service_document(int broker_port, const nlohmann::json& ports, bool debug = true,
                                    const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json doc = {{"mqtt", {{"url", "127.0.0.1"}, {"port", broker_port}}},
                          {"log", {{"is_debug", debug}, {"max_size", 5}, {"max_files", 2}}},
                          {"ports", ports}};
    for (const auto& [key, value] : extra.items()) doc[key] = value;
    return doc.dump(2);
}

// A listening socket on a loopback port that stands where a peer should be and records
// every connection made to it: when it came and, for an MQTT client, the client id of its
// CONNECT packet. A connection is timed when it is made and closed once that packet is
// read (or after a short wait), so a client sees its attempt fail at once and tries again
// at its own pace.
//
// Thread contract: its own acceptor thread records; the accessors are safe from the test
// thread. The destructor stops listening and joins the thread.
class AttemptRecorder {
public:
    struct Attempt {
        std::chrono::steady_clock::time_point at;
        std::string client_id;  // empty when no MQTT CONNECT came
    };

    // Listens on `port` (0: a free one); port() is 0 when the socket could not be set up.
    explicit AttemptRecorder(int port = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof(addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        acceptor = std::thread([this] { record(); });
    }
    ~AttemptRecorder() {
        stop = true;
        if (acceptor.joinable()) acceptor.join();
        if (fd >= 0) ::close(fd);
    }
    AttemptRecorder(const AttemptRecorder&) = delete;
    AttemptRecorder& operator=(const AttemptRecorder&) = delete;

    int port() const { return port_; }
    std::vector<Attempt> attempts() const {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // The attempts of one MQTT client id, oldest first.
    std::vector<std::chrono::steady_clock::time_point> attempts_of(const std::string& client_id) const {
        std::vector<std::chrono::steady_clock::time_point> times;
        for (const auto& a : attempts()) {
            if (a.client_id == client_id) times.push_back(a.at);
        }
        return times;
    }

    // The client id of an MQTT CONNECT packet at the start of `bytes`; empty when the bytes
    // are no such packet or are not complete yet.
    static std::string connect_client_id(const std::string& bytes) {
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
        if (bytes.size() < 2 || byte(0) != 0x10) return {};
        size_t pos = 1;
        for (int i = 0; i < 4 && pos < bytes.size() && (byte(pos) & 0x80) != 0; ++i) ++pos;  // remaining length
        ++pos;
        if (pos + 2 > bytes.size()) return {};
        pos += 2 + ((byte(pos) << 8) | byte(pos + 1));  // protocol name
        if (pos + 4 > bytes.size()) return {};
        const unsigned level = byte(pos);
        pos += 4;  // level, flags, keep alive
        if (level == 5) {  // properties: their length, then themselves
            size_t length = 0;
            for (int shift = 0; pos < bytes.size(); shift += 7) {
                length |= static_cast<size_t>(byte(pos) & 0x7f) << shift;
                if ((byte(pos++) & 0x80) == 0) break;
            }
            pos += length;
        }
        if (pos + 2 > bytes.size()) return {};
        const size_t id_length = (byte(pos) << 8) | byte(pos + 1);
        if (pos + 2 + id_length > bytes.size()) return {};
        return bytes.substr(pos + 2, id_length);
    }

private:
    // One poll loop over the listening socket and every open connection: a connection is
    // timed when it is accepted (at once), then read until its first packet is complete,
    // it ends, or 300 ms have passed, and closed.
    void record() {
        struct Open {
            int fd;
            Attempt attempt;
            std::string bytes;
        };
        std::vector<Open> open;
        const auto finish = [&](Open& o) {
            ::close(o.fd);
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(std::move(o.attempt));
        };
        while (!stop) {
            std::vector<pollfd> fds{{fd, POLLIN, 0}};
            for (const auto& o : open) fds.push_back({o.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 20);
            const auto now = std::chrono::steady_clock::now();
            for (size_t i = open.size(); i-- > 0;) {
                Open& o = open[i];
                bool done = now - o.attempt.at > std::chrono::milliseconds(300);
                if (fds[i + 1].revents != 0) {
                    char buffer[512];
                    const ssize_t n = ::read(o.fd, buffer, sizeof(buffer));
                    if (n > 0) o.bytes.append(buffer, static_cast<size_t>(n));
                    o.attempt.client_id = connect_client_id(o.bytes);
                    done = done || n <= 0 || !o.attempt.client_id.empty();
                }
                if (done) {
                    finish(o);
                    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            if (fds[0].revents & POLLIN) {
                for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                    open.push_back({c, {std::chrono::steady_clock::now(), {}}, {}});
                }
            }
        }
        for (auto& o : open) finish(o);
    }

    int fd = -1;
    int port_ = 0;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::vector<Attempt> seen;
    std::thread acceptor;
};

// A broker, a simulation server with its default set, and a probe subscribed to every
// value topic: the peers most end-to-end tests start with.
struct PlantPeers {
    Broker broker;
    SimServer sim;
    MqttProbe probe;
    bool start() {
        return broker.start() && sim.start() && probe.connect(broker.port()) && probe.subscribe("/devices/#");
    }
};

// The service with -v, its configuration and log in a temporary folder.
using Service = ServiceProcess;

// SIGTERM and the exit status 0 within `timeout`; the end of its output when not.
inline void expect_clean_stop(Service& service, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto status = service.terminate(timeout);
    ASSERT_TRUE(status) << "the service did not stop";
    if (*status != 0) {
        const std::string output = service.proc.output();
        const size_t shown = std::min<size_t>(output.size(), 8000);
        ADD_FAILURE() << "exit status " << *status << "; the end of its output:\n"
                      << output.substr(output.size() - shown);
    }
}

// The fixture most end-to-end suites start from: the plant's peers (broker, simulation
// server, a probe on every value topic), an OPC UA probe on the server and the service,
// whose log is shown when a test fails.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers.start());
        ASSERT_TRUE(ua.connect(peers.sim.endpoint()));
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "service log (head):\n" << service.log().substr(0, 20000);
    }

    PlantPeers peers;
    Broker& broker = peers.broker;
    SimServer& sim = peers.sim;
    MqttProbe& probe = peers.probe;
    UaProbe ua;
    Service service;
};

}  // namespace tarn::test
