#include "config/config_base.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "config/client_id.h"
#include "config/json_read.h"
#include "core/shown.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr auto missing_file_wait = std::chrono::seconds(2);

}  // namespace

nlohmann::json parse_configuration(const std::string& text) {
    // The readers copy parts of the document with the library's recursive copy, so a
    // document nested thousands of levels deep would overflow the stack there. No
    // configuration comes near this depth; refusing deeper ones keeps every file harmless.
    const auto depth_check = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > max_configuration_depth) {
            throw std::invalid_argument("the file is nested deeper than " + std::to_string(max_configuration_depth) +
                                        " levels");
        }
        return true;
    };
    return nlohmann::json::parse(text, depth_check, true, false);
}

ConfigBase::ConfigBase(std::shared_ptr<ChangedConfig> run_control, const char* path)
    : path(path), run_control(std::move(run_control)) {}

bool ConfigBase::stop_requested() const { return run_control && run_control->is_changed(); }

bool ConfigBase::load_json(nlohmann::json& document) {
    try {
        spdlog::info("ConfigBase::load_json cc_p count: {}", run_control.use_count());
        const fs::path file(path);
        // fs::exists throws for status errors other than "not found" (EACCES, ENAMETOOLONG),
        // which end the load below instead of waiting forever.
        while (!fs::exists(file) && !stop_requested()) {
            spdlog::error("ConfigBase::load_json file not found! Waiting...");
            // Nobody notifies this variable: it only gives the poll a deadline that the
            // predicate is checked against once more.
            std::mutex mutex;
            std::condition_variable wake;
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait_until(lock, std::chrono::steady_clock::now() + missing_file_wait,
                            [&] { return fs::exists(file) || stop_requested(); });
        }
        spdlog::debug("ConfigBase::load_json wait finished");
        if (stop_requested()) {
            spdlog::debug("ConfigBase::load_json interrupted");
            return false;
        }
        // A file that does not open or read (a directory at the path, for one) reads as an
        // empty text, so it surfaces as the parser's own error.
        std::string text;
        {
            std::ifstream stream(file, std::ios::binary);
            std::error_code ec;
            const auto size = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;
            if (stream && !ec && size > 0) {
                text.resize(size);
                stream.read(text.data(), static_cast<std::streamsize>(size));
                text.resize(static_cast<size_t>(stream.gcount()));
            }
        }
        // Strict: nothing but white space after the value, no comments, errors as exceptions.
        nlohmann::json parsed = parse_configuration(text);
        std::string().swap(text);
        document = std::move(parsed);
        spdlog::info("ConfigBase::load_json file parsed OK");
        return true;
    } catch (const std::exception& e) {
        spdlog::critical("ConfigBase::load_json excepiton: {}", e.what());
    } catch (...) {
        spdlog::critical("ConfigBase::load_json error");
    }
    return false;
}

bool ConfigBase::read() {
    try {
        nlohmann::json document;
        if (!load_json(document)) {
            spdlog::info("ConfigBase::read config hasn't load");
            return false;
        }
        if (!fill_config(document)) return false;
        return validate();
    } catch (const std::exception& e) {
        spdlog::critical("ConfigBase::read excepiton: {}", e.what());
        return false;
    }
}

bool ConfigBase::fill_config(const nlohmann::json& document) {
    if (!fill_mqtt(document)) return false;
    const bool log_read = log_config.fill(document);
    fill_service(document);
    return log_read;
}

bool ConfigBase::fill_mqtt(const nlohmann::json& document) {
    try {
        // A working copy through the non-const operator[]: a null section becomes an empty
        // object and a missing key reads as null, so the error names what was found.
        nlohmann::json section = json_read::member(document, "mqtt");
        mqtt_config.url = section["url"].get<std::string>();
        mqtt_config.port = read_tcp_port(section["port"]);
        for (auto [key, field] : {std::pair{"login", &mqtt_config.login},
                                  std::pair{"password", &mqtt_config.password}}) {
            auto it = section.find(key);
            if (it != section.end() && !json_read::is_absent(*it)) *field = it->get<std::string>();
        }
        // A password kept outside the file (so the file may be world-readable).
        if (section.contains("password_file") || section.contains("password_env")) {
            bool found = false;
            std::string error;
            if (!read_password(section, mqtt_config.password, found, error)) throw std::runtime_error(error);
        }
        auto tls = section.find("tls");
        if (tls != section.end() && !tls->is_null()) fill_tls(*tls, mqtt_config.tls);
        if (const auto* version = json_read::find_member(section, "version")) fill_version(*version);
        auto failover = section.find("failover");
        if (failover != section.end() && !failover->is_null()) {
            mqtt_config.failover = read_endpoints(*failover, "mqtt.failover");
        }
        // A host the publisher cannot take or look up: said now, not at each connection
        // attempt. The broker of url/port stays (there is no other); a failover broker
        // that no connection can reach is not tried.
        if (const std::string problem = broker_url_problem(mqtt_config.url); !problem.empty()) {
            spdlog::error("{}", problem);
        }
        auto& others = mqtt_config.failover;
        others.erase(std::remove_if(others.begin(), others.end(),
                                    [](const Endpoint& other) {
                                        const std::string problem = broker_url_problem(other.url);
                                        if (!problem.empty()) spdlog::error("{}", problem);
                                        return !problem.empty();
                                    }),
                     others.end());
        return true;
    } catch (const std::exception& e) {
        spdlog::critical("ConfigBase::fill_mqtt excepiton: {}", shown(e.what()));
        return false;
    }
}

void ConfigBase::fill_version(const nlohmann::json& version) {
    // A faulty version keeps 3.1.1, the protocol every broker speaks.
    const std::string text = version.is_string() ? version.get<std::string>() : version.dump();
    if (text == "5") {
        mqtt_config.version = MqttVersion::v5;
    } else if (text == "3.1.1") {
        mqtt_config.version = MqttVersion::v311;
    } else {
        spdlog::error("ConfigBase: mqtt version {} is not \"3.1.1\" or \"5\"; 3.1.1 is used", shown(version.dump()));
    }
}

void ConfigBase::fill_tls(const nlohmann::json& tls, TlsConfig& out) {
    if (!tls.is_object()) throw std::invalid_argument("key 'tls' must be an object, but is " + std::string(tls.type_name()));
    out.enabled = true;
    for (auto [key, field] : {std::pair{"ca_file", &out.ca_file}, std::pair{"ca_path", &out.ca_path},
                              std::pair{"cert_file", &out.cert_file}, std::pair{"key_file", &out.key_file},
                              std::pair{"version", &out.version}}) {
        if (const auto* v = json_read::find_member(tls, key)) *field = v->get<std::string>();
    }
    if (const auto* v = json_read::find_member(tls, "insecure")) out.insecure = v->get<bool>();
    if (out.cert_file.empty() != out.key_file.empty()) {
        throw std::invalid_argument("tls: cert_file and key_file go together");
    }
}

void ConfigBase::fill_service(const nlohmann::json& document) {
    const auto* name = document.is_object() ? json_read::find_member(document, "instance") : nullptr;
    if (name != nullptr) {
        if (name->is_string() && valid_instance_name(name->get<std::string>())) {
            instance = name->get<std::string>();
        } else {
            spdlog::error("ConfigBase::fill instance {} is not a text of letters, digits, \"-\" and \"_\"; ignored",
                          shown(name->dump()));
        }
    }
    client_prefix = local_client_id_prefix(instance, path == nullptr ? std::string() : std::string(path));
    if (!document.is_object()) return;
    const auto* section = json_read::find_member(document, "status");
    if (section == nullptr || section->is_null()) return;
    if (!section->is_object()) {
        spdlog::error("ConfigBase::fill status must be an object, not {}; no status topics", section->type_name());
        return;
    }
    status.enabled = true;
    std::string host = instance;
    if (host.empty()) {
        char buffer[256] = {};
        host = gethostname(buffer, sizeof(buffer) - 1) == 0 && buffer[0] ? topic_level(buffer) : "uaferry";
    }
    status.topic_prefix = "/uaferry/" + host;
    if (const auto* prefix = json_read::find_member(*section, "topic_prefix")) {
        const bool text = prefix->is_string();
        const std::string value = text ? prefix->get<std::string>() : std::string();
        if (text && !value.empty() && value.find_first_of("+#") == std::string::npos) {
            status.topic_prefix = value;
        } else {
            spdlog::error("ConfigBase::fill status topic_prefix {} is not a topic without wildcards; using {}",
                          shown(prefix->dump()), status.topic_prefix);
        }
    }
}

bool ConfigBase::validate() {
    loaded = true;
    return true;
}

void ConfigBase::print() const {
    spdlog::debug("ConfigBase print:");
    mqtt_config.print();
    log_config.print();
    if (!instance.empty()) spdlog::debug("\tinstance: {}", instance);
    if (status.enabled) spdlog::debug("\tstatus topic_prefix: {}", status.topic_prefix);
}

}  // namespace tarn
