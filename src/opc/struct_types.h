// The server's own data types (structures, structures with optional fields, unions,
// enumerations, subtypes of built-in types) as one session learns them, and the two
// conversions a port needs of them: a value as JSON, and JSON as a value to write.
//
// open62541 1.4 gives a client nothing to decode a type it was not built with, so the
// session reads each type's DataTypeDefinition attribute (StructureDefinition or
// EnumDefinition) and its "Default Binary" encoding (the definition's defaultEncodingId,
// checked against the HasEncoding reference, which wins when the two differ or the
// default is missing), learns the types it nests the same way, and keeps a small table per
// type. Values then arrive as ExtensionObjects holding the binary body, which the table
// walks field by field; writes build such a body from JSON. A type without a definition
// (a server that predates the attribute) is followed up its HasSubtype chain: a subtype of
// Enumeration is an Int32, a subtype of a built-in type is that type.
//
// JSON of a structure: an object with the fields in definition order; an absent optional
// field is left out; a union is an object with its one chosen field ({} when none is);
// an enumeration is its integer; arrays are JSON arrays; built-in fields as value_json.h
// writes them.
//
// Thread contract: one per session, on the port worker's thread; not shared. The
// conversions are const apart from the once-per-type log of types that cannot be decoded.
// Ownership: the table owns its node ids and texts; nothing borrows from the client.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <open62541/client.h>
#include <open62541/types.h>

#include "config/ua_node_id.h"
#include "opc/value_json.h"

namespace tarn {

class StructTypes final : public ExtensionDecoder {
public:
    enum class Kind : uint8_t { structure, optional_fields, union_, enumeration, alias, unusable };

    struct Field {
        std::string name;
        std::string key;                       // the name as a JSON key with its colon: "name": 
        const UA_DataType* builtin = nullptr;  // a type the library knows; else `nested`
        int32_t nested = -1;                   // index of a learned type
        bool array = false;
        bool optional = false;
    };

    struct Type {
        UaNodeId id;
        std::string name;  // its browse-able text for the log: the node id
        Kind kind = Kind::unusable;
        std::vector<Field> fields;
        const UA_DataType* builtin = nullptr;  // alias: the built-in type it stands for
        UaNodeId encoding;                     // binary encoding id
        std::string why;                       // unusable: the reason, for the log line
    };

    StructTypes() = default;
    StructTypes(const StructTypes&) = delete;
    StructTypes& operator=(const StructTypes&) = delete;

    // Forgets every type (a new session starts).
    void clear();
    // Learns `data_type` (and what it nests) through `client` unless known already; true
    // when values of it can be converted. A built-in type is known without a request.
    bool learn(UA_Client* client, const UA_NodeId& data_type);
    // Learns the data types of `nodes` (their DataType attributes, read in requests of at
    // most `chunk` nodes). Returns the data type of each node (null where it could not be read).
    std::vector<UaNodeId> learn_nodes(UA_Client* client, const std::vector<UA_NodeId>& nodes, size_t chunk = 500);
    // True when `data_type` is built in or learned and usable.
    bool usable(const UA_NodeId& data_type) const;
    // Why `data_type` cannot be converted; empty when it can.
    std::string problem(const UA_NodeId& data_type) const;
    size_t size() const { return types.size(); }

    // ExtensionDecoder: the JSON of an ExtensionObject whose body the library left encoded.
    // False, with one error line per type and session, when its type is not known.
    bool append_json(std::string& out, const UA_ExtensionObject& object) const override;

    // The value of `data_type` that `value` describes, in `out` (a structure as an
    // ExtensionObject holding its binary body; an array when `value` is an array and
    // `array_allowed`). False with `why` naming the field (under `path`) that is missing or
    // has the wrong JSON type.
    bool to_variant(const UA_NodeId& data_type, const nlohmann::json& value, bool array_allowed, UA_Variant& out,
                    std::string& why, const std::string& path = "") const;

private:
    int32_t find(const UA_NodeId& id) const;
    int32_t learn_type(UA_Client* client, const UA_NodeId& id, int depth);
    void follow_supertype(UA_Client* client, Type& type, int depth);
    void read_encoding(UA_Client* client, Type& type, const UA_NodeId& default_encoding);
    bool decode(const Type& type, const uint8_t*& at, const uint8_t* end, std::string& out, int depth) const;
    bool decode_field(const Field& field, const uint8_t*& at, const uint8_t* end, std::string& out, int depth) const;
    bool encode(const Type& type, const nlohmann::json& value, std::string& out, std::string& why,
                const std::string& path, int depth) const;
    bool encode_field(const Field& field, const nlohmann::json& value, std::string& out, std::string& why,
                      const std::string& path, int depth) const;

    std::vector<Type> types;
    std::unordered_map<std::string, int32_t> by_id;        // node id text -> types index
    std::unordered_map<std::string, int32_t> by_encoding;  // encoding id text -> types index
    mutable std::unordered_set<std::string> reported;      // types whose values could not be decoded
};

// The targets of `node`'s references of type `reference` (and its subtypes when `subtypes`)
// in `direction`, with their browse names; empty when the browse fails (its status in
// `status` when given).
std::vector<std::pair<UaNodeId, std::string>> browse_names(UA_Client* client, const UA_NodeId& node,
                                                           uint32_t reference, UA_BrowseDirection direction,
                                                           bool subtypes = false, UA_StatusCode* status = nullptr);

}  // namespace tarn
