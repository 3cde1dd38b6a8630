// The "subscribe" read mode: the server samples the channels and reports what changed. One subscription per session (more when the server limits the monitored
// items per subscription), publishing interval = the port's poll_interval (0: the server's
// fastest), one monitored item per channel on its Value attribute with queue size 1, and
// the channel's own sampling_ms and absolute deadband where it sets them. Items are created
// in chunks of the server's MaxMonitoredItemsPerCall.
//
// The first notification of every item carries its current value, so after every
// (re)connection each channel is published once; afterwards only changes are. A session
// that stops answering (keep-alive, connectivity check) or closes is marked lost, and the
// port worker's reconnection creates the subscription anew with the new session.
//
// Thread contract: owned by an OpcClient and used on its port worker's thread only; the
// library calls the callbacks from inside UA_Client_run_iterate on that thread. What the
// reader keeps (the subscription's state) belongs to one session and goes with its client.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <open62541/client_subscriptions.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "core/stats.h"
#include "opc/read_session.h"
#include "opc/reader.h"

namespace tarn {

namespace {

constexpr uint32_t connectivity_check_ms = 2000;
// The server sends a keep-alive at least this often when nothing changes, so a silent
// server is noticed within a few seconds.
constexpr double keepalive_target_ms = 3000.0;
constexpr uint32_t default_items_per_call = 1000;
// How long one turn waits for the server.
constexpr auto turn = std::chrono::milliseconds(50);

bool filter_refused(UA_StatusCode status) {
    return status == UA_STATUSCODE_BADFILTERNOTALLOWED || status == UA_STATUSCODE_BADMONITOREDITEMFILTERUNSUPPORTED ||
           status == UA_STATUSCODE_BADMONITOREDITEMFILTERINVALID || status == UA_STATUSCODE_BADDEADBANDFILTERINVALID;
}

class SubscriptionReader final : public Reader {
public:
    explicit SubscriptionReader(ReadSession& client) : client(client) {}

    // No silent reconnection by the library (the port worker reconnects and subscribes
    // again), a connectivity check every few seconds and the hooks that report an inactive
    // session.
    void configure(UA_ClientConfig& config) override {
        config.clientContext = this;
        config.noReconnect = true;
        config.noNewSession = true;
        config.connectivityCheckInterval = connectivity_check_ms;
        config.inactivityCallback = &SubscriptionReader::on_inactive;
        config.subscriptionInactivityCallback = &SubscriptionReader::on_subscription_inactive;
    }
    void end_session() override { state.reset(); }
    // Deletes the session's subscriptions, so a standby member gets no notifications; the
    // next read() subscribes again and the server's first notifications bring every value.
    void pause() override;
    void read(SyncQueue<msg>& outgoing) override;
    // The server samples; each turn already waited for what it sends.
    Clock::time_point next_read(Clock::time_point, Clock::time_point ended) override { return ended; }
    bool reads_passes() const override { return false; }

private:
    // What one session's subscriptions need.
    struct State {
        bool inactive = false;     // the library reported the session or a subscription silent
        double publishing_ms = 0;
        uint32_t current = 0;      // the subscription new items go to
        std::vector<uint32_t> ids;  // every subscription of this session
        Batch<msg> pending;  // values of this turn, handed to the queue at once
        // heartbeat_s: per channel the message published last and when.
        std::vector<std::string> last_message;
        std::vector<Clock::time_point> last_sent;
        size_t sweep = 0;  // where the next look for channels due a heartbeat starts
    };

    // heartbeat_s: remembers what channel `index` published last (the end of `pending` from
    // `mark` on).
    void remember(size_t index, size_t mark);
    // heartbeat_s: republishes the channels of this turn's share whose message is older
    // than heartbeat_s, so every channel is looked at about once a second.
    void heartbeat();

    // A new subscription for the items to come (`another` when the last one is full).
    bool create_subscription(bool another);
    // The monitored items of the channels `wanted` (indexes into the table).
    bool create_items(std::vector<size_t> wanted, uint32_t per_call);

    static void on_change(UA_Client*, UA_UInt32, void* reader, UA_UInt32, void* channel, UA_DataValue* value);
    static void on_inactive(UA_Client* ua);
    static void on_subscription_inactive(UA_Client*, UA_UInt32, void* reader);

    ReadSession& client;
    std::unique_ptr<State> state;  // null until the session's subscription is created
};

void SubscriptionReader::pause() {
    if (!state) return;
    if (UA_Client* ua = client.session()) {
        for (uint32_t id : state->ids) {
            const UA_StatusCode status = UA_Client_Subscriptions_deleteSingle(ua, id);
            if (status != UA_STATUSCODE_GOOD && client.lost_on(status)) break;
        }
        spdlog::info("OpcClient: port {}: subscriptions deleted, standby", shown(client.port().name));
    }
    state.reset();
}

void SubscriptionReader::on_change(UA_Client*, UA_UInt32, void* reader, UA_UInt32, void* channel,
                                   UA_DataValue* value) {
    auto* self = static_cast<SubscriptionReader*>(reader);
    if (!self->state) return;
    Channel& c = *static_cast<Channel*>(channel);
    const UA_StatusCode status = value->hasStatus ? value->status : UA_STATUSCODE_GOOD;
    Batch<msg>& pending = self->state->pending;
    const size_t mark = pending.size();
    // A Bad status publishes no value; the value stays what was published last (in json the
    // status is published once).
    if (UA_StatusCode_isBad(status)) {
        self->client.read_failed(c, status, pending);
    } else {
        self->client.queue_value(c, *value, pending);
    }
    self->remember(self->client.channels().index_of(c), mark);
}

void SubscriptionReader::remember(size_t index, size_t mark) {
    if (state->last_message.empty() || state->pending.size() <= mark) return;
    state->last_message[index] = state->pending[state->pending.size() - 1].value;
    state->last_sent[index] = Clock::now();
}

void SubscriptionReader::heartbeat() {
    const OpcPort& port = client.port();
    const size_t n = state->last_message.size();
    if (n == 0) return;
    const std::chrono::seconds every(port.delivery.heartbeat_s);
    const auto now = Clock::now();
    // The share of one turn, so that a sweep over every channel takes about a second.
    const size_t share = std::max<size_t>(1, (n * static_cast<size_t>(turn.count()) + 999) / 1000);
    ChannelTable& table = client.channels();
    for (size_t k = 0; k < share && k < n; ++k) {
        const size_t i = state->sweep;
        state->sweep = (state->sweep + 1) % n;
        if (state->last_message[i].empty() || now - state->last_sent[i] < every) continue;
        client.add_message(table[i], state->pending).value = state->last_message[i];
        state->last_sent[i] = now;
    }
}

void SubscriptionReader::on_inactive(UA_Client* ua) {
    auto* self = static_cast<SubscriptionReader*>(UA_Client_getContext(ua));
    if (self != nullptr && self->state) self->state->inactive = true;
}

void SubscriptionReader::on_subscription_inactive(UA_Client*, UA_UInt32, void* reader) {
    auto* self = static_cast<SubscriptionReader*>(reader);
    if (self != nullptr && self->state) self->state->inactive = true;
}

bool SubscriptionReader::create_subscription(bool another) {
    const OpcPort& port = client.port();
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = static_cast<double>(port.poll_interval) * 1000.0;
    const double interval = std::max(request.requestedPublishingInterval, 50.0);
    request.requestedMaxKeepAliveCount =
        static_cast<UA_UInt32>(std::max(1.0, std::ceil(keepalive_target_ms / interval)));
    request.requestedLifetimeCount = request.requestedMaxKeepAliveCount * 4;
    const UaCreateSubscriptionResponse response(
        UA_Client_Subscriptions_create(client.session(), request, this, nullptr, nullptr));
    const UA_StatusCode status = response->responseHeader.serviceResult;
    state->current = response->subscriptionId;
    if (status == UA_STATUSCODE_GOOD) {
        state->publishing_ms = response->revisedPublishingInterval;
        state->ids.push_back(response->subscriptionId);
    }
    if (status != UA_STATUSCODE_GOOD) {
        spdlog::error("OpcClient: port {}: the server refused a subscription: {}", shown(port.name),
                      UA_StatusCode_name(status));
        return false;
    }
    spdlog::info("OpcClient: port {}: {}subscription {} publishing every {} ms", shown(port.name),
                 another ? "another " : "", state->current, state->publishing_ms);
    return true;
}

// Creates the monitored items of `wanted` (channel indexes) in chunks; channels the
// server wants differently (an unknown literal array element, a refused filter, a full
// subscription) are tried again the way that works.
bool SubscriptionReader::create_items(std::vector<size_t> wanted, uint32_t per_call) {
    const OpcPort& port = client.port();
    ChannelTable& table = client.channels();
    std::vector<size_t> no_filter;  // channels whose deadband the server refused
    while (!wanted.empty()) {
        std::vector<size_t> again;
        std::vector<size_t> next_subscription;
        for (size_t first = 0; first < wanted.size(); first += per_call) {
            if (client.stop_requested()) return false;
            const size_t count = std::min<size_t>(per_call, wanted.size() - first);
            std::vector<UA_MonitoredItemCreateRequest> items(count);
            std::vector<UA_DataChangeFilter> filters(count);
            std::vector<void*> contexts(count);
            std::vector<UA_Client_DataChangeNotificationCallback> callbacks(count, &SubscriptionReader::on_change);
            std::vector<UA_Client_DeleteMonitoredItemCallback> deletes(count, nullptr);
            for (size_t k = 0; k < count; ++k) {
                const size_t index = wanted[first + k];
                Channel& c = table[index];
                UA_MonitoredItemCreateRequest& item = items[k];
                UA_MonitoredItemCreateRequest_init(&item);
                item.itemToMonitor = table.read_id(c);  // borrowed; never cleared
                item.monitoringMode = UA_MONITORINGMODE_REPORTING;
                item.requestedParameters.samplingInterval =
                    c.param->sampling_ms != 0 ? static_cast<double>(c.param->sampling_ms) : state->publishing_ms;
                item.requestedParameters.queueSize = 1;
                item.requestedParameters.discardOldest = true;
                const bool filtered = c.param->has_deadband &&
                                      std::find(no_filter.begin(), no_filter.end(), index) == no_filter.end();
                if (filtered) {
                    UA_DataChangeFilter_init(&filters[k]);
                    filters[k].trigger = UA_DATACHANGETRIGGER_STATUSVALUE;
                    filters[k].deadbandType = UA_DEADBANDTYPE_ABSOLUTE;
                    filters[k].deadbandValue = c.param->deadband;
                    item.requestedParameters.filter.encoding = UA_EXTENSIONOBJECT_DECODED_NODELETE;
                    item.requestedParameters.filter.content.decoded.type = &UA_TYPES[UA_TYPES_DATACHANGEFILTER];
                    item.requestedParameters.filter.content.decoded.data = &filters[k];
                }
                contexts[k] = &c;
            }
            UA_CreateMonitoredItemsRequest request;
            UA_CreateMonitoredItemsRequest_init(&request);
            request.subscriptionId = state->current;
            request.timestampsToReturn = client.timestamps();
            request.itemsToCreate = items.data();  // borrowed: the request is not cleared
            request.itemsToCreateSize = count;
            const UaCreateMonitoredItemsResponse response(UA_Client_MonitoredItems_createDataChanges(
                client.session(), request, contexts.data(), callbacks.data(), deletes.data()));
            const UA_StatusCode status = response->responseHeader.serviceResult;
            if (status != UA_STATUSCODE_GOOD || response->resultsSize != count) {
                spdlog::error("OpcClient: port {}: the server refused to create monitored items: {}",
                              shown(port.name), UA_StatusCode_name(status));
                client.lost_on(status);
                return false;
            }
            for (size_t k = 0; k < count; ++k) {
                const size_t index = wanted[first + k];
                Channel& c = table[index];
                const UA_StatusCode result = response->results[k].statusCode;
                if (table.settle(c, result)) {
                    again.push_back(index);
                } else if (result == UA_STATUSCODE_GOOD) {
                    continue;
                } else if (c.param->has_deadband && filter_refused(result) &&
                           std::find(no_filter.begin(), no_filter.end(), index) == no_filter.end()) {
                    spdlog::warn("OpcClient: port {}: the server refused the deadband of channel {} of {} ({}); "
                                 "monitoring it without one",
                                 shown(port.name), shown(c.param->name), shown(c.device->name),
                                 UA_StatusCode_name(result));
                    no_filter.push_back(index);
                    again.push_back(index);
                } else if (result == UA_STATUSCODE_BADTOOMANYMONITOREDITEMS) {
                    next_subscription.push_back(index);
                } else {
                    // Refused items are reported once per session (a repeat of the same
                    // refusal is counted only).
                    const size_t mark = state->pending.size();
                    client.read_failed(c, result, state->pending);
                    remember(index, mark);
                }
            }
        }
        if (!next_subscription.empty()) {
            if (!create_subscription(true)) return false;
            again.insert(again.end(), next_subscription.begin(), next_subscription.end());
        }
        wanted = std::move(again);
    }
    return true;
}

void SubscriptionReader::read(SyncQueue<msg>& outgoing) {
    UA_Client* ua = client.session();
    if (!client.is_connected() || ua == nullptr) return;
    const OpcPort& port = client.port();
    if (!state) {
        state = std::make_unique<State>();
        if (port.delivery.heartbeat_s != 0) {
            state->last_message.resize(client.channels().size());
            state->last_sent.resize(client.channels().size());
        }
        const uint32_t per_call = client.server_limit(
            UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXMONITOREDITEMSPERCALL, default_items_per_call);
        std::vector<size_t> all;
        all.reserve(client.channels().size());
        for (size_t i = 0; i < client.channels().size(); ++i) {
            if (!client.channels()[i].unresolved) all.push_back(i);
        }
        if (!create_subscription(false) || !create_items(std::move(all), per_call)) {
            if (client.is_connected() && !client.stop_requested()) {
                // A server that cannot serve the subscription: try again with a new session.
                spdlog::info("Connection lost. Try reconnect");
                client.mark_lost(UA_STATUSCODE_BADNOTCONNECTED);
            }
            return;
        }
    }
    const UA_StatusCode status = UA_Client_run_iterate(ua, static_cast<UA_UInt32>(turn.count()));
    heartbeat();
    stats().values_dropped += outgoing.push_batch(state->pending);
    UA_SecureChannelState channel = UA_SECURECHANNELSTATE_CLOSED;
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_StatusCode connect_status = UA_STATUSCODE_GOOD;
    UA_Client_getState(ua, &channel, &session, &connect_status);
    if (state->inactive || status != UA_STATUSCODE_GOOD || connect_status != UA_STATUSCODE_GOOD ||
        session != UA_SESSIONSTATE_ACTIVATED) {
        const UA_StatusCode why = connect_status != UA_STATUSCODE_GOOD ? connect_status
                                  : status != UA_STATUSCODE_GOOD       ? status
                                                                       : UA_STATUSCODE_BADCONNECTIONCLOSED;
        spdlog::error("OpcClient: port {}: session lost ({}{})", shown(port.name), UA_StatusCode_name(why),
                      state->inactive ? ", the server stopped answering" : "");
        spdlog::info("Connection lost. Try reconnect");
        client.mark_lost(why);
    }
}

}  // namespace

std::unique_ptr<Reader> make_subscription_reader(ReadSession& client) {
    return std::make_unique<SubscriptionReader>(client);
}

}  // namespace tarn
