// Fuzz harness: the text the service publishes for a value read from a server.
//
// Every input makes two kinds of variants for variant_to_string:
//  - the input decoded as a variant in the binary encoding (when it decodes), as a
//    server's answer would be;
//  - a value built from the bytes directly. Byte 0 picks the type (below 200: one of the
//    25 built-in types; 200 and above: any type of UA_TYPES, chosen by bytes 1 and 2),
//    the next byte the shape (scalar, array of up to 7 elements, empty array, type
//    without data), the rest is the value: raw memory for the built-in types without
//    pointers (so every Float, Double and DateTime bit pattern comes up), the bytes of a
//    String, ByteString or XmlElement, and the binary decoding for every other type.
// The text is checked against what value_text.h promises; every variant is freed.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include <open62541/types.h>

#include "fuzz_support.h"
#include "opc/ua_handles.h"
#include "opc/value_text.h"

namespace {

constexpr size_t kBuiltinTypes = UA_TYPES_DIAGNOSTICINFO + 1;
constexpr size_t kMaxElements = 7;

// Bytes of the input, consumed from the front.
struct Bytes {
    const uint8_t* data;
    size_t size;

    uint8_t take() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // Part `i` of `n` equal parts of what is left.
    Bytes part(size_t i, size_t n) const {
        const size_t begin = size * i / n, end = size * (i + 1) / n;
        return {data + begin, end - begin};
    }
};

bool is_text_type(const UA_DataType* type) {
    return type->typeKind == UA_DATATYPEKIND_STRING || type->typeKind == UA_DATATYPEKIND_BYTESTRING ||
           type->typeKind == UA_DATATYPEKIND_XMLELEMENT;
}

// Fills the zeroed (initialised) value at `target` of `type` from `bytes`; the value stays
// valid for UA_clear whatever the bytes are.
void fill_value(void* target, const UA_DataType* type, Bytes bytes) {
    if (is_text_type(type)) {
        auto* text = static_cast<UA_String*>(target);
        if (bytes.size == 0) return;
        text->data = static_cast<UA_Byte*>(UA_malloc(bytes.size));
        FUZZ_CHECK(text->data != nullptr);
        std::memcpy(text->data, bytes.data, bytes.size);
        text->length = bytes.size;
        return;
    }
    const bool builtin = type >= &UA_TYPES[0] && type < &UA_TYPES[kBuiltinTypes];
    if (builtin && type->pointerFree) {
        std::memcpy(target, bytes.data, bytes.size < type->memSize ? bytes.size : type->memSize);
        // A UA_Boolean holds 0 or 1 only, as the decoder makes it.
        if (type->typeKind == UA_DATATYPEKIND_BOOLEAN) *static_cast<UA_Boolean*>(target) = bytes.size > 0 && bytes.data[0] != 0;
        return;
    }
    const UA_ByteString encoded{bytes.size, const_cast<UA_Byte*>(bytes.data)};
    if (UA_decodeBinary(&encoded, target, type, nullptr) != UA_STATUSCODE_GOOD) {
        UA_clear(target, type);  // back to the initial value
    }
}

void build(UA_Variant& value, Bytes input) {
    const uint8_t selector = input.take();
    const UA_DataType* type = nullptr;
    if (selector < 200) {
        type = &UA_TYPES[selector % kBuiltinTypes];
    } else {
        const unsigned index = (static_cast<unsigned>(input.take()) << 8 | input.take()) % UA_TYPES_COUNT;
        type = &UA_TYPES[index];
    }
    const uint8_t shape = input.take();
    switch (shape % 4) {
        case 0:
        case 1: {
            void* scalar = UA_new(type);
            FUZZ_CHECK(scalar != nullptr);
            fill_value(scalar, type, input);
            UA_Variant_setScalar(&value, scalar, type);
            break;
        }
        case 2: {
            const size_t count = (shape >> 2) % (kMaxElements + 1);
            void* array = UA_Array_new(count, type);
            FUZZ_CHECK(array != nullptr);
            for (size_t i = 0; i < count; ++i)
                fill_value(static_cast<char*>(array) + i * type->memSize, type, input.part(i, count));
            UA_Variant_setArray(&value, array, count, type);
            break;
        }
        default:
            value.type = type;  // a type without data: neither scalar nor array
            break;
    }
}

// Decimal text of exactly `expected`: optional minus, digits, nothing else.
template <typename T>
bool decimal_of(const std::string& text, T expected) {
    if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    if constexpr (std::is_signed_v<T>) {
        const long long parsed = std::strtoll(text.c_str(), &end, 10);
        return errno == 0 && *end == '\0' && parsed == static_cast<long long>(expected);
    } else {
        if (text[0] == '-') return false;
        const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
        return errno == 0 && *end == '\0' && parsed == static_cast<unsigned long long>(expected);
    }
}

// "%f" of `expected`: nan or inf with their sign, else digits, a point and six decimals
// that read back within half a millionth.
bool fixed_of(const std::string& text, double expected) {
    if (std::isnan(expected)) return text == "nan" || text == "-nan";
    if (std::isinf(expected)) return text == (expected > 0 ? "inf" : "-inf");
    const size_t point = text.find('.');
    if (point == std::string::npos || text.size() - point != 7) return false;
    const size_t digits_from = text[0] == '-' ? 1 : 0;
    if (point == digits_from) return false;
    for (size_t i = digits_from; i < text.size(); ++i)
        if (i != point && (text[i] < '0' || text[i] > '9')) return false;
    const double parsed = std::strtod(text.c_str(), nullptr);
    return std::fabs(parsed - expected) <= 5e-7 + std::fabs(expected) * std::numeric_limits<double>::epsilon();
}

// "d.m.y h:m:s.ms": numbers (the year may be negative) joined by these separators only.
bool date_time_shape(const std::string& text) {
    const char separators[] = {'.', '.', ' ', ':', ':', '.'};
    size_t at = 0;
    for (size_t field = 0; field < 7; ++field) {
        if (field == 2 && at < text.size() && text[at] == '-') ++at;
        const size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == digits) return false;
        if (field == 6) return at == text.size();
        if (at >= text.size() || text[at] != separators[field]) return false;
        ++at;
    }
    return false;
}

template <typename T>
const T& scalar(const UA_Variant& value) {
    return *static_cast<const T*>(value.data);
}

void check_text(const UA_Variant& value) {
    const std::string text = tarn::variant_to_string(value);
    if (!UA_Variant_isScalar(&value) || value.type == nullptr) {
        FUZZ_CHECK(text.empty());
        return;
    }
    switch (value.type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN: FUZZ_CHECK(text == (scalar<UA_Boolean>(value) ? "true" : "false")); break;
        case UA_DATATYPEKIND_SBYTE: FUZZ_CHECK(decimal_of(text, scalar<UA_SByte>(value))); break;
        case UA_DATATYPEKIND_BYTE: FUZZ_CHECK(decimal_of(text, scalar<UA_Byte>(value))); break;
        case UA_DATATYPEKIND_INT16: FUZZ_CHECK(decimal_of(text, scalar<UA_Int16>(value))); break;
        case UA_DATATYPEKIND_UINT16: FUZZ_CHECK(decimal_of(text, scalar<UA_UInt16>(value))); break;
        case UA_DATATYPEKIND_INT32: FUZZ_CHECK(decimal_of(text, scalar<UA_Int32>(value))); break;
        case UA_DATATYPEKIND_UINT32: FUZZ_CHECK(decimal_of(text, scalar<UA_UInt32>(value))); break;
        case UA_DATATYPEKIND_INT64: FUZZ_CHECK(decimal_of(text, scalar<UA_Int64>(value))); break;
        case UA_DATATYPEKIND_UINT64: FUZZ_CHECK(decimal_of(text, scalar<UA_UInt64>(value))); break;
        case UA_DATATYPEKIND_FLOAT: FUZZ_CHECK(fixed_of(text, scalar<UA_Float>(value))); break;
        case UA_DATATYPEKIND_DOUBLE: FUZZ_CHECK(fixed_of(text, scalar<UA_Double>(value))); break;
        case UA_DATATYPEKIND_STRING: {
            const auto& s = scalar<UA_String>(value);
            FUZZ_CHECK(text.size() == s.length);
            if (s.length > 0) FUZZ_CHECK(std::memcmp(text.data(), s.data, s.length) == 0);
            break;
        }
        case UA_DATATYPEKIND_DATETIME: FUZZ_CHECK(date_time_shape(text)); break;
        default: FUZZ_CHECK(text.empty()); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    tarn::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        tarn::UaVariant decoded;
        const UA_ByteString encoded{size, const_cast<UA_Byte*>(data)};
        if (UA_decodeBinary(&encoded, decoded.get(), &UA_TYPES[UA_TYPES_VARIANT], nullptr) == UA_STATUSCODE_GOOD)
            check_text(*decoded);
    }
    {
        tarn::UaVariant built;
        build(*built.get(), Bytes{data, size});
        check_text(*built);
    }
    return 0;
}
