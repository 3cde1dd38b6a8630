// `uaferry -T`: check_configuration(..., live) against the simulation server, as a table
// of files (a good one; an unknown node; a wrong type; an element beyond its array; a
// read-only variable configured writable; a variable that cannot be read; a structure; a
// namespace URI the server lacks; an unreachable port) with the lines each must print and
// the exit code; server-defined structures and methods.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opc/loopback_listener.h"
#include "service/config_check.h"
#include "support/process.h"
#include "support/sim_server.h"

namespace tarn::test {
namespace {

using nlohmann::json;

// Composes a small uaferry.json with file_with() and channel(), writes it to a TempDir, passes its
// path to check_configuration and judges the returned status and the text caught in a string
// stream. Whatever listens must be up first, because its port is written into the file. Two tests
// loop over LiveCase tables against one running SimServer; the other two replace it with a
// listener that stays silent or with a port from free_port(). The expected messages quote names,
// types and lengths set here and in file_with(), so a change to either has to be carried into the
// tables.
const char* const kServerConfig = R"({"namespace_uris": ["urn:test:line"], "variables": [
    {"nsu": "urn:test:line", "id": "Speed", "type": "Float", "value": 1.5},
    {"nsu": "urn:test:line", "id": "Arr", "type": "Int32", "array": [1, 2, 3]},
    {"nsu": "urn:test:line", "id": "Locked", "type": "Int32", "value": 4, "read_only": true},
    {"nsu": "urn:test:line", "id": "Hidden", "type": "Int32", "value": 5, "no_read": true},
    {"nsu": "urn:test:line", "id": "Mode", "type": "Enum", "value": 1},
    {"nsu": "urn:test:line", "id": "Limits", "type": "Range", "value": [0, 10]},
    {"nsu": "urn:test:line", "node": "i=1001", "type": "UInt16", "value": 7}]})";

// Builds one port with one parameter set and one device, tied together by the shared cname "line".
// The doubled braces matter: nlohmann::json turns a list of string-keyed pairs into an object, and
// the extra level around it makes the one-element array that "ports", "parameters" and "devices"
// need. The messages expected below quote the names "sim" and "line A".
json file_with(int port, const json& channels) {
    return json{{"mqtt", {{"url", "127.0.0.1"}, {"port", 1}}},
                {"ports", {{{"connection", {{"type", "opc.ua"}, {"name", "sim"},
                                            {"tcp", {{"url", "opc.tcp://127.0.0.1"}, {"port", port}}}}},
                            {"parameters", {{{"cname", "line"}, {"config", {{"channels", channels}}}}}},
                            {"devices", {{{"sid", 2}, {"name", "line A"}, {"cname", "line"}}}}}}}};
}

// read_only defaults to false, so a channel counts as configured writable unless the caller says
// otherwise; the "Locked" cases depend on that difference.
json channel(const std::string& name, const std::string& type, const std::string& node, bool read_only = false) {
    return {{"name", name}, {"value_type", type}, {"node", node}, {"read_only", read_only}};
}

// Every text of `wanted` begins a line of `out`.
void expect_line_heads(const std::string& out, const std::vector<std::string>& wanted) {
    const auto lines = lines_of(out);
    for (const auto& head : wanted) {
        bool found = false;
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // It lets an expected text stop before a part that varies per run, such as the port
        // number.
        for (const auto& line : lines) found = found || line.rfind(head, 0) == 0;
        EXPECT_TRUE(found) << "missing: " << head << "\n" << out;
    }
}

struct LiveCase {
    const char* title;
    json channels;
    // Chooses a port from free_port() instead of the simulator's; only TableOfFiles reads it.
    bool unreachable;
    // Errors give 1; a run with warnings alone still gives 0.
    int status;
    std::vector<std::string> lines;  // each must appear as a line (a prefix of one for "port" lines)
};

TEST(LiveCheck, TableOfFiles) {
    SimServer sim;
    TempDir dir;
    ASSERT_TRUE(sim.start({"--config", dir.write("vars.json", kServerConfig).string()}));
    // Holds the severity too, since the cases using it all expect errors; the warning case spells
    // out its whole line.
    const std::string where = "error: port 1 \"sim\" device \"line A\" channel ";
    // Array elements count from 1: Arr holds three values, so Arr[3] passes in the good file while
    // Arr[5] is reported as beyond length 3. Nodes written without a namespace are expected back
    // with ns=2. "Locked" appears twice: with read_only true it passes silently, with the default
    // it draws the warning.
    const LiveCase cases[] = {
        {"good",
         json::array({channel("speed", "FLOAT", "s=Speed"), channel("second", "INT32", "s=Arr[2]"),
                      channel("locked", "INT32", "s=Locked", true), channel("mode", "INT32", "s=Mode"),
                      channel("num", "UINT16", "i=1001"), channel("uri", "FLOAT", "nsu=urn:test:line;s=Speed"),
                      {{"name", "plain"}, {"value_type", "INT32"}, {"node_id", "Arr[3]"}}}),
         false, 0, {"port 1 \"sim\": 7 channels checked on opc.tcp://127.0.0.1:", "0 errors, 0 warnings"}},
        {"unknown node", json::array({channel("nope", "INT32", "s=Nope")}), false, 1,
         {where + "nope (node ns=2;s=Nope): no such node on the server"}},
        {"wrong type", json::array({channel("speed", "DOUBLE", "s=Speed")}), false, 1,
         {where + "speed (node ns=2;s=Speed): value_type DOUBLE does not fit the node's DataType Float (use FLOAT)"}},
        {"element beyond the array", json::array({channel("fifth", "INT32", "s=Arr[5]")}), false, 1,
         {where + "fifth (node ns=2;s=Arr[5]): element 5 is beyond the array's length 3"}},
        {"read-only node configured writable", json::array({channel("locked", "INT32", "s=Locked")}), false, 0,
         {"warning: port 1 \"sim\" device \"line A\" channel locked (node ns=2;s=Locked): the server does not let it "
          "be written; set \"read_only\": true",
          "0 errors, 1 warnings"}},
        {"not readable", json::array({channel("hidden", "INT32", "s=Hidden", true)}), false, 1,
         {where + "hidden (node ns=2;s=Hidden): the server does not let it be read (AccessLevel without CurrentRead)"}},
        {"structure", json::array({channel("limits", "STRING", "s=Limits", true)}), false, 1,
         {where + "limits (node ns=2;s=Limits): value_type STRING does not fit the node's DataType ExtensionObject (no "
                  "value type of the service does)"}},
        {"unknown namespace uri", json::array({channel("x", "INT32", "nsu=urn:test:none;i=1")}), false, 1,
         {where + "x (node nsu=urn:test:none;i=1): the server has no namespace urn:test:none"}},
        {"unreachable port", json::array({channel("speed", "FLOAT", "s=Speed")}), true, 1,
         {"error: port 1 \"sim\": server opc.tcp://127.0.0.1:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const int port = c.unreachable ? free_port() : sim.port();
        // The port is part of the file, so it must be chosen before this write. Every case uses
        // the same file name, and the check runs before the next case writes.
        const auto path = dir.write("uaferry.json", file_with(port, c.channels).dump());
        // A fresh stream per case keeps one case's output from satisfying the next one's expected
        // lines.
        std::ostringstream out;
        EXPECT_EQ(check_configuration(path.string(), out, true), c.status) << out.str();
        expect_line_heads(out.str(), c.lines);
        // The expected head stops just before the port number, so the reason that follows it is
        // looked for separately, anywhere in the output.
        if (c.unreachable) {
            EXPECT_NE(out.str().find("cannot be reached"), std::string::npos) << out.str();
        }
    }
}

// Server-defined structures and methods (uaferry-sim --structures): a STRUCT channel whose
// type is decoded, a structure configured as text, STRUCT on a built-in type, a method
// and one the server does not have.
TEST(LiveCheck, StructuresAndMethods) {
    SimServer sim;
    TempDir dir;
    // No variables file is given here: the nodes used below, such as Struct.Recipe and Calc.Add,
    // come with the --structures option.
    ASSERT_TRUE(sim.start({"--structures"}));
    // Leaves out the severity, because this table expects both errors and warnings at the same
    // place.
    const std::string where = "port 1 \"sim\" device \"line A\" ";
    const json add = {{"name", "add"}, {"object", "Calc"}, {"method", "Calc.Add"}};
    const json nope = {{"name", "nope"}, {"object", "Calc"}, {"method", "Calc.Nope"}};
    // The channels field carries method entries as well; the loop below separates them. STRING on
    // a structure is an error with status 1, whereas STRUCT on a built-in type is only a warning
    // with status 0.
    const LiveCase cases[] = {
        {"decoded structure and a method", json::array({channel("recipe", "STRUCT", "s=Struct.Recipe", true), add}),
         false, 0, {"port 1 \"sim\": 1 methods checked", "0 errors, 0 warnings"}},
        {"structure as text", json::array({channel("recipe", "STRING", "s=Struct.Recipe", true)}), false, 1,
         {"error: " + where + "channel recipe (node ns=2;s=Struct.Recipe): value_type STRING does not fit the node's "
                              "DataType ExtensionObject (a structure: use STRUCT)"}},
        {"STRUCT for a built-in type", json::array({channel("num", "STRUCT", "s=Int32")}), false, 0,
         {"warning: " + where + "channel num (node ns=2;s=Int32): value_type STRUCT for the built-in DataType Int32 "
                                "(use INT32)"}},
        {"unknown method", json::array({nope}), false, 1,
         {"error: " + where + "method nope (node ns=2;s=Calc.Nope): cannot read its InputArguments: BadNodeIdUnknown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Method entries of the table go to "methods", the others are channels.
        json channels = json::array();
        // Starting from an explicit array makes a case without methods write [] to the file; a
        // default json value would be written as null.
        json methods = json::array();
        // The "method" key decides, and channel() never sets it. The conditional yields a
        // reference to one of the two arrays, so push_back changes that array and not a copy.
        for (const auto& entry : c.channels) (entry.contains("method") ? methods : channels).push_back(entry);
        json file = file_with(sim.port(), channels);
        // file_with() has no parameter for methods, so they are added beside "channels" in its
        // single port and parameter set.
        file["ports"][0]["parameters"][0]["config"]["methods"] = methods;
        const auto path = dir.write("uaferry.json", file.dump());
        std::ostringstream out;
        EXPECT_EQ(check_configuration(path.string(), out, true), c.status) << out.str();
        expect_line_heads(out.str(), c.lines);
    }
}

// A server that takes the connection and never answers gives no session. The check writes
// no log, so its error line carries the lines the service would log about it.
TEST(LiveCheck, ASessionThatFailsIsExplainedInItsErrorLine) {
    LoopbackListener silent;
    // Port 0 would mean there is no listener to connect to, and the test would then exercise a
    // different failure.
    ASSERT_NE(silent.port, 0);
    TempDir dir;
    const auto path = dir.write("uaferry.json", file_with(silent.port, json::array({channel("a", "INT32", "i=1")})).dump());
    std::ostringstream out;
    EXPECT_EQ(check_configuration(path.string(), out, true), 1) << out.str();
    const std::string head = "error: port 1 \"sim\": no session with server opc.tcp://127.0.0.1:" +
                             std::to_string(silent.port) + "; the service logs: ";
    size_t found = 0;
    for (const auto& line : lines_of(out.str())) {
        // Both texts must be on the same line: the head with this listener's port, and the status
        // that explains the failure. The bool adds 0 or 1, so the total also reveals a repeated
        // line.
        found += line.rfind(head, 0) == 0 && line.find("The connection failed with status code BadTimeout") != std::string::npos;
    }
    EXPECT_EQ(found, 1u) << out.str();
    // The explanation is already in the line, so the output must not send the reader to a log.
    EXPECT_EQ(out.str().find("see the service's log"), std::string::npos) << out.str();
}

// The port comes from free_port(), as in the unreachable case above, which ends with status 1 when
// the check is live. Status 0 here therefore shows that leaving out the third argument keeps the
// check offline.
TEST(LiveCheck, WithoutTheFlagNothingIsAsked) {
    TempDir dir;
    const auto path = dir.write("uaferry.json", file_with(free_port(), json::array({channel("a", "INT32", "i=1")})).dump());
    std::ostringstream out;
    EXPECT_EQ(check_configuration(path.string(), out), 0) << out.str();
    // This text belongs to a live check that got through and the next one to a live check that
    // failed to connect, so together they rule out both outcomes.
    EXPECT_EQ(out.str().find("channels checked"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("cannot be reached"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tarn::test
