/*
 * Builds the client id prefix: a configured instance name is returned unchanged, otherwise a
 * cleaned host name is joined to a hash of the configuration path. The local variant first gathers
 * the host name and resolves the path, then hands both to the pure function.
 */
#include "config/client_id.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tarn {

namespace {

uint32_t fnv1a(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (const char c : text) {
        // Without the cast, a byte above 127 would sign-extend where char is signed and change the
        // hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

std::string host_part(const std::string& host) {
    std::string part;
    for (const char c : host.substr(0, host.find('.'))) {
        // Counts kept characters, not those read: "gw_7.plant" gives "gw7".
        if (part.size() == client_id_host_limit) break;
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') part += c;
    }
    return part.empty() ? "uaferry" : part;
}

}  // namespace

std::string client_id_prefix(const std::string& instance, const std::string& host, const std::string& config_path) {
    if (!instance.empty()) return instance;
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08x", fnv1a(config_path));
    return host_part(host) + "-" + hex;
}

std::string local_client_id_prefix(const std::string& instance, const std::string& config_path) {
    if (!instance.empty()) return instance;
    char host[256] = {};
    // The last byte stays zero, so a truncated name is still terminated.
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path path = fs::absolute(config_path, ec);
    if (ec) path = config_path;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return client_id_prefix(instance, host, (ec ? path : resolved).string());
}

}  // namespace tarn
