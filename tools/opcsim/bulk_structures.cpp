/*
 * Adds a structure type and variables of it to an open62541 server. The static type description is
 * filled from a C struct first, then linked into the server configuration, and only then is the
 * type node created, because that step takes its ids from the description. Each namespace then
 * gets a folder followed by its records, which name the folder as their parent. The first bad
 * status code ends the run with a message.
 */
#include "bulk_structures.h"

#include <cstddef>

namespace tarn::sim {

namespace {

// The open62541 string helpers take char* but only wrap the pointer, so literals and c_str()
// results need this cast. Nothing may write through the result or free it.
char* bulk_chars(const char* s) { return const_cast<char*>(s); }

// The C layout the description below describes.
struct BulkRecord {
    // The table in describe_bulk lists these fields in the same order, and its padding arithmetic
    // relies on rising offsets. A new field also needs a table row and a change to each 8 that
    // counts members.
    UA_Double temperature;
    UA_Double pressure;
    UA_Float flow;
    UA_Int32 count;
    UA_UInt64 total;
    UA_Boolean running;
    UA_UInt16 state;
    UA_String label;
};

// The type and its encoding keep these ids whichever namespaces the variables go to, so all
// records share one type.
constexpr uint16_t kTypeNs = 2;
constexpr UA_UInt32 kTypeId = 3201;
constexpr UA_UInt32 kEncodingId = 3202;
constexpr UA_UInt32 kBulkStructFolder = 3200;

UA_DataType bulk_type;
UA_DataTypeMember bulk_members[8];
// The false tells the configuration's cleanup not to free this array, which is static memory.
UA_DataTypeArray bulk_types = {nullptr, 1, &bulk_type, false};

void describe_bulk() {
    struct Field {
        const char* name;
        int type;
        size_t offset;
        size_t size;
    };
    const Field fields[8] = {
        {"temperature", UA_TYPES_DOUBLE, offsetof(BulkRecord, temperature), sizeof(UA_Double)},
        {"pressure", UA_TYPES_DOUBLE, offsetof(BulkRecord, pressure), sizeof(UA_Double)},
        {"flow", UA_TYPES_FLOAT, offsetof(BulkRecord, flow), sizeof(UA_Float)},
        {"count", UA_TYPES_INT32, offsetof(BulkRecord, count), sizeof(UA_Int32)},
        {"total", UA_TYPES_UINT64, offsetof(BulkRecord, total), sizeof(UA_UInt64)},
        {"running", UA_TYPES_BOOLEAN, offsetof(BulkRecord, running), sizeof(UA_Boolean)},
        {"state", UA_TYPES_UINT16, offsetof(BulkRecord, state), sizeof(UA_UInt16)},
        {"label", UA_TYPES_STRING, offsetof(BulkRecord, label), sizeof(UA_String)},
    };
    // A member's padding is the gap between the end of the previous member and its start.
    size_t end = 0;
    for (size_t i = 0; i < 8; ++i) {
        UA_DataTypeMember& m = bulk_members[i];
        m = UA_DataTypeMember{};
        m.memberName = fields[i].name;
        m.memberType = &UA_TYPES[fields[i].type];
        // With the usual 64-bit layout, running ends at 33 and state starts at 34, so the padding
        // is 1; state ends at 36 and label starts at 40, so it is 4. A wrong value would shift the
        // address of every later member.
        m.padding = static_cast<UA_Byte>(fields[i].offset - end);
        end = fields[i].offset + fields[i].size;
    }
    bulk_type = UA_DataType{};
    bulk_type.typeName = "BulkRecord";
    bulk_type.typeId = UA_NODEID_NUMERIC(kTypeNs, kTypeId);
    bulk_type.binaryEncodingId = UA_NODEID_NUMERIC(kTypeNs, kEncodingId);
    bulk_type.memSize = sizeof(BulkRecord);
    bulk_type.typeKind = UA_DATATYPEKIND_STRUCTURE;
    // The label points at characters outside the struct, so copying and clearing must go member by
    // member; a plain memory copy would share the pointer.
    bulk_type.pointerFree = false;
    bulk_type.overlayable = false;
    bulk_type.membersSize = 8;
    bulk_type.members = bulk_members;
}

// The DataType node, its "Default Binary" object and the HasEncoding reference between them.
UA_StatusCode add_bulk_type_node(UA_Server* server) {
    UA_DataTypeAttributes attr = UA_DataTypeAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(bulk_chars(""), bulk_chars("BulkRecord"));
    UA_StatusCode rc = UA_Server_addDataTypeNode(server, bulk_type.typeId, UA_NODEID_NUMERIC(0, UA_NS0ID_STRUCTURE),
                                                 UA_NODEID_NUMERIC(0, UA_NS0ID_HASSUBTYPE),
                                                 UA_QUALIFIEDNAME(kTypeNs, bulk_chars("BulkRecord")), attr, nullptr,
                                                 nullptr);
    if (rc != UA_STATUSCODE_GOOD) return rc;
    UA_ObjectAttributes object = UA_ObjectAttributes_default;
    object.displayName = UA_LOCALIZEDTEXT(bulk_chars(""), bulk_chars("Default Binary"));
    // HasEncoding is not hierarchical: the object is added without a parent, then linked.
    rc = UA_Server_addObjectNode(server, bulk_type.binaryEncodingId, UA_NODEID_NULL, UA_NODEID_NULL,
                                 UA_QUALIFIEDNAME(0, bulk_chars("Default Binary")),
                                 UA_NODEID_NUMERIC(0, UA_NS0ID_DATATYPEENCODINGTYPE), object, nullptr, nullptr);
    if (rc != UA_STATUSCODE_GOOD) return rc;
    // Zeroing leaves the server index and namespace URI empty, which marks the target as a node of
    // this server. The final true makes the reference run forward, from the type to its encoding.
    UA_ExpandedNodeId target;
    UA_ExpandedNodeId_init(&target);
    target.nodeId = bulk_type.binaryEncodingId;
    return UA_Server_addReference(server, bulk_type.typeId, UA_NODEID_NUMERIC(0, UA_NS0ID_HASENCODING), target, true);
}

UA_StatusCode add_bulk_folder(UA_Server* server, uint16_t ns) {
    UA_ObjectAttributes folder = UA_ObjectAttributes_default;
    folder.displayName = UA_LOCALIZEDTEXT(bulk_chars(""), bulk_chars("BulkStructures"));
    return UA_Server_addObjectNode(server, UA_NODEID_NUMERIC(ns, kBulkStructFolder),
                                   UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                   UA_QUALIFIEDNAME(ns, bulk_chars("BulkStructures")),
                                   UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), folder, nullptr, nullptr);
}

// "BulkStruct.<k>" of namespace `ns` with the value the header lists; writable, as the
// Double bulk variables are.
UA_StatusCode add_bulk_record(UA_Server* server, uint16_t ns, long k) {
    const std::string id = "BulkStruct." + std::to_string(k);
    const std::string label = "bulk " + std::to_string(k);
    // For k = 5 the fields become 5.0, 1.25, 2.5, 5, 5000, true, 1 and "bulk 5"; the casts come
    // before the divisions, so fractions survive.
    BulkRecord record{};
    record.temperature = static_cast<UA_Double>(k);
    record.pressure = static_cast<UA_Double>(k) / 4;
    record.flow = static_cast<UA_Float>(k) / 2;
    record.count = static_cast<UA_Int32>(k);
    record.total = static_cast<UA_UInt64>(k) * 1000;
    record.running = k % 2 == 1;
    record.state = static_cast<UA_UInt16>(k % 4);
    record.label = UA_STRING(bulk_chars(label.c_str()));  // borrowed; the server copies

    UA_VariableAttributes attr = UA_VariableAttributes_default;
    // The variant borrows the record and does not own it, so there is nothing to clear afterwards;
    // both must last until the add call returns.
    UA_Variant_setScalar(&attr.value, &record, &bulk_type);
    attr.dataType = bulk_type.typeId;
    attr.valueRank = UA_VALUERANK_SCALAR;
    attr.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    attr.userAccessLevel = attr.accessLevel;
    attr.displayName = UA_LOCALIZEDTEXT(bulk_chars(""), bulk_chars(id.c_str()));
    return UA_Server_addVariableNode(server, UA_NODEID_STRING(ns, bulk_chars(id.c_str())),
                                     UA_NODEID_NUMERIC(ns, kBulkStructFolder), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                     UA_QUALIFIEDNAME(ns, bulk_chars(id.c_str())),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr, nullptr);
}

}  // namespace

bool add_bulk_structures(UA_Server* server, const std::vector<uint16_t>& namespaces, long count, std::string& error) {
    describe_bulk();
    // Other custom types (--structures) stay known: this array goes in front of theirs.
    UA_ServerConfig* config = UA_Server_getConfig(server);
    // The old list has to be saved in next before the head is replaced. Call this once per
    // configuration, since a second call would link the array to itself.
    bulk_types.next = config->customDataTypes;
    config->customDataTypes = &bulk_types;
    UA_StatusCode rc = add_bulk_type_node(server);
    if (rc != UA_STATUSCODE_GOOD) {
        error = std::string("bulk structure type: ") + UA_StatusCode_name(rc);
        return false;
    }
    for (uint16_t ns : namespaces) {
        rc = add_bulk_folder(server, ns);
        // A failed folder keeps this loop from starting, and its code is reported below the loop;
        // a failed record returns from inside. A count of 0 leaves just the folder.
        for (long k = 1; k <= count && rc == UA_STATUSCODE_GOOD; ++k) {
            rc = add_bulk_record(server, ns, k);
            if (rc != UA_STATUSCODE_GOOD) {
                error = "variable BulkStruct." + std::to_string(k) + " in namespace " + std::to_string(ns) + ": " +
                        UA_StatusCode_name(rc);
                return false;
            }
        }
        if (rc != UA_STATUSCODE_GOOD) {
            error = "folder BulkStructures in namespace " + std::to_string(ns) + ": " + UA_StatusCode_name(rc);
            return false;
        }
    }
    return true;
}

}  // namespace tarn::sim
