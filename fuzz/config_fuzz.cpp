// Fuzz harness: any bytes as the configuration file.
//
// The bytes go the way the service reads its file: parse_configuration (strict, with the
// depth limit; what ConfigBase::load_json calls), then OpcConfig::fill_config and
// validate with std::exception caught as ConfigBase::read catches it, then print as the
// supervisor does once the file was accepted. On an accepted model every channel must be
// found again by the command lookup, and copies and moves of a channel must own equal node
// ids; a few lookups with parts cut from the input run as well.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <open62541/types.h>

#include "config/node_text.h"
#include "config/opc_config.h"
#include "fuzz_support.h"

namespace {

using tarn::OpcConfig;
using tarn::OpcDevice;
using tarn::OpcParam;
using tarn::OpcPort;

std::string string_identifier(const UA_NodeId& id) {
    const UA_String& s = id.identifier.string;
    if (s.length == 0) return {};
    return std::string(reinterpret_cast<const char*>(s.data), s.length);
}

// What OpcParam::fill promises about a "node" channel: the text parses again to the same
// node, in the channel's namespace (sid unless the text gives one), URI channels at 0.
void check_full_node(const OpcParam& param) {
    tarn::NodeText parsed;
    std::string error;
    FUZZ_CHECK(tarn::parse_node_text(param.node_id, parsed, error));
    FUZZ_CHECK(parsed.is_elem == param.is_arr_elem);
    const UA_NodeId& node = param.is_arr_elem ? param.arr_ua_node_id.get() : param.ua_node_id.get();
    FUZZ_CHECK(node.namespaceIndex == (param.ns_uri.empty() ? param.ns_index : 0));
    parsed.id.namespaceIndex = node.namespaceIndex;
    FUZZ_CHECK(UA_NodeId_equal(&parsed.id, &node));
    OpcParam copy(param);
    FUZZ_CHECK(UA_NodeId_equal(&copy.arr_ua_node_id, &param.arr_ua_node_id));
}

// What OpcParam::fill promises about the ids it derives from "node_id".
void check_param(const OpcParam& param, const OpcDevice& device) {
    if (param.full_node) {
        check_full_node(param);
        return;
    }
    FUZZ_CHECK(param.ns_index == static_cast<uint16_t>(static_cast<uint32_t>(device.sid)));
    FUZZ_CHECK(param.ua_node_id.identifierType == UA_NODEIDTYPE_STRING);
    FUZZ_CHECK(param.ua_node_id.namespaceIndex == param.ns_index);
    FUZZ_CHECK(string_identifier(param.ua_node_id) == param.node_id);
    const auto open = param.node_id.find('[');
    FUZZ_CHECK(param.is_arr_elem == (open != std::string::npos));
    if (param.is_arr_elem) FUZZ_CHECK(param.arr_node_id == param.node_id.substr(0, open));

    OpcParam copy(param);
    FUZZ_CHECK(UA_NodeId_equal(&copy.ua_node_id, &param.ua_node_id));
    if (param.ua_node_id.identifier.string.length > 0)
        FUZZ_CHECK(copy.ua_node_id.identifier.string.data != param.ua_node_id.identifier.string.data);
    OpcParam moved(std::move(copy));
    FUZZ_CHECK(UA_NodeId_equal(&moved.ua_node_id, &param.ua_node_id));
    OpcParam assigned;
    assigned = moved;
    assigned = std::move(moved);
    FUZZ_CHECK(UA_NodeId_equal(&assigned.ua_node_id, &param.ua_node_id));
}

// Pieces of the input between '/' bytes: the last three serve as cname, sid and name.
std::vector<std::string> last_pieces(const std::string& text) {
    std::vector<std::string> pieces(3);
    size_t end = text.size();
    for (int i = 2; i >= 0; --i) {
        const size_t slash = end == 0 ? std::string::npos : text.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        pieces[i] = text.substr(begin, end - begin);
        if (slash == std::string::npos) break;
        end = slash;
    }
    return pieces;
}

void check_lookups(const OpcConfig& config, const std::string& text) {
    const auto parts = last_pieces(text);
    OpcParam found;
    for (const OpcPort& port : config.ports) {
        port.findParam(parts[0], parts[1], parts[2], found);
        for (const OpcDevice& device : port.devices) {
            const std::string sid = std::to_string(device.sid);
            port.findParam(device.cname, parts[1], parts[2], found);
            for (const OpcParam& param : device.params) {
                check_param(param, device);
                // The device itself has the channel, so the lookup cannot miss it.
                FUZZ_CHECK(port.findParam(device.cname, sid, param.name, found));
                FUZZ_CHECK(found.name == param.name);
            }
            if (!device.params.empty()) port.findParam(device.cname, sid, parts[2], found);
        }
    }
    // Whole ports are copied when the workers start.
    const std::vector<OpcPort> copies = config.ports;
    FUZZ_CHECK(copies.size() == config.ports.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    tarn::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json document;
    try {
        document = tarn::parse_configuration(text);
    } catch (const std::exception&) {
        return 0;  // the service logs the parser's error and does not start
    }

    // No run control: nothing here waits for the file or a stop request.
    OpcConfig config(nullptr, "uaferry.json");
    bool accepted = false;
    try {
        accepted = config.fill_config(document) && config.validate();
    } catch (const std::exception&) {
        accepted = false;
    }
    if (!accepted) return 0;
    FUZZ_CHECK(!config.ports.empty());
    FUZZ_CHECK(config.is_loaded());
    config.print();
    check_lookups(config, text);
    return 0;
}
