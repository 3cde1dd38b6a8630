// The OPC UA methods a device's class offers to MQTT: a parameter set's
//   "config": {"methods": [{"name": "reset", "object": "Pump.Obj", "method": "Pump.Obj.Reset"}]}
// Node ids are written as a channel's: a string id in the device's namespace (its sid), or
// the full notation of config/node_text.h ("ns=3;i=5001", "s=Pump.Obj"; not "nsu=" and
// not an element "[k]"). Every device of the class gets its own copy, like its channels.
//
// A method is called by a message on its call topic: the device's value topic template
// with "methods/{name}" in place of "controls/{name}" (or "{name}" when the template has
// no "controls/"), by default "/devices/{cname}_{sid}/methods/{name}".
//
// Thread contract: read while the configuration is loaded; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/ua_node_id.h"

namespace tarn {

class OpcPort;

struct OpcMethod {
    std::string name;
    std::string object_text;  // as written in the file
    std::string method_text;
    UaNodeId object;
    UaNodeId method;
    std::string topic;  // the call topic, set once the port is read
};

// The methods of `config`'s "methods" list (an array, an object's members or one value)
// in namespace `ns`; an entry that is not usable is dropped with an error line naming
// `device` and why.
void read_methods(const nlohmann::json& config, uint16_t ns, const std::string& device, std::vector<OpcMethod>& out);

// The call topic template made of the value topic template `value_template`.
std::string method_template(const std::string& value_template);

// Sets the call topic of every method of `port`; a method whose topic cannot be made is
// dropped with an error line.
void expand_method_topics(OpcPort& port);

}  // namespace tarn
