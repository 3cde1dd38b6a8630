/*
 * Turns the "events" list of one port's connection into checked subscriptions. read_port_events
 * walks the list and hands each entry to read_entry, which parses node ids through event_node and
 * browse paths through parse_field_path. A refusal travels back as false plus a text, and
 * read_port_events logs it. Only a complete entry whose topic is still free is moved into the
 * caller's vector, so a refused entry leaves its neighbours untouched.
 */
#include "config/event_config.h"

#include <exception>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "config/node_text.h"
#include "core/shown.h"

namespace tarn {

namespace {

using nlohmann::json;

// Upper end of the severity range OPC UA defines; it also keeps the cast to uint16_t in read_entry
// lossless.
constexpr uint32_t max_severity = 1000;

// A node id of namespace 0 unless the text names one; a namespace URI cannot be resolved
// before a session, so it is refused here.
bool event_node(const std::string& text, UaNodeId& out, std::string& error) {
    NodeText parsed;
    if (!parse_node_text(text, parsed, error)) return false;
    if (!parsed.ns_uri.empty()) {
        error = "a namespace URI (nsu=) is not supported here, give ns=<index>";
        return false;
    }
    if (parsed.is_elem) {
        error = "an array element is no node";
        return false;
    }
    out = std::move(parsed.id);
    out.namespaceIndex = parsed.ns;
    return true;
}

// Reads one entry; false with `error` when it does not fit.
bool read_entry(const json& entry, const std::string& port_name, EventSubscription& sub, std::string& error) {
    if (!entry.is_object()) {
        error = "an entry is not an object";
        return false;
    }
    const json* name = json_read::find_member(entry, "name");
    if (name == nullptr || !name->is_string() || name->get<std::string>().empty()) {
        error = "\"name\" must be a non-empty text";
        return false;
    }
    sub.name = name->get<std::string>();
    if (const json* node = json_read::find_member(entry, "node")) {
        if (!node->is_string()) {
            error = "\"node\" must be a node id text";
            return false;
        }
        sub.node_text = node->get<std::string>();
    }
    // Runs for the default too: without a "node" key node_text is still "i=2253", and sub.node is
    // filled from that text here.
    std::string why;
    if (!event_node(sub.node_text, sub.node, why)) {
        error = "node " + sub.node_text + ": " + why;
        return false;
    }
    if (const json* types = json_read::find_member(entry, "types")) {
        if (!types->is_array()) {
            error = "\"types\" must be a list of node id texts";
            return false;
        }
        for (const json& type : *types) {
            UaNodeId id;
            // The type test comes first because get<std::string>() throws on anything but a text.
            // In that case `why` was not set for this element, so the message below picks its own
            // reason.
            if (!type.is_string() || !event_node(type.get<std::string>(), id, why)) {
                error = "type " + type.dump() + ": " + (type.is_string() ? why : std::string("not a text"));
                return false;
            }
            // Both vectors grow together: type_texts[i] is the notation types[i] was parsed from.
            sub.type_texts.push_back(type.get<std::string>());
            sub.types.push_back(std::move(id));
        }
    }
    if (const json* severity = json_read::find_member(entry, "min_severity")) {
        // The unsigned test refuses negative numbers and numbers with a fraction part, 100.0
        // included, before the value is read as uint64_t.
        if (!severity->is_number_unsigned() || severity->get<uint64_t>() > max_severity) {
            error = "\"min_severity\" must be a whole number from 0 to 1000";
            return false;
        }
        sub.min_severity = static_cast<uint16_t>(severity->get<uint64_t>());
    }
    if (const json* fields = json_read::find_member(entry, "fields")) {
        if (!fields->is_array()) {
            error = "\"fields\" must be a list of browse paths";
            return false;
        }
        for (const json& field : *fields) {
            EventField parsed;
            if (!field.is_string() || !parse_field_path(field.get<std::string>(), parsed, why)) {
                error = "field " + field.dump() + ": " + (field.is_string() ? why : std::string("not a text"));
                return false;
            }
            sub.fields.push_back(std::move(parsed));
        }
    }
    // The default goes in first, and a "topic" key replaces it as a whole. Port "line1" and entry
    // "alarms" give "/events/line1/alarms".
    sub.topic = "/events/" + port_name + "/" + sub.name;
    if (const json* topic = json_read::find_member(entry, "topic")) {
        if (!topic->is_string() || topic->get<std::string>().empty() ||
            topic->get<std::string>().find_first_of("+#") != std::string::npos) {
            error = "\"topic\" must be a text without wildcards";
            return false;
        }
        sub.topic = topic->get<std::string>();
    }
    return true;
}

}  // namespace

// Cuts the path at each "/" and each step at its first ":". "AckedState/Id" has its slash at 10,
// so the steps are "AckedState" and, from 11 on, "Id". On false `out` may already hold the path
// and the steps before the faulty one, so callers must discard it.
bool parse_field_path(const std::string& path, EventField& out, std::string& error) {
    out.path = path;
    out.steps.clear();
    size_t begin = 0;
    for (;;) {
        const size_t end = path.find('/', begin);
        std::string step = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        BrowseStep parsed;
        // Only the first colon separates the namespace. A browse name that itself holds a colon
        // therefore needs the prefix: "0:a:b" is the name "a:b" in namespace 0, while "a:b" is
        // refused because "a" is no number.
        const size_t colon = step.find(':');
        if (colon != std::string::npos) {
            const std::string ns = step.substr(0, colon);
            // The length and digit tests must precede std::stoul, which throws on text without
            // digits and on overflow. Five digits reach at most 99999, which the last test cuts to
            // 65535.
            if (ns.empty() || ns.size() > 5 || ns.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(ns) > 65535) {
                error = "namespace \"" + ns + "\" is not a number below 65536";
                return false;
            }
            parsed.ns = static_cast<uint16_t>(std::stoul(ns));
            step.erase(0, colon + 1);
        }
        // Catches an empty path, a leading, doubled or trailing "/", and a bare prefix such as
        // "2:".
        if (step.empty()) {
            error = "an empty browse name";
            return false;
        }
        parsed.name = std::move(step);
        out.steps.push_back(std::move(parsed));
        if (end == std::string::npos) return true;
        // After a trailing "/" this equals path.size(), which substr accepts; the next round then
        // yields an empty step and is refused.
        begin = end + 1;
    }
}

void read_port_events(const json& connection, const std::string& port_name, std::vector<EventSubscription>& out) {
    try {
        if (!connection.is_object()) return;
        const json* events = json_read::find_member(connection, "events");
        if (events == nullptr || events->is_null()) return;
        if (!events->is_array()) {
            spdlog::error("PortBase::fill port {}: \"events\" must be a list; no events", shown(port_name));
            return;
        }
        size_t index = 0;
        for (const json& entry : *events) {
            // Counted before any check, so the number in the log is the entry's place in the file
            // starting at 1, dropped entries included.
            ++index;
            EventSubscription sub;
            std::string error;
            if (!read_entry(entry, port_name, sub, error)) {
                spdlog::error("PortBase::fill port {}: events entry {} dropped: {}", shown(port_name), index,
                              shown(error));
                continue;
            }
            bool taken = false;
            // Compares with everything already in `out`, so the first entry keeps a topic and
            // later ones with the same topic are dropped.
            for (const auto& other : out) taken = taken || other.topic == sub.topic;
            if (taken) {
                spdlog::error("PortBase::fill port {}: events entry {} dropped: topic {} is used by another entry",
                              shown(port_name), index, shown(sub.topic));
                continue;
            }
            out.push_back(std::move(sub));
        }
    } catch (const std::exception& e) {
        // Keeps the promise not to throw. Subscriptions moved into `out` before the exception stay
        // there, and the rest of the list is not read.
        spdlog::error("PortBase::fill port {}: events: {}", shown(port_name), e.what());
    }
}

}  // namespace tarn
