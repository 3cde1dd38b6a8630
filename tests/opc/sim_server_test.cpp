// Smoke tests of the simulation server and its fixtures: the values other tests rely on,
// the config file, bulk and changing variables, restarts and clean stops.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

#include <open62541/nodeids.h>

#include "support/sim_server.h"
#include "support/ua_probe.h"

namespace tarn::test {
namespace {

// Pairs one server process with one client probe. The probe is declared last and so destroyed
// first, while the server object still exists. A test calls start() before any of the expect
// helpers, since they read through the connected probe.
class SimFixture : public ::testing::Test {
protected:
    // The assertions return from start() alone, so after a failed start the test body still runs
    // and its reads fail as well.
    void start(std::vector<std::string> args = {}) {
        ASSERT_TRUE(sim.start(std::move(args)));
        ASSERT_TRUE(probe.connect(sim.endpoint()));
    }

    // Callers spell out T because it selects the type to read; deduced from a literal such as -7
    // it would be int.
    template <typename T>
    void expect_scalar(uint16_t ns, const std::string& id, const T& expected) {
        SCOPED_TRACE(id);
        // Comparing optionals lets a read that gave no value show up as an ordinary mismatch, with
        // no dereference of an empty result.
        EXPECT_EQ(probe.read_scalar<T>(ns, id), std::optional<T>(expected));
    }

    // The fields are year, month, day, hour, minute, second and millisecond, in that order.
    // Anything finer than a millisecond is not compared.
    void expect_datetime(uint16_t ns, const std::string& id, std::vector<int> fields) {
        SCOPED_TRACE(id);
        auto t = probe.read_datetime(ns, id);
        ASSERT_TRUE(t.has_value());
        UA_DateTimeStruct s = UA_DateTime_toStruct(*t);
        EXPECT_EQ((std::vector<int>{s.year, s.month, s.day, s.hour, s.min, s.sec, s.milliSec}), fields);
    }

    SimServer sim;
    UaProbe probe;
};

using DefaultSet = SimFixture;

TEST_F(DefaultSet, ServesItsInitialValuesInNamespacesTwoToFour) {
    start();
    // The three namespaces hold the same ids with the same initial values, so one list serves them
    // all.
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
        expect_scalar<float>(ns, "Float", 0.1f);
        expect_scalar<double>(ns, "Double", -2.5);
        expect_scalar<std::string>(ns, "String", "");
        expect_scalar<std::string>(ns, "Text", "hello world");
        expect_scalar<int32_t>(ns, "ReadOnly", 42);
        // Counter has to stand still in a server started without options; the test with
        // --change-ms sees it move.
        expect_scalar<uint32_t>(ns, "Counter", 0);
        expect_datetime(ns, "DateTime", {1999, 12, 31, 23, 59, 59, 999});
        // Six milliseconds after DateTime, yet all seven fields differ, so a slip in carrying over
        // any of them shows.
        expect_datetime(ns, "DateTime2", {2000, 1, 1, 0, 0, 0, 5});
        EXPECT_EQ(probe.read_i32_array(ns, "Int32Array"), (std::vector<int32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(probe.read_array<double>(ns, "DoubleArray"), (std::vector<double>{1.5, 2.5, 3.5}));
        EXPECT_EQ(probe.read_array<bool>(ns, "BoolArray"), (std::vector<bool>{true, false, true}));
        UaValue guid;
        ASSERT_EQ(probe.read(ns, "Guid", guid), UA_STATUSCODE_GOOD);
        // Type descriptors are entries of the one UA_TYPES table, so comparing addresses is
        // enough. The Guid's value itself is not checked.
        EXPECT_EQ(guid->type, &UA_TYPES[UA_TYPES_GUID]);
    }
    EXPECT_EQ(probe.read_status(5, "Bool"), UA_STATUSCODE_BADNODEIDUNKNOWN);
    // Exactly one ready line, naming the port.
    std::string out = sim.output();
    // The newline belongs to the search text: without it, port 4840 would also be found in a line
    // naming 48401.
    std::string line = "LISTENING " + std::to_string(sim.port()) + "\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // Searching from one character past the first hit finds a second ready line. Had the first
    // search failed, npos + 1 wraps to 0 and the whole output is searched.
    EXPECT_EQ(out.find("LISTENING", out.find(line) + 1), std::string::npos) << out;
}

TEST_F(DefaultSet, AcceptsWritesOfTheVariablesOwnTypeOnly) {
    start();
    struct Case {
        const char* what;
        std::function<UA_StatusCode(UaProbe&)> write;
        UA_StatusCode expected;
    };
    // The accepted writes change the server for the checks after the loop, so a new case that
    // succeeds may need its new value added there.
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
    // The refused Float write carried 1.5, so the initial -2.5 shows that it left nothing behind.
    expect_scalar<double>(2, "Double", -2.5);
    expect_scalar<int32_t>(2, "ReadOnly", 42);
    // The write replaced five elements with six, so the length of the array variable is not fixed.
    EXPECT_EQ(probe.read_i32_array(2, "Int32Array"), (std::vector<int32_t>{9, 8, 7, 6, 5, 4}));
}

TEST_F(SimFixture, ConfigFileDeclaresTheVariablesInsteadOfTheDefaultSet) {
    TempDir dir;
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
    // The explicit length keeps the NUL and the X; built from the bare literal, the string would
    // end after the P.
    expect_scalar<std::string>(3, "Pump.Name", std::string("P\0X", 3));
    EXPECT_EQ(probe.write_scalar<std::string>(3, "Pump.Name", "other"), UA_STATUSCODE_BADNOTWRITABLE);
    expect_scalar<uint64_t>(2, "Big", UINT64_MAX);
    expect_scalar<int64_t>(2, "Small", INT64_MIN);
    expect_datetime(2, "Stamp", {2024, 3, 5, 7, 4, 9, 12});
    // Declared without a value, an Int64 starts at 0.
    expect_scalar<int64_t>(2, "Zero", 0);
    EXPECT_EQ(probe.read_array<double>(2, "None"), std::vector<double>{});
    EXPECT_EQ(probe.read_status(2, "Bool"), UA_STATUSCODE_BADNODEIDUNKNOWN);

    UaValue namespaces;
    ASSERT_EQ(probe.read(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY), namespaces), UA_STATUSCODE_GOOD);
    // The number 6 in the config is the highest index, not the count: namespace 0 comes on top,
    // which makes 7 entries.
    EXPECT_EQ(namespaces->arrayLength, 7u);  // 0..6
}

TEST(SimServerCommandLine, RefusesBadArgumentsAndConfigFilesWithStatusTwo) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* config;  // written to a file and passed with --config when set
    };
    // Range cases sit one step outside: 256 for Byte, -129 for SByte, 9223372036854775808 for
    // Int64. The repeated id is a clash because an entry without ns is in namespace 2 already. The
    // unknown key is a near miss of read_only, which has to be refused and not silently ignored.
    const Case cases[] = {
        {"port out of range", {"--port", "70000"}, nullptr},
        {"bulk namespace 0", {"--bulk", "1", "--bulk-ns", "2,0"}, nullptr},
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
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::vector<std::string> argv{UAFERRY_SIM_BIN, "--quiet"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A null config passes no --config at all, while "{" is written out and must fail as JSON.
        if (c.config) argv.insert(argv.end(), {"--config", dir.write("sim.json", c.config).string()});
        ChildProcess proc;
        ASSERT_TRUE(proc.start(argv, dir / "out.log"));
        // The wait is bounded, so a case that the server accepts by mistake fails here and does
        // not hang the run.
        EXPECT_EQ(proc.wait_exit(10s), std::optional<int>(2)) << c.what;
    }
    EXPECT_EQ(read_file(dir / "out.log").find("LISTENING"), std::string::npos);
}

// Bulk ids count from 1 and start with their own number as value, so --bulk 100 gives Bulk.1 to
// Bulk.100 and no Bulk.101.
TEST_F(SimFixture, BulkVariablesExistInEveryBulkNamespace) {
    start({"--bulk", "100", "--bulk-ns", "2,5"});
    for (uint16_t ns : {2, 5}) {
        SCOPED_TRACE(ns);
        expect_scalar<double>(ns, "Bulk.1", 1.0);
        expect_scalar<double>(ns, "Bulk.100", 100.0);
        EXPECT_EQ(probe.read_status(ns, "Bulk.101"), UA_STATUSCODE_BADNODEIDUNKNOWN);
    }
    // Namespace 3 exists for the default set but is not in the --bulk-ns list.
    EXPECT_EQ(probe.read_status(3, "Bulk.1"), UA_STATUSCODE_BADNODEIDUNKNOWN);
    expect_scalar<int32_t>(4, "ReadOnly", 42);  // the default set is still there
}

TEST_F(SimFixture, ChangingVariablesCountOnFromTheirCurrentValue) {
    start({"--change-ms", "20", "--bulk", "3", "--bulk-change"});
    // A read without a value counts as 0 and is simply tried again until the time is up.
    EXPECT_TRUE(eventually([&] { return probe.read_scalar<uint32_t>(3, "Counter").value_or(0) >= 2; }, 5s));
    // Bulk.3 starts at 3.0, so anything above it proves a change.
    EXPECT_TRUE(eventually([&] { return probe.read_scalar<double>(2, "Bulk.3").value_or(0) > 3.0; }, 5s));
    ASSERT_EQ(probe.write_scalar<uint32_t>(2, "Counter", 1000), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(eventually(
        [&] {
            auto v = probe.read_scalar<uint32_t>(2, "Counter");
            // Above 1000 means that counting went on from the written value; the upper bound rules
            // out a wild jump.
            return v && *v > 1000 && *v < 1000000;
        },
        5s));
    expect_scalar<int32_t>(2, "Int32", -123456);  // other variables stay put
}

TEST_F(SimFixture, RestartsOnTheSamePortAndStopsWithStatusZero) {
    start();
    int port = sim.port();
    ASSERT_TRUE(sim.restart());
    EXPECT_EQ(sim.port(), port);
    // The fixture's probe was connected to the process before the restart, so a new one checks the
    // new process.
    UaProbe again;
    ASSERT_TRUE(again.connect(sim.endpoint()));
    EXPECT_EQ(again.read_scalar<uint8_t>(2, "Byte"), std::optional<uint8_t>(200));
    EXPECT_EQ(sim.stop(), std::optional<int>(0));  // SIGTERM

    ASSERT_TRUE(sim.start({}, port));
    sim.signal(SIGINT);
    // The process has to end by SIGINT before stop() is called, or stop() could be what ended it.
    // The status is still available afterwards.
    EXPECT_TRUE(eventually([&] { return !sim.running(); }, 5s));
    EXPECT_EQ(sim.stop(), std::optional<int>(0));
}

TEST(SimServerPort, RefusesAPortAnotherServerListensOn) {
    SimServer first, second;
    ASSERT_TRUE(first.start());
    EXPECT_FALSE(second.start({}, first.port()));
    // A port in use gives status 1, apart from the 2 for bad arguments or config files.
    EXPECT_EQ(second.stop(), std::optional<int>(1));
    UaProbe probe;
    // The refused start must not disturb the first server, which still accepts a session and
    // serves its values.
    ASSERT_TRUE(probe.connect(first.endpoint()));
    EXPECT_EQ(probe.read_scalar<uint8_t>(2, "Byte"), std::optional<uint8_t>(200));
}

}  // namespace
}  // namespace tarn::test
