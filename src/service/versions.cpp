/*
 * Gathers the service's own version and those of open62541 and libmosquitto, and renders them as
 * one line.
 */
#include "service/versions.h"

#include <fmt/format.h>
#include <mosquitto.h>
#include <open62541/config.h>

#include "core/version.h"

namespace tarn {

Versions versions() {
    int major = 0, minor = 0, revision = 0;
    mosquitto_lib_version(&major, &minor, &revision);  // the library actually loaded
    // The open62541 numbers are macros fixed at build time, while those of libmosquitto were asked
    // for at run time.
    return Versions{service_version,
                    fmt::format("{}.{}.{}", UA_OPEN62541_VER_MAJOR, UA_OPEN62541_VER_MINOR, UA_OPEN62541_VER_PATCH),
                    fmt::format("{}.{}.{}", major, minor, revision)};
}

std::string version_line() {
    const Versions v = versions();
    return fmt::format("uaferry {} (open62541 {}, libmosquitto {})", v.service, v.open62541, v.libmosquitto);
}

}  // namespace tarn
