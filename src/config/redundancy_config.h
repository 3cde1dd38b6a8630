// Settings of an active/standby group (top-level "redundancy"): the group this instance
// belongs to and its rank in it (the lowest number serves). Plain values; read-only once
// the configuration is loaded.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarn {

struct RedundancyConfig {
    bool enabled = false;  // the "redundancy" object is present
    std::string group;
    int64_t priority = 0;
};

// Reads the top-level "redundancy" of `document`; `instance` is the file's instance name.
// Returns false, with the reason logged at error, when "redundancy" is present but cannot
// be followed (not an object, no usable group or priority, no instance): running alone
// beside a partner would publish and write everything twice, so such a file is refused.
bool read_redundancy(const nlohmann::json& document, const std::string& instance, RedundancyConfig& out);

// The topic every member of `group` sends its heartbeats under ("{root}/{instance}").
std::string redundancy_root(const std::string& group);

}  // namespace tarn
