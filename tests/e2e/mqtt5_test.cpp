// The real binary speaking MQTT 5: over TLS to the first broker of its list, moving to the
// second when the first dies, with retained status topics and the last will; the
// consumers beside it speak 3.1.1 on the brokers' plain listeners.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"
#include "support/certificates.h"

namespace tarn::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string value_topic = "/devices/plc_2/controls/int32";
const std::string online = "/uaferry/five/online";

// The newest retained-or-live payload on `topic` equals `expected` within `timeout`.
bool last_is(const MqttProbe& probe, const std::string& topic, const std::string& expected,
             std::chrono::milliseconds timeout) {
    return eventually([&] { return probe.last(topic) == expected; }, timeout);
}

// A command sent through `probe` is written (sent again until it is, each try bounded).
bool command_written(MqttProbe& probe, UaProbe& ua, int32_t value) {
    return eventually(
        [&] {
            probe.publish(value_topic + "/on", std::to_string(value), false, 1);
            return eventually([&] { return ua.read_scalar<int32_t>(2, "Int32") == value; }, 1s, 100ms);
        },
        30s, 0ms);
}

TEST(Mqtt5, TlsFailoverStatusTopicsAndTheWillWorkAsWith311) {
    const TestCertificates& certs = TestCertificates::shared();
    ASSERT_TRUE(certs.made());
    Broker first, second;
    for (Broker* b : {&first, &second}) {
        b->add_tls_listener({certs.ca().string(), certs.broker_cert().string(), certs.broker_key().string(), false});
        ASSERT_TRUE(b->start()) << b->log();
    }
    SimServer sim;
    ASSERT_TRUE(sim.start());
    UaProbe ua;
    ASSERT_TRUE(ua.connect(sim.endpoint()));
    MqttProbe on_first, on_second;
    ASSERT_TRUE(on_first.connect(first.port()));
    ASSERT_TRUE(on_second.connect(second.port()));
    for (MqttProbe* p : {&on_first, &on_second}) {
        ASSERT_TRUE(p->subscribe("/devices/#"));
        ASSERT_TRUE(p->subscribe("/uaferry/#"));
    }

    json port = sim_port_json("sim", sim.port(), 1, "plc", {2},
                              json::parse(R"([{"name": "int32", "value_type": "INT32", "node_id": "Int32"}])"));
    json doc = json::parse(service_document(first.tls_port(), json::array({port}), true,
                                            {{"instance", "five"}, {"status", json::object()}, {"command_qos", 1}}));
    doc["mqtt"]["version"] = "5";
    doc["mqtt"]["tls"] = {{"ca_file", certs.ca().string()}};
    doc["mqtt"]["failover"] = json::array({{{"url", "127.0.0.1"}, {"port", second.tls_port()}}});
    Service service;
    service.write_config(doc.dump(2));
    ASSERT_TRUE(service.start());

    ASSERT_TRUE(on_first.wait_for_topic(value_topic, 30s)) << service.log();
    EXPECT_TRUE(last_is(on_first, online, "1", 30s));
    EXPECT_TRUE(command_written(on_first, ua, 51)) << service.log();

    first.signal(SIGKILL);
    on_second.clear();
    ASSERT_TRUE(on_second.wait_for_topic(value_topic, 30s)) << service.log();
    EXPECT_TRUE(last_is(on_second, online, "1", 30s));
    EXPECT_TRUE(command_written(on_second, ua, 52)) << service.log();

    // Killed: the second broker publishes the will, retained, for a consumer that comes later.
    service.proc.signal(SIGKILL);
    ASSERT_TRUE(service.proc.wait_exit(10s));
    EXPECT_TRUE(last_is(on_second, online, "0", 10s)) << "no last will";
    MqttProbe later;
    ASSERT_TRUE(later.connect(second.port()));
    ASSERT_TRUE(later.subscribe(online));
    const auto retained = later.wait_for_topic(online, 5s);
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->payload, "0");
    EXPECT_TRUE(retained->retain);
    EXPECT_EQ(service.count("MQTT 5 connect"), 0u) << "a broker that speaks MQTT 5 was taken for one that does not";
}

}  // namespace
}  // namespace tarn::test
