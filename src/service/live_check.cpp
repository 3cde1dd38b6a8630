/*
 * Connects to the server of each enabled port and compares the configured channels, methods and
 * events with what the server says about its nodes. check_live makes one PortCheck per port; its
 * run() opens a session through the service's own OpcClient, reads the attributes of all channels
 * in bulk and gives each channel's answers to judge(). Methods and event subscriptions follow on
 * the same session, with requests of their own. Problems are collected in the caller's list, while
 * progress lines go to the stream. The probes point into the client's channel table, so they live
 * only inside run().
 */
#include "service/live_check.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <open62541/client.h>
#include <open62541/client_highlevel.h>
#include <spdlog/spdlog.h>

#include "core/changed_config.h"
#include "core/shown.h"
#include "config/node_text.h"
#include "opc/method_calls.h"
#include "opc/node_survey.h"
#include "opc/struct_types.h"
#include "opc/opc_client.h"
#include "opc/tcp_checker.h"
#include "service/collected_lines.h"

namespace tarn {

namespace {

// Upper limit for the nodes of one read request. A read_batch of 0 means this limit, 500 stays 500
// and 50000 becomes 10000 before read_chunk gets it.
constexpr uint32_t kReadChunkCap = 10000;

// What one channel's node turned out to be.
struct Probe {
    // Borrowed from the client's channel table, like the node below; the table must stay as it is
    // while probes exist.
    const Channel* channel;
    const UA_NodeId* node = nullptr;  // what the channel reads (the array node for an element)
    bool element = false;             // read as an element of `node`
};

// All of `bits` must be set. With an AccessLevel of 1 reading is allowed and writing (2) is not; 3
// allows both. A missing value or one that is no Byte counts as having no bit set, so a failed
// read of the attribute looks like a missing right.
bool has_bits(const UA_DataValue& v, UA_Byte bits) {
    return v.hasValue && UA_Variant_hasScalarType(&v.value, &UA_TYPES[UA_TYPES_BYTE]) &&
           (*static_cast<const UA_Byte*>(v.value.data) & bits) == bits;
}

// A DataValue may leave its status out, which in OPC UA means Good.
UA_StatusCode status_of(const UA_DataValue& v) { return v.hasStatus ? v.status : UA_STATUSCODE_GOOD; }

// An abstract DataType (BaseDataType, Number, Integer, UInteger) says nothing about the
// values the node holds: no verdict on the channel's value_type.
bool abstract_type(const UA_NodeId& id) {
    // The numbers below name these types in namespace 0 only; the same number in another namespace
    // is some other node.
    if (id.namespaceIndex != 0 || id.identifierType != UA_NODEIDTYPE_NUMERIC) return false;
    const UA_UInt32 n = id.identifier.numeric;
    return n == UA_NS0ID_BASEDATATYPE || n == UA_NS0ID_NUMBER || n == UA_NS0ID_INTEGER || n == UA_NS0ID_UINTEGER;
}

// Checks one port, once. It borrows the configuration, the port and the problem list, which must
// outlive it, and the session it keeps belongs to the client inside run().
class PortCheck {
public:
    PortCheck(const OpcConfig& config, const OpcPort& port, unsigned int id, std::vector<LiveProblem>& problems)
        : config(config), port(port), id(id), problems(problems),
          label("port " + std::to_string(id) + " \"" + port.name + "\"") {}

    void run(std::ostream& out);

private:
    void error(const std::string& text) { problems.push_back({true, text}); }
    void warning(const std::string& text) { problems.push_back({false, text}); }
    std::string where(const Channel& c) const {
        return label + " device \"" + c.device->name + "\" channel " + c.param->name + " (node " +
               c.param->node_text() + ")";
    }
    // Each event subscription's notifier exists and lets events be subscribed to, and each
    // of its types exists.
    void check_events(UA_Client* session);
    void judge(const Probe& p, const UA_DataValue& data_type, const UA_DataValue& access, const UA_DataValue* array,
               NodeSurvey& survey);
    // True when the non-standard DataType `type_id` is a structure the service can decode.
    bool builtin_of_structure(const UA_NodeId& type_id);
    // Every method of the port: its node, its arguments and their data types.
    void check_methods(UA_Client* client);

    const OpcConfig& config;
    const OpcPort& port;
    unsigned int id;
    std::vector<LiveProblem>& problems;
    std::string label;
    // Null until run() has a session; judge() and builtin_of_structure() use it and so may run
    // only after that.
    UA_Client* session = nullptr;
    // Shared by the channel and method checks of the port. Each port has its own, since a type's
    // namespace index has a meaning only on the server it came from.
    StructTypes structures;  // the server-defined types met on the way
    size_t methods_checked = 0;
};

// The steps build on each other: reach the server, open the session, pick each channel's node,
// read DataType, AccessLevel and array values, then judge. Without a connection or a session the
// port gets one error and its channels get none.
void PortCheck::run(std::ostream& out) {
    const auto started = std::chrono::steady_clock::now();
    const std::string endpoint = port.tcp.url + ":" + std::to_string(port.tcp.port);
    // Tried before the session, so that a server nobody answers for is reported as such and not as
    // a failed session.
    TcpChecker tcp(port.tcp.url, static_cast<uint16_t>(port.tcp.port));
    if (!tcp.check()) {
        error(label + ": server " + endpoint + " cannot be reached");
        return;
    }
    auto run_control = std::make_shared<ChangedConfig>();
    OpcClient client(port, run_control, id, config.pki_dir);
    // The check writes no log: the lines in which the service would give the reason are
    // kept and shown with the error.
    std::vector<std::pair<bool, std::string>> reasons;
    bool opened = false;
    {
        // Keeps only error lines and ends with the block, so the reasons are copied out before the
        // previous logger is back.
        CollectedLines session_lines(spdlog::level::err);
        opened = client.connect(false) && client.session() != nullptr;
        reasons = session_lines.lines();
    }
    if (!opened) {
        std::string why;
        for (const auto& reason : reasons) why += (why.empty() ? "" : "; ") + shown_text(reason.second);
        error(label + ": no session with server " + endpoint +
              (why.empty() ? std::string(" (no reason given)") : "; the service logs: " + why));
        return;
    }
    session = client.session();
    NodeSurvey survey(client.session(), NodeSurvey::read_chunk(client.session(), port.read_batch != 0
                                                                                     ? std::min(port.read_batch, kReadChunkCap)
                                                                                     : kReadChunkCap));
    ChannelTable& table = client.channels();
    std::vector<Probe> probes;
    probes.reserve(table.size());
    for (const Channel& c : table) {
        // Without its namespace the channel has no node to ask for. It gets no probe and is not in
        // the number of channels checked.
        if (c.unresolved) {
            error(where(c) + ": the server has no namespace " + c.param->ns_uri);
            continue;
        }
        Probe p{&c};
        // An element of a string node may be a node "Name[k]" of its own: that is looked at first.
        p.element = c.param->is_arr_elem && !c.param->element_literal;
        p.node = table.node_of(*c.param, p.element);
        probes.push_back(p);
    }
    // Results are matched by position: types[i] and access[i] belong to probes[i]. Leaving a probe
    // out of a list, or reordering one, would judge channels by other nodes' answers.
    std::vector<const UA_NodeId*> nodes;
    for (const auto& p : probes) nodes.push_back(p.node);
    UaDataValues types;
    // Once a read fails as a whole, `alive` stays false, the later reads are skipped and the
    // results are not looked at.
    bool alive = survey.read(nodes, UA_ATTRIBUTEID_DATATYPE, types);
    // Literal "Name[k]" nodes the server does not have: their array node instead.
    std::vector<size_t> again;
    for (size_t i = 0; alive && i < probes.size(); ++i) {
        Probe& p = probes[i];
        // Only an unknown node leads to the array. If "Temp[3]" does not exist, the probe turns to
        // the node "Temp" and is read as its element; any other status stays and is judged as it
        // is.
        if (p.channel->param->element_literal && status_of(types[i]) == UA_STATUSCODE_BADNODEIDUNKNOWN) {
            p.element = true;
            p.node = table.node_of(*p.channel->param, true);
            again.push_back(i);
        }
    }
    if (alive && !again.empty()) {
        std::vector<const UA_NodeId*> arrays;
        for (size_t i : again) arrays.push_back(probes[i].node);
        UaDataValues second;
        alive = survey.read(arrays, UA_ATTRIBUTEID_DATATYPE, second);
        // Puts the second answer in the place of the first: with again = {4}, second[0] goes to
        // types[4], so types lines up with probes again.
        for (size_t k = 0; k < again.size() && alive; ++k) std::swap(types[again[k]], second[k]);
    }
    // Built anew because the fallback may have changed some probes' nodes since the first list.
    nodes.clear();
    for (const auto& p : probes) nodes.push_back(p.node);
    UaDataValues access;
    if (alive) alive = survey.read(nodes, UA_ATTRIBUTEID_ACCESSLEVEL, access);
    // The arrays of element channels: their current value tells their length.
    std::vector<const UA_NodeId*> arrays;
    // Position of each probe's array in the shorter list of arrays, SIZE_MAX for a probe that is
    // no element. With three probes of which the last two are elements it holds SIZE_MAX, 0, 1.
    std::vector<size_t> array_of(probes.size(), SIZE_MAX);
    for (size_t i = 0; i < probes.size(); ++i) {
        if (!probes[i].element) continue;
        array_of[i] = arrays.size();
        arrays.push_back(probes[i].node);
    }
    UaDataValues values;
    if (alive) alive = survey.read(arrays, UA_ATTRIBUTEID_VALUE, values);
    // A lost connection is one error for the port. Judging the channels from incomplete answers
    // would blame nodes that may be in order.
    if (!alive) {
        error(label + ": the connection to " + endpoint + " was lost during the check (" +
              UA_StatusCode_name(survey.failure()) + ")");
    } else {
        for (size_t i = 0; i < probes.size(); ++i) {
            judge(probes[i], types[i], access[i], array_of[i] == SIZE_MAX ? nullptr : &values[array_of[i]], survey);
        }
        check_methods(client.session());
    }
    if (alive) check_events(client.session());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Methods and events are read without the survey, so their requests are not in this number.
    out << label << ": " << probes.size() << " channels checked on " << endpoint << " in " << survey.requests()
        << " requests, " << ms.count() << " ms\n";
    if (methods_checked != 0) out << label << ": " << methods_checked << " methods checked\n";
}

// Reads one attribute per call. A bad notifier node does not end the check of a subscription: its
// types are still looked up, so one run shows every wrong entry.
void PortCheck::check_events(UA_Client* session) {
    for (const auto& e : port.events) {
        const std::string where = label + " events " + e.name;
        UA_Byte notifier = 0;
        const UA_StatusCode status = UA_Client_readEventNotifierAttribute(session, e.node, &notifier);
        if (status == UA_STATUSCODE_BADNODEIDUNKNOWN) {
            error(where + ": no such node " + e.node_text + " on the server");
        } else if (status != UA_STATUSCODE_GOOD) {
            // A node that exists but has no EventNotifier attribute, such as a variable, ends up
            // here with the status the server gave.
            error(where + ": node " + e.node_text + " is no notifier (" + UA_StatusCode_name(status) + ")");
        } else if ((notifier & UA_EVENTNOTIFIER_SUBSCRIBE_TO_EVENT) == 0) {
            error(where + ": node " + e.node_text + " does not let events be subscribed to (EventNotifier without "
                  "SubscribeToEvents)");
        }
        // types and type_texts run in parallel: the same index gives the node id to ask for and
        // the text to show.
        for (size_t i = 0; i < e.types.size(); ++i) {
            UA_NodeClass node_class = UA_NODECLASS_UNSPECIFIED;
            const UA_StatusCode found = UA_Client_readNodeClassAttribute(session, e.types[i], &node_class);
            if (found != UA_STATUSCODE_GOOD) {
                error(where + ": event type " + e.type_texts[i] + " does not exist (" + UA_StatusCode_name(found) + ")");
            } else if (node_class != UA_NODECLASS_OBJECTTYPE) {
                error(where + ": " + e.type_texts[i] + " is no event type");
            }
        }
    }
}

// Stops at a finding that makes the rest pointless: no node, no variable, no right to read. The
// later findings add up, so one channel can get a wrong type, a wrong element and a missing write
// right together. `array` is null for a channel that is no element.
void PortCheck::judge(const Probe& p, const UA_DataValue& data_type, const UA_DataValue& access,
                      const UA_DataValue* array, NodeSurvey& survey) {
    const OpcParam& param = *p.channel->param;
    const UA_StatusCode found = status_of(data_type);
    if (found == UA_STATUSCODE_BADNODEIDUNKNOWN) {
        error(where(*p.channel) + ": no such node on the server");
        return;
    }
    // Objects and methods have no DataType attribute, so a channel that points to one fails here
    // although its node exists.
    if (found != UA_STATUSCODE_GOOD || !data_type.hasValue ||
        !UA_Variant_hasScalarType(&data_type.value, &UA_TYPES[UA_TYPES_NODEID])) {
        error(where(*p.channel) + ": not a variable (" + UA_StatusCode_name(found) + ")");
        return;
    }
    if (!has_bits(access, UA_ACCESSLEVELMASK_READ)) {
        error(where(*p.channel) + ": the server does not let it be read (AccessLevel without CurrentRead)");
        return;
    }
    const UA_NodeId& type_id = *static_cast<const UA_NodeId*>(data_type.value.data);
    const int builtin = survey.builtin_of(type_id);
    // Empty when no value_type of the service fits the built-in type; the messages below choose
    // their hint by that.
    const std::string natural = value_type_for(builtin);
    if (param.value_type == "STRUCT") {
        // Any DataType whose values the service can decode (and encode) from its definition.
        if (!structures.learn(session, type_id)) {
            error(where(*p.channel) + ": its values cannot be decoded: " + structures.problem(type_id));
        } else if (!natural.empty()) {
            warning(where(*p.channel) + ": value_type STRUCT for the built-in DataType " + builtin_name(builtin) +
                    " (use " + natural + ")");
        }
    } else if (!abstract_type(type_id) && natural != param.value_type) {
        // Asked only when no plain value type fits, to tell a structure that STRUCT can handle
        // from a type nothing here can. It changes the hint, not the verdict.
        const bool structure = natural.empty() && builtin_of_structure(type_id);
        error(where(*p.channel) + ": value_type " + param.value_type + " does not fit the node's DataType " +
              builtin_name(builtin) +
              (structure       ? " (a structure: use STRUCT)"
               : natural.empty() ? " (no value type of the service does)"
                                 : " (use " + natural + ")"));
    }
    if (array != nullptr) {
        const UA_StatusCode read = status_of(*array);
        // The index counts from 0 and the messages from 1: arr_index 3 on an array of length 3 is
        // reported as element 4 beyond length 3. A Good answer without a value gives length 0, so
        // every element is beyond it.
        const size_t length = array->hasValue && !UA_Variant_isScalar(&array->value) ? array->value.arrayLength : 0;
        if (read != UA_STATUSCODE_GOOD) {
            error(where(*p.channel) + ": its array cannot be read (" + UA_StatusCode_name(read) + ")");
        } else if (array->hasValue && UA_Variant_isScalar(&array->value)) {
            error(where(*p.channel) + ": element " + std::to_string(param.arr_index + 1) + " of a node that is not an array");
        } else if (static_cast<uint64_t>(param.arr_index) >= length || param.arr_index < 0) {
            error(where(*p.channel) + ": element " + std::to_string(param.arr_index + 1) + " is beyond the array's length " +
                  std::to_string(length));
        }
    }
    // Only a warning, because reading the channel works all the same; it is commands that the
    // server would refuse.
    if (!param.read_only && !has_bits(access, UA_ACCESSLEVELMASK_WRITE)) {
        warning(where(*p.channel) + ": the server does not let it be written; set \"read_only\": true");
    }
}

// Namespace 0 is answered without asking the server: its types belong to the standard and are not
// server-defined.
bool PortCheck::builtin_of_structure(const UA_NodeId& type_id) {
    return type_id.namespaceIndex != 0 && structures.learn(session, type_id);
}

// One wrong method or argument does not end the loop, so a single run reports them all.
void PortCheck::check_methods(UA_Client* client) {
    for (const auto& device : port.devices) {
        for (const auto& method : device.methods) {
            ++methods_checked;
            const std::string at = label + " device \"" + device.name + "\" method " + method.name + " (node " +
                                   node_id_text(method.method) + ")";
            MethodTable::Signature signature;
            // Without a signature there are no arguments to look at, so the method gets this one
            // error. It is still counted as checked.
            if (!read_signature(client, method.method, signature)) {
                error(at + ": " + signature.problem);
                continue;
            }
            // Both directions matter: inputs are made from a command's JSON, and outputs have to
            // be decoded from the server's answer.
            for (const auto* list : {&signature.inputs, &signature.outputs}) {
                for (const auto& a : *list) {
                    if (!structures.learn(client, a.type)) {
                        error(at + ": argument " + a.name + " cannot be converted: " + structures.problem(a.type));
                    }
                }
            }
        }
    }
}

}  // namespace

// Ports are checked one after the other, each with its own session. Disabled ports are counted as
// well, so the numbers agree with those in the printed model.
void check_live(const OpcConfig& config, std::ostream& out, std::vector<LiveProblem>& problems) {
    unsigned int id = 1;
    for (const auto& port : config.ports) {
        if (!port.enabled) {
            out << "port " << id << " \"" << port.name << "\": disabled, not checked\n";
        } else {
            PortCheck(config, port, id, problems).run(out);
        }
        ++id;
    }
}

}  // namespace tarn
