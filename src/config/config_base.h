// Loading of the configuration file: waits while the file is missing, parses it and lets
// the typed configuration fill itself ("mqtt", then "log", then what a derived class adds).
//
// Used on the supervisor's thread only; read-only (and shareable across threads by const
// reference) once read() has returned true. `path` is not copied: the caller keeps it
// alive for the object's lifetime.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "config/settings.h"
#include "config/status_config.h"
#include "core/changed_config.h"

namespace tarn {

// The deepest nesting of arrays and objects a configuration file may have.
inline constexpr int max_configuration_depth = 100;

// Parses a configuration text strictly (nothing but white space after the value, no
// comments); throws the library's parse error, or std::invalid_argument for a document
// nested deeper than max_configuration_depth.
nlohmann::json parse_configuration(const std::string& text);

class ConfigBase {
public:
    ConfigBase(std::shared_ptr<ChangedConfig> run_control, const char* path);
    virtual ~ConfigBase() = default;

    virtual void print() const;
    virtual bool fill_config(const nlohmann::json& document);
    virtual bool validate();

    // Load, fill and validate; true when the configuration may start the workers.
    bool read();
    // Waits for the file (interrupted by a stop request) and parses it into `document`;
    // on false `document` is left as it was.
    bool load_json(nlohmann::json& document);
    bool fill_mqtt(const nlohmann::json& document);
    // The optional top-level "instance" and "status" keys; a faulty one is logged and left
    // at its default, never failing the load. Also sets client_prefix.
    void fill_service(const nlohmann::json& document);
    bool is_loaded() const { return loaded; }

    MqttConfig mqtt_config;
    ConfigLog log_config;
    std::string instance;
    // The start of every MQTT client id: `instance`, or one made of the host name and the
    // file's path when there is none (config/client_id.h).
    std::string client_prefix;
    StatusConfig status;

protected:
    // Reads "tls" of the broker section; throws the library's type errors or
    // std::invalid_argument for an unusable combination.
    static void fill_tls(const nlohmann::json& tls, TlsConfig& out);
    // "version" of "mqtt": "3.1.1" or "5" (a number 5 too); anything else is logged and
    // keeps 3.1.1.
    void fill_version(const nlohmann::json& version);
    // The stop request of the run-control object; false when there is none.
    bool stop_requested() const;

    bool loaded = false;
    const char* path;
    std::shared_ptr<ChangedConfig> run_control;
};

}  // namespace tarn
