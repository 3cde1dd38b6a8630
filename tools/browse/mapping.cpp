#include "mapping.h"

#include <cctype>
#include <set>

#include <open62541/types.h>

#include "config/node_text.h"
#include "opc/node_survey.h"

namespace tarn::browse {

using nlohmann::json;

std::string topic_safe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if (ch == '/' || ch == '+' || ch == '#' || ch == ' ' || ch < 0x20 || ch == 0x7f) {
            out += '_';
        } else {
            out += static_cast<char>(std::tolower(ch));
        }
    }
    return out.empty() ? "_" : out;
}

std::string topic_level(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if (ch == '/' || ch == '+' || ch == '#' || ch < 0x20 || ch == 0x7f) {
            out += '_';
        } else {
            out += static_cast<char>(ch);
            if (ch == '{') out += '{';
        }
    }
    return out.empty() ? "_" : out;
}

namespace {

// A device's name when it fills a topic's {device}: the browse path with the characters a
// topic cannot hold as "_" ("/" stays: it separates the path's levels).
std::string device_label(const std::string& path) {
    std::string out = path;
    for (char& ch : out) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '+' || ch == '#' || byte < 0x20 || byte == 0x7f) ch = '_';
    }
    return out;
}

// `base`, or base_2, base_3, ... whichever `taken` does not hold yet; taken afterwards.
std::string unique_in(std::set<std::string>& taken, const std::string& base) {
    std::string name = base;
    for (int n = 2; !taken.insert(name).second; ++n) name = base + "_" + std::to_string(n);
    return name;
}

struct Device {
    std::string key;          // parent node and namespace
    std::string name;         // the object's browse path (or its name at the root)
    std::string object_name;  // the object's browse name
    uint16_t ns = 0;
    json channels = json::array();
    std::set<std::string> names;
    std::set<std::string> levels;  // topic levels of its channels
    std::string topic_base;        // the template before the level; empty: no topics
    json methods = json::array();
    std::set<std::string> method_names;
};

// A node id as a method entry writes it: a string id of namespace `ns` as it stands (unless
// it reads as the notation), any other id in the notation, with "ns=" when not in `ns`.
std::string method_node_text(const UA_NodeId& id, uint16_t ns) {
    if (id.namespaceIndex != ns) return node_id_text(id);
    const std::string text = identifier_text(id);
    if (id.identifierType != UA_NODEIDTYPE_STRING) return text;
    const std::string plain = text.substr(2);
    for (const char* head : {"ns=", "nsu=", "i=", "s=", "g=", "b="}) {
        if (plain.rfind(head, 0) == 0) return text;
    }
    return plain;
}

// A variable's channels; false with the reason when it has none.
bool channels_of(const FoundVariable& v, long array_max, Device& device, std::string& reason) {
    if (v.status != UA_STATUSCODE_GOOD) {
        reason = std::string("attributes cannot be read (") + UA_StatusCode_name(v.status) + ")";
        return false;
    }
    if ((v.access & UA_ACCESSLEVELMASK_READ) == 0) {
        reason = "not readable (AccessLevel without CurrentRead)";
        return false;
    }
    std::string value_type = value_type_for(v.builtin);
    // A server's own structure (or union) comes down to an ExtensionObject: read as JSON.
    const bool structure = value_type.empty() && v.builtin == UA_TYPES_EXTENSIONOBJECT;
    if (structure) value_type = "STRUCT";
    if (value_type.empty()) {
        reason = "type " + v.type_name + " has no value type";
        return false;
    }
    long elements = 0;  // 0: a scalar
    if (structure && (v.value_rank == 1 || (v.value_rank > 0 && v.dimensions.size() == 1))) {
        // An array of structures is one channel: its elements are not written one by one.
    } else if (v.value_rank == 1 || (v.value_rank > 0 && v.dimensions.size() == 1)) {
        const long length = v.dimensions.size() == 1 ? static_cast<long>(v.dimensions[0]) : 0;
        if (length == 0) {
            reason = "array of unknown length";
            return false;
        }
        if (length > array_max) {
            reason = "array of " + std::to_string(length) + " elements (more than --array-max " + std::to_string(array_max) + ")";
            return false;
        }
        elements = length;
    } else if (v.value_rank != -1) {
        reason = "ValueRank " + std::to_string(v.value_rank) + " (not a scalar or a one-dimensional array)";
        return false;
    }
    // How the channel names its node: node_id for a string identifier the loader reads as
    // it stands, node otherwise; no namespace part either way (the device's sid).
    std::string key = "node";
    std::string text = identifier_text(v.node);
    if (v.node.identifierType == UA_NODEIDTYPE_STRING) {
        const std::string id = text.substr(2);
        if (id.find('[') == std::string::npos) {
            key = "node_id";
            text = id;
        } else if (!id.empty() && id.back() == ']') {
            reason = "string identifier ending in \"]\" (read as an element number)";
            return false;
        }
    }
    const bool read_only = (v.access & UA_ACCESSLEVELMASK_WRITE) == 0;
    const std::string base = topic_safe(v.name);
    const std::string level = topic_level(v.name);
    for (long k = elements == 0 ? 0 : 1; k <= elements; ++k) {
        const std::string element = elements == 0 ? std::string() : "[" + std::to_string(k) + "]";
        json channel = {{"name", unique_in(device.names, base + element)},
                        {"value_type", value_type},
                        {key, text + element},
                        {"read_only", read_only}};
        if (!device.topic_base.empty()) channel["topic"] = device.topic_base + unique_in(device.levels, level + element);
        device.channels.push_back(std::move(channel));
    }
    return true;
}

}  // namespace

Mapping map_variables(const std::vector<FoundVariable>& variables, long array_max, const std::string& topic_prefix,
                      const std::vector<FoundMethod>& methods) {
    Mapping out;
    std::vector<Device> devices;
    std::map<std::string, size_t> by_key;
    // The device of the nodes held by `parent` in namespace `ns`.
    const auto device_of = [&](const UA_NodeId& parent, const std::string& parent_name, const std::string& parent_path,
                               uint16_t ns) -> Device& {
        const std::string key = node_id_text(parent) + "|" + std::to_string(ns);
        auto [it, fresh] = by_key.emplace(key, devices.size());
        if (fresh) {
            Device d;
            d.key = key;
            d.name = parent_path.empty() ? parent_name : parent_path;
            d.object_name = parent_name;
            d.ns = ns;
            if (!topic_prefix.empty()) {
                d.name = device_label(d.name);
                std::string prefix;
                for (const char ch : topic_prefix) prefix += ch == '{' ? std::string("{{") : std::string(1, ch);
                d.topic_base = prefix + (parent_path.empty() ? "/" : "/{device}/");
            }
            devices.push_back(std::move(d));
        }
        return devices[it->second];
    };
    for (const auto& v : variables) {
        Device& device = device_of(v.parent, v.parent_name, v.parent_path, v.node.namespaceIndex);
        std::string reason;
        if (!channels_of(v, array_max, device, reason)) out.left_out.push_back({v.path, reason});
    }
    for (const auto& m : methods) {
        Device& device = device_of(m.parent, m.parent_name, m.parent_path, m.node.namespaceIndex);
        device.methods.push_back({{"name", unique_in(device.method_names, topic_safe(m.name))},
                                  {"object", method_node_text(m.parent, device.ns)},
                                  {"method", method_node_text(m.node, device.ns)}});
    }
    // Parameter sets: one per distinct channel list, shared by devices of other namespaces.
    struct Set {
        std::string cname;
        std::set<uint16_t> namespaces;
    };
    std::map<std::string, std::vector<size_t>> sets_by_channels;  // channel list -> sets
    std::vector<Set> sets;
    std::set<std::string> cnames;
    std::set<std::string> device_names;
    for (auto& d : devices) {
        if (d.channels.empty() && d.methods.empty()) continue;
        const std::string signature = d.channels.dump() + d.methods.dump();
        size_t chosen = SIZE_MAX;
        for (size_t s : sets_by_channels[signature]) {
            if (sets[s].namespaces.count(d.ns) == 0) {
                chosen = s;
                break;
            }
        }
        if (chosen == SIZE_MAX) {
            chosen = sets.size();
            sets.push_back(Set{unique_in(cnames, topic_safe(d.object_name)), {}});
            sets_by_channels[signature].push_back(chosen);
            json config = {{"channels", d.channels}};
            if (!d.methods.empty()) config["methods"] = d.methods;
            out.parameters.push_back({{"cname", sets[chosen].cname}, {"config", config}});
        }
        sets[chosen].namespaces.insert(d.ns);
        out.channels += d.channels.size();
        const std::string label = d.name + (device_names.count(d.name) ? " (ns " + std::to_string(d.ns) + ")" : "");
        device_names.insert(label);
        out.devices.push_back({{"sid", d.ns}, {"name", label}, {"cname", sets[chosen].cname}});
    }
    return out;
}

}  // namespace tarn::browse
