// The "subscribe" read mode of OpcClient (see subscription.h for the behaviour).
#include "opc/subscription.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <open62541/client_subscriptions.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "opc/opc_client.h"

namespace tarn {

namespace {

constexpr uint32_t connectivity_check_ms = 2000;
// The server sends a keep-alive at least this often when nothing changes, so a silent
// server is noticed within a few seconds.
constexpr double keepalive_target_ms = 3000.0;
constexpr uint32_t default_items_per_call = 1000;
// Server_ServerCapabilities_OperationLimits_MaxMonitoredItemsPerCall
constexpr uint32_t max_monitored_items_per_call_node = 11714;

// True for the codes that blame the filter rather than the node, so create_items can ask for the
// channel again without its deadband instead of giving it up.
bool filter_refused(UA_StatusCode status) {
    return status == UA_STATUSCODE_BADFILTERNOTALLOWED || status == UA_STATUSCODE_BADMONITOREDITEMFILTERUNSUPPORTED ||
           status == UA_STATUSCODE_BADMONITOREDITEMFILTERINVALID || status == UA_STATUSCODE_BADDEADBANDFILTERINVALID;
}

}  // namespace

// Both hooks only raise the `inactive` flag; pump_subscription acts on it once the library call
// has returned, so a session is not torn down from inside a callback.
void subscription_client_settings(UA_ClientConfig& config) {
    config.noReconnect = true;
    config.noNewSession = true;
    config.connectivityCheckInterval = connectivity_check_ms;
    config.inactivityCallback = &Subscription::on_inactive;
    config.subscriptionInactivityCallback = &Subscription::on_subscription_inactive;
}

// The two void pointers are those given at creation: the Subscription from create_subscription and
// the address of the table's Channel from create_items. Neither may move while the session's items
// exist.
void Subscription::on_change(UA_Client*, UA_UInt32, void* sub, UA_UInt32, void* channel, UA_DataValue* value) {
    auto* self = static_cast<Subscription*>(sub);
    const Channel& c = *static_cast<const Channel*>(channel);
    OpcClient& client = self->owner;
    // A DataValue without a status field means Good in OPC UA.
    const UA_StatusCode status = value->hasStatus ? value->status : UA_STATUSCODE_GOOD;
    // A Bad status publishes nothing; the value stays what was published last.
    if (UA_StatusCode_isBad(status)) {
        client.read_failed(c, status);
        return;
    }
    // Only collects into `pending`; pump_subscription pushes the batch after the iteration.
    client.queue_value(c, value->value, self->pending);
}

void Subscription::on_inactive(UA_Client* client) {
    // The client context has to be the OpcClient itself. The subscription may not exist yet,
    // because the client is connected before the first pump creates one.
    auto* owner = static_cast<OpcClient*>(UA_Client_getContext(client));
    if (owner != nullptr && owner->subscription) owner->subscription->inactive = true;
}

void Subscription::on_subscription_inactive(UA_Client*, UA_UInt32, void* sub) {
    if (sub != nullptr) static_cast<Subscription*>(sub)->inactive = true;
}

// Makes the new subscription the target of later items by setting `current`; items on earlier ones
// stay where they are. `another` changes only the log text.
bool OpcClient::create_subscription(bool another) {
    Subscription& sub = *subscription;
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    // Seconds to the milliseconds OPC UA expects.
    request.requestedPublishingInterval = static_cast<double>(opc_port.poll_interval) * 1000.0;
    // The 50 ms floor keeps the division below defined when poll_interval is 0. That case gives
    // 3000 / 50 = 60 keep-alive intervals, 1 s gives 3, and 2 s gives ceil(1.5) = 2.
    const double interval = std::max(request.requestedPublishingInterval, 50.0);
    request.requestedMaxKeepAliveCount =
        static_cast<UA_UInt32>(std::max(1.0, std::ceil(keepalive_target_ms / interval)));
    // OPC UA wants the lifetime to be at least three times the keep-alive count; 3 keep-alive
    // intervals become a lifetime of 12.
    request.requestedLifetimeCount = request.requestedMaxKeepAliveCount * 4;
    UA_CreateSubscriptionResponse response =
        UA_Client_Subscriptions_create(ua_client.get(), request, &sub, nullptr, nullptr);
    const UA_StatusCode status = response.responseHeader.serviceResult;
    sub.current = response.subscriptionId;
    // The server may revise the requested interval. The revised one is kept, since create_items
    // uses it as the sampling interval of channels without their own.
    if (status == UA_STATUSCODE_GOOD) sub.publishing_ms = response.revisedPublishingInterval;
    UA_CreateSubscriptionResponse_clear(&response);
    if (status != UA_STATUSCODE_GOOD) {
        spdlog::error("OpcClient: port {}: the server refused a subscription: {}", shown(opc_port.name),
                      UA_StatusCode_name(status));
        return false;
    }
    spdlog::info("OpcClient: port {}: {}subscription {} publishing every {} ms", shown(opc_port.name),
                 another ? "another " : "", sub.current, sub.publishing_ms);
    return true;
}

// Creates the monitored items of `wanted` (channel indexes) in chunks; channels the
// server wants differently (an unknown literal array element, a refused filter, a full
// subscription) are tried again the way that works.
bool OpcClient::create_items(std::vector<size_t> wanted, uint32_t per_call) {
    Subscription& sub = *subscription;
    // Lives across all rounds, so a channel listed here is requested without its filter from then
    // on.
    std::vector<size_t> no_filter;  // channels whose deadband the server refused
    while (!wanted.empty()) {
        std::vector<size_t> again;
        std::vector<size_t> next_subscription;
        // With 2500 channels and per_call 1000 the chunks hold 1000, 1000 and 500. per_call must
        // be above 0, or `first` would never advance.
        for (size_t first = 0; first < wanted.size(); first += per_call) {
            if (stop_requested()) return false;
            const size_t count = std::min<size_t>(per_call, wanted.size() - first);
            // Parallel arrays: slot k of each describes the same channel. They get their full size
            // up front, so the pointers into `filters` taken below stay valid until the call is
            // done.
            std::vector<UA_MonitoredItemCreateRequest> items(count);
            std::vector<UA_DataChangeFilter> filters(count);
            std::vector<void*> contexts(count);
            std::vector<UA_Client_DataChangeNotificationCallback> callbacks(count, &Subscription::on_change);
            std::vector<UA_Client_DeleteMonitoredItemCallback> deletes(count, nullptr);
            for (size_t k = 0; k < count; ++k) {
                const size_t index = wanted[first + k];
                Channel& c = table[index];
                UA_MonitoredItemCreateRequest& item = items[k];
                UA_MonitoredItemCreateRequest_init(&item);
                item.itemToMonitor = table.read_id(c);  // borrowed; never cleared
                item.monitoringMode = UA_MONITORINGMODE_REPORTING;
                item.requestedParameters.samplingInterval =
                    c.param->sampling_ms != 0 ? static_cast<double>(c.param->sampling_ms) : sub.publishing_ms;
                // With room for one value, a change that comes before the next publish replaces
                // the waiting one, so only the newest is delivered.
                item.requestedParameters.queueSize = 1;
                item.requestedParameters.discardOldest = true;
                const bool filtered = c.param->has_deadband &&
                                      std::find(no_filter.begin(), no_filter.end(), index) == no_filter.end();
                if (filtered) {
                    UA_DataChangeFilter_init(&filters[k]);
                    filters[k].trigger = UA_DATACHANGETRIGGER_STATUSVALUE;
                    filters[k].deadbandType = UA_DEADBANDTYPE_ABSOLUTE;
                    filters[k].deadbandValue = c.param->deadband;
                    // NODELETE marks the filter as borrowed: it belongs to the `filters` vector,
                    // and the library must not free it.
                    item.requestedParameters.filter.encoding = UA_EXTENSIONOBJECT_DECODED_NODELETE;
                    item.requestedParameters.filter.content.decoded.type = &UA_TYPES[UA_TYPES_DATACHANGEFILTER];
                    item.requestedParameters.filter.content.decoded.data = &filters[k];
                }
                // Comes back as the `channel` argument of on_change, long after this vector is
                // gone; it is the channel's address that must last, not the array.
                contexts[k] = &c;
            }
            UA_CreateMonitoredItemsRequest request;
            UA_CreateMonitoredItemsRequest_init(&request);
            request.subscriptionId = sub.current;
            request.timestampsToReturn = UA_TIMESTAMPSTORETURN_NEITHER;
            request.itemsToCreate = items.data();  // borrowed: the request is not cleared
            request.itemsToCreateSize = count;
            UA_CreateMonitoredItemsResponse response = UA_Client_MonitoredItems_createDataChanges(
                ua_client.get(), request, contexts.data(), callbacks.data(), deletes.data());
            const UA_StatusCode status = response.responseHeader.serviceResult;
            // The loop below reads results[k] for every k under `count`, so a shorter answer has
            // to stop here.
            if (status != UA_STATUSCODE_GOOD || response.resultsSize != count) {
                UA_CreateMonitoredItemsResponse_clear(&response);
                spdlog::error("OpcClient: port {}: the server refused to create monitored items: {}",
                              shown(opc_port.name), UA_StatusCode_name(status));
                lost_on(status);
                return false;
            }
            for (size_t k = 0; k < count; ++k) {
                const size_t index = wanted[first + k];
                Channel& c = table[index];
                const UA_StatusCode result = response.results[k].statusCode;
                // The order of these branches matters: an undecided channel first settles whether
                // its literal id exists, and only then are filter and capacity refusals looked at.
                // A channel put in none of the retry lists is finished for this call.
                if (result == UA_STATUSCODE_GOOD) {
                    if (c.read == ElementRead::undecided) table.use_literal(c);
                } else if (c.read == ElementRead::undecided && result == UA_STATUSCODE_BADNODEIDUNKNOWN) {
                    table.use_element(c);
                    again.push_back(index);
                } else if (c.param->has_deadband && filter_refused(result) &&
                           std::find(no_filter.begin(), no_filter.end(), index) == no_filter.end()) {
                    spdlog::warn("OpcClient: port {}: the server refused the deadband of channel {} of {} ({}); "
                                 "monitoring it without one",
                                 shown(opc_port.name), shown(c.param->name), shown(c.device->name),
                                 UA_StatusCode_name(result));
                    // The search in the condition lets a channel in here once; a second filter
                    // refusal falls through to the branches below.
                    no_filter.push_back(index);
                    again.push_back(index);
                } else if (result == UA_STATUSCODE_BADTOOMANYMONITOREDITEMS) {
                    // Kept apart from `again` because these can succeed only after a new
                    // subscription has been opened.
                    next_subscription.push_back(index);
                } else if (!c.reported) {
                    // Refused items are reported once per session, not on every interval.
                    c.reported = true;
                    read_failed(c, result);
                }
            }
            UA_CreateMonitoredItemsResponse_clear(&response);
        }
        if (!next_subscription.empty()) {
            // One new subscription per round, however many channels were turned away. It changes
            // sub.current, so the whole next round goes to it, including channels retried for
            // other reasons.
            if (!create_subscription(true)) return false;
            again.insert(again.end(), next_subscription.begin(), next_subscription.end());
        }
        wanted = std::move(again);
    }
    return true;
}

// One turn of the port worker: the first call in a session sets everything up, and each call then
// lets the library work for up to `wait`, passes on the values and checks the session.
void OpcClient::pump_subscription(SyncQueue<msg>& outgoing, std::chrono::milliseconds wait) {
    if (!connected || !ua_client) return;
    if (!subscription) {
        // Has to exist before the two create calls, which work through `subscription` and hand its
        // address to the library.
        subscription = std::make_unique<Subscription>(*this);
        const uint32_t per_call = server_limit(max_monitored_items_per_call_node, default_items_per_call);
        std::vector<size_t> all(table.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        if (!create_subscription(false) || !create_items(std::move(all), per_call)) {
            // A stop request also makes create_items return false, and that must not be logged as
            // a lost connection.
            if (connected && !stop_requested()) {
                // A server that cannot serve the subscription: try again with a new session.
                spdlog::info("Connection lost. Try reconnect");
                mark_lost();
            }
            return;
        }
        subscription->created = true;
    }
    // The callbacks run inside this call and fill `pending` and `inactive`, so both are read only
    // afterwards.
    const UA_StatusCode status = UA_Client_run_iterate(ua_client.get(), static_cast<UA_UInt32>(wait.count()));
    // Done before the session check, so values that arrived just before a loss still reach the
    // queue.
    stats().values_dropped += outgoing.push_batch(subscription->pending);
    UA_SecureChannelState channel = UA_SECURECHANNELSTATE_CLOSED;
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_StatusCode connect_status = UA_STATUSCODE_GOOD;
    UA_Client_getState(ua_client.get(), &channel, &session, &connect_status);
    if (subscription->inactive || status != UA_STATUSCODE_GOOD || connect_status != UA_STATUSCODE_GOOD ||
        session != UA_SESSIONSTATE_ACTIVATED) {
        // The most specific cause wins: the client's connect status, then the iteration's result.
        // BadConnectionClosed stands in when only the inactive flag or the session state shows the
        // loss.
        const UA_StatusCode why = connect_status != UA_STATUSCODE_GOOD ? connect_status
                                  : status != UA_STATUSCODE_GOOD       ? status
                                                                       : UA_STATUSCODE_BADCONNECTIONCLOSED;
        spdlog::error("OpcClient: port {}: session lost ({}{})", shown(opc_port.name), UA_StatusCode_name(why),
                      subscription->inactive ? ", the server stopped answering" : "");
        spdlog::info("Connection lost. Try reconnect");
        mark_lost();
    }
}

}  // namespace tarn
