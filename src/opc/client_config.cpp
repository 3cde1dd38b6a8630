#include "opc/client_config.h"

#include <cstring>

#include <open62541/client_config_default.h>

#include "opc/ua_log.h"

namespace tarn {

UaClientConfig::UaClientConfig(UA_Logger* logger) {
    std::memset(&config, 0, sizeof(config));
    config.logging = logger != nullptr ? logger : library_logger();
    UA_ClientConfig_setDefault(&config);
}

UaClientConfig::~UaClientConfig() {
    if (!taken) UA_ClientConfig_clear(&config);
}

UaClientPtr UaClientConfig::make_client() {
    if (taken) return nullptr;  // a second client would share the first one's allocations
    UaClientPtr client(UA_Client_newWithConfig(&config));
    // The client holds the configuration's allocations from here on; only a configuration
    // that stayed here is freed here.
    if (client) taken = true;
    return client;
}

}  // namespace tarn
