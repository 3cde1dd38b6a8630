// Log and broker settings records and their readers (the "log" and "mqtt" sections and
// a port's "tcp" object). Plain value types; read-only once the configuration is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarn {

struct ConfigLog {
    bool is_debug = false;
    uint64_t max_size = 5;   // MiB
    uint64_t max_files = 10;

    // Reads the top-level document's "log" member. Always true; a faulty key is logged
    // and it and the keys after it keep their values.
    bool fill(const nlohmann::json& document);
    void print() const;
};

// Another address of the same service: a broker of a cluster, a redundant server.
struct Endpoint {
    std::string url;
    uint32_t port = 0;
};

struct ConfigTcp {
    std::string url;
    uint32_t port = 0;  // 0 until a "tcp" object sets it
    std::string login;
    std::string password;  // from "password", or read from "password_file" / "password_env"
    // A port's servers of the same address space beside url/port ("alternates"), and
    // whether the one with the highest ServiceLevel is preferred ("prefer":
    // "service_level"). Not used for the broker.
    std::vector<Endpoint> alternates;
    bool prefer_service_level = false;

    // Reads a "tcp" object; false (with an error line) when it is not acceptable.
    bool fill(const nlohmann::json& tcp);
    // Logs the endpoint; the password shows as "***" (nothing when empty).
    void print() const;
};

// TLS to the broker ("tls" in "mqtt"); `enabled` once the key is present.
struct TlsConfig {
    bool enabled = false;
    std::string ca_file;    // CA certificates (PEM) to verify the broker with
    std::string ca_path;    // a folder of hashed CA certificates
    std::string cert_file;  // client certificate (PEM), with key_file
    std::string key_file;
    bool insecure = false;  // true: do not check the broker's name against its certificate
    std::string version;    // e.g. "tlsv1.3"; empty: the library's default
};

// The MQTT protocol version every client of the service speaks ("version" in "mqtt").
enum class MqttVersion { v311, v5 };

// "3.1.1" or "5".
const char* mqtt_version_name(MqttVersion version);

// Broker settings; filled by ConfigBase::fill_mqtt, which follows its own rules.
struct MqttConfig : ConfigTcp {
    TlsConfig tls;
    MqttVersion version = MqttVersion::v311;
    // "failover": brokers tried in turn after url/port when a connection fails or is lost
    // (the same login, TLS and client id for all).
    std::vector<Endpoint> failover;

    void print() const;
};

// Reads a list of {"url", "port"} objects (`key` names it in the lines): an entry without a
// text url or with a port outside 1 to 65535 is logged at error naming `key` and dropped.
std::vector<Endpoint> read_endpoints(const nlohmann::json& list, const std::string& key);

// Reads the secret of an object holding "password", "password_file" or "password_env"
// (the first of the two last ones present wins over "password"): a file's content without
// its trailing line break, or an environment variable's value. False, with `error`
// saying which source failed (never what it holds), when the file cannot be read or the
// variable is not set. `found` tells whether any of the three keys was present.
bool read_password(const nlohmann::json& object, std::string& password, bool& found, std::string& error);

// The longest broker host name the MQTT publisher can use: it keeps the host in a buffer of
// 128 bytes with its terminating NUL.
inline constexpr size_t broker_host_max = 127;

// The line that says why `url` cannot be a broker's host ("mqtt url ... is not a host name
// or address ..."): empty, longer than broker_host_max, or holding anything but letters,
// digits, ".", "-" and "_" (a scheme, a port, a path, a blank). Empty when it can be one.
std::string broker_url_problem(const std::string& url);

// Why `url` cannot name a port's OPC UA server, to follow the key and the url in a line
// ("holds a port; ..."): the form is "opc.tcp://host" with a host of letters, digits, ".",
// "-" and "_", since the port number is appended to it. Empty when it can.
std::string opc_url_problem(const std::string& url);

// The "port" number of an endpoint object: the library's arithmetic conversion, which must
// land in 1..65535; otherwise throws std::out_of_range naming the key and the value.
uint32_t read_tcp_port(const nlohmann::json& value);

}  // namespace tarn
