#include "opc/value_text.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace tarn {

namespace {

// Formats into fmt's stack buffer (500 bytes before it needs the heap, enough for any
// Double in "%f"), then appends: the string's own inserter would widen it first, zeroing
// the new bytes, for every value.
template <typename... Args>
void append_formatted(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    out.append(text.data(), text.size());
}

// What "%f" writes (fixed, six digits after the point, correctly rounded, "inf" and "nan"
// as the C library spells them), made by fmt, which writes the same digits several times
// faster than the C library's multi-precision path.
void fixed_six(std::string& out, double value) { append_formatted(out, "{:f}", value); }

void date_time_text(std::string& out, UA_DateTime instant) {
    const UA_DateTimeStruct t = UA_DateTime_toStruct(instant);
    append_formatted(out, "{}.{}.{} {}:{}:{}.{}", t.day, t.month, t.year, t.hour, t.min, t.sec, t.milliSec);
}

template <typename T>
const T& scalar(const UA_Variant& value) {
    return *static_cast<const T*>(value.data);
}

template <typename I>
void decimal(std::string& out, I value) {
    append_formatted(out, "{}", value);
}

}  // namespace

void append_variant_text(std::string& out, const UA_Variant& value) {
    if (!UA_Variant_isScalar(&value) || value.type == nullptr) return;
    switch (value.type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN:
            out += scalar<UA_Boolean>(value) ? "true" : "false";
            return;
        case UA_DATATYPEKIND_SBYTE:
            return decimal(out, static_cast<int>(scalar<UA_SByte>(value)));
        case UA_DATATYPEKIND_BYTE:
            return decimal(out, static_cast<unsigned>(scalar<UA_Byte>(value)));
        case UA_DATATYPEKIND_INT16:
            return decimal(out, scalar<UA_Int16>(value));
        case UA_DATATYPEKIND_UINT16:
            return decimal(out, scalar<UA_UInt16>(value));
        case UA_DATATYPEKIND_INT32:
            return decimal(out, scalar<UA_Int32>(value));
        case UA_DATATYPEKIND_UINT32:
            return decimal(out, scalar<UA_UInt32>(value));
        case UA_DATATYPEKIND_INT64:
            return decimal(out, scalar<UA_Int64>(value));
        case UA_DATATYPEKIND_UINT64:
            return decimal(out, scalar<UA_UInt64>(value));
        case UA_DATATYPEKIND_FLOAT:
            return fixed_six(out, static_cast<double>(scalar<UA_Float>(value)));
        case UA_DATATYPEKIND_DOUBLE:
            return fixed_six(out, scalar<UA_Double>(value));
        case UA_DATATYPEKIND_STRING: {
            const auto& text = scalar<UA_String>(value);
            if (text.length == 0 || text.data == nullptr) return;
            out.append(reinterpret_cast<const char*>(text.data), text.length);
            return;
        }
        case UA_DATATYPEKIND_DATETIME:
            return date_time_text(out, scalar<UA_DateTime>(value));
        default:
            return;
    }
}

std::string variant_to_string(const UA_Variant& value) {
    std::string out;
    append_variant_text(out, value);
    return out;
}

}  // namespace tarn
