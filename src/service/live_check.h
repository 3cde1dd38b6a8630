// `uaferry -T`: the part of the check that asks the servers. For every enabled port it
// opens a session the way the service would (the port's security and login), then reads
// the attributes of every channel's node in batched Read requests and reports, per channel,
// a node that does not exist or cannot be read, a DataType that does not fit value_type,
// an element beyond its array, and a writable channel on a node that cannot be written. A
// server that cannot be reached is an error of its port, and so is one that gives no
// session, with the error lines the service would log for it. Nothing goes to MQTT.
//
// Thread contract: runs on the main thread; the caller has set the logger it wants (the
// session's other lines are not part of the report).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "config/opc_config.h"

namespace tarn {

struct LiveProblem {
    bool error;  // else a warning
    std::string text;
};

// Writes one summary line per port to `out` and appends the problems found.
void check_live(const OpcConfig& config, std::ostream& out, std::vector<LiveProblem>& problems);

}  // namespace tarn
