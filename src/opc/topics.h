// The MQTT topic tree of the service: value topics "/devices/{cname}_{sid}/controls/{name}",
// command topics (a value topic followed by "/on") and the per-device command filters,
// plus the split of a received command topic back into its three parts.
//
// Plain functions over the configuration model; they keep no state and may be called
// from any thread. Nothing is escaped or validated: whatever the configuration holds
// ends up in the topic.
#pragma once

#include <string>
#include <vector>

#include "config/opc_config.h"

namespace tarn {

// Replaces `out` with the value topic of `param` of `device`.
void make_topic(std::string& out, const OpcDevice& device, const OpcParam& param);

// Appends the command filter of every device of `port`, in list order (equal filters are
// kept), logging each at debug.
void make_sub_topics(const OpcPort& port, std::vector<std::string>& topics);

// Splits a command topic at the first "/devices/", the first "/controls/", the last "/on"
// and the last "_" of the device part. False, with the outputs unspecified, when a piece
// is missing or the pieces do not follow each other in that order.
bool parse_topic(const std::string& topic, std::string& cname, std::string& sid, std::string& name);

}  // namespace tarn
