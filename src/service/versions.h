// What the service runs with: its own version and those of the libraries that speak OPC UA
// and MQTT for it, as one line ("uaferry 0.3.0 (open62541 1.4.11, libmosquitto 2.0.11)").
#pragma once

#include <string>

namespace tarn {

struct Versions {
    std::string service;       // "0.3.0"
    std::string open62541;     // "1.4.11"
    std::string libmosquitto;  // "2.0.11", the library actually loaded
};

Versions versions();
std::string version_line();

}  // namespace tarn
