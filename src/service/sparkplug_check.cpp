/*
 * Writes out, as text, the Sparkplug names and topics that a configuration leads to, and publishes
 * nothing itself. The node part describes the edge node once; the device part is called per port
 * and lists that port's devices with their metrics. Both only read the configuration and share no
 * state, so the caller sets the order of the output. Only the node part looks at the enabled flag.
 * Warnings go to the caller's list instead of the output stream.
 */
#include "service/sparkplug_check.h"

#include "config/sparkplug_config.h"

namespace tarn {

void print_sparkplug_node(const OpcConfig& config, std::ostream& out) {
    const SparkplugConfig& sp = config.sparkplug;
    if (!sp.enabled) return;
    out << "sparkplug group " << sp.group << " edge_node " << sp.edge_node
        << (sp.primary_host.empty() ? std::string() : " primary_host " + sp.primary_host) << " state_dir "
        << sp.state_dir << "\n";
    out << sparkplug_topic(sp, "NBIRTH") << " (metrics bdSeq, Node Control/Rebirth, Bridge/..., Ports/{name}/connected)\n";
    // The + stands for one topic level, the device id, so one DCMD filter covers the node's
    // devices.
    out << sparkplug_topic(sp, "NCMD") << " and " << sparkplug_topic(sp, "DCMD") << "/+ (QoS 1)\n";
    if (!sp.primary_host.empty()) out << "spBv1.0/STATE/" << sp.primary_host << " (births wait for online)\n";
}

void print_sparkplug_devices(const OpcConfig& config, size_t index, std::ostream& out,
                             std::vector<std::string>& warnings) {
    // The index counts from 0 and must be below the number of ports, as nothing checks it here;
    // messages count from 1, so index 0 is reported as "port 1".
    const OpcPort& port = config.ports[index];
    const std::string where = "port " + std::to_string(index + 1) + ": ";
    bool templated = !port.delivery.topic_template.empty();
    // The layout is built from all ports and then filtered, so ids and aliases are those of the
    // whole configuration, not of this port alone.
    for (const SparkplugDevice& device : sparkplug_layout(config.ports)) {
        if (device.port_index != index) continue;
        out << "  device \"" << device.device->name << "\" sparkplug device " << device.id << ", "
            << device.metrics.size() << " metrics\n";
        out << sparkplug_topic(config.sparkplug, "DBIRTH", device.id) << "\n";
        for (const SparkplugMetricEntry& metric : device.metrics) {
            out << "    metric " << metric.param->name << " alias " << metric.alias << " datatype "
                << (metric.datatype == spdt::Unknown ? "from the first value read"
                                                     : sparkplug_datatype_name(metric.datatype))
                << " node " << metric.param->node_text() << (metric.param->read_only ? " read-only" : "") << "\n";
            if (!metric.param->topic_template.empty()) templated = true;
        }
    }
    // One flag gathers the port's own template and those of its metrics, so a port with three
    // templated metrics still adds a single warning.
    if (templated) {
        warnings.push_back(where + "topic templates do not apply to payload sparkplug (its topic namespace is fixed)");
    }
}

}  // namespace tarn
