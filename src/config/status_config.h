// Settings of the health topics on the broker (top-level "status") and the rule for an
// instance name (top-level "instance"). Plain values; read-only once loaded.
#pragma once

#include <string>

namespace tarn {

struct StatusConfig {
    bool enabled = false;      // the "status" object is present
    std::string topic_prefix;  // resolved at load: "/uaferry/{instance or host name}" by default
    bool role = false;         // a member of an active/standby group: {prefix}/role too
};

// An instance name is one or more letters, digits, "-" and "_".
bool valid_instance_name(const std::string& name);

// A name as one topic level: "/", "+" and "#" become "_".
std::string topic_level(std::string name);

}  // namespace tarn
