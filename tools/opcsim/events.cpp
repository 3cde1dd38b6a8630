/*
 * Lets a client raise OPC UA events by writing JSON text to a string variable. The write callback
 * only copies the text into a queue, and a repeated server callback later parses each entry and
 * triggers its events on the Server object. The queue has no lock, so both callbacks must run on
 * the same thread. Setup goes in dependency order: event type, its property, the variable, the
 * write callback, then the timer.
 */
#include "events.h"

#include <deque>
#include <string>

#include <nlohmann/json.hpp>

namespace tarn::sim {

namespace {

constexpr double raise_period_ms = 10.0;
constexpr long max_count = 100000;
// This is only the ceiling for what a client may request; a monitored item still has to ask for a
// long queue to get one.
constexpr UA_UInt32 event_queue_max = 10000;

// Requests written to Events.Raise, waiting for the next tick. Kept for the process's
// life: one simulator per process.
std::deque<std::string>& requests() {
    static std::deque<std::string> queue;
    return queue;
}

// These ids point straight at string literals, without a copy, so they stay valid for the whole
// run and must not be cleared.
const UA_NodeId sim_event_type = UA_NODEID_STRING(1, const_cast<char*>("SimEventType"));
const UA_NodeId raise_node = UA_NODEID_STRING(1, const_cast<char*>("Events.Raise"));

// Runs after the value is stored and returns nothing, so it cannot refuse a write: a missing value
// or anything but a scalar string is simply not queued. The text is copied by length, because a
// UA_String has no terminating zero.
void on_raise_write(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const UA_NumericRange*,
                    const UA_DataValue* data) {
    if (data == nullptr || !data->hasValue || !UA_Variant_hasScalarType(&data->value, &UA_TYPES[UA_TYPES_STRING])) {
        return;
    }
    const auto* text = static_cast<const UA_String*>(data->value.data);
    requests().emplace_back(reinterpret_cast<const char*>(text->data), text->length);
}

// Missing keys take defaults: {} raises one SimEventType event with severity 500, message "event"
// and source "Server". If the event node cannot be created, this event is skipped and the caller
// goes on with the next.
void raise_one(UA_Server* server, const nlohmann::json& request) {
    const bool base = request.value("type", std::string("sim")) == "base";
    UA_NodeId event;
    if (UA_Server_createEvent(server, base ? UA_NODEID_NUMERIC(0, UA_NS0ID_BASEEVENTTYPE) : sim_event_type, &event) !=
        UA_STATUSCODE_GOOD) {
        return;
    }
    const UA_DateTime now = UA_DateTime_now();
    UA_Server_writeObjectProperty_scalar(server, event, UA_QUALIFIEDNAME(0, const_cast<char*>("Time")), &now,
                                         &UA_TYPES[UA_TYPES_DATETIME]);
    const auto severity = static_cast<UA_UInt16>(request.value("severity", 500));
    UA_Server_writeObjectProperty_scalar(server, event, UA_QUALIFIEDNAME(0, const_cast<char*>("Severity")),
                                         &severity, &UA_TYPES[UA_TYPES_UINT16]);
    const std::string message = request.value("message", std::string("event"));
    UA_LocalizedText text = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>(message.c_str()));
    UA_Server_writeObjectProperty_scalar(server, event, UA_QUALIFIEDNAME(0, const_cast<char*>("Message")), &text,
                                         &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
    const std::string source = request.value("source", std::string("Server"));
    UA_String source_name = UA_STRING(const_cast<char*>(source.c_str()));
    UA_Server_writeObjectProperty_scalar(server, event, UA_QUALIFIEDNAME(0, const_cast<char*>("SourceName")),
                                         &source_name, &UA_TYPES[UA_TYPES_STRING]);
    const UA_NodeId source_node = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER);
    UA_Server_writeObjectProperty_scalar(server, event, UA_QUALIFIEDNAME(0, const_cast<char*>("SourceNode")),
                                         &source_node, &UA_TYPES[UA_TYPES_NODEID]);
    // Pressure is a property of SimEventType alone, so a base event has no place for it. Without a
    // numeric "pressure" the property is left as it was created.
    if (!base && request.contains("pressure") && request["pressure"].is_number()) {
        const double pressure = request["pressure"].get<double>();
        UA_Server_writeObjectProperty_scalar(server, event, UA_QUALIFIEDNAME(1, const_cast<char*>("Pressure")),
                                             &pressure, &UA_TYPES[UA_TYPES_DOUBLE]);
    }
    // The final true deletes the event node once it has been triggered, so each repetition of a
    // request builds a new one and nodes do not pile up.
    UA_Server_triggerEvent(server, event, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER), nullptr, true);
}

// Empties the whole queue in one tick, oldest request first. The parser is told not to throw:
// malformed text gives a discarded value, which is not an object and is skipped like an array or a
// number.
void raise_tick(UA_Server* server, void*) {
    auto& queue = requests();
    while (!queue.empty()) {
        const nlohmann::json request = nlohmann::json::parse(queue.front(), nullptr, false);
        queue.pop_front();
        if (!request.is_object()) continue;
        long count = 1;
        // A count that is absent or not an integer, such as 2.5 or "3", leaves 1. Zero or a
        // negative count raises nothing, and 200000 stops at max_count, 100000.
        if (request.contains("count") && request["count"].is_number_integer()) count = request["count"].get<long>();
        for (long i = 0; i < count && i < max_count; ++i) raise_one(server, request);
    }
}

}  // namespace

bool add_event_source(UA_Server* server, std::string& error) {
    // Bursts of raised events (a "count") must fit an event item's queue: the stack caps
    // queues at 100 by default.
    UA_ServerConfig* config = UA_Server_getConfig(server);
    if (config->queueSizeLimits.max < event_queue_max) config->queueSizeLimits.max = event_queue_max;
    UA_ObjectTypeAttributes type = UA_ObjectTypeAttributes_default;
    type.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>("SimEventType"));
    UA_StatusCode status = UA_Server_addObjectTypeNode(
        server, sim_event_type, UA_NODEID_NUMERIC(0, UA_NS0ID_BASEEVENTTYPE), UA_NODEID_NUMERIC(0, UA_NS0ID_HASSUBTYPE),
        UA_QUALIFIEDNAME(1, const_cast<char*>("SimEventType")), type, nullptr, nullptr);
    // From here each step runs only if the one before succeeded, so status keeps the first failure
    // until the check at the end. Nodes already added are not removed.
    if (status == UA_STATUSCODE_GOOD) {
        UA_VariableAttributes pressure = UA_VariableAttributes_default;
        pressure.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>("Pressure"));
        pressure.dataType = UA_TYPES[UA_TYPES_DOUBLE].typeId;
        UA_NodeId property;
        // The null id lets the server pick one; it comes back in property, which the modelling
        // rule reference needs as its source.
        status = UA_Server_addVariableNode(server, UA_NODEID_NULL, sim_event_type,
                                           UA_NODEID_NUMERIC(0, UA_NS0ID_HASPROPERTY),
                                           UA_QUALIFIEDNAME(1, const_cast<char*>("Pressure")),
                                           UA_NODEID_NUMERIC(0, UA_NS0ID_PROPERTYTYPE), pressure, nullptr, &property);
        if (status == UA_STATUSCODE_GOOD) {
            // Mandatory, so that every event of the type gets the property.
            status = UA_Server_addReference(server, property, UA_NODEID_NUMERIC(0, UA_NS0ID_HASMODELLINGRULE),
                                            UA_EXPANDEDNODEID_NUMERIC(0, UA_NS0ID_MODELLINGRULE_MANDATORY), true);
        }
    }
    if (status == UA_STATUSCODE_GOOD) {
        UA_VariableAttributes raise = UA_VariableAttributes_default;
        raise.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>("Events.Raise"));
        raise.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
        raise.dataType = UA_TYPES[UA_TYPES_STRING].typeId;
        UA_String empty = UA_STRING_NULL;
        UA_Variant_setScalar(&raise.value, &empty, &UA_TYPES[UA_TYPES_STRING]);
        status = UA_Server_addVariableNode(server, raise_node, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                           UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                           UA_QUALIFIEDNAME(1, const_cast<char*>("Events.Raise")),
                                           UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), raise, nullptr, nullptr);
    }
    if (status == UA_STATUSCODE_GOOD) {
        // The first slot is the read callback, left unset. Attaching the callback after the node
        // exists keeps the initial empty string from being queued as a request.
        UA_ValueCallback callback{nullptr, &on_raise_write};
        status = UA_Server_setVariableNode_valueCallback(server, raise_node, callback);
    }
    if (status == UA_STATUSCODE_GOOD) {
        // No callback id is kept, so the tick goes on for as long as the server runs.
        status = UA_Server_addRepeatedCallback(server, &raise_tick, nullptr, raise_period_ms, nullptr);
    }
    if (status != UA_STATUSCODE_GOOD) {
        error = std::string("cannot add the event source: ") + UA_StatusCode_name(status);
        return false;
    }
    return true;
}

}  // namespace tarn::sim
