#include "opc/value_text.h"


#include <fmt/format.h>

namespace tarn {

namespace {

// What "%f" writes (fixed, six digits after the point, correctly rounded, "inf" and "nan"
// as the C library spells them), made by fmt, which writes the same digits several times
// faster than the C library's multi-precision path.
std::string fixed_six(double value) { return fmt::format("{:f}", value); }

std::string date_time_text(UA_DateTime instant) {
    const UA_DateTimeStruct t = UA_DateTime_toStruct(instant);
    return fmt::format("{}.{}.{} {}:{}:{}.{}", t.day, t.month, t.year, t.hour, t.min, t.sec,
                       t.milliSec);
}

template <typename T>
const T& scalar(const UA_Variant& value) {
    return *static_cast<const T*>(value.data);
}

}  // namespace

std::string variant_to_string(const UA_Variant& value) {
    if (!UA_Variant_isScalar(&value) || value.type == nullptr) return {};
    switch (value.type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN:
            return scalar<UA_Boolean>(value) ? "true" : "false";
        case UA_DATATYPEKIND_SBYTE:
            return std::to_string(scalar<UA_SByte>(value));
        case UA_DATATYPEKIND_BYTE:
            return std::to_string(scalar<UA_Byte>(value));
        case UA_DATATYPEKIND_INT16:
            return std::to_string(scalar<UA_Int16>(value));
        case UA_DATATYPEKIND_UINT16:
            return std::to_string(scalar<UA_UInt16>(value));
        case UA_DATATYPEKIND_INT32:
            return std::to_string(scalar<UA_Int32>(value));
        case UA_DATATYPEKIND_UINT32:
            return std::to_string(scalar<UA_UInt32>(value));
        case UA_DATATYPEKIND_INT64:
            return std::to_string(scalar<UA_Int64>(value));
        case UA_DATATYPEKIND_UINT64:
            return std::to_string(scalar<UA_UInt64>(value));
        case UA_DATATYPEKIND_FLOAT:
            return fixed_six(static_cast<double>(scalar<UA_Float>(value)));
        case UA_DATATYPEKIND_DOUBLE:
            return fixed_six(scalar<UA_Double>(value));
        case UA_DATATYPEKIND_STRING: {
            const auto& text = scalar<UA_String>(value);
            if (text.length == 0 || text.data == nullptr) return {};
            return std::string(reinterpret_cast<const char*>(text.data), text.length);
        }
        case UA_DATATYPEKIND_DATETIME:
            return date_time_text(scalar<UA_DateTime>(value));
        default:
            return {};
    }
}

}  // namespace tarn
