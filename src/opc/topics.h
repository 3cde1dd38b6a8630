// The MQTT topic tree of the service: value topics "/devices/{cname}_{sid}/controls/{name}",
// command topics (a value topic followed by "/on") and the per-device command filters,
// plus the split of a received command topic back into its three parts. A channel whose
// topic a template made (config/topic_template.h) has it ready in `OpcParam::topic`; a port
// with such channels subscribes each channel's command topic instead of the
// per-device filters.
//
// Plain functions over the configuration model; they keep no state and may be called
// from any thread. Nothing is escaped or validated here: whatever the configuration holds
// ends up in the built-in tree's topics (templates are checked when they are expanded).
#pragma once

#include <string>
#include <vector>

#include "config/opc_config.h"

namespace tarn {

// Replaces `out` with the value topic of `param` of `device`.
void make_topic(std::string& out, const OpcDevice& device, const OpcParam& param);

// Appends the command filter of every device of `port`, in list order (equal filters are
// kept), logging each at debug. A port with its own topics (`own_topics`) gets the command
// topic of every channel that is not read-only instead, in channel order. The call topic
// of every method of the port's devices comes first (config/method_config.h).
void make_sub_topics(const OpcPort& port, std::vector<std::string>& topics);

// Splits a command topic at the first "/devices/", the first "/controls/", the last "/on"
// and the last "_" of the device part. False, with the outputs unspecified, when a piece
// is missing or the pieces do not follow each other in that order.
bool parse_topic(const std::string& topic, std::string& cname, std::string& sid, std::string& name);

}  // namespace tarn
