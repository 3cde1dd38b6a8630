// Server-defined structures: what a session learns of the simulation server's own types
// (usable ones, an enumeration without a definition found through its supertype, an unknown
// type with its reason), the JSON of values whose type is not known (null, BadNotSupported,
// one line per type), of the library's own structures, and the conversion of JSON into
// built-in values with the refusals that name what does not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include "opc/struct_types.h"
#include "opc/ua_handles.h"
#include "opc/value_json.h"
#include "support/log_capture.h"
#include "support/sim_server.h"

namespace tarn::test {
namespace {

using nlohmann::json;

// An ExtensionObject whose body the library left encoded, of encoding ns=2;i=<id>.
UA_ExtensionObject encoded_object(UA_UInt32 id, UA_ByteString& body) {
    UA_ExtensionObject object;
    UA_ExtensionObject_init(&object);
    object.encoding = UA_EXTENSIONOBJECT_ENCODED_BYTESTRING;
    object.content.encoded.typeId = UA_NODEID_NUMERIC(2, id);
    object.content.encoded.body = body;  // borrowed
    return object;
}

TEST(StructTypesJson, AValueOfAnUnknownTypeIsNullWithBadNotSupportedAndOneLinePerType) {
    LogCapture log;
    StructTypes types;
    UA_Byte bytes[4] = {1, 0, 0, 0};
    UA_ByteString body{4, bytes};
    const struct {
        UA_UInt32 encoding;
        size_t lines_after;  // error lines about undecodable encodings so far
    } cases[] = {{5001, 1}, {5001, 1}, {5002, 2}, {5001, 2}};
    for (const auto& c : cases) {
        UA_ExtensionObject object = encoded_object(c.encoding, body);
        UA_Variant value;
        UA_Variant_setScalar(&value, &object, &UA_TYPES[UA_TYPES_EXTENSIONOBJECT]);
        const json message = json::parse(json_message(&value, 0, UA_STATUSCODE_GOOD, &types));
        EXPECT_TRUE(message["value"].is_null());
        EXPECT_EQ(message["status"], "BadNotSupported");
        EXPECT_EQ(log.count_containing("cannot be decoded"), c.lines_after) << log.dump();
    }
    // A new session reports the types again.
    types.clear();
    UA_ExtensionObject object = encoded_object(5001, body);
    std::string out;
    EXPECT_FALSE(types.append_json(out, object));
    EXPECT_EQ(out, "");
    EXPECT_EQ(log.count_containing("cannot be decoded"), 3u);
}

TEST(StructTypesJson, StructuresTheLibraryKnowsAreObjectsOfTheirFields) {
    UA_Range range{1, 2.5};
    UA_EUInformation unit;
    UA_EUInformation_init(&unit);
    unit.namespaceUri = UA_STRING(const_cast<char*>("http://www.opcfoundation.org/UA/units/un/cefact"));
    unit.unitId = 5066068;
    unit.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>("m"));
    unit.description = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>("metre"));
    UA_Variant a;
    UA_Variant_setScalar(&a, &range, &UA_TYPES[UA_TYPES_RANGE]);
    UA_Variant b;
    UA_Variant_setScalar(&b, &unit, &UA_TYPES[UA_TYPES_EUINFORMATION]);
    const struct {
        const char* name;
        const UA_Variant* value;
        const char* expected;
    } cases[] = {
        // The field names of the standard's own definitions.
        {"range", &a, R"({"Low": 1, "High": 2.5})"},
        {"unit", &b, R"({"NamespaceUri": "http://www.opcfoundation.org/UA/units/un/cefact", "UnitId": 5066068, )"
                     R"("DisplayName": "m", "Description": "metre"})"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(append_json_value(out, *c.value)) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(StructTypesJson, JsonBecomesBuiltInValuesOrIsRefusedNamingWhatDoesNotFit) {
    StructTypes types;
    const struct {
        const char* name;
        int type;
        const char* value;
        const char* why;  // empty: converted, and written back as `value`
    } cases[] = {
        {"int32", UA_TYPES_INT32, "3", ""},
        {"whole float as int", UA_TYPES_INT32, "3.0", ""},
        {"fraction as int", UA_TYPES_INT32, "3.5", "value is not an integer in range"},
        {"byte too large", UA_TYPES_BYTE, "300", "value is not an integer in range"},
        {"negative unsigned", UA_TYPES_UINT32, "-1", "value is not an integer in range"},
        {"double", UA_TYPES_DOUBLE, "-2.25", ""},
        {"double from text", UA_TYPES_DOUBLE, "\"x\"", "value is not a number"},
        {"boolean", UA_TYPES_BOOLEAN, "true", ""},
        {"boolean from number", UA_TYPES_BOOLEAN, "1", "value is not a boolean"},
        {"string", UA_TYPES_STRING, "\"caf\\u00e9\"", ""},
        {"time", UA_TYPES_DATETIME, "\"2026-12-17T08:15:30.123Z\"", ""},
        {"time without zone", UA_TYPES_DATETIME, "\"2026-12-17T08:15:30\"", "value is not an ISO 8601 UTC time"},
        {"node id", UA_TYPES_NODEID, "\"i=85\"", "value is not a type not written from JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UaVariant out;
        std::string why;
        const bool ok = types.to_variant(UA_TYPES[c.type].typeId, json::parse(c.value), false, *out.get(), why);
        EXPECT_EQ(ok, *c.why == '\0') << why;
        if (!ok) {
            EXPECT_EQ(why, c.why);
            continue;
        }
        EXPECT_EQ(out->type, &UA_TYPES[c.type]);
        std::string back;
        ASSERT_TRUE(append_json_value(back, *out));
        EXPECT_EQ(json::parse(back), json::parse(c.value));
    }
}

// A session to uaferry-sim --structures.
class StructTypesSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.start({"--structures"}));
        client.reset(UA_Client_new());
        UA_ClientConfig_setDefault(UA_Client_getConfig(client.get()));
        ASSERT_EQ(UA_Client_connect(client.get(), sim.endpoint().c_str()), UA_STATUSCODE_GOOD);
    }
    SimServer sim;
    UaClientPtr client;
};

TEST_F(StructTypesSession, TheServersTypesAreLearnedOrRefusedWithTheirReason) {
    StructTypes types;
    const struct {
        const char* name;
        UA_UInt32 id;
        const char* problem;  // a part of it; empty: usable
    } cases[] = {
        {"nested structure", 3005, ""},
        {"optional fields", 3004, ""},
        {"union", 3003, ""},
        {"enumeration without a definition", 3001, ""},
        {"not a data type", 9999, "no DataTypeDefinition (BadNodeIdUnknown)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UA_NodeId id = UA_NODEID_NUMERIC(2, c.id);
        EXPECT_EQ(types.learn(client.get(), id), *c.problem == '\0');
        EXPECT_NE(types.problem(id).find(c.problem), std::string::npos) << types.problem(id);
    }
    // The nested types came with the outer one: Recipe, Point, Mode, Choice, Limits and the
    // node that is none.
    EXPECT_EQ(types.size(), 6u);

    // Channels: their data types read in one go.
    const std::vector<UA_NodeId> nodes = {UA_NODEID_STRING(2, const_cast<char*>("Struct.Point")),
                                          UA_NODEID_STRING(2, const_cast<char*>("No.Such.Node"))};
    const auto found = types.learn_nodes(client.get(), nodes);
    ASSERT_EQ(found.size(), 2u);
    const UA_NodeId point = UA_NODEID_NUMERIC(2, 3002);
    EXPECT_TRUE(UA_NodeId_equal(&found[0], &point));
    EXPECT_TRUE(UA_NodeId_isNull(&found[1]));
}

}  // namespace
}  // namespace tarn::test
