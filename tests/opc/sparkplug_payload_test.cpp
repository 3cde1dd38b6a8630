// The sparkplug payload format checked by Eclipse Tahu's decoder: every value type the
// service maps, negative values and extremes included, the metric of a failed read, and the
// text a command's metric gives a channel to convert.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "opc/payload_format.h"
#include "opc/sparkplug_metric.h"
#include "opc/ua_handles.h"
#include "opc/value_json.h"
#include "support/tahu_decoder.h"

namespace tarn {
namespace {

// The variant gets its own copy, so the value may be a temporary. T must be the C type that
// belongs to the UA_TYPES index: the copy takes its size from the index, and an Int16 passed with
// UA_TYPES_INT32 would be read past its end.
template <typename T>
UaVariant sp_scalar(const T& value, int type) {
    UaVariant v;
    UA_Variant_setScalarCopy(v.get(), &value, &UA_TYPES[type]);
    return v;
}

// The same pairing of T and index applies here. T cannot be UA_Boolean: that is bool, and
// std::vector<bool> has no data() pointing at an array, so the Boolean case builds its variant by
// hand.
template <typename T>
UaVariant sp_array(const std::vector<T>& values, int type) {
    UaVariant v;
    UA_Variant_setArrayCopy(v.get(), values.data(), values.size(), &UA_TYPES[type]);
    return v;
}

UaVariant sp_string(const std::string& text) {
    // UA_String has no const pointer, hence the const_cast. It borrows the characters of the text,
    // and sp_scalar copies them before the text can go away.
    UA_String s{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
    return sp_scalar(s, UA_TYPES_STRING);
}

// UA_ByteString has the same layout as UA_String; the type index alone makes this a ByteString.
// The length is explicit, so zero bytes survive.
UaVariant sp_bytes(const std::string& bytes) {
    UA_ByteString s{bytes.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(bytes.data()))};
    return sp_scalar(s, UA_TYPES_BYTESTRING);
}

// 2026-12-17T08:15:30.123Z as OPC UA time, and as Sparkplug's milliseconds since 1970.
constexpr int64_t kSpMs = 1797495330123;
// OPC UA time counts 100 ns ticks from 1601, so the Unix offset is added and a millisecond is
// 10,000 ticks.
UA_DateTime sp_instant() { return UA_DATETIME_UNIX_EPOCH + kSpMs * UA_DATETIME_MSEC; }

// One row of the type table. The value is a function, so the variant is built afresh inside the
// test and not during static initialisation.
struct SpTypeCase {
    const char* name;
    std::function<UaVariant()> value;
    const char* type;       // Tahu's name of the datatype; "" for the array types it does not name
    nlohmann::json expect;  // Tahu's value; for the array types the raw bytes_value in hex
};

// Named because the literal -9223372036854775808 is a minus applied to a number that no signed
// 64-bit type can hold.
const int64_t sp_i64min = std::numeric_limits<int64_t>::min();
const uint64_t sp_u64max = std::numeric_limits<uint64_t>::max();

// Expected values have the JSON type that the decoder gives: UInt32, 64-bit integers and DateTime
// are strings, smaller integers are numbers. Numeric arrays are packed little-endian without a
// count: Int16 -2 is feff and 258, which is 0x0102, is 0201. A new array row has an empty type and
// also needs an entry in kSpArrayTypes.
const std::vector<SpTypeCase> kSpTypes = {
    {"Boolean true", [] { return sp_scalar<UA_Boolean>(true, UA_TYPES_BOOLEAN); }, "Boolean", true},
    {"Boolean false", [] { return sp_scalar<UA_Boolean>(false, UA_TYPES_BOOLEAN); }, "Boolean", false},
    {"SByte -128", [] { return sp_scalar<UA_SByte>(-128, UA_TYPES_SBYTE); }, "Int8", -128},
    {"SByte -1", [] { return sp_scalar<UA_SByte>(-1, UA_TYPES_SBYTE); }, "Int8", -1},
    {"SByte 127", [] { return sp_scalar<UA_SByte>(127, UA_TYPES_SBYTE); }, "Int8", 127},
    {"Int16 -32768", [] { return sp_scalar<UA_Int16>(-32768, UA_TYPES_INT16); }, "Int16", -32768},
    {"Int16 -7", [] { return sp_scalar<UA_Int16>(-7, UA_TYPES_INT16); }, "Int16", -7},
    {"Int16 32767", [] { return sp_scalar<UA_Int16>(32767, UA_TYPES_INT16); }, "Int16", 32767},
    {"Int32 min", [] { return sp_scalar<UA_Int32>(INT32_MIN, UA_TYPES_INT32); }, "Int32", INT32_MIN},
    {"Int32 -1", [] { return sp_scalar<UA_Int32>(-1, UA_TYPES_INT32); }, "Int32", -1},
    {"Int32 max", [] { return sp_scalar<UA_Int32>(INT32_MAX, UA_TYPES_INT32); }, "Int32", INT32_MAX},
    {"Int64 min", [] { return sp_scalar<UA_Int64>(sp_i64min, UA_TYPES_INT64); }, "Int64", "-9223372036854775808"},
    {"Int64 -5", [] { return sp_scalar<UA_Int64>(-5, UA_TYPES_INT64); }, "Int64", "-5"},
    {"Int64 max", [] { return sp_scalar<UA_Int64>(INT64_MAX, UA_TYPES_INT64); }, "Int64", "9223372036854775807"},
    {"Byte 0", [] { return sp_scalar<UA_Byte>(0, UA_TYPES_BYTE); }, "UInt8", 0},
    {"Byte 255", [] { return sp_scalar<UA_Byte>(255, UA_TYPES_BYTE); }, "UInt8", 255},
    {"UInt16 65535", [] { return sp_scalar<UA_UInt16>(65535, UA_TYPES_UINT16); }, "UInt16", 65535},
    {"UInt32 2147483647", [] { return sp_scalar<UA_UInt32>(INT32_MAX, UA_TYPES_UINT32); }, "UInt32", "2147483647"},
    {"UInt64 max", [] { return sp_scalar<UA_UInt64>(sp_u64max, UA_TYPES_UINT64); }, "UInt64", "18446744073709551615"},
    {"Float -0.5", [] { return sp_scalar<UA_Float>(-0.5f, UA_TYPES_FLOAT); }, "Float", -0.5},
    {"Float max", [] { return sp_scalar<UA_Float>(FLT_MAX, UA_TYPES_FLOAT); }, "Float",
     static_cast<double>(FLT_MAX)},
    {"Double -2.5", [] { return sp_scalar<UA_Double>(-2.5, UA_TYPES_DOUBLE); }, "Double", -2.5},
    {"Double lowest", [] { return sp_scalar<UA_Double>(-DBL_MAX, UA_TYPES_DOUBLE); }, "Double", -DBL_MAX},
    {"String", [] { return sp_string("Grüße, 21 °C"); }, "String", "Grüße, 21 °C"},
    {"String empty", [] { return sp_string(""); }, "String", ""},
    {"DateTime", [] { return sp_scalar<UA_DateTime>(sp_instant(), UA_TYPES_DATETIME); }, "DateTime",
     std::to_string(kSpMs)},
    {"Guid", [] {
         // The first three fields are numbers and print as the first three groups. Of the eight
         // single bytes, 8d 28 form the fourth group and the other six the last.
         UA_Guid g{0x72962b91, 0xfa75, 0x4ae6, {0x8d, 0x28, 0xb4, 0x04, 0xdc, 0x7d, 0xaf, 0x63}};
         return sp_scalar(g, UA_TYPES_GUID);
     }, "UUID", "72962b91-fa75-4ae6-8d28-b404dc7daf63"},
    {"ByteString", [] { return sp_bytes(std::string("\x00\xff\x10", 3)); }, "Bytes", "00ff10"},
    {"Int16 array", [] { return sp_array<UA_Int16>({-2, 258}, UA_TYPES_INT16); }, "", "feff0201"},
    {"Int32 array", [] { return sp_array<UA_Int32>({-1, 1}, UA_TYPES_INT32); }, "", "ffffffff01000000"},
    {"Int64 array", [] { return sp_array<UA_Int64>({-2}, UA_TYPES_INT64); }, "", "feffffffffffffff"},
    {"Byte array", [] { return sp_array<UA_Byte>({1, 255}, UA_TYPES_BYTE); }, "", "01ff"},
    {"UInt32 array", [] { return sp_array<UA_UInt32>({0xFFFFFFFF}, UA_TYPES_UINT32); }, "", "ffffffff"},
    {"Double array", [] { return sp_array<UA_Double>({1.0}, UA_TYPES_DOUBLE); }, "", "000000000000f03f"},
    {"Float array", [] { return sp_array<UA_Float>({-2.0f}, UA_TYPES_FLOAT); }, "", "000000c0"},
    {"Boolean array", [] {
         // Nine flags, one more than a byte holds. A four-byte little-endian count comes first,
         // 09000000, then the bits from the highest down: 1011 0000 is b0, and the ninth flag
         // alone gives 1000 0000, which is 80.
         const UA_Boolean flags[] = {true, false, true, true, false, false, false, false, true};
         UaVariant v;
         UA_Variant_setArrayCopy(v.get(), flags, 9, &UA_TYPES[UA_TYPES_BOOLEAN]);
         return v;
     }, "", "09000000b080"},
    {"DateTime array", [] { return sp_array<UA_DateTime>({UA_DATETIME_UNIX_EPOCH + UA_DATETIME_MSEC}, UA_TYPES_DATETIME); },
     "", "0100000000000000"},
    {"String array", [] {
         // Strings are packed one after another, each closed by a zero byte: 61 62 00 for the
         // first and a lone 00 for the second.
         UA_String texts[2] = {UA_STRING_STATIC("ab"), UA_STRING_STATIC("")};
         UaVariant v;
         UA_Variant_setArrayCopy(v.get(), texts, 2, &UA_TYPES[UA_TYPES_STRING]);
         return v;
     }, "", "61620000"},
};

// The array datatypes, by case name: Tahu 1.0.3 decodes none of them, so they are checked
// by number and by the raw bytes it gives.
const std::map<std::string, uint32_t> kSpArrayTypes = {
    {"Int16 array", spdt::Int16Array}, {"Int32 array", spdt::Int32Array},  {"Int64 array", spdt::Int64Array},
    {"Byte array", spdt::UInt8Array},  {"UInt32 array", spdt::UInt32Array}, {"Double array", spdt::DoubleArray},
    {"Float array", spdt::FloatArray}, {"Boolean array", spdt::BooleanArray}, {"DateTime array", spdt::DateTimeArray},
    {"String array", spdt::StringArray}};

// Collects six bits per character and emits a byte once eight are there. For "AQ==", A gives 0 and
// Q gives 16, which makes 12 bits; the upper eight are the byte 01 and the remaining four are
// dropped.
std::string sp_base64_to_hex(const std::string& b64) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : b64) {
        const auto at = chars.find(c);
        // Skips the '=' padding, which is not in the alphabet.
        if (at == std::string::npos) continue;
        bits = (bits << 6) | static_cast<uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Bits already emitted stay in the upper part of the accumulator, so the mask cuts
            // them off. At most 12 bits are pending, far below the 32 available.
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Read as unsigned, since a byte from 0x80 up in a signed char would shift to a negative index
    // into digits.
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// One payload per case: the format's metric for the value, as the node births it.
std::string sp_birth_of(const std::string& metric_bytes, const char* name) {
    sparkplug::Payload p;
    p.set_timestamp(1);
    p.set_seq(0);
    auto* m = p.add_metrics();
    // Parsing clears the message first, so name and alias have to be set after it or they would be
    // lost.
    m->ParseFromString(metric_bytes);
    m->set_name(name);
    m->set_alias(1);
    return p.SerializeAsString();
}

TEST(SparkplugPayload, EveryTypeDecodesInTahu) {
    const auto format = make_payload_format(Payload::sparkplug);
    // All cases are gathered first and decoded in one call; results are matched to kSpTypes by
    // index, so the order must stay the same.
    std::vector<test::TahuInput> inputs;
    for (const auto& c : kSpTypes) {
        UaVariant v = c.value();
        UA_DataValue data;
        UA_DataValue_init(&data);
        data.hasSourceTimestamp = true;
        // The source time differs from the current time passed as the read time below, so finding
        // kSpMs in the result proves which of the two was used.
        data.sourceTimestamp = sp_instant();
        inputs.push_back({sp_birth_of(format->value_message(*v, data, UA_DateTime_now()), c.name), {}});
    }
    const nlohmann::json decoded = test::tahu_decode(inputs);
    // Fatal, because the loop below indexes the result with the table's size.
    ASSERT_EQ(decoded.size(), kSpTypes.size());
    for (size_t i = 0; i < kSpTypes.size(); ++i) {
        const SpTypeCase& c = kSpTypes[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(decoded[i].contains("metrics")) << decoded[i].dump();
        const auto& metric = decoded[i]["metrics"][0];
        EXPECT_EQ(metric["timestamp"], std::to_string(kSpMs)) << "the source timestamp";
        if (*c.type != '\0') {
            EXPECT_EQ(metric["type"], c.type);
            // Floating-point values are compared with a tolerance of a few units in the last
            // place. Everything else must match in JSON type as well, so the text "-5" does not
            // equal the number -5.
            if (c.expect.is_number_float()) {
                EXPECT_DOUBLE_EQ(metric["value"].get<double>(), c.expect.get<double>());
            } else {
                EXPECT_EQ(metric["value"], c.expect) << metric.dump();
            }
        } else {
            const auto& raw = decoded[i]["rawMetrics"][0];
            // at() throws for an array case without an entry in kSpArrayTypes, so a forgotten one
            // cannot pass unnoticed.
            EXPECT_EQ(raw["datatype"], kSpArrayTypes.at(c.name));
            EXPECT_EQ(sp_base64_to_hex(raw["bytesValue"].get<std::string>()), c.expect.get<std::string>());
        }
    }
}

// A UInt32 travels in long_value (as Tahu writes it); one above 2^31 - 1 keeps every bit
// (Tahu's own toInt() would read it signed, where its copy of long is the decoding one).
TEST(SparkplugPayload, LargeUInt32KeepsEveryBit) {
    const auto format = make_payload_format(Payload::sparkplug);
    UaVariant v = sp_scalar<UA_UInt32>(0xFFFFFFFFu, UA_TYPES_UINT32);
    UA_DataValue data;
    // Initialising clears hasSourceTimestamp, so the metric has to fall back on the time passed as
    // the third argument.
    UA_DataValue_init(&data);
    const nlohmann::json decoded =
        test::tahu_decode({{sp_birth_of(format->value_message(*v, data, sp_instant()), "u"), {}}});
    ASSERT_EQ(decoded.size(), 1u);
    // Checked on the raw field, where 2^32 - 1 appears as text, and not on the decoded value, for
    // the reason given above.
    EXPECT_EQ(decoded[0]["rawMetrics"][0]["longValue"], "4294967295");
    EXPECT_EQ(decoded[0]["metrics"][0]["timestamp"], std::to_string(kSpMs)) << "without a source time, the read's";
}

// A structure goes out as a String metric with the JSON a json port publishes for it.
TEST(SparkplugPayload, AStructureIsAStringMetricOfItsJson) {
    const auto format = make_payload_format(Payload::sparkplug);
    // Range is a structure of two doubles, low and high.
    UA_Range range{-1.5, 20.0};
    UaVariant v;
    UA_Variant_setScalarCopy(v.get(), &range, &UA_TYPES[UA_TYPES_RANGE]);
    // The expected text comes from the JSON writer itself, so both outputs must agree character by
    // character.
    std::string expected;
    ASSERT_TRUE(append_json_value(expected, *v));
    UA_DataValue data;
    UA_DataValue_init(&data);
    const nlohmann::json decoded =
        test::tahu_decode({{sp_birth_of(format->value_message(*v, data, sp_instant()), "range"), {}}});
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0]["metrics"][0]["type"], "String");
    EXPECT_EQ(decoded[0]["metrics"][0]["value"], expected);
    // Guards the expectation itself. Both sides are parsed, so key order and the way 20.0 is
    // written do not matter.
    EXPECT_EQ(nlohmann::json::parse(expected), nlohmann::json::parse(R"({"Low": -1.5, "High": 20.0})"));
}

TEST(SparkplugPayload, FailedReadIsNullWithBadQuality) {
    const auto format = make_payload_format(Payload::sparkplug);
    const auto failure = format->failure_message(UA_STATUSCODE_BADNODEIDUNKNOWN, sp_instant());
    // Fatal, because the result is dereferenced below; outage_message, by contrast, has to return
    // nothing.
    ASSERT_TRUE(failure);
    EXPECT_FALSE(format->outage_message(UA_STATUSCODE_BADCONNECTIONCLOSED, sp_instant()))
        << "a lost session is DDEATH, not a value";
    const nlohmann::json decoded = test::tahu_decode({{sp_birth_of(*failure, "ghost"), {}}});
    ASSERT_EQ(decoded.size(), 1u);
    const auto& metric = decoded[0]["metrics"][0];
    EXPECT_TRUE(metric["value"].is_null());
    // The metric carries no value, so the Quality property is what tells the receiver that the
    // read failed.
    EXPECT_EQ(metric["properties"]["Quality"]["value"], 0);
    EXPECT_EQ(metric["properties"]["Quality"]["type"], "Int32");
    EXPECT_TRUE(format->publishes(UA_STATUSCODE_GOOD));
    // An uncertain status still publishes its value; a bad one goes the way of the failure
    // message.
    EXPECT_TRUE(format->publishes(UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE));
    EXPECT_FALSE(format->publishes(UA_STATUSCODE_BADNODEIDUNKNOWN));
    EXPECT_EQ(format->timestamps(), UA_TIMESTAMPSTORETURN_BOTH);
    EXPECT_TRUE(format->edge_node());
}

// One command as a receiver sees it: set fills the metric, ok tells whether it can be converted,
// and text is the expected result when it can.
struct SpCommandCase {
    const char* name;
    std::function<void(sparkplug::Payload_Metric&)> set;
    bool ok;
    std::string text;
};

// Small signed integers travel in an unsigned 32-bit field, so -5 may arrive as 0xFFFFFFFB or, in
// eight bits, as 0xFB, which is 251 - 256. Both must give "-5". In the same way 0xFFFFFED4 is 2^32
// - 300. The Float row expects the short "0.1" and not the digits of its widened double.
const std::vector<SpCommandCase> kSpCommands = {
    {"Boolean", [](auto& m) { m.set_datatype(spdt::Boolean); m.set_boolean_value(true); }, true, "true"},
    {"Int8 -5 sign-extended", [](auto& m) { m.set_datatype(spdt::Int8); m.set_int_value(0xFFFFFFFBu); }, true, "-5"},
    {"Int8 -5 in its width", [](auto& m) { m.set_datatype(spdt::Int8); m.set_int_value(0xFBu); }, true, "-5"},
    {"Int16 -300", [](auto& m) { m.set_datatype(spdt::Int16); m.set_int_value(0xFFFFFED4u); }, true, "-300"},
    {"Int32 min", [](auto& m) { m.set_datatype(spdt::Int32); m.set_int_value(0x80000000u); }, true, "-2147483648"},
    {"UInt16 65535", [](auto& m) { m.set_datatype(spdt::UInt16); m.set_int_value(65535); }, true, "65535"},
    {"Int64 -1", [](auto& m) { m.set_datatype(spdt::Int64); m.set_long_value(UINT64_MAX); }, true, "-1"},
    {"UInt64 max", [](auto& m) { m.set_datatype(spdt::UInt64); m.set_long_value(UINT64_MAX); }, true,
     "18446744073709551615"},
    {"Float 0.1", [](auto& m) { m.set_datatype(spdt::Float); m.set_float_value(0.1f); }, true, "0.1"},
    {"Double -2.5", [](auto& m) { m.set_datatype(spdt::Double); m.set_double_value(-2.5); }, true, "-2.5"},
    {"String", [](auto& m) { m.set_datatype(spdt::String); m.set_string_value("on"); }, true, "on"},
    {"null", [](auto& m) { m.set_datatype(spdt::Int32); m.set_is_null(true); }, false, ""},
    {"no value", [](auto& m) { m.set_datatype(spdt::Int32); }, false, ""},
    {"Bytes", [](auto& m) { m.set_datatype(spdt::Bytes); m.set_bytes_value("x"); }, false, ""},
};

TEST(SparkplugPayload, CommandMetricsGiveTheTextToConvert) {
    const auto format = make_payload_format(Payload::sparkplug);
    for (const auto& c : kSpCommands) {
        SCOPED_TRACE(c.name);
        sparkplug::Payload_Metric m;
        c.set(m);
        // Fresh strings for each case, so a reason left by an earlier refusal cannot satisfy the
        // check below.
        std::string text, why;
        EXPECT_EQ(format->command_text(m.SerializeAsString(), text, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(text, c.text);
        } else {
            // A refusal must come with a reason.
            EXPECT_FALSE(why.empty());
        }
    }
    std::string text, why;
    // Three bytes that all have the continuation bit set are a protobuf tag that never ends, so
    // parsing fails.
    EXPECT_FALSE(format->command_text("\xff\xff\xff", text, why)) << "not a metric";
}

}  // namespace
}  // namespace tarn
