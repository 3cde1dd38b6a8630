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
// With --ha the service runs as an active/standby pair with two brokers in its failover
// list, and the brokers and members take turns instead (chaos_ha.h). Both modes take the
// course of chaos_base.h and use the pieces of chaos_parts.h.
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
#include "bench_run.h"
#include "bench_options.h"
#include "chaos_base.h"
#include "chaos_ha.h"
#include "chaos_parts.h"
#include "mqtt/mosq_lib.h"
#include "mqtt/mqtt_pub.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/sim_server.h"
#include "support/ua_probe.h"

namespace tarn::bench {

using namespace tarn::test;
using namespace tarn::bench::chaos;

namespace {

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

class ChaosRun final : public ChaosRunBase<Window> {
public:
    explicit ChaosRun(const Options& opt)
        : ChaosRunBase(opt, {Peer::broker, Peer::batch_server, Peer::single_server}, true, "service") {}

private:
    bool start_brokers() override { return broker.start(); }
    std::vector<int> broker_ports() const override { return {broker.port()}; }

    // The one service, then two complete passes of every port.
    bool start_service() override {
        if (!service.start(service_config(broker.port(), batch.port(), single.port(), opt.channels, service.pki_dir()))) {
            std::cerr << "chaos: cannot start " << service_binary << "\n";
            return false;
        }
        service_started = Clock::now();
        service_started_wall = Wall::now();
        log = std::make_unique<LogTail>(service.log_path);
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
        return true;
    }

    // The warm-up kept quiet for the service's first --warmup seconds: its memory, CPU and
    // the machine's load after the warm-up count from here.
    void after_warm_up() override {
        proc_start = read_proc(service.pid());
        proc_start_at = Clock::now();
        machine = std::make_unique<MachineMeter>();
    }

    bool after_stop(bool went_on) override {
        if (!windows.back().cut_short) std::cerr << progress_line(windows.size() - 1) << "\n";
        if (!went_on) return false;
        unrecovered = recovered(windows.back()) ? 0 : unrecovered + 1;
        if (unrecovered == 3) {
            std::cerr << "chaos: three restarts in a row without values afterwards; ending the run\n";
            aborted = true;
            return false;
        }
        return true;
    }

    bool recovered(const Window& w) const {
        for (size_t p = 0; p < plant.size(); ++p)
            if (affects(w.step.peer, p) && !w.first_value[p]) return false;
        return true;
    }

    // False when the service has ended.
    bool close_window() override {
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
        // SIGKILL first when asked; stop() then reaps it (or sends SIGTERM and waits).
        const auto end = [sig](auto& process) {
            if (sig == SIGKILL) process.signal(SIGKILL);
            process.stop();
            return !process.running();
        };
        switch (peer) {
            case Peer::broker: counter.broker_restarted(); return end(broker);
            case Peer::batch_server: return end(batch);
            case Peer::single_server: return end(single);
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
                    case Peer::batch_server: return batch.start(batch_server_args(opt.channels), batch.port());
                    case Peer::single_server: return single.start(single_server_args(), single.port());
                    default: return false;
                }
            },
            kPeerStartBound_s, milliseconds(500));
    }

    bool restart(const Step& step) override {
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
    void finish() override {
        if (machine) machine_busy = machine->busy_share();
        if (sender) sender->stop();
        if (log) log->read(events);
        if (!service.running()) return;
        const ProcFigures f = read_proc(service.pid());
        if (f.ok) {
            last_proc = f;
            last_proc_at = Clock::now();
        }
        const auto t0 = Clock::now();
        stop_status = service.terminate(milliseconds(20000));
        stop_took_s = seconds_between(t0, Clock::now());
        if (!stop_status) service.proc.stop(milliseconds(100));
    }

    void report(int fd, double run_s) override {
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
            std::filesystem::copy_file(service.log_path, opt.log_copy, std::filesystem::copy_options::overwrite_existing, ec);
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

    Broker broker;
    Service service;
    std::unique_ptr<LogTail> log;
    std::unique_ptr<MachineMeter> machine;
    ProcFigures proc_start, last_proc;
    Clock::time_point proc_start_at, last_proc_at;
    double machine_busy = 0;
    std::optional<int> stop_status;
    double stop_took_s = 0;
    int unrecovered = 0;  // restarts in a row after which the service delivered nothing
};

// ---------------------------------------------------------------------------------------

// The run in the mode asked for; its exit status.
int run_chaos(const Options& opt) {
    // The tables go to the standard output this program was given; whatever the libraries
    // print there (the OPC UA probes' connection errors during outages) goes nowhere, and
    // the fixtures' own log lines go to standard error.
    const int report_fd = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    ::close(null_fd);
    spdlog::set_default_logger(spdlog::stderr_color_mt("chaos"));
    install_stop_handlers();
    int status = 1;
    if (opt.ha) {
        HaChaosRun run(opt);
        status = run.run(report_fd);
    } else {
        ChaosRun run(opt);
        status = run.run(report_fd);
    }
    ::close(report_fd);
    return status;
}

}  // namespace
}  // namespace tarn::bench

int main(int argc, char** argv) {
    using namespace tarn::bench;
    Options opt;
    return OptionReader(
               "Usage: chaos_run [--ha] [--restarts N] [--seed S] [--minutes M] [--service PATH]\n"
               "                 [--channels N] [--warmup S] [--trace FILE] [--save-log FILE]\n"
               "  --ha          an active/standby pair (gw-a, gw-b) with two bridged brokers in its failover\n"
               "                list; the broker in use and the active member take turns in being stopped\n"
               "                (--trace and --save-log do not apply)\n"
               "  --restarts N  restarts of each peer (broker, batch server, single server; default 20;\n"
               "                with --ha: stops of a broker and of a member, each)\n"
               "  --seed S      seed of the pause and up-time sequence (default 20240611)\n"
               "  --minutes M   instead of a count: keep restarting peers for M minutes\n"
               "  --service P   the uaferry binary to run (default: the one of this build)\n"
               "  --channels N  changing variables read by the batch port (default 2000)\n"
               "  --warmup S    quiet seconds after the service's start before the first restart (default 60)\n"
               "  --trace F     write every row and every pass (times in s from the service's start) to F as CSV\n"
               "  --save-log F  copy the service's log file (the newest one) to F at the end\n"
               "The tables go to standard output, progress to standard error. Exit status 0 when the\n"
               "service survived every restart, 1 otherwise, 2 for wrong arguments.\n")
        .flag("--ha", opt.ha)
        .text("--service", service_binary)
        .text("--trace", opt.trace_path)
        .text("--save-log", opt.log_copy)
        .number("--restarts", opt.restarts, 1)
        .number("--seed", opt.seed, 0, 4294967295.0)
        .number("--minutes", opt.minutes, kAboveZero)
        .number("--channels", opt.channels, 1)
        .number("--warmup", opt.warmup_s, 0)
        .run(argc, argv, [&] { return run_chaos(opt); });
}
