// Commissioning end to end with the real programs: uaferry-browse against the simulation
// server (numeric, GUID, opaque and string identifiers, nested objects, an array, a
// structure, a write-protected and a non-readable variable, two namespaces with the same
// layout by URI), the written file checked by `uaferry -t` and `-T`, loaded, and run by the
// service, which publishes every channel; the same set found with tiny server limits
// (continuation points, small reads); `-T` run as a program writes no log and connects to
// no broker.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/opc_config.h"
#include "core/changed_config.h"
#include "service_fixture.h"

namespace tarn::test {
namespace {

using nlohmann::json;

// Line1 holds a counter and two presses; Press1 has every kind of identifier. The same
// layout in two namespaces (by URI), so Press1, Press2 and Line1 make three parameter sets
// of two devices each.
std::string plant_server_config() {
    json vars = json::array();
    for (const char* uri : {"urn:test:plant:a", "urn:test:plant:b"}) {
        const json press1 = json::parse(R"([
            {"node": "i=1001", "name": "Force", "type": "Double", "value": 12.5},
            {"id": "Press1.Speed", "name": "Speed", "type": "Float", "value": 1.5},
            {"node": "g=09087e75-8e5e-499b-954f-f2a9603db28a", "name": "Mode", "type": "Enum", "value": 2},
            {"node": "b=M/RC4w==", "name": "Serial", "type": "String", "value": "SN-1", "read_only": true},
            {"node": "i=1002", "name": "Temps", "type": "Int16", "array": [21, 22, 23]},
            {"node": "i=1003", "name": "Limits", "type": "Range", "value": [0, 10]},
            {"node": "i=1004", "name": "Secret", "type": "Int32", "value": 5, "no_read": true},
            {"node": "i=1005", "name": "Big", "type": "Int32", "array": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]},
            {"node": "i=1006", "name": "Flow Rate/Main", "type": "Double", "value": 3.25},
            {"node": "i=1007", "name": "FORCE", "type": "Double", "value": 7.5}])");
        for (auto v : press1) {
            v["nsu"] = uri;
            v["path"] = "Line1/Press1";
            vars.push_back(v);
        }
        vars.push_back({{"nsu", uri}, {"path", "Line1/Press2"}, {"node", "i=2001"}, {"name", "Force"}, {"type", "Double"},
                        {"value", 99.5}});
        vars.push_back({{"nsu", uri}, {"path", "Line1"}, {"id", "Line1.Count"}, {"name", "Count"}, {"type", "UInt32"},
                        {"value", 42}});
    }
    return json{{"namespace_uris", {"urn:test:plant:a", "urn:test:plant:b"}}, {"variables", vars}}.dump();
}

struct ExpectedChannel {
    const char* cname;
    const char* name;
    const char* value_type;
    const char* key;   // node_id or node
    const char* node;
    bool read_only;
    const char* text;  // the published value
};

const ExpectedChannel kExpected[] = {
    {"press1", "force", "DOUBLE", "node", "i=1001", false, "12.500000"},
    {"press1", "speed", "FLOAT", "node_id", "Press1.Speed", false, "1.500000"},
    {"press1", "mode", "INT32", "node", "g=09087e75-8e5e-499b-954f-f2a9603db28a", false, "2"},
    {"press1", "serial", "STRING", "node", "b=M/RC4w==", true, "SN-1"},
    {"press1", "temps[1]", "INT16", "node", "i=1002[1]", false, "21"},
    {"press1", "temps[2]", "INT16", "node", "i=1002[2]", false, "22"},
    {"press1", "temps[3]", "INT16", "node", "i=1002[3]", false, "23"},
    {"press1", "flow_rate_main", "DOUBLE", "node", "i=1006", false, "3.250000"},
    {"press1", "force_2", "DOUBLE", "node", "i=1007", false, "7.500000"},
    // A structure (the standard's Range): STRUCT, whose text is empty on a text port.
    {"press1", "limits", "STRUCT", "node", "i=1003", false, ""},
    {"press2", "force", "DOUBLE", "node", "i=2001", false, "99.500000"},
    {"line1", "count", "UINT32", "node_id", "Line1.Count", false, "42"},
};

struct Browsed {
    int status = -1;
    json file;
    std::string errors;
};

Browsed browse(const TempDir& dir, const std::vector<std::string>& args) {
    static int run = 0;  // every run its own files: the outputs are appended to
    const std::string stem = "browse" + std::to_string(++run);
    const auto out = dir / (stem + ".json");
    ChildProcess proc;
    std::vector<std::string> argv = {UAFERRY_BROWSE_BIN, "-o", out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Browsed result;
    if (!proc.start(argv, dir / (stem + ".out"), dir / (stem + ".err"))) return result;
    result.status = proc.wait_exit(60s).value_or(-1);
    result.errors = read_file(dir / (stem + ".err"));
    result.file = json::parse(read_file(out), nullptr, false);
    return result;
}

// The count of the summary line "requests: N browse, M read".
long requests(const std::string& summary, const std::string& kind) {
    const auto line = summary.find("requests: ");
    if (line == std::string::npos) return -1;
    std::istringstream in(summary.substr(line + 10));
    long browse = -1, read = -1;
    std::string word;
    in >> browse >> word >> read;
    return kind == "browse" ? browse : read;
}

int run_check(const TempDir& dir, const std::string& flag, const std::filesystem::path& file, std::string& output) {
    ChildProcess proc;
    const auto out = dir / ("check" + flag + ".out");
    if (!proc.start({UAFERRY_BIN, flag, "-c", file.string()}, out)) return -1;
    const int status = proc.wait_exit(60s).value_or(-1);
    output = read_file(out);
    return status;
}

// The channels of the written file: cname/name -> channel object.
std::map<std::string, json> channels_of(const json& file) {
    std::map<std::string, json> out;
    for (const auto& set : file["ports"][0]["parameters"]) {
        for (const auto& c : set["config"]["channels"]) out[set["cname"].get<std::string>() + "/" + c["name"].get<std::string>()] = c;
    }
    return out;
}

// The broker, the simulation server with the plant, and the probe subscribed to `filter`.
bool start_plant(PlantPeers& peers, const TempDir& dir, const std::string& filter) {
    return peers.broker.start() && peers.sim.start({"--config", dir.write("plant.json", plant_server_config()).string()}) &&
           peers.probe.connect(peers.broker.port()) && peers.probe.subscribe(filter);
}

TEST(Commissioning, BrowseCheckAndRun) {
    PlantPeers peers;
    TempDir dir;
    ASSERT_TRUE(start_plant(peers, dir, "/devices/#"));
    const Browsed b = browse(dir, {"--mqtt", "127.0.0.1:" + std::to_string(peers.broker.port()), peers.sim.endpoint()});
    ASSERT_EQ(b.status, 0) << b.errors;
    ASSERT_TRUE(b.file.is_object()) << b.errors;

    // The table of channels, with types, node keys and read_only.
    const auto channels = channels_of(b.file);
    EXPECT_EQ(channels.size(), std::size(kExpected)) << b.file.dump(2);
    for (const auto& e : kExpected) {
        const std::string key = std::string(e.cname) + "/" + e.name;
        ASSERT_EQ(channels.count(key), 1u) << key << "\n" << b.file.dump(2);
        const json& c = channels.at(key);
        EXPECT_EQ(c["value_type"], e.value_type) << key;
        EXPECT_EQ(c[e.key], e.node) << key << " " << c.dump();
        EXPECT_EQ(c["read_only"], e.read_only) << key;
    }
    // Left out with their reasons, and the summary.
    for (const char* line : {"left out: Line1/Press1/Secret: not readable",
                             "left out: Line1/Press1/Big: array of 17 elements (more than --array-max 16)",
                             "variables found: 24, channels written: 24, left out: 4",
                             "devices: 6, parameter sets: 3"}) {
        EXPECT_NE(b.errors.find(line), std::string::npos) << line << "\n" << b.errors;
    }

    // uaferry -t and -T accept it unchanged.
    const auto file = dir.write("uaferry.json", b.file.dump(2));
    std::string output;
    EXPECT_EQ(run_check(dir, "-t", file, output), 0) << output;
    EXPECT_EQ(run_check(dir, "-T", file, output), 0) << output;
    EXPECT_NE(output.find("24 channels checked"), std::string::npos) << output;

    // Loaded: three parameter sets, each shared by the devices of both namespaces.
    OpcConfig config(std::make_shared<ChangedConfig>(), file.c_str());
    ASSERT_TRUE(config.read());
    const auto& devices = config.ports.at(0).devices;
    ASSERT_EQ(devices.size(), 6u);
    std::map<std::string, std::set<int>> sids;
    for (const auto& d : devices) sids[d.cname].insert(d.sid);
    EXPECT_EQ(sids, (std::map<std::string, std::set<int>>{{"line1", {2, 3}}, {"press1", {2, 3}}, {"press2", {2, 3}}}));

    // The service run on it publishes every channel's value, in both namespaces.
    Service service;
    service.write_config(b.file.dump(2));
    ASSERT_TRUE(service.start());
    for (int sid : {2, 3}) {
        for (const auto& e : kExpected) {
            const std::string topic = "/devices/" + std::string(e.cname) + "_" + std::to_string(sid) + "/controls/" + e.name;
            const auto got = peers.probe.wait_for_topic(topic, 30s);
            ASSERT_TRUE(got.has_value()) << topic << "\n" << service.log();
            EXPECT_EQ(got->payload, e.text) << topic;
        }
    }
}

// --topic-prefix: each channel's topic is the prefix and its browse path, devices of the
// second namespace apart by their names; -t accepts the file and the service publishes and
// takes commands there.
TEST(Commissioning, TopicPrefixMapsTheServersTree) {
    PlantPeers peers;
    TempDir dir;
    ASSERT_TRUE(start_plant(peers, dir, "plant/#"));
    const Browsed b = browse(dir, {"--topic-prefix", "plant/", "--mqtt", "127.0.0.1:" + std::to_string(peers.broker.port()),
                                   peers.sim.endpoint()});
    ASSERT_EQ(b.status, 0) << b.errors;
    const auto channels = channels_of(b.file);
    const std::pair<const char*, const char*> topics[] = {
        {"press1/force", "plant/{device}/Force"},
        {"press1/force_2", "plant/{device}/FORCE"},
        {"press1/flow_rate_main", "plant/{device}/Flow Rate_Main"},
        {"press1/temps[2]", "plant/{device}/Temps[2]"},
        {"line1/count", "plant/{device}/Count"},
    };
    for (const auto& [key, topic] : topics) {
        ASSERT_EQ(channels.count(key), 1u) << key << "\n" << b.file.dump(2);
        EXPECT_EQ(channels.at(key).value("topic", ""), topic) << key;
    }

    const auto file = dir.write("uaferry.json", b.file.dump(2));
    std::string output;
    EXPECT_EQ(run_check(dir, "-t", file, output), 0) << output;
    EXPECT_NE(output.find("\nplant/Line1/Press1/Force\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nplant/Line1/Press1 (ns 3)/Force\n"), std::string::npos) << output;

    Service service;
    service.write_config(b.file.dump(2));
    ASSERT_TRUE(service.start());
    const std::pair<const char*, const char*> published[] = {
        {"plant/Line1/Press1/Force", "12.500000"},
        {"plant/Line1/Press1 (ns 3)/Temps[3]", "23"},
        {"plant/Line1/Press2/Force", "99.500000"},
        {"plant/Line1/Count", "42"},
    };
    for (const auto& [topic, text] : published) {
        const auto got = peers.probe.wait_for_topic(topic, 30s);
        ASSERT_TRUE(got.has_value()) << topic << "\n" << service.log();
        EXPECT_EQ(got->payload, text) << topic;
    }
    UaProbe ua;
    ASSERT_TRUE(ua.connect(peers.sim.endpoint()));
    EXPECT_TRUE(eventually(
        [&] {
            peers.probe.publish("plant/Line1/Press1/Speed/on", "2.5");
            return eventually([&] { return ua.read_scalar<float>(2, "Press1.Speed") == 2.5f; }, 1s, 100ms);
        },
        20s, 0ms))
        << service.log();
}

// A prefix that no topic can hold is refused before any connection (exit status 2).
// A server's own structures become STRUCT channels (an array of them one channel), and with
// --methods its methods join the device of their object; both checks accept the file.
TEST(Commissioning, StructuresAndMethodsAreWritten) {
    SimServer sim;
    TempDir dir;
    ASSERT_TRUE(sim.start({"--structures"}));
    const Browsed b = browse(dir, {"--methods", "--ns", "2", sim.endpoint()});
    ASSERT_EQ(b.status, 0) << b.errors;
    const auto channels = channels_of(b.file);
    for (const char* name : {"structures/struct.recipe", "structures/struct.points", "structures/struct.choice.none"}) {
        ASSERT_EQ(channels.count(name), 1u) << name << "\n" << b.file.dump(2);
        EXPECT_EQ(channels.at(name)["value_type"], "STRUCT") << name;
    }
    EXPECT_EQ(channels.at("structures/struct.mode")["value_type"], "INT32");  // an enumeration
    json methods;
    for (const auto& set : b.file["ports"][0]["parameters"]) {
        if (set["cname"] == "calc") methods = set["config"]["methods"];
    }
    EXPECT_EQ(methods, json::parse(R"([{"name": "add", "object": "Calc", "method": "Calc.Add"},
        {"name": "scale", "object": "Calc", "method": "Calc.Scale"},
        {"name": "count", "object": "Calc", "method": "Calc.Count"},
        {"name": "refuse", "object": "Calc", "method": "Calc.Refuse"}])")) << b.file.dump(2);
    EXPECT_NE(b.errors.find("methods written: 4"), std::string::npos) << b.errors;

    const auto file = dir.write("uaferry.json", b.file.dump(2));
    std::string output;
    EXPECT_EQ(run_check(dir, "-t", file, output), 0) << output;
    EXPECT_NE(output.find("/devices/calc_2/methods/add"), std::string::npos) << output;
    EXPECT_EQ(run_check(dir, "-T", file, output), 0) << output;
    EXPECT_NE(output.find("4 methods checked"), std::string::npos) << output;
}

TEST(Commissioning, TopicPrefixThatCannotBeATopicIsRefused) {
    TempDir dir;
    for (const char* prefix : {"plant/+", "plant/#", "/", ""}) {
        SCOPED_TRACE(prefix);
        const Browsed b = browse(dir, {"--topic-prefix", prefix, "opc.tcp://127.0.0.1:1"});
        EXPECT_EQ(b.status, 2) << b.errors;
        EXPECT_NE(b.errors.find("--topic-prefix wants topic levels without \"+\" or \"#\""), std::string::npos)
            << b.errors;
    }
}

TEST(Commissioning, SmallServerLimitsFindTheSameSet) {
    TempDir dir;
    SimServer plain;
    SimServer tight;
    const auto config = dir.write("plant.json", plant_server_config()).string();
    ASSERT_TRUE(plain.start({"--config", config}));
    ASSERT_TRUE(tight.start({"--config", config, "--max-nodes-per-read", "3", "--max-references-per-node", "2"}));
    const Browsed a = browse(dir, {plain.endpoint()});
    ASSERT_EQ(a.status, 0) << a.errors;
    const Browsed b = browse(dir, {tight.endpoint()});
    ASSERT_EQ(b.status, 0) << b.errors;
    EXPECT_EQ(a.file["ports"][0]["parameters"], b.file["ports"][0]["parameters"]);
    EXPECT_EQ(a.file["ports"][0]["devices"], b.file["ports"][0]["devices"]);
    // The tight server made the walk continue (BrowseNext) and the reads smaller.
    EXPECT_GT(requests(b.errors, "browse"), requests(a.errors, "browse")) << a.errors << b.errors;
    EXPECT_GT(requests(b.errors, "read"), requests(a.errors, "read")) << a.errors << b.errors;
}

struct OptionCase {
    const char* title;
    std::vector<std::string> args;
    std::vector<std::string> channels;  // cname/name of the written channels
};

TEST(Commissioning, OptionsNarrowTheWalk) {
    TempDir dir;
    SimServer sim;
    ASSERT_TRUE(sim.start({"--config", dir.write("plant.json", plant_server_config()).string()}));
    const OptionCase cases[] = {
        {"match", {"--match", "Line1/Press*/Force"}, {"press1/force", "press2/force"}},
        {"depth", {"--depth", "2"}, {"line1/count"}},
        {"namespace by uri and root", {"--ns", "urn:test:plant:b", "--root", "ns=3;s=Line1/Press2"}, {"press2/force"}},
        {"max", {"--max", "1"}, {"line1/count"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<std::string> args = c.args;
        args.push_back(sim.endpoint());
        const Browsed b = browse(dir, args);
        ASSERT_EQ(b.status, 0) << b.errors;
        std::vector<std::string> names;
        for (const auto& [key, channel] : channels_of(b.file)) names.push_back(key);
        EXPECT_EQ(names, c.channels) << b.errors;
    }
}

TEST(Commissioning, FromAnExistingFileKeepsItsSettings) {
    TempDir dir;
    SimServer sim;
    ASSERT_TRUE(sim.start({"--config", dir.write("plant.json", plant_server_config()).string()}));
    json existing = json::parse(service_document(1234, json::array({sim_port_json("plant", sim.port(), 7, "old", {2},
                                                                                  json::array())})));
    existing["instance"] = "line-1";
    const auto from = dir.write("existing.json", existing.dump());
    const Browsed b = browse(dir, {"--from", from.string(), "--port", "plant", "--match", "Line1/Count"});
    ASSERT_EQ(b.status, 0) << b.errors;
    EXPECT_EQ(b.file["instance"], "line-1");
    EXPECT_EQ(b.file["mqtt"]["port"], 1234);
    EXPECT_EQ(b.file["ports"][0]["connection"], existing["ports"][0]["connection"]);
    EXPECT_EQ(channels_of(b.file).count("line1/count"), 1u) << b.file.dump(2);

    const Browsed missing = browse(dir, {"--from", from.string(), "--port", "nope"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.errors.find("has no port named nope"), std::string::npos) << missing.errors;
}

TEST(Commissioning, LiveCheckAsAProgramWritesNoLogAndNeedsNoBroker) {
    TempDir dir;
    SimServer sim;
    ASSERT_TRUE(sim.start());
    AttemptRecorder broker;  // stands where the broker would be; must see nobody
    const json port = sim_port_json("sim", sim.port(), 1, "plc", {2},
                                    json::array({{{"name", "int32"}, {"value_type", "INT32"}, {"node_id", "Int32"}},
                                                 {{"name", "gone"}, {"value_type", "INT32"}, {"node", "i=4242"}}}));
    const auto file = dir.write("uaferry.json", service_document(broker.port(), json::array({port})));
    ChildProcess proc;
    ASSERT_TRUE(proc.start({UAFERRY_BIN, "-T", "-c", file.string(), "-l", (dir / "log" / "uaferry.log").string()},
                           dir / "out.txt"));
    EXPECT_EQ(proc.wait_exit(60s), std::optional<int>(1));
    const std::string output = read_file(dir / "out.txt");
    EXPECT_NE(output.find("error: port 1 \"sim\" device \"plc 2\" channel gone (node ns=2;i=4242): no such node on the "
                          "server"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("1 errors, 0 warnings"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(dir / "log"));
    EXPECT_TRUE(broker.attempts().empty());
}

}  // namespace
}  // namespace tarn::test
