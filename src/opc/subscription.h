// The "subscribe" read mode's session state: the server samples the channels and reports
// what changed. One subscription per session (more when the server limits the monitored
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
// library calls its callbacks from inside UA_Client_run_iterate on that thread.
#pragma once

#include <cstdint>
#include <vector>

#include <open62541/client.h>

#include "core/sync_queue.h"

namespace tarn {

class OpcClient;

// Per-session state of the subscribe mode; the library's callbacks reach it through the
// subscription context and the client context.
struct Subscription {
    explicit Subscription(OpcClient& owner) : owner(owner) {}

    OpcClient& owner;
    bool created = false;
    bool inactive = false;  // the library reported the session or a subscription silent
    double publishing_ms = 0;
    uint32_t current = 0;   // the subscription new items go to
    std::vector<msg> pending;  // values of this turn, handed to the queue at once

    static void on_change(UA_Client*, UA_UInt32, void* sub, UA_UInt32, void* channel, UA_DataValue* value);
    static void on_inactive(UA_Client* client);
    static void on_subscription_inactive(UA_Client*, UA_UInt32, void* sub);
};

// Client settings a subscribing session needs: no silent reconnection by the library
// (the port worker reconnects and subscribes again), a connectivity check every few
// seconds and the hooks that report an inactive session.
void subscription_client_settings(UA_ClientConfig& config);

}  // namespace tarn
