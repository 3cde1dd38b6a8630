// Events of uaferry-sim (--events): plain OPC UA events (no conditions) raised on request,
// for clients that subscribe to events. A client writes a JSON object into the String
// variable ns=1;s=Events.Raise and the server raises the event it describes from the
// Server object (i=2253):
//   {"type": "sim" | "base", "severity": 500, "message": "text", "source": "Pump1",
//    "pressure": 3.5, "count": 1}
// "sim" (the default) raises SimEventType (ns=1;s=SimEventType, a subtype of
// BaseEventType with the Double property 1:Pressure), "base" a BaseEventType event;
// "count" raises that many at once. Every key is optional.
//
// Thread contract: single-threaded like the simulator: the write hook only queues the
// request, a repeated callback on the server's thread raises the events.
#pragma once

#include <string>

#include <open62541/server.h>

namespace tarn::sim {

// Adds the event type and the Events.Raise variable to `server`; false with `error`.
bool add_event_source(UA_Server* server, std::string& error);

}  // namespace tarn::sim
