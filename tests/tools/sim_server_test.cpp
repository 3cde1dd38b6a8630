// Tests of the simulation server and its fixtures: the values other tests rely on, the
// config file, bulk and changing variables (and the share that changes per tick),
// restarts and clean stops; the delaying relay, the operation limits, and security:
// modes and policies, certificates, trust, user logins.
// Every server here is this tree's own build (UAFERRY_SIM_BIN), the sanitizers included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <open62541/nodeids.h>
#include <open62541/statuscodes.h>

#include "support/sim_server.h"
#include "support/ua_probe.h"

namespace tarn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Gives each test its own server and probe. Neither does anything until start(), because the tests
// differ in their command lines.
class SimFixture : public ::testing::Test {
protected:
    // Starts the server before connecting, since the endpoint depends on its port. A failed ASSERT
    // leaves this helper only, and the test body goes on with its next line.
    void start(std::vector<std::string> args = {}) {
        ASSERT_TRUE(sim.start(std::move(args)));
        ASSERT_TRUE(probe.connect(sim.endpoint()));
    }

    // Comparing with a filled optional makes a failed read, a wrong type and a wrong value all
    // count as a mismatch. The trace adds the variable's id to the message.
    template <typename T>
    void expect_scalar(uint16_t ns, const std::string& id, const T& expected) {
        SCOPED_TRACE(id);
        EXPECT_EQ(probe.read_scalar<T>(ns, id), std::optional<T>(expected));
    }

    // Takes the fields in the order year, month, day, hour, minute, second, millisecond. Finer
    // digits of the timestamp are not compared.
    void expect_datetime(uint16_t ns, const std::string& id, std::vector<int> fields) {
        SCOPED_TRACE(id);
        auto t = probe.read_datetime(ns, id);
        ASSERT_TRUE(t.has_value());
        UA_DateTimeStruct s = UA_DateTime_toStruct(*t);
        EXPECT_EQ((std::vector<int>{s.year, s.month, s.day, s.hour, s.min, s.sec, s.milliSec}), fields);
    }

    // Declared before the probe and so destroyed after it: the session is closed before the server
    // object goes away.
    SimServer sim{UAFERRY_SIM_BIN};
    UaProbe probe;
};

using DefaultSet = SimFixture;

// The values sit at awkward places: type limits such as INT64_MIN and UINT64_MAX, an empty string,
// and two times on either side of the year 2000.
TEST_F(DefaultSet, ServesItsInitialValuesInNamespacesTwoToFour) {
    start();
    for (uint16_t ns : {2, 3, 4}) {
        SCOPED_TRACE(ns);
        expect_scalar<bool>(ns, "Bool", false);
        expect_scalar<int8_t>(ns, "SByte", -7);
        expect_scalar<uint8_t>(ns, "Byte", 200);
        expect_scalar<int16_t>(ns, "Int16", -7);
        expect_scalar<uint16_t>(ns, "UInt16", 65535);
        expect_scalar<int32_t>(ns, "Int32", -123456);
        expect_scalar<uint32_t>(ns, "UInt32", 4294967295u);
        expect_scalar<int64_t>(ns, "Int64", INT64_MIN);
        expect_scalar<uint64_t>(ns, "UInt64", UINT64_MAX);
        // Both sides are the same float, so exact comparison works. Reading it as a double would
        // fail on the type check already.
        expect_scalar<float>(ns, "Float", 0.1f);
        expect_scalar<double>(ns, "Double", -2.5);
        expect_scalar<std::string>(ns, "String", "");
        expect_scalar<std::string>(ns, "Text", "hello world");
        expect_scalar<int32_t>(ns, "ReadOnly", 42);
        expect_scalar<uint32_t>(ns, "Counter", 0);
        expect_datetime(ns, "DateTime", {1999, 12, 31, 23, 59, 59, 999});
        expect_datetime(ns, "DateTime2", {2000, 1, 1, 0, 0, 0, 5});
        EXPECT_EQ(probe.read_i32_array(ns, "Int32Array"), (std::vector<int32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(probe.read_array<double>(ns, "DoubleArray"), (std::vector<double>{1.5, 2.5, 3.5}));
        EXPECT_EQ(probe.read_array<bool>(ns, "BoolArray"), (std::vector<bool>{true, false, true}));
        // Guid has no typed read in the probe, so the raw variant is read and only its type is
        // checked.
        UaValue guid;
        ASSERT_EQ(probe.read(ns, "Guid", guid), UA_STATUSCODE_GOOD);
        EXPECT_EQ(guid->type, &UA_TYPES[UA_TYPES_GUID]);
    }
    // Namespace 5 is one past the last one holding the default set.
    EXPECT_EQ(probe.read_status(5, "Bool"), UA_STATUSCODE_BADNODEIDUNKNOWN);
    // Exactly one ready line, naming the port.
    std::string out = sim.output();
    // The newline is part of the search, so port 4840 would not be found in a line that names
    // 48401.
    std::string line = "LISTENING " + std::to_string(sim.port()) + "\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // Searches again from one character after the first match, so any second ready line is
    // noticed, whatever port it names.
    EXPECT_EQ(out.find("LISTENING", out.find(line) + 1), std::string::npos) << out;
}

// All cases run against one server in the order listed, and the checks after the loop look at what
// the writes left behind.
TEST_F(DefaultSet, AcceptsWritesOfTheVariablesOwnTypeOnly) {
    start();
    struct Case {
        const char* what;
        // The write is a function because each case calls a different template instance of the
        // probe.
        std::function<UA_StatusCode(UaProbe&)> write;
        UA_StatusCode expected;
    };
    // The type must match exactly: even Float to Double, which would lose nothing, is refused. An
    // array may change its length, but a scalar cannot replace it.
    const Case cases[] = {
        {"Int16 as Int16", [](UaProbe& p) { return p.write_scalar<int16_t>(2, "Int16", 5); }, UA_STATUSCODE_GOOD},
        {"Int16 as Int32", [](UaProbe& p) { return p.write_scalar<int32_t>(2, "Int16", 5); },
         UA_STATUSCODE_BADTYPEMISMATCH},
        {"Double as Float", [](UaProbe& p) { return p.write_scalar<float>(2, "Double", 1.5f); },
         UA_STATUSCODE_BADTYPEMISMATCH},
        {"Bool as Byte", [](UaProbe& p) { return p.write_scalar<uint8_t>(2, "Bool", 1); },
         UA_STATUSCODE_BADTYPEMISMATCH},
        {"array as scalar", [](UaProbe& p) { return p.write_scalar<int32_t>(2, "Int32Array", 1); },
         UA_STATUSCODE_BADTYPEMISMATCH},
        {"array of another length",
         [](UaProbe& p) { return p.write_array<int32_t>(2, "Int32Array", {9, 8, 7, 6, 5, 4}); }, UA_STATUSCODE_GOOD},
        {"read-only", [](UaProbe& p) { return p.write_scalar<int32_t>(2, "ReadOnly", 1); },
         UA_STATUSCODE_BADNOTWRITABLE},
        {"unknown node", [](UaProbe& p) { return p.write_scalar<int32_t>(2, "Nope", 1); },
         UA_STATUSCODE_BADNODEIDUNKNOWN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.write(probe), c.expected) << c.what;
    }
    expect_scalar<int16_t>(2, "Int16", 5);
    expect_scalar<int16_t>(3, "Int16", -7);  // namespaces are separate variables
    // The refused Float write of 1.5 left no trace.
    expect_scalar<double>(2, "Double", -2.5);
    expect_scalar<int32_t>(2, "ReadOnly", 42);
    // Shows that the refused scalar changed nothing and that the five elements were replaced by
    // six.
    EXPECT_EQ(probe.read_i32_array(2, "Int32Array"), (std::vector<int32_t>{9, 8, 7, 6, 5, 4}));
}

TEST_F(SimFixture, ConfigFileDeclaresTheVariablesInsteadOfTheDefaultSet) {
    TempDir dir;
    // Entries without "ns" are read back from namespace 2. The 64-bit limits are given as text,
    // the name has a NUL in its middle, and the last two entries cover a missing value and an
    // empty array.
    auto config = dir.write("sim.json", R"({"namespaces": 6, "variables": [
        {"ns": 5, "id": "Pump.Speed", "type": "Float", "value": 1.5},
        {"id": "Pump.Set", "type": "UInt16", "array": [1, 2, 3]},
        {"ns": 3, "id": "Pump.Name", "type": "String", "value": "P\u0000X", "read_only": true},
        {"id": "Big", "type": "UInt64", "value": "18446744073709551615"},
        {"id": "Small", "type": "Int64", "value": "-9223372036854775808"},
        {"id": "Stamp", "type": "DateTime", "value": "2024-03-05 07:04:09.012"},
        {"id": "Zero", "type": "Int64"},
        {"id": "None", "type": "Double", "array": []}]})");
    start({"--config", config.string()});
    expect_scalar<float>(5, "Pump.Speed", 1.5f);
    EXPECT_EQ(probe.read_array<uint16_t>(2, "Pump.Set"), (std::vector<uint16_t>{1, 2, 3}));
    // The explicit length 3 is needed, because building the string from the literal alone would
    // stop at the NUL after "P".
    expect_scalar<std::string>(3, "Pump.Name", std::string("P\0X", 3));
    EXPECT_EQ(probe.write_scalar<std::string>(3, "Pump.Name", "other"), UA_STATUSCODE_BADNOTWRITABLE);
    expect_scalar<uint64_t>(2, "Big", UINT64_MAX);
    expect_scalar<int64_t>(2, "Small", INT64_MIN);
    expect_datetime(2, "Stamp", {2024, 3, 5, 7, 4, 9, 12});
    // A declaration without a value starts at zero.
    expect_scalar<int64_t>(2, "Zero", 0);
    // An empty array must come back as an array with no elements, which differs from the empty
    // optional of a failed read.
    EXPECT_EQ(probe.read_array<double>(2, "None"), std::vector<double>{});
    // "Bool" belongs to the default set, so its absence shows that the file replaces that set and
    // does not add to it.
    EXPECT_EQ(probe.read_status(2, "Bool"), UA_STATUSCODE_BADNODEIDUNKNOWN);

    UaValue namespaces;
    ASSERT_EQ(probe.read(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY), namespaces), UA_STATUSCODE_GOOD);
    // "namespaces": 6 names the highest index. With the standard namespace 0 that makes seven
    // entries.
    EXPECT_EQ(namespaces->arrayLength, 7u);  // 0..6
}

// Each case starts the program afresh and expects it to end by itself with status 2, the code for
// bad arguments or configuration.
TEST(SimServerCommandLine, RefusesBadArgumentsAndConfigFilesWithStatusTwo) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* config;  // written to a file and passed with --config when set
    };
    // Many values lie just past a limit: Byte 256 after 255, SByte -129 below -128, and a read
    // limit of 4294967296, which is 2^32. The repeated id clashes because the first entry defaults
    // to namespace 2, which the second names outright. 2023 was no leap year.
    const Case cases[] = {
        {"port out of range", {"--port", "70000"}, nullptr},
        {"bulk namespace 0", {"--bulk", "1", "--bulk-ns", "2,0"}, nullptr},
        {"negative bulk structures", {"--bulk-structures", "-1"}, nullptr},
        {"bulk structures not a number", {"--bulk-structures", "many"}, nullptr},
        {"unknown option", {"--nope"}, nullptr},
        {"missing file", {"--config", "/nonexistent/sim.json"}, nullptr},
        {"not JSON", {}, "{"},
        {"unknown type", {}, R"({"variables": [{"id": "A", "type": "Int128"}]})"},
        {"Byte 256", {}, R"({"variables": [{"id": "A", "type": "Byte", "value": 256}]})"},
        {"SByte -129", {}, R"({"variables": [{"id": "A", "type": "SByte", "value": -129}]})"},
        {"UInt32 -1 as text", {}, R"({"variables": [{"id": "A", "type": "UInt32", "value": "-1"}]})"},
        {"Int64 beyond range", {}, R"({"variables": [{"id": "A", "type": "Int64", "value": 9223372036854775808}]})"},
        {"bad array element", {}, R"({"variables": [{"id": "A", "type": "Int16", "array": [1, "x"]}]})"},
        {"29 February 2023", {}, R"({"variables": [{"id": "A", "type": "DateTime", "value": "2023-02-29T00:00:00Z"}]})"},
        {"repeated id", {}, R"({"variables": [{"id": "A", "type": "Byte"}, {"id": "A", "type": "Byte", "ns": 2}]})"},
        {"value and array", {}, R"({"variables": [{"id": "A", "type": "Byte", "value": 1, "array": [1]}]})"},
        {"changing String", {}, R"({"variables": [{"id": "A", "type": "String", "change": true}]})"},
        {"unknown key", {}, R"({"variables": [{"id": "A", "type": "Byte", "readonly": true}]})"},
        {"refusal with an unknown status", {}, R"({"variables": [{"id": "A", "type": "Byte", "refuse_write": "BadLuck"}]})"},
        {"refusal with a Good status", {}, R"({"variables": [{"id": "A", "type": "Byte", "refuse_write": "Good"}]})"},
        {"refusal as a number", {}, R"({"variables": [{"id": "A", "type": "Byte", "refuse_write": 2148532224}]})"},
        {"change share 0", {"--change-share", "0"}, nullptr},
        {"change share above 100", {"--change-share", "100.5"}, nullptr},
        {"change share with a unit", {"--change-share", "1%"}, nullptr},
        {"negative latency", {"--latency-ms", "-1"}, nullptr},
        {"negative read limit", {"--max-nodes-per-read", "-1"}, nullptr},
        {"read limit beyond UInt32", {"--max-nodes-per-read", "4294967296"}, nullptr},
        {"items per call not a number", {"--max-monitored-items-per-call", "many"}, nullptr},
        {"unknown security mode", {"--security", "None,Encrypt"}, nullptr},
        {"empty security list", {"--security", ""}, nullptr},
        {"unknown policy", {"--policies", "Basic128Rsa15"}, nullptr},
        {"certificate without key", {"--cert", "server.der"}, nullptr},
        {"certificate and pki folder", {"--cert", "c.der", "--key", "k.der", "--pki", "pki"}, nullptr},
        {"user without password part", {"--user", "alice"}, nullptr},
        {"user without name", {"--user", ":secret"}, nullptr},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The arguments of the case follow the common ones, and --config is added only for cases
        // that bring a file text.
        std::vector<std::string> argv{UAFERRY_SIM_BIN, "--quiet"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.config) argv.insert(argv.end(), {"--config", dir.write("sim.json", c.config).string()});
        // Uses a bare child process because the exit status is the result under test, and no
        // server is expected to come up.
        ChildProcess proc;
        ASSERT_TRUE(proc.start(argv, dir / "out.log"));
        // A server that accepted the arguments would keep running, so the wait would end without a
        // status and fail the comparison.
        EXPECT_EQ(proc.wait_exit(10s), std::optional<int>(2)) << c.what;
    }
    // The refusal has to come before the server says it is ready.
    EXPECT_EQ(read_file(dir / "out.log").find("LISTENING"), std::string::npos);
}

// A variable declared with "refuse_write" refuses every write with its status and keeps
// serving its value, wherever it sits.
TEST_F(SimFixture, RefusesWritesWithTheDeclaredStatus) {
    TempDir dir;
    // The three entries sit in different places: directly under their id, below the path "Line1",
    // and under a numeric node id.
    auto config = dir.write("sim.json", R"({"variables": [
        {"id": "Denied", "type": "Int32", "value": 5, "refuse_write": "BadUserAccessDenied"},
        {"id": "Range", "type": "Double", "value": 1.5, "refuse_write": "BadOutOfRange", "path": "Line1"},
        {"node": "i=77", "type": "UInt16", "value": 7, "refuse_write": "BadWriteNotSupported"}]})");
    start({"--config", config.string()});
    EXPECT_EQ(probe.write_scalar<int32_t>(2, "Denied", 6), UA_STATUSCODE_BADUSERACCESSDENIED);
    // Still 5 and not 6, so the refused write did not reach the value.
    expect_scalar<int32_t>(2, "Denied", 5);
    EXPECT_EQ(probe.write_scalar<double>(2, "Range", 2.5), UA_STATUSCODE_BADOUTOFRANGE);
    expect_scalar<double>(2, "Range", 1.5);
    UaValue numeric;
    // The typed calls take string ids only, so the numeric node is read raw.
    ASSERT_EQ(probe.read(UA_NODEID_NUMERIC(2, 77), numeric), UA_STATUSCODE_GOOD);
    // Must stop the test when it fails, because the next line casts the data pointer on the
    // strength of it.
    ASSERT_TRUE(UA_Variant_hasScalarType(numeric.get(), &UA_TYPES[UA_TYPES_UINT16]));
    EXPECT_EQ(*static_cast<uint16_t*>(numeric->data), 7);
}

// Bulk ids count from 1 and each variable starts with its own number, so the first, the last and
// the one after the last show both the count and the values.
TEST_F(SimFixture, BulkVariablesExistInEveryBulkNamespace) {
    start({"--bulk", "100", "--bulk-ns", "2,5"});
    for (uint16_t ns : {2, 5}) {
        SCOPED_TRACE(ns);
        expect_scalar<double>(ns, "Bulk.1", 1.0);
        expect_scalar<double>(ns, "Bulk.100", 100.0);
        EXPECT_EQ(probe.read_status(ns, "Bulk.101"), UA_STATUSCODE_BADNODEIDUNKNOWN);
    }
    // The option is a list and not a range: 3 lies between 2 and 5 but gets no bulk variables.
    EXPECT_EQ(probe.read_status(3, "Bulk.1"), UA_STATUSCODE_BADNODEIDUNKNOWN);
    expect_scalar<int32_t>(4, "ReadOnly", 42);  // the default set is still there
}

TEST_F(SimFixture, ChangingVariablesCountOnFromTheirCurrentValue) {
    start({"--change-ms", "20", "--bulk", "3", "--bulk-change"});
    // value_or(0) turns a failed read into "not yet", so polling goes on until the limit. Reaching
    // 2 shows that the counter moves more than once.
    EXPECT_TRUE(eventually([&] { return probe.read_scalar<uint32_t>(3, "Counter").value_or(0) >= 2; }, 5s));
    // Bulk.3 starts at 3.0, so anything above that is a change made by the server.
    EXPECT_TRUE(eventually([&] { return probe.read_scalar<double>(2, "Bulk.3").value_or(0) > 3.0; }, 5s));
    ASSERT_EQ(probe.write_scalar<uint32_t>(2, "Counter", 1000), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(eventually(
        [&] {
            auto v = probe.read_scalar<uint32_t>(2, "Counter");
            // Above 1000 shows that counting goes on from the written value. The upper bound rules
            // out a jump elsewhere: at 20 ms per tick, five seconds hold only about 250 ticks.
            return v && *v > 1000 && *v < 1000000;
        },
        5s));
    expect_scalar<int32_t>(2, "Int32", -123456);  // other variables stay put
}

// Covers both signals that should end the server cleanly, and reuse of the port straight after a
// stop.
TEST_F(SimFixture, RestartsOnTheSamePortAndStopsWithStatusZero) {
    start();
    int port = sim.port();
    ASSERT_TRUE(sim.restart());
    EXPECT_EQ(sim.port(), port);
    // The fixture's probe still belongs to the session with the old process, so a new one connects
    // to the restarted server.
    UaProbe again;
    ASSERT_TRUE(again.connect(sim.endpoint()));
    EXPECT_EQ(again.read_scalar<uint8_t>(2, "Byte"), std::optional<uint8_t>(200));
    EXPECT_EQ(sim.stop(), std::optional<int>(0));  // SIGTERM

    // Asks for the same port by number, which works only if the stopped server has given it up.
    ASSERT_TRUE(sim.start({}, port));
    sim.signal(SIGINT);
    // The signal is sent without waiting, so the end of the process is polled for before its
    // status is asked.
    EXPECT_TRUE(eventually([&] { return !sim.running(); }, 5s));
    // The process has already ended by itself, and stop() still reports the status it ended with.
    EXPECT_EQ(sim.stop(), std::optional<int>(0));
}

TEST(SimServerPort, RefusesAPortAnotherServerListensOn) {
    SimServer first{UAFERRY_SIM_BIN}, second{UAFERRY_SIM_BIN};
    ASSERT_TRUE(first.start());
    EXPECT_FALSE(second.start({}, first.port()));
    // Status 1 means the start failed at run time, as opposed to 2 for bad arguments.
    EXPECT_EQ(second.stop(), std::optional<int>(1));
    // The failed attempt must leave the first server reachable and serving.
    UaProbe probe;
    ASSERT_TRUE(probe.connect(first.endpoint()));
    EXPECT_EQ(probe.read_scalar<uint8_t>(2, "Byte"), std::optional<uint8_t>(200));
}

// A test program that is killed (a CTest timeout) takes the server it started with it: the
// harness's children get SIGKILL when their parent dies.
TEST(SimServerLifetime, DiesWithTheProgramThatStartedIt) {
    TempDir dir;
    const std::vector<std::string> argv{UAFERRY_SIM_BIN, "--port", std::to_string(free_port()), "--quiet"};
    // Carries the server's process id from the forked program back to the test, which has no other
    // way to learn it.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The fork plays the test program that gets killed. The server must be started inside it, so
    // that the fork and not the test is its parent.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(pipe_fds[0]);
        ChildProcess sim;
        // A failed start is reported as -1, so the test does not wait for an id that never comes.
        const pid_t server = sim.start(argv, dir / "sim.log") ? sim.pid() : -1;
        // _exit() skips the exit handlers and static destructors that the fork copied from the
        // test process, which must not run twice.
        if (::write(pipe_fds[1], &server, sizeof server) != sizeof server) _exit(1);
        ::pause();  // until the test kills it
        _exit(0);
    }
    ::close(pipe_fds[1]);
    // The test closes its copy of the write end first. If the program dies without writing, the
    // read then returns at once and does not block.
    pid_t server = -1;
    const bool got = ::read(pipe_fds[0], &server, sizeof server) == sizeof server;
    ::close(pipe_fds[0]);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // Checked only after the program has been killed and reaped, so a failure here leaves no
    // process of that kind behind.
    ASSERT_TRUE(got && server > 0) << "the server did not start";
    // Ended: gone, or a zombie waiting for whoever adopted it to reap it.
    const auto ended = [server] {
        // The first three fields of this file are the id, the name and the state. If the process
        // is gone the file cannot be opened, extraction fails, and that counts as ended.
        std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
    };
    EXPECT_TRUE(eventually(ended, 10s, 50ms)) << "server " << server << " outlived its program";
    // Cleans up after a failed expectation, so a surviving server does not outlast the test run.
    if (!ended()) ::kill(server, SIGKILL);
}

// ---- change share ----

// 200 UInt32 variables V.1..V.200 in namespace 2, all changing, starting at 0.
std::string changing_config() {
    // Builds the list by hand, with a comma before each entry but the first, since JSON allows
    // none at the end.
    std::string vars;
    for (int k = 1; k <= 200; ++k)
        vars += std::string(k > 1 ? "," : "") + R"({"id": "V.)" + std::to_string(k) + R"(", "type": "UInt32", "change": true})";
    return R"({"variables": [)" + vars + "]}";
}

// Checks the share by its effect: counters that start at 0 and go up by one per change show how
// many changes happened and in which order.
TEST(SimChangeShare, EachTickChangesItsShareInTurn) {
    struct Case {
        const char* share;
        // With 200 variables, 10 % is 20 whole variables per tick, while 0.75 % is 1.5. For such
        // fractions the total need not be a multiple of anything, so the check is skipped.
        int per_tick;  // whole variables per tick; 0 when the share is a fraction of one
    };
    // 0.1 % of 200 is a fifth of a variable per tick: only the carried-over fractions
    // ever change one.
    const Case cases[] = {{"10", 20}, {"0.75", 0}, {"0.1", 0}, {"100", 200}};
    TempDir dir;
    auto config = dir.write("changing.json", changing_config());
    std::vector<std::string> ids;
    std::vector<UA_NodeId> nodes;
    for (int k = 1; k <= 200; ++k) ids.push_back("V." + std::to_string(k));
    // The node ids point into the strings of `ids`. That vector is complete by now, because adding
    // to it later could move short strings and break the pointers.
    for (const auto& id : ids) nodes.push_back(UA_NODEID_STRING(2, const_cast<char*>(id.c_str())));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.share);
        SimServer sim{UAFERRY_SIM_BIN};
        // Each share gets a server of its own, so all counters start from 0 again.
        ASSERT_TRUE(sim.start({"--config", config.string(), "--change-ms", "30", "--change-share", c.share}));
        UaProbe probe;
        ASSERT_TRUE(probe.connect(sim.endpoint()));
        // A Read is served between ticks, so each snapshot shows whole ticks. Taking the
        // variables in turn from V.1 means that after `total` changes every variable has
        // been changed total / 200 times and the first total % 200 once more.
        bool partial_round = false;
        uint64_t last_total = 0;
        // Stops early once two full rounds of 200 changes and an unfinished round have been seen.
        // At 100 % no round is ever unfinished, so all 30 snapshots are taken.
        for (int snapshot = 0; snapshot < 30 && (last_total < 400 || !partial_round); ++snapshot) {
            std::vector<UaNumber> values;
            // One request for all 200 nodes is essential: separate reads could fall into different
            // ticks and mix their states.
            ASSERT_EQ(probe.read_many(nodes, values), UA_STATUSCODE_GOOD);
            ASSERT_EQ(values.size(), 200u);
            // Each change adds one to one counter, so the sum of all counters is the number of
            // changes so far.
            uint64_t total = 0;
            for (const auto& v : values) {
                ASSERT_TRUE(v.value.has_value());
                total += static_cast<uint64_t>(*v.value);
            }
            // Integer division gives the finished rounds. With 430 changes, 430 / 200 is 2 and 430
            // % 200 is 30, so V.1 to V.30 must hold 3 and the others 2.
            for (size_t i = 0; i < values.size(); ++i)
                ASSERT_EQ(values[i].value, std::optional<double>(total / 200 + (i < total % 200 ? 1 : 0)))
                    << "V." << i + 1 << " after " << total << " changes";
            if (c.per_tick > 0) {
                // A snapshot that caught a tick half done would show up here as a total that is no
                // multiple of the share.
                EXPECT_EQ(total % c.per_tick, 0u) << total;
            }
            partial_round = partial_round || total % 200 != 0;
            EXPECT_GE(total, last_total);
            last_total = total;
            // Longer than the 30 ms tick, so snapshots normally differ from one another.
            std::this_thread::sleep_for(40ms);
        }
        // The bound is low for the sake of 0.1 %: 30 snapshots 40 ms apart span about 40 ticks,
        // and at a fifth of a change each that is about 8 changes.
        EXPECT_GE(last_total, 1u);
        // Only a share below 100 % leaves a round unfinished between ticks.
        EXPECT_EQ(partial_round, c.per_tick != 200);
    }
}

// ---- delaying relay ----

// Sockets the process holds, as /proc/<pid>/fd lists them.
int socket_count(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    // Closes the directory on return. If it cannot be opened, for example because the process has
    // ended, the loop does not run and the count is 0.
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    int count = 0;
    while (dirent* e = d ? readdir(d.get()) : nullptr) {
        // readlink() adds no terminating NUL. The zeroed buffer and the size reduced by one supply
        // it.
        char target[64] = {};
        std::string link = dir + "/" + e->d_name;
        // The link of a socket reads "socket:" followed by its number. rfind() with position 0
        // tests only the start of the text.
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && std::string(target).rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

// The socket count once it has not changed for 100 ms (bounded by `timeout`).
int settled_socket_count(pid_t pid, std::chrono::milliseconds timeout = 5s) {
    int count = socket_count(pid);
    // The result of eventually() is not used: if the count never settles, the last one seen is
    // returned.
    eventually(
        [&] {
            int before = count;
            // The pause between the two counts is inside the condition, which is why the polling
            // interval itself is only 1 ms.
            std::this_thread::sleep_for(100ms);
            count = socket_count(pid);
            return count == before;
        },
        timeout, 1ms);
    return count;
}

// A plain TCP connection to 127.0.0.1:port, closed with the object.
class RawConnection {
public:
    // A constructor cannot return a status, so a failed socket or connect leaves fd at -1 and ok()
    // reports it.
    explicit RawConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            // The descriptor is closed already. Resetting it keeps the destructor from closing the
            // number a second time, when it may belong to something else.
            fd = -1;
        }
    }
    ~RawConnection() {
        if (fd >= 0) ::close(fd);
    }
    // Not copyable, because two objects with the same descriptor would both close it.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool ok() const { return fd >= 0; }
    bool send_text(const std::string& text) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error result. Without it
        // SIGPIPE would end the whole test program. A partial send counts as failure.
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // True when the peer closes within `timeout`; what arrives before is read and dropped.
    bool closed_by_peer(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waits in steps of 50 ms, so the deadline is looked at regularly and overrun by one
            // step at most.
            if (::poll(&p, 1, 50) != 1) continue;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            // 0 is an orderly close and a negative result an error such as a reset. Both count as
            // closed, since the peer may end the connection either way.
            if (n <= 0) return true;
        }
        return false;
    }

private:
    int fd = -1;
};

using SimLatency = SimFixture;

// The delay sits in a relay in front of the server, so reads and writes through it are checked for
// both their timing and their content.
TEST_F(SimLatency, AnswersEveryRequestNoSoonerThanTheDelay) {
    start({"--latency-ms", "50"});
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        EXPECT_EQ(probe.read_scalar<int32_t>(2, "Int32"), std::optional<int32_t>(-123456));
        // Only the lower bound is checked. An upper one would depend on how busy the machine is.
        EXPECT_GE(Clock::now() - t0, 50ms);
    }
    auto t0 = Clock::now();
    EXPECT_EQ(probe.write_scalar<int16_t>(3, "Int16", 12), UA_STATUSCODE_GOOD);
    EXPECT_GE(Clock::now() - t0, 50ms);
    expect_scalar<int16_t>(3, "Int16", 12);
    // Strings and arrays of different sizes must pass through the relay unchanged.
    expect_scalar<std::string>(4, "Text", "hello world");
    EXPECT_EQ(probe.read_i32_array(2, "Int32Array"), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    // The ready line names the relay's port, the one the probe came through.
    EXPECT_NE(sim.output().find("LISTENING " + std::to_string(sim.port()) + "\n"), std::string::npos);
    // The relay still holds a live connection at this point, and that must not keep the process
    // from ending with status 0.
    EXPECT_EQ(sim.stop(), std::optional<int>(0));  // SIGTERM with a session open through the relay
}

TEST_F(SimLatency, AStalledConnectionDoesNotHoldUpTheOthers) {
    start({"--latency-ms", "20"});
    // Half a message header: the server waits for the rest that never comes.
    RawConnection stalled(sim.port());
    ASSERT_TRUE(stalled.ok());
    // An OPC UA message header has eight bytes: three for the type, one for the chunk kind, four
    // for the size. These are the first four.
    ASSERT_TRUE(stalled.send_text("HELF"));
    // Opened after the stalled connection, while the fixture's probe was connected before it, so
    // old and new sessions are both covered.
    UaProbe other;
    ASSERT_TRUE(other.connect(sim.endpoint()));
    // Alternates between the two sessions, so each has to make progress while the other and the
    // stalled connection are open.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(probe.read_scalar<uint8_t>(2, "Byte"), std::optional<uint8_t>(200));
        EXPECT_EQ(other.read_scalar<double>(3, "Double"), std::optional<double>(-2.5));
    }
}

TEST_F(SimLatency, ClosingEitherSideClosesTheOther) {
    // Starts the server without the fixture's start(), because a connected probe would hold
    // sockets of its own and blur the counts.
    ASSERT_TRUE(sim.start({"--latency-ms", "20"}));
    pid_t pid = sim.pid();
    // The baseline is taken once the count is steady, since the server may still be opening
    // sockets just after it reports ready.
    int idle = settled_socket_count(pid);
    {
        // A connection holds three sockets: the relay's two and the server's own.
        RawConnection client(sim.port());
        ASSERT_TRUE(client.ok());
        // The relay and the server share one process, so all three sockets appear under the same
        // pid. The test's own end belongs to the test process and is not counted.
        EXPECT_TRUE(eventually([&] { return socket_count(pid) == idle + 3; }, 5s)) << socket_count(pid);
    }
    // The client closed: the relay closes its side to the server, and the server its own.
    EXPECT_TRUE(eventually([&] { return socket_count(pid) == idle; }, 5s)) << socket_count(pid);

    // The server closes a connection that sends it garbage: the relay closes the client's.
    RawConnection junk(sim.port());
    ASSERT_TRUE(junk.ok());
    // 64 bytes are more than a full header, so the server has enough to see that the message type
    // is invalid and does not wait for more.
    ASSERT_TRUE(junk.send_text(std::string(64, 'X')));
    EXPECT_TRUE(junk.closed_by_peer(5s));
    // Back at the baseline, so no side of the connection was left open after the server closed
    // first.
    EXPECT_TRUE(eventually([&] { return socket_count(pid) == idle; }, 5s)) << socket_count(pid);
}

// ---- operation limits ----

// `count` copies of the node ns=2;s=Int32 (a Read may name a node more than once).
std::vector<UA_NodeId> int32_nodes(size_t count) {
    // Static because the returned node ids point to this buffer after the function has returned.
    // All copies share it, and none of them may be freed.
    static char id[] = "Int32";
    return std::vector<UA_NodeId>(count, UA_NODEID_STRING(2, id));
}

// Reads a numeric node of namespace 0, where servers publish their limits. A failed read and a
// value of another type both give an empty optional.
std::optional<uint32_t> read_uint32(UaProbe& probe, UA_UInt32 numeric_id) {
    UaValue v;
    if (probe.read(UA_NODEID_NUMERIC(0, numeric_id), v) != UA_STATUSCODE_GOOD ||
        v->type != &UA_TYPES[UA_TYPES_UINT32] || !UA_Variant_isScalar(v.get()))
        return std::nullopt;
    return *static_cast<const UA_UInt32*>(v->data);
}

TEST(SimLimits, ReadLimitRefusesTheWholeReadAndIsAnnounced) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // What the server tells clients and what it enforces are set separately, so a test can
        // have a server whose announcement is wrong.
        uint32_t announced;
        size_t enforced;  // 0: no limit
    };
    const Case cases[] = {
        {"no limit", {}, 0, 0},
        {"limit 7", {"--max-nodes-per-read", "7"}, 7, 7},
        {"limit 7 announced as 0", {"--max-nodes-per-read", "7", "--announce-max-nodes-per-read", "0"}, 0, 7},
        {"limit 7 announced as 20", {"--announce-max-nodes-per-read", "20", "--max-nodes-per-read", "7"}, 20, 7},
        {"no limit announced as 50", {"--announce-max-nodes-per-read", "50"}, 50, 0},
    };
    // Each case reads exactly the allowed number of nodes and then one more, which pins the limit
    // from both sides.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimServer sim{UAFERRY_SIM_BIN};
        ASSERT_TRUE(sim.start(c.args));
        UaProbe probe;
        ASSERT_TRUE(probe.connect(sim.endpoint()));
        EXPECT_EQ(read_uint32(probe, UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERREAD),
                  std::optional<uint32_t>(c.announced));
        std::vector<UaNumber> values;
        // Without a limit, 1000 nodes in one request stand for "as many as you like".
        size_t allowed = c.enforced > 0 ? c.enforced : 1000;
        ASSERT_EQ(probe.read_many(int32_nodes(allowed), values), UA_STATUSCODE_GOOD);
        ASSERT_EQ(values.size(), allowed);
        for (const auto& v : values) EXPECT_EQ(v.value, std::optional<double>(-123456));
        if (c.enforced > 0) {
            // With a limit of 7, eight nodes are refused as a whole, so there is no partial answer
            // with the first seven.
            EXPECT_EQ(probe.read_many(int32_nodes(c.enforced + 1), values), UA_STATUSCODE_BADTOOMANYOPERATIONS);
            // The vector still held the results of the read before, so this also shows that
            // read_many() cleared it.
            EXPECT_TRUE(values.empty());
        }
        // Single reads are unaffected and the session survives a refused Read.
        EXPECT_EQ(probe.read_scalar<int32_t>(2, "Int32"), std::optional<int32_t>(-123456));
    }
}

TEST(SimLimits, MonitoredItemLimitsPerCallAndPerSubscription) {
    SimServer sim{UAFERRY_SIM_BIN};
    // The two limits differ in effect: exceeding the one per call refuses the whole call,
    // exceeding the one per subscription refuses single items.
    ASSERT_TRUE(sim.start({"--max-monitored-items-per-call", "4", "--max-monitored-items-per-subscription", "6"}));
    UaProbe probe;
    ASSERT_TRUE(probe.connect(sim.endpoint()));
    EXPECT_EQ(read_uint32(probe, UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXMONITOREDITEMSPERCALL),
              std::optional<uint32_t>(4));
    uint32_t sub = probe.create_subscription();
    ASSERT_NE(sub, 0u);
    std::vector<UA_StatusCode> results;
    // Five items against a limit of four. Nothing is created, so the subscription is still empty
    // for the next call.
    EXPECT_EQ(probe.monitor(sub, int32_nodes(5), results), UA_STATUSCODE_BADTOOMANYOPERATIONS);
    ASSERT_EQ(probe.monitor(sub, int32_nodes(4), results), UA_STATUSCODE_GOOD);
    EXPECT_EQ(results, std::vector<UA_StatusCode>(4, UA_STATUSCODE_GOOD));
    // Two more fit into the subscription, the rest of the call is refused item by item.
    ASSERT_EQ(probe.monitor(sub, int32_nodes(4), results), UA_STATUSCODE_GOOD);
    EXPECT_EQ(results, (std::vector<UA_StatusCode>{UA_STATUSCODE_GOOD, UA_STATUSCODE_GOOD,
                                                   UA_STATUSCODE_BADTOOMANYMONITOREDITEMS,
                                                   UA_STATUSCODE_BADTOOMANYMONITOREDITEMS}));
    // The limit is per subscription: another one takes items again.
    uint32_t second = probe.create_subscription();
    ASSERT_NE(second, 0u);
    // Four items fit although the first subscription is full.
    ASSERT_EQ(probe.monitor(second, int32_nodes(4), results), UA_STATUSCODE_GOOD);
    EXPECT_EQ(results, std::vector<UA_StatusCode>(4, UA_STATUSCODE_GOOD));
}

TEST(SimLimits, WithoutOptionsMonitoredItemsAreUnlimited) {
    SimServer sim{UAFERRY_SIM_BIN};
    ASSERT_TRUE(sim.start());
    UaProbe probe;
    ASSERT_TRUE(probe.connect(sim.endpoint()));
    // An announced 0 means "no limit" in OPC UA.
    EXPECT_EQ(read_uint32(probe, UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXMONITOREDITEMSPERCALL),
              std::optional<uint32_t>(0));
    uint32_t sub = probe.create_subscription();
    ASSERT_NE(sub, 0u);
    std::vector<UA_StatusCode> results;
    // 300 items in one call to one subscription cover both kinds of limit at once.
    ASSERT_EQ(probe.monitor(sub, int32_nodes(300), results), UA_STATUSCODE_GOOD);
    EXPECT_EQ(results, std::vector<UA_StatusCode>(300, UA_STATUSCODE_GOOD));
}

// ---- security ----

// One server certificate for the tests that do not look at it, made by the first server
// that uses the folder and reused by the others (making an RSA key takes up to seconds).
std::string shared_pki() {
    // Static, so the folder is made on the first call and lives until the test program exits.
    // Servers of several tests can therefore use it one after another.
    static TempDir dir;
    return (dir / "pki").string();
}

// The three policies the tests try in turn, written as UaSecurity::policy expects them, without
// the URI prefix.
const char* const kPolicies[] = {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};

// Gives the spelling of the --security option. Every mode other than the two secured ones comes
// out as "None".
std::string mode_name(UA_MessageSecurityMode mode) {
    return mode == UA_MESSAGESECURITYMODE_SIGN ? "Sign" : mode == UA_MESSAGESECURITYMODE_SIGNANDENCRYPT ? "SignAndEncrypt" : "None";
}

// Finds out what is offered by trying everything: None, and both secured modes with each of the
// three policies, seven attempts per server.
TEST(SimSecurity, OffersExactlyTheChosenModesAndPolicies) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::set<std::string> offered;  // "None" or "mode/policy"
    };
    const Case cases[] = {
        {"default", {}, {"None"}},
        {"encrypted with one policy", {"--security", "SignAndEncrypt", "--policies", "Basic256Sha256"},
         {"SignAndEncrypt/Basic256Sha256"}},
        {"None and signed with two policies",
         {"--security", "None,Sign", "--policies", "Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss"},
         {"None", "Sign/Aes128_Sha256_RsaOaep", "Sign/Aes256_Sha256_RsaPss"}},
        {"every mode, every policy",
         {"--security", "SignAndEncrypt,None,Sign"},
         {"None", "Sign/Basic256Sha256", "Sign/Aes128_Sha256_RsaOaep", "Sign/Aes256_Sha256_RsaPss",
          "SignAndEncrypt/Basic256Sha256", "SignAndEncrypt/Aes128_Sha256_RsaOaep",
          "SignAndEncrypt/Aes256_Sha256_RsaPss"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimServer sim{UAFERRY_SIM_BIN};
        std::vector<std::string> args = c.args;
        // The default case stays without any argument, so it really shows what a plain start
        // offers.
        if (!args.empty()) args.insert(args.end(), {"--pki", shared_pki()});
        ASSERT_TRUE(sim.start(args));
        // A mode and policy is offered when a client can open a session with it.
        std::set<std::string> connected;
        UaProbe plain;
        // A default UaSecurity means mode None and an anonymous user.
        if (plain.connect_with(sim.endpoint(), UaSecurity{}) == UA_STATUSCODE_GOOD) connected.insert("None");
        for (auto mode : {UA_MESSAGESECURITYMODE_SIGN, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT}) {
            for (const char* policy : kPolicies) {
                UaSecurity security;
                security.mode = mode;
                security.policy = policy;
                UaProbe probe;
                // A refused combination is no failure here. It is just not recorded, and the
                // comparison at the end decides.
                if (probe.connect_with(sim.endpoint(), security) != UA_STATUSCODE_GOOD) continue;
                connected.insert(mode_name(mode) + "/" + policy);
                // A session that opens must also carry data, so one value is read through it.
                EXPECT_EQ(probe.read_scalar<int32_t>(2, "Int32"), std::optional<int32_t>(-123456)) << policy;
            }
        }
        // Comparing whole sets reports a combination that is missing as well as one that should
        // not be there.
        EXPECT_EQ(connected, c.offered);
    }
}

// Looks first at what the server announces for the user name token and then logs in, so the
// announcement and the behaviour are both covered.
TEST(SimSecurity, PasswordOnTheNoneEndpointIsEncryptedUnlessPlainTextIsAllowed) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string token_policy;  // of the user name token on the None endpoint; "" is plain text
    };
    // The args are added to a common command line with a user. The second case narrows --policies
    // to one, and the token must then use that one.
    const Case cases[] = {
        {"default", {}, "Basic256Sha256"},
        {"only the RSA-PSS policy", {"--policies", "Aes256_Sha256_RsaPss"}, "Aes256_Sha256_RsaPss"},
        {"plain text allowed", {"--plain-password"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimServer sim{UAFERRY_SIM_BIN};
        std::vector<std::string> args{"--user", "alice:secret", "--pki", shared_pki()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(sim.start(args));
        auto endpoints = UaProbe::endpoints(sim.endpoint());
        ASSERT_TRUE(endpoints.has_value());
        // Without --security only the None endpoint exists, so front() below is the one meant.
        ASSERT_EQ(endpoints->size(), 1u);
        const UaEndpoint& none = endpoints->front();
        EXPECT_EQ(none.policy, "None");
        // Copied into a set so that tokens can be looked up whatever their order in the
        // announcement.
        std::set<std::pair<UA_UserTokenType, std::string>> tokens(none.tokens.begin(), none.tokens.end());
        EXPECT_EQ(tokens.count({UA_USERTOKENTYPE_USERNAME, c.token_policy}), 1u);
        // A configured user does not switch anonymous access off. That takes --no-anonymous.
        EXPECT_EQ(tokens.count({UA_USERTOKENTYPE_ANONYMOUS, ""}), 1u);

        UaSecurity login;
        login.user = "alice";
        login.password = "secret";
        UaProbe probe;
        // The mode is None, but the user name makes connect_with() load the security policies,
        // which the client needs to encrypt the password.
        ASSERT_EQ(probe.connect_with(sim.endpoint(), login), UA_STATUSCODE_GOOD);
        EXPECT_EQ(probe.read_scalar<uint8_t>(2, "Byte"), std::optional<uint8_t>(200));
        login.password = "wrong";
        // The same probe is used again. connect_with() drops the good session first, so the status
        // belongs to the new attempt alone.
        EXPECT_EQ(probe.connect_with(sim.endpoint(), login), UA_STATUSCODE_BADUSERACCESSDENIED);
    }
}

TEST(SimSecurity, SignAndEncryptSessionWithAUserLogsInReadsAndWrites) {
    // Directly and through the delaying relay.
    const std::vector<std::string> server_variants[] = {{}, {"--latency-ms", "5"}};
    // Runs the whole set of logins twice, so the relay is shown to pass encrypted traffic through
    // unchanged.
    for (const auto& variant : server_variants) {
        SCOPED_TRACE(variant.empty() ? "direct" : "through the relay");
        TempDir dir;
        std::string cert = (dir / "server.der").string();
        SimServer sim{UAFERRY_SIM_BIN};
        // Two users are given by repeating --user. Bob's password is also tried with alice's name
        // below, which shows that each password belongs to one user.
        std::vector<std::string> args{"--security", "SignAndEncrypt", "--user", "alice:secret", "--user",
                                      "bob:b0b",    "--no-anonymous", "--cert-out", cert, "--pki", shared_pki()};
        args.insert(args.end(), variant.begin(), variant.end());
        ASSERT_TRUE(sim.start(args));
        struct Case {
            const char* what;
            const char* policy;
            const char* user;
            const char* password;
            UA_StatusCode expected;
        };
        const Case cases[] = {
            {"alice", "Basic256Sha256", "alice", "secret", UA_STATUSCODE_GOOD},
            {"bob", "Aes128_Sha256_RsaOaep", "bob", "b0b", UA_STATUSCODE_GOOD},
            {"alice, RSA-PSS", "Aes256_Sha256_RsaPss", "alice", "secret", UA_STATUSCODE_GOOD},
            {"wrong password", "Basic256Sha256", "alice", "b0b", UA_STATUSCODE_BADUSERACCESSDENIED},
            {"unknown user", "Basic256Sha256", "carol", "secret", UA_STATUSCODE_BADUSERACCESSDENIED},
            // No endpoint offers an anonymous token, so the client finds none to use.
            {"anonymous", "Basic256Sha256", "", "", UA_STATUSCODE_BADIDENTITYTOKENREJECTED},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            UaSecurity security;
            security.mode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
            security.policy = c.policy;
            security.user = c.user;
            security.password = c.password;
            // The client trusts only the certificate this server has just written, so each attempt
            // also checks the server's identity.
            security.trusted = {cert};
            UaProbe probe;
            // A failed ASSERT ends the test here, so a session with the wrong status is not used
            // further.
            ASSERT_EQ(probe.connect_with(sim.endpoint(), security), c.expected);
            // The refused cases end here, as they have no session to read or write with.
            if (c.expected != UA_STATUSCODE_GOOD) continue;
            EXPECT_EQ(probe.read_scalar<int64_t>(3, "Int64"), std::optional<int64_t>(INT64_MIN));
            // Writes the user's own name, so reading it back cannot succeed by chance with the
            // value an earlier user left.
            EXPECT_EQ(probe.write_scalar<std::string>(3, "String", c.user), UA_STATUSCODE_GOOD);
            EXPECT_EQ(probe.read_scalar<std::string>(3, "String"), std::optional<std::string>(c.user));
            // Logging in does not widen access: read-only variables and the type rule apply as
            // they do in anonymous sessions.
            EXPECT_EQ(probe.write_scalar<int32_t>(3, "ReadOnly", 1), UA_STATUSCODE_BADNOTWRITABLE);
            EXPECT_EQ(probe.write_scalar<float>(3, "String", 1.0f), UA_STATUSCODE_BADTYPEMISMATCH);
        }
        UaProbe plain;
        // connect() asks for mode None, which --security SignAndEncrypt leaves out.
        EXPECT_FALSE(plain.connect(sim.endpoint()));  // no None endpoint
        EXPECT_EQ(sim.stop(), std::optional<int>(0));
    }
}

// Runs the same server with and without the option, so the difference in the anonymous result
// comes from the option alone.
TEST(SimSecurity, NoAnonymousRefusesAnonymousSessionsOnTheNoneEndpoint) {
    struct Case {
        std::vector<std::string> args;
        bool anonymous;
    };
    const Case cases[] = {{{}, true}, {{"--no-anonymous"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.anonymous ? "anonymous allowed" : "--no-anonymous");
        SimServer sim{UAFERRY_SIM_BIN};
        std::vector<std::string> args{"--user", "alice:secret", "--pki", shared_pki()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(sim.start(args));
        UaProbe anonymous;
        UA_StatusCode rc = anonymous.connect_with(sim.endpoint(), UaSecurity{});
        // Compares only success or failure, since the exact status of a refusal is not the point
        // here. It is printed to help when the check fails.
        EXPECT_EQ(rc == UA_STATUSCODE_GOOD, c.anonymous) << UA_StatusCode_name(rc);
        UaSecurity login;
        login.user = "alice";
        login.password = "secret";
        UaProbe user;
        // The named user must get in on both servers, which shows that the option closes anonymous
        // access only.
        ASSERT_EQ(user.connect_with(sim.endpoint(), login), UA_STATUSCODE_GOOD);
        EXPECT_EQ(user.write_scalar<bool>(4, "Bool", true), UA_STATUSCODE_GOOD);
        EXPECT_EQ(user.read_scalar<bool>(4, "Bool"), std::optional<bool>(true));
    }
}

// Follows one certificate through its life: written out, kept in the folder, used for the
// connection, and still the same after a restart.
TEST(SimSecurity, CertOutWritesTheServerCertificateAndThePkiFolderKeepsIt) {
    TempDir dir;
    std::string out = (dir / "server.der").string();
    std::string pki = (dir / "pki").string();
    SimServer sim{UAFERRY_SIM_BIN};
    ASSERT_TRUE(sim.start({"--security", "SignAndEncrypt", "--pki", pki, "--cert-out", out}));
    // A DER certificate that parses, for the application the server announces.
    EXPECT_EQ(certificate_subject(out), std::optional<std::string>("C=DE, O=uaferry, CN=uaferry-sim@localhost"));
    // Kept as the reference for the comparisons after the restart and with the second server.
    std::string first = read_file(out);
    EXPECT_EQ(read_file(dir / "pki" / "server_cert.der"), first);
    struct stat key_stat {};
    ASSERT_EQ(stat((dir / "pki" / "server_key.der").c_str(), &key_stat), 0);
    // The mask leaves only the permission bits. The private key may be read and written by its
    // owner and by nobody else.
    EXPECT_EQ(key_stat.st_mode & 0777, 0600u);

    // It is the certificate the server uses: a client that trusts only it connects, a
    // client that trusts only another one does not.
    ASSERT_TRUE(make_certificate("urn:uaferry:test:other", (dir / "other.der").string(), (dir / "other.key").string()));
    struct Case {
        const char* what;
        std::string trusted;
        bool connects;
    };
    const Case cases[] = {{"trusting the written certificate", out, true},
                          {"trusting another certificate", (dir / "other.der").string(), false}};
    // A lambda, because the same two attempts are made before and after the restart.
    auto check = [&] {
        for (const auto& c : cases) {
            UaSecurity security;
            security.mode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
            // A non-empty trust list makes the client verify the server. An empty one would accept
            // any certificate and the second case could not fail.
            security.trusted = {c.trusted};
            UaProbe probe;
            EXPECT_EQ(probe.connect_with(sim.endpoint(), security) == UA_STATUSCODE_GOOD, c.connects) << c.what;
        }
    };
    check();
    // A restart with the same folder keeps the certificate.
    ASSERT_TRUE(sim.restart());
    // The restart writes the file again, and equal bytes mean the certificate came from the folder
    // and was not made anew.
    EXPECT_EQ(read_file(out), first);
    check();

    // Without the folder every start makes a certificate of its own.
    std::string loose = (dir / "loose.der").string();
    // Started without --pki, so it has nowhere to keep a certificate between starts.
    SimServer other{UAFERRY_SIM_BIN};
    ASSERT_TRUE(other.start({"--security", "SignAndEncrypt", "--cert-out", loose}));
    std::string made = read_file(loose);
    ASSERT_TRUE(other.restart());
    // Guards the comparison that follows: if the file had never been written, the difference would
    // prove nothing.
    EXPECT_FALSE(made.empty());
    EXPECT_NE(read_file(loose), made);
    // The second server did not pick up the first one's certificate either.
    EXPECT_NE(made, first);
}

// The PEM text of DER bytes: base64 in lines of 64 between the two markers.
std::string pem(const std::string& der, const std::string& label) {
    // Only borrows the bytes of `der`, so this struct is never cleared. `base64` is allocated by
    // the library and is.
    UA_ByteString bytes{der.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(der.data()))};
    UA_String base64 = UA_STRING_NULL;
    EXPECT_EQ(UA_ByteString_toBase64(&bytes, &base64), UA_STATUSCODE_GOOD);
    std::string text(reinterpret_cast<const char*>(base64.data), base64.length);
    UA_String_clear(&base64);
    std::string out = "-----BEGIN " + label + "-----\n";
    // substr() stops at the end of the text, so the last line may be shorter: 100 characters give
    // lines of 64 and 36.
    for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

TEST(SimSecurity, TakesTheCertificateAndKeyFromDerOrPemFiles) {
    TempDir dir;
    // The client will trust this certificate, and the server is to present it from each of the
    // files made below.
    ASSERT_TRUE(make_certificate("urn:uaferry:sim", (dir / "cert.der").string(), (dir / "key.der").string()));
    std::string cert_der = read_file(dir / "cert.der");
    dir.write("cert.pem", pem(cert_der, "CERTIFICATE"));
    dir.write("key.pem", pem(read_file(dir / "key.der"), "RSA PRIVATE KEY"));
    struct Case {
        const char* cert;
        const char* key;
    };
    // The third pair mixes the forms, so the format has to be recognised for each file separately.
    const Case cases[] = {{"cert.der", "key.der"}, {"cert.pem", "key.pem"}, {"cert.pem", "key.der"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " + " + c.key);
        std::string out = (dir / "out.der").string();
        SimServer sim{UAFERRY_SIM_BIN};
        ASSERT_TRUE(sim.start({"--security", "SignAndEncrypt", "--cert", (dir / c.cert).string(), "--key",
                               (dir / c.key).string(), "--cert-out", out}));
        // --cert-out writes DER whatever form the certificate was loaded from, so the bytes equal
        // the original file in every case.
        EXPECT_EQ(read_file(out), cert_der);
        UaSecurity security;
        security.mode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
        // The client trusts the original DER file only, so connecting proves that the server uses
        // this certificate and has the matching key.
        security.trusted = {(dir / "cert.der").string()};
        UaProbe probe;
        ASSERT_EQ(probe.connect_with(sim.endpoint(), security), UA_STATUSCODE_GOOD);
        EXPECT_EQ(probe.read_scalar<uint16_t>(2, "UInt16"), std::optional<uint16_t>(65535));
    }
}

// Here the server checks the client, the reverse of the earlier trust tests. Two client identities
// are tried against different trust folders.
TEST(SimSecurity, TrustDirAcceptsOnlyTheClientCertificatesInIt) {
    TempDir dir;
    ASSERT_TRUE(make_certificate("urn:uaferry:test:a", (dir / "a.der").string(), (dir / "a.key").string()));
    ASSERT_TRUE(make_certificate("urn:uaferry:test:b", (dir / "b.der").string(), (dir / "b.key").string()));
    std::filesystem::create_directories(dir / "trust_a");
    std::filesystem::create_directories(dir / "empty");
    // Only the certificate goes into the folder. The server needs no client key to recognise a
    // client.
    std::filesystem::copy_file(dir / "a.der", dir / "trust_a" / "a.der");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* client;
        bool connects;
    };
    // An empty folder trusts nobody, whereas leaving the option out accepts any client
    // certificate. The two must not be confused.
    const Case cases[] = {
        {"trusted client", {"--trust-dir", (dir / "trust_a").string()}, "a", true},
        {"other client", {"--trust-dir", (dir / "trust_a").string()}, "b", false},
        {"empty trust folder", {"--trust-dir", (dir / "empty").string()}, "a", false},
        {"no trust folder", {}, "b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimServer sim{UAFERRY_SIM_BIN};
        std::vector<std::string> args{"--security", "SignAndEncrypt", "--pki", shared_pki()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(sim.start(args));
        UaSecurity security;
        security.mode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
        // Replaces the shared test identity with the one the case names, so the server sees
        // certificate "a" or "b".
        security.cert_file = (dir / (std::string(c.client) + ".der")).string();
        security.key_file = (dir / (std::string(c.client) + ".key")).string();
        UaProbe probe;
        UA_StatusCode rc = probe.connect_with(sim.endpoint(), security);
        // The probe sets no trust list of its own, so a refusal comes from the server's check of
        // the client.
        EXPECT_EQ(rc == UA_STATUSCODE_GOOD, c.connects) << UA_StatusCode_name(rc);
    }
}

// The command lines are well formed and only the files are unusable, so status 1 is expected and
// not the 2 of bad arguments.
TEST(SimSecurity, UnusableCertificateFilesStopTheStartWithStatusOne) {
    TempDir dir;
    // The file exists and can be read, so this case gets past the check that the "missing files"
    // case stops at.
    dir.write("junk.der", "not a certificate");
    std::filesystem::create_directories(dir / "trust");
    dir.write("trust/junk.der", "not a certificate either");
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // The first two cases concern the server's own certificate, the last two the folder of trusted
    // clients.
    const Case cases[] = {
        {"missing files", {"--cert", (dir / "none.der").string(), "--key", (dir / "none.key").string()}},
        {"junk certificate", {"--cert", (dir / "junk.der").string(), "--key", (dir / "junk.der").string()}},
        {"junk in the trust folder", {"--trust-dir", (dir / "trust").string()}},
        {"missing trust folder", {"--trust-dir", (dir / "nowhere").string()}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{UAFERRY_SIM_BIN, "--quiet", "--security", "SignAndEncrypt"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess proc;
        ASSERT_TRUE(proc.start(argv, dir / "out.log"));
        // The limit is longer than for bad arguments, because the trust folder cases name no
        // certificate and the server may have to make an RSA key before it fails.
        EXPECT_EQ(proc.wait_exit(20s), std::optional<int>(1)) << c.what;
    }
    // No ready line may appear: a server that cannot use its certificate files must not come up
    // with less security than asked for.
    EXPECT_EQ(read_file(dir / "out.log").find("LISTENING"), std::string::npos);
}

}  // namespace
}  // namespace tarn::test
