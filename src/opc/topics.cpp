#include "opc/topics.h"

#include <spdlog/spdlog.h>

#include "config/topic_template.h"

namespace tarn {

namespace {
const std::string kDevices = "/devices/";
const std::string kControls = "/controls/";
const std::string kOn = "/on";
}  // namespace

void make_topic(std::string& out, const OpcDevice& device, const OpcParam& param) {
    if (!param.topic.empty()) {
        out = param.topic;
        return;
    }
    builtin_topic(out, device.cname, device.sid, param.name);
}

void make_sub_topics(const OpcPort& port, std::vector<std::string>& topics) {
    // The call topics of the devices' methods, each as it stands.
    for (const auto& device : port.devices) {
        for (const auto& method : device.methods) {
            topics.push_back(method.topic);
            spdlog::debug("add topic to subscription: {}", topics.back());
        }
    }
    if (port.own_topics) {
        for (const auto& device : port.devices) {
            for (const auto& param : device.params) {
                // Read-only channels too: their commands are refused (and answered) as on the
                // built-in tree.
                make_topic(topics.emplace_back(), device, param);
                topics.back() += kOn;
                spdlog::debug("add topic to subscription: {}", topics.back());
            }
        }
        return;
    }
    for (const auto& device : port.devices) {
        topics.push_back(fmt::format("/devices/{}_{}/controls/+/on", device.cname, device.sid));
        spdlog::debug("add topic to subscription: {}", topics.back());
    }
}

bool parse_topic(const std::string& topic, std::string& cname, std::string& sid, std::string& name) {
    const auto devices = topic.find(kDevices);
    const auto controls = topic.find(kControls);
    const auto on = topic.rfind(kOn);
    if (devices == std::string::npos || controls == std::string::npos || on == std::string::npos) {
        return false;
    }
    const auto device_start = devices + kDevices.size();
    const auto name_start = controls + kControls.size();
    // Pieces that overlap or stand in another order leave no text between them; such a
    // topic was never built from the tree.
    if (controls < device_start || on < name_start) return false;

    const std::string device = topic.substr(device_start, controls - device_start);
    const auto underscore = device.rfind('_');
    if (underscore == std::string::npos) return false;
    cname = device.substr(0, underscore);
    sid = device.substr(underscore + 1);
    name = topic.substr(name_start, on - name_start);
    return true;
}

}  // namespace tarn
