/*
 * Reads attributes of many nodes in batches and reduces DataTypes to built-in kinds, with the
 * status tests and type names that go with that. NodeSurvey::read sends its requests one after
 * another and lowers the shared chunk when a server refuses a batch for its size, so later calls
 * start from the smaller value. builtin_of tries the library's table, then its own cache, and
 * browses the server only when both have no answer; value_type_for and builtin_name turn its
 * result into text. read_chunk is static, so a starting chunk can be worked out before a
 * NodeSurvey exists.
 */
#include "opc/node_survey.h"

#include <algorithm>

#include <open62541/client_highlevel.h>

#include "config/node_text.h"
#include "config/ua_node_id.h"
#include "opc/ua_handles.h"

namespace tarn {

namespace {

// Bounds the climb in builtin_of, so type references that form a circle cannot keep it browsing
// for ever.
constexpr int kSupertypeDepth = 16;

// Namespace 0 numbers of the built-in DataTypes (Boolean 1 ... DiagnosticInfo 25) are their
// type index + 1 in the library's table.
int builtin_of_ns0(const UA_NodeId& id) {
    if (id.namespaceIndex != 0 || id.identifierType != UA_NODEIDTYPE_NUMERIC) return kNoBuiltinType;
    const UA_UInt32 n = id.identifier.numeric;
    // Enumeration is number 29, above the limit of 25 in the loop below, so it has to be picked
    // out first.
    if (n == UA_NS0ID_ENUMERATION) return kEnumerationType;
    for (int i = 0; i < static_cast<int>(UA_TYPES_COUNT); ++i) {
        // Int32, for example, is number 6 and gives index 5. The limit of 25 keeps out the table's
        // other namespace 0 types, which are not built in.
        if (UA_TYPES[i].typeId.namespaceIndex == 0 && UA_TYPES[i].typeId.identifierType == UA_NODEIDTYPE_NUMERIC &&
            UA_TYPES[i].typeId.identifier.numeric == n && n <= 25)
            return i;
    }
    return kNoBuiltinType;
}

}  // namespace

// A true answer makes read() send the same nodes again in smaller batches, so only codes that a
// smaller request can cure belong here.
bool refused_for_size(UA_StatusCode status) {
    return status == UA_STATUSCODE_BADTOOMANYOPERATIONS || status == UA_STATUSCODE_BADENCODINGLIMITSEXCEEDED ||
           status == UA_STATUSCODE_BADRESPONSETOOLARGE || status == UA_STATUSCODE_BADREQUESTTOOLARGE;
}

// A code listed here makes read() give up its remaining nodes and makes OpcClient::lost_on mark
// the session as lost.
bool connection_gone(UA_StatusCode status) {
    switch (status) {
        case UA_STATUSCODE_BADSECURECHANNELCLOSED:
        case UA_STATUSCODE_BADCONNECTIONCLOSED:
        case UA_STATUSCODE_BADCONNECTIONREJECTED:
        case UA_STATUSCODE_BADSECURECHANNELIDINVALID:
        case UA_STATUSCODE_BADSESSIONCLOSED:
        case UA_STATUSCODE_BADSESSIONIDINVALID:
        case UA_STATUSCODE_BADNOTCONNECTED:
        case UA_STATUSCODE_BADSERVERNOTCONNECTED:
            return true;
        default:
            return false;
    }
}

std::string value_type_for(int builtin) {
    switch (builtin) {
        case UA_TYPES_BOOLEAN: return "BOOL";
        case UA_TYPES_SBYTE: return "INT8";
        case UA_TYPES_BYTE: return "UINT8";
        case UA_TYPES_INT16: return "INT16";
        case UA_TYPES_UINT16: return "UINT16";
        case UA_TYPES_INT32: return "INT32";
        case kEnumerationType: return "INT32";
        case UA_TYPES_UINT32: return "UINT32";
        case UA_TYPES_INT64: return "INT64";
        case UA_TYPES_UINT64: return "UINT64";
        case UA_TYPES_FLOAT: return "FLOAT";
        case UA_TYPES_DOUBLE: return "DOUBLE";
        case UA_TYPES_STRING:
        case UA_TYPES_DATETIME:
        case UA_TYPES_LOCALIZEDTEXT:
        case UA_TYPES_GUID:
        case UA_TYPES_BYTESTRING: return "STRING";
        default: return "";
    }
}

std::string builtin_name(int builtin) {
    // Enumeration is -2 and must be caught before the range test, which takes every other value
    // that is no index into UA_TYPES.
    if (builtin == kEnumerationType) return "Enumeration";
    if (builtin < 0 || builtin >= static_cast<int>(UA_TYPES_COUNT)) return "a structure or abstract type";
    return UA_TYPES[builtin].typeName;
}

NodeSurvey::~NodeSurvey() = default;

uint32_t read_server_limit(UA_Client* client, uint32_t node, uint32_t fallback) {
    UaVariant value;
    // The type test guards the cast below: the data may be read as a UInt32 only when the variant
    // holds exactly one.
    if (UA_Client_readValueAttribute(client, UA_NODEID_NUMERIC(0, node), value.get()) != UA_STATUSCODE_GOOD ||
        !UA_Variant_hasScalarType(&*value, &UA_TYPES[UA_TYPES_UINT32])) {
        return fallback;
    }
    const uint32_t limit = *static_cast<const UA_UInt32*>(value->data);
    return limit == 0 ? fallback : limit;
}

uint32_t NodeSurvey::read_chunk(UA_Client* client, uint32_t cap) {
    // With a cap of 500, a server that announces 1000 gives 500, one that announces 100 gives 100,
    // and one that announces 0 gives 500.
    return std::min(read_server_limit(client, UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERREAD, cap),
                    cap);
}

bool NodeSurvey::read(const std::vector<const UA_NodeId*>& nodes, UA_AttributeId attribute, UaDataValues& out) {
    out.reset(nodes.size());
    std::vector<UA_ReadValueId> ids;
    for (size_t first = 0; first < nodes.size();) {
        // 1200 nodes with a chunk of 500 go out as 500, 500 and 200.
        const size_t count = std::min<size_t>(chunk, nodes.size() - first);
        ids.assign(count, UA_ReadValueId{});
        for (size_t k = 0; k < count; ++k) {
            UA_ReadValueId_init(&ids[k]);
            ids[k].nodeId = *nodes[first + k];  // shallow: borrowed for the request
            ids[k].attributeId = attribute;
        }
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_NEITHER;
        request.nodesToRead = ids.data();  // borrowed: the request is not cleared
        request.nodesToReadSize = count;
        UaReadResponse response(UA_Client_Service_read(client, request));
        ++request_count;
        UA_StatusCode status = response->responseHeader.serviceResult;
        // The copy loop below indexes the results by position, so a wrong number of them is
        // treated as a failed request.
        if (status == UA_STATUSCODE_GOOD && response->resultsSize != count) status = UA_STATUSCODE_BADUNEXPECTEDERROR;
        // A refused batch of 200 sets the chunk to 100, and first stays where it is. A single node
        // that is still refused falls through to the failure branch, which is what ends the
        // halving.
        if (refused_for_size(status) && count > 1) {
            chunk = static_cast<uint32_t>(std::max<size_t>(1, count / 2));
            continue;  // the same nodes again, fewer at a time
        }
        if (status != UA_STATUSCODE_GOOD) {
            last_failure = status;
            for (size_t k = 0; k < count; ++k) {
                out[first + k].hasStatus = true;
                out[first + k].status = status;
            }
            // Entries after this batch are not written when the connection is gone; other failures
            // only cost their own batch.
            if (connection_gone(status)) return false;
            first += count;
            continue;
        }
        for (size_t k = 0; k < count; ++k) {
            out[first + k] = response->results[k];  // taken over
            // Emptied so that the response does not free the values that out now owns.
            UA_DataValue_init(&response->results[k]);
        }
        first += count;
    }
    return true;
}

int NodeSurvey::builtin_of(const UA_NodeId& data_type) {
    const int direct = builtin_of_ns0(data_type);
    if (direct != kNoBuiltinType) return direct;
    const std::string key = node_id_text(data_type);
    // Keyed by the printed node, so that two equal ids held in different memory share one entry.
    const auto known = builtins.find(key);
    if (known != builtins.end()) return known->second;
    // Up the HasSubtype references to the first type this side knows.
    int found = kNoBuiltinType;
    // An own copy, because current is replaced by each parent in turn while data_type stays the
    // caller's.
    UaNodeId current = UaNodeId::copy_of(data_type);
    for (int depth = 0; depth < kSupertypeDepth; ++depth) {
        UA_BrowseDescription description;
        UA_BrowseDescription_init(&description);
        description.nodeId = current;  // shallow
        description.browseDirection = UA_BROWSEDIRECTION_INVERSE;
        description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HASSUBTYPE);
        description.includeSubtypes = false;
        UA_BrowseRequest request;
        UA_BrowseRequest_init(&request);
        request.nodesToBrowse = &description;
        request.nodesToBrowseSize = 1;
        const UaBrowseResponse response(UA_Client_Service_browse(client, request));
        ++request_count;
        bool next = false;
        if (response->responseHeader.serviceResult == UA_STATUSCODE_GOOD && response->resultsSize == 1 &&
            response->results[0].referencesSize > 0) {
            // Copied before the response is freed at the end of this round. Duration (i=290), for
            // example, has Double (i=11) as its parent, so one browse finds index 10.
            current = UaNodeId::copy_of(response->results[0].references[0].nodeId.nodeId);
            found = builtin_of_ns0(current);
            // The climb goes on only from a parent that was read and is still not recognised; a
            // failed browse or a node without a parent ends it.
            next = found == kNoBuiltinType;
        }
        if (!next) break;
    }
    builtins.emplace(key, found);
    return found;
}

}  // namespace tarn
