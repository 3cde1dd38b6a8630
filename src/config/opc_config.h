// The loaded configuration of the service: broker and log settings plus the OPC UA ports,
// their devices and every device's channels, with the lookup of a channel from the three
// parts of a command topic.
//
// Built once per supervisor cycle on the supervisor's thread; afterwards shared
// read-only by all workers without locks (findParam is const and thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <open62541/types.h>

#include "config/buffer_config.h"
#include "config/event_config.h"
#include "config/method_config.h"
#include "config/metrics_config.h"
#include "config/redundancy_config.h"
#include "config/sparkplug_config.h"
#include "config/config_base.h"
#include "config/port_options.h"
#include "config/records.h"
#include "config/ua_node_id.h"

namespace tarn {

// Where the OPC UA certificates live unless the file's "pki_dir" says otherwise.
inline constexpr const char* default_pki_dir = "/var/lib/uaferry/pki";

// One channel: an OPC UA variable (or one element of an array variable).
// Every copy owns its own valid `ua_node_id`.
class OpcParam : public ParamBase {
public:
    void print() const override;
    using ParamBase::fill;
    // Runs ParamBase::fill, then reads the OPC keys and prepares the node ids.
    bool fill(const nlohmann::json& channel, uint16_t namespace_index);

    // The node as the file gives it: the "node_id" text (a string identifier in namespace
    // sid), or the "node" text in the full notation (node_text.h), then `full_node` is true.
    std::string node_id;
    bool full_node = false;
    bool read_only = false;
    bool enabled = true;
    uint16_t ns_index = 0;
    // The node read and written: for "node_id" the string node id (ns_index, whole text);
    // for "node" the parsed node, its namespace the given one, else sid. A node given by
    // namespace URI carries namespace 0 here until a session has resolved `ns_uri`.
    UaNodeId ua_node_id;
    std::string ns_uri;
    bool is_arr_elem = false;
    int64_t arr_index = 0;  // 0-based element index, meaningful when is_arr_elem
    std::string arr_node_id;  // the array node's text (for "node": its identifier part)
    UaNodeId arr_ua_node_id;  // the array node, when is_arr_elem
    // True when an element may also be a node of its own named "Name[k]" (string
    // identifiers): the session tries that literal node first.
    bool element_literal = false;
    // Subscriptions only: the channel's own sampling interval (0: the publishing interval)
    // and an absolute deadband for numeric channels.
    uint32_t sampling_ms = 0;
    bool has_deadband = false;
    double deadband = 0.0;
    // The channel's own "topic" template (topic_template.h); empty: the port's.
    std::string topic_template;
    // The value topic expanded from a template at load; empty: the built-in tree's, which
    // make_topic builds.
    std::string topic;

    // The node in the standard notation, with its namespace ("ns=2;s=Pump.Speed",
    // "nsu=urn:x;i=7", "ns=2;s=Pump.Set[2]").
    std::string node_text() const;

private:
    // "node": the full notation. False (logged) when it does not parse.
    bool read_full_node();
    // "sampling_ms" and "deadband": a faulty value is logged and ignored.
    void read_subscription_keys(const nlohmann::json& channel);
};

class OpcDevice : public DeviceBase {
public:
    bool fill(const nlohmann::json& device, const nlohmann::json& parameter_sets) override;
    void print() const override;

    bool enabled = true;
    std::vector<OpcParam> params;
    std::vector<OpcMethod> methods;  // the class's "methods" (method_config.h)
};

class OpcPort : public PortBase {
public:
    bool validate() override;
    bool fill(const nlohmann::json& port) override;
    void print() const override;

    // The channel `name` of the device with this cname and sid (sid as text, as it stands in
    // a command topic), or nullptr (a sid text that is no number is logged). The channel
    // lives as long as the port.
    const OpcParam* find_param(const std::string& cname, const std::string& sid, const std::string& name) const;
    // The same, copied into `out`.
    bool findParam(const std::string& cname, const std::string& sid, const std::string& name,
                   OpcParam& out) const;

    bool enabled = true;
    std::vector<OpcDevice> devices;
    ReadMode read_mode = ReadMode::single;
    uint32_t read_batch = 0;  // most channels per Read request; 0: the server's limit
    SecurityConfig security;
    Delivery delivery;  // set to the file's defaults before fill(), which reads the port's own
    // Some channel's topic comes from a template (its `topic` is set): commands are then
    // subscribed and looked up by exact command topic instead of the per-device filters.
    bool own_topics = false;
    // "events": OPC UA event subscriptions of the port's session (event_config.h).
    std::vector<EventSubscription> events;

    size_t channel_count() const;
};

class OpcConfig : public ConfigBase {
public:
    OpcConfig(std::shared_ptr<ChangedConfig> run_control, const char* path);
    ~OpcConfig() override = default;

    void print() const override;
    bool fill_config(const nlohmann::json& document) override;
    bool validate() override;

    std::vector<OpcPort> ports;
    Delivery delivery;  // the top-level defaults of every port
    BufferConfig buffer;
    MetricsConfig metrics;
    RedundancyConfig redundancy;
    SparkplugConfig sparkplug;
    // Folder of the service's own OPC UA certificate and of the trusted/ and rejected/
    // server certificates.
    std::string pki_dir = default_pki_dir;
};

}  // namespace tarn
