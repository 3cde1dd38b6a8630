/*
 * Reads the callable methods of a device and later gives each one its call topic. The two steps
 * are separate: read_methods checks the names and node ids and leaves the topic empty, and
 * expand_method_topics fills it in once the port's template and its devices' names are known. In
 * both steps an unusable method is logged and left out while the others remain.
 */
#include "config/method_config.h"

#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "config/node_text.h"
#include "config/opc_config.h"
#include "config/topic_template.h"
#include "core/shown.h"

namespace tarn {

namespace {

// A node of a method entry: a string id in namespace `ns`, or the full notation.
bool method_node(const std::string& text, uint16_t ns, UaNodeId& out, std::string& error) {
    // Only these prefixes switch to the full notation. Any other text is taken whole as a string
    // id, so "Pump.Obj[1]" is a plain id here and not an element of an array.
    const bool notation = text.rfind("ns=", 0) == 0 || text.rfind("nsu=", 0) == 0 || text.rfind("i=", 0) == 0 ||
                          text.rfind("s=", 0) == 0 || text.rfind("g=", 0) == 0 || text.rfind("b=", 0) == 0;
    if (!notation) {
        out = UaNodeId::string(ns, text);
        return true;
    }
    NodeText parsed;
    if (!parse_node_text(text, parsed, error)) return false;
    if (!parsed.ns_uri.empty() || parsed.is_elem) {
        error = "a namespace URI or an element number is not taken here";
        return false;
    }
    // has_ns tells an explicit namespace 0 from none at all: with device namespace 3, "i=85"
    // becomes ns=3 while "ns=0;i=85" stays in 0.
    if (!parsed.has_ns) parsed.id.namespaceIndex = ns;
    out = std::move(parsed.id);
    return true;
}

}  // namespace

void read_methods(const nlohmann::json& config, uint16_t ns, const std::string& device, std::vector<OpcMethod>& out) {
    const nlohmann::json* list = config.is_object() ? json_read::find_member(config, "methods") : nullptr;
    if (list == nullptr) return;
    // For an object its member values are the entries, so a single method written directly as an
    // object must be wrapped in a list.
    json_read::walk_list(*list, [&](const nlohmann::json& entry) {
        OpcMethod m;
        std::string error;
        const auto text = [&](const char* key, std::string& field) {
            const nlohmann::json* value = entry.is_object() ? json_read::find_member(entry, key) : nullptr;
            if (value == nullptr || !value->is_string() || value->get<std::string>().empty()) {
                // Keeps the first complaint only, as all three keys are read before `error` is
                // looked at. An entry that is no object is reported through "name".
                if (error.empty()) error = std::string("\"") + key + "\" is not a text";
                return;
            }
            field = value->get<std::string>();
        };
        text("name", m.name);
        text("object", m.object_text);
        text("method", m.method_text);
        // The explicit length 4 makes the NUL byte part of the searched set; without it the string
        // would end before it.
        if (error.empty() && m.name.find_first_of(std::string("+#/\0", 4)) != std::string::npos) {
            error = "a name with \"+\", \"#\", \"/\" or a NUL byte cannot be a topic level";
        }
        if (error.empty() && method_node(m.object_text, ns, m.object, error) &&
            method_node(m.method_text, ns, m.method, error)) {
            out.push_back(std::move(m));
            return;
        }
        spdlog::error("OpcDevice::fill device {}: method {}: {}; method dropped", shown(device), shown(entry.dump()),
                      error);
    });
}

std::string method_template(const std::string& value_template) {
    std::string out = value_template;
    // Swaps only the word: 8 is the length of "controls", so "/a/controls/{name}" becomes
    // "/a/methods/{name}". Without that part the level is inserted, and "/a/{name}" becomes
    // "/a/methods/{name}" as well. A template without "{name}" comes back unchanged.
    const auto controls = out.find("controls/{name}");
    if (controls != std::string::npos) return out.replace(controls, 8, "methods");
    const auto name = out.find("{name}");
    if (name != std::string::npos) out.insert(name, "methods/");
    return out;
}

void expand_method_topics(OpcPort& port) {
    const std::string text = method_template(
        port.delivery.topic_template.empty() ? std::string(default_topic_template) : port.delivery.topic_template);
    for (auto& device : port.devices) {
        auto& methods = device.methods;
        for (auto it = methods.begin(); it != methods.end();) {
            std::string error;
            if (expand_topic(text, TopicFields{port.name, device.name, device.cname, device.sid, it->name}, it->topic,
                             error)) {
                // Advances only past a method that stays; erase below already returns the iterator
                // to the next one.
                ++it;
                continue;
            }
            spdlog::error("OpcPort::fill port {}: device {}: method {}: call topic {}; method dropped",
                          shown(port.name), shown(device.name), shown(it->name), error);
            it = methods.erase(it);
        }
    }
}

}  // namespace tarn
