/*
 * Writes text commands to a simulation server and checks the outcome by the returned code, by what
 * a separate probe then reads from the server, and by the logged lines. A table of cases, run by
 * one parameterised test, covers plain nodes and single array elements. The later tests feed
 * message queues to the command writer and follow order, failures, the active/standby role and the
 * loss of the server. The role outlives a test, so a test that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/role.h"
#include "opc/value_text.h"
#include "opc_fixture.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace tarn::test {
namespace {

// The value of a node as text: a scalar as the service publishes it, an array as the
// texts of its elements joined by commas.
std::string node_text(UaProbe& probe, uint16_t ns, const std::string& id) {
    UaValue value;
    if (probe.read(ns, id, value) != UA_STATUSCODE_GOOD) return "<unreadable>";
    if (UA_Variant_isScalar(value.get()) || value->type == nullptr) return variant_to_string(*value);
    std::string text;
    for (size_t i = 0; i < value->arrayLength; ++i) {
        UA_Variant element;
        // The element only points into the array owned by value and is not a copy, so it must not
        // be cleared: that would free memory in the middle of the array.
        UA_Variant_setScalar(&element, static_cast<char*>(value->data) + i * value->type->memSize, value->type);
        text += (i ? "," : "") + variant_to_string(element);
    }
    return text;
}

// One row of the tables below. The constructor gives the last three fields defaults, so a row can
// stop at after or at line.
struct WriteCase {
    WriteCase(std::string label, std::string value_type, std::string node_id, std::string text, int result,
              std::string after, std::string line = "", bool read_only = false, std::string preset = "")
        : label(std::move(label)), value_type(std::move(value_type)), node_id(std::move(node_id)),
          text(std::move(text)), result(result), after(std::move(after)), line(std::move(line)),
          read_only(read_only), preset(std::move(preset)) {}

    // Becomes part of the test's name, so within a suite it must be unique and made of letters,
    // digits and underscores only.
    std::string label;
    std::string value_type;
    std::string node_id;
    std::string text;
    // 0: written. -1: turned down before any write, for example a read-only channel, an unknown
    // type or an index out of range. -2: the text does not fit the type. -3: the write itself
    // failed, at the server or for want of a session.
    int result;
    std::string after;  // text of the written node afterwards (the array for an element)
    std::string line;   // a line the write must log; empty: none checked
    bool read_only;
    std::string preset;  // written first through the same channel, when not empty
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.value_type << " " << c.node_id << " " << ::testing::PrintToString(c.text);
}

class Write : public OpcClientTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Write, ConvertsWritesAndReportsTheResult) {
    const WriteCase& c = GetParam();
    // A server started anew for each row gives the nodes their start values, so a refused write
    // shows as that value, such as -7 for SByte.
    start_sim();
    build_and_connect({{"p", c.value_type, c.node_id, c.read_only}});
    const OpcParam p = param("p");
    // Bool starts as false, so writing false there would change nothing to be seen; the preset 1
    // goes first. It is written before the capture opens, which keeps its lines out of the checks.
    if (!c.preset.empty()) {
        ASSERT_EQ(writer->write_value(p, c.preset), 0);
    }

    LogCapture log;
    EXPECT_EQ(writer->write_value(p, c.text), c.result) << log.dump();
    // For an element the whole array is read back, which also shows that its neighbours kept their
    // values.
    const std::string node = p.is_arr_elem ? p.arr_node_id : p.node_id;
    EXPECT_EQ(node_text(probe, 2, node), c.after);
    EXPECT_TRUE(log.has(spdlog::level::debug, "OpcClient::write_value param: p val: " + c.text));
    if (!c.line.empty()) {
        EXPECT_TRUE(log.has(c.line)) << log.dump();
    }
}

const std::string kInt32Array = "1,2,3,4,5";

// Text that is neither 0 nor false, such as off, writes true. A number outside the type is refused
// and not cut, so 300 does not become 44 in INT8. 5.0 passes as a whole number, 5.7 does not.
// Status codes are logged as signed 32-bit numbers here: BadNodeIdUnknown, 2150891520, appears as
// 2150891520 - 4294967296 = -2144075776.
INSTANTIATE_TEST_SUITE_P(
    Scalars, Write,
    ::testing::Values(
        WriteCase{"BoolOne", "BOOL", "Bool", "1", 0, "true", "OpcClient::write_value ok param: Bool, value: 1"},
        // Booleans are published as true/false; echoing false back must not invert it.
        WriteCase{"BoolFalseText", "BOOL", "Bool", "false", 0, "false", "", false, "1"},
        WriteCase{"BoolZero", "BOOL", "Bool", "0", 0, "false", "", false, "1"},
        WriteCase{"BoolOther", "BOOL", "Bool", "off", 0, "true"},
        WriteCase{"Int8", "INT8", "SByte", "-100", 0, "-100"},
        WriteCase{"Int8TooLarge", "INT8", "SByte", "300", -2, "-7",
                  "OpcClient::write_value cannot write value: 300 to parameter p, type INT8, err: stoi"},
        WriteCase{"Int8BeyondStoi", "INT8", "SByte", "3000000000", -2, "-7",
                  "OpcClient::write_value cannot write value: 3000000000 to parameter p, type INT8, err: stoi"},
        WriteCase{"Int16", "INT16", "Int16", "-32768", 0, "-32768"},
        WriteCase{"Int32TrailingText", "INT32", "Int32", "12abc", -2, "-123456",
                  "OpcClient::write_value cannot write value: 12abc to parameter p, type INT32, err: stol"},
        WriteCase{"Int32Hexadecimal", "INT32", "Int32", "0x10", -2, "-123456",
                  "OpcClient::write_value cannot write value: 0x10 to parameter p, type INT32, err: stol"},
        WriteCase{"Int32Fraction", "INT32", "Int32", "5.7", -2, "-123456",
                  "OpcClient::write_value cannot write value: 5.7 to parameter p, type INT32, err: stol"},
        WriteCase{"Int32WholeWithPoint", "INT32", "Int32", "5.0", 0, "5"},
        WriteCase{"Int32NoNumber", "INT32", "Int32", "abc", -2, "-123456",
                  "OpcClient::write_value cannot write value: abc to parameter p, type INT32, err: stol"},
        WriteCase{"Int64", "INT64", "Int64", "5000000000", 0, "5000000000"},
        WriteCase{"UInt8", "UINT8", "Byte", "255", 0, "255"},
        WriteCase{"UInt16Negative", "UINT16", "UInt16", "-1", -2, "65535",
                  "OpcClient::write_value cannot write value: -1 to parameter p, type UINT16, err: stoul"},
        WriteCase{"UInt16", "UINT16", "UInt16", "123", 0, "123"},
        WriteCase{"UInt32", "UINT32", "UInt32", "4000000000", 0, "4000000000"},
        WriteCase{"UInt64", "UINT64", "UInt64", "12345678901234567890", 0, "12345678901234567890"},
        WriteCase{"Float", "FLOAT", "Float", "1.5e3", 0, "1500.000000"},
        WriteCase{"Double", "DOUBLE", "Double", "0.25", 0, "0.250000"},
        WriteCase{"StringEmpty", "STRING", "Text", "", 0, "", "OpcClient::write_value ok param: Text, value: "},
        WriteCase{"String", "STRING", "String", "a/b \"c\"", 0, "a/b \"c\""},
        WriteCase{"LowerCaseType", "bool", "Bool", "1", -1, "false", "OpcClient::write_value cannot write type: bool"},
        WriteCase{"TypeMismatch", "INT16", "Int32", "5", -3, "-123456",
                  "OpcClient::write_value error: -2139881472, param: p, value: 5"},
        WriteCase{"ServerReadOnly", "INT32", "ReadOnly", "1", -3, "42"},
        WriteCase{"MissingNode", "INT32", "NoSuchNode", "1", -3, "<unreadable>",
                  "OpcClient::write_value error: -2144075776, param: p, value: 1"},
        WriteCase{"ChannelReadOnly", "INT32", "Int32", "5", -1, "-123456",
                  "OpcClient::write_value param p is read only, value 5 not written", true}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.label; });

// Names count from 1 and the log from 0, so [6] is reported as index 5 of an array of 5. [0] gives
// 0 - 1, which wraps to the largest unsigned 64-bit number and is caught by the same bound. A
// scalar has array size 0, so [1] is past its end. 4294967297 would turn into 1 if it were cut to
// 32 bits. The channel's type must match the element type; the wider INT64 is turned down too.
INSTANTIATE_TEST_SUITE_P(
    ArrayElements, Write,
    ::testing::Values(
        WriteCase{"First", "INT32", "Int32Array[1]", "10", 0, "10,2,3,4,5",
                  "OpcClient::write_arr_elem: write Int32Array [1] ok"},
        WriteCase{"Last", "INT32", "Int32Array[5]", "50", 0, "1,2,3,4,50"},
        WriteCase{"PastTheEnd", "INT32", "Int32Array[6]", "7", -1, kInt32Array,
                  "OpcClient::write_arr_elem: array index 5 is more than array size (5)"},
        WriteCase{"BracketZero", "INT32", "Int32Array[0]", "7", -1, kInt32Array,
                  "OpcClient::write_arr_elem: array index 18446744073709551615 is more than array size (5)"},
        WriteCase{"ScalarVariable", "INT32", "Int32[1]", "7", -1, "-123456",
                  "OpcClient::write_arr_elem: array index 0 is more than array size (0)"},
        WriteCase{"MissingArray", "INT32", "NoSuchArray[1]", "7", -1, "<unreadable>",
                  "OpcClient::write_arr_elem: error reading NoSuchArray with code 2150891520"},
        WriteCase{"BadText", "INT32", "Int32Array[2]", "x", -2, kInt32Array, "OpcClient::write_arr_elem: exception stoi"},
        WriteCase{"OutOfRangeNotCut", "INT32", "Int32Array[2]", "4294967297", -2, kInt32Array,
                  "OpcClient::write_arr_elem: exception stoi"},
        WriteCase{"StringNotWritten", "STRING", "Int32Array[1]", "7", -1, kInt32Array,
                  "OpcClient::write_arr_elem cannot write type: STRING"},
        WriteCase{"OtherElementType", "INT16", "Int32Array[1]", "7", -1, kInt32Array,
                  "OpcClient::write_arr_elem: Int32Array holds Int32 elements, type INT16 not written"},
        WriteCase{"WiderElementType", "INT64", "Int32Array[1]", "7", -1, kInt32Array},
        WriteCase{"Double", "DOUBLE", "DoubleArray[2]", "9.5", 0, "1.500000,9.500000,3.500000"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.label; });

using Commands = OpcClientTest;

TEST_F(Commands, Int64ElementTakesTheFullRange) {
    start_sim();
    build_and_connect({{"p", "INT64", "Int64Array[1]"}});
    // 5000000000 lies above 4294967296; squeezed through 32 bits it would arrive as 705032704.
    ASSERT_EQ(writer->write_value(param("p"), "5000000000"), 0);
    const auto values = probe.read_array<int64_t>(2, "Int64Array");
    ASSERT_TRUE(values.has_value());
    ASSERT_FALSE(values->empty());
    EXPECT_EQ(values->front(), 5000000000LL);
}

TEST_F(Commands, RefusedWriteBackOfAnArrayIsAFailure) {
    TempDir dir;
    const auto config = dir.write("sim.json", R"({"variables": [
        {"ns": 2, "id": "Locked", "type": "Int32", "array": [1, 2, 3], "read_only": true}]})");
    start_sim({"--config", config.string()});
    // The channel is not marked read-only, only the server's node is. The array can be read, and
    // the failure comes at the write back: -3, where an element past the end gives -1.
    build_and_connect({{"p", "INT32", "Locked[1]"}});
    LogCapture log;
    EXPECT_EQ(writer->write_value(param("p"), "9"), -3);
    EXPECT_TRUE(log.has_containing("OpcClient::write_arr_elem: write error Locked [1] with code ")) << log.dump();
    EXPECT_EQ(node_text(probe, 2, "Locked"), "1,2,3");
}

// Three of the seven commands have no matching topic: an unknown control, an unknown device and a
// value topic without /on. They are logged and skipped without holding up the commands behind
// them. v gets 1 and then 2, so the final 2 proves the order.
TEST_F(Commands, ProcessQueueWritesInArrivalOrderAndReportsFailures) {
    start_sim();
    build_and_connect({{"v", "INT32", "Int32"}, {"ro", "INT32", "Int16", true}, {"b", "BOOL", "Bool"}});
    SyncQueue<msg> commands(1000, false);
    commands.push("/devices/sim_2/controls/v/on", "1");
    commands.push("/devices/sim_2/controls/nothing/on", "5");
    commands.push("/devices/sim_9/controls/v/on", "5");
    commands.push("/devices/sim_2/controls/v", "5");
    commands.push("/devices/sim_2/controls/ro/on", "5");
    commands.push("/devices/sim_2/controls/b/on", "true");
    commands.push("/devices/sim_2/controls/v/on", "2");

    LogCapture log;
    writer->process_queue(commands);
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(log.has(spdlog::level::debug, "OpcClient::process_queue queue size: 7"));
    EXPECT_TRUE(log.has(spdlog::level::info,
                        "OpcClient::process_queue received msg with topic: /devices/sim_2/controls/v/on, value: 2"));
    for (const char* topic : {"/devices/sim_2/controls/nothing/on", "/devices/sim_9/controls/v/on",
                              "/devices/sim_2/controls/v"}) {
        EXPECT_TRUE(log.has(spdlog::level::err, std::string("OpcClient::process_queue topic not processed: ") + topic))
            << topic;
    }
    // This one comes from the read-only channel; an unknown topic has its own line and adds no
    // result code.
    EXPECT_EQ(log.count("OpcClient: write value error: -1"), 1u) << log.dump();
    EXPECT_EQ(probe.read_scalar<int32_t>(2, "Int32"), std::optional<int32_t>(2));
    EXPECT_EQ(probe.read_scalar<int16_t>(2, "Int16"), std::optional<int16_t>(-7));
    EXPECT_EQ(probe.read_scalar<bool>(2, "Bool"), std::optional<bool>(true));
}

// A member of an active/standby pair writes a command only while it serves, and none that
// its subscriber took before it last started to serve (sent while the member was stopped:
// its partner wrote that one). A lapsed lease leaves the queue to the standby turn.
TEST_F(Commands, AMemberOfAPairWritesOnlyWhatCameWhileItServes) {
    struct Case {
        const char* title;
        std::chrono::milliseconds lease;     // from now; negative: ran out already
        std::chrono::milliseconds received;  // after the member started to serve
        // Differs from row to row because one server runs through them all: the node still holds
        // 11 when the second row is checked, and that must not pass for 12.
        int32_t value;
        bool written;
        const char* line;  // empty: none checked
    };
    const Case cases[] = {
        {"came while it serves", 10000ms, 1ms, 11, true, "OpcClient::write_value ok param: Int32, value: 11"},
        {"came before it served again", 10000ms, -1000ms, 12, false,
         "OpcClient::process_queue command on /devices/sim_2/controls/v/on came before this member served again"},
        {"its lease ran out", -1ms, 1ms, 13, false, ""},
    };
    start_sim();
    build_and_connect({{"v", "INT32", "Int32"}});
    // role() keeps its state after a test, so the destructor puts the single role back however the
    // test is left.
    struct BackToSingle {
        ~BackToSingle() { role().reset(false); }
    } back_to_single;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        role().reset(true);
        // With a lease of -1ms the end already lies in the past: the member is set active and yet
        // does not serve.
        role().set_active(true, Role::Clock::now() + c.lease);
        SyncQueue<msg> commands(10, false);
        msg command{"/devices/sim_2/controls/v/on", std::to_string(c.value)};
        // The arrival is relative to the start of serving, so it is worked out after set_active;
        // -1000ms puts the command one second before that start.
        command.at = role().serving_since() + c.received;
        command.reply_to = "replies/pair";  // only what the member writes is answered, by it
        commands.push(std::move(command));
        SyncQueue<msg> answers(10, false);
        CommandWriter answering(*client, &answers);
        LogCapture log;
        answering.process_queue(commands);
        EXPECT_EQ(probe.read_scalar<int32_t>(2, "Int32") == std::optional<int32_t>(c.value), c.written);
        EXPECT_EQ(answers.size(), c.written ? 1u : 0u);
        // A command from before the start of serving is taken out and dropped; with a lapsed lease
        // it stays in the queue.
        EXPECT_EQ(commands.empty(), c.lease.count() > 0) << "the standby turn drops what is left";
        if (*c.line != '\0') {
            EXPECT_TRUE(log.has_containing(c.line)) << log.dump();
        }
    }
}

// x fails on the element path and 300 on the scalar path; both must surface as -2, and the first
// failure must not cost the second command its turn.
TEST_F(Commands, ConversionFailureIsReportedByTheQueue) {
    start_sim();
    build_and_connect({{"e", "INT32", "Int32Array[1]"}, {"s", "INT8", "SByte"}});
    SyncQueue<msg> commands(1000, false);
    commands.push("/devices/sim_2/controls/e/on", "x");
    commands.push("/devices/sim_2/controls/s/on", "300");
    LogCapture log;
    writer->process_queue(commands);
    EXPECT_EQ(log.count("OpcClient: write value error: -2"), 2u) << log.dump();
}

TEST_F(Commands, WritesWithoutSessionFailCleanly) {
    // Built without connecting, so there is no session. The scalar fails as a write, -3; an
    // element first needs its array read, and that failure gives -1.
    build({{"v", "INT32", "Int32"}, {"e", "INT32", "Int32Array[1]"}}, {{2, "sim A"}}, free_port());
    EXPECT_EQ(writer->write_value(param("v"), "1"), -3);
    EXPECT_EQ(writer->write_value(param("e"), "1"), -1);
}

// A write that finds the server gone marks the session lost like a read does: the commands
// behind it wait for the reconnection and are written then, in order.
TEST_F(Commands, AWriteThatFindsTheServerGoneLeavesTheRestForTheReconnection) {
    start_sim();
    build_and_connect({{"v", "INT32", "Int32"}});
    SyncQueue<msg> commands(1000, false);
    for (const char* value : {"1", "2", "3"}) commands.push("/devices/sim_2/controls/v/on", value);
    LogCapture log;
    sim.signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !port_open(sim.port()); }, 5s));
    writer->process_queue(commands);
    EXPECT_FALSE(client->is_connected()) << log.dump();
    // The command in hand when the loss shows is not put back: 1 is gone, and 2 and 3 remain for
    // the next turn.
    EXPECT_EQ(commands.size(), 2u) << "the first write found the server gone; the others wait";
    EXPECT_EQ(log.count("Connection lost. Try reconnect"), 1u) << log.dump();

    ASSERT_TRUE(sim.restart());
    // The probe's session died with the old process, so it needs a new connection as well.
    ASSERT_TRUE(probe.connect(sim.endpoint()));
    ASSERT_TRUE(client->connect(true));
    writer->process_queue(commands);
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(probe.read_scalar<int32_t>(2, "Int32"), std::optional<int32_t>(3));
}

// After the first call that finds the server gone, the library answers every later call
// with BadConnectionRejected while it tries to reconnect by itself: the pass still ends at
// the first channel (one error line, not one per channel) and the session is marked lost.
TEST_F(Commands, ALaterCallToAServerThatIsGoneEndsThePassAtTheFirstChannel) {
    // All fifty channels read the same node; a pass that went on after the loss could log up to
    // fifty errors instead of one.
    std::vector<Channel> channels;
    for (int k = 0; k < 50; ++k) channels.push_back({"c" + std::to_string(k), "INT32", "Int32"});
    for (const std::string mode : {"single", "batch"}) {
        SCOPED_TRACE(mode);
        start_sim();
        build_and_connect(channels, {{2, "sim A"}}, {{"read_mode", mode}});
        client->reader().read(outgoing);
        ASSERT_EQ(drain().size(), 50u);
        sim.signal(SIGKILL);
        ASSERT_TRUE(eventually([&] { return !port_open(sim.port()); }, 5s));
        // The call that learns of the loss is not a read of the pass (a command, say).
        UaVariant value;
        // This read uses up the first failure, so the pass below meets the answer given to later
        // calls. The capture opens after it and counts only what the pass logs, so the line about
        // the lost connection has to come from the pass itself.
        EXPECT_NE(client->read_value(port.devices[0].params[0].ua_node_id, value.get()), UA_STATUSCODE_GOOD);
        LogCapture log;
        client->reader().read(outgoing);
        EXPECT_TRUE(outgoing.empty());
        EXPECT_EQ(log.count_containing("Read param error"), 1u) << log.dump();
        EXPECT_FALSE(client->is_connected());
        EXPECT_EQ(log.count("Connection lost. Try reconnect"), 1u) << log.dump();
    }
}

}  // namespace
}  // namespace tarn::test
