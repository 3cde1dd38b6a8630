/*
 * Loads small plant documents and compares the topic of every channel that survives with the
 * expected list. The first table varies the template at three places, the channel, the port's
 * connection and the top level, together with a device name that the expansion has to cope with.
 * The second puts the same device on two ports to see which topics may be shared. A bad template
 * or a clashing topic costs a fallback or single channels, and the file itself must still load.
 * Both tests build JSON, read it through ConfigFile and then check the ports and the captured log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/topic_template.h"
#include "config_files.h"

namespace tarn {
namespace {

using nlohmann::json;
using test::ConfigFile;
using test::LogCapture;

// A small plant: port "north" with a class "press" (a writable "force", a read-only
// "temp") and two devices of it, "Line1/Press3" (sid 2) and a second one (sid -7) whose
// name each case chooses.
json plant_port(const std::string& second_name) {
    // The class is listed once and both devices refer to it by cname, so a change to its channels
    // reaches both. The sids 2 and -7 also test that a negative number is written with its sign.
    json port = json::parse(R"({
        "connection": {"type": "opc.ua", "name": "north", "tcp": {"url": "opc.tcp://127.0.0.1", "port": 4840}},
        "parameters": [{"cname": "press", "config": {"channels": [
            {"name": "force", "value_type": "FLOAT", "node_id": "Force"},
            {"name": "temp", "value_type": "FLOAT", "node_id": "Temp", "read_only": true}]}}],
        "devices": [{"sid": 2, "name": "Line1/Press3", "cname": "press"},
                    {"sid": -7, "name": "", "cname": "press"}]
    })");
    // Set on the parsed value instead of being pasted into the text, so a name with a tab or other
    // special character needs no escaping.
    port["devices"][1]["name"] = second_name;
    return port;
}

// Every channel's value topic as loaded, device by device ("device|channel|topic").
std::vector<std::string> loaded_topics(const OpcConfig& config) {
    // The order is port, device, channel as loaded, and the expected lists are compared in that
    // order. A dropped channel simply has no entry.
    std::vector<std::string> out;
    std::string topic;
    for (const auto& port : config.ports) {
        for (const auto& device : port.devices) {
            for (const auto& param : device.params) {
                // An empty param.topic marks a channel on the built-in tree, whose topic is put
                // together from cname, sid and channel name when it is needed. Reading param.topic
                // alone would give an empty text for such channels.
                if (param.topic.empty()) {
                    builtin_topic(topic, device.cname, device.sid, param.name);
                } else {
                    topic = param.topic;
                }
                out.push_back(device.name + "|" + param.name + "|" + topic);
            }
        }
    }
    return out;
}

// The three JSON members are the places where a template can stand, from the widest to the
// narrowest. They hold json instead of a string so that a row can also give a wrong type, such as
// the number 7.
struct TemplateCase {
    const char* label;
    json top;            // top-level topic_template, null: absent
    json port;           // the port's connection topic_template, null: absent
    json force_topic;    // the channel "force"'s own topic, null: absent
    std::string second;  // the name of the second device
    std::vector<std::string> topics;  // what is loaded, "device|channel|topic"
    // True when at least one channel that was kept has a topic other than the built-in one. A
    // template that spells out the built-in tree gives false, and so does a row whose only
    // templated channels were all dropped.
    bool own_topics;
    std::string error;   // a part of the one error line expected; empty: none
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// TemplateCase. Without it a failing case would be printed in a far less readable form.
void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.label; }

// The tables below copy from these constants while they are initialised, which happens in the
// order of definition within a source file; they have to stay above kTemplateCases.
const std::string kLong(65536, 'x');
// What the plant loads on the built-in tree.
const std::vector<std::string> kBuiltin = {
    "Line1/Press3|force|/devices/press_2/controls/force", "Line1/Press3|temp|/devices/press_2/controls/temp",
    "Press4|force|/devices/press_-7/controls/force", "Press4|temp|/devices/press_-7/controls/temp"};
// The first device's channels under "{device}/{name}", the second device's dropped.
const std::vector<std::string> kFirstDeviceOnly = {"Line1/Press3|force|Line1/Press3/force",
                                                   "Line1/Press3|temp|Line1/Press3/temp"};

// Lengths count after expansion: 65536 + "force" is 65541 and too long, while 65533 + "/2" is
// 65535 and just fits, and "/-7" makes it 65536. The command topic of a writable channel is its
// topic with "/on", so a device named "Line1/Press3/on" runs into that of "Line1/Press3". A
// channel topic without placeholders is the same for both devices: in the row that puts force on
// press_2's temp topic, the first device's temp and the second device's force are both dropped.
const TemplateCase kTemplateCases[] = {
    {"no key: the built-in tree", nullptr, nullptr, nullptr, "Press4",
     kBuiltin,
     false, ""},
    {"the built-in tree written out is the built-in tree", default_topic_template, nullptr, nullptr, "Press4",
     kBuiltin,
     false, ""},
    {"top level, five levels from the device's path", "plant/{device}/{cname}/{name}", nullptr, nullptr, "Line1/Press4",
     {"Line1/Press3|force|plant/Line1/Press3/press/force", "Line1/Press3|temp|plant/Line1/Press3/press/temp",
      "Line1/Press4|force|plant/Line1/Press4/press/force", "Line1/Press4|temp|plant/Line1/Press4/press/temp"},
     true, ""},
    {"the port's template wins over the top level", "top/{name}", "{port}/{cname}_{sid}/{name}", nullptr, "Press4",
     {"Line1/Press3|force|north/press_2/force", "Line1/Press3|temp|north/press_2/temp",
      "Press4|force|north/press_-7/force", "Press4|temp|north/press_-7/temp"},
     true, ""},
    {"the channel's own topic wins over the port's", nullptr, "{port}/{sid}/{name}", "site/{device}/F", "Press4",
     {"Line1/Press3|force|site/Line1/Press3/F", "Line1/Press3|temp|north/2/temp", "Press4|force|site/Press4/F",
      "Press4|temp|north/-7/temp"},
     true, ""},
    {"one channel of its own beside the built-in tree", nullptr, nullptr, "own/{sid}", "Press4",
     {"Line1/Press3|force|own/2", "Line1/Press3|temp|/devices/press_2/controls/temp", "Press4|force|own/-7",
      "Press4|temp|/devices/press_-7/controls/temp"},
     true, ""},
    {"\"{{\" is a brace of its own", nullptr, "{{x}/{sid}/{name}", nullptr, "Press4",
     {"Line1/Press3|force|{x}/2/force", "Line1/Press3|temp|{x}/2/temp", "Press4|force|{x}/-7/force",
      "Press4|temp|{x}/-7/temp"},
     true, ""},
    {"an empty device name leaves an empty level: its channels dropped", nullptr, "plant/{device}/{name}", nullptr, "",
     {"Line1/Press3|force|plant/Line1/Press3/force", "Line1/Press3|temp|plant/Line1/Press3/temp"}, true,
     "OpcPort::fill port north: device  channel force: topic plant//force has an empty level made by {device}; "
     "channel dropped"},
    {"an empty placeholder inside a level leaves no empty level", nullptr, "plant/x{device}/{name}", nullptr, "",
     {"Line1/Press3|force|plant/xLine1/Press3/force", "Line1/Press3|temp|plant/xLine1/Press3/temp",
      "|force|plant/x/force", "|temp|plant/x/temp"},
     true, ""},
    {"a device name with \"//\" leaves an empty level", nullptr, "{device}/{name}", nullptr, "a//b",
     kFirstDeviceOnly, true,
     "topic a//b/force has an empty level made by {device}; channel dropped"},
    {"a wildcard that a device name brings: its channels dropped", nullptr, "{device}/{name}", nullptr, "Press+4",
     kFirstDeviceOnly, true,
     "device Press+4 channel force: topic Press+4/force holds \"+\"; channel dropped"},
    {"\"#\" that a device name brings", nullptr, "{device}/{name}", nullptr, "#4",
     kFirstDeviceOnly, true,
     "topic #4/force holds \"#\"; channel dropped"},
    {"a control character that a device name brings", nullptr, "{device}/{name}", nullptr, "Press\t4",
     kFirstDeviceOnly, true,
     "topic Press\\t4/force holds a control character; channel dropped"},
    {"a C1 control character is one too", nullptr, "{device}/{name}", nullptr, "Press\u00854",
     kFirstDeviceOnly, true,
     "holds a control character; channel dropped"},
    {"other characters beyond ASCII are not", nullptr, "{device}/{name}", nullptr, "Presse \u00e4\u00a0\u20ac",
     {"Line1/Press3|force|Line1/Press3/force", "Line1/Press3|temp|Line1/Press3/temp",
      "Presse \u00e4\u00a0\u20ac|force|Presse \u00e4\u00a0\u20ac/force",
      "Presse \u00e4\u00a0\u20ac|temp|Presse \u00e4\u00a0\u20ac/temp"},
     true, ""},
    {"a wildcard written in the template: refused, the built-in tree used", nullptr, "plant/+/{name}", nullptr,
     "Press4",
     kBuiltin,
     false, "topic_template \"plant/+/{name}\" is not a usable template: it holds \"+\"; using "
            "\"/devices/{cname}_{sid}/controls/{name}\""},
    {"an unknown placeholder in the port's template: the top level's used", "top/{device}/{name}", "{line}/{name}",
     nullptr, "Press4",
     {"Line1/Press3|force|top/Line1/Press3/force", "Line1/Press3|temp|top/Line1/Press3/temp",
      "Press4|force|top/Press4/force", "Press4|temp|top/Press4/temp"},
     true, "it has an unknown placeholder {line}"},
    {"a template that is not a text", 7, nullptr, nullptr, "Press4",
     kBuiltin,
     false, "topic_template 7 is not a usable template: it is not a text"},
    {"a \"{\" never closed", nullptr, "a/{name", nullptr, "Press4",
     kBuiltin,
     false, "it has a \"{\" without \"}\""},
    {"an empty template", nullptr, "", nullptr, "Press4",
     kBuiltin,
     false, "it is empty"},
    {"an unknown placeholder in a channel's topic drops the channel", nullptr, nullptr, "x/{unit}", "Press4",
     {"Line1/Press3|temp|/devices/press_2/controls/temp", "Press4|temp|/devices/press_-7/controls/temp"}, false,
     "OpcParam::fill channel force: topic \"x/{unit}\" has an unknown placeholder {unit}"},
    {"two devices on one topic: the second's channels dropped, both named", nullptr, "plant/{cname}/{name}", nullptr,
     "Press4",
     {"Line1/Press3|force|plant/press/force", "Line1/Press3|temp|plant/press/temp"}, true,
     "OpcConfig: port north device Press4 channel force: topic plant/press/force is the topic of port north device "
     "Line1/Press3 channel force already; channel dropped"},
    {"a template's topic on a channel of the built-in tree: the later one dropped", nullptr, nullptr,
     "/devices/press_2/controls/temp", "Press4",
     {"Line1/Press3|force|/devices/press_2/controls/temp", "Press4|temp|/devices/press_-7/controls/temp"}, true,
     "device Line1/Press3 channel temp: topic /devices/press_2/controls/temp is the topic of port north device "
     "Line1/Press3 channel force already"},
    {"a value topic that is a writable channel's command topic", nullptr, nullptr, "{device}", "Line1/Press3/on",
     {"Line1/Press3|force|Line1/Press3", "Line1/Press3|temp|/devices/press_2/controls/temp",
      "Line1/Press3/on|temp|/devices/press_-7/controls/temp"},
     true,
     "OpcConfig: port north device Line1/Press3/on channel force: topic Line1/Press3/on is the command topic of port "
     "north device Line1/Press3 channel force already; channel dropped"},
    {"a topic over 65535 bytes", nullptr, nullptr, kLong + "{name}", "Press4",
     {"Line1/Press3|temp|/devices/press_2/controls/temp", "Press4|temp|/devices/press_-7/controls/temp"}, false,
     "is longer than 65535 bytes (65541); channel dropped"},
    {"65535 bytes is a topic, 65536 is not", nullptr, nullptr, kLong.substr(0, 65533) + "/{sid}", "Press4",
     {"Line1/Press3|force|" + kLong.substr(0, 65533) + "/2", "Line1/Press3|temp|/devices/press_2/controls/temp",
      "Press4|temp|/devices/press_-7/controls/temp"},
     true, "device Press4 channel force: topic " + kLong.substr(0, 200)},
};

// Has no state of its own; it only ties the table's row type to the test.
class TopicTemplates : public ::testing::TestWithParam<TemplateCase> {};

// Starts from the same plant for each row and adds just the templates that the row names.
// Precedence is channel, port, top level, built-in tree. An unusable port or top-level template
// falls back to the next one, but an unusable channel topic drops that channel instead.
TEST_P(TopicTemplates, ExpandAgainstThePlant) {
    const TemplateCase& c = GetParam();
    json port = plant_port(c.second);
    // The key is left out for null, so the rows test an absent key, not one that is present with
    // the value null.
    if (!c.port.is_null()) port["connection"]["topic_template"] = c.port;
    // Channel 0 is "force" in the shared class, so its topic is expanded once for each device:
    // "own/{sid}" gives own/2 and own/-7.
    if (!c.force_topic.is_null()) port["parameters"][0]["config"]["channels"][0]["topic"] = c.force_topic;
    // json::array makes the list explicit; plain braces around a single value could be taken as
    // that value itself.
    json doc{{"mqtt", test::good_mqtt()}, {"ports", json::array({port})}};
    if (!c.top.is_null()) doc["topic_template"] = c.top;
    ConfigFile file(doc.dump());
    LogCapture log;
    // Fatal for every row, the ones with an error included: a problem with a template must not
    // refuse the file, and the lines below need the loaded config.
    ASSERT_TRUE(file.read()) << log.dump();
    // The whole list is compared, so this notices a channel dropped without need as well as one
    // kept by mistake.
    EXPECT_EQ(loaded_topics(*file.config), c.topics) << log.dump();
    EXPECT_EQ(file.config->ports[0].own_topics, c.own_topics);
    if (c.error.empty()) {
        EXPECT_EQ(test::problem_lines(log), 0u) << log.dump();
    } else {
        // Just one fragment is looked for. A row that drops both channels of a device quotes one
        // of them, and any further error lines are left unchecked.
        EXPECT_TRUE(test::has_at(log, spdlog::level::err, c.error)) << log.dump();
    }
}

// The cases are numbered in table order, so a new row in the middle shifts the numbers after it;
// the label in the output is the steadier way to find a row.
INSTANTIATE_TEST_SUITE_P(Plant, TopicTemplates, ::testing::ValuesIn(kTemplateCases));

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

// The expected count is for the second port only, and with one channel on each port it is 1 or 0.
// The first port has no such field because it keeps its channel in all rows: of two clashing
// channels, the one loaded later goes.
struct TwoPortCase {
    const char* label;
    json first_template;   // null: the built-in tree
    json second_template;
    size_t second_channels;  // channels the second port keeps
    std::string error;
};

// TwoPortCase is a type of its own, so the overload for TemplateCase does not cover it.
void PrintTo(const TwoPortCase& c, std::ostream* os) { *os << c.label; }

class TopicCollisions : public ::testing::TestWithParam<TwoPortCase> {};

// Two ports with the same device: on the built-in tree both keep it (a command reaches
// both ports, as it always has); a template's topic is one channel's only.
TEST_P(TopicCollisions, AcrossPorts) {
    const TwoPortCase& c = GetParam();
    // The two ports differ in name only, so without "{port}" in the template the same text expands
    // to the same topic on both.
    json first = test::port_named("a");
    json second = test::port_named("b");
    if (!c.first_template.is_null()) first["connection"]["topic_template"] = c.first_template;
    if (!c.second_template.is_null()) second["connection"]["topic_template"] = c.second_template;
    ConfigFile file(test::document_with(json::array({first, second})));
    LogCapture log;
    ASSERT_TRUE(file.read()) << log.dump();
    // A port whose single channel was dropped still stays in the list, empty; this also guards the
    // indexing below.
    ASSERT_EQ(file.config->ports.size(), 2u);
    EXPECT_EQ(file.config->ports[0].channel_count(), 1u);
    EXPECT_EQ(file.config->ports[1].channel_count(), c.second_channels) << log.dump();
    if (c.error.empty()) {
        EXPECT_EQ(test::problem_lines(log), 0u) << log.dump();
    } else {
        EXPECT_TRUE(test::has_at(log, spdlog::level::err, c.error)) << log.dump();
    }
}

// Value and command topics are checked against each other in both directions. With
// "{cname}/{name}/on" on the first port, its value topic is pump/speed/on, which is also the
// command topic of the second port's pump/speed. With the templates swapped, the second port's
// value topic meets the first port's command topic. "{port}/{name}" gives a/speed and b/speed, so
// nothing clashes. Sharing is allowed when both ports are on the built-in tree, but not when just
// one of them is.
INSTANTIATE_TEST_SUITE_P(
    Ports, TopicCollisions,
    ::testing::Values(TwoPortCase{"built-in tree twice", nullptr, nullptr, 1, ""},
                      TwoPortCase{"one template twice", "{cname}/{name}", "{cname}/{name}", 0,
                                  "OpcConfig: port b device pump A channel speed: topic pump/speed is the topic of "
                                  "port a device pump A channel speed already; channel dropped"},
                      TwoPortCase{"a template onto the built-in tree", nullptr, "/devices/{cname}_2/controls/{name}",
                                  0, "topic /devices/pump_2/controls/speed is the topic of port a"},
                      TwoPortCase{"a port name apart", "{port}/{name}", "{port}/{name}", 1, ""},
                      TwoPortCase{"a command topic onto a value topic", "{cname}/{name}/on", "{cname}/{name}", 0,
                                  "OpcConfig: port b device pump A channel speed: command topic pump/speed/on is the "
                                  "topic of port a device pump A channel speed already; channel dropped"},
                      TwoPortCase{"a value topic onto a command topic", "{cname}/{name}", "{cname}/{name}/on", 0,
                                  "topic pump/speed/on is the command topic of port a device pump A channel speed"}));

}  // namespace
}  // namespace tarn
