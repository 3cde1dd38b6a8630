// Settings of the service's Sparkplug B edge node (top-level "sparkplug"): its group and
// node ids, the primary host it waits for, and where it keeps its birth/death sequence
// number. And the node's layout over the ports that deliver "sparkplug": every device a
// Sparkplug device with the id "{cname}_{sid}", every channel a metric with an alias unique
// across the node and the datatype its value_type names. Plain values; read-only once the
// configuration is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarn {

class OpcPort;
class OpcDevice;
class OpcParam;

struct SparkplugConfig {
    bool enabled = false;  // the "sparkplug" object is present
    std::string group;
    std::string edge_node;     // "edge_node", else the file's "instance"
    std::string primary_host;  // empty: births go out as soon as the broker takes the node
    std::string state_dir = "/var/lib/uaferry";
};

// Reads the top-level "sparkplug" of `document`; `instance` is the file's instance name.
// False, with a line naming the key, when the object is there but cannot be followed (not
// an object, a missing or bad id): such a file is refused like one that does not parse.
bool read_sparkplug(const nlohmann::json& document, const std::string& instance, SparkplugConfig& out);

// Why `id` cannot be a Sparkplug id (group, node, device, host), or empty when it can: it
// must be non-empty UTF-8 without "+", "/" and "#".
std::string sparkplug_id_problem(const std::string& id);

// Sparkplug's DataType numbers (the payload's datatype field) the service uses.
namespace spdt {
constexpr uint32_t Unknown = 0, Int8 = 1, Int16 = 2, Int32 = 3, Int64 = 4, UInt8 = 5, UInt16 = 6, UInt32 = 7,
                   UInt64 = 8, Float = 9, Double = 10, Boolean = 11, String = 12, DateTime = 13, UUID = 15,
                   Bytes = 17, Int8Array = 22, Int16Array = 23, Int32Array = 24, Int64Array = 25, UInt8Array = 26,
                   UInt16Array = 27, UInt32Array = 28, UInt64Array = 29, FloatArray = 30, DoubleArray = 31,
                   BooleanArray = 32, StringArray = 33, DateTimeArray = 34;
}
// The DataType's name ("Int16", "DoubleArray"), "Unknown" for a number without one.
const char* sparkplug_datatype_name(uint32_t datatype);
// The DataType a channel's value_type announces (BOOL Boolean, INT8 Int8, ... STRING String);
// Unknown for a value_type without one: the first value read tells.
uint32_t sparkplug_datatype_of(const std::string& value_type);

struct SparkplugMetricEntry {
    const OpcParam* param;
    uint64_t alias;
    uint32_t datatype;  // from the value_type; Unknown: from the value
};

struct SparkplugDevice {
    std::string id;       // "{cname}_{sid}", as in the device part of its value topics
    size_t port_index;    // into the configuration's ports
    const OpcDevice* device;
    std::vector<SparkplugMetricEntry> metrics;
};

// Every device of the ports that deliver "sparkplug", in file order, with its metrics;
// aliases count from 1 in the same order (the node's own metrics go without). Borrows
// from `ports`, which must outlive the result.
std::vector<SparkplugDevice> sparkplug_layout(const std::vector<OpcPort>& ports);

// The Sparkplug topic of a message: "spBv1.0/{group}/{type}/{edge_node}" and, for a
// device, "/{device}".
std::string sparkplug_topic(const SparkplugConfig& config, const char* type, const std::string& device = {});

}  // namespace tarn
