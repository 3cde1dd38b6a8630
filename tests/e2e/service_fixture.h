// The real uaferry binary for end-to-end tests, with its own broker and simulation server
// on free loopback ports and its configuration and log in a temporary folder.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include "support/broker.h"
#include "support/mqtt_probe.h"
#include "support/process.h"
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

class Service {
public:
    Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    bool start() {
        return proc.start({UAFERRY_BIN, "-c", config_path.string(), "-l", log_path.string(), "-v"},
                          dir / "stdout.log");
    }
    void write_config(const std::string& text) const { dir.write("uaferry.json", text); }
    // The log file (the service flushes it once a second).
    std::string log() const { return read_file(log_path); }
    size_t count(const std::string& part) const {
        std::string text = log();
        size_t n = 0;
        for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
        return n;
    }
    bool wait_log(const std::string& part, std::chrono::milliseconds timeout) const {
        return eventually([&] { return count(part) > 0; }, timeout, 200ms);
    }

    TempDir dir;
    std::filesystem::path config_path = dir / "uaferry.json";
    std::filesystem::path log_path = dir / "log" / "uaferry.log";
    ChildProcess proc;
};

}  // namespace tarn::test
