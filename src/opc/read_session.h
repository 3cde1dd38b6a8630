// What a read mode (reader.h) may use of the session it reads through: the session's
// client, the port's channel table, the hand-over of values and of read errors, and the
// marking of a lost connection. The OpcClient of a port implements it; a reader sees
// nothing else of the client (not the connection handling, the server choice or the
// command writes).
//
// Thread contract: used on the port worker's thread only, like the OpcClient behind it.
// Ownership: a reader borrows its session, which outlives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <open62541/client.h>
#include <open62541/types.h>

#include "config/opc_config.h"
#include "core/sync_queue.h"
#include "opc/channel_table.h"
#include "opc/ua_handles.h"

namespace tarn {

class ReadSession {
public:
    virtual ~ReadSession() = default;

    virtual const OpcPort& port() const = 0;
    // True while a session is up (its client is then set).
    virtual bool is_connected() const = 0;
    // The session's client; null while there is none.
    virtual UA_Client* session() = 0;
    virtual ChannelTable& channels() = 0;
    virtual bool stop_requested() const = 0;
    // What a read asks the server for beside the values: both timestamps for json payloads.
    virtual UA_TimestampsToReturn timestamps() const = 0;
    // One Read request of the channels table[first, first + count) into `response`; its
    // service result (BadUnexpectedError when the answer has another number of results).
    // Channels whose namespace URI is unknown this session are left out of the request:
    // the results are those of the others, in order (none, and Good, when no channel is left).
    virtual UA_StatusCode read_channels(size_t first, size_t count, UaReadResponse& response) = 0;
    // Reads channel `c` the way the table says (literal node or array element) into
    // `response`, settling an undecided array element on the way; the status of the value
    // (the service result when the request failed as a whole). On Good (and Uncertain) the
    // value is results[0].
    virtual UA_StatusCode read_channel(Channel& c, UaReadResponse& response) = 0;
    // A UInt32 of the server's operation limits (ns=0); `fallback` when missing or 0.
    virtual uint32_t server_limit(uint32_t node, uint32_t fallback) = 0;
    // True when a value read with `status` is published (Good; Uncertain too in json).
    virtual bool publishes(UA_StatusCode status) const = 0;
    // A value message of channel `c` added to `out`, with its topic and how it is
    // delivered, without payload (a reused element: its buffers are kept).
    virtual msg& add_message(const Channel& c, Batch<msg>& out) const = 0;
    // Appends the value message of channel `c` to `out` (counted): the value's text, or in
    // json its value, time and status.
    virtual void queue_value(Channel& c, const UA_DataValue& data, Batch<msg>& out) = 0;
    // A failed read of channel `c`: counted; logged (and in json published to `out`) the
    // first time in a session and when its code changes, summarised once a minute while
    // it repeats. True when the status means the connection is gone (the session is then
    // marked lost).
    virtual bool read_failed(Channel& c, UA_StatusCode status, Batch<msg>& out) = 0;
    // True, with the session marked lost (and that logged once), when `status` of any
    // service call says the connection or the session is gone.
    virtual bool lost_on(UA_StatusCode status) = 0;
    // Marks the session lost for `why`, without a line.
    virtual void mark_lost(UA_StatusCode why) = 0;
};

}  // namespace tarn
