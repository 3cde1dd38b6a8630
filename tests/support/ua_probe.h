// A small synchronous OPC UA client for tests: reads and writes Value attributes of
// string node ids (namespace, id), typed or raw, to check what the service wrote and to
// change values behind its back. connect() opens an anonymous session with security
// None; connect_with() can sign, encrypt and log in with a user name. Beyond single
// values it reads many nodes in one request, creates subscriptions and monitored items
// (to probe a server's operation limits) and lists a server's endpoints. The library
// logs errors only.
//
// Thread contract: a UaProbe is used by one thread at a time (open62541 clients are not
// shared between threads).
// Ownership: UaProbe owns its UA_Client (deleted with the probe or by disconnect());
// a UaValue owns one UA_Variant. Nothing returned borrows from the probe.
//
// Typed calls take T = bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
// int64_t, uint64_t, float, double or std::string, mapped to Boolean, SByte, Byte,
// Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double and String. A typed read
// is empty when the read fails or the value is not of that type and shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <open62541/client.h>
#include <open62541/types.h>

#include "opc/ua_handles.h"

namespace tarn::test {

// What a raw read lands in: a variant freed on every path.
using UaValue = UaVariant;

// How connect_with() opens its session. The defaults are what connect() does.
struct UaSecurity {
    UA_MessageSecurityMode mode = UA_MESSAGESECURITYMODE_NONE;
    std::string policy;    // e.g. "Basic256Sha256" (the part after '#'); empty: any the server offers
    std::string user;      // empty: anonymous
    std::string password;
    // DER files of the server certificates to trust; empty: any server certificate.
    std::vector<std::string> trusted;
    // The client's own certificate and key (DER files, e.g. from make_certificate());
    // empty: one made once per test process.
    std::string cert_file;
    std::string key_file;
};

// One number of a many-node read: the node's status and, for a numeric scalar, its value.
struct UaNumber {
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    std::optional<double> value;
};

// One endpoint a server announces, policies named by the part after '#'.
struct UaEndpoint {
    std::string policy;
    UA_MessageSecurityMode mode = UA_MESSAGESECURITYMODE_INVALID;
    // The user token policies: token type and the token's own security policy ("" when
    // the token takes the channel's).
    std::vector<std::pair<UA_UserTokenType, std::string>> tokens;
};

// Makes a self-signed RSA 2048 certificate for the application `uri` and writes it and
// its key as DER files. False (and a log line) on failure.
bool make_certificate(const std::string& uri, const std::string& cert_path, const std::string& key_path);

// The subject ("C=DE, O=..., CN=...") of a DER certificate file; empty when the file
// cannot be read or is not a certificate.
std::optional<std::string> certificate_subject(const std::string& path);

class UaProbe {
public:
    UaProbe() = default;
    UaProbe(const UaProbe&) = delete;
    UaProbe& operator=(const UaProbe&) = delete;

    // Opens a session to an endpoint such as opc.tcp://127.0.0.1:4840.
    bool connect(const std::string& endpoint);
    // Opens a session as `security` says; the status of the attempt (Good, or e.g.
    // BadUserAccessDenied, BadSecurityChecksFailed). The probe is connected when Good.
    UA_StatusCode connect_with(const std::string& endpoint, const UaSecurity& security);
    // The endpoints a server announces (asked through a None channel, which the server
    // must offer at least for discovery); empty on failure.
    static std::optional<std::vector<UaEndpoint>> endpoints(const std::string& endpoint);
    void disconnect() { client.reset(); }
    bool connected() const { return client != nullptr; }

    // Raw access: the status of the service call; `out` owns what was read.
    UA_StatusCode read(uint16_t ns, const std::string& id, UaValue& out);
    UA_StatusCode read(const UA_NodeId& node, UaValue& out);
    UA_StatusCode read_status(uint16_t ns, const std::string& id);
    UA_StatusCode write(uint16_t ns, const std::string& id, const UA_Variant& value);
    UA_StatusCode write(const UA_NodeId& node, const UA_Variant& value);

    template <typename T>
    std::optional<T> read_scalar(uint16_t ns, const std::string& id);
    template <typename T>
    std::optional<std::vector<T>> read_array(uint16_t ns, const std::string& id);
    template <typename T>
    UA_StatusCode write_scalar(uint16_t ns, const std::string& id, const T& value);
    template <typename T>
    UA_StatusCode write_array(uint16_t ns, const std::string& id, const std::vector<T>& values);

    // DateTime shares its C type with Int64, so it has calls of its own.
    std::optional<UA_DateTime> read_datetime(uint16_t ns, const std::string& id);
    UA_StatusCode write_datetime(uint16_t ns, const std::string& id, UA_DateTime value);

    std::optional<std::vector<int32_t>> read_i32_array(uint16_t ns, const std::string& id) {
        return read_array<int32_t>(ns, id);
    }

    // Reads the Value of every node in one Read request: the service result, and when it
    // is Good one entry per node in `values`.
    UA_StatusCode read_many(const std::vector<UA_NodeId>& nodes, std::vector<UaNumber>& values);

    // Creates a subscription (publishing interval 100 ms); its id, or 0 on failure.
    uint32_t create_subscription();
    // Creates data change monitored items for the Value of `nodes` in one call: the
    // service result, and when it is Good the status of each item in `results`.
    UA_StatusCode monitor(uint32_t subscription, const std::vector<UA_NodeId>& nodes,
                          std::vector<UA_StatusCode>& results);

private:
    // Reads into `out`; true when Good and the value has `type` and the wanted shape.
    bool read_as(uint16_t ns, const std::string& id, const UA_DataType* type, bool array, UaValue& out);

    UaClientPtr client;
};

}  // namespace tarn::test
