// Time to the first value after the peer in use dies, for each high-availability
// mechanism of the real uaferry binary, all on free loopback ports:
//   failover    two brokers; the service has url = broker A and failover = [broker B].
//               The broker the values arrive on is killed (SIGKILL); measured: the kill
//               to the first value on the other broker. The killed broker is started
//               again on its port, so the next run kills the other one.
//   alternates  two simulation servers; the port has tcp = server A and alternates =
//               [server B]. The servers differ in one variable ("Source": 1 or 2), read as
//               the port's first channel, so a value tells which server it came from; the
//               server in use is killed; measured: the kill to the first value read from
//               the other server (a value of the old one still on its way does not count).
//               The killed server is started again on its port.
//   takeover    one broker, one server, two members of a redundancy group (priority 1 and
//               2); the active member is killed; measured: the kill to the first value
//               after the standby's first "active" heartbeat (values from the killed member
//               still on their way come before that); also shown: the kill to that
//               heartbeat. The killed member is started again and takes over again (it has
//               the lower priority number) before the next run.
// Each kind runs --runs times with poll_interval 1 s and three channels, once per server
// delay of --latency-ms (uaferry-sim --latency-ms: every request answered that much later).
// The moment of a kill is drawn at random within a poll interval after a value arrived:
// the value that tells which peer is in use ends a pass, and a kill right after it would
// always fall at the same point of the service's poll cycle.
//
// Threads: the main thread drives everything; each MqttProbe records on its own library
// thread. Ownership: every child process belongs to an RAII object (Broker, SimServer,
// Service) and is stopped by PID when it goes out of scope, also after Ctrl-C (SIGINT and
// SIGTERM end every wait and let the program report what it has).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_options.h"
#include "bench_report.h"
#include "bench_run.h"
#include "e2e/service_fixture.h"

namespace tarn::bench {

using namespace tarn::test;
using nlohmann::json;

namespace {

// How long a run waits for its first value, and for the peers to settle between runs.
constexpr double kValueBound_s = 30;
constexpr double kSettleBound_s = 60;

const std::string kDevices = "/devices/";
const std::string kSourceTopic = "/devices/plc_2/controls/source";
const std::string kGroup = "line-1";

struct Options {
    int runs = 10;
    std::string only;                // empty: every kind
    std::vector<int> latencies{0, 5};  // server delays, ms
};

// One kind at one server delay: a figure per run (none when no value came in time), and
// for the takeover the kill to the standby's claim.
struct Result {
    std::string kind;
    int latency_ms = 0;
    std::vector<std::optional<double>> runs;
    std::vector<double> claims;
};

// Waits a random part of the 1 s poll interval (the same sequence every run of the program),
// so that a kill falls anywhere in the service's poll cycle; false when interrupted.
bool random_phase() {
    static std::mt19937 random(20240611);
    return pause_for(static_cast<double>(random()) / 4294967296.0);
}

// The variables of a simulation server numbered `source`: the same address space for
// every server, "Source" tells them apart, "Count" counts up once a second.
std::string sim_variables(int source) {
    return json{{"variables",
                 {{{"ns", 2}, {"id", "Source"}, {"type", "Int32"}, {"value", source}},
                  {{"ns", 2}, {"id", "Speed"}, {"type", "Double"}, {"value", 1.5}},
                  {{"ns", 2}, {"id", "Count"}, {"type", "UInt32"}, {"value", 0}, {"change", true}}}}}
        .dump();
}

// The port: "source" first, so the first value of a pass tells the server.
json plant_port(int sim_port) {
    return sim_port_json("plc", sim_port, 1, "plc", {2},
                         json::parse(R"([{"name": "source", "value_type": "INT32", "node_id": "Source"},
                                         {"name": "speed", "value_type": "DOUBLE", "node_id": "Speed"},
                                         {"name": "count", "value_type": "UINT32", "node_id": "Count"}])"));
}

bool is_value(const MqttProbe::Received& m) {
    return m.topic.compare(0, kDevices.size(), kDevices) == 0 && m.topic.size() > 3 &&
           m.topic.compare(m.topic.size() - 3, 3, "/on") != 0;
}

// The first message on `probe` that arrived at or after `from` and passes `pred`, waited
// for (bounded, interruptible).
std::optional<MqttProbe::Received> first_after(const MqttProbe& probe, Clock::time_point from,
                                               const std::function<bool(const MqttProbe::Received&)>& pred,
                                               double timeout_s = kValueBound_s) {
    std::optional<MqttProbe::Received> found;
    wait_until(
        [&] {
            for (const auto& m : probe.messages())
                if (m.at >= from && pred(m)) {
                    found = m;
                    return true;
                }
            return false;
        },
        timeout_s, std::chrono::milliseconds(5));
    return found;
}

// A server started with the variables of `source` and the delay, from a file in `dir`.
bool start_sim(SimServer& sim, const TempDir& dir, int source, int latency_ms) {
    const auto file = dir.write("sim" + std::to_string(source) + ".json", sim_variables(source));
    return sim.start({"--config", file.string(), "--change-ms", "1000", "--latency-ms", std::to_string(latency_ms)});
}

void progress(const Result& r) {
    const auto& last = r.runs.back();
    std::cerr << "ha_bench: " << r.kind << " (server delay " << r.latency_ms << " ms) run " << r.runs.size() << ": "
              << (last ? num(*last, 3) + " s" : std::string("no value within ") + num(kValueBound_s, 0) + " s") << "\n";
}

// ---------------------------------------------------------------------------------------
// failover

Result failover(const Options& opt, int latency_ms) {
    Result r{"failover", latency_ms, {}, {}};
    TempDir dir;
    Broker brokers[2];
    SimServer sim;
    if (!brokers[0].start() || !brokers[1].start() || !start_sim(sim, dir, 1, latency_ms)) {
        std::cerr << "ha_bench: cannot start the brokers or the server\n";
        return r;
    }
    std::unique_ptr<MqttProbe> probes[2];
    const auto watch = [&](int i) {
        probes[i] = std::make_unique<MqttProbe>();
        return probes[i]->connect(brokers[i].port()) && probes[i]->subscribe("/devices/#");
    };
    if (!watch(0) || !watch(1)) return r;
    json doc = json::parse(service_document(brokers[0].port(), json::array({plant_port(sim.port())}), false));
    doc["mqtt"]["failover"] = json::array({{{"url", "127.0.0.1"}, {"port", brokers[1].port()}}});
    Service service;
    service.write_config(doc.dump(2));
    if (!service.start() || !first_after(*probes[0], Clock::now(), is_value)) {
        std::cerr << "ha_bench: failover: no value on the first broker\n";
        return r;
    }
    for (int run = 0; run < opt.runs && !interrupted; ++run) {
        // The broker in use is the one the values arrive on.
        probes[0]->clear();
        probes[1]->clear();
        int used = -1;
        wait_until(
            [&] {
                for (int i : {0, 1})
                    if (probes[i]->count() > 0) used = i;
                return used >= 0;
            },
            kSettleBound_s);
        if (used < 0) break;
        const int other = 1 - used;
        if (!random_phase()) break;
        probes[other]->clear();
        const auto killed_at = Clock::now();
        brokers[used].signal(SIGKILL);
        const auto first = first_after(*probes[other], killed_at, is_value);
        r.runs.push_back(first ? std::optional<double>(seconds_between(killed_at, first->at)) : std::nullopt);
        progress(r);
        brokers[used].stop();
        if (!first || !brokers[used].start(brokers[used].port()) || !watch(used)) break;
        pause_for(2);  // two passes on the broker now in use
    }
    return r;
}

// ---------------------------------------------------------------------------------------
// alternates

Result alternates(const Options& opt, int latency_ms) {
    Result r{"alternates", latency_ms, {}, {}};
    TempDir dir;
    Broker broker;
    SimServer sims[2];
    if (!broker.start() || !start_sim(sims[0], dir, 1, latency_ms) || !start_sim(sims[1], dir, 2, latency_ms)) {
        std::cerr << "ha_bench: cannot start the broker or the servers\n";
        return r;
    }
    MqttProbe probe;
    if (!probe.connect(broker.port()) || !probe.subscribe("/devices/#")) return r;
    json port = plant_port(sims[0].port());
    port["connection"]["tcp"]["alternates"] = json::array({{{"url", "opc.tcp://127.0.0.1"}, {"port", sims[1].port()}}});
    Service service;
    service.write_config(service_document(broker.port(), json::array({port}), false));
    const auto on_source = [](const MqttProbe::Received& m) { return m.topic == kSourceTopic; };
    if (!service.start() || !first_after(probe, Clock::now(), on_source)) {
        std::cerr << "ha_bench: alternates: no value\n";
        return r;
    }
    for (int run = 0; run < opt.runs && !interrupted; ++run) {
        // The server in use is the one whose number the next value carries.
        probe.clear();
        const auto now = first_after(probe, Clock::now(), on_source, kSettleBound_s);
        if (!now || (now->payload != "1" && now->payload != "2")) break;
        const int used = now->payload == "1" ? 0 : 1;
        const std::string other = used == 0 ? "2" : "1";
        if (!random_phase()) break;
        probe.clear();
        const auto killed_at = Clock::now();
        sims[used].signal(SIGKILL);
        const auto first = first_after(probe, killed_at, [&](const MqttProbe::Received& m) {
            return on_source(m) && m.payload == other;
        });
        r.runs.push_back(first ? std::optional<double>(seconds_between(killed_at, first->at)) : std::nullopt);
        progress(r);
        if (!first || !sims[used].restart()) break;
        pause_for(2);
    }
    return r;
}

// ---------------------------------------------------------------------------------------
// takeover

// A member of the pair: its own instance and priority, the rest the same.
void write_member(Service& member, const std::string& instance, int priority, int broker_port, int sim_port) {
    member.write_config(service_document(broker_port, json::array({plant_port(sim_port)}), false,
                                         {{"instance", instance},
                                          {"status", json::object()},
                                          {"redundancy", {{"group", kGroup}, {"priority", priority}}}}));
}

// The pair is settled: the last role each member published after `since` is what it
// should be (`standby` empty: one member only), and a value arrived after those.
bool pair_settled(const MqttProbe& probe, Clock::time_point since, const std::string& active,
                  const std::string& standby = "") {
    std::optional<Clock::time_point> a, s, value;
    if (standby.empty()) s = since;
    for (const auto& m : probe.messages()) {
        if (m.at < since) continue;
        if (m.topic == "/uaferry/" + active + "/role") a = m.payload == "active" ? std::optional(m.at) : std::nullopt;
        if (!standby.empty() && m.topic == "/uaferry/" + standby + "/role")
            s = m.payload == "standby" ? std::optional(m.at) : std::nullopt;
        if (is_value(m)) value = m.at;
    }
    return a && s && value && *value > *a && *value > *s;
}

Result takeover(const Options& opt, int latency_ms) {
    Result r{"takeover", latency_ms, {}, {}};
    TempDir dir;
    Broker broker;
    SimServer sim;
    if (!broker.start() || !start_sim(sim, dir, 1, latency_ms)) {
        std::cerr << "ha_bench: cannot start the broker or the server\n";
        return r;
    }
    MqttProbe probe;
    if (!probe.connect(broker.port()) || !probe.subscribe("/devices/#") || !probe.subscribe("/uaferry/#")) return r;
    Service first, second;
    write_member(first, "gw-a", 1, broker.port(), sim.port());
    write_member(second, "gw-b", 2, broker.port(), sim.port());
    auto started_at = Clock::now();
    if (!first.start() || !wait_until([&] { return pair_settled(probe, started_at, "gw-a"); }, kSettleBound_s) ||
        !second.start() || !wait_until([&] { return pair_settled(probe, started_at, "gw-a", "gw-b"); }, kSettleBound_s) ||
        !second.wait_log("Redundancy: member gw-a (priority 1) is there", std::chrono::seconds(30))) {
        std::cerr << "ha_bench: takeover: the pair did not form\n";
        return r;
    }
    const std::string claim = "/uaferry/redundancy/" + kGroup + "/gw-b";
    for (int run = 0; run < opt.runs && !interrupted; ++run) {
        if (!first_after(probe, Clock::now(), is_value, kSettleBound_s) || !random_phase()) break;
        probe.clear();
        const auto killed_at = Clock::now();
        first.proc.signal(SIGKILL);
        const auto claimed = first_after(probe, killed_at, [&](const MqttProbe::Received& m) {
            return m.topic == claim && m.payload.find("\"active\"") != std::string::npos;
        });
        const auto value = claimed ? first_after(probe, claimed->at, is_value) : std::nullopt;
        r.runs.push_back(value ? std::optional<double>(seconds_between(killed_at, value->at)) : std::nullopt);
        if (claimed) r.claims.push_back(seconds_between(killed_at, claimed->at));
        progress(r);
        first.proc.stop();
        started_at = Clock::now();
        if (!value || !first.start() ||
            !wait_until([&] { return pair_settled(probe, started_at, "gw-a", "gw-b"); }, kSettleBound_s))
            break;
        pause_for(2);
    }
    return r;
}

// ---------------------------------------------------------------------------------------

void report(const std::vector<Result>& results, int runs) {
    Table table("Time from SIGKILL of the peer in use to the first value afterwards at a subscriber, s (" +
                    std::to_string(runs) + " runs each; poll_interval 1 s, which bounds the figures: after the switch "
                    "the next pass comes up to 1 s later)",
                {"kind", "server delay ms", "median", "worst", "best", "runs without a value", "each run, in order"});
    for (const auto& r : results) {
        std::vector<double> got;
        std::string each;
        size_t missing = 0;
        for (const auto& v : r.runs) {
            if (v) got.push_back(*v);
            missing += v ? 0 : 1;
            each += (each.empty() ? "" : " ") + (v ? num(*v, 2) : std::string("-"));
        }
        const Spread s = spread_of(got);
        table.add({r.kind, std::to_string(r.latency_ms), s.valid ? num(s.median, 2) : "n/a",
                   s.valid ? num(s.max, 2) : "n/a", s.valid ? num(s.min, 2) : "n/a",
                   std::to_string(missing) + " of " + std::to_string(r.runs.size()), each});
    }
    table.note("each kill falls at a random moment of the poll cycle (drawn in 0-1 s after a value arrived).");
    table.note("failover: kill the broker the values arrive on; until the first value on the other broker.");
    table.note("alternates: kill the server in use; until the first value read from the other server (the");
    table.note("servers differ in the first channel's value, so a value of the killed one still on its way");
    table.note("does not count).");
    table.note("takeover: kill the active member (priority 1); until the first value after the standby's first");
    table.note("\"active\" heartbeat. The killed member is started again and takes over again before the next run.");
    for (const auto& r : results)
        if (!r.claims.empty()) {
            const Spread s = spread_of(r.claims);
            table.note("takeover, server delay " + std::to_string(r.latency_ms) +
                       " ms: kill -> the standby's \"active\" heartbeat, median / worst s: " + num(s.median, 2) + " / " +
                       num(s.max, 2));
        }
    table.print();
}

// "5" or "0,5,20": whole milliseconds from 0 to 1000.
bool read_latencies(const std::string& text, std::vector<int>& out) {
    out.clear();
    for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        char* end = nullptr;
        const long ms = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || ms < 0 || ms > 1000) return false;
        out.push_back(static_cast<int>(ms));
        start = comma + 1;
    }
    return true;
}

// Every kind asked for at every server delay; the exit status.
int measure_all(const Options& opt) {
    install_stop_handlers();
    const std::vector<std::pair<std::string, Result (*)(const Options&, int)>> kinds{
        {"failover", failover}, {"alternates", alternates}, {"takeover", takeover}};
    std::vector<Result> results;
    for (const auto& [name, measure] : kinds) {
        if (!opt.only.empty() && opt.only != name) continue;
        for (int latency : opt.latencies) {
            if (interrupted) break;
            results.push_back(measure(opt, latency));
        }
    }
    report(results, opt.runs);
    bool complete = !interrupted;
    for (const auto& r : results) {
        complete = complete && static_cast<int>(r.runs.size()) == opt.runs;
        for (const auto& v : r.runs) complete = complete && v.has_value();
    }
    return complete ? 0 : 1;
}

}  // namespace
}  // namespace tarn::bench

int main(int argc, char** argv) {
    using namespace tarn::bench;
    Options opt;
    return OptionReader("Usage: ha_bench [--runs N] [--only failover|alternates|takeover] [--latency-ms LIST]\n"
                        "  --runs N          kills per kind and server delay (default 10)\n"
                        "  --only KIND       measure one kind only\n"
                        "  --latency-ms LIST server delays in ms, comma separated (default 0,5): uaferry-sim answers\n"
                        "                    every request that much later\n"
                        "The table goes to standard output, progress to standard error. Exit status 0 when every\n"
                        "run saw its value, 1 otherwise, 2 for wrong arguments.\n")
        .number("--runs", opt.runs, 1, 1000)
        .option("--only",
                [&](const std::string& kind) {
                    opt.only = kind;
                    return kind == "failover" || kind == "alternates" || kind == "takeover";
                })
        .option("--latency-ms", [&](const std::string& list) { return read_latencies(list, opt.latencies); })
        .run(argc, argv, [&] { return measure_all(opt); });
}
