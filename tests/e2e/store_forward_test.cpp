// Store-and-forward of the real binary: json values kept on disk while the broker is away
// and delivered once it is back (oldest first, QoS 1, each once), across a SIGKILL and an
// orderly stop of the service, within max_mb, and a buffer file that is no database.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"
#include "mqtt/spool.h"
#include "support/small_fs.h"

namespace tarn::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kInstance = "sf";

// A batch port over `channels` bulk variables (DOUBLE, namespace 2), json payload, one
// pass a second, with a buffer in `buffer_dir`; values at `qos`, and the brokers of
// `failover` after the first.
std::string buffered_config(int broker_port, int sim_port, int channels, const std::string& buffer_dir,
                            uint64_t max_mb = 64, int qos = 0, const std::vector<int>& failover = {}) {
    json list = json::array();
    for (int k = 1; k <= channels; ++k) {
        list.push_back({{"name", "b" + std::to_string(k)}, {"value_type", "DOUBLE"}, {"node_id", "Bulk." + std::to_string(k)}});
    }
    json port = sim_port_json("bulk", sim_port, 1, "bulk", {2}, list);
    port["connection"]["read_mode"] = "batch";
    if (qos != 0) port["connection"]["qos"] = qos;
    json doc = json::parse(service_document(broker_port, json::array({port}), false,
                                            {{"instance", kInstance},
                                             {"payload", "json"},
                                             {"status", json::object()},
                                             {"buffer", {{"dir", buffer_dir}, {"max_mb", max_mb}}}}));
    for (int other : failover) doc["mqtt"]["failover"].push_back({{"url", "127.0.0.1"}, {"port", other}});
    return doc.dump(2);
}

// The messages of several probes (one per broker), in the order they came.
std::vector<MqttProbe::Received> all_messages(const std::vector<const MqttProbe*>& probes) {
    std::vector<MqttProbe::Received> out;
    for (const auto* probe : probes) {
        auto part = probe->messages();
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    return out;
}

// The last stats message the probes hold, parsed; nullopt when none came yet.
std::optional<json> last_stats(const std::vector<const MqttProbe*>& probes) {
    const std::string topic = std::string("/uaferry/") + kInstance + "/stats";
    std::optional<json> last;
    for (const auto& m : all_messages(probes)) {
        if (m.topic == topic) last = json::parse(m.payload, nullptr, false);
    }
    return last;
}

// Value messages that came with QoS 1: with the ports at QoS 0, those are the replayed ones.
std::vector<MqttProbe::Received> replayed(const std::vector<const MqttProbe*>& probes) {
    std::vector<MqttProbe::Received> out;
    for (auto& m : all_messages(probes)) {
        if (m.qos == 1 && m.topic.rfind("/devices/", 0) == 0) out.push_back(std::move(m));
    }
    return out;
}
std::vector<MqttProbe::Received> replayed(const MqttProbe& probe) { return replayed(std::vector<const MqttProbe*>{&probe}); }

// How many messages came more than once (the same topic and payload, so the same "ts").
size_t repeated(const std::vector<MqttProbe::Received>& messages) {
    std::map<std::string, size_t> copies;
    for (const auto& m : messages) ++copies[m.topic + " " + m.payload];
    size_t extra = 0;
    for (const auto& [message, n] : copies) extra += n - 1;
    return extra;
}

// The "ts" text of an instant, to the second, as the json payload writes it.
std::string ts_text(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
    return text;
}

class StoreForward : public ::testing::Test {
protected:
    void SetUp() override {
        broker.keep_sessions();
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(probe.connect(broker.port()));
        ASSERT_TRUE(probe.subscribe("/devices/#"));
        ASSERT_TRUE(probe.subscribe("/uaferry/#"));
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "service log (tail):\n" << tail(service.log(), 20000);
    }
    static std::string tail(const std::string& text, size_t n) {
        return text.size() > n ? text.substr(text.size() - n) : text;
    }
    void start_sim(int channels) {
        sim.set_start_timeout(30s);
        ASSERT_TRUE(sim.start({"--bulk", std::to_string(channels), "--bulk-ns", "2", "--bulk-change", "--change-ms",
                               "1000"}));
    }
    void start_service(int channels, uint64_t max_mb = 64, int qos = 0, const std::vector<int>& failover = {}) {
        service.write_config(
            buffered_config(broker.port(), sim.port(), channels, buffer_dir.string(), max_mb, qos, failover));
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(probe.wait_for_topic("/devices/bulk_2/controls/b1", 30s)) << "no value came";
    }
    // Stops the broker, lets the service buffer for `outage`, starts the broker again.
    void outage(std::chrono::seconds length) {
        broker.stop();
        ASSERT_TRUE(service.wait_log("values of json ports go to the buffer", 20s));
        std::this_thread::sleep_for(length);
        ASSERT_TRUE(broker.start(broker.port()));
    }
    // Waits for a stats message made after `after` that shows an empty buffer with
    // everything buffered so far replayed or dropped by the bounds.
    json drained_stats(const std::vector<const MqttProbe*>& probes, std::chrono::system_clock::time_point after) {
        const std::string since = ts_text(after);
        std::optional<json> stats;
        const bool drained = eventually(
            [&] {
                stats = last_stats(probes);
                return stats && stats->is_object() && stats->value("ts", std::string()).substr(0, since.size()) > since &&
                       stats->value("buffered", 1) == 0 &&
                       stats->value("values_replayed", uint64_t{0}) + stats->value("values_expired", uint64_t{0}) ==
                           stats->value("values_buffered", uint64_t{1});
            },
            180s, 500ms);
        EXPECT_TRUE(drained) << "the buffer was not delivered; last stats: " << (stats ? stats->dump() : "none");
        return stats.value_or(json::object());
    }
    json drained_stats(std::chrono::system_clock::time_point after = std::chrono::system_clock::now()) {
        return drained_stats({&probe}, after);
    }
    // Every value buffered came back once, and the buffer is empty.
    static void expect_each_buffered_value_once(const json& stats, const std::vector<MqttProbe::Received>& back) {
        const uint64_t buffered = stats.value("values_buffered", uint64_t{0});
        EXPECT_GT(buffered, 0u);
        EXPECT_EQ(stats.value("values_replayed", uint64_t{0}), buffered);
        EXPECT_EQ(stats.value("values_expired", uint64_t{1}), 0u);
        EXPECT_EQ(stats.value("buffered", uint64_t{1}), 0u);
        EXPECT_EQ(back.size(), buffered) << "each buffered value once";
        EXPECT_EQ(repeated(back), 0u);
    }

    Broker broker;
    SimServer sim;
    MqttProbe probe{"store-forward-probe"};
    Service service;
    std::filesystem::path buffer_dir = service.dir / "buffer";
    std::filesystem::path buffer_file = buffer_dir / (std::string(kInstance) + ".db");
};

// 1,000 values a second, the broker away for 30 s: every buffered value comes once, with
// QoS 1, in time order per channel, while live values flow meanwhile; nothing is dropped.
TEST_F(StoreForward, ABrokerOutageUnderLoadLosesNothing) {
    constexpr int channels = 1000;
    ASSERT_NO_FATAL_FAILURE(start_sim(channels));
    ASSERT_NO_FATAL_FAILURE(start_service(channels));
    ASSERT_NO_FATAL_FAILURE(outage(30s));
    const json stats = drained_stats();
    const uint64_t buffered = stats.value("values_buffered", uint64_t{0});
    EXPECT_GE(buffered, uint64_t{20000}) << "30 s at 1,000 values/s";
    EXPECT_EQ(stats.value("values_replayed", uint64_t{0}), buffered);
    EXPECT_EQ(stats.value("values_dropped", uint64_t{1}), 0u);
    EXPECT_EQ(stats.value("values_expired", uint64_t{1}), 0u);

    const auto back = replayed(probe);
    EXPECT_EQ(back.size(), buffered) << "each buffered value once";
    std::map<std::string, size_t> copies;
    for (const auto& m : back) ++copies[m.topic + " " + m.payload];
    for (const auto& [message, n] : copies) EXPECT_EQ(n, 1u) << message;
    std::map<std::string, std::string> last_ts;
    size_t out_of_order = 0;
    for (const auto& m : back) {
        const json value = json::parse(m.payload, nullptr, false);
        ASSERT_TRUE(value.is_object() && value.contains("ts")) << m.payload;
        EXPECT_FALSE(m.retain);
        const std::string ts = value["ts"].get<std::string>();
        auto& last = last_ts[m.topic];
        if (ts < last) ++out_of_order;
        last = ts;
    }
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(last_ts.size(), static_cast<size_t>(channels));
    // Live values went out while the backlog drained.
    const auto first_replayed = back.front().at;
    const auto last_replayed = back.back().at;
    size_t live_meanwhile = 0;
    for (const auto& m : probe.messages()) {
        if (m.qos == 0 && m.topic.rfind("/devices/", 0) == 0 && m.at > first_replayed && m.at < last_replayed) {
            ++live_meanwhile;
        }
    }
    EXPECT_GT(live_meanwhile, 0u);
}

// Every outage of one process is delivered, not only the first: after the buffer emptied,
// the records of the next outage still go out.
TEST_F(StoreForward, EveryOutageOfAProcessIsDelivered) {
    constexpr int channels = 200;
    ASSERT_NO_FATAL_FAILURE(start_sim(channels));
    ASSERT_NO_FATAL_FAILURE(start_service(channels));
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("outage " + std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(outage(6s));
        drained_stats();
    }
    expect_each_buffered_value_once(drained_stats(), replayed(probe));
}

// Five moves between the two brokers of a failover list, each a short outage: every value
// buffered meanwhile reaches the broker moved to, once.
TEST_F(StoreForward, FiveFailoversDeliverEveryBufferedValueOnce) {
    constexpr int channels = 200;
    Broker second;
    second.keep_sessions();
    ASSERT_TRUE(second.start());
    MqttProbe on_second{"store-forward-probe-2"};
    ASSERT_TRUE(on_second.connect(second.port()));
    ASSERT_TRUE(on_second.subscribe("/devices/#"));
    ASSERT_TRUE(on_second.subscribe("/uaferry/#"));
    ASSERT_NO_FATAL_FAILURE(start_sim(channels));
    ASSERT_NO_FATAL_FAILURE(start_service(channels, 64, 0, {second.port()}));
    const std::vector<const MqttProbe*> both = {&probe, &on_second};
    Broker* in_use = &broker;
    Broker* other = &second;
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("failover " + std::to_string(n));
        const std::string moved = "connected to broker 127.0.0.1:" + std::to_string(other->port());
        const size_t moves = service.count(moved);
        in_use->stop();
        ASSERT_TRUE(eventually([&] { return service.count(moved) > moves; }, 30s, 100ms)) << "no move to the other broker";
        // A move noticed between two passes buffers nothing; one noticed in a pass buffers
        // the rest of it. Either way the buffer is empty again before the next move.
        drained_stats(both, std::chrono::system_clock::now());
        ASSERT_TRUE(in_use->start(in_use->port()));
        std::swap(in_use, other);
    }
    expect_each_buffered_value_once(drained_stats(both, std::chrono::system_clock::now()), replayed(both));
}

// Values the MQTT library held unacknowledged when the link broke (QoS 1, a broker that
// stopped reading and then died) are in the file at once: a service killed during the
// outage delivers them from its next start.
TEST_F(StoreForward, ValuesInFlightWhenTheLinkBrokeSurviveASigkill) {
    constexpr int channels = 100;
    ASSERT_NO_FATAL_FAILURE(start_sim(channels));
    ASSERT_NO_FATAL_FAILURE(start_service(channels, 64, 1));
    // The broker takes the values but answers nothing: they wait for their acknowledgement.
    broker.signal(SIGSTOP);
    const auto silent_from = std::chrono::system_clock::now();
    std::this_thread::sleep_for(4s);
    const auto silent_until = std::chrono::system_clock::now();
    broker.signal(SIGKILL);
    broker.signal(SIGCONT);
    ASSERT_TRUE(service.wait_log("values of json ports go to the buffer", 20s));
    std::this_thread::sleep_for(1s);
    service.proc.signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !service.proc.running(); }, 20s, 100ms));

    ASSERT_TRUE(broker.start(broker.port()));
    MqttProbe after;
    ASSERT_TRUE(after.connect(broker.port()));
    ASSERT_TRUE(after.subscribe("/devices/#"));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.wait_log("the buffer is delivered", 60s));
    // The seconds the broker was silent, inner ones only (the edges may fall either side).
    const std::string from = ts_text(silent_from + 1s);
    const std::string until = ts_text(silent_until - 1s);
    std::map<std::string, size_t> per_channel;
    for (const auto& m : after.messages()) {
        if (m.topic.rfind("/devices/", 0) != 0) continue;
        const std::string ts = json::parse(m.payload, nullptr, false).value("ts", std::string());
        if (ts.substr(0, from.size()) >= from && ts.substr(0, until.size()) <= until) ++per_channel[m.topic];
    }
    EXPECT_EQ(per_channel.size(), static_cast<size_t>(channels)) << "channels with values of the silent seconds";
}

// A buffer on a small file system that fills up during the outage (the buffer first, then
// someone else's file to the last block): once the broker is back everything buffered is
// delivered once, and the next start finds nothing to send again.
TEST_F(StoreForward, AFullFileSystemDeliversNothingTwiceAcrossARestart) {
    SmallFileSystem small(8u << 20);
    if (!small.mounted()) GTEST_SKIP() << small.error();
    buffer_dir = small.path() / "buffer";
    constexpr int channels = 1000;
    ASSERT_NO_FATAL_FAILURE(start_sim(channels));
    ASSERT_GT(small.fill("others", 2u << 20), 0u);
    ASSERT_NO_FATAL_FAILURE(start_service(channels));
    broker.stop();
    ASSERT_TRUE(service.wait_log("values of json ports go to the buffer", 20s));
    ASSERT_TRUE(service.wait_log("has less than 5 % free", 90s));
    small.fill("more");
    ASSERT_TRUE(broker.start(broker.port()));
    const json stats = drained_stats();
    EXPECT_GT(stats.value("values_dropped", uint64_t{0}), 0u) << "values refused for want of space are counted";
    expect_each_buffered_value_once(stats, replayed(probe));
    service.proc.stop(10s);

    probe.clear();
    std::filesystem::remove(service.log_path);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(probe.wait_for_topic("/devices/bulk_2/controls/b1", 30s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(service.count("values from before"), 0u);
    EXPECT_TRUE(replayed(probe).empty()) << replayed(probe).size() << " values sent again";
    service.proc.stop(10s);
}

// A broker that takes messages but acknowledges nothing (stopped) holds the publisher's end
// at most 5 s: the service ends within that and the workers' own stop.
TEST_F(StoreForward, ASilentBrokerHoldsTheStopAtMostFiveSeconds) {
    constexpr int channels = 50;
    ASSERT_NO_FATAL_FAILURE(start_sim(channels));
    for (const bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "json with a buffer" : "text");
        json doc = json::parse(buffered_config(broker.port(), sim.port(), channels, buffer_dir.string(), 64, 1));
        if (!buffered) {
            doc.erase("buffer");
            doc["payload"] = "text";
        }
        service.write_config(doc.dump(2));
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(probe.wait_for_topic("/devices/bulk_2/controls/b1", 30s));
        broker.signal(SIGSTOP);
        std::this_thread::sleep_for(2s);
        const auto asked = std::chrono::steady_clock::now();
        service.proc.signal(SIGTERM);
        EXPECT_TRUE(eventually([&] { return !service.proc.running(); }, 30s, 50ms));
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        broker.signal(SIGCONT);
        service.proc.stop(10s);
        probe.clear();
        std::filesystem::remove(service.log_path);
    }
}

// A service stopped during the outage, by SIGKILL or in order, keeps what it buffered: the
// next process delivers it.
TEST_F(StoreForward, WhatIsBufferedSurvivesTheServiceStopping) {
    constexpr int channels = 100;
    ASSERT_NO_FATAL_FAILURE(start_sim(channels));
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        probe.clear();
        ASSERT_NO_FATAL_FAILURE(start_service(channels));
        broker.stop();
        ASSERT_TRUE(service.wait_log("values of json ports go to the buffer", 20s));
        std::this_thread::sleep_for(5s);
        service.proc.signal(sig);
        ASSERT_TRUE(eventually([&] { return !service.proc.running(); }, 20s, 100ms));
        uint64_t kept = 0;
        {
            BufferConfig config;
            config.enabled = true;
            config.dir = buffer_dir.string();
            Spool spool(config, kInstance);
            ASSERT_TRUE(spool.usable());
            kept = spool.count();
        }
        EXPECT_GE(kept, uint64_t{300}) << "about 5 s of 100 values a second";
        ASSERT_TRUE(broker.start(broker.port()));
        ASSERT_TRUE(service.start());
        EXPECT_TRUE(service.wait_log("values from before; they are delivered first", 30s));
        EXPECT_TRUE(eventually([&] { return replayed(probe).size() >= kept; }, 60s, 200ms))
            << replayed(probe).size() << " of " << kept;
        EXPECT_TRUE(service.wait_log("the buffer is delivered", 60s));
        service.proc.stop(10s);
        std::filesystem::remove(service.log_path);
    }
}

// A buffer of 1 MiB under 3,000 values a second for 12 s: the oldest are dropped and
// counted, the newest delivered, nothing else lost.
TEST_F(StoreForward, TheSizeBoundDropsTheOldest) {
    constexpr int channels = 3000;
    ASSERT_NO_FATAL_FAILURE(start_sim(channels));
    ASSERT_NO_FATAL_FAILURE(start_service(channels, 1));
    const auto outage_start = std::chrono::system_clock::now();
    ASSERT_NO_FATAL_FAILURE(outage(12s));
    const json stats = drained_stats();
    const uint64_t buffered = stats.value("values_buffered", uint64_t{0});
    const uint64_t expired = stats.value("values_expired", uint64_t{0});
    const uint64_t replayed_count = stats.value("values_replayed", uint64_t{0});
    EXPECT_GT(expired, 0u);
    EXPECT_GT(replayed_count, 0u);
    EXPECT_EQ(replayed_count + expired, buffered);
    EXPECT_EQ(service.count("the oldest values are dropped"), 1u) << "one warning within the minute";
    // The oldest seconds of the outage are gone: what came back is from its end. Only values
    // the service had handed to the broker connection as it broke (fewer than one pass) may
    // be older: the MQTT library sends those after the reconnection, and the bound leaves them.
    const auto back = replayed(probe);
    ASSERT_FALSE(back.empty());
    const std::string text = ts_text(outage_start + 4s);
    size_t from_the_start = 0;
    for (const auto& m : back) {
        if (json::parse(m.payload).value("ts", std::string()) <= text) ++from_the_start;
    }
    EXPECT_LT(from_the_start, static_cast<size_t>(channels)) << "of " << back.size() << " values replayed";
}

// A buffer file that is no database (garbage bytes, a database cut in half): moved aside
// with one error line naming it, a new buffer started, values flow.
TEST_F(StoreForward, AnUnusableBufferFileIsMovedAside) {
    ASSERT_NO_FATAL_FAILURE(start_sim(10));
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"garbage",
         [&] {
             std::filesystem::create_directories(buffer_dir);
             std::ofstream(buffer_file) << std::string(8192, '\x5a') << "not a database";
         }},
        {"truncated",
         [&] {
             BufferConfig config;
             config.enabled = true;
             config.dir = buffer_dir.string();
             {
                 Spool spool(config, kInstance);
                 ASSERT_TRUE(spool.usable());
                 std::vector<std::pair<std::string, std::string>> records;
                 for (int i = 0; i < 20000; ++i) records.emplace_back("/devices/x_2/controls/y", std::string(200, 'v'));
                 ASSERT_EQ(spool.append(records), records.size());
             }
             std::filesystem::resize_file(buffer_file, std::filesystem::file_size(buffer_file) / 2);
             std::filesystem::remove(buffer_file.string() + "-wal");
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(buffer_dir);
        make();
        probe.clear();
        ASSERT_NO_FATAL_FAILURE(start_service(10));
        EXPECT_TRUE(service.wait_log("is not usable", 10s));
        EXPECT_EQ(service.count("is not usable"), 1u);
        for (const auto& line : service.log_lines()) {
            if (line.find("is not usable") != std::string::npos) {
                EXPECT_NE(line.find(buffer_file.string()), std::string::npos) << "the error line names the file";
            }
        }
        size_t aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(buffer_dir)) {
            if (entry.path().filename().string().find(".db.corrupt-") != std::string::npos) ++aside;
        }
        EXPECT_EQ(aside, 1u);
        EXPECT_TRUE(service.proc.running());
        service.proc.stop(10s);
        std::filesystem::remove(service.log_path);
    }
}

}  // namespace
}  // namespace tarn::test
