// An active/standby pair of real binaries against one broker: only the active member
// reads, publishes and writes; a killed active member is replaced by the standby; the
// member with the lower number takes over again when it comes back; an orderly stop hands
// over at once; a member stopped for a while (SIGSTOP) fences itself when it wakes. No
// command is written twice on the way, persistent command sessions included.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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
    void write_configs(const std::string& read_mode, int command_qos = 1) {
        for (auto [member, name, priority] : {std::tuple{&a, "gw-a", 1}, std::tuple{&b, "gw-b", 2}}) {
            json port = sim_port_json("sim", peers.sim.port(), 1, "plc", {2},
                                      json::parse(R"([{"name": "int32", "value_type": "INT32", "node_id": "Int32"}])"));
            port["connection"]["read_mode"] = read_mode;
            member->write_config(service_document(
                peers.broker.port(), json::array({port}), true,
                {{"instance", name},
                 {"status", json::object()},
                 {"command_qos", command_qos},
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
    size_t writes_of(const std::string& value) const { return a.count(write_line(value)) + b.count(write_line(value)); }
    static std::string write_line(const std::string& value) {
        return "OpcClient::write_value ok param: Int32, value: " + value;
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
    // gw-a serves, gw-b is standby and has heard it.
    void start_pair() {
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(role_is("gw-a", "active", 30s));
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(role_is("gw-b", "standby", 30s));
        ASSERT_TRUE(b.wait_log("Redundancy: member gw-a (priority 1) is there", 30s));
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
    start_pair();
    if (HasFatalFailure()) return;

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

// The wall-clock time at the head of a log line ("[2026-01-31 12:00:00.123] ..."), as the
// service's logger writes it in local time.
std::optional<std::chrono::system_clock::time_point> line_time(const std::string& line) {
    std::tm tm{};
    std::istringstream in(line.size() > 24 ? line.substr(1, 19) : std::string());
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail() || line[20] != '.') return std::nullopt;
    tm.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&tm);
    if (seconds == -1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(std::stoi(line.substr(21, 3)));
}

// The lines of `lines` containing `part` that were logged at or after `from`.
std::vector<std::string> lines_since(const std::vector<std::string>& lines, const std::string& part,
                                     std::chrono::system_clock::time_point from) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        const auto at = line_time(line);
        if (at && *at >= from && line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

// The active member is stopped (SIGSTOP: a paused VM, a stalled disk, swap) past the
// gone-timeout, so the standby takes over; commands come while it is stopped and right
// after it wakes. The woken member fences itself before it acts: it writes none of them
// (the partner writes each once), publishes no value until it serves again, and takes
// over again only by the ordinary hand-back. For both command QoS: with 1 the broker
// keeps what the stopped member's session did not take and delivers it after the wake.
class FrozenMember : public Redundancy, public ::testing::WithParamInterface<int> {};

TEST_P(FrozenMember, FencesItselfWhenItWakes) {
    const int qos = GetParam();
    write_configs("batch", qos);
    start_pair();
    if (HasFatalFailure()) return;
    values_flow();
    written_once(100);  // gw-a's command subscription is in place

    a.proc.signal(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(role_is("gw-b", "active", 30s));
    ASSERT_TRUE(b.wait_log("MqttSub: connected OK", 10s));
    std::this_thread::sleep_for(500ms);  // its subscription follows the connection
    // While gw-a is stopped its command session still takes these (its socket, or with
    // QoS 1 the broker's queue for it); gw-b writes them.
    std::vector<int32_t> sent;
    for (int32_t v = 201; v <= 215; ++v) {
        ASSERT_TRUE(peers.probe.publish(value_topic + "/on", std::to_string(v), false, qos));
        sent.push_back(v);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(eventually([&] { return ua.read_scalar<int32_t>(2, "Int32") == 215; }, 10s));
    const auto frozen_for = 6s;
    std::this_thread::sleep_until(stopped + frozen_for);

    const auto woke = std::chrono::system_clock::now();
    a.proc.signal(SIGCONT);
    for (int32_t v = 301; v <= 310; ++v) {
        ASSERT_TRUE(peers.probe.publish(value_topic + "/on", std::to_string(v), false, qos));
        sent.push_back(v);
        std::this_thread::sleep_for(50ms);
    }
    // gw-a comes back by the ordinary hand-back: it claims, gw-b steps down, it serves.
    ASSERT_TRUE(role_is("gw-b", "standby", 60s));
    ASSERT_TRUE(role_is("gw-a", "active", 30s));
    std::this_thread::sleep_for(3s);  // a late write would come within this

    EXPECT_TRUE(a.wait_log("Redundancy: gw-a was stopped for", 10s)) << "no line for the fence";
    EXPECT_TRUE(a.wait_log("Redundancy: gw-a resumes after the pause", 10s)) << "no line for the resumption";
    for (int32_t v : sent) {
        const std::string value = std::to_string(v);
        EXPECT_LE(writes_of(value), 1u) << "command " << v << " written twice";
        EXPECT_EQ(a.count(write_line(value)), 0u) << "the woken member wrote command " << v;
        if (v < 300) {
            EXPECT_EQ(b.count(write_line(value)), 1u) << "the serving member did not write " << v;
        }
    }
    // No value from gw-a between its wake and its next takeover: gw-b published those passes.
    const auto lines = a.log_lines();
    const auto takeovers = lines_since(lines, "Redundancy: gw-a is active in group line-1", woke);
    ASSERT_FALSE(takeovers.empty());
    const auto back = *line_time(takeovers.front());
    size_t late = 0;
    for (const auto& line : lines_since(lines, "Publisher::work: send msg " + value_topic + " ", woke)) {
        late += *line_time(line) < back ? 1 : 0;
    }
    EXPECT_EQ(late, 0u) << "the woken member published values polled before it served again";
    values_flow();
    written_once(400);
}

INSTANTIATE_TEST_SUITE_P(CommandQos, FrozenMember, ::testing::Values(0, 1),
                         [](const auto& info) { return "qos" + std::to_string(info.param); });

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
