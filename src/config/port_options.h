// Optional connection keys of an OPC UA port beyond its endpoint: how the port reads
// ("read_mode", "read_batch") and how its session is secured ("security"). Plain values;
// read-only once the configuration is loaded.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarn {

// single: one Read request per channel and pass (the default); batch: one Read request per
// chunk of channels; subscribe: the server samples and reports changes.
enum class ReadMode { single, batch, subscribe };

const char* read_mode_name(ReadMode mode);

enum class Identity { anonymous, username };
enum class SecurityMode { none, sign, sign_and_encrypt };

struct SecurityConfig {
    Identity identity = Identity::anonymous;
    SecurityMode mode = SecurityMode::none;
    std::string policy;       // short name ("Basic256Sha256", ...); empty: the strongest offered
    std::string certificate;  // own certificate file (DER or PEM); empty: made under pki_dir
    std::string private_key;
    std::string trust_dir;    // empty: pki_dir/trusted
    bool trust_all = false;   // commissioning only: trusts every server, warns at each connect
    bool allow_plain_password = false;

    // True when the session needs certificates (signing, encryption or an encrypted login).
    bool needs_pki() const { return mode != SecurityMode::none || identity == Identity::username; }
};

const char* security_mode_name(SecurityMode mode);

// The security policies a port may ask for, by short name, strongest last.
bool known_policy(const std::string& name);
// The full policy URI of a short name ("Basic256Sha256" ->
// "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256").
std::string policy_uri(const std::string& name);

// Reads "read_mode" and "read_batch" of a connection. A value that does not fit is logged
// at error naming the port, the key and the value, and the default stays. Never fails.
void read_port_reading(const nlohmann::json& connection, const std::string& port_name, ReadMode& mode,
                       uint32_t& batch);

// Reads "security" of a connection. False, with `error` set, when the object asks for
// something that cannot work (unknown names, wrong types): such a port is not loaded,
// so a typo never weakens a session silently.
bool read_port_security(const nlohmann::json& connection, SecurityConfig& out, std::string& error);

}  // namespace tarn
