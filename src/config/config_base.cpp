#include "config/config_base.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <spdlog/spdlog.h>

#include "config/json_read.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr auto missing_file_wait = std::chrono::seconds(2);

}  // namespace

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
        // The stream operator turns read errors (a directory at the path, a file that does
        // not open) into a short text, so they surface as the parser's own error.
        std::ifstream stream(file);
        std::ostringstream text;
        text << stream.rdbuf();
        // Strict: nothing but white space after the value, no comments, errors as exceptions.
        nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, true, false);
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
    return log_config.fill(document);
}

bool ConfigBase::fill_mqtt(const nlohmann::json& document) {
    try {
        // A working copy through the non-const operator[]: a null section becomes an empty
        // object and a missing key reads as null, so the error names what was found.
        nlohmann::json section = json_read::member(document, "mqtt");
        mqtt_config.url = section["url"].get<std::string>();
        mqtt_config.port = json_read::number_as<uint32_t>(section["port"]);
        for (auto [key, field] : {std::pair{"login", &mqtt_config.login},
                                  std::pair{"password", &mqtt_config.password}}) {
            auto it = section.find(key);
            if (it != section.end() && !json_read::is_absent(*it)) *field = it->get<std::string>();
        }
        return true;
    } catch (const std::exception& e) {
        spdlog::critical("ConfigBase::fill_mqtt excepiton: {}", e.what());
        return false;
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
}

}  // namespace tarn
