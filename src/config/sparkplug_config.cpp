/*
 * Turns the "sparkplug" section into checked settings, and the configured ports into the devices,
 * metrics, aliases and topics of one edge node. Reading checks each id it finds with the same rule
 * that is offered to other callers, because the ids go into topics unescaped. The layout is a
 * separate step over already loaded ports; it takes each metric's datatype from the channel's
 * value_type and keeps pointers into those ports. Apart from constant tables, nothing is shared
 * between calls.
 */
#include "config/sparkplug_config.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "config/opc_config.h"
#include "core/shown.h"

namespace tarn {

namespace {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop below could read
        // past it: a lone 0xC3 gives 0 + 1 >= 1.
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by the number of continuation bytes: the smallest code point that needs that
        // length. The bytes C0 AF decode to 0x2F, below 0x80, so this overlong "/" is refused.
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The position is the datatype number, so the order must match the spdt constants: entry 22 is
// "Int8Array". Names without a constant, such as "Text" at 14, still hold their place.
const char* const kDatatypeNames[] = {
    "Unknown",    "Int8",        "Int16",       "Int32",       "Int64",        "UInt8",       "UInt16",
    "UInt32",     "UInt64",      "Float",       "Double",      "Boolean",      "String",      "DateTime",
    "Text",       "UUID",        "DataSet",     "Bytes",       "File",         "Template",    "PropertySet",
    "PropertySetList", "Int8Array", "Int16Array", "Int32Array", "Int64Array", "UInt8Array", "UInt16Array",
    "UInt32Array", "UInt64Array", "FloatArray", "DoubleArray", "BooleanArray", "StringArray", "DateTimeArray"};

}  // namespace

// The result is a phrase that read_sparkplug puts after the key and the value in its error line.
std::string sparkplug_id_problem(const std::string& id) {
    if (id.empty()) return "is empty";
    if (id.find_first_of("+/#") != std::string::npos) return "holds \"+\", \"/\" or \"#\"";
    if (!is_utf8(id)) return "is not UTF-8";
    return {};
}

// An absent or null section succeeds and leaves `out` untouched. After a refusal, `out` may
// already hold some of the new ids, but `enabled` is not set by this call.
bool read_sparkplug(const nlohmann::json& document, const std::string& instance, SparkplugConfig& out) {
    if (!document.is_object()) return true;
    const auto* section = json_read::find_member(document, "sparkplug");
    if (section == nullptr || section->is_null()) return true;
    if (!section->is_object()) {
        spdlog::error("OpcConfig: sparkplug {} is not an object", shown(section->dump()));
        return false;
    }
    // A present key must be a usable id; `fallback` stands in for an absent one.
    const auto id = [&](const char* key, std::string& field, const std::string& fallback, bool needed) {
        const auto* value = json_read::find_member(*section, key);
        if (value == nullptr || value->is_null()) {
            field = fallback;
            if (!needed || !field.empty()) return true;
            spdlog::error("OpcConfig: sparkplug {} is missing{}", key,
                          std::string(key) == "edge_node" ? " (and the file has no \"instance\" to stand for it)"
                                                          : "");
            return false;
        }
        const std::string text = value->is_string() ? value->get<std::string>() : std::string();
        const std::string why = value->is_string() ? sparkplug_id_problem(text) : "is not a text";
        if (!why.empty()) {
            spdlog::error("OpcConfig: sparkplug {} {} {}: a Sparkplug id is UTF-8 without \"+\", \"/\" and \"#\"",
                          key, shown(value->dump()), why);
            return false;
        }
        field = text;
        return true;
    };
    // The first failing id ends the chain, so a file with several bad ids gets one error line.
    // Only primary_host may stay empty.
    if (!id("group", out.group, {}, true) || !id("edge_node", out.edge_node, instance, true) ||
        !id("primary_host", out.primary_host, {}, false)) {
        return false;
    }
    if (const auto* dir = json_read::find_member(*section, "state_dir")) {
        if (!dir->is_string() || dir->get<std::string>().empty()) {
            spdlog::error("OpcConfig: sparkplug state_dir {} is not a folder name", shown(dir->dump()));
            return false;
        }
        out.state_dir = dir->get<std::string>();
    }
    // Set last, once every key has been accepted.
    out.enabled = true;
    return true;
}

// The bound comes from the table itself: 34 gives "DateTimeArray", 35 falls back to "Unknown".
const char* sparkplug_datatype_name(uint32_t datatype) {
    return datatype < sizeof(kDatatypeNames) / sizeof(kDatatypeNames[0]) ? kDatatypeNames[datatype] : "Unknown";
}

// The match is exact and case-sensitive, so "int16" gives Unknown. STRUCT is announced as String,
// like STRING.
uint32_t sparkplug_datatype_of(const std::string& value_type) {
    static const std::pair<const char*, uint32_t> kinds[] = {
        {"BOOL", spdt::Boolean}, {"INT8", spdt::Int8},     {"INT16", spdt::Int16},   {"INT32", spdt::Int32},
        {"INT64", spdt::Int64},  {"UINT8", spdt::UInt8},   {"UINT16", spdt::UInt16}, {"UINT32", spdt::UInt32},
        {"UINT64", spdt::UInt64}, {"FLOAT", spdt::Float},  {"DOUBLE", spdt::Double}, {"STRING", spdt::String},
        {"STRUCT", spdt::String}};
    for (const auto& [name, datatype] : kinds) {
        if (value_type == name) return datatype;
    }
    return spdt::Unknown;
}

// The alias counter runs on across devices and ports: devices with two and three channels get 1 to
// 2 and 3 to 5. Ports not served through the edge node use no aliases but still count in
// port_index. Adding or removing ports, devices or channels afterwards can leave the stored
// pointers dangling.
std::vector<SparkplugDevice> sparkplug_layout(const std::vector<OpcPort>& ports) {
    std::vector<SparkplugDevice> devices;
    uint64_t alias = 1;
    for (size_t p = 0; p < ports.size(); ++p) {
        if (!through_edge_node(ports[p].delivery.payload)) continue;
        for (const OpcDevice& device : ports[p].devices) {
            SparkplugDevice d{device.cname + "_" + std::to_string(device.sid), p, &device, {}};
            for (const OpcParam& param : device.params) {
                d.metrics.push_back(SparkplugMetricEntry{&param, alias++, sparkplug_datatype_of(param.value_type)});
            }
            devices.push_back(std::move(d));
        }
    }
    return devices;
}

// An empty `device` gives the node's own topic. With group "g", type "DDATA", node "n" and device
// "pump_3" the result is "spBv1.0/g/DDATA/n/pump_3".
std::string sparkplug_topic(const SparkplugConfig& config, const char* type, const std::string& device) {
    std::string topic = "spBv1.0/" + config.group + "/" + type + "/" + config.edge_node;
    if (!device.empty()) topic += "/" + device;
    return topic;
}

}  // namespace tarn
