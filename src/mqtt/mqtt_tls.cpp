/*
 * Hands the TLS settings to a mosquitto client and turns the library's error lines into one
 * sentence that points at the likely cause. apply_tls runs first: it opens the named files, passes
 * the certificates on, then sets the version and verification options unless options_set says they
 * are in place. While the library works, on_log feeds its lines to note, which keeps a single one;
 * cause later matches that line against known phrases. The kept line stays until clear, so an old
 * failure can still be reported.
 */
#include "mqtt/mqtt_tls.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <mosquitto.h>

namespace tarn {

namespace {

// Debian's folder of trusted CA certificates, used when the file names no CA of its own.
constexpr const char* system_ca_path = "/etc/ssl/certs";

// Really opens the file, so a missing one and a forbidden one both fail here, with the system's
// reason in `error`.
bool readable(const std::string& path, const char* what, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (file) return true;
    error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
    return false;
}

// A key protected by a passphrase cannot be used unattended: refuse it instead of letting
// the library prompt on a terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

}  // namespace

bool apply_tls(mosquitto* client, const TlsConfig& tls, bool& options_set, std::string& error) {
    if (!tls.enabled) return true;
    if (!tls.ca_file.empty() && !readable(tls.ca_file, "ca_file", error)) return false;
    if (!tls.cert_file.empty() && !readable(tls.cert_file, "cert_file", error)) return false;
    if (!tls.key_file.empty() && !readable(tls.key_file, "key_file", error)) return false;
    const char* ca_file = tls.ca_file.empty() ? nullptr : tls.ca_file.c_str();
    const char* ca_path = tls.ca_path.empty() ? nullptr : tls.ca_path.c_str();
    // The fallback needs both to be unset: a configured CA replaces the system's certificates
    // instead of adding to them. The library refuses a call with neither.
    if (ca_file == nullptr && ca_path == nullptr) ca_path = system_ca_path;
    int rc = mosquitto_tls_set(client, ca_file, ca_path, tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
                               tls.key_file.empty() ? nullptr : tls.key_file.c_str(), no_passphrase);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("TLS settings refused: ") + mosquitto_strerror(rc);
        return false;
    }
    if (options_set) return true;
    // The 1 demands verification of the broker's certificate; a null version or cipher list leaves
    // the library's default.
    rc = mosquitto_tls_opts_set(client, 1, tls.version.empty() ? nullptr : tls.version.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "TLS version " + tls.version + " refused: " + mosquitto_strerror(rc);
        return false;
    }
    // Insecure drops only the host name check; the certificate chain is still verified.
    rc = mosquitto_tls_insecure_set(client, tls.insecure);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("TLS settings refused: ") + mosquitto_strerror(rc);
        return false;
    }
    // Reached only after both option calls succeed, so a refusal leaves the flag false and the
    // next call tries them again.
    options_set = true;
    return true;
}

void TlsDiagnosis::on_log(mosquitto*, void* self, int level, const char* text) {
    if (self != nullptr && text != nullptr) static_cast<TlsDiagnosis*>(self)->note(level, text);
}

// A later matching line replaces an earlier one; lines below error level or without a TLS word
// leave the kept one alone.
void TlsDiagnosis::note(int level, const char* text) {
    if (level != MOSQ_LOG_ERR) return;
    const std::string line(text);
    // The host name check has its own message; keep it over the generic one that follows.
    if (last.find("host name verification failed") != std::string::npos) return;
    if (line.find("OpenSSL") != std::string::npos || line.find("host name") != std::string::npos ||
        line.find("certificate") != std::string::npos || line.find("key") != std::string::npos ||
        line.find("TLS") != std::string::npos || line.find("SSL") != std::string::npos) {
        last = line;
    }
}

// The tests go from specific to general, and the order matters: "certificate verify failed" also
// contains "certificate", so testing that word first would blame a configured client certificate
// for an untrusted broker.
std::string TlsDiagnosis::cause(const TlsConfig& tls, const std::string& host) const {
    if (last.empty()) return {};
    const std::string ca = !tls.ca_file.empty() ? "ca_file " + tls.ca_file
                           : !tls.ca_path.empty() ? "ca_path " + tls.ca_path
                                                  : std::string("the system's CA certificates");
    if (last.find("host name verification failed") != std::string::npos) {
        return "the broker's certificate does not name " + host + " (" + last + ")";
    }
    if (last.find("certificate required") != std::string::npos) {
        return "the broker requires a client certificate: set tls.cert_file and tls.key_file (" + last + ")";
    }
    if (last.find("certificate verify failed") != std::string::npos) {
        return "the broker's certificate is not trusted by " + ca + " (" + last + ")";
    }
    // The client's own files are named only when configured; otherwise the library's line is
    // returned as it stands.
    if (last.find("key") != std::string::npos && !tls.key_file.empty()) {
        return "the client key " + tls.key_file + " cannot be used (" + last + ")";
    }
    if (last.find("certificate") != std::string::npos && !tls.cert_file.empty()) {
        return "the client certificate " + tls.cert_file + " was not accepted (" + last + ")";
    }
    return last;
}

}  // namespace tarn
