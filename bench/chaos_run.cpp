// Chaos run of the whole service: the real uaferry binary between a private mosquitto
// broker and two uaferry-sim servers, all on free loopback ports, while the peers are
// stopped and started again, one at a time, over and over.
//
// The service has two ports: "batch" reads 2,000 changing Double variables and one
// setpoint from the first server in batch mode, "single" reads the default variable set
// of the second server one variable at a time; both every second. A subscriber counts
// every value per channel and cuts each port's values into passes (from one publication
// of the port's first channel to the next); a command sender publishes a command to one
// channel of each port every second and reads the server back to see it written.
//
// After a quiet warm-up (the first minute of the service) the peers take turns: the
// broker, the batch server, the single server, again and again, each stopped by SIGKILL
// and SIGTERM alternately and kept down for a pause drawn from a seeded sequence between
// 0.5 s and 15 s, then left up for 5 to 10 s (also drawn) once the service delivers
// values again. The same seed gives the same sequence of peers, signals and pauses.
// One table row per restart, then a summary, the service's memory and CPU, the texts of
// the error lines it logged and its own counters.
//
// Threads: the main thread drives the peers and the service; the value subscriber and
// the command link each run their own MQTT loop thread; the command sender has a thread
// of its own with its two OPC UA probes. Shared state is guarded by one mutex per object.
// Ownership: every child process (broker, servers, service) belongs to an RAII object and
// is stopped by PID when it goes out of scope, also after Ctrl-C (SIGINT and SIGTERM end
// every wait of this program and let it report what it has).
#include <mosquitto.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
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
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "bench_report.h"
#include "mqtt/mosq_lib.h"
#include "mqtt/mqtt_pub.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/sim_server.h"
#include "support/ua_probe.h"

namespace tarn::bench {

using namespace tarn::test;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// The service binary run: the one built beside this program unless --service names another.
std::string service_binary = UAFERRY_BIN;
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

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return duration<double>(to - from).count();
}

// ---------------------------------------------------------------------------------------
// Interruption: SIGINT and SIGTERM end every wait; the run then reports and cleans up.

std::atomic<bool> interrupted{false};

void on_stop_signal(int) { interrupted = true; }

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Sleeps `seconds` in short slices; false when an interruption ended the pause early.
bool pause_for(double seconds) {
    const auto until = Clock::now() + duration_cast<Clock::duration>(duration<double>(seconds));
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        if (interrupted) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, milliseconds(50)));
    }
    return !interrupted;
}

// Waits (bounded, interruptible) until `done` holds; true when it does.
bool wait_until(const std::function<bool()>& done, double timeout_s, milliseconds step = milliseconds(20)) {
    const auto until = Clock::now() + duration_cast<Clock::duration>(duration<double>(timeout_s));
    while (Clock::now() < until && !interrupted) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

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

std::vector<PlantPort> make_ports(size_t bulk_channels) {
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

std::string service_config(int broker_port, int batch_port, int single_port, size_t bulk_channels,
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
// An MQTT client with a loop thread of its own that reconnects every 100 ms while the
// broker is away (the library's own loop thread waits a whole second), subscribes its
// filters again after every connection and hands each message to a handler.
//
// Thread contract: the handler runs on the loop thread; publish(), connected() and ready()
// may be called from any thread (the library runs in its threaded mode).
// Ownership: the client handle and the library use count are released by the destructor,
// after the loop thread has ended.

class MqttLink {
public:
    using Handler = std::function<void(const mosquitto_message&, Clock::time_point)>;

    MqttLink(std::vector<std::string> filters, Handler handler) : filters(std::move(filters)), handler(std::move(handler)) {
        lib.acquire();
        mosq.reset(mosquitto_new(nullptr, true, this));
        if (!mosq) return;
        mosquitto_threaded_set(mosq.get(), true);
        mosquitto_connect_callback_set(mosq.get(), &MqttLink::on_connect);
        mosquitto_disconnect_callback_set(mosq.get(), &MqttLink::on_disconnect);
        mosquitto_subscribe_callback_set(mosq.get(), &MqttLink::on_subscribe);
        mosquitto_message_callback_set(mosq.get(), &MqttLink::on_message);
    }
    ~MqttLink() {
        stopping = true;
        if (thread.joinable()) thread.join();
        if (mosq && started) mosquitto_disconnect(mosq.get());
        mosq.reset();
    }
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Connects to 127.0.0.1:port, starts the loop thread and waits (bounded) until every
    // filter is acknowledged.
    bool start(int port) {
        if (!mosq || started) return false;
        if (mosquitto_connect(mosq.get(), "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
        started = true;
        thread = std::thread([this] { run(); });
        return wait_until([this] { return ready(); }, 10);
    }

    // Publishes at QoS 0 when the broker has accepted the session; false otherwise.
    bool publish(const std::string& topic, const std::string& payload) {
        if (!up) return false;
        return mosquitto_publish(mosq.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                                 false) == MOSQ_ERR_SUCCESS;
    }
    bool connected() const { return up; }
    bool ready() const { return up && acked >= filters.size(); }

private:
    void run() {
        bool link = true;
        while (!stopping) {
            if (link) {
                if (mosquitto_loop(mosq.get(), 50, 1) != MOSQ_ERR_SUCCESS) {
                    link = false;
                    up = false;
                }
                continue;
            }
            std::this_thread::sleep_for(milliseconds(100));
            if (!stopping) link = mosquitto_reconnect(mosq.get()) == MOSQ_ERR_SUCCESS;
        }
    }

    static void on_connect(mosquitto* m, void* self, int rc) {
        auto* link = static_cast<MqttLink*>(self);
        if (rc != 0) return;
        link->acked = 0;
        link->up = true;
        for (const auto& f : link->filters) mosquitto_subscribe(m, nullptr, f.c_str(), 0);
    }
    static void on_disconnect(mosquitto*, void* self, int) { static_cast<MqttLink*>(self)->up = false; }
    static void on_subscribe(mosquitto*, void* self, int, int, const int*) { ++static_cast<MqttLink*>(self)->acked; }
    static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
        auto* link = static_cast<MqttLink*>(self);
        if (m && m->topic && link->handler) link->handler(*m, Clock::now());
    }

    MosqLib lib;
    MosqHandle mosq;
    const std::vector<std::string> filters;
    const Handler handler;
    bool started = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> up{false};
    std::atomic<size_t> acked{0};
    std::thread thread;
};

// ---------------------------------------------------------------------------------------
// The value counter: every value per channel, and per port the passes between two
// publications of the port's first channel (a pass that brings fewer values than the port
// has channels lost the difference). It also notes the first value of a port after a
// moment given by arm(), the service's last stats message and the broker's count of
// dropped messages.
//
// Thread contract: on_message runs on the subscriber's loop thread, everything else on
// the main thread; one mutex guards the state.

class ValueCounter {
public:
    struct Pass {
        Clock::time_point start, end;
        uint64_t received = 0;  // values between the two first-channel publications
        uint64_t repeats = 0;   // arrivals of a channel already seen in the pass
    };

    explicit ValueCounter(const std::vector<PlantPort>& plant) {
        for (const auto& pp : plant) {
            Port p;
            p.prefix = pp.prefix;
            for (size_t i = 0; i < pp.channels.size(); ++i) p.index.emplace(pp.prefix + pp.channels[i], i);
            p.per_channel.assign(pp.channels.size(), 0);
            p.seen_in.assign(pp.channels.size(), 0);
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
        return ports[port].passes.size();
    }
    std::vector<Pass> passes(size_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        return ports[port].passes;
    }
    std::vector<uint64_t> per_channel(size_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        return ports[port].per_channel;
    }
    std::string stats_json() {
        std::lock_guard<std::mutex> lock(mutex);
        return last_stats;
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
        std::string prefix;
        std::unordered_map<std::string, size_t> index;
        std::vector<uint64_t> per_channel;
        std::vector<uint64_t> seen_in;  // the number of the pass a channel was last seen in
        uint64_t pass_number = 0;
        bool started = false;
        Pass current;
        std::vector<Pass> passes;
        Clock::time_point armed = Clock::time_point::max();
        std::optional<Clock::time_point> first_after;
    };

    // Caller holds the mutex.
    static void count(Port& p, size_t channel, Clock::time_point now) {
        ++p.per_channel[channel];
        if (!p.first_after && now >= p.armed) p.first_after = now;
        if (channel == 0) {
            if (p.started) {
                p.current.end = now;
                p.passes.push_back(p.current);
            }
            p.started = true;
            ++p.pass_number;
            p.current = Pass{now, now, 0, 0};
        }
        if (!p.started) return;
        ++p.current.received;
        if (p.seen_in[channel] == p.pass_number) ++p.current.repeats;
        p.seen_in[channel] = p.pass_number;
    }

    std::mutex mutex;
    std::vector<Port> ports;
    std::string last_stats;
    uint64_t dropped_now = 0, dropped_before = 0;
};

// Lost values of one pass of a port with `channels` channels. A lost first channel merges
// passes: the pass counts as many passes as its values need (as in service_bench).
struct PassLoss {
    uint64_t expected = 0, lost = 0;
};
PassLoss loss_of(const ValueCounter::Pass& pass, size_t channels) {
    const uint64_t n = std::max<uint64_t>(1, (pass.received + channels - 1) / channels);
    return {n * channels, n * channels - pass.received};
}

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

class Service {
public:
    Service() = default;
    ~Service() { proc.stop(milliseconds(2000)); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    bool start(const std::string& config) {
        const auto config_path = dir.write("uaferry.json", config);
        return proc.start({service_binary, "-c", config_path.string(), "-l", log_path().string()}, dir / "stdout.log");
    }
    bool running() { return proc.running(); }
    pid_t pid() const { return proc.pid(); }
    ChildProcess& process() { return proc; }
    std::filesystem::path log_path() const { return dir / "log" / "uaferry.log"; }
    std::filesystem::path pki_dir() const { return dir / "pki"; }

private:
    TempDir dir;
    ChildProcess proc;
};

// ---------------------------------------------------------------------------------------
// The restart sequence

enum class Peer { none, broker, batch_server, single_server };

const char* peer_name(Peer p) {
    switch (p) {
        case Peer::broker: return "broker";
        case Peer::batch_server: return "batch server";
        case Peer::single_server: return "single server";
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
    explicit Plan(uint32_t seed) : random(seed) {}
    Step next() {
        static const Peer order[] = {Peer::broker, Peer::batch_server, Peer::single_server};
        Step s;
        s.peer = order[index++ % 3];
        s.signal = stops[static_cast<int>(s.peer)]++ % 2 == 0 ? SIGKILL : SIGTERM;
        s.pause_s = 0.5 + 14.5 * unit();
        s.up_s = 5.0 + 5.0 * unit();
        return s;
    }

private:
    double unit() { return static_cast<double>(random()) / 4294967296.0; }
    std::mt19937 random;
    size_t index = 0;
    int stops[4] = {0, 0, 0, 0};
};

// ---------------------------------------------------------------------------------------
// One window of the run: from the stop of a peer to the stop of the next one (the first
// window: the warm-up, from the service's first complete passes to the first stop).

struct Window {
    Step step;
    Clock::time_point start_at, end_at;
    Wall::time_point start_wall, end_wall;
    double stop_s = 0;       // signal -> the peer has ended
    double gone_s = 0;       // signal -> the peer accepts connections again
    bool back = false;
    Clock::time_point back_at;
    std::vector<std::optional<Clock::time_point>> first_value;  // per port, after the peer was back
    bool survived = true;
    bool cut_short = false;  // interrupted before the peer was back
    double rss_mib = 0;      // the service's VmRSS at the end of the window
};

// The ports a restart of `peer` cuts off.
bool affects(Peer peer, size_t port) {
    return peer == Peer::broker || (peer == Peer::batch_server && port == 0) || (peer == Peer::single_server && port == 1);
}

struct Options {
    bool help = false;
    int restarts = 20;
    uint32_t seed = 20240611;
    double minutes = 0;
    size_t channels = 2000;
    double warmup_s = 60;
    std::string trace_path;  // every window and pass as CSV lines
    std::string log_copy;    // where the service's log goes at the end
};

// What the table shows of one window.
struct Row {
    std::optional<double> recovery_s;
    uint64_t expected = 0, lost = 0, repeats = 0, passes = 0;
    uint64_t commands_sent = 0, commands_arrived = 0;
    uint64_t error_lines = 0;
};

Row evaluate(const Window& w, const std::vector<PlantPort>& plant, const std::vector<std::vector<ValueCounter::Pass>>& passes,
             const std::vector<CommandSender::Command>& commands, const std::vector<LogEvent>& events) {
    Row row;
    const bool restart = w.step.peer != Peer::none;
    // From when each port counts: an affected port from its first value after the peer was
    // back (for the broker kBacklogMargin later), any other port from the start of the window.
    // Commands count from the same moment, but after a broker restart from the first value.
    std::vector<std::optional<Clock::time_point>> from(plant.size()), commands_from(plant.size());
    for (size_t p = 0; p < plant.size(); ++p) {
        if (!restart || !affects(w.step.peer, p)) {
            from[p] = commands_from[p] = w.start_at;
            continue;
        }
        if (!w.first_value[p]) continue;  // never came back: nothing to count
        if (!row.recovery_s || seconds_between(w.back_at, *w.first_value[p]) < *row.recovery_s)
            row.recovery_s = std::max(0.0, seconds_between(w.back_at, *w.first_value[p]));
        from[p] = commands_from[p] = w.first_value[p];
        if (w.step.peer == Peer::broker) from[p] = *w.first_value[p] + kBacklogMargin;
    }
    for (size_t p = 0; p < plant.size(); ++p) {
        if (!from[p]) continue;
        for (const auto& pass : passes[p]) {
            if (pass.start < *from[p] || pass.end > w.end_at) continue;
            const PassLoss l = loss_of(pass, plant[p].channels.size());
            row.expected += l.expected;
            row.lost += l.lost;
            row.repeats += pass.repeats;
            ++row.passes;
        }
        for (const auto& c : commands) {
            if (c.port != p || !c.sent || c.sent_at < *commands_from[p]) continue;
            if (c.sent_at + kCommandBudget + milliseconds(100) > w.end_at) continue;  // cut short by the next stop
            ++row.commands_sent;
            if (c.arrived_at) ++row.commands_arrived;
        }
    }
    for (const auto& e : events)
        if (e.error && e.at >= w.start_wall && e.at < w.end_wall) ++row.error_lines;
    return row;
}

// ---------------------------------------------------------------------------------------
// The run

class ChaosRun {
public:
    explicit ChaosRun(const Options& opt) : opt(opt), plant(make_ports(opt.channels)), counter(plant) {}

    int run(int report_fd) {
        const auto begun = Clock::now();
        if (!start_all()) return 1;
        chaos();
        const auto ended = Clock::now();
        finish();
        report(report_fd, seconds_between(begun, ended));
        return (all_survived() && !aborted) ? 0 : 1;
    }

private:
    // Peers, subscriber, command link, service; then waits for two complete passes of every port.
    bool start_all() {
        batch_args = {"--bulk", std::to_string(opt.channels), "--bulk-ns", std::to_string(kBatchSid), "--bulk-change",
                      "--change-ms", "1000"};
        single_args = {"--change-ms", "1000"};
        batch.set_start_timeout(milliseconds(60000));
        single.set_start_timeout(milliseconds(60000));
        if (!broker.start() || !batch.start(batch_args) || !single.start(single_args)) {
            std::cerr << "chaos: cannot start mosquitto or " << UAFERRY_SIM_BIN << "\n";
            return false;
        }
        values = std::make_unique<MqttLink>(
            std::vector<std::string>{"/devices/#", std::string(kStatusPrefix) + "/#", kDroppedTopic},
            [this](const mosquitto_message& m, Clock::time_point at) { counter.on_message(m, at); });
        command_link = std::make_unique<MqttLink>(std::vector<std::string>{}, nullptr);
        if (!values->start(broker.port()) || !command_link->start(broker.port())) {
            std::cerr << "chaos: cannot connect to mosquitto\n";
            return false;
        }
        if (!service.start(service_config(broker.port(), batch.port(), single.port(), opt.channels, service.pki_dir()))) {
            std::cerr << "chaos: cannot start " << service_binary << "\n";
            return false;
        }
        service_started = Clock::now();
        service_started_wall = Wall::now();
        log = std::make_unique<LogTail>(service.log_path());
        std::cerr << "chaos: broker :" << broker.port() << ", batch server :" << batch.port() << " (" << opt.channels
                  << " changing variables), single server :" << single.port() << ", service pid " << service.pid()
                  << "\n";
        const bool passing = wait_until(
            [this] {
                return !service.running() || (counter.pass_count(0) >= 2 && counter.pass_count(1) >= 2);
            },
            60, milliseconds(100));
        if (!passing || !service.running()) {
            std::cerr << "chaos: the service did not complete two passes of each port within 60 s\n";
            return false;
        }
        sender = std::make_unique<CommandSender>(*command_link, plant,
                                                 std::vector<std::string>{batch.endpoint(), single.endpoint()});
        sender->start();
        return true;
    }

    void chaos() {
        // The warm-up window: quiet until the service has run for its first minute.
        Window warm;
        warm.start_at = Clock::now();
        warm.start_wall = service_started_wall;  // its error lines from the start on
        windows.push_back(warm);
        std::cerr << "chaos: warm-up until the service has run " << opt.warmup_s << " s\n";
        pause_for(opt.warmup_s - seconds_between(service_started, Clock::now()));
        proc_start = read_proc(service.pid());
        proc_start_at = Clock::now();
        machine = std::make_unique<MachineMeter>();

        Plan plan(opt.seed);
        const auto chaos_start = Clock::now();
        const size_t steps = static_cast<size_t>(opt.restarts) * 3;
        bool open = true;
        int unrecovered = 0;  // restarts in a row after which the service delivered nothing
        for (size_t i = 0; !interrupted; ++i) {
            if (opt.minutes > 0 ? seconds_between(chaos_start, Clock::now()) >= opt.minutes * 60 : i >= steps) break;
            if (!close_window()) {
                open = false;
                break;
            }
            const bool went_on = restart(plan.next());
            if (!windows.back().cut_short) std::cerr << progress_line(windows.size() - 1) << "\n";
            if (!went_on) break;
            unrecovered = recovered(windows.back()) ? 0 : unrecovered + 1;
            if (unrecovered == 3) {
                std::cerr << "chaos: three restarts in a row without values afterwards; ending the run\n";
                aborted = true;
                break;
            }
        }
        if (open) close_window();
        if (machine) machine_busy = machine->busy_share();
    }

    bool recovered(const Window& w) const {
        for (size_t p = 0; p < plant.size(); ++p)
            if (affects(w.step.peer, p) && !w.first_value[p]) return false;
        return true;
    }

    // Ends the current window now; false when the service has ended.
    bool close_window() {
        Window& w = windows.back();
        w.end_at = Clock::now();
        w.end_wall = Wall::now();
        w.survived = service.running();
        if (w.survived) {
            const ProcFigures f = read_proc(service.pid());
            w.rss_mib = f.rss_mib;
            if (f.ok) {
                last_proc = f;
                last_proc_at = Clock::now();
            }
        }
        if (log) log->read(events);
        if (!w.survived) std::cerr << "chaos: the service has ended\n";
        return w.survived;
    }

    bool stop_peer(Peer peer, int sig) {
        switch (peer) {
            case Peer::broker:
                counter.broker_restarted();
                if (sig == SIGKILL) broker.signal(SIGKILL);
                broker.stop();
                return !broker.running();
            case Peer::batch_server:
                if (sig == SIGKILL) batch.signal(SIGKILL);
                batch.stop();
                return !batch.running();
            case Peer::single_server:
                if (sig == SIGKILL) single.signal(SIGKILL);
                single.stop();
                return !single.running();
            default: return false;
        }
    }

    // Starts the peer again on its port; a port taken meanwhile by someone else is tried
    // again for up to kPeerStartBound_s.
    bool start_peer(Peer peer) {
        return wait_until(
            [&] {
                switch (peer) {
                    case Peer::broker: return broker.start(broker.port());
                    case Peer::batch_server: return batch.start(batch_args, batch.port());
                    case Peer::single_server: return single.start(single_args, single.port());
                    default: return false;
                }
            },
            kPeerStartBound_s, milliseconds(500));
    }

    bool restart(const Step& step) {
        Window w;
        w.step = step;
        w.start_at = Clock::now();
        w.start_wall = Wall::now();
        w.first_value.resize(plant.size());
        for (size_t p = 0; p < plant.size(); ++p)
            if (affects(step.peer, p) && step.peer != Peer::broker) sender->set_down(p, true);
        stop_peer(step.peer, step.signal);
        w.stop_s = seconds_between(w.start_at, Clock::now());
        windows.push_back(w);
        Window& cur = windows.back();
        if (!pause_for(step.pause_s)) {
            cur.cut_short = true;
            return false;
        }
        // No value of a port cut off can arrive before its peer is back: arm now.
        for (size_t p = 0; p < plant.size(); ++p)
            if (affects(step.peer, p)) counter.arm(p, Clock::now());
        cur.back = start_peer(step.peer);
        cur.back_at = Clock::now();
        cur.gone_s = seconds_between(cur.start_at, cur.back_at);
        for (size_t p = 0; p < plant.size(); ++p) sender->set_down(p, false);
        if (!cur.back) {
            std::cerr << "chaos: the " << peer_name(step.peer) << " did not start again; ending the run\n";
            aborted = true;
            return false;
        }
        wait_until(
            [&] {
                if (!service.running()) return true;
                for (size_t p = 0; p < plant.size(); ++p)
                    if (affects(step.peer, p) && !counter.first_after(p)) return false;
                return true;
            },
            kRecoveryBound_s, milliseconds(10));
        for (size_t p = 0; p < plant.size(); ++p)
            if (affects(step.peer, p)) cur.first_value[p] = counter.first_after(p);
        if (!service.running()) return false;
        pause_for(step.up_s);
        return !interrupted;
    }

    std::string progress_line(size_t index) {
        const Window& w = windows[index];
        std::string text = "chaos: " + std::to_string(index) + " " + peer_name(w.step.peer) + " " +
                           (w.step.signal == SIGKILL ? "SIGKILL" : "SIGTERM") + ", down " + num(w.gone_s, 1) + " s";
        for (size_t p = 0; p < plant.size(); ++p)
            if (w.first_value[p]) text += ", " + plant[p].label + " back after " +
                        num(std::max(0.0, seconds_between(w.back_at, *w.first_value[p])), 2) + " s";
            else if (affects(w.step.peer, p)) text += ", " + plant[p].label + " NOT back";
        return text;
    }

    // Stops the command sender and the service (SIGTERM, as systemd would) and notes how it ended.
    void finish() {
        if (sender) sender->stop();
        if (log) log->read(events);
        if (!service.running()) return;
        const ProcFigures f = read_proc(service.pid());
        if (f.ok) {
            last_proc = f;
            last_proc_at = Clock::now();
        }
        const auto t0 = Clock::now();
        service.process().signal(SIGTERM);
        stop_status = service.process().wait_exit(milliseconds(20000));
        stop_took_s = seconds_between(t0, Clock::now());
        if (!stop_status) service.process().stop(milliseconds(100));
    }

    bool all_survived() const {
        for (const auto& w : windows)
            if (!w.survived) return false;
        return true;
    }

    void report(int fd, double run_s) {
        std::vector<std::vector<ValueCounter::Pass>> passes;
        for (size_t p = 0; p < plant.size(); ++p) passes.push_back(counter.passes(p));
        const auto commands = sender ? sender->commands() : std::vector<CommandSender::Command>{};
        std::string out;

        Table table("Chaos run: " + std::to_string(windows.size() - 1) + " restarts, seed " + std::to_string(opt.seed) +
                        ", batch port " + std::to_string(opt.channels + 1) + " channels + single port " +
                        std::to_string(plant[1].channels.size()) + " channels, poll_interval 1",
                    {"#", "peer", "stop", "pause s", "gone s", "survived", "recovery s", "lost beyond outage",
                     "commands after recovery", "error lines"});
        std::map<Peer, std::vector<double>> recovery;
        uint64_t lost = 0, expected = 0, repeats = 0, sent = 0, arrived = 0, never_back = 0;
        for (size_t i = 0; i < windows.size(); ++i) {
            const Window& w = windows[i];
            const Row row = evaluate(w, plant, passes, commands, events);
            const bool restart = w.step.peer != Peer::none;
            if (restart && row.recovery_s) recovery[w.step.peer].push_back(*row.recovery_s);
            if (restart && !row.recovery_s && !w.cut_short) ++never_back;
            const std::string recovered = row.recovery_s ? num(*row.recovery_s, 2) : w.cut_short ? "cut short" : "never";
            lost += row.lost;
            expected += row.expected;
            repeats += row.repeats;
            sent += row.commands_sent;
            arrived += row.commands_arrived;
            table.add({std::to_string(i), peer_name(w.step.peer),
                       restart ? (w.step.signal == SIGKILL ? "SIGKILL" : "SIGTERM") : "-",
                       restart ? num(w.step.pause_s, 1) : "-", restart && !w.cut_short ? num(w.gone_s, 1) : "-",
                       w.survived ? "yes" : "NO", restart ? recovered : "-",
                       std::to_string(row.lost) + " of " + std::to_string(row.expected),
                       std::to_string(row.commands_arrived) + "/" + std::to_string(row.commands_sent),
                       std::to_string(row.error_lines)});
        }
        table.note("row 0 is the warm-up without restarts; each later row runs from the stop of its peer to the stop");
        table.note("of the next one. pause: the drawn down time; gone: from the signal until the peer accepted");
        table.note("connections again (pause plus the peer's own stop and start).");
        table.note("survived: the service process still ran at the end of the row.");
        table.note("recovery: from the peer accepting connections to the first value of the port it serves (for the");
        table.note("broker: of any port) at this program's subscriber, which itself reconnects every 100 ms; the");
        table.note("peer counts as back when this program saw its port open (looked at every 20 ms; 0 = sooner).");
        table.note("lost beyond outage: a pass is the stretch between two publications of a port's first channel and");
        table.note("should bring one value per channel (a lost first channel merges passes; the pass then counts as");
        table.note("many passes as its values need). Counted: the complete passes of the row that began after the");
        table.note("service published again for the port cut off (after a broker restart: that began 1.5 s after its");
        table.note("first value, since the values read during the outage that waited in the service's queue come");
        table.note("first, in one burst), and every complete pass of the row of a port that was not cut off; shown");
        table.note("as values missing of values expected in those passes. Values that a peer's outage kept from");
        table.note("being read or published are not counted.");
        table.note("commands after recovery: arrived/sent; one command per port and second, sent while this program's");
        table.note("broker link was up, counted from the port's first value after the peer was back (a port not cut");
        table.note("off: from the start of the row), not in the last second before the next stop; arrived: the");
        table.note("server held the command's value within " + std::to_string(kCommandBudget.count()) +
                   " ms (read back every 20 ms).");
        table.note("error lines: lines of level error or critical in the service's log with a time inside the row.");
        out += table.text();

        Table summary("Summary", {"figure", "value"});
        summary.add({"run time (start to report)", num(run_s / 60, 1) + " min"});
        summary.add({"restarts done", std::to_string(windows.size() - 1) + (interrupted ? " (interrupted)" : "") +
                                          (aborted ? " (ended early: a peer did not start again)" : "")});
        summary.add({"the service survived every restart", all_survived() ? "yes" : "NO"});
        summary.add({"restarts without recovery within " + num(kRecoveryBound_s, 0) + " s", std::to_string(never_back)});
        for (Peer peer : {Peer::broker, Peer::batch_server, Peer::single_server}) {
            const auto& v = recovery[peer];
            const Spread s = spread_of(v);
            summary.add({std::string("recovery after a ") + peer_name(peer) + " restart, median / worst s",
                         v.empty() ? "n/a" : num(s.median, 2) + " / " + num(s.max, 2) + " (" + std::to_string(v.size()) +
                                                 " restarts)"});
        }
        summary.add({"values lost beyond outages", std::to_string(lost) + " of " + std::to_string(expected)});
        summary.add({"repeated values in the counted passes", std::to_string(repeats)});
        summary.add({"commands after recovery lost", std::to_string(sent - arrived) + " of " + std::to_string(sent)});
        uint64_t not_sent = 0, unchecked = 0, checked = 0, all_arrived = 0;
        for (const auto& c : commands) {
            not_sent += c.sent ? 0 : 1;
            unchecked += c.sent && !c.checked ? 1 : 0;
            checked += c.checked ? 1 : 0;
            all_arrived += c.arrived_at ? 1 : 0;
        }
        summary.add({"all commands of the run: arrived / read back", std::to_string(all_arrived) + " / " + std::to_string(checked)});
        summary.add({"commands sent while their server was down (not read back)", std::to_string(unchecked)});
        summary.add({"commands not sent (this program's broker link was down)", std::to_string(not_sent)});
        for (size_t p = 0; p < plant.size(); ++p) {
            const auto per = counter.per_channel(p);
            const auto [lo, hi] = std::minmax_element(per.begin(), per.end());
            const auto never = std::count(per.begin(), per.end(), uint64_t{0});
            summary.add({"values per channel, " + plant[p].label + " port (min / max; channels never seen)",
                         std::to_string(*lo) + " / " + std::to_string(*hi) + "; " + std::to_string(never)});
        }
        summary.add({"messages the broker dropped (its own counter)", std::to_string(counter.broker_dropped())});
        summary.add({"orderly stop at the end (SIGTERM)",
                     stop_status ? "exit status " + std::to_string(*stop_status) + " after " + num(stop_took_s, 1) + " s"
                                 : "did not end within 20 s"});
        summary.note("values per channel cover the whole run, warm-up and outages included.");
        summary.note("broker drops: the last count each broker published ($SYS, every 10 s) before it was stopped.");
        out += summary.text();

        Table memory("The service's memory and CPU", {"figure", "value"});
        memory.add({"VmRSS after the warm-up (the first " + num(opt.warmup_s, 0) + " s), MiB",
                    proc_start.ok ? num(proc_start.rss_mib, 1) : "n/a"});
        std::vector<double> rss;
        for (size_t i = 1; i < windows.size(); ++i)
            if (windows[i].rss_mib > 0) rss.push_back(windows[i].rss_mib);
        if (!rss.empty()) {
            const auto [lo, hi] = std::minmax_element(rss.begin(), rss.end());
            memory.add({"VmRSS at the ends of the rows, min / max, MiB", num(*lo, 1) + " / " + num(*hi, 1)});
        }
        memory.add({"VmRSS at the end, MiB", last_proc.ok ? num(last_proc.rss_mib, 1) : "n/a"});
        memory.add({"peak VmHWM, MiB", last_proc.ok ? num(last_proc.hwm_mib, 1) : "n/a"});
        if (last_proc.ok) {
            const double run_wall_s = seconds_between(service_started, last_proc_at);
            memory.add({"CPU, % of one core, over the whole run", num(last_proc.cpu_s / run_wall_s * 100, 1)});
            if (proc_start.ok && seconds_between(proc_start_at, last_proc_at) > 0)
                memory.add({"CPU, % of one core, after the warm-up",
                            num((last_proc.cpu_s - proc_start.cpu_s) / seconds_between(proc_start_at, last_proc_at) * 100, 1)});
        }
        if (machine) memory.add({"machine busy after the warm-up, % of all cores", num(machine_busy * 100, 1)});
        memory.note("machine busy counts every process on the machine (broker, servers, this program, other users).");
        out += memory.text();

        out += error_texts();
        out += service_counters();
        if (::write(fd, out.data(), out.size()) < 0) std::cerr << out;
        if (!opt.trace_path.empty()) write_trace(passes);
        if (!opt.log_copy.empty()) {
            std::error_code ec;
            std::filesystem::copy_file(service.log_path(), opt.log_copy, std::filesystem::copy_options::overwrite_existing, ec);
            if (ec) std::cerr << "chaos: cannot copy the log to " << opt.log_copy << ": " << ec.message() << "\n";
        }
    }

    // window,index,peer,signal,pause_s,start_s,back_s,end_s,first_value_<port>_s...
    // pass,port,start_s,end_s,received,repeats
    void write_trace(const std::vector<std::vector<ValueCounter::Pass>>& passes) {
        std::ofstream out(opt.trace_path, std::ios::trunc);
        auto at = [this](Clock::time_point t) { return num(seconds_between(service_started, t), 3); };
        out << "window,index,peer,signal,pause_s,start_s,back_s,end_s";
        for (const auto& pp : plant) out << ",first_value_" << pp.label << "_s";
        out << "\n";
        for (size_t i = 0; i < windows.size(); ++i) {
            const Window& w = windows[i];
            const bool restart = w.step.peer != Peer::none;
            out << "window," << i << "," << peer_name(w.step.peer) << "," << (restart ? (w.step.signal == SIGKILL ? "SIGKILL" : "SIGTERM") : "")
                << "," << num(w.step.pause_s, 3) << "," << at(w.start_at) << "," << (restart ? at(w.back_at) : "") << ","
                << at(w.end_at);
            for (size_t p = 0; p < plant.size(); ++p)
                out << "," << (restart && w.first_value[p] ? at(*w.first_value[p]) : "");
            out << "\n";
        }
        out << "pass,port,start_s,end_s,received,repeats\n";
        for (size_t p = 0; p < passes.size(); ++p)
            for (const auto& pass : passes[p])
                out << "pass," << plant[p].label << "," << at(pass.start) << "," << at(pass.end) << "," << pass.received
                    << "," << pass.repeats << "\n";
        if (!out) std::cerr << "chaos: cannot write " << opt.trace_path << "\n";
    }

    // The error and warning texts of the log by kind of row.
    std::string error_texts() {
        struct Counts {
            uint64_t by_peer[4] = {0, 0, 0, 0};
            uint64_t total = 0;
            bool error = false;
        };
        std::map<std::string, Counts> texts;
        for (const auto& e : events) {
            size_t kind = 0;
            for (size_t i = windows.size(); i-- > 0;)
                if (e.at >= windows[i].start_wall) {
                    kind = static_cast<size_t>(windows[i].step.peer);
                    break;
                }
            auto& c = texts[(e.error ? "E " : "W ") + e.text];
            ++c.by_peer[kind];
            ++c.total;
            c.error = e.error;
        }
        std::vector<std::pair<std::string, Counts>> sorted(texts.begin(), texts.end());
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
        Table table("The service's error (E) and warning (W) lines by text, by the peer of the row they fell in",
                    {"text (digits shown as N)", "warm-up", "broker", "batch server", "single server"});
        for (size_t i = 0; i < sorted.size() && i < 25; ++i) {
            const auto& c = sorted[i].second;
            table.add({sorted[i].first, std::to_string(c.by_peer[0]), std::to_string(c.by_peer[1]),
                       std::to_string(c.by_peer[2]), std::to_string(c.by_peer[3])});
        }
        if (sorted.size() > 25) table.note(std::to_string(sorted.size() - 25) + " more texts not shown.");
        if (sorted.empty()) table.note("none.");
        return table.text();
    }

    // The service's own counters from its last stats message (published every 10 s).
    std::string service_counters() {
        Table table("The service's own counters (its last " + std::string(kStatusPrefix) + "/stats message)",
                    {"counter", "value"});
        const auto parsed = nlohmann::json::parse(counter.stats_json(), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            table.note("no stats message received.");
            return table.text();
        }
        for (const char* key : {"uptime_s", "values_read", "values_published", "values_dropped", "read_errors",
                                "commands_received", "commands_written", "commands_refused", "commands_failed",
                                "opc_reconnects", "mqtt_reconnects"}) {
            const auto found = parsed.find(key);
            table.add({key, found == parsed.end() ? "n/a" : found->dump()});
        }
        size_t server_restarts = 0, broker_restarts = 0;
        for (const auto& w : windows) {
            if (w.step.peer == Peer::broker) ++broker_restarts;
            if (w.step.peer == Peer::batch_server || w.step.peer == Peer::single_server) ++server_restarts;
        }
        table.note("for comparison: " + std::to_string(server_restarts) + " server restarts, " +
                   std::to_string(broker_restarts) + " broker restarts; the message may be up to 10 s old.");
        return table.text();
    }

    const Options& opt;
    const std::vector<PlantPort> plant;
    ValueCounter counter;
    Broker broker;
    SimServer batch, single;
    std::vector<std::string> batch_args, single_args;
    Service service;
    std::unique_ptr<MqttLink> values, command_link;
    std::unique_ptr<CommandSender> sender;
    std::unique_ptr<LogTail> log;
    std::unique_ptr<MachineMeter> machine;
    std::vector<Window> windows;
    std::vector<LogEvent> events;
    Clock::time_point service_started;
    Wall::time_point service_started_wall;
    ProcFigures proc_start, last_proc;
    Clock::time_point proc_start_at, last_proc_at;
    double machine_busy = 0;
    std::optional<int> stop_status;
    double stop_took_s = 0;
    bool aborted = false;
};

// ---------------------------------------------------------------------------------------

void usage(std::ostream& out) {
    out << "Usage: chaos_run [--restarts N] [--seed S] [--minutes M] [--service PATH]\n"
                 "                 [--channels N] [--warmup S] [--trace FILE] [--save-log FILE]\n"
                 "  --restarts N  restarts of each peer (broker, batch server, single server; default 20)\n"
                 "  --seed S      seed of the pause and up-time sequence (default 20240611)\n"
                 "  --minutes M   instead of a count: keep restarting peers for M minutes\n"
                 "  --service P   the uaferry binary to run (default: the one of this build)\n"
                 "  --channels N  changing variables read by the batch port (default 2000)\n"
                 "  --warmup S    quiet seconds after the service's start before the first restart (default 60)\n"
                 "  --trace F     write every row and every pass (times in s from the service's start) to F as CSV\n"
                 "  --save-log F  copy the service's log file (the newest one) to F at the end\n"
                 "The tables go to standard output, progress to standard error. Exit status 0 when the\n"
                 "service survived every restart, 1 otherwise, 2 for wrong arguments.\n";
}

bool parse(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            opt.help = true;
            return true;
        }
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--service") {
            service_binary = value;
            continue;
        }
        if (arg == "--trace") {
            opt.trace_path = value;
            continue;
        }
        if (arg == "--save-log") {
            opt.log_copy = value;
            continue;
        }
        char* end = nullptr;
        const double v = std::strtod(value, &end);
        if (end == value || *end != '\0' || v < 0) return false;
        if (arg == "--restarts" && v >= 1 && v == std::floor(v)) opt.restarts = static_cast<int>(v);
        else if (arg == "--seed" && v == std::floor(v) && v <= 4294967295.0) opt.seed = static_cast<uint32_t>(v);
        else if (arg == "--minutes" && v > 0) opt.minutes = v;
        else if (arg == "--channels" && v >= 1 && v == std::floor(v)) opt.channels = static_cast<size_t>(v);
        else if (arg == "--warmup") opt.warmup_s = v;
        else return false;
    }
    return true;
}

}  // namespace
}  // namespace tarn::bench

int main(int argc, char** argv) {
    tarn::bench::Options opt;
    if (!tarn::bench::parse(argc, argv, opt) || opt.help) {
        tarn::bench::usage(opt.help ? std::cout : std::cerr);
        return opt.help ? 0 : 2;
    }
    // The tables go to the standard output this program was given; whatever the libraries
    // print there (the OPC UA probes' connection errors during outages) goes nowhere, and
    // the fixtures' own log lines go to standard error.
    const int report_fd = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    ::close(null_fd);
    spdlog::set_default_logger(spdlog::stderr_color_mt("chaos"));
    tarn::bench::install_stop_handlers();
    int status = 1;
    {
        tarn::bench::ChaosRun run(opt);
        status = run.run(report_fd);
    }
    ::close(report_fd);
    return status;
}
