#include "opc/value_convert.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "config/ua_owned.h"

namespace tarn {

namespace {

struct WriteKind {
    const char* value_type;
    int ua_index;
    const char* scalar_conversion;   // the name a failed scalar conversion reports
    const char* element_conversion;  // the same for an array element; null: not written
};

const WriteKind kKinds[] = {
    {"BOOL", UA_TYPES_BOOLEAN, "", ""},
    {"INT8", UA_TYPES_SBYTE, "stoi", "stoi"},
    {"INT16", UA_TYPES_INT16, "stoi", "stoi"},
    {"INT32", UA_TYPES_INT32, "stol", "stoi"},
    {"INT64", UA_TYPES_INT64, "stoll", "stoll"},
    {"UINT8", UA_TYPES_BYTE, "stoul", "stoul"},
    {"UINT16", UA_TYPES_UINT16, "stoul", "stoul"},
    {"UINT32", UA_TYPES_UINT32, "stoul", "stoul"},
    {"UINT64", UA_TYPES_UINT64, "stoull", "stoul"},
    {"FLOAT", UA_TYPES_FLOAT, "stof", "stof"},
    {"DOUBLE", UA_TYPES_DOUBLE, "stod", "stod"},
    {"STRING", UA_TYPES_STRING, "", nullptr},
};

const WriteKind* find_kind(const std::string& value_type) {
    for (const auto& kind : kKinds) {
        if (value_type == kind.value_type) return &kind;
    }
    return nullptr;
}

// What may follow the digits of a whole number: a point with zeros only ("5.0" is 5) and
// white space up to `end`, the end of the text. Anything else ("0x10", "5.7", "12abc", a
// NUL byte and what follows it) is not a number of the channel.
void expect_whole_rest(const char* rest, const char* end, const char* conversion) {
    if (rest != end && *rest == '.') {
        ++rest;
        while (rest != end && *rest == '0') ++rest;
    }
    while (rest != end && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
    if (rest != end) throw std::invalid_argument(conversion);
}

const char* end_of(const std::string& text) { return text.data() + text.size(); }

// A whole decimal number (leading and trailing blanks, a sign), limited to [lo, hi].
int64_t to_signed(const std::string& text, const char* conversion, int64_t lo, int64_t hi) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) throw std::invalid_argument(conversion);
    expect_whole_rest(end, end_of(text), conversion);
    if (errno == ERANGE || value < lo || value > hi) throw std::out_of_range(conversion);
    return value;
}

// As to_signed, but a minus sign is out of range instead of wrapping around.
uint64_t to_unsigned(const std::string& text, const char* conversion, uint64_t hi) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin) throw std::invalid_argument(conversion);
    expect_whole_rest(end, end_of(text), conversion);
    const char* sign = begin;
    while (std::isspace(static_cast<unsigned char>(*sign))) ++sign;
    if (errno == ERANGE || *sign == '-' || value > hi) throw std::out_of_range(conversion);
    return value;
}

// A floating-point number in one of the C library's decimal forms ("1.5e3", ".5", "inf",
// "nan") with blanks around it and nothing else, as an integer is a whole text: a
// hexadecimal form ("0x10", which strtod would take) is refused as it is for integers.
// A number too large for the type is out of range; one too small to be a normal number is
// taken as the type's nearest value (a subnormal, or zero), where strtod says ERANGE too.
template <typename T>
T to_floating(const std::string& text, const char* conversion, T (*parse)(const char*, char**)) {
    const char* begin = text.c_str();
    const char* digits = begin;
    while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
    if (*digits == '+' || *digits == '-') ++digits;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) throw std::invalid_argument(conversion);
    char* end = nullptr;
    errno = 0;
    const T value = parse(begin, &end);
    if (end == begin) throw std::invalid_argument(conversion);
    const char* rest = end;
    while (rest != end_of(text) && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
    if (rest != end_of(text)) throw std::invalid_argument(conversion);
    if (errno == ERANGE && std::isinf(value)) throw std::out_of_range(conversion);
    return value;
}

template <typename T>
void store(void* dst, T value) {
    std::memcpy(dst, &value, sizeof(T));
}

template <typename T>
void store_signed(void* dst, const std::string& text, const char* conversion) {
    store<T>(dst, static_cast<T>(to_signed(text, conversion, std::numeric_limits<T>::min(),
                                           std::numeric_limits<T>::max())));
}

template <typename T>
void store_unsigned(void* dst, const std::string& text, const char* conversion) {
    store<T>(dst, static_cast<T>(to_unsigned(text, conversion, std::numeric_limits<T>::max())));
}

// Converts `text` into one value of the kind's (non-string) type at `dst`; `dst` is
// touched only after the conversion succeeded.
void convert(const WriteKind& kind, const char* conversion, const std::string& text, void* dst) {
    switch (kind.ua_index) {
        case UA_TYPES_BOOLEAN:
            // An empty message is how MQTT clients clear a retained topic; it must never
            // switch anything on.
            if (text.empty()) throw std::invalid_argument("empty text");
            // "0" and a NUL byte with anything after it must not read as true.
            if (text.find('\0') != std::string::npos) throw std::invalid_argument("NUL byte in the text");
            store<UA_Boolean>(dst, !(text == "0" || text == "false"));
            break;
        case UA_TYPES_SBYTE: store_signed<UA_SByte>(dst, text, conversion); break;
        case UA_TYPES_INT16: store_signed<UA_Int16>(dst, text, conversion); break;
        case UA_TYPES_INT32: store_signed<UA_Int32>(dst, text, conversion); break;
        case UA_TYPES_INT64: store_signed<UA_Int64>(dst, text, conversion); break;
        case UA_TYPES_BYTE: store_unsigned<UA_Byte>(dst, text, conversion); break;
        case UA_TYPES_UINT16: store_unsigned<UA_UInt16>(dst, text, conversion); break;
        case UA_TYPES_UINT32: store_unsigned<UA_UInt32>(dst, text, conversion); break;
        case UA_TYPES_UINT64: store_unsigned<UA_UInt64>(dst, text, conversion); break;
        case UA_TYPES_FLOAT: store<UA_Float>(dst, to_floating<float>(text, conversion, std::strtof)); break;
        case UA_TYPES_DOUBLE: store<UA_Double>(dst, to_floating<double>(text, conversion, std::strtod)); break;
        default: throw std::logic_error("no conversion for this type");
    }
}

}  // namespace

const UA_DataType* scalar_write_type(const std::string& value_type) {
    const WriteKind* kind = find_kind(value_type);
    return kind ? &UA_TYPES[kind->ua_index] : nullptr;
}

bool text_to_scalar(const std::string& value_type, const std::string& text, UA_Variant& out) {
    const WriteKind* kind = find_kind(value_type);
    if (!kind) return false;
    const UA_DataType* type = &UA_TYPES[kind->ua_index];
    UA_StatusCode status;
    if (kind->ua_index == UA_TYPES_STRING) {
        // The text's bytes with its length: NUL bytes in it are written too.
        UA_String string{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
        UA_Variant_clear(&out);
        status = UA_Variant_setScalarCopy(&out, &string, type);
    } else {
        alignas(8) unsigned char value[8];
        convert(*kind, kind->scalar_conversion, text, value);
        UA_Variant_clear(&out);
        status = UA_Variant_setScalarCopy(&out, value, type);
    }
    if (status != UA_STATUSCODE_GOOD) throw std::bad_alloc();
    return true;
}

const UA_DataType* element_write_type(const std::string& value_type) {
    const WriteKind* kind = find_kind(value_type);
    return kind && kind->element_conversion ? &UA_TYPES[kind->ua_index] : nullptr;
}

bool text_to_element(const std::string& value_type, const std::string& text, void* element) {
    const WriteKind* kind = find_kind(value_type);
    if (!kind || !kind->element_conversion) return false;
    convert(*kind, kind->element_conversion, text, element);
    return true;
}

}  // namespace tarn
