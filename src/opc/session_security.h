// OPC UA security of one connection attempt: the service's own certificate and the
// trusted server certificates (see pki.h), the endpoint chosen from the server's
// GetEndpoints answer to match the port's mode and policy, and the login.
//
// Rules it keeps: a server certificate that is not in the trusted folder is refused (and
// written to the rejected folder for the operator), unless the port sets trust_all, which
// is logged at every connect; a password is only ever sent encrypted (by the channel, or
// by a user token policy of the server's that encrypts it) unless the port sets
// allow_plain_password; the password itself is never logged.
//
// Thread contract: plain functions used by one port worker's thread for its own client.
#pragma once

#include <string>

#include <open62541/client.h>

#include "config/opc_config.h"

namespace tarn {

// Prepares `config` (of a client that has not connected yet) for the port's security
// settings; `chosen` says which endpoint and login it took ("mode SignAndEncrypt, policy
// Basic256Sha256, user name login"). False, with the reason logged, when no session should
// be tried this time.
bool prepare_security(UA_ClientConfig& config, const OpcPort& port, const std::string& endpoint_url,
                      const std::string& pki_dir, std::string& chosen);

// After a refused session: a line that says what the operator can do about `status`
// (a refused login, a refused certificate); nothing for other codes.
void explain_refusal(const OpcPort& port, UA_StatusCode status);

}  // namespace tarn
