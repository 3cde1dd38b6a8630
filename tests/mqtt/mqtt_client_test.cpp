#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/mqtt_client.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_probe.h"
#include "support/process.h"

namespace tarn::test {
namespace {

using namespace std::string_literals;

// Runs the client's loop until `done` or the bound (both in turns and in time) is reached.
bool loop_until(MqttClient& client, const std::function<bool()>& done) {
    return eventually([&] {
        client.loop(20);
        return done();
    }, 10s, 1ms);
}

// A payload is bytes with a length through the core, both ways: what the client publishes
// reaches a subscriber whole, and what a peer publishes reaches the client's message hook
// whole, NUL bytes and all (binary payload formats are made of them).
TEST(MqttClient, PayloadBytesGoThroughWholeBothWays) {
    LogCapture log;
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker.port()));
    ASSERT_TRUE(probe.subscribe("core/out/#"));

    std::vector<std::pair<std::string, std::string>> heard;
    int subscribed = 0;
    MqttClientSetup setup;
    setup.who = "MqttTest";
    setup.label = "core";
    setup.name = "core";
    setup.client_id = "core_test";
    setup.brokers = broker_list("127.0.0.1", static_cast<uint32_t>(broker.port()), {});
    MqttClientHooks hooks;
    hooks.subscribed = [&](int mid) { subscribed = mid; };
    hooks.message = [&](const MqttIncoming& m) {
        heard.emplace_back(m.topic == nullptr ? "" : m.topic, std::string(m.payload == nullptr ? "" : m.payload, m.length));
    };
    MqttClient client(setup, hooks);
    ASSERT_TRUE(client.usable());
    client.aim("127.0.0.1", broker.port());
    ASSERT_EQ(client.connect_and_wait(true, {}, 1s), 0) << log.dump();
    ASSERT_TRUE(client.link_up());
    int mid = 0;
    ASSERT_EQ(client.subscribe("core/in/#", 1, &mid), 0);
    ASSERT_TRUE(loop_until(client, [&] { return subscribed == mid; })) << log.dump();

    std::string all_bytes;
    for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"text", "21.5"},
        {"empty", ""},
        {"nul_inside", "ab\0cd"s},
        {"nul_first", "\0rest"s},
        {"nul_only", std::string(3, '\0')},
        {"every_byte", all_bytes},
        {"large_with_nuls", std::string(70000, '\0') + "end"},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        // Out: the client publishes, the probe hears it.
        const std::string out_topic = "core/out/" + name;
        ASSERT_EQ(client.publish(out_topic, payload.data(), payload.size(), 1, false, nullptr), 0);
        std::optional<std::string> got;
        ASSERT_TRUE(loop_until(client, [&] {
            for (const auto& m : probe.messages()) {
                if (m.topic == out_topic) got = m.payload;
            }
            return got.has_value();
        }));
        EXPECT_EQ(got->size(), payload.size());
        EXPECT_EQ(*got, payload);

        // In: the probe publishes, the client's hook hears it.
        const std::string in_topic = "core/in/" + name;
        heard.clear();
        ASSERT_TRUE(probe.publish(in_topic, payload, false, 1));
        ASSERT_TRUE(loop_until(client, [&] { return !heard.empty(); }));
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].first, in_topic);
        EXPECT_EQ(heard[0].second.size(), payload.size());
        EXPECT_EQ(heard[0].second, payload);
    }
}

}  // namespace
}  // namespace tarn::test
