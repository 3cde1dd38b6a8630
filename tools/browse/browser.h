// The walk of uaferry-browse: from the root along hierarchical references (Browse requests
// for many nodes at once, BrowseNext while the server leaves continuation points), every
// node at most once, then the attributes of every Variable found (DataType, ValueRank,
// ArrayDimensions, AccessLevel) in batched Read requests.
//
// Thread contract: main thread only, with the one client of the session.
// Ownership: borrows the client; owns what it found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <open62541/client.h>

#include "browse_options.h"
#include "config/ua_node_id.h"

namespace tarn::browse {

struct FoundVariable {
    UaNodeId node;
    UaNodeId parent;            // the object that holds it (its device)
    std::string parent_name;    // the object's browse name
    std::string parent_path;    // the object's browse path below the root ("" for the root)
    std::string name;           // the variable's browse name
    std::string path;           // parent_path/name
    // Attributes
    UA_StatusCode status = UA_STATUSCODE_GOOD;  // of the DataType read
    int builtin = -1;           // see node_survey.h
    std::string type_name;
    int32_t value_rank = -1;
    std::vector<uint32_t> dimensions;
    uint8_t access = 0;
};

// A method found with --methods, and the object that holds it.
struct FoundMethod {
    UaNodeId node;
    UaNodeId parent;
    std::string parent_name;
    std::string parent_path;
    std::string name;
};

struct WalkResult {
    std::vector<FoundVariable> variables;
    std::vector<FoundMethod> methods;
    std::vector<std::string> namespaces;  // the server's NamespaceArray
    uint64_t browse_requests = 0;
    uint64_t read_requests = 0;
    uint64_t nodes_visited = 0;
    bool stopped_at_max = false;
    std::string error;  // set when the walk could not be done
};

// Walks the server of `client` as `options` say.
WalkResult walk(UA_Client* client, const BrowseOptions& options);

}  // namespace tarn::browse
