/*
 * Checks the text variant_to_string gives for a variant. Each table row carries a function that
 * fills an empty variant and the text expected from it; the test runs that function on a variant
 * of its own and compares. Arrays, empty variants and types without a text form must give the
 * empty string. A second test compares Float and Double texts with snprintf over many random
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "opc/ua_handles.h"
#include "opc/value_text.h"
#include "support/ua_time.h"

namespace tarn {
namespace {

struct TextCase {
    // Becomes the last part of the test's name, so labels must be unique and made of letters,
    // digits or underscores.
    std::string label;
    // A function rather than a finished variant: the value is allocated inside the test, where a
    // UaVariant owns and frees it.
    std::function<void(UA_Variant&)> make;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

// T must be the C type that belongs to UA_TYPES[type], because the library copies as many bytes as
// that descriptor says. The value is captured by copy, since the function runs long after this
// call has returned.
template <typename T>
std::function<void(UA_Variant&)> scalar(T value, int type) {
    return [value, type](UA_Variant& v) { UA_Variant_setScalarCopy(&v, &value, &UA_TYPES[type]); };
}

std::function<void(UA_Variant&)> string_of(std::string bytes) {
    return [bytes](UA_Variant& v) {
        // This string just borrows the captured bytes; the copy on the next line gives the variant
        // its own. The const_cast is there because the data pointer of UA_String is not const.
        UA_String s{bytes.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(bytes.data()))};
        UA_Variant_setScalarCopy(&v, &s, &UA_TYPES[UA_TYPES_STRING]);
    };
}

std::function<void(UA_Variant&)> date(int16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t min,
                                      uint16_t sec, uint16_t msec) {
    return scalar<UA_DateTime>(test::ua_time(year, month, day, hour, min, sec, msec), UA_TYPES_DATETIME);
}

class ValueText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValueText, TextOfVariant) {
    UaVariant v;
    GetParam().make(*v.get());
    EXPECT_EQ(variant_to_string(*v), GetParam().text);
}

const UA_Int32 kInts[] = {1, 2, 3};

// 0.0000005001 lies just above half of the sixth decimal and rounds up to "0.000001". Date parts
// have no leading zeros, and the number after the last dot counts milliseconds: 12 ms prints as
// ".12" and 5 ms as ".5".
INSTANTIATE_TEST_SUITE_P(
    Types, ValueText,
    ::testing::Values(
        TextCase{"BoolTrue", scalar<UA_Boolean>(true, UA_TYPES_BOOLEAN), "true"},
        TextCase{"BoolFalse", scalar<UA_Boolean>(false, UA_TYPES_BOOLEAN), "false"},
        TextCase{"SByte", scalar<UA_SByte>(-7, UA_TYPES_SBYTE), "-7"},
        TextCase{"Byte", scalar<UA_Byte>(200, UA_TYPES_BYTE), "200"},
        TextCase{"Int16", scalar<UA_Int16>(-7, UA_TYPES_INT16), "-7"},
        TextCase{"UInt16", scalar<UA_UInt16>(65535, UA_TYPES_UINT16), "65535"},
        TextCase{"Int32", scalar<UA_Int32>(-123456, UA_TYPES_INT32), "-123456"},
        TextCase{"UInt32", scalar<UA_UInt32>(4294967295u, UA_TYPES_UINT32), "4294967295"},
        TextCase{"Int64Min", scalar<UA_Int64>(std::numeric_limits<int64_t>::min(), UA_TYPES_INT64),
                 "-9223372036854775808"},
        TextCase{"UInt64Max", scalar<UA_UInt64>(std::numeric_limits<uint64_t>::max(), UA_TYPES_UINT64),
                 "18446744073709551615"},
        TextCase{"FloatWidened", scalar<UA_Float>(0.1f, UA_TYPES_FLOAT), "0.100000"},
        TextCase{"FloatHalf", scalar<UA_Float>(21.5f, UA_TYPES_FLOAT), "21.500000"},
        TextCase{"DoubleNegative", scalar<UA_Double>(-2.5, UA_TYPES_DOUBLE), "-2.500000"},
        TextCase{"DoubleRounded", scalar<UA_Double>(0.0000005001, UA_TYPES_DOUBLE), "0.000001"},
        TextCase{"DoubleLarge", scalar<UA_Double>(1e20, UA_TYPES_DOUBLE), "100000000000000000000.000000"},
        // 2^1000 is exact in a double and runs to 302 digits.
        TextCase{"DoubleHuge", scalar<UA_Double>(std::ldexp(1.0, 1000), UA_TYPES_DOUBLE),
                 "107150860718626732094842504906000181056140481170553360744375038837035105112493612249319837"
                 "881569585812759467291755314682518714528569231404359845775746985748039345677748242309854210"
                 "746050623711418779541821530464749835819412673987675591655439460770629145711964776865421676"
                 "60429831652624386837205668069376.000000"},
        TextCase{"StringBytes", string_of("a \"b\"\n\xff"), "a \"b\"\n\xff"},
        TextCase{"StringWithNul", string_of(std::string("ab\0c", 4)), std::string("ab\0c", 4)},
        TextCase{"StringEmpty", string_of(""), ""},
        TextCase{"DateTimeNoLeadingZeros", date(2024, 3, 5, 7, 4, 9, 12), "5.3.2024 7:4:9.12"},
        TextCase{"DateTimeEndOfCentury", date(1999, 12, 31, 23, 59, 59, 999), "31.12.1999 23:59:59.999"},
        TextCase{"DateTimeMidnight", date(2000, 1, 1, 0, 0, 0, 5), "1.1.2000 0:0:0.5"},
        TextCase{"Empty", [](UA_Variant&) {}, ""},
        TextCase{"Int32Array",
                 [](UA_Variant& v) { UA_Variant_setArrayCopy(&v, kInts, 3, &UA_TYPES[UA_TYPES_INT32]); }, ""},
        TextCase{"EmptyArray",
                 [](UA_Variant& v) { UA_Variant_setArrayCopy(&v, kInts, 0, &UA_TYPES[UA_TYPES_INT32]); }, ""},
        TextCase{"Guid", scalar<UA_Guid>(UA_Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, UA_TYPES_GUID), ""},
        TextCase{"StatusCode", scalar<UA_StatusCode>(UA_STATUSCODE_BADTIMEOUT, UA_TYPES_STATUSCODE), ""},
        TextCase{"LocalizedText",
                 [](UA_Variant& v) {
                     UA_LocalizedText t = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>("hi"));
                     UA_Variant_setScalarCopy(&v, &t, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
                 },
                 ""}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.label; });

// Float and Double texts must be exactly what "%f" writes, for every value: random bit
// patterns (NaNs, infinities, denormals and huge values included), floats widened, and
// values whose seventh decimal is an exact tie, where rounding to even matters.
TEST(ValueTextFixed, MatchesPrintfForAnyDouble) {
    // The seed is fixed, so a failure comes back with the same values on the next run.
    std::mt19937_64 rng(20261216);
    // The longest "%f" text of a double has a sign, 309 digits, a point and 6 decimals, 317
    // characters in all.
    char expected[512];
    auto check = [&](double x, int type) {
        UaVariant v;
        if (type == UA_TYPES_FLOAT) {
            // The value is narrowed first and the narrowed one is printed, as the variant holds
            // the float and not x.
            const float f = static_cast<float>(x);
            UA_Variant_setScalarCopy(v.get(), &f, &UA_TYPES[UA_TYPES_FLOAT]);
            std::snprintf(expected, sizeof(expected), "%f", static_cast<double>(f));
        } else {
            UA_Variant_setScalarCopy(v.get(), &x, &UA_TYPES[UA_TYPES_DOUBLE]);
            std::snprintf(expected, sizeof(expected), "%f", x);
        }
        // ASSERT_EQ leaves just this lambda, so the loops go on with the next value. std::hexfloat
        // shows x without rounding.
        ASSERT_EQ(variant_to_string(*v), expected) << std::hexfloat << x;
    };
    for (int i = 0; i < 20000; ++i) {
        const uint64_t bits = rng();
        double x;
        // Copies the bits unchanged; converting the integer would give large whole numbers and
        // never a NaN or a denormal.
        std::memcpy(&x, &bits, sizeof(x));
        check(x, UA_TYPES_DOUBLE);
        check(x, UA_TYPES_FLOAT);
        // Multiples of 2^-20 have ties at the seventh decimal.
        check(std::ldexp(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000), -20), UA_TYPES_DOUBLE);
        check(static_cast<double>(rng() % 100000000) / 1e3, UA_TYPES_DOUBLE);
    }
    // 0.0078125 is exactly 2^-7, a tie at the seventh decimal that goes to the even digit:
    // "0.007812". Negative zero must keep its sign.
    for (double x : {0.0078125, 2.5e-6, -0.0, 1e300, 5e-324}) check(x, UA_TYPES_DOUBLE);
}

}  // namespace
}  // namespace tarn
