// `uaferry -t`: check_configuration() against a table of files, one problem each, with
// the line it must print, the exit code, and the closing count that must agree with the
// "error:" and "warning:" lines above it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "service/config_check.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace tarn::test {
namespace {

using nlohmann::json;

// One port "line1" on opc.tcp://10.0.0.5:4840, class pump with a writable and a read-only
// channel, two devices of it (sid 2 and 3).
json good_document() {
    // Nearly all tests start from this document, so it must itself give no error and no warning.
    // They also reach into it by position: port 0, parameter set 0, channel 0 (speed) and channel
    // 1 (serial). Reordering these lists would change what the tests modify.
    return json::parse(R"({
      "mqtt": {"url": "127.0.0.1", "port": 1883},
      "ports": [{
        "connection": {"type": "opc.ua", "name": "line1", "poll_interval": 5,
                       "tcp": {"url": "opc.tcp://10.0.0.5", "port": 4840}},
        "parameters": [{"cname": "pump", "config": {"channels": [
          {"name": "speed", "value_type": "FLOAT", "node_id": "Pump.Speed"},
          {"name": "serial", "value_type": "STRING", "node_id": "Pump.Serial", "read_only": true}]}}],
        "devices": [{"sid": 2, "name": "pump A", "cname": "pump"},
                    {"sid": 3, "name": "pump B", "cname": "pump"}]
      }]
    })");
}

size_t lines_starting(const std::vector<std::string>& lines, const std::string& head) {
    size_t n = 0;
    // rfind with position 0 can match just at the start of the line, which makes it a prefix test.
    for (const auto& line : lines) n += line.rfind(head, 0) == 0 ? 1 : 0;
    return n;
}

// Compares whole lines, leading blanks included, so the indented lines of a port have to be given
// with their indentation.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const auto& line : lines) {
        if (line == wanted) return true;
    }
    return false;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& head) {
    return lines_starting(lines, head) > 0;
}

// A checked file: its output split in lines and the exit code.
struct Checked {
    std::vector<std::string> lines;
    // The output as one piece, kept for failure messages and for searches that do not care about
    // lines.
    std::string text;
    // Starts at -1, which no test expects, so a result that was never filled in cannot pass for an
    // exit code of 0 or 1.
    int status = -1;
};

// Runs the check as a user would, on a real file, and collects what it prints. The file name is
// the same on each call, so tests that check several documents in one folder do so one after the
// other and must not rely on an earlier file.
Checked check_text(const TempDir& dir, const std::string& text) {
    const auto path = dir.write("uaferry.json", text);
    std::ostringstream out;
    Checked result;
    result.status = check_configuration(path.string(), out);
    result.text = out.str();
    result.lines = lines_of(result.text);
    return result;
}

// The closing line must count the problem lines above it.
void expect_counts_agree(const Checked& c) {
    // Reading the last element of an empty vector is undefined, so the helper stops here if
    // nothing was printed. The assertion ends this helper only, not the test that called it.
    ASSERT_FALSE(c.lines.empty());
    // The wording has no singular: one error gives "1 errors, 0 warnings". The closing line starts
    // with a number, so it never counts itself.
    const std::string summary = std::to_string(lines_starting(c.lines, "error: ")) + " errors, " +
                                std::to_string(lines_starting(c.lines, "warning: ")) + " warnings";
    EXPECT_EQ(c.lines.back(), summary) << c.text;
}

TEST(ConfigCheck, AGoodFileListsEveryTopicAndExitsZero) {
    TempDir dir;
    const Checked c = check_text(dir, good_document().dump(2));
    EXPECT_EQ(c.status, 0) << c.text;
    // The built-in topics are made from cname and sid, so the device named "pump A" with sid 2
    // appears as pump_2.
    for (const char* device : {"pump_2", "pump_3"}) {
        const std::string base = std::string("/devices/") + device + "/controls/";
        EXPECT_TRUE(has_line(c.lines, base + "speed")) << c.text;
        EXPECT_TRUE(has_line(c.lines, base + "speed/on")) << c.text;
        EXPECT_TRUE(has_line(c.lines, base + "serial")) << c.text;
        EXPECT_FALSE(has_line(c.lines, base + "serial/on")) << "a read-only channel takes no commands\n" << c.text;
    }
    EXPECT_EQ(lines_starting(c.lines, "error: "), 0u) << c.text;
    EXPECT_EQ(lines_starting(c.lines, "warning: "), 0u) << c.text;
    // The count has to be the last line printed, after the list of topics.
    EXPECT_EQ(c.lines.back(), "0 errors, 0 warnings");
}

// With a template, every channel's topic is the expanded one, and its command topic too.
TEST(ConfigCheck, ATemplatedFileListsTheExpandedTopics) {
    TempDir dir;
    json doc = good_document();
    doc["ports"][0]["connection"]["topic_template"] = "plant/{port}/{device}/{name}";
    // A topic on the channel itself replaces the port's template for that channel. It needs {sid}:
    // without it both pumps would get the same topic for serial, and a repeated topic is an error.
    doc["ports"][0]["parameters"][0]["config"]["channels"][1]["topic"] = "plant/serials/{sid}";
    const Checked c = check_text(dir, doc.dump(2));
    EXPECT_EQ(c.status, 0) << c.text;
    // The template is printed as written, with its placeholders; just the topics below it are
    // expanded.
    EXPECT_TRUE(has_line(c.lines, "  topic_template plant/{port}/{device}/{name}")) << c.text;
    for (const char* device : {"pump A", "pump B"}) {
        // {port} becomes the connection's name and {device} the device's name, blank included:
        // "plant/line1/pump A/speed".
        const std::string base = std::string("plant/line1/") + device + "/";
        EXPECT_TRUE(has_line(c.lines, base + "speed")) << c.text;
        EXPECT_TRUE(has_line(c.lines, base + "speed/on")) << c.text;
    }
    EXPECT_TRUE(has_line(c.lines, "plant/serials/2")) << c.text;
    EXPECT_FALSE(has_line(c.lines, "plant/serials/2/on")) << c.text;
    // Once a template is set, nothing of the built-in tree may be left in the list.
    EXPECT_FALSE(has_line_starting(c.lines, "/devices/")) << c.text;
    EXPECT_EQ(c.lines.back(), "0 errors, 0 warnings");
}

// Methods: each with its nodes and call topic, from the built-in tree or from the template
// (methods/ in place of controls/, or before the name when the template has no controls/).
TEST(ConfigCheck, PrintsEachMethodWithItsCallTopic) {
    const struct {
        const char* topic_template;  // empty: the built-in tree
        const char* call_topic;      // of pump A's reset
    } cases[] = {
        {"", "/devices/pump_2/methods/reset"},
        {"plant/{port}/{device}/controls/{name}", "plant/line1/pump A/methods/reset"},
        {"plant/{port}/{device}/{name}", "plant/line1/pump A/methods/reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call_topic);
        TempDir dir;
        json doc = good_document();
        // For the first row the key is left out altogether, since an empty template is not the
        // same document as one without a template.
        if (*c.topic_template != '\0') doc["ports"][0]["connection"]["topic_template"] = c.topic_template;
        // "Pump.Obj" has no namespace and is printed with the one of pump A, ns=2;s=Pump.Obj,
        // while "ns=4;i=7001" is complete and printed as given. The second method is there to be
        // refused: the slash in its name would add a topic level.
        doc["ports"][0]["parameters"][0]["config"]["methods"] = json::array(
            {{{"name", "reset"}, {"object", "Pump.Obj"}, {"method", "ns=4;i=7001"}},
             {{"name", "a/b"}, {"object", "Pump.Obj"}, {"method", "Pump.Obj.Ab"}}});
        const Checked k = check_text(dir, doc.dump(2));
        EXPECT_TRUE(has_line(k.lines, "    method reset object ns=2;s=Pump.Obj method ns=4;i=7001")) << k.text;
        EXPECT_TRUE(has_line(k.lines, c.call_topic)) << k.text;
        // A name that cannot be a topic level is dropped with its line.
        EXPECT_FALSE(has_line_starting(k.lines, "    method a/b")) << k.text;
        EXPECT_EQ(lines_starting(k.lines, "error: "), 2u) << k.text;  // once per device
    }
}

TEST(ConfigCheck, WritesNothingThroughTheLoggerItFoundAndPutsItBack) {
    LogCapture log;
    // Read after the log capture has been created, so that it is the logger in force when the
    // check starts and the one that must be in force again afterwards.
    const auto before = spdlog::default_logger();
    TempDir dir;
    json doc = good_document();
    // Port 0 also leaves the document without a usable port, so the exit code is 1.
    doc["ports"][0]["connection"]["tcp"]["port"] = 0;  // the loader logs an error for this
    const Checked c = check_text(dir, doc.dump());
    EXPECT_EQ(c.status, 1);
    // The loader's message must not get lost: it is expected in the check's own output, behind the
    // "error: " prefix.
    EXPECT_TRUE(has_line_starting(c.lines, "error: ConfigTcp::fill excepiton: ")) << c.text;
    // Compares the shared pointers, so it has to be the very same logger and not another one set
    // up alike.
    EXPECT_EQ(spdlog::default_logger(), before);
    EXPECT_TRUE(log.lines().empty()) << "the check wrote to the logger:\n" << log.dump();
}

TEST(ConfigCheck, AMissingFileIsAnError) {
    TempDir dir;
    std::ostringstream out;
    // The folder exists but nothing was written to it, so the missing file is the only thing wrong
    // with the path.
    const std::string path = (dir / "none.json").string();
    EXPECT_EQ(check_configuration(path, out), 1);
    const auto lines = lines_of(out.str());
    EXPECT_TRUE(has_line(lines, "error: cannot read " + path)) << out.str();
}

// One problem per file. `line` is the whole line the check must print ("$DIR" stands for
// the case's temporary folder); with `prefix` the printed line only has to start with it.
struct ProblemCase {
    // Used as the test's name, so it must be unique and hold letters, digits or underscores only.
    std::string name;
    // Gets the temporary folder as its second argument, for cases that need a path in it. It is
    // null in a case that gives raw text, and is not called there.
    std::function<void(json& doc, const std::string& dir)> change;  // on the good document
    // For text that is not valid JSON and so cannot be made by changing a document. Empty means
    // that `change` is used.
    std::string raw;                                                // instead of a document
    std::string line;
    // Set where the end of the message is not spelled out, for instance the details the JSON
    // library adds to a parse error.
    bool prefix;
    int status;
};

void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.name; }

// Replaces each "$DIR" in turn; a line can hold two, as in the buffer cases. The search resumes
// behind the inserted folder name, so a folder whose own name held "$DIR" could not keep the loop
// running forever.
std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at + dir.size())) {
        text.replace(at, 4, dir);
    }
    return text;
}

// Returns a reference into the document, so changes made through it stay. Adding to the "ports"
// list can move its elements, so use the reference at once and do not keep it across a push_back
// there.
json& first_port(json& doc) { return doc["ports"][0]; }
// Indexing the result with a key that is missing adds it, which is how the cases set new options.
json& connection(json& doc) { return first_port(doc)["connection"]; }

// A second port on another server with a class and device of its own.
json second_port(const std::string& url, int sid) {
    // The url and the sid are the caller's, because together they decide whether the ports clash.
    // With the address of the first port and sid 2 the check warns of a shared server and
    // namespace; with another address or sid 7 it stays quiet.
    json port = json::parse(R"({
        "connection": {"type": "opc.ua", "name": "line2", "tcp": {"port": 4840}},
        "parameters": [{"cname": "drive", "config": {"channels": [
            {"name": "rpm", "value_type": "UINT16", "node_id": "Drive.Rpm"}]}}],
        "devices": [{"name": "drive A", "cname": "drive"}]})");
    port["connection"]["tcp"]["url"] = url;
    // Without a sid the device in the text above would be incomplete, so the port is usable only
    // from here on.
    port["devices"][0]["sid"] = sid;
    return port;
}

TEST(ConfigCheck, PrintsEachPortsDelivery) {
    TempDir dir;
    json doc = good_document();
    // payload and qos are set for the whole file and the other options on the port; the printed
    // line shows the values in effect for the port, wherever they came from. command_max_age_s is
    // not set at all and shows its default of 10.
    doc["payload"] = "json";
    doc["qos"] = 1;
    connection(doc)["retain"] = true;
    connection(doc)["read_mode"] = "subscribe";
    connection(doc)["heartbeat_s"] = 60;
    connection(doc)["command_qos"] = 1;
    const Checked c = check_text(dir, doc.dump(2));
    EXPECT_EQ(c.status, 0) << c.text;
    EXPECT_TRUE(has_line(c.lines, "  payload json retain true qos 1 heartbeat_s 60 command_max_age_s 10 command_qos 1"))
        << c.text;
    // The same document goes on with a buffer, a second broker and a second server address.
    // max_age_h is left out and must be printed with its default, 168.
    doc["buffer"] = {{"dir", dir.path().string()}, {"max_mb", 10}};
    doc["mqtt"]["failover"] = json::array({{{"url", "10.0.0.9"}, {"port", 1884}}});
    connection(doc)["tcp"]["alternates"] = json::array({{{"url", "opc.tcp://10.0.0.6"}, {"port", 4841}}});
    connection(doc)["tcp"]["prefer"] = "service_level";
    // Compared with the first run, the delivery line must now end in "buffered", since the port's
    // json payload goes through the buffer.
    const Checked buffered = check_text(dir, doc.dump(2));
    EXPECT_TRUE(has_line(buffered.lines, "  alternate opc.tcp://10.0.0.6:4841")) << buffered.text;
    EXPECT_TRUE(has_line(buffered.lines, "  prefer service_level")) << buffered.text;
    EXPECT_EQ(buffered.status, 0) << buffered.text;
    EXPECT_TRUE(has_line(buffered.lines, "buffer " + dir.path().string() + " max_mb 10 max_age_h 168")) << buffered.text;
    EXPECT_TRUE(has_line(buffered.lines, "failover broker 10.0.0.9:1884")) << buffered.text;
    EXPECT_TRUE(has_line(buffered.lines,
                         "  payload json retain true qos 1 heartbeat_s 60 command_max_age_s 10 command_qos 1 buffered"))
        << buffered.text;
    // An untouched document shows the defaults for each option in the line.
    const Checked plain = check_text(dir, good_document().dump(2));
    EXPECT_TRUE(has_line(plain.lines, "  payload text retain false qos 0 heartbeat_s 0 command_max_age_s 10 command_qos 0"))
        << plain.text;
    // The MQTT version is mentioned only if the file asks for another one than the default, so the
    // whole output is searched and not just the line starts.
    EXPECT_EQ(plain.text.find("mqtt version"), std::string::npos) << plain.text;
    json five = good_document();
    five["mqtt"]["version"] = 5;
    const Checked v5 = check_text(dir, five.dump(2));
    // The line about version 5 is information and not a problem, so the exit code stays 0 although
    // some brokers refuse that version.
    EXPECT_EQ(v5.status, 0) << v5.text;
    EXPECT_TRUE(has_line(v5.lines, "mqtt version 5 (a broker that speaks MQTT 3.1.1 only refuses every client: "
                                   "RabbitMQ's MQTT plugin of Debian 12 is one)"))
        << v5.text;
}

TEST(ConfigCheck, PrintsTheMetricsAddress) {
    struct Case {
        // A null value means that the document gets no "metrics" key.
        json metrics;
        const char* line;  // nullptr: no metrics line
    };
    // The last row has a password, yet the expected line names just the user. Port 0 is accepted
    // here and explained in the line, unlike port 0 for MQTT or the OPC UA server, which is an
    // error.
    const Case cases[] = {
        {nullptr, nullptr},
        {{{"listen", "127.0.0.1:9410"}}, "metrics http://127.0.0.1:9410/metrics and /health"},
        {{{"listen", "[::1]:0"}}, "metrics http://[::1]:0/metrics and /health (port 0: a free port, logged at start)"},
        {{{"listen", "10.0.0.2:9410"}, {"user", "prom"}, {"password", "x"}},
         "metrics http://10.0.0.2:9410/metrics and /health login prom"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metrics.dump());
        json doc = good_document();
        if (!c.metrics.is_null()) doc["metrics"] = c.metrics;
        const Checked checked = check_text(dir, doc.dump(2));
        EXPECT_EQ(checked.status, 0) << checked.text;
        if (c.line != nullptr) {
            EXPECT_TRUE(has_line(checked.lines, c.line)) << checked.text;
        } else {
            // Looks for the prefix, so that a metrics line with any address would be noticed.
            EXPECT_FALSE(has_line_starting(checked.lines, "metrics ")) << checked.text;
        }
    }
}

class ConfigCheckProblem : public ::testing::TestWithParam<ProblemCase> {};

// Runs one row in a folder of its own. It checks that the expected line is there, not that it is
// the only one: a single mistake can have more than one consequence, such as a bad tcp port that
// also leaves the file without a usable port.
TEST_P(ConfigCheckProblem, PrintsItsLineAndExitCode) {
    const ProblemCase& p = GetParam();
    TempDir dir;
    const std::string folder = dir.path().string();
    std::string text = p.raw;
    // Raw text goes first: such a case has no change function, and calling an empty std::function
    // throws.
    if (text.empty()) {
        json doc = good_document();
        p.change(doc, folder);
        text = doc.dump(2);
    }
    const Checked c = check_text(dir, text);
    // Done here and not in the table, because the folder is not known before the test runs.
    const std::string wanted = with_dir(p.line, folder);
    if (p.prefix) {
        EXPECT_TRUE(has_line_starting(c.lines, wanted)) << "no line starting with: " << wanted << "\n" << c.text;
    } else {
        EXPECT_TRUE(has_line(c.lines, wanted)) << "no line: " << wanted << "\n" << c.text;
    }
    EXPECT_EQ(c.status, p.status) << c.text;
    expect_counts_agree(c);
    // An exit code of 0 allows warnings but no errors.
    if (p.status == 0) {
        EXPECT_EQ(lines_starting(c.lines, "error: "), 0u) << c.text;
    }
}

// A row whose line starts with "error:" expects exit code 1, one with "warning:" expects 0. Two
// rows may make the same change and look for different lines, as TcpPortZero and
// TcpPortOfTheOnlyPortLeavesNoPort do. Negative numbers can come out as large unsigned ones: a
// max_size of -1 is reported as 18446744073709551615, a poll_interval of -1 as 4294967295 seconds.
const ProblemCase kProblems[] = {
    {"UnparsableJson", nullptr, R"({"mqtt": {"url": "127.0.0.1", "port": 1883},)",
     "error: ConfigBase::load_json excepiton: [json.exception.parse_error.101] parse error at line 1", true, 1},
    {"NoUsablePort", [](json& d, const std::string&) { d["ports"] = json::array(); }, "",
     "error: OpcConfig::fill_config: no usable port: the \"ports\" list is empty", false, 1},
    {"PortDroppedForItsTcpPortText",
     [](json& d, const std::string&) {
         // The bad port is added next to a good one, so the file still has a usable port and the
         // message of the dropped one is what gets tested.
         json port = second_port("opc.tcp://10.0.0.6", 2);
         // A number in quotes is a text to the JSON library and is not converted; reading it as a
         // number throws type error 302.
         port["connection"]["tcp"]["port"] = "4840";
         d["ports"].push_back(port);
     },
     "", "error: ConfigTcp::fill excepiton: [json.exception.type_error.302] type must be number, but is string",
     false, 1},
    {"PortDroppedForItsTcpUrl",
     [](json& d, const std::string&) {
         json port = second_port("opc.tcp://10.0.0.6", 2);
         // The reverse of the case above: a number where a text is needed.
         port["connection"]["tcp"]["url"] = 5;
         d["ports"].push_back(port);
     },
     "", "error: ConfigTcp::fill excepiton: [json.exception.type_error.302] type must be string, but is number",
     false, 1},
    {"DeviceWithoutParameterSet",
     [](json& d, const std::string&) {
         // No parameter set is called valve, so the device has no channels to take over.
         first_port(d)["devices"].push_back({{"sid", 4}, {"name", "valve A"}, {"cname", "valve"}});
     },
     "", "error: OpcDevice::fill not found parameters for cname: valve", false, 1},
    {"ChannelWithoutNodeId",
     [](json& d, const std::string&) {
         // The channel has a name and a type but nothing that says which node to read.
         first_port(d)["parameters"][0]["config"]["channels"].push_back({{"name", "flow"}, {"value_type", "FLOAT"}});
     },
     "", "error: OpcParam::fill missed mandatory attr node_id", false, 1},
    {"DuplicateTopics",
     [](json& d, const std::string&) {
         // The name differs, but cname and sid are those of pump A, and these two make the topic:
         // both devices end up at /devices/pump_2.
         first_port(d)["devices"].push_back({{"sid", 2}, {"name", "pump C"}, {"cname", "pump"}});
     },
     "",
     "error: topic /devices/pump_2/controls/speed is used by port 1 device \"pump A\" channel speed and by port 1 "
     "device \"pump C\" channel speed",
     false, 1},
    {"DuplicateTopicsAcrossPorts",
     [](json& d, const std::string&) {
         // Topics must be unique over the whole file. Renaming the class and the channel gives the
         // second server's device the topic /devices/pump_2/controls/speed, which pump A on the
         // first port already has.
         json port = second_port("opc.tcp://10.0.0.6", 2);
         port["parameters"][0]["cname"] = "pump";
         port["parameters"][0]["config"]["channels"][0]["name"] = "speed";
         port["devices"][0]["cname"] = "pump";
         d["ports"].push_back(port);
     },
     "",
     "error: topic /devices/pump_2/controls/speed is used by port 1 device \"pump A\" channel speed and by port 2 "
     "device \"drive A\" channel speed",
     false, 1},
    {"TemplatedTopicsCollide",
     [](json& d, const std::string&) { first_port(d)["connection"]["topic_template"] = "plant/{cname}/{name}"; }, "",
     "error: OpcConfig: port line1 device pump B channel speed: topic plant/pump/speed is the topic of port line1 "
     "device pump A channel speed already; channel dropped",
     false, 1},
    {"TemplatedTopicWithAWildcard",
     [](json& d, const std::string&) {
         // The template puts the device name into the topic, so a "#" in that name becomes part of
         // the topic, where MQTT allows it only in subscriptions. The first device is not
         // affected.
         first_port(d)["connection"]["topic_template"] = "plant/{device}/{name}";
         first_port(d)["devices"][1]["name"] = "pump #2";
     },
     "", "error: OpcPort::fill port line1: device pump #2 channel speed: topic plant/pump #2/speed holds \"#\"; "
         "channel dropped",
     false, 1},
    {"TemplateWithAnUnknownPlaceholder",
     [](json& d, const std::string&) { d["topic_template"] = "plant/{area}/{name}"; }, "",
     "error: OpcConfig: top level: topic_template \"plant/{area}/{name}\" is not a usable template: it has an unknown "
     "placeholder {area} (known: {port}, {cname}, {sid}, {device}, {name}); using "
     "\"/devices/{cname}_{sid}/controls/{name}\"",
     false, 1},
    {"InstanceWithABlank", [](json& d, const std::string&) { d["instance"] = "line 3"; }, "",
     "error: ConfigBase::fill instance \"line 3\" is not a text of letters, digits, \"-\" and \"_\"; ignored", false,
     1},
    {"InstanceWithASlash", [](json& d, const std::string&) { d["instance"] = "line/3"; }, "",
     "error: ConfigBase::fill instance \"line/3\" is not a text of letters, digits, \"-\" and \"_\"; ignored", false,
     1},
    {"InstanceEmpty", [](json& d, const std::string&) { d["instance"] = ""; }, "",
     "error: ConfigBase::fill instance \"\" is not a text of letters, digits, \"-\" and \"_\"; ignored", false, 1},
    {"InstanceNotAText", [](json& d, const std::string&) { d["instance"] = 7; }, "",
     "error: ConfigBase::fill instance 7 is not a text of letters, digits, \"-\" and \"_\"; ignored", false, 1},
    {"UnknownReadMode", [](json& d, const std::string&) { connection(d)["read_mode"] = "fast"; }, "",
     "error: OpcPort::fill port line1: read_mode \"fast\" is not \"single\", \"batch\" or \"subscribe\"; using "
     "\"single\"",
     false, 1},
    {"TlsCaFileMissing",
     [](json& d, const std::string& dir) { d["mqtt"]["tls"] = {{"ca_file", dir + "/missing-ca.pem"}}; }, "",
     "error: mqtt tls ca_file $DIR/missing-ca.pem cannot be read", false, 1},
    {"TlsClientCertificateMissing",
     [](json& d, const std::string& dir) {
         // Neither file exists, and each is reported in a line of its own; this row looks for the
         // certificate, the next one for the key.
         d["mqtt"]["tls"] = {{"cert_file", dir + "/client.pem"}, {"key_file", dir + "/client.key"}};
     },
     "", "error: mqtt tls cert_file $DIR/client.pem cannot be read", false, 1},
    {"TlsClientKeyMissing",
     [](json& d, const std::string& dir) {
         d["mqtt"]["tls"] = {{"cert_file", dir + "/client.pem"}, {"key_file", dir + "/client.key"}};
     },
     "", "error: mqtt tls key_file $DIR/client.key cannot be read", false, 1},
    {"TlsCaPathNotAFolder",
     [](json& d, const std::string& dir) { d["mqtt"]["tls"] = {{"ca_path", dir + "/no-such-folder"}}; }, "",
     "error: mqtt tls ca_path $DIR/no-such-folder is not a folder", false, 1},
    {"UnknownSecurityMode", [](json& d, const std::string&) { connection(d)["security"] = {{"mode", "Fancy"}}; },
     "",
     "error: PortBase::fill excepiton: security mode \"Fancy\" is not \"None\", \"Sign\" or \"SignAndEncrypt\"",
     false, 1},
    {"UnknownSecurityPolicy",
     [](json& d, const std::string&) { connection(d)["security"] = {{"mode", "Sign"}, {"policy", "Basic128"}}; },
     "",
     "error: PortBase::fill excepiton: security policy \"Basic128\" is not \"Basic256Sha256\", "
     "\"Aes128_Sha256_RsaOaep\" or \"Aes256_Sha256_RsaPss\"",
     false, 1},
    {"SecurityCertificateMissing",
     [](json& d, const std::string& dir) {
         // The port is named line1 in the message, and not by its number as in the topic and url
         // checks. Both files are missing here too, with a row for each.
         connection(d)["security"] = {{"mode", "Sign"},
                                      {"certificate", dir + "/own.der"},
                                      {"private_key", dir + "/own.key"},
                                      {"trust_all", true}};
     },
     "", "error: port line1: security certificate $DIR/own.der cannot be read", false, 1},
    {"SecurityPrivateKeyMissing",
     [](json& d, const std::string& dir) {
         connection(d)["security"] = {{"mode", "Sign"},
                                      {"certificate", dir + "/own.der"},
                                      {"private_key", dir + "/own.key"},
                                      {"trust_all", true}};
     },
     "", "error: port line1: security private_key $DIR/own.key cannot be read", false, 1},
    {"MqttPortZero", [](json& d, const std::string&) { d["mqtt"]["port"] = 0; }, "",
     "error: ConfigBase::fill_mqtt excepiton: key 'port' value 0 is outside 1 to 65535", false, 1},
    {"MqttPortAbove65535", [](json& d, const std::string&) { d["mqtt"]["port"] = 65536; }, "",
     "error: ConfigBase::fill_mqtt excepiton: key 'port' value 65536 is outside 1 to 65535", false, 1},
    {"MqttPortNegative", [](json& d, const std::string&) { d["mqtt"]["port"] = -1883; }, "",
     "error: ConfigBase::fill_mqtt excepiton: key 'port' value -1883 is outside 1 to 65535", false, 1},
    {"TcpPortZero", [](json& d, const std::string&) { connection(d)["tcp"]["port"] = 0; }, "",
     "error: ConfigTcp::fill excepiton: key 'port' value 0 is outside 1 to 65535", false, 1},
    {"TcpPortAbove65535", [](json& d, const std::string&) { connection(d)["tcp"]["port"] = 70000; }, "",
     "error: ConfigTcp::fill excepiton: key 'port' value 70000 is outside 1 to 65535", false, 1},
    {"TcpPortOfTheOnlyPortLeavesNoPort", [](json& d, const std::string&) { connection(d)["tcp"]["port"] = 0; }, "",
     "error: OpcConfig::fill_config: no usable port: ports[0] (line1): tcp not usable", false, 1},
    // Names that would break the link, types and limits the service cannot use.
    {"PlusInAChannelName",
     [](json& d, const std::string&) {
         // "+" is a wildcard in MQTT subscriptions and is not allowed in a topic that is published
         // to. The channel is added to the good ones, which stay usable.
         first_port(d)["parameters"][0]["config"]["channels"].push_back(
             {{"name", "a+b"}, {"value_type", "FLOAT"}, {"node_id", "Pump.AB"}});
     },
     "",
     "error: OpcParam::fill channel a+b: a name with \"+\", \"#\" or a NUL byte cannot be part of a topic; channel "
     "dropped",
     false, 1},
    {"HashInACname",
     [](json& d, const std::string&) {
         // The parameter set has to exist under the same name; otherwise the device would fail for
         // want of parameters before its cname was looked at.
         first_port(d)["parameters"].push_back({{"cname", "tank#1"}, {"config", {{"channels", json::array()}}}});
         first_port(d)["devices"].push_back({{"sid", 5}, {"name", "tank"}, {"cname", "tank#1"}});
     },
     "",
     "error: OpcDevice::fill device tank: a cname with \"+\", \"#\" or a NUL byte cannot be part of a topic; "
     "device dropped",
     false, 1},
    {"NulInAChannelName",
     [](json& d, const std::string&) {
         // The length is given because the name would otherwise end at the NUL and be a plain,
         // valid "a".
         first_port(d)["parameters"][0]["config"]["channels"].push_back(
             {{"name", std::string("a\0b", 3)}, {"value_type", "FLOAT"}, {"node_id", "Pump.AB"}});
     },
     // The log line escapes the NUL, the check its backslash.
     "", "error: OpcParam::fill channel a\\\\x00b: a name with", true, 1},
    {"UnknownValueType",
     [](json& d, const std::string&) {
         // The channel is kept and still published, but this counts as an error because commands
         // to it cannot be converted.
         first_port(d)["parameters"][0]["config"]["channels"][0]["value_type"] = "INT99";
     },
     "", "error: OpcParam::fill channel speed: unknown value_type INT99; its value is published, its commands are "
         "refused",
     false, 1},
    {"LogMaxSizeZero", [](json& d, const std::string&) { d["log"] = {{"max_size", 0}}; }, "",
     "error: log max_size 0 is not a size in MiB the log can use (1 or more)", false, 1},
    {"LogMaxSizeBeyondBytes", [](json& d, const std::string&) { d["log"] = {{"max_size", -1}}; }, "",
     "error: log max_size 18446744073709551615 is not a size in MiB the log can use (1 or more)", false, 1},
    {"LogMaxFilesAbove200000", [](json& d, const std::string&) { d["log"] = {{"max_files", 200001}}; }, "",
     "error: log max_files 200001 is more than 200000", false, 1},
    {"TcpUrlHoldsThePort",
     [](json& d, const std::string&) { connection(d)["tcp"]["url"] = "opc.tcp://10.0.0.5:4840"; }, "",
     "error: port 1: tcp.url opc.tcp://10.0.0.5:4840 holds a port; give the port in tcp.port only", false, 1},
    {"TcpUrlHoldsAPath",
     [](json& d, const std::string&) { connection(d)["tcp"]["url"] = "opc.tcp://10.0.0.5/UA/Server"; }, "",
     "error: port 1: tcp.url opc.tcp://10.0.0.5/UA/Server holds a path; give only opc.tcp://host", false, 1},
    {"TcpUrlWithoutScheme", [](json& d, const std::string&) { connection(d)["tcp"]["url"] = "10.0.0.5"; }, "",
     "error: port 1: tcp.url 10.0.0.5 is not an opc.tcp URL with a host; give opc.tcp://host", false, 1},
    {"TcpUrlGarbage", [](json& d, const std::string&) { connection(d)["tcp"]["url"] = "opc.tcp://#!?"; }, "",
     "error: port 1: tcp.url opc.tcp://#!? is not an opc.tcp URL with a host; give opc.tcp://host", false, 1},
    {"MqttUrlEmpty", [](json& d, const std::string&) { d["mqtt"]["url"] = ""; }, "", "error: mqtt url is empty",
     false, 1},
    // The publisher keeps the host in 128 bytes; the line shows 200 of them and the length.
    {"MqttUrlOf10000Characters", [](json& d, const std::string&) { d["mqtt"]["url"] = std::string(10000, 'b'); },
     "",
     "error: mqtt url " + std::string(200, 'b') +
         "... (10000 bytes) is 10000 characters long; a broker host name takes at most 127",
     false, 1},
    {"PollIntervalAbove32Bits", [](json& d, const std::string&) { connection(d)["poll_interval"] = 4294967297u; }, "",
     "error: PortBase::fill port line1: poll_interval 4294967297 is more than 4294967295 seconds; using 60", false, 1},
    {"BufferDirBelowAFile",
     [](json& d, const std::string& dir) {
         // The stream is a temporary that closes at the end of the statement, so the file is on
         // disk before the check runs. No folder can be made below a regular file, and the message
         // names that file as the cause, not the deeper path asked for.
         std::ofstream(dir + "/plain") << "x";
         d["buffer"] = {{"dir", dir + "/plain/buffer"}};
     },
     "", "error: buffer dir $DIR/plain/buffer cannot be created or written: $DIR/plain is not a folder", false, 1},
    {"BufferDirIsAFile",
     [](json& d, const std::string& dir) {
         // Here the configured path itself exists but is a file, so the path and the cause in the
         // message are the same.
         std::ofstream(dir + "/plain") << "x";
         d["buffer"] = {{"dir", dir + "/plain"}};
     },
     "", "error: buffer dir $DIR/plain cannot be created or written: $DIR/plain is not a folder", false, 1},
    {"MqttUrlWithScheme", [](json& d, const std::string&) { d["mqtt"]["url"] = "mqtt://broker"; }, "",
     "error: mqtt url mqtt://broker is not a host name or address (no scheme, port or path: the port goes in "
     "mqtt.port)",
     false, 1},
    {"MqttUrlWithPort", [](json& d, const std::string&) { d["mqtt"]["url"] = "broker:1883"; }, "",
     "error: mqtt url broker:1883 is not a host name or address", true, 1},
    {"UnknownPayload", [](json& d, const std::string&) { connection(d)["payload"] = "xml"; }, "",
     "error: OpcConfig: port line1: payload \"xml\" is not \"text\", \"json\" or \"sparkplug\"; using \"text\"", false, 1},
    {"QosTwo", [](json& d, const std::string&) { d["qos"] = 2; }, "",
     "error: OpcConfig: top level: qos 2 is not 0 or 1; using 0", false, 1},
    {"RetainNotABoolean", [](json& d, const std::string&) { connection(d)["retain"] = "yes"; }, "",
     "error: OpcConfig: port line1: retain \"yes\" is not true or false; using false", false, 1},
    {"NegativeCommandMaxAge", [](json& d, const std::string&) { d["command_max_age_s"] = -5; }, "",
     "error: OpcConfig: top level: command_max_age_s -5 is not a whole number of seconds, 0 or more; using 10",
     false, 1},
    // Warnings: the file works as it is, so the exit code stays 0.
    {"PollIntervalAsText", [](json& d, const std::string&) { connection(d)["poll_interval"] = "1"; }, "",
     "warning: port 1: poll_interval \"1\" is not a whole number of seconds; 60 s is used", false, 0},
    {"PollIntervalWithAFraction", [](json& d, const std::string&) { connection(d)["poll_interval"] = 0.5; }, "",
     "warning: port 1: poll_interval 0.5 is not a whole number of seconds; 60 s is used", false, 0},
    {"PollIntervalNegative", [](json& d, const std::string&) { connection(d)["poll_interval"] = -1; }, "",
     "warning: port 1: poll_interval -1 is not a whole number of seconds; 4294967295 s is used", false, 0},
    {"FailoverBrokerWithAPort",
     [](json& d, const std::string&) { d["mqtt"]["failover"] = json::array({{{"url", "b2:1883"}, {"port", 1883}}}); },
     "", "error: mqtt url b2:1883 is not a host name or address (no scheme, port or path: the port goes in mqtt.port)",
     false, 1},
    {"FailoverBrokerWithoutPort",
     [](json& d, const std::string&) { d["mqtt"]["failover"] = json::array({{{"url", "b2"}}}); }, "",
     "error: ConfigBase: mqtt.failover[0] dropped: ", true, 1},
    {"FailoverNotAList", [](json& d, const std::string&) { d["mqtt"]["failover"] = "b2"; }, "",
     "error: ConfigBase: mqtt.failover \"b2\" is not a list of {\"url\", \"port\"}; ignored", false, 1},
    {"AlternateWithAPort",
     [](json& d, const std::string&) {
         // An alternate address follows the same rule as the main one: the port belongs in its own
         // key, even if both agree as they do here.
         connection(d)["tcp"]["alternates"] = json::array({{{"url", "opc.tcp://10.0.0.6:4840"}, {"port", 4840}}});
     },
     "", "error: port 1: tcp.alternates url opc.tcp://10.0.0.6:4840 holds a port; give the port in tcp.port only", false,
     1},
    {"AlternateWithoutPort",
     [](json& d, const std::string&) {
         // An entry that is incomplete is dropped by its index in the list. The reason follows the
         // colon and is not compared.
         connection(d)["tcp"]["alternates"] = json::array({{{"url", "opc.tcp://10.0.0.6"}}});
     },
     "", "error: ConfigBase: tcp.alternates[0] dropped: ", true, 1},
    {"PreferUnknown", [](json& d, const std::string&) { connection(d)["tcp"]["prefer"] = "fast"; }, "",
     "error: ConfigTcp: prefer \"fast\" is not \"service_level\"; ignored", false, 1},
    {"BufferWithATextPort", [](json& d, const std::string& dir) { d["buffer"] = {{"dir", dir}}; }, "",
     "warning: port 1: payload text is not buffered while the broker is away (a replayed text value could not be "
     "told from a live one; use payload json)",
     false, 0},
    {"MetricsOpenToOtherMachinesWithoutLogin",
     [](json& d, const std::string&) { d["metrics"] = {{"listen", "0.0.0.0:9410"}}; }, "",
     "warning: metrics listen 0.0.0.0:9410 is reachable from other machines and asks for no login (set user and "
     "password_file)",
     false, 0},
    {"MetricsListenWithoutPort", [](json& d, const std::string&) { d["metrics"] = {{"listen", "127.0.0.1"}}; }, "",
     "error: OpcConfig: metrics listen \"127.0.0.1\" has no :port; the metrics endpoint is off", false, 1},
    {"HeartbeatWhilePolling", [](json& d, const std::string&) { connection(d)["heartbeat_s"] = 30; }, "",
     "warning: port 1: heartbeat_s has no effect in read_mode single (every pass publishes every value)", false, 0},
    {"UnusedParameterSet",
     [](json& d, const std::string&) {
         // A set that no device uses does no harm to the others, so it gives a warning and the
         // exit code stays 0.
         first_port(d)["parameters"].push_back(
             {{"cname", "valve"}, {"config", {{"channels", json::array()}}}});
     },
     "", "warning: ports[0]: parameter set valve is used by no device", false, 0},
    {"TwoPortsShareServerAndNamespace",
     [](json& d, const std::string&) { d["ports"].push_back(second_port("opc.tcp://10.0.0.5", 2)); }, "",
     "warning: ports 1 and 2 share the server opc.tcp://10.0.0.5:4840 and namespace 2", false, 0},
    {"PollIntervalAboveADay", [](json& d, const std::string&) { connection(d)["poll_interval"] = 86401; }, "",
     "warning: port 1: poll_interval 86401 s is more than a day", false, 0},
    {"MqttVersionUnknown", [](json& d, const std::string&) { d["mqtt"]["version"] = "4"; }, "",
     "error: ConfigBase: mqtt version \"4\" is not \"3.1.1\" or \"5\"; 3.1.1 is used", false, 1},
    {"MqttVersionNumber", [](json& d, const std::string&) { d["mqtt"]["version"] = 3.1; }, "",
     "error: ConfigBase: mqtt version 3.1 is not \"3.1.1\" or \"5\"; 3.1.1 is used", false, 1},
};

// Names each test after its row, so a failing file can be picked out by name instead of by its
// index in the table.
INSTANTIATE_TEST_SUITE_P(Files, ConfigCheckProblem, ::testing::ValuesIn(kProblems),
                         [](const ::testing::TestParamInfo<ProblemCase>& info) { return info.param.name; });

// Near misses of the warnings above: no warning, nothing else either.
struct QuietCase {
    std::string name;
    // Gets no folder, unlike the change function of a ProblemCase; a row that needs a path has to
    // make one itself.
    std::function<void(json& doc)> change;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class ConfigCheckQuiet : public ::testing::TestWithParam<QuietCase> {};

// Stricter than the problem test: both counts must be zero, so an unrelated warning fails the case
// as well.
TEST_P(ConfigCheckQuiet, PrintsNoProblem) {
    TempDir dir;
    json doc = good_document();
    GetParam().change(doc);
    const Checked c = check_text(dir, doc.dump(2));
    EXPECT_EQ(c.status, 0) << c.text;
    EXPECT_EQ(c.lines.back(), "0 errors, 0 warnings") << c.text;
}

const QuietCase kQuiet[] = {
    {"PollIntervalOfExactlyADay", [](json& d) { connection(d)["poll_interval"] = 86400; }},
    {"MetricsOnLoopbackWithoutLogin", [](json& d) { d["metrics"] = {{"listen", "127.0.0.1:9410"}}; }},
    {"MetricsOpenToOtherMachinesWithLogin",
     [](json& d) { d["metrics"] = {{"listen", "0.0.0.0:9410"}, {"user", "prom"}, {"password", "x"}}; }},
    {"SecondPortOnTheSameServerInAnotherNamespace",
     [](json& d) { d["ports"].push_back(second_port("opc.tcp://10.0.0.5", 7)); }},
    {"SecondPortInTheSameNamespaceOfAnotherServer",
     [](json& d) { d["ports"].push_back(second_port("opc.tcp://10.0.0.6", 2)); }},
    {"InstanceOfLettersDigitsDashAndUnderscore", [](json& d) { d["instance"] = "Line-3_b"; }},
    {"BufferDirNotMadeYet",
     [](json& d) {
         // Needed because a buffer with the text payload gives a warning of its own.
         d["payload"] = "json";
         // Several levels are missing, not just the last. A folder that does not exist yet is no
         // problem as long as nothing on the way to it is a regular file, which is the difference
         // from BufferDirBelowAFile.
         d["buffer"] = {{"dir", (std::filesystem::temp_directory_path() / "uaferry-check-not-made" / "a" / "b").string()}};
     }},
    {"MqttAndTcpPortsAtTheEdges",
     [](json& d) {
         // Both ends of the range 1 to 65535 are included; the problem rows take the values just
         // outside it, 0 and 65536.
         d["mqtt"]["port"] = 65535;
         connection(d)["tcp"]["port"] = 1;
     }},
};

INSTANTIATE_TEST_SUITE_P(Files, ConfigCheckQuiet, ::testing::ValuesIn(kQuiet),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::test
