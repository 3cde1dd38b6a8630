/*
 * Reads the standby group settings and builds the group's heartbeat topic. Having no "redundancy"
 * section is a valid result that leaves the feature off, whereas a section with any fault is
 * logged and refused. The group and priority are stored as soon as they pass, so callers must go
 * by the return value and `enabled`, not by a filled group.
 */
#include "config/redundancy_config.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "config/status_config.h"
#include "core/shown.h"

namespace tarn {

namespace {
// Inclusive: 1000000 itself is accepted.
constexpr int64_t priority_limit = 1000000;
}

// The group is joined as it stands and becomes one topic level, so it should be one that
// read_redundancy accepted. "plant" gives "/uaferry/redundancy/plant".
std::string redundancy_root(const std::string& group) { return "/uaferry/redundancy/" + group; }

bool read_redundancy(const nlohmann::json& document, const std::string& instance, RedundancyConfig& out) {
    if (!document.is_object()) return true;
    const auto* section = json_read::find_member(document, "redundancy");
    if (section == nullptr || section->is_null()) return true;
    if (!section->is_object()) {
        spdlog::error("OpcConfig: redundancy {} is not an object", shown(section->dump()));
        return false;
    }
    const auto* group = json_read::find_member(*section, "group");
    // The order matters: the pointer is tested before use, and the type before get, which would
    // throw for a number.
    if (group == nullptr || !group->is_string() || !valid_instance_name(group->get<std::string>())) {
        spdlog::error("OpcConfig: redundancy group {} is not a text of letters, digits, \"-\" and \"_\"",
                      shown(group == nullptr ? std::string("(missing)") : group->dump()));
        return false;
    }
    out.group = group->get<std::string>();
    if (const auto* priority = json_read::find_member(*section, "priority")) {
        // An absent priority keeps the default, but 1.0 is refused because the library holds it as
        // a float.
        if (!priority->is_number_integer() || priority->get<int64_t>() < 0 ||
            priority->get<int64_t>() > priority_limit) {
            spdlog::error("OpcConfig: redundancy priority {} is not a whole number from 0 to {}",
                          shown(priority->dump()), priority_limit);
            return false;
        }
        out.priority = priority->get<int64_t>();
    }
    // Asked for only once a section exists, so a file without redundancy needs no instance name.
    if (instance.empty()) {
        spdlog::error("OpcConfig: redundancy needs an \"instance\": the members of group {} tell each other apart "
                      "by it",
                      out.group);
        return false;
    }
    // Set last, so no refusal above can leave the feature switched on.
    out.enabled = true;
    return true;
}

}  // namespace tarn
