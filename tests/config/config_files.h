// Helpers of the configuration tests: a configuration file in a temporary folder read
// through OpcConfig::read, small documents with one port, and level-aware log checks.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/opc_config.h"
#include "core/changed_config.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace tarn::test {

using nlohmann::json;

// A configuration file and the OpcConfig read from it. OpcConfig keeps the path pointer,
// so the path lives here as long as the configuration does.
class ConfigFile {
public:
    ConfigFile() : path((dir / "uaferry.json").string()) {}
    explicit ConfigFile(const std::string& text) : ConfigFile() { write(text); }

    void write(const std::string& text) const { dir.write("uaferry.json", text); }
    bool read() {
        config = std::make_unique<OpcConfig>(run_control, path.c_str());
        return config->read();
    }

    TempDir dir;
    std::string path;
    std::shared_ptr<ChangedConfig> run_control = std::make_shared<ChangedConfig>();
    std::unique_ptr<OpcConfig> config;
};

// A broker section that is accepted.
inline json good_mqtt() { return {{"url", "127.0.0.1"}, {"port", 1883}}; }

// A port with one class "pump" (channel "speed" on node Pump.Speed) and one device of it.
inline json good_port() {
    return json::parse(R"({
        "connection": {"type": "opc.ua", "name": "p1", "tcp": {"url": "opc.tcp://127.0.0.1", "port": 4840}},
        "parameters": [{"cname": "pump", "config": {"channels": [
            {"name": "speed", "value_type": "FLOAT", "node_id": "Pump.Speed"}]}}],
        "devices": [{"sid": 2, "name": "pump A", "cname": "pump"}]
    })");
}

// A whole document with the broker section and the given ports.
inline std::string document_with(const json& ports) {
    return json{{"mqtt", good_mqtt()}, {"ports", ports}}.dump();
}

// good_port() under another name.
inline json port_named(const char* name) {
    json port = good_port();
    port["connection"]["name"] = name;
    return port;
}

// A whole document with the broker section and good_port() alone.
inline std::string one_port_document() { return document_with(json::array({good_port()})); }

// True when a line at `level` contains `part`.
inline bool has_at(const LogCapture& log, spdlog::level::level_enum level, const std::string& part) {
    for (const auto& line : log.lines())
        if (line.level == level && line.text.find(part) != std::string::npos) return true;
    return false;
}

// Number of lines at warning level or above.
inline size_t problem_lines(const LogCapture& log) {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.level >= spdlog::level::warn;
    return n;
}

}  // namespace tarn::test
