// The "json" payload of a value message, one line with its keys in this order:
//   {"value": V, "ts": "2026-12-17T08:15:30.123Z", "status": "Good"}
// V: Boolean true/false; integers as JSON integers with every digit; Float and Double in
// their shortest form that reads back to the same float or double, NaN and the infinities
// as the strings "NaN", "Infinity", "-Infinity"; String (and LocalizedText's text) as a
// JSON string, a byte that is not part of valid UTF-8 written as \u00XX with its value;
// DateTime as ISO 8601 UTC text with milliseconds; Guid as its canonical text;
// ByteString as base64; arrays of these as JSON arrays; an empty value as null.
// Structures: those the library decoded (its own types) as objects of their fields, enums
// as their integer; those it left encoded through an ExtensionDecoder when one is given
// (struct_types.h), else they have no JSON form.
// "ts": the source timestamp, else the server timestamp, else the time of the read.
// "status": the OPC UA status code's name.
//
// Pure functions without state; callable from any thread.
#pragma once

#include <string>

#include <open62541/types.h>

namespace tarn {

// Turns an ExtensionObject whose body the library left encoded into JSON.
class ExtensionDecoder {
public:
    virtual ~ExtensionDecoder() = default;
    // Appends the JSON of `object`; false (with `out` as it was) when its type is unknown.
    virtual bool append_json(std::string& out, const UA_ExtensionObject& object) const = 0;
};

// Appends V for `value` to `out`; false (with `out` as it was) when the value's type has
// no JSON form here (node ids, nested variants, structures nobody can decode, ...).
bool append_json_value(std::string& out, const UA_Variant& value, const ExtensionDecoder* decoder = nullptr);

// Appends one element of `type` at `data`; false (with `out` possibly extended: the caller
// cuts it back) when the type has no JSON form.
bool append_json_element(std::string& out, const UA_DataType* type, const void* data,
                         const ExtensionDecoder* decoder = nullptr);

// Appends the ISO 8601 UTC text of `instant` in quotes ("2026-12-17T08:15:30.123Z").
void append_json_time(std::string& out, UA_DateTime instant);
// `text` as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string json_quoted(const std::string& text);

// The name of a status code without its info bits ("Good", "BadNodeIdUnknown", ...).
const char* status_name(UA_StatusCode status);

// The message of a value read with `status` at `ts`: `value` null publishes "value": null.
// A value without a JSON form is published as null with the status BadNotSupported.
std::string json_message(const UA_Variant* value, UA_DateTime ts, UA_StatusCode status,
                         const ExtensionDecoder* decoder = nullptr);
// The same message appended to `out`.
void append_json_message(std::string& out, const UA_Variant* value, UA_DateTime ts, UA_StatusCode status,
                         const ExtensionDecoder* decoder = nullptr);

// The time a message carries: the source timestamp of `data`, else its server timestamp,
// else `read_time`.
UA_DateTime message_time(const UA_DataValue& data, UA_DateTime read_time);

}  // namespace tarn
