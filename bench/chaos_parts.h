// The pieces of the chaos run (chaos_run.cpp) that its modes share: the plant (two ports on
// two simulation servers) and the service's configuration, the value counter, the command
// sender, the reader of the service's log, the service process and the restart sequence.
//
// Thread contract and ownership: see each class.
#pragma once

#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_report.h"
#include "bench_run.h"
#include "pass_counter.h"
#include "support/process.h"
#include "support/sim_server.h"
#include "support/ua_probe.h"

namespace tarn::bench::chaos {

using namespace tarn::test;
using Wall = std::chrono::system_clock;
using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

const char* const kStatusPrefix = "/uaferry/chaos";
const char* const kDroppedTopic = "$SYS/broker/publish/messages/dropped";

// How long the run waits for a peer to come back, and for the service to deliver values
// again after that; past these bounds the row says so and the run goes on.
constexpr double kPeerStartBound_s = 60;
constexpr double kRecoveryBound_s = 90;
// A command counts as arrived when the server holds its value within this time.
constexpr auto kCommandBudget = milliseconds(900);
// After a broker restart the service first publishes what waited in its queue (values read
// during the outage, one pass of every port at most) in one burst of a few tens of
// milliseconds; passes are counted from this long after the first value on.
constexpr auto kBacklogMargin = milliseconds(1500);

// ---------------------------------------------------------------------------------------
// The plant: two ports, their channels, and the configuration of the service

// One port of the service as the run sees it: where its values appear, which channel marks
// the start of a pass, and where its commands go.
struct PlantPort {
    std::string label;               // "batch" or "single", as in the table
    std::string prefix;              // the topic of channel X is prefix + X
    std::vector<std::string> channels;  // in reading order; channels[0] starts a pass
    std::string command_channel;     // written every second
    uint16_t ns = 0;                 // the command's node on the server
    std::string command_node;
    bool command_is_double = false;  // Double (value seq + 0.5) or Int32 (value seq)
};

struct PlantChannel {
    const char* name;
    const char* value_type;
    const char* node;
    bool read_only;
};

// The single-mode port: most value types of the simulation server's default set, two
// array elements, the changing counter first (it starts every pass).
const PlantChannel kPlantChannels[] = {
    {"counter", "UINT32", "Counter", true},     {"bool", "BOOL", "Bool", false},
    {"sbyte", "INT8", "SByte", false},          {"byte", "UINT8", "Byte", false},
    {"int16", "INT16", "Int16", false},         {"uint16", "UINT16", "UInt16", false},
    {"int32", "INT32", "Int32", false},         {"uint32", "UINT32", "UInt32", false},
    {"int64", "INT64", "Int64", false},         {"uint64", "UINT64", "UInt64", false},
    {"float", "FLOAT", "Float", false},         {"double", "DOUBLE", "Double", false},
    {"string", "STRING", "String", false},      {"text", "STRING", "Text", false},
    {"datetime", "STRING", "DateTime", true},   {"readonly", "INT32", "ReadOnly", true},
    {"int32_el2", "INT32", "Int32Array[2]", false}, {"double_el3", "DOUBLE", "DoubleArray[3]", false},
};

constexpr int kBatchSid = 2;   // the bulk namespace of the batch server
constexpr int kSingleSid = 3;  // a namespace of the default set on the single server

inline std::vector<PlantPort> make_ports(size_t bulk_channels) {
    PlantPort batch;
    batch.label = "batch";
    batch.prefix = "/devices/bulk_" + std::to_string(kBatchSid) + "/controls/";
    for (size_t k = 1; k <= bulk_channels; ++k) batch.channels.push_back("b" + std::to_string(k));
    batch.channels.push_back("setpoint");  // the default set's unchanging Double
    batch.command_channel = "setpoint";
    batch.ns = kBatchSid;
    batch.command_node = "Double";
    batch.command_is_double = true;

    PlantPort single;
    single.label = "single";
    single.prefix = "/devices/plant_" + std::to_string(kSingleSid) + "/controls/";
    for (const auto& c : kPlantChannels) single.channels.push_back(c.name);
    single.command_channel = "int32";
    single.ns = kSingleSid;
    single.command_node = "Int32";
    return {batch, single};
}

// The servers' arguments: the batch server's changing bulk variables, the single server's
// default set with its counter; both change once a second.
inline std::vector<std::string> batch_server_args(size_t bulk_channels) {
    return {"--bulk", std::to_string(bulk_channels), "--bulk-ns", std::to_string(kBatchSid), "--bulk-change",
            "--change-ms", "1000"};
}
inline std::vector<std::string> single_server_args() { return {"--change-ms", "1000"}; }

inline std::string service_config(int broker_port, int batch_port, int single_port, size_t bulk_channels,
                           const std::filesystem::path& pki_dir) {
    using nlohmann::json;
    json bulk = json::array();
    for (size_t k = 1; k <= bulk_channels; ++k)
        bulk.push_back({{"name", "b" + std::to_string(k)}, {"value_type", "DOUBLE"}, {"node_id", "Bulk." + std::to_string(k)}});
    bulk.push_back({{"name", "setpoint"}, {"value_type", "DOUBLE"}, {"node_id", "Double"}});
    json plant = json::array();
    for (const auto& c : kPlantChannels)
        plant.push_back({{"name", c.name}, {"value_type", c.value_type}, {"node_id", c.node}, {"read_only", c.read_only}});
    auto port = [](const char* name, const char* mode, int tcp_port, const char* cname, int sid, json channels) {
        return json{{"connection",
                     {{"type", "opc.ua"}, {"name", name}, {"poll_interval", 1}, {"read_mode", mode},
                      {"tcp", {{"url", "opc.tcp://127.0.0.1"}, {"port", tcp_port}}}}},
                    {"parameters", json::array({{{"cname", cname}, {"config", {{"channels", std::move(channels)}}}}})},
                    {"devices", json::array({{{"sid", sid}, {"name", std::string(cname) + " " + std::to_string(sid)},
                                              {"cname", cname}}})}};
    };
    json config{{"instance", "chaos"},
                {"status", {{"topic_prefix", kStatusPrefix}}},
                {"pki_dir", pki_dir.string()},
                {"mqtt", {{"url", "127.0.0.1"}, {"port", broker_port}}},
                {"log", {{"is_debug", false}, {"max_size", 50}, {"max_files", 3}}},
                {"ports", json::array({port("batch", "batch", batch_port, "bulk", kBatchSid, std::move(bulk)),
                                       port("single", "single", single_port, "plant", kSingleSid, std::move(plant))})}};
    return config.dump(1) + "\n";
}

// ---------------------------------------------------------------------------------------
// The value counter: every value per channel, and each port's values cut into passes
// (PassCounter, with the repeats of a channel within a pass). It also notes the first
// value of a port after a moment given by arm(), the service's last stats message and the
// broker's count of dropped messages.
//
// Thread contract: on_message runs on the subscriber's loop thread, everything else on
// the main thread; one mutex guards the state.

class ValueCounter {
public:
    using Pass = bench::Pass;

    explicit ValueCounter(const std::vector<PlantPort>& plant) {
        for (const auto& pp : plant) {
            Port p(pp.channels.size());
            p.prefix = pp.prefix;
            for (size_t i = 0; i < pp.channels.size(); ++i) p.index.emplace(pp.prefix + pp.channels[i], i);
            p.per_channel.assign(pp.channels.size(), 0);
            ports.push_back(std::move(p));
        }
    }

    void on_message(const mosquitto_message& m, Clock::time_point now) {
        const std::string topic = m.topic;
        std::lock_guard<std::mutex> lock(mutex);
        if (topic == std::string(kStatusPrefix) + "/stats") {
            last_stats.assign(static_cast<const char*>(m.payload), static_cast<size_t>(m.payloadlen));
            return;
        }
        if (topic.compare(0, std::strlen(kStatusPrefix) + 1, std::string(kStatusPrefix) + "/") == 0) {
            status[topic] = {std::string(static_cast<const char*>(m.payload), static_cast<size_t>(m.payloadlen)), now};
            return;
        }
        if (topic == kDroppedTopic) {
            dropped_now = std::strtoull(std::string(static_cast<const char*>(m.payload), static_cast<size_t>(m.payloadlen)).c_str(),
                                        nullptr, 10);
            return;
        }
        for (auto& p : ports) {
            if (topic.compare(0, p.prefix.size(), p.prefix) != 0) continue;
            const auto found = p.index.find(topic);
            if (found == p.index.end()) return;  // a command topic or another channel
            count(p, found->second, now);
            return;
        }
    }

    // Notes the first value of `port` that arrives at or after `from`.
    void arm(size_t port, Clock::time_point from) {
        std::lock_guard<std::mutex> lock(mutex);
        ports[port].armed = from;
        ports[port].first_after.reset();
    }
    std::optional<Clock::time_point> first_after(size_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        return ports[port].first_after;
    }
    size_t pass_count(size_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        return ports[port].passes.kept_passes().size();
    }
    std::vector<Pass> passes(size_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        return ports[port].passes.kept_passes();
    }
    std::vector<uint64_t> per_channel(size_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        return ports[port].per_channel;
    }
    std::string stats_json() {
        std::lock_guard<std::mutex> lock(mutex);
        return last_stats;
    }
    // The last message on a status topic below kStatusPrefix other than its own stats
    // (the members' topics in the --ha mode); empty when none came, or none at or after `since`.
    std::string status_of(const std::string& topic, Clock::time_point since = Clock::time_point::min()) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = status.find(topic);
        return found == status.end() || found->second.second < since ? std::string() : found->second.first;
    }
    // The stretches longer than kGapFloor without a value of `port`.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> gaps(size_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        return ports[port].gaps;
    }
    // The broker starts its counter at 0: keep what the old broker said before it goes.
    void broker_restarted() {
        std::lock_guard<std::mutex> lock(mutex);
        dropped_before += dropped_now;
        dropped_now = 0;
    }
    uint64_t broker_dropped() {
        std::lock_guard<std::mutex> lock(mutex);
        return dropped_before + dropped_now;
    }

private:
    struct Port {
        explicit Port(size_t channels) : passes(channels) {}
        std::string prefix;
        std::unordered_map<std::string, size_t> index;
        std::vector<uint64_t> per_channel;
        PassCounter passes;
        Clock::time_point armed = Clock::time_point::max();
        std::optional<Clock::time_point> first_after;
        std::optional<Clock::time_point> last_at;
        std::vector<std::pair<Clock::time_point, Clock::time_point>> gaps;
    };
    // Shorter stretches without a value are the passes' own rhythm, not worth keeping.
    static constexpr auto kGapFloor = milliseconds(500);

    // Caller holds the mutex.
    static void count(Port& p, size_t channel, Clock::time_point now) {
        ++p.per_channel[channel];
        if (p.last_at && now - *p.last_at > kGapFloor) p.gaps.emplace_back(*p.last_at, now);
        p.last_at = now;
        if (!p.first_after && now >= p.armed) p.first_after = now;
        p.passes.count(channel, now);
    }

    std::mutex mutex;
    std::vector<Port> ports;
    std::string last_stats;
    std::map<std::string, std::pair<std::string, Clock::time_point>> status;
    uint64_t dropped_now = 0, dropped_before = 0;
};

// ---------------------------------------------------------------------------------------
// The command sender: every second one command to a channel of each port (a new number
// each time), then reads the server back (every 20 ms, for at most kCommandBudget) until
// it holds that number. A port marked down is written to (the service keeps the command
// until its session is back) but not read back.
//
// Thread contract: start()/stop()/commands()/set_down() from the main thread; the sender
// thread owns the OPC UA probes; one mutex guards the command list.

class CommandSender {
public:
    struct Command {
        size_t port = 0;
        uint64_t seq = 0;
        Clock::time_point sent_at;
        bool sent = false;     // the broker link was up and took the message
        bool checked = false;  // sent while the port's server was up, so read back
        std::optional<Clock::time_point> arrived_at;
    };

    CommandSender(MqttLink& link, const std::vector<PlantPort>& plant, std::vector<std::string> endpoints)
        : link(link), plant(plant), endpoints(std::move(endpoints)), down(plant.size()) {
        for (auto& d : down) d = false;
    }
    ~CommandSender() { stop(); }
    CommandSender(const CommandSender&) = delete;
    CommandSender& operator=(const CommandSender&) = delete;

    void start() { thread = std::thread([this] { run(); }); }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }
    void set_down(size_t port, bool is_down) { down[port] = is_down; }
    std::vector<Command> commands() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }

private:
    void run() {
        std::vector<UaProbe> probes(plant.size());
        std::vector<Clock::time_point> next_connect(plant.size(), Clock::now());
        auto tick = Clock::now();
        for (uint64_t seq = 1; !stopping; ++seq) {
            tick += std::chrono::seconds(1);
            std::vector<size_t> pending;
            for (size_t p = 0; p < plant.size(); ++p) {
                Command c;
                c.port = p;
                c.seq = seq;
                c.sent_at = Clock::now();
                c.sent = link.publish(plant[p].prefix + plant[p].command_channel + "/on", payload(p, seq));
                c.checked = c.sent && !down[p];
                std::lock_guard<std::mutex> lock(mutex);
                if (c.checked) pending.push_back(log.size());
                log.push_back(c);
            }
            const auto check_until = Clock::now() + kCommandBudget;
            while (!pending.empty() && !stopping && Clock::now() < check_until) {
                for (auto at = pending.begin(); at != pending.end();) {
                    size_t port;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        port = log[*at].port;
                    }
                    if (!down[port] && holds(probes[port], next_connect[port], port, seq)) {
                        std::lock_guard<std::mutex> lock(mutex);
                        log[*at].arrived_at = Clock::now();
                        at = pending.erase(at);
                    } else {
                        ++at;
                    }
                }
                std::this_thread::sleep_for(milliseconds(20));
            }
            while (!stopping && Clock::now() < tick) std::this_thread::sleep_for(milliseconds(20));
        }
    }

    std::string payload(size_t port, uint64_t seq) const {
        return plant[port].command_is_double ? std::to_string(seq) + ".5" : std::to_string(seq);
    }

    // True when the server of `port` holds the value of command `seq`; reconnects the probe
    // (at most every 500 ms) after a failed read.
    bool holds(UaProbe& probe, Clock::time_point& next_connect, size_t port, uint64_t seq) {
        const PlantPort& pp = plant[port];
        if (!probe.connected()) {
            if (Clock::now() < next_connect) return false;
            next_connect = Clock::now() + milliseconds(500);
            if (!probe.connect(endpoints[port])) return false;
        }
        bool ok = false;
        if (pp.command_is_double) {
            const auto v = probe.read_scalar<double>(pp.ns, pp.command_node);
            if (!v) probe.disconnect();
            ok = v && *v == static_cast<double>(seq) + 0.5;
        } else {
            const auto v = probe.read_scalar<int32_t>(pp.ns, pp.command_node);
            if (!v) probe.disconnect();
            ok = v && *v == static_cast<int32_t>(seq);
        }
        return ok;
    }

    MqttLink& link;
    const std::vector<PlantPort>& plant;
    const std::vector<std::string> endpoints;
    std::vector<std::atomic<bool>> down;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<Command> log;
    std::thread thread;
};

// The command sender of the plant's two servers, started.
inline std::unique_ptr<CommandSender> start_commands(MqttLink& link, const std::vector<PlantPort>& plant,
                                                     const SimServer& batch, const SimServer& single) {
    auto sender = std::make_unique<CommandSender>(link, plant, std::vector<std::string>{batch.endpoint(), single.endpoint()});
    sender->start();
    return sender;
}

// ---------------------------------------------------------------------------------------
// The service's log: error and warning lines with their time, read as the file grows
// (following the rotation to uaferry.1.log once between two reads).

struct LogEvent {
    Wall::time_point at;
    bool error = false;  // error or critical; otherwise a warning
    std::string text;    // the message, digits shown as N, cut at 110 characters
};

class LogTail {
public:
    explicit LogTail(std::filesystem::path path) : path(std::move(path)) {}

    void read(std::vector<LogEvent>& out) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (ec) return;
        if (size < offset) {  // rotated: the rest of the old file first
            partial += slice(path.parent_path() / (path.stem().string() + ".1" + path.extension().string()), offset);
            offset = 0;
        }
        const std::string text = slice(path, offset);
        offset += text.size();
        partial += text;
        size_t start = 0;
        for (size_t eol = partial.find('\n'); eol != std::string::npos; eol = partial.find('\n', start)) {
            parse(partial.substr(start, eol - start), out);
            start = eol + 1;
        }
        partial.erase(0, start);
    }

private:
    static std::string slice(const std::filesystem::path& file, uint64_t from) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return {};
        in.seekg(static_cast<std::streamoff>(from));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // "[2025-01-31 12:34:56.789] [uaferry] [error] text" (spdlog's default pattern, local time).
    static void parse(const std::string& line, std::vector<LogEvent>& out) {
        static const char* const kLevels[] = {"] [error] ", "] [critical] ", "] [warning] "};
        size_t level = 0;
        size_t at = std::string::npos;
        while (level < 3 && (at = line.find(kLevels[level])) == std::string::npos) ++level;
        if (at == std::string::npos) return;
        const bool error = level < 2;
        const std::string message = line.substr(at + std::strlen(kLevels[level]));
        std::tm tm{};
        int ms = 0;
        if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &ms) != 7)
            return;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        tm.tm_isdst = -1;
        LogEvent e;
        e.at = Wall::from_time_t(std::mktime(&tm)) + milliseconds(ms);
        e.error = error;
        for (char c : message) {
            if (std::isdigit(static_cast<unsigned char>(c))) {
                if (e.text.empty() || e.text.back() != 'N') e.text += 'N';
            } else {
                e.text += c;
            }
            if (e.text.size() >= 110) break;
        }
        out.push_back(std::move(e));
    }

    std::filesystem::path path;
    uint64_t offset = 0;
    std::string partial;
};

// ---------------------------------------------------------------------------------------
// The service

class Service : public BenchService {
public:
    std::filesystem::path pki_dir() const { return dir / "pki"; }
};

// ---------------------------------------------------------------------------------------
// The restart sequence

// `member`: a member of the active/standby pair (the --ha mode).
enum class Peer { none, broker, batch_server, single_server, member };

inline const char* peer_name(Peer p) {
    switch (p) {
        case Peer::broker: return "broker";
        case Peer::batch_server: return "batch server";
        case Peer::single_server: return "single server";
        case Peer::member: return "member";
        default: return "none (warm-up)";
    }
}

struct Step {
    Peer peer = Peer::none;
    int signal = SIGKILL;
    double pause_s = 0;  // how long the peer stays down
    double up_s = 0;     // how long it stays up after the service delivers values again
};

// The peers take turns; each one's stops alternate between SIGKILL and SIGTERM; pauses and
// up times come from a Mersenne Twister, whose output the C++ standard fixes for a seed,
// turned into numbers here (not by a library distribution) so any build repeats them.
class Plan {
public:
    explicit Plan(uint32_t seed, std::vector<Peer> order = {Peer::broker, Peer::batch_server, Peer::single_server})
        : random(seed), order(std::move(order)) {}
    Step next() {
        Step s;
        s.peer = order[index++ % order.size()];
        s.signal = stops[static_cast<int>(s.peer)]++ % 2 == 0 ? SIGKILL : SIGTERM;
        s.pause_s = 0.5 + 14.5 * unit();
        s.up_s = 5.0 + 5.0 * unit();
        return s;
    }

private:
    double unit() { return static_cast<double>(random()) / 4294967296.0; }
    std::mt19937 random;
    const std::vector<Peer> order;
    size_t index = 0;
    int stops[5] = {0, 0, 0, 0, 0};
};

struct Options {
    int restarts = 20;
    uint32_t seed = 20240611;
    double minutes = 0;
    size_t channels = 2000;
    double warmup_s = 60;
    std::string trace_path;  // every window and pass as CSV lines
    std::string log_copy;    // where the service's log goes at the end
    bool ha = false;         // the failover brokers and active/standby pair mode

    // Whether stop number `i` (from 0) is still to come, `peers` stops making one round.
    bool more_stops(size_t i, size_t peers, Clock::time_point chaos_start) const {
        if (interrupted) return false;
        return minutes > 0 ? seconds_between(chaos_start, Clock::now()) < minutes * 60 : i < static_cast<size_t>(restarts) * peers;
    }
};

}  // namespace tarn::bench::chaos
