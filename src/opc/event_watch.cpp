/*
 * Subscribes to the events of a port's configured notifiers, turns them into JSON messages and
 * keeps, for each subscription entry, the list of conditions that still stand. pump() drives it:
 * it creates the subscription once per session, asks for a condition refresh, and lets the client
 * library call on_event(), which passes the fields to handle(). Messages gather in `pending`
 * during those callbacks, and pump() moves them to the outgoing queue afterwards. The `state`
 * object marks a live subscription; without it events are ignored. run_command() uses the same
 * condition lists to find the node and event id for acknowledge and confirm calls.
 */
#include "opc/event_watch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <spdlog/spdlog.h>

#include "config/node_text.h"
#include "core/shown.h"
#include "core/stats.h"
#include "opc/command_answer.h"
#include "opc/value_json.h"

namespace tarn {

namespace {

// Node ids of namespace 0 the watch needs.
constexpr uint32_t base_event_type = 2041;
constexpr uint32_t condition_type = 2782;
constexpr uint32_t acknowledgeable_condition_type = 2881;
constexpr uint32_t alarm_condition_type = 2915;
constexpr uint32_t refresh_start_event_type = 2787;
constexpr uint32_t refresh_end_event_type = 2788;
// The refresh method is called on the condition type's own node; acknowledge and confirm are
// called on the node of the single condition.
constexpr uint32_t condition_refresh_method = 3875;
constexpr uint32_t acknowledge_method = 9111;
constexpr uint32_t confirm_method = 9113;

// Used only when the client configuration sets no interval of its own (see configure()).
constexpr uint32_t connectivity_check_ms = 2000;
constexpr double publishing_ms = 100.0;
constexpr uint32_t item_queue_size = 1000;
// How often the watch looks whether the broker came back.
constexpr auto link_look_period = std::chrono::milliseconds(500);

// One select clause: the field at `path` of events of `type` (its Value, or its NodeId
// when `node` is set: the ConditionId).
struct Clause {
    uint32_t type;
    // An empty path selects an attribute of the type node itself instead of one of its children;
    // the ConditionId clause relies on that.
    std::vector<BrowseStep> path;
    bool node = false;
};

// The fields every event message carries, in the order of the message. The indexes below
// name them.
const std::vector<Clause>& fixed_clauses() {
    static const std::vector<Clause> clauses = {
        {base_event_type, {{0, "Time"}}},
        {base_event_type, {{0, "ReceiveTime"}}},
        {base_event_type, {{0, "EventId"}}},
        {base_event_type, {{0, "EventType"}}},
        {base_event_type, {{0, "SourceName"}}},
        {base_event_type, {{0, "SourceNode"}}},
        {base_event_type, {{0, "Severity"}}},
        {base_event_type, {{0, "Message"}}},
        {condition_type, {}, true},
        {condition_type, {{0, "ConditionName"}}},
        {alarm_condition_type, {{0, "ActiveState"}, {0, "Id"}}},
        {acknowledgeable_condition_type, {{0, "AckedState"}, {0, "Id"}}},
        {acknowledgeable_condition_type, {{0, "ConfirmedState"}, {0, "Id"}}},
        {condition_type, {{0, "Retain"}}},
        {condition_type, {{0, "BranchId"}}},
    };
    return clauses;
}
// Keys of the fixed fields, in clause order.
const char* const fixed_keys[] = {"time",         "receive_time", "event_id", "event_type", "source",
                                  "source_node",  "severity",     "message",  "condition_id", "condition",
                                  "active",       "acked",        "confirmed", "retain",     "branch_id"};
// These positions must agree with both fixed_clauses() and fixed_keys. A clause inserted at the
// front or in the middle shifts the ones behind it, so the three have to change together.
constexpr size_t f_event_id = 2;
constexpr size_t f_event_type = 3;
constexpr size_t f_severity = 6;
constexpr size_t f_condition_id = 8;
constexpr size_t f_retain = 13;
constexpr size_t f_branch_id = 14;
// Clauses from here to the end of the fixed ones are written only for conditions, so a field meant
// for plain events belongs in front of this position.
constexpr size_t condition_first = 8;
constexpr size_t fixed_count = 15;

void fill_operand(UA_SimpleAttributeOperand& operand, const Clause& clause) {
    UA_SimpleAttributeOperand_init(&operand);
    operand.typeDefinitionId = UA_NODEID_NUMERIC(0, clause.type);
    operand.attributeId = clause.node ? UA_ATTRIBUTEID_NODEID : UA_ATTRIBUTEID_VALUE;
    if (clause.path.empty()) return;
    operand.browsePath =
        static_cast<UA_QualifiedName*>(UA_Array_new(clause.path.size(), &UA_TYPES[UA_TYPES_QUALIFIEDNAME]));
    if (operand.browsePath == nullptr) throw std::bad_alloc();
    // The size is set only once the array exists, so an allocation failure leaves an operand that
    // can still be cleared with the filter.
    operand.browsePathSize = clause.path.size();
    for (size_t i = 0; i < clause.path.size(); ++i) {
        operand.browsePath[i].namespaceIndex = clause.path[i].ns;
        operand.browsePath[i].name = UA_String_fromChars(clause.path[i].name.c_str());
    }
}

// An OfType element over `type`.
void of_type(UA_ContentFilterElement& element, const UA_NodeId& type) {
    element.filterOperator = UA_FILTEROPERATOR_OFTYPE;
    element.filterOperands =
        static_cast<UA_ExtensionObject*>(UA_Array_new(1, &UA_TYPES[UA_TYPES_EXTENSIONOBJECT]));
    if (element.filterOperands == nullptr) throw std::bad_alloc();
    element.filterOperandsSize = 1;
    UA_LiteralOperand* literal = UA_LiteralOperand_new();
    if (literal == nullptr) throw std::bad_alloc();
    // The literal gets its own copy of the node id, so the filter does not depend on the caller's
    // list of types once it is built.
    UA_Variant_setScalarCopy(&literal->value, &type, &UA_TYPES[UA_TYPES_NODEID]);
    // From here the extension object owns the literal and frees it when the filter is cleared; it
    // must not be deleted separately.
    UA_ExtensionObject_setValue(&element.filterOperands[0], literal, &UA_TYPES[UA_TYPES_LITERALOPERAND]);
}

// An Or element over the elements `a` and `b`.
void either(UA_ContentFilterElement& element, uint32_t a, uint32_t b) {
    element.filterOperator = UA_FILTEROPERATOR_OR;
    element.filterOperands =
        static_cast<UA_ExtensionObject*>(UA_Array_new(2, &UA_TYPES[UA_TYPES_EXTENSIONOBJECT]));
    if (element.filterOperands == nullptr) throw std::bad_alloc();
    element.filterOperandsSize = 2;
    // The operands are positions in the where clause's element array, not pointers, so they stay
    // right only while build_filter() keeps its layout.
    const uint32_t operands[2] = {a, b};
    for (size_t i = 0; i < 2; ++i) {
        UA_ElementOperand* operand = UA_ElementOperand_new();
        if (operand == nullptr) throw std::bad_alloc();
        operand->index = operands[i];
        UA_ExtensionObject_setValue(&element.filterOperands[i], operand, &UA_TYPES[UA_TYPES_ELEMENTOPERAND]);
    }
}

// The filter of `config`: the fixed fields and its extra ones; with types, a where clause
// that keeps events of those types (and the refresh markers, which carry the refresh).
void build_filter(const EventSubscription& config, UA_EventFilter& filter) {
    const auto& fixed = fixed_clauses();
    const size_t count = fixed.size() + config.fields.size();
    filter.selectClauses = static_cast<UA_SimpleAttributeOperand*>(
        UA_Array_new(count, &UA_TYPES[UA_TYPES_SIMPLEATTRIBUTEOPERAND]));
    if (filter.selectClauses == nullptr) throw std::bad_alloc();
    filter.selectClausesSize = count;
    for (size_t i = 0; i < fixed.size(); ++i) fill_operand(filter.selectClauses[i], fixed[i]);
    for (size_t i = 0; i < config.fields.size(); ++i) {
        fill_operand(filter.selectClauses[fixed.size() + i], Clause{base_event_type, config.fields[i].steps});
    }
    // Without a where clause the server sends events of every type, and the refresh markers need
    // no leaf of their own.
    if (config.types.empty()) return;
    // These are shallow copies that may share memory with the configuration. They must not be
    // cleared here; of_type() makes the copies the filter owns.
    std::vector<UA_NodeId> types(config.types.begin(), config.types.end());
    types.push_back(UA_NODEID_NUMERIC(0, refresh_start_event_type));
    types.push_back(UA_NODEID_NUMERIC(0, refresh_end_event_type));
    // Or elements first (the root is element 0), each over the next Or (or the last leaf)
    // and one OfType leaf.
    const size_t leaves = types.size();
    // An Or takes two operands, so joining n leaves needs n - 1 of them. One configured type gives
    // 3 leaves and 2 Ors: element 0 is over 1 and 2, element 1 is over 4 and 3, and the leaves
    // stand at 2, 3 and 4.
    const size_t ors = leaves - 1;
    filter.whereClause.elements = static_cast<UA_ContentFilterElement*>(
        UA_Array_new(ors + leaves, &UA_TYPES[UA_TYPES_CONTENTFILTERELEMENT]));
    if (filter.whereClause.elements == nullptr) throw std::bad_alloc();
    filter.whereClause.elementsSize = ors + leaves;
    for (size_t i = 0; i < ors; ++i) {
        const auto next = static_cast<uint32_t>(i + 1 < ors ? i + 1 : ors + leaves - 1);
        either(filter.whereClause.elements[i], next, static_cast<uint32_t>(ors + i));
    }
    for (size_t i = 0; i < leaves; ++i) of_type(filter.whereClause.elements[ors + i], types[i]);
}

bool is_node(const UA_Variant& v) { return UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_NODEID]); }

// An absent value, a value of another type and a null node id all come back as nullptr. That makes
// this the test for whether an event belongs to a condition and whether it has a branch.
const UA_NodeId* node_of(const UA_Variant& v) {
    if (!is_node(v)) return nullptr;
    const auto* id = static_cast<const UA_NodeId*>(v.data);
    return UA_NodeId_isNull(id) ? nullptr : id;
}

bool numeric_node(const UA_Variant& v, uint32_t id) {
    const UA_NodeId* node = node_of(v);
    return node != nullptr && node->namespaceIndex == 0 && node->identifierType == UA_NODEIDTYPE_NUMERIC &&
           node->identifier.numeric == id;
}

// A field's JSON: node ids as their text, other values as in json value messages, null
// where the server gave nothing or the value has no JSON form.
void append_field(std::string& out, const UA_Variant& v) {
    if (UA_Variant_isEmpty(&v)) {
        out += "null";
    } else if (is_node(v)) {
        const UA_NodeId* node = node_of(v);
        out += node == nullptr ? std::string("null") : json_quoted(node_id_text(*node));
    } else if (!append_json_value(out, v)) {
        out += "null";
    }
}

// A missing field or one of another type counts as false, so a condition event without a usable
// Retain is treated as one that no longer stands.
bool flag(const UA_Variant& v) {
    return UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_BOOLEAN]) && *static_cast<const UA_Boolean*>(v.data);
}

// The length is taken from the byte string, so zero bytes inside an event id are kept. A value of
// another type gives an empty text.
std::string bytes_of(const UA_Variant& v) {
    if (!UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_BYTESTRING])) return {};
    const auto* bytes = static_cast<const UA_ByteString*>(v.data);
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->length);
}

}  // namespace

size_t event_field_count(const EventSubscription& config) { return fixed_count + config.fields.size(); }

// A field count that does not match the configuration gives an empty text, since positions could
// then no longer be trusted to name the right field. Keys of the extra fields are quoted because
// they come from the configuration.
std::string event_message(const EventSubscription& config, const UA_Variant* fields, size_t count) {
    if (count != event_field_count(config)) return {};
    const bool condition = node_of(fields[f_condition_id]) != nullptr;
    std::string body = "{";
    for (size_t i = 0; i < fixed_count; ++i) {
        // A plain event stops after the first eight fixed fields, and the extra fields still
        // follow. With two extra ones it has 10 keys, where a condition has 17.
        if (i >= condition_first && !condition) break;
        if (i > 0) body += ", ";
        body += '"';
        body += fixed_keys[i];
        body += "\": ";
        append_field(body, fields[i]);
    }
    for (size_t i = 0; i < config.fields.size(); ++i) {
        body += ", " + json_quoted(config.fields[i].path) + ": ";
        append_field(body, fields[fixed_count + i]);
    }
    body += "}";
    return body;
}

// Each entry points at its configuration inside the port, so the port's event list must neither
// move nor shrink while the watch lives.
EventWatch::EventWatch(ReadSession& session) : session(session) {
    for (const auto& config : session.port().events) {
        // Entries are allocated one by one because their addresses are handed to the library as
        // callback context; growing the vector must not move them.
        auto entry = std::make_unique<Entry>();
        entry->watch = this;
        entry->config = &config;
        entries.push_back(std::move(entry));
    }
}

// The library must not reconnect or open a new session by itself: the subscription id in `state`
// belongs to one session, and a loss has to show in pump() so that it is marked. A port without
// events keeps its configuration untouched.
void EventWatch::configure(UA_ClientConfig& config) const {
    if (entries.empty()) return;
    config.noReconnect = true;
    config.noNewSession = true;
    if (config.connectivityCheckInterval == 0) config.connectivityCheckInterval = connectivity_check_ms;
}

// Dropping `state` makes the next pump() subscribe again. A half-received refresh is thrown away,
// while the conditions already listed stay until a complete refresh replaces them.
void EventWatch::end_session() {
    state.reset();
    for (auto& entry : entries) {
        entry->refreshing = false;
        entry->refreshed.clear();
    }
}

// The subscription is deleted before end_session(), which discards its id. When the session is
// already gone, only the local state is dropped.
void EventWatch::pause() {
    if (!state) return;
    if (UA_Client* ua = session.session(); ua != nullptr && state->subscription != 0) {
        const UA_StatusCode status = UA_Client_Subscriptions_deleteSingle(ua, state->subscription);
        session.lost_on(status);
        spdlog::info("EventWatch: port {}: event subscription deleted, standby", shown(session.port().name));
    }
    end_session();
}

// True when at least one notifier is being watched. A notifier the server refuses is logged and
// skipped, while a lost session ends the attempt at once.
bool EventWatch::subscribe() {
    const OpcPort& port = session.port();
    UA_Client* ua = session.session();
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = publishing_ms;
    // Subscription context null: in the subscribe read mode the library's inactivity hook
    // belongs to the reader, which takes the context as its own.
    const UaCreateSubscriptionResponse response(
        UA_Client_Subscriptions_create(ua, request, nullptr, nullptr, nullptr));
    const UA_StatusCode status = response->responseHeader.serviceResult;
    if (status != UA_STATUSCODE_GOOD) {
        spdlog::error("EventWatch: port {}: the server refused the event subscription: {}", shown(port.name),
                      UA_StatusCode_name(status));
        session.lost_on(status);
        return false;
    }
    state->subscription = response->subscriptionId;
    size_t created = 0;
    for (auto& entry : entries) {
        const EventSubscription& config = *entry->config;
        // The filter lives for one round of the loop. The library only borrows it during the
        // create call, which is why the extension object below is marked as not to be deleted.
        UaOwned<UA_EventFilter, UA_TYPES_EVENTFILTER> filter;
        build_filter(config, *filter.get());
        UA_MonitoredItemCreateRequest item;
        UA_MonitoredItemCreateRequest_init(&item);
        item.itemToMonitor.nodeId = config.node;  // borrowed; never cleared
        // Events are delivered through the EventNotifier attribute of a node; watching its Value
        // would give data changes instead.
        item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
        item.monitoringMode = UA_MONITORINGMODE_REPORTING;
        item.requestedParameters.samplingInterval = 0;
        // The server is asked to hold up to this many events between two publishes and, when the
        // queue is full, to drop the oldest in favour of the newest.
        item.requestedParameters.queueSize = item_queue_size;
        item.requestedParameters.discardOldest = true;
        item.requestedParameters.filter.encoding = UA_EXTENSIONOBJECT_DECODED_NODELETE;
        item.requestedParameters.filter.content.decoded.type = &UA_TYPES[UA_TYPES_EVENTFILTER];
        item.requestedParameters.filter.content.decoded.data = filter.get();
        // The entry travels as the item's context and comes back in on_event(), which is how an
        // event finds its configuration and its list.
        UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createEvent(
            ua, state->subscription, UA_TIMESTAMPSTORETURN_BOTH, item, entry.get(), &EventWatch::on_event, nullptr);
        const UA_StatusCode item_status = result.statusCode;
        UA_MonitoredItemCreateResult_clear(&result);
        if (item_status != UA_STATUSCODE_GOOD) {
            spdlog::error("EventWatch: port {}: events {}: the server refused to watch {}: {}", shown(port.name),
                          shown(config.name), shown(config.node_text), UA_StatusCode_name(item_status));
            if (session.lost_on(item_status)) return false;
            continue;
        }
        ++created;
        spdlog::info("EventWatch: port {}: events {} from {} on {}", shown(port.name), shown(config.name),
                     shown(config.node_text), shown(config.topic));
    }
    return created > 0;
}

// Asks the server to send the standing conditions of this subscription again. The call only starts
// it: the conditions arrive as events between a start and an end marker, and handle() builds the
// list from them.
void EventWatch::refresh() {
    UA_Variant input;
    UA_Variant_init(&input);
    UA_UInt32 id = state->subscription;
    UA_Variant_setScalar(&input, &id, &UA_TYPES[UA_TYPES_UINT32]);  // borrowed
    size_t output_size = 0;
    UA_Variant* output = nullptr;
    const UA_StatusCode status =
        UA_Client_call(session.session(), UA_NODEID_NUMERIC(0, condition_type),
                       UA_NODEID_NUMERIC(0, condition_refresh_method), 1, &input, &output_size, &output);
    UA_Array_delete(output, output_size, &UA_TYPES[UA_TYPES_VARIANT]);
    if (status == UA_STATUSCODE_GOOD) return;  // the lists come with RefreshEndEvent
    // After a loss nothing is published here; the next session subscribes and asks again.
    if (session.lost_on(status)) return;
    spdlog::info("EventWatch: port {}: the server refused ConditionRefresh ({}); the alarm lists hold what comes "
                 "from now on",
                 shown(session.port().name), UA_StatusCode_name(status));
    // No end marker will come to publish the lists, so an entry that has never published one does
    // so now. Its subscribers then see at least an empty list, \"[]\".
    for (auto& entry : entries) {
        if (!entry->published) publish_list(*entry);
    }
}

// The library calls this from C code while the client runs. An exception must not pass through
// those frames, so it is caught and logged here and costs only the one event.
void EventWatch::on_event(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, size_t count,
                          UA_Variant* fields) {
    auto* entry = static_cast<Entry*>(context);
    // An event that arrives after end_session() belongs to a subscription that has been given up.
    if (entry == nullptr || !entry->watch->state) return;
    try {
        entry->watch->handle(*entry, count, fields);
    } catch (const std::exception& e) {
        spdlog::error("EventWatch: port {}: event not handled: {}", shown(entry->watch->session.port().name),
                      e.what());
    }
}

// Sorts one event: the refresh markers only switch the entry's mode, a plain event is published,
// and a condition event also updates the standing list. During a refresh, conditions are collected
// in `refreshed` instead.
void EventWatch::handle(Entry& entry, size_t count, const UA_Variant* fields) {
    const EventSubscription& config = *entry.config;
    if (count != event_field_count(config)) return;
    if (numeric_node(fields[f_event_type], refresh_start_event_type)) {
        entry.refreshing = true;
        entry.refreshed.clear();
        return;
    }
    if (numeric_node(fields[f_event_type], refresh_end_event_type)) {
        // An end without its start has collected nothing; taking it would replace the list with an
        // empty one.
        if (!entry.refreshing) return;
        entry.refreshing = false;
        // The collected set replaces the old list as a whole, so conditions that ended while there
        // was no session disappear. If A and B were listed and the refresh brings only B, A is
        // gone.
        entry.conditions = std::move(entry.refreshed);
        entry.refreshed.clear();
        spdlog::info("EventWatch: port {}: events {}: {} conditions standing after the refresh",
                     shown(session.port().name), shown(config.name), entry.conditions.size());
        publish_list(entry);
        return;
    }
    // Counted before the severity check, so events dropped below and those of a refresh are
    // included; the markers are not.
    ++stats().events_received;
    const UA_Variant& severity = fields[f_severity];
    // The limit itself passes: with min_severity 500, 499 is below and 500 is not. A severity that
    // is missing or of another type is not held back.
    const bool below = UA_Variant_hasScalarType(&severity, &UA_TYPES[UA_TYPES_UINT16]) &&
                       *static_cast<const UA_UInt16*>(severity.data) < config.min_severity;
    const UA_NodeId* condition = node_of(fields[f_condition_id]);
    // Only plain events can be dropped here. A condition goes on, because it may have to leave the
    // list.
    if (below && condition == nullptr) return;
    std::string body = event_message(config, fields, count);
    if (condition == nullptr) {
        pending.push_back(message_to(config.topic, std::move(body), false));
        return;
    }
    // A branch gets an entry of its own under the condition id, a space and the branch id.
    // run_command() looks up this same key, so a command for a branch has to send both parts as
    // its \"condition_id\".
    std::string key = node_id_text(*condition);
    if (const UA_NodeId* branch = node_of(fields[f_branch_id])) key += " " + node_id_text(*branch);
    if (below) {
        // Neither published nor listed: a condition whose state fell below the severity
        // (back to normal, often severity 0) leaves the list rather than stand there stale.
        if (!entry.refreshing && entry.conditions.erase(key) != 0) publish_list(entry);
        return;
    }
    // This local `state` hides the member that holds the subscription.
    Condition state;
    state.node = UaNodeId::copy_of(*condition);
    state.event_id = bytes_of(fields[f_event_id]);
    state.retain = flag(fields[f_retain]);
    // A copy, because `body` itself is moved into the event's own message further down while the
    // list needs the text for later.
    state.message = body;
    // Refresh events rebuild the list and are not published themselves.
    if (entry.refreshing) {
        // Conditions that are not retained are left out, so the list after the refresh holds only
        // standing ones.
        if (state.retain) entry.refreshed[key] = std::move(state);
        return;
    }
    // The event is queued ahead of the list it changes, so a subscriber sees the cause first.
    pending.push_back(message_to(config.topic, std::move(body), false));
    if (state.retain) {
        entry.conditions[key] = std::move(state);
    } else if (entry.conditions.erase(key) == 0) {
        return;  // nothing standing changed
    }
    publish_list(entry);
}

// Sends the complete list each time, in the order of the condition keys, as a retained message: a
// client that subscribes later gets the present state at once, and \"[]\" tells it that nothing
// stands.
void EventWatch::publish_list(Entry& entry) {
    std::string list = "[";
    for (const auto& [key, condition] : entry.conditions) {
        // The opening bracket is the one character present at first, so a longer text means an
        // element has been written and needs a separator.
        if (list.size() > 1) list += ", ";
        list += condition.message;
    }
    list += "]";
    msg message = message_to(entry.config->topic + "/active", std::move(list), true);
    // Not kept while the broker is away: a replayed message is not retained. The list is
    // published again when the broker is back (pump()).
    message.buffered = false;
    pending.push_back(std::move(message));
    // From now on refresh() need not send a first list for this entry, and follow_broker() repeats
    // its list when the broker returns.
    entry.published = true;
}

msg EventWatch::message_to(const std::string& topic, std::string payload, bool retain) const {
    const Delivery& delivery = session.port().delivery;
    msg message;
    message.topic = topic;
    message.value = std::move(payload);
    message.qos = delivery.qos;
    message.retain = retain;
    // Events carry their own times, so they are kept while the broker is away like json values.
    message.buffered = delivery.buffered;
    return message;
}

// Looks at the link at most once per period, although pump() calls it every time. Lists are
// repeated only on the change from down to up, not while the link stays up.
void EventWatch::follow_broker() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_link_look) return;
    next_link_look = now + link_look_period;
    const auto links = stats().links();
    const auto publisher = links.find("publisher");
    // A process that reports no \"publisher\" link counts as having one that is up, so nothing is
    // repeated for it.
    const bool up = publisher == links.end() || publisher->second;
    if (up && !broker_up) {
        for (auto& entry : entries) {
            if (entry->published) publish_list(*entry);
        }
    }
    broker_up = up;
}

// One round of the watch: start the subscription if there is none, let the library deliver events,
// hand over what they produced, then check the session. Without a session it returns early and
// `pending` keeps its messages for a later round.
void EventWatch::pump(SyncQueue<msg>& outgoing, uint32_t wait_ms) {
    if (entries.empty()) return;
    follow_broker();
    UA_Client* ua = session.session();
    if (!session.is_connected() || ua == nullptr) return;
    if (!state) {
        // The state must exist before subscribe(), which stores the subscription id in it, and
        // before the first callback, which ignores events without it. It also stays when
        // subscribing fails, which prevents a new attempt on every round.
        state = std::make_unique<Session>();
        // A notifier the server refuses is said once per session; the values go on.
        if (subscribe()) refresh();
        if (!session.is_connected()) return;
    }
    // Waits up to `wait_ms` for the network and runs on_event() from inside this call, on this
    // thread; that is why `pending` needs no lock.
    const UA_StatusCode status = UA_Client_run_iterate(ua, wait_ms);
    // The messages are handed over before the session is checked, so events that came in just
    // ahead of a loss still go out.
    if (!pending.empty()) {
        const size_t count = pending.size();
        // The queue reports how many messages it had to drop. With 10 pending and 3 dropped, 7
        // count as published.
        const size_t dropped = outgoing.push_batch(pending);
        stats().values_dropped += dropped;
        stats().events_published += count - dropped;
        pending.clear();
    }
    if (!session.is_connected()) return;  // the read mode saw the loss first
    UA_SecureChannelState channel = UA_SECURECHANNELSTATE_CLOSED;
    UA_SessionState ua_session = UA_SESSIONSTATE_CLOSED;
    UA_StatusCode connect_status = UA_STATUSCODE_GOOD;
    // The iterate call can succeed although the session is no longer activated, so the client's
    // own state is asked as well.
    UA_Client_getState(ua, &channel, &ua_session, &connect_status);
    if (status != UA_STATUSCODE_GOOD || connect_status != UA_STATUSCODE_GOOD ||
        ua_session != UA_SESSIONSTATE_ACTIVATED) {
        // The connection's own status is preferred as the reason, then that of the iterate call.
        // If both are good and only the session state is wrong, a closed connection is reported.
        const UA_StatusCode why = connect_status != UA_STATUSCODE_GOOD ? connect_status
                                  : status != UA_STATUSCODE_GOOD       ? status
                                                                       : UA_STATUSCODE_BADCONNECTIONCLOSED;
        spdlog::error("OpcClient: port {}: session lost ({})", shown(session.port().name), UA_StatusCode_name(why));
        spdlog::info("Connection lost. Try reconnect");
        session.mark_lost(why);
    }
}

// Sets `action` on every path, so callers may pass it uninitialised; nullptr and Action::none go
// together.
EventWatch::Entry* EventWatch::entry_of(const std::string& topic, Action& action) const {
    action = Action::none;
    for (const auto& entry : entries) {
        const std::string& base = entry->config->topic;
        // A shared beginning is not enough, the rest must be exactly one of the suffixes. For the
        // base \"a/b\", \"a/b/ack\" matches, while \"a/bc/ack\" leaves \"c/ack\" and the search
        // goes on with the next entry.
        if (topic.size() <= base.size() || topic.compare(0, base.size(), base) != 0) continue;
        const std::string rest = topic.substr(base.size());
        if (rest == "/ack") action = Action::acknowledge;
        if (rest == "/confirm") action = Action::confirm;
        if (action != Action::none) return entry.get();
    }
    return nullptr;
}

EventWatch::Action EventWatch::action_of(const std::string& topic) const {
    Action action;
    entry_of(topic, action);
    return action;
}

// The suffixes have to stay the same as those entry_of() recognises, or commands would arrive that
// nobody claims.
void EventWatch::command_topics(std::vector<std::string>& out) const {
    for (const auto& entry : entries) {
        out.push_back(entry->config->topic + "/ack");
        out.push_back(entry->config->topic + "/confirm");
    }
}

// Returns the status text for the answer. `reason` is filled only when the command is refused
// here; an error from the server is told by the returned status name alone. The payload is checked
// in full before the session is looked at.
std::string EventWatch::run_command(Action action, const std::string& topic, const std::string& payload,
                                    std::string& reason) {
    const char* what = action == Action::acknowledge ? "acknowledge" : "confirm";
    // The log line is cut to a limit, while the answer's reason keeps the whole text.
    const auto refuse = [&](std::string why) {
        reason = "EventWatch: " + std::string(what) + " on " + topic + ": " + why;
        spdlog::error("{}", shown(reason, 1000));
        return std::string(answer_status::refused);
    };
    // Parsing with exceptions turned off gives a discarded value for broken JSON, which then fails
    // the object check like any other wrong payload.
    const nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    const auto id = document.is_object() ? document.find("condition_id") : document.end();
    if (!document.is_object() || id == document.end() || !id->is_string()) {
        return refuse("not a JSON object with a \"condition_id\" text");
    }
    Action named;
    Entry* entry = entry_of(topic, named);
    const std::string condition_id = id->get<std::string>();
    // Without an entry this is an empty iterator that must not be compared; the test below looks
    // at `entry` first.
    const auto known = entry == nullptr ? std::map<std::string, Condition>::iterator{}
                                        : entry->conditions.find(condition_id);
    if (entry == nullptr || known == entry->conditions.end()) return refuse("unknown condition " + condition_id);
    // By default the command applies to the last state of the condition the list holds. A sender
    // that means a particular event names it with \"event_id\", in base64.
    std::string event_id = known->second.event_id;
    if (const auto given = document.find("event_id"); given != document.end()) {
        if (!given->is_string()) return refuse("\"event_id\" is not a base64 text");
        const std::string text = given->get<std::string>();
        UA_String input{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
        UA_ByteString decoded;
        UA_ByteString_init(&decoded);
        if (UA_ByteString_fromBase64(&decoded, &input) != UA_STATUSCODE_GOOD) {
            return refuse("\"event_id\" is not a base64 text");
        }
        // The bytes are copied out first, because the decoded buffer belongs to this function and
        // is freed right after.
        event_id.assign(reinterpret_cast<const char*>(decoded.data), decoded.length);
        UA_ByteString_clear(&decoded);
    }
    std::string comment;
    if (const auto given = document.find("comment"); given != document.end()) {
        if (!given->is_string()) return refuse("\"comment\" is not a text");
        comment = given->get<std::string>();
    }
    UA_Client* ua = session.session();
    if (ua == nullptr || !session.is_connected()) return refuse("no session");

    // The arguments borrow the memory of `event_id` and `comment`, so both must live until the
    // call returns, and none of these structures may be cleared.
    UA_ByteString event{event_id.size(), reinterpret_cast<UA_Byte*>(event_id.data())};
    UA_LocalizedText text;
    text.locale = UA_STRING_NULL;
    text.text = UA_String{comment.size(), reinterpret_cast<UA_Byte*>(comment.data())};
    UA_Variant inputs[2];
    UA_Variant_setScalar(&inputs[0], &event, &UA_TYPES[UA_TYPES_BYTESTRING]);  // borrowed
    UA_Variant_setScalar(&inputs[1], &text, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
    size_t output_size = 0;
    UA_Variant* output = nullptr;
    const UA_StatusCode status =
        UA_Client_call(ua, known->second.node, UA_NODEID_NUMERIC(0, action == Action::acknowledge ? acknowledge_method
                                                                                               : confirm_method),
                       2, inputs, &output_size, &output);
    UA_Array_delete(output, output_size, &UA_TYPES[UA_TYPES_VARIANT]);
    // A call that finds the connection gone marks the session lost, so the next pump() does not go
    // on with it.
    session.lost_on(status);
    if (status == UA_STATUSCODE_GOOD) {
        spdlog::info("EventWatch: port {}: {} {} ok", shown(session.port().name), what, shown(condition_id));
    } else {
        spdlog::error("EventWatch: port {}: {} {}: {}", shown(session.port().name), what, shown(condition_id),
                      UA_StatusCode_name(status));
    }
    // The list is not touched here, even on success: it changes when the server sends the
    // condition's new state as an event.
    return status_name(status);
}

}  // namespace tarn
