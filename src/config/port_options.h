// Optional connection keys of an OPC UA port beyond its endpoint: how the port reads
// ("read_mode", "read_batch"), how its session is secured ("security"), and how its values
// and commands are delivered ("payload", "retain", "qos", "heartbeat_s",
// "command_max_age_s", "command_qos", "topic_template"). Plain values; read-only once the configuration is
// loaded.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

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

// text: a value message is the value's text; json: {"value": V, "ts": "...", "status": "..."};
// sparkplug: the port's devices are devices of the service's Sparkplug B edge node
// (sparkplug_config.h), its channels their metrics.
enum class Payload { text, json, sparkplug };

const char* payload_name(Payload payload);
// True when a port delivered so speaks through the service's one Sparkplug edge node: its
// topics are Sparkplug's own namespace, where no topic template applies.
bool through_edge_node(Payload payload);

// How a port's values go out and how its commands come in. The top-level keys of the file
// give every port's defaults; a port's "connection" overrides them key by key.
struct Delivery {
    Payload payload = Payload::text;
    bool retain = false;             // value messages retained at the broker
    int qos = 0;                     // QoS of value messages: 0 or 1
    uint32_t heartbeat_s = 0;        // subscribe mode: republish a value unchanged this long; 0: off
    uint32_t command_max_age_s = 10; // a command that waited for a lost session longer is not written
    int command_qos = 0;             // 1: command subscribers on a persistent QoS 1 session
    // The value topic of every channel without a "topic" of its own (topic_template.h);
    // empty: the built-in tree.
    std::string topic_template;
    // The configuration has a buffer (top-level "buffer"): values of a format that can be
    // replayed are kept on disk while the broker is away.
    bool buffered = false;
};

// Reads the delivery keys of `object` (the top-level document or a port's connection)
// over `out`. A value that does not fit is logged at error naming `where`, the key and the
// value, and the key keeps what `out` held (the default). Never fails.
void read_delivery(const nlohmann::json& object, const std::string& where, Delivery& out);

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
