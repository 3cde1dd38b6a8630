#include "config/opc_config.h"

#include <exception>
#include <new>
#include <utility>

#include <open62541/util.h>
#include <spdlog/spdlog.h>

#include "config/json_read.h"

namespace tarn {

using json_read::find_member;
using json_read::member;
using nlohmann::json;

namespace {

constexpr const char* accepted_port_type = "opc.ua";

// Makes `target` an owned copy of `source`; throws std::bad_alloc when the library cannot.
void copy_node_id(const UA_NodeId& source, UA_NodeId& target) {
    if (UA_NodeId_copy(&source, &target) != UA_STATUSCODE_GOOD) throw std::bad_alloc();
}

// A string node id over every byte of `text` (embedded NULs included), owned by the caller.
UA_NodeId string_node_id(uint16_t ns, const std::string& text) {
    UA_NodeId view = UA_NODEID_NULL;
    view.namespaceIndex = ns;
    view.identifierType = UA_NODEIDTYPE_STRING;
    view.identifier.string.length = text.size();
    view.identifier.string.data =
        reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()));  // read by the copy only
    UA_NodeId owned;
    copy_node_id(view, owned);
    return owned;
}

void read_bool(const json& object, const char* key, bool& field) {
    if (object.contains(key)) field = object[key].get<bool>();
}

}  // namespace

// ---- OpcParam ------------------------------------------------------------------------

OpcParam::OpcParam() : ua_node_id(UA_NODEID_NULL) {}

OpcParam::OpcParam(const OpcParam& other)
    : ParamBase(other),
      node_id(other.node_id),
      read_only(other.read_only),
      enabled(other.enabled),
      ns_index(other.ns_index),
      ua_node_id(UA_NODEID_NULL),
      is_arr_elem(other.is_arr_elem),
      arr_index(other.arr_index),
      arr_node_id(other.arr_node_id) {
    copy_node_id(other.ua_node_id, ua_node_id);
}

OpcParam::OpcParam(OpcParam&& other) noexcept
    : ParamBase(std::move(other)),
      node_id(std::move(other.node_id)),
      read_only(other.read_only),
      enabled(other.enabled),
      ns_index(other.ns_index),
      ua_node_id(std::exchange(other.ua_node_id, UA_NODEID_NULL)),
      is_arr_elem(other.is_arr_elem),
      arr_index(other.arr_index),
      arr_node_id(std::move(other.arr_node_id)) {}

OpcParam& OpcParam::operator=(const OpcParam& other) {
    // Copy first, so a failed copy leaves this object untouched.
    if (this != &other) *this = OpcParam(other);
    return *this;
}

OpcParam& OpcParam::operator=(OpcParam&& other) noexcept {
    if (this == &other) return *this;
    ParamBase::operator=(std::move(other));
    node_id = std::move(other.node_id);
    read_only = other.read_only;
    enabled = other.enabled;
    ns_index = other.ns_index;
    UA_NodeId_clear(&ua_node_id);
    ua_node_id = std::exchange(other.ua_node_id, UA_NODEID_NULL);
    is_arr_elem = other.is_arr_elem;
    arr_index = other.arr_index;
    arr_node_id = std::move(other.arr_node_id);
    return *this;
}

OpcParam::~OpcParam() { UA_NodeId_clear(&ua_node_id); }

bool OpcParam::fill(const json& channel, uint16_t namespace_index) {
    if (!ParamBase::fill(channel)) return false;
    ns_index = namespace_index;
    if (!channel.is_object() || !channel.contains("node_id")) {
        spdlog::error("OpcParam::fill missed mandatory attr node_id");
        return false;
    }
    try {
        node_id = channel["node_id"].get<std::string>();
        read_bool(channel, "read_only", read_only);
        read_bool(channel, "enabled", enabled);
        UA_NodeId fresh = string_node_id(ns_index, node_id);
        UA_NodeId_clear(&ua_node_id);
        ua_node_id = fresh;
        // "Name[n]": element n (from 1) of the array variable "Name". The last character is
        // taken as the closing bracket whatever it is; std::stoi ignores what follows the
        // digits and throws "stoi" when there are none.
        const auto open = node_id.find('[');
        if (open != std::string::npos) {
            const auto last = node_id.size() - 1;
            const std::string number =
                last > open ? node_id.substr(open + 1, last - open - 1) : std::string();
            arr_index = static_cast<int64_t>(std::stoi(number)) - 1;
            arr_node_id = node_id.substr(0, open);
            is_arr_elem = true;
        }
        return true;
    } catch (const std::exception& e) {
        spdlog::error("OpcParam::fill excepiton: {}", e.what());
        return false;
    }
}

void OpcParam::print() const {
    spdlog::debug("\t\tOpcParam node_id: {}, read_only: {}, enabled: {}", node_id, read_only,
                  enabled);
    ParamBase::print();
}

// ---- OpcDevice -----------------------------------------------------------------------

bool OpcDevice::fill(const json& device, const json& parameter_sets) {
    if (!DeviceBase::fill(device, parameter_sets)) return false;
    try {
        read_bool(device, "enabled", enabled);
        json entry;
        if (!find_par_node(parameter_sets, entry)) {
            spdlog::error("OpcDevice::fill not found parameters for cname: {}", cname);
            return false;
        }
        const json* config = entry.is_object() ? find_member(entry, "config") : nullptr;
        const json* channels =
            config != nullptr && config->is_object() ? find_member(*config, "channels") : nullptr;
        if (channels != nullptr) {
            // The device's number is the namespace of all its channels.
            const auto ns = static_cast<uint16_t>(static_cast<uint32_t>(sid));
            json_read::walk_list(*channels, [&](const json& element) {
                OpcParam param;
                if (param.fill(element, ns)) params.push_back(std::move(param));
            });
        }
        return true;
    } catch (const std::exception& e) {
        spdlog::error("OpcDevice::fill excepiton: {}", e.what());
        return false;
    }
}

void OpcDevice::print() const {
    spdlog::debug("\tOpcDevice enabled: {}", enabled);
    DeviceBase::print();
    for (const auto& param : params) param.print();
}

// ---- OpcPort -------------------------------------------------------------------------

bool OpcPort::fill(const json& port) {
    if (!PortBase::fill(port)) return false;
    try {
        read_bool(port, "enabled", enabled);
        const json& parameter_sets = member(port, "parameters");
        json_read::walk_list(member(port, "devices"), [&](const json& element) {
            OpcDevice device;
            if (device.fill(element, parameter_sets)) devices.push_back(std::move(device));
        });
        return true;
    } catch (const std::exception& e) {
        spdlog::error("PortBase::fill excepiton: {}", e.what());
        return false;
    }
}

bool OpcPort::validate() { return PortBase::validate() && !devices.empty(); }

void OpcPort::print() const {
    spdlog::debug("OpcPort enabled: {}", enabled);
    PortBase::print();
    for (const auto& device : devices) device.print();
}

bool OpcPort::findParam(const std::string& cname, const std::string& sid, const std::string& name,
                        OpcParam& out) const {
    unsigned long number = 0;
    try {
        number = std::stoul(sid);
    } catch (const std::exception& e) {
        spdlog::error("OpcPort::findParam: sid convert exception: {}", e.what());
        return false;
    }
    for (const auto& device : devices) {
        // Widened with its sign, so the topic text -1 (or 18446744073709551615) names sid -1,
        // while 4294967303 does not name sid 7.
        if (device.cname != cname ||
            static_cast<uint64_t>(static_cast<int64_t>(device.sid)) != number)
            continue;
        for (const auto& param : device.params) {
            if (param.name == name) {
                out = param;
                return true;
            }
        }
    }
    return false;
}

// ---- OpcConfig -----------------------------------------------------------------------

OpcConfig::OpcConfig(std::shared_ptr<ChangedConfig> run_control, const char* path)
    : ConfigBase(std::move(run_control), path) {}

bool OpcConfig::fill_config(const json& document) {
    if (!ConfigBase::fill_config(document)) return false;
    try {
        const json* list = document.is_object() ? find_member(document, "ports") : nullptr;
        if (list != nullptr && list->is_array()) {
            for (const json& element : *list) {
                if (!element.is_object() || element.empty()) continue;
                const json* connection = find_member(element, "connection");
                if (connection == nullptr) continue;
                const json* type = connection->is_object() ? find_member(*connection, "type")
                                                           : nullptr;
                if (type != nullptr) {
                    const auto text = type->get<std::string>();  // a non-text refuses the file
                    if (text != accepted_port_type) {
                        spdlog::debug("OpcConfig::fill_config: skip port type {}", text);
                        continue;
                    }
                }
                OpcPort port;
                if (port.fill(element)) ports.push_back(std::move(port));
            }
        }
    } catch (const std::exception& e) {
        spdlog::error("OpcConfig::fill_config exception: {}", e.what());
        return false;
    }
    ConfigBase::validate();
    return !ports.empty();
}

bool OpcConfig::validate() {
    ConfigBase::validate();
    return !ports.empty();
}

void OpcConfig::print() const {
    spdlog::debug("OpcConfig print:");
    ConfigBase::print();
    for (const auto& port : ports) port.print();
}

}  // namespace tarn
