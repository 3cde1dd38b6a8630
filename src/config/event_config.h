// The event subscriptions of a port ("events" in its connection): which notifier the
// port's session subscribes to for OPC UA events, which event types and severities it
// keeps, which extra fields it selects, and the topic the events go to.
//   "events": [{"name": "alarms", "node": "i=2253", "types": ["i=2915"], "min_severity": 100,
//               "fields": ["Pressure", "AckedState/Id"], "topic": "/events/line1/alarms"}]
// An entry that does not fit is logged at error and dropped; the others stay.
//
// Thread contract: plain values, read-only once the configuration is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/ua_node_id.h"

namespace tarn {

// One step of a field's browse path: a browse name in a namespace (0 unless "ns:Name").
struct BrowseStep {
    uint16_t ns = 0;
    std::string name;
};

struct EventField {
    std::string path;                // as configured ("AckedState/Id"); the key it is published under
    std::vector<BrowseStep> steps;   // the path split at "/"
};

struct EventSubscription {
    std::string name;
    std::string node_text = "i=2253";  // the notifier as configured
    UaNodeId node;                     // the notifier (default the Server object)
    std::vector<std::string> type_texts;
    std::vector<UaNodeId> types;       // empty: every event type
    uint16_t min_severity = 0;
    std::vector<EventField> fields;    // extra fields, in the configured order
    std::string topic;                 // default "/events/{port}/{name}"
};

// Reads "events" of a port's `connection` into `out`. Every entry that does not fit is
// logged at error naming the port and why, and left out. Never fails, never throws.
void read_port_events(const nlohmann::json& connection, const std::string& port_name,
                      std::vector<EventSubscription>& out);

// Splits a field path ("AckedState/Id", "2:Pressure") into its steps; false with `error`
// when a step is empty or its namespace is not a number below 65536.
bool parse_field_path(const std::string& path, EventField& out, std::string& error);

}  // namespace tarn
