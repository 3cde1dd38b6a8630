/*
 * Turns a JSON configuration, or the built-in set, into a list of variable declarations with typed
 * open62541 values, and steps the values of changing variables. load_config() checks the top level
 * and hands the list to variables_from_json(), which goes down through variable_from_json() and
 * value_from_json() to one element at a time; default_variables() enters at the list. Each layer
 * returns false on the first problem, and the callers put their own context in front of the error
 * text. can_change() and advance() belong together: the first decides at load time which types the
 * second can step.
 */
#include "variables.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tarn::sim {

namespace {

using json = nlohmann::json;

// `index` is a position in UA_TYPES, not a type kind.
struct NamedType {
    const char* name;
    int index;
};

// "Range" and "Enum" are also accepted in a configuration, but variable_from_json() handles them
// itself because they need more than a table lookup.
const NamedType kTypes[] = {
    {"Boolean", UA_TYPES_BOOLEAN}, {"SByte", UA_TYPES_SBYTE},      {"Byte", UA_TYPES_BYTE},
    {"Int16", UA_TYPES_INT16},     {"UInt16", UA_TYPES_UINT16},    {"Int32", UA_TYPES_INT32},
    {"UInt32", UA_TYPES_UINT32},   {"Int64", UA_TYPES_INT64},      {"UInt64", UA_TYPES_UINT64},
    {"Float", UA_TYPES_FLOAT},     {"Double", UA_TYPES_DOUBLE},    {"String", UA_TYPES_STRING},
    {"DateTime", UA_TYPES_DATETIME}, {"Guid", UA_TYPES_GUID},      {"ByteString", UA_TYPES_BYTESTRING},
};

// The match is exact and case-sensitive; an unknown name gives null.
const UA_DataType* type_by_name(const std::string& name) {
    for (const auto& t : kTypes)
        if (name == t.name) return &UA_TYPES[t.index];
    return nullptr;
}

// The served set without --config; the same reader as config files builds it, so the
// file format can express everything the default set has.
const char* const kDefaultSet = R"([
  {"id": "Bool", "type": "Boolean", "value": false},
  {"id": "SByte", "type": "SByte", "value": -7},
  {"id": "Byte", "type": "Byte", "value": 200},
  {"id": "Int16", "type": "Int16", "value": -7},
  {"id": "UInt16", "type": "UInt16", "value": 65535},
  {"id": "Int32", "type": "Int32", "value": -123456},
  {"id": "UInt32", "type": "UInt32", "value": 4294967295},
  {"id": "Int64", "type": "Int64", "value": -9223372036854775808},
  {"id": "UInt64", "type": "UInt64", "value": 18446744073709551615},
  {"id": "Float", "type": "Float", "value": 0.1},
  {"id": "Double", "type": "Double", "value": -2.5},
  {"id": "String", "type": "String", "value": ""},
  {"id": "Text", "type": "String", "value": "hello world"},
  {"id": "DateTime", "type": "DateTime", "value": "1999-12-31T23:59:59.999Z"},
  {"id": "DateTime2", "type": "DateTime", "value": "2000-01-01T00:00:00.005Z"},
  {"id": "Guid", "type": "Guid", "value": "72962b91-fa75-4ae6-8d28-b404dc7daf63"},
  {"id": "ByteString", "type": "ByteString", "value": "bytes"},
  {"id": "ReadOnly", "type": "Int32", "value": 42, "read_only": true},
  {"id": "Counter", "type": "UInt32", "value": 0, "change": true},
  {"id": "BoolArray", "type": "Boolean", "array": [true, false, true]},
  {"id": "SByteArray", "type": "SByte", "array": [-1, 0, 1]},
  {"id": "ByteArray", "type": "Byte", "array": [1, 2, 3]},
  {"id": "Int16Array", "type": "Int16", "array": [-7, 0, 7]},
  {"id": "UInt16Array", "type": "UInt16", "array": [1, 2, 3]},
  {"id": "Int32Array", "type": "Int32", "array": [1, 2, 3, 4, 5]},
  {"id": "UInt32Array", "type": "UInt32", "array": [1, 2, 3]},
  {"id": "Int64Array", "type": "Int64", "array": [-1, 0, 1]},
  {"id": "UInt64Array", "type": "UInt64", "array": [1, 2, 3]},
  {"id": "FloatArray", "type": "Float", "array": [0.5, 1.5, 2.5]},
  {"id": "DoubleArray", "type": "Double", "array": [1.5, 2.5, 3.5]},
  {"id": "StringArray", "type": "String", "array": ["a", "b", "c"]}
])";

// ---- integers ----

// SByte to UInt64 are consecutive kinds in the type table.
bool is_integer(const UA_DataType* type) {
    return type->typeKind >= UA_DATATYPEKIND_SBYTE && type->typeKind <= UA_DATATYPEKIND_UINT64;
}

// The two bounds have different types because no single 64-bit type holds both INT64_MIN and
// UINT64_MAX.
struct IntRange {
    bool is_signed;
    int64_t min;
    uint64_t max;
};

// Expects a type that passed is_integer(): the default branch stands for UInt64, so any other kind
// would silently get the UInt64 range.
IntRange int_range(const UA_DataType* type) {
    switch (type->typeKind) {
        case UA_DATATYPEKIND_SBYTE: return {true, INT8_MIN, INT8_MAX};
        case UA_DATATYPEKIND_INT16: return {true, INT16_MIN, INT16_MAX};
        case UA_DATATYPEKIND_INT32: return {true, INT32_MIN, INT32_MAX};
        case UA_DATATYPEKIND_INT64: return {true, INT64_MIN, INT64_MAX};
        case UA_DATATYPEKIND_BYTE: return {false, 0, UINT8_MAX};
        case UA_DATATYPEKIND_UINT16: return {false, 0, UINT16_MAX};
        case UA_DATATYPEKIND_UINT32: return {false, 0, UINT32_MAX};
        default: return {false, 0, UINT64_MAX};
    }
}

// A JSON integer or a decimal text (digits with an optional leading minus, nothing else)
// as sign and magnitude, so that the whole Int64 and UInt64 ranges fit.
bool integer_of(const json& j, bool& negative, uint64_t& magnitude) {
    // Has to be tested first: is_number_integer() is true for unsigned numbers as well, and
    // reading 18446744073709551615 as int64_t would lose its value. Fractions such as 5.0, and
    // integers too big for 64 bits, are floating point to the parser and end up refused.
    if (j.is_number_unsigned()) {
        negative = false;
        magnitude = j.get<uint64_t>();
        return true;
    }
    if (j.is_number_integer()) {
        int64_t v = j.get<int64_t>();
        negative = v < 0;
        // Negating after the cast avoids signed overflow for the lowest value:
        // -9223372036854775808 becomes 2^63, which no int64_t can hold. An ordinary -7 becomes 7.
        magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        return true;
    }
    if (!j.is_string()) return false;
    const std::string& s = j.get_ref<const std::string&>();
    negative = !s.empty() && s[0] == '-';
    const char* digits = s.c_str() + (negative ? 1 : 0);
    // strtoull would itself skip blanks and take a sign, so the first character must be a digit.
    // This refuses "", "-", "--5" and "+5".
    if (*digits < '0' || *digits > '9') return false;
    // strtoull reports overflow through errno and leaves it alone on success, so an old value must
    // be cleared first. "18446744073709551616" is one too large and fails this way, while "12a"
    // fails because `end` stops at the a.
    errno = 0;
    char* end = nullptr;
    magnitude = std::strtoull(digits, &end, 10);
    return errno == 0 && *end == '\0';
}

// Writes type->memSize bytes to `dst`, and leaves it untouched when the value is not an integer or
// is out of range.
bool integer_from_json(const json& j, const UA_DataType* type, void* dst) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!integer_of(j, negative, magnitude)) return false;
    IntRange r = int_range(type);
    // Without this, "-0" would be refused for the unsigned types, because the next test turns away
    // every negative value there.
    if (negative && magnitude == 0) negative = false;  // "-0"
    if (negative) {
        // The subtraction gives the magnitude of the lower bound without overflow. For SByte it is
        // 128, so -128 passes and -129 does not.
        if (!r.is_signed || magnitude > 0 - static_cast<uint64_t>(r.min)) return false;
    } else if (magnitude > r.max) {
        return false;
    }
    // Two's complement of the magnitude: exact for every value that passed the range test.
    uint64_t bits = negative ? 0 - magnitude : magnitude;
    // Narrowing to an integer of the right width before copying picks the low bytes on any byte
    // order. For an Int16 of -7 the bits end in FFF9, and those two bytes are stored.
    switch (type->memSize) {
        case 1: { uint8_t v = static_cast<uint8_t>(bits); std::memcpy(dst, &v, 1); break; }
        case 2: { uint16_t v = static_cast<uint16_t>(bits); std::memcpy(dst, &v, 2); break; }
        case 4: { uint32_t v = static_cast<uint32_t>(bits); std::memcpy(dst, &v, 4); break; }
        default: std::memcpy(dst, &bits, 8); break;
    }
    return true;
}

// ---- texts, times, guids ----

// The bytes of `s` as a UA_String (also used for ByteString); an empty text stays an
// empty string, not a null one.
bool bytes_to_ua(const std::string& s, UA_String& out) {
    out.length = s.size();
    if (s.empty()) {
        // The sentinel is the library's non-null mark for an empty array; its clear functions know
        // it and do not free it.
        out.data = static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL);
        return true;
    }
    // Allocated with the library's allocator, because the library frees it when the value is
    // cleared.
    out.data = static_cast<UA_Byte*>(UA_malloc(s.size()));
    if (!out.data) {
        // A length without data would break a later clear or read of this string, so a failed
        // allocation leaves length 0 with null data.
        out.length = 0;
        return false;
    }
    std::memcpy(out.data, s.data(), s.size());
    return true;
}

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// UTC text "YYYY-MM-DDThh:mm:ss[.fraction][Z]" (a blank instead of T is fine too).
bool parse_utc(const std::string& s, UA_DateTime& out) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    char sep = 0;
    // %n stores how many characters were consumed and does not count as a conversion, so a full
    // match returns 7. The position is needed to read the fraction by hand.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &sep, &hour, &minute,
                    &second, &used) != 7 ||
        (sep != 'T' && sep != ' '))
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays, so this order must stay. February gets one
    // more day in leap years: 2000-02-29 passes, 2001-02-29 does not. The tests below zero are
    // needed because %2d also reads a minus sign. Years start at 1601, where UA_DateTime begins to
    // count.
    if (year < 1601 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59 || hour < 0 || minute < 0 || second < 0)
        return false;
    long nanos = 0;
    size_t pos = static_cast<size_t>(used);
    // Scales the fraction to nanoseconds. For ".005" the digits give 5 after three places, and six
    // more multiplications by ten make 5000000, which is 5 ms. Digits after the ninth are checked
    // and counted but dropped, so `nanos` stays below 10^9 and fits a 32-bit long. A point without
    // digits is refused.
    if (pos < s.size() && s[pos] == '.') {
        int digits = 0;
        for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits)
            if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
        if (digits == 0) return false;
        for (; digits < 9; ++digits) nanos *= 10;
    }
    // The Z is optional and changes nothing, as the time is taken as UTC either way. Whatever
    // follows it fails the next test, including an offset such as "+01:00".
    if (pos < s.size() && s[pos] == 'Z') ++pos;
    if (pos != s.size()) return false;
    UA_DateTimeStruct ts{};
    ts.year = static_cast<UA_Int16>(year);
    ts.month = static_cast<UA_UInt16>(month);
    ts.day = static_cast<UA_UInt16>(day);
    ts.hour = static_cast<UA_UInt16>(hour);
    ts.min = static_cast<UA_UInt16>(minute);
    ts.sec = static_cast<UA_UInt16>(second);
    // Splits the nanoseconds into three groups of three digits: 123456789 becomes 123, 456 and
    // 789.
    ts.milliSec = static_cast<UA_UInt16>(nanos / 1000000);
    ts.microSec = static_cast<UA_UInt16>(nanos / 1000 % 1000);
    ts.nanoSec = static_cast<UA_UInt16>(nanos % 1000);
    out = UA_DateTime_fromStruct(ts);
    return true;
}

// One element of `type` from JSON into `dst` (zeroed memory of type->memSize bytes).
bool element_from_json(const json& j, const UA_DataType* type, void* dst) {
    // Integers of every width share one path, so the switch below has no integer cases.
    if (is_integer(type)) return integer_from_json(j, type, dst);
    switch (type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN:
            if (!j.is_boolean()) return false;
            *static_cast<UA_Boolean*>(dst) = j.get<bool>();
            return true;
        case UA_DATATYPEKIND_FLOAT: {
            if (!j.is_number()) return false;
            double d = j.get<double>();
            // Converting a double beyond the float range is undefined, so 1e39 is refused here.
            // Values within the range are rounded to the nearest float.
            if (std::fabs(d) > FLT_MAX) return false;
            *static_cast<UA_Float*>(dst) = static_cast<float>(d);
            return true;
        }
        case UA_DATATYPEKIND_DOUBLE:
            if (!j.is_number()) return false;
            *static_cast<UA_Double*>(dst) = j.get<double>();
            return true;
        case UA_DATATYPEKIND_STRING:
        case UA_DATATYPEKIND_BYTESTRING:
            // A ByteString takes the bytes of the JSON text as they are, without base64 decoding:
            // "bytes" gives five bytes.
            return j.is_string() && bytes_to_ua(j.get_ref<const std::string&>(), *static_cast<UA_String*>(dst));
        case UA_DATATYPEKIND_DATETIME:
            return j.is_string() && parse_utc(j.get_ref<const std::string&>(), *static_cast<UA_DateTime*>(dst));
        case UA_DATATYPEKIND_GUID: {
            if (!j.is_string()) return false;
            const std::string& s = j.get_ref<const std::string&>();
            // Borrows the characters of the JSON string for the parse, so it must not be cleared.
            UA_String text{s.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()))};
            return UA_Guid_parse(static_cast<UA_Guid*>(dst), text) == UA_STATUSCODE_GOOD;
        }
        case UA_DATATYPEKIND_STRUCTURE:
            // Range is the one structure accepted, written as a list of two numbers: [0, 100]
            // gives low 0 and high 100. The order of the two is not checked.
            if (type != &UA_TYPES[UA_TYPES_RANGE] || !j.is_array() || j.size() != 2 || !j[0].is_number() ||
                !j[1].is_number())
                return false;
            static_cast<UA_Range*>(dst)->low = j[0].get<double>();
            static_cast<UA_Range*>(dst)->high = j[1].get<double>();
            return true;
        default:
            return false;
    }
}

// The variant of a variable: a scalar from "value" (zero when absent) or an array from
// "array". On failure `bad` is the JSON element that could not be used.
bool value_from_json(const json& var, VarDecl& decl, const json*& bad) {
    // The lookup is guarded because operator[] on a const object requires the key to exist.
    const json* value = var.contains("value") ? &var["value"] : nullptr;
    if (!decl.is_array) {
        void* data = UA_new(decl.type);
        // `bad` is still null at this point, which is how the caller tells a failed allocation
        // from an unusable value.
        if (!data) return false;
        UA_Variant_setScalar(decl.value.get(), data, decl.type);  // the variant owns `data` now
        bad = value;
        return !value || element_from_json(*value, decl.type, data);
    }
    const json& list = var["array"];
    bad = &list;
    if (!list.is_array()) return false;
    // An empty list is valid: the library returns its non-null sentinel for size 0, so the result
    // is an empty array and not an allocation failure.
    void* data = UA_Array_new(list.size(), decl.type);
    if (!data) return false;
    // The variant takes the array before the elements are read. If one fails, those after it are
    // still zeroed, so the whole array can be cleared as usual.
    UA_Variant_setArray(decl.value.get(), data, list.size(), decl.type);
    for (size_t i = 0; i < list.size(); ++i) {
        bad = &list[i];
        // Elements lie memSize bytes apart: for Int32 the element with index 2 starts at byte 8.
        if (!element_from_json(list[i], decl.type, static_cast<char*>(data) + i * decl.type->memSize))
            return false;
    }
    return true;
}

// The Bad status code of `name` ("BadTypeMismatch"); 0 when there is none.
uint32_t status_by_name(const std::string& name) {
    // Bad codes have the top two bits 10, and the low 16 bits hold flags rather than the code,
    // hence the bounds and the step. That makes 16384 name lookups at most, and a name of a Good
    // or Uncertain code is not found.
    for (uint32_t code = 0x80000000u; code < 0xC0000000u; code += 0x10000u) {
        if (name == UA_StatusCode_name(code)) return code;
    }
    return 0;
}

// Checks one entry and fills `decl`, which may be half filled when it returns false. The error
// reads on from "variable N ", which the caller puts in front. Until the id is known messages are
// assigned; after that they are appended, so that the quoted id stays in the text.
bool variable_from_json(const json& var, VarDecl& decl, std::string& error) {
    if (!var.is_object()) {
        error = "is not an object";
        return false;
    }
    // Unknown keys are an error, so that a misspelt "readonly" is reported and not silently
    // ignored.
    for (const auto& item : var.items()) {
        static const char* const kKeys[] = {"ns",   "id",   "type", "value",   "array", "read_only", "change",
                                            "nsu",  "node", "path", "name",    "no_read", "refuse_write"};
        bool known = false;
        for (const char* k : kKeys) known = known || item.key() == k;
        if (!known) {
            error = "has an unknown key \"" + item.key() + "\"";
            return false;
        }
    }
    // Has to come before the value() calls below, which throw when a key is present with another
    // type.
    for (const char* text : {"nsu", "node", "path", "name"}) {
        if (var.contains(text) && (!var[text].is_string() || var[text].get_ref<const std::string&>().empty())) {
            error = std::string("has a \"") + text + "\" that is not a non-empty string";
            return false;
        }
    }
    // Equal answers mean that both keys are present or neither is; exactly one is required.
    if (var.contains("node") == var.contains("id")) {
        error = "needs \"id\" or \"node\", a non-empty string";
        return false;
    }
    if (var.contains("id") && (!var["id"].is_string() || var["id"].get_ref<const std::string&>().empty())) {
        error = "needs \"id\", a non-empty string";
        return false;
    }
    decl.node = var.value("node", std::string());
    // A variable given by "node" uses that text as its id too, and the name falls back to the id.
    // {"node": "i=85"} therefore has id and name "i=85".
    decl.id = var.contains("id") ? var["id"].get<std::string>() : decl.node;
    decl.nsu = var.value("nsu", std::string());
    decl.path = var.value("path", std::string());
    decl.name = var.value("name", decl.id);
    error = "(\"" + decl.id + "\") ";
    if (!decl.node.empty()) {
        UA_NodeId parsed;
        const UA_StatusCode rc =
            UA_NodeId_parse(&parsed, UA_String{decl.node.size(), reinterpret_cast<UA_Byte*>(decl.node.data())});
        // A parsed index of 0 is not enough: "ns=0;i=85" also gives 0, so a text that starts with
        // "ns" is refused separately.
        const bool plain = rc == UA_STATUSCODE_GOOD && parsed.namespaceIndex == 0 && decl.node.rfind("ns", 0) != 0;
        // Parsing a string identifier allocates memory, so the id is cleared on both outcomes,
        // after its index has been read.
        UA_NodeId_clear(&parsed);
        if (!plain) {
            error += "has a \"node\" that is not i=, s=, g= or b= with its identifier (no namespace part)";
            return false;
        }
    }
    if (var.contains("no_read") && !var["no_read"].is_boolean()) {
        error += "has a \"no_read\" that is not true or false";
        return false;
    }
    decl.no_read = var.value("no_read", false);
    if (var.contains("ns")) {
        const json& ns = var["ns"];
        // The type test comes first because the conversions throw on anything but a number. An
        // unsigned value above the int64_t range turns negative and is refused by the lower bound.
        if (!ns.is_number_integer() || ns.get<int64_t>() < 1 || ns.get<int64_t>() > 65535) {
            error += "has an \"ns\" that is not a namespace index from 1 to 65535";
            return false;
        }
        decl.ns = static_cast<uint16_t>(ns.get<int64_t>());
    }
    decl.type = var.contains("type") && var["type"].is_string() ? type_by_name(var["type"].get<std::string>())
                                                                : nullptr;
    if (var.contains("type") && var["type"] == "Range") decl.type = &UA_TYPES[UA_TYPES_RANGE];
    // An enumeration value is read and stored as Int32; just the flag tells it apart, so "change"
    // is allowed for it as for other integers.
    if (var.contains("type") && var["type"] == "Enum") {
        decl.type = &UA_TYPES[UA_TYPES_INT32];
        decl.is_enum = true;
    }
    if (!decl.type) {
        error += "needs a \"type\": Boolean, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, "
                 "Float, Double, String, DateTime, Guid or ByteString";
        return false;
    }
    for (const char* flag : {"read_only", "change"}) {
        if (var.contains(flag) && !var[flag].is_boolean()) {
            error += std::string("has a \"") + flag + "\" that is not true or false";
            return false;
        }
    }
    decl.read_only = var.value("read_only", false);
    decl.change = var.value("change", false);
    if (var.contains("refuse_write")) {
        const json& status = var["refuse_write"];
        // 0 means no usable name: the value is not a string, or no Bad status is called that.
        decl.refuse_write = status.is_string() ? status_by_name(status.get<std::string>()) : 0;
        if (decl.refuse_write == 0) {
            error += "has a \"refuse_write\" that is not the name of a Bad status (\"BadUserAccessDenied\")";
            return false;
        }
    }
    decl.is_array = var.contains("array");
    if (decl.is_array && var.contains("value")) {
        error += "has both \"value\" and \"array\"";
        return false;
    }
    // Relies on is_array, type and node being set above, so it cannot move up.
    if (decl.change && (decl.is_array || !can_change(decl.type) || !decl.node.empty())) {
        error += "cannot \"change\": only scalar numbers, Boolean and DateTime with an \"id\" can";
        return false;
    }
    const json* bad = nullptr;
    // On failure `bad` points at the offending element, not at the whole list: a Byte array [1,
    // 300] reports 300.
    if (!value_from_json(var, decl, bad)) {
        error += "has a value that does not fit its type: " + (bad ? bad->dump() : std::string("(no memory)"));
        return false;
    }
    error.clear();
    return true;
}

// Builds the list in a local vector and moves it to `out` at the end, so a failure leaves `out` as
// it was. Messages count entries from 1.
bool variables_from_json(const json& list, std::vector<VarDecl>& out, std::string& error) {
    if (!list.is_array()) {
        error = "\"variables\" is not a list";
        return false;
    }
    std::vector<VarDecl> vars(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        if (!variable_from_json(list[i], vars[i], error)) {
            error = "variable " + std::to_string(i + 1) + " " + error;
            return false;
        }
        // Compares with the earlier entries, so the later one of a pair is reported. The same id
        // is allowed twice if "ns" or "nsu" differs.
        for (size_t k = 0; k < i; ++k) {
            if (vars[k].ns == vars[i].ns && vars[k].nsu == vars[i].nsu && vars[k].id == vars[i].id) {
                error = "variable " + std::to_string(i + 1) + " (\"" + vars[i].id + "\") repeats an id of namespace " +
                        std::to_string(vars[i].ns);
                return false;
            }
        }
    }
    out = std::move(vars);
    return true;
}

}  // namespace

// Every key is optional, and a missing one leaves its field of `config` as the caller set it. A
// failure may leave `config` partly updated, as namespaces are stored before the variables are
// read.
bool load_config(const std::string& path, SimConfig& config, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // With the last argument false a syntax error gives a discarded value instead of an exception.
    json doc = json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = path + ": not a JSON object";
        return false;
    }
    for (const auto& item : doc.items()) {
        if (item.key() != "namespaces" && item.key() != "variables" && item.key() != "namespace_uris") {
            error = path + ": unknown key \"" + item.key() + "\"";
            return false;
        }
    }
    if (doc.contains("namespaces")) {
        const json& k = doc["namespaces"];
        if (!k.is_number_integer() || k.get<int64_t>() < 0 || k.get<int64_t>() > 65535) {
            error = path + ": \"namespaces\" is not a number from 0 to 65535";
            return false;
        }
        config.namespaces = static_cast<int>(k.get<int64_t>());
    }
    if (doc.contains("namespace_uris")) {
        const json& uris = doc["namespace_uris"];
        bool ok = uris.is_array();
        // When the value is not a list the loop runs over an empty one, so `ok` stays false and no
        // element is touched.
        for (const auto& u : ok ? uris : json::array()) ok = ok && u.is_string() && !u.get_ref<const std::string&>().empty();
        if (!ok) {
            error = path + ": \"namespace_uris\" is not a list of non-empty strings";
            return false;
        }
        config.namespace_uris = uris.get<std::vector<std::string>>();
    }
    if (doc.contains("variables") && !variables_from_json(doc["variables"], config.variables, error)) {
        // The reader's message already names the variable, so just the path is put in front.
        error = path + ": " + error;
        return false;
    }
    return true;
}

// If the built-in set cannot be read, the message goes to stderr and the returned list is empty.
std::vector<VarDecl> default_variables(uint16_t ns) {
    std::vector<VarDecl> vars;
    std::string error;
    // The set is a constant of this program; a failure here is a programming error
    // that the smoke test catches, not a user error.
    if (!variables_from_json(json::parse(kDefaultSet), vars, error)) std::fprintf(stderr, "default set: %s\n", error.c_str());
    // The set names no namespace, so the requested one is filled in afterwards. All entries get
    // the same index, which keeps the ids distinct as already checked.
    for (auto& v : vars) v.ns = ns;
    return vars;
}

// Must stay in step with advance(): a type accepted here without a case there would be declared as
// changing but keep its value.
bool can_change(const UA_DataType* type) {
    return is_integer(type) || type->typeKind == UA_DATATYPEKIND_BOOLEAN || type->typeKind == UA_DATATYPEKIND_FLOAT ||
           type->typeKind == UA_DATATYPEKIND_DOUBLE || type->typeKind == UA_DATATYPEKIND_DATETIME;
}

// Changes the value in place, so the variant must own its data or be free to modify it. Arrays and
// empty variants are left alone.
void advance(UA_Variant& value) {
    if (!UA_Variant_isScalar(&value) || !value.type) return;
    void* p = value.data;
    switch (value.type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN: *static_cast<UA_Boolean*>(p) = !*static_cast<UA_Boolean*>(p); break;
        // Integers count in their unsigned twin so that the wrap is defined behaviour.
        case UA_DATATYPEKIND_SBYTE:
        // One step past the end wraps around: a Byte goes from 255 to 0, and an SByte from 127 to
        // -128, as both have the same bits when counted unsigned.
        case UA_DATATYPEKIND_BYTE: ++*static_cast<uint8_t*>(p); break;
        case UA_DATATYPEKIND_INT16:
        case UA_DATATYPEKIND_UINT16: ++*static_cast<uint16_t*>(p); break;
        case UA_DATATYPEKIND_INT32:
        case UA_DATATYPEKIND_UINT32: ++*static_cast<uint32_t*>(p); break;
        case UA_DATATYPEKIND_INT64:
        case UA_DATATYPEKIND_UINT64: ++*static_cast<uint64_t*>(p); break;
        // A float has 24 bits of precision, so from 16777216 on adding 1 no longer changes the
        // value.
        case UA_DATATYPEKIND_FLOAT: *static_cast<UA_Float*>(p) += 1.0f; break;
        case UA_DATATYPEKIND_DOUBLE: *static_cast<UA_Double*>(p) += 1.0; break;
        // A time is not stepped but replaced by the current clock, so the configured value lasts
        // until the first call.
        case UA_DATATYPEKIND_DATETIME: *static_cast<UA_DateTime*>(p) = UA_DateTime_now(); break;
        default: break;
    }
}

}  // namespace tarn::sim
