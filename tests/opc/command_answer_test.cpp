// Answers to commands: their JSON, where a command asks for one, and the writer that sends
// exactly one per command that asked (against the simulation server).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "opc/command_answer.h"
#include "opc/payload_format.h"
#include "opc_fixture.h"
#include "support/log_capture.h"

namespace tarn::test {
namespace {

using nlohmann::json;

// 2026-12-18 05:00:00.250 UTC
const UA_DateTime at = UA_DateTime_fromUnixTime(1797570000) + 250 * UA_DATETIME_MSEC;

// Bodies are compared as text, so key order and spacing count, and the fixed time makes ts
// predictable. With property true the correlation is raw bytes: it is quoted into the body when it
// is UTF-8 and also returned in the message's correlation. With property false it is already JSON
// text and goes in as it stands, so 42 stays a number.
TEST(AnswerMessage, CarriesStatusTimeCorrelationAndReason) {
    struct Case {
        const char* label;
        ReplyAddress to;
        const char* status;
        const char* reason;
        const char* body;
    };
    const Case cases[] = {
        {"mqtt5 text correlation", {"r/1", "abc", true}, "Good", "",
         R"({"status": "Good", "ts": "2026-12-18T05:00:00.250Z", "correlation": "abc"})"},
        // Bytes that are not UTF-8 go back as the property only.
        {"mqtt5 binary correlation", {"r/1", std::string("\xff\x00\x01", 3), true}, "BadTypeMismatch", "",
         R"({"status": "BadTypeMismatch", "ts": "2026-12-18T05:00:00.250Z"})"},
        {"mqtt5 without correlation", {"r/1", "", true}, "expired", "",
         R"({"status": "expired", "ts": "2026-12-18T05:00:00.250Z"})"},
        // A json command's correlation is echoed as the JSON value it was.
        {"json number correlation", {"r/2", "42", false}, "read_only", "",
         R"({"status": "read_only", "ts": "2026-12-18T05:00:00.250Z", "correlation": 42})"},
        {"json object correlation", {"r/2", R"({"id":7})", false}, "unknown_topic", "",
         R"({"status": "unknown_topic", "ts": "2026-12-18T05:00:00.250Z", "correlation": {"id":7}})"},
        {"refused with reason", {"r/3", R"("c")", false}, "refused", "cannot write \"x\"",
         R"({"status": "refused", "ts": "2026-12-18T05:00:00.250Z", "correlation": "c", "reason": "cannot write \"x\""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const msg m = answer_message(c.to, c.status, c.reason, at);
        EXPECT_EQ(m.topic, c.to.topic);
        EXPECT_EQ(m.value, c.body);
        EXPECT_TRUE(json::accept(m.value));
        EXPECT_EQ(m.qos, 1);
        EXPECT_FALSE(m.retain);
        EXPECT_TRUE(m.answer);
        // Bytes left out of the body still reach the asker this way; for a json command the field
        // stays empty, as the body alone carries the value.
        EXPECT_EQ(m.correlation, c.to.property ? c.to.correlation : std::string());
    }
}

// The second member is the expected complaint; an empty one means that the topic will do. The NUL
// case gives its length of 8 because a string built from the literal alone would end at rep. The
// last topic is one byte over the 65535 that MQTT's two-byte length allows.
TEST(ReplyTopic, OnlyAPlainTopicTakesAnAnswer) {
    const std::pair<std::string, std::string> cases[] = {
        {"replies/one", ""},
        {"a/b/c/d/e", ""},
        {"", "is empty"},
        {"replies/+", "holds a wildcard or a NUL byte"},
        {"replies/#", "holds a wildcard or a NUL byte"},
        {std::string("rep\0lies", 8), "holds a wildcard or a NUL byte"},
        {std::string(65536, 'r'), "is longer than 65535 bytes"},
    };
    for (const auto& [topic, problem] : cases) EXPECT_EQ(reply_topic_problem(topic), problem) << topic.substr(0, 20);
}

// A reply address needs a string in reply_to; with a number there, or with a correlation alone,
// both fields stay empty. The correlation is kept as compact JSON text, so "x" keeps its quotes
// and [1, 2] becomes [1,2].
TEST(ReplyAddress, AJsonCommandNamesItsReplyTopicTheTextFormatNone) {
    struct Case {
        const char* payload;
        const char* topic;        // of the json format
        const char* correlation;  // as JSON text
    };
    const Case cases[] = {
        {R"({"value": 1, "reply_to": "r/a", "correlation": "x"})", "r/a", R"("x")"},
        {R"({"value": 1, "reply_to": "r/a"})", "r/a", ""},
        {R"({"value": 1, "reply_to": "r/a", "correlation": [1, 2]})", "r/a", "[1,2]"},
        {R"({"value": 1, "correlation": "x"})", "", ""},
        {R"({"value": 1, "reply_to": 5})", "", ""},
        {R"({"value": 1, "reply_to": "r/a")", "", ""},  // not JSON
        {"17", "", ""},
        {"", "", ""},
    };
    const auto json_format = make_json_format();
    const auto text_format = make_text_format();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        ReplyAddress from_json;
        json_format->reply_address(c.payload, from_json);
        EXPECT_EQ(from_json.topic, c.topic);
        EXPECT_EQ(from_json.correlation, c.correlation);
        EXPECT_FALSE(from_json.property);
        // The same payload goes through the text format, and even one that names reply_to must
        // leave the address unasked.
        ReplyAddress from_text;
        text_format->reply_address(c.payload, from_text);
        EXPECT_FALSE(from_text.asked());
    }
}

class AnsweringWriter : public OpcClientTest {};

// The writer answers each command that asked once, on its reply topic, and none that did
// not ask; an answer is never sent to a topic of the port itself.
TEST_F(AnsweringWriter, AnswersOnlyWhatAskedAndNeverOnItsOwnTopics) {
    start_sim();
    build_and_connect({{"v", "INT32", "Int32"}, {"ro", "INT32", "Int16", true}});
    SyncQueue<msg> commands(100, false);
    SyncQueue<msg> answers(100, false);
    CommandWriter answering(*client, &answers);
    // The correlation is built from the value, so each answer can be traced to its command: the
    // one for five carries k-five.
    const auto command = [&](const std::string& topic, const std::string& value, const std::string& reply) {
        msg m{topic, value};
        m.reply_to = reply;
        m.correlation = "k-" + value;
        commands.push(std::move(m));
    };
    // Eight commands, four answers: 2 does not ask, 6 and 7 name topics of the port itself, and 8
    // names a wildcard.
    command("/devices/sim_2/controls/v/on", "1", "replies/v");
    command("/devices/sim_2/controls/v/on", "2", "");
    command("/devices/sim_2/controls/ro/on", "3", "replies/ro");
    command("/devices/sim_2/controls/none/on", "4", "replies/none");
    command("/devices/sim_2/controls/v/on", "five", "replies/five");
    // The port's own value and command topics.
    command("/devices/sim_2/controls/v/on", "6", "/devices/sim_2/controls/ro");
    command("/devices/sim_2/controls/v/on", "7", "/devices/sim_2/controls/ro/on");
    command("/devices/sim_2/controls/v/on", "8", "replies/#");

    LogCapture log;
    answering.process_queue(commands);
    EXPECT_TRUE(commands.empty());
    std::deque<msg> got;
    answers.take_all(got);
    // Answers come in the order of the commands, hence the comparison by index.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"replies/v", "Good"}, {"replies/ro", "read_only"}, {"replies/none", "unknown_topic"},
        {"replies/five", "refused"}};
    ASSERT_EQ(got.size(), expected.size()) << log.dump();
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(got[i].topic, expected[i].first);
        const json body = json::parse(got[i].value);
        EXPECT_EQ(body.value("status", ""), expected[i].second);
        // The correlation must stand in the body and in the message field alike.
        EXPECT_EQ(got[i].correlation, body.value("correlation", ""));
    }
    // The reason is the line that refused the value.
    const json refused = json::parse(got[3].value);
    EXPECT_TRUE(log.has_containing(refused.value("reason", "<none>"))) << refused;
    EXPECT_EQ(log.count_containing("is a topic of this port; no answer is sent"), 2u) << log.dump();
    EXPECT_TRUE(log.has_containing("reply topic replies/# holds a wildcard or a NUL byte; no answer is sent"));
    // Every command was handled as without answers: the last write wins.
    EXPECT_EQ(probe.read_scalar<int32_t>(2, "Int32"), std::optional<int32_t>(8));
}

}  // namespace
}  // namespace tarn::test
