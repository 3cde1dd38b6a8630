// The configuration every OPC UA client here starts from: the library's defaults, with the
// library's diagnostics going to the logger the caller names (the service's log unless
// said otherwise). The service's session, its endpoint query, the benchmarks and the
// tests' probe all make their clients this way, then change what they need.
//
// Thread contract: none of its own; used by the thread that makes the client.
// Ownership: a UaClientConfig owns the configuration (and the logger put into it) until
// make_client() hands both to the client; a configuration no client took is freed with
// the object. Copying and moving are deleted.
#pragma once

#include <open62541/client.h>
#include <open62541/plugin/log.h>

#include "opc/ua_handles.h"

namespace tarn {

class UaClientConfig {
public:
    // The library's defaults with `logger` (nullptr: the service's log, see ua_log.h) set
    // before them, so the library makes no logger of its own.
    explicit UaClientConfig(UA_Logger* logger = nullptr);
    ~UaClientConfig();
    UaClientConfig(const UaClientConfig&) = delete;
    UaClientConfig& operator=(const UaClientConfig&) = delete;

    UA_ClientConfig& get() { return config; }
    UA_ClientConfig* operator->() { return &config; }

    // A client that takes the configuration over; empty when the library cannot make one
    // (the configuration is then freed with this object). Call it once.
    UaClientPtr make_client();

private:
    UA_ClientConfig config;
    bool taken = false;
};

}  // namespace tarn
