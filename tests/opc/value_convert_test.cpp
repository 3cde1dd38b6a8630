/*
 * Turns command texts into typed OPC UA values and checks what arrives, in a variant through
 * text_to_scalar and in bare memory through text_to_element. Tables supply a value_type and a
 * text; the result is read back by its type pointer, by variant_to_string or from the raw bytes.
 * Failure takes three forms: false for a value_type that is not written, std::invalid_argument for
 * text that cannot be read, and std::out_of_range for a number the type cannot hold. The tests
 * share no values, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "opc/ua_handles.h"
#include "opc/value_convert.h"
#include "opc/value_text.h"

namespace tarn {
namespace {

// refused_type stands for a return of false without an exception; bad_text and out_of_range stand
// for std::invalid_argument and std::out_of_range.
enum class Outcome { written, refused_type, bad_text, out_of_range };

struct ScalarCase {
    std::string value_type;
    std::string text;
    Outcome outcome;
    // An index into UA_TYPES. It is -1 in failing rows, where the test must not use it as an
    // index.
    int ua_type;           // type written
    // Often not the command text itself: BOOL "0" comes back as "false", FLOAT "1.5e3" as
    // "1500.000000".
    std::string written;   // its text, as the service would publish it back
    std::string message;   // the conversion named by a failure
};

// PrintToString escapes the text, so a NUL or a non-printing byte stays visible in a failure
// report. gtest finds this overload through the namespace of ScalarCase.
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.value_type << " " << ::testing::PrintToString(c.text); }

// The braces fill ScalarCase by position, so a change in the order of its fields must be repeated
// here and in fails().
ScalarCase ok(const std::string& vt, const std::string& text, int type, const std::string& written) {
    return {vt, text, Outcome::written, type, written, ""};
}
ScalarCase fails(const std::string& vt, const std::string& text, Outcome o, const std::string& message) {
    return {vt, text, o, -1, "", message};
}

// The conversion fails with E, whose message names the conversion.
template <typename E>
void expect_thrown(const ScalarCase& c) {
    // A fresh variant has a null type, which lets the last check tell whether the failed
    // conversion stored anything.
    UaVariant v;
    try {
        text_to_scalar(c.value_type, c.text, *v.get());
        // ADD_FAILURE records the failure and goes on, so the check after the try block still
        // runs. An exception of another type than E is not caught here and fails the test by
        // leaving it; the two types used are siblings, so neither passes for the other.
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(v->type, nullptr);
}

class ScalarConversion : public ::testing::TestWithParam<ScalarCase> {};

// Each row is run against a new variant. Where the outcome is a written value or a refused type,
// scalar_write_type is asked as well, because its answer must agree with what text_to_scalar does.
TEST_P(ScalarConversion, TextToTypedValue) {
    const ScalarCase& c = GetParam();
    UaVariant v;
    switch (c.outcome) {
        case Outcome::written:
            ASSERT_TRUE(text_to_scalar(c.value_type, c.text, *v.get()));
            ASSERT_TRUE(UA_Variant_isScalar(v.get()));
            // Types are compared by address: a variant points at the descriptor in UA_TYPES, so
            // the same table entry means the same type.
            EXPECT_EQ(v->type, &UA_TYPES[c.ua_type]);
            EXPECT_EQ(scalar_write_type(c.value_type), &UA_TYPES[c.ua_type]);
            EXPECT_EQ(variant_to_string(*v), c.written);
            break;
        case Outcome::refused_type:
            EXPECT_FALSE(text_to_scalar(c.value_type, c.text, *v.get()));
            EXPECT_EQ(scalar_write_type(c.value_type), nullptr);
            EXPECT_EQ(v->type, nullptr);
            break;
        case Outcome::bad_text:
            expect_thrown<std::invalid_argument>(c);
            break;
        case Outcome::out_of_range:
            expect_thrown<std::out_of_range>(c);
            break;
    }
}

// For BOOL just "0" and "false" give false; "FALSE" and " 0" count as true, while empty text and a
// NUL byte are refused. INT8 "300" would fit an int but not the type, and fails with the same
// "stoi" as "3000000000", which fits neither. A minus sign puts unsigned types out of range even
// in " -0". Texts holding a NUL are built with an explicit length, since a plain literal would end
// at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, ScalarConversion,
    ::testing::Values(
        ok("BOOL", "0", UA_TYPES_BOOLEAN, "false"),
        // Published booleans come back as true/false: false must stay false.
        ok("BOOL", "false", UA_TYPES_BOOLEAN, "false"),
        ok("BOOL", "true", UA_TYPES_BOOLEAN, "true"), ok("BOOL", "1", UA_TYPES_BOOLEAN, "true"),
        // An empty message clears a retained topic; it must never switch anything on.
        fails("BOOL", "", Outcome::bad_text, "empty text"), ok("BOOL", "FALSE", UA_TYPES_BOOLEAN, "true"),
        ok("BOOL", " 0", UA_TYPES_BOOLEAN, "true"),
        ok("INT8", "-128", UA_TYPES_SBYTE, "-128"), ok("INT8", "127", UA_TYPES_SBYTE, "127"),
        fails("INT8", "12abc", Outcome::bad_text, "stoi"), ok("INT8", "  +5", UA_TYPES_SBYTE, "5"),
        fails("INT8", "300", Outcome::out_of_range, "stoi"),
        fails("INT8", "-129", Outcome::out_of_range, "stoi"),
        fails("INT8", "3000000000", Outcome::out_of_range, "stoi"),
        fails("INT8", "abc", Outcome::bad_text, "stoi"), fails("INT8", "", Outcome::bad_text, "stoi"),
        ok("INT16", "-32768", UA_TYPES_INT16, "-32768"), fails("INT16", "32768", Outcome::out_of_range, "stoi"),
        ok("INT32", "-2147483648", UA_TYPES_INT32, "-2147483648"),
        fails("INT32", "4294967297", Outcome::out_of_range, "stol"),
        fails("INT32", "x1", Outcome::bad_text, "stol"),
        ok("INT64", "5000000000", UA_TYPES_INT64, "5000000000"),
        ok("INT64", "-9223372036854775808", UA_TYPES_INT64, "-9223372036854775808"),
        fails("INT64", "9223372036854775808", Outcome::out_of_range, "stoll"),
        ok("UINT8", "255", UA_TYPES_BYTE, "255"), fails("UINT8", "256", Outcome::out_of_range, "stoul"),
        fails("UINT8", "-1", Outcome::out_of_range, "stoul"),
        ok("UINT16", "65535", UA_TYPES_UINT16, "65535"),
        fails("UINT16", "-1", Outcome::out_of_range, "stoul"),
        fails("UINT16", " -0", Outcome::out_of_range, "stoul"),
        fails("UINT16", "-", Outcome::bad_text, "stoul"),
        ok("UINT32", "4294967295", UA_TYPES_UINT32, "4294967295"),
        fails("UINT32", "4294967296", Outcome::out_of_range, "stoul"),
        ok("UINT64", "18446744073709551615", UA_TYPES_UINT64, "18446744073709551615"),
        fails("UINT64", "18446744073709551616", Outcome::out_of_range, "stoull"),
        fails("UINT64", "-1", Outcome::out_of_range, "stoull"),
        ok("FLOAT", "1.5e3", UA_TYPES_FLOAT, "1500.000000"), ok("FLOAT", "0.1", UA_TYPES_FLOAT, "0.100000"),
        fails("FLOAT", "1e39", Outcome::out_of_range, "stof"), fails("FLOAT", "pi", Outcome::bad_text, "stof"),
        ok("DOUBLE", "-2.5", UA_TYPES_DOUBLE, "-2.500000"), fails("DOUBLE", ".", Outcome::bad_text, "stod"),
        ok("STRING", "", UA_TYPES_STRING, ""), ok("STRING", "a b/on", UA_TYPES_STRING, "a b/on"),
        // The whole payload, bytes after a NUL and bytes that are not UTF-8 included.
        ok("STRING", std::string("ab\0cd", 5), UA_TYPES_STRING, std::string("ab\0cd", 5)),
        ok("STRING", std::string("\0", 1), UA_TYPES_STRING, std::string("\0", 1)),
        ok("STRING", "\xff\xfe", UA_TYPES_STRING, "\xff\xfe"),
        // "0" followed by a NUL byte must not switch anything on.
        fails("BOOL", std::string("0\0x", 3), Outcome::bad_text, "NUL byte in the text"),
        fails("BOOL", std::string("1\0", 2), Outcome::bad_text, "NUL byte in the text"),
        fails("INT32", std::string("5\0" "9", 3), Outcome::bad_text, "stol"),
        fails("bool", "1", Outcome::refused_type, ""), fails("Int32", "1", Outcome::refused_type, ""),
        fails("", "1", Outcome::refused_type, ""), fails("BYTE", "1", Outcome::refused_type, "")));

// An integer command is the whole text: a number of the channel's type, with a sign and
// blanks around it; "5.0" is 5, but a fraction, a hexadecimal or a trailing word is not a
// number of the channel. The same for scalars and array elements.
TEST(IntegerText, TheWholeTextMustBeANumberInRange) {
    const struct {
        const char* text;
        bool written;
        int64_t value;  // when written
    } texts[] = {
        {"5", true, 5},       {" 5 ", true, 5},    {"+5", true, 5},    {"-5", true, -5},  {"5.0", true, 5},
        {"5.", true, 5},      {"5.000", true, 5},  {"\t7\n", true, 7}, {"0x10", false, 0}, {"5.7", false, 0},
        {"5.01", false, 0},   {"12abc", false, 0}, {"1e3", false, 0},  {"5 5", false, 0}, {"", false, 0},
        {" ", false, 0},      {".5", false, 0},    {"--5", false, 0},
    };
    // A lower bound is enough here: the largest value in the texts is 7, which fits all eight
    // types.
    const struct {
        const char* value_type;
        int64_t lo;
    } types[] = {{"INT8", -128}, {"INT16", -32768}, {"INT32", INT32_MIN}, {"INT64", INT64_MIN},
                 {"UINT8", 0},   {"UINT16", 0},     {"UINT32", 0},       {"UINT64", 0}};
    for (const auto& type : types) {
        for (const auto& t : texts) {
            SCOPED_TRACE(std::string(type.value_type) + " " + ::testing::PrintToString(std::string(t.text)));
            // For "-5" this is true with INT8 (-5 >= -128) and false with UINT8 (-5 < 0), so the
            // same text must be written for one and refused for the other.
            const bool in_range = t.value >= type.lo;
            UaVariant v;
            // Eight bytes, aligned to eight, hold an element of the widest integer type in the
            // table.
            alignas(8) unsigned char element[8] = {0};
            if (t.written && in_range) {
                ASSERT_TRUE(text_to_scalar(type.value_type, t.text, *v.get()));
                EXPECT_EQ(variant_to_string(*v), std::to_string(t.value));
                ASSERT_TRUE(text_to_element(type.value_type, t.text, element));
            } else {
                // The kind of exception is left open because both kinds meet here: "12abc" is bad
                // text, while "-5" for UINT8 is out of range.
                EXPECT_ANY_THROW(text_to_scalar(type.value_type, t.text, *v.get()));
                EXPECT_EQ(v->type, nullptr);
                EXPECT_ANY_THROW(text_to_element(type.value_type, t.text, element));
            }
        }
    }
}

// A FLOAT or DOUBLE command is the whole text as well: one of the C library's decimal
// forms with blanks around it. The same for scalars and array elements.
TEST(FloatText, TheWholeTextMustBeANumber) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* title;
        // A std::string and not a char pointer, so that the rows with a NUL byte keep the bytes
        // from the NUL on.
        std::string text;
        bool written;
        double value;  // when written
    } texts[] = {
        {"integer", "5", true, 5},
        {"blanks around", " 5 ", true, 5},
        {"tab and line break around", "\t-2.5\n", true, -2.5},
        {"exponent", "1.5e3", true, 1500},
        {"leading point", ".5", true, 0.5},
        {"sign and trailing point", "+5.", true, 5},
        {"infinity", "inf", true, inf},
        {"negative infinity spelled out", "-Infinity", true, -inf},
        {"not a number", "nan", true, nan},
        {"trailing word", "12abc", false, 0},
        {"hexadecimal refused as for integers", "0x10", false, 0},
        {"hexadecimal with a sign and blanks refused", " -0X1p3", false, 0},
        {"line break and more", "5\nmore", false, 0},
        {"two numbers", "5 5", false, 0},
        {"NUL byte and more", std::string("5\0" "9", 3), false, 0},
        {"trailing NUL byte", std::string("5\0", 2), false, 0},
        {"exponent with a word", "1e3x", false, 0},
        {"empty", "", false, 0},
        {"blanks only", " ", false, 0},
        {"two signs", "--5", false, 0},
        {"a word", "pi", false, 0},
    };
    for (const char* value_type : {"FLOAT", "DOUBLE"}) {
        const bool single = std::string(value_type) == "FLOAT";
        for (const auto& t : texts) {
            SCOPED_TRACE(std::string(value_type) + " " + t.title);
            UaVariant v;
            alignas(8) unsigned char element[8] = {0};
            if (!t.written) {
                // No row of this table is a range error, so each refusal must be exactly
                // std::invalid_argument. Overflow has its own test below.
                EXPECT_THROW(text_to_scalar(value_type, t.text, *v.get()), std::invalid_argument);
                EXPECT_EQ(v->type, nullptr);
                EXPECT_THROW(text_to_element(value_type, t.text, element), std::invalid_argument);
                // The reads further down follow v->data, which a refused conversion leaves without
                // a value.
                continue;
            }
            ASSERT_TRUE(text_to_scalar(value_type, t.text, *v.get()));
            ASSERT_TRUE(text_to_element(value_type, t.text, element));
            // Widening a float to double is exact, and the finite values in the table (5, -2.5,
            // 1500, 0.5) are exact in a float too, so plain equality works for both types.
            const double got = single ? *static_cast<const float*>(v->data) : *static_cast<const double*>(v->data);
            double stored = 0;
            if (single) {
                float f = 0;
                // The element is raw bytes, so it is copied into a variable of the right type; a
                // FLOAT fills just the first four bytes.
                std::memcpy(&f, element, sizeof f);
                stored = f;
            } else {
                std::memcpy(&stored, element, sizeof stored);
            }
            // NaN is unequal to itself, so an equality check would fail even on the right result.
            if (std::isnan(t.value)) {
                EXPECT_TRUE(std::isnan(got));
                EXPECT_TRUE(std::isnan(stored));
            } else {
                EXPECT_EQ(got, t.value);
                EXPECT_EQ(stored, t.value);
            }
        }
    }
}

// Numbers below the normal range are written as the type's nearest value (the C library
// flags them as a range error, as it does numbers above it, which stay refused).
TEST(FloatText, SubnormalsAreWrittenAndOverflowsRefused) {
    const struct {
        const char* value_type;
        const char* text;
        // The marker -1 relies on the C library's FP_ constants not being negative.
        int fp_class;  // of the value written; -1: refused as out of range
        // FLOAT rows take the expected value from the float nearest to the text, then widen it.
        // The double nearest to 1e-40 is a different number and would not compare equal.
        double value;
    } cases[] = {
        {"FLOAT", "1e-40", FP_SUBNORMAL, static_cast<double>(std::strtof("1e-40", nullptr))},
        {"FLOAT", "-1.4e-45", FP_SUBNORMAL, static_cast<double>(-std::numeric_limits<float>::denorm_min())},
        {"FLOAT", "1e-50", FP_ZERO, 0.0},
        {"FLOAT", "1e39", -1, 0},
        {"FLOAT", "-1e39", -1, 0},
        {"DOUBLE", "4.9e-324", FP_SUBNORMAL, std::numeric_limits<double>::denorm_min()},
        {"DOUBLE", "2.2e-310", FP_SUBNORMAL, std::strtod("2.2e-310", nullptr)},
        {"DOUBLE", "1e-400", FP_ZERO, 0.0},
        {"DOUBLE", "1e309", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value_type) + " " + c.text);
        UaVariant v;
        // Too large is refused, too small is not: "1e39" exceeds the float range and throws,
        // whereas "1e-50" lies far below the smallest float subnormal, about 1.4e-45, and is
        // written as zero.
        if (c.fp_class < 0) {
            EXPECT_THROW(text_to_scalar(c.value_type, c.text, *v.get()), std::out_of_range);
            continue;
        }
        ASSERT_TRUE(text_to_scalar(c.value_type, c.text, *v.get()));
        const double got = std::string(c.value_type) == "FLOAT" ? *static_cast<const float*>(v->data)
                                                                : *static_cast<const double*>(v->data);
        EXPECT_EQ(got, c.value);
        // The class has to be taken from the float itself. 1e-40 is subnormal as a float but
        // normal once widened to double, whose normal range reaches down to about 2.2e-308.
        if (std::string(c.value_type) == "FLOAT") {
            EXPECT_EQ(std::fpclassify(*static_cast<const float*>(v->data)), c.fp_class);
        } else {
            EXPECT_EQ(std::fpclassify(got), c.fp_class);
        }
    }
}

TEST(StringCommand, KeepsTheWholeTextWithItsLength) {
    // Four bytes: a NUL in second place and a last byte that is not valid UTF-8. Code that stopped
    // at the NUL would store a length of 1.
    const std::string text("a\0b\xff", 4);
    UaVariant v;
    ASSERT_TRUE(text_to_scalar("STRING", text, *v.get()));
    const auto& written = *static_cast<const UA_String*>(v->data);
    ASSERT_EQ(written.length, text.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(written.data), written.length), text);
}

// The variant is reused without clearing it, so text_to_scalar itself has to replace the string,
// type included. The string owns memory, which would leak if the second call just overwrote it.
TEST(ScalarConversion, ReplacesEarlierContent) {
    UaVariant v;
    ASSERT_TRUE(text_to_scalar("STRING", "first", *v.get()));
    ASSERT_TRUE(text_to_scalar("INT16", "7", *v.get()));
    EXPECT_EQ(variant_to_string(*v), "7");
}

struct ElementCase {
    std::string value_type;
    int ua_type;  // -1: elements of this value_type are not written
};

void PrintTo(const ElementCase& c, std::ostream* os) { *os << c.value_type; }

class ElementTypes : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ElementTypes, ElementTypeMatchesTheScalarOne) {
    const ElementCase& c = GetParam();
    // Sixteen zero bytes are more than any element here needs, so writing too far shows up. For
    // INT16 the bytes 2 to 15 must still be zero after the conversion.
    unsigned char slot[16] = {0};
    // For these types both functions must refuse: no type is offered and the conversion returns
    // false instead of throwing.
    if (c.ua_type < 0) {
        EXPECT_EQ(element_write_type(c.value_type), nullptr);
        EXPECT_FALSE(text_to_element(c.value_type, "1", slot));
        return;
    }
    const UA_DataType* type = element_write_type(c.value_type);
    ASSERT_EQ(type, &UA_TYPES[c.ua_type]);
    ASSERT_TRUE(text_to_element(c.value_type, "1", slot));
    // Exactly the element's bytes are written.
    for (size_t i = type->memSize; i < sizeof(slot); ++i) EXPECT_EQ(slot[i], 0) << i;
}

// STRING is written as a scalar but not as an element, and "int32" is refused because the names
// are matched with their case.
INSTANTIATE_TEST_SUITE_P(
    Table, ElementTypes,
    ::testing::Values(ElementCase{"BOOL", UA_TYPES_BOOLEAN}, ElementCase{"INT8", UA_TYPES_SBYTE},
                      ElementCase{"INT16", UA_TYPES_INT16}, ElementCase{"INT32", UA_TYPES_INT32},
                      ElementCase{"INT64", UA_TYPES_INT64}, ElementCase{"UINT8", UA_TYPES_BYTE},
                      ElementCase{"UINT16", UA_TYPES_UINT16}, ElementCase{"UINT32", UA_TYPES_UINT32},
                      ElementCase{"UINT64", UA_TYPES_UINT64}, ElementCase{"FLOAT", UA_TYPES_FLOAT},
                      ElementCase{"DOUBLE", UA_TYPES_DOUBLE}, ElementCase{"STRING", -1},
                      ElementCase{"int32", -1}));

// 5000000000 does not fit in 32 bits; cut to them it would arrive as 705032704.
TEST(ElementConversion, Int64TakesTheFullRange) {
    UA_Int64 element = 0;
    ASSERT_TRUE(text_to_element("INT64", "5000000000", &element));
    EXPECT_EQ(element, 5000000000LL);
}

// The message of the range error converting `text` for an element of `value_type`.
std::string element_range_error(const std::string& value_type, const std::string& text) {
    alignas(8) unsigned char slot[8] = {0};
    try {
        text_to_element(value_type, text, slot);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "no error";
}

// The names differ from the scalar ones in places: an INT32 element reports "stoi" where the
// scalar reports "stol", and a UINT64 element "stoul" where the scalar reports "stoull".
TEST(ElementConversion, NamesTheElementConversions) {
    EXPECT_EQ(element_range_error("INT32", "4294967297"), "stoi");
    EXPECT_EQ(element_range_error("INT8", "200"), "stoi");
    EXPECT_EQ(element_range_error("UINT64", "-5"), "stoul");
    EXPECT_EQ(element_range_error("INT64", "9223372036854775808"), "stoll");
}

TEST(ElementConversion, FailedConversionLeavesTheElement) {
    UA_Int16 element = 1234;
    // 70000 is a readable number above the INT16 limit of 32767, and "none" is no number, so both
    // kinds of failure are tried on the same element before it is compared with its starting
    // value.
    EXPECT_THROW(text_to_element("INT16", "70000", &element), std::out_of_range);
    EXPECT_THROW(text_to_element("INT16", "none", &element), std::invalid_argument);
    EXPECT_EQ(element, 1234);
    // Starts as true, so the check passes only if the conversion really stores false.
    UA_Boolean flag = true;
    ASSERT_TRUE(text_to_element("BOOL", "false", &flag));
    EXPECT_FALSE(flag);
}

}  // namespace
}  // namespace tarn
