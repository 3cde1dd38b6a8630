// The OPC UA events of one port ("events" of its connection, config/event_config.h): one
// subscription on the port's session with one event monitored item per configured entry,
// whatever the port's read mode. Each event becomes one JSON message on the entry's topic;
// conditions (alarms) are also kept in the entry's current list, published retained on
// "{topic}/active" whenever it changes. At every session start the list is rebuilt from a
// ConditionRefresh: what the server reports between RefreshStartEvent and RefreshEndEvent
// replaces the list, so conditions that cleared while the bridge or the server was away
// go, and those active before it came appear. "{topic}/ack" and "{topic}/confirm" carry
// commands that call Acknowledge and Confirm on a condition (answered by the command
// writer, command_writer.h).
//
// The event message, keys in this order (null where the server gives nothing):
//   {"time", "receive_time", "event_id" (base64), "event_type", "source", "source_node",
//    "severity", "message", [conditions: "condition_id", "condition", "active", "acked",
//    "confirmed", "retain", "branch_id"], then each extra field under its path}
//
// Thread contract: owned by the port's OpcClient and used on its port worker's thread
// only; the library calls the event callback from inside UA_Client_run_iterate (or a
// synchronous service call) on that thread. What the watch keeps of a session (the
// subscription, a refresh in progress) goes with the session's client; the current lists
// stay across sessions until a refresh replaces them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <open62541/client.h>
#include <open62541/types.h>

#include "config/opc_config.h"
#include "core/sync_queue.h"
#include "opc/read_session.h"

namespace tarn {

// How many fields the watch selects for `config`: the message's fixed fields, in the order
// of the message, then the extra ones.
size_t event_field_count(const EventSubscription& config);
// The JSON message of one event from its selected `fields`; empty when `count` is not
// event_field_count(config). The keys of conditions come when the ConditionId is a node id.
std::string event_message(const EventSubscription& config, const UA_Variant* fields, size_t count);

class EventWatch {
public:
    enum class Action { none, acknowledge, confirm };

    // The entries of the session's port, watched through the session.
    explicit EventWatch(ReadSession& session);
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

    // True when the port has event subscriptions.
    bool any() const { return !entries.empty(); }
    // Settings a new client needs for the event subscription (no silent reconnection: the
    // port worker reconnects and the watch subscribes and refreshes again).
    void configure(UA_ClientConfig& config) const;
    // The session's client is about to go: forget its subscription and any refresh.
    void end_session();
    // The port stops serving (a standby member): deletes the subscription; the next
    // pump() subscribes again.
    void pause();
    // Subscribes when the session has no subscription yet (then asks for a refresh), lets
    // the library handle what the server sent (waiting at most `wait_ms`), and hands the
    // messages that came to `outgoing`. A session found gone is marked lost.
    void pump(SyncQueue<msg>& outgoing, uint32_t wait_ms);

    // What a command topic asks of the events ("{topic}/ack", "{topic}/confirm").
    Action action_of(const std::string& topic) const;
    // The command topics of every entry, for the port's subscriber.
    void command_topics(std::vector<std::string>& out) const;
    // Runs an acknowledge or confirm command with the JSON `payload`. Returns the answer's
    // status: the server's status name, or "refused" with `reason` (malformed request,
    // unknown condition, no session).
    std::string run_command(Action action, const std::string& topic, const std::string& payload,
                            std::string& reason);

private:
    struct Condition {
        UaNodeId node;
        std::string event_id;   // bytes of the latest EventId
        std::string message;    // the latest event object
        bool retain = false;
    };
    struct Entry {
        EventWatch* watch = nullptr;
        const EventSubscription* config = nullptr;
        // Condition key (condition id text, with the branch when not null) -> latest state.
        std::map<std::string, Condition> conditions;
        std::map<std::string, Condition> refreshed;  // collected during a refresh
        bool refreshing = false;
        bool published = false;  // the list went out at least once
    };
    struct Session {
        uint32_t subscription = 0;
    };

    // The entry whose "/ack" or "/confirm" topic `topic` is, with which of the two.
    Entry* entry_of(const std::string& topic, Action& action) const;
    bool subscribe();
    void refresh();
    static void on_event(UA_Client*, UA_UInt32, void*, UA_UInt32, void* entry, size_t count, UA_Variant* fields);
    void handle(Entry& entry, size_t count, const UA_Variant* fields);
    void publish_list(Entry& entry);
    // Publishes the lists again when the publisher's link to the broker came back: the
    // retained lists sent while it was away were lost.
    void follow_broker();
    msg message_to(const std::string& topic, std::string payload, bool retain) const;

    ReadSession& session;
    std::vector<std::unique_ptr<Entry>> entries;  // stable addresses: item contexts
    std::unique_ptr<Session> state;               // null until the session's subscription exists
    std::vector<msg> pending;                     // messages of this turn
    bool broker_up = true;                        // the publisher's link, when last looked at
    std::chrono::steady_clock::time_point next_link_look{};
};

}  // namespace tarn
