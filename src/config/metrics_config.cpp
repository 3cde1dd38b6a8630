/*
 * Reads the "metrics" section into settings that are either complete and enabled or left at their
 * defaults. read_metrics collects everything in a local record, with parse_listen checking the
 * address and read_password supplying the login's password, and hands the record over only after
 * the last check. The host is stored without brackets, and listen() puts them back for IPv6.
 */
#include "config/metrics_config.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "config/settings.h"
#include "core/shown.h"

namespace tarn {

namespace {

// "address:port" with an IPv4 address or a bracketed IPv6 one; the port 0..65535. The
// reason it is not one, or empty.
std::string parse_listen(const std::string& text, std::string& host, uint16_t& port) {
    // The last colon separates the port, because an IPv6 address has colons of its own:
    // "[::1]:9410" splits into "[::1]" and "9410". A bare "::1" splits into ":" and "1" and fails
    // as an IPv4 address.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return "has no :port";
    std::string address = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    bool six = false;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
        six = true;
    }
    // Large enough for either family. The converted bytes are not used, since only the verdict of
    // inet_pton counts and the host is kept as text.
    unsigned char buffer[sizeof(struct in6_addr)];
    if (inet_pton(six ? AF_INET6 : AF_INET, address.c_str(), buffer) != 1) {
        return six ? "does not hold an IPv6 address in brackets" : "does not start with an IPv4 address (or [IPv6])";
    }
    // At most five digits reach std::stoul, so it cannot overflow; 65536 to 99999 fall to the
    // final comparison.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) > 65535) {
        return "does not end with a port from 0 to 65535";
    }
    host = address;
    port = static_cast<uint16_t>(std::stoul(digits));
    return std::string();
}

}  // namespace

std::string MetricsConfig::listen() const {
    // A colon is enough to recognise IPv6, as an IPv4 address has none.
    const bool six = host.find(':') != std::string::npos;
    return (six ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool MetricsConfig::loopback() const { return host == "::1" || host.rfind("127.", 0) == 0; }

void read_metrics(const nlohmann::json& document, MetricsConfig& out) {
    // Resets first, so every early return below leaves the endpoint off, even when `out` held
    // settings from before.
    out = MetricsConfig{};
    if (!document.is_object()) return;
    const auto* section = json_read::find_member(document, "metrics");
    if (section == nullptr || section->is_null()) return;
    const auto off = [](const std::string& why) {
        spdlog::error("OpcConfig: metrics {}; the metrics endpoint is off", why);
    };
    if (!section->is_object()) return off(shown_text(section->dump()) + " is not an object");
    MetricsConfig read;
    const auto* listen = json_read::find_member(*section, "listen");
    if (listen == nullptr || !listen->is_string()) return off("has no \"listen\" text (address:port)");
    if (const std::string why = parse_listen(listen->get<std::string>(), read.host, read.port); !why.empty()) {
        return off("listen " + shown_text(listen->dump()) + " " + why);
    }
    // Without a user the password keys are not looked at, so a password alone sets up no login.
    if (const auto* user = json_read::find_member(*section, "user"); user != nullptr && !user->is_null()) {
        if (!user->is_string() || user->get<std::string>().empty()) return off("user " + shown_text(user->dump()) + " is not a name");
        read.user = user->get<std::string>();
        bool found = false;
        std::string error;
        try {
            if (!read_password(*section, read.password, found, error)) return off(error);
        } catch (const std::exception& e) {
            return off(std::string("password: ") + e.what());
        }
        // An empty password counts as none, so a configured user never ends up with a blank one.
        if (!found || read.password.empty()) return off("user without a password (password_file, password_env or password)");
    }
    read.enabled = true;
    out = std::move(read);
}

}  // namespace tarn
