// `uaferry -t` on a file with Sparkplug ports: the node's ids, every device id and each
// metric's alias and datatype in place of value topics, and a note where a topic template
// has no effect.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "service/config_check.h"
#include "support/process.h"

namespace tarn::test {
namespace {

// The first port is a Sparkplug one with a topic template, which must draw the warning, and a
// read-only channel; the second names no payload and shows that its plain topics are still listed
// beside the first.
const char* const kSparkplugFile = R"({
  "mqtt": {"url": "127.0.0.1", "port": 1883}, "instance": "gw1",
  "sparkplug": {"group": "plant1", "primary_host": "scada1", "state_dir": "/tmp/uaferry-sp-check"},
  "ports": [
    {"connection": {"type": "opc.ua", "name": "a", "payload": "sparkplug", "topic_template": "site/{device}/{name}",
                    "tcp": {"url": "opc.tcp://127.0.0.1", "port": 4840}},
     "parameters": [{"cname": "plc", "config": {"channels": [
        {"name": "t", "value_type": "DOUBLE", "node_id": "T"},
        {"name": "g", "value_type": "STRING", "node_id": "G", "read_only": true}]}}],
     "devices": [{"sid": 2, "name": "two", "cname": "plc"}]},
    {"connection": {"type": "opc.ua", "name": "b", "tcp": {"url": "opc.tcp://127.0.0.1", "port": 4841}},
     "parameters": [{"cname": "m", "config": {"channels": [{"name": "x", "value_type": "INT16", "node_id": "X"}]}}],
     "devices": [{"sid": 1, "name": "one", "cname": "m"}]}]})";

// The edge node takes its id from "instance", as the sparkplug section gives none. A device id
// joins cname and sid, "plc" and 2 to plc_2, and the aliases 1 and 2 follow the order of the
// channels.
TEST(SparkplugCheck, ShowsTheNodeDevicesAndMetrics) {
    TempDir dir;
    const auto path = dir.write("uaferry.json", kSparkplugFile);
    std::ostringstream out;
    // The result is 0 although a warning is expected below: an ignored template does not make the
    // configuration invalid.
    EXPECT_EQ(check_configuration(path.string(), out, false), 0) << out.str();
    const std::string text = out.str();
    // Pieces of the report; those ending in a newline also fix where the line ends, the others
    // allow more text after them.
    const char* const expected[] = {
        "sparkplug group plant1 edge_node gw1 primary_host scada1 state_dir /tmp/uaferry-sp-check\n",
        "spBv1.0/plant1/NCMD/gw1 and spBv1.0/plant1/DCMD/gw1/+ (QoS 1)\n",
        "spBv1.0/STATE/scada1 (births wait for online)\n",
        "  payload sparkplug ",
        "  device \"two\" sparkplug device plc_2, 2 metrics\n",
        "spBv1.0/plant1/DBIRTH/gw1/plc_2\n",
        "    metric t alias 1 datatype Double node ns=2;s=T\n",
        "    metric g alias 2 datatype String node ns=2;s=G read-only\n",
        "warning: port 1: topic templates do not apply to payload sparkplug",
        "/devices/m_1/controls/x\n",  // the text port keeps its topics
    };
    // Each piece is searched from the start, so their order in the report is not checked.
    for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
    EXPECT_EQ(text.find("/devices/plc_2/"), std::string::npos) << "no value topics for the sparkplug port";
}

}  // namespace
}  // namespace tarn::test
