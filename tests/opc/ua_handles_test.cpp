// The owners of open62541 values and of the client configuration: what each holds after
// construction, hand-over and clearing, so that every value is freed exactly once (the
// sanitizer build's leak checker sees any value one of them forgets).
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <open62541/plugin/log_stdout.h>

#include "opc/client_config.h"
#include "opc/ua_handles.h"
#include "opc/ua_log.h"

namespace tarn {
namespace {

std::string text_of(const UA_String& s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

TEST(UaOwned, StartsEmptyTakesOverAndHandsOn) {
    UaString empty;
    EXPECT_EQ(empty->length, 0u);
    EXPECT_EQ(empty->data, nullptr);

    UaString taken(UA_String_fromChars("first"));
    EXPECT_EQ(text_of(*taken), "first");
    taken.reset(UA_String_fromChars("second"));  // "first" is freed here
    EXPECT_EQ(text_of(*taken), "second");

    UaString moved(std::move(taken));
    EXPECT_EQ(text_of(*moved), "second");
    EXPECT_EQ(taken->data, nullptr) << "a moved-from owner would free the value a second time";

    UaString assigned;
    assigned = std::move(moved);
    EXPECT_EQ(text_of(*assigned), "second");
    EXPECT_EQ(moved->data, nullptr);

    UA_String released = assigned.release();
    EXPECT_EQ(assigned->data, nullptr) << "a released value would be freed by its owner too";
    EXPECT_EQ(text_of(released), "second");
    UA_String_clear(&released);

    UaVariant value;
    const UA_Int32 number = 7;
    ASSERT_EQ(UA_Variant_setScalarCopy(value.get(), &number, &UA_TYPES[UA_TYPES_INT32]), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(UA_Variant_hasScalarType(value.get(), &UA_TYPES[UA_TYPES_INT32]));
    value.clear();
    EXPECT_TRUE(UA_Variant_isEmpty(value.get()));
}

TEST(UaVector, ResetFreesAndHoldsEmptyElements) {
    UaDataValues values;
    EXPECT_TRUE(values.empty());
    values.reset(3);
    ASSERT_EQ(values.size(), 3u);
    for (const UA_DataValue& v : values) {
        EXPECT_FALSE(v.hasValue);
        EXPECT_FALSE(v.hasStatus);
    }
    const UA_String text = UA_STRING_STATIC("held");
    ASSERT_EQ(UA_Variant_setScalarCopy(&values[1].value, &text, &UA_TYPES[UA_TYPES_STRING]), UA_STATUSCODE_GOOD);
    values[1].hasValue = true;

    UaDataValues moved(std::move(values));
    EXPECT_TRUE(values.empty()) << "a moved-from list would free the elements a second time";
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_TRUE(moved[1].hasValue);
    EXPECT_EQ(text_of(*static_cast<const UA_String*>(moved[1].value.data)), "held");

    UaDataValues assigned;
    assigned.reset(1);
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(assigned.size(), 3u);

    assigned.reset(2);  // the held string is freed here
    ASSERT_EQ(assigned.size(), 2u);
    EXPECT_FALSE(assigned[1].hasValue);
    assigned.clear();
    EXPECT_TRUE(assigned.empty());
}

TEST(UaClientConfig, DefaultsWithTheChosenLoggerReachTheClient) {
    {
        UaClientConfig config;
        EXPECT_EQ(config->logging, library_logger());
        EXPECT_GT(config->timeout, 0u) << "the library's defaults were not set";
        config->timeout = 1234;
        UaClientPtr client = config.make_client();
        ASSERT_TRUE(client);
        EXPECT_EQ(UA_Client_getConfig(client.get())->timeout, 1234u);
        EXPECT_EQ(UA_Client_getConfig(client.get())->logging, library_logger());
        EXPECT_FALSE(config.make_client()) << "a second client would share the first one's allocations";
    }
    {
        // A logger of the caller's own goes with the configuration, also when no client takes it.
        UA_Logger* own = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
        UaClientConfig config(own);
        EXPECT_EQ(config->logging, own);
    }
}

}  // namespace
}  // namespace tarn
