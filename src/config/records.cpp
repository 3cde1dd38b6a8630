/*
 * Reads the keys common to ports, devices and channels into their base records. A missing or
 * mistyped optional key mostly leaves the field's default, and exceptions from the JSON library
 * are caught in each fill, logged and turned into false. A device is tied to its channels by class
 * name: DeviceBase::fill stores cname, and the parameter set lookup compares against it, so the
 * fill has to run first. The lookup does not catch, so its callers must.
 */
#include "config/records.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "core/shown.h"

namespace tarn {

using json_read::find_member;
using json_read::member;
using nlohmann::json;

namespace {

// A value of another type is passed over silently, just like an absent key.
void take_string(const json& object, const char* key, std::string& field) {
    const json* value = find_member(object, key);
    if (value != nullptr && value->is_string()) field = value->get<std::string>();
}

// Integers only (signed or unsigned); the low 32 bits are kept, so -1 is 4294967295.
void take_uint32(const json& object, const char* key, uint32_t& field) {
    const json* value = find_member(object, key);
    if (value != nullptr && value->is_number_integer()) field = value->get<uint32_t>();
}

// As take_uint32, but a number above 32 bits is refused with a line and the interval kept:
// 4294967297 must not become 1 s. A negative one keeps its low 32 bits as before.
void read_poll_interval(const json& connection, const std::string& port_name, uint32_t& field) {
    const json* value = find_member(connection, "poll_interval");
    // The parser stores non-negative integers as unsigned, so this test never sees a negative one.
    // 4294967295 still passes; 4294967296 is the first to be refused.
    if (value != nullptr && value->is_number_unsigned() && value->get<uint64_t>() > UINT32_MAX) {
        spdlog::error("PortBase::fill port {}: poll_interval {} is more than {} seconds; using {}", shown(port_name),
                      value->get<uint64_t>(), UINT32_MAX, field);
        return;
    }
    take_uint32(connection, "poll_interval", field);
}

}  // namespace

// Each path that returns false sets skip_reason first. Success does not clear it, so it has a
// meaning only straight after a false. Fields read before the failure stay written.
bool PortBase::fill(const json& port) {
    try {
        const json connection = member(port, "connection");
        if (json_read::is_absent(connection)) {
            skip_reason = "empty connection";
            return false;
        }
        const json* enabled = find_member(connection, "enabled");
        // Only a JSON false disables the port; 0 or "false" in quotes leaves it on.
        if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) {
            spdlog::info("PortBase::fill: skip disabled port");
            skip_reason = "disabled";
            return false;
        }
        take_string(connection, "type", type);
        take_string(connection, "name", name);
        take_uint32(connection, "rto", rto);
        take_uint32(connection, "sto", sto);
        // Has to follow the reading of `name`, which the refusal line prints.
        read_poll_interval(connection, name, poll_interval);
        const json* endpoint = find_member(connection, "tcp");
        // A port without "tcp" still loads, with the endpoint's defaults. One that has the key but
        // cannot be read from it is refused as a whole.
        if (endpoint != nullptr && !json_read::is_absent(*endpoint) && !tcp.fill(*endpoint)) {
            skip_reason = "tcp not usable";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        spdlog::error("PortBase::fill excepiton: {}", e.what());
        skip_reason = e.what();
        return false;
    }
}

void PortBase::print() const {
    spdlog::debug("PortBase name: {}, type: {}, rto: {}, sto: {}, poll_interval: {}", name, type,
                  rto, sto, poll_interval);
    tcp.print();
}

// The parameter sets are not used at this level; they are in the signature so that overriding
// devices can read their channels from them. A mistyped key keeps its default, and only an
// exception gives false.
bool DeviceBase::fill(const json& device, const json& /*parameter_sets*/) {
    try {
        const json& number = member(device, "sid");
        const json& device_name = member(device, "name");
        const json& class_name = member(device, "cname");
        // An integer keeps its low 32 bits, a fraction is truncated; anything else leaves 0.
        if (number.is_number()) sid = json_read::number_as<int32_t>(number);
        if (device_name.is_string()) name = device_name.get<std::string>();
        if (class_name.is_string()) cname = class_name.get<std::string>();
        return true;
    } catch (const std::exception& e) {
        spdlog::error("DeviceBase::fill excepiton: {}", e.what());
        return false;
    }
}

// `entry` is left untouched when no set matches. The copy is deep, so it stays valid after the
// document is gone.
bool DeviceBase::find_par_node(const json& parameter_sets, json& entry) const {
    const json* set = find_par_set(parameter_sets);
    if (set == nullptr) return false;
    entry = *set;
    return true;
}

// The first match in file order wins, so a second set with the same cname is not reached. The
// pointer refers into `parameter_sets` and lasts only as long as that document lives unchanged.
const json* DeviceBase::find_par_set(const json& parameter_sets) const {
    if (!parameter_sets.is_array() || parameter_sets.empty()) {
        spdlog::warn("DeviceBase::find_par_node: parameters node is invalid");
        return nullptr;
    }
    for (const json& set : parameter_sets) {
        // A null entry is stepped over before find_member can throw on it, so a gap in the list
        // does not end the search.
        if (set.is_null()) continue;
        // Throws for an element that is not an object; the caller reports it.
        const json* set_cname = find_member(set, "cname");
        // The type is tested before get_ref, which throws on a mismatch. The reference avoids
        // copying a text for each set compared.
        if (set_cname != nullptr && set_cname->is_string() &&
            set_cname->get_ref<const std::string&>() == cname) {
            spdlog::debug("DeviceBase::find_par_node: found pars for {}", cname);
            return &set;
        }
    }
    return nullptr;
}

void DeviceBase::print() const {
    spdlog::debug("\tDeviceBase name: {}, cname: {}, sid: {}", name, cname, sid);
}

// The name is the one required key: without a text there, the channel is refused. A missing or
// mistyped "value_type" leaves that field empty.
bool ParamBase::fill(const json& channel) {
    try {
        const json& channel_name = member(channel, "name");
        if (!channel_name.is_string()) {
            spdlog::error("ParamBase::fill name is empty");
            return false;
        }
        name = channel_name.get<std::string>();
        const json& type_text = member(channel, "value_type");
        if (type_text.is_string()) value_type = type_text.get<std::string>();
        const json* factor = find_member(channel, "scale");
        if (factor != nullptr && factor->is_number_float()) scale = factor->get<double>();
        return true;
    } catch (const std::exception& e) {
        spdlog::error("ParamBase::fill excepiton: {}", e.what());
        return false;
    }
}

void ParamBase::print() const {
    spdlog::debug("\t\tParamBase name: {} value_type: {}, scale: {}", name, value_type, scale);
}

}  // namespace tarn
