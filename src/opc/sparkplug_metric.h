// The Sparkplug B form of one channel's value: an OPC UA value as a Sparkplug metric (its
// datatype and value field), and a metric of a command back as the text a channel converts.
// Implemented in payload_sparkplug.cpp, beside the format that uses them.
//
// Values (Sparkplug DataType, field):
//   Boolean boolean_value; SByte/Int16/Int32 Int8/Int16/Int32 in int_value, a negative
//   one as its two's complement sign-extended to 32 bits (as Eclipse Tahu writes them);
//   Byte/UInt16 UInt8/UInt16 in int_value; UInt32, UInt64 and Int64 (two's complement) in
//   long_value; Float float_value; Double double_value; String string_value; DateTime as
//   milliseconds since 1970 in long_value; Guid UUID as its canonical text; ByteString
//   Bytes; arrays of those as the Sparkplug array types, little-endian packed in
//   bytes_value (BooleanArray: a 4-byte count, then the bits, first value in the high bit;
//   StringArray: each text followed by a NUL byte).
//
// What a sparkplug port hands to the edge node (service/sparkplug_node.h) through its
// outgoing queue: a value message is one serialized Metric (datatype, timestamp, the
// value or is_null with a Quality; the node names it after the topic) on the channel's value topic
// "/devices/{device id}/controls/{name}"; the start and end of the port's session are the
// payloads "birth" and "death" on "/devices/{device id}" for each of its devices. The node
// turns these into DBIRTH, DDATA and DDEATH.
//
// Pure functions without state; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <open62541/types.h>

#include "proto/sparkplug_b.pb.h"

namespace tarn {

namespace sparkplug = org::eclipse::tahu::protobuf;

// Sets the datatype and the value of `metric` from `value`; false (metric untouched) for a
// value without a Sparkplug form here (structures, node ids, an empty variant, ...).
bool set_sparkplug_value(sparkplug::Payload_Metric& metric, const UA_Variant& value);

// Milliseconds since 1970 of an OPC UA instant.
uint64_t sparkplug_time(UA_DateTime instant);

// The metric's value as the text a channel's value_type converts: true/false, integers in
// decimal (signed types read back from their two's complement), Float and Double in their
// shortest form that reads back the same, a String as it is. False with `why` when the
// metric holds no value, or one of a type a command cannot carry.
bool sparkplug_command_text(const sparkplug::Payload_Metric& metric, std::string& text, std::string& why);

// Sets the metric's "Quality" property (an Int32: 192 good, 0 bad, 500 stale), as Sparkplug
// hosts read it.
void set_sparkplug_quality(sparkplug::Payload_Metric& metric, int32_t quality);
constexpr const char* sparkplug_birth_mark = "birth";
constexpr const char* sparkplug_death_mark = "death";

constexpr int32_t quality_good = 192, quality_bad = 0, quality_stale = 500;

}  // namespace tarn
