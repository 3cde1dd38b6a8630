// What commissioning asks of a server about its nodes, beyond values: attributes of many
// nodes read in batched Read requests (sized to the server's MaxNodesPerRead, halved when
// the server refuses a request for its size), the built-in type behind a DataType (its
// supertypes looked up once each), and the value types of the service that fit it. Used by
// `uaferry -T` and by uaferry-browse; both count the requests they send.
//
// Thread contract: a NodeSurvey is used by one thread with one client.
// Ownership: borrows the client (which must outlive it). The results it reads land in a
// UaDataValues of the caller's, which frees them with itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <open62541/client.h>
#include <open62541/types.h>

#include "opc/ua_handles.h"

namespace tarn {

// The built-in type kinds a DataType can come down to, as UA_TYPES indexes; plus two of
// its own.
inline constexpr int kEnumerationType = -2;  // a subtype of Enumeration (its value is an Int32)
inline constexpr int kNoBuiltinType = -1;    // a structure, an abstract type, or unknown

// The service's value_type for a built-in type (UA_TYPES index or kEnumerationType): the
// integer and floating types by their size, Boolean BOOL, Enumeration INT32, String,
// DateTime, LocalizedText, Guid and ByteString STRING; "" for every other type.
std::string value_type_for(int builtin);
// The name of a built-in type for messages ("Double", "Enumeration", "Structure or other").
std::string builtin_name(int builtin);
// The operation limit the server announces in namespace-0 node `node` (MaxNodesPerRead and
// the like), or `fallback` when it announces none: absent, unreadable, no UInt32, or 0.
uint32_t read_server_limit(UA_Client* client, uint32_t node, uint32_t fallback);

class NodeSurvey {
public:
    // `chunk`: the most nodes one Read request asks for.
    NodeSurvey(UA_Client* client, uint32_t chunk) : client(client), chunk(chunk == 0 ? 1 : chunk) {}
    NodeSurvey(const NodeSurvey&) = delete;
    NodeSurvey& operator=(const NodeSurvey&) = delete;
    ~NodeSurvey();

    // The server's MaxNodesPerRead (capped at `cap`), `cap` when it gives none.
    static uint32_t read_chunk(UA_Client* client, uint32_t cap);

    // Reads `attribute` of every node in `nodes` (borrowed for the call) into `out`, whose
    // earlier results are freed: the results in the same order (a status on each, Bad when
    // the request as a whole failed). False when the connection is gone.
    bool read(const std::vector<const UA_NodeId*>& nodes, UA_AttributeId attribute, UaDataValues& out);

    // The built-in type behind a DataType node (see above); looked up on the server by its
    // supertypes once per DataType.
    int builtin_of(const UA_NodeId& data_type);

    uint64_t requests() const { return request_count; }
    // The status of the last request that failed as a whole (Good when none did).
    UA_StatusCode failure() const { return last_failure; }

private:
    UA_Client* client;
    uint32_t chunk;
    uint64_t request_count = 0;
    UA_StatusCode last_failure = UA_STATUSCODE_GOOD;
    std::map<std::string, int> builtins;  // DataType node (printed) -> built-in type
};

// True when a server refused a request as a whole because of its size.
bool refused_for_size(UA_StatusCode status);

// True when `status` of any service call says that the connection or the session is gone.
// Besides BadSecureChannelClosed and BadConnectionClosed, the library answers
// BadConnectionRejected (and the session codes) while it tries to reconnect by itself inside
// every call after a server went away; taken as ordinary failures, a pass would log one
// error per channel and the session would never be counted as lost.
bool connection_gone(UA_StatusCode status);

}  // namespace tarn
