// Log and broker settings records and their readers (the "log" and "mqtt" sections and
// a port's "tcp" object). Plain value types; read-only once the configuration is loaded.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarn {

struct ConfigLog {
    bool is_debug = false;
    uint64_t max_size = 5;   // MiB
    uint64_t max_files = 10;

    // Reads the top-level document's "log" member. Always true; a faulty key is logged
    // and it and the keys after it keep their values.
    bool fill(const nlohmann::json& document);
    void print() const;
};

struct ConfigTcp {
    std::string url;
    uint32_t port = 0;  // 0 until a "tcp" object sets it
    std::string login;
    std::string password;

    // Reads a "tcp" object; false (with an error line) when it is not acceptable.
    bool fill(const nlohmann::json& tcp);
    // Logs the endpoint; the password shows as "***" (nothing when empty).
    void print() const;
};

// Broker settings; filled by ConfigBase::fill_mqtt, which follows its own rules.
struct MqttConfig : ConfigTcp {
    void print() const;
};

}  // namespace tarn
