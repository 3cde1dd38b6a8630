// The "json" payload: every value with its time and status, the same from every read mode;
// a failing channel published once per status, every channel once when the session is
// lost; heartbeats in subscribe mode; commands as plain text or {"value": ...}; commands
// that waited too long for a lost session.
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/stats.h"
#include "opc_fixture.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The simulator is given this text and the tests compare "ts" with it character by character, so
// it has to stay in the published form, milliseconds and Z included. A date far in the past cannot
// be confused with the current time.
constexpr const char* kSourceTime = "2001-02-03T04:05:06.789Z";

// Messages are looked up by this full topic. The command tests append "/on" to the same string, so
// both directions use one name for a channel.
std::string topic(const std::string& name) { return "/devices/sim_2/controls/" + name; }

// A message parsed, after checking that it is one JSON object with exactly the keys value,
// ts and status, in this order and with the spacing of the published form.
json parsed(const std::string& text) {
    // rfind with start position 0 matches only at the beginning, so this is a prefix test. The raw
    // text is checked because key order and spacing are gone once the text is parsed.
    EXPECT_EQ(text.rfind("{\"value\": ", 0), 0u) << text;
    const auto ts = text.find(", \"ts\": \"");
    // The pattern begins with the quote that closes the time, so it also proves that nothing
    // stands between the time and the status.
    const auto status = text.find("\", \"status\": \"");
    EXPECT_NE(ts, std::string::npos) << text;
    EXPECT_NE(status, std::string::npos) << text;
    EXPECT_LT(ts, status) << text;
    EXPECT_EQ(text.back(), '}') << text;
    // With exceptions switched off, broken JSON comes back as a discarded value, and the failure
    // can be reported together with the text.
    json doc = json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    if (doc.is_discarded()) return json::object();
    // The searches above found three keys; a size of three rules out a fourth.
    EXPECT_EQ(doc.size(), 3u) << text;
    return doc;
}

// The parameter is the read_mode text, so each TEST_P here runs once per mode and has to hold for
// polled reads and subscriptions alike.
class JsonPayload : public OpcClientTest, public ::testing::WithParamInterface<const char*> {
protected:
    nlohmann::json connection(const json& extra = json::object()) const {
        // The parameter is a const char*, and == on it would compare addresses, hence the
        // std::string. Subscribe gets a poll_interval of 1, the other modes 0.
        json c = {{"read_mode", GetParam()}, {"payload", "json"},
                  {"poll_interval", std::string(GetParam()) == "subscribe" ? 1 : 0}};
        // update replaces keys that already exist, so a test can override a default here as well
        // as add settings such as retain.
        c.update(extra);
        return c;
    }
};

// The node name doubles as the channel name, so one string leads from the table row to the topic.
// A braced list of plain values becomes a JSON array.
struct ValueCase {
    const char* node;
    json value;  // what "value" holds
};

TEST_P(JsonPayload, EveryTypeGivesBackItsExactValueWithTheSourceTimestamp) {
    start_sim({"--source-time", kSourceTime});
    // Several rows sit at the end of their type's range: 65535, 4294967295 and the UInt64 maximum
    // would each come out as -1 if read as a signed type of the same width.
    const ValueCase cases[] = {
        {"Bool", false},
        {"SByte", -7},
        {"Byte", 200},
        {"Int16", -7},
        {"UInt16", 65535},
        {"Int32", -123456},
        {"UInt32", 4294967295u},
        {"Int64", std::numeric_limits<int64_t>::min()},
        {"UInt64", std::numeric_limits<uint64_t>::max()},
        {"Double", -2.5},
        {"String", ""},
        {"Text", "hello world"},
        {"DateTime", "1999-12-31T23:59:59.999Z"},
        {"DateTime2", "2000-01-01T00:00:00.005Z"},
        {"Guid", "72962b91-fa75-4ae6-8d28-b404dc7daf63"},
        {"ByteString", "Ynl0ZXM="},
        {"BoolArray", {true, false, true}},
        {"Int64Array", {-1, 0, 1}},
        {"UInt64Array", {1, 2, 3}},
        {"DoubleArray", {1.5, 2.5, 3.5}},
        {"StringArray", {"a", "b", "c"}},
    };
    std::vector<Channel> channels;
    // The channels from the table are declared INT32 whatever their node holds, so the expected
    // JSON types can only come from the value that was read, not from the declaration.
    for (const auto& c : cases) channels.push_back({c.node, "INT32", c.node});
    // The float nodes stay out of the table because 0.1f widened to double is not the double 0.1.
    // They are checked separately, the scalar after a cast back to float.
    channels.push_back({"Float", "FLOAT", "Float"});
    channels.push_back({"FloatArray", "FLOAT", "FloatArray"});
    build_and_connect(channels, {{2, "sim A"}}, connection());
    const auto got = collect(channels.size());
    // Stopping here gives a readable failure, since got.at below throws when a topic is missing.
    ASSERT_EQ(got.size(), channels.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const json doc = parsed(got.at(topic(c.node)));
        EXPECT_EQ(doc["value"], c.value);
        EXPECT_EQ(doc["ts"], kSourceTime);
        EXPECT_EQ(doc["status"], "Good");
    }
    // Floats read back to the same float.
    EXPECT_EQ(static_cast<float>(parsed(got.at(topic("Float")))["value"].get<double>()), 0.1f);
    const json floats = parsed(got.at(topic("FloatArray")))["value"];
    ASSERT_EQ(floats.size(), 3u);
    // 1.5 is exact in binary, so this element needs no cast to float.
    EXPECT_EQ(floats[1].get<double>(), 1.5);
}

TEST_P(JsonPayload, SpecialNumbersAndStringsStayValidJson) {
    start_sim();
    // The tail holds three cases: C3 A4 is a complete two-byte character, FF cannot occur in
    // UTF-8, and the final C3 starts a character whose second byte never comes.
    const std::string bad_utf8 = std::string("q\"b\\n\nt\t") + "\xC3\xA4" + "\xFF" + "\xC3";
    // The values are written before the client connects, so the first message of each channel
    // already carries them. JSON has no number for NaN or infinity, which is why strings are
    // expected below.
    ASSERT_EQ(probe.write_scalar<double>(2, "Double", std::numeric_limits<double>::quiet_NaN()), UA_STATUSCODE_GOOD);
    ASSERT_EQ(probe.write_scalar<float>(2, "Float", -std::numeric_limits<float>::infinity()), UA_STATUSCODE_GOOD);
    ASSERT_EQ(probe.write_scalar<std::string>(2, "Text", bad_utf8), UA_STATUSCODE_GOOD);
    // These stress the number text: 5e-324 is the smallest positive double and 0.1 has no exact
    // binary form. NaN could not be in this list, because it never compares equal to itself.
    const std::vector<double> extremes = {1e300, 5e-324, 0.1, -123.456e-7};
    ASSERT_EQ(probe.write_array<double>(2, "DoubleArray", extremes), UA_STATUSCODE_GOOD);
    build_and_connect({{"nan", "DOUBLE", "Double"}, {"inf", "FLOAT", "Float"}, {"text", "STRING", "Text"},
                       {"extremes", "DOUBLE", "DoubleArray"}},
                      {{2, "sim A"}}, connection());
    const auto got = collect(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(parsed(got.at(topic("nan")))["value"], "NaN");
    EXPECT_EQ(parsed(got.at(topic("inf")))["value"], "-Infinity");
    // Every double reads back to itself.
    EXPECT_EQ(parsed(got.at(topic("extremes")))["value"].get<std::vector<double>>(), extremes);
    // Quote, backslash and control bytes escaped; valid UTF-8 kept; each byte of invalid
    // UTF-8 as \u00XX with its value.
    const std::string& text = got.at(topic("text"));
    EXPECT_NE(text.find(R"("q\"b\\n\nt\t)" "\xC3\xA4" R"(\u00ff\u00c3")"), std::string::npos) << text;
    // An escaped invalid byte reads back as the character with that number, not as the byte: FF
    // becomes U+00FF, which is C3 BF in UTF-8, and the lone C3 becomes C3 83.
    EXPECT_EQ(parsed(text)["value"], "q\"b\\n\nt\t\xC3\xA4\xC3\xBF\xC3\x83");
}

TEST_P(JsonPayload, WithoutASourceTimestampTheTimeIsTheServersOrTheRead) {
    start_sim();
    build_and_connect({{"int", "INT32", "Int32"}}, {{2, "sim A"}}, connection());
    const auto got = collect(1);
    ASSERT_EQ(got.size(), 1u);
    const std::string ts = parsed(got.at(topic("int")))["ts"];
    // Within a day of now: the server's or the read's own time, never an empty one.
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    char today[16];
    std::strftime(today, sizeof(today), "%Y-%m-%d", &t);
    std::tm y{};
    // The clock is read after the message arrived. A value stamped just before midnight UTC and
    // checked just after it carries yesterday's date, so both days are accepted.
    const std::time_t yesterday_time = now - 86400;
    gmtime_r(&yesterday_time, &y);
    char yesterday[16];
    std::strftime(yesterday, sizeof(yesterday), "%Y-%m-%d", &y);
    EXPECT_TRUE(ts.rfind(today, 0) == 0 || ts.rfind(yesterday, 0) == 0) << ts;
    // The length is compared with a full sample, so a time without its milliseconds fails too.
    EXPECT_EQ(ts.size(), std::string("2001-02-03T04:05:06.789Z").size());
}

TEST_P(JsonPayload, AFailingChannelIsPublishedOncePerStatus) {
    start_sim();
    build_and_connect({{"int", "INT32", "Int32"}, {"gone", "INT32", "No.Such.Node"}}, {{2, "sim A"}}, connection());
    std::vector<std::string> gone, good;
    const auto until = std::chrono::steady_clock::now() + 10s;
    // In the polled modes three good messages mean that reading went on after the first failure,
    // so a status repeated on each pass would show up as a second entry in gone.
    while (good.size() < 3 && std::chrono::steady_clock::now() < until) {
        client->reader().read(outgoing);
        for (const auto& m : drain()) (m.topic == topic("gone") ? gone : good).push_back(m.value);
        // Subscriptions report an unchanged value once: what repeats there is the read.
        if (std::string(GetParam()) == "subscribe" && !good.empty() && gone.size() == 1) break;
    }
    ASSERT_FALSE(good.empty());
    ASSERT_EQ(gone.size(), 1u);
    const json doc = parsed(gone[0]);
    EXPECT_TRUE(doc["value"].is_null());
    EXPECT_EQ(doc["status"], "BadNodeIdUnknown");
}

TEST_P(JsonPayload, ALostSessionPublishesItsStatusOnceOnEveryChannelAndGoodValuesAfterTheReturn) {
    start_sim();
    build_and_connect({{"a", "INT32", "Int32"}, {"b", "DOUBLE", "Double"}}, {{2, "sim A"}}, connection());
    ASSERT_EQ(collect(2).size(), 2u);
    // SIGKILL leaves the server no chance to close the session, so the client has to discover the
    // loss through its own reads.
    sim.signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !port_open(sim.port()); }, 5s));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (client->is_connected() && std::chrono::steady_clock::now() < until) client->reader().read(outgoing);
    ASSERT_FALSE(client->is_connected());
    client->report_outage(outgoing);
    client->report_outage(outgoing);  // once per loss, however often asked
    // The queue was not drained since the kill, so the count of two covers the failing reads and
    // both report_outage calls together.
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent) {
        const json doc = parsed(m.value);
        EXPECT_TRUE(doc["value"].is_null());
        // Only the prefix is checked; the test does not fix which bad status a lost connection
        // ends in.
        EXPECT_EQ(doc["status"].get<std::string>().rfind("Bad", 0), 0u) << m.value;
    }

    ASSERT_TRUE(sim.restart());
    ASSERT_TRUE(client->connect(true));
    const auto got = collect(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(parsed(got.at(topic("a")))["status"], "Good");
    // The value is the same as before the loss, yet it must be published again, since the last
    // message on the topic was the outage.
    EXPECT_EQ(parsed(got.at(topic("a")))["value"], -123456);
}

TEST_P(JsonPayload, RetainAndQosGoWithEveryValueMessage) {
    start_sim();
    // The missing node adds a channel that can only report a failure, so the settings are not
    // tried on good values alone.
    build_and_connect({{"a", "INT32", "Int32"}, {"gone", "INT32", "No.Such.Node"}}, {{2, "sim A"}},
                      connection({{"retain", true}, {"qos", 1}}));
    std::vector<msg> sent;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sent.size() < 2 && std::chrono::steady_clock::now() < until) {
        client->reader().read(outgoing);
        for (auto& m : drain()) sent.push_back(std::move(m));
    }
    ASSERT_GE(sent.size(), 2u);
    for (const auto& m : sent) {
        EXPECT_TRUE(m.retain) << m.topic;
        EXPECT_EQ(m.qos, 1) << m.topic;
    }
}

// The generator turns the parameter into the test name suffix. GoogleTest accepts only letters,
// digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(EveryMode, JsonPayload, ::testing::Values("single", "batch", "subscribe"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

using JsonMode = OpcClientTest;

TEST_F(JsonMode, TextPortsKeepPublishingPlainTexts) {
    start_sim({"--source-time", kSourceTime});
    build_and_connect({{"a", "DOUBLE", "Double"}, {"gone", "INT32", "No.Such.Node"}});
    client->reader().read(outgoing);
    const auto sent = drain();
    // Two channels are read in one pass but only one message comes out: without the json payload
    // the failing channel publishes nothing.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, "-2.500000");
    EXPECT_FALSE(sent[0].retain);
    EXPECT_EQ(sent[0].qos, 0);
}

TEST_F(JsonMode, HeartbeatRepublishesUnchangedChannelsAndDoesNotDoubleChangingOnes) {
    start_sim({"--change-ms", "300"});
    build_and_connect({{"still", "INT32", "Int32"}, {"counter", "UINT32", "Counter"}}, {{2, "sim A"}},
                      {{"read_mode", "subscribe"}, {"payload", "json"}, {"poll_interval", 0}, {"heartbeat_s", 1}});
    std::vector<std::pair<std::chrono::steady_clock::time_point, msg>> got;
    // With a heartbeat of one second, 4.5 seconds leave room for the first value and about four
    // repeats; the check below asks for three messages in all.
    const auto until = std::chrono::steady_clock::now() + 4500ms;
    while (std::chrono::steady_clock::now() < until && client->is_connected()) {
        client->reader().read(outgoing);
        for (auto& m : drain()) got.emplace_back(std::chrono::steady_clock::now(), std::move(m));
    }
    std::vector<std::chrono::steady_clock::time_point> still;
    std::vector<std::string> counter;
    for (const auto& [at, m] : got) {
        if (m.topic == topic("still")) {
            still.push_back(at);
            EXPECT_EQ(parsed(m.value)["value"], -123456);
        } else {
            counter.push_back(m.value);
        }
    }
    // The first value, then again about every second (a heartbeat republishes, it never
    // comes sooner than heartbeat_s after the last message).
    ASSERT_GE(still.size(), 3u);
    // The times are taken when a message is drained, not when it was sent, so a late drain can
    // shorten the measured gap. The 100 ms below the full second allow for that.
    for (size_t i = 1; i < still.size(); ++i) EXPECT_GE(still[i] - still[i - 1], 900ms) << i;
    // The counter changes every 300 ms: every message of it is a new value.
    ASSERT_GE(counter.size(), 5u);
    // A heartbeat sent for the changing channel would repeat its last value and appear here as two
    // equal neighbours.
    for (size_t i = 1; i < counter.size(); ++i) {
        EXPECT_NE(parsed(counter[i])["value"], parsed(counter[i - 1])["value"]) << i;
    }
}

TEST_F(JsonMode, CommandsArePlainTextOrAnObjectWithAValue) {
    start_sim();
    build_and_connect({{"int", "INT32", "Int32"}, {"flag", "BOOL", "Bool"}, {"text", "STRING", "Text"},
                       {"double", "DOUBLE", "Double"}},
                      {{2, "sim A"}}, {{"payload", "json"}});
    struct Case {
        const char* channel;
        const char* payload;
        bool written;
    };
    // The rows run in order on one server. The last accepted value for int is the string "20", and
    // the four refused payloads after it must leave that value in place, as the read at the end
    // confirms.
    const Case cases[] = {
        {"int", "17", true},
        {"int", R"({"value": 18})", true},
        {"int", R"( {"value": 19.0} )", true},
        {"flag", R"({"value": true})", true},
        {"double", R"({"value": -1.25})", true},
        {"text", R"({"value": "from json"})", true},
        {"int", R"({"value": "20"})", true},
        {"int", R"({"value": [1]})", false},
        {"int", R"({"other": 1})", false},
        {"int", R"({"value": 1)", false},
        {"int", R"({"value": null})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // A fresh capture per row keeps the log lines of an earlier refusal from satisfying this
        // one.
        LogCapture log;
        SyncQueue<msg> commands{10, false};
        commands.push(topic(c.channel) + "/on", c.payload);
        // The counter is shared and keeps its earlier counts, so only the difference across
        // process_queue is compared.
        const uint64_t written = stats().commands_written.load();
        writer->process_queue(commands);
        EXPECT_EQ(stats().commands_written.load() - written, c.written ? 1u : 0u) << log.dump();
        if (!c.written) {
            EXPECT_TRUE(log.has_containing("OpcClient::write_value cannot write value: ")) << log.dump();
            EXPECT_TRUE(log.has(spdlog::level::err, "OpcClient: write value error: -2")) << log.dump();
        }
    }
    EXPECT_EQ(probe.read_scalar<int32_t>(2, "Int32"), 20);
    EXPECT_EQ(probe.read_scalar<bool>(2, "Bool"), true);
    EXPECT_EQ(probe.read_scalar<double>(2, "Double"), -1.25);
    EXPECT_EQ(probe.read_scalar<std::string>(2, "Text"), "from json");
}

TEST_F(JsonMode, ACommandThatWaitedLongerThanItsMaxAgeForTheSessionIsNotWritten) {
    start_sim();
    build_and_connect({{"int", "INT32", "Int32"}}, {{2, "sim A"}}, {{"command_max_age_s", 10}});
    struct Case {
        const char* title;
        std::chrono::seconds arrived_before_session;  // 0: arrived during the session
        bool written;
    };
    const Case cases[] = {
        {"waited 30 s for the session", 30s, false},
        {"waited 5 s for the session", 5s, true},
        {"arrived on the live session", 0s, true},
    };
    // This tracks what the server should hold: the simulator's starting value while nothing was
    // written, then 101 after the second case and 102 after the third.
    int32_t on_server = -123456;
    int32_t next = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        ASSERT_TRUE(client->connect(true));  // the session starts now
        // The number advances even when a command is dropped, so a wrongly written 100 could not
        // be mistaken for another case's value.
        const int32_t sent = next++;
        msg command{topic("int") + "/on", std::to_string(sent)};
        // The arrival time is set by hand instead of waiting. With a limit of 10 seconds, 30
        // seconds is too old and 5 is not; the extra millisecond puts the live command clearly
        // after the session start.
        command.at = c.arrived_before_session == 0s ? std::chrono::steady_clock::now() + 1ms
                                                    : std::chrono::steady_clock::now() - c.arrived_before_session;
        SyncQueue<msg> commands{10, false};
        commands.push(command);
        const uint64_t expired = stats().commands_expired.load();
        writer->process_queue(commands);
        EXPECT_EQ(stats().commands_expired.load() - expired, c.written ? 0u : 1u);
        EXPECT_EQ(log.count_containing("not written: it waited"), c.written ? 0u : 1u) << log.dump();
        if (c.written) on_server = sent;
        // Reading the node back shows that the dropped command really did not reach the server,
        // which the counter and the log alone would not prove.
        EXPECT_EQ(probe.read_scalar<int32_t>(2, "Int32"), on_server);
    }
}

}  // namespace
}  // namespace tarn::test
