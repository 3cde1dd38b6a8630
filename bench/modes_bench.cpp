// Benchmark of the read modes at scale: the real uaferry binary between a private
// mosquitto broker and the OPC UA simulation server, all on free loopback ports, measured
// from the outside (a counting MQTT subscriber and /proc of the service process).
//
// Figures (pick with --figure, repeatable; default all):
//   6  single against batch at 10,000 channels, poll_interval 1, with the server answering
//      at once and 2 ms late (as a PLC on a LAN does);
//   7  100,000 channels on one port in batch mode (100 devices of one class, and 100,000
//      distinct channels of one device) against the limit: a plain batched Read loop plus
//      a plain libmosquitto publish loop over the same values, in the same run;
//   8  subscriptions: 100,000 channels of which 1 % change per second, beside batch
//      polling of the same plant;
//   9  security: CPU per value of a SignAndEncrypt session against an unsecured one, batch
//      mode, 10,000 channels;
//  10  the metrics endpoint at 100,000 channels (batch, poll_interval 1): the service's CPU
//      without the "metrics" key, with it, with a scrape of /metrics every second and every
//      10 ms;
//  11  the publish path: text and json against node-opcua and the simulation server;
//  12  Sparkplug B against json: batch, 10,000 channels, every value changing every second,
//      the metrics of each DDATA counted by a subscriber that decodes it.
//  13  events beside values: one port of 10 channels at poll_interval 1 with one events
//      entry, 1,000 events/s raised by the simulation server (--events-per-s): events
//      received and lost, their delay, CPU per event, and the cadence of the values.
//  14  structures: 10,000 channels of an 8-field server-defined structure (json, batch)
//      beside as many Double channels, taken in turns within each run.
// --scrape-ms N runs figures 6-9 with the endpoint on and scraped every N ms, so their rows
// can be set beside a run without it.
// Every figure is measured --runs times (default 3) with a fresh service process; tables
// show the median and the spread (min-max).
//
// Threads: the main thread drives everything; the counting subscriber runs the MQTT
// library's network thread, the scraper and the event raiser a thread each. Ownership:
// every child process belongs to an RAII object and is stopped by PID when it goes out of
// scope.
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <mosquitto.h>
#include <open62541/client.h>
#include <open62541/client_highlevel.h>

#include "bench_options.h"
#include "bench_report.h"
#include "bench_run.h"
#include "pass_counter.h"
#include "proto/sparkplug_b.pb.h"
#include "mqtt/mosq_lib.h"
#include "mqtt/mqtt_pub.h"
#include "opc/client_config.h"
#include "opc/ua_handles.h"
#include "support/broker.h"
#include "support/mqtt_probe.h"
#include "support/process.h"
#include "support/sim_server.h"

#include <nlohmann/json.hpp>

namespace tarn::bench {

using namespace tarn::test;
using std::chrono::duration;
using std::chrono::milliseconds;

namespace {

constexpr int kFirstSid = 2;

double since(Clock::time_point t) { return duration<double>(Clock::now() - t).count(); }

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------------------
// The plant: one port, `devices` devices of class bulk (sids from 2), each with the same
// `per_device` Double channels b1..bN on Bulk.1..Bulk.N of its namespace.

struct Plant {
    int devices = 1;
    size_t per_device = 10000;
    std::string mode = "batch";
    std::string payload = "text";
    int heartbeat_s = 0;
    int poll_interval = 1;
    std::string security;  // the port's "security" object, JSON text; empty: none
    std::string pki_dir;
    // The port's topic_template; empty: the built-in tree.
    std::string topic_template;
    bool metrics = false;  // the "metrics" endpoint on a free loopback port
    // STRUCT channels on the simulation server's BulkStruct.1..N (--bulk-structures) instead
    // of DOUBLE ones on Bulk.1..N.
    bool structures = false;
    // With payload "sparkplug": the edge node's state_dir (its bdSeq file).
    std::string state_dir;

    bool sparkplug() const { return payload == "sparkplug"; }
    std::string events;    // the port's "events" list, JSON text; empty: none
    bool cadence = false;  // the subscriber keeps when each value arrived (a few channels only)

    size_t channels() const { return static_cast<size_t>(devices) * per_device; }
};

// Figure 13's events entry and the topic its events go to (the default one).
const char* const kEventsEntry = R"([{"name": "bench"}])";
const char* const kEventsTopic = "/events/bench/bench";

// A five-level topic (plant/bench/bulk 2/bulk/b1) from the port, device, class and channel.
const char* const kFiveLevels = "plant/{port}/{device}/{cname}/{name}";

// A sparkplug plant's edge node: spBv1.0/bench/.../bench.
const char* const kSparkplugData = "spBv1.0/bench/DDATA/bench/#";

// The topic of the plant's first channel, and the filter that takes every value (a
// sparkplug plant has no topic per channel: its values are the metrics of DDATA).
std::string first_topic(const Plant& plant) {
    if (plant.sparkplug()) return "";
    const std::string sid = std::to_string(kFirstSid);
    if (plant.topic_template == kFiveLevels) return "plant/bench/bulk " + sid + "/bulk/b1";
    return "/devices/bulk_" + sid + "/controls/b1";
}
std::string value_filter(const Plant& plant) {
    if (plant.sparkplug()) return kSparkplugData;
    return plant.topic_template.empty() ? "/devices/#" : "plant/#";
}

std::string service_config(const Plant& plant, int broker_port, int sim_port) {
    std::string channels;
    channels.reserve(plant.per_device * 72);
    const std::string kind = plant.structures ? R"(", "value_type": "STRUCT", "node_id": "BulkStruct.)"
                                              : R"(", "value_type": "DOUBLE", "node_id": "Bulk.)";
    for (size_t k = 1; k <= plant.per_device; ++k) {
        if (k > 1) channels += ",\n";
        channels += R"({"name": "b)" + std::to_string(k) + kind + std::to_string(k) + R"("})";
    }
    std::string devices;
    for (int d = 0; d < plant.devices; ++d) {
        const std::string sid = std::to_string(kFirstSid + d);
        devices += (d ? ",\n" : "") + std::string(R"({"sid": )") + sid + R"(, "name": "bulk )" + sid +
                   R"(", "cname": "bulk"})";
    }
    std::string connection = R"({"type": "opc.ua", "name": "bench", "poll_interval": )" +
                             std::to_string(plant.poll_interval) + R"(, "read_mode": ")" + plant.mode +
                             R"(", "tcp": {"url": "opc.tcp://127.0.0.1", "port": )" + std::to_string(sim_port) + "}";
    if (!plant.security.empty()) connection += R"(, "security": )" + plant.security;
    if (plant.payload != "text") connection += R"(, "payload": ")" + plant.payload + "\"";
    if (plant.heartbeat_s > 0) connection += R"(, "heartbeat_s": )" + std::to_string(plant.heartbeat_s);
    if (!plant.topic_template.empty()) connection += R"(, "topic_template": ")" + plant.topic_template + "\"";
    if (!plant.events.empty()) connection += R"(, "events": )" + plant.events;
    connection += "}";
    std::string doc = R"({"mqtt": {"url": "127.0.0.1", "port": )" + std::to_string(broker_port) +
                      R"(}, "log": {"is_debug": false, "max_size": 5, "max_files": 2}, "status": {"topic_prefix": "/bench"})";
    if (!plant.pki_dir.empty()) doc += R"(, "pki_dir": ")" + plant.pki_dir + R"(")";
    if (plant.metrics) doc += R"(, "metrics": {"listen": "127.0.0.1:0"})";
    if (plant.sparkplug())
        doc += R"(, "sparkplug": {"group": "bench", "edge_node": "bench", "state_dir": ")" + plant.state_dir + R"("})";
    doc += R"(, "ports": [{"connection": )" + connection + R"(, "parameters": [{"cname": "bulk", "config": {"channels": [
)" + channels + R"(]}}], "devices": [)" + devices + "]}]}\n";
    return doc;
}

std::vector<std::string> sim_args(const Plant& plant) {
    std::string ns;
    for (int d = 0; d < plant.devices; ++d) ns += (d ? "," : "") + std::to_string(kFirstSid + d);
    return {"--bulk", std::to_string(plant.per_device), "--bulk-ns", ns};
}

// ---------------------------------------------------------------------------------------
// Counting subscriber: every value, cut into passes of the port (PassCounter). With
// `track` it also keeps the last value of every topic and counts the changes it missed:
// the simulation server counts every changed value up by one. On a sparkplug plant it
// decodes each DDATA and counts its metrics as values (no passes: a DDATA holds only
// what changed). With `cadence` it keeps when each value arrived, by topic (for plants of a
// few channels). When the plant has an events entry it also counts the events of
// kEventsTopic (apart from the values) and how long each took from its Time to the
// subscriber.

class Counter {
public:
    Counter(const Plant& plant, bool track, bool cadence = false)
        : track(track),
          cadence(cadence),
          decode_ddata(plant.sparkplug()),
          first(first_topic(plant)),
          filter(value_filter(plant)),
          events_topic(plant.events.empty() ? "" : kEventsTopic),
          passes(plant.channels()) {
        lib.acquire();
        mosq.reset(mosquitto_new(nullptr, true, this));
        if (!mosq) return;
        mosquitto_connect_callback_set(mosq.get(), [](mosquitto* m, void* self, int rc) {
            auto* c = static_cast<Counter*>(self);
            if (rc != 0) return;
            mosquitto_subscribe(m, nullptr, c->filter.c_str(), 0);
            if (!c->events_topic.empty()) mosquitto_subscribe(m, nullptr, c->events_topic.c_str(), 0);
        });
        mosquitto_subscribe_callback_set(mosq.get(), [](mosquitto*, void* self, int, int, const int*) {
            ++static_cast<Counter*>(self)->subscribed;
        });
        mosquitto_message_callback_set(mosq.get(), &Counter::on_message);
    }
    ~Counter() {
        if (mosq && looping) {
            mosquitto_disconnect(mosq.get());
            mosquitto_loop_stop(mosq.get(), false);
        }
    }
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    bool start(int port) {
        if (!mosq || mosquitto_connect(mosq.get(), "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
        if (mosquitto_loop_start(mosq.get()) != MOSQ_ERR_SUCCESS) return false;
        looping = true;
        const int filters = events_topic.empty() ? 1 : 2;
        return eventually([this, filters] { return subscribed.load() >= filters; }, std::chrono::seconds(5));
    }

    struct Totals {
        uint64_t messages = 0;  // values received: messages, or the metrics of DDATA
        uint64_t payloads = 0;  // MQTT messages received
        uint64_t passes = 0, lost = 0, missed_changes = 0, undecoded = 0;
        uint64_t events = 0;   // event messages (not in `messages`)
        Clock::time_point at;  // when these were the totals
    };
    Totals totals() {
        std::lock_guard<std::mutex> lock(mutex);
        return Totals{messages, payloads, passes.passes(), passes.lost(), missed, undecoded, events, Clock::now()};
    }

    struct Cadence {
        double largest_gap_s = 0;  // between two values of one channel
        double per_channel = 0;    // values per second and channel
    };
    // The cadence of the values that arrived from `from` to `to` (with `cadence` on).
    Cadence cadence_between(Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> lock(mutex);
        Cadence c;
        uint64_t values = 0;
        for (const auto& [topic, times] : arrivals) {
            Clock::time_point previous{};
            for (const auto at : times) {
                if (at < from || at > to) continue;
                ++values;
                if (previous != Clock::time_point{}) c.largest_gap_s = std::max(c.largest_gap_s, seconds_between(previous, at));
                previous = at;
            }
        }
        if (!arrivals.empty() && to > from) c.per_channel = static_cast<double>(values) / arrivals.size() / seconds_between(from, to);
        return c;
    }
    // Milliseconds from each event's Time to its arrival, in arrival order.
    std::vector<double> event_delays() {
        std::lock_guard<std::mutex> lock(mutex);
        return delays;
    }
    // Durations (s) of the passes that began at or after `from` and ended by `to`.
    std::vector<double> pass_durations(Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> lock(mutex);
        return passes.durations(from, to);
    }

private:
    static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
        auto* c = static_cast<Counter*>(self);
        if (c->decode_ddata) {
            // Decoded outside the lock; the library's network thread is the only caller.
            c->payload.Clear();
            const bool ok = m->payload && c->payload.ParseFromArray(m->payload, m->payloadlen);
            std::lock_guard<std::mutex> lock(c->mutex);
            ++c->payloads;
            if (ok) c->messages += static_cast<uint64_t>(c->payload.metrics_size());
            else ++c->undecoded;
            return;
        }
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(c->mutex);
        if (!c->events_topic.empty() && c->events_topic == m->topic) {
            ++c->events;
            const double ms = event_delay_ms(m);
            if (ms >= 0) c->delays.push_back(ms);
            return;
        }
        ++c->messages;
        ++c->payloads;
        if (c->cadence) c->arrivals[m->topic].push_back(now);
        c->passes.count(c->first == m->topic ? 0 : PassCounter::kOther, now);
        if (c->track && m->payload) {
            // A text payload is the number; a json one has it after "value":.
            const std::string text(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
            const auto at = text.find("\"value\":");
            const double v = !text.empty() && text.front() == '{' && at != std::string::npos
                                 ? std::strtod(text.c_str() + at + 8, nullptr)
                                 : std::strtod(text.c_str(), nullptr);
            auto [it, fresh] = c->last.emplace(m->topic, v);
            if (!fresh) {
                if (v > it->second + 1.5) c->missed += static_cast<uint64_t>(v - it->second - 1 + 0.5);
                it->second = v;
            }
        }
    }

    // Milliseconds from the "time" of an event message (the server's clock, this machine's)
    // to now; -1 without a readable time.
    static double event_delay_ms(const mosquitto_message* m) {
        if (!m->payload) return -1;
        const std::string text(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
        auto at = text.find("\"time\":");
        if (at == std::string::npos) return -1;
        at = text.find('"', at + 7);
        std::tm tm{};
        int ms = 0;
        if (at == std::string::npos || std::sscanf(text.c_str() + at + 1, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon,
                                                   &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
            return -1;
        }
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        const double sent = static_cast<double>(timegm(&tm)) * 1e3 + ms;
        const double now = std::chrono::duration<double, std::milli>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
        return now - sent;
    }

    const bool track;
    const bool cadence;
    const bool decode_ddata;  // a sparkplug plant: count the metrics of DDATA
    const std::string first;
    const std::string filter;
    const std::string events_topic;
    MosqLib lib;
    MosqHandle mosq;
    bool looping = false;
    std::atomic<int> subscribed{0};
    std::mutex mutex;
    uint64_t messages = 0, payloads = 0, missed = 0, undecoded = 0, events = 0;
    PassCounter passes;
    org::eclipse::tahu::protobuf::Payload payload;  // the last DDATA, reused
    std::unordered_map<std::string, double> last;
    std::map<std::string, std::vector<Clock::time_point>> arrivals;
    std::vector<double> delays;
};

// ---------------------------------------------------------------------------------------
// Scraper: GET /metrics every `period` on its own thread, as a Prometheus server would (one
// short HTTP/1.0 connection a scrape), counting the answers that came whole.

class Scraper {
public:
    Scraper(int port, milliseconds period) : port(port), period(period) {
        worker = std::thread([this] { run(); });
    }
    ~Scraper() {
        stop = true;
        if (worker.joinable()) worker.join();
    }
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    uint64_t scrapes() const { return answered.load(); }
    uint64_t bytes() const { return received.load(); }

private:
    void run() {
        for (auto next = Clock::now(); !stop; next += period) {
            std::this_thread::sleep_until(next);
            const size_t n = get();
            if (n > 0) {
                ++answered;
                received += n;
            }
        }
    }
    // One GET; the bytes of a 200 answer, 0 otherwise.
    size_t get() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                char buffer[16384];
                for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
            }
        }
        ::close(fd);
        return answer.rfind("HTTP/1.1 200", 0) == 0 || answer.rfind("HTTP/1.0 200", 0) == 0 ? answer.size() : 0;
    }

    const int port;
    const milliseconds period;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> received{0};
    std::thread worker;
};

// ---------------------------------------------------------------------------------------
// Event raiser: `per_s` events a second from the simulation server (--events), on its own
// thread with its own OPC UA client. Every 10 ms (the server raises what was asked every
// 10 ms) it writes {"count": N} to Events.Raise, N being what is due by then, so the rate
// holds even when a write comes late. Stops with the object.

class EventRaiser {
public:
    EventRaiser(int sim_port, double per_s) : sim_port(sim_port), per_s(per_s) {
        worker = std::thread([this] { run(); });
    }
    ~EventRaiser() { stop(); }
    EventRaiser(const EventRaiser&) = delete;
    EventRaiser& operator=(const EventRaiser&) = delete;

    // Ends the raising; the events the server took by then.
    uint64_t stop() {
        stopping = true;
        if (worker.joinable()) worker.join();
        return raised.load();
    }
    uint64_t count() const { return raised.load(); }
    // Writes the server refused, or -1 when the client did not connect.
    int failures() const { return failed.load(); }

private:
    void run() {
        UaClientConfig config;
        UaClientPtr client = config.make_client();
        const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(sim_port);
        if (!client || UA_Client_connect(client.get(), url.c_str()) != UA_STATUSCODE_GOOD) {
            failed = -1;
            return;
        }
        const UA_NodeId node = UA_NODEID_STRING(1, const_cast<char*>("Events.Raise"));
        const auto t0 = Clock::now();
        for (auto next = t0; !stopping && !interrupted; next += milliseconds(10)) {
            std::this_thread::sleep_until(next);
            const auto due = static_cast<uint64_t>(per_s * since(t0));
            if (due <= raised) continue;
            std::string request = nlohmann::json{{"count", due - raised}, {"message", "bench"}}.dump();
            UA_String text{request.size(), reinterpret_cast<UA_Byte*>(request.data())};
            UA_Variant value;
            UA_Variant_setScalar(&value, &text, &UA_TYPES[UA_TYPES_STRING]);
            if (UA_Client_writeValueAttribute(client.get(), node, &value) == UA_STATUSCODE_GOOD) {
                raised = due;
            } else {
                ++failed;
            }
        }
        UA_Client_disconnect(client.get());
    }

    const int sim_port;
    const double per_s;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> raised{0};
    std::atomic<int> failed{0};
    std::thread worker;
};

// The port the service's log names for its metrics endpoint; 0 when it names none.
int metrics_port(const std::string& log) {
    const std::string head = "Metrics: serving /metrics and /health on http://127.0.0.1:";
    const auto at = log.find(head);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + head.size());
}

// ---------------------------------------------------------------------------------------
// One measured run

struct Run {
    bool ok = false;
    double rate = 0;        // values received per second
    double lost = 0;        // values missing from complete passes
    double pass_s = 0;      // median time from one pass start to the next
    double cpu_share = 0;   // CPU seconds per second of the service
    double cpu_us = 0;      // CPU per value received
    double hwm_mib = 0;
    double rss_mib = 0;
    double missed = 0;      // changes the subscriber never saw (subscriptions)
    double published = 0;   // values per second the service handed to the broker (its own count)
    double dropped = 0;     // values its full outgoing queue discarded in the window
    double scrapes = 0;     // answered scrapes of /metrics in the window
    double http_share = 0;  // CPU seconds per second of the endpoint's threads (civetweb's)
    double payloads = 0;    // MQTT messages per second the subscriber received
    double undecoded = 0;   // sparkplug: messages it could not decode in the window
    // Figure 13 (with events raised and a cadence subscriber):
    double events_raised = 0;    // events the server took, from before the window to its end
    double events_lost = 0;      // of those, events the subscriber never received
    double events_short = 0;     // of those, events the service never received (its own count)
    double event_rate = 0;       // events per second received in the window
    double events_in = 0;        // events per second the service received (its own count)
    double events_out = 0;       // event messages per second it handed to the broker
    double delay_p99_ms = 0;     // from an event's Time to the subscriber, every event
    double delay_max_ms = 0;
    double largest_gap_s = 0;    // between two values of one channel in the window
    double per_channel = 0;      // values per second and channel in the window
    double machine_share = 0;    // busy share of all cores in the window (everybody's)
};

// The service's own counters, from its status topic: values handed to the broker and
// values its queue dropped, with the time the report arrived.
struct Counters {
    bool ok = false;
    double published = 0, dropped = 0;
    double events_received = 0, events_published = 0;
    Clock::time_point at;
};

Counters next_counters(MqttProbe& probe, size_t& seen) {
    Counters c;
    if (!eventually([&] { return probe.count() > seen; }, std::chrono::seconds(15))) return c;
    const auto all = probe.messages();
    seen = all.size();
    const auto doc = nlohmann::json::parse(all.back().payload, nullptr, false);
    if (!doc.is_object()) return c;
    c.published = doc.value("values_published", 0.0);
    c.dropped = doc.value("values_dropped", 0.0);
    c.events_received = doc.value("events_received", 0.0);
    c.events_published = doc.value("events_published", 0.0);
    c.at = all.back().at;
    c.ok = true;
    return c;
}

using Service = BenchService;

// With `subscriber` false nobody receives the values: the figures then tell what the
// service hands to the broker, from its own counters.
// With `scrape_ms` above 0 (and the plant's metrics endpoint on) /metrics is scraped that
// often during the window. With `events_per_s` above 0 the simulation server (--events)
// raises that many events a second from 2 s before the window to its end.
Run measure(const Plant& plant, int broker_port, int sim_port, double warmup_s, double window_s, bool track,
            bool subscriber = true, int scrape_ms = 0, double events_per_s = 0) {
    Run r;
    Counter counter(plant, track, plant.cadence);
    if (subscriber && !counter.start(broker_port)) {
        std::cerr << "subscriber cannot connect\n";
        return r;
    }
    MqttProbe stats;
    size_t stats_seen = 0;
    if (!stats.connect(broker_port) || !stats.subscribe("/bench/stats")) return r;
    Service service;
    if (!service.start(service_config(plant, broker_port, sim_port))) return r;
    const auto begin = Clock::now();
    // Values flowing, then the warm-up (the service reads its file 2 s after start).
    if (!eventually([&] { return stats.count() > 0 || !service.running(); }, std::chrono::seconds(60)) ||
        !service.running()) {
        std::cerr << "no values; log:\n" << service.log().substr(0, 4000) << "\n";
        return r;
    }
    std::this_thread::sleep_for(duration<double>(std::max(0.0, warmup_s - since(begin))));
    std::unique_ptr<Scraper> scraper;
    if (scrape_ms > 0) {
        const int port = metrics_port(service.log());
        if (port == 0) {
            std::cerr << "no metrics endpoint in the log\n";
            return r;
        }
        scraper = std::make_unique<Scraper>(port, milliseconds(scrape_ms));
    }
    std::unique_ptr<EventRaiser> raiser;
    if (events_per_s > 0) {
        raiser = std::make_unique<EventRaiser>(sim_port, events_per_s);
        pause_for(2);  // the event path in its steady state before the window
    }
    // The window runs from one report of the service's counters to a later one (every 10 s).
    stats_seen = stats.count();
    const Counters c0 = next_counters(stats, stats_seen);
    const auto before = counter.totals();
    const ProcFigures p0 = read_proc(service.pid());
    const double http0 = threads_cpu_seconds(service.pid(), "civetweb");
    const MachineMeter machine;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(duration<double>(std::max(0.0, window_s - 1)));
    const Counters c1 = next_counters(stats, stats_seen);
    const auto after = counter.totals();
    const ProcFigures p1 = read_proc(service.pid());
    const double http1 = threads_cpu_seconds(service.pid(), "civetweb");
    const double elapsed = since(t0);
    r.machine_share = machine.busy_share();
    r.http_share = (http1 - http0) / elapsed;
    if (scraper) r.scrapes = static_cast<double>(scraper->scrapes());
    scraper.reset();
    if (c0.ok && c1.ok) {
        const double report_s = duration<double>(c1.at - c0.at).count();
        r.published = (c1.published - c0.published) / report_s;
        r.dropped = c1.dropped - c0.dropped;
        r.events_in = (c1.events_received - c0.events_received) / report_s;
        r.events_out = (c1.events_published - c0.events_published) / report_s;
    }
    if (raiser) {
        // Every event the server took should reach the subscriber: wait (bounded) for the last.
        r.events_raised = static_cast<double>(raiser->stop());
        if (raiser->failures() != 0) std::cerr << "event raiser: " << raiser->failures() << " failed writes (-1: no session)\n";
        wait_until([&] { return counter.totals().events >= r.events_raised; }, 15);
        r.events_lost = r.events_raised - static_cast<double>(counter.totals().events);
        // The service's total from its next report tells a loss before it from one after it.
        const Counters last = next_counters(stats, stats_seen);
        if (last.ok) r.events_short = r.events_raised - last.events_received;
        r.event_rate = static_cast<double>(after.events - before.events) / elapsed;
        const std::vector<double> delays = counter.event_delays();
        r.delay_p99_ms = percentile(delays, 99);
        r.delay_max_ms = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    }
    if (plant.cadence) {
        const Counter::Cadence cadence = counter.cadence_between(before.at, after.at);
        r.largest_gap_s = cadence.largest_gap_s;
        r.per_channel = cadence.per_channel;
    }
    if (!service.running()) {
        std::cerr << "service ended; log:\n" << service.log().substr(0, 4000) << "\n";
        return r;
    }
    // CPU is counted per value the service handled: received by the subscriber, or without
    // one handed to the broker.
    const double received =
        subscriber ? static_cast<double>(after.messages - before.messages) : r.published * elapsed;
    r.rate = subscriber ? received / elapsed : r.published;
    r.lost = static_cast<double>(after.lost - before.lost);
    r.payloads = static_cast<double>(after.payloads - before.payloads) / elapsed;
    r.undecoded = static_cast<double>(after.undecoded - before.undecoded);
    r.missed = static_cast<double>(after.missed_changes - before.missed_changes);
    std::vector<double> passes = counter.pass_durations(before.at, after.at);
    std::sort(passes.begin(), passes.end());
    r.pass_s = passes.empty() ? 0 : passes[passes.size() / 2];
    r.cpu_share = (p1.cpu_s - p0.cpu_s) / elapsed;
    r.cpu_us = received > 0 ? (p1.cpu_s - p0.cpu_s) * 1e6 / received : 0;
    r.hwm_mib = p1.hwm_mib;
    r.rss_mib = p1.rss_mib;
    r.ok = true;
    return r;
}

// ---------------------------------------------------------------------------------------
// The limit: what reading and publishing the same values costs with nothing in between

struct Limit {
    double read_us = 0;     // client CPU per value, batched Read requests of 1,000 nodes
    double publish_us = 0;  // client CPU per message, QoS 0 publishes written at once
};

double limit_read_us(const Plant& plant, int sim_port, int passes) {
    UaClientConfig config;
    UaClientPtr client = config.make_client();
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(sim_port);
    if (!client || UA_Client_connect(client.get(), url.c_str()) != UA_STATUSCODE_GOOD) return 0;
    std::vector<std::string> names;
    for (size_t k = 1; k <= plant.per_device; ++k) names.push_back("Bulk." + std::to_string(k));
    std::vector<UA_ReadValueId> ids;
    for (int d = 0; d < plant.devices; ++d) {
        for (auto& n : names) {
            UA_ReadValueId id;
            UA_ReadValueId_init(&id);
            id.nodeId = UA_NODEID_STRING(static_cast<UA_UInt16>(kFirstSid + d), n.data());
            id.attributeId = UA_ATTRIBUTEID_VALUE;
            ids.push_back(id);
        }
    }
    uint64_t values = 0;
    const double cpu0 = thread_cpu_seconds();
    for (int pass = 0; pass < passes; ++pass) {
        for (size_t first = 0; first < ids.size(); first += 1000) {
            UA_ReadRequest request;
            UA_ReadRequest_init(&request);
            request.timestampsToReturn = UA_TIMESTAMPSTORETURN_NEITHER;
            request.nodesToRead = ids.data() + first;
            request.nodesToReadSize = std::min<size_t>(1000, ids.size() - first);
            const UaReadResponse response(UA_Client_Service_read(client.get(), request));
            values += response->resultsSize;
        }
    }
    return values ? (thread_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(values) : 0;
}

struct PublishLimit {
    double cpu_us = 0;         // client CPU per message
    double received_rate = 0;  // messages per second a subscriber received (with one)
};

// A plain libmosquitto client publishing the plant's topics and texts at QoS 0, `passes`
// times, writing at once and waiting for the socket when it is full (as the service does);
// with `subscriber`, a counting subscriber receives them.
PublishLimit limit_publish(const Plant& plant, int broker_port, int passes, bool subscriber) {
    PublishLimit out;
    Counter counter(plant, false);
    if (subscriber && !counter.start(broker_port)) return out;
    MosqLib lib;
    lib.acquire();
    MosqHandle mosq(mosquitto_new(nullptr, true, nullptr));
    if (!mosq || mosquitto_connect(mosq.get(), "127.0.0.1", broker_port, 60) != MOSQ_ERR_SUCCESS) return out;
    for (int i = 0; i < 20; ++i) mosquitto_loop(mosq.get(), 50, 1);  // the broker's answer
    std::vector<std::string> topics, values;
    for (int d = 0; d < plant.devices; ++d) {
        for (size_t k = 1; k <= plant.per_device; ++k) {
            topics.push_back("/devices/bulk_" + std::to_string(kFirstSid + d) + "/controls/b" + std::to_string(k));
            values.push_back(num(static_cast<double>(k), 6));
        }
    }
    uint64_t sent = 0;
    const auto t0 = Clock::now();
    const double cpu0 = thread_cpu_seconds();
    for (int pass = 0; pass < passes; ++pass) {
        for (size_t i = 0; i < topics.size(); ++i) {
            if (mosquitto_publish(mosq.get(), nullptr, topics[i].c_str(), static_cast<int>(values[i].size()),
                                  values[i].data(), 0, false) == MOSQ_ERR_SUCCESS) {
                ++sent;
            }
            while (mosquitto_want_write(mosq.get())) mosquitto_loop(mosq.get(), 100, 1);
        }
    }
    const double cpu = thread_cpu_seconds() - cpu0;
    const double elapsed = since(t0);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // what the broker still delivers
    out.cpu_us = sent ? cpu * 1e6 / static_cast<double>(sent) : 0;
    if (subscriber) out.received_rate = static_cast<double>(counter.totals().messages) / elapsed;
    mosquitto_disconnect(mosq.get());
    return out;
}

// ---------------------------------------------------------------------------------------
// Figures

struct Options : FigureOptions {
    Options() { window_s = 20; }
    int scrape_ms = 0;  // figures 6-9: scrape /metrics this often (0: no endpoint)
    std::string baseline;  // figure 11: another build's uaferry, measured in turns with this one
    double events_per_s = 1000;  // figure 13: events raised a second
};

// The median (min-max) of one figure of the runs that worked, times `scale`.
std::string shown(const std::vector<Run>& runs, double Run::*figure, int precision, double scale = 1) {
    return show(field_of(runs, [&](const Run& r) { return scale * (r.*figure); }), precision);
}

// A plant of `devices` devices with `per_device` channels each, read in batch mode.
Plant plant_of(int devices, size_t per_device) {
    Plant plant;
    plant.devices = devices;
    plant.per_device = per_device;
    return plant;
}

// The read mode of a row's label: its first word; "json" and "heartbeat" in it set the
// payload json and heartbeat_s 10, "template" the five-level topic template.
void set_mode(Plant& plant, const std::string& label) {
    plant.mode = label.substr(0, label.find(' '));
    plant.payload = label.find("json") != std::string::npos ? "json" : "text";
    plant.heartbeat_s = label.find("heartbeat") != std::string::npos ? 10 : 0;
    plant.topic_template = label.find("template") != std::string::npos ? kFiveLevels : "";
}

// The broker and the simulation server of one figure.
struct Peers {
    Broker broker;
    SimServer sim;

    // The server with the plant's variables and `extra` arguments; false, with a line
    // naming `figure`, when either peer does not start.
    bool start(const Plant& plant, const std::vector<std::string>& extra, std::chrono::seconds timeout,
               const char* figure) {
        std::vector<std::string> args = sim_args(plant);
        args.insert(args.end(), extra.begin(), extra.end());
        sim.set_start_timeout(timeout);
        if (broker.start() && sim.start(args)) return true;
        std::cerr << figure << ": peers do not start\n";
        return false;
    }
};

std::vector<Run> runs_of(const Options& opt, const Plant& given, const Peers& peers, const std::string& label,
                         bool track = false, bool subscriber = true) {
    std::vector<Run> runs;
    Plant plant = given;
    plant.metrics = plant.metrics || opt.scrape_ms > 0;
    for (int i = 0; i < opt.runs; ++i) {
        runs.push_back(measure(plant, peers.broker.port(), peers.sim.port(), 8 + 2.0 * plant.poll_interval,
                               opt.window_s, track, subscriber, opt.scrape_ms));
        const Run& r = runs.back();
        std::cerr << label << " run " << i + 1 << ": " << num(r.rate, 0) << " values/s (" << num(r.published, 0)
                  << " to the broker, " << num(r.dropped, 0) << " dropped), cpu " << num(r.cpu_us, 2)
                  << " us/value, " << num(100 * r.cpu_share, 1) << " % of a core, peak " << num(r.hwm_mib, 1)
                  << " MiB\n";
    }
    return runs;
}

void figure_modes(const Options& opt) {
    Table table("Figure 6: single and batch, one port, 10,000 channels, poll_interval 1 (median (min-max) of " +
                    std::to_string(opt.runs) + " runs)",
                {"server delay", "read mode", "values/s", "pass s", "values lost", "CPU us per value", "CPU % of a core"});
    for (int delay : {0, 2}) {
        Peers peers;
        Plant plant = plant_of(10, 1000);
        if (!peers.start(plant, {"--latency-ms", std::to_string(delay)}, std::chrono::seconds(60), "figure 6")) return;
        for (const char* mode : {"single", "batch", "batch json", "batch template"}) {
            set_mode(plant, mode);
            const auto runs = runs_of(opt, plant, peers, std::string("figure 6 ") + mode);
            table.add({std::to_string(delay) + " ms", mode, shown(runs, &Run::rate, 0), shown(runs, &Run::pass_s, 2),
                       shown(runs, &Run::lost, 0), shown(runs, &Run::cpu_us, 2), shown(runs, &Run::cpu_share, 1, 100)});
        }
    }
    table.note("10 devices x 1,000 Double channels; batch json: the batch mode with \"payload\": \"json\"; batch");
    table.note("template: the batch mode with the topic_template \"plant/{port}/{device}/{cname}/{name}\".");
    table.note("The delay is the simulation server's --latency-ms (each request");
    table.note("answered that much later). pass s: time between two publications of the first channel.");
    table.print();
}

void figure_scale(const Options& opt) {
    const std::string runs_text = " (median (min-max) of " + std::to_string(opt.runs) + " runs)";
    Table broker_side("Figure 7: 100,000 channels on one port, batch, poll_interval 1: what the service hands to the "
                      "broker" + runs_text,
                      {"layout", "values/s to the broker", "values dropped", "CPU % of a core", "CPU us per value",
                       "peak RSS MiB", "RSS MiB", "limit us per value (read + publish)", "service / limit"});
    Table subscriber_side("Figure 7b: the same with a subscriber receiving every value" + runs_text,
                          {"layout", "values/s received", "values lost", "dropped by the service", "CPU % of a core",
                           "plain publisher received/s"});
    struct Layout {
        const char* name;
        int devices;
        size_t per_device;
    };
    for (const Layout& layout : {Layout{"100 devices x 1,000", 100, 1000}, Layout{"1 device x 100,000", 1, 100000}}) {
        Peers peers;
        const Plant plant = plant_of(layout.devices, layout.per_device);
        if (!peers.start(plant, {}, std::chrono::seconds(120), "figure 7")) return;
        const auto alone = runs_of(opt, plant, peers, "figure 7 to the broker", false, false);
        const double read_us = limit_read_us(plant, peers.sim.port(), 3);
        const double publish_us = limit_publish(plant, peers.broker.port(), 3, false).cpu_us;
        const double limit = read_us + publish_us;
        broker_side.add({layout.name, shown(alone, &Run::rate, 0), shown(alone, &Run::dropped, 0),
                         shown(alone, &Run::cpu_share, 1, 100), shown(alone, &Run::cpu_us, 2),
                         shown(alone, &Run::hwm_mib, 1), shown(alone, &Run::rss_mib, 1),
                         num(limit, 2) + " (" + num(read_us, 2) + " + " + num(publish_us, 2) + ")",
                         shown(alone, &Run::cpu_us, 2, limit > 0 ? 1 / limit : 0)});
        const auto received = runs_of(opt, plant, peers, "figure 7 at a subscriber");
        const PublishLimit ceiling = limit_publish(plant, peers.broker.port(), 3, true);
        subscriber_side.add({layout.name, shown(received, &Run::rate, 0), shown(received, &Run::lost, 0),
                             shown(received, &Run::dropped, 0), shown(received, &Run::cpu_share, 1, 100),
                             num(ceiling.received_rate, 0)});
    }
    broker_side.note("values/s to the broker and values dropped: the service's own counters (values_published,");
    broker_side.note("values_dropped of its status topic) over the window; nobody subscribes to the values.");
    broker_side.note("limit: a plain open62541 client reading the same nodes in Read requests of 1,000, plus a plain");
    broker_side.note("libmosquitto client publishing the same topics and texts at QoS 0, writing at once; CPU of their");
    broker_side.note("own thread, measured right after the service against the same peers, also without a subscriber.");
    broker_side.print();
    subscriber_side.note("plain publisher received/s: the plain libmosquitto publisher above, with the same counting");
    subscriber_side.note("subscriber: what this machine's broker delivers at most. Values the broker cannot pass on are");
    subscriber_side.note("lost there (QoS 0), not in the service.");
    subscriber_side.print();
}

void figure_subscribe(const Options& opt) {
    Table table("Figure 8: subscriptions, one port, 100,000 channels, 1 % changing per second (median (min-max) of " +
                    std::to_string(opt.runs) + " runs)",
                {"read mode", "values/s", "changes/s made", "changes missed", "CPU us per value", "CPU % of a core",
                 "peak RSS MiB"});
    Peers peers;
    Plant plant = plant_of(100, 1000);
    if (!peers.start(plant, {"--bulk-change", "--change-ms", "1000", "--change-share", "1"}, std::chrono::seconds(120),
                     "figure 8"))
        return;
    for (const char* mode : {"subscribe", "subscribe json heartbeat", "batch"}) {
        set_mode(plant, mode);
        const auto runs = runs_of(opt, plant, peers, std::string("figure 8 ") + mode, true);
        table.add({mode, shown(runs, &Run::rate, 0), "1000", shown(runs, &Run::missed, 0), shown(runs, &Run::cpu_us, 2),
                   shown(runs, &Run::cpu_share, 1, 100), shown(runs, &Run::hwm_mib, 1)});
    }
    table.note("100 devices x 1,000 Double channels; the server changes 1,000 of them every second, in turn");
    table.note("(--change-share 1). subscribe json heartbeat: payload json and heartbeat_s 10 (every unchanged channel");
    table.note("again every 10 s). changes missed: values the subscriber never saw (every change counts a value up by");
    table.note("one). Subscriptions publish only the changes; batch polling publishes every value every second.");
    table.print();
}

void figure_security(const Options& opt) {
    Table table("Figure 9: security, batch, one port, 10,000 channels, poll_interval 1 (median (min-max) of " +
                    std::to_string(opt.runs) + " runs)",
                {"session", "values/s", "CPU us per value", "CPU % of a core"});
    TempDir dir;
    const auto sim_pki = dir / "sim";
    const auto trusted = dir / "pki" / "trusted";
    std::filesystem::create_directories(trusted);
    Peers peers;
    Plant plant = plant_of(10, 1000);
    if (!peers.start(plant,
                     {"--security", "None,SignAndEncrypt", "--pki", sim_pki.string(), "--cert-out",
                      (trusted / "server.der").string()},
                     std::chrono::seconds(60), "figure 9"))
        return;
    plant.pki_dir = (dir / "pki").string();
    for (const char* mode : {"None", "SignAndEncrypt"}) {
        plant.security = std::string(R"({"mode": ")") + mode + R"("})";
        const auto runs = runs_of(opt, plant, peers, std::string("figure 9 ") + mode);
        table.add({mode, shown(runs, &Run::rate, 0), shown(runs, &Run::cpu_us, 2), shown(runs, &Run::cpu_share, 1, 100)});
    }
    table.note("SignAndEncrypt with the strongest policy both sides offer (Aes256_Sha256_RsaPss).");
    table.print();
}

// The endpoint's cost: the same plant without the key, with it, and scraped every second,
// the three taken in turns within each run so that a machine busy with something else
// weighs on all of them alike.
void figure_metrics(const Options& opt) {
    Table table("Figure 10: the metrics endpoint, 100,000 channels, batch, poll_interval 1 (median (min-max) of " +
                    std::to_string(opt.runs) + " runs)",
                {"metrics", "values/s to the broker", "values dropped", "scrapes in the window", "CPU % of a core",
                 "endpoint threads % of a core", "CPU us per value"});
    struct Row {
        const char* name;
        bool metrics;
        int scrape_ms;
        std::vector<Run> runs;
    };
    // The last row scrapes a hundred times as often, so that the endpoint's threads use enough
    // CPU for /proc's 10 ms ticks to show what one scrape costs.
    Row rows[] = {{"no metrics key", false, 0, {}}, {"endpoint, not scraped", true, 0, {}},
                  {"scraped every 1 s", true, 1000, {}}, {"scraped every 10 ms", true, 10, {}}};
    Peers peers;
    Plant plant = plant_of(100, 1000);
    if (!peers.start(plant, {}, std::chrono::seconds(120), "figure 10")) return;
    for (int i = 0; i < opt.runs; ++i) {
        for (Row& row : rows) {
            plant.metrics = row.metrics;
            row.runs.push_back(measure(plant, peers.broker.port(), peers.sim.port(), 8 + 2.0 * plant.poll_interval,
                                       opt.window_s, false, false, row.scrape_ms));
            const Run& r = row.runs.back();
            std::cerr << "figure 10 " << row.name << " run " << i + 1 << ": " << num(r.rate, 0) << " values/s to the broker, "
                      << num(r.scrapes, 0) << " scrapes, " << num(100 * r.cpu_share, 1) << " % of a core (endpoint "
                      << num(100 * r.http_share, 3) << " %)\n";
        }
    }
    for (const Row& row : rows) {
        table.add({row.name, shown(row.runs, &Run::rate, 0), shown(row.runs, &Run::dropped, 0),
                   shown(row.runs, &Run::scrapes, 0), shown(row.runs, &Run::cpu_share, 2, 100),
                   shown(row.runs, &Run::http_share, 3, 100), shown(row.runs, &Run::cpu_us, 2)});
    }
    table.note("100 devices x 1,000 Double channels; as figure 7, what the service hands to the broker by its own");
    table.note("counters, nobody subscribing. Scrapes: GET /metrics over a fresh HTTP/1.0 connection each, from the");
    table.note("benchmark. CPU: the service process, from /proc; endpoint threads: its civetweb threads alone (the");
    table.note("request threads build and send each answer), which the process's own spread would hide.");
    table.print();
}

// node-opcua serving the plant's variables (bench/node_bulk_server.js), as an OPC UA server
// of another make than the simulation server; stopped by PID when it goes.
class NodeBulkServer {
public:
    bool start(const Plant& plant) {
        port_ = test::free_port();
        std::string ns;
        for (int d = 0; d < plant.devices; ++d) ns += (d ? "," : "") + std::to_string(kFirstSid + d);
        const std::string source = UAFERRY_SOURCE_DIR;
        ::setenv("NODE_PATH", (source + "/tests/peers/node_modules").c_str(), 1);
        std::string node = "/usr/bin/node";
        if (::access(node.c_str(), X_OK) != 0) node = "/usr/local/bin/node";
        if (!proc.start({node, source + "/bench/node_bulk_server.js", std::to_string(port_),
                         std::to_string(plant.per_device), ns},
                        dir / "node.out")) {
            return false;
        }
        return test::eventually([this] { return proc.output().find("READY") != std::string::npos || !proc.running(); },
                                std::chrono::seconds(180), std::chrono::milliseconds(200)) &&
               proc.running();
    }
    int port() const { return port_; }
    std::string output() const { return proc.output(); }

private:
    test::TempDir dir;
    test::ChildProcess proc;
    int port_ = 0;
};

void figure_wire(const Options& opt) {
    Table table("Figure 11: the publish path, one port, 10,000 channels, batch, poll_interval 1 (median (min-max) of " +
                    std::to_string(opt.runs) + " runs, builds alternating)",
                {"OPC UA server", "payload", "build", "values/s", "values lost", "CPU us per value", "CPU % of a core"});
    struct Build {
        std::string name, binary;
    };
    std::vector<Build> builds;
    if (!opt.baseline.empty()) builds.push_back({"before", opt.baseline});
    builds.push_back({opt.baseline.empty() ? "this" : "after", service_binary});
    const std::string own = service_binary;
    for (const char* server : {"node-opcua", "simulation"}) {
        Plant plant = plant_of(10, 1000);
        Broker broker;
        NodeBulkServer node;
        Peers peers;
        int server_port = 0;
        if (std::string(server) == "node-opcua") {
            if (!broker.start() || !node.start(plant)) {
                std::cerr << "figure 11: node-opcua does not start\n" << node.output();
                return;
            }
            server_port = node.port();
        } else {
            if (!peers.start(plant, {}, std::chrono::seconds(60), "figure 11")) return;
            server_port = peers.sim.port();
        }
        const int broker_port = std::string(server) == "node-opcua" ? broker.port() : peers.broker.port();
        for (const char* payload : {"text", "json"}) {
            plant.payload = payload;
            std::vector<std::vector<Run>> runs(builds.size());
            for (int i = 0; i < opt.runs; ++i) {
                for (size_t b = 0; b < builds.size(); ++b) {
                    service_binary = builds[b].binary;
                    runs[b].push_back(measure(plant, broker_port, server_port, 10, opt.window_s, false));
                    const Run& r = runs[b].back();
                    std::cerr << "figure 11 " << server << " " << payload << " " << builds[b].name << " run " << i + 1
                              << ": " << num(r.rate, 0) << " values/s, cpu " << num(r.cpu_us, 2) << " us/value\n";
                }
            }
            for (size_t b = 0; b < builds.size(); ++b) {
                table.add({server, payload, builds[b].name, shown(runs[b], &Run::rate, 0), shown(runs[b], &Run::lost, 0),
                           shown(runs[b], &Run::cpu_us, 2), shown(runs[b], &Run::cpu_share, 1, 100)});
            }
        }
    }
    service_binary = own;
    table.note("10 devices x 1,000 Double channels, a subscriber receiving every value. node-opcua: the npm server of");
    table.note("bench/node_bulk_server.js with the same variables as the simulation server's --bulk. before: the");
    table.note("--baseline build; the builds take turns within each row, so both see the same machine.");
    table.print();
}

// Structures against scalars: the same plant of json channels, once as 8-field structures
// and once as Doubles, taken in turns within each run against one server holding both.
void figure_structures(const Options& opt) {
    Table table("Figure 14: structures, one port, 10,000 channels, batch, payload json, poll_interval 1 (median "
                "(min-max) of " + std::to_string(opt.runs) + " runs)",
                {"channels", "values/s", "values lost", "CPU us per value", "CPU % of a core", "peak RSS MiB"});
    struct Row {
        const char* name;
        bool structures;
        std::vector<Run> runs;
    };
    Row rows[] = {{"structure of 8 fields", true, {}}, {"Double scalar", false, {}}};
    Peers peers;
    Plant plant = plant_of(10, 1000);
    plant.payload = "json";
    if (!peers.start(plant, {"--bulk-structures", std::to_string(plant.per_device)}, std::chrono::seconds(60),
                     "figure 14"))
        return;
    for (int i = 0; i < opt.runs; ++i) {
        for (Row& row : rows) {
            plant.structures = row.structures;
            row.runs.push_back(measure(plant, peers.broker.port(), peers.sim.port(), 8 + 2.0 * plant.poll_interval,
                                       opt.window_s, false));
            const Run& r = row.runs.back();
            std::cerr << "figure 14 " << row.name << " run " << i + 1 << ": " << num(r.rate, 0) << " values/s, cpu "
                      << num(r.cpu_us, 2) << " us/value, " << num(100 * r.cpu_share, 1) << " % of a core\n";
        }
    }
    for (const Row& row : rows) {
        table.add({row.name, shown(row.runs, &Run::rate, 0), shown(row.runs, &Run::lost, 0),
                   shown(row.runs, &Run::cpu_us, 2), shown(row.runs, &Run::cpu_share, 1, 100),
                   shown(row.runs, &Run::hwm_mib, 1)});
    }
    table.note("10 devices x 1,000 channels, a subscriber receiving every value. structure: value_type STRUCT on the");
    table.note("simulation server's BulkStruct.k (--bulk-structures: BulkRecord, 8 fields of Double, Float, Int32,");
    table.note("UInt64, Boolean, UInt16 and String), decoded from the type's definition and published as a JSON");
    table.note("object; scalar: DOUBLE on Bulk.k. The two rows take turns within each run against the same server.");
    table.print();
}

// Sparkplug B beside json on the plant of figure 6's batch row, with the server changing every
// value every second so that report by exception leaves nothing out: the two payloads take
// turns within each run, so that a machine busy with something else weighs on both alike.
// Values are what a subscriber received: json messages, or the metrics of the DDATA it
// decoded.
void figure_sparkplug(const Options& opt) {
    Table table("Figure 12: Sparkplug B and json, batch, one port, 10,000 channels, every value changing every "
                "second, poll_interval 1 (median (min-max) of " + std::to_string(opt.runs) + " runs, payloads alternating)",
                {"payload", "values/s received", "messages/s", "values/s to the broker", "CPU us per value",
                 "CPU % of a core", "peak RSS MiB"});
    struct Row {
        const char* payload;
        std::vector<Run> runs;
    };
    Row rows[] = {{"json", {}}, {"sparkplug", {}}};
    TempDir state;
    Peers peers;
    Plant plant = plant_of(10, 1000);
    plant.state_dir = state.path().string();
    if (!peers.start(plant, {"--bulk-change", "--change-ms", "1000", "--change-share", "100"},
                     std::chrono::seconds(60), "figure 12"))
        return;
    for (int i = 0; i < opt.runs; ++i) {
        for (Row& row : rows) {
            plant.payload = row.payload;
            row.runs.push_back(measure(plant, peers.broker.port(), peers.sim.port(), 8 + 2.0 * plant.poll_interval,
                                       opt.window_s, false));
            const Run& r = row.runs.back();
            std::cerr << "figure 12 " << row.payload << " run " << i + 1 << ": " << num(r.rate, 0)
                      << " values/s received in " << num(r.payloads, 1) << " messages/s (" << num(r.published, 0)
                      << " to the broker, " << num(r.undecoded, 0) << " undecoded), cpu " << num(r.cpu_us, 2)
                      << " us/value, " << num(100 * r.cpu_share, 1) << " % of a core\n";
        }
    }
    for (const Row& row : rows) {
        table.add({row.payload, shown(row.runs, &Run::rate, 0), shown(row.runs, &Run::payloads, 1),
                   shown(row.runs, &Run::published, 0), shown(row.runs, &Run::cpu_us, 2),
                   shown(row.runs, &Run::cpu_share, 1, 100), shown(row.runs, &Run::hwm_mib, 1)});
    }
    const Spread json_us = spread_of(field_of(rows[0].runs, [](const Run& r) { return r.cpu_us; }));
    const Spread sparkplug_us = spread_of(field_of(rows[1].runs, [](const Run& r) { return r.cpu_us; }));
    table.note("10 devices x 1,000 Double channels; the simulation server changes every one every second");
    table.note("(--bulk-change --change-ms 1000 --change-share 100). json: \"payload\": \"json\", one message a value;");
    table.note("sparkplug: one edge node, one DDATA per device and pass holding the metrics that changed, decoded by");
    table.note("the subscriber, each metric a value. values/s to the broker: the service's own values_published.");
    if (json_us.valid && sparkplug_us.valid && json_us.median > 0) {
        table.note("sparkplug's CPU per value: " + num(100 * sparkplug_us.median / json_us.median, 0) +
                   " % of json's (medians).");
    }
    table.print();
}

// Events beside values on one port: a few channels polled every second and one events entry
// taking every event of the server, without the entry, with it and nothing raised, and with
// --events-per-s raised; the three taken in turns within each run, as in figure 10.
void figure_events(const Options& opt) {
    const std::string rate = num(opt.events_per_s, 0);
    Table table("Figure 13: events, one port, 10 channels, batch, poll_interval 1, one events entry, " + rate +
                    " events/s raised (median (min-max) of " + std::to_string(opt.runs) + " runs)",
                {"events", "events/s received", "events lost", "not at the service", "service events in/out per s", "event delay p99 / max ms",
                 "values/s per channel", "largest gap s", "values lost", "CPU % of a core", "CPU us per event",
                 "machine busy %"});
    struct Row {
        std::string name;
        const char* events;
        double per_s;
        std::vector<Run> runs;
    };
    Row rows[] = {{"no events entry", "", 0, {}}, {"entry, none raised", kEventsEntry, 0, {}},
                  {rate + "/s raised", kEventsEntry, opt.events_per_s, {}}};
    Peers peers;
    Plant plant = plant_of(1, 10);
    plant.cadence = true;
    if (!peers.start(plant, {"--events"}, std::chrono::seconds(60), "figure 13")) return;
    for (int i = 0; i < opt.runs; ++i) {
        for (Row& row : rows) {
            plant.events = row.events;
            row.runs.push_back(measure(plant, peers.broker.port(), peers.sim.port(), 8 + 2.0 * plant.poll_interval,
                                       opt.window_s, false, true, 0, row.per_s));
            const Run& r = row.runs.back();
            std::cerr << "figure 13 " << row.name << " run " << i + 1 << ": " << num(r.event_rate, 0)
                      << " events/s received, " << num(r.events_lost, 0) << " of " << num(r.events_raised, 0)
                      << " lost, largest gap " << num(r.largest_gap_s, 2) << " s, " << num(100 * r.cpu_share, 2)
                      << " % of a core\n";
        }
    }
    // CPU per event: the service's CPU above the row with the entry and nothing raised
    // (its median), over the events received; in brackets all of its CPU over them.
    const std::vector<double> idle = field_of(rows[1].runs, [](const Run& r) { return r.cpu_share; });
    const double idle_share = spread_of(idle).median;
    for (const Row& row : rows) {
        const bool raising = row.per_s > 0;
        const std::string delay = raising ? shown(row.runs, &Run::delay_p99_ms, 0) + " / " +
                                                shown(row.runs, &Run::delay_max_ms, 0)
                                          : "-";
        std::string per_event = "-";
        if (raising) {
            const auto above = field_of(row.runs, [&](const Run& r) {
                return r.event_rate > 0 ? (r.cpu_share - idle_share) * 1e6 / r.event_rate : 0;
            });
            const auto all = field_of(row.runs, [](const Run& r) {
                return r.event_rate > 0 ? r.cpu_share * 1e6 / r.event_rate : 0;
            });
            per_event = show(above, 1) + " [" + show(all, 1) + "]";
        }
        table.add({row.name, raising ? shown(row.runs, &Run::event_rate, 0) : "-",
                   raising ? shown(row.runs, &Run::events_lost, 0) + " of " + shown(row.runs, &Run::events_raised, 0)
                           : "-",
                   raising ? shown(row.runs, &Run::events_short, 0) : "-",
                   row.events[0] ? shown(row.runs, &Run::events_in, 0) + " / " + shown(row.runs, &Run::events_out, 0)
                                 : "-",
                   delay, shown(row.runs, &Run::per_channel, 2), shown(row.runs, &Run::largest_gap_s, 2),
                   shown(row.runs, &Run::lost, 0), shown(row.runs, &Run::cpu_share, 2, 100), per_event,
                   shown(row.runs, &Run::machine_share, 0, 100)});
    }
    table.note("1 device x 10 Double channels (Bulk.1..10), batch, poll_interval 1; the entry {\"name\": \"bench\"}");
    table.note("takes every event of the Server object. The benchmark raises the events through its own open62541");
    table.note("client, writing {\"count\": N} to ns=1;s=Events.Raise every 10 ms, from 2 s before the window to");
    table.note("its end. events lost: raised (the writes the server took) minus received by a subscriber of");
    table.note("/events/bench/bench, after waiting up to 15 s for the last; not at the service: of them, those the");
    table.note("service's events_received (its next report after that wait) does not count. service events in/out: events_received");
    table.note("and events_published of its stats topic over the window. event delay: from the event's Time (the");
    table.note("server's clock, this machine's) to the subscriber, every event of the run. largest gap: between two");
    table.note("values of one channel at the subscriber in the window. CPU us per event: the service's CPU above the");
    table.note("median of \"entry, none raised\", per event received; in brackets all of its CPU per event.");
    table.note("machine busy: all cores, everybody's processes (the simulation server and the broker included).");
    table.print();
}

int run(Options& opt) {
    if (opt.figures.empty()) opt.figures = {6, 7, 8, 9, 10, 11, 12, 13, 14};
    if (opt.figures.count(6)) figure_modes(opt);
    if (opt.figures.count(7)) figure_scale(opt);
    if (opt.figures.count(8)) figure_subscribe(opt);
    if (opt.figures.count(9)) figure_security(opt);
    if (opt.figures.count(10)) figure_metrics(opt);
    if (opt.figures.count(11)) figure_wire(opt);
    if (opt.figures.count(12)) figure_sparkplug(opt);
    if (opt.figures.count(13)) figure_events(opt);
    if (opt.figures.count(14)) figure_structures(opt);
    return 0;
}

}  // namespace
}  // namespace tarn::bench

int main(int argc, char** argv) {
    using namespace tarn::bench;
    Options opt;
    return figure_options("Usage: modes_bench [--figure 6|7|8|9|10|11|12|13|14]... [--runs R] [--window S] [--scrape-ms N] "
                          "[--service PATH] [--baseline PATH] [--events-per-s N]\n"
                          "  --figure N     6 single vs batch, 7 scale and limit, 8 subscriptions, 9 security,\n"
                          "                 10 the metrics endpoint's cost, 11 the publish path (node-opcua too),\n"
                          "                 12 Sparkplug B beside json, 13 events beside values on one port,\n"
                          "                 14 structures beside scalars\n"
                          "  --baseline P   figure 11: measure the uaferry at P in turns with this one\n"
                          "  --events-per-s N  figure 13: events raised a second (default 1000)\n"
                          "  --runs R       runs per figure (default 3)\n"
                          "  --window S     counting window per run, seconds (default 20)\n"
                          "  --scrape-ms N  figures 6-9 with the metrics endpoint scraped every N ms\n",
                          opt, 6, 14, service_binary)
        .number("--scrape-ms", opt.scrape_ms, 0)
        .number("--events-per-s", opt.events_per_s, kAboveZero)
        .text("--baseline", opt.baseline)
        .run(argc, argv, [&] { return run(opt); });
}
