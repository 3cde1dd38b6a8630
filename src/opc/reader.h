// How a port reads its values: one Reader per read mode, one file each, made by
// make_reader() from the port's "read_mode":
//   single_read.cpp     "single": one Read request per channel and pass
//   batch_read.cpp      "batch": one Read request per chunk of channels, sized to the
//                       server's MaxNodesPerRead
//   subscribe_read.cpp  "subscribe": monitored items; each read() handles what the
//                       server reported since the last one
//
// The port worker drives the reader: read() once per cycle, then waits until next_read().
// The session (OpcClient) tells the reader when a session starts and ends, so a reader
// keeps what belongs to one session (a chunk size, a subscription) and forgets it with the
// session. Everything a reader needs of the session (its client, the channel table, where
// values and read errors go) it takes from the ReadSession it was made for
// (read_session.h), which the OpcClient of the port implements.
//
// Thread contract: a reader belongs to one OpcClient and is used on its port worker's
// thread only. Ownership: the OpcClient owns its reader; the reader borrows the client
// through its ReadSession.
#pragma once

#include <chrono>
#include <memory>

#include <open62541/client.h>

#include "core/sync_queue.h"

namespace tarn {

class ReadSession;

class Reader {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Reader() = default;

    // Settings the mode needs on a new client, before it connects.
    virtual void configure(UA_ClientConfig& /*config*/) {}
    // A session is up; called before the first read() of every session.
    virtual void start_session() {}
    // The session's client is about to go (reconnection, shut-down): drop what belongs to it.
    virtual void end_session() {}
    // The port stops serving while its session stays (a standby member): undo what makes
    // the server send values. The next read() starts over as after start_session().
    virtual void pause() {}

    // One pass (single, batch) or one turn (subscribe): every value read goes into
    // `outgoing`. A lost connection ends it, with the session marked lost; a stop request
    // ends it before the next request.
    virtual void read(SyncQueue<msg>& outgoing) = 0;
    // When the next read() is due, given when the last one started and ended.
    virtual Clock::time_point next_read(Clock::time_point started, Clock::time_point ended) = 0;
    // True when a read() is a pass over every channel, whose duration the stats report.
    virtual bool reads_passes() const { return true; }
};

// The reader of the session's port, by its read_mode.
std::unique_ptr<Reader> make_reader(ReadSession& client);

// One per read mode, each in its own file.
std::unique_ptr<Reader> make_single_reader(ReadSession& client);
std::unique_ptr<Reader> make_batch_reader(ReadSession& client);
std::unique_ptr<Reader> make_subscription_reader(ReadSession& client);

}  // namespace tarn
