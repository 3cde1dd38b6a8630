#include "config/topic_template.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/opc_config.h"
#include "core/shown.h"

namespace tarn {

namespace {

enum class Field { none, port, device, cname, sid, name };

struct Piece {
    Field field = Field::none;  // none: `text` is constant
    std::string_view text;      // the constant text, or the placeholder's name
};

Field field_named(std::string_view name) {
    if (name == "port") return Field::port;
    if (name == "device") return Field::device;
    if (name == "cname") return Field::cname;
    if (name == "sid") return Field::sid;
    if (name == "name") return Field::name;
    return Field::none;
}

// Splits a template into constant text and placeholders. False with `error` when a "{"
// opens no known placeholder. "{{" gives a constant piece of one "{".
bool split_template(std::string_view text, std::vector<Piece>& pieces, std::string& error) {
    pieces.clear();
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('{', i);
        if (open != i) {
            const size_t end = open == std::string_view::npos ? text.size() : open;
            pieces.push_back({Field::none, text.substr(i, end - i)});
            i = end;
            continue;
        }
        if (open + 1 < text.size() && text[open + 1] == '{') {
            pieces.push_back({Field::none, text.substr(open, 1)});
            i = open + 2;
            continue;
        }
        const size_t close = text.find('}', open);
        if (close == std::string_view::npos) {
            error = "has a \"{\" without \"}\" (write \"{{\" for a \"{\" of its own)";
            return false;
        }
        const std::string_view name = text.substr(open + 1, close - open - 1);
        const Field field = field_named(name);
        if (field == Field::none) {
            error = "has an unknown placeholder {" + std::string(name) +
                    "} (known: {port}, {cname}, {sid}, {device}, {name})";
            return false;
        }
        pieces.push_back({field, name});
        i = close + 1;
    }
    return true;
}

// Why `topic` cannot be published or subscribed; empty when it can.
std::string unusable_text(std::string_view topic) {
    if (topic.find('+') != std::string_view::npos) return "holds \"+\"";
    if (topic.find('#') != std::string_view::npos) return "holds \"#\"";
    if (topic.find('\0') != std::string_view::npos) return "holds a NUL byte";
    // MQTT clients refuse control characters in a topic (U+0001-U+001F, U+007F-U+009F),
    // so every publish on it would fail.
    for (size_t i = 0; i < topic.size(); ++i) {
        const auto byte = static_cast<unsigned char>(topic[i]);
        const bool c1 = byte == 0xC2 && i + 1 < topic.size() && static_cast<unsigned char>(topic[i + 1]) < 0xA0;
        if (byte < 0x20 || byte == 0x7F || c1) return "holds a control character";
    }
    return std::string();
}

std::string_view field_text(Field field, const TopicFields& fields, const std::string& sid) {
    switch (field) {
        case Field::port: return fields.port;
        case Field::device: return fields.device;
        case Field::cname: return fields.cname;
        case Field::sid: return sid;
        case Field::name: return fields.name;
        default: return {};
    }
}

// Whose a value topic is, for the collision check.
struct TopicOwner {
    std::string port;
    std::string device;
    std::string channel;
    bool own = false;  // expanded from a template, not the built-in tree
};

// The value topics of the channels taken so far, in file order.
class TopicClaims {
public:
    // True when `param` may keep its topic. False, with the error line naming both
    // channels, when an earlier channel has the same value topic, when its value topic is
    // the command topic of an earlier channel (its values would arrive there as commands;
    // every channel takes commands, a read-only one to refuse them), or when its command
    // topic is an earlier channel's value topic. A pair of which neither came from a
    // template is left alone.
    bool claim(const OpcPort& port, const OpcDevice& device, const OpcParam& param) {
        const bool own = !param.topic.empty();
        if (!own) builtin_topic(builtin, device.cname, device.sid, param.name);
        const std::string& topic = own ? param.topic : builtin;
        const auto clash = [&](const std::string& text, const char* mine, const char* theirs, const TopicOwner& other) {
            if (!own && !other.own) return false;
            spdlog::error("OpcConfig: port {} device {} channel {}: {} {} is the {} of port {} device {} channel {} "
                          "already; channel dropped",
                          shown(port.name), shown(device.name), shown(param.name), mine, shown(text), theirs,
                          shown(other.port), shown(other.device), shown(other.channel));
            return true;
        };
        if (const auto same = owners.find(topic); same != owners.end()) {
            return !clash(topic, "topic", "topic", same->second);
        }
        constexpr std::string_view on = "/on";
        if (topic.size() > on.size() && topic.compare(topic.size() - on.size(), on.size(), on) == 0) {
            const auto stem = owners.find(topic.substr(0, topic.size() - on.size()));
            if (stem != owners.end() && clash(topic, "topic", "command topic", stem->second)) {
                return false;
            }
        }
        const std::string command = topic + std::string(on);
        const auto taken = owners.find(command);
        if (taken != owners.end() && clash(command, "command topic", "topic", taken->second)) return false;
        owners.emplace(topic, TopicOwner{port.name, device.name, param.name, own});
        return true;
    }

private:
    std::unordered_map<std::string, TopicOwner> owners;
    std::string builtin;
};

}  // namespace

void builtin_topic(std::string& out, const std::string& cname, int32_t sid, const std::string& name) {
    out = fmt::format("/devices/{}_{}/controls/{}", cname, sid, name);
}

std::string template_problem(const std::string& text) {
    if (text.empty()) return "is empty";
    std::vector<Piece> pieces;
    std::string error;
    if (!split_template(text, pieces, error)) return error;
    for (const Piece& piece : pieces) {
        if (piece.field != Field::none) continue;
        std::string why = unusable_text(piece.text);
        if (!why.empty()) return why;
    }
    return std::string();
}

bool expand_topic(const std::string& text, const TopicFields& fields, std::string& out, std::string& error) {
    std::vector<Piece> pieces;
    if (!split_template(text, pieces, error)) return false;
    const std::string sid = std::to_string(fields.sid);
    out.clear();
    // A level is checked when it closes: empty after a placeholder came out empty, it is
    // one the site did not write (a constant empty level, as the leading one of
    // "/devices/...", is the template's own).
    size_t level_start = 0;
    std::string_view level_placeholder;  // the last placeholder that wrote into this level
    // The whole topic is made even then, for the line that shows it.
    bool empty_level = false;
    const auto close_level = [&]() {
        if (empty_level || out.size() != level_start || level_placeholder.empty()) return;
        empty_level = true;
        error = "has an empty level made by {" + std::string(level_placeholder) + "}";
    };
    for (const Piece& piece : pieces) {
        const bool placeholder = piece.field != Field::none;
        const std::string_view value = placeholder ? field_text(piece.field, fields, sid) : piece.text;
        if (placeholder) level_placeholder = piece.text;
        for (const char ch : value) {
            if (ch != '/') {
                out += ch;
                continue;
            }
            close_level();
            out += ch;
            level_start = out.size();
            // A level opened by a placeholder's own "/" is the placeholder's.
            level_placeholder = placeholder ? piece.text : std::string_view();
        }
    }
    close_level();
    if (empty_level) return false;
    error = unusable_text(out);
    if (!error.empty()) return false;
    if (out.size() > max_topic_bytes) {
        error = "is longer than " + std::to_string(max_topic_bytes) + " bytes (" + std::to_string(out.size()) + ")";
        return false;
    }
    return true;
}

void expand_port_topics(OpcPort& port) {
    const std::string& port_template = port.delivery.topic_template;
    std::string error;
    // Sparkplug's topic namespace is fixed: a template has nothing to name there.
    if (through_edge_node(port.delivery.payload)) {
        for (OpcDevice& device : port.devices) {
            for (OpcParam& param : device.params) param.topic.clear();
        }
        return;
    }
    for (OpcDevice& device : port.devices) {
        auto& params = device.params;
        params.erase(std::remove_if(params.begin(), params.end(),
                                    [&](OpcParam& param) {
                                        const std::string& text =
                                            param.topic_template.empty() ? port_template : param.topic_template;
                                        param.topic.clear();
                                        if (text.empty() || text == default_topic_template) return false;
                                        const TopicFields fields{port.name, device.name, device.cname, device.sid,
                                                                 param.name};
                                        if (expand_topic(text, fields, param.topic, error)) {
                                            port.own_topics = true;
                                            return false;
                                        }
                                        spdlog::error("OpcPort::fill port {}: device {} channel {}: topic {} {}; "
                                                      "channel dropped",
                                                      shown(port.name), shown(device.name), shown(param.name),
                                                      shown(param.topic), error);
                                        return true;
                                    }),
                     params.end());
    }
}

void drop_topic_collisions(std::vector<OpcPort>& ports) {
    if (std::none_of(ports.begin(), ports.end(), [](const OpcPort& p) { return p.own_topics; })) return;
    TopicClaims claims;
    for (OpcPort& port : ports) {
        for (OpcDevice& device : port.devices) {
            auto& params = device.params;
            params.erase(std::remove_if(params.begin(), params.end(),
                                        [&](const OpcParam& param) { return !claims.claim(port, device, param); }),
                         params.end());
        }
    }
}

}  // namespace tarn
