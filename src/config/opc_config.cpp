/*
 * Turns the parsed JSON document into ports, devices and channels, then answers channel lookups on
 * the result. OpcConfig::fill_config drives the load: it reads the top-level sections and passes
 * each accepted element of "ports" to OpcPort::fill, which builds its devices through
 * OpcDevice::fill, which in turn builds channels through OpcParam::fill. A fill that returns false
 * makes the parent leave that object out and go on with the next one, while false from fill_config
 * refuses the whole document. Order matters: a port receives the file's delivery defaults before
 * its own fill, and checks across ports run only once the list is complete.
 */
#include "config/opc_config.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <open62541/util.h>
#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "config/node_text.h"
#include "config/topic_template.h"
#include "core/shown.h"

namespace tarn {

using json_read::find_member;
using json_read::member;
using nlohmann::json;

namespace {

// Compared with a connection's "type" in fill_config; a connection without that key passes as
// well.
constexpr const char* accepted_port_type = "opc.ua";

// An absent key leaves the field at its default. A present value that is not a boolean, null
// included, makes get throw, and the try block around each call turns that into a refused object.
void read_bool(const json& object, const char* key, bool& field) {
    if (object.contains(key)) field = object[key].get<bool>();
}

// A topic level that holds one of these breaks every publish and subscription of its topic.
bool unfit_for_topic(const std::string& text) { return text.find_first_of(std::string("+#\0", 3)) != std::string::npos; }

const char* const kValueTypes[] = {"BOOL",   "INT8",   "UINT8",  "INT16", "UINT16", "INT32",
                                   "UINT32", "INT64", "UINT64", "FLOAT", "DOUBLE", "STRING", "STRUCT"};

// The comparison is exact and case-sensitive: "INT16" is known, "int16" is not.
bool known_value_type(const std::string& text) {
    for (const char* type : kValueTypes) {
        if (text == type) return true;
    }
    return false;
}

}  // namespace

// ---- OpcParam ------------------------------------------------------------------------

bool OpcParam::fill(const json& channel, uint16_t namespace_index) {
    // The base goes first because the checks and messages below use name and value_type, which
    // this method does not read itself.
    if (!ParamBase::fill(channel)) return false;
    if (unfit_for_topic(name)) {
        spdlog::error("OpcParam::fill channel {}: a name with \"+\", \"#\" or a NUL byte cannot be part of a "
                      "topic; channel dropped",
                      shown(name));
        return false;
    }
    // An unknown type is only logged and the channel stays, unlike the faults around it that
    // return false.
    if (!known_value_type(value_type)) {
        spdlog::error("OpcParam::fill channel {}: unknown value_type {}; its value is published, its commands are "
                      "refused",
                      shown(name), shown(value_type));
    }
    // This block stands outside the try below, so a throw here would leave fill altogether. The
    // is_string test therefore comes before get, and a non-text topic gets a reason of its own
    // instead of an exception.
    if (const json* own = channel.is_object() ? find_member(channel, "topic") : nullptr) {
        const std::string why = own->is_string() ? template_problem(own->get<std::string>()) : "is not a text";
        if (!why.empty()) {
            spdlog::error("OpcParam::fill channel {}: topic {} {}; channel dropped", shown(name), shown(own->dump()), why);
            return false;
        }
        topic_template = own->get<std::string>();
    }
    // Set before the node is read: read_full_node takes ns_index as the fallback namespace and may
    // replace it.
    ns_index = namespace_index;
    const bool has_node_id = channel.is_object() && channel.contains("node_id");
    const bool has_node = channel.is_object() && channel.contains("node");
    // The two keys name the node in different notations, so neither is preferred when both are
    // present.
    if (has_node_id && has_node) {
        spdlog::error("OpcParam::fill channel {}: both node_id and node given; give one of them; channel dropped",
                      shown(name));
        return false;
    }
    if (!has_node_id && !has_node) {
        spdlog::error("OpcParam::fill missed mandatory attr node_id");
        return false;
    }
    // From here on a value of the wrong JSON type, or an element number std::stoi cannot convert,
    // throws and drops this one channel through the catch below.
    try {
        read_bool(channel, "read_only", read_only);
        read_bool(channel, "enabled", enabled);
        // The full notation returns from inside this branch. parse_node_text has already split off
        // a trailing "[k]", so the bracket search further down must not run on this text.
        if (has_node) {
            node_id = channel["node"].get<std::string>();
            full_node = true;
            if (!read_full_node()) return false;
            read_subscription_keys(channel);
            return true;
        }
        node_id = channel["node_id"].get<std::string>();
        // Built from the whole text, brackets included, so "Set[3]" is kept here as a literal node
        // name; the array node is stored separately below.
        ua_node_id = UaNodeId::string(ns_index, node_id);
        // "Name[n]": element n (from 1) of the array variable "Name". The last character is
        // taken as the closing bracket whatever it is; std::stoi ignores what follows the
        // digits and throws "stoi" when there are none.
        const auto open = node_id.find('[');
        // Example: in "Set[3]" open is 3 and last is 5, so number is the one character "3",
        // arr_index becomes 2 and arr_node_id becomes "Set".
        if (open != std::string::npos) {
            // The text holds at least the bracket here, so size() - 1 cannot wrap below zero.
            const auto last = node_id.size() - 1;
            // When the bracket is the last character, last equals open and the length last - open
            // - 1 would wrap, hence the test. The empty number, which "Name[]" gives too, makes
            // std::stoi throw and the channel is dropped.
            const std::string number =
                last > open ? node_id.substr(open + 1, last - open - 1) : std::string();
            // The file counts elements from 1, arr_index from 0. A number beyond the range of int
            // throws as well and drops the channel.
            arr_index = static_cast<int64_t>(std::stoi(number)) - 1;
            arr_node_id = node_id.substr(0, open);
            arr_ua_node_id = UaNodeId::string(ns_index, arr_node_id);
            is_arr_elem = true;
            element_literal = true;
        }
        read_subscription_keys(channel);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("OpcParam::fill excepiton: {}", e.what());
        return false;
    }
}

// Splits the parsed text over the namespace fields and the one or two node ids. The namespace has
// to be settled first, because the node ids below are copied or moved out of parsed.id with
// whatever index it holds by then.
bool OpcParam::read_full_node() {
    NodeText parsed;
    std::string error;
    if (!parse_node_text(node_id, parsed, error)) {
        spdlog::error("OpcParam::fill channel {}: node {}: {}; channel dropped", shown(name), shown(node_id), error);
        return false;
    }
    // Three cases, with sid 7: "s=A" keeps ns_index 7 and puts 7 into the id; "ns=2;i=85" sets
    // ns_index to 2, which the id already carries; "nsu=urn:x;i=7" leaves namespace 0 in both.
    ns_uri = parsed.ns_uri;
    if (parsed.has_ns) ns_index = parsed.ns;
    if (!parsed.has_ns && ns_uri.empty()) parsed.id.namespaceIndex = ns_index;
    if (!ns_uri.empty()) ns_index = 0;  // known once a session has resolved the URI
    if (parsed.is_elem) {
        is_arr_elem = true;
        arr_index = parsed.elem_index;
        arr_node_id = identifier_text(parsed.id);
        // Copied, not moved, because the type and namespace of parsed.id are still read below.
        arr_ua_node_id = parsed.id;
        element_literal = parsed.id.identifierType == UA_NODEIDTYPE_STRING;
        if (element_literal) {
            // identifier_text gives "s=" and the name, and substr(2) cuts that prefix. For
            // "ns=2;s=Pump.Set[2]" arr_index is 1, arr_node_id is "s=Pump.Set" and the literal is
            // "Pump.Set[2]" again.
            const std::string literal = arr_node_id.substr(2) + "[" + std::to_string(arr_index + 1) + "]";
            ua_node_id = UaNodeId::string(parsed.id.namespaceIndex, literal);
        } else {
            // A numeric, GUID or opaque identifier has no "Name[k]" spelling, so ua_node_id is the
            // array node itself, equal to arr_ua_node_id, and only arr_index tells the element.
            ua_node_id = std::move(parsed.id);
        }
    } else {
        ua_node_id = std::move(parsed.id);
    }
    return true;
}

std::string OpcParam::node_text() const {
    // For "node_id" the text still contains any "[n]" as written, so no element part is added.
    if (!full_node) return "ns=" + std::to_string(ns_index) + ";s=" + node_id;
    // An element is written from its array node: for string identifiers ua_node_id already ends in
    // "[k]", and adding the element to it would show the index twice.
    const UA_NodeId& node = is_arr_elem ? arr_ua_node_id.get() : ua_node_id.get();
    const std::string element = is_arr_elem ? "[" + std::to_string(arr_index + 1) + "]" : std::string();
    // The URI comes before the index because a node given by URI was loaded with namespace 0,
    // which would name the wrong namespace in the text.
    if (!ns_uri.empty()) return "nsu=" + ns_uri + ";" + identifier_text(node) + element;
    return "ns=" + std::to_string(node.namespaceIndex) + ";" + identifier_text(node) + element;
}

// Runs inside the try of fill, after value_type is set. A faulty value keeps the field's default
// and never costs the channel.
void OpcParam::read_subscription_keys(const json& channel) {
    if (const json* value = find_member(channel, "sampling_ms")) {
        // The type test comes first, so a text or 1.5 is reported here instead of throwing. The
        // upper bound is the largest uint32_t, 4294967295. An unsigned JSON number too large for
        // int64_t converts to a negative one and fails the test for zero or more.
        if (value->is_number_integer() && value->get<int64_t>() >= 0 && value->get<int64_t>() <= 0xFFFFFFFFLL) {
            sampling_ms = static_cast<uint32_t>(value->get<int64_t>());
        } else {
            spdlog::error("OpcParam::fill channel {}: sampling_ms {} is not a whole number of milliseconds; ignored",
                          shown(name), shown(value->dump()));
        }
    }
    if (const json* value = find_member(channel, "deadband")) {
        // Numeric means every type text except these three.
        const bool numeric = value_type != "BOOL" && value_type != "STRING" && value_type != "STRUCT";
        // A deadband of 0 is accepted and still sets has_deadband, so a given zero differs from an
        // absent key.
        if (value->is_number() && value->get<double>() >= 0.0 && numeric) {
            has_deadband = true;
            deadband = value->get<double>();
        } else {
            spdlog::error("OpcParam::fill channel {}: deadband {} is not a number of zero or more for a numeric "
                          "channel; ignored",
                          shown(name), shown(value->dump()));
        }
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
    if (unfit_for_topic(cname)) {
        spdlog::error("OpcDevice::fill device {}: a cname with \"+\", \"#\" or a NUL byte cannot be part of a "
                      "topic; device dropped",
                      shown(name));
        return false;
    }
    try {
        read_bool(device, "enabled", enabled);
        const json* entry = find_par_set(parameter_sets);
        // Without a parameter set for its class the device is dropped, whereas a set that lacks
        // "config" or "channels" gives a device without channels that is kept.
        if (entry == nullptr) {
            spdlog::error("OpcDevice::fill not found parameters for cname: {}", cname);
            return false;
        }
        const json* config = entry->is_object() ? find_member(*entry, "config") : nullptr;
        const json* channels =
            config != nullptr && config->is_object() ? find_member(*config, "channels") : nullptr;
        if (channels != nullptr) {
            // Every device holds its own copy of the class's channels; sized at once, the
            // list is never copied while it grows.
            if (channels->is_structured()) params.reserve(channels->size());
            // The device's number is the namespace of all its channels.
            const auto ns = static_cast<uint16_t>(static_cast<uint32_t>(sid));
            // A refused channel is left out, having logged its own reason, and the rest of the
            // list is still read.
            json_read::walk_list(*channels, [&](const json& element) {
                OpcParam param;
                if (param.fill(element, ns)) params.push_back(std::move(param));
            });
        }
        // Methods get the same namespace as the channels: the low 16 bits of sid.
        if (config != nullptr) read_methods(*config, static_cast<uint16_t>(static_cast<uint32_t>(sid)), name, methods);
        return true;
    } catch (const std::exception& e) {
        // Channels read before the exception are lost too, because OpcPort::fill does not keep a
        // device whose fill returned false.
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
        const json& connection = member(port, "connection");
        read_port_reading(connection, name, read_mode, read_batch);
        // The delivery member already holds the file's defaults from fill_config, so this call
        // must not start from a fresh object.
        read_delivery(connection, "port " + name, delivery);
        read_port_events(connection, name, events);
        std::string error;
        if (!read_port_security(connection, security, error)) {
            spdlog::error("PortBase::fill excepiton: {}", shown(error));
            // fill_config puts skip_reason into the line it logs when no port is usable, so each
            // failure in this method stores its text there as well as logging it.
            skip_reason = error;
            return false;
        }
        // This check needs two sections, the identity from security and the login from tcp, so it
        // can run only after both have been read.
        if (security.identity == Identity::username && tcp.login.empty()) {
            error = "security identity \"username\" needs a login in tcp";
            spdlog::error("PortBase::fill excepiton: {}", error);
            skip_reason = error;
            return false;
        }
        read_bool(port, "enabled", enabled);
        const json& parameter_sets = member(port, "parameters");
        // Refused devices are left out without failing the port, so fill can return true with an
        // empty device list; validate tests for that.
        json_read::walk_list(member(port, "devices"), [&](const json& element) {
            OpcDevice device;
            if (device.fill(element, parameter_sets)) devices.push_back(std::move(device));
        });
        // Both expansions take the whole port, so they run after delivery and every device with
        // its channels and methods are in place.
        expand_port_topics(*this);
        expand_method_topics(*this);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("PortBase::fill excepiton: {}", e.what());
        skip_reason = e.what();
        return false;
    }
}

// Counts every loaded channel, including those of disabled devices and disabled channels.
size_t OpcPort::channel_count() const {
    size_t count = 0;
    for (const auto& device : devices) count += device.params.size();
    return count;
}

// Stricter than fill, which accepts a port that ended up without devices.
bool OpcPort::validate() { return PortBase::validate() && !devices.empty(); }

void OpcPort::print() const {
    spdlog::debug("OpcPort enabled: {}", enabled);
    PortBase::print();
    // This and the next groups are printed only when something differs from the defaults, which
    // keeps the output of a plain port short.
    if (read_mode != ReadMode::single || read_batch != 0) {
        spdlog::debug("\tread_mode: {}, read_batch: {}", read_mode_name(read_mode), read_batch);
    }
    if (security.needs_pki()) {
        spdlog::debug("\tsecurity identity: {}, mode: {}, policy: {}, certificate: {}, trust_dir: {}, trust_all: {}",
                      security.identity == Identity::username ? "username" : "anonymous",
                      security_mode_name(security.mode), security.policy, security.certificate, security.trust_dir,
                      security.trust_all);
    }
    // A fresh Delivery supplies the payload and command age defaults, so a change of those in the
    // struct needs no change here; the other fields are compared with false and 0.
    const Delivery defaults;
    if (delivery.payload != defaults.payload || delivery.retain || delivery.qos != 0 || delivery.heartbeat_s != 0 ||
        delivery.command_max_age_s != defaults.command_max_age_s || delivery.command_qos != 0) {
        spdlog::debug("\tpayload: {}, retain: {}, qos: {}, heartbeat_s: {}, command_max_age_s: {}, command_qos: {}",
                      payload_name(delivery.payload), delivery.retain, delivery.qos, delivery.heartbeat_s,
                      delivery.command_max_age_s, delivery.command_qos);
    }
    if (!delivery.topic_template.empty()) spdlog::debug("\ttopic_template: {}", shown(delivery.topic_template));
    for (const auto& device : devices) device.print();
}

// When nothing is found, out keeps its former content, so callers must look at the result first.
bool OpcPort::findParam(const std::string& cname, const std::string& sid, const std::string& name,
                        OpcParam& out) const {
    const OpcParam* found = find_param(cname, sid, name);
    if (found != nullptr) out = *found;
    return found != nullptr;
}

// A linear search in file order in which the first match wins. A device with the right cname and
// sid that lacks the channel does not end the search, so a later device with the same pair is
// still looked at.
const OpcParam* OpcPort::find_param(const std::string& cname, const std::string& sid, const std::string& name) const {
    unsigned long number = 0;
    try {
        // An empty text or one that does not start with a number throws, is logged and gives
        // nullptr, the same result as an unknown channel.
        number = std::stoul(sid);
    } catch (const std::exception& e) {
        spdlog::error("OpcPort::findParam: sid convert exception: {}", e.what());
        return nullptr;
    }
    for (const auto& device : devices) {
        // Widened with its sign, so the topic text -1 (or 18446744073709551615) names sid -1,
        // while 4294967303 does not name sid 7.
        if (device.cname != cname ||
            static_cast<uint64_t>(static_cast<int64_t>(device.sid)) != number)
            continue;
        for (const auto& param : device.params) {
            if (param.name == name) return &param;
        }
    }
    return nullptr;
}

// ---- OpcConfig -----------------------------------------------------------------------

OpcConfig::OpcConfig(std::shared_ptr<ChangedConfig> run_control, const char* path)
    : ConfigBase(std::move(run_control), path) {}

bool OpcConfig::fill_config(const json& document) {
    if (!ConfigBase::fill_config(document)) return false;
    // Why each element of "ports" was not taken, for the line that explains an empty list.
    std::vector<std::string> skipped;
    try {
        // A wrong "pki_dir", including an empty text, is logged and the default folder stays; it
        // does not refuse the file.
        if (const json* dir = document.is_object() ? find_member(document, "pki_dir") : nullptr) {
            if (dir->is_string() && !dir->get<std::string>().empty()) {
                pki_dir = dir->get<std::string>();
            } else {
                spdlog::error("OpcConfig::fill_config: pki_dir {} is not a folder name; using {}", shown(dir->dump()),
                              pki_dir);
            }
        }
        // Has to come before the ports, since each of them starts from a copy of this delivery.
        read_delivery(document, "top level", delivery);
        read_buffer(document, buffer);
        read_metrics(document, metrics);
        // Unlike a faulty port, a fault reported by either of these two readers refuses the whole
        // file.
        if (!read_redundancy(document, instance, redundancy)) return false;
        if (!read_sparkplug(document, instance, sparkplug)) return false;
        const json* list = document.is_object() ? find_member(document, "ports") : nullptr;
        if (list == nullptr) {
            skipped.push_back("the file has no \"ports\" list");
        } else if (!list->is_array()) {
            skipped.push_back(std::string("\"ports\" is not a list but ") + list->type_name());
        } else if (list->empty()) {
            skipped.push_back("the \"ports\" list is empty");
        } else {
            size_t index = 0;
            for (const json& element : *list) {
                // The index grows for skipped elements too, so the label matches the position in
                // the file, counted from 0.
                const std::string where = "ports[" + std::to_string(index++) + "]";
                if (!element.is_object() || element.empty()) {
                    skipped.push_back(where + ": not a port object");
                    continue;
                }
                const json* connection = find_member(element, "connection");
                if (connection == nullptr) {
                    skipped.push_back(where + ": no connection");
                    continue;
                }
                const json* type = connection->is_object() ? find_member(*connection, "type")
                                                           : nullptr;
                // Another type is skipped with a debug line only, and its name goes into the
                // reasons in case no port is left.
                if (type != nullptr) {
                    const auto text = type->get<std::string>();  // a non-text refuses the file
                    if (text != accepted_port_type) {
                        spdlog::debug("OpcConfig::fill_config: skip port type {}", text);
                        skipped.push_back(where + ": type " + text);
                        continue;
                    }
                }
                OpcPort port;
                // Must precede fill, which reads the port's own delivery keys over these defaults.
                port.delivery = delivery;
                if (port.fill(element)) {
                    ports.push_back(std::move(port));
                } else {
                    // With a name the label reads like "ports[1] (Line A)"; a port whose name is
                    // still empty is told by its position alone.
                    const std::string label = port.name.empty() ? where : where + " (" + port.name + ")";
                    skipped.push_back(label + ": " + port.skip_reason);
                }
            }
        }
    } catch (const std::exception& e) {
        spdlog::error("OpcConfig::fill_config exception: {}", e.what());
        return false;
    }
    // Server addresses no connection can use, said at load as `uaferry -t` says them. The
    // port keeps its url (it has no other); an alternate of that kind is not tried.
    unsigned int id = 1;
    for (auto& port : ports) {
        // These numbers count the accepted ports from 1, not the file's elements: if ports[0] was
        // skipped, ports[1] is "port 1" here.
        const std::string where = "port " + std::to_string(id++) + ": ";
        if (const std::string why = opc_url_problem(port.tcp.url); !why.empty()) {
            spdlog::error("{}tcp.url {} {}", where, shown(port.tcp.url), why);
        }
        auto& alternates = port.tcp.alternates;
        // std::remove_if calls the predicate exactly once for each element, so every dropped
        // alternate is logged once. The kept ones stay in their order.
        alternates.erase(std::remove_if(alternates.begin(), alternates.end(),
                                        [&](const Endpoint& other) {
                                            const std::string why = opc_url_problem(other.url);
                                            if (!why.empty()) {
                                                spdlog::error("{}tcp.alternates url {} {}", where, shown(other.url),
                                                              why);
                                            }
                                            return !why.empty();
                                        }),
                         alternates.end());
    }
    // Two channels cannot share a value topic that a template made; checked over all ports
    // at once, in file order.
    drop_topic_collisions(ports);
    // Whether a port's values can be kept is its payload format's to say (only those that
    // carry their own time can be told apart when they come late).
    for (auto& port : ports) port.delivery.buffered = buffer.enabled;
    // A port cannot be part of an edge node that has no ids.
    if (!sparkplug.enabled &&
        std::any_of(ports.begin(), ports.end(), [](const OpcPort& p) { return through_edge_node(p.delivery.payload); })) {
        spdlog::error("OpcConfig: sparkplug is missing: a port delivers \"sparkplug\", which needs the top-level "
                      "\"sparkplug\" object with its group");
        return false;
    }
    ConfigBase::validate();
    // The collected reasons are logged only when no port is left, joined like "ports[0]: no
    // connection; ports[1]: not a port object".
    if (ports.empty()) {
        std::string reasons;
        for (const auto& reason : skipped) reasons += (reasons.empty() ? "" : "; ") + reason;
        spdlog::error("OpcConfig::fill_config: no usable port: {}", reasons);
    }
    return !ports.empty();
}

// The result rests on the port list alone, as at the end of fill_config.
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
