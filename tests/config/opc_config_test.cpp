// The OPC model: the port list and its filters, the walk order of list values, devices and
// their parameter sets, channel node ids, the command lookup, value semantics of a channel's
// owned node id, the print lines and the shipped example file.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <open62541/types.h>
#include <open62541/util.h>

#include "config/opc_config.h"
#include "config_files.h"

namespace tarn::test {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// `value` with the member at JSON pointer `where` set to `member` (null removes nothing:
// use without() for that).
json with(json value, const char* where, json member) {
    // Works on a copy, so calls can be nested and the shared good documents stay as they are.
    // operator[] with a pointer creates a member that is missing, which is how keys such as
    // /enabled are added.
    value[json::json_pointer(where)] = std::move(member);
    return value;
}

// Takes a plain key of the top level, not a pointer; to drop a nested member, take the nested
// object out, strip it and put it back with with().
json without(json value, const char* key) {
    value.erase(key);
    return value;
}


// In list order, so one comparison checks both which ports were kept and how they are ordered.
std::vector<std::string> port_names(const OpcConfig& config) {
    std::vector<std::string> names;
    for (const auto& port : config.ports) names.push_back(port.name);
    return names;
}

std::string identifier(const UA_NodeId& id) {
    // The identifier is a union: its string member may be read only when the type says so.
    if (id.identifierType != UA_NODEIDTYPE_STRING) return "<not a string node id>";
    // An open62541 string has a length and no terminating zero, so the length has to be passed. It
    // also keeps zero bytes inside the text.
    return std::string(reinterpret_cast<const char*>(id.identifier.string.data),
                       id.identifier.string.length);
}

// One port list and the result of reading it. The names are compared even when ok is false, since
// ports accepted before a failure stay in the list.
struct PortListCase {
    const char* title;
    json ports;
    bool ok;
    std::vector<std::string> names;
    spdlog::level::level_enum level;  // of the one line expected (off: no problem line at all)
    const char* line;
};

// A list of one element is spelled json::array({x}): `{x}` alone is a copy of x for clang
// and a one-element array for gcc.
TEST(OpcConfigPorts, FilterAndOrder) {
    const char* no_devices =
        "PortBase::fill excepiton: [json.exception.out_of_range.403] key 'devices' not found";
    // The read succeeds as long as one port is left, so a dropped or skipped port matters only
    // when it was the last. A type that is not text is stricter: it ends the walk and refuses the
    // file, although "one" had already been taken. The key /connection/enabled skips a port,
    // unlike the port's own enabled key, which must be a boolean but does not skip it.
    const PortListCase cases[] = {
        {"empty list", json::array(), false, {}, err,
         "OpcConfig::fill_config: no usable port: the \"ports\" list is empty"},
        {"ports an object", json::object({{"a", good_port()}}), false, {}, err,
         "OpcConfig::fill_config: no usable port: \"ports\" is not a list but object"},
        {"elements that are no port are skipped silently",
         {5, json::object(), {{"enabled", true}}, port_named("good")}, true, {"good"},
         spdlog::level::off, ""},
        {"other port types skipped, the others numbered in order",
         {port_named("one"), with(port_named("bus"), "/connection/type", "modbus"),
          port_named("two")},
         true, {"one", "two"}, debug, "OpcConfig::fill_config: skip port type modbus"},
        {"no type is an OPC port",
         json::array({with(port_named("untyped"), "/connection",
                           without(port_named("untyped")["connection"], "type"))}),
         true, {"untyped"}, spdlog::level::off, ""},
        {"a type that is no text refuses the whole file",
         {port_named("one"), with(port_named("bad"), "/connection/type", 5)}, false, {"one"}, err,
         "OpcConfig::fill_config exception: [json.exception.type_error.302] type must be string, "
         "but is number"},
        {"port without devices dropped", {without(port_named("bare"), "devices"), port_named("ok")},
         true, {"ok"}, err, no_devices},
        {"port without parameters dropped", json::array({without(port_named("bare"), "parameters")}), false, {},
         err,
         "PortBase::fill excepiton: [json.exception.out_of_range.403] key 'parameters' not found"},
        {"port enabled not a boolean", json::array({with(port_named("x"), "/enabled", "yes")}), false, {}, err,
         "PortBase::fill excepiton: [json.exception.type_error.302] type must be boolean, but is "
         "string"},
        {"disabled connection skipped",
         {with(port_named("off"), "/connection/enabled", false), port_named("on")}, true, {"on"},
         info, "PortBase::fill: skip disabled port"},
        {"devices {} keeps the port without devices", json::array({with(port_named("empty"), "/devices", {})}),
         true, {"empty"}, spdlog::level::off, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        ConfigFile file(document_with(c.ports));
        EXPECT_EQ(file.read(), c.ok);
        EXPECT_EQ(port_names(*file.config), c.names);
        if (c.level == spdlog::level::off) {
            // Skipped elements may log below the problem levels; only problem lines are ruled out
            // here.
            EXPECT_EQ(problem_lines(log), 0u) << log.dump();
        } else {
            EXPECT_TRUE(log.has(c.level, c.line)) << log.dump();
        }
    }
}

// Addresses no connection can use are said at load, with the line `uaferry -t` prints: the
// port keeps its own url, an alternate or failover broker of that kind is not tried.
TEST(OpcConfigAddresses, UnusableServerAndBrokerAddressesAreLoggedAtLoad) {
    // Far above the limit, so that the host is reported while the file still loads. The exact
    // limit is tried in the next test.
    const std::string long_host(10000, 'b');
    const struct {
        const char* title;
        json mqtt;
        json tcp;  // the port's "tcp"
        // An empty text, not nullptr, stands for no line in this table, which is why the loop
        // tests the first character.
        const char* line;
        size_t alternates;  // kept
        size_t failover;    // kept
    } cases[] = {
        {"a usable file", good_mqtt(),
         {{"url", "opc.tcp://plc-1.site"}, {"port", 4840}, {"alternates", {{{"url", "opc.tcp://10.0.0.6"}, {"port", 4841}}}}},
         "", 1, 0},
        {"an alternate with a port", good_mqtt(),
         {{"url", "opc.tcp://10.0.0.5"}, {"port", 4840},
          {"alternates", {{{"url", "opc.tcp://10.0.0.6:4840"}, {"port", 4840}}, {{"url", "opc.tcp://10.0.0.7"}, {"port", 4840}}}}},
         "port 1: tcp.alternates url opc.tcp://10.0.0.6:4840 holds a port; give the port in tcp.port only", 1, 0},
        {"a url without the scheme", good_mqtt(), {{"url", "10.0.0.5"}, {"port", 4840}},
         "port 1: tcp.url 10.0.0.5 is not an opc.tcp URL with a host; give opc.tcp://host", 0, 0},
        {"a url without a host", good_mqtt(), {{"url", "opc.tcp://"}, {"port", 4840}},
         "port 1: tcp.url opc.tcp:// is not an opc.tcp URL with a host; give opc.tcp://host", 0, 0},
        {"garbage", good_mqtt(), {{"url", "opc.tcp://plc 1\n"}, {"port", 4840}},
         "port 1: tcp.url opc.tcp://plc 1\\n is not an opc.tcp URL with a host; give opc.tcp://host", 0, 0},
        {"a path", good_mqtt(), {{"url", "opc.tcp://plc/UA"}, {"port", 4840}},
         "port 1: tcp.url opc.tcp://plc/UA holds a path; give only opc.tcp://host", 0, 0},
        {"a broker host longer than the publisher takes", {{"url", long_host}, {"port", 1883}},
         {{"url", "opc.tcp://plc"}, {"port", 4840}},
         "mqtt url bbbbbbbbbb", 0, 0},
        {"a failover broker with a port",
         {{"url", "b1"}, {"port", 1883}, {"failover", {{{"url", "b2:1883"}, {"port", 1883}}, {{"url", "b3"}, {"port", 1883}}}}},
         {{"url", "opc.tcp://plc"}, {"port", 4840}},
         "mqtt url b2:1883 is not a host name or address (no scheme, port or path: the port goes in mqtt.port)", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        // Only the broker section and the tcp part of the connection vary; the rest is the good
        // port, so any problem line comes from an address.
        ConfigFile file(json{{"mqtt", c.mqtt}, {"ports", json::array({with(good_port(), "/connection/tcp", c.tcp)})}}.dump());
        ASSERT_TRUE(file.read()) << log.dump();
        ASSERT_EQ(file.config->ports.size(), 1u);
        // A bad main address is reported but neither changed nor dropped. Alternates and failover
        // brokers are removed from their lists instead: of two alternates with one bad, one is
        // left.
        EXPECT_EQ(file.config->ports[0].tcp.url, c.tcp["url"].get<std::string>()) << "the port keeps its url";
        EXPECT_EQ(file.config->ports[0].tcp.alternates.size(), c.alternates);
        EXPECT_EQ(file.config->mqtt_config.failover.size(), c.failover);
        if (*c.line == '\0') {
            EXPECT_EQ(problem_lines(log), 0u) << log.dump();
        } else {
            EXPECT_TRUE(has_at(log, err, c.line)) << log.dump();
            // Exactly one line per file: an address must not be reported twice, nor a good
            // neighbour with it. The line break in the garbage url is expected escaped, so the
            // message stays on one line.
            EXPECT_EQ(problem_lines(log), 1u) << log.dump();
        }
    }
}

// Tries both sides of the limit: 128 characters are reported with their count, 127 pass without a
// line. Both files load, as a bad broker address is no reason to refuse one.
TEST(OpcConfigAddresses, ATooLongBrokerHostNamesItsLength) {
    LogCapture log;
    ConfigFile file(json{{"mqtt", {{"url", std::string(128, 'b')}, {"port", 1883}}}, {"ports", json::array({good_port()})}}.dump());
    ASSERT_TRUE(file.read());
    EXPECT_TRUE(has_at(log, err, "is 128 characters long; a broker host name takes at most 127")) << log.dump();
    // A capture of its own, so that the line about the 128-character host is not counted for the
    // second file.
    LogCapture quiet;
    ConfigFile longest(json{{"mqtt", {{"url", std::string(127, 'b')}, {"port", 1883}}}, {"ports", json::array({good_port()})}}.dump());
    ASSERT_TRUE(longest.read());
    EXPECT_EQ(problem_lines(quiet), 0u) << quiet.dump();
}

// A missing list is treated like an empty one: the read fails and no port is left over.
TEST(OpcConfigPorts, NoPortsMemberRefusesTheFile) {
    LogCapture log;
    ConfigFile file(json{{"mqtt", good_mqtt()}}.dump());
    EXPECT_FALSE(file.read());
    EXPECT_TRUE(file.config->ports.empty());
}

TEST(OpcConfigPorts, PortFieldsAndEnabled) {
    LogCapture log;
    // Both values could be mistaken for "not set". The interval 0 must arrive as 0 and not turn
    // into the default of 60 that the print test shows for a missing key.
    json port = with(with(good_port(), "/enabled", false), "/connection/poll_interval", 0);
    // The second port has no devices and is dropped, which must not affect the first or the result
    // of the read.
    ConfigFile file(document_with({port, without(good_port(), "devices") /* dropped */}));
    ASSERT_TRUE(file.read()) << log.dump();
    ASSERT_EQ(file.config->ports.size(), 1u);
    const OpcPort& p = file.config->ports[0];
    EXPECT_FALSE(p.enabled);  // only printed: the port is still served
    EXPECT_EQ(p.poll_interval, 0u);
    EXPECT_EQ(p.tcp.url, "opc.tcp://127.0.0.1");
    EXPECT_EQ(p.tcp.port, 4840u);
    EXPECT_TRUE(file.config->is_loaded());
}

// ---- devices ---------------------------------------------------------------------------

json device(const char* name, json sid, const char* cname = "pump") {
    // sid is taken as JSON so that tests can pass values of other types or out of range. The
    // default class matches the set from pump_set().
    return {{"sid", std::move(sid)}, {"name", name}, {"cname", cname}};
}

std::vector<std::string> device_names(const OpcPort& port) {
    std::vector<std::string> names;
    for (const auto& d : port.devices) names.push_back(d.name);
    return names;
}

// One "devices" value, the device names expected from it and the number of elements that failed to
// become a device.
struct WalkCase {
    const char* title;
    json devices;
    std::vector<std::string> names;
    size_t error_lines;
};

// An array is walked in order, an object by its member values in key order, since the JSON library
// keeps keys sorted: a before b gives A, B although b was written first. Anything else but null is
// one element. That explains the error counts: the text "pump" is one bad element, and a lone
// device has the three members sid, name and cname, each of them a bad element.
TEST(OpcPortDevices, WalkOrderOfListValues) {
    const WalkCase cases[] = {
        {"array in order", {device("B", 1), device("A", 2)}, {"B", "A"}, 0},
        {"object member values in key order", {{"b", device("B", 1)}, {"a", device("A", 2)}},
         {"A", "B"}, 0},
        {"null gives nothing", nullptr, {}, 0},
        {"a single value is one element", "pump", {}, 1},
        // A lone device object is an object: its member values are the elements.
        {"a lone device object walks its members", device("A", 2), {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        OpcPort port;
        // fill() succeeds in every row, even when no device is left: a port without devices is
        // still a port.
        EXPECT_TRUE(port.fill(with(good_port(), "/devices", c.devices)));
        EXPECT_EQ(device_names(port), c.names);
        // The count is exact, so an element that is skipped silently or reported twice fails the
        // case.
        EXPECT_EQ(log.count_containing("DeviceBase::fill excepiton: "), c.error_lines) << log.dump();
    }
}

// A device is filled from its own object and the port's parameter sets; both are given directly
// here, without a file around them.
struct DeviceCase {
    const char* title;
    json device;
    json parameter_sets;
    bool ok;
    bool enabled;
    std::vector<std::string> channels;
    std::vector<std::string> lines;  // error and warning lines, in order
};

// The middle channel lacks node_id on purpose. Each device filled from this set keeps two of three
// channels and logs one line, which the expectations below rely on.
json pump_set() {
    return json::parse(R"({"cname": "pump", "config": {"channels": [
        {"name": "speed", "value_type": "FLOAT", "node_id": "Pump.Speed"},
        {"name": "broken", "value_type": "FLOAT"},
        {"name": "level", "value_type": "FLOAT", "node_id": "Pump.Level"}]}})");
}

// A device needs a set of its class, not channels: a set without config, or with a config of the
// wrong shape, gives a device with an empty list and no line. The search stops at the first set
// that matches, so the 5 behind it goes unnoticed for "pump", while "valve" matches nothing before
// it, reaches the 5 and fails.
TEST(OpcDeviceFill, ParameterSetsAndChannels) {
    const char* not_found = "OpcDevice::fill not found parameters for cname: valve";
    const char* missed = "OpcParam::fill missed mandatory attr node_id";
    const DeviceCase cases[] = {
        {"channel without node_id dropped, the others kept", device("d", 2), json::array({pump_set()}), true,
         true, {"speed", "level"}, {missed}},
        {"enabled false kept and printed only", with(device("d", 2), "/enabled", false),
         json::array({pump_set()}), true, false, {"speed", "level"}, {missed}},
        {"channels walked in key order",
         device("d", 2),
         json::array({json::parse(R"({"cname": "pump", "config": {"channels": {
              "z": {"name": "first", "value_type": "INT32", "node_id": "Z"},
              "a": {"name": "second", "value_type": "INT32", "node_id": "A"}}}})")}),
         true, true, {"second", "first"}, {}},
        {"set without config", device("d", 2), {{{"cname", "pump"}}}, true, true, {}, {}},
        {"config without channels", device("d", 2), {{{"cname", "pump"}, {"config", {{"x", 1}}}}},
         true, true, {}, {}},
        {"config not an object", device("d", 2), {{{"cname", "pump"}, {"config", {1, 2}}}}, true,
         true, {}, {}},
        {"class without a set", device("v", 1, "valve"), json::array({pump_set()}), false, true, {}, {not_found}},
        {"set found before the 5", device("d", 2), {pump_set(), 5}, true, true, {"speed", "level"},
         {missed}},
        {"the 5 reached", device("v", 1, "valve"), {pump_set(), 5}, false, true, {},
         {"OpcDevice::fill excepiton: [json.exception.type_error.305] cannot use operator[] with a "
          "string argument with number"}},
        {"parameter sets not an array", device("d", 2), json::object({{"cname", "pump"}}), false,
         true, {},
         {"DeviceBase::find_par_node: parameters node is invalid",
          "OpcDevice::fill not found parameters for cname: pump"}},
        {"enabled not a boolean", with(device("d", 2), "/enabled", "x"), json::array({pump_set()}), false, true,
         {},
         {"OpcDevice::fill excepiton: [json.exception.type_error.302] type must be boolean, but is "
          "string"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        OpcDevice d;
        EXPECT_EQ(d.fill(c.device, c.parameter_sets), c.ok);
        // Compared for refused devices too: when the value is not a boolean, enabled keeps its
        // default of true.
        EXPECT_EQ(d.enabled, c.enabled);
        std::vector<std::string> channels;
        for (const auto& p : d.params) channels.push_back(p.name);
        EXPECT_EQ(channels, c.channels);
        std::vector<std::string> lines;
        // Levels are ordered by severity, so this keeps warnings and errors and leaves out debug
        // and info lines.
        for (const auto& line : log.lines())
            if (line.level >= warn) lines.push_back(line.text);
        // The whole list is compared, so an additional line fails the case as well as a missing
        // one.
        EXPECT_EQ(lines, c.lines);
    }
}

// The sid is cut to the 16 bits of a namespace index: 65538 is 65536 + 2 and gives 2, and -1 gives
// 65535. A fraction is dropped first, so 3.9 gives 3.
TEST(OpcDeviceFill, SidIsTheNamespaceOfEveryChannel) {
    const struct {
        json sid;
        uint16_t ns;
    } cases[] = {{2, 2}, {3, 3}, {65538, 2}, {-1, 65535}, {3.9, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid.dump());
        LogCapture log;
        OpcDevice d;
        ASSERT_TRUE(d.fill(device("d", c.sid), json::array({pump_set()})));
        // Two, as the channel without node_id in the set is dropped.
        ASSERT_EQ(d.params.size(), 2u);
        for (const auto& p : d.params) {
            EXPECT_EQ(p.ns_index, c.ns);
            EXPECT_EQ(p.ua_node_id.namespaceIndex, c.ns);
        }
        EXPECT_EQ(identifier(d.params[0].ua_node_id), "Pump.Speed");
    }
}

// ---- channels --------------------------------------------------------------------------

json channel(json node_id) {
    // A complete channel except for the node id, which is passed as JSON so that a wrong type can
    // be tried.
    return {{"name", "n"}, {"value_type", "UINT16"}, {"node_id", std::move(node_id)}};
}

struct NodeIdCase {
    // A std::string and not a pointer, because one case has a zero byte inside the text and must
    // keep its full length.
    std::string node_id;
    bool ok;
    bool is_arr_elem;
    int64_t arr_index;
    // The text in front of the first bracket; expected empty for plain and for refused texts.
    const char* arr_node_id;
};

// The element number is read the way std::stoi reads: leading blanks and a sign are accepted and
// reading stops at the first other character, so 12x is 12. One is then subtracted, giving index
// 11. The first bracket counts: A[1][2] is element 1 of A. The largest int, 2147483647, still
// passes with index 2147483646, and one more throws.
TEST(OpcParamFill, NodeIdText) {
    const NodeIdCase cases[] = {
        {"Pump.Speed", true, false, 0, ""},
        {"", true, false, 0, ""},
        {"Tank.Levels[1]", true, true, 0, "Tank.Levels"},
        {"Line.Speeds[3]", true, true, 2, "Line.Speeds"},
        {"A[1][2]", true, true, 0, "A"},
        {"A[ 7]", true, true, 6, "A"},
        {"A[12x]", true, true, 11, "A"},
        {"A[+4)", true, true, 3, "A"},
        {"A[0]", true, true, -1, "A"},
        {"A[-2]", true, true, -3, "A"},
        {"[5]", true, true, 4, ""},
        {"A[2147483647]", true, true, 2147483646, "A"},
        {"A[x]", false, false, 0, ""},
        {"A[]", false, false, 0, ""},
        {"A[5", false, false, 0, ""},
        {"A[", false, false, 0, ""},
        {"A[2147483648]", false, false, 0, ""},
        {std::string("A\0B", 3), true, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("node_id " + c.node_id);
        LogCapture log;
        OpcParam p;
        EXPECT_EQ(p.fill(channel(c.node_id), 7), c.ok);
        EXPECT_EQ(p.is_arr_elem, c.is_arr_elem);
        // The index has a meaning only for an element, so it is left unchecked for the other
        // texts.
        if (c.is_arr_elem) {
            EXPECT_EQ(p.arr_index, c.arr_index);
        }
        EXPECT_EQ(p.arr_node_id, c.arr_node_id);
        if (c.ok) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
            EXPECT_EQ(p.node_id, c.node_id);
            EXPECT_EQ(p.ns_index, 7);
            EXPECT_EQ(p.ua_node_id.namespaceIndex, 7);
            EXPECT_EQ(identifier(p.ua_node_id), c.node_id);  // the whole text, every byte
        } else {
            // With libstdc++ the message of both exceptions, no digits and out of range, is just
            // the function's name, so one expectation serves all refused texts.
            EXPECT_TRUE(log.has(err, "OpcParam::fill excepiton: stoi")) << log.dump();
        }
    }
}

// For refused channels the read_only and enabled columns hold the defaults, which must survive the
// failure.
struct ChannelKeyCase {
    const char* title;
    json channel;
    bool ok;
    bool read_only;
    bool enabled;
    // Holds only the end of the message for a wrong type; the common start is added in the loop.
    // For the missing key it is the whole line.
    const char* line;
};

// The flags accept real booleans only: neither the text "no" nor the number 1 is converted, and
// the channel is refused.
TEST(OpcParamFill, OpcKeys) {
    const char* prefix = "OpcParam::fill excepiton: [json.exception.type_error.302] ";
    const ChannelKeyCase cases[] = {
        {"defaults", channel("N"), true, false, true, nullptr},
        {"both set", with(with(channel("N"), "/read_only", true), "/enabled", false), true, true,
         false, nullptr},
        {"node_id missing", without(channel("N"), "node_id"), false, false, true,
         "OpcParam::fill missed mandatory attr node_id"},
        {"node_id a number", channel(5), false, false, true, "type must be string, but is number"},
        {"read_only a text", with(channel("N"), "/read_only", "no"), false, false, true,
         "type must be boolean, but is string"},
        {"enabled a number", with(channel("N"), "/enabled", 1), false, false, true,
         "type must be boolean, but is number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        OpcParam p;
        EXPECT_EQ(p.fill(c.channel, 1), c.ok);
        EXPECT_EQ(p.read_only, c.read_only);
        EXPECT_EQ(p.enabled, c.enabled);
        if (c.line == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else if (c.channel.contains("node_id")) {
            // A channel that has node_id can fail here only by a wrong type, reported through the
            // exception; a missing key has a message of its own, checked below.
            EXPECT_TRUE(log.has(err, prefix + std::string(c.line))) << log.dump();
        } else {
            EXPECT_TRUE(log.has(err, c.line)) << log.dump();
        }
    }
}

// ---- value semantics of the owned node id ------------------------------------------------

OpcParam filled(const char* node_id, uint16_t ns, const char* name = "n") {
    OpcParam p;
    // EXPECT and not ASSERT: a fatal check returns without a value, which a function with a result
    // does not allow.
    EXPECT_TRUE(p.fill(with(channel(node_id), "/name", name), ns));
    return p;
}

// One way to get a channel from source to target. The target starts empty, so each step decides
// whether it constructs the channel or assigns over one that exists.
struct Transfer {
    const char* title;
    std::function<void(OpcParam& source, std::optional<OpcParam>& target)> run;
    bool empties_source;
};

// A channel owns the memory of its node id, so a copy needs memory of its own and a move has to
// leave the source empty. Otherwise two destructors would free the same block.
TEST(OpcParamCopy, EveryCopyOwnsAValidNodeId) {
    const Transfer transfers[] = {
        {"copy construction", [](OpcParam& s, std::optional<OpcParam>& t) { t.emplace(s); }, false},
        {"move construction",
         [](OpcParam& s, std::optional<OpcParam>& t) { t.emplace(std::move(s)); }, true},
        {"copy assignment over a filled channel",
         [](OpcParam& s, std::optional<OpcParam>& t) {
             // The target already owns another node id, so the assignment has to replace a value
             // and not just fill an empty one.
             t.emplace(filled("Other.Node", 1));
             *t = s;
         },
         false},
        {"move assignment over a filled channel",
         [](OpcParam& s, std::optional<OpcParam>& t) {
             // As above, the target starts with a node id of its own, which must not survive the
             // move.
             t.emplace(filled("Other.Node", 1));
             *t = std::move(s);
         },
         true},
    };
    // Allocates a copy of the text that the test owns, hence the UA_NodeId_clear() after the loop.
    UA_NodeId expected = UA_NODEID_STRING_ALLOC(7, "Tank.Levels[2]");
    for (const auto& transfer : transfers) {
        SCOPED_TRACE(transfer.title);
        // Held by pointer so that the source can be destroyed in the middle of the test, before
        // the target is looked at.
        auto source = std::make_unique<OpcParam>(filled("Tank.Levels[2]", 7));
        std::optional<OpcParam> target;
        transfer.run(*source, target);
        if (transfer.empties_source) {
            // A source that was moved from must hold the null node id, which its destructor can
            // clear without touching the target's memory.
            EXPECT_TRUE(UA_NodeId_isNull(&source->ua_node_id));
        } else {
            // Different addresses show that the text was copied, not just the pointer to it.
            EXPECT_NE(source->ua_node_id.identifier.string.data,
                      target->ua_node_id.identifier.string.data);
        }
        // Destroying the source first is the point of the test: a target that shared its memory
        // would now refer to a freed block.
        source.reset();
        EXPECT_TRUE(UA_NodeId_equal(&target->ua_node_id, &expected));
        EXPECT_EQ(target->node_id, "Tank.Levels[2]");
        EXPECT_EQ(target->arr_node_id, "Tank.Levels");
        // Element 2 of the text is index 1; the plain members have to travel together with the
        // node id.
        EXPECT_EQ(target->arr_index, 1);
        EXPECT_EQ(target->ns_index, 7);
    }
    UA_NodeId_clear(&expected);
}

TEST(OpcParamCopy, SelfAssignmentKeepsTheNodeId) {
    OpcParam p = filled("A.B", 4);
    // A second name for the same object. An assignment that released its own node id before
    // reading the source would lose the text here, by copy as well as by move.
    OpcParam& same = p;
    p = same;
    p = std::move(same);
    EXPECT_EQ(identifier(p.ua_node_id), "A.B");
    EXPECT_EQ(p.ua_node_id.namespaceIndex, 4);
}

TEST(OpcParamCopy, CopiedPortOutlivesItsConfiguration) {
    LogCapture log;
    std::optional<OpcPort> copy;
    {
        ConfigFile file(one_port_document());
        ASSERT_TRUE(file.read());
        // Copies the port with its devices and channels. The block then ends and destroys the
        // configuration, so what is compared below can only come from the copy's own memory.
        copy = file.config->ports.at(0);
    }
    // Both sizes are asserted because the next lines index the lists without a check.
    ASSERT_EQ(copy->devices.size(), 1u);
    ASSERT_EQ(copy->devices[0].params.size(), 1u);
    UA_NodeId expected = UA_NODEID_STRING_ALLOC(2, "Pump.Speed");
    EXPECT_TRUE(UA_NodeId_equal(&copy->devices[0].params[0].ua_node_id, &expected));
    UA_NodeId_clear(&expected);
}

// ---- command lookup --------------------------------------------------------------------

OpcDevice lookup_device(const char* cname, int32_t sid, std::vector<OpcParam> params) {
    // Sets just class, sid and channels, which is what the lookup is tried with; the other members
    // keep their defaults.
    OpcDevice d;
    d.cname = cname;
    d.sid = sid;
    d.params = std::move(params);
    return d;
}

// Built by hand: two devices of one class and sid with different channels cannot come
// from one file, where a class has one channel list.
OpcPort lookup_port() {
    OpcPort port;
    // Two channels with the same name: the first has to be found, so Shadowed must never come
    // back.
    port.devices.push_back(
        lookup_device("pump", 7, {filled("Speed", 7, "speed"), filled("Shadowed", 7, "speed")}));
    // A negative sid, with the channel in namespace 65535, which is what fill() makes of -1.
    port.devices.push_back(lookup_device("pump", -1, {filled("Minus", 65535, "speed")}));
    port.devices.push_back(lookup_device("pump", 2, {filled("Two", 2, "speed")}));
    // Same class and sid as the device before, but only this one has "x". It is found only if the
    // search goes on after a device that matches and lacks the channel.
    port.devices.push_back(lookup_device("pump", 2, {filled("X.Second", 2, "x")}));
    return port;
}

struct LookupCase {
    const char* cname;
    const char* sid;
    const char* name;
    const char* node_id;  // of the channel found, nullptr: not found
    bool convert_error;
};

// The sid text is read as std::stoul reads it: blanks, a plus sign, leading zeros and trailing
// letters are accepted. "-1" wraps to the largest unsigned value, which is 18446744073709551615
// with a 64-bit long, so both texts find the device with sid -1. One more does not fit and is an
// error. Class and channel names are compared with regard to case.
TEST(OpcPortFindParam, SidTextAndFirstMatch) {
    const OpcPort port = lookup_port();
    const LookupCase cases[] = {
        {"pump", "7", "speed", "Speed", false},
        {"pump", "07", "speed", "Speed", false},
        {"pump", " +7", "speed", "Speed", false},
        {"pump", "7abc", "speed", "Speed", false},
        {"pump", "-1", "speed", "Minus", false},
        {"pump", "18446744073709551615", "speed", "Minus", false},
        {"pump", "4294967303", "speed", nullptr, false},  // 2^32 + 7 is not sid 7
        {"pump", "8", "speed", nullptr, false},
        {"Pump", "7", "speed", nullptr, false},
        {"pump", "7", "Speed", nullptr, false},
        {"pump", "2", "x", "X.Second", false},  // first device of sid 2 lacks it
        {"pump", "x", "speed", nullptr, true},
        {"pump", "", "speed", nullptr, true},
        {"pump", "18446744073709551616", "speed", nullptr, true},
        {"pump", "99999999999999999999", "speed", nullptr, true},
    };
    OpcParam out = filled("Previous", 9);  // overwritten by every successful lookup
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cname) + "_" + c.sid + "/" + c.name);
        LogCapture log;
        // A failed lookup must leave the caller's channel alone, so its text is remembered before
        // each call.
        const std::string before = out.node_id;
        EXPECT_EQ(port.findParam(c.cname, c.sid, c.name, out), c.node_id != nullptr);
        if (c.node_id != nullptr) {
            EXPECT_EQ(out.node_id, c.node_id);
            EXPECT_EQ(identifier(out.ua_node_id), c.node_id);
        } else {
            EXPECT_EQ(out.node_id, before);
        }
        if (c.convert_error) {
            // Only a sid that cannot be converted is logged. A lookup that simply finds nothing is
            // silent and told by the result alone.
            EXPECT_TRUE(log.has(err, "OpcPort::findParam: sid convert exception: stoul"))
                << log.dump();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
    }
}

// ---- print lines -----------------------------------------------------------------------

TEST(OpcConfigPrint, LinesOfASmallConfiguration) {
    LogCapture log;
    // Several keys are left out on purpose, so the printed lines also show the defaults: sto and
    // poll_interval 60, the port enabled, and the log settings false, 5 and 10.
    ConfigFile file(R"({
        "mqtt": {"url": "broker", "port": 1883, "login": "user", "password": "secret"},
        "ports": [{
            "connection": {"type": "opc.ua", "name": "line1", "rto": 5,
                           "tcp": {"url": "opc.tcp://h", "port": 4840, "login": "op", "password": "secret"}},
            "parameters": [{"cname": "pump", "config": {"channels": [
                {"name": "speed", "value_type": "FLOAT", "node_id": "A[2]", "read_only": true, "scale": 0.5}]}}],
            "devices": [{"sid": 2, "name": "pump A", "cname": "pump", "enabled": false}]
        }]
    })");
    ASSERT_TRUE(file.read()) << log.dump();
    // Drops the lines of the load, so that only those of print() are compared.
    log.clear();
    file.config->print();
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.level, debug) << line.text;
        lines.push_back(line.text);
    }
    // Neither password may appear: the broker line leaves it out and the tcp line shows stars. The
    // indentation follows the nesting of port, device and channel, and each derived type prints
    // its own line before that of its base.
    const std::vector<std::string> expected = {
        "OpcConfig print:",
        "ConfigBase print:",
        "\tMqttConfig url: broker, port: 1883, lg:user",
        "\tConfigLog is_debug: false, max_size: 5, max_files: 10",
        "OpcPort enabled: true",
        "PortBase name: line1, type: opc.ua, rto: 5, sto: 60, poll_interval: 60",
        "\tConfigTcp url: opc.tcp://h, port: 4840, login: op, psw: ***",
        "\tOpcDevice enabled: false",
        "\tDeviceBase name: pump A, cname: pump, sid: 2",
        "\t\tOpcParam node_id: A[2], read_only: true, enabled: true",
        "\t\tParamBase name: speed value_type: FLOAT, scale: 0.5",
    };
    EXPECT_EQ(lines, expected);
}

// ---- the shipped example ---------------------------------------------------------------

TEST(OpcConfigExample, WorkedExampleLoadsWhole) {
    LogCapture log;
    auto run_control = std::make_shared<ChangedConfig>();
    // The macro must be a string literal, as it is joined with the rest of the path at compile
    // time. The example is read from the source tree, so editing it can break this test.
    OpcConfig config(run_control, UAFERRY_SOURCE_DIR "/deploy/uaferry.example.json");
    ASSERT_TRUE(config.read()) << log.dump();
    // The example must load without a single problem line, not merely load.
    EXPECT_EQ(problem_lines(log), 0u) << log.dump();

    EXPECT_EQ(config.mqtt_config.url, "127.0.0.1");
    EXPECT_EQ(config.mqtt_config.port, 1883u);
    EXPECT_EQ(config.mqtt_config.login, "");
    EXPECT_EQ(config.mqtt_config.password, "");
    EXPECT_TRUE(config.log_config.is_debug);
    EXPECT_EQ(config.log_config.max_size, 10u);
    EXPECT_EQ(config.log_config.max_files, 3u);

    ASSERT_EQ(config.ports.size(), 1u);
    const OpcPort& port = config.ports[0];
    EXPECT_EQ(port.name, "line1");
    EXPECT_EQ(port.type, "opc.ua");
    EXPECT_EQ(port.rto, 60u);
    EXPECT_EQ(port.sto, 60u);
    EXPECT_EQ(port.poll_interval, 5u);
    EXPECT_EQ(port.tcp.url, "opc.tcp://10.0.0.5");
    EXPECT_EQ(port.tcp.port, 4840u);
    EXPECT_TRUE(port.enabled);

    ASSERT_EQ(port.devices.size(), 2u);
    // Both devices are of class pump and share one channel list. They differ only in name and sid,
    // and through the sid in the namespace of their nodes.
    const struct {
        const char* name;
        int32_t sid;
    } devices[] = {{"pump A", 2}, {"pump B", 3}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(devices[i].name);
        const OpcDevice& d = port.devices[i];
        EXPECT_EQ(d.name, devices[i].name);
        EXPECT_EQ(d.cname, "pump");
        EXPECT_EQ(d.sid, devices[i].sid);
        ASSERT_EQ(d.params.size(), 2u);
        const OpcParam& speed = d.params[0];
        EXPECT_EQ(speed.name, "speed");
        EXPECT_EQ(speed.value_type, "FLOAT");
        EXPECT_FALSE(speed.is_arr_elem);
        EXPECT_EQ(identifier(speed.ua_node_id), "Pump.Speed");
        // The same text Pump.Speed is a different node for each device because of this index.
        EXPECT_EQ(speed.ua_node_id.namespaceIndex, devices[i].sid);
        const OpcParam& setpoint = d.params[1];
        EXPECT_EQ(setpoint.name, "setpoint");
        EXPECT_EQ(setpoint.value_type, "UINT16");
        EXPECT_FALSE(setpoint.read_only);
        EXPECT_TRUE(setpoint.is_arr_elem);
        // The file names element 2 of Pump.Set, which is index 1.
        EXPECT_EQ(setpoint.arr_index, 1);
        EXPECT_EQ(setpoint.arr_node_id, "Pump.Set");
        EXPECT_EQ(setpoint.ns_index, devices[i].sid);
    }
    OpcParam found;
    // Both devices have a setpoint, so the sid alone decides: 3 has to lead to pump B.
    ASSERT_TRUE(port.findParam("pump", "3", "setpoint", found));
    EXPECT_EQ(found.ns_index, 3);
    // The node id keeps the whole text with its bracket; the name without it is held apart in
    // arr_node_id.
    EXPECT_EQ(identifier(found.ua_node_id), "Pump.Set[2]");
}

}  // namespace
}  // namespace tarn::test
