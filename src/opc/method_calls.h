// The OPC UA methods of one port as one session knows them: each method's input and output
// arguments (its InputArguments and OutputArguments properties, read when the session
// starts, with their data types learned in the session's StructTypes), and the call itself:
// JSON arguments converted to the arguments' data types (as commands are, structures as in
// struct_types.h), one Call request, the outputs as JSON.
//
// Thread contract: one per session, on the port worker's thread; not shared.
// Ownership: borrows the port's methods, which outlive it; owns the arguments it read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <open62541/client.h>

#include "config/opc_config.h"
#include "opc/struct_types.h"

namespace tarn {

// How a call ended, for its answer (command_answer.h).
struct CallOutcome {
    std::string status;   // "Good", the server's status name ("BadInvalidState"), or "refused"
    std::string reason;   // refused: the line that said why
    std::string outputs;  // Good: the output arguments as a JSON array
    UA_StatusCode code = UA_STATUSCODE_GOOD;  // the service's own status (connection loss)
};

class MethodTable {
public:
    struct Argument {
        std::string name;
        UaNodeId type;
        int32_t rank = -1;
    };
    struct Signature {
        std::vector<Argument> inputs;
        std::vector<Argument> outputs;
        std::string problem;  // why it cannot be called this session; empty when it can
    };

    // Forgets the last session's signatures.
    void clear() { signatures.clear(); }
    // Reads the signature of every method of `port` through `client`, learning the
    // arguments' data types in `types`; a method whose signature cannot be read or whose
    // argument types cannot be converted gets a problem and one error line.
    void start(UA_Client* client, const OpcPort& port, StructTypes& types);
    // The signature read for `method`; nullptr before the session read it.
    const Signature* signature(const OpcMethod& method) const;
    // Calls `method` with `args` (a JSON array in argument order, or an object by
    // argument name) through `client`.
    CallOutcome call(UA_Client* client, const OpcMethod& method, const nlohmann::json& args,
                     const StructTypes& types) const;

private:
    std::unordered_map<const OpcMethod*, Signature> signatures;
};

// Reads the signature of the method node `method` through `client`; false with `problem`
// when its arguments cannot be read.
bool read_signature(UA_Client* client, const UA_NodeId& method, MethodTable::Signature& out);

}  // namespace tarn
