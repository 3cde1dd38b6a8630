// Security of uaferry-sim: the server's certificate and key (given, kept in a folder,
// or made at start), the trust list for client certificates, the security policies and
// endpoints offered, and the user logins. It fills the security part of a server
// configuration; the Simulator calls it once, before the server is created.
//
// Thread contract: none; everything here runs on the main thread before the server runs.
// Ownership: a Bytes owns one UA_ByteString; ServerIdentity owns its certificate and key.
// configure_security() copies what it needs into the configuration.
#pragma once

#include <string>

#include <open62541/server.h>
#include <open62541/types.h>

#include "options.h"

namespace tarn::sim {

// The application URI the made certificate names and the server announces.
extern const char* const kApplicationUri;

// The name of a status code, for error texts.
std::string status_text(UA_StatusCode rc);

// A UA_ByteString that is always valid (empty or owning its bytes) and freed on every path.
class Bytes {
public:
    Bytes() { UA_ByteString_init(&b); }
    ~Bytes() { UA_ByteString_clear(&b); }
    Bytes(Bytes&& other) noexcept : b(other.b) { UA_ByteString_init(&other.b); }
    Bytes& operator=(Bytes&& other) noexcept {
        if (this != &other) {
            UA_ByteString_clear(&b);
            b = other.b;
            UA_ByteString_init(&other.b);
        }
        return *this;
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    UA_ByteString* get() { return &b; }
    const UA_ByteString& operator*() const { return b; }
    bool empty() const { return b.length == 0; }

private:
    UA_ByteString b;
};

struct ServerIdentity {
    Bytes cert;  // DER
    Bytes key;   // DER
};

// The whole file. False with a message naming the file when it cannot be read or is empty.
bool read_bytes(const std::string& path, Bytes& out, std::string& error);
// Writes `data` to `path` (replacing it); `private_file` makes it readable by the owner only.
bool write_bytes(const std::string& path, const UA_ByteString& data, bool private_file, std::string& error);

// A certificate file's content as DER: DER is taken as it is, PEM (the first block) is
// decoded. False when a PEM block cannot be decoded.
bool certificate_der(const UA_ByteString& file, Bytes& der);

// The server's certificate and key: from --cert/--key, from the --pki folder, or made
// now (and stored in the --pki folder when one is given). Writes --cert-out when set.
bool load_server_identity(const SimOptions& options, ServerIdentity& identity, std::string& error);

// Fills the security part of `config`, which UA_ServerConfig_setBasics_withPort made:
// the certificate checks (every client certificate, or those of --trust-dir), the None
// policy (for discovery at least) and the chosen policies, one endpoint per offered
// mode and policy, and the access control with the users. False with a message.
bool configure_security(UA_ServerConfig& config, const SimOptions& options, const ServerIdentity& identity,
                        std::string& error);

}  // namespace tarn::sim
