#include "config/settings.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "config/json_read.h"

namespace tarn {

using json_read::find_member;
using json_read::member;
using json_read::number_as;

bool ConfigLog::fill(const nlohmann::json& document) {
    if (!document.is_object()) return true;
    auto section = document.find("log");
    if (section == document.end() || !section->is_object()) return true;
    try {
        // Keys are read in order: a faulty one stops the rest, the earlier ones stay set.
        if (const auto* v = find_member(*section, "is_debug")) is_debug = v->get<bool>();
        if (const auto* v = find_member(*section, "max_size")) max_size = number_as<uint64_t>(*v);
        if (const auto* v = find_member(*section, "max_files")) max_files = number_as<uint64_t>(*v);
    } catch (const std::exception& e) {
        spdlog::error("ConfigLog::fill excepiton: {}. Applying defaults", e.what());
    }
    return true;
}

void ConfigLog::print() const {
    spdlog::debug("\tConfigLog is_debug: {}, max_size: {}, max_files: {}", is_debug, max_size,
                  max_files);
}

bool ConfigTcp::fill(const nlohmann::json& tcp) {
    try {
        url = member(tcp, "url").get<std::string>();
        port = number_as<uint32_t>(member(tcp, "port"));
        if (const auto* user = find_member(tcp, "login")) {
            if (user->is_string()) login = user->get<std::string>();
            const auto& secret = member(tcp, "password");
            if (secret.is_string()) password = secret.get<std::string>();
        }
        return true;
    } catch (const std::exception& e) {
        spdlog::error("ConfigTcp::fill excepiton: {}", e.what());
        return false;
    }
}

void ConfigTcp::print() const {
    spdlog::debug("\tConfigTcp url: {}, port: {}, login: {}, psw: {}", url, port, login,
                  password.empty() ? "" : "***");
}

void MqttConfig::print() const {
    spdlog::debug("\tMqttConfig url: {}, port: {}, lg:{}", url, port, login);
}

}  // namespace tarn
