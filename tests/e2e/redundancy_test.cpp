// An active/standby pair of real binaries against one broker: only the active member
// reads, publishes and writes; a killed active member is replaced by the standby; the
// member with the lower number takes over again when it comes back; an orderly stop hands
// over at once. No command is written twice on the way, persistent command sessions
// included.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"

namespace tarn::test {
namespace {

using nlohmann::json;

class Redundancy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers.start());
        ASSERT_TRUE(peers.probe.subscribe("/uaferry/#"));
        ASSERT_TRUE(ua.connect(peers.sim.endpoint()));
        write_configs("batch");
    }
    // Both members' files: they differ in instance and priority only.
    void write_configs(const std::string& read_mode) {
        for (auto [member, name, priority] : {std::tuple{&a, "gw-a", 1}, std::tuple{&b, "gw-b", 2}}) {
            json port = sim_port_json("sim", peers.sim.port(), 1, "plc", {2},
                                      json::parse(R"([{"name": "int32", "value_type": "INT32", "node_id": "Int32"}])"));
            port["connection"]["read_mode"] = read_mode;
            member->write_config(service_document(
                peers.broker.port(), json::array({port}), true,
                {{"instance", name},
                 {"status", json::object()},
                 {"command_qos", 1},
                 {"redundancy", {{"group", "line-1"}, {"priority", priority}}}}));
        }
    }
    void TearDown() override {
        if (HasFailure()) {
            ADD_FAILURE() << "gw-a log (tail):\n" << tail(a.log()) << "\ngw-b log (tail):\n" << tail(b.log());
        }
    }
    static std::string tail(const std::string& text) {
        return text.size() > 12000 ? text.substr(text.size() - 12000) : text;
    }
    bool role_is(const std::string& instance, const std::string& role, std::chrono::milliseconds limit) const {
        return eventually([&] { return peers.probe.last("/uaferry/" + instance + "/role") == role; }, limit, 100ms);
    }
    // Writes of `value` to the variable, in both members' logs.
    size_t writes_of(const std::string& value) const {
        const std::string line = "OpcClient::write_value ok param: Int32, value: " + value;
        return a.count(line) + b.count(line);
    }
    // A command through the broker is written once: by the active member only, and not again
    // a moment later.
    void written_once(int32_t value) {
        peers.probe.publish(value_topic + "/on", std::to_string(value), false, 1);
        ASSERT_TRUE(eventually([&] { return ua.read_scalar<int32_t>(2, "Int32") == value; }, 30s))
            << "command " << value << " not written";
        ASSERT_TRUE(eventually([&] { return writes_of(std::to_string(value)) >= 1; }, 10s));
        std::this_thread::sleep_for(3s);  // a second write would come within this
        EXPECT_EQ(writes_of(std::to_string(value)), 1u) << "command " << value;
    }
    // Values arrive again after the probe's messages were cleared.
    void values_flow() {
        peers.probe.clear();
        EXPECT_TRUE(peers.probe.wait_for_topic(value_topic, 30s)) << "no value";
    }
    size_t value_count() const {
        size_t n = 0;
        for (const auto& m : peers.probe.messages()) n += m.topic == value_topic ? 1 : 0;
        return n;
    }

    const std::string value_topic = "/devices/plc_2/controls/int32";
    PlantPeers peers;
    UaProbe ua;
    Service a, b;
};

TEST_F(Redundancy, OneServesTheOtherTakesOverAndHandsBack) {
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(role_is("gw-a", "active", 30s));
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(role_is("gw-b", "standby", 30s));
    ASSERT_TRUE(b.wait_log("Redundancy: member gw-a (priority 1) is there", 30s));

    // Only the active member publishes: each value once per 1 s pass.
    values_flow();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(6s);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from);
    EXPECT_LE(value_count(), static_cast<size_t>(seconds.count()) + 2) << "values published twice";
    written_once(111);
    EXPECT_EQ(b.count("MqttSub: started"), 0u) << "the standby subscribed to commands";

    // The active member dies: the standby serves.
    a.proc.signal(SIGKILL);
    ASSERT_TRUE(role_is("gw-b", "active", 30s));
    ASSERT_TRUE(b.wait_log("Redundancy: gw-b is active in group line-1 (priority 2)", 10s));
    values_flow();
    // Sent while gw-a is away: its persistent command session still collects it.
    written_once(222);

    // gw-a comes back: it takes over and gw-b steps down; what gw-a's old session kept is
    // not written again.
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(role_is("gw-b", "standby", 60s));
    ASSERT_TRUE(role_is("gw-a", "active", 30s));
    ASSERT_TRUE(a.wait_log("MqttSub: the earlier session of gw-a_opc_1 is discarded", 10s));
    ASSERT_TRUE(b.wait_log("MqttSub: stopped, standby (gw-b_opc_1)", 10s));
    values_flow();
    written_once(333);
    EXPECT_EQ(writes_of("222"), 1u) << "a command kept for the dead member was written again";

    // An orderly stop of the active member hands over at once.
    ASSERT_EQ(a.proc.stop(), std::optional<int>(0));
    ASSERT_TRUE(role_is("gw-b", "active", 30s));
    EXPECT_TRUE(b.wait_log("Redundancy: member gw-a is gone", 10s));
    values_flow();
    written_once(444);
    ASSERT_EQ(b.proc.stop(), std::optional<int>(0));
    EXPECT_EQ(peers.probe.last("/uaferry/gw-b/role"), "standby");
}

// A standby member in the subscribe mode holds no subscription; the one it makes when it
// takes over brings every value at once, also one that never changes.
TEST_F(Redundancy, SubscribeModeSubscribesOnlyWhileActive) {
    write_configs("subscribe");
    // The value never changes, so it comes only with a subscription's first report: the
    // probe is cleared before each change of hands, never after.
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(role_is("gw-a", "active", 30s));
    ASSERT_TRUE(peers.probe.wait_for_topic(value_topic, 30s));
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(role_is("gw-b", "standby", 30s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(b.count("subscription"), 0u) << "the standby subscribed";

    peers.probe.clear();
    a.proc.signal(SIGKILL);
    ASSERT_TRUE(role_is("gw-b", "active", 30s));
    EXPECT_TRUE(peers.probe.wait_for_topic(value_topic, 30s)) << "no value after the takeover";

    peers.probe.clear();
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(role_is("gw-a", "active", 60s));
    EXPECT_TRUE(b.wait_log("OpcClient: port sim: subscriptions deleted, standby", 10s));
    EXPECT_TRUE(peers.probe.wait_for_topic(value_topic, 30s)) << "no value after the hand-back";
}

TEST_F(Redundancy, TheCheckShowsTheGroupAndAFileWithoutInstanceIsRefused) {
    ChildProcess check;
    ASSERT_TRUE(check.start({UAFERRY_BIN, "-t", "-c", a.config_path.string()}, a.dir / "check.out"));
    ASSERT_EQ(check.wait_exit(30s), std::optional<int>(0)) << check.output();
    EXPECT_NE(check.output().find("redundancy group line-1 priority 1, heartbeats on /uaferry/redundancy/line-1/gw-a"),
              std::string::npos)
        << check.output();

    json doc = json::parse(read_file(a.config_path));
    doc.erase("instance");
    a.write_config(doc.dump(2));
    ChildProcess refused;
    ASSERT_TRUE(refused.start({UAFERRY_BIN, "-t", "-c", a.config_path.string()}, a.dir / "refused.out"));
    EXPECT_NE(refused.wait_exit(30s), std::optional<int>(0));
    EXPECT_NE(refused.output().find("redundancy needs an \"instance\""), std::string::npos) << refused.output();
}

}  // namespace
}  // namespace tarn::test
