// Store-and-forward of the real binary: json values kept on disk while the broker is away
// and delivered once it is back (oldest first, QoS 1, each once), across a SIGKILL and an
// orderly stop of the service, within max_mb, and a buffer file that is no database.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"
#include "mqtt/spool.h"

namespace tarn::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kInstance = "sf";

// A batch port over `channels` bulk variables (DOUBLE, namespace 2), json payload, one
// pass a second, with a buffer in `buffer_dir`.
std::string buffered_config(int broker_port, int sim_port, int channels, const std::string& buffer_dir,
                            uint64_t max_mb = 64) {
    json list = json::array();
    for (int k = 1; k <= channels; ++k) {
        list.push_back({{"name", "b" + std::to_string(k)}, {"value_type", "DOUBLE"}, {"node_id", "Bulk." + std::to_string(k)}});
    }
    json port = sim_port_json("bulk", sim_port, 1, "bulk", {2}, list);
    port["connection"]["read_mode"] = "batch";
    return service_document(broker_port, json::array({port}), false,
                            {{"instance", kInstance},
                             {"payload", "json"},
                             {"status", json::object()},
                             {"buffer", {{"dir", buffer_dir}, {"max_mb", max_mb}}}});
}

// The last stats message the probe holds, parsed; nullopt when none came yet.
std::optional<json> last_stats(const MqttProbe& probe) {
    const std::string topic = std::string("/uaferry/") + kInstance + "/stats";
    std::optional<json> last;
    for (const auto& m : probe.messages()) {
        if (m.topic == topic) last = json::parse(m.payload, nullptr, false);
    }
    return last;
}

// Value messages that came with QoS 1: with the ports at QoS 0, those are the replayed ones.
std::vector<MqttProbe::Received> replayed(const MqttProbe& probe) {
    std::vector<MqttProbe::Received> out;
    for (auto& m : probe.messages()) {
        if (m.qos == 1 && m.topic.rfind("/devices/", 0) == 0) out.push_back(std::move(m));
    }
    return out;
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
    void start_service(int channels, uint64_t max_mb = 64) {
        service.write_config(buffered_config(broker.port(), sim.port(), channels, buffer_dir.string(), max_mb));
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
    // Waits for a stats message that shows an empty buffer with something replayed.
    json drained_stats() {
        std::optional<json> stats;
        const bool drained = eventually(
            [&] {
                stats = last_stats(probe);
                return stats && stats->is_object() && stats->value("buffered", 1) == 0 &&
                       stats->value("values_replayed", 0) > 0;
            },
            180s, 500ms);
        EXPECT_TRUE(drained) << "the buffer was not delivered; last stats: " << (stats ? stats->dump() : "none");
        return stats.value_or(json::object());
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
    const std::time_t t = std::chrono::system_clock::to_time_t(outage_start + 4s);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
    size_t from_the_start = 0;
    for (const auto& m : back) {
        if (json::parse(m.payload).value("ts", std::string()) <= std::string(text)) ++from_the_start;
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
