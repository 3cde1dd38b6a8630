/*
 * Turns OPC UA values into JSON text appended to a caller's string, and wraps one value with its
 * time and status name into a message. A message goes through append_json_value, which writes a
 * scalar or a bracketed list and hands each element to append_json_element; structures come back
 * through append_members, so the three call one another to the depth of the data. Failure travels
 * up as false, and append_json_value cuts the string back to where it began, which lets the
 * message put null in that place. There is no shared state beyond the constant digits: the output
 * string and the optional decoder are passed down through the calls.
 */
#include "opc/value_json.h"

#include <cmath>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarn {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at data[0..size), 0 when it is not one (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, beyond U+10FFFF).
size_t utf8_sequence(const unsigned char* data, size_t size) {
    // Reads the first byte unconditionally, so `size` must be at least 1; the caller's loop
    // condition ensures it.
    const unsigned char b = data[0];
    size_t length;
    uint32_t min;
    uint32_t code;
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) {
        // The lead byte gives the length, the smallest code point that needs that length, and the
        // top bits of the code. For E2 82 AC the code starts at 2, becomes 0x82 and ends as
        // 0x20AC, which is above the minimum 0x800 and accepted.
        length = 2, min = 0x80, code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code = b & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a text cut off inside
    // a character.
    if (size < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((data[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (data[i] & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 yields code 0, below 0x80.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Writes the byte as the code point of the same number, so 0x1F becomes 001f after the backslash
// and u, and a stray 0xFF becomes 00ff. The output stays valid JSON whatever the input bytes were.
void append_escaped_byte(std::string& out, unsigned char b) {
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

// Valid UTF-8 is copied as it is, and only quotes, backslashes, control characters and malformed
// bytes are escaped. A size of 0 gives a pair of quotes without reading `bytes`.
void append_json_string(std::string& out, const UA_Byte* bytes, size_t size) {
    out += '"';
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size;) {
        const unsigned char b = data[i];
        if (b >= 0x80) {
            const size_t length = utf8_sequence(data + i, size - i);
            if (length == 0) {
                append_escaped_byte(out, b);
                // Only the one bad byte is skipped, so decoding resumes at the next byte and a
                // valid character right after it survives.
                ++i;
            } else {
                out.append(reinterpret_cast<const char*>(data + i), length);
                i += length;
            }
            continue;
        }
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (b < 0x20) {
                    append_escaped_byte(out, b);
                } else {
                    out += static_cast<char>(b);
                }
        }
        ++i;
    }
    out += '"';
}

void append_base64(std::string& out, const UA_ByteString& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out += '"';
    size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap around for an empty or one-byte
    // string.
    for (; i + 2 < bytes.length; i += 3) {
        const uint32_t v = (bytes.data[i] << 16) | (bytes.data[i + 1] << 8) | bytes.data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over; missing bits count as zero and '=' fills the group to four
    // characters. Bytes 4D 61 give "TWE=", and 4D alone gives "TQ==".
    if (i < bytes.length) {
        const bool two = i + 1 < bytes.length;
        const uint32_t v = (bytes.data[i] << 16) | (two ? bytes.data[i + 1] << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    out += '"';
}

// `T` stays the value's own type, which matters for floats: 0.1f is written as 0.1, whereas
// widened to double it would show the digits of its rounding error.
template <typename T>
void append_number(std::string& out, T value) {
    // fmt's buffer lives on the stack: appending through the string's own inserter would
    // first widen the string (zeroing the new bytes) for every number.
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{}", value);
    out.append(text.data(), text.size());
}

// JSON has no literals for NaN and the infinities, so they are written as quoted strings; a reader
// has to expect a string where a number usually stands.
template <typename T>
void append_floating(std::string& out, T value) {
    if (std::isnan(value)) {
        out += "\"NaN\"";
    } else if (std::isinf(value)) {
        out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        // fmt writes the shortest text that reads back to the same value.
        append_number(out, value);
    }
}

// Declared ahead because append_json_element and append_members call each other.
bool append_members(std::string& out, const UA_DataType* type, const void* data, const ExtensionDecoder* decoder);

}  // namespace

// One element of `type` at `data`; false when the type has no JSON form.
bool append_json_element(std::string& out, const UA_DataType* type, const void* data, const ExtensionDecoder* decoder) {
    // On false, part of a structure may already be in `out`; append_json_value removes it, while a
    // direct caller has to remember the length itself. Kinds without a case, such as node ids, end
    // in false.
    switch (type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN: out += *static_cast<const UA_Boolean*>(data) ? "true" : "false"; return true;
        case UA_DATATYPEKIND_SBYTE: append_number(out, static_cast<int>(*static_cast<const UA_SByte*>(data))); return true;
        case UA_DATATYPEKIND_BYTE: append_number(out, static_cast<unsigned>(*static_cast<const UA_Byte*>(data))); return true;
        case UA_DATATYPEKIND_INT16: append_number(out, *static_cast<const UA_Int16*>(data)); return true;
        case UA_DATATYPEKIND_UINT16: append_number(out, *static_cast<const UA_UInt16*>(data)); return true;
        case UA_DATATYPEKIND_INT32: append_number(out, *static_cast<const UA_Int32*>(data)); return true;
        case UA_DATATYPEKIND_UINT32: append_number(out, *static_cast<const UA_UInt32*>(data)); return true;
        case UA_DATATYPEKIND_INT64: append_number(out, *static_cast<const UA_Int64*>(data)); return true;
        case UA_DATATYPEKIND_UINT64: append_number(out, *static_cast<const UA_UInt64*>(data)); return true;
        case UA_DATATYPEKIND_FLOAT: append_floating(out, *static_cast<const UA_Float*>(data)); return true;
        case UA_DATATYPEKIND_DOUBLE: append_floating(out, *static_cast<const UA_Double*>(data)); return true;
        case UA_DATATYPEKIND_STRING: {
            const auto& text = *static_cast<const UA_String*>(data);
            append_json_string(out, text.data, text.length);
            return true;
        }
        case UA_DATATYPEKIND_LOCALIZEDTEXT: {
            // Only the text is written; the locale is dropped.
            const auto& text = static_cast<const UA_LocalizedText*>(data)->text;
            append_json_string(out, text.data, text.length);
            return true;
        }
        case UA_DATATYPEKIND_DATETIME: append_json_time(out, *static_cast<const UA_DateTime*>(data)); return true;
        case UA_DATATYPEKIND_GUID: {
            const auto& g = *static_cast<const UA_Guid*>(data);
            fmt::format_to(std::back_inserter(out), "\"{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}\"",
                           g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                           g.data4[5], g.data4[6], g.data4[7]);
            return true;
        }
        case UA_DATATYPEKIND_BYTESTRING: append_base64(out, *static_cast<const UA_ByteString*>(data)); return true;
        case UA_DATATYPEKIND_ENUM: append_number(out, *static_cast<const UA_Int32*>(data)); return true;
        case UA_DATATYPEKIND_STRUCTURE:
        case UA_DATATYPEKIND_OPTSTRUCT:
        case UA_DATATYPEKIND_UNION: return append_members(out, type, data, decoder);
        case UA_DATATYPEKIND_EXTENSIONOBJECT: {
            const auto& object = *static_cast<const UA_ExtensionObject*>(data);
            // A body the library has decoded is written by its own type, without the decoder. One
            // that is still encoded needs the decoder, and without one the element fails.
            if (object.encoding >= UA_EXTENSIONOBJECT_DECODED && object.content.decoded.type != nullptr) {
                return append_json_element(out, object.content.decoded.type, object.content.decoded.data, decoder);
            }
            return decoder != nullptr && decoder->append_json(out, object);
        }
        default: return false;
    }
}

namespace {

// The fields of a structure the library decoded, by its type description: optional ones
// that are absent left out, a union as its chosen field.
bool append_members(std::string& out, const UA_DataType* type, const void* data, const ExtensionDecoder* decoder) {
    const auto* at = static_cast<const char*>(data);
    out += '{';
    if (type->typeKind == UA_DATATYPEKIND_UNION) {
        // A union starts with a 32-bit selector: 0 means no field, and n means members[n - 1].
        // Zero or a number beyond the member list gives an empty object.
        const UA_UInt32 chosen = *reinterpret_cast<const UA_UInt32*>(at);
        if (chosen != 0 && chosen <= type->membersSize) {
            const UA_DataTypeMember& m = type->members[chosen - 1];
            fmt::format_to(std::back_inserter(out), "\"{}\": ", m.memberName);
            // For a union member the padding is the offset from the start of the union, selector
            // included, so it is not added up as in the structure loop below.
            const char* field = at + m.padding;
            if (m.isArray) {
                // An array field is a length followed by a data pointer. The variant only borrows
                // that memory to reuse append_json_value, so it must not be cleared here.
                UA_Variant view;
                UA_Variant_setArray(&view, *reinterpret_cast<void* const*>(field + sizeof(size_t)),
                                    *reinterpret_cast<const size_t*>(field), m.memberType);
                if (!append_json_value(out, view, decoder)) return false;
            } else if (!append_json_element(out, m.memberType, field, decoder)) {
                return false;
            }
        }
        out += '}';
        return true;
    }
    bool first = true;
    for (size_t i = 0; i < type->membersSize; ++i) {
        const UA_DataTypeMember& m = type->members[i];
        // Padding counts from the end of the previous field. With a Byte followed by an Int32,
        // `at` goes from 0 to 1, and a padding of 3 brings it to 4.
        at += m.padding;
        const char* field = at;
        // `at` has to move past the field before the checks for absent ones, or the fields after a
        // skipped one would be read at the wrong offset. An optional single field takes up just a
        // pointer.
        if (m.isArray) {
            at += sizeof(size_t) + sizeof(void*);
        } else if (m.isOptional) {
            at += sizeof(void*);
        } else {
            at += m.memberType->memSize;
        }
        if (m.isOptional && !m.isArray && *reinterpret_cast<void* const*>(field) == nullptr) continue;
        // Absence is told by the data pointer, not by the length: the library marks an array that
        // is present but empty with a non-null sentinel, and that one is written as [].
        if (m.isOptional && m.isArray && *reinterpret_cast<void* const*>(field + sizeof(size_t)) == nullptr) continue;
        if (!first) out += ", ";
        // Cleared only after the absent fields were skipped, so a missing first field leaves no
        // leading comma.
        first = false;
        fmt::format_to(std::back_inserter(out), "\"{}\": ", m.memberName);
        if (m.isArray) {
            UA_Variant view;
            UA_Variant_setArray(&view, *reinterpret_cast<void* const*>(field + sizeof(size_t)),
                                *reinterpret_cast<const size_t*>(field), m.memberType);
            if (!append_json_value(out, view, decoder)) return false;
        } else {
            const void* value = m.isOptional ? *reinterpret_cast<void* const*>(field) : field;
            if (!append_json_element(out, m.memberType, value, decoder)) return false;
        }
    }
    out += '}';
    return true;
}

}  // namespace

bool append_json_value(std::string& out, const UA_Variant& value, const ExtensionDecoder* decoder) {
    if (value.type == nullptr) {
        out += "null";
        return true;
    }
    // Everything after this mark is dropped on failure, including half-written nested structures;
    // what the caller wrote before it stays.
    const size_t mark = out.size();
    // The library does not count an empty array as a scalar, so it passes on to the list below and
    // gives [].
    if (UA_Variant_isScalar(&value)) {
        if (append_json_element(out, value.type, value.data, decoder)) return true;
        out.resize(mark);
        return false;
    }
    // An array (of any dimensions, in the order the server gives it).
    out += '[';
    const auto* bytes = static_cast<const char*>(value.data);
    for (size_t i = 0; i < value.arrayLength; ++i) {
        if (i != 0) out += ',';
        // Elements lie one after another, memSize bytes apart. One element that fails discards the
        // whole array, not just its own entry.
        if (!append_json_element(out, value.type, bytes + i * value.type->memSize, decoder)) {
            out.resize(mark);
            return false;
        }
    }
    out += ']';
    return true;
}

void append_json_time(std::string& out, UA_DateTime instant) {
    const UA_DateTimeStruct t = UA_DateTime_toStruct(instant);
    // The direct path has room for exactly four year digits, so other years take the slower
    // formatting, which can widen or carry a sign.
    if (t.year < 0 || t.year > 9999) {
        fmt::format_to(std::back_inserter(out), "\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z\"", t.year, t.month,
                       t.day, t.hour, t.min, t.sec, t.milliSec);
        return;
    }
    // Every message carries one: the fixed-width digits written directly.
    char text[] = "\"0000-00-00T00:00:00.000Z\"";
    // Fills the digits from right to left over the zeros of the template: put(21, 7, 3) leaves 007
    // at positions 21 to 23. The positions count the opening quote as 0.
    const auto put = [&text](size_t at, unsigned value, size_t width) {
        for (size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(1, static_cast<unsigned>(t.year), 4);
    put(6, t.month, 2);
    put(9, t.day, 2);
    put(12, t.hour, 2);
    put(15, t.min, 2);
    put(18, t.sec, 2);
    put(21, t.milliSec, 3);
    // Leaves out the terminating NUL that sizeof counts.
    out.append(text, sizeof text - 1);
}

// The lower 16 bits carry additional information about the value, not the code itself; without the
// mask 0x00000480 would not be found as Good.
const char* status_name(UA_StatusCode status) { return UA_StatusCode_name(status & 0xFFFF0000u); }

std::string json_message(const UA_Variant* value, UA_DateTime ts, UA_StatusCode status,
                         const ExtensionDecoder* decoder) {
    std::string out;
    // The fixed text and the time take 59 characters, so a short value and status name fit without
    // growing the string.
    out.reserve(96);
    append_json_message(out, value, ts, status, decoder);
    return out;
}

void append_json_message(std::string& out, const UA_Variant* value, UA_DateTime ts, UA_StatusCode status,
                         const ExtensionDecoder* decoder) {
    out += "{\"value\": ";
    // A null pointer means there is no value to show and keeps the given status. A value without a
    // JSON form also becomes null, but its status is replaced so that a reader can tell the two
    // apart.
    if (value == nullptr) {
        out += "null";
    } else if (!append_json_value(out, *value, decoder)) {
        out += "null";
        status = UA_STATUSCODE_BADNOTSUPPORTED;
    }
    out += ", \"ts\": ";
    append_json_time(out, ts);
    out += ", \"status\": \"";
    out += status_name(status);
    out += "\"}";
}

// Prefers the time given by the data's source, then the server's, and falls back to the caller's
// time when the value carries neither.
UA_DateTime message_time(const UA_DataValue& data, UA_DateTime read_time) {
    if (data.hasSourceTimestamp) return data.sourceTimestamp;
    if (data.hasServerTimestamp) return data.serverTimestamp;
    return read_time;
}

std::string json_quoted(const std::string& text) {
    // Malformed UTF-8 becomes the replacement character instead of making dump throw;
    // append_json_string, by contrast, keeps the byte's number in an escape.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarn
