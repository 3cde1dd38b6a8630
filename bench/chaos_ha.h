// The --ha mode of the chaos run: the service as an active/standby pair (gw-a priority 1,
// gw-b priority 2, the same file apart from instance, priority and status prefix) whose
// members have a failover list of two brokers, A (url) and B (failover). A bridges every
// topic with B, so the two act as two nodes of one cluster; this program's subscriber and
// command sender follow the brokers as a consumer of such a cluster would (the next one
// 100 ms after losing theirs). The plant, the servers and the commands are those of the
// plain mode; the servers are not stopped.
//
// After the warm-up a broker and a member take turns: the broker the active member
// publishes on (its last "connected to broker" line), then the active member, each stopped
// by SIGKILL and SIGTERM alternately and kept down for a pause drawn from the seeded
// sequence, then started again; a member is back once the pair has its roles again (gw-a
// active, gw-b standby). One row per stop: the longest stretch without a value of a port
// at the subscriber, values missing in the passes, values that came twice in a pass (two
// members publishing), the commands read back and the commands written twice, counted in
// both members' logs ("OpcClient::write_value ok param: NODE, value: V"; every command
// carries a value of its own).
//
// Threads and ownership as in the plain mode: the main thread drives; the subscriber and
// the command link run their own loop threads; the command sender a thread of its own;
// every child process belongs to an RAII object and is stopped by PID.
#pragma once

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chaos_base.h"
#include "chaos_parts.h"
#include "support/broker.h"
#include "support/sim_server.h"

namespace tarn::bench::chaos {

// The group and its members' numbers; a member's status topics are below
// kStatusPrefix/INSTANCE.
inline const char* const kHaGroup = "chaos";

struct HaMember {
    std::string instance;
    int priority = 0;
    std::string config;
    Service service;
    std::unique_ptr<LogTail> log;
    std::string status_prefix() const { return std::string(kStatusPrefix) + "/" + instance; }
};

// One row: from the stop of a broker or member to the next stop (row 0: the warm-up).
struct HaWindow {
    Step step;
    std::string target = "none (warm-up)";
    Clock::time_point start_at, end_at;
    Wall::time_point start_wall, end_wall;
    double gone_s = 0;                  // signal -> the broker accepts connections again / the member runs again
    std::optional<double> rejoined_s;   // member: signal -> the pair has its roles again
    bool back = true;
    bool survived = true;               // both members ran at the end of the row
    bool cut_short = false;
};

// Writes counted in the members' logs per "NODE VALUE".
inline std::map<std::string, int> count_writes(const std::vector<std::filesystem::path>& log_dirs) {
    static const std::regex line(R"(OpcClient::write_value ok param: (\S+), value: (\S+))");
    std::map<std::string, int> writes;
    for (const auto& dir : log_dirs) {
        std::error_code ec;
        for (const auto& file : std::filesystem::directory_iterator(dir, ec)) {
            std::ifstream in(file.path());
            for (std::string text; std::getline(in, text);) {
                std::smatch m;
                if (std::regex_search(text, m, line)) ++writes[m[1].str() + " " + m[2].str()];
            }
        }
    }
    return writes;
}

class HaChaosRun final : public ChaosRunBase<HaWindow> {
public:
    explicit HaChaosRun(const Options& opt) : ChaosRunBase(opt, {Peer::broker, Peer::member}, false, "pair") {
        members[0].instance = "gw-a";
        members[0].priority = 1;
        members[1].instance = "gw-b";
        members[1].priority = 2;
    }

private:
    std::string member_config(const HaMember& m) const {
        auto doc = nlohmann::json::parse(
            service_config(brokers[0].port(), batch.port(), single.port(), opt.channels, m.service.pki_dir()));
        doc["instance"] = m.instance;
        doc["status"] = {{"topic_prefix", m.status_prefix()}};
        doc["redundancy"] = {{"group", kHaGroup}, {"priority", m.priority}};
        doc["mqtt"]["failover"] = nlohmann::json::array({{{"url", "127.0.0.1"}, {"port", brokers[1].port()}}});
        doc["command_qos"] = 1;
        return doc.dump(1) + "\n";
    }

    std::string role(const HaMember& m, Clock::time_point since = Clock::time_point::min()) {
        return counter.status_of(m.status_prefix() + "/role", since);
    }
    // gw-a active and gw-b standby, both running; `restarted` (if any) said so after `since`.
    bool pair_settled(const HaMember* restarted = nullptr, Clock::time_point since = Clock::time_point::min()) {
        for (auto& m : members)
            if (!m.service.running() || (&m == restarted && role(m, since).empty())) return false;
        return role(members[0]) == "active" && role(members[1]) == "standby";
    }

    bool start_brokers() override {
        // B first: A's bridge goes to it.
        if (!brokers[1].start()) return false;
        brokers[0].bridge_to(brokers[1].port());
        return brokers[0].start();
    }
    std::vector<int> broker_ports() const override { return {brokers[0].port(), brokers[1].port()}; }

    // gw-a first, then gw-b; then waits until the pair has settled with two complete passes
    // of every port.
    bool start_service() override {
        service_started_wall = Wall::now();
        for (auto& m : members) {
            m.config = member_config(m);
            if (!m.service.start(m.config)) {
                std::cerr << "chaos: cannot start " << service_binary << "\n";
                return false;
            }
            m.log = std::make_unique<LogTail>(m.service.log_path);
            // gw-a first, so the pair starts in its settled order.
            if (&m == &members[0] && !wait_until([&] { return role(m) == "active"; }, 60, milliseconds(100))) {
                std::cerr << "chaos: gw-a did not become active within 60 s\n";
                return false;
            }
        }
        service_started = Clock::now();
        std::cerr << "chaos --ha: brokers :" << brokers[0].port() << " and :" << brokers[1].port()
                  << " (bridged), batch server :" << batch.port() << ", single server :" << single.port()
                  << ", members gw-a pid " << members[0].service.pid() << ", gw-b pid " << members[1].service.pid()
                  << "\n";
        const bool ready = wait_until(
            [this] { return pair_settled() && counter.pass_count(0) >= 2 && counter.pass_count(1) >= 2; }, 60,
            milliseconds(100));
        if (!ready) {
            std::cerr << "chaos: the pair did not settle with two complete passes of each port within 60 s\n";
            return false;
        }
        return true;
    }

    bool after_stop(bool went_on) override {
        std::cerr << progress_line(windows.size() - 1) << "\n";
        return went_on;
    }

    // A member that has ended does not end the run: it is started again with the next stop.
    bool close_window() override {
        HaWindow& w = windows.back();
        w.end_at = Clock::now();
        w.end_wall = Wall::now();
        w.survived = members[0].service.running() && members[1].service.running();
        for (auto& m : members) m.log->read(events);
        return true;
    }

    // The member whose role is active and which runs (gw-a when none says so).
    HaMember& active_member() {
        for (auto& m : members)
            if (m.service.running() && role(m) == "active") return m;
        return members[0];
    }

    // The broker the active member publishes on: the last one its log names, A before any.
    size_t broker_in_use() {
        const std::string text = read_file(active_member().service.log_path);
        const std::string mark = "MqttPub (publisher): connected to broker 127.0.0.1:";
        const size_t at = text.rfind(mark);
        if (at == std::string::npos) return 0;
        return std::atoi(text.c_str() + at + mark.size()) == brokers[1].port() ? 1 : 0;
    }

    bool restart(const Step& step) override {
        HaWindow w;
        w.step = step;
        w.start_at = Clock::now();
        w.start_wall = Wall::now();
        const bool broker = step.peer == Peer::broker;
        const size_t b = broker ? broker_in_use() : 0;
        HaMember* member = broker ? nullptr : &active_member();
        w.target = broker ? std::string("broker ") + (b == 0 ? "A" : "B") : member->instance;
        if (broker) {
            if (step.signal == SIGKILL) brokers[b].signal(SIGKILL);
            brokers[b].stop();
        } else {
            if (step.signal == SIGKILL) member->service.proc.signal(SIGKILL);
            member->service.proc.stop(milliseconds(5000));
        }
        windows.push_back(w);
        HaWindow& cur = windows.back();
        if (!pause_for(step.pause_s)) {
            cur.cut_short = true;
            return false;
        }
        const auto restarted_at = Clock::now();
        cur.back = wait_until(
            [&] { return broker ? brokers[b].start(brokers[b].port()) : member->service.start(member->config); },
            kPeerStartBound_s, milliseconds(500));
        cur.gone_s = seconds_between(cur.start_at, Clock::now());
        if (!cur.back) {
            std::cerr << "chaos: " << cur.target << " did not start again; ending the run\n";
            aborted = true;
            return false;
        }
        if (!broker) {
            if (wait_until([&] { return pair_settled(member, restarted_at); }, kRecoveryBound_s, milliseconds(50)))
                cur.rejoined_s = seconds_between(cur.start_at, Clock::now());
        }
        pause_for(step.up_s);
        return !interrupted;
    }

    // The longest stretch without a value of any port that ended inside the row, in s.
    double longest_gap(const HaWindow& w) {
        double longest = 0;
        for (size_t p = 0; p < plant.size(); ++p)
            for (const auto& [from, to] : counter.gaps(p))
                if (to >= w.start_at && to < w.end_at) longest = std::max(longest, seconds_between(from, to));
        return longest;
    }

    std::string progress_line(size_t index) {
        const HaWindow& w = windows[index];
        std::string text = "chaos: " + std::to_string(index) + " " + w.target + " " +
                           (w.step.signal == SIGKILL ? "SIGKILL" : "SIGTERM") + ", down " + num(w.gone_s, 1) + " s";
        if (w.step.peer == Peer::member)
            text += w.rejoined_s ? ", pair settled after " + num(*w.rejoined_s, 1) + " s" : ", pair NOT settled";
        return text + ", longest gap so far in the row " + num(longest_gap_until_now(w), 2) + " s";
    }
    double longest_gap_until_now(const HaWindow& w) {
        HaWindow open = w;
        open.end_at = Clock::now();
        return longest_gap(open);
    }

    void finish() override {
        if (sender) sender->stop();
        for (auto& m : members) {
            if (m.log) m.log->read(events);
            if (!m.service.running()) continue;
            stop_status.push_back(m.service.terminate(milliseconds(20000)));
            if (!stop_status.back()) m.service.proc.stop(milliseconds(100));
        }
    }

    // The writes each command made: its node and value as the log shows them.
    std::string command_key(const CommandSender::Command& c) const {
        const PlantPort& pp = plant[c.port];
        return pp.command_node + " " + (pp.command_is_double ? std::to_string(c.seq) + ".5" : std::to_string(c.seq));
    }

    void report(int fd, double run_s) override {
        std::vector<std::vector<ValueCounter::Pass>> passes;
        for (size_t p = 0; p < plant.size(); ++p) passes.push_back(counter.passes(p));
        const auto commands = sender ? sender->commands() : std::vector<CommandSender::Command>{};
        const auto writes = count_writes({members[0].service.log_path.parent_path(),
                                          members[1].service.log_path.parent_path()});

        Table table("Chaos run, failover brokers and an active/standby pair: " + std::to_string(windows.size() - 1) +
                        " stops, seed " + std::to_string(opt.seed) + ", batch port " + std::to_string(opt.channels + 1) +
                        " channels + single port " + std::to_string(plant[1].channels.size()) +
                        " channels, poll_interval 1, command_qos 1",
                    {"#", "stopped", "stop", "pause s", "gone s", "pair settled s", "survived", "longest gap s",
                     "values missing in passes", "repeated values", "commands read back", "written twice",
                     "error lines"});
        std::map<Peer, std::vector<double>> gaps;
        uint64_t missing = 0, expected = 0, repeats = 0, sent = 0, arrived = 0, twice = 0, never_written = 0;
        std::vector<std::string> twice_examples;
        for (size_t i = 0; i < windows.size(); ++i) {
            const HaWindow& w = windows[i];
            const bool stop = w.step.peer != Peer::none;
            const double gap = longest_gap(w);
            if (stop && !w.cut_short) gaps[w.step.peer].push_back(gap);
            uint64_t row_missing = 0, row_expected = 0, row_repeats = 0;
            for (size_t p = 0; p < plant.size(); ++p)
                for (const auto& pass : passes[p]) {
                    if (pass.start < w.start_at || pass.start >= w.end_at) continue;
                    const PassLoss l = loss_of(pass, plant[p].channels.size());
                    row_expected += l.expected;
                    row_missing += l.lost;
                    row_repeats += pass.repeats;
                }
            uint64_t row_sent = 0, row_arrived = 0, row_twice = 0;
            for (const auto& c : commands) {
                if (!c.sent || c.sent_at < w.start_at || c.sent_at >= w.end_at) continue;
                const auto found = writes.find(command_key(c));
                const int n = found == writes.end() ? 0 : found->second;
                if (n >= 2) {
                    ++row_twice;
                    if (twice_examples.size() < 5) twice_examples.push_back(command_key(c) + " (" + std::to_string(n) + "x)");
                }
                if (n == 0) ++never_written;
                if (!c.checked || c.sent_at + kCommandBudget + milliseconds(100) > w.end_at) continue;
                ++row_sent;
                if (c.arrived_at) ++row_arrived;
            }
            uint64_t row_errors = 0;
            for (const auto& e : events)
                if (e.error && e.at >= w.start_wall && e.at < w.end_wall) ++row_errors;
            missing += row_missing;
            expected += row_expected;
            repeats += row_repeats;
            sent += row_sent;
            arrived += row_arrived;
            twice += row_twice;
            table.add({std::to_string(i), w.target, stop ? (w.step.signal == SIGKILL ? "SIGKILL" : "SIGTERM") : "-",
                       stop ? num(w.step.pause_s, 1) : "-", stop && !w.cut_short ? num(w.gone_s, 1) : "-",
                       w.rejoined_s ? num(*w.rejoined_s, 1) : "-", w.survived ? "yes" : "NO", num(gap, 2),
                       std::to_string(row_missing) + " of " + std::to_string(row_expected), std::to_string(row_repeats),
                       std::to_string(row_arrived) + "/" + std::to_string(row_sent), std::to_string(row_twice),
                       std::to_string(row_errors)});
        }
        table.note("row 0 is the warm-up without stops; each later row runs from a stop to the next stop. stopped: the");
        table.note("broker the active member published on, or the active member. gone: from the signal until the");
        table.note("broker accepted connections again or the member's process was started again; pair settled: from");
        table.note("the signal until gw-a was active and gw-b standby again (their retained role topics).");
        table.note("survived: both members ran at the end of the row (a stopped member counts once it is back).");
        table.note("longest gap: the longest stretch without a value of one port at this program's subscriber that");
        table.note("ended inside the row (the passes come every second, so 1 s is no gap at all).");
        table.note("values missing in passes: of the passes (first channel to first channel) that began in the row,");
        table.note("values missing of values expected; a pass cut by a stop counts here. repeated values: a");
        table.note("channel seen twice in one pass (two members publishing).");
        table.note("commands read back: arrived/sent, one per port and second, sent in the row, not in its last");
        table.note("second; arrived: the server held the command's value within " +
                   std::to_string(kCommandBudget.count()) + " ms. written twice: commands sent in the row");
        table.note("that both members' logs together show written more than once.");
        table.note("error lines: lines of level error or critical in either member's log inside the row.");
        std::string out = table.text();

        Table summary("Summary", {"figure", "value"});
        summary.add({"run time (start to report)", num(run_s / 60, 1) + " min"});
        summary.add({"stops done", std::to_string(windows.size() - 1) + (interrupted ? " (interrupted)" : "") +
                                       (aborted ? " (ended early: a peer did not start again)" : "")});
        summary.add({"both members ran through every row", all_survived() ? "yes" : "NO"});
        for (Peer peer : {Peer::broker, Peer::member}) {
            const auto& v = gaps[peer];
            const Spread s = spread_of(v);
            summary.add({std::string("longest gap in a row after a ") + peer_name(peer) + " stop, median / worst s",
                         v.empty() ? "n/a" : num(s.median, 2) + " / " + num(s.max, 2) + " (" + std::to_string(v.size()) + " stops)"});
        }
        summary.add({"values missing in passes", std::to_string(missing) + " of " + std::to_string(expected)});
        summary.add({"repeated values in passes", std::to_string(repeats)});
        summary.add({"commands read back (arrived / sent)", std::to_string(arrived) + " / " + std::to_string(sent)});
        summary.add({"commands written twice", std::to_string(twice) + (twice_examples.empty() ? "" : ": ")});
        for (const auto& e : twice_examples) summary.add({"  e.g.", e});
        uint64_t all_sent = 0;
        for (const auto& c : commands) all_sent += c.sent ? 1 : 0;
        summary.add({"commands sent / written in no log", std::to_string(all_sent) + " / " + std::to_string(never_written)});
        std::string stops;
        for (const auto& s : stop_status) stops += (stops.empty() ? "" : ", ") + (s ? "exit status " + std::to_string(*s) : std::string("did not end within 20 s"));
        summary.add({"orderly stop of the members at the end (SIGTERM)", stops.empty() ? "n/a" : stops});
        out += summary.text();

        Table counters("The members' own counters (their last stats messages)", {"counter", "gw-a", "gw-b"});
        nlohmann::json stats[2];
        for (size_t i = 0; i < 2; ++i) stats[i] = nlohmann::json::parse(counter.status_of(members[i].status_prefix() + "/stats"), nullptr, false);
        for (const char* key : {"uptime_s", "role", "takeovers", "values_published", "commands_received", "commands_written",
                                "commands_failed", "mqtt_reconnects", "opc_reconnects"}) {
            std::vector<std::string> row{key};
            for (const auto& s : stats) row.push_back(s.is_object() && s.contains(key) ? s[key].dump() : "n/a");
            counters.add(row);
        }
        counters.note("a member's counters start at 0 with each start of its process; a message may be 10 s old.");
        out += counters.text();
        if (::write(fd, out.data(), out.size()) < 0) std::cerr << out;
    }

    Broker brokers[2];
    HaMember members[2];
    std::vector<std::optional<int>> stop_status;
};

}  // namespace tarn::bench::chaos
