// Topic templates: the value topic of a channel written as text with placeholders, so that
// a site lays its broker out as it likes (a unified namespace "plant/{device}/{name}")
// instead of the built-in tree "/devices/{cname}_{sid}/controls/{name}".
//
// Placeholders: {port} (the port's name), {cname}, {sid} (decimal, with a minus sign when
// negative), {device} (the device's name) and {name} (the channel's name). "{{" stands for
// a literal "{"; any other "{" must open one of the five placeholders and be closed by "}".
// A "}" outside a placeholder is plain text.
//
// Templates are expanded once, while the configuration is loaded (expand_port_topics and
// drop_topic_collisions, called by OpcPort::fill and OpcConfig::fill_config): a channel
// whose topic cannot be used is dropped there with an error line, so the service and
// `uaferry -t` see the same channels. A port where neither the port's template nor any
// channel's own "topic" differs from the built-in tree keeps every channel's `topic` empty
// and is served exactly as without templates (per-device command filters, parse_topic).
//
// Pure functions of the supervisor's thread (configuration load) and of the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

class OpcPort;

// The built-in tree as a template.
inline constexpr const char* default_topic_template = "/devices/{cname}_{sid}/controls/{name}";
// The longest topic MQTT can carry.
inline constexpr size_t max_topic_bytes = 65535;

// What fills the placeholders of one channel's topic.
struct TopicFields {
    const std::string& port;
    const std::string& device;
    const std::string& cname;
    int32_t sid;
    const std::string& name;
};

// Replaces `out` with the built-in tree's value topic "/devices/{cname}_{sid}/controls/{name}",
// nothing escaped or checked.
void builtin_topic(std::string& out, const std::string& cname, int32_t sid, const std::string& name);

// Empty when `text` is a usable template, else why not ("unknown placeholder {x}",
// "\"{\" without \"}\"", "is empty", "holds \"+\"" ...).
std::string template_problem(const std::string& text);

// Expands the usable template `text` (template_problem is empty) for `fields` into `out`.
// False, with `error` saying why, when the topic cannot be used: it holds "+", "#", a NUL
// byte or another control character, a placeholder left an empty level (an empty {device}, a name with "//"), or it is longer than
// max_topic_bytes.
bool expand_topic(const std::string& text, const TopicFields& fields, std::string& out, std::string& error);

// Expands the topic of every channel of `port` whose template (its own "topic", else the
// port's topic_template) is not the built-in tree into the channel's `topic`, and sets
// `port.own_topics` when there is one. A channel whose topic cannot be used is dropped
// with an error line naming the port, device, channel, topic and why.
void expand_port_topics(OpcPort& port);

// Two channels with one value topic (in any ports), or a value topic that is another
// channel's command topic (its values would arrive there as commands): an error line
// naming both, and the second in file order is dropped. Channels that both use the
// built-in tree are left alone: their commands reach both, as they always have
// (`uaferry -t` reports them). Does nothing when no port has its own topics.
void drop_topic_collisions(std::vector<OpcPort>& ports);

}  // namespace tarn
