#include "service/versions.h"

#include <fmt/format.h>
#include <mosquitto.h>
#include <open62541/config.h>

#include "core/version.h"

namespace tarn {

std::string version_line() {
    int major = 0, minor = 0, revision = 0;
    mosquitto_lib_version(&major, &minor, &revision);  // the library actually loaded
    return fmt::format("uaferry {} (open62541 {}.{}.{}, libmosquitto {}.{}.{})", service_version,
                       UA_OPEN62541_VER_MAJOR, UA_OPEN62541_VER_MINOR, UA_OPEN62541_VER_PATCH, major, minor,
                       revision);
}

}  // namespace tarn
