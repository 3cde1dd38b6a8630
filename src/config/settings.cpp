/*
 * Reads log settings, endpoints and passwords from JSON, and checks broker and OPC UA host texts.
 * Bad values travel as exceptions from the small readers up to the nearest fill or list loop,
 * which decides how much is lost: a bad main endpoint refuses the whole "tcp" object, a bad
 * alternate only itself. The two URL checks work apart from this: they return a text that is empty
 * when all is well, and the fills here do not call them.
 */
#include "config/settings.h"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "core/shown.h"

namespace tarn {

using json_read::find_member;
using json_read::member;
using json_read::number_as;

// Returns true on each path, so a faulty "log" section costs only its own settings and does not
// stop the load.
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

namespace {

// Plain ASCII ranges, so the locale has no say. Leaving out ":" and "/" is what makes schemes,
// ports, paths and IPv6 literals fail in host_name.
bool host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool host_name(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!host_character(c)) return false;
    }
    return true;
}

}  // namespace

// An empty result means the host can be used. Characters are checked before length, so a long URL
// with a scheme is told about its form and not its size.
std::string broker_url_problem(const std::string& url) {
    if (url.empty()) return "mqtt url is empty";
    if (!host_name(url)) {
        return fmt::format("mqtt url {} is not a host name or address (no scheme, port or path: the port goes in "
                           "mqtt.port)",
                           shown(url));
    }
    if (url.size() > broker_host_max) {
        return fmt::format("mqtt url {} is {} characters long; a broker host name takes at most {}", shown(url),
                           url.size(), broker_host_max);
    }
    return std::string();
}

// Follow "host:10/a" after the scheme: the slash is at 7, so `name` is "host:10"; the colon is at
// 4, leaving "host" to check. The host passes and the path is reported. Without "/a" the port
// would be reported instead.
std::string opc_url_problem(const std::string& url) {
    static const std::string scheme = "opc.tcp://";
    // rfind from position 0 matches only at the start of the text. Without the scheme `host` is
    // empty, which the host check below turns into the first message.
    const std::string host = url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : std::string();
    const auto slash = host.find('/');
    // A slash or colon that is not found is npos, and substr then takes the whole text, so neither
    // case needs a branch.
    const std::string name = host.substr(0, slash);
    const auto colon = name.find(':');
    if (name.substr(0, colon).empty() || !host_name(name.substr(0, colon))) {
        return "is not an opc.tcp URL with a host; give opc.tcp://host";
    }
    if (slash != std::string::npos) return "holds a path; give only opc.tcp://host";
    if (colon != std::string::npos) return "holds a port; give the port in tcp.port only";
    return std::string();
}

// Throws for whatever cannot be a port, so callers need a try around it; both users here have one.
uint32_t read_tcp_port(const nlohmann::json& value) {
    // The number as the field would take it (integers as they stand, fractions truncated,
    // true as 1), checked before it is cut to the field's width: 65537 must not pass as 1.
    int64_t number = 0;
    if (value.is_boolean()) {
        number = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range is tested before the cast because converting a double that does not fit is
        // undefined. 65535.9 becomes 65535, while 0.5 and NaN give 0, which the check below
        // refuses.
        number = (d >= 1.0 && d < 65536.0) ? static_cast<int64_t>(d) : 0;
    } else if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        number = u <= 65535 ? static_cast<int64_t>(u) : 0;
    } else {
        number = value.get<int64_t>();  // texts and the like raise the library's type error
    }
    if (number < 1 || number > 65535) {
        throw std::out_of_range("key 'port' value " + value.dump() + " is outside 1 to 65535");
    }
    return static_cast<uint32_t>(number);
}

// The sources are tried in the order file, environment, plain text, and the first key present
// decides: if its file cannot be opened, the call fails even when "password" is there as well.
// `found` tells that a key was present, not that a password was read. A file or variable name that
// is not a text throws.
bool read_password(const nlohmann::json& object, std::string& password, bool& found, std::string& error) {
    found = false;
    if (!object.is_object()) return true;
    if (const auto* file = find_member(object, "password_file")) {
        found = true;
        const std::string path = file->get<std::string>();
        // Binary mode keeps the bytes as they are on disk, which is why "\r" is stripped below
        // too.
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = "password_file " + path + " cannot be read";
            return false;
        }
        std::ostringstream text;
        text << in.rdbuf();
        // Only line ends at the very end are removed: "abc\r\n" gives "abc", while spaces and
        // inner line breaks stay part of the password. An empty file gives an empty password and
        // still succeeds.
        std::string secret = text.str();
        while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
        password = std::move(secret);
        return true;
    }
    if (const auto* variable = find_member(object, "password_env")) {
        found = true;
        const std::string name = variable->get<std::string>();
        const char* value = std::getenv(name.c_str());
        // Null means the variable is not set. One that is set but empty passes and gives an empty
        // password.
        if (value == nullptr) {
            error = "password_env " + name + " is not set";
            return false;
        }
        password = value;
        return true;
    }
    if (const auto* text = find_member(object, "password")) {
        found = true;
        if (text->is_string()) password = text->get<std::string>();
    }
    return true;
}

// The fields are written as they are read, so after false the record may be half filled and should
// not be used.
bool ConfigTcp::fill(const nlohmann::json& tcp) {
    try {
        url = member(tcp, "url").get<std::string>();
        port = read_tcp_port(member(tcp, "port"));
        // Password keys are looked at only when there is a "login"; without one they are ignored.
        if (const auto* user = find_member(tcp, "login")) {
            if (user->is_string()) login = user->get<std::string>();
            bool found = false;
            std::string error;
            // Rethrown so that an unreadable password ends in the same log line and refusal as a
            // bad url or port.
            if (!read_password(tcp, password, found, error)) throw std::runtime_error(error);
            if (!found) member(tcp, "password");  // names the missing key
        }
        if (const auto* list = find_member(tcp, "alternates")) alternates = read_endpoints(*list, "tcp.alternates");
        if (const auto* prefer = find_member(tcp, "prefer")) {
            if (prefer->is_string() && prefer->get<std::string>() == "service_level") {
                prefer_service_level = true;
            } else {
                spdlog::error("ConfigTcp: prefer {} is not \"service_level\"; ignored", shown(prefer->dump()));
            }
        }
        return true;
    } catch (const std::exception& e) {
        spdlog::error("ConfigTcp::fill excepiton: {}", shown(e.what()));
        return false;
    }
}

void ConfigTcp::print() const {
    spdlog::debug("\tConfigTcp url: {}, port: {}, login: {}, psw: {}", url, port, login,
                  password.empty() ? "" : "***");
}

// The try sits inside the loop, so a faulty entry is dropped and the rest are kept in file order.
// A value that is not a list gives an empty result.
std::vector<Endpoint> read_endpoints(const nlohmann::json& list, const std::string& key) {
    std::vector<Endpoint> out;
    if (!list.is_array()) {
        // The doubled braces are the format library's escape for literal ones.
        spdlog::error("ConfigBase: {} {} is not a list of {{\"url\", \"port\"}}; ignored", key, shown(list.dump()));
        return out;
    }
    size_t index = 0;
    for (const auto& entry : list) {
        try {
            Endpoint e;
            e.url = member(entry, "url").get<std::string>();
            e.port = read_tcp_port(member(entry, "port"));
            if (e.url.empty()) throw std::invalid_argument("key 'url' is empty");
            out.push_back(std::move(e));
        } catch (const std::exception& e) {
            spdlog::error("ConfigBase: {}[{}] dropped: {}", key, index, shown(e.what()));
        }
        // Counts dropped entries too, so the number in the log is the entry's zero-based place in
        // the file.
        ++index;
    }
    return out;
}

const char* mqtt_version_name(MqttVersion version) { return version == MqttVersion::v5 ? "5" : "3.1.1"; }

// The password is left out of the line, and the TLS settings appear only when TLS is on.
void MqttConfig::print() const {
    spdlog::debug("\tMqttConfig url: {}, port: {}, lg:{}", url, port, login);
    for (const auto& e : failover) spdlog::debug("\tMqttConfig failover url: {}, port: {}", e.url, e.port);
    if (tls.enabled) {
        spdlog::debug("\tMqttConfig tls ca_file: {}, ca_path: {}, cert_file: {}, key_file: {}, insecure: {}, "
                      "version: {}",
                      tls.ca_file, tls.ca_path, tls.cert_file, tls.key_file, tls.insecure, tls.version);
    }
}

}  // namespace tarn
