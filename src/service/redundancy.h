// The redundancy thread of an active/standby member: one MQTT client of its own that
// sends this member's heartbeat at least once a second (not retained, with a last will)
// on "/uaferry/redundancy/{group}/{instance}", hears every member's heartbeat under the
// group, and sets the process's role from the Election rules. The port workers, their
// command subscribers and the status publisher follow the role.
//
// A heartbeat is a JSON object: {"priority": 1, "state": "active", "beat": 42}, the state
// one of "joining", "standby", "active", and "gone" (the last will, and the goodbye of an
// orderly stop, after which the others take over at once); "beat" numbers the member's own
// heartbeats, so that after a pause it knows which of its echoes are new.
//
// An active member serves on a lease (Role) that the thread renews every turn: a member
// whose process was stopped stops serving at the first look of any of its threads after
// the wake, and the thread fences it (Election) before it reads anything the broker kept.
//
// Thread contract: run_redundancy is the entry of one detached thread per configuration,
// counted in by the supervisor and out by itself. It reads the configuration it is given
// (which outlives the cycle's workers) and nothing else of another thread.
#pragma once

#include <memory>
#include <string>

#include "config/redundancy_config.h"
#include "config/settings.h"
#include "core/changed_config.h"

namespace tarn {

void run_redundancy(const MqttConfig& mqtt, const RedundancyConfig& config, const std::string& instance,
                    std::shared_ptr<ChangedConfig> run_control);

}  // namespace tarn
