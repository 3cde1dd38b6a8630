// Every payload format through the one seam: the value message, the messages of a failed
// read and of a lost session, which statuses go out, the timestamps a read asks for,
// command payloads (binary bytes included) and whether messages can be replayed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "opc/payload_format.h"
#include "opc/value_json.h"
#include "support/ua_time.h"
#include "opc/ua_handles.h"

namespace tarn {
namespace {

using namespace std::string_literals;

// 2026-12-17T08:15:30.123Z
UA_DateTime instant() { return test::ua_time(2026, 12, 17, 8, 15, 30, 123); }

// The UA_String built here only borrows the characters of `bytes`; the scalar copy gives the
// variant its own, so a temporary may be passed in. The const_cast is there because UA_String
// holds a non-const pointer, while the copy only reads. The length is passed explicitly, so a NUL
// inside the bytes is carried along.
void set_string(UaVariant& v, const std::string& bytes) {
    UA_String s{bytes.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(bytes.data()))};
    UA_Variant_setScalarCopy(v.get(), &s, &UA_TYPES[UA_TYPES_STRING]);
}

// What one format is expected to do, one row per format. An empty optional means that the format
// has no message for that event, which is not the same as an empty message: the comparison tells
// the two apart.
struct FormatCase {
    const char* name;
    Payload payload;
    UA_TimestampsToReturn timestamps;
    bool uncertain_published;
    bool replayable;
    std::string int_message;      // Int32 42 read at instant(), source time unset
    std::string binary_message;   // the String "a\0b"
    std::optional<std::string> failure;  // BadNodeIdUnknown at instant()
    std::optional<std::string> outage;   // BadConnectionClosed at instant()
};

const std::vector<FormatCase> kFormats = {
    {"text", Payload::text, UA_TIMESTAMPSTORETURN_NEITHER, false, false, "42", "a", std::nullopt, std::nullopt},
    {"json", Payload::json, UA_TIMESTAMPSTORETURN_BOTH, true, true,
     R"({"value": 42, "ts": "2026-12-17T08:15:30.123Z", "status": "Good"})",
     R"({"value": "a\u0000b", "ts": "2026-12-17T08:15:30.123Z", "status": "Good"})",
     R"({"value": null, "ts": "2026-12-17T08:15:30.123Z", "status": "BadNodeIdUnknown"})",
     R"({"value": null, "ts": "2026-12-17T08:15:30.123Z", "status": "BadConnectionClosed"})"},
};

TEST(PayloadFormat, MessagesOfEveryFormat) {
    for (const auto& c : kFormats) {
        SCOPED_TRACE(c.name);
        const auto format = make_payload_format(c.payload);
        ASSERT_TRUE(format);
        EXPECT_STREQ(format->name(), c.name);
        EXPECT_EQ(format->timestamps(), c.timestamps);
        EXPECT_TRUE(format->publishes(UA_STATUSCODE_GOOD));
        EXPECT_EQ(format->publishes(UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE), c.uncertain_published);
        EXPECT_FALSE(format->publishes(UA_STATUSCODE_BADNODEIDUNKNOWN));
        EXPECT_EQ(format->replayable(), c.replayable);

        // After the init no timestamp flag is set and the status is 0, which is Good. The json row
        // therefore expects the time passed in, 08:15:30.123, as its "ts".
        UA_DataValue data;
        UA_DataValue_init(&data);
        UaVariant number;
        const UA_Int32 n = 42;
        UA_Variant_setScalarCopy(number.get(), &n, &UA_TYPES[UA_TYPES_INT32]);
        EXPECT_EQ(format->value_message(*number, data, instant()), c.int_message);
        UaVariant binary;
        // The s suffix makes a std::string of three bytes; as a plain literal the argument would
        // end at the NUL and the binary case would test only "a".
        set_string(binary, "a\0b"s);
        EXPECT_EQ(format->value_message(*binary, data, instant()), c.binary_message);
        EXPECT_EQ(format->failure_message(UA_STATUSCODE_BADNODEIDUNKNOWN, instant()), c.failure);
        EXPECT_EQ(format->outage_message(UA_STATUSCODE_BADCONNECTIONCLOSED, instant()), c.outage);
    }
}

TEST(PayloadFormat, CommandPayloads) {
    struct Case {
        const char* label;
        Payload payload;
        std::string bytes;
        bool usable;
        std::string text;  // when usable
    };
    // Json accepts a bare payload such as 7 unchanged, and from an object takes the "value" member
    // as text: {"value": 12.5} gives "12.5". An object without that member, an array as value and
    // broken JSON are refused.
    const std::vector<Case> cases = {
        {"text as it is", Payload::text, "12.5", true, "12.5"},
        {"text with a NUL byte, whole", Payload::text, "ab\0cd"s, true, "ab\0cd"s},
        {"text: JSON is just text", Payload::text, R"({"value": 1})", true, R"({"value": 1})"},
        {"json plain text", Payload::json, "7", true, "7"},
        {"json number", Payload::json, R"({"value": 12.5})", true, "12.5"},
        {"json boolean", Payload::json, R"( {"value": true})", true, "true"},
        {"json string with a NUL", Payload::json, R"({"value": "a\u0000b"})", true, "a\0b"s},
        {"json without value", Payload::json, R"({"v": 1})", false, ""},
        {"json value of no kind", Payload::json, R"({"value": [1]})", false, ""},
        {"json that does not parse", Payload::json, R"({"value": )", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto format = make_payload_format(c.payload);
        // Declared inside the loop, so a reason left by an earlier refused case cannot satisfy the
        // check of a later one.
        std::string text, why;
        // An ASSERT leaves the whole test function: after a wrong verdict the remaining cases do
        // not run, and the label from SCOPED_TRACE tells which one stopped it.
        ASSERT_EQ(format->command_text(c.bytes, text, why), c.usable) << why;
        if (c.usable) {
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(PayloadFormat, OnlyReplayableFormatsAreBuffered) {
    struct Case {
        Payload payload;
        bool buffer;
        bool kept;
    };
    // Each element names Case because the loop has to deduce the type of the list, which bare
    // braces would not allow.
    for (const Case& c : {Case{Payload::json, true, true}, Case{Payload::json, false, false},
                          Case{Payload::text, true, false}, Case{Payload::text, false, false}}) {
        Delivery d;
        d.payload = c.payload;
        d.buffered = c.buffer;
        // Both conditions must hold: json with a buffer is kept, text with a buffer is not, since
        // a text message cannot be replayed.
        EXPECT_EQ(buffers_values(d), c.kept) << payload_name(c.payload) << (c.buffer ? " with" : " without") << " a buffer";
    }
}

// The time every json message carries: fixed-width fields at both ends of the range the
// fast path writes, and years it leaves to the general formatter.
TEST(JsonTime, FixedWidthFieldsAndYearsBeyondFourDigits) {
    struct Case {
        UA_DateTime when;
        const char* text;
    };
    const auto at = test::ua_time;
    // The first row is the zero point of UA_DateTime. The second is a leap day whose single-digit
    // fields must be padded, 9:5:7 and 5 ms giving 09:05:07.005. The last is 1 ms into the first
    // year with five digits.
    const Case cases[] = {
        {at(1601, 1, 1, 0, 0, 0, 0), R"("1601-01-01T00:00:00.000Z")"},
        {at(2000, 2, 29, 9, 5, 7, 5), R"("2000-02-29T09:05:07.005Z")"},
        {at(2026, 12, 31, 23, 59, 59, 999), R"("2026-12-31T23:59:59.999Z")"},
        {at(9999, 12, 31, 23, 59, 59, 999), R"("9999-12-31T23:59:59.999Z")"},
        {at(10000, 1, 1, 0, 0, 0, 1), R"("10000-01-01T00:00:00.001Z")"},
    };
    for (const Case& c : cases) {
        // Starts with some text in place to show that the time is appended, quotes included, and
        // what was there is kept.
        std::string out = "ts: ";
        append_json_time(out, c.when);
        EXPECT_EQ(out, std::string("ts: ") + c.text);
    }
}

}  // namespace
}  // namespace tarn
