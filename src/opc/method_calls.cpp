/*
 * Reads the signatures of a port's methods, then uses them to turn JSON arguments into one Call
 * request and its result into a CallOutcome. start() fills a table keyed by the address of each
 * OpcMethod inside the port, so those objects must not move while the table is in use, and call()
 * needs the same object, not a copy. A problem recorded by start() makes call() refuse before
 * anything is sent. Until start() has run in a session, call() refuses as well.
 */
#include "opc/method_calls.h"

#include <fmt/format.h>
#include <open62541/client_highlevel.h>
#include <spdlog/spdlog.h>

#include "config/node_text.h"
#include "core/shown.h"
#include "opc/ua_handles.h"
#include "opc/value_json.h"

namespace tarn {

namespace {

using UaCallResponse = UaOwned<UA_CallResponse, UA_TYPES_CALLRESPONSE>;

// The value of the property `name` of `node`; false when the node has no such property.
bool read_property(UA_Client* client, const UA_NodeId& node, const char* name, UaVariant& out, UA_StatusCode& status) {
    for (const auto& [target, browse_name] :
         browse_names(client, node, UA_NS0ID_HASPROPERTY, UA_BROWSEDIRECTION_FORWARD, true, &status)) {
        if (browse_name != name) continue;
        status = UA_Client_readValueAttribute(client, target, out.get());
        return status == UA_STATUSCODE_GOOD;
    }
    // Status tells the two kinds of false apart: good here means that the browse worked and the
    // property is absent, bad that the browse failed.
    return false;
}

// Appends to `out`, so the caller passes an empty list. A missing or empty property is a success
// with no arguments; only a failed read or a value of another type sets `problem`.
bool read_arguments(UA_Client* client, const UA_NodeId& method, const char* property,
                    std::vector<MethodTable::Argument>& out, std::string& problem) {
    UaVariant value;
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    if (!read_property(client, method, property, value, status)) {
        if (status == UA_STATUSCODE_GOOD) return true;  // no such property: no arguments
        problem = fmt::format("cannot read its {}: {}", property, UA_StatusCode_name(status));
        return false;
    }
    // An empty list may come as an empty variant or an empty array of any type.
    if (value->type == nullptr || (!UA_Variant_isScalar(value.get()) && value->arrayLength == 0)) return true;
    if (value->type != &UA_TYPES[UA_TYPES_ARGUMENT]) {
        problem = fmt::format("its {} holds no Argument list", property);
        return false;
    }
    const auto* arguments = static_cast<const UA_Argument*>(value->data);
    // A scalar variant has arrayLength 0, so a lone Argument must be counted as 1 here or it would
    // be lost.
    const size_t count = UA_Variant_isScalar(value.get()) ? 1 : value->arrayLength;
    for (size_t i = 0; i < count; ++i) {
        const UA_Argument& a = arguments[i];
        // The name needs its explicit length, since a UA_String is not zero-terminated.
        out.push_back({std::string(reinterpret_cast<const char*>(a.name.data), a.name.length),
                       UaNodeId::copy_of(a.dataType), a.valueRank});
    }
    return true;
}

}  // namespace

bool read_signature(UA_Client* client, const UA_NodeId& method, MethodTable::Signature& out) {
    // When the inputs fail, the outputs are not read, so `problem` keeps the first cause.
    return read_arguments(client, method, "InputArguments", out.inputs, out.problem) &&
           read_arguments(client, method, "OutputArguments", out.outputs, out.problem);
}

void MethodTable::start(UA_Client* client, const OpcPort& port, StructTypes& types) {
    signatures.clear();
    for (const auto& device : port.devices) {
        for (const auto& method : device.methods) {
            // The entry is made before the read, so a method that fails still has one, and call()
            // can answer with its problem.
            Signature& s = signatures[&method];
            if (read_signature(client, method.method, s)) {
                for (const auto* list : {&s.inputs, &s.outputs}) {
                    for (const Argument& a : *list) {
                        // This leaves only the inner loop, but a problem found in the inputs also
                        // stops the outputs at their first argument, so the first problem is the
                        // one kept.
                        if (!s.problem.empty()) break;
                        if (!types.learn(client, a.type)) s.problem = "argument " + a.name + ": " + types.problem(a.type);
                    }
                }
            }
            if (!s.problem.empty()) {
                spdlog::error("OpcClient: port {}: device {}: method {} ({}) cannot be called: {}", shown(port.name),
                              shown(device.name), shown(method.name), shown(method.method_text), s.problem);
            }
        }
    }
}

const MethodTable::Signature* MethodTable::signature(const OpcMethod& method) const {
    const auto it = signatures.find(&method);
    return it == signatures.end() ? nullptr : &it->second;
}

CallOutcome MethodTable::call(UA_Client* client, const OpcMethod& method, const nlohmann::json& args,
                              const StructTypes& types) const {
    CallOutcome outcome;
    // Every early return before the request relies on this status and sets only the reason; `code`
    // stays good, as no service call was made.
    outcome.status = "refused";
    const Signature* s = signature(method);
    if (s == nullptr || client == nullptr) {
        outcome.reason = "the session has not read the method's arguments";
        return outcome;
    }
    if (!s->problem.empty()) {
        outcome.reason = s->problem;
        return outcome;
    }
    // The arguments in their order: a JSON array as it stands, an object by name.
    std::vector<const nlohmann::json*> values;
    if (args.is_array()) {
        if (args.size() != s->inputs.size()) {
            outcome.reason = fmt::format("takes {} arguments, got {}", s->inputs.size(), args.size());
            return outcome;
        }
        for (const auto& a : args) values.push_back(&a);
    } else if (args.is_object()) {
        // Walking the signature, not the object, puts the values in the order the server expects,
        // whatever order the keys came in.
        for (const Argument& a : s->inputs) {
            const auto it = args.find(a.name);
            if (it == args.end()) {
                outcome.reason = "argument " + a.name + " is missing";
                return outcome;
            }
            values.push_back(&*it);
        }
        // The loop above finds missing names only. With inputs a and b, {"a": 1, "b": 2, "c": 3}
        // passes it and is refused here for c.
        for (auto given = args.begin(); given != args.end(); ++given) {
            bool known = false;
            for (const Argument& a : s->inputs) known = known || a.name == given.key();
            if (!known) {
                outcome.reason = "argument " + given.key() + " is not an argument of the method";
                return outcome;
            }
        }
    } else {
        outcome.reason = "the arguments are not a JSON array or object";
        return outcome;
    }
    std::vector<UaVariant> owned(values.size());
    std::vector<UA_Variant> inputs(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        std::string why;
        const Argument& a = s->inputs[i];
        // In OPC UA a value rank of -1 means scalar only; every other rank, including those that
        // allow a scalar or an array, passes true.
        if (!types.to_variant(a.type, *values[i], a.rank != -1, *owned[i].get(), why, a.name)) {
            outcome.reason = "argument " + why;
            return outcome;
        }
        inputs[i] = *owned[i];  // shallow: the owners free it
    }

    UA_CallMethodRequest item;
    UA_CallMethodRequest_init(&item);
    // The request only points at the method's node ids and at `inputs`, so it must not be cleared:
    // that would free memory owned elsewhere.
    item.objectId = method.object;  // borrowed
    item.methodId = method.method;
    item.inputArguments = inputs.data();
    item.inputArgumentsSize = inputs.size();
    UA_CallRequest request;
    UA_CallRequest_init(&request);
    request.methodsToCall = &item;
    request.methodsToCallSize = 1;
    UaCallResponse response(UA_Client_Service_call(client, request));
    UA_StatusCode status = response->responseHeader.serviceResult;
    // Taken before `status` moves on to the method's own result: a method that ends in
    // BadInvalidState within a good service call leaves `code` good, so it does not look like a
    // lost connection.
    outcome.code = status;
    if (status == UA_STATUSCODE_GOOD && response->resultsSize != 1) status = UA_STATUSCODE_BADUNEXPECTEDERROR;
    // Stays null unless the service succeeded with exactly one result, hence the null checks
    // below; past the failure return it is always set.
    const UA_CallMethodResult* result = status == UA_STATUSCODE_GOOD ? &response->results[0] : nullptr;
    if (result != nullptr) status = result->statusCode;
    outcome.status = status_name(status);
    if (status != UA_STATUSCODE_GOOD) {
        // Which argument the server refused, when it says.
        for (size_t i = 0; result != nullptr && i < result->inputArgumentResultsSize && i < s->inputs.size(); ++i) {
            if (result->inputArgumentResults[i] != UA_STATUSCODE_GOOD) {
                outcome.reason = fmt::format("argument {}: {}", s->inputs[i].name,
                                             status_name(result->inputArgumentResults[i]));
                break;
            }
        }
        return outcome;
    }
    outcome.outputs = "[";
    for (size_t i = 0; i < result->outputArgumentsSize; ++i) {
        if (i != 0) outcome.outputs += ", ";
        // An output that cannot be converted becomes null, so the later ones keep their positions:
        // [1, null, 3].
        if (!append_json_value(outcome.outputs, result->outputArguments[i], &types)) outcome.outputs += "null";
    }
    outcome.outputs += "]";
    return outcome;
}

}  // namespace tarn
