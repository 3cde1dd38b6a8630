/*
 * Learns a server's own data types over the client connection, then uses them to turn binary
 * structure bodies into JSON and JSON into values to write. Learning comes first: learn_type
 * stores the types in one list, and two maps lead to positions in it, by data type id and by
 * encoding id. Decoding enters at append_json and encoding at to_variant; both recurse through the
 * learned fields without asking the server again. Built-in values are decoded by the library,
 * while structures, unions, optional fields and arrays are walked here.
 */
#include "opc/struct_types.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <open62541/client_highlevel.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "opc/ua_handles.h"

namespace tarn {

namespace {

// Nesting deeper than this is refused (a value or a definition that loops).
constexpr int kMaxDepth = 32;
// The largest built-in value decoded into a scratch buffer (DataValue, Variant, ...).
constexpr size_t kScratchSize = 256;

// The printed form of a node id, which is also the key of by_id and by_encoding. An id that cannot
// be printed gives "?".
std::string text_of(const UA_NodeId& id) {
    UaString printed;
    if (UA_NodeId_print(&id, printed.get()) != UA_STATUSCODE_GOOD) return "?";
    return std::string(reinterpret_cast<const char*>(printed->data), printed->length);
}

// The library's type for a data type of namespace 0, the abstract ones as what they are
// written as (Structure and Union as an ExtensionObject, BaseDataType and Number as a
// Variant, Enumeration as an Int32); null for other namespaces.
const UA_DataType* builtin_of(const UA_NodeId& id) {
    // A namespace 0 id that the library has no type for also ends as null, through
    // UA_findDataType, and is then learned from the server like a type of its own.
    if (id.namespaceIndex != 0 || id.identifierType != UA_NODEIDTYPE_NUMERIC) return nullptr;
    switch (id.identifier.numeric) {
        case UA_NS0ID_STRUCTURE:
        case UA_NS0ID_UNION: return &UA_TYPES[UA_TYPES_EXTENSIONOBJECT];
        case UA_NS0ID_BASEDATATYPE:
        case UA_NS0ID_NUMBER:
        case UA_NS0ID_INTEGER:
        case UA_NS0ID_UINTEGER: return &UA_TYPES[UA_TYPES_VARIANT];
        case UA_NS0ID_ENUMERATION: return &UA_TYPES[UA_TYPES_INT32];
        default: return UA_findDataType(&id);
    }
}

// Reads one attribute of one node. Failures are looked for from the outside in: the service
// result, the number of results, then the status of the single value. out is set only when all
// three are good.
UA_StatusCode read_attribute(UA_Client* client, const UA_NodeId& node, UA_AttributeId attribute, UaVariant& out) {
    UA_ReadValueId id;
    UA_ReadValueId_init(&id);
    id.nodeId = node;  // borrowed: the request is not cleared
    id.attributeId = attribute;
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = &id;
    request.nodesToReadSize = 1;
    UaReadResponse response(UA_Client_Service_read(client, request));
    UA_StatusCode status = response->responseHeader.serviceResult;
    if (status != UA_STATUSCODE_GOOD) return status;
    if (response->resultsSize != 1) return UA_STATUSCODE_BADUNEXPECTEDERROR;
    UA_DataValue& result = response->results[0];
    if (result.hasStatus && result.status != UA_STATUSCODE_GOOD) return result.status;
    // The value moves to out without a copy. The response must then forget it, or the same memory
    // would be freed twice.
    out.reset(result.value);
    UA_Variant_init(&result.value);  // handed over
    return UA_STATUSCODE_GOOD;
}

// ---- the binary body ---------------------------------------------------------------------

template <typename T>
bool take(const uint8_t*& at, const uint8_t* end, T& value) {
    // Compared as a remaining size, so no pointer past the end is formed. On false, neither at nor
    // value has changed.
    if (static_cast<size_t>(end - at) < sizeof(T)) return false;
    std::memcpy(&value, at, sizeof(T));  // the wire is little endian, like this machine
    at += sizeof(T);
    return true;
}

// Appends the bytes of value as they lie in memory, the counterpart of take, with the same
// reliance on a little-endian machine.
template <typename T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A built-in value of `type` at `at`, as JSON; `at` moves past it.
bool decode_builtin(const UA_DataType* type, const uint8_t*& at, const uint8_t* end, std::string& out,
                    const ExtensionDecoder* decoder) {
    // Aligned for any type, because the library writes the decoded C struct straight into it. A
    // type larger than the buffer is refused before anything is written.
    alignas(std::max_align_t) unsigned char scratch[kScratchSize];
    if (type->memSize > sizeof(scratch)) return false;
    UA_ByteString rest;
    rest.data = const_cast<UA_Byte*>(at);
    rest.length = static_cast<size_t>(end - at);
    if (UA_decodeBinary(&rest, scratch, type, nullptr) != UA_STATUSCODE_GOOD) return false;
    // The decode call does not report how far it read, so the length is computed from the decoded
    // value. That length moves at to the next field; an Int32, for example, moves it by 4.
    const size_t used = UA_calcSizeBinary(scratch, type);
    // A field of an abstract type (BaseDataType) arrives as a Variant: its value is written.
    const bool ok = used <= rest.length &&
                    (type->typeKind == UA_DATATYPEKIND_VARIANT
                         ? append_json_value(out, *reinterpret_cast<const UA_Variant*>(scratch), decoder)
                         : append_json_element(out, type, scratch, decoder));
    // The value may own memory, such as the text of a string, so it is cleared even when writing
    // the JSON failed.
    UA_clear(scratch, type);
    at += used;
    return ok;
}

// ---- JSON to the binary body -------------------------------------------------------------

template <typename T>
bool integer_of(const nlohmann::json& value, T& out) {
    // Must be asked before is_number_integer, which is true for unsigned numbers too: a value
    // above the int64_t range would be misread there. For a uint8_t, 255 passes and 300 is
    // refused.
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(v);
        return true;
    }
    if (value.is_number_integer()) {
        // Covers negative numbers and signed ones set by code. An unsigned target refuses
        // everything below 0; an int8_t takes -128 and refuses -129.
        const auto v = value.get<int64_t>();
        if (std::numeric_limits<T>::is_signed ? v < static_cast<int64_t>(std::numeric_limits<T>::min()) : v < 0)
            return false;
        if (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(v);
        return true;
    }
    if (value.is_number_float()) {
        // 3.0 is the integer 3; 3.5 is not an integer.
        const double v = value.get<double>();
        if (std::floor(v) != v || v < static_cast<double>(std::numeric_limits<T>::lowest()) ||
            v > static_cast<double>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(v);
        return true;
    }
    return false;
}

// Nothing is appended when the number does not fit, so a refusal leaves out as it was.
template <typename T>
bool put_integer(std::string& out, const nlohmann::json& value) {
    T v;
    if (!integer_of(value, v)) return false;
    put(out, v);
    return true;
}

// The wire form of a string: a 4-byte length in bytes, then the bytes without a NUL. "abc" becomes
// 3, 0, 0, 0 and the three letters. An empty text gets length 0, not the -1 of a null string.
void put_string(std::string& out, const std::string& text) {
    put(out, static_cast<int32_t>(text.size()));
    out += text;
}

// "2026-12-17T08:15:30.123Z" (seconds' fraction optional) as a DateTime.
bool parse_time(const std::string& text, UA_DateTime& out) {
    UA_DateTimeStruct t{};
    int year, month, day, hour, minute, second;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6)
        return false;
    // %n gave the number of characters read, so the rest is checked by hand from there: 19 for
    // "2026-12-17T08:15:30.123Z", which is the position of the dot.
    size_t at = static_cast<size_t>(consumed);
    long fraction_ns = 0;
    if (at < text.size() && text[at] == '.') {
        // The weight of the first digit in nanoseconds. ".123" adds 100000000, 20000000 and
        // 3000000, giving 123000000. After nine digits the scale is 0, so further digits are
        // accepted but add nothing.
        long scale = 100000000;
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, scale /= 10) {
            fraction_ns += (text[at] - '0') * scale;
        }
    }
    // The 'Z' must be the last character; a time with an offset or without a zone is refused.
    if (at + 1 != text.size() || text[at] != 'Z') return false;
    t.year = static_cast<UA_Int16>(year);
    t.month = static_cast<UA_UInt16>(month);
    t.day = static_cast<UA_UInt16>(day);
    t.hour = static_cast<UA_UInt16>(hour);
    t.min = static_cast<UA_UInt16>(minute);
    t.sec = static_cast<UA_UInt16>(second);
    // A DateTime counts steps of 100 ns, hence the division: 123000000 ns become 1230000 steps.
    out = UA_DateTime_fromStruct(t) + fraction_ns / 100;
    return true;
}

// A built-in value of `type` from JSON. False when the JSON does not fit the type or the
// type is not written from JSON here (node ids, variants, ...).
bool encode_builtin(const UA_DataType* type, const nlohmann::json& value, std::string& out) {
    switch (type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN:
            if (!value.is_boolean()) return false;
            put<uint8_t>(out, value.get<bool>() ? 1 : 0);
            return true;
        case UA_DATATYPEKIND_SBYTE: return put_integer<int8_t>(out, value);
        case UA_DATATYPEKIND_BYTE: return put_integer<uint8_t>(out, value);
        case UA_DATATYPEKIND_INT16: return put_integer<int16_t>(out, value);
        case UA_DATATYPEKIND_UINT16: return put_integer<uint16_t>(out, value);
        case UA_DATATYPEKIND_ENUM:
        case UA_DATATYPEKIND_INT32: return put_integer<int32_t>(out, value);
        case UA_DATATYPEKIND_UINT32:
        case UA_DATATYPEKIND_STATUSCODE: return put_integer<uint32_t>(out, value);
        case UA_DATATYPEKIND_INT64: return put_integer<int64_t>(out, value);
        case UA_DATATYPEKIND_UINT64: return put_integer<uint64_t>(out, value);
        case UA_DATATYPEKIND_FLOAT:
            if (!value.is_number()) return false;
            put(out, value.get<float>());
            return true;
        case UA_DATATYPEKIND_DOUBLE:
            if (!value.is_number()) return false;
            put(out, value.get<double>());
            return true;
        case UA_DATATYPEKIND_STRING:
            if (!value.is_string()) return false;
            put_string(out, value.get<std::string>());
            return true;
        case UA_DATATYPEKIND_LOCALIZEDTEXT:
            if (!value.is_string()) return false;
            put<uint8_t>(out, 0x02);  // the text without a locale
            put_string(out, value.get<std::string>());
            return true;
        case UA_DATATYPEKIND_DATETIME: {
            UA_DateTime t;
            if (!value.is_string() || !parse_time(value.get<std::string>(), t)) return false;
            put(out, t);
            return true;
        }
        default: return false;
    }
}

// The JSON type a field of `type` is written with, for the refusal.
const char* expected(const UA_DataType* type) {
    // Must agree with what encode_builtin accepts. The default case relies on the order of the
    // library's type kinds, in which the integer kinds come before UINT64 and Boolean is already
    // handled above.
    switch (type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN: return "a boolean";
        case UA_DATATYPEKIND_FLOAT:
        case UA_DATATYPEKIND_DOUBLE: return "a number";
        case UA_DATATYPEKIND_STRING:
        case UA_DATATYPEKIND_LOCALIZEDTEXT: return "a string";
        case UA_DATATYPEKIND_DATETIME: return "an ISO 8601 UTC time";
        default: return type->typeKind <= UA_DATATYPEKIND_UINT64 || type->typeKind == UA_DATATYPEKIND_ENUM ||
                                type->typeKind == UA_DATATYPEKIND_STATUSCODE
                            ? "an integer in range"
                            : "a type not written from JSON";
    }
}

// Builds the path used in refusals: "motor" and "speed" give "motor.speed", and at the top level
// the name stands alone.
std::string field_path(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
}

}  // namespace

// Browses one node along one reference type and returns the targets with their browse names. An
// empty result can mean no references or a failed browse; only status tells them apart, and it may
// be null when the caller treats both alike.
std::vector<std::pair<UaNodeId, std::string>> browse_names(UA_Client* client, const UA_NodeId& node,
                                                           uint32_t reference, UA_BrowseDirection direction,
                                                           bool subtypes, UA_StatusCode* status) {
    std::vector<std::pair<UaNodeId, std::string>> out;
    UA_BrowseDescription description;
    UA_BrowseDescription_init(&description);
    description.nodeId = node;  // borrowed
    description.browseDirection = direction;
    description.referenceTypeId = UA_NODEID_NUMERIC(0, reference);
    description.includeSubtypes = subtypes;
    description.resultMask = UA_BROWSERESULTMASK_BROWSENAME;
    UA_BrowseRequest request;
    UA_BrowseRequest_init(&request);
    request.nodesToBrowse = &description;
    request.nodesToBrowseSize = 1;
    UaBrowseResponse response(UA_Client_Service_browse(client, request));
    UA_StatusCode result_status = response->responseHeader.serviceResult;
    // The result count is checked before results[0] is touched. A good service result can still
    // carry a bad status for the node itself, which the next step picks up.
    if (result_status == UA_STATUSCODE_GOOD && response->resultsSize != 1) result_status = UA_STATUSCODE_BADUNEXPECTEDERROR;
    if (result_status == UA_STATUSCODE_GOOD) result_status = response->results[0].statusCode;
    if (status != nullptr) *status = result_status;
    if (result_status != UA_STATUSCODE_GOOD) return out;
    const UA_BrowseResult& result = response->results[0];
    for (size_t i = 0; i < result.referencesSize; ++i) {
        const UA_ReferenceDescription& r = result.references[i];
        // The id is copied because the response is released on return. Of the browse name only the
        // text is kept, not its namespace.
        out.emplace_back(UaNodeId::copy_of(r.nodeId.nodeId),
                         std::string(reinterpret_cast<const char*>(r.browseName.name.data), r.browseName.name.length));
    }
    return out;
}

// All four go together: the maps hold positions in types, and an old position would lead to a
// wrong type or beyond the end. Emptying reported lets an encoding that cannot be decoded be
// logged again.
void StructTypes::clear() {
    types.clear();
    by_id.clear();
    by_encoding.clear();
    reported.clear();
}

int32_t StructTypes::find(const UA_NodeId& id) const {
    const auto it = by_id.find(text_of(id));
    return it == by_id.end() ? -1 : it->second;
}

// Built-in types need no learning and count as usable. For the others the answer comes from the
// stored entry, so a type that failed once is not asked for again until clear.
bool StructTypes::learn(UA_Client* client, const UA_NodeId& data_type) {
    if (builtin_of(data_type) != nullptr) return true;
    const int32_t index = learn_type(client, data_type, 0);
    return index >= 0 && types[index].kind != Kind::unusable;
}

// Returns the data type of each node, in the order of nodes, and learns those types. An entry
// stays null when its chunk failed or the answer was not a single node id. With 250 nodes and a
// chunk of 100 the requests carry 100, 100 and 50.
std::vector<UaNodeId> StructTypes::learn_nodes(UA_Client* client, const std::vector<UA_NodeId>& nodes, size_t chunk) {
    std::vector<UaNodeId> out(nodes.size());
    std::vector<UA_ReadValueId> ids;
    // A chunk of 0 would never move first forward.
    if (chunk == 0) chunk = 1;
    for (size_t first = 0; first < nodes.size(); first += chunk) {
        const size_t count = std::min(chunk, nodes.size() - first);
        ids.assign(count, UA_ReadValueId{});
        for (size_t i = 0; i < count; ++i) {
            UA_ReadValueId_init(&ids[i]);
            ids[i].nodeId = nodes[first + i];  // borrowed
            ids[i].attributeId = UA_ATTRIBUTEID_DATATYPE;
        }
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = ids.data();
        request.nodesToReadSize = count;
        UaReadResponse response(UA_Client_Service_read(client, request));
        if (response->responseHeader.serviceResult != UA_STATUSCODE_GOOD || response->resultsSize != count) {
            spdlog::warn("StructTypes: cannot read the data types of {} nodes: {}", count,
                         UA_StatusCode_name(response->responseHeader.serviceResult));
            // Only this chunk is given up; the following ones are still read.
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            const UA_DataValue& result = response->results[i];
            if (!result.hasValue || !UA_Variant_hasScalarType(&result.value, &UA_TYPES[UA_TYPES_NODEID])) continue;
            out[first + i] = UaNodeId::copy_of(*static_cast<const UA_NodeId*>(result.value.data));
        }
    }
    // Learning starts after the reads are done. Nodes that share a type cost one lookup after its
    // first use, because learn_type finds the entry.
    for (const UaNodeId& type : out) {
        if (!UA_NodeId_isNull(&type)) learn(client, type);
    }
    return out;
}

bool StructTypes::usable(const UA_NodeId& data_type) const { return problem(data_type).empty(); }

// An empty text means the type can be used; otherwise it is the reason for a refusal. A type that
// was never learned is reported differently from one that was learned but cannot be handled.
std::string StructTypes::problem(const UA_NodeId& data_type) const {
    if (builtin_of(data_type) != nullptr) return {};
    const int32_t index = find(data_type);
    if (index < 0) return "data type " + text_of(data_type) + " not learned";
    const Type& type = types[index];
    return type.kind == Kind::unusable ? "data type " + type.name + ": " + type.why : std::string();
}

// Returns the position of the type in types, also when it turns out unusable, so callers must
// check its kind. The failure paths set only why and count on a new entry starting as
// Kind::unusable.
int32_t StructTypes::learn_type(UA_Client* client, const UA_NodeId& id, int depth) {
    const int32_t known = find(id);
    if (known >= 0) return known;
    // The entry is stored before its fields are read, so a structure that contains itself finds
    // this position instead of recursing without end.
    const auto index = static_cast<int32_t>(types.size());
    {
        Type fresh;
        fresh.id = UaNodeId::copy_of(id);
        fresh.name = text_of(id);
        by_id.emplace(fresh.name, index);
        types.push_back(std::move(fresh));
    }
    if (depth > kMaxDepth) {
        types[index].why = "nested too deep";
        return index;
    }
    UaVariant definition;
    // The definition tells the kind: an EnumDefinition is written as an Int32 and needs nothing
    // more, while a StructureDefinition is taken apart below.
    const UA_StatusCode status = read_attribute(client, id, UA_ATTRIBUTEID_DATATYPEDEFINITION, definition);
    if (status == UA_STATUSCODE_GOOD && UA_Variant_hasScalarType(definition.get(), &UA_TYPES[UA_TYPES_ENUMDEFINITION])) {
        types[index].kind = Kind::enumeration;
        return index;
    }
    if (status != UA_STATUSCODE_GOOD ||
        !UA_Variant_hasScalarType(definition.get(), &UA_TYPES[UA_TYPES_STRUCTUREDEFINITION])) {
        // No definition (a server before the attribute, or not a structure): what the type
        // is derived from may still tell how it is written.
        follow_supertype(client, types[index], depth);
        if (types[index].kind == Kind::unusable && types[index].why.empty()) {
            types[index].why = std::string("no DataTypeDefinition (") + UA_StatusCode_name(status) + ")";
        }
        return index;
    }
    const auto& def = *static_cast<const UA_StructureDefinition*>(definition->data);
    Kind kind;
    switch (def.structureType) {
        case UA_STRUCTURETYPE_STRUCTURE: kind = Kind::structure; break;
        case UA_STRUCTURETYPE_STRUCTUREWITHOPTIONALFIELDS: kind = Kind::optional_fields; break;
        case UA_STRUCTURETYPE_UNION: kind = Kind::union_; break;
        default:
            // An unknown kind of structure could have another layout on the wire, so it is refused
            // instead of being read as a plain one.
            types[index].why = fmt::format("structure type {} not supported", static_cast<int>(def.structureType));
            return index;
    }
    // Fields are gathered in a local list, because learning a nested type may grow types and move
    // its entries.
    std::vector<Field> fields;
    for (size_t i = 0; i < def.fieldsSize; ++i) {
        const UA_StructureField& f = def.fields[i];
        Field field;
        field.name.assign(reinterpret_cast<const char*>(f.name.data), f.name.length);
        // A server may name a field with any bytes: the key is escaped once, here.
        field.key = nlohmann::json(field.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ": ";
        // The flag counts only for a structure with optional fields, as the other kinds have no
        // mask on the wire to say which fields are present.
        field.optional = kind == Kind::optional_fields && f.isOptional;
        // Rank 1 is a one-dimensional array and -1 a scalar. Any other rank makes the whole type
        // unusable, because the fields after it could not be located in the body.
        if (f.valueRank == 1) {
            field.array = true;
        } else if (f.valueRank != -1) {
            types[index].why = fmt::format("field {}: value rank {} not supported", field.name, f.valueRank);
            return index;
        }
        field.builtin = builtin_of(f.dataType);
        if (field.builtin == nullptr) {
            // A field has either a builtin type or a position in nested; decode_field and
            // encode_field tell them apart by nested being 0 or more.
            field.nested = learn_type(client, f.dataType, depth + 1);
            const Type& nested = types[field.nested];  // after the call: types may have grown
            // The builtin is taken over directly, so a field whose type derives from Double is
            // handled as a Double without a detour through the alias.
            if (nested.kind == Kind::alias) {
                field.builtin = nested.builtin;
                field.nested = -1;
            } else if (nested.kind == Kind::unusable && field.nested != index) {
                types[index].why = "field " + field.name + ": " + nested.name + ": " + nested.why;
                return index;
            }
        }
        fields.push_back(std::move(field));
    }
    // Taken only now, after the recursive calls; a reference from before them could point to moved
    // memory.
    Type& type = types[index];
    type.fields = std::move(fields);
    type.kind = kind;
    read_encoding(client, type, def.defaultEncodingId);
    // Without an encoding id a value could neither be recognised when read nor labelled when
    // written.
    if (UA_NodeId_isNull(&type.encoding)) {
        type.kind = Kind::unusable;
        type.why = "no binary encoding";
        return index;
    }
    // emplace keeps an existing entry, so the first type learned for an encoding id stays.
    by_encoding.emplace(text_of(type.encoding), index);
    // Some servers name the data type itself in an ExtensionObject instead of its encoding.
    by_encoding.emplace(type.name, index);
    return index;
}

// Climbs from the type to its parents until one lies in namespace 0. A type derived from Double
// becomes an alias of Double, and one derived from Enumeration an enumeration. One derived from
// Structure stays unusable, because the parent says nothing about its fields.
void StructTypes::follow_supertype(UA_Client* client, Type& type, int depth) {
    UaNodeId current = type.id;
    // Steps are added to the current nesting depth, so a server whose types point at each other in
    // a circle cannot hold the loop.
    for (int step = 0; step + depth <= kMaxDepth; ++step) {
        const auto parents = browse_names(client, current, UA_NS0ID_HASSUBTYPE, UA_BROWSEDIRECTION_INVERSE);
        if (parents.empty()) return;
        const UA_NodeId& parent = parents.front().first;
        if (parent.namespaceIndex == 0 && parent.identifierType == UA_NODEIDTYPE_NUMERIC) {
            const uint32_t n = parent.identifier.numeric;
            if (n == UA_NS0ID_ENUMERATION) {
                type.kind = Kind::enumeration;
            } else if (n != UA_NS0ID_STRUCTURE && n != UA_NS0ID_UNION && n != UA_NS0ID_BASEDATATYPE &&
                       builtin_of(parent) != nullptr) {
                type.kind = Kind::alias;
                type.builtin = builtin_of(parent);
            }
            return;
        }
        current = parents.front().first;
    }
}

// Chooses the encoding id: the node named "Default Binary" first, then the definition's default
// when there is no such reference or the browse failed. That default may be null, which learn_type
// checks afterwards.
void StructTypes::read_encoding(UA_Client* client, Type& type, const UA_NodeId& default_encoding) {
    // The HasEncoding reference named "Default Binary" is the type's binary encoding; a
    // definition whose default names another node (or none) is a known fault of servers.
    for (const auto& [target, name] : browse_names(client, type.id, UA_NS0ID_HASENCODING, UA_BROWSEDIRECTION_FORWARD)) {
        if (name != "Default Binary") continue;
        if (!UA_NodeId_isNull(&default_encoding) && !UA_NodeId_equal(&target, &default_encoding)) {
            spdlog::warn("StructTypes: data type {}: the definition's default encoding {} is not its Default Binary "
                         "{}; {} is used",
                         type.name, text_of(default_encoding), text_of(target), text_of(target));
        }
        type.encoding = target;
        return;
    }
    type.encoding = UaNodeId::copy_of(default_encoding);
}

// Appends the object as JSON, or returns false with out as it was before the call. Only bodies
// still in binary form are handled; the encoding id in the object selects the learned type.
bool StructTypes::append_json(std::string& out, const UA_ExtensionObject& object) const {
    const bool encoded = object.encoding == UA_EXTENSIONOBJECT_ENCODED_BYTESTRING;
    const auto it = encoded ? by_encoding.find(text_of(object.content.encoded.typeId)) : by_encoding.end();
    if (it != by_encoding.end() && types[it->second].kind != Kind::unusable) {
        // decode appends while it reads, so a body that breaks off halfway leaves part of an
        // object behind; the text is cut back to this mark.
        const size_t mark = out.size();
        const uint8_t* at = object.content.encoded.body.data;
        const uint8_t* end = at + object.content.encoded.body.length;
        if (decode(types[it->second], at, end, out, 0)) return true;
        out.resize(mark);
    }
    const std::string name = encoded ? text_of(object.content.encoded.typeId) : std::string("(not binary)");
    // One message per encoding id, however many values arrive; objects not in binary form share a
    // single entry.
    if (reported.insert(name).second) {
        spdlog::error("StructTypes: values of encoding {} cannot be decoded: {}; published as null with "
                      "BadNotSupported",
                      name,
                      it == by_encoding.end() ? std::string("its data type is not known")
                      : types[it->second].kind == Kind::unusable
                          ? types[it->second].why
                          : std::string("the body does not match the definition"));
    }
    return false;
}

bool StructTypes::decode(const Type& type, const uint8_t*& at, const uint8_t* end, std::string& out,
                         int depth) const {
    // Types may refer to themselves, so the depth is limited by the data and not by the
    // definition.
    if (depth > kMaxDepth) return false;
    switch (type.kind) {
        case Kind::enumeration:
        // An enumeration has no builtin set and is read as an Int32.
        case Kind::alias: return decode_builtin(type.builtin ? type.builtin : &UA_TYPES[UA_TYPES_INT32], at, end, out, this);
        case Kind::unusable: return false;
        case Kind::union_: {
            uint32_t chosen;
            // The switch value counts fields from 1, and 0 means that none is set. With three
            // fields, 2 selects fields[1], 0 gives {} and 4 is refused.
            if (!take(at, end, chosen) || chosen > type.fields.size()) return false;
            out += '{';
            if (chosen != 0) {
                const Field& f = type.fields[chosen - 1];
                out += f.key;
                if (!decode_field(f, at, end, out, depth)) return false;
            }
            out += '}';
            return true;
        }
        case Kind::structure:
        case Kind::optional_fields: break;
    }
    uint32_t mask = 0;
    if (type.kind == Kind::optional_fields && !take(at, end, mask)) return false;
    out += '{';
    bool first = true;
    unsigned optional_bit = 0;
    for (const Field& f : type.fields) {
        // The bit number advances for each optional field, present or not, and required fields
        // take no bit. With two optional fields and mask 2, the first is left out of the JSON and
        // the second is read.
        if (f.optional && (mask & (1u << optional_bit++)) == 0) continue;
        if (!first) out += ", ";
        first = false;
        out += f.key;
        if (!decode_field(f, at, end, out, depth)) return false;
    }
    out += '}';
    return true;
}

// Reads a single value, or for an array a 4-byte length followed by the elements. A null array,
// sent with length -1, passes the check below and comes out as [].
bool StructTypes::decode_field(const Field& field, const uint8_t*& at, const uint8_t* end, std::string& out,
                               int depth) const {
    const auto one = [&]() {
        // Only nested types add to the depth; the elements of one array share the same depth.
        if (field.nested >= 0) return decode(types[field.nested], at, end, out, depth + 1);
        return decode_builtin(field.builtin, at, end, out, this);
    };
    if (!field.array) return one();
    int32_t length;
    if (!take(at, end, length)) return false;
    // Every element takes at least one byte: a length beyond the body is a broken body.
    if (length > end - at) return false;
    out += '[';
    for (int32_t i = 0; i < length; ++i) {
        if (i != 0) out += ',';
        if (!one()) return false;
    }
    out += ']';
    return true;
}

// Converts JSON to a value ready for a write. out must be an initialised variant, because it is
// cleared first, and after a refusal it stays empty with the reason in why. Enumerations and
// aliases become plain built-in scalars, structures an ExtensionObject.
bool StructTypes::to_variant(const UA_NodeId& data_type, const nlohmann::json& value, bool array_allowed,
                             UA_Variant& out, std::string& why, const std::string& path) const {
    UA_Variant_clear(&out);
    const std::string what = path.empty() ? std::string("value") : path;
    if (value.is_array() && array_allowed) {
        // An array of the type: each element converted alone, then gathered.
        std::vector<UaVariant> elements(value.size());
        const UA_DataType* element_type = nullptr;
        for (size_t i = 0; i < value.size(); ++i) {
            // Elements may not be arrays themselves: for an Int32 type, [[1]] is refused with
            // "value[0] is not an integer in range". The index in the path shows which element was
            // wrong.
            if (!to_variant(data_type, value[i], false, *elements[i].get(), why, fmt::format("{}[{}]", what, i)))
                return false;
            element_type = elements[i]->type;
        }
        if (element_type == nullptr) element_type = builtin_of(data_type) ? builtin_of(data_type) : &UA_TYPES[UA_TYPES_EXTENSIONOBJECT];
        void* data = UA_Array_new(value.size(), element_type);
        if (data == nullptr && !value.empty()) {
            why = "out of memory";
            return false;
        }
        for (size_t i = 0; i < value.size(); ++i) {
            // Moved: the element's variant is left without data.
            std::memcpy(static_cast<char*>(data) + i * element_type->memSize, elements[i]->data, element_type->memSize);
            // Frees only the outer block of the element. Whatever its members point to, such as
            // the text of a string, now belongs to the array.
            UA_free(elements[i]->data);
            elements[i]->data = nullptr;
            elements[i]->type = nullptr;
        }
        // The variant takes ownership of data, so it is not freed here.
        UA_Variant_setArray(&out, data, value.size(), element_type);
        return true;
    }
    const UA_DataType* builtin = builtin_of(data_type);
    const int32_t index = builtin ? -1 : find(data_type);
    // Both kinds travel as plain built-in values, so from here on they take the same path as a
    // type of namespace 0.
    if (builtin == nullptr && index >= 0 && types[index].kind == Kind::alias) builtin = types[index].builtin;
    if (builtin == nullptr && index >= 0 && types[index].kind == Kind::enumeration) builtin = &UA_TYPES[UA_TYPES_INT32];
    // Collects the binary form. Encoding may fail after some bytes were appended, which does no
    // harm because this buffer is dropped on a refusal.
    std::string body;
    if (builtin != nullptr) {
        if (!encode_builtin(builtin, value, body)) {
            why = fmt::format("{} is not {}", what, expected(builtin));
            return false;
        }
        // Decoded by the library into a value of the type, the way a write sends it.
        void* data = UA_new(builtin);
        UA_ByteString bytes;
        bytes.data = reinterpret_cast<UA_Byte*>(body.data());
        bytes.length = body.size();
        if (data == nullptr || UA_decodeBinary(&bytes, data, builtin, nullptr) != UA_STATUSCODE_GOOD) {
            UA_delete(data, builtin);
            why = fmt::format("{} cannot be encoded", what);
            return false;
        }
        UA_Variant_setScalar(&out, data, builtin);
        return true;
    }
    // problem names the reason, which also covers a type that was never learned.
    if (index < 0 || types[index].kind == Kind::unusable) {
        why = problem(data_type);
        return false;
    }
    const Type& type = types[index];
    if (!encode(type, value, body, why, path, 0)) return false;
    auto* object = UA_ExtensionObject_new();
    // Sent as an already encoded body labelled with the type's encoding id, so the library needs
    // no description of the structure.
    object->encoding = UA_EXTENSIONOBJECT_ENCODED_BYTESTRING;
    UA_NodeId_copy(&type.encoding, &object->content.encoded.typeId);
    UA_ByteString_allocBuffer(&object->content.encoded.body, body.size());
    if (!body.empty()) std::memcpy(object->content.encoded.body.data, body.data(), body.size());
    UA_Variant_setScalar(&out, object, &UA_TYPES[UA_TYPES_EXTENSIONOBJECT]);
    return true;
}

// Writes value in the order of the learned fields, whatever order the JSON has. On false, out may
// hold a partial body, and why names the field by its path from the top.
bool StructTypes::encode(const Type& type, const nlohmann::json& value, std::string& out, std::string& why,
                         const std::string& path, int depth) const {
    const std::string what = path.empty() ? std::string("value") : path;
    if (depth > kMaxDepth) {
        why = what + " is nested too deep";
        return false;
    }
    if (type.kind == Kind::enumeration || type.kind == Kind::alias) {
        const UA_DataType* builtin = type.builtin ? type.builtin : &UA_TYPES[UA_TYPES_INT32];
        if (encode_builtin(builtin, value, out)) return true;
        why = fmt::format("{} is not {}", what, expected(builtin));
        return false;
    }
    if (!value.is_object()) {
        why = what + " is not an object";
        return false;
    }
    if (type.kind == Kind::union_) {
        // {} chooses no field; otherwise exactly one known field.
        if (value.size() > 1) {
            why = what + " names more than one field of the union";
            return false;
        }
        if (value.empty()) {
            put<uint32_t>(out, 0);
            return true;
        }
        const auto chosen = value.begin();
        const std::string& name = chosen.key();
        for (size_t i = 0; i < type.fields.size(); ++i) {
            if (type.fields[i].name != name) continue;
            // The switch value is the field's position counted from 1. For a union of a and b,
            // {"b": 5} writes 2 and then the 5 in b's type.
            put<uint32_t>(out, static_cast<uint32_t>(i + 1));
            return encode_field(type.fields[i], chosen.value(), out, why, field_path(path, name), depth);
        }
        why = "field " + field_path(path, name) + " is not a field of the union";
        return false;
    }
    // Unknown names are refused before anything is written, so a misspelt optional field is
    // reported instead of being silently left out.
    for (auto member = value.begin(); member != value.end(); ++member) {
        bool known = false;
        for (const Field& f : type.fields) known = known || f.name == member.key();
        if (!known) {
            why = "field " + field_path(path, member.key()) + " is not a field of " + type.name;
            return false;
        }
    }
    // Kept as an offset and not as a pointer, because out may move its memory while the fields are
    // appended.
    size_t mask_at = out.size();
    uint32_t mask = 0;
    if (type.kind == Kind::optional_fields) put<uint32_t>(out, 0);
    unsigned optional_bit = 0;
    for (const Field& f : type.fields) {
        const auto it = value.find(f.name);
        const std::string where = field_path(path, f.name);
        if (f.optional) {
            const unsigned bit = optional_bit++;
            // A null counts as absent for an optional field. The bit was already counted above, so
            // the later optional fields keep their places. For a required field a null goes to
            // encode_field like any other value.
            if (it == value.end() || it->is_null()) continue;
            mask |= 1u << bit;
        } else if (it == value.end()) {
            why = "field " + where + " is missing";
            return false;
        }
        if (!encode_field(f, *it, out, why, where, depth)) return false;
    }
    // The mask is complete only after the last field, so it overwrites the 0 written as a
    // placeholder. With optional fields a, b and c, of which a and c are given, it is 1 + 4 = 5.
    if (type.kind == Kind::optional_fields) std::memcpy(&out[mask_at], &mask, sizeof(mask));
    return true;
}

// The counterpart of decode_field: an array is written as a 4-byte count and then its elements.
// The first bad element ends the conversion, and its index is part of the path, as in
// "motor.limits[2]".
bool StructTypes::encode_field(const Field& field, const nlohmann::json& value, std::string& out, std::string& why,
                               const std::string& path, int depth) const {
    const auto one = [&](const nlohmann::json& v, const std::string& where) {
        if (field.nested >= 0) return encode(types[field.nested], v, out, why, where, depth + 1);
        if (encode_builtin(field.builtin, v, out)) return true;
        why = fmt::format("field {} is not {}", where, expected(field.builtin));
        return false;
    };
    if (!field.array) return one(value, path);
    if (!value.is_array()) {
        why = "field " + path + " is not an array";
        return false;
    }
    put(out, static_cast<int32_t>(value.size()));
    for (size_t i = 0; i < value.size(); ++i) {
        if (!one(value[i], fmt::format("{}[{}]", path, i))) return false;
    }
    return true;
}

}  // namespace tarn
