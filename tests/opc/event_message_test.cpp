// The JSON message of one event, from the fields the event filter selected: the fixed keys
// in their order, the keys of conditions only for conditions, the extra fields under their
// paths, null for what the server did not give.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open62541/types.h>

#include "config/event_config.h"
#include "opc/event_watch.h"

namespace tarn::test {
namespace {

// The selected fields of one event, each released with the set.
class EventFields {
public:
    explicit EventFields(size_t count) : fields(count) {
        for (auto& f : fields) UA_Variant_init(&f);
    }
    ~EventFields() {
        for (auto& f : fields) UA_Variant_clear(&f);
    }
    EventFields(const EventFields&) = delete;
    EventFields& operator=(const EventFields&) = delete;

    template <typename T>
    EventFields& set(size_t i, const T& value, int type) {
        UA_Variant_clear(&fields[i]);
        UA_Variant_setScalarCopy(&fields[i], &value, &UA_TYPES[type]);
        return *this;
    }
    EventFields& text(size_t i, const std::string& s, bool localized = false) {
        UA_String string{s.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()))};
        if (!localized) return set(i, string, UA_TYPES_STRING);
        UA_LocalizedText lt{UA_STRING_NULL, string};
        return set(i, lt, UA_TYPES_LOCALIZEDTEXT);
    }
    const UA_Variant* data() const { return fields.data(); }
    size_t size() const { return fields.size(); }

private:
    std::vector<UA_Variant> fields;
};

// 2026-12-18T07:24:41 UTC and `ms` milliseconds.
UA_DateTime event_instant(int ms) { return UA_DateTime_fromUnixTime(1797578681) + ms * UA_DATETIME_MSEC; }

EventSubscription with_fields(const std::vector<std::string>& paths) {
    EventSubscription config;
    config.name = "alarms";
    for (const auto& path : paths) {
        EventField field;
        std::string error;
        EXPECT_TRUE(parse_field_path(path, field, error)) << error;
        config.fields.push_back(field);
    }
    return config;
}

// The fixed fields of a plain event: Time, ReceiveTime, EventId, EventType, SourceName,
// SourceNode, Severity, Message.
void plain_event(EventFields& f) {
    const UA_Byte id[] = {1, 2, 3, 250};
    const UA_ByteString event_id{sizeof(id), const_cast<UA_Byte*>(id)};
    f.set(0, event_instant(120), UA_TYPES_DATETIME)
        .set(1, event_instant(121), UA_TYPES_DATETIME)
        .set(2, event_id, UA_TYPES_BYTESTRING)
        .set(3, UA_NODEID_STRING(1, const_cast<char*>("SimEventType")), UA_TYPES_NODEID)
        .text(4, "Pump1")
        .set(5, UA_NODEID_NUMERIC(0, 2253), UA_TYPES_NODEID)
        .set(6, UA_UInt16{400}, UA_TYPES_UINT16)
        .text(7, "hot", true);
}

const char* const plain_head =
    R"({"time": "2026-12-18T07:24:41.120Z", "receive_time": "2026-12-18T07:24:41.121Z", "event_id": "AQID+g==", )"
    R"("event_type": "ns=1;s=SimEventType", "source": "Pump1", "source_node": "i=2253", "severity": 400, )"
    R"("message": "hot")";

TEST(EventMessage, APlainEventHasNoConditionKeysAndItsExtraFieldsLast) {
    const EventSubscription config = with_fields({"1:Pressure", "Severity", "2:Tank/Level"});
    EventFields f(event_field_count(config));
    plain_event(f);
    f.set(15, 3.5, UA_TYPES_DOUBLE).set(16, UA_UInt16{400}, UA_TYPES_UINT16);  // the last one is not given
    EXPECT_EQ(event_message(config, f.data(), f.size()),
              std::string(plain_head) + R"(, "1:Pressure": 3.5, "Severity": 400, "2:Tank/Level": null})");
}

TEST(EventMessage, AConditionCarriesItsStateWithNullWhereTheServerGivesNothing) {
    const EventSubscription config = with_fields({});
    EventFields f(event_field_count(config));
    plain_event(f);
    f.set(8, UA_NODEID_NUMERIC(1, 1001), UA_TYPES_NODEID)
        .text(9, "LevelAlarm")
        .set(10, UA_Boolean{true}, UA_TYPES_BOOLEAN)
        .set(11, UA_Boolean{false}, UA_TYPES_BOOLEAN)  // ConfirmedState (12) not given
        .set(13, UA_Boolean{true}, UA_TYPES_BOOLEAN)
        .set(14, UA_NODEID_NULL, UA_TYPES_NODEID);  // the current state: no branch
    EXPECT_EQ(event_message(config, f.data(), f.size()),
              std::string(plain_head) +
                  R"(, "condition_id": "ns=1;i=1001", "condition": "LevelAlarm", "active": true, "acked": false, )"
                  R"("confirmed": null, "retain": true, "branch_id": null})");
}

TEST(EventMessage, EdgeCases) {
    const EventSubscription config = with_fields({"Extra"});
    struct Case {
        const char* title;
        size_t count;          // fields handed over
        const char* message;   // the message text (the bytes 0xff stand for a byte that is no UTF-8)
        const char* expected;  // the whole message, or "" for none
    };
    const Case cases[] = {
        {"nothing given: every fixed key null, no condition keys", 16, nullptr,
         R"({"time": null, "receive_time": null, "event_id": null, "event_type": null, "source": null, )"
         R"("source_node": null, "severity": null, "message": null, "Extra": null})"},
        {"a message that is not UTF-8 stays valid JSON", 16, "bad \xff byte",
         R"({"time": null, "receive_time": null, "event_id": null, "event_type": null, "source": null, )"
         R"("source_node": null, "severity": null, "message": "bad \u00ff byte", "Extra": null})"},
        {"fewer fields than selected: no message", 15, nullptr, ""},
        {"more fields than selected: no message", 17, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EventFields f(c.count);
        if (c.message != nullptr) f.text(7, c.message, true);
        EXPECT_EQ(event_message(config, f.data(), f.size()), c.expected);
    }
}

}  // namespace
}  // namespace tarn::test
