// Benchmark of the whole service: the real uaferry binary between a private mosquitto
// broker and the OPC UA simulation server, all on free loopback ports, measured from the
// outside (an MQTT subscriber, an OPC UA probe and /proc of the service process).
//
// Figures (pick with --figure, repeatable; default all):
//   1  polling throughput at poll_interval 0 against a plain synchronous client reading
//      the same nodes one request at a time, in the same run;
//   2  latency from a value change at the server to the message at a subscriber;
//   3  latency from a command message to the value being readable at the server;
//   4  footprint of 10 ports x 1,000 channels at poll_interval 1 (memory, CPU per value,
//      values lost);
//   5  growth of pass duration and memory with the number of channels.
// Every figure is measured --runs times (default 3), each run with a fresh service
// process; tables show the median and the spread (min-max) over the runs.
//
// Threads: the main thread drives everything; the counting subscriber has the MQTT
// library's network thread. Ownership: every child process (broker, simulation server,
// service) belongs to an RAII object and is stopped by PID when it goes out of scope.
#include <mosquitto.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "bench_report.h"
#include "bench_run.h"
#include "pass_counter.h"
#include "mqtt/mosq_lib.h"
#include "mqtt/mqtt_pub.h"
#include "support/broker.h"
#include "support/mqtt_probe.h"
#include "support/process.h"
#include "support/sim_server.h"
#include "support/ua_probe.h"

namespace tarn::bench {

using namespace tarn::test;
using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

constexpr int kFirstSid = 2;  // the first bulk namespace of the simulation server
const char* const kDevicePrefix = "/devices/bulk_";

void sleep_seconds(double s) { std::this_thread::sleep_for(duration<double>(s)); }

// ---------------------------------------------------------------------------------------
// Names shared by the configuration and the subscriber

std::string channel_name(size_t k) { return "b" + std::to_string(k); }
std::string node_name(size_t k) { return "Bulk." + std::to_string(k); }
std::string value_topic(int sid, size_t k) {
    return kDevicePrefix + std::to_string(sid) + "/controls/" + channel_name(k);
}
// The value text the service publishes for a Double.
std::string double_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// ---------------------------------------------------------------------------------------
// Lean counting subscriber: counts every value message and cuts each port's values into
// passes (PassCounter). It can also watch for one topic and payload and note the arrival.
//
// Thread contract: on_message runs on the library's network thread; everything else on
// the caller's thread; shared state is guarded by one mutex.
// Ownership: the client handle and the library use count are released by the destructor.

class CountingSubscriber {
public:
    struct Totals {
        uint64_t messages = 0;  // every value message received
        uint64_t passes = 0;    // complete passes seen (all ports)
        uint64_t lost = 0;      // messages missing from those passes
    };

    // One port per device sid, from kFirstSid on, each with `channels` channels.
    CountingSubscriber(int ports, size_t channels) {
        for (int p = 0; p < ports; ++p) per_port.push_back({value_topic(kFirstSid + p, 1), PassCounter(channels, kMaxPassStarts)});
        lib.acquire();
        mosq.reset(mosquitto_new(nullptr, true, this));
        if (!mosq) return;
        mosquitto_connect_callback_set(mosq.get(), &CountingSubscriber::on_connect);
        mosquitto_subscribe_callback_set(mosq.get(), &CountingSubscriber::on_subscribe);
        mosquitto_message_callback_set(mosq.get(), &CountingSubscriber::on_message);
    }
    ~CountingSubscriber() {
        if (mosq && looping) {
            mosquitto_disconnect(mosq.get());
            mosquitto_loop_stop(mosq.get(), false);
        }
        mosq.reset();
    }
    CountingSubscriber(const CountingSubscriber&) = delete;
    CountingSubscriber& operator=(const CountingSubscriber&) = delete;

    // Connects to 127.0.0.1:port and subscribes to every value topic at QoS 0.
    bool start(int port) {
        if (!mosq || mosquitto_connect(mosq.get(), "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
        if (mosquitto_loop_start(mosq.get()) != MOSQ_ERR_SUCCESS) return false;
        looping = true;
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [this] { return subscribed; });
    }

    Totals totals() {
        std::lock_guard<std::mutex> lock(mutex);
        Totals t;
        t.messages = messages;
        for (const auto& p : per_port) {
            t.passes += p.passes.passes();
            t.lost += p.passes.lost();
        }
        return t;
    }

    // Passes completed by the slowest port so far.
    uint64_t min_passes() {
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t least = UINT64_MAX;
        for (const auto& p : per_port) least = std::min(least, p.passes.passes());
        return least;
    }

    // Durations of the passes of one port that started and ended within [from, to].
    std::vector<double> pass_durations(size_t port, Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> lock(mutex);
        return per_port[port].passes.durations(from, to);
    }

    // Watches for `payload` on `topic`; wait_watched() then reports when it came.
    void watch(const std::string& topic, const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        watched_topic = topic;
        watched_payload = payload;
        watched_at.reset();
    }
    std::optional<Clock::time_point> wait_watched(milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, timeout, [this] { return watched_at.has_value(); });
        return watched_at;
    }

private:
    struct Port {
        std::string first_topic;
        PassCounter passes;
    };
    // Bounds the pass history (about a day of passes at poll_interval 1).
    static constexpr size_t kMaxPassStarts = 100000;

    // Subscribes again after every (re)connection.
    static void on_connect(mosquitto* m, void*, int rc) {
        if (rc == 0) mosquitto_subscribe(m, nullptr, "/devices/#", 0);
    }
    static void on_subscribe(mosquitto*, void* self, int, int, const int*) {
        auto* s = static_cast<CountingSubscriber*>(self);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->subscribed = true;
        }
        s->changed.notify_all();
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
        auto* s = static_cast<CountingSubscriber*>(self);
        const auto now = Clock::now();
        const char* topic = m->topic;
        if (!topic || std::strncmp(topic, kDevicePrefix, std::strlen(kDevicePrefix)) != 0) return;
        const long sid = std::strtol(topic + std::strlen(kDevicePrefix), nullptr, 10);
        bool notify = false;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            ++s->messages;
            const long index = sid - kFirstSid;
            if (index >= 0 && static_cast<size_t>(index) < s->per_port.size()) {
                auto& p = s->per_port[static_cast<size_t>(index)];
                p.passes.count(p.first_topic == topic ? 0 : PassCounter::kOther, now);
            }
            if (!s->watched_at && s->watched_topic == topic &&
                s->watched_payload.compare(0, std::string::npos, static_cast<const char*>(m->payload),
                                           static_cast<size_t>(m->payloadlen)) == 0) {
                s->watched_at = now;
                notify = true;
            }
        }
        if (notify) s->changed.notify_all();
    }

    MosqLib lib;
    MosqHandle mosq;
    bool looping = false;

    std::mutex mutex;
    std::condition_variable changed;
    bool subscribed = false;
    uint64_t messages = 0;
    std::vector<Port> per_port;
    std::string watched_topic, watched_payload;
    std::optional<Clock::time_point> watched_at;
};

// ---------------------------------------------------------------------------------------
// The peers and the service

// Starts the simulation server with `channels` Double variables in each of the namespaces
// kFirstSid .. kFirstSid + namespaces - 1.
bool start_sim(SimServer& sim, size_t channels, int namespaces) {
    std::string ns_list;
    for (int i = 0; i < namespaces; ++i) ns_list += (i ? "," : "") + std::to_string(kFirstSid + i);
    sim.set_start_timeout(std::chrono::seconds(60));
    return sim.start({"--bulk", std::to_string(channels), "--bulk-ns", ns_list});
}

// A configuration with `ports` ports on the simulation server; port p has one device of
// class bulk with sid kFirstSid + p and the channels b1..bN on Bulk.1..Bulk.N.
std::string service_config(int broker_port, int sim_port, int ports, size_t channels, int poll_interval) {
    std::string channel_list;
    channel_list.reserve(channels * 72);
    for (size_t k = 1; k <= channels; ++k) {
        if (k > 1) channel_list += ",\n";
        channel_list += R"({"name": ")" + channel_name(k) + R"(", "value_type": "DOUBLE", "node_id": ")" +
                        node_name(k) + R"("})";
    }
    std::string port_list;
    for (int p = 0; p < ports; ++p) {
        const std::string sid = std::to_string(kFirstSid + p);
        if (p) port_list += ",\n";
        port_list += R"({"connection": {"type": "opc.ua", "name": "sim)" + sid + R"(", "poll_interval": )" +
                     std::to_string(poll_interval) + R"(, "tcp": {"url": "opc.tcp://127.0.0.1", "port": )" +
                     std::to_string(sim_port) + R"(}},
  "parameters": [{"cname": "bulk", "config": {"channels": [
)" + channel_list + R"(]}}],
  "devices": [{"sid": )" + sid + R"(, "name": "bulk )" + sid + R"(", "cname": "bulk"}]})";
    }
    return R"({"mqtt": {"url": "127.0.0.1", "port": )" + std::to_string(broker_port) + R"(},
 "log": {"is_debug": false, "max_size": 5, "max_files": 2},
 "ports": [
)" + port_list + "]}\n";
}

// The service, killed by PID soon after SIGTERM when the object goes (its orderly stop
// takes tens of seconds and measures nothing).
class Service : public BenchService {
public:
    Service() : BenchService(std::chrono::milliseconds(500)) {}
};

// Waits (bounded) until every port has completed `passes` full passes.
bool wait_passes(CountingSubscriber& sub, Service& service, uint64_t passes, double timeout_s) {
    const auto until = Clock::now() + duration<double>(timeout_s);
    while (Clock::now() < until) {
        if (sub.min_passes() >= passes) return true;
        if (!service.running()) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// One measured run of the service under load

struct LoadRun {
    bool ok = false;
    double window_s = 0;
    double rate = 0;           // values received per second
    uint64_t passes = 0;       // complete passes counted in the window
    uint64_t lost = 0;         // values missing from those passes
    double lost_share = 0;     // lost / (passes x N)
    double pass_s = 0;         // median time between two publications of the first channel
    double cpu_us_per_value = 0;
    double waits_per_value = 0;        // voluntary context switches, all service threads
    double preemptions_per_value = 0;  // involuntary ones
    double cpu_share = 0;      // CPU seconds per second of the service
    double sim_cpu_share = 0;  // the same for the simulation server
    double machine_busy = 0;   // busy share of all cores
    double rss_start_mib = 0, rss_end_mib = 0, hwm_mib = 0;
    std::vector<double> rss_samples_mib;  // VmRSS about every rss_every_s over the window
};

struct LoadSpec {
    int ports = 1;
    size_t channels = 1000;
    int poll_interval = 0;
    double window_s = 8;      // shortest window
    int window_passes = 3;    // the window covers at least this many passes
    double max_window_s = 60;
    double rss_every_s = 10;
};

LoadRun run_load(const Broker& broker, SimServer& sim, const LoadSpec& spec) {
    LoadRun r;
    CountingSubscriber sub(spec.ports, spec.channels);
    if (!sub.start(broker.port())) {
        std::cerr << "subscriber cannot connect\n";
        return r;
    }
    Service service;
    if (!service.start(service_config(broker.port(), sim.port(), spec.ports, spec.channels, spec.poll_interval))) {
        std::cerr << "cannot start " << service_binary << "\n";
        return r;
    }
    // Start-up: the service waits 2 s before it reads the file; then one pass to warm up
    // and one to time a pass.
    const double pass_guess = spec.poll_interval + static_cast<double>(spec.channels) / 2000.0;
    if (!wait_passes(sub, service, 2, 30 + 3 * pass_guess)) {
        std::cerr << "service did not complete two passes; log:\n" << service.log() << "\n";
        return r;
    }
    const auto warm = sub.pass_durations(0, Clock::time_point{}, Clock::now());
    const double pass_now = warm.empty() ? pass_guess : warm.back();
    const double window = std::min(spec.max_window_s, std::max(spec.window_s, spec.window_passes * pass_now));

    const auto t0 = Clock::now();
    const auto before = sub.totals();
    const auto proc0 = read_proc(service.pid());
    const auto sim0 = read_proc(sim.pid());
    const MachineMeter machine;
    r.rss_samples_mib.push_back(proc0.rss_mib);
    for (auto next = t0;;) {
        next += duration_cast<Clock::duration>(duration<double>(spec.rss_every_s));
        const auto end = t0 + duration_cast<Clock::duration>(duration<double>(window));
        std::this_thread::sleep_until(std::min(next, end));
        if (Clock::now() >= end) break;
        r.rss_samples_mib.push_back(read_proc(service.pid()).rss_mib);
    }
    r.machine_busy = machine.busy_share();
    const auto t1 = Clock::now();
    const auto after = sub.totals();
    const auto proc1 = read_proc(service.pid());
    const auto sim1 = read_proc(sim.pid());
    if (!service.running() || !proc1.ok) {
        std::cerr << "service ended during the window; log:\n" << service.log() << "\n";
        return r;
    }

    r.window_s = seconds_between(t0, t1);
    const uint64_t received = after.messages - before.messages;
    r.rate = static_cast<double>(received) / r.window_s;
    r.passes = after.passes - before.passes;
    r.lost = after.lost - before.lost;
    r.lost_share = r.passes ? static_cast<double>(r.lost) / static_cast<double>(r.passes * spec.channels) : 0;
    std::vector<double> passes;
    for (size_t p = 0; p < static_cast<size_t>(spec.ports); ++p) {
        auto d = sub.pass_durations(p, t0, t1);
        passes.insert(passes.end(), d.begin(), d.end());
    }
    r.pass_s = spread_of(passes).median;
    const double cpu = proc1.cpu_s - proc0.cpu_s;
    r.cpu_us_per_value = received ? cpu * 1e6 / static_cast<double>(received) : 0;
    r.cpu_share = cpu / r.window_s;
    if (received) {
        r.waits_per_value = (proc1.waits - proc0.waits) / static_cast<double>(received);
        r.preemptions_per_value = (proc1.preemptions - proc0.preemptions) / static_cast<double>(received);
    }
    r.sim_cpu_share = (sim1.cpu_s - sim0.cpu_s) / r.window_s;
    r.rss_start_mib = proc0.rss_mib;
    r.rss_end_mib = proc1.rss_mib;
    r.rss_samples_mib.push_back(proc1.rss_mib);
    r.hwm_mib = proc1.hwm_mib;
    r.ok = true;
    return r;
}

// ---------------------------------------------------------------------------------------
// The limit: a plain client reading the same nodes, one synchronous read at a time

struct LimitRun {
    bool ok = false;
    double rate = 0;     // values read per second
    double pass_s = 0;   // N / rate
    double sim_cpu_share = 0;
    double machine_busy = 0;
    double preemptions_per_value = 0;  // of the reading thread
};

// Puts the calling thread and every thread of another process on one core for its
// lifetime, then gives them back the cores they had. A synchronous request/response pair
// on one core hands over without waking an idle core, which on a virtual machine costs
// tens of microseconds per hand-over.
class SharedCore {
public:
    explicit SharedCore(pid_t other) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        pin(0, one);
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(other) + "/task", ec))
            pin(static_cast<pid_t>(std::atoi(task.path().filename().c_str())), one);
    }
    ~SharedCore() {
        for (const auto& [tid, mask] : saved) sched_setaffinity(tid, sizeof mask, &mask);
    }
    SharedCore(const SharedCore&) = delete;
    SharedCore& operator=(const SharedCore&) = delete;

private:
    void pin(pid_t tid, const cpu_set_t& one) {
        cpu_set_t mask;
        if (sched_getaffinity(tid, sizeof mask, &mask) != 0) return;
        if (sched_setaffinity(tid, sizeof one, &one) == 0) saved.emplace_back(tid, mask);
    }
    std::vector<std::pair<pid_t, cpu_set_t>> saved;
};

// With `one_core`, client and server share one core (see SharedCore).
LimitRun run_limit(SimServer& sim, size_t channels, double window_s, bool one_core = false) {
    LimitRun r;
    std::optional<SharedCore> pinned;
    if (one_core) pinned.emplace(sim.pid());
    UaProbe client;
    if (!client.connect(sim.endpoint())) return r;
    std::vector<std::string> names;
    names.reserve(channels);
    for (size_t k = 1; k <= channels; ++k) names.push_back(node_name(k));
    std::vector<UA_NodeId> nodes;  // borrow the texts of `names`
    nodes.reserve(channels);
    for (auto& n : names) nodes.push_back(UA_NODEID_STRING(kFirstSid, n.data()));

    auto read_for = [&](double seconds, uint64_t& good) {
        const auto until = Clock::now() + duration<double>(seconds);
        for (size_t i = 0; Clock::now() < until; i = (i + 1) % nodes.size()) {
            UaValue value;
            if (client.read(nodes[i], value) == UA_STATUSCODE_GOOD) ++good;
        }
    };
    uint64_t good = 0;
    read_for(0.5, good);  // warm-up
    good = 0;
    const auto sim0 = read_proc(sim.pid());
    const MachineMeter machine;
    const Switches own0 = own_switches();
    const auto t0 = Clock::now();
    read_for(window_s, good);
    const double elapsed = seconds_between(t0, Clock::now());
    r.machine_busy = machine.busy_share();
    if (good) r.preemptions_per_value = (own_switches().preemptions - own0.preemptions) / static_cast<double>(good);
    const auto sim1 = read_proc(sim.pid());
    r.rate = static_cast<double>(good) / elapsed;
    r.pass_s = r.rate > 0 ? static_cast<double>(channels) / r.rate : 0;
    r.sim_cpu_share = (sim1.cpu_s - sim0.cpu_s) / elapsed;
    r.ok = good > 0;
    return r;
}

// ---------------------------------------------------------------------------------------
// Figures

struct Options : FigureOptions {
    Options() { window_s = 8; }
    int samples = 40;
    double footprint_s = 60;
};

// The broker, the simulation server and a watch on the broker's own count of messages it
// dropped (QoS 0 messages to a subscriber that has 1000 packets waiting are dropped by
// mosquitto), which tells losses on the subscriber's side from losses in the service.
struct Peers {
    Broker broker;
    SimServer sim;
    MqttProbe sys;

    bool start(size_t channels, int namespaces) {
        if (!broker.start() || !sys.connect(broker.port()) || !sys.subscribe(kDroppedTopic)) {
            std::cerr << "cannot start mosquitto\n";
            return false;
        }
        if (!start_sim(sim, channels, namespaces)) {
            std::cerr << "cannot start " << UAFERRY_SIM_BIN << "\n";
            return false;
        }
        return true;
    }

    // The broker's count of dropped messages; with `settle`, first waits for the broker to
    // publish its counters once more (every 10 s by default).
    uint64_t broker_dropped(bool settle) {
        if (settle) std::this_thread::sleep_for(std::chrono::seconds(11));
        const auto all = sys.messages();
        return all.empty() ? 0 : std::strtoull(all.back().payload.c_str(), nullptr, 10);
    }

private:
    static constexpr const char* kDroppedTopic = "$SYS/broker/publish/messages/dropped";
};

std::string broker_drop_note(uint64_t dropped) {
    return "broker dropped " + std::to_string(dropped) +
           " messages meanwhile (its own counter; 0 = every loss happened before the broker).";
}

// One run of figures 1 and 5: the plain client right before and right after the service,
// so that the limit sees the same machine load as the service in between.
struct PairedRun {
    LimitRun before, after;
    LimitRun one_core;  // client and server on one core, right before the service
    LoadRun service;
    bool ok = false;  // every part worked
    double limit_rate() const { return (before.rate + after.rate) / 2; }
    double limit_pass_s() const { return (before.pass_s + after.pass_s) / 2; }
    double limit_sim_cpu() const { return (before.sim_cpu_share + after.sim_cpu_share) / 2; }
    double ratio() const { return service.rate / limit_rate(); }
    double one_core_ratio() const { return service.rate / one_core.rate; }
};

// Paired runs of one port at poll_interval 0 by channel count, shared by figures 1 and 5.
using PairedRuns = std::map<size_t, std::vector<PairedRun>>;

std::vector<PairedRun>& paired_runs(const Options& opt, Peers& peers, PairedRuns& cache, size_t channels,
                                    const char* figure) {
    auto& runs = cache[channels];
    while (static_cast<int>(runs.size()) < opt.runs) {
        PairedRun r;
        // At least two passes of the plain client per window.
        const double limit_window = std::max(opt.window_s / 2, static_cast<double>(channels) / 10000.0);
        r.before = run_limit(peers.sim, channels, limit_window);
        r.one_core = run_limit(peers.sim, channels, limit_window, true);
        LoadSpec spec;
        spec.channels = channels;
        spec.window_s = opt.window_s;
        r.service = run_load(peers.broker, peers.sim, spec);
        r.after = run_limit(peers.sim, channels, limit_window);
        std::cerr << figure << ": N=" << channels << " run " << runs.size() + 1 << ": limit "
                  << num(r.before.rate, 0) << "/" << num(r.after.rate, 0) << " values/s (one core "
                  << num(r.one_core.rate, 0) << "), service "
                  << num(r.service.rate, 0) << " values/s, lost " << r.service.lost << "\n";
        r.ok = r.before.ok && r.after.ok && r.one_core.ok && r.service.ok;
        runs.push_back(r);
    }
    return runs;
}

void figure_throughput(const Options& opt, Peers& peers, PairedRuns& cache) {
    const std::string runs_text = "(median (min-max) of " + std::to_string(opt.runs) + " runs)";
    Table table("Figure 1: polling throughput, one port, poll_interval 0 " + runs_text,
                {"channels", "limit values/s", "one-core limit values/s", "service values/s", "service/limit",
                 "service/one-core limit", "values lost", "lost share %"});
    Table cpu("Figure 1b: where the time goes, same runs " + runs_text,
              {"channels", "machine busy % (limit / service)", "server CPU % (limit / service)", "service CPU %",
               "service CPU us per value", "waits per value", "preemptions per value (limit / service)"});
    const uint64_t dropped_before = peers.broker_dropped(false);
    for (size_t n : {size_t(1000), size_t(10000)}) {
        const auto& runs = paired_runs(opt, peers, cache, n, "figure 1");
        auto shown = [&](auto get, int precision) { return show(field_of(runs, get), precision); };
        auto both = [&](auto limit, auto service) {
            return num(spread_of(field_of(runs, limit)).median, 0) + " / " +
                   num(spread_of(field_of(runs, service)).median, 0);
        };
        const std::string channels = std::to_string(n);
        table.add({channels, shown([](const PairedRun& r) { return r.limit_rate(); }, 0),
                   shown([](const PairedRun& r) { return r.one_core.rate; }, 0),
                   shown([](const PairedRun& r) { return r.service.rate; }, 0),
                   shown([](const PairedRun& r) { return r.ratio(); }, 3),
                   shown([](const PairedRun& r) { return r.one_core_ratio(); }, 3),
                   shown([](const PairedRun& r) { return double(r.service.lost); }, 0),
                   shown([](const PairedRun& r) { return r.service.lost_share * 100; }, 3)});
        cpu.add({channels,
                 both([](const PairedRun& r) { return (r.before.machine_busy + r.after.machine_busy) * 50; },
                      [](const PairedRun& r) { return r.service.machine_busy * 100; }),
                 both([](const PairedRun& r) { return r.limit_sim_cpu() * 100; },
                      [](const PairedRun& r) { return r.service.sim_cpu_share * 100; }),
                 shown([](const PairedRun& r) { return r.service.cpu_share * 100; }, 0),
                 shown([](const PairedRun& r) { return r.service.cpu_us_per_value; }, 1),
                 shown([](const PairedRun& r) { return r.service.waits_per_value; }, 2),
                 num(spread_of(field_of(runs, [](const PairedRun& r) {
                         return (r.before.preemptions_per_value + r.after.preemptions_per_value) / 2;
                     })).median, 3) + " / " +
                     num(spread_of(field_of(runs, [](const PairedRun& r) {
                             return r.service.preemptions_per_value;
                         })).median, 3)});
    }
    table.note("limit: one plain open62541 client, one synchronous readValueAttribute per node, same nodes,");
    table.note("measured right before and right after the service in every run (mean of the two);");
    table.note("one-core limit: the same client with itself and the server pinned to one core, so no hand-over");
    table.note("waits for an idle core to wake up; the ceiling of synchronous reads on this machine.");
    table.note("ratios are taken per run, then the median.");
    table.note("lost: values missing from complete passes (counted between publications of the first channel);");
    table.note(broker_drop_note(peers.broker_dropped(true) - dropped_before));
    table.print();
    cpu.note("machine busy: all cores, all processes (broker, subscriber and other users included);");
    cpu.note("CPU % is of one core; the service has three busy threads (port worker, publisher, MQTT network).");
    cpu.note("waits: voluntary context switches of all service threads; preemptions: involuntary ones (for the");
    cpu.note("limit, those of its one reading thread).");
    cpu.print();
}

// Samples of one latency figure, in milliseconds, per run.
using LatencyRuns = std::vector<std::vector<double>>;

void print_latency(const std::string& title, const LatencyRuns& runs, int samples, const std::string& note) {
    Table table(title, {"run", "samples", "p50 ms", "p99 ms", "max ms"});
    std::vector<double> p50s, p99s, all;
    for (size_t r = 0; r < runs.size(); ++r) {
        const auto& v = runs[r];
        if (v.empty()) {
            table.add({std::to_string(r + 1), "0", "n/a", "n/a", "n/a"});
            continue;
        }
        p50s.push_back(percentile(v, 50));
        p99s.push_back(percentile(v, 99));
        all.insert(all.end(), v.begin(), v.end());
        table.add({std::to_string(r + 1), std::to_string(v.size()) + "/" + std::to_string(samples),
                   num(p50s.back(), 1), num(p99s.back(), 1), num(percentile(v, 100), 1)});
    }
    table.add({"median (min-max)", "", show(p50s, 1), show(p99s, 1), ""});
    table.add({"all runs pooled", std::to_string(all.size()), num(percentile(all, 50), 1), num(percentile(all, 99), 1),
               num(percentile(all, 100), 1)});
    table.note(note);
    table.print();
}

constexpr size_t kLatencyChannels = 1000;

void figure_value_latency(const Options& opt, Peers& peers) {
    LatencyRuns runs;
    std::mt19937 random(20240305);
    const size_t watched = kLatencyChannels;  // read last in each pass
    const std::string topic = value_topic(kFirstSid, watched);
    for (int run = 0; run < opt.runs; ++run) {
        runs.emplace_back();
        CountingSubscriber sub(1, kLatencyChannels);
        UaProbe probe;
        Service service;
        if (!sub.start(peers.broker.port()) || !probe.connect(peers.sim.endpoint()) ||
            !service.start(service_config(peers.broker.port(), peers.sim.port(), 1, kLatencyChannels, 1)) ||
            !wait_passes(sub, service, 2, 30)) {
            std::cerr << "figure 2: run " << run + 1 << " could not start\n";
            continue;
        }
        // Each sample starts when the last channel has just been published, so a pause drawn
        // uniformly from one cycle (1 s plus the pass) puts the change at a uniformly random
        // moment of the cycle.
        const Spread cycle = spread_of(sub.pass_durations(0, Clock::time_point{}, Clock::now()));
        std::uniform_real_distribution<double> phase(0.0, cycle.valid ? cycle.median : 1.0);
        for (int i = 0; i < opt.samples; ++i) {
            sleep_seconds(phase(random));
            const double value = 1e6 * (run + 1) + i + 0.25;
            sub.watch(topic, double_text(value));
            const auto changed_at = Clock::now();
            if (probe.write_scalar<double>(kFirstSid, node_name(watched), value) != UA_STATUSCODE_GOOD) {
                std::cerr << "figure 2: write failed\n";
                break;
            }
            auto seen = sub.wait_watched(milliseconds(5000));
            if (!seen) {
                std::cerr << "figure 2: value " << value << " never arrived\n";
                continue;
            }
            runs.back().push_back(duration<double, std::milli>(*seen - changed_at).count());
        }
        std::cerr << "figure 2: run " << run + 1 << " done\n";
    }
    print_latency("Figure 2: value latency, change at the server -> message at a subscriber (poll_interval 1, " +
                      std::to_string(kLatencyChannels) + " channels, the changed one read last)",
                  runs, opt.samples,
                  "change moments uniformly random over the poll cycle; time taken before the write request.");
}

// Figure 3, and with `answered` the same commands on a json port asking for an answer
// ("reply_to"): then also how long after the value became readable the answer arrived.
void figure_command_latency(const Options& opt, Peers& peers, bool answered) {
    LatencyRuns runs, answer_runs, gap_runs;
    std::mt19937 random(19991231);
    const size_t channels = 100;
    const std::string command = value_topic(kFirstSid, 1) + "/on";
    const char* figure = answered ? "figure 3 (answered)" : "figure 3";
    for (int run = 0; run < opt.runs; ++run) {
        runs.emplace_back();
        answer_runs.emplace_back();
        gap_runs.emplace_back();
        CountingSubscriber sub(1, channels);
        MqttProbe publisher, answers;
        UaProbe probe;
        Service service;
        std::string config = service_config(peers.broker.port(), peers.sim.port(), 1, channels, 60);
        if (answered) config.insert(1, R"( "payload": "json",)");
        if (!sub.start(peers.broker.port()) || !publisher.connect(peers.broker.port()) ||
            !answers.connect(peers.broker.port()) || !answers.subscribe("bench/answers/#") ||
            !probe.connect(peers.sim.endpoint()) || !service.start(config)) {
            std::cerr << figure << ": run " << run + 1 << " could not start\n";
            continue;
        }
        auto payload = [&](double value, const std::string& reply) {
            if (!answered) return num(value, 1);
            return R"({"value": )" + num(value, 1) + R"(, "reply_to": ")" + reply + R"(", "correlation": 1})";
        };
        // The first pass is over once every channel has been published once; then the
        // command subscriber is known to be up once a first command lands.
        auto lands = [&](double value, milliseconds timeout, milliseconds step) {
            return eventually(
                [&] {
                    auto v = probe.read_scalar<double>(kFirstSid, node_name(1));
                    return v && *v == value;
                },
                timeout, step);
        };
        bool ready = eventually([&] { return sub.totals().messages >= channels; }, milliseconds(30000), milliseconds(50));
        const double ready_value = -1.0 - run;
        ready = ready && eventually(
                             [&] {
                                 publisher.publish(command, payload(ready_value, "bench/answers/ready"));
                                 return lands(ready_value, milliseconds(1000), milliseconds(20));
                             },
                             milliseconds(20000), milliseconds(10));
        if (!ready) {
            std::cerr << figure << ": run " << run + 1 << ": service not ready; log:\n" << service.log() << "\n";
            continue;
        }
        std::uniform_real_distribution<double> gap(0.0, 0.3);
        for (int i = 0; i < opt.samples; ++i) {
            sleep_seconds(gap(random));
            const double value = 2e6 * (run + 1) + i + 0.5;
            const std::string reply = "bench/answers/" + std::to_string(run) + "/" + std::to_string(i);
            const auto sent_at = Clock::now();
            publisher.publish(command, payload(value, reply));
            if (!lands(value, milliseconds(5000), milliseconds(2))) {
                std::cerr << figure << ": command " << value << " never landed\n";
                continue;
            }
            const auto landed_at = Clock::now();
            runs.back().push_back(duration<double, std::milli>(landed_at - sent_at).count());
            if (!answered) continue;
            const auto answer = answers.wait_for_topic(reply, milliseconds(5000));
            if (!answer) {
                std::cerr << figure << ": command " << value << " never answered\n";
                continue;
            }
            answer_runs.back().push_back(duration<double, std::milli>(answer->at - sent_at).count());
            gap_runs.back().push_back(duration<double, std::milli>(answer->at - landed_at).count());
        }
        std::cerr << figure << ": run " << run + 1 << " done\n";
    }
    const std::string setting = "(poll_interval 60, " + std::to_string(channels) + " channels" +
                                (answered ? ", json commands with reply_to)" : ")");
    print_latency("Figure 3: command latency, command published -> new value readable at the server " + setting, runs,
                  opt.samples, "the server is read every 2 ms; the times include that resolution.");
    if (!answered) return;
    print_latency("Figure 3: answer latency, command published -> its answer at a subscriber " + setting, answer_runs,
                  opt.samples, "QoS 1 answers on bench/answers/RUN/SAMPLE.");
    print_latency("Figure 3: answer after the value became readable at the server " + setting, gap_runs, opt.samples,
                  "negative: the answer came before the 2 ms read saw the value (the read's resolution).");
}

void figure_footprint(const Options& opt) {
    const int ports = 10;
    const size_t channels = 1000;
    Peers peers;
    if (!peers.start(channels, ports)) return;
    const uint64_t dropped_before = peers.broker_dropped(false);
    std::vector<LoadRun> runs;
    for (int run = 0; run < opt.runs; ++run) {
        LoadSpec spec;
        spec.ports = ports;
        spec.channels = channels;
        spec.poll_interval = 1;
        spec.window_s = opt.footprint_s;
        spec.max_window_s = opt.footprint_s;
        runs.push_back(run_load(peers.broker, peers.sim, spec));
        const auto& r = runs.back();
        std::cerr << "figure 4: run " << run + 1 << ": " << num(r.rate, 0) << " values/s, lost " << r.lost
                  << ", VmHWM " << num(r.hwm_mib, 1) << " MiB\n";
    }
    Table table("Figure 4: footprint, 10 ports x 1,000 channels, poll_interval 1, " + num(opt.footprint_s, 0) +
                    " s window (median (min-max) of " + std::to_string(opt.runs) + " runs)",
                {"figure", "value"});
    auto row = [&](const std::string& name, auto get, int precision) {
        table.add({name, show(field_of(runs, get), precision)});
    };
    row("values published per s", [](const LoadRun& r) { return r.rate; }, 0);
    row("complete passes counted", [](const LoadRun& r) { return static_cast<double>(r.passes); }, 0);
    row("values lost", [](const LoadRun& r) { return static_cast<double>(r.lost); }, 0);
    row("pass duration incl. 1 s pause, s", [](const LoadRun& r) { return r.pass_s; }, 3);
    row("peak resident memory VmHWM, MiB", [](const LoadRun& r) { return r.hwm_mib; }, 1);
    row("VmRSS at window start, MiB", [](const LoadRun& r) { return r.rss_start_mib; }, 1);
    row("VmRSS at window end, MiB", [](const LoadRun& r) { return r.rss_end_mib; }, 1);
    row("VmRSS max - min over the window, MiB", [](const LoadRun& r) {
        auto [lo, hi] = std::minmax_element(r.rss_samples_mib.begin(), r.rss_samples_mib.end());
        return *hi - *lo;
    }, 2);
    row("CPU time per published value, us", [](const LoadRun& r) { return r.cpu_us_per_value; }, 2);
    row("voluntary context switches per value", [](const LoadRun& r) { return r.waits_per_value; }, 2);
    row("involuntary context switches per value", [](const LoadRun& r) { return r.preemptions_per_value; }, 3);
    row("service CPU, % of one core", [](const LoadRun& r) { return r.cpu_share * 100; }, 1);
    row("server CPU, % of one core", [](const LoadRun& r) { return r.sim_cpu_share * 100; }, 1);
    row("machine busy, % of all cores", [](const LoadRun& r) { return r.machine_busy * 100; }, 1);
    table.note("one simulation server with 1,000 variables in each of the namespaces 2..11; the 10 ports all point");
    table.note("to it, port p reading namespace p+1 (sessions of one single-threaded server).");
    table.note("VmRSS sampled every 10 s over the window.");
    table.note(broker_drop_note(peers.broker_dropped(true) - dropped_before));
    table.print();
}

void figure_growth(const Options& opt, Peers& peers, PairedRuns& cache) {
    const std::vector<size_t> sizes{1000, 10000, 50000};
    Table table("Figure 5: growth, one port, poll_interval 0 (median (min-max) of " + std::to_string(opt.runs) +
                    " runs)",
                {"channels", "pass s (first channel)", "N / rate s", "us per channel", "limit pass s (plain / one core)",
                 "values lost", "VmRSS MiB", "VmHWM MiB", "CPU us per value"});
    std::map<size_t, double> rss;
    const uint64_t dropped_before = peers.broker_dropped(false);
    for (size_t n : sizes) {
        const auto& runs = paired_runs(opt, peers, cache, n, "figure 5");
        const double dn = static_cast<double>(n);
        rss[n] = spread_of(field_of(runs, [](const PairedRun& r) { return r.service.rss_end_mib; })).median;
        table.add({std::to_string(n), show(field_of(runs, [](const PairedRun& r) { return r.service.pass_s; }), 3),
                   show(field_of(runs, [&](const PairedRun& r) { return dn / r.service.rate; }), 3),
                   show(field_of(runs, [&](const PairedRun& r) { return 1e6 / r.service.rate; }), 1),
                   num(spread_of(field_of(runs, [](const PairedRun& r) { return r.limit_pass_s(); })).median, 3) +
                       " / " +
                       num(spread_of(field_of(runs, [](const PairedRun& r) { return r.one_core.pass_s; })).median, 3),
                   show(field_of(runs, [](const PairedRun& r) { return double(r.service.lost); }), 0),
                   show(field_of(runs, [](const PairedRun& r) { return r.service.rss_end_mib; }), 1),
                   show(field_of(runs, [](const PairedRun& r) { return r.service.hwm_mib; }), 1),
                   show(field_of(runs, [](const PairedRun& r) { return r.service.cpu_us_per_value; }), 2)});
    }
    const double slope = (rss[sizes.back()] - rss[sizes.front()]) * 1024 * 1024 /
                         static_cast<double>(sizes.back() - sizes.front());
    table.note("us per channel = 1e6 / rate; limit pass = N / rate of the plain client in the same runs (median).");
    table.note("resident memory per added channel (medians, " + std::to_string(sizes.front()) + " -> " +
               std::to_string(sizes.back()) + "): " + num(slope, 0) + " bytes;");
    table.note(broker_drop_note(peers.broker_dropped(true) - dropped_before));
    table.print();
}

// ---------------------------------------------------------------------------------------

int run(Options& opt) {
    if (opt.figures.empty()) opt.figures = {1, 2, 3, 4, 5};
    const bool shared = opt.figures.count(1) || opt.figures.count(2) || opt.figures.count(3) || opt.figures.count(5);
    PairedRuns cache;
    if (shared) {
        // One broker and one server for figures 1, 2, 3 and 5; each run starts its own service.
        Peers peers;
        const size_t channels = opt.figures.count(5) ? 50000 : 10000;
        if (!peers.start(channels, 1)) return 1;
        if (opt.figures.count(1)) figure_throughput(opt, peers, cache);
        if (opt.figures.count(2)) figure_value_latency(opt, peers);
        if (opt.figures.count(3)) {
            figure_command_latency(opt, peers, false);
            figure_command_latency(opt, peers, true);
        }
        if (opt.figures.count(5)) figure_growth(opt, peers, cache);
    }
    if (opt.figures.count(4)) figure_footprint(opt);
    return 0;
}

}  // namespace
}  // namespace tarn::bench

int main(int argc, char** argv) {
    using namespace tarn::bench;
    Options opt;
    return figure_options(
               "Usage: service_bench [--figure N]... [--runs R] [--window S] [--samples K] [--footprint S]\n"
               "                     [--service PATH]\n"
               "  --figure N    1 throughput, 2 value latency, 3 command latency, 4 footprint,\n"
               "                5 growth; repeat for several (default: all)\n"
               "  --runs R      runs per figure (default 3, at least 1)\n"
               "  --window S    shortest counting window of figures 1 and 5, seconds (default 8)\n"
               "  --samples K   samples per run of figures 2 and 3 (default 40)\n"
               "  --footprint S window of figure 4, seconds (default 60)\n"
               "  --service P   the uaferry binary to measure (default: the one of this build)\n",
               opt, 1, 5, service_binary)
        .number("--samples", opt.samples, 1)
        .number("--footprint", opt.footprint_s, kAboveZero)
        .run(argc, argv, [&] { return run(opt); });
}
